// Wide-character conversion under the current locale.
#include "tqwchar.h"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

char* EmptyString() {
  char* s = new (std::nothrow) char[1];
  if (s != nullptr) s[0] = '\0';
  return s;
}

// Converts n characters (terminated) into a new buffer of 3n + 3 bytes.
char* Convert(const wchar_t* in, std::size_t n) {
  if (n > (SIZE_MAX - 3) / 3) return nullptr;
  char* buf = new (std::nothrow) char[3 * n + 3];
  if (buf == nullptr) return nullptr;
  std::size_t written = std::wcstombs(buf, in, 3 * n + 2);
  // A failed conversion may have written a part: the result is empty instead.
  buf[written == static_cast<std::size_t>(-1) ? 0 : written] = '\0';
  return buf;
}

std::size_t UnitCount(const unsigned short* s) {
  std::size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

}  // namespace

void TQwcstombs(const wchar_t* in, char** out) {
  if (out == nullptr) return;
  if (in == nullptr || *in == L'\0') {
    *out = EmptyString();
    return;
  }
  *out = Convert(in, std::wcslen(in));
}

TQLONG ucslen(const unsigned short* s) { return s == nullptr ? 0 : static_cast<TQLONG>(UnitCount(s)); }

wchar_t* ucstowcharcpy(wchar_t* dst, const unsigned short* src) {
  if (dst == nullptr || src == nullptr) return nullptr;
  do {
    *dst++ = static_cast<wchar_t>(*src);
  } while (*src++ != 0);
  return dst;
}

void TQucstombs(const unsigned short* in, char** out) {
  if (out == nullptr) return;
  if (in == nullptr || *in == 0) {
    *out = EmptyString();
    return;
  }
  std::size_t n = UnitCount(in);
  wchar_t* wide = new (std::nothrow) wchar_t[n + 1];
  if (wide == nullptr) {
    *out = nullptr;
    return;
  }
  ucstowcharcpy(wide, in);
  *out = Convert(wide, n);
  delete[] wide;
}
