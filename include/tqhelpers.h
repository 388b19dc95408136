// Clock, text and hash helpers of the core library.
#pragma once

#include <ctime>

#include "tqtypes.h"

// Local date and time with milliseconds (16 bytes).
struct tagTQDATETIME {
  TQSHORT year;    // full year
  TQUSHORT month;  // 1 to 12
  TQUSHORT day;
  TQUSHORT hour;
  TQUSHORT minute;
  TQUSHORT second;
  TQUSHORT milliseconds;
  TQUSHORT reserved;  // always 0
};
static_assert(sizeof(tagTQDATETIME) == 16);

// Size of the text TQGetGMTDateTime writes, terminator included.
constexpr TQULONG TQ_GMT_DATETIME_SIZE = 30;

// The current local date and time; a null record is ignored.
TQ_EXTERN_C TQ_EXPORT void TQGetCurrentDateTime(tagTQDATETIME* out);

// Local broken-down time of t, or of now when t is 0; a null out is ignored.
TQ_EXTERN_C TQ_EXPORT void TQGetTM(time_t t, struct tm* out);

// t in UTC as "Thu,  1-Jan-1970 00:00:00 GMT" into out (30 bytes).  A time
// whose year does not have four digits gives the empty string.
TQ_EXTERN_C TQ_EXPORT void TQGetGMTDateTime(char* out, time_t t);

// 16 times the value of the first character plus that of the second: 0-9,
// a-f and A-F are hexadecimal digits, any other character counts with its
// own (signed) character code.  0 for a null pointer.
TQ_EXTERN_C TQ_EXPORT TQLONG TQTwoHex2Int(const char* two);

// Decodes URL text in place: '+' becomes a blank, '%' and two hexadecimal
// digits the byte they encode; a '%' without two digits is dropped.
TQ_EXTERN_C TQ_EXPORT void TQDecodeURL(char* text);

// Hexadecimal text to at most n bytes, two digits a byte.  0 also when the
// text ends before n bytes (the rest of bytes untouched); 0x80240002 for a
// null text or bytes; 0x8024000d for a text ending inside a pair or a
// character that is not a hexadecimal digit (the bytes before it are kept).
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQStringToBLOB(const char* text, unsigned char* bytes, TQULONG n);

// n bytes to 2n upper-case hexadecimal digits and a NUL (out holds 2n + 1
// bytes).  0, or 0x80240002 for null bytes or out.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQBLOBToString(const unsigned char* bytes, TQULONG n, char* out);

// Writes "lib<base>.so" into out (outSize bytes) and returns its length.  A
// null argument or a buffer too small gives 0 and, where possible, an empty out.
TQ_EXTERN_C TQ_EXPORT TQLONG TQGetLibraryName(const char* base, char* out, TQULONG outSize);

// Copies the password hash of password with salt (TQplatcrypt) into out
// (outSize bytes) and returns out.  When the hash fails, an argument is null
// or the hash does not fit, out is emptied (where possible) and the result is
// null.
TQ_EXTERN_C TQ_EXPORT char* TQCrypt(const char* password, const char* salt, char* out, TQULONG outSize);

// Makes a new password hash of password with a fresh random salt (salted
// SHA-512 crypt, "$6$") into out (outSize bytes) and returns out; null (out
// emptied where possible) when hashing fails or the hash does not fit.  Every
// writer of a stored password uses it; TQCrypt(password, stored) == stored
// checks the result.
TQ_EXTERN_C TQ_EXPORT char* TQCryptNew(const char* password, char* out, TQULONG outSize);

// ELF symbol hash of text, bytes taken as signed characters.  0, or
// 0x80240002 for a null text or out (out unchanged).
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQELFHash(const char* text, TQULONG* out);
