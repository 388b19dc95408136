// The binder library: binding module libraries by class identifier through
// the class registry of a temporary install root, the library cache and
// unloading, bind data, parent binders, the module's phases and the heap
// allocator.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "fakes.h"
#include "testmod.h"
#include "testsupport.h"
#include "tqadmin.h"
#include "tqbinder.h"
#include "tqbuffer.h"
#include "tqbytes.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqcore.h"
#include "tqclassreg.h"
#include "tqgds.h"
#include "tqprofile.h"
#include "tqvallist.h"

namespace {
extern "C" __attribute__((visibility("default"))) void TQTestDuringFactory();
}  // namespace

namespace {

const std::string R = TQ_PRODUCT_ROOT_KEY;

using Bytes = std::vector<unsigned char>;

TQULONG Get32(const Bytes& b, std::size_t at) { return tqbytes::get32(&b[at]); }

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

// The binder that the flushing test module's hook flushes, when set.
ITQBinder* g_flushDuringFactory = nullptr;

// A module registered in a context whose administration object counts the
// re-initialisations it is asked for.
class ReinitCounter : public TQObjectImpl<TQQI_STANDARD, ITQModule> {
 public:
  class Admin : public TQAdmin {
   public:
    using TQAdmin::TQAdmin;
    TQSTATUS ExecuteCmd(TQULONG cmd, TQULONG kind, ITQValList* in, ITQValList* out, ITQContext* context) override {
      if (kind == TQADMIN_KIND_SPECIFIC && cmd == TQADMIN_CMD_REINIT) ++reinits;
      return TQAdmin::ExecuteCmd(cmd, kind, in, out, context);
    }
    int reinits = 0;
  };
  TQSTATUS Init(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS Uninit(ITQObject*) override { return TQ_S_OK; }
  Admin* admin = nullptr;

 protected:
  TQSTATUS QueryExtra(const GUID& iid, void** out) override { return TQAnswerAdmin(admin, iid, out); }
};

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
    ASSERT_EQ(TQModuleGDSBasic(store_.put()), TQ_S_OK);
    ASSERT_EQ(store_->GetLocalRoot(root_.put()), TQ_S_OK);
    Put(R + "\\ClassDef", "", "");
    Put(R + "\\ClassImp", "", "");

    lib_ = dlopen(tqtest::LibPath("binder").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    TQComPtr<IClassFactory> cf;
    ASSERT_EQ(TQLibraryCreateClassFactory(lib_, CLSID_TQModuleBinder_Basic, cf.put()), TQ_S_OK);
    ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQModuleBinder, mod_.put_void()), TQ_S_OK);
    cf.reset();
    ASSERT_EQ(mod_->Init(store_.get()), TQ_S_OK);
    nls_.Init(ctx_.AsObject());
    ASSERT_EQ(mod_->Init(ctx_.AsObject()), TQ_S_OK);
    binder_.reset(NewBinder());
  }
  void TearDown() override {
    // A binder lives until the process ends (its administration object
    // holds it), and so would the libraries its cache holds open: one left
    // open here would still be loaded in a later test that checks a flush
    // closes it.  The test's objects are gone, so its libraries may go.
    if (binder_) binder_->Flush();
    binder_.reset();
    mod_.reset();
    root_.reset();
    store_.reset();
    ctx_.Clear();
    // The binder library stays loaded: its module binders live on.
    setenv("TQ_ROOTDIR", saved_.c_str(), 1);
    std::system(("rm -rf " + dir_).c_str());
  }
  ITQBinder* NewBinder() {
    TQComPtr<ITQObject> o;
    EXPECT_EQ(mod_->CreateBinder(o.put()), TQ_S_OK);
    ITQBinder* b = nullptr;
    EXPECT_EQ(o->QueryInterface(IID_ITQBinder, reinterpret_cast<void**>(&b)), TQ_S_OK);
    o.reset();
    EXPECT_EQ(b->SetEventLog(log_.AsObject()), TQ_S_OK);
    return b;
  }
  void Put(const std::string& path, const char* name, const std::string& value) {
    TQComPtr<ITQGDSKey> k;
    ASSERT_EQ(root_->CreateSubKey(path.c_str(), "", 0, k.put()), TQ_S_OK) << path;
    if (name[0] != 0) {
      ASSERT_EQ(
          k->SetValue(name, 1, reinterpret_cast<const unsigned char*>(value.c_str()), TQULONG(value.size() + 1)),
          TQ_S_OK);
    }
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
      ids.push_back(at == std::string::npos
                        ? 0
                        : TQ_FACILITY_BINDER | TQULONG(std::strtoul(l.text.c_str() + at + 9, nullptr, 10)));
    }
    return ids;
  }
  // Runs one administration command of the binder; `kindKey` is "gencmd",
  // "speccmd" or "speccmdext".
  TQSTATUS Admin(const char* kindKey, TQULONG cmd, const Bytes& input, TQULONG outSize, Bytes* output,
                 ITQValList** outList = nullptr);
  // The bind count and cache size through the statistics command.
  std::vector<TQULONG> Stats();

  std::string dir_, saved_;
  TQComPtr<ITQModuleGDS> store_;
  TQComPtr<ITQGDSKey> root_;
  void* lib_ = nullptr;
  TQComPtr<ITQModuleBinder> mod_;
  TQComPtr<ITQBinder> binder_;
  tqtest::FakeContext ctx_;
  tqtest::FakeNLS nls_;
  tqtest::CaptureLog log_;
  TQComPtr<ITQObject> o0_;
};

void TQTestDuringFactory() {
  if (g_flushDuringFactory != nullptr) g_flushDuringFactory->Flush();
}

TQSTATUS Binder::Admin(const char* kindKey, TQULONG cmd, const Bytes& input, TQULONG outSize, Bytes* output,
                       ITQValList** outList) {
  TQComPtr<ITQAdmin> admin;
  EXPECT_EQ(binder_->QueryInterface(IID_ITQAdmin, admin.put_void()), TQ_S_OK);
  TQComPtr<ITQValList> in(TQCreateValList());
  TQComPtr<ITQValList> out(TQCreateValList());
  TQComPtr<ITQBuffer> ib(TQCreateBuffer());
  TQComPtr<ITQBuffer> ob(TQCreateBuffer());
  EXPECT_EQ(ib->Alloc(TQULONG(input.size())), TQ_S_OK);
  if (!input.empty()) std::memcpy(ib->GetAddress(), input.data(), input.size());
  if (outSize != 0) {
    EXPECT_EQ(ob->Alloc(outSize), TQ_S_OK);
    std::memset(ob->GetAddress(), 0xEE, outSize);
  }
  TQSetValList(in.get(), "inbuf", TQVT_UNKNOWN,
               reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(ib.get())));
  TQSetValList(in.get(), "outbuf", TQVT_UNKNOWN,
               reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(ob.get())));
  TQSetValListInt(in.get(), kindKey, TQLONG(cmd));
  TQSTATUS st = admin->Execute(0, in.get(), out.get(), nullptr, 0, 0, 0, ctx_.AsObject(), nullptr);
  if (output != nullptr && outSize != 0) output->assign(ob->GetAddress(), ob->GetAddress() + outSize);
  if (outList != nullptr) *outList = out.detach();
  return st;
}

std::vector<TQULONG> Binder::Stats() {
  Bytes out;
  EXPECT_EQ(Admin("gencmd", TQADMIN_GET_STATISTICS, {0, 2, 0, 10, 0, 20}, 8, &out), TQ_S_OK);
  return {Get32(out, 0), Get32(out, 4)};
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
    TQComPtr<IUnknown> iface;
    EXPECT_EQ(o->QueryInterface(c.iid, iface.put_void()), TQ_S_OK);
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
  TQComPtr<ITQObject> a, b;
  ASSERT_EQ(Bind(CLSID_TQTestWidget, a.put()), TQ_S_OK);
  ASSERT_EQ(Bind(CLSID_TQTestGadget, b.put()), TQ_S_OK);
  EXPECT_EQ(Stats(), (std::vector<TQULONG>{2, 1})) << "one record for both classes";
  a.reset();
  b.reset();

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

// A bind reads the class's registration again whenever the store changed
// since the last one: a changed, disabled or removed registration is seen by
// the next bind, made here or by another process that rewrote the file.
TEST_F(Binder, TheNextBindSeesARegistryChange) {
  const std::string full = tqtest::LibPath("tqtestmod_full");
  const std::string gt = Text(CLSID_TQTestWidget);
  auto bind = [&] {
    TQComPtr<ITQObject> o;
    return Bind(CLSID_TQTestWidget, o.put());
  };
  const std::string reg = dir_ + "/registry/reg.dat";
  Register(CLSID_TQTestWidget, ";" + full);
  ASSERT_EQ(std::system(("cp " + reg + " " + reg + ".disabled").c_str()), 0);
  Register(CLSID_TQTestWidget, full);
  EXPECT_EQ(bind(), TQ_S_OK);
  EXPECT_EQ(bind(), TQ_S_OK);
  Register(CLSID_TQTestWidget, ";" + full);
  EXPECT_EQ(bind(), TQ_E_BIND_NOLIBRARY);
  Register(CLSID_TQTestWidget, "nosuchlibrary");
  EXPECT_EQ(bind(), TQ_E_BIND_NOLIBRARY);
  Register(CLSID_TQTestWidget, full);
  EXPECT_EQ(bind(), TQ_S_OK);
  TQComPtr<ITQGDSKey> imp;
  ASSERT_EQ(root_->GetSubKey((R + "\\ClassImp\\" + gt).c_str(), imp.put()), TQ_S_OK);
  ASSERT_EQ(imp->DeleteKey("1.0"), TQ_S_OK);
  imp.reset();
  EXPECT_EQ(bind(), TQ_E_BIND_NOVERSIONKEY);
  Register(CLSID_TQTestWidget, full);
  EXPECT_EQ(bind(), TQ_S_OK);

  // Another process puts the disabled registration back in place: the
  // store notices the new file (within its refresh time) and so does the bind.
  ASSERT_EQ(std::system(("cp " + reg + ".disabled " + reg + ".new && mv " + reg + ".new " + reg).c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(bind(), TQ_E_BIND_NOLIBRARY);
}

// Flush closes a library only when its unload entry allows it; the record
// stays without a handle and the next bind opens the library again.
TEST_F(Binder, FlushUnloadsWhenTheLibraryAllows) {
  const std::string full = tqtest::LibPath("tqtestmod_full");
  Register(CLSID_TQTestWidget, full);
  TQComPtr<ITQObject> o;
  ASSERT_EQ(Bind(CLSID_TQTestWidget, o.put()), TQ_S_OK);
  EXPECT_EQ(binder_->Flush(), TQ_S_OK);
  EXPECT_TRUE(Loaded(full)) << "an object of the library is alive";
  o.reset();
  EXPECT_EQ(binder_->Flush(), TQ_S_OK);
  EXPECT_FALSE(Loaded(full));
  EXPECT_EQ(Stats()[1], 1u) << "the record stays without a handle";
  ASSERT_EQ(Bind(CLSID_TQTestWidget, o.put()), TQ_S_OK);
  EXPECT_TRUE(Loaded(full));
  o.reset();
  EXPECT_EQ(binder_->Flush(), TQ_S_OK);
}

// A bind opens a library found again through the cache record it was found
// in last time only while that record exists: here the widget's bind after
// the library was closed replaces the record both classes were found in.
TEST_F(Binder, ABindNeverReachesAReplacedRecord) {
  const std::string full = tqtest::LibPath("tqtestmod_full");
  Register(CLSID_TQTestWidget, full);
  Register(CLSID_TQTestGadget, full);
  TQComPtr<ITQObject> a, b;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Bind(CLSID_TQTestWidget, a.put()), TQ_S_OK);
    ASSERT_EQ(Bind(CLSID_TQTestGadget, b.put()), TQ_S_OK);
    ASSERT_EQ(Bind(CLSID_TQTestGadget, b.put()), TQ_S_OK);
    EXPECT_TRUE(Loaded(full));
    EXPECT_EQ(Stats()[1], 1u) << "one record for the library";
    a.reset();
    b.reset();
    EXPECT_EQ(binder_->Flush(), TQ_S_OK);
    EXPECT_FALSE(Loaded(full));
  }
}

// A Flush while a bind builds the factory (here, made by the library's own
// code before anything of it is alive) leaves the library open for the bind.
TEST_F(Binder, AFlushDuringABindLeavesTheLibraryOpen) {
  const std::string lib = tqtest::LibPath("tqtestmod_flush");
  Register(CLSID_TQTestWidget, lib);
  g_flushDuringFactory = binder_.get();
  TQComPtr<ITQObject> o;
  for (int round = 0; round < 2; ++round) {  // opened now, then from the cache
    SCOPED_TRACE(round);
    ASSERT_EQ(Bind(CLSID_TQTestWidget, o.put()), TQ_S_OK);
    EXPECT_TRUE(Loaded(lib));
    TQComPtr<ITQTestWidget> w;
    ASSERT_EQ(o->QueryInterface(IID_ITQTestWidget, w.put_void()), TQ_S_OK);
    TQULONG v = 0;
    EXPECT_EQ(w->Ping(&v), TQ_S_OK);
    EXPECT_EQ(v, 43u);
    w.reset();
    if (round == 0) {
      o.reset();
    }
  }
  g_flushDuringFactory = nullptr;
  o.reset();
  EXPECT_EQ(binder_->Flush(), TQ_S_OK);
  EXPECT_FALSE(Loaded(lib)) << "closed once nothing of it is alive";
}

// Concurrent binds of one library share one cache record.
TEST_F(Binder, ConcurrentBindsShareTheCache) {
  Register(CLSID_TQTestWidget, tqtest::LibPath("tqtestmod_full"));
  Register(CLSID_TQTestGadget, tqtest::LibPath("tqtestmod_full"));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        TQComPtr<ITQObject> o;
        if (Bind(t % 2 ? CLSID_TQTestWidget : CLSID_TQTestGadget, o.put()) != TQ_S_OK) {
          ++failures;
        } else {
          o.reset();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Stats(), (std::vector<TQULONG>{160, 1}));
  binder_->Flush();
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
    if (c.logged != TQ_E_BIND_VERSION) {
      EXPECT_NE(log_.Lines().back().text.find(gt), std::string::npos);
    }
  }
  // Once more, with the library's name kept from the bind before: the
  // message still names the class.
  log_.Reset();
  ITQObject* again = nullptr;
  EXPECT_EQ(Bind(g, &again, TQBIND_VERSION_1_0), TQ_E_NOCLASS);
  ASSERT_FALSE(LoggedIds().empty());
  EXPECT_EQ(LoggedIds().back(), TQULONG(TQ_MSG_BIND_FACTORYFAILED));
  EXPECT_NE(log_.Lines().back().text.find(gt), std::string::npos);
  EXPECT_EQ(Stats()[0], 0u) << "failures are not counted";
  EXPECT_EQ(binder_->Bind(g, TQBIND_VERSION_1_0, 0, nullptr, nullptr), TQ_E_INVALIDARG);
}

// Any caller can name a class identifier of its choosing: binds of classes
// that are not defined are logged once, then counted per interval (the
// count lines are the refusal log's own), whatever they name; the other
// failures are logged each time.
TEST_F(Binder, UndefinedClassesAreLoggedOnceThenCounted) {
  log_.Reset();
  for (std::uint32_t i = 0; i < 1000; ++i) {
    const GUID g{0x0BAD0000u + i, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
    ITQObject* o = nullptr;
    ASSERT_EQ(Bind(g, &o), TQ_E_BIND_NOCLASSDEF);
  }
  EXPECT_EQ(LoggedIds(), std::vector<TQULONG>{TQ_E_BIND_NOCLASSDEF});
  const GUID g{0x12345678, 0x4444, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  ITQObject* o = nullptr;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Bind(g, &o, 0x20000), TQ_E_BIND_VERSION);
  EXPECT_EQ(LoggedIds().size(), 4u) << "a wrong version is the caller's own fault, logged each time";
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
  TQComPtr<ITQObject> o;
  EXPECT_EQ(Bind(g, o.put()), 0x12345u) << "the parent's answer stands";
  EXPECT_EQ(LoggedIds(), std::vector<TQULONG>{TQ_E_BIND_NOCLASSDEF}) << "the local failure is still logged";
  unsigned char* data = nullptr;
  TQULONG len = 0;
  EXPECT_EQ(binder_->BindData(g, TQBIND_VERSION_1_0, 1, 1000, nullptr, &data, &len), 0x6789u);

  // A local success does not ask the parent.
  Register(CLSID_TQTestWidget, tqtest::LibPath("tqtestmod_full"));
  ASSERT_EQ(Bind(CLSID_TQTestWidget, o.put()), TQ_S_OK);
  o.reset();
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
  TQMallocFree(binder_.get(), data);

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
  TQComPtr<ITQObject> o;
  EXPECT_EQ(Bind(CLSID_TQTestWidget, o.put()), TQ_E_BIND_NOKEYS) << "the keys go with any Uninit";
  EXPECT_EQ(mod_->Uninit(nullptr), TQ_S_OK);
  EXPECT_EQ(mod_->Init(nullptr), TQ_E_INVALIDARG);
  Thing thing;
  EXPECT_EQ(mod_->Init(thing.AsObject()), TQ_E_BIND_NOKEYS) << "not a store";
  ASSERT_EQ(mod_->Init(store_.get()), TQ_S_OK);
  ASSERT_EQ(Bind(CLSID_TQTestWidget, o.put()), TQ_S_OK);
  o.reset();
  binder_->Flush();
}

TEST_F(Binder, BootstrapEntryBindsWithoutABinder) {
  using BindBasic = TQSTATUS (*)(const GUID&, TQULONG, TQULONG, ITQObject*, ITQObject*, ITQObject**);
  auto entry = reinterpret_cast<BindBasic>(dlsym(lib_, "TQBindBasic"));
  ASSERT_NE(entry, nullptr);
  ITQObject* o = reinterpret_cast<ITQObject*>(&o);
  EXPECT_EQ(entry(CLSID_TQModuleBinder_Basic, TQBIND_VERSION_1_0, 0, nullptr, nullptr, &o), TQ_E_INVALIDARG);
  EXPECT_EQ(o, nullptr) << "cleared even without a store";
  EXPECT_EQ(entry(CLSID_TQModuleBinder_Basic, TQBIND_VERSION_1_0, 0, store_.get(), nullptr, &o),
            TQ_E_BIND_NOCLASSDEF);
  Register(CLSID_TQMalloc_Basic, tqtest::LibPath("binder"));
  TQComPtr<ITQObject> made;
  ASSERT_EQ(entry(CLSID_TQMalloc_Basic, TQBIND_VERSION_1_0, 0, store_.get(), nullptr, made.put()), TQ_S_OK);
  TQComPtr<ITQMalloc> m;
  ASSERT_EQ(made->QueryInterface(IID_ITQMalloc, m.put_void()), TQ_S_OK);
  made.reset();
  void* p = m->Alloc(16);
  EXPECT_NE(p, nullptr);
  m->Free(p);
  m.reset();
  EXPECT_TRUE(LoggedIds().empty());

  // The worker behind it is exported, and binds the same way.
  using Worker = TQSTATUS (*)(ITQObject*, ITQMalloc*, const GUID&, TQULONG, TQULONG, ITQObject*, void**, TQULONG*,
                              TQLONG, ITQGDSKey*, ITQGDSKey*, TQBinder*);
  auto worker = reinterpret_cast<Worker>(dlsym(lib_, "TQBindWorker"));
  ASSERT_NE(worker, nullptr);
  TQComPtr<ITQGDSKey> def, imp;
  ASSERT_EQ(root_->GetSubKey((R + "\\ClassDef").c_str(), def.put()), TQ_S_OK);
  ASSERT_EQ(root_->GetSubKey((R + "\\ClassImp").c_str(), imp.put()), TQ_S_OK);
  ASSERT_EQ(worker(nullptr, nullptr, CLSID_TQMalloc_Basic, TQBIND_VERSION_1_0, 0, nullptr, made.put_void(),
                   nullptr, TQBIND_CODE_OBJECT, def.get(), imp.get(), nullptr),
            TQ_S_OK);
  made.reset();
  EXPECT_EQ(worker(nullptr, nullptr, CLSID_TQMalloc_Basic, TQBIND_VERSION_1_0, 0, nullptr,
                   reinterpret_cast<void**>(&o), nullptr, TQBIND_CODE_OBJECT, nullptr, imp.get(), nullptr),
            TQ_E_FAIL);
}

// The allocator's factory answers as every factory does: a missing
// interface is 0x80240011, not the query's own status.
TEST_F(Binder, AllocatorFactoryStatuses) {
  TQComPtr<IClassFactory> cf;
  ASSERT_EQ(TQLibraryCreateClassFactory(lib_, CLSID_TQMalloc_Basic, cf.put()), TQ_S_OK);
  void* out = &out;
  EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITQBinder, &out), TQ_E_NOCLASS);
  EXPECT_EQ(out, nullptr);
  Thing outer;
  EXPECT_EQ(cf->CreateInstance(&outer, IID_ITQMalloc, &out), TQ_E_NOAGGREGATION);
  EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITQMalloc, nullptr), TQ_E_POINTER);
  TQComPtr<ITQMalloc> m;
  ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQMalloc, m.put_void()), TQ_S_OK);
}

TEST_F(Binder, ConfigurationCommands) {
  TQComPtr<ITQGDSKey> current;
  ASSERT_EQ(root_->CreateSubKey("Current", "", 0, current.put()), TQ_S_OK);
  ctx_.SetObject("IID_ITQGDSKey_Current", 0, 0, 0, current.get(), nullptr, nullptr, 0);

  const Bytes set = {0, 2, 0xFF, 0, 10, 10, '/', 'c', 'p', 0, 0, 15, 10, '/', 'b', 0};
  ASSERT_EQ(Admin("gencmd", 100, set, 0, nullptr), TQ_S_OK);
  Bytes out;
  ASSERT_EQ(Admin("speccmd", 110, {0, 2, 0xFF, 0, 15, 0, 10}, 16, &out), TQ_S_OK);
  EXPECT_EQ(out, (Bytes{0, 9, 10, '/', 'b', 0, 10, '/', 'c', 'p', 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
  char cp[32];
  ASSERT_EQ(TQGDSGetKeyValueString(current.get(), "SYSTEM_JAVA", "TQ_CLASSPATH", cp, sizeof cp, "x"), TQ_S_OK);
  EXPECT_STREQ(cp, "/cp");
  TQULONG type = 0, len = sizeof cp;
  ASSERT_EQ(current->GetValue("AppBasePath", &type, reinterpret_cast<unsigned char*>(cp), &len), TQ_S_OK);
  EXPECT_STREQ(cp, "/b");

  struct Bad {
    const char* what;
    TQULONG cmd;
    Bytes input;
    TQSTATUS status;
  } bad[] = {
      {"unknown id", 100, {0, 1, 0, 0, 11, 10, 'x', 0}, TQ_E_FAIL},
      {"not a string", 100, {0, 1, 0, 0, 10, 3, 'x', 0}, TQ_E_FAIL},
      {"value without its NUL", 100, {0, 1, 0, 0, 10, 10, 'x', 'y'}, TQ_E_FAIL},
      {"more items than bytes", 100, {0, 3, 0, 0, 10, 10, 'x', 0}, TQ_E_FAIL},
      {"unknown id asked", 110, {0, 1, 0, 0, 99}, TQ_E_FAIL},
      {"ids cut short", 110, {0, 2, 0, 0, 10}, TQ_E_FAIL},
      {"outbuf too small", 110, {0, 2, 0, 0, 10, 0, 15}, TQ_E_BUFTOOSMALL},
      {"unknown statistic", 140, {0, 1, 0, 30}, TQ_E_FAIL},
  };
  for (auto& b : bad) {
    SCOPED_TRACE(b.what);
    EXPECT_EQ(Admin("gencmd", b.cmd, b.input, 6, &out), b.status);
  }
}

TEST_F(Binder, RegistrationAndFlushCommands) {
  Register(CLSID_TQTestWidget, tqtest::LibPath("tqtestmod_full"));
  Put(R + "\\ClassImp\\" + Text(CLSID_TQTestWidget) + "\\1.0", "100", "Widget");
  ctx_.SetObject("IID_ITQModuleGDS", 0, 0, 0, store_.get(), nullptr, nullptr, 0);

  // 510 packs one class: a u32 length, then the record TQPackGUIDInfo writes.
  unsigned char* none = nullptr;
  TQULONG expected = 0;
  ASSERT_EQ(TQPackGUIDInfo(&ctx_, &CLSID_TQTestWidget, &none, &expected, 0), TQ_S_OK);
  GUID net = CLSID_TQTestWidget;
  ASSERT_EQ(TQhtonGUID(&net), TQ_S_OK);
  const auto* gb = reinterpret_cast<const unsigned char*>(&net);
  Bytes out;
  ASSERT_EQ(Admin("speccmdext", 510, Bytes(gb, gb + 16), expected + 8, &out), TQ_S_OK);
  EXPECT_EQ(Get32(out, 0), expected);

  // 520 installs a record: the class's values come back as packed, and the
  // module registered as "IID_ITQLoadB" is re-initialised.
  const Bytes record(out.begin() + 4, out.begin() + 4 + expected);
  EXPECT_EQ(Admin("speccmdext", 510, Bytes(gb, gb + 8), 64, &out), TQ_E_FAIL) << "identifier cut short";
  ReinitCounter loader;
  loader.admin = new ReinitCounter::Admin("Loader", "counts re-inits", loader.AsObject(), nullptr);
  ctx_.SetObject("IID_ITQLoadB", 0, 0, 0, loader.AsObject(), nullptr, nullptr, 0);
  const std::string ver = R + "\\ClassImp\\" + Text(CLSID_TQTestWidget) + "\\1.0";
  Put(ver, "2000", ";disabled");
  Put(ver, "300", "extra");
  Bytes install = {TQBYTE(TQUNPACK_REPLACE)};
  install.insert(install.end(), record.begin(), record.end());
  ASSERT_EQ(Admin("speccmdext", 520, install, 0, nullptr), TQ_S_OK);
  EXPECT_EQ(loader.admin->reinits, 1);
  TQComPtr<ITQGDSKey> verKey;
  ASSERT_EQ(root_->GetSubKey(ver.c_str(), verKey.put()), TQ_S_OK);
  char lib[512] = {};
  TQULONG type = 0, len = sizeof lib - 1;
  ASSERT_EQ(verKey->GetValue("2000", &type, reinterpret_cast<unsigned char*>(lib), &len), TQ_S_OK);
  EXPECT_EQ(std::string(lib), tqtest::LibPath("tqtestmod_full")) << "the packed value is back";
  len = sizeof lib - 1;
  EXPECT_NE(verKey->GetValue("300", &type, reinterpret_cast<unsigned char*>(lib), &len), TQ_S_OK)
      << "replacing clears what the record does not hold";
  verKey.reset();
  ASSERT_EQ(Bind(CLSID_TQTestWidget, o0_.put()), TQ_S_OK) << "the class binds again";
  o0_.reset();

  // A failed unpack re-initialises nothing.
  Bytes cut(install.begin(), install.begin() + install.size() / 2);
  EXPECT_EQ(Admin("speccmdext", 520, cut, 0, nullptr), TQ_E_FAIL) << "record cut short";
  EXPECT_EQ(Admin("speccmdext", 520, {}, 0, nullptr), TQ_E_FAIL) << "no record at all";
  EXPECT_EQ(loader.admin->reinits, 1);
  ctx_.SetObject("IID_ITQLoadB", 0, 0, 0, nullptr, nullptr, nullptr, 0);
  ReinitCounter::Admin* la = loader.admin;
  loader.admin = nullptr;
  delete la;

  // 530 packs the selection into a new buffer that the output list holds:
  // the list's reference is the only one.
  TQComPtr<ITQValList> list;
  ASSERT_EQ(Admin("speccmdext", 530, {10}, 0, nullptr, list.put()), TQ_S_OK);
  tagTQVAL held{};
  ASSERT_EQ(list->GetVal("outbuf", &held), TQ_S_OK);
  ASSERT_EQ(held.vt & TQVT_TYPEMASK, TQVT_UNKNOWN);
  TQComPtr<ITQBuffer> buf;
  ASSERT_EQ(held.punkVal->QueryInterface(IID_ITQBuffer, buf.put_void()), TQ_S_OK);
  Bytes head(buf->GetAddress(), buf->GetAddress() + 4);
  EXPECT_GE(Get32(head, 0), expected) << "at least the one class";
  buf.reset();
  list.reset();
  // Released by hand: the count it returns is what is checked.
  EXPECT_EQ(held.punkVal->Release(), 0u) << "nobody else holds the packed buffer";
  for (const Bytes& input : {Bytes{99}, Bytes{30, 'T', 'y', 'p', 'e', 0, '?'}, Bytes{20, 'x'}}) {
    EXPECT_EQ(Admin("speccmdext", 530, input, 0, nullptr), TQ_E_FAIL);
  }

  // 20 flushes the cache: the library closes once its objects are gone.
  TQComPtr<ITQObject> o;
  ASSERT_EQ(Bind(CLSID_TQTestWidget, o.put()), TQ_S_OK);
  o.reset();
  EXPECT_EQ(Admin("speccmdext", 20, {}, 0, nullptr), TQ_S_OK);
  EXPECT_FALSE(Loaded(tqtest::LibPath("tqtestmod_full")));
}

// The build's install root registers both classes of the binder library.
TEST(InstallRoot, RegistersTheBinderClasses) {
  void* lib = dlopen(tqtest::LibPath("binder").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using BindBasic = TQSTATUS (*)(const GUID&, TQULONG, TQULONG, ITQObject*, ITQObject*, ITQObject**);
  auto entry = reinterpret_cast<BindBasic>(dlsym(lib, "TQBindBasic"));
  ASSERT_NE(entry, nullptr);
  TQComPtr<ITQModuleGDS> store;
  ASSERT_EQ(TQModuleGDSBasic(store.put()), TQ_S_OK);
  TQComPtr<ITQObject> o;
  ASSERT_EQ(entry(CLSID_TQMalloc_Basic, TQBIND_VERSION_1_0, 0, store.get(), nullptr, o.put()), TQ_S_OK);
  o.reset();
  ASSERT_EQ(entry(CLSID_TQModuleBinder_Basic, TQBIND_VERSION_1_0, 0, store.get(), nullptr, o.put()), TQ_S_OK);
  TQComPtr<ITQModuleBinder> mb;
  EXPECT_EQ(o->QueryInterface(IID_ITQModuleBinder, mb.put_void()), TQ_S_OK);
  mb.reset();
  kept.push_back(o.detach());
}

TEST(Malloc, Operations) {
  TQComPtr<ITQMalloc> m(TQCreateMalloc());
  ASSERT_NE(m.get(), nullptr);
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
}

}  // namespace
