// Helpers of the double-byte converter tests: whole-buffer conversions,
// conversions fed in pieces, and iconv as the reference.
#pragma once

#include <iconv.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nls/srccnv/encconv.h"

namespace dbtest {

using Bytes = std::vector<unsigned char>;

inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes Units(std::initializer_list<unsigned> units) {
  Bytes b;
  for (unsigned u : units) {
    b.push_back(static_cast<unsigned char>(u >> 8));
    b.push_back(static_cast<unsigned char>(u & 0xFF));
  }
  return b;
}

struct Owned {
  explicit Owned(TEncodingConverter* c) : c(c) {}
  ~Owned() {
    if (c) c->ReleaseEncodingConverter();
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  TEncodingConverter* operator->() const { return c; }
  TEncodingConverter* c;
};

struct Result {
  std::int32_t status = 0;
  Bytes out;
  std::int32_t consumed = 0;
};

// One call with an output buffer of `dstLen` bytes (default: the
// converter's own estimate).
inline Result Conv(TEncodingConverter* c, const Bytes& in, std::int32_t dstLen = -1) {
  Result r;
  if (dstLen < 0) {
    std::int32_t size = 0;
    c->TargetBufferSize(in.data(), static_cast<std::int32_t>(in.size()), &size);
    dstLen = size;
  }
  Bytes dst(static_cast<size_t>(dstLen) + 1, 0xAA);
  std::int32_t written = -1;
  r.status =
      c->Convert(dst.data(), &written, dstLen, in.data(), static_cast<std::int32_t>(in.size()), &r.consumed);
  if (written >= 0) r.out.assign(dst.begin(), dst.begin() + written);
  return r;
}

// Feeds the input `step` bytes at a time, carrying what a call leaves
// unconsumed into the next one, as the converter object does.
inline Bytes ConvInPieces(TEncodingConverter* c, const Bytes& in, size_t step, bool* ok) {
  Bytes out;
  Bytes pending;
  size_t pos = 0;
  *ok = true;
  while (pos < in.size() || !pending.empty()) {
    const size_t take = pos < in.size() ? std::min(step, in.size() - pos) : 0;
    pending.insert(pending.end(), in.begin() + static_cast<long>(pos), in.begin() + static_cast<long>(pos + take));
    pos += take;
    Result r = Conv(c, pending, 64);
    if (r.status != NLS_SUCCESS && r.status != NLS_RESULT_TRUNCATED && r.status != NLS_INPUT_ENDS_IN_SEQUENCE) {
      *ok = false;
      return out;
    }
    out.insert(out.end(), r.out.begin(), r.out.end());
    pending.erase(pending.begin(), pending.begin() + r.consumed);
    if (take == 0 && r.consumed == 0) break;  // the end of the input in a sequence
  }
  if (!pending.empty()) *ok = false;
  return out;
}

// A byte sequence through iconv into UCS-2: the unit, -1 when iconv gives
// none or more than one BMP character.
inline int IconvDecode(iconv_t cd, const Bytes& in) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  Bytes copy = in;
  char* ip = reinterpret_cast<char*>(copy.data());
  size_t il = copy.size();
  char out[16];
  char* op = out;
  size_t ol = sizeof out;
  if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return -1;
  if (iconv(cd, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) return -1;
  if (op - out != 2) return -1;
  const int u = static_cast<unsigned char>(out[0]) << 8 | static_cast<unsigned char>(out[1]);
  return u == 0xFFFD ? -1 : u;
}

inline unsigned Unit(const Bytes& b, size_t i = 0) { return b[2 * i] << 8 | b[2 * i + 1]; }

}  // namespace dbtest
