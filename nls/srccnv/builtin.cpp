// The converters built into the conversion library.
#include "builtin.h"

#include <cstdint>
#include <cstring>
#include <atomic>
#include <bit>
#include <new>
#include <string>

#include "builtintables.h"
#include "tqonexit.h"
#include "ucs2bytes.h"

namespace {

constexpr const char* kUCS2 = "ISO-10646-UCS-2";

// The library's module reference, marked when a converter is made.
std::atomic<std::int32_t> gModuleRef{0};
void Init_ResModule() { gModuleRef = 1; }

const resourceMapTable resourceTableBuiltin[] = {{6, "MacRoman", "charconv"}, {0, "", ""}};

// Units are written by their low 16 bits.
using nlsucs2::GetUnit;
using nlsucs2::PutUnit;

bool BadArgs(const unsigned char* dst, const std::int32_t* written, std::int32_t dstLen, const unsigned char* src,
             std::int32_t srcLen, const std::int32_t* consumed, std::int32_t terminator) {
  return dst == nullptr || written == nullptr || consumed == nullptr || src == nullptr || srcLen <= 0 ||
         dstLen < terminator;
}

// The UTF-7 alphabets and character classes, built once.
struct UTF7Tables {
  signed char invbase64[128];
  signed char modified_invbase64[128];
  bool mustshiftsafe[128];
  bool mustshiftopt[128];
  bool directlyEncodable[128];
  bool requiresShift[128];
  UTF7Tables() {
    const char* base64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* modified = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
    const char* direct = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789'(),-./:?";
    const char* optional = "!\"#$%&*;<=>@[]^_`{|}";
    const char* spaces = " \t\r\n\b";
    for (int i = 0; i < 128; ++i) {
      invbase64[i] = -1;
      modified_invbase64[i] = -1;
      mustshiftsafe[i] = true;
      mustshiftopt[i] = true;
      directlyEncodable[i] = i >= 0x20 && i <= 0x7E && i != '&';
      requiresShift[i] = !directlyEncodable[i];
    }
    for (int i = 0; i < 64; ++i) {
      invbase64[static_cast<unsigned char>(base64[i])] = static_cast<signed char>(i);
      modified_invbase64[static_cast<unsigned char>(modified[i])] = static_cast<signed char>(i);
    }
    for (const char* p = direct; *p; ++p)
      mustshiftsafe[static_cast<unsigned char>(*p)] = mustshiftopt[static_cast<unsigned char>(*p)] = false;
    for (const char* p = spaces; *p; ++p)
      mustshiftsafe[static_cast<unsigned char>(*p)] = mustshiftopt[static_cast<unsigned char>(*p)] = false;
    for (const char* p = optional; *p; ++p) mustshiftopt[static_cast<unsigned char>(*p)] = false;
  }
};

const UTF7Tables& Tables() {
  static const UTF7Tables t;  // built by the first converter that needs it
  return t;
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kModifiedBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

}  // namespace

// ---------------------------------------------------------------------------
// Latin-1

TLatin1EncodingConverter::TLatin1EncodingConverter(std::uint8_t direction)
    : TEncodingConverter(direction == kToUnicode ? "ISO_8859-1:1987" : kUCS2,
                         direction == kToUnicode ? kUCS2 : "ISO_8859-1:1987", nullptr, nullptr, nullptr, 2,
                         direction == kToUnicode ? 2 : 1, nullptr, gModuleRef.load(), direction) {}

std::int32_t TLatin1EncodingConverter::ConvertToUnicode(unsigned char* dst, std::int32_t* written,
                                                        std::int32_t dstLen, const unsigned char* src,
                                                        std::int32_t srcLen, std::int32_t* consumed) {
  if (BadArgs(dst, written, dstLen, src, srcLen, consumed, 2)) return NLS_PARAM_ERROR;
  std::int32_t in = 0, out = 0;
  while (in < srcLen && dstLen - out >= 4) {
    PutUnit(dst + out, src[in++]);
    out += 2;
  }
  dst[out] = dst[out + 1] = 0;
  *written = out;
  *consumed = in;
  return in == srcLen ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
}

std::int32_t TLatin1EncodingConverter::ConvertFromUnicode(unsigned char* dst, std::int32_t* written,
                                                          std::int32_t dstLen, const unsigned char* src,
                                                          std::int32_t srcLen, std::int32_t* consumed) {
  if (dst == nullptr || written == nullptr || consumed == nullptr || dstLen < 1 || srcLen < 0 ||
      (src == nullptr && srcLen > 0))
    return NLS_PARAM_ERROR;
  std::int32_t in = 0, out = 0;
  while (srcLen - in >= 2 && dstLen - out >= 2) {
    const std::uint16_t u = GetUnit(src + in);
    // A unit outside Latin-1 has no byte here.
    dst[out++] = u <= 0xFF ? static_cast<unsigned char>(u) : '?';
    in += 2;
  }
  dst[out] = 0;
  *written = out;
  *consumed = in;
  return in == srcLen ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
}

// ---------------------------------------------------------------------------
// UCS-4

TUCS4ToUnicodeConverter::TUCS4ToUnicodeConverter()
    : TEncodingConverter("ISO-10646-UCS-4", kUCS2, nullptr, nullptr, nullptr, 801, 2, nullptr, gModuleRef.load(),
                         kToUnicode) {}

std::int32_t TUCS4ToUnicodeConverter::Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen,
                                              const unsigned char* src, std::int32_t srcLen,
                                              std::int32_t* consumed) {
  if (BadArgs(dst, written, dstLen, src, srcLen, consumed, 2)) return NLS_PARAM_ERROR;
  std::int32_t in = 0, out = 0;
  while (srcLen - in >= 4 && dstLen - out >= 4) {
    const std::uint32_t v = static_cast<std::uint32_t>(src[in]) << 24 |
                            static_cast<std::uint32_t>(src[in + 1]) << 16 |
                            static_cast<std::uint32_t>(src[in + 2]) << 8 | src[in + 3];
    if (v >= 0x10000 && v <= 0x10FFFF) {
      // Beyond the BMP: the value's surrogate pair.
      if (dstLen - out < 6) break;
      PutUnit(dst + out, static_cast<std::uint16_t>(0xD800 + ((v - 0x10000) >> 10)));
      PutUnit(dst + out + 2, static_cast<std::uint16_t>(0xDC00 + ((v - 0x10000) & 0x3FF)));
      out += 4;
    } else {
      // No character beyond U+10FFFF, and a surrogate code point is none.
      const bool bad = v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF);
      PutUnit(dst + out, bad ? std::uint16_t{0xFFFD} : static_cast<std::uint16_t>(v));
      out += 2;
    }
    in += 4;
  }
  dst[out] = dst[out + 1] = 0;
  *written = out;
  *consumed = in;
  if (in == srcLen) return NLS_SUCCESS;
  // A word the end of the text cuts (Finish writes it as U+FFFD); inside a
  // stream it waits, with the result of input left over.
  return fEndOfText && srcLen - in < 4 ? NLS_INPUT_ENDS_IN_SEQUENCE : NLS_RESULT_TRUNCATED;
}

TUnicodeToUCS4Converter::TUnicodeToUCS4Converter()
    : TEncodingConverter(kUCS2, "ISO-10646-UCS-4", nullptr, nullptr, nullptr, 801, 4, nullptr, gModuleRef.load(),
                         kFromUnicode) {}

std::int32_t TUnicodeToUCS4Converter::Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen,
                                              const unsigned char* src, std::int32_t srcLen,
                                              std::int32_t* consumed) {
  if (BadArgs(dst, written, dstLen, src, srcLen, consumed, 4)) return NLS_PARAM_ERROR;
  std::int32_t in = 0, out = 0;
  std::int32_t status = 0;
  while (srcLen - in >= 2 && dstLen - out >= 8) {
    std::uint32_t v = GetUnit(src + in);
    std::int32_t units = 1;
    if (v >= 0xD800 && v <= 0xDBFF && srcLen - in < 4) {
      // A high surrogate that ends the input waits, unconsumed, for its
      // partner; at the end of the text it has none.
      if (!fEndOfText) {
        status = NLS_INPUT_ENDS_IN_SEQUENCE;
        break;
      }
    } else if (v >= 0xD800 && v <= 0xDBFF) {
      const std::uint16_t low = GetUnit(src + in + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
        units = 2;
      }
    }
    // A surrogate without its partner is no character: the substitution.
    if (v >= 0xD800 && v <= 0xDFFF) v = 0xFFFD;
    dst[out] = 0;
    dst[out + 1] = static_cast<unsigned char>(v >> 16);
    dst[out + 2] = static_cast<unsigned char>(v >> 8);
    dst[out + 3] = static_cast<unsigned char>(v & 0xFF);
    out += 4;
    in += 2 * units;
  }
  std::memset(dst + out, 0, 4);
  *written = out;
  *consumed = in;
  if (status != 0) return status;
  return in == srcLen ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
}

// ---------------------------------------------------------------------------
// Escaped Unicode ("\uXXXX" in ASCII text)

TEUCSToUnicodeConverter::TEUCSToUnicodeConverter()
    : TEncodingConverter("ESCAPED_UNICODE", kUCS2, nullptr, nullptr, nullptr, 0, 2, nullptr, gModuleRef.load(),
                         kToUnicode) {
  fFinishMinOutput = 2;
}

namespace {
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

void TEUCSToUnicodeConverter::Reset() { fInEscape = false; }

std::int32_t TEUCSToUnicodeConverter::HeldBytes() const { return fInEscape ? 1 : 0; }

std::int32_t TEUCSToUnicodeConverter::Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen,
                                              const unsigned char* src, std::int32_t srcLen,
                                              std::int32_t* consumed) {
  if (dst == nullptr || written == nullptr || consumed == nullptr || dstLen < 2 || srcLen < 0 ||
      (src == nullptr && srcLen > 0))
    return NLS_PARAM_ERROR;
  std::int32_t in = 0, out = 0;
  while (in < srcLen && dstLen - out >= 4) {
    std::int32_t p;  // the first byte after the escape's "u"
    if (fInEscape) {
      p = in;  // the escape goes on: more "u", or its digits
    } else {
      const unsigned char c = src[in];
      if (c != '\\') {
        PutUnit(dst + out, c);  // bytes 0x80-0xFF stand for U+0080-U+00FF
        out += 2;
        ++in;
        continue;
      }
      if (in + 1 >= srcLen) break;  // a final backslash waits for what follows
      if (src[in + 1] != 'u') {
        if (dstLen - out < 6) break;
        PutUnit(dst + out, '\\');
        PutUnit(dst + out + 2, src[in + 1]);
        out += 4;
        in += 2;
        continue;
      }
      p = in + 2;
    }
    while (p < srcLen && src[p] == 'u') ++p;
    std::uint32_t unit = 0;
    std::int32_t k = 0;
    for (; k < 4 && p + k < srcLen; ++k) {
      const int v = HexValue(src[p + k]);
      if (v < 0) break;
      unit = unit * 16 + static_cast<std::uint32_t>(v);
    }
    if (k == 4) {
      PutUnit(dst + out, static_cast<std::uint16_t>(unit));
      out += 2;
      in = p + 4;
      fInEscape = false;
      continue;
    }
    if (p + k < srcLen) {
      // A byte that is no digit cuts the escape: U+FFFD, and the byte is
      // read again as text (a stray "\u" must not take the quote or "<"
      // after it, nor give U+0000, which ends the text for C-string readers).
      PutUnit(dst + out, 0xFFFD);
      out += 2;
      in = p + k;
      fInEscape = false;
      continue;
    }
    // The input ends inside the escape: it waits for the rest.  Its
    // backslash, one "u" and the digits stay unconsumed; after more than one
    // "u", the backslash and every "u" are taken into the state and only
    // the digits stay.
    if (fInEscape || p - in > 2) {
      fInEscape = true;
      in = p;
    }
    break;
  }
  dst[out] = dst[out + 1] = 0;
  *written = out;
  *consumed = in;
  return in == srcLen ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
}

bool TEUCSToUnicodeConverter::EndOfText(const unsigned char* rest, std::int32_t restLen, std::int32_t /*status*/,
                                        TTextEnd* end) const {
  // What a call leaves at the end of its input: a final backslash, or an
  // escape without its four digits ("\u" and digits, or digits after "u"
  // the state took).  Anything else left over did not fit the output.
  std::int32_t digits = restLen;
  if (!fInEscape) {
    digits = restLen >= 2 && rest[0] == '\\' && rest[1] == 'u' ? restLen - 2 : -1;
  }
  bool allDigits = digits >= 0 && digits < 4;
  for (std::int32_t i = restLen - (allDigits ? digits : 0); allDigits && i < restLen; ++i)
    allDigits = HexValue(rest[i]) >= 0;
  const bool finalBackslash = !fInEscape && restLen == 1 && rest[0] == '\\';
  if (!allDigits && !finalBackslash) return false;
  // A backslash with nothing after it is no escape: the backslash itself,
  // as before any character but "u".  A cut escape is U+FFFD.
  if (finalBackslash) {
    end->unit = 0x5C;
    end->status = NLS_SUCCESS;
  }
  end->reset = true;
  return true;
}

TUnicodeToEUCSConverter::TUnicodeToEUCSConverter()
    : TEncodingConverter(kUCS2, "ESCAPED_UNICODE", nullptr, nullptr, nullptr, 0, 8, nullptr, gModuleRef.load(),
                         kFromUnicode) {}

std::int32_t TUnicodeToEUCSConverter::Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen,
                                              const unsigned char* src, std::int32_t srcLen,
                                              std::int32_t* consumed) {
  if (dst == nullptr || written == nullptr || consumed == nullptr || dstLen < 1 || srcLen < 0 ||
      (src == nullptr && srcLen > 0))
    return NLS_PARAM_ERROR;
  static const char toHex[] = "0123456789ABCDEF";
  std::int32_t in = 0, out = 0;
  while (srcLen - in >= 2 && dstLen - out >= 8) {
    const std::uint16_t u = GetUnit(src + in);
    if (u == 0x09 || u == 0x0A || u == 0x0D || (u >= 0x20 && u <= 0x7E)) {
      dst[out++] = static_cast<unsigned char>(u);
    } else {
      dst[out++] = '\\';
      dst[out++] = 'u';
      dst[out++] = toHex[(u >> 12) & 0xF];
      dst[out++] = toHex[(u >> 8) & 0xF];
      dst[out++] = toHex[(u >> 4) & 0xF];
      dst[out++] = toHex[u & 0xF];
    }
    in += 2;
  }
  dst[out] = 0;
  *written = out;
  *consumed = in;
  return in == srcLen ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
}

// ---------------------------------------------------------------------------
// UTF-8

TUTF8ToUnicodeConverter::TUTF8ToUnicodeConverter()
    : TEncodingConverter("UTF-8", kUCS2, nullptr, nullptr, nullptr, 290, 2, nullptr, gModuleRef.load(),
                         kToUnicode) {}

namespace {

// The range of the first trailing byte after a lead byte; the others are
// always 0x80-0xBF.  Excluding the rest keeps out overlong forms, encoded
// surrogates and values beyond U+10FFFF at the first byte that shows them.
void FirstTrailRange(unsigned char lead, unsigned char* lo, unsigned char* hi) {
  *lo = 0x80;
  *hi = 0xBF;
  if (lead == 0xE0) *lo = 0xA0;
  if (lead == 0xED) *hi = 0x9F;
  if (lead == 0xF0) *lo = 0x90;
  if (lead == 0xF4) *hi = 0x8F;
}

}  // namespace

// Ill-formed input becomes U+FFFD, one for each maximal subpart: a lead
// byte with the trailing bytes that could still have completed it, or a
// byte that starts nothing (a stray trailing byte, C0, C1, F5-FF).  A
// well-formed start cut by the end of the input waits for the next input.
std::int32_t TUTF8ToUnicodeConverter::Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen,
                                              const unsigned char* src, std::int32_t srcLen,
                                              std::int32_t* consumed) {
  if (BadArgs(dst, written, dstLen, src, srcLen, consumed, 2)) return NLS_PARAM_ERROR;
  std::int32_t in = 0, out = 0;
  std::int32_t status = 0;
  // A unit is written only while room for it and the terminator remains.
  while (in < srcLen && dstLen - out >= 4) {
    const unsigned char b = src[in];
    if (b < 0x80) {
      PutUnit(dst + out, b);
      out += 2;
      ++in;
      continue;
    }
    const int trail = b >= 0xC2 && b <= 0xDF ? 1 : b >= 0xE0 && b <= 0xEF ? 2 : b >= 0xF0 && b <= 0xF4 ? 3 : 0;
    if (trail == 0) {
      PutUnit(dst + out, 0xFFFD);
      out += 2;
      ++in;
      continue;
    }
    unsigned char lo, hi;
    FirstTrailRange(b, &lo, &hi);
    std::uint32_t v = b & (trail == 1 ? 0x1Fu : trail == 2 ? 0x0Fu : 0x07u);
    int k = 1;
    for (; k <= trail && in + k < srcLen; ++k) {
      const unsigned char c = src[in + k];
      if (c < lo || c > hi) break;
      v = (v << 6) | (c & 0x3Fu);
      lo = 0x80;
      hi = 0xBF;
    }
    if (k <= trail && in + k == srcLen) {
      status = NLS_INPUT_ENDS_IN_SEQUENCE;  // the rest comes with the next input
      break;
    }
    if (k <= trail) {
      // The lead byte and the trailing bytes before the one that does not fit.
      PutUnit(dst + out, 0xFFFD);
      out += 2;
      in += k;
      continue;
    }
    if (v <= 0xFFFF) {
      PutUnit(dst + out, static_cast<std::uint16_t>(v));
      out += 2;
    } else {
      if (dstLen - out < 6) {
        status = NLS_OUTPUT_FULL_IN_SEQUENCE;
        break;
      }
      PutUnit(dst + out, 0xD800 + ((v - 0x10000) >> 10));
      PutUnit(dst + out + 2, 0xDC00 + ((v - 0x10000) & 0x3FF));
      out += 4;
    }
    in += 1 + trail;
  }
  dst[out] = dst[out + 1] = 0;
  *written = out;
  *consumed = in;
  if (status != 0) return status;
  return in == srcLen ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
}

TUnicodeToUTF8Converter::TUnicodeToUTF8Converter()
    : TEncodingConverter(kUCS2, "UTF-8", nullptr, nullptr, nullptr, 290, 4, nullptr, gModuleRef.load(),
                         kFromUnicode) {}

std::int32_t TUnicodeToUTF8Converter::Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen,
                                              const unsigned char* src, std::int32_t srcLen,
                                              std::int32_t* consumed) {
  if (dst == nullptr || written == nullptr || consumed == nullptr || dstLen < 1 || srcLen < 0 ||
      (src == nullptr && srcLen > 0))
    return NLS_PARAM_ERROR;
  std::int32_t in = 0, out = 0;
  std::int32_t status = 0;
  while (srcLen - in >= 2) {
    // Four ASCII units at once (their high bytes 0, their low bytes below
    // 0x80), with room for them and the terminator: what four turns of the
    // one-byte case below write.  The masks read the bytes in little-endian
    // order.
    while (std::endian::native == std::endian::little && srcLen - in >= 8 && dstLen - out >= 5) {
      std::uint64_t w;
      std::memcpy(&w, src + in, 8);
      if ((w & 0x80FF80FF80FF80FFull) != 0) break;
      dst[out] = static_cast<unsigned char>(w >> 8);
      dst[out + 1] = static_cast<unsigned char>(w >> 24);
      dst[out + 2] = static_cast<unsigned char>(w >> 40);
      dst[out + 3] = static_cast<unsigned char>(w >> 56);
      out += 4;
      in += 8;
    }
    if (srcLen - in < 2) break;
    std::uint32_t v = GetUnit(src + in);
    // One-, two- and three-byte forms with room to spare, the common case.
    if (v < 0x80 && dstLen - out >= 2) {
      dst[out++] = static_cast<unsigned char>(v);
      in += 2;
      continue;
    }
    if (v >= 0x80 && v < 0x800 && dstLen - out >= 3) {
      dst[out] = static_cast<unsigned char>(0xC0 | (v >> 6));
      dst[out + 1] = static_cast<unsigned char>(0x80 | (v & 0x3F));
      out += 2;
      in += 2;
      continue;
    }
    if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF) && dstLen - out >= 4) {
      dst[out] = static_cast<unsigned char>(0xE0 | (v >> 12));
      dst[out + 1] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
      dst[out + 2] = static_cast<unsigned char>(0x80 | (v & 0x3F));
      out += 3;
      in += 2;
      continue;
    }
    std::int32_t units = 1;
    if (v >= 0xD800 && v <= 0xDBFF && srcLen - in < 4) {
      // A high surrogate that ends the input waits, unconsumed, for its
      // partner in the next call; at the end of the text it has none.
      if (!fEndOfText) {
        status = NLS_INPUT_ENDS_IN_SEQUENCE;
        break;
      }
    } else if (v >= 0xD800 && v <= 0xDBFF) {
      const std::uint16_t low = GetUnit(src + in + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
        units = 2;
      }
    }
    // A surrogate without its partner in the input has no UTF-8 form: its
    // own value would give bytes (ED A0 80 ...) that no UTF-8 reader takes.
    if (v >= 0xD800 && v <= 0xDFFF) v = 0xFFFD;
    const std::int32_t n = v < 0x80 ? 1 : v < 0x800 ? 2 : v < 0x10000 ? 3 : 4;
    if (dstLen - out < n + 1) {  // one byte stays for the terminator
      status = NLS_INPUT_ENDS_IN_SEQUENCE;
      break;
    }
    switch (n) {
      case 1: dst[out] = static_cast<unsigned char>(v); break;
      case 2:
        dst[out] = static_cast<unsigned char>(0xC0 | (v >> 6));
        dst[out + 1] = static_cast<unsigned char>(0x80 | (v & 0x3F));
        break;
      case 3:
        dst[out] = static_cast<unsigned char>(0xE0 | (v >> 12));
        dst[out + 1] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
        dst[out + 2] = static_cast<unsigned char>(0x80 | (v & 0x3F));
        break;
      default:
        dst[out] = static_cast<unsigned char>(0xF0 | (v >> 18));
        dst[out + 1] = static_cast<unsigned char>(0x80 | ((v >> 12) & 0x3F));
        dst[out + 2] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
        dst[out + 3] = static_cast<unsigned char>(0x80 | (v & 0x3F));
        break;
    }
    out += n;
    in += 2 * units;
  }
  dst[out] = 0;
  *written = out;
  *consumed = in;
  if (status != 0) return status;
  return in == srcLen ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
}

// ---------------------------------------------------------------------------
// UTF-7 and modified UTF-7, to UCS-2

TUTF7ToUnicodeConverter::TUTF7ToUnicodeConverter() : TUTF7ToUnicodeConverter("UNICODE-1-1-UTF-7", 547, 2, false) {}

TUTF7ToUnicodeConverter::TUTF7ToUnicodeConverter(const char* fromName, std::uint16_t charsetId,
                                                 std::uint16_t sizeFactor, bool modified)
    : TEncodingConverter(fromName, kUCS2, nullptr, nullptr, nullptr, charsetId, sizeFactor, nullptr,
                         gModuleRef.load(), kToUnicode),
      fModified(modified) {
  fFinishMinOutput = 2;
  Tables();
}

TModifiedUTF7ToUnicodeConverter::TModifiedUTF7ToUnicodeConverter()
    : TUTF7ToUnicodeConverter("IMAP-MODIFIED-UTF-7", 290, 6, true) {}

void TUTF7ToUnicodeConverter::Reset() {
  fShifted = false;
  fRunEmpty = false;
  fRunWrote = false;
  fBits = 0;
  fBitCount = 0;
}

std::int32_t TUTF7ToUnicodeConverter::Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen,
                                              const unsigned char* src, std::int32_t srcLen,
                                              std::int32_t* consumed) {
  if (BadArgs(dst, written, dstLen, src, srcLen, consumed, 2)) return NLS_PARAM_ERROR;
  const UTF7Tables& t = Tables();
  const signed char* inv = fModified ? t.modified_invbase64 : t.invbase64;
  const unsigned char open = fModified ? '&' : '+';
  std::int32_t in = 0, out = 0;
  bool invalid = false;
  std::int32_t status = 0;
  while (in < srcLen) {
    const unsigned char c = src[in];
    if (!fShifted) {
      if (c == open) {
        fShifted = true;
        fRunEmpty = true;
        fRunWrote = false;
        fBits = 0;
        fBitCount = 0;
        ++in;
        continue;
      }
      if (dstLen - out < 4) break;
      PutUnit(dst + out, c);
      out += 2;
      if (c >= 0x80) invalid = true;
      ++in;
      continue;
    }
    const int v = c < 0x80 ? inv[c] : -1;
    if (v >= 0) {
      if (fBitCount + 6 >= 16 && dstLen - out < 4) {
        status = NLS_OUTPUT_FULL_IN_SEQUENCE;
        break;
      }
      fBits = (fBits << 6) | static_cast<std::uint32_t>(v);
      fBitCount += 6;
      fRunEmpty = false;
      if (fBitCount >= 16) {
        fBitCount -= 16;
        PutUnit(dst + out, (fBits >> fBitCount) & 0xFFFF);
        out += 2;
        fRunWrote = true;
        fBits &= (1u << fBitCount) - 1;
      }
      ++in;
      continue;
    }
    // Any other character ends the run.
    const bool absorbed = c == '-' || (fModified && c == '&');
    if (fRunEmpty && c == '-') {
      if (dstLen - out < 4) break;
      PutUnit(dst + out, open);  // "+-" or "&-" stands for the opener itself
      out += 2;
    } else {
      if (!fRunWrote) invalid = true;
      if (fBits != 0) invalid = true;
    }
    fShifted = false;
    fBits = 0;
    fBitCount = 0;
    if (absorbed) ++in;
  }
  dst[out] = dst[out + 1] = 0;
  *written = out;
  *consumed = in;
  if (status != 0) return status;
  if (invalid) return NLS_INVALID_INPUT;
  return in == srcLen ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
}

std::int32_t TUTF7ToUnicodeConverter::HeldBytes() const { return fShifted && (fModified || fBits != 0) ? 1 : 0; }

bool TUTF7ToUnicodeConverter::EndOfText(const unsigned char* /*rest*/, std::int32_t restLen, std::int32_t status,
                                        TTextEnd* end) const {
  // What did not fit waits; the end of the text ends the run.  An IMAP run
  // must end with "-", and bits of a unit not yet whole are a cut unit:
  // U+FFFD for either.  A UTF-7 run that wrote nothing is invalid, as where
  // a character ends it.
  if (restLen > 0 || !fShifted) return false;
  if (HeldBytes() == 0) {
    end->unit = -1;
    if (fRunWrote) end->status = status;
  }
  end->reset = true;
  return true;
}

// ---------------------------------------------------------------------------
// UTF-7 and modified UTF-7, from UCS-2

namespace {

// The encoder's state between units; the caller commits a unit's bytes, and
// the state they leave, only when they fit.
using RunState = TUTF7RunState;

// What tells the two forms apart; the rest of the encoder is one.
struct UTF7Form {
  const char* alphabet;
  char opener;  // '+', or '&' for the IMAP form
  bool imap;
};
constexpr UTF7Form kUTF7Form{kBase64, '+', false};
constexpr UTF7Form kModifiedUTF7Form{kModifiedBase64, '&', true};

void Flush(std::string* buf, RunState* s, const char* alphabet) {
  if (s->bitCount > 0) {
    buf->push_back(alphabet[(s->bits << (6 - s->bitCount)) & 0x3F]);
  }
  s->bits = 0;
  s->bitCount = 0;
}

void AddBits(std::string* buf, RunState* s, std::uint16_t u, const char* alphabet) {
  s->bits = (s->bits << 16) | u;
  s->bitCount += 16;
  while (s->bitCount >= 6) {
    s->bitCount -= 6;
    buf->push_back(alphabet[(s->bits >> s->bitCount) & 0x3F]);
  }
  s->bits &= (1u << s->bitCount) - 1;
}

bool IsBase64(std::uint16_t u) { return u < 0x80 && Tables().invbase64[u] >= 0; }

std::int32_t EncodeUTF7(const UTF7Form& form, RunState* run, bool endOfText, unsigned char* dst,
                        std::int32_t* written, std::int32_t dstLen, const unsigned char* src, std::int32_t srcLen,
                        std::int32_t* consumed) {
  if (dst == nullptr || written == nullptr || consumed == nullptr || dstLen < 1 || srcLen < 0 ||
      (src == nullptr && srcLen > 0))
    return NLS_PARAM_ERROR;
  const UTF7Tables& t = Tables();
  RunState s = *run;
  std::int32_t in = 0, out = 0;
  std::int32_t status = 0;
  std::string piece;
  while (srcLen - in >= 2) {
    const std::uint16_t u = GetUnit(src + in);
    if (u >= 0xD800 && u <= 0xDBFF && srcLen - in < 4 && !endOfText) {
      // A high surrogate whose partner is not in this input waits for it,
      // unconsumed: the run closes at the end of the call, and readers
      // refuse a run that ends inside a pair.  At the end of the text it
      // has none, and is written as every unit is.
      status = NLS_INPUT_ENDS_IN_SEQUENCE;
      break;
    }
    const bool direct = form.imap ? u < 0x80 && t.directlyEncodable[u] : u < 0x80 && !t.mustshiftopt[u];
    RunState next = s;
    piece.clear();
    if (u == static_cast<std::uint16_t>(form.opener) && (form.imap || !next.shifted)) {
      // The opener itself, "+-" or "&-"; "&" also ends an IMAP run.
      if (next.shifted) {
        Flush(&piece, &next, form.alphabet);
        piece.push_back('-');
        next.shifted = false;
      }
      piece.push_back(form.opener);
      piece.push_back('-');
    } else if (direct) {
      if (next.shifted) {
        // An IMAP run always ends with '-'; a UTF-7 run only when the
        // character after it would be read as part of it.
        Flush(&piece, &next, form.alphabet);
        if (form.imap || IsBase64(u) || u == '-') piece.push_back('-');
        next.shifted = false;
      }
      piece.push_back(static_cast<char>(u));
    } else {
      if (!next.shifted) {
        piece.push_back(form.opener);
        next.shifted = true;
      }
      AddBits(&piece, &next, u, form.alphabet);
    }
    // Room for the piece, for closing a run left open (its last bits and a
    // '-'), and the terminator.
    const std::int32_t closing = next.shifted ? (next.bitCount > 0 ? 2 : 1) : 0;
    if (dstLen - out < static_cast<std::int32_t>(piece.size()) + closing + 1) {
      status = NLS_OUTPUT_FULL_IN_SEQUENCE;
      break;
    }
    std::memcpy(dst + out, piece.data(), piece.size());
    out += static_cast<std::int32_t>(piece.size());
    s = next;
    in += 2;
  }
  if (s.shifted && status != NLS_OUTPUT_FULL_IN_SEQUENCE) {
    // Every call that ends its input closes its run with '-', so that the
    // outputs of a text converted in pieces, joined, read as the text: the
    // next call's first character is never taken into this run.  A full
    // output leaves the run open instead: the next call goes on with it.
    piece.clear();
    Flush(&piece, &s, form.alphabet);
    piece.push_back('-');
    s.shifted = false;
    std::memcpy(dst + out, piece.data(), piece.size());
    out += static_cast<std::int32_t>(piece.size());
  }
  *run = s;
  dst[out] = 0;
  *written = out;
  *consumed = in;
  if (status != 0) return status;
  return in == srcLen ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
}

}  // namespace

TUnicodeToUTF7Converter::TUnicodeToUTF7Converter()
    : TEncodingConverter(kUCS2, "UNICODE-1-1-UTF-7", nullptr, nullptr, nullptr, 290, 6, nullptr, gModuleRef.load(),
                         kFromUnicode) {
  Tables();
}

std::int32_t TUnicodeToUTF7Converter::Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen,
                                              const unsigned char* src, std::int32_t srcLen,
                                              std::int32_t* consumed) {
  return EncodeUTF7(kUTF7Form, &fRun, fEndOfText, dst, written, dstLen, src, srcLen, consumed);
}

void TUnicodeToUTF7Converter::Reset() { fRun = RunState(); }

TUnicodeToModifiedUTF7Converter::TUnicodeToModifiedUTF7Converter()
    : TEncodingConverter(kUCS2, "IMAP-MODIFIED-UTF-7", nullptr, nullptr, nullptr, 290, 6, nullptr,
                         gModuleRef.load(), kFromUnicode) {
  Tables();
}

void TUnicodeToModifiedUTF7Converter::Reset() { fRun = RunState(); }

std::int32_t TUnicodeToModifiedUTF7Converter::Convert(unsigned char* dst, std::int32_t* written,
                                                      std::int32_t dstLen, const unsigned char* src,
                                                      std::int32_t srcLen, std::int32_t* consumed) {
  return EncodeUTF7(kModifiedUTF7Form, &fRun, fEndOfText, dst, written, dstLen, src, srcLen, consumed);
}

// ---------------------------------------------------------------------------
// Two stages through UCS-2

TTwoStageConverter::TTwoStageConverter(const char* fromName, const char* toName, TEncodingConverter* first,
                                       TEncodingConverter* second)
    : TEncodingConverter(fromName, toName, nullptr, nullptr, nullptr, 0, 2, nullptr, 0, kToUnicode),
      fFirst(first),
      fSecond(second) {}

TTwoStageConverter::~TTwoStageConverter() {
  if (fFirst) fFirst->ReleaseEncodingConverter();
  if (fSecond) fSecond->ReleaseEncodingConverter();
  delete[] fPending;
  delete[] fByteUtf8;
}

void TTwoStageConverter::Reset() {
  delete[] fPending;
  fPending = nullptr;
  fPendingLen = 0;
  if (fFirst) fFirst->Reset();
  if (fSecond) fSecond->Reset();
}

std::int32_t TTwoStageConverter::TargetBufferSize(const unsigned char* src, std::int32_t srcLen,
                                                  std::int32_t* size) {
  return fSecond->TargetBufferSize(src, srcLen, size);
}

std::int32_t TTwoStageConverter::Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen,
                                         const unsigned char* src, std::int32_t srcLen, std::int32_t* consumed) {
  if (dst == nullptr || written == nullptr || consumed == nullptr || src == nullptr || srcLen < 0 || dstLen <= 0)
    return NLS_PARAM_ERROR;
  std::int32_t out = 0;
  *written = 0;
  *consumed = 0;
  if (srcLen == 0 && fPendingLen == 0) {
    // Nothing held and nothing new: only the terminator.
    std::memset(dst, 0, static_cast<size_t>(dstLen < 4 ? dstLen : 4));
    return NLS_SUCCESS;
  }
  // Units an earlier call could not write go first.
  if (fPendingLen > 0) {
    std::int32_t w = 0, c = 0;
    const std::int32_t s = fSecond->Convert(dst, &w, dstLen, fPending, fPendingLen, &c);
    if (s < 0 && s != NLS_INPUT_ENDS_IN_SEQUENCE && s != NLS_OUTPUT_FULL_IN_SEQUENCE) return s;
    out = w;
    std::memmove(fPending, fPending + c, static_cast<size_t>(fPendingLen - c));
    fPendingLen -= c;
    if (srcLen == 0 && s == NLS_INPUT_ENDS_IN_SEQUENCE && fPendingLen == 2 && fPending[0] >= 0xD8 &&
        fPending[0] <= 0xDB) {
      // A call with nothing new drains the stream: the high surrogate the
      // second stage waits on gets no partner, and is written as the
      // substitution.
      const unsigned char substitution[2] = {0xFF, 0xFD};
      std::int32_t w2 = 0, c2 = 0;
      const std::int32_t s2 = fSecond->Convert(dst + out, &w2, dstLen - out, substitution, 2, &c2);
      if (s2 == NLS_SUCCESS && c2 == 2) {
        out += w2;
        fPendingLen = 0;
      }
    }
    // A second stage that waits for more units (a surrogate pair that the
    // end of the last call cut) gets them: the new units join the held ones
    // below.  Otherwise what is held goes first, alone.
    if (fPendingLen > 0 && (s != NLS_INPUT_ENDS_IN_SEQUENCE || srcLen == 0)) {
      *written = out;
      return NLS_RESULT_TRUNCATED;
    }
    if (fPendingLen == 0 && srcLen == 0) {
      *written = out;
      return NLS_SUCCESS;
    }
  }
  // A single-byte source to UTF-8 with room for every byte's longest form
  // (three bytes) cannot fill the output, so nothing is left pending: each
  // byte is written at once as the UTF-8 of its unit, the bytes and status
  // that the two stages give.
  if (fPendingLen == 0 && srcLen > 0 && (dstLen - out - 1) / 3 >= srcLen &&
      dynamic_cast<TUnicodeToUTF8Converter*>(fSecond) != nullptr) {
    if (fByteUtf8 == nullptr) {
      if (const std::uint16_t* units = fFirst->ByteUnits()) {
        fByteUtf8 = new (std::nothrow) std::uint32_t[256];
        if (fByteUtf8 != nullptr) {
          for (int b = 0; b < 256; ++b) {
            const std::uint32_t v = units[b];  // never a surrogate
            fByteUtf8[b] = v < 0x80    ? (1u << 24) | v
                           : v < 0x800 ? (2u << 24) | (0xC0 | v >> 6) | (0x80 | (v & 0x3F)) << 8
                                       : (3u << 24) | (0xE0 | v >> 12) | (0x80 | ((v >> 6) & 0x3F)) << 8 |
                                             (0x80 | (v & 0x3F)) << 16;
          }
        }
      }
    }
    if (fByteUtf8 != nullptr) {
      std::int32_t in = 0;
      // A zero byte ends the source, as in the first stage.
      for (; in < srcLen && src[in] != 0; ++in) {
        const std::uint32_t f = fByteUtf8[src[in]];
        dst[out] = static_cast<unsigned char>(f);
        if (f >> 24 > 1) {
          dst[out + 1] = static_cast<unsigned char>(f >> 8);
          if (f >> 24 > 2) dst[out + 2] = static_cast<unsigned char>(f >> 16);
        }
        out += static_cast<std::int32_t>(f >> 24);
      }
      // The second stage writes its terminator when the first gave units.
      if (in > 0) dst[out] = 0;
      *written = out;
      *consumed = in;
      return in == srcLen ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
    }
  }
  // Units still held (when the second stage waited for more) come first.
  const std::int32_t held = fPendingLen;
  const std::int64_t interLen64 = held + 2 * static_cast<std::int64_t>(srcLen > dstLen ? srcLen : dstLen) + 2;
  if (interLen64 > INT32_MAX) return NLS_MEMORY_ALLOCATION_FAILED;
  const auto interLen = static_cast<std::int32_t>(interLen64);
  unsigned char* inter = new (std::nothrow) unsigned char[static_cast<size_t>(interLen)];
  if (inter == nullptr) return NLS_MEMORY_ALLOCATION_FAILED;
  if (held > 0) std::memcpy(inter, fPending, static_cast<size_t>(held));
  std::int32_t w1 = 0, c1 = 0;
  const std::int32_t s1 = fFirst->Convert(inter + held, &w1, interLen - held, src, srcLen, &c1);
  if (s1 == NLS_PARAM_ERROR) {
    delete[] inter;
    *written = out;
    return NLS_PARAM_ERROR;
  }
  *consumed = c1;
  const std::int32_t units = held + w1;
  std::int32_t s2 = NLS_SUCCESS;
  std::int32_t c2 = 0;
  if (units > 0) {
    std::int32_t w2 = 0;
    s2 = fSecond->Convert(dst + out, &w2, dstLen - out, inter, units, &c2);
    if (s2 == NLS_PARAM_ERROR) {
      w2 = 0;
      c2 = 0;
    }
    out += w2;
  }
  *written = out;
  delete[] fPending;
  fPending = nullptr;
  fPendingLen = 0;
  if (c2 < units) {
    // Keep what the second stage left for the next call.
    fPending = new (std::nothrow) unsigned char[static_cast<size_t>(units - c2)];
    if (fPending == nullptr) {
      delete[] inter;
      return NLS_MEMORY_ALLOCATION_FAILED;
    }
    std::memcpy(fPending, inter + c2, static_cast<size_t>(units - c2));
    fPendingLen = units - c2;
    delete[] inter;
    return NLS_RESULT_TRUNCATED;
  }
  delete[] inter;
  if (s1 == NLS_INPUT_ENDS_IN_SEQUENCE) return s1;
  return c1 == srcLen ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
}

std::int32_t TTwoStageConverter::HeldBytes() const { return fPendingLen + fFirst->HeldBytes(); }

std::int32_t TTwoStageConverter::Finish(unsigned char* dst, std::int32_t* written, std::int32_t dstLen,
                                        const unsigned char* src, std::int32_t srcLen, std::int32_t* consumed) {
  if (dst == nullptr || written == nullptr || consumed == nullptr || dstLen <= 0 || srcLen < 0 ||
      (src == nullptr && srcLen > 0))
    return NLS_PARAM_ERROR;
  *written = 0;
  *consumed = 0;
  // The pending units, then the first stage's end of the source: its units,
  // and a U+FFFD for what the end of the text cut.  A stage's end writes at
  // most two bytes of units more than its input gives.
  const std::int32_t held = fPendingLen;
  const std::int64_t interLen64 = held + 2 * static_cast<std::int64_t>(srcLen) + 8;
  if (interLen64 > INT32_MAX) return NLS_MEMORY_ALLOCATION_FAILED;
  const auto interLen = static_cast<std::int32_t>(interLen64);
  unsigned char local[64];
  unsigned char* inter = interLen <= static_cast<std::int32_t>(sizeof local)
                             ? local
                             : new (std::nothrow) unsigned char[static_cast<size_t>(interLen)];
  if (inter == nullptr) return NLS_MEMORY_ALLOCATION_FAILED;
  TQOnExit freeInter([&] {
    if (inter != local) delete[] inter;
  });
  if (held > 0) std::memcpy(inter, fPending, static_cast<size_t>(held));
  std::int32_t w1 = 0, c1 = 0;
  const std::int32_t s1 = fFirst->Finish(inter + held, &w1, interLen - held, src, srcLen, &c1);
  if (s1 == NLS_PARAM_ERROR || s1 == NLS_MEMORY_ALLOCATION_FAILED) return s1;
  *consumed = c1;
  // Then the second stage's end of all of them: a high surrogate that ends
  // them has no partner to come.
  const std::int32_t units = held + w1;
  std::int32_t s2 = NLS_SUCCESS;
  std::int32_t w2 = 0, c2 = 0;
  if (units > 0) {
    s2 = fSecond->Finish(dst, &w2, dstLen, inter, units, &c2);
    if (s2 == NLS_PARAM_ERROR || s2 == NLS_MEMORY_ALLOCATION_FAILED) {
      w2 = 0;
      c2 = 0;
    }
  } else {
    std::memset(dst, 0, static_cast<size_t>(dstLen < 4 ? dstLen : 4));
  }
  *written = w2;
  // What the second stage could not write waits for the next drain.
  delete[] fPending;
  fPending = nullptr;
  fPendingLen = 0;
  if (c2 < units) {
    fPending = new (std::nothrow) unsigned char[static_cast<size_t>(units - c2)];
    if (fPending == nullptr) return NLS_MEMORY_ALLOCATION_FAILED;
    std::memcpy(fPending, inter + c2, static_cast<size_t>(units - c2));
    fPendingLen = units - c2;
    return NLS_RESULT_TRUNCATED;
  }
  if (c1 < srcLen) return s1 == NLS_SUCCESS ? NLS_RESULT_TRUNCATED : s1;  // the first stage stopped early
  if (s1 == NLS_INVALID_INPUT || s2 == NLS_INVALID_INPUT) return NLS_INVALID_INPUT;
  return s2 != NLS_SUCCESS ? s2 : s1;
}

// ---------------------------------------------------------------------------
// Factories

namespace {
template <typename T, typename... Args>
TEncodingConverter* Make(Args... args) {
  Init_ResModule();
  return new (std::nothrow) T(args...);
}

TEncodingConverter* MakeMacRoman(std::uint8_t direction) {
  Init_ResModule();
  const bool to = direction == TEncodingConverter::kToUnicode;
  return new (std::nothrow)
      TEncodingConverter(to ? "x-mac-roman" : kUCS2, to ? kUCS2 : "x-mac-roman", &gBuiltinTableSetMacRoman,
                         gBuiltinUnicodeFromTableList, gBuiltinUnicodeToTableList, 6, to ? 2 : 1,
                         resourceTableBuiltin, gModuleRef.load(), direction);
}
}  // namespace

TEncodingConverter* NEWLATIN1TOUNICODEENCODINGCONVERTER() {
  return Make<TLatin1EncodingConverter>(TEncodingConverter::kToUnicode);
}
TEncodingConverter* NEWUNICODETOLATIN1ENCODINGCONVERTER() {
  return Make<TLatin1EncodingConverter>(TEncodingConverter::kFromUnicode);
}
TEncodingConverter* NEWMACROMANTOUNICODEENCODINGCONVERTER() {
  return MakeMacRoman(TEncodingConverter::kToUnicode);
}
TEncodingConverter* NEWUNICODETOMACROMANENCODINGCONVERTER() {
  return MakeMacRoman(TEncodingConverter::kFromUnicode);
}
TEncodingConverter* NEWUCS4TOUNICODEENCODINGCONVERTER() { return Make<TUCS4ToUnicodeConverter>(); }
TEncodingConverter* NEWUNICODETOUCS4ENCODINGCONVERTER() { return Make<TUnicodeToUCS4Converter>(); }
TEncodingConverter* NEWEUCSTOUNICODEENCODINGCONVERTER() { return Make<TEUCSToUnicodeConverter>(); }
TEncodingConverter* NEWUNICODETOEUCSENCODINGCONVERTER() { return Make<TUnicodeToEUCSConverter>(); }
TEncodingConverter* NEWUTF8TOUNICODEENCODINGCONVERTER() { return Make<TUTF8ToUnicodeConverter>(); }
TEncodingConverter* NEWUNICODETOUTF8ENCODINGCONVERTER() { return Make<TUnicodeToUTF8Converter>(); }
TEncodingConverter* NEWUTF7TOUNICODEENCODINGCONVERTER() { return Make<TUTF7ToUnicodeConverter>(); }
TEncodingConverter* NEWUNICODETOUTF7ENCODINGCONVERTER() { return Make<TUnicodeToUTF7Converter>(); }
TEncodingConverter* NEWMODIFIEDUTF7TOUNICODEENCODINGCONVERTER() { return Make<TModifiedUTF7ToUnicodeConverter>(); }
TEncodingConverter* NEWUNICODETOMODIFIEDUTF7ENCODINGCONVERTER() { return Make<TUnicodeToModifiedUTF7Converter>(); }

// The registry's built-in list.
#include "encreg.h"

const NLS_StaticConverterEntry TEncodingRegistry::fStaticEntryList[] = {
    {"ISO_8859-1:1987", kUCS2, "NewLatin1ToUnicodeEncodingConverter", NEWLATIN1TOUNICODEENCODINGCONVERTER},
    {kUCS2, "ISO_8859-1:1987", "NewUnicodeToLatin1EncodingConverter", NEWUNICODETOLATIN1ENCODINGCONVERTER},
    {"x-mac-roman", kUCS2, "NewMacRomanToUnicodeEncodingConverter", NEWMACROMANTOUNICODEENCODINGCONVERTER},
    {kUCS2, "x-mac-roman", "NewUnicodeToMacRomanEncodingConverter", NEWUNICODETOMACROMANENCODINGCONVERTER},
    {"ISO-10646-UCS-4", kUCS2, "NewUCS4ToUnicodeEncodingConverter", NEWUCS4TOUNICODEENCODINGCONVERTER},
    {kUCS2, "ISO-10646-UCS-4", "NewUnicodeToUCS4EncodingConverter", NEWUNICODETOUCS4ENCODINGCONVERTER},
    {"ESCAPED_UNICODE", kUCS2, "NewEUCSToUnicodeEncodingConverter", NEWEUCSTOUNICODEENCODINGCONVERTER},
    {kUCS2, "ESCAPED_UNICODE", "NewUnicodeToEUCSEncodingConverter", NEWUNICODETOEUCSENCODINGCONVERTER},
    {"UTF-8", kUCS2, "NewUTF8ToUnicodeEncodingConverter", NEWUTF8TOUNICODEENCODINGCONVERTER},
    {kUCS2, "UTF-8", "NewUnicodeToUTF8EncodingConverter", NEWUNICODETOUTF8ENCODINGCONVERTER},
    {"UNICODE-1-1-UTF-7", kUCS2, "NewUTF7ToUnicodeEncodingConverter", NEWUTF7TOUNICODEENCODINGCONVERTER},
    {kUCS2, "UNICODE-1-1-UTF-7", "NewUnicodeToUTF7EncodingConverter", NEWUNICODETOUTF7ENCODINGCONVERTER},
    {"IMAP-MODIFIED-UTF-7", kUCS2, "NewModifiedUTF7ToUnicodeEncodingConverter",
     NEWMODIFIEDUTF7TOUNICODEENCODINGCONVERTER},
    {kUCS2, "IMAP-MODIFIED-UTF-7", "NewUnicodeToModifiedUTF7EncodingConverter",
     NEWUNICODETOMODIFIEDUTF7ENCODINGCONVERTER},
    {nullptr, nullptr, nullptr, nullptr},
};
const std::int32_t TEncodingRegistry::fStaticEntryListLength = 14;

const char* const TEncodingRegistry::fStaticAliasList[][2] = {
    {"us-ascii", "ISO_8859-1:1987"},
    {"ansi_x3.4-1968", "ISO_8859-1:1987"},
    {"iso-ir-6", "ISO_8859-1:1987"},
    {"ansi_x3.4-1986", "ISO_8859-1:1987"},
    {"iso_646.irv:1991", "ISO_8859-1:1987"},
    {"ascii", "ISO_8859-1:1987"},
    {"iso646-us", "ISO_8859-1:1987"},
    {"us", "ISO_8859-1:1987"},
    {"ibm367", "ISO_8859-1:1987"},
    {"cp367", "ISO_8859-1:1987"},
    {"csascii", "ISO_8859-1:1987"},
    {"latin1", "ISO_8859-1:1987"},
    {"iso-ir-100", "ISO_8859-1:1987"},
    {"l1", "ISO_8859-1:1987"},
    {"ibm819", "ISO_8859-1:1987"},
    {"cp819", "ISO_8859-1:1987"},
    {"ISO-8859-1-Windows-3.0-Latin-1", "ISO_8859-1:1987"},
    {"ISO-8859-1-Windows-3.1-Latin-1", "ISO_8859-1:1987"},
    {"iso_8859-1", "ISO_8859-1:1987"},
    {"iso-8859-1", "ISO_8859-1:1987"},
    {"UTF_8", "UTF-8"},
    {"UNICODE-1-1-UTF-8", "UTF-8"},
    {"UTF_7", "UNICODE-1-1-UTF-7"},
    {"UTF-7", "UNICODE-1-1-UTF-7"},
    {"csUnicode11UTF7", "UNICODE-1-1-UTF-7"},
    {"IMAP-UTF-7", "IMAP-MODIFIED-UTF-7"},
    {"IMAP_UTF_7", "IMAP-MODIFIED-UTF-7"},
    {"ISO-10646-UCS-4", "ISO-10646-UCS-4"},
    {"ESCAPED_UNICODE", "ESCAPED_UNICODE"},
    {"ISO-10646-UCS-2", "ISO-10646-UCS-2"},
    {"csUnicode11", "ISO-10646-UCS-2"},
    {"ISO-10646-UCS-BASIC", "ISO-10646-UCS-2"},
    {"csUnicodeASCII", "ISO-10646-UCS-2"},
    {"ISO-10646-Unicode-Latin1", "ISO-10646-UCS-2"},
    {"csUnicodeLatin1", "ISO-10646-UCS-2"},
    {"ISO-10646", "ISO-10646-UCS-2"},
    {"ISO-10646-J-1", "ISO-10646-UCS-2"},
    {"euc-jp", "Extended_UNIX_Code_Packed_Format_for_Japanese"},
    {"euc_jp", "Extended_UNIX_Code_Packed_Format_for_Japanese"},
};
const std::int32_t TEncodingRegistry::fStaticAliasListLength = 39;
