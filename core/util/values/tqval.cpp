// Tagged values: binary form, clearing and deep copies.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "tqbuffer.h"
#include "tqbytes.h"
#include "tqmarshalto.h"
#include "tqcore.h"
#include "tqvallist.h"
#include "tqvalcodes.h"
#include "tqvalstore.h"

using namespace tqbytes;

namespace {

// A written value starts with these 8 bytes, the type code and three reserved words of 16 bits
// each; its payload follows at offset 8.
constexpr TQULONG kHeader = 8;

// A block's length is split over two reserved words, low half first: 0x00012345 is kept as 0x2345
// in wReserved1 and 0x0001 in wReserved2.
TQULONG blob_size(const tagTQVAL* v) { return (TQULONG{v->wReserved2} << 16) | v->wReserved1; }
void set_blob_size(tagTQVAL* v, TQULONG n) {
  v->wReserved1 = static_cast<TQUSHORT>(n & 0xFFFF);
  v->wReserved2 = static_cast<TQUSHORT>(n >> 16);
}

// Payload storage: the caller's block when given (the value is then marked
// borrowed, its owner frees the block), else a new block of the global
// allocator, which TQVALClear and every other owner free with delete[].
void* take(std::size_t n, void* storage) {
  // n is not compared with the size of storage, so the caller must have measured first, as
  // TQVALReadStorage and TQVALCopyStorage do.
  return storage != nullptr ? storage : static_cast<void*>(new (std::nothrow) unsigned char[n]);
}

// The marshalling face of an object value, or null.
TQComPtr<ITQMarshal> marshal_of(ITQObject* obj, TQULONG* size) {
  TQComPtr<ITQMarshal> m;
  if (obj == nullptr) return m;
  // A failed MarshalSize also gives null, so TQVALWrite needs one test only; *size counts only
  // when m is returned.
  if (TQAs(obj, m) != TQ_S_OK || !m || m->MarshalSize(size) != TQ_S_OK) m.reset();
  return m;
}

}  // namespace

// With out null the same switch runs without writing, so sizing and writing cannot drift apart: a
// TQVT_I4 gives 12 either way. No room is checked here; out must be large enough.
TQULONG TQVALWrite(tagTQVAL* val, unsigned char* out) {
  if (val == nullptr) return 0;
  if (out != nullptr) {
    // The borrowed mark only tells who frees the payload in this process, so it stays out of the
    // written form.
    put16(out, static_cast<TQUSHORT>(val->vt & ~TQVT_BORROWED));
    put16(out + 2, val->wReserved1);
    put16(out + 4, val->wReserved2);
    put16(out + 6, val->wReserved3);
  }
  unsigned char* p = out == nullptr ? nullptr : out + kHeader;
  switch (val->vt & TQVT_TYPEMASK) {
    case TQVT_I2:
    case TQVT_BOOL:
    case TQVT_UI2:
      if (p) put16(p, val->uiVal);
      return kHeader + 2;
    case TQVT_I4:
    case TQVT_ERROR:
    case TQVT_UI4:
      if (p) put32(p, val->ulVal);
      return kHeader + 4;
    case TQVT_R4: {
      if (p) {
        std::uint32_t bits;
        // Going through the bit pattern gives a float the same byte order as put32 gives an
        // integer.
        std::memcpy(&bits, &val->fltVal, 4);
        put32(p, bits);
      }
      return kHeader + 4;
    }
    case TQVT_R8: {
      if (p) {
        std::uint64_t bits;
        std::memcpy(&bits, &val->dblVal, 8);
        put64(p, bits);
      }
      return kHeader + 8;
    }
    case TQVT_UNKNOWN: {
      TQULONG n = 0;
      TQComPtr<ITQMarshal> m = marshal_of(val->punkVal, &n);
      if (!m) {
        // An object without a form becomes the single flag byte 0, 9 bytes with the header.
        if (p) p[0] = 0;
        return kHeader + 1;
      }
      if (p) {
        // The caller's room is the size just taken: the object writes
        // within it, or zeros stand in for a form that no longer fits.
        TQULONG written = 0;
        if (TQMarshalInto(m.get(), p + 5, n, &written) != TQ_S_OK) std::memset(p + 5, 0, n);
        p[0] = 1;
        put32(p + 1, n);
      }
      // Flag, 32-bit length, then the form: an object of 20 bytes takes 8 + 5 + 20 = 33.
      return kHeader + 5 + n;
    }
    case TQVT_LPSTR: {
      // The length counts bytes without the NUL, which is not written: "abc" takes 8 + 4 + 3 = 15
      // bytes. A null pointer is written like an empty string.
      TQULONG n = val->pstrVal == nullptr ? 0 : static_cast<TQULONG>(std::strlen(val->pstrVal));
      if (p) {
        put32(p, n);
        if (n) std::memcpy(p + 4, val->pstrVal, n);
      }
      return kHeader + 4 + n;
    }
    case TQVT_LPWSTR: {
      TQULONG n = val->pwstrVal == nullptr ? 0 : static_cast<TQULONG>(std::wcslen(val->pwstrVal));
      if (p) {
        put32(p, n);
        // Each wide character is written as 32 bits, whatever the size of wchar_t, and n counts
        // characters: two of them take 8 + 4 + 8 = 20 bytes.
        for (TQULONG i = 0; i < n; ++i) put32(p + 4 + 4 * i, static_cast<std::uint32_t>(val->pwstrVal[i]));
      }
      return kHeader + 4 + 4 * n;
    }
    case TQVT_BLOB: {
      // A null block has payload length 0 even if its reserved words state another; the header
      // above still carries those words.
      TQULONG n = val->pbyteVal == nullptr ? 0 : blob_size(val);
      if (p) {
        put32(p, n);
        if (n) std::memcpy(p + 4, val->pbyteVal, n);
      }
      return kHeader + 4 + n;
    }
    case TQVT_CLSID: {
      if (p) {
        GUID g = val->puuid == nullptr ? IID_INULL : *val->puuid;
        // The byte order is changed in the local copy, so the caller's GUID stays as it was.
        TQhtonGUID(&g);
        std::memcpy(p, &g, sizeof g);
      }
      return kHeader + 16;
    }
    default: return kHeader;
  }
}

// Returns 0 when the value does not fit, which no written value can be mistaken for, since the
// header alone takes 8 bytes. The list's WriteTo relies on this to report a full buffer.
TQULONG TQVALWriteTo(tagTQVAL* val, unsigned char* out, TQULONG room) {
  if (val == nullptr || out == nullptr) return 0;
  if ((val->vt & TQVT_TYPEMASK) != TQVT_UNKNOWN) {
    const TQULONG n = TQVALWrite(val, nullptr);
    return n <= room ? TQVALWrite(val, out) : 0;
  }
  if (room < kHeader + 1) return 0;
  TQComPtr<ITQMarshal> m;
  if (val->punkVal == nullptr || TQAs(val->punkVal, m) != TQ_S_OK || !m) {
    TQVALWrite(val, out);  // header and flag 0
    return kHeader + 1;
  }
  TQULONG n = 0;
  // The form goes straight to its final place, before its flag and length are known. The test on
  // room keeps room - 13 from wrapping below zero.
  TQSTATUS st = room >= kHeader + 5 ? TQMarshalInto(m.get(), out + kHeader + 5, room - kHeader - 5, &n)
                                    : TQ_E_BUFTOOSMALL;
  m.reset();
  if (st == TQ_E_BUFTOOSMALL) return 0;
  tagTQVAL head = *val;
  unsigned char* p = out + kHeader;
  put16(out, static_cast<TQUSHORT>(head.vt & ~TQVT_BORROWED));
  put16(out + 2, head.wReserved1);
  put16(out + 4, head.wReserved2);
  put16(out + 6, head.wReserved3);
  if (st != TQ_S_OK && n == 0) {  // no form to give: flag 0
    p[0] = 0;
    return kHeader + 1;
  }
  // The length is kept and the space zeroed, so a reader can still step over this value to the
  // next.
  if (st != TQ_S_OK) std::memset(p + 5, 0, n);  // a failed Marshal: zeros
  p[0] = 1;
  put32(p + 1, n);
  return kHeader + 5 + n;
}

// Tells how much storage TQVALReadInto needs for the payload, so a caller can reserve it together
// with its own record. 0 means either that none is needed or that the bytes are bad; TQVALReadInto
// then tells which.
std::size_t TQVALReadStorage(const unsigned char* bytes, std::size_t length) {
  if (bytes == nullptr || length < kHeader) return 0;
  const unsigned code = get16(bytes) & TQVT_TYPEMASK;
  if (code == TQVT_CLSID) return sizeof(GUID);
  if (code != TQVT_LPSTR && code != TQVT_LPWSTR && code != TQVT_BLOB) return 0;
  if (length < kHeader + 4) return 0;
  const std::uint64_t n = get32(bytes + kHeader);
  // 64-bit arithmetic keeps 4 * n from wrapping: 0x40000001 characters give 0x100000004 bytes
  // here, where 32 bits would give 4 and pass the length test.
  const std::uint64_t payload = code == TQVT_LPWSTR ? 4 * n : n;
  if (payload > length - kHeader - 4) return 0;
  // One more character for the NUL, which the written form leaves out: "abc" needs 4 bytes.
  if (code == TQVT_LPSTR) return n + 1;
  if (code == TQVT_LPWSTR) return (n + 1) * sizeof(wchar_t);
  return n;
}

TQULONG TQVALRead(tagTQVAL* val, const unsigned char* bytes, TQULONG length) {
  return TQVALReadInto(val, bytes, length, nullptr);
}

// Returns the bytes consumed, or 0 for bad data. The value is built in a local and stored at the
// end, so bad data leaves *val untouched. What *val held before is overwritten, not freed.
TQULONG TQVALReadInto(tagTQVAL* val, const unsigned char* bytes, TQULONG length, void* storage) {
  if (val == nullptr || bytes == nullptr || length < kHeader) return 0;
  // All 16 bytes cleared: braces alone set only the union's first member,
  // and a value without payload (an empty block) must read back null.
  tagTQVAL v;
  std::memset(&v, 0, sizeof v);
  // A borrowed mark in the input is dropped; left in, it would keep TQVALClear from freeing a
  // payload allocated here.
  v.vt = static_cast<TQUSHORT>(get16(bytes) & ~TQVT_BORROWED);
  v.wReserved1 = get16(bytes + 2);
  v.wReserved2 = get16(bytes + 4);
  v.wReserved3 = get16(bytes + 6);
  const unsigned char* p = bytes + kHeader;
  const std::uint64_t left = length - kHeader;
  TQULONG used = kHeader;

  switch (v.vt & TQVT_TYPEMASK) {
    case TQVT_I2:
    case TQVT_BOOL:
    case TQVT_UI2:
      if (left < 2) return 0;
      v.uiVal = get16(p);
      used += 2;
      break;
    case TQVT_I4:
    case TQVT_ERROR:
    case TQVT_UI4:
      if (left < 4) return 0;
      v.ulVal = get32(p);
      used += 4;
      break;
    case TQVT_R4: {
      if (left < 4) return 0;
      std::uint32_t bits = get32(p);
      std::memcpy(&v.fltVal, &bits, 4);
      used += 4;
      break;
    }
    case TQVT_R8: {
      if (left < 8) return 0;
      std::uint64_t bits = get64(p);
      std::memcpy(&v.dblVal, &bits, 8);
      used += 8;
      break;
    }
    case TQVT_LPSTR:
    case TQVT_LPWSTR:
    case TQVT_BLOB: {
      if (left < 4) return 0;
      const unsigned code = v.vt & TQVT_TYPEMASK;
      const std::uint64_t n = get32(p);
      const std::uint64_t payload = code == TQVT_LPWSTR ? 4 * n : n;
      // A stated length that runs past the input is bad data.
      if (payload > left - 4) return 0;
      const unsigned char* src = p + 4;
      if (code == TQVT_LPSTR) {
        if (auto* s = static_cast<char*>(take(n + 1, storage))) {
          std::memcpy(s, src, n);
          s[n] = 0;
          v.pstrVal = s;
        }
      } else if (code == TQVT_LPWSTR) {
        if (auto* w = static_cast<wchar_t*>(take((n + 1) * sizeof(wchar_t), storage))) {
          for (std::uint64_t i = 0; i < n; ++i) w[i] = static_cast<wchar_t>(get32(src + 4 * i));
          w[n] = 0;
          v.pwstrVal = w;
        }
      } else if (n != 0) {
        // An empty block gets no storage: its pointer stays null and the reserved words keep what
        // the header said.
        if (auto* b = static_cast<unsigned char*>(take(n, storage))) {
          std::memcpy(b, src, n);
          v.pbyteVal = b;
          // The block's length is the one that came with it.
          set_blob_size(&v, static_cast<TQULONG>(n));
        }
      }
      // The payload counts as consumed even when no memory was found for it; the value's pointer
      // is then null.
      used += 4 + static_cast<TQULONG>(payload);
      break;
    }
    case TQVT_CLSID: {
      if (left < 16) return 0;
      if (auto* g = static_cast<GUID*>(take(sizeof(GUID), storage))) {
        std::memcpy(g, p, sizeof(GUID));
        TQntohGUID(g);
        v.puuid = g;
      }
      used += 16;
      break;
    }
    case TQVT_UNKNOWN: {
      if (left < 1) return 0;
      std::uint64_t n = 0;
      if (p[0] != 0) {
        if (left < 5) return 0;
        n = get32(p + 1);
        if (n > left - 5) return 0;
      }
      // The form does not name the class of the object written, so it comes back as a buffer that
      // is given the marshalled bytes.
      if (TQComPtr<ITQBuffer> buf{TQCreateBuffer()}) {
        if (p[0] != 0) {
          TQComPtr<ITQMarshal> m;
          if (buf.As(m) == TQ_S_OK && m) m->Unmarshal(const_cast<unsigned char*>(p + 5), static_cast<TQULONG>(n));
        }
        // The value holds the buffer's reference.
        if (buf->GetAddress() != nullptr) v.punkVal = buf.detach();
      }
      used += p[0] != 0 ? 5 + static_cast<TQULONG>(n) : 1;
      break;
    }
    // Any other code is accepted with its header alone, 8 bytes, which matches what TQVALWrite
    // writes for it.
    default: break;
  }
  // Objects are left out because they hold a reference, which TQVALClear must release even when
  // the caller gave storage.
  if (storage != nullptr && v.pvoidVal != nullptr && (v.vt & TQVT_TYPEMASK) != TQVT_UNKNOWN) v.vt |= TQVT_BORROWED;
  *val = v;
  return used;
}

// A borrowed value is only zeroed. Since the whole value ends as zeros, clearing it again does
// nothing.
TQSTATUS TQVALClear(tagTQVAL* val) {
  if (val == nullptr) return TQ_S_OK;
  if ((val->vt & TQVT_BORROWED) == 0) {
    switch (val->vt & TQVT_TYPEMASK) {
      case TQVT_UNKNOWN:
        // An owning value holds one reference on its object (C layout).
        if (val->punkVal != nullptr) val->punkVal->Release();
        break;
      case TQVT_LPSTR:
      case TQVT_LPWSTR:
      case TQVT_BLOB:
      // The payload is deleted as unsigned char because take allocated it as an array of that
      // type, whatever it holds.
      case TQVT_CLSID: delete[] static_cast<unsigned char*>(val->pvoidVal); break;
      default: break;
    }
  }
  std::memset(val, 0, sizeof *val);
  return TQ_S_OK;
}

std::size_t TQVALCopyStorage(const tagTQVAL* source) {
  if (source == nullptr || source->pvoidVal == nullptr) return 0;
  switch (source->vt & TQVT_TYPEMASK) {
    case TQVT_LPSTR: return std::strlen(source->pstrVal) + 1;
    case TQVT_LPWSTR: return (std::wcslen(source->pwstrVal) + 1) * sizeof(wchar_t);
    // An empty block that exists still takes one byte, so its copy has a pointer too and stays
    // distinct from a null block.
    case TQVT_BLOB: return blob_size(source) == 0 ? 1 : blob_size(source);
    case TQVT_CLSID: return sizeof(GUID);
    default: return 0;
  }
}

TQSTATUS TQVALCopy(tagTQVAL* source, tagTQVAL* destination) { return TQVALCopyInto(source, destination, nullptr); }

// A size other than 0 is the string's length in bytes with its NUL, already measured by the
// caller, and saves a second walk of the text. The destination is overwritten without being
// cleared, so it must own nothing.
TQSTATUS TQVALCopyInto(tagTQVAL* source, tagTQVAL* destination, void* storage, std::size_t size) {
  // Copying a value onto itself is refused: the steps below null the destination's pointer before
  // the source's is read.
  if (source == nullptr || destination == nullptr || source == destination) return TQ_E_INVALIDARG;
  const unsigned code = source->vt & TQVT_TYPEMASK;
  if (!TQVALCopies(code)) return TQ_E_FAIL;
  // Only a block's copy sets the reserved words, for its length; for other types the destination
  // keeps its own.
  destination->vt = static_cast<TQUSHORT>(source->vt & ~TQVT_BORROWED);
  if (TQVALHoldsInPlace(code)) {
    destination->ullVal = source->ullVal;
    return TQ_S_OK;
  }
  // Set first, so that a null payload or a lack of memory leaves a destination that TQVALClear can
  // take.
  destination->pvoidVal = nullptr;
  switch (code) {
    case TQVT_UNKNOWN:
      // The copy holds a reference of its own (the value's C layout).
      destination->punkVal = source->punkVal;
      if (destination->punkVal != nullptr) destination->punkVal->AddRef();
      // Returning here skips the borrowed mark below, since the copy owns its reference even when
      // storage was given.
      return TQ_S_OK;
    case TQVT_LPSTR: {
      if (source->pstrVal == nullptr) return TQ_S_OK;
      std::size_t n = size != 0 ? size : std::strlen(source->pstrVal) + 1;
      auto* s = static_cast<char*>(take(n, storage));
      if (s == nullptr) return TQ_E_OUTOFMEMORY;
      std::memcpy(s, source->pstrVal, n);
      destination->pstrVal = s;
      break;
    }
    case TQVT_LPWSTR: {
      if (source->pwstrVal == nullptr) return TQ_S_OK;
      std::size_t n = size != 0 ? size : (std::wcslen(source->pwstrVal) + 1) * sizeof(wchar_t);
      auto* w = static_cast<wchar_t*>(take(n, storage));
      if (w == nullptr) return TQ_E_OUTOFMEMORY;
      std::memcpy(w, source->pwstrVal, n);
      destination->pwstrVal = w;
      break;
    }
    case TQVT_BLOB: {
      TQULONG n = blob_size(source);
      // Set before the null test, so a block's stated length is copied even without its bytes.
      set_blob_size(destination, n);
      if (source->pbyteVal == nullptr) return TQ_S_OK;
      auto* b = static_cast<unsigned char*>(take(n == 0 ? 1 : n, storage));
      if (b == nullptr) return TQ_E_OUTOFMEMORY;
      if (n) std::memcpy(b, source->pbyteVal, n);
      destination->pbyteVal = b;
      break;
    }
    default: {  // TQVT_CLSID
      if (source->puuid == nullptr) return TQ_S_OK;
      auto* g = static_cast<GUID*>(take(sizeof(GUID), storage));
      if (g == nullptr) return TQ_E_OUTOFMEMORY;
      *g = *source->puuid;
      destination->puuid = g;
      break;
    }
  }
  if (storage != nullptr) destination->vt |= TQVT_BORROWED;
  return TQ_S_OK;
}

// Changes the stated length only. The block is not resized, so size must stay within what it
// really holds, because copies and writes read that many bytes.
TQSTATUS TQVALSetBLOBSize(tagTQVAL* val, TQULONG size) {
  if (val == nullptr || (val->vt & TQVT_TYPEMASK) != TQVT_BLOB) return TQ_E_INVALIDARG;
  set_blob_size(val, size);
  return TQ_S_OK;
}

// 0 stands for an empty block and for a value that is no block alike.
TQULONG TQVALGetBLOBSize(tagTQVAL* val) {
  if (val == nullptr || (val->vt & TQVT_TYPEMASK) != TQVT_BLOB) return 0;
  return blob_size(val);
}
