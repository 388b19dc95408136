// libjvtypes: the natives of com.zivezevivi.types.COM that take and give back
// references on the native object held in `pUnk`.  They call AddRef and
// Release directly, without QueryInterface, and carry no copy of the frame.
#include <cstdint>

#include "jvtypes_natives.h"
#include "tqjvcom.h"
#include "tqjvstub.h"
#include "tqobject.h"
#include "tqunknown.h"

namespace {

void PinAddRef(void* p) { static_cast<IUnknown*>(p)->AddRef(); }

}  // namespace

// The object in `pUnk`; null for a null handle, an object without instance
// data or an empty `pUnk`.
extern "C" TQ_EXPORT IUnknown* GetCOM(Hcom_zivezevivi_types_COM* h) {
  if (h == nullptr || h->obj == nullptr) return nullptr;
  return static_cast<IUnknown*>(nmi::SlotGet(&unhand(h)->pUnk));
}

// AddRef on `pUnk`, taken while the handle table holds it: 0, or -1 when
// there is no object.
TQJV_NATIVE(std::int32_t) com_zivezevivi_types_COM_COMAddRef(Hcom_zivezevivi_types_COM* self) {
  if (self == nullptr || self->obj == nullptr) return -1;
  return nmi::SlotAcquire(&unhand(self)->pUnk, PinAddRef) != nullptr ? 0 : -1;
}

// Release on `pUnk`, which keeps its value: 0, or -1 when there is no object.
TQJV_NATIVE(std::int32_t) com_zivezevivi_types_COM_COMDecRef(Hcom_zivezevivi_types_COM* self) {
  IUnknown* p = GetCOM(self);
  if (p == nullptr) return -1;
  p->Release();  // the Java object counts its own references through COMAddRef
  return 0;
}

// Empties `pUnk` (its handle is dropped first, so no other native can reach
// the object any more), then releases the object it held.  Always 0.
TQJV_NATIVE(std::int32_t) com_zivezevivi_types_COM_COMClear(Hcom_zivezevivi_types_COM* self) {
  if (self != nullptr && self->obj != nullptr) {
    TQComPtr<IUnknown> held(static_cast<IUnknown*>(nmi::SlotClear(&unhand(self)->pUnk)));
  }
  return 0;
}

TQJV_DEFINE_STUBS(JVTYPES_NATIVES)
