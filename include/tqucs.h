// UCS-2 strings and their UTF-8 form (exported by libnatlang).
//
// A UCS-2 string is an array of native 16-bit units ended by the unit 0;
// lengths and counts are in units.  A character argument is taken as its
// low 16 bits.  Positions returned point into the caller's own string.
//
// The UTF-8 form written and read here encodes every 16-bit unit on its own
// (a surrogate takes three bytes) and writes the unit 0 as the two bytes
// C0 80, so an encoded text never holds a NUL byte before its end.
#pragma once

#include <cwchar>

#include "tqtypes.h"

TQ_EXTERN_C TQ_EXPORT TQULONG TQucslen(const unsigned short* s);
// Copy with the terminator; null when either is null.  dst holds
// TQucslen(src) + 1 units.
TQ_EXTERN_C TQ_EXPORT unsigned short* TQucscpy(unsigned short* dst, const unsigned short* src);
// Copies until the terminator has been copied or n units were written; a
// terminator met first is followed by units 0 up to n in all.  When src has
// n units or more before its terminator no terminator is written.
TQ_EXTERN_C TQ_EXPORT unsigned short* TQucsncpy(unsigned short* dst, const unsigned short* src, TQULONG n);
TQ_EXTERN_C TQ_EXPORT unsigned short* TQucscat(unsigned short* dst, const unsigned short* src);
// TQucsncpy at the terminator of dst.
TQ_EXTERN_C TQ_EXPORT unsigned short* TQucsncat(unsigned short* dst, const unsigned short* src, TQULONG n);
// The low byte of each unit, at most max - 1 bytes, then a NUL.
TQ_EXTERN_C TQ_EXPORT void TQucstoiso8859(const unsigned short* in, char* out, TQULONG max);
// Each byte zero-extended, the terminator included; returns the position
// just past the copied terminator.
TQ_EXTERN_C TQ_EXPORT unsigned short* TQstrtoucscpy(unsigned short* dst, const char* src);
// The low 16 bits of each character, up to and including the first whose
// low 16 bits are 0; returns the position past it.
TQ_EXTERN_C TQ_EXPORT unsigned short* TQwchartoucscpy(unsigned short* dst, const wchar_t* src);
// Each unit zero-extended, the terminator included; returns the position
// past it.
TQ_EXTERN_C TQ_EXPORT wchar_t* TQucstowcharcpy(wchar_t* dst, const unsigned short* src);

// Unit-by-unit comparisons: the difference at the first differing unit.  A
// null argument compares below a string; two nulls are equal.
TQ_EXTERN_C TQ_EXPORT int TQucscmp(const unsigned short* a, const unsigned short* b);
TQ_EXTERN_C TQ_EXPORT int TQucsncmp(const unsigned short* a, const unsigned short* b, TQULONG n);
// The same on the upper-case mapping of each unit.
TQ_EXTERN_C TQ_EXPORT int TQucsicmp(const unsigned short* a, const unsigned short* b);
TQ_EXTERN_C TQ_EXPORT int TQucsnicmp(const unsigned short* a, const unsigned short* b, TQULONG n);

TQ_EXTERN_C TQ_EXPORT unsigned short* TQucschr(const unsigned short* s, unsigned short c);
TQ_EXTERN_C TQ_EXPORT unsigned short* TQucsrchr(const unsigned short* s, unsigned short c);
// Within the first n units (c = 0 finds a terminator among them).
TQ_EXTERN_C TQ_EXPORT unsigned short* TQucsnchr(const unsigned short* s, unsigned short c, TQULONG n);
TQ_EXTERN_C TQ_EXPORT unsigned short* TQucsnrchr(const unsigned short* s, unsigned short c, TQULONG n);
// Null when either is null or empty, or when the needle does not occur.
TQ_EXTERN_C TQ_EXPORT unsigned short* TQucsstr(const unsigned short* haystack, const unsigned short* needle);
TQ_EXTERN_C TQ_EXPORT unsigned short* TQucsrstr(const unsigned short* haystack, const unsigned short* needle);

// A copy to be freed with TQucsrelease (null for null).
TQ_EXTERN_C TQ_EXPORT unsigned short* TQucsdup(const unsigned short* s);
TQ_EXTERN_C TQ_EXPORT void TQucsrelease(unsigned short* s);

// In-place case mapping up to the terminator, or of exactly n units.
TQ_EXTERN_C TQ_EXPORT void TQucstoupper(unsigned short* s);
TQ_EXTERN_C TQ_EXPORT void TQucstolower(unsigned short* s);
TQ_EXTERN_C TQ_EXPORT void TQucsntoupper(unsigned short* s, TQULONG n);
TQ_EXTERN_C TQ_EXPORT void TQucsntolower(unsigned short* s, TQULONG n);

TQ_EXTERN_C TQ_EXPORT unsigned short TQtouupper(unsigned short c);
TQ_EXTERN_C TQ_EXPORT unsigned short TQtoulower(unsigned short c);
TQ_EXTERN_C TQ_EXPORT unsigned short TQtoutitle(unsigned short c);
TQ_EXTERN_C TQ_EXPORT char TQisuupper(unsigned short c);
TQ_EXTERN_C TQ_EXPORT char TQisulower(unsigned short c);
TQ_EXTERN_C TQ_EXPORT char TQisutitlecase(unsigned short c);
TQ_EXTERN_C TQ_EXPORT char TQisudigit(unsigned short c);
TQ_EXTERN_C TQ_EXPORT char TQisudefined(unsigned short c);
TQ_EXTERN_C TQ_EXPORT char TQisucontrol(unsigned short c);
TQ_EXTERN_C TQ_EXPORT char TQisuprintable(unsigned short c);
TQ_EXTERN_C TQ_EXPORT char TQisuletter(unsigned short c);
TQ_EXTERN_C TQ_EXPORT char TQisuspace(unsigned short c);

// ---- UTF-8 form

// Bytes needed to encode exactly n units of s, plus 1 for the terminator.
TQ_EXTERN_C TQ_EXPORT TQLONG TQucs2utfstrlen(const unsigned short* s, TQLONG n);
// Encodes exactly n units (units 0 among them as C0 80) into out, keeping
// one byte for the NUL; a unit whose bytes do not fit ends the text.
// Returns the bytes written before the NUL (0 and nothing written for a
// null out or size 0).
TQ_EXPORT TQLONG TQucs2utf(const unsigned short* s, TQLONG n, char* out, TQLONG size);
// The same into a new[] buffer handed to the caller (delete[]); *out is
// null for a null s or when memory runs out.
TQ_EXPORT TQLONG TQucs2utf(const unsigned short* s, TQLONG n, char** out);
TQ_EXPORT TQLONG TQucs2utf(const unsigned short* s, char** out);
// Decodes one character at *p and advances *p; a bad byte or a cut
// sequence gives 0x80 and a step of one byte (two for a three-byte lead
// whose third byte is bad).
TQ_EXTERN_C TQ_EXPORT unsigned short TQNextUtf2UniChar(char** p);
// The number of characters TQNextUtf2UniChar finds before the NUL.
TQ_EXTERN_C TQ_EXPORT TQLONG TQutfstrlen(const char* s);
// Decodes at most outUnits - 1 characters and writes the terminator (none
// for outUnits 0); returns the units stored.
TQ_EXPORT TQLONG TQutf2ucs(const char* s, unsigned short* out, TQLONG outUnits);
// The same into a new[] buffer handed to the caller (delete[]).
TQ_EXPORT TQLONG TQutf2ucs(const char* s, unsigned short** out);
// 1 when no byte of s is above 0x80.
TQ_EXTERN_C TQ_EXPORT char TQIsSimpleUtf(const char* s);
