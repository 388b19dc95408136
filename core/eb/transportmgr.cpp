/*
 * Holds one transport object per numbered slot, plus two callback objects set at construction that
 * callers fetch from here. Register and Unregister swap a slot's content with a local pointer
 * under the mutex, so the lock covers only the exchange and the displaced reference is dealt with
 * after it. Lookup, IsRegistered and the two getters do their reading under the same mutex.
 */
#include "transportmgr.h"
#include "tqlockguard.h"

#include <utility>

TQEBTransportMgr::TQEBTransportMgr(ITQEBInterceptorCB* interceptors, ITQEBActivatorCB* activator)
    : interceptors_(TQComPtr<ITQEBInterceptorCB>::share(interceptors)),
      activator_(TQComPtr<ITQEBActivatorCB>::share(activator)) {}

TQEBTransportMgr::~TQEBTransportMgr() {
  interceptors_.reset();
  activator_.reset();
  // Transports still registered are the registrants' business; the
  // references this manager took for them are given back.
  for (TQComPtr<ITQObject>& t : transports_) t.reset();
}

TQSTATUS TQEBTransportMgr::Register(TQULONG id, const char*, ITQObject* transport) {
  if (id >= TQEB_TRANSPORT_SLOTS) return TQ_E_INVALIDARG;
  // The slot takes a reference of its own; the one it held goes outside the lock.
  TQComPtr<ITQObject> held = TQComPtr<ITQObject>::share(transport);
  {
    TQLockGuard hold(mu_);
    // An occupied slot is replaced without an error, and a null transport empties it, after which
    // IsRegistered gives 0.
    std::swap(transports_[id], held);
  }
  return TQ_S_OK;
}

TQSTATUS TQEBTransportMgr::Unregister(TQULONG id, ITQObject** out) {
  if (id >= TQEB_TRANSPORT_SLOTS) return TQ_E_INVALIDARG;
  TQComPtr<ITQObject> old;
  {
    TQLockGuard hold(mu_);
    std::swap(transports_[id], old);
  }
  if (out) *out = old.detach();
  return TQ_S_OK;
}

TQSTATUS TQEBTransportMgr::Lookup(TQULONG id, ITQObject** out) {
  if (out == nullptr || id >= TQEB_TRANSPORT_SLOTS) return TQ_E_INVALIDARG;
  TQLockGuard hold(mu_);
  // The caller's reference is taken while the lock is held, so a concurrent Unregister cannot
  // release the object in between.
  transports_[id].copy_to(out);
  return TQ_S_OK;
}

TQSTATUS TQEBTransportMgr::GetInterceptorCB(TQULONG, ITQEBInterceptorCB** out) {
  TQLockGuard hold(mu_);
  return TQHandOut(out, interceptors_, TQ_E_INVALIDARG);
}

TQSTATUS TQEBTransportMgr::GetActivatorCB(TQULONG, ITQEBActivatorCB** out) {
  TQLockGuard hold(mu_);
  return TQHandOut(out, activator_, TQ_E_INVALIDARG);
}

TQSTATUS TQEBTransportMgr::IsRegistered(TQULONG id, char* out) {
  if (out == nullptr || id >= TQEB_TRANSPORT_SLOTS) return TQ_E_INVALIDARG;
  TQLockGuard hold(mu_);
  *out = transports_[id] ? 1 : 0;
  return TQ_S_OK;
}
