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
TQSTATUS PutBE(TQStreamState* s, TQULONG value, int width);
TQSTATUS GetBytes(TQStreamState* s, void* bytes, TQULONG n);
TQSTATUS GetBE(TQStreamState* s, TQULONG* value, int width);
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
