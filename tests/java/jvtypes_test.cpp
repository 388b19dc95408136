// The reference-count natives of the handle class, called through their stubs.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "java/types/jvtypes_natives.h"
#include "javakit.h"
#include "probe_natives.h"
#include "testsupport.h"

namespace {

using tqtest::CountingObject;
using tqtest::NewCOM;
using HCOM = Hcom_zivezevivi_types_COM;

// Checks the reference-count natives of the COM handle class against native objects whose counts
// can be read. The fixture declares the natives and loads their library, and each test wraps a
// native object with NewCOM, which puts a handle in `pUnk` and takes one reference. The natives
// are then called as Java methods or, for null receivers and GetCOM, through symbols looked up in
// the loaded library. The last test runs them from several threads while one of these empties the
// handle.
constexpr const char* kProbe = "com/zivezevivi/test/Probe";

class TypesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const tqjv::NativeDecl natives[] = {TQJV_NATIVE_DECLS(JVTYPES_NATIVES)};
    vm_.Declare(natives);
    ASSERT_TRUE(vm_.LoadLibrary("jvtypes"));
  }
  std::int32_t AddRef(HCOM* h) { return Int(h, "COMAddRef"); }
  std::int32_t DecRef(HCOM* h) { return Int(h, "COMDecRef"); }
  std::int32_t Clear(HCOM* h) { return Int(h, "COMClear"); }
  // Narrows the word-sized result to 32 bits, so a native's -1 compares as -1. A pending exception
  // fails the test but the value is still returned.
  std::int32_t Int(HCOM* h, const char* name) {
    auto r = static_cast<std::int32_t>(execute_java_dynamic_method(ee_, h, name, "()I"));
    EXPECT_FALSE(exceptionOccurred(ee_)) << nmi::PendingClass(ee_);
    return r;
  }
  static void* Symbol(const char* name) {
    // RTLD_NOLOAD succeeds only if the library is already in the process, so the symbol comes from
    // the very copy the machine loaded. The dlclose below gives back just the extra count this
    // dlopen took.
    void* lib = dlopen(tqtest::LibPath("jvtypes").c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(lib, nullptr);
    void* f = dlsym(lib, name);
    dlclose(lib);
    return f;
  }

  // Members are initialised in this order, so the machine exists before EE() is asked for this
  // thread's environment.
  tqtest::JavaVM vm_;
  execenv* ee_ = EE();
};

TEST_F(TypesTest, AddRefThenDecRefLeavesTheCountAndDecRefKeepsThePointer) {
  CountingObject obj;
  HCOM* h = NewCOM(obj.Unknown());
  std::int32_t handle = tqtest::PUnk(h);
  // One reference belongs to the object itself from the start, the other was taken by NewCOM.
  EXPECT_EQ(obj.refs, 2);
  EXPECT_EQ(AddRef(h), 0);
  EXPECT_EQ(obj.refs, 3);
  EXPECT_EQ(DecRef(h), 0);
  EXPECT_EQ(obj.refs, 2);
  EXPECT_EQ(obj.queries, 0);  // straight to AddRef and Release
  // COMDecRef gives back the handle's own reference and leaves `pUnk` as it was.
  EXPECT_EQ(DecRef(h), 0);
  EXPECT_EQ(obj.refs, 1);
  EXPECT_EQ(tqtest::PUnk(h), handle);
  EXPECT_EQ(tqtest::PUnkTarget(h), obj.Unknown());
}

TEST_F(TypesTest, ClearReleasesOnceAndEmptiesTheField) {
  CountingObject obj;
  HCOM* h = NewCOM(obj.Unknown(), kProbe);
  std::size_t handles = nmi::HandleCount();
  EXPECT_EQ(Clear(h), 0);
  EXPECT_EQ(obj.refs, 1);
  EXPECT_EQ(tqtest::PUnk(h), 0);
  EXPECT_EQ(nmi::HandleCount(), handles - 1);
  // The field is already 0, so a second clear succeeds without releasing anything; `releases`
  // stays at 1.
  EXPECT_EQ(Clear(h), 0);
  EXPECT_EQ(obj.refs, 1);
  EXPECT_EQ(obj.releases, 1);
  EXPECT_EQ(AddRef(h), -1);
  EXPECT_EQ(DecRef(h), -1);
  EXPECT_EQ(obj.refs, 1);
}

TEST_F(TypesTest, MissingObjectGivesMinusOneAndChangesNothing) {
  ASSERT_NE(nmi::DefineClass("com/zivezevivi/test/EmptyCOM", kTQJavaCOMClass,
                             sizeof(Classcom_zivezevivi_types_COM), true),
            nullptr);
  // Neither receiver names a native object: the first was wrapped around null, the second was made
  // by the machine without going through NewCOM.
  HCOM* receivers[] = {NewCOM(nullptr), static_cast<HCOM*>(nmi::NewObject("com/zivezevivi/test/EmptyCOM"))};
  for (HCOM* h : receivers) {
    EXPECT_EQ(AddRef(h), -1);
    EXPECT_EQ(DecRef(h), -1);
    // Having nothing to clear counts as success, unlike the two natives above, which answer -1.
    EXPECT_EQ(Clear(h), 0);
  }
  // A null receiver, as the stubs may see it.
  struct Case {
    const char* stub;
    std::int32_t result;
  } cases[] = {{"Java_com_zivezevivi_types_COM_COMAddRef_stub", -1},
               {"Java_com_zivezevivi_types_COM_COMDecRef_stub", -1},
               {"Java_com_zivezevivi_types_COM_COMClear_stub", 0}};
  for (const Case& c : cases) {
    auto stub = reinterpret_cast<NmiStub>(Symbol(c.stub));
    ASSERT_NE(stub, nullptr) << c.stub;
    // The zeroed first item is the null receiver. The stub overwrites it with its result and
    // returns the new top of the stack, one item further on.
    stack_item items[2] = {};
    EXPECT_EQ(stub(items, ee_), items + 1);
    EXPECT_EQ(items[0].i, c.result) << c.stub;
  }
}

TEST_F(TypesTest, GetCOMReadsTheField) {
  auto getCOM = reinterpret_cast<IUnknown* (*)(HCOM*)>(Symbol("GetCOM"));
  ASSERT_NE(getCOM, nullptr);
  CountingObject obj;
  EXPECT_EQ(getCOM(NewCOM(obj.Unknown())), obj.Unknown());
  EXPECT_EQ(getCOM(NewCOM(nullptr)), nullptr);
  EXPECT_EQ(getCOM(nullptr), nullptr);
  // Still the object's own reference and the one from NewCOM: GetCOM hands out the pointer without
  // counting it.
  EXPECT_EQ(obj.refs, 2);
}

// An object that looks, while it is released, whether its handle still resolves.
class Watcher final : public IUnknown {
 public:
  TQSTATUS QueryInterface(const GUID&, void** out) override {
    *out = nullptr;
    return TQ_E_NOINTERFACE;
  }
  TQULONG AddRef() override { return ++refs; }
  TQULONG Release() override {
    resolvedDuringRelease = nmi::HandleGet(handle, nmi::HandleKind::Interface) != nullptr;
    return --refs;
  }
  int refs = 1;
  std::int32_t handle = 0;
  // Starts as true, so the test can find false only if Release ran and could no longer resolve the
  // handle.
  bool resolvedDuringRelease = true;
};

TEST_F(TypesTest, ClearDropsTheHandleBeforeItReleases) {
  Watcher w;
  HCOM* h = NewCOM(&w);
  // The handle number is known only once NewCOM has made it, and it must be set before COMClear
  // calls Release.
  w.handle = tqtest::PUnk(h);
  EXPECT_EQ(Clear(h), 0);
  EXPECT_EQ(w.refs, 1);
  EXPECT_FALSE(w.resolvedDuringRelease);
}

// Natives and COMClear on one object from eight threads: every native either
// reaches the live object with a reference of its own or finds nothing.
TEST_F(TypesTest, NativesRaceClearSafely) {
  static const tqjv::NativeDecl probe[] = {TQJV_NATIVE_DECLS(PROBE_NATIVES)};
  vm_.Declare(probe);
  ASSERT_TRUE(vm_.LoadLibrary("jvprobe"));
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> destroyed{0};
  auto* obj = new CountingObject(true, &destroyed);
  obj->number = 5;
  IUnknown* unknown = obj->Unknown();
  HCOM* h = NewCOM(unknown, kProbe);
  // Counted by hand, as the checks below count: only the Java handle holds it now.
  unknown->Release();

  // Lets the clearing thread wait until every thread has finished one full round on the live
  // object. That guarantees at least eight successful COMAddRef calls.
  std::latch started(kThreads);
  std::atomic<int> held{0}, numbers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      execenv* ee = EE();
      bool first = true;
      for (int i = 0; i < kRounds; ++i) {
        if (static_cast<std::int32_t>(execute_java_dynamic_method(ee, h, "COMAddRef", "()I")) == 0) held++;
        numbers += static_cast<std::int32_t>(execute_java_dynamic_method(ee, h, "numbernative", "()I"));
        execute_java_dynamic_method(ee, h, "pingnative", "(I)I", i);
        if (first) {
          first = false;
          started.count_down();
        }
        // Thread 0 clears in round 500. It counted the latch down itself in round 0, so it can't
        // wait for itself.
        if (t == 0 && i == kRounds / 4) {
          started.wait();
          EXPECT_EQ(execute_java_dynamic_method(ee, h, "COMClear", "()I"), 0);
        }
      }
      EXPECT_FALSE(exceptionOccurred(ee));
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(tqtest::PUnk(h), 0);
  EXPECT_GE(held.load(), kThreads);
  EXPECT_EQ(destroyed.load(), 0);
  // Every successful COMAddRef is still held; COMClear gave back the handle's own.
  EXPECT_EQ(obj->refs.load(), held.load());
  // The object's number is 5, so every call must have added a multiple of 5, whether or not it
  // still found the object.
  EXPECT_EQ(numbers.load() % 5, 0);
  // The last of these releases destroys the object, so `obj` must not be touched after the loop.
  for (int i = held.load(); i > 0; --i) unknown->Release();  // the counted references, by hand
  EXPECT_EQ(destroyed.load(), 1);
}

}  // namespace
