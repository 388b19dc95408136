/*
 * Plays the Java side of the bean bridge with classes whose methods are C++ lambdas, and boots a
 * context around it. A business call on the skeleton reads the request's payload and puts a copy
 * of its bytes into the reply. The lambdas and the kit share one State, guarded by its mutex,
 * which holds the events, the latches and the objects whose native references must be given back.
 * The world starts once, brings its modules up in order of need, and on destruction first empties
 * the Java handles, then takes the modules down in reverse.
 */
#include "javakit_ebfp.h"

#include <cstring>

#include "javaboot.h"
#include "javakit.h"
#include "testmodule/testbeans.h"
#include "testsupport.h"
#include "tqbinder.h"
#include "tqbootstrap.h"
#include "tqbytes.h"
#include "tqcontext.h"
#include "tqebxptr.h"
#include "tqjava.h"

namespace tqtest {

namespace {

constexpr const char* kDispatchSig = "(Lcom/zivezevivi/IFPRequest;Lcom/zivezevivi/IFPReply;)V";
constexpr const char* kPayloadClass = "com/zivezevivi/ebfp/FPSerializable";
constexpr const char* kGetPayloadSig = "()Lcom/zivezevivi/ebfp/FPSerializable;";
// The largest payload "unserialize" accepts.
constexpr std::int32_t kMaxPayload = 1 << 20;

// The handle classes whose objects the natives make.
const char* const kCollected[] = {
    "com/zivezevivi/types/COM",         "com/zivezevivi/ebfp/FPRequest",   "com/zivezevivi/ebfp/FPReply",
    "com/zivezevivi/ebfp/FPObjectRef",  "com/zivezevivi/eb/EBObjectId",    "com/zivezevivi/util/Buffer",
    "com/zivezevivi/util/OutputStream", "com/zivezevivi/util/InputStream",
};

ClassClass* ComSubclass(const char* name) {
  // An existing class is reused, so a name that is already defined is not defined a second time.
  ClassClass* c = FindClass(nullptr, name, 1);
  if (c == nullptr) c = nmi::DefineClass(name, kTQJavaCOMClass, sizeof(Classcom_zivezevivi_types_COM));
  return c;
}

std::string Narrow(Hjava_lang_Object* s) {
  std::u16string u = Chars(reinterpret_cast<Hjava_lang_String*>(s));
  // Each UTF-16 unit is cut to one char, so only ASCII text comes through unchanged: U+0141 would
  // turn into 0x41, the letter A.
  return std::string(u.begin(), u.end());
}

// The bytes of a payload's array, copied into a new array for another.
bool CopyPayload(Hjava_lang_Object* from, Hjava_lang_Object* to) {
  if (from == nullptr || from->obj == nullptr || to == nullptr || to->obj == nullptr) return false;
  HArrayOfByte* bytes = static_cast<JavaFPSerializableData*>(from->obj)->bytes;
  // A source without an array counts as length 0, so the target ends up with an empty array of its
  // own and not with null.
  const std::int32_t n = bytes != nullptr && bytes->obj != nullptr ? obj_length(bytes) : 0;
  auto* a = reinterpret_cast<HArrayOfByte*>(ArrayAlloc(T_BYTE, n));
  if (a == nullptr) return false;
  if (n > 0) std::memcpy(unhand(a)->body, unhand(bytes)->body, static_cast<std::size_t>(n));
  static_cast<JavaFPSerializableData*>(to->obj)->bytes = a;
  return true;
}

// The business method's work: the request's method text and payload are
// read, the reply's payload gets the same bytes.  False when a step failed.
// The method text is kept when `method` is not null.
bool Echo(execenv* ee, Hjava_lang_Object* request, Hjava_lang_Object* reply, std::string* method) {
  auto text = reinterpret_cast<Hjava_lang_Object*>(
      execute_java_dynamic_method(ee, request, "getMethodnative", "()Ljava/lang/String;"));
  if (method != nullptr) *method = text != nullptr ? Narrow(text) : std::string("(null)");
  auto in = reinterpret_cast<Hjava_lang_Object*>(
      execute_java_dynamic_method(ee, request, "getPayloadObjnative", kGetPayloadSig));
  auto out = reinterpret_cast<Hjava_lang_Object*>(
      execute_java_dynamic_method(ee, reply, "getPayloadObjnative", kGetPayloadSig));
  // One check covers all three calls above. It must come before CopyPayload, because a pending
  // exception means that the returned handles say nothing.
  if (exceptionOccurred(ee) || in == nullptr || out == nullptr) return false;
  return CopyPayload(in, out);
}

}  // namespace

JavaEbfpKit::JavaEbfpKit() : state_(std::make_shared<State>()) { Define(); }

void JavaEbfpKit::Define() {
  // The lambdas capture this shared pointer by value, so the State lives as long as the classes
  // that use it, even after the kit itself is gone.
  auto st = state_;
  for (const char* name : kCollected) {
    ClassClass* c = name == std::string(kTQJavaCOMClass) ? FindClass(nullptr, name, 1) : ComSubclass(name);
    // The constructor only notes the new handle. Its pUnk slot is read much later, in Collect, so
    // it does not matter that the slot may be filled after construction.
    nmi::AddConstructor(c, "()", [st](execenv*, Hjava_lang_Object* self, std::span<const nmi::Value>) {
      std::lock_guard<std::mutex> lock(st->mu);
      st->recorded.push_back(self);
      return nmi::Void();
    });
  }
  // The base class has to exist before the builder below names it as the superclass of the echo
  // skeleton.
  ComSubclass(kJavaSkelBaseClass);
  auto business = [st](const char* kind) {
    // One factory serves the three business methods. The kind is copied into a string because the
    // returned lambda outlives this call.
    return [st, kind = std::string(kind)](execenv* ee, Hjava_lang_Object*, std::span<const nmi::Value> a) {
      if (kind == "raise") return Raise(ee, "java/lang/RuntimeException", "raised by the skeleton");
      if (kind == "hold") {
        std::shared_ptr<Latch> entered, gate;
        {
          // The latches are copied out under the lock and used outside it. Waiting with the mutex
          // held would block Events(), gate() and every other user of the State, and the copies
          // keep this pair alive if ResetHold replaces it meanwhile.
          std::lock_guard<std::mutex> lock(st->mu);
          entered = st->entered;
          gate = st->gate;
        }
        // Opening this latch tells the test that the call has arrived; the call then stays here
        // until the test opens the gate.
        entered->Open();
        gate->Wait();
      }
      // The flag is read after the hold, so a held call follows the setting in force when it
      // leaves the gate. Relaxed order is enough because no other data is published through the
      // flag.
      if (!st->recording.load(std::memory_order_relaxed)) {
        Echo(ee, a[0].l, a[1].l, nullptr);
        return nmi::Void();
      }
      std::string method;
      const bool ok = Echo(ee, a[0].l, a[1].l, &method);
      std::lock_guard<std::mutex> lock(st->mu);
      // A request with method text "hold" gives "echo:hold", or "echo:hold:failed" when a step
      // failed, and then "hold:end". Both are added under one lock, so no other thread's event can
      // come between them.
      st->events.push_back("echo:" + method + (ok ? "" : ":failed"));
      if (kind == "hold") st->events.push_back("hold:end");
      return nmi::Void();
    };
  };
  nmi::ClassBuilder(kJavaEchoSkeletonClass, kJavaSkelBaseClass)
      .Size(sizeof(Classcom_zivezevivi_types_COM))
      .Virtual("echo", kDispatchSig, business("echo"))
      .Virtual("hold", kDispatchSig, business("hold"))
      .Virtual("raise", kDispatchSig, business("raise"))
      .Virtual("uninitializeDone", "()V",
               [st](execenv*, Hjava_lang_Object* self, std::span<const nmi::Value>) {
                 {
                   // The lock ends with this block, so the release of the dispatcher below runs
                   // without the mutex held.
                   std::lock_guard<std::mutex> lock(st->mu);
                   st->events.push_back("uninitializeDone");
                   st->done.push_back(self);
                 }
                 // The skeleton gives back its dispatcher.
                 auto* h = static_cast<Hcom_zivezevivi_types_COM*>(self);
                 // The slot is emptied and its reference moves to a local pointer that releases it
                 // at the end of the method. A later Collect finds the slot empty and does not
                 // release it again.
                 TQComPtr<IUnknown> held(static_cast<IUnknown*>(nmi::SlotClear(&unhand(h)->pUnk)));
                 return nmi::Void();
               })
      .Define();

  nmi::ClassBuilder(kPayloadClass, kTQJavaCOMClass)
      .Data<JavaFPSerializableData>()
      .Virtual("serialize", "(Lcom/zivezevivi/IOutputStream;)I",
               [](execenv* ee, Hjava_lang_Object* self, std::span<const nmi::Value> a) {
                 auto* d = static_cast<JavaFPSerializableData*>(self->obj);
                 // A test can set a non-zero status to make serialisation fail before anything has
                 // been written to the stream.
                 if (d->serializeStatus != 0) return nmi::Int(d->serializeStatus);
                 Hjava_lang_Object* bytes = d->bytes;
                 if (bytes == nullptr) bytes = ArrayAlloc(T_BYTE, 0);
                 const std::int32_t n = obj_length(bytes);
                 // The length goes first, then the bytes: a payload of 3 bytes is written as the
                 // number 3 and those 3 bytes, an empty one as the number 0 alone. The unserialize
                 // method reads the same layout.
                 auto st = static_cast<std::int32_t>(
                     execute_java_dynamic_method(ee, a[0].l, "writeLongnative", "(I)I", n));
                 if (st == 0 && n > 0) {
                   st = static_cast<std::int32_t>(
                       execute_java_dynamic_method(ee, a[0].l, "writeBytesnative", "([B)I", bytes));
                 }
                 return nmi::Int(st);
               })
      .Virtual("unserialize", "(Lcom/zivezevivi/IInputStream;)I",
               [](execenv* ee, Hjava_lang_Object* self, std::span<const nmi::Value> a) {
                 auto* d = static_cast<JavaFPSerializableData*>(self->obj);
                 auto n =
                     static_cast<std::int32_t>(execute_java_dynamic_method(ee, a[0].l, "readLongnative", "()I"));
                 // The length comes from the stream, so it is checked before memory is allocated
                 // for it: 1048576 is still accepted, 1048577 and -1 are not.
                 if (exceptionOccurred(ee) || n < 0 || n > kMaxPayload)
                   return nmi::Int(static_cast<std::int32_t>(TQ_E_FAIL));
                 auto* bytes = reinterpret_cast<HArrayOfByte*>(ArrayAlloc(T_BYTE, n));
                 if (bytes == nullptr) return Raise(ee, "java/lang/OutOfMemoryError", "byte[]");
                 std::int32_t st = 0;
                 if (n > 0) {
                   st = static_cast<std::int32_t>(
                       execute_java_dynamic_method(ee, a[0].l, "readBytesnative", "([B)I", bytes));
                 }
                 // The array is attached only after a complete read, so a failed one leaves the
                 // payload with the bytes it had before.
                 if (st == 0) d->bytes = bytes;
                 return nmi::Int(st);
               })
      .Define();
}

Hcom_zivezevivi_types_COM* JavaEbfpKit::NewSkeleton() {
  auto* h = static_cast<Hcom_zivezevivi_types_COM*>(nmi::NewObject(kJavaEchoSkeletonClass));
  std::lock_guard<std::mutex> lock(state_->mu);
  // The skeleton class is not in kCollected and has no recording constructor, so its objects are
  // recorded here by hand.
  state_->recorded.push_back(h);
  return h;
}

Hcom_zivezevivi_types_COM* JavaEbfpKit::Handle(IUnknown* p, const char* cls) {
  Hcom_zivezevivi_types_COM* h = NewCOM(p, cls);
  std::lock_guard<std::mutex> lock(state_->mu);
  // Should a handle be recorded twice, Collect still releases its reference once, because the
  // second visit finds an empty slot.
  state_->recorded.push_back(h);
  return h;
}

void JavaEbfpKit::Collect() {
  std::vector<Hjava_lang_Object*> objects;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // The list is taken out under the lock and worked through without it, since a release may run
    // code that needs the same mutex. Objects recorded meanwhile go into the fresh list and wait
    // for the next Collect.
    objects.swap(state_->recorded);
  }
  for (Hjava_lang_Object* h : objects) {
    // Entries are recorded without a check, so null handles and handles without instance data are
    // passed over here.
    if (h == nullptr || h->obj == nullptr || !nmi::IsInstanceOf(h, kTQJavaCOMClass)) continue;
    auto* com = static_cast<Hcom_zivezevivi_types_COM*>(h);
    TQComPtr<IUnknown> held(static_cast<IUnknown*>(nmi::SlotClear(&unhand(com)->pUnk)));
  }
}

std::size_t JavaEbfpKit::Recorded() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->recorded.size();
}

std::vector<std::string> JavaEbfpKit::Events() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->events;
}

void JavaEbfpKit::ClearEvents() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->events.clear();
}

int JavaEbfpKit::UninitializeDoneCalls(Hjava_lang_Object* skeleton) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  int n = 0;
  // Entries are compared by handle, so a skeleton whose teardown ended twice counts 2, which lets
  // a test prove that it happened exactly once.
  for (Hjava_lang_Object* s : state_->done) n += s == skeleton ? 1 : 0;
  return n;
}

void JavaEbfpKit::SetRecording(bool on) { state_->recording.store(on); }

std::size_t JavaEbfpKit::PayloadSize(Hjava_lang_Object* payload) {
  if (payload == nullptr || payload->obj == nullptr) return 0;
  HArrayOfByte* bytes = static_cast<JavaFPSerializableData*>(payload->obj)->bytes;
  return bytes != nullptr && bytes->obj != nullptr ? static_cast<std::size_t>(obj_length(bytes)) : 0;
}

std::string JavaEbfpKit::PayloadBytes(Hjava_lang_Object* payload) {
  if (payload == nullptr || payload->obj == nullptr) return {};
  HArrayOfByte* bytes = static_cast<JavaFPSerializableData*>(payload->obj)->bytes;
  if (bytes == nullptr || bytes->obj == nullptr) return {};
  // The length is passed explicitly, so zero bytes inside the payload are kept.
  return std::string(unhand(bytes)->body, static_cast<std::size_t>(obj_length(bytes)));
}

bool JavaEbfpKit::SetPayloadBytes(Hjava_lang_Object* payload, const std::string& bytes) {
  if (payload == nullptr || payload->obj == nullptr) return false;
  // The payload gets a new array and the old one is not written to. If the allocation fails, the
  // payload keeps its old bytes.
  auto* a = reinterpret_cast<HArrayOfByte*>(ArrayAlloc(T_BYTE, static_cast<int>(bytes.size())));
  if (a == nullptr) return false;
  if (!bytes.empty()) std::memcpy(unhand(a)->body, bytes.data(), bytes.size());
  static_cast<JavaFPSerializableData*>(payload->obj)->bytes = a;
  return true;
}

Latch& JavaEbfpKit::entered() {
  std::lock_guard<std::mutex> lock(state_->mu);
  // The reference is used after the lock is gone, and ResetHold may drop the latch behind it, so
  // fetch it again after each reset.
  return *state_->entered;
}

Latch& JavaEbfpKit::gate() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return *state_->gate;
}

void JavaEbfpKit::ResetHold() {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Calls already waiting keep the old pair, and the new gate does not free them. Open the old
  // gate before resetting.
  state_->entered = std::make_shared<Latch>();
  state_->gate = std::make_shared<Latch>();
}

// BeanWireWorld ----------------------------------------------------------------

namespace {

// The class a Creator.create name string names, remembered per thread for
// the last string seen: a Java string never changes, and lives (with its
// address) until the machine is reset, which starts a new generation.
ClassClass* NamedClass(Hjava_lang_Object* name) {
  struct Last {
    Hjava_lang_Object* name = nullptr;
    std::uint64_t generation = 0;
    ClassClass* cls = nullptr;
  };
  thread_local Last last;
  const std::uint64_t generation = nmi::Generation();
  // The generation is compared as well as the address, because after a reset a new string may lie
  // where an old one was.
  if (name != nullptr && last.name == name && last.generation == generation) return last.cls;
  std::string cls = Narrow(name);
  // Names arrive with dots and are looked up with slashes: "com.x.Foo" becomes "com/x/Foo".
  for (char& ch : cls) ch = ch == '.' ? '/' : ch;
  ClassClass* c = FindClass(nullptr, cls.c_str(), 1);
  // Only a found class is remembered, so a name that failed once is looked up again and can
  // succeed after the class is defined.
  if (c != nullptr && name != nullptr) last = Last{name, generation, c};
  return c;
}

// A Creator that makes the object and keeps nothing: the Java objects live
// until the machine is reset anyway.
void DefineLeanCreator() {
  nmi::ClassBuilder("com/zivezevivi/types/Creator")
      .Static("create", "(Ljava/lang/String;I)Lcom/zivezevivi/types/COM;",
              [](execenv* ee, Hjava_lang_Object*, std::span<const nmi::Value> a) {
                ClassClass* cls = NamedClass(a[0].l);
                if (cls == nullptr) return Raise(ee, "java/lang/NoClassDefFoundError", "Creator.create");
                Hjava_lang_Object* object = execute_java_constructor(ee, nullptr, cls, "()");
                if (object != nullptr && object->obj != nullptr) {
                  // The native pointer is stored as the number passed in; no reference is added
                  // here.
                  static_cast<Classcom_zivezevivi_types_COM*>(object->obj)->pUnk = a[1].i;
                }
                return nmi::Ref(object);
              })
      .Static("addObject", "(Lcom/zivezevivi/types/COM;I)I",
              [](execenv*, Hjava_lang_Object*, std::span<const nmi::Value>) { return nmi::Int(0); })
      .Static("removeObject", "(I)I",
              [](execenv*, Hjava_lang_Object*, std::span<const nmi::Value>) { return nmi::Int(0); })
      .Define();
}

}  // namespace

bool BeanWireWorld::Start(std::span<const tqjv::NativeDecl> wire, std::span<const tqjv::NativeDecl> base,
                          bool recording, const BeanWireExtras* extras) {
  // A second call does no work and repeats the first result, so a failed start is not retried.
  // This relies on why_ being set on every failure path.
  if (started_) return why_.empty();
  started_ = true;
  if (!recording) {
    DefineLeanCreator();
    kit_.SetRecording(false);
  }
  vm_.Declare(base);
  vm_.Declare(wire);
  if (extras != nullptr) {
    for (auto natives : extras->natives) vm_.Declare(natives);
  }
  bool loaded = vm_.LoadLibrary("jvbase") && vm_.LoadLibrary("jvbeanwire");
  if (extras != nullptr) {
    // After one failure the remaining libraries are not loaded.
    for (const std::string& lib : extras->libraries) loaded = loaded && vm_.LoadLibrary(lib);
  }
  if (!loaded) {
    why_ = "the bridge libraries did not load";
    return false;
  }
  if (!Boot(extras)) {
    // Boot gives a reason for only some of its failures; this fills in the rest and keeps a more
    // exact text where there is one.
    if (why_.empty()) why_ = "the context did not boot";
    return false;
  }
  return true;
}

BeanWireWorld::~BeanWireWorld() {
  // These three handles were made without the kit, so Collect does not know them and their
  // references are given back here.
  for (Hcom_zivezevivi_types_COM* h : {jctx_, jstubs_, jskels_}) {
    if (h == nullptr) continue;
    TQComPtr<IUnknown> held(static_cast<IUnknown*>(nmi::SlotClear(&unhand(h)->pUnk)));
  }
  kit_.Collect();
  // The queue is run after the handles are emptied and before the modules go down, so work queued
  // by those releases is still done with the modules up.
  finalizer_.RunJavaThread();
  TQComPtr<ITQEBTransportMgr> transport;
  if (ctx_ && TQContextGet(ctx_.get(), "IID_ITQEBTransportMgr", transport.put()) == TQ_S_OK) {
    transport->Unregister(0, nullptr);
    transport.reset();
  }
  // Modules are uninitialised in the reverse of the order in which Boot started them, and the
  // context goes last because they were initialised with it.
  if (wire_) wire_->Uninit(nullptr);
  wire_.reset();
  if (container_) container_->Uninit(nullptr);
  container_.reset();
  if (fakes_) fakes_->Uninit(nullptr);
  fakes_.reset();
  store_.reset();
  threads_.reset();
  log_.reset();
  ctx_.reset();
}

TQComPtr<ITQEBObjectId> BeanWireWorld::NewId() {
  // The atomic counter gives concurrent callers different numbers, and the number's four bytes
  // form the key, so the identifiers differ. Without a store the result is null.
  const TQULONG n = next_.fetch_add(1);
  unsigned char key[4];
  tqbytes::put32(key, n);
  TQComPtr<ITQEBObjectId> id;
  if (store_) store_->CreateNamedId(kBeanWireBean, 1, 0, 0, key, sizeof key, 1, id.put());
  return id;
}

void BeanWireWorld::Put(const char* name, ITQObject* object) {
  ctx_->SetObject(name, 0, 0, 0, object, nullptr, nullptr, 0);
}

TQComPtr<ITQModule> BeanWireWorld::Bind(const GUID& clsid) {
  TQComPtr<ITQBinder> binder;
  if (TQContextGetObject(ctx_.get(), "IID_ITQBinder", IID_ITQBinder, binder.put_void()) != TQ_S_OK) return {};
  TQComPtr<ITQObject> obj;
  // The status is not looked at: a failed bind shows as a null obj, and the caller then gets an
  // empty module pointer.
  binder->Bind(clsid, 0x10000, 0, nullptr, obj.put());
  binder.reset();
  TQComPtr<ITQModule> module;
  if (obj) obj->QueryInterface(IID_ITQModule, module.put_void());
  return module;
}

bool BeanWireWorld::Boot(const BeanWireExtras* extras) {
  auto classes = WithClassesOf(RuntimeClasses(), {"beancore", "beanwire", "tqtestbeans"});
  if (extras != nullptr) classes.insert(classes.end(), extras->classes.begin(), extras->classes.end());
  std::vector<std::string> none;
  root_ = std::make_unique<TempInstallRoot>(classes, &none);
  if (!root_->Ok()) return false;
  // The install root must be in use before the context is booted on it.
  root_->Use();
  ctx_.reset(BootContext("SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0", "1", LibPath("binder").c_str()));
  if (!ctx_) return false;
  TQComPtr<FakeNLS> nls(new FakeNLS());
  nls->Init(ctx_.get());
  nls.reset();
  log_.reset(new CaptureLog);
  Put("IID_ITQEventLog", log_->AsObject());
  threads_.reset(NewIdleThreadModule());
  Put("IID_ITQModuleThread", threads_.get());
  // The queue is no ITQObject of its own; the context hands it out as one.
  Put("IID_ITQJavaFinalizer", reinterpret_cast<ITQObject*>(static_cast<ITQJavaFinalizer*>(&finalizer_)));
  fakes_ = Bind(kTestBeansModuleGUID);
  if (!fakes_ || fakes_->Init(ctx_.get()) != TQ_S_OK) return false;
  // The hook runs when the log, thread module, finalizer queue and test beans are in place but the
  // container has not started, so what it registers is there for the container to find.
  if (extras != nullptr && extras->beforeContainer && !extras->beforeContainer(ctx_.get())) {
    why_ = "the world's own set-up failed";
    return false;
  }
  container_ = Bind(TQEBModuleGUID);
  if (!container_ || container_->Init(ctx_.get()) != TQ_S_OK) return false;
  wire_ = Bind(TQFPModuleGUID);
  if (!wire_ || wire_->Init(ctx_.get()) != TQ_S_OK) return false;
  if (!Describe(kBeanWireBean, "EchoSkeletonHome")) {
    why_ = "the bean's descriptor could not be written";
    return false;
  }
  // NewId depends on this pointer and returns null until it is set.
  if (TQContextGet(ctx_.get(), "IID_ITQEBStoreMgr", store_.put()) != TQ_S_OK) return false;
  TQComPtr<ITQFPStubMgr> stubs;
  TQComPtr<ITQFPSkelMgr> skels;
  if (TQContextGet(ctx_.get(), "IID_ITQFPStubMgr", stubs.put()) != TQ_S_OK) return false;
  if (TQContextGet(ctx_.get(), "IID_ITQFPSkelMgr", skels.put()) != TQ_S_OK) return false;
  // Kept for the whole world, not collected.
  jctx_ = NewCOM(ctx_.get());
  jstubs_ = NewCOM(stubs.get(), "com/zivezevivi/ebfp/FPStubMgr");
  jskels_ = NewCOM(skels.get(), "com/zivezevivi/ebfp/FPSkelMgr");
  return true;
}

bool BeanWireWorld::Describe(const GUID& bean, const char* homeName, TQULONG stateType) {
  TQComPtr<ITQEBMetaMgr> meta;
  if (!ctx_ || TQContextGet(ctx_.get(), "IID_ITQEBMetaMgr", meta.put()) != TQ_S_OK) return false;
  TQComPtr<ITQEBMetaSession> session;
  if (meta->CreateSessionDescriptor(bean, nullptr, nullptr, 0, session.put()) != TQ_S_OK) return false;
  // A stateType of 0 means that the descriptor keeps the type it was created with.
  if (stateType != 0 && session->SetStateManagementType(stateType) != TQ_S_OK) return false;
  session->SetBeanHomeName(homeName);
  // The interface name is derived from the home name: "EchoSkeletonHome" gives
  // "com.x.EchoSkeletonHome".
  session->SetRemoteInterfaceClassName((std::string("com.x.") + homeName).c_str());
  TQComPtr<ITQEBMetaControl> control;
  if (session->CreateControlDescriptor(nullptr, nullptr, 0, control.put()) != TQ_S_OK) return false;
  control->SetPassByValue(0);
  control->SetRunAsMode(0);
  // Only these two methods get an access entry, each naming "alice"; "raise" gets none here.
  for (const char* method : {"echo", "hold"}) {
    TQComPtr<ITQEBACL> acl;
    if (session->CreateACLEntry(method, nullptr, 0, acl.put()) != TQ_S_OK) return false;
    acl->SetAllowedIdentity(0, "alice");
  }
  // The descriptor counts as written only if the flush succeeds; the early returns above leave
  // without flushing.
  return session->Flush() == TQ_S_OK;
}

}  // namespace tqtest
