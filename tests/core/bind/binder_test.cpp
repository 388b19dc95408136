// The binder library: binding module libraries by class identifier through
// the class registry of a temporary install root, the library cache and
// unloading, bind data, parent binders, the module's phases and the heap
// allocator.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fakes.h"
#include "testmod.h"
#include "testsupport.h"
#include "tqadmin.h"
#include "tqbinder.h"
#include "tqbuffer.h"
#include "tqcommonrt.h"
#include "tqcore.h"
#include "tqgds.h"
#include "tqvallist.h"

namespace {

const std::string R = TQ_PRODUCT_ROOT_KEY;

std::string Text(const GUID& g) {
  char s[64];
  EXPECT_EQ(TQGUIDToString(g, s, sizeof s), TQ_S_OK);
  return s;
}

bool Loaded(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

// Bound modules are kept reachable: they live until the process ends.
auto& kept = *new std::vector<ITQObject*>;

class Thing : public TQObjectImpl<TQQI_STANDARD, ITQObject> {};

// A store over a fresh install root, a module binder initialised in both
// phases and one binder logging into a capturing event log.  Module binders
// and binders live until the process ends (their administration objects
// hold them), so each test makes its own.
class Binder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tqbind.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(std::system(("mkdir -p " + dir_ + "/registry && : > " + dir_ + "/registry/reg.dat").c_str()), 0);
    const char* old = std::getenv("TQ_ROOTDIR");
    if (old != nullptr) saved_ = old;
    setenv("TQ_ROOTDIR", dir_.c_str(), 1);
    ASSERT_EQ(TQModuleGDSBasic(&store_), TQ_S_OK);
    ASSERT_EQ(store_->GetLocalRoot(&root_), TQ_S_OK);
    Put(R + "\\ClassDef", "", "");
    Put(R + "\\ClassImp", "", "");

    lib_ = dlopen(tqtest::LibPath("binder").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    IClassFactory* cf = nullptr;
    ASSERT_EQ(TQLibraryCreateClassFactory(lib_, CLSID_TQModuleBinder_Basic, &cf), TQ_S_OK);
    ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQModuleBinder, reinterpret_cast<void**>(&mod_)), TQ_S_OK);
    cf->Release();
    ASSERT_EQ(mod_->Init(store_), TQ_S_OK);
    nls_.Init(ctx_.AsObject());
    ASSERT_EQ(mod_->Init(ctx_.AsObject()), TQ_S_OK);
    binder_ = NewBinder();
  }
  void TearDown() override {
    if (binder_ != nullptr) binder_->Release();
    if (mod_ != nullptr) mod_->Release();
    if (root_ != nullptr) root_->Release();
    if (store_ != nullptr) store_->Release();
    ctx_.Clear();
    // The binder library stays loaded: its module binders live on.
    setenv("TQ_ROOTDIR", saved_.c_str(), 1);
    std::system(("rm -rf " + dir_).c_str());
  }
  ITQBinder* NewBinder() {
    ITQObject* o = nullptr;
    EXPECT_EQ(mod_->CreateBinder(&o), TQ_S_OK);
    ITQBinder* b = nullptr;
    EXPECT_EQ(o->QueryInterface(IID_ITQBinder, reinterpret_cast<void**>(&b)), TQ_S_OK);
    o->Release();
    EXPECT_EQ(b->SetEventLog(log_.AsObject()), TQ_S_OK);
    return b;
  }
  void Put(const std::string& path, const char* name, const std::string& value) {
    ITQGDSKey* k = nullptr;
    ASSERT_EQ(root_->CreateSubKey(path.c_str(), "", 0, &k), TQ_S_OK) << path;
    if (name[0] != 0) {
      ASSERT_EQ(k->SetValue(name, 1, reinterpret_cast<const unsigned char*>(value.c_str()),
                            TQULONG(value.size() + 1)),
                TQ_S_OK);
    }
    k->Release();
  }
  // Registers `clsid` with `library` as its "2000" value.
  void Register(const GUID& clsid, const std::string& library) {
    Put(R + "\\ClassDef\\" + Text(clsid), "", "");
    Put(R + "\\ClassImp\\" + Text(clsid) + "\\1.0", "2000", library);
  }
  TQSTATUS Bind(const GUID& clsid, ITQObject** out, TQULONG version = TQBIND_VERSION_1_0) {
    return binder_->Bind(clsid, version, 0, nullptr, out);
  }
  std::vector<TQULONG> LoggedIds() {
    std::vector<TQULONG> ids;
    // Each line carries its message tag, "tqbinder-" and the message number.
    for (auto& l : log_.Lines()) {
      std::size_t at = l.text.find("tqbinder-");
      ids.push_back(at == std::string::npos ? 0 : TQ_FACILITY_BINDER | TQULONG(std::strtoul(l.text.c_str() + at + 9, nullptr, 10)));
    }
    return ids;
  }
  // The bind count and cache size through the statistics command.
  std::vector<TQULONG> Stats();

  std::string dir_, saved_;
  ITQModuleGDS* store_ = nullptr;
  ITQGDSKey* root_ = nullptr;
  void* lib_ = nullptr;
  ITQModuleBinder* mod_ = nullptr;
  ITQBinder* binder_ = nullptr;
  tqtest::FakeContext ctx_;
  tqtest::FakeNLS nls_;
  tqtest::CaptureLog log_;
};

std::vector<TQULONG> Binder::Stats() {
  ITQAdmin* admin = nullptr;
  EXPECT_EQ(binder_->QueryInterface(IID_ITQAdmin, reinterpret_cast<void**>(&admin)), TQ_S_OK);
  ITQValList* in = TQCreateValList();
  ITQValList* out = TQCreateValList();
  ITQBuffer* ib = TQCreateBuffer();
  ITQBuffer* ob = TQCreateBuffer();
  EXPECT_EQ(ib->Alloc(6), TQ_S_OK);
  EXPECT_EQ(ob->Alloc(8), TQ_S_OK);
  const unsigned char req[6] = {0, 2, 0, 10, 0, 20};
  std::memcpy(ib->GetAddress(), req, 6);
  TQSetValList(in, "inbuf", TQVT_UNKNOWN, reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(ib)));
  TQSetValList(in, "outbuf", TQVT_UNKNOWN, reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(ob)));
  TQSetValListInt(in, "gencmd", TQLONG(TQADMIN_GET_STATISTICS));
  EXPECT_EQ(admin->Execute(0, in, out, nullptr, 0, 0, 0, ctx_.AsObject(), nullptr), TQ_S_OK);
  const unsigned char* p = ob->GetAddress();
  std::vector<TQULONG> v = {TQULONG(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3],
                            TQULONG(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7]};
  ib->Release();
  ob->Release();
  in->Release();
  out->Release();
  admin->Release();
  return v;
}

TEST_F(Binder, BindsTheRuntimeModulesByClassIdentifier) {
  struct Case {
    const GUID& clsid;
    const GUID& iid;
    std::string library;
  } cases[] = {
      {CLSID_TQModuleContext_Basic, IID_ITQModuleContext, tqtest::LibPath("contextmod")},
      {CLSID_TQModuleThread_Basic, IID_ITQModule, tqtest::LibPath("threadmod")},
      {CLSID_TQModuleEvent_Basic, IID_ITQModule, tqtest::LibPath("eventmod")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.library);
    Register(c.clsid, c.library);
    ITQObject* o = nullptr;
    ASSERT_EQ(Bind(c.clsid, &o), TQ_S_OK);
    void* iface = nullptr;
    EXPECT_EQ(o->QueryInterface(c.iid, &iface), TQ_S_OK);
    static_cast<IUnknown*>(iface)->Release();
    kept.push_back(o);  // modules live until the process ends (their administration holds them)
  }
  EXPECT_EQ(Stats(), (std::vector<TQULONG>{3, 3}));
  EXPECT_TRUE(LoggedIds().empty());
}

// The library cache: one open per library name, a name without a dot is
// expanded, and an unloadable library stays out of the cache.
TEST_F(Binder, CachesLibrariesAndExpandsBareNames) {
  const std::string full = tqtest::LibPath("tqtestmod_full");
  Register(CLSID_TQTestWidget, full);
  Register(CLSID_TQTestGadget, full);
  ITQObject *a = nullptr, *b = nullptr;
  ASSERT_EQ(Bind(CLSID_TQTestWidget, &a), TQ_S_OK);
  ASSERT_EQ(Bind(CLSID_TQTestGadget, &b), TQ_S_OK);
  EXPECT_EQ(Stats(), (std::vector<TQULONG>{2, 1})) << "one record for both classes";
  a->Release();
  b->Release();

  // A bare name becomes lib<name>.so, found through the library's search path.
  Register(CLSID_TQModuleThread_Basic, "threadmod");
  ITQObject* o = nullptr;
  EXPECT_EQ(Bind(CLSID_TQModuleThread_Basic, &o), TQ_S_OK);
  if (o != nullptr) kept.push_back(o);

  Register(CLSID_TQModuleEvent_Basic, "nosuchlibrary");
  EXPECT_EQ(Bind(CLSID_TQModuleEvent_Basic, &o), TQ_E_BIND_NOLIBRARY);
  EXPECT_EQ(o, nullptr);
  std::vector<TQULONG> ids = LoggedIds();
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back(), TQ_MSG_BIND_LOADFAILED);
  EXPECT_EQ(Stats()[1], 2u) << "the failed library is not cached";
}

// Flush closes a library only when its unload entry allows it; the record
// stays without a handle and the next bind opens the library again.
TEST_F(Binder, FlushUnloadsWhenTheLibraryAllows) {
  const std::string full = tqtest::LibPath("tqtestmod_full");
  Register(CLSID_TQTestWidget, full);
  ITQObject* o = nullptr;
  ASSERT_EQ(Bind(CLSID_TQTestWidget, &o), TQ_S_OK);
  EXPECT_EQ(binder_->Flush(), TQ_S_OK);
  EXPECT_TRUE(Loaded(full)) << "an object of the library is alive";
  o->Release();
  EXPECT_EQ(binder_->Flush(), TQ_S_OK);
  EXPECT_FALSE(Loaded(full));
  EXPECT_EQ(Stats()[1], 1u) << "the record stays without a handle";
  ASSERT_EQ(Bind(CLSID_TQTestWidget, &o), TQ_S_OK);
  EXPECT_TRUE(Loaded(full));
  o->Release();
  EXPECT_EQ(binder_->Flush(), TQ_S_OK);
}

TEST_F(Binder, FailureStatusesAndTheirMessages) {
  const GUID g{0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  const std::string gt = Text(g);
  struct Case {
    const char* what;
    std::function<void()> setup;
    TQULONG version;
    TQSTATUS status;
    TQULONG logged;
  } cases[] = {
      {"version 2.0", [] {}, 0x20000, TQ_E_BIND_VERSION, TQ_E_BIND_VERSION},
      {"no definition", [] {}, TQBIND_VERSION_1_0, TQ_E_BIND_NOCLASSDEF, TQ_E_BIND_NOCLASSDEF},
      {"no implementation", [&] { Put(R + "\\ClassDef\\" + gt, "", ""); }, TQBIND_VERSION_1_0,
       TQ_E_BIND_NOCLASSIMP, TQ_E_BIND_NOCLASSIMP},
      {"no 1.0 key", [&] { Put(R + "\\ClassImp\\" + gt, "", ""); }, TQBIND_VERSION_1_0, TQ_E_BIND_NOVERSIONKEY,
       TQ_E_BIND_NOVERSIONKEY},
      {"no 2000 value", [&] { Put(R + "\\ClassImp\\" + gt + "\\1.0", "", ""); }, TQBIND_VERSION_1_0,
       TQ_E_BIND_NOLIBRARY, TQ_E_BIND_NOLIBRARY},
      {"empty 2000", [&] { Register(g, ""); }, TQBIND_VERSION_1_0, TQ_E_BIND_NOLIBRARY, TQ_E_BIND_NOLIBRARY},
      {"disabled 2000", [&] { Register(g, ";" + tqtest::LibPath("tqtestmod_full")); }, TQBIND_VERSION_1_0,
       TQ_E_BIND_NOLIBRARY, TQ_E_BIND_NOLIBRARY},
      {"no entry point", [&] { Register(g, tqtest::LibPath("tqtestmod_none")); }, TQBIND_VERSION_1_0,
       TQ_E_BIND_NOENTRYPOINT, TQ_E_BIND_NOENTRYPOINT},
      {"class not served", [&] { Register(g, tqtest::LibPath("tqtestmod_full")); }, TQBIND_VERSION_1_0,
       TQ_E_NOCLASS, TQ_MSG_BIND_FACTORYFAILED},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.Reset();
    c.setup();
    ITQObject* o = reinterpret_cast<ITQObject*>(1);
    EXPECT_EQ(Bind(g, &o, c.version), c.status);
    EXPECT_EQ(o, nullptr);
    std::vector<TQULONG> ids = LoggedIds();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), c.logged);
    if (c.logged != TQ_E_BIND_VERSION) EXPECT_NE(log_.Lines().back().text.find(gt), std::string::npos);
  }
  EXPECT_EQ(Stats()[0], 0u) << "failures are not counted";
  EXPECT_EQ(binder_->Bind(g, TQBIND_VERSION_1_0, 0, nullptr, nullptr), TQ_E_INVALIDARG);
}

// A parent binder that answers every Bind with a marker status.
class ParentBinder : public TQObjectImpl<TQQI_ALT, ITQBinder> {
 public:
  TQSTATUS Bind(const GUID&, TQULONG, TQULONG, ITQObject*, ITQObject**) override {
    ++binds;
    return 0x12345;
  }
  TQSTATUS BindData(const GUID&, TQULONG, TQULONG, TQULONG, ITQObject*, unsigned char**, TQULONG*) override {
    ++datas;
    return 0x6789;
  }
  TQSTATUS Flush() override { return TQ_S_OK; }
  TQSTATUS SetMalloc(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS GetMalloc(ITQObject**) override { return TQ_S_OK; }
  TQSTATUS SetBinder(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS GetBinder(ITQObject**) override { return TQ_S_OK; }
  TQSTATUS SetEventLog(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS GetEventLog(ITQObject**) override { return TQ_S_OK; }
  int binds = 0, datas = 0;
};

TEST_F(Binder, FallsBackToTheParentBinder) {
  ParentBinder parent;
  Thing thing;
  EXPECT_EQ(binder_->SetBinder(thing.AsObject()), TQ_E_NOINTERFACE) << "the query's failure";
  ITQObject* got = reinterpret_cast<ITQObject*>(1);
  EXPECT_EQ(binder_->GetBinder(&got), TQ_S_OK);
  EXPECT_EQ(got, nullptr) << "unchanged";
  ASSERT_EQ(binder_->SetBinder(parent.AsObject()), TQ_S_OK);

  const GUID g{0x12345678, 0x3333, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  ITQObject* o = nullptr;
  EXPECT_EQ(Bind(g, &o), 0x12345u) << "the parent's answer stands";
  EXPECT_EQ(LoggedIds(), std::vector<TQULONG>{TQ_E_BIND_NOCLASSDEF}) << "the local failure is still logged";
  unsigned char* data = nullptr;
  TQULONG len = 0;
  EXPECT_EQ(binder_->BindData(g, TQBIND_VERSION_1_0, 1, 1000, nullptr, &data, &len), 0x6789u);

  // A local success does not ask the parent.
  Register(CLSID_TQTestWidget, tqtest::LibPath("tqtestmod_full"));
  ASSERT_EQ(Bind(CLSID_TQTestWidget, &o), TQ_S_OK);
  o->Release();
  EXPECT_EQ(parent.binds, 1);
  EXPECT_EQ(parent.datas, 1);
  EXPECT_EQ(binder_->SetBinder(nullptr), TQ_S_OK);
  EXPECT_EQ(binder_->GetBinder(&got), TQ_S_OK);
  EXPECT_EQ(got, nullptr);
  binder_->Flush();
}

TEST_F(Binder, BindDataReadWriteDelete) {
  const GUID g{0x12345678, 0x4444, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  Register(g, "x");
  unsigned char* data = nullptr;
  TQULONG len = 0;
  unsigned char abc[] = "abc";
  unsigned char* in = abc;
  TQULONG inLen = 4;
  EXPECT_EQ(binder_->BindData(g, TQBIND_VERSION_1_0, TQBIND_DATA_WRITE, 1000, nullptr, &in, nullptr),
            TQ_E_INVALIDARG);
  ASSERT_EQ(binder_->BindData(g, TQBIND_VERSION_1_0, TQBIND_DATA_WRITE, 1000, nullptr, &in, &inLen), TQ_S_OK);
  ASSERT_EQ(binder_->BindData(g, TQBIND_VERSION_1_0, TQBIND_DATA_READ, 1000, nullptr, &data, &len), TQ_S_OK);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(std::memcmp(data, "abc\0", 5), 0) << "the stored NUL plus the binder's own";
  TQMallocFree(binder_, data);

  EXPECT_EQ(binder_->BindData(g, TQBIND_VERSION_1_0, TQBIND_DATA_DELETE, 1000, nullptr, nullptr, nullptr),
            TQ_S_OK);
  data = reinterpret_cast<unsigned char*>(1);
  EXPECT_EQ(binder_->BindData(g, TQBIND_VERSION_1_0, 0, 1000, nullptr, &data, &len), TQ_E_BIND_DATA);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(binder_->BindData(g, TQBIND_VERSION_1_0, 8, 1000, nullptr, &data, &len), TQ_E_BIND_DATA);

  // Without an allocator nothing can be read.
  EXPECT_EQ(binder_->SetMalloc(nullptr), TQ_S_OK);
  EXPECT_EQ(binder_->BindData(g, TQBIND_VERSION_1_0, TQBIND_DATA_READ, 2000, nullptr, &data, &len),
            TQ_E_BIND_NOMALLOC);
  EXPECT_TRUE(LoggedIds().empty()) << "bind data logs nothing";
}

TEST_F(Binder, ModulePhasesAndClassSpaces) {
  unsigned char name[] = "space";
  unsigned char empty[] = "";
  EXPECT_EQ(mod_->SetClassSpace(nullptr), TQ_S_OK);
  EXPECT_EQ(mod_->SetClassSpace(empty), TQ_S_OK);
  EXPECT_EQ(mod_->SetClassSpace(name), TQ_E_BIND_CLASSSPACE);
  unsigned char* out = name;
  TQULONG len = 9;
  EXPECT_EQ(mod_->GetClassSpace(&out, &len), TQ_E_FAIL);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(mod_->GetClassSpace(nullptr, &len), TQ_E_INVALIDARG);

  Register(CLSID_TQTestWidget, tqtest::LibPath("tqtestmod_full"));
  EXPECT_EQ(mod_->Uninit(nullptr), TQ_S_OK);
  ITQObject* o = nullptr;
  EXPECT_EQ(Bind(CLSID_TQTestWidget, &o), TQ_E_BIND_NOKEYS) << "the keys go with any Uninit";
  EXPECT_EQ(mod_->Uninit(nullptr), TQ_S_OK);
  EXPECT_EQ(mod_->Init(nullptr), TQ_E_INVALIDARG);
  Thing thing;
  EXPECT_EQ(mod_->Init(thing.AsObject()), TQ_E_BIND_NOKEYS) << "not a store";
  ASSERT_EQ(mod_->Init(store_), TQ_S_OK);
  ASSERT_EQ(Bind(CLSID_TQTestWidget, &o), TQ_S_OK);
  o->Release();
  binder_->Flush();
}

TEST_F(Binder, BootstrapEntryBindsWithoutABinder) {
  using BindBasic = TQSTATUS (*)(const GUID&, TQULONG, TQULONG, ITQObject*, ITQObject*, ITQObject**);
  auto entry = reinterpret_cast<BindBasic>(dlsym(lib_, "TQBindBasic"));
  ASSERT_NE(entry, nullptr);
  ITQObject* o = nullptr;
  EXPECT_EQ(entry(CLSID_TQModuleBinder_Basic, TQBIND_VERSION_1_0, 0, nullptr, nullptr, &o), TQ_E_INVALIDARG);
  EXPECT_EQ(entry(CLSID_TQModuleBinder_Basic, TQBIND_VERSION_1_0, 0, store_, nullptr, &o), TQ_E_BIND_NOCLASSDEF);
  Register(CLSID_TQMalloc_Basic, tqtest::LibPath("binder"));
  ASSERT_EQ(entry(CLSID_TQMalloc_Basic, TQBIND_VERSION_1_0, 0, store_, nullptr, &o), TQ_S_OK);
  ITQMalloc* m = nullptr;
  ASSERT_EQ(o->QueryInterface(IID_ITQMalloc, reinterpret_cast<void**>(&m)), TQ_S_OK);
  o->Release();
  void* p = m->Alloc(16);
  EXPECT_NE(p, nullptr);
  m->Free(p);
  m->Release();
  EXPECT_TRUE(LoggedIds().empty());
}

TEST(Malloc, Operations) {
  ITQMalloc* m = TQCreateMalloc();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Alloc(0), nullptr);
  m->Free(nullptr);
  auto* p = static_cast<char*>(m->Alloc(8));
  ASSERT_NE(p, nullptr);
  std::strcpy(p, "kept");
  EXPECT_EQ(m->Realloc(p, 64), nullptr);
  EXPECT_STREQ(p, "kept") << "the block stays valid";
  void* q = nullptr;
  EXPECT_EQ(m->QueryInterface(IID_ITQBinder, &q), TQ_E_NOINTERFACE);
  EXPECT_EQ(m->QueryInterface(IID_ITQObject, nullptr), TQ_E_POINTER);
  // An owner without an allocator holder leaves the block alone.
  Thing thing;
  TQMallocFree(thing.AsObject(), p);
  TQMallocFree(nullptr, p);
  EXPECT_STREQ(p, "kept");
  m->Free(p);
  m->Release();
}

}  // namespace
