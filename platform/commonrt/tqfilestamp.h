// A file's stamp (TQFileStamp, tqcommonrt.h) from what stat() or fstat()
// gave, for callers that look at a file themselves.
#pragma once

#include <sys/stat.h>

#include "tqcommonrt.h"

TQ_EXTERN_C TQ_EXPORT void TQFileStampOf(const struct stat* st, TQFileStamp* stamp);
