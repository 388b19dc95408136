// How the engine writes a reply: the example page of the "web" fixture's
// engine, asked for on a raw frame connection to its web connector, arrives
// in at most two frames (each frame is one write of the engine), and its
// bytes are those the front answers over HTTP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "programs/webfront/webfront.h"

#include "webtest_net.h"

namespace {

std::map<std::string, std::string> Env() { return webtest::FixtureEnv(TQ_WEB_DIR); }

int Connect(std::uint16_t port) { return webtest::ConnectLoopback(port); }

// The whole answer of an HTTP/1.0 GET (the connection closes after it).
std::string HttpGet(std::uint16_t port, const std::string& target) {
  const int fd = Connect(port);
  if (fd < 0) return "";
  std::string answer;
  if (webtest::SendAll(fd, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) {
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, std::size_t(n));
  }
  close(fd);
  return answer;
}

TEST(ReplyWrites, ExamplePageArrivesInAtMostTwoFrames) {
  auto env = Env();
  const auto engine = std::uint16_t(std::atoi(env["ENGINE_WEB_PORT"].c_str()));
  const auto front = std::uint16_t(std::atoi(env["FRONT_PORT"].c_str()));
  ASSERT_NE(engine, 0) << "no web fixture";
  const std::string target = "/app/AppLogic%20Hello?name=Ada&items=cells,tiles";

  tqweb::Request request;
  request.method = "GET";
  request.uri = target;
  request.headers = {{"Host", "127.0.0.1"}};
  std::string body, error;
  ASSERT_TRUE(tqweb::BuildRequestBody(request, &body, &error)) << error;
  // Enciphered under the root's key, as the fronts send: the engine takes
  // work from no plain peer.
  std::string why;
  const std::unique_ptr<tqweb::Cipher> cipher = tqweb::Cipher::Open(env["ROOT"] + "/registry/conn.key", &why);
  ASSERT_TRUE(cipher) << why;
  std::string sealed;
  ASSERT_TRUE(cipher->Encipher(body, &sealed));
  const int fd = Connect(engine);
  ASSERT_GE(fd, 0);
  // Several requests on the kept connection: the first one's and the later
  // ones' (the template cached) alike.
  for (std::uint32_t word2 = 1; word2 <= 3; ++word2) {
    SCOPED_TRACE(word2);
    ASSERT_TRUE(webtest::SendAll(fd, tqweb::EncodeHeader(tqweb::kRequestFrame | tqweb::kEnciphered,
                                                         tqweb::kWebRequest, word2, std::uint32_t(sealed.size())) +
                                         sealed));
    tqweb::ReadBuffer buffer;
    tqweb::ReplyReader reader(word2, cipher.get());
    int frames = 0;
    tqweb::ReplyReader::Step step = tqweb::ReplyReader::kMore;
    while (step == tqweb::ReplyReader::kMore) {
      tqweb::Frame f;
      ASSERT_TRUE(tqweb::ReadFrame(fd, &buffer, &f, 60));
      ASSERT_EQ(f.word2, word2);
      ++frames;
      step = reader.Take(f);
    }
    ASSERT_EQ(step, tqweb::ReplyReader::kDone);
    EXPECT_LE(frames, 2);
    EXPECT_TRUE(buffer.Empty());
    const tqweb::Answer answer = reader.Finish();
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("<h1>Hello, Ada!</h1>"), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find("<li>tiles</li>"), std::string::npos) << answer.body;
    // The front passes the same page on.
    const std::string http = HttpGet(front, target);
    const std::size_t head_end = http.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << http;
    EXPECT_EQ(http.substr(head_end + 4), answer.body);
  }
  close(fd);
}

}  // namespace
