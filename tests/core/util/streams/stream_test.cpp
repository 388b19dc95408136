// Typed streams: both encodings byte for byte, growth, object frames,
// encapsulation, helper records and the hexadecimal text forms.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <list>
#include <string>

#include "streamfakes.h"
#include "tqbuffer.h"
#include "tqstream.h"

namespace {

using namespace tqtest;

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and so do
// not compile in a function that returns one. A failed creation is therefore reported here, and
// the test runs on.
TQComPtr<ITQOutputStream> NewOut(TQULONG mode) {
  TQComPtr<ITQOutputStream> os;
  EXPECT_EQ(TQCreateOutputStream(mode, os.put()), TQ_S_OK);
  return os;
}

// An input stream over a copy of b that lives until the test program ends
// (a stream reads its caller's bytes in place).
TQComPtr<ITQInputStream> NewIn(TQULONG mode, const Bytes& bytes) {
  // A list never moves its elements, so adding bytes for a new stream leaves the bytes that
  // earlier streams read where they are. Nothing is ever erased, which is what lets the callers
  // pass temporaries.
  static std::list<Bytes> kept;
  const Bytes& b = kept.emplace_back(bytes);
  TQComPtr<ITQInputStream> is;
  EXPECT_EQ(TQCreateInputStream(mode, b.data(), static_cast<TQULONG>(b.size()), is.put()), TQ_S_OK);
  return is;
}

// Hands out the stream's live state, not a snapshot: tests keep the pointer across writes and
// watch capacity, start and remaining change. The interface obtained here is released on return,
// so the caller must keep the stream itself alive while using the result.
TQStreamState* State(IUnknown* s) {
  TQComPtr<ITQIOStream> io;
  EXPECT_EQ(s->QueryInterface(IID_ITQIOStream, io.put_void()), TQ_S_OK);
  void* st = nullptr;
  EXPECT_EQ(io->GetStreamState(&st), TQ_S_OK);
  return static_cast<TQStreamState*>(st);
}

// The bytes up to the cursor of an output stream.
Bytes Written(ITQOutputStream* os) {
  // The result is a copy, so it stays valid when a later write moves the block. After SetPosition
  // to an earlier offset, the bytes behind the cursor are left out.
  TQStreamState* s = State(os);
  return Bytes(s->start, s->cursor);
}

TQULONG Pos(ITQIOStream* s) {
  TQULONG p = 0;
  EXPECT_EQ(s->GetPosition(&p), TQ_S_OK);
  return p;
}

// One golden case: what is written, the exact bytes, and a read that must
// give the values back from those bytes.
struct Golden {
  const char* name;
  TQULONG mode;
  // Any value from 0 up is passed to SetByteOrder on both the writing and the reading stream.
  int order;  // -1: SetByteOrder not called
  // Returns the status of its last write only; earlier writes in the same case are checked through
  // the bytes they leave.
  std::function<TQSTATUS(ITQOutputStream*)> write;
  Bytes bytes;
  std::function<void(ITQInputStream*)> readBack;
};

const TQULONG P = TQSTREAM_PACKED, A = TQSTREAM_ALIGNED;

TEST(TypedStream, GoldenBytesOfEveryEncodingAndValueKind) {
  const Golden cases[] = {
      {"packed byte", P, -1, [](auto* o) { return o->WriteByte(0xAB); }, B({0xAB}),
       [](auto* i) {
         unsigned char v;
         ASSERT_EQ(i->ReadByte(&v), 0u);
         EXPECT_EQ(v, 0xAB);
       }},
      {"packed char", P, -1, [](auto* o) { return o->WriteChar('z'); }, B({'z'}),
       [](auto* i) {
         char v;
         ASSERT_EQ(i->ReadChar(&v), 0u);
         EXPECT_EQ(v, 'z');
       }},
      {"packed short after a byte", P, -1,
       [](auto* o) {
         o->WriteByte(9);
         // -2 is 0xFFFE, stored high byte first as FF FE. It starts at offset 1, since the packed
         // encoding puts no padding before it.
         return o->WriteShort(-2);
       },
       B({9, 0xFF, 0xFE}),
       [](auto* i) {
         unsigned char b;
         TQSHORT v;
         i->ReadByte(&b);
         ASSERT_EQ(i->ReadShort(&v), 0u);
         EXPECT_EQ(v, -2);
       }},
      {"packed ushort", P, -1, [](auto* o) { return o->WriteUShort(0x0102); }, B({1, 2}),
       [](auto* i) {
         TQUSHORT v;
         ASSERT_EQ(i->ReadUShort(&v), 0u);
         EXPECT_EQ(v, 0x0102);
       }},
      {"packed ulong at odd offset", P, 0,  // the byte order does not matter
       [](auto* o) {
         o->WriteByte(9);
         // The word occupies offsets 1 to 4 directly behind the byte, and order 0 does not reverse
         // it, unlike in the aligned cases below.
         return o->WriteULong(0x01020304);
       },
       B({9, 1, 2, 3, 4}),
       [](auto* i) {
         unsigned char b;
         TQULONG v;
         i->ReadByte(&b);
         ASSERT_EQ(i->ReadULong(&v), 0u);
         EXPECT_EQ(v, 0x01020304u);
       }},
      {"packed long", P, -1, [](auto* o) { return o->WriteLong(-2); }, B({0xFF, 0xFF, 0xFF, 0xFE}),
       [](auto* i) {
         TQLONG v;
         ASSERT_EQ(i->ReadLong(&v), 0u);
         EXPECT_EQ(v, -2);
       }},
      {"packed string", P, -1, [](auto* o) { return o->WriteString("ab"); }, B({'a', 'b', 0}),
       [](auto* i) {
         char* t = nullptr;
         ASSERT_EQ(i->ReadString(&t), 0u);
         EXPECT_STREQ(t, "ab");
         delete[] t;
       }},
      {"packed empty string", P, -1, [](auto* o) { return o->WriteString(""); }, B({0}),
       [](auto* i) {
         char* t = nullptr;
         ASSERT_EQ(i->ReadString(&t), 0u);
         EXPECT_STREQ(t, "");
         delete[] t;
       }},
      {"packed bytes", P, -1,
       [](auto* o) {
         unsigned char r[] = {5, 0, 7};
         return o->WriteBytes(r, 3);
       },
       B({5, 0, 7}),
       [](auto* i) {
         unsigned char r[3];
         ASSERT_EQ(i->ReadBytes(r, 3), 0u);
         EXPECT_EQ(r[2], 7);
       }},
      {"aligned byte then ulong", A, -1,
       [](auto* o) {
         o->WriteByte(1);
         // The byte is at offset 0 and a four-byte value starts at a multiple of 4, so three zero
         // bytes fill offsets 1 to 3. With no byte order set, the high byte comes first.
         return o->WriteULong(0x01020304);
       },
       B({1, 0, 0, 0, 1, 2, 3, 4}),
       [](auto* i) {
         unsigned char b;
         TQULONG v;
         i->ReadByte(&b);
         ASSERT_EQ(i->ReadULong(&v), 0u);
         EXPECT_EQ(v, 0x01020304u);
         EXPECT_EQ(b, 1);
       }},
      {"aligned byte then short", A, 1,
       [](auto* o) {
         o->WriteByte(1);
         // A two-byte value needs an even offset, so one zero byte of padding moves it from 1 to
         // 2.
         return o->WriteShort(-2);
       },
       B({1, 0, 0xFF, 0xFE}),
       [](auto* i) {
         unsigned char b;
         TQSHORT v;
         i->ReadByte(&b);
         ASSERT_EQ(i->ReadShort(&v), 0u);
         EXPECT_EQ(v, -2);
       }},
      {"aligned ushort swapped", A, 0, [](auto* o) { return o->WriteUShort(0x0102); }, B({2, 1}),
       [](auto* i) {
         TQUSHORT v;
         ASSERT_EQ(i->ReadUShort(&v), 0u);
         EXPECT_EQ(v, 0x0102);
       }},
      {"aligned ushort big-endian", A, 1, [](auto* o) { return o->WriteUShort(0x0102); }, B({1, 2}),
       [](auto* i) {
         TQUSHORT v;
         ASSERT_EQ(i->ReadUShort(&v), 0u);
         EXPECT_EQ(v, 0x0102);
       }},
      {"aligned long swapped", A, 7, [](auto* o) { return o->WriteLong(0x01020304); }, B({4, 3, 2, 1}),
       [](auto* i) {
         // Order 7 reverses the bytes just as order 0 does. Of the orders tried with the aligned
         // encoding, only 1 keeps the high byte first, which is also the result when no order is
         // set.
         TQLONG v;
         ASSERT_EQ(i->ReadLong(&v), 0u);
         EXPECT_EQ(v, 0x01020304);
       }},
      {"aligned boolean", A, -1,
       [](auto* o) {
         // A boolean is normalised when written: 5 goes out as 1, so the reader gets 1 back and
         // not the original value.
         o->WriteBoolean(5);
         return o->WriteBoolean(0);
       },
       B({1, 0}),
       [](auto* i) {
         char a, b;
         i->ReadBoolean(&a);
         ASSERT_EQ(i->ReadBoolean(&b), 0u);
         EXPECT_EQ(a, 1);
         EXPECT_EQ(b, 0);
       }},
      {"aligned string after a byte", A, -1,
       [](auto* o) {
         o->WriteByte(7);
         // Three padding bytes bring the length to offset 4. The length is 3 because it counts the
         // closing NUL, and the text follows at offset 8, giving 11 bytes in all.
         return o->WriteString("ab");
       },
       B({7, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 0}),
       [](auto* i) {
         unsigned char b;
         char* t = nullptr;
         i->ReadByte(&b);
         ASSERT_EQ(i->ReadString(&t), 0u);
         EXPECT_STREQ(t, "ab");
         delete[] t;
       }},
      {"aligned string swapped", A, 0, [](auto* o) { return o->WriteString("ab"); }, B({3, 0, 0, 0, 'a', 'b', 0}),
       [](auto* i) {
         char* t = nullptr;
         ASSERT_EQ(i->ReadString(&t), 0u);
         EXPECT_STREQ(t, "ab");
         delete[] t;
       }},
      {"aligned empty string", A, -1, [](auto* o) { return o->WriteString(""); }, B({0, 0, 0, 1, 0}),
       [](auto* i) {
         char* t = nullptr;
         ASSERT_EQ(i->ReadString(&t), 0u);
         EXPECT_STREQ(t, "");
         delete[] t;
       }},
      {"aligned null string", A, -1, [](auto* o) { return o->WriteString(nullptr); }, B({0, 0, 0, 0}),
       [](auto* i) {
         // Starts as a non-null value so that the check proves ReadString stored a null. Length 0
         // means a null string, while the empty string above has length 1 for its NUL; the two
         // must stay distinct.
         char* t = reinterpret_cast<char*>(1);
         ASSERT_EQ(i->ReadString(&t), 0u);
         EXPECT_EQ(t, nullptr);
       }},
      {"aligned bytes are raw", A, -1,
       [](auto* o) {
         unsigned char r[] = {5, 6, 7};
         o->WriteByte(1);
         // Raw bytes get neither a length nor padding, so they follow the first byte at offset 1.
         // The read takes all four in one run, which is why the 5 is found at index 1.
         return o->WriteBytes(r, 3);
       },
       B({1, 5, 6, 7}),
       [](auto* i) {
         unsigned char r[4];
         ASSERT_EQ(i->ReadBytes(r, 4), 0u);
         EXPECT_EQ(r[1], 5);
       }},
  };
  // Writing and reading are checked apart: the input stream gets the golden bytes, not the output
  // just produced, so an error made the same way in both directions cannot cancel out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto os = NewOut(c.mode);
    if (c.order >= 0) os->SetByteOrder(static_cast<char>(c.order));
    ASSERT_EQ(c.write(os.get()), TQ_S_OK);
    EXPECT_EQ(Written(os.get()), c.bytes);
    auto is = NewIn(c.mode, c.bytes);
    if (c.order >= 0) is->SetByteOrder(static_cast<char>(c.order));
    // A failed ASSERT inside readBack leaves only that lambda, so the position check below still
    // runs.
    c.readBack(is.get());
    EXPECT_EQ(Pos(is.get()), c.bytes.size()) << "the read consumes exactly the written bytes";
  }
}

TEST(TypedStream, UnsupportedOperationsOfEachEncoding) {
  auto p = NewOut(P), a = NewOut(A);
  auto pi = NewIn(P, B({1, 2, 3, 4, 5, 6, 7, 8})), ai = NewIn(A, B({1, 2, 3, 4, 5, 6, 7, 8}));
  float f;
  double d;
  char c;
  for (ITQOutputStream* o : {p.get(), a.get()}) {
    EXPECT_EQ(o->WriteFloat(1.0f), TQ_E_FAIL);
    EXPECT_EQ(o->WriteDouble(1.0), TQ_E_FAIL);
  }
  for (ITQInputStream* i : {pi.get(), ai.get()}) {
    EXPECT_EQ(i->ReadFloat(&f), TQ_E_FAIL);
    EXPECT_EQ(i->ReadDouble(&d), TQ_E_FAIL);
  }
  EXPECT_EQ(p->WriteBoolean(1), TQ_E_FAIL);
  EXPECT_EQ(pi->ReadBoolean(&c), TQ_E_FAIL);
  // The aligned encoding does support booleans, so this call fails on its null argument, with a
  // different status from the unsupported packed read above.
  EXPECT_EQ(ai->ReadBoolean(nullptr), TQ_E_INVALIDARG);
  FakeMarshal m("x");
  EXPECT_EQ(a->WriteObject(&m), TQ_E_FAIL);
  EXPECT_EQ(ai->ReadObject(&m), TQ_E_FAIL);
  // Packed text is stored without a length, ended only by its NUL, so there is no form that could
  // tell a null from an empty text.
  EXPECT_EQ(p->WriteString(nullptr), TQ_E_INVALIDARG) << "packed: a null text is refused";
  EXPECT_EQ(Pos(p.get()), 0u);
  EXPECT_EQ(Pos(pi.get()) + Pos(ai.get()), 0u) << "refused operations move nothing";
}

TEST(TypedStream, ShortReadsFailAndMoveNothing) {
  struct Case {
    const char* name;
    TQULONG mode;
    Bytes in;
    std::function<TQSTATUS(ITQInputStream*)> read;
    // Not zero where the case first reads a byte successfully; only the failing read must leave
    // the position alone.
    TQULONG before = 0;  // position before the failing read
  };
  const Case cases[] = {
      {"packed ulong of 3 bytes", P, B({1, 2, 3}),
       [](auto* i) {
         TQULONG v;
         return i->ReadULong(&v);
       }},
      {"packed ushort of 1 byte after a byte", P, B({1, 2}),
       [](auto* i) {
         unsigned char b;
         i->ReadByte(&b);
         TQUSHORT v;
         // One byte was consumed and one is left, so the two-byte read fails and the position
         // stays at 1.
         return i->ReadUShort(&v);
       },
       1},
      {"packed byte at the end", P, B({1}),
       [](auto* i) {
         unsigned char b;
         i->ReadByte(&b);
         return i->ReadByte(&b);
       },
       1},
      {"packed string without NUL", P, B({'a', 'b'}),
       [](auto* i) {
         char* t;
         return i->ReadString(&t);
       }},
      {"packed bytes beyond the end", P, B({1, 2}),
       [](auto* i) {
         unsigned char r[3];
         return i->ReadBytes(r, 3);
       }},
      {"aligned ulong whose padding does not fit", A, B({9, 0, 0, 0, 1, 2, 3}),
       [](auto* i) {
         unsigned char b;
         i->ReadByte(&b);
         TQULONG v;
         // The padding would take offsets 1 to 3 and the value 4 to 7, but the input ends after
         // offset 6. The position must remain 1, not 4: padding is not consumed by a read that
         // fails.
         return i->ReadULong(&v);
       },
       1},
      {"aligned string longer than the input", A, B({0, 0, 0, 9, 'a', 'b', 0}),
       [](auto* i) {
         char* t;
         // The length word itself is readable, yet 9 bytes are claimed and 3 remain. The position
         // goes back to 0, in front of the length.
         return i->ReadString(&t);
       }},
      {"aligned string of length 0xFFFFFFFF", A, B({0xFF, 0xFF, 0xFF, 0xFF}),
       [](auto* i) {
         char* t;
         // The largest length guards against a bounds check that wraps: in 32 bits, 4 + 0xFFFFFFFF
         // gives 3, which would look as if it fitted into the four bytes of input.
         return i->ReadString(&t);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto is = NewIn(c.mode, c.in);
    EXPECT_EQ(c.read(is.get()), TQ_E_FAIL);
    EXPECT_EQ(Pos(is.get()), c.before);
  }
}

TEST(TypedStream, AlignedStringsKeepTheirWholeLength) {
  // Longer than 65535 on purpose. A length cut to 16 bits would turn 70001 (0x11171) into 4465
  // (0x1171), which the check of the first four bytes would reveal.
  std::string big(70000, 'q');
  auto os = NewOut(A);
  ASSERT_EQ(os->WriteString(big.c_str()), TQ_S_OK);
  Bytes w = Written(os.get());
  ASSERT_EQ(w.size(), 4 + big.size() + 1);
  EXPECT_EQ(Bytes(w.begin(), w.begin() + 4), B({0, 0x01, 0x11, 0x71}));  // 70001
  auto is = NewIn(A, w);
  char* t = nullptr;
  ASSERT_EQ(is->ReadString(&t), TQ_S_OK);
  EXPECT_EQ(std::string(t), big);
  delete[] t;
}

TEST(TypedStream, OutputGrowsInWholeBlocks) {
  auto os = NewOut(P);
  // Fetched once and used throughout: the state stays in place while the block it points to may be
  // replaced by growth.
  TQStreamState* s = State(os.get());
  EXPECT_EQ(s->capacity, 0u);
  EXPECT_EQ(s->start, nullptr);
  std::vector<TQULONG> seen;
  // 20992 writes fill the last expected capacity exactly, so the loop ends just before another
  // growth would be needed.
  for (int i = 0; i < 20992; ++i) {
    ASSERT_EQ(os->WriteByte(static_cast<unsigned char>(i)), TQ_S_OK);
    if (seen.empty() || seen.back() != s->capacity) seen.push_back(s->capacity);
    // The invariant that every write path must keep: remaining is capacity minus position. It is
    // checked after each byte, so also right after each growth.
    ASSERT_EQ(s->remaining, s->capacity - Pos(os.get()));
  }
  // After the first 512 bytes, the steps are twice the present capacity until they reach 8192: 512
  // + 1024 = 1536, 1536 + 3072 = 4608, then 4608 + 8192 = 12800 and 12800 + 8192 = 20992.
  EXPECT_EQ(seen, (std::vector<TQULONG>{512, 1536, 4608, 12800, 20992}));
  EXPECT_EQ(s->start[513], static_cast<unsigned char>(513)) << "growth keeps the content";

  // A word that straddles the end of a block lands whole behind the bytes before it.
  auto straddle = NewOut(P);
  for (int i = 0; i < 510; ++i) ASSERT_EQ(straddle->WriteByte(7), TQ_S_OK);
  // After 510 bytes only two are free in the first block, so the four-byte word forces growth to
  // 1536 before it is stored. With the two-byte value behind it the total is 510 + 4 + 2 = 516.
  ASSERT_EQ(straddle->WriteULong(0x01020304), TQ_S_OK);
  ASSERT_EQ(straddle->WriteUShort(0x0506), TQ_S_OK);
  Bytes tail = Written(straddle.get());
  ASSERT_EQ(tail.size(), 516u);
  EXPECT_EQ(Bytes(tail.begin() + 509, tail.end()), B({7, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(State(straddle.get())->capacity, 1536u);

  auto big = NewOut(A);
  std::vector<unsigned char> run(10000, 1);
  // 10000 bytes need 20 blocks of 512, which is 10240. One call must provide them all, as the
  // usual first step of 512 would be far too small.
  ASSERT_EQ(big->WriteBytes(run.data(), 10000), TQ_S_OK);
  EXPECT_EQ(State(big.get())->capacity, 10240u) << "a large run grows by its own block count";

  auto grown = NewOut(P);
  // Growth can also be asked for directly: 600 bytes round up to two blocks of 512.
  ASSERT_EQ(TQGrowStream(State(grown.get()), 600), TQ_S_OK);
  EXPECT_EQ(State(grown.get())->capacity, 1024u);
  EXPECT_EQ(TQGrowStream(nullptr, 1), TQ_E_INVALIDARG);
  auto in = NewIn(P, B({1}));
  EXPECT_NE(TQGrowStream(State(in.get()), 100), TQ_S_OK) << "an input block is the caller's";
}

TEST(TypedStream, PositionLongPatchesInPlaceAndStaysInsideTheBlock) {
  auto os = NewOut(P);
  os->WriteByte(0xEE);
  TQULONG at = 99;
  // Reserves four bytes at the cursor and reports where they begin. The string written next lands
  // behind them at offset 5, and the value is filled in later by WritePositionLong.
  ASSERT_EQ(os->GetPositionLong(&at, 0), TQ_S_OK);
  EXPECT_EQ(at, 1u);
  os->WriteString("x");
  ASSERT_EQ(os->WritePositionLong(at, 0x0A0B0C0D), TQ_S_OK);
  EXPECT_EQ(Written(os.get()), B({0xEE, 0x0A, 0x0B, 0x0C, 0x0D, 'x', 0}));
  // Patching at offset 1 does not move the cursor: it stays at the end, 1 + 4 + 2 = 7, so writing
  // could go on from there.
  EXPECT_EQ(Pos(os.get()), 7u);
  EXPECT_EQ(os->GetPositionLong(nullptr, 0), TQ_E_INVALIDARG);
  // Beyond the bytes written: refused, nothing touched.
  EXPECT_EQ(os->WritePositionLong(4, 1), TQ_E_INVALIDARG);
  // With 7 bytes written, offset 3 is the last that can take a four-byte patch; 4 would end at 8.
  // This offset tests wrapping: 0xFFFFFFFE + 4 is 2 in 32 bits and would pass a check made on the
  // sum alone.
  EXPECT_EQ(os->WritePositionLong(0xFFFFFFFE, 1), TQ_E_INVALIDARG);
  EXPECT_EQ(os->SetPosition(8), TQ_E_INVALIDARG);
  // Moving back truncates what ToBuffer takes; the bytes behind stay patchable.
  ASSERT_EQ(os->SetPosition(2), TQ_S_OK);
  // The limit for a patch is the furthest byte written, not the cursor: offsets 3 to 6 lie behind
  // the cursor at 2 but still within the 7 bytes.
  EXPECT_EQ(os->WritePositionLong(3, 0x01020304), TQ_S_OK);
  TQComPtr<ITQBuffer> buf;
  ASSERT_EQ(os->ToBuffer(buf.put()), TQ_S_OK);
  EXPECT_EQ(Bytes(buf->GetAddress(), buf->GetAddress() + buf->GetSize()), B({0xEE, 0x0A}));

  auto al = NewOut(A);
  al->WriteByte(1);
  ASSERT_EQ(al->GetPositionLong(&at, 0), TQ_S_OK);
  EXPECT_EQ(at, 1u) << "the position before the padding";
  // Patching repeats the alignment done when the place was reserved: position 1 is rounded up to
  // 4, so the padding is left as zeros and the value lands at 4 to 7.
  ASSERT_EQ(al->WritePositionLong(at, 0x11223344), TQ_S_OK);
  EXPECT_EQ(Written(al.get()), B({1, 0, 0, 0, 0x11, 0x22, 0x33, 0x44}));
  // 5 is rounded up to 8, the very end of the written bytes, so no room is left for the value.
  EXPECT_EQ(al->WritePositionLong(5, 0), TQ_E_INVALIDARG);
  auto sw = NewOut(A);
  sw->SetByteOrder(0);
  sw->WriteShort(1);
  ASSERT_EQ(sw->GetPositionLong(&at, 0), TQ_S_OK);
  ASSERT_EQ(sw->WritePositionLong(at, 0x11223344), TQ_S_OK);
  EXPECT_EQ(Written(sw.get()), B({1, 0, 0, 0, 0x44, 0x33, 0x22, 0x11})) << "the patch follows the byte order";

  auto is = NewIn(P, B({1, 2, 3}));
  // The end itself is a valid position, with nothing left to read; one beyond it is refused and
  // leaves the position at 3.
  EXPECT_EQ(is->SetPosition(3), TQ_S_OK);
  EXPECT_EQ(is->SetPosition(4), TQ_E_INVALIDARG);
  EXPECT_EQ(Pos(is.get()), 3u);
}

TEST(TypedStream, ToBufferNeedsWrittenBytes) {
  TQComPtr<ITQBuffer> buf;
  EXPECT_EQ(NewOut(P)->ToBuffer(buf.put()), TQ_E_INVALIDARG);
  EXPECT_FALSE(buf);
  EXPECT_EQ(NewOut(P)->ToBuffer(nullptr), TQ_E_INVALIDARG);
  auto os = NewOut(P);
  os->WriteByte(7);
  ASSERT_EQ(os->ToBuffer(buf.put()), TQ_S_OK);
  ASSERT_EQ(buf->GetSize(), 1u);
  EXPECT_EQ(buf->GetAddress()[0], 7);
}

TEST(TypedStream, ObjectFramesOfMarshallableAndNullObjects) {
  auto os = NewOut(P);
  // A frame is a flag byte, a four-byte length and the payload. A null object still gets a full
  // frame with flag 0 and length 0, so its size is 5 bytes.
  ASSERT_EQ(os->WriteObject(nullptr), TQ_S_OK);
  EXPECT_EQ(Written(os.get()), B({0, 0, 0, 0, 0}));

  FakeMarshal seven("1234567");
  ASSERT_EQ(os->WriteObject(&seven), TQ_S_OK);
  // A marker behind the frame: reading it back correctly shows that ReadObject consumed exactly 1
  // + 4 + 7 = 12 bytes.
  ASSERT_EQ(os->WriteULong(0xCAFEF00D), TQ_S_OK);
  Bytes w = Written(os.get());
  ASSERT_EQ(w.size(), 5u + 12u + 4u);
  EXPECT_EQ(Bytes(w.begin() + 5, w.end()),
            B({1, 0, 0, 0, 7, '1', '2', '3', '4', '5', '6', '7', 0xCA, 0xFE, 0xF0, 0x0D}));
  TQStreamState* s = State(os.get());
  // Marshal stores its payload through a bare pointer into the block, so the stream has to account
  // for those 7 bytes itself: 5 + 12 + 4 = 21.
  EXPECT_EQ(s->remaining, s->capacity - 21) << "remaining stays consistent after the payload";

  auto is = NewIn(P, w);
  FakeMarshal untouched("keep");
  ASSERT_EQ(is->ReadObject(&untouched), TQ_S_OK);
  EXPECT_EQ(untouched.bytes, "keep");
  EXPECT_EQ(untouched.unmarshals, 0);
  EXPECT_EQ(Pos(is.get()), 5u) << "the whole null frame is consumed, the next field stays in step";
  FakeMarshal back;
  ASSERT_EQ(is->ReadObject(&back), TQ_S_OK);
  EXPECT_EQ(back.bytes, "1234567");
  TQULONG tail = 0;
  ASSERT_EQ(is->ReadULong(&tail), TQ_S_OK);
  EXPECT_EQ(tail, 0xCAFEF00Du);

  // A payload that runs past the input: refused, nothing consumed.
  auto cut = NewIn(P, B({1, 0, 0, 0, 9, 'a', 'b'}));
  // The length claims 9 bytes but two follow. The flag and length already looked at are given
  // back, and Unmarshal must not run, so the object keeps its earlier content.
  EXPECT_EQ(cut->ReadObject(&back), TQ_E_FAIL);
  EXPECT_EQ(Pos(cut.get()), 0u);
  EXPECT_EQ(back.bytes, "1234567");

  // An object that neither marshals nor serialises.
  RecordingStream plain;
  EXPECT_EQ(os->WriteObject(&plain), TQ_E_NOINTERFACE);
  EXPECT_EQ(is->ReadObject(nullptr), TQ_E_INVALIDARG);
}

TEST(TypedStream, ObjectFramesOfSerializableObjects) {
  auto os = NewOut(P);
  FakeSerial obj(0x01020304, "hi");
  // This object writes itself through the stream rather than into memory sized in advance. Its
  // payload length of 7 is the four-byte number plus "hi" with its NUL.
  ASSERT_EQ(os->WriteObject(&obj), TQ_S_OK);
  ASSERT_EQ(os->WriteObject(nullptr), TQ_S_OK);
  ASSERT_EQ(os->WriteByte(0x55), TQ_S_OK);
  Bytes w = Written(os.get());
  EXPECT_EQ(w, B({1, 0, 0, 0, 7, 1, 2, 3, 4, 'h', 'i', 0, 0, 0, 0, 0, 0, 0x55}));

  auto is = NewIn(P, w);
  FakeSerial back;
  ASSERT_EQ(is->ReadObject(&back), TQ_S_OK);
  EXPECT_EQ(back.number, 0x01020304u);
  EXPECT_EQ(back.text, "hi");
  // A null frame leaves the object alone and does not eat the next field.
  FakeSerial untouched(42, "same");
  ASSERT_EQ(is->ReadObject(&untouched), TQ_S_OK);
  EXPECT_EQ(untouched.unserializes, 0);
  EXPECT_EQ(untouched.number, 42u);
  unsigned char next = 0;
  ASSERT_EQ(is->ReadByte(&next), TQ_S_OK);
  EXPECT_EQ(next, 0x55);

  // A frame cut before its length is refused and consumes nothing.
  auto cut = NewIn(P, B({1, 0, 0}));
  // Only the flag and two of the four length bytes are there.
  EXPECT_EQ(cut->ReadObject(&untouched), TQ_E_FAIL);
  EXPECT_EQ(Pos(cut.get()), 0u);
  EXPECT_EQ(untouched.unserializes, 0);

  // A failing Serialize drops the placeholder; the flag byte stays.
  auto f = NewOut(P);
  FakeSerial bad(1, "x");
  bad.fail = true;
  // Serialize writes the number and the text, six bytes, before it reports failure. These go as
  // well as the four-byte length, which brings the position back from 11 to 1.
  EXPECT_EQ(f->WriteObject(&bad), TQ_E_FAIL);
  EXPECT_EQ(Pos(f.get()), 1u);
  EXPECT_EQ(Written(f.get()), B({1}));
}

TEST(TypedStream, EncapsulationCarriesOneFrameBehindItsLength) {
  auto os = NewOut(P);
  FakeSerial obj(7, "abc");
  // The outer length covers the whole inner frame: flag 1, length 4 and payload 8, so 13. With its
  // own four bytes the encapsulation takes 17.
  ASSERT_EQ(TQWriteEncapsulation(os.get(), &obj), TQ_S_OK);
  Bytes w = Written(os.get());
  // L = 5 + payload (4 + 4).
  ASSERT_EQ(w.size(), 4u + 13u);
  EXPECT_EQ(Bytes(w.begin(), w.begin() + 9), B({0, 0, 0, 13, 1, 0, 0, 0, 8}));

  auto is = NewIn(P, w);
  TQComPtr<ITQBuffer> buf;
  // The buffer receives the frame without the outer length, so a stream created over it can go
  // straight to ReadObject.
  ASSERT_EQ(TQReadEncapsulation(is.get(), buf.put()), TQ_S_OK);
  ASSERT_EQ(buf->GetSize(), 13u);
  TQComPtr<ITQInputStream> inner;
  ASSERT_EQ(TQCreateInputStreamByBuf(P, buf.get(), inner.put()), TQ_S_OK);
  FakeSerial back;
  ASSERT_EQ(inner->ReadObject(&back), TQ_S_OK);
  EXPECT_EQ(back.text, "abc");

  auto zero = NewIn(P, B({0, 0, 0, 0}));
  // A length of 0 succeeds and yields no buffer at all rather than an empty one, so callers have
  // to test the pointer as well as the status.
  ASSERT_EQ(TQReadEncapsulation(zero.get(), buf.put()), TQ_S_OK);
  EXPECT_FALSE(buf);
  auto lying = NewIn(P, B({0x7F, 0xFF, 0xFF, 0xFF, 1}));
  // The claimed length of 0x7FFFFFFF has to be compared with the single byte that is left.
  EXPECT_EQ(TQReadEncapsulation(lying.get(), buf.put()), TQ_E_FAIL);
  EXPECT_FALSE(buf);
  EXPECT_EQ(TQReadEncapsulation(zero.get(), nullptr), TQ_E_INVALIDARG);

  // A failed object leaves no placeholder behind.
  auto al = NewOut(A);
  // The aligned encoding does not support WriteObject, so the failure comes after the outer length
  // was reserved; position 0 shows that the reservation was undone.
  EXPECT_EQ(TQWriteEncapsulation(al.get(), &obj), TQ_E_FAIL);
  EXPECT_EQ(Pos(al.get()), 0u);
}

TEST(TypedStream, HelperRecordsWorkOnTheStreamState) {
  auto os = NewOut(P);
  TQOutputStreamHelp_OCP h(os.get());
  ASSERT_EQ(h.WriteShort(-1), TQ_S_OK);
  TQULONG at = 0;
  ASSERT_EQ(h.GetPositionLong(&at, 0), TQ_S_OK);
  ASSERT_EQ(os->WriteByte(9), TQ_S_OK);  // stream and helper share the state
  // The place was reserved at offset 2, behind the short, and os has since written a byte at 6.
  // The patch still hits offsets 2 to 5 because both use one cursor and one block.
  ASSERT_EQ(h.WritePositionLong(at, 0x01020304), TQ_S_OK);
  EXPECT_EQ(Written(os.get()), B({0xFF, 0xFF, 1, 2, 3, 4, 9}));
  TQULONG pos = 0, mode = 0;
  EXPECT_EQ(h.GetPosition(&pos), TQ_S_OK);
  EXPECT_EQ(pos, 7u);
  EXPECT_EQ(h.GetMode(&mode), TQ_S_OK);
  EXPECT_EQ(mode, P);
  EXPECT_EQ(h.GetByteOrder(nullptr), TQ_E_INVALIDARG);

  auto is = NewIn(P, Written(os.get()));
  TQInputStreamHelp_OCP r(is.get());
  TQSHORT s = 0;
  TQULONG v = 0;
  ASSERT_EQ(r.ReadShort(&s), TQ_S_OK);
  ASSERT_EQ(r.ReadULong(&v), TQ_S_OK);
  EXPECT_EQ(s, -1);
  EXPECT_EQ(v, 0x01020304u);
  // Two and four of the seven bytes are consumed; the one left over is too few for another word.
  EXPECT_EQ(r.ReadULong(&v), TQ_E_FAIL);

  auto al = NewOut(A);
  al->SetByteOrder(0);
  TQOutputStreamHelp_CDR c(al.get());
  ASSERT_EQ(c.WriteByte(1), TQ_S_OK);
  // The length 2 (one letter and the NUL) is moved to offset 4 and, with order 0, stored low byte
  // first as 2 0 0 0.
  ASSERT_EQ(c.WriteString("a"), TQ_S_OK);
  EXPECT_EQ(Written(al.get()), B({1, 0, 0, 0, 2, 0, 0, 0, 'a', 0})) << "the helper takes the swap flag";
  auto ai = NewIn(A, Written(al.get()));
  ai->SetByteOrder(0);
  TQInputStreamHelp_CDR cr(ai.get());
  char b = 0;
  TQULONG len = 0;
  ASSERT_EQ(cr.ReadBoolean(&b), TQ_S_OK);
  // Reads the string's length field as a plain number: the helper skips the padding at 1 to 3 and
  // undoes the swap, so it must apply the same alignment and order as the writer.
  ASSERT_EQ(cr.ReadULong(&len), TQ_S_OK);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(len, 2u);

  // A helper built without a stream has no state to work on, and must report failure instead of
  // writing.
  TQOutputStreamHelp_OCP empty;
  EXPECT_EQ(empty.WriteByte(1), TQ_E_FAIL);
}

TEST(TypedStream, CreationAndInterfaces) {
  EXPECT_EQ(TQCreateOutputStream(P, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(TQCreateInputStream(P, nullptr, 0, nullptr), TQ_E_INVALIDARG);
  TQComPtr<ITQInputStream> is;
  ASSERT_EQ(TQCreateInputStreamByBuf(P, nullptr, is.put()), TQ_S_OK);
  // Starts at a value no mode check here expects, so the 0 below must come from GetMode. The
  // packed mode asked for is not kept when there is no buffer.
  TQULONG mode = 9;
  is->GetMode(&mode);
  EXPECT_EQ(mode, 0u) << "no buffer: an empty aligned stream";
  unsigned char b;
  EXPECT_EQ(is->ReadByte(&b), TQ_E_FAIL);

  TQComPtr<ITQBuffer> buf(TQCreateBufferFromString("xy"));
  ASSERT_EQ(TQCreateInputStreamByBuf(P, buf.get(), is.put()), TQ_S_OK);
  // detach gives up the smart pointer without releasing, so the Release below drops the test's own
  // reference and returns the count that remains. From then on the stream alone keeps alive the
  // bytes it is about to read.
  ITQBuffer* raw = buf.detach();
  EXPECT_EQ(raw->Release(), 1u) << "the stream holds the buffer";  // raw: the count is checked
  char* t = nullptr;
  // Packed text without a NUL fails to read, so success here shows that the buffer made from "xy"
  // includes the terminator.
  ASSERT_EQ(is->ReadString(&t), TQ_S_OK);
  EXPECT_STREQ(t, "xy");
  delete[] t;

  TQComPtr<IUnknown> p;
  EXPECT_EQ(is->QueryInterface(IID_ITQOutputStream, p.put_void()), TQ_E_NOINTERFACE);
  EXPECT_EQ(p.get(), nullptr);
  EXPECT_EQ(is->QueryInterface(IID_ITQIOStream, nullptr), TQ_E_POINTER);
  ASSERT_EQ(is->QueryInterface(IID_ITQObject, p.put_void()), TQ_S_OK);
  p.reset();
  auto os = NewOut(P);
  EXPECT_EQ(os->QueryInterface(IID_ITQInputStream, p.put_void()), TQ_E_NOINTERFACE);
  ASSERT_EQ(os->QueryInterface(IID_ITQOutputStream, p.put_void()), TQ_S_OK);
  p.reset();

  char order = 9;
  os->SetByteOrder(3);
  os->GetByteOrder(&order);
  EXPECT_EQ(order, 3) << "the packed encoding stores but ignores the byte order";
  os->WriteUShort(0x0102);
  EXPECT_EQ(Written(os.get()), B({1, 2}));
}

TEST(HexText, BytesAndTextBothWays) {
  char out[16];
  const unsigned char two[] = {0x0A, 0xFF};
  // Two bytes need four digits and a NUL, so 5 is the smallest size that is accepted. Digits come
  // out in lower case.
  ASSERT_EQ(TQBytesToString(two, 2, out, 5), TQ_S_OK);
  EXPECT_STREQ(out, "0aff");
  EXPECT_EQ(TQBytesToString(two, 2, out, 4), TQ_E_INVALIDARG) << "no room for the NUL";
  // Even without any bytes the NUL needs one place.
  ASSERT_EQ(TQBytesToString(two, 0, out, 1), TQ_S_OK);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(TQBytesToString(nullptr, 0, out, 1), TQ_E_INVALIDARG);

  struct Case {
    const char* text;
    TQULONG n;
    TQSTATUS st;
    Bytes bytes;  // what is stored (also before a bad pair)
  };
  // The text length must be exactly twice n, and that is checked first: "123" and "1234" store
  // nothing although they begin with a good pair. Pairs are then converted one at a time, so
  // "12zz" leaves 0x12 behind when the second pair fails. Digits of either case are accepted, a
  // space is not.
  const Case cases[] = {
      {"0AfF", 2, TQ_S_OK, B({0x0A, 0xFF})}, {"", 0, TQ_S_OK, {}},
      {"0g", 1, TQ_E_INVALIDARG, {}},        {"12zz", 2, TQ_E_INVALIDARG, B({0x12})},
      {"123", 2, TQ_E_INVALIDARG, {}},       {"1234", 1, TQ_E_INVALIDARG, {}},
      {"1 ", 1, TQ_E_INVALIDARG, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned char got[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(TQStringToBytes(c.text, got, c.n), c.st);
    EXPECT_EQ(Bytes(got, got + c.bytes.size()), c.bytes);
    // The filler value must survive directly behind the last stored byte, which shows that nothing
    // was written too far or after the bad pair.
    EXPECT_EQ(got[c.bytes.size()], 0xEE);
  }
  EXPECT_EQ(TQStringToBytes(nullptr, nullptr, 0), TQ_E_INVALIDARG);

  TQComPtr<ITQBuffer> buf;
  ASSERT_EQ(TQStringToBuf("00ff10", buf.put()), TQ_S_OK);
  ASSERT_EQ(buf->GetSize(), 3u);
  ASSERT_EQ(TQBufToString(buf.get(), out, sizeof out), TQ_S_OK);
  EXPECT_STREQ(out, "00ff10");
  // Three bytes need six digits and a NUL, so 7 is the minimum.
  EXPECT_EQ(TQBufToString(buf.get(), out, 6), TQ_E_INVALIDARG);
  ASSERT_EQ(TQStringToBuf("", buf.put()), TQ_S_OK);
  // Empty text is valid and gives a buffer of size 0, whereas the malformed texts below leave no
  // buffer.
  EXPECT_EQ(buf->GetSize(), 0u);
  EXPECT_EQ(TQStringToBuf("abc", buf.put()), TQ_E_INVALIDARG);
  EXPECT_FALSE(buf);
  EXPECT_EQ(TQStringToBuf("zz", buf.put()), TQ_E_INVALIDARG);
  EXPECT_FALSE(buf);
  TQComPtr<ITQBuffer> empty(TQCreateBuffer());
  EXPECT_EQ(TQBufToString(empty.get(), out, sizeof out), TQ_E_INVALIDARG) << "no data address";
}

}  // namespace
