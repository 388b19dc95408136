// The engine and the web front under load and attack, as the README starts
// them (the "webload" fixture: web-start.sh with the engine's readers
// capped at kMaxReaders).  The engine's thread, socket and memory figures
// are read from /proc/<tqhost pid>: "Threads:" and "VmRSS:" of status, the
// "socket:" links of fd/, and the established connections of its web port
// from /proc/net/tcp.  The tests of this file share the instance one at a
// time (a resource lock).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "programs/webfront/webfront.h"

#include "webtest_net.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The engine's reader limit of the fixture (WEB_MAX_READERS).
constexpr int kMaxReaders = 100;
// The engine's readers kept for connections that send promptly (an eighth
// of kMaxReaders), and how long such a connection may wait for a frame.
constexpr int kReserveReaders = kMaxReaders / 8;
constexpr auto kReserveWait = 5s;

// A page of the test components, cheap to make.
constexpr char kPage[] = "/app/AppResult?body=load";
// Growth of the engine's resident memory allowed during the load, over its
// figure after a warm-up run: room for 64 requests at once, their threads
// and the HTTP log's batches under the sanitizer (its quarantines are held
// small here), below the 200 MiB the attacker announces.
constexpr long kMemoryBoundKiB = 128 * 1024;

std::map<std::string, std::string> Env() { return webtest::FixtureEnv(TQ_WEBLOAD_DIR); }

int HostPid() {
  std::ifstream in(std::string(TQ_WEBLOAD_DIR) + "/host.pid");
  int pid = 0;
  in >> pid;
  return pid;
}

long StatusField(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

int Sockets(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[64] = {};
      if (readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0 &&
          std::strncmp(target, "socket:", 7) == 0) {
        ++n;
      }
    }
    closedir(d);
  }
  return n;
}

// The engine's side of its web-port connections in /proc/net/tcp: calls
// `take(state, remote port)` for each entry whose local port is `port`.
template <typename Take>
void EachOnPort(std::uint16_t port, Take take) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const std::size_t colon = local.find(':');
    const std::size_t rcolon = remote.find(':');
    if (colon == std::string::npos || rcolon == std::string::npos) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    take(state, std::uint16_t(std::stoul(remote.substr(rcolon + 1), nullptr, 16)));
  }
}

// Established connections whose local port is `port` (the engine's side).
int Established(std::uint16_t port) {
  int n = 0;
  EachOnPort(port, [&](const std::string& state, std::uint16_t) { n += state == "01"; });
  return n;
}

// Of those, the ones whose peer is one of `fds` (this test's clients).
int EstablishedFrom(std::uint16_t port, const std::vector<int>& fds) {
  std::set<std::uint16_t> ours;
  for (int fd : fds) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) ours.insert(ntohs(sa.sin_port));
  }
  int n = 0;
  EachOnPort(port, [&](const std::string& state, std::uint16_t peer) { n += state == "01" && ours.count(peer); });
  return n;
}

// Connections whose client has ended them and the engine still holds
// (CLOSE_WAIT).
int Lingering(std::uint16_t port) {
  int n = 0;
  EachOnPort(port, [&](const std::string& state, std::uint16_t) { n += state == "08"; });
  return n;
}

struct Figures {
  long threads = 0;
  int sockets = 0;
  int conns = 0;  // engine connections on the web port
};
Figures Read(int pid, std::uint16_t port) {
  return {StatusField(pid, "Threads:"), Sockets(pid), Established(port)};
}

// Each engine connection costs the engine one socket and two threads (its
// reader and its callback thread); beyond those the figures must be the
// ones of `idle`.
bool BackToIdle(const Figures& idle, const Figures& now) {
  const int extra = now.conns - idle.conns;
  return now.sockets == idle.sockets + extra && now.threads == idle.threads + 2 * extra;
}
std::string Text(const Figures& f) {
  return std::to_string(f.threads) + " threads, " + std::to_string(f.sockets) + " sockets, " +
         std::to_string(f.conns) + " web-port connections";
}

// Waits (bounded) until the engine's figures are back to `idle`.
bool WaitIdle(int pid, std::uint16_t port, const Figures& idle, std::chrono::seconds limit, Figures* last) {
  const auto end = Clock::now() + limit;
  for (;;) {
    *last = Read(pid, port);
    if (BackToIdle(idle, *last)) return true;
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// The figures once the engine is quiet: it holds no connection its client
// has ended, and readings over 7 s agree, longer than the 2 s an engine
// request thread waits for more work and than the 5 s a connection on a
// reserved reader may wait for its frame (so that an earlier test's
// connections left there have ended; counted among the figures, they would
// take readers the next test needs).  Connections the front keeps to the
// engine stay counted: they end only when idle for the front's keep time.
Figures Quiet(int pid, std::uint16_t port) {
  Figures a = Read(pid, port);
  int same = 0;
  for (int i = 0; i < 120 && same < 14; ++i) {
    std::this_thread::sleep_for(500ms);
    const Figures b = Read(pid, port);
    const bool agree = b.threads == a.threads && b.sockets == a.sockets && b.conns == a.conns;
    same = agree && Lingering(port) == 0 ? same + 1 : 0;
    a = b;
  }
  return a;
}

int ConnectFrom(int from, std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(0x7F000000u + std::uint32_t(from));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the peer has ended the connection within `limit`.
bool Ended(int fd, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left)) <= 0) continue;
    if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
  }
}

int CountInLog(const std::string& tag) {
  std::ifstream in(std::string(TQ_WEBLOAD_DIR) + "/host.log");
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(tag) != std::string::npos;
  return n;
}

class WebLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = Env();
    pid_ = HostPid();
    ASSERT_GT(pid_, 0);
    enginePort_ = std::uint16_t(std::atoi(env_["ENGINE_WEB_PORT"].c_str()));
    frontPort_ = std::uint16_t(std::atoi(env_["FRONT_PORT"].c_str()));
    ASSERT_NE(enginePort_, 0);
    ASSERT_NE(frontPort_, 0);
  }
  std::map<std::string, std::string> env_;
  int pid_ = 0;
  std::uint16_t enginePort_ = 0, frontPort_ = 0;
};

// Readers of connections that end are reclaimed at once, without waiting
// for another connection.
TEST_F(WebLoad, EndedReadersAreReclaimedAtOnce) {
  const Figures idle = Quiet(pid_, enginePort_);
  // As many as the readers outside the reserve leave room for, at most 40
  // (a connection on a reserved reader that sends nothing is closed).
  const int n = std::min(40, kMaxReaders - kReserveReaders - idle.conns);
  ASSERT_GT(n, 10) << Text(idle);
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = ConnectFrom(1, enginePort_);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  // Until the engine has taken all of them and every connection it holds
  // has its two threads.  The front's kept connections may end meanwhile,
  // so the figures are judged against the connections counted now.
  // Starting 2n threads in the engine under the address sanitizer takes a
  // while on a busy machine.
  Figures f;
  int ours = 0;
  const auto until = Clock::now() + 60s;
  for (;;) {
    f = Read(pid_, enginePort_);
    ours = EstablishedFrom(enginePort_, fds);
    if ((ours == n && BackToIdle(idle, f)) || Clock::now() > until) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(ours, n) << "connections the engine ended; " << Text(f);
  EXPECT_TRUE(BackToIdle(idle, f)) << "idle: " << Text(idle) << "; now: " << Text(f);
  for (int fd : fds) close(fd);
  EXPECT_TRUE(WaitIdle(pid_, enginePort_, idle, 30s, &f)) << "idle: " << Text(idle) << "; now: " << Text(f);
}

// Connections past the reader limit are closed at once and logged once.
TEST_F(WebLoad, ConnectionsPastTheReaderLimitAreRefused) {
  const Figures idle = Quiet(pid_, enginePort_);
  const int before = CountInLog("tqconn-046");
  // Ten more than the limit leaves room for.
  const int room = kMaxReaders - idle.conns;
  ASSERT_GT(room, 0) << Text(idle);
  // No reserved reader's wait can have ended before this plus the wait.
  const auto start = Clock::now();
  std::vector<int> fds;
  for (int i = 0; i < room + 10; ++i) {
    const int fd = ConnectFrom(1, enginePort_);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  // The ones past the limit end at once; the others are read on (those on
  // reserved readers until the reserve's wait ends them).
  const int expected = 10;
  int ended = 0;
  const auto until = start + kReserveWait - 1s;
  do {
    std::this_thread::sleep_for(200ms);
    ended = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      char c;
      ended += poll(&p, 1, 0) > 0 && recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
    }
  } while (ended < expected && Clock::now() < until);
  EXPECT_EQ(ended, expected);
  for (int fd : fds) close(fd);
  EXPECT_EQ(CountInLog("tqconn-046") - before, 1);
  Figures f;
  EXPECT_TRUE(WaitIdle(pid_, enginePort_, idle, 30s, &f)) << "idle: " << Text(idle) << "; now: " << Text(f);
}

// Large frames cost the engine their bytes, not their announced lengths,
// and give their memory back once their connections are gone, round after
// round: up to 40 peers each announce a 16 MiB frame and send 4 MiB of it.
TEST_F(WebLoad, LargeFramesTakeTheirBytesAndGiveTheirMemoryBack) {
  constexpr std::size_t kSent = 4u << 20;
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TQ_UNDER_TSAN 1
#endif
#endif
#ifdef TQ_UNDER_TSAN
  constexpr long kBackKiB = 64 * 1024;  // the shadow of the pages it saw
#else
  constexpr long kBackKiB = 32 * 1024;
#endif
  const Figures idle = Quiet(pid_, enginePort_);
  // As many as the readers outside the reserve leave room for (a front's
  // kept connections from an earlier test may hold some).
  const int peers = std::min(40, kMaxReaders - kReserveReaders - idle.conns - 1);
  ASSERT_GE(peers, 10) << Text(idle);
  const long before = StatusField(pid_, "VmRSS:");
  ASSERT_GT(before, 0);
  const std::string header = tqweb::EncodeHeader(tqweb::kRequestFrame, tqweb::kWebRequest, 1, 16u << 20);
  const std::string chunk(kSent, 'z');
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<int> fds;
    long peak = before;
    for (int i = 0; i < peers; ++i) {
      const int fd = ConnectFrom(1, enginePort_);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
      std::string bytes = header + chunk;
      std::size_t sent = 0;
      while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += std::size_t(n);
      }
      peak = std::max(peak, StatusField(pid_, "VmRSS:"));
    }
    std::this_thread::sleep_for(300ms);
    peak = std::max(peak, StatusField(pid_, "VmRSS:"));
#ifndef TQ_UNDER_TSAN
    // The thread sanitizer's shadow of the frames' pages counts in the
    // engine's resident figure while they are held: the peak is checked in
    // the other trees, what is given back in every tree.
    EXPECT_LT(peak - before, long(std::size_t(peers) * kSent * 3 / 2 / 1024) + kBackKiB)
        << "KiB over " << before << " KiB";
#endif
    for (int fd : fds) close(fd);
    Figures f;
    EXPECT_TRUE(WaitIdle(pid_, enginePort_, idle, 30s, &f)) << "idle: " << Text(idle) << "; now: " << Text(f);
    long after = StatusField(pid_, "VmRSS:");
    const auto settle = Clock::now() + 5s;
    while (after - before > kBackKiB && Clock::now() < settle) {
      std::this_thread::sleep_for(100ms);
      after = StatusField(pid_, "VmRSS:");
    }
    EXPECT_LT(after - before, kBackKiB) << "KiB over " << before << " KiB after the peers left";
  }
}

std::size_t KeepBody(char* p, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// How many of `fds` the engine has not ended.
int StillHeld(const std::vector<int>& fds) {
  int held = 0;
  for (int fd : fds) {
    // Whatever the engine answered is read first: held means open after it.
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    }
    held += n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return held;
}

// How many of `fds` the engine holds once its reserve's wait has passed.
// That wait runs from the engine's accept, which a loaded machine may reach
// seconds after the connect, so the count is read again until it is down to
// `expected` or a further 30 s have gone (a reserved reader whose clock is
// restarted by the frames sent stays held throughout).
int HeldOnceTheReserveHasWaited(const std::vector<int>& fds, int expected) {
  std::this_thread::sleep_for(kReserveWait + 1500ms);
  const auto until = Clock::now() + 30s;
  int held = StillHeld(fds);
  while (held > expected && Clock::now() < until) {
    std::this_thread::sleep_for(250ms);
    held = StillHeld(fds);
  }
  return held;
}

// A front started now before the engine on `enginePort` serves kPage three
// times over one connection, each answer within `within`.  It enciphers
// its frames under the fixture root's key, as a front started on that root
// does.
void ExpectANewFrontServes(std::uint16_t enginePort, Clock::duration within) {
  std::string why;
  std::unique_ptr<tqweb::Cipher> cipher = tqweb::Cipher::Open(Env()["ROOT"] + "/registry/conn.key", &why);
  ASSERT_TRUE(cipher) << why;
  tqweb::Front front(htonl(INADDR_LOOPBACK), enginePort, std::move(cipher));
  std::string error;
  ASSERT_TRUE(front.Start(htonl(INADDR_LOOPBACK), 0, &error)) << error;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(front.Port()) + kPage;
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &KeepBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  for (int i = 0; i < 3; ++i) {
    body.clear();
    const auto start = Clock::now();
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    EXPECT_EQ(status, 200) << body;
    EXPECT_EQ(body, "load");
    EXPECT_LT(Clock::now() - start, within);
  }
  curl_easy_cleanup(curl);
  front.Stop();
}

// Connections that only wait never take every reader: while another
// process holds as many idle connections as the engine takes, a newly
// started front is served at once.
TEST_F(WebLoad, IdleConnectionsLeaveReadersForANewFront) {
  const Figures idle = Quiet(pid_, enginePort_);
  // Every reader the engine has left (none refused: the refusals' log line
  // is another test's).
  std::vector<int> fds;
  for (int i = 0; i < kMaxReaders - idle.conns; ++i) {
    const int fd = ConnectFrom(1, enginePort_);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  // The connections on reserved readers, which send nothing, are closed
  // once their wait has passed; the others are held.
  const int held = kMaxReaders - kReserveReaders - idle.conns;
  EXPECT_EQ(HeldOnceTheReserveHasWaited(fds, held), held) << Text(idle);

  ExpectANewFrontServes(enginePort_, 3s);
  for (int fd : fds) close(fd);
  Figures f;
  EXPECT_TRUE(WaitIdle(pid_, enginePort_, idle, 15s, &f)) << "idle: " << Text(idle) << "; now: " << Text(f);
}

// Frames that nothing serves, and frames of a peer that has not proved the
// root's key, keep no reserved reader: while another process holds every
// reader with connections that each send such a frame every second (a
// class without a handler, a web frame the handler ignores, a web request
// without a body; plain HTTP log records and plain web requests, which a
// handler would serve), a newly started front is served once the
// reserve's wait has passed.  On this root, which has its key, the plain
// frames end their connections at once.
TEST_F(WebLoad, FramesNothingServesLeaveReadersForANewFront) {
  const std::string record = "GET /forged/x 200";  // 17 bytes
  const struct {
    const char* what;
    std::string junk;
  } cases[] = {
      {"a class with no handler", tqweb::EncodeHeader(tqweb::kRequestFrame, 0x7F000001u, 0, 1) + "x"},
      {"a web frame of another subtype", tqweb::EncodeHeader(tqweb::kRequestFrame, 0x03000002u, 0, 1) + "x"},
      {"a web request without a body", tqweb::EncodeHeader(tqweb::kRequestFrame, 0x03000001u, 0, 0)},
      {"a plain HTTP log record",
       tqweb::EncodeHeader(tqweb::kRequestFrame, tqweb::kLogRecord, 0, std::uint32_t(record.size())) + record},
      {"a plain web request with a 1-byte body",
       tqweb::EncodeHeader(tqweb::kRequestFrame, tqweb::kWebRequest, 0, 1) + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& junk = c.junk;
    const Figures idle = Quiet(pid_, enginePort_);
    std::vector<int> fds;
    for (int i = 0; i < kMaxReaders - idle.conns; ++i) {
      const int fd = ConnectFrom(1, enginePort_);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      while (!stop.load()) {
        for (int fd : fds) (void)send(fd, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        for (int i = 0; i < 10 && !stop.load(); ++i) std::this_thread::sleep_for(100ms);
      }
    });
    const int held = kMaxReaders - kReserveReaders - idle.conns;
    EXPECT_LE(HeldOnceTheReserveHasWaited(fds, held), held) << Text(idle);

    ExpectANewFrontServes(enginePort_, Clock::duration::max());
    stop = true;
    sender.join();
    for (int fd : fds) close(fd);
    Figures f;
    EXPECT_TRUE(WaitIdle(pid_, enginePort_, idle, 15s, &f)) << "idle: " << Text(idle) << "; now: " << Text(f);
  }
}

struct Load {
  int answered = 0, failed = 0;
  std::string failure;  // the first
};

// `count` keep-alive clients asking for kPage for `length`, eight on each
// of 127.0.0.10 to 127.0.0.17.
Load RunClients(std::uint16_t port, int count, std::chrono::seconds length) {
  std::atomic<int> answered{0}, failed{0};
  std::string failure;
  std::mutex failureMu;
  std::vector<std::thread> clients;
  const auto end = Clock::now() + length;
  for (int c = 0; c < count; ++c) {
    clients.emplace_back([&, c] {
      CURL* curl = curl_easy_init();
      const std::string url = "http://127.0.0.1:" + std::to_string(port) + kPage;
      const std::string from = "host!127.0.0." + std::to_string(10 + c % 8);
      std::string body;
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_INTERFACE, from.c_str());
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &KeepBody);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
      while (Clock::now() < end) {
        body.clear();
        const CURLcode rc = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (rc == CURLE_OK && status == 200 && body == "load") {
          ++answered;
        } else if (failed++ == 0) {
          std::lock_guard<std::mutex> g(failureMu);
          failure = std::string(curl_easy_strerror(rc)) + ", status " + std::to_string(status) + ": " + body;
        }
      }
      curl_easy_cleanup(curl);
    });
  }
  for (auto& t : clients) t.join();
  return {answered.load(), failed.load(), failure};
}

// 64 keep-alive clients for 20 s while one client address holds its
// maximum of unfinished requests and a peer announces a 200 MiB frame to
// the engine: every request is answered, the engine's memory stays within
// kMemoryBoundKiB of its figure before, and once the clients have left its
// threads and sockets are those of before.
TEST_F(WebLoad, SixtyFourClientsBesideASlowClientAndAHugeFrame) {
  constexpr int kClients = 64;
  constexpr auto kLoad = 20s;
  // A short run first: the engine's allocator keeps what the first load
  // makes it take (thread caches, the sanitizer's regions), and the bound
  // is about what the attack adds.
  const Load warm = RunClients(frontPort_, kClients, 5s);
  EXPECT_EQ(warm.failed, 0) << warm.failure;
  const Figures idle = Quiet(pid_, enginePort_);
  const long rssBefore = StatusField(pid_, "VmRSS:");
  ASSERT_GT(rssBefore, 0);

  // The slow client: 127.0.0.2 holds its per-address maximum; one more of
  // it is refused.
  std::vector<int> slow;
  for (unsigned i = 0; i < tqweb::kMaxPerAddress; ++i) {
    const int fd = ConnectFrom(2, frontPort_);
    ASSERT_GE(fd, 0);
    const std::string head = "GET /slow HTTP/1.1\r\nHost: x\r\n";
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
    slow.push_back(fd);
  }
  {
    const int fd = ConnectFrom(2, frontPort_);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Ended(fd, 3s)) << "a connection past the address's limit is kept";
    close(fd);
  }

  // The huge frame: its header, then bytes as fast as the engine takes them.
  std::atomic<bool> stop{false};
  std::atomic<long long> attackSent{0};
  std::atomic<bool> attackEnded{false};
  std::thread attacker([&] {
    const int fd = ConnectFrom(1, enginePort_);
    if (fd < 0) return;
    const std::string header = tqweb::EncodeHeader(tqweb::kRequestFrame, tqweb::kWebRequest, 1, 200u << 20);
    std::string chunk(1 << 20, 'z');
    bool ok = send(fd, header.data(), header.size(), MSG_NOSIGNAL) == ssize_t(header.size());
    while (ok && !stop.load() && attackSent.load() < (200ll << 20)) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) ok = false;
      if (n > 0) attackSent += n;
    }
    attackEnded = !ok;
    close(fd);
  });

  // The engine's memory, sampled during the load.
  std::atomic<long> rssMax{rssBefore};
  std::thread sampler([&] {
    while (!stop.load()) {
      const long rss = StatusField(pid_, "VmRSS:");
      if (rss > rssMax.load()) rssMax = rss;
      std::this_thread::sleep_for(100ms);
    }
  });

  Load load = RunClients(frontPort_, kClients, kLoad);
  stop = true;
  attacker.join();
  sampler.join();

  EXPECT_EQ(load.failed, 0) << load.failure;
  EXPECT_GE(load.answered, kClients);
  EXPECT_TRUE(attackEnded.load()) << "the engine kept reading the huge frame";
  EXPECT_LT(attackSent.load(), 64ll << 20) << "bytes the engine took of the huge frame";
  EXPECT_LT(rssMax.load() - rssBefore, kMemoryBoundKiB) << "KiB over " << rssBefore << " KiB";
  std::printf("load: %d answers in %lld s; engine memory %ld KiB before, %ld KiB at most\n", load.answered,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kLoad).count()), rssBefore,
              rssMax.load());

  // The slow client is still held (its deadline is longer than the load)
  // and leaves now with the others.
  for (int fd : slow) close(fd);
  Figures f;
  EXPECT_TRUE(WaitIdle(pid_, enginePort_, idle, 15s, &f)) << "idle: " << Text(idle) << "; now: " << Text(f);
}

}  // namespace
