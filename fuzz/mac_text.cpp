// The Ethernet address text of an interface's address file (at most 255
// bytes are read): a parsed address has six bytes, and the same text parses
// the same way again.
#include <cstdint>
#include <cstring>
#include <string>

#include "java/dde/jvdesktop.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size < 255 ? size : 255);
  unsigned char node[6] = {};
  if (!tqdde::ParseEthernetAddress(text.c_str(), node)) return 0;
  if (std::strchr(text.c_str(), ':') == nullptr) __builtin_trap();
  unsigned char again[6] = {};
  if (!tqdde::ParseEthernetAddress(text.c_str(), again) || std::memcmp(node, again, 6) != 0) __builtin_trap();
  return 0;
}
