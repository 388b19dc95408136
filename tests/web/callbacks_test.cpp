// The front honours the answers of the plug-in callbacks: this test links
// callbacks of its own in place of liblogclient's (the program's definitions
// come first) and serves requests as the server does, through Front::Before
// and Front::After around an exchange with a scripted engine that echoes
// each request body as its page.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "scripted_engine.h"
#include "core/logcli/tqlogclient.h"
#include "tqtcp.h"
#include "programs/webfront/webfront.h"

namespace {
std::string g_reply;  // what the request callback hands back
}  // namespace

int tqclientlogcallback(pblock*, Session*, Request*, char**, char*, char**) { return 0; }
int tqclientlogcallback(request_rec* r, char** text, char*, char**) {
  static char extra[] = "note[TQL]1added[TQL]";
  if (r == nullptr) return 0;
  *text = extra;
  return int(std::strlen(extra));
}
int tqclientreqcallback(char* buffer, int size, char** out) {
  if (std::string(buffer, std::size_t(size)).find("PATH_INFO=/by-callback\n") == std::string::npos) return -1;
  *out = g_reply.data();
  return int(g_reply.size());
}
int tqclientheadercallback(const char* name, char*, int, char*, int, char** out, char**) {
  static char swapped[] = "swapped";
  if (std::strcmp(name, "X-Swap") != 0) return -1;
  *out = swapped;
  return 7;
}
int tqclientstatuscallback(const char*, int* status, char*, int, char**) {
  if (*status == 201) *status = 202;
  return 0;
}
int tqclientpostcallback(const char*, const char*, char* data, int length) {
  return std::string(data, std::size_t(length)) == "take" ? 1 : 0;
}
int tqclientuserheadercallback(pblock*, Session*, Request*, const char*, const char*, char*, int) { return -1; }
int tqclientuserheadercallback(request_rec*, const char* name, const char*, char* buffer, int size) {
  static const char line[] = "X-Added: 1";
  if (std::strcmp(name, "X-Echo") != 0 || size < int(sizeof line)) return -1;
  std::memcpy(buffer, line, sizeof line - 1);
  return int(sizeof line - 1);
}

namespace {

// The engine's answer to a request body, read as the server reads it.
tqweb::Answer Exchange(std::uint16_t port, const std::string& body) {
  const int fd = TQTcpConnect(htonl(INADDR_LOOPBACK), port, 10000);
  if (fd < 0) return tqweb::BadGateway();
  const std::string frame =
      tqweb::EncodeHeader(tqweb::kRequestFrame, tqweb::kWebRequest, 7, std::uint32_t(body.size())) + body;
  tqweb::ReplyReader reader(7, nullptr);
  tqweb::ReadBuffer buffer;
  tqweb::Frame f;
  tqweb::ReplyReader::Step step = tqweb::ReplyReader::kBad;
  if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size())) {
    do {
      step = tqweb::ReadFrame(fd, &buffer, &f, 60) ? reader.Take(f) : tqweb::ReplyReader::kBad;
    } while (step == tqweb::ReplyReader::kMore);
  }
  close(fd);
  return step == tqweb::ReplyReader::kDone ? reader.Finish() : tqweb::BadGateway();
}

// One request through the front's two halves, as its server serves it.
tqweb::Answer Serve(tqweb::Front* front, std::uint16_t enginePort, tqweb::Request request) {
  tqweb::Served served;
  served.request = std::move(request);
  if (!front->Before(&served)) {
    served.answer = Exchange(enginePort, served.body);
    served.from_engine = true;
  }
  front->After(&served);
  return std::move(served.answer);
}

TEST(WebFrontCallbacks, AnswersAreHonoured) {
  // The engine: every web request answered with its own body (status 201
  // when it asks for it), every log record kept.
  webtest::ScriptedEngine engine([](int c, const tqweb::Frame& f) {
    const std::string status = f.body.find("QUERY_STRING=made") != std::string::npos ? "Status: 201\r\n" : "";
    return webtest::SendFrame(c, tqweb::kClosingReply, f.word2, status + "X-Echo: e\r\n\r\n" + f.body);
  });
  ASSERT_TRUE(engine.Ok());
  auto front = std::make_unique<tqweb::Front>(htonl(INADDR_LOOPBACK), engine.Port(), nullptr);
  // Header value replaced, posted data taken by the callback, user header
  // added, status changed, log record extended.
  tqweb::Answer a =
      Serve(front.get(), engine.Port(), {"POST", "/p?made", {{"X-Swap", "orig"}, {"X-Keep", "k"}}, "take"});
  EXPECT_EQ(a.status, 202);
  EXPECT_NE(a.body.find("\nHTTP_X_SWAP=swapped\nHTTP_X_KEEP=k\n\n"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("take"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("CONTENT_LENGTH"), std::string::npos) << a.body;
  ASSERT_EQ(a.headers.size(), 2u);
  EXPECT_EQ(a.headers[1], (std::pair<std::string, std::string>("X-Added", "1")));
  // Posted data the callback leaves is passed on.
  a = Serve(front.get(), engine.Port(), {"POST", "/p", {}, "keep"});
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("CONTENT_LENGTH=4\n\nkeep"), std::string::npos) << a.body;
  // A request the callback serves never reaches the engine.
  g_reply = "Status: 203\r\nX-From: callback\r\n\r\nserved";
  a = Serve(front.get(), engine.Port(), {"GET", "/by-callback", {}, ""});
  EXPECT_EQ(a.status, 203);
  EXPECT_EQ(a.body, "served");

  const std::vector<webtest::ScriptedEngine::Got> got = engine.WaitLogs(3);
  std::vector<std::string> logs;
  for (const auto& g : got) logs.push_back(g.frame.body);
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0].rfind("method[TQL]1POST[TQL]path[TQL]1/p[TQL]status[TQL]2202[TQL]", 0), 0u) << logs[0];
  for (const std::string& l : logs) {
    EXPECT_EQ(l.substr(l.size() - 21), std::string("note[TQL]1added[TQL]") + '\0') << l;
  }
  EXPECT_NE(logs[2].find("status[TQL]2203[TQL]"), std::string::npos) << logs[2];
}

}  // namespace
