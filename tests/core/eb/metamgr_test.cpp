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

// With nothing stored, a getter answers its built-in default and also writes it to the EB key
// below Current. The two loops check the two halves: first the answers, then the stored numbers.
TEST_F(MetaAdmin, EmptyStoreGivesDefaultsAndWritesThemBack) {
  struct Case {
    // A pointer to member lets one loop drive all the getters, since they share the same
    // signature.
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
  TQComPtr<TQEBMetaAdmin> admin(new TQEBMetaAdmin(module_.get()));
  TQComPtr<ITQGDSKey> eb;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No expected default is 0, so a getter that succeeds without writing its output is caught.
    TQULONG v = 0;
    EXPECT_EQ((admin.get()->*c.get)(&v), TQ_S_OK);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ((admin.get()->*c.get)(nullptr), TQ_E_INVALIDARG);
  }
  // GetSubKey does not create a missing key, so its success shows that EB was made by reading the
  // defaults.
  ASSERT_EQ(current_->GetSubKey("EB", eb.put()), TQ_S_OK);
  ASSERT_NE(eb.get(), nullptr);
  for (const Case& c : cases) {
    // TQEBMetaGetNamedVal returns TQ_S_OK for a missing number and leaves the output alone. The
    // starting 0 is therefore what exposes a value that was not written back.
    TQULONG stored = 0;
    EXPECT_EQ(TQEBMetaGetNamedVal(eb.get(), c.name, &stored), TQ_S_OK);
    EXPECT_EQ(stored, c.value) << c.name;
  }
  eb.reset();
  // Nothing was written under the engine's key.
  TQComPtr<ITQGDSKey> engineEb;
  // Both outcomes are fine here: no EB key under the engine, or one without the value. In the
  // second case the 5 survives the read, whereas a default written there would show as 14400.
  if (engine_->GetSubKey("EB", engineEb.put()) == TQ_S_OK && engineEb.get() != nullptr) {
    TQULONG stored = 5;
    EXPECT_EQ(TQEBMetaGetNamedVal(engineEb.get(), "DefaultSessionTimeout", &stored), TQ_S_OK);
    EXPECT_EQ(stored, 5u);
  }
}

// The order is decided value by value: the engine's number first, then the one under Current. The
// transport timeout is 5 under Current and 7 under the engine, so 7 wins, while EbInterval exists
// just under Current and gives 3.
TEST_F(MetaAdmin, EngineKeyWinsOverCurrentKey) {
  TQComPtr<ITQGDSKey> cur;
  TQComPtr<ITQGDSKey> eng;
  ASSERT_EQ(current_->CreateSubKey("EB", "", 0, cur.put()), TQ_S_OK);
  ASSERT_EQ(engine_->CreateSubKey("EB", "", 0, eng.put()), TQ_S_OK);
  SetNumber(cur.get(), "DefaultTransportTimeout", 5);
  SetNumber(eng.get(), "DefaultTransportTimeout", 7);
  SetNumber(cur.get(), "EbInterval", 3);
  // A new object has read nothing yet. Values once read are kept, as the 9 written further down
  // shows, so the numbers have to be in the store before the first get.
  TQComPtr<TQEBMetaAdmin> admin(new TQEBMetaAdmin(module_.get()));
  TQULONG v = 0;
  EXPECT_EQ(admin->GetDefaultTransportTimeout(&v), TQ_S_OK);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(admin->GetDefaultEBTimerInterval(&v), TQ_S_OK);
  EXPECT_EQ(v, 3u);
  // Read once: later store changes are not seen.
  SetNumber(eng.get(), "DefaultTransportTimeout", 9);
  EXPECT_EQ(admin->GetDefaultTransportTimeout(&v), TQ_S_OK);
  EXPECT_EQ(v, 7u);
  // A setter writes under the engine's key.
  EXPECT_EQ(admin->SetDefaultPassivationTimeout(42), TQ_S_OK);
  // v still holds 7 here, so a setter that wrote elsewhere would leave 7 and not 42.
  EXPECT_EQ(TQEBMetaGetNamedVal(eng.get(), "DefaultPassivationTimeout", &v), TQ_S_OK);
  EXPECT_EQ(v, 42u);
}

// Zero must count as a value that was set, not as "not read yet". Otherwise the getter would go
// back to the store, find nothing and answer the default 30.
TEST_F(MetaAdmin, CacheSizeZeroIsKeptAndMakesAnUncachedManager) {
  ASSERT_EQ(admin_->SetDefaultCacheSize(0), TQ_S_OK);
  // The store no longer holds it: the answer comes from the cache.
  TQComPtr<ITQGDSKey> eng;
  ASSERT_EQ(engine_->GetSubKey("EB", eng.put()), TQ_S_OK);
  ASSERT_EQ(eng->DeleteValue("MaxMetaMgrCacheSize"), TQ_S_OK);
  eng.reset();
  TQULONG v = 99;
  EXPECT_EQ(admin_->GetDefaultCacheSize(&v), TQ_S_OK);
  EXPECT_EQ(v, 0u);

  Deploy(kBeanA);
  // mgr_ took its cache size during TQEBMetaInit, so the new setting needs a manager built after
  // it.
  TQComPtr<TQEBMetaMgr> mgr(new TQEBMetaMgr(module_.get(), admin_));
  EXPECT_EQ(mgr->CacheSize(), 0u);
  TQComPtr<ITQEBMetaDeployment> a;
  TQComPtr<ITQEBMetaDeployment> b;
  // The second argument picks the access: 1 asks for a read-only descriptor, 0 for a writable one.
  ASSERT_EQ(mgr->GetDeploymentDescriptor(kBeanA, 1, nullptr, 0, a.put()), TQ_S_OK);
  ASSERT_EQ(mgr->GetDeploymentDescriptor(kBeanA, 1, nullptr, 0, b.put()), TQ_S_OK);
  // Both descriptors are held at the same time, so different addresses really mean two objects.
  // With a cache, the second lookup would have returned the first one again.
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(mgr->CacheCount(), 0u);
}

TEST_F(MetaAdmin, SummaryAndToolHelp) {
  // This summary is built directly from its values, without a deployed class behind it.
  TQComPtr<TQEBMetaAdminInfo> info(new TQEBMetaAdminInfo(module_.get(), 1, 0, 0, "HomeName", kHomeGuid, 1));
  // Both version outputs are optional, so two null pointers are accepted. GetName, in contrast,
  // refuses a null buffer.
  EXPECT_EQ(info->GetVersion(nullptr, nullptr), TQ_S_OK);
  char buf[16] = "xxxxxxxx";
  EXPECT_EQ(info->GetName(buf, 8), TQ_E_FAIL);  // "HomeName" needs 9
  // A buffer that is too small is cleared, not filled with a cut-off name; the x characters put in
  // beforehand make that visible.
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(info->GetName(buf, 9), TQ_S_OK);
  EXPECT_STREQ(buf, "HomeName");
  EXPECT_EQ(info->GetName(nullptr, 9), TQ_E_INVALIDARG);
  // A summary cannot be changed: both setters refuse whatever they are given.
  EXPECT_EQ(info->SetName("x"), TQ_E_FAIL);
  EXPECT_EQ(info->SetVersion(1, 1), TQ_E_FAIL);
  GUID g{};
  EXPECT_EQ(info->GetGUID(&g), TQ_S_OK);
  EXPECT_EQ(g, kHomeGuid);
  info.reset();

  TQComPtr<ITQEBMetaToolHelp> help;
  ASSERT_EQ(TQContextGet(ctx_->AsObject(), "IID_ITQEBMetaToolHelp", help.put()), TQ_S_OK);
  char text[64] = "junk";
  // A GUID text has 32 hex digits, 4 hyphens and 2 braces, 38 characters in all, so with the
  // terminator 39 bytes are needed. 38 is one short, and the old "junk" is cleared.
  EXPECT_EQ(help->CreateNewGuid(text, 38), TQ_E_INVALIDARG);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(help->CreateNewGuid(text, 39), TQ_S_OK);
  GUID made{};
  // The text differs on each run, so it is checked by parsing it back instead of comparing it.
  EXPECT_EQ(TQStringToGUID(text, &made), TQ_S_OK);
  TQComPtr<ITQPrincipal> p(tqtest::NewBeanPrincipal(&rec_, "alice"));
  EXPECT_EQ(help->GetPrincipalName(p.get(), text, sizeof text), TQ_S_OK);
  EXPECT_STREQ(text, "alice");
  // The module is a valid object but no principal. Its QueryInterface answers TQ_E_NOIFACE_ALT,
  // and that status is passed on unchanged.
  EXPECT_EQ(help->GetPrincipalName(module_->AsObject(), text, sizeof text), TQ_E_NOIFACE_ALT);
  TQComPtr<ITQPrincipal> back;
  EXPECT_EQ(help->GetPrincipal(p.get(), back.put()), TQ_S_OK);
  EXPECT_EQ(back.get(), p.get());
  back.reset();
  p.reset();
  // No store administration registered: the context's status.
  EXPECT_NE(help->StopGDSRefresh(), TQ_S_OK);
}

TEST_F(MetaStore, VersionTextsAndNamedValues) {
  TQComPtr<ITQGDSKey> k = ClassKey(kBeanA);
  TQULONG v = 0;
  struct Case {
    const char* text;
    TQSTATUS st;
    TQULONG word;
  };
  // The major number is read up to the first point and the minor after the last one, so "1.2.5"
  // gives 1 and 5 and the middle part is ignored. A part without digits counts as 0, as in ".7"
  // and "x.y". A text without a point is the failing case. The 256 shows that a minor number may
  // exceed one byte.
  const Case cases[] = {
      {"3", TQ_E_FAIL, 0},
      {"1.2.5", TQ_S_OK, TQEBVersion(1, 5)},
      {"3.256", TQ_S_OK, TQEBVersion(3, 256)},
      {".7", TQ_S_OK, TQEBVersion(0, 7)},
      {"x.y", TQ_S_OK, 0},
      {"2.1", TQ_S_OK, TQEBVersion(2, 1)},
  };
  for (const Case& c : cases) {
    SetString(k.get(), "CurrentVersion", c.text);
    v = 0;
    EXPECT_EQ(TQGetCurrentVersion(classdef(), GuidText(kBeanA).c_str(), &v), c.st) << c.text;
    if (c.st == TQ_S_OK) {
      EXPECT_EQ(v, c.word) << c.text;
    }
  }
  // Writing uses the same form as reading: major 3 and minor 300 become "3.300".
  ASSERT_EQ(TQSetCurrentVersion(classdef(), GuidText(kBeanA).c_str(), TQEBVersion(3, 300)), TQ_S_OK);
  EXPECT_EQ(String(k.get(), "CurrentVersion"), "3.300");

  // A missing number leaves the output alone.
  v = 77;
  EXPECT_EQ(TQEBMetaGetNamedVal(k.get(), "Nothing", &v), TQ_S_OK);
  EXPECT_EQ(v, 77u);
  EXPECT_EQ(TQEBMetaGetNamedVal(nullptr, "x", &v), TQ_E_INVALIDARG);
  EXPECT_EQ(TQEBMetaSetNamedStringVal(k.get(), "s", nullptr), TQ_E_INVALIDARG);

  // Binary values are stored as text with two lowercase hex digits per byte, so these 4 bytes
  // become 8 characters and the size call answers 4 again. The leading zero byte shows that the
  // length comes from the size given, not from a terminator.
  const unsigned char bytes[] = {0x00, 0xab, 0x10, 0xff};
  ASSERT_EQ(TQEBMetaSetNamedBinaryVal(k.get(), "bin", bytes, sizeof bytes), TQ_S_OK);
  EXPECT_EQ(String(k.get(), "bin"), "00ab10ff");
  TQULONG size = 0;
  EXPECT_EQ(TQEBMetaGetNamedBinaryValSize(k.get(), "bin", &size), TQ_S_OK);
  EXPECT_EQ(size, 4u);
  unsigned char back[4] = {};
  EXPECT_EQ(TQEBMetaGetNamedBinaryVal(k.get(), "bin", back, sizeof back), TQ_S_OK);
  EXPECT_EQ(std::memcmp(back, bytes, 4), 0);
}

TEST_F(MetaStore, DeleteTreeRemovesEverythingBelow) {
  // The tree below "a" is b with c inside it, and d next to b. That covers both a nested key
  // holding a value and a sibling, so the deletion has to go down as well as across.
  TQComPtr<ITQGDSKey> deep = Key("T\\a\\b\\c");
  SetNumber(deep.get(), "n", 1);
  deep.reset();
  TQComPtr<ITQGDSKey> side = Key("T\\a\\d");
  side.reset();
  TQComPtr<ITQGDSKey> t = Key("T");
  EXPECT_EQ(TQGDSDeleteTree(t.get(), "a"), TQ_S_OK);
  ITQGDSKey* gone = nullptr;
  EXPECT_NE(t->GetSubKey("a", &gone), TQ_S_OK);
  // Deleting a tree that is already gone fails, unlike RemoveDescriptor, which accepts an unknown
  // class.
  EXPECT_NE(TQGDSDeleteTree(t.get(), "a"), TQ_S_OK);
  EXPECT_EQ(TQGDSDeleteTree(nullptr, "a"), TQ_E_INVALIDARG);
}

// kBeanA is deployed as a session bean and kBeanB as an entity bean. The typed lookups refuse the
// other kind, while GetDeploymentDescriptor takes either, and the interfaces of its result tell
// which kind it is.
TEST_F(MetaMgr, LookupsByKind) {
  Deploy(kBeanA, "HomeA");
  TQComPtr<ITQEBMetaEntity> e;
  ASSERT_EQ(mgr_->CreateEntityDescriptor(kBeanB, "An entity", nullptr, 0, e.put()), TQ_S_OK);
  EXPECT_EQ(e->SetBeanHomeName("HomeB"), TQ_S_OK);
  EXPECT_EQ(e->Flush(), TQ_S_OK);
  e.reset();
  EXPECT_EQ(CurrentVersionText(kBeanB), "1.1");

  TQComPtr<ITQEBMetaSession> s;
  // The class exists and has a current version, so what makes this lookup fail is the kind alone.
  EXPECT_NE(mgr_->GetSessionDescriptor(kBeanB, 1, nullptr, 0, s.put()), TQ_S_OK);
  EXPECT_EQ(s.get(), nullptr);
  TQComPtr<ITQEBMetaDeployment> d;
  ASSERT_EQ(mgr_->GetDeploymentDescriptor(kBeanB, 1, nullptr, 0, d.put()), TQ_S_OK);
  TQComPtr<ITQEBMetaEntity> asEntity;
  // The general descriptor answers for the entity interface and refuses the session one, so
  // callers can find the kind by asking.
  EXPECT_EQ(TQAs(d.get(), asEntity), TQ_S_OK);
  EXPECT_EQ(TQAs(d.get(), s), TQ_E_NOINTERFACE);
  asEntity.reset();
  d.reset();
  ASSERT_EQ(mgr_->GetEntityDescriptor(kBeanB, 1, nullptr, 0, e.put()), TQ_S_OK);
  e.reset();
  EXPECT_NE(mgr_->GetEntityDescriptor(kBeanA, 1, nullptr, 0, e.put()), TQ_S_OK);
  ASSERT_EQ(mgr_->GetSessionDescriptor(kBeanA, 1, nullptr, 0, s.put()), TQ_S_OK);
  char home[32] = "";
  EXPECT_EQ(s->GetBeanHomeName(home, sizeof home), TQ_S_OK);
  EXPECT_STREQ(home, "HomeA");
  s.reset();

  // The class key keeps the description; null gives "Vanilla Bean".
  EXPECT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 0, nullptr, 0, nullptr), TQ_E_FAIL);
  EXPECT_EQ(mgr_->GetDeploymentDescriptorByString(nullptr, 0, nullptr, 0, d.put()), TQ_E_INVALIDARG);
  EXPECT_EQ(mgr_->CreateSessionDescriptor(kBeanA, nullptr, nullptr, 0, nullptr), TQ_E_INVALIDARG);
  // Unknown class: the store's status.
  EXPECT_NE(mgr_->GetDeploymentDescriptor(kHomeGuid, 0, nullptr, 0, d.put()), TQ_S_OK);
}

TEST_F(MetaMgr, VersionWithoutDescriptorKeys) {
  // The key below a class is named by the major number alone, "4" for version 4.0. This one call
  // creates the class key and an empty version key, so the version can be resolved but there is no
  // descriptor inside it.
  TQComPtr<ITQGDSKey> k = ClassKey(kBeanA, "4");
  k.reset();
  k = ClassKey(kBeanA);
  SetString(k.get(), "CurrentVersion", "4.0");
  k.reset();
  ITQEBMetaAdminInfo* info = nullptr;
  EXPECT_EQ(mgr_->GetAdminInfo(kBeanA, 1, nullptr, 0, &info), TQ_E_FAIL);
  ITQEBMetaDeployment* d = nullptr;
  EXPECT_NE(mgr_->GetDeploymentDescriptor(kBeanA, 1, nullptr, 0, &d), TQ_S_OK);
  // A failed lookup must leave the output null, so that callers have nothing to release.
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(mgr_->GetAdminInfoByString(nullptr, 1, nullptr, 0, &info), TQ_E_INVALIDARG);
}

TEST_F(MetaMgr, VersionTextWithoutPointFailsLookups) {
  Deploy(kBeanA);
  TQComPtr<ITQGDSKey> k = ClassKey(kBeanA);
  // The deployed descriptor under key "1" is untouched. Replacing "1.1" by "1" is enough to make
  // both lookups fail, because the version text is read first and needs a point.
  SetString(k.get(), "CurrentVersion", "1");
  k.reset();
  ITQEBMetaDeployment* d = nullptr;
  EXPECT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 1, nullptr, 0, &d), TQ_E_FAIL);
  ITQEBMetaAdminInfo* info = nullptr;
  EXPECT_EQ(mgr_->GetAdminInfo(kBeanA, 1, nullptr, 0, &info), TQ_E_FAIL);
}

// A cached descriptor is reused as long as its version equals the current one in the store. The
// store is therefore consulted on each lookup, and a changed version text alone is enough to get a
// new object.
TEST_F(MetaMgr, CacheHitsUntilTheVersionChanges) {
  Deploy(kBeanA);
  TQComPtr<ITQEBMetaDeployment> a;
  TQComPtr<ITQEBMetaDeployment> b;
  ASSERT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 0, nullptr, 0, a.put()), TQ_S_OK);
  ASSERT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 0, nullptr, 0, b.put()), TQ_S_OK);
  EXPECT_EQ(a.get(), b.get());
  b.reset();
  // A write and flush raises the version: the next lookup builds anew.
  EXPECT_EQ(a->SetPropertiesName("props"), TQ_S_OK);
  EXPECT_EQ(a->Flush(), TQ_S_OK);
  EXPECT_EQ(CurrentVersionText(kBeanA), "1.2");
  ASSERT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 0, nullptr, 0, b.put()), TQ_S_OK);
  // a is still held here, so its address cannot have been reused for the new descriptor.
  EXPECT_NE(a.get(), b.get());
  TQULONG version = 0;
  EXPECT_EQ(b->GetVersion(&version), TQ_S_OK);
  EXPECT_EQ(version, TQEBVersion(1, 2));
  a.reset();
  // A version written straight into the store, past every descriptor, is
  // seen by the next lookup too.
  TQComPtr<ITQGDSKey> k = ClassKey(kBeanA);
  // The major number stays 1, so the descriptor's keys are still found under "1". What differs
  // from the cached entry is just the minor number, 2 against 7.
  SetString(k.get(), "CurrentVersion", "1.7");
  k.reset();
  ASSERT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 0, nullptr, 0, a.put()), TQ_S_OK);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->GetVersion(&version), TQ_S_OK);
  EXPECT_EQ(version, TQEBVersion(1, 7));
}

// The access mode is part of what a cached descriptor is matched on. Were it not, a read-only
// caller could be handed the writable object and change it.
TEST_F(MetaMgr, ReadOnlyAndWritableLookupsGetTheirOwnDescriptors) {
  Deploy(kBeanA);
  TQComPtr<ITQEBMetaDeployment> ro;
  TQComPtr<ITQEBMetaDeployment> rw;
  TQComPtr<ITQEBMetaDeployment> ro2;
  ASSERT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 1, nullptr, 0, ro.put()), TQ_S_OK);
  ASSERT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 1, nullptr, 0, ro2.put()), TQ_S_OK);
  EXPECT_EQ(ro.get(), ro2.get());
  ASSERT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 0, nullptr, 0, rw.put()), TQ_S_OK);
  EXPECT_NE(ro.get(), rw.get());
  EXPECT_EQ(ro->SetBeanHomeName("X"), TQ_E_FAIL);
  // This change is not flushed, so the version stays 1.1, and the access mode is all that
  // separates the lookups that follow.
  EXPECT_EQ(rw->SetBeanHomeName("X"), TQ_S_OK);
  ro.reset();
  ro2.reset();
  // Asked read-only again, still no writable one.
  ASSERT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 1, nullptr, 0, ro.put()), TQ_S_OK);
  EXPECT_NE(ro.get(), rw.get());
  EXPECT_EQ(ro->SetBeanHomeName("Y"), TQ_E_FAIL);
}

// With room for one descriptor, even rounds ask for kBeanA and odd ones for kBeanB, so a lookup
// finds the other class in the single slot. It has to replace that entry and must not return it.
TEST_F(MetaMgr, CacheOfOneAlternatesClasses) {
  Deploy(kBeanA, "HomeA");
  Deploy(kBeanB, "HomeB");
  ASSERT_EQ(admin_->SetDefaultCacheSize(1), TQ_S_OK);
  TQComPtr<TQEBMetaMgr> mgr(new TQEBMetaMgr(module_.get(), admin_));
  ASSERT_EQ(mgr->CacheSize(), 1u);
  TQComPtr<ITQEBMetaDeployment> previous;
  for (int i = 0; i < 6; ++i) {
    const GUID& g = i % 2 ? kBeanB : kBeanA;
    TQComPtr<ITQEBMetaDeployment> d;
    ASSERT_EQ(mgr->GetDeploymentDescriptor(g, 1, nullptr, 0, d.put()), TQ_S_OK);
    char home[16] = "";
    EXPECT_EQ(d->GetBeanHomeName(home, sizeof home), TQ_S_OK);
    EXPECT_STREQ(home, i % 2 ? "HomeB" : "HomeA");
    // The two numbers start out different, so the comparison below cannot pass if neither call
    // writes its output.
    TQULONG version = 0, current = 1;
    EXPECT_EQ(d->GetVersion(&version), TQ_S_OK);
    EXPECT_EQ(d->GetCurrentVersion(&current), TQ_S_OK);
    EXPECT_EQ(version, current);
    EXPECT_NE(d.get(), previous.get());
    EXPECT_EQ(mgr->CacheCount(), 1u);
    // Keeping the last descriptor alive into the next round prevents its address from being
    // reused, which would make two different objects look equal.
    previous = std::move(d);
  }
}

// Creating a descriptor for a class at 1.1 starts 2.0 in its own subtree, while CurrentVersion
// stays 1.1 until the flush. A second create before that flush clears the unfinished 2.0 and
// begins it afresh, so the flush still ends at 2.1, not 3.1.
TEST_F(MetaMgr, CreatingTwiceBeforeAFlushStartsAgain) {
  Deploy(kBeanA);
  TQComPtr<ITQEBMetaSession> s;
  ASSERT_EQ(mgr_->CreateSessionDescriptor(kBeanA, "Again", nullptr, 0, s.put()), TQ_S_OK);
  // The marker goes into the subtree of the unflushed version and later shows whether that subtree
  // was cleared.
  EXPECT_EQ(s->SetNamedVal("Marker", 5), TQ_S_OK);
  TQULONG version = 0;
  EXPECT_EQ(s->GetVersion(&version), TQ_S_OK);
  EXPECT_EQ(version, TQEBVersion(2, 0));
  s.reset();
  // Lookups still find version 1.
  TQComPtr<ITQEBMetaDeployment> d;
  ASSERT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 1, nullptr, 0, d.put()), TQ_S_OK);
  EXPECT_EQ(d->GetVersion(&version), TQ_S_OK);
  EXPECT_EQ(version, TQEBVersion(1, 1));
  d.reset();

  ASSERT_EQ(mgr_->CreateSessionDescriptor(kBeanA, "Again", nullptr, 0, s.put()), TQ_S_OK);
  // A missing value leaves the output alone, so 123 means not found, while a leftover from the
  // first attempt would give 5.
  TQULONG marker = 123;
  EXPECT_EQ(s->GetNamedVal("Marker", &marker), TQ_S_OK);
  EXPECT_EQ(marker, 123u);  // the first attempt's subtree is gone
  EXPECT_EQ(s->SetBeanHomeName("Second"), TQ_S_OK);
  EXPECT_EQ(s->Flush(), TQ_S_OK);
  s.reset();
  EXPECT_EQ(CurrentVersionText(kBeanA), "2.1");
  // After the flush to 2.1, the key of the previous major version is no longer there.
  ITQGDSKey* old = nullptr;
  TQComPtr<ITQGDSKey> k = ClassKey(kBeanA);
  EXPECT_NE(k->GetSubKey("1", &old), TQ_S_OK);
}

TEST_F(MetaMgr, RemoveDescriptor) {
  // Removing a class the store does not know counts as success.
  EXPECT_EQ(mgr_->RemoveDescriptor(kHomeGuid, nullptr, 0), TQ_S_OK);
  Deploy(kBeanA);
  // The ClassImp entry is made by hand, so that its absence at the end shows that the removal
  // covers that key as well as the class definition.
  TQComPtr<ITQGDSKey> imp = Key(std::string(kClassImpKey) + "\\" + GuidText(kBeanA));
  imp.reset();
  TQComPtr<ITQEBMetaDeployment> d;
  // The lookup comes before the removal to put a descriptor into the cache. The lookup after it
  // has to fail all the same.
  ASSERT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 1, nullptr, 0, d.put()), TQ_S_OK);
  d.reset();
  EXPECT_EQ(mgr_->RemoveDescriptor(kBeanA, nullptr, 0), TQ_S_OK);
  EXPECT_NE(mgr_->GetDeploymentDescriptor(kBeanA, 1, nullptr, 0, d.put()), TQ_S_OK);
  TQComPtr<ITQGDSKey> classImp = Key(kClassImpKey);
  ITQGDSKey* gone = nullptr;
  EXPECT_NE(classImp->GetSubKey(GuidText(kBeanA).c_str(), &gone), TQ_S_OK);
}

// Class, access mode and version 1.1 are the same before and after, so comparing them cannot
// reveal that the entry is outdated. The removal itself has to make the cache forget the class.
TEST_F(MetaMgr, RedeployAfterRemoveIsNotServedFromTheCache) {
  Deploy(kBeanA, "First");
  TQComPtr<ITQEBMetaDeployment> before;
  ASSERT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 1, nullptr, 0, before.put()), TQ_S_OK);
  char c = 0;
  EXPECT_NE(before->GetIsReentrant(&c), TQ_S_OK);
  EXPECT_EQ(mgr_->RemoveDescriptor(kBeanA, nullptr, 0), TQ_S_OK);
  Deploy(kBeanA, "Second");  // version 1.1 again
  TQComPtr<ITQEBMetaDeployment> after;
  ASSERT_EQ(mgr_->GetDeploymentDescriptor(kBeanA, 1, nullptr, 0, after.put()), TQ_S_OK);
  // The old descriptor is still referenced, so a different address proves a newly built object.
  EXPECT_NE(before.get(), after.get());
  char home[16] = "";
  EXPECT_EQ(after->GetBeanHomeName(home, sizeof home), TQ_S_OK);
  EXPECT_STREQ(home, "Second");
}

TEST_F(MetaMgr, AdminInfoAndNameRoot) {
  // The home name is itself a GUID text here, and GetGUID of the summary returns that GUID, not
  // the one of the bean class.
  Deploy(kBeanA, GuidText(kHomeGuid).c_str());
  TQComPtr<ITQEBMetaAdminInfo> info;
  ASSERT_EQ(mgr_->GetAdminInfo(kBeanA, 1, nullptr, 0, info.put()), TQ_S_OK);
  GUID g{};
  EXPECT_EQ(info->GetGUID(&g), TQ_S_OK);
  EXPECT_EQ(g, kHomeGuid);
  // The summary reports version 0.0 although the class is at 1.1. Starting from 9 shows that both
  // outputs are really written.
  TQULONG major = 9, minor = 9;
  EXPECT_EQ(info->GetVersion(&major, &minor), TQ_S_OK);
  EXPECT_EQ(major, 0u);
  EXPECT_EQ(minor, 0u);
  char enabled = 0;
  EXPECT_EQ(info->GetIsEnabled(&enabled), TQ_S_OK);
  EXPECT_EQ(enabled, 1);
  info.reset();

  TQComPtr<ITQGDSKey> names;
  // The name root is looked up and not created: the call fails until EJB-Components exists below
  // the product key.
  EXPECT_NE(mgr_->GetNameRoot(nullptr, 0, names.put()), TQ_S_OK);
  EXPECT_EQ(names.get(), nullptr);
  TQComPtr<ITQGDSKey> made;
  ASSERT_EQ(product_->CreateSubKey("EJB-Components", "", 0, made.put()), TQ_S_OK);
  made.reset();
  EXPECT_EQ(mgr_->GetNameRoot(nullptr, 0, names.put()), TQ_S_OK);
  ASSERT_NE(names.get(), nullptr);
  names.reset();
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
    TQComPtr<ITQGDSKey> gds = ClassKey(kBeanA, "GDS");
    SetNumber(gds.get(), c.name, c.data);
    char local = 7;
    // The log is emptied for each case, so the count of 1 below belongs to this name alone.
    log_->Reset();
    EXPECT_EQ(mgr_->IsAvailableLocally(kBeanA, &local), TQ_S_OK);
    EXPECT_EQ(local, c.local);
    if (std::strchr(c.name, ':') == nullptr) {
      EXPECT_EQ(Logged("without a ':'"), 1);
    }
    TQComPtr<ITQGDSKey> k = ClassKey(kBeanA);
    // The GDS key is deleted after each case, so that an earlier local entry cannot decide the
    // answer of the next one.
    EXPECT_EQ(TQGDSDeleteTree(k.get(), "GDS"), TQ_S_OK);
  }
  // The main engine's own address and port.
  const TQULONG mainHost = TQGetMainEngineHost(), mainPort = TQGetMainEnginePort();
  const TQUSHORT mainNumber = TQGetMainEngineNumber(), thisNumber = TQGetThisEngineNumber();
  const TQULONG thisHost = TQGetThisEngineHost(), thisPort = TQGetThisEnginePort();
  in_addr addr{};
  inet_pton(AF_INET, "10.1.2.3", &addr);
  // The address is passed as inet_pton leaves it, in network byte order, while the port is a plain
  // 80. Number, address and port come first for the main engine and then for this one.
  TQSetEngineValues(1, addr.s_addr, 80, 1, addr.s_addr, 80);
  // Host and port both have to match: port 80 is the main engine's own, while 81 on the same
  // address is another server.
  for (const auto& [name, want] : {std::pair{"10.1.2.3:80", 1}, std::pair{"10.1.2.3:81", 0}}) {
    TQComPtr<ITQGDSKey> gds = ClassKey(kBeanA, "GDS");
    SetNumber(gds.get(), name, 1);
    char local = 7;
    EXPECT_EQ(mgr_->IsAvailableLocally(kBeanA, &local), TQ_S_OK);
    EXPECT_EQ(local, want) << name;
    TQComPtr<ITQGDSKey> k = ClassKey(kBeanA);
    EXPECT_EQ(TQGDSDeleteTree(k.get(), "GDS"), TQ_S_OK);
  }
  TQSetEngineValues(mainNumber, mainHost, mainPort, thisNumber, thisHost, thisPort);
  char local = 0;
  EXPECT_NE(mgr_->IsAvailableLocally(kBeanB, &local), TQ_S_OK);
  EXPECT_EQ(mgr_->IsAvailableLocally(kBeanA, nullptr), TQ_E_INVALIDARG);
}

// A method is classified by its encoded name, written as name, result and arguments joined by
// double underscores, together with the kind of object id. The same name can therefore get
// different answers on a home and on a bean.
TEST_F(MetaMgr, MethodClassification) {
  TQComPtr<ITQEBMetaMethodInfo> info;
  ASSERT_EQ(TQContextGet(ctx_->AsObject(), "IID_ITQEBMetaMethodInfo", info.put()), TQ_S_OK);
  TQComPtr<TQEBStoreMgr> store(new TQEBStoreMgr(module_.get()));
  TQComPtr<ITQEBObjectId> home;
  TQComPtr<ITQEBObjectId> bean;
  // The two ids belong to the same class and differ in kind, so that is what changes the answer
  // between them.
  ASSERT_EQ(store->CreateHomeId(kBeanA, 0, 0, home.put()), TQ_S_OK);
  ASSERT_EQ(store->CreateStatelessBeanId(kBeanA, 0, 0, bean.put()), TQ_S_OK);
  using Op = TQSTATUS (ITQEBMetaMethodInfo::*)(ITQEBObjectId*, const char*, char*);
  struct Case {
    Op op;
    bool onHome;
    const char* method;
    char answer;
  };
  // On a bean, remove takes no argument; on a home, it takes an object, and the other pairings
  // answer 0. Create and finder methods are recognised by how the name begins and just on a home,
  // so "createIt" counts while "creat" is too short.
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
    // 9 is neither answer, so a call that returns TQ_S_OK without writing is noticed. A method
    // that does not match is not an error: the status stays TQ_S_OK and the answer is 0.
    char out = 9;
    EXPECT_EQ((info.get()->*c.op)(c.onHome ? home.get() : bean.get(), c.method, &out), TQ_S_OK) << c.method;
    EXPECT_EQ(out, c.answer) << c.method << (c.onHome ? " on home" : " on bean");
  }
  char out = 0;
  EXPECT_EQ(info->IsEJBHome(home.get(), nullptr, &out), TQ_E_INVALIDARG);
  EXPECT_EQ(info->IsEJBHome(nullptr, "x", &out), TQ_E_INVALIDARG);
}

TEST_F(MetaMgr, InitRegistersFourObjectsAndTermFails) {
  for (const char* name :
       {"IID_ITQEBMetaAdmin", "IID_ITQEBMetaMgr", "IID_ITQEBMetaMethodInfo", "IID_ITQEBMetaToolHelp"}) {
    TQComPtr<ITQObject> o;
    EXPECT_EQ(ctx_->GetObject(name, 0, 0, 0, o.put(), nullptr), TQ_S_OK) << name;
  }
  EXPECT_EQ(TQEBMetaInit(nullptr, &mgr_, &admin_), TQ_E_INVALIDARG);
  EXPECT_EQ(TQEBMetaTerm(), TQ_E_FAIL);
  TQEBMetaCshEl el;
  // The length includes the terminator: "{short}" is 7 characters plus one, while a GUID text
  // comes to 39.
  EXPECT_EQ(el.SetKey("{short}", 8), TQ_E_INVALIDARG);
  const std::string text = GuidText(kBeanA);
  EXPECT_EQ(el.SetKey(text.c_str(), 39), TQ_S_OK);
}

}  // namespace
}  // namespace ebtest
