// Loading an arbitrary registry file: the loader either refuses it or builds
// a tree whose written form loads back to the same written form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/gds/gdsdb.h"

namespace tqgds {
// The store's logging is not under test here.
void LogArgs(TQULONG, TQLONG, TQMsgArgs&) {}
void LogOS(TQLONG, const char*) {}
}  // namespace tqgds

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string image(reinterpret_cast<const char*>(data), size);
  while (!image.empty() && image.back() == '\0') image.pop_back();
  auto tree = tqgds::ParseImage(image.data(), image.size());
  if (tree == nullptr) return 0;
  std::string once = tree->Print();
  auto again = tqgds::ParseImage(once.data(), once.size());
  if (again == nullptr || again->Print() != once) std::abort();
  return 0;
}
