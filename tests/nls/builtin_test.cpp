// The converters built into the conversion library, one by one.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <iconv.h>
#include <unicode/ucnv.h>

#include "nls/srccnv/builtin.h"
#include "nls/srccnv/encobj.h"
#include "nls/srccnv/encreg.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Factory = TEncodingConverter* (*)();

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Units(std::initializer_list<std::uint16_t> units) {
  Bytes b;
  for (std::uint16_t u : units) {
    b.push_back(static_cast<unsigned char>(u >> 8));
    b.push_back(static_cast<unsigned char>(u & 0xFF));
  }
  return b;
}

struct Out {
  std::int32_t status;
  Bytes bytes;
  std::int32_t consumed;
};

Out Convert(TEncodingConverter* c, const Bytes& in, std::int32_t dstLen = 256) {
  std::vector<unsigned char> dst(static_cast<size_t>(dstLen), 0xEE);
  std::int32_t written = 0, consumed = 0;
  const std::int32_t s =
      c->Convert(dst.data(), &written, dstLen, in.data(), static_cast<std::int32_t>(in.size()), &consumed);
  Out o{s, {}, consumed};
  if (s != NLS_PARAM_ERROR) o.bytes.assign(dst.begin(), dst.begin() + written);
  return o;
}

struct Case {
  const char* what;
  Factory factory;
  Bytes in;
  std::int32_t status;
  Bytes out;
  std::int32_t consumed;  // -1: all
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& k : cases) {
    std::unique_ptr<TEncodingConverter> c(k.factory());
    ASSERT_TRUE(c);
    const Out o = Convert(c.get(), k.in);
    EXPECT_EQ(o.status, k.status) << k.what;
    EXPECT_EQ(o.bytes, k.out) << k.what;
    EXPECT_EQ(o.consumed, k.consumed < 0 ? static_cast<std::int32_t>(k.in.size()) : k.consumed) << k.what;
  }
}

TEST(Builtin, EscapedUnicode) {
  RunCases({
      {"A\\u00e9B", NEWEUCSTOUNICODEENCODINGCONVERTER, B("A\\u00e9B"), 1, Units({0x41, 0xE9, 0x42}), -1},
      {"\\uuu0041", NEWEUCSTOUNICODEENCODINGCONVERTER, B("\\uuu0041"), 1, Units({0x41}), -1},
      {"\\q", NEWEUCSTOUNICODEENCODINGCONVERTER, B("\\q"), 1, Units({0x5C, 0x71}), -1},
      {"x\\u00 cut", NEWEUCSTOUNICODEENCODINGCONVERTER, B("x\\u00"), 2, Units({0x78}), 1},
      {"final backslash", NEWEUCSTOUNICODEENCODINGCONVERTER, B("a\\"), 2, Units({0x61}), 1},
      // An escape without its four digits is U+FFFD (it was the digits read,
      // U+0004 here, and U+0000 for "\u" alone, which ends the text for every
      // C-string reader); the byte that cut it is read again as text.
      {"non-digit ends the escape and is read again", NEWEUCSTOUNICODEENCODINGCONVERTER, B("\\u4x1"), 1,
       Units({0xFFFD, 0x78, 0x31}), -1},
      {"escape cut by markup", NEWEUCSTOUNICODEENCODINGCONVERTER, B("a\\u<b>\"c&"), 1,
       Units({'a', 0xFFFD, '<', 'b', '>', '"', 'c', '&'}), -1},
      {"two digits and markup", NEWEUCSTOUNICODEENCODINGCONVERTER, B("\\u12<"), 1, Units({0xFFFD, '<'}), -1},
      {"u run and a non-digit", NEWEUCSTOUNICODEENCODINGCONVERTER, B("\\uuuz"), 1, Units({0xFFFD, 'z'}), -1},
      {"backslash backslash u", NEWEUCSTOUNICODEENCODINGCONVERTER, B("\\\\u0041"), 1,
       Units({'\\', '\\', 'u', '0', '0', '4', '1'}), -1},
      // More than one "u" before the end of the input: the backslash and the
      // "u" are taken, and the escape goes on in the state; only digits wait.
      {"u run cut", NEWEUCSTOUNICODEENCODINGCONVERTER, B("x\\uuu"), 1, Units({'x'}), -1},
      {"u run and digits cut", NEWEUCSTOUNICODEENCODINGCONVERTER, B("x\\uu00"), 2, Units({'x'}), 4},
      {"high bytes", NEWEUCSTOUNICODEENCODINGCONVERTER, {0x80, 0xE9, 0xFF}, 1, Units({0x80, 0xE9, 0xFF}), -1},
      {"U+00E9 out", NEWUNICODETOEUCSENCODINGCONVERTER, Units({0xE9}), 1, B("\\u00E9"), -1},
      {"backslash out", NEWUNICODETOEUCSENCODINGCONVERTER, Units({0x5C, 0x0A, 0x4E00}), 1, B("\\\n\\u4E00"), -1},
  });
}

// The escape goes on across calls whatever the number of "u"; the end of
// the text (Finish) writes an escape it cuts as U+FFFD, and a final
// backslash as itself; Reset drops an open escape.
TEST(Builtin, EscapedUnicodeAcrossCallsAndAtTheEnd) {
  std::unique_ptr<TEncodingConverter> c(NEWEUCSTOUNICODEENCODINGCONVERTER());
  Out o = Convert(c.get(), B("a\\uu"));
  EXPECT_EQ(o.status, NLS_SUCCESS);
  EXPECT_EQ(o.bytes, Units({'a'}));
  EXPECT_EQ(c->HeldBytes(), 1);
  o = Convert(c.get(), B("uu0"));
  EXPECT_EQ(o.status, NLS_RESULT_TRUNCATED);
  EXPECT_EQ(o.consumed, 2);  // the digit waits, and comes again with the rest
  o = Convert(c.get(), B("00e9b"));
  EXPECT_EQ(o.status, NLS_SUCCESS);
  EXPECT_EQ(o.bytes, Units({0xE9, 'b'}));
  EXPECT_EQ(c->HeldBytes(), 0);
  // Cut by a non-digit in a later call.
  EXPECT_EQ(Convert(c.get(), B("\\uu4")).consumed, 3);
  o = Convert(c.get(), B("44<"));
  EXPECT_EQ(o.bytes, Units({0xFFFD, '<'}));
  // Reset drops it: what follows is text.
  Convert(c.get(), B("\\uu"));
  c->Reset();
  EXPECT_EQ(c->HeldBytes(), 0);
  EXPECT_EQ(Convert(c.get(), B("0041")).bytes, Units({'0', '0', '4', '1'}));

  struct End {
    const char* what;
    Bytes in;
    std::int32_t status;
    Bytes out;
  } ends[] = {
      {"two digits", B("a\\u00"), NLS_INVALID_INPUT, Units({'a', 0xFFFD})},
      {"no digit", B("a\\u"), NLS_INVALID_INPUT, Units({'a', 0xFFFD})},
      {"u run", B("a\\uuuu"), NLS_INVALID_INPUT, Units({'a', 0xFFFD})},
      {"u run and three digits", B("a\\uuu004"), NLS_INVALID_INPUT, Units({'a', 0xFFFD})},
      {"final backslash", B("a\\"), NLS_SUCCESS, Units({'a', '\\'})},
      {"whole escape", B("a\\u0041"), NLS_SUCCESS, Units({'a', 'A'})},
  };
  for (const End& e : ends) {
    SCOPED_TRACE(e.what);
    c->Reset();
    unsigned char dst[64];
    std::int32_t w = 0, n = 0;
    EXPECT_EQ(c->Finish(dst, &w, sizeof dst, e.in.data(), static_cast<std::int32_t>(e.in.size()), &n), e.status);
    EXPECT_EQ(Bytes(dst, dst + w), e.out);
    EXPECT_EQ(n, static_cast<std::int32_t>(e.in.size()));
    EXPECT_EQ(c->HeldBytes(), 0);
    // The same through the converter object: one shot, and a stream drained.
    ASSERT_EQ(NLS_EncInitialize(nullptr, "/nonexistent"), NLS_SUCCESS);
    EXPECT_EQ(NLS_ConvertBuffer("ESCAPED_UNICODE", "ISO-10646-UCS-2", e.in.data(),
                                static_cast<std::int32_t>(e.in.size()), dst, sizeof dst, &w),
              e.status);
    EXPECT_EQ(Bytes(dst, dst + w), e.out);
    EncodingConverter* ec = nullptr;
    ASSERT_EQ(NLS_NewEncodingConverter("ESCAPED_UNICODE", "ISO-10646-UCS-2", &ec), NLS_SUCCESS);
    NLS_ConvertStreamBuffer(ec, e.in.data(), static_cast<std::int32_t>(e.in.size()), dst, sizeof dst, &w);
    Bytes joined(dst, dst + w);
    EXPECT_EQ(NLS_ConverterGetOverflow(ec, dst, sizeof dst, &w), e.status);
    joined.insert(joined.end(), dst, dst + w);
    EXPECT_EQ(joined, e.out);
    NLS_DeleteEncodingConverter(ec);
    NLS_EncTerminate();
  }
}

TEST(Builtin, UTF8BothWaysAndMalformedInput) {
  RunCases({
      {"pair", NEWUTF8TOUNICODEENCODINGCONVERTER, {0xF0, 0x9F, 0x98, 0x80}, 1, Units({0xD83D, 0xDE00}), -1},
      {"pair out", NEWUNICODETOUTF8ENCODINGCONVERTER, Units({0xD83D, 0xDE00}), 1, {0xF0, 0x9F, 0x98, 0x80}, -1},
      {"mixed",
       NEWUTF8TOUNICODEENCODINGCONVERTER,
       {'a', 0xC3, 0xA9, 0xE4, 0xB8, 0x80},
       1,
       Units({0x61, 0xE9, 0x4E00}),
       -1},
      {"mixed out",
       NEWUNICODETOUTF8ENCODINGCONVERTER,
       Units({0x61, 0xE9, 0x4E00, 0x7FF}),
       1,
       {'a', 0xC3, 0xA9, 0xE4, 0xB8, 0x80, 0xDF, 0xBF},
       -1},
      // Ill-formed input: one U+FFFD for each maximal subpart (the table of
      // ICU cases below checks more).
      {"overlong", NEWUTF8TOUNICODEENCODINGCONVERTER, {0xC0, 0xAF}, 1, Units({0xFFFD, 0xFFFD}), -1},
      {"overlong 3",
       NEWUTF8TOUNICODEENCODINGCONVERTER,
       {0xE0, 0x80, 0xAF, 'x'},
       1,
       Units({0xFFFD, 0xFFFD, 0xFFFD, 0x78}),
       -1},
      {"surrogate", NEWUTF8TOUNICODEENCODINGCONVERTER, {0xED, 0xA0, 0x80}, 1, Units({0xFFFD, 0xFFFD, 0xFFFD}), -1},
      {"stray trailing byte", NEWUTF8TOUNICODEENCODINGCONVERTER, {0x80, 0x41}, 1, Units({0xFFFD, 0x41}), -1},
      {"bad trailing", NEWUTF8TOUNICODEENCODINGCONVERTER, {0xE4, 0x41, 0x42}, 1, Units({0xFFFD, 0x41, 0x42}), -1},
      {"cut by a bad byte",
       NEWUTF8TOUNICODEENCODINGCONVERTER,
       {0xF0, 0x9F, 0x98, 0x41},
       1,
       Units({0xFFFD, 0x41}),
       -1},
      {"five bytes", NEWUTF8TOUNICODEENCODINGCONVERTER, {0xF8, 0x88}, 1, Units({0xFFFD, 0xFFFD}), -1},
      {"cut",
       NEWUTF8TOUNICODEENCODINGCONVERTER,
       {'a', 'b', 0xC3},
       NLS_INPUT_ENDS_IN_SEQUENCE,
       Units({0x61, 0x62}),
       2},
      {"cut 4",
       NEWUTF8TOUNICODEENCODINGCONVERTER,
       {'a', 0xF0, 0x9F, 0x98},
       NLS_INPUT_ENDS_IN_SEQUENCE,
       Units({0x61}),
       1},
      {"cut surrogate start",
       NEWUTF8TOUNICODEENCODINGCONVERTER,
       {'a', 0xED, 0xA0},
       1,
       Units({0x61, 0xFFFD, 0xFFFD}),
       -1},
      // A surrogate without its partner has no UTF-8 form.
      {"lone low surrogate out",
       NEWUNICODETOUTF8ENCODINGCONVERTER,
       Units({0xDC00, 0x61}),
       1,
       {0xEF, 0xBF, 0xBD, 'a'},
       -1},
      {"lone high surrogate out",
       NEWUNICODETOUTF8ENCODINGCONVERTER,
       Units({0xD800, 0x61}),
       1,
       {0xEF, 0xBF, 0xBD, 'a'},
       -1},
      {"high surrogate ends the input and waits", NEWUNICODETOUTF8ENCODINGCONVERTER, Units({0x61, 0xDBFF}), -1304,
       B("a"), 2},
      {"swapped pair out",
       NEWUNICODETOUTF8ENCODINGCONVERTER,
       Units({0xDE00, 0xD83D, 0x61}),
       1,
       {0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD, 'a'},
       -1},
  });
  // A pair that does not fit stays unconsumed.
  std::unique_ptr<TEncodingConverter> c(NEWUTF8TOUNICODEENCODINGCONVERTER());
  Out o = Convert(c.get(), {'a', 0xF0, 0x9F, 0x98, 0x80}, 6);
  EXPECT_EQ(o.status, NLS_OUTPUT_FULL_IN_SEQUENCE);
  EXPECT_EQ(o.consumed, 1);
  std::unique_ptr<TEncodingConverter> e(NEWUNICODETOUTF8ENCODINGCONVERTER());
  o = Convert(e.get(), Units({0x61, 0x4E00}), 3);
  EXPECT_EQ(o.status, NLS_INPUT_ENDS_IN_SEQUENCE);
  EXPECT_EQ(o.bytes, B("a"));
  EXPECT_EQ(o.consumed, 2);
}

TEST(Builtin, UTF7BothWays) {
  RunCases({
      {"plus", NEWUNICODETOUTF7ENCODINGCONVERTER, Units({'+'}), 1, B("+-"), -1},
      {"A e .", NEWUNICODETOUTF7ENCODINGCONVERTER, Units({'A', 0xE9, '.'}), 1, B("A+AOk."), -1},
      {"A e b", NEWUNICODETOUTF7ENCODINGCONVERTER, Units({'A', 0xE9, 'b'}), 1, B("A+AOk-b"), -1},
      // The end of the input closes the run with '-', so that the outputs
      // of a text converted in pieces join into a readable text.
      {"A e end", NEWUNICODETOUTF7ENCODINGCONVERTER, Units({'A', 0xE9}), 1, B("A+AOk-"), -1},
      {"decode b", NEWUTF7TOUNICODEENCODINGCONVERTER, B("A+AOk-b"), 1, Units({'A', 0xE9, 'b'}), -1},
      {"decode .", NEWUTF7TOUNICODEENCODINGCONVERTER, B("A+AOk."), 1, Units({'A', 0xE9, '.'}), -1},
      {"decode +-", NEWUTF7TOUNICODEENCODINGCONVERTER, B("1+-1"), 1, Units({'1', '+', '1'}), -1},
      {"decode two units", NEWUTF7TOUNICODEENCODINGCONVERTER, B("+ZeVnLIqe-"), 1, Units({0x65E5, 0x672C, 0x8A9E}),
       -1},
      {"empty run", NEWUTF7TOUNICODEENCODINGCONVERTER, B("+!"), NLS_INVALID_INPUT, Units({'!'}), -1},
      {"left-over bits", NEWUTF7TOUNICODEENCODINGCONVERTER, B("+AOl-"), NLS_INVALID_INPUT, Units({0xE9}), -1},
      {"8-bit byte", NEWUTF7TOUNICODEENCODINGCONVERTER, {'a', 0xE9}, NLS_INVALID_INPUT, Units({'a', 0xE9}), -1},
  });
}

// A full output leaves the run open: the next call goes on with it, and the
// pieces join into the text of one call.
TEST(Builtin, UTF7RunGoesOnAcrossAFullOutput) {
  struct Form {
    NLS_ConverterFactory encoder;
    const char* oneShot;
  } forms[] = {{NEWUNICODETOUTF7ENCODINGCONVERTER, "+AOkA6Q-b"},
               {NEWUNICODETOMODIFIEDUTF7ENCODINGCONVERTER, "&AOkA6Q-b"}};
  const Bytes in = Units({0xE9, 0xE9, 'b'});
  for (const Form& f : forms) {
    SCOPED_TRACE(f.oneShot);
    std::unique_ptr<TEncodingConverter> c(f.encoder());
    Out o = Convert(c.get(), in, 6);
    EXPECT_EQ(o.status, NLS_OUTPUT_FULL_IN_SEQUENCE);
    EXPECT_EQ(o.bytes, B(std::string(f.oneShot, 3)));
    EXPECT_EQ(o.consumed, 2);
    Bytes joined = o.bytes;
    const Out rest = Convert(c.get(), Bytes(in.begin() + 2, in.end()), 16);
    EXPECT_EQ(rest.status, NLS_SUCCESS);
    joined.insert(joined.end(), rest.bytes.begin(), rest.bytes.end());
    EXPECT_EQ(joined, B(f.oneShot));
    // Reset drops the open run.
    Convert(c.get(), in, 6);
    c->Reset();
    EXPECT_EQ(Convert(c.get(), Units({'b'})).bytes, B("b"));
  }
  std::unique_ptr<TEncodingConverter> d(NEWUTF7TOUNICODEENCODINGCONVERTER());
  EXPECT_EQ(Convert(d.get(), B(forms[0].oneShot)).bytes, in);
}

TEST(Builtin, ModifiedUTF7BothWaysAndReset) {
  RunCases({
      {"amp", NEWUNICODETOMODIFIEDUTF7ENCODINGCONVERTER, Units({'&'}), 1, B("&-"), -1},
      {"a e &", NEWUNICODETOMODIFIEDUTF7ENCODINGCONVERTER, Units({'a', 0xE9, '&'}), 1, B("a&AOk-&-"), -1},
      {"end closes", NEWUNICODETOMODIFIEDUTF7ENCODINGCONVERTER, Units({0x65E5, 0x672C}), 1, B("&ZeVnLA-"), -1},
      {"decode", NEWMODIFIEDUTF7TOUNICODEENCODINGCONVERTER, B("a&AOk-&-"), 1, Units({'a', 0xE9, '&'}), -1},
      {"decode comma", NEWMODIFIEDUTF7TOUNICODEENCODINGCONVERTER, B("&ZeVnLIqe-"), 1,
       Units({0x65E5, 0x672C, 0x8A9E}), -1},
  });
  std::unique_ptr<TEncodingConverter> c(NEWMODIFIEDUTF7TOUNICODEENCODINGCONVERTER());
  Out o = Convert(c.get(), B("x&AO"));
  EXPECT_EQ(o.bytes, Units({'x'}));
  o = Convert(c.get(), B("k-y"));  // the run goes on in the next call
  EXPECT_EQ(o.bytes, Units({0xE9, 'y'}));
  Convert(c.get(), B("&AO"));
  c->Reset();  // closes the run
  o = Convert(c.get(), B("k"));
  EXPECT_EQ(o.bytes, Units({'k'}));
}

TEST(Builtin, Latin1UCS4AndMacRoman) {
  RunCases({
      {"latin1 in",
       NEWLATIN1TOUNICODEENCODINGCONVERTER,
       {0x41, 0xE9, 0x00, 0xFF},
       1,
       Units({0x41, 0xE9, 0x00, 0xFF}),
       -1},
      // U+0141 has no Latin-1 byte: '?', not its low byte 0x41.
      {"latin1 out", NEWUNICODETOLATIN1ENCODINGCONVERTER, Units({0x0141, 0xE9}), 1, {'?', 0xE9}, -1},
      {"latin1 odd", NEWUNICODETOLATIN1ENCODINGCONVERTER, {0x00}, 2, {}, 0},
      {"ucs4 in",
       NEWUCS4TOUNICODEENCODINGCONVERTER,
       {0, 0, 0, 0x41, 0, 0, 0x4E, 0x00, 0},
       2,
       Units({0x41, 0x4E00}),
       8},
      {"ucs4 out", NEWUNICODETOUCS4ENCODINGCONVERTER, Units({0x41, 0xE9}), 1, {0, 0, 0, 0x41, 0, 0, 0, 0xE9}, -1},
      {"mac roman",
       NEWMACROMANTOUNICODEENCODINGCONVERTER,
       {0x41, 0x7F, 0x80, 0xDB},
       1,
       Units({0x41, 0xFFFD, 0xC4, 0xA4}),
       -1},
      {"mac roman out",
       NEWUNICODETOMACROMANENCODINGCONVERTER,
       Units({0xA4, 0x20AC, 0xC4}),
       1,
       {0xDB, '?', 0x80},
       -1},
  });
  // UCS-4 output ends with a four-byte zero word.
  std::unique_ptr<TEncodingConverter> c(NEWUNICODETOUCS4ENCODINGCONVERTER());
  unsigned char dst[8];
  std::memset(dst, 0xEE, sizeof dst);
  std::int32_t w = 0, n = 0;
  const Bytes in = Units({0x41, 0x42});
  EXPECT_EQ(c->Convert(dst, &w, 8, in.data(), 4, &n), NLS_RESULT_TRUNCATED);
  EXPECT_EQ(w, 4);
  EXPECT_EQ(Bytes(dst + 4, dst + 8), (Bytes{0, 0, 0, 0}));
}

TEST(Builtin, TwoStageKeepsWhatTheSecondStageCouldNotWrite) {
  TTwoStageConverter c("UTF-8", "ISO_8859-1:1987", NEWUTF8TOUNICODEENCODINGCONVERTER(),
                       NEWUNICODETOLATIN1ENCODINGCONVERTER());
  const Bytes text = B("h\xC3\xA9llo w\xC3\xB6rld");
  Bytes all;
  // Three bytes of output a call: two characters and the terminator.
  unsigned char dst[3];
  std::int32_t w = 0, n = 0;
  std::int32_t s = c.Convert(dst, &w, 3, text.data(), static_cast<std::int32_t>(text.size()), &n);
  EXPECT_EQ(s, NLS_RESULT_TRUNCATED);
  EXPECT_EQ(n, static_cast<std::int32_t>(text.size()));
  all.insert(all.end(), dst, dst + w);
  const unsigned char none = 0;
  for (int guard = 0; c.PendingBytes() > 0 && guard < 20; ++guard) {
    s = c.Convert(dst, &w, 3, &none, 0, &n);
    all.insert(all.end(), dst, dst + w);
  }
  EXPECT_EQ(s, NLS_SUCCESS);
  EXPECT_EQ(all, B("h\xE9llo w\xF6rld"));
}

// Against ICU, which writes one U+FFFD for each maximal subpart too: a
// table of the ill-formed shapes, then random byte strings built from the
// bytes where UTF-8 changes its mind.  Encoding, ICU's UTF-8 of any units
// (lone surrogates as U+FFFD) is ours.
Bytes IcuUTF8(const Bytes& in, bool toUnicode) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open("UTF-8", &err);
  Bytes out;
  if (toUnicode) {
    std::vector<UChar> u(in.size() + 4);
    const int32_t n = ucnv_toUChars(cnv, u.data(), static_cast<int32_t>(u.size()),
                                    reinterpret_cast<const char*>(in.data()), static_cast<int32_t>(in.size()),
                                    &err);
    for (int32_t i = 0; i < n; ++i) {
      out.push_back(static_cast<unsigned char>(u[i] >> 8));
      out.push_back(static_cast<unsigned char>(u[i] & 0xFF));
    }
  } else {
    // ICU substitutes its own U+001A for an unpaired surrogate by default;
    // U+FFFD is the substitute asked for here.
    std::vector<UChar> u;
    for (size_t i = 0; i + 1 < in.size(); i += 2) u.push_back(static_cast<UChar>(in[i] << 8 | in[i + 1]));
    const char sub[] = "\xEF\xBF\xBD";
    ucnv_setSubstChars(cnv, sub, 3, &err);
    std::vector<char> b(u.size() * 4 + 4);
    const int32_t n = ucnv_fromUChars(cnv, b.data(), static_cast<int32_t>(b.size()), u.data(),
                                      static_cast<int32_t>(u.size()), &err);
    out.assign(b.begin(), b.begin() + n);
  }
  EXPECT_TRUE(U_SUCCESS(err)) << u_errorName(err);
  ucnv_close(cnv);
  return out;
}

TEST(Builtin, UTF8AgreesWithIcu) {
  const Bytes shapes[] = {
      {0xED, 0xA0, 0x80},
      {0x80, 0x41},
      {0xBF},
      {0xC0, 0x80},
      {0xC1, 0xBF},
      {0xC2, 0x41},
      {0xC2, 0xC2, 0xA9},
      {0xE0, 0x9F, 0x80},
      {0xE0, 0xA0, 0x41},
      {0xE1, 0x80},
      {0xED, 0x9F, 0xBF},
      {0xEF, 0xBF, 0xBF},
      {0xF0, 0x8F, 0xBF, 0xBF},
      {0xF0, 0x90, 0x80, 0x80},
      {0xF4, 0x8F, 0xBF, 0xBF},
      {0xF4, 0x90, 0x80, 0x80},
      {0xF5, 0x80, 0x80, 0x80},
      {0xFF, 0xFE},
      {0xF1, 0x80, 0x41, 0x80, 0x80},
      {0xE2, 0x82, 0xE2, 0x82, 0xAC},
  };
  std::unique_ptr<TEncodingConverter> dec(NEWUTF8TOUNICODEENCODINGCONVERTER());
  for (const Bytes& s : shapes) {
    Bytes in = s;
    in.push_back('.');  // nothing is cut by the end of the input
    EXPECT_EQ(Convert(dec.get(), in, 1024).bytes, IcuUTF8(in, true)) << testing::PrintToString(s);
  }
  std::mt19937 rng(5);
  const unsigned char pool[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  for (int round = 0; round < 3000; ++round) {
    Bytes in;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) in.push_back(pool[rng() % sizeof pool]);
    in.push_back('.');
    ASSERT_EQ(Convert(dec.get(), in, 1024).bytes, IcuUTF8(in, true)) << testing::PrintToString(in);
  }
  std::unique_ptr<TEncodingConverter> enc(NEWUNICODETOUTF8ENCODINGCONVERTER());
  const std::uint16_t units[] = {0x0041, 0x00E9, 0x4E00, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xFFFD, 0xFFFF};
  for (int round = 0; round < 3000; ++round) {
    Bytes in;
    const int n = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) {
      const std::uint16_t u = units[rng() % std::size(units)];
      in.push_back(static_cast<unsigned char>(u >> 8));
      in.push_back(static_cast<unsigned char>(u & 0xFF));
    }
    in.push_back(0);
    in.push_back('.');  // nothing waits at the end of the input
    ASSERT_EQ(Convert(enc.get(), in, 1024).bytes, IcuUTF8(in, false)) << testing::PrintToString(in);
  }
}

// ---- UTF-7 in pieces, read back by glibc ----------------------------------

// A whole buffer through glibc, with whether it took all of it without an
// error.
struct IconvOut {
  bool ok = false;
  Bytes bytes;
};

IconvOut Iconv(const char* from, const char* to, const Bytes& in) {
  IconvOut r;
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return r;
  Bytes copy = in;
  Bytes out(in.size() * 4 + 16);
  char* ip = reinterpret_cast<char*>(copy.data());
  size_t il = copy.size();
  char* op = reinterpret_cast<char*>(out.data());
  size_t ol = out.size();
  r.ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && il == 0 &&
         iconv(cd, nullptr, nullptr, &op, &ol) != static_cast<size_t>(-1);
  iconv_close(cd);
  out.resize(out.size() - ol);
  r.bytes = out;
  return r;
}

// Texts of UCS-2 units: direct characters, base64 runs, "+", "-" right
// after a run, base64 letters after a run, and surrogate pairs at every
// offset, so that pieces of every size cut runs and pairs.
std::vector<Bytes> UTF7Texts() {
  return {
      Units({0xB1, 0xCE, 'a', 0xEB}),  // the reported text
      Units({'H', 'i', ' ', 'M', 'o', 'm', ' ', '-', 0x263A, '-', '!', 0x263A, 0x263A, '-', '-'}),
      Units({'A', 0x2262, 0x0391, '.', 0xE9, 'A', 0xE9, '/', 0xE9, '0', 0xE9, ' ', 0xE9, 'z'}),
      Units({'1', '+', '1', 0xE9, '+', 0xE9, '+', '-', 'x', '+', '+', 0x65E5, 0x672C, 0x8A9E, '+'}),
      Units({0xD83D, 0xDE00, 'a', 0xD83D, 0xDE00, 0xD83D, 0xDE00, '-', 0x65E5, 0xD840, 0xDC00, 'b', 0xE9, 0xD83D,
             0xDE00, '+', 0xDBFF, 0xDFFF}),
      Units({'~', '\\', 0xE9, '&', 'a', '&', 0x20AC, '&', '-', 0xD83D, 0xDE00, '&', 0xD83D, 0xDE00, 0xE9}),
  };
}

// The text through the encoder `unitsPerCall` units a call, each call's
// unconsumed input carried into the next as the converter object does; the
// calls' outputs joined.
Bytes EncodeInPieces(TEncodingConverter* c, const Bytes& text, size_t unitsPerCall) {
  Bytes joined, carried;
  for (size_t pos = 0; pos < text.size() || !carried.empty();) {
    const size_t take = std::min(2 * unitsPerCall, text.size() - pos);
    carried.insert(carried.end(), text.begin() + static_cast<long>(pos),
                   text.begin() + static_cast<long>(pos + take));
    pos += take;
    const Out o = Convert(c, carried, 1024);
    EXPECT_TRUE(o.status == NLS_SUCCESS || o.status == NLS_INPUT_ENDS_IN_SEQUENCE) << o.status;
    joined.insert(joined.end(), o.bytes.begin(), o.bytes.end());
    carried.erase(carried.begin(), carried.begin() + o.consumed);
    if (take == 0 && o.consumed == 0) break;
  }
  EXPECT_TRUE(carried.empty());
  return joined;
}

// Every call closes its run with "-", so the outputs of the pieces, joined,
// read back as the whole text, also when a piece ends inside a surrogate
// pair.  Before, 2-unit pieces of U+00B1 U+00CE 'a' U+00EB gave
// "+ALE+AM4a+AOs", which glibc reads as other characters without an error.
TEST(Builtin, UTF7InPiecesReadsBackWhole) {
  struct Form {
    const char* glibcName;
    Factory encoder, decoder;
  } forms[] = {
      {"UTF-7", NEWUNICODETOUTF7ENCODINGCONVERTER, NEWUTF7TOUNICODEENCODINGCONVERTER},
      {"UTF-7-IMAP", NEWUNICODETOMODIFIEDUTF7ENCODINGCONVERTER, NEWMODIFIEDUTF7TOUNICODEENCODINGCONVERTER}};
  for (const Form& f : forms) {
    for (const Bytes& text : UTF7Texts()) {
      for (size_t n = 1; n <= 7; ++n) {
        SCOPED_TRACE(std::string(f.glibcName) + " " + testing::PrintToString(text) + " in pieces of " +
                     std::to_string(n));
        std::unique_ptr<TEncodingConverter> enc(f.encoder());
        const Bytes joined = EncodeInPieces(enc.get(), text, n);
        const IconvOut utf16 = Iconv(f.glibcName, "UTF-16BE", joined);
        EXPECT_TRUE(utf16.ok) << std::string(joined.begin(), joined.end());
        EXPECT_EQ(utf16.bytes, text) << std::string(joined.begin(), joined.end());
        const IconvOut utf8 = Iconv(f.glibcName, "UTF-8", joined);
        EXPECT_TRUE(utf8.ok);
        EXPECT_EQ(utf8.bytes, Iconv("UTF-16BE", "UTF-8", text).bytes);
        std::unique_ptr<TEncodingConverter> dec(f.decoder());
        const Out back = Convert(dec.get(), joined, 1024);
        EXPECT_EQ(back.status, NLS_SUCCESS);
        EXPECT_EQ(back.bytes, text);
      }
    }
  }
  // The reported case, byte for byte.
  std::unique_ptr<TEncodingConverter> enc(NEWUNICODETOUTF7ENCODINGCONVERTER());
  EXPECT_EQ(EncodeInPieces(enc.get(), UTF7Texts()[0], 2), B("+ALEAzg-a+AOs-"));
}

// A high surrogate that ends a call's input waits, unconsumed, for its
// partner; a run never ends between the two.
TEST(Builtin, UTF7HighSurrogateAtTheEndOfTheInputWaits) {
  for (Factory f : {NEWUNICODETOUTF7ENCODINGCONVERTER, NEWUNICODETOMODIFIEDUTF7ENCODINGCONVERTER}) {
    std::unique_ptr<TEncodingConverter> c(f());
    const char open = f == NEWUNICODETOUTF7ENCODINGCONVERTER ? '+' : '&';
    Out o = Convert(c.get(), Units({'a', 0xE9, 0xD83D}));
    EXPECT_EQ(o.status, NLS_INPUT_ENDS_IN_SEQUENCE);
    EXPECT_EQ(o.consumed, 4);
    EXPECT_EQ(o.bytes, B(std::string("a") + open + "AOk-"));
    o = Convert(c.get(), Units({0xD83D, 0xDE00}));
    EXPECT_EQ(o.status, NLS_SUCCESS);
    EXPECT_EQ(o.bytes, B(std::string(1, open) + "2D3eAA-"));
    o = Convert(c.get(), Units({0xD83D}));
    EXPECT_EQ(o.status, NLS_INPUT_ENDS_IN_SEQUENCE);
    EXPECT_EQ(o.consumed, 0);
    EXPECT_TRUE(o.bytes.empty());
  }
}

}  // namespace

namespace {

// ---- UCS-4 values in full; UTF-8 pairs across calls ------------------------

TEST(Builtin, UCS4ValuesInFull) {
  RunCases({
      {"beyond U+10FFFF", NEWUCS4TOUNICODEENCODINGCONVERTER, {0x00, 0x11, 0x00, 0x3E}, 1, Units({0xFFFD}), -1},
      {"high bits set", NEWUCS4TOUNICODEENCODINGCONVERTER, {0xFF, 0xFF, 0x00, 0x22}, 1, Units({0xFFFD}), -1},
      {"surrogate value", NEWUCS4TOUNICODEENCODINGCONVERTER, {0x00, 0x00, 0xDC, 0x00}, 1, Units({0xFFFD}), -1},
      {"plane 1 as a pair",
       NEWUCS4TOUNICODEENCODINGCONVERTER,
       {0x00, 0x01, 0xF6, 0x00},
       1,
       Units({0xD83D, 0xDE00}),
       -1},
      {"last value",
       NEWUCS4TOUNICODEENCODINGCONVERTER,
       {0x00, 0x10, 0xFF, 0xFF, 0, 0, 0, '>'},
       1,
       Units({0xDBFF, 0xDFFF, '>'}),
       -1},
      {"pair out as one word",
       NEWUNICODETOUCS4ENCODINGCONVERTER,
       Units({0xD83D, 0xDE00, '"'}),
       1,
       {0, 0x01, 0xF6, 0x00, 0, 0, 0, '"'},
       -1},
      {"lone low surrogate out",
       NEWUNICODETOUCS4ENCODINGCONVERTER,
       Units({0xDE00, '<'}),
       1,
       {0, 0, 0xFF, 0xFD, 0, 0, 0, '<'},
       -1},
      {"lone high surrogate out",
       NEWUNICODETOUCS4ENCODINGCONVERTER,
       Units({0xD83D, '<'}),
       1,
       {0, 0, 0xFF, 0xFD, 0, 0, 0, '<'},
       -1},
      {"high surrogate ends the input and waits",
       NEWUNICODETOUCS4ENCODINGCONVERTER,
       Units({'a', 0xD83D}),
       -1304,
       {0, 0, 0, 'a'},
       2},
  });
  // A pair needs room for both units and the terminator.
  std::unique_ptr<TEncodingConverter> c(NEWUCS4TOUNICODEENCODINGCONVERTER());
  const Out o = Convert(c.get(), {0, 0, 0, 'a', 0x00, 0x01, 0xF6, 0x00}, 5);
  EXPECT_EQ(o.status, NLS_RESULT_TRUNCATED);
  EXPECT_EQ(o.bytes, Units({'a'}));
  EXPECT_EQ(o.consumed, 4);
}

// Against ICU's UTF-32BE over values from every range, both ways.
TEST(Builtin, UCS4AgreesWithIcu) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* icu = ucnv_open("UTF-32BE", &err);
  ASSERT_TRUE(U_SUCCESS(err));
  ucnv_setSubstString(icu, u"\uFFFD", 1, &err);
  std::unique_ptr<TEncodingConverter> dec(NEWUCS4TOUNICODEENCODINGCONVERTER());
  std::unique_ptr<TEncodingConverter> enc(NEWUNICODETOUCS4ENCODINGCONVERTER());
  const std::uint32_t values[] = {0x41,   0xE9,   0xD7FF,  0xD800,  0xDBFF,   0xDC00,   0xDFFF,     0xE000,
                                  0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF, 0x110000, 0x7FFFFFFF, 0xFFFF0022};
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    Bytes in;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i <= n; ++i) {
      const std::uint32_t v = i == n ? '.' : values[rng() % std::size(values)];
      for (int k = 3; k >= 0; --k) in.push_back(static_cast<unsigned char>(v >> (8 * k)));
    }
    std::vector<UChar> u(in.size() + 4);
    err = U_ZERO_ERROR;
    const int32_t m = ucnv_toUChars(icu, u.data(), static_cast<int32_t>(u.size()),
                                    reinterpret_cast<const char*>(in.data()), static_cast<int32_t>(in.size()),
                                    &err);
    ASSERT_TRUE(U_SUCCESS(err));
    Bytes units;
    for (int32_t i = 0; i < m; ++i) {
      units.push_back(static_cast<unsigned char>(u[static_cast<size_t>(i)] >> 8));
      units.push_back(static_cast<unsigned char>(u[static_cast<size_t>(i)] & 0xFF));
    }
    ASSERT_EQ(Convert(dec.get(), in, 1024).bytes, units) << testing::PrintToString(in);
  }
  const std::uint16_t units[] = {0x0041, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xFFFD, 0xFFFF};
  for (int round = 0; round < 2000; ++round) {
    std::vector<UChar> u;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) u.push_back(units[rng() % std::size(units)]);
    u.push_back('.');  // nothing waits at the end of the input
    Bytes in;
    for (UChar x : u) {
      in.push_back(static_cast<unsigned char>(x >> 8));
      in.push_back(static_cast<unsigned char>(x & 0xFF));
    }
    std::vector<char> b(u.size() * 4 + 4);
    err = U_ZERO_ERROR;
    const int32_t m = ucnv_fromUChars(icu, b.data(), static_cast<int32_t>(b.size()), u.data(),
                                      static_cast<int32_t>(u.size()), &err);
    ASSERT_TRUE(U_SUCCESS(err));
    ASSERT_EQ(Convert(enc.get(), in, 1024).bytes, Bytes(b.begin(), b.begin() + m)) << testing::PrintToString(in);
  }
  ucnv_close(icu);
}

// A surrogate pair cut between two calls gives the four bytes of one call;
// through the converter object, the end of a stream that holds a half
// gives the substitution.
TEST(Builtin, UTF8PairCutBetweenCalls) {
  std::unique_ptr<TEncodingConverter> c(NEWUNICODETOUTF8ENCODINGCONVERTER());
  Out o = Convert(c.get(), Units({'a', 0xD83D}));
  EXPECT_EQ(o.status, NLS_INPUT_ENDS_IN_SEQUENCE);
  EXPECT_EQ(o.bytes, B("a"));
  EXPECT_EQ(o.consumed, 2);
  o = Convert(c.get(), Units({0xD83D, 0xDE00, 'b'}));
  EXPECT_EQ(o.status, NLS_SUCCESS);
  EXPECT_EQ(o.bytes, B("\xF0\x9F\x98\x80"
                       "b"));

  ASSERT_EQ(NLS_EncInitialize(nullptr, "/nonexistent"), NLS_SUCCESS);
  for (const char* to : {"UTF-8", "ISO-10646-UCS-4"}) {
    SCOPED_TRACE(to);
    EncodingConverter* ec = nullptr;
    ASSERT_EQ(NLS_NewEncodingConverter("ISO-10646-UCS-2", to, &ec), NLS_SUCCESS);
    const Bytes in = Units({'a', 0xD83D, 0xDE00, 'b', 0xD83D});
    const Bytes whole = std::string(to) == "UTF-8"
                            ? B("a\xF0\x9F\x98\x80"
                                "b\xEF\xBF\xBD")
                            : Bytes{0, 0, 0, 'a', 0, 1, 0xF6, 0, 0, 0, 0, 'b', 0, 0, 0xFF, 0xFD};
    for (size_t cut = 1; cut < in.size(); ++cut) {
      NLS_ResetEncodingConverter(ec);
      unsigned char out[64];
      std::int32_t w = 0;
      Bytes joined;
      NLS_ConvertStreamBufferContinuous(ec, in.data(), static_cast<std::int32_t>(cut), out, sizeof out, &w);
      joined.insert(joined.end(), out, out + w);
      NLS_ConvertStreamBufferContinuous(ec, in.data() + cut, static_cast<std::int32_t>(in.size() - cut), out,
                                        sizeof out, &w);
      joined.insert(joined.end(), out, out + w);
      // The end of the stream: the half still held.
      std::int32_t held = 0;
      NLS_GetConversionRemSize(ec, &held);
      EXPECT_EQ(held, 2) << "cut at " << cut;
      EXPECT_EQ(NLS_ConverterGetOverflow(ec, out, sizeof out, &w), NLS_SUCCESS);
      joined.insert(joined.end(), out, out + w);
      NLS_GetConversionRemSize(ec, &held);
      EXPECT_EQ(held, 0);
      EXPECT_EQ(joined, whole) << "cut at " << cut;
    }
    NLS_DeleteEncodingConverter(ec);
  }
  // In two stages: a lone high surrogate from UTF-7 waits in the second
  // stage, and draining the stream writes the substitution.
  EncodingConverter* two = nullptr;
  ASSERT_EQ(NLS_NewEncodingConverter("UNICODE-1-1-UTF-7", "UTF-8", &two), NLS_SUCCESS);
  const unsigned char utf7[] = "a+2D0-";
  unsigned char out[64];
  std::int32_t w = 0;
  EXPECT_EQ(NLS_ConvertStreamBuffer(two, utf7, 6, out, sizeof out, &w), NLS_RESULT_TRUNCATED);
  EXPECT_EQ(Bytes(out, out + w), B("a"));
  EXPECT_EQ(NLS_ConverterGetOverflow(two, out, sizeof out, &w), NLS_SUCCESS);
  EXPECT_EQ(Bytes(out, out + w), B("\xEF\xBF\xBD"));
  std::int32_t held = -1;
  NLS_GetConversionOverflowSize(two, &held);
  EXPECT_EQ(held, 0);
  NLS_DeleteEncodingConverter(two);
  // A one-shot conversion is the whole text: the held half is drained.
  EXPECT_EQ(NLS_ConvertBuffer("UNICODE-1-1-UTF-7", "UTF-8", utf7, 6, out, sizeof out, &w), NLS_SUCCESS);
  EXPECT_EQ(Bytes(out, out + w), B("a\xEF\xBF\xBD"));
  const Bytes half = Units({'a', 0xD83D});
  EXPECT_EQ(NLS_ConvertBuffer("ISO-10646-UCS-2", "UTF-8", half.data(), 4, out, sizeof out, &w), NLS_SUCCESS);
  EXPECT_EQ(Bytes(out, out + w), B("a\xEF\xBF\xBD"));
  NLS_EncTerminate();
}

}  // namespace
