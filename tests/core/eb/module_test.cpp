// The container module's event-log client face and interfaces, and the
// recording security fakes the container's later parts rely on.
#include <thread>

#include "ebfixture.h"

namespace {

using ebtest::EbEnv;

using EbModule = EbEnv;

TEST_F(EbModule, InitTakesTheEventLogAndCountsNesting) {
  ITQObject* held = nullptr;
  ASSERT_EQ(module_->GetObject(&held), TQ_S_OK);
  EXPECT_EQ(held, log_->AsObject());
  held->Release();
  EXPECT_NE(module_->MsgDB(), nullptr);
  EXPECT_EQ(module_->Init(ctx_->AsObject()), TQ_S_OK);
  EXPECT_EQ(module_->InitCount(), 2u);
  EXPECT_EQ(module_->Uninit(nullptr), TQ_S_OK);
  EXPECT_EQ(module_->Uninit(nullptr), TQ_S_OK);
  EXPECT_EQ(module_->Uninit(nullptr), TQ_S_OK);
  EXPECT_EQ(module_->InitCount(), 0u);
}

TEST_F(EbModule, EventLogClientFace) {
  ITQEventLogClient* client = nullptr;
  ASSERT_EQ(module_->QueryInterface(IID_ITQEventLogClient, reinterpret_cast<void**>(&client)), TQ_S_OK);
  // Not an event log: the held one stays and the query's status comes back.
  tqtest::FakeContext notALog;
  EXPECT_EQ(client->SetObject(notALog.AsObject()), TQ_E_NOINTERFACE);
  ITQObject* held = nullptr;
  ASSERT_EQ(client->GetObject(&held), TQ_S_OK);
  EXPECT_EQ(held, log_->AsObject());
  held->Release();
  EXPECT_EQ(client->GetObject(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(client->SetObject(nullptr), TQ_S_OK);
  EXPECT_EQ(client->GetObject(&held), TQ_E_NOCLASS);
  EXPECT_EQ(held, nullptr);
  // Without a log the lines are printed and nothing is written to the old one.
  log_->Reset();
  module_->Log(TQEB_MSG_NOBINDER, TQEVENT_ERROR, "IID_ITQEBBinder");
  EXPECT_TRUE(log_->Lines().empty());
  client->Release();
}

TEST_F(EbModule, QueryInterface) {
  void* p = nullptr;
  for (const GUID* iid : {&IID_IUnknown, &IID_ITQObject, &IID_ITQModule}) {
    ASSERT_EQ(module_->QueryInterface(*iid, &p), TQ_S_OK);
    EXPECT_EQ(p, static_cast<void*>(static_cast<ITQModule*>(module_)));
    static_cast<IUnknown*>(p)->Release();
  }
  EXPECT_EQ(module_->QueryInterface(IID_ITQAdmin, &p), TQ_E_NOIFACE_ALT);
  EXPECT_EQ(module_->QueryInterface(IID_ITQEBRot, &p), TQ_E_NOIFACE_ALT);
  EXPECT_EQ(module_->QueryInterface(IID_ITQModule, nullptr), TQ_E_INVALIDARG);
}

TEST(EbSecurityFakes, PrincipalsStacksAndLists) {
  tqtest::EngineRecorder rec;
  auto* ctx = new tqtest::FakeContext;
  tqtest::RegisterBeanSecurity(ctx, &rec, 2);
  ITQPrincipalFactory* factory = nullptr;
  ASSERT_EQ(TQContextGet(ctx->AsObject(), "IID_ITQPrincipalFactory", &factory), TQ_S_OK);
  ITQPrincipal* p = nullptr;
  ASSERT_EQ(factory->CreatePrincipal(nullptr, 1, 0, &p), TQ_S_OK);
  ITQMarshal* m = nullptr;
  ASSERT_EQ(tq_query(p, &m), TQ_S_OK);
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
  ITQPrincipalMgr* mgr = nullptr;
  ASSERT_EQ(TQContextGet(ctx->AsObject(), "IID_ITQPrincipalMgr", &mgr), TQ_S_OK);
  mgr->SetPrincipal(p);
  EXPECT_EQ(tqtest::BeanPrincipalDepth(ctx), 1);
  std::thread([&] { EXPECT_EQ(tqtest::BeanPrincipalDepth(ctx), 0); }).join();
  mgr->SetPrincipal(nullptr);
  EXPECT_EQ(tqtest::BeanPrincipalDepth(ctx), 0);
  ITQModuleACL* acls = nullptr;
  ASSERT_EQ(TQContextGet(ctx->AsObject(), "IID_ITQModuleACL", &acls), TQ_S_OK);
  ITQACL* acl = nullptr;
  acls->CreateACL(0, &acl);
  TQULONG result = 0;
  EXPECT_EQ(acl->IsPermitted(p, "EXECUTE", &result), TQ_S_OK);
  EXPECT_EQ(result, 2u);
  ITQACLDomainMgr* domains = nullptr;
  ASSERT_EQ(TQContextGet(ctx->AsObject(), "IID_ITQACLDomainMgr", &domains), TQ_S_OK);
  ITQACLDomain* general = nullptr;
  ASSERT_EQ(domains->GetACLDomain("orvane:acl,general", 0, &general), TQ_S_OK);
  EXPECT_EQ(general->AddACL("bean", 0, acl), TQ_S_OK);
  ITQACL* back = nullptr;
  EXPECT_EQ(general->GetACL("bean", 0, &back), TQ_S_OK);
  EXPECT_EQ(back, acl);
  tq_release(back);
  EXPECT_EQ(general->GetACL("none", 0, &back), TQ_E_FAIL);
  acl->Release();
  general->Release();
  domains->Release();
  acls->Release();
  mgr->Release();
  m->Release();
  p->Release();
  factory->Release();
  ctx->Clear();
  ctx->Release();
}

}  // namespace
