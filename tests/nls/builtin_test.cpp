// The converters built into the conversion library, one by one.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "builtin.h"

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
  const std::int32_t s = c->Convert(dst.data(), &written, dstLen, in.data(),
                                    static_cast<std::int32_t>(in.size()), &consumed);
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
    EXPECT_EQ(o.consumed, k.consumed < 0 ? static_cast<std::int32_t>(k.in.size()) : k.consumed)
        << k.what;
  }
}

TEST(Builtin, EscapedUnicode) {
  RunCases({
      {"A\\u00e9B", NEWEUCSTOUNICODEENCODINGCONVERTER, B("A\\u00e9B"), 1, Units({0x41, 0xE9, 0x42}), -1},
      {"\\uuu0041", NEWEUCSTOUNICODEENCODINGCONVERTER, B("\\uuu0041"), 1, Units({0x41}), -1},
      {"\\q", NEWEUCSTOUNICODEENCODINGCONVERTER, B("\\q"), 1, Units({0x5C, 0x71}), -1},
      {"x\\u00 cut", NEWEUCSTOUNICODEENCODINGCONVERTER, B("x\\u00"), 2, Units({0x78}), 1},
      {"final backslash", NEWEUCSTOUNICODEENCODINGCONVERTER, B("a\\"), 2, Units({0x61}), 1},
      {"non-digit ends the escape", NEWEUCSTOUNICODEENCODINGCONVERTER, B("\\u4x1"), 1, Units({0x04, 0x31}), -1},
      {"high bytes", NEWEUCSTOUNICODEENCODINGCONVERTER, {0x80, 0xE9, 0xFF}, 1, Units({0x80, 0xE9, 0xFF}), -1},
      {"U+00E9 out", NEWUNICODETOEUCSENCODINGCONVERTER, Units({0xE9}), 1, B("\\u00E9"), -1},
      {"backslash out", NEWUNICODETOEUCSENCODINGCONVERTER, Units({0x5C, 0x0A, 0x4E00}), 1, B("\\\n\\u4E00"), -1},
  });
}

TEST(Builtin, UTF8BothWaysAndMalformedInput) {
  RunCases({
      {"pair", NEWUTF8TOUNICODEENCODINGCONVERTER, {0xF0, 0x9F, 0x98, 0x80}, 1, Units({0xD83D, 0xDE00}), -1},
      {"pair out", NEWUNICODETOUTF8ENCODINGCONVERTER, Units({0xD83D, 0xDE00}), 1, {0xF0, 0x9F, 0x98, 0x80}, -1},
      {"mixed", NEWUTF8TOUNICODEENCODINGCONVERTER, {'a', 0xC3, 0xA9, 0xE4, 0xB8, 0x80}, 1, Units({0x61, 0xE9, 0x4E00}), -1},
      {"mixed out", NEWUNICODETOUTF8ENCODINGCONVERTER, Units({0x61, 0xE9, 0x4E00, 0x7FF}), 1, {'a', 0xC3, 0xA9, 0xE4, 0xB8, 0x80, 0xDF, 0xBF}, -1},
      // C0 AF is not '/': the overlong lead gives U+FFFD, the stray byte itself.
      {"overlong", NEWUTF8TOUNICODEENCODINGCONVERTER, {0xC0, 0xAF}, 1, Units({0xFFFD, 0xAF}), -1},
      {"overlong 3", NEWUTF8TOUNICODEENCODINGCONVERTER, {0xE0, 0x80, 0xAF, 'x'}, 1, Units({0xFFFD, 0x80, 0xAF, 0x78}), -1},
      {"surrogate", NEWUTF8TOUNICODEENCODINGCONVERTER, {0xED, 0xA0, 0x80}, 1, Units({0xFFFD, 0xA0, 0x80}), -1},
      {"bad trailing", NEWUTF8TOUNICODEENCODINGCONVERTER, {0xE4, 0x41, 0x42}, 1, Units({0xFFFD, 0x41, 0x42}), -1},
      {"five bytes", NEWUTF8TOUNICODEENCODINGCONVERTER, {0xF8, 0x88}, 1, Units({0xFFFD, 0x88}), -1},
      {"cut", NEWUTF8TOUNICODEENCODINGCONVERTER, {'a', 'b', 0xC3}, NLS_INPUT_ENDS_IN_SEQUENCE, Units({0x61, 0x62}), 2},
      {"cut 4", NEWUTF8TOUNICODEENCODINGCONVERTER, {'a', 0xF0, 0x9F, 0x98}, NLS_INPUT_ENDS_IN_SEQUENCE, Units({0x61}), 1},
      {"lone surrogate out", NEWUNICODETOUTF8ENCODINGCONVERTER, Units({0xDC00}), 1, {0xED, 0xB0, 0x80}, -1},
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
      {"A e end", NEWUNICODETOUTF7ENCODINGCONVERTER, Units({'A', 0xE9}), 1, B("A+AOk"), -1},
      {"decode b", NEWUTF7TOUNICODEENCODINGCONVERTER, B("A+AOk-b"), 1, Units({'A', 0xE9, 'b'}), -1},
      {"decode .", NEWUTF7TOUNICODEENCODINGCONVERTER, B("A+AOk."), 1, Units({'A', 0xE9, '.'}), -1},
      {"decode +-", NEWUTF7TOUNICODEENCODINGCONVERTER, B("1+-1"), 1, Units({'1', '+', '1'}), -1},
      {"decode two units", NEWUTF7TOUNICODEENCODINGCONVERTER, B("+ZeVnLIqe-"), 1, Units({0x65E5, 0x672C, 0x8A9E}), -1},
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
      {"decode comma", NEWMODIFIEDUTF7TOUNICODEENCODINGCONVERTER, B("&ZeVnLIqe-"), 1, Units({0x65E5, 0x672C, 0x8A9E}), -1},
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
      {"latin1 in", NEWLATIN1TOUNICODEENCODINGCONVERTER, {0x41, 0xE9, 0x00, 0xFF}, 1, Units({0x41, 0xE9, 0x00, 0xFF}), -1},
      // U+0141 has no Latin-1 byte: '?', not its low byte 0x41.
      {"latin1 out", NEWUNICODETOLATIN1ENCODINGCONVERTER, Units({0x0141, 0xE9}), 1, {'?', 0xE9}, -1},
      {"latin1 odd", NEWUNICODETOLATIN1ENCODINGCONVERTER, {0x00}, 2, {}, 0},
      {"ucs4 in", NEWUCS4TOUNICODEENCODINGCONVERTER, {0, 0, 0, 0x41, 0, 0, 0x4E, 0x00, 0}, 2, Units({0x41, 0x4E00}), 8},
      {"ucs4 out", NEWUNICODETOUCS4ENCODINGCONVERTER, Units({0x41, 0xE9}), 1, {0, 0, 0, 0x41, 0, 0, 0, 0xE9}, -1},
      {"mac roman", NEWMACROMANTOUNICODEENCODINGCONVERTER, {0x41, 0x7F, 0x80, 0xDB}, 1, Units({0x41, 0xFFFD, 0xC4, 0xA4}), -1},
      {"mac roman out", NEWUNICODETOMACROMANENCODINGCONVERTER, Units({0xA4, 0x20AC, 0xC4}), 1, {0xDB, '?', 0x80}, -1},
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

}  // namespace
