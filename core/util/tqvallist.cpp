// TQValList: string-keyed values with a marshalled form, lazy unmarshal and
// a cache of the marshalled bytes.
//
// One recursive lock guards the entry table, the entries' storage blocks,
// the pending buffer, the changed flag and the marshal cache.  Every operation takes it once, so a marshal
// always writes a count that matches the entries it writes, and a copy out
// of an entry never races with the entry's replacement.  Marshalling walks
// the table without moving the cursor that GetNextKey uses.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "tqbuffer.h"
#include "tqbytes.h"
#include "tqhash.h"
#include "tqmarshalto.h"
#include "tqobject.h"
#include "tqutillog.h"
#include "tqvallist.h"
#include "tqvalstore.h"

using namespace tqbytes;

namespace {

constexpr TQULONG kMagic = 0xBEADCAB2u;
constexpr TQULONG kBuckets = 41;
constexpr TQULONG kListHeader = 8;   // magic and count
constexpr TQUSHORT kMarshalsBeforeCache = 4;

// memcpy of n bytes through the library call: GCC expands a copy whose size
// it can bound into `rep movs`, which is slow for the short strings of a list.
inline void copy_bytes(void* to, const void* from, std::size_t n) {
  asm("" : "+r"(n));
  std::memcpy(to, from, n);
}

// Type codes that TQVALCopy knows how to copy.
bool HasCopyRule(unsigned code) {
  switch (code) {
    case TQVT_EMPTY: case TQVT_NULL: case TQVT_I2: case TQVT_I4: case TQVT_R4: case TQVT_R8:
    case TQVT_ERROR: case TQVT_BOOL: case TQVT_UNKNOWN: case TQVT_I1: case TQVT_UI1: case TQVT_UI2:
    case TQVT_UI4: case TQVT_I8: case TQVT_UI8: case TQVT_PTR: case TQVT_LPSTR: case TQVT_LPWSTR:
    case TQVT_BLOB: case TQVT_CLSID:
      return true;
    default:
      return false;
  }
}

bool is_pointer_code(unsigned code) {
  return code == TQVT_UNKNOWN || code == TQVT_PTR || code == TQVT_LPSTR || code == TQVT_LPWSTR ||
         code == TQVT_BLOB || code == TQVT_CLSID;
}

// Storage for the entries of one list.  Entries are carved front to back
// from a few blocks of growing size that are freed only with the list, so
// building or unmarshalling a list costs a handful of allocations instead of
// one per entry.  Space of an entry that is replaced or removed is not
// reused; the blocks are capped, and entries that do not fit get an
// allocation of their own, so a list that keeps changing grows no further.
class TQValListArena {
 public:
  TQValListArena() = default;
  ~TQValListArena() {
    while (blocks_ != nullptr) {
      Block* next = blocks_->next;
      ::operator delete(blocks_);
      blocks_ = next;
    }
  }
  TQValListArena(const TQValListArena&) = delete;
  TQValListArena& operator=(const TQValListArena&) = delete;

  // n bytes aligned to 8, or null when the arena has no room for them.
  void* Take(std::size_t n) {
    n = (n + 7) & ~std::size_t{7};
    if (n > left_) {
      if (blocks_made_ == kMaxBlocks || n > next_ - sizeof(Block)) return nullptr;
      auto* b = static_cast<Block*>(::operator new(next_, std::nothrow));
      if (b == nullptr) return nullptr;
      b->next = blocks_;
      blocks_ = b;
      at_ = reinterpret_cast<unsigned char*>(b + 1);
      left_ = next_ - sizeof(Block);
      ++blocks_made_;
      if (next_ < kBigBlock) next_ *= 2;
    }
    void* p = at_;
    at_ += n;
    left_ -= n;
    return p;
  }

 private:
  struct Block {
    Block* next;
  };
  // Blocks of 256, 512 and then 1024 bytes, sizes that the allocator serves
  // from its fast per-thread caches; 2 + 6 blocks hold about 7 KB.
  static constexpr std::size_t kFirstBlock = 256;
  static constexpr std::size_t kBigBlock = 1024;
  static constexpr int kMaxBlocks = 8;

  Block* blocks_ = nullptr;
  unsigned char* at_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_ = kFirstBlock;
  int blocks_made_ = 0;
};

// One entry: the key and the value.  An entry read with a key length of 0
// has no key text: it sits under the empty key, marshals with key length 0
// and stops GetNextKey.  One allocation holds the entry, then the value's
// string, block or GUID (see tqvalstore.h), then the key's characters.
class TQValListEl final : public TQHashEl {
 public:
  // A new entry for the key text of len bytes (terminated or not) with
  // `extra` bytes of value storage behind it, in the arena when it has room
  // (arena may be null); null without memory.
  static TQValListEl* Create(TQValListArena* arena, const char* key, std::size_t len, bool hasText,
                             std::size_t extra) {
    const std::size_t n = kTag + sizeof(TQValListEl) + extra + len + 1;
    void* mem = arena != nullptr ? arena->Take(n) : nullptr;
    std::uint64_t tag = kInArena;
    if (mem == nullptr) {
      mem = ::operator new(n, std::nothrow);
      if (mem == nullptr) return nullptr;
      tag = kOnHeap;
    }
    std::memcpy(mem, &tag, sizeof tag);
    char* at = static_cast<char*>(mem) + kTag;
    char* text = at + sizeof(TQValListEl) + extra;
    if (len) std::memcpy(text, key, len);
    text[len] = 0;
    return ::new (at) TQValListEl(text, static_cast<TQULONG>(len), hasText);
  }
  static TQValListEl* Create(TQValListArena* arena, const char* key, bool hasText, std::size_t extra) {
    return Create(arena, key, std::strlen(key), hasText, extra);
  }
  // An entry's block starts with a tag that tells whether it came from an
  // arena (which frees it with the list) or from the heap.
  static void operator delete(void* p) {
    if (p == nullptr) return;
    auto* mem = static_cast<unsigned char*>(p) - kTag;
    std::uint64_t tag;
    std::memcpy(&tag, mem, sizeof tag);
    if (tag == kOnHeap) ::operator delete(mem);
  }

  // A borrowed value (the entry's own storage included) frees nothing.
  ~TQValListEl() override {
    if ((val.vt & TQVT_BORROWED) == 0) TQVALClear(&val);
  }

  void* storage() { return this + 1; }
  const char* keyText() const { return hasText_ ? static_cast<const char*>(getKey()) : nullptr; }

  // The entry's marshalled size.
  TQULONG Size() {
    if (size_ != 0) return size_;
    TQULONG n = Write(nullptr);
    if (fixed_) size_ = n;
    return n;
  }

  // Whether the entry's marshalled size can change while it is in a list
  // (an object's form, a borrowed value's storage).
  bool Variable() const { return !fixed_; }

  // Writes the entry into out within room bytes; its size, or 0 when it
  // does not fit.
  TQULONG WriteTo(unsigned char* out, TQULONG room) {
    if (!fixed_) {
      if (room < 4 + keyLen_) return 0;
      const TQULONG v = TQVALWriteTo(&val, out + 4 + keyLen_, room - 4 - keyLen_);
      if (v == 0) return 0;
      put32(out, keyLen_);
      if (keyLen_) std::memcpy(out + 4, getKey(), keyLen_);
      return 4 + keyLen_ + v;
    }
    return Size() <= room ? Write(out) : 0;
  }

  // The entry's marshalled size; written to out when out is not null.
  TQULONG Write(unsigned char* out) {
    if (out == nullptr) return 4 + keyLen_ + TQVALWrite(&val, nullptr);
    put32(out, keyLen_);
    if (keyLen_) std::memcpy(out + 4, getKey(), keyLen_);
    unsigned char* v = out + 4 + keyLen_;
    if (fixed_) {
      // The common fixed values are written here, a string with the length
      // that its entry's size already tells; the form is TQVALWrite's.
      const TQULONG size = Size();
      const unsigned code = val.vt & TQVT_TYPEMASK;
      if (code == TQVT_I4 || code == TQVT_UI4 || code == TQVT_ERROR || code == TQVT_LPSTR || code == TQVT_BLOB) {
        put16(v, static_cast<TQUSHORT>(val.vt & ~TQVT_BORROWED));
        put16(v + 2, val.wReserved1);
        put16(v + 4, val.wReserved2);
        put16(v + 6, val.wReserved3);
        if (code == TQVT_I4 || code == TQVT_UI4 || code == TQVT_ERROR) {
          put32(v + 8, val.ulVal);
        } else {
          const TQULONG n = size - (4 + keyLen_) - 12;  // header, length word
          put32(v + 8, n);
          if (n) std::memcpy(v + 12, val.pvoidVal, n);
        }
        return size;
      }
    }
    return 4 + keyLen_ + TQVALWrite(&val, v);
  }

  // A new entry read from at most length bytes, with the bytes consumed in
  // *used; null for bad data (*used = 0) or no memory (*used != 0).
  static TQValListEl* Read(TQValListArena* arena, const unsigned char* bytes, std::size_t length, TQULONG* used) {
    *used = 0;
    if (length < 4) return nullptr;
    std::uint64_t n = get32(bytes);
    if (n > length - 4) return nullptr;
    const unsigned char* value = bytes + 4 + n;
    const std::size_t left = length - 4 - n;
    // The key ends at its first NUL byte, if any.
    const char* key = reinterpret_cast<const char*>(bytes + 4);
    const void* nul = n ? std::memchr(key, 0, n) : nullptr;
    const std::size_t len = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - key) : n;

    // Numbers and small strings and blocks are read here, into the same
    // value that TQVALReadInto makes of them.
    if (left >= 12) {
      const auto vt = static_cast<TQUSHORT>(get16(value) & ~TQVT_BORROWED);
      const unsigned code = vt & TQVT_TYPEMASK;
      const bool word = code == TQVT_I4 || code == TQVT_UI4 || code == TQVT_ERROR;
      const std::uint64_t pn = word ? 0 : get32(value + 8);
      const bool text = code == TQVT_LPSTR && pn < 256 && pn <= left - 12;
      const bool block = code == TQVT_BLOB && pn != 0 && pn <= 256 && pn <= left - 12;
      if (word || text || block) {
        TQValListEl* el = Create(arena, key, len, n != 0, text ? pn + 1 : pn);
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
        } else {
          auto* at = static_cast<unsigned char*>(el->storage());
          copy_bytes(at, value + 12, pn);
          if (text) at[pn] = 0;
          v.pvoidVal = at;
          v.vt |= TQVT_BORROWED;
          if (block) TQVALSetBLOBSize(&v, static_cast<TQULONG>(pn));
        }
        el->Fix();
        // A string may end early at a NUL byte: its size is left to Size().
        if (!text) el->size_ = 4 + el->keyLen_ + 12 + static_cast<TQULONG>(pn);
        *used = static_cast<TQULONG>(4 + n + 12 + pn);
        return el;
      }
    }

    const std::size_t extra = Inline(TQVALReadStorage(value, left));
    TQValListEl* el = Create(arena, key, len, n != 0, extra);
    if (el == nullptr) {
      *used = 1;
      return nullptr;
    }
    TQULONG v = TQVALReadInto(&el->val, value, static_cast<TQULONG>(left), extra ? el->storage() : nullptr);
    if (v == 0) {
      delete el;
      return nullptr;
    }
    el->Fix();
    *used = static_cast<TQULONG>(4 + n + v);
    return el;
  }

  // A new entry holding a deep copy of val, with the copy's status in *st.
  // With `bytes`, a value whose type code has no copy rule (a code from a
  // peer) is copied as its 16 bytes, which own nothing.
  static TQValListEl* Copy(TQValListArena* arena, const char* key, bool hasText, tagTQVAL* val, TQSTATUS* st,
                           bool bytes = false) {
    // Numbers and small strings are copied here, into the same value that
    // TQVALCopyInto makes of them (the reserved words are not carried).
    const unsigned code = val->vt & TQVT_TYPEMASK;
    const bool word = code == TQVT_I4 || code == TQVT_UI4 || code == TQVT_ERROR || code == TQVT_I2 ||
                      code == TQVT_BOOL || code == TQVT_UI2 || code == TQVT_R8 || code == TQVT_R4;
    const std::size_t textSize = code == TQVT_LPSTR && val->pstrVal != nullptr ? std::strlen(val->pstrVal) + 1 : 0;
    if (word || (textSize != 0 && textSize <= 256)) {
      TQValListEl* el = Create(arena, key, hasText, textSize);
      if (el == nullptr) {
        *st = TQ_E_OUTOFMEMORY;
        return nullptr;
      }
      el->val.vt = static_cast<TQUSHORT>(val->vt & ~TQVT_BORROWED);
      TQULONG bytes;  // the value's marshalled size
      if (word) {
        el->val.ullVal = val->ullVal;
        bytes = code == TQVT_R8 ? 16 : code == TQVT_I2 || code == TQVT_BOOL || code == TQVT_UI2 ? 10 : 12;
      } else {
        copy_bytes(el->storage(), val->pstrVal, textSize);
        el->val.pvoidVal = el->storage();
        el->val.vt |= TQVT_BORROWED;
        bytes = 12 + static_cast<TQULONG>(textSize - 1);
      }
      el->Fix();
      el->size_ = 4 + el->keyLen_ + bytes;
      *st = TQ_S_OK;
      return el;
    }
    const std::size_t size = TQVALCopyStorage(val);
    const std::size_t extra = Inline(size);
    TQValListEl* el = Create(arena, key, hasText, extra);
    if (el == nullptr) {
      *st = TQ_E_OUTOFMEMORY;
      return nullptr;
    }
    *st = TQVALCopyInto(val, &el->val, extra ? el->storage() : nullptr, size);
    if (*st == TQ_E_FAIL && bytes && !HasCopyRule(code)) {
      el->val = *val;
      el->val.vt = static_cast<TQUSHORT>(val->vt & ~TQVT_BORROWED);
      *st = TQ_S_OK;
    }
    if (*st != TQ_S_OK) {
      delete el;
      return nullptr;
    }
    el->Fix();
    return el;
  }

  tagTQVAL val{};

 private:
  static constexpr std::size_t kTag = 8;
  static constexpr std::uint64_t kInArena = 0x4152454E41u;
  static constexpr std::uint64_t kOnHeap = 0x48454150u;

  // Small payloads share the entry's allocation; large ones get their own,
  // which keeps the entry itself a size that allocators recycle quickly.
  static std::size_t Inline(std::size_t n) { return n <= 256 ? n : 0; }

  TQValListEl(const char* text, TQULONG n, bool hasText)
      : TQHashEl(text, n, KeyInPlace{}), keyLen_(hasText ? n : 0), hasText_(hasText) {}

  // The value is the entry's own copy, so its marshalled size never changes
  // (an object's may, and a borrowed value's storage belongs to the caller).
  void Fix() { fixed_ = (val.vt & TQVT_TYPEMASK) != TQVT_UNKNOWN; }

  TQULONG keyLen_;
  TQULONG size_ = 0;    // marshalled size once known, for a fixed value
  bool hasText_;
  bool fixed_ = false;
};
static_assert(sizeof(TQValListEl) % alignof(GUID) == 0 && sizeof(TQValListEl) % alignof(wchar_t) == 0,
              "value storage behind an entry must be aligned");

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
  TQValList() : table_(TQHASH_KEY_STRING, kBuckets, 0), marshal_(this) {}
  ~TQValList() override {
    tq_release(pending_);
    tq_release(cache_);
  }

  bool ok() const { return table_.getKeyKind() != 0; }

  // ITQValList
  TQSTATUS Count(TQULONG* n) override {
    if (n == nullptr) return TQ_E_INVALIDARG;
    Hold h(*this);
    *n = table_.getCount();
    return TQ_S_OK;
  }
  TQSTATUS ResetPosition() override {
    std::lock_guard<std::recursive_mutex> g(lock_);
    table_.resetPosition();
    return TQ_S_OK;
  }
  TQSTATUS GetNextKey(char* key, TQULONG size) override {
    if (key != nullptr && size != 0) key[0] = 0;
    Hold h(*this);
    auto* el = static_cast<TQValListEl*>(table_.getNextElement());
    if (el == nullptr || el->keyText() == nullptr) return TQ_E_FAIL;
    std::size_t n = std::strlen(el->keyText());
    if (key == nullptr || n + 1 > size) return TQ_E_KEYTOOLONG;
    std::memcpy(key, el->keyText(), n + 1);
    return TQ_S_OK;
  }
  TQSTATUS GetVal(const char* key, tagTQVAL* val) override {
    if (key == nullptr) return TQ_E_INVALIDARG;
    Hold h(*this);
    TQValListEl* el = find(key);
    if (el == nullptr) return TQ_E_FAIL;
    if (val == nullptr) return TQ_S_OK;
    return TQVALCopy(&el->val, val);
  }
  TQSTATUS GetValByRef(const char* key, tagTQVAL* val) override {
    if (key == nullptr) return TQ_E_INVALIDARG;
    Hold h(*this);
    TQValListEl* el = find(key);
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
    TQHashEl* old;
    {
      Hold h(*this);
      TQSTATUS st;
      TQValListEl* el = TQValListEl::Copy(&arena_, key, true, val, &st);
      if (el == nullptr) return st;
      old = Store(el);
    }
    delete old;
    return TQ_S_OK;
  }
  TQSTATUS SetValByRef(const char* key, tagTQVAL* val) override {
    if (key == nullptr || val == nullptr) return TQ_E_INVALIDARG;
    TQHashEl* old;
    {
      Hold h(*this);
      TQValListEl* el = TQValListEl::Create(&arena_, key, true, 0);
      if (el == nullptr) return TQ_E_OUTOFMEMORY;
      el->val = *val;
      el->val.vt |= TQVT_BORROWED;
      old = Store(el);
    }
    delete old;
    return TQ_S_OK;
  }
  TQSTATUS RemoveVal(const char* key) override {
    if (key == nullptr) return TQ_E_INVALIDARG;
    TQHashEl* el;
    {
      Hold h(*this);
      changed_ = true;
      el = table_.remove(key);
      if (el != nullptr && static_cast<TQValListEl*>(el)->Variable()) --variable_;
    }
    if (el == nullptr) return TQ_E_FAIL;
    delete el;
    return TQ_S_OK;
  }
  TQSTATUS GetValInt(const char* key, TQLONG* out) override {
    if (out != nullptr) *out = 0;
    if (out == nullptr || key == nullptr) return TQ_E_INVALIDARG;
    Hold h(*this);
    TQValListEl* el = find(key);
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
    TQValListEl* el = find(key);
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
    TQValListEl* el = blob(key);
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
    TQValListEl* el = blob(key);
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
    std::lock_guard<std::recursive_mutex> g(lock_);
    *size = SizeLocked();
    return TQ_S_OK;
  }

  // out holds the size the list has now (sized and written under one hold).
  TQSTATUS Marshal(unsigned char* out) {
    if (out == nullptr) return TQ_E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> g(lock_);
    TQULONG n = 0;
    return MarshalLocked(out, SizeLocked(), &n);
  }

  TQSTATUS MarshalTo(unsigned char* out, TQULONG room, TQULONG* written) {
    if (written == nullptr) return TQ_E_INVALIDARG;
    *written = 0;
    if (out == nullptr) return TQ_E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> g(lock_);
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
    std::lock_guard<std::recursive_mutex> g(lock_);
    DropPending();
    return UnmarshalLocked(bytes, length);
  }

  // The target must hold the marshalled size behind the offset.
  TQSTATUS MarshalBuffer(ITQBuffer* target, TQULONG offset) {
    if (target == nullptr) return TQ_E_INVALIDARG;
    unsigned char* at = target->GetAddress();
    TQULONG room = target->GetSize();
    if (room == 0 || room <= offset || at == nullptr) return TQ_E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (SizeLocked() > room - offset) return TQ_E_INVALIDARG;
    TQULONG n = 0;
    return MarshalLocked(at + offset, room - offset, &n) == TQ_S_OK ? TQ_S_OK : TQ_E_INVALIDARG;
  }

  TQSTATUS UnmarshalBuffer(ITQBuffer* source, TQULONG offset) {
    if (source == nullptr) return TQ_E_INVALIDARG;
    TQULONG size = source->GetSize();
    if (size == 0 || size <= offset || source->GetAddress() == nullptr) return TQ_E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> g(lock_);
    DropPending();
    source->AddRef();
    pending_ = source;
    pendingOffset_ = offset;
    return TQ_S_OK;
  }

  // Parses a pending buffer now; its errors are not reported.
  void UnmarshalNow() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    FinishPending();
  }

  // Copies every entry, key-less ones included, into an empty list.
  TQSTATUS CloneInto(TQValList* target) {
    Hold h(*this);
    TQSTATUS st = TQ_S_OK;
    table_.walkElements([&](TQHashEl* e) {
      auto* src = static_cast<TQValListEl*>(e);
      // The target is new and nobody else sees it yet: its arena is ours.
      TQValListEl* el = TQValListEl::Copy(&target->arena_, static_cast<const char*>(src->getKey()),
                                          src->keyText() != nullptr, &src->val, &st, true);
      if (el == nullptr) return 1;
      delete target->Put(el);
      return 0;
    });
    return st;
  }

 protected:
  TQSTATUS QueryExtra(const GUID& iid, void** out) override {
    if (iid != IID_ITQMarshal) return TQ_E_NOIFACE_ALT;
    AddRef();
    *out = static_cast<ITQMarshal*>(&marshal_);
    return TQ_S_OK;
  }

 private:
  // Holds the lock and finishes a pending unmarshal first.
  class Hold {
   public:
    explicit Hold(TQValList& l) : g_(l.lock_) { l.FinishPending(); }

   private:
    std::lock_guard<std::recursive_mutex> g_;
  };

  TQValListEl* find(const char* key) { return static_cast<TQValListEl*>(table_.lookup(key)); }
  TQValListEl* blob(const char* key) {
    TQValListEl* el = find(key);
    if (el == nullptr || (el->val.vt & TQVT_TYPEMASK) != TQVT_BLOB || el->val.pbyteVal == nullptr) return nullptr;
    return el;
  }

  // Puts el in the table; returns the entry it displaced, to be deleted
  // once the lock is released.  The lock is held.
  TQHashEl* Store(TQValListEl* el) {
    changed_ = true;
    return Put(el);
  }
  // Inserts el, keeping the count of entries whose size can change.
  TQHashEl* Put(TQValListEl* el) {
    if (el->Variable()) ++variable_;
    TQHashEl* old = table_.insert(el);
    if (old != nullptr && static_cast<TQValListEl*>(old)->Variable()) --variable_;
    return old;
  }

  void FinishPending() {
    if (pending_ == nullptr) return;
    ITQBuffer* buf = pending_;
    pending_ = nullptr;
    unsigned char* at = buf->GetAddress();
    TQULONG size = buf->GetSize();
    if (at != nullptr && size > pendingOffset_ && size - pendingOffset_ >= kListHeader)
      UnmarshalLocked(at + pendingOffset_, size - pendingOffset_);
    buf->Release();
  }

  void DropPending() {
    if (pending_ == nullptr) return;
    tq_release(pending_);
    TQUtilLog(TQ_MSG_UTIL_PENDINGDROPPED, TQ_EVENT_INFO);
  }

  // The bytes of a pending buffer from the offset on.
  TQULONG PendingSize() const {
    TQULONG size = pending_->GetSize();
    return size > pendingOffset_ && pending_->GetAddress() != nullptr ? size - pendingOffset_ : 0;
  }

  // The size is taken afresh while an entry's size can change: a list or
  // buffer held as an object may have changed since the last marshal.
  TQULONG SizeLocked() {
    if (pending_ != nullptr) return PendingSize();
    if (!changed_ && cachedSize_ != 0 && variable_ == 0) return cachedSize_;
    TQULONG total = kListHeader;
    table_.walkElements([&](TQHashEl* e) {
      total += static_cast<TQValListEl*>(e)->Size();
      return 0;
    });
    cachedSize_ = total;
    return total;
  }

  // Writes the list within room bytes, its size in *written; 0x80240018
  // when an entry no longer fits (one held as an object grew meanwhile).
  TQSTATUS MarshalLocked(unsigned char* out, TQULONG room, TQULONG* written) {
    *written = 0;
    if (pending_ != nullptr) {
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
      cachedSize_ = 0;
      tq_release(cache_);
    } else if (marshals_ < kMarshalsBeforeCache) {
      ++marshals_;
    } else if (cache_ != nullptr) {
      if (cachedSize_ > room) return TQ_E_BUFTOOSMALL;
      std::memcpy(out, cache_->GetAddress(), cachedSize_);
      *written = cachedSize_;
      return TQ_S_OK;
    }
    if (room < kListHeader) return TQ_E_BUFTOOSMALL;
    put32(out, kMagic);
    TQULONG at = kListHeader;
    TQULONG count = 0;
    const int cut = table_.walkElements([&](TQHashEl* e) {
      const TQULONG n = static_cast<TQValListEl*>(e)->WriteTo(out + at, room - at);
      if (n == 0) return 1;
      at += n;
      ++count;
      return 0;
    });
    if (cut != 0) {
      changed_ = true;
      return TQ_E_BUFTOOSMALL;
    }
    put32(out + 4, count);
    cachedSize_ = cacheable ? at : 0;
    *written = at;
    if (cacheable && marshals_ == kMarshalsBeforeCache && cache_ == nullptr) {
      ITQBuffer* cache = TQCreateBuffer();
      if (cache != nullptr && cache->Alloc(at) == TQ_S_OK) {
        std::memcpy(cache->GetAddress(), out, at);
        cache_ = cache;
      } else {
        tq_release(cache);
      }
    }
    return TQ_S_OK;
  }

  TQSTATUS UnmarshalLocked(const unsigned char* bytes, TQULONG length) {
    if (get32(bytes) != kMagic) return TQ_E_FAIL;
    changed_ = true;
    TQULONG count = get32(bytes + 4);
    std::size_t at = kListHeader;
    for (TQULONG i = 0; i < count; ++i) {
      TQULONG used = 0;
      TQValListEl* el = TQValListEl::Read(&arena_, bytes + at, length - at, &used);
      if (el == nullptr) return used == 0 ? TQ_E_FAIL : TQ_E_OUTOFMEMORY;
      delete Put(el);
      at += used;
    }
    return TQ_S_OK;
  }

  std::recursive_mutex lock_;
  TQValListArena arena_;        // guarded by lock_; outlives the entries in table_
  TQHashTable table_;           // guarded by lock_, so built without a mutex of its own
  TQValListMarshal marshal_;
  ITQBuffer* pending_ = nullptr;  // the lazily unmarshalled buffer, one reference held
  TQULONG pendingOffset_ = 0;
  bool changed_ = true;
  TQUSHORT marshals_ = 0;       // marshals since the last change
  TQULONG variable_ = 0;        // entries whose marshalled size can change
  TQULONG cachedSize_ = 0;
  ITQBuffer* cache_ = nullptr;  // marshalled bytes, from the fourth marshal without change
};

TQSTATUS TQValListMarshal::QueryInterface(const GUID& iid, void** out) {
  if (list_ == nullptr) return TQ_E_FAIL;
  return list_->QueryInterface(iid, out);
}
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

TQValList* NewList() {
  auto* l = new (std::nothrow) TQValList();
  if (l != nullptr && !l->ok()) {
    l->Release();
    return nullptr;
  }
  return l;
}

}  // namespace

// ------------------------------------------------------------------ helpers

ITQValList* TQCreateValList() { return NewList(); }

ITQValList* TQCloneValList(ITQValList* source) {
  if (source == nullptr) return nullptr;
  TQValList* copy = NewList();
  if (copy == nullptr) return nullptr;
  // Our own lists are copied whole, without moving the source's cursor.
  if (auto* own = dynamic_cast<TQValList*>(source)) {
    if (own->CloneInto(copy) != TQ_S_OK) {
      copy->Release();
      return nullptr;
    }
    return copy;
  }
  char key[1024];
  tagTQVAL v;
  source->ResetPosition();
  while (source->GetNextKey(key, sizeof key) == TQ_S_OK) {
    if (source->GetValByRef(key, &v) != TQ_S_OK) {
      copy->Release();
      return nullptr;
    }
    // A type code without a copy rule owns nothing: its bytes are the copy.
    const bool bytes = !HasCopyRule(v.vt & TQVT_TYPEMASK);
    if (bytes) v.vt &= static_cast<TQUSHORT>(~TQVT_BORROWED);
    if ((bytes ? copy->SetValByRef(key, &v) : copy->SetVal(key, &v)) != TQ_S_OK) {
      copy->Release();
      return nullptr;
    }
  }
  return copy;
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
