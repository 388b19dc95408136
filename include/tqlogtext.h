// Log text.  Nothing that comes from callers may end a log line or forge
// another, nor reach a terminal as a control: C0 control bytes and DEL are
// written "\r", "\n", "\t" or "\xHH"; a byte 0x80-0x9F that is no part of a
// valid UTF-8 sequence "\xHH"; the C1 controls U+0080-U+009F and the line
// and paragraph separators U+2028 and U+2029 in UTF-8 "\uHHHH".  Every other
// byte stays as it is, backslashes (store key paths) and valid UTF-8
// included.  The event log writes every text so, and message arguments
// (tqmsg.h) are escaped the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tqtypes.h"

// Whether `length` bytes of `text` hold anything to escape.
TQ_EXPORT bool TQLogTextNeedsEscape(const char* text, std::size_t length);
// Appends `length` bytes of `text`, escaped, to `out` (may throw
// std::bad_alloc).
TQ_EXPORT void TQAppendLogText(const char* text, std::size_t length, std::string* out);

// The length of the valid UTF-8 sequence of two to four bytes at `p` (`n`
// > 0 bytes left; shortest form, no surrogate, at most U+10FFFF), its code
// point stored in `*cp` when `cp` is not null; 0 when the bytes there are no
// such sequence (an ASCII byte, a stray continuation byte, an overlong form,
// a surrogate, beyond U+10FFFF, cut).
inline std::size_t TQUtf8SequenceLength(const unsigned char* p, std::size_t n, std::uint32_t* cp = nullptr) {
  const unsigned char c = p[0];
  std::size_t len;
  std::uint32_t v, min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, v = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, v = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (p[i] & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  if (cp != nullptr) *cp = v;
  return len;
}
