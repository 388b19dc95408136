// The skeleton manager ("IID_ITQFPSkelMgr"): the serving side of bean calls.
//
// Skeletons register one dispatcher per bean object.  Each object that has
// or is getting a dispatcher has a dispatch holder, kept in instance slot 1
// of the running object table, with one of four states:
//
//   1 activating   made by the first call for an object without dispatcher;
//                  the activator runs without the dispatch lock (so that the
//                  bean can register its dispatcher) and later calls wait
//   2 ready        a dispatcher is attached
//   3 unregister   an unregister came while calls were running; calls are
//      pending     still admitted and the last to leave completes it
//   4 failed       the activation ended without a dispatcher while others
//                  waited; they fail and the last of them removes the holder
//
// A call that waits for an activation waits at most the container's default
// transport timeout ("DefaultTransportTimeout", seconds; 60 when the
// container defaults cannot be read) and then fails as a waiter does in
// state 4; the activation itself runs on.
//
// Serving a call: take the holder, run interceptor step 2 (security check,
// language state), dispatch, run step 3 on the reply.  No holder gives a
// reply with system exception 5; an exception set at step 2 gives a reply
// with it, undispatched.  When step 2 ran and step 3 will not (step 2 or the
// dispatch failed), the chain hears ReplyFailure, so whatever step 2 put on
// the serving thread (its principal, its language state) is taken off again.
//
// Calls from other engines: ReceiveRemoteReq reads the request from
// "EnterpriseBeanMsg", and takes the caller's principal from context 3 as the
// request carries it; the answer list carries only "EnterpriseBeanMsg".
// Who may send such a request is not decided here: the engine-request
// service that hands the list over accepts requests only from the configured
// engines.
//
// Locks: the dispatch lock guards every holder's state, call count and
// dispatcher and every change of instance slot 1; it is taken before the
// running object table's lock, never after.  Unregister callbacks are called
// after the dispatch lock is released.
#pragma once

#include <condition_variable>
#include <mutex>

#include "fpmodule.h"
#include "fpmsg.h"
#include "tqassert.h"
#include "tqeb.h"
#include "tqebxptr.h"
#include "tqplainmutex.h"

// Holder states.
constexpr TQULONG TQFP_HOLDER_ACTIVATING = 1;
constexpr TQULONG TQFP_HOLDER_READY = 2;
constexpr TQULONG TQFP_HOLDER_UNREGISTERING = 3;
constexpr TQULONG TQFP_HOLDER_FAILED = 4;

// The container's default transport timeout when it cannot be read.
constexpr TQULONG TQFP_DEFAULT_TRANSPORT_TIMEOUT = 60;

class TQ_EXPORT TQFPDispatchHolder : public TQObjectImpl<TQQI_STANDARD, ITQObject> {
 public:
  // `lock`: the skeleton manager's dispatch lock, which guards every field.
  explicit TQFPDispatchHolder(TQMutex& lock) : lock_(lock) {}
  ~TQFPDispatchHolder() override;

  TQComPtr<ITQFPDispatcher> dispatcher TQ_GUARDED_BY(lock_);  // or null
  TQULONG calls TQ_GUARDED_BY(lock_) = 0;                     // running or waiting calls
  TQULONG state TQ_GUARDED_BY(lock_) = 0;
  TQComPtr<ITQFPUnregisterCB> callback TQ_GUARDED_BY(lock_);  // kept while an unregister waits
  TQComPtr<ITQEBObjectId> id TQ_GUARDED_BY(lock_);            // kept for the same reason
  std::condition_variable wake TQ_GUARDED_BY(lock_);          // calls waiting for the activation

 private:
  friend class TQFPSkelMgr;
  TQMutex& lock_;
};

class TQ_EXPORT TQFPSkelMgr : public TQObjectImpl<TQQI_STANDARD, ITQFPSkelMgr> {
 public:
  // Holds the three objects and fetches the running object table
  // ("IID_ITQEBRot") from the module's context.
  TQFPSkelMgr(TQFPModule* module, ITQEBInterceptorCB* interceptors, ITQEBActivatorCB* activator);
  ~TQFPSkelMgr() override;

  TQSTATUS RegisterDispatcher(ITQEBObjectId* id, ITQObject* dispatcher, ITQFPObjectRef** out) override;
  TQSTATUS UnregisterDispatcher(ITQEBObjectId* id, ITQFPUnregisterCB* callback, ITQObject** out) override;
  TQSTATUS LookupDispatcher(ITQEBObjectId* id, ITQObject** out) override;
  TQSTATUS ReceiveReq(ITQFPRequest* request, char colocated, ITQFPReply** out) override;
  TQSTATUS ReceiveSerializedReq(ITQBuffer* in, ITQBuffer** out) override;
  TQSTATUS ReceiveRemoteReq(ITQValList* in, ITQValList* out) override;

  // The holder of the object, counted as one more call, with a reference for
  // the caller (activating the bean when it has none).  A holder may come
  // with a failure: an activation that failed but registered a dispatcher.
  TQSTATUS GetDispatchHolder(ITQObjectId* id, TQFPDispatchHolder** out) {
    return GetDispatchHolder(id, out, nullptr);
  }
  // Counts the call out and gives the caller's reference back; the last call
  // of a holder whose unregister waits completes it.
  TQSTATUS ReleaseDispatchHolder(TQFPDispatchHolder* holder);

  // Drops the stub manager fetched by the first RegisterDispatcher (it holds
  // this manager in turn); the module's last Uninit calls it.
  void ReleaseStubMgr();

  // For tests: the calls counted in the object's holder (-1 without one).
  long HolderCalls(ITQObjectId* id);

 private:
  // GetDispatchHolder, and for a holder found ready at once its dispatcher
  // too, read under the same hold of the dispatch lock (`dispatcher` stays
  // empty otherwise).
  TQSTATUS GetDispatchHolder(ITQObjectId* id, TQFPDispatchHolder** out, TQComPtr<ITQFPDispatcher>* dispatcher);
  // The object's holder in slot 1 with a reference, or null (dispatch lock
  // held).
  TQFPDispatchHolder* FindHolder(const GUID& guid, unsigned char* key, TQULONG keyLength)
      TQ_REQUIRES(dispatch_mu_);
  TQSTATUS AddHolder(const GUID& guid, unsigned char* key, TQULONG keyLength, TQFPDispatchHolder* holder)
      TQ_REQUIRES(dispatch_mu_);
  TQSTATUS RemoveHolder(const GUID& guid, unsigned char* key, TQULONG keyLength) TQ_REQUIRES(dispatch_mu_);
  // A holder (or null) found or made while the dispatch lock is held: the
  // manager makes its holders with that lock, so their fields may be used.
  void Guarded([[maybe_unused]] const TQComPtr<TQFPDispatchHolder>& holder) TQ_REQUIRES(dispatch_mu_)
      TQ_ASSERT_CAPABILITY(holder->lock_) {
    TQ_ASSERT(!holder || &holder->lock_ == &dispatch_mu_);
  }
  void Guarded([[maybe_unused]] const TQFPDispatchHolder* holder) TQ_REQUIRES(dispatch_mu_)
      TQ_ASSERT_CAPABILITY(holder->lock_) {
    TQ_ASSERT(holder == nullptr || &holder->lock_ == &dispatch_mu_);
  }
  TQSTATUS StubMgr(ITQFPStubMgr** out);
  TQULONG TransportTimeout();
  // The chain hears that a call whose step 2 ran will not reach step 3.
  void ReplyFailure(ITQFPRequest* request, char colocated);
  TQSTATUS SystemReply(ITQFPRequest* request, TQULONG mode, TQULONG id, ITQFPReply** out);

  TQComPtr<TQFPModule> module_;
  TQComPtr<ITQEBInterceptorCB> interceptors_;
  TQComPtr<ITQEBActivatorCB> activator_;
  TQComPtr<ITQEBRot> rot_;
  TQMutex stub_mu_;
  TQComPtr<ITQFPStubMgr> stub_mgr_ TQ_GUARDED_BY(stub_mu_);
  TQMutex meta_mu_;
  TQComPtr<ITQEBMetaAdmin> meta_admin_ TQ_GUARDED_BY(meta_mu_);
  TQMutex dispatch_mu_;
};
