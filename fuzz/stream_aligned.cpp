// Aligned typed streams: every value aligned to its size, either byte order.
#include "streamfuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tqfuzz::Drive(TQSTREAM_ALIGNED, data, size);
  return 0;
}
