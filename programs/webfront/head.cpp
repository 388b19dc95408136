// The front's reading of a request head (RFC 9112 2-7) and the rules the
// head must keep before its request is passed on (RFC 9110, RFC 9112 3.2,
// 6.1, 6.3).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "webfront.h"
#include "webfront_internal.h"

namespace tqweb {

using namespace internal;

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

}  // namespace tqweb
