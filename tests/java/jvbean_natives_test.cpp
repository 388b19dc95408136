// The natives of com.zivezevivi.eb.EBHome and EBObject in libjvbean, called
// through their entry stubs over recording fakes of ITQEBHome,
// ITQEBHomeAdmin, ITQEBObject and ITQEBObjectId: which operation each native
// reaches and with what, the four result kinds (status, number, identifier,
// Java object) on success and failure, receivers without the interface,
// null and empty handle arguments, the key length rule, reference counts
// and the order of the releases.  Then once over a real home and bean of
// libjvbean in a bootstrapped context with libbeancore.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "beanfakes.h"
#include "fakes.h"
#include "installroot.h"
#include "java/eb/ebnatives.h"
#include "java/eb/jvbean_natives.h"
#include "javaboot.h"
#include "javacall.h"
#include "javakit.h"
#include "javakit_ebhome.h"
#include "platform/commonrt/tqcommonrt.h"
#include "testsupport.h"
#include "tqbinder.h"
#include "tqbootstrap.h"
#include "tqcontext.h"
#include "tqeb.h"
#include "tqjava.h"
#include "tqobject.h"

namespace {

using HCOM = Hcom_zivezevivi_types_COM;
using HObj = Hjava_lang_Object;

// Both fixtures pass this table to vm_.Declare before they load jvbean. The real-home fixture
// declares a second table next to it, because it also goes through the binder natives.
const tqjv::NativeDecl kDecls[] = {TQJV_NATIVE_DECLS(JVEB_NATIVES)};

// The high bit is set, so this value comes back through a Java int as a negative number. Tests
// that expect it cast the result to TQSTATUS before comparing. It also differs from the 0 a native
// gives when it reaches nothing, so the two outcomes can't be mistaken for each other.
constexpr TQSTATUS kFail = 0x80a10007u;

// What the fakes saw: operations with their arguments, and releases.
struct Trace {
  // One line per operation, in the form "home.ReleaseEBObject object". The fixture's Calls()
  // empties this list, so a check sees just what happened since the previous one.
  std::vector<std::string> calls;
  // Grows through fixture set-up and the calls of a test. The release-order test clears it before
  // it starts to look.
  std::vector<std::string> releases;
  // Keyed by the exact interface pointer each fake registers in its constructor, not by object
  // identity. The same object seen through another interface may have another address and would
  // then not be found.
  std::map<const void*, std::string> names;
  std::string Name(const void* p) const {
    if (p == nullptr) return "null";
    auto it = names.find(p);
    // An unregistered pointer shows as "?" in the recorded line, so an argument passed through the
    // wrong interface makes the comparison fail instead of going unnoticed.
    return it == names.end() ? "?" : it->second;
  }
};

// A recording fake: every Release is noted by name; ITQJavaWrapper is
// answered only while a Java object is set.
template <class... Is>
class Recorded : public TQObjectImpl<TQQI_STANDARD, Is..., ITQJavaWrapper> {
  using Base = TQObjectImpl<TQQI_STANDARD, Is..., ITQJavaWrapper>;

 public:
  Recorded(Trace* t, std::string name) : t_(t), name_(std::move(name)) {}
  // The java field is read on each query, so a test can turn an object from native-only to
  // Java-backed, or back, between two calls. Queries for other interfaces go to the base
  // unchanged.
  TQSTATUS QueryInterface(const GUID& iid, void** out) override {
    if (iid == ITQJavaWrapper::tq_iid() && java == nullptr) {
      // The output is cleared on refusal, so the caller finds null there and not an old pointer.
      if (out != nullptr) *out = nullptr;
      return TQ_E_NOINTERFACE;
    }
    return Base::QueryInterface(iid, out);
  }
  TQULONG Release() override {
    // The name is noted before the base releases, because the last release may destroy the object
    // and name_ with it. The trace therefore has to outlive the fakes.
    t_->releases.push_back(name_);
    return Base::Release();
  }
  // Hands out the bare Java object with no reference attached, and succeeds even when java is
  // null. In practice QueryInterface hides this interface in that case.
  TQSTATUS GetJavaHandle(void** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = java;
    return TQ_S_OK;
  }
  TQULONG Refs() const { return this->GetRefCount(); }

  HObj* java = nullptr;       // the Java implementation, when there is one
  TQSTATUS status = TQ_S_OK;  // what every operation returns

 protected:
  // Every recorded operation ends here, so setting the one status field makes a whole fake succeed
  // or fail, while the call is still noted either way.
  TQSTATUS Note(const std::string& line) {
    t_->calls.push_back(name_ + "." + line);
    return status;
  }
  std::string Name(const void* p) const { return t_->Name(p); }
  // An interface output: preset checked, then the given object (AddRef'd).
  template <class T>
  TQSTATUS Hand(const std::string& line, T** out, T* value) {
    // This has to be tested before the output is written. If the native passes a variable that
    // isn't null, the line gains " !preset" and no longer equals the expected text, so each test
    // of a call line also checks this rule.
    const bool preset = out != nullptr && *out == nullptr;
    const TQSTATUS st = Note(line + (preset ? "" : " !preset"));
    // The object is handed out even when the status is a failure. That is what lets a test see
    // whether a native gives back a reference it received from a failed call. The detached pointer
    // carries one reference, now owned by the caller.
    if (out != nullptr) {
      *out = TQComPtr<T>::share(value).detach();
    }
    return st;
  }
  // The counterpart of Hand for numbers: the output must be 0 on entry, and the value is written
  // whatever the status is, so a native that ignores a failed status would return a visibly wrong
  // number.
  TQSTATUS Number(const std::string& line, TQULONG* out, TQULONG value) {
    const bool preset = out != nullptr && *out == 0;
    const TQSTATUS st = Note(line + (preset ? "" : " !preset"));
    if (out != nullptr) *out = value;
    return st;
  }
  Trace* t_;
  std::string name_;
};

// An identifier of which just the address, the name and the reference count matter here. The
// operations below fail without going through Note, so they leave no line in the trace.
class FakeId final : public Recorded<ITQEBObjectId> {
 public:
  // The cast picks the ITQEBObjectId address, which is the one that operations such as Activate
  // and AssignId receive. Registering plain this could store another address and make Name answer
  // "?".
  FakeId(Trace* t, std::string name) : Recorded(t, name) { t->names[static_cast<ITQEBObjectId*>(this)] = name; }
  TQSTATUS Serialize(ITQOutputStream*) override { return TQ_E_FAIL; }
  TQSTATUS Unserialize(ITQInputStream*) override { return TQ_E_FAIL; }
  TQSTATUS Hash(TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS Compare(ITQObjectId*, TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS Equals(ITQObjectId*, char*) override { return TQ_E_FAIL; }
  TQSTATUS PrettyPrint(char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetGUID(GUID*) override { return TQ_E_FAIL; }
  TQSTATUS GetKey(unsigned char**, TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS GetKeyWithCopy(unsigned char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetKeySize(TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS GetType(TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS IsStateless(char*) override { return TQ_E_FAIL; }
  TQSTATUS GetFlags1(TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS GetFlags2(TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS GetStoreId(TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS GetStoreKey(unsigned char**, TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS GetStoreKeyWithCopy(unsigned char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetStoreKeySize(TQULONG*) override { return TQ_E_FAIL; }
};

class FakeObject;

// Both interfaces sit on one object with one name and one reference count, so the recorded lines
// and releases look the same whichever of the two a native asks for.
class FakeHome final : public Recorded<ITQEBHome, ITQEBHomeAdmin> {
 public:
  FakeHome(Trace* t, std::string name) : Recorded(t, name) { t->names[static_cast<ITQEBHome*>(this)] = name; }
  // Borrowed, like id below: the fake takes no reference for holding it. Home and bean object can
  // therefore point at each other without a cycle, and the count checks in TearDown still come out
  // at 1.
  ITQEBObject* object = nullptr;  // handed out by the object operations
  ITQEBObjectId* id = nullptr;    // handed out by the identifier operations
  // Shared by all the getters, so it is the recorded line, not the value, that tells which getter
  // a native reached.
  TQULONG number = 0;             // written by the getters

  TQSTATUS GetId(ITQEBObjectId** out) override { return Hand("GetId", out, id); }
  TQSTATUS InitTransport() override { return Note("InitTransport"); }
  TQSTATUS UninitTransport() override { return Note("UninitTransport"); }
  TQSTATUS UninitTransportCB() override { return Note("UninitTransportCB"); }
  TQSTATUS EBObjectUninitTransportCB(ITQEBObject* o) override {
    return Note("EBObjectUninitTransportCB " + Name(o));
  }
  TQSTATUS EBObjectReinitTransport(ITQEBObject* o) override { return Note("EBObjectReinitTransport " + Name(o)); }
  TQSTATUS GetEBObject(ITQEBObject** out) override { return Hand("GetEBObject", out, object); }
  TQSTATUS ReleaseEBObject(ITQEBObject* o) override { return Note("ReleaseEBObject " + Name(o)); }
  TQSTATUS CreateEBObject(ITQEBObject** out) override { return Hand("CreateEBObject", out, object); }
  TQSTATUS DestroyEBObject(ITQEBObject* o) override { return Note("DestroyEBObject " + Name(o)); }
  // Defined after FakeObject, since it hands the bean object out as a plain ITQObject and not as
  // ITQEBObject.
  TQSTATUS Activate(ITQEBObjectId* i, ITQObject** out) override;
  TQSTATUS GetStatelessEBObjectId(ITQEBObjectId** out) override { return Hand("GetStatelessEBObjectId", out, id); }
  TQSTATUS CreateStatefulEBObjectId(ITQEBObjectId** out) override {
    return Hand("CreateStatefulEBObjectId", out, id);
  }
  // The key is rendered by its length and not up to a terminator. With "ABCDEFGHIJKLMNOP" and
  // length 8 the line reads "CreateEntityEBObjectId ABCDEFGH 8". An empty key leaves two spaces in
  // a row before the 0.
  TQSTATUS CreateEntityEBObjectId(unsigned char* key, TQULONG length, ITQEBObjectId** out) override {
    // A null key is spelled out, both because a string can't be built from a null pointer and so
    // that it stays distinct from a non-null key of length 0.
    const std::string k = key == nullptr ? "null" : std::string(reinterpret_cast<char*>(key), length);
    return Hand("CreateEntityEBObjectId " + k + " " + std::to_string(length), out, id);
  }
  TQSTATUS DeactivateEntityBean(ITQEBObject* o) override { return Note("DeactivateEntityBean " + Name(o)); }
  TQSTATUS GetEntityBean(ITQEBObjectId* i, ITQEBObject** out) override {
    return Hand("GetEntityBean " + Name(i), out, object);
  }
  TQSTATUS CreateSessionBean(ITQEBObjectId* i, ITQEBObject** out) override {
    return Hand("CreateSessionBean " + Name(i), out, object);
  }
  TQSTATUS RegisterEntityBean(ITQEBObject* o) override { return Note("RegisterEntityBean " + Name(o)); }
  TQSTATUS RemoveCOM(ITQEBObject* o) override { return Note("RemoveCOM " + Name(o)); }

  TQSTATUS SetEBObjectFreePoolMax(TQULONG v) override {
    return Note("SetEBObjectFreePoolMax " + std::to_string(v));
  }
  TQSTATUS GetEBObjectFreePoolMax(TQULONG* out) override { return Number("GetEBObjectFreePoolMax", out, number); }
  TQSTATUS SetEBObjectPoolMax(TQULONG v) override { return Note("SetEBObjectPoolMax " + std::to_string(v)); }
  TQSTATUS GetEBObjectPoolMax(TQULONG* out) override { return Number("GetEBObjectPoolMax", out, number); }
  TQSTATUS SetEBImplFreePoolMax(TQULONG v) override { return Note("SetEBImplFreePoolMax " + std::to_string(v)); }
  TQSTATUS GetEBImplFreePoolMax(TQULONG* out) override { return Number("GetEBImplFreePoolMax", out, number); }
  TQSTATUS SetEBImplPoolMax(TQULONG v) override { return Note("SetEBImplPoolMax " + std::to_string(v)); }
  TQSTATUS GetEBImplPoolMax(TQULONG* out) override { return Number("GetEBImplPoolMax", out, number); }
  TQSTATUS GetCurrentEBObjectPoolSize(TQULONG* out) override {
    return Number("GetCurrentEBObjectPoolSize", out, number);
  }
  TQSTATUS GetCurrentEBImplPoolSize(TQULONG* out) override {
    return Number("GetCurrentEBImplPoolSize", out, number);
  }
  TQSTATUS ResetEBObjectPoolAllocErrorCount() override { return Note("ResetEBObjectPoolAllocErrorCount"); }
  TQSTATUS GetEBObjectPoolAllocErrorCount(TQULONG* out) override {
    return Number("GetEBObjectPoolAllocErrorCount", out, number);
  }
  TQSTATUS ResetEBImplPoolAllocErrorCount() override { return Note("ResetEBImplPoolAllocErrorCount"); }
  TQSTATUS GetEBImplPoolAllocErrorCount(TQULONG* out) override {
    return Number("GetEBImplPoolAllocErrorCount", out, number);
  }
  TQSTATUS ResetSystemExceptionCount() override { return Note("ResetSystemExceptionCount"); }
  TQSTATUS GetSystemExceptionCount(TQULONG* out) override {
    return Number("GetSystemExceptionCount", out, number);
  }
  TQSTATUS ResetApplicationExceptionCount() override { return Note("ResetApplicationExceptionCount"); }
  TQSTATUS GetApplicationExceptionCount(TQULONG* out) override {
    return Number("GetApplicationExceptionCount", out, number);
  }
  TQSTATUS SetSessionTimerInterval(TQULONG v) override {
    return Note("SetSessionTimerInterval " + std::to_string(v));
  }
  TQSTATUS GetSessionTimerInterval(TQULONG* out) override {
    return Number("GetSessionTimerInterval", out, number);
  }
};

// Plays the bean object as receiver, as argument and as result of the home's operations. Its home
// and id are borrowed pointers, as in FakeHome.
class FakeObject final : public Recorded<ITQEBObject> {
 public:
  FakeObject(Trace* t, std::string name) : Recorded(t, name) { t->names[static_cast<ITQEBObject*>(this)] = name; }
  ITQEBHome* home = nullptr;
  ITQEBObjectId* id = nullptr;
  TQULONG number = 0;

  TQSTATUS GetEBHome(ITQEBHome** out) override { return Hand("GetEBHome", out, home); }
  TQSTATUS GetId(ITQEBObjectId** out) override { return Hand("GetId", out, id); }
  TQSTATUS Init() override { return Note("Init"); }
  TQSTATUS AssignId(ITQEBObjectId* i) override { return Note("AssignId " + Name(i)); }
  TQSTATUS RevokeId() override { return Note("RevokeId"); }
  TQSTATUS Activate() override { return Note("Activate"); }
  TQSTATUS InitTransport() override { return Note("InitTransport"); }
  TQSTATUS UninitTransport() override { return Note("UninitTransport"); }
  TQSTATUS UninitTransportCB() override { return Note("UninitTransportCB"); }
  TQSTATUS Destroy() override { return Note("Destroy"); }
  TQSTATUS RemoveCOM() override { return Note("RemoveCOM"); }
  // The interval becomes part of the line and the answer comes from number, so one row of the
  // number test checks the argument and the result together.
  TQSTATUS IsTimeOut(TQULONG interval, TQULONG* out) override {
    return Number("IsTimeOut " + std::to_string(interval), out, number);
  }
  TQSTATUS AfterAssociation(TQULONG tid) override { return Note("AfterAssociation " + std::to_string(tid)); }
  TQSTATUS BeforeCompletion(TQULONG tid) override { return Note("BeforeCompletion " + std::to_string(tid)); }
  // The flag is printed as a signed number, so a byte of 0xFF reads -1. This makes the sign
  // extension of the one-byte flag visible in the trace.
  TQSTATUS AfterCompletion(TQULONG tid, char committed) override {
    return Note("AfterCompletion " + std::to_string(tid) + " " + std::to_string(static_cast<int>(committed)));
  }
};

// The template argument is given by hand because out is an ITQObject** and object an ITQEBObject*,
// from which no single T could be deduced.
TQSTATUS FakeHome::Activate(ITQEBObjectId* i, ITQObject** out) {
  return Hand<ITQObject>("Activate " + Name(i), out, object);
}

// ---- The fixture ------------------------------------------------------------

class JvBeanNatives : public ::testing::Test, protected tqtest::JavaCalls {
 protected:
  void SetUp() override {
    // The natives are declared before the library is loaded, and the handle classes are used after
    // both steps.
    vm_.Declare(kDecls);
    // The identifier handle class is defined here as a subclass of the COM class with the same
    // body size, so its objects have the pUnk slot that the natives read. This must come before
    // the first Handle call with that class name.
    ASSERT_NE(nmi::DefineClass(kJavaEBNativesIdClass, kTQJavaCOMClass, sizeof(Classcom_zivezevivi_types_COM)),
              nullptr);
    ASSERT_TRUE(vm_.LoadLibrary("jvbean"));
    home_.reset(new FakeHome(&t_, "home"));
    object_.reset(new FakeObject(&t_, "object"));
    id_.reset(new FakeId(&t_, "id"));
    // These two plain objects serve as the Java side of home and bean. Tests compare them by
    // address, so their class and contents play no part.
    homeJava_ = nmi::NewObject(kTQJavaCOMClass);
    objectJava_ = nmi::NewObject(kTQJavaCOMClass);
    // The handle takes a reference of its own. After SetUp each fake therefore counts 2, one for
    // the smart pointer and one for the handle, and tests that compare with 2u rely on this.
    homeHandle_ = Handle(home_->AsObject(), kJavaEBHomeClass);
    objectHandle_ = Handle(object_->AsObject(), kJavaEBObjectClass);
    idHandle_ = Handle(id_->AsObject(), kJavaEBNativesIdClass);
  }
  // The handles give back their references first, after which just the fixture's own may remain. A
  // count above 1 means a native kept a reference, and a lower one that it released too often.
  // This check runs after each test of the fixture.
  void TearDown() override {
    for (HCOM* h : handles_) Drop(h);
    EXPECT_EQ(home_->Refs(), 1u);
    EXPECT_EQ(object_->Refs(), 1u);
    EXPECT_EQ(id_->Refs(), 1u);
    home_.reset();
    object_.reset();
    id_.reset();
  }

  // A handle of class cls holding p, released at the end of the test.
  HCOM* Handle(IUnknown* p, const char* cls) {
    HCOM* h = tqtest::NewCOM(p, cls);
    handles_.push_back(h);
    return h;
  }
  // A handle made by a native: its reference is given back at the end.
  HCOM* Keep(HObj* h) {
    // A null result is let through without being stored, so a native that wrongly gives null fails
    // the expectation around the call instead of crashing TearDown.
    if (h != nullptr) handles_.push_back(static_cast<HCOM*>(h));
    return static_cast<HCOM*>(h);
  }
  // The smart pointer adopts the handle's reference without adding one and releases it at the end
  // of the scope. As the slot keeps the old pointer, a handle must not be used after this, which
  // is why it happens in TearDown.
  static void Drop(HCOM* h) {
    // The handle's own reference goes back; its slot is left as it is.
    TQComPtr<IUnknown> held(static_cast<IUnknown*>(tqtest::PUnkTarget(h)));
  }

  // Takes the recorded calls and leaves the list empty. Reading it twice in a row gives an empty
  // second result, so a test should compare everything it expects in one go.
  std::vector<std::string> Calls() {
    std::vector<std::string> c;
    c.swap(t_.calls);
    return c;
  }

  tqtest::JavaVM vm_;
  // Declared before the fakes, so that it is destroyed after them: their last releases still write
  // into it, even if TearDown did not run to its end.
  Trace t_;
  TQComPtr<FakeHome> home_;
  TQComPtr<FakeObject> object_;
  TQComPtr<FakeId> id_;
  HObj* homeJava_ = nullptr;
  HObj* objectJava_ = nullptr;
  HCOM* homeHandle_ = nullptr;
  HCOM* objectHandle_ = nullptr;
  HCOM* idHandle_ = nullptr;
  // Holds the handles made by the fixture and those made by natives, one entry per reference to
  // give back. Storing the same handle twice would release it twice.
  std::vector<HCOM*> handles_;
};

using V = std::vector<std::string>;

// ---- Status and number natives: the operation reached and its arguments ----------

TEST_F(JvBeanNatives, StatusNativesReachTheirOperationWithTheirArgumentsAndReturnItsStatus) {
  // One row per native: the receiver, the Java name and signature, the kind of argument and the
  // exact line expected in the trace. A new status native needs a row here and nothing else, as
  // long as its argument is one of the four kinds.
  struct Row {
    bool onHome;
    const char* method;
    const char* sig;
    int arg;  // 0 none, 1 int 4711, 2 bean-object handle, 3 identifier handle
    const char* call;
  };
  const Row rows[] = {
      {true, "initTransportnative", "()I", 0, "home.InitTransport"},
      {true, "uninitTransportnative", "()I", 0, "home.UninitTransport"},
      {true, "uninitTransportCBnative", "()I", 0, "home.UninitTransportCB"},
      {true, "ebObjectUninitTransportCBnative", "(" JVEB_OBJ ")I", 2, "home.EBObjectUninitTransportCB object"},
      {true, "ebObjectReinitTransportnative", "(" JVEB_OBJ ")I", 2, "home.EBObjectReinitTransport object"},
      {true, "releaseEBObjectnative", "(" JVEB_OBJ ")I", 2, "home.ReleaseEBObject object"},
      {true, "destroyEBObjectnative", "(" JVEB_OBJ ")I", 2, "home.DestroyEBObject object"},
      {true, "deactivateEntityBeannative", "(" JVEB_OBJ ")I", 2, "home.DeactivateEntityBean object"},
      {true, "registerEntityBeannative", "(" JVEB_OBJ ")I", 2, "home.RegisterEntityBean object"},
      {true, "removeCOMnative", "(" JVEB_OBJ ")I", 2, "home.RemoveCOM object"},
      {true, "setEBObjectFreePoolMaxnative", "(I)I", 1, "home.SetEBObjectFreePoolMax 4711"},
      {true, "setEBObjectPoolMaxnative", "(I)I", 1, "home.SetEBObjectPoolMax 4711"},
      {true, "setEBImplFreePoolMaxnative", "(I)I", 1, "home.SetEBImplFreePoolMax 4711"},
      {true, "setEBImplPoolMaxnative", "(I)I", 1, "home.SetEBImplPoolMax 4711"},
      {true, "resetEBObjectPoolAllocErrorCountnative", "()I", 0, "home.ResetEBObjectPoolAllocErrorCount"},
      {true, "resetEBImplPoolAllocErrorCountnative", "()I", 0, "home.ResetEBImplPoolAllocErrorCount"},
      {true, "resetSystemExceptionCountnative", "()I", 0, "home.ResetSystemExceptionCount"},
      {true, "resetApplicationExceptionCountnative", "()I", 0, "home.ResetApplicationExceptionCount"},
      {true, "setSessionTimerIntervalnative", "(I)I", 1, "home.SetSessionTimerInterval 4711"},
      {false, "initnative", "()I", 0, "object.Init"},
      {false, "assignIdnative", "(" JVEB_OID ")I", 3, "object.AssignId id"},
      {false, "revokeIdnative", "()I", 0, "object.RevokeId"},
      {false, "activatenative", "()I", 0, "object.Activate"},
      {false, "initTransportnative", "()I", 0, "object.InitTransport"},
      {false, "uninitTransportnative", "()I", 0, "object.UninitTransport"},
      {false, "uninitTransportCBnative", "()I", 0, "object.UninitTransportCB"},
      {false, "destroynative", "()I", 0, "object.Destroy"},
      {false, "removeCOMnative", "()I", 0, "object.RemoveCOM"},
      {false, "afterAssociationnative", "(I)I", 1, "object.AfterAssociation 4711"},
      {false, "beforeCompletionnative", "(I)I", 1, "object.BeforeCompletion 4711"},
  };
  // The whole table runs once with success and once with a failure code. A native that returned a
  // fixed 0 would pass the first round and fail the second.
  for (TQSTATUS status : {TQ_S_OK, kFail}) {
    home_->status = status;
    object_->status = status;
    for (const Row& r : rows) {
      SCOPED_TRACE(r.method);
      HObj* receiver = r.onHome ? homeHandle_ : objectHandle_;
      std::int32_t got = 0;
      // The Java call takes its arguments by the signature, so the number and type of what is
      // passed must agree with r.sig. That is why each kind has its own call and not one call with
      // a spare argument.
      switch (r.arg) {
        case 0: got = Int(receiver, r.method, r.sig); break;
        case 1: got = Int(receiver, r.method, r.sig, std::int32_t{4711}); break;
        case 2: got = Int(receiver, r.method, r.sig, objectHandle_); break;
        default: got = Int(receiver, r.method, r.sig, idHandle_); break;
      }
      EXPECT_EQ(static_cast<TQSTATUS>(got), status);
      // Comparing with a list of one line also proves that the native reached no second operation.
      // As Calls() empties the trace, the next row starts fresh.
      EXPECT_EQ(Calls(), V{r.call});
    }
  }
}

// A number native has one int for its result and so can't report a status. The rule tested here is
// that a failure turns into 0.
TEST_F(JvBeanNatives, NumberNativesReturnTheValueOnlyWhenTheGetterSucceeds) {
  struct Row {
    bool onHome;
    const char* method;
    const char* call;
  };
  const Row rows[] = {
      {true, "getEBObjectFreePoolMaxnative", "home.GetEBObjectFreePoolMax"},
      {true, "getEBObjectPoolMaxnative", "home.GetEBObjectPoolMax"},
      {true, "getEBImplFreePoolMaxnative", "home.GetEBImplFreePoolMax"},
      {true, "getEBImplPoolMaxnative", "home.GetEBImplPoolMax"},
      {true, "getCurrentEBObjectPoolSizenative", "home.GetCurrentEBObjectPoolSize"},
      {true, "getCurrentEBImplPoolSizenative", "home.GetCurrentEBImplPoolSize"},
      {true, "getEBObjectPoolAllocErrorCountnative", "home.GetEBObjectPoolAllocErrorCount"},
      {true, "getEBImplPoolAllocErrorCountnative", "home.GetEBImplPoolAllocErrorCount"},
      {true, "getSystemExceptionCountnative", "home.GetSystemExceptionCount"},
      {true, "getApplicationExceptionCountnative", "home.GetApplicationExceptionCount"},
      {true, "getSessionTimerIntervalnative", "home.GetSessionTimerInterval"},
      {false, "isTimeOutnative", "object.IsTimeOut 30"},
  };
  // The getters write 0xFFFFFFFE (-2 in Java) even when they fail: a failed
  // getter gives 0, neither that value nor its status.
  home_->number = object_->number = 0xFFFFFFFEu;
  for (TQSTATUS status : {TQ_S_OK, kFail}) {
    home_->status = status;
    object_->status = status;
    for (const Row& r : rows) {
      SCOPED_TRACE(r.method);
      HObj* receiver = r.onHome ? homeHandle_ : objectHandle_;
      // The one row for the bean object is isTimeOut, which takes an interval. The receiver
      // therefore also decides the signature and the argument. A second bean-object getter without
      // an argument would need its own case.
      const std::int32_t got = r.onHome ? Int(receiver, r.method, "()I")
                                        : Int(receiver, r.method, "(I)I", std::int32_t{30});
      // The value 0xFFFFFFFE has its high bit set, so this also shows that the 32 bits reach Java
      // unchanged and are not clipped to the positive range.
      EXPECT_EQ(got, status == TQ_S_OK ? -2 : 0);
      EXPECT_EQ(Calls(), V{r.call});
    }
  }
}

TEST_F(JvBeanNatives, AfterCompletionPassesTheBooleanAsAOneByteFlag) {
  const char* sig = "(IZ)I";
  // A Java boolean travels as an int item, as the Z in the signature allows, so the test passes 1
  // and 0 as 32-bit integers.
  EXPECT_EQ(Int(objectHandle_, "afterCompletionnative", sig, std::int32_t{7}, std::int32_t{1}), 0);
  // The transaction number is unsigned on the native side, so Java's -1 is recorded as 4294967295.
  EXPECT_EQ(Int(objectHandle_, "afterCompletionnative", sig, std::int32_t{-1}, std::int32_t{0}), 0);
  // Straight into the entry stub: only the item's low byte counts, sign-extended.
  void* lib = dlopen(tqtest::LibPath("jvbean").c_str(), RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD gives a handle just for a library already in the process, so null here would mean
  // that the path differs from the one SetUp loaded. It avoids testing a second copy.
  ASSERT_NE(lib, nullptr);
  using StubFn = stack_item* (*)(stack_item*, execenv*);
  auto stub = reinterpret_cast<StubFn>(dlsym(lib, "Java_com_zivezevivi_eb_EBObject_afterCompletionnative_stub"));
  // Gives back just the reference taken by dlopen above. The library stays mapped through the load
  // in SetUp, so the stub address remains valid.
  dlclose(lib);
  ASSERT_NE(stub, nullptr);
  // The low bytes are 0x00, 0xFF and 0x7F, so the operation sees 0, -1 and 127. A stub that tested
  // the whole item for non-zero would turn 0x100 into true, and the recorded 0 rules that out.
  for (std::int32_t flag : {0x100, 0x1FF, 0x7F}) {
    // The argument stack as the stub finds it: the receiver, then the transaction number, then the
    // flag.
    stack_item items[3]{};
    items[0].p = objectHandle_;
    items[1].i = 9;
    items[2].i = flag;
    // The three argument items are replaced by one result. The stub returns the new top of the
    // stack, one past items[0], which now holds the status where the receiver was.
    EXPECT_EQ(stub(items, EE()), items + 1);
    EXPECT_EQ(items[0].i, 0);
  }
  EXPECT_EQ(Calls(),
            (V{"object.AfterCompletion 7 1", "object.AfterCompletion 4294967295 0", "object.AfterCompletion 9 0",
               "object.AfterCompletion 9 -1", "object.AfterCompletion 9 127"}));
}

// ---- Receivers without the interface, and handle arguments ----------------------

TEST_F(JvBeanNatives, AReceiverWithoutTheInterfaceGivesZeroOrNullAndCallsNothing) {
  HCOM* empty = static_cast<HCOM*>(nmi::NewObject(kJavaEBHomeClass));  // pUnk 0
  // The fakes are given things to hand out, so that a native which did reach one would return
  // something other than null. Without this the null results below would prove nothing.
  home_->id = id_.get();
  object_->id = id_.get();
  object_->java = objectJava_;
  home_->object = object_.get();
  // A bean object has neither ITQEBHome nor ITQEBHomeAdmin; a home has no ITQEBObject.
  HCOM* objectAsHome = Handle(object_->AsObject(), kJavaEBHomeClass);
  HCOM* homeAsObject = Handle(home_->AsObject(), kJavaEBObjectClass);
  // One receiver holds no native object and the other holds one that answers with neither home
  // interface. Both must end the same way, although the first stops at the slot and the second at
  // the interface query. The arguments are valid, so the receiver alone is the reason.
  for (HCOM* receiver : {empty, objectAsHome}) {
    EXPECT_EQ(Int(receiver, "initTransportnative", "()I"), 0);
    EXPECT_EQ(Int(receiver, "removeCOMnative", "(" JVEB_OBJ ")I", objectHandle_), 0);
    EXPECT_EQ(Int(receiver, "setEBObjectPoolMaxnative", "(I)I", std::int32_t{5}), 0);
    EXPECT_EQ(Int(receiver, "getSessionTimerIntervalnative", "()I"), 0);
    EXPECT_EQ(Obj(receiver, "getIdnative", "()" JVEB_OID), nullptr);
    EXPECT_EQ(Obj(receiver, "getEBObjectnative", "()" JVEB_JAVA), nullptr);
    EXPECT_EQ(Obj(receiver, "activatenative", "(" JVEB_OID ")" JVEB_JAVA, idHandle_), nullptr);
  }
  HCOM* emptyObject = static_cast<HCOM*>(nmi::NewObject(kJavaEBObjectClass));
  for (HCOM* receiver : {emptyObject, homeAsObject}) {
    EXPECT_EQ(Int(receiver, "initnative", "()I"), 0);
    EXPECT_EQ(Int(receiver, "assignIdnative", "(" JVEB_OID ")I", idHandle_), 0);
    EXPECT_EQ(Int(receiver, "isTimeOutnative", "(I)I", std::int32_t{1}), 0);
    EXPECT_EQ(Obj(receiver, "getIdnative", "()" JVEB_OID), nullptr);
  }
  // This is the decisive check. The fakes' status is still success, which is 0 as well, so the
  // zeros above could not by themselves tell a skipped call from a completed one.
  EXPECT_TRUE(Calls().empty());
  home_->id = nullptr;
  object_->id = nullptr;
  home_->object = nullptr;
}

// Unlike a bad receiver, a bad argument doesn't stop the call. The operation is reached with a
// null pointer and decides for itself, and its status comes back to Java.
TEST_F(JvBeanNatives, NullEmptyOrForeignHandleArgumentsAreStillPassedOnAsNull) {
  HCOM* emptyObject = static_cast<HCOM*>(nmi::NewObject(kJavaEBObjectClass));
  HCOM* emptyId = static_cast<HCOM*>(nmi::NewObject(kJavaEBNativesIdClass));
  // An identifier handle holding a bean object, and an object handle holding an identifier.
  HCOM* objectAsId = Handle(object_->AsObject(), kJavaEBNativesIdClass);
  HCOM* idAsObject = Handle(id_->AsObject(), kJavaEBObjectClass);
  // With a failure status, a returned kFail proves that the operation ran. A native that gave up
  // on the bad argument would return 0.
  home_->status = kFail;
  object_->status = kFail;
  for (HCOM* h : {static_cast<HCOM*>(nullptr), emptyObject, idAsObject}) {
    EXPECT_EQ(static_cast<TQSTATUS>(Int(homeHandle_, "releaseEBObjectnative", "(" JVEB_OBJ ")I", h)), kFail);
  }
  for (HCOM* h : {static_cast<HCOM*>(nullptr), emptyId, objectAsId}) {
    EXPECT_EQ(static_cast<TQSTATUS>(Int(objectHandle_, "assignIdnative", "(" JVEB_OID ")I", h)), kFail);
    // A null result would look the same if the home had not been called, so the proof for activate
    // lies in the "home.Activate null" lines below.
    EXPECT_EQ(Obj(homeHandle_, "activatenative", "(" JVEB_OID ")" JVEB_JAVA, h), nullptr);
  }
  // The three releases come from the first loop. The second loop then alternates between assignId
  // and activate, once for the null handle, once for the empty one and once for the one holding
  // the wrong kind of object.
  EXPECT_EQ(Calls(), (V{"home.ReleaseEBObject null", "home.ReleaseEBObject null", "home.ReleaseEBObject null",
                        "object.AssignId null", "home.Activate null", "object.AssignId null", "home.Activate null",
                        "object.AssignId null", "home.Activate null"}));
}

// ---- Identifier results --------------------------------------------------------

TEST_F(JvBeanNatives, IdentifierNativesMakeANewHandleHoldingItsOwnReference) {
  home_->id = id_.get();
  object_->id = id_.get();
  struct Row {
    HCOM* receiver;
    const char* method;
    const char* call;
  };
  const Row rows[] = {
      {homeHandle_, "getIdnative", "home.GetId"},
      {homeHandle_, "getStatelessEBObjectIdnative", "home.GetStatelessEBObjectId"},
      {homeHandle_, "createStatefulEBObjectIdnative", "home.CreateStatefulEBObjectId"},
      {objectHandle_, "getIdnative", "object.GetId"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.method);
    // Taken anew for each row, because the handles kept from earlier rows go on holding their
    // references until TearDown. The count goes from 2 to 4 in the first row, from 4 to 6 in the
    // second, and so on.
    const TQULONG before = id_->Refs();
    HCOM* first = Keep(Obj(r.receiver, r.method, "()" JVEB_OID));
    HCOM* second = Keep(Obj(r.receiver, r.method, "()" JVEB_OID));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);  // a new handle on every call
    EXPECT_TRUE(nmi::IsInstanceOf(first, kJavaEBNativesIdClass));
    // The slot must hold the ITQEBObjectId address itself. Another interface of the same object
    // could differ in address and would break code that reads the slot as that type.
    EXPECT_EQ(tqtest::PUnkTarget(first), static_cast<void*>(static_cast<ITQEBObjectId*>(id_.get())));
    EXPECT_EQ(id_->Refs(), before + 2);  // one reference per handle, nothing else
    EXPECT_EQ(Calls(), (V{r.call, r.call}));
  }
  home_->id = nullptr;
  object_->id = nullptr;
}

// Covers the two ways to end up without an identifier: a failed status, which wins even over a
// non-null output, and a success that leaves the output null. In neither case may a handle be
// made.
TEST_F(JvBeanNatives, IdentifierNativesGiveNullOnFailureOrWithoutAnIdentifier) {
  // A failed call that still hands an identifier out: null, and its reference is given back.
  home_->id = id_.get();
  home_->status = kFail;
  EXPECT_EQ(Obj(homeHandle_, "getIdnative", "()" JVEB_OID), nullptr);
  EXPECT_EQ(id_->Refs(), 2u);  // the test's and idHandle_'s
  // Success without an identifier.
  home_->id = nullptr;
  home_->status = TQ_S_OK;
  EXPECT_EQ(Obj(homeHandle_, "getStatelessEBObjectIdnative", "()" JVEB_OID), nullptr);
  EXPECT_EQ(Calls(), (V{"home.GetId", "home.GetStatelessEBObjectId"}));
}

// The length is a separate argument and need not equal the array's size. It may be shorter, but a
// length outside the array has to be refused before the home is called.
TEST_F(JvBeanNatives, EntityIdentifierKeyIsTheArraysFirstLengthBytes) {
  home_->id = id_.get();
  auto* bytes = reinterpret_cast<HArrayOfByte*>(ArrayAlloc(T_BYTE, 16));
  // Sixteen different letters, so the recorded key shows both where the bytes start and how many
  // were taken.
  std::memcpy(unhand(bytes)->body, "ABCDEFGHIJKLMNOP", 16);
  const char* sig = "([BI)" JVEB_OID;
  EXPECT_NE(Keep(Obj(homeHandle_, "createEntityEBObjectIdnative", sig, bytes, std::int32_t{8})), nullptr);
  EXPECT_NE(Keep(Obj(homeHandle_, "createEntityEBObjectIdnative", sig, bytes, std::int32_t{16})), nullptr);
  EXPECT_NE(Keep(Obj(homeHandle_, "createEntityEBObjectIdnative", sig, bytes, std::int32_t{0})), nullptr);
  // A null array with no length passes a null key.
  EXPECT_NE(Keep(Obj(homeHandle_, "createEntityEBObjectIdnative", sig, nullptr, std::int32_t{0})), nullptr);
  EXPECT_EQ(Calls(),
            (V{"home.CreateEntityEBObjectId ABCDEFGH 8", "home.CreateEntityEBObjectId ABCDEFGHIJKLMNOP 16",
               "home.CreateEntityEBObjectId  0", "home.CreateEntityEBObjectId null 0"}));
  // A length the array cannot hold (or a null array with a length) calls nothing.
  EXPECT_EQ(Obj(homeHandle_, "createEntityEBObjectIdnative", sig, bytes, std::int32_t{17}), nullptr);
  // Taken as an unsigned length, -1 would be 4294967295, so a negative length has to be caught as
  // well as the 17 that is one byte too long.
  EXPECT_EQ(Obj(homeHandle_, "createEntityEBObjectIdnative", sig, bytes, std::int32_t{-1}), nullptr);
  EXPECT_EQ(Obj(homeHandle_, "createEntityEBObjectIdnative", sig, nullptr, std::int32_t{4}), nullptr);
  // The home still has an identifier to give and would succeed, so the nulls above come from the
  // length check and not from the home.
  EXPECT_TRUE(Calls().empty());
  home_->id = nullptr;
}

// ---- Java-object results -------------------------------------------------------

TEST_F(JvBeanNatives, JavaObjectNativesReturnTheExistingJavaObjectWithoutAReference) {
  // Setting java makes the fakes answer the Java wrapper query, through which a native result is
  // turned into its existing Java object.
  object_->java = objectJava_;
  home_->java = homeJava_;
  home_->object = object_.get();
  // Home and bean object now point at each other without holding references. Both pointers are
  // cleared again at the end of the test.
  object_->home = home_.get();
  struct Row {
    HCOM* receiver;
    const char* method;
    bool idArg;
    HObj* expected;
    const char* call;
  };
  const Row rows[] = {
      {homeHandle_, "getEBObjectnative", false, objectJava_, "home.GetEBObject"},
      {homeHandle_, "createEBObjectnative", false, objectJava_, "home.CreateEBObject"},
      {homeHandle_, "activatenative", true, objectJava_, "home.Activate id"},
      {homeHandle_, "getEntityBeannative", true, objectJava_, "home.GetEntityBean id"},
      {homeHandle_, "createSessionBeannative", true, objectJava_, "home.CreateSessionBean id"},
      {objectHandle_, "getEBHomenative", false, homeJava_, "object.GetEBHome"},
  };
  // Taken after all set-up objects exist, so that any object a native creates in the loop would
  // change the count compared at the end.
  const std::size_t objects = nmi::ObjectCount();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.method);
    const TQULONG objectRefs = object_->Refs();
    const TQULONG homeRefs = home_->Refs();
    for (int i = 0; i < 2; ++i) {  // the same object on repeated calls
      HObj* got = r.idArg ? Obj(r.receiver, r.method, "(" JVEB_OID ")" JVEB_JAVA, idHandle_)
                          : Obj(r.receiver, r.method, "()" JVEB_JAVA);
      EXPECT_EQ(got, r.expected);
    }
    // The fake hands out a reference on each call, so an unchanged count after two calls means the
    // native gave both back. Java gets the object itself and nothing it would have to release.
    EXPECT_EQ(object_->Refs(), objectRefs);
    EXPECT_EQ(home_->Refs(), homeRefs);
    EXPECT_EQ(Calls(), (V{r.call, r.call}));
  }
  EXPECT_EQ(nmi::ObjectCount(), objects);  // no Java object made
  home_->object = nullptr;
  object_->home = nullptr;
}

// Three different reasons for null: the object has no Java side, the call failed, or it succeeded
// without an object. After the first two, where an object was handed out, its reference must have
// been given back.
TEST_F(JvBeanNatives, JavaObjectNativesGiveNullOnFailureOrForANativeOnlyObject) {
  home_->object = object_.get();
  // Not implemented in Java: null, the count as it was.
  EXPECT_EQ(Obj(homeHandle_, "getEBObjectnative", "()" JVEB_JAVA), nullptr);
  // The 2 are the fixture's smart pointer and objectHandle_.
  EXPECT_EQ(object_->Refs(), 2u);
  // A failed call that hands the object out anyway.
  object_->java = objectJava_;
  home_->status = kFail;
  // The object now has a Java side and is handed out, so the failed status is the one thing left
  // that can make this null. The null identifier argument is passed on and doesn't cause it.
  EXPECT_EQ(Obj(homeHandle_, "activatenative", "(" JVEB_OID ")" JVEB_JAVA, nullptr), nullptr);
  EXPECT_EQ(object_->Refs(), 2u);
  // Success without an object.
  home_->status = TQ_S_OK;
  home_->object = nullptr;
  EXPECT_EQ(Obj(homeHandle_, "createEBObjectnative", "()" JVEB_JAVA), nullptr);
  EXPECT_EQ(Calls(), (V{"home.GetEBObject", "home.Activate null", "home.CreateEBObject"}));
}

// ---- Release order -------------------------------------------------------------

TEST_F(JvBeanNatives, ReleasesTheReceiverThenTheResultThenTheArgument) {
  // The last releases of a call (taking a handle's interface lets its own
  // pin go at once, and the Java object is looked up through a face of the
  // result that is let go before).
  auto tail = [&](std::size_t n) {
    // Returns the last n releases, or all of them if there are fewer, and empties the list, so
    // each call in this test is judged by its own releases.
    V r = t_.releases;
    t_.releases.clear();
    return r.size() < n ? r : V(r.end() - static_cast<std::ptrdiff_t>(n), r.end());
  };
  object_->java = objectJava_;
  home_->object = object_.get();
  home_->id = id_.get();
  t_.releases.clear();
  ASSERT_EQ(Obj(homeHandle_, "getEntityBeannative", "(" JVEB_OID ")" JVEB_JAVA, idHandle_), objectJava_);
  // In getEntityBean the receiver's interface goes first, then the bean object it returned, then
  // the identifier passed in.
  EXPECT_EQ(tail(3), (V{"home", "object", "id"}));
  EXPECT_EQ(Int(homeHandle_, "removeCOMnative", "(" JVEB_OBJ ")I", objectHandle_), 0);
  // No object is returned here, so the receiver is followed directly by the argument. This
  // "object" is the interface taken from the argument handle.
  EXPECT_EQ(tail(2), (V{"home", "object"}));
  EXPECT_NE(Keep(Obj(homeHandle_, "getIdnative", "()" JVEB_OID)), nullptr);
  // The "id" here is the reference the home handed out, given back once the new handle holds its
  // own. The handle's reference is still there and goes in TearDown.
  EXPECT_EQ(tail(2), (V{"home", "id"}));
  home_->object = nullptr;
  home_->id = nullptr;
}

// ---- Over a real home and bean -----------------------------------------------------

const char kStatefulText[] = "{E1B0A000-0011-11D2-A000-0000000000C1}";

// Runs the same natives over a home and bean made by the libraries themselves. SetUp builds from
// the bottom up: Java classes, context, binder, container, bean descriptor, activator. TearDown
// takes that down with the context last. The home is fetched by the test, not by SetUp.
class JvBeanNativesReal : public ::testing::Test {
 protected:
  void SetUp() override {
    side_ = std::make_shared<tqtest::EJBJavaSide>();
    creator_.Define();
    tqtest::DefineEJBJavaClasses(side_);
    // The binder natives are needed because the Java binder object below is started through its
    // own Java method, initCoreInt, and later serves the container.
    static const tqjv::NativeDecl binder[] = {TQJV_NATIVE_DECLS(JVBEAN_NATIVES)};
    vm_.Declare(binder);
    vm_.Declare(kDecls);
    ASSERT_TRUE(vm_.LoadLibrary("jvbean"));

    auto classes = tqtest::WithClassesOf(tqtest::RuntimeClasses(), {"beancore"});
    // The class is registered under the same text that Guid() parses, so the registration, the
    // binder data and the descriptor refer to one bean.
    classes.push_back({kStatefulText, "Bean stateful", "nosuchbean"});
    std::vector<std::string> none;
    root_ = std::make_unique<tqtest::TempInstallRoot>(classes, &none);
    ASSERT_TRUE(root_->Ok());
    root_->Use();
    // Keeps what the context prints while starting out of the test's own output. The captured text
    // is dropped.
    testing::internal::CaptureStdout();
    ctx_.reset(tqtest::BootContext("SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0", "1",
                                   tqtest::LibPath("binder").c_str()));
    testing::internal::GetCapturedStdout();
    ASSERT_NE(ctx_.get(), nullptr);
    TQComPtr<tqtest::FakeNLS> nls(new tqtest::FakeNLS());
    nls->Init(ctx_.get());
    // The test needs no reference of its own after Init, so the service isn't among the objects
    // that TearDown releases.
    nls.reset();
    log_.reset(new tqtest::CaptureLog);
    Put("IID_ITQEventLog", log_->AsObject());
    tqtest::RegisterBeanSecurity(ctx_.get(), &rec_);
    ids_.reset(new tqtest::FakeSessionIDGen(&rec_, "session-1"));
    Put("IID_ITQModuleSession", ids_->AsObject());
    ASSERT_EQ(TQContextLoadModule(ctx_.get(), CLSID_TQModuleThread_Basic, 0, 0, threads_.put()), TQ_S_OK);
    ASSERT_EQ(TQContextLoadModule(ctx_.get(), CLSID_TQModuleEvent_Basic, 0, 0, events_.put()), TQ_S_OK);
    ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQBinder", binder_.put()), TQ_S_OK);
    std::filesystem::create_directories(root_->Dir() + "/beans/EBStore");
    // Both entries are written for the bean's GUID before the container is loaded and before a
    // home is asked for.
    SetData(1000, "java");
    SetData(1100, "home");

    // EJBBinder.initCoreInt over the context's binder gives the container's
    // "IID_ITQEBBinder".
    javaBinder_ = nmi::NewObject(tqtest::kJavaEJBBinder);
    // The handle carries the context's binder to Java as the delegate. It goes into coms_ so that
    // its reference is given back in TearDown.
    HCOM* delegate = tqtest::NewCOM(binder_.get());
    coms_.push_back(delegate);
    execute_java_dynamic_method(EE(), javaBinder_, "initCoreInt", "(" JVBEAN_COM ")V", delegate);
    ASSERT_FALSE(exceptionOccurred(EE()));
    TQComPtr<ITQBinder> ejb;
    TQComPtr<IUnknown> u(tqtest::NativeOf(javaBinder_));
    ASSERT_NE(u.get(), nullptr);
    ASSERT_EQ(u->QueryInterface(ITQBinder::tq_iid(), ejb.put_void()), TQ_S_OK);
    u.reset();
    // The binder answered by the Java object is set under this name before the container module is
    // loaded. The context keeps it until TearDown replaces it with null.
    Put("IID_ITQEBBinder", ejb.get());
    ejb.reset();

    // The metadata manager and the activator fetched below come from the context, and both are
    // asked for after the container is loaded.
    ASSERT_EQ(TQContextLoadModule(ctx_.get(), TQEBModuleGUID, 0, 0, container_.put()), TQ_S_OK);
    TQComPtr<ITQEBMetaMgr> meta;
    ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQEBMetaMgr", meta.put()), TQ_S_OK);
    TQComPtr<ITQEBMetaSession> session;
    ASSERT_EQ(meta->CreateSessionDescriptor(Guid(), "A session bean", nullptr, 0, session.put()), TQ_S_OK);
    EXPECT_EQ(session->SetStateManagementType(2), TQ_S_OK);
    // The descriptor is flushed and let go here, before a test asks the activator for the bean's
    // home.
    EXPECT_EQ(session->Flush(), TQ_S_OK);
    session.reset();
    meta.reset();
    ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQEBActivatorCB", activator_.put()), TQ_S_OK);
  }

  // This also runs when an ASSERT in SetUp stopped half-way, so the home, the Java binder and the
  // context are tested for null before use.
  void TearDown() override {
    if (home_.get() != nullptr) {
      TQComPtr<ITQEBRot> rot;
      if (TQContextGet(ctx_.get(), "IID_ITQEBRot", rot.put()) == TQ_S_OK) {
        TQComPtr<ITQObject> f;
        // The lookup happens between lock and unlock of the bean's entries, and DestroyEBHome is
        // called after the unlock. The result is tested because nothing may have been found.
        rot->LockEntries(Guid());
        (void)rot->LookupInterface(0, Guid(), f.put());
        rot->UnlockEntries(Guid());
        TQComPtr<ITQEBHomeFactory> factory;
        if (f && f->QueryInterface(ITQEBHomeFactory::tq_iid(), factory.put_void()) == 0) {
          (void)factory->DestroyEBHome();
        }
      }
    }
    for (HCOM* h : coms_) {
      // Clearing the slot takes the pointer out and passes its reference to the smart pointer,
      // which releases it. Unlike in the other fixture, the handle is left empty and can't lead
      // back to the native object.
      TQComPtr<IUnknown> held(static_cast<IUnknown*>(nmi::SlotClear(&unhand(h)->pUnk)));
    }
    home_.reset();
    tqtest::ReleaseEJBJavaObjects(*side_);
    if (javaBinder_ != nullptr && javaBinder_->obj != nullptr) {
      TQComPtr<IUnknown> held(static_cast<IUnknown*>(
          nmi::SlotClear(&static_cast<Classcom_zivezevivi_types_COM*>(javaBinder_->obj)->pUnk)));
    }
    // Makes the context let go of the Java-backed binder before the container and the context
    // itself are released.
    if (ctx_.get() != nullptr) Put("IID_ITQEBBinder", nullptr);
    activator_.reset();
    ids_.reset();
    container_.reset();
    events_.reset();
    threads_.reset();
    binder_.reset();
    log_.reset();
    ctx_.reset();
  }

  static GUID Guid() {
    GUID g{};
    // An EXPECT, since an ASSERT returns without a value and can't be used in a function that
    // returns a GUID. A failed parse would leave the zeroed GUID.
    EXPECT_EQ(TQStringToGUID(kStatefulText, &g), TQ_S_OK);
    return g;
  }
  void Put(const char* name, ITQObject* object) { ctx_->SetObject(name, 0, 0, 0, object, nullptr, nullptr, 0); }
  void SetData(TQULONG code, const char* value) {
    auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(value));
    // The length counts the terminator, so "java" is written as 5 bytes.
    TQULONG length = static_cast<TQULONG>(std::strlen(value) + 1);
    // A failed ASSERT leaves this function but not its caller. SetUp goes on, and the test is
    // reported as failed.
    ASSERT_EQ(binder_->BindData(Guid(), TQBIND_VERSION_1_0, TQBIND_DATA_WRITE, code, nullptr, &data, &length),
              TQ_S_OK);
  }
  // A handle of class cls holding p (emptied at the end), or a handle a
  // native made.
  HCOM* Com(IUnknown* p, const char* cls) { return Keep(tqtest::NewCOM(p, cls)); }
  HCOM* Keep(HObj* h) {
    if (h != nullptr) coms_.push_back(static_cast<HCOM*>(h));
    return static_cast<HCOM*>(h);
  }
  template <class... A>
  std::intptr_t Java(HObj* receiver, const char* name, const char* sig, A... args) {
    // The result is a raw machine word. Callers cast it to an object pointer or narrow it to 32
    // bits, depending on the signature they passed.
    const std::intptr_t r = execute_java_dynamic_method(EE(), receiver, name, sig, args...);
    EXPECT_FALSE(exceptionOccurred(EE())) << name;
    // A pending exception is cleared after being reported, so that it doesn't disturb the next
    // Java call of the test.
    if (exceptionOccurred(EE())) exceptionClear(EE());
    return r;
  }
  // Counted by hand: one reference taken and given back, for the count it answers.
  static TQULONG Refs(IUnknown* p) {
    p->AddRef();
    return p->Release();
  }

  tqtest::JavaVM vm_;
  tqtest::RecordingCreator creator_;
  std::shared_ptr<tqtest::EJBJavaSide> side_;
  std::unique_ptr<tqtest::TempInstallRoot> root_;
  TQComPtr<ITQContext> ctx_;
  TQComPtr<tqtest::CaptureLog> log_;
  tqtest::EngineRecorder rec_;
  TQComPtr<tqtest::FakeSessionIDGen> ids_;
  TQComPtr<ITQObject> threads_;
  TQComPtr<ITQObject> events_;
  TQComPtr<ITQObject> container_;
  TQComPtr<ITQBinder> binder_;
  Hjava_lang_Object* javaBinder_ = nullptr;
  TQComPtr<ITQEBActivatorCB> activator_;
  TQComPtr<ITQEBHome> home_;
  std::vector<HCOM*> coms_;
};

// Follows one bean through its life as Java would drive it: get the home, make an identifier,
// create the bean, activate it, send it a callback, then use the administration and pool natives.
// Later steps use the handles of earlier ones, so the order matters.
TEST_F(JvBeanNativesReal, JavaDrivesARealHomeAndItsBeanThroughTheNatives) {
  ASSERT_EQ(activator_->GetEBHome(Guid(), home_.put()), TQ_S_OK);
  ASSERT_NE(home_.get(), nullptr);
  ASSERT_EQ(side_->Homes().size(), 1u);
  HObj* javaHome = side_->Homes()[0];
  HCOM* home = Com(home_.get(), kJavaEBHomeClass);

  // The home's identifier: a new handle with a reference of its own.
  HCOM* homeId = Keep(reinterpret_cast<HObj*>(Java(home, "getIdnative", "()" JVEB_OID)));
  ASSERT_NE(homeId, nullptr);
  auto* homeIdNative = static_cast<IUnknown*>(tqtest::PUnkTarget(homeId));
  // This count already includes the first handle's reference. One more getId must raise it by
  // exactly one, which also shows that both handles hold the same native identifier.
  const TQULONG idRefs = Refs(homeIdNative);
  Keep(reinterpret_cast<HObj*>(Java(home, "getIdnative", "()" JVEB_OID)));
  EXPECT_EQ(Refs(homeIdNative), idRefs + 1);

  // A stateful identifier: unknown until its session bean is created, then
  // activated; the same Java bean both times.
  HCOM* id = Keep(reinterpret_cast<HObj*>(Java(home, "createStatefulEBObjectIdnative", "()" JVEB_OID)));
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(reinterpret_cast<HObj*>(Java(home, "activatenative", "(" JVEB_OID ")" JVEB_JAVA, id)), nullptr);
  // The home knows the identifier from here on. The same activate call that gave null above gives
  // this bean below.
  auto* bean = reinterpret_cast<HObj*>(Java(home, "createSessionBeannative", "(" JVEB_OID ")" JVEB_JAVA, id));
  ASSERT_NE(bean, nullptr);
  EXPECT_EQ(reinterpret_cast<HObj*>(Java(home, "activatenative", "(" JVEB_OID ")" JVEB_JAVA, id)), bean);
  const auto beans = side_->Beans();
  EXPECT_NE(std::find(beans.begin(), beans.end(), bean), beans.end());
  // Creating the bean and then activating it sets up its transport once, not once for each of the
  // two calls.
  EXPECT_EQ(side_->Calls("bean.initTransport"), 1);
  TQComPtr<IUnknown> object(tqtest::NativeOf(bean));
  ASSERT_NE(object.get(), nullptr);
  // The handle holds its own reference, so the one from NativeOf can be let go right after.
  HCOM* ebObject = Com(object.get(), kJavaEBObjectClass);
  object.reset();

  // The bean object answers with its home's Java object and its identifier.
  EXPECT_EQ(reinterpret_cast<HObj*>(Java(ebObject, "getEBHomenative", "()" JVEB_JAVA)), javaHome);
  HCOM* beanId = Keep(reinterpret_cast<HObj*>(Java(ebObject, "getIdnative", "()" JVEB_OID)));
  ASSERT_NE(beanId, nullptr);
  // The handles differ, but both hold the same native pointer: the bean object kept the identifier
  // it was created with and didn't make a copy.
  EXPECT_EQ(tqtest::PUnkTarget(beanId), tqtest::PUnkTarget(id));

  // Transaction callbacks reach the Java bean; the flag as 1.
  EXPECT_EQ(static_cast<std::int32_t>(
                Java(ebObject, "afterCompletionnative", "(IZ)I", std::int32_t{5}, std::int32_t{1})),
            0);
  EXPECT_EQ(side_->Calls("bean.afterCompletion"), 1);

  // Administration through ITQEBHomeAdmin.
  EXPECT_EQ(static_cast<std::int32_t>(Java(home, "setEBObjectFreePoolMaxnative", "(I)I", std::int32_t{7})), 0);
  EXPECT_EQ(static_cast<std::int32_t>(Java(home, "getEBObjectFreePoolMaxnative", "()I")), 7);
  EXPECT_EQ(static_cast<std::int32_t>(Java(home, "getCurrentEBObjectPoolSizenative", "()I")), 1);

  // A pooled object for Java: its Java bean, the native count as it was.
  auto* pooled = reinterpret_cast<HObj*>(Java(home, "getEBObjectnative", "()" JVEB_JAVA));
  ASSERT_NE(pooled, nullptr);
  TQComPtr<IUnknown> pooledObject(tqtest::NativeOf(pooled));
  ASSERT_NE(pooledObject.get(), nullptr);
  // Measured while the object is out of the pool, so it can be compared with the count after the
  // second getEBObject, when it is out again.
  const TQULONG pooledRefs = Refs(pooledObject.get()) - 1;  // without NativeOf's own
  HCOM* pooledHandle = Com(pooledObject.get(), kJavaEBObjectClass);
  pooledObject.reset();
  EXPECT_EQ(static_cast<std::int32_t>(Java(home, "releaseEBObjectnative", "(" JVEB_OBJ ")I", pooledHandle)), 0);
  // The released object is the one handed out next, so Java sees the same bean object. A reference
  // leaked by either getEBObject would show in the count below.
  EXPECT_EQ(pooled, reinterpret_cast<HObj*>(Java(home, "getEBObjectnative", "()" JVEB_JAVA)));
  EXPECT_EQ(Refs(static_cast<IUnknown*>(tqtest::PUnkTarget(pooledHandle))), pooledRefs + 1);  // + the handle's
  // Returns the object a second time, so none taken by this test is still out when TearDown
  // destroys the home.
  EXPECT_EQ(static_cast<std::int32_t>(Java(home, "releaseEBObjectnative", "(" JVEB_OBJ ")I", pooledHandle)), 0);
}

}  // namespace
