// Registering the engine's services in a context, and removing them.
#include <new>

#include "engine.h"
#include "enginesvc.h"
#include "webreq.h"

namespace {

// Fills a context with the engine's services under fixed names and takes them out again. Each
// service is created, initialised if it offers ITQModule, and only then set in the context. The
// first failure ends the sequence with its status and leaves the services set before it in place.
// Removal walks a list of names and uninitialises what it finds before clearing each name.
TQSTATUS add(ITQContext* ctx, const char* name, ITQObject* service, TQSTATUS made) {
  // Factories that return only a pointer are passed with TQ_S_OK, so for them a null service is
  // the sign of failure and becomes TQ_E_OUTOFMEMORY.
  if (made != TQ_S_OK) return made;
  if (service == nullptr) return TQ_E_OUTOFMEMORY;
  ITQModule* module = nullptr;
  TQSTATUS st = TQ_S_OK;
  if (service->QueryInterface(IID_ITQModule, reinterpret_cast<void**>(&module)) == TQ_S_OK) {
    st = module->Init(ctx);
    module->Release();
  }
  if (st == TQ_S_OK) st = ctx->SetObject(name, 0, 0, 0, service, nullptr, nullptr, 0);
  // The creation reference is given up here even when Init or SetObject failed, so callers must
  // not use the pointer afterwards without a reference of their own.
  service->Release();
  return st;
}

}  // namespace

TQSTATUS TQEngineRegisterServices(ITQContext* ctx, const char* rootDir) {
  if (ctx == nullptr || rootDir == nullptr) return TQ_E_INVALIDARG;
  ITQModuleData* data = nullptr;
  TQSTATUS made = TQEngineCreateDataModule(rootDir, &data);
  TQSTATUS st = add(ctx, "IID_ITQModuleData", data, made);
  if (st != TQ_S_OK) return st;
  ITQModuleSession* sessions = nullptr;
  made = TQEngineCreateSessionModule(&sessions);
  st = add(ctx, "IID_ITQModuleSession", sessions, made);
  if (st != TQ_S_OK) return st;
  st = add(ctx, "IID_ITQNewRequest", tqengine::NewRequestServiceFor(ctx), TQ_S_OK);
  if (st != TQ_S_OK) return st;
  ITQObject* manager = tqengine::RequestManagerFor(ctx);
  if (manager == nullptr) return TQ_E_OUTOFMEMORY;
  // A second reference, since add releases the first and the pointer is still needed for two more
  // names.
  manager->AddRef();
  st = add(ctx, "IID_ITQRequestMgr", manager, TQ_S_OK);
  if (st == TQ_S_OK) {
    // The same object serves the remote request module.
    st = ctx->SetObject("IID_ITQModuleReqRemote", 0, 0, 0, manager, nullptr, nullptr, 0);
  }
  if (st == TQ_S_OK) {
    // ... and the XA request manager.
    st = ctx->SetObject("IID_ITQXARequestMgr", 0, 0, 0, manager, nullptr, nullptr, 0);
  }
  manager->Release();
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
  for (const char* name : TQENGINE_SERVICE_NAMES) {
    ITQObject* o = nullptr;
    // The reference from this lookup keeps the object alive through Uninit. An object found under
    // several names is uninitialised once for each, so its Uninit must bear repeated calls.
    if (ctx->GetObject(name, 0, 0, 0, &o, nullptr) == TQ_S_OK && o != nullptr) {
      ITQModule* module = nullptr;
      if (o->QueryInterface(IID_ITQModule, reinterpret_cast<void**>(&module)) == TQ_S_OK) {
        (void)module->Uninit(ctx);
        module->Release();
      }
      o->Release();
    }
    (void)ctx->SetObject(name, 0, 0, 0, nullptr, nullptr, nullptr, 0);
  }
}
