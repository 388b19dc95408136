// Wide-character and UCS-2 text to the current locale's multi-byte text.
#include <gtest/gtest.h>

#include <clocale>
#include <memory>
#include <string>

#include "tqwchar.h"

namespace {

// Runs each test under the given LC_CTYPE and restores the previous one.
class UnderLocale : public ::testing::Test {
 protected:
  void Use(const char* name) { ASSERT_NE(std::setlocale(LC_CTYPE, name), nullptr) << name; }
  void SetUp() override { saved_ = std::setlocale(LC_CTYPE, nullptr); }
  void TearDown() override { std::setlocale(LC_CTYPE, saved_.c_str()); }

 private:
  std::string saved_;
};

std::string Wide(const wchar_t* in) {
  char* out = reinterpret_cast<char*>(1);
  TQwcstombs(in, &out);
  EXPECT_NE(out, nullptr);
  std::unique_ptr<char[]> owned(out);
  return out ? std::string(out) : "<null>";
}

std::string Ucs(const unsigned short* in) {
  char* out = reinterpret_cast<char*>(1);
  TQucstombs(in, &out);
  EXPECT_NE(out, nullptr);
  std::unique_ptr<char[]> owned(out);
  return out ? std::string(out) : "<null>";
}

TEST_F(UnderLocale, WideTextUnderUtf8) {
  Use("C.UTF-8");
  struct Case {
    const wchar_t* in;
    std::string out;
  } cases[] = {
      {nullptr, ""},
      {L"", ""},
      {L"plain ascii", "plain ascii"},
      {L"caf\u00e9 \u20ac", "caf\xc3\xa9 \xe2\x82\xac"},
      // Four-byte characters need more than 3n + 2 bytes: cut at a character
      // boundary, inside the buffer.
      {L"\U0001F600", "\xf0\x9f\x98\x80"},
      {L"\U0001F600\U0001F600\U0001F600", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(Wide(c.in), c.out);

  const unsigned short ucs[] = {'H', 0xe9, 0x20ac, 0};
  EXPECT_EQ(Ucs(ucs), "H\xc3\xa9\xe2\x82\xac");
  const unsigned short empty[] = {0};
  EXPECT_EQ(Ucs(empty), "");
  EXPECT_EQ(Ucs(nullptr), "");
  TQwcstombs(L"x", nullptr);  // a null out is ignored
  TQucstombs(ucs, nullptr);
}

TEST_F(UnderLocale, UnrepresentableCharacterGivesEmptyText) {
  Use("C");
  EXPECT_EQ(Wide(L"plain"), "plain");
  EXPECT_EQ(Wide(L"abc\u00e9def"), "");  // not the partial "abc"
  const unsigned short ucs[] = {'a', 0x20ac, 0};
  EXPECT_EQ(Ucs(ucs), "");
}

TEST(Ucs, LengthAndWidening) {
  EXPECT_EQ(ucslen(nullptr), 0);
  const unsigned short two[] = {'a', 0xffff, 0};
  EXPECT_EQ(ucslen(two), 2);
  wchar_t dst[4] = {L'X', L'X', L'X', L'X'};
  EXPECT_EQ(ucstowcharcpy(dst, two), dst + 3);
  EXPECT_EQ(dst[0], L'a');
  EXPECT_EQ(dst[1], wchar_t(0xffff));  // zero-extended, not sign-extended
  EXPECT_EQ(dst[2], L'\0');
  EXPECT_EQ(dst[3], L'X');
  EXPECT_EQ(ucstowcharcpy(nullptr, two), nullptr);
  EXPECT_EQ(ucstowcharcpy(dst, nullptr), nullptr);
}

}  // namespace
