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

    TQComPtr<IClassFactory> cf;
    ASSERT_EQ(entry(TQFPModuleGUID, IID_IClassFactory, cf.put_void()), TQ_S_OK) << name;
    for (const GUID* iid : {&IID_IUnknown, &IID_ITQObject, &IID_ITQObjectFactory, &IID_IClassFactory}) {
      TQComPtr<IUnknown> face;
      ASSERT_EQ(cf->QueryInterface(*iid, face.put_void()), TQ_S_OK);
      EXPECT_EQ(static_cast<void*>(face.get()), static_cast<void*>(cf.get()));
    }
    void* p = nullptr;
    EXPECT_EQ(cf->QueryInterface(IID_ITQModule, &p), TQ_E_NOIFACE_ALT);
    EXPECT_EQ(cf->QueryInterface(IID_IUnknown, nullptr), TQ_E_INVALIDARG);
    EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITQModule, nullptr), TQ_E_INVALIDARG);
    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(cf->CreateInstance(cf.get(), IID_ITQModule, &p), TQ_E_INVALIDARG);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITQFPXAMgr, &p), TQ_E_NOIFACE_ALT);
    TQComPtr<ITQModule> module;
    ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQModule, module.put_void()), TQ_S_OK);
    TQComPtr<ITQEventLogClient> client;
    ASSERT_EQ(module->QueryInterface(IID_ITQEventLogClient, client.put_void()), TQ_S_OK);
    client.reset();
    EXPECT_EQ(module->QueryInterface(IID_ITQFPXAMgr, &p), TQ_E_NOIFACE_ALT);
    EXPECT_EQ(module->QueryInterface(IID_ITQObject, nullptr), TQ_E_INVALIDARG);
    // LockServer never takes the count below 0.
    EXPECT_EQ(cf->LockServer(1), TQ_S_OK);
    EXPECT_EQ(cf->LockServer(0), TQ_S_OK);
    module.reset();
    cf.reset();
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
    auto classes = tqtest::WithClassesOf(tqtest::RuntimeClasses(), {"beancore", "beanwire", "tqtestbeans"});
    std::vector<std::string> none;
    root_ = std::make_unique<tqtest::TempInstallRoot>(classes, &none);
    ASSERT_TRUE(root_->Ok());
    TQComPtr<tqtest::FakeNLS> nls(new tqtest::FakeNLS());
    root_->Use();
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
    threads_.reset(tqtest::NewIdleThreadModule());
    Put("IID_ITQModuleThread", threads_.get());
    fakes_ = Bind(tqtest::kTestBeansModuleGUID);
    ASSERT_NE(fakes_.get(), nullptr);
    ASSERT_EQ(fakes_->Init(ctx_.get()), TQ_S_OK);
  }

  void TearDown() override {
    // Transport 0 holds the transport manager itself; empty the slot so that
    // the manager can go.
    TQComPtr<ITQEBTransportMgr> transport;
    if (ctx_ && TQContextGet(ctx_.get(), "IID_ITQEBTransportMgr", transport.put()) == TQ_S_OK) {
      transport->Unregister(0, nullptr);
    }
    transport.reset();
    if (container_) container_->Uninit(nullptr);
    container_.reset();
    if (fakes_) fakes_->Uninit(nullptr);
    fakes_.reset();
    threads_.reset();
    log_.reset();
    ctx_.reset();
  }

  void Put(const char* name, ITQObject* object) { ctx_->SetObject(name, 0, 0, 0, object, nullptr, nullptr, 0); }
  // The object registered under the name (the context keeps it), or null.
  ITQObject* Get(const std::string& name) {
    TQComPtr<ITQObject> o;
    if (ctx_->GetObject(name.c_str(), 0, 0, 0, o.put(), nullptr) != TQ_S_OK) return nullptr;
    return o.get();
  }

  // A module bound by class identifier through the context's binder.
  TQComPtr<ITQModule> Bind(const GUID& clsid) {
    TQComPtr<ITQBinder> binder;
    EXPECT_EQ(TQContextGetObject(ctx_.get(), "IID_ITQBinder", IID_ITQBinder, binder.put_void()), TQ_S_OK);
    if (!binder) return {};
    TQComPtr<ITQObject> obj;
    EXPECT_EQ(binder->Bind(clsid, 0x10000, 0, nullptr, obj.put()), TQ_S_OK);
    binder.reset();
    TQComPtr<ITQModule> module;
    if (obj) {
      EXPECT_EQ(obj->QueryInterface(IID_ITQModule, module.put_void()), TQ_S_OK);
    }
    return module;
  }

  void StartContainer() {
    container_ = Bind(TQEBModuleGUID);
    ASSERT_NE(container_.get(), nullptr);
    ASSERT_EQ(container_->Init(ctx_.get()), TQ_S_OK);
  }

  char Transport0() {
    TQComPtr<ITQEBTransportMgr> transport;
    EXPECT_EQ(TQContextGet(ctx_.get(), "IID_ITQEBTransportMgr", transport.put()), TQ_S_OK);
    if (!transport) return -1;
    char registered = -1;
    EXPECT_EQ(transport->IsRegistered(0, &registered), TQ_S_OK);
    return registered;
  }

  std::unique_ptr<tqtest::TempInstallRoot> root_;
  TQComPtr<ITQContext> ctx_;
  TQComPtr<tqtest::CaptureLog> log_;
  TQComPtr<ITQModuleThread> threads_;
  TQComPtr<ITQModule> fakes_;
  TQComPtr<ITQModule> container_;
};

TEST_F(BeanWire, TestModuleRegistersTheBridgeAndSecurityNames) {
  for (const char* name :
       {"IID_ITQEBBinder", "IID_ITQModulePrincipal", "IID_ITQPrincipalFactory", "IID_ITQPrincipalMgr",
        "IID_ITQModuleACL", "IID_ITQACLDomain_general", "IID_ITQACLDomainMgr"}) {
    EXPECT_NE(Get(name), nullptr) << name;
  }
}

TEST_F(BeanWire, InitPublishesTheManagersAndTransportZero) {
  StartContainer();
  ASSERT_EQ(Transport0(), 0);
  TQComPtr<ITQModule> wire = Bind(TQFPModuleGUID);
  ASSERT_NE(wire.get(), nullptr);
  ASSERT_EQ(wire->Init(ctx_.get()), TQ_S_OK);
  std::vector<ITQObject*> first;
  for (const auto& name : kManagers) {
    first.push_back(Get(name));
    EXPECT_NE(first.back(), nullptr) << name;
  }
  EXPECT_EQ(Transport0(), 1);
  // The slot holds the transport manager's own face.
  TQComPtr<ITQEBTransportMgr> transport;
  ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQEBTransportMgr", transport.put()), TQ_S_OK);
  TQComPtr<ITQObject> slot;
  ASSERT_EQ(transport->Lookup(0, slot.put()), TQ_S_OK);
  EXPECT_EQ(slot.get(), Get("IID_ITQEBTransportMgr"));
  slot.reset();
  transport.reset();

  // A nested Init makes nothing new; one Init and two Uninit calls leave the
  // count at 0, so the next Init makes the managers afresh.
  ASSERT_EQ(wire->Init(ctx_.get()), TQ_S_OK);
  for (size_t i = 0; i < kManagers.size(); ++i) EXPECT_EQ(Get(kManagers[i]), first[i]) << kManagers[i];
  EXPECT_EQ(wire->Uninit(nullptr), TQ_S_OK);
  EXPECT_EQ(wire->Uninit(nullptr), TQ_S_OK);
  EXPECT_EQ(wire->Uninit(nullptr), TQ_S_OK);
  for (const auto& name : kManagers) EXPECT_NE(Get(name), nullptr) << name << ": nothing is unregistered";
  ASSERT_EQ(wire->Init(ctx_.get()), TQ_S_OK);
  for (size_t i = 0; i < kManagers.size(); ++i) EXPECT_NE(Get(kManagers[i]), first[i]) << kManagers[i];
  wire->Uninit(nullptr);
}

TEST_F(BeanWire, InitWithoutTransportManagerFailsAndMakesNoManager) {
  TQComPtr<ITQObject> missing;
  const TQSTATUS lookup = ctx_->GetObject("IID_ITQEBTransportMgr", 0, 0, 0, missing.put(), nullptr);
  ASSERT_NE(lookup, TQ_S_OK);
  TQComPtr<ITQModule> wire = Bind(TQFPModuleGUID);
  ASSERT_NE(wire.get(), nullptr);
  EXPECT_EQ(wire->Init(ctx_.get()), lookup);
  for (const auto& name : kManagers) EXPECT_EQ(Get(name), nullptr) << name;
  // The count stayed 0: once the container is there, Init does the whole work.
  StartContainer();
  ASSERT_EQ(wire->Init(ctx_.get()), TQ_S_OK);
  for (const auto& name : kManagers) EXPECT_NE(Get(name), nullptr) << name;
  EXPECT_EQ(Transport0(), 1);
  wire->Uninit(nullptr);
}

// A session-bean call in the host's own process, through the modules bound
// by class identifier: the stub manager sends it through both chains, the
// skeleton manager has the container activate the bean (the bridge fake's
// home registers an echoing dispatcher) and the payload comes back.
TEST_F(BeanWire, ColocatedCallActivatesTheBeanAndEchoes) {
  static const GUID kBean{0x5e571a01, 0xb0b0, 0x11d2, {0x94, 0xb6, 0x00, 0x60, 0x08, 0x3a, 0x50, 0x82}};
  StartContainer();
  TQComPtr<ITQModule> wire = Bind(TQFPModuleGUID);
  ASSERT_NE(wire.get(), nullptr);
  ASSERT_EQ(wire->Init(ctx_.get()), TQ_S_OK);

  TQComPtr<ITQEBMetaMgr> meta;
  ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQEBMetaMgr", meta.put()), TQ_S_OK);
  TQComPtr<ITQEBMetaSession> session;
  ASSERT_EQ(meta->CreateSessionDescriptor(kBean, nullptr, nullptr, 0, session.put()), TQ_S_OK);
  EXPECT_EQ(session->SetBeanHomeName("EchoHome"), TQ_S_OK);
  EXPECT_EQ(session->SetRemoteInterfaceClassName("com.x.Echo"), TQ_S_OK);
  TQComPtr<ITQEBMetaControl> control;  // the bean's default method control
  ASSERT_EQ(session->CreateControlDescriptor(nullptr, nullptr, 0, control.put()), TQ_S_OK);
  EXPECT_EQ(control->SetPassByValue(0), TQ_S_OK);
  EXPECT_EQ(control->SetRunAsMode(0), TQ_S_OK);
  TQComPtr<ITQEBACL> acl;  // "echo" is alice's
  ASSERT_EQ(session->CreateACLEntry("echo", nullptr, 0, acl.put()), TQ_S_OK);
  EXPECT_EQ(acl->SetAllowedIdentity(0, "alice"), TQ_S_OK);
  ASSERT_EQ(session->Flush(), TQ_S_OK);
  // The calling thread runs as alice.
  TQComPtr<ITQPrincipalMgr> principals;
  ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQPrincipalMgr", principals.put()), TQ_S_OK);
  tqtest::EngineRecorder rec;
  TQComPtr<ITQPrincipal> alice(tqtest::NewBeanPrincipal(&rec, "alice"));
  ASSERT_EQ(principals->SetPrincipal(alice.get()), TQ_S_OK);

  TQComPtr<ITQEBStoreMgr> store;
  ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQEBStoreMgr", store.put()), TQ_S_OK);
  unsigned char key[4] = {0, 0, 0, 1};
  TQComPtr<ITQEBObjectId> id;
  ASSERT_EQ(store->CreateNamedId(kBean, 1, 0, 0, key, sizeof key, 1, id.put()), TQ_S_OK);
  TQComPtr<ITQFPStubMgr> stub;
  ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQFPStubMgr", stub.put()), TQ_S_OK);
  TQComPtr<ITQFPObjectRef> ref;
  ASSERT_EQ(stub->CreateRef(id.get(), ref.put()), TQ_S_OK);
  TQComPtr<ITQFPRequest> request;
  ASSERT_EQ(ref->CreateRequest("echo", request.put()), TQ_S_OK);

  TQComPtr<ITQObjectFactory> payloads;
  ASSERT_EQ(TQContextGet(ctx_.get(), tqtest::kPayloadFactoryName, payloads.put()), TQ_S_OK);
  TQComPtr<ITQObject> argument;
  ASSERT_EQ(request->GetPayloadObj(payloads.get(), argument.put()), TQ_S_OK);
  auto* in = dynamic_cast<tqtest::FakePayload*>(argument.get());
  ASSERT_NE(in, nullptr);
  in->bytes = std::string(256, 'x') + "ping";

  TQComPtr<ITQFPReply> reply;
  ASSERT_EQ(request->Invoke(reply.put()), TQ_S_OK) << [&] {
    std::string all;
    for (const auto& line : log_->Lines()) all += line.text + "\n";
    return all;
  }();
  TQULONG mode = 99, exid = 99;
  EXPECT_EQ(reply->GetExceptionMode(&mode), TQ_S_OK);
  EXPECT_EQ(reply->GetSystemExceptionId(&exid), TQ_S_OK);
  EXPECT_EQ(mode, 0u) << "system exception " << exid;
  TQComPtr<ITQObject> result;
  ASSERT_EQ(reply->GetPayloadObj(payloads.get(), result.put()), TQ_S_OK);
  auto* out = dynamic_cast<tqtest::FakePayload*>(result.get());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->bytes, in->bytes);

  // The bean's dispatcher stays registered: a second call needs no activation.
  TQComPtr<ITQObject> dispatcher;
  TQComPtr<ITQFPSkelMgr> skel;
  ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQFPSkelMgr", skel.put()), TQ_S_OK);
  EXPECT_EQ(skel->LookupDispatcher(id.get(), dispatcher.put()), TQ_S_OK);
  EXPECT_TRUE(dispatcher);
  while (principals->SetPrincipal(nullptr) == TQ_S_OK) {
  }
  wire->Uninit(nullptr);
}

}  // namespace
