// Hexadecimal and URL-encoded text from requests, ACL and credential texts.
// The first two bytes give the byte count; the rest is the text.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "tqhelpers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const TQULONG n = TQULONG(data[0]) << 8 | data[1];
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

  auto bytes = std::make_unique<unsigned char[]>(n == 0 ? 1 : n);
  if (TQStringToBLOB(text.c_str(), bytes.get(), n) == 0) {
    // Whatever was accepted reads back as the same digits, upper-cased.
    std::size_t pairs = std::min<std::size_t>(n, std::strlen(text.c_str()) / 2);
    auto back = std::make_unique<char[]>(2 * pairs + 1);
    if (TQBLOBToString(bytes.get(), TQULONG(pairs), back.get()) != 0) __builtin_trap();
    for (std::size_t i = 0; i < 2 * pairs; ++i)
      if (back[i] != (text[i] >= 'a' && text[i] <= 'f' ? text[i] - 32 : text[i])) __builtin_trap();
  }

  std::string url = text;
  TQDecodeURL(url.data());
  if (std::strlen(url.c_str()) > std::strlen(text.c_str())) __builtin_trap();
  return 0;
}
