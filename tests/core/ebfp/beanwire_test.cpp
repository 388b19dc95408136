// libbeanwire as a host uses it: its entry points opened with dlopen, and
// the remote-invocation module bound by class identifier through the real
// binder into a bootstrapped context, after the container module and the
// test module library (bridge and security fakes) bound the same way.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "beanfakes.h"
#include "fakes.h"
#include "installroot.h"
#include "testbeans.h"
#include "testsupport.h"
#include "tqbinder.h"
#include "tqbootstrap.h"
#include "tqeb.h"
#include "tqebxptr.h"
#include "tqeventlog.h"
#include "tqiids.h"
#include "tqstatus.h"

namespace {

using GetClassObject = TQSTATUS (*)(const GUID&, const GUID&, void**);
using Counter = TQULONG (*)();

TEST(BeanWireLibrary, EntryPointsAndExportedIdentifiers) {
  void* lib = dlopen(tqtest::LibPath("beanwire").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto canUnload = reinterpret_cast<Counter>(dlsym(lib, "TQDllCanUnload"));
  auto lockDec = reinterpret_cast<Counter>(dlsym(lib, "TQDllLockDec"));
  ASSERT_NE(canUnload, nullptr);
  ASSERT_NE(lockDec, nullptr);
  for (const char* name : {"DllCanUnloadNow", "TQDllLockInc"}) EXPECT_NE(dlsym(lib, name), nullptr) << name;

  // Both class identifiers are data of the library, 16 bytes in the order written.
  const struct {
    const char* name;
    const GUID& value;
  } data[] = {{"TQFPModuleGUID", TQFPModuleGUID}, {"TQEBBootGUID", TQEBBootGUID}};
  for (const auto& d : data) {
    auto* exported = static_cast<const GUID*>(dlsym(lib, d.name));
    ASSERT_NE(exported, nullptr) << d.name;
    EXPECT_EQ(*exported, d.value) << d.name;
  }

  for (const char* name : {"DllGetClassObject", "TQDllGetClassFactory"}) {
    auto entry = reinterpret_cast<GetClassObject>(dlsym(lib, name));
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry(TQFPModuleGUID, IID_IClassFactory, nullptr), TQ_E_INVALIDARG) << name;
    // Another class: no factory is made, so no lock is taken.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(entry(TQEBModuleGUID, IID_IClassFactory, &out), TQ_E_FAIL) << name;
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(canUnload(), 0u) << name;
    // The factory's own answer for an interface it lacks; the entry's lock stays.
    EXPECT_EQ(entry(TQFPModuleGUID, IID_ITQModule, &out), TQ_E_NOIFACE_ALT) << name;
    EXPECT_EQ(canUnload(), 1u) << name;
    lockDec();

    IClassFactory* cf = nullptr;
    ASSERT_EQ(entry(TQFPModuleGUID, IID_IClassFactory, reinterpret_cast<void**>(&cf)), TQ_S_OK) << name;
    void* p = nullptr;
    for (const GUID* iid : {&IID_IUnknown, &IID_ITQObject, &IID_ITQObjectFactory, &IID_IClassFactory}) {
      ASSERT_EQ(cf->QueryInterface(*iid, &p), TQ_S_OK);
      EXPECT_EQ(p, static_cast<void*>(cf));
      cf->Release();
    }
    EXPECT_EQ(cf->QueryInterface(IID_ITQModule, &p), TQ_E_NOIFACE_ALT);
    EXPECT_EQ(cf->QueryInterface(IID_IUnknown, nullptr), TQ_E_INVALIDARG);
    EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITQModule, nullptr), TQ_E_INVALIDARG);
    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(cf->CreateInstance(cf, IID_ITQModule, &p), TQ_E_INVALIDARG);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITQFPXAMgr, &p), TQ_E_NOIFACE_ALT);
    ITQModule* module = nullptr;
    ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQModule, reinterpret_cast<void**>(&module)), TQ_S_OK);
    ITQEventLogClient* client = nullptr;
    ASSERT_EQ(module->QueryInterface(IID_ITQEventLogClient, reinterpret_cast<void**>(&client)), TQ_S_OK);
    client->Release();
    EXPECT_EQ(module->QueryInterface(IID_ITQFPXAMgr, &p), TQ_E_NOIFACE_ALT);
    EXPECT_EQ(module->QueryInterface(IID_ITQObject, nullptr), TQ_E_INVALIDARG);
    // LockServer never takes the count below 0.
    EXPECT_EQ(cf->LockServer(1), TQ_S_OK);
    EXPECT_EQ(cf->LockServer(0), TQ_S_OK);
    module->Release();
    cf->Release();
    EXPECT_EQ(canUnload(), 1u) << "the entry point's lock is the caller's";
    lockDec();
    EXPECT_EQ(canUnload(), 0u);
    lockDec();
    EXPECT_EQ(canUnload(), 0u);
  }
  dlclose(lib);
}

// The names the remote-invocation module's first Init registers.
const std::vector<std::string> kManagers = {"IID_ITQFPSkelMgr", "IID_ITQFPStubMgr", "IID_ITQFPXAMgr"};

class BeanWire : public ::testing::Test {
 protected:
  void SetUp() override {
    auto classes = tqtest::RuntimeClasses();
    classes.push_back({"{BE5CFDE0-CD9E-11D1-94AA-0060083A5082}", "Module EB Basic", "beancore"});
    classes.push_back({"{446FA360-CD80-11D1-94AA-0060083A5082}", "Module EB Fastpath", "beanwire"});
    classes.push_back({tqtest::kTestBeansModuleText, "Module EB Test Fakes", "tqtestbeans"});
    std::vector<std::string> none;
    root_ = std::make_unique<tqtest::TempInstallRoot>(classes, &none);
    ASSERT_TRUE(root_->Ok());
    auto* nls = new tqtest::FakeNLS();
    root_->Use();
    testing::internal::CaptureStdout();
    TQContextInit("SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0", "1", nullptr,
                  tqtest::LibPath("binder").c_str(), &CLSID_TQModuleBinder_Basic, &CLSID_TQModuleContext_Basic,
                  &CLSID_TQModuleGDS_Basic, &CLSID_TQModuleNLS_Basic, &ctx_);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(ctx_, nullptr);
    nls->Init(ctx_);
    nls->Release();
    log_ = new tqtest::CaptureLog;
    Put("IID_ITQEventLog", log_->AsObject());
    threads_ = tqtest::NewIdleThreadModule();
    Put("IID_ITQModuleThread", threads_);
    fakes_ = Bind(tqtest::kTestBeansModuleGUID);
    ASSERT_NE(fakes_, nullptr);
    ASSERT_EQ(fakes_->Init(ctx_), TQ_S_OK);
  }

  void TearDown() override {
    // Transport 0 holds the transport manager itself; empty the slot so that
    // the manager can go.
    ITQEBTransportMgr* transport = nullptr;
    if (ctx_ != nullptr && TQContextGet(ctx_, "IID_ITQEBTransportMgr", &transport) == TQ_S_OK) {
      transport->Unregister(0, nullptr);
      transport->Release();
    }
    if (container_ != nullptr) container_->Uninit(nullptr);
    tq_release(container_);
    if (fakes_ != nullptr) fakes_->Uninit(nullptr);
    tq_release(fakes_);
    tq_release(threads_);
    tq_release(log_);
    tq_release(ctx_);
  }

  void Put(const char* name, ITQObject* object) { ctx_->SetObject(name, 0, 0, 0, object, nullptr, nullptr, 0); }
  // The object registered under the name (the context keeps it), or null.
  ITQObject* Get(const std::string& name) {
    ITQObject* o = nullptr;
    if (ctx_->GetObject(name.c_str(), 0, 0, 0, &o, nullptr) != TQ_S_OK) return nullptr;
    o->Release();
    return o;
  }

  // A module bound by class identifier through the context's binder.
  ITQModule* Bind(const GUID& clsid) {
    ITQBinder* binder = nullptr;
    EXPECT_EQ(TQContextGetObject(ctx_, "IID_ITQBinder", IID_ITQBinder, reinterpret_cast<void**>(&binder)), TQ_S_OK);
    if (binder == nullptr) return nullptr;
    ITQObject* obj = nullptr;
    EXPECT_EQ(binder->Bind(clsid, 0x10000, 0, nullptr, &obj), TQ_S_OK);
    binder->Release();
    ITQModule* module = nullptr;
    if (obj != nullptr) {
      EXPECT_EQ(obj->QueryInterface(IID_ITQModule, reinterpret_cast<void**>(&module)), TQ_S_OK);
      obj->Release();
    }
    return module;
  }

  void StartContainer() {
    container_ = Bind(TQEBModuleGUID);
    ASSERT_NE(container_, nullptr);
    ASSERT_EQ(container_->Init(ctx_), TQ_S_OK);
  }

  char Transport0() {
    ITQEBTransportMgr* transport = nullptr;
    EXPECT_EQ(TQContextGet(ctx_, "IID_ITQEBTransportMgr", &transport), TQ_S_OK);
    if (transport == nullptr) return -1;
    char registered = -1;
    EXPECT_EQ(transport->IsRegistered(0, &registered), TQ_S_OK);
    transport->Release();
    return registered;
  }

  std::unique_ptr<tqtest::TempInstallRoot> root_;
  ITQContext* ctx_ = nullptr;
  tqtest::CaptureLog* log_ = nullptr;
  ITQModuleThread* threads_ = nullptr;
  ITQModule* fakes_ = nullptr;
  ITQModule* container_ = nullptr;
};

TEST_F(BeanWire, TestModuleRegistersTheBridgeAndSecurityNames) {
  for (const char* name : {"IID_ITQEBBinder", "IID_ITQModulePrincipal", "IID_ITQPrincipalFactory",
                           "IID_ITQPrincipalMgr", "IID_ITQModuleACL", "IID_ITQACLDomain_general",
                           "IID_ITQACLDomainMgr"}) {
    EXPECT_NE(Get(name), nullptr) << name;
  }
}

TEST_F(BeanWire, InitPublishesTheManagersAndTransportZero) {
  StartContainer();
  ASSERT_EQ(Transport0(), 0);
  ITQModule* wire = Bind(TQFPModuleGUID);
  ASSERT_NE(wire, nullptr);
  ASSERT_EQ(wire->Init(ctx_), TQ_S_OK);
  std::vector<ITQObject*> first;
  for (const auto& name : kManagers) {
    first.push_back(Get(name));
    EXPECT_NE(first.back(), nullptr) << name;
  }
  EXPECT_EQ(Transport0(), 1);
  // The slot holds the transport manager's own face.
  ITQEBTransportMgr* transport = nullptr;
  ASSERT_EQ(TQContextGet(ctx_, "IID_ITQEBTransportMgr", &transport), TQ_S_OK);
  ITQObject* slot = nullptr;
  ASSERT_EQ(transport->Lookup(0, &slot), TQ_S_OK);
  EXPECT_EQ(slot, Get("IID_ITQEBTransportMgr"));
  tq_release(slot);
  transport->Release();

  // A nested Init makes nothing new; one Init and two Uninit calls leave the
  // count at 0, so the next Init makes the managers afresh.
  ASSERT_EQ(wire->Init(ctx_), TQ_S_OK);
  for (size_t i = 0; i < kManagers.size(); ++i) EXPECT_EQ(Get(kManagers[i]), first[i]) << kManagers[i];
  EXPECT_EQ(wire->Uninit(nullptr), TQ_S_OK);
  EXPECT_EQ(wire->Uninit(nullptr), TQ_S_OK);
  EXPECT_EQ(wire->Uninit(nullptr), TQ_S_OK);
  for (const auto& name : kManagers) EXPECT_NE(Get(name), nullptr) << name << ": nothing is unregistered";
  ASSERT_EQ(wire->Init(ctx_), TQ_S_OK);
  for (size_t i = 0; i < kManagers.size(); ++i) EXPECT_NE(Get(kManagers[i]), first[i]) << kManagers[i];
  wire->Uninit(nullptr);
  wire->Release();
}

TEST_F(BeanWire, InitWithoutTransportManagerFailsAndMakesNoManager) {
  ITQObject* missing = nullptr;
  const TQSTATUS lookup = ctx_->GetObject("IID_ITQEBTransportMgr", 0, 0, 0, &missing, nullptr);
  ASSERT_NE(lookup, TQ_S_OK);
  ITQModule* wire = Bind(TQFPModuleGUID);
  ASSERT_NE(wire, nullptr);
  EXPECT_EQ(wire->Init(ctx_), lookup);
  for (const auto& name : kManagers) EXPECT_EQ(Get(name), nullptr) << name;
  // The count stayed 0: once the container is there, Init does the whole work.
  StartContainer();
  ASSERT_EQ(wire->Init(ctx_), TQ_S_OK);
  for (const auto& name : kManagers) EXPECT_NE(Get(name), nullptr) << name;
  EXPECT_EQ(Transport0(), 1);
  wire->Uninit(nullptr);
  wire->Release();
}

}  // namespace
