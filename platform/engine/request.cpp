// Requests: request objects, new requests run on this engine, request
// managers and their requests, the remote request module.
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "engine.h"
#include "tqsecurity.h"
#include "enginesvc.h"
#include "enginewire.h"
#include "tqadmin.h"
#include "tqbinder.h"
#include "tqcommonrt.h"
#include "tqobject.h"
#include "tqvallist.h"

namespace {

template <class T>
void drop(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

class Request final : public TQObjectImpl<TQQI_STANDARD, ITQRequest> {
 public:
  Request(ITQObject* in, ITQObject* out, const GUID& clsid) : in_(in), out_(out), clsid_(clsid) {
    if (in_ != nullptr) in_->AddRef();
    if (out_ != nullptr) out_->AddRef();
  }
  ~Request() override {
    drop(in_);
    drop(out_);
  }
  TQSTATUS GetInput(ITQObject** out) override { return hand(in_, out); }
  TQSTATUS GetOutput(ITQObject** out) override { return hand(out_, out); }
  TQSTATUS GetComponentGUID(GUID* out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = clsid_;
    return TQ_S_OK;
  }

 private:
  static TQSTATUS hand(ITQObject* o, ITQObject** out) {
    if (out == nullptr) return TQ_E_INVALIDARG;
    if (o != nullptr) o->AddRef();
    *out = o;
    return o != nullptr ? TQ_S_OK : TQ_E_NOCLASS;
  }
  ITQObject* in_;
  ITQObject* out_;
  GUID clsid_;
};

// Whether host and port name this engine (0 and 0 do too).
bool this_engine(TQULONG host, TQULONG port) {
  if (host == 0 && port == 0) return true;
  return host == TQGetThisEngineHost() && (port & 0xFFFF) == (TQGetThisEnginePort() & 0xFFFF);
}

// Pops the calling thread's principals down to `top` (none when null).
void pop_to(ITQPrincipalMgr* principals, ITQPrincipal* top) {
  for (int i = 0; i < 4096; ++i) {
    ITQPrincipal* now = nullptr;
    if (principals->GetPrincipal(&now) != TQ_S_OK || now == nullptr) {
      drop(now);
      return;
    }
    const bool done = now == top;
    now->Release();
    if (done || principals->SetPrincipal(nullptr) != TQ_S_OK) return;
  }
}

// Runs the component `clsid` on this engine: bound through the context's
// binder and asked for ITQExec.
TQSTATUS run_component(ITQContext* ctx, const GUID& clsid, ITQObject* in, ITQObject* out) {
  if (ctx == nullptr) return TQ_E_FAIL;
  ITQBinder* binder = nullptr;
  TQSTATUS st = TQContextGet(ctx, "IID_ITQBinder", &binder);
  if (st != TQ_S_OK) return st;
  if (binder == nullptr) return TQ_E_FAIL;
  ITQObject* obj = nullptr;
  ITQExec* exec = nullptr;
  ITQRequest* request = nullptr;
  st = binder->Bind(clsid, 0x10000, 0, nullptr, &obj);
  if (st == TQ_S_OK) st = obj->QueryInterface(IID_ITQExec, reinterpret_cast<void**>(&exec));
  if (st == TQ_S_OK) st = TQEngineCreateRequest(in, out, clsid, &request);
  if (st == TQ_S_OK) {
    // The component may push principals for its caller; none of them
    // outlives the request on this thread.
    ITQPrincipalMgr* principals = nullptr;
    ITQPrincipal* before = nullptr;
    if (TQContextGet(ctx, "IID_ITQPrincipalMgr", &principals) != TQ_S_OK) drop(principals);
    if (principals != nullptr) principals->GetPrincipal(&before);
    st = exec->Execute(0, in, out, nullptr, 0, 0, 0, ctx, request);
    if (principals != nullptr) pop_to(principals, before);
    drop(before);
    drop(principals);
  }
  drop(request);
  drop(exec);
  drop(obj);
  drop(binder);
  return st;
}

class NewRequestService final : public TQObjectImpl<TQQI_STANDARD, ITQNewRequest> {
 public:
  explicit NewRequestService(ITQContext* ctx) : ctx_(ctx) {}  // the context owns this service

  TQSTATUS NewRequest(const char* name, ITQObject* in, ITQObject* out, TQULONG host, TQULONG port,
                      TQULONG flags) override {
    if (name == nullptr) return TQ_E_INVALIDARG;
    // Requests for other engines travel over a connection to them.
    if (!this_engine(host, port)) return tqengine::wire::ProcessClient().Call(name, in, out, host, port, flags);
    GUID clsid{};
    if (TQStringToGUID(name, &clsid) != TQ_S_OK) return TQ_E_NOCLASS;
    return run_component(ctx_, clsid, in, out);
  }
  TQSTATUS NewRequestAsync(const char*, ITQObject*, ITQObject*, TQULONG, TQULONG, TQULONG,
                           ITQObject** order) override {
    if (order == nullptr) return TQ_E_INVALIDARG;
    *order = nullptr;
    return TQ_E_FAIL;  // completion orders are not offered by this engine
  }

 private:
  ITQContext* ctx_;
};

// A request of a request manager: Dispatch runs the component named by its
// class identifier with the two closures as input and output.
class RequestAdmin final : public TQObjectImpl<TQQI_STANDARD, ITQRequestAdmin> {
 public:
  RequestAdmin(ITQContext* ctx, const GUID& clsid, ITQObject* in, ITQObject* out)
      : ctx_(ctx), clsid_(clsid), in_(in), out_(out) {
    if (in_ != nullptr) in_->AddRef();
    if (out_ != nullptr) out_->AddRef();
  }
  ~RequestAdmin() override {
    drop(in_);
    drop(out_);
  }
  TQSTATUS Dispatch(TQULONG) override {
    TQULONG expected = 0;
    if (!state_.compare_exchange_strong(expected, 2)) return TQ_E_FAIL;  // dispatched once
    TQSTATUS st = run_component(ctx_, clsid_, in_, out_);
    state_ = st == TQ_S_OK ? 3 : 1;
    return st;
  }
  TQSTATUS Complete(TQULONG) override { return TQ_S_OK; }
  TQSTATUS GetState(TQULONG* state) override {
    if (state == nullptr) return TQ_E_INVALIDARG;
    *state = state_;
    return TQ_S_OK;
  }

 private:
  ITQContext* ctx_;
  GUID clsid_;
  ITQObject* in_;
  ITQObject* out_;
  std::atomic<TQULONG> state_{0};  // 0 new, 2 running, 3 ended well, 1 ended otherwise
};

class RequestManager final : public TQObjectImpl<TQQI_STANDARD, ITQRequestMgr, ITQModuleReqRemote> {
 public:
  explicit RequestManager(ITQContext* ctx) : ctx_(ctx) {}
  TQSTATUS Init(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS Uninit(ITQObject*) override { return TQ_S_OK; }

  TQSTATUS CreateRequestAdmin(const GUID& clsid, TQULONG, TQULONG, ITQObject*, ITQObject* in, ITQObject* out,
                              ITQObject*, TQULONG, TQULONG, ITQObject** result) override {
    if (result == nullptr) return TQ_E_INVALIDARG;
    auto* r = new (std::nothrow) RequestAdmin(ctx_, clsid, in, out);
    *result = r != nullptr ? r->AsObject() : nullptr;
    return r != nullptr ? TQ_S_OK : TQ_E_OUTOFMEMORY;
  }

  // This engine's manager for this engine; other engines are not reached.
  TQSTATUS GetRequestMgr(TQULONG host, TQULONG port, ITQObject** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    if (!this_engine(host, port)) return TQ_E_NOCLASS;
    AddRef();
    *out = static_cast<ITQRequestMgr*>(this);
    return TQ_S_OK;
  }

 private:
  ITQContext* ctx_;
};

}  // namespace

TQSTATUS TQEngineCreateRequest(ITQObject* in, ITQObject* out, const GUID& clsid, ITQRequest** request) {
  if (request == nullptr) return TQ_E_INVALIDARG;
  auto* r = new (std::nothrow) Request(in, out, clsid);
  *request = r;
  return r != nullptr ? TQ_S_OK : TQ_E_OUTOFMEMORY;
}

namespace tqengine {

ITQObject* NewRequestServiceFor(ITQContext* ctx) {
  auto* s = new (std::nothrow) NewRequestService(ctx);
  return s != nullptr ? s->AsObject() : nullptr;
}

ITQObject* RequestManagerFor(ITQContext* ctx) {
  auto* m = new (std::nothrow) RequestManager(ctx);
  return m != nullptr ? m->AsObject() : nullptr;
}

}  // namespace tqengine
