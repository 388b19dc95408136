// The virtual machine stand-in: argument and result rules, lookup, objects,
// strings, arrays, execution environments, the handle table and native
// binding through entry stubs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "javakit.h"
#include "platform/nmi/nmi.h"
#include "probe_natives.h"

namespace {

using nmi::Value;
using tqtest::FakeClass;

constexpr const char* kRules = "com/zivezevivi/test/Rules";

// Calls by name, with a null method id, and passes `other` on to receive the second word of a long
// or double result. The variable arguments start after `other`, so callers must pass it before the
// Java arguments.
std::intptr_t CallVararg(execenv* ee, void* obj, const char* name, const char* sig, std::intptr_t* other, ...) {
  va_list ap;
  va_start(ap, other);
  std::intptr_t r = do_execute_java_method_vararg(ee, obj, name, sig, nullptr, 0, ap, other, 0);
  va_end(ap);
  return r;
}

// Passes a resolved method id along with the name and descriptor. It gives no place for a second
// word, so it suits one-word results only.
std::intptr_t CallVarargId(execenv* ee, void* obj, methodblock* mb, const char* name, const char* sig, ...) {
  va_list ap;
  va_start(ap, sig);
  std::intptr_t r = do_execute_java_method_vararg(ee, obj, name, sig, mb, 0, ap, nullptr, 0);
  va_end(ap);
  return r;
}

// Gives the argument back untouched. It reads the first element, so it may only stand behind
// descriptors that take an argument.
Value Echo(execenv*, Hjava_lang_Object*, std::span<const Value> a) { return a[0]; }

// Holds one machine, this thread's environment and one object of the rules class. `seen_` keeps
// what the last call of "mixed" received.
class NmiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rules_.Method("z", "(Z)Z", Echo)
        .Method("i", "(I)I", Echo)
        .Method("s", "(S)S", Echo)
        .Method("c", "(C)C", Echo)
        .Method("b", "(B)B", Echo)
        .Method("f", "(F)F", Echo)
        .Method("d", "(D)D", Echo)
        .Method("j", "(J)J", Echo)
        .Method("l", "(Ljava/lang/Object;)Ljava/lang/Object;", Echo)
        .Returning("two", "()Z", nmi::Int(2))
        .Returning("v", "()V", nmi::Int(77))
        .Method("mixed", "(IFDLjava/lang/Object;JZ)I",
                [this](execenv*, Hjava_lang_Object*, std::span<const Value> a) {
                  // The span is only a view of the arguments, so they are copied for the test to
                  // inspect after the call.
                  seen_.assign(a.begin(), a.end());
                  return nmi::Int(1);
                });
    // The class must be defined before an object of it can be made.
    ASSERT_NE(rules_.Define(), nullptr);
    obj_ = nmi::NewObject(kRules);
    ASSERT_NE(obj_, nullptr);
  }

  tqtest::JavaVM vm_;
  execenv* ee_ = EE();
  FakeClass rules_{kRules};
  Hjava_lang_Object* obj_ = nullptr;
  std::vector<Value> seen_;
};

TEST_F(NmiTest, IntLikeArgumentsAndResultsFollowTheirType) {
  // Each type keeps its own low bits. A boolean 2 becomes 1; for a short, 0x18000 keeps 0x8000,
  // which is -32768; for a char, -1 becomes 0xFFFF without a sign; for a byte, 0x1FF keeps 0xFF,
  // which is -1.
  struct Case {
    const char* name;
    const char* sig;
    int in;
    std::intptr_t out;
  } cases[] = {
      {"z", "(Z)Z", 2, 1},       {"z", "(Z)Z", 0, 0},      {"i", "(I)I", -5, -5}, {"s", "(S)S", 0x18000, -32768},
      {"c", "(C)C", -1, 0xFFFF}, {"b", "(B)B", 0x1FF, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sig) + " " + std::to_string(c.in));
    EXPECT_EQ(execute_java_dynamic_method(ee_, obj_, c.name, c.sig, c.in), c.out);
    EXPECT_FALSE(exceptionOccurred(ee_));
  }
  // A body that answers 2 for a boolean still gives exactly 1.
  EXPECT_EQ(execute_java_dynamic_method(ee_, obj_, "two", "()Z"), 1);
  // The body gives 77, but a void descriptor makes the result 0.
  EXPECT_EQ(execute_java_dynamic_method(ee_, obj_, "v", "()V"), 0);
}

TEST_F(NmiTest, FloatTravelsAsPromotedDoubleAndReturnsItsBits) {
  // C++ promotes a float to double in variable arguments, so the machine must read a double for F
  // and narrow it. The result comes back as the bit pattern of the float: 1.5 is 0x3FC00000.
  std::intptr_t r = execute_java_dynamic_method(ee_, obj_, "f", "(F)F", 1.5);
  EXPECT_EQ(r, 0x3FC00000);
  EXPECT_EQ(std::bit_cast<float>(static_cast<std::uint32_t>(r)), 1.5f);
}

TEST_F(NmiTest, DoubleAndLongResultsSplitIntoTwoWords) {
  // One third has bits set in both halves, 0x3FD55555 and 0x55555555, so a lost or swapped word
  // shows.
  const double d = 1.0 / 3.0;
  std::intptr_t high = -1;
  std::intptr_t low = CallVararg(ee_, obj_, "d", "(D)D", &high, d);
  std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
  EXPECT_EQ(static_cast<std::uint64_t>(high), bits >> 32);
  EXPECT_EQ(static_cast<std::uint64_t>(low), bits & 0xFFFFFFFFu);
  // Both words pass through 32-bit unsigned types first. A sign-extended low word would otherwise
  // overwrite the high half.
  std::uint64_t rebuilt = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(high)) << 32) |
                          static_cast<std::uint32_t>(low);
  EXPECT_EQ(std::bit_cast<double>(rebuilt), d);
  // The one-word form gives only the low word.
  EXPECT_EQ(execute_java_dynamic_method(ee_, obj_, "d", "(D)D", d), low);

  // The low word 0x9ABCDEF0 has its top bit set, which is why both halves are compared as unsigned
  // 32-bit values.
  const std::int64_t j = 0x123456789ABCDEF0;
  low = CallVararg(ee_, obj_, "j", "(J)J", &high, j);
  EXPECT_EQ(static_cast<std::uint32_t>(high), 0x12345678u);
  EXPECT_EQ(static_cast<std::uint32_t>(low), 0x9ABCDEF0u);
}

TEST_F(NmiTest, ReferencesPassAtFullWidthAndMixedArgumentsKeepTheirOrder) {
  // A result cut to 32 bits would lose the upper half of a 64-bit object address.
  EXPECT_EQ(execute_java_dynamic_method(ee_, obj_, "l", "(Ljava/lang/Object;)Ljava/lang/Object;", obj_),
            reinterpret_cast<std::intptr_t>(obj_));
  // The long must be passed as a 64-bit type, since the machine reads 64 bits for J; a plain -3
  // would have the wrong width. The 2.5 travels as a double but arrives as a float, and the 9 for
  // Z arrives as 1.
  EXPECT_EQ(execute_java_dynamic_method(ee_, obj_, "mixed", "(IFDLjava/lang/Object;JZ)I", 7, 2.5, 0.125, obj_,
                                        std::int64_t{-3}, 9),
            1);
  ASSERT_EQ(seen_.size(), 6u);
  EXPECT_EQ(seen_[0].i, 7);
  EXPECT_EQ(seen_[1].f, 2.5f);
  EXPECT_EQ(seen_[2].d, 0.125);
  EXPECT_EQ(seen_[3].l, obj_);
  EXPECT_EQ(seen_[4].j, -3);
  EXPECT_EQ(seen_[5].i, 1);
}

TEST_F(NmiTest, LookupWalksSuperclassesByNameAndExactDescriptor) {
  FakeClass base("com/zivezevivi/test/Base");
  base.Returning("who", "()I", nmi::Int(1)).Returning("only", "()I", nmi::Int(10));
  // A static body receives a null receiver. It answers 42 for 21 only in that case and -1
  // otherwise.
  base.Static("st", "(I)I", [](execenv*, Hjava_lang_Object* self, std::span<const Value> a) {
    return nmi::Int(self == nullptr ? a[0].i * 2 : -1);
  });
  ASSERT_NE(base.Define(), nullptr);
  FakeClass derived("com/zivezevivi/test/Derived", "com/zivezevivi/test/Base");
  derived.Returning("who", "()I", nmi::Int(2));
  ClassClass* dc = derived.Define();
  ASSERT_NE(dc, nullptr);
  Hjava_lang_Object* o = nmi::NewObject("com/zivezevivi/test/Derived");

  // The derived class's own "who" answers 2 and hides the 1 of its superclass.
  EXPECT_EQ(execute_java_dynamic_method(ee_, o, "who", "()I"), 2);
  EXPECT_EQ(execute_java_dynamic_method(ee_, o, "only", "()I"), 10);
  EXPECT_EQ(execute_java_static_method(ee_, dc, "st", "(I)I", 21), 42);
  // The call made on the derived object was counted on the class that holds the method.
  EXPECT_EQ(base.Calls("only"), 1);
  EXPECT_TRUE(nmi::IsInstanceOf(o, "com/zivezevivi/test/Base"));

  // A name alone is not enough: the parameters, the result type and whether the method is static
  // must all match. "()J" differs from the existing "()I" only in its result, yet it isn't found.
  struct Missing {
    const char* name;
    const char* sig;
    bool isStatic;
  } missing[] = {
      {"who", "()J", false},     {"who", "(I)I", false},
      {"nothing", "()V", false}, {"st", "(I)I", false},  // a static method is not an instance method
      {"who", "()I", true},
  };
  for (const Missing& m : missing) {
    SCOPED_TRACE(std::string(m.name) + m.sig);
    std::intptr_t r = m.isStatic ? execute_java_static_method(ee_, dc, m.name, m.sig)
                                 : execute_java_dynamic_method(ee_, o, m.name, m.sig);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(nmi::PendingClass(ee_), "java/lang/NoSuchMethodError");
    exceptionClear(ee_);
  }
  // A null receiver gives its own exception, not the one for a missing method, although "who"
  // exists on the class used above.
  EXPECT_EQ(execute_java_dynamic_method(ee_, nullptr, "who", "()I"), 0);
  EXPECT_EQ(nmi::PendingClass(ee_), "java/lang/NullPointerException");
  exceptionClear(ee_);
}

// The machine remembers its answers per thread, but a caller may pass the
// same buffer again with other contents: the answer follows the contents,
// for names longer and shorter than before.
TEST_F(NmiTest, RememberedLookupsFollowTheContentsOfTheCallersBuffer) {
  FakeClass a("com/zivezevivi/test/CachedA");
  a.Returning("who", "()I", nmi::Int(1)).Returning("whom", "()I", nmi::Int(3));
  ASSERT_NE(a.Define(), nullptr);
  FakeClass b("com/zivezevivi/test/CachedB");
  b.Returning("who", "()I", nmi::Int(2));
  ASSERT_NE(b.Define(), nullptr);

  // Every lookup below passes these same addresses with changed text. An answer remembered by
  // address alone would be the one for the previous text.
  char cls[64], sig[16], name[16], msig[16];
  std::strcpy(sig, "()");
  std::strcpy(cls, "com/zivezevivi/test/CachedA");
  // The second round meets answers remembered in the first, failed lookups among them.
  for (int round = 0; round < 2; ++round) {
    std::strcpy(cls, "com/zivezevivi/test/CachedA");
    Hjava_lang_Object* oa = execute_java_constructor(ee_, cls, nullptr, sig);
    ASSERT_NE(oa, nullptr);
    EXPECT_STREQ(nmi::ClassName(nmi::ClassOf(oa)), "com/zivezevivi/test/CachedA");
    std::strcpy(cls, "com/zivezevivi/test/CachedB");
    Hjava_lang_Object* ob = execute_java_constructor(ee_, cls, nullptr, sig);
    ASSERT_NE(ob, nullptr);
    EXPECT_STREQ(nmi::ClassName(nmi::ClassOf(ob)), "com/zivezevivi/test/CachedB");
    // The lookup by class name and the constructor must agree on the class the buffer names now.
    EXPECT_EQ(FindClass(ee_, cls, 1), nmi::ClassOf(ob));

    // This is the beginning of both defined names. Comparing only as many characters as the new
    // text has would wrongly match a remembered longer one.
    std::strcpy(cls, "com/zivezevivi/test/Cached");  // a shorter name
    EXPECT_EQ(execute_java_constructor(ee_, cls, nullptr, sig), nullptr);
    EXPECT_EQ(nmi::PendingClass(ee_), "java/lang/NoClassDefFoundError");
    exceptionClear(ee_);
    EXPECT_EQ(FindClass(ee_, cls, 1), nullptr);

    std::strcpy(sig, "()V");  // the same constructor
    EXPECT_NE(execute_java_constructor(ee_, "com/zivezevivi/test/CachedA", nullptr, sig), nullptr);
    // The same class with another descriptor: the refusal must not be replaced by the constructor
    // just found.
    std::strcpy(sig, "(I)");
    EXPECT_EQ(execute_java_constructor(ee_, "com/zivezevivi/test/CachedA", nullptr, sig), nullptr);
    EXPECT_EQ(nmi::PendingClass(ee_), "java/lang/NoSuchMethodError");
    exceptionClear(ee_);
    // Restored because the next round starts by constructing with the buffer as it stands here.
    std::strcpy(sig, "()");

    std::strcpy(name, "who");
    std::strcpy(msig, "()I");
    EXPECT_EQ(execute_java_dynamic_method(ee_, oa, name, msig), 1);
    // "who" is a prefix of "whom", and "wh" is a prefix of both, so a remembered name has to match
    // in its length too.
    std::strcpy(name, "whom");
    EXPECT_EQ(execute_java_dynamic_method(ee_, oa, name, msig), 3);
    std::strcpy(name, "wh");
    EXPECT_EQ(execute_java_dynamic_method(ee_, oa, name, msig), 0);
    EXPECT_EQ(nmi::PendingClass(ee_), "java/lang/NoSuchMethodError");
    exceptionClear(ee_);
    std::strcpy(name, "who");
    // Back to a known name, but with a result type that no method has.
    std::strcpy(msig, "()J");
    EXPECT_EQ(execute_java_dynamic_method(ee_, oa, name, msig), 0);
    EXPECT_EQ(nmi::PendingClass(ee_), "java/lang/NoSuchMethodError");
    exceptionClear(ee_);
  }
}

// A method found once by id is called without a lookup, with the argument
// and result rules of the calls by name; the generation tells when an id
// must be found again.
TEST_F(NmiTest, MethodIdsCallAsByNameUntilTheGenerationChanges) {
  ClassClass* rules = FindClass(ee_, kRules, 1);
  methodblock* z = nmi::FindMethodId(rules, "z", "(Z)Z", false);
  methodblock* c = nmi::FindMethodId(rules, "c", "(C)C", false);
  methodblock* mixed = nmi::FindMethodId(rules, "mixed", "(IFDLjava/lang/Object;JZ)I", false);
  ASSERT_NE(z, nullptr);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(mixed, nullptr);
  // A wrong descriptor, the wrong kind of method or a null class gives a null id.
  EXPECT_EQ(nmi::FindMethodId(rules, "z", "(I)Z", false), nullptr);
  EXPECT_EQ(nmi::FindMethodId(rules, "z", "(Z)Z", true), nullptr);
  EXPECT_EQ(nmi::FindMethodId(nullptr, "z", "(Z)Z", false), nullptr);
  // Through the id, as through the name.
  Value five = nmi::Int(5), wide = nmi::Int(0x1FFFE);
  EXPECT_EQ(nmi::CallMethodId(ee_, obj_, z, {&five, 1}), 1);
  // 0x1FFFE keeps its low 16 bits, 0xFFFE, both through the id and by name.
  EXPECT_EQ(nmi::CallMethodId(ee_, obj_, c, {&wide, 1}),
            execute_java_dynamic_method(ee_, obj_, "c", "(C)C", 0x1FFFE));
  EXPECT_EQ(nmi::CallMethodId(ee_, obj_, c, {&wide, 1}), 0xFFFE);
  // Calls by id take typed values in place of variable arguments, so the float is given as a float
  // and nothing is promoted. The final 9 for a boolean parameter must still arrive as 1.
  Value args[] = {nmi::Int(-1),   nmi::Float(1.5f),     nmi::Double(2.25),
                  nmi::Ref(obj_), nmi::Long(1LL << 40), nmi::Int(9)};
  EXPECT_EQ(nmi::CallMethodId(ee_, obj_, mixed, args), 1);
  ASSERT_EQ(seen_.size(), 6u);
  EXPECT_EQ(seen_[1].f, 1.5f);
  EXPECT_EQ(seen_[3].l, obj_);
  EXPECT_EQ(seen_[4].j, 1LL << 40);
  EXPECT_EQ(seen_[5].i, 1);
  // do_execute_java_method_vararg takes the id in place of a lookup.
  EXPECT_EQ(CallVarargId(ee_, obj_, c, "c", "(C)C", 0x1FFFE), 0xFFFE);
  // Wrong count, null receiver, null id: an exception, nothing called.
  seen_.clear();
  // One value for a method of six parameters is refused before the body runs, which is why `seen_`
  // stays empty.
  EXPECT_EQ(nmi::CallMethodId(ee_, obj_, mixed, {&five, 1}), 0);
  EXPECT_EQ(nmi::PendingClass(ee_), "java/lang/IllegalArgumentException");
  exceptionClear(ee_);
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(nmi::CallMethodId(ee_, nullptr, z, {&five, 1}), 0);
  EXPECT_EQ(nmi::PendingClass(ee_), "java/lang/NullPointerException");
  exceptionClear(ee_);
  EXPECT_EQ(nmi::CallMethodId(ee_, obj_, nullptr, {}), 0);
  EXPECT_EQ(nmi::PendingClass(ee_), "java/lang/NoSuchMethodError");
  exceptionClear(ee_);
  // A raising method gives 0 with its exception pending.
  FakeClass raiser("com/zivezevivi/test/IdRaiser");
  raiser.Raising("boom", "()I");
  ClassClass* rc = raiser.Define();
  methodblock* boom = nmi::FindMethodId(rc, "boom", "()I", false);
  EXPECT_EQ(nmi::CallMethodId(ee_, nmi::NewObject("com/zivezevivi/test/IdRaiser"), boom, {}), 0);
  EXPECT_EQ(nmi::PendingClass(ee_), "java/lang/RuntimeException");
  exceptionClear(ee_);
  // Every definition and every reset moves the generation on.
  std::uint64_t g = nmi::Generation();
  FakeClass("com/zivezevivi/test/IdLater").Returning("x", "()I", nmi::Int(1)).Define();
  EXPECT_NE(nmi::Generation(), g);
  // Taken again, since the definition above has already moved the generation on; otherwise the
  // next check would pass by itself.
  g = nmi::Generation();
  // Adding a method under a name and descriptor that already exist counts as a change too, so ids
  // found earlier must be looked up again.
  nmi::AddMethod(rules, "z", "(Z)Z", Echo);
  EXPECT_NE(nmi::Generation(), g);
  g = nmi::Generation();
  // Reset gives up the objects and defined classes, so `rules`, `obj_` and the ids above must not
  // be used from here on.
  nmi::Reset();
  EXPECT_NE(nmi::Generation(), g);
  EXPECT_EQ(nmi::GenerationCounter().load(), nmi::Generation());  // the counter callers may read themselves
}

// Many classes and methods in use at once each keep their own answer.
TEST_F(NmiTest, ManyClassesInUseKeepTheirOwnMethods) {
  // Class 7 answers 7 and 14, class 8 answers 8 and 16. An answer taken from a neighbouring class
  // therefore shows at once.
  constexpr int kClasses = 48;
  std::vector<std::string> names;
  std::vector<std::unique_ptr<FakeClass>> classes;
  for (int i = 0; i < kClasses; ++i) {
    names.push_back("com/zivezevivi/test/Many" + std::to_string(i));
    classes.push_back(std::make_unique<FakeClass>(names.back()));
    classes.back()->Returning("id", "()I", nmi::Int(i)).Returning("twice", "()I", nmi::Int(2 * i));
    ASSERT_NE(classes.back()->Define(), nullptr);
  }
  // Later rounds come back to each class after 47 others have been used, so answers remembered for
  // one must not be mistaken for another's.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kClasses; ++i) {
      Hjava_lang_Object* o = execute_java_constructor(ee_, names[i].c_str(), nullptr, "()");
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(nmi::ClassOf(o), FindClass(ee_, names[i].c_str(), 1));
      EXPECT_EQ(execute_java_dynamic_method(ee_, o, "id", "()I"), i);
      EXPECT_EQ(execute_java_dynamic_method(ee_, o, "twice", "()I"), 2 * i);
    }
  }
}

TEST_F(NmiTest, RaisingMethodLeavesItsExceptionAndGivesZero) {
  FakeClass c("com/zivezevivi/test/Raiser");
  c.Raising("boom", "()I", "java/lang/IllegalStateException").Raising("dbl", "()D");
  ASSERT_NE(c.Define(), nullptr);
  Hjava_lang_Object* o = nmi::NewObject("com/zivezevivi/test/Raiser");
  EXPECT_EQ(execute_java_dynamic_method(ee_, o, "boom", "()I"), 0);
  EXPECT_EQ(nmi::PendingClass(ee_), "java/lang/IllegalStateException");
  EXPECT_EQ(nmi::PendingMessage(ee_), "raised by a fake method");
  exceptionClear(ee_);
  // Starts at 5 so that the check below proves the high word is written as 0 when the method
  // raises, not just left alone.
  std::intptr_t high = 5;
  EXPECT_EQ(CallVararg(ee_, o, "dbl", "()D", &high), 0);
  EXPECT_EQ(high, 0);
  EXPECT_TRUE(exceptionOccurred(ee_));
  exceptionClear(ee_);
  // An exception class the table does not know is made on the spot.
  SignalError(ee_, "com/zivezevivi/test/OddException", "odd");
  EXPECT_EQ(nmi::PendingClass(ee_), "com/zivezevivi/test/OddException");
  // A class made for an unknown exception name still descends from Throwable.
  EXPECT_TRUE(nmi::IsInstanceOf(ee_->exception, "java/lang/Throwable"));
  exceptionClear(ee_);
}

TEST_F(NmiTest, Constructors) {
  // The instance size leaves room for one 32-bit value, where the constructor stores its argument
  // for the test to read back.
  FakeClass withArg("com/zivezevivi/test/WithArg", "java/lang/Object", sizeof(std::int32_t));
  withArg.Constructor("(I)V", [](execenv*, Hjava_lang_Object* self, std::span<const Value> a) {
    *static_cast<std::int32_t*>(self->obj) = a[0].i;
    return nmi::Void();
  });
  ASSERT_NE(withArg.Define(), nullptr);
  // "(I)" finds the constructor defined as "(I)V": the result type may be left out.
  Hjava_lang_Object* o = execute_java_constructor(ee_, "com/zivezevivi/test/WithArg", nullptr, "(I)", 12);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(*static_cast<std::int32_t*>(o->obj), 12);
  // Constructor calls are counted under the name "<init>".
  EXPECT_EQ(withArg.Calls("<init>"), 1);

  FakeClass raising("com/zivezevivi/test/RaisingInit");
  raising.Constructor("()", [](execenv* ee, Hjava_lang_Object*, std::span<const Value>) {
    return tqtest::Raise(ee, "java/lang/RuntimeException");
  });
  ASSERT_NE(raising.Define(), nullptr);
  FakeClass empty("com/zivezevivi/test/Empty");
  empty.WithoutInstanceData();
  ASSERT_NE(empty.Define(), nullptr);

  // A class that defines no constructor gets an implicit one without arguments; a class that
  // defines any gets none. A raising constructor gives no object, just like a missing class or
  // constructor.
  struct Case {
    const char* cls;
    const char* sig;
    const char* pending;  // null: an object results
  } cases[] = {
      {"com/zivezevivi/test/WithArg", "()", "java/lang/NoSuchMethodError"},  // no implicit "()" beside "(I)"
      {"com/zivezevivi/test/Nowhere", "()", "java/lang/NoClassDefFoundError"},
      {"com/zivezevivi/test/RaisingInit", "()", "java/lang/RuntimeException"},
      {kRules, "()", nullptr},   // the implicit constructor
      {kRules, "()V", nullptr},  // the same, with its result type
      {kRules, "(I)", "java/lang/NoSuchMethodError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cls) + c.sig);
    Hjava_lang_Object* h = execute_java_constructor(ee_, c.cls, nullptr, c.sig);
    if (c.pending == nullptr) {
      EXPECT_NE(h, nullptr);
      EXPECT_FALSE(exceptionOccurred(ee_));
    } else {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(nmi::PendingClass(ee_), c.pending);
    }
    exceptionClear(ee_);
  }
  Hjava_lang_Object* e = execute_java_constructor(ee_, "com/zivezevivi/test/Empty", nullptr, "()");
  ASSERT_NE(e, nullptr);
  // A class defined without instance data gives a real object whose data pointer is null.
  EXPECT_EQ(e->obj, nullptr);

  // Makes just the next allocation fail: the first construction gives null, and the one after the
  // exception is cleared succeeds.
  nmi::FailAllocations(1);
  EXPECT_EQ(execute_java_constructor(ee_, kRules, nullptr, "()"), nullptr);
  EXPECT_EQ(nmi::PendingClass(ee_), "java/lang/OutOfMemoryError");
  exceptionClear(ee_);
  EXPECT_NE(execute_java_constructor(ee_, kRules, nullptr, "()"), nullptr);
}

TEST_F(NmiTest, StringsCarryOneCharacterPerByteAndCopyTheLowBytes) {
  // The length is given, so the zero byte in the middle is an ordinary character. The byte E9
  // becomes U+00E9, with no charset involved.
  const char bytes[] = {'a', '\xE9', '\0', 'z'};
  Hjava_lang_String* s = makeJavaString(bytes, 4);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(javaStringLength(s), 4);
  EXPECT_EQ(tqtest::Chars(s), (std::u16string{u'a', u'\u00E9', u'\0', u'z'}));

  // Characters above 0xFF lose their high byte on the way to C: U+015C becomes 5C and U+012F
  // becomes 2F.
  Hjava_lang_String* wide = tqtest::JavaString(u"A\u015C\u012FB");
  char buf[8];
  // Filled with a visible character, so a missing terminator makes the string comparisons below
  // fail.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(javaString2CString(wide, buf, sizeof buf), buf);
  EXPECT_STREQ(buf, "A\x5C\x2F"
                    "B");
  // A size of 3 leaves room for two characters and the terminator.
  EXPECT_STREQ(javaString2CString(wide, buf, 3), "A\x5C");  // truncated to size - 1, NUL-terminated
  EXPECT_STREQ(makeCString(wide), "A\x5C\x2F"
                                  "B");

  unicode u[3] = {9, 9, 9};
  // Copies exactly two characters at full width and adds no terminator, so the third element keeps
  // its 9.
  javaString2unicode(wide, u, 2);
  EXPECT_EQ(u[0], u'A');
  EXPECT_EQ(u[1], 0x015C);
  EXPECT_EQ(u[2], 9);

  // A null string counts as empty for its length and for the copy, whereas making a string from
  // null bytes or with a negative length gives null.
  EXPECT_EQ(javaStringLength(nullptr), 0);
  EXPECT_STREQ(javaString2CString(nullptr, buf, sizeof buf), "");
  EXPECT_EQ(makeJavaString(nullptr, 3), nullptr);
  EXPECT_EQ(makeJavaString("abc", -1), nullptr);

  // Every byte value, zero-extended, over lengths around the 16-byte steps.
  std::string all;
  // Steps of 7 visit all 256 byte values before repeating, because 7 and 256 share no factor. The
  // 300 bytes therefore contain every value.
  for (int i = 0; i < 300; ++i) all += static_cast<char>((i * 7 + 200) & 0xFF);
  // 15, 16 and 17 lie around one step, 33 is two steps and one byte more, and 300 ends 12 bytes
  // into a step.
  for (int n : {15, 16, 17, 33, 300}) {
    Hjava_lang_String* long_ = makeJavaString(all.data(), n);
    ASSERT_NE(long_, nullptr);
    std::u16string want;
    // The cast to unsigned char comes first, or a byte such as C8 could become U+FFC8 where U+00C8
    // is wanted.
    for (int i = 0; i < n; ++i) want += static_cast<char16_t>(static_cast<unsigned char>(all[i]));
    EXPECT_EQ(tqtest::Chars(long_), want) << n;
  }
}

// A resolved constructor makes what the call by name makes, and raises what
// it raises; the data of a new object are zero even in reused memory.
TEST_F(NmiTest, ConstructorIdsConstructAsByName) {
  FakeClass withArg("com/zivezevivi/test/IdWithArg", "java/lang/Object", sizeof(std::int32_t));
  withArg.Constructor("(I)V", [](execenv*, Hjava_lang_Object* self, std::span<const Value> a) {
    *static_cast<std::int32_t*>(self->obj) = a[0].i;
    return nmi::Void();
  });
  ASSERT_NE(withArg.Define(), nullptr);
  // 64 bytes make sixteen 32-bit words. The constructor adds 5 to the last one, so a leftover
  // value in reused memory would show in the sum.
  FakeClass counted("com/zivezevivi/test/IdCounted", "java/lang/Object", 64);
  counted.Constructor("()", [](execenv*, Hjava_lang_Object* self, std::span<const Value>) {
    static_cast<std::int32_t*>(self->obj)[15] += 5;  // the last word, zero before the body runs
    return nmi::Void();
  });
  ASSERT_NE(counted.Define(), nullptr);
  FakeClass raising("com/zivezevivi/test/IdRaising");
  raising.Constructor("()", [](execenv* ee, Hjava_lang_Object*, std::span<const Value>) {
    return tqtest::Raise(ee, "java/lang/RuntimeException");
  });
  ASSERT_NE(raising.Define(), nullptr);
  ClassClass* rules = FindClass(ee_, kRules, 1);
  ClassClass* arg = FindClass(ee_, "com/zivezevivi/test/IdWithArg", 1);

  // Both spellings give the same id, though the class defines no constructor itself.
  EXPECT_EQ(nmi::FindConstructorId(rules, "()"), nmi::FindConstructorId(rules, "()V"));  // the implicit one
  EXPECT_EQ(nmi::FindConstructorId(rules, "(I)"), nullptr);
  EXPECT_EQ(nmi::FindConstructorId(arg, "()"), nullptr);
  EXPECT_EQ(nmi::FindConstructorId(nullptr, "()"), nullptr);
  EXPECT_EQ(nmi::FindConstructorId(rules, nullptr), nullptr);

  // The last three cases can't construct: the constructor needs an argument, the id is null, or
  // the class is null. Each has its own exception.
  struct Case {
    ClassClass* cls;
    methodblock* ctor;
    const char* pending;  // null: an object results
  } cases[] = {
      {rules, nmi::FindConstructorId(rules, "()"), nullptr},
      {FindClass(ee_, "com/zivezevivi/test/IdCounted", 1),
       nmi::FindConstructorId(FindClass(ee_, "com/zivezevivi/test/IdCounted", 1), "()"), nullptr},
      {FindClass(ee_, "com/zivezevivi/test/IdRaising", 1),
       nmi::FindConstructorId(FindClass(ee_, "com/zivezevivi/test/IdRaising", 1), "()"),
       "java/lang/RuntimeException"},
      {arg, nmi::FindConstructorId(arg, "(I)"), "java/lang/NoSuchMethodError"},  // takes an argument
      {arg, nullptr, "java/lang/NoSuchMethodError"},
      {nullptr, nmi::FindConstructorId(rules, "()"), "java/lang/NoClassDefFoundError"},
  };
  // Taken after the classes are defined and the ids found, so the collections below give back only
  // the objects made in the loop.
  const nmi::HeapMark mark = nmi::MarkHeap();
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(round) + " " + (c.cls != nullptr ? nmi::ClassName(c.cls) : "(null)"));
      // A null environment means the calling thread's, which is why the exception can be read from
      // `ee_`.
      Hjava_lang_Object* h = nmi::ConstructId(nullptr, c.cls, c.ctor);
      if (c.pending != nullptr) {
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(nmi::PendingClass(ee_), c.pending);
        exceptionClear(ee_);
        continue;
      }
      ASSERT_NE(h, nullptr);
      EXPECT_FALSE(exceptionOccurred(ee_));
      EXPECT_EQ(nmi::ClassOf(h), c.cls);
      ASSERT_NE(h->obj, nullptr);
      // The rules object has no counted data, so its vector stays empty and the word checks are
      // skipped.
      std::vector<std::int32_t> words(nmi::ClassName(c.cls) == std::string(kRules) ? 0 : 16);
      if (!words.empty()) {
        std::memcpy(words.data(), h->obj, 64);
        EXPECT_EQ(words[15], 5);
        // Takes out the constructor's own 5, so all sixteen words can be compared with zero at
        // once.
        words[15] = 0;
        EXPECT_EQ(words, std::vector<std::int32_t>(16, 0));
        std::memset(h->obj, 0xA5, 64);  // left in the memory the next round reuses
      }
    }
    // Gives back the object just filled with A5. The second round then finds the data zero
    // although the memory may be the same.
    ASSERT_TRUE(nmi::CollectSince(mark));
  }
  // A pending exception, or an allocation asked to fail, gives null.
  methodblock* implicit = nmi::FindConstructorId(rules, "()");
  nmi::FailAllocations(1);
  EXPECT_EQ(nmi::ConstructId(ee_, rules, implicit), nullptr);
  EXPECT_EQ(nmi::PendingClass(ee_), "java/lang/OutOfMemoryError");
  // The forced failure is used up by now; this call gives null only because the earlier exception
  // has not been cleared.
  EXPECT_EQ(nmi::ConstructId(ee_, rules, implicit), nullptr);  // still pending
  exceptionClear(ee_);
  EXPECT_NE(nmi::ConstructId(ee_, rules, implicit), nullptr);
}

// An array copied from elements has them, and no zero-fill shows through
// in reused memory; without elements it is ArrayAlloc's.
TEST_F(NmiTest, ArraysCopiedFromElements) {
  const std::u16string chars = u"copied";
  // The zero in the middle shows that the copy goes by the count and does not stop at a zero byte.
  const unsigned char bytes[] = {1, 2, 3, 0, 5, 6, 7, 8, 9};
  const nmi::HeapMark mark = nmi::MarkHeap();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The count is in elements, not bytes: 6 characters take 12 bytes.
    auto* c = reinterpret_cast<HArrayOfChar*>(nmi::NewArrayOf(T_CHAR, 6, chars.data()));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(obj_length(c), 6);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(unhand(c)->body), 6), chars);
    auto* b = reinterpret_cast<HArrayOfByte*>(nmi::NewArrayOf(T_BYTE, 9, bytes));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(obj_flags(b), T_BYTE);
    EXPECT_EQ(std::memcmp(unhand(b)->body, bytes, 9), 0);
    auto* z = reinterpret_cast<HArrayOfByte*>(nmi::NewArrayOf(T_BYTE, 40, nullptr));
    ASSERT_NE(z, nullptr);
    // Without elements the body must read as zeros, also in the second round, where the first has
    // left 5A bytes behind.
    EXPECT_EQ(std::count(unhand(z)->body, unhand(z)->body + 40, 0), 40);
    std::memset(unhand(z)->body, 0x5A, 40);
    ASSERT_TRUE(nmi::CollectSince(mark));
  }
  // A negative count or an unsupported type gives null; a count of 0 with elements gives a real,
  // empty array.
  EXPECT_EQ(nmi::NewArrayOf(T_BYTE, -1, bytes), nullptr);
  EXPECT_EQ(nmi::NewArrayOf(3, 2, bytes), nullptr);
  Hjava_lang_Object* empty = nmi::NewArrayOf(T_BYTE, 0, bytes);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(obj_length(empty), 0);
  nmi::FailAllocations(1);
  EXPECT_EQ(nmi::NewArrayOf(T_BYTE, 9, bytes), nullptr);
}

TEST_F(NmiTest, ArraysOfTheThreeTypes) {
  // Type 3 is none of the three supported ones and -1 is no valid count, so both are refused. A
  // count of 0 still gives an array with a body.
  struct Case {
    int type;
    int count;
    bool made;
  } cases[] = {{T_CLASS, 3, true},    {T_CHAR, 5, true}, {T_BYTE, 0, true},
               {T_BYTE, 70000, true}, {3, 4, false},     {T_BYTE, -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.count));
    Hjava_lang_Object* a = ArrayAlloc(c.type, c.count);
    if (!c.made) {
      EXPECT_EQ(a, nullptr);
      continue;
    }
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->obj, nullptr);
    EXPECT_EQ(obj_length(a), c.count);
    EXPECT_EQ(obj_flags(a), c.type);
    // An array's header carries a type and a length, and asking for its class gives null.
    EXPECT_EQ(nmi::ClassOf(a), nullptr);
  }
  auto* b = reinterpret_cast<HArrayOfByte*>(ArrayAlloc(T_BYTE, 4));
  EXPECT_EQ(std::memcmp(unhand(b)->body, "\0\0\0\0", 4), 0);
  nmi::FailAllocations(1);
  EXPECT_EQ(ArrayAlloc(T_BYTE, 4), nullptr);
  EXPECT_NE(ArrayAlloc(T_BYTE, 4), nullptr);
  // The length still reads 8 although there is no body, so code must check the body itself before
  // reading elements.
  Hjava_lang_Object* bodiless = nmi::NewArrayWithoutBody(T_BYTE, 8);
  EXPECT_EQ(bodiless->obj, nullptr);
  EXPECT_EQ(obj_length(bodiless), 8);
}

TEST_F(NmiTest, EachThreadHasItsOwnEnvironment) {
  constexpr int kThreads = 8;
  std::vector<execenv*> envs(kThreads);
  // Integers, not booleans: std::vector<bool> packs its elements into shared words, and the
  // threads write neighbouring elements at the same time.
  std::vector<int> stable(kThreads), clean(kThreads);
  // Raised before the workers start, so one that shared this environment would find an exception
  // pending on its first look.
  SignalError(ee_, "java/lang/RuntimeException", "main thread");
  std::latch alive(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      execenv* e = EE();
      // Each thread writes only its own index, and the main thread reads after joining, so no lock
      // is needed.
      envs[t] = e;
      stable[t] = EE() == e;
      clean[t] = !exceptionOccurred(e);
      SignalError(nullptr, "java/lang/RuntimeException", "worker");  // null: this thread's
      clean[t] = clean[t] && exceptionOccurred(e);
      // No thread ends before all have their environment; a finished thread's address could
      // otherwise be given to a later one and the count of distinct ones would fall short.
      alive.arrive_and_wait();  // all environments exist at once
    });
  }
  for (auto& th : threads) th.join();
  std::set<execenv*> distinct(envs.begin(), envs.end());
  distinct.insert(ee_);
  // Eight workers and the main thread make nine.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads + 1));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(stable[t]);
    EXPECT_TRUE(clean[t]);
  }
  // The workers' errors did not replace the one raised here.
  EXPECT_EQ(nmi::PendingMessage(ee_), "main thread");
  exceptionClear(ee_);
}

// Plain addresses, as a memory block's handle names them.
constexpr nmi::HandleKind kPlain = nmi::HandleKind::Memory;

TEST(NmiHandles, HandlesAreNonZeroUniqueWhileLiveAndDropped) {
  tqtest::JavaVM vm;
  int a = 0, b = 0;
  // The handle kind has to be given again in every call that uses this handle.
  std::int32_t ha = nmi::HandleNew(&a, kPlain);
  std::int32_t hb = nmi::HandleNew(&a, kPlain);  // one address may have several handles
  EXPECT_NE(ha, 0);
  EXPECT_NE(hb, 0);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(nmi::HandleNew(nullptr, kPlain), 0);
  EXPECT_EQ(nmi::HandleGet(ha, kPlain), &a);
  // Only the second handle moves to `b`. The first, made for the same address, still gives `a`
  // when it is dropped below.
  EXPECT_TRUE(nmi::HandleRepoint(hb, kPlain, &b));
  EXPECT_EQ(nmi::HandleGet(hb, kPlain), &b);
  int pinned = 0;
  // The pin function is a plain function pointer, so its lambda can capture nothing and reaches
  // the counter through this static pointer.
  static int* pinnedAt;
  pinnedAt = &pinned;
  EXPECT_EQ(nmi::HandleAcquire(ha, kPlain, [](void*) { ++*pinnedAt; }), &a);
  EXPECT_EQ(pinned, 1);
  EXPECT_EQ(nmi::HandleDrop(ha, kPlain), &a);
  EXPECT_EQ(nmi::HandleGet(ha, kPlain), nullptr);
  // A dropped handle gives null and the function isn't run, so the count stays at 1.
  EXPECT_EQ(nmi::HandleAcquire(ha, kPlain, [](void*) { ++*pinnedAt; }), nullptr);
  EXPECT_EQ(pinned, 1);
  EXPECT_EQ(nmi::HandleDrop(ha, kPlain), nullptr);
  EXPECT_FALSE(nmi::HandleRepoint(ha, kPlain, &b));
  EXPECT_EQ(nmi::HandleGet(0, kPlain), nullptr);

  std::int32_t slot = 0;
  // A slot is a 32-bit field that holds a handle of the interface kind. Setting it returns the
  // address it named before, which is null for an empty slot.
  EXPECT_EQ(nmi::SlotSet(&slot, &a), nullptr);
  std::int32_t first = slot;
  EXPECT_NE(first, 0);
  // The previous address comes back to the caller, who can then release whatever reference the
  // slot stood for.
  EXPECT_EQ(nmi::SlotSet(&slot, &b), &a);  // the old handle is dropped
  EXPECT_EQ(nmi::HandleGet(first, nmi::HandleKind::Interface), nullptr);
  EXPECT_EQ(nmi::SlotGet(&slot), &b);
  // A visit runs on the live address and gives what its function gives.
  int visits = 0;
  auto visit = [](void* p, void* ctx) -> void* {
    ++*static_cast<int*>(ctx);
    // One past the address, so the check can tell the function's own result from the address it
    // was given.
    return static_cast<int*>(p) + 1;
  };
  EXPECT_EQ(nmi::SlotVisit(&slot, visit, &visits), &b + 1);
  EXPECT_EQ(visits, 1);
  std::size_t live = nmi::HandleCount();
  // Clearing returns the address, drops its handle from the table and writes 0 into the field. A
  // second clear finds the 0 and returns null.
  EXPECT_EQ(nmi::SlotClear(&slot), &b);
  EXPECT_EQ(slot, 0);
  EXPECT_EQ(nmi::HandleCount(), live - 1);
  EXPECT_EQ(nmi::SlotClear(&slot), nullptr);
  // An empty slot, a dropped handle or no slot: nothing runs.
  EXPECT_EQ(nmi::SlotVisit(&slot, visit, &visits), nullptr);
  // A copy of the number the slot held at first, which was dropped when the slot was set again.
  std::int32_t stale = first;
  EXPECT_EQ(nmi::SlotVisit(&stale, visit, &visits), nullptr);
  EXPECT_EQ(nmi::SlotVisit(nullptr, visit, &visits), nullptr);
  EXPECT_EQ(visits, 1);
}

// A handle answers only to its own kind: through every way of resolving,
// repointing and dropping it, in the direct entries and in the overflow map.
TEST(NmiHandles, HandleOfAnotherKindResolvesToNothing) {
  tqtest::JavaVM vm;
  using K = nmi::HandleKind;
  int a = 0, b = 0;
  int pins = 0;
  // The pin lambda can't capture, so it counts through a static pointer set anew on each run.
  static int* pinsAt;
  pinsAt = &pins;
  auto pin = [](void*) { ++*pinsAt; };
  // Enough handles that some land in the overflow map.
  std::vector<std::int32_t> handles;
  for (int i = 0; i < 5000; ++i) handles.push_back(nmi::HandleNew(&a, K::Memory));
  // The first handle comes from a still empty table, the last from one with thousands of entries,
  // so both places of storage are tried.
  for (std::int32_t h : {handles.front(), handles.back()}) {
    for (K other : {K::Interface, K::Pointer, K::JavaObject}) {
      EXPECT_EQ(nmi::HandleGet(h, other), nullptr);
      EXPECT_EQ(nmi::HandleAcquire(h, other, pin), nullptr);
      EXPECT_FALSE(nmi::HandleRepoint(h, other, &b));
      // A drop under the wrong kind must leave the entry in place; the lookup at the end of the
      // loop body proves it.
      EXPECT_EQ(nmi::HandleDrop(h, other), nullptr);
    }
    // A slot holding it is an empty slot; emptying the slot drops nothing.
    std::int32_t slot = h;
    EXPECT_EQ(nmi::SlotGet(&slot), nullptr);
    EXPECT_EQ(nmi::SlotAcquire(&slot, pin), nullptr);
    EXPECT_EQ(nmi::SlotVisit(
                  &slot, [](void* p, void*) -> void* { return p; }, nullptr),
              nullptr);
    // The slot gives null because it reads only interface handles, and the memory handle stays
    // alive.
    EXPECT_EQ(nmi::SlotClear(&slot), nullptr);
    EXPECT_EQ(nmi::HandleGet(h, K::Memory), &a);
  }
  EXPECT_EQ(pins, 0);
  // Each handle still gives its address, so none of the mismatched calls above dropped or moved
  // one.
  for (std::int32_t h : handles) EXPECT_EQ(nmi::HandleDrop(h, K::Memory), &a);
}

// An interface named without a reference: a pinning resolution takes one
// for the length of its pin only while the object's count is above zero, and
// fails once it reached zero; dropping such a handle gives nothing to release.
TEST(NmiHandles, UncountedInterfaceIsNotPinnedOnceItsCountIsZero) {
  tqtest::JavaVM vm;
  // `takes` counts every attempt to take a reference, refused ones included, while `gives` counts
  // the references given back.
  struct Counted {
    int count = 1;
    int takes = 0;
    int gives = 0;
  } obj;
  // The first function takes a reference or refuses when the count is 0, and the second gives it
  // back. The owner stays null here because this constant is only a pattern to copy.
  static const nmi::HandleLife life{[](void* o) {
                                      auto* c = static_cast<Counted*>(o);
                                      ++c->takes;
                                      if (c->count == 0) return false;
                                      ++c->count;
                                      return true;
                                    },
                                    [](void* p) {
                                      auto* c = static_cast<Counted*>(p);
                                      ++c->gives;
                                      --c->count;
                                    },
                                    nullptr};
  nmi::HandleLife mine = life;
  // The functions receive this pointer, so each counted object needs its own copy with its own
  // owner.
  mine.owner = &obj;
  std::int32_t slot = nmi::HandleNewUncounted(&obj, &mine);
  ASSERT_NE(slot, 0);
  // An uncounted handle can't be made without the functions that guard its object; the call gives
  // 0.
  EXPECT_EQ(nmi::HandleNewUncounted(&obj, nullptr), 0);
  // Static, because the pin lambda must convert to a plain function pointer and so can't capture.
  static int held;
  held = 0;
  auto pin = [](void* p) { held = static_cast<Counted*>(p)->count; };
  EXPECT_EQ(nmi::SlotAcquire(&slot, pin), &obj);
  EXPECT_EQ(held, 2);  // the pin ran with the taken reference
  // The count went from 1 to 2 for the length of the pin and back to 1, with one take and one
  // give.
  EXPECT_EQ(obj.count, 1);
  EXPECT_EQ(obj.gives, 1);
  EXPECT_EQ(nmi::SlotGet(&slot), &obj);  // a plain look pins nothing
  EXPECT_EQ(obj.takes, 1);
  // From here on the take function refuses, so neither the pin nor the visit may run and the count
  // must stay at 0.
  obj.count = 0;  // released for the last time, not yet destroyed
  held = -1;
  EXPECT_EQ(nmi::SlotAcquire(&slot, pin), nullptr);
  EXPECT_EQ(nmi::SlotVisit(
                &slot, [](void* p, void*) -> void* { return p; }, nullptr),
            nullptr);
  EXPECT_EQ(held, -1);
  EXPECT_EQ(obj.count, 0);
  // The handle never held a reference, so clearing gives null and nothing is given back.
  EXPECT_EQ(nmi::SlotClear(&slot), nullptr);
  EXPECT_EQ(obj.gives, 1);
}

// The in-line visit that natives use answers as SlotVisit does in every
// case: a counted interface in its direct entry, one in the overflow map, an
// uncounted one (its life consulted), a handle of another kind, a dropped
// handle and an empty slot.
TEST(NmiHandles, InLineVisitAnswersAsSlotVisit) {
  tqtest::JavaVM vm;
  using K = nmi::HandleKind;
  int a = 0, b = 0;
  struct Life {
    int count = 1;
  } alive, dead;
  dead.count = 0;
  // Taking only answers whether the count is above zero and changes nothing, and giving back does
  // nothing. What matters here is whether the functions are consulted.
  static const nmi::HandleLife proto{[](void* o) { return static_cast<Life*>(o)->count > 0; }, [](void*) {},
                                     nullptr};
  // Two copies, since each must name its own object as owner.
  nmi::HandleLife lifeAlive = proto, lifeDead = proto;
  lifeAlive.owner = &alive;
  lifeDead.owner = &dead;
  // The first handles of a fresh table sit in their direct entries; then
  // enough handles that later ones collide and go to the overflow map.
  std::int32_t direct = 0;
  // Set before the filler handles so that it gets its direct entry; the order of these lines
  // decides which cases the table below covers.
  nmi::SlotSet(&direct, &a);
  std::int32_t uncountedAlive = nmi::HandleNewUncounted(&alive, &lifeAlive);
  std::int32_t uncountedDead = nmi::HandleNewUncounted(&dead, &lifeDead);
  std::int32_t otherKind = nmi::HandleNew(&b, K::Memory);
  std::vector<std::int32_t> filler;
  for (int i = 0; i < 5000; ++i) filler.push_back(nmi::HandleNew(&b, K::Memory));
  // Made after 5000 others, like the uncounted one that follows it, so that it lands in the
  // overflow map.
  std::int32_t overflow = nmi::HandleNew(&a, K::Interface);
  std::int32_t overflowUncounted = nmi::HandleNewUncounted(&dead, &lifeDead);
  // Made and dropped at once: the number is well formed but names nothing any more.
  std::int32_t dropped = nmi::HandleNew(&a, K::Interface);
  nmi::HandleDrop(dropped, K::Interface);
  struct Case {
    const char* what;
    std::int32_t slot;
    void* want;
  } cases[] = {
      {"direct", direct, &a},
      {"overflow", overflow, &a},
      {"uncounted, alive", uncountedAlive, &alive},
      {"uncounted, dead", uncountedDead, nullptr},
      {"uncounted, dead, overflow", overflowUncounted, nullptr},
      {"another kind", otherKind, nullptr},
      {"dropped", dropped, nullptr},
      {"empty", 0, nullptr},
  };
  auto visit = [](void* p, void* ctx) -> void* {
    ++*static_cast<int*>(ctx);
    return p;
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    int byCall = 0, inLine = 0;
    EXPECT_EQ(nmi::SlotVisit(&c.slot, visit, &byCall), c.want);
    // Takes two forms of the visitor, one to run in line and one as a plain function with a
    // context. Both add to `inLine`, so the count is right whichever of them ran.
    void* got = nmi::SlotVisitInLine(
        &c.slot,
        [&inLine](void* p) {
          ++inLine;
          return p;
        },
        visit, &inLine);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(inLine, byCall);
    // Exactly one run for a live object and none otherwise. Running both forms would give 2.
    EXPECT_EQ(inLine, c.want != nullptr ? 1 : 0);
  }
  // The context is null here, and the plain visitor would write through it, so a null slot must
  // return before any visitor runs.
  EXPECT_EQ(nmi::SlotVisitInLine(
                nullptr, [](void* p) { return p; }, visit, nullptr),
            nullptr);
}

// More live handles than the table's direct entries, colliding ones among
// them: each resolves to its own address until dropped, and Reset drops all.
TEST(NmiHandles, ManyLiveHandles) {
  tqtest::JavaVM vm;
  constexpr int kHandles = 10000;
  std::vector<int> targets(kHandles);
  std::vector<std::int32_t> handles(kHandles);
  // Counts are compared with this value, so the check doesn't depend on handles that may already
  // exist in a fresh machine.
  const std::size_t before = nmi::HandleCount();
  for (int i = 0; i < kHandles; ++i) handles[i] = nmi::HandleNew(&targets[i], kPlain);
  // A set drops duplicates, so an equal size proves that all 10000 numbers differ.
  EXPECT_EQ(std::set<std::int32_t>(handles.begin(), handles.end()).size(), static_cast<std::size_t>(kHandles));
  EXPECT_EQ(nmi::HandleCount(), before + kHandles);
  // Drops the even ones and keeps the odd ones, so live and dropped entries alternate through the
  // whole table.
  for (int i = 0; i < kHandles; i += 2) EXPECT_EQ(nmi::HandleDrop(handles[i], kPlain), &targets[i]);
  EXPECT_EQ(nmi::HandleCount(), before + kHandles / 2);
  int other = 0;
  for (int i = 0; i < kHandles; ++i) {
    if (i % 2 == 0) {
      EXPECT_EQ(nmi::HandleGet(handles[i], kPlain), nullptr) << i;
      // Repointing must not bring a dropped handle back to life.
      EXPECT_FALSE(nmi::HandleRepoint(handles[i], kPlain, &other)) << i;
    } else {
      EXPECT_EQ(nmi::HandleGet(handles[i], kPlain), &targets[i]) << i;
    }
  }
  // Index 9999 is odd, so this handle is still live.
  ASSERT_TRUE(nmi::HandleRepoint(handles[kHandles - 1], kPlain, &other));
  EXPECT_EQ(nmi::HandleGet(handles[kHandles - 1], kPlain), &other);
  // New handles never repeat a live one.
  std::set<std::int32_t> live;
  for (int i = 1; i < kHandles; i += 2) live.insert(handles[i]);
  // 5000 new handles go into the table beside the 5000 live odd ones. Numbers of the dropped even
  // ones may come back, but none of the live ones may.
  for (int i = 0; i < kHandles / 2; ++i) EXPECT_EQ(live.count(nmi::HandleNew(&other, kPlain)), 0u);
  nmi::Reset();
  EXPECT_EQ(nmi::HandleCount(), 0u);
  for (int i = 1; i < kHandles; i += 2) EXPECT_EQ(nmi::HandleGet(handles[i], kPlain), nullptr) << i;
}

// Threads resolve a slot while another replaces what it holds: an address is
// pinned only while its handle lives, so nothing is pinned after the writer
// has seen its drop.
struct Pinned {
  // Set by the writer only after SlotSet has returned this object as the old value.
  std::atomic<bool> dropped{false};
  std::atomic<int> pins{0};
};
// At namespace scope because the pin function receives only the object's address and has no
// context to count in.
std::atomic<int> gLatePins{0};
// Finding `dropped` set means that the pin ran after the writer had been told that the handle was
// gone, which counts as late.
void PinUnlessDropped(void* p) {
  auto* o = static_cast<Pinned*>(p);
  if (o->dropped.load()) gLatePins.fetch_add(1);
  o->pins.fetch_add(1);
}

TEST(NmiHandles, PinnedNeverAfterTheDropReturned) {
  tqtest::JavaVM vm;
  constexpr int kObjects = 3000;
  constexpr int kReaders = 3;
  // Sized once and never grown: the slot holds addresses into the vector, and its atomic members
  // can't be moved.
  std::vector<Pinned> objects(kObjects);
  std::int32_t slot = 0;
  // Filled before the readers start, so that they have an object to resolve and the wait further
  // down can end.
  nmi::SlotSet(&slot, &objects[0]);
  std::atomic<bool> done{false};
  std::atomic<long> resolved{0};
  gLatePins = 0;
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // Readers resolve in both pinning ways, by acquiring and by visiting, and both go through
        // the same check.
        if (nmi::SlotAcquire(&slot, PinUnlessDropped) != nullptr) resolved.fetch_add(1);
        nmi::SlotVisit(
            &slot,
            [](void* p, void*) -> void* {
              PinUnlessDropped(p);
              return p;
            },
            nullptr);
        nmi::SlotGet(&slot);
      }
    });
  }
  // Meanwhile this thread's own handles come and go.
  std::thread churn([&] {
    int x = 0;
    while (!done.load()) {
      std::int32_t h = nmi::HandleNew(&x, kPlain);
      EXPECT_EQ(nmi::HandleGet(h, kPlain), &x);
      EXPECT_EQ(nmi::HandleDrop(h, kPlain), &x);
    }
  });
  // The readers are under way before the writer starts.
  while (resolved.load() == 0) std::this_thread::yield();
  for (int i = 1; i < kObjects; ++i) {
    // SlotSet must not return the old object while a pin on it is still running. The flag is
    // raised right after it returns, so a pin that started earlier but ran on would see it and be
    // counted.
    auto* old = static_cast<Pinned*>(nmi::SlotSet(&slot, &objects[i]));
    ASSERT_EQ(old, &objects[i - 1]);
    old->dropped.store(true);
  }
  // The readers and the other thread end only on this flag, and the late pins are read after they
  // have been joined.
  done.store(true);
  for (auto& t : readers) t.join();
  churn.join();
  EXPECT_EQ(gLatePins.load(), 0);
  EXPECT_EQ(nmi::SlotClear(&slot), &objects[kObjects - 1]);
}

TEST(NmiNatives, StubsAreFoundVerbatimInLoadedLibraries) {
  tqtest::JavaVM vm;
  execenv* ee = EE();
  static const tqjv::NativeDecl natives[] = {TQJV_NATIVE_DECLS(PROBE_NATIVES)};
  // Declaring the natives gives the classes their methods; the bodies are found only once the
  // library is loaded.
  vm.Declare(natives);
  Hjava_lang_Object* env = nmi::NewObject("com/zivezevivi/nls/NLSEnvironment");
  ASSERT_NE(env, nullptr);

  // Not loaded yet: the native is unbound.
  EXPECT_EQ(execute_java_dynamic_method(ee, env, "isOperatingCharsetEqualsISO8859_1", "()Z"), 0);
  EXPECT_EQ(nmi::PendingClass(ee), "java/lang/UnsatisfiedLinkError");
  exceptionClear(ee);

  // A name with no library behind it is refused, and so is one that contains a path, even though
  // it ends in a library's name.
  EXPECT_FALSE(vm.LoadLibrary("jvnowhere"));
  EXPECT_FALSE(vm.LoadLibrary("../lib/jvprobe"));
  ASSERT_TRUE(vm.LoadLibrary("jvprobe"));
  // The underscore in the method's name is spelt as it is, with no escape.
  EXPECT_EQ(execute_java_dynamic_method(ee, env, "isOperatingCharsetEqualsISO8859_1", "()Z"), 1);
  EXPECT_FALSE(exceptionOccurred(ee));

  // A stub whose result does not fit the descriptor is caught.
  ClassClass* probe = FindClass(ee, "com/zivezevivi/test/Probe", 1);
  // Binds a void descriptor to a stub that leaves a number on the stack. The call must end in an
  // error, because the stack no longer matches what the descriptor promises.
  ASSERT_TRUE(nmi::AddNative(probe, "misfit", "()V", false, "Java_com_zivezevivi_test_Probe_numbernative_stub"));
  Hjava_lang_Object* p = nmi::NewObject("com/zivezevivi/test/Probe");
  EXPECT_EQ(execute_java_dynamic_method(ee, p, "misfit", "()V"), 0);
  EXPECT_EQ(nmi::PendingClass(ee), "java/lang/InternalError");
  exceptionClear(ee);

  // Natives take their arguments like any method: static, long and double.
  EXPECT_EQ(execute_java_static_method(ee, probe, "sumnative", "(IJD)J", 1, std::int64_t{2}, 3.9), 6);
}

TEST(NmiReset, ResetFreesObjectsHandlesAndDefinedClasses) {
  tqtest::JavaVM vm;
  // Instances of this class hold 4 bytes. The class is defined by the test, so Reset has to remove
  // it.
  ASSERT_NE(nmi::DefineClass("com/zivezevivi/test/Gone", "java/lang/Object", 4), nullptr);
  nmi::NewObject("com/zivezevivi/test/Gone");
  int x = 0;
  nmi::HandleNew(&x, kPlain);
  EXPECT_GT(nmi::ObjectCount(), 0u);
  nmi::Reset();
  EXPECT_EQ(nmi::ObjectCount(), 0u);
  EXPECT_EQ(nmi::HandleCount(), 0u);
  EXPECT_EQ(FindClass(nullptr, "com/zivezevivi/test/Gone", 1), nullptr);
  // The machine's own classes are there again after a reset, unlike the one defined above.
  EXPECT_NE(FindClass(nullptr, "java/lang/String", 1), nullptr);
  // A smaller instance than the superclass's, or an unknown superclass, is refused.
  EXPECT_EQ(nmi::DefineClass("com/zivezevivi/test/Small", "java/lang/String", 1), nullptr);
  EXPECT_EQ(nmi::DefineClass("com/zivezevivi/test/Orphan", "com/zivezevivi/test/None", 8), nullptr);
  // Q is no type letter of a Java descriptor, so the method is refused when it is added, not when
  // it is called.
  EXPECT_FALSE(nmi::AddMethod(FindClass(nullptr, "java/lang/String", 1), "bad", "(Q)V", nmi::Method{}));
}

// Objects made on other threads, alive or ended, count until Reset, and no
// two threads are handed the same memory.
TEST(NmiReset, ObjectsOfEveryThreadCountAndStayApart) {
  tqtest::JavaVM vm;
  ASSERT_NE(nmi::DefineClass("com/zivezevivi/test/Owned", "java/lang/Object", 64), nullptr);
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;  // more than one allocation buffer of records
  const std::size_t before = nmi::ObjectCount();
  // One list per thread, each written only by its own thread, so no lock is needed.
  std::vector<std::vector<Hjava_lang_Object*>> made(kThreads);
  auto work = [&](int t, int n) {
    for (int i = 0; i < n; ++i) {
      Hjava_lang_Object* o = nmi::NewObject("com/zivezevivi/test/Owned");
      ASSERT_NE(o, nullptr);
      // Fills the object with the thread's own number plus one. If two threads got the same
      // memory, one of them would later find the other's bytes.
      std::memset(o->obj, t + 1, 64);
      made[t].push_back(o);
    }
  };
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t, kEach);
    for (auto& th : threads) th.join();
  }
  // The makers have ended by now, yet their 4 times 2000 objects still count.
  EXPECT_EQ(nmi::ObjectCount(), before + kThreads * kEach);
  for (int t = 0; t < kThreads; ++t) {
    for (Hjava_lang_Object* o : made[t]) {
      auto* bytes = static_cast<unsigned char*>(o->obj);
      ASSERT_TRUE(std::all_of(bytes, bytes + 64, [t](unsigned char c) { return c == t + 1; }));
    }
  }
  // Threads that come later take over the counters of ended ones.
  for (auto& m : made) m.clear();
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t, 10);
    for (auto& th : threads) th.join();
  }
  // 8000 objects from the first threads and 40 from the later ones, so taking over a counter must
  // not set it back to zero.
  EXPECT_EQ(nmi::ObjectCount(), before + kThreads * kEach + kThreads * 10);
  nmi::Reset();
  EXPECT_EQ(nmi::ObjectCount(), 0u);
  // After Reset every thread starts again with fresh memory.
  std::thread after([] { EXPECT_NE(nmi::NewString(u"again"), nullptr); });
  after.join();
  // A string is made of two objects, itself and its character array, and both count.
  EXPECT_EQ(nmi::ObjectCount(), 2u);  // the string and its characters
}

// A collection since a mark gives back only what came after it: objects made
// before keep their contents while the memory behind the mark is used again,
// by every thread; marks of an earlier round or behind the heap are refused.
TEST(NmiCollect, ObjectsBeforeTheMarkStayThoseAfterItGoBack) {
  tqtest::JavaVM vm;
  ASSERT_NE(nmi::DefineClass("com/zivezevivi/test/Aged", "java/lang/Object", 64), nullptr);
  // Uses EXPECT and a break because ASSERT returns without a value and so can't be used in a
  // function that returns the list.
  auto make = [](int n, unsigned char fill) {
    std::vector<Hjava_lang_Object*> made;
    for (int i = 0; i < n; ++i) {
      Hjava_lang_Object* o = nmi::NewObject("com/zivezevivi/test/Aged");
      EXPECT_NE(o, nullptr);
      if (o == nullptr) break;
      std::memset(o->obj, fill, 64);
      made.push_back(o);
    }
    return made;
  };
  // Compares all 64 bytes of each object with the fill value, so memory handed out a second time
  // shows as soon as someone writes to it.
  auto intact = [](const std::vector<Hjava_lang_Object*>& objects, unsigned char fill) {
    return std::all_of(objects.begin(), objects.end(), [fill](Hjava_lang_Object* o) {
      auto* bytes = static_cast<unsigned char*>(o->obj);
      return std::all_of(bytes, bytes + 64, [fill](unsigned char c) { return c == fill; });
    });
  };
  // Old objects on this thread and another, with part of a buffer left.
  std::vector<Hjava_lang_Object*> old = make(3000, 0xA1);
  // Replaces the list, so from here on `old` holds the ten objects of the other thread. The 3000
  // made before stay in the heap in front of the mark.
  std::thread([&] { old = make(10, 0xA2); }).join();
  std::vector<Hjava_lang_Object*> mine = make(5, 0xA3);
  // The pointer is kept for the end of the test, where its 200000 bytes must still read A4.
  Hjava_lang_Object* big = ArrayAlloc(T_BYTE, 200000);  // an allocation of its own
  ASSERT_NE(big, nullptr);
  std::memset(unhand(reinterpret_cast<HArrayOfByte*>(big))->body, 0xA4, 200000);

  // Everything made so far lies before this mark, so the collections below must leave it alone.
  const nmi::HeapMark mark = nmi::MarkHeap();
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    // New objects come from three other threads and from this one, so memory behind the mark is in
    // use by all of them when it is taken back. The threads are joined before the collection.
    for (int t = 0; t < 3; ++t) threads.emplace_back([&] { make(4000, 0xEE); });
    for (auto& th : threads) th.join();
    make(4000, 0xEE);
    // Large enough to follow the path of the 200000-byte array above, but made after the mark and
    // so given back.
    ASSERT_NE(ArrayAlloc(T_BYTE, 300000), nullptr);
    const std::uint64_t generation = nmi::Generation();
    ASSERT_TRUE(nmi::CollectSince(mark));
    // A changed generation makes callers look up again any method id they have kept.
    EXPECT_NE(nmi::Generation(), generation) << "remembered answers may name objects that are gone";
  }
  // New objects reuse the memory; the old ones are untouched.
  make(20000, 0x55);
  EXPECT_TRUE(intact(old, 0xA2));
  EXPECT_TRUE(intact(mine, 0xA3));
  auto* body = reinterpret_cast<unsigned char*>(unhand(reinterpret_cast<HArrayOfByte*>(big))->body);
  EXPECT_TRUE(std::all_of(body, body + 200000, [](unsigned char c) { return c == 0xA4; }));

  // The heap went back to a mark taken later: the earlier mark still holds,
  // the later one is behind the heap after that.
  const nmi::HeapMark later = nmi::MarkHeap();
  make(100, 0x66);
  // Goes back beyond the later mark, whose position no longer exists after this.
  ASSERT_TRUE(nmi::CollectSince(mark));
  EXPECT_FALSE(nmi::CollectSince(later));
  // A reset starts a new round, so a mark from before it is refused although it was valid until
  // now.
  nmi::Reset();
  EXPECT_FALSE(nmi::CollectSince(mark));
}

}  // namespace

namespace {

// The test kit's canned classes behave as the bridges expect of them.
TEST(JavaKit, CannedStringUsesTheDefaultEncoding) {
  tqtest::JavaVM vm;
  execenv* ee = EE();
  vm.SetDefaultEncoding("UTF-8");
  auto* bytes = reinterpret_cast<HArrayOfByte*>(ArrayAlloc(T_BYTE, 3));
  // Three bytes in UTF-8 for two characters: the letter a, and C3 A9 for U+00E9.
  std::memcpy(unhand(bytes)->body, "a\xC3\xA9", 3);
  auto* s = reinterpret_cast<Hjava_lang_String*>(
      execute_java_constructor(ee, "java/lang/String", nullptr, "([B)", bytes));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(tqtest::Chars(s), u"a\u00E9");
  auto* back = reinterpret_cast<HArrayOfByte*>(execute_java_dynamic_method(ee, s, "getBytes", "()[B"));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::string(unhand(back)->body, static_cast<std::size_t>(obj_length(back))), "a\xC3\xA9");

  // The encoding can be changed while the machine runs and applies from the next conversion:
  // U+65E5 becomes 93 FA.
  vm.SetDefaultEncoding("Shift_JIS");
  Hjava_lang_String* jp = tqtest::JavaString(u"\u65E5");
  back = reinterpret_cast<HArrayOfByte*>(execute_java_dynamic_method(ee, jp, "getBytes", "()[B"));
  EXPECT_EQ(std::string(unhand(back)->body, static_cast<std::size_t>(obj_length(back))), "\x93\xFA");

  // A string made from a character array takes the characters as they are, whatever the default
  // encoding.
  auto* chars = reinterpret_cast<HArrayOfChar*>(ArrayAlloc(T_CHAR, 2));
  unhand(chars)->body[0] = u'o';
  unhand(chars)->body[1] = u'k';
  s = reinterpret_cast<Hjava_lang_String*>(
      execute_java_constructor(ee, "java/lang/String", nullptr, "([C)", chars));
  EXPECT_EQ(tqtest::Chars(s), u"ok");
  EXPECT_EQ(tqtest::Chars(reinterpret_cast<Hjava_lang_String*>(
                execute_java_constructor(ee, "java/lang/String", nullptr, "()"))),
            u"");

  // Raising and giving null both return 0. Only the pending exception tells them apart, so a
  // caller has to check for both.
  vm.strings().getBytesRaises = true;
  EXPECT_EQ(execute_java_dynamic_method(ee, s, "getBytes", "()[B"), 0);
  EXPECT_TRUE(exceptionOccurred(ee));
  exceptionClear(ee);
  vm.strings().getBytesRaises = false;
  vm.strings().getBytesNull = true;
  EXPECT_EQ(execute_java_dynamic_method(ee, s, "getBytes", "()[B"), 0);
  EXPECT_FALSE(exceptionOccurred(ee));
  // One call for each of the two encodings, one that raised and one that gave null: failed calls
  // count too.
  EXPECT_EQ(vm.strings().getBytesCalls, 4);
}

TEST(JavaKit, RecordingCreator) {
  tqtest::JavaVM vm;
  tqtest::RecordingCreator creator;
  execenv* ee = EE();
  // The Creator class is looked up after the recording object has been constructed.
  ClassClass* c = FindClass(ee, "com/zivezevivi/types/Creator", 1);
  ASSERT_NE(c, nullptr);
  // The class name is passed with dots, while the object that results belongs to the class with
  // slashes. The 77 is an arbitrary number here and is simply stored in `pUnk`.
  auto* made = reinterpret_cast<Hcom_zivezevivi_types_COM*>(
      execute_java_static_method(ee, c, "create", "(Ljava/lang/String;I)Lcom/zivezevivi/types/COM;",
                                 tqtest::JavaString(u"com.zivezevivi.util.Buffer"), 77));
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(nmi::IsInstanceOf(made, "com/zivezevivi/util/Buffer"));
  EXPECT_EQ(tqtest::PUnk(made), 77);
  EXPECT_EQ(execute_java_static_method(ee, c, "addObject", "(Lcom/zivezevivi/types/COM;I)I", made, 9), 0);
  EXPECT_EQ(execute_java_static_method(ee, c, "removeObject", "(I)I", 9), 0);
  // From now on every create raises, so the call gives 0 and leaves an exception to clear.
  creator.SetCreateRaises(true);
  EXPECT_EQ(execute_java_static_method(ee, c, "create", "(Ljava/lang/String;I)Lcom/zivezevivi/types/COM;",
                                       tqtest::JavaString(u"x.Y"), 1),
            0);
  EXPECT_TRUE(exceptionOccurred(ee));
  exceptionClear(ee);

  auto creates = creator.creates();
  // The raising call was recorded too, which makes two.
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].className, "com.zivezevivi.util.Buffer");
  EXPECT_EQ(creates[0].handle, 77);
  EXPECT_EQ(creates[0].object, made);
  ASSERT_EQ(creator.adds().size(), 1u);
  EXPECT_EQ(creator.adds()[0].object, made);
  EXPECT_EQ(creator.adds()[0].key, 9);
  // Removed under the same key that addObject received.
  EXPECT_EQ(creator.removes(), std::vector<std::int32_t>{9});
}

}  // namespace
