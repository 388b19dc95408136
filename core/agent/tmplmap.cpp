// The basic template map: a thread-safe table from names to buffers.
#include <new>

#include "tqbuffer.h"
#include "tqtmplagent.h"

namespace {
constexpr TQULONG kBuckets = 41;
}

TQTemplateMapEl::TQTemplateMapEl(const char* name, ITQBuffer* v) : TQHashEl(name), value(v) {
  if (value != nullptr) value->AddRef();
}

TQTemplateMapEl::~TQTemplateMapEl() {
  if (value != nullptr) value->Release();
}

TQTemplateMapBasic::TQTemplateMapBasic()
    : table_(new (std::nothrow) TQHashTable(TQHASH_KEY_STRING, kBuckets, 1)) {}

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
  std::lock_guard<std::mutex> hold(lock_);
  auto* el = static_cast<TQTemplateMapEl*>(table_->lookup(name));
  if (el != nullptr && el->value != nullptr) {
    el->value->AddRef();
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
  TQHashEl* displaced;
  {
    std::lock_guard<std::mutex> hold(lock_);
    displaced = table_->insert(el);
  }
  delete displaced;  // releases the value it held
  return TQ_S_OK;
}

TQTemplateMapBasic* TQCreateTemplateMapBasic(void) {
  auto* map = new (std::nothrow) TQTemplateMapBasic();
  return map;
}
