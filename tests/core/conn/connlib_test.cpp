// The connection module library as the engine loads it: by class
// identifier, from its shared object.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "testsupport.h"
#include "tqconn.h"
#include "tqcore.h"

namespace {

// Drives the connection library through its exported entry points: a class factory is fetched for
// both class identifiers, a module is made from it, and Init is checked by reading the module and
// a manager back from a fake context. Both passes share one context, so each ends by clearing it
// before the next module registers under the same names. The exported creator and file map
// functions are then called directly.
TEST(ConnLibrary, ServesBothClassIdentifiers) {
  void* lib = dlopen(tqtest::LibPath("connect").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  TQComPtr<tqtest::FakeContext> ctx(new tqtest::FakeContext);
  for (const GUID* clsid : {&CLSID_TQModuleConn_Basic, &CLSID_TQModuleConn_Client}) {
    TQComPtr<IClassFactory> cf;
    ASSERT_EQ(TQLibraryCreateClassFactory(lib, *clsid, cf.put()), TQ_S_OK);
    TQComPtr<ITQModuleConn> mod;
    ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQModuleConn, mod.put_void()), TQ_S_OK);
    void* x = nullptr;
    EXPECT_EQ(cf->CreateInstance(ctx->AsObject(), IID_ITQModuleConn, &x), TQ_E_NOAGGREGATION);
    EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITQConn, &x), TQ_E_NOCLASS);
    EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITQConn, nullptr), TQ_E_POINTER);
    // Init registers the module and a manager.
    ASSERT_EQ(mod->Init(ctx->AsObject()), TQ_S_OK);
    TQComPtr<ITQConnMgr> mgr;
    ASSERT_EQ(TQContextGet(ctx->AsObject(), "IID_ITQConnMgr", mgr.put()), TQ_S_OK);
    TQComPtr<ITQModuleConn> registered;
    ASSERT_EQ(TQContextGet(ctx->AsObject(), "IID_ITQModuleConn", registered.put()), TQ_S_OK);
    EXPECT_EQ(registered.get(), mod.get());
    // The fetched pointers are dropped first, so that Clear and Uninit run with no references of
    // this test's own beyond mod.
    registered.reset();
    mgr.reset();
    ctx->Clear();
    mod->Uninit(nullptr);
  }
  // dlsym returns an untyped address, so the cast must repeat the exported signature exactly; the
  // compiler cannot check it.
  auto create = reinterpret_cast<TQSTATUS (*)(void**)>(dlsym(lib, "TQModuleConnBasic"));
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create(nullptr), TQ_E_INVALIDARG);
  TQComPtr<ITQObject> m;
  ASSERT_EQ(create(m.put_void()), TQ_S_OK);
  m.reset();
  auto unique = reinterpret_cast<TQSTATUS (*)(TQULONG, char*)>(dlsym(lib, "CreateUniqueFileMap"));
  ASSERT_NE(unique, nullptr);
  EXPECT_EQ(unique(1, nullptr), TQ_S_OK);
}

}  // namespace
