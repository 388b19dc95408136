// Gathered writes against a descriptor that stops taking bytes.  This
// program replaces writev and sendmsg: descriptor kZeroFd is no socket and
// takes nothing, and every other descriptor goes to the system call.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/commonrt/tqcommonrt.h"

namespace {
constexpr int kZeroFd = 1000;
int g_calls = 0;
}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t writev(int fd, const struct iovec* iov, int count) {
  if (fd == kZeroFd) {
    // Gives up after many calls so that a writer that spins still ends.
    if (++g_calls > 1000) {
      errno = EBADF;
      return -1;
    }
    return 0;
  }
  return syscall(SYS_writev, fd, iov, count);
}

extern "C" __attribute__((visibility("default"))) ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
  if (fd == kZeroFd) {
    errno = ENOTSOCK;
    return -1;
  }
  return syscall(SYS_sendmsg, fd, msg, flags);
}

TEST(WriteV, ADescriptorThatTakesNothingEndsTheWrite) {
  std::string a(64, 'a');
  struct iovec iov[1] = {{a.data(), a.size()}};
  g_calls = 0;
  errno = 0;
  EXPECT_EQ(TQWriteV(kZeroFd, iov, 1), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(g_calls, 1) << "one call, no retry loop";

  struct iovec none[1] = {{a.data(), 0}};
  EXPECT_EQ(TQWriteV(kZeroFd, none, 1), 0) << "nothing to write is no error";
}
