// The application-logic test components (testapplogic.h).
#include "testapplogic.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/agent/tqagent.h"
#include "tqctxsvc.h"
#include "tqmodlib.h"
#include "tqvallist.h"

namespace {

// A component of this library: reads its input values as text.
class TestComponent : public TQAgent {
 public:
  TestComponent() { TQModuleLockInc(); }
  ~TestComponent() override { TQModuleLockDec(); }

 protected:
  using TQAgent::Execute;
  TQSTATUS Execute() override { return Run(); }
  virtual TQSTATUS Run() = 0;

  // The text value `key` of the request's input list; `found` tells
  // whether there was one.
  std::string In(const char* key, bool* found = nullptr) {
    char* text = TQGetValListString(Current().input, key);
    if (found != nullptr) *found = text != nullptr;
    if (text == nullptr) return FromQuery(key, found);
    return text;
  }
  // A value the request's QUERY_STRING carries ("k=v&...", %-escapes and
  // '+' decoded), for components reached over HTTP.  Read in place from the
  // list's own storage: only the value asked for is copied (decoded).
  std::string FromQuery(const char* key, bool* found) {
    const char* query = TQGetValListString(Current().input, "QUERY_STRING");
    if (query == nullptr) return "";
    const std::string_view wanted(key);
    // Each item's end ('&' or the query's end) is found in one pass.
    for (const char* at = query;;) {
      const char* end = strchrnul(at, '&');
      const std::string_view item(at, std::size_t(end - at));
      const std::size_t eq = item.find('=');
      const std::string_view name = item.substr(0, eq);
      // A name without escapes is itself; only an escaped one is decoded.
      const bool plain = std::none_of(name.begin(), name.end(), [](char c) { return c == '+' || c == '%'; });
      if (plain ? name == wanted : Decode(name) == wanted) {
        if (found != nullptr) *found = true;
        return eq == std::string_view::npos ? "" : Decode(item.substr(eq + 1));
      }
      if (*end == '\0') return "";
      at = end + 1;
    }
  }
  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Runs without '+' or '%' are copied whole, found with memchr (each
  // character's next place is looked for again only once passed): a page of
  // some kilobytes in the query costs a copy, not work per byte.
  static std::string Decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    std::size_t plus = s.find('+'), percent = s.find('%');
    while (i < s.size()) {
      if (plus < i) plus = s.find('+', i);
      if (percent < i) percent = s.find('%', i);
      const std::size_t run_end = std::min(std::min(plus, percent), s.size());
      out.append(s.data() + i, run_end - i);
      i = run_end;
      if (i == s.size()) break;
      int hi = -1, lo = -1;
      if (s[i] == '+') {
        out.push_back(' ');
        i += 1;
      } else if (i + 2 < s.size() && (hi = HexDigit(s[i + 1])) >= 0 && (lo = HexDigit(s[i + 2])) >= 0) {
        out.push_back(char(hi * 16 + lo));
        i += 3;
      } else {
        out.push_back('%');
        i += 1;
      }
    }
    return out;
  }
  bool Has(const char* key) {
    bool found = false;
    In(key, &found);
    return found;
  }
  static TQULONG Hex(const std::string& text, TQULONG otherwise) {
    return text.empty() ? otherwise : TQULONG(std::strtoul(text.c_str(), nullptr, 16));
  }
  // The page piece streamed `repeat` times (once without it), each flushed
  // with "flush"; with "wait=PORT" the component stops after the first
  // piece until a byte comes on a connection to 127.0.0.1:PORT (30 s at
  // most), so that a test can see the piece arrive before the end.
  void StreamPieces(const std::string& piece) {
    const long repeat = Has("repeat") ? std::strtol(In("repeat").c_str(), nullptr, 10) : 1;
    const bool flush = Has("flush");
    const long port = std::strtol(In("wait").c_str(), nullptr, 10);
    for (long i = 0; i < repeat; ++i) {
      StreamResult(piece.c_str());
      if (flush) StreamResult(nullptr);
      if (i == 0 && port > 0 && port < 65536) WaitForByte(std::uint16_t(port));
    }
  }
  static void WaitForByte(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) (void)!recv(fd, &c, 1, 0);
    close(fd);
  }
  // "body", or "size" bytes 'p' with "size", or `otherwise`.
  std::string Piece(const char* otherwise) {
    if (Has("size")) return std::string(std::size_t(std::strtoul(In("size").c_str(), nullptr, 10)), 'p');
    bool hasBody = false;
    std::string body = In("body", &hasBody);
    return hasBody ? body : otherwise;
  }
  static std::string StatusText(TQSTATUS st) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", unsigned(st));
    return b;
  }
};

class AppStream : public TestComponent {
  TQSTATUS Run() override {
    if (Has("header")) StreamResultHeader(In("header").c_str());
    StreamPieces(Piece("streamed"));
    if (Has("result")) Result(nullptr, In("result").c_str());
    if (Has("late")) {
      StreamResultHeader("X-Late: 1");
      std::string late = In("late");
      StreamResultBinary(reinterpret_cast<const unsigned char*>(late.data()), 0, TQULONG(late.size()));
    }
    return TQ_S_OK;
  }
};

class AppResult : public TestComponent {
  TQSTATUS Run() override {
    if (Has("reqerror"))
      TQReqError(Current().request, Hex(In("reqerror"), TQ_E_FAIL), "recorded by the component");
    return Result(nullptr, In("body").c_str());
  }
};

class AppFail : public TestComponent {
  TQSTATUS Run() override {
    if (Has("body") || Has("size")) StreamPieces(Piece(""));
    return Hex(In("status"), TQ_E_FAIL);
  }
};

class AppCookie : public TestComponent {
  TQSTATUS Run() override {
    bool hasValue = false;
    std::string value = In("value", &hasValue);
    TQULONG expires = TQULONG(std::strtoul(In("expires").c_str(), nullptr, 10));
    TQSTATUS st = SetVariable(nullptr, In("name").c_str(), hasValue ? value.c_str() : nullptr, expires,
                              In("path").c_str(), In("domain").c_str(), In("secure") == "1" ? 1 : 0);
    StreamResult(("set=" + StatusText(st)).c_str());
    if (Has("body")) StreamResult(In("body").c_str());
    return TQ_S_OK;
  }
};

class AppParent : public TestComponent {
  TQSTATUS Run() override {
    TQAgentRequest& r = Current();
    TQULONG flags = TQULONG(std::strtoul(In("flags").c_str(), nullptr, 10));
    TQSTATUS st = NewRequest(In("child").c_str(), r.input, r.output, 0, 0, flags);
    StreamResult((" parent=" + StatusText(st)).c_str());
    return TQ_S_OK;
  }
};

const GUID kStream{0x7E57A900, 0x5154, 0x11D0, {0x80, 0x24, 0x41, 0x50, 0x4C, 0x00, 0x00, 0x01}};
const GUID kResult{0x7E57A900, 0x5154, 0x11D0, {0x80, 0x24, 0x41, 0x50, 0x4C, 0x00, 0x00, 0x02}};
const GUID kFail{0x7E57A900, 0x5154, 0x11D0, {0x80, 0x24, 0x41, 0x50, 0x4C, 0x00, 0x00, 0x03}};
const GUID kCookie{0x7E57A900, 0x5154, 0x11D0, {0x80, 0x24, 0x41, 0x50, 0x4C, 0x00, 0x00, 0x04}};
const GUID kParent{0x7E57A900, 0x5154, 0x11D0, {0x80, 0x24, 0x41, 0x50, 0x4C, 0x00, 0x00, 0x05}};

}  // namespace

TQ_MODULE_CLASSES(TQ_MODULE_CLASS(kStream, TQClassFactory<AppStream>)
                      TQ_MODULE_CLASS(kResult, TQClassFactory<AppResult>)
                          TQ_MODULE_CLASS(kFail, TQClassFactory<AppFail>)
                              TQ_MODULE_CLASS(kCookie, TQClassFactory<AppCookie>)
                                  TQ_MODULE_CLASS(kParent, TQClassFactory<AppParent>))
