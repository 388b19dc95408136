/*
 * Runs fake Java beans through the native bean container and logs what happens to them. Start
 * brings up the wire world, which calls Prepare back before the container exists; Prepare defines
 * the Java classes, loads the modules and installs the EJB binder. Home then asks the activator
 * for a home and wraps it in a Java handle. The bodies of the fake methods and the world share one
 * State, where events, beans and skeletons collect under a mutex. The destructor destroys the
 * homes first, then drops the native references, and lets the modules go last.
 */
#include "javakit_ebbean.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "javakit.h"
#include "javakit_ebhome.h"
#include "tqbinder.h"
#include "tqbootstrap.h"
#include "tqcontext.h"
#include "tqgds.h"
#include "tqguid.h"
#include "tqjvcom.h"

namespace tqtest {

// Held by shared pointer because the method bodies capture it: a body that runs late still finds
// its State. `mu` guards the event, bean and skeleton lists; `context` is set without it, after
// the wire world has started.
struct BeanE2EWorld::State {
  mutable std::mutex mu;
  std::vector<std::string> events;
  std::vector<Hjava_lang_Object*> beans;
  std::vector<Hjava_lang_Object*> skeletons;
  Hcom_zivezevivi_types_COM* context = nullptr;  // the world's Java context handle

  // Takes `mu`, which is not recursive. Code that already holds the lock has to push to `events`
  // directly, as createEBObject does.
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(event));
  }
};

namespace {

using nmi::Value;
using HCOM = Hcom_zivezevivi_types_COM;

constexpr const char* kJavaEBObject = "com/zivezevivi/eb/EBObject";
constexpr const char* kJavaEBHomeHandle = "com/zivezevivi/eb/EBHome";
// Java finds a method by its name and exact descriptor, so these strings must match the declared
// methods to the letter. This one takes a GUID, two ints and an IObject, and returns an IObject.
constexpr const char* kBindSig = "(Lcom/zivezevivi/types/GUID;IILcom/zivezevivi/IObject;)Lcom/zivezevivi/IObject;";
constexpr const char* kIdSig = "()Lcom/zivezevivi/eb/EBObjectId;";
constexpr const char* kInitializeSig =
    "(Lcom/zivezevivi/types/COM;Lcom/zivezevivi/types/COM;)Lcom/zivezevivi/ebfp/FPObjectRef;";
constexpr const char* kUninitializeSig = "(Lcom/zivezevivi/types/COM;Lcom/zivezevivi/types/COM;)V";
// Prepare writes the same value under each of these codes for both bean classes, which makes four
// writes.
constexpr TQULONG kJavaClassCodes[] = {1000, 1100};
constexpr char kClassDefKey[] = "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\ClassDef";
const char kStatelessText[] = "{5E571A20-B0B0-11D2-94B6-0060083A5082}";
const char kStatefulText[] = "{5E571A21-B0B0-11D2-94B6-0060083A5082}";

std::int32_t Fail() { return static_cast<std::int32_t>(TQ_E_FAIL); }

// Releases what a handle's `pUnk` holds and empties it.
void Drop(Hjava_lang_Object* h) {
  // SlotClear empties the slot before the reference is released at the end of the scope. A bean
  // that destroy has already dropped can thus appear again in the destructor's list without a
  // second release.
  if (h == nullptr || h->obj == nullptr) return;
  TQComPtr<IUnknown> held(
      static_cast<IUnknown*>(nmi::SlotClear(&static_cast<Classcom_zivezevivi_types_COM*>(h->obj)->pUnk)));
}

void DefineClasses(const std::shared_ptr<BeanE2EWorld::State>& st) {
  const std::size_t comSize = sizeof(Classcom_zivezevivi_types_COM);
  // Makes a body that logs a fixed event and returns a fixed int, 0 unless told otherwise. It
  // suits only methods whose descriptor ends in I; the void ones have bodies of their own.
  auto record = [st](const char* event, std::int32_t result = 0) {
    return [st, event = std::string(event), result](execenv*, Hjava_lang_Object*, std::span<const Value>) {
      st->Add(event);
      return nmi::Int(result);
    };
  };

  // The EJB binder's class holds its natives already (Declare): add bind.
  nmi::AddMethod(FindClass(nullptr, kJavaEJBBinder, 1), "bind", kBindSig,
                 [st](execenv*, Hjava_lang_Object*, std::span<const Value>) {
                   // The arguments are ignored: both bean classes get the same kind of factory,
                   // and each bind makes a new one.
                   st->Add("bind");
                   return nmi::Ref(nmi::NewObject(kJavaBeanHomeFactory));
                 });

  nmi::ClassBuilder(kJavaBeanHomeFactory, kTQJavaCOMClass)
      .Size(comSize)
      .Virtual("createEBHome", "(Lcom/zivezevivi/IEBObjectId;)Lcom/zivezevivi/IEBHome;",
               [st](execenv*, Hjava_lang_Object*, std::span<const Value>) {
                 st->Add("createEBHome");
                 return nmi::Ref(nmi::NewObject(kJavaBeanHome));
               })
      .Virtual("destroyEBHome", "()V",
               [st](execenv*, Hjava_lang_Object*, std::span<const Value>) {
                 st->Add("destroyEBHome");
                 return nmi::Void();
               })
      .Define();

  nmi::ClassBuilder(kJavaBeanHome, kTQJavaCOMClass)
      .Size(comSize)
      .Virtual("initTransport", "()I", record("home.initTransport"))
      .Virtual("uninitTransport", "()I", record("home.uninitTransport"))
      .Virtual("createEBObject", "()Lcom/zivezevivi/IEBObject;",
               [st](execenv*, Hjava_lang_Object*, std::span<const Value>) {
                 Hjava_lang_Object* bean = nmi::NewObject(kJavaEchoBean);
                 // The event and the bean go in under one lock, so a reader never finds the bean
                 // listed without its event.
                 std::lock_guard<std::mutex> lock(st->mu);
                 st->events.push_back("createEBObject");
                 st->beans.push_back(bean);
                 return nmi::Ref(bean);
               })
      .Virtual("destroyEBObject", "(Lcom/zivezevivi/IEBObject;)I", record("destroyEBObject"))
      .Define();

  // The bean registers its skeleton when its transport starts and
  // unregisters it when the transport goes down.
  nmi::ClassBuilder(kJavaEchoBean, kJavaEBObject)
      .Data<JavaEchoBeanData>()
      .Virtual("init", "()I", record("bean.init"))
      .Virtual("initTransport", "()I",
               [st](execenv* ee, Hjava_lang_Object* self, std::span<const Value>) {
                 st->Add("bean.initTransport");
                 auto* id = reinterpret_cast<Hjava_lang_Object*>(
                     execute_java_dynamic_method(ee, self, "getIdnative", kIdSig));
                 if (exceptionOccurred(ee) || id == nullptr) return nmi::Int(Fail());
                 Hjava_lang_Object* skeleton = nmi::NewObject(kJavaEchoBeanSkeleton);
                 // The skeleton needs the way back to its bean, because uninitializeDone calls the
                 // bean's native callback through it.
                 static_cast<JavaEchoBeanSkeletonData*>(skeleton->obj)->bean = self;
                 {
                   // Listed before it is registered, so the destructor drops its native reference
                   // even when the registration fails.
                   std::lock_guard<std::mutex> lock(st->mu);
                   st->skeletons.push_back(skeleton);
                 }
                 auto* ref = reinterpret_cast<Hjava_lang_Object*>(
                     execute_java_dynamic_method(ee, skeleton, "initializenative", kInitializeSig,
                                                 static_cast<Hjava_lang_Object*>(st->context), id));
                 if (exceptionOccurred(ee) || ref == nullptr) return nmi::Int(Fail());
                 // Set only after the registration succeeded. Until then SkeletonOf gives null for
                 // this bean, and uninitTransport answers with a failure.
                 static_cast<JavaEchoBeanData*>(self->obj)->skeleton = skeleton;
                 return nmi::Int(0);
               })
      .Virtual("uninitTransport", "()I",
               [st](execenv* ee, Hjava_lang_Object* self, std::span<const Value>) {
                 st->Add("bean.uninitTransport");
                 Hjava_lang_Object* skeleton = static_cast<JavaEchoBeanData*>(self->obj)->skeleton;
                 auto* id = reinterpret_cast<Hjava_lang_Object*>(
                     execute_java_dynamic_method(ee, self, "getIdnative", kIdSig));
                 if (exceptionOccurred(ee) || id == nullptr || skeleton == nullptr) return nmi::Int(Fail());
                 // The bean keeps its skeleton field afterwards, so SkeletonOf still answers once
                 // the transport is down.
                 execute_java_dynamic_method(ee, skeleton, "uninitializenative", kUninitializeSig,
                                             static_cast<Hjava_lang_Object*>(st->context), id);
                 // The native returns nothing, so a pending exception is the only sign of failure.
                 return nmi::Int(exceptionOccurred(ee) ? Fail() : 0);
               })
      .Virtual("reinitTransport", "()I", record("bean.reinitTransport"))
      .Virtual("isTimeout", "(I)I", record("bean.isTimeout"))
      .Virtual("afterAssociation", "(I)I", record("bean.afterAssociation"))
      .Virtual("beforeCompletion", "(I)I", record("bean.beforeCompletion"))
      .Virtual("afterCompletion", "(II)I", record("bean.afterCompletion"))
      .Virtual("destroy", "()V",
               [st](execenv*, Hjava_lang_Object* self, std::span<const Value>) {
                 st->Add("bean.destroy");
                 // Java code lets go of the native object it is done with.
                 Drop(self);
                 return nmi::Void();
               })
      .Define();

  // The kit skeleton's business methods; once unregistered it reports the
  // end of its bean's teardown.
  nmi::ClassBuilder(kJavaEchoBeanSkeleton, kJavaEchoSkeletonClass)
      .Data<JavaEchoBeanSkeletonData>()
      .Virtual("uninitializeDone", "()V",
               [st](execenv* ee, Hjava_lang_Object* self, std::span<const Value>) {
                 // What the kit skeleton does: record the call, give the
                 // dispatcher back.
                 ClassClass* base = FindClass(ee, kJavaEchoSkeletonClass, 1);
                 // The method is looked up in the base class and called by its id. A call by name
                 // on `self` would find this override again and recurse without end.
                 if (methodblock* mb = nmi::FindMethodId(base, "uninitializeDone", "()V", false)) {
                   nmi::CallMethodId(ee, self, mb, {});
                 }
                 st->Add("uninitializeDone");
                 Hjava_lang_Object* bean = static_cast<JavaEchoBeanSkeletonData*>(self->obj)->bean;
                 const auto rc = static_cast<std::int32_t>(
                     execute_java_dynamic_method(ee, bean, "uninitTransportCBnative", "()I"));
                 // The result becomes part of the event, for example "uninitTransportCB:0" when
                 // the callback returns 0.
                 st->Add("uninitTransportCB:" + std::to_string(rc));
                 return nmi::Void();
               })
      .Define();
}

}  // namespace

BeanE2EWorld::BeanE2EWorld() : state_(std::make_shared<State>()) {}

BeanE2EWorld::~BeanE2EWorld() {
  ITQContext* ctx = wire_.ctx();
  TQComPtr<ITQEBRot> rot;
  if (ctx != nullptr && TQContextGet(ctx, "IID_ITQEBRot", rot.put()) == TQ_S_OK) {
    for (const GUID* bean : {&kEchoBeanStateless, &kEchoBeanStateful}) {
      TQComPtr<ITQObject> found;
      // The lookup runs between LockEntries and UnlockEntries, while the home is destroyed only
      // after the unlock; `found` keeps the object alive in between. A class without an entry
      // leaves `found` empty and is passed over.
      rot->LockEntries(*bean);
      (void)rot->LookupInterface(0, *bean, found.put());
      rot->UnlockEntries(*bean);
      TQComPtr<ITQEBHomeFactory> factory;
      if (found && found->QueryInterface(ITQEBHomeFactory::tq_iid(), factory.put_void()) == TQ_S_OK) {
        (void)factory->DestroyEBHome();
      }
    }
  }
  std::vector<Hjava_lang_Object*> objects;
  {
    // The lists are copied under the lock and dropped outside it, because a release may run code
    // that logs an event and needs the same mutex.
    std::lock_guard<std::mutex> lock(state_->mu);
    objects = state_->beans;
    objects.insert(objects.end(), state_->skeletons.begin(), state_->skeletons.end());
  }
  objects.insert(objects.end(), handles_.begin(), handles_.end());
  objects.push_back(javaBinder_);
  for (Hjava_lang_Object* h : objects) Drop(h);
  if (ctx != nullptr) ctx->SetObject("IID_ITQEBBinder", 0, 0, 0, nullptr, nullptr, nullptr, 0);
  // Released in the reverse of the order in which Prepare made them, after the homes that use them
  // are gone.
  sessions_.reset();
  events_.reset();
  threads_.reset();
}

bool BeanE2EWorld::Start(std::span<const tqjv::NativeDecl> wire, std::span<const tqjv::NativeDecl> base,
                         std::vector<std::span<const tqjv::NativeDecl>> bean) {
  BeanWireExtras extras;
  extras.classes.push_back({kStatelessText, "Echo bean stateless", "nosuchbean"});
  extras.classes.push_back({kStatefulText, "Echo bean stateful", "nosuchbean"});
  extras.libraries.push_back("jvbean");
  extras.natives = std::move(bean);
  // Prepare runs inside wire_.Start, so when it returns false the start fails too. State's
  // `context` is still null at that time.
  extras.beforeContainer = [this](ITQContext* ctx) { return Prepare(ctx); };
  if (!wire_.Start(wire, base, true, &extras)) return false;
  state_->context = wire_.context();
  if (!wire_.Describe(kEchoBeanStateless, "StatelessEchoHome", 1) ||
      !wire_.Describe(kEchoBeanStateful, "StatefulEchoHome", 2)) {
    return false;
  }
  // The stateless class is served by this engine: its stub calls stay in
  // the process when no skeleton is registered yet.
  TQComPtr<ITQModuleGDS> gds;
  TQComPtr<ITQGDSKey> root, engines;
  if (TQContextGet(ctx(), "IID_ITQModuleGDS", gds.put()) != TQ_S_OK || gds->GetLocalRoot(root.put()) != TQ_S_OK) {
    return false;
  }
  const std::string path = std::string(kClassDefKey) + "\\" + kStatelessText + "\\GDS";
  if (root->CreateSubKey(path.c_str(), "", 0, engines.put()) != TQ_S_OK) return false;
  // The engine is the name of the value; its data is the number 1, passed as raw bytes.
  const TQULONG on = 1;
  return engines->SetValue("127.0.0.1:10818", TQGDS_TYPE_DWORD, reinterpret_cast<const unsigned char*>(&on),
                           sizeof on) == TQ_S_OK;
}

bool BeanE2EWorld::Prepare(ITQContext* ctx) {
  DefineClasses(state_);
  // Homes need the event manager for their timers, and stateful
  // identifiers a session-id generator.
  if (TQContextLoadModule(ctx, CLSID_TQModuleThread_Basic, 0, 0, threads_.put()) != TQ_S_OK) return false;
  if (TQContextLoadModule(ctx, CLSID_TQModuleEvent_Basic, 0, 0, events_.put()) != TQ_S_OK) return false;
  sessions_.reset(new FakeSessionIDGen(nullptr, "session-1"));
  ctx->SetObject("IID_ITQModuleSession", 0, 0, 0, sessions_->AsObject(), nullptr, nullptr, 0);
  // Without TQ_ROOTDIR no directory is made. The error_code overload keeps a failure from
  // throwing, and a directory that already exists is no error.
  if (const char* root = std::getenv("TQ_ROOTDIR")) {
    std::error_code ec;
    std::filesystem::create_directories(std::string(root) + "/beans/EBStore", ec);
  }

  // Both classes are Java bean homes for the EJB binder.
  TQComPtr<ITQBinder> binder;
  if (TQContextGet(ctx, "IID_ITQBinder", binder.put()) != TQ_S_OK) return false;
  for (const GUID* bean : {&kEchoBeanStateless, &kEchoBeanStateful}) {
    for (TQULONG code : kJavaClassCodes) {
      static char value[] = "java";
      auto* data = reinterpret_cast<unsigned char*>(value);
      // Counts the terminating zero, so "java" is written as 5 bytes. BindData takes the pointer
      // and the length by address, so both are set afresh for each write.
      TQULONG length = sizeof value;
      if (binder->BindData(*bean, TQBIND_VERSION_1_0, TQBIND_DATA_WRITE, code, nullptr, &data, &length) !=
          TQ_S_OK) {
        return false;
      }
    }
  }

  // EJBBinder.initCoreInt over the context's binder; the native binder it
  // makes is the container's bean binder.
  javaBinder_ = nmi::NewObject(kJavaEJBBinder);
  // The handle has a reference of its own, apart from the local `binder`, and the destructor gives
  // it back through handles_.
  HCOM* delegate = NewCOM(binder.get());
  handles_.push_back(delegate);
  execute_java_dynamic_method(EE(), javaBinder_, "initCoreInt", "(Lcom/zivezevivi/types/COM;)V",
                              static_cast<Hjava_lang_Object*>(delegate));
  if (exceptionOccurred(EE())) {
    // Cleared so that the failed start does not leave an exception pending for the next Java call
    // on this thread.
    exceptionClear(EE());
    return false;
  }
  TQComPtr<IUnknown> native(NativeOf(javaBinder_));
  if (!native) return false;
  TQComPtr<ITQBinder> ejb;
  const TQSTATUS st = native->QueryInterface(ITQBinder::tq_iid(), ejb.put_void());
  native.reset();
  if (st != TQ_S_OK) return false;
  return ctx->SetObject("IID_ITQEBBinder", 0, 0, 0, ejb.get(), nullptr, nullptr, 0) == TQ_S_OK;
}

std::vector<std::string> BeanE2EWorld::Events() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->events;
}

// Compares whole events: "uninitTransportCB" does not count "uninitTransportCB:0".
int BeanE2EWorld::Calls(const std::string& event) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  int n = 0;
  for (const std::string& e : state_->events) n += e == event ? 1 : 0;
  return n;
}

std::vector<Hjava_lang_Object*> BeanE2EWorld::Beans() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->beans;
}

Hjava_lang_Object* BeanE2EWorld::SkeletonOf(Hjava_lang_Object* bean) {
  if (bean == nullptr || bean->obj == nullptr) return nullptr;
  return static_cast<JavaEchoBeanData*>(bean->obj)->skeleton;
}

// Does nothing before Prepare has made the generator.
void BeanE2EWorld::SetNextSessionId(const std::string& text) {
  if (sessions_) sessions_->SetText(text);
}

// Gives null when the activator or the home cannot be had. The world keeps the handle in handles_
// and drops its reference at the end, so the caller must not release it.
Hcom_zivezevivi_types_COM* BeanE2EWorld::Home(const GUID& bean) {
  TQComPtr<ITQEBActivatorCB> activator;
  if (TQContextGet(ctx(), "IID_ITQEBActivatorCB", activator.put()) != TQ_S_OK) return nullptr;
  TQComPtr<ITQEBHome> home;
  if (activator->GetEBHome(bean, home.put()) != TQ_S_OK || !home) return nullptr;
  HCOM* h = NewCOM(home.get(), kJavaEBHomeHandle);
  handles_.push_back(h);
  return h;
}

}  // namespace tqtest
