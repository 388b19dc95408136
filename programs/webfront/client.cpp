// A client connection of the front's server: its requests read as they
// arrive (the head, then the body, within the server's limits), each passed
// to the engine through its loop, and its answers written, whole or as the
// engine's reply streams.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

#include "server.h"
#include "tqonexit.h"

namespace tqweb {

using namespace internal;

namespace {

const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 306: return "Switch Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "Unknown";
  }
}

// Whether a comma-separated list of tokens holds `token` (any case).
bool has_token(std::string_view list, const char* token) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = list.find(',', at);
    std::string_view t = list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (lower_equal(t, token)) return true;
    if (comma == std::string_view::npos) return false;
    at = comma + 1;
  }
}

}  // namespace

void Client::Event(std::uint32_t events) {
  if (state_ == kClosed) return;
  if ((events & EPOLLERR) != 0) {
    Close(state_ == kBody || (state_ == kHead && in_pos_ < in_.size()));
    return;
  }
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) != 0) can_read_ = true;
  if ((events & (EPOLLRDHUP | EPOLLHUP)) != 0) peer_closed_ = true;
  Progress();
}

bool Client::ReadMore() {
  if (in_pos_ == in_.size()) {
    in_.clear();
    in_pos_ = 0;
    scanned_ = 0;
    if (in_.capacity() > kKeptRoom) std::string().swap(in_);
  } else if (in_pos_ > 0) {
    in_.erase(0, in_pos_);
    scanned_ = scanned_ > in_pos_ ? scanned_ - in_pos_ : 0;
    in_pos_ = 0;
  }
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      in_.append(chunk, std::size_t(n));
      // A short read took all there was; no event comes for an end that
      // arrived with the bytes, so one seen is read on to.
      if (std::size_t(n) < sizeof chunk && !peer_closed_) can_read_ = false;
      active_ = loop_->now();
      return true;
    }
    if (n == 0) {
      eof_ = true;
      can_read_ = false;
      return true;
    }
    if (errno == EINTR) continue;
    can_read_ = false;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    Close(state_ == kBody || (state_ == kHead && in_pos_ < in_.size()));
    return false;
  }
}

void Client::Progress() {
  // A streamed reply's progress may read the engine, which passes bytes on
  // here: that is left to this loop.
  if (busy_) return;
  busy_ = true;
  TQOnExit done([this] { busy_ = false; });
  while (state_ != kClosed) {
    Next next = kWait;
    switch (state_) {
      case kHead: next = ProgressHead(); break;
      case kBody: next = ProgressBody(); break;
      case kEngine: return;
      case kWrite: next = ProgressWrite(); break;
      case kStream: next = ProgressStream(); break;
      case kLinger: next = ProgressLinger(); break;
      case kClosed: return;
    }
    if (next == kWait || (next == kRead && !ReadOn())) return;
  }
}

Client::Next Client::ProgressHead() {
  if (in_pos_ == in_.size()) return kRead;
  tqweb::Answer refused;
  const std::string_view bytes = std::string_view(in_).substr(in_pos_);
  std::size_t seen = scanned_ > in_pos_ ? scanned_ - in_pos_ : 0;
  const HeadStep step = ParseHead(bytes, &seen, &head_, &refused);
  scanned_ = in_pos_ + seen;
  if (step == HeadStep::kBad) {
    // The bytes that follow cannot be told apart from a further
    // request: the connection ends with this answer.
    in_pos_ = in_.size();
    Answer(refused);
    return kOn;
  }
  if (step == HeadStep::kMore) return kRead;
  in_pos_ += head_.size;
  scanned_ = in_pos_;
  http10_ = head_.version == "HTTP/1.0";
  bool close = false, keep = false;
  for (const auto& [name, value] : head_.request.headers) {
    if (lower_equal(name, "connection")) {
      close = close || has_token(value, "close");
      keep = keep || has_token(value, "keep-alive");
    }
  }
  keep_alive_ = !close && (!http10_ || keep);
  chunks_ = ChunkedBody();
  left_ = head_.chunked ? 0 : head_.length;
  continue_due_ = false;
  if (left_ > kMaxPosted) {
    // Refused before the body is asked for or read.
    RefuseBody();
    return kOn;
  }
  if (!http10_ && (head_.chunked || left_ != 0)) {
    for (const auto& [name, value] : head_.request.headers) {
      if (lower_equal(name, "expect") && lower_equal(value, "100-continue")) continue_due_ = true;
    }
  }
  state_ = kBody;
  return kOn;
}

Client::Next Client::ProgressBody() {
  const std::string_view bytes = std::string_view(in_).substr(in_pos_);
  std::string& posted = head_.request.posted;
  bool whole = false;
  if (head_.chunked) {
    std::size_t used = 0;
    const ChunkedBody::Step step = chunks_.Take(bytes, &used, &posted, kMaxPosted);
    in_pos_ += used;
    if (step == ChunkedBody::kBad || step == ChunkedBody::kTooLarge) {
      in_pos_ = in_.size();
      tqweb::Answer a;
      a.status = step == ChunkedBody::kBad ? 400 : 413;
      a.body = step == ChunkedBody::kBad
                   ? "<html><head><title>Request malformed</title></head><body>Your HTTP chunked encoding was "
                     "syntactically incorrect.</body></html>"
                   : "<html><head><title>Request content too large</title></head><body>The chunk size used in "
                     "your HTTP chunked encoded request is too large.</body></html>";
      a.headers.emplace_back("Connection", "close");
      Answer(a);
      return kOn;
    }
    if (chunks_.over()) {
      // Refused once its data passes the limit, not read on to its end.
      RefuseBody();
      return kOn;
    }
    whole = step == ChunkedBody::kDone;
  } else {
    // Within kMaxPosted: the head's length was checked.
    const std::size_t n = std::size_t(std::min<std::uint64_t>(left_, bytes.size()));
    posted.append(bytes.data(), n);
    in_pos_ += n;
    left_ -= n;
    whole = left_ == 0;
  }
  if (whole) {
    Dispatch();
    return kOn;
  }
  if (continue_due_ && !eof_) {
    continue_due_ = false;
    if (in_pos_ == in_.size()) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)send(fd_, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
    }
  }
  return kRead;
}

bool Client::ReadOn() {
  if (eof_) {
    Close(state_ == kBody || in_pos_ < in_.size());
    return false;
  }
  return can_read_ && ReadMore();
}

Client::Next Client::ProgressWrite() { return Flush() ? kOn : kWait; }

Client::Next Client::ProgressStream() {
  if (!WriteOut()) return kWait;
  if (stream_ended_ || broken_) {
    Written();
    return kOn;
  }
  // All written: the engine's next bytes, when it holds them back.
  if (engine_ != nullptr && engine_->can_read && !engine_->reading) {
    engine_->Read();
    return kOn;
  }
  return kWait;
}

Client::Next Client::ProgressLinger() {
  // What the client still sends is read and dropped until it ends (a few
  // seconds and kMaxLinger bytes at most).
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0 && (lingered_ += std::size_t(n)) <= kMaxLinger) continue;
    if (n > 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kWait;
    Close(false);
    return kWait;
  }
  Close(false);
  return kWait;
}

void Client::Dispatch() {
  state_ = kEngine;
  attempt_ = 0;
  served_ = Served();
  served_.request = std::move(head_.request);
  head_ = Head();
  if (loop_->front()->Before(&served_)) {
    loop_->front()->After(&served_);
    Answer(served_.answer);
    return;
  }
  loop_->ToEngine(this);
}

// A body over kMaxPosted is refused as soon as that is known (RFC 9110
// 10.1.1, 15.5.14): a Content-Length over it at the end of the head, before
// a "100 Continue" asks for the body and before a byte of it is read; a
// chunked body once its data passes it.  The request goes no further and
// leaves no log record; as every refusal, the answer ends the connection,
// and what the client still sends meanwhile is read and dropped for a
// moment (kLinger, at most kMaxLinger bytes) so that the answer is not lost
// to a reset.
void Client::RefuseBody() {
  in_pos_ = in_.size();
  continue_due_ = false;
  served_ = Served();
  served_.request = std::move(head_.request);
  head_ = Head();
  served_.answer = ErrorAnswer(413, "Payload too large");
  served_.answer.headers.emplace_back("Connection", "close");
  Answer(served_.answer);
}

void Client::Answer(tqweb::Answer& a) {
  // An informational status is never a final answer (one a callback made).
  if (a.status < 200) a = BadGateway();
  // Our own refusals ask for the end of the connection with a Connection
  // field; that line is written in its place below, after the Date.
  bool asked_close = false;
  for (const auto& [name, value] : a.headers) {
    if (lower_equal(name, "connection")) asked_close = asked_close || has_token(value, "close");
  }
  const std::string& method = served_.request.method;
  // A successful CONNECT's page has no length: the end of the connection
  // ends it.
  const bool tunnel = method == "CONNECT" && a.status >= 200 && a.status < 300;
  close_after_ = close_after_ || asked_close || !keep_alive_ || tunnel || loop_->stopping();
  // 204 and 304 carry no page, whatever the engine wrote (as HEAD).
  const bool no_content = a.status == 204 || a.status == 304;
  PutHead(a, tunnel ? kUntilClose : no_content ? kNoLength : kLength, tunnel);
  if (method == "HEAD" || no_content) {
    out_body_.clear();
  } else {
    out_body_ = std::move(a.body);
  }
  out_pos_ = 0;
  state_ = kWrite;
}

void Client::PutHead(const tqweb::Answer& a, Framing framing, bool tunnel) {
  bool has_date = false;
  for (const auto& [name, value] : a.headers) {
    if (lower_equal(name, "date")) has_date = true;
  }
  out_head_.clear();
  out_head_.append("HTTP/1.1 ");
  char digits[24];
  out_head_.append(digits, std::size_t(std::to_chars(digits, digits + sizeof digits, a.status).ptr - digits));
  out_head_.push_back(' ');
  out_head_.append(Reason(a.status)).append("\r\n");
  if (!has_date) out_head_.append("Date: ").append(loop_->Date()).append("\r\n");
  if (close_after_ && !tunnel) {
    out_head_.append("Connection: close\r\n");
  } else if (!close_after_ && http10_) {
    out_head_.append("Connection: Keep-Alive\r\n");
  }
  for (const auto& [name, value] : a.headers) {
    if (lower_equal(name, "connection")) continue;
    out_head_.append(name).append(": ").append(value).append("\r\n");
  }
  if (framing == kLength) {
    out_head_.append("Content-Length: ");
    out_head_.append(digits,
                     std::size_t(std::to_chars(digits, digits + sizeof digits, a.body.size()).ptr - digits));
    out_head_.append("\r\n");
  } else if (framing == kChunked) {
    out_head_.append("Transfer-Encoding: chunked\r\n");
  }
  out_head_.append("\r\n");
}

void Client::Begin(tqweb::Answer& a) {
  bool asked_close = false;
  for (const auto& [name, value] : a.headers) {
    if (lower_equal(name, "connection")) asked_close = asked_close || has_token(value, "close");
  }
  const std::string& method = served_.request.method;
  const bool tunnel = method == "CONNECT" && a.status >= 200 && a.status < 300;
  const bool no_content = a.status == 204 || a.status == 304;
  const bool head_only = method == "HEAD";
  drop_page_ = head_only || no_content;
  // HTTP/1.1 gets the page in chunks; HTTP/1.0 until the connection ends.
  chunked_ = !tunnel && !http10_ && !no_content;
  close_after_ = close_after_ || asked_close || !keep_alive_ || tunnel || loop_->stopping() ||
                 (!drop_page_ && !chunked_);
  PutHead(a, chunked_ ? kChunked : no_content || head_only ? kNoLength : kUntilClose, tunnel);
  out_body_.clear();
  out_pos_ = 0;
  streaming_ = true;
  held_nul_ = false;
  stream_ended_ = false;
  broken_ = false;
  streamed_ = 0;
  state_ = kStream;
  Put(a.body);
}

void Client::Put(std::string_view bytes) {
  if (bytes.empty()) return;
  // One NUL at the very end of a reply is the end of a text page: the last
  // byte, when a NUL, waits for what follows.
  const bool nul = held_nul_;
  held_nul_ = bytes.back() == '\0';
  if (held_nul_) bytes.remove_suffix(1);
  const std::size_t size = bytes.size() + (nul ? 1 : 0);
  streamed_ += size;
  if (drop_page_ || size == 0 || state_ == kClosed) return;
  // What the client took goes from the front of the buffers.
  if (out_pos_ >= out_head_.size()) {
    out_body_.erase(0, out_pos_ - out_head_.size());
    out_head_.clear();
  } else if (out_pos_ > 0) {
    out_head_.erase(0, out_pos_);
  }
  out_pos_ = 0;
  if (chunked_) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, size, 16).ptr;
    out_body_.append(digits, std::size_t(end - digits)).append("\r\n");
  }
  if (nul) out_body_.push_back('\0');
  out_body_.append(bytes.data(), bytes.size());
  if (chunked_) out_body_.append("\r\n");
}

void Client::End() {
  stream_ended_ = true;
  held_nul_ = false;  // the reply's last NUL
  if (!chunked_ || drop_page_ || state_ == kClosed) return;
  if (out_pos_ >= out_head_.size()) {
    out_body_.erase(0, out_pos_ - out_head_.size());
    out_head_.clear();
    out_pos_ = 0;
  }
  out_body_.append("0\r\n\r\n");
}

// Writes what the answer has left; true once it is all written (the
// connection then waits for its next request, or ends).
bool Client::Flush() {
  if (!WriteOut()) return false;
  Written();
  return true;
}

// Writes what waits; true once it is all written.
bool Client::WriteOut() {
  const std::size_t before = out_pos_;
  const Pending left = SendPending(fd_, out_head_, out_body_, &out_pos_);
  if (out_pos_ != before) active_ = loop_->now();
  if (left == Pending::kSent) return true;
  if (left == Pending::kFull) {
    loop_->Soon(active_ + std::chrono::seconds(loop_->settings().connection_timeout));
    return false;  // the rest when the client takes more
  }
  Close(false);
  return false;
}

// The answer is written: the connection waits for its next request, or
// ends.
void Client::Written() {
  // The answer's room goes unless it is small.
  if (out_body_.capacity() > kKeptRoom) std::string().swap(out_body_);
  out_body_.clear();
  out_head_.clear();
  out_pos_ = 0;
  served_ = Served();
  const bool reset = streaming_ && broken_ && !chunked_ && !drop_page_;
  streaming_ = false;
  if (reset) {
    // A page that the connection's end frames cannot end as incomplete
    // otherwise: the connection is reset.
    const linger hard{1, 0};
    (void)setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close(false);
    return;
  }
  if (close_after_) {
    // The client may still be sending (a refused request's body): its
    // bytes are read and dropped for a moment, so that the answer is not
    // lost to a reset.
    (void)shutdown(fd_, SHUT_WR);
    state_ = kLinger;
    active_ = loop_->now();
    loop_->Soon(active_ + kLingerTime);
    can_read_ = true;
    return;
  }
  state_ = kHead;
  const ServerSettings& s = loop_->settings();
  active_ = loop_->now();
  if (s.request_timeout != 0) request_deadline_ = active_ + std::chrono::seconds(s.request_timeout);
  loop_->Soon(std::min(request_deadline_, active_ + std::chrono::seconds(s.connection_timeout)));
}

void Client::Close(bool inside_request) {
  if (state_ == kClosed) return;
  if (inside_request) {
    loop_->server()->Refused(addr_, "connections closed inside a request",
                             "tqwebfront: a connection from " + address_text(addr_) +
                                 " closed inside a request\n");
  }
  const bool at_engine = (state_ == kEngine || state_ == kStream) && engine_ != nullptr;
  state_ = kClosed;
  close(fd_);
  fd_ = -1;
  loop_->server()->Release(addr_);
  loop_->Let();
  if (at_engine) {
    // Its request goes on: the answer is dropped, its log record kept; a
    // streamed reply held back for this client is read on.
    loop_->Orphan(this);
    if (streaming_ && engine_->can_read && !engine_->reading) engine_->Read();
  } else {
    loop_->Drop(this);
  }
}

void Client::Adopted(std::size_t index) {
  index_ = index;
  active_ = loop_->now();
  const ServerSettings& s = loop_->settings();
  if (s.request_timeout != 0) request_deadline_ = active_ + std::chrono::seconds(s.request_timeout);
  loop_->Soon(std::min(request_deadline_, active_ + std::chrono::seconds(s.connection_timeout)));
}

Clock::time_point Client::Due(std::chrono::seconds idle) const {
  if (state_ == kHead || state_ == kBody) return std::min(request_deadline_, active_ + idle);
  if (state_ == kWrite || (state_ == kStream && Queued() != 0)) return active_ + idle;
  if (state_ == kLinger) return active_ + kLingerTime;
  return Clock::time_point::max();
}

void Client::Expire() {
  if (state_ == kWrite || state_ == kStream) {
    // A client that took none of its answer for the idle time: the
    // connection is reset, so that the kernel does not go on holding
    // what was written for it.
    const linger reset{1, 0};
    (void)setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  Close(false);
}

void Client::Stopping() {
  close_after_ = true;
  if ((state_ == kHead && in_pos_ == in_.size()) || state_ == kLinger) Close(false);
}

void Client::Answered(tqweb::Answer a) {
  Front* front = loop_->front();
  if (streaming_) {
    // The reply failed after its head went: the answer ends incomplete (no
    // last chunk; a page that the connection's end frames ends with a
    // reset), and its log record has the failure's status.
    loop_->EngineNote("replies that failed after part was sent",
                      "a reply failed after " + std::to_string(streamed_) + " bytes of its page were sent (" +
                          std::to_string(a.status) + "); the answer ends incomplete");
    served_.answer.status = a.status;
    front->Record(served_, streamed_);
    if (state_ == kClosed) {
      loop_->Drop(this);
      return;
    }
    broken_ = true;
    close_after_ = true;
    Progress();
    return;
  }
  if (a.status < 200) {
    // An informational status is no final answer.
    loop_->EngineNote("informational answers of the engine",
                      "the engine answered a request with status " + std::to_string(a.status) + ": 502 given");
    a = BadGateway();
  }
  served_.answer = std::move(a);
  served_.from_engine = true;
  front->After(&served_);
  if (state_ == kClosed) {
    // The client left meanwhile: only the log record was wanted.
    loop_->Drop(this);
    return;
  }
  Answer(served_.answer);
  Progress();
}

void Client::Stream(tqweb::Answer a) {
  served_.answer = std::move(a);
  served_.from_engine = true;
  loop_->front()->Shape(&served_);
  Begin(served_.answer);
  Progress();
}

void Client::Ended(std::string_view last) {
  Put(last);
  End();
  loop_->front()->Record(served_, streamed_);
  if (state_ == kClosed) {
    // The client left meanwhile: only the log record was wanted.
    loop_->Drop(this);
    return;
  }
  Progress();
}

}  // namespace tqweb
