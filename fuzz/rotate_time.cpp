// Rotation time expressions: parsing any text, and computing from what parses.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/log/timeexp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  TQTimeExp exp;
  if (exp.SetTimeExp(text.c_str()) == 0) {
    // A fixed start keeps runs repeatable; every result lies after its start.
    time_t t = 1797192124;  // a December evening
    for (int i = 0; i < 3; ++i) {
      time_t next = exp.CalcNextTimeout(t);
      if (next <= t) __builtin_trap();
      t = next;
    }
  }
  return 0;
}
