// Bounded reading and writing of the byte blocks that administration
// requests and replies carry: big-endian numbers of 1, 2 and 4 bytes and
// NUL-terminated strings, one after another with no alignment.
//
// The reader never looks past the size it was given; the writer never
// writes past its capacity and can run without memory to measure a block.
// Both keep a sticky failure flag, so a sequence of reads or writes can be
// checked once at its end.
#pragma once

#include <cstring>
#include <vector>

#include "tqbytes.h"
#include "tqtypes.h"

class TQBlockReader {
 public:
  TQBlockReader(const unsigned char* data, TQULONG size) : p_(data), size_(data != nullptr ? size : 0) {}

  bool U8(TQBYTE* v) {
    if (!Take(1)) return false;
    *v = p_[at_ - 1];
    return true;
  }
  bool U16(TQUSHORT* v) {
    if (!Take(2)) return false;
    const unsigned char* q = p_ + at_ - 2;
    *v = tqbytes::get16(q);
    return true;
  }
  bool U32(TQULONG* v) {
    if (!Take(4)) return false;
    const unsigned char* q = p_ + at_ - 4;
    *v = tqbytes::get32(q);
    return true;
  }
  // A NUL-terminated string that ends within the block; *text borrows it.
  bool String(const char** text) {
    *text = "";
    if (!ok_) return false;
    const void* nul = std::memchr(p_ + at_, 0, size_ - at_);
    if (nul == nullptr) {
      ok_ = false;
      return false;
    }
    *text = reinterpret_cast<const char*>(p_ + at_);
    at_ = static_cast<TQULONG>(static_cast<const unsigned char*>(nul) - p_) + 1;
    return true;
  }

  bool Ok() const { return ok_; }
  TQULONG Consumed() const { return at_; }
  TQULONG Left() const { return size_ - at_; }

 private:
  bool Take(TQULONG n) {
    if (!ok_ || size_ - at_ < n) {
      ok_ = false;
      return false;
    }
    at_ += n;
    return true;
  }

  const unsigned char* p_;
  TQULONG size_;
  TQULONG at_ = 0;
  bool ok_ = true;
};

// Appends to a growing byte vector, or measures only (null vector).  A
// capacity bounds the block; exceeding it fails the writer.
class TQBlockWriter {
 public:
  static constexpr TQULONG kUnbounded = ~TQULONG(0);

  explicit TQBlockWriter(std::vector<unsigned char>* out, TQULONG capacity = kUnbounded)
      : out_(out), capacity_(capacity), base_(out != nullptr ? out->size() : 0) {}

  bool U8(TQULONG v) {
    unsigned char b[1] = {static_cast<unsigned char>(v)};
    return Bytes(b, 1);
  }
  bool U16(TQULONG v) {
    unsigned char b[2];
    tqbytes::put16(b, static_cast<TQUSHORT>(v));
    return Bytes(b, 2);
  }
  bool U32(TQULONG v) {
    unsigned char b[4];
    tqbytes::put32(b, v);
    return Bytes(b, 4);
  }
  // The text and its NUL.
  bool String(const char* text) {
    if (text == nullptr) text = "";
    return Bytes(text, static_cast<TQULONG>(std::strlen(text) + 1));
  }
  bool Bytes(const void* data, TQULONG n) {
    if (!ok_) return false;
    if (capacity_ - size_ < n || size_ + n < size_) return Fail();
    if (out_ != nullptr && n > 0) {
      try {
        const auto* b = static_cast<const unsigned char*>(data);
        out_->insert(out_->end(), b, b + n);
      } catch (...) {
        return Fail();
      }
    }
    size_ += n;
    return true;
  }
  // Writes a 16-bit number over two bytes already written at `offset`
  // (counted from where this writer started).  A value that does not fit
  // in 16 bits fails the writer instead of wrapping.
  bool PatchU16(TQULONG offset, TQULONG v) {
    if (!ok_) return false;
    if (v > 0xFFFFu || offset > size_ || size_ - offset < 2) return Fail();
    if (out_ != nullptr) tqbytes::put16(&(*out_)[base_ + offset], static_cast<TQUSHORT>(v));
    return true;
  }
  // A 16-bit field of a value that must fit.
  bool Checked16(TQULONG v) { return v > 0xFFFFu ? Fail() : U16(v); }

  bool Fail() {
    ok_ = false;
    return false;
  }
  bool Ok() const { return ok_; }
  TQULONG Size() const { return size_; }

 private:
  std::vector<unsigned char>* out_;
  TQULONG capacity_;
  std::size_t base_;
  TQULONG size_ = 0;
  bool ok_ = true;
};
