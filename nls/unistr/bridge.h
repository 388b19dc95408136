// Inside libunistr only: the charset conversion edge and the ICU bridge.
#pragma once

#include <cstddef>
#include <string>

#include <unicode/unistr.h>

#include "unistr.h"

namespace unistr_detail {

// The UCS-2 side of every conversion: big-endian 16-bit units.
inline constexpr const char* kUcs2Name = "ISO-10646-UCS-2";

// Converts srcLen bytes from the charset `from` into the charset `to`; one
// of the two is kUcs2Name.  Returns true with the bytes in out (no
// terminator), false when the pair has no converter or the input cannot be
// converted.
bool convert(const char* from, const char* to, const char* src, std::size_t srcLen, std::string& out);

icu::UnicodeString toIcu(const UnicodeString& text);
UnicodeString fromIcu(const icu::UnicodeString& text);

// The status of the formats for an ICU error code.
short formatStatus(int icuStatus);

}  // namespace unistr_detail
