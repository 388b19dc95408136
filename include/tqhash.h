// Keyed hash tables shared by every module.
//
// Elements derive from TQHashEl, which carries the chain link, the key and
// the key kind.  TQHashTable is a chained table with a fixed bucket count, an
// optional internal mutex and one built-in cursor; it deletes the elements
// still in it when it is destroyed.  TQPLHashTable sits on the portable
// runtime's growing hash table, can fold the case of string keys, iterates
// over a snapshot and leaves its elements to their owner.
//
// A key is always passed in one pointer-sized argument: a string key as a
// pointer to its NUL-terminated characters, a GUID key as a pointer to its 16
// bytes, a number key as the number itself (TQHashNumKey).  Number keys are
// pointer-wide, so an object's address can serve as a key without being cut;
// their hash is taken from the low 32 bits.
//
// Elements handed out by lookup and getNextElement are borrowed.  An element
// returned by insert (displaced) or remove belongs to the caller.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "plhash.h"
#include "tqguid.h"
#include "tqtypes.h"

// Key kinds.
constexpr TQULONG TQHASH_KEY_STRING = 1;
constexpr TQULONG TQHASH_KEY_NUMBER = 2;
constexpr TQULONG TQHASH_KEY_GUID = 3;

// A number key in the pointer-sized key argument.
inline const void* TQHashNumKey(std::uintptr_t number) { return reinterpret_cast<const void*>(number); }

class TQ_EXPORT TQHashEl {
 public:
  // Kind 1: keeps its own copy of the string (a null key stays null).
  explicit TQHashEl(const char* key);
  // Kind 3: keeps its own copy of the 16 bytes (a null key stays null).
  explicit TQHashEl(const _GUID* key);
  // Kind 2: the key is the number; nothing is allocated.
  explicit TQHashEl(std::uintptr_t key);
  // Frees the key copy.  It does not unlink the element from a table.
  virtual ~TQHashEl();

  TQHashEl(const TQHashEl&) = delete;
  TQHashEl& operator=(const TQHashEl&) = delete;

  // 1 when the given key equals this element's key, else 0: a case-sensitive
  // string comparison, a 16-byte comparison, or number equality.  It runs
  // while the table's mutex is held, so an override must not call back into
  // the same table.
  virtual int compareKeys(const void* key);

  // The key pointer for kinds 1 and 3, the number otherwise.
  void* getKey() const;
  // Replaces the key.  The element does not move between buckets, so this is
  // only for elements that are in no table.
  void setKey(const void* key);

  TQULONG getKeyKind() const { return keyKind_; }

 protected:
  // Kind 1 with a key that the derived element keeps in storage of its own
  // (for example behind itself, in the same allocation) for as long as the
  // element lives: nothing is copied and the destructor frees nothing.  The
  // len characters of the key and its NUL must be in place when the element
  // is built.  A TQHashTable of string keys compares such a key byte for
  // byte without calling compareKeys.  setKey on such an element makes an own
  // copy, and the element is an ordinary one from then on.
  struct KeyInPlace {};
  TQHashEl(const char* key, std::size_t len, KeyInPlace);

 private:
  friend class TQHashTable;

  TQHashEl* next_ = nullptr;   // next element of the same bucket (TQHashTable)
  void* keyCopy_ = nullptr;    // own copy of a string or GUID key
  std::uintptr_t numKey_ = 0;  // number key; 0 for string and GUID keys
  TQULONG keyKind_;
  TQULONG keySum_ = 0;      // in-place key: its string sum (the hash before the modulo)
  std::size_t keyLen_ = 0;  // in-place key: its length
  bool ownsKey_ = true;     // keyCopy_ is ours to free
  bool inPlace_ = false;    // a key in place, with keySum_ and keyLen_
};

// Visitor of TQHashTable::walk: returns 0 to go on, anything else to stop.
using TQHashWalkFn = int (*)(TQHashEl* element, void* arg);

class TQ_EXPORT TQHashTable {
 public:
  // A bucket count of 0 is taken as 1.  With a non-zero thread-safe flag the
  // table guards itself with a plain (non-recursive) mutex.
  TQHashTable(TQULONG keyKind, TQULONG buckets, char threadSafe);
  // Marks the table dead, then deletes every element still in it.
  virtual ~TQHashTable();

  TQHashTable(const TQHashTable&) = delete;
  TQHashTable& operator=(const TQHashTable&) = delete;

  // Bucket index of a key under this table's key kind.
  TQULONG hash(const void* key) const;

  // The element with an equal key, or null.
  TQHashEl* lookup(const void* key);
  // Null when the key was new; the displaced element when an element with an
  // equal key was present (the new one takes its place in the chain).
  TQHashEl* insert(TQHashEl* element);
  // The unlinked element, or null.
  TQHashEl* remove(const void* key);

  // The built-in cursor, shared by every user of the table: elements come out
  // bucket by bucket from bucket 0, each bucket oldest key first.
  void resetPosition();
  TQHashEl* getNextElement();

  // Visits every element in the cursor's order, under the table's mutex,
  // without touching the cursor.  Stops at the first visit that returns
  // non-zero and returns that value; 0 when every element was visited.  The
  // visitor must not call back into the same table.
  int walk(TQHashWalkFn visit, void* arg);
  template <class F>
  int walkElements(F&& visit) {
    using V = std::remove_reference_t<F>;
    return walk([](TQHashEl* e, void* a) -> int { return static_cast<int>((*static_cast<V*>(a))(e)); },
                const_cast<void*>(static_cast<const void*>(&visit)));
  }

  TQULONG getCount() const {
    lock();
    TQULONG n = count_;
    unlock();
    return n;
  }
  TQULONG getKeyKind() const { return keyKind_; }
  TQULONG getBucketCount() const { return bucketCount_; }

 private:
  // A key being looked for, with its sum and (string keys) length taken once.
  struct Probe {
    const void* key;
    TQULONG sum;
    std::size_t len;
  };
  // Internal to the library, so calls to them bind directly.
  TQ_HIDDEN Probe probe(const void* key) const;
  TQULONG bucketOf(TQULONG sum) const {
    const std::uint64_t low = bucketRecip_ * sum;
    return static_cast<TQULONG>((static_cast<unsigned __int128>(low) * bucketCount_) >> 64);
  }
  TQ_HIDDEN bool matches(TQHashEl* e, const Probe& p) const;
  TQ_HIDDEN TQHashEl** find(TQULONG b, const Probe& p);

  void lock() const {
    if (threadSafe_) pthread_mutex_lock(&mutex_);
  }
  void unlock() const {
    if (threadSafe_) pthread_mutex_unlock(&mutex_);
  }

  TQHashEl** buckets_;
  TQULONG count_ = 0;
  TQULONG bucketCount_;
  // 2^64 / bucketCount_, rounded up: bucketOf gives sum % count exactly,
  // without a division (a count of 1 has 0 here and gives 0 as it should).
  std::uint64_t bucketRecip_;
  mutable pthread_mutex_t mutex_;
  TQLONG cursorBucket_ = 0;
  TQHashEl* cursorEl_ = nullptr;
  TQULONG keyKind_;  // 0 once the table is dead
  char threadSafe_;
};

// One node of a TQPLHashTable's iteration snapshot.  Deleting a node never
// deletes its element.
class TQ_EXPORT TQHashEnumEl {
 public:
  explicit TQHashEnumEl(TQHashEl* element) : element_(element) {}
  virtual ~TQHashEnumEl() = default;

  TQHashEl* element_;
  TQHashEnumEl* next_ = nullptr;
};

class TQPLHashTable;

// Callbacks handed to the portable runtime's table.  The pool argument is
// the owning TQPLHashTable.
TQ_EXTERN_C {
  // Case-folding string hash: ASCII lower case counts as upper case.
  TQ_EXPORT PLHashNumber TQHashString(const void* key);
  // The number key itself (its low 32 bits).
  TQ_EXPORT PLHashNumber TQHashNum(const void* key);
  TQ_EXPORT PLHashNumber TQHashGUID(const void* key);
  // 1 when equal ignoring ASCII case.
  TQ_EXPORT PRIntn TQCompareStrings(const void* v1, const void* v2);
  TQ_EXPORT PRIntn TQCompareNums(const void* v1, const void* v2);
  TQ_EXPORT PRIntn TQCompareGUIDs(const void* v1, const void* v2);
  // 1 when both are the same element.
  TQ_EXPORT PRIntn TQCompareValues(const void* v1, const void* v2);
  TQ_EXPORT void* TQAllocPLHashTable(void* pool, std::size_t size);
  TQ_EXPORT void TQFreePLHashTable(void* pool, void* item);
  TQ_EXPORT PLHashEntry* TQAllocPLHashEntry(void* pool, const void* key);
  // Records the entry's element as the table's last freed element; frees the
  // entry itself only for HT_FREE_ENTRY.
  TQ_EXPORT void TQFreePLHashEntry(void* pool, PLHashEntry* entry, PRUintn flag);
  // Adds one snapshot node at the head of the table's snapshot; stops the
  // enumeration when the node cannot be allocated.
  TQ_EXPORT PRIntn TQPLHashEnumerator(PLHashEntry * entry, PRIntn index, void* table);
  // The allocator operations of every TQPLHashTable.
  TQ_EXPORT extern const PLHashAllocOps TQMemCallbackFuncs;
}

class TQ_EXPORT TQPLHashTable {
 public:
  // buckets is the runtime table's initial size.  The case-insensitive flag
  // only matters for string keys: they are then hashed and compared with
  // ASCII case folded.
  TQPLHashTable(TQULONG keyKind, TQULONG buckets, char threadSafe, char caseInsensitive);
  // Releases the runtime table and the snapshot; never deletes elements.
  virtual ~TQPLHashTable();

  TQPLHashTable(const TQPLHashTable&) = delete;
  TQPLHashTable& operator=(const TQPLHashTable&) = delete;

  TQHashEl* lookup(const void* key);
  // Null when the key was new; the displaced element otherwise (the entry
  // then holds the new element and its key).
  TQHashEl* insert(TQHashEl* element);
  TQHashEl* remove(const void* key);

  // Takes a new snapshot of the elements; getNextElement hands them out one
  // by one.  Elements inserted later are not seen, and an element removed
  // since is still handed out: delete an element only once it came out, or
  // take a new snapshot after deleting others.
  void resetPosition();
  TQHashEl* getNextElement();

  TQULONG getCount() const {
    lock();
    TQULONG n = count_;
    unlock();
    return n;
  }
  TQULONG getKeyKind() const { return keyKind_; }
  bool isCaseInsensitive() const { return caseInsensitive_ != 0; }

 private:
  friend void TQFreePLHashEntry(void*, PLHashEntry*, PRUintn);
  friend PRIntn TQPLHashEnumerator(PLHashEntry*, PRIntn, void*);

  void lock() const {
    if (threadSafe_) pthread_mutex_lock(&mutex_);
  }
  void unlock() const {
    if (threadSafe_) pthread_mutex_unlock(&mutex_);
  }
  bool usableKey(const void* key) const { return key != nullptr || keyKind_ == TQHASH_KEY_NUMBER; }
  void dropSnapshot();

  TQHashEl* lastFreed_ = nullptr;
  TQHashEnumEl* snapshot_ = nullptr;
  PLHashTable* table_ = nullptr;
  TQULONG count_ = 0;
  TQULONG keyKind_;  // 0 once the table is dead
  mutable pthread_mutex_t mutex_;
  char threadSafe_;
  char caseInsensitive_;
};
