// Connect with a deadline, send all, read exactly.
#include "tqtcp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

// The address is stored as given, so it must already be in network order, while the port comes in
// host order and is swapped here.
sockaddr_in address(std::uint32_t addr, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  sa.sin_port = htons(port);
  return sa;
}

// Waits for a connect in progress until the deadline; 0 when it is made,
// else -1 with errno set.
int finish_connect(int fd, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Worked out afresh each round, so interrupted polls cannot stretch the wait. The cast drops
    // fractions: with 0.6 ms left it gives 0, which counts as timed out.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, int(left));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ETIMEDOUT;
    if (n <= 0) return -1;
    // A socket also polls as ready when its connect has failed, so the outcome has to be read from
    // SO_ERROR.
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return -1;
    if (error == 0) return 0;
    errno = error;
    return -1;
  }
}

}  // namespace

int TQTcpConnect(std::uint32_t addr, std::uint16_t port, int timeoutMs, std::uint32_t local, TQTcpStep* failed) {
  TQTcpStep scratch;
  if (failed == nullptr) failed = &scratch;
  *failed = TQTcpStep::kSocket;
  // Non-blocking while it connects: the kernel's own retries would hold a
  // caller for minutes against a peer whose queue is full.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (local != 0) {
    const sockaddr_in from = address(local, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      *failed = TQTcpStep::kBind;
      // close may overwrite errno, and the caller needs the reason bind failed.
      const int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
  }
  *failed = TQTcpStep::kConnect;
  const sockaddr_in to = address(addr, port);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // An interrupted connect goes on in the background, so it is waited for like one in progress
  // instead of being called again.
  if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) rc = finish_connect(fd, timeoutMs);
  // Back to blocking mode: TQTcpSendAll and TQTcpReadExact would take EAGAIN for a failure and
  // stop early.
  if (rc == 0) rc = ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  *failed = TQTcpStep::kNone;
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A result below n means the send failed part way; the count tells how much the socket had taken.
std::size_t TQTcpSendAll(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += std::size_t(w);
  }
  return done;
}

bool TQTcpReadExact(int fd, void* data, std::size_t n) {
  auto* p = static_cast<unsigned char*>(data);
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // recv leaves errno alone at end of stream, so clearing it lets a caller tell a close from an
    // error. After either, the buffer may hold part of the data.
    if (r == 0) errno = 0;  // closed by the peer
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}
