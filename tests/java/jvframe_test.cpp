// The bridge frame: its functions, the entry stubs a table generates, and the
// shape of natives, called through their stubs over a counting object.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <bit>

#include "java/types/tqjvframe.h"
#include "javakit.h"
#include "probe_natives.h"
#include "testsupport.h"

namespace {

using tqtest::CountingObject;
using tqtest::NewCOM;
using HCOM = Hcom_zivezevivi_types_COM;

// The entry stub names carry this same class path with underscores, as in
// Java_com_zivezevivi_test_Probe_pingnative_stub, so the two spellings have to change together.
constexpr const char* kProbe = "com/zivezevivi/test/Probe";

class FrameTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes GoogleTest skip the test body, so no test runs without the
  // library or the holder class that pairnative returns.
  void SetUp() override {
    // Static storage keeps the table valid after SetUp returns, for as long as the machine may
    // look at it.
    static const tqjv::NativeDecl natives[] = {TQJV_NATIVE_DECLS(PROBE_NATIVES)};
    vm_.Declare(natives);
    ASSERT_TRUE(vm_.LoadLibrary("jvprobe"));
    ASSERT_NE(nmi::ClassBuilder(kPairHolder).Data<ClassPairHolder>().Define(), nullptr);
  }

  // The result comes back as one machine word, which callers narrow or cast by the signature. The
  // check is an EXPECT because GoogleTest's ASSERT macros need a function returning void; a
  // pending exception therefore fails the test but the word is still returned.
  std::intptr_t Call(HCOM* h, const char* name, const char* sig) {
    std::intptr_t r = execute_java_dynamic_method(ee_, h, name, sig);
    EXPECT_FALSE(exceptionOccurred(ee_)) << name << ": " << nmi::PendingClass(ee_);
    return r;
  }
  HCOM* CallHandle(HCOM* h, const char* name, const char* sig) {
    return reinterpret_cast<HCOM*>(Call(h, name, sig));
  }

  // An entry stub of libjvprobe, as the machine binds it.
  static NmiStub Stub(const char* name) {
    // RTLD_NOLOAD gives a handle only when the library is already in the process, so this relies
    // on the LoadLibrary in SetUp and finds the very copy the machine uses.
    void* lib = dlopen(tqtest::LibPath("jvprobe").c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(lib, nullptr);
    auto stub = reinterpret_cast<NmiStub>(dlsym(lib, name));
    // This gives back only the reference that dlopen took. The stub pointer stays callable because
    // the load made in SetUp still keeps the library mapped.
    dlclose(lib);
    return stub;
  }

  // Members are initialized in declaration order, so the machine exists before EE() is asked for
  // the environment in ee_.
  tqtest::JavaVM vm_;
  execenv* ee_ = EE();
};

// Every native over a handle that holds no usable object returns 0 or null
// and calls nothing.
TEST_F(FrameTest, NoObjectOrNoInterfaceCallsNothing) {
  CountingObject noProbe;
  // The object is alive but refuses the probe interface. It still has a child, so a native that
  // went ahead anyway would show up in calls or in child.refs.
  noProbe.answersProbe = false;
  CountingObject child;
  noProbe.child = child.Unknown();
  ASSERT_NE(
      nmi::DefineClass("com/zivezevivi/test/EmptyProbe", kProbe, sizeof(Classcom_zivezevivi_types_COM), true),
      nullptr);
  struct Receiver {
    const char* what;
    HCOM* h;
  } receivers[] = {
      {"pUnk 0", NewCOM(nullptr, kProbe)},
      {"no instance data", static_cast<HCOM*>(nmi::NewObject("com/zivezevivi/test/EmptyProbe"))},
      {"no such interface", NewCOM(noProbe.Unknown(), kProbe)},
  };
  // Read after the receivers are built, because the third handle holds a reference of its own. Any
  // later difference is a reference that a native took and did not give back.
  const int refsBefore = noProbe.refs;
  // Also read after the receivers exist, so that only wrappers or holders made by the natives
  // could raise the count.
  const std::size_t objectsBefore = nmi::ObjectCount();
  for (const Receiver& r : receivers) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(Call(r.h, "pingnative", "(I)I"), 0);
    EXPECT_EQ(Call(r.h, "numbernative", "()I"), 0);
    EXPECT_EQ(Call(r.h, "isSetnative", "()Z"), 0);
    EXPECT_EQ(Call(r.h, "childnative", "()Lcom/zivezevivi/test/Probe;"), 0);
    EXPECT_EQ(Call(r.h, "childJavanative", "()Ljava/lang/Object;"), 0);
    EXPECT_EQ(Call(r.h, "pairnative", "()Lcom/zivezevivi/test/getPairIProbe;"), 0);
    Call(r.h, "touchnative", "()V");
    EXPECT_EQ(TQJavaGetInterface(r.h, tqtest::IID_ITQTestProbe), nullptr);
  }
  EXPECT_EQ(noProbe.calls, 0);
  EXPECT_EQ(noProbe.refs, refsBefore);
  // Just the reference the child started with: no wrapper was made around it.
  EXPECT_EQ(child.refs, 1);
  EXPECT_EQ(nmi::ObjectCount(), objectsBefore);
  // A null receiver, as a stub may see it.
  stack_item items[2] = {};
  // A stub returns the address just past its result. The int result overwrites the receiver in
  // items[0], so items + 1 comes back; items[1] held the int argument.
  EXPECT_EQ(Stub("Java_com_zivezevivi_test_Probe_pingnative_stub")(items, ee_), items + 1);
  EXPECT_EQ(items[0].i, 0);
  EXPECT_EQ(TQJavaGetInterface(nullptr, IID_IUnknown), nullptr);
}

TEST_F(FrameTest, StatusNumberAndFlagComeBackUnchanged) {
  CountingObject obj;
  obj.number = 6;
  HCOM* h = NewCOM(obj.Unknown(), kProbe);
  EXPECT_EQ(Call(h, "pingnative", "(I)I"), 0);
  obj.status = 0x80240002u;
  // The status travels as a Java int, and 0x80240002 is negative as one. Casting to 32 unsigned
  // bits drops whatever the wider word holds above it before the comparison.
  EXPECT_EQ(static_cast<std::uint32_t>(Call(h, "pingnative", "(I)I")), 0x80240002u);
  EXPECT_EQ(Call(h, "numbernative", "()I"), 6);
  EXPECT_EQ(Call(h, "isSetnative", "()Z"), 1);
  Call(h, "touchnative", "()V");
  // Two pings, one number, one flag and one touch.
  EXPECT_EQ(obj.calls, 5);
  EXPECT_EQ(obj.refs, 2);  // the test's and the handle's: every reference taken was given back

  CountingObject other;
  HCOM* o = NewCOM(other.Unknown(), kProbe);
  EXPECT_EQ(execute_java_dynamic_method(ee_, h, "relaynative", "(Lcom/zivezevivi/types/COM;I)I", o, 1), 0);
  EXPECT_EQ(other.calls, 1);
  // The COM argument is a real handle whose field is empty. The native answers with an
  // invalid-argument status, and the counts below show that the refusal keeps no reference on
  // either object.
  EXPECT_EQ(static_cast<std::uint32_t>(execute_java_dynamic_method(
                ee_, h, "relaynative", "(Lcom/zivezevivi/types/COM;I)I", NewCOM(nullptr, kProbe), 1)),
            TQ_E_INVALIDARG);
  EXPECT_EQ(other.refs, 2);
  EXPECT_EQ(obj.refs, 2);
}

TEST_F(FrameTest, WrapperHoldsExactlyOneNewReference) {
  CountingObject obj, child;
  obj.child = child.Unknown();
  HCOM* h = NewCOM(obj.Unknown(), kProbe);
  HCOM* w = CallHandle(h, "childnative", "()Lcom/zivezevivi/test/Probe;");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(nmi::IsInstanceOf(w, kProbe));
  // PUnk reads the raw field and PUnkTarget the object behind it. The wrapper must lead to the
  // child itself, through a field value different from the parent's.
  EXPECT_EQ(tqtest::PUnkTarget(w), child.Unknown());
  EXPECT_NE(tqtest::PUnk(w), tqtest::PUnk(h));
  // One reference is the test's and one the wrapper's. A third would mean the native kept the one
  // it received from the call as well.
  EXPECT_EQ(child.refs, 2);
  EXPECT_EQ(obj.refs, 2);

  obj.child = nullptr;
  // Read after h and w were made, so an unchanged count proves that a null child yields no empty
  // wrapper.
  std::size_t objects = nmi::ObjectCount();
  EXPECT_EQ(CallHandle(h, "childnative", "()Lcom/zivezevivi/test/Probe;"), nullptr);
  EXPECT_EQ(nmi::ObjectCount(), objects);
}

TEST_F(FrameTest, HolderOnlyOnSuccess) {
  CountingObject obj, child;
  obj.child = child.Unknown();
  obj.number = 42;
  HCOM* h = NewCOM(obj.Unknown(), kProbe);
  Hjava_lang_Object* holder =
      reinterpret_cast<Hjava_lang_Object*>(Call(h, "pairnative", "()Lcom/zivezevivi/test/getPairIProbe;"));
  ASSERT_NE(holder, nullptr);
  // The holder is a plain Java object, not a COM handle: its obj leads to the number and to a
  // separate wrapper, which owns the second reference on the child.
  auto* data = static_cast<ClassPairHolder*>(holder->obj);
  EXPECT_EQ(data->number, 42);
  ASSERT_NE(data->object, nullptr);
  EXPECT_EQ(tqtest::PUnkTarget(data->object), child.Unknown());
  EXPECT_EQ(child.refs, 2);

  obj.status = 0x8024000du;
  std::size_t objects = nmi::ObjectCount();
  EXPECT_EQ(Call(h, "pairnative", "()Lcom/zivezevivi/test/getPairIProbe;"), 0);
  EXPECT_EQ(nmi::ObjectCount(), objects);

  // A holder class without "()": null, nothing pending, nothing kept.
  obj.status = TQ_S_OK;
  // This replaces the holder class from SetUp with one that has only an "(I)" constructor. The
  // operation itself now succeeds, so the failure comes from making the holder, and the child the
  // operation handed out must still be released.
  nmi::ClassBuilder(kPairHolder)
      .Data<ClassPairHolder>()
      .Constructor("(I)", [](execenv*, Hjava_lang_Object*, std::span<const nmi::Value>) { return nmi::Void(); })
      .Define();
  EXPECT_EQ(Call(h, "pairnative", "()Lcom/zivezevivi/test/getPairIProbe;"), 0);
  // The first holder's wrapper still accounts for the second reference; neither failed call added
  // one.
  EXPECT_EQ(child.refs, 2);
  EXPECT_EQ(obj.refs, 2);
}

TEST_F(FrameTest, ConstructorCOM) {
  CountingObject obj;
  const std::size_t comSize = sizeof(Classcom_zivezevivi_types_COM);
  ASSERT_NE(nmi::ClassBuilder("com/zivezevivi/test/NoDefault", kTQJavaCOMClass)
                .Constructor("(I)",
                             [](execenv*, Hjava_lang_Object*, std::span<const nmi::Value>) { return nmi::Void(); })
                .Define(),
            nullptr);
  ASSERT_NE(nmi::ClassBuilder("com/zivezevivi/test/RaisingCOM", kTQJavaCOMClass)
                .Constructor("()",
                             [](execenv* ee, Hjava_lang_Object*, std::span<const nmi::Value>) {
                               return tqtest::Raise(ee, "java/lang/RuntimeException");
                             })
                .Define(),
            nullptr);
  ASSERT_NE(nmi::DefineClass("com/zivezevivi/test/EmptyCOM", kTQJavaCOMClass, comSize, true), nullptr);
  std::size_t objects = nmi::ObjectCount();
  // With a null object or a null class name nothing is constructed, which the unchanged object
  // count confirms.
  EXPECT_EQ(TQJavaConstructorCOM(kProbe, nullptr), nullptr);
  EXPECT_EQ(TQJavaConstructorCOM(nullptr, obj.Unknown()), nullptr);
  EXPECT_EQ(nmi::ObjectCount(), objects);

  struct Case {
    const char* cls;
    // Whether a handle is expected back. The next field says whether its pointer was filled in,
    // which costs exactly one reference; a handle can come back without that.
    bool object;
    bool set;
  } cases[] = {
      {"com/zivezevivi/test/NoDefault", false, false},
      {"com/zivezevivi/test/RaisingCOM", false, false},
      {"com/zivezevivi/test/Nowhere", false, false},
      {"com/zivezevivi/test/EmptyCOM", true, false},  // returned unset
      {"java/lang/Object", true, false},              // no handle field: unset
      {"com/zivezevivi/util/Buffer", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls);
    int before = obj.refs;
    HCOM* h = TQJavaConstructorCOM(c.cls, obj.Unknown());
    EXPECT_FALSE(exceptionOccurred(ee_));
    EXPECT_EQ(h != nullptr, c.object);
    // The object starts at 1 and stays there through the cases that fail or return an unset
    // handle. Only Buffer takes it to 2, so a reference taken too early and not returned would
    // show.
    EXPECT_EQ(obj.refs, before + (c.set ? 1 : 0));
    if (c.set) {
      EXPECT_EQ(tqtest::PUnkTarget(h), obj.Unknown());
    }
  }
}

TEST_F(FrameTest, ConstructorMakesHoldersAndClearsWhatRaises) {
  EXPECT_NE(TQJavaConstructor(kPairHolder), nullptr);
  EXPECT_EQ(TQJavaConstructor("com/zivezevivi/test/Nowhere"), nullptr);
  EXPECT_EQ(TQJavaConstructor(nullptr), nullptr);
  EXPECT_FALSE(exceptionOccurred(ee_));
}

TEST_F(FrameTest, JavaObjectOnlyThroughTheWrapperInterface) {
  CountingObject plain, java;
  Hjava_lang_Object* impl = nmi::NewObject(kProbe);
  // Setting javaHandle is what makes this object answer the wrapper interface; plain has none and
  // so yields null.
  java.javaHandle = impl;
  EXPECT_EQ(TQJavaGetJavaObject(plain.Unknown()), nullptr);
  EXPECT_EQ(plain.refs, 1);
  EXPECT_EQ(TQJavaGetJavaObject(java.Unknown()), impl);
  // The interface asked for during the lookup was released again, leaving the starting reference.
  EXPECT_EQ(java.refs, 1);
  EXPECT_EQ(TQJavaGetJavaObject(nullptr), nullptr);

  // Through a native: the existing object, no new one, no reference kept.
  CountingObject parent;
  parent.child = java.Unknown();
  HCOM* h = NewCOM(parent.Unknown(), kProbe);
  std::size_t objects = nmi::ObjectCount();
  EXPECT_EQ(reinterpret_cast<Hjava_lang_Object*>(Call(h, "childJavanative", "()Ljava/lang/Object;")), impl);
  EXPECT_EQ(nmi::ObjectCount(), objects);
  EXPECT_EQ(java.refs, 1);
  parent.child = plain.Unknown();
  EXPECT_EQ(Call(h, "childJavanative", "()Ljava/lang/Object;"), 0);
  EXPECT_EQ(plain.refs, 1);
}

TEST_F(FrameTest, ExceptionToStatusClearsThePendingException) {
  EXPECT_EQ(TQJavaExceptionToRC(), TQ_S_OK);
  // No environment is passed, yet the next line finds the exception pending in ee_: a null one
  // stands for the current environment.
  TQJavaSignalError(nullptr, "java/lang/IllegalStateException", "bad state");
  EXPECT_EQ(nmi::PendingClass(ee_), "java/lang/IllegalStateException");
  EXPECT_EQ(TQJavaExceptionToRC(), 0x8024000du);
  EXPECT_FALSE(exceptionOccurred(ee_));
  // The call before cleared the exception, so a second conversion reports success instead of the
  // old failure.
  EXPECT_EQ(TQJavaExceptionToRC(), TQ_S_OK);
}

TEST_F(FrameTest, DoubleResultsAreAssembledHighWordFirst) {
  tqtest::FakeClass c("com/zivezevivi/test/Doubles");
  c.Returning("dblVal", "()D", nmi::Double(-1234.5678e-9));
  ASSERT_NE(c.Define(), nullptr);
  tqtest::FakeClass r("com/zivezevivi/test/RaisingDoubles");
  r.Raising("dblVal", "()D");
  ASSERT_NE(r.Define(), nullptr);
  Hjava_lang_Object* d = nmi::NewObject("com/zivezevivi/test/Doubles");
  Hjava_lang_Object* e = nmi::NewObject("com/zivezevivi/test/RaisingDoubles");

  // A null environment is accepted here too.
  EXPECT_EQ(execute_double_java_dynamic_method(nullptr, d, "dblVal", "()D"), -1234.5678e-9);
  // A raising method gives 0.0 and leaves nothing pending, so the value alone cannot tell failure
  // from a true zero. The call count below shows that the method did run.
  EXPECT_EQ(execute_double_java_dynamic_method(ee_, e, "dblVal", "()D"), 0.0);
  EXPECT_FALSE(exceptionOccurred(ee_));
  EXPECT_EQ(r.Calls("dblVal"), 1);

  // The same through a static native, whose stub hands the double back in two items.
  ClassClass* probe = FindClass(ee_, kProbe, 1);
  // The call returns a single word, so only the low half of the double can be compared: the second
  // of the two result items.
  std::intptr_t low = execute_java_static_method(ee_, probe, "dblValnative", "(Ljava/lang/Object;)D", d);
  EXPECT_EQ(static_cast<std::uint32_t>(low),
            static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(-1234.5678e-9)));
  EXPECT_FALSE(exceptionOccurred(ee_));
}

// The items an entry stub reads and writes.
TEST_F(FrameTest, StubsReadAndWriteItemsByDescriptor) {
  CountingObject obj;
  HCOM* h = NewCOM(obj.Unknown(), kProbe);

  // Instance, (IFD)D: receiver, int, float, double in two items high first;
  // the double result in items 0 and 1.
  stack_item items[6] = {};
  // Five items go in and two come out. The expected 2.75 is 1 + 1.5 + 0.25, so an argument read
  // from the wrong item changes the result. The double 0.25 is 0x3FD00000 in the high item and 0
  // in the low one.
  items[0].p = h;
  items[1].i = 1;
  items[2].f = 1.5f;
  std::uint64_t bits = std::bit_cast<std::uint64_t>(0.25);
  items[3].i = static_cast<std::int32_t>(bits >> 32);
  items[4].i = static_cast<std::int32_t>(bits);
  EXPECT_EQ(Stub("Java_com_zivezevivi_test_Probe_scalenative_stub")(items, ee_), items + 2);
  // Each half goes through an unsigned 32-bit type first. Otherwise a low item with its top bit
  // set would be sign-extended and overwrite the high half with ones.
  std::uint64_t out = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(items[0].i)) << 32) |
                      static_cast<std::uint32_t>(items[1].i);
  EXPECT_EQ(std::bit_cast<double>(out), 2.75);

  // A boolean result is exactly 1 or 0.
  struct Flag {
    std::int32_t in, out;
  } flags[] = {{2, 1}, {-1, 1}, {0, 0}, {1, 1}};
  for (const Flag& f : flags) {
    // Each case needs fresh items, because the stub replaces the receiver in item 0 with its
    // result.
    stack_item fi[2] = {};
    fi[0].p = h;
    fi[1].i = f.in;
    EXPECT_EQ(Stub("Java_com_zivezevivi_test_Probe_rawFlagnative_stub")(fi, ee_), fi + 1);
    EXPECT_EQ(fi[0].i, f.out) << f.in;
  }

  // A float result in item 0; a void method advances by nothing.
  stack_item fl[2] = {};
  fl[0].p = h;
  fl[1].f = 3.0f;
  EXPECT_EQ(Stub("Java_com_zivezevivi_test_Probe_halfnative_stub")(fl, ee_), fl + 1);
  EXPECT_EQ(fl[0].f, 1.5f);
  stack_item v[2] = {};
  v[0].p = h;
  EXPECT_EQ(Stub("Java_com_zivezevivi_test_Probe_touchnative_stub")(v, ee_), v);

  // Static, (IJD)J: no receiver item; long and double take two items each.
  stack_item s[5] = {};
  // The long is (1 << 32) + 2 = 4294967298. Adding 5 and 3 gives 4294967306, which comes back as 1
  // in s[0] and 10 in s[1], over the first arguments.
  s[0].i = 5;
  s[1].i = 1;  // high word of the long: 1 << 32
  s[2].i = 2;
  bits = std::bit_cast<std::uint64_t>(3.0);
  s[3].i = static_cast<std::int32_t>(bits >> 32);
  s[4].i = static_cast<std::int32_t>(bits);
  EXPECT_EQ(Stub("Java_com_zivezevivi_test_Probe_sumnative_stub")(s, ee_), s + 2);
  std::int64_t sum = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(static_cast<std::uint32_t>(s[0].i)) << 32) | static_cast<std::uint32_t>(s[1].i));
  EXPECT_EQ(sum, 5 + (std::int64_t{1} << 32) + 2 + 3);

  // A handle result at full width.
  CountingObject child;
  obj.child = child.Unknown();
  stack_item w[2] = {};
  w[0].p = h;
  // A handle takes one item however wide a pointer is, and is read through the pointer member;
  // reading it as the 32-bit integer would cut it off on a 64-bit machine.
  EXPECT_EQ(Stub("Java_com_zivezevivi_test_Probe_childnative_stub")(w, ee_), w + 1);
  ASSERT_NE(w[0].h, nullptr);
  EXPECT_EQ(tqtest::PUnkTarget(static_cast<HCOM*>(w[0].h)), child.Unknown());
}

}  // namespace

namespace {

// The length rule: offset and length are used only inside the array.
TEST(FrameLengthRule, OffsetAndLengthInsideTheArray) {
  auto* a = reinterpret_cast<HArrayOfByte*>(ArrayAlloc(T_BYTE, 4));
  ASSERT_NE(a, nullptr);
  // An offset equal to the size is allowed with length 0. The two 0x7FFFFFFF values would wrap to
  // -2 in a 32-bit sum and pass a plain offset + length comparison. A null array counts as empty,
  // so only 0 and 0 fit it.
  const struct {
    HArrayOfByte* array;
    std::int32_t offset, length;
    bool ok;
  } cases[] = {
      {a, 0, 4, true},       {a, 4, 0, true},
      {a, 1, 3, true},       {a, 0, 0, true},
      {a, 0, 5, false},      {a, 4, 1, false},
      {a, 5, 0, false},      {a, -1, 1, false},
      {a, 1, -1, false},     {a, 0x7FFFFFFF, 0x7FFFFFFF, false},
      {nullptr, 0, 0, true}, {nullptr, 0, 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tqjv::InRange(c.array, c.offset, c.length), c.ok)
        << (c.array ? "array" : "null") << " " << c.offset << "+" << c.length;
}

}  // namespace
