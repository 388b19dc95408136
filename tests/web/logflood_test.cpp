// The web front's own lines about hostile clients: connections refused over
// a limit and connections closed inside a request are written once per
// kind and then counted, however many a client makes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "programs/webfront/webfront.h"

#include "webtest_net.h"

namespace {

using namespace std::chrono_literals;

int Connect(std::uint16_t port) { return webtest::ConnectLoopback(port); }

// True when the front ends the connection within `limit`.
bool Ended(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return poll(&p, 1, int(limit.count())) > 0 && recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The front's standard error while the test runs, in a file of its own.
class CapturedErrors {
 public:
  CapturedErrors()
      : path_(std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/logflood." +
              std::to_string(getpid())) {
    std::fflush(stderr);
    saved_ = dup(2);
    const int f = open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    dup2(f, 2);
    close(f);
  }
  ~CapturedErrors() {
    Restore();
    unlink(path_.c_str());
  }
  std::string Text() {
    Restore();
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

TEST(WebFrontLogs, RefusalsAndUnfinishedRequestsAreWrittenOnceThenCounted) {
  CapturedErrors errors;
  tqweb::ServerSettings s = tqweb::FrontSettings();
  s.connection_limit = 2;
  s.connection_timeout = 5;
  // No request is ever whole: no engine is needed behind the front.
  auto front = std::make_unique<tqweb::Front>(htonl(INADDR_LOOPBACK), 1, nullptr);
  std::string error;
  ASSERT_TRUE(front->Start(htonl(INADDR_LOOPBACK), 0, &error, s)) << error;
  const std::uint16_t port = front->Port();

  // Two held, then twenty refused over the limit.
  std::vector<int> held;
  const std::string head = "GET /x HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 2; ++i) {
    held.push_back(Connect(port));
    ASSERT_GE(held.back(), 0);
    ASSERT_EQ(send(held.back(), head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  }
  std::this_thread::sleep_for(300ms);
  int refused = 0;
  for (int i = 0; i < 20; ++i) {
    const int fd = Connect(port);
    if (fd < 0) continue;
    refused += Ended(fd, 4s);
    close(fd);
  }
  EXPECT_EQ(refused, 20);
  // The held ones and twenty more end inside their requests.
  for (int fd : held) close(fd);
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 20; ++i) {
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    (void)send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(20ms);
    close(fd);
  }
  std::this_thread::sleep_for(200ms);
  front.reset();
  const std::string text = errors.Text();
  EXPECT_EQ(Count(text, "refused: the front holds its limit of 2 connections"), 1) << text;
  EXPECT_EQ(Count(text, "127.0.0.1 closed inside a request"), 1) << text;
}

}  // namespace
