// The load-balancer client, loaded by class identifier into a context over
// the file store of a temporary install root: its entry points and
// interfaces, its configuration, lookups against servers of the test on
// loopback addresses, probes of servers that do not answer, and lookups
// racing reloads.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "lbfixture.h"
#include "testsupport.h"
#include "tqbinder.h"
#include "tqcontext.h"
#include "tqcore.h"
#include "tqlbcli.h"
#include "tqmodlib.h"

namespace {

using lbtest::ClosedPort;
using lbtest::Component;
using lbtest::Ip;
using lbtest::Listener;
using lbtest::Text;

using BindBasicFn = TQSTATUS (*)(const GUID&, TQULONG, TQULONG, ITQObject*, ITQObject*, ITQObject**);
using CloseFn = TQSTATUS (*)(ITQContext*);

// Module libraries stay loaded for the whole run.
void* Open(const char* name) {
  void* lib = dlopen(tqtest::LibPath(name).c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(lib, nullptr) << dlerror();
  return lib;
}

// A context made by the context module, bound by class identifier through
// the registry of a fresh install root, holding that root's file store and a
// message-database service; the load-balancer module is bound the same way
// and initialised in it by Load(), after the test has written its settings.
class LBClient : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<lbtest::TempRoot>();
    bind_ = reinterpret_cast<BindBasicFn>(dlsym(Open("binder"), "TQBindBasic"));
    close_ = reinterpret_cast<CloseFn>(dlsym(Open("contextmod"), "TQContextClose"));
    ASSERT_NE(bind_, nullptr);
    ASSERT_NE(close_, nullptr);
    TQComPtr<ITQObject> o;
    ASSERT_EQ(bind_(CLSID_TQModuleContext_Basic, TQBIND_VERSION_1_0, 0, root_->store.get(), nullptr, o.put()),
              TQ_S_OK);
    ASSERT_EQ(TQAs(o.get(), ctxmod_), TQ_S_OK);
    o.reset();
    ASSERT_EQ(ctxmod_->CreateContext(o.put()), TQ_S_OK);
    ASSERT_EQ(TQAs(o.get(), ctx_), TQ_S_OK);
    o.reset();
    ASSERT_EQ(ctx_->SetObject("IID_ITQModuleGDS", 0, 0, 0, root_->store.get(), nullptr, nullptr, 0), TQ_S_OK);
    nls_.reset(new tqtest::FakeNLS());
    ASSERT_EQ(nls_->Init(ctx_.get()), TQ_S_OK);
  }
  void TearDown() override {
    cli_.reset();
    mod_.reset();
    if (ctx_) {
      close_(ctx_.get());
      ctx_.reset();
    }
    ctxmod_.reset();
    if (nls_) {
      nls_->Uninit(nullptr);
      nls_.reset();
    }
    root_.reset();
  }

  // Binds the load-balancer module, initialises it in the context and takes
  // the client it registered.
  void Load() {
    TQComPtr<ITQObject> o;
    ASSERT_EQ(bind_(CLSID_TQModuleLBCli_Basic, TQBIND_VERSION_1_0, 0, root_->store.get(), nullptr, o.put()),
              TQ_S_OK);
    ASSERT_EQ(TQAs(o.get(), mod_), TQ_S_OK);
    o.reset();
    ASSERT_EQ(mod_->Init(ctx_.get()), TQ_S_OK);
    ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQLBCli", cli_.put()), TQ_S_OK);
    ASSERT_NE(cli_.get(), nullptr);
  }

  // The server a lookup gives, as "address:port", or the failure status.
  std::string Lookup(GUID c) {
    TQULONG a = 0xDEAD;
    TQUSHORT p = 0xBEEF;
    TQSTATUS st = cli_->GetServerToExecOn(&c, &a, &p);
    if (st != TQ_S_OK) {
      EXPECT_EQ(a, 0u);
      EXPECT_EQ(p, 0u);
      char s[16];
      std::snprintf(s, sizeof s, "%08X", st);
      return s;
    }
    return Text(a, p);
  }

  // The servers lookups hand out for a component, in order: each answer is
  // disabled before the next lookup, until one fails (after its probe pass);
  // then every server handed out is enabled again.
  std::vector<std::string> Order(GUID c) {
    std::vector<std::string> seen;
    std::vector<std::pair<TQULONG, TQUSHORT>> disabled;
    for (int i = 0; i < 16; ++i) {
      TQULONG a = 0;
      TQUSHORT p = 0;
      if (cli_->GetServerToExecOn(&c, &a, &p) != TQ_S_OK) break;
      seen.push_back(Text(a, p));
      disabled.emplace_back(a, p);
      EXPECT_EQ(cli_->DisableServer(a, p), TQ_S_OK);
    }
    for (auto& [a, p] : disabled) EXPECT_EQ(cli_->EnableServer(a, p), TQ_S_OK);
    return seen;
  }

  std::unique_ptr<lbtest::TempRoot> root_;
  BindBasicFn bind_ = nullptr;
  CloseFn close_ = nullptr;
  TQComPtr<ITQModuleContext> ctxmod_;
  TQComPtr<ITQContext> ctx_;
  TQComPtr<tqtest::FakeNLS> nls_;
  TQComPtr<ITQModule> mod_;
  TQComPtr<ITQLBCli> cli_;
};

const std::string kNoServer = "80280001";

// ---------------------------------------------------------------------------
// Entry points and interfaces

TEST_F(LBClient, EntryPointsAnswerWithTheLibrarysOwnStatuses) {
  void* lib = Open("balancecli");
  using GetFn = TQSTATUS (*)(const GUID&, const GUID&, void**);
  using BasicFn = TQSTATUS (*)(void**);
  for (const char* entry : {"DllGetClassObject", "TQDllGetClassFactory"}) {
    SCOPED_TRACE(entry);
    auto get = reinterpret_cast<GetFn>(dlsym(lib, entry));
    ASSERT_NE(get, nullptr);
    void* p = &p;
    EXPECT_EQ(get(CLSID_TQModuleContext_Basic, IID_IClassFactory, &p), TQ_E_FAIL);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(get(CLSID_TQModuleLBCli_Basic, IID_IClassFactory, nullptr), TQ_E_POINTER);
    EXPECT_EQ(get(CLSID_TQModuleLBCli_Basic, IID_ITQLBCli, &p), TQ_E_NOCLASS);
    ASSERT_EQ(get(CLSID_TQModuleLBCli_Basic, IID_IClassFactory, &p), TQ_S_OK);
    TQComPtr<IClassFactory> cf(static_cast<IClassFactory*>(p));
    ITQObject* outer = root_->store.get();
    void* m = &m;
    EXPECT_EQ(cf->CreateInstance(outer, IID_ITQModuleLBCli, &m), TQ_E_INVALIDARG);
    EXPECT_EQ(m, nullptr);
    TQComPtr<ITQModuleLBCli> made;
    ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQModuleLBCli, made.put_void()), TQ_S_OK);
  }
  auto basic = reinterpret_cast<BasicFn>(dlsym(lib, "TQModuleLBCliBasic"));
  ASSERT_NE(basic, nullptr);
  EXPECT_EQ(basic(nullptr), TQ_E_INVALIDARG);
  TQComPtr<ITQObject> made;
  ASSERT_EQ(basic(made.put_void()), TQ_S_OK);

  // Other libraries keep the shared statuses.
  auto other = reinterpret_cast<GetFn>(dlsym(Open("contextmod"), "TQDllGetClassFactory"));
  void* p = nullptr;
  EXPECT_EQ(other(CLSID_TQModuleLBCli_Basic, IID_IClassFactory, &p), TQ_E_NOCLASS);
  TQComPtr<IClassFactory> cf;
  ASSERT_EQ(other(CLSID_TQModuleContext_Basic, IID_IClassFactory, cf.put_void()), TQ_S_OK);
  void* m = nullptr;
  EXPECT_EQ(cf->CreateInstance(root_->store.get(), IID_ITQModule, &m), TQ_E_NOAGGREGATION);
}

TEST_F(LBClient, InterfacesOfTheModuleAndTheClient) {
  Load();
  struct Case {
    IUnknown* object;
    const GUID* iid;
    TQSTATUS st;
  };
  TQComPtr<ITQModuleLBCli> mod;
  ASSERT_EQ(TQAs(mod_.get(), mod), TQ_S_OK);
  const Case cases[] = {
      {mod.get(), &IID_IUnknown, TQ_S_OK},
      {mod.get(), &IID_ITQObject, TQ_S_OK},
      {mod.get(), &IID_ITQModule, TQ_S_OK},
      {mod.get(), &IID_ITQModuleLBCli, TQ_S_OK},
      {mod.get(), &IID_ITQLBCli, TQ_E_NOINTERFACE},
      {cli_.get(), &IID_IUnknown, TQ_S_OK},
      {cli_.get(), &IID_ITQObject, TQ_S_OK},
      {cli_.get(), &IID_ITQLBCli, TQ_S_OK},
      {cli_.get(), &IID_ITQModule, TQ_E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    void* p = &p;
    EXPECT_EQ(c.object->QueryInterface(*c.iid, &p), c.st);
    // An answered query is held, so that its reference goes back.
    TQComPtr<IUnknown> held(c.st == TQ_S_OK ? static_cast<IUnknown*>(p) : nullptr);
    if (c.st != TQ_S_OK) {
      EXPECT_EQ(p, nullptr);
    }
    EXPECT_EQ(c.object->QueryInterface(*c.iid, nullptr), TQ_E_POINTER);
  }
  TQULONG a = 0;
  EXPECT_EQ(cli_->GetServerToExecOn(nullptr, &a, nullptr), TQ_E_POINTER);
  EXPECT_EQ(mod->CreateLBCli(nullptr), TQ_E_POINTER);

  // The module registered itself and one client; later Inits make no other.
  TQComPtr<ITQModuleLBCli> registered;
  ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQModuleLBCli", registered.put()), TQ_S_OK);
  EXPECT_EQ(static_cast<IUnknown*>(registered.get()), static_cast<IUnknown*>(mod.get()));
  registered.reset();
  ASSERT_EQ(mod_->Init(ctx_.get()), TQ_S_OK);
  TQComPtr<ITQLBCli> again;
  ASSERT_EQ(TQContextGet(ctx_.get(), "IID_ITQLBCli", again.put()), TQ_S_OK);
  EXPECT_EQ(again.get(), cli_.get());
  again.reset();
  EXPECT_EQ(mod_->Uninit(ctx_.get()), TQ_S_OK);

  // A client made outside Init has no main server until it is set up.
  TQComPtr<ITQObject> o;
  ASSERT_EQ(mod->CreateLBCli(o.put()), TQ_S_OK);
  TQComPtr<ITQLBCli> bare;
  ASSERT_EQ(TQAs(o.get(), bare), TQ_S_OK);
  o.reset();
  GUID c = Component(1);
  TQUSHORT p = 7;
  a = 7;
  EXPECT_EQ(bare->GetServerToExecOn(&c, &a, &p), TQ_E_LB_NOSERVER);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(p, 0u);
  EXPECT_EQ(bare->Initialize(), TQ_E_FAIL);
  EXPECT_EQ(bare->SetServerToExecOn(&c, Ip("127.0.0.3"), 1), TQ_S_OK);
  EXPECT_EQ(bare->DisableServer(Ip("127.0.0.3"), 1), TQ_S_OK);
  EXPECT_EQ(bare->EnableServer(Ip("127.0.0.3"), 1), TQ_S_OK);
}

// ---------------------------------------------------------------------------
// Configuration

TEST_F(LBClient, EmptyStoreGivesTheDefaultMainServerAndWritesTheDefaults) {
  Load();
  EXPECT_EQ(Lookup(Component(1)), "127.0.0.1:10818");
  std::string ip;
  TQULONG port = 0, disable = 7;
  ASSERT_TRUE(root_->GetString(lbtest::kHttpApi, "TQIP", &ip));
  ASSERT_TRUE(root_->GetDword(lbtest::kHttpApi, "TQPortNum", &port));
  ASSERT_TRUE(root_->GetDword(lbtest::kLoadB, "Disable", &disable));
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(port, 10818u);
  EXPECT_EQ(disable, 0u);
  // Written through to the registry file.
  std::ifstream in(root_->Dir() + "/registry/reg.dat");
  std::stringstream text;
  text << in.rdbuf();
  for (const char* name : {"TQIP", "TQPortNum", "Disable"})
    EXPECT_NE(text.str().find(name), std::string::npos) << name;
}

// The configuration table, rewritten to loopback addresses.  Every server is
// a closed port, so a lookup's order shows a component's preferences; a
// component of type 2 goes on through the server list, so it shows that
// list too.  Component 9 names an address that inet_addr refuses, which
// makes it type 2 with the main server first: its order is the server list.
TEST_F(LBClient, ConfigurationTable) {
  const TQUSHORT mp = ClosedPort("127.0.0.2");
  const TQUSHORT p7 = ClosedPort("127.0.0.7");
  const TQUSHORT p8 = ClosedPort("127.0.0.8");
  const TQUSHORT p5 = ClosedPort("127.0.0.5");
  const std::string M = "127.0.0.2:" + std::to_string(mp);
  const std::string S7 = "127.0.0.7:" + std::to_string(p7);
  const std::string S8 = "127.0.0.8:" + std::to_string(p8);
  const std::string S5 = "127.0.0.5:" + std::to_string(p5);
  const std::string local = "127.0.0.1:" + std::to_string(mp);
  struct Case {
    const char* what;
    std::vector<std::string> servers;                    // SERVERS value names
    std::vector<std::pair<std::string, TQULONG>> prefs;  // component 1: name, data
    std::vector<std::string> order;                      // component 1
    std::vector<std::string> list;                       // component 9: the server list
  };
  const Case cases[] = {
      {"group server added up, one without a port skipped", {S5, "127.0.0.6"}, {}, {M}, {M, S5}},
      {"two enabled values in store order", {}, {{S7, 1}, {S8, 1}}, {S7, S8}, {M, S7, S8}},
      {"then the main server by its own address comes first",
       {},
       {{S7, 1}, {S8, 1}, {M, 1}},
       {M, S7, S8},
       {M, S7, S8}},
      {"the main server by 127.0.0.1 leaves the component unrouted", {}, {{S7, 1}, {local, 1}}, {M}, {M, S7}},
      {"values not enabled are skipped", {}, {{S7, 0}, {S8, 3}}, {S8}, {M, S8}},
      {"a name without ':' ends the class", {}, {{S7, 1}, {"127.0.0.8", 1}, {S8, 1}}, {S7}, {M, S7}},
      {"a refused address first makes type 2 with the main server first; it is never a server",
       {},
       {{"nohost:" + std::to_string(p7), 1}, {S8, 1}},
       {M, S8},
       {M, S8}},
      {"the type is the first value's: a refused address after a server keeps type 1",
       {S5},
       {{S7, 1}, {"nohost:10", 1}},
       {M, S7},
       {M, S5, S7}},
      {"a refused address with the main port adds only the main server",
       {"nohost:10818"},
       {{"nohost:" + std::to_string(mp), 1}},
       {M},
       {M}},
      {"a hexadecimal port",
       {},
       {{"127.0.0.7:0x" +
             [&] {
               char h[8];
               std::snprintf(h, sizeof h, "%X", unsigned(p7));
               return std::string(h);
             }(),
         1}},
       {S7},
       {M, S7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    root_->SetMain("127.0.0.2", mp);
    for (auto& s : c.servers) root_->AddGroupServer(s);
    for (auto& [name, data] : c.prefs) root_->AddPreference(Component(1), name, data);
    root_->AddPreference(Component(9), "nohost:1");
    Load();
    EXPECT_EQ(cli_->Initialize(), TQ_S_OK);
    EXPECT_EQ(Order(Component(1)), c.order);
    EXPECT_EQ(Order(Component(9)), c.list);
  }
}

TEST_F(LBClient, RoutingDisabledAnswersTheMainServer) {
  Listener s7("127.0.0.7");
  const TQUSHORT mp = ClosedPort("127.0.0.2");
  root_->SetMain("127.0.0.2", mp);
  root_->PutDword(lbtest::kLoadB, "Disable", 1);
  root_->AddPreference(Component(1), s7.Name());
  Load();
  EXPECT_EQ(cli_->Initialize(), TQ_S_OK);
  const std::string M = "127.0.0.2:" + std::to_string(mp);
  EXPECT_EQ(Lookup(Component(1)), M);
  GUID c = Component(2);
  EXPECT_EQ(cli_->SetServerToExecOn(&c, s7.address, s7.port), TQ_S_OK);
  EXPECT_EQ(Lookup(Component(2)), M);
}

TEST_F(LBClient, ReloadingKeepsServersAndTheirStatus) {
  const TQUSHORT p7 = ClosedPort("127.0.0.7"), p8 = ClosedPort("127.0.0.8");
  const std::string S7 = "127.0.0.7:" + std::to_string(p7), S8 = "127.0.0.8:" + std::to_string(p8);
  const TQUSHORT mp = ClosedPort("127.0.0.2");
  root_->SetMain("127.0.0.2", mp);
  root_->AddPreference(Component(1), S7);
  root_->AddPreference(Component(1), S8);
  root_->AddPreference(Component(9), "nohost:1");
  Load();
  ASSERT_EQ(cli_->Initialize(), TQ_S_OK);
  ASSERT_EQ(cli_->DisableServer(Ip("127.0.0.7"), p7), TQ_S_OK);
  ASSERT_EQ(cli_->Initialize(), TQ_S_OK);
  EXPECT_EQ(Lookup(Component(1)), S8);
  EXPECT_EQ(Order(Component(9)), (std::vector<std::string>{"127.0.0.2:" + std::to_string(mp), S8}));
}

// ---------------------------------------------------------------------------
// Lookups

TEST_F(LBClient, MainServerWithoutPreferences) {
  struct Case {
    const char* what;
    bool listening;
    bool disabled;
    bool up;  // the lookup answers the main server
  } cases[] = {
      {"up: answered without a probe", false, false, true},
      {"down and listening: a probe brings it back", true, true, true},
      {"down and closed: no server", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    std::unique_ptr<Listener> l;
    TQUSHORT port = 0;
    if (c.listening) {
      l = std::make_unique<Listener>("127.0.0.2");
      port = l->port;
    } else {
      port = ClosedPort("127.0.0.2");
    }
    root_->SetMain("127.0.0.2", port);
    Load();
    const std::string M = "127.0.0.2:" + std::to_string(port);
    if (c.disabled) {
      ASSERT_EQ(cli_->DisableServer(Ip("127.0.0.2"), port), TQ_S_OK);
    }
    EXPECT_EQ(Lookup(Component(1)), c.up ? M : kNoServer);
    if (c.up) {
      EXPECT_EQ(Lookup(Component(1)), M) << "stays up";
    }
  }
}

TEST_F(LBClient, ListDownTypeOneFailsTypeTwoUsesAnyServer) {
  Listener main("127.0.0.2"), s5("127.0.0.5");
  const TQUSHORT p7 = ClosedPort("127.0.0.7");
  const std::string S7 = "127.0.0.7:" + std::to_string(p7);
  root_->SetMain("127.0.0.2", main.port);
  root_->AddGroupServer(s5.Name());
  root_->AddPreference(Component(1), S7);                                  // type 1
  root_->AddPreference(Component(2), "nohost:" + std::to_string(p7 + 1));  // type 2, main first
  root_->AddPreference(Component(2), S7);
  Load();
  ASSERT_EQ(cli_->Initialize(), TQ_S_OK);
  ASSERT_EQ(cli_->DisableServer(Ip("127.0.0.7"), p7), TQ_S_OK);
  ASSERT_EQ(cli_->DisableServer(main.address, main.port), TQ_S_OK);
  // Type 1: one probe pass brings the main server back, but it is not listed.
  EXPECT_EQ(Lookup(Component(1)), kNoServer);
  // Type 2: its list, then the server list from the main server on.
  EXPECT_EQ(Lookup(Component(2)), main.Name());
  ASSERT_EQ(cli_->DisableServer(main.address, main.port), TQ_S_OK);
  // The main server is listed first for component 2, but down; the list
  // then ends in the down .7, so the server list gives .5.
  EXPECT_EQ(Lookup(Component(2)), s5.Name());
  EXPECT_EQ(Lookup(Component(3)), main.Name()) << "unlisted: the main server, probed back";
}

TEST_F(LBClient, ProbePassBringsADisabledServerBack) {
  Listener s7("127.0.0.7");
  Load();
  GUID c = Component(1);
  ASSERT_EQ(cli_->SetServerToExecOn(&c, s7.address, s7.port), TQ_S_OK);
  EXPECT_EQ(Lookup(c), "127.0.0.1:10818") << "preferences count once the lists are loaded";
  ASSERT_EQ(cli_->Initialize(), TQ_S_OK);
  ASSERT_EQ(cli_->SetServerToExecOn(&c, s7.address, s7.port), TQ_S_OK);
  EXPECT_EQ(Lookup(c), s7.Name());
  ASSERT_EQ(cli_->DisableServer(s7.address, s7.port), TQ_S_OK);
  EXPECT_EQ(Lookup(c), s7.Name());
  // A server the list does not know is left alone.
  EXPECT_EQ(cli_->DisableServer(Ip("127.0.0.9"), 1), TQ_S_OK);
  EXPECT_EQ(cli_->EnableServer(Ip("127.0.0.9"), 1), TQ_S_OK);
}

TEST_F(LBClient, SetServerToExecOnPutsTheNewServerFirst) {
  const TQUSHORT p7 = ClosedPort("127.0.0.7"), p8 = ClosedPort("127.0.0.8");
  const std::string S7 = "127.0.0.7:" + std::to_string(p7), S8 = "127.0.0.8:" + std::to_string(p8);
  Load();
  ASSERT_EQ(cli_->Initialize(), TQ_S_OK);
  GUID c = Component(1);
  ASSERT_EQ(cli_->SetServerToExecOn(&c, Ip("127.0.0.7"), p7), TQ_S_OK);
  EXPECT_EQ(Order(c), std::vector<std::string>{S7}) << "type 1: only its own list";
  ASSERT_EQ(cli_->SetServerToExecOn(&c, Ip("127.0.0.8"), p8), TQ_S_OK);
  EXPECT_EQ(Order(c), (std::vector<std::string>{S8, S7}));
  ASSERT_EQ(cli_->SetServerToExecOn(&c, Ip("127.0.0.7"), p7), TQ_S_OK);
  EXPECT_EQ(Order(c), (std::vector<std::string>{S7, S8})) << "never twice";
  EXPECT_EQ(cli_->SetServerToExecOn(nullptr, Ip("127.0.0.7"), p7), TQ_S_OK);
}

// "TQAgentGlobal" = 0 for a component with a list removes it: a reload that
// meets the main server named by 127.0.0.1 after a server.
TEST_F(LBClient, TypeZeroRemovesAListAndTheComponentUsesTheMainServer) {
  const TQUSHORT p7 = ClosedPort("127.0.0.7"), p8 = ClosedPort("127.0.0.8");
  Load();
  GUID c = Component(1);
  ASSERT_EQ(cli_->Initialize(), TQ_S_OK);
  ASSERT_EQ(cli_->SetServerToExecOn(&c, Ip("127.0.0.7"), p7), TQ_S_OK);
  EXPECT_EQ(Lookup(c), "127.0.0.7:" + std::to_string(p7));
  root_->AddPreference(c, "127.0.0.8:" + std::to_string(p8));
  root_->AddPreference(c, "127.0.0.1:10818");
  ASSERT_EQ(cli_->Initialize(), TQ_S_OK);
  EXPECT_EQ(Lookup(c), "127.0.0.1:10818");
}

TEST_F(LBClient, ASilentServerCostsOneBoundedProbeAndStaysDown) {
  Listener silent("127.0.0.7", true);
  const TQUSHORT mp = ClosedPort("127.0.0.2");
  const std::string M = "127.0.0.2:" + std::to_string(mp);
  root_->SetMain("127.0.0.2", mp);
  Load();
  ASSERT_EQ(cli_->Initialize(), TQ_S_OK);
  GUID c = Component(1);
  ASSERT_EQ(cli_->SetServerToExecOn(&c, silent.address, silent.port), TQ_S_OK);
  ASSERT_EQ(cli_->DisableServer(silent.address, silent.port), TQ_S_OK);
  // The main server is down too, and refuses at once.
  ASSERT_EQ(cli_->DisableServer(Ip("127.0.0.2"), mp), TQ_S_OK);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Lookup(c), kNoServer);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 900) << "the probe waited for its bound";
  EXPECT_LT(ms, 5000) << "one bounded probe, not a blocking connect";
  ASSERT_EQ(cli_->EnableServer(Ip("127.0.0.2"), mp), TQ_S_OK);
  EXPECT_EQ(Lookup(Component(2)), M);
  EXPECT_EQ(Lookup(c), kNoServer) << "still down";
}

// Lookups on eight threads while another thread reloads the lists again and
// again: every answer is the main server (during a reload) or a listed server.
TEST_F(LBClient, LookupsRaceReloads) {
  Listener main("127.0.0.2"), s7("127.0.0.7"), s8("127.0.0.8");
  root_->SetMain("127.0.0.2", main.port);
  for (TQULONG n = 1; n <= 4; ++n) {
    root_->AddPreference(Component(n), s7.Name());
    root_->AddPreference(Component(n), s8.Name());
  }
  Load();
  ASSERT_EQ(cli_->Initialize(), TQ_S_OK);
  const std::set<std::string> valid = {main.Name(), s7.Name()};
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, lookups{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load() || i < 200; ++i) {
        GUID c = Component(TQULONG(1 + (i + t) % 4));
        TQULONG a = 0;
        TQUSHORT p = 0;
        if (cli_->GetServerToExecOn(&c, &a, &p) != TQ_S_OK || valid.count(Text(a, p)) == 0) ++bad;
        ++lookups;
        if (i > 100000) break;
      }
    });
  }
  threads.emplace_back([&] {
    GUID c = Component(5);
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(cli_->Initialize(), TQ_S_OK);
      EXPECT_EQ(cli_->SetServerToExecOn(&c, s8.address, s8.port), TQ_S_OK);
    }
    stop = true;
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0) << "of " << lookups.load();
  EXPECT_EQ(Lookup(Component(1)), s7.Name());
}

}  // namespace
