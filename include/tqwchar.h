// Wide-character text to the multi-byte text of the process's current
// locale (LC_CTYPE), for modules that hold 32-bit wide strings or 16-bit
// UCS-2 strings.  Result strings come from new[] and the caller delete[]s them.
#pragma once

#include <cwchar>

#include "tqtypes.h"

// *out = a new string converted from in.  A null out does nothing; a null or
// empty in gives a new empty string.  The buffer holds 3n + 3 bytes for n
// characters: a longer conversion is cut at a character boundary within
// 3n + 2 bytes.  A character the locale cannot represent gives the empty
// string.  *out is null only when memory runs out.
TQ_EXTERN_C TQ_EXPORT void TQwcstombs(const wchar_t* in, char** out);

// Number of 16-bit units before the terminating 0 (0 for a null string).
TQ_EXTERN_C TQ_EXPORT TQLONG ucslen(const unsigned short* s);

// Copies src into dst, each unit zero-extended to a wchar_t, the terminator
// included; returns dst + ucslen(src) + 1, or null (nothing copied) when
// either is null.  dst holds ucslen(src) + 1 characters.
TQ_EXTERN_C TQ_EXPORT wchar_t* ucstowcharcpy(wchar_t* dst, const unsigned short* src);

// As TQwcstombs for a UCS-2 string.
TQ_EXTERN_C TQ_EXPORT void TQucstombs(const unsigned short* in, char** out);
