// Bounded reading and writing of the binary forms: big-endian numbers of 1,
// 2 and 4 bytes, NUL-terminated strings and runs of bytes, one after another
// with no alignment.  Administration blocks, marshalled credentials, ACLs,
// association lists and NLS environments all read and write through these
// two classes.
//
// The reader never looks past the size it was given; the writer never
// writes past its capacity and can run without memory to measure a form.
// Every bound check is written as "n > size - used" with used <= size, so no
// length from outside (up to SIZE_MAX) can wrap it.
//
// A read that does not fit leaves the reader where it was and fails it for
// good: the reads after it fail too and read nothing, so a sequence of reads
// of one form can be checked once at its end (Ok()), and a field read after
// a short one never takes bytes meant for another.  A write that does not
// fit fails the writer the same way.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "tqbytes.h"
#include "tqtypes.h"

class TQBlockReader {
 public:
  static constexpr std::size_t kNoLimit = ~std::size_t(0);

  // No data reads as an empty block.
  TQBlockReader(const unsigned char* data, std::size_t size) : p_(data), size_(data != nullptr ? size : 0) {}

  bool U8(TQBYTE* v) {
    if (!Fits(1)) return false;
    *v = p_[at_];
    at_ += 1;
    return true;
  }
  bool U16(TQUSHORT* v) {
    if (!Fits(2)) return false;
    *v = tqbytes::get16(p_ + at_);
    at_ += 2;
    return true;
  }
  bool U32(TQULONG* v) {
    if (!Fits(4)) return false;
    *v = tqbytes::get32(p_ + at_);
    at_ += 4;
    return true;
  }
  // A NUL-terminated string that ends within the block and has at most
  // `max` characters; *text borrows it ("" when there is none).
  bool String(const char** text, std::size_t max = kNoLimit) {
    *text = "";
    std::size_t n = 0;
    if (!Terminated(max, &n)) return false;
    *text = reinterpret_cast<const char*>(p_ + at_);
    at_ += n + 1;
    return true;
  }
  // The same, copied.
  bool String(std::string* text, std::size_t max = kNoLimit) {
    std::size_t n = 0;
    if (!Terminated(max, &n)) return false;
    text->assign(reinterpret_cast<const char*>(p_ + at_), n);
    at_ += n + 1;
    return true;
  }
  // The next n bytes, borrowed.
  bool Run(const unsigned char** run, std::size_t n) {
    if (!Fits(n)) return false;
    *run = p_ + at_;
    at_ += n;
    return true;
  }
  bool Skip(std::size_t n) {
    if (!Fits(n)) return false;
    at_ += n;
    return true;
  }

  bool Ok() const { return ok_; }
  std::size_t Consumed() const { return at_; }
  std::size_t Left() const { return size_ - at_; }
  // The next byte to read (null for a block without data).
  const unsigned char* At() const { return p_ != nullptr ? p_ + at_ : nullptr; }

 private:
  bool Fits(std::size_t n) {
    if (ok_ && n <= size_ - at_) return true;
    ok_ = false;
    return false;
  }
  // The length of the string at the reading place.
  bool Terminated(std::size_t max, std::size_t* n) {
    const void* nul = ok_ && at_ < size_ ? std::memchr(p_ + at_, 0, size_ - at_) : nullptr;
    if (nul != nullptr) *n = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - (p_ + at_));
    if (nul != nullptr && *n <= max) return true;
    ok_ = false;
    return false;
  }

  const unsigned char* p_;
  std::size_t size_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// Writes into a caller's buffer of a given capacity, appends to a growing
// byte vector, or only counts (no buffer, no vector).  The capacity bounds
// the form in every case.
class TQBlockWriter {
 public:
  static constexpr std::size_t kUnbounded = ~std::size_t(0);

  // Counts only, without bound.
  TQBlockWriter() : capacity_(kUnbounded) {}
  // Appends to *out (counts only when out is null).
  explicit TQBlockWriter(std::vector<unsigned char>* out, std::size_t capacity = kUnbounded)
      : out_(out), capacity_(capacity), base_(out != nullptr ? out->size() : 0) {}
  // Writes from buf on (counts only when buf is null).
  TQBlockWriter(unsigned char* buf, std::size_t capacity) : buf_(buf), capacity_(capacity) {}

  bool U8(TQULONG v) {
    const unsigned char b[1] = {static_cast<unsigned char>(v)};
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
  // A 16-bit field of a value that must fit.
  bool Checked16(TQULONG v) { return v > 0xFFFFu ? Fail() : U16(v); }
  // The text and its NUL.
  bool String(const char* text) {
    if (text == nullptr) text = "";
    return Bytes(text, std::strlen(text) + 1);
  }
  bool String(const std::string& text) { return Bytes(text.c_str(), text.size() + 1); }
  bool Bytes(const void* data, std::size_t n) {
    unsigned char* at = nullptr;
    if (!Reserve(n, &at)) return false;
    if (at != nullptr && n > 0) std::memcpy(at, data, n);
    return true;
  }
  // Takes n bytes for the caller to fill; *at (when asked for) is where
  // they go, null when the writer only counts.  A vector's place is valid
  // until the next write.
  bool Reserve(std::size_t n, unsigned char** at = nullptr) {
    if (at != nullptr) *at = nullptr;
    if (!ok_) return false;
    if (n > capacity_ - size_) return Fail();
    unsigned char* place = nullptr;
    if (out_ != nullptr && n > 0) {
      try {
        out_->resize(out_->size() + n);
      } catch (...) {
        return Fail();
      }
      place = out_->data() + base_ + size_;
    } else if (buf_ != nullptr) {
      place = buf_ + size_;
    }
    if (at != nullptr) *at = place;
    size_ += n;
    return true;
  }
  // Writes a 16-bit number over two bytes already written at `offset`
  // (counted from where this writer started), as the length of a block that
  // must be whole: it fails on a failed writer, and a value that does not
  // fit in 16 bits fails the writer instead of wrapping.
  bool PatchU16(std::size_t offset, TQULONG v) {
    if (!ok_) return false;
    if (v > 0xFFFFu) return Fail();
    return Set(offset, 2, v) || Fail();
  }
  // Writes over bytes already written even after a failed write (a reply
  // that is refused still says so in its head); false when they were not
  // written.  The writer's state stays as it is.
  bool Set16(std::size_t offset, TQUSHORT v) { return Set(offset, 2, v); }
  bool Set32(std::size_t offset, TQULONG v) { return Set(offset, 4, v); }

  bool Fail() {
    ok_ = false;
    return false;
  }
  bool Ok() const { return ok_; }
  std::size_t Size() const { return size_; }
  // What the capacity leaves.
  std::size_t Room() const { return capacity_ - size_; }
  // The next byte of a caller's buffer (null when counting or appending).
  unsigned char* At() const { return buf_ != nullptr ? buf_ + size_ : nullptr; }

 private:
  bool Set(std::size_t offset, std::size_t n, TQULONG v) {
    if (offset > size_ || size_ - offset < n) return false;
    unsigned char* p = out_ != nullptr ? out_->data() + base_ + offset : buf_ != nullptr ? buf_ + offset : nullptr;
    if (p == nullptr) return true;
    if (n == 2) {
      tqbytes::put16(p, static_cast<TQUSHORT>(v));
    } else {
      tqbytes::put32(p, v);
    }
    return true;
  }

  std::vector<unsigned char>* out_ = nullptr;
  unsigned char* buf_ = nullptr;
  std::size_t capacity_;
  std::size_t base_ = 0;
  std::size_t size_ = 0;
  bool ok_ = true;
};
