// The front's request framing as strict as HTTP/1.1's message syntax: the
// head and chunked-body parser on its own, then raw requests against a
// front of its own (tqwebfront) before a scripted engine, each checked for
// its answer, the end of its connection, the absence of a second answer
// and what reached the engine.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "programs/webfront/webfront.h"
#include "scripted_engine.h"
#include "webtest_net.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using webtest::ReadToEnd;
using webtest::SendAll;

// A literal's bytes, NULs included.
template <std::size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

// The status ParseHead gives `bytes` (0 for a head taken, -1 for more
// needed), fed whole and then a byte at a time; the two must agree.
int HeadStatus(const std::string& bytes, tqweb::Head* head = nullptr) {
  tqweb::Head whole, trickled;
  tqweb::Answer refused;
  std::size_t scanned = 0;
  const tqweb::HeadStep step = tqweb::ParseHead(bytes, &scanned, &whole, &refused);
  const int status = step == tqweb::HeadStep::kDone ? 0 : step == tqweb::HeadStep::kMore ? -1 : refused.status;
  std::size_t seen = 0;
  tqweb::HeadStep s = tqweb::HeadStep::kMore;
  for (std::size_t n = 1; n <= bytes.size() && s == tqweb::HeadStep::kMore; ++n) {
    s = tqweb::ParseHead(std::string_view(bytes).substr(0, n), &seen, &trickled, &refused);
  }
  EXPECT_EQ(s, step) << "a byte at a time";
  if (head != nullptr) *head = whole;
  return status;
}

// A chunked body through ChunkedBody, whole and a byte at a time: the step
// (both ways the same), the data and the bytes taken.
struct BodyResult {
  tqweb::ChunkedBody::Step step;
  std::string data;
  std::size_t used;
};
BodyResult TakeBody(const std::string& bytes) {
  BodyResult whole{};
  tqweb::ChunkedBody b;
  whole.step = b.Take(bytes, &whole.used, &whole.data, 1 << 20);
  tqweb::ChunkedBody t;
  BodyResult trickled{tqweb::ChunkedBody::kMore, {}, 0};
  for (std::size_t i = 0; i < bytes.size() && trickled.step == tqweb::ChunkedBody::kMore; ++i) {
    std::size_t used = 0;
    trickled.step = t.Take(std::string_view(bytes).substr(i, 1), &used, &trickled.data, 1 << 20);
    trickled.used += used;
  }
  EXPECT_EQ(trickled.step, whole.step) << "a byte at a time";
  EXPECT_EQ(trickled.data, whole.data);
  EXPECT_EQ(trickled.used, whole.used);
  return whole;
}

// Every line of a head: no CR without its LF, no control byte but HTAB in
// a field line, none at all in the request line.
TEST(WebFrontParser, HeadLinesHoldNoControlBytes) {
  struct Case {
    const char* name;
    std::string head;
    int status;  // 0: taken
  };
  const Case cases[] = {
      {"plain", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      {"LF line ends", "GET /a HTTP/1.1\nHost: h\n\n", 0},
      {"empty lines before the request line", "\r\n\nGET /a HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      {"a bare CR before the request line", "\rGET /a HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"a bare CR in the target", "GET /a\rb HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"a bare CR before the request line's end", "GET /a HTTP/1.1\r\r\nHost: h\r\n\r\n", 400},
      {"HTAB in the target", "GET /a\tb HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"DEL in the target", "GET /a\x7f HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"a bare CR in a value", "GET /a HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", 400},
      {"a bare CR at a value's end", "GET /a HTTP/1.1\r\nHost: h\r\nX: a\r\r\n\r\n", 400},
      {"a bare CR that starts a line", "GET /a HTTP/1.1\r\nHost: h\r\n\rX: a\r\n\r\n", 400},
      {"a bare CR in a name", "GET /a HTTP/1.1\r\nHost: h\r\nX\r: a\r\n\r\n", 400},
      // Refused before the head has ended.
      {"a bare CR in a head not ended", "GET /a HTTP/1.1\r\nHost: h\r\nX: a\rb", 400},
      {"a bare CR before the empty line", "GET /a HTTP/1.1\r\nHost: h\r\n\r\r\n", 400},
      {"a CR whose next byte is still to come", "GET /a HTTP/1.1\r\nHost: h\r", -1},
      {"NUL in a value", Bytes("GET /a HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n"), 400},
      {"0x01 in a value",
       "GET /a HTTP/1.1\r\nHost: h\r\nX: a\x01"
       "b\r\n\r\n",
       400},
      {"ESC in a value", "GET /a HTTP/1.1\r\nHost: h\r\nX: a\x1b[0m\r\n\r\n", 400},
      {"DEL in a value", "GET /a HTTP/1.1\r\nHost: h\r\nX: a\x7f\r\n\r\n", 400},
      {"HTAB and bytes past 0x7f in a value", "GET /a HTTP/1.1\r\nHost: h\r\nX: a\tb\xc3\xa9\r\n\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HeadStatus(c.head), c.status);
  }
}

// Targets, Host values, blanks around values, '_' names and CONNECT.
TEST(WebFrontParser, HeadFormsAndHosts) {
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"a path", "GET /app/X HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      {"a relative path", "GET app/X HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"* with GET", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"* with OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      {"*x with OPTIONS", "OPTIONS *x HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"an ftp URI", "GET ftp://h/x HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"an http URI", "GET http://h:8/x HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      {"an http URI whose host is none", "GET http://h%zz/x HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"an http URI with a bad port", "GET http://h:8x/x HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"authority-form", "GET h:80 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"CONNECT", "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", 501},
      {"CONNECT to a path", "CONNECT /x HTTP/1.1\r\nHost: h\r\n\r\n", 501},
      {"Host with a blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"Host with a path and query", "GET / HTTP/1.1\r\nHost: a/b?c\r\n\r\n", 400},
      {"Host with user information", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", 400},
      {"Host with a bad port", "GET / HTTP/1.1\r\nHost: a:99999x\r\n\r\n", 400},
      {"Host with a bad escape", "GET / HTTP/1.1\r\nHost: a%2\r\n\r\n", 400},
      {"Host with an unclosed bracket", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
      {"Host with a port", "GET / HTTP/1.1\r\nHost: a.example:8080\r\n\r\n", 0},
      {"Host with an empty port", "GET / HTTP/1.1\r\nHost: a:\r\n\r\n", 0},
      {"Host of an IPv6 address", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 0},
      {"Host of escapes and sub-delims", "GET / HTTP/1.1\r\nHost: a%41!$&'()*+,;=-._~\r\n\r\n", 0},
      {"an empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 0},
      {"Host with blanks after it", "GET / HTTP/1.1\r\nHost: a \t \r\n\r\n", 0},
      {"Transfer_Encoding",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer_Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400},
      {"content_length", "POST / HTTP/1.1\r\nHost: h\r\ncontent_length: 3\r\n\r\n", 400},
      {"X_Other", "GET / HTTP/1.1\r\nHost: h\r\nX_Other: 1\r\n\r\n", 0},
      {"Transfer-Encoding chunked with blanks after it",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked \t\r\n\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HeadStatus(c.head), c.status);
  }
  // What a taken head holds: values without their blanks, the framing read
  // from a trimmed value, the target made a path.
  tqweb::Head h;
  ASSERT_EQ(HeadStatus("POST http://b.example/p?q HTTP/1.1\r\nHost: a  \r\nX: \t v  w \t\r\n"
                       "Transfer-Encoding: chunked  \r\n\r\n",
                       &h),
            0);
  EXPECT_TRUE(h.chunked);
  EXPECT_EQ(h.request.uri, "/p?q");
  const std::vector<std::pair<std::string, std::string>> fields{
      {"Host", "b.example"}, {"X", "v  w"}, {"Transfer-Encoding", "chunked"}};
  EXPECT_EQ(h.request.headers, fields);
}

// A Content-Length is read to the last value 64 bits hold; past that it is
// malformed (400, as nginx and llhttp have it), not merely large.  (The
// server refuses a length over its posted limit, 413.)
TEST(WebFrontParser, ContentLengthUpTo64Bits) {
  struct Case {
    const char* length;
    int status;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"16777217", 0, 16777217},
      {"000000000000000000000000000016777217", 0, 16777217},
      {"9223372036854775808", 0, 9223372036854775808u},
      {"18446744073709551609", 0, 18446744073709551609u},
      {"18446744073709551610", 0, 18446744073709551610u},
      {"18446744073709551615", 0, 18446744073709551615u},
      {"18446744073709551615, 18446744073709551615", 0, 18446744073709551615u},
      {"18446744073709551616", 400, 0},
      {"18446744073709551620", 400, 0},
      {"99999999999999999999999", 400, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    tqweb::Head h;
    EXPECT_EQ(
        HeadStatus(std::string("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: ") + c.length + "\r\n\r\n", &h),
        c.status);
    if (c.status == 0) {
      EXPECT_EQ(h.length, c.value);
    }
  }
}

// Chunk-size lines by the grammar (hex digits, extensions, CR LF), data
// ending in CR LF, trailer lines checked as field lines.
TEST(WebFrontParser, ChunkedBodiesByTheGrammar) {
  using B = tqweb::ChunkedBody;
  struct Case {
    const char* name;
    std::string body;
    B::Step step;
    const char* data;  // for kDone
  };
  const Case cases[] = {
      {"plain", "5\r\nhello\r\n0\r\n\r\n", B::kDone, "hello"},
      {"upper-case hex and leading zeros", "00A\r\n0123456789\r\n000\r\n\r\n", B::kDone, "0123456789"},
      {"extensions", "5;a\r\nhello\r\n3;a=b;c=\"d;\\\"e\"\r\nxyz\r\n0;last\r\n\r\n", B::kDone, "helloxyz"},
      {"blanks around ';' and '='", "5 \t; a = b ;c\r\nhello\r\n0\r\n\r\n", B::kDone, "hello"},
      {"a quoted value with HTAB and bytes past 0x7f", "5;a=\"b\t\xe9\"\r\nhello\r\n0\r\n\r\n", B::kDone, "hello"},
      {"trailer fields", "5\r\nhello\r\n0\r\nA: 1\r\nB:\t2 \r\n\r\n", B::kDone, "hello"},
      {"a trailer line on LF", "5\r\nhello\r\n0\r\nA: 1\n\r\n", B::kBad, nullptr},
      {"the last line on LF", "5\r\nhello\r\n0\r\n\n", B::kBad, nullptr},
      {"no digits", ";a\r\nhello\r\n0\r\n\r\n", B::kBad, nullptr},
      {"a second number", "5 6\r\nhello\r\n0\r\n\r\n", B::kBad, nullptr},
      {"junk after the size", "5 junk\r\nhello\r\n0\r\n\r\n", B::kBad, nullptr},
      {"a blank before the line end", "5 \r\nhello\r\n0\r\n\r\n", B::kBad, nullptr},
      {"a blank after an extension", "5;a \r\nhello\r\n0\r\n\r\n", B::kBad, nullptr},
      {"an empty extension", "5;\r\nhello\r\n0\r\n\r\n", B::kBad, nullptr},
      {"an empty extension value", "5;a=\r\nhello\r\n0\r\n\r\n", B::kBad, nullptr},
      {"a separator in a token value", "5;a=b/c\r\nhello\r\n0\r\n\r\n", B::kBad, nullptr},
      {"an unclosed quote", "5;a=\"b\r\nhello\r\n0\r\n\r\n", B::kBad, nullptr},
      {"a control byte in an extension", "5;a=b\x01\r\nhello\r\n0\r\n\r\n", B::kBad, nullptr},
      {"a control byte in a quoted value", "5;a=\"b\x01\"\r\nhello\r\n0\r\n\r\n", B::kBad, nullptr},
      {"a bare CR after the size", "0\r0\r\n\r\n", B::kBad, nullptr},
      {"a bare LF after the size", "5\nhello\r\n0\r\n\r\n", B::kBad, nullptr},
      {"a bare LF after the data", "5\r\nhello\n0\r\n\r\n", B::kBad, nullptr},
      {"a bare CR after the data", "5\r\nhello\r0\r\n\r\n", B::kBad, nullptr},
      {"no line end after the data", "5\r\nhelloX\r\n0\r\n\r\n", B::kBad, nullptr},
      {"a bare CR starting a trailer line", "5\r\nhello\r\n0\r\n\rX\r\n\r\n", B::kBad, nullptr},
      {"a bare CR in a trailer value", "0\r\nA: 1\r2\r\n\r\n", B::kBad, nullptr},
      {"NUL in a trailer value", Bytes("0\r\nA: 1\0\r\n\r\n"), B::kBad, nullptr},
      {"a folded trailer line", "0\r\nA: 1\r\n 2\r\n\r\n", B::kBad, nullptr},
      {"a trailer line without a colon", "0\r\nA\r\n\r\n", B::kBad, nullptr},
      {"a blank before a trailer colon", "0\r\nA : 1\r\n\r\n", B::kBad, nullptr},
      {"a size past 64 bits", "10000000000000000\r\n", B::kTooLarge, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BodyResult r = TakeBody(c.body);
    EXPECT_EQ(r.step, c.step);
    if (c.step == B::kDone) {
      EXPECT_EQ(r.data, c.data);
      EXPECT_EQ(r.used, c.body.size());
    }
  }
  // A size line or a trailer section past its limit is refused.
  EXPECT_EQ(TakeBody("5;" + std::string(5000, 'a') + "\r\nhello\r\n0\r\n\r\n").step, B::kBad);
  EXPECT_EQ(TakeBody("0\r\nA: " + std::string(40000, 'a') + "\r\n\r\n").step, B::kBad);
  // A chunk that would pass the limit is over it from its size line on.
  {
    tqweb::ChunkedBody b;
    std::string out;
    std::size_t used = 0;
    EXPECT_EQ(b.Take("100000\r\n", &used, &out, 1 << 20), B::kMore);
    EXPECT_FALSE(b.over());
    tqweb::ChunkedBody c;
    EXPECT_EQ(c.Take("5\r\nhello\r\nFFFFC\r\n", &used, &out, 1 << 20), B::kMore);
    EXPECT_TRUE(c.over());
  }
  // The next request's bytes stay where they are.
  const BodyResult r = TakeBody("1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n");
  EXPECT_EQ(r.step, B::kDone);
  EXPECT_EQ(r.used, 11u);
}

// Many repeated and distinct names (a head of 32 KiB) are joined per key,
// in arrival order, whatever their case and '-'.
TEST(WebFrontParser, RepeatedNamesJoinedPerKey) {
  tqweb::Request r;
  r.method = "GET";
  r.uri = "/";
  std::map<std::string, std::string> want;
  std::vector<std::string> order;
  std::size_t head = 0;
  const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int i = 0; i < 6400; ++i) {
    // 1,296 names of two bytes, most used 5 times, written in changing
    // case: "ab:1" and its line end.
    const int k = i % 1296;
    std::string name{kAlphabet[k / 36], kAlphabet[k % 36]};
    std::string key = "HTTP_" + name;
    for (std::size_t j = 5; j < key.size(); ++j) key[j] = char(std::toupper(static_cast<unsigned char>(key[j])));
    if (i % 3 == 1) name = key.substr(5);
    const std::string value = std::to_string(i % 10);
    if (want.count(key) == 0) order.push_back(key);
    std::string& joined = want[key];
    joined += (joined.empty() ? "" : ", ") + value;
    r.headers.emplace_back(name, value);
    head += name.size() + value.size() + 2;
  }
  EXPECT_LE(head, 32768u);  // a head within kMaxHead on LF line ends
  // Names that agree in their first 8 bytes and differ after them.
  for (const char* name : {"Cookie", "x-forwarded-for", "X-Forwarded-Host", "Accept-Language", "COOKIE",
                           "X-FORWARDED-FOR", "Accept-L", "accept-language"}) {
    r.headers.emplace_back(name, std::to_string(r.headers.size() - 6400));
  }
  std::string body, error;
  ASSERT_TRUE(tqweb::BuildRequestBody(r, &body, &error)) << error;
  std::string expected = "REQUEST_METHOD=GET\nPATH_INFO=/\nQUERY_STRING=\n";
  for (const std::string& key : order) expected += key + "=" + want[key] + "\n";
  expected += "HTTP_COOKIE=0; 4\nHTTP_X_FORWARDED_FOR=1, 5\nHTTP_X_FORWARDED_HOST=2\nHTTP_ACCEPT_LANGUAGE=3, 7\n"
              "HTTP_ACCEPT_L=6\n\n";
  EXPECT_EQ(body, expected);
}

// ------------------------------------------------------------ running front

// A front of its own before an engine that answers every request with a
// short page.
class Front {
 public:
  explicit Front(const std::vector<std::string>& options = {})
      : engine_([](int c, const tqweb::Frame& f) {
          return webtest::SendFrame(c, tqweb::kReplyPart, f.word2, "Content-Type: text/plain\r\n\r\n") &&
                 webtest::SendFrame(c, tqweb::kClosingReply, f.word2, "served");
        }),
        front_(TQWEBFRONT_PATH, engine_.Port(), options) {}
  std::uint16_t Port() const { return front_.Port(); }
  std::vector<webtest::ScriptedEngine::Got> Requests() { return engine_.Requests(); }

 private:
  webtest::ScriptedEngine engine_;
  webtest::FrontProcess front_;
};

std::size_t Count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Raw requests, each on a connection of its own with a request for
// "/hidden" behind it: a refused one is answered once, its connection
// ends, and nothing of it or behind it reaches the engine; an accepted one
// (asking for the close) reaches the engine as the row says.
TEST(WebFrontStrict, RawRequestsAnsweredOnceAndRefusalsClose) {
  Front front;
  ASSERT_NE(front.Port(), 0);
  const std::string P = "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string Pc = "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  const std::string G = "GET /hidden HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;  // G is put behind it
    const char* status;
    std::vector<std::string> sees;  // in the engine's request body; empty: no request reaches it
  };
  const Case cases[] = {
      // Bare CR and control bytes.
      {"a bare CR starting a trailer line", P + "5\r\nhello\r\n0\r\n\rX\r\n", "HTTP/1.1 400", {}},
      {"a bare CR after a chunk size", P + "0\r0\r\n", "HTTP/1.1 400", {}},
      {"two numbers as a chunk size", P + "5 6\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400", {}},
      {"junk after a chunk size", P + "5 junk\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400", {}},
      {"a bare LF after chunk data", P + "5\r\nhello\n0\r\n\r\n", "HTTP/1.1 400", {}},
      {"a control byte in a trailer", P + "0\r\nA: \x01\r\n\r\n", "HTTP/1.1 400", {}},
      {"a bare CR in a value", "GET /a HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", "HTTP/1.1 400", {}},
      {"a bare CR in the target", "GET /a\rb HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400", {}},
      {"a bare CR before the request line", "\rGET /a HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400", {}},
      {"DEL in a value", "GET /a HTTP/1.1\r\nHost: h\r\nX: \x7f\r\n\r\n", "HTTP/1.1 400", {}},
      {"extensions and trailers by the grammar",
       Pc + "5 ; a = \"b c\"\r\nhello\r\n0;z\r\nT: \tv\r\n\r\n",
       "HTTP/1.1 200",
       {"REQUEST_METHOD=POST\nPATH_INFO=/p\n", "CONTENT_LENGTH=5\n", "\n\nhello"}},
      {"HTAB in a value",
       "GET /a HTTP/1.1\r\nHost: h\r\nX:\ta\tb\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200",
       {"\nHTTP_X=a\tb\n"}},
      // Refusals of a whole message close the connection.
      {"a value hiding a Content-Length",
       "POST /p HTTP/1.1\r\nHost: h\r\nX: \rZContent-Length: 34\r\n\r\n",
       "HTTP/1.1 400",
       {}},
      {"a path the request body cannot carry", "GET /a%0Db HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400", {}},
      {"a path with an escaped NUL",
       "POST /a%00 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 400",
       {}},
      // Heads.
      {"Host a b", "GET /a HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400", {}},
      {"Host a/b?c", "GET /a HTTP/1.1\r\nHost: a/b?c\r\n\r\n", "HTTP/1.1 400", {}},
      {"Host u@a", "GET /a HTTP/1.1\r\nHost: u@a\r\n\r\n", "HTTP/1.1 400", {}},
      {"Host a:99999x", "GET /a HTTP/1.1\r\nHost: a:99999x\r\n\r\n", "HTTP/1.1 400", {}},
      {"target app/X", "GET app/X HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400", {}},
      {"target * with GET", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400", {}},
      {"target ftp://h/x", "GET ftp://h/x HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400", {}},
      {"Transfer_Encoding beside Content-Length",
       "POST /p HTTP/1.1\r\nHost: h\r\nTransfer_Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400",
       {}},
      {"CONNECT", "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 501", {}},
      {"target * with OPTIONS",
       "OPTIONS * HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200",
       {"REQUEST_METHOD=OPTIONS\nPATH_INFO=*\n"}},
      {"blanks after values",
       "GET /a HTTP/1.1\r\nHost: a  \r\nX-A: 1 \t\r\nConnection: close \r\n\r\n",
       "HTTP/1.1 200",
       {"\nHTTP_HOST=a\n", "\nHTTP_X_A=1\n", "\nHTTP_CONNECTION=close\n"}},
      {"Host of an IPv6 address and port",
       "GET /a HTTP/1.1\r\nHost: [::1]:8080\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200",
       {"\nHTTP_HOST=[::1]:8080\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = front.Requests().size();
    const int fd = webtest::ConnectLoopback(front.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.request + G));
    std::string got;
    EXPECT_TRUE(ReadToEnd(fd, &got, 10s)) << "the connection stays open: " << got;
    close(fd);
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << got;
    EXPECT_EQ(Count(got, "HTTP/1.1 "), 1u) << "a second answer: " << got;
    if (c.status[9] != '2') {
      EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    }
    const auto requests = front.Requests();
    if (c.sees.empty()) {
      EXPECT_EQ(requests.size(), before) << "a request reached the engine: " << requests.back().frame.body;
      continue;
    }
    ASSERT_EQ(requests.size(), before + 1);
    const std::string& body = requests.back().frame.body;
    for (const std::string& s : c.sees) EXPECT_NE(body.find(s), std::string::npos) << s << " in " << body;
    EXPECT_EQ(body.find("hidden"), std::string::npos) << body;
  }
}

// The client's side of a request whose body the front refuses: `head`, then
// the body's bytes (`body` of them, cut from `chunk`) as fast as the front
// takes them, reading what it answers meanwhile.  How many body bytes went
// before the connection failed (all of them when it did not), and the
// answer in `got`.
std::size_t SendBodyAfterHead(std::uint16_t port, const std::string& head, std::size_t body, std::string* got) {
  const int fd = webtest::ConnectLoopback(port);
  if (fd < 0) return 0;
  const int room = 64 << 10;
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  std::size_t sent = 0;
  if (!SendAll(fd, head)) {
    close(fd);
    return 0;
  }
  const std::string chunk(64 << 10, 'x');
  bool readable = true, broken = false;
  for (const auto until = Clock::now() + 30s; !broken && sent < body && Clock::now() < until;) {
    pollfd p{fd, short(POLLOUT | (readable ? POLLIN : 0)), 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    if ((p.revents & POLLIN) != 0) {
      char buf[4096];
      const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got->append(buf, std::size_t(n));
      readable = n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
      broken = n < 0 && !readable;
    }
    if (!broken && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = send(fd, chunk.data(), std::min(chunk.size(), body - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += std::size_t(n);
      broken = n < 0 && errno != EAGAIN && errno != EINTR;
    }
  }
  (void)ReadToEnd(fd, got, 5s);
  close(fd);
  return sent;
}

// A body the front will refuse is not asked for: a Content-Length over its
// limit is answered 413 at the end of the head, without "100 Continue" and
// without waiting for a byte of the body (RFC 9110 10.1.1, 15.5.14); one
// no 64-bit count holds is malformed, 400 (RFC 9112 6.3, as nginx and
// llhttp have it).  Either answer ends the connection, and nothing reaches
// the engine.
TEST(WebFrontStrict, ABodyOverTheLimitIsRefusedBeforeItIsAskedFor) {
  // No request time-out: a front that waits for the body never answers.
  Front front({"--request-timeout", "0"});
  ASSERT_NE(front.Port(), 0);
  struct Case {
    std::string length;
    const char* status;
  };
  const Case cases[] = {
      {std::to_string(tqweb::kMaxPosted + 1), "HTTP/1.1 413 "},
      {"0000000000000000000000000" + std::to_string(tqweb::kMaxPosted + 1), "HTTP/1.1 413 "},
      {"9223372036854775808", "HTTP/1.1 413 "},   // 2^63
      {"18446744073709551609", "HTTP/1.1 413 "},  // past what the head's parser took before
      {"18446744073709551615", "HTTP/1.1 413 "},  // 2^64 - 1
      {"18446744073709551616", "HTTP/1.1 400 "},  // 2^64
      {"99999999999999999999999", "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
      for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
        SCOPED_TRACE(c.length + " " + expect + version);
        const int fd = webtest::ConnectLoopback(front.Port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, std::string("POST /p ") + version + "\r\nHost: h\r\n" + expect +
                                    "Content-Length: " + c.length + "\r\n\r\n"));
        std::string got;
        EXPECT_TRUE(ReadToEnd(fd, &got, 10s)) << "the answer waits for the body: " << got;
        close(fd);
        EXPECT_EQ(got.rfind(c.status, 0), 0u) << got;
        EXPECT_EQ(got.find(" 100 "), std::string::npos) << got;
        EXPECT_EQ(Count(got, "HTTP/1.1 "), 1u) << got;
        EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
      }
    }
  }
  // A chunked body is asked for; a chunk that would pass the limit is
  // refused at its size line.
  for (const char* size : {"1000001", "ffffffffffffffff"}) {
    SCOPED_TRACE(size);
    const int fd = webtest::ConnectLoopback(front.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(
        SendAll(fd, "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char buf[64];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, std::size_t(std::max<ssize_t>(n, 0))), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(SendAll(fd, std::string(size) + "\r\nabc"));
    std::string got;
    EXPECT_TRUE(ReadToEnd(fd, &got, 10s)) << "the answer waits for the chunk: " << got;
    close(fd);
    EXPECT_EQ(got.rfind("HTTP/1.1 413 ", 0), 0u) << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  }
  EXPECT_TRUE(front.Requests().empty());
  // A body at the limit is asked for ("100 Continue") and served.
  for (const bool expect : {true, false}) {
    SCOPED_TRACE(expect ? "at the limit, with Expect" : "at the limit");
    const int fd = webtest::ConnectLoopback(front.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(tqweb::kMaxPosted) +
                                "\r\n" + (expect ? "Expect: 100-continue\r\n" : "") +
                                "Connection: close\r\n\r\n"));
    if (expect) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 5000), 1);
      char buf[64];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      EXPECT_EQ(std::string(buf, std::size_t(std::max<ssize_t>(n, 0))), "HTTP/1.1 100 Continue\r\n\r\n");
    }
    ASSERT_TRUE(SendAll(fd, std::string(tqweb::kMaxPosted, 'x')));
    std::string got;
    EXPECT_TRUE(ReadToEnd(fd, &got, 20s));
    close(fd);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got.substr(0, 200);
    const auto requests = front.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.back().frame.body.find("\nCONTENT_LENGTH=" + std::to_string(tqweb::kMaxPosted) + "\n"),
              std::string::npos);
  }
}

// The body of a refused request is not read: a client that sends it anyway
// gets its 413 while it sends, and the front ends the connection (after a
// moment's lingering) long before the body has gone, for a Content-Length
// over the limit and for chunked data past it.  No request reaches the
// engine.
TEST(WebFrontStrict, ARefusedBodyIsNotRead) {
  Front front;
  ASSERT_NE(front.Port(), 0);
  {
    SCOPED_TRACE("a Content-Length over the limit");
    const std::size_t size = tqweb::kMaxPosted + 1;
    std::string got;
    const std::size_t sent = SendBodyAfterHead(
        front.Port(), "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n", size,
        &got);
    EXPECT_LT(sent, size) << "the front took the whole body";
    EXPECT_EQ(got.rfind("HTTP/1.1 413 ", 0), 0u) << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    EXPECT_EQ(Count(got, "HTTP/1.1 "), 1u) << got;
  }
  {
    SCOPED_TRACE("a chunk past the limit");
    // One chunk of four times the limit, which the front refuses at its
    // size line (what it lingered over and holds in its socket's buffer
    // stays well below the chunk's size).
    const std::size_t size = 4 * tqweb::kMaxPosted;
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    std::string got;
    const std::size_t sent = SendBodyAfterHead(
        front.Port(), std::string("POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n") + line,
        size, &got);
    EXPECT_LT(sent, size) << "the front took the whole chunk";
    EXPECT_EQ(got.rfind("HTTP/1.1 413 ", 0), 0u) << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    EXPECT_EQ(Count(got, "HTTP/1.1 "), 1u) << got;
  }
  EXPECT_TRUE(front.Requests().empty());
}

}  // namespace
