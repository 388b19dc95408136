// The Japanese converter set: the edge cases of each converter, every table
// code against glibc's iconv both ways, the JIS/Shift_JIS arithmetic, the
// ISO-2022-JP modes across calls and Reset, and the detectors.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "dbconv_support.h"
#include "nls/srccnv/japanese/jpconv.h"

using namespace dbtest;

namespace {

// Both names are compared character by character with GetFromName, GetToName and the static list,
// so case and punctuation count. kEUCJP is also the name the EUC-JP detector must report.
constexpr const char* kUCS2 = "ISO-10646-UCS-2";
constexpr const char* kEUCJP = "Extended_UNIX_Code_Packed_Format_for_Japanese";

// One row of the edge table. The status is 1 where all input converts and -1304 where the input
// ends inside a character or an escape; consumed then stops before the unfinished piece. "a ESC $"
// gives U+0061 and consumed 1, so the caller can send the ESC again with the bytes that follow.
struct Case {
  const char* what;
  NLS_ConverterFactory factory;
  Bytes in;
  std::int32_t status;
  Bytes out;
  // The marker is -1 because 0 is a real expectation: the cut 0x8F 0xB0 consumes nothing.
  std::int32_t consumed;  // -1: all of it
};

TEST(JapaneseSet, EdgeCases) {
  const Bytes esc = {0x1B};
  // The literal passes through std::string, which stops at a NUL, so a row with a zero byte needs
  // a brace list. A \x escape also takes every hex digit after it, so a letter from A to F must
  // not follow one directly.
  auto E = [](const std::string& s) { return B(s); };
  const Case cases[] = {
      {"sjis hiragana", NEWSJISTOUNICODEENCODINGCONVERTER, {0x82, 0xA0}, 1, Units({0x3042}), -1},
      {"sjis katakana", NEWSJISTOUNICODEENCODINGCONVERTER, {0xA1, 0xDF}, 1, Units({0xFF61, 0xFF9F}), -1},
      {"sjis unmapped bytes",
       NEWSJISTOUNICODEENCODINGCONVERTER,
       {0x80, 0xA0, 0xFD},
       1,
       Units({0xFFFD, 0xFFFD, 0xFFFD}),
       -1},
      {"sjis ascii backslash tilde", NEWSJISTOUNICODEENCODINGCONVERTER, E("\\~"), 1, Units({0x5C, 0x7E}), -1},
      {"sjis 815F", NEWSJISTOUNICODEENCODINGCONVERTER, {0x81, 0x5F}, 1, Units({0xFF3C}), -1},
      {"sjis cut pair", NEWSJISTOUNICODEENCODINGCONVERTER, {0x41, 0x82}, -1304, Units({0x41}), 1},
      {"to sjis",
       NEWUNICODETOSJISENCODINGCONVERTER,
       Units({0x3042, 0x5C, 0xFF3C, 0xA5, 0xFF61}),
       1,
       {0x82, 0xA0, 0x5C, 0x81, 0x5F, '?', 0xA1},
       -1},
      {"euc-jp hiragana", NEWEUCJPTOUNICODEENCODINGCONVERTER, {0xA4, 0xA2}, 1, Units({0x3042}), -1},
      {"euc-jp katakana", NEWEUCJPTOUNICODEENCODINGCONVERTER, {0x8E, 0xB1}, 1, Units({0xFF71}), -1},
      {"euc-jp 0212", NEWEUCJPTOUNICODEENCODINGCONVERTER, {0x8F, 0xB0, 0xA1}, 1, Units({0x4E02}), -1},
      {"euc-jp lone lead", NEWEUCJPTOUNICODEENCODINGCONVERTER, {0x61, 0xA4}, -1304, Units({0x61}), 1},
      {"euc-jp cut 0212", NEWEUCJPTOUNICODEENCODINGCONVERTER, {0x8F, 0xB0}, -1304, {}, 0},
      // A lead byte before an ASCII byte gives U+FFFD alone; the ASCII byte is
      // read again (leadbyte_test checks every pair).
      {"euc-jp C1 and unmapped",
       NEWEUCJPTOUNICODEENCODINGCONVERTER,
       {0x80, 0xA0, 0xA1, 0x21},
       1,
       Units({0x80, 0xFFFD, 0xFFFD, 0x21}),
       -1},
      {"to euc-jp",
       NEWUNICODETOEUCJPENCODINGCONVERTER,
       Units({0x3042, 0xFF71, 0x4E02, 0x61, 0x20AC}),
       1,
       {0xA4, 0xA2, 0x8E, 0xB1, 0x8F, 0xB0, 0xA1, 0x61, '?'},
       -1},
      {"to jis", NEWUNICODETOISO2022JPENCODINGCONVERTER, Units({0x3042, 0x61}), 1, E("\x1B$B\x24\x22\x1B(Ba"), -1},
      {"to jis katakana then kanji", NEWUNICODETOISO2022JPENCODINGCONVERTER, Units({0xFF71, 0x3042}), 1,
       E("\x1B(I\x31\x1B$B\x24\x22\x1B(B"), -1},
      {"jis", NEWISO2022JPTOUNICODEENCODINGCONVERTER, E("\x1B$B\x24\x22\x1B(Ba"), 1, Units({0x3042, 0x61}), -1},
      {"jis old designation", NEWISO2022JPTOUNICODEENCODINGCONVERTER, E("\x1B$@\x24\x22\x1B(Ja"), 1,
       Units({0x3042, 0x61}), -1},
      {"jis LF returns to ascii", NEWISO2022JPTOUNICODEENCODINGCONVERTER, E("\x1B$B\x24\x22\n\x24\x22"), 1,
       Units({0x3042, 0x0A, 0x24, 0x22}), -1},
      {"jis CR returns to ascii", NEWISO2022JPTOUNICODEENCODINGCONVERTER, E("\x1B$B\r\x24"), 1,
       Units({0x0D, 0x24}), -1},
      {"jis 0212 through its table", NEWISO2022JPTOUNICODEENCODINGCONVERTER, E("\x1B$(D\x30\x21"), 1,
       Units({0x4E02}), -1},
      {"jis katakana", NEWISO2022JPTOUNICODEENCODINGCONVERTER, E("\x1B(I\x21\x31\x5F"), 1,
       Units({0xFF61, 0xFF71, 0xFF9F}), -1},
      {"jis cut pair", NEWISO2022JPTOUNICODEENCODINGCONVERTER, E("\x1B$B\x24\x22\x24"), -1304, Units({0x3042}),
       4 + 1},
      {"jis cut escape", NEWISO2022JPTOUNICODEENCODINGCONVERTER, E("a\x1B$"), -1304, Units({0x61}), 1},
      {"jis unknown escape", NEWISO2022JPTOUNICODEENCODINGCONVERTER, E("ab\x1B(Zc"), 1,
       Units({0x61, 0x62, 0xFFFD, 0x28, 0x5A, 0x63}), -1},
      {"jis terminal colour escape", NEWISO2022JPTOUNICODEENCODINGCONVERTER, E("a\x1B[31mb<c>"), 1,
       Units({'a', 0xFFFD, '[', '3', '1', 'm', 'b', '<', 'c', '>'}), -1},
      {"jis unknown escape is not held", NEWISO2022JPTOUNICODEENCODINGCONVERTER, E("a\x1B["), 1,
       Units({'a', 0xFFFD, '['}), -1},
      {"jis beginning of a known escape is held", NEWISO2022JPTOUNICODEENCODINGCONVERTER, E("a\x1B$("), -1304,
       Units({'a'}), 1},
      {"jis stray byte before ESC", NEWISO2022JPTOUNICODEENCODINGCONVERTER, E("\x1B$B\x30\x1B(B<b>"), 1,
       Units({0xFFFD, '<', 'b', '>'}), -1},
      {"jis stray byte before LF", NEWISO2022JPTOUNICODEENCODINGCONVERTER, E("\x1B$B\x30\n\x30\x21"), 1,
       Units({0xFFFD, '\n', '0', '!'}), -1},
      {"jis only escapes", NEWISO2022JPTOUNICODEENCODINGCONVERTER, E("\x1B$B\x1B(B"), 1, {}, -1},
      {"jis ESC $ other", NEWISO2022JPTOUNICODEENCODINGCONVERTER, E("\x1B$xy"), 1,
       Units({0xFFFD, 0x24, 0x78, 0x79}), -1},
      {"jis high byte in ascii",
       NEWISO2022JPTOUNICODEENCODINGCONVERTER,
       {0x81, 0xB1},
       1,
       Units({0xFFFD, 0xFF71}),
       -1},
  };
  // A new converter for each row keeps the ISO-2022-JP mode of one row out of the next; "jis cut
  // pair", for one, ends inside the two-byte set.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Owned conv(c.factory());
    ASSERT_NE(conv.c, nullptr);
    const Result r = Conv(conv.c, c.in);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // On a cut pair the count takes in the escape already obeyed: 4 + 1 in the table is ESC $ B
    // and the first pair, with the lone 0x24 left over.
    EXPECT_EQ(r.consumed, c.consumed < 0 ? static_cast<std::int32_t>(c.in.size()) : c.consumed);
  }
  (void)esc;
  // Escapes need no output room; an unknown one writes U+FFFD and waits
  // for room like any character.
  Owned jis(NEWISO2022JPTOUNICODEENCODINGCONVERTER());
  // Room for 6 bytes: the two characters take 4 and 2 stay over. The closing escape comes when no
  // further character would fit, and it must still be read for the status to be success.
  Result r = Conv(jis.c, E("a\x1B$B\x24\x22\x1B(B"), 6);
  EXPECT_EQ(r.status, NLS_SUCCESS);
  EXPECT_EQ(r.out, Units({'a', 0x3042}));
  jis->Reset();
  // With 5 bytes 'a' fits, but U+FFFD for the unknown escape does not, even though 2 + 2 is only
  // 4: the decoder wants two more bytes free after a character.
  r = Conv(jis.c, E("a\x1B[b"), 5);
  EXPECT_EQ(r.status, NLS_RESULT_TRUNCATED);
  EXPECT_EQ(r.out, Units({'a'}));
  // The ESC is not consumed, so a second call with more room meets it again and no U+FFFD is lost.
  EXPECT_EQ(r.consumed, 1);
}

TEST(JapaneseSet, StaticListAndSizes) {
  // Order matters here, since the list is read by index: three converters to Unicode, then three
  // from it. The factory names follow no single pattern, so each is spelled out.
  const char* rows[][3] = {
      {"Shift_JIS", kUCS2, "NewSJISToUnicodeEncodingConverter"},
      {kEUCJP, kUCS2, "NewEUCJPToUnicodeConverter"},
      {"ISO-2022-JP", kUCS2, "NewISO2022JPToUnicodeConverter"},
      {kUCS2, "Shift_JIS", "NewUnicodeToSJISEncodingConverter"},
      {kUCS2, kEUCJP, "NewUnicodeToEUCJPConverter"},
      {kUCS2, "ISO-2022-JP", "NewUnicodeToISO2022JPConverter"},
  };
  for (int i = 0; i < 6; ++i) {
    const NLS_StaticConverterEntry& e = _STATICLINK_HSJPN_[i];
    EXPECT_STREQ(e.fromName, rows[i][0]);
    EXPECT_STREQ(e.toName, rows[i][1]);
    EXPECT_STREQ(e.factoryName, rows[i][2]);
    // The factory in each entry is run as well, so an entry whose names are right but whose
    // function belongs to another converter fails on GetFromName or GetToName.
    Owned c(e.factory());
    ASSERT_NE(c.c, nullptr);
    EXPECT_STREQ(c->GetFromName(), rows[i][0]);
    EXPECT_STREQ(c->GetToName(), rows[i][1]);
    EXPECT_EQ(c->GetStatus(), NLS_SUCCESS);
  }
  // A null factoryName after the six entries ends the list; code that walks it needs this stop.
  EXPECT_EQ(_STATICLINK_HSJPN_[6].factoryName, nullptr);
  struct Size {
    NLS_ConverterFactory f;
    std::int32_t expected;
  };
  // Sizes for 10 input bytes: 22, 21, 22 and 4 * 22 + 6 = 94. The ISO-2022-JP encoder asks for far
  // more because mode changes add escapes to the text.
  const Size sizes[] = {
      {NEWEUCJPTOUNICODEENCODINGCONVERTER, 10 * 2 + 2},
      {NEWUNICODETOEUCJPENCODINGCONVERTER, 10 * 2 + 1},
      {NEWISO2022JPTOUNICODEENCODINGCONVERTER, 10 * 2 + 2},
      {NEWUNICODETOISO2022JPENCODINGCONVERTER, 4 * (10 * 2 + 2) + 6},
  };
  for (const Size& s : sizes) {
    Owned c(s.f());
    std::int32_t size = 0;
    // The source pointer is null and the call still succeeds: the size comes from the length
    // alone.
    EXPECT_EQ(c->TargetBufferSize(nullptr, 10, &size), NLS_SUCCESS);
    EXPECT_EQ(size, s.expected);
  }
  Owned jis(NEWISO2022JPTOUNICODEENCODINGCONVERTER());
  EXPECT_EQ(jis->GetCharsetId(), 515);
  unsigned char out[8];
  std::int32_t w = 0, used = 0;
  const unsigned char in[2] = {'a', 'b'};
  // A null output, an input length of zero and a null input are each refused. An empty input is
  // thus an error here, not a conversion that yields nothing.
  EXPECT_EQ(jis->Convert(nullptr, &w, 8, in, 2, &used), NLS_PARAM_ERROR);
  EXPECT_EQ(jis->Convert(out, &w, 8, in, 0, &used), NLS_PARAM_ERROR);
  EXPECT_EQ(jis->Convert(out, &w, 8, nullptr, 2, &used), NLS_PARAM_ERROR);
}

// Every pair both ways; and the Shift_JIS pair of every JIS code is the one
// iconv gives the same character in Shift_JIS and ISO-2022-JP.
TEST(JapaneseSet, JISShiftJISArithmetic) {
  iconv_t sjis = iconv_open("UCS-2BE", "SHIFT_JIS");
  iconv_t jis = iconv_open("UCS-2BE", "ISO-2022-JP");
  ASSERT_NE(sjis, reinterpret_cast<iconv_t>(-1));
  int compared = 0;
  // Rows and cells both run from 0x21 to 0x7E, 94 values each, so 8836 pairs are tried.
  for (int j1 = 0x21; j1 <= 0x7E; ++j1) {
    for (int j2 = 0x21; j2 <= 0x7E; ++j2) {
      unsigned char s1, s2, k1, k2;
      // JIS 0x24 0x22 must become Shift_JIS 0x82 0xA0, for example; both are U+3042 in the edge
      // table. SJISToJIS then has to give back 0x24 0x22.
      JISToSJIS(static_cast<unsigned char>(j1), static_cast<unsigned char>(j2), &s1, &s2);
      SJISToJIS(s1, s2, &k1, &k2);
      ASSERT_EQ(k1, j1) << j1 << " " << j2;
      ASSERT_EQ(k2, j2) << j1 << " " << j2;
      // One lead byte carries two JIS rows, so 94 rows need 47 leads: 31 from 0x81 to 0x9F and 16
      // from 0xE0 to 0xEF. The gap between is where the one-byte katakana lie.
      ASSERT_TRUE((s1 >= 0x81 && s1 <= 0x9F) || (s1 >= 0xE0 && s1 <= 0xEF));
      // 0x40 to 0xFC without 0x7F is 188 trail bytes, exactly two rows of 94.
      ASSERT_TRUE(s2 >= 0x40 && s2 <= 0xFC && s2 != 0x7F);
      // The escape goes with every pair, so iconv reads the two bytes as a JIS X 0208 code and not
      // as ASCII.
      const int viaJis =
          IconvDecode(jis, {0x1B, '$', 'B', static_cast<unsigned char>(j1), static_cast<unsigned char>(j2)});
      // A negative value means iconv has no character for the code. The arithmetic was still
      // checked above; only the comparison is skipped.
      if (viaJis < 0) continue;
      // The round trip alone would pass for any reversible mapping. Comparing characters is what
      // ties the arithmetic to real Shift_JIS.
      EXPECT_EQ(IconvDecode(sjis, {s1, s2}), viaJis);
      ++compared;
    }
  }
  // Guards against a loop that skips nearly everything and still passes. JIS X 0208 has 6879
  // characters, so 6800 leaves a small margin.
  EXPECT_GT(compared, 6800);
  iconv_close(sjis);
  iconv_close(jis);
}

// Every code of a table against iconv, and its character back to a code
// of the same character.
void CheckTable(const char* source, NLS_ConverterFactory to, NLS_ConverterFactory from,
                const std::vector<Bytes>& codes, bool asciiIdentity) {
  iconv_t cd = iconv_open("UCS-2BE", source);
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // One decoder and one encoder serve the whole list, so every code passed in must be complete by
  // itself; a cut one would fail the status check.
  Owned dec(to());
  Owned enc(from());
  int mapped = 0;
  for (const Bytes& code : codes) {
    const Result r = Conv(dec.c, code);
    ASSERT_EQ(r.status, NLS_SUCCESS);
    // Four output bytes are two units. EUC-JP 0xA1 0x21 gives U+FFFD and then U+0021, while a
    // valid Shift_JIS pair with a trail below 0x80 gives one unit and goes on to the normal
    // comparison.
    if (code.size() > 1 && code.back() < 0x80 && r.out.size() == 4) {
      // An ASCII byte that is no trail byte is read again (leadbyte_test).
      ASSERT_EQ(r.out, (Bytes{0xFF, 0xFD, 0, code.back()}));
      // The split reading is right only where iconv refuses the pair too; otherwise a real
      // character would be lost.
      ASSERT_LT(IconvDecode(cd, code), 0) << std::hex << int(code[0]) << " " << int(code.back());
      continue;
    }
    // From here a code must give one unit, so an unreadable pair with a high trail byte counts as
    // a single U+FFFD, not two.
    ASSERT_EQ(r.out.size(), 2u);
    const unsigned ours = Unit(r.out);
    int ref = IconvDecode(cd, code);
    // iconv's SHIFT_JIS has the yen sign at 0x5C and the overline at 0x7E. These converters keep
    // both bytes as ASCII, so the expected value is the byte itself.
    if (asciiIdentity && code.size() == 1 && code[0] < 0x80) ref = code[0];
    // 0x5C is already U+005C, so the two-byte backslash must be the full-width U+FF3C, as the edge
    // table also expects. Only the Shift_JIS run needs this.
    if (code == Bytes{0x81, 0x5F} && std::strcmp(source, "SHIFT_JIS") == 0) ref = 0xFF3C;
    if (ref < 0) {
      EXPECT_EQ(ours, 0xFFFDu) << std::hex << int(code[0]) << " " << int(code.back());
      continue;
    }
    ASSERT_EQ(ours, static_cast<unsigned>(ref)) << std::hex << int(code[0]) << " " << int(code.back());
    ++mapped;
    // Round trip.
    const Result e = Conv(enc.c, r.out);
    ASSERT_EQ(e.status, NLS_SUCCESS);
    const Result back = Conv(dec.c, e.out);
    ASSERT_EQ(back.out, r.out) << std::hex << ref;
  }
  // Keeps a run in which iconv or the code list yields almost nothing from passing.
  EXPECT_GT(mapped, 6000);
  iconv_close(cd);
}

// Builds prefix + lead + trail for each lead in the range, with trails from 0x21 to 0xFF so that
// illegal ones are tried too. Leads 0x81 to 0x9F give 31 * 223 = 6913 pairs. The prefix is not put
// before single bytes.
std::vector<Bytes> AllCodes(const Bytes& prefix, int leadMin, int leadMax, bool singles) {
  std::vector<Bytes> codes;
  if (singles)
    for (int b = 1; b < 0x100; ++b) {
      // A lead byte alone is a cut character and would return -1304 instead of a unit.
      if (b >= leadMin && b <= leadMax) continue;
      codes.push_back({static_cast<unsigned char>(b)});
    }
  for (int l = leadMin; l <= leadMax; ++l)
    for (int t = 0x21; t < 0x100; ++t) {
      Bytes c = prefix;
      c.push_back(static_cast<unsigned char>(l));
      c.push_back(static_cast<unsigned char>(t));
      codes.push_back(c);
    }
  return codes;
}

TEST(JapaneseSet, ShiftJISTableMatchesIconv) {
  // Shift_JIS leads lie in two blocks, so the pairs come from two calls. Only the first asks for
  // single bytes, or they would be listed twice.
  std::vector<Bytes> codes = AllCodes({}, 0x81, 0x9F, true);
  for (const Bytes& c : AllCodes({}, 0xE0, 0xFC, false)) codes.push_back(c);
  // Single bytes 0xE0-0xFC lead pairs: not alone.
  std::erase_if(codes, [](const Bytes& c) { return c.size() == 1 && c[0] >= 0xE0 && c[0] <= 0xFC; });
  CheckTable("SHIFT_JIS", NEWSJISTOUNICODEENCODINGCONVERTER, NEWUNICODETOSJISENCODINGCONVERTER, codes, true);
}

TEST(JapaneseSet, EUCJPTablesMatchIconv) {
  std::vector<Bytes> codes = AllCodes({}, 0xA1, 0xFE, true);
  // 0x8E starts a two-byte code and 0x8F a three-byte one; both lie outside the lead range given,
  // so they were listed as single bytes and have to go.
  std::erase_if(codes, [](const Bytes& c) { return c.size() == 1 && (c[0] == 0x8E || c[0] == 0x8F); });
  // The 63 half-width katakana behind 0x8E; 0x8E 0xB1 is U+FF71.
  for (int t = 0xA1; t <= 0xDF; ++t) codes.push_back({0x8E, static_cast<unsigned char>(t)});
  // Three-byte codes of the 0x8F set. AllCodes starts its trails at 0x21, so the filter on the
  // third byte keeps 0xA1 and up.
  for (const Bytes& c : AllCodes({0x8F}, 0xA1, 0xFE, false))
    if (c[2] >= 0xA1) codes.push_back(c);
  CheckTable("EUC-JP", NEWEUCJPTOUNICODEENCODINGCONVERTER, NEWUNICODETOEUCJPENCODINGCONVERTER, codes, true);
}

// Every BMP character iconv writes in the charset and reads back is written
// by our encoder as a code of the same character.
TEST(JapaneseSet, EncodersCoverWhatIconvRoundTrips) {
  // The directions are seen from the charset: to goes to Unicode, from comes from Unicode.
  struct Set {
    const char* source;
    NLS_ConverterFactory to, from;
  };
  const Set sets[] = {{"SHIFT_JIS", NEWSJISTOUNICODEENCODINGCONVERTER, NEWUNICODETOSJISENCODINGCONVERTER},
                      {"EUC-JP", NEWEUCJPTOUNICODEENCODINGCONVERTER, NEWUNICODETOEUCJPENCODINGCONVERTER}};
  for (const Set& s : sets) {
    SCOPED_TRACE(s.source);
    // iconv_open takes the target first, so enc writes the charset and dec reads it.
    iconv_t enc = iconv_open(s.source, "UCS-2BE");
    iconv_t dec = iconv_open("UCS-2BE", s.source);
    Owned to(s.to());
    Owned from(s.from());
    for (unsigned u = 0x80; u < 0x10000; ++u) {
      // A lone surrogate is not a character, so there is nothing to encode.
      if (u >= 0xD800 && u <= 0xDFFF) continue;
      const Bytes unit = Units({u});
      // Null arguments put the descriptor back in its initial state, so a failure on one character
      // cannot affect the next.
      iconv(enc, nullptr, nullptr, nullptr, nullptr);
      // iconv wants a writable pointer; the copy leaves unit intact as the expected text below.
      Bytes copy = unit;
      char* ip = reinterpret_cast<char*>(copy.data());
      size_t il = 2;
      char out[8];
      char* op = out;
      size_t ol = sizeof out;
      if (iconv(enc, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) continue;
      const Bytes theirs(out, op);
      // Drops one-way mappings, where iconv writes a near equivalent that reads back as another
      // character. Our encoder is not held to those.
      if (IconvDecode(dec, theirs) != static_cast<int>(u)) continue;
      if (theirs.size() == 1 && theirs[0] < 0x80) continue;  // U+00A5, U+203E: ASCII is ASCII here
      const Result mine = Conv(from.c, unit);
      // "?" stands for a character the encoder cannot write. Any other bytes are accepted, even if
      // they differ from iconv's, as long as they read back as the same unit.
      ASSERT_NE(mine.out, B("?")) << std::hex << u;
      EXPECT_EQ(Conv(to.c, mine.out).out, unit) << std::hex << u;
    }
    iconv_close(enc);
    iconv_close(dec);
  }
}

// 300 units drawn from a fixed pool, high byte first. The C++ standard fixes the sequence of
// mt19937, so a seed gives the same text on every run. ASCII, kanji, kana and half-width katakana
// follow each other at random, which forces many mode changes in ISO-2022-JP.
Bytes RandomJapaneseText(unsigned seed) {
  std::mt19937 rng(seed);
  const unsigned pool[] = {0x3042,
                           0x30A2,
                           0x4E00,
                           0x6F22,
                           0xFF71,
                           0xFF61,
                           0x4E02 /*0212*/,
                           0x61,
                           0x20,
                           0x0A,
                           0x7E,
                           0x5C,
                           0x20AC /*unmapped*/,
                           0xFF3C};
  Bytes units;
  for (int i = 0; i < 300; ++i) {
    const unsigned u = pool[rng() % std::size(pool)];
    units.push_back(static_cast<unsigned char>(u >> 8));
    units.push_back(static_cast<unsigned char>(u & 0xFF));
  }
  return units;
}

// Fed one byte (or unit) at a time, each converter gives the text of one call.
TEST(JapaneseSet, PiecewiseConversionGivesTheOneShotText) {
  const Bytes text = RandomJapaneseText(7);
  struct Pair {
    NLS_ConverterFactory from, to;
  };
  const Pair pairs[] = {{NEWUNICODETOSJISENCODINGCONVERTER, NEWSJISTOUNICODEENCODINGCONVERTER},
                        {NEWUNICODETOEUCJPENCODINGCONVERTER, NEWEUCJPTOUNICODEENCODINGCONVERTER},
                        {NEWUNICODETOISO2022JPENCODINGCONVERTER, NEWISO2022JPTOUNICODEENCODINGCONVERTER}};
  for (const Pair& p : pairs) {
    Owned enc(p.from());
    Owned dec(p.to());
    SCOPED_TRACE(dec->GetFromName());
    const Result once = Conv(enc.c, text);
    ASSERT_EQ(once.status, NLS_SUCCESS);
    // The reference is this decoded text and not the original, because U+20AC comes back as "?".
    const Result decoded = Conv(dec.c, once.out);
    ASSERT_EQ(decoded.status, NLS_SUCCESS);
    dec->Reset();
    bool ok = false;
    // Pieces of one byte cut every multi-byte character and every escape, so each hold-back path
    // of the decoder is used.
    EXPECT_EQ(ConvInPieces(dec.c, once.out, 1, &ok), decoded.out);
    EXPECT_TRUE(ok);
    // The encoder unit by unit: its output may differ, its text may not.
    enc->Reset();
    // Each call of the ISO-2022-JP encoder ends in ASCII, so the escapes repeat: two hiragana take
    // 3 + 4 + 3 = 10 bytes in one call and 8 + 8 = 16 in two. Hence only the decoded text is
    // compared.
    const Bytes piecewise = ConvInPieces(enc.c, text, 2, &ok);
    EXPECT_TRUE(ok);
    dec->Reset();
    EXPECT_EQ(Conv(dec.c, piecewise).out, decoded.out);
  }
}

TEST(JapaneseSet, ISO2022JPModesAndReset) {
  Owned dec(NEWISO2022JPTOUNICODEENCODINGCONVERTER());
  // Mode() is reached through the concrete class, so the cast holds only while the factory returns
  // that type.
  auto* jis = static_cast<TISO2022JPToUnicodeEncodingConverter*>(dec.c);
  // The mode carries from one call to the next.
  EXPECT_EQ(Conv(dec.c, B("\x1B$B")).status, NLS_SUCCESS);
  EXPECT_EQ(jis->Mode(), kJISModeX0208);
  EXPECT_EQ(Conv(dec.c, B("\x24\x22")).out, Units({0x3042}));
  // Reset returns it to ASCII: a pooled converter starts a new stream clean.
  dec->Reset();
  EXPECT_EQ(jis->Mode(), kJISModeASCII);
  EXPECT_EQ(Conv(dec.c, B("\x24\x22")).out, Units({0x24, 0x22}));
  // Output full: status 2 with the characters that fitted.
  const Result r = Conv(dec.c, B("abc"), 5);
  EXPECT_EQ(r.status, NLS_RESULT_TRUNCATED);
  EXPECT_EQ(r.out, Units({0x61}));
  EXPECT_EQ(r.consumed, 1);

  Owned enc(NEWUNICODETOISO2022JPENCODINGCONVERTER());
  auto* jisEnc = static_cast<TUnicodeToISO2022JPEncodingConverter*>(enc.c);
  // A unit is written with room for ESC $ B, the pair and the closing
  // escape, or not at all.  A full output keeps the mode for the next call;
  // the end of the input returns to ASCII.
  Result e = Conv(enc.c, Units({0x3042, 0x3044}), 9);
  EXPECT_EQ(e.status, NLS_RESULT_TRUNCATED);
  EXPECT_EQ(e.out, B("\x1B$B\x24\x22"));
  EXPECT_EQ(e.consumed, 2);
  EXPECT_EQ(jisEnc->Mode(), kJISModeX0208);
  // The mode is still the two-byte one, so no opening escape is written: 2 + 3 = 5 bytes.
  // Resetting between the two calls would break the joined stream.
  e = Conv(enc.c, Units({0x3044}), 9);
  EXPECT_EQ(e.status, NLS_SUCCESS);
  EXPECT_EQ(e.out, B("\x24\x24\x1B(B"));
  EXPECT_EQ(jisEnc->Mode(), kJISModeASCII);
  // Exactly 8 bytes are not enough for the 8 bytes of escape, pair and escape; one more must be
  // free. Nothing is consumed and the mode stays ASCII, so the unit can be sent again with a
  // larger buffer.
  e = Conv(enc.c, Units({0x3042}), 8);
  EXPECT_EQ(e.status, NLS_RESULT_TRUNCATED);
  EXPECT_EQ(e.consumed, 0);
  EXPECT_EQ(jisEnc->Mode(), kJISModeASCII);
}

TEST(JapaneseSet, Detectors) {
  // A detector has two names: the one DetectorEncoding copies out and the one put in the result.
  // They differ in spelling, and for JIS altogether.
  struct Det {
    TAutoDetector* (*factory)();
    const char* encoding;
    const char* result;
  };
  const Det dets[] = {{NEWSHIFTJISDETECTOR, "Shift_JIS", "SHIFT_JIS"},
                      {NEWEUCJPDETECTOR, kEUCJP, "EUC_JP"},
                      {NEWJISDETECTOR, "JIS_C6226-1983", "ISO_2022_JP"}};
  // Only the first two bytes are passed below. The designation after them must not be counted, so
  // the JIS detector also reports 0 hits.
  const Bytes any = {0x82, 0xA0, 0x1B, '$', 'B'};
  for (const Det& d : dets) {
    TAutoDetector* det = d.factory();
    ASSERT_NE(det, nullptr);
    char name[64];
    EXPECT_EQ(det->DetectorEncoding(name, sizeof name), NLS_SUCCESS);
    EXPECT_STREQ(name, d.encoding);
    EXPECT_EQ(det->DetectorEncoding(name, 3), NLS_PARAM_ERROR);
    // The nines show that the detector sets all three counters itself; left untouched they would
    // fail the zero checks.
    _NLS_AUTO_DETECT_RESULT r{nullptr, 9, 9, 9};
    EXPECT_EQ(det->DetectBufferEncoding(any.data(), 2, &r), NLS_SUCCESS);
    EXPECT_STREQ(r.encoding, d.result);
    // Zero holds for the Shift_JIS detector too, although 0x82 0xA0 is a valid pair: a result
    // names the encoding whether or not anything was found.
    EXPECT_EQ(r.hits, 0);
    EXPECT_EQ(r.reserved, 0);
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(det->DetectBufferEncoding(nullptr, 2, &r), NLS_PARAM_ERROR);
    EXPECT_EQ(det->DetectBufferEncoding(any.data(), 0, &r), NLS_PARAM_ERROR);
    EXPECT_EQ(det->DetectBufferEncoding(any.data(), 2, nullptr), NLS_PARAM_ERROR);
    // The object is given back through its own method, not with delete.
    det->ReleaseEncodingDetector();
  }
  // The JIS detector counts one hit for a designation with its bytes there.
  struct Hit {
    std::string text;
    int hits;
  };
  // ESC $ ( scores 0 because the D that completes it is absent, and ESC ( B scores 0 because the
  // return to ASCII does not count as a designation. Bytes before the escape do no harm.
  const Hit hits[] = {{"ab\x1B$B", 1}, {"\x1B$@", 1}, {"\x1B(J", 1},   {"x\x1B(I", 1},
                      {"\x1B$(D", 1},  {"\x1B$(", 0}, {"\x1B(Bxx", 0}, {"\x1B$", 0}};
  // One detector takes all the rows, so a count carried over from an earlier buffer would show as
  // a wrong number.
  TAutoDetector* jis = NEWJISDETECTOR();
  for (const Hit& h : hits) {
    _NLS_AUTO_DETECT_RESULT r{};
    const Bytes b = B(h.text);
    EXPECT_EQ(jis->DetectBufferEncoding(b.data(), static_cast<std::int32_t>(b.size()), &r), NLS_SUCCESS);
    EXPECT_EQ(r.hits, h.hits) << h.text;
  }
  jis->ReleaseEncodingDetector();
}

}  // namespace
