// Container security through the real interceptor chain: the caller's
// principal in context 3, the access decision, run-as principals, the
// serving thread's principal stack and the system identity.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "ebrequest.h"
#include "ebsecurity.h"
#include "metafixture.h"
#include "objectid.h"
#include "securityenv.h"
#include "xptrchain.h"

namespace ebtest {
namespace {

using tqtest::FakeInterceptorRequest;

// The container only needs the thread module to be there.
class IdleThreads : public TQObjectImpl<TQQI_STANDARD, ITQModuleThread> {
 public:
  // Init and Uninit succeed so that the object can stand in the context as a module. The other
  // calls fail, so code that began to depend on real threads would get an error status here.
  TQSTATUS Init(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS Uninit(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS CreateThread(ITQThread**, TQThreadStartFn, std::uintptr_t) override { return TQ_E_FAIL; }
  TQSTATUS GetCurrentThread(ITQThread**) override { return TQ_E_FAIL; }
  TQSTATUS Sleep(TQULONG, TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS GetOptions(TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS SetOptions(TQULONG*) override { return TQ_E_FAIL; }
};

constexpr char kMethod[] = "doWork";

// Runs calls through the real chain with the security interceptor in it. Start installs that
// interceptor, Become puts a caller on this thread's principal stack, and Carry performs the
// client step and moves context 3 to a serving-side request. ReceiveRequest then checks the caller
// and pushes the principal the call runs as, and SendReplyPreMarshal or ReplyFailure pops it
// again, so Depth before and after a call must agree.
class Security : public MetaEnv {
 protected:
  void SetUp() override {
    MetaEnv::SetUp();
    threads_.reset(new IdleThreads);
    Put("IID_ITQModuleThread", threads_->AsObject());
    chain_.reset(new TQEBInterceptorChain(ctx_.get()));
    imgr_.reset(new TQEBInterceptorMgr(chain_.get()));
    Put("IID_ITQEBInterceptorMgr", imgr_->AsObject());
    Deploy(kBeanA, "HomeA", "com.x.Remote");
    TQComPtr<ITQObject> o;
    ASSERT_EQ(ctx_->GetObject("IID_ITQPrincipalMgr", 0, 0, 0, o.put(), nullptr), TQ_S_OK);
    principals_.reset(tqtest::Query<ITQPrincipalMgr>(o.get()));
    o.reset();
    ASSERT_NE(principals_.get(), nullptr);
    // Gives the bean a default control descriptor with mode 0, so a test that sets no other mode
    // runs its calls as the caller.
    SetRunAsMode(nullptr, 0);
  }

  void TearDown() override {
    // The chain holds the interceptor, which holds the interceptor manager.
    chain_->Unregister(TQEB_SECURITY_INTERCEPTOR, nullptr);
    // Each SetPrincipal(nullptr) takes one principal off and fails once the stack is empty, which
    // ends the loop. Tests may therefore leave their Become entries or an unfinished request
    // behind.
    while (principals_->SetPrincipal(nullptr) == TQ_S_OK) {
    }
    principals_.reset();
    imgr_.reset();
    chain_.reset();
    MetaEnv::TearDown();
    threads_.reset();
  }

  // Starts the container's security; the manager is fetched from the context.
  void Start() {
    ASSERT_EQ(TQEBSecurityInit(module_.get()), TQ_S_OK);
    TQComPtr<ITQObject> o;
    ASSERT_EQ(ctx_->GetObject("IID_ITQEBPrincipalMgr", 0, 0, 0, o.put(), nullptr), TQ_S_OK);
    // These static casts check nothing. They hold only while the pointer stored under this name is
    // the ITQEBPrincipalMgr part of a TQEBSecurityMgr, so a change to what is registered must be
    // matched here.
    security_ = static_cast<TQEBSecurityMgr*>(static_cast<ITQEBPrincipalMgr*>(static_cast<IUnknown*>(o.get())));
    o.reset();  // the context keeps it
  }

  TQComPtr<ITQEBMetaSession> Writable() {
    TQComPtr<ITQEBMetaSession> s;
    EXPECT_EQ(mgr_->GetSessionDescriptor(kBeanA, 0, nullptr, 0, s.put()), TQ_S_OK);
    return s;
  }
  // The control descriptor of the method (null: the default one).
  void SetRunAsMode(const char* method, TQULONG mode, const char* identity = nullptr) {
    TQComPtr<ITQEBMetaSession> s = Writable();
    TQComPtr<ITQEBMetaControl> c;
    // Creating must also succeed for a descriptor that already exists: SetUp makes the default one
    // with mode 0, and SystemIdentityRunAs comes here again to give the same one mode 2.
    ASSERT_EQ(s->CreateControlDescriptor(method, nullptr, 0, c.put()), TQ_S_OK);
    EXPECT_EQ(c->SetRunAsMode(mode), TQ_S_OK);
    if (identity) {
      EXPECT_EQ(c->SetRunAsIdentity(identity), TQ_S_OK);
    }
  }
  // An access list of the method (null: the bean's default) granting `who`.
  void Grant(const char* method, const char* who) {
    TQComPtr<ITQEBMetaSession> s = Writable();
    TQComPtr<ITQEBACL> acl;
    ASSERT_EQ(s->CreateACLEntry(method, nullptr, 0, acl.put()), TQ_S_OK);
    EXPECT_EQ(acl->SetAllowedIdentity(0, who), TQ_S_OK);
  }

  // Pushes and does not replace: a second Become raises Depth again, and each one needs its own
  // SetPrincipal(nullptr) to undo it.
  void Become(const char* name) {
    TQComPtr<ITQPrincipal> p(tqtest::NewBeanPrincipal(&rec_, name));
    ASSERT_EQ(principals_->SetPrincipal(p.get()), TQ_S_OK);
  }
  // Tells two cases apart that look alike: "<empty>" means that no principal could be had from the
  // stack, while an empty text is the name of the anonymous principal that refused calls run as.
  std::string Top() {
    TQComPtr<ITQPrincipal> p;
    if (principals_->GetPrincipal(p.put()) != TQ_S_OK) return "<empty>";
    return tqtest::NameOf(p.get());
  }
  int Depth() { return tqtest::BeanPrincipalDepth(ctx_.get()); }

  // A serving-side request for the bean's method, numbered n.
  TQComPtr<FakeInterceptorRequest> ServerRequest(TQULONG n, const GUID& bean = kBeanA) {
    TQComPtr<FakeInterceptorRequest> r(new FakeInterceptorRequest);
    r->SetClosureId(n, 0x5e);
    TQComPtr<TQEBObjectId> id(new TQEBObjectId(&bean, 1, 0, 0, 0, nullptr, 0));
    r->SetObjectId(id.get());
    r->SetMethod(kMethod);
    return r;
  }
  // Step 0 on this thread as the current principal, then the context's
  // bytes carried to a new serving-side request.
  TQComPtr<FakeInterceptorRequest> Carry(TQULONG n) {
    TQComPtr<FakeInterceptorRequest> client(new FakeInterceptorRequest);
    // The second number differs from the 0x5e of ServerRequest, so the two sides of one call never
    // share a closure id even though n is the same.
    client->SetClosureId(n, 0xc1);
    EXPECT_EQ(chain_->SendRequestPreMarshal(client.get(), 0), TQ_S_OK);
    auto server = ServerRequest(n);
    std::string bytes;
    // Without a current principal the client step leaves no context 3, and the serving request
    // then goes without one as well instead of getting empty bytes.
    if (client->ServiceCtxBytes(TQEB_SERVICECTX_PRINCIPAL, &bytes))
      server->SetServiceCtxBytes(TQEB_SERVICECTX_PRINCIPAL, bytes);
    return server;
  }

  TQComPtr<IdleThreads> threads_;
  TQComPtr<TQEBInterceptorChain> chain_;
  TQComPtr<TQEBInterceptorMgr> imgr_;
  TQComPtr<ITQPrincipalMgr> principals_;
  TQEBSecurityMgr* security_ = nullptr;  // borrowed from the context
};

TEST_F(Security, ContextThreeCarriesTheCallersPrincipal) {
  Start();
  Become("alice");
  TQComPtr<FakeInterceptorRequest> client(new FakeInterceptorRequest);
  ASSERT_EQ(chain_->SendRequestPreMarshal(client.get(), 1), TQ_S_OK) << "also for co-located calls";
  std::string bytes;
  ASSERT_TRUE(client->ServiceCtxBytes(TQEB_SERVICECTX_PRINCIPAL, &bytes));
  // The size 20 is 2 format bytes, 5 bytes up to the end of the length, 8 fixed bytes and 5
  // letters; it must be given because of the NUL bytes inside. The length byte 0x0d is 13, that is
  // 8 + 5. The literal is split before "alice" because a hex escape takes in all hex digits that
  // follow, and the letter a is one.
  const std::string expected("\x01\x00\x01\x00\x00\x00\x0d\x11\xab\xca\xbc\x00\x00\x00\x05"
                             "alice",
                             20);
  EXPECT_EQ(bytes, expected) << "format bytes, then the principal's object form";

  // The serving side reads it through the context factory.
  auto server = ServerRequest(1);
  server->SetServiceCtxBytes(TQEB_SERVICECTX_PRINCIPAL, bytes);
  ASSERT_EQ(chain_->ReceiveRequest(server.get(), 0), TQ_S_OK);
  EXPECT_EQ(server->ExceptionMode(), 0u);
  EXPECT_EQ(Top(), "alice") << "run-as mode 0 runs as the caller";
  // One entry comes from Become and one from ReceiveRequest. The push happens even when the call
  // runs as the same principal, so the reply can always pop exactly one.
  EXPECT_EQ(Depth(), 2);
  ASSERT_EQ(chain_->SendReplyPreMarshal(server.get(), 0), TQ_S_OK);
  EXPECT_EQ(Depth(), 1);
}

// A principal whose form is longer than the room kept on the stack for it
// is written whole, and read back on the serving side.
TEST_F(Security, LongPrincipalFormsTravelWhole) {
  Start();
  const std::string name(300, 'n');
  Become(name.c_str());
  TQComPtr<FakeInterceptorRequest> client(new FakeInterceptorRequest);
  ASSERT_EQ(chain_->SendRequestPreMarshal(client.get(), 0), TQ_S_OK);
  std::string bytes;
  ASSERT_TRUE(client->ServiceCtxBytes(TQEB_SERVICECTX_PRINCIPAL, &bytes));
  // For 300 letters this is 2 + 5 + 8 + 300 = 315 bytes, so the name begins at offset 15.
  ASSERT_EQ(bytes.size(), 2 + 5 + 8 + name.size());
  // The last two bytes, 0x01 and 0x34, make 256 + 52 = 308. A length that needs more than one byte
  // also shows the byte order, which the short name cannot.
  EXPECT_EQ(bytes.substr(0, 7), std::string("\x01\x00\x01\x00\x00\x01\x34", 7)) << "length 8 + 300";
  EXPECT_EQ(bytes.substr(15), name);
  auto server = ServerRequest(1);
  server->SetServiceCtxBytes(TQEB_SERVICECTX_PRINCIPAL, bytes);
  ASSERT_EQ(chain_->ReceiveRequest(server.get(), 0), TQ_S_OK);
  EXPECT_EQ(Top(), name);
  ASSERT_EQ(chain_->SendReplyPreMarshal(server.get(), 0), TQ_S_OK);
}

TEST_F(Security, NoCallerPrincipalIsCheckedAsAnonymous) {
  Grant(kMethod, "alice");
  Start();
  // A context 3 left over on the request is emptied.
  TQComPtr<FakeInterceptorRequest> client(new FakeInterceptorRequest);
  TQComPtr<TQEBSecServiceCtx> stale(new TQEBSecServiceCtx(module_.get(), nullptr));
  client->SetServiceCtx(TQEB_SERVICECTX_PRINCIPAL, stale->AsObject());
  ASSERT_EQ(chain_->SendRequestPreMarshal(client.get(), 0), TQ_S_OK);
  EXPECT_FALSE(client->HasServiceCtx(TQEB_SERVICECTX_PRINCIPAL));

  auto server = ServerRequest(2);
  ASSERT_EQ(chain_->ReceiveRequest(server.get(), 0), TQ_S_OK);
  // A refusal is an answer and not a failure of the chain: ReceiveRequest still returns TQ_S_OK,
  // and the request carries exception mode 2 with id 30.
  EXPECT_EQ(server->ExceptionMode(), 2u);
  EXPECT_EQ(server->SystemExceptionId(), 30u) << "the anonymous caller is not granted";
  ASSERT_EQ(chain_->SendReplyPreMarshal(server.get(), 0), TQ_S_OK);
  // Nobody was pushed by the test, so the push for the refused call and the pop in its reply must
  // cancel out to 0.
  EXPECT_EQ(Depth(), 0);

  // Unreadable principal bytes leave the caller unknown as well.
  Become("alice");
  auto corrupt = ServerRequest(3);
  // The length byte announces 9 bytes but only two follow it. The 9 at the end is something else:
  // the size of the whole text, 2 + 5 + 2.
  corrupt->SetServiceCtxBytes(TQEB_SERVICECTX_PRINCIPAL, std::string("\x01\x00\x01\x00\x00\x00\x09\x11\xab", 9));
  ASSERT_EQ(chain_->ReceiveRequest(corrupt.get(), 0), TQ_S_OK);
  EXPECT_EQ(corrupt->SystemExceptionId(), 30u);
  EXPECT_EQ(Top(), "") << "refused calls run as anonymous";
  ASSERT_EQ(chain_->SendReplyPreMarshal(corrupt.get(), 0), TQ_S_OK);
  // A good call on the same thread shows that the unreadable one left no state behind. It gets no
  // reply here, so its principal stays on the stack until TearDown empties it.
  auto good = Carry(4);
  ASSERT_EQ(chain_->ReceiveRequest(good.get(), 0), TQ_S_OK);
  EXPECT_EQ(good->ExceptionMode(), 0u);
  EXPECT_EQ(Top(), "alice");
}

TEST_F(Security, AccessDecisionTable) {
  struct Row {
    const char* method_grant;   // null: no access list for the method
    const char* default_grant;  // null: no default access list
    bool allowed;
  };
  const Row rows[] = {
      {"alice", nullptr, true},  // the method's list grants
      {"bob", "alice", false},   // the method's list refuses; the default is not asked
      {nullptr, "bob", false},   // no decision for the method, the default refuses
      {nullptr, "alice", true},  // no decision for the method, the default grants
      {nullptr, nullptr, true},  // nobody decides: allowed
  };
  Start();
  for (const Row& row : rows) {
    TQComPtr<ITQEBMetaSession> s = Writable();
    // The lists of the row before are removed first. On the first row, or where a row made no
    // list, there is nothing to delete, so the statuses are not looked at.
    s->DeleteACLEntry(kMethod, nullptr, 0);
    s->DeleteACLEntry(nullptr, nullptr, 0);
    s.reset();
    if (row.method_grant) Grant(kMethod, row.method_grant);
    if (row.default_grant) Grant(nullptr, row.default_grant);
    TQComPtr<ITQPrincipal> alice(tqtest::NewBeanPrincipal(&rec_, "alice"));
    // Starts at 9, which is neither answer, so the comparison with 0 or 1 also proves that
    // CheckPrincipal wrote a result.
    TQULONG authorized = 9;
    EXPECT_EQ(security_->CheckPrincipal(kBeanA, kMethod, alice.get(), &authorized), TQ_S_OK);
    EXPECT_EQ(authorized, row.allowed ? 1u : 0u)
        << (row.method_grant ? row.method_grant : "-") << " / " << (row.default_grant ? row.default_grant : "-");
    alice.reset();

    // The same through the chain: a refusal is exception 30 with status 0.
    Become("alice");
    const int before = Depth();
    auto server = Carry(10);
    EXPECT_EQ(chain_->ReceiveRequest(server.get(), 0), TQ_S_OK);
    EXPECT_EQ(server->ExceptionMode(), row.allowed ? 0u : 2u);
    EXPECT_EQ(server->SystemExceptionId(), row.allowed ? 0u : 30u);
    EXPECT_EQ(chain_->SendReplyPreMarshal(server.get(), 0), TQ_S_OK);
    EXPECT_EQ(Depth(), before);
    // Takes off the entry of this round's Become, so that each row starts from the same depth.
    principals_->SetPrincipal(nullptr);
  }
  TQULONG authorized = 0;
  EXPECT_EQ(security_->CheckPrincipal(kBeanA, kMethod, nullptr, &authorized), TQ_E_INVALIDARG);
  TQComPtr<ITQPrincipal> alice(tqtest::NewBeanPrincipal(&rec_, "alice"));
  EXPECT_NE(security_->CheckPrincipal(kBeanB, kMethod, alice.get(), &authorized), TQ_S_OK) << "no such bean";
  EXPECT_EQ(authorized, 0u);
}

TEST_F(Security, RunAsModes) {
  // Sets the mode on the method's own descriptor while the default one still says 0 from SetUp, so
  // seeing carol on top also shows that the method's setting goes before the default.
  SetRunAsMode(kMethod, 1, "carol");
  Start();
  Become("alice");
  auto named = Carry(1);
  ASSERT_EQ(chain_->ReceiveRequest(named.get(), 0), TQ_S_OK);
  EXPECT_EQ(Top(), "carol");
  ASSERT_EQ(chain_->SendReplyPreMarshal(named.get(), 0), TQ_S_OK);
  EXPECT_EQ(Top(), "alice");
}

TEST_F(Security, SystemIdentityRunAs) {
  // Only the default descriptor gets mode 2. doWork has no descriptor of its own in this test, so
  // the mode must reach the call through the default.
  SetRunAsMode(nullptr, 2);
  Start();
  char name[64] = "";
  EXPECT_EQ(security_->GetSystemIdentity(name, sizeof name), TQ_E_FAIL) << "none set yet";
  Become("alice");
  auto first = Carry(1);
  // Unlike a refusal, a run-as principal that cannot be found makes the step itself fail, with
  // exception id 7. Something is pushed all the same, because the reply below pops and must leave
  // alice alone, at depth 1.
  EXPECT_EQ(chain_->ReceiveRequest(first.get(), 0), TQ_E_FAIL);
  EXPECT_EQ(first->ExceptionMode(), 2u);
  EXPECT_EQ(first->SystemExceptionId(), 7u);
  EXPECT_EQ(chain_->SendReplyPreMarshal(first.get(), 0), TQ_S_OK);
  EXPECT_EQ(Depth(), 1);

  EXPECT_EQ(security_->SetSystemIdentity("system"), TQ_S_OK);
  ASSERT_EQ(security_->GetSystemIdentity(name, sizeof name), TQ_S_OK);
  EXPECT_STREQ(name, "system");
  auto second = Carry(2);
  ASSERT_EQ(chain_->ReceiveRequest(second.get(), 0), TQ_S_OK);
  EXPECT_EQ(Top(), "system");
  ASSERT_EQ(chain_->SendReplyPreMarshal(second.get(), 0), TQ_S_OK);

  // A failed set also drops "system", the identity that was in force, so calls with mode 2 would
  // fail again from here on.
  EXPECT_NE(security_->SetSystemIdentity("nobody"), TQ_S_OK);
  EXPECT_EQ(security_->GetSystemIdentity(name, sizeof name), TQ_E_FAIL) << "an unknown name leaves none";
}

TEST_F(Security, PrincipalStackBalancedOnEveryPath) {
  Grant(kMethod, "alice");
  Start();
  // One way through ReceiveRequest: prepare runs after alice has been pushed and before the depth
  // is noted, bean is the target, and status and exception are what the step must give.
  struct Path {
    const char* what;
    std::function<void()> prepare;
    const GUID* bean;
    TQSTATUS status;
    TQULONG exception;
  };
  // The order of the rows matters. The last one stores mode 2 for the method, with no system
  // identity set, and nothing takes that back, so a row placed after it would fail in the same
  // way.
  const Path paths[] = {
      {"allowed", [&] {}, &kBeanA, TQ_S_OK, 0},
      {"refused",
       [&] {
         principals_->SetPrincipal(nullptr);
         Become("bob");
       },
       &kBeanA, TQ_S_OK, 30},
      {"check failed", [&] {}, &kBeanB, TQ_E_FAIL, 7},
      {"run-as failed", [&] { SetRunAsMode(kMethod, 2); }, &kBeanA, TQ_E_FAIL, 7},
  };
  for (const Path& p : paths) {
    // Every path is finished once by a normal reply and once by a failure, because either of them
    // has to do the pop.
    for (bool failure : {false, true}) {
      while (principals_->SetPrincipal(nullptr) == TQ_S_OK) {
      }
      Become("alice");
      p.prepare();
      const int before = Depth();
      TQComPtr<FakeInterceptorRequest> client(new FakeInterceptorRequest);
      client->SetClosureId(1, 1);
      ASSERT_EQ(chain_->SendRequestPreMarshal(client.get(), 0), TQ_S_OK);
      // The number 20 is used again in every round. That works only if finishing a request also
      // forgets what was noted for it.
      auto server = ServerRequest(20, *p.bean);
      std::string bytes;
      ASSERT_TRUE(client->ServiceCtxBytes(TQEB_SERVICECTX_PRINCIPAL, &bytes));
      server->SetServiceCtxBytes(TQEB_SERVICECTX_PRINCIPAL, bytes);

      EXPECT_EQ(chain_->ReceiveRequest(server.get(), 0), p.status) << p.what;
      EXPECT_EQ(server->SystemExceptionId(), p.exception) << p.what;
      EXPECT_EQ(Depth(), before + 1) << p.what;
      EXPECT_EQ(failure ? chain_->ReplyFailure(server.get(), 0) : chain_->SendReplyPreMarshal(server.get(), 0),
                TQ_S_OK)
          << p.what;
      EXPECT_EQ(Depth(), before) << p.what << (failure ? " then ReplyFailure" : " then step 3");
      // Exactly once: a second pop for the same request takes nothing.
      EXPECT_EQ(chain_->ReplyFailure(server.get(), 0), TQ_S_OK);
      EXPECT_EQ(Depth(), before) << p.what;
    }
  }
  // Without step 2 nothing is popped: the thread keeps its own principal.
  auto lone = ServerRequest(30);
  EXPECT_EQ(chain_->SendReplyPreMarshal(lone.get(), 0), TQ_S_OK);
  EXPECT_EQ(Top(), "alice");
  // No object id: unchecked, and still balanced.
  TQComPtr<FakeInterceptorRequest> bare(new FakeInterceptorRequest);
  bare->SetClosureId(40, 0);
  const int before = Depth();
  EXPECT_EQ(chain_->ReceiveRequest(bare.get(), 0), TQ_E_FAIL);
  EXPECT_EQ(bare->SystemExceptionId(), 7u);
  EXPECT_EQ(chain_->SendReplyPreMarshal(bare.get(), 0), TQ_S_OK);
  EXPECT_EQ(Depth(), before);
}

// Calls served on one thread and finished in another order than they came:
// each finish pops once, for its own request only, and a request served
// twice before its finish pops twice.
TEST_F(Security, InterleavedRequestsOnOneThreadPopOncePerPush) {
  Grant(kMethod, "alice");
  Start();
  Become("alice");
  const int before = Depth();
  auto first = Carry(61), second = Carry(62), third = Carry(63);
  for (auto* r : {first.get(), second.get(), third.get()}) ASSERT_EQ(chain_->ReceiveRequest(r, 0), TQ_S_OK);
  ASSERT_EQ(chain_->ReceiveRequest(second.get(), 0), TQ_S_OK);
  // Three requests were received once and the second one a second time, which makes four pushes.
  EXPECT_EQ(Depth(), before + 4);
  // Depth above the start goes 4, 3, 3, 2, 1, 1, 0, 0. The repeated finishes of first and third
  // take nothing because each was received once, while second still has a push left after its
  // earlier finish. The last entry shows that its count ends at zero too.
  const struct {
    FakeInterceptorRequest* request;
    int depth;
  } finishes[] = {{first.get(), before + 3}, {first.get(), before + 3}, {second.get(), before + 2},
                  {third.get(), before + 1}, {third.get(), before + 1}, {second.get(), before},
                  {second.get(), before}};
  for (const auto& f : finishes) {
    EXPECT_EQ(chain_->SendReplyPreMarshal(f.request, 0), TQ_S_OK);
    EXPECT_EQ(Depth(), f.depth);
  }
  EXPECT_EQ(Top(), "alice");
}

TEST_F(Security, SystemIdentityChangesWhileCallsRun) {
  SetRunAsMode(nullptr, 2);
  Start();
  ASSERT_EQ(security_->SetSystemIdentity("sys1"), TQ_S_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (TQULONG i = 0; !stop; ++i) {
        // The thread number sits above bit 20 and the counter below it, so thread 1 in round 5
        // uses 0x100005. Requests of different threads keep different numbers while the counter is
        // under 1048576.
        auto r = ServerRequest(TQULONG(t) << 20 | i);
        if (chain_->ReceiveRequest(r.get(), 0) != TQ_S_OK) ++bad;
        const std::string top = Top();
        // Either name is right, since the identity may change between any two steps. Anything else
        // would mean that a call ran with none or with a half-changed one.
        if (top != "sys1" && top != "sys2") ++bad;
        if (chain_->SendReplyPreMarshal(r.get(), 0) != TQ_S_OK) ++bad;
        // The worker threads never call Become, so their own stacks must be empty after every
        // reply.
        if (Depth() != 0) ++bad;
      }
    });
  }
  for (int i = 0; i < 300; ++i) EXPECT_EQ(security_->SetSystemIdentity(i % 2 ? "sys1" : "sys2"), TQ_S_OK);
  stop = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(Security, ContextFactoryAndInterfaces) {
  Start();
  ITQObjectFactory* f = security_->ContextFactory();
  ASSERT_NE(f, nullptr);
  void* out = nullptr;
  EXPECT_EQ(f->CreateInstance(nullptr, IID_ITQEBSecServiceCtx, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(f->CreateInstance(security_->AsObject(), IID_ITQObject, &out), TQ_E_NOAGGREGATION);
  EXPECT_EQ(f->CreateInstance(nullptr, IID_ITQEBRot, &out), TQ_E_OUTOFMEMORY);
  TQComPtr<ITQSerializable> made;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_ITQSerializable, made.put_void()), TQ_S_OK);
  made.reset();

  TQComPtr<TQEBSecServiceCtx> empty(new TQEBSecServiceCtx(module_.get(), nullptr));
  ITQPrincipal* p = reinterpret_cast<ITQPrincipal*>(&out);  // must come back cleared
  EXPECT_EQ(empty->GetPrincipal(&p), TQ_E_FAIL);
  EXPECT_EQ(p, nullptr);
  TQComPtr<ITQOutputStream> os;
  ASSERT_EQ(TQCreateOutputStream(TQSTREAM_PACKED, os.put()), TQ_S_OK);
  EXPECT_EQ(empty->Serialize(os.get()), TQ_E_FAIL);
  EXPECT_EQ(empty->QueryInterface(IID_ITQEBRot, &out), TQ_E_NOIFACE_ALT);

  // The manager's faces.
  for (const GUID* iid : {&IID_ITQEBPrincipalMgr, &IID_ITQEBClientInterceptor, &IID_ITQEBServerInterceptor}) {
    TQComPtr<IUnknown> face;
    ASSERT_EQ(security_->QueryInterface(*iid, face.put_void()), TQ_S_OK);
  }
  // The manager answers an unknown interface with TQ_E_NOINTERFACE, whereas the service context
  // above uses TQ_E_NOIFACE_ALT. The two codes are not interchangeable for callers that compare
  // them.
  EXPECT_EQ(security_->QueryInterface(IID_ITQEBRot, &out), TQ_E_NOINTERFACE);
  EXPECT_EQ(TQEBSecurityTerm(), TQ_E_FAIL);
  // Registered once under its name.
  {
    TQComPtr<ITQObject> o;
    // o keeps the interceptor alive between the two calls. It is registered again so that
    // TearDown, which unregisters by the same name, finds the chain as it expects it.
    ASSERT_EQ(chain_->Unregister(TQEB_SECURITY_INTERCEPTOR, o.put()), TQ_S_OK);
    EXPECT_EQ(chain_->Register(TQEB_SECURITY_INTERCEPTOR, 5, 1, 0, o.get()), TQ_S_OK);
  }
}

TEST_F(Security, InitWithoutAccessListsLogsAndFails) {
  // The access list module is taken away before a second module is initialised, because the
  // fixture's own module_ was initialised while it was still there.
  Put("IID_ITQModuleACL", nullptr);
  TQComPtr<TQEBModule> fresh(new PartsModule);
  ASSERT_EQ(fresh->Init(ctx_->AsObject()), TQ_S_OK);
  EXPECT_NE(TQEBSecurityInit(fresh.get()), TQ_S_OK);
  EXPECT_EQ(Logged("security services could not be set up (ITQEBPrincipalMgr)"), 1);
  TQComPtr<ITQObject> o;
  EXPECT_NE(ctx_->GetObject("IID_ITQEBPrincipalMgr", 0, 0, 0, o.put(), nullptr), TQ_S_OK);
  // Setting up must fail as a whole: neither a manager in the context nor an interceptor in the
  // chain may remain.
  EXPECT_EQ(chain_->InterceptorCount(), 0u);
  EXPECT_EQ(TQEBSecurityInit(nullptr), TQ_E_INVALIDARG);
}

}  // namespace
}  // namespace ebtest
