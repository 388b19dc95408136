// Accept-Language and Accept-Charset values from outside: both parsers
// must stay within their entries and write only names that keep the rules.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nls/unistr/nlsformat.h"

namespace {
template <std::size_t W>
void check(const char (*entries)[W], int32_t n, const char* extra) {
  if (n < 0 || n > 16) std::abort();
  for (int32_t i = 0; i < n; ++i) {
    std::size_t len = strnlen(entries[i], W);
    if (len == 0 || len == W) std::abort();
    for (std::size_t k = 0; k < len; ++k) {
      char c = entries[i][k];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || std::strchr(extra, c) != nullptr;
      if (!ok || c == '\0') std::abort();
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string header(reinterpret_cast<const char*>(data), size);  // cut at a NUL, as C callers do
  char langs[16][18];
  check(langs, NLS_AcceptLangList(header.c_str(), langs), "");
  char charsets[16][128];
  check(charsets, NLS_AcceptCharsetList(header.c_str(), charsets), ".:+()");
  return 0;
}
