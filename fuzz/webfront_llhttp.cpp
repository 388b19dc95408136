// A client's bytes read by the web front's server and by llhttp: each feed
// (whole, in two parts, a byte at a time) must read as the whole does, and
// the two readers must agree on every request (method, target, fields,
// body, where the next begins) or differ only as the known-difference
// table allows (webfront_differ.cpp).
#include <cstdint>
#include <cstdio>
#include <string>

#include "webfront_differ.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string fault = tqwebdiff::Check(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!fault.empty()) {
    std::fprintf(stderr, "input: \"%s\"\n%s\n",
                 tqwebdiff::Escape({reinterpret_cast<const char*>(data), size}).c_str(), fault.c_str());
    __builtin_trap();
  }
  return 0;
}
