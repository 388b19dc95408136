// The skeleton manager: activations and the calls that wait for them,
// registration and unregistration with running calls, and the serving
// thread's principal stack on every road through ReceiveReq.
#include <gtest/gtest.h>

#include <thread>

#include "fpmgrfixture.h"

namespace ebtest {
namespace {

using Skel = FpEnv;

// Waits (yielding, without sleeping) until the object's holder counts n calls.
void AwaitCalls(TQFPSkelMgr* skel, ITQEBObjectId* id, long n) {
  while (skel->HolderCalls(id) != n) std::this_thread::yield();
}

// The first call runs the activation and is held at the gate while the second joins the same
// holder. One activation must then serve both, giving two dispatches and no second activation.
TEST_F(Skel, CallsDuringAnActivationThatRegistersAreAllDispatched) {
  auto id = Stateful(5);
  TQComPtr<tqtest::GateDispatcher> dispatcher(new tqtest::GateDispatcher);
  activator_->SetDispatcher(dispatcher.get());
  activator_->block = true;

  TQComPtr<ITQFPReply> first, second;
  // Starting values that the threads must overwrite. They are plain variables, so they are read
  // only after both joins.
  TQSTATUS firstStatus = 1, secondStatus = 1;
  auto a = Request(id.get());
  auto b = Request(id.get());
  std::thread activating([&] { firstStatus = skel_->ReceiveReq(a.get(), 1, first.put()); });
  activator_->entered.Wait();
  std::thread waiting([&] { secondStatus = skel_->ReceiveReq(b.get(), 1, second.put()); });
  // The gate may open only once the second call is counted. Opened sooner, the activation could
  // finish first and the second call would find a ready holder without ever waiting.
  AwaitCalls(skel_.get(), id.get(), 2);
  EXPECT_EQ(skel_->UnregisterDispatcher(id.get(), nullptr, nullptr), TQ_E_FAIL)
      << "no unregister is accepted while the activation runs";
  activator_->gate.Open();
  activating.join();
  waiting.join();

  EXPECT_EQ(activator_->activations.load(), 1);
  EXPECT_EQ(activator_->register_status.load(), TQ_S_OK);
  EXPECT_EQ(firstStatus, TQ_S_OK);
  EXPECT_EQ(secondStatus, TQ_S_OK);
  EXPECT_EQ(Mode(first.get()), 0u);
  EXPECT_EQ(Mode(second.get()), 0u);
  EXPECT_EQ(dispatcher->calls.load(), 2);
  // Zero means that the holder exists with no call in it; -1, seen in later tests, means that
  // there is no holder.
  EXPECT_EQ(skel_->HolderCalls(id.get()), 0) << "ready, no call running";
}

// No dispatcher is given to the activator, so the activation ends with nothing registered.
TEST_F(Skel, AnActivationThatRegistersNothingFailsItsWaiters) {
  auto id = Stateful(5);
  activator_->block = true;
  TQComPtr<ITQFPReply> first;
  TQSTATUS firstStatus = 1, waiterStatus = 1;
  auto a = Request(id.get());
  std::thread activating([&] { firstStatus = skel_->ReceiveReq(a.get(), 1, first.put()); });
  activator_->entered.Wait();
  std::thread waiting([&] {
    TQFPDispatchHolder* holder = reinterpret_cast<TQFPDispatchHolder*>(1);  // must come back cleared
    // Asks for the holder directly to see the waiter's raw status. ReceiveReq would turn the same
    // failure into a reply with exception 5, as the activating call shows.
    waiterStatus = skel_->GetDispatchHolder(id.get(), &holder);
    EXPECT_EQ(holder, nullptr);
  });
  AwaitCalls(skel_.get(), id.get(), 2);
  activator_->gate.Open();
  activating.join();
  waiting.join();

  EXPECT_EQ(firstStatus, TQ_S_OK) << "the caller gets a reply, not a failure";
  EXPECT_EQ(Mode(first.get()), 2u);
  EXPECT_EQ(Exid(first.get()), 5u);
  EXPECT_EQ(waiterStatus, TQ_E_FAIL);
  EXPECT_EQ(skel_->HolderCalls(id.get()), -1) << "the last waiter removed the holder";

  // The next call tries again.
  activator_->block = false;
  TQComPtr<tqtest::GateDispatcher> dispatcher(new tqtest::GateDispatcher);
  activator_->SetDispatcher(dispatcher.get());
  TQComPtr<ITQFPReply> reply;
  // The failed activation left no holder behind, so this call starts a fresh one and the count
  // goes from 1 to 2.
  ASSERT_EQ(skel_->ReceiveReq(Request(id.get()).get(), 1, reply.put()), TQ_S_OK);
  EXPECT_EQ(Mode(reply.get()), 0u);
  EXPECT_EQ(activator_->activations.load(), 2);
}

// The gate stays shut while the main thread waits, so only the timeout can end those waits.
TEST_F(Skel, WaitForAnActivationIsBoundedByTheTransportTimeout) {
  ASSERT_EQ(admin_->SetDefaultTransportTimeout(1), TQ_S_OK);
  auto id = Stateful(5);
  TQComPtr<tqtest::GateDispatcher> dispatcher(new tqtest::GateDispatcher);
  activator_->SetDispatcher(dispatcher.get());
  activator_->block = true;
  TQComPtr<ITQFPReply> first;
  TQSTATUS firstStatus = 1;
  auto a = Request(id.get());
  std::thread activating([&] { firstStatus = skel_->ReceiveReq(a.get(), 1, first.put()); });
  activator_->entered.Wait();

  // A call that gives up leaves the activation running.
  TQFPDispatchHolder* holder = nullptr;
  EXPECT_EQ(skel_->GetDispatchHolder(id.get(), &holder), TQ_E_FAIL);
  EXPECT_EQ(holder, nullptr);
  // The call that gave up took its own count off again. The one left belongs to the activating
  // call, and its holder must stay for the registration to come.
  EXPECT_EQ(skel_->HolderCalls(id.get()), 1);
  TQComPtr<ITQFPReply> late;
  // The same timeout through ReceiveReq: the status is TQ_S_OK and the reply carries exception 5.
  ASSERT_EQ(skel_->ReceiveReq(Request(id.get()).get(), 1, late.put()), TQ_S_OK);
  EXPECT_EQ(Exid(late.get()), 5u);

  activator_->gate.Open();
  activating.join();
  EXPECT_EQ(firstStatus, TQ_S_OK);
  EXPECT_EQ(Mode(first.get()), 0u);
  // Only the activating call was dispatched; the late one had its answer already and is not served
  // afterwards.
  EXPECT_EQ(dispatcher->calls.load(), 1);
}

TEST_F(Skel, RegistrationAndLookup) {
  auto id = Stateful(1);
  TQComPtr<tqtest::GateDispatcher> dispatcher(new tqtest::GateDispatcher);
  TQComPtr<ITQFPObjectRef> ref;
  ASSERT_EQ(skel_->RegisterDispatcher(id.get(), dispatcher->AsObject(), ref.put()), TQ_S_OK);
  ASSERT_TRUE(ref);
  char colocated = 0;
  ref->IsColocated(&colocated);
  EXPECT_EQ(colocated, 1);
  TQComPtr<tqtest::GateDispatcher> other(new tqtest::GateDispatcher);
  ITQFPObjectRef* none = reinterpret_cast<ITQFPObjectRef*>(1);  // must come back cleared
  // Stateful(1) makes another id object for the same bean, so the clash is found by the id's
  // value, not by its address.
  EXPECT_EQ(skel_->RegisterDispatcher(Stateful(1).get(), other->AsObject(), &none), TQ_E_FAIL);
  EXPECT_EQ(none, nullptr);

  TQComPtr<ITQObject> found;
  ASSERT_EQ(skel_->LookupDispatcher(Stateful(1).get(), found.put()), TQ_S_OK);
  EXPECT_EQ(found.get(), static_cast<ITQObject*>(dispatcher.get()));
  found.reset();
  // A marker that is never dereferenced. LookupDispatcher returns TQ_S_OK without writing when
  // there is no holder, so a caller must set its pointer to null first to tell the two results
  // apart. RegisterDispatcher, in contrast, clears its output on failure.
  ITQObject* untouched = reinterpret_cast<ITQObject*>(2);
  EXPECT_EQ(skel_->LookupDispatcher(Stateful(2).get(), &untouched), TQ_S_OK);
  EXPECT_EQ(untouched, reinterpret_cast<ITQObject*>(2)) << "no holder: left as it was";

  TQComPtr<tqtest::FakeXAMgr> notADispatcher(new tqtest::FakeXAMgr(ctx_.get()));
  // An object without the dispatcher interface is turned away at registration, not at the first
  // call.
  EXPECT_EQ(skel_->RegisterDispatcher(Stateful(3).get(), notADispatcher->AsObject(), ref.put()), TQ_E_NOINTERFACE);
  EXPECT_EQ(skel_->RegisterDispatcher(nullptr, dispatcher->AsObject(), ref.put()), TQ_E_INVALIDARG);
  EXPECT_EQ(skel_->LookupDispatcher(id.get(), nullptr), TQ_E_INVALIDARG);
}

TEST_F(Skel, UnregisterWhileACallRunsCompletesWhenItLeaves) {
  tqtest::BeanBridge bridge;
  bridge.rec = &rec_;
  auto id = Stateful(1);
  auto dispatcher = Serve(id.get());
  dispatcher->block = true;

  // The callback may call back into the manager: the dispatch lock is free.
  TQSTATUS lookedUp = 1;
  TQComPtr<ITQObject> seen;
  // Counts its calls and runs a hook given by the test. UnregisterDone comes on the thread that
  // completes the unregistration: the serving thread if a call was running, otherwise the one that
  // asked.
  class CB : public TQObjectImpl<TQQI_STANDARD, ITQFPUnregisterCB> {
   public:
    std::function<void()> done;
    std::atomic<int> calls{0};
    TQSTATUS UnregisterDone() override {
      ++calls;
      done();
      return TQ_S_OK;
    }
  };
  TQComPtr<CB> callback(new CB);
  callback->done = [&] { lookedUp = skel_->LookupDispatcher(Stateful(1).get(), seen.put()); };

  TQComPtr<ITQFPReply> reply;
  TQSTATUS served = 1;
  auto request = Request(id.get());
  std::thread call([&] { served = skel_->ReceiveReq(request.get(), 1, reply.put()); });
  dispatcher->entered.Wait();
  // TQ_S_OK here means accepted, not finished. The callback tells when the dispatcher is really
  // out.
  ASSERT_EQ(skel_->UnregisterDispatcher(id.get(), callback.get(), nullptr), TQ_S_OK);
  EXPECT_EQ(callback->calls.load(), 0) << "the call still runs";
  // A second request is refused while the first is pending, so the callback still comes just once
  // when the call leaves.
  EXPECT_EQ(skel_->UnregisterDispatcher(id.get(), callback.get(), nullptr), TQ_E_FAIL);
  dispatcher->gate.Open();
  call.join();
  EXPECT_EQ(served, TQ_S_OK);
  EXPECT_EQ(callback->calls.load(), 1);
  EXPECT_EQ(lookedUp, TQ_S_OK);
  // The lookup made inside the callback already found nothing, so the holder is removed before
  // UnregisterDone is called.
  EXPECT_EQ(seen.get(), nullptr) << "the holder is gone";
  EXPECT_EQ(skel_->HolderCalls(id.get()), -1);

  // Nothing running: at once.  Unknown object: 0 and no callback.
  auto idle = Stateful(2);
  Serve(idle.get());
  ITQObject* out = reinterpret_cast<ITQObject*>(3);  // must come back cleared
  // With no call running the callback comes before UnregisterDispatcher returns, so the count is 2
  // without any waiting.
  ASSERT_EQ(skel_->UnregisterDispatcher(idle.get(), callback.get(), &out), TQ_S_OK);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(callback->calls.load(), 2);
  // TQ_S_OK without a callback: code that waits for UnregisterDone would wait forever on an object
  // that was never registered.
  EXPECT_EQ(skel_->UnregisterDispatcher(Stateful(9).get(), callback.get(), nullptr), TQ_S_OK);
  EXPECT_EQ(callback->calls.load(), 2);
}

TEST_F(Skel, SerializedAndRemoteFormsOfACall) {
  auto id = Stateful(1);
  auto dispatcher = Serve(id.get());
  auto request = Request(id.get());
  TQComPtr<ITQBuffer> in, out;
  // The round trip goes from request to bytes, through the manager, and back from bytes to a
  // reply, which is read with the help of the original request.
  ASSERT_EQ(TQFPSerializeRequest(request.get(), in.put()), TQ_S_OK);
  ASSERT_EQ(skel_->ReceiveSerializedReq(in.get(), out.put()), TQ_S_OK);
  TQComPtr<ITQFPReply> reply;
  ASSERT_EQ(TQFPUnserializeReply(fp_.get(), request.get(), out.get(), reply.put()), TQ_S_OK);
  EXPECT_EQ(Mode(reply.get()), 0u);
  EXPECT_EQ(dispatcher->calls.load(), 1);

  // Bytes that hold no request.
  TQComPtr<ITQBuffer> junk(TQCreateBufferFromString("junk"));
  EXPECT_NE(skel_->ReceiveSerializedReq(junk.get(), out.put()), TQ_S_OK);
  EXPECT_FALSE(out);
  EXPECT_EQ(skel_->ReceiveSerializedReq(nullptr, out.put()), TQ_E_INVALIDARG);

  // A dispatch that fails hands no reply back.
  dispatcher->status = TQ_E_NOTUSABLE;
  // The same input bytes are read a second time. The dispatcher's own status comes back, not a
  // serialized exception reply.
  EXPECT_EQ(skel_->ReceiveSerializedReq(in.get(), out.put()), TQ_E_NOTUSABLE);
  EXPECT_FALSE(out);

  // The remote form needs "EnterpriseBeanMsg".
  TQComPtr<ITQValList> list(TQCreateValList()), answer(TQCreateValList());
  EXPECT_EQ(skel_->ReceiveRemoteReq(list.get(), answer.get()), TQ_E_FAIL);
  // A key that is present with zero length counts as missing and gives the same status.
  ASSERT_EQ(list->SetValBLOB("EnterpriseBeanMsg", reinterpret_cast<const unsigned char*>(""), 0), TQ_S_OK);
  EXPECT_EQ(skel_->ReceiveRemoteReq(list.get(), answer.get()), TQ_E_FAIL) << "empty";
  // The length is given because the bytes contain zeros: five escaped bytes and nine letters and
  // signs make 14. The escape before "garbage" ends at 09, since g is no hex digit.
  ASSERT_EQ(list->SetValBLOB("EnterpriseBeanMsg",
                             reinterpret_cast<const unsigned char*>("\x01\x00\x00\x00\x09garbage!!"), 14),
            TQ_S_OK);
  EXPECT_NE(skel_->ReceiveRemoteReq(list.get(), answer.get()), TQ_S_OK);
  // Starts at 9 so that Count must write the zero. None of the three failed calls may have left an
  // entry in the answer.
  TQULONG count = 9;
  answer->Count(&count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(skel_->ReceiveRemoteReq(nullptr, answer.get()), TQ_E_INVALIDARG);
}

// The serving thread's principal stack with the container's security.
class SkelSecurity : public FpEnv {
 protected:
  void SetUp() override {
    FpEnv::SetUp();
    ASSERT_EQ(TQEBSecurityInit(module_.get()), TQ_S_OK);
    interceptors_.push_back(TQEB_SECURITY_INTERCEPTOR);
    TQComPtr<ITQObject> o;
    ASSERT_EQ(ctx_->GetObject("IID_ITQPrincipalMgr", 0, 0, 0, o.put(), nullptr), TQ_S_OK);
    principals_.reset(tqtest::Query<ITQPrincipalMgr>(o.get()));
    o.reset();
    TQComPtr<ITQPrincipal> alice(tqtest::NewBeanPrincipal(&rec_, "alice"));
    // Leaves one principal on this thread's stack, the depth of 1 that the test starts from.
    ASSERT_EQ(principals_->SetPrincipal(alice.get()), TQ_S_OK);
    alice.reset();
    SetRunAsMode(nullptr, 0);
  }
  void TearDown() override {
    // Null pops one entry, and the loop ends when the manager has none left to pop. Entries left
    // by a failed test are thus removed before the environment goes.
    while (principals_->SetPrincipal(nullptr) == TQ_S_OK) {
    }
    principals_.reset();
    FpEnv::TearDown();
  }
  void Grant(const char* method, const char* who) {
    TQComPtr<ITQEBMetaSession> s;
    // A failed assertion in this helper leaves only the helper, and the test itself runs on.
    ASSERT_EQ(mgr_->GetSessionDescriptor(kBeanA, 0, nullptr, 0, s.put()), TQ_S_OK);
    TQComPtr<ITQEBACL> acl;
    ASSERT_EQ(s->CreateACLEntry(method, nullptr, 0, acl.put()), TQ_S_OK);
    EXPECT_EQ(acl->SetAllowedIdentity(0, who), TQ_S_OK);
  }
  void RunAs(TQULONG mode) { SetRunAsMode(kMethod, mode); }
  int Depth() { return tqtest::BeanPrincipalDepth(ctx_.get()); }

  TQComPtr<ITQPrincipalMgr> principals_;
};

// Each road is taken twice, once through the stub manager and once straight into ReceiveReq, and
// the stack must be as deep afterwards as before.
TEST_F(SkelSecurity, PrincipalStackKeepsItsDepthOnEveryRoad) {
  auto id = Stateful(1);
  auto dispatcher = Serve(id.get());
  std::string inside;
  dispatcher->during = [&](ITQFPRequest*, ITQFPReply*) {
    TQComPtr<ITQPrincipal> p;
    if (principals_->GetPrincipal(p.put()) == TQ_S_OK && p.get() != nullptr) {
      inside = tqtest::NameOf(p.get());
    }
  };
  const int depth = Depth();
  ASSERT_EQ(depth, 1);

  // Co-located calls: the calling thread serves them, so both sides' pushes
  // and pops land on its stack.
  struct Road {
    const char* name;
    // Changes the dispatcher and the bean's settings, which the roads share. Nothing is undone
    // between rows, so their order matters and each row must reset what an earlier one left.
    std::function<void()> arrange;
    TQSTATUS served;  // ReceiveReq's own status, seen directly below
    // Mode and exid describe the reply from SendReq, which returns TQ_S_OK on every road, even
    // where ReceiveReq itself fails.
    TQULONG mode;
    TQULONG exid;
  };
  const Road roads[] = {
      {"dispatched", [] {}, TQ_S_OK, 0, 0},
      {"dispatch fails", [&] { dispatcher->status = TQ_E_NOTUSABLE; }, TQ_E_NOTUSABLE, 2, 0},
      {"check cannot be made",
       [&] {
         // Clears the failure set by the row before; otherwise an error could come from the
         // dispatcher and not from the check.
         dispatcher->status = TQ_S_OK;
         RunAs(2);
       },
       TQ_E_FAIL, 2, 0},
      {"refused",
       [&] {
         RunAs(0);
         // Allows only bob, so alice's call gets exception 30. It stands in the last row because
         // the entry is not taken back and would refuse the dispatched roads too.
         Grant(kMethod, "bob");
       },
       TQ_S_OK, 2, 30},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    road.arrange();
    // Keeps a name noted on an earlier road from passing for this one.
    inside.clear();
    TQComPtr<ITQFPReply> reply;
    ASSERT_EQ(stub_->SendReq(Request(id.get()).get(), reply.put()), TQ_S_OK);
    EXPECT_EQ(Depth(), depth);
    EXPECT_EQ(Mode(reply.get()), road.mode);
    EXPECT_EQ(Exid(reply.get()), road.exid);
    if (road.mode == 0) {
      EXPECT_EQ(inside, "alice") << "run as the caller of context 3";
    }

    // Straight to the serving side: no context 3, the anonymous caller.
    TQComPtr<ITQFPReply> direct;
    // Shows the serving side's raw status: a failed dispatch or check comes back as an error,
    // while a refusal is TQ_S_OK with the exception in the reply.
    EXPECT_EQ(skel_->ReceiveReq(Request(id.get()).get(), 0, direct.put()), road.served);
    EXPECT_EQ(Depth(), depth);
  }
  // The first two roads reach the dispatcher twice each, by the stub and directly, and a failing
  // dispatch counts as well: 2 + 2 = 4. The last two roads add nothing.
  EXPECT_EQ(dispatcher->calls.load(), 4) << "a refused or unchecked call is not dispatched";
  // After all eight calls, failed and refused ones included, the interceptor chain may hold no
  // closure.
  EXPECT_EQ(chain_->ClosureCount(), 0u);
}

}  // namespace
}  // namespace ebtest
