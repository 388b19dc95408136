// The basic template map: a thread-safe table from names to buffers.
#include <cstring>
#include <new>

#include "tqbuffer.h"
#include "tqtmplagent.h"

namespace {
constexpr TQULONG kBuckets = 41;

std::uint64_t LengthBit(std::size_t n) { return std::uint64_t{1} << (n < 63 ? n : 63); }
std::uint64_t ByteBit(char c) { return std::uint64_t{1} << (static_cast<unsigned char>(c) & 63u); }

// Sets bit in a summary; writers hold the map's lock.
void Mark(std::atomic<std::uint64_t>& summary, std::uint64_t bit) {
  const std::uint64_t v = summary.load(std::memory_order_relaxed);
  if ((v & bit) == 0) summary.store(v | bit, std::memory_order_release);
}
}  // namespace

// The shared header declares the element's value as a plain pointer holding
// one reference, taken here and released with the element.
TQTemplateMapEl::TQTemplateMapEl(const char* name, ITQBuffer* v) : TQHashEl(name), value(v) {
  if (value != nullptr) value->AddRef();
}

TQTemplateMapEl::~TQTemplateMapEl() {
  if (value != nullptr) value->Release();
}

// The map's own lock guards every use of the table, so the table takes none
// of its own.
TQTemplateMapBasic::TQTemplateMapBasic()
    : table_(new (std::nothrow) TQHashTable(TQHASH_KEY_STRING, kBuckets, 0)) {}

TQTemplateMapBasic::~TQTemplateMapBasic() { delete table_; }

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
  const std::size_t n = std::strlen(name);
  if ((lengths_.load(std::memory_order_acquire) & LengthBit(n)) == 0 ||
      (firstBytes_.load(std::memory_order_acquire) & ByteBit(name[0])) == 0 ||
      (lastBytes_.load(std::memory_order_acquire) & ByteBit(name[n - 1])) == 0) {
    return TQ_S_OK;
  }
  std::lock_guard<std::mutex> hold(lock_);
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
  auto* el = new (std::nothrow) TQTemplateMapEl(name, value);
  if (el == nullptr) return TQ_E_OUTOFMEMORY;
  if (el->getKey() == nullptr) {
    delete el;
    return TQ_E_OUTOFMEMORY;
  }
  const std::size_t n = std::strlen(name);
  TQHashEl* displaced;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Published before the element, so a reader that finds the element
    // never has it filtered out.
    Mark(lengths_, LengthBit(n));
    Mark(firstBytes_, ByteBit(name[0]));
    Mark(lastBytes_, ByteBit(name[n - 1]));
    displaced = table_->insert(el);
  }
  delete displaced;  // releases the value it held
  return TQ_S_OK;
}

TQTemplateMapBasic* TQCreateTemplateMapBasic(void) {
  auto* map = new (std::nothrow) TQTemplateMapBasic();
  return map;
}
