// TQHashEl and the fixed-bucket TQHashTable.
//
// The bucket of a key decides the order in which a table's elements come
// out, and value lists marshal their entries in that order: the hash below
// is part of a wire form and must not change.
#include "tqhash.h"

#include <cstdlib>
#include <cstring>

#include "tqbytes.h"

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

// Groups of four characters form big-endian words; the characters of the
// last, incomplete group are added one by one as signed bytes.  n is the
// string's length.
TQULONG sum_string(const char* s, std::size_t n) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s);
  const std::uint8_t* end = p + (n & ~std::size_t{3});
  TQULONG sum = 0;
  for (; p != end; p += 4) sum += tqbytes::get32(p);
  for (std::size_t i = 0; i < (n & 3); ++i) sum += TQULONG(std::int32_t(static_cast<std::int8_t>(p[i])));
  return sum;
}

TQULONG hash_guid(const void* key) {
  if (key == nullptr) return 0;
  _GUID g;
  std::memcpy(&g, key, sizeof g);
  TQULONG w0 = g.Data1;
  TQULONG w1 = (TQULONG(g.Data2) << 16) | g.Data3;
  TQULONG w2 = tqbytes::get32(g.Data4);
  TQULONG w3 = tqbytes::get32(g.Data4 + 4);
  return w0 + (w1 << 1) + (w2 << 2) + (w3 << 3);
}

}  // namespace

// ---------------------------------------------------------------- TQHashEl

TQHashEl::TQHashEl(const char* key) : keyCopy_(copy_string(key)), keyKind_(TQHASH_KEY_STRING) {}

TQHashEl::TQHashEl(const _GUID* key) : keyCopy_(copy_guid(key)), keyKind_(TQHASH_KEY_GUID) {}

TQHashEl::TQHashEl(std::uintptr_t key) : numKey_(key), keyKind_(TQHASH_KEY_NUMBER) {}

TQHashEl::TQHashEl(const char* key, std::size_t len, KeyInPlace)
    : keyCopy_(const_cast<char*>(key)),
      keyKind_(TQHASH_KEY_STRING),
      keySum_(sum_string(key, len)),
      keyLen_(len),
      ownsKey_(false),
      inPlace_(true) {}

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
    default: return numKey_ == reinterpret_cast<std::uintptr_t>(key) ? 1 : 0;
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
    inPlace_ = false;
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

TQHashTable::Probe TQHashTable::probe(const void* key) const {
  Probe p{key, 0, 0};
  switch (keyKind_) {
    case TQHASH_KEY_STRING:
      if (key != nullptr) {
        p.len = std::strlen(static_cast<const char*>(key));
        p.sum = sum_string(static_cast<const char*>(key), p.len);
      }
      break;
    case TQHASH_KEY_GUID: p.sum = hash_guid(key); break;
    default: p.sum = TQULONG(reinterpret_cast<std::uintptr_t>(key)); break;
  }
  return p;
}

TQULONG TQHashTable::hash(const void* key) const { return bucketOf(probe(key).sum); }

// An in-place key in a table of string keys is compared here, byte for
// byte; every other element answers through compareKeys.
bool TQHashTable::matches(TQHashEl* e, const Probe& p) const {
  if (e->inPlace_ && keyKind_ == TQHASH_KEY_STRING) {
    return p.key != nullptr && e->keySum_ == p.sum && e->keyLen_ == p.len &&
           std::memcmp(e->keyCopy_, p.key, p.len) == 0;
  }
  return e->compareKeys(p.key) == 1;
}

// The link that points to the element matching p in bucket b, or to the
// bucket's terminating null.  The table is live and locked.
TQHashEl** TQHashTable::find(TQULONG b, const Probe& p) {
  TQHashEl** link = &buckets_[b];
  while (*link != nullptr && !matches(*link, p)) link = &(*link)->next_;
  return link;
}

TQHashEl* TQHashTable::lookup(const void* key) {
  const Probe p = probe(key);
  const TQULONG b = bucketOf(p.sum);
  lock();
  TQHashEl* found = keyKind_ != 0 ? *find(b, p) : nullptr;
  unlock();
  return found;
}

TQHashEl* TQHashTable::insert(TQHashEl* element) {
  if (element == nullptr) return nullptr;
  const void* key = element->getKey();
  // An in-place key brings its sum and length along.
  const Probe p = element->inPlace_ && keyKind_ == TQHASH_KEY_STRING
                      ? Probe{key, element->keySum_, element->keyLen_}
                      : probe(key);
  const TQULONG b = bucketOf(p.sum);
  lock();
  TQHashEl* displaced = nullptr;
  if (keyKind_ != 0) {
    TQHashEl** link = find(b, p);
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
  const Probe p = probe(key);
  const TQULONG b = bucketOf(p.sum);
  lock();
  TQHashEl* found = nullptr;
  if (keyKind_ != 0) {
    TQHashEl** link = find(b, p);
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
