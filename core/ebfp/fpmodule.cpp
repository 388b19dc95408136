/*
 * Connects the remote-invocation module to its context: Attach collects the context, message
 * database and event log, and StartManagers then registers the transport and builds the three
 * managers. The managers are reached through the context afterwards, since the module keeps no
 * pointer to them. LastUninit uses that same route to undo the reference circle between two of
 * them.
 */
#include "fpmodule.h"

#include <new>

#include "fpskelmgr.h"
#include "fpstubmgr.h"
#include "fpxamgr.h"

namespace {

constexpr TQULONG kFastpath = 0;
constexpr char kFastpathName[] = "Fastpath";

TQSTATUS Publish(ITQContext* ctx, const char* name, ITQObject* object) {
  return ctx->SetObject(name, 0, 0, 0, object, nullptr, nullptr, 0);
}

}  // namespace

TQFPModule::~TQFPModule() {
  // Context, message database, then the event log, as they always went.
  context_.reset();
  msg_db_.reset();
  (void)event_log_.Set(nullptr);
}

// Without a context it stops at once, leaving the message database and event log as they were.
bool TQFPModule::Attach(ITQObject* context) {
  context_.reset(TQGetContext(context));
  if (!context_) return false;
  msg_db_ = TQTakeMsgDB(context_.get(), "tqebfp");
  TQUseContext(AsObject(), context_.get(), "IID_ITQEventLog", IID_ITQEventLogClient);
  return true;
}

TQSTATUS TQFPModule::InitBase(ITQObject* context) {
  return InitWith([&] {
    // The result is dropped on purpose: a missing context still counts as a successful Init.
    Attach(context);
    return TQ_S_OK;
  });
}

TQSTATUS TQFPModule::FirstInit(ITQObject* context) { return Attach(context) ? StartManagers() : TQ_S_OK; }

TQSTATUS TQFPModule::StartManagers() {
  TQComPtr<ITQObject> found;
  TQSTATUS st = context_->GetObject("IID_ITQEBTransportMgr", 0, 0, 0, found.put(), nullptr);
  // A lookup can succeed and still yield no object; that is turned into a failure before the
  // pointer is used.
  if (st == TQ_S_OK && !found) st = TQ_E_FAIL;
  if (st != TQ_S_OK) return st;
  TQComPtr<ITQEBTransportMgr> transport;
  if ((st = TQAs(found.get(), transport)) != TQ_S_OK) return st;
  // Transport 0 is this module's; the slot holds the transport manager's own
  // face, which marks the transport as registered.
  TQComPtr<ITQObject> face;
  if ((st = TQAs(transport.get(), face)) != TQ_S_OK) return st;
  if ((st = transport->Register(kFastpath, kFastpathName, face.get())) != TQ_S_OK) return st;
  TQComPtr<ITQEBInterceptorCB> interceptors;
  TQComPtr<ITQEBActivatorCB> activator;
  if ((st = transport->GetInterceptorCB(kFastpath, interceptors.put())) != TQ_S_OK) return st;
  if ((st = transport->GetActivatorCB(kFastpath, activator.put())) != TQ_S_OK) return st;

  // The order follows the constructors: xa needs skel, and stub needs both. Nothing is published
  // until all three exist, so running out of memory here leaves no manager in the context.
  TQComPtr<TQFPSkelMgr> skel(new (std::nothrow) TQFPSkelMgr(this, interceptors.get(), activator.get()));
  if (!skel) return TQ_E_OUTOFMEMORY;
  TQComPtr<TQFPXAMgr> xa(new (std::nothrow) TQFPXAMgr(this, skel.get()));
  if (!xa) return TQ_E_OUTOFMEMORY;
  TQComPtr<TQFPStubMgr> stub(new (std::nothrow) TQFPStubMgr(this, skel.get(), xa.get(), interceptors.get()));
  if (!stub) return TQ_E_OUTOFMEMORY;

  if ((st = Publish(context_.get(), "IID_ITQFPSkelMgr", skel->AsObject())) != TQ_S_OK) return st;
  if ((st = Publish(context_.get(), "IID_ITQFPStubMgr", stub->AsObject())) != TQ_S_OK) return st;
  return Publish(context_.get(), "IID_ITQFPXAMgr", xa->AsObject());
}

void TQFPModule::LastUninit(ITQObject*) {
  if (!context_) return;
  // The skeleton manager holds the stub manager it fetched, which holds it
  // in turn; the last Uninit breaks that circle.
  TQComPtr<ITQFPSkelMgr> skel;
  if (TQContextGet(context_.get(), "IID_ITQFPSkelMgr", skel.put()) == TQ_S_OK) {
    // Only this module's own class has ReleaseStubMgr; any other object found under the name is
    // left alone.
    if (auto* own = dynamic_cast<TQFPSkelMgr*>(skel.get())) own->ReleaseStubMgr();
  }
}

TQSTATUS TQFPModule::SetObject(ITQObject* log) { return event_log_.Set(log); }

TQSTATUS TQFPModule::GetObject(ITQObject** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  // HoldLog already took a reference for the caller, so the pointer is passed on without another.
  ITQEventLog* log = HoldLog();
  if (log == nullptr) return TQ_E_NOCLASS;
  *out = log;
  return TQ_S_OK;
}

ITQEventLog* TQFPModule::HoldLog() { return event_log_.Acquire(); }
