// The web front against hostile clients: a front of its own (tqwebfront)
// with small limits before a scripted engine; raw sockets from several
// loopback addresses play the clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "programs/webfront/webfront.h"
#include "scripted_engine.h"
#include "webtest_net.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using webtest::ReadToEnd;
using webtest::SendAll;

std::uint32_t Loopback(int n) { return htonl(0x7F000000u + std::uint32_t(n)); }

// A connection from 127.0.0.`from` to the front; -1 on failure.
int ConnectFrom(int from, std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = Loopback(from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = Loopback(1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A literal's bytes, NULs included.
template <std::size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

// A front of its own with `options`, before an engine that answers every
// request with a short page.
class Front {
 public:
  explicit Front(const std::vector<std::string>& options)
      : engine_([this](int c, const tqweb::Frame& f) {
          ++served_;
          // "/app/big" is a page of 1 MiB.  The reply comes whole, in one
          // frame, as the engine sends a page it does not stream.
          const bool big = f.body.find("PATH_INFO=/app/big\n") != std::string::npos;
          return webtest::SendFrame(c, tqweb::kClosingReply, f.word2,
                                    "Content-Type: text/plain\r\n\r\n" +
                                        (big ? std::string(1 << 20, 'b') : std::string("served")));
        }),
        front_(TQWEBFRONT_PATH, engine_.Port(), options) {}
  std::uint16_t Port() const { return front_.Port(); }
  int Served() const { return served_.load(); }
  std::vector<webtest::ScriptedEngine::Got> Requests() { return engine_.Requests(); }

 private:
  std::atomic<int> served_{0};
  webtest::ScriptedEngine engine_;
  webtest::FrontProcess front_;
};

// One whole GET on a new connection from 127.0.0.`from`; the answer.
std::string Get(int from, std::uint16_t port, std::chrono::milliseconds limit = 8s) {
  const int fd = ConnectFrom(from, port);
  if (fd < 0) return "no connection";
  std::string got;
  if (SendAll(fd, "GET /app/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) (void)ReadToEnd(fd, &got, limit);
  close(fd);
  return got;
}

// A request whose body length can be read two ways is answered 400 and its
// connection ends, so that nothing after it is taken as a further request.
TEST(WebFrontFraming, AmbiguousBodyLengthIsRefusedAndTheConnectionEnds) {
  Front front({});
  ASSERT_NE(front.Port(), 0);
  const std::string smuggled = "GET /app/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"length and chunked",
       "POST /app/x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           smuggled,
       "HTTP/1.1 400"},
      {"chunked and length",
       "POST /app/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" +
           smuggled,
       "HTTP/1.1 400"},
      {"two lengths",
       "POST /app/x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde" + smuggled,
       "HTTP/1.1 400"},
      {"a list of two lengths", "POST /app/x HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 5\r\n\r\nabcde" + smuggled,
       "HTTP/1.1 400"},
      {"space before the colon",
       "POST /app/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = front.Served();
    const int fd = ConnectFrom(1, front.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.request));
    std::string got;
    EXPECT_TRUE(ReadToEnd(fd, &got, 10s)) << "the connection stays open: " << got;
    close(fd);
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << got;
    EXPECT_EQ(got.find("smuggled"), std::string::npos) << got;
    if (std::string(c.name) != "a list of two lengths") {
      EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << got;
    }
    EXPECT_EQ(front.Served(), before) << "a request reached the engine";
  }
  // One length, or a plain chunked body, passes.
  for (const std::string& ok :
       {std::string("POST /app/x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"),
        std::string("POST /app/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                    "3\r\nabc\r\n0\r\n\r\n")}) {
    const int fd = ConnectFrom(1, front.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, ok));
    std::string got;
    EXPECT_TRUE(ReadToEnd(fd, &got, 10s));
    close(fd);
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  }
}

// Request heads as an attacker writes them, byte for byte: folded lines,
// Transfer-Encoding lists, Host fields, NULs, '_' in names and absolute
// targets.  Each gets its answer at once (no wait for an idle time-out); a
// refused head closes the connection and reaches no engine, so that nothing
// sent behind it is taken as a further request; an accepted one reaches the
// engine cleaned.
TEST(WebFrontHeads, EachHeadIsAnsweredCleanedOrRefused) {
  Front front({});
  ASSERT_NE(front.Port(), 0);
  const std::string smuggled = "GET /app/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // A chunk that holds the smuggled request, read by Content-Length as the
  // chunk's size line alone.
  char size_line[16];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", smuggled.size());
  const std::string chunk = size_line + smuggled + "\r\n0\r\n\r\n";
  const std::string chunked_body = "3\r\nabc\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;    // the start of the answer
    const char* sees;      // what the engine's request body holds; null: no request reaches it
    const char* not_seen;  // what it must not hold
  };
  const char* kRefused = nullptr;
  const Case cases[] = {
      // Folded lines (obs-fold).
      {"folded chunked hides a request",
       "POST /app/x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(std::strlen(size_line)) +
           "\r\nTransfer-Encoding:\r\n chunked\r\n\r\n" + chunk,
       "HTTP/1.1 400", kRefused, nullptr},
      {"a value folded with a tab", "GET /app/x HTTP/1.1\r\nHost: x\r\nX-A: one\r\n\ttwo\r\nX-B: 2\r\n\r\n",
       "HTTP/1.1 400", kRefused, nullptr},
      {"the last line folded", "GET /app/x HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n", "HTTP/1.1 400",
       kRefused, nullptr},
      {"Host folded", "GET /app/x HTTP/1.1\r\nHost:\r\n x\r\n\r\n", "HTTP/1.1 400", kRefused, nullptr},
      {"folded, LF line ends", "GET /app/x HTTP/1.1\nHost: x\nX-A: one\n two\n\n", "HTTP/1.1 400", kRefused,
       nullptr},
      {"the first field line begins with a blank", "GET /app/x HTTP/1.1\r\n Host: x\r\n\r\n", "HTTP/1.1 400",
       kRefused, nullptr},
      // Transfer-Encoding lists.
      {"chunked, then x on a second line",
       "POST /app/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: x\r\n\r\n" +
           chunked_body + smuggled,
       "HTTP/1.1 400", kRefused, nullptr},
      {"chunked, then identity on a second line",
       "POST /app/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n" +
           chunked_body + smuggled,
       "HTTP/1.1 400", kRefused, nullptr},
      {"chunked twice on two lines",
       "POST /app/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked_body + smuggled,
       "HTTP/1.1 400", kRefused, nullptr},
      // (The blanks after a value are no part of it.)
      {"chunked with trailing blanks",
       "POST /app/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked  \r\nConnection: close\r\n\r\n" +
           chunked_body + smuggled,
       "HTTP/1.1 200", "REQUEST_METHOD=POST\nPATH_INFO=/app/x\nQUERY_STRING=\nCONTENT_LENGTH=3\n", nullptr},
      {"xchunked", "POST /app/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + chunked_body,
       "HTTP/1.1 400", kRefused, nullptr},
      {"identity", "POST /app/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\nabc", "HTTP/1.1 400",
       kRefused, nullptr},
      {"an empty list", "POST /app/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ,\r\n\r\n" + chunked_body,
       "HTTP/1.1 400", kRefused, nullptr},
      {"chunked before gzip",
       "POST /app/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + chunked_body,
       "HTTP/1.1 400", kRefused, nullptr},
      {"gzip before chunked",
       "POST /app/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked_body,
       "HTTP/1.1 501", kRefused, nullptr},
      {"gzip, then chunked on a second line",
       "POST /app/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: Chunked\r\n\r\n" +
           chunked_body,
       "HTTP/1.1 501", kRefused, nullptr},
      {"chunked in HTTP/1.0",
       "POST /app/x HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body + smuggled,
       "HTTP/1.1 400", kRefused, nullptr},
      {"CHUNKED in capitals",
       "POST /app/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: CHUNKED\r\nConnection: close\r\n\r\n" + chunked_body,
       "HTTP/1.1 200", "REQUEST_METHOD=POST\nPATH_INFO=/app/x\nQUERY_STRING=\nCONTENT_LENGTH=3\n", nullptr},
      // Host.
      {"HTTP/1.1 without Host", "GET /app/x HTTP/1.1\r\nX-A: 1\r\n\r\n", "HTTP/1.1 400", kRefused, nullptr},
      {"two Host fields", "GET /app/x HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", "HTTP/1.1 400", kRefused, nullptr},
      {"two Host fields in HTTP/1.0", "GET /app/x HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400",
       kRefused, nullptr},
      {"HTTP/1.0 without Host", "GET /app/x HTTP/1.0\r\n\r\n", "HTTP/1.1 200", "PATH_INFO=/app/x\n", "HTTP_HOST"},
      // NUL.
      {"NUL inside a value", Bytes("GET /app/x HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\nX-B: 2\r\n\r\n"),
       "HTTP/1.1 400", kRefused, nullptr},
      {"NUL inside the last value", Bytes("GET /app/x HTTP/1.1\r\nHost: x\0evil\r\n\r\n"), "HTTP/1.1 400",
       kRefused, nullptr},
      {"NULs before a line end", Bytes("GET /app/x HTTP/1.1\r\nX-A: a\0\0\r\nHost: x\r\n\r\n"), "HTTP/1.1 400",
       kRefused, nullptr},
      {"NUL inside the target", Bytes("GET /app/x\0evil HTTP/1.1\r\nHost: x\r\n\r\n"), "HTTP/1.1 400", kRefused,
       nullptr},
      {"NUL inside the query", Bytes("GET /app/x?q=1\0evil HTTP/1.1\r\nHost: x\r\n\r\n"), "HTTP/1.1 400", kRefused,
       nullptr},
      // Names with '_' are dropped.
      {"X_User beside X-User",
       "GET /app/x HTTP/1.1\r\nHost: x\r\nX-User: alice\r\nX_User: admin\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200", "\nHTTP_X_USER=alice\n", "admin"},
      // Absolute targets.
      {"an absolute target", "GET http://other.example/app/X?q=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200", "PATH_INFO=/app/X\nQUERY_STRING=q=1\nHTTP_HOST=other.example\n", "http:"},
      {"an absolute target with a port and no path",
       "GET HTTPS://Other.example:8443?q=2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200",
       "PATH_INFO=/\nQUERY_STRING=q=2\nHTTP_HOST=Other.example:8443\n", "HTTPS:"},
      {"an absolute target with user information", "GET http://u@other.example/app/X HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400", kRefused, nullptr},
      // An ordinary head on LF line ends passes.
      {"LF line ends", "GET /app/x HTTP/1.1\nHost: x\nX-A: 1\nConnection: close\n\n", "HTTP/1.1 200",
       "PATH_INFO=/app/x\nQUERY_STRING=\nHTTP_HOST=x\nHTTP_X_A=1\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = front.Requests().size();
    const int fd = ConnectFrom(1, front.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.request));
    std::string got;
    EXPECT_TRUE(ReadToEnd(fd, &got, 5s)) << "the connection stays open: " << got;
    close(fd);
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << got;
    EXPECT_EQ(got.find("smuggled"), std::string::npos) << got;
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << got;
    const auto requests = front.Requests();
    if (c.sees == nullptr) {
      EXPECT_EQ(requests.size(), before) << "a request reached the engine: " << requests.back().frame.body;
      continue;
    }
    ASSERT_EQ(requests.size(), before + 1);
    const std::string& body = requests.back().frame.body;
    EXPECT_NE(body.find(c.sees), std::string::npos) << body;
    if (c.not_seen != nullptr) {
      EXPECT_EQ(body.find(c.not_seen), std::string::npos) << body;
    }
  }
}

// One client address holds its maximum of unfinished requests: its next
// connection is refused, another client is served at once, and the held
// connections end at the request deadline, even for a client that sends a
// byte now and then.
TEST(WebFrontLimits, OneClientCannotStarveTheOthers) {
  Front front({"--max-per-address", "4", "--request-timeout", "3", "--max-connections", "16"});
  ASSERT_NE(front.Port(), 0);
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    const int fd = ConnectFrom(2, front.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /app/slow HTTP/1.1\r\nHost: x\r\n"));
    held.push_back(fd);
  }
  const auto start = Clock::now();
  // The fifth of the same address is closed without an answer.
  {
    std::string got;
    const int fd = ConnectFrom(2, front.Port());
    ASSERT_GE(fd, 0);
    (void)SendAll(fd, "GET /app/x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(ReadToEnd(fd, &got, 2s)) << "a connection over the address's limit is kept";
    EXPECT_EQ(got.find("served"), std::string::npos) << got;
    close(fd);
  }
  // Another address is served meanwhile.
  const std::string other = Get(1, front.Port());
  EXPECT_NE(other.find("served"), std::string::npos) << other;
  // A client that trickles a byte every 300 ms cannot stretch its time.
  const int trickle = ConnectFrom(3, front.Port());
  ASSERT_GE(trickle, 0);
  const auto trickleStart = Clock::now();
  bool ended = false;
  std::string got;
  (void)SendAll(trickle, "GET /app/x HTTP/1.1\r\n");
  while (!ended && Clock::now() - trickleStart < 10s) {
    if (!SendAll(trickle, "X")) break;
    pollfd p{trickle, POLLIN, 0};
    if (poll(&p, 1, 300) > 0) ended = ReadToEnd(trickle, &got, 100ms);
  }
  const auto trickled = Clock::now() - trickleStart;
  close(trickle);
  EXPECT_LT(trickled, 8s) << "the trickling client was kept";
  EXPECT_GE(trickled, 2s);
  // The held connections ended at their deadline as well.
  for (int fd : held) {
    std::string rest;
    EXPECT_TRUE(ReadToEnd(fd, &rest, 6s));
    close(fd);
  }
  EXPECT_LT(Clock::now() - start, 12s);
  // Freed: the first address is served again, once the front has seen its
  // connections end (a loaded machine may take a moment to tell it).
  std::string again;
  for (const auto freed = Clock::now(); Clock::now() - freed < 10s;) {
    again = Get(2, front.Port());
    if (again.find("served") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(again.find("served"), std::string::npos) << again;
}

// The connections an address may hold are its first ones: whichever loop
// takes a connection, those past the limit in the order they arrived are
// the ones refused, never an earlier one, and never more or fewer.  Each
// round, an address of its own makes kBurst connections one after the
// other while every loop accepts.
TEST(WebFrontLimits, TheConnectionsPastTheLimitAreTheLastOnes) {
  constexpr int kLimit = 24, kBurst = 40, kRounds = 12;
  Front front({"--workers", "8", "--max-per-address", std::to_string(kLimit), "--max-connections", "512"});
  ASSERT_NE(front.Port(), 0);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<int> fds;
    for (int i = 0; i < kBurst; ++i) {
      const int fd = ConnectFrom(20 + round, front.Port());
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
    }
    // The refused ones end without an answer; wait for them (the held ones
    // send nothing, so their deadlines are far off).
    std::vector<bool> ended(fds.size(), false);
    int count = 0;
    for (const auto until = Clock::now() + 10s; count < kBurst - kLimit && Clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
      count = 0;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        pollfd p{fds[i], POLLIN, 0};
        char c;
        ended[i] = ended[i] || (poll(&p, 1, 0) > 0 && recv(fds[i], &c, 1, MSG_DONTWAIT) <= 0);
        count += ended[i];
      }
    }
    std::this_thread::sleep_for(100ms);  // none further
    std::string which;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      pollfd p{fds[i], POLLIN, 0};
      char c;
      ended[i] = ended[i] || (poll(&p, 1, 0) > 0 && recv(fds[i], &c, 1, MSG_DONTWAIT) <= 0);
      if (ended[i] != (int(i) >= kLimit)) which += " " + std::to_string(i) + (ended[i] ? " ended" : " held");
    }
    EXPECT_EQ(which, "") << "connections out of place, of " << kBurst << " with a limit of " << kLimit;
    for (int fd : fds) close(fd);
  }
}

// Connection rules as clients see them, byte for byte: pipelined requests
// answered in order, keep-alive and close for HTTP/1.1 and 1.0, HEAD,
// "100 Continue", chunked and counted bodies, a client that closes its
// sending side after its request, and a body longer than announced (the
// rest is the next request).  Each case: the bytes sent, whether the front
// ends the connection after its answers, and what the answers hold in
// order.
TEST(WebFrontConnections, EachRuleHolds) {
  Front front({"--workers", "1"});
  ASSERT_NE(front.Port(), 0);
  struct Case {
    const char* name;
    std::string request;
    bool ends;                         // the front closes the connection
    std::vector<const char*> answers;  // in order, each a piece of its answer
    bool half_close = false;           // the client shuts its sending side after the request
  };
  const std::string get = "GET /app/x HTTP/1.1\r\nHost: x\r\n\r\n";
  const Case cases[] = {
      {"three pipelined, the last closes",
       "GET /app/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /app/2 HTTP/1.1\r\nHost: x\r\n\r\n"
       "GET /app/3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       true,
       {"HTTP/1.1 200 OK\r\nDate: ", "\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nserved",
        "HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\nDate: ", "\r\nConnection: close\r\nContent-Type: text/plain"}},
      {"HTTP/1.1 stays open", get, false, {"HTTP/1.1 200 OK\r\n", "Content-Length: 6\r\n\r\nserved"}},
      {"HTTP/1.0 closes",
       "GET /app/x HTTP/1.0\r\n\r\n",
       true,
       {"HTTP/1.1 200 OK\r\n", "\r\nConnection: close\r\n"}},
      {"HTTP/1.0 keep-alive",
       "GET /app/x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       false,
       {"HTTP/1.1 200 OK\r\n", "\r\nConnection: Keep-Alive\r\n"}},
      {"close among other tokens",
       "GET /app/x HTTP/1.1\r\nHost: x\r\nConnection: Keep-Alive, CLOSE\r\n\r\n",
       true,
       {"\r\nConnection: close\r\n"}},
      {"HEAD has the length and no page",
       "HEAD /app/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       true,
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 6\r\n\r\n"}},
      {"a chunked body, then a GET",
       "POST /app/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;ext=1\r\nabc\r\n0\r\nTrailer: t\r\n\r\n" +
           get,
       false,
       {"served", "served"}},
      {"a body longer than announced starts the next request",
       "POST /app/x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /app/y HTTP/1.1\r\nHost: x\r\n\r\n",
       false,
       {"served", "served"}},
      {"a half-closed client gets its answers", get + get, true, {"served", "served"}, true},
      {"a malformed chunk size",
       "POST /app/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + get,
       true,
       {"HTTP/1.1 400 Bad Request\r\n", "\r\nConnection: close\r\n"}},
      {"no version", "GET /app/x\r\n\r\n", true, {"HTTP/1.1 400 Bad Request\r\n"}},
      {"HTTP/2.0",
       "GET /app/x HTTP/2.0\r\nHost: x\r\n\r\n",
       true,
       {"HTTP/1.1 505 HTTP Version Not Supported\r\n"}},
      {"a head over its limit",
       "GET /app/x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n",
       true,
       {"HTTP/1.1 431 "}},
      {"empty lines without end", std::string(40000, '\n'), true, {"HTTP/1.1 431 "}},
      {"a length past 64 bits",
       "POST /app/x HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       true,
       {"HTTP/1.1 400 "}},
      {"a length over the posted limit",
       "POST /app/x HTTP/1.1\r\nHost: x\r\nContent-Length: 16777217\r\nExpect: 100-continue\r\n\r\n",
       true,
       {"HTTP/1.1 413 ", "\r\nConnection: close\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ConnectFrom(1, front.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.request));
    if (c.half_close) shutdown(fd, SHUT_WR);
    std::string got;
    const bool ended = ReadToEnd(fd, &got, c.ends ? 5s : 1500ms);
    close(fd);
    EXPECT_EQ(ended, c.ends) << got;
    std::size_t at = 0;
    for (const char* piece : c.answers) {
      const std::size_t found = got.find(piece, at);
      ASSERT_NE(found, std::string::npos) << "no \"" << piece << "\" after " << at << " in " << got;
      at = found + std::strlen(piece);
    }
    if (std::string(c.name).rfind("HEAD", 0) == 0) {
      EXPECT_EQ(got.find("served"), std::string::npos) << got;
    }
  }
  // "100 Continue" comes before the body is sent, the answer after it.
  const int fd = ConnectFrom(1, front.Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "POST /app/x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n"
                          "Connection: close\r\n\r\n"));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char buf[64];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, std::size_t(std::max<ssize_t>(n, 0))), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(SendAll(fd, "abc"));
  std::string got;
  EXPECT_TRUE(ReadToEnd(fd, &got, 5s));
  close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
}

// One loop serves every client (--workers 1): a client that never reads
// its answers, one that trickles its body and many idle ones do not hold
// up the others, and each ends at its deadline.  Not timed: the others are
// served while those clients are still held (a loop held up by one of them
// would serve the others only once their deadlines had ended them), and
// the waits for the ends are hang guards.
TEST(WebFrontConnections, NoClientHoldsUpTheLoop) {
  Front front({"--workers", "1", "--idle-timeout", "6", "--request-timeout", "8"});
  ASSERT_NE(front.Port(), 0);
  // A client that asks for big pages and never reads them: its socket
  // fills up.
  const int hog = ConnectFrom(5, front.Port());
  ASSERT_GE(hog, 0);
  int rcv = 4096;
  setsockopt(hog, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  std::string burst;
  for (int i = 0; i < 20; ++i) burst += "GET /app/big HTTP/1.1\r\nHost: x\r\n\r\n";
  std::thread writer([&] { (void)send(hog, burst.data(), burst.size(), MSG_NOSIGNAL); });
  // Idle connections from one address and from others.
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) {
    const int fd = ConnectFrom(6 + i % 4, front.Port());
    if (fd >= 0) idle.push_back(fd);
  }
  // A body trickled a byte at a time.
  const int slow = ConnectFrom(7, front.Port());
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(SendAll(slow, "POST /app/x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
  std::this_thread::sleep_for(300ms);
  // Meanwhile others are served, a byte of the slow body between them.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(SendAll(slow, "x"));
    const std::string got = Get(1, front.Port());
    EXPECT_NE(got.find("served"), std::string::npos) << got;
  }
  // ... while the slow client and the idle ones are all still held: the
  // front has neither answered nor ended any of them.
  pollfd held{slow, POLLIN, 0};
  EXPECT_EQ(poll(&held, 1, 0), 0) << "the slow client was ended before the others were served";
  for (int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "an idle client was ended before the others were served";
  }
  // The trickled body is not kept: the front ends it at its deadline
  // (the wait is only a guard against a hang).
  const auto trickleStart = Clock::now();
  std::string got;
  bool ended = false;
  while (!ended && Clock::now() - trickleStart < 120s) {
    if (!SendAll(slow, "x")) break;
    pollfd p{slow, POLLIN, 0};
    if (poll(&p, 1, 200) > 0) ended = ReadToEnd(slow, &got, 100ms);
  }
  EXPECT_TRUE(ended) << "the trickled body was kept";
  close(slow);
  // The hog ends at its idle time-out, its answers unread.
  std::string ignored;
  EXPECT_TRUE(ReadToEnd(hog, &ignored, 60s)) << "the client that reads nothing is kept";
  shutdown(hog, SHUT_RDWR);
  writer.join();
  close(hog);
  for (int fd : idle) {
    std::string rest;
    EXPECT_TRUE(ReadToEnd(fd, &rest, 60s));
    close(fd);
  }
  const std::string again = Get(1, front.Port());
  EXPECT_NE(again.find("served"), std::string::npos) << again;
}

TEST(WebFrontLimits, BadLimitOptionsAreRefused) {
  for (const char* bad :
       {"--max-per-address=0", "--max-connections", "--request-timeout", "--workers=0", "--workers=65"}) {
    SCOPED_TRACE(bad);
    std::vector<std::string> args{"--engine", "127.0.0.1:1", bad};
    if (std::string(bad) == "--max-connections") args.push_back("0");
    if (std::string(bad) == "--request-timeout") args.push_back("x");
    args.insert(args.begin(), TQWEBFRONT_PATH);
    int out = -1;
    const pid_t pid = webtest::SpawnWithOutput(std::move(args), &out);
    ASSERT_GT(pid, 0);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
    close(out);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << text;
  }
}

}  // namespace
