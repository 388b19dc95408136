// An engine the web tests play: listens on 127.0.0.1, takes any number of
// connections and reads the frames of all of them; keeps every log record
// (with the connection it came on) and hands every web request to the
// test's handler, which answers on the connection and says whether the
// connection stays open.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "programs/webfront/webfront.h"

namespace webtest {

// A listening socket on 127.0.0.1:`port` (0: a free one); -1 on failure.
inline int ListenLoopback(std::uint16_t port, int backlog = 8) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class ScriptedEngine {
 public:
  // A web request on connection `fd`; false closes the connection.
  using Handler = std::function<bool(int fd, const tqweb::Frame& request)>;
  struct Got {
    tqweb::Frame frame;
    int conn;  // the connection it came on, numbered from 1 in accept order
  };

  // Listens on `port` (0: a free one).
  explicit ScriptedEngine(Handler handler, std::uint16_t port = 0) : handler_(std::move(handler)) {
    listen_ = ListenLoopback(port, 64);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (listen_ < 0 || getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || pipe(wake_) != 0) {
      if (listen_ >= 0) close(listen_);
      listen_ = -1;
      return;
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedEngine() {
    if (listen_ < 0) return;
    Command(kStop);
    thread_.join();
    for (auto& [fd, c] : conns_) close(fd);
    close(listen_);
    close(wake_[0]);
    close(wake_[1]);
  }
  ScriptedEngine(const ScriptedEngine&) = delete;
  ScriptedEngine& operator=(const ScriptedEngine&) = delete;

  bool Ok() const { return listen_ >= 0; }
  std::uint16_t Port() const { return port_; }
  // Closes the connections taken so far; the engine goes on listening.
  void CloseAll() { Command(kCloseAll); }
  // Waits (up to 120 s) until `n` log records have come; those that came.
  std::vector<Got> WaitLogs(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(120), [&] { return logs_.size() >= n; });
    return logs_;
  }
  std::vector<Got> Requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  // The connections (their numbers) that ended on the front's side or at
  // the handler's word, in that order, once closed here; not those of
  // CloseAll.
  std::vector<int> Ended() {
    std::lock_guard<std::mutex> g(mu_);
    return ended_;
  }

 private:
  enum Order { kNone, kCloseAll, kStop };
  struct Conn {
    int number;
    tqweb::ReadBuffer buffer;
  };

  void Command(Order order) {
    std::unique_lock<std::mutex> lock(mu_);
    order_ = order;
    const char c = 1;
    if (write(wake_[1], &c, 1) != 1) return;
    cv_.wait(lock, [&] { return order_ == kNone; });
  }

  // A whole frame waits in the buffer.
  static bool Whole(const tqweb::ReadBuffer& b) {
    if (b.bytes.size() - b.pos < 16) return false;
    tqweb::Frame f;
    std::uint32_t length = 0;
    tqweb::DecodeHeader(reinterpret_cast<const unsigned char*>(b.bytes.data() + b.pos), &f, &length);
    return b.bytes.size() - b.pos >= 16 + std::size_t(length);
  }

  // Reads the frames of a readable connection; false when it is to close.
  bool Serve(int fd, Conn* c) {
    do {
      Got got{{}, c->number};
      if (!tqweb::ReadFrame(fd, &c->buffer, &got.frame, 60)) return false;
      if (got.frame.word1 == tqweb::kLogRecord) {
        std::lock_guard<std::mutex> g(mu_);
        logs_.push_back(got);
        cv_.notify_all();
        continue;
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(got);
      }
      if (!handler_(fd, got.frame)) return false;
    } while (Whole(c->buffer));
    return true;
  }

  void Run() {
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (auto& [fd, c] : conns_) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if ((fds[0].revents & POLLIN) != 0) {
        char c;
        (void)read(wake_[0], &c, 1);
        std::lock_guard<std::mutex> g(mu_);
        const Order order = order_;
        if (order == kCloseAll) {
          for (auto& [fd, conn] : conns_) close(fd);
          conns_.clear();
        }
        order_ = kNone;
        cv_.notify_all();
        if (order == kStop) return;
        continue;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns_[fd].number = ++accepted_;
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (!Serve(fds[i].fd, &conns_[fds[i].fd])) {
          // Recorded once closed: a test that sees it ended may count on
          // the close having been sent.
          close(fds[i].fd);
          {
            std::lock_guard<std::mutex> g(mu_);
            ended_.push_back(conns_[fds[i].fd].number);
          }
          conns_.erase(fds[i].fd);
        }
      }
    }
  }

  Handler handler_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::map<int, Conn> conns_;  // the engine thread's
  int accepted_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  Order order_ = kNone;
  std::vector<Got> logs_, requests_;
  std::vector<int> ended_;
};

// Sends one frame of the engine (word 1 5, or 0 for a closing reply).
inline bool SendFrame(int fd, std::uint32_t flags, std::uint32_t word2, const std::string& body) {
  const std::string bytes =
      tqweb::EncodeHeader(flags, flags == tqweb::kClosingReply ? 0 : 5, word2, std::uint32_t(body.size())) + body;
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

}  // namespace webtest
