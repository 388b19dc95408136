// Bounded readers and writers of administration data: big-endian numbers,
// type bytes and NUL-terminated strings that never run past their buffer.
#pragma once

#include <cstring>

#include "tqtypes.h"

// Keeps a position into the caller's buffer without copying it, so the buffer must outlive the
// reader. A read that fails leaves both the position and the output as they were.
class AdminReader {
 public:
  // Null data counts as size 0, so the bounds checks refuse a read before the pointer is used.
  AdminReader(const unsigned char* data, TQULONG size) : p_(data), size_(data != nullptr ? size : 0) {}
  bool U8(TQBYTE* out) {
    if (pos_ + 1 > size_) return false;
    *out = p_[pos_++];
    return true;
  }
  bool U16(TQUSHORT* out) {
    if (pos_ + 2 > size_) return false;
    *out = static_cast<TQUSHORT>((p_[pos_] << 8) | p_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U32(TQULONG* out) {
    if (pos_ + 4 > size_) return false;
    *out = (TQULONG(p_[pos_]) << 24) | (TQULONG(p_[pos_ + 1]) << 16) | (TQULONG(p_[pos_ + 2]) << 8) |
           TQULONG(p_[pos_ + 3]);
    pos_ += 4;
    return true;
  }
  // A NUL-terminated string inside the buffer of at most `maxLength`
  // characters.
  bool Str(const char** out, TQULONG maxLength) {
    // The search covers just the unread bytes, so a string whose NUL lies beyond the buffer is
    // refused.
    const void* nul = pos_ < size_ ? std::memchr(p_ + pos_, 0, size_ - pos_) : nullptr;
    if (nul == nullptr) return false;
    const TQULONG length = static_cast<TQULONG>(static_cast<const unsigned char*>(nul) - (p_ + pos_));
    if (length > maxLength) return false;
    *out = reinterpret_cast<const char*>(p_ + pos_);
    // Steps over the NUL too: "abc" has length 3 and moves the position by 4. The output points
    // into the buffer itself.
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
  // The high byte goes first: 0x1234 is stored as 0x12, 0x34.
  bool U16(TQUSHORT v) { return U8(TQBYTE(v >> 8)) && U8(TQBYTE(v)); }
  bool U32(TQULONG v) { return U16(TQUSHORT(v >> 16)) && U16(TQUSHORT(v)); }
  bool Str(const char* s) {
    // Counts the NUL, so an empty string still takes one byte.
    const TQULONG n = static_cast<TQULONG>(std::strlen(s)) + 1;
    if (pos_ + n > size_) return false;
    std::memcpy(p_ + pos_, s, n);
    pos_ += n;
    return true;
  }
  // Writes `v` at `at` (a place already written).
  void PutU16(TQULONG at, TQUSHORT v) {
    // Checked against the buffer's size, not the position, which stays where it is.
    if (at + 2 > size_) return;
    p_[at] = TQBYTE(v >> 8);
    p_[at + 1] = TQBYTE(v);
  }
  TQULONG Pos() const { return pos_; }

 private:
  unsigned char* p_;
  TQULONG size_;
  TQULONG pos_ = 0;
};
