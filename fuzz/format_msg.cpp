// Message patterns and typed parameters from outside, formatted through
// both of the NLS module's forms under C.UTF-8.  Input: a parameter count
// byte, the parameters (a type byte, then for text a length byte and the
// bytes, for numbers 4 or 8 bytes), a flags byte, then the pattern.
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "core/nls/msgformat.h"
#include "nlsfake.h"
#include "core/nls/nlslib.h"

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  bool Take(void* out, size_t k) {
    if (n < k) return false;
    std::memcpy(out, p, k);
    p += k;
    n -= k;
    return true;
  }
  uint8_t Byte() {
    uint8_t b = 0;
    Take(&b, 1);
    return b;
  }
};

// The result is always text of the locale.
void CheckText(const char* out) {
  if (out == nullptr) std::abort();
  if (std::mbstowcs(nullptr, out, 0) == static_cast<size_t>(-1)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  std::setlocale(LC_ALL, "C.UTF-8");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  size_t count = r.Byte() % 8;
  std::vector<std::string> texts(count);
  std::vector<tagFormattable> params(count);
  for (size_t i = 0; i < count; ++i) {
    tagFormattable& f = params[i];
    uint8_t type = r.Byte();
    f.type = type % 5 == 4 ? 0x100u + type : type % 5;
    switch (f.type) {
      case TQFORMATTABLE_TEXT: {
        size_t len = r.Byte();
        len = len < r.n ? len : r.n;
        texts[i].assign(reinterpret_cast<const char*>(r.p), len);
        r.p += len;
        r.n -= len;
        f.text = (type & 0x80) ? nullptr : texts[i].c_str();
        break;
      }
      case TQFORMATTABLE_LONG: r.Take(&f.number, sizeof f.number); break;
      default: r.Take(&f.value, sizeof f.value); break;
    }
  }
  uint8_t flags = r.Byte();
  tagFormattable* p = (flags & 8) ? nullptr : params.data();

  // The multibyte form.
  std::string pattern(reinterpret_cast<const char*>(r.p), r.n);
  char* out = nullptr;
  TQSTATUS st = TQNLSFormatMsg(nullptr, pattern.c_str(), static_cast<TQULONG>(count), p, nullptr, &out);
  if (st == 0) {
    CheckText(out);
  } else if (st != 0x80240001u || out != nullptr) {
    std::abort();
  }
  delete[] out;

  // The buffer reads UTF-8 exactly as the C library does.
  size_t ref = std::mbstowcs(nullptr, pattern.c_str(), 0);
  WideCharBuffer wide;
  wide.append(pattern.c_str());
  if (ref == static_cast<size_t>(-1)) {
    if (wide.length() != 0) std::abort();
  } else {
    std::vector<wchar_t> expect(ref + 1);
    std::mbstowcs(expect.data(), pattern.c_str(), ref + 1);
    if (static_cast<size_t>(wide.length()) != ref ||
        (ref > 0 && std::wmemcmp(expect.data(), wide.data(), ref) != 0))
      std::abort();
    // And writes it back unchanged.
    char* back = wide.toCString();
    if (back == nullptr || std::strcmp(back, pattern.c_str()) != 0) std::abort();
    delete[] back;
  }

  // The UCS-2 form over the same bytes taken as units.
  std::vector<unsigned short> units(r.n / 2);
  if (!units.empty()) std::memcpy(units.data(), r.p, units.size() * 2);
  tqtest::NLSFake nls;
  TQNLSSetInternational((flags & 1) ? 1 : 0);
  nls.SetPlatformCharset((flags & 2) ? "UTF-8" : (flags & 4) ? "Shift_JIS" : "ISO_8859-1:1987");
  out = nullptr;
  st = TQNLSFormatMsgUCS(&nls, units.data(), static_cast<TQLONG>(units.size()), static_cast<TQULONG>(count), p,
                         nullptr, &out);
  if (st != 0) std::abort();
  CheckText(out);
  delete[] out;
  return 0;
}
