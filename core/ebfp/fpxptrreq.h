// Interceptor requests: a bean call as the container's interceptors see it at
// one step, and the library-wide pool that recycles them.
//
// An interceptor request lives for one step: the stub or skeleton manager
// takes one from the pool, initialises it with the call (and, from step 3 on,
// its reply), hands it to the interceptor chain and releases it.  When its
// last reference goes it is emptied and goes back to the pool, which keeps
// at most 20 of them.  What is valid at which step:
//
//   GetObjectId, GetMethod       steps 0, 1, 2 (else 0x8024000d)
//   GetTarget                    step 2 only: the bean object in instance
//                                slot 2 of the running object table
//   Get/SetServiceCtx            steps 0-2 the request's, 3-5 the reply's
//   Get/SetFlags                 any step; bit 0 is the request's XA flag,
//                                which can be added but never removed
//   exception mode and id        any step; only mode 2 can be set, once, and
//                                an id only in mode 2; with a reply attached
//                                the reply is changed first
//
// The closure id is the request's id and the serial number of the request
// object, so every step of one call (and only of that call) finds the same
// closures, however many interceptor requests carry it.
#pragma once

#include <atomic>
#include <mutex>

#include "fpmodule.h"
#include "tqeb.h"
#include "tqebxptr.h"
#include "tqlockguard.h"
#include "tqplainmutex.h"
#include "platform/commonrt/tqlist.h"

class TQFPXptrReqMgr;

class TQ_EXPORT TQFPXptrReq : public TQObjectImpl<TQQI_STANDARD, ITQEBInterceptorRequest>, public TQListEl {
 public:
  TQFPXptrReq() = default;
  ~TQFPXptrReq() override;

  // The last release empties the object and gives it back to the pool.
  TQULONG Release() override;

  // Empties the object, then holds the module, the request and the reply
  // (null before step 3) for this step.  With a reply the exception mode and
  // id start as the reply's.
  TQSTATUS Init(TQFPModule* module, ITQFPRequest* request, ITQFPReply* reply, TQXptrStep step);
  // Releases everything held and cached.
  void Deinit();

  TQSTATUS GetRequestId(TQULONG* out) override;
  TQSTATUS GetClosureId(TQULONG* first, TQULONG* second) override;
  TQSTATUS GetObjectId(ITQObjectId** out) override;
  TQSTATUS GetTarget(ITQObject** out) override;
  TQSTATUS GetMethod(char** out) override;
  TQSTATUS GetFlags(TQULONG* out) override;
  TQSTATUS SetFlags(TQULONG flags) override;
  TQSTATUS GetServiceCtx(TQULONG id, ITQObjectFactory* factory, ITQObject** out) override;
  TQSTATUS SetServiceCtx(TQULONG id, ITQObject* ctx) override;
  TQSTATUS GetExceptionMode(TQULONG* out) override;
  TQSTATUS SetExceptionMode(TQULONG mode) override;
  TQSTATUS GetSystemExceptionId(TQULONG* out) override;
  TQSTATUS SetSystemExceptionId(TQULONG id) override;

  TQXptrStep Step() const { return step_; }

 private:
  bool RequestSide() const { return TQULONG(step_) <= TQULONG(TQXptrStep::ReceiveRequest); }

  TQComPtr<TQFPModule> module_;
  TQComPtr<ITQFPRequest> request_;
  TQComPtr<ITQFPReply> reply_;
  TQComPtr<ITQObjectId> object_id_;  // cache of GetObjectId
  TQComPtr<ITQObject> target_;       // cache of GetTarget
  TQComPtr<ITQEBRot> rot_;           // fetched by the first GetTarget
  TQXptrStep step_ = TQXptrStep::SendRequestPreMarshal;
  TQULONG exception_mode_ = 0;
  TQULONG system_exception_ = 0;
};

// The pool of interceptor requests: a free list of at most 20 objects under
// a mutex.  The free count is read once without the lock and checked again
// under it.
class TQ_EXPORT TQFPXptrReqMgr {
 public:
  static constexpr TQULONG kFreeMax = 20;

  TQFPXptrReqMgr() = default;
  ~TQFPXptrReqMgr();  // destroys the free objects
  TQFPXptrReqMgr(const TQFPXptrReqMgr&) = delete;
  TQFPXptrReqMgr& operator=(const TQFPXptrReqMgr&) = delete;

  // A free object with a reference for the caller, else a new one; null out
  // 0x80240002, no memory 0x80240008.
  TQSTATUS AllocTQFPXptrReq(TQFPXptrReq** out);
  // Empties the object and keeps it while fewer than 20 are free, else
  // destroys it.  Null does nothing.
  void FreeTQFPXptrReq(TQFPXptrReq* request);

  // For tests and statistics.
  TQULONG FreeCount() const { return free_count_.load(); }
  TQULONG Destroyed() const { return destroyed_.load(); }

 private:
  TQMutex mu_;
  TQList free_ TQ_GUARDED_BY(mu_);
  std::atomic<TQULONG> free_count_{0};
  std::atomic<TQULONG> destroyed_{0};
};

// The library's pool, made when the library is loaded and destroyed when it
// is unloaded.
extern TQFPXptrReqMgr* g_pXptrMgr;
