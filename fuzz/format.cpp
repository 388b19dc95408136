// The bounded formatter on arbitrary format text and output sizes.  Every
// argument is the same pointer to a small writable string, so each
// conversion reads a valid value and "%n" writes into that string.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "share/tqprint.h"

#define TQ_ARG8 p, p, p, p, p, p, p, p
#define TQ_ARG64 TQ_ARG8, TQ_ARG8, TQ_ARG8, TQ_ARG8, TQ_ARG8, TQ_ARG8, TQ_ARG8, TQ_ARG8

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t outSize = data[0] % 64;
  std::string format(reinterpret_cast<const char*>(data + 1), size - 1);
  // At most 8 conversions, each taking at most five argument slots (two '*'
  // and a long double): the 64 arguments below are never read past.
  int percents = 0;
  for (char c : format) {
    if (c == '\0') break;
    if (c == '%' && ++percents > 8) return 0;
  }
  alignas(16) static char text[64];
  std::memset(text, 0, sizeof text);
  std::memcpy(text, "fuzz", 4);
  void* p = text;
  char* out = new char[outSize];
  int n = TQsnprintf(out, outSize, format.c_str(), TQ_ARG64);
  if (outSize > 0) {
    std::size_t len = std::strlen(out);  // always terminated inside the buffer
    if (len >= outSize || (n >= 0 && std::size_t(n) != len)) __builtin_trap();
  } else if (n != -1) {
    __builtin_trap();
  }
  delete[] out;
  return 0;
}
