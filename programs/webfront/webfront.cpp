// The web front's pieces (webfront.h): frame codec, cipher, request body,
// log record, log sender and the front's steps before and after the
// engine.  Its own HTTP/1.1 reading of what clients send is in head.cpp
// (the request head and its rules) and chunked.cpp (the chunked body), the
// reply reader in reply.cpp, and the event loops that serve the sockets in
// server.cpp and client.cpp.
#include "webfront.h"
#include "webfront_internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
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
#include "programs/engine/tqenginecrypt.h"
#include "core/log/httplogtext.h"
#include "core/logcli/tqlogclient.h"
#include "tqlockguard.h"
#include "tqtcp.h"

// The request record the plug-in callbacks are handed; they never look
// into it.
struct request_rec {
  const tqweb::Request* request;
};

namespace tqweb {

namespace internal {

constexpr int kLogSendSeconds = 30;  // longest wait of the log sender's writes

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

// A byte of a token (RFC 9110 5.6.2).
bool tchar(char c) {
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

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

// ---------------------------------------------------------------------------

LogSender::LogSender(std::uint32_t addr, std::uint16_t port, const Cipher* cipher, std::size_t limit,
                     std::chrono::milliseconds gather, std::size_t bytes, std::chrono::seconds keep)
    : addr_(addr),
      port_(port),
      cipher_(cipher),
      limit_(limit),
      gather_(gather),
      byte_limit_(bytes),
      keep_(keep),
      thread_([this] { Run(); }) {}

LogSender::~LogSender() { Stop(); }

void LogSender::Add(std::string record) {
  bool wake = false;
  {
    TQLockGuard hold(mu_);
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
  TQLockGuard hold(mu_);
  return queue_.size() + in_flight_;
}

void LogSender::Hold() {
  TQLockGuard hold(mu_);
  // A sender stopping or stopped has written its last records.
  if (stopping_ || !thread_.joinable()) return;
  hold_asked_ = true;
  // A batch being written holds its connection open, and keeps it after;
  // an engine that is slow to read it does not hold the front's stop here.
  if (in_flight_ != 0) return;
  cv_.notify_one();
  while (!held_) mu_.Wait(held_cv_);
}

void LogSender::Stop() {
  {
    TQLockGuard hold(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void LogSender::WaitStopping(std::chrono::milliseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  while (!stopping_ && !HoldDue() && mu_.WaitUntil(cv_, until) == std::cv_status::no_timeout) {
  }
}

void LogSender::DropStale() {
  if (fd_ >= 0 && (std::chrono::steady_clock::now() - used_ > keep_ || !still_open(fd_))) {
    close(fd_);
    fd_ = -1;
  }
}

bool LogSender::Connect() {
  if (fd_ < 0) {
    fd_ = connect_engine(addr_, port_, SO_SNDTIMEO, kLogSendSeconds);
    used_ = std::chrono::steady_clock::now();
  }
  return fd_ >= 0;
}

void LogSender::Run() {
  TQLockGuard hold(mu_);
  bool gathered = false;  // the records that wait were gathered after the last write
  for (;;) {
    if (HoldDue()) {
      // Only this thread uses the connection.  Opening it sends nothing:
      // the engine sees a peer that waits, as after any batch.
      hold.Unlock();
      DropStale();
      (void)Connect();
      hold.Lock();
      held_ = true;
      held_cv_.notify_all();
    }
    if (!gathered) {
      if (queue_.empty() && !stopping_) {
        idle_wait_ = true;
        while (queue_.empty() && !stopping_ && !HoldDue()) mu_.Wait(cv_);
        idle_wait_ = false;
        if (HoldDue()) continue;
      }
      if (!stopping_) WaitStopping(gather_);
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
    hold.Unlock();
    const std::size_t written = Write(batch);
    hold.Lock();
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
        WaitStopping(gather_);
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
    WaitStopping(kLogRetry);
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
    DropStale();
    const bool fresh = fd_ < 0;
    if (!Connect()) break;
    const std::string rest = bytes.substr(from);
    const std::size_t n = write_all(fd_, rest);
    if (n == rest.size()) {
      from = bytes.size();
      used_ = std::chrono::steady_clock::now();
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
