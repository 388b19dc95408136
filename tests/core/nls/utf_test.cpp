// The UTF-8 form of UCS-2 text: encoder, decoder and their edges.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tqucs.h"

namespace {
// Takes a length so that terminators and other zero bytes take part in the comparison.
std::string bytes(const char* s, size_t n) { return std::string(s, n); }
}  // namespace

TEST(Ucs2Utf, EncodesEveryUnitOnItsOwn) {
  const unsigned short units[] = {0x0041, 0x0000, 0x00E9, 0x20AC};
  char out[16];
  // One, two, two and three bytes make 8. The count drives the encoder, so the 0 in the middle
  // doesn't end the text: it becomes C0 80, which keeps the output free of zero bytes before the
  // terminator.
  EXPECT_EQ(TQucs2utf(units, 4, out, sizeof out), 8);
  EXPECT_EQ(bytes(out, 9), bytes("\x41\xC0\x80\xC3\xA9\xE2\x82\xAC\0", 9));
  // Unlike the encoder's result, this length includes the terminator, so it can be used directly
  // as a buffer size.
  EXPECT_EQ(TQucs2utfstrlen(units, 4), 9);

  const unsigned short surrogates[] = {0xD83D, 0xDE00};  // each three bytes
  EXPECT_EQ(TQucs2utf(surrogates, 2, out, sizeof out), 6);
  EXPECT_EQ(bytes(out, 6), "\xED\xA0\xBD\xED\xB8\x80");
}

TEST(Ucs2Utf, CallerBufferEdges) {
  const unsigned short units[] = {0x0041, 0x20AC, 0};
  char out[8];
  std::memset(out, 'x', sizeof out);
  // After 'A' and the reserved terminator only 2 of the 4 bytes are left for a three-byte
  // sequence. It is left out whole, never cut in the middle.
  EXPECT_EQ(TQucs2utf(units, 2, out, 4), 1);  // the euro sign no longer fits
  EXPECT_EQ(bytes(out, 3), bytes("A\0x", 3));
  // One byte, three bytes and the terminator fill the 5 exactly.
  EXPECT_EQ(TQucs2utf(units, 2, out, 5), 4);
  EXPECT_EQ(TQucs2utf(units, 2, out, 1), 0);
  EXPECT_EQ(out[0], '\0');

  std::memset(out, 'x', sizeof out);
  // With a size of 0 there is no room even for the terminator, so the buffer must stay untouched.
  EXPECT_EQ(TQucs2utf(units, 2, out, 0), 0);
  EXPECT_EQ(out[0], 'x');
  EXPECT_EQ(TQucs2utf(units, 2, nullptr, 8), 0);
  // A null source still leaves a valid empty text in the caller's buffer.
  EXPECT_EQ(TQucs2utf(nullptr, 2, out, 8), 0);
  EXPECT_EQ(out[0], '\0');
  out[0] = 'x';
  EXPECT_EQ(TQucs2utf(units, 0, out, 8), 0);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(TQucs2utfstrlen(units, 0), 1);
  EXPECT_EQ(TQucs2utfstrlen(units, -3), 1);
}

TEST(Ucs2Utf, AllocatingForms) {
  const unsigned short units[] = {0x0041, 0x00E9, 0};
  char* out = nullptr;
  // The count excludes the terminator. The text is a new[] array that the caller frees with
  // delete[].
  EXPECT_EQ(TQucs2utf(units, &out), 3);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "A\xC3\xA9");
  delete[] out;

  EXPECT_EQ(TQucs2utf(units, 1, &out), 1);
  EXPECT_STREQ(out, "A");
  delete[] out;

  const unsigned short empty[] = {0};
  EXPECT_EQ(TQucs2utf(empty, &out), 0);
  // Empty input still allocates an array holding just the terminator, so it needs delete[] as
  // well.
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "");
  delete[] out;

  // A negative count is treated like 0.
  EXPECT_EQ(TQucs2utf(units, -1, &out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "");
  delete[] out;

  // The junk value shows that a null source sets the pointer to null, which tells it apart from
  // empty input.
  out = reinterpret_cast<char*>(1);
  EXPECT_EQ(TQucs2utf(nullptr, &out), 0);
  EXPECT_EQ(out, nullptr);
  // The cast picks the allocating overload for the null pointer.
  EXPECT_EQ(TQucs2utf(units, static_cast<char**>(nullptr)), 0);
}

TEST(UtfUcs2, DecoderSteps) {
  struct Case {
    std::string in;
    std::vector<unsigned short> units;
  };
  // A sequence that can't be read gives 0x80. In C3 41 only the first byte is used up, so 41 is
  // then read as 'A'. Four-byte forms aren't decoded: each of their bytes gives its own 0x80.
  const Case cases[] = {
      {"\xC3\xA9", {0x00E9}},
      {"\xC3\x41", {0x0080, 0x0041}},
      {"\xE2\x82", {0x0080}},  // cut after two bytes: one step of two
      {"\xE2\x41", {0x0080, 0x0041}},
      {"\xE2\x82\xAC", {0x20AC}},
      {"\xC0\x80", {0x0000}},      // the system's own form of the unit 0
      {"\xE0\x80\x80", {0x0000}},  // overlong forms are read as written
      {"\x80\xBF", {0x0080, 0x0080}},
      {"\xF0\x9F\x98\x80", {0x0080, 0x0080, 0x0080, 0x0080}},
      {"\xFF"
       "a",
       {0x0080, 'a'}},
      {"\xED\xA0\xBD\xED\xB8\x80", {0xD83D, 0xDE00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The length function must take the same steps as the decoder, since its count without the
    // terminator is what sizes a buffer.
    EXPECT_EQ(TQutfstrlen(c.in.c_str()), static_cast<TQLONG>(c.units.size()));
    unsigned short out[16];
    EXPECT_EQ(TQutf2ucs(c.in.c_str(), out, 16), static_cast<TQLONG>(c.units.size()));
    EXPECT_EQ(std::vector<unsigned short>(out, out + c.units.size()), c.units);
    EXPECT_EQ(out[c.units.size()], 0);
  }
  char text[] = "\xE2\x82";
  char* p = text;
  EXPECT_EQ(TQNextUtf2UniChar(&p), 0x80);
  // The step over the cut sequence stops on the terminator, not past it.
  EXPECT_EQ(p, text + 2);
  EXPECT_EQ(TQutfstrlen(""), 0);
}

TEST(UtfUcs2, CallerBufferEdges) {
  unsigned short out[4] = {9, 9, 9, 9};
  // The size is in units, not bytes.
  EXPECT_EQ(TQutf2ucs("abcde", out, 3), 2);  // two units and the terminator
  EXPECT_EQ(out[0], 'a');
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], 9);
  out[0] = 9;
  EXPECT_EQ(TQutf2ucs("abc", out, 1), 0);
  EXPECT_EQ(out[0], 0);
  out[0] = 9;
  EXPECT_EQ(TQutf2ucs("abc", out, 0), 0);
  EXPECT_EQ(out[0], 9);

  unsigned short* alloc = nullptr;
  // 'a', the two-byte letter and one 0x80 for the cut sequence make three units, with a terminator
  // after them.
  EXPECT_EQ(TQutf2ucs("a\xC3\xA9\xE2\x82", &alloc), 3);
  ASSERT_NE(alloc, nullptr);
  EXPECT_EQ(alloc[1], 0x00E9);
  EXPECT_EQ(alloc[2], 0x0080);
  EXPECT_EQ(alloc[3], 0);
  delete[] alloc;
  alloc = reinterpret_cast<unsigned short*>(1);
  EXPECT_EQ(TQutf2ucs(nullptr, &alloc), 0);
  EXPECT_EQ(alloc, nullptr);
}

TEST(UtfUcs2, EveryUnitRoundTrips) {
  // Each unit 1 to 0xFFFF on its own and all of them in one text.
  std::vector<unsigned short> all;
  // Starts at 1 because 0 would end the text. The counter is wider than a unit: an unsigned short
  // would wrap at 0xFFFF and the loop would never end.
  for (unsigned u = 1; u <= 0xFFFF; ++u) {
    const unsigned short one[] = {static_cast<unsigned short>(u), 0};
    // Three bytes are the longest form of a unit, and the fourth holds the terminator.
    char buf[4];
    TQLONG n = TQucs2utf(one, 1, buf, sizeof buf);
    ASSERT_EQ(n + 1, TQucs2utfstrlen(one, 1)) << u;
    unsigned short back[2];
    ASSERT_EQ(TQutf2ucs(buf, back, 2), 1) << u;
    ASSERT_EQ(back[0], u);
    all.push_back(static_cast<unsigned short>(u));
  }
  all.push_back(0);
  char* text = nullptr;
  TQLONG n = TQucs2utf(all.data(), &text);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(static_cast<size_t>(n), std::strlen(text));  // no NUL inside
  unsigned short* back = nullptr;
  EXPECT_EQ(TQutf2ucs(text, &back), 0xFFFF);
  // 0x10000 units are the 0xFFFF characters and the terminator, which was also appended to all.
  EXPECT_EQ(std::vector<unsigned short>(back, back + 0x10000), all);
  delete[] text;
  delete[] back;
}

TEST(UtfUcs2, SimpleText) {
  EXPECT_EQ(TQIsSimpleUtf(""), 1);
  EXPECT_EQ(TQIsSimpleUtf("plain"), 1);
  // The limit lies just above this byte: 0x80 still counts as simple and 0x81 does not.
  EXPECT_EQ(TQIsSimpleUtf("\x80"), 1);
  EXPECT_EQ(TQIsSimpleUtf("a\x81"), 0);
}
