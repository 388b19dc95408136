// Frames written from a value list that another thread grows meanwhile: each
// writer sizes the list and writes it under one hold, so a frame holds one
// whole state of the list, read back as it was written, and nothing is
// written past the frame's room.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "programs/engine/enginewire.h"
#include "tqbytes.h"
#include "tqvallist.h"

namespace {

using Bytes = std::vector<unsigned char>;
namespace wire = tqengine::wire;

// The number of entries of a list read back from a frame's list bytes, or
// -1 when they do not read as a list; the grown entries ("g<n>") must come
// without a gap.
long Entries(ITQValList* list) {
  if (list == nullptr) return -1;
  long n = 0;
  char key[32];
  for (;; ++n) {
    std::snprintf(key, sizeof key, "g%ld", n);
    if (list->GetValByRef(key, nullptr) != TQ_S_OK) break;
  }
  return n;
}

// A writer that finds the list changed again every time it sizes it gives
// up with TQ_E_BUFTOOSMALL, having written nothing past its room.
constexpr long kRefused = -2;
long Refused(TQSTATUS st) { return st == TQ_E_BUFTOOSMALL ? kRefused : -1; }

struct Writer {
  const char* what;
  // Writes `list` the writer's way and reads the result back: the grown
  // entries it holds, or -1.
  std::function<long(ITQValList* list)> write_and_read;
};

long ReadFrameBody(const Bytes& frame, const std::function<long(unsigned char*, std::size_t)>& read) {
  if (frame.size() < 4 || tqbytes::get32(frame.data()) != frame.size() - 4) return -1;
  Bytes body(frame.begin() + 4, frame.end());
  return read(body.data(), body.size());
}

TEST(EngineWireGrowingList, EveryFrameHoldsOneWholeStateOfTheList) {
  const Writer writers[] = {
      {"WriteFrame",
       [](ITQValList* list) -> long {
         Bytes frame;
         if (const TQSTATUS st = wire::WriteFrame(list, &frame); st != TQ_S_OK) return Refused(st);
         TQComPtr<ITQValList> read;
         std::size_t used = 0;
         if (wire::ReadFrame(frame.data(), frame.size(), 0xFFFFFFFFu, read.put(), &used) != TQ_S_OK ||
             used != frame.size())
           return -1;
         return Entries(read.get());
       }},
      {"WriteRequestFrame",
       [](ITQValList* list) -> long {
         Bytes frame;
         if (const TQSTATUS st = wire::WriteRequestFrame("comp", 3, list, &frame); st != TQ_S_OK)
           return Refused(st);
         return ReadFrameBody(frame, [](unsigned char* body, std::size_t size) -> long {
           std::string name;
           TQULONG flags = 0;
           TQComPtr<ITQValList> in;
           if (wire::ReadRequest(body, size, &name, &flags, in.put()) != TQ_S_OK || name != "comp" || flags != 3)
             return -1;
           return Entries(in.get());
         });
       }},
      {"WriteAnswerFrame",
       [](ITQValList* list) -> long {
         Bytes frame;
         if (const TQSTATUS st = wire::WriteAnswerFrame(0x1234, list, &frame); st != TQ_S_OK) return Refused(st);
         return ReadFrameBody(frame, [](unsigned char* body, std::size_t size) -> long {
           TQSTATUS status = 0;
           TQComPtr<ITQValList> out(TQCreateValList());
           if (wire::ReadAnswer(body, size, &status, out.get()) != TQ_S_OK || status != 0x1234) return -1;
           return Entries(out.get());
         });
       }},
      {"MakeRequest",
       [](ITQValList* list) -> long {
         TQComPtr<ITQValList> request;
         if (const TQSTATUS st = wire::MakeRequest("comp", 3, list, request.put()); st != TQ_S_OK)
           return Refused(st);
         std::string name;
         TQULONG flags = 0;
         TQComPtr<ITQValList> in;
         if (wire::OpenRequest(request.get(), &name, &flags, in.put()) != TQ_S_OK) return -1;
         return Entries(in.get());
       }},
      {"MakeAnswer",
       [](ITQValList* list) -> long {
         TQComPtr<ITQValList> answer;
         if (const TQSTATUS st = wire::MakeAnswer(7, list, answer.put()); st != TQ_S_OK) return Refused(st);
         TQSTATUS status = 0;
         TQComPtr<ITQValList> out(TQCreateValList());
         if (wire::OpenAnswer(answer.get(), &status, out.get()) != TQ_S_OK || status != 7) return -1;
         return Entries(out.get());
       }},
  };
  // Entries big enough that one added while a frame is sized outgrows the
  // room at once.
  const std::string value(512, 'v');
  for (const Writer& w : writers) {
    TQComPtr<ITQValList> list(TQCreateValList());
    std::atomic<long> added{0};
    std::atomic<bool> stop{false};
    std::thread grower([&] {
      char key[32];
      while (!stop.load(std::memory_order_relaxed) && added.load() < 4000) {
        std::snprintf(key, sizeof key, "g%ld", added.load());
        list->SetValString(key, value.c_str());
        added.fetch_add(1);
      }
    });
    struct Join {
      std::atomic<bool>& stop;
      std::thread& t;
      ~Join() {
        stop = true;
        if (t.joinable()) t.join();
      }
    } join{stop, grower};
    long last = 0;
    int frames = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end && added.load() < 4000) {
      const long before = added.load();
      const long got = w.write_and_read(list.get());
      const long after = added.load();
      if (got == kRefused) continue;
      ++frames;
      ASSERT_GE(got, 0) << w.what << ": frame " << frames << " does not read back";
      // One state of the list: what was there before, at most what was
      // added by the end (and the entry being added then).
      ASSERT_GE(got, before) << w.what;
      ASSERT_LE(got, after + 1) << w.what;
      ASSERT_GE(got, last) << w.what;
      last = got;
    }
    stop = true;
    grower.join();
    // Once the list stands still its frame holds it whole.
    EXPECT_EQ(w.write_and_read(list.get()), added.load()) << w.what << " after " << frames << " frames";
  }
}

}  // namespace
