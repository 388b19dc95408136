/*
 * Checks a plain buffer, which is allocated once, and a growable buffer with a write cursor. The
 * plain buffer shows its data, a header in front of it and its marshalled form through separate
 * interfaces that share one object and one reference count. Many tests therefore change the buffer
 * through one interface and look at the result through another. The growable tests follow
 * capacity, content and cursor while appends and cursor moves enlarge the block. Where a repeated
 * allocation must be reported, a capture object redirects the library's log lines to a list for as
 * long as it lives.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tqbuffer.h"
#include "tqobject.h"
#include "core/util/messages/tqutillog.h"

namespace {

// At file scope because the log sink is a plain function that gets only the two numbers and has no
// way to reach a test's own object.
std::vector<std::pair<TQULONG, TQULONG>> g_lines;
void record(TQULONG id, TQULONG type) { g_lines.emplace_back(id, type); }

// Records the core library's log lines for the life of a test.
class LogCapture {
 public:
  // Clears what an earlier test left before the sink is installed. All captures share the one
  // list, so a second one alive at the same time would wipe the first one's lines.
  LogCapture() {
    g_lines.clear();
    prev_ = TQUtilSetLogSink(record);
  }
  // Puts the earlier sink back even if an ASSERT leaves the test early.
  ~LogCapture() { TQUtilSetLogSink(prev_); }
  const std::vector<std::pair<TQULONG, TQULONG>>& lines() const { return g_lines; }

 private:
  TQUtilLogSink prev_;
};

template <class I>
TQComPtr<I> face(IUnknown* obj) {
  TQComPtr<I> p;
  EXPECT_EQ(obj->QueryInterface(I::tq_iid(), p.put_void()), TQ_S_OK);
  return p;
}

TEST(Buffer, FromStringHoldsTextAndNul) {
  TQComPtr<ITQBuffer> b(TQCreateBufferFromString("abc"));
  ASSERT_TRUE(b);
  ASSERT_EQ(b->GetSize(), 4u);
  EXPECT_EQ(std::memcmp(b->GetAddress(), "abc\0", 4), 0);
  EXPECT_EQ(b->GetAddress()[4], 0);  // the NUL behind the data

  // A null text gives a buffer with no block at all. That differs from an empty text, which has a
  // block of size 1 for its NUL.
  TQComPtr<ITQBuffer> empty(TQCreateBufferFromString(nullptr));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->GetSize(), 0u);
  EXPECT_EQ(empty->GetAddress(), nullptr);
}

TEST(Buffer, AllocOnceAndZeroSize) {
  LogCapture log;
  TQComPtr<ITQBuffer> b(TQCreateBuffer());
  // Allocating zero bytes still makes a block, holding only the NUL behind the data, so the
  // address is not null and the one allocation is used up.
  ASSERT_EQ(b->Alloc(0), TQ_S_OK);
  ASSERT_NE(b->GetAddress(), nullptr);
  EXPECT_EQ(b->GetAddress()[0], 0);
  EXPECT_TRUE(log.lines().empty());

  // Creating from a text already allocates, so the Alloc below is the second one. It must leave
  // address, size and content alone and log a single warning.
  TQComPtr<ITQBuffer> c(TQCreateBufferFromString("xy"));
  unsigned char* first = c->GetAddress();
  EXPECT_EQ(c->Alloc(100), TQ_E_NOCLASS);
  EXPECT_EQ(c->GetAddress(), first);
  EXPECT_EQ(c->GetSize(), 3u);
  EXPECT_STREQ(reinterpret_cast<char*>(c->GetAddress()), "xy");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], std::make_pair(TQ_MSG_UTIL_ALLOCTWICE, TQ_EVENT_WARNING));
}

TEST(Buffer, SetDataChecks) {
  TQComPtr<ITQBuffer> b(TQCreateBuffer());
  unsigned char src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(b->SetData(src, 2), TQ_E_FAIL);  // no data yet
  ASSERT_EQ(b->Alloc(4), TQ_S_OK);
  // The fill pattern differs from the source bytes, so a refused call that had copied something
  // would show.
  std::memset(b->GetAddress(), 0xEE, 4);
  EXPECT_EQ(b->SetData(nullptr, 1), TQ_E_INVALIDARG);
  EXPECT_EQ(b->SetData(src, 5), TQ_E_INVALIDARG);
  EXPECT_EQ(b->GetAddress()[0], 0xEE);  // nothing copied
  EXPECT_EQ(b->SetData(src, 0), TQ_S_OK);
  EXPECT_EQ(b->SetData(src, 4), TQ_S_OK);
  EXPECT_EQ(std::memcmp(b->GetAddress(), src, 4), 0);
  EXPECT_EQ(b->GetAddress()[4], 0);
}

TEST(Buffer, HeaderSitsInFrontOfData) {
  TQComPtr<ITQBuffer> b(TQCreateBuffer());
  auto pkt = face<ITQPacket>(b.get());
  tagTQMessageHdr h{{0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u}};
  EXPECT_EQ(pkt->GetHeader(), nullptr);
  EXPECT_EQ(pkt->SetHeader(&h), TQ_E_NOCLASS);
  ASSERT_EQ(b->Alloc(3), TQ_S_OK);
  EXPECT_EQ(pkt->SetHeader(nullptr), TQ_E_POINTER);
  ASSERT_EQ(pkt->SetHeader(&h), TQ_S_OK);
  // The header is four 32-bit values, 16 bytes, and ends exactly where the data begins. Until the
  // block is allocated there is no header to read or set.
  EXPECT_EQ(reinterpret_cast<unsigned char*>(pkt->GetHeader()) + 16, b->GetAddress());
  EXPECT_EQ(std::memcmp(b->GetAddress() - 16, &h, 16), 0);
}

// A buffer made from a text has its header too: zeroed, aligned as an
// allocated block, in front of the data, and settable.  Texts of every
// length, the empty one included, keep their bytes and the NUL behind.
TEST(Buffer, FromStringHasAHeaderInFrontOfItsText) {
  // The lengths cover the empty text, both sides of the 16-byte header size, and blocks far larger
  // than that.
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 1000u, 70000u}) {
    const std::string text(len, 'q');
    TQComPtr<ITQBuffer> b(TQCreateBufferFromString(text.c_str()));
    ASSERT_TRUE(b);
    auto pkt = face<ITQPacket>(b.get());
    auto* header = reinterpret_cast<unsigned char*>(pkt->GetHeader());
    ASSERT_NE(header, nullptr) << len;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(header) % alignof(std::max_align_t), 0u) << len;
    EXPECT_EQ(header + 16, b->GetAddress());
    const unsigned char zeros[16] = {};
    EXPECT_EQ(std::memcmp(header, zeros, 16), 0) << len;
    ASSERT_EQ(b->GetSize(), len + 1);
    EXPECT_EQ(std::memcmp(b->GetAddress(), text.c_str(), len + 1), 0) << len;
    EXPECT_EQ(b->GetAddress()[len + 1], 0) << len;
    tagTQMessageHdr h{{1u, 2u, 3u, 4u}};
    ASSERT_EQ(pkt->SetHeader(&h), TQ_S_OK);
    EXPECT_EQ(std::memcmp(header, &h, 16), 0);
    EXPECT_EQ(std::memcmp(b->GetAddress(), text.c_str(), len + 1), 0) << "the header write stays in front";
  }
}

// Raw references: the one count behind every face is what is checked.
TEST(Buffer, FacesShareOneCount) {
  // The queries raise the count from 1 to 4, for the buffer, marshal, packet and IUnknown
  // pointers. The refused query must add nothing, so the releases count down 3, 2, 1, 0.
  ITQBuffer* b = TQCreateBuffer();
  ITQMarshal* m = nullptr;
  ITQPacket* p = nullptr;
  ASSERT_EQ(b->QueryInterface(IID_ITQMarshal, reinterpret_cast<void**>(&m)), TQ_S_OK);
  ASSERT_EQ(m->QueryInterface(IID_ITQPacket, reinterpret_cast<void**>(&p)), TQ_S_OK);
  void* unk = nullptr;
  ASSERT_EQ(p->QueryInterface(IID_IUnknown, &unk), TQ_S_OK);
  EXPECT_EQ(unk, static_cast<void*>(b));
  void* none = &unk;
  EXPECT_EQ(b->QueryInterface(IID_ITQValList, &none), TQ_E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(b->QueryInterface(IID_ITQBuffer, nullptr), TQ_E_POINTER);
  EXPECT_EQ(static_cast<IUnknown*>(unk)->Release(), 3u);
  EXPECT_EQ(p->Release(), 2u);
  EXPECT_EQ(m->Release(), 1u);
  EXPECT_EQ(b->Release(), 0u);
}

TEST(Buffer, MarshalIsTheDataAlone) {
  TQComPtr<ITQBuffer> empty(TQCreateBuffer());
  auto em = face<ITQMarshal>(empty.get());
  TQULONG n = 99;
  unsigned char out[16] = {};
  // A buffer without a block has nothing to marshal, which is a failure and not a size of 0.
  EXPECT_EQ(em->MarshalSize(&n), TQ_E_FAIL);
  EXPECT_EQ(em->Marshal(out), TQ_E_FAIL);
  EXPECT_EQ(em->MarshalSize(nullptr), TQ_E_INVALIDARG);

  TQComPtr<ITQBuffer> b(TQCreateBufferFromString("hello"));
  auto m = face<ITQMarshal>(b.get());
  ASSERT_EQ(m->MarshalSize(&n), TQ_S_OK);
  EXPECT_EQ(n, 6u);
  ASSERT_EQ(m->Marshal(out), TQ_S_OK);
  EXPECT_EQ(std::memcmp(out, "hello", 6), 0);
  EXPECT_EQ(m->Unmarshal(out, 6), TQ_E_FAIL);  // already has data

  // Unmarshalling allocates the block itself, so it works only on a buffer that has none.
  ASSERT_EQ(em->Unmarshal(out, 6), TQ_S_OK);
  EXPECT_EQ(empty->GetSize(), 6u);
  EXPECT_STREQ(reinterpret_cast<char*>(empty->GetAddress()), "hello");
  // This buffer has data by now, yet the answer is the bad-argument status, so the pointer is
  // checked before the existing block.
  EXPECT_EQ(em->Unmarshal(nullptr, 1), TQ_E_INVALIDARG);
}

TEST(Buffer, MarshalBufferStaysInsideTheTarget) {
  TQComPtr<ITQBuffer> b(TQCreateBufferFromString("abc"));  // 4 bytes
  auto m = face<ITQMarshal>(b.get());
  TQComPtr<ITQBuffer> target(TQCreateBuffer());
  EXPECT_EQ(m->MarshalBuffer(target.get(), 0), TQ_E_FAIL);  // no data address
  EXPECT_EQ(m->MarshalBuffer(nullptr, 0), TQ_E_FAIL);
  ASSERT_EQ(target->Alloc(6), TQ_S_OK);
  std::memset(target->GetAddress(), '.', 6);
  EXPECT_EQ(m->MarshalBuffer(target.get(), 3), TQ_E_FAIL);  // 3 + 4 > 6
  // This offset lies beyond the end of the target. Working out the room left as 6 - 9 in unsigned
  // arithmetic would wrap round to a huge number, so such an offset has to be caught.
  EXPECT_EQ(m->MarshalBuffer(target.get(), 9), TQ_E_FAIL);
  // 2 + 4 = 6 fits exactly, and the two dots in front must survive.
  ASSERT_EQ(m->MarshalBuffer(target.get(), 2), TQ_S_OK);
  EXPECT_EQ(std::memcmp(target->GetAddress(), "..abc\0", 6), 0);

  // UnmarshalBuffer takes the source's bytes from the offset on.
  TQComPtr<ITQBuffer> src(TQCreateBufferFromString("0123"));
  TQComPtr<ITQBuffer> dst(TQCreateBuffer());
  auto dm = face<ITQMarshal>(dst.get());
  EXPECT_EQ(dm->UnmarshalBuffer(src.get(), 6), TQ_E_FAIL);  // at or past the end of 5 bytes
  EXPECT_EQ(dm->UnmarshalBuffer(src.get(), 5), TQ_E_FAIL);
  EXPECT_EQ(dm->UnmarshalBuffer(nullptr, 0), TQ_E_FAIL);
  ASSERT_EQ(dm->UnmarshalBuffer(src.get(), 2), TQ_S_OK);
  EXPECT_EQ(dst->GetSize(), 3u);
  EXPECT_EQ(std::memcmp(dst->GetAddress(), "23\0", 3), 0);
}

TEST(GrowableBuffer, AllocAndAppends) {
  LogCapture log;
  TQComPtr<ITQGrowableBuffer> g(TQCreateGrowableBuffer());
  unsigned char x = 'x';
  // Raw bytes and strings are refused until a block exists, unlike the number appends, which make
  // one themselves.
  EXPECT_EQ(g->AppendBytes(&x, 1), TQ_E_FAIL);  // needs a block first
  EXPECT_EQ(g->AppendString(nullptr), TQ_E_FAIL);
  ASSERT_EQ(g->Alloc(10), TQ_S_OK);
  // Each allocation adds 64 spare bytes, so 10 gives 74. GetSize is the capacity here, while
  // GetContentSize tells how much has been written.
  EXPECT_EQ(g->GetSize(), 74u);
  EXPECT_EQ(g->GetContentSize(), 0u);
  EXPECT_EQ(g->Alloc(10), TQ_E_FAIL);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].first, TQ_MSG_UTIL_ALLOCTWICE);

  // Numbers are stored high byte first. Both kind letters used here give the same bytes.
  ASSERT_EQ(g->AppendLong('l', 0x01020304u), TQ_S_OK);
  ASSERT_EQ(g->AppendLong('b', 0x01020304u), TQ_S_OK);
  ASSERT_EQ(g->AppendShort(0, 0xA1B2), TQ_S_OK);
  // Once a block exists, a null string is accepted and appended as a single NUL, the lone 0 in the
  // expected bytes.
  ASSERT_EQ(g->AppendString(nullptr), TQ_S_OK);
  ASSERT_EQ(g->AppendString(const_cast<char*>("hi")), TQ_S_OK);
  const unsigned char want[] = {1, 2, 3, 4, 1, 2, 3, 4, 0xA1, 0xB2, 0, 'h', 'i', 0};
  ASSERT_EQ(g->GetContentSize(), sizeof want);
  EXPECT_EQ(std::memcmp(g->GetAddress(), want, sizeof want), 0);
  EXPECT_EQ(g->GetCursorAddress(), g->GetAddress() + sizeof want);

  void* p = nullptr;
  EXPECT_EQ(g->QueryInterface(IID_ITQBuffer, &p), TQ_S_OK);
  TQComPtr<ITQBuffer> asBuffer(static_cast<ITQBuffer*>(p));  // p stays set: the refused query must clear it
  EXPECT_EQ(g->QueryInterface(IID_ITQPacket, &p), TQ_E_NOIFACE_ALT);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(g->QueryInterface(IID_ITQBuffer, nullptr), TQ_E_INVALIDARG);
}

TEST(GrowableBuffer, GrowthKeepsContentAndCursor) {
  TQComPtr<ITQGrowableBuffer> g(TQCreateGrowableBuffer());
  // The typed appends allocate a block themselves.
  ASSERT_EQ(g->AppendShort(0, 0x0102), TQ_S_OK);
  EXPECT_EQ(g->GetSize(), 66u);
  std::vector<unsigned char> big(200);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i);
  // 2 + 200 = 202 bytes do not fit into 66, so the block grows to the needed size plus 64 again,
  // 266.
  ASSERT_EQ(g->AppendBytes(big.data(), 200), TQ_S_OK);
  EXPECT_EQ(g->GetSize(), 202u + 64u);
  EXPECT_EQ(g->GetContentSize(), 202u);
  EXPECT_EQ(g->GetAddress()[0], 1);
  EXPECT_EQ(std::memcmp(g->GetAddress() + 2, big.data(), 200), 0);
  EXPECT_EQ(g->GetAddress()[g->GetSize()], 0);  // NUL behind the capacity

  // Moving back further than the start stops at the start and still succeeds.
  EXPECT_EQ(g->OffsetCursor(-100000), TQ_S_OK);
  EXPECT_EQ(g->GetCursorAddress(), g->GetAddress());
  ASSERT_EQ(g->OffsetCursor(300), TQ_S_OK);  // past the end: grows
  // The content size follows the cursor: it is 300 although only 202 bytes were ever written.
  EXPECT_EQ(g->GetContentSize(), 300u);
  EXPECT_EQ(g->GetSize(), 300u + 64u);
  // The cursor stood at the start when the block grew, so growth must copy the old block and not
  // just the part in front of the cursor.
  EXPECT_EQ(std::memcmp(g->GetAddress() + 2, big.data(), 200), 0);

  unsigned char ab[2] = {'a', 'b'};
  // SetData starts again from the front, so the content shrinks from 300 to 2 bytes.
  ASSERT_EQ(g->SetData(ab, 2), TQ_S_OK);
  EXPECT_EQ(g->GetContentSize(), 2u);
}

}  // namespace
