// A call to another engine, served by this process: the engine-request
// service hands the value list to this process's skeleton manager, as the
// engine that owns the object would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fpmgrfixture.h"

namespace ebtest {
namespace {

using Keys = std::vector<std::string>;

// Runs each call through a loopback engine request published under "IID_ITQNewRequest", so a
// request addressed to another host and port comes back into this process and meets the
// dispatchers registered here.
class Remote : public FpEnv {
 protected:
  void SetUp() override {
    FpEnv::SetUp();
    // Built after the base set-up because it takes ctx_, and released in TearDown before the base
    // goes.
    engine_.reset(new tqtest::LoopbackNewRequest(ctx_.get()));
    Put("IID_ITQNewRequest", engine_->AsObject());
  }
  void TearDown() override {
    engine_.reset();
    FpEnv::TearDown();
  }
  // A request for an object owned by the engine at 127.0.0.2:9002.
  TQComPtr<ITQFPRequest> Elsewhere(ITQEBObjectId* id, const char* method = kMethod) {
    // Host and port are what send the call down the remote road; the object itself is registered
    // in this process by Serve.
    return Request(id, method, kOtherHost, kOtherPort, 0);
  }

  TQComPtr<tqtest::LoopbackNewRequest> engine_;
};

// Calls to two beans in turn from one thread each name their own class.
TEST_F(Remote, EachCallNamesItsBeansClass) {
  Deploy(kBeanB, "B");
  SetPassByValue(nullptr, 0, kBeanB);
  auto a = Stateful(1);
  auto b = Stateful(2, kBeanB);
  auto servedA = Serve(a.get());
  auto servedB = Serve(b.get());
  // The order A, B, A matters: a class name kept from the preceding call would show at the second
  // or the third step. It also explains the counts below, two for A and one for B.
  for (ITQEBObjectId* id : {a.get(), b.get(), a.get()}) {
    GUID guid{};
    id->GetGUID(&guid);
    TQComPtr<ITQFPReply> reply;
    ASSERT_EQ(stub_->SendReq(Elsewhere(id).get(), reply.put()), TQ_S_OK);
    EXPECT_EQ(engine_->name, GuidText(guid));
    EXPECT_EQ(Mode(reply.get()), 0u);
  }
  EXPECT_EQ(servedA->calls.load(), 2);
  EXPECT_EQ(servedB->calls.load(), 1);
}

// Once a dispatcher is registered, the skeleton manager reads requests
// with the stub manager it keeps, not one looked up for each call.
TEST_F(Remote, RequestsAreReadWithTheKeptStubManager) {
  auto id = Stateful(3);
  auto dispatcher = Serve(id.get());
  // Must follow Serve. The dispatcher is registered while the lookup still works, and from here a
  // lookup made for each call would find no stub manager.
  Put("IID_ITQFPStubMgr", nullptr);
  TQComPtr<ITQFPReply> reply;
  ASSERT_EQ(stub_->SendReq(Elsewhere(id.get()).get(), reply.put()), TQ_S_OK);
  EXPECT_EQ(engine_->served, TQ_S_OK);
  EXPECT_EQ(Mode(reply.get()), 0u);
  EXPECT_EQ(dispatcher->calls.load(), 1);
}

TEST_F(Remote, ListCarriesOnlyTheMessageAndTheRequestManager) {
  auto rec = Record();
  auto id = Stateful(4);
  auto dispatcher = Serve(id.get());
  TQComPtr<tqtest::FakePayload> argument(new tqtest::FakePayload);
  argument->bytes = "argument";
  auto request = Elsewhere(id.get());
  // Gives the request something extra to carry. The exact key list checked below has no entry for
  // it, so it may not travel as a key of its own.
  ASSERT_EQ(request->SetServiceCtx(77, argument->AsObject()), TQ_S_OK);
  TQComPtr<ITQFPReply> reply;
  ASSERT_EQ(stub_->SendReq(request.get(), reply.put()), TQ_S_OK);

  EXPECT_EQ(engine_->calls, 1);
  EXPECT_EQ(engine_->name, GuidText(kBeanA)) << "the bean class names the component";
  EXPECT_EQ(engine_->host, kOtherHost);
  EXPECT_EQ(engine_->port, kOtherPort);
  EXPECT_EQ(engine_->keys, (Keys{"EnterpriseBeanMsg", "TQRequestMgr=UnboundedReqMgr"}));
  EXPECT_EQ(engine_->served, TQ_S_OK);
  EXPECT_EQ(Mode(reply.get()), 0u);
  // Asserted, not just expected, because the next line reads the first recorded request.
  ASSERT_EQ(dispatcher->calls.load(), 1);
  // The caller's request is still alive here, so its address cannot have been reused; a different
  // address means the dispatcher got an object rebuilt on the serving side.
  EXPECT_NE(dispatcher->requests.at(0), static_cast<const void*>(request.get())) << "read from the list";
  EXPECT_EQ(rec->Steps(), (std::vector<std::string>{"SendRequestPreMarshal", "ReceiveRequest",
                                                    "SendReplyPreMarshal", "ReceiveReply"}));
  std::vector<char> colocatedSeen;
  // Installed after the first call, so the vector holds one entry for each of the four interceptor
  // steps of the second call. It is compared before the XA call, which would append more.
  rec->observe = [&](const std::string&, ITQEBInterceptorRequest*, char colocated) {
    colocatedSeen.push_back(colocated);
  };
  ASSERT_EQ(stub_->SendReq(Elsewhere(id.get()).get(), reply.put()), TQ_S_OK);
  EXPECT_EQ(colocatedSeen, (std::vector<char>{0, 0, 0, 0})) << "neither side is co-located";

  // An XA call keeps the XA request manager's name.
  xa_->routing = 1;
  ASSERT_EQ(stub_->SendReq(Elsewhere(id.get()).get(), reply.put()), TQ_S_OK);
  EXPECT_EQ(engine_->keys, (Keys{"EnterpriseBeanMsg", "TQRequestMgr=IID_ITQXARequestMgr"}));
  EXPECT_EQ(xa_->internal_calls.load(), 0) << "not co-located: the remote road";
  EXPECT_EQ(Mode(reply.get()), 0u);
}

TEST_F(Remote, AnswerWithoutMessageIsASystemException) {
  auto id = Stateful(4);
  Serve(id.get());
  engine_->drop_answer = true;
  TQComPtr<ITQFPReply> reply;
  // SendRemoteReq reports the lost answer as a plain failure without a reply. SendReq below meets
  // the same loss but returns TQ_S_OK and puts it into the reply, as mode 2 with exception id 0.
  EXPECT_EQ(stub_->SendRemoteReq(Elsewhere(id.get()).get(), reply.put()), TQ_E_FAIL);
  EXPECT_FALSE(reply);
  ASSERT_EQ(stub_->SendReq(Elsewhere(id.get()).get(), reply.put()), TQ_S_OK);
  EXPECT_EQ(Mode(reply.get()), 2u);
  EXPECT_EQ(Exid(reply.get()), 0u);
  EXPECT_EQ(stub_->SendRemoteReq(nullptr, reply.put()), TQ_E_INVALIDARG);

  // No object there: the other engine answers with system exception 5.
  engine_->drop_answer = false;
  // Object 40 was never given to Serve, so the call reaches the activator, which has no dispatcher
  // to register. The single activation counted below is this one; the calls to object 4 needed
  // none.
  ASSERT_EQ(stub_->SendReq(Elsewhere(Stateful(40).get()).get(), reply.put()), TQ_S_OK);
  EXPECT_EQ(Mode(reply.get()), 2u);
  EXPECT_EQ(Exid(reply.get()), 5u);
  EXPECT_EQ(activator_->activations.load(), 1);
}

TEST_F(Remote, CallersPrincipalReachesTheServingSidesCheck) {
  ASSERT_EQ(TQEBSecurityInit(module_.get()), TQ_S_OK);
  interceptors_.push_back(TQEB_SECURITY_INTERCEPTOR);
  SetRunAsMode(nullptr, 0);
  TQComPtr<ITQObject> o;
  ASSERT_EQ(ctx_->GetObject("IID_ITQPrincipalMgr", 0, 0, 0, o.put(), nullptr), TQ_S_OK);
  TQComPtr<ITQPrincipalMgr> principals(tqtest::Query<ITQPrincipalMgr>(o.get()));
  o.reset();
  {
    TQComPtr<ITQEBMetaSession> s;
    ASSERT_EQ(mgr_->GetSessionDescriptor(kBeanA, 0, nullptr, 0, s.put()), TQ_S_OK);
    TQComPtr<ITQEBACL> acl;
    ASSERT_EQ(s->CreateACLEntry(kMethod, nullptr, 0, acl.put()), TQ_S_OK);
    EXPECT_EQ(acl->SetAllowedIdentity(0, "alice"), TQ_S_OK);
  }
  auto id = Stateful(4);
  auto dispatcher = Serve(id.get());
  std::string inside;
  // Runs inside the dispatch and notes the principal in effect there. GetPrincipal can succeed and
  // still give null, so both are tested.
  dispatcher->during = [&](ITQFPRequest*, ITQFPReply*) {
    TQComPtr<ITQPrincipal> p;
    if (principals->GetPrincipal(p.put()) == TQ_S_OK && p.get() != nullptr) {
      inside = tqtest::NameOf(p.get());
    }
  };

  for (const char* who : {"alice", "bob"}) {
    SCOPED_TRACE(who);
    TQComPtr<ITQPrincipal> caller(tqtest::NewBeanPrincipal(&rec_, who));
    ASSERT_EQ(principals->SetPrincipal(caller.get()), TQ_S_OK);
    caller.reset();
    // Taken after the caller is pushed, so an equal depth after the call shows that both sides
    // undid what they pushed, for the refused caller too.
    const int depth = tqtest::BeanPrincipalDepth(ctx_.get());
    TQComPtr<ITQFPReply> reply;
    ASSERT_EQ(stub_->SendReq(Elsewhere(id.get()).get(), reply.put()), TQ_S_OK);
    EXPECT_EQ(tqtest::BeanPrincipalDepth(ctx_.get()), depth);
    const bool allowed = std::string(who) == "alice";
    EXPECT_EQ(Mode(reply.get()), allowed ? 0u : 2u);
    EXPECT_EQ(Exid(reply.get()), allowed ? 0u : 30u);
    // Null pops the principal set above, so bob's turn starts from the same depth as alice's.
    principals->SetPrincipal(nullptr);
  }
  EXPECT_EQ(dispatcher->calls.load(), 1);
  // Never cleared between the turns: it still reads "alice" because bob's call was refused before
  // any dispatch.
  EXPECT_EQ(inside, "alice");
}

}  // namespace
}  // namespace ebtest
