// Accept-Language and Accept-Charset lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nls/unistr/nlsformat.h"

namespace {
// Runs the Accept-Language and Accept-Charset parsers on header strings and compares the entries
// they leave, highest weight first. langs and charsets give the parser sixteen fixed slots and
// copy as many of them as the returned count says, so a test can compare whole lists. A slot's
// width includes the ending zero: 18 bytes hold a language of 17 characters, and 128 bytes a
// charset of 127.
std::vector<std::string> langs(const char* header) {
  char entries[16][18];
  int32_t n = NLS_AcceptLangList(header, entries);
  return std::vector<std::string>(entries, entries + n);
}
std::vector<std::string> charsets(const char* header) {
  char entries[16][128];
  int32_t n = NLS_AcceptCharsetList(header, entries);
  return std::vector<std::string>(entries, entries + n);
}
using V = std::vector<std::string>;
}  // namespace

TEST(AcceptLists, LanguagesByWeight) {
  struct Case {
    const char* header;
    V want;
  };
  const Case cases[] = {
      {"da, en-gb;q=0.8, en;q=0.7", {"da", "en-gb", "en"}},
      {"en;q=0.7, da, en-gb;q=0.8", {"da", "en-gb", "en"}},
      {"fr;q=0.5, de;q=0.5, it", {"it", "fr", "de"}},  // ties keep their order
      {"fr;q=0, de", {"de"}},                          // q=0 dropped
      {"fr;q=0.000, de;Q=1.000", {"de"}},
      {"*, ja", {"ja"}},
      {"  ja-JP ;  q = 0.9 ,,  , ko", {"ko", "ja-JP"}},
      {"zh_TW;level=1;q=0.3, x", {"x", "zh_TW"}},
      {"en;q=1.5, fr;q=0.1234, de;q=abc, it;q=, es", {"es"}},            // bad weights drop the entry
      {"a-b-c-d-e-f-g-h-ij, a-b-c-d-e-f-g-h-i", {"a-b-c-d-e-f-g-h-i"}},  // 18 and 17 characters
      {"../x, en/gb, en gb, \xC3\xA9n, en.gb, ok", {"ok"}},
      {"", {}},
      {",;q=1,", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(langs(c.header), c.want) << c.header;
  EXPECT_EQ(NLS_AcceptLangList(nullptr, nullptr), 0);
  char e[16][18];
  EXPECT_EQ(NLS_AcceptLangList(nullptr, e), 0);
}

TEST(AcceptLists, AtMostSixteen) {
  std::string header;
  for (int i = 0; i < 17; ++i) header += (i ? "," : "") + std::string("l") + char('a' + i);
  auto v = langs(header.c_str());
  ASSERT_EQ(v.size(), 16u);
  EXPECT_EQ(v.front(), "la");
  EXPECT_EQ(v.back(), "lp");
  // The weight decides which sixteen, not the position.
  header += ";q=1, late;q=0.5";
  // The appended q=1 belongs to lq, the last name of the loop, so seventeen entries now weigh 1,
  // late weighs 0.5 and first 0.1. The header opens with first, yet it must be gone from the
  // sixteen.
  header = "first;q=0.1," + header;
  v = langs(header.c_str());
  ASSERT_EQ(v.size(), 16u);
  EXPECT_EQ(std::count(v.begin(), v.end(), "first"), 0);
}

TEST(AcceptLists, Charsets) {
  // The wildcard is dropped here as it is for languages, even with a valid weight.
  EXPECT_EQ(charsets("iso-8859-5, unicode-1-1;q=0.8, *;q=0.1"), (V{"iso-8859-5", "unicode-1-1"}));
  EXPECT_EQ(charsets("Shift_JIS;q=0.5, ISO_8859-1:1987, x-mac-roman, a/b, c\\d, e\"f"),
            (V{"ISO_8859-1:1987", "x-mac-roman", "Shift_JIS"}));
  std::string longName(127, 'a'), tooLong(128, 'b');
  EXPECT_EQ(charsets((longName + "," + tooLong).c_str()), (V{longName}));
  EXPECT_EQ(NLS_AcceptCharsetList(nullptr, nullptr), 0);
}
