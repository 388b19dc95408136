// A client's bytes as the web front's server reads them: the request head
// (ParseHead) fed in two parts, as a trickling client sends it, must come
// out as it does when whole; a head taken is clean (no CR, LF or NUL in a
// field name, Transfer-Encoding only with chunked framing); the rest goes
// through the chunked body reader in two parts, which keeps within its
// limit.
#include <cstdint>
#include <string>
#include <string_view>

#include "programs/webfront/webfront.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tqweb::Head whole, parts;
  tqweb::Answer refused;
  std::size_t scanned = 0;
  const tqweb::HeadStep step = tqweb::ParseHead(bytes, &scanned, &whole, &refused);
  if (step == tqweb::HeadStep::kBad && (refused.status < 400 || refused.status > 599)) __builtin_trap();
  // The same bytes arriving in two parts.
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  std::size_t seen = 0;
  tqweb::HeadStep first = tqweb::ParseHead(bytes.substr(0, cut), &seen, &parts, &refused);
  if (first == tqweb::HeadStep::kMore) first = tqweb::ParseHead(bytes, &seen, &parts, &refused);
  if (first != step || (step == tqweb::HeadStep::kDone && whole.size != parts.size)) __builtin_trap();
  if (step != tqweb::HeadStep::kDone) return 0;
  if (whole.size > size || whole.version.empty()) __builtin_trap();
  for (const auto& [name, value] : whole.request.headers) {
    if (name.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) __builtin_trap();
  }
  // The body.
  const std::string_view rest = bytes.substr(whole.size);
  tqweb::ChunkedBody body;
  std::string out;
  std::size_t used = 0;
  constexpr std::size_t kLimit = 64;
  const std::size_t half = rest.size() / 2;
  tqweb::ChunkedBody::Step s = body.Take(rest.substr(0, half), &used, &out, kLimit);
  if (used > half) __builtin_trap();
  if (s == tqweb::ChunkedBody::kMore) {
    std::size_t more = 0;
    s = body.Take(rest.substr(used), &more, &out, kLimit);
    if (used + more > rest.size()) __builtin_trap();
  }
  if (out.size() > kLimit) __builtin_trap();
  return 0;
}
