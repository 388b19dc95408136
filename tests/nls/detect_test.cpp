// Encoding detection: UTF-8 and the Japanese heuristics.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nls/srccnv/encdetect.h"

namespace {

struct Detected {
  std::int32_t status;
  std::string name;
  std::int32_t hits;
};

// Name and hits stay empty and zero unless the call succeeds, so a case without a detected
// encoding expects "" and 0.
Detected Detect(const std::string& bytes) {
  _NLS_AUTO_DETECT_RESULT r[2] = {};
  // The -1 can't pass for an answer: the call has to set the count to 1 on success and to 0
  // otherwise. There is room for two results so that a second one would show.
  std::int32_t count = -1;
  const std::int32_t s = NLS_DetectEncodingForBuffer(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                     static_cast<std::int32_t>(bytes.size()), r, 2, &count);
  Detected d{s, "", 0};
  if (s == NLS_SUCCESS) {
    EXPECT_EQ(count, 1);
    d.name = r[0].encoding;
    d.hits = r[0].hits;
    EXPECT_EQ(r[0].errors, 0);
  } else {
    EXPECT_EQ(count, 0);
  }
  return d;
}

TEST(Detect, BuffersOfEachKind) {
  const char* eucjp = "Extended_UNIX_Code_Packed_Format_for_Japanese";
  struct Case {
    const char* what;
    std::string bytes;
    std::int32_t status;
    const char* name;
    std::int32_t hits;
  };
  // Hits count multi-byte sequences, not characters: the text with two of them gives 2, and its
  // space adds nothing. A lone C3 at the end is no complete UTF-8 sequence, and the answer moves
  // to EUC-JP, where C3 can be a lead byte.
  const Case cases[] = {
      {"utf-8", "caf\xC3\xA9", 1, "UTF-8", 1},
      {"utf-8 two", "\xE6\x97\xA5 \xC3\xA9", 1, "UTF-8", 2},
      {"cut utf-8", "caf\xC3", 1, eucjp, 1},
      {"jis escape", "abc\x1B$Bxyz", 1, "ISO-2022-JP", 1},
      {"jis escape (D", "a\x1B$(Dq", 1, "ISO-2022-JP", 1},
      {"shift_jis hiragana", "\x82\xA0", 1, "Shift_JIS", 1},
      {"euc-jp hiragana", "\xA4\xA2", 1, eucjp, 1},
      {"ascii", "plain text", NLS_NO_ENCODING_DETECTED, "", 0},
      {"stray 0x80", "a\x80", NLS_NO_ENCODING_DETECTED, "", 0},
      {"empty", "", NLS_NO_ENCODING_DETECTED, "", 0},
      {"euc-jp lead F0", "\xF0\xA1", 1, eucjp, 1},
  };
  for (const Case& c : cases) {
    const Detected d = Detect(c.bytes);
    EXPECT_EQ(d.status, c.status) << c.what;
    EXPECT_EQ(d.name, c.name) << c.what;
    EXPECT_EQ(d.hits, c.hits) << c.what;
  }
}

// The two predicates answer 1 for yes, 0 for no and -1 when the bytes don't settle it.
TEST(Detect, JapaneseTests) {
  auto u = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
  // 8F A1 A1 then "A": undecided, not invalid.
  EXPECT_EQ(isEUCJP(u("\x8F\xA1\xA1"
                      "A"),
                    4),
            -1);
  EXPECT_EQ(isEUCJP(u("\x8E\x41"), 2), 0);
  EXPECT_EQ(isEUCJP(u("\xF0\xA1"), 2), 1);
  EXPECT_EQ(isEUCJP(u(""), 0), -1);
  EXPECT_EQ(isSJIS(u("\x82\xA0"), 2), 1);
  // 8E A0 is settled because A0 can't follow 8E in EUC-JP. 8E B1 on the next line is valid in both
  // sets, so it stays undecided.
  EXPECT_EQ(isSJIS(u("\x8E\xA0"), 2), 1);
  EXPECT_EQ(isSJIS(u("\x8E\xB1"), 2), -1);
  EXPECT_EQ(isSJIS(u("\x82\x30"), 2), 0);
  EXPECT_EQ(isSJIS(u("\x82"), 1), -1);
  EXPECT_EQ(isSJIS(u("\xF0"), 1), 0);
  // The first argument is a previous guess that can decide an ambiguous pair: A4 A2 gives 260
  // after 260 but 261 after 7. It gives way to the bytes, though: E0 50 turns 261 into 260, since
  // 50 can't be an EUC-JP trail byte.
  EXPECT_EQ(detect_JCSID(261, u("\xE0\x50"), 2), 260);
  EXPECT_EQ(detect_JCSID(261, u("\xE0\xFD"), 2), 261);
  EXPECT_EQ(detect_JCSID(261, u("\xE0\x30"), 2), 0);
  EXPECT_EQ(detect_JCSID(261, u("abc"), 3), 1);
  EXPECT_EQ(detect_JCSID(260, u("\xA4\xA2"), 2), 260);
  EXPECT_EQ(detect_JCSID(7, u("\xA4\xA2"), 2), 261);
}

TEST(Detect, ArgumentsAndTheUTF8Detector) {
  _NLS_AUTO_DETECT_RESULT r[1] = {};
  std::int32_t count = -1;
  const unsigned char text[] = "caf\xC3\xA9";
  // No room for a result: nothing written.
  EXPECT_EQ(NLS_DetectEncodingForBuffer(text, 5, r, 0, &count), NLS_PARAM_ERROR);
  EXPECT_EQ(r[0].encoding, nullptr);
  // The count is reset to 0 even when the arguments are refused.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(NLS_DetectEncodingForBuffer(text, 5, nullptr, 1, &count), NLS_PARAM_ERROR);
  EXPECT_EQ(NLS_DetectEncodingForUCS2(text, 5, r, 1, &count), NLS_SUCCESS);
  EXPECT_STREQ(r[0].encoding, "ISO_8859-1:1987");

  TAutoDetector* d = NEWUTF8ENCODINGDETECTOR();
  ASSERT_NE(d, nullptr);
  char name[8];
  EXPECT_EQ(d->DetectorEncoding(name, sizeof name), NLS_SUCCESS);
  EXPECT_STREQ(name, "UTF_8");
  // "UTF_8" needs six bytes with its terminator, so three are refused and not filled with a
  // shortened name.
  EXPECT_EQ(d->DetectorEncoding(name, 3), NLS_PARAM_ERROR);
  // The detector adds to the record it is given: one sequence raises the hits from 1 to 2, and the
  // encoding field is left as it was.
  _NLS_AUTO_DETECT_RESULT acc = {"x", 1, 0, 0};
  EXPECT_EQ(d->DetectBufferEncoding(text, 5, &acc), NLS_SUCCESS);
  EXPECT_EQ(acc.hits, 2);
  // C3 announces a continuation byte in the range 80 to BF, and 41 is not one.
  const unsigned char bad[] = {0xC3, 0x41};
  EXPECT_EQ(d->DetectBufferEncoding(bad, 2, &acc), NLS_SUCCESS);
  EXPECT_EQ(acc.errors, 1);
  EXPECT_STREQ(acc.encoding, "x");
  d->ReleaseEncodingDetector();
}

}  // namespace
