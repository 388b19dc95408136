// Raw frame peer and UDP echo responder for connection tests.
#include "connpeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tqbytes.h"
namespace tqtest {

// The result can go straight into sin_addr.s_addr without another conversion: with last = 1 the
// host value is 0x7F000001, and htonl lays it out as the bytes 7F 00 00 01.
std::uint32_t Loopback(int last) { return htonl(0x7F000000u | std::uint32_t(last)); }

// Does no bounds check, so s must hold at least four bytes from `at`; ReadFrame calls it only on a
// complete 16-byte header.
static std::uint32_t get32(const std::string& s, std::size_t at) {
  return tqbytes::get32(reinterpret_cast<const unsigned char*>(s.data() + at));
}

std::string FrameHeaderBytes(std::uint32_t flags, std::uint32_t word1, std::uint32_t word2, std::uint32_t length) {
  std::string s;
  tqbytes::append32(&s, flags);
  tqbytes::append32(&s, word1);
  tqbytes::append32(&s, word2);
  tqbytes::append32(&s, length);
  return s;
}

// The length word is taken from the body here. A test that wants a header whose length disagrees
// with what follows has to build it with FrameHeaderBytes.
std::string FrameBytes(std::uint32_t flags, std::uint32_t word1, std::uint32_t word2, const std::string& body) {
  return FrameHeaderBytes(flags, word1, word2, std::uint32_t(body.size())) + body;
}

RawListener::RawListener(int last) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // sin_port stays 0, which makes bind pick a free port; getsockname then reads back which one. If
  // bind or listen fails, port_ stays 0.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = Loopback(last);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd_, 16) == 0) {
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
}

RawListener::~RawListener() {
  if (fd_ >= 0) close(fd_);
}

int RawListener::Accept(int seconds) {
  pollfd p{fd_, POLLIN, 0};
  // Polling first bounds the wait, since accept4 alone would block. The socket returned belongs to
  // the caller.
  if (poll(&p, 1, seconds * 1000) <= 0) return -1;
  return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

RawPeer::~RawPeer() { Close(); }

void RawPeer::Close() {
  if (fd_ >= 0) close(fd_);
  // Marks the descriptor as gone, so that the destructor after an explicit Close does not close a
  // number the system may have given to another socket.
  fd_ = -1;
}

int RawPeer::Connect(std::uint32_t ip, std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = ip;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  // Turns off Nagle's delay, so a small frame leaves at once instead of waiting for earlier data
  // to be acknowledged.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool RawPeer::Write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return; otherwise SIGPIPE would end the test process.
    ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

bool RawPeer::ReadExactly(std::size_t n, std::string* out, int seconds) {
  out->clear();
  while (out->size() < n) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, seconds * 1000) <= 0) return false;
    char buf[65536];
    // Never asks for more than is still missing, so bytes of the next frame stay in the socket for
    // the next read.
    std::size_t want = n - out->size() < sizeof buf ? n - out->size() : sizeof buf;
    ssize_t got = recv(fd_, buf, want, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out->append(buf, std::size_t(got));
  }
  return true;
}

bool RawPeer::ReadFrame(RawFrame* f, int seconds) {
  std::string h;
  if (!ReadExactly(16, &h, seconds)) return false;
  f->flags = get32(h, 0);
  f->word1 = get32(h, 4);
  f->word2 = get32(h, 8);
  f->length = get32(h, 12);
  // A length of 0 succeeds with an empty body. When the body fails to arrive the header fields are
  // already filled in.
  return ReadExactly(f->length, &f->body, seconds);
}

UdpEchoResponder::UdpEchoResponder(int ignoreFirst, bool emptyAnswer) : ignore_(ignoreFirst), empty_(emptyAnswer) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = Loopback(1);
  bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout lets the loop look at stop_ again about every 50 ms even when no probe
      // comes.
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[256];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) continue;
      int seen = ++probes_;
      // Counting starts at 1: with ignoreFirst = 2, probes 1 and 2 are dropped and the third is
      // answered. Dropped probes still count in Probes().
      if (seen <= ignore_) continue;
      sendto(fd_, buf, empty_ ? 0 : std::size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
}

UdpEchoResponder::~UdpEchoResponder() {
  // The order matters: the thread uses fd_ until it has seen stop_, so the socket is closed only
  // after the join.
  stop_ = true;
  thread_.join();
  close(fd_);
}

}  // namespace tqtest
