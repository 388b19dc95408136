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
    if (const std::size_t len = TQUtf8SequenceLength(p + i, n - i); len != 0) {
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
