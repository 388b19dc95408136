// The guards of the listening ports: counted refusals and reader threads.
#include <gtest/gtest.h>
#include <memory>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/commonrt/portguard.h"

namespace {

using namespace std::chrono_literals;

std::uint32_t Addr(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

struct Line {
  std::uint32_t source;
  std::string what;
  unsigned long more;
};

TEST(RefusalLog, FirstOfEachSourceAndKindThenOneCountPerInterval) {
  std::vector<Line> lines;
  int firsts = 0;
  {
    TQRefusalLog log(
        [&](std::uint32_t s, const std::string& w, unsigned long m, unsigned) {
          lines.push_back({s, w, m});
        },
        60, 3);
    auto refuse = [&](const char* source, const char* what) {
      return log.Refused(Addr(source), what, [&] { ++firsts; });
    };
    EXPECT_TRUE(refuse("10.0.0.1", "connections"));
    EXPECT_FALSE(refuse("10.0.0.1", "connections"));
    EXPECT_TRUE(refuse("10.0.0.1", "frames"));  // another kind
    EXPECT_TRUE(refuse("10.0.0.2", "connections"));
    // The table is full: the sources past it share one count.
    EXPECT_FALSE(refuse("10.0.0.3", "connections"));
    EXPECT_FALSE(refuse("10.0.0.4", "connections"));
    EXPECT_EQ(firsts, 3);
    EXPECT_TRUE(lines.empty()) << "no count before the interval";
  }  // the log's end writes the counts
  ASSERT_EQ(lines.size(), 2u);
  bool own = false, others = false;
  for (const Line& l : lines) {
    own |= l.source == Addr("10.0.0.1") && l.what == "connections" && l.more == 1;
    others |= l.source == TQRefusalLog::kOtherSources && l.more == 2;
  }
  EXPECT_TRUE(own);
  EXPECT_TRUE(others);
  EXPECT_EQ(TQRefusalLog::SourceText(TQRefusalLog::kOtherSources), "other addresses");
  EXPECT_EQ(TQRefusalLog::SourceText(Addr("10.0.0.9")), "10.0.0.9");
}

TEST(RefusalLog, AQuietSourceStartsOverAfterAnInterval) {
  std::vector<Line> lines;
  int firsts = 0;
  TQRefusalLog log(
      [&](std::uint32_t s, const std::string& w, unsigned long m, unsigned) {
        lines.push_back({s, w, m});
      },
      1);
  EXPECT_EQ(log.Interval(), 1u);
  auto refuse = [&](std::uint32_t source) { return log.Refused(source, "x", [&] { ++firsts; }); };
  EXPECT_TRUE(refuse(1));
  EXPECT_FALSE(refuse(1));
  EXPECT_FALSE(refuse(1));
  std::this_thread::sleep_for(1100ms);
  // A new burst after a quiet interval: its own first, and the old count
  // written apart, not with the new refusal in it.
  EXPECT_TRUE(refuse(1));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].more, 2u);
  std::this_thread::sleep_for(1100ms);
  log.Flush(false);  // nothing counted since: forgotten
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_TRUE(refuse(1)) << "a first again";
  EXPECT_EQ(firsts, 3);
  log.SetInterval(0);
  EXPECT_EQ(log.Interval(), TQRefusalLog::kDefaultInterval);
}

// A source refused without pause is counted across intervals: one first,
// a count line per interval written at a later refusal, and every refusal
// told once, as a first or in a count.
TEST(RefusalLog, ASteadySourceIsCountedAcrossIntervals) {
  std::vector<Line> lines;
  int firsts = 0;
  int refusals = 0;
  {
    TQRefusalLog log(
        [&](std::uint32_t s, const std::string& w, unsigned long m, unsigned) {
          lines.push_back({s, w, m});
        },
        1);
    const auto end = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < end) {
      (void)log.Refused(7, "x", [&] { ++firsts; });
      ++refusals;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(lines.size(), 2u) << "a line per interval, without a Flush";
  }
  EXPECT_EQ(firsts, 1);
  unsigned long told = firsts;
  for (const Line& l : lines) told += l.more;
  EXPECT_EQ(told, static_cast<unsigned long>(refusals));
}

// Bodies that each wait until they are woken; `waiting` says whether one
// waits for a frame (its clock runs) or works on one.
struct Blocked {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<bool>> woken;
  int finished = 0;
  TQReaderSet::Admit Start(TQReaderSet& set, bool waiting, std::atomic<bool>* flag) {
    bool* mine;
    {
      std::lock_guard<std::mutex> g(mu);
      woken.push_back(std::make_unique<bool>(false));
      mine = woken.back().get();
    }
    return set.Start(
        [this, waiting, flag, mine](TQReaderSet::Reader& r) {
          if (flag != nullptr) *flag = r.Reserve();
          if (!waiting) r.Busy();
          std::unique_lock<std::mutex> g(mu);
          cv.wait(g, [&] { return *mine; });
        },
        [this, mine] {
          std::lock_guard<std::mutex> g(mu);
          *mine = true;
          cv.notify_all();
        },
        [this] {
          std::lock_guard<std::mutex> g(mu);
          ++finished;
        });
  }
};

TEST(ReaderSet, TheCapTheReserveAndTheWaitsOfItsConnections) {
  TQReaderSet::Limits l;
  l.max = 4;
  l.reserve = 1;
  l.idle_seconds = 0;  // the others wait without end
  l.prompt_seconds = 1;
  Blocked b;
  {
    TQReaderSet set(l);
    std::atomic<bool> reserve[5] = {};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(b.Start(set, true, &reserve[i]), TQReaderSet::Admit::kStarted);
    ASSERT_EQ(b.Start(set, true, &reserve[3]), TQReaderSet::Admit::kStarted);
    EXPECT_EQ(b.Start(set, true, nullptr), TQReaderSet::Admit::kFull);
    EXPECT_EQ(set.Active(), 4u);
    // Only the reserved one, which sends nothing, is closed after its wait,
    // and finished at once; its reader is free again.
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (set.Active() != 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(set.Active(), 3u);
    EXPECT_EQ(set.ClosedWaiting(), 1u);
    EXPECT_TRUE(reserve[3].load());
    EXPECT_FALSE(reserve[0].load());
    // A busy connection on the reserve is not closed.
    ASSERT_EQ(b.Start(set, false, &reserve[4]), TQReaderSet::Admit::kStarted);
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(reserve[4].load());
    EXPECT_EQ(set.Active(), 4u);
    set.Stop();
    EXPECT_EQ(set.Active(), 0u);
    EXPECT_EQ(set.Start([](TQReaderSet::Reader&) {}, nullptr, nullptr), TQReaderSet::Admit::kStopped);
  }
  EXPECT_EQ(b.finished, 5);
}

// A stop's drain: the wait ends when every reader has ended by itself (its
// peer left), or at the deadline with readers still running; new
// connections are taken meanwhile.
TEST(ReaderSet, AwaitNoneActiveWaitsUntilThePeersHaveEnded) {
  Blocked b;
  TQReaderSet set({.max = 4, .reserve = 0, .idle_seconds = 0});
  ASSERT_EQ(b.Start(set, true, nullptr), TQReaderSet::Admit::kStarted);
  EXPECT_FALSE(set.AwaitNoneActive(std::chrono::steady_clock::now() + 50ms));
  EXPECT_EQ(set.Active(), 1u);
  ASSERT_EQ(b.Start(set, true, nullptr), TQReaderSet::Admit::kStarted);
  // The peers leave while the set waits: their bodies end by themselves.
  std::thread leave([&] {
    std::this_thread::sleep_for(100ms);
    std::lock_guard<std::mutex> g(b.mu);
    for (auto& w : b.woken) *w = true;
    b.cv.notify_all();
  });
  EXPECT_TRUE(set.AwaitNoneActive(std::chrono::steady_clock::now() + 60s));  // a guard against a hang
  leave.join();
  EXPECT_EQ(set.Active(), 0u);
  EXPECT_TRUE(set.AwaitNoneActive(std::chrono::steady_clock::now()));
  set.Stop();
}

TEST(ReaderSet, AnIdleConnectionIsClosedAfterItsTimeOut) {
  TQReaderSet::Limits l;
  l.max = 2;
  l.idle_seconds = 1;
  Blocked b;
  TQReaderSet set(l);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(b.Start(set, true, nullptr), TQReaderSet::Admit::kStarted);
  while (set.Active() != 0 && std::chrono::steady_clock::now() - start < 3s) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(set.Active(), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

// A reserved reader stays with a connection only while its frames do
// work: frames every 200 ms that nothing serves keep it no longer than the
// reserve's wait, frames that do work keep it as long as they come.
TEST(ReaderSet, AReservedReaderStaysOnlyWithFramesThatDoWork) {
  TQReaderSet::Limits l;
  l.max = 3;
  l.reserve = 2;
  l.idle_seconds = 0;
  l.prompt_seconds = 2;
  TQReaderSet set(l);
  std::atomic<bool> stop{false};
  std::atomic<int> ended{0};
  std::atomic<bool> reserved[3] = {};
  std::chrono::steady_clock::time_point endedAt[3];
  const auto start = std::chrono::steady_clock::now();
  // Reader 0 is outside the reserve; 1 sends frames that do no work; 2
  // frames that do.  Each "frame" is a Busy, then a Waiting, 200 ms apart.
  for (int i = 0; i < 3; ++i) {
    auto woken = std::make_shared<std::atomic<bool>>(false);
    ASSERT_EQ(set.Start(
                  [&, i, woken](TQReaderSet::Reader& r) {
                    reserved[i] = r.Reserve();
                    while (!woken->load() && !stop.load()) {
                      r.Waiting();
                      std::this_thread::sleep_for(200ms);
                      r.Busy();
                      if (i == 2) r.Worked();
                    }
                    endedAt[i] = std::chrono::steady_clock::now();
                    ++ended;
                  },
                  [woken] { *woken = true; }, nullptr),
              TQReaderSet::Admit::kStarted);
  }
  const auto until = start + 8s;
  while (ended.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1500ms);  // the others had their chance to be closed as well
  EXPECT_FALSE(reserved[0].load());
  EXPECT_TRUE(reserved[1].load());
  EXPECT_TRUE(reserved[2].load());
  EXPECT_EQ(ended.load(), 1) << "only the reserved reader without work is closed";
  EXPECT_EQ(set.ClosedWaiting(), 1u);
  EXPECT_EQ(set.Active(), 2u);
  stop = true;
  set.Stop();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_GE(endedAt[1] - start, 1900ms);
  EXPECT_LT(endedAt[1] - start, 5s);
}

}  // namespace
