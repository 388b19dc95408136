// The connection module library as the engine loads it: by class
// identifier, from its shared object.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "testsupport.h"
#include "tqconn.h"
#include "tqcore.h"

namespace {

TEST(ConnLibrary, ServesBothClassIdentifiers) {
  void* lib = dlopen(tqtest::LibPath("connect").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto* ctx = new tqtest::FakeContext;
  for (const GUID* clsid : {&CLSID_TQModuleConn_Basic, &CLSID_TQModuleConn_Client}) {
    IClassFactory* cf = nullptr;
    ASSERT_EQ(TQLibraryCreateClassFactory(lib, *clsid, &cf), TQ_S_OK);
    ITQModuleConn* mod = nullptr;
    ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQModuleConn, reinterpret_cast<void**>(&mod)), TQ_S_OK);
    void* x = nullptr;
    EXPECT_EQ(cf->CreateInstance(ctx->AsObject(), IID_ITQModuleConn, &x), TQ_E_NOAGGREGATION);
    EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITQConn, &x), TQ_E_NOCLASS);
    EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITQConn, nullptr), TQ_E_POINTER);
    // Init registers the module and a manager.
    ASSERT_EQ(mod->Init(ctx->AsObject()), TQ_S_OK);
    ITQConnMgr* mgr = nullptr;
    ASSERT_EQ(TQContextGet(ctx->AsObject(), "IID_ITQConnMgr", &mgr), TQ_S_OK);
    ITQModuleConn* registered = nullptr;
    ASSERT_EQ(TQContextGet(ctx->AsObject(), "IID_ITQModuleConn", &registered), TQ_S_OK);
    EXPECT_EQ(registered, mod);
    registered->Release();
    mgr->Release();
    ctx->Clear();
    mod->Uninit(nullptr);
    mod->Release();
    cf->Release();
  }
  auto create = reinterpret_cast<TQSTATUS (*)(void**)>(dlsym(lib, "TQModuleConnBasic"));
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create(nullptr), TQ_E_INVALIDARG);
  void* m = nullptr;
  ASSERT_EQ(create(&m), TQ_S_OK);
  static_cast<ITQObject*>(m)->Release();
  auto unique = reinterpret_cast<TQSTATUS (*)(TQULONG, char*)>(dlsym(lib, "CreateUniqueFileMap"));
  ASSERT_NE(unique, nullptr);
  EXPECT_EQ(unique(1, nullptr), TQ_S_OK);
  ctx->Release();
}

}  // namespace
