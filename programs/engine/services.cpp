// Registering the engine's services in a context, and removing them.
#include <new>

#include "engine.h"
#include "enginesvc.h"
#include "webreq.h"

namespace {

// Takes over the caller's reference to `service` and registers the object under `name`. `made` is
// checked first, so a factory's failure code is returned unchanged, and a null object with a good
// status counts as out of memory. An object that is also an ITQModule is initialised before
// SetObject, so one whose Init fails never gets an entry.
TQSTATUS add(ITQContext* ctx, const char* name, ITQObject* service, TQSTATUS made) {
  if (made != TQ_S_OK) return made;
  if (service == nullptr) return TQ_E_OUTOFMEMORY;
  TQComPtr<ITQObject> held(service);  // the reference the caller made
  TQSTATUS st = TQ_S_OK;
  if (auto module = held.TryAs<ITQModule>()) st = module->Init(ctx);
  if (st == TQ_S_OK) st = ctx->SetObject(name, 0, 0, 0, service, nullptr, nullptr, 0);
  return st;
}

}  // namespace

// Registers the services in a fixed order and stops at the first failure, returning its status.
// Names entered before that point stay in the context, as nothing is rolled back here.
TQSTATUS TQEngineRegisterServices(ITQContext* ctx, const char* rootDir) {
  if (ctx == nullptr || rootDir == nullptr) return TQ_E_INVALIDARG;
  ITQModuleData* data = nullptr;
  // The factory runs in its own statement because C++ leaves the order of argument evaluation
  // open: inside the call to add, `data` could be read while still null.
  TQSTATUS made = TQEngineCreateDataModule(rootDir, &data);
  TQSTATUS st = add(ctx, "IID_ITQModuleData", data, made);
  if (st != TQ_S_OK) return st;
  ITQModuleSession* sessions = nullptr;
  made = TQEngineCreateSessionModule(&sessions);
  st = add(ctx, "IID_ITQModuleSession", sessions, made);
  if (st != TQ_S_OK) return st;
  st = add(ctx, "IID_ITQNewRequest", tqengine::NewRequestServiceFor(ctx), TQ_S_OK);
  if (st != TQ_S_OK) return st;
  TQComPtr<ITQObject> manager(tqengine::RequestManagerFor(ctx));
  if (!manager) return TQ_E_OUTOFMEMORY;
  // The detached copy gives add a reference of its own to release, while `manager` keeps the
  // object alive for the two direct SetObject calls below. Those bypass add, so Init is not run
  // again for the same object.
  st = add(ctx, "IID_ITQRequestMgr", TQComPtr<ITQObject>(manager).detach(), TQ_S_OK);
  if (st == TQ_S_OK) {
    // The same object serves the remote request module.
    st = ctx->SetObject("IID_ITQModuleReqRemote", 0, 0, 0, manager.get(), nullptr, nullptr, 0);
  }
  if (st == TQ_S_OK) {
    // ... and the XA request manager.
    st = ctx->SetObject("IID_ITQXARequestMgr", 0, 0, 0, manager.get(), nullptr, nullptr, 0);
  }
  manager.reset();
  if (st != TQ_S_OK) return st;
  st = add(ctx, "TQRequest_Step_InternalBean", tqengine::InternalBeanStepList(), TQ_S_OK);
  if (st != TQ_S_OK) return st;
  ITQModuleGMS* gms = nullptr;
  made = TQEngineCreateGMSModule(&gms);
  st = add(ctx, "IID_ITQModuleGMS", gms, made);
  if (st != TQ_S_OK) return st;
  st = add(ctx, "IID_ITQEvalMgr", tqengine::NewEvalManager(), TQ_S_OK);
  if (st != TQ_S_OK) return st;
  st = add(ctx, "IID_ITQTxnMgrModule", tqengine::NewTxnManager(), TQ_S_OK);
  if (st != TQ_S_OK) return st;
  st = add(ctx, "IID_ITQTxnAssocMgr", tqengine::NewTxnAssocManager(), TQ_S_OK);
  if (st != TQ_S_OK) return st;
  st = add(ctx, "TQRequest_StepList_HTTP", tqengine::NewHTTPStepList(), TQ_S_OK);
  if (st != TQ_S_OK) return st;
  return add(ctx, "IID_ITQProtMgr", tqengine::NewProtManager(ctx), TQ_S_OK);
}

void TQEngineUnregisterServices(ITQContext* ctx) {
  if (ctx == nullptr) return;
  // An object found under several names gets Uninit once for each of them. The entry is cleared
  // even when the lookup fails or the object is no ITQModule.
  for (const char* name : TQENGINE_SERVICE_NAMES) {
    TQComPtr<ITQObject> o;
    if (ctx->GetObject(name, 0, 0, 0, o.put(), nullptr) == TQ_S_OK && o) {
      if (auto module = o.TryAs<ITQModule>()) (void)module->Uninit(ctx);
    }
    (void)ctx->SetObject(name, 0, 0, 0, nullptr, nullptr, nullptr, 0);
  }
}
