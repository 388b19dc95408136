// TQPLHashTable: elements kept in the portable runtime's growing table.
//
// Every entry's value is its TQHashEl and its key the element's own key.
// The runtime hands released entries back through TQFreePLHashEntry, which
// records the entry's element in the table's lastFreed_: insert and remove
// clear it before calling the runtime and read it afterwards to learn which
// element left.
#include <cstdlib>
#include <cstring>
#include <new>

#include "tqbytes.h"
#include "tqhash.h"

namespace {

// For a 32-bit hash the first two terms turn h left by four bits. The byte is sign-extended, so
// one of 0x80 or more also flips all higher bits. From h = 0, 'A' (0x41) gives 0x41, then 'B'
// (0x42) gives 0x410 ^ 0x42 = 0x452.
inline PLHashNumber mix(PLHashNumber h, unsigned char byte) {
  auto c = PLHashNumber(std::int32_t(static_cast<std::int8_t>(byte)));
  return (h << 4) ^ (h >> 28) ^ c;
}

// Folds ASCII letters only, whatever the locale. TQHashString and TQCompareStrings must share it:
// keys that compare equal have to hash equal, so "ab" and "AB" both give 0x452.
inline unsigned char fold(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

}  // namespace

PLHashNumber TQHashString(const void* key) {
  PLHashNumber h = 0;
  for (const auto* p = static_cast<const unsigned char*>(key); *p != 0; ++p) h = mix(h, fold(*p));
  return h;
}

// The number travels in the pointer itself. Bits the hash type cannot hold are lost here, but
// TQCompareNums still tells such keys apart by comparing whole pointers.
PLHashNumber TQHashNum(const void* key) { return PLHashNumber(reinterpret_cast<std::uintptr_t>(key)); }

PLHashNumber TQHashGUID(const void* key) {
  _GUID g;
  std::memcpy(&g, key, sizeof g);
  unsigned char bytes[16];
  tqbytes::put32(bytes, g.Data1);
  tqbytes::put16(bytes + 4, g.Data2);
  tqbytes::put16(bytes + 6, g.Data3);
  std::memcpy(bytes + 8, g.Data4, 8);
  PLHashNumber h = 0;
  for (unsigned char b : bytes) h = mix(h, b);
  return h;
}

// Gives 1 for equal, the reverse of strcmp. Only NUL folds to NUL, so "ab" against "abc" differs
// at the third byte and neither string is read past its end.
PRIntn TQCompareStrings(const void* v1, const void* v2) {
  const auto* a = static_cast<const unsigned char*>(v1);
  const auto* b = static_cast<const unsigned char*>(v2);
  for (; fold(*a) == fold(*b); ++a, ++b) {
    if (*a == 0) return 1;
  }
  return 0;
}

PRIntn TQCompareNums(const void* v1, const void* v2) { return v1 == v2; }

PRIntn TQCompareGUIDs(const void* v1, const void* v2) { return std::memcmp(v1, v2, sizeof(_GUID)) == 0; }

PRIntn TQCompareValues(const void* v1, const void* v2) { return v1 == v2; }

void* TQAllocPLHashTable(void*, std::size_t size) { return std::malloc(size); }

void TQFreePLHashTable(void*, void* item) { std::free(item); }

PLHashEntry* TQAllocPLHashEntry(void*, const void*) {
  return static_cast<PLHashEntry*>(std::malloc(sizeof(PLHashEntry)));
}

// `pool` is the TQPLHashTable given to PL_NewHashTable. With HT_FREE_VALUE the entry stays in use
// for a new value, so only HT_FREE_ENTRY may free it. The element is never deleted here: insert
// and remove hand it to their caller.
void TQFreePLHashEntry(void* pool, PLHashEntry* entry, PRUintn flag) {
  static_cast<TQPLHashTable*>(pool)->lastFreed_ = static_cast<TQHashEl*>(entry->value);
  if (flag == HT_FREE_ENTRY) std::free(entry);
}

// Puts each node in front, so the snapshot runs in reverse of the runtime's order. When memory
// runs out it stops and keeps the nodes made so far.
PRIntn TQPLHashEnumerator(PLHashEntry* entry, PRIntn, void* table) {
  auto* node = new (std::nothrow) TQHashEnumEl(static_cast<TQHashEl*>(entry->value));
  if (node == nullptr) return HT_ENUMERATE_STOP;
  auto* t = static_cast<TQPLHashTable*>(table);
  node->next_ = t->snapshot_;
  t->snapshot_ = node;
  return HT_ENUMERATE_NEXT;
}

const PLHashAllocOps TQMemCallbackFuncs = {TQAllocPLHashTable, TQFreePLHashTable, TQAllocPLHashEntry,
                                           TQFreePLHashEntry};

TQPLHashTable::TQPLHashTable(TQULONG keyKind, TQULONG buckets, char threadSafe, char caseInsensitive)
    : keyKind_(keyKind), threadSafe_(threadSafe), caseInsensitive_(caseInsensitive) {
  if (threadSafe_) pthread_mutex_init(&mutex_, nullptr);
  PLHashFunction hash;
  PLHashComparator compare;
  if (keyKind == TQHASH_KEY_STRING) {
    hash = caseInsensitive ? TQHashString : PL_HashString;
    compare = caseInsensitive ? TQCompareStrings : PL_CompareStrings;
  } else if (keyKind == TQHASH_KEY_NUMBER) {
    hash = TQHashNum;
    compare = TQCompareNums;
  } else {
    hash = TQHashGUID;
    compare = TQCompareGUIDs;
  }
  table_ = PL_NewHashTable(buckets, hash, compare, TQCompareValues, &TQMemCallbackFuncs, this);
  if (table_ == nullptr) keyKind_ = 0;  // no memory: born dead, every call gives null
}

TQPLHashTable::~TQPLHashTable() {
  lock();
  if (keyKind_ != 0) {
    // Marked dead under the lock first, so a call that gets the lock later returns null instead of
    // using the table being torn down.
    keyKind_ = 0;
    count_ = 0;
  }
  unlock();
  PL_HashTableDestroy(table_);
  table_ = nullptr;
  dropSnapshot();
  if (threadSafe_) pthread_mutex_destroy(&mutex_);
}

void TQPLHashTable::dropSnapshot() {
  while (TQHashEnumEl* node = snapshot_) {
    snapshot_ = node->next_;
    delete node;
  }
}

// The runtime may move a found entry to the front of its chain, so even a lookup changes the table
// and needs the lock.
TQHashEl* TQPLHashTable::lookup(const void* key) {
  lock();
  TQHashEl* found = nullptr;
  if (keyKind_ != 0 && usableKey(key)) found = static_cast<TQHashEl*>(PL_HashTableLookup(table_, key));
  unlock();
  return found;
}

// The table keeps the element's own key pointer, so the key must stay unchanged while stored. A
// returned element has left the table; null does not prove that the new one was stored.
TQHashEl* TQPLHashTable::insert(TQHashEl* element) {
  if (element == nullptr) return nullptr;
  const void* key = element->getKey();
  lock();
  TQHashEl* displaced = nullptr;
  if (keyKind_ != 0 && usableKey(key)) {
    lastFreed_ = nullptr;
    // On an equal key the runtime keeps the entry and replaces only its value, so entry->key still
    // points into the old element until it is reset below.
    PLHashEntry* entry = PL_HashTableAdd(table_, key, element);
    if (entry != nullptr && lastFreed_ != nullptr) {
      // The displaced element takes its key copy with it.
      entry->key = key;
      displaced = lastFreed_;
    }
    // The runtime's own count is the truth: adding the element that is
    // already stored neither adds an entry nor releases one.
    count_ = table_->nentries;
  }
  unlock();
  return displaced;
}

TQHashEl* TQPLHashTable::remove(const void* key) {
  lock();
  TQHashEl* removed = nullptr;
  if (keyKind_ != 0 && usableKey(key)) {
    lastFreed_ = nullptr;
    if (PL_HashTableRemove(table_, key) == 1) {
      --count_;
      removed = lastFreed_;
    }
  }
  unlock();
  return removed;
}

// Takes a snapshot of the elements, so later inserts and removes do not disturb the walk: an
// element added afterwards is not handed out, and one removed afterwards still is.
void TQPLHashTable::resetPosition() {
  lock();
  dropSnapshot();
  if (keyKind_ != 0) PL_HashTableEnumerateEntries(table_, TQPLHashEnumerator, this);
  unlock();
}

// Needs resetPosition first; without it, and after the last element, the answer is null.
TQHashEl* TQPLHashTable::getNextElement() {
  lock();
  TQHashEl* element = nullptr;
  if (keyKind_ != 0 && snapshot_ != nullptr) {
    TQHashEnumEl* node = snapshot_;
    snapshot_ = node->next_;
    element = node->element_;
    delete node;
  }
  unlock();
  return element;
}
