// Message formatting under the C.UTF-8 locale (as the NLS module installs
// a platform locale for the process) with local time in UTC.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <string>
#include <vector>

#include "core/nls/msgformat.h"
#include "nlsfake.h"
#include "core/nls/nlslib.h"
#include "tqstatus.h"

namespace {

// Compares the text produced by the message formatting calls with literal expected strings. A
// global environment fixes time zone and locale before the tests run, because date texts and
// multibyte conversions depend on both. Small builders make the parameters, and two helpers run
// the byte and UCS-2 entry points, check the status and hand back an owned string. Later tests
// drive the wide buffer and the single-placeholder formatter directly. Locale and the
// international switch are process-wide, so a test that changes one sets it back at its end.
class CUtf8Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // localtime_r need not read TZ itself, so the new zone is loaded here.
    tzset();
    // setlocale returns null when the locale is not installed; the fatal failure then keeps the
    // tests from running under a wrong charset.
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  }
};
// The static initializer registers the environment before main runs the tests. GoogleTest takes
// ownership of the pointer, so nothing here may delete it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new CUtf8Environment);

tagFormattable Text(const char* s) { return {TQFORMATTABLE_TEXT, s, 0, 0}; }
tagFormattable Long(TQLONG n) { return {TQFORMATTABLE_LONG, nullptr, n, 0}; }
tagFormattable Double(double v) { return {TQFORMATTABLE_DOUBLE, nullptr, 0, v}; }
// Shares the last slot with Double; only the type tag tells a time in milliseconds from a plain
// number.
tagFormattable Date(double ms) { return {TQFORMATTABLE_DATE, nullptr, 0, ms}; }

// Formats through the NLS module's multibyte form; "<null>" for no result.
std::string Format(const char* pattern, std::vector<tagFormattable> params) {
  // Starting from null lets a call that yields no text show up as "<null>", and delete[] on null
  // does nothing.
  char* out = nullptr;
  TQSTATUS st = TQNLSFormatMsg(nullptr, pattern, static_cast<TQULONG>(params.size()),
                               params.empty() ? nullptr : params.data(), nullptr, &out);
  EXPECT_EQ(st, TQ_S_OK) << pattern;
  std::string s = out != nullptr ? out : "<null>";
  delete[] out;
  return s;
}

// Renders the current time with strftime under the same locale and zone as the tests, as a
// reference for dates that mean "now".
std::string Now(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[128];
  std::strftime(text, sizeof text, format, &tm);
  return text;
}

// 2001-09-09 01:46:40 UTC.
constexpr double kMillis = 1e12;

}  // namespace

// An index past the parameters, or a field that does not start with a number, leaves the
// placeholder as written: "{5}" with two parameters comes back whole. Leading blanks, a plus sign
// and trailing letters are tolerated, so "{ 1}" and "{1abc}" both pick parameter 1. A doubled
// opening brace gives one literal brace, while "}}" stays doubled.
TEST(FormatMsg, PlaceholderTable) {
  // Dates are milliseconds since 1970: 1e12 is 1,000,000,000 seconds, and -1e12 counts the same
  // span backwards into April 1938.
  struct Case {
    const char* pattern;
    std::vector<tagFormattable> params;
    const char* expected;
  } cases[] = {
      {"Value {0} of {1}", {Text("a"), Long(7)}, "Value a of 7"},
      {"{1}{0}{1}", {Text("x"), Long(-42)}, "-42x-42"},
      {"{{0}", {Text("a")}, "{0}"},
      {"a}}b {0}", {Text("z")}, "a}}b z"},
      {"}{0}{", {Text("z")}, "}z{"},
      {"{5} and {1}", {Text("a"), Text("b")}, "{5} and b"},
      {"{x}", {Text("a")}, "{x}"},
      {"{}", {Text("a")}, "{}"},
      {"{-1}", {Text("a")}, "{-1}"},
      {"{99999999999999999999}", {Text("a")}, "{99999999999999999999}"},
      {"{ 1}|{1abc}|{+0}", {Text("a"), Text("b")}, "b|b|a"},
      {"{0,number,integer}", {Long(12)}, "12"},  // the parameter's type decides
      {"{0", {Text("a")}, "{0"},
      {"no placeholders", {Text("a")}, "no placeholders"},
      {"{0}", {Double(2.5)}, "2.500000"},
      {"{0}", {Double(-0.125)}, "-0.125000"},
      {"{0}", {Long(2147483647)}, "2147483647"},
      {"[{0}]", {Text(nullptr)}, "[]"},
      {"{0} \xC3\xA9t\xC3\xA9", {Text("\xE6\x97\xA5\xE6\x9C\xAC")}, "\xE6\x97\xA5\xE6\x9C\xAC \xC3\xA9t\xC3\xA9"},
      {"{0}", {Text("bad \xFF byte")}, ""},  // text the locale cannot read appends nothing
      {"{0}", {{7, "x", 1, 1}}, "{0}"},      // unknown type: re-emitted
      {"{0,date}", {Date(kMillis)}, "09/09/01"},
      {"{0,mydate}", {Date(kMillis)}, "09/09/01"},
      {"{0,date,ignored}", {Date(kMillis)}, "09/09/01"},
      {"{0,time}", {Date(kMillis)}, "01:46:40"},
      {"{0,datetime}", {Date(kMillis)}, "Sun Sep  9 01:46:40 2001"},
      {"{0}", {Date(kMillis)}, "Sun Sep  9 01:46:40 2001"},
      {"{0,other}", {Date(kMillis)}, "Sun Sep  9 01:46:40 2001"},
      {"{0,x,date}", {Date(kMillis)}, "Sun Sep  9 01:46:40 2001"},  // only the second field counts
      {"{0,date}", {Date(1e300)}, "{0,date}"},                      // no such time
      {"{0,date}", {Date(-1e12)}, "04/24/38"},                      // before 1970
  };
  for (const Case& c : cases) EXPECT_EQ(Format(c.pattern, c.params), c.expected) << c.pattern;
}

// An ASCII pattern is formatted on bytes, any other through wide
// characters: both give the same text for every parameter, whatever bytes
// a text parameter holds.
TEST(FormatMsg, AsciiPatternsMatchTheWideFormatting) {
  const std::string longText(700, 'l');  // past the formatting's stack room
  const char* texts[] = {
      longText.c_str(),
      "plain",
      "",
      "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80",
      "\xF4\x90\x80\x80",          // above U+10FFFF, read by the library
      "\xF8\x88\x80\x80\x80",      // five-byte form
      "\xFD\xBF\xBF\xBF\xBF\xBF",  // six-byte form, U+7FFFFFFF
      "cut \xC3",
      "cut \xE6\x97",
      "\xC0\x80",
      "\xE0\x80\x80",
      "\xED\xA0\x80",
      "\x80",
      "\xFE",
      "tab\tand\nline\x7F",
  };
  // Covers a lone placeholder, several in a row, an escaped brace, an unclosed brace and stray
  // closing braces.
  const char* patterns[] = {"{0}", "a {0} b {1} c", "{{0} {0,x} {2} {1,number}", "{0", "x}{1}{"};
  for (const char* text : texts) {
    for (const char* pattern : patterns) {
      // The smallest 32-bit value is written as a subtraction because 2147483648 does not fit an
      // int. 1e300 prints as 301 digits before the point, which makes a very long number text.
      std::vector<tagFormattable> params = {Text(text), Long(-2147483647 - 1), Double(1e300)};
      // The two-byte prefix makes the pattern non-ASCII and so forces the wide road. The byte
      // result gets the same prefix afterwards, so any difference comes from the formatting
      // itself.
      const std::string wide = Format((std::string("\xC3\xA9") + pattern).c_str(), params);
      EXPECT_EQ("\xC3\xA9" + Format(pattern, params), wide) << pattern << " / " << text;
    }
  }
}

// With no parameters the braces are not interpreted at all: "{{0}" keeps both opening braces here,
// but collapses to "{0}" once a parameter is given.
TEST(FormatMsg, WithoutParametersThePatternIsOnlyConverted) {
  EXPECT_EQ(Format("{{0}} {1} \xC3\xA9", {}), "{{0}} {1} \xC3\xA9");
  // Four-byte characters come back whole.
  std::string emoji;
  for (int i = 0; i < 20; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_EQ(Format(emoji.c_str(), {}), emoji);
  EXPECT_EQ(Format(emoji.c_str(), {Text("a")}), emoji);
  char* out = nullptr;
  tagFormattable p = Text("a");
  // A count of zero with an array, and below a count of one with a null array, both mean "no
  // parameters".
  ASSERT_EQ(TQNLSFormatMsg(nullptr, "{{0}", 0, &p, nullptr, &out), TQ_S_OK);
  EXPECT_STREQ(out, "{{0}");
  delete[] out;
  ASSERT_EQ(TQNLSFormatMsg(nullptr, "{{0}", 1, nullptr, nullptr, &out), TQ_S_OK);
  EXPECT_STREQ(out, "{{0}");
  delete[] out;
}

// The clock may tick between the reference and the call, so the result may match the text taken
// before or the one taken after.
TEST(FormatMsg, DateZeroIsNow) {
  for (const char* style : {"date", "time", "datetime"}) {
    // Index 4 is the terminator in "date" but a 't' in "datetime", which separates the two styles
    // that share a first letter.
    std::string before = Now(style[0] == 'd' && style[4] == 0 ? "%x" : style[0] == 't' ? "%X" : "%c");
    std::string got = Format((std::string("{0,") + style + "}").c_str(), {Date(0)});
    std::string after = Now(style[0] == 'd' && style[4] == 0 ? "%x" : style[0] == 't' ? "%X" : "%c");
    EXPECT_TRUE(got == before || got == after) << style << ": " << got;
  }
}

TEST(FormatMsg, ModuleFormStatuses) {
  char* out = reinterpret_cast<char*>(1);
  tagFormattable p = Text("a");
  EXPECT_EQ(TQNLSFormatMsg(nullptr, "{0}", 1, &p, nullptr, nullptr), TQ_E_INVALIDARG);
  // A null pattern counts as an empty one: the call succeeds and still returns an allocated string
  // that must be freed.
  EXPECT_EQ(TQNLSFormatMsg(nullptr, nullptr, 1, &p, nullptr, &out), TQ_S_OK);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "");
  delete[] out;
  EXPECT_EQ(TQNLSFormatMsg(nullptr, "", 1, &p, nullptr, &out), TQ_S_OK);
  EXPECT_STREQ(out, "");
  delete[] out;
  // The bogus pointer shows that a failing call clears the result. Unlike an unreadable text
  // parameter, which just adds nothing, an unreadable pattern fails the whole call.
  out = reinterpret_cast<char*>(1);
  EXPECT_EQ(TQNLSFormatMsg(nullptr, "bad \xFF pattern {0}", 1, &p, nullptr, &out), 0x80240001u);
  EXPECT_EQ(out, nullptr);
}

// The 500 placeholders cycle through three parameters and yield 3664 characters: 167 times 5, 167
// times 7 and 166 times 10.
TEST(FormatMsg, ManyPlaceholdersGrowTheBuffer) {
  std::string pattern, expected;
  for (int i = 0; i < 500; ++i) {
    pattern += "<{" + std::to_string(i % 3) + "}>";
    expected += i % 3 == 0 ? "<abc>" : i % 3 == 1 ? "<12345>" : "<0.500000>";
  }
  EXPECT_EQ(Format(pattern.c_str(), {Text("abc"), Long(12345), Double(0.5)}), expected);
}

// ---------------------------------------------------------------------------
// The UCS-2 form, as message databases use it

namespace {

// Passes the unit count explicitly, so the vector needs no terminator.
std::string FormatUcs(tqtest::NLSFake* nls, std::vector<unsigned short> units,
                      std::vector<tagFormattable> params) {
  char* out = nullptr;
  TQSTATUS st = TQNLSFormatMsgUCS(nls, units.data(), static_cast<TQLONG>(units.size()),
                                  static_cast<TQULONG>(params.size()), params.empty() ? nullptr : params.data(),
                                  nullptr, &out);
  EXPECT_EQ(st, TQ_S_OK);
  std::string s = out != nullptr ? out : "<null>";
  delete[] out;
  return s;
}

std::vector<unsigned short> Units(const char* ascii) {
  std::vector<unsigned short> u;
  // The cast through unsigned char keeps a high byte from being sign-extended: 0xE9 becomes
  // 0x00E9, not 0xFFE9.
  for (const char* p = ascii; *p; ++p) u.push_back(static_cast<unsigned char>(*p));
  return u;
}

}  // namespace

TEST(FormatMsgUcs, LeadingTabAndUnits) {
  tqtest::NLSFake nls;
  EXPECT_EQ(FormatUcs(&nls, Units("\tFile {0} not found"), {Text("a.txt")}), "File a.txt not found");
  EXPECT_EQ(FormatUcs(&nls, Units("\t\tTwo"), {Text("a")}), "\tTwo");  // only one TAB goes
  EXPECT_EQ(FormatUcs(&nls, Units("\t{0}"), {}), "{0}");
  EXPECT_EQ(FormatUcs(&nls, {}, {Text("a")}), "");
  // Not INTERNATIONAL: every unit is one character.
  EXPECT_EQ(FormatUcs(&nls, {0xE9, ' ', '{', '0', '}', ' ', 0x65E5}, {Long(3)}), "\xC3\xA9 3 \xE6\x97\xA5");

  // A length cuts the pattern; a negative one runs to the terminator.
  const unsigned short text[] = {'a', 'b', '{', '0', '}', 0};
  tagFormattable p = Text("X");
  char* out = nullptr;
  // The length counts units, so 2 ends the pattern just before the placeholder.
  ASSERT_EQ(TQNLSFormatMsgUCS(&nls, text, 2, 1, &p, nullptr, &out), TQ_S_OK);
  EXPECT_STREQ(out, "ab");
  delete[] out;
  ASSERT_EQ(TQNLSFormatMsgUCS(&nls, text, -1, 1, &p, nullptr, &out), TQ_S_OK);
  EXPECT_STREQ(out, "abX");
  delete[] out;
  // With no units the stated length of 4 is not used, and the result is an empty string rather
  // than an error.
  ASSERT_EQ(TQNLSFormatMsgUCS(nullptr, nullptr, 4, 1, &p, nullptr, &out), TQ_S_OK);
  EXPECT_STREQ(out, "");
  delete[] out;
  EXPECT_EQ(TQNLSFormatMsgUCS(&nls, text, -1, 1, &p, nullptr, nullptr), TQ_E_INVALIDARG);
}

TEST(FormatMsgUcs, InternationalGoesThroughThePlatformCharset) {
  tqtest::NLSFake nls;
  // This switch outlives the test, and the other UCS-2 expectations rely on it being off.
  TQNLSSetInternational(1);
  ASSERT_EQ(TQIsInternational(), 1);
  nls.SetPlatformCharset("UTF-8");
  EXPECT_EQ(FormatUcs(&nls, {'\t', 0x65E5, 0x672C, ' ', '{', '0', '}'}, {Text("\xC3\xA9")}),
            "\xE6\x97\xA5\xE6\x9C\xAC \xC3\xA9");
  // A charset that cannot hold the text: each unit's low byte.
  nls.SetPlatformCharset("ISO_8859-1:1987");
  // 0x3042 keeps its low byte 0x42, which is 'B', and 0xE9 stays as it is. The expected literal is
  // split because "\xA91" would be read as one hex escape.
  EXPECT_EQ(FormatUcs(&nls, {0x3042, 0xE9, '{', '0', '}'}, {Long(1)}), "B\xC3\xA9"
                                                                       "1");
  // No platform charset at all: the same fallback.
  nls.SetPlatformCharset("");
  EXPECT_EQ(FormatUcs(&nls, {0x3042, '{', '0', '}'}, {Long(2)}), "B2");
  // Only units above 0x80 take the charset road.
  nls.SetPlatformCharset("UTF-8");
  EXPECT_EQ(FormatUcs(&nls, {'a', 0x80, '{', '0', '}'}, {Long(3)}), "a\xC2\x80"
                                                                    "3");
  // No module to name the charset: the low bytes.
  char* out = nullptr;
  const unsigned short units[] = {0x3042, 0};
  ASSERT_EQ(TQNLSFormatMsgUCS(nullptr, units, -1, 0, nullptr, nullptr, &out), TQ_S_OK);
  EXPECT_STREQ(out, "B");
  delete[] out;
  // With the switch off again the same unit 0x3042 comes out as its own character instead of 'B'.
  TQNLSSetInternational(0);
  EXPECT_EQ(FormatUcs(&nls, {0x3042}, {}), "\xE3\x81\x82");
}

// ---------------------------------------------------------------------------
// Pieces

TEST(WideCharBuffer, GrowthAndConversions) {
  WideCharBuffer b;
  EXPECT_EQ(b.capacity(), 112);
  EXPECT_EQ(b.length(), 0);
  // One character more than the initial capacity, so the append must grow the buffer to 113 * 3 /
  // 2 + 64 = 233.
  std::wstring s(113, L'x');
  b.append(s.c_str());
  EXPECT_EQ(b.length(), 113);
  EXPECT_EQ(b.capacity(), 113 * 3 / 2 + 64);
  // The arguments after the text are offset and count, so this adds "bc". Zero and negative counts
  // and a null text add nothing.
  b.append(L"abc", 1, 2);
  b.append(L"abc", 0, 0);
  b.append(L"abc", 0, -3);
  b.append(static_cast<const wchar_t*>(nullptr));
  b.appendascii("!");
  b.append("\xC3\xA9");
  b.append("bad \xFF");  // appends nothing
  wchar_t* w = b.toWideString();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::wstring(w), s + L"bc!\u00E9");
  delete[] w;
  char* c = b.toCString();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::string(c), std::string(113, 'x') + "bc!\xC3\xA9");
  delete[] c;

  b.resize(3);
  EXPECT_EQ(b.length(), 3);
  b.resize(0);  // ignored
  EXPECT_EQ(b.length(), 3);
  // Growing keeps the old contents, which the check of the third character confirms.
  b.resize(400);
  EXPECT_EQ(b.length(), 400);
  EXPECT_GE(b.capacity(), 400);
  EXPECT_EQ(b.data()[2], L'x');

  // A character the locale cannot write becomes '?'; a NUL ends the text.
  WideCharBuffer odd(L"a");
  // 0xD800 is a lone surrogate, which UTF-8 cannot encode.
  const wchar_t bad[] = {static_cast<wchar_t>(0xD800), L'b', 0};
  odd.append(bad);
  c = odd.toCString();
  EXPECT_STREQ(c, "a?b");
  delete[] c;

  // An invalid buffer reports length 0, ignores further appends and converts to null.
  b.setInvalid();
  EXPECT_FALSE(b.isValid());
  b.append(L"more");
  b.appendascii("more");
  EXPECT_EQ(b.length(), 0);
  EXPECT_EQ(b.toCString(), nullptr);
  EXPECT_EQ(b.toWideString(), nullptr);

  EXPECT_EQ(WideCharBuffer::lengthOf(nullptr), 0);
  wchar_t overlap[] = L"abcdef";
  // Source and target overlap by three characters. A plain forward copy would smear the first
  // letter into "aaaaaf".
  WideCharBuffer::copy(overlap + 1, overlap, 4);
  EXPECT_EQ(std::wstring(overlap), L"aabcdf");
}

TEST(WideCharBuffer, WideStringConversion) {
  wchar_t* w = nullptr;
  TQmbstowcs("\xE6\x97\xA5 x", &w);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::wstring(w), L"\u65E5 x");
  delete[] w;
  // Null input, like the failed conversion below, still yields an allocated empty string, so the
  // caller frees the result in every case.
  TQmbstowcs(nullptr, &w);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w[0], L'\0');
  delete[] w;
  testing::internal::CaptureStdout();
  TQmbstowcs("bad \xFF", &w);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Could not convert multibyte to unichar \n");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w[0], L'\0');
  delete[] w;
  TQmbstowcs("x", nullptr);  // nothing to write to
}

// The text between the braces comes with an explicit length, and its leading number is the index.
// Index 1 has an unknown type, index 2 equals the count, and the last call has a count of 0; all
// three are written back in braces.
TEST(FormatParameter, ReemitsWhatItCannotFormat) {
  tagFormattable p[] = {Long(5), {99, nullptr, 0, 0}};
  WideCharBuffer out;
  testing::internal::CaptureStdout();
  FormatParameter(L"1,style", 7, 2, p, &out);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unknown type received in TQFORMATTABLE\n");
  FormatParameter(L"0", 1, 2, p, &out);
  FormatParameter(L"2", 1, 2, p, &out);
  FormatParameter(L"0", 1, 0, p, &out);
  wchar_t* w = out.toWideString();
  EXPECT_EQ(std::wstring(w), L"{1,style}5{2}{0}");
  delete[] w;
}

TEST(FormatMsg, PlainCLocaleTakesTheLibraryConversions) {
  // Changes only the character type category; the last line restores it for later tests.
  ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
  EXPECT_EQ(Format("Value {0} of {1}", {Text("a"), Long(7)}), "Value a of 7");
  EXPECT_EQ(Format("{ 1}{0}", {Text("x"), Double(1)}), "1.000000x");
  tqtest::NLSFake nls;
  // A unit the locale cannot write comes out as '?'.
  EXPECT_EQ(FormatUcs(&nls, {'a', 0xE9, '{', '0', '}'}, {Long(3)}), "a?3");
  char* out = nullptr;
  // The C locale cannot read these bytes, so the pattern is refused although it is valid UTF-8.
  EXPECT_EQ(TQNLSFormatMsg(nullptr, "\xC3\xA9 {0}", 1, nullptr, nullptr, &out), 0x80240001u);
  EXPECT_EQ(out, nullptr);
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
}
