// The web front over HTTP: libcurl against the fronts of the "web" fixture
// (web-start.sh: a tqhost with the connection module, the web connector,
// the logs and the test components, a plain and an enciphered tqwebfront),
// a front of its own against a scripted engine, and the front's pieces on
// their own.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log/httplogtext.h"
#include "scripted_engine.h"
#include "programs/webfront/webfront.h"

#include "webtest_net.h"

namespace {

using tqweb::Answer;
using tqweb::Frame;
using tqweb::ReplyReader;

std::map<std::string, std::string> Env() { return webtest::FixtureEnv(TQ_WEB_DIR); }

struct Got {
  long status = 0;
  std::vector<std::string> headers;  // "Name: value" lines, without the status line
  std::string body;
  std::string Header(const std::string& name) const {
    for (const std::string& h : headers) {
      if (strncasecmp(h.c_str(), (name + ":").c_str(), name.size() + 1) == 0) {
        std::size_t v = name.size() + 1;
        while (v < h.size() && h[v] == ' ') ++v;
        return h.substr(v);
      }
    }
    return "";
  }
  int Count(const std::string& name) const {
    int n = 0;
    for (const std::string& h : headers) n += strncasecmp(h.c_str(), (name + ":").c_str(), name.size() + 1) == 0;
    return n;
  }
};

std::size_t on_body(char* p, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}
std::size_t on_header(char* p, std::size_t size, std::size_t n, void* out) {
  std::string line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  auto* headers = static_cast<std::vector<std::string>*>(out);
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new answer (after 100 Continue)
  } else if (!line.empty()) {
    headers->push_back(line);
  }
  return size * n;
}

// One request on `curl` (kept alive between calls); POST when `posted` is
// given.
Got Fetch(CURL* curl, std::uint16_t port, const std::string& target, const std::vector<std::string>& headers = {},
          const std::string* posted = nullptr) {
  Got g;
  curl_easy_reset(curl);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &g.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &g.headers);
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  if (posted != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, posted->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(posted->size()));
    list = curl_slist_append(list, "Expect:");
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  const CURLcode rc = curl_easy_perform(curl);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " for " << target;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &g.status);
  curl_slist_free_all(list);
  return g;
}

struct Curl {
  Curl() : h(curl_easy_init()) {}
  ~Curl() { curl_easy_cleanup(h); }
  CURL* h;
};

class WebFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  static void TearDownTestSuite() { curl_global_cleanup(); }
  void SetUp() override {
    env_ = Env();
    ASSERT_FALSE(env_["FRONT_PORT"].empty()) << "the web fixture is not running";
  }
  std::uint16_t Port(const char* name) { return std::uint16_t(std::stoi(env_[name])); }
  std::map<std::string, std::string> env_;
};

// Pages of the test components through both fronts (the default one and
// one told --encipher, which the key makes the same), answered alike.
TEST_F(WebFixture, TheTestComponentsPagesThroughBothFronts) {
  const std::string posted = "posted bytes & more";
  struct Case {
    const char* what;
    std::string target;
    std::vector<std::string> headers;
    const std::string* posted;
    long status;
    std::string type;
    std::string body;  // whole page, or for 500 a part the page must hold
  };
  const Case cases[] = {
      {"result page", "/app/AppResult?body=Hello+%3Cworld%3E", {}, nullptr, 200, "text/html", "Hello <world>"},
      {"query string", "/app/AppResult?x=1&body=a%26b%3Dc&y", {}, nullptr, 200, "text/html", "a&b=c"},
      {"encoded path", "/app/App%52esult?body=enc", {}, nullptr, 200, "text/html", "enc"},
      {"streamed page",
       "/app/AppStream?header=X-Extra:%20yes&body=streamed+page",
       {},
       nullptr,
       200,
       "text/html",
       "streamed page"},
      {"posted bytes", "/app/WebComp?page", {"X-Id: 7"}, &posted, 200, "text/html", "<p>page 7" + posted + "</p>"},
      {"failing component",
       "/app/WebComp?fail2",
       {},
       nullptr,
       500,
       "text/html",
       "&lt;b&gt;bad&lt;/b&gt; &amp; &quot;worse&quot;<p>second<p>"},
      {"failing agent", "/app/AppFail", {}, nullptr, 500, "text/html", "status 8024000d"},
      // The engine knows no such component: 404 naming it, not a failure.
      {"unknown component",
       "/app/No%3CSuch%3E?x=1",
       {},
       nullptr,
       404,
       "text/html",
       "found no component for \"No&lt;Such&gt;\""},
      {"no component", "/", {}, nullptr, 404, "text/html", "The path names no component."},
  };
  Curl curl;
  for (const char* front : {"FRONT_PORT", "FRONT_ENC_PORT"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(front) + ": " + c.what);
      const Got g = Fetch(curl.h, Port(front), c.target, c.headers, c.posted);
      EXPECT_EQ(g.status, c.status);
      EXPECT_EQ(g.Header("Content-Type"), c.type);
      if (c.status == 200) {
        EXPECT_EQ(g.body, c.body);
      } else {
        EXPECT_NE(g.body.find(c.body), std::string::npos) << g.body;
        EXPECT_EQ(g.body.find("<b>bad"), std::string::npos);
        EXPECT_EQ(g.body.find('\0'), std::string::npos);
      }
    }
  }
}

TEST_F(WebFixture, SetCookieLinesOfAStreamedPage) {
  Curl curl;
  for (const char* front : {"FRONT_PORT", "FRONT_ENC_PORT"}) {
    SCOPED_TRACE(front);
    const Got g = Fetch(curl.h, Port(front), "/app/AppCookie?name=sid&value=abc&path=/shop&body=+and+more");
    EXPECT_EQ(g.status, 200);
    ASSERT_EQ(g.Count("Set-Cookie"), 1) << ::testing::PrintToString(g.headers);
    EXPECT_EQ(g.Header("Set-Cookie").rfind("sid=abc", 0), 0u) << g.Header("Set-Cookie");
    EXPECT_NE(g.Header("Set-Cookie").find("path=/shop"), std::string::npos) << g.Header("Set-Cookie");
    EXPECT_EQ(g.body, "set=0x00000000 and more");
    // A second cookie line from a header line the page streams itself.
    const Got two = Fetch(curl.h, Port(front), "/app/AppStream?header=Set-Cookie:+b%3D2&body=x");
    EXPECT_EQ(two.Count("Set-Cookie"), 1);
    EXPECT_EQ(two.Header("Set-Cookie"), "b=2");
  }
}

// A line break in a header or in the path never reaches the line-based
// request body: a CR without its LF and a folded header line break the
// head's own rules, a path whose escapes decode to LF or NUL cannot be
// carried.  Each is answered 400 and the engine is not asked.
TEST_F(WebFixture, LineBreaksInHeadersAndPathAreRefused) {
  struct Case {
    std::string request;
    const char* status;
    const char* says;
  };
  const Case cases[] = {
      {"GET /app/AppResult?body=no HTTP/1.1\r\nX-Bad: a\rb\r\n", "HTTP/1.1 400",
       "a CR without its LF in the head"},
      {"GET /app/App%0AResult?body=no HTTP/1.1\r\n", "HTTP/1.1 400", "path cannot be passed on"},
      {"GET /app/AppResult%00?body=no HTTP/1.1\r\n", "HTTP/1.1 400", "path cannot be passed on"},
      {"GET /app/AppResult?body=no HTTP/1.1\r\nX-Fold: a\r\n b\r\n", "HTTP/1.1 400", "a folded header line"},
      {"GET /app/AppResult?body=yes HTTP/1.1\r\nX-Plain: a b\r\n", "HTTP/1.1 200", "\r\n\r\nyes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.request));
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(Port("FRONT_PORT"));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const std::string req = c.request + "Host: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, std::size_t(n));
    close(fd);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
    EXPECT_NE(answer.find(c.says), std::string::npos) << answer;
  }
}

// Every answered request leaves one row in the HTTP log table.
TEST_F(WebFixture, EachAnswerLeavesOneLogRow) {
  const std::string prefix = "/logrow-" + std::to_string(getpid()) + "-" +
                             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  Curl curl;
  const std::string targets[] = {prefix + "/AppResult?body=one", prefix + "/AppResult?body=three",
                                 prefix + "/WebComp?fail2", prefix + "/NoSuchComponent"};
  std::vector<Got> got;
  for (const std::string& t : targets) got.push_back(Fetch(curl.h, Port("FRONT_PORT"), t));
  std::string want;
  for (std::size_t i = 0; i < std::size(targets); ++i) {
    want += "GET|" + targets[i].substr(0, targets[i].find('?')) + "|" + std::to_string(got[i].status) + "|" +
            std::to_string(got[i].body.size()) + "\n";
  }
  // The engine writes its log every second; the rows are awaited.
  std::string rows;
  for (int i = 0; i < 1200; ++i) {
    rows.clear();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(env_["DB"].c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      const std::string sql = "SELECT method, path, status, bytes FROM hits WHERE path LIKE '" + prefix +
                              "/%' ORDER BY rowid";
      sqlite3_exec(
          db, sql.c_str(),
          [](void* o, int n, char** v, char**) {
            auto* s = static_cast<std::string*>(o);
            for (int k = 0; k < n; ++k) *s += std::string(k ? "|" : "") + (v[k] ? v[k] : "NULL");
            *s += "\n";
            return 0;
          },
          &rows, nullptr);
    }
    sqlite3_close(db);
    if (rows.size() >= want.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(rows, want);
  EXPECT_EQ(got[3].status, 404);  // the engine knows no such component
}

TEST_F(WebFixture, SixteenClientsAtOnce) {
  constexpr int kClients = 16, kRequests = 50;
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  std::vector<std::string> first(kClients);
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([this, c, &bad, &first] {
      Curl curl;
      for (int r = 0; r < kRequests; ++r) {
        const std::string id = std::to_string(c) + "-" + std::to_string(r);
        const std::string posted = std::string(std::size_t(r * 37 % 500), char('a' + c));
        const Got g = Fetch(curl.h, Port(c % 4 == 3 ? "FRONT_ENC_PORT" : "FRONT_PORT"), "/app/WebComp?page",
                            {"X-Id: " + id}, &posted);
        if (g.status != 200 || g.body != "<p>page " + id + posted + "</p>") {
          if (bad++ == 0) first[c] = std::to_string(g.status) + " " + g.body;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  for (const std::string& f : first) EXPECT_EQ(f, "");
}

// ---------------------------------------------------------------------------
// A front of the test's own, against an engine the test plays.

pid_t StartFront(const std::vector<std::string>& args, int* out_fd) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    dup2(p[1], 2);
    close(p[0]);
    close(p[1]);
    std::vector<char*> argv{const_cast<char*>(TQWEBFRONT_PATH), const_cast<char*>("--root"),
                            const_cast<char*>(webtest::kPlainRoot)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(TQWEBFRONT_PATH, argv.data());
    _exit(127);
  }
  close(p[1]);
  *out_fd = p[0];
  return pid;
}

// Reads the child's output up to its end; its exit code (-1 when killed).
int Finish(pid_t pid, int fd, std::string* text) {
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text->append(buf, std::size_t(n));
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::uint16_t ReadListenPort(int fd, std::string* text) {
  char c;
  while (read(fd, &c, 1) == 1) {
    *text += c;
    if (c != '\n') continue;
    const std::size_t at = text->find("listening on 127.0.0.1:");
    if (at != std::string::npos) return std::uint16_t(std::atoi(text->c_str() + at + 23));
  }
  return 0;
}

std::uint16_t FreePort() { return webtest::FreeLoopbackPort(); }

TEST(WebEngineLoss, NoEngineAndALostReplyGive502AndTheFrontRecovers) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::uint16_t enginePort = FreePort();
  int out = -1;
  const pid_t pid =
      StartFront({"--listen", "127.0.0.1:0", "--engine", "127.0.0.1:" + std::to_string(enginePort)}, &out);
  ASSERT_GT(pid, 0);
  std::string text;
  const std::uint16_t port = ReadListenPort(out, &text);
  ASSERT_NE(port, 0) << text;
  Curl curl;
  // No engine.
  Got g = Fetch(curl.h, port, "/app/AppResult");
  EXPECT_EQ(g.status, 502);
  {
    // The first request's connection is lost in the middle of its reply,
    // before its head is whole (nothing can have been passed on); the next
    // request is answered.
    int served = 0;
    webtest::ScriptedEngine engine(
        [&served](int c, const Frame& f) {
          using webtest::SendFrame;
          if (served++ == 0) {
            (void)SendFrame(c, tqweb::kReplyPart, f.word2, "Content-Type: text/plain\r\n");
            return false;
          }
          return SendFrame(c, tqweb::kReplyPart, f.word2 + 1, "not ours") &&  // another request's: passed over
                 SendFrame(c, tqweb::kControlFrame, 0, std::string(8, '\0')) &&
                 SendFrame(c, tqweb::kReplyPart, f.word2,
                           "Status: 201 Made\r\nContent-Type: text/plain\r\nX-A: 1\r\n\r\n") &&
                 SendFrame(c, tqweb::kClosingReply, f.word2, std::string("back\0", 5));
        },
        enginePort);
    ASSERT_TRUE(engine.Ok());
    g = Fetch(curl.h, port, "/app/AppResult?body=lost");
    EXPECT_EQ(g.status, 502);
    g = Fetch(curl.h, port, "/shop/App%52esult?q=1", {"X-Forwarded-For: test", "Cookie: a=1", "Cookie: b=2"});
    EXPECT_EQ(g.status, 201);
    EXPECT_EQ(g.Header("X-A"), "1");
    EXPECT_EQ(g.body, "back");
    const auto requests = engine.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].frame.flags, tqweb::kRequestFrame);
    EXPECT_EQ(requests[0].frame.word1, tqweb::kWebRequest);
    EXPECT_NE(requests[0].frame.word2, requests[1].frame.word2);  // a fresh correlation word each
    EXPECT_NE(requests[0].conn, requests[1].conn);
    const std::string& body = requests[1].frame.body;
    EXPECT_NE(body.find("REQUEST_METHOD=GET\nPATH_INFO=/shop/AppResult\nQUERY_STRING=q=1\n"), std::string::npos)
        << body;
    EXPECT_NE(body.find("\nHTTP_X_FORWARDED_FOR=test\n"), std::string::npos) << body;
    EXPECT_NE(body.find("\nHTTP_COOKIE=a=1; b=2\n"), std::string::npos) << body;

    // The log records in order, the one made while there was no engine
    // first, all on the log sender's own connection.
    const auto logs = engine.WaitLogs(3);
    ASSERT_EQ(logs.size(), 3u);
    const char* starts[] = {
        "method[TQL]1GET[TQL]path[TQL]1/app/AppResult[TQL]status[TQL]2502[TQL]",
        "method[TQL]1GET[TQL]path[TQL]1/app/AppResult[TQL]status[TQL]2502[TQL]",
        "method[TQL]1GET[TQL]path[TQL]1/shop/App%52esult[TQL]status[TQL]2201[TQL]bytes[TQL]24[TQL]msec[TQL]2",
    };
    for (std::size_t i = 0; i < logs.size(); ++i) {
      const Frame& l = logs[i].frame;
      EXPECT_EQ(l.flags, tqweb::kRequestFrame);
      EXPECT_EQ(l.word2, 0u);
      EXPECT_EQ(l.body.back(), '\0');
      EXPECT_EQ(l.body.rfind(starts[i], 0), 0u) << l.body;
      EXPECT_EQ(logs[i].conn, logs[0].conn);
      for (const auto& r : requests) EXPECT_NE(logs[i].conn, r.conn);
    }
  }
  // Engine gone again: 502 once more, and at the stop its record is
  // reported as not sent.
  g = Fetch(curl.h, port, "/app/AppResult");
  EXPECT_EQ(g.status, 502);
  kill(pid, SIGTERM);
  EXPECT_EQ(Finish(pid, out, &text), 0) << text;
  EXPECT_NE(text.find("HTTP log records not sent, the engine cannot be reached: 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("tqwebfront: stopped"), std::string::npos) << text;
  curl_global_cleanup();
}

// The engine closes each kept connection right after its answer.  The
// front looks at a kept connection before it writes a request on it;
// finding it closed, it takes a new one: every request is answered, and
// the engine sees each request once.
TEST(WebEngineLoss, AKeptConnectionTheEngineClosedIsReplaced) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  webtest::ScriptedEngine engine([](int c, const Frame& f) {
    (void)webtest::SendFrame(c, tqweb::kClosingReply, f.word2, "Content-Type: text/plain\r\n\r\nok");
    return false;  // closed after the answer
  });
  ASSERT_TRUE(engine.Ok());
  int out = -1;
  const pid_t pid =
      StartFront({"--listen", "127.0.0.1:0", "--engine", "127.0.0.1:" + std::to_string(engine.Port())}, &out);
  ASSERT_GT(pid, 0);
  std::string text;
  const std::uint16_t port = ReadListenPort(out, &text);
  ASSERT_NE(port, 0) << text;
  Curl curl;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // The engine has closed the connection of the last answer (on a busy
    // machine its thread may run late), and the close has had time to
    // reach the front's socket.
    for (int wait = 0; wait < 1000 && engine.Ended().size() < std::size_t(i); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(engine.Ended().size(), std::size_t(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Got g = Fetch(curl.h, port, "/app/AppResult?n=" + std::to_string(i));
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.body, "ok");
  }
  const auto requests = engine.Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_NE(requests[i].frame.body.find("QUERY_STRING=n=" + std::to_string(i) + "\n"), std::string::npos);
  }
  kill(pid, SIGTERM);
  EXPECT_EQ(Finish(pid, out, &text), 0) << text;
  curl_global_cleanup();
}

// The number of requests whose body holds `text`.
int Count(const std::vector<webtest::ScriptedEngine::Got>& requests, const std::string& text) {
  int n = 0;
  for (const auto& r : requests) n += r.frame.body.find(text) != std::string::npos;
  return n;
}

// A request runs at most once, whatever its method and however many kept
// connections wait, given back a moment ago: an engine that reads a
// request and closes its connection without an answer gets it once (502),
// and kept connections the engine closed while idle are seen before a
// request is written on them, so that the request goes once on a new one.
TEST(WebEngineLoss, EachRequestRunsAtMostOnce) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  enum Mode { kGather, kDrop, kAnswer };
  std::atomic<int> mode{kGather};
  std::atomic<std::size_t> gather{0};
  std::vector<std::pair<int, std::uint32_t>> held;  // the engine thread's
  const auto answer = [](int c, std::uint32_t word2) {
    return webtest::SendFrame(c, tqweb::kClosingReply, word2, "Content-Type: text/plain\r\n\r\nok");
  };
  webtest::ScriptedEngine engine([&](int c, const Frame& f) {
    switch (mode.load()) {
      case kGather:
        // Held until `gather` requests wait, each on a connection of its
        // own, then all answered: the front keeps that many connections.
        held.emplace_back(c, f.word2);
        if (held.size() >= gather.load()) {
          for (const auto& [fd, word2] : held) (void)answer(fd, word2);
          held.clear();
        }
        return true;
      case kDrop: return false;  // read, maybe run, and the connection closed without a byte
      default: return answer(c, f.word2);
    }
  });
  ASSERT_TRUE(engine.Ok());
  int out = -1;
  const pid_t pid =
      StartFront({"--listen", "127.0.0.1:0", "--engine", "127.0.0.1:" + std::to_string(engine.Port())}, &out);
  ASSERT_GT(pid, 0);
  std::string text;
  const std::uint16_t port = ReadListenPort(out, &text);
  ASSERT_NE(port, 0) << text;
  const auto fill = [&](std::size_t idle) {
    mode = kGather;
    gather = idle;
    std::atomic<std::size_t> ok{0};
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < idle; ++i) {
      clients.emplace_back([&] {
        Curl curl;
        if (Fetch(curl.h, port, "/app/A?fill").status == 200) ++ok;
      });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(ok.load(), idle);
  };
  const std::string posted = "a=1";
  for (const std::size_t idle : {std::size_t(1), std::size_t(4), std::size_t(16)}) {
    for (const bool post : {false, true}) {
      const std::string name = std::to_string(idle) + (post ? "-post" : "-get");
      SCOPED_TRACE(name);
      Curl curl;
      fill(idle);
      mode = kDrop;
      EXPECT_EQ(Fetch(curl.h, port, "/app/A?dropped=" + name, {}, post ? &posted : nullptr).status, 502);
      EXPECT_EQ(Count(engine.Requests(), "QUERY_STRING=dropped=" + name + "\n"), 1);
      // Closed by the engine while idle: every kept connection is seen
      // closed, and the request is answered on a new one.
      fill(idle);
      engine.CloseAll();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // for the closes to reach the front
      mode = kAnswer;
      const Got g = Fetch(curl.h, port, "/app/A?redialled=" + name, {}, post ? &posted : nullptr);
      EXPECT_EQ(g.status, 200);
      EXPECT_EQ(g.body, "ok");
      EXPECT_EQ(Count(engine.Requests(), "QUERY_STRING=redialled=" + name + "\n"), 1);
    }
  }
  kill(pid, SIGTERM);
  EXPECT_EQ(Finish(pid, out, &text), 0) << text;
  curl_global_cleanup();
}

// Kept engine connections idle for longer than --engine-keep are closed by
// the front rather than used, well before the engine's own idle time-out
// could close one under a request.
TEST(WebEngineLoss, KeptConnectionsIdleTooLongAreDropped) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  webtest::ScriptedEngine engine([](int c, const Frame& f) {
    return webtest::SendFrame(c, tqweb::kClosingReply, f.word2, "Content-Type: text/plain\r\n\r\nok");
  });
  ASSERT_TRUE(engine.Ok());
  int out = -1;
  const pid_t pid = StartFront(
      {"--listen", "127.0.0.1:0", "--engine", "127.0.0.1:" + std::to_string(engine.Port()), "--engine-keep", "1"},
      &out);
  ASSERT_GT(pid, 0);
  std::string text;
  const std::uint16_t port = ReadListenPort(out, &text);
  ASSERT_NE(port, 0) << text;
  Curl curl;
  EXPECT_EQ(Fetch(curl.h, port, "/app/A?n=1").status, 200);
  EXPECT_EQ(Fetch(curl.h, port, "/app/A?n=2").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(Fetch(curl.h, port, "/app/A?n=3").status, 200);
  const auto requests = engine.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].conn, requests[0].conn);  // kept while fresh
  EXPECT_NE(requests[2].conn, requests[0].conn);
  std::vector<int> ended;
  for (int i = 0; i < 100; ++i) {
    ended = engine.Ended();
    if (!ended.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ended, std::vector<int>{requests[0].conn}) << "the stale connection was not closed by the front";
  kill(pid, SIGTERM);
  EXPECT_EQ(Finish(pid, out, &text), 0) << text;
  curl_global_cleanup();
}

// The log sender on its own: records wait for an engine up to the limit
// (the rest are dropped), go in order on one connection once it listens,
// go again on a new connection when that one is lost, and what waits at the
// stop is sent.
TEST(WebLogSender, WaitsReconnectsAndDrainsAtTheStop) {
  const std::uint16_t enginePort = FreePort();
  auto sender = std::make_unique<tqweb::LogSender>(htonl(INADDR_LOOPBACK), enginePort, nullptr, 3);
  for (int i = 0; i < 5; ++i) sender->Add("r" + std::to_string(i));
  webtest::ScriptedEngine engine([](int, const Frame&) { return false; }, enginePort);
  ASSERT_TRUE(engine.Ok());
  auto logs = engine.WaitLogs(3);
  // The engine may have read the three before the sender counts them out:
  // until then they still hold the limit, and r5 would be dropped.
  for (int i = 0; i < 1000 && sender->Waiting() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  sender->Add("r5");
  logs = engine.WaitLogs(4);
  engine.CloseAll();
  sender->Add("r6");
  logs = engine.WaitLogs(5);
  sender->Add("r7");
  sender->Add("r8");
  sender.reset();
  logs = engine.WaitLogs(7);
  std::string bodies, conns;
  for (const auto& l : logs) {
    EXPECT_EQ(l.frame.flags, tqweb::kRequestFrame);
    EXPECT_EQ(l.frame.word1, tqweb::kLogRecord);
    EXPECT_EQ(l.frame.word2, 0u);
    bodies += l.frame.body + " ";
    conns += std::to_string(l.conn);
  }
  EXPECT_EQ(bodies, "r0 r1 r2 r5 r6 r7 r8 ");
  EXPECT_EQ(conns, "1111222");
}

// The records that wait are bounded by their bytes as well as their count:
// long paths cannot make a front hold more than the bound while no engine
// takes them.  A record alone is always taken, and what has been written
// leaves room again.
TEST(WebLogSender, WaitingRecordsAreBoundedByTheirBytes) {
  const std::uint16_t enginePort = FreePort();
  auto sender = std::make_unique<tqweb::LogSender>(htonl(INADDR_LOOPBACK), enginePort, nullptr, 100,
                                                   tqweb::LogSender::kLogGather, 2500);
  const std::string k(1000, 'k');
  for (int i = 0; i < 4; ++i) sender->Add(std::to_string(i) + k);  // 1001 bytes each: two fit
  sender->Add("small");
  EXPECT_EQ(sender->Waiting(), 3u);
  webtest::ScriptedEngine engine([](int, const Frame&) { return false; }, enginePort);
  ASSERT_TRUE(engine.Ok());
  auto logs = engine.WaitLogs(3);
  for (int i = 0; i < 1000 && sender->Waiting() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(sender->Waiting(), 0u);
  sender->Add("big" + std::string(3000, 'b'));  // over the bound, but alone
  sender.reset();
  logs = engine.WaitLogs(4);
  std::vector<std::string> bodies;
  for (const auto& l : logs) bodies.push_back(l.frame.body.substr(0, 5));
  EXPECT_EQ(bodies, (std::vector<std::string>{"0kkkk", "1kkkk", "small", "bigbb"}));
}

TEST(WebFrontOptions, ExitCodes) {
  const std::string busy = "127.0.0.1:" + std::to_string(FreePort());
  const int hold = webtest::ListenLoopback(std::uint16_t(std::stoi(busy.substr(10))));
  ASSERT_GE(hold, 0);
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: tqwebfront"},
      {{}, 2, "--engine is missing"},
      {{"--engine", "10.1.2.3:80"}, 2, "not in 127.0.0.0/8"},
      {{"--engine", "127.0.0.1"}, 2, "not ADDR:PORT"},
      {{"--engine", "127.0.0.1:70000"}, 2, "not ADDR:PORT"},
      {{"--engine", "127.0.0.1:1", "--listen", "localhost:80"}, 2, "not ADDR:PORT"},
      {{"--engine", "127.0.0.1:1", "--frobnicate"}, 2, "unknown argument"},
      {{"--engine", "127.0.0.1:1", "--listen"}, 2, "needs a value"},
      {{"--engine", "127.0.0.1:1", "--listen", busy}, 1, "cannot be served"},
      {{"--engine", "127.0.0.1:1", "--listen", "127.0.0.1:0", "--encipher", "--root", "/nonexistent"},
       1,
       "registry/conn.key"},
      // --OPTION=VALUE is --OPTION VALUE; an unusable root is named.
      {{"--engine=127.0.0.1:1", "--listen=127.0.0.1:0", "--encipher", "--root=/nonexistent/tq"},
       1,
       "(install root /nonexistent/tq; choose one with --root DIR or TQ_ROOTDIR)"},
      {{"--engine=10.1.2.3:80"}, 2, "not in 127.0.0.0/8"},
      {{"--engine", "127.0.0.1:1", "--encipher=yes"}, 2, "unknown argument --encipher=yes"},
      {{"--version"}, 0, "tqwebfront " TQ_VERSION_TEXT "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    int out = -1;
    const pid_t pid = StartFront(c.args, &out);
    ASSERT_GT(pid, 0);
    std::string text;
    EXPECT_EQ(Finish(pid, out, &text), c.code);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }
  close(hold);
}

// ---------------------------------------------------------------------------
// The pieces on their own.

TEST(WebRequestBody, BuiltFromTheRequest) {
  struct Case {
    const char* what;
    tqweb::Request request;
    bool ok;
    std::string body;
  };
  const std::string bin("a\0\r\nb", 5);
  // More headers than a request usually has: H0 to H99, then H0 again.
  tqweb::Request many{"GET", "/m", {}, ""};
  std::string many_lines;
  for (int i = 0; i < 100; ++i) {
    many.headers.emplace_back("H" + std::to_string(i), std::to_string(i));
    many_lines += "HTTP_H" + std::to_string(i) + "=" + std::to_string(i) + (i == 0 ? ", again" : "") + "\n";
  }
  many.headers.emplace_back("h0", "again");
  const Case cases[] = {
      {"GET with headers",
       {"GET", "/app/A%20B?x=%41&y", {{"Host", "h"}, {"x-id", "7"}, {"Accept", "a"}, {"X-Id", "8"}}, ""},
       true,
       "REQUEST_METHOD=GET\nPATH_INFO=/app/A B\nQUERY_STRING=x=%41&y\nHTTP_HOST=h\nHTTP_X_ID=7, 8\nHTTP_ACCEPT=a\n\n"},
      {"POST with binary bytes",
       {"POST",
        "/p",
        {{"Content-Type", "x/y"}, {"Content-Length", "99"}, {"Cookie", "a=1"}, {"Cookie", "b=2"}},
        bin},
       true,
       "REQUEST_METHOD=POST\nPATH_INFO=/p\nQUERY_STRING=\nCONTENT_TYPE=x/y\nCONTENT_LENGTH=5\nHTTP_COOKIE=a=1; b=2\n\n" +
           bin},
      {"odd header names left out",
       {"GET", "/p", {{"X=Y", "1"}, {"A.B", "2"}, {"", "3"}}, ""},
       true,
       "REQUEST_METHOD=GET\nPATH_INFO=/p\nQUERY_STRING=\n\n"},
      {"CR in a value", {"GET", "/p", {{"X-A", "a\rb"}}, ""}, false, ""},
      {"LF in a value", {"GET", "/p", {{"X-A", "a\nb"}}, ""}, false, ""},
      {"NUL in a value", {"GET", "/p", {{"X-A", std::string("a\0b", 3)}}, ""}, false, ""},
      {"encoded LF in the path", {"GET", "/a%0Ab", {}, ""}, false, ""},
      {"encoded NUL in the path", {"GET", "/a%00b", {}, ""}, false, ""},
      {"cut escape", {"GET", "/a%4", {}, ""}, false, ""},
      {"bad escape", {"GET", "/a%zz", {}, ""}, false, ""},
      {"escape in the query kept",
       {"GET", "/a?%0A", {}, ""},
       true,
       "REQUEST_METHOD=GET\nPATH_INFO=/a\nQUERY_STRING=%0A\n\n"},
      {"escapes side by side and at both ends",
       {"GET", "%41b%42%43?%", {}, ""},
       true,
       "REQUEST_METHOD=GET\nPATH_INFO=AbBC\nQUERY_STRING=%\n\n"},
      {"escape cut at the end of the path", {"GET", "/a%?x", {}, ""}, false, ""},
      // A name's key is its upper case with '_' for '-': names that differ
      // only in case share a line, and names with '_' are left out, so that
      // none can pass for one written with '-'.  The content type is the
      // last one given (here empty, so left out).
      {"names of one key, content type and cookies",
       {"GET",
        "/p",
        {{"X-A", "1"},
         {"Content_Type", "t"},
         {"x_a", "2"},
         {"x-a", "3"},
         {"content-type", "u"},
         {"cookie", "c=1"},
         {"CONTENT-TYPE", ""},
         {"content-length", "3"},
         {"COOKIE", "d=2"}},
        ""},
       true,
       "REQUEST_METHOD=GET\nPATH_INFO=/p\nQUERY_STRING=\nHTTP_X_A=1, 3\nHTTP_COOKIE=c=1; d=2\n\n"},
      {"a hundred headers", many, true, "REQUEST_METHOD=GET\nPATH_INFO=/m\nQUERY_STRING=\n" + many_lines + "\n"},
      {"LF in the 101st header",
       {"GET", "/m",
        [&] {
          auto h = many.headers;
          h.emplace_back("Z", "\n");
          return h;
        }(),
        ""},
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body, error;
    EXPECT_EQ(tqweb::BuildRequestBody(c.request, &body, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(body, c.body);
    }
  }
}

Frame F(std::uint32_t flags, std::uint32_t word2, const std::string& body) {
  Frame f;
  f.flags = flags;
  f.word1 = flags == tqweb::kClosingReply ? 0 : 0x10;
  f.word2 = word2;
  f.body = body;
  return f;
}

TEST(WebReplyReader, FramesToAnswers) {
  const std::string z(1, '\0');
  struct Case {
    const char* what;
    std::vector<Frame> frames;
    ReplyReader::Step last;
    int status;
    std::string headers;  // "Name=value;" in order
    std::string body;
  };
  const Case cases[] = {
      {"page with its NUL",
       {F(0xF00D, 9, "Content-Type: text/html\r\n\r\n"), F(0xBEEF, 9, "<p>page</p>" + z)},
       ReplyReader::kDone,
       200,
       "Content-Type=text/html;",
       "<p>page</p>"},
      {"failure page",
       {F(0xF00D, 9, "Status: 500\r\nContent-Type: text/html\r\n\r\n<h2>"), F(0xF00D, 9, "msg"),
        F(0xF00D, 9, "<p>"), F(0xF00D, 9, "end" + z), F(0xBEEF, 9, "")},
       ReplyReader::kDone,
       500,
       "Content-Type=text/html;",
       "<h2>msg<p>end"},
      {"final reply, LF lines, status text, hop-by-hop dropped",
       {F(0xDEAF, 9, "Status: 404 Not Found\nContent-Length: 3\nConnection: close\nX-A:  v \n\nabc")},
       ReplyReader::kDone,
       404,
       "X-A=v;",
       "abc"},
      {"inner NUL kept",
       {F(0xBEEF, 9, "A: b\r\n\r\n" + std::string("x\0y", 3) + z)},
       ReplyReader::kDone,
       200,
       "A=b;",
       std::string("x\0y", 3)},
      {"other words and control frames passed over",
       {F(0xF00D, 8, "junk"), F(0xC0DE, 0, ""), F(0xBEEF, 10, "junk"), F(0xBEEF, 9, "\r\nok")},
       ReplyReader::kDone,
       200,
       "",
       "ok"},
      {"no end yet", {F(0xF00D, 9, "A: b\r\n\r\n")}, ReplyReader::kMore, 0, "", ""},
      {"request frame from the engine", {F(0xBABE, 9, "")}, ReplyReader::kBad, 0, "", ""},
      {"unknown kind", {F(0x1234, 9, "")}, ReplyReader::kBad, 0, "", ""},
      {"enciphered without a cipher", {F(0x2BEEF, 9, std::string(40, 'x'))}, ReplyReader::kBad, 0, "", ""},
      {"no header block",
       {F(0xBEEF, 9, "just text" + z)},
       ReplyReader::kDone,
       502,
       "Content-Type=text/plain;",
       ""},
      {"line without a colon",
       {F(0xBEEF, 9, "Broken\r\n\r\nx")},
       ReplyReader::kDone,
       502,
       "Content-Type=text/plain;",
       ""},
      {"status out of range",
       {F(0xBEEF, 9, "Status: 99\r\n\r\nx")},
       ReplyReader::kDone,
       502,
       "Content-Type=text/plain;",
       ""},
      {"status not a number",
       {F(0xBEEF, 9, "Status: 2x0\r\n\r\nx")},
       ReplyReader::kDone,
       502,
       "Content-Type=text/plain;",
       ""},
      {"bad header name",
       {F(0xBEEF, 9, "A B: c\r\n\r\nx")},
       ReplyReader::kDone,
       502,
       "Content-Type=text/plain;",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReplyReader r(9, nullptr);
    ReplyReader::Step step = ReplyReader::kMore;
    for (const Frame& f : c.frames) {
      ASSERT_EQ(step, ReplyReader::kMore);
      step = r.Take(f);
    }
    EXPECT_EQ(step, c.last);
    if (step != ReplyReader::kDone) continue;
    const Answer a = r.Finish();
    EXPECT_EQ(a.status, c.status);
    std::string headers;
    for (const auto& [n, v] : a.headers) headers += n + "=" + v + ";";
    EXPECT_EQ(headers, c.headers);
    if (c.status != 502) {
      EXPECT_EQ(a.body, c.body);
    }
  }
}

TEST(WebReplyReader, EncipheredFramesAndTheSizeLimit) {
  char dir[] = "/tmp/webkeyXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string key = std::string(dir) + "/conn.key";
  std::ofstream(key) << std::string(32, 'k');
  std::string error;
  auto cipher = tqweb::Cipher::Open(key, &error);
  ASSERT_TRUE(cipher) << error;
  std::string a, b;
  ASSERT_TRUE(cipher->Encipher("A: 1\r\n\r\npa", &a));
  ASSERT_TRUE(cipher->Encipher(std::string("ge\0", 3), &b));
  ReplyReader r(3, cipher.get());
  EXPECT_EQ(r.Take(F(0x2F00D, 3, a)), ReplyReader::kMore);
  EXPECT_EQ(r.Take(F(0x2BEEF, 3, b)), ReplyReader::kDone);
  EXPECT_EQ(r.Finish().body, "page");
  std::string tampered = b;
  tampered[20] ^= 1;
  ReplyReader bad(3, cipher.get());
  EXPECT_EQ(bad.Take(F(0x2BEEF, 3, tampered)), ReplyReader::kBad);
  EXPECT_EQ(bad.Take(F(0x2BEEF, 3, "short")), ReplyReader::kBad);
  // A reply that grows past the limit is refused.
  ReplyReader big(3, nullptr);
  const std::string chunk(1u << 20, 'x');
  ReplyReader::Step step = ReplyReader::kMore;
  for (std::size_t i = 0; i <= tqweb::kMaxReply / chunk.size() && step == ReplyReader::kMore; ++i) {
    step = big.Take(F(0xF00D, 3, chunk));
  }
  EXPECT_EQ(step, ReplyReader::kBad);
  std::remove(key.c_str());
  rmdir(dir);
}

// Frames read through one buffer: several in one segment, one split over
// segments, an empty body; bytes past a frame wait in the buffer; a stream
// that ends inside a frame or announces too long a body gives false.
TEST(WebFrameReader, SegmentsAndFramesNeedNotLineUp) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const std::string a = tqweb::EncodeHeader(tqweb::kReplyPart, 0, 7, 3) + "abc";
  const std::string b = tqweb::EncodeHeader(tqweb::kClosingReply, 0, 7, 0);
  const std::string c = tqweb::EncodeHeader(tqweb::kFinalReply, 0, 8, 5) + "hello";
  const std::string first = a + b + c.substr(0, 10);  // c's header is cut
  ASSERT_EQ(send(sv[1], first.data(), first.size(), 0), ssize_t(first.size()));
  tqweb::ReadBuffer buffer;
  Frame f;
  ASSERT_TRUE(tqweb::ReadFrame(sv[0], &buffer, &f, 60));
  EXPECT_EQ(f.flags, tqweb::kReplyPart);
  EXPECT_EQ(f.body, "abc");
  ASSERT_TRUE(tqweb::ReadFrame(sv[0], &buffer, &f, 60));
  EXPECT_EQ(f.flags, tqweb::kClosingReply);
  EXPECT_EQ(f.body, "");
  EXPECT_FALSE(buffer.Empty());  // the start of the third frame
  std::thread rest([&] { (void)send(sv[1], c.data() + 10, c.size() - 10, 0); });
  ASSERT_TRUE(tqweb::ReadFrame(sv[0], &buffer, &f, 60));
  rest.join();
  EXPECT_EQ(f.word2, 8u);
  EXPECT_EQ(f.body, "hello");
  EXPECT_TRUE(buffer.Empty());

  // Too long a body, then a stream that ends inside a frame.
  const std::string huge = tqweb::EncodeHeader(tqweb::kFinalReply, 0, 9, tqweb::kMaxFrameBody + 1);
  ASSERT_EQ(send(sv[1], huge.data(), huge.size(), 0), ssize_t(huge.size()));
  EXPECT_FALSE(tqweb::ReadFrame(sv[0], &buffer, &f, 60));
  tqweb::ReadBuffer cut;
  const std::string part = c.substr(0, 18);
  ASSERT_EQ(send(sv[1], part.data(), part.size(), 0), ssize_t(part.size()));
  close(sv[1]);
  EXPECT_FALSE(tqweb::ReadFrame(sv[0], &cut, &f, 60));
  close(sv[0]);
}

TEST(WebLogRecord, FieldsAndNoSeparatorFromOutside) {
  std::string r = tqweb::LogRecord("GET", "/a[TQL]status[TQL]2999/b", 200, 12, 3);
  EXPECT_EQ(r, std::string("method[TQL]1GET[TQL]path[TQL]1/a%5BTQL]status%5BTQL]2999/b[TQL]status[TQL]2200[TQL]"
                           "bytes[TQL]212[TQL]msec[TQL]23[TQL]") +
                   '\0');
  // Bytes that are no token leave the method, NUL bytes the path; the
  // numbers are written whole at their extremes.
  // Controls and bytes that are no valid UTF-8 are escaped as the event log
  // escapes text: the column reads as UTF-8 text.
  r = tqweb::LogRecord("GET", "/\xc3\xa9\xff\r\n\x1b[2J", 200, 1, 1);
  const std::string escaped = "method[TQL]1GET[TQL]path[TQL]1/\xc3\xa9\\xff\\r\\n\\x1b%5B2J[TQL]";
  EXPECT_EQ(r.substr(0, escaped.size()), escaped);
  r = tqweb::LogRecord(std::string("G E\x01T", 5), std::string("/a\0b", 4), 599, SIZE_MAX, UINT32_MAX);
  EXPECT_EQ(r, "method[TQL]1GET[TQL]path[TQL]1/ab[TQL]status[TQL]2599[TQL]bytes[TQL]2" + std::to_string(SIZE_MAX) +
                   "[TQL]msec[TQL]24294967295[TQL]" + '\0');
  // Every byte value, on either side of where a path stops being plain
  // ASCII: what the column gets is the event log's escaping of it.
  for (int b = 0; b < 256; ++b) {
    const std::string path = std::string("/p") + char(b) + "[q";
    std::string escaped, want;
    TQAppendHTTPLogText(b == 0 ? std::string("/p[q") : path, &escaped);
    for (char c : escaped) want += c == '[' ? std::string("%5B") : std::string(1, c);
    const std::string head = "method[TQL]1GET[TQL]path[TQL]1" + want + "[TQL]status";
    EXPECT_EQ(tqweb::LogRecord("GET", path, 200, 1, 1).substr(0, head.size()), head) << "byte " << b;
  }
  EXPECT_EQ(tqweb::LogRecord("GET", "[[", 200, 1, 1).substr(0, 47),
            "method[TQL]1GET[TQL]path[TQL]1%5B%5B[TQL]status");
}

}  // namespace
