// The host program, run as a user runs it: a temporary install root with a
// generated registry file, its module list, the signals that stop it and the
// command lines it refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "installroot.h"

namespace {

using Clock = std::chrono::steady_clock;

// A pid of -1 means that no process was started, whether a pipe or the fork failed, so callers
// check pid first. The caller closes both descriptors and collects the process with WaitExit.
struct Child {
  pid_t pid = -1;
  int out = -1;  // standard output
  int err = -1;  // standard error
};

Child Start(const std::vector<std::string>& args) {
  int o[2], e[2];
  Child c;
  if (pipe(o) != 0 || pipe(e) != 0) return c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(o[1], 1);
    dup2(e[1], 2);
    close(o[0]);
    close(e[0]);
    signal(SIGPIPE, SIG_DFL);  // an ignored signal would stay ignored across exec
    // The pointers refer to the strings in args, which live on in the child's copy of memory until
    // execv replaces it. The list must end with a null pointer.
    std::vector<char*> argv{const_cast<char*>(TQHOST_PATH)};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(TQHOST_PATH, argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output copied from
    // the test process, which would otherwise run or appear twice.
    _exit(127);
  }
  // The parent must give up its write ends; while one stays open, reading never reaches end of
  // file, even after the child has ended.
  close(o[1]);
  close(e[1]);
  c.out = o[0];
  c.err = e[0];
  return c;
}

// Reads `fd` until `marker` appears, the pipe closes or `seconds` pass.
std::string ReadUntil(int fd, const std::string& marker, int seconds) {
  std::string text;
  auto end = Clock::now() + std::chrono::seconds(seconds);
  // Searches all the text gathered so far, so a marker split over two reads is still found. Text
  // that arrived together with the marker is returned too.
  while (text.find(marker) == std::string::npos && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Waits in steps of 100 ms so that the deadline is checked even when the child stays silent.
    // An interrupted poll is simply tried again.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, std::size_t(n));
  }
  return text;
}

// The marker is one NUL character, which is not expected in the output, so reading goes on to end
// of file or 30 seconds. The length is given because a plain "\0" literal would make an empty
// marker, which is found at once.
std::string ReadAll(int fd) { return ReadUntil(fd, std::string(1, '\0'), 30); }

// The exit status, or -1 when the child has not ended within `ms`.
int WaitExit(pid_t pid, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  do {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // Death by a signal is reported as 128 plus its number, for example 137 for SIGKILL (9), so it
    // cannot be taken for exit status 0, 1 or 2.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    usleep(5000);
  } while (Clock::now() < end);
  return -1;
}

// True when process `pid` ignores signal `sig` ("SigIgn:" of its status).
bool Ignores(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The mask is hexadecimal and signal n is bit n - 1. For SIGPIPE (13) that is bit 12, so a
    // mask of 0x1000 gives true.
    if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  }
  return false;
}

// Counts newlines, so a last line without one is not counted. A message expected to be one line
// must therefore end its line.
std::size_t Lines(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

const std::string kThreads = "{91F29740-16E1-11CF-96C8-0020AFED9A65}";
const std::string kEvents = "{C6783B32-8996-11CF-AA51-524153480000}";
// Has the form of a class identifier but must fail to load, whereas "not-a-class" is skipped for
// its form. The two cases give different messages.
const std::string kUnregistered = "{7E57DEAD-5154-11D0-8024-000000000001}";

// The parameter is the number of the signal that stops the host.
class TQHost : public ::testing::TestWithParam<int> {};

TEST_P(TQHost, RunsItsModulesAndStopsOnASignal) {
  const int sig = GetParam();
  // A module that cannot be loaded comes first: the host goes on.
  std::vector<std::string> modules{kUnregistered, "not-a-class", kThreads, kEvents};
  tqtest::TempInstallRoot root(tqtest::RuntimeClasses(), &modules);
  ASSERT_TRUE(root.Ok());
  Child c = Start({"--root", root.Dir(), "--engine", "1"});
  ASSERT_GT(c.pid, 0);
  std::string out = ReadUntil(c.out, "running with", 60);
  // Four modules are listed and two of them are unusable, which leaves 2. The error output is read
  // only if this check fails.
  ASSERT_NE(out.find("running with 2 module(s)"), std::string::npos) << out << ReadAll(c.err);
  EXPECT_NE(out.find("TQContextInit: could not bind NLS DLM"), std::string::npos) << out;
  // Only the first half of the status is compared, so the exact code may vary.
  EXPECT_NE(out.find("module " + kUnregistered + " failed to load (status 0x8002"), std::string::npos) << out;
  EXPECT_NE(out.find("module not-a-class skipped"), std::string::npos) << out;
  EXPECT_NE(out.find("loaded module " + kThreads), std::string::npos) << out;
  EXPECT_NE(out.find("loaded module " + kEvents), std::string::npos) << out;
  // A peer that closes its connection does not end the host.
  EXPECT_TRUE(Ignores(c.pid, SIGPIPE));

  // The host has shut down within a second of the signal; the process
  // then ends (after the sanitizers' exit checks in this tree) with 0.
  ASSERT_EQ(kill(c.pid, sig), 0);
  auto signalled = Clock::now();
  std::string rest = ReadUntil(c.out, "tqhost: stopped\n", 30);
  // Taken as soon as the message arrives and before the wait for the exit, so the exit checks do
  // not count towards the one second.
  auto stopped = Clock::now();
  int status = WaitExit(c.pid, 30000);
  if (status == -1) {
    // A child that did not end in time is killed and collected so that it does not outlive the
    // test. status stays -1, so the check below still fails.
    kill(c.pid, SIGKILL);
    WaitExit(c.pid, 5000);
  }
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(stopped - signalled).count(), 1000) << rest;
  EXPECT_EQ(status, 0) << ReadAll(c.err);
  // The shutdown messages may lie in either part, so everything read is joined before it is
  // searched.
  out += rest + ReadAll(c.out);
  EXPECT_NE(out.find(sig == SIGINT ? "SIGINT received" : "SIGTERM received"), std::string::npos) << out;
  EXPECT_NE(out.find("module " + kEvents + " uninitialised"), std::string::npos) << out;
  EXPECT_NE(out.find("tqhost: stopped"), std::string::npos) << out;
  close(c.out);
  close(c.err);
}

INSTANTIATE_TEST_SUITE_P(Signals, TQHost, ::testing::Values(SIGTERM, SIGINT));

struct BadCase {
  std::vector<std::string> args;
  std::string reason;
};

TEST(TQHostCommandLine, RefusesBadArgumentsWithOneLine) {
  tqtest::TempInstallRoot noreg({});
  ASSERT_TRUE(noreg.Ok());
  // Leaves an install root that exists but has no registry file, so that case gets past the
  // directory check and fails on the file.
  ASSERT_EQ(unlink(noreg.RegDat().c_str()), 0);
  // Both spellings of --root are covered. 70000 consists of digits only and is still refused like
  // "x1", so the engine number has an upper limit.
  const BadCase cases[] = {
      {{"--root", "/nonexistent/tq"},
       "not a directory (install root /nonexistent/tq; choose one with --root DIR or "
       "TQ_ROOTDIR)"},
      {{"--root=/nonexistent/tq2"}, "install root /nonexistent/tq2 is not a directory"},
      {{"--root", noreg.Dir()}, "no registry file"},
      {{"--root"}, "needs a value"},
      {{"--engine", "x1"}, "not a number"},
      {{"--engine", "70000"}, "not a number"},
      {{"--bogus"}, "unknown argument"},
  };
  for (const BadCase& b : cases) {
    Child c = Start(b.args);
    ASSERT_GT(c.pid, 0);
    // Reading one pipe to its end before the other works because the child writes very little; a
    // child that filled the second pipe would block.
    std::string err = ReadAll(c.err);
    std::string out = ReadAll(c.out);
    // Status 2 stands for a refused command line, while a context that cannot start gives 1.
    EXPECT_EQ(WaitExit(c.pid, 30000), 2) << b.args[0];
    EXPECT_EQ(Lines(err), 1u) << err;
    // A result of 0 means that the text begins with the program's name.
    EXPECT_EQ(err.rfind("tqhost: ", 0), 0u) << err;
    EXPECT_NE(err.find(b.reason), std::string::npos) << err;
    EXPECT_EQ(out, "");
    close(c.out);
    close(c.err);
  }
}

TEST(TQHostCommandLine, AContextThatCannotStartGivesOne) {
  // No binder class in the registry.
  auto classes = tqtest::RuntimeClasses();
  // The rest of the registry stays in place, so the missing binder is the one thing that differs
  // from a working root.
  std::erase_if(classes, [](const tqtest::RegisteredClass& c) { return c.library == "binder"; });
  std::vector<std::string> modules{kThreads};
  tqtest::TempInstallRoot root(classes, &modules);
  ASSERT_TRUE(root.Ok());
  Child c = Start({"--root", root.Dir()});
  ASSERT_GT(c.pid, 0);
  std::string err = ReadAll(c.err);
  std::string out = ReadAll(c.out);
  EXPECT_EQ(WaitExit(c.pid, 30000), 1);
  // The host's own message goes to standard error and the context's log to standard output, so
  // each is looked for in its own stream.
  EXPECT_NE(err.find("tqhost: the context could not be started (status 0x8002"), std::string::npos) << err;
  EXPECT_NE(out.find("TQContextInit: TQBindInit failed 2"), std::string::npos) << out;
  close(c.out);
  close(c.err);
}

TEST(TQHostCommandLine, Help) {
  // No install root is given: help must work without one.
  Child c = Start({"--help"});
  ASSERT_GT(c.pid, 0);
  std::string out = ReadAll(c.out);
  EXPECT_EQ(WaitExit(c.pid, 30000), 0);
  EXPECT_NE(out.find("Usage: tqhost [--root DIR | --root=DIR] [--engine N]"), std::string::npos) << out;
  EXPECT_NE(out.find("Exit codes"), std::string::npos);
  close(c.out);
  close(c.err);
}

TEST(TQHostCommandLine, Version) {
  Child c = Start({"--version"});
  ASSERT_GT(c.pid, 0);
  std::string out = ReadAll(c.out);
  EXPECT_EQ(WaitExit(c.pid, 30000), 0);
  // Compared as a whole, so the version line must be the only thing on standard output.
  EXPECT_EQ(out, "tqhost " TQ_VERSION_TEXT "\n");
  close(c.out);
  close(c.err);
}

}  // namespace
