// TQBuffer and TQGrowableBuffer.
#include "tqbuffer.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tqbytes.h"
#include "tqobject.h"
#include "tqutillog.h"

namespace {

constexpr std::size_t kHeaderSize = sizeof(tagTQMessageHdr);

// Header, data and one NUL in a single block; the data follow the header.
class TQBuffer final : public TQObjectImpl<TQQI_STANDARD, ITQBuffer, ITQPacket, ITQMarshal> {
 public:
  TQBuffer() = default;
  ~TQBuffer() override {
    if (!blockWithObject_) std::free(block_);
  }

  // A buffer of size bytes whose block lies behind the object, in the same
  // allocation: as if allocated with Alloc(size).  Null without memory.
  static TQBuffer* WithBlock(TQULONG size) {
    void* at = ::operator new (ObjectSize() + kHeaderSize + std::size_t{size} + 1, std::nothrow);
    if (at == nullptr) return nullptr;
    auto* b = new (at) TQBuffer();
    auto* block = static_cast<unsigned char*>(at) + ObjectSize();
    std::memset(block, 0, kHeaderSize);
    b->block_ = block;
    b->blockWithObject_ = true;
    b->data_ = block + kHeaderSize;
    b->size_ = size;
    b->data_[size] = 0;
    return b;
  }
  // Every buffer, with or without its block behind it, came from the plain
  // operator new.
  static void operator delete(void* p) { ::operator delete(p); }

  // ITQBuffer
  TQSTATUS Alloc(TQULONG size) override {
    if (block_ != nullptr) {
      TQUtilLog(TQ_MSG_UTIL_ALLOCTWICE, TQ_EVENT_WARNING);
      return TQ_E_NOCLASS;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(kHeaderSize + std::size_t{size} + 1));
    if (block == nullptr) {
      TQUtilLog(TQ_E_UTIL_NOMEMORY, TQ_EVENT_ERROR);
      size_ = 0;
      data_ = nullptr;
      return TQ_E_NOCLASS;
    }
    std::memset(block, 0, kHeaderSize);
    block_ = block;
    data_ = block + kHeaderSize;
    size_ = size;
    data_[size] = 0;
    return TQ_S_OK;
  }
  TQULONG GetSize() override { return size_; }
  unsigned char* GetAddress() override { return data_; }
  TQSTATUS SetData(unsigned char* bytes, TQULONG length) override {
    if (bytes == nullptr) return TQ_E_INVALIDARG;
    if (data_ == nullptr) return TQ_E_FAIL;
    if (length > size_) return TQ_E_INVALIDARG;
    if (length != 0) std::memcpy(data_, bytes, length);
    return TQ_S_OK;
  }

  // ITQPacket
  tagTQMessageHdr* GetHeader() override { return reinterpret_cast<tagTQMessageHdr*>(block_); }
  TQSTATUS SetHeader(tagTQMessageHdr* header) override {
    if (header == nullptr) return TQ_E_POINTER;
    if (block_ == nullptr) return TQ_E_NOCLASS;
    std::memcpy(block_, header, kHeaderSize);
    return TQ_S_OK;
  }

  // ITQMarshal: the data bytes alone.
  TQSTATUS MarshalSize(TQULONG* size) override {
    if (size == nullptr) return TQ_E_INVALIDARG;
    if (data_ == nullptr) return TQ_E_FAIL;
    *size = size_;
    return TQ_S_OK;
  }
  TQSTATUS Marshal(unsigned char* out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    if (data_ == nullptr) return TQ_E_FAIL;
    if (size_ != 0) std::memcpy(out, data_, size_);
    return TQ_S_OK;
  }
  TQSTATUS Unmarshal(unsigned char* bytes, TQULONG length) override {
    if (bytes == nullptr) return TQ_E_INVALIDARG;
    if (data_ != nullptr) return TQ_E_FAIL;
    TQSTATUS st = Alloc(length);
    if (st != TQ_S_OK) return st;
    return SetData(bytes, length);
  }
  TQSTATUS MarshalBuffer(ITQBuffer* target, TQULONG offset) override {
    if (target == nullptr) return TQ_E_FAIL;
    unsigned char* at = target->GetAddress();
    TQULONG room = target->GetSize();
    if (at == nullptr || room == 0) return TQ_E_FAIL;
    // The data must fit behind the offset.
    if (data_ != nullptr && (offset > room || room - offset < size_)) return TQ_E_FAIL;
    return Marshal(at + offset);
  }
  TQSTATUS UnmarshalBuffer(ITQBuffer* source, TQULONG offset) override {
    if (source == nullptr) return TQ_E_FAIL;
    unsigned char* at = source->GetAddress();
    TQULONG size = source->GetSize();
    if (at == nullptr || size == 0 || offset >= size) return TQ_E_FAIL;
    return Unmarshal(at + offset, size - offset);
  }

 private:
  // The object's size rounded as the allocator aligns blocks.
  static constexpr std::size_t ObjectSize() {
    return (sizeof(TQBuffer) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  }

  TQULONG size_ = 0;
  bool blockWithObject_ = false;  // block_ follows the object and goes with it
  unsigned char* block_ = nullptr;
  unsigned char* data_ = nullptr;
};

class TQGrowableBuffer final : public TQObjectImpl<TQQI_ALT, ITQGrowableBuffer> {
 public:
  TQGrowableBuffer() = default;
  ~TQGrowableBuffer() override { std::free(start_); }

  TQSTATUS Alloc(TQULONG size) override {
    if (start_ != nullptr) {
      TQUtilLog(TQ_MSG_UTIL_ALLOCTWICE, TQ_EVENT_WARNING);
      return TQ_E_FAIL;
    }
    return GrowBufferBy(std::uint64_t{size} + 64);
  }
  TQULONG GetSize() override { return capacity_; }
  unsigned char* GetAddress() override { return start_; }
  TQSTATUS SetData(unsigned char* bytes, TQULONG length) override {
    ResetCursor();
    return AppendBytes(bytes, length);
  }
  TQULONG GetContentSize() override { return static_cast<TQULONG>(cursor_); }
  TQSTATUS ResetCursor() override {
    cursor_ = 0;
    return TQ_S_OK;
  }
  // A forward move to or past the end grows the block; a failed growth
  // leaves the cursor where it was.  A backward move stops at the start.
  TQSTATUS OffsetCursor(TQLONG delta) override {
    std::int64_t at = static_cast<std::int64_t>(cursor_) + delta;
    if (at < 0) at = 0;
    if (delta > 0 && at >= static_cast<std::int64_t>(capacity_)) {
      TQSTATUS st = GrowBufferBy(static_cast<std::uint64_t>(at) - capacity_ + 64);
      if (st != TQ_S_OK) return st;
    }
    cursor_ = static_cast<std::size_t>(at);
    return TQ_S_OK;
  }
  unsigned char* GetCursorAddress() override { return start_ == nullptr ? nullptr : start_ + cursor_; }
  TQSTATUS AppendBytes(unsigned char* bytes, TQULONG length) override {
    if (bytes == nullptr) return TQ_E_INVALIDARG;
    if (start_ == nullptr) return TQ_E_FAIL;
    TQSTATUS st = Reserve(length, 0);
    if (st != TQ_S_OK) return st;
    if (length != 0) std::memcpy(start_ + cursor_, bytes, length);
    cursor_ += length;
    return TQ_S_OK;
  }
  TQSTATUS AppendString(char* text) override {
    static char empty[1] = {0};
    if (text == nullptr) text = empty;
    return AppendBytes(reinterpret_cast<unsigned char*>(text), static_cast<TQULONG>(std::strlen(text) + 1));
  }
  TQSTATUS AppendShort(char, TQUSHORT value) override {
    TQSTATUS st = Reserve(2, 66);
    if (st != TQ_S_OK) return st;
    tqbytes::put16(start_ + cursor_, value);
    cursor_ += 2;
    return TQ_S_OK;
  }
  TQSTATUS AppendLong(char, TQULONG value) override {
    TQSTATUS st = Reserve(4, 68);
    if (st != TQ_S_OK) return st;
    tqbytes::put32(start_ + cursor_, value);
    cursor_ += 4;
    return TQ_S_OK;
  }

  // Adds n bytes of capacity; the content and the cursor's offset stay.
  TQSTATUS GrowBufferBy(std::uint64_t n) {
    std::uint64_t capacity = capacity_ + n;
    unsigned char* block = nullptr;
    if (capacity <= 0xFFFFFFFFu) block = static_cast<unsigned char*>(std::malloc(capacity + 1));
    if (block == nullptr) {
      TQUtilLog(TQ_E_UTIL_NOMEMORY, TQ_EVENT_ERROR);
      return TQ_E_UTIL_NOMEMORY;
    }
    if (start_ != nullptr) std::memcpy(block, start_, capacity_);
    std::memset(block + capacity_, 0, capacity + 1 - capacity_);
    std::free(start_);
    start_ = block;
    capacity_ = static_cast<TQULONG>(capacity);
    return TQ_S_OK;
  }

 private:
  // Grows when the cursor plus n reaches the end: by `fixed` bytes (the
  // typed appends use 66 and 68, which always cover the shortfall since the
  // cursor lies before the end), or by the shortfall plus 64 when fixed is 0.
  TQSTATUS Reserve(TQULONG n, TQULONG fixed) {
    std::uint64_t need = cursor_ + std::uint64_t{n};
    if (start_ != nullptr && need < capacity_) return TQ_S_OK;
    std::uint64_t shortfall = need - capacity_;
    return GrowBufferBy(fixed > shortfall ? fixed : shortfall + 64);
  }

  TQULONG capacity_ = 0;
  unsigned char* start_ = nullptr;  // capacity_ + 1 bytes, the last always NUL
  std::size_t cursor_ = 0;          // offset of the append position from start_
};

}  // namespace

ITQBuffer* TQCreateBuffer() {
  auto* b = new (std::nothrow) TQBuffer();
  return b;
}

ITQBuffer* TQCreateBufferFromString(const char* text) {
  if (text == nullptr) return new (std::nothrow) TQBuffer();
  const auto n = static_cast<TQULONG>(std::strlen(text) + 1);
  TQBuffer* b = TQBuffer::WithBlock(n);
  if (b == nullptr) {
    // No room for the whole: an empty buffer, as when Alloc fails.
    b = new (std::nothrow) TQBuffer();
    if (b != nullptr) TQUtilLog(TQ_E_UTIL_NOMEMORY, TQ_EVENT_ERROR);
    return b;
  }
  if (n != 0) std::memcpy(b->GetAddress(), text, n);
  return b;
}

ITQGrowableBuffer* TQCreateGrowableBuffer() { return new (std::nothrow) TQGrowableBuffer(); }
