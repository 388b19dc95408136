// The two encodings of the typed streams, on a TQStreamState.  Internal to
// the core library: the streams and the exported helper records call these.
#pragma once

#include "tqstream.h"

namespace tqcodec {

constexpr TQULONG kBlock = 512;  // output blocks grow in whole blocks of this size
constexpr TQULONG kMaxGrowBlocks = 16;

inline TQULONG Position(const TQStreamState* s) { return static_cast<TQULONG>(s->cursor - s->start); }

// Grows an output block when `bytes` do not fit.  `data` marks the writes of
// byte runs (strings, byte runs, objects), whose own size may set the growth.
TQSTATUS Ensure(TQStreamState* s, TQULONG bytes, bool data);
// One growth step by the growth rule, for `bytes` of data (0: a small value).
TQSTATUS Grow(TQStreamState* s, TQULONG bytes);

// Packed encoding.
TQSTATUS PutBytes(TQStreamState* s, const void* bytes, TQULONG n, bool data);
TQSTATUS GetBytes(TQStreamState* s, void* bytes, TQULONG n);

// Big-endian words of 1, 2 or 4 bytes, stored and loaded in place: a call's
// messages write and read dozens of them, and a copy through a scratch
// buffer of a width known only at run time costs a library memcpy each.
inline TQSTATUS PutBE(TQStreamState* s, TQULONG value, int width) {
  const TQULONG n = static_cast<TQULONG>(width);
  if (n == 0) return TQ_S_OK;
  if (n > s->remaining) {
    TQSTATUS st = Ensure(s, n, false);
    if (st != TQ_S_OK) return st;
  }
  unsigned char* p = s->cursor;
  for (TQULONG i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(value >> (8 * (n - 1 - i)));
  s->cursor = p + n;
  s->remaining -= n;
  if (!s->input) {
    const TQULONG pos = Position(s);
    if (pos > s->limit) s->limit = pos;
  }
  return TQ_S_OK;
}

inline TQSTATUS GetBE(TQStreamState* s, TQULONG* value, int width) {
  if (value == nullptr) return TQ_E_INVALIDARG;
  const TQULONG n = static_cast<TQULONG>(width);
  if (n > s->remaining) return TQ_E_FAIL;
  const unsigned char* p = s->cursor;
  TQULONG v = 0;
  for (TQULONG i = 0; i < n; ++i) v = (v << 8) | p[i];
  *value = v;
  s->cursor += n;
  s->remaining -= n;
  if (!s->input) {
    const TQULONG pos = Position(s);
    if (pos > s->limit) s->limit = pos;
  }
  return TQ_S_OK;
}

TQSTATUS PackedPutString(TQStreamState* s, const char* text);
TQSTATUS PackedGetString(TQStreamState* s, char** text);
TQSTATUS PackedGetPositionLong(TQStreamState* s, TQULONG* pos, TQULONG value);
TQSTATUS PackedWritePositionLong(TQStreamState* s, TQULONG pos, TQULONG value);

// Aligned encoding: values aligned to their width from the start of the
// block, big-endian unless `swap`.
TQSTATUS AlignedPut(TQStreamState* s, TQULONG value, int width, bool swap);
TQSTATUS AlignedGet(TQStreamState* s, TQULONG* value, int width, bool swap);
TQSTATUS AlignedPutString(TQStreamState* s, const char* text, bool swap);
TQSTATUS AlignedGetString(TQStreamState* s, char** text, bool swap);
TQSTATUS AlignedGetPositionLong(TQStreamState* s, TQULONG* pos, TQULONG value, bool swap);
TQSTATUS AlignedWritePositionLong(TQStreamState* s, TQULONG pos, TQULONG value, bool swap);

TQSTATUS SetPosition(TQStreamState* s, TQULONG pos);

}  // namespace tqcodec
