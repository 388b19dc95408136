// Text of the HTTP log's text columns.  What a request brings (its path)
// goes into the table as the event log writes caller text (tqlogtext.h):
// controls "\r", "\n", "\t" or "\xHH", the C1 controls and the line and
// paragraph separators "\uHHHH".  A table column is read as UTF-8 text, so
// every byte that is no part of a valid UTF-8 sequence is written "\xHH"
// too, whatever its value: a reader that decodes the column never meets a
// row it cannot read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tqlogtext.h"

namespace tqhttplog_detail {

// Length of the valid UTF-8 sequence at `p` (shortest form, no surrogate,
// at most U+10FFFF), or 0.
inline std::size_t Utf8Length(const unsigned char* p, std::size_t n) {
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
  return len;
}

}  // namespace tqhttplog_detail

// Appends `text` to `out` escaped for an HTTP log text column (may throw
// std::bad_alloc).
inline void TQAppendHTTPLogText(std::string_view text, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t run = 0;  // start of the valid text not yet appended
  for (std::size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    if (const std::size_t len = tqhttplog_detail::Utf8Length(p + i, n - i); len != 0) {
      i += len;
      continue;
    }
    TQAppendLogText(text.data() + run, i - run, out);
    *out += "\\x";
    *out += kHex[p[i] >> 4];
    *out += kHex[p[i] & 0xF];
    run = ++i;
  }
  TQAppendLogText(text.data() + run, n - run, out);
}
