// Message formatting over wide characters of the process locale.
#include "msgformat.h"

#include <langinfo.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "nlslib.h"
#include "tqstatus.h"
#include "nls/unistr/unistr.h"

namespace {

constexpr TQLONG kInitialCharacters = 32;

// Whether the process locale's charset is UTF-8: its conversions are then
// done here, with the same results as the C library's, without a call per
// character.
bool Utf8Locale() {
  const char* cs = nl_langinfo(CODESET);
  return cs != nullptr && std::strcmp(cs, "UTF-8") == 0;
}

// One character of UTF-8 at `s`, of at most `avail` bytes, as the C library
// reads it: no overlong forms or surrogates; like the C library, the old
// five- and six-byte forms and values above U+10FFFF (up to 0x7FFFFFFF) are
// read.  Its length in bytes, with the character in *out; 0 when the bytes
// are not UTF-8 (a NUL ends a sequence as any other non-continuation byte).
int ReadUtf8(const unsigned char* s, std::size_t avail, unsigned* out) {
  unsigned c = *s;
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  int extra;
  unsigned min;
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1, min = 0x80, c &= 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2, min = 0x800, c &= 0x0F;
  } else if (c >= 0xF0 && c <= 0xF7) {
    extra = 3, min = 0x10000, c &= 0x07;
  } else if (c >= 0xF8 && c <= 0xFB) {
    extra = 4, min = 0x200000, c &= 0x03;
  } else if (c >= 0xFC && c <= 0xFD) {
    extra = 5, min = 0x4000000, c &= 0x01;
  } else {
    return 0;
  }
  if (avail <= static_cast<std::size_t>(extra)) return 0;
  for (int i = 1; i <= extra; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (s[i] & 0x3F);
  }
  if (c < min || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *out = c;
  return extra + 1;
}

// The NUL-terminated UTF-8 text `s` widened.  Returns the characters
// written to out (which holds at least strlen(s) of them), or -1 when s is
// not UTF-8.
long DecodeUtf8(const unsigned char* s, wchar_t* out) {
  long n = 0;
  while (*s != 0) {
    unsigned c;
    const int k = ReadUtf8(s, SIZE_MAX, &c);
    if (k == 0) return -1;
    out[n++] = static_cast<wchar_t>(c);
    s += k;
  }
  return n;
}

// One character as UTF-8, as the C library writes it (values above
// U+10FFFF in the old longer forms); 0 for a value it cannot carry.
size_t EncodeUtf8(wchar_t wc, char* out) {
  auto c = static_cast<uint32_t>(wc);
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c >= 0xD800 && c <= 0xDFFF) return 0;
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  if (c > 0x7FFFFFFF) return 0;
  size_t n = c < 0x200000 ? 4 : c < 0x4000000 ? 5 : 6;
  static const unsigned char lead[] = {0, 0, 0, 0, 0xF0, 0xF8, 0xFC};
  for (size_t i = n - 1; i > 0; --i) {
    out[i] = static_cast<char>(0x80 | (c & 0x3F));
    c >>= 6;
  }
  out[0] = static_cast<char>(lead[n] | c);
  return n;
}

char* NewEmptyString() {
  char* s = new (std::nothrow) char[1];
  if (s != nullptr) s[0] = '\0';
  return s;
}

const wchar_t* FindChar(const wchar_t* p, const wchar_t* end, wchar_t c) {
  for (; p < end; ++p) {
    if (*p == c) return p;
  }
  return nullptr;
}

bool Contains(const wchar_t* text, TQLONG length, const wchar_t* needle) {
  TQLONG n = static_cast<TQLONG>(std::wcslen(needle));
  for (TQLONG i = 0; i + n <= length; ++i) {
    if (std::wmemcmp(text + i, needle, n) == 0) return true;
  }
  return false;
}

// Parses the index field as "%d" would (leading blanks, an optional sign,
// digits, anything after ignored).  -1 when it does not parse or does not
// fit.
// The usual field is a few ASCII digits alone: its value, read directly,
// or -1 when it is anything else.
template <typename Char, typename Length>
long PlainDigits(const Char* text, Length length) {
  if (!(length > 0) || length > 9) return -1;
  long v = 0;
  for (Length i = 0; i < length; ++i) {
    if (text[i] < Char('0') || text[i] > Char('9')) return -1;
    v = v * 10 + (text[i] - Char('0'));
  }
  return v;
}

long ParseIndex(const wchar_t* text, TQLONG length) {
  if (const long v = PlainDigits(text, length); v >= 0) return v;
  // Narrow the field in the process locale, character by character, so no
  // terminator is needed in the source.  Short ASCII fields (the usual
  // "0", " 12") need no conversion.
  char small[16];
  std::string narrow;
  const char* s = small;
  bool ascii = length < static_cast<TQLONG>(sizeof small);
  for (TQLONG i = 0; ascii && i < length; ++i) {
    if (text[i] <= 0 || text[i] >= 0x80) ascii = false;
    small[i] = static_cast<char>(text[i]);
  }
  if (ascii) {
    small[length] = '\0';
  } else {
    std::mbstate_t st{};
    char bytes[MB_LEN_MAX];
    for (TQLONG i = 0; i < length; ++i) {
      size_t n = std::wcrtomb(bytes, text[i], &st);
      if (n == static_cast<size_t>(-1)) return -1;
      narrow.append(bytes, n);
    }
    s = narrow.c_str();
  }
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (end == s || errno == ERANGE || v < 0 || v > INT_MAX) return -1;
  return v;
}

void Reemit(const wchar_t* text, TQLONG length, WideCharBuffer* out) {
  out->appendascii("{");
  out->append(text, 0, length);
  out->appendascii("}");
}

// Writes a date parameter; false when the value is not a time the platform
// can break down.
bool AppendDate(double value, const wchar_t* style, TQLONG styleLength, WideCharBuffer* out) {
  double secs = std::trunc(value / 1000.0);
  if (!std::isfinite(secs) || std::fabs(secs) > 1e15) return false;
  std::time_t t = secs == 0 ? std::time(nullptr) : static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return false;
  const wchar_t* format = L"%c";
  if (style != nullptr && !Contains(style, styleLength, L"datetime")) {
    if (Contains(style, styleLength, L"date")) {
      format = L"%x";
    } else if (Contains(style, styleLength, L"time")) {
      format = L"%X";
    }
  }
  wchar_t text[128];
  size_t n = std::wcsftime(text, 128, format, &tm);
  if (n > 0) out->append(text, 0, static_cast<TQLONG>(n));
  return true;
}

// Whether `s` is UTF-8 as DecodeUtf8 reads it: such a text widens and
// narrows back to the same bytes, so that it may be copied as it is.
bool IsUtf8(const unsigned char* s, std::size_t n) {
  for (std::size_t i = 0; i < n;) {
    unsigned c;
    const int k = ReadUtf8(s + i, n - i, &c);
    if (k == 0) return false;
    i += static_cast<std::size_t>(k);
  }
  return true;
}

// ParseIndex of an ASCII field.
long ParseIndexAscii(const char* text, std::size_t length) {
  if (const long v = PlainDigits(text, length); v >= 0) return v;
  const std::string field(text, length);
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(field.c_str(), &end, 10);
  if (end == field.c_str() || errno == ERANGE || v < 0 || v > INT_MAX) return -1;
  return v;
}

// The text being formatted: on the stack while it is short.
class ByteText {
 public:
  void append(const char* p, std::size_t n) {
    if (!spilled_ && length_ + n <= sizeof small_) {
      std::memcpy(small_ + length_, p, n);
      length_ += n;
      return;
    }
    if (!spilled_) {
      large_.assign(small_, length_);
      spilled_ = true;
    }
    large_.append(p, n);
    length_ += n;
  }
  void append(const char* from, const char* to) { append(from, std::size_t(to - from)); }
  // A new NUL-terminated copy (delete[]); null without memory.
  char* release() const {
    auto* s = new (std::nothrow) char[length_ + 1];
    if (s == nullptr) return nullptr;
    if (length_ != 0) std::memcpy(s, spilled_ ? large_.data() : small_, length_);
    s[length_] = '\0';
    return s;
  }

 private:
  char small_[512];
  std::size_t length_ = 0;
  bool spilled_ = false;
  std::string large_;
};

}  // namespace

bool FormatMsgAscii(const char* pattern, std::size_t length, TQULONG count, tagFormattable* params, char** out) {
  if (out == nullptr || pattern == nullptr || length == 0 || count == 0 || params == nullptr || !Utf8Locale()) {
    return false;
  }
  const int n = count > static_cast<TQULONG>(INT_MAX) ? INT_MAX : static_cast<int>(count);
  ByteText text;
  try {
    const char* p = pattern;
    const char* end = pattern + length;
    while (p < end) {
      const char* open = static_cast<const char*>(std::memchr(p, '{', std::size_t(end - p)));
      if (open == nullptr) {
        text.append(p, end);
        break;
      }
      if (open + 1 < end && open[1] == '{') {
        text.append(p, open + 1);
        p = open + 2;
        continue;
      }
      const char* close = static_cast<const char*>(std::memchr(open + 1, '}', std::size_t(end - open - 1)));
      if (close == nullptr) {
        text.append(p, end);
        break;
      }
      text.append(p, open);
      const char* field = open + 1;
      const char* comma = static_cast<const char*>(std::memchr(field, ',', std::size_t(close - field)));
      const long index = ParseIndexAscii(field, std::size_t((comma != nullptr ? comma : close) - field));
      if (index < 0 || index >= n) {
        text.append(open, close + 1);
      } else {
        const tagFormattable& param = params[index];
        char number[512];
        switch (param.type) {
          case TQFORMATTABLE_TEXT:
            if (param.text != nullptr) {
              const std::size_t size = std::strlen(param.text);
              // A text that is not UTF-8 is left out, as its widening fails.
              if (IsUtf8(reinterpret_cast<const unsigned char*>(param.text), size)) text.append(param.text, size);
            }
            break;
          case TQFORMATTABLE_DOUBLE: {
            if (std::snprintf(number, sizeof number, "%lf", param.value) < 0) return false;
            for (const char* c = number; *c != '\0'; ++c) {
              if (static_cast<unsigned char>(*c) >= 0x80) return false;
            }
            text.append(number, std::strlen(number));
            break;
          }
          case TQFORMATTABLE_LONG:
            text.append(number,
                        std::to_chars(number, number + sizeof number, static_cast<long>(param.number)).ptr);
            break;
          default: return false;
        }
      }
      p = close + 1;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  char* s = text.release();
  if (s == nullptr) return false;
  *out = s;
  return true;
}

namespace {

// FormatMsgAscii of a wide pattern whose characters are all ASCII.
bool FormatMsgNarrow(const wchar_t* pattern, const wchar_t* end, TQULONG count, tagFormattable* params,
                     char** out) {
  const std::size_t length = static_cast<std::size_t>(end - pattern);
  char small[256];
  std::string large;
  char* bytes = small;
  if (length > sizeof small) {
    try {
      large.resize(length);
    } catch (const std::bad_alloc&) {
      return false;
    }
    bytes = large.data();
  }
  for (std::size_t i = 0; i < length; ++i) {
    const wchar_t c = pattern[i];
    if (c <= 0 || c >= 0x80) return false;
    bytes[i] = static_cast<char>(c);
  }
  return FormatMsgAscii(bytes, length, count, params, out);
}

}  // namespace

// ---------------------------------------------------------------------------
// WideCharBuffer

WideCharBuffer::WideCharBuffer() { ensure(kInitialCharacters); }

WideCharBuffer::WideCharBuffer(const wchar_t* text) {
  ensure(kInitialCharacters);
  append(text);
}

WideCharBuffer::~WideCharBuffer() { delete[] buffer_; }

bool WideCharBuffer::ensure(TQLONG n) {
  if (!valid_) return false;
  if (n <= capacity_) return true;
  long long want = (3LL * n) / 2 + 64;
  if (want > INT32_MAX / static_cast<long long>(sizeof(wchar_t))) {
    setInvalid();
    return false;
  }
  auto* grown = new (std::nothrow) wchar_t[static_cast<size_t>(want)];
  if (grown == nullptr) {
    setInvalid();
    return false;
  }
  if (length_ > 0) copy(grown, buffer_, length_);
  delete[] buffer_;
  buffer_ = grown;
  capacity_ = static_cast<TQLONG>(want);
  return true;
}

void WideCharBuffer::setInvalid() {
  delete[] buffer_;
  buffer_ = nullptr;
  length_ = 0;
  capacity_ = 0;
  valid_ = 0;
}

void WideCharBuffer::resize(TQLONG n) {
  if (n < 1 || !valid_) return;
  if (!ensure(n)) return;
  // Characters beyond the old length read as NUL until they are written.
  for (TQLONG i = length_; i < n; ++i) buffer_[i] = L'\0';
  length_ = n;
}

void WideCharBuffer::append(const wchar_t* text) { append(text, 0, lengthOf(text)); }

void WideCharBuffer::append(const wchar_t* text, TQLONG start, TQLONG count) {
  if (text == nullptr || count <= 0 || !valid_) return;
  if (count > INT32_MAX - length_) {
    setInvalid();
    return;
  }
  if (!ensure(length_ + count)) return;
  copy(buffer_ + length_, text + start, count);
  length_ += count;
}

void WideCharBuffer::append(const char* text) {
  if (text == nullptr || *text == '\0' || !valid_) return;
  if (Utf8Locale()) {
    size_t bytes = std::strlen(text);
    if (bytes > static_cast<size_t>(INT32_MAX - length_)) {
      setInvalid();
      return;
    }
    // At most one character per byte: decode straight into the buffer.
    if (!ensure(length_ + static_cast<TQLONG>(bytes))) return;
    long got = DecodeUtf8(reinterpret_cast<const unsigned char*>(text), buffer_ + length_);
    if (got > 0) length_ += static_cast<TQLONG>(got);
    return;
  }
  size_t n = std::mbstowcs(nullptr, text, 0);
  if (n == static_cast<size_t>(-1)) return;
  if (n >= static_cast<size_t>(INT32_MAX)) {
    setInvalid();
    return;
  }
  auto* wide = new (std::nothrow) wchar_t[n + 1];
  if (wide == nullptr) {
    setInvalid();
    return;
  }
  std::mbstowcs(wide, text, n + 1);
  append(wide, 0, static_cast<TQLONG>(n));
  delete[] wide;
}

void WideCharBuffer::appendascii(const char* text) {
  if (text == nullptr || !valid_) return;
  size_t n = std::strlen(text);
  if (n == 0) return;
  if (n > static_cast<size_t>(INT32_MAX - length_)) {
    setInvalid();
    return;
  }
  if (!ensure(length_ + static_cast<TQLONG>(n))) return;
  for (size_t i = 0; i < n; ++i) buffer_[length_ + i] = static_cast<unsigned char>(text[i]);
  length_ += static_cast<TQLONG>(n);
}

wchar_t* WideCharBuffer::toWideString() {
  if (!valid_) return nullptr;
  auto* s = new (std::nothrow) wchar_t[static_cast<size_t>(length_) + 1];
  if (s == nullptr) return nullptr;
  if (length_ > 0) copy(s, buffer_, length_);
  s[length_] = L'\0';
  return s;
}

char* WideCharBuffer::toCString() {
  if (!valid_) return nullptr;
  size_t size = 6 * static_cast<size_t>(length_) + 1;
  auto* s = new (std::nothrow) char[size];
  if (s == nullptr) return nullptr;
  // Character by character, so that a NUL inside the text or a character
  // the locale cannot write does not cut the rest off.
  size_t used = 0;
  if (Utf8Locale()) {
    // Written in place: at most six bytes per character fit the size.
    for (TQLONG i = 0; i < length_; ++i) {
      const wchar_t c = buffer_[i];
      if (c == L'\0') break;
      if (c > 0 && c < 0x80) {
        s[used++] = static_cast<char>(c);
        continue;
      }
      size_t n = EncodeUtf8(c, s + used);
      if (n == 0) {
        s[used] = '?';
        n = 1;
      }
      used += n;
    }
    s[used] = '\0';
    return s;
  }
  std::mbstate_t st{};
  char bytes[MB_LEN_MAX];
  for (TQLONG i = 0; i < length_; ++i) {
    if (buffer_[i] == L'\0') break;
    size_t n = std::wcrtomb(bytes, buffer_[i], &st);
    if (n == static_cast<size_t>(-1)) {
      st = std::mbstate_t{};
      bytes[0] = '?';
      n = 1;
    }
    if (used + n >= size) break;
    std::memcpy(s + used, bytes, n);
    used += n;
  }
  s[used] = '\0';
  return s;
}

TQLONG WideCharBuffer::lengthOf(const wchar_t* text) {
  if (text == nullptr) return 0;
  size_t n = std::wcslen(text);
  return n > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<TQLONG>(n);
}

void WideCharBuffer::copy(wchar_t* dst, const wchar_t* src, TQLONG n) {
  if (n > 0) std::wmemmove(dst, src, static_cast<size_t>(n));
}

// ---------------------------------------------------------------------------
// Formatting

void TQmbstowcs(const char* text, wchar_t** out) {
  if (out == nullptr) return;
  size_t len = text != nullptr ? std::strlen(text) : 0;
  auto* wide = new (std::nothrow) wchar_t[len + 3];
  *out = wide;
  if (wide == nullptr) return;
  wide[0] = L'\0';
  if (len == 0) return;
  size_t n = std::mbstowcs(wide, text, len + 3);
  if (n == static_cast<size_t>(-1)) {
    std::fputs("Could not convert multibyte to unichar \n", stdout);
    wide[0] = L'\0';
    return;
  }
  wide[n < len + 3 ? n : len + 2] = L'\0';
}

void FormatParameter(const wchar_t* text, TQLONG length, int count, tagFormattable* params, WideCharBuffer* out) {
  if (out == nullptr || text == nullptr || length < 0) return;
  const wchar_t* end = text + length;
  const wchar_t* comma = FindChar(text, end, L',');
  TQLONG indexLength = comma != nullptr ? static_cast<TQLONG>(comma - text) : length;
  const wchar_t* style = nullptr;
  TQLONG styleLength = 0;
  if (comma != nullptr) {
    style = comma + 1;
    const wchar_t* second = FindChar(style, end, L',');
    styleLength = static_cast<TQLONG>((second != nullptr ? second : end) - style);
  }

  long index = ParseIndex(text, indexLength);
  if (index < 0 || index >= count || params == nullptr) {
    Reemit(text, length, out);
    return;
  }
  const tagFormattable& p = params[index];
  char number[512];
  switch (p.type) {
    case TQFORMATTABLE_TEXT:
      if (p.text != nullptr) out->append(p.text);
      break;
    case TQFORMATTABLE_DOUBLE:
      std::snprintf(number, sizeof number, "%lf", p.value);
      out->appendascii(number);
      break;
    case TQFORMATTABLE_LONG:
      // The digits "%ld" prints, without the formatted print.
      *std::to_chars(number, number + sizeof number - 1, static_cast<long>(p.number)).ptr = '\0';
      out->appendascii(number);
      break;
    case TQFORMATTABLE_DATE:
      // A value the platform cannot break down into a time is re-emitted.
      if (!AppendDate(p.value, style, styleLength, out)) Reemit(text, length, out);
      break;
    default:
      std::fputs("Unknown type received in TQFORMATTABLE\n", stdout);
      Reemit(text, length, out);
      break;
  }
}

void FormatMsg(const wchar_t* pattern, TQULONG count, tagFormattable* params, char** out) {
  if (out == nullptr) return;
  *out = nullptr;
  if (pattern == nullptr || *pattern == L'\0') {
    *out = NewEmptyString();
    return;
  }
  if (count == 0 || params == nullptr) {
    // Converted as a formatted result is: the whole text, whatever the
    // width of its characters in the locale's charset.
    WideCharBuffer plain(pattern);
    *out = plain.toCString();
    return;
  }
  int n = count > static_cast<TQULONG>(INT_MAX) ? INT_MAX : static_cast<int>(count);
  const wchar_t* end = pattern + WideCharBuffer::lengthOf(pattern);
  if (Utf8Locale() && FormatMsgNarrow(pattern, end, count, params, out)) return;
  auto* buffer = new (std::nothrow) WideCharBuffer();
  if (buffer == nullptr) return;
  const wchar_t* p = pattern;
  while (p < end) {
    const wchar_t* open = FindChar(p, end, L'{');
    if (open == nullptr) {
      buffer->append(p, 0, static_cast<TQLONG>(end - p));
      break;
    }
    if (open + 1 < end && open[1] == L'{') {
      buffer->append(p, 0, static_cast<TQLONG>(open + 1 - p));
      p = open + 2;
      continue;
    }
    const wchar_t* close = FindChar(open + 1, end, L'}');
    if (close == nullptr) {
      buffer->append(p, 0, static_cast<TQLONG>(end - p));
      break;
    }
    buffer->append(p, 0, static_cast<TQLONG>(open - p));
    FormatParameter(open + 1, static_cast<TQLONG>(close - open - 1), n, params, buffer);
    p = close + 1;
  }
  *out = buffer->toCString();
  delete buffer;
}

// ---------------------------------------------------------------------------
// The NLS module's two forms

TQSTATUS TQNLSFormatMsg(ITQModuleNLS* /*module*/, const char* pattern, TQULONG count, tagFormattable* params,
                        ITQLocale* /*locale*/, char** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (pattern == nullptr || *pattern == '\0') {
    *out = NewEmptyString();
    return *out != nullptr ? TQ_S_OK : TQ_E_OUTOFMEMORY;
  }
  size_t len = std::strlen(pattern);
  auto* wide = new (std::nothrow) wchar_t[len + 2];
  if (wide == nullptr) return TQ_E_OUTOFMEMORY;
  size_t n = Utf8Locale() ? static_cast<size_t>(DecodeUtf8(reinterpret_cast<const unsigned char*>(pattern), wide))
                          : std::mbstowcs(wide, pattern, len + 2);
  if (n == static_cast<size_t>(-1)) {
    delete[] wide;
    return TQ_E_NOTREAD;
  }
  wide[n < len + 2 ? n : len + 1] = L'\0';
  FormatMsg(wide, count, params, out);
  delete[] wide;
  return TQ_S_OK;
}

TQSTATUS TQNLSFormatMsgUCS(ITQModuleNLS* module, const unsigned short* pattern, TQLONG length, TQULONG count,
                           tagFormattable* params, ITQLocale* /*locale*/, char** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (pattern == nullptr) {
    length = 0;
  } else if (length < 0) {
    length = 0;
    while (pattern[length] != 0 && length < INT32_MAX - 1) ++length;
  }
  auto* wide = new (std::nothrow) wchar_t[static_cast<size_t>(length) + 1];
  if (wide == nullptr) return TQ_E_OUTOFMEMORY;
  const unsigned short* units = pattern;
  TQLONG n = length;
  if (n > 0 && units[0] == 0x0009) {
    ++units;
    --n;
  }

  bool done = false;
  bool wideUnits = false;
  for (TQLONG i = 0; i < n && !wideUnits; ++i) wideUnits = units[i] > 0x80;
  if (wideUnits && TQIsInternational()) {
    // Through the module's platform charset, so that the text reads as
    // multibyte text of the process locale.
    char charset[256] = {0};
    if (module != nullptr && TQ_SUCCEEDED(module->GetPlatformCharsetName(charset, sizeof charset)) &&
        charset[0] != '\0' && n < INT32_MAX / 6) {
      UnicodeString text(units, n);
      TQLONG size = 6 * n + 1;
      auto* bytes = new (std::nothrow) char[static_cast<size_t>(size)];
      if (bytes != nullptr && NLS_CharFromUnicodeString(&text, bytes, size, charset) == 1) {
        wchar_t* converted = nullptr;
        TQmbstowcs(bytes, &converted);
        // An empty result from a non-empty pattern means the widening failed.
        if (converted != nullptr && (converted[0] != L'\0' || bytes[0] == '\0')) {
          delete[] wide;
          wide = converted;
          done = true;
        } else {
          delete[] converted;
        }
      }
      delete[] bytes;
    }
    if (!done) {
      for (TQLONG i = 0; i < n; ++i) wide[i] = static_cast<wchar_t>(units[i] & 0xFF);
      wide[n] = L'\0';
      done = true;
    }
  }
  if (!done) {
    for (TQLONG i = 0; i < n; ++i) wide[i] = static_cast<wchar_t>(units[i]);
    wide[n] = L'\0';
  }
  FormatMsg(wide, count, params, out);
  delete[] wide;
  return TQ_S_OK;
}
