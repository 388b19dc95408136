// Message formatting: numbered placeholders of a message text filled from
// typed parameters (tagFormattable).
//
// Placeholders, inside a pattern:
//   "{{"                          a single "{"
//   "{" index ["," style [",..."]] "}"
//                                 parameter `index` (leading blanks allowed,
//                                 trailing characters ignored); the style
//                                 only matters for a date ("datetime",
//                                 "date", "time", matched anywhere in it)
// A "}" outside a placeholder and a "{" without a "}" after it are plain
// text.  A bad index or an unknown parameter type re-emits the placeholder
// as written.  The parameter's own type decides how it is written: text as
// multibyte text of the process locale, floating-point numbers with "%lf",
// integers with "%ld", dates with the locale's date and time representations.
//
// Text is widened to wchar_t in the process's locale (LC_CTYPE), formatted,
// and narrowed back to a new multibyte string that the caller delete[]s.
#pragma once

#include <cwchar>

#include "tqnls.h"

// A growable wide-character text.  When memory runs out the buffer becomes
// invalid: every later operation does nothing and the conversions give null.
class TQ_EXPORT WideCharBuffer {
 public:
  WideCharBuffer();
  explicit WideCharBuffer(const wchar_t* text);
  ~WideCharBuffer();
  WideCharBuffer(const WideCharBuffer&) = delete;
  WideCharBuffer& operator=(const WideCharBuffer&) = delete;

  // Sets the length to n characters (n >= 1), growing as needed; the content
  // up to the old length is kept.
  void resize(TQLONG n);
  // A NUL-terminated wide string (nothing for null or empty).
  void append(const wchar_t* text);
  // count characters from text + start (nothing for count <= 0).
  void append(const wchar_t* text, TQLONG start, TQLONG count);
  // A multibyte string of the process locale; one that cannot be converted
  // appends nothing.
  void append(const char* text);
  // Each byte of an ASCII string as one wide character.
  void appendascii(const char* text);

  // A new NUL-terminated copy (delete[]), or null.
  wchar_t* toWideString();
  // The content as a new multibyte string of the process locale (delete[]),
  // or null for an invalid buffer or when memory runs out.  A character the
  // locale cannot represent is written as '?'.
  char* toCString();

  void setInvalid();
  bool isValid() const { return valid_ != 0; }
  TQLONG length() const { return length_; }
  TQLONG capacity() const { return capacity_; }
  const wchar_t* data() const { return buffer_; }

  static TQLONG lengthOf(const wchar_t* text);
  // Copies n characters; the ranges may overlap.
  static void copy(wchar_t* dst, const wchar_t* src, TQLONG n);

 private:
  // Makes room for n characters; false (and invalid) when memory runs out.
  bool ensure(TQLONG n);

  wchar_t* buffer_ = nullptr;
  TQLONG length_ = 0;
  TQLONG capacity_ = 0;
  TQLONG valid_ = 1;
};

// Formats pattern with count parameters into a new multibyte string (*out;
// null when memory runs out).  With no parameters the pattern is only
// converted: placeholders and "{{" stay as they are.
TQ_EXPORT void FormatMsg(const wchar_t* pattern, TQULONG count, tagFormattable* params, char** out);
// FormatMsg of a pattern of `length` ASCII bytes with at least one
// parameter, done on bytes in a UTF-8 locale: the same text, without the
// round trip through wide characters.  False, with *out untouched, when the
// wide formatting must do it (another locale, a date or unknown parameter,
// no parameters, no memory).
bool FormatMsgAscii(const char* pattern, std::size_t length, TQULONG count, tagFormattable* params, char** out);
// Formats one placeholder: text is its inside (length characters, without
// the braces).
TQ_EXPORT void FormatParameter(const wchar_t* text, TQLONG length, int count, tagFormattable* params,
                               WideCharBuffer* out);
// *out = a new wide string (delete[]) converted from multibyte text of the
// process locale; empty for null or empty text or when the text cannot be
// converted; null when memory runs out.
TQ_EXPORT void TQmbstowcs(const char* text, wchar_t** out);

// The NLS module's message formatting.  Both forms write a new multibyte
// string (delete[]) into *out and return 0; the locale is not used.
//
// A multibyte pattern of the process locale.  0x80240002 for a null out,
// 0x80240008 when memory runs out and 0x80240001 when the pattern cannot be
// converted (*out null for both).
TQ_EXPORT TQSTATUS TQNLSFormatMsg(ITQModuleNLS* module, const char* pattern, TQULONG count, tagFormattable* params,
                                  ITQLocale* locale, char** out);
// A UCS-2 pattern (native units; length units, or up to the unit 0 when
// length is negative), as a message database holds its texts.  A leading
// TAB is skipped.  When the server runs INTERNATIONAL (TQIsInternational)
// and the pattern has a unit above 0x80, the pattern goes through the
// module's platform charset (each unit's low byte when that fails or module
// is null); otherwise every unit is one character.  0x80240002 for a null
// out, 0x80240008 when memory runs out (*out null).
TQ_EXPORT TQSTATUS TQNLSFormatMsgUCS(ITQModuleNLS* module, const unsigned short* pattern, TQLONG length,
                                     TQULONG count, tagFormattable* params, ITQLocale* locale, char** out);
