// TQHashEl and the fixed-bucket TQHashTable.
//
// The bucket of a key decides the order in which a table's elements come
// out, and value lists marshal their entries in that order: the hash below
// is part of a wire form and must not change.
#include "tqhash.h"

#include <cstdlib>
#include <cstring>

namespace {

char* copy_string(const char* s) {
  if (s == nullptr) return nullptr;
  std::size_t n = std::strlen(s) + 1;
  char* p = static_cast<char*>(std::malloc(n));
  if (p != nullptr) std::memcpy(p, s, n);
  return p;
}

void* copy_guid(const void* g) {
  if (g == nullptr) return nullptr;
  void* p = std::malloc(sizeof(_GUID));
  if (p != nullptr) std::memcpy(p, g, sizeof(_GUID));
  return p;
}

TQULONG be32(const std::uint8_t* b) {
  return (TQULONG(b[0]) << 24) | (TQULONG(b[1]) << 16) | (TQULONG(b[2]) << 8) | TQULONG(b[3]);
}

// Groups of four characters form big-endian words; the characters of the
// last, incomplete group are added one by one as signed bytes.
TQULONG hash_string(const char* s) {
  if (s == nullptr) return 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s);
  const std::size_t n = std::strlen(s);
  const std::uint8_t* end = p + (n & ~std::size_t{3});
  TQULONG sum = 0;
  for (; p != end; p += 4) sum += be32(p);
  for (; *p != 0; ++p) sum += TQULONG(std::int32_t(static_cast<std::int8_t>(*p)));
  return sum;
}

TQULONG hash_guid(const void* key) {
  if (key == nullptr) return 0;
  _GUID g;
  std::memcpy(&g, key, sizeof g);
  TQULONG w0 = g.Data1;
  TQULONG w1 = (TQULONG(g.Data2) << 16) | g.Data3;
  TQULONG w2 = be32(g.Data4);
  TQULONG w3 = be32(g.Data4 + 4);
  return w0 + (w1 << 1) + (w2 << 2) + (w3 << 3);
}

}  // namespace

// ---------------------------------------------------------------- TQHashEl

TQHashEl::TQHashEl(const char* key) : keyCopy_(copy_string(key)), keyKind_(TQHASH_KEY_STRING) {}

TQHashEl::TQHashEl(const _GUID* key) : keyCopy_(copy_guid(key)), keyKind_(TQHASH_KEY_GUID) {}

TQHashEl::TQHashEl(std::uintptr_t key) : numKey_(key), keyKind_(TQHASH_KEY_NUMBER) {}

TQHashEl::TQHashEl(const char* key, KeyInPlace)
    : keyCopy_(const_cast<char*>(key)), keyKind_(TQHASH_KEY_STRING), ownsKey_(false) {}

TQHashEl::~TQHashEl() {
  if (ownsKey_) std::free(keyCopy_);
}

int TQHashEl::compareKeys(const void* key) {
  switch (keyKind_) {
    case TQHASH_KEY_STRING:
    case TQHASH_KEY_GUID:
      if (keyCopy_ == nullptr || key == nullptr) return keyCopy_ == key ? 1 : 0;
      if (keyKind_ == TQHASH_KEY_STRING)
        return std::strcmp(static_cast<const char*>(keyCopy_), static_cast<const char*>(key)) == 0;
      return std::memcmp(keyCopy_, key, sizeof(_GUID)) == 0;
    default:
      return numKey_ == reinterpret_cast<std::uintptr_t>(key) ? 1 : 0;
  }
}

void* TQHashEl::getKey() const {
  if (keyKind_ == TQHASH_KEY_STRING || keyKind_ == TQHASH_KEY_GUID) return keyCopy_;
  return reinterpret_cast<void*>(numKey_);
}

void TQHashEl::setKey(const void* key) {
  if (keyKind_ == TQHASH_KEY_STRING) {
    if (ownsKey_) std::free(keyCopy_);
    keyCopy_ = copy_string(static_cast<const char*>(key));
    ownsKey_ = true;
  } else if (keyKind_ == TQHASH_KEY_GUID) {
    std::free(keyCopy_);
    keyCopy_ = copy_guid(key);
  } else {
    numKey_ = reinterpret_cast<std::uintptr_t>(key);
  }
}

// ------------------------------------------------------------- TQHashTable

TQHashTable::TQHashTable(TQULONG keyKind, TQULONG buckets, char threadSafe)
    : bucketCount_(buckets == 0 ? 1 : buckets),
      bucketRecip_(~std::uint64_t{0} / bucketCount_ + 1),
      keyKind_(keyKind),
      threadSafe_(threadSafe) {
  buckets_ = static_cast<TQHashEl**>(std::calloc(bucketCount_, sizeof(TQHashEl*)));
  if (buckets_ == nullptr) keyKind_ = 0;  // no memory: born dead, every call gives null
  if (threadSafe_) pthread_mutex_init(&mutex_, nullptr);
}

TQHashTable::~TQHashTable() {
  lock();
  bool live = keyKind_ != 0;
  keyKind_ = 0;
  unlock();
  count_ = 0;
  cursorBucket_ = 0;
  cursorEl_ = nullptr;
  if (buckets_ != nullptr) {
    // Element destructors that call back into the table find it dead.
    for (TQULONG b = 0; live && b < bucketCount_; ++b) {
      TQHashEl* e = buckets_[b];
      buckets_[b] = nullptr;
      while (e != nullptr) {
        TQHashEl* next = e->next_;
        delete e;
        e = next;
      }
    }
    std::free(buckets_);
  }
  if (threadSafe_) pthread_mutex_destroy(&mutex_);
}

TQULONG TQHashTable::hash(const void* key) const {
  TQULONG sum;
  switch (keyKind_) {
    case TQHASH_KEY_STRING:
      sum = hash_string(static_cast<const char*>(key));
      break;
    case TQHASH_KEY_GUID:
      sum = hash_guid(key);
      break;
    default:
      sum = TQULONG(reinterpret_cast<std::uintptr_t>(key));
      break;
  }
  // The remainder by multiplication (exact for every 32-bit sum and count;
  // a count of 1 has a reciprocal of 0 and gives 0 as it should).
  const std::uint64_t low = bucketRecip_ * sum;
  return static_cast<TQULONG>((static_cast<unsigned __int128>(low) * bucketCount_) >> 64);
}

TQHashEl* TQHashTable::lookup(const void* key) {
  TQULONG b = hash(key);
  lock();
  TQHashEl* found = nullptr;
  if (keyKind_ != 0) {
    for (TQHashEl* e = buckets_[b]; e != nullptr; e = e->next_) {
      if (e->compareKeys(key) == 1) {
        found = e;
        break;
      }
    }
  }
  unlock();
  return found;
}

TQHashEl* TQHashTable::insert(TQHashEl* element) {
  if (element == nullptr) return nullptr;
  const void* key = element->getKey();
  TQULONG b = hash(key);
  lock();
  TQHashEl* displaced = nullptr;
  if (keyKind_ != 0) {
    TQHashEl** link = &buckets_[b];
    while (*link != nullptr && (*link)->compareKeys(key) != 1) link = &(*link)->next_;
    TQHashEl* old = *link;
    if (old == nullptr) {
      element->next_ = nullptr;
      *link = element;
      ++count_;
    } else if (old != element) {
      // The new element takes the old one's place in the chain.
      element->next_ = old->next_;
      *link = element;
      if (cursorEl_ == old) cursorEl_ = element;
      displaced = old;
    }
    // The same element inserted again stays where it is, and nothing is
    // handed back for the caller to delete.
  }
  unlock();
  return displaced;
}

TQHashEl* TQHashTable::remove(const void* key) {
  TQULONG b = hash(key);
  lock();
  TQHashEl* found = nullptr;
  if (keyKind_ != 0) {
    TQHashEl** link = &buckets_[b];
    while (*link != nullptr && (*link)->compareKeys(key) != 1) link = &(*link)->next_;
    found = *link;
    if (found != nullptr) {
      *link = found->next_;
      --count_;
      if (cursorEl_ == found) {
        cursorEl_ = found->next_;
        // The elements before it in this bucket were handed out already:
        // go on with the next bucket rather than walk this one again.
        if (cursorEl_ == nullptr) ++cursorBucket_;
      }
      found->next_ = nullptr;
    }
  }
  unlock();
  return found;
}

void TQHashTable::resetPosition() {
  lock();
  cursorBucket_ = 0;
  cursorEl_ = nullptr;
  unlock();
}

TQHashEl* TQHashTable::getNextElement() {
  lock();
  TQHashEl* result = nullptr;
  if (keyKind_ != 0) {
    while (cursorEl_ == nullptr && cursorBucket_ >= 0 && TQULONG(cursorBucket_) < bucketCount_) {
      cursorEl_ = buckets_[cursorBucket_];
      if (cursorEl_ == nullptr) ++cursorBucket_;
    }
    if (cursorEl_ != nullptr) {
      result = cursorEl_;
      cursorEl_ = result->next_;
      if (cursorEl_ == nullptr) ++cursorBucket_;
    }
  }
  unlock();
  return result;
}

int TQHashTable::walk(TQHashWalkFn visit, void* arg) {
  if (visit == nullptr) return 0;
  lock();
  int rc = 0;
  if (keyKind_ != 0) {
    for (TQULONG b = 0; b < bucketCount_ && rc == 0; ++b) {
      for (TQHashEl* e = buckets_[b]; e != nullptr && rc == 0; e = e->next_) rc = visit(e, arg);
    }
  }
  unlock();
  return rc;
}
