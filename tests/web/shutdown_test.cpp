// The engine's shutdown is bounded: a tqhost whose web request runs a
// component that never returns stops within its "ShutdownTimeout" (of the
// host's key TQHOST) after SIGTERM, naming the request still running.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "installroot.h"
#include "programs/webfront/webfront.h"
#include "scripted_engine.h"
#include "toolrun.h"

#include "webtest_net.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kHangClsid[] = "{7E57E5A0-5154-11D0-8024-48414E470001}";

std::uint16_t FreePort() { return webtest::FreeLoopbackPort(); }

int Connect(std::uint16_t port) { return webtest::ConnectLoopback(port); }

// Reads the child's output until `marker` appears or `limit` passes.
bool ReadUntil(int fd, std::string* text, const std::string& marker, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (text->find(marker) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return text->find(marker) != std::string::npos;
    text->append(buf, std::size_t(n));
  }
  return true;
}

TEST(EngineShutdown, ARequestThatNeverReturnsDoesNotHoldTheStop) {
  const std::string buildRoot = tqtest::RootDir();
  auto classes = tqtest::WithClassesOf(tqtest::RuntimeClasses(), {"natlang", "connect", "webconnector"});
  classes.push_back({kHangClsid, "Hang Comp", "tqtesthangcomp"});
  // The host's modules without the logs and templates: the host's own lines
  // go straight to its output.
  const std::vector<std::string> modules =
      tqtest::HostModulesOf({"threadmod", "eventmod", "connect", "webconnector"});
  tqtest::TempInstallRoot root(classes, &modules);
  ASSERT_TRUE(root.Ok());
  const std::uint16_t port = FreePort();
  std::string regdat = root.ReadRegDat();
  // A short limit for the test, beside the host's module list.
  const std::size_t modulesLine = regdat.find("0\tModules\t");
  ASSERT_NE(modulesLine, std::string::npos);
  regdat.insert(regdat.find('\n', modulesLine) + 1, "0\tShutdownTimeout\t4\t2\n");
  root.WriteRegDat(regdat + "6\tHTTPAPI\t\t0\n0\tTQPortNum\t4\t" + std::to_string(port) +
                   "\n6\tCONN\t\t0\n0\tDisableEcho\t4\t1\n4\tNameTrans\t\t0\n0\tHang\t1\t" + kHangClsid + "\n");
  rmdir((root.Dir() + "/odb").c_str());
  ASSERT_EQ(symlink((buildRoot + "/odb").c_str(), (root.Dir() + "/odb").c_str()), 0);

  int out = -1;  // the host's standard output and error
  const pid_t pid = tqtest::StartPiped(TQHOST_PATH, {"--root", root.Dir()}, &out);
  ASSERT_GT(pid, 0);
  // A host left by a failed assertion is killed.
  struct Reap {
    pid_t pid;
    bool done = false;
    ~Reap() {
      if (done) return;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  std::string text;
  ASSERT_TRUE(ReadUntil(out, &text, "stop with Ctrl-C", 60s)) << text;
  int fd = -1;
  for (const auto until = Clock::now() + 60s; fd < 0 && Clock::now() < until;) {
    fd = Connect(port);
    if (fd < 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(fd, 0) << text;
  const std::string body = "REQUEST_METHOD=GET\nPATH_INFO=/app/Hang\nQUERY_STRING=\n\n";
  const std::string frame =
      tqweb::EncodeHeader(tqweb::kRequestFrame, tqweb::kWebRequest, 7, std::uint32_t(body.size())) + body;
  ASSERT_EQ(send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
  EXPECT_TRUE(ReadUntil(out, &text, "hang component running", 30s)) << text;

  const auto stop = Clock::now();
  kill(pid, SIGTERM);
  const bool said = ReadUntil(out, &text, "stopped without waiting", 20s);
  int status = 0;
  pid_t ended = 0;
  for (const auto until = Clock::now() + 5s; ended == 0 && Clock::now() < until;) {
    ended = waitpid(pid, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(20ms);
  }
  const auto took = Clock::now() - stop;
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  reap.done = true;
  close(fd);
  close(out);
  EXPECT_TRUE(said) << text;
  ASSERT_EQ(ended, pid) << "still running after SIGTERM: " << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << text;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 10s);
  EXPECT_NE(text.find("shutting down (at most 2 s)"), std::string::npos) << text;
  EXPECT_NE(text.find("requests still running: 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("still running: component ") + kHangClsid), std::string::npos) << text;
}

// A clean stop of a host on a root with its key, after peers without the
// key were refused: the refusals' count line comes before the host says it
// stopped, and no error is logged.
TEST(EngineShutdown, TheLastCountLineComesBeforeTheStop) {
  const std::string buildRoot = tqtest::RootDir();
  const auto classes =
      tqtest::WithClassesOf(tqtest::RuntimeClasses(), {"natlang", "eventlog", "connect", "webconnector"});
  const std::vector<std::string> modules =
      tqtest::HostModulesOf({"threadmod", "eventmod", "eventlog", "connect", "webconnector"});
  tqtest::TempInstallRoot root(classes, &modules);
  ASSERT_TRUE(root.Ok());
  const std::uint16_t port = FreePort();
  root.WriteRegDat(root.ReadRegDat() + "6\tHTTPAPI\t\t0\n0\tTQPortNum\t4\t" + std::to_string(port) +
                   "\n6\tCONN\t\t0\n0\tDisableEcho\t4\t1\n");
  rmdir((root.Dir() + "/odb").c_str());
  ASSERT_EQ(symlink((buildRoot + "/odb").c_str(), (root.Dir() + "/odb").c_str()), 0);
  {
    std::ofstream key(root.Dir() + "/registry/conn.key", std::ios::binary);
    key << std::string(32, 'k');
  }
  int out = -1;  // the host's standard output and error
  const pid_t pid = tqtest::StartPiped(TQHOST_PATH, {"--root", root.Dir()}, &out);
  ASSERT_GT(pid, 0);
  // A host left by a failed assertion is killed.
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  std::string text;
  ASSERT_TRUE(ReadUntil(out, &text, "stop with Ctrl-C", 60s)) << text;
  const std::string plain = tqweb::EncodeHeader(tqweb::kRequestFrame, tqweb::kLogRecord, 0, 3) + "abc";
  for (int i = 0; i < 4; ++i) {
    int fd = -1;
    for (const auto until = Clock::now() + 60s; fd < 0 && Clock::now() < until;) {
      fd = Connect(port);
      if (fd < 0) std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(fd, 0) << text;
    (void)send(fd, plain.data(), plain.size(), MSG_NOSIGNAL);
    std::string ignored;
    EXPECT_TRUE(webtest::ReadToEnd(fd, &ignored, 10s)) << "a plain peer's connection stayed open";
    close(fd);
  }
  kill(pid, SIGTERM);
  EXPECT_TRUE(ReadUntil(out, &text, "tqhost: stopped", 30s)) << text;
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  reap.pid = 0;
  close(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  const std::size_t count = text.find("tqconn-045: 3 more refusals");
  EXPECT_NE(count, std::string::npos) << text;
  EXPECT_LT(count, text.find("tqhost: stopped")) << text;
  EXPECT_EQ(text.find("error"), std::string::npos) << text;
}

}  // namespace
