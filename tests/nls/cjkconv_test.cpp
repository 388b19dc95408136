// The Chinese and Korean converter set: the edge cases of each converter,
// every table code against glibc's iconv both ways, the stateful forms fed
// in pieces and after Reset, and the static list.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include <iconv.h>
#include <unicode/ucnv.h>

#include "nls/srccnv/cck/cjkconv.h"
#include "dbconv_support.h"

using namespace dbtest;

namespace {

// The name that marks the Unicode side. The static list test compares list entries and converter
// names with it to tell decoders from encoders.
constexpr const char* kUCS2 = "ISO-10646-UCS-2";

// One call on a new converter. The Unicode side is given as bytes, high byte first, so 0x554A is
// 55 4A. Status 1 goes with input read to its end, 2 with output that ran out of room, and -1304
// with input cut inside a character or escape. After 2 or -1304, consumed stops before the first
// character or escape not converted, so the caller can offer it again.
struct Case {
  const char* what;
  NLS_ConverterFactory factory;
  Bytes in;
  std::int32_t status;
  Bytes out;
  std::int32_t consumed;  // -1: all of it
  // Output room in bytes, handed to Conv as it stands; the rows that probe a full buffer set it.
  std::int32_t dstLen = -1;
};

TEST(ChineseKoreanSet, EdgeCases) {
  // Goes through std::string from a plain literal, so a zero byte inside a literal would end it
  // early. A hex escape also takes each hex digit that follows, which is why an 'a' after \x0F
  // stands in a literal of its own.
  auto E = [](const std::string& s) { return B(s); };
  // The room figures include a reserve: two bytes for a decoder, one for an encoder. A decoder
  // given 5 therefore writes one unit (2 + 2), since two need 6. An encoder in a shifted run must
  // also keep room to close it. HZ needs 7 for one character, namely "~{", the pair, "~}" and the
  // reserve, so 7 passes one of two characters and 6 passes none. ISO-2022-CN needs 9: four
  // designation bytes, SO, the pair, SI and the reserve.
  const Case cases[] = {
      // The double-byte pairs.
      {"gb2312", NEWGB23121TOUNICODEENCODINGCONVERTER, {0xB0, 0xA1, 'a'}, 1, Units({0x554A, 0x61}), -1},
      {"gbk", NEWGBKTOUNICODEENCODINGCONVERTER, {0x81, 0x40}, 1, Units({0x4E02}), -1},
      {"big5", NEWBIG5TOUNICODEENCODINGCONVERTER, {0xA4, 0x40}, 1, Units({0x4E00}), -1},
      {"euc-kr", NEWKSC5601TOUNICODEENCODINGCONVERTER, {0xB0, 0xA1}, 1, Units({0xAC00}), -1},
      {"cp949", NEWCP949TOUNICODEENCODINGCONVERTER, {0x81, 0x41}, 1, Units({0xAC02}), -1},
      // A lead byte before an ASCII byte gives U+FFFD alone; the ASCII byte is
      // read again (leadbyte_test checks every pair).
      {"euc-kr unassigned",
       NEWKSC5601TOUNICODEENCODINGCONVERTER,
       {0xA1, 0x21, 0xFF},
       1,
       Units({0xFFFD, 0x21, 0xFFFD}),
       -1},
      {"euc-kr unassigned pair",
       NEWKSC5601TOUNICODEENCODINGCONVERTER,
       {0xA1, 0xA0, 0xFF},
       1,
       Units({0xFFFD, 0xFFFD}),
       -1},
      {"to gbk", NEWUNICODETOGBKENCODINGCONVERTER, Units({0x4E02, 0x61, 0x0E3F}), 1, {0x81, 0x40, 'a', '?'}, -1},
      {"to cp949", NEWUNICODETOCP949ENCODINGCONVERTER, Units({0xAC02}), 1, {0x81, 0x41}, -1},
      // EUC-TW.
      {"euc-tw plane 1", NEWCNS116431TOUNICODEENCODINGCONVERTER, {0xC4, 0xA1, 'a'}, 1, Units({0x4E00, 0x61}), -1},
      {"euc-tw plane 2", NEWCNS116431TOUNICODEENCODINGCONVERTER, {0x8E, 0xA2, 0xA1, 0xA1}, 1, Units({0x4E42}), -1},
      {"euc-tw plane 3", NEWCNS116431TOUNICODEENCODINGCONVERTER, {0x8E, 0xA3, 0xA1, 0xA1}, 1, Units({0x4E28}), -1},
      {"euc-tw other plane",
       NEWCNS116431TOUNICODEENCODINGCONVERTER,
       {0x8E, 0xA1, 0xA1, 0xA1},
       1,
       Units({0xFFFD}),
       -1},
      {"euc-tw cut 4-byte",
       NEWCNS116431TOUNICODEENCODINGCONVERTER,
       {'a', 0x8E, 0xA2, 0xA1},
       -1304,
       Units({0x61}),
       1},
      {"euc-tw cut 2-byte", NEWCNS116431TOUNICODEENCODINGCONVERTER, {0xC4}, -1304, {}, 0},
      {"euc-tw output full", NEWCNS116431TOUNICODEENCODINGCONVERTER, E("abc"), 2, Units({0x61}), 1, 5},
      {"to euc-tw",
       NEWUNICODETOCNS116431ENCODINGCONVERTER,
       Units({0x4E00, 0x4E42, 0x4E28, 0x61, 0x20AC}),
       1,
       {0xC4, 0xA1, 0x8E, 0xA2, 0xA1, 0xA1, 0x8E, 0xA3, 0xA1, 0xA1, 'a', '?'},
       -1},
      {"to euc-tw short room", NEWUNICODETOCNS116431ENCODINGCONVERTER, Units({0x61, 0x4E42}), 2, E("a"), 2, 5},
      // ISO-2022-CN.
      {"cn gb", NEWISO2022CNTOUNICODEENCODINGCONVERTER,
       E("\x1B$)A\x0E\x30\x21\x0F"
         "a"),
       1, Units({0x554A, 0x61}), -1},
      {"cn cns plane 1", NEWISO2022CNTOUNICODEENCODINGCONVERTER, E("\x1B$)G\x0E\x44\x21"), 1, Units({0x4E00}), -1},
      {"cn cns plane 2", NEWISO2022CNTOUNICODEENCODINGCONVERTER, E("\x1B$*H\x1BN\x21\x21\x1BN\x21\x21"), 1,
       Units({0x4E42, 0x4E42}), -1},
      {"cn single shift is one character", NEWISO2022CNTOUNICODEENCODINGCONVERTER,
       E("\x1B$*H\x1BN\x21\x21\x21\x21"), 1, Units({0x4E42, 0x21, 0x21}), -1},
      {"cn single shift while shifted out", NEWISO2022CNTOUNICODEENCODINGCONVERTER,
       E("\x1B$)A\x1B$*H\x0E\x1BN\x21\x21\x30\x21\x0F"), 1, Units({0x4E42, 0x554A}), -1},
      {"cn single shift without designation", NEWISO2022CNTOUNICODEENCODINGCONVERTER, E("\x1BN\x21\x21"), 1,
       Units({0xFFFD, 0x4E, 0x21, 0x21}), -1},
      {"cn cut single shift", NEWISO2022CNTOUNICODEENCODINGCONVERTER, E("\x1B$*Ha\x1BN\x21"), -1304, Units({0x61}),
       5},
      {"cn designation while shifted out", NEWISO2022CNTOUNICODEENCODINGCONVERTER,
       E("\x1B$)A\x0E\x21\x21\x1B$)G\x21\x7D\x0F"), 1, Units({0x3000, 0x25BD}), -1},
      {"cn both designations first", NEWISO2022CNTOUNICODEENCODINGCONVERTER,
       E("\x1B$)A\x1B$*H\x0E\x30\x21\x1BN\x21\x21\x0F"
         "a"),
       1, Units({0x554A, 0x4E42, 0x61}), -1},
      {"cn SO without designation", NEWISO2022CNTOUNICODEENCODINGCONVERTER, E("\x0E\x30\x21"), 1,
       Units({0xFFFD, 0x30, 0x21}), -1},
      {"cn unknown escapes give U+FFFD for the ESC alone", NEWISO2022CNTOUNICODEENCODINGCONVERTER,
       E("\x1Bxa\x1B$+Ib"), 1, Units({0xFFFD, 0x78, 0x61, 0xFFFD, 0x24, 0x2B, 0x49, 0x62}), -1},
      {"cn control alone in gb mode", NEWISO2022CNTOUNICODEENCODINGCONVERTER, E("\x1B$)A\x0E\n"), 1, Units({0x0A}),
       -1},
      {"cn cut escape", NEWISO2022CNTOUNICODEENCODINGCONVERTER, E("a\x1B"), -1304, Units({0x61}), 1},
      {"cn cut designation", NEWISO2022CNTOUNICODEENCODINGCONVERTER, E("\x1B$)"), -1304, {}, 0},
      {"cn cut pair", NEWISO2022CNTOUNICODEENCODINGCONVERTER, E("\x1B$)A\x0E\x30"), -1304, {}, 5},
      {"cn output full", NEWISO2022CNTOUNICODEENCODINGCONVERTER, E("abc"), 2, Units({0x61}), 1, 5},
      {"to cn-gb", NEWUNICODETOISO2022CNGBENCODINGCONVERTER, Units({0x554A, 0x61}), 1,
       E("\x1B$)A\x0E\x30\x21\x0F"
         "a"),
       -1},
      {"to cn-gb closes at the end", NEWUNICODETOISO2022CNGBENCODINGCONVERTER, Units({0x554A, 0x554A}), 1,
       E("\x1B$)A\x0E\x30\x21\x30\x21\x0F"), -1},
      {"to cn-gb designation again", NEWUNICODETOISO2022CNGBENCODINGCONVERTER, Units({0x554A, 0x61, 0x554A}), 1,
       E("\x1B$)A\x0E\x30\x21\x0F"
         "a\x1B$)A\x0E\x30\x21\x0F"),
       -1},
      {"to cn-gb input left", NEWUNICODETOISO2022CNGBENCODINGCONVERTER, Units({0x554A, 0x554A}), 2,
       E("\x1B$)A\x0E\x30\x21"), 2, 9},
      {"to cn-cns", NEWUNICODETOISO2022CNCNSENCODINGCONVERTER, Units({0x4E00, 0x4E42, 0x4E42, 0x4E00, 0x61}), 1,
       E("\x1B$)G\x0E\x44\x21\x1B$*H\x1BN\x21\x21\x1BN\x21\x21\x44\x21\x0F"
         "a"),
       -1},
      {"to cn-cns designates again after a new line", NEWUNICODETOISO2022CNCNSENCODINGCONVERTER,
       Units({0x4E42, 0x0A, 0x4E42}), 1, E("\x1B$*H\x1BN\x21\x21\n\x1B$*H\x1BN\x21\x21"), -1},
      {"to cn-cns drops plane 3", NEWUNICODETOISO2022CNCNSENCODINGCONVERTER, Units({0x4E28, 0x61, 0x4E28}), 1,
       E("a"), -1},
      {"to cn-cns input left", NEWUNICODETOISO2022CNCNSENCODINGCONVERTER, Units({0x61, 0x62}), 2, E("a"), 2, 2},
      // HZ.
      {"hz gb", NEWHZTOUNICODEENCODINGCONVERTER, E("~{\x30\x21~}"), 1, Units({0x554A}), -1},
      {"hz tilde", NEWHZTOUNICODEENCODINGCONVERTER, E("~~"), 1, Units({0x7E}), -1},
      {"hz tilde in gb mode", NEWHZTOUNICODEENCODINGCONVERTER, E("~{~~}a"), 1, Units({0x7E, 0xFFFD}), -1},
      {"hz line continuation", NEWHZTOUNICODEENCODINGCONVERTER, E("~\na~\r\nb"), 1, Units({0x61, 0x62}), -1},
      {"hz other after tilde", NEWHZTOUNICODEENCODINGCONVERTER, E("~x"), 1, Units({0xFFFD, 0x78}), -1},
      {"hz cut continuation", NEWHZTOUNICODEENCODINGCONVERTER, E("a~\n"), -1304, Units({0x61}), 1},
      {"hz cut tilde", NEWHZTOUNICODEENCODINGCONVERTER, E("~"), -1304, {}, 0},
      {"hz cut pair", NEWHZTOUNICODEENCODINGCONVERTER, E("~{\x30"), -1304, {}, 2},
      {"hz output full", NEWHZTOUNICODEENCODINGCONVERTER, E("abc"), 2, Units({0x61}), 1, 5},
      {"to hz", NEWUNICODETOHZENCODINGCONVERTER, Units({0x554A, 0x61, 0x7E}), 1, E("~{\x30\x21~}a~~"), -1},
      {"to hz closes at the end", NEWUNICODETOHZENCODINGCONVERTER, Units({0x554A}), 1, E("~{\x30\x21~}"), -1},
      {"to hz input left", NEWUNICODETOHZENCODINGCONVERTER, Units({0x554A, 0x554A}), 2, E("~{\x30\x21"), 2, 7},
      {"to hz no room to close", NEWUNICODETOHZENCODINGCONVERTER, Units({0x554A}), 2, {}, 0, 6},
      // ISO-2022-KR.
      {"kr", NEWISO2022KRTOUNICODEENCODINGCONVERTER,
       E("\x1B$)C\x0E\x30\x21\x0F"
         "a"),
       1, Units({0xAC00, 0x61}), -1},
      {"kr cut escape", NEWISO2022KRTOUNICODEENCODINGCONVERTER, E("a\x1B$)"), -1304, Units({0x61}), 1},
      {"kr cut pair", NEWISO2022KRTOUNICODEENCODINGCONVERTER, E("\x0E\x30"), -1304, {}, 1},
      {"kr output full", NEWISO2022KRTOUNICODEENCODINGCONVERTER, E("abc"), 2, Units({0x61}), 1, 5},
      {"kr shifts need no room", NEWISO2022KRTOUNICODEENCODINGCONVERTER, E("a\x0E\x30\x21\x0F"), 1,
       Units({0x61, 0xAC00}), -1, 6},
      {"cn unknown escape waits for room", NEWISO2022CNTOUNICODEENCODINGCONVERTER, E("a\x1B[b"), 2, Units({0x61}),
       1, 5},
      {"to kr", NEWUNICODETOISO2022KRENCODINGCONVERTER, Units({0xAC00, 0x61}), 1,
       E("\x1B$)C\x0E\x30\x21\x0F"
         "a"),
       -1},
      {"to kr closes at the end", NEWUNICODETOISO2022KRENCODINGCONVERTER, Units({0xAC00}), 1,
       E("\x1B$)C\x0E\x30\x21\x0F"), -1},
      {"to kr input left", NEWUNICODETOISO2022KRENCODINGCONVERTER, Units({0x61, 0x62}), 2,
       E("\x1B$)C"
         "a"),
       2, 6},
  };
  // Each row gets its own converter, because a designation or an open shift left by one row would
  // change how the next is read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Owned conv(c.factory());
    ASSERT_NE(conv.c, nullptr);
    const Result r = Conv(conv.c, c.in, c.dstLen);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // Consumed counts bytes on both sides, so an encoder row that stops after one unit expects 2.
    EXPECT_EQ(r.consumed, c.consumed < 0 ? static_cast<std::int32_t>(c.in.size()) : c.consumed);
  }
}

// A stray byte in a double-byte run gives U+FFFD alone and never takes the
// byte after it (SI, ESC, a control or markup); an unknown escape gives
// U+FFFD for the ESC alone.  The readings are ICU's but where a control
// follows (ICU swallows it).
TEST(ChineseKoreanSet, StrayByteNeverTakesTheNext) {
  // No status or consumed column: each row must succeed and read its whole input, bad bytes
  // included. In the first row 30 21 gives U+AC00, the second 30 is stray before SI and gives
  // U+FFFD, and SI still takes effect. Had the stray byte taken SI, the markup after it would have
  // been read as double-byte pairs.
  const struct {
    const char* what;
    NLS_ConverterFactory factory;
    Bytes in;
    Bytes out;
  } cases[] = {
      {"kr stray before SI", NEWISO2022KRTOUNICODEENCODINGCONVERTER, B("\x1B$)Ca\x0E\x30\x21\x30\x0F<b>\"c!"),
       Units({'a', 0xAC00, 0xFFFD, '<', 'b', '>', '"', 'c', '!'})},
      {"kr stray before ESC", NEWISO2022KRTOUNICODEENCODINGCONVERTER,
       B("\x1B$)C\x0E\x30\x1B$)C\x30\x21\x0F"
         "b"),
       Units({0xFFFD, 0xAC00, 'b'})},
      {"kr unknown escape", NEWISO2022KRTOUNICODEENCODINGCONVERTER, B("a\x1B[31mb"),
       Units({'a', 0xFFFD, '[', '3', '1', 'm', 'b'})},
      {"kr control after a stray byte", NEWISO2022KRTOUNICODEENCODINGCONVERTER, B("\x0E\x30\n\x30\x21"),
       Units({0xFFFD, '\n', 0xAC00})},
      {"cn stray before SI", NEWISO2022CNTOUNICODEENCODINGCONVERTER, B("\x1B$)A\x0E\x30\x21\x30\x0F<b>\"c"),
       Units({0x554A, 0xFFFD, '<', 'b', '>', '"', 'c'})},
      {"cn stray before ESC", NEWISO2022CNTOUNICODEENCODINGCONVERTER, B("\x1B$)A\x0E\x30\x1B$)A\x30\x21\x0F<b>"),
       Units({0xFFFD, 0x554A, '<', 'b', '>'})},
      {"cn a line ends the shift and the designations", NEWISO2022CNTOUNICODEENCODINGCONVERTER,
       B("\x1B$)A\x0E\x30\x21\n\x30\x21\x0E"), Units({0x554A, '\n', '0', '!', 0xFFFD})},
      {"cn cut single shift", NEWISO2022CNTOUNICODEENCODINGCONVERTER, B("\x1B$*H\x1BN\x21\nb"),
       Units({0xFFFD, '\n', 'b'})},
      {"hz stray before a control", NEWHZTOUNICODEENCODINGCONVERTER, B("~{\x30\x21\x30\x0F~}<b>"),
       Units({0x554A, 0xFFFD, 0x0F, '<', 'b', '>'})},
      {"hz eight-bit byte in a run", NEWHZTOUNICODEENCODINGCONVERTER, B("~{\x80\x30\x21~}"),
       Units({0xFFFD, 0x554A})},
      {"hz unknown escape", NEWHZTOUNICODEENCODINGCONVERTER, B("a~x<"), Units({'a', 0xFFFD, 'x', '<'})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Owned conv(c.factory());
    const Result r = Conv(conv.c, c.in);
    // Replaced bytes are no failure to the caller: U+FFFD in the output is the sole sign of them.
    EXPECT_EQ(r.status, NLS_SUCCESS);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.consumed, static_cast<std::int32_t>(c.in.size()));
  }
}

// Walks the static list, builds a converter from each row and checks names and argument handling,
// then pins the row count, two positions and the buffer sizes the converters ask for.
TEST(ChineseKoreanSet, StaticListSizesAndArguments) {
  int rows = 0;
  // The list carries no length; a row with a null factoryName ends it, so that row must stay last.
  for (const NLS_StaticConverterEntry* e = _STATICLINK_HSCCK_; e->factoryName != nullptr; ++e) {
    ++rows;
    SCOPED_TRACE(e->factoryName);
    Owned c(e->factory());
    ASSERT_NE(c.c, nullptr);
    EXPECT_EQ(c->GetStatus(), NLS_SUCCESS);
    // One side of each row must be the Unicode name. The next lines take the row for a decoder if
    // that is the target, and the converter itself must report the same name on that side.
    EXPECT_TRUE(std::strcmp(e->fromName, kUCS2) == 0 || std::strcmp(e->toName, kUCS2) == 0);
    const bool decoder = std::strcmp(e->toName, kUCS2) == 0;
    EXPECT_STREQ(decoder ? c->GetToName() : c->GetFromName(), kUCS2);
    unsigned char out[8];
    std::int32_t w = 0, used = 0;
    const unsigned char in[2] = {'a', 'b'};
    // A null output, a null input and a zero length are each refused as a parameter error. Empty
    // input is thus no quiet success, and a caller with nothing to convert must not make the call.
    EXPECT_EQ(c->Convert(nullptr, &w, 8, in, 2, &used), NLS_PARAM_ERROR);
    EXPECT_EQ(c->Convert(out, &w, 8, nullptr, 2, &used), NLS_PARAM_ERROR);
    EXPECT_EQ(c->Convert(out, &w, 8, in, 0, &used), NLS_PARAM_ERROR);
  }
  // The count and the two positions below pin the order of the list. A row added, removed or moved
  // has to be matched here.
  EXPECT_EQ(rows, 19);
  EXPECT_STREQ(_STATICLINK_HSCCK_[2].fromName, "cns11643_1");
  EXPECT_STREQ(_STATICLINK_HSCCK_[11].factoryName, "NewUnicodeISO2022CNGBHZEncodingConverter");
  // A converter and the output size it must name for a source length of 10.
  struct Size {
    NLS_ConverterFactory f;
    std::int32_t expected;
  };
  // A decoder allows two output bytes for each input byte plus its reserve of two, so 22. Encoders
  // add one byte: EUC-TW gives 21. The ISO-2022-KR figure of 25 is larger by the four bytes of its
  // header, ESC $ ) C. The ISO-2022-CN forms take nine for each input byte, since designations and
  // shifts can recur between characters, giving 91.
  const Size sizes[] = {
      {NEWCNS116431TOUNICODEENCODINGCONVERTER, 10 * 2 + 2},
      {NEWISO2022CNTOUNICODEENCODINGCONVERTER, 10 * 2 + 2},
      {NEWHZTOUNICODEENCODINGCONVERTER, 10 * 2 + 2},
      {NEWISO2022KRTOUNICODEENCODINGCONVERTER, 10 * 2 + 2},
      {NEWUNICODETOCNS116431ENCODINGCONVERTER, 10 * 2 + 1},
      {NEWUNICODETOHZENCODINGCONVERTER, 10 * 2 + 3},  // and the closing "~}"
      {NEWUNICODETOISO2022CNGBENCODINGCONVERTER, 10 * 9 + 1},
      {NEWUNICODETOISO2022CNCNSENCODINGCONVERTER, 10 * 9 + 1},
      {NEWUNICODETOISO2022KRENCODINGCONVERTER, 10 * 2 + 5},
      {NEWGBKTOUNICODEENCODINGCONVERTER, 10 * 2 + 2},
  };
  for (const Size& s : sizes) {
    Owned c(s.f());
    std::int32_t size = 0;
    // The source is null on purpose: the size must follow from the length alone, without reading
    // any text.
    EXPECT_EQ(c->TargetBufferSize(nullptr, 10, &size), NLS_SUCCESS);
    EXPECT_EQ(size, s.expected) << c->GetFromName() << " " << c->GetToName();
  }
  Owned hz(NEWHZTOUNICODEENCODINGCONVERTER());
  EXPECT_EQ(hz->GetCharsetId(), 515);
}

// Every code of a table against iconv, and its character back to a code of
// the same character.
struct TableCase {
  // Becomes the end of the test's name. GoogleTest takes only letters, digits and underscores
  // there, hence EUCKR without a hyphen, and the names must differ from each other.
  const char* name;
  // The charset name handed to iconv. The test also compares it with "EUC-TW" to find the rows
  // that need special handling.
  const char* source;
  // Named from the Unicode side: to makes the decoder, from makes the encoder.
  NLS_ConverterFactory to, from;
  // Bytes put before each pair, such as 8E A2 for plane 2 of EUC-TW. An empty prefix also turns on
  // the single-byte codes and the sweep over the BMP, so these run once for EUC-TW and not again
  // for each plane.
  Bytes prefix;
  // Both ends are included. Bytes outside the range are tried as codes of their own, so it must
  // cover the bytes the decoder takes as leads: a lead byte alone would be a cut pair and fail the
  // status check.
  int leadMin, leadMax;
  int minimum;  // codes that must be mapped
};

// Holds no state of its own; the parameter carries everything a run needs.
class ChineseKoreanTable : public ::testing::TestWithParam<TableCase> {};

// First builds the list of codes, then decodes each, compares it with iconv and takes the
// character through the encoder and back. A second loop starts from the characters iconv can
// write, which finds those our encoder lacks.
TEST_P(ChineseKoreanTable, MatchesIconvBothWays) {
  const TableCase& t = GetParam();
  // iconv_open takes the target first, so cd decodes and enc encodes. UCS-2BE has the byte order
  // of our converters' Unicode side, so the bytes compare directly.
  iconv_t cd = iconv_open("UCS-2BE", t.source);
  iconv_t enc = iconv_open(t.source, "UCS-2BE");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  Owned dec(t.to());
  Owned from(t.from());
  std::vector<Bytes> codes;
  // Lead bytes are left out here because alone they are unfinished input, not a bad code.
  if (t.prefix.empty())
    for (int b = 1; b < 0x100; ++b)
      if (b < t.leadMin || b > t.leadMax) codes.push_back({static_cast<unsigned char>(b)});
  // Trail bytes run from 0x21 to 0xFF, well past the valid ones, so refusals are compared as well
  // as mappings. For GBK that is 126 leads by 223 trails, 28098 pairs, to which the 129 single
  // bytes are added.
  for (int l = t.leadMin; l <= t.leadMax; ++l)
    for (int r = 0x21; r < 0x100; ++r) {
      Bytes c = t.prefix;
      c.push_back(static_cast<unsigned char>(l));
      c.push_back(static_cast<unsigned char>(r));
      codes.push_back(c);
    }
  int mapped = 0;
  for (const Bytes& code : codes) {
    // In EUC-TW 0x8E opens a four-byte code. Alone it is cut input and would not return success.
    if (code.size() == 1 && code[0] == 0x8E && std::strcmp(t.source, "EUC-TW") == 0) continue;
    const Result r = Conv(dec.c, code);
    ASSERT_EQ(r.status, NLS_SUCCESS);
    // Two units out mean that the pair was refused and its second byte read again as ASCII. That
    // is accepted only if the units are U+FFFD and that byte, and if iconv refuses the pair too.
    if (code.size() > 1 && code.back() < 0x80 && r.out.size() == 4) {
      // An ASCII byte that is no trail byte is read again (leadbyte_test).
      ASSERT_EQ(r.out, (Bytes{0xFF, 0xFD, 0, code.back()}));
      ASSERT_LT(IconvDecode(cd, code), 0) << std::hex << int(code[code.size() - 2]) << " " << int(code.back());
      continue;
    }
    // Any other code must give exactly one unit, be it a character or U+FFFD.
    ASSERT_EQ(r.out.size(), 2u);
    const unsigned ours = Unit(r.out);
    // A single byte below 0x80 has to decode to itself, without asking iconv.
    const int ref = code.size() == 1 && code[0] < 0x80 ? code[0] : IconvDecode(cd, code);
    // Where iconv has no character ours must have none either, so an extra mapping in our table
    // fails as surely as a wrong one.
    if (ref < 0) {
      ASSERT_EQ(ours, 0xFFFDu) << std::hex << int(code[0]) << " " << int(code.back());
      continue;
    }
    ASSERT_EQ(ours, static_cast<unsigned>(ref))
        << std::hex << int(code[code.size() - 2]) << " " << int(code.back());
    ++mapped;
    // The bytes from the encoder are not compared with the code that was decoded: a table may hold
    // one character under two codes, and the encoder can write only one of them. It is enough that
    // they decode to the same character.
    const Result e = Conv(from.c, r.out);
    ASSERT_EQ(e.status, NLS_SUCCESS);
    ASSERT_EQ(Conv(dec.c, e.out).out, r.out) << std::hex << ref;
  }
  // Without this floor, a run in which iconv and ours refused nearly every code would pass, since
  // U+FFFD against a refusal counts as agreement.
  EXPECT_GE(mapped, t.minimum);
  // Every BMP character iconv writes and reads back is written by ours.
  for (unsigned u = 0x80; u < 0x10000 && t.prefix.empty(); ++u) {
    // Surrogates are no characters by themselves, so there is nothing to encode.
    if (u >= 0xD800 && u <= 0xDFFF) continue;
    Bytes unit = Units({u});
    // A call with null buffers puts the descriptor back in its initial state, so a character
    // refused earlier cannot affect this one.
    iconv(enc, nullptr, nullptr, nullptr, nullptr);
    char* ip = reinterpret_cast<char*>(unit.data());
    size_t il = 2;
    char out[8];
    char* op = out;
    size_t ol = sizeof out;
    if (iconv(enc, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) continue;
    const Bytes theirs(out, op);
    // iconv may write a code that reads back as another character. Only those that return to u are
    // asked of our encoder.
    if (IconvDecode(cd, theirs) != static_cast<int>(u)) continue;
    // EUC-TW planes beyond the third are not carried.
    if (theirs.size() == 4 && theirs[0] == 0x8E && theirs[1] > 0xA3) continue;
    const Result mine = Conv(from.c, Units({u}));
    // The encoders write '?' for a character they lack. The loop starts at 0x80, so a real
    // question mark cannot be mistaken for that.
    ASSERT_NE(mine.out, B("?")) << std::hex << u;
    // Our code may differ from iconv's; only the character it decodes to has to be right.
    ASSERT_EQ(Conv(dec.c, mine.out).out, Units({u})) << std::hex << u;
  }
  iconv_close(cd);
  iconv_close(enc);
}

// The three EUC-TW rows share one pair of converters and differ in prefix, each with its own
// floor. CNS1 has none and so also covers the single bytes and the BMP sweep for that charset.
INSTANTIATE_TEST_SUITE_P(AllTables, ChineseKoreanTable,
                         ::testing::Values(TableCase{"GB2312",
                                                     "EUC-CN",
                                                     NEWGB23121TOUNICODEENCODINGCONVERTER,
                                                     NEWUNICODETOGB23121ENCODINGCONVERTER,
                                                     {},
                                                     0xA1,
                                                     0xFE,
                                                     7400},
                                           TableCase{"GBK",
                                                     "GBK",
                                                     NEWGBKTOUNICODEENCODINGCONVERTER,
                                                     NEWUNICODETOGBKENCODINGCONVERTER,
                                                     {},
                                                     0x81,
                                                     0xFE,
                                                     21000},
                                           TableCase{"BIG5",
                                                     "BIG5",
                                                     NEWBIG5TOUNICODEENCODINGCONVERTER,
                                                     NEWUNICODETOBIG5ENCODINGCONVERTER,
                                                     {},
                                                     0xA1,
                                                     0xF9,
                                                     13000},
                                           TableCase{"EUCKR",
                                                     "EUC-KR",
                                                     NEWKSC5601TOUNICODEENCODINGCONVERTER,
                                                     NEWUNICODETOKSC5601ENCODINGCONVERTER,
                                                     {},
                                                     0xA1,
                                                     0xFE,
                                                     8000},
                                           TableCase{"CP949",
                                                     "CP949",
                                                     NEWCP949TOUNICODEENCODINGCONVERTER,
                                                     NEWUNICODETOCP949ENCODINGCONVERTER,
                                                     {},
                                                     0x81,
                                                     0xFE,
                                                     17000},
                                           TableCase{"CNS1",
                                                     "EUC-TW",
                                                     NEWCNS116431TOUNICODEENCODINGCONVERTER,
                                                     NEWUNICODETOCNS116431ENCODINGCONVERTER,
                                                     {},
                                                     0xA1,
                                                     0xFE,
                                                     5800},
                                           TableCase{"CNS2",
                                                     "EUC-TW",
                                                     NEWCNS116431TOUNICODEENCODINGCONVERTER,
                                                     NEWUNICODETOCNS116431ENCODINGCONVERTER,
                                                     {0x8E, 0xA2},
                                                     0xA1,
                                                     0xFE,
                                                     7600},
                                           TableCase{"CNS3",
                                                     "EUC-TW",
                                                     NEWCNS116431TOUNICODEENCODINGCONVERTER,
                                                     NEWUNICODETOCNS116431ENCODINGCONVERTER,
                                                     {0x8E, 0xA3},
                                                     0xA1,
                                                     0xFE,
                                                     6000}),
                         [](const ::testing::TestParamInfo<TableCase>& info) {
                           return std::string(info.param.name);
                         });

// Gives 300 units, 600 bytes with the high byte first, the same for the same seed. No one encoder
// here need carry the whole pool, so callers must expect replaced or dropped characters.
Bytes RandomChineseKoreanText(unsigned seed) {
  std::mt19937 rng(seed);
  // GB 2312, CNS planes 1-3, Hangul, ASCII with '~', controls, unmapped.
  const unsigned pool[] = {0x554A, 0x4E00, 0x4E42, 0x4E28, 0xAC00, 0x61, 0x7E, 0x20, 0x0A, 0x20AC};
  Bytes units;
  for (int i = 0; i < 300; ++i) {
    // The output of mt19937 is fixed by the standard while that of the library distributions is
    // not, so a plain remainder keeps the text equal on each platform.
    const unsigned u = pool[rng() % std::size(pool)];
    units.push_back(static_cast<unsigned char>(u >> 8));
    units.push_back(static_cast<unsigned char>(u & 0xFF));
  }
  return units;
}

// Each decoder fed one byte at a time gives the one-shot text; each encoder
// fed one unit at a time gives output that decodes to it.
TEST(ChineseKoreanSet, PiecewiseConversionGivesTheOneShotText) {
  const Bytes text = RandomChineseKoreanText(11);
  // Here from is the encoder, from Unicode, and to is the decoder that reads its output.
  struct Pair {
    NLS_ConverterFactory from, to;
  };
  const Pair pairs[] = {
      {NEWUNICODETOGB23121ENCODINGCONVERTER, NEWGB23121TOUNICODEENCODINGCONVERTER},
      {NEWUNICODETOGBKENCODINGCONVERTER, NEWGBKTOUNICODEENCODINGCONVERTER},
      {NEWUNICODETOBIG5ENCODINGCONVERTER, NEWBIG5TOUNICODEENCODINGCONVERTER},
      {NEWUNICODETOKSC5601ENCODINGCONVERTER, NEWKSC5601TOUNICODEENCODINGCONVERTER},
      {NEWUNICODETOCP949ENCODINGCONVERTER, NEWCP949TOUNICODEENCODINGCONVERTER},
      {NEWUNICODETOCNS116431ENCODINGCONVERTER, NEWCNS116431TOUNICODEENCODINGCONVERTER},
      {NEWUNICODETOISO2022CNGBENCODINGCONVERTER, NEWISO2022CNTOUNICODEENCODINGCONVERTER},
      {NEWUNICODETOISO2022CNCNSENCODINGCONVERTER, NEWISO2022CNTOUNICODEENCODINGCONVERTER},
      {NEWUNICODETOHZENCODINGCONVERTER, NEWHZTOUNICODEENCODINGCONVERTER},
      {NEWUNICODETOISO2022KRENCODINGCONVERTER, NEWISO2022KRTOUNICODEENCODINGCONVERTER},
  };
  for (const Pair& p : pairs) {
    Owned enc(p.from());
    Owned dec(p.to());
    SCOPED_TRACE(enc->GetToName());
    const Result once = Conv(enc.c, text);
    ASSERT_EQ(once.status, NLS_SUCCESS);
    // This is the reference for both checks below, not the original text: unmapped characters have
    // become '?' by now, and the ISO-2022-CN CNS form drops those of plane 3.
    const Result decoded = Conv(dec.c, once.out);
    ASSERT_EQ(decoded.status, NLS_SUCCESS);
    // The one-shot call may leave a designation or mode behind, so each later pass starts from
    // Reset.
    dec->Reset();
    bool ok = false;
    // One byte at a time splits each pair and escape, so the result can match only if a cut
    // sequence is completed by the bytes that follow.
    EXPECT_EQ(ConvInPieces(dec.c, once.out, 1, &ok), decoded.out);
    EXPECT_TRUE(ok);
    enc->Reset();
    // Two bytes are one unit. The output is compared only after decoding, because a shifted run
    // closes at the end of each call. For 0x554A twice, HZ writes one run of 8 bytes in a single
    // call, but two runs of 6 bytes, 12 in all, when fed by units.
    const Bytes piecewise = ConvInPieces(enc.c, text, 2, &ok);
    EXPECT_TRUE(ok);
    dec->Reset();
    EXPECT_EQ(Conv(dec.c, piecewise).out, decoded.out);
  }
}

// Sets what an encoder closes at the end of a call against what a converter carries into the next
// one, and checks that Reset clears the latter.
TEST(ChineseKoreanSet, StateAcrossCallsAndReset) {
  // HZ: every call that ends its input leaves GB mode.
  Owned hz(NEWUNICODETOHZENCODINGCONVERTER());
  EXPECT_EQ(Conv(hz.c, Units({0x554A})).out, B("~{\x30\x21~}"));
  EXPECT_EQ(Conv(hz.c, Units({0x554A})).out, B("~{\x30\x21~}"));
  Owned unhz(NEWHZTOUNICODEENCODINGCONVERTER());
  // The decoder, unlike the encoder, stays in GB mode between calls, so input may be split right
  // after "~{". After Reset the same bytes 30 21 are plain "0!".
  EXPECT_EQ(Conv(unhz.c, B("~{")).status, NLS_SUCCESS);
  EXPECT_EQ(Conv(unhz.c, B("\x30\x21")).out, Units({0x554A}));
  unhz->Reset();
  EXPECT_EQ(Conv(unhz.c, B("\x30\x21")).out, Units({0x30, 0x21}));

  // ISO-2022-KR: the header once per stream, again after Reset.
  Owned kr(NEWUNICODETOISO2022KRENCODINGCONVERTER());
  EXPECT_EQ(Conv(kr.c, Units({0x61})).out, B("\x1B$)C"
                                             "a"));
  // No header this time, but the shift is opened and closed within the call, so the 'a' of the
  // next call needs no SI before it.
  EXPECT_EQ(Conv(kr.c, Units({0xAC00})).out, B("\x0E\x30\x21\x0F"));
  EXPECT_EQ(Conv(kr.c, Units({0x61})).out, B("a"));
  kr->Reset();
  EXPECT_EQ(Conv(kr.c, Units({0x61})).out, B("\x1B$)C"
                                             "a"));

  // ISO-2022-CN: designation and mode live across calls until Reset.
  Owned cn(NEWISO2022CNTOUNICODEENCODINGCONVERTER());
  // The cast reaches Mode(), which is read on the concrete class. It is valid only while this
  // factory returns that type.
  auto* cnd = static_cast<TISO2022CNToUnicodeEncodingConverter*>(cn.c);
  EXPECT_EQ(Conv(cn.c, B("\x1B$)A\x0E")).status, NLS_SUCCESS);
  EXPECT_EQ(cnd->Mode(), 1);
  EXPECT_EQ(Conv(cn.c, B("\x30\x21")).out, Units({0x554A}));
  cn->Reset();
  EXPECT_EQ(cnd->Mode(), 0);
  // Reset drops the designation along with the mode. SO now has no set to shift to and gives
  // U+FFFD, and the two bytes after it are read as ASCII.
  EXPECT_EQ(Conv(cn.c, B("\x0E\x30\x21")).out, Units({0xFFFD, 0x30, 0x21}));
}

// ---- against the peers --------------------------------------------------

// A whole buffer through ICU (UTF-16BE on the Unicode side); nothing when
// ICU refuses it.
Bytes Icu(const char* charset, const Bytes& in, bool toUnicode) {
  // ICU functions do nothing once the error code holds a failure, so the calls can run on and be
  // checked together at the end.
  UErrorCode err = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(charset, &err);
  if (U_FAILURE(err)) return {};
  // By default ICU replaces what it cannot convert. With the stop callbacks it reports an error
  // instead, so a refusal shows up as an empty result.
  ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  ucnv_setFromUCallBack(cnv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  Bytes out;
  if (toUnicode) {
    std::vector<UChar> u(in.size() * 2 + 8);
    const int32_t n = ucnv_toUChars(cnv, u.data(), static_cast<int32_t>(u.size()),
                                    reinterpret_cast<const char*>(in.data()), static_cast<int32_t>(in.size()),
                                    &err);
    // The error is tested before n is used: on overflow ICU returns the length it would have
    // needed, which may lie past the end of u.
    for (int32_t i = 0; U_SUCCESS(err) && i < n; ++i) {
      out.push_back(static_cast<unsigned char>(u[i] >> 8));
      out.push_back(static_cast<unsigned char>(u[i] & 0xFF));
    }
  } else {
    std::vector<UChar> u;
    // Joins the bytes in pairs with the high byte first, 55 4A to 0x554A. An odd last byte is
    // ignored.
    for (size_t i = 0; i + 1 < in.size(); i += 2) u.push_back(static_cast<UChar>(in[i] << 8 | in[i + 1]));
    std::vector<char> b(u.size() * 10 + 16);
    const int32_t n = ucnv_fromUChars(cnv, b.data(), static_cast<int32_t>(b.size()), u.data(),
                                      static_cast<int32_t>(u.size()), &err);
    if (U_SUCCESS(err)) out.assign(b.begin(), b.begin() + n);
  }
  // Closed before the last check, so a failed conversion releases the converter too.
  ucnv_close(cnv);
  if (U_FAILURE(err)) return {};
  return out;
}

// A whole buffer through glibc; nothing when it refuses it.
Bytes Iconv(const char* from, const char* to, const Bytes& in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  Bytes out(in.size() * 8 + 16);
  // iconv takes a non-const input pointer though it does not write through it.
  char* ip = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
  size_t il = in.size();
  char* op = reinterpret_cast<char*>(out.data());
  size_t ol = out.size();
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  // The call without input makes iconv write what returns the output to its initial state. Without
  // it a stateful charset would end without its closing shift.
  if (r != static_cast<size_t>(-1)) r = iconv(cd, nullptr, nullptr, &op, &ol);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) return {};
  // What is left in ol was not used, so the difference is the number of bytes written.
  out.resize(out.size() - ol);
  return out;
}

// Checks decoder and encoders against other implementations in three steps: fixed streams, ICU's
// output read by ours, and ours read by ICU and glibc.
TEST(ChineseKoreanPeers, ISO2022CNDesignationAndSingleShift) {
  Owned dec(NEWISO2022CNTOUNICODEENCODINGCONVERTER());
  // Streams as the published form has them; ICU reads each, and so does
  // glibc where it agrees with ICU.
  const Bytes streams[] = {
      B("\x1B$)A\x0E\x21\x21\x1B$)G\x21\x7D\x0F"),     // a designation while shifted out
      B("\x1B$*H\x1BN\x21\x21\x1BN\x21\x21\x21\x21"),  // SS2 covers one character
      B("\x1B$)A\x0E\x52\x3B\x1B$*H\x1BN\x21\x21\x1BN\x21\x21\x52\x3B\x0F"
        "a\n\x1B$*H\x1BN\x21\x21"),
  };
  for (const Bytes& s : streams) {
    const Bytes icu = Icu("ISO-2022-CN", s, true);
    // An empty result means that ICU refused the stream, which would leave nothing to compare
    // with.
    ASSERT_FALSE(icu.empty());
    // One decoder serves all streams, so what the last one designated has to be cleared first.
    dec->Reset();
    EXPECT_EQ(Conv(dec.c, s).out, icu);
  }
  // ICU's own output of a text with plane-2 runs reads back to the text.
  const Bytes text = Units({0x4E00, 0x4E42, 0x4E42, 0x4E00, 'a', '\n', 0x4E42, 0x554A, 0x4E42});
  const Bytes icuOut = Icu("ISO-2022-CN", text, false);
  ASSERT_FALSE(icuOut.empty());
  dec->Reset();
  EXPECT_EQ(Conv(dec.c, icuOut).out, text);
  // Ours is read back by both peers.
  for (NLS_ConverterFactory f :
       {NEWUNICODETOISO2022CNCNSENCODINGCONVERTER, NEWUNICODETOISO2022CNGBENCODINGCONVERTER}) {
    Owned enc(f());
    SCOPED_TRACE(enc->GetToName());
    // The CNS form is given the whole text. The GB form gets a text without the plane-2 character,
    // since a '?' in its place would not read back as the same text.
    const Bytes part = f == NEWUNICODETOISO2022CNCNSENCODINGCONVERTER ? text
                                                                      : Units({0x554A, 0x3000, 'a', '\n', 0x554A});
    const Bytes ours = Conv(enc.c, part).out;
    EXPECT_EQ(Icu("ISO-2022-CN", ours, true), part);
    EXPECT_EQ(Iconv("ISO-2022-CN", "UCS-2BE", ours), part);
  }
}

// The 7-bit forms end shifted in: ASCII after the text is ASCII to a peer.
TEST(ChineseKoreanPeers, StatefulOutputEndsShiftedIn) {
  // An encoder and the text for it. Peer is the charset name used for ICU and, where glibc is
  // true, for iconv as well.
  struct Form {
    NLS_ConverterFactory encoder;
    const char* peer;
    bool glibc;
    Bytes units;
  } forms[] = {
      {NEWUNICODETOHZENCODINGCONVERTER, "HZ-GB-2312", false, Units({0x554A})},
      {NEWUNICODETOHZENCODINGCONVERTER, "HZ-GB-2312", false, Units({'a', 0x554A, 0x554A})},
      {NEWUNICODETOISO2022KRENCODINGCONVERTER, "ISO-2022-KR", true, Units({0xAC00})},
      {NEWUNICODETOISO2022KRENCODINGCONVERTER, "ISO-2022-KR", true, Units({'a', 0xAC00, 0xD55C})},
      {NEWUNICODETOISO2022CNGBENCODINGCONVERTER, "ISO-2022-CN", true, Units({0x554A})},
      {NEWUNICODETOISO2022CNCNSENCODINGCONVERTER, "ISO-2022-CN", true, Units({0x4E00})},
  };
  for (const Form& f : forms) {
    Owned enc(f.encoder());
    SCOPED_TRACE(enc->GetToName());
    Bytes ours = Conv(enc.c, f.units).out;
    // A bare ASCII byte follows the finished output. If the encoder had left its shift open, the
    // peer would take 'z' as half of a pair; after a proper close it reads as the unit 00 7A,
    // which is what expected gets.
    ours.push_back('z');
    Bytes expected = f.units;
    expected.push_back(0);
    expected.push_back('z');
    EXPECT_EQ(Icu(f.peer, ours, true), expected);
    if (f.glibc) {
      EXPECT_EQ(Iconv(f.peer, "UCS-2BE", ours), expected);
      // glibc writes the same bytes.
      Bytes theirs = Iconv("UCS-2BE", f.peer, f.units);
      theirs.push_back('z');
      // Only ISO-2022-KR is held to the same bytes. ISO-2022-CN leaves the encoder a choice:
      // 0x4E00 is in both GB 2312 and CNS plane 1, so two correct outputs can differ.
      if (f.encoder == NEWUNICODETOISO2022KRENCODINGCONVERTER) {
        EXPECT_EQ(ours, theirs);
      }
    }
  }
}

}  // namespace
