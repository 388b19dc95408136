// The basic template map: a thread-safe table from names to buffers.
#include <cstddef>
#include <cstring>
#include <new>

#include "tqbuffer.h"
#include "tqlockguard.h"
#include "tqtmplagent.h"

namespace {
constexpr TQULONG kBuckets = 41;

// Sets bit in a summary; writers hold the map's lock.
void Mark(std::atomic<std::uint64_t>& summary, std::uint64_t bit) {
  const std::uint64_t v = summary.load(std::memory_order_relaxed);
  if ((v & bit) == 0) summary.store(v | bit, std::memory_order_release);
}
}  // namespace

// The shared header declares the element's value as a plain pointer holding
// one reference, taken here and released with the element.
TQTemplateMapEl::TQTemplateMapEl(const char* name, std::size_t len, ITQBuffer* v)
    : TQHashEl(name, len, KeyInPlace{}), value(v) {
  if (value != nullptr) value->AddRef();
}

TQTemplateMapEl::~TQTemplateMapEl() {
  if (value != nullptr) value->Release();
}

struct TQTemplateMapBasic::Chunk {
  Chunk* next;
};

namespace {
// Small enough for the allocator's fast per-thread lists.
constexpr std::size_t kChunk = 1024;
constexpr std::size_t kAlign = alignof(TQTemplateMapEl);
static_assert(sizeof(void*) % kAlign == 0 && kAlign <= alignof(std::max_align_t));
std::size_t Rounded(std::size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }
}  // namespace

// n bytes aligned for an element, or null when no memory is left.
void* TQTemplateMapBasic::Allocate(std::size_t n) {
  n = Rounded(n);
  if (n > left_) {
    // A request larger than a chunk gets a chunk of its own, and the
    // current chunk stays in use.
    const bool own = sizeof(Chunk) + n > kChunk;
    const std::size_t size = own ? sizeof(Chunk) + n : kChunk;
    auto* c = static_cast<Chunk*>(::operator new(size, std::nothrow));
    if (c == nullptr) return nullptr;
    c->next = chunks_;
    chunks_ = c;
    if (own) return reinterpret_cast<char*>(c) + sizeof(Chunk);
    free_ = reinterpret_cast<char*>(c) + sizeof(Chunk);
    left_ = size - sizeof(Chunk);
  }
  void* at = free_;
  free_ += n;
  left_ -= n;
  return at;
}

// The map's own lock guards every use of the table, so the table takes none
// of its own.
TQTemplateMapBasic::TQTemplateMapBasic()
    : table_(new (std::nothrow) TQHashTable(TQHASH_KEY_STRING, kBuckets, 0)) {}

TQTemplateMapBasic::~TQTemplateMapBasic() {
  delete table_;  // ends the elements, releasing their values
  while (chunks_ != nullptr) {
    Chunk* next = chunks_->next;
    ::operator delete(chunks_);
    chunks_ = next;
  }
}

TQSTATUS TQTemplateMapBasic::QueryInterface(const GUID& iid, void** out) {
  return TQQueryInterface<ITQTemplateMap>(this, iid, out, TQQI_STANDARD);
}

TQULONG TQTemplateMapBasic::AddRef() { return IncrRefCount(); }

TQULONG TQTemplateMapBasic::Release() {
  TQULONG n = DecrRefCount();
  if (n == 0) delete this;
  return n;
}

TQSTATUS TQTemplateMapBasic::Get(const char* name, ITQObject*, ITQObject*, ITQBuffer** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (table_ == nullptr) return TQ_E_FAIL;
  if (name == nullptr || *name == '\0') return TQ_S_OK;
  // Names that cannot be in the table (most names of data fields, which
  // generation asks the map first) are answered without the lock.
  if (!MayHold(name, std::strlen(name))) return TQ_S_OK;
  TQLockGuard hold(lock_);
  auto* el = static_cast<TQTemplateMapEl*>(table_->lookup(name));
  if (el != nullptr && el->value != nullptr) {
    el->value->AddRef();  // the caller's
    *out = el->value;
  }
  return TQ_S_OK;
}

TQSTATUS TQTemplateMapBasic::Put(const char* name, ITQBuffer* value) {
  if (table_ == nullptr) return TQ_E_FAIL;
  if (value == nullptr || name == nullptr || *name == '\0') return TQ_S_OK;
  const std::size_t n = std::strlen(name);
  ITQBuffer* replaced = nullptr;
  {
    TQLockGuard hold(lock_);
    const bool maybeStored = (lengths_.load(std::memory_order_relaxed) & LengthBit(n)) != 0 &&
                             (firstBytes_.load(std::memory_order_relaxed) & ByteBit(name[0])) != 0 &&
                             (lastBytes_.load(std::memory_order_relaxed) & ByteBit(name[n - 1])) != 0;
    auto* el = maybeStored ? static_cast<TQTemplateMapEl*>(table_->lookup(name)) : nullptr;
    if (el != nullptr) {
      // A reader takes its reference under the lock, so the old value is
      // released after it.
      value->AddRef();
      replaced = el->value;
      el->value = value;
    } else {
      void* at = Allocate(sizeof(TQTemplateMapEl) + n + 1);
      if (at == nullptr) return TQ_E_OUTOFMEMORY;
      char* key = static_cast<char*>(at) + sizeof(TQTemplateMapEl);
      std::memcpy(key, name, n + 1);
      el = new (at) TQTemplateMapEl(key, n, value);
      // Published before the element, so a reader that finds the element
      // never has it filtered out.
      Mark(lengths_, LengthBit(n));
      Mark(firstBytes_, ByteBit(name[0]));
      Mark(lastBytes_, ByteBit(name[n - 1]));
      // Nothing is displaced: the name was looked for under this lock.
      delete table_->insert(el);
    }
  }
  if (replaced != nullptr) replaced->Release();
  return TQ_S_OK;
}

TQTemplateMapBasic* TQCreateTemplateMapBasic(void) {
  auto* map = new (std::nothrow) TQTemplateMapBasic();
  return map;
}
