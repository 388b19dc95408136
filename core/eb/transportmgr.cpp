#include "transportmgr.h"

TQEBTransportMgr::TQEBTransportMgr(ITQEBInterceptorCB* interceptors, ITQEBActivatorCB* activator)
    : interceptors_(interceptors), activator_(activator) {
  if (interceptors_) interceptors_->AddRef();
  if (activator_) activator_->AddRef();
}

TQEBTransportMgr::~TQEBTransportMgr() {
  tq_release(interceptors_);
  tq_release(activator_);
  // Transports still registered are the registrants' business; the
  // references this manager took for them are given back.
  for (ITQObject*& t : transports_) tq_release(t);
}

TQSTATUS TQEBTransportMgr::Register(TQULONG id, const char*, ITQObject* transport) {
  if (id >= TQEB_TRANSPORT_SLOTS) return TQ_E_INVALIDARG;
  // The slot table counts its references itself: one per registered transport.
  ITQObject* old;
  {
    tqmutex_guard hold(mu_);
    if (transport) transport->AddRef();
    old = transports_[id];
    transports_[id] = transport;
  }
  if (old) old->Release();
  return TQ_S_OK;
}

TQSTATUS TQEBTransportMgr::Unregister(TQULONG id, ITQObject** out) {
  if (id >= TQEB_TRANSPORT_SLOTS) return TQ_E_INVALIDARG;
  ITQObject* old;
  {
    tqmutex_guard hold(mu_);
    old = transports_[id];
    transports_[id] = nullptr;
  }
  if (out) {
    *out = old;
  } else if (old) {
    old->Release();
  }
  return TQ_S_OK;
}

TQSTATUS TQEBTransportMgr::Lookup(TQULONG id, ITQObject** out) {
  if (out == nullptr || id >= TQEB_TRANSPORT_SLOTS) return TQ_E_INVALIDARG;
  tqmutex_guard hold(mu_);
  *out = transports_[id];
  if (*out) (*out)->AddRef();
  return TQ_S_OK;
}

TQSTATUS TQEBTransportMgr::GetInterceptorCB(TQULONG, ITQEBInterceptorCB** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  tqmutex_guard hold(mu_);
  *out = interceptors_;
  if (*out) (*out)->AddRef();
  return TQ_S_OK;
}

TQSTATUS TQEBTransportMgr::GetActivatorCB(TQULONG, ITQEBActivatorCB** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  tqmutex_guard hold(mu_);
  *out = activator_;
  if (*out) (*out)->AddRef();
  return TQ_S_OK;
}

TQSTATUS TQEBTransportMgr::IsRegistered(TQULONG id, char* out) {
  if (out == nullptr || id >= TQEB_TRANSPORT_SLOTS) return TQ_E_INVALIDARG;
  tqmutex_guard hold(mu_);
  *out = transports_[id] != nullptr ? 1 : 0;
  return TQ_S_OK;
}
