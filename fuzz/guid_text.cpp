// Class identifiers arrive as text inside requests and store keys.
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/commonrt/tqcommonrt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  GUID g;
  // Refused text ends the run quietly; only accepted text has to survive the round trip.
  if (TQStringToGUID(text.c_str(), &g) == 0) {
    char buf[TQ_GUID_TEXT_SIZE];
    if (TQGUIDToString(g, buf, sizeof buf) != 0) __builtin_trap();
    GUID back;
    // Values are compared, not texts, so the written form may differ from the input.
    if (TQStringToGUID(buf, &back) != 0 || back != g) __builtin_trap();
  }
  return 0;
}
