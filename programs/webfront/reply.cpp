// The engine's side of a request: the reply reader that makes an engine's
// reply frames the HTTP answer, and the server's engine connection, which
// sends a request's frame and reads its reply as it arrives, answering it
// whole or passing it on as it streams.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "server.h"
#include "tqonexit.h"

namespace tqweb {

namespace internal {

constexpr std::size_t kReplyRoom = 4096;  // room made for a reply's text at its first part

Pending SendPending(int fd, std::string_view head, std::string_view body, std::size_t* pos) {
  const std::size_t total = head.size() + body.size();
  while (*pos < total) {
    iovec v[2];
    int count = 0;
    if (*pos < head.size()) v[count++] = {const_cast<char*>(head.data()) + *pos, head.size() - *pos};
    const std::size_t from = *pos > head.size() ? *pos - head.size() : 0;
    if (from < body.size()) v[count++] = {const_cast<char*>(body.data()) + from, body.size() - from};
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = std::size_t(count);
    const ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n > 0) {
      *pos += std::size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Pending::kFull;
    return Pending::kFailed;
  }
  return Pending::kSent;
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

// ------------------------------------------------------------------ engine

void Engine::Event(std::uint32_t events) {
  switch (state) {
    case kIdle:
      // The engine closed it, or sent what nobody asked for (room to write
      // says nothing).
      if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) loop->Drop(this);
      return;
    case kConnecting: {
      if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
      int error = 0;
      socklen_t len = sizeof error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0 || connected_to_itself(fd)) {
        Client* c = client;
        loop->EngineDone(this, false);
        if (c != nullptr) c->Answered(BadGateway());
        return;
      }
      state = kSending;
      Send();
      return;
    }
    case kSending:
      if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) Send();
      return;
    case kWaiting:
      if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        can_read = true;
        if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) peer_closed = true;
        Read();
      }
      return;
    case kClosed: return;
  }
}

void Engine::Send() {
  const Pending left =
      SendPending(fd, std::string_view(reinterpret_cast<const char*>(head), sizeof head), *body, &sent);
  if (left == Pending::kFull) {
    deadline = std::min(loop->now() + std::chrono::seconds(kReplySeconds), reply_due);
    loop->Soon(deadline);
    return;  // the rest when the socket takes more
  }
  if (left == Pending::kFailed) {
    // The frame did not leave whole, so the engine cannot have taken the
    // request: it goes once more, on another connection.
    Client* c = client;
    loop->EngineDone(this, false);
    if (c == nullptr) return;
    if (c->Retry()) {
      loop->ToEngine(c);
    } else {
      c->Answered(BadGateway());
    }
    return;
  }
  state = kWaiting;
  deadline = begun ? loop->now() + std::chrono::seconds(kReplySeconds) : reply_due;
  loop->Soon(deadline);
  if (can_read) Read();
}

void Engine::Read() {
  // Passing bytes on may write to the client, whose progress may ask for
  // more of the reply: that is left to this loop.
  if (reading) return;
  reading = true;
  TQOnExit done([this] { reading = false; });
  for (;;) {
    // The frames that are in.
    std::size_t need = 16;
    while (in.size() - in_pos >= 16) {
      Frame f;
      std::uint32_t length = 0;
      DecodeHeader(reinterpret_cast<const unsigned char*>(in.data() + in_pos), &f, &length);
      if (length > kMaxFrameBody) {
        need = 0;
        break;
      }
      if (in.size() - in_pos < 16 + std::size_t(length)) {
        need = 16 + std::size_t(length) - (in.size() - in_pos);
        break;
      }
      if ((f.flags & 0xFFFF) == kReplyPart && f.word2 == word2 && f.word1 == kFailedPart && !failing) {
        // The engine's failure page, after part of the reply left it: an
        // answer under way ends incomplete; else the page is the answer.
        failing = true;
        Client* c = client;
        if (c != nullptr && c->streaming()) {
          // The parts read before it in this batch are the component's own
          // page: they go to the client before the answer ends.
          PassRead();
          loop->EngineDone(this, false);
          c->Answered(ErrorAnswer(500, "the component failed"));
          return;
        }
        reader.Clear();
      }
      const ReplyReader::Step step =
          reader.Take(f.flags, f.word2, std::string_view(in).substr(in_pos + 16, length));
      in_pos += 16 + std::size_t(length);
      if (step == ReplyReader::kMore) continue;
      Client* c = client;
      // Bytes past the reply were not asked for: the connection is not used
      // again; a bad reply ends it too.  Written whole, the request may have
      // been run: never sent again.
      const bool keep = step == ReplyReader::kDone && in_pos == in.size();
      in.clear();
      in_pos = 0;
      if (c != nullptr && c->streaming() && step == ReplyReader::kDone) {
        const std::string last = reader.Text();
        reader.Clear();
        loop->EngineDone(this, keep);
        c->Ended(last);
        return;
      }
      tqweb::Answer a = step == ReplyReader::kDone ? reader.Finish() : BadGateway();
      loop->EngineDone(this, keep);
      if (c != nullptr) c->Answered(std::move(a));
      return;
    }
    if (need == 0) {
      Client* c = client;
      PassRead();
      loop->EngineDone(this, false);
      if (c != nullptr) c->Answered(BadGateway());
      return;
    }
    if (client != nullptr && !Pass()) return;
    if (!can_read) return;
    // A client that has not taken what waits for it holds the rest of the
    // reply back (its progress reads on); meanwhile the engine is not
    // waited for.
    if (client != nullptr && client->Full()) {
      deadline = Clock::time_point::max();
      return;
    }
    if (in_pos == in.size()) {
      in.clear();
      in_pos = 0;
    } else if (in_pos > 0) {
      in.erase(0, in_pos);
      in_pos = 0;
    }
    const std::size_t have = in.size();
    ssize_t n;
    std::size_t asked;
    if (need >= kReadChunk) {
      // A long body is received in place, no further than the frame.
      asked = need;
      in.resize(have + need);
      n = recv(fd, in.data() + have, need, 0);
      in.resize(have + (n > 0 ? std::size_t(n) : 0));
    } else {
      char chunk[kReadChunk];
      asked = sizeof chunk;
      n = recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) in.append(chunk, std::size_t(n));
    }
    if (n > 0) {
      if (std::size_t(n) < asked && !peer_closed) can_read = false;
      begun = true;
      deadline = loop->now() + std::chrono::seconds(kReplySeconds);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      can_read = false;
      if (deadline == Clock::time_point::max()) {
        deadline = loop->now() + std::chrono::seconds(kReplySeconds);
        loop->Soon(deadline);
      }
      continue;  // what came is passed on, then the next event
    }
    // The engine ended the connection before the reply ended.
    Client* c = client;
    loop->EngineDone(this, false);
    if (c != nullptr) c->Answered(BadGateway());
    return;
  }
}

// What a streaming answer has read of the page goes to its client.
void Engine::PassRead() {
  Client* c = client;
  if (c == nullptr || !c->streaming() || reader.Text().empty()) return;
  c->Put(reader.Text());
  reader.Clear();
}

bool Engine::Pass() {
  Client* c = client;
  if (c->streaming()) {
    if (!reader.Text().empty()) {
      PassRead();
      c->Progress();
    }
    return true;
  }
  // A reply begins to stream once the engine has sent all it has for now,
  // ending with a whole frame, while the reply has not ended (a reply that
  // comes whole is answered whole, with its length), or once kStreamRoom of
  // it waits.  Its head must be whole first; the engine's failure page and a
  // client that left wait for the reply's end.
  const std::string& text = reader.Text();
  if (text.empty() || failing || c->closed()) return true;
  if (text.size() < kStreamRoom && (can_read || in_pos != in.size())) return true;
  bool whole = text[0] == '\n' || (text.size() >= 2 && text[0] == '\r' && text[1] == '\n');
  for (std::size_t at = head_scan; !whole;) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;
    whole = (nl + 1 < text.size() && text[nl + 1] == '\n') ||
            (nl + 2 < text.size() && text[nl + 1] == '\r' && text[nl + 2] == '\n');
    at = nl + 1;
  }
  if (!whole) {
    head_scan = text.size() >= 2 ? text.size() - 2 : 0;
    return true;
  }
  bool bad = false;
  // The page's last NUL is dropped only at the reply's end (Put holds it).
  tqweb::Answer a = parse_reply(text.back() == '\0' ? text + '\0' : text, &bad);
  reader.Clear();
  if (bad || a.status < 200) {
    loop->EngineDone(this, false);
    c->Answered(std::move(a));
    return false;
  }
  c->Stream(std::move(a));
  return true;
}

}  // namespace tqweb
