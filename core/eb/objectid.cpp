/*
 * Keeps an object's identity as one heap block, a fixed header followed by a variable store key,
 * in the same layout that goes over a stream. The constructor builds the block from its parts and
 * Unserialize from a stream; both then set the views into it and compute the hash, in that order,
 * because the hash needs the block size. The header's fields are also held as members in host
 * form, so the getters need not decode the block. Comparison tries the hash first and turns to the
 * GUID and key only when the hashes match.
 */
#include "objectid.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "tqbytes.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqcore.h"
#include "tqhelpers.h"

namespace {

// The largest store key a block can describe with its size in 32 bits.
constexpr std::uint64_t kMaxStoreKey = 0xFFFFFFFFull - TQEB_ID_HEADER;

}  // namespace

TQEBObjectId::TQEBObjectId() = default;

// A constructor has no status to return: if the key is too long or memory runs out, the object
// keeps the GUID but has no block, and the other fields stay at their initial values.
TQEBObjectId::TQEBObjectId(const GUID* guid, TQULONG type, TQULONG flags1, TQULONG flags2, TQULONG storeId,
                           const unsigned char* key, TQULONG keyLength) {
  if (guid != nullptr) guid_ = *guid;
  // A null key counts as empty whatever length came with it, so nothing is copied from it.
  if (key == nullptr) keyLength = 0;
  if (std::uint64_t(keyLength) > kMaxStoreKey) return;
  block_ = new (std::nothrow) unsigned char[std::size_t(TQEB_ID_HEADER) + keyLength];
  if (block_ == nullptr) return;
  // The block carries the GUID in network byte order while guid_ stays in host order, so a copy is
  // converted.
  GUID net = guid_;
  TQhtonGUID(&net);
  std::memcpy(block_, &net, 16);
  // This field has no member behind it, but it must be written because the hash sums the whole
  // block.
  tqbytes::put32(block_ + 16, 0);
  tqbytes::put32(block_ + 20, type);
  tqbytes::put32(block_ + 24, flags1);
  tqbytes::put32(block_ + 28, flags2);
  tqbytes::put32(block_ + 32, storeId);
  tqbytes::put32(block_ + 36, keyLength);
  if (keyLength != 0) std::memcpy(block_ + TQEB_ID_HEADER, key, keyLength);
  type_ = type;
  flags1_ = flags1;
  flags2_ = flags2;
  store_id_ = storeId;
  SetViews(keyLength, true);
  ComputeHash();
}

TQEBObjectId::~TQEBObjectId() { Clear(); }

// Only block_ is owned; the two key pointers point into it, so one delete frees everything.
// Pointers handed out by GetKey and GetStoreKey die here as well. guid_ is kept.
void TQEBObjectId::Clear() {
  delete[] block_;
  block_ = key_ = store_key_ = nullptr;
  block_size_ = key_size_ = store_key_size_ = 0;
  type_ = flags1_ = flags2_ = store_id_ = hash_ = 0;
}

// key_ runs from TQEB_ID_KEY_OFFSET to the end of the block, while store_key_ starts right after
// the header. keyLength must not exceed kMaxStoreKey, or the block size would wrap. With keyRead
// false the store key pointer is null though its size is still reported.
void TQEBObjectId::SetViews(TQULONG keyLength, bool keyRead) {
  block_size_ = TQEB_ID_HEADER + keyLength;
  key_ = block_ + TQEB_ID_KEY_OFFSET;
  key_size_ = block_size_ - TQEB_ID_KEY_OFFSET;
  store_key_size_ = keyLength;
  store_key_ = (keyLength != 0 && keyRead) ? block_ + TQEB_ID_HEADER : nullptr;
}

// Adds up the bytes as unsigned values, so 1, 2 and 255 give 258. Their order does not matter, and
// different blocks can share a sum.
TQULONG TQEBByteSum(const unsigned char* bytes, std::size_t n) {
  // Eight bytes a step: the even and the odd bytes of a word are added into
  // four 16-bit lanes, which hold 128 words (at most 128 * 2 * 255 each)
  // before they are folded into the total.
  constexpr std::uint64_t kEven = 0x00FF00FF00FF00FFull;
  std::uint64_t total = 0;
  while (n >= 8) {
    std::size_t words = n / 8;
    // 128 words bring a lane to at most 65280, which fits in 16 bits; a 129th could reach 65790
    // and carry into the next lane.
    if (words > 128) words = 128;
    std::uint64_t lanes = 0;
    for (std::size_t i = 0; i < words; ++i, bytes += 8) {
      std::uint64_t w;
      // memcpy allows any alignment, and the host's byte order is irrelevant because every byte of
      // the word is added.
      std::memcpy(&w, bytes, 8);
      lanes += (w & kEven) + ((w >> 8) & kEven);
    }
    n -= words * 8;
    total += (lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) + (lanes >> 48);
  }
  while (n-- > 0) total += *bytes++;
  return static_cast<TQULONG>(total);
}

void TQEBObjectId::ComputeHash() { hash_ = TQEBByteSum(block_, block_size_); }

TQSTATUS TQEBObjectId::Serialize(ITQOutputStream* stream) {
  if (stream == nullptr) return TQ_E_INVALIDARG;
  return stream->WriteBytes(block_, block_size_);
}

// Clears first, so a failure before the new block is stored leaves the object empty except for
// guid_.
TQSTATUS TQEBObjectId::Unserialize(ITQInputStream* stream) {
  if (stream == nullptr) return TQ_E_INVALIDARG;
  Clear();
  unsigned char head[TQEB_ID_HEADER];
  TQSTATUS st = stream->ReadBytes(head, TQEB_ID_HEADER);
  if (st != TQ_S_OK) return st;
  TQULONG n = tqbytes::get32(head + 36);
  // A length beyond the bytes the stream still holds is refused before any
  // memory is taken for it.
  void* state = nullptr;
  // The check applies only when the stream offers its state; other streams are limited by
  // kMaxStoreKey alone. The header has been read by now, so n is compared with what follows it.
  if (stream->GetStreamState(&state) == TQ_S_OK && state != nullptr) {
    if (n > static_cast<TQStreamState*>(state)->remaining) return TQ_E_FAIL;
  }
  if (std::uint64_t(n) > kMaxStoreKey) return TQ_E_FAIL;
  unsigned char* block = new (std::nothrow) unsigned char[std::size_t(TQEB_ID_HEADER) + n];
  if (block == nullptr) return TQ_E_OUTOFMEMORY;
  std::memcpy(block, head, TQEB_ID_HEADER);
  std::memcpy(&guid_, head, 16);
  TQntohGUID(&guid_);
  type_ = tqbytes::get32(head + 20);
  flags1_ = tqbytes::get32(head + 24);
  flags2_ = tqbytes::get32(head + 28);
  store_id_ = tqbytes::get32(head + 32);
  block_ = block;
  if (n != 0) st = stream->ReadBytes(block_ + TQEB_ID_HEADER, n);
  // If the key cannot be read, the object keeps its header fields and block. Zeroing the key bytes
  // keeps uninitialised memory out of the hash, and the failure is still returned.
  if (st != TQ_S_OK) std::memset(block_ + TQEB_ID_HEADER, 0, n);
  SetViews(n, st == TQ_S_OK);
  ComputeHash();
  return st;
}

TQSTATUS TQEBObjectId::Hash(TQULONG* out) {
  if (out) *out = hash_;
  return TQ_S_OK;
}

// Zero means equal; otherwise the result comes from the first difference found. The hash covers
// the whole block, so two objects that differ only in a flag normally part at this step: hashes
// 300 and 298 give 2. Equal sums prove nothing, hence the further steps.
TQSTATUS TQEBObjectId::Compare(ITQObjectId* other, TQULONG* result) {
  if (other == nullptr || result == nullptr) return TQ_E_FAIL;
  if (static_cast<ITQObjectId*>(this) == other) {
    *result = 0;
    return TQ_S_OK;
  }
  TQULONG otherHash = 0;
  TQSTATUS st = other->Hash(&otherHash);
  if (st != TQ_S_OK) return st;
  if (otherHash != hash_) {
    *result = hash_ - otherHash;
    return TQ_S_OK;
  }
  GUID g{};
  if ((st = other->GetGUID(&g)) != TQ_S_OK) return st;
  int c = std::memcmp(&g, &guid_, sizeof(GUID));
  // A negative memcmp result becomes a large unsigned number, which is still non-zero.
  if (c != 0) {
    *result = TQULONG(TQLONG(c));
    return TQ_S_OK;
  }
  // The key is borrowed from the other object: it is only read here and not freed.
  unsigned char* key = nullptr;
  TQULONG size = 0;
  if ((st = other->GetKey(&key, &size)) != TQ_S_OK) return st;
  if (size != key_size_) {
    *result = size - key_size_;
    return TQ_S_OK;
  }
  // Empty keys count as equal without calling memcmp, as their pointers may be null.
  c = size == 0 ? 0 : std::memcmp(key, key_, size);
  *result = TQULONG(TQLONG(c));
  return TQ_S_OK;
}

// Testing against zero matters because the flag is a char: a difference of 256 cast straight to
// char would be lost.
TQSTATUS TQEBObjectId::Equals(ITQObjectId* other, char* out) {
  if (other == nullptr || out == nullptr) return TQ_E_FAIL;
  TQULONG r = 1;
  TQSTATUS st = Compare(other, &r);
  if (st != TQ_S_OK) return st;  // the comparison's failure, the flag untouched
  *out = r == 0 ? 1 : 0;
  return TQ_S_OK;
}

// Formats twice, once to measure and once into a string of that size, then copies what fits. A cut
// text still returns TQ_S_OK.
TQSTATUS TQEBObjectId::PrettyPrint(char* buffer, TQULONG size) {
  if (buffer == nullptr || size == 0) return TQ_E_INVALIDARG;
  buffer[0] = '\0';
  char guidText[TQ_GUID_TEXT_SIZE];
  TQSTATUS st = TQGUIDToString(guid_, guidText, sizeof guidText);
  if (st != TQ_S_OK) return st;
  const char* typeWord = type_ == TQEB_ID_HOME      ? "HOME"
                         : type_ == TQEB_ID_SESSION ? "SESSION"
                         : type_ == TQEB_ID_ENTITY  ? "ENTITY"
                                                    : "UNKNOWN";
  // Room for 64 bytes at two digits each and a NUL, 129 characters; longer keys are replaced by a
  // fixed word.
  char keyText[64 * 2 + 1] = "";
  if (store_key_size_ <= 64) {
    if (store_key_ != nullptr) TQBLOBToString(store_key_, store_key_size_, keyText);
  } else {
    std::strcpy(keyText, "storeKeyTooLarge");
  }
  // The address is printed at its full width.
  int n = std::snprintf(nullptr, 0,
                        "ObjectId @%" PRIxPTR ", GUID=%s, m_type=%s, m_hash=%ul, m_flags1=%d, m_flags2=%d, "
                        "m_storeid=%d, storeKeyLen=%d\n\t\tKeyStr = %s",
                        reinterpret_cast<std::uintptr_t>(this), guidText, typeWord, unsigned(hash_), int(flags1_),
                        int(flags2_), int(store_id_), int(store_key_size_), keyText);
  if (n < 0) return TQ_E_FAIL;
  std::string line(std::size_t(n) + 1, '\0');
  std::snprintf(line.data(), line.size(),
                "ObjectId @%" PRIxPTR ", GUID=%s, m_type=%s, m_hash=%ul, m_flags1=%d, m_flags2=%d, "
                "m_storeid=%d, storeKeyLen=%d\n\t\tKeyStr = %s",
                reinterpret_cast<std::uintptr_t>(this), guidText, typeWord, unsigned(hash_), int(flags1_),
                int(flags2_), int(store_id_), int(store_key_size_), keyText);
  line.resize(std::size_t(n));
  if (std::size_t(n) + 1 <= size) {
    std::memcpy(buffer, line.c_str(), std::size_t(n) + 1);
    return TQ_S_OK;
  }
  // Cut to size - 2 characters, then "*".
  std::size_t keep = size >= 2 ? size - 2 : 0;
  std::memcpy(buffer, line.data(), keep);
  // With size 10, 8 characters are kept, then "*" and the NUL. With size 1 there is room only for
  // the NUL.
  if (size >= 2) {
    buffer[keep] = '*';
    buffer[keep + 1] = '\0';
  } else {
    buffer[0] = '\0';
  }
  return TQ_S_OK;
}

TQSTATUS TQEBObjectId::GetGUID(GUID* out) { return TQSetOut(out, guid_, TQ_E_INVALIDARG); }

// Hands out a pointer into the block, not a copy; it is valid until the object is cleared, read
// again or destroyed.
TQSTATUS TQEBObjectId::GetKey(unsigned char** key, TQULONG* size) {
  if (key == nullptr || size == nullptr) return TQ_E_INVALIDARG;
  *key = block_ ? key_ : nullptr;
  *size = key_size_;
  return TQ_S_OK;
}

// A zero size is refused even for an empty key. The copied length is not reported, so callers get
// it from GetKeySize.
TQSTATUS TQEBObjectId::GetKeyWithCopy(unsigned char* buffer, TQULONG size) {
  if (buffer == nullptr || size == 0) return TQ_E_INVALIDARG;
  if (size < key_size_) return TQ_E_FAIL;
  if (key_size_ != 0) std::memcpy(buffer, key_, key_size_);
  return TQ_S_OK;
}

TQSTATUS TQEBObjectId::GetKeySize(TQULONG* out) { return TQSetOut(out, key_size_, TQ_E_INVALIDARG); }

TQSTATUS TQEBObjectId::GetType(TQULONG* out) { return TQSetOut(out, type_, TQ_E_INVALIDARG); }

// Only the lowest bit counts: flags of 5 give 1, flags of 4 give 0.
TQSTATUS TQEBObjectId::IsStateless(char* out) { return TQSetOut(out, (flags1_ & 1u) ? 1 : 0, TQ_E_INVALIDARG); }

TQSTATUS TQEBObjectId::GetFlags1(TQULONG* out) { return TQSetOut(out, flags1_, TQ_E_INVALIDARG); }

TQSTATUS TQEBObjectId::GetFlags2(TQULONG* out) { return TQSetOut(out, flags2_, TQ_E_INVALIDARG); }

TQSTATUS TQEBObjectId::GetStoreId(TQULONG* out) { return TQSetOut(out, store_id_, TQ_E_INVALIDARG); }

// After a failed key read the pointer is null while the size is not zero, so callers test the
// pointer before using it.
TQSTATUS TQEBObjectId::GetStoreKey(unsigned char** key, TQULONG* size) {
  if (key == nullptr || size == nullptr) return TQ_E_INVALIDARG;
  *key = store_key_;
  *size = store_key_size_;
  return TQ_S_OK;
}

// Without a store key to copy this still succeeds and leaves the buffer untouched.
TQSTATUS TQEBObjectId::GetStoreKeyWithCopy(unsigned char* buffer, TQULONG size) {
  if (buffer == nullptr || size == 0 || size < store_key_size_) return TQ_E_INVALIDARG;
  if (store_key_ != nullptr) std::memcpy(buffer, store_key_, store_key_size_);
  return TQ_S_OK;
}

TQSTATUS TQEBObjectId::GetStoreKeySize(TQULONG* out) { return TQSetOut(out, store_key_size_, TQ_E_INVALIDARG); }
