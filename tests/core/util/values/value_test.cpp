/*
 * Checks the binary form, copying and clearing of tagTQVAL values. A table pairs values with their
 * expected big-endian bytes: four 16-bit header words, type code first, then a payload that
 * depends on the type. The table test writes each value, compares, reads the bytes back and writes
 * again, and also tries truncated input. The other tests cover what a round trip cannot show: null
 * payloads, overlong lengths, object references, who frees a payload, and the blob length kept in
 * the header. Ownership mistakes surface through reference counts or the sanitizers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "tqobject.h"
#include "tqvallist.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Turns pairs of hex digits into bytes, skipping spaces between groups. Each group needs an even
// number of digits, because p moves two characters at a time and a lone last digit would carry it
// past the terminator.
Bytes hex(const char* text) {
  Bytes out;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(static_cast<unsigned char>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
    p += 2;
  }
  return out;
}

// Works in two passes: a null buffer makes TQVALWrite return the size only, and the second call
// fills a vector of exactly that size. Both calls must report the same count.
Bytes write(tagTQVAL* v) {
  Bytes out(TQVALWrite(v, nullptr));
  TQULONG n = TQVALWrite(v, out.data());
  EXPECT_EQ(n, out.size());
  return out;
}

tagTQVAL make(TQUSHORT vt) {
  tagTQVAL v{};
  v.vt = vt;
  return v;
}

// An object that does not marshal.
class Plain final : public TQObjectImpl<TQQI_STANDARD, ITQObject> {};

// These payloads have static storage because the table keeps bare pointers to them after cases()
// has returned.
char g_text[] = "hi";
// The second character does not fit in 16 bits, so the expected bytes prove that each character
// travels as four bytes: 0001 F600.
wchar_t g_wide[] = {L'a', 0x1F600, 0};
unsigned char g_block[] = {0xDE, 0xAD, 0xBE};
// Every byte differs, so a field written in the wrong byte order or position changes the expected
// form.
GUID g_guid{0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};

struct Case {
  const char* name;
  tagTQVAL val;
  const char* bytes;
};

std::vector<Case> cases() {
  std::vector<Case> c;
  auto add = [&](const char* name, tagTQVAL v, const char* b) { c.push_back({name, v, b}); };
  add("empty", make(TQVT_EMPTY), "0000 0000 0000 0000");
  add("null", make(TQVT_NULL), "0001 0000 0000 0000");
  {
    auto v = make(TQVT_I2);
    v.iVal = -2;
    add("i2", v, "0002 0000 0000 0000 FFFE");
  }
  // Flag bits other than the borrowed one travel; the reserved words travel.
  {
    auto v = make(0x2000 | TQVT_I4);
    v.lVal = 5;
    v.wReserved3 = 0xABCD;
    add("i4 with flag and reserved", v, "2003 0000 0000 ABCD 0000 0005");
  }
  {
    auto v = make(TQVT_R4);
    // 1.5 is 1.1 in binary: sign 0, biased exponent 127 and the top fraction bit set, which gives
    // 3FC00000.
    v.fltVal = 1.5f;
    add("r4", v, "0004 0000 0000 0000 3FC0 0000");
  }
  {
    auto v = make(TQVT_R8);
    v.dblVal = -2.0;
    add("r8", v, "0005 0000 0000 0000 C000 0000 0000 0000");
  }
  {
    auto v = make(TQVT_ERROR);
    v.codeVal = 0x8024000D;
    add("error", v, "000A 0000 0000 0000 8024 000D");
  }
  {
    auto v = make(TQVT_BOOL);
    v.boolVal = -1;
    add("bool", v, "000B 0000 0000 0000 FFFF");
  }
  {
    auto v = make(TQVT_I1);
    // The non-zero value matters: if a payload were written for this code, the form would grow
    // beyond its eight header bytes.
    v.cVal = 0x7F;
    add("i1 has no payload", v, "0010 0000 0000 0000");
  }
  {
    auto v = make(TQVT_UI1);
    v.bVal = 0xFF;
    add("ui1 has no payload", v, "0011 0000 0000 0000");
  }
  {
    auto v = make(TQVT_UI2);
    v.uiVal = 0x1234;
    add("ui2", v, "0012 0000 0000 0000 1234");
  }
  {
    auto v = make(TQVT_UI4);
    v.ulVal = 0xCAFEBABE;
    add("ui4", v, "0013 0000 0000 0000 CAFE BABE");
  }
  {
    auto v = make(TQVT_I8);
    v.llVal = -1;
    add("i8 has no payload", v, "0014 0000 0000 0000");
  }
  {
    auto v = make(TQVT_UI8);
    v.ullVal = 7;
    add("ui8 has no payload", v, "0015 0000 0000 0000");
  }
  {
    auto v = make(TQVT_PTR);
    // Any non-null address will do, since the expected form ends after the header.
    v.pvoidVal = &c;
    add("ptr has no payload", v, "0018 0000 0000 0000");
  }
  {
    auto v = make(TQVT_LPSTR | TQVT_BORROWED);
    // The written length leaves out the terminator: "hi" gives 0000 0002 and then 68 69.
    v.pstrVal = g_text;
    add("string (borrowed flag not written)", v, "001E 0000 0000 0000 0000 0002 6869");
  }
  add("null string", make(TQVT_LPSTR), "001E 0000 0000 0000 0000 0000");
  {
    auto v = make(TQVT_LPWSTR | TQVT_BORROWED);
    v.pwstrVal = g_wide;
    add("wide string", v, "001F 0000 0000 0000 0000 0002 0000 0061 0001 F600");
  }
  add("null wide string", make(TQVT_LPWSTR), "001F 0000 0000 0000 0000 0000");
  {
    auto v = make(TQVT_BLOB | TQVT_BORROWED);
    v.pbyteVal = g_block;
    TQVALSetBLOBSize(&v, 3);
    add("blob", v, "0041 0003 0000 0000 0000 0003 DEAD BE");
  }
  {
    auto v = make(TQVT_BLOB);
    // The size lives in the header words, so 0007 is still written there, while the payload length
    // is 0 because there is no data pointer.
    TQVALSetBLOBSize(&v, 7);
    add("null blob", v, "0041 0007 0000 0000 0000 0000");
  }
  {
    auto v = make(TQVT_CLSID | TQVT_BORROWED);
    v.puuid = &g_guid;
    add("guid in network order", v, "0048 0000 0000 0000 0102 0304 0506 0708 090A 0B0C 0D0E 0F10");
  }
  // A null GUID still takes its full 16 bytes, as zeros, so the form stays 24 bytes long.
  add("null guid", make(TQVT_CLSID), "0048 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000");
  add("null object", make(TQVT_UNKNOWN), "000D 0000 0000 0000 00");
  return c;
}

TEST(Value, BinaryFormOfEveryTypeCode) {
  for (auto& c : cases()) {
    SCOPED_TRACE(c.name);
    Bytes want = hex(c.bytes);
    EXPECT_EQ(TQVALWrite(&c.val, nullptr), want.size());
    ASSERT_EQ(write(&c.val), want);

    // Read back, then write again: the same bytes.
    tagTQVAL back;
    // Filling the target with junk shows that TQVALRead neither depends on nor frees what was
    // there before; leftover bytes would also spoil the second write.
    std::memset(&back, 0x5A, sizeof back);
    ASSERT_EQ(TQVALRead(&back, want.data(), static_cast<TQULONG>(want.size())), want.size());
    // What was read owns its storage, so the flag must be clear for TQVALClear to free it.
    EXPECT_EQ(back.vt & TQVT_BORROWED, 0);
    EXPECT_EQ(write(&back), want);
    TQVALClear(&back);

    // Every shorter prefix is refused and allocates nothing.
    for (std::size_t n = 0; n < want.size(); ++n) {
      tagTQVAL t{};
      EXPECT_EQ(TQVALRead(&t, want.data(), static_cast<TQULONG>(n)), 0u) << "prefix " << n;
    }
  }
  EXPECT_EQ(TQVALWrite(nullptr, nullptr), 0u);
  unsigned char b[8] = {};
  EXPECT_EQ(TQVALRead(nullptr, b, 8), 0u);
}

TEST(Value, ReadBackOfNullsAndNarrowCodes) {
  tagTQVAL v;
  Bytes b = hex("001E 0000 0000 0000 0000 0000");
  ASSERT_EQ(TQVALRead(&v, b.data(), 12), 12u);
  ASSERT_NE(v.pstrVal, nullptr);  // a null string reads back empty
  EXPECT_STREQ(v.pstrVal, "");
  TQVALClear(&v);

  b = hex("001F 0000 0000 0000 0000 0000");
  ASSERT_EQ(TQVALRead(&v, b.data(), 12), 12u);
  ASSERT_NE(v.pwstrVal, nullptr);
  EXPECT_EQ(v.pwstrVal[0], 0);
  TQVALClear(&v);

  b = hex("0041 0007 0000 0000 0000 0000");
  ASSERT_EQ(TQVALRead(&v, b.data(), 12), 12u);
  // With no data pointer there is nothing to free, so v is reused below without a clear.
  EXPECT_EQ(v.pbyteVal, nullptr);
  EXPECT_EQ(TQVALGetBLOBSize(&v), 7u);  // the header's reserved words stay

  b = hex("0048 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000");
  ASSERT_EQ(TQVALRead(&v, b.data(), 24), 24u);
  ASSERT_NE(v.puuid, nullptr);
  EXPECT_EQ(*v.puuid, GUID_NULL);
  TQVALClear(&v);

  b = hex("0010 0000 0000 0000 FFFF");  // trailing bytes are not part of an i1
  ASSERT_EQ(TQVALRead(&v, b.data(), 10), 8u);
  // The FFFF after the header must not leak into the value: 8 of the 10 bytes are consumed and the
  // payload is zero.
  EXPECT_EQ(v.ullVal, 0u);

  // A block's length is the one that came with its bytes, whatever the header says.
  b = hex("0041 FFFF 0000 0000 0000 0002 0102");
  ASSERT_EQ(TQVALRead(&v, b.data(), 14), 14u);
  EXPECT_EQ(TQVALGetBLOBSize(&v), 2u);
  TQVALClear(&v);
}

TEST(Value, StatedLengthPastTheInputFails) {
  // The lengths are picked to defeat 32-bit arithmetic as well as simple checks. A count of
  // 0x40000001 wide characters times 4 wraps to 4, exactly the bytes present, and 0xFFFFFFFF plus
  // the 12 bytes before the data wraps to 11.
  for (const char* bad : {"001E 0000 0000 0000 0000 0005 6162", "001F 0000 0000 0000 4000 0001 0000 0000",
                          "0041 0000 0000 0000 FFFF FFFF 00", "000D 0000 0000 0000 01 0000 0009 0102"}) {
    SCOPED_TRACE(bad);
    Bytes b = hex(bad);
    tagTQVAL v{};
    EXPECT_EQ(TQVALRead(&v, b.data(), static_cast<TQULONG>(b.size())), 0u);
  }
}

TEST(Value, ObjectsTravelAsBuffers) {
  // An object without a marshalling face: flag 0, reads back null.
  TQComPtr<Plain> plain(new Plain());
  tagTQVAL v = make(TQVT_UNKNOWN);
  // The value only borrows the pointer here: no reference is added, so v must not be cleared in
  // this test.
  v.punkVal = plain.get();
  Bytes b = write(&v);
  EXPECT_EQ(b, hex("000D 0000 0000 0000 00"));
  plain.reset();

  // A buffer marshals its data; it reads back as a TQBuffer holding them.
  TQComPtr<ITQBuffer> buf(TQCreateBufferFromString("ab"));
  v.punkVal = buf.get();
  b = write(&v);
  // Flag 1, then the length 3, since the buffer made from "ab" includes the terminator.
  EXPECT_EQ(b, hex("000D 0000 0000 0000 01 0000 0003 616200"));
  buf.reset();

  tagTQVAL back;
  ASSERT_EQ(TQVALRead(&back, b.data(), static_cast<TQULONG>(b.size())), b.size());
  ASSERT_NE(back.punkVal, nullptr);
  TQComPtr<ITQBuffer> got;
  ASSERT_EQ(back.punkVal->QueryInterface(IID_ITQBuffer, got.put_void()), TQ_S_OK);
  EXPECT_EQ(got->GetSize(), 3u);
  EXPECT_STREQ(reinterpret_cast<char*>(got->GetAddress()), "ab");
  // This reference goes first so that the value holds the last one when it is cleared.
  got.reset();
  TQVALClear(&back);  // drops the value's reference: the buffer dies (LeakSanitizer checks)
}

TEST(Value, CopyRulesAndFailures) {
  tagTQVAL a = make(TQVT_I4), b{};
  EXPECT_EQ(TQVALCopy(nullptr, &b), TQ_E_INVALIDARG);
  EXPECT_EQ(TQVALCopy(&a, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(TQVALCopy(&a, &a), TQ_E_INVALIDARG);
  // These codes sit in the gaps around the supported ones, such as 64 and 66 on either side of the
  // blob code 65; a copy must refuse them rather than treat them as a neighbour.
  for (TQUSHORT code : {6, 7, 12, 25, 64, 66, 73, 0x1FFF}) {
    tagTQVAL s = make(code);
    EXPECT_EQ(TQVALCopy(&s, &b), TQ_E_FAIL) << code;
  }

  // Deep copy of a borrowed string: own storage, borrowed flag cleared,
  // destination's reserved words kept.
  tagTQVAL s = make(0x4000 | TQVT_LPSTR | TQVT_BORROWED);
  s.pstrVal = g_text;
  s.wReserved3 = 9;
  tagTQVAL d{};
  d.wReserved3 = 4;
  ASSERT_EQ(TQVALCopy(&s, &d), TQ_S_OK);
  EXPECT_EQ(d.vt, 0x4000 | TQVT_LPSTR);
  EXPECT_NE(d.pstrVal, g_text);
  EXPECT_STREQ(d.pstrVal, "hi");
  EXPECT_EQ(d.wReserved3, 4);
  TQVALClear(&d);

  // A block sets the destination's length words.
  s = make(TQVT_BLOB);
  // The source lacks the borrowed flag although it points at a static array, so s is never
  // cleared; the wide string and GUID below follow the same rule.
  s.pbyteVal = g_block;
  TQVALSetBLOBSize(&s, 3);
  d = tagTQVAL{};
  ASSERT_EQ(TQVALCopy(&s, &d), TQ_S_OK);
  EXPECT_EQ(TQVALGetBLOBSize(&d), 3u);
  EXPECT_EQ(std::memcmp(d.pbyteVal, g_block, 3), 0);
  EXPECT_NE(d.pbyteVal, g_block);
  TQVALClear(&d);

  s = make(TQVT_LPWSTR);
  s.pwstrVal = g_wide;
  ASSERT_EQ(TQVALCopy(&s, &d), TQ_S_OK);
  EXPECT_EQ(std::wcscmp(d.pwstrVal, g_wide), 0);
  TQVALClear(&d);

  s = make(TQVT_CLSID);
  s.puuid = &g_guid;
  ASSERT_EQ(TQVALCopy(&s, &d), TQ_S_OK);
  EXPECT_EQ(*d.puuid, g_guid);
  TQVALClear(&d);

  // Objects: one more reference, dropped again by clearing (raw: the count
  // is checked).
  ITQBuffer* buf = TQCreateBuffer();
  s = make(TQVT_UNKNOWN);
  s.punkVal = buf;
  ASSERT_EQ(TQVALCopy(&s, &d), TQ_S_OK);
  // Creation counts 1, the copy 2 and this call 3. The Release below undoes this call, clearing d
  // drops the copy's reference, and the last Release reaches 0.
  EXPECT_EQ(buf->AddRef(), 3u);
  buf->Release();
  TQVALClear(&d);
  EXPECT_EQ(buf->Release(), 0u);
}

// Payloads are blocks of the global allocator both ways: a copy's payload
// is freed with delete[] by its new owner, and a payload made with new[] is
// freed by TQVALClear (AddressSanitizer reports a mismatch otherwise).
TEST(Value, PayloadsBelongToTheGlobalAllocator) {
  tagTQVAL s = make(TQVT_LPSTR | TQVT_BORROWED);
  s.pstrVal = g_text;
  tagTQVAL d{};
  ASSERT_EQ(TQVALCopy(&s, &d), TQ_S_OK);
  // The payload is freed by hand, so d must not be passed to TQVALClear afterwards.
  delete[] d.pstrVal;

  const unsigned char form[] = {0, 0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 7, 8};
  tagTQVAL r{};
  ASSERT_EQ(TQVALRead(&r, form, sizeof form), TQULONG(sizeof form));
  ASSERT_NE(r.pbyteVal, nullptr);
  delete[] r.pbyteVal;

  tagTQVAL owned = make(TQVT_LPSTR);
  owned.pstrVal = new char[3]{'o', 'k', 0};
  EXPECT_EQ(TQVALClear(&owned), TQ_S_OK);
  tagTQVAL id = make(TQVT_CLSID);
  // Allocated as an unsigned char array rather than as a GUID, so that the allocation matches the
  // way TQVALClear frees it.
  id.puuid = reinterpret_cast<GUID*>(new unsigned char[sizeof(GUID)]());
  EXPECT_EQ(TQVALClear(&id), TQ_S_OK);
}

TEST(Value, ClearFreesOnlyOwnedStorage) {
  char stack_text[] = "on the stack";
  tagTQVAL v = make(TQVT_LPSTR | TQVT_BORROWED);
  v.pstrVal = stack_text;
  v.wReserved1 = 3;
  EXPECT_EQ(TQVALClear(&v), TQ_S_OK);  // freeing would be caught by AddressSanitizer
  tagTQVAL zero{};
  // Clearing zeroes the whole structure, including the type code, the reserved words and the
  // borrowed pointer.
  EXPECT_EQ(std::memcmp(&v, &zero, sizeof v), 0);
  EXPECT_EQ(TQVALClear(nullptr), TQ_S_OK);

  ITQBuffer* buf = TQCreateBuffer();  // raw: the value's reference is handed over and counted
  buf->AddRef();
  v = make(TQVT_UNKNOWN);
  v.punkVal = buf;
  TQVALClear(&v);
  EXPECT_EQ(buf->Release(), 0u);
}

TEST(Value, BlobSizeHelpers) {
  tagTQVAL v = make(TQVT_BLOB);
  ASSERT_EQ(TQVALSetBLOBSize(&v, 0x12345), TQ_S_OK);
  // The size is split into 16-bit halves, low half first: 0x12345 becomes 0x2345 and 0x1.
  EXPECT_EQ(v.wReserved1, 0x2345);
  EXPECT_EQ(v.wReserved2, 0x1);
  EXPECT_EQ(TQVALGetBLOBSize(&v), 0x12345u);
  tagTQVAL w = make(TQVT_I4);
  // The 5 must not be taken for a size: on a value that is not a blob, the getter returns 0 and
  // the setter refuses.
  w.wReserved1 = 5;
  EXPECT_EQ(TQVALSetBLOBSize(&w, 1), TQ_E_INVALIDARG);
  EXPECT_EQ(TQVALSetBLOBSize(nullptr, 1), TQ_E_INVALIDARG);
  EXPECT_EQ(TQVALGetBLOBSize(&w), 0u);
  EXPECT_EQ(TQVALGetBLOBSize(nullptr), 0u);
}

}  // namespace
