// The shared runtime functions and the portable runtime.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <array>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "portrt.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqiids.h"

namespace {

// Checks the shared runtime functions for GUID text, host addresses, time, password hashes and
// gathered writes, and then the PR_ calls for threads, locks, conditions and per-thread data. The
// tests need no fixture and do not depend on one another. This one converts a known GUID to text
// and back, and then does the same with newly created ones, so that the two conversions are held
// against each other as well as against a fixed text.
TEST(GuidText, RoundTrip) {
  char buf[TQ_GUID_TEXT_SIZE];
  ASSERT_EQ(TQGUIDToString(CLSID_TQModuleGDS_Basic, buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "{A84F0507-A912-11CF-AA6C-524153480000}");
  GUID g;
  ASSERT_EQ(TQStringToGUID(buf, &g), 0u);
  EXPECT_EQ(g, CLSID_TQModuleGDS_Basic);
  // Lower case digits and text after the closing brace are accepted.
  ASSERT_EQ(TQStringToGUID("{a84f0507-a912-11cf-aa6c-524153480000}\nPATH_INFO", &g), 0u);
  EXPECT_EQ(g, CLSID_TQModuleGDS_Basic);
  for (int i = 0; i < 50; ++i) {
    GUID r;
    ASSERT_EQ(TQCreateGUID(&r), 0u);
    ASSERT_EQ(TQGUIDToString(r, buf, sizeof buf), 0u);
    GUID back;
    ASSERT_EQ(TQStringToGUID(buf, &back), 0u);
    EXPECT_EQ(back, r);
  }
}

// The text is libuuid's upper-case form in braces, for any bytes: the
// uuid's bytes are the GUID's fields in network order.
TEST(GuidText, SameTextAsLibuuid) {
  std::vector<std::array<unsigned char, 16>> cases(3);
  cases[0].fill(0x00);
  cases[1].fill(0xFF);
  // Gives 0x1A, 0x29, 0x38 and so on up to 0xFB: sixteen different bytes, so two that changed
  // places would show.
  for (int i = 0; i < 16; ++i) cases[2][i] = static_cast<unsigned char>(0x0F * i + 0x1A);
  for (int i = 0; i < 200; ++i) {
    uuid_t u;
    uuid_generate_random(u);
    std::array<unsigned char, 16> a;
    std::memcpy(a.data(), u, 16);
    cases.push_back(a);
  }
  for (const auto& u : cases) {
    GUID g;
    // The first three fields are built from the high byte down, so A8 4F 05 07 becomes 0xA84F0507
    // whatever the machine's byte order. Data4 is an array of bytes and is copied as it stands.
    g.Data1 = (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) | u[3];
    g.Data2 = static_cast<std::uint16_t>((u[4] << 8) | u[5]);
    g.Data3 = static_cast<std::uint16_t>((u[6] << 8) | u[7]);
    std::memcpy(g.Data4, u.data() + 8, 8);
    char oracle[37];
    uuid_unparse_upper(u.data(), oracle);
    char buf[TQ_GUID_TEXT_SIZE];
    // Filled with 'x' so that a position the conversion skipped shows in the comparison.
    std::memset(buf, 'x', sizeof buf);
    ASSERT_EQ(TQGUIDToString(g, buf, sizeof buf), 0u);
    EXPECT_EQ(std::string(buf), "{" + std::string(oracle) + "}");
  }
}

TEST(GuidText, BadTextIsRefused) {
  const char* bad[] = {
      "",
      "A84F0507-A912-11CF-AA6C-524153480000",    // no braces
      "{A84F0507-A912-11CF-AA6C-524153480000",   // no closing brace
      "{A84F0507-A912-11CF-AA6C-52415348000}",   // short last group
      "{A84F0507A912-11CF-AA6C-524153480000}",   // missing dash
      "{A84F0507-A912-11CF-AA6C-5241534800G0}",  // not hex
      "{A84F050-7A912-11CF-AA6C-524153480000}",  // group sizes wrong
      "{ 84F0507-A912-11CF-AA6C-524153480000}",
      "{A84F0507-A912-11CF-AA6C-52415348000000}",  // long last group
  };
  for (const char* t : bad) {
    // Starts as a valid GUID, so fields stored from a text that turns out bad only in its last
    // group would be noticed.
    GUID g = CLSID_TQEventLog;
    EXPECT_NE(TQStringToGUID(t, &g), 0u) << t;
    EXPECT_EQ(g, CLSID_TQEventLog) << "output untouched for " << t;
  }
  GUID g;
  EXPECT_NE(TQStringToGUID(nullptr, &g), 0u);
  // One byte short: 36 characters and two braces fill the 38, and the NUL has no room. The
  // function then leaves an empty string and no cut text.
  char small[38];
  EXPECT_EQ(TQGUIDToString(CLSID_TQEventLog, small, sizeof small), 0x80240018u);
  EXPECT_EQ(small[0], '\0');
}

TEST(GuidCreate, DistinctValues) {
  std::set<std::string> seen;
  char buf[TQ_GUID_TEXT_SIZE];
  for (int i = 0; i < 1000; ++i) {
    GUID g;
    ASSERT_EQ(TQCreateGUID(&g), 0u);
    TQGUIDToString(g, buf, sizeof buf);
    // The set drops repeats, so two equal GUIDs would leave fewer than 1000 entries.
    seen.insert(buf);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Runtime, HostStringToInet) {
  // The address comes back in network byte order, hence htonl. Empty, null and unknown names all
  // give 0, so a caller cannot tell these apart.
  EXPECT_EQ(TQHostStringToINET("127.0.0.1"), htonl(0x7F000001));
  EXPECT_EQ(TQHostStringToINET("10.1.2.3"), htonl(0x0A010203));
  EXPECT_EQ(TQHostStringToINET("localhost"), htonl(0x7F000001));
  EXPECT_EQ(TQHostStringToINET(""), 0u);
  EXPECT_EQ(TQHostStringToINET(nullptr), 0u);
  EXPECT_EQ(TQHostStringToINET("no-such-host.invalid"), 0u);
}

TEST(Runtime, MonotonicTime) {
  TQLONGLONG a = TQGetTimeNS();
  PR_Sleep(PR_MillisecondsToInterval(30));
  TQLONGLONG ms = TQGetElapsedMS(a);
  // One millisecond less than the sleep, which leaves room for rounding to ticks and whole
  // milliseconds.
  EXPECT_GE(ms, 29);
  EXPECT_GE(TQGetTimeNS(), a);
}

TEST(Runtime, PasswordHash) {
  const char* h = TQplatcrypt("secret", "ab");
  ASSERT_NE(h, nullptr);
  // Copied before the next call, because results in the manner of crypt may sit in storage that
  // the next call reuses.
  std::string first = h;
  EXPECT_EQ(first.substr(0, 2), "ab");
  EXPECT_EQ(first, TQplatcrypt("secret", "ab"));
  EXPECT_NE(first, TQplatcrypt("Secret", "ab"));
  // A modern salt works too; the hash verifies against itself as salt.
  std::string sha = TQplatcrypt("pw", "$5$saltsalt$");
  // The hash begins with its own salt, so passing it as the salt repeats the same computation.
  // This is how a password is checked against a stored hash.
  EXPECT_EQ(sha, TQplatcrypt("pw", sha.c_str()));
  EXPECT_EQ(TQplatcrypt(nullptr, "ab"), nullptr);
}

TEST(Runtime, WriteVWritesEverythingThroughPartialWrites) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With so small a pipe the 80000 bytes cannot go out in one write. The function has to resume in
  // the middle of a part and step over the empty one, while the reader thread makes room.
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  std::string a(10000, 'a'), b(0, 'x'), c(70000, 'c');
  struct iovec iov[3] = {{a.data(), a.size()}, {b.data(), 0}, {c.data(), c.size()}};
  std::string got;
  std::thread reader([&] {
    char buf[1000];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  });
  EXPECT_EQ(TQWriteV(fds[1], iov, 3), TQLONGLONG(a.size() + c.size()));
  // Ends the reader's loop: read returns 0 only once the writing end is closed, and join would
  // wait for ever without it.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(got, a + c);
  EXPECT_EQ(TQWriteV(-1, iov, 1), -1);
}

// Within a deadline: a reader that drains the socket gets every byte of
// the parts through partial sends; a peer that reads nothing ends the write
// with ETIMEDOUT once the deadline has passed (0 seconds: at the first send
// the socket has no room for), and a descriptor that is no socket is
// refused, since a write to it would wait.
TEST(Runtime, WriteVWithinADeadline) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // 4 << 20 is 4194304 bytes, chosen well above what a socket normally buffers, so the sends are
  // partial.
  std::string a(4 << 20, 'a'), c(70000, 'c');
  struct iovec iov[3] = {{a.data(), a.size()}, {nullptr, 0}, {c.data(), c.size()}};
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  });
  EXPECT_EQ(TQWriteVWithin(sv[0], iov, 3, 0, 60), TQLONGLONG(a.size() + c.size()));
  shutdown(sv[0], SHUT_WR);
  reader.join();
  EXPECT_EQ(got, a + c);
  close(sv[0]);
  close(sv[1]);

  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  errno = 0;
  // Nothing reads from sv[1], and the parts add up to 4264304 bytes, so the socket runs out of
  // room and the deadline of 0 seconds has already passed.
  EXPECT_EQ(TQWriteVWithin(sv[0], iov, 3, 0, 0), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  close(sv[0]);
  close(sv[1]);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  errno = 0;
  // Ten bytes would fit into the empty pipe at once, so the refusal comes from the kind of
  // descriptor and not from a lack of room.
  struct iovec few[1] = {{c.data(), 10}};
  EXPECT_EQ(TQWriteVWithin(fds[1], few, 1, 0, 60), -1);
  EXPECT_EQ(errno, ENOTSOCK);
  close(fds[0]);
  close(fds[1]);
}

TEST(PortRuntime, ThreadsLocksAndConditions) {
  PRLock* lock = PR_NewLock();
  PRCondVar* cv = PR_NewCondVar(lock);
  ASSERT_NE(cv, nullptr);
  // The thread function takes a single pointer, so all it needs travels in one struct. The struct
  // is on this stack, and the join below comes before it goes away.
  struct Shared {
    PRLock* lock;
    PRCondVar* cv;
    int value = 0;
  } s{lock, cv};
  PRThread* t = PR_CreateThread(
      PR_USER_THREAD,
      [](void* p) {
        auto* sh = static_cast<Shared*>(p);
        PR_Lock(sh->lock);
        sh->value = 7;
        PR_NotifyCondVar(sh->cv);
        PR_Unlock(sh->lock);
      },
      &s, PR_PRIORITY_NORMAL, PR_GLOBAL_THREAD, PR_JOINABLE_THREAD, 0x80000);
  ASSERT_NE(t, nullptr);
  // The value is tested under the lock before each wait. If the thread has already run there is no
  // wait at all; a bare wait would miss that notification and never end.
  PR_Lock(lock);
  while (s.value == 0) PR_WaitCondVar(cv, PR_INTERVAL_NO_TIMEOUT);
  PR_Unlock(lock);
  EXPECT_EQ(PR_JoinThread(t), PR_SUCCESS);
  EXPECT_EQ(s.value, 7);

  // A timed wait returns after its time-out.
  PRIntervalTime start = PR_IntervalNow();
  PR_Lock(lock);
  // A wait that timed out also returns PR_SUCCESS, so the status does not tell a time-out from a
  // notification and a caller has to test its own condition.
  EXPECT_EQ(PR_WaitCondVar(cv, PR_MillisecondsToInterval(20)), PR_SUCCESS);
  PR_Unlock(lock);
  // The cast keeps the difference right when the unsigned tick counter wraps between the two
  // readings.
  EXPECT_GE(PR_IntervalToMilliseconds(PRIntervalTime(PR_IntervalNow() - start)), 19u);
  PR_DestroyCondVar(cv);
  PR_DestroyLock(lock);
  EXPECT_EQ(PR_SecondsToInterval(2), 2 * PR_TicksPerSecond());
}

// Global because the destructor is passed as a plain function and can capture nothing, and atomic
// because it runs in another thread than the last check.
std::atomic<int> g_freed{0};

TEST(PortRuntime, ThreadPrivateDestructorRunsOnReplaceAndExit) {
  PRUintn index;
  ASSERT_EQ(PR_NewThreadPrivateIndex(&index,
                                     [](void* p) {
                                       ++g_freed;
                                       delete static_cast<int*>(p);
                                     }),
            PR_SUCCESS);
  g_freed = 0;
  // Joined at once, so the thread's end, and with it the second destructor call, is over before
  // g_freed is read again.
  std::thread([&] {
    EXPECT_EQ(PR_GetThreadPrivate(index), nullptr);
    PR_SetThreadPrivate(index, new int(1));
    PR_SetThreadPrivate(index, new int(2));  // frees the first
    EXPECT_EQ(g_freed, 1);
    EXPECT_EQ(*static_cast<int*>(PR_GetThreadPrivate(index)), 2);
  }).join();
  EXPECT_EQ(g_freed, 2) << "the value left at thread end is freed";
  EXPECT_EQ(PR_GetThreadPrivate(index), nullptr) << "slots are per thread";
  EXPECT_EQ(PR_SetThreadPrivate(9999, nullptr), PR_FAILURE);
}

TEST(PortRuntime, UnjoinableThreadAndCurrentThread) {
  // This thread cannot be joined, so the atomic pointer is the only link to it and has to outlive
  // the thread's store.
  std::atomic<PRThread*> seen{nullptr};
  PRThread* t = PR_CreateThread(
      PR_USER_THREAD, [](void* p) { static_cast<std::atomic<PRThread*>*>(p)->store(PR_GetCurrentThread()); },
      &seen, PR_PRIORITY_NORMAL, PR_GLOBAL_THREAD, PR_UNJOINABLE_THREAD, 0);
  ASSERT_NE(t, nullptr);
  // Gives up after 2000 sleeps of a millisecond, so a thread that never runs fails the check below
  // and does not hang the test.
  for (int i = 0; i < 2000 && seen.load() == nullptr; ++i) PR_Sleep(PR_MillisecondsToInterval(1));
  EXPECT_EQ(seen.load(), t);
  // The test's own thread was not made by PR_CreateThread, yet it gets a PRThread too, and the
  // same one at each call.
  PRThread* me = PR_GetCurrentThread();
  EXPECT_NE(me, nullptr);
  EXPECT_EQ(me, PR_GetCurrentThread());
}

}  // namespace
