// The resource-bundle library's own lock over its process-wide state (the
// search string, the path list, the file cache and the archive reader's
// open file).
#pragma once

#include "tqplainmutex.h"

namespace resbundle_detail {
TQRecursiveMutex& stateLock();
}  // namespace resbundle_detail
