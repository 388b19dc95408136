// The meta-data natives of libjvbean (com.zivezevivi.eb.EBMetaMgr,
// EBMetaToolHelp, EBMetaAdmin) and the deployment-descriptor natives
// (EBMetaDeployment, EBMetaSession, EBMetaEntity), called through their
// entry stubs: first over a recording meta-data manager (what reaches the
// operation, and what never does), then over the real container of
// libbeancore loaded by class identifier into a bootstrapped context over a
// temporary store, with the real principal, ACL and security modules.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fakes.h"
#include "java/eb/ebddnatives.h"
#include "java/eb/ebmetanatives.h"
#include "java/types/tqjvdata.h"
#include "javacall.h"
#include "javakit.h"
#include "javakit_ebenv.h"
#include "platform/commonrt/tqcommonrt.h"
#include "testsupport.h"
#include "tqeb.h"
#include "tqgds.h"
#include "tqjava.h"
#include "tqobject.h"
#include "tqsecurity.h"
#include "tqvallist.h"

namespace {

using HCOM = Hcom_zivezevivi_types_COM;
using HObj = Hjava_lang_Object;
using V = std::vector<std::string>;

// The macro expands to the list of natives the library exports for these classes. SetUp declares
// both tables to the VM, so a native missing from its table could not be called by name from a
// test.
const tqjv::NativeDecl kMetaDecls[] = {TQJV_NATIVE_DECLS(JVEBMETA_NATIVES)};
const tqjv::NativeDecl kDDDecls[] = {TQJV_NATIVE_DECLS(JVEBDD_NATIVES)};

constexpr const char* kMgrClass = "com/zivezevivi/eb/EBMetaMgr";
constexpr const char* kToolHelpClass = "com/zivezevivi/eb/EBMetaToolHelp";
constexpr const char* kAdminClass = "com/zivezevivi/eb/EBMetaAdmin";

// Short names for the type parts of a method signature. They are string literals, so the compiler
// joins them with their neighbours: "(" G "Z" C "I)" is one signature taking a GUID, a boolean, a
// COM object and an int. They are undefined again at the end, because names this short would clash
// with other code.
#define G JVEBMETA_GUID
#define C JVEBMETA_COM
#define S JVEBMETA_STR

const GUID kSession{0x5e551011, 0x1111, 0x11d2, {0x94, 0xb6, 0x00, 0x60, 0x08, 0x3a, 0x50, 0x01}};
const GUID kEntity{0xe171e022, 0x2222, 0x11d2, {0x94, 0xb6, 0x00, 0x60, 0x08, 0x3a, 0x50, 0x02}};

// Gives the text form that the recording manager writes into its call list and that the expected
// lists are built from, so both sides of a comparison are formatted by the same routine.
std::string Text(const GUID& g) {
  char t[TQ_GUID_TEXT_SIZE] = "";
  EXPECT_EQ(TQGUIDToString(g, t, sizeof t), TQ_S_OK);
  return t;
}

// A Java com.zivezevivi.types.GUID holding g.
Hcom_zivezevivi_types_GUID* JavaGuid(const GUID& g) {
  // Runs the Java constructor first, because the field data4 is itself a Java array and the copy
  // below writes into the one the constructor made.
  auto* h =
      static_cast<Hcom_zivezevivi_types_GUID*>(execute_java_constructor(nullptr, kTQJavaGUIDClass, nullptr, "()"));
  auto* d = static_cast<Classcom_zivezevivi_types_GUID*>(h->obj);
  // Java has no unsigned int, so the same 32 bits are stored as a signed value: 0xe171e022 of
  // kEntity becomes -512630750. The native has to read the bits back unsigned, and kEntity covers
  // that case because its top bit is set.
  d->data1 = static_cast<std::int32_t>(g.Data1);
  d->data2 = g.Data2;
  d->data3 = g.Data3;
  std::memcpy(unhand(d->data4)->body, g.Data4, 8);
  return h;
}

// The size comes from the string object and not from a terminator, so zero bytes inside the data
// are copied too. An empty string gives an array of length 0, which is not the same as a null
// array.
HArrayOfByte* Bytes(const std::string& s) {
  auto* a = reinterpret_cast<HArrayOfByte*>(ArrayAlloc(T_BYTE, static_cast<std::int32_t>(s.size())));
  std::memcpy(unhand(a)->body, s.data(), s.size());
  return a;
}
// Null comes back as the marker "<null>" and a zero-length array as "", so a test can tell a
// missing value from one stored with no bytes. The length is taken from the array, which keeps
// embedded zeros.
std::string BytesOf(HObj* h) {
  if (h == nullptr) return "<null>";
  auto* a = reinterpret_cast<HArrayOfByte*>(h);
  return std::string(reinterpret_cast<const char*>(unhand(a)->body), static_cast<std::size_t>(obj_length(a)));
}

// Narrows each UTF-16 unit to one char, which is right for the ASCII text used here and would lose
// anything beyond it. A null string gives the marker "<null>", so a comparison with real text
// fails visibly instead of crashing.
std::string Str(HObj* h) {
  if (h == nullptr) return "<null>";
  const std::u16string u = tqtest::Chars(reinterpret_cast<Hjava_lang_String*>(h));
  return std::string(u.begin(), u.end());
}
// The reverse of Str, again for ASCII text. A null pointer stays a null Java reference, which lets
// a test pass null through the same call as a real string.
Hjava_lang_String* J(const char* s) {
  if (s == nullptr) return nullptr;
  std::string t(s);
  return tqtest::JavaString(std::u16string(t.begin(), t.end()));
}

// The Java side every test shares: the natives declared, the wrapper classes
// the natives make, libjvbean loaded.  Handles made here or by a native give
// their reference back at the end.
class MetaJava : public ::testing::Test, protected tqtest::JavaCalls {
 protected:
  void SetUp() override {
    vm_.Declare(kMetaDecls);
    vm_.Declare(kDDDecls);
    // Each class is defined as a subclass of the COM wrapper with the same instance size, so a
    // handle of it can be cast to HCOM and its pUnk slot read. An ASSERT is used because a native
    // could not make its result without its class.
    for (const char* cls : {kJavaEBMetaAdminInfoClass, kJavaEBMetaGDSKeyClass, kJavaEBMetaPrincipalClass,
                            kJavaEBDDControlClass, kJavaEBDDACLClass}) {
      ASSERT_NE(nmi::DefineClass(cls, kTQJavaCOMClass, sizeof(Classcom_zivezevivi_types_COM)), nullptr);
    }
    // Besides binding the natives, this load is what Stub relies on: it looks the library up
    // without loading it.
    ASSERT_TRUE(vm_.LoadLibrary("jvbean"));
  }
  // Empties each handle's slot and lets the smart pointer release what was in it. The derived
  // fixtures call this before dropping their own objects, so the wrappers let go first.
  void TearDown() override {
    for (HCOM* h : handles_) {
      TQComPtr<IUnknown> held(static_cast<IUnknown*>(nmi::SlotClear(&unhand(h)->pUnk)));
    }
  }

  // The new wrapper holds a reference of its own beside the caller's, and registering it here
  // makes TearDown give that reference back. The count checks in the tests include one reference
  // for each such handle.
  HCOM* Handle(IUnknown* p, const char* cls) { return Keep(tqtest::NewCOM(p, cls)); }
  // A handle is listed once however often it is passed in. This matters for calls such as
  // Wrapped(Get(...)), where both functions register the same handle. Null is returned unchanged,
  // so a native's null result can go straight through.
  HCOM* Keep(HObj* h) {
    auto* c = static_cast<HCOM*>(h);
    if (c != nullptr && std::find(handles_.begin(), handles_.end(), c) == handles_.end()) handles_.push_back(c);
    return c;
  }
  // Counted by hand: one reference taken and given back, for the count it answers.
  static TQULONG Refs(IUnknown* p) {
    p->AddRef();
    return p->Release();
  }
  // A wrapper that holds no object. It is not registered with Keep, since there is no reference to
  // give back.
  static HCOM* Empty(const char* cls) { return static_cast<HCOM*>(nmi::NewObject(cls)); }

  // A native made a wrapper of cls holding an object with interface I.
  template <class I>
  HCOM* Wrapped(HObj* h, const char* cls) {
    // Null is handed on without a failure, because for some calls null is the expected answer;
    // callers that need an object check for it themselves.
    if (h == nullptr) return nullptr;
    // Registered before the checks below, so that the reference is given back even when one of
    // them fails.
    Keep(h);
    EXPECT_TRUE(nmi::IsInstanceOf(h, cls)) << cls;
    auto* p = static_cast<IUnknown*>(tqtest::PUnkTarget(static_cast<HCOM*>(h)));
    // The interface obtained here is released when the function returns, so checking a wrapper
    // does not change the counts that tests compare with Refs.
    TQComPtr<I> i;
    EXPECT_EQ(p->QueryInterface(I::tq_iid(), i.put_void()), TQ_S_OK) << cls;
    return static_cast<HCOM*>(h);
  }

  // The entry stub of a native, called with raw items (for boolean words
  // beyond 0 and 1).
  stack_item* Stub(const char* name, std::vector<stack_item>& items) {
    // RTLD_NOLOAD succeeds only for a library already in the process, so the stub comes from the
    // very copy the VM loaded. The dlclose below undoes just this lookup; the VM's own load keeps
    // the library mapped, and the stub's address stays valid after it.
    void* lib = dlopen(tqtest::LibPath("jvbean").c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(lib, nullptr);
    auto stub = reinterpret_cast<stack_item* (*)(stack_item*, execenv*)>(dlsym(lib, name));
    dlclose(lib);
    EXPECT_NE(stub, nullptr) << name;
    // Follows the VM's calling convention: items holds the receiver and then the arguments, and
    // the stub writes its result over items[0]. The caller must fill the receiver in again before
    // using the same items for a second call.
    return stub == nullptr ? nullptr : stub(items.data(), EE());
  }

  tqtest::JavaVM vm_;
  std::vector<HCOM*> handles_;
};

// ---- Over a recording meta-data manager ---------------------------------------------

class RecordingMetaMgr final : public TQObjectImpl<TQQI_STANDARD, ITQEBMetaMgr> {
 public:
  // One line of text for each operation reached, in call order. Comparing the whole list shows
  // wrong arguments, missing calls and extra calls at once.
  std::vector<std::string> calls;
  ITQObject* handOut = nullptr;  // what the getters hand out (any object)

  TQSTATUS GetDeploymentDescriptor(const GUID& g, char r, ITQObject* o, TQULONG n,
                                   ITQEBMetaDeployment** out) override {
    return Note("GetDeploymentDescriptor", Text(g), r, o, n, out);
  }
  TQSTATUS GetDeploymentDescriptorByString(const char* t, char r, ITQObject* o, TQULONG n,
                                           ITQEBMetaDeployment** out) override {
    return Note("GetDeploymentDescriptorByString", t ? t : "null", r, o, n, out);
  }
  TQSTATUS GetSessionDescriptor(const GUID& g, char r, ITQObject* o, TQULONG n, ITQEBMetaSession** out) override {
    return Note("GetSessionDescriptor", Text(g), r, o, n, out);
  }
  TQSTATUS GetEntityDescriptor(const GUID& g, char r, ITQObject* o, TQULONG n, ITQEBMetaEntity** out) override {
    return Note("GetEntityDescriptor", Text(g), r, o, n, out);
  }
  TQSTATUS GetAdminInfo(const GUID& g, char r, ITQObject* o, TQULONG n, ITQEBMetaAdminInfo** out) override {
    return Note("GetAdminInfo", Text(g), r, o, n, out);
  }
  TQSTATUS GetAdminInfoByString(const char* t, char r, ITQObject* o, TQULONG n,
                                ITQEBMetaAdminInfo** out) override {
    return Note("GetAdminInfoByString", t ? t : "null", r, o, n, out);
  }
  // This operation has neither an identifier nor a flag, so "-" and 0 fill their places and keep
  // the line format the same, as in "GetNameRoot - 0 object 6".
  TQSTATUS GetNameRoot(ITQObject* o, TQULONG n, ITQGDSKey** out) override {
    return Note("GetNameRoot", "-", 0, o, n, out);
  }
  // Answers true, which a native that refuses its arguments does not, so a true result in Java
  // proves that the call got here and that its answer got back.
  TQSTATUS IsAvailableLocally(const GUID& g, char* out) override {
    calls.push_back("IsAvailableLocally " + Text(g));
    *out = 1;
    return TQ_S_OK;
  }
  // The description is joined to the GUID text and the unused flag is written as 0, giving for
  // example "CreateSessionDescriptor {...} Desc 0 object 8". A null description is written as the
  // word null.
  TQSTATUS CreateSessionDescriptor(const GUID& g, const char* d, ITQObject* o, TQULONG n,
                                   ITQEBMetaSession** out) override {
    return Note("CreateSessionDescriptor", Text(g) + " " + (d ? d : "null"), 0, o, n, out);
  }
  TQSTATUS CreateEntityDescriptor(const GUID& g, const char* d, ITQObject* o, TQULONG n,
                                  ITQEBMetaEntity** out) override {
    return Note("CreateEntityDescriptor", Text(g) + " " + (d ? d : "null"), 0, o, n, out);
  }
  TQSTATUS RemoveDescriptor(const GUID& g, ITQObject* o, TQULONG n) override {
    calls.push_back("RemoveDescriptor " + Text(g) + " " + (o ? "object" : "null") + " " + std::to_string(n));
    // A failure status on purpose. The native answers 0 when it makes no call, so this value shows
    // both that the operation was reached and that its status came back to Java unchanged.
    return 0x80240005u;
  }

 private:
  // The getters hand out nothing: the wrapper results are covered over the
  // real manager; here only what reaches the operation counts.
  template <class Out>
  TQSTATUS Note(const char* op, const std::string& what, char r, ITQObject* o, TQULONG n, Out** out) {
    // The flag is printed as a number so that its sign shows: a byte of 0xFF appears as -1. The
    // suffix " !preset" is added when the out pointer is null or already points at something. The
    // expected lists never contain it, so a native that does not clear its result before the call
    // fails the comparison.
    calls.push_back(std::string(op) + " " + what + " " + std::to_string(static_cast<int>(r)) + " " +
                    (o ? "object" : "null") + " " + std::to_string(n) + (out && !*out ? "" : " !preset"));
    // Success with a null result is a combination the natives have to survive; they answer null
    // for it.
    return TQ_S_OK;
  }
};

class JvBeanMetaFake : public MetaJava {
 protected:
  void SetUp() override {
    MetaJava::SetUp();
    mgr_.reset(new RecordingMetaMgr);
    // From here the manager has two references, the one in mgr_ and the handle's. The count at the
    // end of the null-argument test starts from these two.
    mgrH_ = Handle(mgr_->AsObject(), kMgrClass);
    // A log object has none of the meta-data interfaces, so it serves both as a plain argument
    // and, under another wrapper class, as a receiver whose interface query fails.
    other_.reset(new tqtest::CaptureLog);  // any object for the handle arguments
    otherH_ = Handle(other_->AsObject(), kTQJavaCOMClass);
  }
  // The base class goes first, so the handles give up their references while mgr_ and other_ still
  // hold the objects.
  void TearDown() override {
    MetaJava::TearDown();
    other_.reset();
    mgr_.reset();
  }
  // Takes the list and leaves an empty one behind, so a second check in the same test would see
  // just the calls made since the first.
  std::vector<std::string> Calls() {
    std::vector<std::string> c;
    c.swap(mgr_->calls);
    return c;
  }
  TQComPtr<RecordingMetaMgr> mgr_;
  HCOM* mgrH_ = nullptr;
  TQComPtr<tqtest::CaptureLog> other_;
  HCOM* otherH_ = nullptr;
};

TEST_F(JvBeanMetaFake, ManagerNativesPassTheirArgumentsConverted) {
  const std::string s = Text(kSession);
  Obj(mgrH_, "getDeploymentDescriptornative", "(" G "Z" C "I)" JVEBMETA_DEPLOYMENT, JavaGuid(kSession),
      std::int32_t{1}, otherH_, std::int32_t{7});
  // The Java int -1 arrives as the unsigned 4294967295: the bits are passed on as they are, with
  // no range check. The null object argument is passed on as null as well.
  Obj(mgrH_, "getDeploymentDescriptorByStringnative", "(" S "Z" C "I)" JVEBMETA_DEPLOYMENT, J("text"),
      std::int32_t{0}, nullptr, std::int32_t{-1});
  Obj(mgrH_, "getDeploymentDescriptorByStringnative", "(" S "Z" C "I)" JVEBMETA_DEPLOYMENT, nullptr,
      std::int32_t{0}, otherH_, std::int32_t{0});
  Obj(mgrH_, "getSessionDescriptornative", "(" G "Z" C "I)" JVEBMETA_SESSION, JavaGuid(kSession), std::int32_t{0},
      nullptr, std::int32_t{2});
  Obj(mgrH_, "getEntityDescriptornative", "(" G "Z" C "I)" JVEBMETA_ENTITY, JavaGuid(kEntity), std::int32_t{1},
      nullptr, std::int32_t{3});
  // A wrapper that holds no object counts as no object, so the manager sees null here exactly as
  // if a null handle had been passed.
  Obj(mgrH_, "getAdminInfonative", "(" G "Z" C "I)" JVEBMETA_ADMININFO, JavaGuid(kEntity), std::int32_t{0},
      Empty(kTQJavaCOMClass), std::int32_t{4});
  Obj(mgrH_, "getAdminInfoByStringnative", "(" S "Z" C "I)" JVEBMETA_ADMININFO, J("t2"), std::int32_t{1}, otherH_,
      std::int32_t{5});
  Obj(mgrH_, "getNameRootnative", "(" C "I)Lcom/zivezevivi/gds/GDSKey;", otherH_, std::int32_t{6});
  EXPECT_TRUE(Int(mgrH_, "isAvailableLocallynative", "(" G ")Z", JavaGuid(kSession)));
  // A null description is passed on as null.
  Obj(mgrH_, "createSessionDescriptornative", "(" G S C "I)" JVEBMETA_SESSION, JavaGuid(kSession), J("Desc"),
      otherH_, std::int32_t{8});
  Obj(mgrH_, "createEntityDescriptornative", "(" G S C "I)" JVEBMETA_ENTITY, JavaGuid(kEntity), nullptr, nullptr,
      std::int32_t{9});
  // The status travels as a Java int, where 0x80240005 is -2145124347. The cast back to TQSTATUS
  // is needed before comparing it with the unsigned constant.
  EXPECT_EQ(static_cast<TQSTATUS>(
                Int(mgrH_, "removeDescriptornative", "(" G C "I)I", JavaGuid(kEntity), otherH_, std::int32_t{10})),
            0x80240005u);
  const std::string e = Text(kEntity);
  // The order is that of the calls above. No line ends in " !preset", so this comparison also
  // proves that the natives cleared their result pointers.
  EXPECT_EQ(
      Calls(),
      (V{"GetDeploymentDescriptor " + s + " 1 object 7", "GetDeploymentDescriptorByString text 0 null 4294967295",
         "GetDeploymentDescriptorByString null 0 object 0", "GetSessionDescriptor " + s + " 0 null 2",
         "GetEntityDescriptor " + e + " 1 null 3", "GetAdminInfo " + e + " 0 null 4",
         "GetAdminInfoByString t2 1 object 5", "GetNameRoot - 0 object 6", "IsAvailableLocally " + s,
         "CreateSessionDescriptor " + s + " Desc 0 object 8", "CreateEntityDescriptor " + e + " null 0 null 9",
         "RemoveDescriptor " + e + " object 10"}));
}

TEST_F(JvBeanMetaFake, ReadOnlyFlagIsTheBooleansLowByteSignExtended) {
  const char* name = "Java_com_zivezevivi_eb_EBMetaMgr_getSessionDescriptornative_stub";
  // The low bytes are 0x00, 0xFF, 0x7F and 0x01, which arrive as 0, -1, 127 and 1. The first value
  // is the surprising one: 0x100 is not zero as an int, yet it reaches the manager as false.
  for (std::int32_t flag : {0x100, 0x1FF, 0x7F, 1}) {
    // Five slots: the receiver, the GUID, the boolean, the object and the int. They are built anew
    // for each flag because the stub overwrites the first one.
    std::vector<stack_item> items(5);
    items[0].p = mgrH_;
    items[1].p = JavaGuid(kSession);
    items[2].i = flag;
    items[3].p = nullptr;
    items[4].i = 0;
    // The returned pointer is the new top of the stack. One result slot is in use, so it is one
    // past items[0].
    EXPECT_EQ(Stub(name, items), items.data() + 1);
    // The slot held the receiver before the call, so a null here means that the stub really stored
    // its result.
    EXPECT_EQ(items[0].p, nullptr);
  }
  const std::string s = Text(kSession);
  EXPECT_EQ(Calls(), (V{"GetSessionDescriptor " + s + " 0 null 0", "GetSessionDescriptor " + s + " -1 null 0",
                        "GetSessionDescriptor " + s + " 127 null 0", "GetSessionDescriptor " + s + " 1 null 0"}));
}

TEST_F(JvBeanMetaFake, ANullGuidOrAReceiverWithoutTheManagerCallsNothing) {
  // A GUID whose last part is missing does not convert either.
  auto* broken = JavaGuid(kSession);
  // The first three parts are still valid, so this covers the conversion failing at its last step
  // and not just on a null reference.
  static_cast<Classcom_zivezevivi_types_GUID*>(broken->obj)->data4 = nullptr;
  // The cast gives both list elements the same type, which the braced list needs; a bare nullptr
  // would not compile here.
  for (Hcom_zivezevivi_types_GUID* g : {static_cast<Hcom_zivezevivi_types_GUID*>(nullptr), broken}) {
    EXPECT_EQ(Obj(mgrH_, "getDeploymentDescriptornative", "(" G "Z" C "I)" JVEBMETA_DEPLOYMENT, g, 0, otherH_, 0),
              nullptr);
    EXPECT_EQ(Obj(mgrH_, "getSessionDescriptornative", "(" G "Z" C "I)" JVEBMETA_SESSION, g, 0, otherH_, 0),
              nullptr);
    EXPECT_EQ(Obj(mgrH_, "getEntityDescriptornative", "(" G "Z" C "I)" JVEBMETA_ENTITY, g, 0, otherH_, 0),
              nullptr);
    EXPECT_EQ(Obj(mgrH_, "getAdminInfonative", "(" G "Z" C "I)" JVEBMETA_ADMININFO, g, 0, otherH_, 0), nullptr);
    // The recording manager would answer true, so false can only mean that it was not asked.
    EXPECT_FALSE(Int(mgrH_, "isAvailableLocallynative", "(" G ")Z", g));
    EXPECT_EQ(Obj(mgrH_, "createSessionDescriptornative", "(" G S C "I)" JVEBMETA_SESSION, g, J("d"), otherH_, 0),
              nullptr);
    EXPECT_EQ(Obj(mgrH_, "createEntityDescriptornative", "(" G S C "I)" JVEBMETA_ENTITY, g, J("d"), otherH_, 0),
              nullptr);
    // Here 0 means that nothing was called, since the recording manager answers 0x80240005. Over
    // the real container 0 also means success, so the status alone does not tell the two apart.
    EXPECT_EQ(Int(mgrH_, "removeDescriptornative", "(" G C "I)I", g, otherH_, 0), 0);
  }
  // Receivers without their interface: empty, or holding another object.
  struct Row {
    const char* cls;
    const char* method;
    const char* sig;
  };
  // The rows cover the manager, the tool helper, the administrator and the three descriptor
  // classes. One column pairs a method with the class whose receiver lacks the interface it needs.
  const Row rows[] = {
      {kMgrClass, "getNameRootnative", "(" C "I)Lcom/zivezevivi/gds/GDSKey;"},
      {kToolHelpClass, "createNewGuidnative", "()" S},
      {kAdminClass, "getDefaultSessionTimeoutnative", "()I"},
      {kAdminClass, "setDefaultSessionTimeoutnative", "(I)I"},
      {kJavaEBMetaDeploymentClass, "getBeanHomeNamenative", "()" S},
      {kJavaEBMetaSessionClass, "getSessionTimeoutnative", "()I"},
      {kJavaEBMetaEntityClass, "getPrimaryKeyClassNamenative", "()" S},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.method);
    // The two receivers fail at different points: the first has no object to ask, the second has
    // one that does not support the interface.
    for (HCOM* h : {Empty(r.cls), Handle(other_->AsObject(), r.cls)}) {
      // Comparing the raw result with 0 suits object and int results alike, as a null reference
      // and a zero both read as 0.
      EXPECT_EQ(Java(h, r.method, r.sig, otherH_, std::int32_t{1}), 0);
    }
  }
  // These two methods take a GUID, so they are called apart from the table with a valid one. The
  // refusal can then come from the receiver alone.
  for (HCOM* h : {Empty(kMgrClass), Handle(other_->AsObject(), kMgrClass)}) {
    EXPECT_FALSE(Int(h, "isAvailableLocallynative", "(" G ")Z", JavaGuid(kSession)));
    EXPECT_EQ(Int(h, "removeDescriptornative", "(" G C "I)I", JavaGuid(kSession), otherH_, 0), 0);
  }
  EXPECT_TRUE(Calls().empty());
  // Nothing kept: the test's reference and the handles' own.
  EXPECT_EQ(Refs(mgr_->AsObject()), 2u);
  // The count works out as 10: other_ and otherH_ make 2, the 7 rows add one handle each, and the
  // manager loop just above adds the last. Adding a row changes the expected value by itself, but
  // a new loop that wraps other_ has to be added to the sum.
  EXPECT_EQ(Refs(other_->AsObject()), 2u + std::size(rows) + 1);
}

// ---- Over the real container --------------------------------------------------------

class JvBeanMeta : public MetaJava {
 protected:
  void SetUp() override {
    MetaJava::SetUp();
    env_ = std::make_unique<tqtest::BeanCoreEnv>();
    ASSERT_TRUE(env_->Ok()) << env_->why();
    // These three pointers last until the end of SetUp. The handles made below keep their own
    // references, and through those the objects stay alive for the test.
    auto mgr = env_->Get<ITQEBMetaMgr>("IID_ITQEBMetaMgr");
    auto help = env_->Get<ITQEBMetaToolHelp>("IID_ITQEBMetaToolHelp");
    auto admin = env_->Get<ITQEBMetaAdmin>("IID_ITQEBMetaAdmin");
    ASSERT_TRUE(mgr && help && admin);
    mgrH_ = Handle(mgr.get(), kMgrClass);
    helpH_ = Handle(help.get(), kToolHelpClass);
    adminH_ = Handle(admin.get(), kAdminClass);
  }
  // The wrappers are emptied before the environment is torn down, because the objects they hold
  // come from the container running inside it.
  void TearDown() override {
    MetaJava::TearDown();
    env_.reset();
  }

  // New descriptors through the natives.
  HCOM* NewSession(const GUID& g, const char* description = "A session bean") {
    // Creates the descriptor with no outer object and 0 as the last argument. The result is
    // registered for release, and null is passed back for the test to check.
    return Wrapped<ITQEBMetaSession>(Obj(mgrH_, "createSessionDescriptornative", "(" G S C "I)" JVEBMETA_SESSION,
                                         JavaGuid(g), J(description), nullptr, 0),
                                     kJavaEBMetaSessionClass);
  }
  HCOM* NewEntity(const GUID& g, const char* description = nullptr) {
    return Wrapped<ITQEBMetaEntity>(Obj(mgrH_, "createEntityDescriptornative", "(" G S C "I)" JVEBMETA_ENTITY,
                                        JavaGuid(g), J(description), nullptr, 0),
                                    kJavaEBMetaEntityClass);
  }
  // The signature is put together at run time because the getters differ only in their result
  // class. The result is already registered, and Wrapped may safely register it again.
  HObj* Get(const char* method, const char* resultSig, const GUID& g, bool readOnly) {
    const std::string sig = std::string("(" G "Z" C "I)") + resultSig;
    return Keep(Obj(mgrH_, method, sig.c_str(), JavaGuid(g), std::int32_t{readOnly}, nullptr, 0));
  }
  // A handle of class cls over the object another handle holds.
  HCOM* As(HCOM* h, const char* cls) { return Handle(static_cast<IUnknown*>(tqtest::PUnkTarget(h)), cls); }

  std::unique_ptr<tqtest::BeanCoreEnv> env_;
  HCOM* mgrH_ = nullptr;
  HCOM* helpH_ = nullptr;
  HCOM* adminH_ = nullptr;
};

TEST_F(JvBeanMeta, ContainerDefaultsReadFromTheStoreThenFollowASetter) {
  struct Row {
    const char* name;
    std::int32_t byDefault;
  };
  // The names are the middle part of the native names: "SessionTimeout" becomes
  // getDefaultSessionTimeoutnative and setDefaultSessionTimeoutnative. The numbers are what the
  // getters answer before anything has been set.
  const Row rows[] = {{"SessionTimeout", 14400},   {"PassivationTimeout", 60},   {"TransportTimeout", 60},
                      {"CacheSize", 30},           {"EJBImplFreePoolMax", 10},   {"EJBImplPoolMax", 1000000},
                      {"EBObjectFreePoolMax", 20}, {"EBObjectPoolMax", 1000000}, {"EBTimerInterval", 10}};
  // Values run from 600 to 608, one per row, and none of them equals a default. A setter that did
  // nothing would therefore show, and so would one that wrote a later row's setting, since that
  // row would no longer read its default.
  std::int32_t value = 600;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string get = std::string("getDefault") + r.name + "native";
    const std::string set = std::string("setDefault") + r.name + "native";
    EXPECT_EQ(Int(adminH_, get.c_str(), "()I"), r.byDefault);
    EXPECT_EQ(Int(adminH_, set.c_str(), "(I)I", value), 0);
    EXPECT_EQ(Int(adminH_, get.c_str(), "()I"), value);
    ++value;
  }
}

TEST_F(JvBeanMeta, ToolHelpMakesGuidsAndNamesPrincipals) {
  const std::string a = Str(Obj(helpH_, "createNewGuidnative", "()" S));
  const std::string b = Str(Obj(helpH_, "createNewGuidnative", "()" S));
  // 38 characters are 32 hexadecimal digits, 4 hyphens and the 2 braces.
  EXPECT_EQ(a.size(), 38u);
  EXPECT_EQ(b.size(), 38u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.front(), '{');
  EXPECT_EQ(a.back(), '}');
  GUID parsed{};
  EXPECT_EQ(TQStringToGUID(a.c_str(), &parsed), TQ_S_OK);

  TQComPtr<ITQPrincipal> user(env_->security().MakePrincipal(1, "alice"));
  ASSERT_TRUE(user);
  HCOM* userH = Handle(user.get(), kJavaEBMetaPrincipalClass);
  EXPECT_EQ(Str(Obj(helpH_, "getPrincipalNamenative", "(" C ")" S, userH)), tqtest::NameOf(user.get()));
  // Taken after the name was read and before the principal is fetched, so the later comparison
  // measures getPrincipalnative alone.
  const TQULONG refs = Refs(user.get());
  HCOM* principal = Wrapped<ITQPrincipal>(
      Obj(helpH_, "getPrincipalnative", "(" C ")Lcom/zivezevivi/principal/Principal;", userH),
      kJavaEBMetaPrincipalClass);
  ASSERT_NE(principal, nullptr);
  // The native makes a new wrapper over the same principal and does not hand back its argument.
  EXPECT_NE(principal, userH);
  EXPECT_EQ(Refs(user.get()), refs + 1);  // the new handle's own reference
  // An object without ITQPrincipal, or none: null.
  for (HCOM* h : {mgrH_, Empty(kJavaEBMetaPrincipalClass), static_cast<HCOM*>(nullptr)}) {
    // In turn these are a handle whose object is no principal, a handle without an object, and a
    // null reference. None of them is an error to the caller, just a null result.
    EXPECT_EQ(Obj(helpH_, "getPrincipalNamenative", "(" C ")" S, h), nullptr);
    EXPECT_EQ(Obj(helpH_, "getPrincipalnative", "(" C ")Lcom/zivezevivi/principal/Principal;", h), nullptr);
  }
  EXPECT_EQ(Int(helpH_, "stopGDSRefreshnative", "()I"), 0);
  auto gds = env_->Get<ITQGDSAdmin>("IID_ITQGDSAdmin");
  ASSERT_TRUE(gds);
  // Starts at 1 so that the 0 checked below must have been written by GetRefreshTime. A refresh
  // time of 0 is how the stopped refresh shows.
  TQULONG ms = 1;
  EXPECT_EQ(gds->GetRefreshTime(&ms), TQ_S_OK);
  EXPECT_EQ(ms, 0u);
}

TEST_F(JvBeanMeta, ManagerFindsCreatesAndRemovesDescriptorsOfTheirKind) {
  HCOM* session = NewSession(kSession);
  ASSERT_NE(session, nullptr);
  // The home's name is its class text (as the class summary reads it).
  const std::string home = "{0B0E0000-1111-11D2-94B6-0060083A5003}";
  EXPECT_EQ(Int(session, "setBeanHomeNamenative", "(" S ")I", J(home.c_str())), 0);
  // Flushed before the getters run, since they fetch the descriptor anew by its GUID. Reading the
  // home name back through d1 and d2 then shows that the value was stored and not just kept in
  // this object.
  EXPECT_EQ(Int(session, "flushnative", "()I"), 0);
  HCOM* entity = NewEntity(kEntity);  // a null description: the container's own
  ASSERT_NE(entity, nullptr);
  EXPECT_EQ(Int(entity, "flushnative", "()I"), 0);

  // By GUID and by its text, as the general descriptor class.
  HCOM* d1 = Wrapped<ITQEBMetaDeployment>(
      Get("getDeploymentDescriptornative", JVEBMETA_DEPLOYMENT, kSession, false), kJavaEBMetaDeploymentClass);
  ASSERT_NE(d1, nullptr);
  EXPECT_EQ(Str(Obj(d1, "getBeanHomeNamenative", "()" S)), home);
  HCOM* d2 = Wrapped<ITQEBMetaDeployment>(Obj(mgrH_, "getDeploymentDescriptorByStringnative",
                                              "(" S "Z" C "I)" JVEBMETA_DEPLOYMENT, J(Text(kSession).c_str()), 0,
                                              nullptr, 0),
                                          kJavaEBMetaDeploymentClass);
  ASSERT_NE(d2, nullptr);
  EXPECT_EQ(Str(Obj(d2, "getBeanHomeNamenative", "()" S)), home);

  // Each kind only through its own getter.
  EXPECT_EQ(Get("getSessionDescriptornative", JVEBMETA_SESSION, kEntity, false), nullptr);
  EXPECT_EQ(Get("getEntityDescriptornative", JVEBMETA_ENTITY, kSession, false), nullptr);
  EXPECT_NE(Wrapped<ITQEBMetaSession>(Get("getSessionDescriptornative", JVEBMETA_SESSION, kSession, false),
                                      kJavaEBMetaSessionClass),
            nullptr);
  EXPECT_NE(Wrapped<ITQEBMetaEntity>(Get("getEntityDescriptornative", JVEBMETA_ENTITY, kEntity, false),
                                     kJavaEBMetaEntityClass),
            nullptr);
  EXPECT_NE(Wrapped<ITQEBMetaAdminInfo>(Get("getAdminInfonative", JVEBMETA_ADMININFO, kSession, false),
                                        kJavaEBMetaAdminInfoClass),
            nullptr);
  EXPECT_NE(
      Wrapped<ITQEBMetaAdminInfo>(Obj(mgrH_, "getAdminInfoByStringnative", "(" S "Z" C "I)" JVEBMETA_ADMININFO,
                                      J(Text(kSession).c_str()), 0, nullptr, 0),
                                  kJavaEBMetaAdminInfoClass),
      nullptr);
  // The root of bean names: "EJB-Components" under the product's key.
  EXPECT_EQ(Obj(mgrH_, "getNameRootnative", "(" C "I)Lcom/zivezevivi/gds/GDSKey;", nullptr, 0), nullptr);
  // The null answer above and the wrapper below come from the same call; what changes in between
  // is this key. The order must stay, because the null case cannot be tested once the key is
  // there.
  TQComPtr<ITQGDSKey> names(env_->security().Key("EJB-Components"));
  ASSERT_TRUE(names);
  EXPECT_NE(Wrapped<ITQGDSKey>(Obj(mgrH_, "getNameRootnative", "(" C "I)Lcom/zivezevivi/gds/GDSKey;", nullptr, 0),
                               kJavaEBMetaGDSKeyClass),
            nullptr);
  // Not served from this engine's GDS list.
  EXPECT_FALSE(Int(mgrH_, "isAvailableLocallynative", "(" G ")Z", JavaGuid(kSession)));

  // A null GUID removes nothing.
  EXPECT_EQ(Int(mgrH_, "removeDescriptornative", "(" G C "I)I", nullptr, nullptr, 0), 0);
  // The call with the null GUID answered 0, just as a real removal does, so the status proves
  // nothing. Finding the entity again does.
  EXPECT_NE(Get("getDeploymentDescriptornative", JVEBMETA_DEPLOYMENT, kEntity, false), nullptr);
  EXPECT_EQ(Int(mgrH_, "removeDescriptornative", "(" G C "I)I", JavaGuid(kEntity), nullptr, 0), 0);
  // After the removal both the writable and the read-only lookup have to fail, so both are asked.
  EXPECT_EQ(Get("getDeploymentDescriptornative", JVEBMETA_DEPLOYMENT, kEntity, false), nullptr);
  EXPECT_EQ(Get("getDeploymentDescriptornative", JVEBMETA_DEPLOYMENT, kEntity, true), nullptr);
}

TEST_F(JvBeanMeta, DescriptorNamesAndValuesRoundTripThroughEveryClass) {
  HCOM* session = NewSession(kSession);
  ASSERT_NE(session, nullptr);
  // Three handles now share one descriptor object. A value set through one class can be read
  // through another without a flush, which is what the checks below use.
  HCOM* asDeployment = As(session, kJavaEBMetaDeploymentClass);
  HCOM* asEntity = As(session, kJavaEBMetaEntityClass);  // a session descriptor behind an entity handle
  const char* names[] = {"BeanHomeName", "HomeInterfaceClassName", "EnterpriseBeanClassName",
                         "RemoteInterfaceClassName", "PropertiesName"};
  for (const char* n : names) {
    SCOPED_TRACE(n);
    const std::string set = std::string("set") + n + "native";
    const std::string get = std::string("get") + n + "native";
    const std::string value = std::string("com.x.") + n;
    EXPECT_EQ(Int(session, set.c_str(), "(" S ")I", J(value.c_str())), 0);
    // The same value through each class: all reach ITQEBMetaDeployment.
    EXPECT_EQ(Str(Obj(session, get.c_str(), "()" S)), value);
    EXPECT_EQ(Str(Obj(asDeployment, get.c_str(), "()" S)), value);
    EXPECT_EQ(Str(Obj(asEntity, get.c_str(), "()" S)), value);
    // 79 characters fit the 80-byte buffer, 80 do not.
    const std::string fits(79, 'a'), tooLong(80, 'b');
    // With its terminator this value takes exactly 80 bytes, the largest that the getter can
    // return.
    EXPECT_EQ(Int(asDeployment, set.c_str(), "(" S ")I", J(fits.c_str())), 0);
    EXPECT_EQ(Str(Obj(session, get.c_str(), "()" S)), fits);
    EXPECT_EQ(Int(asDeployment, set.c_str(), "(" S ")I", J(tooLong.c_str())), 0);
    // The setter took the 80 characters and answered 0, so the limit belongs to the getter: 81
    // bytes with the terminator do not fit, and it answers null instead of a shortened name.
    EXPECT_EQ(Obj(session, get.c_str(), "()" S), nullptr);
  }

  // Numbers, flags and versions.
  EXPECT_EQ(Int(session, "setPassivationTimeoutnative", "(I)I", 77), 0);
  EXPECT_EQ(Int(asEntity, "getPassivationTimeoutnative", "()I"), 77);
  EXPECT_EQ(Int(asDeployment, "getCurrentVersionnative", "()I"), 0);  // nothing stored yet
  EXPECT_EQ(Int(session, "flushnative", "()I"), 0);
  // Before the flush the stored version was 0. Afterwards the descriptor's own version and the
  // stored one are both set and agree.
  EXPECT_NE(Int(session, "getVersionnative", "()I"), 0);
  EXPECT_EQ(Int(session, "getVersionnative", "()I"), Int(asDeployment, "getCurrentVersionnative", "()I"));
  EXPECT_EQ(Int(session, "setIsReentrantnative", "(Z)I", 1), 0);
  EXPECT_TRUE(Int(asDeployment, "getIsReentrantnative", "()Z"));
  EXPECT_EQ(Int(session, "setIsReentrantnative", "(Z)I", 0), 0);
  EXPECT_FALSE(Int(asDeployment, "getIsReentrantnative", "()Z"));
  // Only the boolean's low byte counts: 0x100 is false.
  std::vector<stack_item> items(2);
  items[0].p = session;
  items[1].i = 0x100;
  EXPECT_EQ(Stub("Java_com_zivezevivi_eb_EBMetaSession_setIsReentrantnative_stub", items), items.data() + 1);
  // The slot held the receiver, so the 0 is the setter's status.
  EXPECT_EQ(items[0].i, 0);
  // The flag was already false before the first raw call, so that call could not show what 0x100
  // does. Setting it to true first means the second call has to change it.
  EXPECT_EQ(Int(session, "setIsReentrantnative", "(Z)I", 1), 0);
  // Both slots are filled again because the first call left its result in place of the receiver.
  items[0].p = session;
  items[1].i = 0x100;
  Stub("Java_com_zivezevivi_eb_EBMetaSession_setIsReentrantnative_stub", items);
  EXPECT_FALSE(Int(session, "getIsReentrantnative", "()Z"));

  // Named values.
  EXPECT_EQ(Int(session, "getNamedValnative", "(" S ")I", J("Missing")), 0);
  // A negative number, to show that the sign survives storing and reading back.
  EXPECT_EQ(Int(session, "setNamedValnative", "(" S "I)I", J("Count"), -5), 0);
  EXPECT_EQ(Int(asEntity, "getNamedValnative", "(" S ")I", J("Count")), -5);
  const std::string text(255, 't');
  EXPECT_EQ(Int(session, "setNamedStringValnative", "(" S S ")I", J("Note"), J(text.c_str())), 0);
  EXPECT_EQ(Str(Obj(asDeployment, "getNamedStringValnative", "(" S ")" S, J("Note"))), text);
  // 256 characters are one more than the getter can return. As with the names, the setter accepts
  // the text and the getter then answers null, which here looks the same as a name that was never
  // set.
  EXPECT_EQ(Int(session, "setNamedStringValnative", "(" S S ")I", J("Note"), J((text + "u").c_str())), 0);
  EXPECT_EQ(Obj(asDeployment, "getNamedStringValnative", "(" S ")" S, J("Note")), nullptr);
  EXPECT_EQ(Obj(asDeployment, "getNamedStringValnative", "(" S ")" S, J("Missing")), nullptr);

  // Properties as a value list.
  TQComPtr<ITQValList> list(TQCreateValList());
  ASSERT_EQ(list->SetValString("colour", "blue"), TQ_S_OK);
  EXPECT_EQ(
      Int(session, "setPropertiesnative", "(" JVEBDD_VALLIST ")I", Handle(list.get(), kJavaEBDDValListClass)), 0);
  HCOM* props =
      Wrapped<ITQValList>(Obj(asEntity, "getPropertiesnative", "()" JVEBDD_VALLIST), kJavaEBDDValListClass);
  ASSERT_NE(props, nullptr);
  char colour[16] = "";
  // Reads from the list behind the returned wrapper and not from the one passed in, so the entry
  // must have gone through the descriptor.
  EXPECT_EQ(static_cast<ITQValList*>(tqtest::PUnkTarget(props))->GetValString("colour", colour, sizeof colour),
            TQ_S_OK);
  EXPECT_STREQ(colour, "blue");
  // Unlike a null GUID given to the manager, a null list is reported as an error status.
  EXPECT_EQ(static_cast<TQSTATUS>(Int(session, "setPropertiesnative", "(" JVEBDD_VALLIST ")I", nullptr)),
            TQ_E_INVALIDARG);
  EXPECT_EQ(Int(session, "flushnative", "()I"), 0);
}

TEST_F(JvBeanMeta, BinaryValuesAreSizedByAFirstCallAndKeepTheLengthRule) {
  HCOM* session = NewSession(kSession);
  ASSERT_NE(session, nullptr);
  const char* set = "setNamedBinaryValnative";
  const char* setSig = "(" S "[BI)I";
  const char* get = "getNamedBinaryValnative";
  const char* getSig = "(" S ")[B";
  // Missing, or a null name: null, and the descriptor's interface given back.
  auto* descriptor = static_cast<IUnknown*>(tqtest::PUnkTarget(session));
  // Both failing reads below must leave this count alone. The getter asks the descriptor for an
  // interface before it knows whether there is a value, and has to give it back on these paths
  // too.
  const TQULONG refs = Refs(descriptor);
  EXPECT_EQ(Obj(session, get, getSig, J("Blob")), nullptr);
  EXPECT_EQ(Obj(session, get, getSig, nullptr), nullptr);
  EXPECT_EQ(Refs(descriptor), refs);
  // The size getter answers 0 for a missing value as well as for an empty one; the value getter
  // tells them apart with null and a zero-length array.
  EXPECT_EQ(Int(session, "getNamedBinaryValSizenative", "(" S ")I", J("Blob")), 0);

  // The array's first `length` bytes are stored, and only those.
  HArrayOfByte* eight = Bytes(std::string("ABCD\0\xff"
                                          "GH",
                                          8));
  // The array has 8 bytes and the length says 4, so ABCD is stored and the rest is left out.
  EXPECT_EQ(Int(session, set, setSig, J("Blob"), eight, 4), 0);
  EXPECT_EQ(Int(session, "getNamedBinaryValSizenative", "(" S ")I", J("Blob")), 4);
  EXPECT_EQ(BytesOf(Obj(session, get, getSig, J("Blob"))), "ABCD");

  struct Row {
    const char* what;
    HArrayOfByte* data;
    std::int32_t length;
    TQSTATUS status;
    std::string stored;  // afterwards
  };
  HArrayOfByte* empty = Bytes("");
  // The rows run in order on the same name, so each one starts from what the last accepted row
  // stored. The first stores all 8 bytes, and the six refused rows after it must leave them
  // untouched. A valid length lies between 0 and the array's own, so 8 passes and 9 does not.
  const Row rows[] = {
      {"whole array", eight, 8, TQ_S_OK,
       std::string("ABCD\0\xff"
                   "GH",
                   8)},
      {"one past the end", eight, 9, TQ_E_INVALIDARG,
       std::string("ABCD\0\xff"
                   "GH",
                   8)},
      {"negative length", eight, -1, TQ_E_INVALIDARG,
       std::string("ABCD\0\xff"
                   "GH",
                   8)},
      {"huge length", eight, 0x7fffffff, TQ_E_INVALIDARG,
       std::string("ABCD\0\xff"
                   "GH",
                   8)},
      {"null array with a length", nullptr, 4, TQ_E_INVALIDARG,
       std::string("ABCD\0\xff"
                   "GH",
                   8)},
      {"null array without", nullptr, 0, TQ_E_INVALIDARG,
       std::string("ABCD\0\xff"
                   "GH",
                   8)},
      {"first byte", eight, 1, TQ_S_OK, "A"},
      {"empty array", empty, 0, TQ_S_OK, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The cast is needed because the refusal arrives as a negative Java int.
    EXPECT_EQ(static_cast<TQSTATUS>(Int(session, set, setSig, J("Blob"), r.data, r.length)), r.status);
    // Read back after refused rows as well, since a wrong length must not damage the value already
    // stored. The last row gives "" and not "<null>": an empty value exists.
    EXPECT_EQ(BytesOf(Obj(session, get, getSig, J("Blob"))), r.stored);
  }
  // A null name is the descriptor's to refuse.
  EXPECT_EQ(static_cast<TQSTATUS>(Int(session, set, setSig, nullptr, eight, 8)), TQ_E_INVALIDARG);
}

TEST_F(JvBeanMeta, ControlDescriptorsAndAccessListsComeAsTheirWrappers) {
  HCOM* session = NewSession(kSession);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(Int(session, "setRemoteInterfaceClassNamenative", "(" S ")I", J("com.x.Remote")), 0);
  // One signature serves both creating and finding a control descriptor: the method name, an
  // object and an int.
  const char* byMethod = "(" S C "I)" JVEBDD_CONTROL;
  HCOM* created = Wrapped<ITQEBMetaControl>(
      Obj(session, "createControlDescriptornative", byMethod, J("buy"), nullptr, 0), kJavaEBDDControlClass);
  ASSERT_NE(created, nullptr);
  // Set directly on the object behind the wrapper. This is the index by which the descriptor is
  // looked up further down.
  ASSERT_EQ(static_cast<ITQEBMetaControl*>(tqtest::PUnkTarget(created))->SetIndex(3), TQ_S_OK);
  EXPECT_EQ(Int(session, "flushnative", "()I"), 0);
  HCOM* found = Wrapped<ITQEBMetaControl>(
      Obj(session, "getControlDescriptorByMethodnative", byMethod, J("buy"), nullptr, 0), kJavaEBDDControlClass);
  ASSERT_NE(found, nullptr);
  char method[32] = "";
  EXPECT_EQ(static_cast<ITQEBMetaControl*>(tqtest::PUnkTarget(found))->GetMethodName(method, sizeof method),
            TQ_S_OK);
  EXPECT_STREQ(method, "buy");
  // A null method name: the descriptor's "DEFAULT" control descriptor.
  EXPECT_EQ(Obj(session, "getControlDescriptorByMethodnative", byMethod, nullptr, nullptr, 0), nullptr);
  // The same lookup with a null name gave null just before. It succeeds once a control descriptor
  // has been created under this name, so the check for null has to come first.
  HCOM* byDefault = Wrapped<ITQEBMetaControl>(
      Obj(session, "createControlDescriptornative", byMethod, J("DEFAULT"), nullptr, 0), kJavaEBDDControlClass);
  ASSERT_NE(byDefault, nullptr);
  ASSERT_EQ(static_cast<ITQEBMetaControl*>(tqtest::PUnkTarget(byDefault))->SetIndex(0), TQ_S_OK);
  EXPECT_EQ(Int(session, "flushnative", "()I"), 0);
  HCOM* found2 = Wrapped<ITQEBMetaControl>(
      Obj(session, "getControlDescriptorByMethodnative", byMethod, nullptr, nullptr, 0), kJavaEBDDControlClass);
  ASSERT_NE(found2, nullptr);
  EXPECT_EQ(static_cast<ITQEBMetaControl*>(tqtest::PUnkTarget(found2))->GetMethodName(method, sizeof method),
            TQ_S_OK);
  // The buffer still held "buy" from the earlier check, so this text must come from the second
  // descriptor.
  EXPECT_STREQ(method, "DEFAULT");
  EXPECT_NE(Wrapped<ITQEBMetaControl>(
                Obj(session, "getControlDescriptorAtIndexnative", "(I" C "I)" JVEBDD_CONTROL, 3, nullptr, 0),
                kJavaEBDDControlClass),
            nullptr);
  // No descriptor was given the index 99. An index without a match gives null, not an error.
  EXPECT_EQ(Obj(session, "getControlDescriptorAtIndexnative", "(I" C "I)" JVEBDD_CONTROL, 99, nullptr, 0),
            nullptr);
  EXPECT_EQ(Int(session, "deleteControlDescriptornative", "(" S C "I)I", J("buy"), nullptr, 0), 0);

  const char* aclByMethod = "(" S C "I)" JVEBDD_ACL;
  HCOM* acl = Wrapped<ITQEBACL>(Obj(session, "createACLEntrynative", aclByMethod, J("buy"), nullptr, 0),
                                kJavaEBDDACLClass);
  ASSERT_NE(acl, nullptr);
  TQComPtr<ITQPrincipal> alice(env_->security().Store(1, "alice"));
  ASSERT_TRUE(alice);
  EXPECT_EQ(static_cast<ITQEBACL*>(tqtest::PUnkTarget(acl))->SetAllowedIdentity(0, "alice"), TQ_S_OK);
  // No flush of the session comes between creating the access list and finding it here, unlike the
  // control descriptors above.
  EXPECT_NE(Wrapped<ITQEBACL>(Obj(session, "getACLByMethodnative", aclByMethod, J("buy"), nullptr, 0),
                              kJavaEBDDACLClass),
            nullptr);
  // The container keeps no access lists by index: its failure gives null.
  EXPECT_EQ(Obj(session, "getACLAtIndexnative", "(I" C "I)" JVEBDD_ACL, 0, nullptr, 0), nullptr);
  EXPECT_EQ(Int(session, "deleteACLEntrynative", "(" S C "I)I", J("buy"), nullptr, 0), 0);
}

TEST_F(JvBeanMeta, SessionAndEntityNativesNeedTheirOwnKindOfDescriptor) {
  HCOM* session = NewSession(kSession);
  HCOM* entity = NewEntity(kEntity);
  ASSERT_NE(session, nullptr);
  ASSERT_NE(entity, nullptr);
  EXPECT_EQ(Int(session, "setSessionTimeoutnative", "(I)I", 321), 0);
  EXPECT_EQ(Int(session, "getSessionTimeoutnative", "()I"), 321);
  EXPECT_EQ(Int(session, "setStateManagementTypenative", "(I)I", 1), 0);
  EXPECT_EQ(Int(session, "getStateManagementTypenative", "()I"), 1);
  EXPECT_EQ(Int(session, "setIsThreadSafenative", "(Z)I", 1), 0);
  EXPECT_TRUE(Int(session, "getIsThreadSafenative", "()Z"));
  EXPECT_EQ(Int(entity, "setPrimaryKeyClassNamenative", "(" S ")I", J("com.x.Key")), 0);
  EXPECT_EQ(Str(Obj(entity, "getPrimaryKeyClassNamenative", "()" S)), "com.x.Key");

  // An entity descriptor behind a session handle (and the reverse) answers
  // none of the other kind's natives, and nothing is kept.
  auto* entityObject = static_cast<IUnknown*>(tqtest::PUnkTarget(entity));
  // Taken after the entity's own natives have run, so what is counted from here on is the effect
  // of the mismatched handle.
  const TQULONG refs = Refs(entityObject);
  HCOM* entityAsSession = As(entity, kJavaEBMetaSessionClass);
  EXPECT_EQ(Int(entityAsSession, "getSessionTimeoutnative", "()I"), 0);
  // The 0 does not mean that 5 was stored. The setter answers 0 on success and also when the
  // descriptor lacks the session interface, so a caller cannot tell the difference from the
  // status.
  EXPECT_EQ(Int(entityAsSession, "setSessionTimeoutnative", "(I)I", 5), 0);
  EXPECT_FALSE(Int(entityAsSession, "getIsThreadSafenative", "()Z"));
  EXPECT_EQ(Obj(As(session, kJavaEBMetaEntityClass), "getPrimaryKeyClassNamenative", "()" S), nullptr);
  // The handle over the session made one line above refers to another object and does not enter
  // this count. An interface left unreleased by one of the three failed calls would show as a
  // higher number.
  EXPECT_EQ(Refs(entityObject), refs + 1);  // + entityAsSession's
  // The shared natives still work on it.
  EXPECT_EQ(Int(entityAsSession, "setBeanHomeNamenative", "(" S ")I", J("EntityHome")), 0);
  // Read through the original handle, which shows that the wrapper class alone does not decide
  // what works: the name natives need just the general descriptor interface.
  EXPECT_EQ(Str(Obj(entity, "getBeanHomeNamenative", "()" S)), "EntityHome");
}

TEST_F(JvBeanMeta, AReadOnlyDescriptorRefusesSettersAndFlushWritesNothing) {
  HCOM* session = NewSession(kSession);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(Int(session, "setBeanHomeNamenative", "(" S ")I", J("Stored")), 0);
  // Stored before the read-only descriptor is fetched, so there is a value and a version to
  // compare with.
  EXPECT_EQ(Int(session, "flushnative", "()I"), 0);

  HCOM* readOnly = Keep(Get("getSessionDescriptornative", JVEBMETA_SESSION, kSession, true));
  ASSERT_NE(readOnly, nullptr);
  EXPECT_EQ(Str(Obj(readOnly, "getBeanHomeNamenative", "()" S)), "Stored");
  const char* setters[] = {"setBeanHomeNamenative", "setHomeInterfaceClassNamenative",
                           "setEnterpriseBeanClassNamenative", "setRemoteInterfaceClassNamenative",
                           "setPropertiesNamenative"};
  for (const char* s : setters) {
    SCOPED_TRACE(s);
    // The refusal comes back as a status from the descriptor itself, not as the silent 0 of a
    // missing interface.
    EXPECT_EQ(static_cast<TQSTATUS>(Int(readOnly, s, "(" S ")I", J("Changed"))), 0x8024000du);
  }
  // Kept so that the flush can be checked by its effect. The flush answers 0 even on a read-only
  // descriptor, so an unchanged version is the evidence that nothing was written.
  const std::int32_t version = Int(readOnly, "getCurrentVersionnative", "()I");
  EXPECT_NE(version, 0);
  EXPECT_EQ(Int(readOnly, "flushnative", "()I"), 0);
  EXPECT_EQ(Int(readOnly, "getCurrentVersionnative", "()I"), version);  // nothing written
  EXPECT_EQ(Str(Obj(readOnly, "getBeanHomeNamenative", "()" S)), "Stored");
  // A second descriptor, fetched anew after the flush, shows that the stored value is unchanged
  // too and not just the copy in the read-only one.
  HCOM* writable = Keep(Get("getDeploymentDescriptornative", JVEBMETA_DEPLOYMENT, kSession, false));
  ASSERT_NE(writable, nullptr);
  EXPECT_EQ(Str(Obj(writable, "getBeanHomeNamenative", "()" S)), "Stored");
}

#undef G
#undef C
#undef S

}  // namespace
