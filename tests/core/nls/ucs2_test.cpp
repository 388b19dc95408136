// The UCS-2 string library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tqucs.h"

namespace {
using U = std::u16string;

// A terminated unit array from a UTF-16 literal (no surrogates used here).
std::vector<unsigned short> ucs(const U& s) {
  // The range copy brings no terminator, so it is added below. A temporary result lives to the end
  // of the full expression, which is why tests can pass ucs(...).data() straight into a call.
  std::vector<unsigned short> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}
// Reads up to the first 0, so it may be used only on terminated arrays, not on the unterminated
// results of the bounded copies.
U str(const unsigned short* p) {
  U s;
  while (*p) s.push_back(static_cast<char16_t>(*p++));
  return s;
}
}  // namespace

TEST(Ucs2Copy, CopyAndConcatenate) {
  auto src = ucs(u"abc");
  // Left uninitialized on purpose of no check; the longest text, "abcde" with its terminator,
  // takes 6 of the 8 units.
  unsigned short dst[8];
  EXPECT_EQ(TQucscpy(dst, src.data()), dst);
  EXPECT_EQ(str(dst), u"abc");
  EXPECT_EQ(TQucscat(dst, ucs(u"de").data()), dst);
  EXPECT_EQ(str(dst), u"abcde");
  EXPECT_EQ(TQucslen(dst), 5u);
  EXPECT_EQ(TQucscat(dst, nullptr), dst);  // null src leaves dst alone
  EXPECT_EQ(str(dst), u"abcde");
  EXPECT_EQ(TQucscpy(nullptr, src.data()), nullptr);
  // A null source makes the copy return null, while the concatenation above returns dst unchanged.
  EXPECT_EQ(TQucscpy(dst, nullptr), nullptr);
  EXPECT_EQ(TQucscat(nullptr, src.data()), nullptr);
  EXPECT_EQ(TQucslen(nullptr), 0u);
}

TEST(Ucs2Copy, BoundedCopyPadsOrLeavesUnterminated) {
  auto five = ucs(u"abcde");
  // The 9s are markers: a unit that still holds 9 was not written.
  unsigned short dst[6] = {9, 9, 9, 9, 9, 9};
  TQucsncpy(dst, five.data(), 3);  // three units, no terminator
  EXPECT_EQ((std::vector<unsigned short>(dst, dst + 4)), (std::vector<unsigned short>{'a', 'b', 'c', 9}));

  unsigned short pad[5] = {9, 9, 9, 9, 9};
  TQucsncpy(pad, ucs(u"x").data(), 3);  // the unit, the terminator and one more 0
  EXPECT_EQ((std::vector<unsigned short>(pad, pad + 4)), (std::vector<unsigned short>{'x', 0, 0, 9}));

  unsigned short none[2] = {9, 9};
  // A count of 0 writes nothing, not even a terminator.
  TQucsncpy(none, five.data(), 0);
  EXPECT_EQ(none[0], 9);

  unsigned short cat[8] = {'a', 0, 9, 9, 9, 9, 9, 9};
  // The count limits the units taken from the source. Unlike strncat, no terminator follows when
  // the limit is reached: 'a' and 'b' land in units 1 and 2, and unit 3 keeps its 9.
  TQucsncat(cat, five.data(), 2);
  EXPECT_EQ((std::vector<unsigned short>(cat, cat + 4)), (std::vector<unsigned short>{'a', 'a', 'b', 9}));
  unsigned short cat2[8] = {'a', 0, 9, 9, 9, 9, 9, 9};
  // A source shorter than the count is padded: 'z', its terminator and one more 0 make up the 3
  // units.
  TQucsncat(cat2, ucs(u"z").data(), 3);
  EXPECT_EQ((std::vector<unsigned short>(cat2, cat2 + 5)), (std::vector<unsigned short>{'a', 'z', 0, 0, 9}));
  EXPECT_EQ(TQucsncat(cat2, nullptr, 3), cat2);
  EXPECT_EQ(TQucsncat(nullptr, five.data(), 3), nullptr);
}

TEST(Ucs2Copy, NarrowAndWideCopies) {
  unsigned short dst[8];
  // Bytes are widened without sign: 0xE9 becomes 0x00E9, not 0xFFE9. The result points past the
  // terminator.
  EXPECT_EQ(TQstrtoucscpy(dst, "h\xE9!"), dst + 4);  // strlen + 1 units
  EXPECT_EQ(str(dst), u"h\u00e9!");

  char out[8];
  auto wide = ucs(u"\u20ACab");
  // 0x20AC is cut to 0xAC and 'a' fits as it is. The third byte goes to the terminator, so 'b' is
  // dropped.
  TQucstoiso8859(wide.data(), out, 3);  // low bytes, max - 1 of them
  // The literal is split because an 'a' directly after \xAC would be read as another hex digit.
  EXPECT_EQ(std::string(out), std::string("\xAC"
                                          "a"));

  // Needs a wchar_t of more than 16 bits. Each value is cut to its low half, so 0x1F600 becomes
  // 0xF600 and no surrogate pair is formed.
  const wchar_t w[] = {L'a', static_cast<wchar_t>(0x1F600), 0x10000, L'b', 0};
  unsigned short fromWide[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  // 0x10000 has low 16 bits 0: the copy stops after it.
  EXPECT_EQ(TQwchartoucscpy(fromWide, w), fromWide + 3);
  EXPECT_EQ(fromWide[1], 0xF600);
  EXPECT_EQ(fromWide[2], 0);
  EXPECT_EQ(fromWide[3], 9);

  wchar_t back[4];
  auto two = ucs(u"\uffffA");
  // The result points past the terminator here too: two units and the 0 give back + 3.
  EXPECT_EQ(TQucstowcharcpy(back, two.data()), back + 3);
  EXPECT_EQ(back[0], static_cast<wchar_t>(0xFFFF));  // zero-extended
  EXPECT_EQ(back[2], 0);

  EXPECT_EQ(TQstrtoucscpy(nullptr, "a"), nullptr);
  EXPECT_EQ(TQwchartoucscpy(dst, nullptr), nullptr);
  EXPECT_EQ(TQucstowcharcpy(back, nullptr), nullptr);
}

TEST(Ucs2Compare, Table) {
  struct Case {
    U a, b;
    unsigned long n;  // 0 means the unbounded form
    int sign;
  };
  // As signed values 0xFFFF would be -1 and sort before 'a'. The pair "abcx" and "abcy" differs
  // only in the fourth unit, so a limit of 3 finds them equal and 4 does not.
  const Case cases[] = {
      {u"abc", u"abc", 0, 0},   {u"abc", u"abd", 0, -1},   {u"ab", u"abc", 0, -1},
      {u"\uffff", u"a", 0, 1},  // unsigned units
      {u"abcx", u"abcy", 3, 0}, {u"abcx", u"abcy", 4, -1}, {u"a", u"b", 0, -1},
  };
  for (const auto& c : cases) {
    auto a = ucs(c.a), b = ucs(c.b);
    // Since n of 0 selects the unbounded form here, a bounded comparison of zero units is checked
    // separately below.
    int r = c.n ? TQucsncmp(a.data(), b.data(), c.n) : TQucscmp(a.data(), b.data());
    // Results are differences of any size, so only the sign is compared with the table.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << std::string(c.a.begin(), c.a.end());
  }
  auto x = ucs(u"x"), y = ucs(u"y");
  EXPECT_EQ(TQucscmp(x.data(), y.data()), 'x' - 'y');  // the difference itself
  EXPECT_EQ(TQucsncmp(x.data(), y.data(), 0), 0);
  EXPECT_EQ(TQucscmp(nullptr, nullptr), 0);
  EXPECT_NE(TQucscmp(nullptr, x.data()), 0);
  EXPECT_NE(TQucscmp(x.data(), nullptr), 0);
  EXPECT_NE(TQucsicmp(nullptr, x.data()), 0);

  // Case is ignored unit by unit, beyond ASCII as well. The sharp s stays the same in both texts
  // because it isn't expanded to two letters.
  auto mixed = ucs(u"Stra\u00dfe \u00e9T\u00c9"), upper = ucs(u"STRA\u00dfE \u00c9T\u00c9");
  EXPECT_EQ(TQucsicmp(mixed.data(), upper.data()), 0);
  auto ab = ucs(u"aB"), ac = ucs(u"Ac");
  // The first units match once case is ignored, so the second pair decides: 'B' - 'C' is -1.
  EXPECT_EQ(TQucsicmp(ab.data(), ac.data()), 'B' - 'C');
  EXPECT_EQ(TQucsnicmp(ab.data(), ac.data(), 1), 0);
  EXPECT_EQ(TQucsnicmp(ab.data(), ac.data(), 0), 0);
}

TEST(Ucs2Search, Characters) {
  auto s = ucs(u"abcabc");
  const unsigned short* p = s.data();
  EXPECT_EQ(TQucschr(p, 'b'), p + 1);
  // Searching for 0 finds the terminator, at index 6 after six characters.
  EXPECT_EQ(TQucschr(p, 0), p + 6);
  EXPECT_EQ(TQucschr(p, 'z'), nullptr);
  EXPECT_EQ(TQucschr(nullptr, 'a'), nullptr);
  EXPECT_EQ(TQucsrchr(p, 'b'), p + 4);
  EXPECT_EQ(TQucsrchr(p, 0), p + 6);
  EXPECT_EQ(TQucsrchr(p, 'a'), p + 3);
  EXPECT_EQ(TQucsrchr(p, 'z'), nullptr);

  // The limit counts units examined: 'c' at index 2 is the third unit, so 3 finds it and 2 does
  // not.
  EXPECT_EQ(TQucsnchr(p, 'c', 3), p + 2);
  EXPECT_EQ(TQucsnchr(p, 'c', 2), nullptr);
  EXPECT_EQ(TQucsnchr(p, 0, 6), nullptr);  // the terminator is the 7th unit
  EXPECT_EQ(TQucsnchr(p, 0, 7), p + 6);
  EXPECT_EQ(TQucsnrchr(p, 'a', 6), p + 3);
  // Only the first three units are searched, so the 'a' at index 3 is out of reach and the one at
  // index 0 is the last.
  EXPECT_EQ(TQucsnrchr(p, 'a', 3), p);
  EXPECT_EQ(TQucsnrchr(p, 'c', 2), nullptr);
  EXPECT_EQ(TQucsnrchr(p, 0, 6), nullptr);
  // A limit beyond the text is harmless, because the search ends at the terminator.
  EXPECT_EQ(TQucsnrchr(p, 0, 10), p + 6);
  EXPECT_EQ(TQucsnrchr(nullptr, 'a', 3), nullptr);
}

TEST(Ucs2Search, Substrings) {
  auto h = ucs(u"abcabc"), bc = ucs(u"bc"), empty = ucs(u""), none = ucs(u"cd"), longer = ucs(u"abcabcabc");
  const unsigned short* p = h.data();
  EXPECT_EQ(TQucsstr(p, bc.data()), p + 1);
  EXPECT_EQ(TQucsrstr(p, bc.data()), p + 4);
  EXPECT_EQ(TQucsrstr(p, h.data()), p);
  // An empty search text is never found, unlike with strstr, which returns the start.
  EXPECT_EQ(TQucsstr(p, empty.data()), nullptr);
  EXPECT_EQ(TQucsrstr(p, empty.data()), nullptr);
  EXPECT_EQ(TQucsstr(p, none.data()), nullptr);
  // With a search text longer than the text there is no position to start from, and the result
  // must be null.
  EXPECT_EQ(TQucsrstr(p, longer.data()), nullptr);
  EXPECT_EQ(TQucsstr(nullptr, bc.data()), nullptr);
  EXPECT_EQ(TQucsstr(p, nullptr), nullptr);
}

TEST(Ucs2Case, MappingInPlaceAndCopies) {
  auto s = ucs(u"a\u00e9z\u03b1");
  TQucstoupper(s.data());
  EXPECT_EQ(str(s.data()), u"A\u00c9Z\u0391");
  TQucstolower(s.data());
  EXPECT_EQ(str(s.data()), u"a\u00e9z\u03b1");

  // Exactly n units, terminators included.
  unsigned short buf[] = {'a', 0, 'b', 'c', 0};
  // The 0 at index 1 counts as a unit and doesn't stop the mapping, so 'b' at index 2 is the third
  // and last one changed.
  TQucsntoupper(buf, 3);
  EXPECT_EQ(buf[2], 'B');
  EXPECT_EQ(buf[3], 'c');
  TQucsntolower(buf, 4);
  EXPECT_EQ(buf[2], 'b');
  TQucstoupper(nullptr);
  TQucsntolower(nullptr, 3);

  // The copy is separate memory owned by the caller and goes back through TQucsrelease.
  unsigned short* copy = TQucsdup(s.data());
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, s.data());
  EXPECT_EQ(str(copy), str(s.data()));
  TQucsrelease(copy);
  EXPECT_EQ(TQucsdup(nullptr), nullptr);
}

TEST(Ucs2Case, CharacterAnswers) {
  // The upper case of a Latin-1 letter can lie outside Latin-1, so the result needs the full 16
  // bits.
  EXPECT_EQ(TQtouupper(u'\u00ff'), 0x0178);
  EXPECT_EQ(TQtoulower(u'\u0130'), u'i');       // single-unit simple mapping
  EXPECT_EQ(TQtouupper(u'\u00df'), u'\u00df');  // ß has no single-unit upper case
  EXPECT_EQ(TQtoutitle(u'\u01c6'), 0x01C5);     // dž -> Dž
  EXPECT_EQ(TQtouupper(0xD800), 0xD800);

  struct Case {
    unsigned short c;
    // Compared for equality, so the functions must answer exactly 0 or 1, not just some nonzero
    // value.
    char upper, lower, title, digit, defined, control, printable, letter, space;
  };
  // Rows worth noting: U+01C5 is title case and neither upper nor lower, yet a letter. Tab and
  // newline are not spaces, but the no-break space is. U+2028 is both control and printable. The
  // unassigned 0x0378 gets 0 throughout.
  const Case cases[] = {
      {u'A', 1, 0, 0, 0, 1, 0, 1, 1, 0},      {u'\u00e9', 0, 1, 0, 0, 1, 0, 1, 1, 0},
      {u'\u01c5', 0, 0, 1, 0, 1, 0, 1, 1, 0}, {u'7', 0, 0, 0, 1, 1, 0, 1, 0, 0},
      {u'\u0663', 0, 0, 0, 1, 1, 0, 1, 0, 0}, {u'\n', 0, 0, 0, 0, 1, 1, 0, 0, 0},
      {u' ', 0, 0, 0, 0, 1, 0, 1, 0, 1},      {u'\u00a0', 0, 0, 0, 0, 1, 0, 1, 0, 1},
      {u'\u2028', 0, 0, 0, 0, 1, 1, 1, 0, 1}, {u'\t', 0, 0, 0, 0, 1, 1, 0, 0, 0},
      {0x0378, 0, 0, 0, 0, 0, 0, 0, 0, 0},    {u'\u4e2d', 0, 0, 0, 0, 1, 0, 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.c);
    EXPECT_EQ(TQisuupper(c.c), c.upper);
    EXPECT_EQ(TQisulower(c.c), c.lower);
    EXPECT_EQ(TQisutitlecase(c.c), c.title);
    EXPECT_EQ(TQisudigit(c.c), c.digit);
    EXPECT_EQ(TQisudefined(c.c), c.defined);
    EXPECT_EQ(TQisucontrol(c.c), c.control);
    EXPECT_EQ(TQisuprintable(c.c), c.printable);
    EXPECT_EQ(TQisuletter(c.c), c.letter);
    EXPECT_EQ(TQisuspace(c.c), c.space);
  }
}
