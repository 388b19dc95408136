// XA routing of bean calls over the real thread and event modules: the
// routing decision, the class's own operations, the notify sink, internal
// requests through the engine stand-in's XA request manager and step list,
// and through request managers of the test's own that end a request before
// the caller waits or never end it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "programs/engine/engine.h"
#include "fpmgrfixture.h"
#include "fpxamgr.h"
#include "testsupport.h"
#include "tqiids.h"
#include "tqcore.h"

namespace {

using namespace std::chrono_literals;
using ebtest::FpEnv;
using ebtest::kBeanA;

// The transaction manager: answers `answer` (or fails) and counts the asks.
class CountingTxn : public TQObjectImpl<TQQI_STANDARD, ITQTxnMgrModule> {
 public:
  TQSTATUS Init(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS Uninit(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS CheckXARouting(char* out) override {
    ++asks;
    if (status != TQ_S_OK) return status;
    *out = answer;
    return TQ_S_OK;
  }
  char answer = 0;
  TQSTATUS status = TQ_S_OK;
  std::atomic<int> asks{0};
};

// A request of a request manager of the test's own: Dispatch calls
// `on_dispatch` (on the calling thread); Notify tells the sinks.
class ScriptedAdmin : public TQObjectImpl<TQQI_STANDARD, ITQRequestAdmin, ITQNotifySource> {
 public:
  ScriptedAdmin(ITQObject* in, ITQObject* out) {
    if (in) TQAs(in, in_);
    if (out) TQAs(out, out_);
  }
  TQSTATUS Dispatch(TQULONG mode) override {
    dispatch_mode = mode;
    if (on_dispatch) on_dispatch(this);
    return TQ_S_OK;
  }
  TQSTATUS Complete(TQULONG) override {
    ++completes;
    return TQ_S_OK;
  }
  TQSTATUS GetState(TQULONG* state) override {
    *state = 0;
    return TQ_S_OK;
  }
  TQSTATUS AddNotify(ITQNotify* sink, TQULONG, TQULONG, std::uintptr_t, TQULONG* cookie) override {
    sink_ = TQComPtr<ITQNotify>::share(sink);
    *cookie = 1;
    return TQ_S_OK;
  }
  TQSTATUS DelNotify(TQULONG) override { return TQ_S_OK; }

  void Notify(TQULONG code) {
    if (sink_) sink_->OnNotify(static_cast<ITQRequestAdmin*>(this), code, 0, 0, 0);
  }

  std::function<void(ScriptedAdmin*)> on_dispatch;
  TQComPtr<ITQEBClosure> in_;
  TQComPtr<ITQEBClosure> out_;
  TQComPtr<ITQNotify> sink_;
  TQULONG dispatch_mode = 0;
  std::atomic<int> completes{0};
};

// Hands out one ScriptedAdmin made ahead with `prepare`.
class ScriptedRequestMgr : public TQObjectImpl<TQQI_STANDARD, ITQRequestMgr> {
 public:
  TQSTATUS CreateRequestAdmin(const GUID& clsid, TQULONG, TQULONG, ITQObject* steps, ITQObject* in, ITQObject* out,
                              ITQObject*, TQULONG, TQULONG, ITQObject** result) override {
    this->clsid = clsid;
    this->steps = steps;
    admin = TQComPtr<ScriptedAdmin>(new ScriptedAdmin(in, out));
    admin->on_dispatch = on_dispatch;
    *result = TQComPtr<ITQRequestAdmin>::share(admin.get()).detach();
    return TQ_S_OK;
  }
  std::function<void(ScriptedAdmin*)> on_dispatch;
  TQComPtr<ScriptedAdmin> admin;
  GUID clsid{};
  ITQObject* steps = nullptr;  // not held
};

constexpr TQULONG kEnd = (TQFP_NOTIFY_REQUEST_STATE << 16) | TQFP_REQUEST_DONE;

class XaEnv : public FpEnv {
 protected:
  void SetUp() override {
    FpEnv::SetUp();
    if (HasFatalFailure()) return;
    // The real thread and event modules, fresh for this context.
    for (auto [name, clsid, out] : {std::tuple{"threadmod", &CLSID_TQModuleThread_Basic, &threadmod_},
                                    std::tuple{"eventmod", &CLSID_TQModuleEvent_Basic, &eventmod_}}) {
      void* lib = dlopen(tqtest::LibPath(name).c_str(), RTLD_NOW | RTLD_LOCAL);
      ASSERT_NE(lib, nullptr) << dlerror();
      TQComPtr<IClassFactory> cf;
      ASSERT_EQ(TQLibraryCreateClassFactory(lib, *clsid, cf.put()), TQ_S_OK);
      ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQModule, out->put_void()), TQ_S_OK);
      cf.reset();
      ASSERT_EQ((*out)->Init(ctx_->AsObject()), TQ_S_OK);
    }
    closures_.reset(new TQEBClosureFactory);
    Put("IID_ITQEBClosureFactory", closures_->AsObject());
    // Generous for the engine's thread on a loaded machine; the test of the
    // bound sets 1 s.
    ASSERT_EQ(admin_->SetDefaultTransportTimeout(30), TQ_S_OK);
    xa_real_.reset(new TQFPXAMgr(fp_.get(), skel_.get()));
    Put("IID_ITQFPXAMgr", xa_real_->AsObject());
  }

  void TearDown() override {
    if (engine_) {
      EXPECT_EQ(TQEngineWaitIdle(10), TQ_S_OK);
      TQEngineUnregisterServices(ctx_.get());
    }
    xa_real_.reset();
    closures_.reset();
    ctx_->Clear();
    for (TQComPtr<ITQModule>* m : {&eventmod_, &threadmod_}) {
      if (*m) (*m)->Uninit(nullptr);
      m->reset();
    }
    FpEnv::TearDown();
  }

  // The engine stand-in's services: its XA request manager, step list and
  // transaction manager.
  void StartEngine() {
    ASSERT_EQ(TQEngineRegisterServices(ctx_.get(), dir_.c_str()), TQ_S_OK);
    engine_ = true;
  }

  // A call to a bean object served by `d`, with the given message flags.
  TQComPtr<ITQFPRequest> Call(TQULONG flags, TQULONG storeId = 1) {
    auto id = Stateful(storeId);
    auto request = Request(id.get());
    EXPECT_EQ(request->SetFlags(flags), TQ_S_OK);
    return request;
  }

  TQComPtr<ITQModule> threadmod_;
  TQComPtr<ITQModule> eventmod_;
  TQComPtr<TQEBClosureFactory> closures_;
  TQComPtr<TQFPXAMgr> xa_real_;
  bool engine_ = false;
};

TEST_F(XaEnv, RoutingAsksTheTransactionManagerOnlyForXACalls) {
  struct Row {
    const char* name;
    TQULONG flags;
    bool txn;
    char answer;
    TQSTATUS txn_status;
    TQSTATUS status;
    char routed;
    int asks;
  } rows[] = {
      {"no XA flag", 0, true, 0, TQ_S_OK, TQ_S_OK, 0, 0},
      {"no XA flag, by value", TQFP_FLAG_BYVALUE, true, 0, TQ_S_OK, TQ_S_OK, 0, 0},
      {"XA, manager answers 0", TQFP_FLAG_XA, true, 0, TQ_S_OK, TQ_S_OK, 1, 1},
      {"XA, manager answers 1", TQFP_FLAG_XA, true, 1, TQ_S_OK, TQ_S_OK, 0, 1},
      {"XA, manager fails", TQFP_FLAG_XA, true, 0, TQ_E_NOCLASS, TQ_E_NOCLASS, 0, 1},
      {"XA, no manager", TQFP_FLAG_XA, false, 0, TQ_S_OK, TQ_E_FAIL, 0, 0},
  };
  for (const Row& row : rows) {
    TQComPtr<CountingTxn> txn(new CountingTxn);
    txn->answer = row.answer;
    txn->status = row.txn_status;
    Put("IID_ITQTxnMgrModule", row.txn ? txn->AsObject() : nullptr);
    TQComPtr<TQFPXAMgr> xa(new TQFPXAMgr(fp_.get(), skel_.get()));
    const int logged = Logged("no ITQTxnMgrModule is registered");
    auto request = Call(row.flags);
    char routed = 7;
    EXPECT_EQ(xa->RequiresXARouting(request.get(), &routed), row.status) << row.name;
    if (row.status == TQ_S_OK) {
      EXPECT_EQ(routed, row.routed) << row.name;
    }
    EXPECT_EQ(txn->asks.load(), row.asks) << row.name;
    // Without a transaction manager every call logs once.
    const int expected = row.txn ? 0 : 1;
    EXPECT_EQ(Logged("no ITQTxnMgrModule is registered") - logged, expected) << row.name;
    if (!row.txn) {
      EXPECT_EQ(xa->RequiresXARouting(request.get(), &routed), TQ_E_FAIL) << row.name;
      EXPECT_EQ(Logged("no ITQTxnMgrModule is registered") - logged, 2) << row.name;
    }
  }
  auto request = Call(TQFP_FLAG_XA);
  char out = 0;
  EXPECT_EQ(xa_real_->RequiresXA(request.get(), &out), TQ_S_OK);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(xa_real_->RequiresXA(nullptr, &out), TQ_E_INVALIDARG);
  EXPECT_EQ(xa_real_->RequiresXA(request.get(), nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(xa_real_->RequiresXARouting(nullptr, &out), TQ_E_INVALIDARG);
  EXPECT_EQ(xa_real_->RequiresXARouting(request.get(), nullptr), TQ_E_INVALIDARG);
}

TEST_F(XaEnv, ClassOperationsAndFaces) {
  TQComPtr<ITQEBClosure> in, out;
  ASSERT_EQ(xa_real_->CreateClosure(in.put()), TQ_S_OK);
  ASSERT_EQ(xa_real_->CreateClosure(out.put()), TQ_S_OK);
  EXPECT_EQ(xa_real_->CreateClosure(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(xa_real_->GetStepList(nullptr), TQ_E_INVALIDARG);
  TQComPtr<ITQObject> steps;
  EXPECT_NE(xa_real_->GetStepList(steps.put()), TQ_S_OK) << "no step list registered";

  // No XA request manager: a failure and no admin, never a success with none.
  ITQRequestAdmin* admin = reinterpret_cast<ITQRequestAdmin*>(1);  // must come back cleared
  ITQObject* any = closures_->AsObject();
  EXPECT_NE(xa_real_->CreateRequestAdmin(kBeanA, 0, 0, any, in.get(), out.get(), &admin), TQ_S_OK);
  EXPECT_EQ(admin, nullptr);
  Put("IID_ITQXARequestMgr", closures_->AsObject());  // registered, but no request manager
  TQComPtr<TQFPXAMgr> xa(new TQFPXAMgr(fp_.get(), skel_.get()));
  EXPECT_NE(xa->CreateRequestAdmin(kBeanA, 0, 0, any, in.get(), out.get(), &admin), TQ_S_OK);
  EXPECT_EQ(admin, nullptr);
  for (auto [steps_arg, in_arg, out_arg, admin_arg] :
       {std::tuple{(ITQObject*)nullptr, in.get(), out.get(), &admin},
        std::tuple{any, (ITQEBClosure*)nullptr, out.get(), &admin},
        std::tuple{any, in.get(), (ITQEBClosure*)nullptr, &admin},
        std::tuple{any, in.get(), out.get(), (ITQRequestAdmin**)nullptr}}) {
    EXPECT_EQ(xa_real_->CreateRequestAdmin(kBeanA, 0, 0, steps_arg, in_arg, out_arg, admin_arg), TQ_E_INVALIDARG);
  }

  void* p = nullptr;
  EXPECT_EQ(xa_real_->QueryInterface(IID_ITQFPXAMgr, nullptr), TQ_E_POINTER);
  EXPECT_EQ(xa_real_->QueryInterface(IID_ITQNotify, &p), TQ_E_NOINTERFACE);
  TQComPtr<TQFPXAReqCli> sink(new TQFPXAReqCli(fp_.get(), 1));
  EXPECT_EQ(sink->QueryInterface(IID_ITQNotify, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(sink->QueryInterface(IID_ITQFPXAMgr, &p), TQ_E_NOIFACE_ALT);
  TQComPtr<ITQNotify> notify;
  ASSERT_EQ(sink->QueryInterface(IID_ITQNotify, notify.put_void()), TQ_S_OK);
  notify.reset();

  // ReceiveInternalReq: null closures, and a closure holding neither a
  // request nor a buffer.
  EXPECT_EQ(xa_real_->ReceiveInternalReq(nullptr, out.get()), TQ_E_INVALIDARG);
  EXPECT_EQ(xa_real_->ReceiveInternalReq(in.get(), nullptr), TQ_E_INVALIDARG);
  ASSERT_EQ(in->SetObject(closures_->AsObject()), TQ_S_OK);
  EXPECT_EQ(xa_real_->ReceiveInternalReq(in.get(), out.get()), TQ_E_NOINTERFACE);
}

TEST_F(XaEnv, SinkTakesOnlyEndsOfTheRequest) {
  TQComPtr<ScriptedAdmin> source(new ScriptedAdmin(nullptr, nullptr));
  TQComPtr<TQFPXAReqCli> sink(new TQFPXAReqCli(fp_.get(), 1));
  ASSERT_TRUE(sink->Armed());
  ITQObject* src = static_cast<ITQRequestAdmin*>(source.get());
  const struct {
    ITQObject* source;
    TQULONG code;
  } ignored[] = {{nullptr, kEnd},       {src, (5u << 16) | 3},       {src, (4u << 16) | 2},
                 {src, (4u << 16) | 0}, {src, (4u << 16) | 0x10003}, {src, 3}};
  for (const auto& n : ignored) EXPECT_EQ(sink->OnNotify(n.source, n.code, 0, 0, 0), TQ_S_OK);
  EXPECT_EQ(source->completes.load(), 0);
  EXPECT_EQ(sink->LastState(), 0u);

  // The end arrives before the wait: the wait returns at once.
  EXPECT_EQ(sink->OnNotify(src, kEnd, 0, 0, 0), TQ_S_OK);
  EXPECT_EQ(source->completes.load(), 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sink->Wait(), TQ_S_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(sink->LastState(), TQFP_REQUEST_DONE);
  // A second wait has no event left.
  EXPECT_EQ(sink->Wait(), TQ_E_FAIL);
  // A notice after the wait still completes the request.
  EXPECT_EQ(sink->OnNotify(src, (4u << 16) | 1, 0, 0, 0), TQ_S_OK);
  EXPECT_EQ(source->completes.load(), 2);
}

TEST_F(XaEnv, SinkWithoutEventsIsNotArmed) {
  TQComPtr<TQFPXAReqCli> sink(new TQFPXAReqCli(nullptr, 1));
  EXPECT_FALSE(sink->Armed());
  EXPECT_EQ(sink->Wait(), TQ_E_FAIL);
}

// Internal requests through the engine stand-in.  By reference the request
// and reply objects cross the closures; by value buffers do, and the
// dispatcher sees a copy of the request.
TEST_F(XaEnv, InternalRequestThroughTheEngine) {
  StartEngine();
  struct Row {
    const char* name;
    TQULONG flags;
    bool same_objects;
  } rows[] = {{"by reference", TQFP_FLAG_XA, true}, {"by value", TQFP_FLAG_XA | TQFP_FLAG_BYVALUE, false}};
  TQULONG store = 10;
  for (const Row& row : rows) {
    auto id = Stateful(++store);
    auto d = Serve(id.get());
    std::atomic<ITQFPReply*> seen{nullptr};
    std::atomic<std::thread::id> where{};
    d->during = [&](ITQFPRequest*, ITQFPReply* reply) {
      seen = reply;
      where = std::this_thread::get_id();
      reply->SetId(77);
    };
    auto request = Request(id.get());
    ASSERT_EQ(request->SetFlags(row.flags), TQ_S_OK);
    TQComPtr<ITQFPReply> reply;
    ASSERT_EQ(xa_real_->SendInternalReq(request.get(), reply.put()), TQ_S_OK) << row.name;
    ASSERT_TRUE(reply) << row.name;
    EXPECT_EQ(d->calls.load(), 1) << row.name;
    EXPECT_NE(where.load(), std::this_thread::get_id()) << row.name << ": served on the engine's thread";
    {
      std::lock_guard<std::mutex> g(d->mu);
      ASSERT_EQ(d->requests.size(), 1u);
      EXPECT_EQ(d->requests[0] == request.get(), row.same_objects) << row.name;
      EXPECT_EQ(d->methods[0], ebtest::kMethod) << row.name;
    }
    EXPECT_EQ(static_cast<ITQFPReply*>(seen) == reply.get(), row.same_objects) << row.name;
    EXPECT_EQ(Mode(reply.get()), 0u) << row.name;
    TQULONG replyId = 0;
    EXPECT_EQ(reply->GetId(&replyId), TQ_S_OK);
    EXPECT_EQ(replyId, 77u) << row.name << ": the dispatcher's reply came back";
  }

  // A dispatch that fails ends the request in state 1: the call fails.
  auto id = Stateful(++store);
  auto d = Serve(id.get());
  d->status = TQ_E_NOCLASS;
  TQComPtr<ITQFPReply> reply;
  EXPECT_EQ(xa_real_->SendInternalReq(Request(id.get()).get(), reply.put()), TQ_E_FAIL);
  EXPECT_FALSE(reply);
  EXPECT_EQ(xa_real_->SendInternalReq(nullptr, reply.put()), TQ_E_INVALIDARG);
  EXPECT_EQ(xa_real_->SendInternalReq(Request(id.get()).get(), nullptr), TQ_E_INVALIDARG);
}

// The whole road: the stub manager asks the XA manager, which asks the
// engine's transaction manager, and sends the call as an internal request.
TEST_F(XaEnv, StubManagerRoutesXACallsThroughTheEngine) {
  StartEngine();
  TQComPtr<TQFPStubMgr> stub(new TQFPStubMgr(fp_.get(), skel_.get(), xa_real_.get(), chain_.get()));
  auto rec = Record();
  auto id = Stateful(3);
  auto d = Serve(id.get());
  std::atomic<std::thread::id> where{};
  d->during = [&](ITQFPRequest*, ITQFPReply*) { where = std::this_thread::get_id(); };
  for (TQULONG routed : {0u, 1u}) {
    ASSERT_EQ(TQEngineSetXARouting(ctx_.get(), routed), TQ_S_OK);
    auto request = Request(id.get());
    ASSERT_EQ(request->SetFlags(TQFP_FLAG_XA), TQ_S_OK);
    TQComPtr<ITQFPReply> reply;
    ASSERT_EQ(stub->SendReq(request.get(), reply.put()), TQ_S_OK);
    EXPECT_EQ(Mode(reply.get()), 0u);
    EXPECT_EQ(where.load() != std::this_thread::get_id(), routed == 1) << "routed " << routed;
  }
  EXPECT_EQ(d->calls.load(), 2);
}

TEST_F(XaEnv, EndBeforeTheWaitAndAnEndThatNeverComes) {
  TQComPtr<ScriptedRequestMgr> requests(new ScriptedRequestMgr);
  Put("IID_ITQXARequestMgr", requests->AsObject());
  TQComPtr<ITQObject> steps(new TQEBClosureFactory);  // any object stands for the step list
  Put("TQRequest_Step_InternalBean", steps.get());
  auto id = Stateful(5);
  auto d = Serve(id.get());

  // The engine serves the request and reports its end on the caller's own
  // thread, inside Dispatch, before the caller waits.
  requests->on_dispatch = [&](ScriptedAdmin* admin) {
    EXPECT_EQ(xa_real_->ReceiveInternalReq(admin->in_.get(), admin->out_.get()), TQ_S_OK);
    admin->Notify(kEnd);
  };
  TQComPtr<ITQFPReply> reply;
  ASSERT_EQ(xa_real_->SendInternalReq(Request(id.get()).get(), reply.put()), TQ_S_OK);
  EXPECT_TRUE(reply);
  EXPECT_EQ(requests->admin->dispatch_mode, 3u);
  EXPECT_EQ(requests->admin->completes.load(), 1);
  EXPECT_EQ(requests->steps, steps.get());
  EXPECT_EQ(requests->clsid, kBeanA);

  // State 1 ends the wait with a failure.
  requests->on_dispatch = [&](ScriptedAdmin* admin) { admin->Notify((4u << 16) | 1); };
  EXPECT_EQ(xa_real_->SendInternalReq(Request(id.get()).get(), reply.put()), TQ_E_FAIL);

  // No end: the call gives up once the transport timeout (1 s here) has
  // passed, not before.
  ASSERT_EQ(admin_->SetDefaultTransportTimeout(1), TQ_S_OK);
  requests->on_dispatch = nullptr;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(xa_real_->SendInternalReq(Request(id.get()).get(), reply.put()), TQ_E_FAIL);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 10s);
  EXPECT_FALSE(reply);
  // The end reported late only completes the request.
  TQComPtr<ScriptedAdmin> late = requests->admin;
  std::thread([&] { late->Notify(kEnd); }).join();
  EXPECT_EQ(late->completes.load(), 1);
  EXPECT_EQ(d->calls.load(), 1);
}

}  // namespace
