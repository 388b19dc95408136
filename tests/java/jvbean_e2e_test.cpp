// A Java bean called end to end, in one process: libbeancore, libbeanwire
// and the test module bound by class identifier into a bootstrapped context,
// libjvbase, libjvbeanwire and libjvbean loaded by the virtual machine, the
// Java EJB binder as the container's bean binder.  A Java stub builds a
// request (FPObjectRef.createRequest, its payload through
// FPRequest.getPayloadObj) and sends it with FPStubMgr.sendReq (co-located)
// or sendSerializedReq (the payload through the Java "serialize" and
// "unserialize" over the typed streams); the container's activator brings
// the bean's home (libjvbean's home over the Java home) and the bean up, the
// bean's "initTransport" registers its skeleton through
// EBOCPSkelBase.initialize, the skeleton's business method reads the request
// and fills the reply, and the echo comes back; the bean's "uninitTransport"
// unregisters it through EBOCPSkelBase.uninitialize, whose "uninitializeDone"
// reports the end of the teardown to the bean object.  Every native is
// called through its entry stub.
//
// One virtual machine and one context serve the process: the payload
// factory, once made, lives as long as the library.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "java/eb/ebnatives.h"
#include "java/ebfp/jvbeanwire_natives.h"
#include "java/types/tqjvcom.h"
#include "java/util/jvbase_natives.h"
#include "javacall.h"
#include "javakit.h"
#include "javakit_ebbean.h"
#include "javakit_ebfp.h"
#include "tqcontext.h"
#include "tqeb.h"

// The EJB binder's natives; the header's own constants repeat those of the
// remote-invocation bridge, so they stay in a namespace of their own.
namespace jvbean {
#include "java/eb/jvbean_natives.h"
}  // namespace jvbean

namespace {

using HCOM = Hcom_zivezevivi_types_COM;
using HObj = Hjava_lang_Object;

const tqjv::NativeDecl kWireDecls[] = {TQJV_NATIVE_DECLS(JVBEANWIRE_NATIVES)};
const tqjv::NativeDecl kBaseDecls[] = {TQJV_NATIVE_DECLS(JVBASE_NATIVES)};
const tqjv::NativeDecl kBinderDecls[] = {TQJV_NATIVE_DECLS(JVBEAN_NATIVES)};
const tqjv::NativeDecl kBeanDecls[] = {TQJV_NATIVE_DECLS(JVEB_NATIVES)};

constexpr const char* kFPModuleClass = "com/zivezevivi/ebfp/FPModule";

using tqtest::JavaCalls;

Hjava_lang_String* JStr(const std::string& s) { return tqtest::JavaString(std::u16string(s.begin(), s.end())); }

IUnknown* Identity(IUnknown* p) {
  if (p == nullptr) return nullptr;
  TQComPtr<IUnknown> u;
  p->QueryInterface(IID_IUnknown, u.put_void());
  return u.get();  // only compared: the object outlives the answer
}

IUnknown* Native(HObj* handle) { return static_cast<IUnknown*>(tqtest::PUnkTarget(static_cast<HCOM*>(handle))); }

tqtest::BeanE2EWorld* g_world = nullptr;

class WorldEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    delete g_world;
    g_world = nullptr;
  }
};
[[maybe_unused]] ::testing::Environment* const kWorldEnd = ::testing::AddGlobalTestEnvironment(new WorldEnd);

class JvBeanE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_world == nullptr) {
      g_world = new tqtest::BeanE2EWorld;
      started_ = g_world->Start(kWireDecls, kBaseDecls, {kBinderDecls, kBeanDecls});
    }
    ASSERT_TRUE(started_) << g_world->why();
    w_ = g_world;
    kit().ClearEvents();
    ASSERT_EQ(
        JavaCalls::Int(nmi::NewObject(kFPModuleClass), "initnative", "(" JVFP_COM ")I", w_->wire().context()), 0);
  }
  void TearDown() override {
    if (w_ == nullptr) return;
    kit().Collect();
    w_->wire().finalizer().RunJavaThread();
  }

  tqtest::JavaEbfpKit& kit() { return w_->wire().kit(); }
  HCOM* stubs() { return w_->wire().stubs(); }

  // The Java stub's reference to the object of an identifier handle.
  HObj* Reference(HObj* id) {
    HObj* reference = JavaCalls::Obj(stubs(), "createRefnative", "(" JVFP_OID ")" JVFP_REF, id);
    EXPECT_NE(reference, nullptr);
    return reference;
  }

  // A Java stub's call: a request for `method` on the reference, its
  // payload filled with `bytes`, sent by the named FPStubMgr native.  The
  // reply (null when none came back).
  HObj* Call(HObj* reference, const std::string& method, const std::string& bytes,
             const char* send = "sendReqnative") {
    HObj* request = JavaCalls::Obj(reference, "createRequestnative", "(" JVFP_STR ")" JVFP_REQ, JStr(method));
    EXPECT_NE(request, nullptr);
    if (request == nullptr) return nullptr;
    HObj* payload = JavaCalls::Obj(request, "getPayloadObjnative", "()" JVFP_PAYLOAD);
    EXPECT_TRUE(tqtest::JavaEbfpKit::SetPayloadBytes(payload, bytes));
    return JavaCalls::Obj(stubs(), send, "(" JVFP_REQ ")" JVFP_REP, request);
  }

  // The reply's payload bytes after a reply without exception.
  std::string Echo(HObj* reply) {
    if (reply == nullptr) return "(no reply)";
    const std::int32_t mode = JavaCalls::Int(reply, "getExceptionModenative", "()I");
    if (mode != 0) return "(exception " + std::to_string(mode) + ")";
    return tqtest::JavaEbfpKit::PayloadBytes(JavaCalls::Obj(reply, "getPayloadObjnative", "()" JVFP_PAYLOAD));
  }

  // A reply the skeleton manager made without reaching a bean: system
  // exception 5, as for an object that could not be activated.
  void ExpectNotActivated(HObj* reply) {
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(JavaCalls::Int(reply, "getExceptionModenative", "()I"), 2);
    EXPECT_EQ(JavaCalls::Int(reply, "getSystemExceptionIdnative", "()I"), 5);
  }

  // The dispatcher the skeleton manager holds for an identifier (or null).
  TQComPtr<ITQObject> Registered(HObj* id) {
    TQComPtr<ITQFPSkelMgr> skels;
    EXPECT_EQ(TQContextGet(w_->ctx(), "IID_ITQFPSkelMgr", skels.put()), TQ_S_OK);
    TQComPtr<ITQEBObjectId> native;
    TQComPtr<ITQObject> d;
    if (skels && Native(id) != nullptr &&
        Native(id)->QueryInterface(IID_ITQEBObjectId, native.put_void()) == TQ_S_OK) {
      skels->LookupDispatcher(native.get(), d.put());
    }
    return d;
  }
  // Whether the bean's skeleton holds the dispatcher registered for id.
  bool SkeletonServes(HObj* bean, HObj* id) {
    HObj* skeleton = tqtest::BeanE2EWorld::SkeletonOf(bean);
    TQComPtr<ITQObject> d = Registered(id);
    return skeleton != nullptr && d && Identity(Native(skeleton)) == Identity(d.get());
  }

  // Whether the class's home factory is in the running object table.
  bool HomeUp(const GUID& bean) {
    TQComPtr<ITQEBRot> rot;
    if (TQContextGet(w_->ctx(), "IID_ITQEBRot", rot.put()) != TQ_S_OK) return false;
    TQComPtr<ITQObject> found;
    rot->LockEntries(bean);
    (void)rot->LookupInterface(0, bean, found.put());
    rot->UnlockEntries(bean);
    return static_cast<bool>(found);
  }

  std::int32_t PoolSize(HCOM* home) { return JavaCalls::Int(home, "getCurrentEBObjectPoolSizenative", "()I"); }

  static std::string Bytes256() {
    std::string bytes(256, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
    return bytes;
  }

  static inline bool started_ = false;
  tqtest::BeanE2EWorld* w_ = nullptr;
};

// The first call to a stateless bean has the activator bind the class
// through the Java EJB binder, make the home over the Java home and bring
// the bean up, whose "initTransport" registers its skeleton; the call and a
// by-value call are answered by the skeleton's "echo".  The home hands Java
// the same identifier and bean.  A method text that is no Java method name
// never reaches the skeleton.  "uninitTransport" unregisters the skeleton
// and the end of the teardown reaches the bean object.
TEST_F(JvBeanE2E, StatelessBeanComesUpOnTheFirstCallAndEchoes) {
  const bool homeWasUp = HomeUp(tqtest::kEchoBeanStateless);
  const int binds = w_->Calls("bind");
  const int homes = w_->Calls("createEBHome");
  const int starts = w_->Calls("bean.initTransport");
  TQComPtr<ITQEBObjectId> native;
  ASSERT_EQ(w_->wire().store()->CreateStatelessBeanId(tqtest::kEchoBeanStateless, 0, 0, native.put()), TQ_S_OK);
  HCOM* id = kit().Handle(native.get(), kJavaEBObjectIdClass);
  HObj* reference = Reference(id);
  ASSERT_NE(reference, nullptr);

  const std::string bytes = std::string(256, 'p') + "ping";
  EXPECT_EQ(Echo(Call(reference, "echo", bytes)), bytes);
  EXPECT_EQ(w_->Calls("bind"), binds + (homeWasUp ? 0 : 1));
  EXPECT_EQ(w_->Calls("createEBHome"), homes + (homeWasUp ? 0 : 1));
  EXPECT_EQ(w_->Calls("bean.initTransport"), starts + 1);
  EXPECT_EQ(kit().Events(), (std::vector<std::string>{"echo:echo"}));
  ASSERT_FALSE(w_->Beans().empty());
  HObj* bean = w_->Beans().back();
  EXPECT_TRUE(SkeletonServes(bean, id));

  // By value: each side has its own Java payloads, written and read by the
  // Java stream methods.
  const std::size_t made = w_->wire().creator().creates().size();
  EXPECT_EQ(Echo(Call(reference, "echo", Bytes256(), "sendSerializedReqnative")), Bytes256());
  EXPECT_EQ(w_->wire().creator().creates().size(), made + 4);
  EXPECT_EQ(w_->Calls("bean.initTransport"), starts + 1);

  // The home, seen from Java, is the one the activator made: its stateless
  // identifier is the one called, and activating it gives the same bean.
  HCOM* home = w_->Home(tqtest::kEchoBeanStateless);
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(w_->Calls("createEBHome"), homes + (homeWasUp ? 0 : 1));
  HObj* same = JavaCalls::Obj(home, "getStatelessEBObjectIdnative", "()" JVEB_OID);
  ASSERT_NE(same, nullptr);
  TQComPtr<ITQEBObjectId> sameNative;
  ASSERT_EQ(Native(same)->QueryInterface(IID_ITQEBObjectId, sameNative.put_void()), TQ_S_OK);
  char equal = 0;
  EXPECT_EQ(sameNative->Equals(native.get(), &equal), TQ_S_OK);
  EXPECT_EQ(equal, 1);
  EXPECT_EQ(JavaCalls::Obj(home, "activatenative", "(" JVEB_OID ")" JVEB_JAVA, id), bean);
  EXPECT_EQ(w_->Calls("bean.initTransport"), starts + 1);

  // "<init>" and a name the skeleton lacks: the dispatcher fails, the
  // stub gets a system exception instead of the skeleton's reply, and the
  // skeleton stays registered.
  for (const char* method : {"<init>", "nosuch"}) {
    HObj* reply = Call(reference, method, bytes);
    ASSERT_NE(reply, nullptr) << method;
    EXPECT_EQ(JavaCalls::Int(reply, "getExceptionModenative", "()I"), 2) << method;
  }
  EXPECT_EQ(kit().Events().size(), 2u);
  EXPECT_TRUE(SkeletonServes(bean, id));

  // The bean object's transport goes down: the bean unregisters its
  // skeleton, which reports the end of the teardown at once.
  HObj* skeleton = tqtest::BeanE2EWorld::SkeletonOf(bean);
  EXPECT_EQ(JavaCalls::Int(bean, "uninitTransportnative", "()I"), 0);
  EXPECT_EQ(kit().UninitializeDoneCalls(skeleton), 1);
  EXPECT_EQ(w_->Calls("uninitTransportCB:0"), w_->Calls("uninitializeDone"));
  EXPECT_FALSE(Registered(id));
  EXPECT_EQ(tqtest::PUnk(static_cast<HCOM*>(skeleton)), 0) << "the skeleton gave its dispatcher back";
}

// A stateful bean: a call for a session that was never created brings the
// home up but no bean (a system-exception reply).  Java creates sessions
// through the home's natives, each bean registering its own skeleton; the
// stub's calls reach the right one.  Removing a bean while a call runs
// unregisters its skeleton once that call has returned; the session then
// answers no more, and the next session reuses the pooled Java bean.
TEST_F(JvBeanE2E, StatefulBeansAreCreatedThroughTheirHomeAndCalled) {
  const bool homeWasUp = HomeUp(tqtest::kEchoBeanStateful);
  const int binds = w_->Calls("bind");
  const int starts = w_->Calls("bean.initTransport");
  TQComPtr<ITQEBObjectId> unknown;
  unsigned char key[] = "never created";
  ASSERT_EQ(w_->wire().store()->CreateNamedId(tqtest::kEchoBeanStateful, TQEB_ID_SESSION, 0, 0, key, sizeof key, 0,
                                              unknown.put()),
            TQ_S_OK);
  HCOM* unknownId = kit().Handle(unknown.get(), kJavaEBObjectIdClass);
  ExpectNotActivated(Call(Reference(unknownId), "echo", "x"));
  EXPECT_EQ(w_->Calls("bind"), binds + (homeWasUp ? 0 : 1));
  EXPECT_TRUE(HomeUp(tqtest::kEchoBeanStateful));
  EXPECT_EQ(w_->Calls("bean.initTransport"), starts);
  EXPECT_TRUE(kit().Events().empty());

  HCOM* home = w_->Home(tqtest::kEchoBeanStateful);
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(w_->Calls("bind"), binds + (homeWasUp ? 0 : 1));
  const std::int32_t inUse = PoolSize(home);
  auto session = [&](const std::string& text, HObj** bean) {
    w_->SetNextSessionId(text);
    HObj* id = JavaCalls::Obj(home, "createStatefulEBObjectIdnative", "()" JVEB_OID);
    EXPECT_NE(id, nullptr);
    *bean = id != nullptr ? JavaCalls::Obj(home, "createSessionBeannative", "(" JVEB_OID ")" JVEB_JAVA, id)
                          : nullptr;
    return id;
  };
  HObj* first = nullptr;
  HObj* second = nullptr;
  HObj* firstId = session("session-a", &first);
  HObj* secondId = session("session-b", &second);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(w_->Calls("bean.initTransport"), starts + 2);
  EXPECT_EQ(PoolSize(home), inUse + 2);
  EXPECT_TRUE(SkeletonServes(first, firstId));
  EXPECT_TRUE(SkeletonServes(second, secondId));
  // Creating an active session again is refused.
  EXPECT_EQ(JavaCalls::Obj(home, "createSessionBeannative", "(" JVEB_OID ")" JVEB_JAVA, firstId), nullptr);

  HObj* toFirst = Reference(firstId);
  HObj* toSecond = Reference(secondId);
  ASSERT_NE(toFirst, nullptr);
  ASSERT_NE(toSecond, nullptr);
  EXPECT_EQ(Echo(Call(toFirst, "echo", "to the first")), "to the first");
  EXPECT_EQ(Echo(Call(toSecond, "echo", Bytes256(), "sendSerializedReqnative")), Bytes256());
  EXPECT_EQ(kit().Events(), (std::vector<std::string>{"echo:echo", "echo:echo"}));

  // The first bean goes while a call to it runs.
  kit().ResetHold();
  std::string echoed;
  std::thread caller([&] { echoed = Echo(Call(toFirst, "hold", "held bytes")); });
  kit().entered().Wait();
  const int done = w_->Calls("uninitializeDone");
  const int downs = w_->Calls("bean.uninitTransport");
  HObj* firstSkeleton = tqtest::BeanE2EWorld::SkeletonOf(first);
  EXPECT_EQ(JavaCalls::Int(home, "removeCOMnative", "(" JVEB_OBJ ")I", first), 0);
  EXPECT_EQ(w_->Calls("bean.uninitTransport"), downs + 1);
  EXPECT_EQ(w_->Calls("uninitializeDone"), done);
  kit().gate().Open();
  caller.join();
  EXPECT_EQ(echoed, "held bytes");
  EXPECT_EQ(kit().Events(),
            (std::vector<std::string>{"echo:echo", "echo:echo", "echo:hold", "hold:end", "uninitializeDone"}));
  EXPECT_EQ(kit().UninitializeDoneCalls(firstSkeleton), 1);
  EXPECT_EQ(w_->Calls("uninitTransportCB:0"), w_->Calls("uninitializeDone"));
  EXPECT_FALSE(Registered(firstId));
  EXPECT_EQ(PoolSize(home), inUse + 1);

  // The removed session no longer answers; the other one still does.
  ExpectNotActivated(Call(toFirst, "echo", "x"));
  EXPECT_EQ(Echo(Call(toSecond, "echo", "still here")), "still here");

  // A new session takes a pooled Java bean (the first one, or the one the
  // refused creation took from the pool and gave back), which registers a
  // new skeleton for its new identifier.
  const int madeBeans = w_->Calls("createEBObject");
  const int inits = w_->Calls("bean.init");
  HObj* again = nullptr;
  HObj* thirdId = session("session-c", &again);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, second);
  EXPECT_EQ(w_->Calls("createEBObject"), madeBeans);
  EXPECT_EQ(w_->Calls("bean.init"), inits + 1);
  EXPECT_TRUE(SkeletonServes(again, thirdId));
  EXPECT_EQ(Echo(Call(Reference(thirdId), "echo", "third")), "third");

  for (HObj* bean : {again, second}) {
    EXPECT_EQ(JavaCalls::Int(home, "removeCOMnative", "(" JVEB_OBJ ")I", bean), 0);
  }
  EXPECT_FALSE(Registered(thirdId));
  EXPECT_FALSE(Registered(secondId));
  EXPECT_EQ(PoolSize(home), inUse);
  EXPECT_EQ(w_->Calls("uninitTransportCB:0"), w_->Calls("uninitializeDone"));
}

}  // namespace
