// The UCS-2 side of every converter is a stream of big-endian units, high
// byte first; these read and write one unit there.
#pragma once

#include <cstdint>

namespace nlsucs2 {

inline void PutUnit(unsigned char* out, std::uint16_t unit) {
  out[0] = static_cast<unsigned char>(unit >> 8);
  out[1] = static_cast<unsigned char>(unit & 0xFF);
}

inline std::uint16_t GetUnit(const unsigned char* in) { return static_cast<std::uint16_t>((in[0] << 8) | in[1]); }

// The argument check of a converter call: every pointer given, some input
// and some output room.
inline bool BadArgs(const unsigned char* dst, const std::int32_t* written, std::int32_t dstLen,
                    const unsigned char* src, std::int32_t srcLen, const std::int32_t* consumed) {
  return dst == nullptr || written == nullptr || src == nullptr || consumed == nullptr || dstLen <= 0 ||
         srcLen <= 0;
}

}  // namespace nlsucs2
