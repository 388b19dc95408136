// The basic template data: named groups of escaped text rows.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <typeinfo>
#include <unordered_set>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/nls/nlsfuncs.h"
#include "core/nls/nlslib.h"
#include "tqbuffer.h"
#include "tqtmplagent.h"

namespace {

constexpr TQULONG kFirstCapacity = 16;
constexpr TQSTATUS kMultiByteFailed = 0x80240001u;

// A new zero-filled array of n entries, or null.
template <class T>
T* NewZeroed(TQULONG n) {
  T* a = new (std::nothrow) T[n];
  if (a != nullptr) std::memset(a, 0, sizeof(T) * n);
  return a;
}

TQULONG Grown(TQULONG capacity) {
  if (capacity == 0) return kFirstCapacity;
  return capacity > 0x7FFFFFFFu ? 0 : capacity * 2;
}

// 1 when the text holds a separator met after a byte with its top bit set
// and directly behind backslashes: the backslash may then be the trail byte
// of a multi-byte character, and only a scan by characters can tell.
int NeedsMultiByteScan(const char* text, char separator) {
  bool high = false;
  bool backslash = false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if ((*p & 0x80) != 0) high = true;
    if (*p == static_cast<unsigned char>(separator)) {
      if (high && backslash) return 1;
    } else {
      backslash = *p == '\\';
    }
  }
  return 0;
}

// Length of a unit string.
std::size_t UnitLength(const unsigned short* u) {
  std::size_t n = 0;
  while (u[n] != 0) ++n;
  return n;
}

// The first unescaped separator of text, scanning the characters of the
// thread's operating charset.
TQSTATUS escaped_I18NTQStrChr(char* text, char separator, char** found) {
  *found = nullptr;
  unsigned short* units = TQStrConvOperatingCharsetToUnicode(text);
  if (units == nullptr) return kMultiByteFailed;
  const unsigned short sep = static_cast<unsigned char>(separator);
  std::size_t i = 0;
  while (units[i] != 0 && units[i] != sep) {
    i += (units[i] == '\\' && units[i + 1] == sep) ? 2 : 1;
  }
  if (units[i] == 0) {
    delete[] units;
    return TQ_S_OK;
  }
  if (i == 0) {
    delete[] units;
    *found = text;
    return TQ_S_OK;
  }
  units[i] = 0;  // the characters before the separator, back in bytes
  char* prefix = TQStrConvUnicodeToOperatingCharset(units);
  delete[] units;
  if (prefix == nullptr) return kMultiByteFailed;
  std::size_t n = std::strlen(prefix);
  TQSTATUS st = kMultiByteFailed;
  if (std::strncmp(text, prefix, n) == 0 && text[n] == separator) {
    *found = text + n;
    st = TQ_S_OK;
  }
  delete[] prefix;
  return st;
}

// Copies and unescapes the first n bytes of source by the characters of the
// thread's operating charset.
TQSTATUS escaped_I18NTQStrNCopy(char* destination, char* source, TQLONG n, char separator) {
  if (n <= 0) return kMultiByteFailed;
  std::size_t whole = std::strlen(source);
  std::size_t m = static_cast<std::size_t>(n) < whole ? static_cast<std::size_t>(n) : whole;
  char* part = new (std::nothrow) char[m + 1];
  if (part == nullptr) return kMultiByteFailed;
  std::memcpy(part, source, m);
  part[m] = '\0';
  unsigned short* units = TQStrConvOperatingCharsetToUnicode(part);
  delete[] part;
  if (units == nullptr) return kMultiByteFailed;
  const unsigned short sep = static_cast<unsigned char>(separator);
  std::size_t len = UnitLength(units);
  std::size_t o = 0;
  for (std::size_t i = 0; i < len; ++i) {
    if (units[i] == '\\' && units[i + 1] == sep) ++i;
    units[o++] = units[i];
  }
  units[o] = 0;
  char* back = TQStrConvUnicodeToOperatingCharset(units);
  delete[] units;
  if (back == nullptr) return kMultiByteFailed;
  std::size_t blen = std::strlen(back);
  // The destination holds n + 1 bytes: a longer result would not fit.
  if (blen > whole || blen > static_cast<std::size_t>(n)) {
    delete[] back;
    return kMultiByteFailed;
  }
  std::memset(destination, 0, static_cast<std::size_t>(n));
  std::memcpy(destination, back, blen);
  delete[] back;
  return TQ_S_OK;
}

// The first separator of text that is not escaped by the byte scan, or null.
// The scan steps over a '\' and the separator behind it, and never lands
// on the second byte of such a pair otherwise (a '\' is no separator): a
// separator is escaped exactly when a '\' of the text stands before it.
const char* PlainChr(const char* text, char separator) {
  for (const char* p = text;;) {
    const char* found = std::strchr(p, separator);
    if (found == nullptr || found == text || found[-1] != '\\') return found;
    p = found + 1;
  }
}

// The first separator of text that is not escaped, or null.
char* escaped_TQStrChr(char* text, char separator) {
  if (text == nullptr) return nullptr;
  if (TQIsInternational() && NeedsMultiByteScan(text, separator)) {
    char* found = nullptr;
    if (escaped_I18NTQStrChr(text, separator, &found) == TQ_S_OK) return found;
  }
  return const_cast<char*>(PlainChr(text, separator));
}

// The byte copy of escaped_TQStrNCopy below.
char* PlainNCopy(char* destination, const char* source, TQULONG n, char separator) {
  TQULONG i = 0;
  TQULONG o = 0;
  while (i < n && source[i] != '\0') {
    if (source[i] == '\\' && i + 1 < n && source[i + 1] == separator) {
      destination[o++] = separator;
      i += 2;
    } else {
      destination[o++] = source[i++];
    }
  }
  std::memset(destination + o, 0, n - o + 1);
  return destination;
}

// Copies at most n source bytes, turning '\' separator into the separator,
// and zero-fills the rest of the first n bytes (destination holds n + 1).
char* escaped_TQStrNCopy(char* destination, char* source, TQULONG n, char separator) {
  if (source == nullptr || destination == nullptr || n == 0) return destination;
  if (TQIsInternational() && NeedsMultiByteScan(source, separator) && n <= 0x7FFFFFFFu &&
      escaped_I18NTQStrNCopy(destination, source, static_cast<TQLONG>(n), separator) == TQ_S_OK) {
    return destination;
  }
  return PlainNCopy(destination, source, n, separator);
}

// ---- Value buffers -----------------------------------------------------------

// The buffer a field value is handed out in: what a buffer of the core
// library is to its taker (the 16-byte header, zeroed, in front of the data,
// one NUL behind them, the data allocated once), made so that the next value
// can be made in it once the taker has let go of it.
class TQTemplateValueBuffer final : public TQObjectImpl<TQQI_STANDARD, ITQBuffer, ITQPacket, ITQMarshal> {
 public:
  TQTemplateValueBuffer() = default;
  ~TQTemplateValueBuffer() override { std::free(block_); }

  // Makes the buffer hold size bytes (their contents left to the caller)
  // and a zeroed header; false without memory.  Only its sole holder may
  // call it.
  bool Reset(TQULONG size) {
    const std::size_t need = kHeaderSize + std::size_t{size} + 1;
    if (need > capacity_) {
      auto* block = static_cast<unsigned char*>(std::malloc(need));
      if (block == nullptr) return false;
      std::free(block_);
      block_ = block;
      capacity_ = need;
    }
    std::memset(block_, 0, kHeaderSize);
    size_ = size;
    block_[kHeaderSize + size] = 0;
    return true;
  }

  // ITQBuffer: the data are allocated once, when the value is made.
  TQSTATUS Alloc(TQULONG) override { return TQ_E_NOCLASS; }
  TQULONG GetSize() override { return size_; }
  unsigned char* GetAddress() override { return block_ != nullptr ? block_ + kHeaderSize : nullptr; }
  TQSTATUS SetData(unsigned char* bytes, TQULONG length) override {
    if (bytes == nullptr) return TQ_E_INVALIDARG;
    if (block_ == nullptr) return TQ_E_FAIL;
    if (length > size_) return TQ_E_INVALIDARG;
    if (length != 0) std::memcpy(GetAddress(), bytes, length);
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

  // ITQMarshal: the data bytes alone; a value is never unmarshalled into.
  TQSTATUS MarshalSize(TQULONG* size) override {
    if (size == nullptr) return TQ_E_INVALIDARG;
    if (block_ == nullptr) return TQ_E_FAIL;
    *size = size_;
    return TQ_S_OK;
  }
  TQSTATUS Marshal(unsigned char* out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    if (block_ == nullptr) return TQ_E_FAIL;
    if (size_ != 0) std::memcpy(out, GetAddress(), size_);
    return TQ_S_OK;
  }
  TQSTATUS Unmarshal(unsigned char* bytes, TQULONG) override {
    return bytes == nullptr ? TQ_E_INVALIDARG : TQ_E_FAIL;
  }
  TQSTATUS MarshalBuffer(ITQBuffer* target, TQULONG offset) override {
    if (target == nullptr) return TQ_E_FAIL;
    unsigned char* at = target->GetAddress();
    TQULONG room = target->GetSize();
    if (at == nullptr || room == 0) return TQ_E_FAIL;
    if (block_ != nullptr && (offset > room || room - offset < size_)) return TQ_E_FAIL;
    return Marshal(at + offset);
  }
  // An allocated buffer refuses to be unmarshalled into, whatever the source.
  TQSTATUS UnmarshalBuffer(ITQBuffer*, TQULONG) override { return TQ_E_FAIL; }

 private:
  static constexpr std::size_t kHeaderSize = sizeof(tagTQMessageHdr);
  unsigned char* block_ = nullptr;
  std::size_t capacity_ = 0;
  TQULONG size_ = 0;
};

// Values up to this size are made in the thread's spare buffer.
constexpr TQULONG kSpareLimit = 1024;

// The last value buffer handed out on this thread, with a reference of its
// own: once its taker has released it, the next value is made in it.
struct SpareBuffer {
  SpareBuffer() = default;
  SpareBuffer(const SpareBuffer&) = delete;
  SpareBuffer& operator=(const SpareBuffer&) = delete;
  // The spare is reused by its count, so its own reference is kept by hand.
  ~SpareBuffer() {
    if (buffer != nullptr) buffer->Release();
  }
  TQTemplateValueBuffer* buffer = nullptr;
};
thread_local SpareBuffer tSpare;

// A new value buffer of size bytes (one NUL behind them), with one
// reference for the caller, its bytes to be written at *address; null
// without memory.
ITQBuffer* NewValue(TQULONG size, char** address) {
  TQComPtr<TQTemplateValueBuffer> b;
  if (size <= kSpareLimit) {
    TQTemplateValueBuffer*& spare = tSpare.buffer;
    // A count of 1 is the spare's own reference: nobody else holds it.  The
    // spare is reused by its count, so its references are kept by hand.
    if (spare != nullptr && spare->GetRefCount() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);  // the last taker's writes are done
    } else {
      if (spare != nullptr) spare->Release();
      spare = new (std::nothrow) TQTemplateValueBuffer();
      if (spare == nullptr) return nullptr;
    }
    b = TQComPtr<TQTemplateValueBuffer>::share(spare);  // the caller's
  } else {
    b.reset(new (std::nothrow) TQTemplateValueBuffer());
    if (!b) return nullptr;
  }
  if (!b->Reset(size)) return nullptr;
  *address = reinterpret_cast<char*>(b->GetAddress());
  return b.detach();
}

// The unescaped value that starts at value and ends at the next unescaped
// ';' or the end of the text, in a new buffer; null on failure.
ITQBuffer* ValueBuffer(char* value) {
  char* end = escaped_TQStrChr(value, ';');
  TQULONG length = static_cast<TQULONG>(end != nullptr ? end - value : std::strlen(value));
  char* address = nullptr;
  ITQBuffer* buffer = NewValue(length + 1, &address);
  if (buffer == nullptr) return nullptr;
  escaped_TQStrNCopy(address, value, length, ';');
  address[length] = '\0';
  return buffer;
}

// The length bytes at value unescaped, as ValueBuffer makes them for a value
// of a row the byte scan splits alone; null on failure.
ITQBuffer* PlainValueBuffer(const char* value, TQULONG length) {
  char* address = nullptr;
  ITQBuffer* buffer = NewValue(length + 1, &address);
  if (buffer == nullptr) return nullptr;
  // Only an escaped ';' can stand inside a value.
  if (std::memchr(value, ';', length) == nullptr) {
    std::memcpy(address, value, length);
  } else {
    PlainNCopy(address, value, length, ';');
  }
  address[length] = '\0';
  return buffer;
}

// Group names are short: compared in place, without a call.
inline bool SameText(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

char* CopyText(const char* text) {
  std::size_t n = std::strlen(text);
  char* copy = new (std::nothrow) char[n + 1];
  if (copy != nullptr) std::memcpy(copy, text, n + 1);
  return copy;
}

}  // namespace

// ---- Row indexes -------------------------------------------------------------

// The fields of one row as the lookups walk them: each field starts behind
// the previous unescaped ';'; its name runs to the first '=' from its start
// and its value from there to the next unescaped ';'.  Only rows of 7-bit
// bytes are indexed, where the byte scan is the whole scan.  The fields
// follow the count in the same allocation.
struct TQTemplateRowIndex {
  static constexpr std::size_t kNoValue = static_cast<std::size_t>(-1);
  struct Field {
    std::size_t start;
    std::size_t nameLength;  // kNoValue when no '=' follows the start
    std::size_t value;
    std::size_t valueLength;
  };
  std::size_t count;
  // The row's layout: rows with the same field names in the same order
  // (name bytes compared, values ignored) may share a number; rows with
  // other names never do.  Numbers come from one process-wide count, so a
  // number names one layout for the life of the process.
  std::uint64_t layout;
  // Whether the row holds an escaped ';' (only then may a value hold one).
  bool escapes;

  Field* fields() { return reinterpret_cast<Field*>(this + 1); }
  const Field* fields() const { return reinterpret_cast<const Field*>(this + 1); }

  static TQTemplateRowIndex* Make(const Field* fields, std::size_t count, std::uint64_t layout, bool escapes) {
    void* block = ::operator new(sizeof(TQTemplateRowIndex) + count * sizeof(Field), std::nothrow);
    if (block == nullptr) return nullptr;
    auto* index = new (block) TQTemplateRowIndex{count, layout, escapes};
    if (count != 0) std::memcpy(static_cast<void*>(index->fields()), fields, count * sizeof(Field));
    return index;
  }
  static void Free(TQTemplateRowIndex* index) { ::operator delete(index); }
};
static_assert(sizeof(TQTemplateRowIndex) % alignof(TQTemplateRowIndex::Field) == 0);

namespace {

std::atomic<std::uint64_t> gLastLayout{0};

std::uint64_t NewLayout() { return gLastLayout.fetch_add(1, std::memory_order_relaxed) + 1; }

// The layout number of a row of text indexed as fields: the previous row's
// when its names are the same, else a new one.
std::uint64_t LayoutOf(const char* text, const TQTemplateRowIndex::Field* fields, std::size_t count,
                       const TQTemplateRowIndex* previous, const char* previousText) {
  bool same = previous != nullptr && previousText != nullptr && previous->count == count;
  const TQTemplateRowIndex::Field* before = same ? previous->fields() : nullptr;
  for (std::size_t k = 0; same && k < count; ++k) {
    const std::size_t n = fields[k].nameLength;
    if (before[k].nameLength != n) return NewLayout();
    if (n == TQTemplateRowIndex::kNoValue) continue;
    // Names are short: compared in place.
    const char* a = text + fields[k].start;
    const char* b = previousText + before[k].start;
    for (std::size_t j = 0; j < n; ++j) {
      if (a[j] != b[j]) return NewLayout();
    }
  }
  return same ? previous->layout : NewLayout();
}

// The index of text, or null when it holds a byte with the top bit set or
// memory runs out.  One pass over the bytes: a ';' not behind a '\\' ends a
// field; a field's name runs to the first '=' from its start (which may lie
// in a later field: a field without '=' of its own takes the next one, as
// the scans find it) and its value from there to the next such ';'.
// The row shares the layout of the row before it (previous, indexed from
// previousText) when their field names are the same bytes in the same order.
TQTemplateRowIndex* IndexRow(const char* text, std::size_t length, const TQTemplateRowIndex* previous,
                             const char* previousText) {
  if (text == nullptr) return nullptr;
  using Field = TQTemplateRowIndex::Field;
  // The bytes the pass stops at: the terminator, '=', ';' and bytes with
  // the top bit set.
  static constexpr auto kStops = [] {
    std::array<unsigned char, 256> t{};
    t[0] = 1;
    t['='] = 1;
    t[';'] = 1;
    for (int c = 0x80; c < 256; ++c) t[static_cast<std::size_t>(c)] = 1;
    return t;
  }();
  // Rows of up to this many fields are gathered on the stack.
  constexpr std::size_t kOnStack = 64;
  Field onStack[kOnStack];
  std::vector<Field> more;
  Field* fields = onStack;
  std::size_t capacity = kOnStack;
  fields[0] = Field{0, TQTemplateRowIndex::kNoValue, 0, 0};
  std::size_t count = 1;
  // Fields [endFrom, eqFrom) have their '=' and wait for the end of their
  // value; fields [eqFrom, count) wait for an '='.
  std::size_t endFrom = 0;
  std::size_t eqFrom = 0;
  bool escapes = false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  // Takes the stop at i before the terminator; false to give up the index.
  // Inlined in both scans below.
  auto stop = [&](std::size_t i) __attribute__((always_inline)) {
    const unsigned char c = bytes[i];
    if (c == '=') {
      for (std::size_t k = eqFrom; k < count; ++k) {
        fields[k].nameLength = i - fields[k].start;
        fields[k].value = i + 1;
      }
      eqFrom = count;
      return true;
    }
    if (c != ';') return false;  // a byte with the top bit set
    if (i != 0 && bytes[i - 1] == '\\') {
      escapes = true;
      return true;
    }
    for (std::size_t k = endFrom; k < eqFrom; ++k) fields[k].valueLength = i - fields[k].value;
    endFrom = eqFrom;
    if (count == capacity) {
      if (!TQGuardAlloc(false, [&] {
            if (fields == onStack) more.assign(onStack, onStack + kOnStack);
            more.resize(2 * capacity);
            return true;
          }))
        return false;
      fields = more.data();
      capacity = more.size();
    }
    fields[count++] = Field{i + 1, TQTemplateRowIndex::kNoValue, 0, 0};
    return true;
  };
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: each stop among them is taken in order.
  const __m128i eq = _mm_set1_epi8('=');
  const __m128i semi = _mm_set1_epi8(';');
  for (; i + 16 <= length; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    // Bytes with the top bit set show in the mask as they are; a NUL
    // cannot stand before length.
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(v, _mm_or_si128(_mm_cmpeq_epi8(v, eq), _mm_cmpeq_epi8(v, semi)))));
    for (; mask != 0; mask &= mask - 1) {
      if (!stop(i + static_cast<std::size_t>(__builtin_ctz(mask)))) return nullptr;
    }
  }
#endif
  for (;; ++i) {
    while (kStops[bytes[i]] == 0) ++i;
    if (bytes[i] == 0) break;
    if (!stop(i)) return nullptr;
  }
  for (std::size_t k = endFrom; k < eqFrom; ++k) fields[k].valueLength = i - fields[k].value;
  return TQTemplateRowIndex::Make(fields, count, LayoutOf(text, fields, count, previous, previousText), escapes);
}

}  // namespace

// ---- Child groups of a row --------------------------------------------------

// The shared header declares the group list as plain pointers, each holding
// one reference (Append takes it), released here.
TQTemplateDataBasicRC::~TQTemplateDataBasicRC() {
  for (TQULONG i = 0; i < count; ++i) {
    if (items[i] != nullptr) items[i]->Release();
  }
  delete[] items;
}

TQSTATUS TQTemplateDataBasicRC::Append(TQTemplateDataBasic* child) {
  if (count == capacity || items == nullptr) {
    TQULONG grown = Grown(capacity);
    auto** a = grown != 0 ? NewZeroed<TQTemplateDataBasic*>(grown) : nullptr;
    if (a == nullptr) return TQ_E_OUTOFMEMORY;
    for (TQULONG i = 0; i < count; ++i) a[i] = items[i];
    delete[] items;
    items = a;
    capacity = grown;
  }
  child->AddRef();
  items[count++] = child;
  return TQ_S_OK;
}

// ---- Row texts --------------------------------------------------------------

char*& TQTemplateRowTexts::operator[](std::size_t row) {
  if (index_ != nullptr && row < indexCapacity_) {
    TQTemplateRowIndex::Free(index_[row]);
    index_[row] = nullptr;
  }
  return texts_[row];
}

TQTemplateRowTexts::operator char**() {
  trusted_ = false;
  return texts_;
}

TQTemplateRowTexts& TQTemplateRowTexts::operator=(char** texts) {
  trusted_ = false;
  texts_ = texts;
  return *this;
}

// ---- Groups -----------------------------------------------------------------

TQTemplateDataBasic::TQTemplateDataBasic(const char* name) {
  if (name != nullptr) name_ = CopyText(name);
}

TQTemplateDataBasic::~TQTemplateDataBasic() {
  delete[] name_;
  for (TQULONG i = 0; i < rowCount_; ++i) {
    if (rows_.texts_ != nullptr) delete[] rows_.texts_[i];
    if (rowGroups_ != nullptr) delete rowGroups_[i];
  }
  for (std::size_t i = 0; rows_.index_ != nullptr && i < rows_.indexCapacity_; ++i)
    TQTemplateRowIndex::Free(rows_.index_[i]);
  delete[] rows_.texts_;
  delete[] rowGroups_;
  delete[] rows_.index_;
}

TQSTATUS TQTemplateDataBasic::QueryInterface(const GUID& iid, void** out) {
  return TQQueryInterface<ITQTemplateData>(this, iid, out, TQQI_STANDARD);
}

TQULONG TQTemplateDataBasic::AddRef() { return IncrRefCount(); }

TQULONG TQTemplateDataBasic::Release() {
  TQULONG n = DecrRefCount();
  if (n == 0) delete this;
  return n;
}

TQSTATUS TQTemplateDataBasic::RowAppend(const char* row) {
  char* copy = nullptr;
  std::size_t length = 0;
  if (row != nullptr) {
    length = std::strlen(row);
    copy = new (std::nothrow) char[length + 1];
    if (copy == nullptr) return TQ_E_OUTOFMEMORY;
    std::memcpy(copy, row, length + 1);
  }
  if (rowCount_ == rowCapacity_) {
    TQULONG grown = Grown(rowCapacity_);
    char** rows = grown != 0 ? NewZeroed<char*>(grown) : nullptr;
    auto** groups = grown != 0 ? NewZeroed<TQTemplateDataBasicRC*>(grown) : nullptr;
    auto** indexes = grown != 0 ? NewZeroed<TQTemplateRowIndex*>(grown) : nullptr;
    if (rows != nullptr && groups != nullptr && indexes != nullptr) {
      for (TQULONG i = 0; i < rowCount_; ++i) {
        rows[i] = rows_.texts_[i];
        groups[i] = rowGroups_[i];
        indexes[i] = rows_.index_[i];
      }
      delete[] rows_.texts_;
      delete[] rowGroups_;
      delete[] rows_.index_;
      rows_.texts_ = rows;
      rowGroups_ = groups;
      rows_.index_ = indexes;
      rows_.indexCapacity_ = grown;
      rowCapacity_ = grown;
    } else {
      delete[] rows;
      delete[] groups;
      delete[] indexes;
    }
  }
  if (rowCount_ >= rowCapacity_ || rows_.texts_ == nullptr || rowGroups_ == nullptr || rows_.index_ == nullptr ||
      rowCount_ >= rows_.indexCapacity_) {
    delete[] copy;
    return TQ_E_FAIL;
  }
  const TQTemplateRowIndex* previous = rowCount_ != 0 ? rows_.Index(rowCount_ - 1) : nullptr;
  // null leaves the row to the full scan
  TQTemplateRowIndex::Free(rows_.index_[rowCount_]);
  rows_.index_[rowCount_] = rows_.trusted_ ? IndexRow(copy, length, previous,
                                                      previous != nullptr ? rows_.texts_[rowCount_ - 1] : nullptr)
                                           : nullptr;
  rows_.texts_[rowCount_++] = copy;
  return TQ_S_OK;
}

TQSTATUS TQTemplateDataBasic::GroupAppend(TQTemplateDataBasic* child) {
  if (rowCount_ == 0 || rows_.texts_ == nullptr || rowGroups_ == nullptr) return TQ_E_FAIL;
  if (child == nullptr) return TQ_S_OK;
  if (child->Holds(this)) return TQ_E_FAIL;
  TQTemplateDataBasicRC*& list = rowGroups_[rowCount_ - 1];
  if (list == nullptr) {
    list = new (std::nothrow) TQTemplateDataBasicRC();
    if (list == nullptr) return TQ_S_OK;
  }
  list->Append(child);  // a list that cannot grow leaves the child out
  return TQ_S_OK;
}

template <class Stop>
bool TQTemplateDataBasic::AnyGroup(Stop stop, bool noMemory) const {
  // GroupAppend never closes a cycle, so the walk ends; it keeps its own
  // stack (deep nesting cannot exhaust the thread's) and visits a group
  // shared by several rows once.
  return TQGuardAlloc(noMemory, [&] {
    std::vector<const TQTemplateDataBasic*> pending{this};
    std::unordered_set<const TQTemplateDataBasic*> seen{this};
    while (!pending.empty()) {
      const TQTemplateDataBasic* d = pending.back();
      pending.pop_back();
      if (stop(d)) return true;
      if (d->rowGroups_ == nullptr) continue;
      for (TQULONG r = 0; r < d->rowCount_; ++r) {
        const TQTemplateDataBasicRC* list = d->rowGroups_[r];
        for (TQULONG i = 0; list != nullptr && i < list->count; ++i) {
          if (list->items[i] != nullptr && seen.insert(list->items[i]).second) pending.push_back(list->items[i]);
        }
      }
    }
    return false;
  });
}

bool TQTemplateDataBasic::Holds(const TQTemplateDataBasic* target) const {
  // Without memory for the walk the answer is "holds", so the caller
  // refuses rather than risk a cycle.
  return AnyGroup([target](const TQTemplateDataBasic* d) { return d == target; }, true);
}

bool TQTemplateDataBasic::OnlyBasicGroups() const {
  if (typeid(*this) != typeid(TQTemplateDataBasic)) return false;
  bool groups = false;
  for (TQULONG r = 0; r < rowCount_ && !groups; ++r) groups = rowGroups_ != nullptr && rowGroups_[r] != nullptr;
  if (!groups) return true;
  // Without memory for the walk the answer is no.
  return !AnyGroup([](const TQTemplateDataBasic* d) { return typeid(*d) != typeid(TQTemplateDataBasic); }, true);
}

TQTemplateDataBasic* TQTemplateDataBasic::GroupFind(const char* name) {
  if (name == nullptr) return this;
  if (name_ == nullptr || SameText(name_, name)) return this;
  if (rowGroups_ == nullptr || currentRow_ >= rowCount_ || rowGroups_[currentRow_] == nullptr) return nullptr;
  TQTemplateDataBasicRC* list = rowGroups_[currentRow_];
  for (TQULONG i = 0; i < list->count; ++i) {
    if (list->items[i] == nullptr) continue;
    if (TQTemplateDataBasic* g = list->items[i]->GroupFind(name)) return g;
  }
  return nullptr;
}

TQSTATUS TQTemplateDataBasic::IsEmpty(const char* group, char* empty) {
  if (empty == nullptr) return TQ_E_POINTER;
  *empty = 1;
  if (group == nullptr) return TQ_E_POINTER;
  TQTemplateDataBasic* g = GroupFind(group);
  if (g != nullptr && g->rowCount_ != 0) *empty = 0;
  return TQ_S_OK;
}

TQSTATUS TQTemplateDataBasic::MoveNext(const char* group) {
  if (group == nullptr) return TQ_E_POINTER;
  TQTemplateDataBasic* g = GroupFind(group);
  if (g == nullptr || g->rowCount_ == 0) return TQ_E_FAIL;
  if (g->currentRow_ < g->rowCount_) ++g->currentRow_;
  if (g->currentRow_ < g->rowCount_) return TQ_S_OK;
  g->currentRow_ = g->rowCount_;
  return TQ_E_FAIL;
}

TQSTATUS TQTemplateDataBasic::SetHint(const char*, TQULONG, TQULONG, ITQValList*) { return TQ_S_OK; }

TQTemplateDataBasic* TQTemplateDataBasic::GroupOf(const char* name, const char** field) {
  // The commonest name, "group.field" with this group's own name before
  // the first '.', is known here without a copy of the group name (this
  // class's GroupFind answers this group for its own name).
  if (name_ != nullptr && typeid(*this) == typeid(TQTemplateDataBasic)) {
    const char* a = name_;
    const char* b = name;
    while (*a != '\0' && *a == *b && *a != '.') {
      ++a;
      ++b;
    }
    if (*a == '\0' && *b == '.') {
      *field = b + 1;
      return this;
    }
  }
  const char* dot = std::strchr(name, '.');
  if (dot == nullptr) {
    *field = name;
    return GroupFind(nullptr);
  }
  const std::size_t n = static_cast<std::size_t>(dot - name);
  *field = dot + 1;
  char shortName[80];
  if (n < sizeof shortName) {
    std::memcpy(shortName, name, n);
    shortName[n] = '\0';
    return GroupFind(shortName);
  }
  std::string longName;
  if (!TQGuardAlloc(false, [&] {
        longName.assign(name, n);
        return true;
      }))
    return nullptr;
  return GroupFind(longName.c_str());
}

namespace {
// The ordinal a field name that starts with a digit stands for.
TQULONG OrdinalOf(const char* field) {
  unsigned long long ordinal = std::strtoull(field, nullptr, 10);
  return ordinal > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<TQULONG>(ordinal);
}
bool StartsWithDigit(const char* field) { return *field >= '0' && *field <= '9'; }
}  // namespace

TQSTATUS TQTemplateDataBasic::GetValue(const char* name, ITQBuffer** out) {
  if (out == nullptr) return TQ_E_POINTER;
  *out = nullptr;
  if (name == nullptr) return TQ_E_POINTER;
  const char* field = nullptr;
  TQTemplateDataBasic* g = GroupOf(name, &field);
  if (g == nullptr || g->rowCount_ == 0) return TQ_S_OK;
  ITQBuffer* r = g->RowLookup(field);
  if (r == nullptr && StartsWithDigit(field)) r = g->RowLookupOrd(OrdinalOf(field));
  *out = r;
  return TQ_S_OK;
}

namespace {
// The value bytes of a row indexed as index as they are, unless an escaped
// ';' stands among them (only a buffer can hold the value unescaped).
int PlainText(const TQTemplateRowIndex* index, const char* value, std::size_t valueLength, const char** text,
              std::size_t* length) {
  // A row without an escaped ';' has none in its values.
  if (index->escapes) {
    if (valueLength <= 32) {
      for (std::size_t i = 0; i < valueLength; ++i) {
        if (value[i] == ';') return -1;
      }
    } else if (std::memchr(value, ';', valueLength) != nullptr) {
      return -1;
    }
  }
  *text = value;
  *length = valueLength;
  return 1;
}
}  // namespace

bool TQTemplateDataBasic::ValueText(const char* name, const char** text, std::size_t* length, ITQBuffer** out,
                                    TQTemplateFieldHint* hint) {
  *out = nullptr;
  *text = nullptr;
  *length = 0;
  if (name == nullptr) return false;
  const char* field = nullptr;
  TQTemplateDataBasic* g = nullptr;
  // A current row of the layout the hint was learned on is a row of the
  // group it was learned on: when the name addressed that group itself, it
  // still does (whether a group answers a name for itself depends on its
  // name alone).
  if (hint != nullptr && hint->own != 0 && currentRow_ < rowCount_) {
    const TQTemplateRowIndex* index = rows_.Index(currentRow_);
    if (index != nullptr && index->layout == hint->layout) {
      // The field the hint names, read as FieldText would.
      const char* row = rows_.texts_[currentRow_];
      if (hint->field < index->count && row != nullptr && *row != '\0') {
        const TQTemplateRowIndex::Field& f = index->fields()[hint->field];
        if (PlainText(index, row + f.value, f.valueLength, text, length) == 1) return true;
      }
      g = this;
      field = name + (hint->own - 1);
    }
  }
  const bool looked = g == nullptr;
  if (looked) {
    if (hint != nullptr) hint->own = 0;
    g = GroupOf(name, &field);
    if (g == nullptr || g->rowCount_ == 0) return false;
  }
  // A derived group answers through its own operations.
  const bool basic = typeid(*g) == typeid(TQTemplateDataBasic);
  int found = basic ? g->FieldText(field, text, length, hint) : -1;
  if (looked && hint != nullptr && g == this && basic && currentRow_ < rowCount_ &&
      static_cast<std::size_t>(field - name) < TQTemplateFieldHint::kNone) {
    // Learned only along with the layout of this group's current row.
    const TQTemplateRowIndex* index = rows_.Index(currentRow_);
    if (index != nullptr && index->layout == hint->layout)
      hint->own = static_cast<std::uint32_t>(field - name) + 1;
  }
  if (found == 1) return true;
  ITQBuffer* r = found < 0 ? g->RowLookup(field) : nullptr;
  if (r == nullptr && StartsWithDigit(field)) {
    const TQULONG ordinal = OrdinalOf(field);
    found = basic ? g->OrdinalText(ordinal, text, length) : -1;
    if (found == 1) return true;
    if (found < 0) r = g->RowLookupOrd(ordinal);
  }
  *out = r;
  return false;
}

int TQTemplateDataBasic::FieldText(const char* name, const char** text, std::size_t* length,
                                   TQTemplateFieldHint* hint) {
  if (name == nullptr || *name == '\0' || rowCount_ == 0 || currentRow_ >= rowCount_ || rows_.texts_ == nullptr)
    return 0;
  const char* row = rows_.texts_[currentRow_];
  if (row == nullptr || *row == '\0') return 0;
  const TQTemplateRowIndex* index = rows_.Index(currentRow_);
  if (index == nullptr) return -1;
  const TQTemplateRowIndex::Field* fields = index->fields();
  // A row of the layout the hint was learned on holds the name at the same
  // place (or not at all): the search below would find just that.
  if (hint != nullptr && hint->layout == index->layout) {
    if (hint->field == TQTemplateFieldHint::kNone) return 0;
    if (hint->field < index->count) {
      const TQTemplateRowIndex::Field& f = fields[hint->field];
      return PlainText(index, row + f.value, f.valueLength, text, length);
    }
  }
  // Field names are short: measured and compared in place.
  std::size_t n = 0;
  for (; name[n] != '\0'; ++n) {
    if (name[n] == '=') return -1;
  }
  for (std::size_t i = 0; i < index->count; ++i) {
    const TQTemplateRowIndex::Field& f = fields[i];
    if (f.nameLength != n || row[f.start + n - 1] != name[n - 1]) continue;
    const char* at = row + f.start;
    std::size_t k = 0;
    while (k + 1 < n && at[k] == name[k]) ++k;
    if (k + 1 >= n) {
      if (hint != nullptr && i < TQTemplateFieldHint::kNone)
        *hint = TQTemplateFieldHint{index->layout, static_cast<std::uint32_t>(i)};
      return PlainText(index, row + f.value, f.valueLength, text, length);
    }
  }
  if (hint != nullptr) *hint = TQTemplateFieldHint{index->layout, TQTemplateFieldHint::kNone};
  return 0;
}

int TQTemplateDataBasic::OrdinalText(TQULONG ordinal, const char** text, std::size_t* length) {
  if (ordinal == 0 || rowCount_ == 0 || currentRow_ >= rowCount_ || rows_.texts_ == nullptr) return 0;
  const char* row = rows_.texts_[currentRow_];
  if (row == nullptr) return 0;
  const TQTemplateRowIndex* index = rows_.Index(currentRow_);
  if (index == nullptr) return -1;
  if (ordinal > index->count) return 0;
  const TQTemplateRowIndex::Field& f = index->fields()[ordinal - 1];
  if (f.nameLength == TQTemplateRowIndex::kNoValue) return 0;
  return PlainText(index, row + f.value, f.valueLength, text, length);
}

ITQBuffer* TQTemplateDataBasic::RowLookup(const char* name) {
  if (name == nullptr || *name == '\0' || rowCount_ == 0 || currentRow_ >= rowCount_ || rows_.texts_ == nullptr) {
    return nullptr;
  }
  char* text = rows_.texts_[currentRow_];
  if (text == nullptr || *text == '\0') return nullptr;
  const std::size_t n = std::strlen(name);
  // A name without '=' matches a field exactly when the field's first '='
  // follows the name's bytes.
  const TQTemplateRowIndex* index = rows_.Index(currentRow_);
  if (index != nullptr && std::memchr(name, '=', n) == nullptr) {
    const TQTemplateRowIndex::Field* fields = index->fields();
    for (std::size_t i = 0; i < index->count; ++i) {
      const TQTemplateRowIndex::Field& f = fields[i];
      // Names of one row often share their first bytes: the last decides
      // most comparisons.
      if (f.nameLength == n && text[f.start + n - 1] == name[n - 1] &&
          std::memcmp(text + f.start, name, n - 1) == 0) {
        return PlainValueBuffer(text + f.value, static_cast<TQULONG>(f.valueLength));
      }
    }
    return nullptr;
  }
  for (char* p = text;;) {
    if (std::strncmp(p, name, n) == 0 && p[n] == '=') return ValueBuffer(p + n + 1);
    char* sep = escaped_TQStrChr(p, ';');
    if (sep == nullptr) return nullptr;
    p = sep + 1;
  }
}

ITQBuffer* TQTemplateDataBasic::RowLookupOrd(TQULONG ordinal) {
  if (ordinal == 0 || rowCount_ == 0 || currentRow_ >= rowCount_ || rows_.texts_ == nullptr) return nullptr;
  char* p = rows_.texts_[currentRow_];
  if (p == nullptr) return nullptr;
  if (const TQTemplateRowIndex* index = rows_.Index(currentRow_)) {
    if (ordinal > index->count) return nullptr;
    const TQTemplateRowIndex::Field& f = index->fields()[ordinal - 1];
    if (f.nameLength == TQTemplateRowIndex::kNoValue) return nullptr;
    return PlainValueBuffer(p + f.value, static_cast<TQULONG>(f.valueLength));
  }
  for (TQULONG i = 1; i < ordinal; ++i) {
    char* sep = escaped_TQStrChr(p, ';');
    if (sep == nullptr) return nullptr;
    p = sep + 1;
  }
  // A plain search: a field without '=' gives the value of a later field.
  char* eq = std::strchr(p, '=');
  if (eq == nullptr) return nullptr;
  return ValueBuffer(eq + 1);
}

TQTemplateDataBasic* TQCreateTemplateDataBasic(const char* name) {
  TQComPtr<TQTemplateDataBasic> data(new (std::nothrow) TQTemplateDataBasic(name));
  if (!data) return nullptr;
  if (name != nullptr && data->Name() == nullptr) return nullptr;
  return data.detach();
}
