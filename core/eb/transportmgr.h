// The meeting point of the container and the transports that carry bean
// calls ("IID_ITQEBTransportMgr"): transports register in slot 0 or 1 and
// take the container's interceptor chain and activator from here.
#pragma once

#include "tqeb.h"
#include "tqebxptr.h"
#include "tqmutex.h"

constexpr TQULONG TQEB_TRANSPORT_SLOTS = 2;

class TQ_EXPORT TQEBTransportMgr : public TQObjectImpl<TQQI_STANDARD, ITQEBTransportMgr> {
 public:
  TQEBTransportMgr(ITQEBInterceptorCB* interceptors, ITQEBActivatorCB* activator);
  ~TQEBTransportMgr() override;

  // The name is not kept.
  TQSTATUS Register(TQULONG id, const char* name, ITQObject* transport) override;
  TQSTATUS Unregister(TQULONG id, ITQObject** out) override;
  TQSTATUS Lookup(TQULONG id, ITQObject** out) override;
  // The number is not looked at.
  TQSTATUS GetInterceptorCB(TQULONG id, ITQEBInterceptorCB** out) override;
  TQSTATUS GetActivatorCB(TQULONG id, ITQEBActivatorCB** out) override;
  TQSTATUS IsRegistered(TQULONG id, char* out) override;

 private:
  TQComPtr<ITQEBInterceptorCB> interceptors_;
  TQComPtr<ITQEBActivatorCB> activator_;
  TQComPtr<ITQObject> transports_[TQEB_TRANSPORT_SLOTS] TQ_GUARDED_BY(mu_);
  tqmutex mu_;
};
