/*
 * Serves bean calls. It keeps one holder per object in the running object table and uses it to
 * admit, count and finish calls. Incoming requests arrive as a live object, a serialized buffer or
 * a list value, and the latter two are decoded and then take the same path as the first. That path
 * takes a holder, runs the interceptors around the dispatch, and gives the holder back, which may
 * complete an unregister that was waiting for the last call. Registering a dispatcher can happen
 * on its own or from inside an activation that a first call started. Calls into the activator and
 * the unregister callbacks are made with the dispatch lock released.
 */
#include "fpskelmgr.h"

#include <chrono>
#include <cstring>
#include <new>

#include "fpxptrreq.h"
#include "tqlockguard.h"
#include "tqvallist.h"

namespace {

constexpr char kMessageKey[] = "EnterpriseBeanMsg";
constexpr TQULONG kHolderSlot = 1;

// The GUID and the (lent) key of an object id.
TQSTATUS IdParts(ITQObjectId* id, GUID* guid, unsigned char** key, TQULONG* keyLength) {
  // The key is borrowed from the id and is not freed by the users of this helper, so the id has to
  // outlive each use of the key.
  TQSTATUS st = id->GetGUID(guid);
  if (st == TQ_S_OK) st = id->GetKey(key, keyLength);
  return st;
}

}  // namespace

TQFPDispatchHolder::~TQFPDispatchHolder() = default;

// ---------------------------------------------------------------------------

TQFPSkelMgr::TQFPSkelMgr(TQFPModule* module, ITQEBInterceptorCB* interceptors, ITQEBActivatorCB* activator)
    : module_(TQComPtr<TQFPModule>::share(module)),
      interceptors_(TQComPtr<ITQEBInterceptorCB>::share(interceptors)),
      activator_(TQComPtr<ITQEBActivatorCB>::share(activator)) {
  // A failed fetch is not reported here. It leaves rot_ null, after which FindHolder finds nothing
  // and AddHolder fails, so registrations and calls fail later with TQ_E_FAIL.
  if (module_ && module_->ContextGet("IID_ITQEBRot", rot_.put()) != TQ_S_OK) rot_.reset();
}

// Members go in reverse order of declaration, the module last.
TQFPSkelMgr::~TQFPSkelMgr() = default;

void TQFPSkelMgr::ReleaseStubMgr() {
  TQComPtr<ITQFPStubMgr> stub;
  {
    // The pointer is only moved out under the lock, and the release follows once the lock is free.
    // Releasing may run the stub manager's destructor, which should not happen while stub_mu_ is
    // held.
    TQLockGuard hold(stub_mu_);
    stub = std::move(stub_mgr_);
  }
  stub.reset();
}

TQSTATUS TQFPSkelMgr::StubMgr(ITQFPStubMgr** out) {
  *out = nullptr;
  TQLockGuard hold(stub_mu_);
  // Fetched on first use and then kept. A failed fetch leaves the member empty, so the next caller
  // tries again instead of inheriting the failure.
  if (!stub_mgr_ && module_) {
    if (module_->ContextGet("IID_ITQFPStubMgr", stub_mgr_.put()) != TQ_S_OK) stub_mgr_.reset();
  }
  if (!stub_mgr_) return TQ_E_FAIL;
  stub_mgr_.copy_to(out);
  return TQ_S_OK;
}

TQULONG TQFPSkelMgr::TransportTimeout() {
  TQComPtr<ITQEBMetaAdmin> admin;
  {
    TQLockGuard hold(meta_mu_);
    if (!meta_admin_ && module_) {
      if (module_->ContextGet("IID_ITQEBMetaAdmin", meta_admin_.put()) != TQ_S_OK) meta_admin_.reset();
    }
    // Takes a reference of its own so that the query below runs without meta_mu_.
    admin = meta_admin_;
  }
  TQULONG seconds = TQFP_DEFAULT_TRANSPORT_TIMEOUT;
  if (admin) {
    // The default is set again on failure because the call had the address of seconds and may have
    // written to it before failing.
    if (admin->GetDefaultTransportTimeout(&seconds) != TQ_S_OK) seconds = TQFP_DEFAULT_TRANSPORT_TIMEOUT;
  }
  return seconds;
}

// --- holders in the running object table (dispatch lock held) ----------------------

TQFPDispatchHolder* TQFPSkelMgr::FindHolder(const GUID& guid, unsigned char* key, TQULONG keyLength) {
  if (!rot_) return nullptr;
  TQComPtr<ITQObject> found;
  rot_->LockEntries(guid);
  // The table's entry lock covers just the lookup. What keeps the holder's fields stable
  // afterwards is the dispatch lock, which the caller must already hold.
  TQSTATUS st = rot_->LookupInstance(kHolderSlot, guid, key, keyLength, found.put());
  rot_->UnlockEntries(guid);
  if (st != TQ_S_OK || !found) return nullptr;
  // The lookup's reference goes to the caller with the holder.
  auto* holder = dynamic_cast<TQFPDispatchHolder*>(found.get());
  // An object in the slot that is not a dispatch holder keeps its reference in found, which
  // releases it on return, and the caller sees null as if the slot were empty.
  if (holder != nullptr) found.detach();
  return holder;
}

TQSTATUS TQFPSkelMgr::AddHolder(const GUID& guid, unsigned char* key, TQULONG keyLength,
                                TQFPDispatchHolder* holder) {
  if (!rot_) return TQ_E_FAIL;
  rot_->LockEntries(guid);
  TQSTATUS st = rot_->RegisterInstance(kHolderSlot, guid, key, keyLength, holder->AsObject());
  rot_->UnlockEntries(guid);
  return st;
}

TQSTATUS TQFPSkelMgr::RemoveHolder(const GUID& guid, unsigned char* key, TQULONG keyLength) {
  if (!rot_) return TQ_E_FAIL;
  // Receives the table's reference and drops it on return. Callers that still use the holder need
  // a reference of their own, as UnregisterDispatcher and ReleaseDispatchHolder have.
  TQComPtr<ITQObject> old;
  rot_->LockEntries(guid);
  TQSTATUS st = rot_->UnregisterInstance(kHolderSlot, guid, key, keyLength, old.put());
  rot_->UnlockEntries(guid);
  return st;
}

long TQFPSkelMgr::HolderCalls(ITQObjectId* id) {
  GUID guid{};
  unsigned char* key = nullptr;
  TQULONG keyLength = 0;
  if (id == nullptr || IdParts(id, &guid, &key, &keyLength) != TQ_S_OK) return -1;
  TQLockGuard hold(dispatch_mu_);
  // This constructor adopts the reference FindHolder returns, while share() would add a second
  // one. The same pairing is used wherever FindHolder is called here.
  TQComPtr<TQFPDispatchHolder> holder(FindHolder(guid, key, keyLength));
  Guarded(holder);
  if (!holder) return -1;
  return static_cast<long>(holder->calls);
}

// --- registration ----------------------------------------------------------------------

TQSTATUS TQFPSkelMgr::RegisterDispatcher(ITQEBObjectId* id, ITQObject* dispatcher, ITQFPObjectRef** out) {
  if (out == nullptr || id == nullptr || dispatcher == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQComPtr<ITQFPDispatcher> face;
  // The interface is resolved before the lock is taken, so an object that is no dispatcher is
  // turned away without touching the table.
  TQSTATUS st = TQAs(dispatcher, face);
  if (st != TQ_S_OK) return st;
  GUID guid{};
  unsigned char* key = nullptr;
  TQULONG keyLength = 0;
  if ((st = IdParts(id, &guid, &key, &keyLength)) != TQ_S_OK) return st;
  {
    TQLockGuard hold(dispatch_mu_);
    TQComPtr<TQFPDispatchHolder> holder(FindHolder(guid, key, keyLength));
    Guarded(holder);
    // A holder that already has a dispatcher refuses a second one. A holder without one normally
    // belongs to a running activation: the dispatcher is attached, but GetDispatchHolder moves the
    // state to ready and wakes the waiters once Activate has returned.
    if (holder) {
      if (holder->dispatcher) {
        st = TQ_E_FAIL;
      } else {
        holder->dispatcher = std::move(face);  // an activation is running: its state stays
      }
    } else {
      holder.reset(new (std::nothrow) TQFPDispatchHolder(dispatch_mu_));
      if (!holder) return TQ_E_OUTOFMEMORY;
      holder->dispatcher = std::move(face);
      holder->state = TQFP_HOLDER_READY;
      // A holder made here starts ready with no calls counted. The table takes the entry, and the
      // local reference is dropped at the end of the block.
      st = AddHolder(guid, key, keyLength, holder.get());
    }
  }
  if (st != TQ_S_OK) return st;
  TQComPtr<ITQFPStubMgr> stub;
  // The reference is created after the dispatch lock is released, because this step goes out to
  // the context and to the stub manager.
  if ((st = StubMgr(stub.put())) != TQ_S_OK) return st;
  return stub->CreateRef(id, out);
}

TQSTATUS TQFPSkelMgr::UnregisterDispatcher(ITQEBObjectId* id, ITQFPUnregisterCB* callback, ITQObject** out) {
  if (out) *out = nullptr;
  if (id == nullptr) return TQ_E_INVALIDARG;
  GUID guid{};
  unsigned char* key = nullptr;
  TQULONG keyLength = 0;
  TQSTATUS st = IdParts(id, &guid, &key, &keyLength);
  if (st != TQ_S_OK) return st;
  bool done = false;
  {
    TQLockGuard hold(dispatch_mu_);
    TQComPtr<TQFPDispatchHolder> holder(FindHolder(guid, key, keyLength));
    Guarded(holder);
    // Unregistering an object that has no holder counts as success, and the callback is not called
    // in that case.
    if (!holder) return TQ_S_OK;
    if (holder->state == TQFP_HOLDER_UNREGISTERING || holder->state == TQFP_HOLDER_ACTIVATING) {
      // Already pending, or the activation that will attach the dispatcher
      // still runs: nothing is accepted, so no callback is owed.
      st = TQ_E_FAIL;
    } else if (holder->calls > 0) {
      // With calls still running, the callback and id are parked in the holder and TQ_S_OK means
      // accepted, not finished. For example, with calls at 2 the first release brings it to 1 and
      // does nothing more; the second brings it to 0, removes the holder and calls UnregisterDone.
      holder->state = TQFP_HOLDER_UNREGISTERING;
      holder->callback = TQComPtr<ITQFPUnregisterCB>::share(callback);
      holder->id = TQComPtr<ITQEBObjectId>::share(id);
    } else {
      st = RemoveHolder(guid, key, keyLength);
      // Only a removal that succeeded earns the callback, and it is made after the block has
      // released the dispatch lock, so the callback may call back into this manager.
      done = st == TQ_S_OK && callback != nullptr;
    }
  }
  if (done) callback->UnregisterDone();
  return st;
}

TQSTATUS TQFPSkelMgr::LookupDispatcher(ITQEBObjectId* id, ITQObject** out) {
  if (out == nullptr || id == nullptr) return TQ_E_INVALIDARG;
  GUID guid{};
  unsigned char* key = nullptr;
  TQULONG keyLength = 0;
  TQSTATUS st = IdParts(id, &guid, &key, &keyLength);
  if (st != TQ_S_OK) return st;
  TQLockGuard hold(dispatch_mu_);
  TQComPtr<TQFPDispatchHolder> holder(FindHolder(guid, key, keyLength));
  Guarded(holder);
  // No holder is reported as TQ_S_OK with nothing written to out, so callers must test the pointer
  // as well as the status. A holder still without a dispatcher gives TQ_E_FAIL.
  if (!holder) return TQ_S_OK;
  if (!holder->dispatcher) {
    st = TQ_E_FAIL;
  } else {
    holder->dispatcher.copy_to(out);
  }
  return st;
}

// --- holders of calls ----------------------------------------------------------------------

TQSTATUS TQFPSkelMgr::GetDispatchHolder(ITQObjectId* id, TQFPDispatchHolder** out,
                                        TQComPtr<ITQFPDispatcher>* dispatcher) {
  if (id == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  GUID guid{};
  unsigned char* key = nullptr;
  TQULONG keyLength = 0;
  TQSTATUS st = IdParts(id, &guid, &key, &keyLength);
  if (st != TQ_S_OK) return st;
  {
    // A bean with its dispatcher: the call is admitted at once.
    TQLockGuard ready(dispatch_mu_);
    TQComPtr<TQFPDispatchHolder> holder(FindHolder(guid, key, keyLength));
    Guarded(holder);
    // A pending unregister still admits calls, since the dispatcher stays attached until the count
    // reaches zero. The count is raised under the same lock hold as the state check, so the holder
    // cannot be removed in between.
    if (holder && (holder->state == TQFP_HOLDER_READY || holder->state == TQFP_HOLDER_UNREGISTERING)) {
      ++holder->calls;
      if (dispatcher != nullptr) *dispatcher = holder->dispatcher;
      *out = holder.detach();
      return TQ_S_OK;
    }
  }
  // Otherwise the call may wait for an activation, at most this long (read
  // without the dispatch lock, as everything from the context).
  const TQULONG timeout = TransportTimeout();

  // The lock was free while the timeout was read, so another thread may have added, readied or
  // removed the holder. The lookup and the state check are therefore done afresh.
  TQLockGuard lock(dispatch_mu_);
  // The holder's reference goes out with it; ReleaseDispatchHolder gives it back.
  TQComPtr<TQFPDispatchHolder> holder(FindHolder(guid, key, keyLength));
  Guarded(holder);
  if (holder) {
    switch (holder->state) {
      case TQFP_HOLDER_READY:
      case TQFP_HOLDER_UNREGISTERING:
        ++holder->calls;
        *out = holder.detach();
        return TQ_S_OK;
      case TQFP_HOLDER_ACTIVATING: {
        // A waiting call is counted before it waits. That count tells the activating call, should
        // it fail, that others still depend on the holder.
        ++holder->calls;
        // The deadline is fixed once, so early wakeups do not lengthen the wait: with a timeout of
        // 60, a wakeup after 20 seconds leaves 40.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
        TQFPDispatchHolder* h = holder.get();
        Guarded(h);
        while (h->state == TQFP_HOLDER_ACTIVATING) {
          if (dispatch_mu_.WaitUntil(h->wake, deadline) == std::cv_status::timeout) break;
        }
        // The state decides, not the reason the loop ended, so a call whose wait timed out just as
        // the activation finished is still admitted.
        if (holder->state == TQFP_HOLDER_READY || holder->state == TQFP_HOLDER_UNREGISTERING) {
          *out = holder.detach();
          return TQ_S_OK;
        }
        // The activation failed, or it did not end in time.
        TQ_ASSERT(holder->calls > 0);  // this call's own count
        --holder->calls;
        // Suppose one activating call and two waiters, calls at 3. A failed activation leaves 2
        // and the failed state; the first waiter makes it 1, the second 0 and removes the holder.
        // A waiter that merely timed out finds the state still activating and must leave the
        // holder to the activating call.
        if (holder->calls == 0 && holder->state == TQFP_HOLDER_FAILED) RemoveHolder(guid, key, keyLength);
        return TQ_E_FAIL;
      }
      // A failed holder takes no new calls. Once its last waiter has removed it, the next call
      // finds no holder and starts a fresh activation.
      default: return TQ_E_FAIL;
    }
  }

  // The first call for this object: it activates the bean.
  TQComPtr<ITQEBObjectId> ebid;
  if ((st = TQAs(id, ebid)) != TQ_S_OK) return st;
  holder.reset(new (std::nothrow) TQFPDispatchHolder(dispatch_mu_));
  if (!holder) return TQ_E_OUTOFMEMORY;
  holder->state = TQFP_HOLDER_ACTIVATING;
  holder->calls = 1;
  // The holder goes into the table before the lock is released, so later calls for the object find
  // it and wait instead of starting a second activation.
  if ((st = AddHolder(guid, key, keyLength, holder.get())) != TQ_S_OK) return st;
  // The bean registers its dispatcher during Activate, and RegisterDispatcher takes this same
  // lock, so holding it here would deadlock. The local reference keeps the holder alive meanwhile.
  lock.Unlock();
  const TQSTATUS activated = activator_ ? activator_->Activate(ebid.get()) : TQ_E_FAIL;
  lock.Lock();
  // Success is judged by whether a dispatcher was attached, not by the activator's status. The
  // status is still returned, so a caller can receive a holder together with a failure and must
  // release it.
  if (holder->dispatcher) {
    holder->state = TQFP_HOLDER_READY;
    holder->wake.notify_all();
    *out = holder.detach();
    return activated;
  }
  TQ_ASSERT(holder->calls > 0);  // the activating call's own count
  --holder->calls;
  // Waiters remain, so the holder stays in the table as failed until they have left. Without
  // waiters it is removed at once.
  if (holder->calls > 0) {
    holder->state = TQFP_HOLDER_FAILED;
    holder->wake.notify_all();
  } else {
    RemoveHolder(guid, key, keyLength);
  }
  return TQ_E_FAIL;
}

TQSTATUS TQFPSkelMgr::ReleaseDispatchHolder(TQFPDispatchHolder* holder) {
  if (holder == nullptr) return TQ_E_INVALIDARG;
  // Adopts the reference GetDispatchHolder handed out; it goes last.
  TQComPtr<TQFPDispatchHolder> handed(holder);
  TQSTATUS st = TQ_S_OK;
  TQComPtr<ITQFPUnregisterCB> callback;
  {
    TQLockGuard hold(dispatch_mu_);
    Guarded(holder);
    // The count is unsigned, so taking one from zero would wrap to a huge value and a pending
    // unregister would never see zero.
    if (holder->calls > 0) --holder->calls;
    if (holder->calls == 0 && holder->state == TQFP_HOLDER_UNREGISTERING) {
      GUID guid{};
      unsigned char* key = nullptr;
      TQULONG keyLength = 0;
      st = holder->id ? IdParts(holder->id.get(), &guid, &key, &keyLength) : TQ_E_FAIL;
      if (st == TQ_S_OK) st = RemoveHolder(guid, key, keyLength);
      if (st == TQ_S_OK) {
        // Moved out of the holder so that it can be called after the lock is released. If the
        // removal failed, the callback stays where it is and the caller gets the error.
        callback = std::move(holder->callback);
      }
    }
  }
  if (callback) callback->UnregisterDone();
  callback.reset();
  return st;
}

// --- serving calls -------------------------------------------------------------------------

TQSTATUS TQFPSkelMgr::SystemReply(ITQFPRequest* request, TQULONG mode, TQULONG id, ITQFPReply** out) {
  TQSTATUS st = TQFPCreateReply(module_.get(), request, out);
  if (st != TQ_S_OK) return st;
  (*out)->SetExceptionMode(mode);
  (*out)->SetSystemExceptionId(id);
  return TQ_S_OK;
}

void TQFPSkelMgr::ReplyFailure(ITQFPRequest* request, char colocated) {
  // Best effort: without interceptors, or when no interceptor request can be allocated, the
  // notification is skipped and the caller's result stays as it was.
  if (!interceptors_ || g_pXptrMgr == nullptr) return;
  TQComPtr<TQFPXptrReq> xr;
  if (g_pXptrMgr->AllocTQFPXptrReq(xr.put()) != TQ_S_OK) return;
  xr->Init(module_.get(), request, nullptr, TQXptrStep::ReceiveRequest);
  interceptors_->ReplyFailure(xr.get(), colocated);
}

TQSTATUS TQFPSkelMgr::ReceiveReq(ITQFPRequest* request, char colocated, ITQFPReply** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (request == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQFPObjectRef> target;
  TQComPtr<ITQObjectId> id;
  TQSTATUS st = TQFPTargetObjectId(request, target.put(), id.put());
  if (st != TQ_S_OK) return st;

  TQFPDispatchHolder* holder = nullptr;
  TQComPtr<ITQFPDispatcher> dispatcher;
  TQSTATUS held = GetDispatchHolder(id.get(), &holder, &dispatcher);
  // A call that had to wait or to activate gets its holder without the dispatcher, so it is read
  // here under the lock. The reference taken keeps the dispatcher usable during Invoke, which runs
  // unlocked.
  if (held == TQ_S_OK && !dispatcher) {
    TQLockGuard hold(dispatch_mu_);
    Guarded(holder);
    if (holder->dispatcher) {
      dispatcher = holder->dispatcher;
    } else {
      held = TQ_E_FAIL;
    }
  }

  TQSTATUS result = TQ_S_OK;
  TQComPtr<ITQFPReply> reply;
  if (held != TQ_S_OK) {
    // The refusal travels as a reply with a system exception, so result can be TQ_S_OK although
    // nothing was dispatched. No interceptor runs on this path.
    result = SystemReply(request, TQFP_MODE_SYSTEM, TQFP_EXID_NODISPATCH, reply.put());
  } else {
    // Step 2.
    bool step2 = false;
    TQULONG mode = 0, exid = 0;
    if (interceptors_) {
      TQComPtr<TQFPXptrReq> xr;
      if (g_pXptrMgr == nullptr || g_pXptrMgr->AllocTQFPXptrReq(xr.put()) != TQ_S_OK) {
        result = TQ_E_OUTOFMEMORY;
      } else {
        xr->Init(module_.get(), request, nullptr, TQXptrStep::ReceiveRequest);
        // Set before the call, so that a ReceiveRequest that fails partway is also followed by
        // ReplyFailure.
        step2 = true;
        result = interceptors_->ReceiveRequest(xr.get(), colocated);
        if (result == TQ_S_OK) {
          xr->GetExceptionMode(&mode);
          if (mode == TQFP_MODE_SYSTEM) xr->GetSystemExceptionId(&exid);
        }
      }
    }
    if (result == TQ_S_OK) {
      if (mode != 0) {
        result = SystemReply(request, mode, exid, reply.put());
      } else {
        char* method = nullptr;
        request->GetMethod(&method);
        result = TQFPCreateReply(module_.get(), request, reply.put());
        if (result == TQ_S_OK) {
          result = dispatcher->Invoke(method, request, reply.get());
          // A failed Invoke discards the reply, which sends control to the ReplyFailure branch
          // below instead of step 3.
          if (result != TQ_S_OK) reply.reset();
        }
      }
    }
    // Step 3, whenever a reply was made.
    if (reply && interceptors_) {
      TQComPtr<TQFPXptrReq> xr;
      if (g_pXptrMgr == nullptr || g_pXptrMgr->AllocTQFPXptrReq(xr.put()) != TQ_S_OK) {
        if (result == TQ_S_OK) result = TQ_E_OUTOFMEMORY;
        ReplyFailure(request, colocated);
      } else {
        xr->Init(module_.get(), request, reply.get(), TQXptrStep::SendReplyPreMarshal);
        st = interceptors_->SendReplyPreMarshal(xr.get(), colocated);
        xr.reset();
        // The first error wins: a failure from step 3, or from the release below, does not replace
        // an earlier one.
        if (result == TQ_S_OK) result = st;
      }
    } else if (step2) {
      ReplyFailure(request, colocated);
    }
  }
  *out = reply.detach();
  // Tested on the pointer and not on held, because a failed activation may still have handed out a
  // counted holder. Skipping the release would leave its count above zero for good.
  if (holder != nullptr) {
    st = ReleaseDispatchHolder(holder);
    if (result == TQ_S_OK) result = st;
  }
  return result;
}

TQSTATUS TQFPSkelMgr::ReceiveSerializedReq(ITQBuffer* in, ITQBuffer** out) {
  if (in == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQComPtr<ITQFPRequest> request;
  TQSTATUS st = TQFPUnserializeRequest(module_.get(), in, request.put());
  if (st != TQ_S_OK) return st;
  TQComPtr<ITQFPReply> reply;
  // The 1 marks the call as colocated for the interceptors; ReceiveRemoteReq passes 0.
  st = ReceiveReq(request.get(), 1, reply.put());
  if (st != TQ_S_OK) return st;
  if (!reply) return TQ_E_FAIL;
  return TQFPSerializeReply(reply.get(), out);
}

TQSTATUS TQFPSkelMgr::ReceiveRemoteReq(ITQValList* in, ITQValList* out) {
  if (in == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  TQULONG size = 0;
  const unsigned char* bytes = TQGetValListBLOB(in, kMessageKey, &size);
  if (bytes == nullptr || size == 0) return TQ_E_FAIL;
  // The request reads its references through the stub manager this
  // manager keeps once a dispatcher is registered, instead of asking the
  // context for it on every call; without one, the request asks.
  TQComPtr<ITQFPStubMgr> stub;
  {
    TQLockGuard hold(stub_mu_);
    stub = stub_mgr_;
  }
  // Read where the value lies: the list is not changed while it is read.
  TQComPtr<ITQFPRequest> request;
  TQSTATUS st = TQFPReadRequestWith(module_.get(), stub.get(), bytes, size, request.put());
  stub.reset();
  if (st != TQ_S_OK) return st;
  TQComPtr<ITQFPReply> reply;
  st = ReceiveReq(request.get(), 0, reply.put());
  if (st != TQ_S_OK) return st;
  request.reset();
  // Having no reply is not an error here: the answer list is left without the message value, and
  // the sending side has to notice that it is absent.
  if (!reply) return TQ_S_OK;
  return TQFPSetObjectForm(out, kMessageKey, reply.get());
}
