// The XA manager ("IID_ITQFPXAMgr"): bean calls that belong to an XA
// transaction.
//
// RequiresXARouting asks the engine's transaction manager whether a call
// with the XA flag must run inside the engine's transaction machinery.  Such
// a call, when served in this process, goes out through SendInternalReq: the
// request (or, by value, its serialized form) is put into closure "in", the
// engine's XA request manager makes a request that runs the step list
// "TQRequest_Step_InternalBean", and that step hands both closures to
// ReceiveInternalReq, which serves the call with the skeleton manager and
// puts the reply (or its serialized form) into closure "out".  The calling
// thread sleeps on a thread event until the request's end is reported to a
// notify sink (TQFPXAReqCli) from another thread.
//
// The wait is bounded: past the container's default transport timeout
// ("DefaultTransportTimeout", seconds) the call fails with 0x8024000d.  An
// end reported later only completes the request.
//
// The four services (XA request manager, transaction manager, step list,
// closure factory) are fetched from the context on first use, under the
// fetch lock, and kept.
#pragma once

#include <mutex>

#include "fpmodule.h"
#include "tqplainmutex.h"
#include "fpmsg.h"
#include "tqeb.h"
#include "tqebxptr.h"
#include "tqengine.h"
#include "tqnotify.h"
#include "tqthread.h"

// The request state that the engine reports for a successful end.
constexpr TQULONG TQFP_REQUEST_DONE = 3;
// The class of request-state notifications (upper 16 bits of the code).
constexpr TQULONG TQFP_NOTIFY_REQUEST_STATE = 4;

class TQ_EXPORT TQFPXAMgr : public TQObjectImpl<TQQI_STANDARD, ITQFPXAMgr> {
 public:
  TQFPXAMgr(TQFPModule* module, ITQFPSkelMgr* skel);
  ~TQFPXAMgr() override;

  // 1 when the request carries the XA flag 0x200.
  TQSTATUS RequiresXA(ITQFPRequest* request, char* out) override;
  // 1 when the call carries the XA flag and the transaction manager answers
  // 0; without a transaction manager 0x8024000d (logged).
  TQSTATUS RequiresXARouting(ITQFPRequest* request, char* out) override;
  TQSTATUS ReceiveInternalReq(ITQEBClosure* in, ITQEBClosure* out) override;
  TQSTATUS SendInternalReq(ITQFPRequest* request, ITQFPReply** out) override;

  // A request of the XA request manager that runs `steps` with the two
  // closures.  Without an XA request manager 0x8024000d.
  TQSTATUS CreateRequestAdmin(const GUID& clsid, TQULONG a, TQULONG b, ITQObject* steps, ITQEBClosure* in,
                              ITQEBClosure* out, ITQRequestAdmin** admin);
  // The step list "TQRequest_Step_InternalBean", with a reference.
  TQSTATUS GetStepList(ITQObject** out);
  // A new closure of the container's closure factory.
  TQSTATUS CreateClosure(ITQEBClosure** out);

 private:
  // The object kept in `slot`, fetched from the context under `name` when
  // the slot is empty; with a reference for the caller.
  template <class I>
  TQSTATUS Fetch(const char* name, TQComPtr<I>* slot, I** out);
  // Seconds an internal request may take.
  TQULONG TransportTimeout();

  TQComPtr<TQFPModule> module_;
  TQComPtr<ITQFPSkelMgr> skel_;
  TQMutex fetch_mu_;  // guards the five slots below (Fetch takes it)
  TQComPtr<ITQRequestMgr> requests_ TQ_GUARDED_BY(fetch_mu_);
  TQComPtr<ITQTxnMgrModule> txn_ TQ_GUARDED_BY(fetch_mu_);
  TQComPtr<ITQObject> steps_ TQ_GUARDED_BY(fetch_mu_);
  TQComPtr<ITQEBClosureFactory> closures_ TQ_GUARDED_BY(fetch_mu_);
  TQComPtr<ITQEBMetaAdmin> meta_admin_ TQ_GUARDED_BY(fetch_mu_);
};

// The waiting side of one internal request: a notify sink whose event
// belongs to the thread that made it.
class TQ_EXPORT TQFPXAReqCli : public TQObjectImpl<TQQI_ALT, ITQNotify> {
 public:
  // Makes the calling thread's event and a timer event of the same thread
  // that fires after `timeoutSeconds` (0: the container's default).
  TQFPXAReqCli(TQFPModule* module, TQULONG timeoutSeconds);
  ~TQFPXAReqCli() override;

  // Request-state notifications (class 4) with state 1 or 3: completes the
  // request (when the source answers ITQRequestAdmin), keeps the state and
  // wakes the waiting thread.  Anything else is ignored.  Always 0.
  TQSTATUS OnNotify(ITQObject* source, TQULONG code, std::uintptr_t, std::uintptr_t, std::uintptr_t) override;

  // Sleeps until the end is reported or the timer fires; 0x8024000d without
  // an event or when the end did not come in time.  The events are released
  // afterwards.
  TQSTATUS Wait();
  TQULONG LastState();
  // Whether both events were made.
  bool Armed();

 private:
  TQComPtr<TQFPModule> module_;
  TQMutex mu_;
  TQComPtr<ITQEvent> event_ TQ_GUARDED_BY(mu_);
  TQComPtr<ITQEvent> timer_;      // touched by the waiting thread only
  TQComPtr<ITQEventMgr> events_;  // likewise
  TQULONG state_ TQ_GUARDED_BY(mu_) = 0;
};
