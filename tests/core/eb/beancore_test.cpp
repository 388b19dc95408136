// libbeancore as a host uses it: its entry points opened with dlopen, and
// the container module bound by class identifier through the real binder
// into a bootstrapped context that holds the security and bean-bridge fakes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "beanfakes.h"
#include "fakes.h"
#include "installroot.h"
#include "testsupport.h"
#include "tqadmin.h"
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

// Needs no context: the library is driven through raw symbols alone. Both entry points go through
// the same sequence, and since each pass expects one lock while it holds the factory and zero at
// its end, a reference leaked in the first pass would also upset the count in the second.
TEST(BeanCoreLibrary, EntryPoints) {
  // RTLD_NOW resolves undefined symbols at load, so a missing one fails here with a dlerror text
  // and not at some later call. RTLD_LOCAL keeps the library's symbols out of the global scope, so
  // they are reached through dlsym.
  void* lib = dlopen(tqtest::LibPath("beancore").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name : {"DllGetClassObject", "TQDllGetClassFactory"}) {
    auto entry = reinterpret_cast<GetClassObject>(dlsym(lib, name));
    ASSERT_NE(entry, nullptr) << name;
    // Seeded with a non-null value so that the null check after the unknown class proves the entry
    // point cleared it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(entry(TQEBModuleGUID, IID_IClassFactory, nullptr), TQ_E_INVALIDARG) << name;
    EXPECT_EQ(entry(CLSID_TQModuleNLS_Basic, IID_IClassFactory, &out), TQ_E_FAIL) << name;
    EXPECT_EQ(out, nullptr);
    // A known class asked for a face its factory lacks gives the no-interface status, distinct
    // from the TQ_E_FAIL of an unknown class.
    EXPECT_EQ(entry(TQEBModuleGUID, IID_ITQModule, &out), TQ_E_NOIFACE_ALT) << name;

    TQComPtr<IClassFactory> cf;
    ASSERT_EQ(entry(TQEBModuleGUID, IID_IClassFactory, cf.put_void()), TQ_S_OK) << name;
    auto canUnload = reinterpret_cast<Counter>(dlsym(lib, "TQDllCanUnload"));
    ASSERT_NE(canUnload, nullptr);
    EXPECT_EQ(canUnload(), 1u);  // the factory holds a library lock
    TQComPtr<IUnknown> face;
    EXPECT_EQ(cf->QueryInterface(IID_ITQObjectFactory, face.put_void()), TQ_S_OK);
    face.reset();
    // Each call that is given &p is expected to fail, so p never owns anything and needs no
    // release.
    void* p = nullptr;
    EXPECT_EQ(cf->QueryInterface(IID_ITQModule, &p), TQ_E_NOIFACE_ALT);
    EXPECT_EQ(cf->QueryInterface(IID_IUnknown, nullptr), TQ_E_INVALIDARG);
    EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITQModule, nullptr), TQ_E_INVALIDARG);
    // A non-null outer object asks for aggregation, which the factory refuses.
    EXPECT_EQ(cf->CreateInstance(cf.get(), IID_ITQModule, &p), TQ_E_INVALIDARG);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITQEBRot, &p), TQ_E_NOIFACE_ALT);
    TQComPtr<ITQModule> module;
    ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQModule, module.put_void()), TQ_S_OK);
    // No administration object before Init.
    EXPECT_EQ(module->QueryInterface(IID_ITQAdmin, &p), TQ_E_NOIFACE_ALT);
    TQComPtr<ITQEventLogClient> client;
    EXPECT_EQ(module->QueryInterface(IID_ITQEventLogClient, client.put_void()), TQ_S_OK);
    // The client face is a reference to the module, so it goes before the count is read; client,
    // module and factory must all be released for the lock count to reach 0.
    client.reset();
    module.reset();
    cf.reset();
    EXPECT_EQ(canUnload(), 0u);
  }
  for (const char* name : {"DllCanUnloadNow", "TQDllLockInc", "TQDllLockDec"}) {
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  }
  // Nothing obtained from the library may be alive here, because the code behind its objects is
  // unmapped with it.
  dlclose(lib);
}

// The names the container's first Init registers.
const std::vector<std::string> kNames = {"IID_ITQEBModule",         "IID_ITQEBRot",
                                         "IID_ITQEBStoreMgr",       "IID_ITQEBActivatorCB",
                                         "IID_ITQEBInterceptorMgr", "IID_ITQEBClosureFactory",
                                         "IID_ITQEBTransportMgr",   "IID_ITQEBMetaAdmin",
                                         "IID_ITQEBMetaMgr",        "IID_ITQEBMetaMethodInfo",
                                         "IID_ITQEBMetaToolHelp",   "IID_ITQEBPrincipalMgr"};

class BeanCore : public ::testing::Test {
 protected:
  // The order matters: the install root must be in use before the context starts, and the log,
  // security, bean binder and thread fakes must be registered before a test calls the module's
  // Init, which looks for services in the context.
  void SetUp() override {
    auto classes = tqtest::WithClassesOf(tqtest::RuntimeClasses(), {"beancore"});
    std::vector<std::string> none;
    root_ = std::make_unique<tqtest::TempInstallRoot>(classes, &none);
    ASSERT_TRUE(root_->Ok());
    TQComPtr<tqtest::FakeNLS> nls(new tqtest::FakeNLS());  // message texts of the build's install root
    root_->Use();
    // Keeps what the context prints at start-up out of the test output. The capture is ended
    // before the assertion on ctx_, since a fatal failure returns from SetUp and would leave it
    // open.
    testing::internal::CaptureStdout();
    TQContextInit("SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0", "1", nullptr,
                  tqtest::LibPath("binder").c_str(), &CLSID_TQModuleBinder_Basic, &CLSID_TQModuleContext_Basic,
                  &CLSID_TQModuleGDS_Basic, &CLSID_TQModuleNLS_Basic, ctx_.put());
    testing::internal::GetCapturedStdout();
    ASSERT_NE(ctx_.get(), nullptr);
    nls->Init(ctx_.get());
    nls.reset();
    log_.reset(new tqtest::CaptureLog);
    Put("IID_ITQEventLog", log_->AsObject());
    tqtest::RegisterBeanSecurity(ctx_.get(), &rec_);
    bridge_.rec = &rec_;
    beanBinder_.reset(tqtest::NewFakeBeanBinder(&bridge_));
    Put("IID_ITQEBBinder", beanBinder_.get());
    threads_.reset(tqtest::NewIdleThreadModule());
    Put("IID_ITQModuleThread", threads_.get());
  }

  // Also runs when SetUp stopped at a fatal failure, so these pointers may still be null. The
  // fixture's own references go first and the context last.
  void TearDown() override {
    beanBinder_.reset();
    threads_.reset();
    log_.reset();
    ctx_.reset();
  }

  // A null object takes a service away from the name, which is how a test makes Init fail.
  void Put(const char* name, ITQObject* object) { ctx_->SetObject(name, 0, 0, 0, object, nullptr, nullptr, 0); }
  // The result is borrowed: the local pointer gives up its reference on return, so it is good only
  // while the context keeps the name. Null means the name is not registered.
  ITQObject* Get(const std::string& name) {
    TQComPtr<ITQObject> o;
    if (ctx_->GetObject(name.c_str(), 0, 0, 0, o.put(), nullptr) != TQ_S_OK) return nullptr;
    return o.get();  // the context keeps it
  }

  // The container module, bound by class identifier through the context's binder.
  TQComPtr<ITQModule> Bind() {
    TQComPtr<ITQBinder> binder;
    EXPECT_EQ(TQContextGetObject(ctx_.get(), "IID_ITQBinder", IID_ITQBinder, binder.put_void()), TQ_S_OK);
    // The checks here are EXPECT with an early return because gtest's ASSERT macros need a void
    // function; callers assert on the returned pointer.
    if (!binder) return {};
    TQComPtr<ITQObject> obj;
    EXPECT_EQ(binder->Bind(TQEBModuleGUID, 0x10000, 0, nullptr, obj.put()), TQ_S_OK);
    binder.reset();
    TQComPtr<ITQModule> module;
    if (obj) {
      EXPECT_EQ(obj->QueryInterface(IID_ITQModule, module.put_void()), TQ_S_OK);
    }
    return module;
  }

  // Members are destroyed in reverse order, so the temporary root, declared first, outlasts
  // everything that was started from it.
  std::unique_ptr<tqtest::TempInstallRoot> root_;
  TQComPtr<ITQContext> ctx_;
  TQComPtr<tqtest::CaptureLog> log_;
  // The fakes are given raw pointers to rec_ and bridge_, so both are declared before beanBinder_
  // and outlive it.
  tqtest::EngineRecorder rec_;
  tqtest::BeanBridge bridge_;
  TQComPtr<ITQObject> beanBinder_;
  TQComPtr<ITQModuleThread> threads_;
};

TEST_F(BeanCore, InitRegistersTheContainerOnce) {
  TQComPtr<ITQModule> module = Bind();
  ASSERT_NE(module.get(), nullptr);
  ASSERT_EQ(module->Init(ctx_.get()), TQ_S_OK);
  // Plain pointers are enough, as only identity is compared and the context keeps the objects.
  std::map<std::string, ITQObject*> first;
  for (const auto& name : kNames) {
    first[name] = Get(name);
    EXPECT_NE(first[name], nullptr) << name;
  }
  EXPECT_EQ(first["IID_ITQEBModule"], static_cast<ITQObject*>(module.get()));
  // A second Init registers nothing new: the same objects stay.
  ASSERT_EQ(module->Init(ctx_.get()), TQ_S_OK);
  for (const auto& name : kNames) EXPECT_EQ(Get(name), first[name]) << name;
  // Still answered after two Init calls and one Uninit.
  EXPECT_EQ(module->Uninit(nullptr), TQ_S_OK);
  TQComPtr<ITQAdmin> admin;
  ASSERT_EQ(module->QueryInterface(IID_ITQAdmin, admin.put_void()), TQ_S_OK);
  admin.reset();
  // The transport manager hands out the container's chain and activator.
  TQComPtr<ITQEBTransportMgr> transport;
  ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQEBTransportMgr", transport.put()), TQ_S_OK);
  TQComPtr<ITQEBActivatorCB> activator;
  ASSERT_EQ(transport->GetActivatorCB(0, activator.put()), TQ_S_OK);
  EXPECT_EQ(static_cast<ITQObject*>(activator.get()), first["IID_ITQEBActivatorCB"]);
  activator.reset();
  transport.reset();
  // The last Uninit takes the security interceptor out of the chain.
  TQComPtr<ITQEBInterceptorMgr> interceptors;
  // Fetched before the last Uninit so that the chain can still be examined afterwards.
  ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQEBInterceptorMgr", interceptors.put()), TQ_S_OK);
  EXPECT_EQ(module->Uninit(nullptr), TQ_S_OK);
  TQComPtr<ITQObject> left;
  // Unregister serves as the probe: it would succeed and hand back the interceptor if that were
  // still in the chain.
  EXPECT_NE(interceptors->Unregister("EBSecurityInterceptor", left.put()), TQ_S_OK);
  EXPECT_EQ(left.get(), nullptr);
}

TEST_F(BeanCore, NoTransportWithoutSecurity) {
  // Held across the removal, because Get only lends the pointer and the same object is put back
  // later.
  TQComPtr<ITQObject> acl = TQComPtr<ITQObject>::share(Get("IID_ITQModuleACL"));
  ASSERT_NE(acl.get(), nullptr);
  Put("IID_ITQModuleACL", nullptr);
  TQComPtr<ITQModule> module = Bind();
  ASSERT_NE(module.get(), nullptr);
  EXPECT_NE(module->Init(ctx_.get()), TQ_S_OK);
  int logged = 0;
  for (const auto& line : log_->Lines())
    if (line.text.find("security services could not be set up") != std::string::npos) ++logged;
  // Read before the second Init, so the single line belongs to the failed one.
  EXPECT_EQ(logged, 1);
  EXPECT_EQ(Get("IID_ITQEBTransportMgr"), nullptr);
  EXPECT_NE(Get("IID_ITQEBActivatorCB"), nullptr);  // names before the failure stay
  // The count did not move: the next Init runs the whole sequence again.
  Put("IID_ITQModuleACL", acl.get());
  acl.reset();
  ASSERT_EQ(module->Init(ctx_.get()), TQ_S_OK);
  EXPECT_NE(Get("IID_ITQEBTransportMgr"), nullptr);
  EXPECT_NE(Get("IID_ITQEBPrincipalMgr"), nullptr);
  // One Uninit is enough, since the failed Init was not counted.
  module->Uninit(nullptr);
}

TEST_F(BeanCore, EventLogClientFace) {
  TQComPtr<ITQModule> module = Bind();
  ASSERT_NE(module.get(), nullptr);
  ASSERT_EQ(module->Init(ctx_.get()), TQ_S_OK);
  TQComPtr<ITQEventLogClient> client;
  ASSERT_EQ(module->QueryInterface(IID_ITQEventLogClient, client.put_void()), TQ_S_OK);
  // An object that is no event log leaves the held log as it was.
  EXPECT_EQ(client->SetObject(beanBinder_.get()), TQ_E_NOINTERFACE);
  TQComPtr<ITQObject> held;
  ASSERT_EQ(client->GetObject(held.put()), TQ_S_OK);
  // Identity with the fixture's log shows that the refused SetObject neither replaced nor cleared
  // it.
  EXPECT_EQ(held.get(), log_->AsObject());
  held.reset();
  client.reset();
  module->Uninit(nullptr);
}

}  // namespace
