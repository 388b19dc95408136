// The message texts of "tqregedt" come from an installation file and are
// used as print formats only when their conversions take the argument given.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "regedt.h"

namespace {

constexpr int kMaxDigits = 4;  // width and precision

// Reads at most kMaxDigits digits; false when more follow.
bool skip_digits(const char*& p) {
  int n = 0;
  while (*p >= '0' && *p <= '9') {
    if (++n > kMaxDigits) return false;
    ++p;
  }
  return true;
}

// Fills the format with one argument (or none) into a string.
template <class... Args>
std::string print(const char* fmt, Args... args) {
  int n = std::snprintf(nullptr, 0, fmt, args...);
  if (n < 0) return std::string();
  std::string s(size_t(n) + 1, '\0');
  std::snprintf(s.data(), s.size(), fmt, args...);
  s.resize(size_t(n));
  return s;
}

}  // namespace

bool regedt_format_fits(const char* fmt, RegedtArg arg) {
  if (fmt == nullptr) return false;
  int conversions = 0;
  for (const char* p = fmt; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    const char* flags = p;
    while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) ++p;
    bool only_minus = true, alternate = false;
    for (const char* f = flags; f < p; ++f) {
      if (*f != '-') only_minus = false;
      if (*f == '#') alternate = true;
    }
    if (!skip_digits(p)) return false;
    if (*p == '.') {
      ++p;
      if (!skip_digits(p)) return false;
    }
    char c = *p;
    if (c == '\0') return false;
    bool fits = false;
    if (arg == RegedtArg::String) {
      fits = c == 's' && only_minus;
    } else if (arg == RegedtArg::Number) {
      // "#" has a meaning only for the octal and hexadecimal forms.
      fits = std::strchr(alternate ? "xXo" : "diuxXo", c) != nullptr;
    }
    if (!fits || ++conversions > 1) return false;
  }
  return arg == RegedtArg::None ? conversions == 0 : conversions == 1;
}

std::string regedt_format(const char* fmt, RegedtArg arg, const char* text, TQULONG number) {
  if (fmt == nullptr) fmt = "";
  switch (arg) {
    case RegedtArg::None: {
      if (!regedt_format_fits(fmt, arg)) return fmt;
      // No conversions: only "%%" changes.
      std::string s;
      for (const char* p = fmt; *p != '\0'; ++p) {
        s += *p;
        if (*p == '%' && p[1] == '%') ++p;
      }
      return s;
    }
    case RegedtArg::String:
      if (text == nullptr) text = "";
      if (regedt_format_fits(fmt, arg)) return print(fmt, text);
      return std::string(text) + "\n";
    case RegedtArg::Number:
      if (regedt_format_fits(fmt, arg)) return print(fmt, static_cast<unsigned>(number));
      return print("%u\n", static_cast<unsigned>(number));
  }
  return std::string();
}

bool regedt_parse_number(const char* text, TQULONG* out) {
  if (text == nullptr || out == nullptr) return false;
  const char* p = text;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  unsigned long long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + unsigned(*p - '0');
    if (v > 4294967295ULL) return false;
  }
  if (*p != '\0') return false;
  if (negative) {
    if (v > 2147483648ULL) return false;
    *out = static_cast<TQULONG>(0u - static_cast<unsigned>(v));
  } else {
    *out = static_cast<TQULONG>(v);
  }
  return true;
}
