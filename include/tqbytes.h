// Big-endian, unaligned reads and writes for the binary forms: every form
// this system stores, sends or marshals is big-endian on every processor.
// Beside them, bounded readers and writers of administration data that never
// run past their buffer.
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
inline std::uint16_t get16(const unsigned char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t get32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t get64(const unsigned char* p) {
  return (std::uint64_t{get32(p)} << 32) | get32(p + 4);
}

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

// Administration buffers: big-endian numbers, type bytes and NUL-terminated
// strings.
class AdminReader {
 public:
  AdminReader(const unsigned char* data, TQULONG size) : p_(data), size_(data != nullptr ? size : 0) {}
  bool U8(TQBYTE* out) {
    if (pos_ + 1 > size_) return false;
    *out = p_[pos_++];
    return true;
  }
  bool U16(TQUSHORT* out) {
    if (pos_ + 2 > size_) return false;
    *out = tqbytes::get16(p_ + pos_);
    pos_ += 2;
    return true;
  }
  bool U32(TQULONG* out) {
    if (pos_ + 4 > size_) return false;
    *out = tqbytes::get32(p_ + pos_);
    pos_ += 4;
    return true;
  }
  // A NUL-terminated string inside the buffer of at most `maxLength`
  // characters.
  bool Str(const char** out, TQULONG maxLength) {
    const void* nul = pos_ < size_ ? std::memchr(p_ + pos_, 0, size_ - pos_) : nullptr;
    if (nul == nullptr) return false;
    const TQULONG length = static_cast<TQULONG>(static_cast<const unsigned char*>(nul) - (p_ + pos_));
    if (length > maxLength) return false;
    *out = reinterpret_cast<const char*>(p_ + pos_);
    pos_ += length + 1;
    return true;
  }
  bool Skip(TQULONG n) {
    if (pos_ + n > size_) return false;
    pos_ += n;
    return true;
  }

 private:
  const unsigned char* p_;
  TQULONG size_;
  TQULONG pos_ = 0;
};

class AdminWriter {
 public:
  AdminWriter(unsigned char* data, TQULONG size) : p_(data), size_(data != nullptr ? size : 0) {}
  bool U8(TQBYTE v) {
    if (pos_ + 1 > size_) return false;
    p_[pos_++] = v;
    return true;
  }
  bool U16(TQUSHORT v) { return U8(TQBYTE(v >> 8)) && U8(TQBYTE(v)); }
  bool U32(TQULONG v) { return U16(TQUSHORT(v >> 16)) && U16(TQUSHORT(v)); }
  bool Str(const char* s) {
    const TQULONG n = static_cast<TQULONG>(std::strlen(s)) + 1;
    if (pos_ + n > size_) return false;
    std::memcpy(p_ + pos_, s, n);
    pos_ += n;
    return true;
  }
  // Writes `v` at `at` (a place already written).
  void PutU16(TQULONG at, TQUSHORT v) {
    if (at + 2 > size_) return;
    tqbytes::put16(p_ + at, v);
  }
  TQULONG Pos() const { return pos_; }

 private:
  unsigned char* p_;
  TQULONG size_;
  TQULONG pos_ = 0;
};
