// The web front's pieces (webfront.h): frame codec, cipher, request body,
// reply reader, log record, engine pool, log sender, the front's steps
// before and after the engine, and its own HTTP/1.1 reading of what
// clients send: the request head, its rules and the chunked body.  The
// event loops that serve the sockets are in server.cpp.
#include "webfront.h"
#include "webfront_internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <charconv>
#include <new>
#include <string_view>

#include "tqbytes.h"
#include "platform/commonrt/tqcommonrt.h"
#include "programs/engine/tqenginecrypt.h"
#include "core/log/httplogtext.h"
#include "core/logcli/tqlogclient.h"
#include "tqtcp.h"

// The request record the plug-in callbacks are handed; they never look
// into it.
struct request_rec {
  const tqweb::Request* request;
};

namespace tqweb {

namespace internal {

constexpr int kLogSendSeconds = 30;  // longest wait of the log sender's writes
constexpr std::size_t kMaxIdle = 64;
constexpr std::size_t kKeptRoom = 65536;  // largest read buffer a request thread keeps
constexpr std::size_t kReplyRoom = 4096;  // room made for a reply's text at its first part

// One pass of memchr per byte value: a query of some kilobytes is looked
// through at memchr's speed, not byte by byte against a set.
bool has_break(std::string_view s) {
  if (s.empty()) return false;  // an empty view may have no bytes at all to point at
  const char* p = s.data();
  const std::size_t n = s.size();
  return std::memchr(p, '\r', n) != nullptr || std::memchr(p, '\n', n) != nullptr ||
         std::memchr(p, '\0', n) != nullptr;
}

bool lower_equal(std::string_view a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A byte of a header name passed on to the engine: no '_', which the key
// of a name with '-' holds as well.
bool name_char(char c) { return c != '_' && token_char(c); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes `bytes` whole; the count written before an error (all of them on
// success).
std::size_t write_all(int fd, const std::string& bytes) { return TQTcpSendAll(fd, bytes.data(), bytes.size()); }

// The frame of `plain` as the front sends it: a request frame, enciphered
// when there is a cipher.  Its 16 header bytes go to `head`; its body is
// `plain` itself or, enciphered, `enciphered` (`*body` says which).  False
// when it cannot be enciphered.
bool frame_parts(const Cipher* cipher, std::uint32_t word1, std::uint32_t word2, const std::string& plain,
                 std::string* enciphered, unsigned char head[16], const std::string** body) {
  std::uint32_t flags = kRequestFrame;
  *body = &plain;
  if (cipher != nullptr) {
    if (!cipher->Encipher(plain, enciphered)) return false;
    flags |= kEnciphered;
    *body = enciphered;
  }
  tqbytes::put32(head, flags);
  tqbytes::put32(head + 4, word1);
  tqbytes::put32(head + 8, word2);
  tqbytes::put32(head + 12, std::uint32_t((*body)->size()));
  return true;
}

// The same frame appended whole to `out`.
bool encode_frame(const Cipher* cipher, std::uint32_t word1, std::uint32_t word2, const std::string& plain,
                  std::string* out) {
  std::string enciphered;
  unsigned char head[16];
  const std::string* body = nullptr;
  if (!frame_parts(cipher, word1, word2, plain, &enciphered, head, &body)) return false;
  out->append(reinterpret_cast<const char*>(head), sizeof head).append(*body);
  return true;
}

// True for a connection whose two ends are one socket.  While no engine
// listens on a port of the ephemeral range, a connect to it on loopback can
// be given that very port as its own and meet itself; the records written
// there would never reach an engine, and the engine could not take its port.
bool connected_to_itself(int fd) {
  sockaddr_in local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) {
    return false;
  }
  return local.sin_port == peer.sin_port && local.sin_addr.s_addr == peer.sin_addr.s_addr;
}

// A new blocking connection to the engine (no delay for small frames); -1
// when it cannot be made.  `option` (SO_RCVTIMEO or SO_SNDTIMEO) gets
// `seconds`.
int connect_engine(std::uint32_t addr, std::uint16_t port, int option, int seconds) {
  // The connect waits at most kConnectMillis: an engine whose queue of
  // connections is full drops the handshake, and the kernel's own retries
  // would hold a request (or the log sender) for about two minutes.
  const int fd = TQTcpConnect(addr, port, kConnectMillis);
  if (fd < 0) return -1;
  const timeval tv{seconds, 0};
  if (connected_to_itself(fd) || setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// False when the engine closed a kept connection (or it holds bytes nobody
// asked for): it is not used again.
bool still_open(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

// Makes `n` bytes available in the buffer.  Each receive waits by itself
// (the socket's receive time-out) and takes what the socket holds.
bool fill(int fd, ReadBuffer* b, std::size_t n, int seconds) {
  if (b->pos == b->bytes.size()) {
    b->bytes.clear();
    b->pos = 0;
  }
  if (b->bytes.size() - b->pos >= n) return true;
  if (b->timeout != seconds) {
    const timeval tv{seconds, 0};
    if (seconds <= 0 || setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    b->timeout = seconds;
  }
  while (b->bytes.size() - b->pos < n) {
    const std::size_t have = b->bytes.size();
    const std::size_t want = n - (have - b->pos);
    ssize_t k;
    if (want >= kReadChunk) {
      // A long body is received in place, no further than the frame.
      b->bytes.resize(have + want);
      k = recv(fd, b->bytes.data() + have, want, 0);
      b->bytes.resize(have + (k > 0 ? std::size_t(k) : 0));
    } else {
      // Short wants go through a chunk on the stack, so that the buffer is
      // never grown (and zero-filled) ahead of what arrives.
      char chunk[kReadChunk];
      k = recv(fd, chunk, sizeof chunk, 0);
      if (k > 0) b->bytes.append(chunk, std::size_t(k));
    }
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;  // end, error, or the time-out (EAGAIN)
  }
  return true;
}

// The answer of a reply text (ReplyReader::Finish).
Answer parse_reply(std::string text, bool* bad) {
  const auto malformed = [bad] {
    if (bad != nullptr) *bad = true;
    return BadGateway();
  };
  if (!text.empty() && text.back() == '\0') text.pop_back();
  Answer a;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) return malformed();
    std::size_t end = nl;
    if (end > pos && text[end - 1] == '\r') --end;
    if (end == pos) {
      // The page is the rest of the text, moved rather than copied.
      text.erase(0, nl + 1);
      a.body = std::move(text);
      return a;
    }
    const std::string_view line = std::string_view(text).substr(pos, end - pos);
    pos = nl + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return malformed();
    const std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!token_char(c)) return malformed();
    }
    std::size_t v = colon + 1, e = line.size();
    while (v < e && (line[v] == ' ' || line[v] == '\t')) ++v;
    while (e > v && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
    const std::string_view value = line.substr(v, e - v);
    if (has_break(value)) return malformed();
    if (lower_equal(name, "status")) {
      if (value.size() < 3 || (value.size() > 3 && value[3] != ' ')) return malformed();
      int status = 0;
      for (int i = 0; i < 3; ++i) {
        if (value[std::size_t(i)] < '0' || value[std::size_t(i)] > '9') return malformed();
        status = status * 10 + (value[std::size_t(i)] - '0');
      }
      if (status < 100 || status > 599) return malformed();
      a.status = status;
    } else if (!lower_equal(name, "content-length") && !lower_equal(name, "connection") &&
               !lower_equal(name, "transfer-encoding")) {
      a.headers.emplace_back(std::string(name), std::string(value));
    }
  }
}

}  // namespace internal

using namespace internal;

std::string EncodeHeader(std::uint32_t flags, std::uint32_t word1, std::uint32_t word2, std::uint32_t length) {
  std::string s;
  s.reserve(16);
  tqbytes::append32(&s, flags);
  tqbytes::append32(&s, word1);
  tqbytes::append32(&s, word2);
  tqbytes::append32(&s, length);
  return s;
}

void DecodeHeader(const unsigned char* b, Frame* f, std::uint32_t* length) {
  f->flags = tqbytes::get32(b);
  f->word1 = tqbytes::get32(b + 4);
  f->word2 = tqbytes::get32(b + 8);
  *length = tqbytes::get32(b + 12);
}

// ---------------------------------------------------------------------------

Cipher::~Cipher() = default;

std::unique_ptr<Cipher> Cipher::Open(const std::string& keyFile, std::string* error) {
  TQComPtr<ITQModuleCrypt> module;
  TQSTATUS st = TQEngineCryptCreate(keyFile.c_str(), module.put());
  TQComPtr<ITQCrypt> crypt;
  if (st == TQ_S_OK) st = module->CreateCrypt(0, 0, crypt.put());
  module.reset();
  if (st != TQ_S_OK || !crypt) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%08X", unsigned(st));
    *error = "the key " + keyFile + " cannot be used (status " + text + ")";
    return nullptr;
  }
  return std::unique_ptr<Cipher>(new Cipher(std::move(crypt)));
}

bool Cipher::Encipher(const std::string& plain, std::string* out) const {
  TQULONG overhead = 0;
  if (crypt_->GetOverhead(&overhead) != TQ_S_OK || plain.size() > kMaxFrameBody) return false;
  out->assign(16 + plain.size() + overhead, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out->data());
  TQULONG produced = 0;
  if (crypt_->NewBlock(16, o) != TQ_S_OK || crypt_->Encipher(16, o, o + 16, TQULONG(plain.size() + overhead),
                                                             reinterpret_cast<const unsigned char*>(plain.data()),
                                                             TQULONG(plain.size()), &produced) != TQ_S_OK) {
    return false;
  }
  out->resize(16 + produced);
  return true;
}

bool Cipher::Decipher(std::string_view body, std::string* out) const {
  if (body.size() < 16) return false;
  out->assign(body.size() - 16, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(body.data());
  TQULONG produced = 0;
  if (crypt_->Decipher(16, in, reinterpret_cast<unsigned char*>(out->data()), TQULONG(out->size()), in + 16,
                       TQULONG(body.size() - 16), &produced) != TQ_S_OK) {
    return false;
  }
  out->resize(produced);
  return true;
}

// ---------------------------------------------------------------------------

bool DecodePath(const std::string& uri, std::string* path) {
  const std::string_view raw = std::string_view(uri).substr(0, uri.find('?'));
  path->clear();
  path->reserve(raw.size());
  // The bytes between escapes are taken a run at a time.
  std::size_t i = 0;
  for (;;) {
    const std::size_t pct = raw.find('%', i);
    const std::string_view run = raw.substr(i, pct == std::string_view::npos ? std::string_view::npos : pct - i);
    if (has_break(run)) return false;
    path->append(run);
    if (pct == std::string_view::npos) return true;
    if (pct + 2 >= raw.size()) return false;
    const int hi = hex_digit(raw[pct + 1]), lo = hex_digit(raw[pct + 2]);
    if (hi < 0 || lo < 0) return false;
    const char c = char(hi * 16 + lo);
    if (c == '\r' || c == '\n' || c == '\0') return false;
    path->push_back(c);
    i = pct + 3;
  }
}

namespace {

// The header name's byte as it stands in its HTTP_ key.
char key_char(char c) { return c == '-' ? '_' : (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (key_char(a[i]) != key_char(b[i])) return false;
  }
  return true;
}

// Orders names by their HTTP_ key.
bool key_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char x = key_char(a[i]), y = key_char(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

}  // namespace

bool BuildRequestBody(const Request& r, std::string* body, std::string* error) {
  std::string path;
  if (!DecodePath(r.uri, &path)) {
    *error = "the path cannot be passed on";
    return false;
  }
  const std::size_t q = r.uri.find('?');
  const std::string_view query = q == std::string::npos ? std::string_view()
                                                        : std::string_view(r.uri).substr(q + 1);
  if (has_break(r.method) || has_break(query)) {
    *error = "the request line cannot be passed on";
    return false;
  }
  // What each header becomes: kSkip, or a line of its own (kLine) or part
  // of the line of an earlier header of the same key (kJoined); `next`
  // chains the headers of one key in arrival order.  The chains come from
  // the headers sorted by key (the key's first 8 bytes as one number, the
  // rest only where those agree), so that many names cost n log n, never n
  // squared.  Requests with more headers than the stack's arrays get them
  // on the heap.
  enum : unsigned char { kSkip, kLine, kJoined };
  struct Keyed {
    std::uint64_t prefix;
    std::uint32_t index;
  };
  constexpr std::uint32_t kEnd = UINT32_MAX;
  const std::size_t n = r.headers.size();
  constexpr std::size_t kLocal = 64;
  unsigned char local_state[kLocal];
  std::uint32_t local_next[kLocal];
  Keyed local_order[kLocal];
  std::unique_ptr<unsigned char[]> heap_state;
  std::unique_ptr<std::uint32_t[]> heap_next;
  std::unique_ptr<Keyed[]> heap_order;
  unsigned char* state = local_state;
  std::uint32_t* next = local_next;
  Keyed* order = local_order;  // the lines, sorted by key
  if (n > kLocal) {
    heap_state.reset(new unsigned char[n]);
    heap_next.reset(new std::uint32_t[n]);
    heap_order.reset(new Keyed[n]);
    state = heap_state.get();
    next = heap_next.get();
    order = heap_order.get();
  }
  std::size_t lines = 0;
  const std::string* content_type = nullptr;
  std::size_t size = 64 + r.method.size() + path.size() + query.size() + r.posted.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& [name, value] = r.headers[i];
    if (has_break(value)) {
      *error = "a header value holds a line break";
      return false;
    }
    state[i] = kSkip;
    bool ok = !name.empty();
    for (char c : name) ok = ok && name_char(c);
    if (!ok) continue;
    if (lower_equal(name, "content-type")) {
      content_type = &value;
      size += value.size();
      continue;
    }
    if (lower_equal(name, "content-length")) continue;  // the posted bytes' own count is sent
    state[i] = kLine;
    next[i] = kEnd;
    // No key byte is 0: a shorter name's number is padded with zeros.
    std::uint64_t prefix = 0;
    for (std::size_t k = 0; k < 8; ++k) {
      prefix = prefix << 8 | (k < name.size() ? static_cast<unsigned char>(key_char(name[k])) : 0u);
    }
    order[lines++] = {prefix, std::uint32_t(i)};
    size += name.size() + value.size() + 8;
  }
  std::sort(order, order + lines, [&](const Keyed& x, const Keyed& y) {
    if (x.prefix != y.prefix) return x.prefix < y.prefix;
    const std::string& a = r.headers[x.index].first;
    const std::string& b = r.headers[y.index].first;
    if (a.size() > 8 || b.size() > 8) {
      if (key_less(a, b)) return true;
      if (key_less(b, a)) return false;
    }
    return x.index < y.index;
  });
  for (std::size_t k = 1; k < lines; ++k) {
    const Keyed& prev = order[k - 1];
    const Keyed& cur = order[k];
    if (prev.prefix != cur.prefix || !same_key(r.headers[prev.index].first, r.headers[cur.index].first)) continue;
    next[prev.index] = cur.index;
    state[cur.index] = kJoined;
  }
  std::string b;
  b.reserve(size);
  b.append("REQUEST_METHOD=").append(r.method).append("\nPATH_INFO=").append(path);
  b.append("\nQUERY_STRING=").append(query).append("\n");
  if (content_type != nullptr && !content_type->empty())
    b.append("CONTENT_TYPE=").append(*content_type).append("\n");
  if (!r.posted.empty()) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, r.posted.size()).ptr;
    b.append("CONTENT_LENGTH=").append(digits, std::size_t(end - digits)).append("\n");
  }
  // One line per header name, in order of first arrival; repeated names
  // joined with ", ", cookies with "; ".
  for (std::size_t i = 0; i < n; ++i) {
    if (state[i] != kLine) continue;
    const auto& [name, value] = r.headers[i];
    b.append("HTTP_");
    const std::size_t key = b.size();
    b.append(name);
    for (std::size_t k = key; k < b.size(); ++k) b[k] = key_char(b[k]);
    const bool cookie = same_key(name, "cookie");
    b.push_back('=');
    b.append(value);
    for (std::uint32_t j = next[i]; j != kEnd; j = next[j])
      b.append(cookie ? "; " : ", ").append(r.headers[j].second);
    b.push_back('\n');
  }
  b.push_back('\n');
  b.append(r.posted);
  body->swap(b);
  return true;
}

// ---------------------------------------------------------------------------

ReplyReader::Step ReplyReader::Take(std::uint32_t flags, std::uint32_t word2, std::string_view body) {
  const std::uint32_t kind = flags & 0xFFFF;
  if (kind == kControlFrame || word2 != word2_) return kMore;
  if (kind != kReplyPart && kind != kClosingReply && kind != kFinalReply) return kBad;
  std::string_view bytes = body;
  std::string plain;
  if ((flags & kEnciphered) != 0) {
    if (cipher_ == nullptr || !cipher_->Decipher(body, &plain)) return kBad;
    bytes = plain;
  }
  if (text_.size() + bytes.size() > kMaxReply) return kBad;
  // A reply's first part is mostly its header lines, the page follows: room
  // for a page of some kilobytes is made at once.
  if (text_.capacity() == std::string().capacity()) text_.reserve(std::max<std::size_t>(bytes.size(), kReplyRoom));
  text_.append(bytes);
  return kind == kReplyPart ? kMore : kDone;
}

Answer ReplyReader::Finish() {
  Answer a = parse_reply(std::move(text_));
  text_.clear();
  return a;
}

Answer ErrorAnswer(int status, const std::string& reason) {
  Answer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", "text/plain");
  a.body = reason + "\n";
  return a;
}

Answer BadGateway() { return ErrorAnswer(502, "Bad gateway: the engine gave no complete answer"); }

// The engine's failure page for a request whose component it does not know:
// the connector's 500 with the status 0x80240011 of the request runner.
bool NamesNoComponent(const Answer& a) {
  return a.status == 500 && a.body.find("ended with status 80240011") != std::string::npos;
}

// A short page naming the component, the last segment of the path.
Answer NotFound(const std::string& uri) {
  std::string path;
  if (!DecodePath(uri, &path)) path = uri.substr(0, uri.find('?'));
  const std::string name = path.substr(path.rfind('/') + 1);
  std::string shown;
  for (char c : name) {
    switch (c) {
      case '<': shown += "&lt;"; break;
      case '>': shown += "&gt;"; break;
      case '&': shown += "&amp;"; break;
      case '"': shown += "&quot;"; break;
      case '\'': shown += "&#39;"; break;
      default: shown.push_back(c);
    }
  }
  Answer a;
  a.status = 404;
  a.headers.emplace_back("Content-Type", "text/html");
  a.body = "<html><head><title>Not found</title></head><body><h2>Not found</h2>\n<p>" +
           (shown.empty() ? std::string("The path names no component.")
                          : "The engine found no component for \"" + shown + "\".") +
           "</p></body></html>\n";
  return a;
}

namespace {
template <typename Number>
void append_number(std::string* s, Number v) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  s->append(digits, std::size_t(end - digits));
}
}  // namespace

std::string LogRecord(std::string_view method, std::string_view path, int status, std::size_t bytes,
                      std::uint32_t milliseconds) {
  std::string r;
  r.reserve(96 + method.size() + path.size() + path.size() / 2);
  r.append("method[TQL]1");
  for (char c : method) {
    if (token_char(c)) r.push_back(c);
  }
  r.append("[TQL]path[TQL]1");
  // The path goes into a text column: its controls and its bytes that are
  // no valid UTF-8 are escaped as the event log escapes text, so every
  // reader of the table can read the row.  NUL bytes are left out, and no
  // "[" of the path can start a separator.  A path of printable ASCII alone
  // (the usual one) has nothing to escape and goes as it is.
  std::string_view shown = path;
  std::string escaped;
  if (!std::all_of(path.begin(), path.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
    std::string text;
    text.reserve(path.size());
    for (char c : path) {
      if (c != '\0') text.push_back(c);
    }
    TQAppendHTTPLogText(text, &escaped);
    shown = escaped;
  }
  for (std::size_t at = 0; at < shown.size();) {
    const std::size_t open = std::min(shown.find('[', at), shown.size());
    r.append(shown.substr(at, open - at));
    if (open == shown.size()) break;
    r.append("%5B");
    at = open + 1;
  }
  r.append("[TQL]status[TQL]2");
  append_number(&r, status);
  r.append("[TQL]bytes[TQL]2");
  append_number(&r, bytes);
  r.append("[TQL]msec[TQL]2");
  append_number(&r, milliseconds);
  r.append("[TQL]");
  r.push_back('\0');
  return r;
}

bool ParseAddress(const std::string& text, std::uint32_t* addr, std::uint16_t* port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size() || colon + 6 < text.size())
    return false;
  in_addr a{};
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a) != 1) return false;
  unsigned long p = 0;
  for (std::size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    p = p * 10 + unsigned(text[i] - '0');
  }
  if (p > 65535) return false;
  *addr = a.s_addr;
  *port = std::uint16_t(p);
  return true;
}

// ---------------------------------------------------------------------------

namespace {
// ReadFrame without the copy of the body: `f` gets the header, `body` the
// bytes as they lie in the buffer (valid until the buffer is read again).
bool read_frame_view(int fd, ReadBuffer* buffer, Frame* f, std::string_view* body, int seconds) {
  if (!fill(fd, buffer, 16, seconds)) return false;
  std::uint32_t length = 0;
  DecodeHeader(reinterpret_cast<const unsigned char*>(buffer->bytes.data() + buffer->pos), f, &length);
  if (length > kMaxFrameBody) return false;
  if (!fill(fd, buffer, 16 + std::size_t(length), seconds)) return false;
  *body = std::string_view(buffer->bytes).substr(buffer->pos + 16, length);
  buffer->pos += 16 + std::size_t(length);
  return true;
}
}  // namespace

bool ReadFrame(int fd, ReadBuffer* buffer, Frame* f, int seconds) {
  std::string_view body;
  if (!read_frame_view(fd, buffer, f, &body, seconds)) return false;
  f->body.assign(body);
  return true;
}

EnginePool::~EnginePool() {
  for (const Idle& i : idle_) close(i.fd);
}

int EnginePool::Take() {
  const auto now = std::chrono::steady_clock::now();
  for (;;) {
    Idle i{};
    {
      std::lock_guard<std::mutex> g(mu_);
      if (idle_.empty()) break;
      i = idle_.back();
      idle_.pop_back();
    }
    // The one look per request (a poll that does not wait): a connection
    // the engine closed while it was idle, or that holds bytes nobody asked
    // for, is dropped before a request is written on it.
    if (now - i.since <= keep_ && still_open(i.fd)) return i.fd;
    close(i.fd);
  }
  return connect_engine(addr_, port_, SO_RCVTIMEO, kReplySeconds);
}

void EnginePool::Give(int fd) {
  const auto now = std::chrono::steady_clock::now();
  int stale[kMaxIdle];
  std::size_t stale_count = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The oldest lie first: those idle past `keep_` go.
    std::size_t k = 0;
    while (k < idle_.size() && now - idle_[k].since > keep_) stale[stale_count++] = idle_[k++].fd;
    idle_.erase(idle_.begin(), idle_.begin() + std::ptrdiff_t(k));
    if (idle_.size() < kMaxIdle) {
      idle_.push_back({fd, now});
      fd = -1;
    }
  }
  for (std::size_t i = 0; i < stale_count; ++i) close(stale[i]);
  if (fd >= 0) close(fd);
}

Answer EnginePool::Exchange(const std::string& body) {
  std::uint32_t word2 = ++next_word2_;
  if (word2 == 0) word2 = ++next_word2_;
  std::string enciphered;
  unsigned char head[16];
  const std::string* frame_body = nullptr;
  if (!frame_parts(cipher_, kWebRequest, word2, body, &enciphered, head, &frame_body)) return BadGateway();
  // The header and the body leave in one gathered write, without a copy of
  // the body behind its header.
  const iovec frame[2] = {{head, sizeof head}, {const_cast<char*>(frame_body->data()), frame_body->size()}};
  const TQLONGLONG frame_size = TQLONGLONG(sizeof head + frame_body->size());
  for (int attempt = 0;; ++attempt) {
    const int fd = Take();
    if (fd < 0) return BadGateway();
    if (TQWriteV(fd, frame, 2) != frame_size) {
      // The frame did not leave whole, so the engine cannot have taken the
      // request: it goes once more, on another connection.
      close(fd);
      if (attempt == 0) continue;
      return BadGateway();
    }
    ReplyReader reader(word2, cipher_);
    // The thread's buffer keeps its room from one request to the next (up
    // to kKeptRoom).
    thread_local ReadBuffer buffer;
    buffer.bytes.clear();
    buffer.pos = 0;
    buffer.timeout = kReplySeconds;  // set when the connection was made
    struct Trim {
      ~Trim() {
        if (buffer.bytes.capacity() > kKeptRoom) std::string().swap(buffer.bytes);
      }
    } trim;
    for (;;) {
      Frame f;  // its header; the body is looked at in the buffer
      std::string_view bytes;
      const bool read = read_frame_view(fd, &buffer, &f, &bytes, kReplySeconds);
      const ReplyReader::Step step = read ? reader.Take(f.flags, f.word2, bytes) : ReplyReader::kBad;
      if (step == ReplyReader::kBad) {
        // Written whole, the request may have been run: never sent again.
        close(fd);
        return BadGateway();
      }
      if (step == ReplyReader::kDone) {
        // Bytes past the reply were not asked for: the connection is not
        // used again.
        if (!buffer.Empty()) {
          close(fd);
        } else {
          Give(fd);
        }
        return reader.Finish();
      }
    }
  }
}

// ---------------------------------------------------------------------------

LogSender::LogSender(std::uint32_t addr, std::uint16_t port, const Cipher* cipher, std::size_t limit,
                     std::chrono::milliseconds gather, std::size_t bytes)
    : addr_(addr),
      port_(port),
      cipher_(cipher),
      limit_(limit),
      gather_(gather),
      byte_limit_(bytes),
      thread_([this] { Run(); }) {}

LogSender::~LogSender() { Stop(); }

void LogSender::Add(std::string record) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (queue_.size() + in_flight_ >= limit_ || (bytes_ != 0 && bytes_ + record.size() > byte_limit_)) {
      if (dropped_++ == 0) {
        std::fprintf(
            stderr, "tqwebfront: HTTP log records waiting for the engine: %zu (%zu bytes); new ones are dropped\n",
            queue_.size() + in_flight_, bytes_);
      }
      return;
    }
    bytes_ += record.size();
    queue_.push_back(std::move(record));
    // Only a sender waiting for a first record is woken; while it gathers,
    // records are only queued.
    wake = idle_wait_;
    idle_wait_ = false;
  }
  if (wake) cv_.notify_one();
}

std::size_t LogSender::Waiting() {
  std::lock_guard<std::mutex> g(mu_);
  return queue_.size() + in_flight_;
}

void LogSender::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void LogSender::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  bool gathered = false;  // the records that wait were gathered after the last write
  for (;;) {
    if (!gathered) {
      if (queue_.empty() && !stopping_) {
        idle_wait_ = true;
        cv_.wait(lock, [this] { return !queue_.empty() || stopping_; });
        idle_wait_ = false;
      }
      if (!stopping_) cv_.wait_for(lock, gather_, [this] { return stopping_; });
    }
    gathered = false;
    if (queue_.empty()) {
      if (stopping_) break;
      continue;
    }
    // The batch's list goes back as the next queue's (its room kept), so
    // that queueing a record seldom grows a list.
    std::vector<std::string> batch;
    batch.swap(spare_);
    batch.clear();
    batch.swap(queue_);
    in_flight_ = batch.size();
    lock.unlock();
    const std::size_t written = Write(batch);
    lock.lock();
    in_flight_ = 0;
    for (std::size_t i = 0; i < written; ++i) bytes_ -= batch[i].size();
    if (written == batch.size()) {
      batch.clear();
      spare_.swap(batch);
      if (dropped_ != 0) {
        std::fprintf(stderr, "tqwebfront: HTTP log records dropped while the engine took none: %zu\n", dropped_);
        dropped_ = 0;
      }
      // The next records are gathered right away: while they keep coming,
      // the sender goes round on its own and no request wakes it.
      if (!stopping_) {
        cv_.wait_for(lock, gather_, [this] { return stopping_; });
        gathered = true;
      }
      continue;
    }
    // The rest goes first on the next try.
    queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin() + std::ptrdiff_t(written)),
                  std::make_move_iterator(batch.end()));
    if (stopping_) {
      std::fprintf(stderr, "tqwebfront: HTTP log records not sent, the engine cannot be reached: %zu\n",
                   queue_.size());
      queue_.clear();
      bytes_ = 0;
      break;
    }
    cv_.wait_for(lock, kLogRetry, [this] { return stopping_; });
  }
  if (dropped_ != 0) std::fprintf(stderr, "tqwebfront: HTTP log records dropped: %zu\n", dropped_);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::size_t LogSender::Write(const std::vector<std::string>& batch) {
  // All frames in one buffer; ends[i] is where record i's frame ends.
  std::string bytes;
  std::vector<std::size_t> ends;
  ends.reserve(batch.size());
  if (cipher_ == nullptr) {
    std::size_t size = 0;
    for (const std::string& record : batch) size += 16 + record.size();
    bytes.reserve(size);
  }
  for (const std::string& record : batch) {
    (void)encode_frame(cipher_, kLogRecord, 0, record, &bytes);  // a record that fails is passed over
    ends.push_back(bytes.size());
  }
  std::size_t from = 0;  // bytes written whole (frames up to there)
  // The kept connection first; when it fails, one new one.
  for (int attempt = 0; attempt < 2 && from < bytes.size(); ++attempt) {
    if (fd_ >= 0 && !still_open(fd_)) {
      close(fd_);
      fd_ = -1;
    }
    const bool fresh = fd_ < 0;
    if (fresh) fd_ = connect_engine(addr_, port_, SO_SNDTIMEO, kLogSendSeconds);
    if (fd_ < 0) break;
    const std::string rest = bytes.substr(from);
    const std::size_t n = write_all(fd_, rest);
    if (n == rest.size()) {
      from = bytes.size();
      break;
    }
    // Lost meanwhile: a frame cut short is sent again whole.
    close(fd_);
    fd_ = -1;
    std::size_t whole = from;
    for (std::size_t end : ends) {
      if (end <= from + n) whole = end;
    }
    from = whole;
    if (fresh) break;
  }
  std::size_t written = 0;
  while (written < ends.size() && ends[written] <= from) ++written;
  return written;
}

// ---------------------------------------------------------------------------

ServerSettings FrontSettings() {
  return {kMaxConnections, kIdleTimeout, kMaxPerAddress, kRequestTimeout, kWorkers, kEngineTimeout};
}

namespace {

// A field name is a token (RFC 9110 5.1, 5.6.2): no whitespace before the
// colon, nothing but token characters.
bool is_token(const std::string& name) {
  if (name.empty()) return false;
  for (char ch : name) {
    const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!alnum && (ch == '\0' || std::strchr("!#$%&'*+-.^_`|~", ch) == nullptr)) return false;
  }
  return true;
}

// A Host value or the authority of an absolute target (RFC 9112 3.2,
// RFC 3986 3.2.2): a host (a name or IPv4 address of unreserved bytes,
// %-escapes and sub-delims, or an address in brackets), then ':' and
// digits if a port is given; empty as well.  No user information, blank or
// path.
bool is_authority(std::string_view a) {
  std::size_t i = 0;
  if (!a.empty() && a.front() == '[') {
    const std::size_t close = a.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (i = 1; i < close; ++i) {
      const char c = a[i];
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && (c == '\0' || std::strchr(":.-_~!$&'()*+,;=", c) == nullptr)) return false;
    }
    i = close + 1;
  } else {
    for (; i < a.size() && a[i] != ':'; ++i) {
      const char c = a[i];
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (c == '%') {
        if (i + 2 >= a.size() || hex_digit(a[i + 1]) < 0 || hex_digit(a[i + 2]) < 0) return false;
        i += 2;
      } else if (!alnum && (c == '\0' || std::strchr("-._~!$&'()*+,;=", c) == nullptr)) {
        return false;
      }
    }
  }
  if (i == a.size()) return true;
  if (a[i] != ':') return false;
  for (++i; i < a.size(); ++i) {
    if (a[i] < '0' || a[i] > '9') return false;
  }
  return true;
}

// A name with '_' that a peer reading '_' as '-' takes for a field that
// frames the body.
bool framing_alias(std::string_view name) {
  if (name.find('_') == std::string_view::npos) return false;
  char dashed[sizeof "transfer-encoding"];
  if (name.size() >= sizeof dashed) return false;
  for (std::size_t i = 0; i < name.size(); ++i) dashed[i] = name[i] == '_' ? '-' : name[i];
  const std::string_view d(dashed, name.size());
  return lower_equal(d, "transfer-encoding") || lower_equal(d, "content-length");
}

}  // namespace

bool FramingOk(const Request& r, std::string* error) {
  bool te = false;
  std::string length;
  bool has_length = false;
  for (const auto& [name, value] : r.headers) {
    if (!is_token(name)) {
      *error = "malformed header field name";
      return false;
    }
    if (lower_equal(name, "transfer-encoding")) te = true;
    if (!lower_equal(name, "content-length")) continue;
    // A list of equal values counts as one value.
    std::size_t at = 0;
    do {
      std::size_t comma = value.find(',', at);
      std::string item = value.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      const std::size_t b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
      item = b == std::string::npos ? std::string() : item.substr(b, e - b + 1);
      if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos) {
        *error = "malformed Content-Length";
        return false;
      }
      if (has_length && item != length) {
        *error = "differing Content-Length values";
        return false;
      }
      length = item;
      has_length = true;
      at = comma == std::string::npos ? std::string::npos : comma + 1;
    } while (at != std::string::npos);
  }
  if (te && has_length) {
    *error = "both Transfer-Encoding and Content-Length";
    return false;
  }
  return true;
}

int CheckHead(const Request& r, std::string_view version, std::string* error) {
  if (!FramingOk(r, error)) return 400;
  const bool http10 = version == "HTTP/1.0";
  std::size_t hosts = 0, te_lines = 0;
  std::string_view te_line;  // the last Transfer-Encoding line
  // The codings of all Transfer-Encoding lines as one list.
  bool any = false, last_chunked = false, seen_chunked = false, chunked_twice = false, other = false;
  for (const auto& [name, value] : r.headers) {
    if (framing_alias(name)) {
      *error = "a field name with '_' for " +
               std::string(name.size() == 14 ? "Content-Length" : "Transfer-Encoding");
      return 400;
    }
    if (lower_equal(name, "host")) {
      if (!is_authority(value)) {
        *error = "a Host value that is no host";
        return 400;
      }
      ++hosts;
    }
    if (!lower_equal(name, "transfer-encoding")) continue;
    ++te_lines;
    te_line = value;
    std::size_t at = 0;
    for (;;) {
      const std::size_t comma = value.find(',', at);
      std::string_view coding =
          std::string_view(value).substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) {
        const bool chunked = lower_equal(coding, "chunked");
        chunked_twice = chunked_twice || (chunked && seen_chunked);
        seen_chunked = seen_chunked || chunked;
        other = other || !chunked;
        any = true;
        last_chunked = chunked;
      }
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  if (hosts > 1) {
    *error = "more than one Host field";
    return 400;
  }
  if (hosts == 0 && !http10) {
    *error = "no Host field";
    return 400;
  }
  if (te_lines == 0) return 0;
  if (http10) {
    *error = "Transfer-Encoding in an HTTP/1.0 request";
    return 400;
  }
  if (!any || !last_chunked) {
    *error = "the last transfer coding is not chunked";
    return 400;
  }
  if (chunked_twice) {
    *error = "chunked given more than once";
    return 400;
  }
  if (other) {
    *error = "a transfer coding other than chunked";
    return 501;
  }
  // The front frames a body as chunked only when Transfer-Encoding is the
  // one line "chunked" (any case): a list that says the same otherwise
  // (empty elements, several lines) is refused rather than framed.
  if (te_lines != 1 || !lower_equal(te_line, "chunked")) {
    *error = "Transfer-Encoding other than the one line \"chunked\"";
    return 400;
  }
  return 0;
}

bool TakeAbsoluteForm(Request* r, std::string* error) {
  const std::size_t mark = r->uri.find("://");
  if (mark == std::string::npos) return true;
  const std::string_view scheme = std::string_view(r->uri).substr(0, mark);
  if (!lower_equal(scheme, "http") && !lower_equal(scheme, "https")) return true;
  const std::size_t from = mark + 3;
  std::size_t end = r->uri.find_first_of("/?", from);
  if (end == std::string::npos) end = r->uri.size();
  std::string authority = r->uri.substr(from, end - from);
  if (authority.empty() || authority.find('@') != std::string::npos || !is_authority(authority)) {
    *error = authority.empty()                          ? "an absolute target without a host"
             : authority.find('@') != std::string::npos ? "user information in the target"
                                                        : "an absolute target whose host is no host";
    return false;
  }
  std::string rest = r->uri.substr(end);
  if (rest.empty() || rest.front() == '?') rest.insert(0, 1, '/');
  r->uri = std::move(rest);
  // The target's authority is the request's host, whatever Host said.
  bool host = false;
  for (auto& [name, value] : r->headers) {
    if (lower_equal(name, "host")) {
      value = authority;
      host = true;
    }
  }
  if (!host) r->headers.emplace_back("Host", std::move(authority));
  return true;
}

namespace {

// The answers the server writes of its own for heads it cannot read; they
// carry no Content-Type, as before.
constexpr char kMalformedPage[] =
    "<html><head><title>Request malformed</title></head><body>Your HTTP request was syntactically "
    "incorrect.</body></html>";
constexpr char kHeadTooLargePage[] =
    "<html><head><title>Request too big</title></head><body>Your HTTP header was too big for the memory "
    "constraints of this webserver.</body></html>";
constexpr char kVersionPage[] =
    "<html><head><title>Requested HTTP version is not supported</title></head><body>Requested HTTP version is "
    "not supported.</body></html>";

Answer page_answer(int status, const char* page) {
  Answer a;
  a.status = status;
  a.body = page;
  a.headers.emplace_back("Connection", "close");
  return a;
}

Answer refusal(int status, const std::string& reason) {
  Answer a = ErrorAnswer(status, (status == 501 ? "Not implemented: " : "Bad request: ") + reason);
  a.headers.emplace_back("Connection", "close");
  return a;
}

// The first control byte of `s` (CR, LF, NUL, DEL and the others below
// 0x20), HTAB passed over when `tab` says so; npos when there is none.
std::size_t control_at(std::string_view s, bool tab = false) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && !(tab && c == '\t')) || c == 0x7F) return i;
  }
  return std::string_view::npos;
}

// "http://" or "https://" (any case) before the rest of the target.
bool absolute_form(std::string_view target) {
  const std::size_t mark = target.find("://");
  return mark != std::string_view::npos &&
         (lower_equal(target.substr(0, mark), "http") || lower_equal(target.substr(0, mark), "https"));
}

// A byte of a token (RFC 9110 5.6.2).
bool tchar(char c) {
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// The end of the head that starts at `from` (its empty line's last byte + 1),
// or npos; the search starts at `*scanned` and leaves it where it stopped.
std::size_t head_end(std::string_view b, std::size_t from, std::size_t* scanned) {
  std::size_t at = std::max(*scanned, from);
  for (;;) {
    const void* nl = at < b.size() ? std::memchr(b.data() + at, '\n', b.size() - at) : nullptr;
    if (nl == nullptr) {
      *scanned = b.size();
      return std::string_view::npos;
    }
    std::size_t i = std::size_t(static_cast<const char*>(nl) - b.data()) + 1;
    // A line end followed by LF, or CR LF, ends the head.
    if (i < b.size() && b[i] == '\n') return i + 1;
    if (i + 1 < b.size() && b[i] == '\r' && b[i + 1] == '\n') return i + 2;
    if (i >= b.size() || (b[i] == '\r' && i + 1 >= b.size())) {
      *scanned = i - 1;  // looked at again once more bytes are in
      return std::string_view::npos;
    }
    at = i;
  }
}

// The first CR in [at, to) of `b` whose next byte is not LF (one at the
// end of `b` waits for its next byte); npos when there is none.
std::size_t bare_cr(std::string_view b, std::size_t at, std::size_t to) {
  while (at < to) {
    const void* cr = std::memchr(b.data() + at, '\r', to - at);
    if (cr == nullptr) break;
    const std::size_t i = std::size_t(static_cast<const char*>(cr) - b.data());
    if (i + 1 < b.size() && b[i + 1] != '\n') return i;
    at = i + 1;
  }
  return std::string_view::npos;
}

}  // namespace

HeadStep ParseHead(std::string_view b, std::size_t* scanned, Head* h, Answer* refused) {
  // Empty lines (CR LF or LF) before the request line are passed over; a
  // CR without its LF there is no line end.
  std::size_t from = 0;
  for (;;) {
    if (from < b.size() && b[from] == '\n') {
      ++from;
    } else if (from + 1 < b.size() && b[from] == '\r' && b[from + 1] == '\n') {
      from += 2;
    } else {
      break;
    }
  }
  if (from == b.size() || (from + 1 == b.size() && b[from] == '\r')) {
    if (b.size() <= kMaxHead) return HeadStep::kMore;
    *refused = page_answer(431, kHeadTooLargePage);
    return HeadStep::kBad;
  }
  if (b[from] == '\r') {
    *refused = refusal(400, "a CR without its LF before the request line");
    return HeadStep::kBad;
  }
  // A CR without its LF is refused as soon as it is seen (within the
  // largest head), whether or not the head has ended: a head that holds one
  // is answered at once, whichever way its bytes arrive.
  const std::size_t looked = std::max(*scanned, from);
  const std::size_t end = head_end(b, from, scanned);
  const std::size_t limit = std::min(end == std::string_view::npos ? b.size() : end, from + kMaxHead);
  if (bare_cr(b, end == std::string_view::npos && looked > from ? looked - 1 : from, limit) !=
      std::string_view::npos) {
    *refused = refusal(400, "a CR without its LF in the head");
    return HeadStep::kBad;
  }
  if (end == std::string_view::npos) {
    if (b.size() - from > kMaxHead) {
      *refused = page_answer(431, kHeadTooLargePage);
      return HeadStep::kBad;
    }
    return HeadStep::kMore;
  }
  if (end - from > kMaxHead) {
    *refused = page_answer(431, kHeadTooLargePage);
    return HeadStep::kBad;
  }
  *h = Head();
  h->size = end;
  Request& r = h->request;
  // The lines, their CR before LF dropped.
  std::size_t at = from;
  auto next_line = [&](std::string_view* line) {
    const std::size_t nl = b.find('\n', at);
    std::size_t e = nl;
    if (e > at && b[e - 1] == '\r') --e;
    *line = b.substr(at, e - at);
    at = nl + 1;
  };
  std::string_view line;
  next_line(&line);
  if (control_at(line) != std::string_view::npos || line.find("  ") != std::string_view::npos) {
    *refused = refusal(400, "a control byte or a stray blank in the request line");
    return HeadStep::kBad;
  }
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1 ||
      line.find(' ', sp2 + 1) != std::string_view::npos) {
    *refused = page_answer(400, kMalformedPage);
    return HeadStep::kBad;
  }
  const std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                         version = line.substr(sp2 + 1);
  for (char c : method) {
    if (!tchar(c)) {
      *refused = page_answer(400, kMalformedPage);
      return HeadStep::kBad;
    }
  }
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !digit(version[5]) || version[6] != '.' ||
      !digit(version[7])) {
    *refused = page_answer(400, kMalformedPage);
    return HeadStep::kBad;
  }
  if (version[5] != '1') {
    *refused = page_answer(505, kVersionPage);
    return HeadStep::kBad;
  }
  h->version = version[7] == '0' ? "HTTP/1.0" : "HTTP/1.1";
  // The front makes no tunnels.
  if (method == "CONNECT") {
    *refused = refusal(501, "CONNECT");
    return HeadStep::kBad;
  }
  // Origin-form, absolute-form (made origin-form below) or, for OPTIONS
  // alone, "*".
  if (target.front() != '/' && !(target == "*" && method == "OPTIONS") && !absolute_form(target)) {
    *refused = refusal(400, "a request target that is no path");
    return HeadStep::kBad;
  }
  r.method.assign(method);
  r.uri.assign(target);
  for (;;) {
    next_line(&line);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      *refused = refusal(400, "a folded header line");
      return HeadStep::kBad;
    }
    if (control_at(line, true) != std::string_view::npos) {
      *refused = refusal(400, "a control byte in a header field");
      return HeadStep::kBad;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      *refused = page_answer(400, kMalformedPage);
      return HeadStep::kBad;
    }
    // The blanks around the value are no part of it.
    std::size_t v = colon + 1, e = line.size();
    while (v < e && (line[v] == ' ' || line[v] == '\t')) ++v;
    while (e > v && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(v, e - v)));
  }
  std::string error;
  if (const int status = CheckHead(r, h->version, &error); status != 0) {
    *refused = refusal(status, error);
    return HeadStep::kBad;
  }
  if (!TakeAbsoluteForm(&r, &error)) {
    *refused = refusal(400, error);
    return HeadStep::kBad;
  }
  for (const auto& [name, value] : r.headers) {
    if (lower_equal(name, "transfer-encoding")) {
      h->chunked = true;  // CheckHead let only "chunked" pass
    } else if (lower_equal(name, "content-length")) {
      // Digits (FramingOk), equal where listed: the first item counts.
      std::uint64_t n = 0;
      for (char c : value) {
        if (c == ',') break;
        if (!digit(c)) continue;
        const std::uint64_t d = std::uint64_t(c - '0');
        if (n > (UINT64_MAX - d) / 10) {
          // No length the front can frame the body by (RFC 9112 6.3).
          *refused = refusal(400, "a Content-Length past 64 bits");
          return HeadStep::kBad;
        }
        n = n * 10 + d;
      }
      h->length = n;
    }
  }
  return HeadStep::kDone;
}

ChunkedBody::Step ChunkedBody::Take(std::string_view b, std::size_t* used, std::string* out, std::size_t limit) {
  // A size line or a trailer line longer than this is refused.
  constexpr std::size_t kMaxLine = 4096;
  std::size_t i = 0;
  auto done = [&](Step s) {
    *used = i;
    return s;
  };
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (i < b.size()) {
    const char c = b[i];
    const auto u = static_cast<unsigned char>(c);
    if (state_ != kData) {
      // Every line but the data's is counted and looked at a byte at a time.
      ++i;
      if (state_ < kTrailer ? ++line_ > kMaxLine : ++trailer_ > kMaxHead) return done(kBad);
    }
    switch (state_) {
      case kSize: {
        const int d = hex_digit(c);
        if (d >= 0) {
          if (left_ > (UINT64_MAX >> 4)) return done(kTooLarge);
          left_ = left_ * 16 + std::uint64_t(d);
          digits_ = true;
          break;
        }
        if (!digits_) return done(kBad);
        blank_ = false;
        state_ = kExtension;
        [[fallthrough]];
      }
      case kExtension:
        // After the size or an extension: blanks, then ';' or the line end.
        if (blank(c)) {
          blank_ = true;
        } else if (c == ';') {
          state_ = kExtName;
        } else if (c == '\r' && !blank_) {
          state_ = kSizeEnd;
        } else {
          return done(kBad);
        }
        break;
      case kExtName:
        // A token, after blanks that may follow the ';'.
        if (tchar(c)) {
          state_ = kExtNameRest;
        } else if (!blank(c)) {
          return done(kBad);
        }
        break;
      case kExtNameRest:
        if (tchar(c)) break;
        if (c == '=') {
          state_ = kExtValue;
        } else if (c == ';') {
          state_ = kExtName;
        } else if (c == '\r') {
          state_ = kSizeEnd;
        } else if (blank(c)) {
          state_ = kExtAfterName;
        } else {
          return done(kBad);
        }
        break;
      case kExtAfterName:
        if (c == '=') {
          state_ = kExtValue;
        } else if (c == ';') {
          state_ = kExtName;
        } else if (!blank(c)) {
          return done(kBad);
        }
        break;
      case kExtValue:
        // A token or a quoted string, after blanks that may follow the '='.
        if (c == '"') {
          state_ = kExtQuoted;
        } else if (tchar(c)) {
          state_ = kExtToken;
        } else if (!blank(c)) {
          return done(kBad);
        }
        break;
      case kExtToken:
        if (tchar(c)) break;
        blank_ = false;
        state_ = kExtension;
        if (blank(c)) {
          blank_ = true;
        } else if (c == ';') {
          state_ = kExtName;
        } else if (c == '\r') {
          state_ = kSizeEnd;
        } else {
          return done(kBad);
        }
        break;
      case kExtQuoted:
        if (c == '"') {
          blank_ = false;
          state_ = kExtension;
        } else if (c == '\\') {
          state_ = kExtEscape;
        } else if ((u < 0x20 && c != '\t') || u == 0x7F) {
          return done(kBad);
        }
        break;
      case kExtEscape:
        if ((u < 0x20 && c != '\t') || u == 0x7F) return done(kBad);
        state_ = kExtQuoted;
        break;
      case kSizeEnd:
        if (c != '\n') return done(kBad);
        line_ = 0;
        digits_ = false;
        // A chunk that cannot fit is over the limit from its size line on.
        if (left_ > limit - std::min(limit, out->size())) over_ = true;
        state_ = left_ == 0 ? kTrailer : kData;
        break;
      case kData: {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(left_, b.size() - i));
        if (!over_ && out->size() + n <= limit) {
          out->append(b.data() + i, n);
        } else {
          over_ = true;
        }
        i += n;
        left_ -= n;
        if (left_ == 0) state_ = kDataEnd;
        break;
      }
      case kDataEnd:
        // The data ends in CR LF.
        if (c != '\r') return done(kBad);
        state_ = kDataEndLf;
        break;
      case kDataEndLf:
        if (c != '\n') return done(kBad);
        line_ = 0;
        state_ = kSize;
        break;
      case kTrailer:
        // A trailer field line (a name, ':' and a value, as in the head) or
        // the empty line that ends the body; like every line of the body,
        // each ends in CR LF.
        if (c == '\r') {
          state_ = kLastLf;
        } else if (tchar(c)) {
          state_ = kTrailerName;
        } else {
          return done(kBad);  // a blank (a folded line) or a byte no name holds
        }
        break;
      case kTrailerName:
        if (c == ':') {
          state_ = kTrailerValue;
        } else if (!tchar(c)) {
          return done(kBad);
        }
        break;
      case kTrailerValue:
        if (c == '\r') {
          state_ = kTrailerLf;
        } else if ((u < 0x20 && c != '\t') || u == 0x7F) {
          return done(kBad);
        }
        break;
      case kTrailerLf:
        if (c != '\n') return done(kBad);
        state_ = kTrailer;
        break;
      case kLastLf:
        if (c != '\n') return done(kBad);
        return done(kDone);
    }
  }
  return done(kMore);
}

Answer Front::Serve(Request r) {
  Served s;
  s.request = std::move(r);
  if (!Before(&s)) {
    s.answer = pool_.Exchange(s.body);
    s.from_engine = true;
    // An informational status is no answer.
    if (s.answer.status < 200) s.answer = BadGateway();
  }
  After(&s);
  return std::move(s.answer);
}

bool Front::Before(Served* s) {
  s->start = std::chrono::steady_clock::now();
  Request& r = s->request;
  // Where a plug-in asks the server's callbacks, the front asks them too:
  // a header whose callback answers n >= 0 with a text gets that text as
  // its value; -1 leaves it as it is.  One buffer serves every header; the
  // buffers handed to the callbacks live on the stack, and the copy of a
  // value is this thread's, kept from request to request.
  char header_buffer[4096];
  thread_local std::string copy;
  for (auto& [name, value] : r.headers) {
    char* out = nullptr;
    char* extra = nullptr;
    header_buffer[0] = '\0';
    copy.assign(value.data(), value.size() + 1);  // with its terminating zero
    const int n = tqclientheadercallback(name.c_str(), copy.data(), int(copy.size()), header_buffer,
                                         int(sizeof header_buffer), &out, &extra);
    if (n >= 0 && out != nullptr) value.assign(out, std::size_t(n));
  }
  // Posted data that the callback takes (a result other than 0) is not
  // passed on.
  if (!r.posted.empty()) {
    std::string type;
    for (const auto& [name, value] : r.headers) {
      if (lower_equal(name, "content-type")) type = value;
    }
    if (tqclientpostcallback(r.uri.c_str(), type.c_str(), r.posted.data(), int(r.posted.size())) != 0) {
      r.posted.clear();
    }
  }
  std::string error;
  if (!BuildRequestBody(r, &s->body, &error)) {
    // A refused request ends its connection.
    s->answer = ErrorAnswer(400, "Bad request: " + error);
    s->answer.headers.emplace_back("Connection", "close");
    return true;
  }
  // A request callback that answers n >= 0 serves the request itself with
  // the n bytes it hands back (header lines, an empty line, the page).
  char* out = nullptr;
  const int n = tqclientreqcallback(s->body.data(), int(s->body.size()), &out);
  if (n >= 0 && out != nullptr) {
    s->answer = parse_reply(std::string(out, std::size_t(n)));
    return true;
  }
  return false;
}

void Front::After(Served* s) {
  Shape(s);
  Record(*s, s->answer.body.size());
}

void Front::Shape(Served* s) {
  const Request& r = s->request;
  Answer& a = s->answer;
  if (s->from_engine && NamesNoComponent(a)) a = NotFound(r.uri);
  request_rec rec{&r};
  // The status callback may change the status through its pointer.
  {
    int status = a.status;
    char buffer[256] = {};
    char* out = nullptr;
    if (tqclientstatuscallback(r.uri.c_str(), &status, buffer, int(sizeof buffer), &out) == 0 && status >= 200 &&
        status <= 599) {
      a.status = status;
    }
  }
  // A user-header callback that answers n >= 0 adds the "Name: value" line
  // it leaves in the buffer.
  {
    const std::size_t count = a.headers.size();
    for (std::size_t i = 0; i < count; ++i) {
      char buffer[1024] = {};
      // Read before a line is added (which may move the list).
      const int n = tqclientuserheadercallback(&rec, a.headers[i].first.c_str(), a.headers[i].second.c_str(),
                                               buffer, int(sizeof buffer));
      if (n < 0 || std::size_t(n) > sizeof buffer) continue;
      const std::string_view line(buffer, std::size_t(n));
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0 || has_break(line)) continue;
      std::size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      a.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(v)));
    }
  }
}

void Front::Record(const Served& s, std::size_t bytes) {
  const Request& r = s.request;
  const Answer& a = s.answer;
  request_rec rec{&r};
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s.start);
  std::string record = LogRecord(r.method, std::string_view(r.uri).substr(0, r.uri.find('?')), a.status, bytes,
                                 std::uint32_t(ms.count()));
  // The log callback may add fields of its own (n > 0 bytes of its text).
  {
    char buffer[1024] = {};
    char* text = nullptr;
    char* extra = nullptr;
    const int n = tqclientlogcallback(&rec, &text, buffer, &extra);
    if (n > 0 && text != nullptr) {
      const std::string_view add(text, std::size_t(n));
      if (add.find('\0') == std::string_view::npos) record.insert(record.size() - 1, add);
    }
  }
  log_.Add(std::move(record));
}

}  // namespace tqweb
