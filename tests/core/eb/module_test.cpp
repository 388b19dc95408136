// The container module's event-log client face and interfaces, and the
// recording security fakes the container's later parts rely on.
#include <thread>

#include "ebfixture.h"

namespace {

using ebtest::EbEnv;

using EbModule = EbEnv;

// The fixture has already initialised the module once, so this Init makes the count 2. Three
// Uninit calls take it to 1, to 0, and leave it at 0: the surplus call succeeds and does not wrap
// the unsigned count.
TEST_F(EbModule, InitTakesTheEventLogAndCountsNesting) {
  TQComPtr<ITQObject> held;
  ASSERT_EQ(module_->GetObject(held.put()), TQ_S_OK);
  EXPECT_EQ(held.get(), log_->AsObject());
  held.reset();
  EXPECT_NE(module_->MsgDB(), nullptr);
  EXPECT_EQ(module_->Init(ctx_->AsObject()), TQ_S_OK);
  EXPECT_EQ(module_->InitCount(), 2u);
  EXPECT_EQ(module_->Uninit(nullptr), TQ_S_OK);
  EXPECT_EQ(module_->Uninit(nullptr), TQ_S_OK);
  EXPECT_EQ(module_->Uninit(nullptr), TQ_S_OK);
  EXPECT_EQ(module_->InitCount(), 0u);
}

// The log held by the module can be swapped through this interface. A wrong object changes
// nothing, a null one takes the log away, and from then on GetObject answers TQ_E_NOCLASS.
TEST_F(EbModule, EventLogClientFace) {
  TQComPtr<ITQEventLogClient> client;
  ASSERT_EQ(module_->QueryInterface(IID_ITQEventLogClient, client.put_void()), TQ_S_OK);
  // Not an event log: the held one stays and the query's status comes back.
  tqtest::FakeContext notALog;
  EXPECT_EQ(client->SetObject(notALog.AsObject()), TQ_E_NOINTERFACE);
  TQComPtr<ITQObject> held;
  ASSERT_EQ(client->GetObject(held.put()), TQ_S_OK);
  EXPECT_EQ(held.get(), log_->AsObject());
  held.reset();
  EXPECT_EQ(client->GetObject(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(client->SetObject(nullptr), TQ_S_OK);
  // The made-up pointer is never dereferenced; it just proves that the failing call overwrites its
  // output with null.
  ITQObject* none = reinterpret_cast<ITQObject*>(1);  // must come back cleared
  EXPECT_EQ(client->GetObject(&none), TQ_E_NOCLASS);
  EXPECT_EQ(none, nullptr);
  // Without a log the lines are printed and nothing is written to the old one.
  log_->Reset();
  module_->Log(TQEB_MSG_NOBINDER, TQEVENT_ERROR, "IID_ITQEBBinder");
  EXPECT_TRUE(log_->Lines().empty());
}

TEST_F(EbModule, QueryInterface) {
  // COM identity demands the same address for IUnknown whichever interface it is asked through.
  // Here all three ids lead to the ITQModule face, so the addresses are compared as plain void
  // pointers.
  for (const GUID* iid : {&IID_IUnknown, &IID_ITQObject, &IID_ITQModule}) {
    TQComPtr<IUnknown> face;
    ASSERT_EQ(module_->QueryInterface(*iid, face.put_void()), TQ_S_OK);
    EXPECT_EQ(static_cast<void*>(face.get()), static_cast<void*>(static_cast<ITQModule*>(module_.get())));
  }
  void* p = nullptr;
  EXPECT_EQ(module_->QueryInterface(IID_ITQAdmin, &p), TQ_E_NOIFACE_ALT);
  EXPECT_EQ(module_->QueryInterface(IID_ITQEBRot, &p), TQ_E_NOIFACE_ALT);
  EXPECT_EQ(module_->QueryInterface(IID_ITQModule, nullptr), TQ_E_INVALIDARG);
}

TEST(EbSecurityFakes, PrincipalsStacksAndLists) {
  tqtest::EngineRecorder rec;
  TQComPtr<tqtest::FakeContext> ctx(new tqtest::FakeContext);
  // The context's registrations hold the services; emptying it at the end
  // (or on a failed assertion) gives them back.
  struct Clear {
    // The guard is declared after ctx, so its destructor runs while the context still exists, and
    // rec, declared first, outlives both.
    tqtest::FakeContext* c;
    ~Clear() { c->Clear(); }
  } clear{ctx.get()};
  // The 2 handed over here is the value IsPermitted is expected to answer further down.
  tqtest::RegisterBeanSecurity(ctx.get(), &rec, 2);
  TQComPtr<ITQPrincipalFactory> factory;
  ASSERT_EQ(TQContextGet(ctx->AsObject(), "IID_ITQPrincipalFactory", factory.put()), TQ_S_OK);
  TQComPtr<ITQPrincipal> p;
  ASSERT_EQ(factory->CreatePrincipal(nullptr, 1, 0, p.put()), TQ_S_OK);
  TQComPtr<ITQMarshal> m;
  ASSERT_EQ(TQAs(p.get(), m), TQ_S_OK);
  // The temporary vector lives until the end of the full expression, so its data stays valid
  // during Unmarshal. The 11 bytes end in the name read back below, and MarshalSize has to arrive
  // at the same 11.
  ASSERT_EQ(m->Unmarshal(std::vector<unsigned char>{0x11, 0xAB, 0xCA, 0xBC, 0, 0, 0, 3, 'b', 'o', 'b'}.data(), 11),
            TQ_S_OK);
  unsigned char bytes[16];
  TQULONG size = 0;
  m->MarshalSize(&size);
  ASSERT_EQ(size, 11u);
  m->Marshal(bytes);
  EXPECT_EQ(bytes[0], 0x11);
  EXPECT_EQ(bytes[3], 0xBC);
  char name[8];
  p->GetPrincipalName(name, sizeof name);
  EXPECT_STREQ(name, "bob");
  TQComPtr<ITQPrincipalMgr> mgr;
  ASSERT_EQ(TQContextGet(ctx->AsObject(), "IID_ITQPrincipalMgr", mgr.put()), TQ_S_OK);
  mgr->SetPrincipal(p.get());
  EXPECT_EQ(tqtest::BeanPrincipalDepth(ctx.get()), 1);
  // The principal stack belongs to a thread: the new one sees depth 0 while this one is at 1.
  // Joining at once keeps the captured references valid.
  std::thread([&] { EXPECT_EQ(tqtest::BeanPrincipalDepth(ctx.get()), 0); }).join();
  // Setting a null principal takes the top entry off again, so the depth returns to 0.
  mgr->SetPrincipal(nullptr);
  EXPECT_EQ(tqtest::BeanPrincipalDepth(ctx.get()), 0);
  TQComPtr<ITQModuleACL> acls;
  ASSERT_EQ(TQContextGet(ctx->AsObject(), "IID_ITQModuleACL", acls.put()), TQ_S_OK);
  TQComPtr<ITQACL> acl;
  acls->CreateACL(0, acl.put());
  TQULONG result = 0;
  EXPECT_EQ(acl->IsPermitted(p.get(), "EXECUTE", &result), TQ_S_OK);
  EXPECT_EQ(result, 2u);
  TQComPtr<ITQACLDomainMgr> domains;
  ASSERT_EQ(TQContextGet(ctx->AsObject(), "IID_ITQACLDomainMgr", domains.put()), TQ_S_OK);
  TQComPtr<ITQACLDomain> general;
  ASSERT_EQ(domains->GetACLDomain("orvane:acl,general", 0, general.put()), TQ_S_OK);
  // The list is stored by name, and the lookup returns the very same object; an unknown name fails
  // with TQ_E_FAIL.
  EXPECT_EQ(general->AddACL("bean", 0, acl.get()), TQ_S_OK);
  TQComPtr<ITQACL> back;
  EXPECT_EQ(general->GetACL("bean", 0, back.put()), TQ_S_OK);
  EXPECT_EQ(back.get(), acl.get());
  EXPECT_EQ(general->GetACL("none", 0, back.put()), TQ_E_FAIL);
}

}  // namespace
