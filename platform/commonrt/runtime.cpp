#include <algorithm>
#include <arpa/inet.h>
#include <crypt.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include "tqcommonrt.h"
#include "testclock.h"

TQLONGLONG TQGetTimeNS(void) {
  if (TQLONGLONG(*src)(void) = tq_test_time_source()) return src();
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return TQLONGLONG(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

TQLONGLONG TQGetElapsedMS(TQLONGLONG sinceNS) { return (TQGetTimeNS() - sinceNS) / 1000000LL; }

TQULONG TQHostStringToINET(const char* host) {
  if (host == nullptr || *host == '\0') return 0;
  struct in_addr a;
  if (inet_pton(AF_INET, host, &a) == 1) return a.s_addr;
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return 0;
  TQULONG addr = reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  return addr;
}

namespace {

using Deadline = std::chrono::steady_clock::time_point;

// Waits until the socket has room or the deadline passes: false then.
bool WaitWritable(int fd, Deadline deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  struct pollfd p {};
  p.fd = fd;
  p.events = POLLOUT;
  (void)poll(&p, 1, left.count() > 1000000 ? 1000000 : int(left.count()));
  return true;
}

// The gathered write; with a deadline each send takes only what the socket
// has room for, and the waits between sends share the deadline.
TQLONGLONG WriteGathered(int fd, const struct iovec* iov, int count, int flags, const Deadline* deadline) {
  if (iov == nullptr || count < 0) {
    errno = EINVAL;
    return -1;
  }
  // A few parts (a header and a body) are copied on the stack.
  struct iovec small[8];
  std::vector<struct iovec> large;
  struct iovec* p = small;
  if (count > 8) {
    large.assign(iov, iov + count);
    p = large.data();
  } else {
    std::copy(iov, iov + count, small);
  }
  int left = count;
  TQLONGLONG total = 0;
  bool socket = true;  // until the descriptor says otherwise
  while (left > 0) {
    if (p->iov_len == 0) {
      ++p;
      --left;
      continue;
    }
    const int parts = left > IOV_MAX ? IOV_MAX : left;
    ssize_t n;
    if (socket) {
      // On a socket whose peer has gone the write fails with EPIPE instead
      // of raising SIGPIPE, which would end the process.
      struct msghdr msg {};
      msg.msg_iov = p;
      msg.msg_iovlen = std::size_t(parts);
      n = sendmsg(fd, &msg, MSG_NOSIGNAL | (deadline != nullptr ? MSG_DONTWAIT : 0) | flags);
      // A write that waits could not keep to the deadline.
      if (n < 0 && errno == ENOTSOCK && deadline == nullptr) {
        socket = false;
        continue;
      }
    } else {
      n = writev(fd, p, parts);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (deadline != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (WaitWritable(fd, *deadline)) continue;
        errno = ETIMEDOUT;
      }
      return -1;
    }
    if (n == 0) {
      // Nothing taken while bytes are left: retrying would spin for ever.
      errno = EIO;
      return -1;
    }
    total += n;
    std::size_t done = std::size_t(n);
    while (left > 0 && done >= p->iov_len) {
      done -= p->iov_len;
      ++p;
      --left;
    }
    if (left > 0) {
      p->iov_base = static_cast<char*>(p->iov_base) + done;
      p->iov_len -= done;
    }
  }
  return total;
}

}  // namespace

TQLONGLONG TQWriteV(int fd, const struct iovec* iov, int count) { return TQWriteVFlags(fd, iov, count, 0); }

TQLONGLONG TQWriteVFlags(int fd, const struct iovec* iov, int count, int flags) {
  return WriteGathered(fd, iov, count, flags, nullptr);
}

TQLONGLONG TQWriteVWithin(int fd, const struct iovec* iov, int count, int flags, TQLONGLONG seconds) {
  const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  return WriteGathered(fd, iov, count, flags, &deadline);
}

const char* TQplatcrypt(const char* password, const char* salt) {
  if (password == nullptr || salt == nullptr) return nullptr;
  thread_local struct crypt_data data;
  std::memset(&data, 0, sizeof data);
  const char* r = crypt_r(password, salt, &data);
  // libcrypt signals failure with a "*"-prefixed text.
  if (r == nullptr || r[0] == '*') return nullptr;
  return r;
}

TQLONG TQplatgensalt(char* out, TQULONG outSize) {
  if (out == nullptr || outSize == 0) return -1;
  out[0] = '\0';
  // Random bytes come from the system when none are given.
  if (crypt_gensalt_rn("$6$", 0, nullptr, 0, out, static_cast<int>(outSize)) == nullptr) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}
