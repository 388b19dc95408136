// The resource-bundle library's own lock over its process-wide state (the
// search string, the path list, the file cache and the archive reader's
// open file).
#pragma once

#include <mutex>

namespace resbundle_detail {
std::recursive_mutex& stateLock();
}  // namespace resbundle_detail
