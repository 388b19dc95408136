// The binders of the bridges decide for themselves only which classes they
// bind; every other binder service is their delegate's.  The delegate sits in
// a counted slot swapped under its lock, and each call works on a referenced
// copy, so a racing SetBinder cannot free the delegate under a call.
#pragma once

#include "tqbinder.h"
#include "tqcontext.h"
#include "tqjvframe.h"

namespace tqjv {

class DelegatingBinder : public TQObjectImpl<TQQI_STANDARD, ITQBinder> {
 public:
  TQSTATUS BindData(const GUID& clsid, TQULONG version, TQULONG mode, TQULONG code, ITQObject* outer,
                    unsigned char** data, TQULONG* length) override {
    Ref<ITQBinder> d(delegate_.Acquire());
    if (!d) return TQ_E_NOCLASS;
    return d->BindData(clsid, version, mode, code, outer, data, length);
  }
  TQSTATUS SetBinder(ITQObject* b) override { return delegate_.Set(b); }
  TQSTATUS GetBinder(ITQObject** out) override { return delegate_.Get(out, TQ_E_POINTER); }
  TQSTATUS Flush() override {
    Ref<ITQBinder> d(delegate_.Acquire());
    return d ? d->Flush() : TQ_E_NOCLASS;
  }
  TQSTATUS SetMalloc(ITQObject* m) override {
    Ref<ITQBinder> d(delegate_.Acquire());
    return d ? d->SetMalloc(m) : TQ_E_NOCLASS;
  }
  TQSTATUS GetMalloc(ITQObject** out) override {
    if (out == nullptr) return TQ_E_POINTER;
    *out = nullptr;
    Ref<ITQBinder> d(delegate_.Acquire());
    return d ? d->GetMalloc(out) : TQ_E_NOCLASS;
  }
  TQSTATUS SetEventLog(ITQObject* l) override {
    Ref<ITQBinder> d(delegate_.Acquire());
    return d ? d->SetEventLog(l) : TQ_E_NOCLASS;
  }
  TQSTATUS GetEventLog(ITQObject** out) override {
    if (out == nullptr) return TQ_E_POINTER;
    *out = nullptr;
    Ref<ITQBinder> d(delegate_.Acquire());
    return d ? d->GetEventLog(out) : TQ_E_NOCLASS;
  }

 protected:
  ~DelegatingBinder() override = default;

  // The class's bind data value `code` is set: it reads, its text is not
  // empty and does not begin with ';'.  A block read is freed at once.
  static bool BindDataSet(ITQBinder* d, const GUID& clsid, TQULONG version, TQULONG code, ITQObject* outer) {
    unsigned char* data = nullptr;
    TQULONG length = 0;
    if (d->BindData(clsid, version, 0, code, outer, &data, &length) != TQ_S_OK) return false;
    const bool set = data != nullptr && length > 0 && data[0] != 0 && data[0] != ';';
    TQMallocFree(d, data);
    return set;
  }

  TQServiceSlot<ITQBinder> delegate_;
};

}  // namespace tqjv
