// Big-endian loads and stores, and the bounded reader and writer of the
// binary forms, against fixed bytes at unaligned places and lengths near
// SIZE_MAX.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tqblock.h"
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

TEST(BlockReader, ReadsWithinItsBufferOnly) {
  const unsigned char b[] = {7, 0x01, 0x02, 0xA0, 0xB0, 0xC0, 0xD0, 'h', 'i', 0, 0xEE};
  TQBlockReader r(b, sizeof b);
  TQBYTE u8 = 0;
  TQUSHORT u16 = 0;
  TQULONG u32 = 0;
  const char* text = nullptr;
  ASSERT_TRUE(r.U8(&u8));
  ASSERT_TRUE(r.U16(&u16));
  ASSERT_TRUE(r.U32(&u32));
  ASSERT_TRUE(r.String(&text, 2));
  EXPECT_EQ(u8, 7);
  EXPECT_EQ(u16, 0x0102);
  EXPECT_EQ(u32, 0xA0B0C0D0u);
  EXPECT_STREQ(text, "hi");
  // One byte left: enough for a byte, too short for a number.
  TQBlockReader last = r;
  EXPECT_TRUE(last.Skip(1));
  EXPECT_FALSE(last.Skip(1));
  EXPECT_FALSE(r.U16(&u16));
  EXPECT_FALSE(r.U8(&u8)) << "the byte that would fit is not read after a failure";

  TQBlockReader longer(b + 7, 3);
  EXPECT_FALSE(longer.String(&text, 1)) << "a string longer than its limit";
  TQBlockReader none(nullptr, 100);
  EXPECT_FALSE(none.U8(&u8)) << "no buffer reads as an empty one";
}

TEST(BlockWriter, WritesWithinItsBufferOnly) {
  unsigned char b[9];
  std::fill(b, b + sizeof b, 0xEE);
  TQBlockWriter w(b, 8);
  ASSERT_TRUE(w.U8(1));
  ASSERT_TRUE(w.U16(0));
  ASSERT_TRUE(w.U32(0x11223344u));
  ASSERT_TRUE(w.U8(9));
  EXPECT_EQ(w.Size(), 8u);
  EXPECT_FALSE(w.U8(5)) << "full";
  EXPECT_FALSE(w.U16(5));
  EXPECT_FALSE(w.U32(5));
  EXPECT_FALSE(w.String("")) << "even a NUL alone needs room";
  EXPECT_EQ(w.Size(), 8u);
  EXPECT_TRUE(w.Set16(1, 0xBEEF)) << "a failed write leaves the written bytes open to a patch";
  EXPECT_FALSE(w.Set16(7, 0xAAAA)) << "would run past the end: ignored";
  EXPECT_EQ(Bytes(b, b + 9), (Bytes{1, 0xBE, 0xEF, 0x11, 0x22, 0x33, 0x44, 9, 0xEE}));
}

// Lengths from outside that would wrap a careless "used + n > size" check:
// each is refused and leaves the reader where it was.
TEST(BlockReader, RefusesLengthsPastTheEndUpToSizeMax) {
  const unsigned char b[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::size_t kMax = SIZE_MAX;
  struct Case {
    std::size_t before;  // bytes skipped first
    std::size_t n;       // then asked for
    bool fits;
  } cases[] = {
      {0, 8, true},
      {0, 9, false},
      {3, 5, true},
      {3, 6, false},
      {8, 0, true},
      {8, 1, false},
      {1, kMax, false},
      {1, kMax - 6, false},
      {7, kMax - 6, false},
      {4, kMax - 3, false},
      {0, kMax / 2 + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "before " << c.before << ", n " << c.n);
    TQBlockReader skip(b, sizeof b), run(b, sizeof b);
    ASSERT_TRUE(skip.Skip(c.before) && run.Skip(c.before));
    const unsigned char* at = nullptr;
    EXPECT_EQ(skip.Skip(c.n), c.fits);
    EXPECT_EQ(run.Run(&at, c.n), c.fits);
    EXPECT_EQ(skip.Consumed(), c.fits ? c.before + c.n : c.before);
    EXPECT_EQ(skip.Ok(), c.fits);
    if (c.fits) {
      EXPECT_EQ(at, b + c.before);
    }
    // The reader is never past its end: what is left adds up.
    EXPECT_EQ(skip.Consumed() + skip.Left(), sizeof b);
  }
}

TEST(BlockReader, StringsEndWithinTheBlock) {
  const unsigned char b[] = {'a', 'b', 0, 0, 'x', 'y'};
  std::string s = "old";
  const char* t = nullptr;
  TQBlockReader limited(b, sizeof b);
  EXPECT_FALSE(limited.String(&s, 1)) << "longer than its limit";
  EXPECT_EQ(s, "old");
  EXPECT_FALSE(limited.Ok());

  TQBlockReader r(b, sizeof b);
  ASSERT_TRUE(r.String(&s, 2));
  EXPECT_EQ(s, "ab");
  ASSERT_TRUE(r.String(&t));
  EXPECT_STREQ(t, "");
  EXPECT_FALSE(r.String(&t)) << "no NUL before the end";
  EXPECT_STREQ(t, "");
  EXPECT_EQ(r.Left(), 2u);
  EXPECT_EQ(r.At(), b + 4);
  EXPECT_FALSE(r.Ok());
}

// A read that fails fails every read after it, whatever would still fit,
// so a form is read field by field and checked once at its end; the reader
// stays where the failure found it and the outs of the later reads keep
// what they held (a string out gets "").
TEST(BlockReader, AFailureIsSticky) {
  const unsigned char b[] = {1, 2, 3, 'h', 'i', 0};
  TQBlockReader failed(b, sizeof b);
  ASSERT_FALSE(failed.Skip(7));
  TQBYTE u8 = 9;
  TQUSHORT u16 = 99;
  const char* text = "x";
  std::string copied = "kept";
  const unsigned char* run = nullptr;
  EXPECT_FALSE(failed.U8(&u8));
  EXPECT_FALSE(failed.U16(&u16));
  EXPECT_FALSE(failed.String(&text));
  EXPECT_FALSE(failed.String(&copied));
  EXPECT_FALSE(failed.Run(&run, 0)) << "even an empty run";
  EXPECT_FALSE(failed.Skip(0));
  EXPECT_FALSE(failed.Ok());
  EXPECT_EQ(failed.Consumed(), 0u);
  EXPECT_EQ(u8, 9);
  EXPECT_EQ(u16, 99);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(copied, "kept");
  EXPECT_EQ(run, nullptr);
}

// One form of every kind of field, cut at each length: the reads go on
// unchecked to the end, only the whole form reads Ok, and the reader stops
// at the start of the first field that does not fit.  Each cut is a block
// of its own on the heap, so a read past it is an AddressSanitizer report.
TEST(BlockReader, EveryCutOfAFormFailsWithinItsBytes) {
  const Bytes form = {0x7F, 0x12, 0x34, 0xA0, 0xB0, 0xC0, 0xD0, 'a', 'b', 0, 'z', 0, 0xEE, 0xEF, 0xF0};
  const std::size_t fieldEnds[] = {0, 1, 3, 7, 10, 12, 14, 15};
  for (std::size_t cut = 0; cut <= form.size(); ++cut) {
    SCOPED_TRACE(testing::Message() << "cut " << cut);
    const std::unique_ptr<unsigned char[]> block(new unsigned char[cut > 0 ? cut : 1]);
    std::copy(form.begin(), form.begin() + static_cast<std::ptrdiff_t>(cut), block.get());
    TQBlockReader r(block.get(), cut);
    TQBYTE u8 = 0;
    TQUSHORT u16 = 0;
    TQULONG u32 = 0;
    const char* text = nullptr;
    std::string copied;
    const unsigned char* run = nullptr;
    r.U8(&u8);
    r.U16(&u16);
    r.U32(&u32);
    r.String(&text, 2);
    r.String(&copied);
    r.Run(&run, 2);
    r.Skip(1);
    EXPECT_EQ(r.Ok(), cut == form.size());
    const std::size_t whole = *(std::upper_bound(std::begin(fieldEnds), std::end(fieldEnds), cut) - 1);
    EXPECT_EQ(r.Consumed(), whole) << "the fields that fit whole, and nothing after the first that did not";
    EXPECT_EQ(r.Consumed() + r.Left(), cut);
    if (r.Ok()) {
      EXPECT_EQ(u8, 0x7F);
      EXPECT_EQ(u16, 0x1234);
      EXPECT_EQ(u32, 0xA0B0C0D0u);
      EXPECT_STREQ(text, "ab");
      EXPECT_EQ(copied, "z");
      EXPECT_EQ(run, block.get() + 12);
      EXPECT_EQ(r.Left(), 0u);
    }
  }
}

// The same fields in each mode: into a caller's buffer, appended to a
// vector behind what it held, and only counted.
TEST(BlockWriter, BufferVectorAndCountAgree) {
  const Bytes expected{0xAB, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 'h', 'i', 0, 'x', 0, 0x00, 0x0C, 7, 7, 7};
  auto fill = [](TQBlockWriter& w) {
    unsigned char* at = nullptr;
    EXPECT_TRUE(w.U8(0xAB) && w.U16(0x1234) && w.U32(0xDEADBEEFu) && w.String("hi") && w.String(std::string("x")));
    EXPECT_TRUE(w.U16(0));
    EXPECT_TRUE(w.Reserve(3, &at));
    if (at != nullptr) std::fill(at, at + 3, 7);
    EXPECT_TRUE(w.PatchU16(12, w.Size() - 5));
    EXPECT_EQ(w.Size(), 17u);
    EXPECT_TRUE(w.Ok());
  };
  unsigned char buf[17];
  TQBlockWriter into(buf, sizeof buf);
  fill(into);
  EXPECT_EQ(Bytes(buf, buf + sizeof buf), expected);
  EXPECT_EQ(into.Room(), 0u);
  EXPECT_FALSE(into.U8(0)) << "full";

  Bytes v{9};
  TQBlockWriter behind(&v);
  fill(behind);
  Bytes withHead{9};
  withHead.insert(withHead.end(), expected.begin(), expected.end());
  EXPECT_EQ(v, withHead) << "offsets count from where the writer started";

  TQBlockWriter count;
  fill(count);
  TQBlockWriter countNull(static_cast<unsigned char*>(nullptr), 17);
  fill(countNull);
  EXPECT_EQ(countNull.At(), nullptr);
}

// Capacities and sizes near SIZE_MAX: a write that would pass the capacity
// fails the writer, and every later write fails too.
TEST(BlockWriter, RefusesToPassItsCapacityUpToSizeMax) {
  const std::size_t kMax = SIZE_MAX;
  struct Case {
    std::size_t capacity;
    std::size_t first;   // reserved first (counting only)
    std::size_t second;  // then asked for
    bool fits;
  } cases[] = {
      {kMax, kMax - 4, 4, true}, {kMax, kMax - 4, 5, false}, {kMax, kMax, 1, false}, {kMax, 1, kMax, false},
      {16, 8, 8, true},          {16, 8, kMax - 7, false},   {16, 16, 0, true},      {0, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", " << c.first << " + " << c.second);
    TQBlockWriter w(static_cast<unsigned char*>(nullptr), c.capacity);
    ASSERT_TRUE(w.Reserve(c.first));
    EXPECT_EQ(w.Reserve(c.second), c.fits);
    EXPECT_EQ(w.Size(), c.fits ? c.first + c.second : c.first);
    EXPECT_EQ(w.Ok(), c.fits);
    if (!c.fits) {
      EXPECT_FALSE(w.Reserve(0)) << "a failed writer stays failed";
    }
  }
}

TEST(BlockWriter, PatchesOnlyWrittenBytesOfAWholeBlock) {
  Bytes v;
  TQBlockWriter w(&v);
  ASSERT_TRUE(w.U16(0) && w.U8(1));
  EXPECT_FALSE(TQBlockWriter(&v).PatchU16(2, 1)) << "past the end";
  EXPECT_FALSE(TQBlockWriter(&v).PatchU16(SIZE_MAX - 1, 1)) << "an offset near SIZE_MAX";
  EXPECT_TRUE(w.PatchU16(0, 0xFFFF));
  EXPECT_EQ(v, (Bytes{0xFF, 0xFF, 1}));
  EXPECT_FALSE(w.PatchU16(0, 0x10000)) << "does not fit: never wraps";
  EXPECT_FALSE(w.Ok());
  EXPECT_FALSE(w.PatchU16(0, 1)) << "the block is no longer whole";
  EXPECT_TRUE(w.Set16(1, 0x0102)) << "a refusal can still be written in its head";
  EXPECT_FALSE(w.Set32(0, 0)) << "four bytes are not written";
  EXPECT_EQ(v, (Bytes{0xFF, 0x01, 0x02}));
  EXPECT_FALSE(w.Checked16(0x10000));
  EXPECT_EQ(w.Size(), 3u);
}

}  // namespace
