/*
 * Gives interceptors a view of one step of a bean call and recycles the objects that carry it.
 * AllocTQFPXptrReq hands out an object, Init attaches the module, request and reply, and the
 * accessors then answer from the request or the reply, depending on step_. The last Release sends
 * the object through FreeTQFPXptrReq, which empties it before it is stored or destroyed. Init has
 * to come before the accessors: without a request, those that need one return TQ_E_FAIL.
 */
#include "fpxptrreq.h"

#include <new>

#include "fpmsg.h"

// ---------------------------------------------------------------------------
// The pool.

TQFPXptrReqMgr* g_pXptrMgr = nullptr;

namespace {

// Makes the pool when the library is loaded and destroys it when it is
// unloaded; interceptor requests released after that are destroyed.
struct PoolLifetime {
  PoolLifetime() { g_pXptrMgr = new TQFPXptrReqMgr; }
  ~PoolLifetime() {
    TQFPXptrReqMgr* pool = g_pXptrMgr;
    // Cleared before the delete, so that a Release running while the pool is torn down deletes its
    // object instead of entering a dying pool.
    g_pXptrMgr = nullptr;
    delete pool;
  }
} g_pool_lifetime;

}  // namespace

TQFPXptrReqMgr::~TQFPXptrReqMgr() {
  TQLockGuard hold(mu_);
  free_.DeleteAll();
  free_count_.store(0);
}

TQSTATUS TQFPXptrReqMgr::AllocTQFPXptrReq(TQFPXptrReq** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQFPXptrReq* taken = nullptr;
  // The unlocked read spares an empty pool the mutex. A stale count does no harm: if another
  // thread took the last object meanwhile, taken stays null and a new object is made below.
  if (free_count_.load() > 0) {
    TQLockGuard hold(mu_);
    taken = static_cast<TQFPXptrReq*>(free_.RemoveHead());
    free_count_.store(free_.count);
  }
  if (taken != nullptr) {
    taken->AddRef();  // from 0: the caller's reference (the pool counts its objects itself)
    *out = taken;
    return TQ_S_OK;
  }
  *out = new (std::nothrow) TQFPXptrReq;
  return *out ? TQ_S_OK : TQ_E_OUTOFMEMORY;
}

void TQFPXptrReqMgr::FreeTQFPXptrReq(TQFPXptrReq* request) {
  if (request == nullptr) return;
  // Done before mu_ is taken, because dropping these references can run other destructors, and one
  // that releases another interceptor request would come back here and need the same mutex.
  request->Deinit();
  if (free_count_.load() < kFreeMax) {
    TQLockGuard hold(mu_);
    // This check enforces the limit. With 19 free, two threads can both pass the unlocked test;
    // the first makes it 20 and the second falls through and deletes its object.
    if (free_.count < kFreeMax) {
      free_.AddHead(request);
      free_count_.store(free_.count);
      return;
    }
  }
  // Counts only objects the full pool turned away, not those deleted by the pool's destructor or
  // directly by Release.
  ++destroyed_;
  delete request;
}

// ---------------------------------------------------------------------------
// The interceptor request.

TQFPXptrReq::~TQFPXptrReq() { Deinit(); }

TQULONG TQFPXptrReq::Release() {
  TQULONG n = DecrRefCount();
  if (n == 0) {
    if (g_pXptrMgr != nullptr) {
      g_pXptrMgr->FreeTQFPXptrReq(this);
    } else {
      delete this;
    }
  }
  // Returned from the local copy, since the object may by now be deleted or already handed to
  // another caller.
  return n;
}

// A pooled object is used again: everything goes here, in this order, not
// in the destructor.
void TQFPXptrReq::Deinit() {
  target_.reset();
  object_id_.reset();
  rot_.reset();
  reply_.reset();
  request_.reset();
  module_.reset();
  // From here on the values match the member initialisers, so a recycled object starts out like a
  // new one.
  step_ = TQXptrStep::SendRequestPreMarshal;
  exception_mode_ = 0;
  system_exception_ = 0;
}

TQSTATUS TQFPXptrReq::Init(TQFPModule* module, ITQFPRequest* request, ITQFPReply* reply, TQXptrStep step) {
  // Drops the cached object id and target too, which would otherwise answer for the previous call.
  Deinit();
  module_ = TQComPtr<TQFPModule>::share(module);
  request_ = TQComPtr<ITQFPRequest>::share(request);
  reply_ = TQComPtr<ITQFPReply>::share(reply);
  step_ = step;
  if (reply_) {
    TQULONG mode = 0;
    // If the reply cannot tell its mode, the mode stays 0, the id is not asked for, and Init still
    // succeeds.
    if (reply_->GetExceptionMode(&mode) == TQ_S_OK) exception_mode_ = mode;
    if (exception_mode_ != 0) {
      TQULONG id = 0;
      if (reply_->GetSystemExceptionId(&id) == TQ_S_OK) system_exception_ = id;
    }
  }
  return TQ_S_OK;
}

TQSTATUS TQFPXptrReq::GetRequestId(TQULONG* out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = 0;
  if (!request_) return TQ_E_FAIL;
  return request_->GetId(out);
}

TQSTATUS TQFPXptrReq::GetClosureId(TQULONG* first, TQULONG* second) {
  if (first == nullptr || second == nullptr) return TQ_E_INVALIDARG;
  if (!request_) return TQ_E_FAIL;
  // Collected in locals so that both outputs are written together; on failure the caller's values
  // stay untouched, whereas GetRequestId zeroes its output first.
  TQULONG id = 0, serial = 0;
  TQSTATUS st = request_->GetId(&id);
  if (st == TQ_S_OK) st = TQFPGetRequestSerial(request_.get(), &serial);
  if (st != TQ_S_OK) return st;
  *first = id;
  *second = serial;
  return TQ_S_OK;
}

TQSTATUS TQFPXptrReq::GetObjectId(ITQObjectId** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (!RequestSide() || !request_) return TQ_E_FAIL;
  if (!object_id_) {
    TQComPtr<ITQFPObjectRef> target;
    TQSTATUS st = request_->GetTarget(target.put());
    // A success that delivers no target counts as a failure, because the next line dereferences
    // it.
    if (st == TQ_S_OK && !target) st = TQ_E_FAIL;
    if (st == TQ_S_OK) st = target->GetObjectId(object_id_.put());
    target.reset();
    if (st == TQ_S_OK && !object_id_) st = TQ_E_FAIL;
    if (st != TQ_S_OK) {
      // Clears whatever the failed call may have left, so the next call asks again instead of
      // serving it from the cache.
      object_id_.reset();
      return st;
    }
  }
  object_id_.copy_to(out);
  return TQ_S_OK;
}

TQSTATUS TQFPXptrReq::GetTarget(ITQObject** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (step_ != TQXptrStep::ReceiveRequest) return TQ_E_FAIL;
  if (!target_) {
    TQComPtr<ITQObjectId> id;
    // Going through GetObjectId fills or reuses its cache. The id then yields the GUID and key
    // under which the instance is looked up.
    TQSTATUS st = GetObjectId(id.put());
    if (st != TQ_S_OK) return st;
    TQComPtr<ITQEBObjectId> ebid;
    if ((st = TQAs(id.get(), ebid)) != TQ_S_OK) return st;
    GUID guid{};
    unsigned char* key = nullptr;
    TQULONG keyLength = 0;
    if ((st = ebid->GetGUID(&guid)) != TQ_S_OK) return st;
    if ((st = ebid->GetKey(&key, &keyLength)) != TQ_S_OK) return st;
    // Cached apart from target_, so a retry after a failed lookup needs no second context query.
    if (!rot_) {
      if (!module_) return TQ_E_FAIL;
      if ((st = module_->ContextGet("IID_ITQEBRot", rot_.put())) != TQ_S_OK) return st;
      if (!rot_) return TQ_E_FAIL;
    }
    rot_->LockEntries(guid);
    st = rot_->LookupInstance(2, guid, key, keyLength, target_.put());
    // Unlocked before the status is tested, so a failed lookup does not leave the entries locked.
    rot_->UnlockEntries(guid);
    if (st != TQ_S_OK) {
      target_.reset();
      return st;
    }
  }
  target_.copy_to(out);
  return TQ_S_OK;
}

TQSTATUS TQFPXptrReq::GetMethod(char** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (!RequestSide() || !request_) return TQ_E_FAIL;
  return request_->GetMethod(out);
}

TQSTATUS TQFPXptrReq::GetFlags(TQULONG* out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = 0;
  if (!request_) return TQ_E_FAIL;
  TQULONG flags = 0;
  TQSTATUS st = request_->GetFlags(&flags);
  if (st != TQ_S_OK) return st;
  *out = (flags & TQFP_FLAG_XA) != 0 ? 1 : 0;
  return TQ_S_OK;
}

TQSTATUS TQFPXptrReq::SetFlags(TQULONG flags) {
  // With bit 0 clear this succeeds without touching the request, even when there is none. Other
  // bits are ignored: 3 has the same effect as 1.
  if ((flags & 1) == 0) return TQ_S_OK;
  if (!request_) return TQ_E_FAIL;
  TQULONG current = 0;
  TQSTATUS st = request_->GetFlags(&current);
  if (st != TQ_S_OK) return st;
  // The current flags are read first and written back with the XA flag added, so the request's
  // other flags survive.
  return request_->SetFlags(current | TQFP_FLAG_XA);
}

TQSTATUS TQFPXptrReq::GetServiceCtx(TQULONG id, ITQObjectFactory* factory, ITQObject** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (RequestSide()) {
    if (!request_) return TQ_E_FAIL;
    return request_->GetServiceCtx(id, factory, out);
  }
  // Past the request steps, only steps up to ReceiveReply have a service context, and only with a
  // reply attached.
  if (TQULONG(step_) > TQULONG(TQXptrStep::ReceiveReply) || !reply_) return TQ_E_FAIL;
  return reply_->GetServiceCtx(id, factory, out);
}

TQSTATUS TQFPXptrReq::SetServiceCtx(TQULONG id, ITQObject* ctx) {
  if (RequestSide()) {
    if (!request_) return TQ_E_FAIL;
    return request_->SetServiceCtx(id, ctx);
  }
  if (TQULONG(step_) > TQULONG(TQXptrStep::ReceiveReply) || !reply_) return TQ_E_FAIL;
  return reply_->SetServiceCtx(id, ctx);
}

TQSTATUS TQFPXptrReq::GetExceptionMode(TQULONG* out) { return TQSetOut(out, exception_mode_, TQ_E_INVALIDARG); }

TQSTATUS TQFPXptrReq::SetExceptionMode(TQULONG mode) {
  if (mode != TQFP_MODE_SYSTEM || exception_mode_ == TQFP_MODE_SYSTEM) return TQ_E_FAIL;
  // The reply goes first, so if it refuses, exception_mode_ keeps its old value. Without a reply
  // the mode is recorded only here.
  if (reply_) {
    TQSTATUS st = reply_->SetExceptionMode(mode);
    if (st != TQ_S_OK) return st;
  }
  exception_mode_ = mode;
  return TQ_S_OK;
}

TQSTATUS TQFPXptrReq::GetSystemExceptionId(TQULONG* out) {
  return TQSetOut(out, system_exception_, TQ_E_INVALIDARG);
}

TQSTATUS TQFPXptrReq::SetSystemExceptionId(TQULONG id) {
  // SetExceptionMode must have succeeded first, unless Init already took this mode from the reply.
  if (exception_mode_ != TQFP_MODE_SYSTEM) return TQ_E_FAIL;
  if (reply_) {
    TQULONG flags = 0;
    TQSTATUS st = reply_->GetFlags(&flags);
    // Only this one bit is cleared and the reply's other flags are kept. The first call to fail
    // skips the rest, and system_exception_ then stays as it was.
    if (st == TQ_S_OK) st = reply_->SetFlags(flags & ~TQFP_FLAG_REPLY_BIT0);
    if (st == TQ_S_OK) st = reply_->SetSystemExceptionId(id);
    if (st != TQ_S_OK) return st;
  }
  system_exception_ = id;
  return TQ_S_OK;
}
