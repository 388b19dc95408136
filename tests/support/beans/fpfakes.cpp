/*
 * Plays the neighbours of the skeleton manager in remote bean calls, so that a test can hold a
 * call, make it fail and see what passed. The activator, the XA manager and the loopback service
 * look the skeleton manager up in their borrowed context during the call, so it must be registered
 * there before the call and not before the fake is built. Requests then go from the loopback
 * service or the XA manager into that manager on the calling thread. Records that several threads
 * touch are written under a mutex, which is released before a gate is waited on or other code is
 * called.
 */
#include "fpfakes.h"

#include <algorithm>
#include <cstring>

#include "tqcontext.h"
#include "tqvallist.h"

namespace tqtest {

// ---------------------------------------------------------------- dispatcher

TQSTATUS GateDispatcher::Invoke(const char* method, ITQFPRequest* request, ITQFPReply* reply) {
  ++calls;
  {
    std::lock_guard<std::mutex> g(mu);
    methods.push_back(method ? method : "<null>");
    // Only the address is kept, without a reference, so it serves to compare requests and must not
    // be dereferenced after the call.
    requests.push_back(request);
  }
  // The count and records are written by now, so a test that waits on entered can check them while
  // the call is still held at gate.
  entered.Open();
  if (block) gate.Wait();
  if (during) during(request, reply);
  return status;
}

// ---------------------------------------------------------------- activator

FakeActivator::~FakeActivator() { tq_release(dispatcher_); }

// The new reference is taken before the old one is dropped, so setting the same dispatcher again
// cannot destroy it. The release comes after the lock because it may run a destructor. Null makes
// later activations register nothing.
void FakeActivator::SetDispatcher(ITQFPDispatcher* dispatcher) {
  if (dispatcher) dispatcher->AddRef();
  ITQFPDispatcher* old;
  {
    std::lock_guard<std::mutex> g(mu_);
    old = dispatcher_;
    dispatcher_ = dispatcher;
  }
  tq_release(old);
}

TQSTATUS FakeActivator::Activate(ITQEBObjectId* id) {
  ++activations;
  entered.Open();
  if (block) gate.Wait();
  // Read after the gate, so a SetDispatcher made while the activation is blocked still counts for
  // it.
  TQComPtr<ITQFPDispatcher> dispatcher;
  {
    std::lock_guard<std::mutex> g(mu_);
    dispatcher = TQComPtr<ITQFPDispatcher>::share(dispatcher_);
  }
  if (dispatcher) {
    TQComPtr<ITQFPSkelMgr> skel;
    TQSTATUS st = TQContextGet(ctx_, "IID_ITQFPSkelMgr", skel.put());
    if (st == TQ_S_OK && skel) {
      TQComPtr<ITQFPObjectRef> ref;
      st = skel->RegisterDispatcher(id, dispatcher.get(), ref.put());
    }
    // Holds the lookup's failure or the result of RegisterDispatcher. Activate returns status
    // either way, so a failed registration shows only here.
    register_status = st;
  }
  return status;
}

TQSTATUS FakeActivator::GetEBHome(const GUID&, ITQEBHome** out) {
  if (out) *out = nullptr;
  return TQ_E_FAIL;
}

// ---------------------------------------------------------------- XA manager

TQSTATUS FakeXAMgr::RequiresXA(ITQFPRequest* request, char* out) {
  // The answer rests on bit 0x200 of the request's flags: 0x201 gives 1 and 0x1FF gives 0. When
  // GetFlags fails, out is left unwritten.
  if (request == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  TQULONG flags = 0;
  TQSTATUS st = request->GetFlags(&flags);
  if (st != TQ_S_OK) return st;
  *out = (flags & 0x200) ? 1 : 0;
  return TQ_S_OK;
}

TQSTATUS FakeXAMgr::RequiresXARouting(ITQFPRequest* request, char* out) {
  if (request == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  ++routing_asks;
  *out = 0;
  if (routing_status != TQ_S_OK) return routing_status;
  *out = routing;
  return TQ_S_OK;
}

TQSTATUS FakeXAMgr::SendInternalReq(ITQFPRequest* request, ITQFPReply** out) {
  if (request == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  ++internal_calls;
  TQULONG flags = 0;
  request->GetFlags(&flags);
  internal_flags = flags;
  TQComPtr<ITQFPSkelMgr> skel;
  TQSTATUS st = TQContextGet(ctx_, "IID_ITQFPSkelMgr", skel.put());
  // A lookup that succeeds without an object becomes TQ_E_FAIL, so the caller does not take a null
  // reply for success.
  if (st != TQ_S_OK || !skel) return st != TQ_S_OK ? st : TQ_E_FAIL;
  return skel->ReceiveReq(request, 1, out);
}

// ---------------------------------------------------------------- new requests

TQSTATUS LoopbackNewRequest::NewRequest(const char* requestName, ITQObject* in, ITQObject* out, TQULONG h,
                                        TQULONG p, TQULONG) {
  TQComPtr<ITQValList> inputRef, outputRef;
  if (in == nullptr || out == nullptr || TQAs(in, inputRef) != TQ_S_OK || TQAs(out, outputRef) != TQ_S_OK) {
    return TQ_E_INVALIDARG;
  }
  ITQValList* input = inputRef.get();
  ITQValList* output = outputRef.get();
  std::vector<std::string> seen;
  input->ResetPosition();
  char key[256];
  while (input->GetNextKey(key, sizeof key) == TQ_S_OK) {
    const char* text = TQGetValListString(input, key);
    std::string entry = key;
    TQUSHORT type = 0;
    std::uintptr_t value = 0;
    // Only string values get their text: a string "a" under key k is recorded as "k=a", a value of
    // another type as "k".
    if (TQGetValList(input, key, &type, &value) == TQ_S_OK && type == TQVT_LPSTR && text != nullptr) {
      entry += std::string("=") + text;
    }
    seen.push_back(entry);
  }
  // Sorting makes the record independent of the order in which the list gives its keys.
  std::sort(seen.begin(), seen.end());
  {
    std::lock_guard<std::mutex> g(mu);
    ++calls;
    name = requestName ? requestName : "<null>";
    host = h;
    port = p;
    keys = seen;
  }
  // The request is recorded even when status makes the call fail before the skeleton manager is
  // reached.
  TQSTATUS st = status;
  if (st == TQ_S_OK) {
    TQComPtr<ITQFPSkelMgr> skel;
    st = TQContextGet(ctx_, "IID_ITQFPSkelMgr", skel.put());
    if (st == TQ_S_OK && skel) {
      // What an engine serving the request would do: the serving thread
      // runs the skeleton manager's answer to the list.
      TQSTATUS answer = skel->ReceiveRemoteReq(input, output);
      {
        // The answer goes to served and not into the return value. The lock is not held during
        // ReceiveRemoteReq, so a nested request through this object cannot deadlock.
        std::lock_guard<std::mutex> g(mu);
        served = answer;
      }
    }
    if (drop_answer) output->RemoveVal("EnterpriseBeanMsg");
  }
  return st;
}

TQSTATUS LoopbackNewRequest::NewRequestAsync(const char*, ITQObject*, ITQObject*, TQULONG, TQULONG, TQULONG,
                                             ITQObject** order) {
  if (order) *order = nullptr;
  return TQ_E_FAIL;
}

// ---------------------------------------------------------------- interceptor

TQSTATUS RecordingInterceptor::Step(const char* step, ITQEBInterceptorRequest* r, char colocated) {
  {
    std::lock_guard<std::mutex> g(mu_);
    steps_.push_back(step);
  }
  // Runs without the lock, so the callback may call Steps or Reset.
  if (observe) observe(step, r, colocated);
  // Independent of fail_step: when both name the same step, the exception is set on the request
  // first and fail_status is returned after it.
  if (r != nullptr && exception_step == step) {
    r->SetExceptionMode(2);
    r->SetSystemExceptionId(exception_id);
  }
  if (fail_step == step) return fail_status;
  return TQ_S_OK;
}

std::vector<std::string> RecordingInterceptor::Steps() {
  std::lock_guard<std::mutex> g(mu_);
  return steps_;
}

// Forgets the steps only; the settings for failures and exceptions stay in force.
void RecordingInterceptor::Reset() {
  std::lock_guard<std::mutex> g(mu_);
  steps_.clear();
}

TQSTATUS RecordingInterceptor::SendRequestPreMarshal(ITQEBInterceptorRequest* r, char c, ITQEBClosure*) {
  return Step("SendRequestPreMarshal", r, c);
}
TQSTATUS RecordingInterceptor::SendRequestPostMarshal(ITQEBInterceptorRequest* r, char c, ITQEBClosure*) {
  return Step("SendRequestPostMarshal", r, c);
}
TQSTATUS RecordingInterceptor::ReceiveReply(ITQEBInterceptorRequest* r, char c, ITQEBClosure*) {
  return Step("ReceiveReply", r, c);
}
TQSTATUS RecordingInterceptor::RequestFailure(ITQEBInterceptorRequest* r, char c, ITQEBClosure*) {
  return Step("RequestFailure", r, c);
}
TQSTATUS RecordingInterceptor::SendReplyPreMarshal(ITQEBInterceptorRequest* r, char c, ITQEBClosure*) {
  return Step("SendReplyPreMarshal", r, c);
}
TQSTATUS RecordingInterceptor::SendReplyPostMarshal(ITQEBInterceptorRequest* r, char c, ITQEBClosure*) {
  return Step("SendReplyPostMarshal", r, c);
}
TQSTATUS RecordingInterceptor::ReceiveRequest(ITQEBInterceptorRequest* r, char c, ITQEBClosure*) {
  return Step("ReceiveRequest", r, c);
}
TQSTATUS RecordingInterceptor::ReplyFailure(ITQEBInterceptorRequest* r, char c, ITQEBClosure*) {
  return Step("ReplyFailure", r, c);
}

}  // namespace tqtest
