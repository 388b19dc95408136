// The front's one way of writing a head and a body to a non-blocking
// socket (a client's answer, an engine's request frame): a send the socket
// cuts short goes on from the byte where it stopped, over the two parts.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "programs/webfront/webfront_internal.h"

namespace {

using tqweb::internal::Pending;
using tqweb::internal::SendPending;

// A connected pair whose sending side is non-blocking and holds little, so
// that a large send is cut short.
class Pair {
 public:
  Pair() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) return;
    const int room = 4096;
    (void)setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    (void)setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    (void)fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
    (void)fcntl(fds_[1], F_SETFL, fcntl(fds_[1], F_GETFL) | O_NONBLOCK);
  }
  ~Pair() {
    CloseReader();
    if (fds_[0] >= 0) close(fds_[0]);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  bool Ok() const { return fds_[0] >= 0 && fds_[1] >= 0; }
  int Sender() const { return fds_[0]; }
  // Reads what has arrived, a few bytes at a time so that the next send is
  // cut at odd places.
  void Drain(std::string* got) {
    char buf[1000];
    for (;;) {
      const ssize_t n = read(fds_[1], buf, sizeof buf);
      if (n <= 0) return;
      got->append(buf, std::size_t(n));
    }
  }
  void CloseReader() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

std::string Pattern(std::size_t size, int step) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = char((i * std::size_t(step)) % 251);
  return s;
}

// Heads and bodies each larger or smaller than what the socket holds, so
// that sends stop inside the head, across the seam and inside the body,
// and a send goes on from there.
TEST(WebFrontSend, ACutShortSendGoesOnFromWhereItStopped) {
  struct Case {
    std::size_t head, body;
  } const cases[] = {{16, 300000}, {200000, 0}, {0, 200000}, {150000, 150000}, {5000, 7}, {16, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.head) + "+" + std::to_string(c.body));
    Pair pair;
    ASSERT_TRUE(pair.Ok());
    const std::string head = Pattern(c.head, 7);
    const std::string body = Pattern(c.body, 13);
    std::size_t pos = 0;
    std::string got;
    int full = 0;
    for (;;) {
      const std::size_t before = pos;
      const Pending left = SendPending(pair.Sender(), head, body, &pos);
      ASSERT_NE(left, Pending::kFailed);
      ASSERT_GE(pos, before);
      if (left == Pending::kSent) break;
      ++full;
      ASSERT_LT(pos, head.size() + body.size());
      pollfd p{pair.Sender(), POLLOUT, 0};
      pair.Drain(&got);
      (void)poll(&p, 1, 1000);
    }
    EXPECT_EQ(pos, head.size() + body.size());
    pair.Drain(&got);
    ASSERT_EQ(got.size(), head.size() + body.size());
    EXPECT_TRUE(got == head + body) << "the bytes arrived out of order";
    if (c.head + c.body > 100000) {
      EXPECT_GT(full, 0) << "no send was cut short";
    }
  }
}

// A send that starts part way (what an earlier call left), one with nothing
// left, and one to a peer that has gone (no SIGPIPE ends the test).
TEST(WebFrontSend, StartsWhereToldAndFailsOnAGonePeer) {
  Pair pair;
  ASSERT_TRUE(pair.Ok());
  std::size_t pos = 3;
  ASSERT_EQ(SendPending(pair.Sender(), "abcd", "efg", &pos), Pending::kSent);
  EXPECT_EQ(pos, 7u);
  std::string got;
  pair.Drain(&got);
  EXPECT_EQ(got, "defg");
  ASSERT_EQ(SendPending(pair.Sender(), "abcd", "efg", &pos), Pending::kSent);
  pos = 0;
  ASSERT_EQ(SendPending(pair.Sender(), "", "", &pos), Pending::kSent);
  EXPECT_EQ(pos, 0u);
  pair.Drain(&got);
  EXPECT_EQ(got, "defg");
  pair.CloseReader();
  EXPECT_EQ(SendPending(pair.Sender(), "head", "body", &pos), Pending::kFailed);
  EXPECT_EQ(pos, 0u);
}

}  // namespace
