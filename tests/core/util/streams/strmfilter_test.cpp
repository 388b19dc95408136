// Filtering, buffering and chaining streams; the session-identifier filter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "streamfakes.h"
#include "tqbuffer.h"
#include "tqstrmfilter.h"

namespace {

using namespace tqtest;

// Exposes the held buffer of a buffering stream.
struct PeekBuffer : TQStream_Buffer {
  using TQStream_Buffer::TQStream_Buffer;
  // The block's whole size, including room not yet written to, so a growth step shows here even
  // when the bytes sent do not fill it. A stream that holds no block yet gives 0.
  TQULONG Capacity() { return buffer_ ? buffer_->GetSize() : 0; }
};

// Copies the held bytes out by the length the stream reports, since the data may contain NULs that
// would cut a plain C string short. A null address means nothing is held and gives an empty
// string.
std::string Held(TQStream_Buffer* s) {
  char* at = nullptr;
  TQULONG n = 0;
  EXPECT_EQ(s->GetAddress(&at, &n), TQ_S_OK);
  return at ? std::string(at, n) : std::string();
}

TEST(StreamFilter, PassesEveryCallThrough) {
  TQComPtr<RecordingStream> down(new RecordingStream);
  // The odd status and kind are values the filter would not produce by itself, so finding them in
  // the GetBuffer result below proves that both came from the downstream.
  down->Answer(0x1234, 7, TQ_S_OK);
  TQComPtr<TQStream_Filter> f(new TQStream_Filter(down.get()));
  EXPECT_EQ(f->Send(5, "abc", 3), TQ_S_OK);
  TQComPtr<ITQBuffer> b(TQCreateBufferFromString("xy"));
  EXPECT_EQ(f->SendBuffer(6, b.get()), TQ_S_OK);
  EXPECT_EQ(f->Flush(), TQ_S_OK);
  EXPECT_EQ(f->Close(), TQ_S_OK);
  TQULONG kind = 0, v = 0;
  ITQBuffer* got = nullptr;
  EXPECT_EQ(f->GetBuffer(&kind, &got), 0x1234u) << "the downstream's status comes back";
  EXPECT_EQ(kind, 7u);
  EXPECT_EQ(f->GetAttributes(41, &v), TQ_S_OK);
  EXPECT_EQ(v, 42u);
  // The recorder lists only data calls here, one for Send and one for SendBuffer. Flush and Close
  // are counted apart and checked as a sum.
  ASSERT_EQ(down->Calls().size(), 2u);
  EXPECT_EQ(down->Calls()[0].flags, 5u);
  // A buffer made from a text counts its terminating NUL, so "xy" arrives as three bytes.
  EXPECT_EQ(down->Calls()[1].bytes, std::string("xy\0", 3));
  EXPECT_EQ(down->Flushes() + down->Closes(), 2);

  // Without a downstream the filter accepts the data and reports success. The outputs start as
  // junk (9, 9 and address 1), so the zeros and the null checked below must have been written by
  // the filter itself.
  TQComPtr<TQStream_Filter> alone(new TQStream_Filter(nullptr));
  kind = v = 9;
  got = reinterpret_cast<ITQBuffer*>(1);
  EXPECT_EQ(alone->Send(0, "a", 1), TQ_S_OK);
  EXPECT_EQ(alone->GetBuffer(&kind, &got), TQ_S_OK);
  EXPECT_EQ(alone->GetAttributes(1, &v), TQ_S_OK);
  EXPECT_EQ(kind + v, 0u);
  EXPECT_EQ(got, nullptr);
  void* p = nullptr;
  // A plain filter keeps no data and therefore does not offer the view on held data that the
  // buffering streams have.
  EXPECT_EQ(alone->QueryInterface(IID_ITQStreamBuffer, &p), TQ_E_NOINTERFACE);
  EXPECT_EQ(alone->QueryInterface(IID_ITQStream, nullptr), TQ_E_POINTER);
}

TEST(StreamBuffer, KeepsACopyOfEverythingSent) {
  TQComPtr<RecordingStream> down(new RecordingStream);
  TQComPtr<PeekBuffer> s(new PeekBuffer(down.get()));
  ASSERT_EQ(s->Send(0, std::string(100, 'a').c_str(), 100), TQ_S_OK);
  // The first block is 2048 bytes plus what the first call needs: 2048 + 100 = 2148.
  EXPECT_EQ(s->Capacity(), 2048u + 100u);
  // 100 of 2148 bytes are used, which leaves 2048. Sending 2100 is just too much and forces the
  // block to grow to 2 * 2148 + 2200 = 6496, where 2200 is the old 100 bytes plus the new 2100.
  ASSERT_EQ(s->Send(0, std::string(2100, 'b').c_str(), 2100), TQ_S_OK);
  EXPECT_EQ(s->Capacity(), 2 * 2148u + 2200u) << "twice the capacity plus what is needed";
  TQComPtr<ITQBuffer> b(TQCreateBufferFromString("z"));
  ASSERT_EQ(s->SendBuffer(0, b.get()), TQ_S_OK);
  std::string expect = std::string(100, 'a') + std::string(2100, 'b') + std::string("z\0", 2);
  EXPECT_EQ(Held(s.get()), expect);
  EXPECT_EQ(down->Text(), expect) << "every call also went downstream";
  // A null address with a non-zero length is refused on both ways in. These calls come after the
  // content checks and must not be moved in front of them without checking the content again.
  EXPECT_EQ(s->Send(0, nullptr, 1), TQ_E_INVALIDARG);
  EXPECT_EQ(s->SendBuffer(0, nullptr), TQ_E_INVALIDARG);
  // The address output starts as junk to show that it is cleared even though the call is refused
  // for its missing length.
  char* at = reinterpret_cast<char*>(1);
  EXPECT_EQ(s->GetAddress(&at, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(at, nullptr);
}

TEST(StreamBuffer, StreamDataThroughItsView) {
  // With no downstream the stream is a plain store, so all that follows concerns the held bytes
  // alone.
  TQComPtr<ITQStream> s(TQCreateStreamBuffer(nullptr));
  ASSERT_TRUE(s);
  TQComPtr<ITQStreamBuffer> view;
  ASSERT_EQ(s->QueryInterface(IID_ITQStreamBuffer, view.put_void()), TQ_S_OK);
  TQULONG n = 9;
  ASSERT_EQ(view->GetStreamDataSize(&n), TQ_S_OK);
  EXPECT_EQ(n, 0u);
  unsigned char out[16] = {};
  EXPECT_EQ(view->GetStreamData(0, out, sizeof out), TQ_S_OK) << "nothing held: nothing copied";

  ASSERT_EQ(s->Send(0, "0123456789", 10), TQ_S_OK);
  ASSERT_EQ(view->GetStreamDataSize(&n), TQ_S_OK);
  EXPECT_EQ(n, 10u);
  // Only four of the ten held bytes are asked for. The fifth byte of the output is still zero from
  // its initializer, so comparing five bytes also shows that nothing was written beyond the
  // request.
  ASSERT_EQ(view->GetStreamData(0, out, 4), TQ_S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), std::string("0123\0", 5));
  EXPECT_EQ(view->GetStreamData(0, nullptr, 4), TQ_E_INVALIDARG);
  EXPECT_EQ(view->GetStreamDataSize(nullptr), TQ_E_INVALIDARG);

  // The view shares the stream's count and finds its way back.
  TQComPtr<ITQStream> back;
  ASSERT_EQ(view->QueryInterface(IID_ITQStream, back.put_void()), TQ_S_OK);
  EXPECT_EQ(back.get(), s.get());
  // Both other references have to go before the last check. If one stayed, the stream would live
  // on through it and the view's own hold would not be tested.
  back.reset();
  s.reset();
  ASSERT_EQ(view->GetStreamDataSize(&n), TQ_S_OK) << "the view keeps the stream alive";
  EXPECT_EQ(n, 10u);
}

// The size of each data call the recorder received, in order. Comparing the whole list checks
// where the batches were cut as well as how many there were.
std::vector<size_t> Batches(RecordingStream& r) {
  std::vector<size_t> v;
  for (auto& s : r.Calls()) v.push_back(s.bytes.size());
  return v;
}

// Data is held until it exceeds the current step, then everything held goes down in one call and
// the step doubles. The sizes used here sit exactly on the step and one byte above it: 4096 waits
// and 4097 goes out, then 8192 waits and 8193 goes out.
TEST(StreamBufferAuto, SendsInDoublingBatches) {
  TQComPtr<RecordingStream> down(new RecordingStream);
  {
    TQComPtr<ITQStream> s(TQCreateStreamBufferAuto(down.get()));
    ASSERT_EQ(s->Send(0, std::string(4096, 'a').c_str(), 4096), TQ_S_OK);
    EXPECT_TRUE(down->Calls().empty());
    ASSERT_EQ(s->Send(0, "b", 1), TQ_S_OK);
    EXPECT_EQ(Batches(*down.get()), (std::vector<size_t>{4097}));
    ASSERT_EQ(s->Send(0, std::string(8192, 'c').c_str(), 8192), TQ_S_OK);
    EXPECT_EQ(down->Calls().size(), 1u) << "the next batch waits for more than 8192 bytes";
    ASSERT_EQ(s->Send(0, "d", 1), TQ_S_OK);
    EXPECT_EQ(Batches(*down.get()), (std::vector<size_t>{4097, 8193}));
    ASSERT_EQ(s->Send(0, "tail", 4), TQ_S_OK);
    // Close reaches the downstream at once while the four tail bytes stay held. They are sent only
    // by the destructor, which is why the stream lives in an inner scope.
    EXPECT_EQ(s->Close(), TQ_S_OK);
    EXPECT_EQ(down->Calls().size(), 2u) << "Close does not flush";
    EXPECT_EQ(down->Closes(), 1);
    // Sending a batch does not remove it from the held copy, so the view reports the bytes already
    // sent together with the unsent tail. The view is declared after the stream and so goes first
    // at the end of the scope, which lets the stream's own release destroy it.
    TQComPtr<ITQStreamBuffer> view;
    ASSERT_EQ(s->QueryInterface(IID_ITQStreamBuffer, view.put_void()), TQ_S_OK);
    TQULONG n = 0;
    view->GetStreamDataSize(&n);
    EXPECT_EQ(n, 4096u + 1 + 8192 + 1 + 4) << "every byte stays visible";
  }
  // Destruction sends the rest as final data and closes once more.
  ASSERT_EQ(down->Calls().size(), 3u);
  EXPECT_EQ(down->Calls()[2].bytes, "tail");
  EXPECT_EQ(down->Calls()[2].flags, TQSTREAM_FINAL_CLOSE);
  // One close came from the explicit call and one from the destructor. An explicit Close without
  // final data does not stop the destructor from ending the stream again.
  EXPECT_EQ(down->Closes(), 2);
  EXPECT_EQ(down->Text().size(), 4096u + 1 + 8192 + 1 + 4);
}

TEST(StreamBufferAuto, StepDoublesWhileBelowTheMaximum) {
  TQComPtr<RecordingStream> down(new RecordingStream);
  // The step starts at 3000 and doubles to 6000 and 12000. Doubling again would give 24000, above
  // the limit of 12345, so it stays at 12000 and is not raised to the limit.
  TQComPtr<TQStream_BufferAuto> s(new TQStream_BufferAuto(down.get(), 3000, 12345));
  std::string chunk(1, 'x');
  // Sending single bytes makes each batch exactly one byte larger than its step. Larger chunks
  // would overshoot by varying amounts and hide the step.
  for (int i = 0; i < 40000; ++i) ASSERT_EQ(s->Send(0, chunk.c_str(), 1), TQ_S_OK);
  EXPECT_EQ(Batches(*down.get()), (std::vector<size_t>{3001, 6001, 12001, 12001}));
  ASSERT_EQ(s->Flush(), TQ_S_OK);
  // The four batches add up to 3001 + 6001 + 12001 + 12001 = 33004, so Flush finds 6996 bytes
  // left. It sends them with flags 0 and without a close, because a flush does not end the stream.
  EXPECT_EQ(down->Calls().back().bytes.size(), 40000u - 33004u);
  EXPECT_EQ(down->Calls().back().flags, 0u);
  EXPECT_EQ(down->Closes(), 0);
}

// Final data is not held back for a full batch: it goes out at once, joined to what was held, with
// the caller's flag. The automatic buffer then calls Close on the downstream itself, for either of
// the two final flags.
TEST(StreamBufferAuto, FinalDataGoesOutAndCloses) {
  for (TQULONG final : {TQSTREAM_FINAL, TQSTREAM_FINAL_CLOSE}) {
    TQComPtr<RecordingStream> down(new RecordingStream);
    {
      TQComPtr<ITQStream> s(TQCreateStreamBufferAuto(down.get()));
      ASSERT_EQ(s->Send(0, "head", 4), TQ_S_OK);
      TQComPtr<ITQBuffer> b(TQCreateBufferFromString("end"));
      ASSERT_EQ(s->SendBuffer(final, b.get()), TQ_S_OK);
      ASSERT_EQ(down->Calls().size(), 1u);
      // Four bytes of "head" from Send plus the four of "end" with its NUL from SendBuffer make
      // eight bytes in a single call.
      EXPECT_EQ(down->Calls()[0].bytes, std::string("headend\0", 8));
      EXPECT_EQ(down->Calls()[0].flags, final);
      EXPECT_EQ(down->Closes(), 1);
      EXPECT_EQ(s->Close(), TQ_S_OK);
      EXPECT_EQ(down->Closes(), 1) << "a Close after final data does nothing";
    }
    EXPECT_EQ(down->Calls().size(), 1u);
    EXPECT_EQ(down->Closes(), 1) << "nor does the destructor";
  }
  // An empty response still ends: final data with nothing held closes the
  // downstream, and so does the destruction of a stream never written.
  TQComPtr<RecordingStream> down(new RecordingStream);
  {
    TQComPtr<ITQStream> s(TQCreateStreamBufferAuto(down.get()));
    // With no bytes held there is no data call to carry the final flag, so the Close call alone
    // tells the downstream that the stream has ended.
    ASSERT_EQ(s->Send(TQSTREAM_FINAL, "", 0), TQ_S_OK);
    EXPECT_EQ(down->Closes(), 1);
    EXPECT_EQ(s->Close(), TQ_S_OK);
  }
  EXPECT_EQ(down->Closes(), 1);
  EXPECT_TRUE(down->Calls().empty());
  { TQComPtr<ITQStream> unused(TQCreateStreamBufferAuto(down.get())); }
  // The recorder is shared with the block above: one close came from the empty final send and the
  // second comes from the unused stream's destructor.
  EXPECT_EQ(down->Closes(), 2);
}

TEST(StreamChain, FinalDataThroughAChainOfFilters) {
  // filter -> buffer -> automatic buffer -> recorder
  TQComPtr<RecordingStream> down(new RecordingStream);
  TQComPtr<ITQStream> autoBuf(TQCreateStreamBufferAuto(down.get()));
  TQComPtr<ITQStream> buf(TQCreateStreamBuffer(autoBuf.get()));
  TQComPtr<TQStream_Filter> front(new TQStream_Filter(buf.get()));
  ASSERT_EQ(front->Send(0, "one ", 4), TQ_S_OK);
  // The first piece waits in the automatic buffer at the end of the chain. The final flag has to
  // pass through both streams in front unchanged to release it, and the recorder then sees both
  // pieces as one call.
  ASSERT_EQ(front->Send(TQSTREAM_FINAL, "two", 3), TQ_S_OK);
  ASSERT_EQ(down->Calls().size(), 1u);
  EXPECT_EQ(down->Calls()[0].bytes, "one two");
  EXPECT_EQ(down->Calls()[0].flags, TQSTREAM_FINAL);
  EXPECT_EQ(down->Closes(), 1);
  EXPECT_EQ(front->Close(), TQ_S_OK);
  EXPECT_EQ(buf->Close(), TQ_S_OK);
  // The streams are let go from front to back, so each destructor runs while the test still holds
  // the streams behind it, and an extra close from one of them would show in the count.
  front.reset();
  buf.reset();
  autoBuf.reset();
  EXPECT_EQ(down->Closes(), 1) << "Close after final data does nothing anywhere along the chain";
  EXPECT_EQ(down->Calls().size(), 1u);
}

TEST(StreamChain, CloseAfterFinalDataDoesNothingOnEveryPassingStream) {
  // One row per stream class, so that the same checks run on each. The function pointer returns
  // ITQStream*, and a lambda converts to it only if its return type is exactly that, hence the
  // spelled-out type on the rows that use new directly.
  struct Kind {
    const char* name;
    ITQStream* (*make)(ITQStream*);
  };
  const Kind kinds[] = {
      {"filter", [](ITQStream* d) -> ITQStream* { return new TQStream_Filter(d); }},
      {"buffer", [](ITQStream* d) { return TQCreateStreamBuffer(d); }},
      {"chain", [](ITQStream* d) -> ITQStream* { return new TQStream_Chain(d); }},
  };
  for (const auto& k : kinds) {
    for (bool asBuffer : {false, true}) {
      for (TQULONG final : {TQSTREAM_FINAL, TQSTREAM_FINAL_CLOSE}) {
        SCOPED_TRACE(std::string(k.name) + (asBuffer ? " SendBuffer " : " Send ") + std::to_string(final));
        TQComPtr<RecordingStream> down(new RecordingStream);
        TQComPtr<ITQStream> s(k.make(down.get()));
        // This early Close shows that closing is forwarded as long as no final data was sent. It
        // also leaves the count at 1, the value the last check compares with.
        ASSERT_EQ(s->Close(), TQ_S_OK);
        EXPECT_EQ(down->Closes(), 1) << "before final data Close goes downstream";
        TQComPtr<ITQBuffer> b(TQCreateBufferFromString("end"));
        ASSERT_EQ(asBuffer ? s->SendBuffer(final, b.get()) : s->Send(final, "end", 3), TQ_S_OK);
        ASSERT_EQ(down->Calls().size(), 1u);
        EXPECT_EQ(down->Calls()[0].flags, final);
        EXPECT_EQ(s->Close(), TQ_S_OK);
        s.reset();
        // The one close counted is still the early one. The final flag by itself adds none, and
        // neither the later Close nor the destructor was passed on.
        EXPECT_EQ(down->Closes(), 1);
      }
    }
  }
}

// The token appears twice, in a cookie header and in a link in the body. Only the header line may
// go, so the expected text below still has the link.
const char kPage[] = "HTTP/1.0 200 OK\r\n"
                     "Set-Cookie: tq_session_id_=4711; path=/\r\n"
                     "Content-Type: text/html\r\n"
                     "\r\n"
                     "<a href=\"x?tq_session_id_=4711\">";
const char kPageFiltered[] = "HTTP/1.0 200 OK\r\n"
                             "Content-Type: text/html\r\n"
                             "\r\n"
                             "<a href=\"x?tq_session_id_=4711\">";

TEST(SessionFilter, DropsCookieLinesThatSetTheSessionId) {
  // If changed is false the filter must return null, and kept is not looked at. Otherwise kept is
  // the exact text that must remain.
  struct Case {
    const char* name;
    std::string in;
    bool changed;
    std::string kept;
  };
  // A line is dropped with its newline if it starts with the cookie-setting name, in upper or
  // lower case, and has the token anywhere after it. "A: 1\nset-cookie:tq_session_id_=9\nB: 2\n"
  // becomes "A: 1\nB: 2\n". The name must begin the line, so X-Set-Cookie stays.
  const Case cases[] = {
      {"a page with one session line", kPage, true, kPageFiltered},
      {"no token", "HTTP/1.0 200 OK\r\nSet-Cookie: a=1\r\n\r\nbody", false, ""},
      {"token outside a cookie-setting line", "Cookie: tq_session_id_=1\r\nX: tq_session_id_\n", false, ""},
      {"lower-case name, no space", "A: 1\nset-cookie:tq_session_id_=9\nB: 2\n", true, "A: 1\nB: 2\n"},
      {"upper-case name, wide spacing", "SET-COOKIE: \t tq_session_id_=9\r\nB: 2\r\n", true, "B: 2\r\n"},
      {"token later on the line", "Set-Cookie: lang=de; tq_session_id_=1\nB\n", true, "B\n"},
      {"every such line", "Set-Cookie: tq_session_id_=1\nX\nset-cookie: tq_session_id_=2\nY", true, "X\nY"},
      {"the last line without newline", "A\nSet-Cookie: tq_session_id_=1", true, "A\n"},
      {"only a session line", "Set-Cookie: tq_session_id_=1\r\n", true, ""},
      {"token at the very start", "tq_session_id_=1 and more text here", false, ""},
      {"a header that only ends like the cookie one", "X-Set-Cookie: tq_session_id_=1\n", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The filter writes into the text it is given, so each case works on its own copy and c.in
    // remains for comparison.
    std::string text = c.in;
    TQComPtr<ITQBuffer> out(FilterSessionID(text.data(), static_cast<TQULONG>(text.size())));
    // Null means there was nothing to drop and the caller's text still stands. Text that is
    // dropped entirely gives a real buffer of size 0 instead, so callers must keep the two results
    // apart.
    if (!c.changed) {
      EXPECT_FALSE(out);
      EXPECT_EQ(text, c.in) << "the text is left as it was";
      continue;
    }
    ASSERT_TRUE(out);
    ASSERT_EQ(out->GetSize(), c.kept.size());
    if (!c.kept.empty()) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out->GetAddress()), out->GetSize()), c.kept);
      EXPECT_EQ(text.substr(0, c.kept.size()), c.kept) << "compacted in place";
    } else {
      EXPECT_EQ(out->GetAddress(), nullptr) << "everything dropped: an empty buffer";
    }
  }
  EXPECT_EQ(FilterSessionID(nullptr, 4), nullptr);
}

TEST(SessionFilter, FindSessionNeedsRoomAfterTheToken) {
  // The token is 14 bytes long and a match needs at least two more bytes behind it. Here it starts
  // at offset 2 and again later, and the search has to stop at the first.
  char text[] = "xxtq_session_id_=1tq_session_id_ab";
  int n = static_cast<int>(std::strlen(text));
  EXPECT_EQ(findsession(text, n), text + 2) << "the first occurrence";
  char exact[] = "tq_session_id_ab";  // 16 bytes: 15 after the first byte
  EXPECT_EQ(findsession(exact, 16), exact);
  EXPECT_EQ(findsession(exact, 15), nullptr) << "15 bytes or fewer are never searched";
  char shortTail[] = "xtq_session_id_a";  // one byte after the token
  // The length is 16 again, so the text is searched, but the match at offset 1 leaves only one
  // byte behind it. The room is counted from the match and not from the start of the text.
  EXPECT_EQ(findsession(shortTail, 16), nullptr);
  EXPECT_EQ(findsession(nullptr, 100), nullptr);
}

TEST(StreamChain, KeepsAReplayableCopyWithoutSessionLines) {
  TQComPtr<RecordingStream> down(new RecordingStream);
  TQComPtr<TQStream_Chain> s(new TQStream_Chain(down.get()));
  std::string page = kPage;
  ASSERT_EQ(s->Send(0, page.data(), static_cast<TQULONG>(page.size())), TQ_S_OK);
  EXPECT_EQ(page, kPage) << "the caller's bytes are not changed";
  std::string onlyCookie = "Set-Cookie: tq_session_id_=1\r\n";
  // Filtering leaves nothing of this chunk. It still goes downstream, but the chain gets no entry
  // for it.
  ASSERT_EQ(s->Send(0, onlyCookie.data(), static_cast<TQULONG>(onlyCookie.size())), TQ_S_OK);
  TQComPtr<ITQBuffer> plain(TQCreateBufferFromString("tail"));
  ASSERT_EQ(s->SendBuffer(0, plain.get()), TQ_S_OK);
  TQComPtr<ITQBuffer> cookie(TQCreateBufferFromString("set-cookie: tq_session_id_=2\nkeep"));
  ASSERT_EQ(s->SendBuffer(0, cookie.get()), TQ_S_OK);
  EXPECT_EQ(down->Text(), std::string(kPage) + onlyCookie + std::string("tail\0", 5) +
                              std::string("set-cookie: tq_session_id_=2\nkeep\0", 34))
      << "the downstream sees everything unfiltered";
  // The kept copy of a caller's buffer is filtered apart from the original, as the filter's
  // compacting in place would otherwise show up here.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(cookie->GetAddress())), "set-cookie: tq_session_id_=2\nkeep");

  TQComPtr<TQBufferChain> chain;
  ASSERT_EQ(s->GetChain(chain.put()), TQ_S_OK);
  ASSERT_NE(chain.get(), nullptr);
  TQComPtr<RecordingStream> replay(new RecordingStream);
  // Streaming out twice shows that a replay uses nothing up. Four chunks were sent and three were
  // kept, so two rounds make six calls.
  for (int round = 0; round < 2; ++round) ASSERT_EQ(chain->StreamOut(replay.get()), TQ_S_OK);
  std::string once = std::string(kPageFiltered) + std::string("tail\0", 5) + std::string("keep\0", 5);
  EXPECT_EQ(replay->Text(), once + once) << "the chain replays, without the session lines";
  ASSERT_EQ(replay->Calls().size(), 6u) << "a chunk that was only a session line is not kept";
  EXPECT_EQ(chain->StreamOut(nullptr), TQ_E_INVALIDARG);
  chain.reset();
  EXPECT_EQ(s->GetChain(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(s->Send(0, nullptr, 1), TQ_E_INVALIDARG);
}

TEST(BufferChain, GrowsPastItsFirstCapacity) {
  TQComPtr<TQBufferChain> chain(new TQBufferChain);
  TQComPtr<ITQBuffer> b(TQCreateBufferFromString("x"));
  // The same buffer is appended each time, which gives 801 entries and 801 references on one
  // object. The last check relies on that number.
  for (int i = 0; i < 801; ++i) ASSERT_EQ(chain->Append(0, b.get()), TQ_S_OK) << i;
  EXPECT_EQ(chain->Append(0, nullptr), TQ_E_INVALIDARG);
  // The cast picks the overload that takes raw bytes, since a bare nullptr would not name its
  // type.
  EXPECT_EQ(chain->Append(0, static_cast<const unsigned char*>(nullptr), 1), TQ_E_INVALIDARG);
  const unsigned char raw[] = {1, 2};
  ASSERT_EQ(chain->Append(0, raw, 2), TQ_S_OK);
  TQComPtr<RecordingStream> r(new RecordingStream);
  chain->StreamOut(r.get());
  // 801 buffers and one raw piece make 802 calls, so the two refused appends left no entry behind.
  ASSERT_EQ(r->Calls().size(), 802u);
  EXPECT_EQ(r->Calls().back().bytes, std::string("\1\2", 2));
  // Detaching hands the test's own reference to the raw pointer, and Release gives it up. What
  // remains is the chain's 801, and raw_b must not be used after this.
  ITQBuffer* raw_b = b.detach();
  EXPECT_EQ(raw_b->Release(), 801u) << "the chain holds every buffer";  // raw: the count is checked
}

}  // namespace
