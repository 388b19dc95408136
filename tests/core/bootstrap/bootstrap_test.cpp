// The context bootstrap and module loading, end to end: a temporary install
// root with a generated registry file and the real binder, store, context,
// thread and event module libraries.  Each test runs in its own process, as
// a host bootstraps once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bootmod.h"
#include "installroot.h"
#include "testsupport.h"
#include "tqbinder.h"
#include "tqbootstrap.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqgds.h"
#include "tqthread.h"

namespace {

const char kCurrent[] = "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0";
// A class no registry knows.
const GUID kUnknown{0x7E57DEAD, 0x5154, 0x11D0, {0x80, 0x24, 0, 0, 0, 0, 0, 1}};

std::vector<tqtest::RegisteredClass> Classes() {
  auto c = tqtest::RuntimeClasses();
  c.push_back({TQTEST_BOOTMOD_CLSID, "Test Boot Module", "tqtestbootmod"});
  return c;
}

bool Registered(ITQContext* ctx, const char* name) {
  TQComPtr<ITQObject> o;
  TQSTATUS st = ctx->GetObject(name, 0, 0, 0, o.put(), nullptr);
  return st == TQ_S_OK && o.get() != nullptr;
}

class Bootstrap : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> none;  // engine configuration without host modules
    root_ = std::make_unique<tqtest::TempInstallRoot>(Classes(), &none);
    ASSERT_TRUE(root_->Ok());
    root_->Use();
  }
  void TearDown() override { ctx_.reset(); }
  // The built binder library itself (the same file as the root's lib/), so
  // that leak reports made after the root is removed still name its code.
  std::string Binder() { return tqtest::LibPath("binder"); }
  // Bootstraps and returns the status; standard output is kept in out_.
  TQSTATUS Init(const char* engine, const GUID* nls = &CLSID_TQModuleNLS_Basic, std::string binder = "") {
    if (binder.empty()) binder = Binder();
    testing::internal::CaptureStdout();
    TQSTATUS st = TQContextInit(kCurrent, engine, nullptr, binder.c_str(), &CLSID_TQModuleBinder_Basic,
                                &CLSID_TQModuleContext_Basic, &CLSID_TQModuleGDS_Basic, nls, ctx_.put());
    out_ = testing::internal::GetCapturedStdout();
    return st;
  }

  std::unique_ptr<tqtest::TempInstallRoot> root_;
  TQComPtr<ITQContext> ctx_;
  std::string out_;
};

TEST_F(Bootstrap, StartsTheContextAndLoadsModules) {
  // No NLS module is registered: the bootstrap says so and goes on.
  ASSERT_EQ(Init("1"), TQ_S_OK);
  ASSERT_NE(ctx_.get(), nullptr);
  EXPECT_NE(out_.find(TQBOOT_MSG_NO_NLS), std::string::npos) << out_;

  for (const char* name :
       {"IID_ITQModuleBinder_Local", "IID_ITQBinder_Local", "IID_ITQModuleBinder", "IID_ITQBinder",
        "IID_ITQModuleGDS", TQ_CTX_KEY_ROOT, TQ_CTX_KEY_CURRENT, TQ_CTX_KEY_CURRENT_ENGINE}) {
    EXPECT_TRUE(Registered(ctx_.get(), name)) << name;
  }
  TQComPtr<ITQBinder> b;
  EXPECT_EQ(TQContextGet(ctx_.get(), "IID_ITQBinder", b.put()), TQ_S_OK);
  b.reset();
  TQComPtr<ITQModuleBinder> mb;
  EXPECT_EQ(TQContextGet(ctx_.get(), "IID_ITQModuleBinder_Local", mb.put()), TQ_S_OK);
  mb.reset();

  // The product root key and the engine values of the registry.
  TQComPtr<ITQGDSKey> key;
  ASSERT_EQ(TQContextGet(ctx_.get(), TQ_CTX_KEY_CURRENT_ENGINE, key.put()), TQ_S_OK);
  char host[64];
  TQULONG type = 0, length = sizeof host;
  EXPECT_EQ(key->GetValue("Host", &type, reinterpret_cast<unsigned char*>(host), &length), TQ_S_OK);
  EXPECT_STREQ(host, "127.0.0.1");
  key.reset();
  const TQULONG loopback = TQHostStringToINET("127.0.0.1");
  EXPECT_EQ(TQGetThisEngineNumber(), 1);
  EXPECT_EQ(TQGetThisEngineHost(), loopback);
  EXPECT_EQ(TQGetThisEnginePort(), 10818u);
  EXPECT_EQ(TQGetMainEngineNumber(), 1);
  EXPECT_EQ(TQGetMainEngineHost(), loopback);
  EXPECT_EQ(TQGetMainEnginePort(), 10818u);

  // The runtime modules, by class identifier.
  TQComPtr<ITQObject> threads;
  EXPECT_EQ(TQContextLoadModule(ctx_.get(), CLSID_TQModuleThread_Basic, 0, 0, threads.put()), TQ_S_OK);
  ASSERT_NE(threads.get(), nullptr);
  threads.reset();
  EXPECT_EQ(TQContextLoadModule(ctx_.get(), CLSID_TQModuleEvent_Basic, 0x10000, 0, nullptr), TQ_S_OK);
  EXPECT_TRUE(Registered(ctx_.get(), "IID_ITQModuleThread"));
  EXPECT_TRUE(Registered(ctx_.get(), "IID_ITQEventMgr"));

  // A module is handed out after exactly one Init, which registered it.
  TQComPtr<ITQObject> obj;
  ASSERT_EQ(TQContextLoadModule(ctx_.get(), CLSID_TQTestBootModule, 0, 0, obj.put()), TQ_S_OK);
  ASSERT_NE(obj.get(), nullptr);
  TQComPtr<ITQTestBootModule> m;
  ASSERT_EQ(obj->QueryInterface(IID_ITQTestBootModule, m.put_void()), TQ_S_OK);
  TQULONG inits = 0;
  m->InitCount(&inits);
  EXPECT_EQ(inits, 1u);
  TQComPtr<ITQTestBootModule> registered;
  ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQTestBootModule", registered.put()), TQ_S_OK);
  EXPECT_EQ(registered.get(), m.get());
  registered.reset();
  m.reset();
  obj.reset();

  // Without an out-pointer the module is still initialised.
  ASSERT_EQ(TQContextLoadModule(ctx_.get(), CLSID_TQTestBootModule, 0, 0, nullptr), TQ_S_OK);
  ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQTestBootModule", registered.put()), TQ_S_OK);
  registered->InitCount(&inits);
  EXPECT_EQ(inits, 1u);
}

// A second bootstrap in one process, over another root: each context holds
// the store of its own root, the first one included.
TEST_F(Bootstrap, EveryContextHoldsTheStoreOfItsOwnRoot) {
  ASSERT_EQ(Init("1"), TQ_S_OK);
  TQComPtr<ITQContext> first = std::move(ctx_);
  std::vector<std::string> none;
  tqtest::TempInstallRoot other(Classes(), &none);
  ASSERT_TRUE(other.Ok());
  other.Use();
  ASSERT_EQ(Init("1"), TQ_S_OK);
  ASSERT_NE(ctx_.get(), nullptr);
  // A value written through each context's store lands in its root's file.
  for (auto [ctx, text] : {std::pair{first.get(), "first"}, std::pair{ctx_.get(), "second"}}) {
    SCOPED_TRACE(text);
    TQComPtr<ITQModuleGDS> store;
    ASSERT_EQ(TQContextGet(ctx, "IID_ITQModuleGDS", store.put()), TQ_S_OK);
    ASSERT_TRUE(store);
    TQComPtr<ITQGDSKey> root, key;
    ASSERT_EQ(store->GetLocalRoot(root.put()), TQ_S_OK);
    ASSERT_EQ(root->CreateSubKey("SOFTWARE\\BootTest", "", 0, key.put()), TQ_S_OK);
    ASSERT_EQ(
        key->SetValue("Which", 1, reinterpret_cast<const unsigned char*>(text), TQULONG(std::strlen(text) + 1)),
        TQ_S_OK);
  }
  EXPECT_NE(root_->ReadRegDat().find("first"), std::string::npos);
  EXPECT_EQ(root_->ReadRegDat().find("second"), std::string::npos);
  EXPECT_NE(other.ReadRegDat().find("second"), std::string::npos);
  EXPECT_EQ(other.ReadRegDat().find("first"), std::string::npos);
  ctx_.reset();
}

TEST_F(Bootstrap, LoadModuleFailures) {
  ASSERT_EQ(Init("1"), TQ_S_OK);
  ITQObject* obj = reinterpret_cast<ITQObject*>(0x1);
  // A class the registry does not know: the binder's status, nothing out.
  TQSTATUS st = TQContextLoadModule(ctx_.get(), kUnknown, 0, 0, &obj);
  EXPECT_NE(st, TQ_S_OK);
  EXPECT_EQ(st & 0xFFFF0000u, TQ_FACILITY_BINDER);
  EXPECT_EQ(obj, nullptr);
  // A bound object that is not a module.
  obj = reinterpret_cast<ITQObject*>(0x1);
  EXPECT_EQ(TQContextLoadModule(ctx_.get(), CLSID_TQMalloc_Basic, 0, 0, &obj), TQ_E_NOINTERFACE);
  EXPECT_EQ(obj, nullptr);
  // No context; a context without a binder.
  obj = reinterpret_cast<ITQObject*>(0x1);
  EXPECT_EQ(TQContextLoadModule(nullptr, CLSID_TQTestBootModule, 0, 0, &obj), TQ_E_FAIL);
  EXPECT_EQ(obj, nullptr);
  TQComPtr<ITQModuleContext> mc;
  TQComPtr<ITQObject> loaded;
  ASSERT_EQ(TQContextLoadModule(ctx_.get(), CLSID_TQModuleContext_Basic, 0, 0, loaded.put()), TQ_S_OK);
  ASSERT_EQ(loaded->QueryInterface(IID_ITQModuleContext, mc.put_void()), TQ_S_OK);
  loaded.reset();
  TQComPtr<ITQObject> bare;
  ASSERT_EQ(mc->CreateContext(bare.put()), TQ_S_OK);
  mc.reset();
  EXPECT_EQ(TQContextLoadModule(bare.get(), CLSID_TQTestBootModule, 0, 0, &obj), TQ_E_NOCLASS);
  EXPECT_EQ(obj, nullptr);
}

TEST_F(Bootstrap, NullEngineNumberRegistersNoEngineKey) {
  ASSERT_EQ(Init(nullptr), TQ_S_OK);
  EXPECT_FALSE(Registered(ctx_.get(), TQ_CTX_KEY_CURRENT_ENGINE));
  EXPECT_TRUE(Registered(ctx_.get(), TQ_CTX_KEY_CURRENT));
  EXPECT_EQ(TQGetThisEngineNumber(), 0);
  EXPECT_EQ(TQGetThisEngineHost(), 0u);
  EXPECT_EQ(TQGetThisEnginePort(), 0u);
  // The main engine is still read.
  EXPECT_EQ(TQGetMainEngineNumber(), 1);
  EXPECT_EQ(TQGetMainEnginePort(), 10818u);
}

TEST_F(Bootstrap, NoMainEngineLeavesItsValuesAtZero) {
  std::string text = root_->ReadRegDat();
  const std::string main = "0\tMain\t1\t1\n";
  ASSERT_NE(text.find(main), std::string::npos);
  text.erase(text.find(main), main.size());
  root_->WriteRegDat(text);
  ASSERT_EQ(Init("1"), TQ_S_OK);
  EXPECT_EQ(TQGetMainEngineNumber(), 0);
  EXPECT_EQ(TQGetMainEngineHost(), 0u);
  EXPECT_EQ(TQGetMainEnginePort(), 0u);
  EXPECT_EQ(TQGetThisEngineNumber(), 1);
  EXPECT_EQ(TQGetThisEnginePort(), 10818u);
}

TEST_F(Bootstrap, MissingBinderLibrary) {
  EXPECT_EQ(Init("1", &CLSID_TQModuleNLS_Basic, root_->Dir() + "/lib/libnosuchbinder.so"), TQ_E_NOCLASS);
  EXPECT_EQ(ctx_.get(), nullptr);
  EXPECT_NE(out_.find(TQBOOT_MSG_BINDINIT_FAILED), std::string::npos) << out_;
  // The loader's error, for the operation that failed.
  EXPECT_NE(out_.find("LoadLibrary"), std::string::npos) << out_;
  EXPECT_NE(out_.find("libnosuchbinder.so"), std::string::npos) << out_;
  // The engine number was kept before anything failed.
  EXPECT_EQ(TQGetThisEngineNumber(), 1);
}

TEST_F(Bootstrap, RegistryWithoutTheBinderClass) {
  // The store opens, but the binder class cannot be bound through it.
  std::string text = root_->ReadRegDat();
  std::size_t at;
  while ((at = text.find("{91F29600-16E1-11CF-96C8-0020AFED9A65}")) != std::string::npos) text.replace(at, 1, "(");
  root_->WriteRegDat(text);
  EXPECT_EQ(Init("1"), TQ_E_BIND_NOCLASSDEF);
  EXPECT_EQ(ctx_.get(), nullptr);
  EXPECT_NE(out_.find(TQBOOT_MSG_BINDBASIC_FAILED), std::string::npos) << out_;
  EXPECT_NE(out_.find(TQBOOT_MSG_BINDINIT_FAILED), std::string::npos) << out_;
}

TEST_F(Bootstrap, NLSModuleThatFailsToStartStillHandsOutTheContext) {
  // A class that binds but does not answer ITQModuleNLS.
  TQSTATUS st = Init("1", &CLSID_TQTestBootModule);
  EXPECT_EQ(st, TQ_E_NOINTERFACE);
  ASSERT_NE(ctx_.get(), nullptr);  // the caller's to release (TearDown)
  EXPECT_EQ(out_.find(TQBOOT_MSG_NO_NLS), std::string::npos);
  EXPECT_TRUE(Registered(ctx_.get(), "IID_ITQBinder"));
}

TEST_F(Bootstrap, BindInitArguments) {
  TQComPtr<ITQModuleGDS> store;
  ASSERT_EQ(TQModuleGDSBasic(store.put()), TQ_S_OK);
  ITQObject* b = reinterpret_cast<ITQObject*>(0x1);
  ITQObject* mb = reinterpret_cast<ITQObject*>(0x1);
  EXPECT_EQ(TQBindInit(store.get(), nullptr, Binder().c_str(), &CLSID_TQModuleBinder_Basic, &b, nullptr),
            TQ_E_POINTER);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(TQBindInit(store.get(), nullptr, "", &CLSID_TQModuleBinder_Basic, &b, &mb), TQ_E_NOCLASS);
  EXPECT_EQ(mb, nullptr);
  // A library without TQBindBasic.
  testing::internal::CaptureStdout();
  std::string other = tqtest::LibPath("tqtestbootmod");
  EXPECT_EQ(TQBindInit(store.get(), nullptr, other.c_str(), &CLSID_TQModuleBinder_Basic, &b, &mb), TQ_E_NOCLASS);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("GetProcAddress"), std::string::npos) << out;
  // A binder class the registry does not know.
  testing::internal::CaptureStdout();
  EXPECT_NE(TQBindInit(store.get(), nullptr, Binder().c_str(), &kUnknown, &b, &mb), TQ_S_OK);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(TQBOOT_MSG_BINDBASIC_FAILED), std::string::npos) << out;
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(mb, nullptr);
  // Both phases of a good one.
  TQComPtr<ITQObject> good, goodMb;
  ASSERT_EQ(
      TQBindInit(store.get(), nullptr, Binder().c_str(), &CLSID_TQModuleBinder_Basic, good.put(), goodMb.put()),
      TQ_S_OK);
  TQComPtr<ITQBinder> binder;
  EXPECT_EQ(good->QueryInterface(IID_ITQBinder, binder.put_void()), TQ_S_OK);
  TQComPtr<ITQObject> obj;
  EXPECT_EQ(binder->Bind(CLSID_TQTestBootModule, 0x10000, 0, nullptr, obj.put()), TQ_S_OK);
}

}  // namespace
