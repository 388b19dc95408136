// TQEBObject: the native bean object over one Java bean object.  Its home
// (TQEBHome) creates it over the Java bean that the Java home's
// "createEBObject" returned, pools it, hands it an identifier and starts and
// stops its transport; the container and the bean natives drive the
// transport's state machine; the transaction listener relays transaction
// callbacks to it.
//
// What the home calls:
//   new TQEBObject(context, home, javaBean)   (creation reference for the home)
//   Init()                   Java "init" "()I"     (under the home's pool lock)
//   IsTimeOut(interval, &r)  Java "isTimeout" "(I)I" (under the pool lock)
//   AssignId / RevokeId / InitTransport / Activate / UninitTransport / Destroy
//   GetJavaObject (also the ITQJavaWrapper face's GetJavaHandle)
// What it calls on its home:
//   EBObjectReinitTransport(this)      at the start of Activate (state 3 -> 4)
//   TQEBHome::UnregisterEBObject(id, this)  in UninitTransportCB, inside the
//                                      running object table's entry lock
//                                      (the home's table, GetRot())
//   EBObjectUninitTransportCB(this)    at the end of UninitTransportCB
//   RemoveCOM(this)                    from RemoveCOM
//   IsStatelessSession()               RemoveCOM and IsTimeOut answer without
//                                      the home or Java for such a home
//
// Transport states (the state lock guards the state; no Java method runs
// under it):
//   0 none, 1 starting ("initTransport" runs), 2 up, 3 going down
//   ("uninitTransport" was called; its callback UninitTransportCB is
//   awaited), 4 reactivating ("reinitTransport" runs).
// A teardown asked for in state 1 or 4 is recorded and applied by the running
// call when its Java method returns: a start or reactivation that succeeded
// is then taken down (state 3, Java "uninitTransport") and reported as failed
// (0x8024000d), so the caller never registers an object whose transport is
// gone; one that failed just ends in state 0.
//
// The Java bean holds this object in its `pUnk` field with a reference of
// its own; the home's tables hold it as well.  The context is counted, the
// home and the Java bean are not.
#pragma once

#include <cstdint>

#include "platform/nmi/nmi.h"
#include "tqeb.h"
#include "tqjava.h"
#include "tqjvcom.h"
#include "tqmutex.h"
#include "tqobject.h"
#include "tqlockguard.h"

struct ITQContext;
class TQEBHome;

class TQEBObject final : public TQObjectImpl<TQQI_ALT, ITQEBObject, ITQJavaWrapper> {
 public:
  // Transport states.
  enum : int {
    kNone = 0,
    kStarting = 1,
    kUp = 2,
    kGoingDown = 3,
    kReactivating = 4,
  };

  // Keeps the context with a reference and the home and the Java bean
  // without; stores this object in the Java bean's `pUnk` (AddRef'd).
  // State 0, no identifier.  The caller owns the creation reference.
  TQEBObject(ITQContext* context, TQEBHome* home, Hcom_zivezevivi_types_COM* javaBean);

  // ITQEBObject.
  TQSTATUS GetEBHome(ITQEBHome** out) override;
  TQSTATUS GetId(ITQEBObjectId** out) override;
  TQSTATUS Init() override;
  TQSTATUS AssignId(ITQEBObjectId* id) override;
  TQSTATUS RevokeId() override;
  TQSTATUS Activate() override;
  TQSTATUS InitTransport() override;
  TQSTATUS UninitTransport() override;
  TQSTATUS UninitTransportCB() override;
  TQSTATUS Destroy() override;
  TQSTATUS RemoveCOM() override;
  TQSTATUS IsTimeOut(TQULONG interval, TQULONG* out) override;
  TQSTATUS AfterAssociation(TQULONG tid) override;
  TQSTATUS BeforeCompletion(TQULONG tid) override;
  TQSTATUS AfterCompletion(TQULONG tid, char committed) override;

  // The Java bean (no reference is involved); null out 0x80240002.
  TQSTATUS GetJavaObject(void** out);
  // ITQJavaWrapper: GetJavaObject.
  TQSTATUS GetJavaHandle(void** out) override { return GetJavaObject(out); }

  Hcom_zivezevivi_types_COM* JavaBean() const { return bean_; }
  // The transport state (for diagnostics and tests).
  int TransportState() {
    TQLockGuard hold(lock_);
    return state_;
  }

 private:
  // Calls UninitTransport() (effective only with an identifier), then
  // releases the identifier and the context.
  ~TQEBObject() override;

  // Ends a start or reactivation (state 1 or 4) with the Java method's
  // status, applying a teardown recorded meanwhile.
  TQSTATUS EndTransition(TQSTATUS status);
  // The identifier with a reference, read under the state lock (null when
  // none is assigned).
  ITQEBObjectId* CurrentId();

  tqmutex lock_;                                        // the state lock
  int state_ TQ_GUARDED_BY(lock_) = kNone;              // transport state
  bool teardown_pending_ TQ_GUARDED_BY(lock_) = false;  // UninitTransport came in state 1 or 4
  TQComPtr<ITQContext> context_;
  TQEBHome* home_ = nullptr;                         // not counted
  Hcom_zivezevivi_types_COM* bean_ = nullptr;        // plain Java handle
  TQComPtr<ITQEBObjectId> id_ TQ_GUARDED_BY(lock_);  // null until assigned
};
