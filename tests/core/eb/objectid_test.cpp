// Bean object identifiers: the block, hash, comparison, printing, copies and
// reading from streams.
#include <cstring>
#include <string>
#include <vector>

#include "ebfixture.h"
#include "tqbuffer.h"
#include "tqbytes.h"
#include "tqstream.h"

namespace {

using ebtest::kClass;

// Checks the byte block behind a bean identifier and the calls that hash, compare, print, copy and
// read it. One helper turns an identifier into bytes through a packed output stream and the other
// reads bytes into a fresh identifier, so a test can compare exact bytes or change them in
// between. The block is 16 GUID bytes, then 24 header bytes ending in a 4-byte key length, then
// the key, so a key of k bytes gives 40 + k in all. Comparison is also run against a class whose
// methods fail, to see which status comes back.
std::vector<unsigned char> Serialized(ITQEBObjectId* id) {
  TQComPtr<ITQOutputStream> os;
  EXPECT_EQ(TQCreateOutputStream(TQSTREAM_PACKED, os.put()), TQ_S_OK);
  EXPECT_EQ(id->Serialize(os.get()), TQ_S_OK);
  TQComPtr<ITQBuffer> buf;
  EXPECT_EQ(os->ToBuffer(buf.put()), TQ_S_OK);
  std::vector<unsigned char> out;
  if (buf && buf->GetAddress()) out.assign(buf->GetAddress(), buf->GetAddress() + buf->GetSize());
  return out;
}

// The status of the read goes out through st instead of being asserted here, because some callers
// pass cut or altered bytes and expect a failure. The identifier is returned in either case.
TQComPtr<TQEBObjectId> Unserialized(const std::vector<unsigned char>& bytes, TQSTATUS* st) {
  TQComPtr<ITQInputStream> is;
  EXPECT_EQ(TQCreateInputStream(TQSTREAM_PACKED, bytes.data(), TQULONG(bytes.size()), is.put()), TQ_S_OK);
  TQComPtr<TQEBObjectId> id(new TQEBObjectId());
  *st = id->Unserialize(is.get());
  return id;
}

TEST(EbObjectId, ZeroGuidHomeIdIsThe41ByteGoldenBlock) {
  GUID zero{};
  const unsigned char key = 1;
  TQEBObjectId id(&zero, 0, 0, 0, 0, &key, 1);
  std::vector<unsigned char> golden(41, 0);
  // Byte 39 is the low byte of the big-endian key length and byte 40 is the key itself. All else
  // is zero, so the byte sum is 1 + 1 = 2, the hash expected below.
  golden[39] = 1;
  golden[40] = 1;
  EXPECT_EQ(Serialized(&id), golden);
  TQULONG hash = 0;
  EXPECT_EQ(id.Hash(&hash), TQ_S_OK);
  EXPECT_EQ(hash, 2u);
  TQULONG size = 0;
  EXPECT_EQ(id.GetKeySize(&size), TQ_S_OK);
  // The size counts everything after the 16 GUID bytes: 41 - 16 = 25, that is 24 header bytes and
  // one key byte.
  EXPECT_EQ(size, 25u);
}

TEST(EbObjectId, BlockIsBigEndianWithTheGuidInNetworkOrder) {
  const unsigned char key[] = {0xAA, 0xBB};
  // Each number has four different bytes, so a swapped byte order or two exchanged fields would
  // show in the block. The type lands in bytes 20 to 23, flags1 in 24 to 27, flags2 in 28 to 31,
  // the store id in 32 to 35 and the key length in 36 to 39.
  TQEBObjectId id(&kClass, 2, 0x01020304, 0x05060708, 0x090A0B0C, key, 2);
  std::vector<unsigned char> expect = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45,
                                       0x67, 0x89, 0xab, 0xcd, 0xef, 0,    0,    0,    0,    0,    0,
                                       0,    2,    1,    2,    3,    4,    5,    6,    7,    8,    9,
                                       10,   11,   12,   0,    0,    0,    2,    0xAA, 0xBB};
  EXPECT_EQ(Serialized(&id), expect);
  unsigned char* k = nullptr;
  TQULONG n = 0;
  EXPECT_EQ(id.GetKey(&k, &n), TQ_S_OK);
  ASSERT_EQ(n, 26u);
  // GetKey gives the block from offset 16 on, header included, and not just the two caller bytes:
  // 24 + 2 = 26.
  EXPECT_EQ(0, std::memcmp(k, expect.data() + 16, 26));
  GUID g{};
  EXPECT_EQ(id.GetGUID(&g), TQ_S_OK);
  EXPECT_EQ(g, kClass);
}

TEST(EbObjectId, KeyLengthZeroHasNoStoreKey) {
  const unsigned char key = 7;
  // The length decides, not the pointer: a null key and a valid one with length 0 must give the
  // same 40-byte block.
  for (const unsigned char* k : {static_cast<const unsigned char*>(nullptr), &key}) {
    TQEBObjectId id(&kClass, 1, 0, 0, 0, k, 0);
    EXPECT_EQ(id.BlockSize(), 40u);
    // Both outputs start with values the call has to overwrite, so a GetStoreKey that returned
    // success without writing them would fail the checks.
    unsigned char* sk = &const_cast<unsigned char&>(key);
    TQULONG n = 99;
    EXPECT_EQ(id.GetStoreKey(&sk, &n), TQ_S_OK);
    EXPECT_EQ(sk, nullptr);
    EXPECT_EQ(n, 0u);
    TQULONG size = 0;
    id.GetKeySize(&size);
    EXPECT_EQ(size, 24u);
  }
}

TEST(EbObjectId, RoundTripComparesEqualWithTheSameHash) {
  const unsigned char key[] = "session-text";
  // sizeof takes in the terminating NUL, so the key is 13 bytes long and holds a zero byte that
  // must survive the trip.
  TQEBObjectId a(&kClass, 1, 6, 7, 8, key, sizeof key);
  TQSTATUS st = 1;
  TQComPtr<TQEBObjectId> b = Unserialized(Serialized(&a), &st);
  ASSERT_EQ(st, TQ_S_OK);
  // The two hashes start out different and the result starts non-zero, so calls that wrote nothing
  // could not pass.
  TQULONG ha = 0, hb = 1, r = 1;
  a.Hash(&ha);
  b->Hash(&hb);
  EXPECT_EQ(ha, hb);
  EXPECT_EQ(a.Compare(b.get(), &r), TQ_S_OK);
  EXPECT_EQ(r, 0u);
  char eq = 0;
  EXPECT_EQ(b->Equals(&a, &eq), TQ_S_OK);
  EXPECT_EQ(eq, 1);
  TQULONG type = 0, f1 = 0, f2 = 0, sid = 0;
  b->GetType(&type);
  b->GetFlags1(&f1);
  b->GetFlags2(&f2);
  b->GetStoreId(&sid);
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(f1, 6u);
  EXPECT_EQ(f2, 7u);
  EXPECT_EQ(sid, 8u);
}

// The hash is the plain byte sum modulo 2^32 for every length and byte
// value, across the word steps and the folds of long keys.
TEST(EbObjectId, HashIsTheByteSumAtEveryLength) {
  // Three bytes more than the longest length, because the shifted sum reads from index 3 up to n +
  // 2. The values run from 243 to 255, high enough to make partial sums grow fast.
  std::vector<unsigned char> bytes(70003);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(255 - (i * 7) % 13);
  // The lengths sit just below, at and above 8, 16 and 1024, where summing in words or in blocks
  // would pass from full steps to leftover bytes.
  for (std::size_t n : {0, 1, 7, 8, 9, 15, 16, 41, 1023, 1024, 1025, 2049, 70000}) {
    SCOPED_TRACE(n);
    TQULONG plain = 0, shifted = 0;
    for (std::size_t i = 0; i < n; ++i) plain += bytes[i];
    for (std::size_t i = 3; i < n + 3; ++i) shifted += bytes[i];
    EXPECT_EQ(TQEBByteSum(bytes.data(), n), plain);
    EXPECT_EQ(TQEBByteSum(bytes.data() + 3, n), shifted) << "from an odd address";
  }
  // 17000000 * 255 is 4335000000, which passes 2^32 and leaves 40032704. Up to 16843009 bytes of
  // 0xFF would still fit without wrapping.
  std::vector<unsigned char> ones(17000000, 0xFF);
  EXPECT_EQ(TQEBByteSum(ones.data(), ones.size()), TQULONG(std::uint64_t(ones.size()) * 255)) << "wraps at 2^32";
  // The other 297 bytes are zero. The length 300 is 0x012C, so the header adds 1 + 44 to the sum;
  // the hash covers the whole block and not the key alone.
  const unsigned char key[300] = {9, 200, 255};
  TQEBObjectId id(&kClass, 1, 0, 0, 0, key, sizeof key);
  TQULONG h = 0;
  id.Hash(&h);
  std::vector<unsigned char> block = Serialized(&id);
  TQULONG plain = 0;
  for (unsigned char b : block) plain += b;
  EXPECT_EQ(h, plain);
}

TEST(EbObjectId, EqualByteSumsWithOtherFlags2AreToldApart) {
  const unsigned char key = 1;
  // flags1 and flags2 swapped: the same bytes in another order, so the same sum.
  TQEBObjectId a(&kClass, 0, 1, 2, 0, &key, 1);
  TQEBObjectId b(&kClass, 0, 2, 1, 0, &key, 1);
  TQULONG ha = 0, hb = 0, r = 0;
  a.Hash(&ha);
  b.Hash(&hb);
  // Must hold before the comparison means anything: with unequal hashes the result could come from
  // the hash alone, and the order of the bytes would go untested.
  ASSERT_EQ(ha, hb);
  EXPECT_EQ(a.Compare(&b, &r), TQ_S_OK);
  EXPECT_NE(r, 0u);
  char eq = 1;
  EXPECT_EQ(a.Equals(&b, &eq), TQ_S_OK);
  EXPECT_EQ(eq, 0);
}

TEST(EbObjectId, CompareFollowsHashThenGuidThenKeySize) {
  const unsigned char k1 = 1, k2[] = {1, 0};
  TQEBObjectId a(&kClass, 0, 0, 0, 0, &k1, 1);
  TQEBObjectId big(&kClass, 0, 0, 0, 0, k2, 2);  // hash differs by the length byte
  TQULONG r = 0;
  a.Compare(&big, &r);
  TQULONG ha = 0, hb = 0;
  a.Hash(&ha);
  big.Hash(&hb);
  // The result is the unsigned difference of the hashes. Length and key add 1 + 1 for a and 2 + 1
  // + 0 for big, so ha - hb is -1, which wraps to 0xFFFFFFFF.
  EXPECT_EQ(r, ha - hb);
  EXPECT_EQ(a.Compare(nullptr, &r), TQ_E_FAIL);
  EXPECT_EQ(a.Compare(&big, nullptr), TQ_E_FAIL);
  EXPECT_EQ(a.Compare(&a, &r), TQ_S_OK);
  EXPECT_EQ(r, 0u);
}

// An identifier whose Hash fails: Equals reports the failure and leaves the
// flag alone.
class FailingId : public TQObjectImpl<TQQI_STANDARD, ITQObjectId> {
 public:
  TQSTATUS Serialize(ITQOutputStream*) override { return TQ_E_FAIL; }
  TQSTATUS Unserialize(ITQInputStream*) override { return TQ_E_FAIL; }
  // The one method with a status of its own, so that a caller passing on a failure shows that it
  // came from Hash and not from another method here.
  TQSTATUS Hash(TQULONG*) override { return TQ_E_NOCLASS; }
  TQSTATUS Compare(ITQObjectId*, TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS Equals(ITQObjectId*, char*) override { return TQ_E_FAIL; }
  TQSTATUS PrettyPrint(char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetGUID(GUID*) override { return TQ_E_FAIL; }
  TQSTATUS GetKey(unsigned char**, TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS GetKeyWithCopy(unsigned char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetKeySize(TQULONG*) override { return TQ_E_FAIL; }
};

TEST(EbObjectId, EqualsReturnsTheComparisonFailure) {
  const unsigned char key = 1;
  TQEBObjectId a(&kClass, 0, 0, 0, 0, &key, 1);
  FailingId other;
  // Neither 0 nor 1, so any answer written to the flag would be noticed.
  char flag = 42;
  // The status is the one from the other identifier's Hash. Had Equals handed the work to the
  // other side's Compare or Equals, it would have been TQ_E_FAIL.
  EXPECT_EQ(a.Equals(&other, &flag), TQ_E_NOCLASS);
  EXPECT_EQ(flag, 42);
  EXPECT_EQ(a.Equals(nullptr, &flag), TQ_E_FAIL);
  EXPECT_EQ(a.Equals(&other, nullptr), TQ_E_FAIL);
}

TEST(EbObjectId, PrettyPrintWholeAndCut) {
  const unsigned char key[] = {0xde, 0xad};
  TQEBObjectId id(&kClass, 1, 1, 2, 3, key, 2);
  char line[512];
  ASSERT_EQ(id.PrettyPrint(line, sizeof line), TQ_S_OK);
  std::string text = line;
  char addr[32];
  // The '@' and the comma enclose the digits, so an address cut to fewer digits does not match.
  std::snprintf(addr, sizeof addr, "@%lx,", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(&id)));
  EXPECT_NE(text.find(addr), std::string::npos) << text;  // the full-width address
  TQULONG hash = 0;
  id.Hash(&hash);
  // The GUID and the key are printed in upper-case hexadecimal, the numbers in decimal, and the
  // type as a word. The expected hash comes from the identifier itself, so this test does not
  // depend on its value.
  EXPECT_NE(
      text.find("GUID={12345678-9ABC-DEF0-0123-456789ABCDEF}, m_type=SESSION, m_hash=" + std::to_string(hash) +
                "l, m_flags1=1, m_flags2=2, m_storeid=3, storeKeyLen=2\n\t\tKeyStr = DEAD"),
      std::string::npos)
      << text;
  char small[10];
  ASSERT_EQ(id.PrettyPrint(small, sizeof small), TQ_S_OK);
  // Nine characters and the NUL fill the 10 bytes exactly. A short buffer cuts the text and still
  // gives TQ_S_OK; only a null buffer or size 0 is refused.
  EXPECT_STREQ(small, "ObjectId*");
  EXPECT_EQ(id.PrettyPrint(nullptr, 10), TQ_E_INVALIDARG);
  EXPECT_EQ(id.PrettyPrint(small, 0), TQ_E_INVALIDARG);
}

// 64 bytes is the longest key printed in full, as 128 digits. One byte more and a fixed word takes
// the place of the digits, while the call still succeeds.
TEST(EbObjectId, PrettyPrintKeysOf64And65Bytes) {
  std::vector<unsigned char> key(65, 0xAB);
  TQEBObjectId id64(&kClass, 2, 0, 0, 0, key.data(), 64);
  // Type 7 has no word of its own and prints as UNKNOWN.
  TQEBObjectId id65(&kClass, 7, 0, 0, 0, key.data(), 65);
  char line[1024];
  ASSERT_EQ(id64.PrettyPrint(line, sizeof line), TQ_S_OK);
  std::string digits;
  for (int i = 0; i < 64; ++i) digits += "AB";
  EXPECT_NE(std::string(line).find("storeKeyLen=64\n\t\tKeyStr = " + digits), std::string::npos) << line;
  EXPECT_NE(std::string(line).find("m_type=ENTITY"), std::string::npos);
  ASSERT_EQ(id65.PrettyPrint(line, sizeof line), TQ_S_OK);
  EXPECT_NE(std::string(line).find("KeyStr = storeKeyTooLarge"), std::string::npos);
  EXPECT_NE(std::string(line).find("m_type=UNKNOWN"), std::string::npos);
}

TEST(EbObjectId, CopyStatuses) {
  const unsigned char key[] = {1, 2, 3};
  TQEBObjectId id(&kClass, 1, 0, 0, 0, key, 3);
  unsigned char buf[64];
  // Each row is a buffer size and the status expected from the two copy calls. GetKeyWithCopy
  // needs 24 + 3 = 27 bytes and GetStoreKeyWithCopy only the 3 key bytes. They report a short
  // buffer differently: TQ_E_FAIL from the first, TQ_E_INVALIDARG from the second.
  struct Case {
    TQULONG size;
    TQSTATUS key;
    TQSTATUS storeKey;
  } cases[] = {
      {0, TQ_E_INVALIDARG, TQ_E_INVALIDARG},
      {2, TQ_E_FAIL, TQ_E_INVALIDARG},
      {3, TQ_E_FAIL, TQ_S_OK},
      {26, TQ_E_FAIL, TQ_S_OK},
      {27, TQ_S_OK, TQ_S_OK},
      {64, TQ_S_OK, TQ_S_OK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(id.GetKeyWithCopy(buf, c.size), c.key) << c.size;
    EXPECT_EQ(id.GetStoreKeyWithCopy(buf, c.size), c.storeKey) << c.size;
  }
  EXPECT_EQ(id.GetKeyWithCopy(nullptr, 64), TQ_E_INVALIDARG);
  EXPECT_EQ(id.GetStoreKeyWithCopy(nullptr, 64), TQ_E_INVALIDARG);
  ASSERT_EQ(id.GetStoreKeyWithCopy(buf, 3), TQ_S_OK);
  EXPECT_EQ(0, std::memcmp(buf, key, 3));
  // Null out-pointers of the getters.
  EXPECT_EQ(id.GetType(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(id.IsStateless(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(id.GetFlags1(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(id.GetGUID(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(id.GetKey(nullptr, nullptr), TQ_E_INVALIDARG);
  // Unlike the getters above, Hash takes a null pointer and reports success.
  EXPECT_EQ(id.Hash(nullptr), TQ_S_OK);
}

TEST(EbObjectId, QueryInterfaceAnswersItsFaces) {
  TQComPtr<TQEBObjectId> id(new TQEBObjectId());
  for (const GUID* iid :
       {&IID_IUnknown, &IID_ITQObject, &IID_ITQSerializable, &IID_ITQObjectId, &IID_ITQEBObjectId}) {
    // Declared inside the loop so that the reference from each query is released before the next
    // one.
    TQComPtr<IUnknown> face;
    ASSERT_EQ(id->QueryInterface(*iid, face.put_void()), TQ_S_OK);
  }
  void* p = nullptr;
  EXPECT_EQ(id->QueryInterface(IID_ITQEBRot, &p), TQ_E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(id->QueryInterface(IID_ITQObject, nullptr), TQ_E_POINTER);
}

TEST(EbObjectId, UnserializeRefusesLengthsBeyondTheStream) {
  const unsigned char key[] = {9, 9, 9, 9};
  TQEBObjectId a(&kClass, 1, 0, 0, 0, key, 4);
  std::vector<unsigned char> bytes = Serialized(&a);
  struct Case {
    // How many of the 44 serialized bytes the stream gets: 40 up to the end of the length field
    // and 4 of key.
    std::size_t keep;
    // The key length written over bytes 36 to 39. Added to 40 in 32 bits, 0xFFFFFFF0 would wrap to
    // 24 and 0xFFFFFFFF to 39, so a bounds check on such a sum would let them through.
    TQULONG n;
    TQSTATUS st;
  } cases[] = {
      {44, 4, TQ_S_OK},              // whole
      {43, 4, TQ_E_FAIL},            // one key byte short
      {39, 4, TQ_E_FAIL},            // the header short
      {44, 0xFFFFFFF0u, TQ_E_FAIL},  // a length no stream holds: nothing allocated
      {44, 0xFFFFFFFFu, TQ_E_FAIL},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> b(bytes.begin(), bytes.begin() + c.keep);
    // The length field ends at byte 39, so it can be written only when at least 40 bytes are kept;
    // the 39-byte row is left as cut.
    if (c.keep >= 40) tqbytes::put32(&b[36], c.n);
    TQSTATUS st = 1;
    TQComPtr<TQEBObjectId> id = Unserialized(b, &st);
    EXPECT_EQ(st, c.st) << c.keep << " " << c.n;
  }
}

}  // namespace
