// TQValList: string-keyed values with a marshalled form, lazy unmarshal and
// a cache of the marshalled bytes.
//
// The list keeps its own table of 41 buckets (the marshalled order is the
// bucket order, oldest entry first within a bucket).  Each entry is one flat
// record in the list's arena: the bucket link, the value, the key's string
// sum, length and bucket, the entry's marshalled size, then the key text and
// the value's string, wide string, block or GUID.  The list keeps the
// marshalled size of its entries as they change, so sizing a list walks
// nothing unless an entry's size can change by itself (an object held as a
// value, a borrowed value).  Dropping a list frees its arena blocks and
// visits only the entries that hold something else (an object reference, a
// record of their own on the heap).
//
// One recursive lock guards the table, the arena, the pending buffer, the
// changed flag and the marshal cache.  Every operation takes it once, so a
// marshal always writes a count that matches the entries it writes, and a
// copy out of an entry never races with the entry's replacement.
// Marshalling walks the table without moving the cursor that GetNextKey uses.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>

#include "tqbuffer.h"
#include "tqbytes.h"
#include "tqlockguard.h"
#include "tqplainmutex.h"
#include "tqkeyindex.h"
#include "tqmarshalto.h"
#include "tqobject.h"
#include "tqutillog.h"
#include "tqvallist.h"
#include "tqvalcodes.h"
#include "tqvalstore.h"

using namespace tqbytes;

namespace {

constexpr TQULONG kMagic = 0xBEADCAB2u;
constexpr TQULONG kBuckets = 41;
constexpr TQULONG kListHeader = 8;  // magic and count
constexpr TQUSHORT kMarshalsBeforeCache = 4;
constexpr TQULONG kValueHeader = 8;  // type and reserved words

// memcpy of n bytes through the library call: GCC expands a copy whose size
// it can bound into `rep movs`, which is slow for the short strings of a list.
inline void copy_bytes(void* to, const void* from, std::size_t n) {
  asm("" : "+r"(n));
  std::memcpy(to, from, n);
}

// Short runs (most keys and short strings) are copied, compared and
// searched inline, through overlapping word loads: a call into the C library
// costs more than the work for them.
// (The index's unaligned loads serve here too.)
using tqkeyindex::Load4;
using tqkeyindex::Load8;

inline void copy_short(void* to, const void* from, std::size_t n) {
  auto* d = static_cast<unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  if (n >= 8) {
    if (n > 32) return copy_bytes(d, s, n);
    if (n > 16) {
      const std::uint64_t a = Load8(s), b = Load8(s + 8), c = Load8(s + n - 16), e = Load8(s + n - 8);
      std::memcpy(d, &a, 8);
      std::memcpy(d + 8, &b, 8);
      std::memcpy(d + n - 16, &c, 8);
      std::memcpy(d + n - 8, &e, 8);
      return;
    }
    const std::uint64_t a = Load8(s), b = Load8(s + n - 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n >= 4) {
    const std::uint32_t a = Load4(s), b = Load4(s + n - 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n != 0) {
    const unsigned char a = s[0], b = s[n >> 1], c = s[n - 1];
    d[0] = a;
    d[n >> 1] = b;
    d[n - 1] = c;
  }
}

inline bool same_bytes(const void* x, const void* y, std::size_t n) {
  const auto* a = static_cast<const unsigned char*>(x);
  const auto* b = static_cast<const unsigned char*>(y);
  if (n >= 8) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    return ((Load8(a) ^ Load8(b)) | (Load8(a + n - 8) ^ Load8(b + n - 8))) == 0;
  }
  if (n >= 4) return ((Load4(a) ^ Load4(b)) | (Load4(a + n - 4) ^ Load4(b + n - 4))) == 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The offset of the first NUL byte among n, or n when there is none.
inline std::size_t nul_at(const unsigned char* p, std::size_t n) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  // The lowest flagged byte of zero_bytes is the first NUL (little-endian).
  auto zero_bytes = [](const unsigned char* at) {
    std::uint64_t w = Load8(at);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return (w - ones) & ~w & highs;
  };
  if (n >= 8 && n <= 32) {
    // Whole words from the front, then the last eight bytes (which may
    // overlap the words already seen, none of which held a NUL).
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      if (const std::uint64_t z = zero_bytes(p + i)) return i + (std::size_t(__builtin_ctzll(z)) >> 3);
    }
    if (i == n) return n;
    if (const std::uint64_t z = zero_bytes(p + n - 8)) return n - 8 + (std::size_t(__builtin_ctzll(z)) >> 3);
    return n;
  }
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] == 0) return i;
    }
    return n;
  }
  const void* z = std::memchr(p, 0, n);
  return z ? std::size_t(static_cast<const unsigned char*>(z) - p) : n;
}

bool is_pointer_code(unsigned code) {
  return code == TQVT_UNKNOWN || code == TQVT_PTR || code == TQVT_LPSTR || code == TQVT_LPWSTR ||
         code == TQVT_BLOB || code == TQVT_CLSID;
}

// The string sum of the keyed tables (share/tqhash): groups of four
// characters as big-endian words, then the last characters one by one as
// signed bytes.  The bucket is the sum modulo the bucket count.
inline TQULONG key_sum(const char* s, std::size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  TQULONG sum = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) sum += get32(p + i);
  auto signed_byte = [](unsigned char c) { return TQULONG(std::int32_t(static_cast<signed char>(c))); };
  switch (n - i) {
    case 3: sum += signed_byte(p[i + 2]); [[fallthrough]];
    case 2: sum += signed_byte(p[i + 1]); [[fallthrough]];
    case 1: sum += signed_byte(p[i]); break;
    default: break;
  }
  return sum;
}

// The marshalled size of a value whose size the list may keep (not an
// object's); TQVALWrite's sizes.
inline TQULONG fixed_value_size(const tagTQVAL& v, std::size_t payload) {
  switch (v.vt & TQVT_TYPEMASK) {
    case TQVT_I2:
    case TQVT_BOOL:
    case TQVT_UI2: return kValueHeader + 2;
    case TQVT_I4:
    case TQVT_ERROR:
    case TQVT_UI4:
    case TQVT_R4: return kValueHeader + 4;
    case TQVT_R8: return kValueHeader + 8;
    case TQVT_LPSTR: return kValueHeader + 4 + TQULONG(payload);
    case TQVT_LPWSTR: return kValueHeader + 4 + 4 * TQULONG(payload);
    case TQVT_BLOB: return kValueHeader + 4 + TQULONG(payload);
    case TQVT_CLSID: return kValueHeader + 16;
    default: return kValueHeader;
  }
}

// Storage for the entries of one list, carved front to back from blocks
// that are freed only with the list.  Space of an entry that is replaced or
// removed is not reused; once the blocks reach the cap the list gives (64 KB,
// or twice what a large list holds), entries get a heap record of their own,
// so a list that keeps changing grows no further.
class Arena {
 public:
  Arena() = default;
  ~Arena() { Free(); }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // n bytes aligned to 8, or null when the arena has no room for them
  // within its cap: kCap, or cap when that is larger.
  void* Take(std::size_t n, std::size_t cap) {
    n = (n + 7) & ~std::size_t{7};
    if (n > left_) {
      std::size_t size = next_;
      while (size - sizeof(Block) < n) size *= 2;
      if (made_ + size > kCap && made_ + size > cap) return nullptr;
      Block* b = size == kFirstBlock ? Spare::Take() : nullptr;
      if (b == nullptr) b = static_cast<Block*>(::operator new(size, std::nothrow));
      if (b == nullptr) return nullptr;
      b->next = blocks_;
      b->size = size;
      blocks_ = b;
      at_ = reinterpret_cast<unsigned char*>(b + 1);
      left_ = size - sizeof(Block);
      made_ += size;
      if (next_ < kBigBlock) next_ *= 2;
    }
    void* p = at_;
    at_ += n;
    left_ -= n;
    return p;
  }
  void Free() {
    while (blocks_ != nullptr) {
      Block* next = blocks_->next;
      if (blocks_->size != kFirstBlock || !Spare::Keep(blocks_)) ::operator delete(blocks_);
      blocks_ = next;
    }
    at_ = nullptr;
    left_ = 0;
  }

 private:
  struct alignas(8) Block {
    Block* next;
    std::size_t size;
  };
  // A first block that holds a typical request list whole; blocks double up
  // to 256 KB (a small list stops at 64 KB in all), so a list that keeps
  // replacing its entries costs no more than that, or as much again as it
  // holds, beyond what it holds.
  static constexpr std::size_t kFirstBlock = 4096;
  static constexpr std::size_t kBigBlock = 256 * 1024;

 public:
  static constexpr std::size_t kCap = 64 * 1024;

 private:
  // A few first blocks of lists gone, kept by each thread for its next
  // lists: a request makes and drops lists all the time.  The kept blocks
  // are plain thread data, valid until the thread ends; the reaper frees
  // them when the thread's objects are destroyed and keeps nothing after.
  struct SpareBlocks {
    Block* kept[4];
    int n;
    bool closed;
  };
  static inline thread_local SpareBlocks spare_{};
  struct Reaper {
    ~Reaper() {
      spare_.closed = true;
      while (spare_.n > 0) ::operator delete(spare_.kept[--spare_.n]);
    }
  };
  struct Spare {
    static Block* Take() { return spare_.n > 0 ? spare_.kept[--spare_.n] : nullptr; }
    static bool Keep(Block* b) {
      static thread_local Reaper reaper;
      (void)reaper;
      if (spare_.closed || spare_.n == 4) return false;
      spare_.kept[spare_.n++] = b;
      return true;
    }
  };

  Block* blocks_ = nullptr;
  unsigned char* at_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_ = kFirstBlock;
  std::size_t made_ = 0;
};

// One entry.  An entry read with a key length of 0 has no key text: it sits
// under the empty key, marshals with key length 0 and stops GetNextKey.  The
// key's characters (and a NUL) follow the record, then the value's storage.
struct Entry {
  Entry* next;  // the next entry of the bucket, newer
  Entry* prev;  // the previous entry of the bucket, older
  tagTQVAL val;
  TQULONG sum;     // the key's string sum
  TQULONG keyLen;  // the key's length up to its first NUL
  TQULONG size;    // marshalled size; kept for a fixed entry
  std::uint8_t bucket;
  bool hasText;  // false: a key-less entry
  bool fixed;    // the size cannot change while the entry lives
  bool onHeap;   // a record of its own, outside the arena

  char* key() { return reinterpret_cast<char*>(this + 1); }
  const char* key() const { return reinterpret_cast<const char*>(this + 1); }
  const char* keyText() { return hasText ? key() : nullptr; }
  TQULONG wireKeyLen() const { return hasText ? keyLen : 0; }
  // Storage for the value behind the key, aligned for a GUID or wide string.
  void* storage() { return key() + ((keyLen + 1 + 7) & ~std::size_t{7}); }
  // Something to do when the entry goes: an object reference, or its record.
  bool NeedsCleanup() const {
    return onHeap ||
           ((val.vt & TQVT_TYPEMASK) == TQVT_UNKNOWN && (val.vt & TQVT_BORROWED) == 0 && val.punkVal != nullptr);
  }
};
static_assert(sizeof(Entry) % 8 == 0, "key text behind an entry must be aligned");

struct EntryKey {
  static bool Equal(const Entry* e, const char* key, std::size_t len) {
    return e->keyLen == len && same_bytes(e->key(), key, len);
  }
};
using EntryIndex = tqkeyindex::TQKeyIndex<Entry, EntryKey>;

// A list gets its index once it holds more entries than this, or once a key
// is looked for along a bucket chain longer than kLongChain; it keeps it
// while it lives.  Below that, a walk of the short bucket chains costs less
// than hashing the key.  A new key skips the walk when its bucket never held
// its sum bit; with 32 such bits per bucket, a chain grows past kLongChain
// by at most the 32 keys that skip the walk before a walk indexes the list.
constexpr TQULONG kIndexFrom = 256;
constexpr TQULONG kLongChain = 12;

// Record bytes for a key of len characters and extra bytes of storage.
inline std::size_t entry_bytes(std::size_t len, std::size_t extra) {
  return sizeof(Entry) + ((len + 1 + 7) & ~std::size_t{7}) + extra;
}

class TQValList;

// The ITQMarshal face of a list: shares the list's count and forwards every
// operation to it.
class TQValListMarshal final : public ITQMarshal, public TQMarshalTo {
 public:
  explicit TQValListMarshal(TQValList* list) : list_(list) {}
  virtual ~TQValListMarshal() = default;

  TQSTATUS QueryInterface(const GUID& iid, void** out) override;
  TQULONG AddRef() override;
  TQULONG Release() override;
  TQSTATUS MarshalSize(TQULONG* size) override;
  TQSTATUS Marshal(unsigned char* out) override;
  TQSTATUS Unmarshal(unsigned char* bytes, TQULONG length) override;
  TQSTATUS MarshalBuffer(ITQBuffer* target, TQULONG offset) override;
  TQSTATUS UnmarshalBuffer(ITQBuffer* source, TQULONG offset) override;
  TQSTATUS MarshalTo(unsigned char* out, TQULONG room, TQULONG* written) override;

 private:
  TQValList* list_;
};

class TQValList final : public TQObjectImpl<TQQI_ALT, ITQValList> {
 public:
  TQValList() : marshal_(this) {}
  ~TQValList() override {
    pending_.reset();
    cache_.reset();
    if (held_ != 0) {
      for (Entry* head : buckets_) {
        for (Entry* e = head; e != nullptr;) {
          Entry* next = e->next;
          Drop(e);
          e = next;
        }
      }
    }
  }

  // ITQValList
  TQSTATUS Count(TQULONG* n) override {
    if (n == nullptr) return TQ_E_INVALIDARG;
    Hold h(*this);
    *n = count_;
    return TQ_S_OK;
  }
  TQSTATUS ResetPosition() override {
    TQLockGuard g(lock_);
    cursorBucket_ = 0;
    cursorEl_ = nullptr;
    return TQ_S_OK;
  }
  TQSTATUS GetNextKey(char* key, TQULONG size) override {
    if (key != nullptr && size != 0) key[0] = 0;
    Hold h(*this);
    Entry* el = NextEntry();
    if (el == nullptr || !el->hasText) return TQ_E_FAIL;
    const std::size_t n = el->keyLen;
    if (key == nullptr || n + 1 > size) return TQ_E_KEYTOOLONG;
    std::memcpy(key, el->key(), n + 1);
    return TQ_S_OK;
  }
  TQSTATUS GetVal(const char* key, tagTQVAL* val) override {
    if (key == nullptr) return TQ_E_INVALIDARG;
    Hold h(*this);
    Entry* el = Find(key);
    if (el == nullptr) return TQ_E_FAIL;
    if (val == nullptr) return TQ_S_OK;
    return TQVALCopy(&el->val, val);
  }
  TQSTATUS GetValByRef(const char* key, tagTQVAL* val) override {
    if (key == nullptr) return TQ_E_INVALIDARG;
    Hold h(*this);
    Entry* el = Find(key);
    if (el == nullptr) return TQ_E_FAIL;
    if (val != nullptr) {
      *val = el->val;
      val->vt |= TQVT_BORROWED;
    }
    return TQ_S_OK;
  }
  TQSTATUS SetVal(const char* key, tagTQVAL* val) override {
    if (key == nullptr || val == nullptr) return TQ_E_INVALIDARG;
    // A copy that fails leaves the list as it was.
    Entry* old;
    {
      Hold h(*this);
      TQSTATUS st;
      const std::size_t len = std::strlen(key);
      // The key's slot is fetched while the entry is built.
      TQULONG hash = 0;
      const bool hashed = index_.Ready();
      if (hashed) {
        hash = KeyHash(key, len);
        index_.Prefetch(hash);
      }
      Entry* el = Copy(key, len, true, val, &st, false);
      if (el == nullptr) return st;
      changed_ = true;
      old = Put(el, hashed ? &hash : nullptr);
    }
    if (old != nullptr) Drop(old);
    return TQ_S_OK;
  }
  TQSTATUS SetValByRef(const char* key, tagTQVAL* val) override {
    if (key == nullptr || val == nullptr) return TQ_E_INVALIDARG;
    Entry* old;
    {
      Hold h(*this);
      Entry* el = Make(key, std::strlen(key), true, 0);
      if (el == nullptr) return TQ_E_OUTOFMEMORY;
      el->val = *val;
      el->val.vt |= TQVT_BORROWED;
      changed_ = true;
      old = Put(el);
    }
    if (old != nullptr) Drop(old);
    return TQ_S_OK;
  }
  TQSTATUS RemoveVal(const char* key) override {
    if (key == nullptr) return TQ_E_INVALIDARG;
    Entry* el;
    {
      Hold h(*this);
      changed_ = true;
      el = Remove(key);
    }
    if (el == nullptr) return TQ_E_FAIL;
    Drop(el);
    return TQ_S_OK;
  }
  TQSTATUS GetValInt(const char* key, TQLONG* out) override {
    if (out != nullptr) *out = 0;
    if (out == nullptr || key == nullptr) return TQ_E_INVALIDARG;
    Hold h(*this);
    Entry* el = Find(key);
    if (el == nullptr) return TQ_E_INVALIDARG;
    unsigned code = el->val.vt & TQVT_TYPEMASK;
    if (code != TQVT_I4 && code != TQVT_UI4) return TQ_E_INVALIDARG;
    *out = el->val.lVal;
    return TQ_S_OK;
  }
  TQSTATUS SetValInt(const char* key, TQLONG value) override {
    tagTQVAL v{};
    v.vt = TQVT_I4;
    v.lVal = value;
    return SetVal(key, &v);
  }
  // The text is cut at size - 1 bytes and always terminated.
  TQSTATUS GetValString(const char* key, char* out, TQULONG size) override {
    if (out != nullptr && size != 0) out[0] = 0;
    if (out == nullptr || key == nullptr || size == 0) return TQ_E_INVALIDARG;
    Hold h(*this);
    Entry* el = Find(key);
    if (el == nullptr || (el->val.vt & TQVT_TYPEMASK) != TQVT_LPSTR || el->val.pstrVal == nullptr)
      return TQ_E_INVALIDARG;
    std::size_t n = std::strlen(el->val.pstrVal);
    if (n > size - 1) n = size - 1;
    std::memcpy(out, el->val.pstrVal, n);
    out[n] = 0;
    return TQ_S_OK;
  }
  TQSTATUS SetValString(const char* key, const char* text) override {
    if (key == nullptr || text == nullptr) return TQ_E_INVALIDARG;
    tagTQVAL v{};
    v.vt = TQVT_LPSTR | TQVT_BORROWED;
    v.pstrVal = const_cast<char*>(text);
    return SetVal(key, &v);
  }
  TQSTATUS GetValBLOB(const char* key, unsigned char* out, TQULONG size) override {
    if (out != nullptr && size != 0) out[0] = 0;
    if (out == nullptr || key == nullptr) return TQ_E_INVALIDARG;
    Hold h(*this);
    Entry* el = Blob(key);
    if (el == nullptr) return TQ_E_INVALIDARG;
    TQULONG n = TQVALGetBLOBSize(&el->val);
    if (n > size) n = size;
    if (n) std::memcpy(out, el->val.pbyteVal, n);
    return TQ_S_OK;
  }
  TQSTATUS GetValBLOBSize(const char* key, TQULONG* size) override {
    if (size != nullptr) *size = 0;
    if (size == nullptr || key == nullptr) return TQ_E_INVALIDARG;
    Hold h(*this);
    Entry* el = Blob(key);
    if (el == nullptr) return TQ_E_INVALIDARG;
    *size = TQVALGetBLOBSize(&el->val);
    return TQ_S_OK;
  }
  TQSTATUS SetValBLOB(const char* key, const unsigned char* bytes, TQULONG size) override {
    if (key == nullptr || bytes == nullptr) return TQ_E_INVALIDARG;
    tagTQVAL v{};
    v.vt = TQVT_BLOB | TQVT_BORROWED;
    v.pbyteVal = const_cast<unsigned char*>(bytes);
    TQVALSetBLOBSize(&v, size);
    return SetVal(key, &v);
  }

  // Marshalling, reached through the ITQMarshal face.
  TQSTATUS MarshalSize(TQULONG* size) {
    if (size == nullptr) return TQ_E_INVALIDARG;
    *size = 0;
    TQLockGuard g(lock_);
    *size = SizeLocked();
    return TQ_S_OK;
  }

  // out holds the size the list has now (sized and written under one hold).
  TQSTATUS Marshal(unsigned char* out) {
    if (out == nullptr) return TQ_E_INVALIDARG;
    TQLockGuard g(lock_);
    TQULONG n = 0;
    return MarshalLocked(out, SizeLocked(), &n);
  }

  TQSTATUS MarshalTo(unsigned char* out, TQULONG room, TQULONG* written) {
    if (written == nullptr) return TQ_E_INVALIDARG;
    *written = 0;
    if (out == nullptr) return TQ_E_INVALIDARG;
    TQLockGuard g(lock_);
    const TQULONG need = SizeLocked();
    if (need > room) {
      *written = need;
      return TQ_E_BUFTOOSMALL;
    }
    return MarshalLocked(out, room, written);
  }

  TQSTATUS Unmarshal(unsigned char* bytes, TQULONG length) {
    if (bytes == nullptr) return TQ_E_INVALIDARG;
    if (length < kListHeader) return TQ_E_FAIL;
    TQLockGuard g(lock_);
    DropPending();
    return UnmarshalLocked(bytes, length);
  }

  // The target must hold the marshalled size behind the offset.
  TQSTATUS MarshalBuffer(ITQBuffer* target, TQULONG offset) {
    if (target == nullptr) return TQ_E_INVALIDARG;
    unsigned char* at = target->GetAddress();
    TQULONG room = target->GetSize();
    if (room == 0 || room <= offset || at == nullptr) return TQ_E_INVALIDARG;
    TQLockGuard g(lock_);
    if (SizeLocked() > room - offset) return TQ_E_INVALIDARG;
    TQULONG n = 0;
    return MarshalLocked(at + offset, room - offset, &n) == TQ_S_OK ? TQ_S_OK : TQ_E_INVALIDARG;
  }

  TQSTATUS UnmarshalBuffer(ITQBuffer* source, TQULONG offset) {
    if (source == nullptr) return TQ_E_INVALIDARG;
    TQULONG size = source->GetSize();
    if (size == 0 || size <= offset || source->GetAddress() == nullptr) return TQ_E_INVALIDARG;
    TQLockGuard g(lock_);
    DropPending();
    pending_ = TQComPtr<ITQBuffer>::share(source);
    pendingOffset_ = offset;
    return TQ_S_OK;
  }

  // Copies every entry, key-less ones included, into an empty list; a value
  // whose type code has no copy rule (a code from a peer) is copied as its
  // 16 bytes, which own nothing.
  TQSTATUS CloneInto(TQValList* target) {
    Hold h(*this);
    // The target is new and nobody else sees it yet: its hold is never
    // waited for.
    TQLockGuard t(target->lock_);
    for (Entry* head : buckets_) {
      for (Entry* src = head; src != nullptr; src = src->next) {
        TQSTATUS st;
        Entry* el = target->Copy(src->key(), src->keyLen, src->hasText, &src->val, &st, true);
        if (el == nullptr) return st;
        if (Entry* old = target->Put(el)) target->Drop(old);
      }
    }
    return TQ_S_OK;
  }

 protected:
  TQSTATUS QueryExtra(const GUID& iid, void** out) override {
    if (iid != IID_ITQMarshal) return TQ_E_NOIFACE_ALT;
    return TQAnswer<ITQMarshal>(&marshal_, out);
  }

 private:
  // Holds the lock and finishes a pending unmarshal first.
  class TQ_SCOPED_CAPABILITY Hold {
   public:
    explicit Hold(TQValList& l) TQ_ACQUIRE(l.lock_) : g_(l.lock_) {
      if (l.pending_) l.FinishPending();
    }
    ~Hold() TQ_RELEASE() = default;

   private:
    TQLockGuard<TQRecursiveMutex> g_;
  };

  // ---------------------------------------------------------------- entries

  // A new entry for the key of len bytes with `extra` bytes of value
  // storage behind it, its value empty; null without memory.
  [[gnu::always_inline]] Entry* Make(const char* key, std::size_t len, bool hasText, std::size_t extra)
      TQ_REQUIRES(lock_) {
    const std::size_t n = entry_bytes(len, extra);
    bool heap = false;
    void* mem = arena_.Take(n, 0);
    if (mem == nullptr) {
      // Past the arena's cap, it may grow to twice the list's live records.
      const std::size_t live = std::size_t(total_) + std::size_t(count_) * (sizeof(Entry) + 16);
      mem = arena_.Take(n, 2 * live);
    }
    if (mem == nullptr) {
      mem = ::operator new(n, std::nothrow);
      if (mem == nullptr) return nullptr;
      heap = true;
    }
    auto* e = static_cast<Entry*>(mem);
    e->next = nullptr;
    std::memset(&e->val, 0, sizeof e->val);  // braces would clear the union's first member only
    e->keyLen = TQULONG(len);
    e->sum = key_sum(key, len);
    e->bucket = static_cast<std::uint8_t>(e->sum % kBuckets);
    e->size = 0;
    e->hasText = hasText;
    e->fixed = false;
    e->onHeap = heap;
    char* text = e->key();
    copy_short(text, key, len);
    text[len] = 0;
    return e;
  }

  // Marks the entry's value as the entry's own copy: its size is kept.
  static void Fix(Entry* e, TQULONG valueSize) {
    e->fixed = true;
    e->size = 4 + e->wireKeyLen() + valueSize;
  }

  // A new entry holding a deep copy of val, with the copy's status in *st.
  // With `bytes`, a value without a copy rule is copied as its 16 bytes.
  [[gnu::always_inline]] Entry* Copy(const char* key, std::size_t len, bool hasText, tagTQVAL* val, TQSTATUS* st,
                                     bool bytes) TQ_REQUIRES(lock_) {
    const unsigned code = val->vt & TQVT_TYPEMASK;
    std::size_t payload = 0;  // characters or bytes of a string, wide string or block
    std::size_t extra = 0;
    TQULONG blobSize = 0;
    bool plain = false;
    switch (code) {
      case TQVT_LPSTR:
        if (val->pstrVal != nullptr) {
          payload = std::strlen(val->pstrVal);
          extra = payload + 1;
        }
        break;
      case TQVT_LPWSTR:
        if (val->pwstrVal != nullptr) {
          payload = std::wcslen(val->pwstrVal);
          extra = (payload + 1) * sizeof(wchar_t);
        }
        break;
      case TQVT_BLOB:
        // The stated length travels even without a block.
        blobSize = TQVALGetBLOBSize(val);
        if (val->pbyteVal != nullptr) {
          payload = blobSize;
          extra = payload == 0 ? 1 : payload;
        }
        break;
      case TQVT_CLSID:
        if (val->puuid != nullptr) extra = sizeof(GUID);
        break;
      case TQVT_UNKNOWN: break;
      default:
        if (!TQVALCopies(code) && !bytes) {
          *st = TQ_E_FAIL;
          return nullptr;
        }
        plain = true;
        break;
    }
    Entry* el = Make(key, len, hasText, extra);
    if (el == nullptr) {
      *st = TQ_E_OUTOFMEMORY;
      return nullptr;
    }
    tagTQVAL& v = el->val;
    v.vt = static_cast<TQUSHORT>(val->vt & ~TQVT_BORROWED);
    *st = TQ_S_OK;
    if (plain) {
      // The reserved words are carried only by a copy of bytes.
      if (!TQVALCopies(code)) {
        v = *val;
        v.vt = static_cast<TQUSHORT>(val->vt & ~TQVT_BORROWED);
      } else {
        v.ullVal = val->ullVal;
      }
      Fix(el, fixed_value_size(v, 0));
      return el;
    }
    if (code == TQVT_UNKNOWN) {
      v.punkVal = val->punkVal;  // the copy's own reference (C layout)
      if (v.punkVal != nullptr) v.punkVal->AddRef();
      return el;
    }
    if (extra != 0) {
      void* at = el->storage();
      copy_short(at, val->pvoidVal, code == TQVT_BLOB ? payload : extra);
      v.pvoidVal = at;
      v.vt |= TQVT_BORROWED;
    }
    if (code == TQVT_BLOB) TQVALSetBLOBSize(&v, blobSize);
    Fix(el, fixed_value_size(v, payload));
    return el;
  }

  // A new entry read from at most length bytes, with the bytes consumed in
  // *used; null for bad data (*used = 0) or no memory (*used != 0).  For an
  // indexed list, *hash is the key's hash, its slot fetched while the entry
  // is built.
  template <bool kIndexed>
  [[gnu::always_inline]] Entry* Read(const unsigned char* bytes, std::size_t length, TQULONG* used, TQULONG* hash)
      TQ_REQUIRES(lock_) {
    *used = 0;
    if (length < 4) return nullptr;
    const std::uint64_t n = get32(bytes);
    if (n > length - 4) return nullptr;
    const unsigned char* value = bytes + 4 + n;
    const std::size_t left = length - 4 - n;
    // The key ends at its first NUL byte, if any.
    const char* key = reinterpret_cast<const char*>(bytes + 4);
    const std::size_t len = nul_at(bytes + 4, n);
    if constexpr (kIndexed) {
      *hash = KeyHash(key, len);
      index_.Prefetch(*hash);
    }

    // Numbers, strings and blocks are read here, into the same value that
    // TQVALReadInto makes of them.
    if (left >= 12) {
      const auto vt = static_cast<TQUSHORT>(get16(value) & ~TQVT_BORROWED);
      const unsigned code = vt & TQVT_TYPEMASK;
      const bool word = code == TQVT_I4 || code == TQVT_UI4 || code == TQVT_ERROR;
      const std::uint64_t pn = word ? 0 : get32(value + 8);
      const bool text = code == TQVT_LPSTR && pn <= left - 12;
      const bool block = code == TQVT_BLOB && pn != 0 && pn <= left - 12;
      if (word || text || block) {
        Entry* el = Make(key, len, n != 0, text ? pn + 1 : pn);
        if (el == nullptr) {
          *used = 1;
          return nullptr;
        }
        tagTQVAL& v = el->val;
        v.vt = vt;
        v.wReserved1 = get16(value + 2);
        v.wReserved2 = get16(value + 4);
        v.wReserved3 = get16(value + 6);
        if (word) {
          v.ulVal = get32(value + 8);
          Fix(el, kValueHeader + 4);
        } else {
          auto* at = static_cast<unsigned char*>(el->storage());
          copy_short(at, value + 12, pn);
          v.pvoidVal = at;
          v.vt |= TQVT_BORROWED;
          if (text) {
            at[pn] = 0;
            // A string may end early at a NUL byte: it marshals up to it.
            Fix(el, kValueHeader + 4 + TQULONG(nul_at(at, pn)));
          } else {
            TQVALSetBLOBSize(&v, static_cast<TQULONG>(pn));
            Fix(el, kValueHeader + 4 + TQULONG(pn));
          }
        }
        *used = static_cast<TQULONG>(4 + n + 12 + pn);
        return el;
      }
    }

    const std::size_t extra = TQVALReadStorage(value, left);
    Entry* el = Make(key, len, n != 0, extra);
    if (el == nullptr) {
      *used = 1;
      return nullptr;
    }
    TQULONG v = TQVALReadInto(&el->val, value, static_cast<TQULONG>(left), extra ? el->storage() : nullptr);
    if (v == 0) {
      Drop(el);
      return nullptr;
    }
    if ((el->val.vt & TQVT_TYPEMASK) != TQVT_UNKNOWN) Fix(el, TQVALWrite(&el->val, nullptr));
    *used = static_cast<TQULONG>(4 + n + v);
    return el;
  }

  // Frees what the entry holds (an object reference, its own record).  The
  // entry is in no table.
  void Drop(Entry* e) {
    if (e->NeedsCleanup()) {
      if ((e->val.vt & TQVT_BORROWED) == 0 && (e->val.vt & TQVT_TYPEMASK) == TQVT_UNKNOWN &&
          e->val.punkVal != nullptr) {
        // An owning value holds one reference on its object (C layout).
        ITQObject* o = e->val.punkVal;
        e->val.punkVal = nullptr;
        o->Release();
      }
      if (e->onHeap) ::operator delete(e);
    }
  }

  // The entry's marshalled size.
  TQULONG Size(Entry* e) {
    if (e->fixed) return e->size;
    return 4 + e->wireKeyLen() + TQVALWrite(&e->val, nullptr);
  }

  // Writes the entry into out within room bytes; its size, or 0 when it
  // does not fit.
  TQULONG WriteTo(Entry* e, unsigned char* out, TQULONG room) {
    const TQULONG k = e->wireKeyLen();
    if (!e->fixed) {
      if (room < 4 + k) return 0;
      const TQULONG v = TQVALWriteTo(&e->val, out + 4 + k, room - 4 - k);
      if (v == 0) return 0;
      put32(out, k);
      copy_short(out + 4, e->key(), k);
      return 4 + k + v;
    }
    const TQULONG size = e->size;
    if (size > room) return 0;
    put32(out, k);
    copy_short(out + 4, e->key(), k);
    unsigned char* v = out + 4 + k;
    const tagTQVAL& val = e->val;
    const unsigned code = val.vt & TQVT_TYPEMASK;
    put16(v, static_cast<TQUSHORT>(val.vt & ~TQVT_BORROWED));
    put16(v + 2, val.wReserved1);
    put16(v + 4, val.wReserved2);
    put16(v + 6, val.wReserved3);
    switch (code) {
      case TQVT_I4:
      case TQVT_UI4:
      case TQVT_ERROR: put32(v + 8, val.ulVal); break;
      case TQVT_LPSTR:
      case TQVT_BLOB: {
        // The length that the entry's size already tells.
        const TQULONG n = size - (4 + k) - 12;
        put32(v + 8, n);
        copy_short(v + 12, val.pvoidVal, n);
        break;
      }
      default: TQVALWrite(const_cast<tagTQVAL*>(&val), v); break;
    }
    return size;
  }

  // ------------------------------------------------------------------ table

  TQULONG KeyHash(const char* key, std::size_t len) const TQ_REQUIRES(lock_) {
    return tqkeyindex::TQKeyHash(key, len, seed_);
  }

  // Without an index the chains are short: Put indexes a list whose chain
  // grew long.
  [[gnu::always_inline]] Entry* Find(const char* key) TQ_REQUIRES(lock_) {
    const std::size_t len = std::strlen(key);
    if (index_.Ready()) return FindIndexed(key, len);
    const TQULONG sum = key_sum(key, len);
    for (Entry* e = buckets_[sum % kBuckets]; e != nullptr; e = e->next) {
      if (e->sum == sum && e->keyLen == len && same_bytes(e->key(), key, len)) return e;
    }
    return nullptr;
  }
  Entry* FindIndexed(const char* key, std::size_t len) TQ_REQUIRES(lock_) {
    return index_.Find(key, len, KeyHash(key, len));
  }
  Entry* Blob(const char* key) TQ_REQUIRES(lock_) {
    Entry* el = Find(key);
    if (el == nullptr || (el->val.vt & TQVT_TYPEMASK) != TQVT_BLOB || el->val.pbyteVal == nullptr) return nullptr;
    return el;
  }

  // Indexes every entry of the table, with room for n; false without
  // memory, and the list goes on with its bucket chains alone.
  [[gnu::noinline]] bool BuildIndex(std::size_t n) TQ_REQUIRES(lock_) {
    if (index_.Ready()) return index_.Reserve(n);
    if (!index_.Reserve(n < count_ ? count_ : n)) return false;
    seed_ = tqkeyindex::Seed();
    for (Entry* head : buckets_) {
      for (Entry* e = head; e != nullptr; e = e->next) {
        const TQULONG h = KeyHash(e->key(), e->keyLen);
        bool found;
        const std::size_t slot = index_.Lookup(e->key(), e->keyLen, h, &found);
        index_.InsertAt(slot, e, h);  // reserved: cannot fail
      }
    }
    return true;
  }

  // Puts el where e stands in its bucket.
  [[gnu::noinline]] void Swap(Entry* e, Entry* el) TQ_REQUIRES(lock_) {
    const TQULONG b = el->bucket;
    el->prev = e->prev;
    el->next = e->next;
    if (el->prev != nullptr)
      el->prev->next = el;
    else
      buckets_[b] = el;
    if (el->next != nullptr)
      el->next->prev = el;
    else
      tails_[b] = el;
    if (cursorEl_ == e) cursorEl_ = el;
    Unaccount(e);
    Account(el);
    e->next = e->prev = nullptr;
  }
  // Puts el last in its bucket.
  void Append(Entry* el) TQ_REQUIRES(lock_) {
    const TQULONG b = el->bucket;
    el->next = nullptr;
    el->prev = tails_[b];
    if (el->prev != nullptr) {
      el->prev->next = el;
      sumBits_[b] |= SumBit(el->sum);
    } else {
      buckets_[b] = el;
      sumBits_[b] = SumBit(el->sum);  // an empty bucket forgets the sums it held
    }
    tails_[b] = el;
    ++count_;
    Account(el);
  }
  // Takes e out of its bucket.
  void Unlink(Entry* e) TQ_REQUIRES(lock_) {
    const TQULONG b = e->bucket;
    if (e->prev != nullptr)
      e->prev->next = e->next;
    else
      buckets_[b] = e->next;
    if (e->next != nullptr)
      e->next->prev = e->prev;
    else
      tails_[b] = e->prev;
    --count_;
    if (cursorEl_ == e) {
      cursorEl_ = e->next;
      // The entries before it in this bucket were handed out already:
      // go on with the next bucket rather than walk this one again.
      if (cursorEl_ == nullptr) ++cursorBucket_;
    }
    Unaccount(e);
    e->next = e->prev = nullptr;
  }

  // Puts el in its bucket (a new key goes last; a key already there is
  // replaced in its place) and keeps the running size and counts.  Returns
  // the displaced entry, to be dropped once the lock is released.  hash, when
  // given, is the key's hash in the index.
  [[gnu::always_inline]] Entry* Put(Entry* el, const TQULONG* hash = nullptr) TQ_REQUIRES(lock_) {
    if (index_.Ready()) return PutIndexed(el, hash);
    const TQULONG b = el->bucket;
    TQULONG walked = 0;
    if ((sumBits_[b] & SumBit(el->sum)) != 0) {
      for (Entry* e = buckets_[b]; e != nullptr; e = e->next) {
        if (e->sum == el->sum && e->keyLen == el->keyLen && same_bytes(e->key(), el->key(), el->keyLen)) {
          Swap(e, el);
          return e;
        }
        ++walked;
      }
    }
    Append(el);
    if (count_ > kIndexFrom || walked > kLongChain) BuildIndex(count_);
    return nullptr;
  }
  static std::uint32_t SumBit(TQULONG sum) { return std::uint32_t{1} << ((sum * 0x9E3779B1u) >> 27); }
  [[gnu::always_inline]] Entry* PutIndexed(Entry* el, const TQULONG* hash) TQ_REQUIRES(lock_) {
    {
      const TQULONG h = hash != nullptr ? *hash : KeyHash(el->key(), el->keyLen);
      bool found;
      const std::size_t slot = index_.Lookup(el->key(), el->keyLen, h, &found);
      if (found) {
        Entry* e = index_.At(slot);
        Swap(e, el);
        index_.Replace(slot, el);
        return e;
      }
      Append(el);
      // Without memory for a larger index the chains serve alone.
      if (!index_.InsertAt(slot, el, h)) index_.Clear();
      return nullptr;
    }
  }
  Entry* Remove(const char* key) TQ_REQUIRES(lock_) {
    Entry* e;
    if (index_.Ready()) {
      const std::size_t len = std::strlen(key);
      bool found;
      const std::size_t slot = index_.Lookup(key, len, KeyHash(key, len), &found);
      if (!found) return nullptr;
      e = index_.At(slot);
      index_.EraseAt(slot);
    } else {
      e = Find(key);
      if (e == nullptr) return nullptr;
    }
    Unlink(e);
    return e;
  }
  // The running size and counts with el in the table, or without it.
  void Account(Entry* el) TQ_REQUIRES(lock_) {
    if (el->fixed) {
      total_ += el->size;
    } else {
      ++variable_;
    }
    if (el->NeedsCleanup()) ++held_;
  }
  void Unaccount(Entry* el) TQ_REQUIRES(lock_) {
    if (el->fixed) {
      total_ -= el->size;
    } else {
      --variable_;
    }
    if (el->NeedsCleanup()) --held_;
  }

  // The built-in cursor: bucket by bucket from bucket 0, each bucket oldest
  // entry first.
  Entry* NextEntry() TQ_REQUIRES(lock_) {
    while (cursorEl_ == nullptr && cursorBucket_ >= 0 && TQULONG(cursorBucket_) < kBuckets) {
      cursorEl_ = buckets_[cursorBucket_];
      if (cursorEl_ == nullptr) ++cursorBucket_;
    }
    Entry* result = cursorEl_;
    if (result != nullptr) {
      cursorEl_ = result->next;
      if (cursorEl_ == nullptr) ++cursorBucket_;
    }
    return result;
  }

  // --------------------------------------------------------- marshalling

  void FinishPending() TQ_REQUIRES(lock_) {
    if (!pending_) return;
    TQComPtr<ITQBuffer> buf = std::move(pending_);
    unsigned char* at = buf->GetAddress();
    TQULONG size = buf->GetSize();
    if (at != nullptr && size > pendingOffset_ && size - pendingOffset_ >= kListHeader)
      UnmarshalLocked(at + pendingOffset_, size - pendingOffset_);
  }

  void DropPending() TQ_REQUIRES(lock_) {
    if (!pending_) return;
    pending_.reset();
    TQUtilLog(TQ_MSG_UTIL_PENDINGDROPPED, TQ_EVENT_INFO);
  }

  // The bytes of a pending buffer from the offset on.
  TQULONG PendingSize() const TQ_REQUIRES(lock_) {
    TQULONG size = pending_->GetSize();
    return size > pendingOffset_ && pending_->GetAddress() != nullptr ? size - pendingOffset_ : 0;
  }

  // The running size, plus the sizes of the entries whose size can change
  // (a list or buffer held as an object may have changed since the last
  // marshal), taken afresh.
  TQULONG SizeLocked() TQ_REQUIRES(lock_) {
    if (pending_) return PendingSize();
    TQULONG total = total_;
    if (variable_ != 0) {
      for (Entry* head : buckets_) {
        for (Entry* e = head; e != nullptr; e = e->next) {
          if (!e->fixed) total += Size(e);
        }
      }
    }
    return total;
  }

  // Writes the list within room bytes, its size in *written; 0x80240018
  // when an entry no longer fits (one held as an object grew meanwhile).
  TQSTATUS MarshalLocked(unsigned char* out, TQULONG room, TQULONG* written) TQ_REQUIRES(lock_) {
    *written = 0;
    if (pending_) {
      const TQULONG n = PendingSize();
      if (n > room) return TQ_E_BUFTOOSMALL;
      if (n) std::memcpy(out, pending_->GetAddress() + pendingOffset_, n);
      *written = n;
      return TQ_S_OK;
    }
    // Cached bytes stand only for a list whose entries cannot change size.
    const bool cacheable = variable_ == 0;
    if (changed_ || !cacheable) {
      changed_ = false;
      marshals_ = 1;
      cache_.reset();
    } else if (marshals_ < kMarshalsBeforeCache) {
      ++marshals_;
    } else if (cache_) {
      const TQULONG n = cache_->GetSize();
      if (n > room) return TQ_E_BUFTOOSMALL;
      std::memcpy(out, cache_->GetAddress(), n);
      *written = n;
      return TQ_S_OK;
    }
    if (room < kListHeader) return TQ_E_BUFTOOSMALL;
    put32(out, kMagic);
    put32(out + 4, count_);
    TQULONG at = kListHeader;
    for (Entry* head : buckets_) {
      for (Entry* e = head; e != nullptr; e = e->next) {
        const TQULONG n = WriteTo(e, out + at, room - at);
        if (n == 0) {
          changed_ = true;
          return TQ_E_BUFTOOSMALL;
        }
        at += n;
      }
    }
    *written = at;
    if (cacheable && marshals_ == kMarshalsBeforeCache && !cache_) {
      TQComPtr<ITQBuffer> cache(TQCreateBuffer());
      if (cache && cache->Alloc(at) == TQ_S_OK) {
        std::memcpy(cache->GetAddress(), out, at);
        cache_ = std::move(cache);
      }
    }
    return TQ_S_OK;
  }

  // Reads the entries in one pass; input in bucket order (as every list
  // writes it) appends each entry behind the last one of its bucket.
  TQSTATUS UnmarshalLocked(const unsigned char* bytes, TQULONG length) TQ_REQUIRES(lock_) {
    if (get32(bytes) != kMagic) return TQ_E_FAIL;
    changed_ = true;
    TQULONG count = get32(bytes + 4);
    // A large list is indexed at once, with room for what the bytes can hold
    // (an entry takes 12 bytes at least).
    if (count_ + std::size_t(count) > kIndexFrom) {
      const std::size_t fits = (length - kListHeader) / 12;
      BuildIndex(count_ + (count < fits ? count : fits));
    }
    std::size_t at = kListHeader;
    for (TQULONG i = 0; i < count; ++i) {
      TQULONG used = 0;
      Entry* el;
      Entry* old;
      // A list may become indexed on the way.
      if (index_.Ready()) {
        TQULONG hash;
        el = Read<true>(bytes + at, length - at, &used, &hash);
        old = el != nullptr ? PutIndexed(el, &hash) : nullptr;
      } else {
        el = Read<false>(bytes + at, length - at, &used, nullptr);
        old = el != nullptr ? Put(el) : nullptr;
      }
      if (el == nullptr) return used == 0 ? TQ_E_FAIL : TQ_E_OUTOFMEMORY;
      if (old != nullptr) Drop(old);
      at += used;
    }
    return TQ_S_OK;
  }

  TQRecursiveMutex lock_;
  Arena arena_ TQ_GUARDED_BY(lock_);  // outlives the entries in the table
  Entry* buckets_[kBuckets] TQ_GUARDED_BY(lock_) = {};
  Entry* tails_[kBuckets] TQ_GUARDED_BY(lock_) = {};  // the newest entry of each bucket
  // For each bucket, a bit for every key sum it has held since it was last
  // empty (SumBit), kept whether or not the list is indexed: a new key whose
  // bit is clear is known to be absent without walking the chain.  Bits of
  // keys gone stay set, which only costs a walk.
  std::uint32_t sumBits_[kBuckets] TQ_GUARDED_BY(lock_) = {};
  EntryIndex index_ TQ_GUARDED_BY(lock_);        // by key, for a list that outgrew its chains
  std::uint64_t seed_ TQ_GUARDED_BY(lock_) = 0;  // the index's hash seed
  TQULONG count_ TQ_GUARDED_BY(lock_) = 0;
  TQULONG total_ TQ_GUARDED_BY(lock_) = kListHeader;  // the marshalled size of the fixed entries, header included
  TQULONG variable_ TQ_GUARDED_BY(lock_) = 0;         // entries whose marshalled size can change
  TQULONG held_ TQ_GUARDED_BY(lock_) = 0;             // entries in the table that hold something to free
  TQLONG cursorBucket_ TQ_GUARDED_BY(lock_) = 0;
  Entry* cursorEl_ TQ_GUARDED_BY(lock_) = nullptr;
  TQValListMarshal marshal_ TQ_GUARDED_BY(lock_);
  TQComPtr<ITQBuffer> pending_ TQ_GUARDED_BY(lock_);  // the lazily unmarshalled buffer
  TQULONG pendingOffset_ TQ_GUARDED_BY(lock_) = 0;
  bool changed_ TQ_GUARDED_BY(lock_) = true;
  TQUSHORT marshals_ TQ_GUARDED_BY(lock_) = 0;      // marshals since the last change
  TQComPtr<ITQBuffer> cache_ TQ_GUARDED_BY(lock_);  // marshalled bytes, from the fourth marshal without change
};

// Requests make and drop lists all the time: a list stays within the
// largest block the C library keeps in its per-thread cache (1032 bytes).
static_assert(sizeof(TQValList) <= 1032, "a list outgrows the C library's per-thread cache of small blocks");

TQSTATUS TQValListMarshal::QueryInterface(const GUID& iid, void** out) {
  if (list_ == nullptr) return TQ_E_FAIL;
  return list_->QueryInterface(iid, out);
}
// The marshalling face is part of its list: the list counts for it.
TQULONG TQValListMarshal::AddRef() { return list_ ? list_->AddRef() : 0; }
TQULONG TQValListMarshal::Release() { return list_ ? list_->Release() : 0; }
TQSTATUS TQValListMarshal::MarshalSize(TQULONG* size) { return list_ ? list_->MarshalSize(size) : TQ_E_FAIL; }
TQSTATUS TQValListMarshal::Marshal(unsigned char* out) { return list_ ? list_->Marshal(out) : TQ_E_FAIL; }
TQSTATUS TQValListMarshal::Unmarshal(unsigned char* bytes, TQULONG length) {
  return list_ ? list_->Unmarshal(bytes, length) : TQ_E_FAIL;
}
TQSTATUS TQValListMarshal::MarshalBuffer(ITQBuffer* target, TQULONG offset) {
  return list_ ? list_->MarshalBuffer(target, offset) : TQ_E_FAIL;
}
TQSTATUS TQValListMarshal::UnmarshalBuffer(ITQBuffer* source, TQULONG offset) {
  return list_ ? list_->UnmarshalBuffer(source, offset) : TQ_E_FAIL;
}
TQSTATUS TQValListMarshal::MarshalTo(unsigned char* out, TQULONG room, TQULONG* written) {
  if (written != nullptr) *written = 0;
  return list_ ? list_->MarshalTo(out, room, written) : TQ_E_FAIL;
}

TQValList* NewList() { return new (std::nothrow) TQValList(); }

}  // namespace

// ------------------------------------------------------------------ helpers

ITQValList* TQCreateValList() { return NewList(); }

ITQValList* TQCloneValList(ITQValList* source) {
  if (source == nullptr) return nullptr;
  TQComPtr<TQValList> copy(NewList());
  if (!copy) return nullptr;
  // Our own lists are copied whole, without moving the source's cursor.
  if (auto* own = dynamic_cast<TQValList*>(source)) {
    if (own->CloneInto(copy.get()) != TQ_S_OK) return nullptr;
    return copy.detach();
  }
  char key[1024];
  tagTQVAL v;
  source->ResetPosition();
  while (source->GetNextKey(key, sizeof key) == TQ_S_OK) {
    if (source->GetValByRef(key, &v) != TQ_S_OK) return nullptr;
    // A type code without a copy rule owns nothing: its bytes are the copy.
    const bool bytes = !TQVALCopies(v.vt & TQVT_TYPEMASK);
    if (bytes) v.vt &= static_cast<TQUSHORT>(~TQVT_BORROWED);
    if ((bytes ? copy->SetValByRef(key, &v) : copy->SetVal(key, &v)) != TQ_S_OK) return nullptr;
  }
  return copy.detach();
}

TQSTATUS TQSetValListInt(ITQValList* list, const char* key, TQLONG value) {
  if (list == nullptr || key == nullptr) return TQ_E_POINTER;
  tagTQVAL v{};
  v.vt = TQVT_I4;
  v.lVal = value;
  return list->SetVal(key, &v);
}

TQLONG TQGetValListInt(ITQValList* list, const char* key) {
  tagTQVAL v;
  if (list == nullptr || key == nullptr || list->GetValByRef(key, &v) != TQ_S_OK) return 0;
  return (v.vt & TQVT_TYPEMASK) == TQVT_I4 ? v.lVal : 0;
}

TQSTATUS TQSetValListString(ITQValList* list, const char* key, const char* text) {
  if (list == nullptr || key == nullptr || text == nullptr) return TQ_E_POINTER;
  tagTQVAL v{};
  v.vt = TQVT_LPSTR | TQVT_BORROWED;
  v.pstrVal = const_cast<char*>(text);
  return list->SetVal(key, &v);
}

char* TQGetValListString(ITQValList* list, const char* key) {
  tagTQVAL v;
  if (list == nullptr || key == nullptr || list->GetValByRef(key, &v) != TQ_S_OK) return nullptr;
  return (v.vt & TQVT_TYPEMASK) == TQVT_LPSTR ? v.pstrVal : nullptr;
}

TQSTATUS TQSetValListGUID(ITQValList* list, const char* key, GUID* id) {
  if (list == nullptr || key == nullptr || id == nullptr) return TQ_E_POINTER;
  tagTQVAL v{};
  v.vt = TQVT_CLSID | TQVT_BORROWED;
  v.puuid = id;
  return list->SetVal(key, &v);
}

GUID* TQGetValListGUID(ITQValList* list, const char* key) {
  tagTQVAL v;
  if (list == nullptr || key == nullptr || list->GetValByRef(key, &v) != TQ_S_OK) return nullptr;
  return (v.vt & TQVT_TYPEMASK) == TQVT_CLSID ? v.puuid : nullptr;
}

TQSTATUS TQSetValListBLOB(ITQValList* list, const char* key, const unsigned char* bytes, TQULONG size) {
  if (list == nullptr || key == nullptr || bytes == nullptr || size == 0) return TQ_E_POINTER;
  tagTQVAL v{};
  v.vt = TQVT_BLOB | TQVT_BORROWED;
  v.pbyteVal = const_cast<unsigned char*>(bytes);
  TQVALSetBLOBSize(&v, size);
  return list->SetVal(key, &v);
}

unsigned char* TQGetValListBLOB(ITQValList* list, const char* key, TQULONG* size) {
  tagTQVAL v;
  if (list == nullptr || key == nullptr || list->GetValByRef(key, &v) != TQ_S_OK) return nullptr;
  if ((v.vt & TQVT_TYPEMASK) != TQVT_BLOB || v.pbyteVal == nullptr) return nullptr;
  if (size != nullptr) *size = TQVALGetBLOBSize(&v);
  return v.pbyteVal;
}

TQSTATUS TQSetValList(ITQValList* list, const char* key, TQUSHORT type, std::uintptr_t value) {
  const unsigned code = type & TQVT_TYPEMASK;
  if (list == nullptr || key == nullptr || code == TQVT_EMPTY || code == TQVT_R8 || code == TQVT_I8 ||
      code == TQVT_UI8)
    return TQ_E_POINTER;
  tagTQVAL v{};
  v.vt = type;
  if (code == TQVT_I2 || code == TQVT_BOOL || code == TQVT_UI2) {
    v.uiVal = static_cast<TQUSHORT>(value);
  } else if (code == TQVT_I1 || code == TQVT_UI1) {
    v.bVal = static_cast<TQBYTE>(value);
  } else if (is_pointer_code(code)) {
    v.pvoidVal = reinterpret_cast<void*>(value);
  } else {
    v.ulVal = static_cast<TQULONG>(value);
  }
  return list->SetVal(key, &v);
}

TQSTATUS TQGetValList(ITQValList* list, const char* key, TQUSHORT* type, std::uintptr_t* value) {
  if (type != nullptr) *type = 0;
  if (value != nullptr) *value = 0;
  if (list == nullptr || key == nullptr) return TQ_E_POINTER;
  tagTQVAL v;
  TQSTATUS st = list->GetValByRef(key, &v);
  if (st != TQ_S_OK) return st;
  const unsigned code = v.vt & TQVT_TYPEMASK;
  if (code == TQVT_R8 || code == TQVT_I8 || code == TQVT_UI8) return TQ_E_POINTER;
  if (type != nullptr) *type = static_cast<TQUSHORT>(code);
  if (value != nullptr) {
    if (is_pointer_code(code)) {
      *value = reinterpret_cast<std::uintptr_t>(v.pvoidVal);
    } else {
      std::uint32_t word;
      std::memcpy(&word, &v.ulVal, sizeof word);
      *value = word;
    }
  }
  return TQ_S_OK;
}
