// Big-endian loads and stores, and the bounded administration reader and
// writer, against fixed bytes at unaligned places.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tqbytes.h"

namespace {

using Bytes = std::vector<unsigned char>;

TEST(ByteOrder, StoresMostSignificantFirstAndLoadsBack) {
  // Offset 1 keeps every word off its natural alignment.
  unsigned char b[1 + 8 + 1] = {};
  tqbytes::put16(b + 1, 0xA1B2);
  EXPECT_EQ(Bytes(b + 1, b + 3), (Bytes{0xA1, 0xB2}));
  EXPECT_EQ(tqbytes::get16(b + 1), 0xA1B2);

  tqbytes::put32(b + 1, 0x80C1D2E3u);
  EXPECT_EQ(Bytes(b + 1, b + 5), (Bytes{0x80, 0xC1, 0xD2, 0xE3}));
  EXPECT_EQ(tqbytes::get32(b + 1), 0x80C1D2E3u);

  tqbytes::put64(b + 1, 0x0102030405060788ull);
  EXPECT_EQ(Bytes(b + 1, b + 9), (Bytes{1, 2, 3, 4, 5, 6, 7, 0x88}));
  EXPECT_EQ(tqbytes::get64(b + 1), 0x0102030405060788ull);
  EXPECT_EQ(b[0], 0) << "nothing written before";
  EXPECT_EQ(b[9], 0) << "nothing written after";

  // The top bit of a byte never sign-extends into the word.
  const unsigned char high[4] = {0xFF, 0xFE, 0x80, 0x7F};
  EXPECT_EQ(tqbytes::get16(high), 0xFFFE);
  EXPECT_EQ(tqbytes::get32(high), 0xFFFE807Fu);
}

TEST(ByteOrder, AppendsToStringsAndByteVectors) {
  std::string s = "x";
  tqbytes::append32(&s, 0x41424344u);
  tqbytes::append16(&s, 0x00FF);
  EXPECT_EQ(s, std::string("xABCD\0\xFF", 7));
  Bytes v;
  tqbytes::append16(&v, 0x1234);
  tqbytes::append32(&v, 0xDEADBEEFu);
  EXPECT_EQ(v, (Bytes{0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF}));
}

TEST(AdminReader, ReadsWithinItsBufferOnly) {
  const unsigned char b[] = {7, 0x01, 0x02, 0xA0, 0xB0, 0xC0, 0xD0, 'h', 'i', 0, 0xEE};
  AdminReader r(b, sizeof b);
  TQBYTE u8 = 0;
  TQUSHORT u16 = 0;
  TQULONG u32 = 0;
  const char* text = nullptr;
  ASSERT_TRUE(r.U8(&u8));
  ASSERT_TRUE(r.U16(&u16));
  ASSERT_TRUE(r.U32(&u32));
  ASSERT_TRUE(r.Str(&text, 2));
  EXPECT_EQ(u8, 7);
  EXPECT_EQ(u16, 0x0102);
  EXPECT_EQ(u32, 0xA0B0C0D0u);
  EXPECT_STREQ(text, "hi");
  // One byte left: too short for either number, and no NUL for a string.
  EXPECT_FALSE(r.U16(&u16));
  EXPECT_FALSE(r.U32(&u32));
  EXPECT_FALSE(r.Str(&text, 100));
  EXPECT_TRUE(r.Skip(1));
  EXPECT_FALSE(r.Skip(1));
  EXPECT_FALSE(r.U8(&u8));

  AdminReader longer(b + 7, 3);
  EXPECT_FALSE(longer.Str(&text, 1)) << "a string longer than its limit";
  AdminReader none(nullptr, 100);
  EXPECT_FALSE(none.U8(&u8)) << "no buffer reads as an empty one";
}

TEST(AdminWriter, WritesWithinItsBufferOnly) {
  unsigned char b[9];
  std::fill(b, b + sizeof b, 0xEE);
  AdminWriter w(b, 8);
  ASSERT_TRUE(w.U8(1));
  ASSERT_TRUE(w.U16(0));
  ASSERT_TRUE(w.U32(0x11223344u));
  ASSERT_TRUE(w.U8(9));
  EXPECT_EQ(w.Pos(), 8u);
  EXPECT_FALSE(w.U8(5)) << "full";
  EXPECT_FALSE(w.U16(5));
  EXPECT_FALSE(w.U32(5));
  EXPECT_FALSE(w.Str("")) << "even a NUL alone needs room";
  EXPECT_EQ(w.Pos(), 8u);
  w.PutU16(1, 0xBEEF);
  w.PutU16(7, 0xAAAA);  // would run past the end: ignored
  EXPECT_EQ(Bytes(b, b + 9), (Bytes{1, 0xBE, 0xEF, 0x11, 0x22, 0x33, 0x44, 9, 0xEE}));
}

}  // namespace
