// A lead byte of the eight double-byte sets followed by an ASCII byte that
// cannot be its trail: U+FFFD for the lead byte, and the ASCII byte read
// again as itself (a stray lead byte must not eat the quote or "<" after
// it), against ICU for every lead byte and every such ASCII byte, in one
// call and with the call cut between the two bytes.  A byte of the set's
// trail range stays consumed with its lead byte.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "dbconv_support.h"
#include "icupeer.h"
#include "nls/srccnv/cck/cjkconv.h"
#include "nls/srccnv/encobj.h"
#include "nls/srccnv/japanese/jpconv.h"

using namespace dbtest;

namespace {

namespace fs = std::filesystem;

using Ranges = std::vector<std::pair<int, int>>;

bool In(const Ranges& r, int b) {
  for (const auto& [lo, hi] : r)
    if (b >= lo && b <= hi) return true;
  return false;
}

struct Set {
  const char* name;  // as the converter set registers it
  NLS_ConverterFactory decoder;
  const char* icuName;
  Ranges asciiTrails;  // the ASCII bytes of the set's published trail range
  // ASCII bytes outside that range that ICU's table takes as trail bytes
  // (and so swallows with the lead byte).
  Ranges icuAlsoTrails;
};

const Set kSets[] = {
    {"Shift_JIS", NEWSJISTOUNICODEENCODINGCONVERTER, "ibm-943_P15A-2003", {{0x40, 0x7E}}, {}},
    {"GB2312", NEWGB23121TOUNICODEENCODINGCONVERTER, "GB2312", {}, {}},
    {"GBK", NEWGBKTOUNICODEENCODINGCONVERTER, "GBK", {{0x40, 0x7E}}, {}},
    {"Big5", NEWBIG5TOUNICODEENCODINGCONVERTER, "Big5", {{0x40, 0x7E}}, {}},
    {"KS_C_5601-1987", NEWKSC5601TOUNICODEENCODINGCONVERTER, "EUC-KR", {}, {}},
    // Unified Hangul Code trails 0x41-0x5A and 0x61-0x7A, as the WHATWG
    // Encoding Standard reads them; ICU's windows-949 state table takes
    // all of 0x40-0x7E.
    {"Cp949",
     NEWCP949TOUNICODEENCODINGCONVERTER,
     "windows-949-2000",
     {{0x41, 0x5A}, {0x61, 0x7A}},
     {{0x40, 0x40}, {0x5B, 0x60}, {0x7B, 0x7E}}},
    {"Extended_UNIX_Code_Packed_Format_for_Japanese", NEWEUCJPTOUNICODEENCODINGCONVERTER, "EUC-JP", {}, {}},
    {"cns11643_1", NEWCNS116431TOUNICODEENCODINGCONVERTER, "EUC-TW", {}, {}},
};

// The lead bytes of a set: the bytes that alone wait for more input.
std::vector<int> LeadBytes(TEncodingConverter* c) {
  std::vector<int> leads;
  for (int b = 0; b < 0x100; ++b) {
    const Result r = Conv(c, {static_cast<unsigned char>(b)}, 16);
    if (r.status == NLS_INPUT_ENDS_IN_SEQUENCE && r.consumed == 0) leads.push_back(b);
  }
  return leads;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The example and the bytes that quoted HTML lives by.
TEST(LeadByte, GBKKeepsTheSpaceAndTheHtmlBytes) {
  Owned gbk(NEWGBKTOUNICODEENCODINGCONVERTER());
  EXPECT_EQ(Conv(gbk.c, {0x78, 0x81, 0x20, 0x79}).out, Units({0x78, 0xFFFD, 0x20, 0x79}));
  EXPECT_EQ(Conv(gbk.c, B("<a title=\"\x81\"><b>\x81<\x81&\x81\n\x81'")).out,
            Units({'<', 'a', ' ', 't', 'i',    't', 'l',    'e', '=',    '"',  0xFFFD, '"',
                   '>', '<', 'b', '>', 0xFFFD, '<', 0xFFFD, '&', 0xFFFD, '\n', 0xFFFD, '\''}));
}

// The ASCII trail bytes each set finds in its tables are the published
// trail range.
TEST(LeadByte, AsciiTrailBytesAreThePublishedRange) {
  for (const Set& s : kSets) {
    Owned dec(s.decoder());
    auto* db = dynamic_cast<TDoubleByteToUnicodeEncodingConverter*>(dec.c);
    if (db == nullptr) continue;  // the EUC forms have none
    SCOPED_TRACE(s.name);
    for (int b = 0; b < 0x80; ++b)
      EXPECT_EQ(db->IsAsciiTrail(static_cast<unsigned char>(b)), In(s.asciiTrails, b)) << std::hex << b;
  }
}

// Every lead byte before every ASCII byte, in one call: U+FFFD and the
// ASCII byte where it cannot be the trail, as ICU reads it; one character
// for both bytes where it can.
TEST(LeadByte, EveryLeadByteBeforeEveryAsciiByteAgainstIcu) {
  for (const Set& s : kSets) {
    SCOPED_TRACE(s.name);
    Owned dec(s.decoder());
    Icu icu(s.icuName);
    ASSERT_TRUE(icu.ok()) << s.icuName;
    const std::vector<int> leads = LeadBytes(dec.c);
    ASSERT_GE(leads.size(), 60u);
    int compared = 0;
    for (int lead : leads) {
      for (int a = 0; a < 0x80; ++a) {
        const auto l = static_cast<unsigned char>(lead);
        const auto c = static_cast<unsigned char>(a);
        const Bytes in = {'x', l, c, 'y'};
        const Result ours = Conv(dec.c, in, 64);
        ASSERT_EQ(ours.status, NLS_SUCCESS);
        if (In(s.asciiTrails, a)) {
          // A trail byte stays consumed with its lead byte.
          ASSERT_EQ(ours.out.size(), 6u) << std::hex << lead << " " << a;
          ASSERT_EQ(Unit(ours.out, 2), unsigned{'y'});
          continue;
        }
        ASSERT_EQ(ours.out, Units({'x', 0xFFFD, static_cast<unsigned>(a), 'y'})) << std::hex << lead << " " << a;
        const Bytes theirs = icu.Decode(in);
        if (In(s.icuAlsoTrails, a)) {
          ASSERT_EQ(theirs, Units({'x', 0xFFFD, 'y'})) << std::hex << lead << " " << a;
          continue;
        }
        // One U+FFFD, then the ASCII byte as ICU reads it alone (its IBM
        // tables swap some controls).
        ASSERT_EQ(theirs, Cat({Units({'x', 0xFFFD}), icu.Decode({c}), Units({'y'})}))
            << std::hex << lead << " " << a;
        ++compared;
      }
    }
    EXPECT_GE(compared, 64 * static_cast<int>(leads.size()));
  }
}

// A lead byte at the end of one call and the ASCII byte at the start of the
// next give what one call gives, through the converter object's
// continuous conversion and through the converter fed a byte at a time.
TEST(LeadByte, CallCutBetweenLeadAndAsciiByte) {
  const fs::path empty = fs::temp_directory_path() / ("leadbyte_test." + std::to_string(getpid()));
  fs::create_directories(empty / "conv31");
  ASSERT_EQ(NLS_EncInitialize(nullptr, empty.c_str()), NLS_SUCCESS);
  ASSERT_EQ(NLS_RegisterStaticLibrary(_STATICLINK_HSCCK_), NLS_SUCCESS);
  ASSERT_EQ(NLS_RegisterStaticLibrary(_STATICLINK_HSJPN_), NLS_SUCCESS);
  for (const Set& s : kSets) {
    SCOPED_TRACE(s.name);
    Owned dec(s.decoder());
    EncodingConverter* c = nullptr;
    ASSERT_EQ(NLS_NewEncodingConverter(s.name, "ISO-10646-UCS-2", &c), NLS_SUCCESS);
    for (int lead : LeadBytes(dec.c)) {
      for (int a = 0; a < 0x80; ++a) {
        if (In(s.asciiTrails, a)) continue;
        const auto l = static_cast<unsigned char>(lead);
        const auto ch = static_cast<unsigned char>(a);
        const Bytes expected = Units({'x', 0xFFFD, static_cast<unsigned>(a), 'y'});
        NLS_ResetEncodingConverter(c);
        unsigned char out[64];
        std::int32_t w = 0;
        const unsigned char first[] = {'x', l};
        ASSERT_EQ(NLS_ConvertStreamBufferContinuous(c, first, 2, out, sizeof out, &w), NLS_INPUT_ENDS_IN_SEQUENCE);
        Bytes joined(out, out + w);
        const unsigned char second[] = {ch, 'y'};
        ASSERT_EQ(NLS_ConvertStreamBufferContinuous(c, second, 2, out, sizeof out, &w), NLS_SUCCESS);
        joined.insert(joined.end(), out, out + w);
        ASSERT_EQ(joined, expected) << std::hex << lead << " " << a;
        bool ok = false;
        ASSERT_EQ(ConvInPieces(dec.c, {'x', l, ch, 'y'}, 1, &ok), expected) << std::hex << lead << " " << a;
        ASSERT_TRUE(ok);
      }
    }
    NLS_DeleteEncodingConverter(c);
  }
  NLS_EncTerminate();
  fs::remove_all(empty);
}

// The longer EUC codes: an ASCII byte anywhere after the lead byte ends the
// code with one U+FFFD and is read again, however the calls cut it.
TEST(LeadByte, AsciiByteInsideALongerEUCCode) {
  struct Case {
    NLS_ConverterFactory decoder;
    Bytes in;
    Bytes out;
  } cases[] = {
      {NEWEUCJPTOUNICODEENCODINGCONVERTER, {0x8F, '"', 'a'}, Units({0xFFFD, '"', 'a'})},
      {NEWEUCJPTOUNICODEENCODINGCONVERTER, {0x8F, 0xB0, '<', 'a'}, Units({0xFFFD, '<', 'a'})},
      {NEWEUCJPTOUNICODEENCODINGCONVERTER, {0x8F, 0xB0, 0xA1, '<'}, Units({0x4E02, '<'})},
      {NEWEUCJPTOUNICODEENCODINGCONVERTER, {0x8E, '\n', 'a'}, Units({0xFFFD, '\n', 'a'})},
      {NEWCNS116431TOUNICODEENCODINGCONVERTER, {0x8E, '"', 'a'}, Units({0xFFFD, '"', 'a'})},
      {NEWCNS116431TOUNICODEENCODINGCONVERTER, {0x8E, 0xA2, '&', 'a'}, Units({0xFFFD, '&', 'a'})},
      {NEWCNS116431TOUNICODEENCODINGCONVERTER, {0x8E, 0xA2, 0xA1, '>', 'a'}, Units({0xFFFD, '>', 'a'})},
      {NEWCNS116431TOUNICODEENCODINGCONVERTER, {0x8E, 0xA2, 0xA1, 0xA1, '>'}, Units({0x4E42, '>'})},
      // Non-ASCII bytes outside the trail range stay consumed as before.
      {NEWCNS116431TOUNICODEENCODINGCONVERTER, {0x8E, 0xA1, 0xA1, 0xA1, 'a'}, Units({0xFFFD, 'a'})},
  };
  for (const Case& k : cases) {
    Owned dec(k.decoder());
    SCOPED_TRACE(testing::PrintToString(k.in));
    EXPECT_EQ(Conv(dec.c, k.in, 64).out, k.out);
    for (size_t step = 1; step <= k.in.size(); ++step) {
      bool ok = false;
      EXPECT_EQ(ConvInPieces(dec.c, k.in, step, &ok), k.out) << "step " << step;
      EXPECT_TRUE(ok);
    }
  }
}

}  // namespace
