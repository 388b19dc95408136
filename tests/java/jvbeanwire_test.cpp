// libjvbeanwire through the entry stubs of its natives, in one process with
// libbeancore, libbeanwire and the test module library loaded by class
// identifier into a bootstrapped context: Java stubs call a Java skeleton
// of the kit, co-located and by value (the payload through the Java
// "serialize" and "unserialize" over the typed streams of libjvbase), and
// the skeleton base, dispatcher, payload factory and message natives are
// driven at their edges.
//
// One virtual machine and one context serve every test of the process: the
// library's payload factory, once made, lives as long as the library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "beanfakes.h"
#include "fakes.h"
#include "installroot.h"
#include "java/ebfp/jvbeanwire_natives.h"
#include "java/util/jvbase_natives.h"
#include "javakit.h"
#include "javakit_ebfp.h"
#include "testbeans.h"
#include "testsupport.h"
#include "tqbinder.h"
#include "tqbootstrap.h"
#include "tqcore.h"
#include "tqeb.h"
#include "tqebxptr.h"
#include "tqjava.h"
#include "tqstream.h"
#include "tqvallist.h"

namespace {

using HCOM = Hcom_zivezevivi_types_COM;
using HObj = Hjava_lang_Object;

const tqjv::NativeDecl kWireDecls[] = {TQJV_NATIVE_DECLS(JVBEANWIRE_NATIVES)};
const tqjv::NativeDecl kBaseDecls[] = {TQJV_NATIVE_DECLS(JVBASE_NATIVES)};

constexpr const char* kCtxSig = "(" JVFP_COM JVFP_COM ")" JVFP_REF;
constexpr const char* kUninitSig = "(" JVFP_COM JVFP_COM ")V";
constexpr const char* kFPDispatcherClass = "com/zivezevivi/ebfp/FPDispatcher";
constexpr const char* kFPModuleClass = "com/zivezevivi/ebfp/FPModule";
constexpr std::int32_t kFail = static_cast<std::int32_t>(TQ_E_FAIL);

using GetCF = ITQObjectFactory* (*)();

// The library's own TQEBFPGetCF (the machine loaded it).
GetCF LibraryGetCF() {
  void* lib = dlopen(tqtest::LibPath("jvbeanwire").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return nullptr;
  auto f = reinterpret_cast<GetCF>(dlsym(lib, "TQEBFPGetCF"));
  dlclose(lib);
  return f;
}

// Counted by hand: one reference taken and given back, for the count it answers.
TQULONG RefCount(IUnknown* p) {
  p->AddRef();
  return p->Release();
}

std::string Narrow(HObj* s) {
  if (s == nullptr) return "(null)";
  std::u16string u = tqtest::Chars(reinterpret_cast<Hjava_lang_String*>(s));
  return std::string(u.begin(), u.end());
}

Hjava_lang_String* JStr(const std::string& s) { return tqtest::JavaString(std::u16string(s.begin(), s.end())); }

// A Java call from the test (a Java stub); nothing may stay pending.
template <class... A>
std::intptr_t Java(HObj* obj, const char* name, const char* sig, A... args) {
  execenv* ee = EE();
  const std::intptr_t r = execute_java_dynamic_method(ee, obj, name, sig, args...);
  EXPECT_FALSE(exceptionOccurred(ee)) << name << " left " << nmi::PendingClass(ee) << ": "
                                      << nmi::PendingMessage(ee);
  if (exceptionOccurred(ee)) exceptionClear(ee);
  return r;
}
template <class... A>
HObj* JavaObj(HObj* obj, const char* name, const char* sig, A... args) {
  return reinterpret_cast<HObj*>(Java(obj, name, sig, args...));
}
template <class... A>
std::int32_t JavaInt(HObj* obj, const char* name, const char* sig, A... args) {
  return static_cast<std::int32_t>(Java(obj, name, sig, args...));
}

tqtest::BeanWireWorld* g_world = nullptr;

class WorldEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    delete g_world;
    g_world = nullptr;
  }
};
[[maybe_unused]] ::testing::Environment* const kWorldEnd = ::testing::AddGlobalTestEnvironment(new WorldEnd);

class JvBeanWire : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_world == nullptr) g_world = new tqtest::BeanWireWorld;
    ASSERT_TRUE(g_world->Start(kWireDecls, kBaseDecls)) << g_world->why();
    w_ = g_world;
    w_->kit().ClearEvents();
  }
  void TearDown() override {
    w_->kit().Collect();
    w_->finalizer().RunJavaThread();
  }

  // FPModule.init through its stub.
  static std::int32_t InitModule(HCOM* context) {
    return JavaInt(nmi::NewObject(kFPModuleClass), "initnative", "(" JVFP_COM ")I", context);
  }

  // The payload factory is made (once per process).
  void Payloads() { ASSERT_EQ(InitModule(w_->context()), 0); }

  HCOM* IdHandle(ITQEBObjectId* id) { return w_->kit().Handle(id, kJavaEBObjectIdClass); }

  // initialize of a skeleton for an object id: the FPObjectRef or null.
  HObj* Initialize(HCOM* skeleton, HCOM* id) {
    return JavaObj(skeleton, "initializenative", kCtxSig, w_->context(), id);
  }
  void Uninitialize(HCOM* skeleton, HCOM* id) {
    Java(skeleton, "uninitializenative", kUninitSig, w_->context(), id);
  }

  // A Java stub's call: a request for `method` on the reference, its payload
  // filled with `bytes`, sent by the named FPStubMgr native.  The reply.
  HObj* Call(HObj* reference, const std::string& method, const std::string& bytes,
             const char* send = "sendReqnative") {
    HObj* request = JavaObj(reference, "createRequestnative", "(" JVFP_STR ")" JVFP_REQ, JStr(method));
    EXPECT_NE(request, nullptr);
    if (request == nullptr) return nullptr;
    HObj* payload = JavaObj(request, "getPayloadObjnative", "()" JVFP_PAYLOAD);
    EXPECT_TRUE(tqtest::JavaEbfpKit::SetPayloadBytes(payload, bytes));
    return JavaObj(w_->stubs(), send, "(" JVFP_REQ ")" JVFP_REP, request);
  }

  std::string ReplyBytes(HObj* reply) {
    return tqtest::JavaEbfpKit::PayloadBytes(JavaObj(reply, "getPayloadObjnative", "()" JVFP_PAYLOAD));
  }

  // The dispatcher registered for the object, or null.
  TQComPtr<ITQObject> Registered(ITQEBObjectId* id) {
    TQComPtr<ITQFPSkelMgr> skels;
    EXPECT_EQ(TQContextGet(w_->ctx(), "IID_ITQFPSkelMgr", skels.put()), TQ_S_OK);
    TQComPtr<ITQObject> d;
    if (skels) skels->LookupDispatcher(id, d.put());
    return d;
  }

  static IUnknown* Native(HObj* handle) {
    return static_cast<IUnknown*>(tqtest::PUnkTarget(static_cast<HCOM*>(handle)));
  }

  // The Java object of a payload.
  static HObj* JavaOf(IUnknown* payload) {
    TQComPtr<ITQJavaWrapper> w;
    void* h = nullptr;
    if (payload->QueryInterface(IID_ITQJavaWrapper, w.put_void()) == TQ_S_OK) w->GetJavaHandle(&h);
    return static_cast<HObj*>(h);
  }

  static IUnknown* Identity(IUnknown* p) {
    if (p == nullptr) return nullptr;
    TQComPtr<IUnknown> u;
    p->QueryInterface(IID_IUnknown, u.put_void());
    return u.get();  // only compared: the object outlives the answer
  }

  tqtest::BeanWireWorld* w_ = nullptr;
};

// Declared first: when the whole program runs in one process, no test has
// made the payload factory yet.
TEST_F(JvBeanWire, BeforeModuleInitThereIsNoPayloadFactory) {
  GetCF getCF = LibraryGetCF();
  ASSERT_NE(getCF, nullptr);
  if (TQComPtr<ITQObjectFactory> cf{getCF()}) {
    GTEST_SKIP() << "the payload factory was made by an earlier test of this process";
  }
  auto id = w_->NewId();
  HObj* reference = JavaObj(w_->stubs(), "createRefnative", "(" JVFP_OID ")" JVFP_REF, IdHandle(id.get()));
  ASSERT_NE(reference, nullptr);
  HObj* request = JavaObj(reference, "createRequestnative", "(" JVFP_STR ")" JVFP_REQ, JStr("echo"));
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(JavaObj(request, "getPayloadObjnative", "()" JVFP_PAYLOAD), nullptr);
  // The request was not asked: it still has no payload.
  TQComPtr<ITQFPRequest> native;
  ASSERT_EQ(Native(request)->QueryInterface(IID_ITQFPRequest, native.put_void()), TQ_S_OK);
  TQComPtr<ITQObject> payload;
  EXPECT_EQ(native->GetPayloadObj(nullptr, payload.put()), TQ_S_OK);
  EXPECT_FALSE(payload);
  // Without a context (an empty handle, or one of another object) init
  // does nothing and answers 0.
  EXPECT_EQ(InitModule(w_->kit().Handle(nullptr)), 0);
  EXPECT_EQ(InitModule(w_->stubs()), 0);
  EXPECT_EQ(getCF(), nullptr);
  EXPECT_TRUE(w_->creator().creates().empty());
}

// Racing first calls of FPModule.init make one factory, which holds one
// reference on the finalizer queue.
TEST_F(JvBeanWire, RacingFirstModuleInitsMakeOneFactory) {
  GetCF getCF = LibraryGetCF();
  ASSERT_NE(getCF, nullptr);
  TQComPtr<ITQObjectFactory> before(getCF());
  const int refs = w_->finalizer().refs.load();
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::int32_t> results(kThreads, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      results[i] = InitModule(w_->context());
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  go.store(true);
  for (auto& t : threads) t.join();
  for (std::int32_t r : results) EXPECT_EQ(r, 0);
  TQComPtr<ITQObjectFactory> after(getCF());
  ASSERT_NE(after.get(), nullptr);
  if (before) {
    EXPECT_EQ(after.get(), before.get());
  }
  EXPECT_EQ(w_->finalizer().refs.load(), refs + (before.get() == nullptr ? 1 : 0));
  // A later call changes nothing.
  EXPECT_EQ(InitModule(w_->context()), 0);
  TQComPtr<ITQObjectFactory> again(getCF());
  EXPECT_EQ(again.get(), after.get());
  again.reset();
  after.reset();
  before.reset();
}

// The road of a co-located bean call: initialize registers the skeleton,
// the Java stub sends a request through the stub manager, the skeleton's
// business method reads it and fills the reply, and the echo comes back;
// uninitialize with no call running calls "uninitializeDone" at once.
TEST_F(JvBeanWire, ColocatedCallReachesTheJavaSkeletonAndEchoes) {
  Payloads();
  auto id = w_->NewId();
  HCOM* jid = IdHandle(id.get());
  HCOM* skeleton = w_->kit().NewSkeleton();
  HObj* reference = Initialize(skeleton, jid);
  ASSERT_NE(reference, nullptr);
  EXPECT_TRUE(nmi::IsInstanceOf(reference, kJavaFPObjectRefClass));
  // The skeleton keeps the dispatcher the skeleton manager holds.
  TQComPtr<ITQObject> registered = Registered(id.get());
  ASSERT_TRUE(registered);
  EXPECT_EQ(Identity(static_cast<IUnknown*>(tqtest::PUnkTarget(skeleton))), Identity(registered.get()));
  EXPECT_EQ(static_cast<bool>(Java(reference, "isColocatednative", "()Z")), true);
  EXPECT_NE(JavaInt(reference, "getPortnative", "()I"), 0);

  const std::string bytes = std::string(256, 'p') + "ping";
  const std::size_t made = w_->creator().creates().size();
  HObj* reply = Call(reference, "echo", bytes);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(JavaInt(reply, "getExceptionModenative", "()I"), 0)
      << "system exception " << JavaInt(reply, "getSystemExceptionIdnative", "()I");
  EXPECT_EQ(ReplyBytes(reply), bytes);
  EXPECT_EQ(w_->kit().Events(), (std::vector<std::string>{"echo:echo"}));
  // By reference: one Java payload for the request, one for the reply.
  EXPECT_EQ(w_->creator().creates().size(), made + 2);

  // The same call sent by the request itself, and handed straight to the
  // skeleton manager as a co-located call.
  for (const char* how : {"invokenative", "receiveReqnative"}) {
    HObj* request = JavaObj(reference, "createRequestnative", "(" JVFP_STR ")" JVFP_REQ, JStr("echo"));
    ASSERT_NE(request, nullptr);
    ASSERT_TRUE(
        tqtest::JavaEbfpKit::SetPayloadBytes(JavaObj(request, "getPayloadObjnative", "()" JVFP_PAYLOAD), how));
    HObj* answer = std::string(how) == "invokenative"
                       ? JavaObj(request, "invokenative", "()" JVFP_REP)
                       : JavaObj(w_->skels(), "receiveReqnative", "(" JVFP_REQ "Z)" JVFP_REP, request, 1);
    ASSERT_NE(answer, nullptr) << how;
    EXPECT_EQ(ReplyBytes(answer), how);
  }
  EXPECT_EQ(w_->kit().Events().size(), 3u);

  // A payload that another factory made has no Java object: the payload
  // natives answer null for it.
  TQComPtr<ITQObjectFactory> others;
  ASSERT_EQ(TQContextGet(w_->ctx(), tqtest::kPayloadFactoryName, others.put()), TQ_S_OK);
  HObj* foreign = JavaObj(reference, "createRequestnative", "(" JVFP_STR ")" JVFP_REQ, JStr("echo"));
  ASSERT_NE(foreign, nullptr);
  TQComPtr<ITQFPRequest> native;
  ASSERT_EQ(Native(foreign)->QueryInterface(IID_ITQFPRequest, native.put_void()), TQ_S_OK);
  TQComPtr<ITQObject> cxx;
  ASSERT_EQ(native->GetPayloadObj(others.get(), cxx.put()), TQ_S_OK);
  EXPECT_EQ(JavaObj(foreign, "getPayloadObjnative", "()" JVFP_PAYLOAD), nullptr);

  Uninitialize(skeleton, jid);
  EXPECT_EQ(w_->kit().UninitializeDoneCalls(skeleton), 1);
  EXPECT_FALSE(Registered(id.get()));
  EXPECT_EQ(tqtest::PUnk(skeleton), 0) << "the skeleton gave its dispatcher back";
  // A second uninitialize finds nothing: its callback is never called.
  Uninitialize(skeleton, jid);
  EXPECT_EQ(w_->kit().UninitializeDoneCalls(skeleton), 1);
}

// By value: the stub's payload is written by its Java "serialize" through
// the OutputStream natives, the skeleton's copy read by "unserialize"
// through the InputStream natives, and the same for the reply.
TEST_F(JvBeanWire, SerializedCallCarriesThePayloadThroughJavaStreams) {
  Payloads();
  auto id = w_->NewId();
  HCOM* jid = IdHandle(id.get());
  HCOM* skeleton = w_->kit().NewSkeleton();
  HObj* reference = Initialize(skeleton, jid);
  ASSERT_NE(reference, nullptr);
  std::string bytes(256, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
  const std::size_t made = w_->creator().creates().size();
  HObj* reply = Call(reference, "echo", bytes, "sendSerializedReqnative");
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(JavaInt(reply, "getExceptionModenative", "()I"), 0);
  EXPECT_EQ(ReplyBytes(reply), bytes);
  EXPECT_EQ(w_->kit().Events(), (std::vector<std::string>{"echo:echo"}));
  // Four Java payloads: each side has its own copy of arguments and result.
  EXPECT_EQ(w_->creator().creates().size(), made + 4);
  Uninitialize(skeleton, jid);
  EXPECT_EQ(w_->kit().UninitializeDoneCalls(skeleton), 1);
}

// The dispatcher refuses a method text that is not a Java method name before
// any Java call (no wrapper is made); a name the skeleton lacks and a
// method that raises reach Java and give 0x8024000d; nothing stays pending.
TEST_F(JvBeanWire, InvokeRefusesWhatIsNotAJavaMethodName) {
  Payloads();
  auto id = w_->NewId();
  HCOM* jid = IdHandle(id.get());
  HCOM* skeleton = w_->kit().NewSkeleton();
  HObj* reference = Initialize(skeleton, jid);
  ASSERT_NE(reference, nullptr);
  HObj* request = JavaObj(reference, "createRequestnative", "(" JVFP_STR ")" JVFP_REQ, JStr("echo"));
  ASSERT_NE(request, nullptr);
  TQComPtr<ITQObject> registered = Registered(id.get());
  ASSERT_TRUE(registered);
  HCOM* dispatcher = w_->kit().Handle(registered.get(), kFPDispatcherClass);
  void* p = &p;
  EXPECT_EQ(registered->QueryInterface(IID_ITQModule, &p), TQ_E_NOIFACE_ALT);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(registered->QueryInterface(IID_ITQFPDispatcher, nullptr), TQ_E_INVALIDARG);

  const struct {
    std::string method;
    bool reachesJava;
  } cases[] = {
      {"<init>", false},
      {"<clinit>", false},
      {"", false},
      {"1echo", false},
      {"ec ho", false},
      {"echo()", false},
      {std::string(512, 'e'), false},
      {"nosuch", true},
      {std::string(511, 'e'), true},
      {"raise", true},
      {"$echo_2", true},
  };
  for (const auto& c : cases) {
    // A call that reaches Java first wraps the request in a new FPRequest.
    const std::size_t wrappers = w_->kit().Recorded();
    EXPECT_EQ(JavaInt(dispatcher, "invokenative", "(" JVFP_STR JVFP_REQ JVFP_REP ")I", JStr(c.method), request,
                      static_cast<HObj*>(nullptr)),
              kFail)
        << c.method.substr(0, 16);
    EXPECT_EQ(w_->kit().Recorded() > wrappers, c.reachesJava) << c.method.substr(0, 16);
  }
  EXPECT_TRUE(w_->kit().Events().empty());
  Uninitialize(skeleton, jid);
}

// initialize twice for one object id: the second returns null, its
// dispatcher is destroyed (its reference on the id given back) and the
// second skeleton's field stays empty; the first registration stands.
TEST_F(JvBeanWire, SecondInitializeForOneObjectFails) {
  auto id = w_->NewId();
  HCOM* jid = IdHandle(id.get());
  HCOM* first = w_->kit().NewSkeleton();
  HCOM* second = w_->kit().NewSkeleton();
  ASSERT_NE(Initialize(first, jid), nullptr);
  const TQULONG idRefs = RefCount(id.get());
  EXPECT_EQ(Initialize(second, jid), nullptr);
  EXPECT_EQ(RefCount(id.get()), idRefs);
  EXPECT_EQ(tqtest::PUnk(second), 0);
  TQComPtr<ITQObject> registered = Registered(id.get());
  EXPECT_EQ(Identity(registered.get()), Identity(static_cast<IUnknown*>(tqtest::PUnkTarget(first))));
  // Without a context initialize does nothing.
  HCOM* third = w_->kit().NewSkeleton();
  EXPECT_EQ(JavaObj(third, "initializenative", kCtxSig, w_->kit().Handle(nullptr), jid), nullptr);
  EXPECT_EQ(tqtest::PUnk(third), 0);
  Uninitialize(first, jid);
  EXPECT_EQ(w_->kit().UninitializeDoneCalls(first), 1);
  EXPECT_EQ(w_->kit().UninitializeDoneCalls(second), 0);
}

// uninitialize while a call runs: the native returns at once, a second
// uninitialize meanwhile is refused (its callback never runs), and
// "uninitializeDone" runs once, after the running Invoke has returned.
TEST_F(JvBeanWire, UninitializeDuringARunningCallWaitsForIt) {
  Payloads();
  w_->kit().ResetHold();
  auto id = w_->NewId();
  HCOM* jid = IdHandle(id.get());
  HCOM* skeleton = w_->kit().NewSkeleton();
  HObj* reference = Initialize(skeleton, jid);
  ASSERT_NE(reference, nullptr);
  std::string echoed;
  std::thread caller([&] {
    HObj* reply = Call(reference, "hold", "held bytes");
    if (reply != nullptr) echoed = ReplyBytes(reply);
  });
  w_->kit().entered().Wait();
  Uninitialize(skeleton, jid);
  EXPECT_EQ(w_->kit().UninitializeDoneCalls(skeleton), 0);
  Uninitialize(skeleton, jid);
  w_->kit().gate().Open();
  caller.join();
  EXPECT_EQ(echoed, "held bytes");
  EXPECT_EQ(w_->kit().Events(), (std::vector<std::string>{"echo:hold", "hold:end", "uninitializeDone"}));
  EXPECT_EQ(w_->kit().UninitializeDoneCalls(skeleton), 1);
  EXPECT_FALSE(Registered(id.get()));
}

// The payload factory and the payload objects at their edges.
TEST_F(JvBeanWire, PayloadFactoryAndPayloads) {
  Payloads();
  TQComPtr<ITQObjectFactory> cf(LibraryGetCF()());
  ASSERT_TRUE(cf);
  void* p = nullptr;
  for (const GUID* iid : {&IID_IUnknown, &IID_IClassFactory, &IID_ITQObject, &IID_ITQObjectFactory}) {
    ASSERT_EQ(cf->QueryInterface(*iid, &p), TQ_S_OK);
    TQComPtr<IUnknown> answered(static_cast<IUnknown*>(p));
    EXPECT_EQ(Identity(answered.get()), Identity(cf.get()));
  }
  p = &p;
  EXPECT_EQ(cf->QueryInterface(IID_ITQModule, &p), TQ_E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(cf->QueryInterface(IID_IUnknown, nullptr), TQ_E_POINTER);
  EXPECT_EQ(cf->LockServer(1), TQ_S_OK);
  EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITQObject, nullptr), TQ_E_POINTER);
  p = &p;
  EXPECT_EQ(cf->CreateInstance(cf.get(), IID_ITQObject, &p), TQ_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  p = &p;
  EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITQModule, &p), TQ_E_NOCLASS);
  EXPECT_EQ(p, nullptr);

  const std::size_t queued = w_->finalizer().queued().size();
  TQComPtr<ITQSerializable> payload;
  ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQSerializable, payload.put_void()), TQ_S_OK);
  EXPECT_EQ(payload->QueryInterface(IID_ITQModule, &p), TQ_E_NOINTERFACE);
  EXPECT_EQ(payload->QueryInterface(IID_ITQObject, nullptr), TQ_E_POINTER);
  TQComPtr<ITQJavaWrapper> wrapper;
  ASSERT_EQ(payload->QueryInterface(IID_ITQJavaWrapper, wrapper.put_void()), TQ_S_OK);
  EXPECT_EQ(wrapper->GetJavaHandle(nullptr), TQ_E_INVALIDARG);
  void* handle = nullptr;
  ASSERT_EQ(wrapper->GetJavaHandle(&handle), TQ_S_OK);
  auto* java = static_cast<HObj*>(handle);
  ASSERT_NE(java, nullptr);
  EXPECT_TRUE(nmi::IsInstanceOf(java, "com/zivezevivi/ebfp/FPSerializable"));
  EXPECT_EQ(payload->Serialize(nullptr), TQ_E_POINTER);
  EXPECT_EQ(payload->Unserialize(nullptr), TQ_E_POINTER);

  // The int "serialize" returns is the status, unchanged; a good payload
  // writes its length and bytes and reads them back.
  TQComPtr<ITQOutputStream> os;
  ASSERT_EQ(TQCreateOutputStream(TQSTREAM_PACKED, os.put()), TQ_S_OK);
  static_cast<tqtest::JavaFPSerializableData*>(java->obj)->serializeStatus = 0x12345;
  EXPECT_EQ(payload->Serialize(os.get()), 0x12345u);
  static_cast<tqtest::JavaFPSerializableData*>(java->obj)->serializeStatus = 0;
  ASSERT_TRUE(tqtest::JavaEbfpKit::SetPayloadBytes(java, "abc"));
  ASSERT_EQ(payload->Serialize(os.get()), TQ_S_OK);
  TQComPtr<ITQBuffer> buffer;
  ASSERT_EQ(os->ToBuffer(buffer.put()), TQ_S_OK);
  ASSERT_EQ(buffer->GetSize(), 7u);
  EXPECT_EQ(std::memcmp(buffer->GetAddress(), "\0\0\0\3abc", 7), 0);
  TQComPtr<ITQSerializable> copy;
  ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQSerializable, copy.put_void()), TQ_S_OK);
  TQComPtr<ITQInputStream> is;
  ASSERT_EQ(TQCreateInputStreamByBuf(TQSTREAM_PACKED, buffer.get(), is.put()), TQ_S_OK);
  ASSERT_EQ(copy->Unserialize(is.get()), TQ_S_OK);
  EXPECT_EQ(tqtest::JavaEbfpKit::PayloadBytes(JavaOf(copy.get())), "abc");

  // A payload that goes hands its Java object to the finalizer queue and
  // cuts it off.
  wrapper.reset();
  payload.reset();
  EXPECT_EQ(w_->finalizer().queued().size(), queued + 1);
  EXPECT_EQ(tqtest::PUnk(static_cast<HCOM*>(java)), 0);
}

// The message, reference and manager natives at their edges.
TEST_F(JvBeanWire, MessageNativesAtTheirEdges) {
  auto id = w_->NewId();
  HCOM* jid = IdHandle(id.get());
  HObj* reference = JavaObj(w_->stubs(), "createRefnative", "(" JVFP_OID ")" JVFP_REF, jid);
  ASSERT_NE(reference, nullptr);

  // The method text: lent twice unchanged; copied through 512 bytes, so 511
  // characters fit and 512 do not.
  for (std::size_t n : {std::size_t{511}, std::size_t{512}}) {
    const std::string method(n, 'm');
    HObj* request = JavaObj(reference, "createRequestnative", "(" JVFP_STR ")" JVFP_REQ, JStr(method));
    ASSERT_NE(request, nullptr) << n;
    EXPECT_EQ(Narrow(JavaObj(request, "getMethodnative", "()" JVFP_STR)), method);
    EXPECT_EQ(Narrow(JavaObj(request, "getMethodnative", "()" JVFP_STR)), method);
    HObj* copy = JavaObj(request, "getMethodWithCopynative", "()" JVFP_STR);
    if (n == 511) {
      EXPECT_EQ(Narrow(copy), method);
    } else {
      EXPECT_EQ(copy, nullptr);
    }
  }

  HObj* request = JavaObj(reference, "createRequestnative", "(" JVFP_STR ")" JVFP_REQ, JStr("echo"));
  ASSERT_NE(request, nullptr);
  EXPECT_NE(JavaInt(request, "getIdnative", "()I"), 0);
  EXPECT_EQ(JavaInt(request, "setIdnative", "(I)I", 77), 0);
  EXPECT_EQ(JavaInt(request, "getIdnative", "()I"), 77);
  EXPECT_EQ(JavaInt(request, "setFlagsnative", "(I)I", 0x200), 0);
  EXPECT_EQ(JavaInt(request, "getFlagsnative", "()I"), 0x200);
  HObj* target = JavaObj(request, "getTargetnative", "()" JVFP_REF);
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(Identity(Native(target)), Identity(Native(reference)));
  HObj* oid = JavaObj(reference, "getObjectIdnative", "()" JVFP_OID);
  ASSERT_NE(oid, nullptr);
  EXPECT_TRUE(nmi::IsInstanceOf(oid, kJavaEBObjectIdClass));
  EXPECT_EQ(Identity(Native(oid)), Identity(id.get()));

  // A service context set through the natives comes back as a COM.
  TQComPtr<ITQValList> value(TQCreateValList());
  ASSERT_TRUE(value);
  EXPECT_EQ(JavaInt(request, "setServiceCtxnative", "(I" JVFP_COM ")I", 9, w_->kit().Handle(value.get())), 0);
  HObj* ctx = JavaObj(request, "getServiceCtxnative", "(I" JVFP_COM ")" JVFP_COM, 9, static_cast<HObj*>(nullptr));
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(Identity(Native(ctx)), Identity(value.get()));
  EXPECT_EQ(JavaObj(request, "getServiceCtxnative", "(I" JVFP_COM ")" JVFP_COM, 10, static_cast<HObj*>(nullptr)),
            nullptr);

  // The reference's text form and back; its byte form through the
  // OutputStream handle class equals the object's own.
  HObj* text = JavaObj(w_->stubs(), "refToStringnative", "(" JVFP_REF ")" JVFP_STR, reference);
  ASSERT_NE(text, nullptr);
  HObj* back = JavaObj(w_->stubs(), "stringToRefnative", "(" JVFP_STR ")" JVFP_REF, text);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(JavaInt(back, "getHostnative", "()I"), JavaInt(reference, "getHostnative", "()I"));
  EXPECT_EQ(JavaInt(back, "getPortnative", "()I"), JavaInt(reference, "getPortnative", "()I"));
  EXPECT_EQ(JavaObj(w_->stubs(), "stringToRefnative", "(" JVFP_STR ")" JVFP_REF, JStr("0g")), nullptr);
  TQComPtr<ITQOutputStream> viaJava, direct;
  ASSERT_EQ(TQCreateOutputStream(TQSTREAM_PACKED, viaJava.put()), TQ_S_OK);
  ASSERT_EQ(TQCreateOutputStream(TQSTREAM_PACKED, direct.put()), TQ_S_OK);
  EXPECT_EQ(JavaInt(reference, "serializenative", "(" JVFP_OUT ")I",
                    w_->kit().Handle(viaJava.get(), kJavaFPOutputStreamClass)),
            0);
  TQComPtr<ITQFPObjectRef> nativeRef;
  ASSERT_EQ(Native(reference)->QueryInterface(IID_ITQFPObjectRef, nativeRef.put_void()), TQ_S_OK);
  ASSERT_EQ(nativeRef->Serialize(direct.get()), TQ_S_OK);
  TQComPtr<ITQBuffer> a, b;
  ASSERT_EQ(viaJava->ToBuffer(a.put()), TQ_S_OK);
  ASSERT_EQ(direct->ToBuffer(b.put()), TQ_S_OK);
  ASSERT_EQ(a->GetSize(), b->GetSize());
  EXPECT_EQ(std::memcmp(a->GetAddress(), b->GetAddress(), a->GetSize()), 0);

  // Statuses come back unchanged.
  EXPECT_EQ(JavaInt(w_->stubs(), "setHomeGuidnative", "(" JVFP_STR ")I", JStr("{0}")), 0);
  EXPECT_EQ(JavaInt(w_->stubs(), "clearHomeGuidnative", "(" JVFP_STR ")I", JStr("x")), 0);
  EXPECT_EQ(JavaInt(w_->stubs(), "setHomeGuidnative", "(" JVFP_STR ")I", static_cast<HObj*>(nullptr)),
            static_cast<std::int32_t>(TQ_E_INVALIDARG));
  TQComPtr<ITQValList> in(TQCreateValList()), out(TQCreateValList());
  EXPECT_EQ(JavaInt(w_->skels(), "receiveRemoteReqnative", "(" JVFP_LIST JVFP_LIST ")I",
                    w_->kit().Handle(in.get()), w_->kit().Handle(out.get())),
            kFail);

  // Handles without a native object: 0 like a real 0, null, nothing called.
  HCOM* none = w_->kit().Handle(nullptr, kJavaFPObjectRefClass);
  EXPECT_EQ(JavaInt(none, "getHostnative", "()I"), 0);
  EXPECT_EQ(JavaInt(none, "getPortnative", "()I"), 0);
  EXPECT_EQ(JavaObj(none, "createRequestnative", "(" JVFP_STR ")" JVFP_REQ, JStr("echo")), nullptr);
  HCOM* noRequest = w_->kit().Handle(nullptr, kJavaFPRequestClass);
  EXPECT_EQ(JavaInt(noRequest, "getIdnative", "()I"), 0);
  EXPECT_EQ(JavaInt(noRequest, "setIdnative", "(I)I", 5), 0);
  EXPECT_EQ(JavaObj(noRequest, "getMethodnative", "()" JVFP_STR), nullptr);
  HCOM* noReply = w_->kit().Handle(nullptr, kJavaFPReplyClass);
  EXPECT_EQ(JavaInt(noReply, "getIdnative", "()I"), 0);
  EXPECT_EQ(JavaObj(noReply, "getPayloadObjnative", "()" JVFP_PAYLOAD), nullptr);
  // A handle of an object without the interface is the same.
  HCOM* wrong = w_->kit().Handle(value.get(), kJavaFPObjectRefClass);
  EXPECT_EQ(JavaInt(wrong, "getPortnative", "()I"), 0);
  EXPECT_EQ(JavaObj(w_->stubs(), "sendReqnative", "(" JVFP_REQ ")" JVFP_REP, static_cast<HObj*>(nullptr)),
            nullptr);
}

// unregisterDispatcher without a callback: the registration goes and the
// native returns null, since the manager hands no object back.
TEST_F(JvBeanWire, UnregisterDispatcherWithoutCallbackReturnsNull) {
  auto id = w_->NewId();
  HCOM* jid = IdHandle(id.get());
  HCOM* skeleton = w_->kit().NewSkeleton();
  ASSERT_NE(Initialize(skeleton, jid), nullptr);
  HObj* found = JavaObj(w_->skels(), "lookupDispatchernative", "(" JVFP_OID ")" JVFP_COM, jid);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(Identity(Native(found)), Identity(static_cast<IUnknown*>(tqtest::PUnkTarget(skeleton))));
  EXPECT_EQ(JavaObj(w_->skels(), "unregisterDispatchernative", "(" JVFP_OID JVFP_COM ")" JVFP_COM, jid,
                    static_cast<HObj*>(nullptr)),
            nullptr);
  EXPECT_FALSE(Registered(id.get()));
  EXPECT_EQ(JavaObj(w_->skels(), "lookupDispatchernative", "(" JVFP_OID ")" JVFP_COM, jid), nullptr);
  EXPECT_EQ(w_->kit().UninitializeDoneCalls(skeleton), 0);
  // The Java skeleton registers its dispatcher again through the manager's
  // own native.
  HObj* again = JavaObj(w_->skels(), "registerDispatchernative", "(" JVFP_OID JVFP_COM ")" JVFP_REF, jid,
                        static_cast<HObj*>(skeleton));
  EXPECT_NE(again, nullptr);
  EXPECT_TRUE(Registered(id.get()));
  Uninitialize(skeleton, jid);
  EXPECT_EQ(w_->kit().UninitializeDoneCalls(skeleton), 1);
}

}  // namespace
