// The principal bridge through its entry stubs over the real principal
// module (loaded by class identifier into a context bootstrapped on a
// temporary store holding users and groups) and its per-thread principal
// manager: the principal, group, user, marshalling and module natives, the
// principal manager and the caller questions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "java/principal/jvprincipals_natives.h"
#include "java/types/tqjvframe.h"
#include "javacall.h"
#include "javakit.h"
#include "securityenv.h"
#include "tqassoc.h"
#include "tqbuffer.h"
#include "tqsecurity.h"

namespace {

using HCOM = Hcom_zivezevivi_types_COM;
using tqtest::Query;
using tqtest::SecurityEnv;

constexpr const char* kPrincipalClass = "com/zivezevivi/principal/Principal";
constexpr const char* kModuleClass = "com/zivezevivi/principal/PrincipalModule";
constexpr const char* kMgrClass = "com/zivezevivi/principal/PrincipalMgr";
constexpr const char* kCallerClass = "com/zivezevivi/principal/CallerMgr";
constexpr const char* kBufferClass = "com/zivezevivi/util/Buffer";

constexpr const char kStr[] = "()Ljava/lang/String;";
constexpr const char kCreateSig[] = "(Ljava/lang/String;II)Lcom/zivezevivi/principal/Principal;";
constexpr const char kGetGroupSig[] = "(Ljava/lang/String;)Lcom/zivezevivi/principal/PrincipalGroup;";
constexpr const char kEnumGroupsSig[] = "(Ljava/lang/String;II)Lcom/zivezevivi/util/PrincipalGroup_EnumObject;";
constexpr const char kHandleIntSig[] = "(ILcom/zivezevivi/principal/Principal;)I";
constexpr const char kHasSig[] = "(ILcom/zivezevivi/principal/Principal;)Z";
// Declares the user class as the answer even where the principal found is a group, which
// GroupMembership relies on.
constexpr const char kGetPrincipalSig[] = "(Ljava/lang/String;I)Lcom/zivezevivi/principal/PrincipalUser;";
constexpr const char kEnumSig[] = "(Ljava/lang/String;II)Lcom/zivezevivi/util/EnumObject;";
constexpr const char kBufferSig[] = "(Lcom/zivezevivi/util/Buffer;I)I";
constexpr const char kSetAssocSig[] = "(Ljava/lang/String;Ljava/lang/String;ILcom/zivezevivi/types/COM;)I";
constexpr const char kGetAssocSig[] = "(Ljava/lang/String;I)Lcom/zivezevivi/types/COM;";
constexpr const char kGetAssocTypeSig[] = "(Ljava/lang/String;I)Ljava/lang/String;";
constexpr const char kSetPrincipalSig[] = "(Lcom/zivezevivi/principal/Principal;)I";
constexpr const char kMgrGetSig[] = "()Lcom/zivezevivi/principal/PrincipalUser;";
constexpr const char kCallerNameSig[] = "(Lcom/zivezevivi/context/Context;)Ljava/lang/String;";
constexpr const char kInGroupSig[] = "(Lcom/zivezevivi/context/Context;Ljava/lang/String;)Z";

Hjava_lang_String* J(const std::string& s) { return TQMakeJavaString(s.c_str()); }

// Turns the raw result of a call, which holds a string reference, into text. A null reference
// becomes "<null>", so a failed lookup shows up as a plain mismatch and nothing is dereferenced.
// Each UTF-16 unit is narrowed to one char, which is enough for the ASCII names used here.
std::string Text(std::intptr_t r) {
  if (r == 0) return "<null>";
  std::u16string u = tqtest::Chars(reinterpret_cast<Hjava_lang_String*>(r));
  return std::string(u.begin(), u.end());
}

// Gives an object's marshalled bytes by asking the object directly, without the bridge, as the
// reference for the bridge's answers. The size is asked first because Marshal is given no length
// and writes into a buffer that must already fit. The checks are EXPECT since a fatal assertion
// cannot be used in a function that returns a value.
std::vector<unsigned char> FormOf(IUnknown* o) {
  tqjv::Ref<ITQMarshal> m(Query<ITQMarshal>(o));
  TQULONG n = 0;
  EXPECT_EQ(m->MarshalSize(&n), TQ_S_OK);
  std::vector<unsigned char> b(n);
  EXPECT_EQ(m->Marshal(b.data()), TQ_S_OK);
  return b;
}

// A plain object to associate with a principal.
class Thing : public TQObjectImpl<TQQI_STANDARD, ITQObject> {};

// Every test gets its own store, VM and wrapped objects. The helpers split by ownership: Call is
// for numbers, strings and expected nulls, while a result that is a new COM handle goes through
// Handle so that its reference is given back in TearDown.
class PrincipalBridge : public ::testing::Test {
 protected:
  // The order matters: the environment must be up before anything is stored, and the natives and
  // the extra class are declared before the library is loaded. A fatal failure here makes the test
  // framework skip the test body, so tests may use the member handles without checking them.
  void SetUp() override {
    ASSERT_TRUE(env_.Ok()) << env_.StartOutput();
    static const tqjv::NativeDecl natives[] = {TQJV_NATIVE_DECLS(JVPRINCIPALS_NATIVES)};
    vm_.Declare(natives);
    // The class that enumPrincipalGroupsnative wraps its result in. It is defined with the
    // instance size of the COM class.
    ASSERT_NE(
        nmi::DefineClass(kJavaGroupEnumObjectClass, kJavaEnumObjectClass, sizeof(Classcom_zivezevivi_types_COM)),
        nullptr);
    ASSERT_TRUE(vm_.LoadLibrary("jvprincipals"));
    // The group is stored first because alice's entry names it as hers. Bob is in no group, which
    // gives the membership tests one member and one outsider.
    tqjv::Ref<ITQPrincipal> staff(env_.Store(TQPRINCIPAL_GROUP, "staff"));
    ASSERT_TRUE(staff);
    tqjv::Ref<ITQPrincipal> alice(env_.Store(TQPRINCIPAL_USER, "alice", {"staff"}, "alice-pw"));
    ASSERT_TRUE(alice);
    tqjv::Ref<ITQPrincipal> bob(env_.Store(TQPRINCIPAL_USER, "bob", {}, "bob-pw"));
    ASSERT_TRUE(bob);
    module_ = New(env_.Principals(), kModuleClass);
    // A null domain name selects the default domain, whose root group holds the three principals
    // stored above.
    TQComPtr<ITQPrincipalGroup> root;
    ASSERT_EQ(env_.Principals()->GetPrincipalGroup(nullptr, root.put()), TQ_S_OK);
    root_ = New(root.get(), kJavaPrincipalGroupClass);
    TQComPtr<ITQPrincipalMgr> mgr;
    ASSERT_EQ(TQContextGet(env_.Context(), "IID_ITQPrincipalMgr", mgr.put()), TQ_S_OK);
    ASSERT_NE(mgr.get(), nullptr);
    mgr_ = New(mgr.get(), kMgrClass);
    context_ = New(env_.Context());
  }
  // Java code gives back the reference of every handle it was handed.
  void TearDown() override {
    // Clearing the slot hands its pointer to held, which releases it at the end of each pass. This
    // is done in TearDown because the VM and the environment are still alive then; as members they
    // are destroyed only afterwards. Handles made over null have nothing to release.
    for (HCOM* h : handles_) {
      TQComPtr<IUnknown> held(static_cast<IUnknown*>(nmi::SlotClear(&unhand(h)->pUnk)));
    }
  }

  // Records a handle for TearDown. Null passes through unrecorded, so callers can still test the
  // result of a call that answered null.
  HCOM* Keep(HCOM* h) {
    if (h != nullptr) handles_.push_back(h);
    return h;
  }
  // The handle holds a reference of its own and the caller keeps the one it had, so a smart
  // pointer may be passed with get().
  HCOM* New(IUnknown* p, const char* cls = kTQJavaCOMClass) { return Keep(tqtest::NewCOM(p, cls)); }
  // New, giving the caller's reference to the handle.
  HCOM* Adopt(IUnknown* p, const char* cls = kTQJavaCOMClass) {
    // Takes over the caller's reference and drops it on return, once the handle has its own. Pass
    // only a pointer whose reference nobody else will release, such as a newly created object or
    // the result of TQJavaGetInterface.
    TQComPtr<IUnknown> caller(p);
    return New(p, cls);
  }

  template <class... A>
  std::intptr_t Call(HCOM* h, const char* name, const char* sig, A... args) {
    // The result is one machine word whatever the descriptor says: an int, a boolean or a
    // reference, which the caller casts.
    return tqtest::JavaCalls::Java(h, name, sig, args...);
  }
  template <class... A>
  HCOM* Handle(HCOM* h, const char* name, const char* sig, A... args) {
    return Keep(reinterpret_cast<HCOM*>(Call(h, name, sig, args...)));
  }
  template <class... A>
  std::intptr_t Static(const char* name, const char* sig, A... args) {
    // Runs a static method of the caller class on ee_, the environment of the thread that built
    // the fixture, so it must not be used from another thread. The exception check is needed
    // because a call that threw could otherwise pass for an ordinary 0 answer.
    std::intptr_t r = execute_java_static_method(ee_, FindClass(nullptr, kCallerClass, 1), name, sig, args...);
    EXPECT_FALSE(exceptionOccurred(ee_)) << name;
    return r;
  }

  // A principal of the default domain's root group, in the class cls.
  HCOM* Stored(const char* name, const char* cls) {
    tqjv::Ref<ITQPrincipalGroup> root(Query<ITQPrincipalGroup>(env_.Principals()));
    ITQPrincipalGroup* g = nullptr;
    EXPECT_EQ(env_.Principals()->GetPrincipalGroup(nullptr, &g), TQ_S_OK);
    // The out parameter came back with a reference, which the Ref now owns.
    tqjv::Ref<ITQPrincipalGroup> group(g);
    tqjv::Ref<ITQPrincipal> p;
    EXPECT_EQ(group->GetPrincipal(name, 0, p.put()), TQ_S_OK) << name;
    // p lets go of its reference on return; the new handle keeps the principal alive. A name that
    // was not found gives null, after the failed expectation above has reported it.
    return p ? New(p.get(), cls) : nullptr;
  }
  std::string NameOf(HCOM* h) { return Text(Call(h, "getPrincipalNamenative", kStr)); }

  // Declared before vm_, so it is destroyed after it: members go in reverse order.
  SecurityEnv env_;
  tqtest::JavaVM vm_;
  execenv* ee_ = EE();
  std::vector<HCOM*> handles_;
  HCOM* module_ = nullptr;
  HCOM* root_ = nullptr;
  HCOM* mgr_ = nullptr;
  HCOM* context_ = nullptr;
};

// The five principal natives answer alike in the three principal classes.
TEST_F(PrincipalBridge, PrincipalNativesInEveryPrincipalClass) {
  // The same stored user is wrapped in each class in turn, so the group class also gets a
  // principal that is no group. Its type stays 1 because the answer comes from the native object
  // and not from the Java class.
  for (const char* cls : {kPrincipalClass, kJavaPrincipalGroupClass, kJavaPrincipalUserClass}) {
    SCOPED_TRACE(cls);
    HCOM* alice = Stored("alice", cls);
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(Text(Call(alice, "getPrincipalNamenative", kStr)), "alice");
    EXPECT_EQ(Text(Call(alice, "getPrincipalDomainnative", kStr)), "DB0");
    // The identifier is the domain and the name joined by one backslash: DB0 and alice give
    // DB0\alice.
    EXPECT_EQ(Text(Call(alice, "getPrincipalIdnative", kStr)), "DB0\\alice");
    EXPECT_EQ(Call(alice, "getPrincipalTypenative", "()I"), 1);
    // A named principal keeps its name: the module's status reaches Java.
    tqjv::Ref<ITQPrincipal> direct(static_cast<ITQPrincipal*>(TQJavaGetInterface(alice, IID_ITQPrincipal)));
    // The native refusal is taken as the expected value, so the test holds for whichever error
    // status the module chooses.
    const TQSTATUS refused = direct->SetPrincipalName("other");
    EXPECT_NE(refused, TQ_S_OK);
    EXPECT_EQ(static_cast<TQSTATUS>(Call(alice, "setPrincipalNamenative", "(Ljava/lang/String;)I", J("other"))),
              refused);
    // A new one takes a name once.
    HCOM* fresh = Handle(module_, "createPrincipalnative", kCreateSig, J("DB0"), 1, 0);
    ASSERT_NE(fresh, nullptr);
    // The name is not in the store, and each pass sets it on a new principal, so the three passes
    // do not disturb each other.
    EXPECT_EQ(Call(fresh, "setPrincipalNamenative", "(Ljava/lang/String;)I", J("carol")), 0);
    EXPECT_EQ(NameOf(fresh), "carol");
  }
  // A handle without a principal answers 0 or null and calls nothing.
  for (IUnknown* none : {static_cast<IUnknown*>(nullptr), static_cast<IUnknown*>(env_.ACLs())}) {
    // Two ways of having no principal are covered: an empty handle, and a handle over a live
    // object of another kind, for which the bridge has to cope with a failed interface request.
    HCOM* user = New(none, kJavaPrincipalUserClass);
    HCOM* group = New(none, kJavaPrincipalGroupClass);
    EXPECT_EQ(Call(user, "getPrincipalNamenative", kStr), 0);
    EXPECT_EQ(Call(user, "getPrincipalTypenative", "()I"), 0);
    // 0 is also what a successful set returns, so the status alone does not tell Java that a
    // principal was there.
    EXPECT_EQ(Call(user, "setPrincipalNamenative", "(Ljava/lang/String;)I", J("x")), 0);
    EXPECT_EQ(Call(user, "getAuthDatanative", "(II)Ljava/lang/String;", 0, 0), 0);
    EXPECT_EQ(Call(user, "marshalSizenative", "()I"), 0);
    EXPECT_EQ(Call(group, "getPrincipalnative", kGetPrincipalSig, J("alice"), 0), 0);
    EXPECT_FALSE(Call(group, "hasPrincipalnative", kHasSig, 0, user));
    EXPECT_EQ(Call(New(none, kModuleClass), "createPrincipalnative", kCreateSig, J("DB0"), 1, 0), 0);
    EXPECT_EQ(Call(New(none, kMgrClass), "getPrincipalnative", kMgrGetSig), 0);
  }
}

// createPrincipal picks the wrapper class by the type of what was made.
TEST_F(PrincipalBridge, CreatePrincipalWrapsByType) {
  // Pairs the type asked for with the expected wrapper class and the type the new principal
  // reports. In the last case 7 is asked for, the principal reports 0 and the group class is used,
  // so of these three only type 1 gets the user class.
  struct Case {
    std::int32_t type;
    const char* cls;
    std::int32_t madeType;
  } cases[] = {
      {1, kJavaPrincipalUserClass, 1},
      {2, kJavaPrincipalGroupClass, 2},
      {7, kJavaPrincipalGroupClass, 0},  // a plain principal
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    HCOM* p = Handle(module_, "createPrincipalnative", kCreateSig, J("DB0"), c.type, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(nmi::ClassName(nmi::ClassOf(p)), c.cls);
    EXPECT_EQ(Call(p, "getPrincipalTypenative", "()I"), c.madeType);
  }
  // The factory's refusal (reserved must be 0) gives null.
  EXPECT_EQ(Call(module_, "createPrincipalnative", kCreateSig, J("DB0"), 1, 5), 0);
}

TEST_F(PrincipalBridge, ModuleGivesGroupsAndTheirEnumeration) {
  // The nullptr stands for a null Java string and selects the default domain. It must not be
  // written as 0, which would be passed as an int rather than as a reference.
  HCOM* root = Handle(module_, "getPrincipalGroupnative", kGetGroupSig, nullptr);
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(nmi::ClassName(nmi::ClassOf(root)), kJavaPrincipalGroupClass);
  EXPECT_EQ(Call(root, "getPrincipalTypenative", "()I"), 2);
  // A domain name the module refuses gives null.
  EXPECT_EQ(Call(module_, "getPrincipalGroupnative", kGetGroupSig, J("bad\\name")), 0);

  HCOM* groups = Handle(module_, "enumPrincipalGroupsnative", kEnumGroupsSig, nullptr, 0, 0);
  ASSERT_NE(groups, nullptr);
  EXPECT_STREQ(nmi::ClassName(nmi::ClassOf(groups)), kJavaGroupEnumObjectClass);
  tqjv::Ref<ITQEnumObject> e(static_cast<ITQEnumObject*>(TQJavaGetInterface(groups, IID_ITQEnumObject)));
  ASSERT_TRUE(e);
  TQULONG count = 0;
  ASSERT_EQ(e->EnumCount(&count), TQ_S_OK);
  // Alice and bob are users and so are not counted, nor is the root group, although it reports
  // type 2 itself.
  EXPECT_EQ(count, 1u);  // staff

  HCOM* all = Handle(root_, "enumPrincipalsnative", kEnumSig, nullptr, 0, 0);
  ASSERT_NE(all, nullptr);
  // Enumerating principals gives the plain enumeration class, not the group one checked above.
  EXPECT_STREQ(nmi::ClassName(nmi::ClassOf(all)), kJavaEnumObjectClass);
  // A filter is refused by the group: null.
  EXPECT_EQ(Call(root_, "enumPrincipalsnative", kEnumSig, J("a*"), 0, 0), 0);
}

TEST_F(PrincipalBridge, GroupMembership) {
  // The root group looks up users and groups alike by name.
  HCOM* staffAsUser = Handle(root_, "getPrincipalnative", kGetPrincipalSig, J("staff"), 0);
  ASSERT_NE(staffAsUser, nullptr);
  // A group comes out in the user class, yet is a group.
  EXPECT_STREQ(nmi::ClassName(nmi::ClassOf(staffAsUser)), kJavaPrincipalUserClass);
  EXPECT_EQ(Call(staffAsUser, "getPrincipalTypenative", "()I"), 2);
  // The same stored group, now in the group class, whose membership natives are called below.
  HCOM* staff = Stored("staff", kJavaPrincipalGroupClass);
  EXPECT_EQ(Call(root_, "getPrincipalnative", kGetPrincipalSig, J("nobody"), 0), 0);

  HCOM* alice = Handle(root_, "getPrincipalnative", kGetPrincipalSig, J("alice"), 0);
  HCOM* bob = Handle(root_, "getPrincipalnative", kGetPrincipalSig, J("bob"), 0);
  ASSERT_NE(alice, nullptr);
  ASSERT_NE(bob, nullptr);
  EXPECT_TRUE(Call(staff, "hasPrincipalnative", kHasSig, 0, alice));
  EXPECT_FALSE(Call(staff, "hasPrincipalnative", kHasSig, 0, bob));
  // A null or empty principal handle passes null, which the group refuses.
  EXPECT_FALSE(Call(staff, "hasPrincipalnative", kHasSig, 0, nullptr));
  // Here the handle itself exists but its slot is empty, a different path from the null handle in
  // the line before.
  EXPECT_FALSE(Call(staff, "hasPrincipalnative", kHasSig, 0, New(nullptr)));

  // The statuses of the group reach Java unchanged.
  EXPECT_EQ(Call(staff, "addPrincipalnative", kHandleIntSig, 0, bob), 0);
  // Asks again rather than trusting the status: the answer for bob has to change from false to
  // true.
  EXPECT_TRUE(Call(staff, "hasPrincipalnative", kHasSig, 0, bob));
  tqjv::Ref<ITQPrincipalGroup> g(
      static_cast<ITQPrincipalGroup*>(TQJavaGetInterface(staff, IID_ITQPrincipalGroup)));
  const TQSTATUS nullAdd = g->AddPrincipal(0, nullptr);
  EXPECT_NE(nullAdd, TQ_S_OK);
  EXPECT_EQ(static_cast<TQSTATUS>(Call(staff, "addPrincipalnative", kHandleIntSig, 0, nullptr)), nullAdd);
  // Removal takes the name first and the flags second, while adding takes the flags first and a
  // handle second.
  EXPECT_EQ(Call(staff, "removePrincipalnative", "(Ljava/lang/String;I)I", J("bob"), 0), 0);
  EXPECT_FALSE(Call(staff, "hasPrincipalnative", kHasSig, 0, bob));
}

TEST_F(PrincipalBridge, UserAuthData) {
  HCOM* alice = Stored("alice", kJavaPrincipalUserClass);
  const std::string hash = Text(Call(alice, "getAuthDatanative", "(II)Ljava/lang/String;", 0, 0));
  // rfind from position 0 can match only at the very start, so this is a prefix test. It also
  // shows that the password given in SetUp does not come back as plain text.
  EXPECT_EQ(hash.rfind("$6$", 0), 0u) << hash;
  // The first number picks the kind of data and the second holds the flags. The text is read back
  // under the same kind, 3.
  EXPECT_EQ(Call(alice, "setAuthDatanative", "(IILjava/lang/String;)I", 3, 0, J("extra")), 0);
  EXPECT_EQ(Text(Call(alice, "getAuthDatanative", "(II)Ljava/lang/String;", 3, 0)), "extra");
  // Flags other than 0 are refused: null, and the refusal's status.
  EXPECT_EQ(Call(alice, "getAuthDatanative", "(II)Ljava/lang/String;", 0, 1), 0);
  EXPECT_EQ(static_cast<TQSTATUS>(Call(alice, "setAuthDatanative", "(IILjava/lang/String;)I", 3, 1, J("x"))),
            TQ_E_FAIL);
}

// The marshalled form crosses through byte arrays and buffers; marshal has
// no buffer to write and changes nothing.
TEST_F(PrincipalBridge, MarshallingNatives) {
  for (const char* cls : {kJavaPrincipalUserClass, kJavaPrincipalGroupClass}) {
    SCOPED_TRACE(cls);
    HCOM* alice = Stored("alice", cls);
    tqjv::Ref<ITQPrincipal> native(static_cast<ITQPrincipal*>(TQJavaGetInterface(alice, IID_ITQPrincipal)));
    // The bytes taken natively serve as the yardstick for the size, for the unchanged state after
    // marshal, and as the input for the copy.
    const std::vector<unsigned char> form = FormOf(native.get());
    EXPECT_EQ(Call(alice, "marshalSizenative", "()I"), static_cast<std::intptr_t>(form.size()));
    EXPECT_EQ(Call(alice, "marshalnative", "()I"), 0);
    EXPECT_EQ(FormOf(native.get()), form);

    // The new principal has no name yet, so finding "alice" in it afterwards can only come from
    // the unmarshalled bytes.
    HCOM* copy = Handle(module_, "createPrincipalnative", kCreateSig, J("DB0"), 1, 0);
    HArrayOfByte* bytes = TQMakeJavaArrayOfByte(form.data(), static_cast<TQLONG>(form.size()));
    EXPECT_EQ(Call(copy, "unmarshalnative", "([BI)I", bytes, static_cast<std::int32_t>(form.size())), 0);
    EXPECT_EQ(NameOf(copy), "alice");

    // Through a buffer at an offset.
    ITQBuffer* b = TQCreateBuffer();
    // Three bytes more than the form, so that writing at offset 3 ends exactly at the end of the
    // buffer.
    ASSERT_EQ(b->Alloc(static_cast<TQULONG>(form.size() + 3)), TQ_S_OK);
    // The handle takes over the creation reference, so b needs no release of its own.
    HCOM* buffer = Adopt(b, kBufferClass);
    EXPECT_EQ(Call(alice, "marshalBuffernative", kBufferSig, buffer, 3), 0);
    HCOM* again = Handle(module_, "createPrincipalnative", kCreateSig, J("DB0"), 1, 0);
    // Must use the offset the form was written at; the buffer does not record it.
    EXPECT_EQ(Call(again, "unmarshalBuffernative", kBufferSig, buffer, 3), 0);
    EXPECT_EQ(NameOf(again), "alice");
    // An empty buffer handle passes null, which the principal refuses.
    EXPECT_NE(Call(again, "marshalBuffernative", kBufferSig, nullptr, 0), 0);
  }
}

TEST_F(PrincipalBridge, AssociatedData) {
  // The raw pointer is kept for the identity check below. It stays valid because the handle holds
  // the object until TearDown.
  Thing* thing = new Thing;
  HCOM* object = Adopt(thing);
  for (const char* cls : {kJavaPrincipalUserClass, kJavaPrincipalGroupClass}) {
    SCOPED_TRACE(cls);
    // Made anew on each pass, so an association left by the previous class cannot be mistaken for
    // this one.
    HCOM* p = Handle(module_, "createPrincipalnative", kCreateSig, J("DB0"), 1, 0);
    ASSERT_NE(p, nullptr);
    // Wraps the same native principal in the class under test. Adopt fits because
    // TQJavaGetInterface returns a pointer with a reference of its own.
    HCOM* as = Adopt(static_cast<ITQPrincipal*>(TQJavaGetInterface(p, IID_ITQPrincipal)), cls);
    EXPECT_EQ(Call(as, "setAssocDatanative", kSetAssocSig, J("note"), J("thing"), 0, object), 0);
    // The type is free text kept beside the object and returned as it was given.
    EXPECT_EQ(Text(Call(as, "getAssocDataTypenative", kGetAssocTypeSig, J("note"), 0)), "thing");
    HCOM* got = Handle(as, "getAssocDatanative", kGetAssocSig, J("note"), 0);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(nmi::ClassName(nmi::ClassOf(got)), kTQJavaCOMClass);
    // The very object comes back, not a copy: the pointers are equal.
    EXPECT_EQ(nmi::SlotGet(&unhand(got)->pUnk), static_cast<IUnknown*>(thing));
    EXPECT_EQ(Call(as, "getAssocDatanative", kGetAssocSig, J("missing"), 0), 0);
    EXPECT_EQ(Call(as, "getAssocDataTypenative", kGetAssocTypeSig, J("missing"), 0), 0);
    // A null object handle removes the name.
    EXPECT_EQ(Call(as, "setAssocDatanative", kSetAssocSig, J("note"), J("thing"), 0, nullptr), 0);
    EXPECT_EQ(Call(as, "getAssocDatanative", kGetAssocSig, J("note"), 0), 0);
  }
}

// Java code holding the domain's root group (bound to the domain's key)
// reaches the store through the same associations as native code: a plain
// name is written through, the domain's settings are not.
TEST_F(PrincipalBridge, AssociationsKeepOffTheDomainSettings) {
  ITQBuffer* one = TQCreateBuffer();
  ASSERT_EQ(one->Alloc(4), TQ_S_OK);
  const TQULONG value = 1;
  // Copied bytewise, so the buffer's address needs no cast or particular alignment.
  std::memcpy(one->GetAddress(), &value, 4);
  HCOM* number = Adopt(one);
  HCOM* text = Adopt(TQCreateBufferFromString("elsewhere"));
  // All three calls answer 0, including the two whose values never reach the key, so the status
  // cannot show the difference and the key has to be read.
  EXPECT_EQ(Call(root_, "setAssocDatanative", kSetAssocSig, J("Repository"), J("dword"), 0, number), 0);
  // Set in capitals and looked up as Backend below, so the pair covers a name that differs from
  // the setting only in letter case.
  EXPECT_EQ(Call(root_, "setAssocDatanative", kSetAssocSig, J("BACKEND"), J("string"), 0, text), 0);
  EXPECT_EQ(Call(root_, "setAssocDatanative", kSetAssocSig, J("Descrip"), J("string"), 0, text), 0);
  // The domain's own key, opened directly so that the check does not pass through the principal
  // objects being tested.
  tqjv::Ref<ITQGDSKey> key(env_.Key("Principal\\DB0"));
  ASSERT_TRUE(key);
  // Any failure to read counts as not stored, including a value too large for the 64 bytes;
  // "elsewhere" fits easily. The size is set again on each call because GetValue takes it by
  // pointer.
  auto stored = [&](const char* name) {
    unsigned char data[64];
    TQULONG type = 0, size = sizeof data;
    return key->GetValue(name, &type, data, &size) == TQ_S_OK;
  };
  EXPECT_FALSE(stored("Repository"));
  EXPECT_FALSE(stored("Backend"));
  EXPECT_TRUE(stored("Descrip"));
  // The domain is still held in the store: its users still log in.
  std::string pw = "alice-pw";
  TQComPtr<ITQCred> cred;
  // The password goes in as a pointer and a length, 8 bytes for "alice-pw", without its
  // terminator. It is a local string because the parameter is not const.
  EXPECT_EQ(env_.Authenticator()->Authenticate("DB0", 0, 0, "alice", reinterpret_cast<unsigned char*>(pw.data()),
                                               static_cast<TQULONG>(pw.size()), cred.put()),
            TQ_S_OK);
}

// The per-thread principal manager and the caller questions of CallerMgr.
TEST_F(PrincipalBridge, CallerFollowsThePrincipalStack) {
  HCOM* alice = Stored("alice", kJavaPrincipalUserClass);
  HCOM* staff = Stored("staff", kJavaPrincipalGroupClass);
  // The stack starts empty, so there is no current principal and the caller is in no group.
  EXPECT_EQ(Call(mgr_, "getPrincipalnative", kMgrGetSig), 0);
  EXPECT_FALSE(Static("isCallerInGroupnative", kInGroupSig, context_, J("staff")));

  // Fatal on failure, since everything below needs alice on the stack.
  ASSERT_EQ(Call(mgr_, "setPrincipalnative", kSetPrincipalSig, alice), 0);
  HCOM* top = Handle(mgr_, "getPrincipalnative", kMgrGetSig);
  ASSERT_NE(top, nullptr);
  EXPECT_STREQ(nmi::ClassName(nmi::ClassOf(top)), kJavaPrincipalUserClass);
  EXPECT_EQ(NameOf(top), "alice");
  // Reading the top did not pop it: alice is still the caller after getPrincipalnative.
  EXPECT_EQ(Text(Static("getCallerNamenative", kCallerNameSig, context_)), "alice");
  EXPECT_TRUE(Static("isCallerInGroupnative", kInGroupSig, context_, J("staff")));
  EXPECT_FALSE(Static("isCallerInGroupnative", kInGroupSig, context_, J("nobody")));
  EXPECT_FALSE(Static("isCallerInGroupnative", kInGroupSig, context_, nullptr));
  EXPECT_FALSE(Static("isCallerInGroupnative", kInGroupSig, nullptr, J("staff")));
  EXPECT_EQ(Static("getCallerNamenative", kCallerNameSig, nullptr), 0);
  // A context handle with an empty slot is answered like a null one.
  EXPECT_EQ(Static("getCallerNamenative", kCallerNameSig, New(nullptr)), 0);

  // Another thread has a stack of its own.
  bool otherInGroup = true;
  // Uses EE() inside the thread, because Static would run on the environment of the fixture's
  // thread. The flag starts as true, so only the call's own answer can make it false, and join
  // comes before the flag is read.
  std::thread([&] {
    otherInGroup = execute_java_static_method(EE(), FindClass(nullptr, kCallerClass, 1), "isCallerInGroupnative",
                                              kInGroupSig, context_, J("staff")) != 0;
  }).join();
  EXPECT_FALSE(otherInGroup);

  // A group pushed on top comes back in the user class.
  ASSERT_EQ(Call(mgr_, "setPrincipalnative", kSetPrincipalSig, staff), 0);
  HCOM* group = Handle(mgr_, "getPrincipalnative", kMgrGetSig);
  ASSERT_NE(group, nullptr);
  EXPECT_STREQ(nmi::ClassName(nmi::ClassOf(group)), kJavaPrincipalUserClass);
  EXPECT_EQ(Call(group, "getPrincipalTypenative", "()I"), 2);
  // The caller's name follows the top of the stack even when a group is there.
  EXPECT_EQ(Text(Static("getCallerNamenative", kCallerNameSig, context_)), "staff");

  // A null handle pops.
  EXPECT_EQ(Call(mgr_, "setPrincipalnative", kSetPrincipalSig, nullptr), 0);
  EXPECT_EQ(Text(Static("getCallerNamenative", kCallerNameSig, context_)), "alice");
  // The second pop, through an empty handle this time, matches the first push: alice goes and the
  // stack is empty again, as the next two checks confirm.
  EXPECT_EQ(Call(mgr_, "setPrincipalnative", kSetPrincipalSig, New(nullptr)), 0);
  EXPECT_EQ(Call(mgr_, "getPrincipalnative", kMgrGetSig), 0);
  EXPECT_FALSE(Static("isCallerInGroupnative", kInGroupSig, context_, J("staff")));
}

}  // namespace
