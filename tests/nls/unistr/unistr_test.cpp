// Strings, charsets, characters and tables of libunistr.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nls/srccnv/encreg.h"
#include "nls/unistr/unistr.h"

namespace {
// Tests UnicodeString and its charset conversions, the Unicode character functions, the
// Hashtable's ownership of its values, and starting and ending the library. u builds a string from
// a literal with an explicit length, so expected values don't depend on the converters under test.
// A failed conversion into a string leaves it bogus and empty, while a failed one out of it
// returns null. Arrays that come from toCString belong to the caller, so each test deletes the
// ones it gets.
UnicodeString u(const std::u16string& s) {
  std::vector<unsigned short> v(s.begin(), s.end());
  return UnicodeString(v.data(), static_cast<int32_t>(v.size()));
}
}  // namespace

TEST(UnicodeStringTest, ConstructionAndAccess) {
  UnicodeString empty;
  EXPECT_EQ(empty.length(), 0);
  // Even an empty string has a zero unit that can be read at its end.
  EXPECT_EQ(empty.getUnits()[0], 0);

  UnicodeString latin("caf\xE9");  // bytes become units
  EXPECT_EQ(latin.length(), 4);
  EXPECT_EQ(latin[3], 0x00E9);
  // An index equal to the length, or below zero, answers 0 instead of reading outside the units.
  EXPECT_EQ(latin.charAt(4), 0);
  EXPECT_EQ(latin.charAt(-1), 0);
  EXPECT_EQ(UnicodeString(static_cast<const char*>(nullptr)).length(), 0);

  const unsigned short units[] = {'a', 0x20AC, 0};
  UnicodeString fromUnits(units);
  EXPECT_EQ(fromUnits, u(u"a\u20ac"));
  EXPECT_EQ(UnicodeString(units, 1), u(u"a"));

  UnicodeString copy(fromUnits), assigned;
  assigned = copy;
  EXPECT_EQ(assigned, fromUnits);
  UnicodeString moved(std::move(copy));
  EXPECT_EQ(moved, fromUnits);
  EXPECT_EQ(copy.length(), 0);  // a moved-from string is empty and usable
  copy.append(u(u"x"));
  EXPECT_EQ(copy, u(u"x"));
}

TEST(UnicodeStringTest, ResizeCutsAndPads) {
  UnicodeString s("abcdef");
  EXPECT_EQ(s.resize(3), 3);
  EXPECT_EQ(s, UnicodeString("abc"));
  EXPECT_EQ(s.getUnits()[3], 0);
  EXPECT_EQ(s.resize(5), 5);
  // Growing again must give zeros, not the old "d" and "e" that the cut to three left behind.
  EXPECT_EQ(s[3], 0);
  EXPECT_EQ(s[4], 0);
  EXPECT_EQ(s.getUnits()[5], 0);
  // A negative length changes nothing and returns the current one.
  EXPECT_EQ(s.resize(-1), 5);
  // Source and target are the same object here, so append must not lose the source units while its
  // own buffer grows.
  s.append(s);
  EXPECT_EQ(s.length(), 10);
}

TEST(UnicodeStringTest, Utf8RoundTrip) {
  // The literal is split after \x9F because a hex escape takes every hex digit that follows, and
  // the "e" would become part of it.
  const char* text = "Gr\xC3\xBC\xC3\x9F"
                     "e \xE2\x82\xAC \xF0\x9F\x98\x80";
  UnicodeString s(text, "UTF-8");
  ASSERT_FALSE(s.isBogus());
  // U+1F600 lies above the BMP, so its four UTF-8 bytes become two units, a surrogate pair.
  EXPECT_EQ(s, u(u"Gr\u00fc\u00dfe \u20ac \U0001F600"));
  char* back = s.toCString("UTF-8");
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back, text);
  delete[] back;

  UnicodeString part("ab\xC3\xA9zz", 4, "utf-8");  // length in bytes, name in any case
  EXPECT_EQ(part, u(u"ab\u00e9"));
}

TEST(UnicodeStringTest, EscapedUnicodeRoundTrip) {
  UnicodeString s(u(u"caf\u00e9 \u20ac\u4e2d"));
  char* esc = s.toCString("ESCAPED_UNICODE");
  ASSERT_NE(esc, nullptr);
  for (const char* p = esc; *p; ++p) EXPECT_LT(static_cast<unsigned char>(*p), 0x80) << esc;
  EXPECT_NE(std::string(esc).find("caf"), std::string::npos);
  EXPECT_EQ(UnicodeString(esc, "ESCAPED_UNICODE"), s);
  delete[] esc;
}

TEST(UnicodeStringTest, ShiftJisRoundTrip) {
  const char* sjis = "\x93\xFA\x96\x7B\x8C\xEA abc";  // 日本語 abc
  UnicodeString s(sjis, "Shift_JIS");
  // A bogus string is the only sign of a converter that isn't registered, so the test skips here
  // instead of failing.
  if (s.isBogus()) GTEST_SKIP() << "no Shift_JIS converter registered (Japanese converter set)";
  EXPECT_EQ(s, u(u"\u65e5\u672c\u8a9e abc"));
  char* back = s.toCString("Shift_JIS");
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back, sjis);
  delete[] back;
}

TEST(UnicodeStringTest, Ucs2SideIsBigEndian) {
  UnicodeString s(u(u"A\u20ac"));
  char* be = s.toCString("ISO-10646-UCS-2");
  ASSERT_NE(be, nullptr);
  // The length is given because the first byte is zero and would end a plain C string at once.
  EXPECT_EQ(std::string(be, 4), std::string("\x00\x41\x20\xAC", 4));
  delete[] be;
  EXPECT_EQ(UnicodeString("\x00\x41\x20\xAC", 4, "ISO-10646-UCS-2"), s);
}

TEST(UnicodeStringTest, ConversionFailures) {
  UnicodeString bad("a\xC3", "UTF-8");  // cut sequence
  EXPECT_TRUE(bad.isBogus());
  EXPECT_EQ(bad.length(), 0);
  UnicodeString unknown("abc", "no-such-charset");
  EXPECT_TRUE(unknown.isBogus());

  EXPECT_EQ(UnicodeString("x").toCString("no-such-charset"), nullptr);
  EXPECT_EQ(UnicodeString("x").toCString(nullptr), nullptr);
}

TEST(UnicodeStringTest, CharFromUnicodeString) {
  UnicodeString s(u(u"\u00e9t\u00e9"));
  char buf[8];
  EXPECT_EQ(NLS_CharFromUnicodeString(&s, buf, sizeof buf, "UTF-8"), 1);
  EXPECT_STREQ(buf, "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(NLS_CharFromUnicodeString(&s, buf, 5, "UTF-8"), 2);  // needs 5 + NUL
  // buf still held the text of the previous call, so an empty string shows that a result that
  // doesn't fit is cleared rather than cut.
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(NLS_CharFromUnicodeString(&s, buf, sizeof buf, "ISO_8859-1:1987"), 1);
  EXPECT_STREQ(buf, "\xE9t\xE9");
  EXPECT_EQ(NLS_CharFromUnicodeString(&s, buf, sizeof buf, "no-such-charset"), -1301);
  EXPECT_EQ(NLS_CharFromUnicodeString(nullptr, buf, sizeof buf, "UTF-8"), -1009);
  EXPECT_EQ(NLS_CharFromUnicodeString(&s, nullptr, 8, "UTF-8"), -1009);
  EXPECT_EQ(NLS_CharFromUnicodeString(&s, buf, 0, "UTF-8"), -1009);
}

TEST(UnicodeTest, CopyReleaseAndCharacters) {
  const unsigned short text[] = {'a', 0x00E9, 0};
  unsigned short* c = Unicode::copy(text);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c[1], 0x00E9);
  EXPECT_EQ(c[2], 0);
  Unicode::release(c);
  EXPECT_EQ(Unicode::copy(nullptr), nullptr);
  Unicode::release(nullptr);

  EXPECT_EQ(Unicode::toUpperCase(0x00E9), 0x00C9);
  EXPECT_EQ(Unicode::toLowerCase(0x0130), 'i');
  // U+01C4 is a digraph whose title-case form is a character of its own, different from its
  // upper-case form.
  EXPECT_EQ(Unicode::toTitleCase(0x01C4), 0x01C5);
  EXPECT_TRUE(Unicode::isSpaceChar(0x3000));
  EXPECT_FALSE(Unicode::isSpaceChar('\t'));  // Java's test: separators only
  EXPECT_TRUE(Unicode::isLetter(0x4E2D));
  EXPECT_FALSE(Unicode::isDefined(0xFFFF));
}

TEST(HashtableTest, OwnedValuesAreFreedOnReplaceAndEnd) {
  // Being static, the counter can be changed by a lambda that captures nothing, which is what
  // allows the lambda to serve as a plain function pointer. It is set back to 0 so that a repeated
  // run counts afresh.
  static int freed;
  freed = 0;
  auto del = [](void* v) {
    delete static_cast<UnicodeString*>(v);
    ++freed;
  };
  {
    Hashtable table(1, del);
    UnicodeStringKey k1(UnicodeString("key")), k2(UnicodeString("other"));
    EXPECT_EQ(table.get(k1), nullptr);
    auto* v1 = new UnicodeString("one");
    EXPECT_EQ(table.put(k1, v1), 1);
    EXPECT_EQ(table.get(UnicodeStringKey(UnicodeString("key"))), v1);
    EXPECT_EQ(table.put(k1, v1), 1);  // the same value again is kept
    EXPECT_EQ(freed, 0);
    EXPECT_EQ(table.put(k1, new UnicodeString("two")), 1);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(*static_cast<UnicodeString*>(table.get(k1)), UnicodeString("two"));
    EXPECT_EQ(table.put(k2, new UnicodeString("three")), 1);
  }
  // "one" was freed when it was replaced, and "two" and "three" when the table went out of scope.
  EXPECT_EQ(freed, 3);

  UnicodeString kept("kept");
  {
    // With 0 and no deleter the table only borrows its values; kept lives on the stack and must
    // still be intact after the table is gone.
    Hashtable borrowed(0, nullptr);
    borrowed.put(UnicodeStringKey(UnicodeString("k")), &kept);
  }
  EXPECT_EQ(kept, UnicodeString("kept"));
}

TEST(RuntimeTest, InitializeAndTerminate) {
  // Static, so the context pointer given to the callbacks stays valid after the test returns.
  static int locks;
  TMutexImplementation rec{&locks, [](void* c) { ++*static_cast<int*>(c); },
                           [](void* c) { --*static_cast<int*>(c); }};
  // A directory that doesn't exist doesn't make the start fail, and a second start with no mutex
  // or path is accepted too.
  EXPECT_EQ(NLS_Initialize(&rec, "/nonexistent/odb", 1024), 1);
  EXPECT_EQ(NLS_Initialize(nullptr, nullptr, 0), 1);
  EXPECT_EQ(NLS_Terminate(), 1);
}
