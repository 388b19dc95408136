// An engine the web tests play: listens on 127.0.0.1, takes any number of
// connections and reads the frames of all of them; keeps every log record
// (with the connection it came on) and hands every web request to the
// test's handler, which answers on the connection and says whether the
// connection stays open.  And a front started as its own process
// (tqwebfront) before such an engine.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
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

// Starts `args` (the program's path first) with its standard output and
// error on a pipe whose reading end goes to `*out`; the child's pid, or -1.
inline pid_t SpawnWithOutput(std::vector<std::string> args, int* out) {
  *out = -1;
  int p[2];
  if (args.empty() || pipe(p) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    dup2(p[1], 2);
    close(p[0]);
    close(p[1]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(p[1]);
  if (pid < 0) {
    close(p[0]);
    return -1;
  }
  *out = p[0];
  return pid;
}

// The front program at `path` with `options`, listening on a free port of
// 127.0.0.1 before the engine on 127.0.0.1:`enginePort`; stopped (SIGTERM)
// when this goes.  Not started when `enginePort` is 0; Port() is 0 when it
// did not start.
// The install root of a front before a scripted engine: one without the
// key, so that its frames go plain, as the scripted engine reads them (a
// front on a root with the key enciphers).  Later --root options replace it.
inline constexpr char kPlainRoot[] = "/nonexistent/root-without-a-key";

class FrontProcess {
 public:
  FrontProcess(const char* path, std::uint16_t enginePort, const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{path,
                                  "--root",
                                  kPlainRoot,
                                  "--listen",
                                  "127.0.0.1:0",
                                  "--engine",
                                  "127.0.0.1:" + std::to_string(enginePort)};
    args.insert(args.end(), options.begin(), options.end());
    if (enginePort == 0) return;
    pid_ = SpawnWithOutput(std::move(args), &out_);
    if (pid_ < 0) return;
    std::string text;
    char c;
    while (read(out_, &c, 1) == 1) {
      text += c;
      const std::size_t at = text.find("listening on 127.0.0.1:");
      if (c == '\n' && at != std::string::npos) {
        port_ = std::uint16_t(std::atoi(text.c_str() + at + 23));
        break;
      }
    }
  }
  ~FrontProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) close(out_);
  }
  FrontProcess(const FrontProcess&) = delete;
  FrontProcess& operator=(const FrontProcess&) = delete;

  std::uint16_t Port() const { return port_; }
  // The front's lines until one holds `text` (10 s at most).
  bool Said(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (said_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      said_.append(buf, std::size_t(n));
    }
    return said_.find(text) != std::string::npos;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
  std::string said_;
};

}  // namespace webtest
