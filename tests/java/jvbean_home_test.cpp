// The bean bridge's home side over a bootstrapped context: libbeancore
// loaded by class identifier (stateful, stateless and entity descriptors in
// the store, passivated state under "EBStore"), the real thread and event
// modules with a short EbInterval, and the EJB binder that EJBBinder's
// initCoreInt made, registered as "IID_ITQEBBinder" where the container's
// activator binds bean homes.  The Java side is the Kit's fake EJB binder,
// home factory, home and beans.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "beanfakes.h"
#include "fakes.h"
#include "installroot.h"
#include "java/eb/jvbean_natives.h"
#include "java/types/tqjvframe.h"
#include "javaboot.h"
#include "javakit.h"
#include "javakit_ebhome.h"
#include "platform/commonrt/tqcommonrt.h"
#include "testsupport.h"
#include "tqadmin.h"
#include "tqbinder.h"
#include "tqbootstrap.h"
#include "tqbuffer.h"
#include "tqbytes.h"
#include "tqcontext.h"
#include "tqeb.h"
#include "tqgds.h"
#include "tqvallist.h"

namespace {

using HCOM = Hcom_zivezevivi_types_COM;
using Answer = tqtest::EJBJavaSide::Answer;
using Bytes = std::vector<std::uint8_t>;

const char kStatefulText[] = "{E1B0A000-0001-11D2-A000-0000000000B1}";
const char kStatelessText[] = "{E1B0A000-0002-11D2-A000-0000000000B2}";
const char kEntityText[] = "{E1B0A000-0003-11D2-A000-0000000000B3}";
const char kHalfText[] = "{E1B0A000-0004-11D2-A000-0000000000B4}";
const char kCommentText[] = "{E1B0A000-0005-11D2-A000-0000000000B5}";
const char kPlainText[] = "{E1B0A000-0006-11D2-A000-0000000000B6}";

constexpr TQSTATUS kJavaFailure = 0x80240077u;

GUID Guid(const char* text) {
  GUID g{};
  EXPECT_EQ(TQStringToGUID(text, &g), TQ_S_OK);
  return g;
}

bool WaitFor(const std::function<bool()>& done, int seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

template <class I>
I* Query(IUnknown* o) {
  I* i = nullptr;
  if (o != nullptr) (void)o->QueryInterface(I::tq_iid(), reinterpret_cast<void**>(&i));
  return i;
}

// The native object in a Java object's `pUnk` as I, without a reference:
// the Java object holds it.
template <class I>
I* NativeAs(Hjava_lang_Object* h) {
  TQComPtr<IUnknown> u(tqtest::NativeOf(h));
  TQComPtr<I> i(Query<I>(u.get()));
  return i.get();
}

class BeanHome : public ::testing::Test {
 protected:
  void SetUp() override {
    side_ = std::make_shared<tqtest::EJBJavaSide>();
    creator_.Define();
    tqtest::DefineEJBJavaClasses(side_);
    static const tqjv::NativeDecl natives[] = {TQJV_NATIVE_DECLS(JVBEAN_NATIVES)};
    vm_.Declare(natives);
    ASSERT_TRUE(vm_.LoadLibrary("jvbean"));

    auto classes = tqtest::WithClassesOf(tqtest::RuntimeClasses(), {"beancore"});
    for (const char* c : {kStatefulText, kStatelessText, kEntityText, kHalfText, kCommentText, kPlainText}) {
      classes.push_back({c, std::string("Bean ") + c, "nosuchbean"});
    }
    std::vector<std::string> none;
    root_ = std::make_unique<tqtest::TempInstallRoot>(classes, &none);
    ASSERT_TRUE(root_->Ok());
    TQComPtr<tqtest::FakeNLS> nls(new tqtest::FakeNLS());
    root_->Use();
    if (getenv("EBHOME_DEBUG") == nullptr) testing::internal::CaptureStdout();
    ctx_.reset(tqtest::BootContext("SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0", "1",
                                   tqtest::LibPath("binder").c_str()));
    if (getenv("EBHOME_DEBUG") == nullptr) testing::internal::GetCapturedStdout();
    ASSERT_NE(ctx_.get(), nullptr);
    nls->Init(ctx_.get());
    nls.reset();
    log_.reset(new tqtest::CaptureLog);
    Put("IID_ITQEventLog", log_->AsObject());
    tqtest::RegisterBeanSecurity(ctx_.get(), &rec_);
    ids_.reset(new tqtest::FakeSessionIDGen(&rec_, "session-1"));
    Put("IID_ITQModuleSession", ids_->AsObject());
    ASSERT_EQ(TQContextLoadModule(ctx_.get(), CLSID_TQModuleThread_Basic, 0, 0, threads_.put()), TQ_S_OK);
    ASSERT_EQ(TQContextLoadModule(ctx_.get(), CLSID_TQModuleEvent_Basic, 0, 0, events_.put()), TQ_S_OK);
    ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQBinder", binder_.put()), TQ_S_OK);

    // The passivated state lives under <BasePath>/EBStore.
    store_dir_ = root_->Dir() + "/beans";
    std::filesystem::create_directories(store_dir_ + "/EBStore");
    TQComPtr<ITQGDSKey> product;
    ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQGDSKey_Root", product.put()), TQ_S_OK);
    ASSERT_EQ(product->SetValue("BasePath", 1, reinterpret_cast<const unsigned char*>(store_dir_.c_str()),
                                TQULONG(store_dir_.size() + 1)),
              TQ_S_OK);
    product.reset();

    // Java bean classes: values 1000 and 1100 set (or not) in the registry.
    for (const char* c : {kStatefulText, kStatelessText, kEntityText}) {
      SetData(c, 1000, "java");
      SetData(c, 1100, "home");
    }
    SetData(kHalfText, 1000, "java");
    SetData(kHalfText, 1100, "");
    SetData(kCommentText, 1000, ";java");
    SetData(kCommentText, 1100, "home");

    // EJBBinder.initCoreInt over the context's binder; the native binder is
    // the container's "IID_ITQEBBinder" (the activator reads it at Init).
    javaBinder_ = nmi::NewObject(tqtest::kJavaEJBBinder);
    HCOM* delegate = tqtest::NewCOM(binder_.get());
    Call(javaBinder_, "initCoreInt", delegate);
    ejb_ = NativeAs<ITQBinder>(javaBinder_);
    ASSERT_NE(ejb_, nullptr);
    Put("IID_ITQEBBinder", ejb_);

    ASSERT_EQ(TQContextLoadModule(ctx_.get(), TQEBModuleGUID, 0, 0, container_.put()), TQ_S_OK);
    defaults_ = Borrow<ITQEBMetaAdmin>("IID_ITQEBMetaAdmin");
    ASSERT_EQ(defaults_->SetDefaultEBTimerInterval(1), TQ_S_OK);
    ITQEBMetaMgr* meta = Borrow<ITQEBMetaMgr>("IID_ITQEBMetaMgr");
    for (auto [text, type] : {std::pair{kStatefulText, 2u}, std::pair{kStatelessText, 1u}}) {
      TQComPtr<ITQEBMetaSession> s;
      ASSERT_EQ(meta->CreateSessionDescriptor(Guid(text), "A session bean", nullptr, 0, s.put()), TQ_S_OK);
      ASSERT_EQ(s->SetStateManagementType(type), TQ_S_OK);
      ASSERT_EQ(s->Flush(), TQ_S_OK);
    }
    TQComPtr<ITQEBMetaEntity> e;
    ASSERT_EQ(meta->CreateEntityDescriptor(Guid(kEntityText), "An entity bean", nullptr, 0, e.put()), TQ_S_OK);
    ASSERT_EQ(e->Flush(), TQ_S_OK);
    e.reset();
    rot_ = Borrow<ITQEBRot>("IID_ITQEBRot");
    activator_ = Borrow<ITQEBActivatorCB>("IID_ITQEBActivatorCB");
    stores_ = Borrow<ITQEBStoreMgr>("IID_ITQEBStoreMgr");
  }

  void TearDown() override {
    held_.clear();
    // Every home made lets its timer and its Java home go; the Java side
    // lets go of what it holds.
    if (rot_ != nullptr) {
      for (const char* c : {kStatefulText, kStatelessText, kEntityText}) {
        TQComPtr<ITQObject> f;
        rot_->LockEntries(Guid(c));
        (void)rot_->LookupInterface(0, Guid(c), f.put());
        rot_->UnlockEntries(Guid(c));
        if (TQComPtr<ITQEBHomeFactory> factory{Query<ITQEBHomeFactory>(f.get())}) (void)factory->DestroyEBHome();
      }
    }
    tqtest::ReleaseEJBJavaObjects(*side_);
    if (javaBinder_ != nullptr && javaBinder_->obj != nullptr) {
      TQComPtr<IUnknown> held(static_cast<IUnknown*>(
          nmi::SlotClear(&static_cast<Classcom_zivezevivi_types_COM*>(javaBinder_->obj)->pUnk)));
    }
    for (HCOM* h : coms_) {
      TQComPtr<IUnknown> held(static_cast<IUnknown*>(nmi::SlotClear(&unhand(h)->pUnk)));
    }
    if (ctx_.get() != nullptr) {
      Put("IID_ITQEBBinder", nullptr);
      Put("IID_ITQEBDeploymentDescriptorUtil", nullptr);
      Put("IID_ITQJavaFinalizer", nullptr);
    }
    ids_.reset();
    container_.reset();
    events_.reset();
    threads_.reset();
    binder_.reset();
    log_.reset();
    ctx_.reset();
  }

  void Put(const char* name, ITQObject* object) { ctx_->SetObject(name, 0, 0, 0, object, nullptr, nullptr, 0); }
  template <class I>
  I* Borrow(const char* name) {
    I* i = nullptr;
    EXPECT_EQ(TQContextGet(ctx_.get(), name, &i), TQ_S_OK) << name;
    if (i != nullptr) held_.emplace_back(i);
    return i;
  }
  template <class T>
  T* Keep(T* o) {
    if (o != nullptr) held_.emplace_back(o);
    return o;
  }

  void SetData(const char* clsid, TQULONG code, const char* value) {
    auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(value));
    TQULONG length = static_cast<TQULONG>(std::strlen(value) + 1);
    ASSERT_EQ(binder_->BindData(Guid(clsid), TQBIND_VERSION_1_0, TQBIND_DATA_WRITE, code, nullptr, &data, &length),
              TQ_S_OK);
  }

  // A Java COM handle of p, emptied again at the end.
  HCOM* Com(IUnknown* p) {
    HCOM* h = tqtest::NewCOM(p);
    coms_.push_back(h);
    return h;
  }

  std::intptr_t Call(Hjava_lang_Object* self, const char* method, HCOM* arg) {
    const char* sig = std::strcmp(method, "initCoreInt") == 0 ? "(Lcom/zivezevivi/types/COM;)V"
                                                              : "(Lcom/zivezevivi/types/COM;)I";
    if (arg != nullptr) coms_.push_back(arg);
    std::intptr_t r = execute_java_dynamic_method(EE(), self, method, sig, static_cast<Hjava_lang_Object*>(arg));
    EXPECT_FALSE(exceptionOccurred(EE()));
    return r;
  }

  // The home of a class, activated through the container's activator (kept
  // until the end of the test).
  ITQEBHome* Home(const char* text) {
    ITQEBHome* home = nullptr;
    EXPECT_EQ(activator_->GetEBHome(Guid(text), &home), TQ_S_OK) << text;
    return Keep(home);
  }
  ITQEBHomeAdmin* Admin(ITQEBHome* home) { return Keep(Query<ITQEBHomeAdmin>(home)); }

  TQULONG InUse(ITQEBHome* home) {
    TQULONG n = 0;
    EXPECT_EQ(Admin(home)->GetCurrentEBObjectPoolSize(&n), TQ_S_OK);
    return n;
  }

  ITQEBObjectId* EntityId(ITQEBHome* home, const std::string& key) {
    ITQEBObjectId* id = nullptr;
    EXPECT_EQ(home->CreateEntityEBObjectId(reinterpret_cast<unsigned char*>(const_cast<char*>(key.data())),
                                           TQULONG(key.size()), &id),
              TQ_S_OK);
    return Keep(id);
  }

  // The object registered in slot 0 of the identifier's instance entry.
  ITQObject* Registered(ITQEBObjectId* id) {
    GUID g{};
    EXPECT_EQ(id->GetGUID(&g), TQ_S_OK);
    unsigned char* key = nullptr;
    TQULONG length = 0;
    EXPECT_EQ(id->GetKey(&key, &length), TQ_S_OK);
    ITQObject* o = nullptr;
    rot_->LockEntries(g);
    EXPECT_EQ(rot_->LookupInstance(0, g, key, length, &o), TQ_S_OK);
    rot_->UnlockEntries(g);
    return Keep(o);
  }

  int Logged(const char* words) {
    int n = 0;
    for (const auto& line : log_->Lines()) {
      if (line.text.find(words) != std::string::npos) ++n;
    }
    return n;
  }

  tqtest::JavaVM vm_;
  tqtest::RecordingCreator creator_;
  std::shared_ptr<tqtest::EJBJavaSide> side_;
  std::unique_ptr<tqtest::TempInstallRoot> root_;
  std::string store_dir_;
  TQComPtr<ITQContext> ctx_;
  TQComPtr<tqtest::CaptureLog> log_;
  tqtest::EngineRecorder rec_;
  TQComPtr<tqtest::FakeSessionIDGen> ids_;
  TQComPtr<ITQObject> threads_;
  TQComPtr<ITQObject> events_;
  TQComPtr<ITQObject> container_;
  TQComPtr<ITQBinder> binder_;
  Hjava_lang_Object* javaBinder_ = nullptr;
  ITQBinder* ejb_ = nullptr;  // held by the Java EJBBinder
  ITQEBMetaAdmin* defaults_ = nullptr;
  ITQEBRot* rot_ = nullptr;
  ITQEBActivatorCB* activator_ = nullptr;
  ITQEBStoreMgr* stores_ = nullptr;
  // Declared before held_: utilities released at the end still reach it.
  tqtest::RecordingFinalizer queue_;
  std::vector<TQComPtr<ITQObject>> held_;
  std::vector<HCOM*> coms_;
};

template <class T>
ITQObject* AsObj(T* p) {
  return static_cast<ITQObject*>(p);
}

// ---- EJB binder -----------------------------------------------------------------------

TEST_F(BeanHome, BinderSendsOnlyJavaHomesToJava) {
  // A class whose 1100 is empty, or whose 1000 begins with ';', goes to the
  // delegate (which has no library for it); so does a plain class.
  for (const char* c : {kHalfText, kCommentText, kPlainText}) {
    ITQObject* out = reinterpret_cast<ITQObject*>(1);
    EXPECT_NE(ejb_->Bind(Guid(c), 0x10000, 0, nullptr, &out), TQ_S_OK) << c;
    EXPECT_NE(ejb_->Bind(Guid(c), 0x10000, 0, nullptr, &out), TQ_E_NOCLASS) << c;
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(side_->Calls("bind"), 0);

  // A Java home: Java's bind gets the class, version 0x10000 and flags 0
  // whatever the caller passed, and a home factory comes back.
  TQComPtr<ITQObject> bound;
  ASSERT_EQ(ejb_->Bind(Guid(kEntityText), TQBIND_VERSION_1_0, 9, nullptr, bound.put()), TQ_S_OK);
  EXPECT_EQ(side_->Calls("bind"), 1);
  const GUID entity = Guid(kEntityText);
  EXPECT_EQ(std::memcmp(&side_->boundClass, &entity, sizeof(GUID)), 0);
  EXPECT_EQ(side_->bindVersion, 0x10000);
  EXPECT_EQ(side_->bindFlags, 0);
  EXPECT_EQ(side_->bindOuter, nullptr);
  auto* factory = Keep(Query<ITQEBHomeFactory>(bound.get()));
  ASSERT_NE(factory, nullptr);
  void* p = nullptr;
  EXPECT_EQ(bound->QueryInterface(IID_ITQEBHome, &p), TQ_E_NOINTERFACE);
  EXPECT_EQ(bound->QueryInterface(IID_IUnknown, nullptr), TQ_E_POINTER);
  bound.reset();

  // A Java bind that answers null or raises: 0x80240011, no delegate.
  for (Answer a : {Answer::null, Answer::raise}) {
    side_->bindAnswer = a;
    ITQObject* out = reinterpret_cast<ITQObject*>(1);
    EXPECT_EQ(ejb_->Bind(Guid(kEntityText), 0x10000, 0, nullptr, &out), TQ_E_NOCLASS);
    EXPECT_EQ(out, nullptr);
    EXPECT_FALSE(exceptionOccurred(EE()));
  }
  EXPECT_EQ(ejb_->Bind(Guid(kEntityText), 0x10000, 0, nullptr, nullptr), TQ_E_POINTER);
}

TEST_F(BeanHome, BinderDelegateAndClientFace) {
  // initCoreInt once per Java object: a second call keeps the first binder.
  TQComPtr<IUnknown> before(tqtest::NativeOf(javaBinder_));
  Call(javaBinder_, "initCoreInt", nullptr);
  TQComPtr<IUnknown> after(tqtest::NativeOf(javaBinder_));
  EXPECT_EQ(before.get(), after.get());
  before.reset();
  after.reset();

  TQComPtr<ITQObject> got;
  ASSERT_EQ(ejb_->GetBinder(got.put()), TQ_S_OK);
  EXPECT_EQ(got.get(), AsObj(binder_.get()));
  got.reset();
  EXPECT_EQ(ejb_->GetBinder(nullptr), TQ_E_POINTER);

  // The client face sets and gets the delegate through the binder.
  auto* client = Keep(Query<ITQBinderClient>(ejb_));
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->GetObject(nullptr), TQ_E_POINTER);
  EXPECT_EQ(client->SetObject(log_->AsObject()), TQ_E_NOINTERFACE);  // not a binder: unchanged
  ASSERT_EQ(client->SetObject(nullptr), TQ_S_OK);
  ASSERT_EQ(client->GetObject(got.put()), TQ_S_OK);
  EXPECT_EQ(got.get(), nullptr);
  // Without a delegate every class gives 0x80240011, Java's too.
  TQComPtr<ITQObject> out;
  EXPECT_EQ(ejb_->Bind(Guid(kEntityText), 0x10000, 0, nullptr, out.put()), TQ_E_NOCLASS);
  EXPECT_EQ(ejb_->Bind(Guid(kPlainText), 0x10000, 0, nullptr, out.put()), TQ_E_NOCLASS);
  unsigned char* data = nullptr;
  TQULONG length = 0;
  EXPECT_EQ(ejb_->BindData(Guid(kEntityText), 0x10000, 0, 1000, nullptr, &data, &length), TQ_E_NOCLASS);
  EXPECT_EQ(side_->Calls("bind"), 0);
  ASSERT_EQ(client->SetObject(binder_.get()), TQ_S_OK);
  ASSERT_EQ(ejb_->GetBinder(got.put()), TQ_S_OK);
  EXPECT_EQ(got.get(), AsObj(binder_.get()));
  got.reset();

  // A Java EJBBinder whose initCoreInt got no binder handle.
  Hjava_lang_Object* lone = nmi::NewObject(tqtest::kJavaEJBBinder);
  Call(lone, "initCoreInt", nullptr);
  auto* loneBinder = NativeAs<ITQBinder>(lone);
  ASSERT_NE(loneBinder, nullptr);
  EXPECT_EQ(loneBinder->Bind(Guid(kEntityText), 0x10000, 0, nullptr, out.put()), TQ_E_NOCLASS);
  EXPECT_EQ(loneBinder->Bind(Guid(kPlainText), 0x10000, 0, nullptr, out.put()), TQ_E_NOCLASS);
  TQComPtr<IUnknown> held(
      static_cast<IUnknown*>(nmi::SlotClear(&static_cast<Classcom_zivezevivi_types_COM*>(lone->obj)->pUnk)));
}

// ---- Home factory -----------------------------------------------------------------------

class HomeFactory : public BeanHome {
 protected:
  ITQEBHomeFactory* Factory(const char* text) {
    TQComPtr<ITQObject> out;
    EXPECT_EQ(ejb_->Bind(Guid(text), 0x10000, 0, nullptr, out.put()), TQ_S_OK);
    TQComPtr<ITQEBHomeFactory> f(Query<ITQEBHomeFactory>(out.get()));
    out.reset();
    if (f) {
      f->SetContext(ctx_.get());
      factories_.push_back(f);
    }
    return f.get();
  }
  ITQEBObjectId* HomeId(const char* text) {
    ITQEBObjectId* id = nullptr;
    EXPECT_EQ(stores_->CreateHomeId(Guid(text), 0, 0, &id), TQ_S_OK);
    return Keep(id);
  }
  void TearDown() override {
    for (const TQComPtr<ITQEBHomeFactory>& f : factories_) (void)f->DestroyEBHome();
    factories_.clear();
    BeanHome::TearDown();
  }
  std::vector<TQComPtr<ITQEBHomeFactory>> factories_;
};

TEST_F(HomeFactory, OneHomePerFactory) {
  ITQEBHomeFactory* f = Factory(kEntityText);
  ASSERT_NE(f, nullptr);
  ITQEBHome* first = nullptr;
  ASSERT_EQ(f->CreateEBHome(HomeId(kEntityText), &first), TQ_S_OK);
  Keep(first);
  ITQEBHome* second = nullptr;
  ASSERT_EQ(f->CreateEBHome(HomeId(kEntityText), &second), TQ_S_OK);
  Keep(second);
  EXPECT_EQ(first, second);
  EXPECT_EQ(side_->Calls("createEBHome"), 1);
  // The Java home holds the native home; the home hands out the Java home.
  ASSERT_EQ(side_->Homes().size(), 1u);
  TQComPtr<IUnknown> held(tqtest::NativeOf(side_->Homes()[0]));
  EXPECT_EQ(held.get(), static_cast<IUnknown*>(first));
  held.reset();
  EXPECT_EQ(TQJavaGetJavaObject(first), side_->Homes()[0]);
  TQComPtr<ITQEBObjectId> id;
  ASSERT_EQ(first->GetId(id.put()), TQ_S_OK);
  TQULONG type = 9;
  EXPECT_EQ(id->GetType(&type), TQ_S_OK);
  EXPECT_EQ(type, TQEB_ID_HOME);
  id.reset();
  // The faces of the home.
  for (const GUID* iid : {&IID_ITQEBHome, &IID_ITQJavaWrapper, &IID_ITQEventTimerCallback, &IID_ITQEventLogClient,
                          &IID_ITQEBHomeAdmin, &IID_ITQObject}) {
    TQComPtr<IUnknown> face;
    EXPECT_EQ(first->QueryInterface(*iid, face.put_void()), TQ_S_OK);
  }
  void* p = nullptr;
  EXPECT_EQ(first->QueryInterface(IID_ITQEBRot, &p), TQ_E_NOIFACE_ALT);
  EXPECT_EQ(first->QueryInterface(IID_ITQEBHome, nullptr), TQ_E_INVALIDARG);
  // Its event-log client face holds the context's log.
  auto* client = Keep(Query<ITQEventLogClient>(first));
  TQComPtr<ITQObject> log;
  ASSERT_EQ(client->GetObject(log.put()), TQ_S_OK);
  EXPECT_EQ(log.get(), log_->AsObject());
  log.reset();
  EXPECT_EQ(client->GetObject(nullptr), TQ_E_INVALIDARG);
}

TEST_F(HomeFactory, JavaFactoryFailures) {
  ITQEBHomeFactory* f = Factory(kEntityText);
  ASSERT_NE(f, nullptr);
  ITQEBHome* home = reinterpret_cast<ITQEBHome*>(1);
  side_->homeAnswer = Answer::raise;
  EXPECT_EQ(f->CreateEBHome(HomeId(kEntityText), &home), TQ_E_FAIL);
  EXPECT_EQ(home, nullptr);
  side_->homeAnswer = Answer::null;
  EXPECT_EQ(f->CreateEBHome(HomeId(kEntityText), &home), TQ_E_NOCLASS);
  side_->homeAnswer = Answer::object;
  side_->emptyHome = true;
  EXPECT_EQ(f->CreateEBHome(HomeId(kEntityText), &home), TQ_E_NOCLASS);
  side_->emptyHome = false;
  EXPECT_FALSE(exceptionOccurred(EE()));

  // A home whose Java transport does not start: the failure is returned and
  // logged, the Java home never holds the half-built home, and the factory
  // tries again next time.
  side_->SetResult("home.initTransport", static_cast<std::int32_t>(kJavaFailure));
  EXPECT_EQ(f->CreateEBHome(HomeId(kEntityText), &home), kJavaFailure);
  EXPECT_EQ(home, nullptr);
  ASSERT_EQ(side_->Homes().size(), 1u);
  EXPECT_EQ(tqtest::PUnk(reinterpret_cast<HCOM*>(side_->Homes()[0])), 0);
  EXPECT_EQ(Logged("could not start its transport"), 1);
  // The failed home was destroyed: its transport was taken down again.
  EXPECT_EQ(side_->Calls("home.uninitTransport"), 1);
  side_->SetResult("home.initTransport", 0);
  ASSERT_EQ(f->CreateEBHome(HomeId(kEntityText), &home), TQ_S_OK);
  Keep(home);
  EXPECT_EQ(side_->Calls("createEBHome"), 5);
}

TEST_F(HomeFactory, DestroyBeforeCreate) {
  ITQEBHomeFactory* f = Factory(kEntityText);
  ASSERT_NE(f, nullptr);
  side_->SetRaising("destroyEBHome", true);
  EXPECT_EQ(f->DestroyEBHome(), TQ_E_FAIL);
  side_->SetRaising("destroyEBHome", false);
  ASSERT_EQ(f->DestroyEBHome(), TQ_S_OK);
  EXPECT_EQ(side_->Calls("destroyEBHome"), 2);
  ITQEBHome* home = reinterpret_cast<ITQEBHome*>(1);
  EXPECT_EQ(f->CreateEBHome(HomeId(kEntityText), &home), TQ_E_NOCLASS);
  EXPECT_EQ(home, nullptr);
  EXPECT_EQ(side_->Calls("createEBHome"), 0);
  // Nothing left to destroy.
  EXPECT_EQ(f->DestroyEBHome(), TQ_S_OK);
  EXPECT_EQ(side_->Calls("destroyEBHome"), 2);
}

TEST_F(HomeFactory, DestroyStopsTheTimerAndLetsTheHomeGo) {
  ITQEBHomeFactory* f = Factory(kEntityText);
  ASSERT_NE(f, nullptr);
  TQComPtr<ITQEBHome> home;
  ASSERT_EQ(f->CreateEBHome(HomeId(kEntityText), home.put()), TQ_S_OK);
  // One object in use, so each sweep asks Java.
  TQComPtr<ITQEBObject> object;
  ASSERT_EQ(home->GetEBObject(object.put()), TQ_S_OK);
  ASSERT_TRUE(WaitFor([&] { return side_->Calls("bean.isTimeout") >= 2; }));
  object.reset();
  home.reset();
  ASSERT_EQ(f->DestroyEBHome(), TQ_S_OK);
  // The factory's, the Java home's and the timer's references are gone: the
  // home is destroyed at once (its destruction takes its transport down).
  EXPECT_EQ(side_->Calls("home.uninitTransport"), 1);
  EXPECT_EQ(tqtest::PUnk(reinterpret_cast<HCOM*>(side_->Homes()[0])), 0);
  const int sweeps = side_->Calls("bean.isTimeout");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(side_->Calls("bean.isTimeout"), sweeps);
}

// ---- Homes through the container -------------------------------------------------------

TEST_F(BeanHome, StatefulSessionHome) {
  ITQEBHome* home = Home(kStatefulText);
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(side_->Calls("home.initTransport"), 1);
  ITQEBObjectId* id = nullptr;
  ASSERT_EQ(home->CreateStatefulEBObjectId(&id), TQ_S_OK);
  Keep(id);
  TQULONG type = 0;
  EXPECT_EQ(id->GetType(&type), TQ_S_OK);
  EXPECT_EQ(type, TQEB_ID_SESSION);
  ITQEBObjectId* other = nullptr;
  EXPECT_EQ(home->GetStatelessEBObjectId(&other), TQ_E_INVALIDARG);
  EXPECT_EQ(home->CreateEntityEBObjectId(reinterpret_cast<unsigned char*>(const_cast<char*>("k")), 1, &other),
            TQ_E_INVALIDARG);
  ITQEBObject* object = nullptr;
  EXPECT_EQ(home->RegisterEntityBean(object), TQ_E_INVALIDARG);

  // Without create an unknown identifier is refused, and the pooled object
  // goes back.
  ITQObject* found = nullptr;
  EXPECT_EQ(home->Activate(id, &found), TQ_E_INVALIDARG);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(InUse(home), 0u);

  ASSERT_EQ(home->CreateSessionBean(id, &object), TQ_S_OK);
  Keep(object);
  EXPECT_EQ(side_->Calls("bean.initTransport"), 1);
  EXPECT_EQ(Registered(id), AsObj(object));
  // Creating it again is refused; activating it finds the same object.
  ITQEBObject* again = nullptr;
  EXPECT_EQ(home->CreateSessionBean(id, &again), TQ_E_INVALIDARG);
  EXPECT_EQ(again, nullptr);
  ASSERT_EQ(home->Activate(id, &found), TQ_S_OK);
  Keep(found);
  EXPECT_EQ(found, AsObj(object));
  EXPECT_EQ(side_->Calls("bean.initTransport"), 1);
  EXPECT_EQ(InUse(home), 1u);
  // Through the activator as well.
  EXPECT_EQ(activator_->Activate(id), TQ_S_OK);
  EXPECT_EQ(InUse(home), 1u);
}

TEST_F(BeanHome, ReactivationFailureGivesThePooledObjectBack) {
  ITQEBHome* home = Home(kStatefulText);
  ASSERT_NE(home, nullptr);
  ITQEBObjectId* id = nullptr;
  ASSERT_EQ(home->CreateStatefulEBObjectId(&id), TQ_S_OK);
  Keep(id);
  ITQEBObject* object = nullptr;
  ASSERT_EQ(home->CreateSessionBean(id, &object), TQ_S_OK);
  Keep(object);
  // Its transport goes down; the Java side has not reported back yet.
  side_->uninitCallsBack = false;
  ASSERT_EQ(home->RemoveCOM(object), TQ_S_OK);
  EXPECT_EQ(side_->Calls("bean.uninitTransport"), 1);
  EXPECT_EQ(InUse(home), 0u);
  EXPECT_EQ(home->RemoveCOM(object), TQ_E_FAIL);  // no longer in use
  // Reactivation fails: 0x80240002, and only the found object is in use.
  side_->SetResult("bean.reinitTransport", static_cast<std::int32_t>(kJavaFailure));
  TQComPtr<ITQObject> found;
  EXPECT_EQ(home->Activate(id, found.put()), TQ_E_INVALIDARG);
  EXPECT_EQ(found.get(), nullptr);
  EXPECT_EQ(side_->Calls("bean.reinitTransport"), 1);
  EXPECT_EQ(InUse(home), 1u);
  // The pooled object went to the free table: the next one is reused.
  const int created = side_->Calls("createEBObject");
  TQComPtr<ITQEBObject> pooled;
  ASSERT_EQ(home->GetEBObject(pooled.put()), TQ_S_OK);
  EXPECT_EQ(side_->Calls("createEBObject"), created);
  EXPECT_EQ(home->ReleaseEBObject(pooled.get()), TQ_S_OK);
  pooled.reset();
}

TEST_F(BeanHome, StatelessSessionHome) {
  ITQEBHome* home = Home(kStatelessText);
  ASSERT_NE(home, nullptr);
  ITQEBObjectId* id = nullptr;
  ASSERT_EQ(home->GetStatelessEBObjectId(&id), TQ_S_OK);
  Keep(id);
  char stateless = 0;
  EXPECT_EQ(id->IsStateless(&stateless), TQ_S_OK);
  EXPECT_EQ(stateless, 1);
  ITQEBObjectId* other = nullptr;
  EXPECT_EQ(home->CreateStatefulEBObjectId(&other), TQ_E_INVALIDARG);
  // Two activations share one object.
  ITQObject* a = nullptr;
  ITQObject* b = nullptr;
  ASSERT_EQ(home->Activate(id, &a), TQ_S_OK);
  Keep(a);
  ASSERT_EQ(home->Activate(id, &b), TQ_S_OK);
  Keep(b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(side_->Calls("bean.initTransport"), 1);
  EXPECT_EQ(Registered(id), a);
  // Another identifier of the class is not the stateless one.
  ITQEBObjectId* named = nullptr;
  ASSERT_EQ(stores_->CreateNamedId(Guid(kStatelessText), TQEB_ID_SESSION, 1, 0,
                                   reinterpret_cast<unsigned char*>(const_cast<char*>("x")), 1, 0, &named),
            TQ_S_OK);
  Keep(named);
  ITQObject* c = nullptr;
  EXPECT_EQ(home->Activate(named, &c), TQ_E_INVALIDARG);
  // No timer: the sweep does nothing, and no object is asked.
  auto* callback = Keep(Query<ITQEventTimerCallback>(home));
  EXPECT_EQ(callback->Execute(), TQ_S_OK);
  EXPECT_EQ(side_->Calls("bean.isTimeout"), 0);
  EXPECT_EQ(home->RemoveCOM(reinterpret_cast<ITQEBObject*>(a)), TQ_S_OK);
  EXPECT_EQ(side_->Calls("bean.uninitTransport"), 0);
}

TEST_F(BeanHome, EntityHomeRegistry) {
  ITQEBHome* home = Home(kEntityText);
  ASSERT_NE(home, nullptr);
  ITQEBObjectId* other = nullptr;
  EXPECT_EQ(home->CreateStatefulEBObjectId(&other), TQ_E_INVALIDARG);
  ITQEBObject* object = nullptr;
  EXPECT_EQ(home->CreateSessionBean(EntityId(home, "k"), &object), TQ_E_INVALIDARG);
  ITQEBObjectId* id = EntityId(home, "customer-1");
  TQULONG type = 0;
  EXPECT_EQ(id->GetType(&type), TQ_S_OK);
  EXPECT_EQ(type, TQEB_ID_ENTITY);
  EXPECT_EQ(home->GetEntityBean(id, &object), TQ_E_INVALIDARG);

  // Activation registers the object; the container's activator finds it.
  ASSERT_EQ(activator_->Activate(id), TQ_S_OK);
  ITQObject* registered = Registered(id);
  ASSERT_NE(registered, nullptr);
  ASSERT_EQ(home->GetEntityBean(id, &object), TQ_S_OK);
  Keep(object);
  EXPECT_EQ(AsObj(object), registered);
  ITQObject* again = nullptr;
  ASSERT_EQ(home->Activate(id, &again), TQ_S_OK);
  Keep(again);
  EXPECT_EQ(again, registered);
  EXPECT_EQ(side_->Calls("bean.initTransport"), 1);

  // RegisterEntityBean: once per identifier.
  ITQEBObject* fresh = nullptr;
  ASSERT_EQ(home->GetEBObject(&fresh), TQ_S_OK);
  Keep(fresh);
  ITQEBObjectId* id2 = EntityId(home, "customer-2");
  ASSERT_EQ(fresh->AssignId(id2), TQ_S_OK);
  EXPECT_EQ(home->RegisterEntityBean(fresh), TQ_S_OK);
  EXPECT_EQ(Registered(id2), AsObj(fresh));
  EXPECT_EQ(home->RegisterEntityBean(fresh), TQ_E_INVALIDARG);
  ASSERT_EQ(fresh->RevokeId(), TQ_S_OK);
  EXPECT_EQ(home->RegisterEntityBean(fresh), TQ_E_INVALIDARG);  // no identifier

  // Deactivation retires the object: the table entry goes, the object is
  // free again.
  ASSERT_EQ(home->DeactivateEntityBean(object), TQ_S_OK);
  EXPECT_EQ(side_->Calls("bean.uninitTransport"), 1);
  EXPECT_EQ(Registered(id), nullptr);
  EXPECT_EQ(home->DeactivateEntityBean(object), TQ_S_OK);  // not in use: nothing
  EXPECT_EQ(side_->Calls("bean.uninitTransport"), 1);
}

TEST_F(BeanHome, FailedRegistrationTakesTheTransportDown) {
  // A running object table that refuses instance registrations.
  class RefusingRot : public TQObjectImpl<TQQI_STANDARD, ITQEBRot> {
   public:
    explicit RefusingRot(ITQEBRot* real) : real_(real) {}
    TQSTATUS LookupInterface(TQULONG s, const GUID& g, ITQObject** o) override {
      return real_->LookupInterface(s, g, o);
    }
    TQSTATUS RegisterInterface(TQULONG s, const GUID& g, ITQObject* o) override {
      return real_->RegisterInterface(s, g, o);
    }
    TQSTATUS UnregisterInterface(TQULONG s, const GUID& g, ITQObject** o) override {
      return real_->UnregisterInterface(s, g, o);
    }
    TQSTATUS LookupInstance(TQULONG s, const GUID& g, unsigned char* k, TQULONG n, ITQObject** o) override {
      return real_->LookupInstance(s, g, k, n, o);
    }
    TQSTATUS RegisterInstance(TQULONG, const GUID&, unsigned char*, TQULONG, ITQObject*) override {
      return TQ_E_OUTOFMEMORY;
    }
    TQSTATUS UnregisterInstance(TQULONG s, const GUID& g, unsigned char* k, TQULONG n, ITQObject** o) override {
      return real_->UnregisterInstance(s, g, k, n, o);
    }
    TQSTATUS LockEntries(const GUID& g) override { return real_->LockEntries(g); }
    TQSTATUS UnlockEntries(const GUID& g) override { return real_->UnlockEntries(g); }

   private:
    ITQEBRot* real_;
  };
  TQComPtr<RefusingRot> refusing(new RefusingRot(rot_));
  Put("IID_ITQEBRot", refusing->AsObject());
  ITQEBHome* home = Home(kEntityText);
  Put("IID_ITQEBRot", rot_);
  refusing.reset();
  ASSERT_NE(home, nullptr);
  ITQEBObjectId* id = EntityId(home, "refused");
  ITQObject* object = reinterpret_cast<ITQObject*>(1);
  EXPECT_EQ(home->Activate(id, &object), TQ_E_OUTOFMEMORY);
  EXPECT_EQ(object, nullptr);
  // Started, then taken down again; nothing registered, nothing in use.
  EXPECT_EQ(side_->Calls("bean.initTransport"), 1);
  EXPECT_EQ(side_->Calls("bean.uninitTransport"), 1);
  EXPECT_EQ(Registered(id), nullptr);
  EXPECT_EQ(InUse(home), 0u);
}

TEST_F(BeanHome, EightThreadsActivateOneIdentifier) {
  ITQEBHome* home = Home(kEntityText);
  ASSERT_NE(home, nullptr);
  ITQEBObjectId* id = EntityId(home, "shared");
  tqtest::Latch latch;
  side_->initLatch = &latch;
  std::vector<TQComPtr<ITQObject>> got(8);
  std::vector<TQSTATUS> status(8, TQ_E_FAIL);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { status[i] = home->Activate(id, got[i].put()); });
  }
  // One thread starts the transport; the others wait for the activation lock.
  ASSERT_TRUE(WaitFor([&] { return side_->initEntered.load() == 1; }));
  latch.Open();
  for (auto& t : threads) t.join();
  side_->initLatch = nullptr;
  ITQObject* registered = Registered(id);
  ASSERT_NE(registered, nullptr);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(status[i], TQ_S_OK) << i;
    EXPECT_EQ(got[i].get(), registered) << i;
    got[i].reset();
  }
  EXPECT_EQ(side_->Calls("bean.initTransport"), 1);
  EXPECT_EQ(side_->initEntered.load(), 1);
  // The other threads' pooled objects went back.
  EXPECT_EQ(InUse(home), 1u);
}

// ---- Pool --------------------------------------------------------------------------

TEST_F(BeanHome, PoolLimits) {
  ITQEBHome* home = Home(kEntityText);
  ASSERT_NE(home, nullptr);
  ITQEBHomeAdmin* admin = Admin(home);
  TQULONG v = 0;
  // The container's defaults.
  ASSERT_EQ(admin->GetEBObjectFreePoolMax(&v), TQ_S_OK);
  EXPECT_EQ(v, 20u);
  ASSERT_EQ(admin->GetEBObjectPoolMax(&v), TQ_S_OK);
  EXPECT_EQ(v, 1000000u);
  ASSERT_EQ(admin->GetSessionTimerInterval(&v), TQ_S_OK);
  EXPECT_EQ(v, 1u);

  // The in-use count may reach the maximum plus one.
  ASSERT_EQ(admin->SetEBObjectPoolMax(2), TQ_S_OK);
  std::vector<TQComPtr<ITQEBObject>> objects(3);
  for (auto& o : objects) ASSERT_EQ(home->GetEBObject(o.put()), TQ_S_OK);
  ITQEBObject* refused = reinterpret_cast<ITQEBObject*>(1);
  EXPECT_EQ(home->GetEBObject(&refused), TQ_E_OUTOFMEMORY);
  EXPECT_EQ(refused, nullptr);
  ASSERT_EQ(admin->GetEBObjectPoolAllocErrorCount(&v), TQ_S_OK);
  EXPECT_EQ(v, 1u);
  // A failing Java createEBObject counts too, and is logged.
  ASSERT_EQ(home->ReleaseEBObject(objects[2].get()), TQ_S_OK);
  objects.pop_back();
  EXPECT_EQ(home->ReleaseEBObject(reinterpret_cast<ITQEBObject*>(objects[0].get())), TQ_S_OK);
  EXPECT_EQ(home->ReleaseEBObject(objects[0].get()), TQ_E_FAIL);  // not in use any more
  objects.erase(objects.begin());
  objects.emplace_back();
  ASSERT_EQ(home->GetEBObject(objects.back().put()), TQ_S_OK);  // from the free table
  objects.emplace_back();
  ASSERT_EQ(home->GetEBObject(objects.back().put()), TQ_S_OK);
  EXPECT_EQ(side_->Calls("createEBObject"), 3);
  EXPECT_EQ(side_->Calls("bean.init"), 5);
  side_->beanAnswer = Answer::raise;
  ASSERT_EQ(admin->SetEBObjectPoolMax(10), TQ_S_OK);
  EXPECT_EQ(home->GetEBObject(&refused), TQ_E_FAIL);
  EXPECT_EQ(Logged("could not be created"), 1);
  ASSERT_EQ(admin->GetEBObjectPoolAllocErrorCount(&v), TQ_S_OK);
  EXPECT_EQ(v, 2u);
  ASSERT_EQ(admin->ResetEBObjectPoolAllocErrorCount(), TQ_S_OK);
  ASSERT_EQ(admin->GetEBObjectPoolAllocErrorCount(&v), TQ_S_OK);
  EXPECT_EQ(v, 0u);
  side_->beanAnswer = Answer::object;
  for (TQComPtr<ITQEBObject>& o : objects) {
    EXPECT_EQ(home->ReleaseEBObject(o.get()), TQ_S_OK);
    o.reset();
  }
  EXPECT_EQ(home->ReleaseEBObject(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(home->GetEBObject(nullptr), TQ_E_INVALIDARG);
}

TEST_F(BeanHome, FreeTableHoldsTwentyOneIdleObjects) {
  ITQEBHome* home = Home(kEntityText);
  ASSERT_NE(home, nullptr);
  std::vector<TQComPtr<ITQEBObject>> objects(22);
  for (auto& o : objects) ASSERT_EQ(home->GetEBObject(o.put()), TQ_S_OK);
  EXPECT_EQ(InUse(home), 22u);
  for (int i = 0; i < 21; ++i) EXPECT_EQ(home->ReleaseEBObject(objects[i].get()), TQ_S_OK) << i;
  EXPECT_EQ(side_->Calls("destroyEBObject"), 0);
  // The 22nd finds 21 idle objects (maximum 20): it is destroyed.
  side_->SetResult("destroyEBObject", static_cast<std::int32_t>(kJavaFailure));
  EXPECT_EQ(home->ReleaseEBObject(objects[21].get()), TQ_S_OK);  // the int is not a status
  EXPECT_EQ(side_->Calls("destroyEBObject"), 1);
  EXPECT_EQ(side_->Calls("bean.destroy"), 1);
  EXPECT_EQ(InUse(home), 0u);
  objects.clear();
  // A raising destroyEBObject is reported.
  TQComPtr<ITQEBObject> o;
  ASSERT_EQ(home->GetEBObject(o.put()), TQ_S_OK);
  side_->SetRaising("destroyEBObject", true);
  EXPECT_EQ(home->DestroyEBObject(o.get()), TQ_E_FAIL);
  EXPECT_EQ(side_->Calls("bean.destroy"), 2);
  EXPECT_FALSE(exceptionOccurred(EE()));
  side_->SetRaising("destroyEBObject", false);
  EXPECT_EQ(home->ReleaseEBObject(o.get()), TQ_S_OK);
  o.reset();
}

// ---- Timer ----------------------------------------------------------------------------

TEST_F(BeanHome, SweepRetiresTimedOutObjects) {
  ITQEBHome* home = Home(kEntityText);
  ASSERT_NE(home, nullptr);
  ITQEBHomeAdmin* admin = Admin(home);
  ITQEBObjectId* id = EntityId(home, "sleepy");
  ITQObject* object = nullptr;
  ASSERT_EQ(home->Activate(id, &object), TQ_S_OK);
  Keep(object);
  // Passivated state of the bean, removed when it retires.
  unsigned char state[] = "state";
  ASSERT_EQ(stores_->Store(id, state, sizeof state), TQ_S_OK);
  TQComPtr<ITQBuffer> stored;
  ASSERT_EQ(stores_->Load(id, stored.put()), TQ_S_OK);
  stored.reset();

  // Answer 1: asked every run, stays in use.
  side_->timeoutAnswer = 1;
  ASSERT_TRUE(WaitFor([&] { return side_->Calls("bean.isTimeout") >= 2; }));
  EXPECT_EQ(side_->lastInterval.load(), 1);
  EXPECT_EQ(side_->Calls("bean.uninitTransport"), 0);
  EXPECT_EQ(InUse(home), 1u);
  // A new interval reaches the next run.
  ASSERT_EQ(admin->SetSessionTimerInterval(30), TQ_S_OK);
  ASSERT_TRUE(WaitFor([&] { return side_->lastInterval.load() == 30; }));

  // Answer 2: moved and taken down once; the Java side reports back, the
  // entry goes and the object is free again.
  side_->timeoutAnswer = 2;
  ASSERT_TRUE(WaitFor([&] { return side_->Calls("bean.uninitTransport") >= 1; }));
  ASSERT_TRUE(WaitFor([&] { return InUse(home) == 0; }));
  // The sweep leaves the in-use table before it takes the transport down;
  // the report back unregisters the object and then drops its stored state.
  ASSERT_TRUE(WaitFor([&] {
    TQComPtr<ITQBuffer> b;
    const TQSTATUS st = stores_->Load(id, b.put());
    b.reset();
    return st == 0x80240006u;
  }));
  EXPECT_EQ(side_->Calls("bean.uninitTransport"), 1);
  EXPECT_EQ(Registered(id), nullptr);
  // Answer 3 retires as well.
  side_->timeoutAnswer = 3;
  ITQEBObjectId* id2 = EntityId(home, "sleepy-2");
  ASSERT_EQ(home->Activate(id2, &object), TQ_S_OK);
  Keep(object);
  ASSERT_TRUE(WaitFor([&] { return side_->Calls("bean.uninitTransport") >= 2; }));
  ASSERT_TRUE(WaitFor([&] { return InUse(home) == 0; }));
  ASSERT_TRUE(WaitFor([&] { return Registered(id2) == nullptr; }));
}

TEST_F(BeanHome, RetiredObjectComesBackOnActivation) {
  ITQEBHome* home = Home(kEntityText);
  ASSERT_NE(home, nullptr);
  ITQEBObjectId* id = EntityId(home, "back");
  ITQObject* object = nullptr;
  ASSERT_EQ(home->Activate(id, &object), TQ_S_OK);
  Keep(object);
  // Taken down, the Java side has not reported back: timed out, still registered.
  side_->uninitCallsBack = false;
  auto* bean = Keep(Query<ITQEBObject>(object));
  ASSERT_EQ(home->DeactivateEntityBean(bean), TQ_S_OK);
  EXPECT_EQ(InUse(home), 0u);
  EXPECT_EQ(Registered(id), object);
  // Activation revives it (timed-out table to in use) without a new transport.
  ITQObject* again = nullptr;
  ASSERT_EQ(home->Activate(id, &again), TQ_S_OK);
  Keep(again);
  EXPECT_EQ(again, object);
  EXPECT_EQ(side_->Calls("bean.reinitTransport"), 1);
  EXPECT_EQ(side_->Calls("bean.initTransport"), 1);
  EXPECT_EQ(InUse(home), 1u);
}

// ---- Administration -----------------------------------------------------------------------

TEST_F(BeanHome, AdministrationOfTheJavaPool) {
  ITQEBHome* home = Home(kEntityText);
  ASSERT_NE(home, nullptr);
  ITQEBHomeAdmin* admin = Admin(home);
  using Getter = TQSTATUS (ITQEBHomeAdmin::*)(TQULONG*);
  using Reset = TQSTATUS (ITQEBHomeAdmin::*)();
  struct JavaValue {
    Getter get;
    const char* javaGetter;
    Reset reset;
    const char* javaReset;
  };
  const JavaValue values[] = {
      {&ITQEBHomeAdmin::GetEBImplFreePoolMax, "getEBImplFreePoolMax", nullptr, nullptr},
      {&ITQEBHomeAdmin::GetEBImplPoolMax, "getEBImplPoolMax", nullptr, nullptr},
      {&ITQEBHomeAdmin::GetCurrentEBImplPoolSize, "getCurrentEBImplPoolSize", nullptr, nullptr},
      {&ITQEBHomeAdmin::GetEBImplPoolAllocErrorCount, "getEBImplPoolAllocErrorCount",
       &ITQEBHomeAdmin::ResetEBImplPoolAllocErrorCount, "resetEBImplPoolAllocErrorCount"},
      {&ITQEBHomeAdmin::GetSystemExceptionCount, "getSystemExceptionCount",
       &ITQEBHomeAdmin::ResetSystemExceptionCount, "resetSystemExceptionCount"},
      {&ITQEBHomeAdmin::GetApplicationExceptionCount, "getApplicationExceptionCount",
       &ITQEBHomeAdmin::ResetApplicationExceptionCount, "resetApplicationExceptionCount"},
  };
  for (const JavaValue& j : values) {
    side_->SetResult(j.javaGetter, 41);
    TQULONG v = 0;
    EXPECT_EQ((admin->*j.get)(&v), TQ_S_OK) << j.javaGetter;
    EXPECT_EQ(v, 41u) << j.javaGetter;
    // A raising getter leaves the value alone.
    side_->SetRaising(j.javaGetter, true);
    v = 7;
    EXPECT_EQ((admin->*j.get)(&v), TQ_E_FAIL) << j.javaGetter;
    EXPECT_EQ(v, 7u);
    EXPECT_EQ((admin->*j.get)(nullptr), TQ_E_INVALIDARG);
    if (j.reset != nullptr) {
      // The int a reset answers is not a status.
      side_->SetResult(j.javaReset, 5);
      EXPECT_EQ((admin->*j.reset)(), TQ_S_OK) << j.javaReset;
      side_->SetRaising(j.javaReset, true);
      EXPECT_EQ((admin->*j.reset)(), TQ_E_FAIL) << j.javaReset;
      EXPECT_EQ(side_->Calls(j.javaReset), 2);
    }
  }
  EXPECT_FALSE(exceptionOccurred(EE()));
  // Java setters: the value reaches Java; the int is ignored.
  side_->SetResult("setEBImplPoolMax", 99);
  EXPECT_EQ(admin->SetEBImplPoolMax(64), TQ_S_OK);
  EXPECT_EQ(side_->Result("getEBImplPoolMax"), 64);
  EXPECT_EQ(admin->SetEBImplFreePoolMax(8), TQ_S_OK);
  EXPECT_EQ(side_->Result("getEBImplFreePoolMax"), 8);
  side_->SetRaising("setEBImplFreePoolMax", true);
  EXPECT_EQ(admin->SetEBImplFreePoolMax(9), TQ_E_FAIL);
  // Native values.
  TQULONG v = 0;
  EXPECT_EQ(admin->SetEBObjectFreePoolMax(3), TQ_S_OK);
  EXPECT_EQ(admin->GetEBObjectFreePoolMax(&v), TQ_S_OK);
  EXPECT_EQ(v, 3u);
  for (Getter g : {&ITQEBHomeAdmin::GetEBObjectFreePoolMax, &ITQEBHomeAdmin::GetEBObjectPoolMax,
                   &ITQEBHomeAdmin::GetCurrentEBObjectPoolSize, &ITQEBHomeAdmin::GetEBObjectPoolAllocErrorCount,
                   &ITQEBHomeAdmin::GetSessionTimerInterval}) {
    EXPECT_EQ((admin->*g)(nullptr), TQ_E_INVALIDARG);
  }
}

// Container administration commands 11 and 12 reach the Java descriptor
// utility that EBModule.init registered.
TEST_F(BeanHome, DescriptorCommandsThroughTheRegisteredUtility) {
  tqtest::RecordingFinalizer& queue = queue_;
  TQComPtr<ITQObject> finalizer(tqtest::NewContextFinalizer(&queue));
  Put("IID_ITQJavaFinalizer", finalizer.get());
  finalizer.reset();
  Hjava_lang_Object* module = nmi::NewObject(tqtest::kJavaEBModule);
  // Without a context handle nothing happens.
  EXPECT_EQ(Call(module, "initnative", nullptr), 0);
  EXPECT_EQ(Call(module, "initnative", Com(ctx_.get())), 0);
  auto* util = Keep(Query<ITQEBDeploymentDescriptorUtil>(Borrow<ITQObject>("IID_ITQEBDeploymentDescriptorUtil")));
  ASSERT_NE(util, nullptr);

  auto* admin = Keep(Query<ITQAdmin>(container_.get()));
  ASSERT_NE(admin, nullptr);
  auto run = [&](TQULONG cmd, const Bytes& in, ITQBuffer* outBuffer, TQComPtr<ITQValList>* outList) {
    TQComPtr<ITQValList> inList(TQCreateValList());
    TQComPtr<ITQValList> out(TQCreateValList());
    inList->SetValInt("speccmd", TQLONG(cmd));
    TQComPtr<ITQBuffer> ib(TQCreateBuffer());
    ib->Alloc(TQULONG(in.size()));
    std::memcpy(ib->GetAddress(), in.data(), in.size());
    TQSetValList(inList.get(), "inbuf", TQVT_UNKNOWN,
                 reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(ib.get())));
    if (outBuffer != nullptr) {
      TQSetValList(inList.get(), "outbuf", TQVT_UNKNOWN,
                   reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(outBuffer)));
    }
    TQSTATUS st = admin->Execute(0, inList.get(), out.get(), nullptr, 0, 0, 0, ctx_.get(), nullptr);
    ib.reset();
    inList.reset();
    if (outList != nullptr) *outList = std::move(out);
    return st;
  };

  // Command 12: two blocks, each with its length.
  const Bytes update = {0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 2, 'd', 'e'};
  TQComPtr<ITQBuffer> answer(TQCreateBuffer());
  answer->Alloc(16);
  ASSERT_EQ(run(12, update, answer.get(), nullptr), TQ_S_OK);
  const unsigned char* a = answer->GetAddress();
  EXPECT_EQ(tqbytes::get16(a), 4);
  EXPECT_EQ(std::memcmp(a + 2, "\0\0\0\0", 4), 0);
  EXPECT_EQ(side_->ddBlock1, (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(side_->ddBlock2, (Bytes{'d', 'e'}));
  answer.reset();

  // Command 11: the Java bytes in a buffer of the command's own.
  side_->ddBytes = {'x', 'y', 'z', 0, 7};
  GUID bean = Guid(kEntityText);
  Bytes in(16);
  GUID net = bean;
  TQhtonGUID(&net);
  std::memcpy(in.data(), &net, 16);
  TQComPtr<ITQValList> out;
  ASSERT_EQ(run(11, in, nullptr, &out), TQ_S_OK);
  EXPECT_EQ(std::memcmp(&side_->ddClass, &bean, sizeof bean), 0);
  EXPECT_EQ(side_->ddFlag, 0);
  unsigned char* data = nullptr;
  TQULONG size = 0;
  ASSERT_EQ(TQAdminGetBuffer(out.get(), "outbuf", &data, &size), TQ_S_OK);
  EXPECT_EQ(size, 5u + 128u);
  const Bytes head(data, data + 15);
  EXPECT_EQ(head, (Bytes{0, 13, 0, 0, 0, 0, 0, 0, 0, 5, 'x', 'y', 'z', 0, 7}));
  out.reset();
  // A raising getter is the command's status.
  side_->SetRaising("getSerializedDeploymentDescriptor", true);
  EXPECT_EQ(run(11, in, nullptr, nullptr), TQ_E_FAIL);
  EXPECT_FALSE(exceptionOccurred(EE()));

  // A second init replaces the utility.
  EXPECT_EQ(Call(module, "initnative", Com(ctx_.get())), 0);
  TQComPtr<ITQObject> second;
  ASSERT_EQ(ctx_->GetObject("IID_ITQEBDeploymentDescriptorUtil", 0, 0, 0, second.put(), nullptr), TQ_S_OK);
  EXPECT_NE(second.get(), AsObj(util));
  second.reset();
  // Without a finalizer in the context nothing is registered.
  Put("IID_ITQJavaFinalizer", nullptr);
  Put("IID_ITQEBDeploymentDescriptorUtil", nullptr);
  EXPECT_NE(Call(module, "initnative", Com(ctx_.get())), 0);
  TQComPtr<ITQObject> none;
  EXPECT_NE(ctx_->GetObject("IID_ITQEBDeploymentDescriptorUtil", 0, 0, 0, none.put(), nullptr), TQ_S_OK);
  EXPECT_EQ(none.get(), nullptr);
  // The utility that went handed its Java object to the finalizer queue.
  EXPECT_EQ(queue.queued().size(), 1u);
}

}  // namespace
