// Container defaults, class summaries, tool help, the meta-data manager and
// its descriptor cache, and the store functions.
#include <arpa/inet.h>

#include <cstring>

#include "metafixture.h"
#include "objectid.h"
#include "storemgr.h"

namespace ebtest {
namespace {

using MetaAdmin = MetaEnv;
using MetaMgr = MetaEnv;
using MetaStore = MetaEnv;

TEST_F(MetaAdmin, EmptyStoreGivesDefaultsAndWritesThemBack) {
  struct Case {
    TQSTATUS (ITQEBMetaAdmin::*get)(TQULONG*);
    const char* name;
    TQULONG value;
  };
  const Case cases[] = {
      {&ITQEBMetaAdmin::GetDefaultSessionTimeout, "DefaultSessionTimeout", 14400},
      {&ITQEBMetaAdmin::GetDefaultPassivationTimeout, "DefaultPassivationTimeout", 60},
      {&ITQEBMetaAdmin::GetDefaultTransportTimeout, "DefaultTransportTimeout", 60},
      {&ITQEBMetaAdmin::GetDefaultCacheSize, "MaxMetaMgrCacheSize", 30},
      {&ITQEBMetaAdmin::GetDefaultEJBImplFreePoolMax, "ImplFreePoolMax", 10},
      {&ITQEBMetaAdmin::GetDefaultEJBImplPoolMax, "ImplPoolMax", 1000000},
      {&ITQEBMetaAdmin::GetDefaultEBObjectFreePoolMax, "EbObjFreePoolMax", 20},
      {&ITQEBMetaAdmin::GetDefaultEBObjectPoolMax, "EbObjPoolMax", 1000000},
      {&ITQEBMetaAdmin::GetDefaultEBTimerInterval, "EbInterval", 10},
  };
  // A fresh defaults object: the manager already read the cache size.
  auto* admin = new TQEBMetaAdmin(module_);
  ITQGDSKey* eb = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TQULONG v = 0;
    EXPECT_EQ((admin->*c.get)(&v), TQ_S_OK);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ((admin->*c.get)(nullptr), TQ_E_INVALIDARG);
  }
  ASSERT_EQ(current_->GetSubKey("EB", &eb), TQ_S_OK);
  ASSERT_NE(eb, nullptr);
  for (const Case& c : cases) {
    TQULONG stored = 0;
    EXPECT_EQ(TQEBMetaGetNamedVal(eb, c.name, &stored), TQ_S_OK);
    EXPECT_EQ(stored, c.value) << c.name;
  }
  eb->Release();
  // Nothing was written under the engine's key.
  ITQGDSKey* engineEb = nullptr;
  if (engine_->GetSubKey("EB", &engineEb) == TQ_S_OK && engineEb != nullptr) {
    TQULONG stored = 5;
    EXPECT_EQ(TQEBMetaGetNamedVal(engineEb, "DefaultSessionTimeout", &stored), TQ_S_OK);
    EXPECT_EQ(stored, 5u);
  }
  tq_release(engineEb);
  admin->Release();
}

TEST_F(MetaAdmin, EngineKeyWinsOverCurrentKey) {
  ITQGDSKey* cur = nullptr;
  ITQGDSKey* eng = nullptr;
  ASSERT_EQ(current_->CreateSubKey("EB", "", 0, &cur), TQ_S_OK);
  ASSERT_EQ(engine_->CreateSubKey("EB", "", 0, &eng), TQ_S_OK);
  SetNumber(cur, "DefaultTransportTimeout", 5);
  SetNumber(eng, "DefaultTransportTimeout", 7);
  SetNumber(cur, "EbInterval", 3);
  auto* admin = new TQEBMetaAdmin(module_);
  TQULONG v = 0;
  EXPECT_EQ(admin->GetDefaultTransportTimeout(&v), TQ_S_OK);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(admin->GetDefaultEBTimerInterval(&v), TQ_S_OK);
  EXPECT_EQ(v, 3u);
  // Read once: later store changes are not seen.
  SetNumber(eng, "DefaultTransportTimeout", 9);
  EXPECT_EQ(admin->GetDefaultTransportTimeout(&v), TQ_S_OK);
  EXPECT_EQ(v, 7u);
  // A setter writes under the engine's key.
  EXPECT_EQ(admin->SetDefaultPassivationTimeout(42), TQ_S_OK);
  EXPECT_EQ(TQEBMetaGetNamedVal(eng, "DefaultPassivationTimeout", &v), TQ_S_OK);
  EXPECT_EQ(v, 42u);
  admin->Release();
  cur->Release();
  eng->Release();
}

TEST_F(MetaAdmin, CacheSizeZeroIsKeptAndMakesAnUncachedManager) {
  ASSERT_EQ(admin_->SetDefaultCacheSize(0), TQ_S_OK);
  // The store no longer holds it: the answer comes from the cache.
  ITQGDSKey* eng = nullptr;
  ASSERT_EQ(engine_->GetSubKey("EB", &eng), TQ_S_OK);
  ASSERT_EQ(eng->DeleteValue("MaxMetaMgrCacheSize"), TQ_S_OK);
  eng->Release();
  TQULONG v = 99;
  EXPECT_EQ(admin_->GetDefaultCacheSize(&v), TQ_S_OK);
  EXPECT_EQ(v, 0u);

  Deploy(kBeanA);
  auto* mgr = new TQEBMetaMgr(module_, admin_);
  EXPECT_EQ(mgr->CacheSize(), 0u);
  ITQEBMetaDeployment* a = nullptr;
  ITQEBMetaDeployment* b = nullptr;
  ASSERT_EQ(mgr->GetDeploymentDescriptor(kBeanA, 1, nullptr, 0, &a), TQ_S_OK);
  ASSERT_EQ(mgr->GetDeploymentDescriptor(kBeanA, 1, nullptr, 0, &b), TQ_S_OK);
  EXPECT_NE(a, b);
  EXPECT_EQ(mgr->CacheCount(), 0u);
  a->Release();
  b->Release();
  mgr->Release();
}

TEST_F(MetaAdmin, SummaryAndToolHelp) {
  auto* info = new TQEBMetaAdminInfo(module_, 1, 0, 0, "HomeName", kHomeGuid, 1);
  EXPECT_EQ(info->GetVersion(nullptr, nullptr), TQ_S_OK);
  char buf[16] = "xxxxxxxx";
  EXPECT_EQ(info->GetName(buf, 8), TQ_E_FAIL);  // "HomeName" needs 9
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(info->GetName(buf, 9), TQ_S_OK);
  EXPECT_STREQ(buf, "HomeName");
  EXPECT_EQ(info->GetName(nullptr, 9), TQ_E_INVALIDARG);
  EXPECT_EQ(info->SetName("x"), TQ_E_FAIL);
  EXPECT_EQ(info->SetVersion(1, 1), TQ_E_FAIL);
  GUID g{};
  EXPECT_EQ(info->GetGUID(&g), TQ_S_OK);
  EXPECT_EQ(g, kHomeGuid);
  info->Release();

  ITQEBMetaToolHelp* help = nullptr;
  ASSERT_EQ(TQContextGet(ctx_->AsObject(), "IID_ITQEBMetaToolHelp", &help), TQ_S_OK);
  char text[64] = "junk";
  EXPECT_EQ(help->CreateNewGuid(text, 38), TQ_E_INVALIDARG);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(help->CreateNewGuid(text, 39), TQ_S_OK);
  GUID made{};
  EXPECT_EQ(TQStringToGUID(text, &made), TQ_S_OK);
  ITQPrincipal* p = tqtest::NewBeanPrincipal(&rec_, "alice");
  EXPECT_EQ(help->GetPrincipalName(p, text, sizeof text), TQ_S_OK);
  EXPECT_STREQ(text, "alice");
  EXPECT_EQ(help->GetPrincipalName(module_->AsObject(), text, sizeof text), TQ_E_NOIFACE_ALT);
  ITQPrincipal* back = nullptr;
  EXPECT_EQ(help->GetPrincipal(p, &back), TQ_S_OK);
  EXPECT_EQ(back, p);
  tq_release(back);
  p->Release();
  // No store administration registered: the context's status.
  EXPECT_NE(help->StopGDSRefresh(), TQ_S_OK);
  help->Release();
}

TEST_F(MetaStore, VersionTextsAndNamedValues) {
  ITQGDSKey* k = ClassKey(kBeanA);
  TQULONG v = 0;
  struct Case {
    const char* text;
    TQSTATUS st;
    TQULONG word;
  };
  const Case cases[] = {
      {"3", TQ_E_FAIL, 0}, {"1.2.5", TQ_S_OK, TQEBVersion(1, 5)}, {"3.256", TQ_S_OK, TQEBVersion(3, 256)},
      {".7", TQ_S_OK, TQEBVersion(0, 7)}, {"x.y", TQ_S_OK, 0},  {"2.1", TQ_S_OK, TQEBVersion(2, 1)},
  };
  for (const Case& c : cases) {
    SetString(k, "CurrentVersion", c.text);
    v = 0;
    EXPECT_EQ(TQGetCurrentVersion(classdef(), GuidText(kBeanA).c_str(), &v), c.st) << c.text;
    if (c.st == TQ_S_OK) EXPECT_EQ(v, c.word) << c.text;
  }
  ASSERT_EQ(TQSetCurrentVersion(classdef(), GuidText(kBeanA).c_str(), TQEBVersion(3, 300)), TQ_S_OK);
  EXPECT_EQ(String(k, "CurrentVersion"), "3.300");

  // A missing number leaves the output alone.
  v = 77;
  EXPECT_EQ(TQEBMetaGetNamedVal(k, "Nothing", &v), TQ_S_OK);
  EXPECT_EQ(v, 77u);
  EXPECT_EQ(TQEBMetaGetNamedVal(nullptr, "x", &v), TQ_E_INVALIDARG);
  EXPECT_EQ(TQEBMetaSetNamedStringVal(k, "s", nullptr), TQ_E_INVALIDARG);

  const unsigned char bytes[] = {0x00, 0xab, 0x10, 0xff};
  ASSERT_EQ(TQEBMetaSetNamedBinaryVal(k, "bin", bytes, sizeof bytes), TQ_S_OK);
  EXPECT_EQ(String(k, "bin"), "00ab10ff");
  TQULONG size = 0;
  EXPECT_EQ(TQEBMetaGetNamedBinaryValSize(k, "bin", &size), TQ_S_OK);
  EXPECT_EQ(size, 4u);
  unsigned char back[4] = {};
  EXPECT_EQ(TQEBMetaGetNamedBinaryVal(k, "bin", back, sizeof back), TQ_S_OK);
  EXPECT_EQ(std::memcmp(back, bytes, 4), 0);
  k->Release();
}

TEST_F(MetaStore, DeleteTreeRemovesEverythingBelow) {
  ITQGDSKey* deep = Key("T\\a\\b\\c");
  SetNumber(deep, "n", 1);
  deep->Release();
  ITQGDSKey* side = Key("T\\a\\d");
  side->Release();
  ITQGDSKey* t = Key("T");
  EXPECT_EQ(TQGDSDeleteTree(t, "a"), TQ_S_OK);
  ITQGDSKey* gone = nullptr;
  EXPECT_NE(t->GetSubKey("a", &gone), TQ_S_OK);
  EXPECT_NE(TQGDSDeleteTree(t, "a"), TQ_S_OK);
  EXPECT_EQ(TQGDSDeleteTree(nullptr, "a"), TQ_E_INVALIDARG);
  t->Release();
}

TEST_F(MetaMgr, LookupsByKind) {
  Deploy(kBeanA, "HomeA");
  ITQEBMetaEntity* e = nullptr;
  ASSERT_EQ(mgr_->CreateEntityDescriptor(kBeanB, "An entity", nullptr, 0, &e), TQ_S_OK);
  EXPECT_EQ(e->SetBeanHomeName("HomeB"), TQ_S_OK);
  EXPECT_EQ(e->Flush(), TQ_S_OK);
  e->Release();
  EXPECT_EQ(CurrentVersionText(kBeanB), "1.1");

  ITQEBMetaSession* s = nullptr;
  EXPECT_NE(mgr_->GetSessionDescriptor(kBeanB, 1, nullptr, 0, &s), TQ_S_OK);
  EXPECT_EQ(s, nullptr);
  ITQEBMetaDeployment* d = nullptr;
  ASSERT_EQ(mgr_->GetDeploymentDescriptor(kBeanB, 1, nullptr, 0, &d), TQ_S_OK);
  ITQEBMetaEntity* asEntity = nullptr;
  EXPECT_EQ(tq_query(d, &asEntity), TQ_S_OK);
  EXPECT_EQ(tq_query(d, &s), TQ_E_NOINTERFACE);
  tq_release(asEntity);
  d->Release();
  ASSERT_EQ(mgr_->GetEntityDescriptor(kBeanB, 1, nullptr, 0, &e), TQ_S_OK);
  e->Release();
  EXPECT_NE(mgr_->GetEntityDescriptor(kBeanA, 1, nullptr, 0, &e), TQ_S_OK);
  ASSERT_EQ(mgr_->GetSessionDescriptor(kBeanA, 1, nullptr, 0, &s), TQ_S_OK);
  char home[32] = "";
  EXPECT_EQ(s->GetBeanHomeName(home, sizeof home), TQ_S_OK);
  EXPECT_STREQ(home, "HomeA");
  s->Release();

  // The class key keeps the description; null gives "Vanilla Bean".
  EXPECT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 0, nullptr, 0, nullptr), TQ_E_FAIL);
  EXPECT_EQ(mgr_->GetDeploymentDescriptorByString(nullptr, 0, nullptr, 0, &d), TQ_E_INVALIDARG);
  EXPECT_EQ(mgr_->CreateSessionDescriptor(kBeanA, nullptr, nullptr, 0, nullptr), TQ_E_INVALIDARG);
  // Unknown class: the store's status.
  EXPECT_NE(mgr_->GetDeploymentDescriptor(kHomeGuid, 0, nullptr, 0, &d), TQ_S_OK);
}

TEST_F(MetaMgr, VersionWithoutDescriptorKeys) {
  ITQGDSKey* k = ClassKey(kBeanA, "4");
  k->Release();
  k = ClassKey(kBeanA);
  SetString(k, "CurrentVersion", "4.0");
  k->Release();
  ITQEBMetaAdminInfo* info = nullptr;
  EXPECT_EQ(mgr_->GetAdminInfo(kBeanA, 1, nullptr, 0, &info), TQ_E_FAIL);
  ITQEBMetaDeployment* d = nullptr;
  EXPECT_NE(mgr_->GetDeploymentDescriptor(kBeanA, 1, nullptr, 0, &d), TQ_S_OK);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(mgr_->GetAdminInfoByString(nullptr, 1, nullptr, 0, &info), TQ_E_INVALIDARG);
}

TEST_F(MetaMgr, VersionTextWithoutPointFailsLookups) {
  Deploy(kBeanA);
  ITQGDSKey* k = ClassKey(kBeanA);
  SetString(k, "CurrentVersion", "1");
  k->Release();
  ITQEBMetaDeployment* d = nullptr;
  EXPECT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 1, nullptr, 0, &d), TQ_E_FAIL);
  ITQEBMetaAdminInfo* info = nullptr;
  EXPECT_EQ(mgr_->GetAdminInfo(kBeanA, 1, nullptr, 0, &info), TQ_E_FAIL);
}

TEST_F(MetaMgr, CacheHitsUntilTheVersionChanges) {
  Deploy(kBeanA);
  ITQEBMetaDeployment* a = nullptr;
  ITQEBMetaDeployment* b = nullptr;
  ASSERT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 0, nullptr, 0, &a), TQ_S_OK);
  ASSERT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 0, nullptr, 0, &b), TQ_S_OK);
  EXPECT_EQ(a, b);
  b->Release();
  // A write and flush raises the version: the next lookup builds anew.
  EXPECT_EQ(a->SetPropertiesName("props"), TQ_S_OK);
  EXPECT_EQ(a->Flush(), TQ_S_OK);
  EXPECT_EQ(CurrentVersionText(kBeanA), "1.2");
  ASSERT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 0, nullptr, 0, &b), TQ_S_OK);
  EXPECT_NE(a, b);
  TQULONG version = 0;
  EXPECT_EQ(b->GetVersion(&version), TQ_S_OK);
  EXPECT_EQ(version, TQEBVersion(1, 2));
  a->Release();
  // A version written straight into the store, past every descriptor, is
  // seen by the next lookup too.
  ITQGDSKey* k = ClassKey(kBeanA);
  SetString(k, "CurrentVersion", "1.7");
  k->Release();
  ASSERT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 0, nullptr, 0, &a), TQ_S_OK);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->GetVersion(&version), TQ_S_OK);
  EXPECT_EQ(version, TQEBVersion(1, 7));
  a->Release();
  b->Release();
}

TEST_F(MetaMgr, ReadOnlyAndWritableLookupsGetTheirOwnDescriptors) {
  Deploy(kBeanA);
  ITQEBMetaDeployment* ro = nullptr;
  ITQEBMetaDeployment* rw = nullptr;
  ITQEBMetaDeployment* ro2 = nullptr;
  ASSERT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 1, nullptr, 0, &ro), TQ_S_OK);
  ASSERT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 1, nullptr, 0, &ro2), TQ_S_OK);
  EXPECT_EQ(ro, ro2);
  ASSERT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 0, nullptr, 0, &rw), TQ_S_OK);
  EXPECT_NE(ro, rw);
  EXPECT_EQ(ro->SetBeanHomeName("X"), TQ_E_FAIL);
  EXPECT_EQ(rw->SetBeanHomeName("X"), TQ_S_OK);
  ro->Release();
  ro2->Release();
  // Asked read-only again, still no writable one.
  ASSERT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 1, nullptr, 0, &ro), TQ_S_OK);
  EXPECT_NE(ro, rw);
  EXPECT_EQ(ro->SetBeanHomeName("Y"), TQ_E_FAIL);
  ro->Release();
  rw->Release();
}

TEST_F(MetaMgr, CacheOfOneAlternatesClasses) {
  Deploy(kBeanA, "HomeA");
  Deploy(kBeanB, "HomeB");
  ASSERT_EQ(admin_->SetDefaultCacheSize(1), TQ_S_OK);
  auto* mgr = new TQEBMetaMgr(module_, admin_);
  ASSERT_EQ(mgr->CacheSize(), 1u);
  ITQEBMetaDeployment* previous = nullptr;
  for (int i = 0; i < 6; ++i) {
    const GUID& g = i % 2 ? kBeanB : kBeanA;
    ITQEBMetaDeployment* d = nullptr;
    ASSERT_EQ(mgr->GetDeploymentDescriptor(g, 1, nullptr, 0, &d), TQ_S_OK);
    char home[16] = "";
    EXPECT_EQ(d->GetBeanHomeName(home, sizeof home), TQ_S_OK);
    EXPECT_STREQ(home, i % 2 ? "HomeB" : "HomeA");
    TQULONG version = 0, current = 1;
    EXPECT_EQ(d->GetVersion(&version), TQ_S_OK);
    EXPECT_EQ(d->GetCurrentVersion(&current), TQ_S_OK);
    EXPECT_EQ(version, current);
    EXPECT_NE(d, previous);
    EXPECT_EQ(mgr->CacheCount(), 1u);
    tq_release(previous);
    previous = d;
  }
  tq_release(previous);
  mgr->Release();
}

TEST_F(MetaMgr, CreatingTwiceBeforeAFlushStartsAgain) {
  Deploy(kBeanA);
  ITQEBMetaSession* s = nullptr;
  ASSERT_EQ(mgr_->CreateSessionDescriptor(kBeanA, "Again", nullptr, 0, &s), TQ_S_OK);
  EXPECT_EQ(s->SetNamedVal("Marker", 5), TQ_S_OK);
  TQULONG version = 0;
  EXPECT_EQ(s->GetVersion(&version), TQ_S_OK);
  EXPECT_EQ(version, TQEBVersion(2, 0));
  s->Release();
  // Lookups still find version 1.
  ITQEBMetaDeployment* d = nullptr;
  ASSERT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 1, nullptr, 0, &d), TQ_S_OK);
  EXPECT_EQ(d->GetVersion(&version), TQ_S_OK);
  EXPECT_EQ(version, TQEBVersion(1, 1));
  d->Release();

  ASSERT_EQ(mgr_->CreateSessionDescriptor(kBeanA, "Again", nullptr, 0, &s), TQ_S_OK);
  TQULONG marker = 123;
  EXPECT_EQ(s->GetNamedVal("Marker", &marker), TQ_S_OK);
  EXPECT_EQ(marker, 123u);  // the first attempt's subtree is gone
  EXPECT_EQ(s->SetBeanHomeName("Second"), TQ_S_OK);
  EXPECT_EQ(s->Flush(), TQ_S_OK);
  s->Release();
  EXPECT_EQ(CurrentVersionText(kBeanA), "2.1");
  ITQGDSKey* old = nullptr;
  ITQGDSKey* k = ClassKey(kBeanA);
  EXPECT_NE(k->GetSubKey("1", &old), TQ_S_OK);
  k->Release();
}

TEST_F(MetaMgr, RemoveDescriptor) {
  EXPECT_EQ(mgr_->RemoveDescriptor(kHomeGuid, nullptr, 0), TQ_S_OK);
  Deploy(kBeanA);
  ITQGDSKey* imp = Key(std::string(kClassImpKey) + "\\" + GuidText(kBeanA));
  imp->Release();
  ITQEBMetaDeployment* d = nullptr;
  ASSERT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 1, nullptr, 0, &d), TQ_S_OK);
  d->Release();
  EXPECT_EQ(mgr_->RemoveDescriptor(kBeanA, nullptr, 0), TQ_S_OK);
  EXPECT_NE(mgr_->GetDeploymentDescriptor(kBeanA, 1, nullptr, 0, &d), TQ_S_OK);
  ITQGDSKey* classImp = Key(kClassImpKey);
  ITQGDSKey* gone = nullptr;
  EXPECT_NE(classImp->GetSubKey(GuidText(kBeanA).c_str(), &gone), TQ_S_OK);
  classImp->Release();
}

TEST_F(MetaMgr, RedeployAfterRemoveIsNotServedFromTheCache) {
  Deploy(kBeanA, "First");
  ITQEBMetaDeployment* before = nullptr;
  ASSERT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 1, nullptr, 0, &before), TQ_S_OK);
  char c = 0;
  EXPECT_NE(before->GetIsReentrant(&c), TQ_S_OK);
  EXPECT_EQ(mgr_->RemoveDescriptor(kBeanA, nullptr, 0), TQ_S_OK);
  Deploy(kBeanA, "Second");  // version 1.1 again
  ITQEBMetaDeployment* after = nullptr;
  ASSERT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 1, nullptr, 0, &after), TQ_S_OK);
  EXPECT_NE(before, after);
  char home[16] = "";
  EXPECT_EQ(after->GetBeanHomeName(home, sizeof home), TQ_S_OK);
  EXPECT_STREQ(home, "Second");
  before->Release();
  after->Release();
}

TEST_F(MetaMgr, AdminInfoAndNameRoot) {
  Deploy(kBeanA, GuidText(kHomeGuid).c_str());
  ITQEBMetaAdminInfo* info = nullptr;
  ASSERT_EQ(mgr_->GetAdminInfo(kBeanA, 1, nullptr, 0, &info), TQ_S_OK);
  GUID g{};
  EXPECT_EQ(info->GetGUID(&g), TQ_S_OK);
  EXPECT_EQ(g, kHomeGuid);
  TQULONG major = 9, minor = 9;
  EXPECT_EQ(info->GetVersion(&major, &minor), TQ_S_OK);
  EXPECT_EQ(major, 0u);
  EXPECT_EQ(minor, 0u);
  char enabled = 0;
  EXPECT_EQ(info->GetIsEnabled(&enabled), TQ_S_OK);
  EXPECT_EQ(enabled, 1);
  info->Release();

  ITQGDSKey* names = nullptr;
  EXPECT_NE(mgr_->GetNameRoot(nullptr, 0, &names), TQ_S_OK);
  EXPECT_EQ(names, nullptr);
  ITQGDSKey* made = nullptr;
  ASSERT_EQ(product_->CreateSubKey("EJB-Components", "", 0, &made), TQ_S_OK);
  made->Release();
  EXPECT_EQ(mgr_->GetNameRoot(nullptr, 0, &names), TQ_S_OK);
  ASSERT_NE(names, nullptr);
  names->Release();
  EXPECT_EQ(mgr_->GetNameRoot(nullptr, 0, nullptr), TQ_E_INVALIDARG);
}

TEST_F(MetaMgr, IsAvailableLocally) {
  struct Case {
    const char* name;
    TQULONG data;
    char local;
  };
  const Case cases[] = {
      {"127.0.0.1:9999", 1, 1}, {"127.0.0.1:9999", 0, 0}, {"somehost:80", 1, 1},
      {"10.1.2.3:80", 1, 0},    {"noseparator", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ITQGDSKey* gds = ClassKey(kBeanA, "GDS");
    SetNumber(gds, c.name, c.data);
    char local = 7;
    log_->Reset();
    EXPECT_EQ(mgr_->IsAvailableLocally(kBeanA, &local), TQ_S_OK);
    EXPECT_EQ(local, c.local);
    if (std::strchr(c.name, ':') == nullptr) EXPECT_EQ(Logged("without a ':'"), 1);
    ITQGDSKey* k = ClassKey(kBeanA);
    EXPECT_EQ(TQGDSDeleteTree(k, "GDS"), TQ_S_OK);
    k->Release();
    gds->Release();
  }
  // The main engine's own address and port.
  const TQULONG mainHost = TQGetMainEngineHost(), mainPort = TQGetMainEnginePort();
  const TQUSHORT mainNumber = TQGetMainEngineNumber(), thisNumber = TQGetThisEngineNumber();
  const TQULONG thisHost = TQGetThisEngineHost(), thisPort = TQGetThisEnginePort();
  in_addr addr{};
  inet_pton(AF_INET, "10.1.2.3", &addr);
  TQSetEngineValues(1, addr.s_addr, 80, 1, addr.s_addr, 80);
  for (const auto& [name, want] : {std::pair{"10.1.2.3:80", 1}, std::pair{"10.1.2.3:81", 0}}) {
    ITQGDSKey* gds = ClassKey(kBeanA, "GDS");
    SetNumber(gds, name, 1);
    char local = 7;
    EXPECT_EQ(mgr_->IsAvailableLocally(kBeanA, &local), TQ_S_OK);
    EXPECT_EQ(local, want) << name;
    ITQGDSKey* k = ClassKey(kBeanA);
    EXPECT_EQ(TQGDSDeleteTree(k, "GDS"), TQ_S_OK);
    k->Release();
    gds->Release();
  }
  TQSetEngineValues(mainNumber, mainHost, mainPort, thisNumber, thisHost, thisPort);
  char local = 0;
  EXPECT_NE(mgr_->IsAvailableLocally(kBeanB, &local), TQ_S_OK);
  EXPECT_EQ(mgr_->IsAvailableLocally(kBeanA, nullptr), TQ_E_INVALIDARG);
}

TEST_F(MetaMgr, MethodClassification) {
  ITQEBMetaMethodInfo* info = nullptr;
  ASSERT_EQ(TQContextGet(ctx_->AsObject(), "IID_ITQEBMetaMethodInfo", &info), TQ_S_OK);
  auto* store = new TQEBStoreMgr(module_);
  ITQEBObjectId* home = nullptr;
  ITQEBObjectId* bean = nullptr;
  ASSERT_EQ(store->CreateHomeId(kBeanA, 0, 0, &home), TQ_S_OK);
  ASSERT_EQ(store->CreateStatelessBeanId(kBeanA, 0, 0, &bean), TQ_S_OK);
  using Op = TQSTATUS (ITQEBMetaMethodInfo::*)(ITQEBObjectId*, const char*, char*);
  struct Case {
    Op op;
    bool onHome;
    const char* method;
    char answer;
  };
  const Case cases[] = {
      {&ITQEBMetaMethodInfo::IsEJBObject, false, "getHandle__javax_ejb_Handle__void", 1},
      {&ITQEBMetaMethodInfo::IsEJBObject, false, "remove__void__void", 1},
      {&ITQEBMetaMethodInfo::IsEJBObject, false, "doWork__void__void", 0},
      {&ITQEBMetaMethodInfo::IsEJBObject, true, "remove__void__void", 0},
      {&ITQEBMetaMethodInfo::IsEJBHome, true, "getEJBMetaData__javax_ejb_EJBMetaData__void", 1},
      {&ITQEBMetaMethodInfo::IsEJBHome, false, "getEJBMetaData__javax_ejb_EJBMetaData__void", 0},
      {&ITQEBMetaMethodInfo::IsRemoveMethod, false, "remove__void__void", 1},
      {&ITQEBMetaMethodInfo::IsRemoveMethod, false, "remove__void__java_lang_Object", 0},
      {&ITQEBMetaMethodInfo::IsRemoveMethod, true, "remove__void__java_lang_Object", 1},
      {&ITQEBMetaMethodInfo::IsRemoveMethod, true, "remove__void__void", 0},
      {&ITQEBMetaMethodInfo::IsCreateMethod, true, "createIt__x__void", 1},
      {&ITQEBMetaMethodInfo::IsCreateMethod, false, "createIt__x__void", 0},
      {&ITQEBMetaMethodInfo::IsCreateMethod, true, "creat", 0},
      {&ITQEBMetaMethodInfo::IsFinderMethod, true, "findByKey__x__y", 1},
      {&ITQEBMetaMethodInfo::IsFinderMethod, false, "findByKey__x__y", 0},
  };
  for (const Case& c : cases) {
    char out = 9;
    EXPECT_EQ((info->*c.op)(c.onHome ? home : bean, c.method, &out), TQ_S_OK) << c.method;
    EXPECT_EQ(out, c.answer) << c.method << (c.onHome ? " on home" : " on bean");
  }
  char out = 0;
  EXPECT_EQ(info->IsEJBHome(home, nullptr, &out), TQ_E_INVALIDARG);
  EXPECT_EQ(info->IsEJBHome(nullptr, "x", &out), TQ_E_INVALIDARG);
  home->Release();
  bean->Release();
  store->Release();
  info->Release();
}

TEST_F(MetaMgr, InitRegistersFourObjectsAndTermFails) {
  for (const char* name : {"IID_ITQEBMetaAdmin", "IID_ITQEBMetaMgr", "IID_ITQEBMetaMethodInfo",
                           "IID_ITQEBMetaToolHelp"}) {
    ITQObject* o = nullptr;
    EXPECT_EQ(ctx_->GetObject(name, 0, 0, 0, &o, nullptr), TQ_S_OK) << name;
    tq_release(o);
  }
  EXPECT_EQ(TQEBMetaInit(nullptr, &mgr_, &admin_), TQ_E_INVALIDARG);
  EXPECT_EQ(TQEBMetaTerm(), TQ_E_FAIL);
  TQEBMetaCshEl el;
  EXPECT_EQ(el.SetKey("{short}", 8), TQ_E_INVALIDARG);
  const std::string text = GuidText(kBeanA);
  EXPECT_EQ(el.SetKey(text.c_str(), 39), TQ_S_OK);
}

}  // namespace
}  // namespace ebtest
