// The pieces of the front's HTTP/1.1 server that its files share: the
// server and its event loops (server.cpp), a client connection
// (client.cpp) and an engine connection with its reply (reply.cpp); not
// for other users.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/commonrt/portguard.h"
#include "tqplainmutex.h"
#include "tqthreadsafety.h"
#include "webfront.h"
#include "webfront_internal.h"

namespace tqweb {

namespace internal {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxIdleEngines = 64;            // kept engine connections of one loop
constexpr std::size_t kKeptRoom = 65536;               // largest buffer a connection keeps between requests
constexpr auto kStopGrace = std::chrono::seconds(10);  // for answers under way at Stop
constexpr auto kLingerTime = std::chrono::seconds(2);  // reading what a closed client still sends
constexpr int kAcceptBatch = 64;                       // accepts of one loop at a time
constexpr std::size_t kMaxLinger = 1u << 20;           // bytes read and dropped after a closing answer
constexpr std::size_t kStreamRoom = 256u << 10;        // bytes of a streamed reply waiting for the client

// The dotted text of an address in network order.
std::string address_text(std::uint32_t addr);

}  // namespace internal

using internal::Clock;

class Loop;

// What an epoll entry points at.
struct Handler {
  virtual ~Handler() = default;
  virtual void Event(std::uint32_t events) = 0;
};

class Client;

// A connection to the engine: one request at a time, kept for the next.
struct Engine final : Handler {
  enum State { kConnecting, kSending, kWaiting, kIdle, kClosed };
  Loop* loop;
  int fd;
  State state = kConnecting;
  Client* client = nullptr;  // while a request is on it
  std::size_t index = 0;     // in the loop's list
  // The request frame: its header and its body (the request's own, or the
  // enciphered text).
  unsigned char head[16] = {};
  std::string enciphered;
  const std::string* body = nullptr;
  std::size_t sent = 0;
  std::uint32_t word2 = 0;
  ReplyReader reader{0, nullptr};
  std::string in;
  std::size_t in_pos = 0;
  bool can_read = false;
  bool peer_closed = false;
  bool reading = false;         // inside Read
  bool begun = false;           // a byte of the reply came
  bool failing = false;         // the engine sends its failure page
  std::size_t head_scan = 0;    // how far the reply's text was looked through for the end of its head
  Clock::time_point deadline;   // of the connect, the write or the next byte of the reply
  Clock::time_point reply_due;  // the reply must have begun by then (the engine time-out)
  Clock::time_point since;      // idle since

  Engine(Loop* l, int f) : loop(l), fd(f) {}
  void Event(std::uint32_t events) override;
  void Send();
  void Read();
  // Passes the reply's bytes on to its client once the reply streams;
  // false when the request is over.
  bool Pass();
  void PassRead();
};

// A client connection.
class Client final : public Handler {
 public:
  Client(Loop* l, int f, std::uint32_t a) : loop_(l), fd_(f), addr_(a) {}
  void Event(std::uint32_t events) override;
  // Reads, passes on and writes what it can until it must wait for an
  // event.
  void Progress();
  void Close(bool inside_request);

  // The loop's list of its clients keeps each one's place.
  std::size_t index() const { return index_; }
  void set_index(std::size_t index) { index_ = index; }
  // A new connection, at `index` of the loop's list: its time-outs start.
  void Adopted(std::size_t index);
  // When the connection ends unless a byte comes or goes (max: never), and
  // the end of one past it.
  Clock::time_point Due(std::chrono::seconds idle) const;
  void Expire();
  // The loop stops: a connection waiting for a request ends now, the others
  // once their answer is written.
  void Stopping();

  // The request's side at the engine: its body, the engine connection it is
  // on, and whether it may go once more (its frame did not leave whole).
  const std::string& RequestBody() const { return served_.body; }
  void set_engine(Engine* e) { engine_ = e; }
  bool Retry() { return attempt_++ == 0; }
  // The answer of a request that went to the engine (or could not).
  void Answered(tqweb::Answer a);
  // A reply passed on as its parts arrive: its head and what came of its
  // page (Stream), further page bytes (Put), the end with its last bytes
  // (Ended).
  void Stream(tqweb::Answer a);
  void Put(std::string_view bytes);
  void Ended(std::string_view last);
  bool streaming() const { return streaming_; }
  bool closed() const { return state_ == kClosed; }
  // A streamed reply's bytes wait for the client up to kStreamRoom: the
  // rest of the reply is held back meanwhile.
  bool Full() const { return streaming_ && state_ != kClosed && Queued() >= internal::kStreamRoom; }

 private:
  enum State { kHead, kBody, kEngine, kWrite, kStream, kLinger, kClosed };
  // What a state's step leaves: the next step, a wait for the next event,
  // or more bytes read first.
  enum Next { kOn, kWait, kRead };
  Next ProgressHead();
  Next ProgressBody();
  Next ProgressWrite();
  Next ProgressStream();
  Next ProgressLinger();
  // More bytes for the head or the body; false when there are none yet.
  bool ReadOn();
  bool ReadMore();
  void Dispatch();
  // The request's body is over kMaxPosted: 413, and the connection ends.
  void RefuseBody();
  void Answer(tqweb::Answer& a);
  // The answer's head: how its page is framed.
  enum Framing { kLength, kChunked, kUntilClose, kNoLength };
  void PutHead(const tqweb::Answer& a, Framing framing, bool tunnel);
  // A streamed answer: its head and the page bytes so far.
  void Begin(tqweb::Answer& a);
  void End();
  std::size_t Queued() const { return out_head_.size() + out_body_.size() - out_pos_; }
  bool Flush();
  bool WriteOut();
  void Written();

  Loop* loop_;
  int fd_;
  std::uint32_t addr_;
  State state_ = kHead;
  std::size_t index_ = 0;  // in the loop's list; npos when left as an orphan
  std::string in_;
  std::size_t in_pos_ = 0;
  std::size_t scanned_ = 0;
  bool can_read_ = false;
  bool peer_closed_ = false;  // the client's end of sending was seen: read on to it
  bool eof_ = false;
  // The request being received.
  Head head_;
  ChunkedBody chunks_;
  std::uint64_t left_ = 0;  // of a Content-Length body
  bool keep_alive_ = true;
  bool http10_ = false;
  bool continue_due_ = false;  // a "100 Continue" goes before the body
  Served served_;
  Engine* engine_ = nullptr;
  int attempt_ = 0;
  // The answer being written: its head, then its page.
  std::string out_head_, out_body_;
  std::size_t out_pos_ = 0;
  bool close_after_ = false;
  // A reply passed on as its parts arrive (kStream), its head first.
  bool streaming_ = false;
  bool chunked_ = false;       // its page goes in chunks; else the connection's end ends it
  bool drop_page_ = false;     // HEAD, 204, 304: the page's bytes are not written
  bool held_nul_ = false;      // the bytes so far ended in a NUL, held back: the reply's last one is dropped
  bool stream_ended_ = false;  // the reply's end is queued
  bool broken_ = false;        // the reply failed after its head went: the connection ends without its end
  std::size_t streamed_ = 0;   // page bytes of the reply so far
  bool busy_ = false;          // inside Progress
  std::size_t lingered_ = 0;
  Clock::time_point request_deadline_ = Clock::time_point::max();
  Clock::time_point active_;  // the last byte either way
};

class Server {
 public:
  Server(Front* front, const ServerSettings& s) : front_(front), s_(s), refusals_(&CountLine) {}
  ~Server() { Stop(); }
  bool Start(std::uint32_t addr, std::uint16_t port, std::string* error, std::uint16_t* bound);
  void Stop();

  Front* front() const { return front_; }
  const ServerSettings& settings() const { return s_; }
  int listener() const { return listen_fd_; }
  // The next connection from the listening socket, counted: -1 when none
  // is had (`error` says why); -2 when it was over a limit and closed.
  int Take(std::uint32_t* addr, int* error);
  void Release(std::uint32_t addr);
  // The loop that holds the fewest clients (`self` among equals).
  Loop* Lightest(Loop* self);
  void Refused(std::uint32_t addr, const char* kind, const std::string& line) {
    (void)refusals_.Refused(addr, kind, [&] { std::fputs(line.c_str(), stderr); });
  }

 private:
  bool Admit(std::uint32_t addr);
  static void CountLine(std::uint32_t source, const std::string& what, unsigned long more, unsigned seconds) {
    std::fprintf(stderr, "tqwebfront: %lu more %s from %s in the last %u s\n", more, what.c_str(),
                 TQRefusalLog::SourceText(source).c_str(), seconds);
  }
  Front* front_;
  const ServerSettings s_;
  int listen_fd_ = -1;
  std::vector<std::unique_ptr<Loop>> loops_;
  // Taking a connection and counting it are one step, so that the loops
  // count connections in the order they arrived: those past a limit are
  // the last ones, whichever loop takes them.
  TQMutex accept_mu_;
  TQMutex mu_;
  unsigned total_ TQ_GUARDED_BY(mu_) = 0;
  std::unordered_map<std::uint32_t, unsigned> per_address_ TQ_GUARDED_BY(mu_);
  TQRefusalLog refusals_;
};

// One event loop.
class Loop {
 public:
  Loop(Server* server, Front* front) : server_(server), front_(front) {}
  ~Loop() {
    if (ep_ >= 0) close(ep_);
    if (wake_ >= 0) close(wake_);
  }
  bool Open(std::string* error);
  void Begin() {
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_flag_.store(true);
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }
  // Clients this loop holds or was handed; read by the other loops to
  // spread new connections.
  unsigned held() const { return held_.load(std::memory_order_relaxed); }
  void Let() { held_.fetch_sub(1, std::memory_order_relaxed); }
  // A counted connection another loop took for this one: false when this
  // loop has ended (the caller closes it).
  bool Hand(int fd, std::uint32_t addr);
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  Server* server() const { return server_; }
  Front* front() const { return front_; }
  const ServerSettings& settings() const { return server_->settings(); }
  Clock::time_point now() const { return now_; }
  bool stopping() const { return stopping_; }
  void Soon(Clock::time_point t) { next_check_ = std::min(next_check_, t); }
  // The date of an answer's Date line.
  const std::string& Date();

  void Accept();
  // Sends the request of `c` on a kept or a new engine connection; when none
  // can be had, or the frame cannot be made, `c` is answered 502.
  void ToEngine(Client* c);
  void EngineDone(Engine* e, bool keep);
  // A line about the engine, written once per kind and then counted.
  void EngineNote(const char* kind, const std::string& line) {
    server_->Refused(front_->engine_addr_, kind, "tqwebfront: " + line + "\n");
  }
  void Drop(Client* c);
  // A client that left while its request is at the engine: off the list,
  // freed once the reply is in.
  void Orphan(Client* c);
  void Drop(Engine* e);
  bool Register(int fd, Handler* h);

 private:
  // A counted connection becomes a client of this loop.
  void Adopt(int fd, std::uint32_t addr);
  void TakeHanded();
  void Run();
  void Check();
  Engine* TakeEngine();

  struct Waker final : Handler {
    Loop* loop;
    explicit Waker(Loop* l) : loop(l) {}
    void Event(std::uint32_t) override {
      std::uint64_t n;
      (void)!read(loop->wake_, &n, sizeof n);
      if (loop->stop_flag_.load()) loop->stop_asked_ = true;
      loop->TakeHanded();
    }
  };
  struct Acceptor final : Handler {
    Loop* loop;
    explicit Acceptor(Loop* l) : loop(l) {}
    void Event(std::uint32_t) override { loop->Accept(); }
  };

  Server* server_;
  Front* front_;
  int ep_ = -1;
  int wake_ = -1;
  Waker waker_{this};
  Acceptor acceptor_{this};
  std::thread thread_;
  Clock::time_point now_ = Clock::now();
  Clock::time_point next_check_ = Clock::time_point::max();
  bool stop_asked_ = false;
  Clock::time_point stop_deadline_ = Clock::time_point::max();
  bool stopping_ = false;
  std::atomic<bool> stop_flag_{false};
  std::atomic<unsigned> held_{0};
  TQMutex inbox_mu_;
  std::vector<std::pair<int, std::uint32_t>> inbox_ TQ_GUARDED_BY(inbox_mu_);  // handed connections
  bool inbox_closed_ TQ_GUARDED_BY(inbox_mu_) = false;
  std::vector<Client*> clients_;
  std::vector<Engine*> engines_;
  std::vector<Engine*> idle_;   // kept engine connections, the newest last
  std::vector<Handler*> dead_;  // freed after the events at hand
  std::uint32_t next_word2_ = 0;
  std::time_t date_second_ = 0;
  std::string date_;
};

}  // namespace tqweb
