// Nothing collected is lost at a clean stop (design, "Hardening: rules that
// cross issues"): on the layout scripts/run.sh makes (the engine's event
// log, information included, to its text file root/logs/event.<port>.*,
// which turns every hour; the console gets the warnings and errors), an
// engine (tqhost) and a web front (tqwebfront) stopped as scripts/run.sh
// stops them (the front first, waited for, then the engine) leave every
// line the event log collected in its file, the host's own last lines
// included, and every HTTP log record the engine took in its table.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "installroot.h"
#include "programs/webfront/webfront.h"
#include "webtest_net.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kAppResultClsid[] = "{7E57A900-5154-11D0-8024-41504C000002}";
constexpr char kAppStreamClsid[] = "{7E57A900-5154-11D0-8024-41504C000001}";
constexpr char kUndefinedClsid[] = "{7E57DEAD-5154-11D0-8024-000000000001}";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A program of the system, its output (standard output and error) in a file.
class Program {
 public:
  Program(const std::string& path, const std::vector<std::string>& args, std::string log) : log_(std::move(log)) {
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (out < 0 || in < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 || dup2(in, 0) < 0) _exit(127);
      signal(SIGPIPE, SIG_DFL);  // an ignored signal would stay ignored across exec
      std::vector<char*> argv{const_cast<char*>(path.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
  }
  // A program left running by a failed assertion is killed.
  ~Program() {
    if (pid_ <= 0 || status_ != kRunning) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool Started() const { return pid_ > 0; }
  std::string Output() const { return ReadFile(log_); }
  // Waits (up to `limit`) until the output holds `marker`; false when the
  // program ended first or the time passed.
  bool WaitFor(const std::string& marker, std::chrono::seconds limit) {
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
      if (Output().find(marker) != std::string::npos) return true;
      if (Exit(0ms) != kRunning) return Output().find(marker) != std::string::npos;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void Signal(int sig) const { kill(pid_, sig); }
  // The exit code (128 + the signal for one that ended it), or kRunning
  // when the program still runs after `limit`.
  static constexpr int kRunning = -1;
  int Exit(std::chrono::milliseconds limit) {
    if (status_ != kRunning) return status_;
    const auto end = Clock::now() + limit;
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (Clock::now() >= end) return kRunning;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int status_ = kRunning;
};

// The install root scripts/run.sh lays out: the build's classes and the
// modules of a host that serves the web, this engine's port and the web
// connector's, and the event log's settings as run.sh makes them; with
// `httpLog` also the HTTP log's table "hits" in data/logs/events.db (as
// tests/web/web-start.sh makes it), on its default schedule (a batch of
// 100 records, 60 s); `httpapi`: more values of the web connector's key
// ("0\tName\t4\tnumber\n" each).
class ShippedRoot {
 public:
  explicit ShippedRoot(bool httpLog, const std::string& httpapi = "") {
    auto classes =
        tqtest::WithClassesOf(tqtest::RuntimeClasses(),
                              {"natlang", "eventlog", "connect", "webconnector", "tmplconvert", "tqtestapplogic"});
    const std::vector<std::string> modules = tqtest::HostModules();
    root_ = std::make_unique<tqtest::TempInstallRoot>(classes, &modules);
    if (!root_->Ok()) return;
    engine_port_ = webtest::FreeLoopbackPort();
    web_port_ = webtest::FreeLoopbackPort();
    const std::string dir = root_->Dir();
    rmdir((dir + "/odb").c_str());
    if (symlink((tqtest::RootDir() + "/odb").c_str(), (dir + "/odb").c_str()) != 0) return;
    if (mkdir((dir + "/logs").c_str(), 0755) != 0) return;
    {
      // As the shipped layout has it: the front enciphers its frames and
      // the engine takes work only from peers that prove the key.
      std::ifstream random("/dev/urandom", std::ios::binary);
      std::string key(32, '\0');
      random.read(key.data(), std::streamsize(key.size()));
      std::ofstream out(dir + "/registry/conn.key", std::ios::binary);
      out << key;
      if (!random || !out) return;
    }
    if (chmod((dir + "/registry/conn.key").c_str(), 0600) != 0) return;
    std::string regdat = root_->ReadRegDat();
    const std::string engine = "0\tPort\t4\t10818\n";
    const std::size_t at = regdat.find(engine);
    if (at == std::string::npos) return;
    regdat.replace(at, engine.size(), "0\tPort\t4\t" + std::to_string(engine_port_) + "\n");
    regdat += "6\tHTTPAPI\t\t0\n0\tTQPortNum\t4\t" + std::to_string(web_port_) + "\n" + httpapi;
    regdat += "6\tLOGGING\t\t0\n0\tMode\t4\t2\n0\tProcessConsole\t4\t1\n0\tConsoleMode\t4\t1\n0\tText\t4\t1\n"
              "0\tTextPath\t1\t" +
              dir + "/logs/event\n0\tEnableRotation\t4\t1\n0\tRotateTime\t1\t*:0:0 */*/*\n";
    if (httpLog) {
      regdat += "0\tEnableHTTPLog\t4\t1\n0\tHttpDataSource\t1\tlogs\n0\tHttpDatabase\t1\tevents\n"
                "0\tHttpTable\t1\thits\n6\tHTTPLOG\t\t0\n0\tPort\t4\t" +
                std::to_string(engine_port_) + "\n";
      if (mkdir((dir + "/data/logs").c_str(), 0755) != 0) return;
      sqlite3* db = nullptr;
      const bool made =
          sqlite3_open(Db().c_str(), &db) == SQLITE_OK &&
          sqlite3_exec(db,
                       "CREATE TABLE hits (method VARCHAR(16), path VARCHAR(1024), status INTEGER, bytes INTEGER, "
                       "msec INTEGER);",
                       nullptr, nullptr, nullptr) == SQLITE_OK;
      sqlite3_close(db);
      if (!made) return;
    }
    regdat += std::string("4\tNameTrans\t\t0\n0\tAppResult\t1\t") + kAppResultClsid + "\n0\tAppStream\t1\t" +
              kAppStreamClsid + "\n";
    root_->WriteRegDat(regdat);
    ok_ = true;
  }

  bool Ok() const { return ok_; }
  const std::string& Dir() const { return root_->Dir(); }
  std::string Db() const { return Dir() + "/data/logs/events.db"; }
  std::uint16_t WebPort() const { return web_port_; }

  // The event log's text files, oldest first, one after the other.
  std::string EventText() const {
    const std::string stem = "event." + std::to_string(engine_port_);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(Dir() + "/logs")) {
      const std::string n = e.path().filename().string();
      if (n == stem || n.rfind(stem + ".", 0) == 0) names.push_back(e.path().string());
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& n : names) text += ReadFile(n);
    return text;
  }

  // The rows of the HTTP log table.
  int Rows() const {
    sqlite3* db = nullptr;
    int rows = -1;
    if (sqlite3_open_v2(Db().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM hits", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW) {
        rows = sqlite3_column_int(st, 0);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return rows;
  }

  // Starts the engine and waits until it runs.
  std::unique_ptr<Program> StartHost(std::string* failure) const {
    auto host =
        std::make_unique<Program>(TQHOST_PATH, std::vector<std::string>{"--root", Dir()}, Dir() + "/host.log");
    if (!host->Started() || !host->WaitFor("running with", 120s))
      *failure = "the engine did not start: " + host->Output();
    return host;
  }
  // Starts a front on a port of its own; its port, or 0.
  std::unique_ptr<Program> StartFront(std::uint16_t* port, std::string* failure) const {
    auto front = std::make_unique<Program>(TQWEBFRONT_PATH,
                                           std::vector<std::string>{"--listen", "127.0.0.1:0", "--engine",
                                                                    "127.0.0.1:" + std::to_string(web_port_),
                                                                    "--root", Dir(), "--encipher"},
                                           Dir() + "/front.log");
    *port = 0;
    const std::string marker = "tqwebfront: listening on 127.0.0.1:";
    if (front->Started() && front->WaitFor(marker, 120s)) {
      const std::string out = front->Output();
      const std::size_t at = out.find(marker) + marker.size();
      const std::size_t end = out.find(',', at);
      if (end != std::string::npos) *port = std::uint16_t(std::atoi(out.substr(at, end - at).c_str()));
    }
    if (*port == 0) *failure = "the front did not start: " + front->Output();
    return front;
  }
  // The engine, then a front for it; `failure` stays empty when both run.
  struct Running {
    std::unique_ptr<Program> host;
    std::unique_ptr<Program> front;
    std::uint16_t port = 0;  // the front's
  };
  Running StartBoth(std::string* failure) const {
    Running r;
    r.host = StartHost(failure);
    if (failure->empty()) r.front = StartFront(&r.port, failure);
    return r;
  }

 private:
  std::unique_ptr<tqtest::TempInstallRoot> root_;
  std::uint16_t engine_port_ = 0;
  std::uint16_t web_port_ = 0;
  bool ok_ = false;
};

// A GET through the front; its whole answer.
std::string Get(std::uint16_t port, const std::string& target) {
  std::string got;
  const int fd = webtest::ConnectLoopback(port);
  if (fd < 0) return got;
  if (webtest::SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    (void)webtest::ReadToEnd(fd, &got, 60s);
  }
  close(fd);
  return got;
}

// A listening socket on a free loopback port, and that port.
int ListenLoopback(std::uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A request under way through the front at `port`: its component
// (AppStream) has streamed its first piece and waits for Release.
class HeldRequest {
 public:
  explicit HeldRequest(std::uint16_t port) {
    std::uint16_t wordPort = 0;
    word_ = ListenLoopback(&wordPort);
    if (word_ < 0) return;
    client_ = std::thread([this, port, wordPort] {
      answer_ = Get(port, "/app/AppStream?body=late&repeat=2&wait=" + std::to_string(wordPort));
    });
    waiting_ = accept(word_, nullptr, nullptr);
  }
  ~HeldRequest() { (void)Release(); }
  HeldRequest(const HeldRequest&) = delete;
  HeldRequest& operator=(const HeldRequest&) = delete;
  bool Held() const { return waiting_ >= 0; }
  // Lets the component end; the front's answer.
  std::string Release() {
    if (waiting_ >= 0) {
      (void)!write(waiting_, "x", 1);
      close(waiting_);
      waiting_ = -1;
    }
    if (client_.joinable()) client_.join();
    if (word_ >= 0) close(word_);
    word_ = -1;
    return answer_;
  }

 private:
  int word_ = -1;
  int waiting_ = -1;
  std::thread client_;
  std::string answer_;
};

// `n` requests through the front at `port`, each answered 200.
void GetPages(std::uint16_t port, int n) {
  for (int i = 0; i < n; ++i) {
    const std::string answer = Get(port, "/app/AppResult?body=page" + std::to_string(i));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  }
}

// The front, then the engine, each waited for: the way scripts/run.sh
// stops them.  The engine's exit code.
int StopAsRunShDoes(Program* front, Program* host, int hostSignal) {
  if (front != nullptr) {
    front->Signal(SIGTERM);
    EXPECT_EQ(front->Exit(60s), 0) << front->Output();
  }
  host->Signal(hostSignal);
  return host->Exit(60s);
}

// Item 1: the event log's last batch reaches its file at every stop.  Each
// case runs five requests (each an information line at its arrival and one
// at its end, in a batch of 100 that the 60 s interval does not write in
// the test's time) and stops the engine.
TEST(CleanStop, TheEventLogFileGetsEveryLineCollected) {
  struct Case {
    const char* what;
    int signal;  // 0: the requests run in the engine of `tqhost --request`
  } cases[] = {
      {"SIGTERM", SIGTERM},
      {"SIGINT", SIGINT},
      {"the end of tqhost --request", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShippedRoot root(false);
    ASSERT_TRUE(root.Ok());
    if (c.signal == 0) {
      // Five requests, one after the other in one engine, then one for a
      // class the registry does not define, which the binder reports to the
      // event log as an error and which ends the run.
      std::vector<std::string> args{"--root", root.Dir()};
      for (int i = 0; i < 5; ++i)
        args.insert(args.end(), {"--request", "AppResult", "body=page" + std::to_string(i)});
      args.insert(args.end(), {"--request", kUndefinedClsid});
      Program run(TQHOST_PATH, args, root.Dir() + "/request.log");
      ASSERT_TRUE(run.Started());
      EXPECT_EQ(run.Exit(120s), 1) << run.Output();
      const std::string text = root.EventText();
      EXPECT_EQ(Count(text, std::string("Class ") + kUndefinedClsid + " is not defined in the class registry."),
                1u)
          << text << "\n== output\n"
          << run.Output();
      continue;
    }
    std::string failure;
    const ShippedRoot::Running run = root.StartBoth(&failure);
    ASSERT_TRUE(failure.empty()) << failure;
    GetPages(run.port, 5);
    Program* host = run.host.get();
    EXPECT_EQ(StopAsRunShDoes(run.front.get(), host, c.signal), 0) << host->Output();
    const std::string text = root.EventText();
    const std::string output = "\n== engine output\n" + host->Output();
    EXPECT_EQ(Count(text, "Web request arrived at "), 5u) << text << output;
    EXPECT_EQ(Count(text, "Web request done in "), 5u) << text << output;
    // The host's own last line through the event log.
    EXPECT_EQ(Count(text, std::string("tqhost: ") + (c.signal == SIGINT ? "SIGINT" : "SIGTERM") +
                              " received, shutting down"),
              1u)
        << text << output;
  }
}

// Item 2: every HTTP log record the engine took reaches its table.  Each
// case's records are fewer than a batch (100), and the 60 s interval does
// not write them in the test's time: the stop does.
TEST(CleanStop, TheHTTPLogTableGetsEveryRecordTaken) {
  {
    // N requests through the front, stopped as scripts/run.sh stops it:
    // the front's last records reach the engine before its stop.
    constexpr int kRequests = 30;
    for (int sig : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(sig == SIGTERM ? "the front, then the engine with SIGTERM"
                                  : "the front, then the engine with SIGINT");
      ShippedRoot root(true);
      ASSERT_TRUE(root.Ok());
      std::string failure;
      const ShippedRoot::Running run = root.StartBoth(&failure);
      ASSERT_TRUE(failure.empty()) << failure;
      GetPages(run.port, kRequests);
      Program* host = run.host.get();
      Program* front = run.front.get();
      EXPECT_EQ(StopAsRunShDoes(front, host, sig), 0) << host->Output();
      EXPECT_EQ(root.Rows(), kRequests) << host->Output() << "\n== front\n" << front->Output();
      EXPECT_EQ(front->Output().find("not sent"), std::string::npos) << front->Output();
    }
  }
  {
    // Records that come while the engine's stop waits for the table (here
    // held by another writer): the engine takes them until its connector's
    // readers stop, and its last flush writes them.
    SCOPED_TRACE("records that come while the stop's first flush waits for the table");
    constexpr int kBefore = 20, kDuring = 20;
    ShippedRoot root(true);
    ASSERT_TRUE(root.Ok());
    std::string failure;
    std::unique_ptr<Program> host = root.StartHost(&failure);
    ASSERT_TRUE(failure.empty()) << failure;
    std::string why;
    const std::unique_ptr<tqweb::Cipher> cipher = tqweb::Cipher::Open(root.Dir() + "/registry/conn.key", &why);
    ASSERT_TRUE(cipher) << why;
    tqweb::LogSender sender(htonl(INADDR_LOOPBACK), root.WebPort(), cipher.get());
    for (int i = 0; i < kBefore; ++i)
      sender.Add(tqweb::LogRecord("GET", "/before/" + std::to_string(i), 200, 10, 1));
    // The sender writes them within its gathering time, the engine's
    // reader takes them at once.
    std::this_thread::sleep_for(1s);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(root.Db().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    host->Signal(SIGTERM);
    // The engine's flush at the signal now waits for the table (up to the
    // data service's 5 s), while records still come.
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < kDuring; ++i)
      sender.Add(tqweb::LogRecord("GET", "/during/" + std::to_string(i), 200, 10, 1));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(holder);
    EXPECT_EQ(host->Exit(60s), 0) << host->Output();
    sender.Stop();
    EXPECT_EQ(root.Rows(), kBefore + kDuring) << host->Output();
    // The last flush's own report reaches the event log's file.
    const std::string text = root.EventText();
    EXPECT_NE(text.find("HTTP log flush: " + std::to_string(kDuring) + " record(s) handled."), std::string::npos)
        << text;
  }
}

// The front and the engine signalled at the same moment, as a service
// manager stops both, with one request under way (its component waits for
// the test's word): the front finishes it and then sends its last records,
// while the engine stops.  The engine's connector still reads what the
// front sends then, before the engine's last flush.  Several rounds on one
// root: the table gains every round's records.
TEST(CleanStop, FrontAndEngineStoppedTogetherLoseNoRecord) {
  constexpr int kRequests = 30, kRounds = 3;
  ShippedRoot root(true);
  ASSERT_TRUE(root.Ok());
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    // The last round's outputs hold the lines the starts wait for.
    std::filesystem::remove(root.Dir() + "/host.log");
    std::filesystem::remove(root.Dir() + "/front.log");
    std::string failure;
    const ShippedRoot::Running run = root.StartBoth(&failure);
    ASSERT_TRUE(failure.empty()) << failure;
    GetPages(run.port, kRequests);
    HeldRequest held(run.port);
    ASSERT_TRUE(held.Held());
    run.front->Signal(SIGTERM);
    run.host->Signal(SIGTERM);
    // Both are stopping when the component ends.
    EXPECT_TRUE(run.front->WaitFor("SIGTERM received", 60s)) << run.front->Output();
    EXPECT_TRUE(run.host->WaitFor("SIGTERM received", 60s)) << run.host->Output();
    const std::string late = held.Release();
    EXPECT_EQ(late.rfind("HTTP/1.1 200", 0), 0u) << late;
    EXPECT_EQ(run.front->Exit(60s), 0) << run.front->Output();
    EXPECT_EQ(run.host->Exit(60s), 0) << run.host->Output();
    EXPECT_EQ(root.Rows(), (kRequests + 1) * (round + 1)) << run.host->Output() << "\n== front\n"
                                                          << run.front->Output() << "\n== event log\n"
                                                          << root.EventText();
    EXPECT_EQ(run.front->Output().find("not sent"), std::string::npos) << run.front->Output();
  }
}

// The same with requests under way when both are signalled: every record
// of an answered request that the front did not report lost reaches the
// table.
TEST(CleanStop, ABurstStoppedTogetherLosesNothingTheFrontSent) {
  constexpr int kClients = 8;
  ShippedRoot root(true);
  ASSERT_TRUE(root.Ok());
  std::string failure;
  const ShippedRoot::Running run = root.StartBoth(&failure);
  ASSERT_TRUE(failure.empty()) << failure;
  Program* host = run.host.get();
  Program* front = run.front.get();
  const std::uint16_t port = run.port;
  std::atomic<int> answered{0}, asked{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; !stop.load(); ++i) {
        asked.fetch_add(1);
        const std::string answer =
            Get(port, "/app/AppResult?body=c" + std::to_string(c) + "-" + std::to_string(i));
        if (answer.rfind("HTTP/1.1 200", 0) == 0) answered.fetch_add(1);
        // Once the front no longer listens, nothing more is asked.
        if (answer.empty()) break;
      }
    });
  }
  // Signalled while the clients keep asking, after some answers, and with
  // one request that the front finishes only once both are stopping.
  while (answered.load() < 100 && front->Exit(0ms) == Program::kRunning) std::this_thread::sleep_for(10ms);
  HeldRequest held(port);
  ASSERT_TRUE(held.Held());
  front->Signal(SIGTERM);
  host->Signal(SIGTERM);
  EXPECT_TRUE(front->WaitFor("SIGTERM received", 60s)) << front->Output();
  EXPECT_TRUE(host->WaitFor("SIGTERM received", 60s)) << host->Output();
  if (held.Release().rfind("HTTP/1.1 200", 0) == 0) answered.fetch_add(1);
  EXPECT_EQ(front->Exit(60s), 0) << front->Output();
  EXPECT_EQ(host->Exit(60s), 0) << host->Output();
  stop = true;
  for (std::thread& t : clients) t.join();
  const std::string out = front->Output();
  EXPECT_EQ(out.find("not sent"), std::string::npos) << out;
  EXPECT_EQ(out.find("dropped"), std::string::npos) << out;
  // Each request the front took writes one record, whether its client saw
  // the answer or not.
  const int rows = root.Rows();
  EXPECT_GE(rows, answered.load()) << host->Output() << "\n== front\n"
                                   << out << "\n== event log\n"
                                   << root.EventText();
  EXPECT_LE(rows, asked.load() + 1);
}

// The front's stop outlasting the engine's wait for a peer that comes
// back (1 s once none is connected): a client sent part of a request head
// before both were signalled and ends it only well after that wait; the
// front answers it itself (400, a malformed %-escape), with no engine
// connection of its requests open, and its record still reaches the table.
// The engine's bound on its wait is raised, so that only the peers' ending
// ends it.  Once with no record sent before the stop (no log connection
// yet), once with the log connection of the records sent before closed by
// the engine's idle time-out (1 s), which must not close the one the front
// holds through its stop either.
TEST(CleanStop, ARecordTheFrontMakesLateInItsStopReachesTheTable) {
  struct Case {
    const char* what;
    int before;           // records sent before the stop
    const char* httpapi;  // more values of the web connector's key
  } cases[] = {
      {"no log connection before the stop", 0, ""},
      {"the log connection closed by the engine's idle time-out", 5, "0\tIdleTimeout\t4\t1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShippedRoot root(true, std::string("0\tStopDrain\t4\t120\n") + c.httpapi);
    ASSERT_TRUE(root.Ok());
    std::string failure;
    const ShippedRoot::Running run = root.StartBoth(&failure);
    ASSERT_TRUE(failure.empty()) << failure;
    GetPages(run.port, c.before);
    // Past the idle time-out: the engine has closed the front's
    // connections.
    if (c.before != 0) std::this_thread::sleep_for(3s);
    const int fd = webtest::ConnectLoopback(run.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(webtest::SendAll(fd, "GET /late%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    // The front reads the part before its stop (a part it has not read
    // would end with the connection, unanswered).
    std::this_thread::sleep_for(500ms);
    run.front->Signal(SIGTERM);
    run.host->Signal(SIGTERM);
    EXPECT_TRUE(run.front->WaitFor("SIGTERM received", 60s)) << run.front->Output();
    EXPECT_TRUE(run.host->WaitFor("SIGTERM received", 60s)) << run.host->Output();
    // Well past the engine's wait for a peer that comes back, and past its
    // idle time-out.
    std::this_thread::sleep_for(3s);
    std::string answer;
    EXPECT_TRUE(webtest::SendAll(fd, "\r\n"));
    (void)webtest::ReadToEnd(fd, &answer, 60s);
    close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
    EXPECT_EQ(run.front->Exit(60s), 0) << run.front->Output();
    EXPECT_EQ(run.host->Exit(60s), 0) << run.host->Output();
    EXPECT_EQ(root.Rows(), c.before + 1) << run.host->Output() << "\n== front\n"
                                         << run.front->Output() << "\n== event log\n"
                                         << root.EventText();
    EXPECT_EQ(run.front->Output().find("not sent"), std::string::npos) << run.front->Output();
  }
}

// Takes the log sender's next connection and reads one record from it:
// the connection, or -1 when none came or its first frame is not `record`.
int AcceptRecord(int listener, tqweb::ReadBuffer* buffer, const std::string& record) {
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return -1;
  tqweb::Frame f;
  if (!tqweb::ReadFrame(fd, buffer, &f, 30) || f.word1 != tqweb::kLogRecord || f.body != record) {
    close(fd);
    return -1;
  }
  return fd;
}

// The log sender at the front's stop, against a listener standing in for
// the engine: Hold leaves a connection open before any record goes (a new
// one when the peer closed the kept one), the last records go on it, and
// it closes only after them.
TEST(CleanStop, TheLogSendersHeldConnectionCarriesItsLastRecords) {
  for (const bool keptClosed : {false, true}) {
    SCOPED_TRACE(keptClosed ? "the kept connection closed by the peer" : "no connection before");
    std::uint16_t port = 0;
    const int listener = ListenLoopback(&port);
    ASSERT_GE(listener, 0);
    tqweb::LogSender sender(htonl(INADDR_LOOPBACK), port, nullptr);
    const std::string early = tqweb::LogRecord("GET", "/early", 200, 1, 1);
    if (keptClosed) {
      sender.Add(early);
      tqweb::ReadBuffer buffer;
      const int kept = AcceptRecord(listener, &buffer, early);
      ASSERT_GE(kept, 0);
      close(kept);
      std::this_thread::sleep_for(100ms);  // the end reaches the sender's socket
    }
    sender.Hold();
    // Made by Hold, before the last record: the listener has it already.
    pollfd waiting{listener, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 0), 1);
    const int held = accept(listener, nullptr, nullptr);
    ASSERT_GE(held, 0);
    const std::string last = tqweb::LogRecord("GET", "/last", 200, 1, 1);
    sender.Add(last);
    sender.Stop();
    tqweb::ReadBuffer buffer;
    tqweb::Frame f;
    ASSERT_TRUE(tqweb::ReadFrame(held, &buffer, &f, 30));
    EXPECT_EQ(f.word1, tqweb::kLogRecord);
    EXPECT_EQ(f.body, last);
    // Then the connection ends, and no other was made.
    EXPECT_FALSE(tqweb::ReadFrame(held, &buffer, &f, 30));
    EXPECT_EQ(poll(&waiting, 1, 0), 0);
    close(held);
    close(listener);
  }
}

// A kept log connection idle past the keep time is not written on: the
// engine may be closing it for its own idle time-out, and a batch the socket
// took then would be lost.  The next batch goes on a new connection, and the
// old one is closed by the front.
TEST(CleanStop, ALogConnectionIdlePastItsKeepIsNotWrittenOn) {
  std::uint16_t port = 0;
  const int listener = ListenLoopback(&port);
  ASSERT_GE(listener, 0);
  tqweb::LogSender sender(htonl(INADDR_LOOPBACK), port, nullptr, tqweb::LogSender::kLogLimit,
                          tqweb::LogSender::kLogGather, tqweb::LogSender::kLogBytes, 1s);
  const std::string first = tqweb::LogRecord("GET", "/first", 200, 1, 1);
  sender.Add(first);
  tqweb::ReadBuffer buffer;
  const int kept = AcceptRecord(listener, &buffer, first);
  ASSERT_GE(kept, 0);
  std::this_thread::sleep_for(1500ms);  // past the keep time, the peer still open
  const std::string second = tqweb::LogRecord("GET", "/second", 200, 1, 1);
  sender.Add(second);
  pollfd next{listener, POLLIN, 0};
  ASSERT_EQ(poll(&next, 1, 30000), 1) << "the second batch went on the idle connection";
  tqweb::ReadBuffer freshBuffer;
  const int fresh = AcceptRecord(listener, &freshBuffer, second);
  ASSERT_GE(fresh, 0);
  // The idle one was closed without a byte more.
  tqweb::Frame f;
  EXPECT_FALSE(tqweb::ReadFrame(kept, &buffer, &f, 30));
  sender.Stop();
  close(fresh);
  close(kept);
  close(listener);
}

}  // namespace
