// Byte-level code of the packed and aligned stream encodings.
#include "tqstreamcodec.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace tqcodec {

namespace {

// Marks bytes up to the cursor as written (output streams).
void Advance(TQStreamState* s, TQULONG n) {
  // Cursor and remaining change by the same amount, so together they keep marking the end of the
  // block. On an output stream the limit only rises: rewriting earlier bytes after SetPosition
  // does not shorten what counts as written.
  s->cursor += n;
  s->remaining -= n;
  if (!s->input) {
    TQULONG pos = Position(s);
    if (pos > s->limit) s->limit = pos;
  }
}

TQULONG Padding(TQULONG pos, int width) {
  TQULONG w = static_cast<TQULONG>(width);
  // The outer modulo turns a full width into no padding: with width 4, position 5 gives (4 - 1) %
  // 4 = 3 and position 8 gives (4 - 0) % 4 = 0.
  return (w - pos % w) % w;
}

void StoreWord(unsigned char* p, TQULONG value, int width, bool little) {
  for (int i = 0; i < width; ++i) {
    // With width 2 the value 0x1234 is stored as 0x12, 0x34, or as 0x34, 0x12 when little is set.
    // Shifting makes the result independent of the host's byte order.
    int shift = little ? 8 * i : 8 * (width - 1 - i);
    p[i] = static_cast<unsigned char>(value >> shift);
  }
}

TQULONG LoadWord(const unsigned char* p, int width, bool little) {
  TQULONG v = 0;
  for (int i = 0; i < width; ++i) {
    int shift = little ? 8 * i : 8 * (width - 1 - i);
    v |= static_cast<TQULONG>(p[i]) << shift;
  }
  return v;
}

}  // namespace

// A step adds twice the current block count, at least 1 and at most 16 blocks: an empty stream
// goes to 512, 1536, 4608 and then 12800 bytes. A larger data run sets the step itself, so 5000
// bytes on an empty stream get 10 blocks, or 5120 bytes.
TQSTATUS Grow(TQStreamState* s, TQULONG bytes) {
  if (s->input) return TQ_E_FAIL;  // an input block belongs to its caller
  TQULONG blocks = (s->capacity + kBlock - 1) / kBlock;
  TQULONG grow = 2 * blocks;
  if (grow < 1) grow = 1;
  if (grow > kMaxGrowBlocks) grow = kMaxGrowBlocks;
  TQULONG needed = static_cast<TQULONG>((static_cast<TQULONGLONG>(bytes) + kBlock - 1) / kBlock);
  if (needed > grow) grow = needed;
  // Computed in 64 bits, so a size that no longer fits 32 bits is refused instead of wrapping to a
  // small one.
  TQULONGLONG cap = (static_cast<TQULONGLONG>(blocks) + grow) * kBlock;
  if (cap > 0xFFFFFFFFull) return TQ_E_OUTOFMEMORY;
  // realloc may move the block, so the cursor is kept as an offset and rebuilt from the new start.
  // If realloc fails, the old block stays valid and no field has changed yet.
  TQULONG pos = Position(s);
  auto* block = static_cast<unsigned char*>(std::realloc(s->start, static_cast<std::size_t>(cap)));
  if (block == nullptr) return TQ_E_OUTOFMEMORY;
  s->start = block;
  s->cursor = block + pos;
  s->capacity = static_cast<TQULONG>(cap);
  s->remaining = s->capacity - pos;
  return TQ_S_OK;
}

TQSTATUS Ensure(TQStreamState* s, TQULONG bytes, bool data) {
  while (bytes > s->remaining) {
    TQSTATUS st = Grow(s, data ? bytes : 0);
    if (st != TQ_S_OK) return st;
  }
  return TQ_S_OK;
}

TQSTATUS PutBytes(TQStreamState* s, const void* bytes, TQULONG n, bool data) {
  // Tested before the pointer, so an empty run may come with a null pointer; AlignedPutString
  // relies on this for a null text.
  if (n == 0) return TQ_S_OK;
  if (bytes == nullptr) return TQ_E_INVALIDARG;
  if (n > s->remaining) {
    TQSTATUS st = Ensure(s, n, data);
    if (st != TQ_S_OK) return st;
  }
  std::memcpy(s->cursor, bytes, n);
  Advance(s, n);
  return TQ_S_OK;
}

TQSTATUS GetBytes(TQStreamState* s, void* bytes, TQULONG n) {
  if (n == 0) return TQ_S_OK;
  if (bytes == nullptr) return TQ_E_INVALIDARG;
  if (n > s->remaining) return TQ_E_FAIL;
  std::memcpy(bytes, s->cursor, n);
  Advance(s, n);
  return TQ_S_OK;
}

TQSTATUS PackedPutString(TQStreamState* s, const char* text) {
  if (text == nullptr) return TQ_E_INVALIDARG;
  std::size_t len = std::strlen(text) + 1;
  if (len > 0xFFFFFFFFu) return TQ_E_INVALIDARG;
  return PutBytes(s, text, static_cast<TQULONG>(len), true);
}

TQSTATUS PackedGetString(TQStreamState* s, char** text) {
  if (text == nullptr) return TQ_E_INVALIDARG;
  if (s->remaining == 0) return TQ_E_FAIL;
  // The search ends with the remaining bytes, so a text without its NUL fails before the cursor
  // moves.
  const void* nul = std::memchr(s->cursor, 0, s->remaining);
  if (nul == nullptr) return TQ_E_FAIL;
  TQULONG len = static_cast<TQULONG>(static_cast<const unsigned char*>(nul) - s->cursor) + 1;
  // The copy includes the NUL and belongs to the caller, who frees it with delete[].
  char* copy = new (std::nothrow) char[len];
  if (copy == nullptr) return TQ_E_OUTOFMEMORY;
  std::memcpy(copy, s->cursor, len);
  Advance(s, len);
  *text = copy;
  return TQ_S_OK;
}

TQSTATUS PackedGetPositionLong(TQStreamState* s, TQULONG* pos, TQULONG value) {
  if (pos == nullptr) return TQ_E_INVALIDARG;
  // Taken before PutBE moves the cursor, so it names the first byte of the word that
  // PackedWritePositionLong can later overwrite.
  TQULONG at = Position(s);
  TQSTATUS st = PutBE(s, value, 4);
  if (st == TQ_S_OK) *pos = at;
  return st;
}

TQSTATUS PackedWritePositionLong(TQStreamState* s, TQULONG pos, TQULONG value) {
  // Only inside the bytes written so far.
  if (s->start == nullptr || static_cast<TQULONGLONG>(pos) + 4 > s->limit) return TQ_E_INVALIDARG;
  StoreWord(s->start + pos, value, 4, false);
  return TQ_S_OK;
}

TQSTATUS AlignedPut(TQStreamState* s, TQULONG value, int width, bool swap) {
  TQULONG pad = Padding(Position(s), width);
  TQULONG need = pad + static_cast<TQULONG>(width);
  // Padding and value are requested together, so a failure writes neither.
  TQSTATUS st = Ensure(s, need, false);
  if (st != TQ_S_OK) return st;
  // Memory gained from realloc has undefined content, so the gap is cleared to keep the output the
  // same each time.
  std::memset(s->cursor, 0, pad);
  StoreWord(s->cursor + pad, value, width, swap);
  Advance(s, need);
  return TQ_S_OK;
}

TQSTATUS AlignedGet(TQStreamState* s, TQULONG* value, int width, bool swap) {
  if (value == nullptr) return TQ_E_INVALIDARG;
  TQULONG pad = Padding(Position(s), width);
  TQULONG need = pad + static_cast<TQULONG>(width);
  if (need > s->remaining) return TQ_E_FAIL;
  *value = LoadWord(s->cursor + pad, width, swap);
  Advance(s, need);
  return TQ_S_OK;
}

TQSTATUS AlignedPutString(TQStreamState* s, const char* text, bool swap) {
  // The length counts the NUL; a null text is the length 0 alone.  The whole
  // length is kept, also beyond 65535 bytes.
  std::size_t len = text ? std::strlen(text) + 1 : 0;
  if (len > 0xFFFFFFFFu) return TQ_E_INVALIDARG;
  // Kept as an offset because both writes below may move the block. The limit is saved too, since
  // Advance would never lower it again.
  TQULONG pos = Position(s);
  TQULONG limit = s->limit;
  TQSTATUS st = AlignedPut(s, static_cast<TQULONG>(len), 4, swap);
  if (st != TQ_S_OK) return st;
  st = PutBytes(s, text, static_cast<TQULONG>(len), true);
  if (st != TQ_S_OK) {
    // Drop the length again: a failed write leaves the stream unchanged.
    s->cursor = s->start + pos;
    s->remaining = s->capacity - pos;
    s->limit = limit;
  }
  return st;
}

TQSTATUS AlignedGetString(TQStreamState* s, char** text, bool swap) {
  if (text == nullptr) return TQ_E_INVALIDARG;
  unsigned char* at = s->cursor;
  TQULONG rem = s->remaining;
  TQULONG len = 0;
  TQSTATUS st = AlignedGet(s, &len, 4, swap);
  if (st != TQ_S_OK) return st;
  // A null text was written as length 0 and an empty one as length 1, so the two stay distinct on
  // reading.
  if (len == 0) {
    *text = nullptr;
    return TQ_S_OK;
  }
  // The length comes from the stream itself; comparing it first bounds the allocation below by the
  // bytes really present.
  if (len > s->remaining) {
    s->cursor = at;
    s->remaining = rem;
    return TQ_E_FAIL;
  }
  // One byte more than the length, so that a text without its NUL still ends.
  char* copy = new (std::nothrow) char[static_cast<std::size_t>(len) + 1];
  if (copy == nullptr) {
    s->cursor = at;
    s->remaining = rem;
    return TQ_E_OUTOFMEMORY;
  }
  std::memcpy(copy, s->cursor, len);
  copy[len] = '\0';
  Advance(s, len);
  *text = copy;
  return TQ_S_OK;
}

TQSTATUS AlignedGetPositionLong(TQStreamState* s, TQULONG* pos, TQULONG value, bool swap) {
  if (pos == nullptr) return TQ_E_INVALIDARG;
  // This is the position before padding, and AlignedWritePositionLong repeats the rounding. At
  // position 5 the value lands at 8 after three pad bytes, and (5 + 3) & ~3 gives 8 again.
  TQULONG at = Position(s);
  TQSTATUS st = AlignedPut(s, value, 4, swap);
  if (st == TQ_S_OK) *pos = at;
  return st;
}

TQSTATUS AlignedWritePositionLong(TQStreamState* s, TQULONG pos, TQULONG value, bool swap) {
  TQULONGLONG at = (static_cast<TQULONGLONG>(pos) + 3) & ~static_cast<TQULONGLONG>(3);
  if (s->start == nullptr || at + 4 > s->limit) return TQ_E_INVALIDARG;
  StoreWord(s->start + at, value, 4, swap);
  return TQ_S_OK;
}

TQSTATUS SetPosition(TQStreamState* s, TQULONG pos) {
  // The bound is the limit, not the capacity, so an output cursor cannot skip into bytes that were
  // never written.
  if (pos > s->limit) return TQ_E_INVALIDARG;
  if (s->start == nullptr) return TQ_S_OK;  // nothing written yet: position 0
  s->cursor = s->start + pos;
  s->remaining = s->capacity - pos;
  return TQ_S_OK;
}

}  // namespace tqcodec
