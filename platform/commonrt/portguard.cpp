// Refusal counts and reader threads of the listening ports.
#include "portguard.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>

#include <condition_variable>
#include <list>
#include <thread>
#include <vector>

#include "tqlockguard.h"

// ---------------------------------------------------------------------------
// The allocator's thresholds.

void TQPinAllocatorThresholds() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)mallopt(M_MMAP_THRESHOLD, int(kTQMmapThreshold));
    (void)mallopt(M_TRIM_THRESHOLD, int(kTQTrimThreshold));
  });
}

// ---------------------------------------------------------------------------
// Refusals.

TQRefusalLog::TQRefusalLog(CountLine line, unsigned seconds, std::size_t sources)
    : line_(std::move(line)), sources_(sources), seconds_(seconds != 0 ? seconds : kDefaultInterval) {}

TQRefusalLog::~TQRefusalLog() { Flush(true); }

void TQRefusalLog::SetInterval(unsigned seconds) {
  TQLockGuard g(mu_);
  seconds_ = seconds != 0 ? seconds : kDefaultInterval;
}

unsigned TQRefusalLog::Interval() const {
  TQLockGuard g(mu_);
  return seconds_;
}

std::string TQRefusalLog::SourceText(std::uint32_t source) {
  if (source == kAnySource) return "any address";
  if (source == kOtherSources) return "other addresses";
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = source;
  if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return "?";
  return text;
}

bool TQRefusalLog::Refused(std::uint32_t source, const std::string& what, const std::function<void()>& first) {
  const auto now = std::chrono::steady_clock::now();
  bool logFirst = false;
  unsigned long held = 0;  // the count of a source that starts over
  unsigned seconds = 0;
  try {
    TQLockGuard g(mu_);
    seconds = seconds_;
    auto key = std::make_pair(source, what);
    auto it = counts_.find(key);
    if (it != counts_.end() && now - it->second.last >= std::chrono::seconds(seconds_)) {
      // Quiet for an interval: this refusal opens a new burst, which is
      // neither added to the old count nor hidden behind it.
      held = it->second.more;
      counts_.erase(it);
      it = counts_.end();
    }
    if (it == counts_.end() && counts_.size() >= sources_) {
      key.first = kOtherSources;  // the sources past the table share one count
      it = counts_.find(key);
      if (it == counts_.end()) it = counts_.emplace(key, Count{now, now, 0}).first;
      ++it->second.more;
      it->second.last = now;
    } else if (it == counts_.end()) {
      counts_.emplace(key, Count{now, now, 0});
      logFirst = true;
    } else {
      ++it->second.more;
      it->second.last = now;
    }
  } catch (const std::bad_alloc&) {
    // Not counted: the refusal itself has been made.
  }
  if (held != 0 && line_) line_(source, what, held, seconds);
  if (logFirst && first) first();
  Flush(false);
  return logFirst;
}

void TQRefusalLog::Flush(bool all) {
  struct Line {
    std::uint32_t source;
    unsigned long more;
    std::string what;
  };
  std::vector<Line> lines;
  unsigned seconds;
  const auto now = std::chrono::steady_clock::now();
  {
    TQLockGuard g(mu_);
    seconds = seconds_;
    const auto interval = std::chrono::seconds(seconds_);
    for (auto it = counts_.begin(); it != counts_.end();) {
      if (!all && now - it->second.since < interval) {
        ++it;
        continue;
      }
      if (it->second.more != 0) {
        try {
          lines.push_back({it->first.first, it->second.more, it->first.second});
        } catch (const std::bad_alloc&) {
          break;
        }
      }
      if (it->second.more != 0 && now - it->second.last < interval) {
        it->second.more = 0;  // still refused: a new interval of counting
        it->second.since = now;
        ++it;
      } else {
        it = counts_.erase(it);  // quiet for an interval: its next refusal is a first again
      }
    }
  }
  if (!line_) return;
  for (const Line& l : lines) line_(l.source, l.what, l.more, seconds);
}

// ---------------------------------------------------------------------------
// Readers.

struct TQReaderSet::Entry {
  Entry(TQReaderSet* set, bool reserve) : reader(set, reserve) {}
  Reader reader;
  Body body;
  Wake wake;
  Finish finish;
  std::thread thread;
};

// What the set's lock guards besides the readers (s_ is marked so).
struct TQReaderSet::State {
  std::condition_variable cv;  // a reader ended, a clock started, or the set stops
  std::list<std::unique_ptr<Entry>> active;
  std::list<std::unique_ptr<Entry>> finished;
  std::size_t reserved = 0;  // active readers of the reserve
  std::size_t closed_waiting = 0;
  std::chrono::steady_clock::time_point next{};  // the housekeeper's next look
  bool stopping = false;
  bool ending = false;        // the housekeeper ends
  bool keep_waiting = false;  // no connection is closed for waiting (KeepWaiting)
  std::thread house;
};

TQReaderSet::TQReaderSet(const Limits& limits) : limits_(limits), s_(new State) {
  TQPinAllocatorThresholds();
  s_->house = std::thread([this] { Run(); });
}

TQReaderSet::~TQReaderSet() { Stop(); }

void TQReaderSet::Reader::Waiting() { Touch(true); }
void TQReaderSet::Reader::Busy() { Touch(false); }
void TQReaderSet::Reader::Worked() {
  TQLockGuard g(set_->mu_);
  worked_ = true;
}

void TQReaderSet::Reader::Touch(bool waiting) {
  TQLockGuard g(set_->mu_);
  if (waiting_ == waiting && !waiting) return;
  waiting_ = waiting;
  if (!waiting) return;
  // A reserved reader's clock runs on through frames that did no work.
  if (!reserve_ || worked_) since_ = std::chrono::steady_clock::now();
  worked_ = false;
  const unsigned limit = reserve_ ? set_->limits_.prompt_seconds : set_->limits_.idle_seconds;
  // The housekeeper is woken only when this clock ends before its next look.
  if (limit != 0 && since_ + std::chrono::seconds(limit) < set_->s_->next) set_->s_->cv.notify_all();
}

TQReaderSet::Admit TQReaderSet::Start(Body body, Wake wake, Finish finish) {
  TQLockGuard g(mu_);
  if (s_->stopping) return Admit::kStopped;
  const std::size_t max = limits_.max != 0 ? limits_.max : 1;
  if (s_->active.size() >= max) return Admit::kFull;
  const std::size_t reserve = limits_.reserve < max ? limits_.reserve : max - 1;
  const bool inReserve = s_->active.size() - s_->reserved >= max - reserve;
  try {
    s_->active.push_back(std::make_unique<Entry>(this, inReserve));
  } catch (const std::bad_alloc&) {
    return Admit::kFailed;
  }
  auto it = std::prev(s_->active.end());
  Entry* e = it->get();
  e->body = std::move(body);
  e->wake = std::move(wake);
  e->finish = std::move(finish);
  Owns(e->reader);
  e->reader.since_ = std::chrono::steady_clock::now();
  try {
    e->thread = std::thread([this, it] {
      Entry* self = it->get();
      self->body(self->reader);
      TQLockGuard lock(mu_);
      if (self->reader.reserve_) {
        TQ_ASSERT(s_->reserved > 0);
        --s_->reserved;
      }
      s_->finished.splice(s_->finished.end(), s_->active, it);
      s_->cv.notify_all();
    });
  } catch (const std::exception&) {
    // The caller keeps the connection: nothing of this entry runs.
    e->finish = nullptr;
    s_->active.erase(it);
    return Admit::kFailed;
  }
  if (inReserve) ++s_->reserved;
  s_->cv.notify_all();  // its clock runs from now
  return Admit::kStarted;
}

void TQReaderSet::Run() {
  TQLockGuard lock(mu_);
  for (;;) {
    if (!s_->finished.empty()) {
      std::list<std::unique_ptr<Entry>> ended;
      ended.swap(s_->finished);
      lock.Unlock();
      for (auto& e : ended) {
        if (e->thread.joinable()) e->thread.join();
        if (e->finish) e->finish();
      }
      ended.clear();
      lock.Lock();
      continue;
    }
    if (s_->ending) break;
    const auto now = std::chrono::steady_clock::now();
    auto next = now + std::chrono::hours(1);
    std::vector<Entry*> due;
    for (auto& e : s_->active) {
      Reader& r = e->reader;
      Owns(r);
      if (!r.waiting_ || r.woken_ || s_->keep_waiting) continue;
      const unsigned limit = r.reserve_ ? limits_.prompt_seconds : limits_.idle_seconds;
      if (limit == 0) continue;
      const auto deadline = r.since_ + std::chrono::seconds(limit);
      if (deadline <= now) {
        r.woken_ = true;
        ++s_->closed_waiting;
        if (e->wake) due.push_back(e.get());
      } else if (deadline < next) {
        next = deadline;
      }
    }
    if (!due.empty()) {
      // Outside the lock (a close may call out); only this thread finishes
      // and destroys entries, so each is still there, its connection not
      // yet released.
      lock.Unlock();
      for (Entry* e : due) e->wake();
      lock.Lock();
      continue;
    }
    s_->next = next;
    (void)mu_.WaitUntil(s_->cv, next);
  }
}

void TQReaderSet::Stop() {
  // The housekeeper takes the lock, so its thread is joined outside it.
  std::thread* house = nullptr;
  {
    TQLockGuard lock(mu_);
    house = &s_->house;
    if (!s_->stopping) {
      s_->stopping = true;
      for (auto& e : s_->active) {
        Owns(e->reader);
        if (e->reader.woken_) continue;
        e->reader.woken_ = true;
        if (e->wake) e->wake();
      }
    }
    while (!s_->active.empty()) mu_.Wait(s_->cv);
    s_->ending = true;
    s_->cv.notify_all();
  }
  if (house->joinable()) house->join();
}

bool TQReaderSet::AwaitNoneActive(std::chrono::steady_clock::time_point deadline) {
  TQLockGuard g(mu_);
  while (!s_->active.empty() && mu_.WaitUntil(s_->cv, deadline) == std::cv_status::no_timeout) {
  }
  return s_->active.empty();
}

void TQReaderSet::KeepWaiting() {
  TQLockGuard g(mu_);
  s_->keep_waiting = true;
}

std::size_t TQReaderSet::Active() const {
  TQLockGuard g(mu_);
  return s_->active.size();
}

std::size_t TQReaderSet::ClosedWaiting() const {
  TQLockGuard g(mu_);
  return s_->closed_waiting;
}
