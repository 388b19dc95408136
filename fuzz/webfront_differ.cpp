// The front's reading and llhttp's of the same bytes (webfront_differ.h).
#include "webfront_differ.h"

#include <llhttp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "programs/webfront/webfront.h"

namespace tqwebdiff {

namespace {

// Changes A to Z and nothing else, without asking the locale, so bytes from 0x80 up come back as
// they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The sizes are compared first, which is what lets the loop index b with a's positions.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether the comma list `list` holds `token` (any case, blanks around).
bool has_token(std::string_view list, std::string_view token) {
  // Walks the items between commas, comparing the last one before it finds that no comma follows.
  // "keep-alive, Close" gives "keep-alive" and then " Close", which after trimming matches "close"
  // whatever its case.
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = list.find(',', at);
    std::string_view t = list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (iequal(t, token)) return true;
    if (comma == std::string_view::npos) return false;
    // With a trailing comma this equals the list's size. substr accepts that position and gives an
    // empty item, so "close," ends its walk without an exception.
    at = comma + 1;
  }
}

// The pieces the bytes arrive in.
std::vector<std::string_view> pieces(std::string_view bytes, Feed feed, std::size_t cut) {
  // The pieces are views into the caller's buffer, not copies. ReadLlhttp turns pointers inside
  // them into offsets from bytes.data(), so they must go on pointing there.
  std::vector<std::string_view> out;
  switch (feed) {
    case Feed::kWhole: out.push_back(bytes); break;
    case Feed::kSplit:
      // substr throws for a start past the end, so the cut is held to the size. A cut of 0 or of
      // the full size leaves one piece empty, which both readers pass over.
      cut = std::min(cut, bytes.size());
      out.push_back(bytes.substr(0, cut));
      out.push_back(bytes.substr(cut));
      break;
    case Feed::kBytes:
      for (std::size_t i = 0; i < bytes.size(); ++i) out.push_back(bytes.substr(i, 1));
      break;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// The front, as its server's read loop (Client::Progress) takes a
// connection's bytes: a head (ParseHead, resumed where it looked last),
// then, unless its length or its data passes kMaxPosted (413 at once), a
// chunked body (ChunkedBody) or Content-Length bytes, then the
// request body for the engine (BuildRequestBody), whose refusal ends the
// reading as every refusal of the front must.

Reading ReadFront(std::string_view bytes, Feed feed, std::size_t cut) {
  Reading out;
  // Gathers the pieces and is not trimmed from the front, so in_pos, scanned and start are offsets
  // into the whole input and compare directly with the offsets ReadLlhttp records.
  std::string in;
  // in_pos is the first byte not yet taken; scanned is how far ParseHead has looked for the end of
  // the current head. Both count from the start of the input.
  std::size_t in_pos = 0, scanned = 0;
  bool in_body = false, keep_alive = true;
  tqweb::Head head;
  tqweb::ChunkedBody chunks;
  std::uint64_t left = 0;
  std::size_t start = 0;
  // Records the refusal at in_pos. For a bad head that is where the unread bytes begin, not the
  // faulty byte itself. The request being read is not added to out.messages, so the count of
  // messages is also the index of the refused request, which Known relies on.
  auto refuse = [&](int status, std::string why) {
    out.end = Reading::kRefused;
    out.at = in_pos;
    out.status = status;
    out.why = std::move(why);
  };
  for (std::string_view piece : pieces(bytes, feed, cut)) {
    in.append(piece);
    for (;;) {
      if (!in_body) {
        // Leaves for the next piece when nothing is unread, so ParseHead is not called with an
        // empty view.
        if (in_pos == in.size()) break;
        tqweb::Answer refused;
        const std::string_view rest = std::string_view(in).substr(in_pos);
        // ParseHead counts from the start of rest, scanned from the start of the input. With
        // in_pos 100 and scanned 130 it is told 30; if it leaves 45, scanned becomes 145. So a
        // head that arrives byte by byte is resumed rather than looked at again.
        std::size_t seen = scanned > in_pos ? scanned - in_pos : 0;
        const tqweb::HeadStep step = tqweb::ParseHead(rest, &seen, &head, &refused);
        scanned = in_pos + seen;
        if (step == tqweb::HeadStep::kMore) break;
        if (step == tqweb::HeadStep::kBad) {
          refuse(refused.status, refused.body);
          return out;
        }
        // Skips the empty lines before the request line, so that start is the method's first byte,
        // the same place on_method records. For "\r\nGET / ..." at the start of the input, start
        // is 2 while in_pos is still 0.
        start = in_pos;
        while (start < in.size() && (in[start] == '\r' || in[start] == '\n')) ++start;
        in_pos += head.size;
        // The next head begins with nothing looked at yet.
        scanned = in_pos;
        const bool http10 = head.version == "HTTP/1.0";
        bool close = false, keep = false;
        // Connection may come on several lines and each may be a list, so what they ask for is
        // gathered over all of them before deciding.
        for (const auto& [name, value] : head.request.headers) {
          if (iequal(name, "connection")) {
            close = close || has_token(value, "close");
            keep = keep || has_token(value, "keep-alive");
          }
        }
        // "close" wins over "keep-alive". Without either, HTTP/1.0 closes and other versions stay
        // open, so an HTTP/1.0 request must ask for "keep-alive" to be followed by another.
        keep_alive = !close && (!http10 || keep);
        // The chunk decoder keeps its state between pieces, so each request needs a fresh one.
        chunks = tqweb::ChunkedBody();
        left = head.chunked ? 0 : head.length;
        if (left > tqweb::kMaxPosted) {
          // Refused before a byte of the body is read.
          refuse(413, "Content-Length over the posted limit");
          return out;
        }
        in_body = true;
        // Goes on at once, without waiting for another piece. A request with no body has left at 0
        // and completes in this next pass even when rest is empty.
        continue;
      }
      const std::string_view rest = std::string_view(in).substr(in_pos);
      // A reference into head, so the body gathered here lasts from one piece to the next and is
      // in place when BuildRequestBody reads head.request.
      std::string& posted = head.request.posted;
      bool whole = false;
      if (head.chunked) {
        std::size_t used = 0;
        const tqweb::ChunkedBody::Step step = chunks.Take(rest, &used, &posted, tqweb::kMaxPosted);
        in_pos += used;
        if (step == tqweb::ChunkedBody::kBad || step == tqweb::ChunkedBody::kTooLarge) {
          refuse(step == tqweb::ChunkedBody::kBad ? 400 : 413, "chunked body");
          return out;
        }
        // Asked after every step that was not itself a refusal, so a body past the limit is
        // answered 413 before its last chunk has come.
        if (chunks.over()) {
          refuse(413, "chunked body over the posted limit");
          return out;
        }
        whole = step == tqweb::ChunkedBody::kDone;
      } else {
        // The minimum is taken in 64 bits before narrowing, so a large length is not cut short.
        // Bytes beyond the body stay for the next request: with left 5 and 8 bytes in rest, 5 are
        // taken and 3 remain at in_pos.
        const std::size_t n = std::size_t(std::min<std::uint64_t>(left, rest.size()));
        posted.append(rest.data(), n);
        in_pos += n;
        left -= n;
        whole = left == 0;
      }
      // in_body stays set, so the next piece goes on with this body instead of being read as a
      // head.
      if (!whole) break;
      in_body = false;
      std::string body, error;
      // Must run before posted is moved into the message below, because the body it builds from is
      // still in head.request.
      if (!tqweb::BuildRequestBody(head.request, &body, &error)) {
        refuse(400, error);
        return out;
      }
      Message m;
      m.method = head.request.method;
      m.target = head.request.uri;
      m.minor = head.version == "HTTP/1.0" ? 0 : 1;
      m.fields = head.request.headers;
      m.body = std::move(posted);
      m.start = start;
      m.end = in_pos;
      out.messages.push_back(std::move(m));
      // Bytes after a request that ends the connection are left unread, even when they hold
      // another request.
      if (!keep_alive) {
        out.end = Reading::kClosed;
        return out;
      }
    }
  }
  // Line ends alone do not begin a request: a remaining "\r\n" gives kIdle, a remaining "G" gives
  // kPartial. A body still being waited for counts as begun even with nothing unread.
  const bool begun = in_body || in.find_first_not_of("\r\n", in_pos) != std::string::npos;
  out.end = begun ? Reading::kPartial : Reading::kIdle;
  return out;
}

// ---------------------------------------------------------------------------
// llhttp with its defaults (no lenient flag), each message paused at its
// end so that its end offset is known.

namespace {

// What the callbacks share while one message is parsed. ReadLlhttp owns it, hands it to them
// through parser.data, and moves current into its result at each message end.
struct LlState {
  const char* base;
  Message current;
  // begun is set from a message's first callback until its end and tells kPartial from kIdle.
  // started guards the start offset. headers_done sends later fields to the trailers. value_last
  // says that the next name bytes open a new field instead of continuing the last one.
  bool begun = false, started = false, headers_done = false, value_last = false;
  bool keep_alive = true;
  std::vector<std::pair<std::string, std::string>> trailers;
};

LlState* state_of(llhttp_t* p) { return static_cast<LlState*>(p->data); }

// Clears what the message before left behind. keep_alive needs no reset here, since on_complete
// sets it for each message before it is read.
int on_begin(llhttp_t* p) {
  LlState* s = state_of(p);
  s->current = Message();
  s->begun = true;
  s->started = s->headers_done = s->value_last = false;
  s->trailers.clear();
  return 0;
}

// A method can come in several parts when the input is fed in pieces. The first part fixes the
// start offset and the others just add to the name.
int on_method(llhttp_t* p, const char* at, std::size_t n) {
  LlState* s = state_of(p);
  if (!s->started) s->current.start = std::size_t(at - s->base);
  s->started = true;
  s->current.method.append(at, n);
  return 0;
}

int on_url(llhttp_t* p, const char* at, std::size_t n) {
  state_of(p)->current.target.append(at, n);
  return 0;
}

// llhttp reports trailer fields through the same callbacks as header fields; the end of the
// headers is what tells them apart.
std::vector<std::pair<std::string, std::string>>& fields_of(LlState* s) {
  return s->headers_done ? s->trailers : s->current.fields;
}

// Name bytes may come in parts. They join the last field until a value has been seen, then open a
// new one. Fed a byte at a time, "Host: a" followed by "X: b" gives four calls that build "Host",
// one for its value, and then a new entry for "X".
int on_field(llhttp_t* p, const char* at, std::size_t n) {
  LlState* s = state_of(p);
  auto& fields = fields_of(s);
  if (s->value_last || fields.empty()) fields.emplace_back();
  s->value_last = false;
  fields.back().first.append(at, n);
  return 0;
}

int on_value(llhttp_t* p, const char* at, std::size_t n) {
  LlState* s = state_of(p);
  auto& fields = fields_of(s);
  // back() on an empty vector is undefined, so a value without an entry to go to gets one.
  if (fields.empty()) fields.emplace_back();
  s->value_last = true;
  fields.back().second.append(at, n);
  return 0;
}

// Without this, the lines "A:" and "B: x" would run together into one field named "AB".
int on_value_complete(llhttp_t* p) {
  // A field with an empty value has no value callback.
  state_of(p)->value_last = true;
  return 0;
}

// Clearing value_last lets the trailers start afresh; their first name opens an entry because that
// list is empty. A major version other than 1 is stored as minor -1, which is what the "version"
// rule tests.
int on_headers(llhttp_t* p) {
  LlState* s = state_of(p);
  s->headers_done = true;
  s->value_last = false;
  s->current.minor = p->http_major == 1 ? p->http_minor : -1;
  return 0;
}

// llhttp passes the body's data without chunk lines. The offset and length of every part are kept
// too, so that framing_bytes can later leave the data out and "chunk-crlf" can look at the bytes
// right after it.
int on_body(llhttp_t* p, const char* at, std::size_t n) {
  LlState* s = state_of(p);
  s->current.body.append(at, n);
  s->current.data.emplace_back(std::size_t(at - s->base), n);
  return 0;
}

// Keep-alive is asked for here, while the parser still holds this message's state. Returning
// HPE_PAUSED makes llhttp_execute stop at the message's end, where ReadLlhttp picks up the offset
// and the finished message.
int on_complete(llhttp_t* p) {
  LlState* s = state_of(p);
  s->keep_alive = llhttp_should_keep_alive(p) != 0;
  return HPE_PAUSED;
}

}  // namespace

// Feeds the pieces to one parser and loops inside a piece, because a pause at a message end leaves
// the rest of that piece unread. Positions are pointers into bytes, turned into offsets by
// subtracting s.base.
Reading ReadLlhttp(std::string_view bytes, Feed feed, std::size_t cut) {
  Reading out;
  llhttp_settings_t settings;
  llhttp_settings_init(&settings);
  settings.on_message_begin = on_begin;
  settings.on_method = on_method;
  settings.on_url = on_url;
  settings.on_header_field = on_field;
  settings.on_header_value = on_value;
  settings.on_header_value_complete = on_value_complete;
  settings.on_headers_complete = on_headers;
  settings.on_body = on_body;
  settings.on_message_complete = on_complete;
  llhttp_t parser;
  llhttp_init(&parser, HTTP_REQUEST, &settings);
  LlState s;
  s.base = bytes.data();
  parser.data = &s;
  for (std::string_view piece : pieces(bytes, feed, cut)) {
    const char* p = piece.data();
    const char* const end = piece.data() + piece.size();
    while (p < end) {
      const llhttp_errno_t e = llhttp_execute(&parser, p, std::size_t(end - p));
      // HPE_OK means the piece was taken whole. Every other result is a pause or an error with a
      // position to go on from or to report.
      if (e == HPE_OK) break;
      const char* at = llhttp_get_error_pos(&parser);
      if (e == HPE_PAUSED) {
        // At a pause the error position is where parsing will go on, so it is one past the
        // message's last byte, the same meaning as in_pos in ReadFront.
        s.current.end = std::size_t(at - s.base);
        if (s.current.method.empty()) s.current.method = llhttp_method_name(llhttp_method_t(parser.method));
        // The trailers were gathered apart from the message and have to be joined to it before it
        // is moved away.
        s.current.trailers = std::move(s.trailers);
        out.messages.push_back(std::move(s.current));
        s.current = Message();
        s.begun = false;
        if (!s.keep_alive) {
          out.end = Reading::kClosed;
          return out;
        }
        // Until it is resumed, llhttp would report the same pause on the next call.
        llhttp_resume(&parser);
        p = at;
        continue;
      }
      if (e == HPE_PAUSED_UPGRADE) {
        // After CONNECT the bytes are no longer HTTP, so the reading ends here. The request itself
        // was already added at its own pause.
        if (parser.method == HTTP_CONNECT) {
          out.end = Reading::kTunnel;
          out.at = std::size_t(at - s.base);
          return out;
        }
        // The front answers without switching: what follows is read as
        // requests again.
        llhttp_resume_after_upgrade(&parser);
        p = at;
        continue;
      }
      // The request being parsed is dropped, so out.messages.size() is its index. at and error are
      // kept because the kLlhttpStricter rules decide by them.
      out.end = Reading::kRefused;
      out.at = std::size_t(at - s.base);
      out.error = int(e);
      out.why = std::string(llhttp_errno_name(e)) + ": " + llhttp_get_error_reason(&parser);
      return out;
    }
  }
  out.end = s.begun ? Reading::kPartial : Reading::kIdle;
  return out;
}

// ---------------------------------------------------------------------------

std::string Escape(std::string_view bytes, std::size_t max) {
  // max limits the input bytes taken, not the length of the result, which can be longer since one
  // byte may become four characters or more.
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        // Bytes outside printable ASCII are written as hex. Byte 0x01 followed by 'A' becomes
        // \x01""A, so the text can be pasted into a string literal and keep its meaning.
        if (c < 0x20 || c >= 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          out += hex;
          // A hex digit after an escape would join it.
          if (i + 1 < bytes.size() && std::isxdigit(static_cast<unsigned char>(bytes[i + 1]))) out += "\"\"";
        } else {
          out.push_back(char(c));
        }
    }
  }
  if (bytes.size() > max) out += "...";
  return out;
}

namespace {

const char* end_name(Reading::End e) {
  switch (e) {
    case Reading::kIdle: return "idle";
    case Reading::kPartial: return "partial";
    case Reading::kRefused: return "refused";
    case Reading::kClosed: return "closed";
    case Reading::kTunnel: return "tunnel";
  }
  return "?";
}

// One line for the failure reports. Input bytes go through Escape with a limit, so a long or
// binary target cannot flood or break the report. A status is shown for the front's refusals;
// ReadLlhttp does not set one.
std::string describe(const Reading& r) {
  std::string out = std::to_string(r.messages.size()) + " request(s)";
  for (const Message& m : r.messages) {
    out += " [" + Escape(m.method, 40) + " " + Escape(m.target, 80) + " 1." + std::to_string(m.minor) + " " +
           std::to_string(m.fields.size()) + " fields, body " + std::to_string(m.body.size()) + ", " +
           std::to_string(m.start) + "-" + std::to_string(m.end) + "]";
  }
  out += std::string(", then ") + end_name(r.end);
  if (r.end == Reading::kRefused) {
    out += " at " + std::to_string(r.at);
    if (r.status != 0) out += " (" + std::to_string(r.status) + ")";
    out += ": " + Escape(r.why, 120);
  }
  return out;
}

// Leaves out data and trailers, which ReadLlhttp fills and ReadFront does not. Fields have to
// agree in order and in the case of their names.
bool same(const Message& a, const Message& b) {
  return a.method == b.method && a.target == b.target && a.minor == b.minor && a.fields == b.fields &&
         a.body == b.body && a.start == b.start && a.end == b.end;
}

// Two readings of one reader under different feeds.
bool same(const Reading& a, const Reading& b) {
  // at, error and why are not compared, so two feeds may stop at different offsets or with
  // different words and still count as the same reading.
  if (a.messages.size() != b.messages.size() || a.end != b.end || a.status != b.status) return false;
  for (std::size_t i = 0; i < a.messages.size(); ++i) {
    if (!same(a.messages[i], b.messages[i])) return false;
  }
  return true;
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// What both readers take alike though they write it differently.

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// A field value without the blanks around it (RFC 9110 5.5: they are no
// part of it), and an absolute-form target as the origin-form one with its
// authority as the Host (RFC 9112 3.2.2), as the front passes them on.
Message normal(const Message& m) {
  Message out = m;
  for (auto& [name, value] : out.fields) value = std::string(trim(value));
  const std::size_t mark = out.target.find("://");
  if (mark != std::string::npos &&
      (iequal(out.target.substr(0, mark), "http") || iequal(out.target.substr(0, mark), "https"))) {
    std::size_t end = out.target.find_first_of("/?", mark + 3);
    if (end == std::string::npos) end = out.target.size();
    const std::string authority = out.target.substr(mark + 3, end - mark - 3);
    std::string rest = out.target.substr(end);
    if (rest.empty() || rest.front() == '?') rest.insert(0, 1, '/');
    out.target = rest;
    bool host = false;
    // The authority replaces the Host that was sent. Where none was sent one is added at the end,
    // and its place counts because fields are compared in order.
    for (auto& [name, value] : out.fields) {
      if (iequal(name, "host")) {
        value = authority;
        host = true;
      }
    }
    if (!host) out.fields.emplace_back("Host", authority);
  }
  return out;
}

// Gives one view for each matching field line, unsplit and in order, so callers can count the
// lines. The views point into m and must not outlive it.
std::vector<std::string_view> values(const Message& m, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : m.fields) {
    if (iequal(n, name)) out.push_back(v);
  }
  return out;
}

bool is_tchar(char c) {
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  // strchr also finds the terminating NUL, so without the test before it a NUL byte would pass as
  // a token character.
  return alnum || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// The cast matters: isxdigit is undefined for the negative values that bytes from 0x80 up have
// where char is signed.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The message's bytes that are not its body's data: the head, the chunk
// lines and the trailers.
std::string framing_bytes(std::string_view bytes, const Message& m, std::vector<std::size_t>* offsets) {
  // out and offsets grow together: offsets[k] is the place in the input of out[k]. Callers pass an
  // empty vector, since it is added to and not cleared. It depends on m.data, so it serves
  // messages read by ReadLlhttp.
  std::string out;
  std::size_t next_data = 0;
  for (std::size_t i = m.start; i < m.end && i < bytes.size(); ++i) {
    while (next_data < m.data.size() && m.data[next_data].first + m.data[next_data].second <= i) ++next_data;
    if (next_data < m.data.size() && m.data[next_data].first <= i) {
      // Lands on the last byte of the data so that the loop's own step moves past it. For data at
      // 10 with length 4, i becomes 13 and the next byte looked at is 14.
      i = m.data[next_data].first + m.data[next_data].second - 1;  // past the data
      continue;
    }
    out.push_back(bytes[i]);
    offsets->push_back(i);
  }
  return out;
}

// The head of a message llhttp took: up to its first empty line.
std::string_view head_of(std::string_view bytes, const Message& m) {
  // Looks for a line end followed by another, written "\n\n" or "\n\r\n", and includes that empty
  // line in the result. In "GET / HTTP/1.1\r\nA: b\r\n\r\n" the LF at 21 is followed by CR LF, so
  // the head is 24 bytes long. Without an empty line everything from m.start on is returned.
  const std::string_view rest = bytes.substr(std::min(m.start, bytes.size()));
  std::size_t end = rest.size();
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '\n') continue;
    if (i + 1 < rest.size() && rest[i + 1] == '\n') end = std::min(end, i + 2);
    if (i + 2 < rest.size() && rest[i + 1] == '\r' && rest[i + 2] == '\n') end = std::min(end, i + 3);
    if (end < rest.size()) break;  // the first empty line ends it
  }
  return rest.substr(0, end);
}

// A Host value as RFC 9110 7.2 has it: uri-host [ ":" port ] (RFC 3986).
bool is_authority(std::string_view v) {
  // Finds where the host ends and then allows nothing but a colon and digits. "[::1]:80" passes
  // and "[::1]x" does not. An empty value and an empty port, as in "a:", pass too.
  v = trim(v);
  std::size_t i = 0;
  if (!v.empty() && v.front() == '[') {
    const std::size_t close = v.find(']');
    if (close == std::string_view::npos) return false;
    // In brackets the characters are checked but not their arrangement, so this does not prove a
    // well-formed IPv6 address.
    for (std::size_t k = 1; k < close; ++k) {
      const char c = v[k];
      if (!is_hex(c) && c != ':' && c != '.' && !(c == 'v' || c == 'V')) return false;
    }
    i = close + 1;
  } else {
    while (i < v.size() && v[i] != ':') {
      const char c = v[i];
      const bool unreserved = std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-._~", c) != nullptr;
      if (c == '%') {
        // A '%' needs two hex digits inside the value. The bound is tested first, so "%4" at the
        // end is refused without reading past it.
        if (i + 2 >= v.size() || !is_hex(v[i + 1]) || !is_hex(v[i + 2])) return false;
        i += 3;
        continue;
      }
      if (!unreserved && std::strchr("!$&'()*+,;=", c) == nullptr) return false;
      ++i;
    }
  }
  if (i == v.size()) return true;
  if (v[i] != ':') return false;
  for (++i; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return false;
  }
  return true;
}

// A chunk line by RFC 9112 7.1.1: chunk-size [ chunk-ext ] (no CRLF).
bool is_chunk_line(std::string_view line) {
  // Takes the size, then loops over extensions. For "5;a=b" i goes from 1 past ';' to 2, past the
  // name to 3, past '=' to 4 and past the value to 5, the end.
  std::size_t i = 0;
  while (i < line.size() && is_hex(line[i])) ++i;
  if (i == 0) return false;
  auto bws = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  auto token = [&] {
    const std::size_t from = i;
    while (i < line.size() && is_tchar(line[i])) ++i;
    return i > from;
  };
  while (i < line.size()) {
    bws();
    // Blanks must be followed by ';', so a line that ends in blanks, such as "5 " or "5;a ", is
    // refused here.
    if (i == line.size() || line[i] != ';') return false;
    ++i;
    bws();
    if (!token()) return false;
    // Blanks after a name belong to the extension if '=' follows. If not, i returns here and the
    // top of the loop reads them again, so "5;a ;b" passes.
    const std::size_t before = i;
    bws();
    if (i < line.size() && line[i] == '=') {
      ++i;
      bws();
      if (i < line.size() && line[i] == '"') {
        // A backslash takes the next character with it, so an escaped quote does not end the
        // string.
        for (++i; i < line.size() && line[i] != '"'; ++i) {
          const unsigned char c = static_cast<unsigned char>(line[i]);
          if (c == '\\')
            ++i;
          else if (c < 0x20 && c != '\t')
            return false;
          else if (c == 0x7F)
            return false;
        }
        // Catches a string that is not closed, and also a backslash as the last byte, which takes
        // i past the size.
        if (i >= line.size()) return false;
        ++i;
      } else if (!token()) {
        return false;
      }
    } else {
      i = before;
    }
  }
  return true;
}

// Built from llhttp's own method map, so the list follows the library in use. The third macro
// argument is the method as sent: "M-SEARCH", where the identifier is MSEARCH.
const char* const kLlhttpMethods[] = {
#define TQ_METHOD(num, name, string) #string,
    HTTP_METHOD_MAP(TQ_METHOD)
#undef TQ_METHOD
};

// ---------------------------------------------------------------------------
// The known differences: where one reader refuses a request that the other
// takes, and why that stands.  Each rule looks at the request the other
// reader took; the first whose test holds names the difference.

struct FrontStricter {
  const char* name;
  const char* reason;
  // m is the request llhttp took at the index where the front stopped, so its data and trailers
  // are filled and its values are as sent, before normal().
  bool (*holds)(std::string_view bytes, const Message& m, const Reading& llhttp);
  // The fault lies in bytes the front has before the head it waits for
  // ends: it refuses that head whatever follows.
  bool early = false;
};

// Order matters, since Known returns the first name that holds. The rules marked early also
// explain a front that is still waiting for more; the others need an actual refusal.
const FrontStricter kFrontStricter[] = {
    {"host", "RFC 9112 3.2: an HTTP/1.1 request without a Host field, or any with more than one, is answered 400",
     [](std::string_view, const Message& m, const Reading&) {
       const std::size_t hosts = values(m, "host").size();
       // Two Host fields are enough in every version, while a missing one counts just for
       // HTTP/1.1.
       return hosts > 1 || (hosts == 0 && m.minor == 1);
     }},
    {"host-authority",
     "RFC 9112 3.2, RFC 9110 7.2: a Host value that is not uri-host [\":\" port] is answered 400",
     [](std::string_view, const Message& m, const Reading&) {
       for (std::string_view v : values(m, "host")) {
         if (!is_authority(v)) return true;
       }
       return false;
     }},
    {"version",
     "RFC 9110 2.5, 15.6.6: the front serves HTTP/1.x only (505, or 400 for a request line without a version)",
     [](std::string_view, const Message& m, const Reading&) { return m.minor < 0; }, true},
    {"te-http10", "RFC 9112 6.1: Transfer-Encoding in an HTTP/1.0 request means faulty framing",
     [](std::string_view, const Message& m, const Reading&) {
       return m.minor == 0 && !values(m, "transfer-encoding").empty();
     }},
    {"te-list",
     "RFC 9112 6.1, 6.3: a coding other than chunked is answered 501, chunked not last 400; the front frames "
     "only the one line \"chunked\" and refuses every other spelling (TE.TE obfuscations)",
     [](std::string_view, const Message& m, const Reading&) {
       const auto te = values(m, "transfer-encoding");
       // Holds for two lines of "chunked" and for "gzip, chunked", but not for a single "Chunked",
       // since case makes no difference.
       return !te.empty() && (te.size() != 1 || !iequal(te.front(), "chunked"));
     }},
    {"underscore-framing",
     "house rule: a field name with '_' that names Transfer-Encoding or Content-Length once '_' is read as '-' "
     "would frame the request otherwise at a peer that maps one to the other",
     [](std::string_view, const Message& m, const Reading&) {
       for (const auto& [name, value] : m.fields) {
         // A name without '_' is passed over, so a real Content-Length does not trigger the rule,
         // while "Content_Length" becomes "Content-Length" and does.
         if (name.find('_') == std::string::npos) continue;
         std::string dashed = name;
         std::replace(dashed.begin(), dashed.end(), '_', '-');
         if (iequal(dashed, "transfer-encoding") || iequal(dashed, "content-length")) return true;
       }
       return false;
     }},
    {"connect", "RFC 9110 9.3.6, 15.6.2: the front is no proxy; CONNECT is answered 501 and the connection closed",
     [](std::string_view, const Message& m, const Reading&) { return m.method == "CONNECT"; }, true},
    {"target-form",
     "house rule: the front takes a target in origin-form, \"*\" for OPTIONS (RFC 9112 3.2.1, 3.2.4) and "
     "absolute-form with the scheme http or https only, where RFC 9112 3.2.2 allows any absolute-URI; others "
     "are answered 400",
     [](std::string_view, const Message& m, const Reading&) {
       if (!m.target.empty() && m.target.front() == '/') return false;
       if (m.target == "*") return m.method != "OPTIONS";
       const std::size_t mark = m.target.find("://");
       return mark == std::string::npos ||
              !(iequal(m.target.substr(0, mark), "http") || iequal(m.target.substr(0, mark), "https")) ||
              m.target.find('@') != std::string::npos || mark + 3 == m.target.size() ||
              m.target[mark + 3] == '/' || m.target[mark + 3] == '?' ||
              !is_authority(std::string_view(m.target).substr(
                  mark + 3, m.target.find_first_of("/?#", mark + 3) == std::string::npos
                                ? std::string::npos
                                : m.target.find_first_of("/?#", mark + 3) - (mark + 3)));
     },
     true},
    {"path-escape",
     "RFC 3986 2.1: a '%' not followed by two hex digits is no pct-encoded; a path decoding to NUL, CR or LF "
     "cannot be passed to the engine",
     [](std::string_view, const Message& m, const Reading&) {
       // normal() removes scheme and authority, so an escape in the host is left to other rules;
       // the query is cut off as well. "/a%0Db" holds because 0D is 13, a CR, and "/a%4" because
       // the second digit is missing.
       const std::string n = normal(m).target;
       const std::string_view path = std::string_view(n).substr(0, n.find('?'));
       for (std::size_t i = 0; i < path.size(); ++i) {
         if (path[i] != '%') continue;
         if (i + 2 >= path.size() || !is_hex(path[i + 1]) || !is_hex(path[i + 2])) return true;
         const int v = std::stoi(std::string(path.substr(i + 1, 2)), nullptr, 16);
         if (v == 0 || v == '\r' || v == '\n') return true;
       }
       return false;
     },
     true},
    {"request-line",
     "RFC 9112 3: request-line = method SP request-target SP HTTP-version; the front takes no other blanks",
     [](std::string_view bytes, const Message& m, const Reading&) {
       const std::string_view head = head_of(bytes, m);
       std::string_view line = head.substr(0, head.find('\n'));
       if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
       // An ordinary line has exactly two spaces. "GET / HTTP/1.1" has them at 3 and 5 and does
       // not hold. "GET  / HTTP/1.1" has them at 3 and 4, an empty target, and does.
       const std::size_t sp1 = line.find(' '), sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
       return sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos ||
              sp2 == sp1 + 1 || line.find('\t') != std::string_view::npos;
     },
     true},
    {"field-name", "RFC 9110 5.1, RFC 9112 5.1: a field name is a token, with no blank before its colon (400)",
     [](std::string_view, const Message& m, const Reading&) {
       for (const auto& [name, value] : m.fields) {
         // all_of is true for an empty range, so the empty name needs its own test.
         if (name.empty() || !std::all_of(name.begin(), name.end(), is_tchar)) return true;
       }
       for (const auto& [name, value] : m.trailers) {
         if (name.empty() || !std::all_of(name.begin(), name.end(), is_tchar)) return true;
       }
       return false;
     },
     true},
    {"obs-fold", "RFC 9112 5.2, 7.1.2: obs-fold is refused (400), in the head and in trailer lines",
     [](std::string_view bytes, const Message& m, const Reading&) {
       // Chunk data is not among the framing bytes, so a blank after a line
       // end there starts a folded field line (a chunk line never does).
       std::vector<std::size_t> at_;
       const std::string f = framing_bytes(bytes, m, &at_);
       return f.find("\n ") != std::string::npos || f.find("\n\t") != std::string::npos;
     },
     true},
    {"chunk-ext-name",
     "RFC 9112 7.1.1: a chunk extension has a token for its name (400); llhttp takes an empty one",
     [](std::string_view bytes, const Message& m, const Reading&) {
       std::vector<std::size_t> at_;
       const std::string f = framing_bytes(bytes, m, &at_);
       // The head holds no body data, so it fills the same number of bytes at the start of f; what
       // follows is chunk lines and trailers.
       std::size_t at = std::min(head_of(bytes, m).size(), f.size());
       while (at < f.size()) {
         std::size_t end = f.find('\n', at);
         if (end == std::string::npos) end = f.size();
         std::string_view line(f.data() + at, end - at);
         if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
         std::size_t i = 0;
         while (i < line.size() && is_hex(line[i])) ++i;
         while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
         // A line counts when a size is followed by ';' and is_chunk_line rejects it, as with
         // "5;=b". Trailer lines run through here too: "Date: x" starts with the hex digits "Da",
         // but a 't' follows, so it is passed over.
         if (i > 0 && i < line.size() && line[i] == ';' && !is_chunk_line(line)) return true;
         at = end + 1;
       }
       return false;
     }},
    {"control",
     "RFC 9112 2.2, RFC 9110 5.5: a bare CR, a NUL or any control byte but HTAB is invalid in the request line, "
     "fields, chunk lines and trailers; llhttp takes the byte after a CR for its LF",
     [](std::string_view bytes, const Message& m, const Reading&) {
       std::vector<std::size_t> at;
       const std::string f = framing_bytes(bytes, m, &at);
       for (std::size_t i = 0; i < f.size(); ++i) {
         const unsigned char c = static_cast<unsigned char>(f[i]);
         // Looks up the following byte in the input and not in f, where the neighbour may come
         // from beyond a stretch of body data that was left out.
         if (c == '\r' && (at[i] + 1 >= bytes.size() || bytes[at[i] + 1] != '\n')) return true;
         if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F) return true;
       }
       return false;
     },
     true},
    {"leading-cr",
     "RFC 9112 2.2: a CR without its LF is invalid among the empty lines before a request line too; llhttp "
     "passes over it",
     [](std::string_view bytes, const Message& m, const Reading&) {
       // From the end of the message before (or the start) to this one's.
       std::size_t from = std::min(m.start, bytes.size());
       while (from > 0 && (bytes[from - 1] == '\r' || bytes[from - 1] == '\n')) --from;
       // Uses nothing of m but its start. Compare depends on that when it passes an empty message
       // placed at the end of the input.
       for (std::size_t i = from; i < m.start && i < bytes.size(); ++i) {
         if (bytes[i] == '\r' && (i + 1 >= bytes.size() || bytes[i + 1] != '\n')) return true;
       }
       return false;
     },
     true},
    {"chunk-crlf",
     "RFC 9112 7.1: chunk lines and chunk data end in CRLF; llhttp 8 passes over the two bytes after chunk data "
     "unchecked",
     [](std::string_view bytes, const Message& m, const Reading&) {
       if (values(m, "transfer-encoding").empty()) return false;
       for (const auto& [at, length] : m.data) {
         // Takes each range to be a complete chunk. That suits readings made from the whole input,
         // which are the ones Check hands to Compare; fed a byte at a time, every data byte would
         // be a range of its own.
         const std::size_t end = at + length;
         if (end + 1 < bytes.size() && (bytes[end] != '\r' || bytes[end + 1] != '\n')) return true;
       }
       // A bare LF among the chunk lines: after the head, outside the data.
       std::vector<std::size_t> at;
       const std::string f = framing_bytes(bytes, m, &at);
       const std::size_t head = head_of(bytes, m).size();
       // Starts after the head, so a bare LF in a header line is not put down to the chunk
       // framing.
       const std::size_t skip = std::min(head, f.size());
       for (std::size_t i = skip; i < f.size(); ++i) {
         if (f[i] == '\n' && (at[i] == 0 || bytes[at[i] - 1] != '\r')) return true;
       }
       return false;
     }},
    {"limit",
     "house rule: a head over 32 KiB (431), a chunk line over 4096 bytes, a posted body over 16 MiB (413: at the "
     "end of the head when its Content-Length says so, else once its chunked data passes the limit)",
     [](std::string_view bytes, const Message& m, const Reading&) {
       return head_of(bytes, m).size() > tqweb::kMaxHead || m.body.size() > tqweb::kMaxPosted;
     }},
};

struct LlhttpStricter {
  const char* name;
  const char* reason;
  // Here m is the front's message, with data and trailers empty, so these tests go by the input
  // bytes and by the error and position in the llhttp reading.
  bool (*holds)(std::string_view bytes, const Message& m, const Reading& llhttp);
};

const LlhttpStricter kLlhttpStricter[] = {
    {"method", "RFC 9110 9.1: a method is any token; llhttp knows a fixed list",
     [](std::string_view, const Message& m, const Reading& l) {
       if (l.error != HPE_INVALID_METHOD || m.method.empty()) return false;
       // If llhttp knows the method, its refusal has some other cause and must not be excused
       // here.
       for (const char* known : kLlhttpMethods) {
         if (m.method == known) return false;
       }
       return std::all_of(m.method.begin(), m.method.end(), is_tchar);
     }},
    {"minor-version", "RFC 9110 2.5: HTTP/1.x past 1.1 is read as 1.1; llhttp refuses it",
     [](std::string_view bytes, const Message& m, const Reading& l) {
       if (l.error != HPE_INVALID_VERSION) return false;
       const std::string_view head = head_of(bytes, m);
       std::string_view line = head.substr(0, head.find('\n'));
       if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
       // Checks the last eight bytes of the line. For "GET / HTTP/1.5" they start at 6: "HTTP/1",
       // then '.' at 12 and '5' at 13. Minor versions 0 and 1 are left out, so a refusal of those
       // stays unexplained.
       return line.size() >= 8 && line.substr(line.size() - 8, 6) == "HTTP/1" && line[line.size() - 2] == '.' &&
              line.back() >= '2' && line.back() <= '9';
     }},
    {"length-list",
     "RFC 9110 8.6, RFC 9112 6.3: Content-Length values that are one number repeated count as that number",
     [](std::string_view, const Message& m, const Reading& l) {
       if (l.error != HPE_INVALID_CONTENT_LENGTH && l.error != HPE_UNEXPECTED_CONTENT_LENGTH) return false;
       std::string first;
       std::size_t items = 0;
       for (std::string_view v : values(m, "content-length")) {
         std::size_t at = 0;
         for (;;) {
           const std::size_t comma = v.find(',', at);
           const std::string_view item = trim(v.substr(at, comma == std::string_view::npos ? comma : comma - at));
           if (item.empty() || item.find_first_not_of("0123456789") != std::string_view::npos) return false;
           // Items are compared as text across all Content-Length lines. "5, 5" and two lines of
           // "5" both count two equal items; "5" and "05" differ, and an empty item ends the test.
           if (items++ == 0) first = std::string(item);
           if (item != first) return false;
           if (comma == std::string_view::npos) break;
           at = comma + 1;
         }
       }
       // A single length is no repetition, so its refusal needs another explanation.
       return items > 1 && values(m, "transfer-encoding").empty();
     }},
    {"length-blank",
     "RFC 9110 5.5: blanks after a value (HTAB too) are no part of it; llhttp refuses an HTAB after "
     "Content-Length's digits",
     [](std::string_view bytes, const Message&, const Reading& l) {
       if (l.error != HPE_INVALID_CONTENT_LENGTH || l.at >= bytes.size() || bytes[l.at] != '\t') return false;
       std::size_t e = l.at;
       while (e < bytes.size() && (bytes[e] == ' ' || bytes[e] == '\t')) ++e;
       // Digits, then blanks (spaces and HTABs in any order) up to the line end.
       std::size_t d = l.at;
       while (d > 0 && (bytes[d - 1] == ' ' || bytes[d - 1] == '\t')) --d;
       // d is the end of the digits and b their start, so b < d asks for at least one digit. In
       // "Content-Length: 5 \t\r\n", counted from the line's start, the HTAB is at 18, which gives
       // e 19, d 17 and b 16.
       std::size_t b = d;
       while (b > 0 && bytes[b - 1] >= '0' && bytes[b - 1] <= '9') --b;
       return e < bytes.size() && (bytes[e] == '\r' || bytes[e] == '\n') && b < d;
     }},
    {"te-blank",
     "RFC 9110 5.5: blanks around a field value (SP and HTAB alike) are no part of it, so \"chunked\" with "
     "blanks of either kind before and after it is the coding chunked; llhttp refuses the request when an HTAB "
     "follows the coding",
     [](std::string_view bytes, const Message& m, const Reading& l) {
       if (l.error != HPE_INVALID_TRANSFER_ENCODING) return false;
       const auto te = values(m, "transfer-encoding");
       if (te.size() != 1 || !iequal(te.front(), "chunked")) return false;
       // Refused in the head or where it ends, not in the trailers.
       const std::string_view head = head_of(bytes, m);
       if (l.at < m.start || l.at > m.start + head.size()) return false;
       // The field line as sent: the name, ':', blanks, the coding and
       // blanks, at least one of them after it.
       for (std::size_t at = 0; at < head.size();) {
         std::size_t end = head.find('\n', at);
         if (end == std::string_view::npos) end = head.size();
         std::string_view line = head.substr(at, end - at);
         if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
         at = end + 1;
         // 18 is the length of "transfer-encoding:", so the name must be followed directly by its
         // colon.
         if (line.size() < 18 || !iequal(line.substr(0, 18), "transfer-encoding:")) continue;
         const std::string_view value = line.substr(18);
         // value cannot be empty when back() is called, because the comparison before it has
         // already found "chunked" in it. The one matching line decides, as te was checked to have
         // a single entry.
         return iequal(trim(value), "chunked") && (value.back() == ' ' || value.back() == '\t');
       }
       return false;
     }},
    {"bare-lf",
     "RFC 9112 2.2: a recipient may take a bare LF for the end of a field line; llhttp refuses it there",
     [](std::string_view bytes, const Message&, const Reading& l) {
       // llhttp stops at the LF, or at the line after it when the value is
       // empty.
       auto bare_lf = [&](std::size_t i) { return bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r'); };
       return l.error == HPE_INVALID_HEADER_TOKEN && l.at < bytes.size() &&
              (bare_lf(l.at) || (l.at > 0 && bare_lf(l.at - 1)));
     }},
    {"chunk-ext",
     "RFC 9112 7.1.1: chunk-ext = *( BWS \";\" BWS name [ BWS \"=\" BWS ( token / quoted-string ) ] ); llhttp "
     "refuses blanks there, quoted pairs and an extension after one with a token value",
     [](std::string_view bytes, const Message&, const Reading& l) {
       if (l.error != HPE_INVALID_CHUNK_SIZE && l.error != HPE_STRICT) return false;
       // The chunk line holding the refused byte, refused past its size.
       std::size_t from = l.at;
       while (from > 0 && bytes[from - 1] != '\n') --from;
       const std::size_t lf = bytes.find('\n', l.at);
       // The line must end in CRLF and the refused byte must come before that CR; a refusal at the
       // line end itself is a different matter.
       if (lf == std::string_view::npos || lf == 0 || bytes[lf - 1] != '\r' || l.at >= lf - 1) return false;
       const std::string_view line = bytes.substr(from, lf - 1 - from);
       std::size_t digits = 0;
       while (digits < line.size() && is_hex(line[digits])) ++digits;
       // Refused after the size digits, in a line that has an extension and is correct by
       // is_chunk_line. All three are needed to put the refusal down to llhttp's narrower reading.
       return l.at >= from + digits && line.find(';') != std::string_view::npos && is_chunk_line(line);
     }},
    {"trailer-framing",
     "RFC 9110 6.5.1: the front discards trailer fields and frames nothing by them; llhttp refuses "
     "Transfer-Encoding among the trailers, and a Content-Length there that is no number or comes twice",
     [](std::string_view bytes, const Message& m, const Reading& l) {
       if (l.error != HPE_INVALID_TRANSFER_ENCODING && l.error != HPE_INVALID_CONTENT_LENGTH &&
           l.error != HPE_UNEXPECTED_CONTENT_LENGTH)
         return false;
       const std::size_t body = m.start + head_of(bytes, m).size();
       // The refused byte must lie after the head and before the end the front found for this
       // request, so faults in the head or in the next request are not excused.
       if (l.at <= body || l.at >= m.end) return false;
       if (l.error == HPE_INVALID_TRANSFER_ENCODING) return !values(m, "transfer-encoding").empty();
       // The line llhttp refused is a Content-Length trailer line.
       // (llhttp may name the byte after the line's LF.)
       std::size_t from = l.at;
       // When the position is just past a line's LF, one step back makes the search below find the
       // start of that line and not of the one after it.
       if (from > body + 1 && bytes[from - 1] == '\n') --from;
       while (from > body && bytes[from - 1] != '\n') --from;
       return bytes.size() - from >= 15 && iequal(bytes.substr(from, 15), "content-length:");
     }},
};

// A Connection field among a message's trailers: the front discards
// trailer fields (RFC 9110 6.5.1) and reads on; llhttp closes on it.
bool closes_on_trailer(std::string_view bytes, const Message& m) {
  // Lowers a copy of everything between head and message end, since find is case-sensitive.
  // Clamping the start keeps substr from throwing, and an end at or before it gives an empty text
  // and the answer false.
  const std::size_t body = std::min(m.start + head_of(bytes, m).size(), bytes.size());
  std::string lower(bytes.substr(body, m.end > body ? m.end - body : 0));
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("\nconnection:") != std::string::npos;
}

std::string differs(const char* what, const Reading& front, const Reading& llhttp) {
  return std::string(what) + "\n  front:  " + describe(front) + "\n  llhttp: " + describe(llhttp);
}

}  // namespace

// Gives the name of the rule that explains why the readings part, or an empty string if none does.
// It assumes the requests both took are equal, which Compare checks first, so the first index one
// reader lacks is where they part.
std::string Known(std::string_view bytes, const Reading& front, const Reading& llhttp) {
  const std::size_t i = front.messages.size();
  if ((front.end == Reading::kRefused || front.end == Reading::kPartial) && i < llhttp.messages.size()) {
    for (const FrontStricter& k : kFrontStricter) {
      // A front still waiting has refused nothing, so it is excused just by a rule that says it
      // should have refused already.
      if ((front.end == Reading::kRefused || k.early) && k.holds(bytes, llhttp.messages[i], llhttp)) return k.name;
    }
    // Returns here, so that a front refusal no rule explains is not excused by the checks further
    // down.
    return {};
  }
  const std::size_t j = llhttp.messages.size();
  if (llhttp.end == Reading::kRefused && j < front.messages.size()) {
    for (const LlhttpStricter& k : kLlhttpStricter) {
      if (k.holds(bytes, front.messages[j], llhttp)) return k.name;
    }
    return {};
  }
  // llhttp stopped after request j - 1 and the front read on. A Connection line among that
  // request's trailers accounts for it.
  if (llhttp.end == Reading::kClosed && j > 0 && j < front.messages.size() &&
      closes_on_trailer(bytes, llhttp.messages[j - 1]))
    return "trailer-connection";
  // The front ends the connection after a request that asks for it with
  // "close", whatever else the Connection field says (RFC 9110 7.6.1);
  // llhttp keeps an HTTP/1.0 connection that asks for keep-alive too.
  if (front.end == Reading::kClosed && i < j && i > 0) {
    // The front closed after its last request and llhttp went on. "close" in that request's
    // Connection field accounts for it, as in an HTTP/1.0 request with "keep-alive, close".
    for (std::string_view v : values(front.messages[i - 1], "connection")) {
      if (has_token(v, "close")) return "close";
    }
  }
  return {};
}

// Returns an empty string when the readings agree or differ in a known way, else the report. The
// requests both took come first, because a difference there is not excused by any rule.
std::string Compare(std::string_view bytes, const Reading& front, const Reading& llhttp) {
  const std::size_t n = std::min(front.messages.size(), llhttp.messages.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!same(normal(front.messages[i]), normal(llhttp.messages[i])))
      return differs(("request " + std::to_string(i) + " read otherwise").c_str(), front, llhttp);
  }
  if (front.messages.size() == llhttp.messages.size()) {
    // Where one reader refuses and the other waits for more, more bytes
    // would tell; the fuzzer finds those inputs too.
    const auto stop = [](Reading::End e) { return e == Reading::kRefused || e == Reading::kPartial; };
    if (front.end == llhttp.end || (stop(front.end) && stop(llhttp.end))) return {};
    if (llhttp.end == Reading::kClosed && n > 0 && closes_on_trailer(bytes, llhttp.messages[n - 1])) return {};
    // The front reads nothing after a request that asks for "close" (RFC
    // 9110 7.6.1), whatever llhttp makes of the bytes behind it.
    if (front.end == Reading::kClosed && n > 0) {
      for (std::string_view v : values(front.messages[n - 1], "connection")) {
        if (has_token(v, "close")) return {};
      }
    }
    if (front.end == Reading::kRefused && llhttp.end == Reading::kIdle) {
      // Only empty lines follow, and one holds a CR without its LF.
      Message rest;
      // A made-up message with no content at the end of the input, so that the rule walks back
      // over the trailing line ends as if a request were to follow.
      rest.start = rest.end = bytes.size();
      for (const FrontStricter& k : kFrontStricter) {
        // Found by its name, so renaming the rule in kFrontStricter would turn these inputs into
        // reported differences.
        if (std::string_view(k.name) == "leading-cr" && k.holds(bytes, rest, llhttp)) return {};
      }
      return differs("the front refuses bytes llhttp passes over", front, llhttp);
    }
    return differs("different ends", front, llhttp);
  }
  // The counts differ, so one reader took a request that the other did not; only a named rule
  // excuses that.
  if (!Known(bytes, front, llhttp).empty()) return {};
  return differs("different requests", front, llhttp);
}

// First holds each reader to its own reading of the whole input under two other feeds, then
// compares the two readers. An empty result means nothing to report.
std::string Check(std::string_view bytes) {
  const Reading front = ReadFront(bytes, Feed::kWhole), llhttp = ReadLlhttp(bytes, Feed::kWhole);
  std::size_t cut = 0;
  // The cut comes from the bytes themselves, so the same input is split at the same place on every
  // run; the unsigned sum may wrap. It ranges from 0 to the size: "abc" sums to 96354, which
  // modulo 4 is 2, giving "ab" and "c".
  for (unsigned char c : bytes) cut = cut * 31 + c;
  cut = bytes.empty() ? 0 : cut % (bytes.size() + 1);
  for (Feed feed : {Feed::kSplit, Feed::kBytes}) {
    const char* how = feed == Feed::kSplit ? "in two parts" : "a byte at a time";
    const Reading f = ReadFront(bytes, feed, cut);
    if (!same(f, front))
      return std::string("the front reads the bytes ") + how + " otherwise\n  whole: " + describe(front) +
             "\n  fed:   " + describe(f);
    const Reading l = ReadLlhttp(bytes, feed, cut);
    if (!same(l, llhttp))
      return std::string("llhttp reads the bytes ") + how + " otherwise\n  whole: " + describe(llhttp) +
             "\n  fed:   " + describe(l);
  }
  return Compare(bytes, front, llhttp);
}

}  // namespace tqwebdiff
