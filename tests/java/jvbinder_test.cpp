// The binder bridge over the real binder of a context bootstrapped from a
// temporary install root: which classes go to the Java binder, the warning
// a failed Java bind writes to the real event log, the native face of a
// component bound in Java (whose fake execute reads and writes its lists
// through libjvbase's natives), and the natives of com.zivezevivi.bind
// through their entry stubs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "installroot.h"
#include "java/bind/jvbinder_natives.h"
#include "java/types/jvtypes_natives.h"
#include "java/types/tqjvframe.h"
#include "java/util/jvbase_natives.h"
#include "javaboot.h"
#include "javakit.h"
#include "platform/commonrt/tqcommonrt.h"
#include "testsupport.h"
#include "tqadmin.h"
#include "tqbinder.h"
#include "tqbootstrap.h"
#include "tqcontext.h"
#include "tqeventlog.h"
#include "tqvallist.h"

namespace {

using HCOM = Hcom_zivezevivi_types_COM;
using nmi::Value;

// Classes registered in the test root; their libraries do not exist, so the
// native binder can only fail on them (with its own status).
const char kAgentText[] = "{A1B2C3D4-0001-11D1-A000-0000000000A1}";
// SetUp gives this class value 1000 only. With 1100 missing, the Java binder leaves it to the
// delegate, and a read of 1100 through bindDatanative gives null.
const char kHalfText[] = "{A1B2C3D4-0002-11D1-A000-0000000000A2}";
// Has no bind data and no loadable library, so a successful bind of this class can only have come
// from Java.
const char kPlainText[] = "{A1B2C3D4-0003-11D1-A000-0000000000A3}";
const char kCommentText[] = "{A1B2C3D4-0004-11D1-A000-0000000000A4}";
const char kComponentClass[] = "com/zivezevivi/test/Component";
const char kStrSig[] = "(Ljava/lang/String;)Ljava/lang/String;";

// A text that does not parse is recorded as a failure, but the test goes on with whatever g then
// holds.
GUID Guid(const char* text) {
  GUID g{};
  EXPECT_EQ(TQStringToGUID(text, &g), TQ_S_OK);
  return g;
}

// The braced form takes 38 characters and a terminator, so 64 bytes are enough. Tests compare the
// result directly with the constants above, so braces and upper-case digits matter.
std::string Text(const GUID& g) {
  char t[64];
  EXPECT_EQ(TQGUIDToString(g, t, sizeof t), TQ_S_OK);
  return t;
}

// The search resumes one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa".
std::size_t Count(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// An object that only counts; the tests release what they are handed.
class Thing : public TQObjectImpl<TQQI_STANDARD, ITQObject> {
 public:
  // Drops the count without deleting, because the tests keep these objects on the stack. The count
  // can therefore still be read after the last release.
  TQULONG Release() override { return DecrRefCount(); }
  TQULONG Refs() const { return GetRefCount(); }
};

// A binder module and module that record what they are given.
class RecordingModule : public TQObjectImpl<TQQI_STANDARD, ITQModuleBinder> {
 public:
  // Does not delete either: ModuleNatives keeps the module in a local variable.
  TQULONG Release() override { return DecrRefCount(); }
  TQSTATUS Init(ITQObject* o) override {
    ++inits;
    last = o;
    // Init and Uninit answer with different nonzero values, so a test can tell that the native
    // returned the status of the method it was meant to call.
    return 0x11u;
  }
  TQSTATUS Uninit(ITQObject* o) override {
    ++uninits;
    last = o;
    return 0x22u;
  }
  TQSTATUS SetClassSpace(unsigned char* name) override {
    // Null is recorded as a word of its own, so it cannot be mistaken for an empty name. Any other
    // name is read up to its terminator, which the caller must supply.
    space = name != nullptr ? reinterpret_cast<char*>(name) : "<null>";
    return TQ_S_OK;
  }
  // Hands out a pointer to the member array, not a copy. The length comes from length_ alone, so a
  // test can announce a longer name without changing the bytes.
  TQSTATUS GetClassSpace(unsigned char** name, TQULONG* length) override {
    *name = data;
    *length = length_;
    return TQ_S_OK;
  }
  TQSTATUS CreateBinder(ITQObject** out) override {
    *out = nullptr;
    return TQ_E_NOCLASS;
  }
  int inits = 0, uninits = 0;
  ITQObject* last = nullptr;
  std::string space;
  // The text fills 15 bytes and the rest are zero. A length_ of 20 therefore still lies within the
  // array.
  unsigned char data[20] = "the class space";
  TQULONG length_ = 15;
};

// What the fake Java side saw.
struct JavaSide {
  // The Java binder's bind.
  int binds = 0;
  GUID boundClass{};
  std::int32_t version = 0, flags = 0;
  // Starts as a pointer that is neither null nor valid, so a later comparison with null proves
  // that bind really stored its argument. The field third below uses the same trick.
  Hjava_lang_Object* outer = reinterpret_cast<Hjava_lang_Object*>(1);
  enum class Answer { component, null, raise } answer = Answer::component;
  // The component's execute.
  int executes = 0;
  // Arguments 0, 4, 5 and 6 of execute, in that order.
  std::vector<std::int32_t> ints;
  Hjava_lang_Object* third = reinterpret_cast<Hjava_lang_Object*>(1);
  Hjava_lang_Object* second = nullptr;
  Hjava_lang_Object* request = nullptr;
  // The native object behind the request, noted during the call because the component clears the
  // request before it returns.
  void* requestTarget = nullptr;
  std::string name, tag;
  bool raise = false;
};

// Fixture with a fake Java VM on one side and a real context, binder and event log on the other.
// NewBinder puts a Java binder in front of the real one, Bind sends a class through it, and side_
// shows whether and how Java was reached.
class BinderBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    DefineJavaClasses();
    static const tqjv::NativeDecl natives[] = {
        TQJV_NATIVE_DECLS(JVBINDER_NATIVES) TQJV_NATIVE_DECLS(JVBASE_NATIVES) TQJV_NATIVE_DECLS(JVTYPES_NATIVES)};
    vm_.Declare(natives);
    for (const char* lib : {"jvtypes", "jvbase", "jvbinder"}) ASSERT_TRUE(vm_.LoadLibrary(lib)) << lib;

    auto classes = tqtest::RuntimeClasses();
    for (auto& c : tqtest::ClassesNamed({"Module NLS Basic", "Module EventLog Basic"})) classes.push_back(c);
    for (const char* c : {kAgentText, kHalfText, kPlainText, kCommentText}) {
      // The library name matches no file, so a class that reaches the delegate comes back with
      // TQ_E_BIND_NOLIBRARY. That status tells the tests which way a bind went.
      classes.push_back({c, std::string("Test ") + c, "nosuchagent"});
    }
    std::vector<std::string> none;
    root_ = std::make_unique<tqtest::TempInstallRoot>(classes, &none);
    ASSERT_TRUE(root_->Ok());
    root_->Use();
    // Boot output is captured and dropped. The capture has to end before Bind starts its own,
    // since only one stdout capture can be active at a time.
    testing::internal::CaptureStdout();
    ctx_.reset(tqtest::BootContext("4.0\\CCS0", "1", tqtest::LibPath("binder").c_str()));
    testing::internal::GetCapturedStdout();
    ASSERT_NE(ctx_.get(), nullptr);
    ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQBinder", binder_.put()), TQ_S_OK);
    // The module is loaded first, then the log is fetched from the context and handed to the
    // binder. FailedJavaBindIsLoggedNotDelegated depends on this, as it looks for the warning in
    // captured stdout.
    ASSERT_EQ(TQContextLoadModule(ctx_.get(), CLSID_TQEventLog, 0, 0, logModule_.put()), TQ_S_OK);
    TQComPtr<ITQEventLog> log;
    ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQEventLog", log.put()), TQ_S_OK);
    ASSERT_EQ(binder_->SetEventLog(log.get()), TQ_S_OK);

    // The bind data that mark Java classes.
    SetData(kAgentText, 1000, "x");
    // A kJavaBinderJClass binder goes to Java only if values 1000 and 1100 both exist and neither
    // begins with ';'. "x" with "y" qualifies; the other classes marked below each break one part
    // of the rule.
    SetData(kAgentText, 1100, "y");
    SetData(kHalfText, 1000, "x");
    SetData(kCommentText, 1000, ";java");
    SetData(kCommentText, 1100, "y");
    SetData(Text(CLSID_TQMalloc_Basic).c_str(), 1000, "x");
    SetData(Text(CLSID_TQMalloc_Basic).c_str(), 1100, ";x");
  }

  // Also runs when SetUp stopped at a failed assertion, hence the checks for null. The order
  // matters: Java wrappers let go of their native objects first, then the binder and the log
  // module are released, then the context's log entry is set to null, and the context goes last.
  void TearDown() override {
    // Java objects hold their native objects until they are cleared.
    for (Hjava_lang_Object* h : held_) {
      // Entries can be null, because Held also stores the result of a native that failed.
      if (h != nullptr) execute_java_dynamic_method(ee_, h, "COMClear", "()I");
    }
    binder_.reset();
    if (ctx_) {
      logModule_.reset();
      ctx_->SetObject("IID_ITQEventLog", 0, 0, 0, nullptr, nullptr, nullptr, 0);
      ctx_.reset();
    }
  }

  // A failed assertion here returns only from this helper. SetUp carries on with its next line,
  // but the test body is skipped because the failure is fatal.
  void SetData(const char* clsid, TQULONG code, const char* value) {
    auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(value));
    // The terminator is part of the stored value, so "x" is written with length 2.
    // BindAndBindDataNatives sees the same length when it reads "y" back.
    TQULONG length = static_cast<TQULONG>(std::strlen(value) + 1);
    ASSERT_EQ(binder_->BindData(Guid(clsid), TQBIND_VERSION_1_0, TQBIND_DATA_WRITE, code, nullptr, &data, &length),
              TQ_S_OK);
  }

  void DefineJavaClasses() {
    // The fake methods share ownership of the record, so it lives as long as any class that can
    // still write to it.
    auto side = side_;
    auto bind = [side](execenv* ee, Hjava_lang_Object*, std::span<const Value> a) {
      ++side->binds;
      // The returned GUID belongs to the caller, so the unique_ptr deletes it. On null, boundClass
      // keeps its former value.
      std::unique_ptr<GUID> g(TQJavaGetGUID(reinterpret_cast<Hcom_zivezevivi_types_GUID*>(a[0].l)));
      if (g) side->boundClass = *g;
      side->version = a[1].i;
      side->flags = a[2].i;
      side->outer = a[3].l;
      // The failing answers come after the arguments are recorded, so binds counts failed calls
      // too.
      if (side->answer == JavaSide::Answer::raise) return tqtest::Raise(ee, "java/lang/IllegalStateException");
      if (side->answer == JavaSide::Answer::null) return nmi::Ref(nullptr);
      return nmi::Ref(nmi::NewObject(kComponentClass));
    };
    // Both binder classes get the same bind and write to the same record, so binds does not tell
    // which of them was asked.
    for (const char* cls : {kJavaBinderJClass, kJavaBinderServletClass}) {
      ASSERT_NE(nmi::ClassBuilder(cls, kTQJavaCOMClass)
                    .Data<Classcom_zivezevivi_bind_BinderJ>()
                    .Virtual("bind", kJavaBindSig, bind)
                    .Define(),
                nullptr);
    }
    // The component: reads "name" and the servlet tag from its input list,
    // writes "answer" into its output list, all through libjvbase.
    ASSERT_NE(nmi::ClassBuilder(kComponentClass)
                  .Virtual("execute", kJavaExecuteSig,
                           [side](execenv* ee, Hjava_lang_Object*, std::span<const Value> a) {
                             // Argument positions: 0 is a number, 1 the input list, 2 the output
                             // list, 3 an object, 4 to 6 numbers, 7 an object and 8 the request,
                             // which may be null.
                             ++side->executes;
                             side->ints = {a[0].i, a[4].i, a[5].i, a[6].i};
                             side->third = a[3].l;
                             side->second = a[7].l;
                             side->request = a[8].l;
                             side->requestTarget =
                                 a[8].l != nullptr ? tqtest::PUnkTarget(reinterpret_cast<HCOM*>(a[8].l)) : nullptr;
                             // Looks the key up through the list's own native and turns a null
                             // result into "<null>", so a missing key differs from an empty value.
                             auto str = [ee](Hjava_lang_Object* list, const char* key) {
                               auto* s = reinterpret_cast<Hjava_lang_String*>(execute_java_dynamic_method(
                                   ee, list, "getValStringnative", kStrSig, TQMakeJavaString(key)));
                               return s != nullptr ? std::string(makeCString(s)) : std::string("<null>");
                             };
                             side->name = str(a[1].l, "name");
                             side->tag = str(a[1].l, "IS_SERVLET_REQUEST");
                             execute_java_dynamic_method(ee, a[2].l, "setValStringnative",
                                                         "(Ljava/lang/String;Ljava/lang/String;)I",
                                                         TQMakeJavaString("answer"), TQMakeJavaString("42"));
                             // Done with the native lists and request.
                             for (int i : {1, 2, 8}) {
                               // Clearing drops the native references held by the wrappers.
                               // Without it the request's count would not be back at its starting
                               // value when the test compares it.
                               if (a[i].l != nullptr) execute_java_dynamic_method(ee, a[i].l, "COMClear", "()I");
                             }
                             // Raised only after the lists and the request are cleared, so the
                             // failure test leaves no references behind in them.
                             if (side->raise) return tqtest::Raise(ee, "java/lang/RuntimeException");
                             return nmi::Int(7);
                           })
                  .Define(),
              nullptr);
    // COMSet of the handle classes stores the handle it is given.
    nmi::Method comSet = [](execenv*, Hjava_lang_Object* self, std::span<const Value> a) {
      static_cast<Classcom_zivezevivi_types_COM*>(self->obj)->pUnk = a[0].i;
      return nmi::Int(0);
    };
    ASSERT_NE(nmi::ClassBuilder(kJavaRequestClass, kTQJavaCOMClass).Data<Classcom_zivezevivi_types_COM>().Define(),
              nullptr);
    for (const char* cls : {kJavaValListClass, kJavaRequestClass}) {
      ASSERT_TRUE(nmi::AddMethod(FindClass(nullptr, cls, 1), "COMSet", "(I)I", comSet));
    }
    // The holders; the class-space holder comes with a byte[16].
    ASSERT_NE(nmi::ClassBuilder(kJavaBindDataHolder).Data<Classcom_zivezevivi_types_bindDataIBinder>().Define(),
              nullptr);
    // The 16 bytes set the limit that ModuleNatives tests: a name of 15 is copied in, while for
    // one of 20 the array stays as allocated.
    ASSERT_NE(
        nmi::ClassBuilder(kJavaClassSpaceHolder)
            .Data<Classcom_zivezevivi_types_getClassSpaceIModuleBinder>()
            .Constructor("()",
                         [](execenv*, Hjava_lang_Object* self, std::span<const Value>) {
                           static_cast<Classcom_zivezevivi_types_getClassSpaceIModuleBinder*>(self->obj)->data =
                               reinterpret_cast<HArrayOfByte*>(ArrayAlloc(T_BYTE, 16));
                           return nmi::Void();
                         })
            .Define(),
        nullptr);
  }

  // A new COM wrapper of p, cleared when the test ends.
  HCOM* Wrap(IUnknown* p, const char* cls = kTQJavaCOMClass) { return Held(tqtest::NewCOM(p, cls)); }
  // Registers a Java object for COMClear in TearDown and returns it unchanged, so a call can be
  // wrapped in place. Do not use it for wrappers of a test's local objects, which are gone by
  // then.
  template <class H>
  H* Held(H* h) {
    held_.push_back(h);
    return h;
  }

  // A new Java binder of the class, made through initCoreInt with the
  // delegate (null: none), and its native binder.
  ITQBinder* NewBinder(const char* cls, ITQObject* delegate) {
    auto* self = reinterpret_cast<Hcom_zivezevivi_bind_BinderJ*>(nmi::NewObject(cls));
    // Set before initCoreInt and remembered in fourth_, because the component later receives this
    // very object as argument 7 of execute.
    unhand(self)->fourth = nmi::NewObject("java/lang/Object");
    fourth_ = unhand(self)->fourth;
    HCOM* d = delegate != nullptr ? Wrap(delegate) : nullptr;
    held_.push_back(self);
    execute_java_dynamic_method(ee_, self, "initCoreInt", "(Lcom/zivezevivi/types/COM;)V", d);
    EXPECT_FALSE(exceptionOccurred(ee_));
    // Holds only the binder made last; another call of NewBinder replaces it. The interface
    // returned below carries a reference that the tests put into a tqjv::Ref.
    javaBinder_ = self;
    ITQBinder* b = static_cast<ITQBinder*>(TQJavaGetInterface(self, IID_ITQBinder));
    EXPECT_NE(b, nullptr);
    return b;
  }

  // Bind of a class with output captured.
  TQSTATUS Bind(ITQBinder* b, const char* clsid, ITQObject** out) {
    // Only the bind itself is captured, so out_ holds the output of the latest call and nothing
    // from SetUp.
    testing::internal::CaptureStdout();
    TQSTATUS st = b->Bind(Guid(clsid), TQBIND_VERSION_1_0, 0, nullptr, out);
    out_ = testing::internal::GetCapturedStdout();
    return st;
  }

  // Declaration order counts here. The VM exists before EE() is called for ee_ and is destroyed
  // after all the other members, and the install root likewise outlives the context booted from
  // it.
  tqtest::JavaVM vm_;
  execenv* ee_ = EE();
  std::shared_ptr<JavaSide> side_ = std::make_shared<JavaSide>();
  std::unique_ptr<tqtest::TempInstallRoot> root_;
  TQComPtr<ITQContext> ctx_;
  TQComPtr<ITQBinder> binder_;
  TQComPtr<ITQObject> logModule_;
  Hcom_zivezevivi_bind_BinderJ* javaBinder_ = nullptr;
  Hjava_lang_Object* fourth_ = nullptr;
  std::string out_;
  std::vector<Hjava_lang_Object*> held_;
};

TEST_F(BinderBridge, ClassesNotMarkedForJavaGoToTheDelegate) {
  tqjv::Ref<ITQBinder> b(NewBinder(kJavaBinderJClass, binder_.get()));
  // 1000 "x" with 1100 ";x": the native class is bound by the delegate.
  tqjv::Ref<ITQObject> o;
  ASSERT_EQ(Bind(b.get(), Text(CLSID_TQMalloc_Basic).c_str(), o.put()), TQ_S_OK);
  TQComPtr<ITQMalloc> m;
  ASSERT_EQ(o->QueryInterface(IID_ITQMalloc, m.put_void()), TQ_S_OK);
  // Value 1100 missing, 1000 beginning with ';', no values: the delegate's
  // own answer for a class without a library.
  for (const char* c : {kHalfText, kCommentText, kPlainText}) {
    SCOPED_TRACE(c);
    tqjv::Ref<ITQObject> none;
    EXPECT_EQ(Bind(b.get(), c, none.put()), TQ_E_BIND_NOLIBRARY);
    EXPECT_FALSE(none);
  }
  // Covers all four binds above: the allocator that succeeded and the three classes that failed.
  EXPECT_EQ(side_->binds, 0);
  EXPECT_EQ(b->Bind(Guid(kAgentText), TQBIND_VERSION_1_0, 0, nullptr, nullptr), TQ_E_POINTER);
}

TEST_F(BinderBridge, JavaClassIsBoundInJava) {
  tqjv::Ref<ITQBinder> b(NewBinder(kJavaBinderJClass, binder_.get()));
  tqjv::Ref<ITQObject> o;
  ASSERT_EQ(Bind(b.get(), kAgentText, o.put()), TQ_S_OK);
  EXPECT_EQ(side_->binds, 1);
  EXPECT_EQ(Text(side_->boundClass), kAgentText);
  // TQBIND_VERSION_1_0 as it arrives in Java, as a plain int.
  EXPECT_EQ(side_->version, 0x10000);
  EXPECT_EQ(side_->flags, 0);
  EXPECT_EQ(side_->outer, nullptr);
  TQComPtr<ITQExec> exec;
  ASSERT_EQ(o->QueryInterface(IID_ITQExec, exec.put_void()), TQ_S_OK);
  void* p = nullptr;
  // The native face of a component offers ITQExec but does not pass itself off as a binder.
  EXPECT_EQ(o->QueryInterface(IID_ITQBinder, &p), TQ_E_NOINTERFACE);
  EXPECT_EQ(o->QueryInterface(IID_ITQExec, nullptr), TQ_E_POINTER);
  EXPECT_EQ(out_.find("Could not bind"), std::string::npos);
}

// A Java bind that gives null or raises: the warning in the event log, the
// status 0x80240011, and the delegate is not asked (it would have logged
// its own failure, naming the class again).
TEST_F(BinderBridge, FailedJavaBindIsLoggedNotDelegated) {
  for (const char* cls : {kJavaBinderJClass, kJavaBinderServletClass}) {
    for (auto answer : {JavaSide::Answer::null, JavaSide::Answer::raise}) {
      SCOPED_TRACE(std::string(cls) + (answer == JavaSide::Answer::null ? " null" : " raise"));
      side_->answer = answer;
      tqjv::Ref<ITQBinder> b(NewBinder(cls, binder_.get()));
      tqjv::Ref<ITQObject> o;
      EXPECT_EQ(Bind(b.get(), kAgentText, o.put()), TQ_E_NOCLASS);
      EXPECT_FALSE(o);
      EXPECT_FALSE(exceptionOccurred(ee_));
      EXPECT_NE(out_.find(std::string("Could not bind to Agent ") + kAgentText), std::string::npos) << out_;
      // Lowered so that the check does not depend on how the log writes the level.
      std::string lower = out_;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      EXPECT_NE(lower.find("warning"), std::string::npos) << out_;
      // A second mention of the class would be the delegate's own failure, so exactly one shows
      // that it was not asked.
      EXPECT_EQ(Count(out_, kAgentText), 1u) << out_;
      // The delegate is untouched: still the binder's.
      tqjv::Ref<ITQObject> d;
      ASSERT_EQ(b->GetBinder(d.put()), TQ_S_OK);
      // Both sides are taken to ITQObject before the comparison, since pointers to different bases
      // of one object need not be equal.
      EXPECT_EQ(static_cast<void*>(d.get()), static_cast<void*>(static_cast<ITQObject*>(binder_.get())));
    }
  }
}

TEST_F(BinderBridge, WithoutDelegateNothingIsBound) {
  for (const char* cls : {kJavaBinderJClass, kJavaBinderServletClass}) {
    SCOPED_TRACE(cls);
    tqjv::Ref<ITQBinder> b(NewBinder(cls, nullptr));
    tqjv::Ref<ITQObject> o;
    EXPECT_EQ(Bind(b.get(), kAgentText, o.put()), TQ_E_NOCLASS);
    EXPECT_FALSE(o);
    unsigned char* data = nullptr;
    TQULONG length = 0;
    EXPECT_EQ(b->BindData(Guid(kAgentText), TQBIND_VERSION_1_0, 0, 1000, nullptr, &data, &length), TQ_E_NOCLASS);
    tqjv::Ref<ITQObject> d;
    EXPECT_EQ(b->GetBinder(d.put()), TQ_S_OK);
    EXPECT_FALSE(d);
  }
  // Holds for the servlet binder as well: without a delegate it does not ask Java, although it
  // needs no marks to do so.
  EXPECT_EQ(side_->binds, 0);
}

// The servlet binder asks Java for every class, marked or not.
TEST_F(BinderBridge, ServletBinderAsksJavaFirst) {
  tqjv::Ref<ITQBinder> b(NewBinder(kJavaBinderServletClass, binder_.get()));
  tqjv::Ref<ITQObject> o;
  ASSERT_EQ(Bind(b.get(), kPlainText, o.put()), TQ_S_OK);
  EXPECT_EQ(Text(side_->boundClass), kPlainText);
  TQComPtr<ITQExec> exec;
  ASSERT_EQ(o->QueryInterface(IID_ITQExec, exec.put_void()), TQ_S_OK);
}

TEST_F(BinderBridge, DelegateAndBinderClient) {
  tqjv::Ref<ITQBinder> b(NewBinder(kJavaBinderJClass, nullptr));
  tqjv::Ref<ITQBinderClient> client;
  ASSERT_EQ(b->QueryInterface(IID_ITQBinderClient, reinterpret_cast<void**>(client.put())), TQ_S_OK);
  ASSERT_EQ(client->SetObject(binder_.get()), TQ_S_OK);
  tqjv::Ref<ITQObject> d;
  ASSERT_EQ(client->GetObject(d.put()), TQ_S_OK);
  EXPECT_EQ(static_cast<void*>(d.get()), static_cast<void*>(static_cast<ITQObject*>(binder_.get())));
  EXPECT_EQ(client->GetObject(nullptr), TQ_E_POINTER);
  // The client answers for its binder.
  tqjv::Ref<ITQBinder> same;
  ASSERT_EQ(client->QueryInterface(IID_ITQBinder, reinterpret_cast<void**>(same.put())), TQ_S_OK);
  EXPECT_EQ(same.get(), b.get());

  // An object without ITQBinder: the query's status, the delegate stays.
  Thing thing;
  // SetBinder queries the new object before it gives up the old delegate, so a refused object
  // changes nothing. Null is accepted, though, and removes the delegate.
  EXPECT_EQ(b->SetBinder(thing.AsObject()), TQ_E_NOINTERFACE);
  ASSERT_EQ(b->GetBinder(d.put()), TQ_S_OK);
  EXPECT_TRUE(d);
  EXPECT_EQ(b->GetBinder(nullptr), TQ_E_POINTER);
  EXPECT_EQ(b->SetBinder(nullptr), TQ_S_OK);
  ASSERT_EQ(b->GetBinder(d.put()), TQ_S_OK);
  EXPECT_FALSE(d);

  void* p = nullptr;
  EXPECT_EQ(b->QueryInterface(IID_ITQExec, &p), TQ_E_NOINTERFACE);
  EXPECT_EQ(b->QueryInterface(IID_ITQBinder, nullptr), TQ_E_POINTER);
}

// Adds a component bound in Java and a pair of native lists. The input list starts with the
// servlet tag and a name, so each test can see what the call removed and what it passed on.
class ExecBridge : public BinderBridge {
 protected:
  void SetUp() override {
    BinderBridge::SetUp();
    // A failed assertion in the base SetUp returns only from there. Without this check the lines
    // below would work with a binder that was not set up.
    if (HasFatalFailure()) return;
    binderJ_ = tqjv::Ref<ITQBinder>(NewBinder(kJavaBinderJClass, binder_.get()));
    tqjv::Ref<ITQObject> o;
    ASSERT_EQ(Bind(binderJ_.get(), kAgentText, o.put()), TQ_S_OK);
    ASSERT_EQ(o->QueryInterface(IID_ITQExec, reinterpret_cast<void**>(exec_.put())), TQ_S_OK);
    in_ = tqjv::Ref<ITQValList>(TQCreateValList());
    out_list_ = tqjv::Ref<ITQValList>(TQCreateValList());
    ASSERT_EQ(in_->SetValString(const_cast<char*>("IS_SERVLET_REQUEST"), const_cast<char*>("1")), TQ_S_OK);
    ASSERT_EQ(in_->SetValString(const_cast<char*>("name"), const_cast<char*>("value")), TQ_S_OK);
  }
  TQSTATUS Execute(ITQObject* context, ITQObject* request) {
    // The numbers 3, 9, 5 and 6 all differ, so the recorded ints show which of them reach Java and
    // in which position.
    return exec_->Execute(3, in_.get(), out_list_.get(), nullptr, 9, 5, 6, context, request);
  }
  bool HasTag() {
    tagTQVAL v{};
    // Only the status matters; the value itself is ignored.
    bool has = in_->GetValByRef(const_cast<char*>("IS_SERVLET_REQUEST"), &v) == TQ_S_OK;
    return has;
  }

  // These members are destroyed after TearDown has released the context, but before the VM in the
  // base class.
  tqjv::Ref<ITQBinder> binderJ_;
  tqjv::Ref<ITQExec> exec_;
  tqjv::Ref<ITQValList> in_, out_list_;
};

TEST_F(ExecBridge, ExecuteHandsTheListsToTheComponent) {
  Thing request;
  // Taken before the call, so the later comparison shows that neither the wrapper nor the bridge
  // kept a reference.
  const TQULONG before = request.Refs();
  EXPECT_EQ(Execute(ctx_.get(), request.AsObject()), 7u);
  EXPECT_FALSE(HasTag());
  EXPECT_EQ(side_->executes, 1);
  EXPECT_EQ(side_->name, "value");
  // The tag is already gone when the component looks, so the bridge removes it before calling Java
  // and not afterwards.
  EXPECT_EQ(side_->tag, "<null>");
  // Of the numbers passed, 3 and 9 arrive as arguments 0 and 4. The 5 and 6 are not passed on:
  // Java gets 0 for both.
  EXPECT_EQ(side_->ints, (std::vector<std::int32_t>{3, 9, 0, 0}));
  EXPECT_EQ(side_->third, nullptr);
  EXPECT_EQ(side_->second, fourth_);
  ASSERT_NE(side_->request, nullptr);
  EXPECT_TRUE(nmi::IsInstanceOf(side_->request, kJavaRequestClass));
  EXPECT_EQ(side_->requestTarget, static_cast<void*>(request.AsObject()));
  EXPECT_EQ(request.Refs(), before);  // the Java request held it until the component cleared it
  char* answer = TQGetValListString(out_list_.get(), const_cast<char*>("answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_STREQ(answer, "42");

  // Without a request the component gets null.
  EXPECT_EQ(Execute(ctx_.get(), nullptr), 7u);
  // The first call already took the tag out of in_, so this run also shows that a list without a
  // tag is executed normally.
  EXPECT_EQ(side_->request, nullptr);
}

TEST_F(ExecBridge, TagIsRemovedEvenWhenJavaFails) {
  side_->raise = true;
  EXPECT_EQ(Execute(ctx_.get(), nullptr), TQ_E_FAIL);
  // The bridge turns the Java exception into TQ_E_FAIL and clears it, so none is left pending for
  // the next call into Java.
  EXPECT_FALSE(exceptionOccurred(ee_));
  EXPECT_FALSE(HasTag());
  EXPECT_EQ(side_->executes, 1);
}

TEST_F(ExecBridge, MissingArgumentsTouchNothing) {
  EXPECT_EQ(Execute(nullptr, nullptr), TQ_E_NOCLASS);
  EXPECT_EQ(exec_->Execute(3, nullptr, out_list_.get(), nullptr, 0, 0, 0, ctx_.get(), nullptr), TQ_E_NOCLASS);
  EXPECT_EQ(exec_->Execute(3, in_.get(), nullptr, nullptr, 0, 0, 0, ctx_.get(), nullptr), TQ_E_NOCLASS);
  // The arguments are checked before the tag is removed, so a refused call leaves the input list
  // as it was.
  EXPECT_TRUE(HasTag());
  EXPECT_EQ(side_->executes, 0);
}

// ---- Natives through their stubs -----------------------------------------------

TEST_F(BinderBridge, BindAndBindDataNatives) {
  HCOM* b = Wrap(binder_.get(), "com/zivezevivi/bind/Binder");
  const char* bindSig = "(Lcom/zivezevivi/types/GUID;IILcom/zivezevivi/types/COM;)Lcom/zivezevivi/types/COM;";
  // Captures b by reference, as data does below. When b is reassigned further down, later calls go
  // to the new receiver.
  auto bind = [&](const GUID& g) {
    return reinterpret_cast<HCOM*>(
        execute_java_dynamic_method(ee_, b, "bindnative", bindSig, TQMakeJavaGUID(&g), 0x10000, 0, nullptr));
  };
  HCOM* allocator = Held(bind(CLSID_TQMalloc_Basic));
  ASSERT_NE(allocator, nullptr);
  EXPECT_NE(tqtest::PUnkTarget(allocator), nullptr);
  EXPECT_EQ(bind(Guid(kPlainText)), nullptr);
  // A null GUID gives a null result, just like a class that cannot be bound.
  EXPECT_EQ(execute_java_dynamic_method(ee_, b, "bindnative", bindSig, nullptr, 0x10000, 0, nullptr), 0);

  const char* dataSig =
      "(Lcom/zivezevivi/types/GUID;IIILcom/zivezevivi/types/COM;)Lcom/zivezevivi/types/bindDataIBinder;";
  auto data = [&](const GUID& g, std::int32_t code) {
    return reinterpret_cast<Hjava_lang_Object*>(execute_java_dynamic_method(
        ee_, b, "bindDatanative", dataSig, TQMakeJavaGUID(&g), 0x10000, 0, code, nullptr));
  };
  Hjava_lang_Object* h = data(Guid(kAgentText), 1100);
  ASSERT_NE(h, nullptr);
  auto* holder = static_cast<Classcom_zivezevivi_types_bindDataIBinder*>(h->obj);
  ASSERT_NE(holder->data, nullptr);
  // Two bytes are compared, 'y' and its terminator, because the stored length of 2 includes the
  // terminator.
  EXPECT_EQ(std::string(unhand(holder->data)->body, obj_length(holder->data)),
            std::string("y\0", static_cast<std::size_t>(holder->length)));
  EXPECT_EQ(obj_length(holder->data), holder->length);
  EXPECT_EQ(data(Guid(kHalfText), 1100), nullptr);

  // The same through a Java binder: its data are freed through the delegate.
  tqjv::Ref<ITQBinder> bj(NewBinder(kJavaBinderJClass, binder_.get()));
  // From here on data calls the Java binder, which has no values of its own and reads them from
  // its delegate.
  b = Wrap(bj.get(), "com/zivezevivi/bind/Binder");
  EXPECT_NE(data(Guid(kAgentText), 1000), nullptr);
}

TEST_F(BinderBridge, ModuleNatives) {
  RecordingModule fake;
  // Not passed to Held, because fake is destroyed when the test body ends and TearDown would then
  // release a dead object. The same goes for base below.
  HCOM* m = tqtest::NewCOM(fake.AsObject(), "com/zivezevivi/bind/BindModule");
  auto setSpace = [&](HCOM* self, HArrayOfByte* name) {
    return static_cast<TQSTATUS>(execute_java_dynamic_method(ee_, self, "setClassSpacenative", "([B)I", name));
  };
  // The module gets a terminated copy of exactly the array's bytes.
  EXPECT_EQ(setSpace(m, TQMakeJavaArrayOfByte("abcdef", 3)), TQ_S_OK);
  // The array was made from the first 3 of the 6 characters, so a "d" here would mean that the
  // copy ran past its end.
  EXPECT_EQ(fake.space, "abc");
  EXPECT_EQ(setSpace(m, nullptr), TQ_S_OK);
  EXPECT_EQ(fake.space, "<null>");

  auto getSpace = [&](HCOM* self) {
    return reinterpret_cast<Hjava_lang_Object*>(execute_java_dynamic_method(
        ee_, self, "getClassSpacenative", "()Lcom/zivezevivi/types/getClassSpaceIModuleBinder;"));
  };
  Hjava_lang_Object* h = getSpace(m);
  ASSERT_NE(h, nullptr);
  auto* holder = static_cast<Classcom_zivezevivi_types_getClassSpaceIModuleBinder*>(h->obj);
  EXPECT_EQ(holder->length, 15);
  EXPECT_EQ(std::string(unhand(holder->data)->body, 15), "the class space");
  // Longer than the holder's array: only the length is given.
  fake.length_ = 20;
  holder = static_cast<Classcom_zivezevivi_types_getClassSpaceIModuleBinder*>(getSpace(m)->obj);
  EXPECT_EQ(holder->length, 20);
  // Each call makes a new holder, so the zeros come from its fresh array: none of the 20 announced
  // bytes were copied in part.
  EXPECT_EQ(std::string(unhand(holder->data)->body, 16), std::string(16, '\0'));

  // Init and Uninit with the context, nothing with an empty handle.
  HCOM* base = tqtest::NewCOM(fake.AsObject(), "com/zivezevivi/bind/BinderBase");
  HCOM* ctx = Wrap(ctx_.get());
  const char* sig = "(Lcom/zivezevivi/types/COM;)I";
  EXPECT_EQ(execute_java_dynamic_method(ee_, base, "initnative", sig, ctx), 0x11);
  EXPECT_EQ(fake.last, static_cast<ITQObject*>(ctx_.get()));
  EXPECT_EQ(execute_java_dynamic_method(ee_, base, "uninitnative", sig, ctx), 0x22);
  HCOM* empty = Wrap(nullptr);
  // The wrapper exists but holds no native object. The native answers 0 without calling Init, so
  // inits stays at the 1 from the call with the context.
  EXPECT_EQ(execute_java_dynamic_method(ee_, base, "initnative", sig, empty), 0);
  EXPECT_EQ(fake.inits, 1);

  // The real binder module: only an empty class space, none to read, and
  // new binders.
  tqjv::Ref<ITQObject> realModule;
  ASSERT_EQ(binder_->Bind(CLSID_TQModuleBinder_Basic, TQBIND_VERSION_1_0, 0, nullptr, realModule.put()), TQ_S_OK);
  HCOM* real = Wrap(realModule.get(), "com/zivezevivi/bind/BindModule");
  EXPECT_EQ(setSpace(real, TQMakeJavaArrayOfByte("", 0)), TQ_S_OK);
  EXPECT_EQ(setSpace(real, TQMakeJavaArrayOfByte("space", 5)), TQ_E_BIND_CLASSSPACE);
  EXPECT_EQ(getSpace(real), nullptr);
  auto* created = Held(reinterpret_cast<HCOM*>(
      execute_java_dynamic_method(ee_, real, "createBindernative", "()Lcom/zivezevivi/types/COM;")));
  ASSERT_NE(created, nullptr);
  tqjv::Ref<ITQBinder> nb(static_cast<ITQBinder*>(TQJavaGetInterface(created, IID_ITQBinder)));
  EXPECT_TRUE(nb);
}

TEST_F(BinderBridge, ClientNatives) {
  tqjv::Ref<ITQBinder> bj(NewBinder(kJavaBinderJClass, nullptr));
  const char* setSig = "(Lcom/zivezevivi/types/COM;)I";
  const char* getSig = "()Lcom/zivezevivi/types/COM;";
  // The Java binder's binder client sets its delegate.
  HCOM* bc = Wrap(bj.get(), "com/zivezevivi/bind/BinderBC");
  EXPECT_EQ(execute_java_dynamic_method(ee_, bc, "setObjectnative", setSig, Wrap(binder_.get())), 0);
  auto* got = Held(reinterpret_cast<HCOM*>(execute_java_dynamic_method(ee_, bc, "getObjectnative", getSig)));
  ASSERT_NE(got, nullptr);
  tqjv::Ref<ITQBinder> d(static_cast<ITQBinder*>(TQJavaGetInterface(got, IID_ITQBinder)));
  // The same pointer comes back, so the client passes on the delegate itself and not a wrapper
  // around it.
  EXPECT_EQ(d.get(), binder_.get());

  // The real binder's event-log and allocator clients.
  HCOM* elc = Wrap(binder_.get(), "com/zivezevivi/bind/BinderELC");
  // The Java class of the receiver decides which client is asked for. The same native binder thus
  // gives its event log through BinderELC and its allocator through BinderMC.
  got = Held(reinterpret_cast<HCOM*>(execute_java_dynamic_method(ee_, elc, "getObjectnative", getSig)));
  ASSERT_NE(got, nullptr);
  tqjv::Ref<ITQEventLog> log(static_cast<ITQEventLog*>(TQJavaGetInterface(got, IID_ITQEventLog)));
  EXPECT_TRUE(log);
  HCOM* mc = Wrap(binder_.get(), "com/zivezevivi/bind/BinderMC");
  got = Held(reinterpret_cast<HCOM*>(execute_java_dynamic_method(ee_, mc, "getObjectnative", getSig)));
  ASSERT_NE(got, nullptr);
  tqjv::Ref<ITQMalloc> m(static_cast<ITQMalloc*>(TQJavaGetInterface(got, IID_ITQMalloc)));
  EXPECT_TRUE(m);

  // A receiver without the client: 0 and null, nothing called.
  Thing thing;
  HCOM* none = tqtest::NewCOM(thing.AsObject(), "com/zivezevivi/bind/BinderELC");
  // A successful set returns 0 as well, so this status alone does not tell a caller that the
  // receiver lacks the client.
  EXPECT_EQ(execute_java_dynamic_method(ee_, none, "setObjectnative", setSig, nullptr), 0);
  EXPECT_EQ(execute_java_dynamic_method(ee_, none, "getObjectnative", getSig), 0);
}

// A second initCoreInt keeps the binder the object holds.
TEST_F(BinderBridge, InitCoreOnce) {
  tqjv::Ref<ITQBinder> b(NewBinder(kJavaBinderJClass, nullptr));
  // The handle is compared to show that no new native binder was made. The delegate, still null
  // below, shows that the second call's argument was ignored too.
  const std::int32_t before = tqtest::PUnk(javaBinder_);
  execute_java_dynamic_method(ee_, javaBinder_, "initCoreInt", "(Lcom/zivezevivi/types/COM;)V",
                              Wrap(binder_.get()));
  EXPECT_EQ(tqtest::PUnk(javaBinder_), before);
  tqjv::Ref<ITQObject> d;
  ASSERT_EQ(b->GetBinder(d.put()), TQ_S_OK);
  EXPECT_FALSE(d);
}

}  // namespace
