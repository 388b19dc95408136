// Module libraries: entry points, class factories and the lock counter.
#include <dlfcn.h>
#include <link.h>
#include <gtest/gtest.h>

#include <string>

#include "testmod.h"
#include "testsupport.h"
#include "tqcore.h"
#include "tqmodhost.h"

namespace {

using GetFn = TQSTATUS (*)(const GUID&, const GUID&, void**);
using UnloadFn = TQULONG (*)();

// Opens one test library per test and, in TearDown, requires its lock counter to be back at zero.
// Pointers local to a test body are destroyed before TearDown runs, so whatever still counts there
// was leaked.
class ModuleLibrary : public ::testing::Test {
 protected:
  void Open(const char* name) {
    lib_ = dlopen(tqtest::LibPath(name).c_str(), RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    // Each library exports its own counter function, so the pointer belongs to this handle and is
    // valid only until dlclose.
    can_unload_ = reinterpret_cast<UnloadFn>(dlsym(lib_, "DllCanUnloadNow"));
    ASSERT_NE(can_unload_, nullptr);
  }
  void TearDown() override {
    if (lib_ != nullptr) {
      // The count must be read before dlclose, because the function called here lives in the
      // library being closed.
      EXPECT_EQ(can_unload_(), 0u) << "an object or factory of the library is still alive";
      dlclose(lib_);
    }
  }
  // F must match the exported function's real signature, since the cast checks nothing. The result
  // is null when neither the library nor its dependencies define the name.
  template <class F>
  F Sym(const char* name) {
    return reinterpret_cast<F>(dlsym(lib_, name));
  }
  void* lib_ = nullptr;
  UnloadFn can_unload_ = nullptr;
};

// Whether the library itself defines `name` (dlsym also finds the entry
// points of the store library, which every module library depends on).
bool OwnSymbol(void* lib, const char* name) {
  void* sym = dlsym(lib, name);
  struct link_map* map = nullptr;
  Dl_info info;
  // dladdr gives the base address of the object that holds the symbol, and the link map gives that
  // of the handle's own library. They differ when dlsym found the name in a dependency.
  return sym != nullptr && dlinfo(lib, RTLD_DI_LINKMAP, &map) == 0 && dladdr(sym, &info) != 0 &&
         info.dli_fbase == reinterpret_cast<void*>(map->l_addr);
}

TEST_F(ModuleLibrary, EntryPointsPerVariant) {
  struct Case {
    const char* lib;
    bool classobject;
    bool factory;
  };
  // The middle case has no DllGetClassObject of its own, yet a factory is still expected, so
  // TQDllGetClassFactory alone is enough for the lookup.
  for (Case c : {Case{"tqtestmod_full", true, true}, Case{"tqtestmod_factory", false, true},
                 Case{"tqtestmod_none", false, false}}) {
    SCOPED_TRACE(c.lib);
    void* lib = dlopen(tqtest::LibPath(c.lib).c_str(), RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    EXPECT_EQ(OwnSymbol(lib, "DllGetClassObject"), c.classobject);
    EXPECT_EQ(OwnSymbol(lib, "TQDllGetClassFactory"), c.factory);
    EXPECT_NE(dlsym(lib, "DllCanUnloadNow"), nullptr);
    EXPECT_NE(dlsym(lib, "TQDllCanUnload"), nullptr);
    // Internals of the entry layer stay hidden.
    EXPECT_EQ(dlsym(lib, "tq_module_classes"), nullptr);

    // The non-null start value makes the later null check meaningful: it passes only if the call
    // cleared the pointer on failure.
    IClassFactory* cf = reinterpret_cast<IClassFactory*>(0x1);
    TQSTATUS st = TQLibraryCreateClassFactory(lib, CLSID_TQTestWidget, &cf);
    TQComPtr<IClassFactory> held(st == TQ_S_OK ? cf : nullptr);
    if (c.factory) {
      ASSERT_EQ(st, TQ_S_OK);
      ASSERT_NE(cf, nullptr);
      // The factory's code is in the library, so its reference has to go before dlclose below.
      held.reset();
    } else {
      EXPECT_EQ(st, TQ_E_NOENTRYPOINT);
      EXPECT_EQ(cf, nullptr);
    }
    dlclose(lib);
  }
}

// The entry point found through a handle is remembered only while no
// library is opened or closed: a handle number that a closed library's
// successor takes over names the successor's entry point (or none).
TEST(ModuleLibraryReopen, EntryPointFollowsTheLibraryAHandleNamesNow) {
  // Libraries that serve the class alternate with one that does not, so an entry point remembered
  // from the previous library shows up as a wrong status.
  for (int round = 0; round < 3; ++round) {
    for (const char* name : {"tqtestmod_full", "tqtestmod_none", "tqtestmod_factory"}) {
      SCOPED_TRACE(std::string(name) + " round " + std::to_string(round));
      void* lib = dlopen(tqtest::LibPath(name).c_str(), RTLD_LAZY | RTLD_LOCAL);
      ASSERT_NE(lib, nullptr) << dlerror();
      const bool served = std::string(name) != "tqtestmod_none";
      for (int twice = 0; twice < 2; ++twice) {  // the second time from what was remembered
        IClassFactory* cf = nullptr;
        const TQSTATUS st = TQLibraryCreateClassFactory(lib, CLSID_TQTestWidget, &cf);
        // Takes over the reference only on success. It is released at the end of each pass, before
        // the library is closed.
        TQComPtr<IClassFactory> held(st == TQ_S_OK ? cf : nullptr);
        EXPECT_EQ(st, served ? TQ_S_OK : TQ_E_NOENTRYPOINT);
        EXPECT_EQ(cf != nullptr, served);
      }
      dlclose(lib);
    }
  }
}

TEST_F(ModuleLibrary, CreateClassFactoryArguments) {
  Open("tqtestmod_full");
  EXPECT_EQ(TQLibraryCreateClassFactory(lib_, CLSID_TQTestWidget, nullptr), TQ_E_INVALIDARG);
  IClassFactory* cf = reinterpret_cast<IClassFactory*>(0x1);
  EXPECT_EQ(TQLibraryCreateClassFactory(nullptr, CLSID_TQTestWidget, &cf), TQ_E_INVALIDARG);
  EXPECT_EQ(cf, nullptr);
  cf = reinterpret_cast<IClassFactory*>(0x1);
  // The test module lists only the widget and gadget classes, so this class id reaches a working
  // entry point and is refused there, unlike the null arguments above.
  EXPECT_EQ(TQLibraryCreateClassFactory(lib_, CLSID_TQModuleContext_Basic, &cf), TQ_E_NOCLASS);
  EXPECT_EQ(cf, nullptr);
}

TEST_F(ModuleLibrary, CreateInstanceThroughTheLibrary) {
  Open("tqtestmod_factory");
  ITQObject* obj = nullptr;
  ASSERT_EQ(TQLibraryCreateInstance(lib_, CLSID_TQTestWidget, &obj), TQ_S_OK);
  ASSERT_NE(obj, nullptr);
  // A live factory counts too, so exactly 1 also shows that the factory used for the creation is
  // already gone.
  EXPECT_EQ(can_unload_(), 1u);  // the module object holds the library
  TQComPtr<ITQTestWidget> w;
  ASSERT_EQ(obj->QueryInterface(IID_ITQTestWidget, w.put_void()), TQ_S_OK);
  TQULONG v = 0;
  EXPECT_EQ(w->Ping(&v), TQ_S_OK);
  EXPECT_EQ(v, 42u);
  // This second reference has to go first, or the Release below would return 1 instead of 0.
  w.reset();
  // Released by hand: the count it returns is what is checked.
  EXPECT_EQ(obj->Release(), 0u);
  EXPECT_EQ(can_unload_(), 0u);
}

TEST_F(ModuleLibrary, GetClassFactoryStatuses) {
  Open("tqtestmod_full");
  auto get = Sym<GetFn>("TQDllGetClassFactory");
  auto dgco = Sym<GetFn>("DllGetClassObject");
  ASSERT_NE(get, nullptr);
  ASSERT_NE(dgco, nullptr);

  EXPECT_EQ(get(CLSID_TQTestWidget, IID_IClassFactory, nullptr), TQ_E_POINTER);

  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(get(CLSID_TQModuleGDS_Basic, IID_IClassFactory, &out), TQ_E_NOCLASS);
  EXPECT_EQ(out, nullptr);

  // Every identity of a factory is served; anything else gives "no class"
  // and leaves no factory alive.
  for (const GUID* iid : {&IID_IUnknown, &IID_IClassFactory, &IID_ITQObject, &IID_ITQObjectFactory}) {
    // Both entry points share one signature and must behave alike, which gives four interface ids
    // times two functions, eight lookups.
    for (GetFn fn : {get, dgco}) {
      TQComPtr<IUnknown> factory;
      ASSERT_EQ(fn(CLSID_TQTestGadget, *iid, factory.put_void()), TQ_S_OK);
      ASSERT_NE(factory.get(), nullptr);
      EXPECT_EQ(can_unload_(), 1u);
      factory.reset();
      EXPECT_EQ(can_unload_(), 0u);
    }
  }
  out = reinterpret_cast<void*>(0x1);
  // The class is known here and only the interface is not. The entry point still answers "no
  // class", while a factory's own QueryInterface answers "no interface".
  EXPECT_EQ(get(CLSID_TQTestWidget, IID_ITQLock, &out), TQ_E_NOCLASS);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(can_unload_(), 0u);
}

TEST_F(ModuleLibrary, FactoryOperations) {
  Open("tqtestmod_full");
  TQComPtr<IClassFactory> cf;
  ASSERT_EQ(TQLibraryCreateClassFactory(lib_, CLSID_TQTestWidget, cf.put()), TQ_S_OK);

  // Factory QueryInterface codes.
  EXPECT_EQ(cf->QueryInterface(IID_IClassFactory, nullptr), TQ_E_POINTER);
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(cf->QueryInterface(IID_ITQLock, &out), TQ_E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);

  // CreateInstance: null out, aggregation, unknown interface, success.
  EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITQTestWidget, nullptr), TQ_E_POINTER);
  out = reinterpret_cast<void*>(0x1);
  // The factory merely serves as a non-null outer object; the request is refused and the output
  // cleared.
  EXPECT_EQ(cf->CreateInstance(reinterpret_cast<IUnknown*>(cf.get()), IID_ITQTestWidget, &out),
            TQ_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITQLock, &out), TQ_E_NOCLASS);
  EXPECT_EQ(out, nullptr);

  TQComPtr<ITQTestGadget> g;
  // The widget also implements the gadget interface, whose Count reports the object's reference
  // count.
  ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQTestGadget, g.put_void()), TQ_S_OK);
  TQULONG n = 0;
  g->Count(&n);
  EXPECT_EQ(n, 1u) << "the construction reference is released";
  // A living widget holds a module lock of its own, which would disturb the counts checked below.
  g.reset();

  // LockServer keeps the library loaded after the factory is gone.
  EXPECT_EQ(cf->LockServer(1), TQ_S_OK);
  EXPECT_EQ(cf->LockServer(1), TQ_S_OK);
  EXPECT_EQ(cf->LockServer(0), TQ_S_OK);
  cf.reset();
  // Two locks and one unlock leave 1; the factory's own share went with the reset.
  EXPECT_EQ(can_unload_(), 1u);
  auto dec = Sym<UnloadFn>("TQDllLockDec");
  auto inc = Sym<UnloadFn>("TQDllLockInc");
  auto can2 = Sym<UnloadFn>("TQDllCanUnload");
  EXPECT_EQ(can2(), 1u);
  // Removes the lock left by LockServer, which TearDown would otherwise report.
  EXPECT_EQ(dec(), 0u);
  EXPECT_EQ(dec(), 0u) << "the counter never goes below 0";
  EXPECT_EQ(inc(), 1u);
  EXPECT_EQ(dec(), 0u);
  EXPECT_EQ(can2(), 0u);
}

TEST_F(ModuleLibrary, EachLibraryHasItsOwnCounter) {
  Open("tqtestmod_full");
  void* other = dlopen(tqtest::LibPath("tqtestmod_factory").c_str(), RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(other, nullptr);
  auto other_can = reinterpret_cast<UnloadFn>(dlsym(other, "DllCanUnloadNow"));
  TQComPtr<ITQObject> obj;
  ASSERT_EQ(TQLibraryCreateInstance(lib_, CLSID_TQTestWidget, obj.put()), TQ_S_OK);
  EXPECT_EQ(can_unload_(), 1u);
  // The widget raised only the counter of the library that created it, although both libraries are
  // built from the same source.
  EXPECT_EQ(other_can(), 0u);
  obj.reset();
  // The fixture closes only lib_, so this second handle is closed by hand.
  dlclose(other);
}

TEST(ModuleHolder, ReleasesHeldObjectOnce) {
  // Counts destructions through a pointer to an int that outlives the object.
  struct Counted : TQObjectImpl<TQQI_STANDARD, ITQObject> {
    explicit Counted(int* d) : dead(d) {}
    ~Counted() override { ++*dead; }
    int* dead;
  };
  int dead = 0;
  {
    TQModule m;
    // A fresh holder has these values, and destroying it with nothing held must be harmless.
    EXPECT_EQ(m.word0, 0u);
    EXPECT_EQ(m.word1, 1u);
    EXPECT_EQ(m.held, nullptr);
  }
  {
    TQModule m;
    // The holder takes over the construction reference, so leaving the scope destroys the object:
    // dead goes from 0 to 1.
    m.held = new Counted(&dead);
  }
  EXPECT_EQ(dead, 1);
}

}  // namespace
