// Helpers of the converters that convert one character at a time through an
// inner converter (the ISO-2022 forms and HZ over their EUC or Shift_JIS
// sets): the inner call, the end of a decoder's call and the size estimate.
#pragma once

#include <cstdint>
#include <cstring>

#include "nls/srccnv/encconv.h"
#include "nls/srccnv/ucs2bytes.h"

namespace nlsinner {

// One character of bytes through an inner decoder: its unit, U+FFFD when
// the converter gives none or does not take all `n` bytes as one character.
inline std::uint16_t Decode(TEncodingConverter* inner, const unsigned char* bytes, std::int32_t n) {
  unsigned char out[4];
  std::int32_t written = 0;
  std::int32_t consumed = 0;
  const std::int32_t s = inner->Convert(out, &written, sizeof out, bytes, n, &consumed);
  if (s != NLS_SUCCESS || written != 2 || consumed != n) return 0xFFFD;
  return nlsucs2::GetUnit(out);
}

// The end of a decoder's call: the zero unit after the output, the counts
// and the status.
inline std::int32_t EndDecode(unsigned char* dst, std::int32_t out, std::int32_t* written, std::int32_t in,
                              std::int32_t* consumed, std::int32_t status) {
  dst[out] = 0;
  dst[out + 1] = 0;
  *written = out;
  *consumed = in;
  return status;
}

// srcLen × factor + extra, refused beyond the 32-bit range.
inline std::int32_t Estimate(std::int32_t srcLen, std::int32_t factor, std::int32_t extra, std::int32_t* size) {
  if (size == nullptr || srcLen < 0) return NLS_PARAM_ERROR;
  const std::int64_t n = static_cast<std::int64_t>(srcLen) * factor + extra;
  if (n > INT32_MAX) {
    *size = 0;
    return NLS_PARAM_ERROR;
  }
  *size = static_cast<std::int32_t>(n);
  return NLS_SUCCESS;
}

// A byte of a 7-bit double-byte code (either byte of a pair).
inline bool IsGraphic94(unsigned char b) { return b >= 0x21 && b <= 0x7E; }

// Whether `p[0..left)` is a proper prefix of `seq` (so that more input may
// still complete it).
inline bool IsPrefix(const unsigned char* p, std::int32_t left, const char* seq) {
  const auto n = static_cast<std::int32_t>(std::strlen(seq));
  return left < n && std::memcmp(p, seq, static_cast<size_t>(left)) == 0;
}

// Whether `p[0..left)` starts with `seq`.
inline bool StartsWith(const unsigned char* p, std::int32_t left, const char* seq) {
  const auto n = static_cast<std::int32_t>(std::strlen(seq));
  return left >= n && std::memcmp(p, seq, static_cast<size_t>(n)) == 0;
}

}  // namespace nlsinner
