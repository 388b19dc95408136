// Header fields of a client's request as the web front sees them: the
// framing check must answer for any names and values, and never let a
// Content-Length beside a Transfer-Encoding pass.
#include <cstdint>
#include <string>

#include "programs/webfront/webfront.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One field per line, "name:value" split at the first colon.
  tqweb::Request r;
  const std::string text(reinterpret_cast<const char*>(data), size);
  bool te = false, cl = false;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
      std::string lower = line.substr(0, colon);
      for (char& c : lower) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      te |= lower == "transfer-encoding";
      cl |= lower == "content-length";
    }
    at = end + 1;
  }
  std::string error;
  const bool ok = tqweb::FramingOk(r, &error);
  if (ok && te && cl) __builtin_trap();
  if (!ok && error.empty()) __builtin_trap();
  // The whole head's rules, in both versions: never a pass where framing
  // fails, always a reason with a refusal.
  for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
    std::string why;
    const int status = tqweb::CheckHead(r, version, &why);
    if (status != 0 && status != 400 && status != 501) __builtin_trap();
    if (status == 0 && !ok) __builtin_trap();
    if (status != 0 && why.empty()) __builtin_trap();
  }
  // The first field's value as a target: an absolute one becomes a path.
  if (!r.headers.empty()) {
    tqweb::Request target = r;
    target.uri = r.headers.front().second;
    std::string why;
    if (tqweb::TakeAbsoluteForm(&target, &why) && target.uri.find("://") != std::string::npos &&
        target.uri.front() != '/' && target.uri != r.headers.front().second) {
      __builtin_trap();
    }
  }
  return 0;
}
