// The charset edge of the strings: every conversion goes through one
// function that takes the charsets by name, with big-endian UCS-2 on one
// side.  This build serves UTF-8, UCS-2 and ISO 8859-1 itself.
#include <strings.h>

#include <cstdint>

#include "bridge.h"

namespace unistr_detail {
namespace {

enum class Charset { kUnknown, kUcs2, kUtf8, kLatin1 };

// The whole name must match, letter case aside; an unlisted alias gives kUnknown, which convert
// refuses.
Charset lookup(const char* name) {
  if (name == nullptr) return Charset::kUnknown;
  static const struct {
    const char* name;
    Charset set;
  } names[] = {
      {"ISO-10646-UCS-2", Charset::kUcs2}, {"UnicodeBig", Charset::kUcs2},
      {"UTF-8", Charset::kUtf8},           {"UTF8", Charset::kUtf8},
      {"ISO_8859-1:1987", Charset::kLatin1}, {"ISO-8859-1", Charset::kLatin1},
      {"ISO8859_1", Charset::kLatin1},     {"8859_1", Charset::kLatin1},
  };
  for (const auto& n : names)
    if (strcasecmp(n.name, name) == 0) return n.set;
  return Charset::kUnknown;
}

// High byte first; u must fit in 16 bits, as higher ones are lost.
void putUnit(std::string& out, uint32_t u) {
  out.push_back(static_cast<char>(u >> 8));
  out.push_back(static_cast<char>(u & 0xFF));
}

// Works out the length from the lead byte, then adds six bits per continuation byte: E2 82 AC
// gives 0x2, 0x82, 0x20AC. Stops at the first fault, with the units made so far left in out.
bool utf8ToUcs2(const unsigned char* s, std::size_t n, std::string& out) {
  std::size_t i = 0;
  while (i < n) {
    uint32_t b = s[i];
    uint32_t cp;
    std::size_t len;
    if (b < 0x80) {
      cp = b, len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      cp = b & 0x1F, len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      cp = b & 0x0F, len = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      cp = b & 0x07, len = 4;
    } else {
      // Stray continuation bytes and the lead bytes C0, C1 and F5 up land here. C0 and C1 could
      // only begin overlong forms, so the check below needs no case for two bytes.
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Shortest form only, no surrogates, nothing above U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    // Above 0xFFFF a surrogate pair is written: U+1F600 less 0x10000 is 0xF600, which splits into
    // D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      putUnit(out, 0xD800 + (cp >> 10));
      putUnit(out, 0xDC00 + (cp & 0x3FF));
    } else {
      putUnit(out, cp);
    }
    i += len;
  }
  return true;
}

bool ucs2ToUtf8(const unsigned char* s, std::size_t n, std::string& out) {
  if (n % 2 != 0) return false;
  for (std::size_t i = 0; i < n; i += 2) {
    uint32_t u = (uint32_t{s[i]} << 8) | s[i + 1];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= n) return false;
      uint32_t low = (uint32_t{s[i + 2]} << 8) | s[i + 3];
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // The reverse of the split in utf8ToUcs2: D83D and DE00 give 0x10000 + 0xF400 + 0x200, or
      // 0x1F600. The extra step of i then passes the low half, which would be refused if read
      // alone.
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else if (u < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (u >> 18)));
      out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  return true;
}

}  // namespace

// src must not point into out, which is emptied first. On false, out may hold part of a result.
bool convert(const char* from, const char* to, const char* src, std::size_t srcLen,
             std::string& out) {
  out.clear();
  Charset f = lookup(from), t = lookup(to);
  if (f == Charset::kUnknown || t == Charset::kUnknown) return false;
  if (f != Charset::kUcs2 && t != Charset::kUcs2) return false;
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  // One side is UCS-2 by now, so equal sets mean both are; the bytes are copied with no check of
  // surrogates.
  if (f == t) {
    if (srcLen % 2 != 0) return false;
    out.assign(src, srcLen);
    return true;
  }
  if (f == Charset::kUtf8) return utf8ToUcs2(s, srcLen, out);
  if (t == Charset::kUtf8) return ucs2ToUtf8(s, srcLen, out);
  if (f == Charset::kLatin1) {
    // ISO 8859-1 bytes are the code points themselves: E9 becomes 00 E9.
    for (std::size_t i = 0; i < srcLen; ++i) putUnit(out, s[i]);
    return true;
  }
  // UCS-2 to ISO 8859-1: units above 0xFF have no byte.
  if (srcLen % 2 != 0) return false;
  for (std::size_t i = 0; i < srcLen; i += 2) {
    if (s[i] != 0) return false;
    out.push_back(static_cast<char>(s[i + 1]));
  }
  return true;
}

}  // namespace unistr_detail
