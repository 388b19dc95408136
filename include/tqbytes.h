// Big-endian, unaligned reads and writes for the binary forms: every form
// this system stores, sends or marshals is big-endian on every processor.
// The bounded reader and writer of whole forms are in tqblock.h.
#pragma once

#include <cstdint>
#include <cstring>

#include "tqtypes.h"

namespace tqbytes {

inline void put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
inline void put32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
inline void put64(unsigned char* p, std::uint64_t v) {
  put32(p, static_cast<std::uint32_t>(v >> 32));
  put32(p + 4, static_cast<std::uint32_t>(v));
}
inline std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t get32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t get64(const unsigned char* p) { return (std::uint64_t{get32(p)} << 32) | get32(p + 4); }

// Appends v to the end of a byte container (a std::string or a vector of
// bytes).
template <class Bytes>
void append16(Bytes* out, std::uint16_t v) {
  unsigned char b[2];
  put16(b, v);
  out->insert(out->end(), b, b + 2);
}
template <class Bytes>
void append32(Bytes* out, std::uint32_t v) {
  unsigned char b[4];
  put32(b, v);
  out->insert(out->end(), b, b + 4);
}

}  // namespace tqbytes
