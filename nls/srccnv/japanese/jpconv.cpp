// The Japanese converter set.
#include "jpconv.h"

#include <atomic>
#include <cstring>
#include <new>

#include "jptables.h"
#include "nls/srccnv/innerconv.h"
#include "nls/srccnv/ucs2bytes.h"

namespace {

// Converts Japanese text between UCS-2 and Shift_JIS, EUC-JP and ISO-2022-JP, and offers a
// detector for each of the three. The Shift_JIS pair only points its base classes at mapping
// tables, while EUC-JP walks its input itself over two table sets. ISO-2022-JP owns an inner
// Shift_JIS converter, goes through it one character at a time and keeps its shift mode in the
// object between calls. The Convert methods here report how much input they consumed, so a caller
// resumes from there. Objects come from the factory functions, directly or by way of the static
// list.
constexpr const char* kUCS2 = "ISO-10646-UCS-2";
constexpr const char* kSJIS = "Shift_JIS";
constexpr const char* kEUCJP = "Extended_UNIX_Code_Packed_Format_for_Japanese";
constexpr const char* kJIS = "ISO-2022-JP";
constexpr unsigned char kESC = 0x1B;

// The library's module reference, marked when a converter is made.
std::atomic<std::int32_t> gModuleRef{0};

// The EUC-JP and ISO-2022-JP constructors read gModuleRef and pass its value to their base, so
// this has to run before the object is built.
void Init_ResModule() { gModuleRef = 1; }

using nlsucs2::BadArgs;
using nlsucs2::GetUnit;
using nlsucs2::PutUnit;

using nlsinner::Estimate;
using nlsinner::IsGraphic94;

// The escapes of the form and the mode each selects.
struct Escape {
  const char* bytes;
  int mode;
};
// Both JIS X 0208 escapes select one mode, and ESC ( J is read as plain ASCII. No entry is the
// beginning of another, so at most one can match at a given position.
constexpr Escape kEscapes[] = {
    {"\x1B$@", kJISModeX0208}, {"\x1B$B", kJISModeX0208}, {"\x1B$(D", kJISModeX0212},
    {"\x1B(B", kJISModeASCII}, {"\x1B(J", kJISModeASCII}, {"\x1B(I", kJISModeKana},
};

// Copies the text with its terminating zero or nothing at all. "Shift_JIS" has 9 characters, so a
// size of 10 succeeds, while 9 gives NLS_PARAM_ERROR and leaves name untouched.
std::int32_t CopyName(const char* text, char* name, std::int32_t size) {
  const auto n = static_cast<std::int32_t>(std::strlen(text)) + 1;
  if (name == nullptr || size < n) return NLS_PARAM_ERROR;
  std::memcpy(name, text, static_cast<size_t>(n));
  return NLS_SUCCESS;
}

// Checks the arguments and presets a result with zero hits, which TJISDetector may raise
// afterwards. An empty buffer counts as a parameter error, and result is then left unwritten.
std::int32_t NoDetection(const char* name, const unsigned char* buffer, std::int32_t length,
                         _NLS_AUTO_DETECT_RESULT* result) {
  if (buffer == nullptr || result == nullptr || length <= 0) return NLS_PARAM_ERROR;
  result->encoding = name;
  result->hits = 0;
  result->reserved = 0;
  result->errors = 0;
  return NLS_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// The JIS/Shift_JIS arithmetic

void JISToSJIS(unsigned char j1, unsigned char j2, unsigned char* s1, unsigned char* s2) {
  *s1 = static_cast<unsigned char>((j1 + 1) / 2 + (j1 < 0x5F ? 0x70 : 0xB0));
  // Two JIS rows share one Shift_JIS first byte: an odd j1 takes the second bytes below 0x9F, an
  // even one those from 0x9F up. The extra step past 0x5F keeps 0x7F out of the result. So 0x21
  // 0x60 gives 0x81 0x80, and 0x22 0x21 gives 0x81 0x9F.
  if (j1 & 1)
    *s2 = static_cast<unsigned char>(j2 + (j2 > 0x5F ? 0x20 : 0x1F));
  else
    *s2 = static_cast<unsigned char>(j2 + 0x7E);
}

// Undoes JISToSJIS for first bytes 0x81-0x9F and 0xE0-0xEF. Nothing is checked here: a first byte
// of 0xF0 would already give 0x7F or 0x80, beyond the JIS range, so the caller has to filter
// first.
void SJISToJIS(unsigned char s1, unsigned char s2, unsigned char* j1, unsigned char* j2) {
  // A second byte below 0x9F marks the odd row of the two, so one is taken off the doubled first
  // byte: 0x81 0x80 gives 2 * 0x11 - 1 = 0x21, then 0x80 - 0x20 = 0x60.
  const int a = s2 < 0x9F ? 1 : 0;
  *j1 = static_cast<unsigned char>(2 * (s1 - (s1 < 0xA0 ? 0x70 : 0xB0)) - a);
  if (a == 1)
    *j2 = static_cast<unsigned char>(s2 - (s2 > 0x7F ? 0x20 : 0x1F));
  else
    *j2 = static_cast<unsigned char>(s2 - 0x7E);
}

// ---------------------------------------------------------------------------
// Shift_JIS

TSJISToUnicodeEncodingConverter::TSJISToUnicodeEncodingConverter()
    : TDoubleByteToUnicodeEncodingConverter(kSJIS, kUCS2) {
  // The class overrides nothing, so these two tables are all that ties the double-byte base to
  // Shift_JIS. Both must come from the same table set.
  fMapping = gSJISTables.toMap;
  fRowTable = gSJISTables.toRow;
}

TUnicodeToSJISEncodingConverter::TUnicodeToSJISEncodingConverter()
    : TUnicodeToDoubleByteEncodingConverter(kUCS2, kSJIS) {
  // Takes the other direction of the table set the decoder uses.
  fMapping = gSJISTables.fromMap;
  fRowTable = gSJISTables.fromRow;
}

// ---------------------------------------------------------------------------
// EUC-JP

TEUCJPToUnicodeEncodingConverter::TEUCJPToUnicodeEncodingConverter()
    : TEncodingConverter(kEUCJP, kUCS2, nullptr, nullptr, nullptr, 0, 2, nullptr, gModuleRef.load(), kToUnicode) {}

std::int32_t TEUCJPToUnicodeEncodingConverter::TargetBufferSize(const unsigned char*, std::int32_t srcLen,
                                                                std::int32_t* size) {
  // Convert writes one two-byte unit for at least one input byte, then a two-byte terminator. The
  // worst case is all single bytes: 10 of them need 2 * 10 + 2 = 22.
  return Estimate(srcLen, 2, 2, size);
}

// Decodes one code per pass, its length fixed by the first byte. A code cut off by the end of the
// input stays unconsumed, so the caller can pass it again with the bytes that follow. Nothing is
// kept between calls.
std::int32_t TEUCJPToUnicodeEncodingConverter::Convert(unsigned char* dst, std::int32_t* written,
                                                       std::int32_t dstLen, const unsigned char* src,
                                                       std::int32_t srcLen, std::int32_t* consumed) {
  // Two bytes are the least that hold the terminator, which is written even when no unit is.
  if (BadArgs(dst, written, dstLen, src, srcLen, consumed) || dstLen < 2) return NLS_PARAM_ERROR;
  std::int32_t in = 0;
  std::int32_t out = 0;
  std::int32_t status = NLS_SUCCESS;
  for (;;) {
    if (in >= srcLen) break;
    // Four bytes are the next unit and the terminator. The test comes after the end-of-input test,
    // so an output that is exactly filled by the last code still ends in success.
    if (dstLen - out < 4) {
      status = NLS_RESULT_TRUNCATED;
      break;
    }
    const unsigned char b = src[in];
    std::uint16_t unit;
    // 0x8E leads a half-width katakana and 0x8F a three-byte JIS X 0212 code. Bytes outside the
    // lead ranges, 0x80 and 0xFF among them, count as single-byte codes.
    const std::int32_t need = b == 0x8E || (b >= 0xA1 && b <= 0xFE) ? 2 : b == 0x8F ? 3 : 1;
    // A nonzero count turns that many bytes into one U+FFFD, and reading goes on right after them.
    // This is tested ahead of the length checks, so such a code is consumed even where fewer than
    // need bytes remain.
    if (const std::int32_t k = BytesBeforeAscii(src + in, need, srcLen - in)) {
      unit = 0xFFFD;
      in += k;
    } else if (need == 2) {
      if (srcLen - in < 2) {
        status = NLS_INPUT_ENDS_IN_SEQUENCE;
        break;
      }
      // Half-width katakana take this path too: 0x8E is just another first byte to the table set.
      unit = DBToUnicode(gJIS0208Tables, b, src[in + 1]);
      in += 2;
    } else if (need == 3) {
      if (srcLen - in < 3) {
        status = NLS_INPUT_ENDS_IN_SEQUENCE;
        break;
      }
      unit = DBToUnicode(gJIS0212Tables, src[in + 1], src[in + 2]);
      in += 3;
    } else {
      // A single byte is itself the index into toMap, so the table has to keep its first 256
      // entries for such bytes.
      unit = gJIS0208Tables.toMap[b];
      in += 1;
    }
    PutUnit(dst + out, unit);
    out += 2;
  }
  // The terminator is not counted in written. It fits because each unit was stored with at least
  // four bytes left.
  dst[out] = 0;
  dst[out + 1] = 0;
  *written = out;
  *consumed = in;
  return status;
}

TUnicodeToEUCJPEncodingConverter::TUnicodeToEUCJPEncodingConverter()
    : TEncodingConverter(kUCS2, kEUCJP, nullptr, nullptr, nullptr, 0, 2, nullptr, gModuleRef.load(),
                         kFromUnicode) {}

std::int32_t TUnicodeToEUCJPEncodingConverter::TargetBufferSize(const unsigned char*, std::int32_t srcLen,
                                                                std::int32_t* size) {
  // A unit of two input bytes becomes at most three bytes in Convert, so twice the input length
  // plus one byte for the terminator is enough.
  return Estimate(srcLen, 2, 1, size);
}

// Looks each unit up in JIS X 0208 first, then in JIS X 0212, and writes a question mark when
// neither has it. A unit without a code is therefore replaced and does not change the status.
std::int32_t TUnicodeToEUCJPEncodingConverter::Convert(unsigned char* dst, std::int32_t* written,
                                                       std::int32_t dstLen, const unsigned char* src,
                                                       std::int32_t srcLen, std::int32_t* consumed) {
  if (BadArgs(dst, written, dstLen, src, srcLen, consumed)) return NLS_PARAM_ERROR;
  std::int32_t in = 0;
  std::int32_t out = 0;
  std::int32_t status = NLS_SUCCESS;
  for (;;) {
    if (srcLen - in < 2) {
      // A lone trailing byte is not a unit: it stays unconsumed.
      status = in == srcLen ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
      break;
    }
    const std::uint16_t unit = GetUnit(src + in);
    unsigned char bytes[3];
    std::int32_t n;
    const std::uint16_t code = DBFromUnicode(gJIS0208Tables, unit);
    // The lookup answers 0x3F for a unit it has no code for, which is also the code of the
    // question mark itself. Only U+003F may take that answer as a real match.
    if (code != 0x3F || unit == 0x3F) {
      if (code < 0x100) {
        bytes[0] = static_cast<unsigned char>(code);
        n = 1;
      } else {
        // The code holds its first byte in the high half: 0xA4A2 is written as 0xA4 0xA2.
        bytes[0] = static_cast<unsigned char>(code >> 8);
        bytes[1] = static_cast<unsigned char>(code & 0xFF);
        n = 2;
      }
    } else {
      // Reached only when JIS X 0208 has no code, so a unit present in both tables gets the
      // shorter form.
      const std::uint16_t code2 = DBFromUnicode(gJIS0212Tables, unit);
      if (code2 != 0x3F) {
        bytes[0] = 0x8F;
        bytes[1] = static_cast<unsigned char>(code2 >> 8);
        bytes[2] = static_cast<unsigned char>(code2 & 0xFF);
        n = 3;
      } else {
        bytes[0] = '?';
        n = 1;
      }
    }
    // One byte always stays for the terminator.
    if (dstLen - out < n + 1) {
      status = NLS_RESULT_TRUNCATED;
      break;
    }
    // A code is copied whole or not at all, so a truncated output never ends inside one.
    std::memcpy(dst + out, bytes, static_cast<size_t>(n));
    out += n;
    in += 2;
  }
  dst[out] = 0;
  *written = out;
  *consumed = in;
  return status;
}

// ---------------------------------------------------------------------------
// ISO-2022-JP to UCS-2

TISO2022JPToUnicodeEncodingConverter::TISO2022JPToUnicodeEncodingConverter()
    : TEncodingConverter(kJIS, kUCS2, nullptr, nullptr, nullptr, 515, 2, nullptr, gModuleRef.load(), kToUnicode) {
  // The factory returns null when memory runs out. The object still exists then, so the failure is
  // kept in fStatus, and Convert and TargetBufferSize answer NLS_NO_CONVERTER.
  fInner = NEWSJISTOUNICODEENCODINGCONVERTER();
  fStatus = fInner != nullptr ? fInner->GetStatus() : NLS_NO_CONVERTER;
}

TISO2022JPToUnicodeEncodingConverter::~TISO2022JPToUnicodeEncodingConverter() {
  // This object owns the inner converter and gives it up through its release call, not through
  // delete.
  if (fInner != nullptr) fInner->ReleaseEncodingConverter();
}

// Needed before an unrelated text: the mode outlives Convert, so a text that stopped in a
// double-byte mode would have the next one read as pairs.
void TISO2022JPToUnicodeEncodingConverter::Reset() {
  fMode = kJISModeASCII;
  if (fInner != nullptr) fInner->Reset();
}

std::int32_t TISO2022JPToUnicodeEncodingConverter::TargetBufferSize(const unsigned char* src, std::int32_t srcLen,
                                                                    std::int32_t* size) {
  if (fInner == nullptr) return NLS_NO_CONVERTER;
  // Escapes write nothing and other characters give one unit for one or two bytes, so no input
  // byte needs more than one unit. That lets an estimate made for Shift_JIS serve here.
  return fInner->TargetBufferSize(src, srcLen, size);
}

// Walks the input one character at a time: escape sequences change the
// mode, every other character becomes its Shift_JIS bytes (by the JIS to
// Shift_JIS arithmetic) and goes through the inner converter; JIS X 0212
// characters are looked up in EUC-JP's JIS X 0212 table, which has no
// Shift_JIS form.  An escape the form does not know gives U+FFFD for the
// ESC alone, and reading goes on after it; only the beginning of a known
// escape waits for more input.  In a double-byte mode a first byte outside
// 0x21-0x7E, or one whose second byte is outside that range, gives U+FFFD
// alone and the byte after it is read afresh.
std::int32_t TISO2022JPToUnicodeEncodingConverter::Convert(unsigned char* dst, std::int32_t* written,
                                                           std::int32_t dstLen, const unsigned char* src,
                                                           std::int32_t srcLen, std::int32_t* consumed) {
  if (BadArgs(dst, written, dstLen, src, srcLen, consumed) || dstLen < 2) return NLS_PARAM_ERROR;
  if (fInner == nullptr) return NLS_NO_CONVERTER;
  std::int32_t in = 0;
  std::int32_t out = 0;
  std::int32_t status = NLS_SUCCESS;
  while (in < srcLen) {
    const unsigned char b = src[in];
    const std::int32_t left = srcLen - in;
    std::uint16_t unit;
    std::int32_t length = 1;
    // Escapes are handled before the room check because a known one writes nothing: with the
    // output already full, a closing ESC ( B is still consumed and the call can end in success.
    if (b == kESC) {
      bool incomplete = false;
      const Escape* known = nullptr;
      for (const Escape& e : kEscapes) {
        if (nlsinner::StartsWith(src + in, left, e.bytes)) known = &e;
        incomplete = incomplete || nlsinner::IsPrefix(src + in, left, e.bytes);
      }
      if (known != nullptr) {
        // The mode lasts beyond this call, so it changes only together with the consumption of the
        // whole escape.
        fMode = known->mode;
        in += static_cast<std::int32_t>(std::strlen(known->bytes));
        continue;
      }
      // ESC $ at the end may still become ESC $ B, so both bytes wait for the next call. ESC $ A
      // can become nothing known and falls through to the U+FFFD below.
      if (incomplete) {
        status = NLS_INPUT_ENDS_IN_SEQUENCE;
        break;
      }
    }
    // Every other byte writes a unit: room for it and the terminator.
    if (dstLen - out < 4) {
      status = NLS_RESULT_TRUNCATED;
      break;
    }
    if (b == kESC) {
      unit = 0xFFFD;
    } else if (b == 0x0A || b == 0x0D || b == 0x10) {
      // The mode falls back here without an escape, so a missing ESC ( B garbles the text only up
      // to the next of these bytes.
      fMode = kJISModeASCII;
      unit = b;
    } else if (b < 0x21) {
      unit = b;  // controls and space stand for themselves in every mode
    } else if (fMode == kJISModeX0208 || fMode == kJISModeX0212) {
      if (!IsGraphic94(b)) {
        unit = 0xFFFD;
      } else if (left < 2) {
        // The first byte stays unconsumed and the mode is kept, so the next call sees the pair
        // whole.
        status = NLS_INPUT_ENDS_IN_SEQUENCE;
        break;
      } else if (!IsGraphic94(src[in + 1])) {
        unit = 0xFFFD;
      } else {
        const unsigned char j2 = src[in + 1];
        length = 2;
        if (fMode == kJISModeX0212) {
          // The table is keyed by EUC bytes, which are the JIS bytes with the high bit set: 0x22
          // 0x2F is looked up as 0xA2 0xAF.
          unit = DBToUnicode(gJIS0212Tables, b | 0x80, j2 | 0x80);
        } else {
          unsigned char sjis[2];
          // For example 0x24 0x22 becomes 0x82 0xA0, which is U+3042 in Shift_JIS.
          JISToSJIS(b, j2, &sjis[0], &sjis[1]);
          unit = nlsinner::Decode(fInner, sjis, 2);
        }
      }
    } else if (fMode == kJISModeKana) {
      if (b <= 0x5F) {
        // Bytes below 0x21 were taken earlier, so setting the high bit maps 0x21-0x5F onto
        // 0xA1-0xDF, the Shift_JIS katakana: 0x31 becomes 0xB1.
        const unsigned char sjis = b | 0x80;
        unit = nlsinner::Decode(fInner, &sjis, 1);
      } else {
        unit = 0xFFFD;
      }
    } else if (b < 0x80 || (b >= 0xA1 && b <= 0xDF)) {
      // ASCII, and eight-bit half-width katakana as Shift_JIS has them.
      unit = nlsinner::Decode(fInner, &b, 1);
    } else {
      unit = 0xFFFD;
    }
    PutUnit(dst + out, unit);
    out += 2;
    in += length;
  }
  return nlsinner::EndDecode(dst, out, written, in, consumed, status);
}

// ---------------------------------------------------------------------------
// UCS-2 to ISO-2022-JP

TUnicodeToISO2022JPEncodingConverter::TUnicodeToISO2022JPEncodingConverter()
    : TEncodingConverter(kUCS2, kJIS, nullptr, nullptr, nullptr, 515, 2, nullptr, gModuleRef.load(),
                         kFromUnicode) {
  fInner = NEWUNICODETOSJISENCODINGCONVERTER();
  fStatus = fInner != nullptr ? fInner->GetStatus() : NLS_NO_CONVERTER;
}

TUnicodeToISO2022JPEncodingConverter::~TUnicodeToISO2022JPEncodingConverter() {
  if (fInner != nullptr) fInner->ReleaseEncodingConverter();
}

// After a full output the object still holds the mode of the unfinished text. If the rest of that
// text is dropped without this call, the next text may start without the escape its reader needs.
void TUnicodeToISO2022JPEncodingConverter::Reset() {
  fMode = kJISModeASCII;
  if (fInner != nullptr) fInner->Reset();
}

std::int32_t TUnicodeToISO2022JPEncodingConverter::TargetBufferSize(const unsigned char* src, std::int32_t srcLen,
                                                                    std::int32_t* size) {
  if (fInner == nullptr) return NLS_NO_CONVERTER;
  std::int32_t inner = 0;
  const std::int32_t s = fInner->TargetBufferSize(src, srcLen, &inner);
  if (s != NLS_SUCCESS) return s;
  // The worst ratio is a one-byte character behind a three-byte escape, four bytes for one of
  // Shift_JIS; a double-byte one takes at most five for two. The closing escape and the terminator
  // add four more.
  return Estimate(inner, 4, 6, size);
}

// Each unit goes through the inner converter into Shift_JIS and is written
// in the mode its bytes need.  A unit is written only with room for it, for
// the escape that returns to ASCII and for the terminator, so that the end
// of the input can always return to ASCII.  A full output keeps the mode:
// the next call goes on in it, so that a text written in pieces is byte for
// byte the text of one call.
std::int32_t TUnicodeToISO2022JPEncodingConverter::Convert(unsigned char* dst, std::int32_t* written,
                                                           std::int32_t dstLen, const unsigned char* src,
                                                           std::int32_t srcLen, std::int32_t* consumed) {
  if (BadArgs(dst, written, dstLen, src, srcLen, consumed)) return NLS_PARAM_ERROR;
  if (fInner == nullptr) return NLS_NO_CONVERTER;
  std::int32_t in = 0;
  std::int32_t out = 0;
  std::int32_t status = NLS_SUCCESS;
  bool full = false;
  while (srcLen - in >= 2) {
    unsigned char sjis[4];
    std::int32_t n = 0;
    std::int32_t used = 0;
    // A failure of the inner converter, or an empty result, becomes a question mark. It does not
    // end the call, and the loop still moves past the unit.
    if (fInner->Convert(sjis, &n, sizeof sjis, src + in, 2, &used) != NLS_SUCCESS || n < 1) {
      sjis[0] = '?';
      n = 1;
    }
    unsigned char ch[2];
    int mode;
    const unsigned char s1 = sjis[0];
    // These first bytes are the ones SJISToJIS brings into 0x21-0x7E; 0xEF, the last, gives 0x7D
    // or 0x7E.
    if (n == 2 && ((s1 >= 0x81 && s1 <= 0x9F) || (s1 >= 0xE0 && s1 <= 0xEF))) {
      mode = kJISModeX0208;
      SJISToJIS(s1, sjis[1], &ch[0], &ch[1]);
    } else if (n == 1 && s1 >= 0xA1 && s1 <= 0xDF) {
      mode = kJISModeKana;
      ch[0] = s1 & 0x7F;
    } else {
      // ASCII; a user-defined code has no ISO-2022-JP form.
      mode = kJISModeASCII;
      ch[0] = n == 1 && s1 < 0x80 ? s1 : '?';
    }
    // Room for the longest case, a three-byte escape and a two-byte character.
    unsigned char bytes[5];
    std::int32_t len = 0;
    // The escape is written only on a change, so a run of characters in one mode shares it. The
    // final B serves both ESC $ B and ESC ( B.
    if (mode != fMode) {
      bytes[0] = kESC;
      bytes[1] = mode == kJISModeX0208 ? '$' : '(';
      bytes[2] = mode == kJISModeKana ? 'I' : 'B';
      len = 3;
    }
    const std::int32_t charLen = mode == kJISModeX0208 ? 2 : 1;
    std::memcpy(bytes + len, ch, static_cast<size_t>(charLen));
    len += charLen;
    // A first JIS X 0208 character after ASCII asks for 3 + 2 + 3 + 1 = 9 free bytes, though it
    // writes only 5; the one after it asks for 2 + 3 + 1 = 6.
    const std::int32_t closing = mode != kJISModeASCII ? 3 : 0;
    if (dstLen - out < len + closing + 1) {
      status = NLS_RESULT_TRUNCATED;
      full = true;
      break;
    }
    std::memcpy(dst + out, bytes, static_cast<size_t>(len));
    out += len;
    // Set only once the escape is in the output. Set before the room check, a truncated call would
    // leave the next one in a mode that was never announced.
    fMode = mode;
    in += 2;
  }
  // An odd byte left over is reported like a full output, but full stays false, so the return to
  // ASCII below is still written.
  if (srcLen - in == 1 && status == NLS_SUCCESS) status = NLS_RESULT_TRUNCATED;
  if (!full && fMode != kJISModeASCII) {
    dst[out++] = kESC;
    dst[out++] = '(';
    dst[out++] = 'B';
    fMode = kJISModeASCII;
  }
  dst[out] = 0;
  *written = out;
  *consumed = in;
  return status;
}

// ---------------------------------------------------------------------------
// Detectors

std::int32_t TSJISDetector::DetectorEncoding(char* name, std::int32_t size) { return CopyName(kSJIS, name, size); }

std::int32_t TSJISDetector::DetectBufferEncoding(const unsigned char* buffer, std::int32_t length,
                                                 _NLS_AUTO_DETECT_RESULT* result) {
  // The result spells the name differently from DetectorEncoding, and the other two detectors
  // differ likewise, so the two names cannot be compared as strings.
  return NoDetection("SHIFT_JIS", buffer, length, result);
}

std::int32_t TEUCDetector::DetectorEncoding(char* name, std::int32_t size) { return CopyName(kEUCJP, name, size); }

std::int32_t TEUCDetector::DetectBufferEncoding(const unsigned char* buffer, std::int32_t length,
                                                _NLS_AUTO_DETECT_RESULT* result) {
  return NoDetection("EUC_JP", buffer, length, result);
}

std::int32_t TJISDetector::DetectorEncoding(char* name, std::int32_t size) {
  return CopyName("JIS_C6226-1983", name, size);
}

// Searches for an escape that selects a Japanese set and stops at the first one, so hits is 0 or 1
// and not a count. The call succeeds either way, and the caller has to look at hits.
std::int32_t TJISDetector::DetectBufferEncoding(const unsigned char* buffer, std::int32_t length,
                                                _NLS_AUTO_DETECT_RESULT* result) {
  const std::int32_t s = NoDetection("ISO_2022_JP", buffer, length, result);
  if (s != NLS_SUCCESS) return s;
  for (std::int32_t i = 0; i < length; ++i) {
    if (buffer[i] != kESC) continue;
    // Counts the bytes behind the ESC, which keeps the reads below inside the buffer. An escape
    // cut off by the end is no hit.
    const std::int32_t after = length - i - 1;
    if (after >= 2) {
      const unsigned char c1 = buffer[i + 1];
      const unsigned char c2 = buffer[i + 2];
      // ESC ( B is not in this list, so a text whose only escape returns to ASCII gets no hit.
      if ((c1 == '$' && (c2 == 'B' || c2 == '@')) || (c1 == '(' && (c2 == 'J' || c2 == 'I'))) {
        result->hits = 1;
        break;
      }
    }
    if (after >= 3 && buffer[i + 1] == '$' && buffer[i + 2] == '(' && buffer[i + 3] == 'D') {
      result->hits = 1;
      break;
    }
  }
  return NLS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Factories and the static list

template <typename T>
TEncodingConverter* Make() {
  Init_ResModule();
  // Null means that memory ran out. A converter that is not null can still be unusable, because
  // the ISO-2022-JP ones record a missing inner converter in their status.
  return new (std::nothrow) T();
}

TEncodingConverter* NEWSJISTOUNICODEENCODINGCONVERTER() { return Make<TSJISToUnicodeEncodingConverter>(); }
TEncodingConverter* NEWUNICODETOSJISENCODINGCONVERTER() { return Make<TUnicodeToSJISEncodingConverter>(); }
TEncodingConverter* NEWEUCJPTOUNICODEENCODINGCONVERTER() { return Make<TEUCJPToUnicodeEncodingConverter>(); }
TEncodingConverter* NEWUNICODETOEUCJPENCODINGCONVERTER() { return Make<TUnicodeToEUCJPEncodingConverter>(); }
TEncodingConverter* NEWISO2022JPTOUNICODEENCODINGCONVERTER() {
  return Make<TISO2022JPToUnicodeEncodingConverter>();
}
TEncodingConverter* NEWUNICODETOISO2022JPENCODINGCONVERTER() {
  return Make<TUnicodeToISO2022JPEncodingConverter>();
}
TAutoDetector* NEWSHIFTJISDETECTOR() { return new (std::nothrow) TSJISDetector(); }
TAutoDetector* NEWEUCJPDETECTOR() { return new (std::nothrow) TEUCDetector(); }
TAutoDetector* NEWJISDETECTOR() { return new (std::nothrow) TJISDetector(); }

// Each row gives source and target charset, a factory name and the factory itself. A new converter
// needs a row before the null one and a larger size both here and in the header.
const NLS_StaticConverterEntry _EXPORT_STATICLINK_HSJPN_[7] = {
    {kSJIS, kUCS2, "NewSJISToUnicodeEncodingConverter", NEWSJISTOUNICODEENCODINGCONVERTER},
    {kEUCJP, kUCS2, "NewEUCJPToUnicodeConverter", NEWEUCJPTOUNICODEENCODINGCONVERTER},
    {kJIS, kUCS2, "NewISO2022JPToUnicodeConverter", NEWISO2022JPTOUNICODEENCODINGCONVERTER},
    {kUCS2, kSJIS, "NewUnicodeToSJISEncodingConverter", NEWUNICODETOSJISENCODINGCONVERTER},
    {kUCS2, kEUCJP, "NewUnicodeToEUCJPConverter", NEWUNICODETOEUCJPENCODINGCONVERTER},
    {kUCS2, kJIS, "NewUnicodeToISO2022JPConverter", NEWUNICODETOISO2022JPENCODINGCONVERTER},
    {nullptr, nullptr, nullptr, nullptr},
};

const NLS_StaticConverterEntry* const _STATICLINK_HSJPN_ = _EXPORT_STATICLINK_HSJPN_;
