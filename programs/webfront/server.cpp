// The front's HTTP/1.1 server: a few event loops, each a thread with an
// epoll set of its own.  A loop owns the client connections it was given
// (each new connection goes to the loop that holds the fewest, whichever
// loop took it from the listening socket) and its kept engine connections;
// every socket is non-blocking and registered once, edge-triggered, for
// reading and writing, so that a request costs no change of the set: its
// head and body are read as they arrive, its frame goes to the engine, the
// engine's reply frames are read when they arrive and its answer is
// written, without a blocking call on the way.
//
// A reply that comes whole is answered whole, with its length, in one
// write.  One whose parts come before its end (what a component flushes)
// is passed on as they come, once its head is whole: in chunks for
// HTTP/1.1, until the connection's end for HTTP/1.0; HEAD, 204 and 304 get
// the head alone, and a 1xx from the engine is answered 502.  A failure
// after the head went ends the answer incomplete (no last chunk, the
// connection closed; a reset where the close would end the page), logged
// and recorded with the failure's status.  The engine is read no faster
// than the client takes the reply (kStreamRoom waits at most), and one that
// has not begun a reply within the engine time-out gets the request 504.
//
// Guards (the same as every listening port's): a cap on all connections
// and on those of one client address, a deadline for a request's head and
// body, an idle time-out, buffers that grow only as bytes arrive (a head
// up to kMaxHead, a posted body up to kMaxPosted, one answer waiting to be
// written, or kStreamRoom and a frame of a streamed one), reaping as soon as a connection ends, and refusals written once
// per source and kind, then counted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/commonrt/portguard.h"
#include "tqlockguard.h"
#include "webfront.h"
#include "webfront_internal.h"

namespace tqweb {

using namespace internal;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxIdleEngines = 64;            // kept engine connections of one loop
constexpr std::size_t kKeptRoom = 65536;               // largest buffer a connection keeps between requests
constexpr auto kStopGrace = std::chrono::seconds(10);  // for answers under way at Stop
constexpr auto kLingerTime = std::chrono::seconds(2);  // reading what a closed client still sends
constexpr int kAcceptBatch = 64;                       // accepts of one loop at a time
constexpr std::size_t kMaxLinger = 1u << 20;           // bytes read and dropped after a closing answer
constexpr std::size_t kStreamRoom = 256u << 10;        // bytes of a streamed reply waiting for the client

const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 306: return "Switch Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "Unknown";
  }
}

// Whether a comma-separated list of tokens holds `token` (any case).
bool has_token(std::string_view list, const char* token) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = list.find(',', at);
    std::string_view t = list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (lower_equal(t, token)) return true;
    if (comma == std::string_view::npos) return false;
    at = comma + 1;
  }
}

std::string address_text(std::uint32_t addr) {
  char text[INET_ADDRSTRLEN] = "";
  in_addr a{};
  a.s_addr = addr;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace

class Loop;

// What an epoll entry points at.
struct Handler {
  virtual ~Handler() = default;
  virtual void Event(std::uint32_t events) = 0;
};

struct Client;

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
struct Client final : Handler {
  enum State { kHead, kBody, kEngine, kWrite, kStream, kLinger, kClosed };
  Loop* loop;
  int fd;
  std::uint32_t addr;
  State state = kHead;
  std::size_t index = 0;  // in the loop's list; npos when left as an orphan
  std::string in;
  std::size_t in_pos = 0;
  std::size_t scanned = 0;
  bool can_read = false;
  bool peer_closed = false;  // the client's end of sending was seen: read on to it
  bool eof = false;
  // The request being received.
  Head head;
  ChunkedBody chunks;
  std::uint64_t left = 0;  // of a Content-Length body
  bool keep_alive = true;
  bool http10 = false;
  bool continue_due = false;  // a "100 Continue" goes before the body
  Served served;
  Engine* engine = nullptr;
  int attempt = 0;
  // The answer being written: its head, then its page.
  std::string out_head, out_body;
  std::size_t out_pos = 0;
  bool close_after = false;
  // A reply passed on as its parts arrive (kStream), its head first.
  bool streaming = false;
  bool chunked = false;       // its page goes in chunks; else the connection's end ends it
  bool drop_page = false;     // HEAD, 204, 304: the page's bytes are not written
  bool held_nul = false;      // the bytes so far ended in a NUL, held back: the reply's last one is dropped
  bool stream_ended = false;  // the reply's end is queued
  bool broken = false;        // the reply failed after its head went: the connection ends without its end
  std::size_t streamed = 0;   // page bytes of the reply so far
  bool busy = false;          // inside Progress
  std::size_t lingered = 0;
  Clock::time_point request_deadline = Clock::time_point::max();
  Clock::time_point active;  // the last byte either way

  Client(Loop* l, int f, std::uint32_t a) : loop(l), fd(f), addr(a) {}
  void Event(std::uint32_t events) override;
  void Progress();
  bool ReadMore();
  void Dispatch();
  // The request's body is over kMaxPosted: 413, and the connection ends.
  void RefuseBody();
  void Answer(tqweb::Answer& a);
  // The answer's head: how its page is framed.
  enum Framing { kLength, kChunked, kUntilClose, kNoLength };
  void PutHead(const tqweb::Answer& a, Framing framing, bool tunnel);
  // A streamed answer: its head and the page bytes so far (Begin), further
  // page bytes (Put), the end (End).
  void Begin(tqweb::Answer& a);
  void Put(std::string_view bytes);
  void End();
  std::size_t Queued() const { return out_head.size() + out_body.size() - out_pos; }
  bool Flush();
  bool WriteOut();
  void Written();
  void Close(bool inside_request);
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
  std::mutex accept_mu_;
  std::mutex mu_;
  unsigned total_ = 0;
  std::unordered_map<std::uint32_t, unsigned> per_address_;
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
  void Answered(Client* c, tqweb::Answer a);
  // The end of a streamed reply, with its last bytes.
  void Ended(Client* c, std::string_view last);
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
  std::mutex inbox_mu_;
  std::vector<std::pair<int, std::uint32_t>> inbox_;  // handed connections
  bool inbox_closed_ = false;
  std::vector<Client*> clients_;
  std::vector<Engine*> engines_;
  std::vector<Engine*> idle_;   // kept engine connections, the newest last
  std::vector<Handler*> dead_;  // freed after the events at hand
  std::uint32_t next_word2_ = 0;
  std::time_t date_second_ = 0;
  std::string date_;
};

// ------------------------------------------------------------------ server

bool Server::Start(std::uint32_t addr, std::uint16_t port, std::string* error, std::uint16_t* bound) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  sa.sin_port = htons(port);
  socklen_t len = sizeof sa;
  if (listen_fd_ < 0 || setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listen_fd_, 1024) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    *error = "the address cannot be served";
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  *bound = ntohs(sa.sin_port);
  const unsigned n = std::clamp(s_.workers, 1u, kMaxWorkers);
  for (unsigned i = 0; i < n; ++i) {
    loops_.push_back(std::make_unique<Loop>(this, front_));
    if (!loops_.back()->Open(error)) {
      loops_.clear();
      close(listen_fd_);
      listen_fd_ = -1;
      return false;
    }
  }
  for (auto& l : loops_) l->Begin();
  return true;
}

void Server::Stop() {
  for (auto& l : loops_) l->Stop();
  for (auto& l : loops_) l->Join();
  loops_.clear();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

bool Server::Admit(std::uint32_t addr) {
  TQLockGuard hold(mu_);
  if (total_ >= s_.connection_limit) {
    hold.Unlock();
    Refused(addr, "connections over the connection limit",
            "tqwebfront: a connection from " + address_text(addr) + " refused: the front holds its limit of " +
                std::to_string(s_.connection_limit) + " connections\n");
    return false;
  }
  unsigned& mine = per_address_[addr];
  if (mine >= s_.per_address_limit) {
    hold.Unlock();
    Refused(addr, "connections over the address's limit",
            "tqwebfront: a connection from " + address_text(addr) + " refused: the address holds its limit of " +
                std::to_string(s_.per_address_limit) + " connections\n");
    return false;
  }
  ++mine;
  ++total_;
  return true;
}

int Server::Take(std::uint32_t* addr, int* error) {
  std::lock_guard<std::mutex> g(accept_mu_);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  *addr = sa.sin_family == AF_INET ? sa.sin_addr.s_addr : 0;
  if (!Admit(*addr)) {
    close(fd);
    return -2;
  }
  return fd;
}

Loop* Server::Lightest(Loop* self) {
  Loop* best = self;
  unsigned least = self->held();
  for (auto& l : loops_) {
    const unsigned h = l->held();
    if (h < least) {
      least = h;
      best = l.get();
    }
  }
  return best;
}

void Server::Release(std::uint32_t addr) {
  std::lock_guard<std::mutex> g(mu_);
  --total_;
  const auto it = per_address_.find(addr);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

// -------------------------------------------------------------------- loop

bool Loop::Open(std::string* error) {
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = static_cast<Handler*>(&waker_);
  epoll_event lev{};
  // Each loop waits on the one listening socket; a new connection wakes one
  // of them.
  lev.events = EPOLLIN | EPOLLEXCLUSIVE;
  lev.data.ptr = static_cast<Handler*>(&acceptor_);
  if (ep_ < 0 || wake_ < 0 || epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev) != 0 ||
      epoll_ctl(ep_, EPOLL_CTL_ADD, server_->listener(), &lev) != 0) {
    *error = std::string("the server's event loop cannot be made: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool Loop::Register(int fd, Handler* h) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = h;
  return epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

const std::string& Loop::Date() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  if (ts.tv_sec != date_second_ || date_.empty()) {
    date_second_ = ts.tv_sec;
    std::tm tm{};
    gmtime_r(&ts.tv_sec, &tm);
    char text[64];
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                  kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    date_ = text;
  }
  return date_;
}

void Loop::Run() {
  epoll_event events[128];
  for (;;) {
    int timeout = -1;
    if (next_check_ != Clock::time_point::max()) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_check_ - Clock::now()).count();
      timeout = int(std::clamp<long long>(wait + 1, 0, 60000));
    }
    const int n = epoll_wait(ep_, events, 128, timeout);
    now_ = Clock::now();
    for (int i = 0; i < n; ++i) static_cast<Handler*>(events[i].data.ptr)->Event(events[i].events);
    for (Handler* h : dead_) delete h;
    dead_.clear();
    if (stop_asked_ && !stopping_) {
      // No more connections; those waiting for a request go now, the others
      // once their answer is written.
      stopping_ = true;
      (void)epoll_ctl(ep_, EPOLL_CTL_DEL, server_->listener(), nullptr);
      const std::vector<Client*> all = clients_;
      for (Client* c : all) {
        c->close_after = true;
        if ((c->state == Client::kHead && c->in_pos == c->in.size()) || c->state == Client::kLinger) {
          c->Close(false);
        }
      }
      Soon(now_ + kStopGrace);
      stop_deadline_ = now_ + kStopGrace;
    }
    if (now_ >= next_check_) Check();
    for (Handler* h : dead_) delete h;
    dead_.clear();
    if (stopping_ && (clients_.empty() || now_ >= stop_deadline_)) break;
  }
  // Past the grace: requests still at the engine get 502 (their log
  // records are kept), then every connection ends.
  const std::vector<Engine*> engines = engines_;
  for (Engine* e : engines) {
    Client* c = e->client;
    EngineDone(e, false);
    if (c != nullptr) Answered(c, BadGateway());
  }
  const std::vector<Client*> all = clients_;
  for (Client* c : all) c->Close(false);
  for (Handler* h : dead_) delete h;
  dead_.clear();
  // Connections handed to this loop from now on are closed by the loop
  // that took them; those handed already are closed here.
  std::vector<std::pair<int, std::uint32_t>> handed;
  {
    std::lock_guard<std::mutex> g(inbox_mu_);
    inbox_closed_ = true;
    handed.swap(inbox_);
  }
  for (const auto& [fd, addr] : handed) {
    close(fd);
    server_->Release(addr);
    Let();
  }
}

// The deadlines: connections past theirs end; the next check is set for the
// earliest of the others.
void Loop::Check() {
  const ServerSettings& s = settings();
  Clock::time_point next = Clock::time_point::max();
  const auto idle = std::chrono::seconds(s.connection_timeout);
  const std::vector<Client*> all = clients_;
  for (Client* c : all) {
    Clock::time_point due = Clock::time_point::max();
    if (c->state == Client::kHead || c->state == Client::kBody) {
      due = std::min(c->request_deadline, c->active + idle);
    } else if (c->state == Client::kWrite || (c->state == Client::kStream && c->Queued() != 0)) {
      due = c->active + idle;
    } else if (c->state == Client::kLinger) {
      due = c->active + kLingerTime;
    }
    if (due <= now_) {
      if (c->state == Client::kWrite || c->state == Client::kStream) {
        // A client that took none of its answer for the idle time: the
        // connection is reset, so that the kernel does not go on holding
        // what was written for it.
        const linger reset{1, 0};
        (void)setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      c->Close(false);
    } else {
      next = std::min(next, due);
    }
  }
  const auto keep = front_->engine_keep_;
  const std::vector<Engine*> engines = engines_;
  for (Engine* e : engines) {
    if (e->state == Engine::kIdle) {
      if (now_ - e->since > keep) {
        Drop(e);
      } else {
        next = std::min(next, e->since + keep + std::chrono::milliseconds(1));
      }
    } else if (e->state != Engine::kClosed) {
      if (e->deadline <= now_) {
        // The engine took too long to connect, to take the frame or to
        // send the next byte of its reply; one that has not begun its reply
        // within the engine time-out gets 504 (the request is not sent
        // again).
        Client* c = e->client;
        const bool late = !e->begun && e->deadline >= e->reply_due;
        EngineDone(e, false);
        if (late) {
          const unsigned seconds = settings().engine_timeout;
          EngineNote("replies the engine did not begin in time",
                     "the engine did not begin a reply within " + std::to_string(seconds) + " s: 504 given");
          if (c != nullptr) {
            Answered(c, ErrorAnswer(504, "Gateway time-out: the engine did not answer within " +
                                             std::to_string(seconds) + " s"));
          }
        } else if (c != nullptr) {
          Answered(c, BadGateway());
        }
      } else {
        next = std::min(next, e->deadline);
      }
    }
  }
  if (stopping_) next = std::min(next, stop_deadline_);
  next_check_ = next;
}

void Loop::Accept() {
  if (stopping_) return;
  for (int i = 0; i < kAcceptBatch; ++i) {
    std::uint32_t addr = 0;
    int error = 0;
    const int fd = server_->Take(&addr, &error);
    if (fd == -2) continue;  // refused
    if (fd < 0) {
      if (error == EINTR || error == ECONNABORTED) continue;
      return;  // EAGAIN: another loop took it, or none waits; EMFILE and the like: the next event
    }
    // The connection goes to the loop that holds the fewest clients: a
    // burst of connections, taken by whichever loop woke first, is spread
    // over all of them.
    Loop* to = server_->Lightest(this);
    to->held_.fetch_add(1, std::memory_order_relaxed);
    if (to == this) {
      Adopt(fd, addr);
    } else if (!to->Hand(fd, addr)) {
      close(fd);
      server_->Release(addr);
      to->Let();
    }
  }
}

bool Loop::Hand(int fd, std::uint32_t addr) {
  {
    std::lock_guard<std::mutex> g(inbox_mu_);
    if (inbox_closed_) return false;
    inbox_.emplace_back(fd, addr);
  }
  const std::uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
  return true;
}

void Loop::TakeHanded() {
  std::vector<std::pair<int, std::uint32_t>> handed;
  {
    std::lock_guard<std::mutex> g(inbox_mu_);
    handed.swap(inbox_);
  }
  for (const auto& [fd, addr] : handed) Adopt(fd, addr);
}

void Loop::Adopt(int fd, std::uint32_t addr) {
  auto* c = stopping_ ? nullptr : new (std::nothrow) Client(this, fd, addr);
  if (c == nullptr || !Register(fd, c)) {
    delete c;
    close(fd);
    server_->Release(addr);
    Let();
    return;
  }
  const int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c->active = now_;
  const ServerSettings& s = settings();
  if (s.request_timeout != 0) c->request_deadline = now_ + std::chrono::seconds(s.request_timeout);
  Soon(std::min(c->request_deadline, now_ + std::chrono::seconds(s.connection_timeout)));
  c->index = clients_.size();
  clients_.push_back(c);
}

void Loop::Orphan(Client* c) {
  if (c->index < clients_.size() && clients_[c->index] == c) {
    clients_[c->index] = clients_.back();
    clients_[c->index]->index = c->index;
    clients_.pop_back();
  }
  c->index = std::size_t(-1);
}

void Loop::Drop(Client* c) {
  Orphan(c);
  dead_.push_back(c);
}

void Loop::Drop(Engine* e) {
  if (e->state == Engine::kIdle) {
    const auto it = std::find(idle_.begin(), idle_.end(), e);
    if (it != idle_.end()) idle_.erase(it);
  }
  if (e->fd >= 0) close(e->fd);
  e->fd = -1;
  e->state = Engine::kClosed;
  if (e->index < engines_.size() && engines_[e->index] == e) {
    engines_[e->index] = engines_.back();
    engines_[e->index]->index = e->index;
    engines_.pop_back();
  }
  dead_.push_back(e);
}

Engine* Loop::TakeEngine() {
  while (!idle_.empty()) {
    Engine* e = idle_.back();
    idle_.pop_back();
    // The one look per request: a connection the engine closed while it was
    // idle, or that holds bytes nobody asked for, is dropped before a
    // request is written on it.
    char c;
    const ssize_t n = recv(e->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (now_ - e->since <= front_->engine_keep_ && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      e->state = Engine::kSending;
      e->can_read = false;
      return e;
    }
    e->state = Engine::kSending;  // not idle any more: Drop need not look in the list
    Drop(e);
  }
  // A new one; its connect completes as an event.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = front_->engine_addr_;
  sa.sin_port = htons(front_->engine_port_);
  const int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int r = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (r != 0 && errno != EINPROGRESS) {
    close(fd);
    return nullptr;
  }
  auto* e = new (std::nothrow) Engine(this, fd);
  if (e == nullptr || !Register(fd, e)) {
    delete e;
    close(fd);
    return nullptr;
  }
  e->state = r == 0 && !connected_to_itself(fd) ? Engine::kSending : Engine::kConnecting;
  if (r == 0 && connected_to_itself(fd)) {
    e->index = engines_.size();
    engines_.push_back(e);
    Drop(e);
    return nullptr;
  }
  e->index = engines_.size();
  engines_.push_back(e);
  return e;
}

void Loop::ToEngine(Client* c) {
  Engine* e = TakeEngine();
  if (e == nullptr) {
    // No engine can be reached.
    Answered(c, BadGateway());
    return;
  }
  std::uint32_t word2 = ++next_word2_;
  if (word2 == 0) word2 = ++next_word2_;
  e->word2 = word2;
  e->reader = ReplyReader(word2, front_->cipher_.get());
  e->client = c;
  e->sent = 0;
  e->begun = false;
  e->failing = false;
  e->head_scan = 0;
  e->reply_due = now_ + std::chrono::seconds(settings().engine_timeout);
  if (!frame_parts(front_->cipher_.get(), kWebRequest, word2, c->served.body, &e->enciphered, e->head, &e->body)) {
    e->client = nullptr;
    EngineDone(e, false);
    Answered(c, BadGateway());
    return;
  }
  c->engine = e;
  if (e->state == Engine::kConnecting) {
    e->deadline = std::min(now_ + std::chrono::milliseconds(kConnectMillis), e->reply_due);
    Soon(e->deadline);
    return;  // sent once the connect completes
  }
  e->Send();
}

// The engine connection's request is over: kept for the next (`keep`) or
// closed.
void Loop::EngineDone(Engine* e, bool keep) {
  Client* c = e->client;
  e->client = nullptr;
  if (c != nullptr) c->engine = nullptr;
  if (keep && !stopping_ && idle_.size() < kMaxIdleEngines) {
    e->state = Engine::kIdle;
    e->since = now_;
    e->body = nullptr;
    std::string().swap(e->enciphered);
    if (e->in.capacity() > kKeptRoom) std::string().swap(e->in);
    idle_.push_back(e);
    Soon(now_ + front_->engine_keep_ + std::chrono::milliseconds(1));
  } else {
    Drop(e);
  }
}

// The answer of a request that went to the engine (or could not).
void Loop::Answered(Client* c, tqweb::Answer a) {
  if (c->streaming) {
    // The reply failed after its head went: the answer ends incomplete (no
    // last chunk; a page that the connection's end frames ends with a
    // reset), and its log record has the failure's status.
    EngineNote("replies that failed after part was sent",
               "a reply failed after " + std::to_string(c->streamed) + " bytes of its page were sent (" +
                   std::to_string(a.status) + "); the answer ends incomplete");
    c->served.answer.status = a.status;
    front_->Record(c->served, c->streamed);
    if (c->state == Client::kClosed) {
      dead_.push_back(c);
      return;
    }
    c->broken = true;
    c->close_after = true;
    c->Progress();
    return;
  }
  if (a.status < 200) {
    // An informational status is no final answer.
    EngineNote("informational answers of the engine",
               "the engine answered a request with status " + std::to_string(a.status) + ": 502 given");
    a = BadGateway();
  }
  c->served.answer = std::move(a);
  c->served.from_engine = true;
  front_->After(&c->served);
  if (c->state == Client::kClosed) {
    // The client left meanwhile: only the log record was wanted.
    dead_.push_back(c);
    return;
  }
  c->Answer(c->served.answer);
  c->Progress();
}

void Loop::Ended(Client* c, std::string_view last) {
  c->Put(last);
  c->End();
  front_->Record(c->served, c->streamed);
  if (c->state == Client::kClosed) {
    // The client left meanwhile: only the log record was wanted.
    dead_.push_back(c);
    return;
  }
  c->Progress();
}

// ------------------------------------------------------------------ engine

void Engine::Event(std::uint32_t events) {
  switch (state) {
    case kIdle:
      // The engine closed it, or sent what nobody asked for (room to write
      // says nothing).
      if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) loop->Drop(this);
      return;
    case kConnecting: {
      if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
      int error = 0;
      socklen_t len = sizeof error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0 || connected_to_itself(fd)) {
        Client* c = client;
        loop->EngineDone(this, false);
        if (c != nullptr) loop->Answered(c, BadGateway());
        return;
      }
      state = kSending;
      Send();
      return;
    }
    case kSending:
      if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) Send();
      return;
    case kWaiting:
      if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        can_read = true;
        if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) peer_closed = true;
        Read();
      }
      return;
    case kClosed: return;
  }
}

void Engine::Send() {
  const std::size_t total = sizeof head + body->size();
  while (sent < total) {
    iovec v[2];
    int count = 0;
    if (sent < sizeof head) v[count++] = {head + sent, sizeof head - sent};
    const std::size_t from = sent > sizeof head ? sent - sizeof head : 0;
    v[count++] = {const_cast<char*>(body->data()) + from, body->size() - from};
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = std::size_t(count);
    const ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n > 0) {
      sent += std::size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      deadline = std::min(loop->now() + std::chrono::seconds(kReplySeconds), reply_due);
      loop->Soon(deadline);
      return;  // the rest when the socket takes more
    }
    // The frame did not leave whole, so the engine cannot have taken the
    // request: it goes once more, on another connection.
    Client* c = client;
    loop->EngineDone(this, false);
    if (c == nullptr) return;
    if (c->attempt++ == 0) {
      loop->ToEngine(c);
    } else {
      loop->Answered(c, BadGateway());
    }
    return;
  }
  state = kWaiting;
  deadline = begun ? loop->now() + std::chrono::seconds(kReplySeconds) : reply_due;
  loop->Soon(deadline);
  if (can_read) Read();
}

void Engine::Read() {
  // Passing bytes on may write to the client, whose progress may ask for
  // more of the reply: that is left to this loop.
  if (reading) return;
  reading = true;
  struct Done {
    bool* flag;
    ~Done() { *flag = false; }
  } done{&reading};
  for (;;) {
    // The frames that are in.
    std::size_t need = 16;
    while (in.size() - in_pos >= 16) {
      Frame f;
      std::uint32_t length = 0;
      DecodeHeader(reinterpret_cast<const unsigned char*>(in.data() + in_pos), &f, &length);
      if (length > kMaxFrameBody) {
        need = 0;
        break;
      }
      if (in.size() - in_pos < 16 + std::size_t(length)) {
        need = 16 + std::size_t(length) - (in.size() - in_pos);
        break;
      }
      if ((f.flags & 0xFFFF) == kReplyPart && f.word2 == word2 && f.word1 == kFailedPart && !failing) {
        // The engine's failure page, after part of the reply left it: an
        // answer under way ends incomplete; else the page is the answer.
        failing = true;
        Client* c = client;
        if (c != nullptr && c->streaming) {
          // The parts read before it in this batch are the component's own
          // page: they go to the client before the answer ends.
          PassRead();
          loop->EngineDone(this, false);
          loop->Answered(c, ErrorAnswer(500, "the component failed"));
          return;
        }
        reader.Clear();
      }
      const ReplyReader::Step step =
          reader.Take(f.flags, f.word2, std::string_view(in).substr(in_pos + 16, length));
      in_pos += 16 + std::size_t(length);
      if (step == ReplyReader::kMore) continue;
      Client* c = client;
      // Bytes past the reply were not asked for: the connection is not used
      // again; a bad reply ends it too.  Written whole, the request may have
      // been run: never sent again.
      const bool keep = step == ReplyReader::kDone && in_pos == in.size();
      in.clear();
      in_pos = 0;
      if (c != nullptr && c->streaming && step == ReplyReader::kDone) {
        const std::string last = reader.Text();
        reader.Clear();
        loop->EngineDone(this, keep);
        loop->Ended(c, last);
        return;
      }
      tqweb::Answer a = step == ReplyReader::kDone ? reader.Finish() : BadGateway();
      loop->EngineDone(this, keep);
      if (c != nullptr) loop->Answered(c, std::move(a));
      return;
    }
    if (need == 0) {
      Client* c = client;
      PassRead();
      loop->EngineDone(this, false);
      if (c != nullptr) loop->Answered(c, BadGateway());
      return;
    }
    if (client != nullptr && !Pass()) return;
    if (!can_read) return;
    // A client that has not taken what waits for it holds the rest of the
    // reply back (its progress reads on); meanwhile the engine is not
    // waited for.
    if (client != nullptr && client->streaming && client->state != Client::kClosed &&
        client->Queued() >= kStreamRoom) {
      deadline = Clock::time_point::max();
      return;
    }
    if (in_pos == in.size()) {
      in.clear();
      in_pos = 0;
    } else if (in_pos > 0) {
      in.erase(0, in_pos);
      in_pos = 0;
    }
    const std::size_t have = in.size();
    ssize_t n;
    std::size_t asked;
    if (need >= kReadChunk) {
      // A long body is received in place, no further than the frame.
      asked = need;
      in.resize(have + need);
      n = recv(fd, in.data() + have, need, 0);
      in.resize(have + (n > 0 ? std::size_t(n) : 0));
    } else {
      char chunk[kReadChunk];
      asked = sizeof chunk;
      n = recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) in.append(chunk, std::size_t(n));
    }
    if (n > 0) {
      if (std::size_t(n) < asked && !peer_closed) can_read = false;
      begun = true;
      deadline = loop->now() + std::chrono::seconds(kReplySeconds);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      can_read = false;
      if (deadline == Clock::time_point::max()) {
        deadline = loop->now() + std::chrono::seconds(kReplySeconds);
        loop->Soon(deadline);
      }
      continue;  // what came is passed on, then the next event
    }
    // The engine ended the connection before the reply ended.
    Client* c = client;
    loop->EngineDone(this, false);
    if (c != nullptr) loop->Answered(c, BadGateway());
    return;
  }
}

// What a streaming answer has read of the page goes to its client.
void Engine::PassRead() {
  Client* c = client;
  if (c == nullptr || !c->streaming || reader.Text().empty()) return;
  c->Put(reader.Text());
  reader.Clear();
}

bool Engine::Pass() {
  Client* c = client;
  if (c->streaming) {
    if (!reader.Text().empty()) {
      PassRead();
      c->Progress();
    }
    return true;
  }
  // A reply begins to stream once the engine has sent all it has for now,
  // ending with a whole frame, while the reply has not ended (a reply that
  // comes whole is answered whole, with its length), or once kStreamRoom of
  // it waits.  Its head must be whole first; the engine's failure page and a
  // client that left wait for the reply's end.
  const std::string& text = reader.Text();
  if (text.empty() || failing || c->state == Client::kClosed) return true;
  if (text.size() < kStreamRoom && (can_read || in_pos != in.size())) return true;
  bool whole = text[0] == '\n' || (text.size() >= 2 && text[0] == '\r' && text[1] == '\n');
  for (std::size_t at = head_scan; !whole;) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;
    whole = (nl + 1 < text.size() && text[nl + 1] == '\n') ||
            (nl + 2 < text.size() && text[nl + 1] == '\r' && text[nl + 2] == '\n');
    at = nl + 1;
  }
  if (!whole) {
    head_scan = text.size() >= 2 ? text.size() - 2 : 0;
    return true;
  }
  bool bad = false;
  // The page's last NUL is dropped only at the reply's end (Put holds it).
  tqweb::Answer a = parse_reply(text.back() == '\0' ? text + '\0' : text, &bad);
  reader.Clear();
  if (bad || a.status < 200) {
    loop->EngineDone(this, false);
    loop->Answered(c, std::move(a));
    return false;
  }
  c->served.answer = std::move(a);
  c->served.from_engine = true;
  loop->front()->Shape(&c->served);
  c->Begin(c->served.answer);
  c->Progress();
  return true;
}

// ------------------------------------------------------------------ client

void Client::Event(std::uint32_t events) {
  if (state == kClosed) return;
  if ((events & EPOLLERR) != 0) {
    Close(state == kBody || (state == kHead && in_pos < in.size()));
    return;
  }
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) != 0) can_read = true;
  if ((events & (EPOLLRDHUP | EPOLLHUP)) != 0) peer_closed = true;
  Progress();
}

bool Client::ReadMore() {
  if (in_pos == in.size()) {
    in.clear();
    in_pos = 0;
    scanned = 0;
    if (in.capacity() > kKeptRoom) std::string().swap(in);
  } else if (in_pos > 0) {
    in.erase(0, in_pos);
    scanned = scanned > in_pos ? scanned - in_pos : 0;
    in_pos = 0;
  }
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      in.append(chunk, std::size_t(n));
      // A short read took all there was; no event comes for an end that
      // arrived with the bytes, so one seen is read on to.
      if (std::size_t(n) < sizeof chunk && !peer_closed) can_read = false;
      active = loop->now();
      return true;
    }
    if (n == 0) {
      eof = true;
      can_read = false;
      return true;
    }
    if (errno == EINTR) continue;
    can_read = false;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    Close(state == kBody || (state == kHead && in_pos < in.size()));
    return false;
  }
}

void Client::Progress() {
  // A streamed reply's progress may read the engine, which passes bytes on
  // here: that is left to this loop.
  if (busy) return;
  busy = true;
  struct Done {
    bool* flag;
    ~Done() { *flag = false; }
  } done{&busy};
  while (state != kClosed) {
    if (state == kWrite) {
      if (!Flush()) return;
      continue;
    }
    if (state == kStream) {
      if (!WriteOut()) return;
      if (stream_ended || broken) {
        Written();
        continue;
      }
      // All written: the engine's next bytes, when it holds them back.
      if (engine != nullptr && engine->can_read && !engine->reading) {
        engine->Read();
        continue;
      }
      return;
    }
    if (state == kEngine) return;
    if (state == kLinger) {
      // What the client still sends is read and dropped until it ends (a
      // few seconds and kMaxLinger bytes at most).
      char chunk[kReadChunk];
      for (;;) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n > 0 && (lingered += std::size_t(n)) <= kMaxLinger) continue;
        if (n > 0) break;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        Close(false);
        return;
      }
      Close(false);
      return;
    }
    if (state == kHead) {
      if (in_pos < in.size()) {
        tqweb::Answer refused;
        const std::string_view bytes = std::string_view(in).substr(in_pos);
        std::size_t seen = scanned > in_pos ? scanned - in_pos : 0;
        const HeadStep step = ParseHead(bytes, &seen, &head, &refused);
        scanned = in_pos + seen;
        if (step == HeadStep::kBad) {
          // The bytes that follow cannot be told apart from a further
          // request: the connection ends with this answer.
          in_pos = in.size();
          Answer(refused);
          continue;
        }
        if (step == HeadStep::kDone) {
          in_pos += head.size;
          scanned = in_pos;
          http10 = head.version == "HTTP/1.0";
          bool close = false, keep = false;
          for (const auto& [name, value] : head.request.headers) {
            if (lower_equal(name, "connection")) {
              close = close || has_token(value, "close");
              keep = keep || has_token(value, "keep-alive");
            }
          }
          keep_alive = !close && (!http10 || keep);
          chunks = ChunkedBody();
          left = head.chunked ? 0 : head.length;
          continue_due = false;
          if (left > kMaxPosted) {
            // Refused before the body is asked for or read.
            RefuseBody();
            continue;
          }
          if (!http10 && (head.chunked || left != 0)) {
            for (const auto& [name, value] : head.request.headers) {
              if (lower_equal(name, "expect") && lower_equal(value, "100-continue")) continue_due = true;
            }
          }
          state = kBody;
          continue;
        }
      }
    } else if (state == kBody) {
      const std::string_view bytes = std::string_view(in).substr(in_pos);
      std::string& posted = head.request.posted;
      bool whole = false;
      if (head.chunked) {
        std::size_t used = 0;
        const ChunkedBody::Step step = chunks.Take(bytes, &used, &posted, kMaxPosted);
        in_pos += used;
        if (step == ChunkedBody::kBad || step == ChunkedBody::kTooLarge) {
          in_pos = in.size();
          tqweb::Answer a;
          a.status = step == ChunkedBody::kBad ? 400 : 413;
          a.body = step == ChunkedBody::kBad
                       ? "<html><head><title>Request malformed</title></head><body>Your HTTP chunked encoding was "
                         "syntactically incorrect.</body></html>"
                       : "<html><head><title>Request content too large</title></head><body>The chunk size used in "
                         "your HTTP chunked encoded request is too large.</body></html>";
          a.headers.emplace_back("Connection", "close");
          Answer(a);
          continue;
        }
        if (chunks.over()) {
          // Refused once its data passes the limit, not read on to its end.
          RefuseBody();
          continue;
        }
        whole = step == ChunkedBody::kDone;
      } else {
        // Within kMaxPosted: the head's length was checked.
        const std::size_t n = std::size_t(std::min<std::uint64_t>(left, bytes.size()));
        posted.append(bytes.data(), n);
        in_pos += n;
        left -= n;
        whole = left == 0;
      }
      if (whole) {
        Dispatch();
        continue;
      }
      if (continue_due && !eof) {
        continue_due = false;
        if (in_pos == in.size()) {
          static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
          (void)send(fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
        }
      }
    }
    // More bytes are needed.
    if (eof) {
      Close(state == kBody || in_pos < in.size());
      return;
    }
    if (!can_read || !ReadMore()) return;
  }
}

void Client::Dispatch() {
  state = kEngine;
  attempt = 0;
  served = Served();
  served.request = std::move(head.request);
  head = Head();
  if (loop->front()->Before(&served)) {
    loop->front()->After(&served);
    Answer(served.answer);
    return;
  }
  loop->ToEngine(this);
}

// A body over kMaxPosted is refused as soon as that is known (RFC 9110
// 10.1.1, 15.5.14): a Content-Length over it at the end of the head, before
// a "100 Continue" asks for the body and before a byte of it is read; a
// chunked body once its data passes it.  The request goes no further and
// leaves no log record; as every refusal, the answer ends the connection,
// and what the client still sends meanwhile is read and dropped for a
// moment (kLinger, at most kMaxLinger bytes) so that the answer is not lost
// to a reset.
void Client::RefuseBody() {
  in_pos = in.size();
  continue_due = false;
  served = Served();
  served.request = std::move(head.request);
  head = Head();
  served.answer = ErrorAnswer(413, "Payload too large");
  served.answer.headers.emplace_back("Connection", "close");
  Answer(served.answer);
}

void Client::Answer(tqweb::Answer& a) {
  // An informational status is never a final answer (one a callback made).
  if (a.status < 200) a = BadGateway();
  // Our own refusals ask for the end of the connection with a Connection
  // field; that line is written in its place below, after the Date.
  bool asked_close = false;
  for (const auto& [name, value] : a.headers) {
    if (lower_equal(name, "connection")) asked_close = asked_close || has_token(value, "close");
  }
  const std::string& method = served.request.method;
  // A successful CONNECT's page has no length: the end of the connection
  // ends it.
  const bool tunnel = method == "CONNECT" && a.status >= 200 && a.status < 300;
  close_after = close_after || asked_close || !keep_alive || tunnel || loop->stopping();
  // 204 and 304 carry no page, whatever the engine wrote (as HEAD).
  const bool no_content = a.status == 204 || a.status == 304;
  PutHead(a, tunnel ? kUntilClose : no_content ? kNoLength : kLength, tunnel);
  if (method == "HEAD" || no_content) {
    out_body.clear();
  } else {
    out_body = std::move(a.body);
  }
  out_pos = 0;
  state = kWrite;
}

void Client::PutHead(const tqweb::Answer& a, Framing framing, bool tunnel) {
  bool has_date = false;
  for (const auto& [name, value] : a.headers) {
    if (lower_equal(name, "date")) has_date = true;
  }
  out_head.clear();
  out_head.append("HTTP/1.1 ");
  char digits[24];
  out_head.append(digits, std::size_t(std::to_chars(digits, digits + sizeof digits, a.status).ptr - digits));
  out_head.push_back(' ');
  out_head.append(Reason(a.status)).append("\r\n");
  if (!has_date) out_head.append("Date: ").append(loop->Date()).append("\r\n");
  if (close_after && !tunnel) {
    out_head.append("Connection: close\r\n");
  } else if (!close_after && http10) {
    out_head.append("Connection: Keep-Alive\r\n");
  }
  for (const auto& [name, value] : a.headers) {
    if (lower_equal(name, "connection")) continue;
    out_head.append(name).append(": ").append(value).append("\r\n");
  }
  if (framing == kLength) {
    out_head.append("Content-Length: ");
    out_head.append(digits,
                    std::size_t(std::to_chars(digits, digits + sizeof digits, a.body.size()).ptr - digits));
    out_head.append("\r\n");
  } else if (framing == kChunked) {
    out_head.append("Transfer-Encoding: chunked\r\n");
  }
  out_head.append("\r\n");
}

void Client::Begin(tqweb::Answer& a) {
  bool asked_close = false;
  for (const auto& [name, value] : a.headers) {
    if (lower_equal(name, "connection")) asked_close = asked_close || has_token(value, "close");
  }
  const std::string& method = served.request.method;
  const bool tunnel = method == "CONNECT" && a.status >= 200 && a.status < 300;
  const bool no_content = a.status == 204 || a.status == 304;
  const bool head_only = method == "HEAD";
  drop_page = head_only || no_content;
  // HTTP/1.1 gets the page in chunks; HTTP/1.0 until the connection ends.
  chunked = !tunnel && !http10 && !no_content;
  close_after = close_after || asked_close || !keep_alive || tunnel || loop->stopping() ||
                (!drop_page && !chunked);
  PutHead(a, chunked ? kChunked : no_content || head_only ? kNoLength : kUntilClose, tunnel);
  out_body.clear();
  out_pos = 0;
  streaming = true;
  held_nul = false;
  stream_ended = false;
  broken = false;
  streamed = 0;
  state = kStream;
  Put(a.body);
}

void Client::Put(std::string_view bytes) {
  if (bytes.empty()) return;
  // One NUL at the very end of a reply is the end of a text page: the last
  // byte, when a NUL, waits for what follows.
  const bool nul = held_nul;
  held_nul = bytes.back() == '\0';
  if (held_nul) bytes.remove_suffix(1);
  const std::size_t size = bytes.size() + (nul ? 1 : 0);
  streamed += size;
  if (drop_page || size == 0 || state == kClosed) return;
  // What the client took goes from the front of the buffers.
  if (out_pos >= out_head.size()) {
    out_body.erase(0, out_pos - out_head.size());
    out_head.clear();
  } else if (out_pos > 0) {
    out_head.erase(0, out_pos);
  }
  out_pos = 0;
  if (chunked) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, size, 16).ptr;
    out_body.append(digits, std::size_t(end - digits)).append("\r\n");
  }
  if (nul) out_body.push_back('\0');
  out_body.append(bytes.data(), bytes.size());
  if (chunked) out_body.append("\r\n");
}

void Client::End() {
  stream_ended = true;
  held_nul = false;  // the reply's last NUL
  if (!chunked || drop_page || state == kClosed) return;
  if (out_pos >= out_head.size()) {
    out_body.erase(0, out_pos - out_head.size());
    out_head.clear();
    out_pos = 0;
  }
  out_body.append("0\r\n\r\n");
}

// Writes what the answer has left; true once it is all written (the
// connection then waits for its next request, or ends).
bool Client::Flush() {
  if (!WriteOut()) return false;
  Written();
  return true;
}

// Writes what waits; true once it is all written.
bool Client::WriteOut() {
  const std::size_t total = out_head.size() + out_body.size();
  while (out_pos < total) {
    iovec v[2];
    int count = 0;
    if (out_pos < out_head.size()) v[count++] = {out_head.data() + out_pos, out_head.size() - out_pos};
    const std::size_t from = out_pos > out_head.size() ? out_pos - out_head.size() : 0;
    if (from < out_body.size()) v[count++] = {out_body.data() + from, out_body.size() - from};
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = std::size_t(count);
    const ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n > 0) {
      out_pos += std::size_t(n);
      active = loop->now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      loop->Soon(active + std::chrono::seconds(loop->settings().connection_timeout));
      return false;  // the rest when the client takes more
    }
    Close(false);
    return false;
  }
  return true;
}

// The answer is written: the connection waits for its next request, or
// ends.
void Client::Written() {
  // The answer's room goes unless it is small.
  if (out_body.capacity() > kKeptRoom) std::string().swap(out_body);
  out_body.clear();
  out_head.clear();
  out_pos = 0;
  served = Served();
  const bool reset = streaming && broken && !chunked && !drop_page;
  streaming = false;
  if (reset) {
    // A page that the connection's end frames cannot end as incomplete
    // otherwise: the connection is reset.
    const linger hard{1, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close(false);
    return;
  }
  if (close_after) {
    // The client may still be sending (a refused request's body): its
    // bytes are read and dropped for a moment, so that the answer is not
    // lost to a reset.
    (void)shutdown(fd, SHUT_WR);
    state = kLinger;
    active = loop->now();
    loop->Soon(active + kLingerTime);
    can_read = true;
    return;
  }
  state = kHead;
  const ServerSettings& s = loop->settings();
  active = loop->now();
  if (s.request_timeout != 0) request_deadline = active + std::chrono::seconds(s.request_timeout);
  loop->Soon(std::min(request_deadline, active + std::chrono::seconds(s.connection_timeout)));
}

void Client::Close(bool inside_request) {
  if (state == kClosed) return;
  if (inside_request) {
    loop->server()->Refused(addr, "connections closed inside a request",
                            "tqwebfront: a connection from " + address_text(addr) + " closed inside a request\n");
  }
  const bool at_engine = (state == kEngine || state == kStream) && engine != nullptr;
  state = kClosed;
  close(fd);
  fd = -1;
  loop->server()->Release(addr);
  loop->Let();
  if (at_engine) {
    // Its request goes on: the answer is dropped, its log record kept; a
    // streamed reply held back for this client is read on.
    loop->Orphan(this);
    if (streaming && engine->can_read && !engine->reading) engine->Read();
  } else {
    loop->Drop(this);
  }
}

// ------------------------------------------------------------------- front

Front::Front(std::uint32_t engineAddr, std::uint16_t enginePort, std::unique_ptr<Cipher> cipher,
             std::chrono::seconds engineKeep)
    : engine_addr_(engineAddr),
      engine_port_(enginePort),
      engine_keep_(engineKeep),
      cipher_(std::move(cipher)),
      pool_(engineAddr, enginePort, cipher_.get(), engineKeep),
      log_(engineAddr, enginePort, cipher_.get()) {}

Front::~Front() { Stop(); }

bool Front::Start(std::uint32_t addr, std::uint16_t port, std::string* error, const ServerSettings& settings) {
  server_ = std::make_unique<Server>(this, settings);
  if (!server_->Start(addr, port, error, &port_)) {
    server_.reset();
    return false;
  }
  return true;
}

void Front::Stop() {
  if (server_ != nullptr) server_->Stop();
  server_.reset();
  log_.Stop();
}

}  // namespace tqweb
