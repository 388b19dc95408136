// The guards every listening port shares (the connection module's
// listener, the web connector's port, the engine port and the web front):
// refusals logged once per source and kind and then counted per interval,
// and a set of reader threads with a cap, readers kept in reserve for
// connections that send promptly, idle time-outs between frames and reaping
// as soon as a reader ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tqassert.h"
#include "tqplainmutex.h"
#include "tqthreadsafety.h"
#include "tqtypes.h"

// Buffers above kMmapThreshold bytes come from their own mappings and go
// back to the system when freed; the heap's top is given back past
// kTrimThreshold.  Pinning both keeps the C allocator from raising them as
// large blocks come and go, after which a freed frame would stay with the
// process.  Every listening port calls it; the later calls do nothing.
constexpr std::size_t kTQMmapThreshold = 128 * 1024;
constexpr std::size_t kTQTrimThreshold = 1024 * 1024;
TQ_EXPORT void TQPinAllocatorThresholds();

// Repeated refusals: the first of each source (an IPv4 address in network
// order) and kind is logged at once by the caller; the ones that follow are
// counted and written as one line per source, kind and interval (at a later
// refusal, at Flush, or when the log ends).  A source with no refusal for a
// whole interval starts over: what it still held is written, and its next
// refusal is a first again.  At most `sources` sources are told apart; the
// others share one count under kOtherSources.
class TQ_EXPORT TQRefusalLog {
 public:
  // A source that stands for every address (a refusal whose peer is not
  // known), and the one the sources past the table share.
  static constexpr std::uint32_t kAnySource = 0;
  static constexpr std::uint32_t kOtherSources = 0xFFFFFFFFu;
  static constexpr unsigned kDefaultInterval = 60;
  static constexpr std::size_t kDefaultSources = 256;

  // One count line: `more` refusals of `what` from `source` in the last
  // `seconds`.
  using CountLine =
      std::function<void(std::uint32_t source, const std::string& what, unsigned long more, unsigned seconds)>;
  explicit TQRefusalLog(CountLine line, unsigned seconds = kDefaultInterval,
                        std::size_t sources = kDefaultSources);
  ~TQRefusalLog();  // writes what is counted
  TQRefusalLog(const TQRefusalLog&) = delete;
  TQRefusalLog& operator=(const TQRefusalLog&) = delete;

  // Seconds between count lines (0 keeps the default).
  void SetInterval(unsigned seconds);
  unsigned Interval() const;
  // A refusal: `first` runs (outside the log's lock) when it is the first
  // of its source and kind.  Returns whether it did.
  bool Refused(std::uint32_t source, const std::string& what, const std::function<void()>& first);
  // Writes the counts whose interval has passed (all with `all`) and
  // forgets the sources quiet for an interval.
  void Flush(bool all);
  // The dotted text of a source ("any address", "other addresses").
  static std::string SourceText(std::uint32_t source);

 private:
  struct Count {
    std::chrono::steady_clock::time_point since;  // the interval's start
    std::chrono::steady_clock::time_point last;   // the latest refusal
    unsigned long more = 0;
  };
  CountLine line_;
  std::size_t sources_;
  mutable TQMutex mu_;
  unsigned seconds_ TQ_GUARDED_BY(mu_);
  std::map<std::pair<std::uint32_t, std::string>, Count> counts_ TQ_GUARDED_BY(mu_);
};

// Reader threads of a listening port, one per connection.  At most `max`
// run at once; the last `reserve` of them go only to connections whose
// frames do work: a connection that gets one of them is closed once
// `prompt_seconds` have passed, waiting, since its accept or since its last
// frame that did work (the reader says so with Worked), while the others
// may wait `idle_seconds` between frames (0: without end).  So connections
// that only wait, or that send frames nothing serves, cannot take every
// reader, and a client that sends real requests is served beside them.  A
// reader that ends is joined and its connection released at once by the
// set's own thread.
class TQ_EXPORT TQReaderSet {
 public:
  struct Limits {
    unsigned max = 512;
    unsigned reserve = 0;
    unsigned idle_seconds = 0;
    unsigned prompt_seconds = 10;
  };

  // Handed to a reader's body: says whether its connection is waiting for a
  // frame (the idle clock runs) or working on one (it does not).
  class TQ_EXPORT Reader {
   public:
    void Waiting();
    void Busy();
    // The frame just read did work (reached a handler, deciphered with
    // the port's key): a reserved reader's clock starts again at the next
    // Waiting.  Frames without it leave that clock running.
    void Worked();
    bool Reserve() const { return reserve_; }

   private:
    friend class TQReaderSet;
    Reader(TQReaderSet* set, bool reserve) : set_(set), reserve_(reserve) {}
    // Marks the reader waiting or working (the set's lock is taken here).
    void Touch(bool waiting);
    TQReaderSet* const set_;
    const bool reserve_;
    // The clock and the states, under the set's lock.
    std::chrono::steady_clock::time_point since_ TQ_GUARDED_BY(set_->mu_){};
    bool waiting_ TQ_GUARDED_BY(set_->mu_) = true;
    bool woken_ TQ_GUARDED_BY(set_->mu_) = false;
    bool worked_ TQ_GUARDED_BY(set_->mu_) = false;  // a frame did work since the clock last started
  };

  // The reader's work; it must return soon after `wake` has run.
  using Body = std::function<void(Reader&)>;
  // Makes the body's blocked read end (shuts the connection down); called
  // at most once, never after Finish.
  using Wake = std::function<void()>;
  // Releases the connection, after the reader's thread has been joined.
  using Finish = std::function<void()>;

  enum class Admit { kStarted, kFull, kStopped, kFailed };

  explicit TQReaderSet(const Limits& limits);
  ~TQReaderSet();
  TQReaderSet(const TQReaderSet&) = delete;
  TQReaderSet& operator=(const TQReaderSet&) = delete;

  // Starts a reader for a new connection.  On any answer but kStarted
  // nothing was started and the caller still owns the connection.
  Admit Start(Body body, Wake wake, Finish finish);
  // Wakes every reader, waits for their threads and finishes them; later
  // starts answer kStopped.
  void Stop();
  // Waits until no reader runs (each peer has closed its connection) or
  // `deadline` passes; whether none runs.  New connections are still taken.
  bool AwaitNoneActive(std::chrono::steady_clock::time_point deadline);
  // From now on no connection is closed for waiting, reserved or not: a
  // stop that lets its peers end their connections (AwaitNoneActive, with
  // its own deadline) must not end one that a peer holds open for what it
  // still has to send.  Stop still wakes every reader.
  void KeepWaiting();
  Limits Settings() const { return limits_; }
  // Readers running now, and connections closed for waiting too long.
  std::size_t Active() const;
  std::size_t ClosedWaiting() const;

 private:
  struct Entry;
  void Run();
  // A reader of this set, whose fields the set's lock (held) guards.
  void Owns([[maybe_unused]] const Reader& r) const TQ_REQUIRES(mu_) TQ_ASSERT_CAPABILITY(r.set_->mu_) {
    TQ_ASSERT(r.set_ == this);
  }

  const Limits limits_;
  // Guards the readers' clocks and states and the state below.
  mutable TQMutex mu_;
  struct State;
  std::unique_ptr<State> s_ TQ_PT_GUARDED_BY(mu_);
};
