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
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "server.h"
#include "tqlockguard.h"

namespace tqweb {

using namespace internal;

namespace internal {

std::string address_text(std::uint32_t addr) {
  char text[INET_ADDRSTRLEN] = "";
  in_addr a{};
  a.s_addr = addr;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace internal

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
  TQLockGuard hold(accept_mu_);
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
  TQLockGuard hold(mu_);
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
      for (Client* c : all) c->Stopping();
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
    if (c != nullptr) c->Answered(BadGateway());
  }
  const std::vector<Client*> all = clients_;
  for (Client* c : all) c->Close(false);
  for (Handler* h : dead_) delete h;
  dead_.clear();
  // Connections handed to this loop from now on are closed by the loop
  // that took them; those handed already are closed here.
  std::vector<std::pair<int, std::uint32_t>> handed;
  {
    TQLockGuard hold(inbox_mu_);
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
    const Clock::time_point due = c->Due(idle);
    if (due <= now_) {
      c->Expire();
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
            c->Answered(ErrorAnswer(504, "Gateway time-out: the engine did not answer within " +
                                             std::to_string(seconds) + " s"));
          }
        } else if (c != nullptr) {
          c->Answered(BadGateway());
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
    TQLockGuard hold(inbox_mu_);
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
    TQLockGuard hold(inbox_mu_);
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
  c->Adopted(clients_.size());
  clients_.push_back(c);
}

void Loop::Orphan(Client* c) {
  if (c->index() < clients_.size() && clients_[c->index()] == c) {
    clients_[c->index()] = clients_.back();
    clients_[c->index()]->set_index(c->index());
    clients_.pop_back();
  }
  c->set_index(std::size_t(-1));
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
    c->Answered(BadGateway());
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
  if (!frame_parts(front_->cipher_.get(), kWebRequest, word2, c->RequestBody(), &e->enciphered, e->head,
                   &e->body)) {
    e->client = nullptr;
    EngineDone(e, false);
    c->Answered(BadGateway());
    return;
  }
  c->set_engine(e);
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
  if (c != nullptr) c->set_engine(nullptr);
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

// ------------------------------------------------------------------- front

Front::Front(std::uint32_t engineAddr, std::uint16_t enginePort, std::unique_ptr<Cipher> cipher,
             std::chrono::seconds engineKeep)
    : engine_addr_(engineAddr),
      engine_port_(enginePort),
      engine_keep_(engineKeep),
      cipher_(std::move(cipher)),
      log_(engineAddr, enginePort, cipher_.get(), LogSender::kLogLimit, LogSender::kLogGather,
           LogSender::kLogBytes, engineKeep) {}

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
  // Before any engine connection of the requests closes: the engine's
  // drain then never sees the front without a connection while it still
  // has records to send.
  if (server_ != nullptr) log_.Hold();
  if (server_ != nullptr) server_->Stop();
  server_.reset();
  log_.Stop();
}

}  // namespace tqweb
