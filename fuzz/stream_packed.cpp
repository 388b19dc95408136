// Packed typed streams arrive from peers (remote invocation, stored messages).
#include "streamfuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tqfuzz::Drive(TQSTREAM_PACKED, data, size);
  return 0;
}
