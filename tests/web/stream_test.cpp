// How the web front passes replies on: answers without content (1xx, 204,
// 304, HEAD), replies streamed as their parts arrive (chunked for HTTP/1.1,
// until the connection's end for HTTP/1.0), failures before and after the
// head went, the engine time-out and the client's pace holding the engine
// back.  A front of its own (tqwebfront) before a scripted engine, and the
// "web" fixture's engine with the test components.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "programs/webfront/webfront.h"
#include "scripted_engine.h"
#include "webtest_net.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using webtest::SendAll;

// One answer as a client reads it.
struct Reply {
  int status = 0;
  std::string head;                           // status line and fields
  std::map<std::string, std::string> fields;  // names in lower case
  std::string body;
  bool complete = false;  // its framing's end came (length, last chunk, or the close)
  bool Has(const std::string& name) const { return fields.count(name) != 0; }
  std::string Field(const std::string& name) const {
    const auto it = fields.find(name);
    return it == fields.end() ? "" : it->second;
  }
};

// A client connection with what it has read and not yet taken.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(webtest::ConnectLoopback(port)) {}
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(const std::string& bytes) { return SendAll(fd_, bytes); }
  bool ended() const { return ended_; }
  bool reset() const { return reset_; }

  // Reads until `n` bytes wait or the connection ends; false then.
  bool Want(std::size_t n, std::chrono::milliseconds limit = 30s) {
    const auto end = Clock::now() + limit;
    while (in_.size() - pos_ < n) {
      if (ended_) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(left)) <= 0) continue;
      char buf[65536];
      const ssize_t k = recv(fd_, buf, sizeof buf, 0);
      if (k > 0) {
        in_.append(buf, std::size_t(k));
      } else {
        ended_ = true;
        reset_ = k < 0 && errno == ECONNRESET;
      }
    }
    return true;
  }
  // Reads until `text` is among the bytes not yet taken; false when it
  // does not come.
  bool WantText(const std::string& text, std::chrono::milliseconds limit = 30s) {
    while (in_.find(text, pos_) == std::string::npos) {
      if (!Want(in_.size() - pos_ + 1, limit)) return false;
    }
    return true;
  }
  // A line (without its CRLF); false when none comes.
  bool Line(std::string* line) {
    if (!WantText("\r\n")) return false;
    const std::size_t end = in_.find("\r\n", pos_);
    *line = in_.substr(pos_, end - pos_);
    pos_ = end + 2;
    return true;
  }
  std::string Take(std::size_t n) {
    std::string s = in_.substr(pos_, n);
    pos_ += s.size();
    return s;
  }
  std::size_t Waiting() const { return in_.size() - pos_; }

  // Reads one answer to a request of `method`; `on_chunk` sees each chunk
  // as it arrives.
  Reply Answer(const std::string& method, const std::function<void(const std::string&)>& on_chunk = {}) {
    Reply r;
    std::string line;
    if (!Line(&line) || line.rfind("HTTP/1.1 ", 0) != 0) return r;
    r.status = std::atoi(line.c_str() + 9);
    r.head = line + "\r\n";
    while (Line(&line) && !line.empty()) {
      r.head += line + "\r\n";
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      std::size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      r.fields[name] = line.substr(v);
    }
    if (method == "HEAD" || r.status == 204 || r.status == 304 || r.status < 200) {
      r.complete = true;
    } else if (r.Has("content-length")) {
      const std::size_t n = std::stoul(r.Field("content-length"));
      r.complete = Want(n);
      r.body = Take(n);
    } else if (r.Field("transfer-encoding") == "chunked") {
      for (;;) {
        if (!Line(&line)) return r;
        const std::size_t size = std::stoul(line, nullptr, 16);
        if (size == 0) {
          r.complete = Line(&line) && line.empty();
          return r;
        }
        if (!Want(size + 2)) return r;
        const std::string chunk = Take(size);
        r.body += chunk;
        if (Take(2) != "\r\n") return r;
        if (on_chunk) on_chunk(chunk);
      }
    } else {
      while (Want(Waiting() + 1)) {
      }
      r.body = Take(Waiting());
      r.complete = !reset_;
    }
    return r;
  }

 private:
  int fd_;
  std::string in_;
  std::size_t pos_ = 0;
  bool ended_ = false;
  bool reset_ = false;
};

// Nothing more comes on the connection for a moment (it may end).
bool Quiet(Client& c) { return !c.Want(c.Waiting() + 1, 300ms) && c.Waiting() == 0; }

// A gate the engine's script waits at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return open_; });
  }
  void Close() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A front of its own with `options` before a scripted engine; the engine
// answers "/app/second" with the page "second" and every other request
// with the test's script.
class Front {
 public:
  using Script = std::function<bool(int fd, std::uint32_t word2)>;
  explicit Front(const std::vector<std::string>& options = {})
      : engine_([this](int fd, const tqweb::Frame& f) {
          if (f.body.find("PATH_INFO=/app/second\n") != std::string::npos) {
            return webtest::SendFrame(fd, tqweb::kClosingReply, f.word2, "Content-Type: text/plain\r\n\r\nsecond");
          }
          Script script;
          {
            std::lock_guard<std::mutex> g(mu_);
            script = script_;
          }
          return script ? script(fd, f.word2) : false;
        }),
        front_(TQWEBFRONT_PATH, engine_.Port(), options) {}
  std::uint16_t Port() const { return front_.Port(); }
  void Play(Script script) {
    std::lock_guard<std::mutex> g(mu_);
    script_ = std::move(script);
  }
  // The front's lines until one holds `text` (10 s at most).
  bool Said(const std::string& text) { return front_.Said(text); }
  std::vector<webtest::ScriptedEngine::Got> Requests() { return engine_.Requests(); }
  std::vector<webtest::ScriptedEngine::Got> WaitLogs(std::size_t n) { return engine_.WaitLogs(n); }

 private:
  std::mutex mu_;
  Script script_;
  webtest::ScriptedEngine engine_;
  webtest::FrontProcess front_;
};

constexpr char kSecond[] = "GET /app/second HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kBadGateway = "Bad gateway: the engine gave no complete answer\n";
const std::string kFailurePage = "Status: 500\r\nContent-Type: text/html\r\n\r\n<p>the request failed</p>";

bool Part(int fd, std::uint32_t word2, const std::string& body) {
  return webtest::SendFrame(fd, tqweb::kReplyPart, word2, body);
}
bool Closing(int fd, std::uint32_t word2, const std::string& body) {
  return webtest::SendFrame(fd, tqweb::kClosingReply, word2, body);
}
bool FailurePart(int fd, std::uint32_t word2, const std::string& body) {
  const std::string bytes =
      tqweb::EncodeHeader(tqweb::kReplyPart, tqweb::kFailedPart, word2, std::uint32_t(body.size())) + body;
  return SendAll(fd, bytes);
}

// Answers without content: 204 and 304 (whatever page the engine wrote) and
// HEAD carry none, a 1xx from the engine is no final answer (502, logged);
// in each case the next pipelined request gets its own answer and nothing
// else comes.
TEST(WebFrontReplies, StatusesWithoutContent) {
  Front front;
  ASSERT_NE(front.Port(), 0);
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::string> parts;  // reply parts, each sent on its own after a pause; then the closing reply
    std::string closing;
    int status;
    const char* framing;  // "length", "chunked" or "none"
    std::string body;
  };
  const Case cases[] = {
      {"204 with a page", "GET", {}, "Status: 204\r\nX-A: 1\r\n\r\nleftover page", 204, "none", ""},
      {"304 with a page and its length",
       "GET",
       {},
       "Status: 304\r\nETag: \"e\"\r\nContent-Length: 13\r\n\r\nleftover page",
       304,
       "none",
       ""},
      {"204 streamed", "GET", {"Status: 204\r\n\r\nleft"}, "over page", 204, "none", ""},
      {"304 streamed", "GET", {"Status: 304\r\n\r\n"}, "leftover page", 304, "none", ""},
      {"100 as the answer", "GET", {}, "Status: 100\r\n\r\nleftover page", 502, "length", kBadGateway},
      {"101 as the answer", "GET", {}, "Status: 101\r\nUpgrade: x\r\n\r\n", 502, "length", kBadGateway},
      {"103 streamed", "GET", {"Status: 103\r\nLink: </a>\r\n\r\n"}, "leftover page", 502, "length", kBadGateway},
      {"HEAD of a page", "HEAD", {}, "Content-Type: text/plain\r\n\r\npage", 200, "length", ""},
      {"HEAD of a streamed page", "HEAD", {"Content-Type: text/plain\r\n\r\npa"}, "ge", 200, "chunked", ""},
      {"a page", "GET", {}, "Content-Type: text/plain\r\n\r\npage", 200, "length", "page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    front.Play([&c](int fd, std::uint32_t word2) {
      for (const std::string& p : c.parts) {
        if (!Part(fd, word2, p)) return false;
        std::this_thread::sleep_for(100ms);  // the front passes the part on alone
      }
      return Closing(fd, word2, c.closing);
    });
    Client client(front.Port());
    ASSERT_TRUE(client.Ok());
    ASSERT_TRUE(client.Send(std::string(c.method) + " /app/x HTTP/1.1\r\nHost: x\r\n\r\n" + kSecond));
    const Reply r = client.Answer(c.method);
    EXPECT_EQ(r.status, c.status) << r.head;
    EXPECT_TRUE(r.complete);
    const std::string framing = r.Has("content-length")                     ? "length"
                                : r.Field("transfer-encoding") == "chunked" ? "chunked"
                                                                            : "none";
    EXPECT_EQ(framing, c.framing) << r.head;
    if (std::string(c.method) == "HEAD" && c.status == 200 && framing == "length") {
      EXPECT_EQ(r.fields.at("content-length"), "4");
    }
    EXPECT_EQ(r.body, c.body);
    EXPECT_FALSE(r.Has("connection")) << r.head;
    const Reply second = client.Answer("GET");
    EXPECT_EQ(second.status, 200) << second.head;
    EXPECT_EQ(second.body, "second");
    EXPECT_TRUE(Quiet(client));
    EXPECT_FALSE(client.ended());
  }
  EXPECT_TRUE(front.Said("the engine answered a request with status 100: 502 given"));
}

// A part the engine sends before the end reaches the client then: the
// script holds its end back until the client has seen the part.  HTTP/1.1
// gets chunks and keeps its connection; HTTP/1.0 gets the page until the
// connection ends.  The reply's last NUL (the end of a text page) is
// dropped, a NUL inside it kept.
TEST(WebFrontReplies, PartsReachTheClientAsTheyArrive) {
  Front front;
  ASSERT_NE(front.Port(), 0);
  Gate gate;
  front.Play([&](int fd, std::uint32_t word2) {
    return Part(fd, word2, "Content-Type: text/plain\r\nX-Step: 1\r\n\r\nfirst") && gate.Wait() &&
           Part(fd, word2, std::string("mid\0", 4)) && Closing(fd, word2, std::string("second\0", 7));
  });
  for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    const bool http11 = std::string(version) == "HTTP/1.1";
    gate.Close();
    Client client(front.Port());
    ASSERT_TRUE(client.Ok());
    ASSERT_TRUE(client.Send(std::string("GET /app/x ") + version + "\r\nHost: x\r\n\r\n"));
    bool first_seen = false;
    if (!http11) {
      // The head and the first bytes come before the script goes on.
      ASSERT_TRUE(client.WantText("\r\n\r\nfirst"));
      first_seen = true;
      gate.Open();
    }
    const Reply r = client.Answer("GET", [&](const std::string& chunk) {
      if (!first_seen) {
        EXPECT_EQ(chunk, "first");
        first_seen = true;
        gate.Open();
      }
    });
    EXPECT_TRUE(first_seen);
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.Field("x-step"), "1");
    EXPECT_FALSE(r.Has("content-length"));
    EXPECT_EQ(r.body, std::string("firstmid\0second", 15));
    if (http11) {
      EXPECT_EQ(r.Field("transfer-encoding"), "chunked");
      EXPECT_FALSE(r.Has("connection"));
      // The connection serves the next request.
      ASSERT_TRUE(client.Send(kSecond));
      EXPECT_EQ(client.Answer("GET").body, "second");
    } else {
      EXPECT_FALSE(r.Has("transfer-encoding"));
      EXPECT_EQ(r.Field("connection"), "close");
      EXPECT_TRUE(client.ended());
      EXPECT_FALSE(client.reset());
    }
  }
}

// A failure once part of the page went is never a complete answer: after
// 1 MiB streamed, the engine's failure page ends the answer without its
// last chunk (HTTP/1.1, the connection closed) or with a reset (HTTP/1.0,
// whose page the close would end), the page is not passed on, and the log
// record has the failure's status.  A lost engine connection does the same.
TEST(WebFrontReplies, AFailureAfterTheHeadWentEndsTheAnswerIncomplete) {
  Front front;
  ASSERT_NE(front.Port(), 0);
  Gate gate;
  bool lose = false;
  bool together = false;
  const std::string piece(64 << 10, 'x');
  front.Play([&](int fd, std::uint32_t word2) {
    if (!Part(fd, word2, "Content-Type: text/plain\r\n\r\n" + piece) || !gate.Wait()) return false;
    for (int i = 1; i < (together ? 15 : 16); ++i) {
      if (!Part(fd, word2, piece)) return false;
    }
    if (lose) return false;  // the connection ends inside the reply
    if (together) {
      // The last 64 KiB as small parts, the failure page and the reply's
      // end in one write, so that the front reads parts and the failure
      // page in one batch.
      const std::string small(1024, 'x'), page = kFailurePage + '\0';
      std::string bytes;
      for (std::size_t at = 0; at < piece.size(); at += small.size()) {
        bytes += tqweb::EncodeHeader(tqweb::kReplyPart, 5, word2, std::uint32_t(small.size())) + small;
      }
      bytes += tqweb::EncodeHeader(tqweb::kReplyPart, tqweb::kFailedPart, word2, std::uint32_t(page.size())) +
               page;
      return SendAll(fd, bytes + tqweb::EncodeHeader(tqweb::kClosingReply, 0, word2, 0));
    }
    return FailurePart(fd, word2, kFailurePage + '\0') && Closing(fd, word2, "");
  });
  struct Case {
    const char* name;
    const char* version;
    bool lose;
    bool together;
  };
  const Case cases[] = {
      {"failure page, HTTP/1.1", "HTTP/1.1", false, false},
      {"failure page read with the last part, HTTP/1.1", "HTTP/1.1", false, true},
      {"failure page, HTTP/1.0", "HTTP/1.0", false, false},
      {"engine connection lost, HTTP/1.1", "HTTP/1.1", true, false},
  };
  std::size_t logs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gate.Close();
    lose = c.lose;
    together = c.together;
    Client client(front.Port());
    ASSERT_TRUE(client.Ok());
    ASSERT_TRUE(client.Send(std::string("GET /app/x ") + c.version + "\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(client.WantText("\r\n\r\n"));
    gate.Open();
    const Reply r = client.Answer("GET");
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_FALSE(r.complete);
    EXPECT_TRUE(client.ended());
    if (std::string(c.version) == "HTTP/1.0") {
      EXPECT_TRUE(client.reset());
    }
    if (c.lose || std::string(c.version) == "HTTP/1.0") {
      EXPECT_LE(r.body.size(), std::size_t(1) << 20);
    } else {
      // Every part the engine sent before its failure page reaches the
      // client, however the two arrive together.
      EXPECT_EQ(r.body.size(), std::size_t(1) << 20);
    }
    EXPECT_EQ(r.body.find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(r.body.find("Status"), std::string::npos);
    const auto got = front.WaitLogs(++logs);
    ASSERT_EQ(got.size(), logs);
    EXPECT_NE(got.back().frame.body.find(c.lose ? "status[TQL]2502[TQL]" : "status[TQL]2500[TQL]"),
              std::string::npos)
        << got.back().frame.body;
  }
  EXPECT_TRUE(front.Said("bytes of its page were sent (500); the answer ends incomplete"));
}

// A failure before anything went gets its own status and page: the engine's
// failure page replaces what the reply held (a head not yet whole), and an
// engine that ends the connection first gives 502.
TEST(WebFrontReplies, AFailureBeforeAnythingWentGetsItsOwnAnswer) {
  Front front;
  ASSERT_NE(front.Port(), 0);
  struct Case {
    const char* name;
    Front::Script script;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"failure page after half a head",
       [](int fd, std::uint32_t word2) {
         if (!Part(fd, word2, "X-Partial: 1\r\n")) return false;
         std::this_thread::sleep_for(100ms);
         return FailurePart(fd, word2,
                            "Status: 503\r\nContent-Type: text/html\r\n\r\n<p>failed</p>" +
                                std::string(1, '\0')) &&
                Closing(fd, word2, "");
       },
       503, "<p>failed</p>"},
      {"connection lost after half a head",
       [](int fd, std::uint32_t word2) {
         (void)Part(fd, word2, "X-Partial: 1\r\n");
         std::this_thread::sleep_for(100ms);
         return false;
       },
       502, kBadGateway.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    front.Play(c.script);
    Client client(front.Port());
    ASSERT_TRUE(client.Ok());
    ASSERT_TRUE(client.Send(std::string("GET /app/x HTTP/1.1\r\nHost: x\r\n\r\n") + kSecond));
    const Reply r = client.Answer("GET");
    EXPECT_EQ(r.status, c.status) << r.head;
    EXPECT_TRUE(r.complete);
    EXPECT_TRUE(r.Has("content-length"));
    EXPECT_FALSE(r.Has("x-partial"));
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(client.Answer("GET").body, "second");
    EXPECT_TRUE(Quiet(client));
  }
}

// A reply the engine has not begun within --engine-timeout gets 504 (the
// request is not sent again); one that has begun is waited for.
TEST(WebFrontReplies, AReplyNotBegunInTimeGets504) {
  Front front({"--engine-timeout", "1"});
  ASSERT_NE(front.Port(), 0);
  Gate gate;
  front.Play([&](int, std::uint32_t) {
    (void)gate.Wait();
    return true;  // never answers
  });
  Client client(front.Port());
  ASSERT_TRUE(client.Ok());
  const auto start = Clock::now();
  ASSERT_TRUE(client.Send("GET /app/x HTTP/1.1\r\nHost: x\r\n\r\n"));
  const Reply r = client.Answer("GET");
  const auto took = Clock::now() - start;
  gate.Open();
  EXPECT_EQ(r.status, 504) << r.head;
  EXPECT_NE(r.body.find("within 1 s"), std::string::npos) << r.body;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(front.Requests().size(), 1u);
  EXPECT_TRUE(front.Said("the engine did not begin a reply within 1 s: 504 given"));

  // Begun, then quiet for longer than the time-out: still answered.
  front.Play([&](int fd, std::uint32_t word2) {
    if (!Part(fd, word2, "Content-Type: text/plain\r\n\r\nbegun")) return false;
    std::this_thread::sleep_for(2s);
    return Closing(fd, word2, " and ended");
  });
  ASSERT_TRUE(client.Send("GET /app/x HTTP/1.1\r\nHost: x\r\n\r\n"));
  const Reply late = client.Answer("GET");
  EXPECT_EQ(late.status, 200) << late.head;
  EXPECT_TRUE(late.complete);
  EXPECT_EQ(late.body, "begun and ended");
}

// The front reads a streamed reply no faster than its client takes it: a
// client that stops reading holds the engine back (what waits is bounded
// by the sockets' buffers), and then gets the whole page.
TEST(WebFrontReplies, AStreamedReplyGoesAtTheClientsPace) {
  Front front;
  ASSERT_NE(front.Port(), 0);
  constexpr std::size_t kParts = 768;  // 48 MiB in parts of 64 KiB
  const std::string piece(64 << 10, 'y');
  std::atomic<std::size_t> sent{0};
  front.Play([&](int fd, std::uint32_t word2) {
    if (!Part(fd, word2, "Content-Type: text/plain\r\n\r\n")) return false;
    for (std::size_t i = 0; i < kParts; ++i) {
      if (!Part(fd, word2, piece)) return false;
      sent += piece.size();
    }
    return Closing(fd, word2, "");
  });
  Client client(front.Port());
  ASSERT_TRUE(client.Ok());
  const int small = 65536;
  setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(client.Send("GET /app/x HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client.WantText("\r\n\r\n"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_LT(sent.load(), std::size_t(32) << 20);
  std::size_t total = 0;
  bool all_y = true;
  const Reply r = client.Answer("GET", [&](const std::string& chunk) {
    total += chunk.size();
    all_y = all_y && chunk.find_first_not_of('y') == std::string::npos;
  });
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(total, kParts * piece.size());
  EXPECT_TRUE(all_y);
}

// A client that leaves while its reply streams: the rest of the reply is
// read and dropped, the request leaves its log record, and the front
// serves on.
TEST(WebFrontReplies, AClientThatLeavesMidStream) {
  Front front;
  ASSERT_NE(front.Port(), 0);
  Gate gate;
  const std::string piece(64 << 10, 'z');
  std::atomic<bool> all_sent{false};
  front.Play([&](int fd, std::uint32_t word2) {
    if (!Part(fd, word2, "Content-Type: text/plain\r\n\r\n" + piece) || !gate.Wait()) return false;
    for (int i = 0; i < 128; ++i) {
      if (!Part(fd, word2, piece)) return false;
    }
    all_sent = Closing(fd, word2, "end");
    return all_sent.load();
  });
  {
    Client client(front.Port());
    ASSERT_TRUE(client.Ok());
    const int small = 4096;
    setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(client.Send("GET /app/x HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(client.WantText("\r\n\r\n"));
    gate.Open();
    std::this_thread::sleep_for(300ms);  // the front holds the engine back
  }
  const auto logs = front.WaitLogs(1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(all_sent.load());
  EXPECT_NE(logs[0].frame.body.find("status[TQL]2200[TQL]bytes[TQL]2" + std::to_string(129 * piece.size() + 3)),
            std::string::npos)
      << logs[0].frame.body;
  Client next(front.Port());
  ASSERT_TRUE(next.Send(kSecond));
  EXPECT_EQ(next.Answer("GET").body, "second");
}

// --------------------------------------------------------- with the engine

std::map<std::string, std::string> Env() { return webtest::FixtureEnv(TQ_WEB_DIR); }

// The test components through the fixture's fronts: a flushed piece reaches
// the client while the component waits for the test; a component that
// fails after 1 MiB flushed never gives a complete answer; one that fails
// with its output not yet sent gets the failure page with its own status.
TEST(WebFrontEngineReplies, ComponentsStreamAndFail) {
  auto env = Env();
  ASSERT_FALSE(env["FRONT_PORT"].empty()) << "the web fixture is not running";
  for (const char* name : {"FRONT_PORT", "FRONT_ENC_PORT"}) {
    SCOPED_TRACE(name);
    const auto port = std::uint16_t(std::stoi(env[name]));
    const int wait = webtest::ListenLoopback(0);
    ASSERT_GE(wait, 0);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(wait, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    const std::string wait_port = std::to_string(ntohs(sa.sin_port));
    // Lets the component go on once it waits.
    const auto release = [&] {
      pollfd p{wait, POLLIN, 0};
      if (poll(&p, 1, 30000) != 1) return false;
      const int fd = accept4(wait, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return false;
      const bool sent = send(fd, "g", 1, MSG_NOSIGNAL) == 1;
      close(fd);
      return sent;
    };
    {
      SCOPED_TRACE("a flushed piece first");
      Client client(port);
      ASSERT_TRUE(client.Send("GET /app/AppStream?size=1000&repeat=2&flush&wait=" + wait_port +
                              " HTTP/1.1\r\nHost: x\r\n\r\n"));
      bool released = false;
      const Reply r = client.Answer("GET", [&](const std::string& chunk) {
        if (!released) {
          EXPECT_EQ(chunk, std::string(1000, 'p'));
          released = release();
          EXPECT_TRUE(released);
        }
      });
      EXPECT_TRUE(released);
      EXPECT_EQ(r.status, 200) << r.head;
      EXPECT_EQ(r.Field("transfer-encoding"), "chunked");
      EXPECT_TRUE(r.complete);
      EXPECT_EQ(r.body, std::string(2000, 'p'));
    }
    {
      SCOPED_TRACE("a failure after 1 MiB");
      Client client(port);
      ASSERT_TRUE(client.Send("GET /app/AppFail?size=65536&repeat=16&flush&wait=" + wait_port +
                              " HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_TRUE(client.WantText("\r\n\r\n"));
      ASSERT_TRUE(release());
      const Reply r = client.Answer("GET");
      EXPECT_EQ(r.status, 200) << r.head;
      EXPECT_FALSE(r.complete);
      EXPECT_TRUE(client.ended());
      EXPECT_EQ(r.body.size(), std::size_t(1) << 20);
      EXPECT_EQ(r.body.find_first_not_of('p'), std::string::npos);
    }
    {
      SCOPED_TRACE("a 204 with a page, then a pipelined request");
      Client client(port);
      ASSERT_TRUE(client.Send("GET /app/AppStream?header=Status:+204&body=page HTTP/1.1\r\nHost: x\r\n\r\n"
                              "GET /app/AppResult?body=next HTTP/1.1\r\nHost: x\r\n\r\n"));
      const Reply r = client.Answer("GET");
      EXPECT_EQ(r.status, 204) << r.head;
      EXPECT_FALSE(r.Has("content-length"));
      EXPECT_FALSE(r.Has("transfer-encoding"));
      const Reply next = client.Answer("GET");
      EXPECT_EQ(next.status, 200) << next.head;
      EXPECT_EQ(next.body, "next");
      EXPECT_TRUE(Quiet(client));
    }
    {
      SCOPED_TRACE("a failure with nothing sent");
      Client client(port);
      ASSERT_TRUE(client.Send("GET /app/AppFail?body=partial HTTP/1.1\r\nHost: x\r\n\r\n"));
      const Reply r = client.Answer("GET");
      EXPECT_EQ(r.status, 500) << r.head;
      EXPECT_TRUE(r.complete);
      EXPECT_NE(r.body.find("status 8024000d"), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find("partial"), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find("Status"), std::string::npos) << r.body;
    }
    close(wait);
  }
}

}  // namespace
