// Flush sizes of the automatic buffering streams (core library only).
#pragma once

#include "tqtypes.h"

// Sets the minimum and maximum batch sizes of TQStream_BufferAuto; a 0 keeps
// the default (4096 and 8192).  The library's start-up calls it with the
// connection settings; streams created afterwards use the new sizes.
void TQSetStreamFlushSizes(TQULONG minSize, TQULONG maxSize);
