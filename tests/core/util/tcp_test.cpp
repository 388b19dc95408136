// Connect with a deadline, send all and read exactly, over loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "tqtcp.h"

namespace {

const std::uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A listening socket on a free loopback port.
struct Listener {
  explicit Listener(int backlog = 8) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    socklen_t len = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "no listener";
    }
    port = ntohs(sa.sin_port);
  }
  ~Listener() { close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

TEST(Tcp, ConnectsBlockingWithNoDelayAndMovesBytesWhole) {
  Listener l;
  TQTcpStep step = TQTcpStep::kSocket;
  const int fd = TQTcpConnect(kLoopback, l.port, 2000, 0, &step);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(step, TQTcpStep::kNone);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
  const int peer = accept(l.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);

  // More than the socket buffers hold: the send and the read both take
  // several calls.
  std::vector<unsigned char> out(8 << 20), in(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i * 7 + (i >> 13));
  std::size_t sent = 0;
  std::thread writer([&] { sent = TQTcpSendAll(fd, out.data(), out.size()); });
  EXPECT_TRUE(TQTcpReadExact(peer, in.data(), in.size()));
  writer.join();
  EXPECT_EQ(sent, out.size());
  EXPECT_EQ(in, out);

  // The peer closes after two of four bytes: the read ends with errno 0.
  ASSERT_EQ(TQTcpSendAll(fd, "ab", 2), 2u);
  close(fd);
  char four[4];
  errno = EINVAL;
  EXPECT_FALSE(TQTcpReadExact(peer, four, sizeof four));
  EXPECT_EQ(errno, 0);
  // Sending to a closed connection fails without a signal.
  for (int i = 0; i < 50 && TQTcpSendAll(peer, out.data(), 65536) == 65536; ++i) {
  }
  EXPECT_LT(TQTcpSendAll(peer, out.data(), 65536), 65536u);
  close(peer);
}

TEST(Tcp, NamesTheStepThatFailed) {
  std::uint16_t closed = 0;
  {
    Listener gone;
    closed = gone.port;
  }
  TQTcpStep step = TQTcpStep::kNone;
  EXPECT_EQ(TQTcpConnect(kLoopback, closed, 2000, 0, &step), -1);
  EXPECT_EQ(step, TQTcpStep::kConnect);
  EXPECT_EQ(errno, ECONNREFUSED);

  // A local address this host does not have cannot be bound (nothing is
  // sent to it).
  Listener l;
  EXPECT_EQ(TQTcpConnect(kLoopback, l.port, 2000, inet_addr("192.0.2.1"), &step), -1);
  EXPECT_EQ(step, TQTcpStep::kBind);
  EXPECT_EQ(errno, EADDRNOTAVAIL);
}

// A listener whose queue is full drops the handshake: the connect ends at
// its deadline, not after the kernel's minutes of retries.
TEST(Tcp, ConnectEndsAtItsDeadline) {
  Listener l(0);
  std::vector<int> queued;
  for (int i = 0; i < 8; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    sa.sin_port = htons(l.port);
    (void)connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    queued.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  TQTcpStep step = TQTcpStep::kNone;
  const auto start = std::chrono::steady_clock::now();
  const int fd = TQTcpConnect(kLoopback, l.port, 300, 0, &step);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(step, TQTcpStep::kConnect);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(5));
  if (fd >= 0) close(fd);
  for (int q : queued) close(q);
}

}  // namespace
