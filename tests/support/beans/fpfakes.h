// Fakes for the tests of remote invocation's stub and skeleton managers and
// the services after them: an activator that can block and register a
// dispatcher, a dispatcher with gates, an XA manager that serves internal
// calls in place, an engine-request service that serves every new request
// with this process's skeleton manager, and an interceptor that records the
// steps it sees and can fail or set an exception at any of them.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "beanfakes.h"
#include "tqeb.h"
#include "tqebxptr.h"
#include "tqengine.h"

namespace tqtest {

// A dispatcher (ITQFPDispatcher): Invoke records the method and the request
// object, opens `entered`, waits on `gate` when asked to, calls `during`
// (when set) and returns `status`.
class GateDispatcher : public TQObjectImpl<TQQI_STANDARD, ITQFPDispatcher> {
 public:
  TQSTATUS Invoke(const char* method, ITQFPRequest* request, ITQFPReply* reply) override;

  bool block = false;
  TQSTATUS status = TQ_S_OK;
  std::function<void(ITQFPRequest*, ITQFPReply*)> during;
  Latch entered;
  Latch gate;
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<std::string> methods;   // guarded by mu
  std::vector<const void*> requests;  // the request objects seen, guarded by mu
};

// The container's activator (ITQEBActivatorCB).  Activate opens `entered`,
// waits on `gate` when asked to, registers `dispatcher` with the skeleton
// manager of the context ("IID_ITQFPSkelMgr") when it is set, and returns
// `status`.
class FakeActivator : public TQObjectImpl<TQQI_STANDARD, ITQEBActivatorCB> {
 public:
  explicit FakeActivator(ITQContext* ctx) : ctx_(ctx) {}
  ~FakeActivator() override;
  TQSTATUS Activate(ITQEBObjectId* id) override;
  TQSTATUS Deactivate(ITQEBObjectId*) override { return TQ_S_OK; }
  TQSTATUS GetEBHome(const GUID&, ITQEBHome** out) override;

  // The dispatcher registered by the next activations (reference held).
  void SetDispatcher(ITQFPDispatcher* dispatcher);

  bool block = false;
  TQSTATUS status = TQ_S_OK;
  Latch entered;
  Latch gate;
  std::atomic<int> activations{0};
  std::atomic<TQSTATUS> register_status{TQ_S_OK};

 private:
  ITQContext* ctx_;  // borrowed
  std::mutex mu_;
  ITQFPDispatcher* dispatcher_ = nullptr;
};

// The XA manager (ITQFPXAMgr): RequiresXARouting answers `routing` (or
// fails with `routing_status`); SendInternalReq records the request's flags
// and serves the call with the context's skeleton manager as an internal
// request does.
class FakeXAMgr : public TQObjectImpl<TQQI_STANDARD, ITQFPXAMgr> {
 public:
  explicit FakeXAMgr(ITQContext* ctx) : ctx_(ctx) {}
  TQSTATUS RequiresXA(ITQFPRequest* request, char* out) override;
  TQSTATUS RequiresXARouting(ITQFPRequest* request, char* out) override;
  TQSTATUS ReceiveInternalReq(ITQEBClosure*, ITQEBClosure*) override { return TQ_E_FAIL; }
  TQSTATUS SendInternalReq(ITQFPRequest* request, ITQFPReply** out) override;

  char routing = 0;
  TQSTATUS routing_status = TQ_S_OK;
  std::atomic<int> routing_asks{0};
  std::atomic<int> internal_calls{0};
  std::atomic<TQULONG> internal_flags{0};

 private:
  ITQContext* ctx_;  // borrowed
};

// The engine-request service ("IID_ITQNewRequest") of a process that is its
// own peer: NewRequest records the name, host, port and the input list's
// keys with their texts, then hands the lists to the skeleton manager of the
// context (ReceiveRemoteReq), unless `status` is set, which it returns
// instead.  With `drop_answer` the answer list is emptied afterwards.
class LoopbackNewRequest : public TQObjectImpl<TQQI_STANDARD, ITQNewRequest> {
 public:
  explicit LoopbackNewRequest(ITQContext* ctx) : ctx_(ctx) {}
  TQSTATUS NewRequest(const char* name, ITQObject* in, ITQObject* out, TQULONG host, TQULONG port,
                      TQULONG flags) override;
  TQSTATUS NewRequestAsync(const char*, ITQObject*, ITQObject*, TQULONG, TQULONG, TQULONG,
                           ITQObject** order) override;

  TQSTATUS status = TQ_S_OK;
  bool drop_answer = false;
  std::mutex mu;
  int calls = 0;     // guarded by mu
  std::string name;  // of the last call
  TQULONG host = 0, port = 0;
  std::vector<std::string> keys;  // "key" or "key=text" for strings, sorted
  TQSTATUS served = TQ_S_OK;      // what ReceiveRemoteReq gave

 private:
  ITQContext* ctx_;  // borrowed
};

// An interceptor of both sides, without a closure.  Every call appends
// "<step>" ("SendRequestPreMarshal", ..., "RequestFailure", "ReplyFailure")
// to `steps`; `observe` (when set) sees every request; at `fail_step` the
// step returns `fail_status`; at `exception_step` it sets exception mode 2
// with `exception_id`.
class RecordingInterceptor : public TQObjectImpl<TQQI_STANDARD, ITQEBClientInterceptor, ITQEBServerInterceptor> {
 public:
  TQSTATUS SendRequestPreMarshal(ITQEBInterceptorRequest* r, char c, ITQEBClosure*) override;
  TQSTATUS SendRequestPostMarshal(ITQEBInterceptorRequest* r, char c, ITQEBClosure*) override;
  TQSTATUS ReceiveReply(ITQEBInterceptorRequest* r, char c, ITQEBClosure*) override;
  TQSTATUS RequestFailure(ITQEBInterceptorRequest* r, char c, ITQEBClosure*) override;
  TQSTATUS SendReplyPreMarshal(ITQEBInterceptorRequest* r, char c, ITQEBClosure*) override;
  TQSTATUS SendReplyPostMarshal(ITQEBInterceptorRequest* r, char c, ITQEBClosure*) override;
  TQSTATUS ReceiveRequest(ITQEBInterceptorRequest* r, char c, ITQEBClosure*) override;
  TQSTATUS ReplyFailure(ITQEBInterceptorRequest* r, char c, ITQEBClosure*) override;

  std::vector<std::string> Steps();
  void Reset();

  std::function<void(const std::string& step, ITQEBInterceptorRequest*, char colocated)> observe;
  std::string fail_step;
  TQSTATUS fail_status = TQ_E_FAIL;
  std::string exception_step;
  TQULONG exception_id = 0;

 private:
  TQSTATUS Step(const char* step, ITQEBInterceptorRequest* r, char colocated);
  std::mutex mu_;
  std::vector<std::string> steps_;
};

}  // namespace tqtest
