// The Chinese and Korean converter set.
#include "cjkconv.h"

#include <atomic>
#include <cstring>
#include <new>

#include "cjktables.h"
#include "nls/srccnv/innerconv.h"
#include "nls/srccnv/ucs2bytes.h"

namespace {

// Converts Chinese and Korean encodings to and from big-endian UCS-2, by mapping tables for the
// double-byte sets and by hand-written code for EUC-TW and the 7-bit shift forms. The shift forms
// hold inner converters made by the factories below: a decoder sets the high bits of a 7-bit pair
// and hands it to the inner decoder, and an encoder takes the inner encoder's bytes, strips the
// high bits and adds the escapes. Their shift state lives in the object and carries over from call
// to call until Reset, so an object serves one text at a time. Each Convert reports bytes written
// and consumed, and the caller offers the unconsumed rest again. The static list at the end ties
// encoding names to factories.
constexpr const char* kUCS2 = "ISO-10646-UCS-2";
constexpr const char* kBig5 = "Big5";
constexpr const char* kGB2312 = "GB2312";
constexpr const char* kGBK = "GBK";
constexpr const char* kKSC5601 = "KS_C_5601-1987";
constexpr const char* kCP949 = "Cp949";
constexpr const char* kEUCTW = "EUC-TW";
constexpr const char* kISO2022CN = "ISO-2022-CN";
constexpr const char* kISO2022CNGB = "ISO-2022-CN-GB";
constexpr const char* kISO2022CNCNS = "ISO-2022-CN-CNS";
constexpr const char* kHZ = "hz-gb-2312";
constexpr const char* kISO2022KR = "ISO-2022-KR";
constexpr std::uint16_t kStatefulCharsetId = 515;

// ESC opens the designations and the single shift of the ISO-2022 forms; SO shifts to the
// double-byte set and SI back to single bytes.
constexpr unsigned char kESC = 0x1B;
constexpr unsigned char kSO = 0x0E;
constexpr unsigned char kSI = 0x0F;

// The library's module reference, marked when a converter is made.
std::atomic<std::int32_t> gModuleRef{0};

// Stores 1 rather than counting, so repeated calls leave the same value. It has to run before a
// converter is constructed, because the constructor of the coded converters reads the value and
// passes it to the base class.
void Init_ResModule() { gModuleRef = 1; }

using nlsucs2::BadArgs;
using nlsucs2::GetUnit;
using nlsucs2::PutUnit;

using nlsinner::Decode;
using nlsinner::EndDecode;
using nlsinner::IsGraphic94;
using nlsinner::IsPrefix;
using nlsinner::StartsWith;

// A unit through an inner converter: its bytes (at most 4) in `out`, and
// their count; "?" when the converter gives none.
std::int32_t InnerEncode(TEncodingConverter* inner, std::uint16_t unit, unsigned char* out) {
  // UCS-2 is handled high byte first, so U+554A goes in as 55 4A.
  const unsigned char in[2] = {static_cast<unsigned char>(unit >> 8), static_cast<unsigned char>(unit & 0xFF)};
  // Four bytes for the longest form, EUC-TW's 8E plane pair, and one for the terminator that the
  // inner encoder writes after it.
  unsigned char scratch[5];
  std::int32_t written = 0;
  std::int32_t consumed = 0;
  const std::int32_t s = inner->Convert(scratch, &written, sizeof scratch, in, 2, &consumed);
  // A failed or empty conversion becomes a single "?", so callers get at least one byte and need
  // no error path. They tell the kinds of character apart by the count alone: 1 is a single byte,
  // 2 a pair, 4 an EUC-TW plane form.
  if (s != NLS_SUCCESS || written < 1 || written > 4) {
    out[0] = '?';
    return 1;
  }
  std::memcpy(out, scratch, static_cast<size_t>(written));
  return written;
}

// Common end of the encoders: terminates the output and reports the counts. The terminator is not
// counted in written, and the caller must have left a byte for it at dst[out].
std::int32_t EndEncode(unsigned char* dst, std::int32_t out, std::int32_t* written, std::int32_t in,
                       std::int32_t* consumed, std::int32_t srcLen) {
  dst[out] = 0;
  *written = out;
  *consumed = in;
  // Source bytes left over mean that the output filled up or that the input ended in half a unit;
  // both give NLS_RESULT_TRUNCATED, and consumed shows where to go on.
  return in == srcLen ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
}

}  // namespace

// ---------------------------------------------------------------------------
// The double-byte pairs

#define TQ_CJK_DOUBLE_BYTE_IMPL(Name, charset, tables)                       \
  T##Name##ToUnicodeEncodingConverter::T##Name##ToUnicodeEncodingConverter() \
      : TDoubleByteToUnicodeEncodingConverter(charset, kUCS2) {              \
    fMapping = tables.toMap;                                                 \
    fRowTable = tables.toRow;                                                \
  }                                                                          \
  TUnicodeTo##Name##EncodingConverter::TUnicodeTo##Name##EncodingConverter() \
      : TUnicodeToDoubleByteEncodingConverter(kUCS2, charset) {              \
    fMapping = tables.fromMap;                                               \
    fRowTable = tables.fromRow;                                              \
  }
// Each use defines the constructors of both directions. They differ only in the charset name and
// the tables, while the conversion itself is in the double-byte base classes; a new pair therefore
// needs its tables, its class declarations and one line here.
TQ_CJK_DOUBLE_BYTE_IMPL(BIG5, kBig5, gBIG5Tables)
TQ_CJK_DOUBLE_BYTE_IMPL(EUCCN, kGB2312, gGB2312Tables)
TQ_CJK_DOUBLE_BYTE_IMPL(GBK, kGBK, gGBKTables)
TQ_CJK_DOUBLE_BYTE_IMPL(EUCKR, kKSC5601, gEUCKRTables)
TQ_CJK_DOUBLE_BYTE_IMPL(CP949, kCP949, gCP949Tables)
#undef TQ_CJK_DOUBLE_BYTE_IMPL

// ---------------------------------------------------------------------------
// Converters with their own code

TCJKCodedConverter::TCJKCodedConverter(const char* from, const char* to, std::uint16_t charsetId,
                                       std::uint16_t sizeFactor, std::uint8_t direction, std::int32_t factor,
                                       std::int32_t extra)
    : TEncodingConverter(from, to, nullptr, nullptr, nullptr, charsetId, sizeFactor, nullptr, gModuleRef.load(),
                         direction),
      fFactor(factor),
      fExtra(extra) {}

std::int32_t TCJKCodedConverter::TargetBufferSize(const unsigned char*, std::int32_t srcLen, std::int32_t* size) {
  // The factor scales with the source length and the extra covers what comes once, such as a
  // terminator or a header. Each constructor passes the two numbers for its own worst case, so a
  // change to what an encoder writes may need new ones.
  return nlsinner::Estimate(srcLen, fFactor, fExtra, size);
}

// Inner converters belong to the object and are given back through ReleaseEncodingConverter, not
// deleted. Either pointer may be null: a factory gives null when memory runs out, and fInner2 is
// filled by the ISO-2022-CN decoder alone.
TCJKStatefulConverter::~TCJKStatefulConverter() {
  if (fInner != nullptr) fInner->ReleaseEncodingConverter();
  if (fInner2 != nullptr) fInner2->ReleaseEncodingConverter();
}

// ---------------------------------------------------------------------------
// EUC-TW

TEUCTWToUnicodeEncodingConverter::TEUCTWToUnicodeEncodingConverter()
    : TCJKCodedConverter(kEUCTW, kUCS2, 0, 2, kToUnicode, 2, 2) {}

// Keeps no state between calls: a sequence cut by the end of the input is left unconsumed from its
// lead byte on, and the caller must bring it again together with the rest.
std::int32_t TEUCTWToUnicodeEncodingConverter::Convert(unsigned char* dst, std::int32_t* written,
                                                       std::int32_t dstLen, const unsigned char* src,
                                                       std::int32_t srcLen, std::int32_t* consumed) {
  if (BadArgs(dst, written, dstLen, src, srcLen, consumed) || dstLen < 2) return NLS_PARAM_ERROR;
  std::int32_t in = 0;
  std::int32_t out = 0;
  while (in < srcLen) {
    // Four bytes are the next unit and the two-byte terminator. Testing before the source is read
    // means that a full output consumes nothing of the next character.
    if (dstLen - out < 4) return EndDecode(dst, out, written, in, consumed, NLS_RESULT_TRUNCATED);
    const unsigned char b = src[in];
    std::uint16_t unit;
    // The lead byte alone fixes the length: A1 to FE starts a plane-1 pair, 8E a four-byte form
    // with a plane byte, and other bytes stand alone.
    const std::int32_t need = b >= 0xA1 && b <= 0xFE ? 2 : b == 0x8E ? 4 : 1;
    // A nonzero k is the number of bytes of a broken sequence. They give one U+FFFD together, and
    // reading resumes right after them, so the byte that broke the sequence is still read as text.
    // This comes before the length tests, so that a broken sequence is not reported as merely cut.
    if (const std::int32_t k = BytesBeforeAscii(src + in, need, srcLen - in)) {
      unit = 0xFFFD;
      in += k;
    } else if (need == 2) {
      if (srcLen - in < 2) return EndDecode(dst, out, written, in, consumed, NLS_INPUT_ENDS_IN_SEQUENCE);
      unit = DBToUnicode(gCNS1Tables, b, src[in + 1]);
      in += 2;
    } else if (need == 4) {
      if (srcLen - in < 4) return EndDecode(dst, out, written, in, consumed, NLS_INPUT_ENDS_IN_SEQUENCE);
      // The second byte names the plane: A2 looks the last two bytes up in plane 2, A3 in plane 3.
      // Other values, A1 among them, give one U+FFFD for the whole four bytes.
      const unsigned char plane = src[in + 1];
      if (plane == 0xA2)
        unit = DBToUnicode(gCNS2Tables, src[in + 2], src[in + 3]);
      else if (plane == 0xA3)
        unit = DBToUnicode(gCNS3Tables, src[in + 2], src[in + 3]);
      else
        unit = 0xFFFD;
      in += 4;
    } else {
      // Single bytes go through the plane-1 table too, so the table decides what bytes outside
      // ASCII, such as 80 or FF, become.
      unit = gCNS1Tables.toMap[b];
      in += 1;
    }
    PutUnit(dst + out, unit);
    out += 2;
  }
  return EndDecode(dst, out, written, in, consumed, NLS_SUCCESS);
}

// A unit of two source bytes gives at most four bytes, which makes the factor 2; the extra byte is
// the terminator.
TUnicodeToEUCTWEncodingConverter::TUnicodeToEUCTWEncodingConverter()
    : TCJKCodedConverter(kUCS2, kEUCTW, 0, 2, kFromUnicode, 2, 1) {}

// Tries the planes in order, so a character found in plane 1 gets the two-byte form and the
// four-byte form is used only for what plane 1 lacks.
std::int32_t TUnicodeToEUCTWEncodingConverter::Convert(unsigned char* dst, std::int32_t* written,
                                                       std::int32_t dstLen, const unsigned char* src,
                                                       std::int32_t srcLen, std::int32_t* consumed) {
  if (BadArgs(dst, written, dstLen, src, srcLen, consumed)) return NLS_PARAM_ERROR;
  std::int32_t in = 0;
  std::int32_t out = 0;
  while (srcLen - in >= 2) {
    const std::uint16_t unit = GetUnit(src + in);
    unsigned char bytes[4];
    std::int32_t n;
    std::uint16_t code = DBFromUnicode(gCNS1Tables, unit);
    // The tables answer 3F for a unit they do not have, which is also the code of a real question
    // mark. Only the unit itself tells the two apart, so U+003F is accepted here and not searched
    // for in the other planes.
    if (code != 0x3F || unit == 0x3F) {
      if (code < 0x100) {
        bytes[0] = static_cast<unsigned char>(code);
        n = 1;
      } else {
        bytes[0] = static_cast<unsigned char>(code >> 8);
        bytes[1] = static_cast<unsigned char>(code & 0xFF);
        n = 2;
      }
    } else {
      unsigned char plane = 0xA2;
      code = DBFromUnicode(gCNS2Tables, unit);
      // Plane 3 is asked only when plane 2 has no code either, and the plane byte changes with it.
      if (code == 0x3F) {
        plane = 0xA3;
        code = DBFromUnicode(gCNS3Tables, unit);
      }
      if (code != 0x3F) {
        // Codes from planes 2 and 3 are written whole behind 8E and the plane byte; a plane-2 code
        // of A1A1 becomes 8E A2 A1 A1.
        bytes[0] = 0x8E;
        bytes[1] = plane;
        bytes[2] = static_cast<unsigned char>(code >> 8);
        bytes[3] = static_cast<unsigned char>(code & 0xFF);
        n = 4;
      } else {
        // No plane has the character, so it is replaced by "?" and still counts as consumed.
        bytes[0] = '?';
        n = 1;
      }
    }
    // One byte always stays for the terminator.
    if (dstLen - out < n + 1) break;
    // Reached only when the whole character fits. Otherwise the loop has ended with the unit
    // unconsumed, so a multibyte form is never split between two calls.
    std::memcpy(dst + out, bytes, static_cast<size_t>(n));
    out += n;
    in += 2;
  }
  return EndEncode(dst, out, written, in, consumed, srcLen);
}

// ---------------------------------------------------------------------------
// The 7-bit shift forms to UCS-2

std::int32_t TShiftFormToUnicodeConverter::Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen,
                                                   const unsigned char* src, std::int32_t srcLen,
                                                   std::int32_t* consumed) {
  // Loop shared by the decoders of the shift forms. The derived class supplies ReadControl, which
  // recognises escapes and shifts and updates the state, and DoubleByteSet, which says which inner
  // decoder is in force. UCS-2 output needs at least the two bytes of a terminator.
  if (BadArgs(dst, written, dstLen, src, srcLen, consumed) || dstLen < 2) return NLS_PARAM_ERROR;
  // The constructors cannot report that an inner converter could not be made, so the failure
  // surfaces here, at the first conversion.
  if (!HasInnerConverters()) return NLS_MEMORY_ALLOCATION_FAILED;
  std::int32_t in = 0;
  std::int32_t out = 0;
  while (in < srcLen) {
    const std::int32_t left = srcLen - in;
    // A control that writes a unit changes no state, so that one without
    // room for its unit (and the terminator) can wait for the next call.
    const Control c = ReadControl(src + in, left);
    // An escape cut by the end of the input stays unconsumed as a whole and is read from its start
    // again once the rest is there.
    if (c.length == kNeedMore) return EndDecode(dst, out, written, in, consumed, NLS_INPUT_ENDS_IN_SEQUENCE);
    if (c.length > 0) {
      // A negative unit marks a control that only shifts or designates. It needs no room in the
      // output, so it is taken even when the buffer is full.
      if (c.unit >= 0) {
        if (dstLen - out < 4) return EndDecode(dst, out, written, in, consumed, NLS_RESULT_TRUNCATED);
        PutUnit(dst + out, static_cast<std::uint16_t>(c.unit));
        out += 2;
      }
      in += c.length;
      // The loop starts over because controls may follow each other, as a designation and SO do,
      // and each may change the set used for the next byte.
      continue;
    }
    if (dstLen - out < 4) return EndDecode(dst, out, written, in, consumed, NLS_RESULT_TRUNCATED);
    const unsigned char b = src[in];
    // Asked anew for each character, since a control or a line end may have changed the state;
    // null means single-byte text.
    TEncodingConverter* set = DoubleByteSet();
    std::uint16_t unit;
    std::int32_t length = 1;
    if (set != nullptr && IsGraphic94(b)) {
      if (left < 2) return EndDecode(dst, out, written, in, consumed, NLS_INPUT_ENDS_IN_SEQUENCE);
      const unsigned char b2 = src[in + 1];
      if (IsGraphic94(b2)) {
        // The inner decoders read the 8-bit EUC form, so both high bits are set: 30 21 is looked
        // up as B0 A1.
        const unsigned char euc[2] = {static_cast<unsigned char>(b | 0x80), static_cast<unsigned char>(b2 | 0x80)};
        unit = Decode(set, euc, 2);
        length = 2;
      } else {
        // The length stays 1, so only the first byte is replaced and the second is read again.
        // With 30 0A in shifted text the result is U+FFFD and then a proper line feed, which can
        // still end the shift.
        unit = 0xFFFD;
      }
    } else if (b < 0x21 || (set == nullptr && b < 0x80)) {
      // Control characters and the space are single bytes even while shifted. In unshifted text
      // everything below 80 is taken as it is; what remains, such as bytes from 80 up, falls to
      // U+FFFD below.
      unit = b;
      // Gives the encoding the chance to drop its state at a line end. The line end itself has
      // already been taken as a unit, so the change holds from the next byte on.
      if (b == '\r' || b == '\n') LineEnd(b);
    } else {
      unit = 0xFFFD;
    }
    PutUnit(dst + out, unit);
    out += 2;
    in += length;
  }
  return EndDecode(dst, out, written, in, consumed, NLS_SUCCESS);
}

// ---------------------------------------------------------------------------
// ISO-2022-CN to UCS-2

TISO2022CNToUnicodeEncodingConverter::TISO2022CNToUnicodeEncodingConverter()
    : TShiftFormToUnicodeConverter(kISO2022CN, kUCS2, kStatefulCharsetId, 2, kToUnicode, 2, 2) {
  // The order matters: mode 1 selects fInner, the GB 2312 set, and mode 2 fInner2, the CNS set.
  // The EUC-TW decoder serves plane 1 through its two-byte form and plane 2 through its four-byte
  // form.
  fInner = NEWGB23121TOUNICODEENCODINGCONVERTER();
  fInner2 = NEWCNS116431TOUNICODEENCODINGCONVERTER();
  Reset();
}

// A designation of 0 means none yet, 1 GB 2312 and 2 CNS plane 1; fMode holds the same number
// while shifted out and 0 while not. Plane 2 has its own flag because its single shift works
// beside either of them.
void TISO2022CNToUnicodeEncodingConverter::Reset() {
  fDesignation = 0;
  fPlane2Designated = false;
  fMode = 0;
}

TEncodingConverter* TISO2022CNToUnicodeEncodingConverter::DoubleByteSet() const {
  return fMode == 1 ? fInner : fMode == 2 ? fInner2 : nullptr;
}

// A line ends the shift; a new line starts with no designation, as the
// peers read it (and as the encoders write, designating at every shift
// out and after every line feed).
void TISO2022CNToUnicodeEncodingConverter::LineEnd(unsigned char b) {
  fMode = 0;
  // A carriage return alone ends the shift but keeps the designations, so an SO after it still
  // works. With CR LF the line feed then clears them as well.
  if (b == '\n') {
    fDesignation = 0;
    fPlane2Designated = false;
  }
}

TShiftFormToUnicodeConverter::Control TISO2022CNToUnicodeEncodingConverter::ReadControl(const unsigned char* p,
                                                                                        std::int32_t left) {
  // Entries 0 and 1 are the sets that SO selects, in the order of the designation numbers 1 and 2;
  // entry 2 designates plane 2 for the single shift. The loop below depends on this order.
  static const char* const kDesignations[] = {"\x1B$)A", "\x1B$)G", "\x1B$*H"};
  if (p[0] == kSO) {
    // Without a designation there is nothing to shift to.
    if (fDesignation == 0) return {1, 0xFFFD};
    fMode = fDesignation;
    return {1};
  }
  if (p[0] == kSI) {
    fMode = 0;
    return {1};
  }
  if (p[0] != kESC) return {};
  // A lone ESC at the end may still become a single shift or a designation, so nothing can be
  // decided yet.
  if (left < 2) return {kNeedMore};
  // Without a designated plane 2, ESC N matches nothing further down either: the ESC gives U+FFFD
  // and the N is read as text.
  if (p[1] == 'N' && fPlane2Designated) {
    // A single shift: the one plane-2 character of the next two bytes.
    if (left < 3) return {kNeedMore};
    // The bad byte is not part of the replaced length, here and two lines on, so it is read again
    // and a control or line feed in that place keeps its effect.
    if (!IsGraphic94(p[2])) return {2, 0xFFFD};
    if (left < 4) return {kNeedMore};
    if (!IsGraphic94(p[3])) return {3, 0xFFFD};
    // Rebuilt as the EUC-TW form of plane 2, so 1B 4E 21 21 is decoded as 8E A2 A1 A1. The shift
    // mode is not touched, and the text goes on in the set it was in.
    const unsigned char euc[4] = {0x8E, 0xA2, static_cast<unsigned char>(p[2] | 0x80),
                                  static_cast<unsigned char>(p[3] | 0x80)};
    return {4, Decode(fInner2, euc, 4)};
  }
  for (int i = 0; i < 3; ++i) {
    if (StartsWith(p, left, kDesignations[i])) {
      if (i == 2) {
        fPlane2Designated = true;
      } else {
        // The designation is only remembered here; unless the text is already shifted out, it
        // takes effect with the next SO.
        fDesignation = i + 1;
        // Shifted out, the new set holds from the next character on.
        if (fMode != 0) fMode = fDesignation;
      }
      return {4};
    }
    // The input ends inside what may be a designation, so the decoder waits for the rest instead
    // of replacing the ESC.
    if (IsPrefix(p, left, kDesignations[i])) return {kNeedMore};
  }
  // An unknown escape loses just its ESC to U+FFFD, and the bytes after it are read as ordinary
  // text.
  return {1, 0xFFFD};
}

// ---------------------------------------------------------------------------
// UCS-2 to ISO-2022-CN

TUnicodeToISO2022CN_GBEncodingConverter::TUnicodeToISO2022CN_GBEncodingConverter()
    : TCJKStatefulConverter(kUCS2, kISO2022CNGB, kStatefulCharsetId, 2, kFromUnicode, 9, 1) {
  fInner = NEWUNICODETOGB23121ENCODINGCONVERTER();
  Reset();
}

// To be called before a new text if the last one ended early on a full buffer; otherwise its first
// pair would be written without a designation.
void TUnicodeToISO2022CN_GBEncodingConverter::Reset() { fShiftedOut = false; }

// A character is written only with room for it, for the SI that may close
// the line and for the terminator.
std::int32_t TUnicodeToISO2022CN_GBEncodingConverter::Convert(unsigned char* dst, std::int32_t* written,
                                                              std::int32_t dstLen, const unsigned char* src,
                                                              std::int32_t srcLen, std::int32_t* consumed) {
  if (BadArgs(dst, written, dstLen, src, srcLen, consumed)) return NLS_PARAM_ERROR;
  if (fInner == nullptr) return NLS_MEMORY_ALLOCATION_FAILED;
  std::int32_t in = 0;
  std::int32_t out = 0;
  while (srcLen - in >= 2) {
    unsigned char gb[4];
    // The inner encoder writes EUC-CN: two bytes for a GB 2312 character, one for ASCII or the "?"
    // of an unmapped unit.
    const std::int32_t n = InnerEncode(fInner, GetUnit(src + in), gb);
    unsigned char bytes[8];
    std::int32_t len = 0;
    const bool twoByte = n == 2;
    if (twoByte) {
      // Designation and SO go out together at each shift, so no separate record of the designation
      // is needed when a new line makes readers forget it. U+554A, B0 A1 in GB 2312, becomes 1B 24
      // 29 41 0E 30 21.
      if (!fShiftedOut) {
        const unsigned char designate[5] = {kESC, '$', ')', 'A', kSO};
        std::memcpy(bytes, designate, sizeof designate);
        len = 5;
      }
      bytes[len++] = gb[0] & 0x7F;
      bytes[len++] = gb[1] & 0x7F;
    } else {
      // SI precedes any single byte, a line feed included, so a line ends unshifted.
      if (fShiftedOut) bytes[len++] = kSI;
      bytes[len++] = gb[0];
    }
    if (dstLen - out < len + (twoByte ? 1 : 0) + 1) break;
    std::memcpy(dst + out, bytes, static_cast<size_t>(len));
    out += len;
    // The state changes only once the bytes are in the output. When the room test ends the loop,
    // the state still matches what was written, and the next call can build the same character
    // again.
    fShiftedOut = twoByte;
    in += 2;
  }
  // True when all whole units are taken, even if an odd byte is left, and false when the output
  // filled up; in that case the shift stays open for the next call. The room test above keeps a
  // byte for this SI after each pair.
  if (in + 1 >= srcLen && fShiftedOut) {
    dst[out++] = kSI;
    fShiftedOut = false;
  }
  return EndEncode(dst, out, written, in, consumed, srcLen);
}

TUnicodeToISO2022CN_CNSEncodingConverter::TUnicodeToISO2022CN_CNSEncodingConverter()
    : TCJKStatefulConverter(kUCS2, kISO2022CNCNS, kStatefulCharsetId, 2, kFromUnicode, 9, 1) {
  // This inner encoder writes EUC-TW, so the count shows the plane: two bytes are plane 1, four
  // bytes carry the plane in the second byte.
  fInner = NEWUNICODETOCNS116431ENCODINGCONVERTER();
  Reset();
}

// Mode 0 is unshifted and 2 shifted out to plane 1, the number the decoder uses for that set.
void TUnicodeToISO2022CN_CNSEncodingConverter::Reset() {
  fMode = 0;
  fPlane2Designated = false;
}

// Plane 1 is shifted out (SO); plane 2 is single-shifted, ESC N before each
// of its characters, whatever the shift state.  The single-shift set is
// designated once, and again after a new line, where readers forget it.
std::int32_t TUnicodeToISO2022CN_CNSEncodingConverter::Convert(unsigned char* dst, std::int32_t* written,
                                                               std::int32_t dstLen, const unsigned char* src,
                                                               std::int32_t srcLen, std::int32_t* consumed) {
  if (BadArgs(dst, written, dstLen, src, srcLen, consumed)) return NLS_PARAM_ERROR;
  if (fInner == nullptr) return NLS_MEMORY_ALLOCATION_FAILED;
  std::int32_t in = 0;
  std::int32_t out = 0;
  while (srcLen - in >= 2) {
    unsigned char euc[4];
    const std::int32_t n = InnerEncode(fInner, GetUnit(src + in), euc);
    unsigned char bytes[12];
    std::int32_t len = 0;
    // Works on copies of the state, which are stored only after the bytes are written. If the
    // character does not fit, the designation in the discarded bytes is not remembered as sent.
    int mode = fMode;
    bool plane2Designated = fPlane2Designated;
    if (n == 4 && euc[1] == 0xA3) {
      in += 2;  // plane 3 has no ISO-2022-CN form: the character is dropped
      continue;
    }
    if (n == 4) {
      // Adds the designation only when it is not in force: the first plane-2 character A1 A1 gives
      // 1B 24 2A 48 1B 4E 21 21, the next on the same line just ESC N and its two bytes. The mode
      // stays as it was, so plane-1 text around it needs no new shift.
      if (!plane2Designated) {
        const unsigned char designate[4] = {kESC, '$', '*', 'H'};
        std::memcpy(bytes, designate, sizeof designate);
        len = 4;
        plane2Designated = true;
      }
      bytes[len++] = kESC;
      bytes[len++] = 'N';
      bytes[len++] = euc[2] & 0x7F;
      bytes[len++] = euc[3] & 0x7F;
    } else if (n == 2) {
      if (mode != 2) {
        const unsigned char designate[5] = {kESC, '$', ')', 'G', kSO};
        std::memcpy(bytes, designate, sizeof designate);
        len = 5;
        mode = 2;
      }
      bytes[len++] = euc[0] & 0x7F;
      bytes[len++] = euc[1] & 0x7F;
    } else {
      // Back to single bytes before the character, so a line feed also leaves mode 0 behind, and
      // the next plane-1 character designates its set again.
      if (mode != 0) bytes[len++] = kSI;
      mode = 0;
      bytes[len++] = euc[0];
      if (euc[0] == '\n') plane2Designated = false;
    }
    // While shifted out, one more byte is kept for the closing SI. This holds for plane-2
    // characters too, since they may be written in the middle of a shifted run.
    if (dstLen - out < len + (mode != 0 ? 1 : 0) + 1) break;
    std::memcpy(dst + out, bytes, static_cast<size_t>(len));
    out += len;
    fMode = mode;
    fPlane2Designated = plane2Designated;
    in += 2;
  }
  if (in + 1 >= srcLen && fMode != 0) {
    dst[out++] = kSI;
    fMode = 0;
  }
  return EndEncode(dst, out, written, in, consumed, srcLen);
}

// ---------------------------------------------------------------------------
// HZ

THZToUnicodeEncodingConverter::THZToUnicodeEncodingConverter()
    : TShiftFormToUnicodeConverter(kHZ, kUCS2, kStatefulCharsetId, 2, kToUnicode, 2, 2) {
  fInner = NEWGB23121TOUNICODEENCODINGCONVERTER();
  Reset();
}

// Mode 1 is ASCII and 2 is GB; the HZ encoder uses the same numbers.
void THZToUnicodeEncodingConverter::Reset() { fMode = 1; }

TEncodingConverter* THZToUnicodeEncodingConverter::DoubleByteSet() const { return fMode == 2 ? fInner : nullptr; }

// "~{" and "~}" shift, "~~" is a tilde in either mode, "~" and a line end
// continue the line; a "~" before anything else gives U+FFFD.
TShiftFormToUnicodeConverter::Control THZToUnicodeEncodingConverter::ReadControl(const unsigned char* p,
                                                                                 std::int32_t left) {
  // Called only at the start of a character, so a 7E that is the second byte of a pair is not
  // mistaken for an escape.
  if (p[0] != '~') return {};
  if (left < 2) return {kNeedMore};
  switch (p[1]) {
    case '{': fMode = 2; return {2};
    case '}': fMode = 1; return {2};
    case '~': return {2, '~'};
    case '\n':
    case '\r':
      if (left < 3) return {kNeedMore};
      // A continuation gives no unit and takes the line end with it, CR LF as a whole. After a
      // lone carriage return only the tilde is replaced, and the carriage return is read again as
      // text.
      if (p[1] == '\r' && p[2] == '\n') return {3};
      if (p[1] == '\n') return {2};
      return {1, 0xFFFD};
    default: return {1, 0xFFFD};
  }
}

// Two bytes a source byte, as the shifts come and go, and the closing "~}"
// with the terminator.
TUnicodeToHZEncodingConverter::TUnicodeToHZEncodingConverter()
    : TCJKStatefulConverter(kUCS2, kHZ, kStatefulCharsetId, 2, kFromUnicode, 2, 3) {
  fInner = NEWUNICODETOGB23121ENCODINGCONVERTER();
  Reset();
}

void TUnicodeToHZEncodingConverter::Reset() { fMode = 1; }

std::int32_t TUnicodeToHZEncodingConverter::Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen,
                                                    const unsigned char* src, std::int32_t srcLen,
                                                    std::int32_t* consumed) {
  if (BadArgs(dst, written, dstLen, src, srcLen, consumed)) return NLS_PARAM_ERROR;
  if (fInner == nullptr) return NLS_MEMORY_ALLOCATION_FAILED;
  std::int32_t in = 0;
  std::int32_t out = 0;
  while (srcLen - in >= 2) {
    unsigned char gb[4];
    const std::int32_t n = InnerEncode(fInner, GetUnit(src + in), gb);
    unsigned char bytes[6];
    std::int32_t len = 0;
    // The number of bytes decides the mode, so a unit that became "?" is written in ASCII mode
    // like any other single byte.
    const int mode = n == 2 ? 2 : 1;
    // A shift is written only where the mode changes. U+554A followed by "a" gives ~{0! and then
    // ~}a, with the pair B0 A1 appearing as the characters 0 and !.
    if (mode != fMode) {
      bytes[len++] = '~';
      bytes[len++] = mode == 2 ? '{' : '}';
    }
    if (n == 2) {
      bytes[len++] = gb[0] & 0x7F;
      bytes[len++] = gb[1] & 0x7F;
    } else {
      // A literal tilde is doubled, or a reader would take it for the start of an escape. After GB
      // text this makes the longest single-byte form, four bytes: ~}~~.
      if (gb[0] == '~') bytes[len++] = '~';
      bytes[len++] = gb[0];
    }
    // Room for the character, for the "~}" that may close the text, and
    // for the terminator.
    if (dstLen - out < len + (mode == 2 ? 2 : 0) + 1) break;
    std::memcpy(dst + out, bytes, static_cast<size_t>(len));
    out += len;
    fMode = mode;
    in += 2;
  }
  // The end of the input leaves GB mode, so that whatever follows the text
  // is read as ASCII.
  if (in + 1 >= srcLen && fMode == 2) {
    dst[out++] = '~';
    dst[out++] = '}';
    fMode = 1;
  }
  return EndEncode(dst, out, written, in, consumed, srcLen);
}

// ---------------------------------------------------------------------------
// ISO-2022-KR

TISO2022KRToUnicodeEncodingConverter::TISO2022KRToUnicodeEncodingConverter()
    : TShiftFormToUnicodeConverter(kISO2022KR, kUCS2, kStatefulCharsetId, 2, kToUnicode, 2, 2) {
  fInner = NEWKSC5601TOUNICODEENCODINGCONVERTER();
  Reset();
}

void TISO2022KRToUnicodeEncodingConverter::Reset() { fMode = 1; }

TEncodingConverter* TISO2022KRToUnicodeEncodingConverter::DoubleByteSet() const {
  return fMode == 2 ? fInner : nullptr;
}

// SO and SI shift; the header ESC "$" ")" "C" is taken wherever it comes.
TShiftFormToUnicodeConverter::Control TISO2022KRToUnicodeEncodingConverter::ReadControl(const unsigned char* p,
                                                                                        std::int32_t left) {
  // SO works whether or not the header has been seen, as there is just one set to shift to.
  if (p[0] == kSO || p[0] == kSI) {
    fMode = p[0] == kSO ? 2 : 1;
    return {1};
  }
  if (p[0] != kESC) return {};
  // The header is consumed without a unit and without a change of state. The full match is tested
  // first, then a cut header that must wait for its rest; with any other escape only the ESC is
  // replaced.
  if (StartsWith(p, left, "\x1B$)C")) return {4};
  if (IsPrefix(p, left, "\x1B$)C")) return {kNeedMore};
  return {1, 0xFFFD};
}

// One Korean character takes nine bytes at most: the header's four, SO, the pair, the closing SI
// and the terminator, which is 2 * 2 + 5.
TUnicodeToISO2022KREncodingConverter::TUnicodeToISO2022KREncodingConverter()
    : TCJKStatefulConverter(kUCS2, kISO2022KR, kStatefulCharsetId, 2, kFromUnicode, 2, 5) {
  fInner = NEWUNICODETOKSC5601ENCODINGCONVERTER();
  Reset();
}

// After this the next text gets its own header. Without it, a second text through the same object
// would start without one.
void TUnicodeToISO2022KREncodingConverter::Reset() {
  fHeaderWritten = false;
  fMode = 1;
}

std::int32_t TUnicodeToISO2022KREncodingConverter::Convert(unsigned char* dst, std::int32_t* written,
                                                           std::int32_t dstLen, const unsigned char* src,
                                                           std::int32_t srcLen, std::int32_t* consumed) {
  if (BadArgs(dst, written, dstLen, src, srcLen, consumed)) return NLS_PARAM_ERROR;
  if (fInner == nullptr) return NLS_MEMORY_ALLOCATION_FAILED;
  std::int32_t in = 0;
  std::int32_t out = 0;
  while (srcLen - in >= 2) {
    unsigned char ks[4];
    const std::int32_t n = InnerEncode(fInner, GetUnit(src + in), ks);
    unsigned char bytes[8];
    std::int32_t len = 0;
    // The header comes with the first character, even if that is ASCII, so an empty text gets
    // none. U+AC00, B0 A1 in the inner encoding, starts a text as 1B 24 29 43 0E 30 21.
    if (!fHeaderWritten) {
      const unsigned char header[4] = {kESC, '$', ')', 'C'};
      std::memcpy(bytes, header, sizeof header);
      len = 4;
    }
    const int mode = n == 2 ? 2 : 1;
    if (mode != fMode) bytes[len++] = mode == 2 ? kSO : kSI;
    if (n == 2) {
      bytes[len++] = ks[0] & 0x7F;
      bytes[len++] = ks[1] & 0x7F;
    } else {
      bytes[len++] = ks[0];
    }
    // Room for the character, for the SI that may close the text, and for
    // the terminator.
    if (dstLen - out < len + (mode == 2 ? 1 : 0) + 1) break;
    std::memcpy(dst + out, bytes, static_cast<size_t>(len));
    out += len;
    // Set only after the header is really in the output; if the first character does not fit, the
    // next call writes both again.
    fHeaderWritten = true;
    fMode = mode;
    in += 2;
  }
  // The end of the input shifts back in, so that whatever follows the text
  // is read as ASCII.
  if (in + 1 >= srcLen && fMode == 2) {
    // Only the shift is closed. The header flag stays set, so further pieces of the same text
    // follow without a second header.
    dst[out++] = kSI;
    fMode = 1;
  }
  return EndEncode(dst, out, written, in, consumed, srcLen);
}

// ---------------------------------------------------------------------------
// Factories and the static list

template <typename T>
TEncodingConverter* Make() {
  // Comes before the construction, which reads the module reference.
  Init_ResModule();
  // Gives null instead of throwing when memory runs out. Callers must test for it; the shift-form
  // converters keep the null as their inner converter and report it from Convert.
  return new (std::nothrow) T();
}

TEncodingConverter* NEWBIG5TOUNICODEENCODINGCONVERTER() { return Make<TBIG5ToUnicodeEncodingConverter>(); }
TEncodingConverter* NEWUNICODETOBIG5ENCODINGCONVERTER() { return Make<TUnicodeToBIG5EncodingConverter>(); }
TEncodingConverter* NEWGB23121TOUNICODEENCODINGCONVERTER() { return Make<TEUCCNToUnicodeEncodingConverter>(); }
TEncodingConverter* NEWUNICODETOGB23121ENCODINGCONVERTER() { return Make<TUnicodeToEUCCNEncodingConverter>(); }
// Despite the single plane in its name, this makes the full EUC-TW decoder, and the ISO-2022-CN
// decoder relies on that for its plane-2 characters. The encoder factory below likewise covers all
// three planes.
TEncodingConverter* NEWCNS116431TOUNICODEENCODINGCONVERTER() { return Make<TEUCTWToUnicodeEncodingConverter>(); }
TEncodingConverter* NEWUNICODETOCNS116431ENCODINGCONVERTER() { return Make<TUnicodeToEUCTWEncodingConverter>(); }
TEncodingConverter* NEWGBKTOUNICODEENCODINGCONVERTER() { return Make<TGBKToUnicodeEncodingConverter>(); }
TEncodingConverter* NEWUNICODETOGBKENCODINGCONVERTER() { return Make<TUnicodeToGBKEncodingConverter>(); }
TEncodingConverter* NEWHZTOUNICODEENCODINGCONVERTER() { return Make<THZToUnicodeEncodingConverter>(); }
TEncodingConverter* NEWUNICODETOHZENCODINGCONVERTER() { return Make<TUnicodeToHZEncodingConverter>(); }
TEncodingConverter* NEWISO2022CNTOUNICODEENCODINGCONVERTER() {
  return Make<TISO2022CNToUnicodeEncodingConverter>();
}
TEncodingConverter* NEWUNICODETOISO2022CNGBENCODINGCONVERTER() {
  return Make<TUnicodeToISO2022CN_GBEncodingConverter>();
}
TEncodingConverter* NEWUNICODETOISO2022CNCNSENCODINGCONVERTER() {
  return Make<TUnicodeToISO2022CN_CNSEncodingConverter>();
}
TEncodingConverter* NEWKSC5601TOUNICODEENCODINGCONVERTER() { return Make<TEUCKRToUnicodeEncodingConverter>(); }
TEncodingConverter* NEWUNICODETOKSC5601ENCODINGCONVERTER() { return Make<TUnicodeToEUCKREncodingConverter>(); }
TEncodingConverter* NEWCP949TOUNICODEENCODINGCONVERTER() { return Make<TCP949ToUnicodeEncodingConverter>(); }
TEncodingConverter* NEWUNICODETOCP949ENCODINGCONVERTER() { return Make<TUnicodeToCP949EncodingConverter>(); }
TEncodingConverter* NEWISO2022KRTOUNICODEENCODINGCONVERTER() {
  return Make<TISO2022KRToUnicodeEncodingConverter>();
}
TEncodingConverter* NEWUNICODETOISO2022KRENCODINGCONVERTER() {
  return Make<TUnicodeToISO2022KREncodingConverter>();
}

// An entry gives the source name, the target name, the factory's name and the factory. The entry
// of nulls marks the end and is counted in the size, so a new converter goes before it and raises
// the number. ISO-2022-CN has a single decoder for both sets but one encoder for GB and one for
// CNS, each under its own target name.
const NLS_StaticConverterEntry _EXPORT_STATICLINK_HSCCK_[20] = {
    {kBig5, kUCS2, "NewBIG5ToUnicodeEncodingConverter", NEWBIG5TOUNICODEENCODINGCONVERTER},
    {kGB2312, kUCS2, "NewGB2312ToUnicodeEncodingConverter", NEWGB23121TOUNICODEENCODINGCONVERTER},
    {"cns11643_1", kUCS2, "NewCNS116431ToUnicodeEncodingConverter", NEWCNS116431TOUNICODEENCODINGCONVERTER},
    {kUCS2, kBig5, "NewUnicodeToBIG5EncodingConverter", NEWUNICODETOBIG5ENCODINGCONVERTER},
    {kUCS2, kGB2312, "NewUnicodeToGB2312EncodingConverter", NEWUNICODETOGB23121ENCODINGCONVERTER},
    {kUCS2, "cns11643_1", "NewUnicodeToCNS116431EncodingConverter", NEWUNICODETOCNS116431ENCODINGCONVERTER},
    {kGBK, kUCS2, "NewGBKToUnicodeEncodingConverter", NEWGBKTOUNICODEENCODINGCONVERTER},
    {kUCS2, kGBK, "NewUnicodeToGBKEncodingConverter", NEWUNICODETOGBKENCODINGCONVERTER},
    {kHZ, kUCS2, "NewHZToUnicodeEncodingConverter", NEWHZTOUNICODEENCODINGCONVERTER},
    {kUCS2, kHZ, "NewUnicodeToHZEncodingConverter", NEWUNICODETOHZENCODINGCONVERTER},
    {kISO2022CN, kUCS2, "NewISO2022CNToUnicodeEncodingConverter", NEWISO2022CNTOUNICODEENCODINGCONVERTER},
    {kUCS2, kISO2022CNGB, "NewUnicodeISO2022CNGBHZEncodingConverter", NEWUNICODETOISO2022CNGBENCODINGCONVERTER},
    {kUCS2, kISO2022CNCNS, "NewUnicodeToISO2022CNCNSEncodingConverter", NEWUNICODETOISO2022CNCNSENCODINGCONVERTER},
    {kKSC5601, kUCS2, "NewKSC5601ToUnicodeEncodingConverter", NEWKSC5601TOUNICODEENCODINGCONVERTER},
    {kUCS2, kKSC5601, "NewUnicodeToKSC5601EncodingConverter", NEWUNICODETOKSC5601ENCODINGCONVERTER},
    {kCP949, kUCS2, "NewCP949ToUnicodeEncodingConverter", NEWCP949TOUNICODEENCODINGCONVERTER},
    {kUCS2, kCP949, "NewUnicodeToCP949EncodingConverter", NEWUNICODETOCP949ENCODINGCONVERTER},
    {kISO2022KR, kUCS2, "NewISO2022KRToUnicodeEncodingConverter", NEWISO2022KRTOUNICODEENCODINGCONVERTER},
    {kUCS2, kISO2022KR, "NewUnicodeToISO2022KREncodingConverter", NEWUNICODETOISO2022KRENCODINGCONVERTER},
    {nullptr, nullptr, nullptr, nullptr},
};

// The same list reached through a pointer, which carries no length; a reader has to stop at the
// null entry.
const NLS_StaticConverterEntry* const _STATICLINK_HSCCK_ = _EXPORT_STATICLINK_HSCCK_;
