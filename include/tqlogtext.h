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
#include <string>

#include "tqtypes.h"

// Whether `length` bytes of `text` hold anything to escape.
TQ_EXPORT bool TQLogTextNeedsEscape(const char* text, std::size_t length);
// Appends `length` bytes of `text`, escaped, to `out` (may throw
// std::bad_alloc).
TQ_EXPORT void TQAppendLogText(const char* text, std::size_t length, std::string* out);
