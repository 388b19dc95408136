/*
 * Runs a bean call as a request of the engine's XA request manager and blocks the caller until it
 * ends. SendInternalReq packs the call into one closure, attaches a TQFPXAReqCli, dispatches,
 * sleeps, then reads the reply from a second closure. ReceiveInternalReq is the other end: it
 * unpacks the first closure and fills the second, answering an object with an object and a buffer
 * with a buffer. Services are shared between calls through Fetch, while each send has its own
 * closures and sink, which the thread that made it must wait on.
 */
#include "fpxamgr.h"

#include <new>
#include <utility>

#include "fpskelmgr.h"
#include "tqbuffer.h"
#include "tqctxsvc.h"
#include "tqeventlog.h"
#include "tqlockguard.h"

namespace {

constexpr TQULONG MSG_NO_TXN_MGR = 0x80a20001u;
constexpr char kStepList[] = "TQRequest_Step_InternalBean";

}  // namespace

TQFPXAMgr::TQFPXAMgr(TQFPModule* module, ITQFPSkelMgr* skel)
    : module_(TQComPtr<TQFPModule>::share(module)), skel_(TQComPtr<ITQFPSkelMgr>::share(skel)) {}

// The slots go in reverse order of declaration, the module last.
TQFPXAMgr::~TQFPXAMgr() = default;

// The lock stays held across ContextGet, so two threads cannot both fill a slot. A failed fetch
// leaves the slot empty and the next call tries again. A context that answers success with a null
// object yields success and a null `out`, so callers must test the pointer as well as the status.
template <class I>
TQSTATUS TQFPXAMgr::Fetch(const char* name, TQComPtr<I>* slot, I** out) {
  *out = nullptr;
  TQLockGuard hold(fetch_mu_);
  if (!*slot) {
    if (!module_) return TQ_E_FAIL;
    TQComPtr<I> found;
    TQSTATUS st = module_->ContextGet(name, found.put());
    if (st != TQ_S_OK) return st;
    *slot = std::move(found);
  }
  slot->copy_to(out);
  return TQ_S_OK;
}

TQULONG TQFPXAMgr::TransportTimeout() {
  TQULONG seconds = TQFP_DEFAULT_TRANSPORT_TIMEOUT;
  TQComPtr<ITQEBMetaAdmin> admin;
  if (Fetch("IID_ITQEBMetaAdmin", &meta_admin_, admin.put()) == TQ_S_OK && admin) {
    // A failing call may already have written to `seconds`, so the default is put back. A stored 0
    // passes through here and becomes the default in the TQFPXAReqCli constructor.
    if (admin->GetDefaultTransportTimeout(&seconds) != TQ_S_OK) seconds = TQFP_DEFAULT_TRANSPORT_TIMEOUT;
  }
  return seconds;
}

// --- deciding ------------------------------------------------------------------------

TQSTATUS TQFPXAMgr::RequiresXA(ITQFPRequest* request, char* out) {
  if (request == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  TQULONG flags = 0;
  TQSTATUS st = request->GetFlags(&flags);
  if (st != TQ_S_OK) return st;
  *out = (flags & TQFP_FLAG_XA) ? 1 : 0;
  return TQ_S_OK;
}

TQSTATUS TQFPXAMgr::RequiresXARouting(ITQFPRequest* request, char* out) {
  if (request == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  char xa = 0;
  TQSTATUS st = RequiresXA(request, &xa);
  if (st != TQ_S_OK) return st;
  // Calls without the flag leave before the fetch, so they work even when no transaction manager
  // exists.
  if (!xa) {
    *out = 0;
    return TQ_S_OK;
  }
  TQComPtr<ITQTxnMgrModule> txn;
  if (Fetch("IID_ITQTxnMgrModule", &txn_, txn.put()) != TQ_S_OK || !txn) {
    if (module_) module_->Log(MSG_NO_TXN_MGR, TQEVENT_ERROR, "ITQTxnMgrModule");
    return TQ_E_FAIL;
  }
  // The answer is inverted below: 0 means route (`out` 1), anything else means do not. Starting at
  // 1 makes a manager that succeeds without writing an answer count as no routing.
  char answer = 1;
  if ((st = txn->CheckXARouting(&answer)) != TQ_S_OK) return st;
  *out = answer == 0 ? 1 : 0;
  return TQ_S_OK;
}

// --- the class's own operations ------------------------------------------------------

TQSTATUS TQFPXAMgr::GetStepList(ITQObject** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  TQSTATUS st = Fetch(kStepList, &steps_, out);
  if (st == TQ_S_OK && *out == nullptr) st = TQ_E_FAIL;
  return st;
}

TQSTATUS TQFPXAMgr::CreateClosure(ITQEBClosure** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQComPtr<ITQEBClosureFactory> factory;
  TQSTATUS st = Fetch("IID_ITQEBClosureFactory", &closures_, factory.put());
  if (st != TQ_S_OK) return st;
  if (!factory) return TQ_E_FAIL;
  st = factory->CreateClosure(out);
  if (st == TQ_S_OK && *out == nullptr) st = TQ_E_FAIL;
  return st;
}

TQSTATUS TQFPXAMgr::CreateRequestAdmin(const GUID& clsid, TQULONG a, TQULONG b, ITQObject* steps, ITQEBClosure* in,
                                       ITQEBClosure* out, ITQRequestAdmin** admin) {
  if (admin == nullptr || steps == nullptr || in == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  *admin = nullptr;
  TQComPtr<ITQRequestMgr> requests;
  TQSTATUS st = Fetch("IID_ITQXARequestMgr", &requests_, requests.put());
  if (st != TQ_S_OK) return st;
  // Without an XA request manager there is no request to run: a failure,
  // never a success with nothing handed out.
  if (!requests) return TQ_E_FAIL;
  TQComPtr<ITQObject> made;
  st = requests->CreateRequestAdmin(clsid, a, b, steps, in, out, nullptr, 0, 0, made.put());
  if (st != TQ_S_OK) return st;
  if (!made) return TQ_E_FAIL;
  // The caller gets its own reference through the conversion; the one in `made` ends on return.
  return TQAs(made.get(), admin);
}

// --- the two sides of an internal request --------------------------------------------

TQSTATUS TQFPXAMgr::SendInternalReq(ITQFPRequest* request, ITQFPReply** out) {
  if (request == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;

  TQComPtr<ITQFPObjectRef> target;
  TQComPtr<ITQObjectId> id;
  TQSTATUS st = TQFPTargetObjectId(request, target.put(), id.put());
  if (st != TQ_S_OK) return st;
  GUID guid{};
  if ((st = id->GetGUID(&guid)) != TQ_S_OK) return st;

  TQComPtr<ITQObject> steps;
  if ((st = GetStepList(steps.put())) != TQ_S_OK) return st;

  TQComPtr<TQFPXAReqCli> sink(new (std::nothrow) TQFPXAReqCli(module_.get(), TransportTimeout()));
  if (!sink) return TQ_E_OUTOFMEMORY;
  // Without the thread's event and its timer nobody could wake this thread
  // in time; fail before the engine gets the request.
  if (!sink->Armed()) return TQ_E_FAIL;

  TQComPtr<ITQEBClosure> in, back;
  if ((st = CreateClosure(in.put())) != TQ_S_OK) return st;
  if ((st = CreateClosure(back.put())) != TQ_S_OK) return st;

  TQULONG flags = 0;
  if ((st = request->GetFlags(&flags)) != TQ_S_OK) return st;
  const bool byValue = (flags & TQFP_FLAG_BYVALUE) != 0;
  // The flag alone picks the form here, and the same `byValue` decides below how the answer is
  // read, so both uses must stay in step.
  if (byValue) {
    TQComPtr<ITQBuffer> bytes;
    if ((st = TQFPSerializeRequest(request, bytes.put())) != TQ_S_OK) return st;
    st = in->SetObject(bytes.get());
  } else {
    st = in->SetObject(request);
  }
  if (st != TQ_S_OK) return st;

  TQComPtr<ITQRequestAdmin> admin;
  if ((st = CreateRequestAdmin(guid, 0, 0, steps.get(), in.get(), back.get(), admin.put())) != TQ_S_OK) return st;
  TQComPtr<ITQNotifySource> source;
  if ((st = TQAs(admin.get(), source)) != TQ_S_OK) return st;
  TQULONG cookie = 0;
  // The sink has to be attached before Dispatch. The end is reported from another thread, and one
  // that came before the sink was known would be missed, leaving this thread asleep until the
  // timer fires.
  if ((st = source->AddNotify(sink.get(), 0, 0, 0, &cookie)) != TQ_S_OK) return st;
  if ((st = admin->Dispatch(3)) != TQ_S_OK) return st;

  if ((st = sink->Wait()) != TQ_S_OK) return st;
  // A successful Wait only says that an end was reported. State 1 wakes the thread too, so the
  // closure is read only when the state is 3.
  if (sink->LastState() != TQFP_REQUEST_DONE) return TQ_E_FAIL;

  TQComPtr<ITQObject> answer;
  st = back->GetObject(answer.put());
  if (st == TQ_S_OK && !answer) st = TQ_E_FAIL;
  if (st != TQ_S_OK) return st;
  if (byValue) {
    TQComPtr<ITQBuffer> bytes;
    if ((st = TQAs(answer.get(), bytes)) != TQ_S_OK) return st;
    return TQFPUnserializeReply(module_.get(), request, bytes.get(), out);
  }
  return TQAs(answer.get(), out);
}

TQSTATUS TQFPXAMgr::ReceiveInternalReq(ITQEBClosure* in, ITQEBClosure* out) {
  if (in == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQObject> carried;
  TQSTATUS st = in->GetObject(carried.put());
  if (st != TQ_S_OK) return st;
  if (!carried) return TQ_E_INVALIDARG;
  if (!skel_) return TQ_E_FAIL;

  TQComPtr<ITQFPRequest> request;
  // The carried object's own type tells the form, not the request's flags: one that answers
  // ITQFPRequest is served directly, anything else must be a buffer.
  if (TQAs(carried.get(), request) == TQ_S_OK) {
    TQComPtr<ITQFPReply> reply;
    if ((st = skel_->ReceiveReq(request.get(), 1, reply.put())) != TQ_S_OK) return st;
    return out->SetObject(reply.get());
  }
  TQComPtr<ITQBuffer> bytes;
  if ((st = TQAs(carried.get(), bytes)) != TQ_S_OK) return st;
  if ((st = TQFPUnserializeRequest(module_.get(), bytes.get(), request.put())) != TQ_S_OK) return st;
  TQComPtr<ITQFPReply> reply;
  if ((st = skel_->ReceiveReq(request.get(), 1, reply.put())) != TQ_S_OK) return st;
  if (!reply) return TQ_E_FAIL;
  TQComPtr<ITQBuffer> answer;
  if ((st = TQFPSerializeReply(reply.get(), answer.put())) != TQ_S_OK) return st;
  return out->SetObject(answer.get());
}

// --- the notify sink -----------------------------------------------------------------

TQFPXAReqCli::TQFPXAReqCli(TQFPModule* module, TQULONG timeoutSeconds)
    : module_(TQComPtr<TQFPModule>::share(module)) {
  if (timeoutSeconds == 0) timeoutSeconds = TQFP_DEFAULT_TRANSPORT_TIMEOUT;
  ITQContext* ctx = module_ ? module_->Context() : nullptr;
  // Leaving early keeps the events empty; Armed then answers false and SendInternalReq gives up
  // before dispatching.
  if (ctx == nullptr) return;
  if (TQContextCreateEvent(ctx, event_.put()) != TQ_S_OK) event_.reset();
  if (!event_) return;
  // Timers count whole seconds from the current one: one more makes the
  // wait last at least the timeout.
  if (TQContextGet(ctx, "IID_ITQEventMgr", events_.put()) != TQ_S_OK || !events_ ||
      events_->CreateTimer(0, timeoutSeconds + 1, nullptr, timer_.put()) != TQ_S_OK) {
    timer_.reset();
  }
}

// The timer goes before the event manager that made it, as it always has.
TQFPXAReqCli::~TQFPXAReqCli() { timer_.reset(); }

TQSTATUS TQFPXAReqCli::OnNotify(ITQObject* source, TQULONG code, std::uintptr_t, std::uintptr_t, std::uintptr_t) {
  // The code holds the class in its upper half and the state in its lower: 0x00040003 is class 4,
  // state 3, and wakes the waiter, while 0x00040002 is dropped at the next test without completing
  // the request.
  if (source == nullptr || (code >> 16) != TQFP_NOTIFY_REQUEST_STATE) return TQ_S_OK;
  const TQULONG state = code & 0xffffu;
  if (state != 1 && state != TQFP_REQUEST_DONE) return TQ_S_OK;
  TQComPtr<ITQRequestAdmin> admin;
  if (TQAs(source, admin) == TQ_S_OK && admin) admin->Complete(0);
  admin.reset();
  // Complete has run by now, outside the lock. State and event are set under one hold, so the
  // woken thread finds the state already stored.
  TQLockGuard hold(mu_);
  state_ = state;
  if (event_) event_->Set();
  return TQ_S_OK;
}

TQSTATUS TQFPXAReqCli::Wait() {
  // The lock cannot be held while sleeping, since OnNotify needs it to set the event. The plain
  // pointer stays valid because only this method, further down, empties `event_`. A second Wait
  // therefore fails at the null test.
  ITQEvent* event;
  {
    TQLockGuard hold(mu_);
    event = event_.get();
  }
  if (event == nullptr) return TQ_E_FAIL;
  TQSTATUS st = TQ_S_OK;
  TQULONG eventMask = 0, got = 0;
  event->GetMask(&eventMask);
  eventMask &= TQEVENT_THREAD_BITS;
  if (timer_ && events_) {
    TQULONG timerMask = 0;
    timer_->GetMask(&timerMask);
    timerMask &= TQEVENT_THREAD_BITS;
    st = events_->GetEvent(0, eventMask | timerMask, &got);
  } else {
    st = TQ_E_FAIL;  // never an unbounded wait
  }
  // The event's own bit decides, not the timer's. If the masks were 2 and 4, a result of 4 would
  // be a timeout, while 6 would still count as a reported end.
  if (st == TQ_S_OK && (got & eventMask) == 0) st = TQ_E_FAIL;  // timed out, or a wait-ending broadcast
  // A late end no longer finds an event to set; the reference event_ held
  // goes with it.
  TQComPtr<ITQEvent> taken;
  {
    TQLockGuard hold(mu_);
    taken = std::move(event_);
  }
  // The reference is dropped after the lock is released, so the event's release never runs under
  // `mu_`.
  taken.reset();
  timer_.reset();
  return st;
}

// True only between a successful construction and the end of Wait, which lets go of both events.
bool TQFPXAReqCli::Armed() {
  TQLockGuard hold(mu_);
  return event_ && timer_;
}

TQULONG TQFPXAReqCli::LastState() {
  TQLockGuard hold(mu_);
  return state_;
}
