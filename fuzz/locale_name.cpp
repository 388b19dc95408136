// C library locale names from outside (the environment, the configuration)
// mapped to a locale and a charset, with roomy and tight buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/nls/tqlocale.h"

namespace {

void CheckOut(TQSTATUS st, const char* out, size_t size) {
  if (st != 0 && st != 0x80240018u) std::abort();
  if (std::memchr(out, '\0', size) == nullptr) std::abort();
  if (st == 0x80240018u && out[0] != '\0') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  char locale[256], charset[256];
  TQSTATUS st = TQGetPlatformLangInfoForLocaleName(name.c_str(), locale, charset, sizeof locale, sizeof charset);
  if (st != 0 && st != 0x80240018u) std::abort();
  CheckOut(TQ_S_OK, charset, sizeof charset);
  if (std::strlen(charset) == 0) std::abort();  // always a charset name

  // Tight buffers: a result that does not fit is reported and left empty.
  size_t small = 1 + (size > 0 ? data[0] % 12 : 0);
  char l2[16], c2[16];
  st = TQGetPlatformLangInfoForLocaleName(name.c_str(), l2, c2, small, small);
  if (st != 0 && st != 0x80240018u) std::abort();
  CheckOut(std::strlen(locale) + 1 > small ? 0x80240018u : 0, l2, small);

  st = TQGetPlatformCharsetForLocaleName(name.c_str(), charset, sizeof charset);
  CheckOut(st, charset, sizeof charset);
  return 0;
}
