// A fixed, seeded deployment of 30 session beans (names, flags, timeouts, 5
// properties, 10 methods with control descriptors) in a real registry file.
//   Cold: build each descriptor with the cache off and read every value and
//   control descriptor, against the floor of the same key opens and value
//   reads done directly on the store.
//   Hot: a cached session-descriptor lookup, against one value read.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "ebmodule.h"
#include "mapcontext.h"
#include "meta.h"
#include "platform/commonrt/tqcommonrt.h"

namespace {

constexpr int kBeans = 30;
constexpr int kMethods = 10;
constexpr int kProps = 5;
// The direct-read cases look for each bean below this key, under its GUID text.
constexpr char kClassDef[] = "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\ClassDef";

// Keeps the GUID both as a value, for the managers, and as text, for the store's key names. The
// method names are kept because control descriptors are looked up by them.
struct Bean {
  GUID guid;
  std::string text;
  std::vector<std::string> methods;
};

// Sets up one store seen three ways: hot writes the beans and later serves them from its cache,
// cold rebuilds descriptors with caching off, and classdef gives the direct reads their starting
// key.
struct Fixture {
  std::string dir;
  TQComPtr<ITQModuleGDS> gds;
  TQComPtr<ITQGDSKey> root;
  TQComPtr<ITQGDSKey> classdef;
  TQComPtr<MapContext> ctx;
  TQComPtr<TQEBModule> module;
  TQComPtr<TQEBMetaAdmin> admin;
  TQComPtr<TQEBMetaMgr> cold;
  TQComPtr<TQEBMetaMgr> hot;
  std::vector<Bean> beans;

  Fixture() {
    char tmpl[] = "/tmp/tqebbench.XXXXXX";
    // mkdtemp writes the generated name into its argument, so the template has to be a writable
    // array.
    dir = mkdtemp(tmpl);
    // The directory, the empty registry file and TQ_ROOTDIR are all in place before the GDS module
    // is created. Keep that order.
    std::system(("mkdir -p " + dir + "/registry && : > " + dir + "/registry/reg.dat").c_str());
    setenv("TQ_ROOTDIR", dir.c_str(), 1);
    TQModuleGDSBasic(gds.put());
    gds->GetLocalRoot(root.put());
    TQComPtr<ITQGDSKey> product, current, engine;
    root->CreateSubKey("SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0", "", 0, product.put());
    product->CreateSubKey("Current", "", 0, current.put());
    current->CreateSubKey("ENG\\1", "", 0, engine.put());
    root->CreateSubKey(kClassDef, "", 0, classdef.put());
    ctx.reset(new MapContext);
    // The store and its keys are bound under these names before module->Init receives the context.
    ctx->SetObject("IID_ITQModuleGDS", 0, 0, 0, gds.get(), nullptr, nullptr, 0);
    ctx->SetObject("IID_ITQGDSKey_Root", 0, 0, 0, product.get(), nullptr, nullptr, 0);
    ctx->SetObject("IID_ITQGDSKey_Current", 0, 0, 0, current.get(), nullptr, nullptr, 0);
    ctx->SetObject("IID_ITQGDSKey_CurrentEngine", 0, 0, 0, engine.get(), nullptr, nullptr, 0);
    product.reset();
    current.reset();
    engine.reset();
    module.reset(new TQEBModule);
    module->Init(ctx->AsObject());
    admin.reset(new TQEBMetaAdmin(module.get()));
    // The default is set just before each manager is built: 30 for hot, 0 for cold. Changing this
    // order would mix up the two cases. The 30 equals kBeans, so every bean can be cached; raise
    // both together.
    admin->SetDefaultCacheSize(30);
    hot.reset(new TQEBMetaMgr(module.get(), admin.get()));
    admin->SetDefaultCacheSize(0);
    cold.reset(new TQEBMetaMgr(module.get(), admin.get()));

    // The fixed seed makes each run create the same beans. Every value comes from this one
    // sequence, so adding or moving a draw changes all those after it.
    std::mt19937 rng(29);
    for (int b = 0; b < kBeans; ++b) {
      Bean bean;
      // The last byte is the bean's number, so GUIDs differ even if the random parts were to
      // repeat, for up to 256 beans. Braces evaluate the draws from left to right.
      bean.guid = GUID{std::uint32_t(rng()),
                       std::uint16_t(rng()),
                       std::uint16_t(rng()),
                       {1, 2, 3, 4, 5, 6, 7, std::uint8_t(b)}};
      char text[TQ_GUID_TEXT_SIZE];
      TQGUIDToString(bean.guid, text, sizeof text);
      bean.text = text;
      TQComPtr<ITQEBMetaSession> s;
      hot->CreateSessionDescriptor(bean.guid, "Bench bean", nullptr, 0, s.put());
      const std::string n = "com.bench.Bean" + std::to_string(b);
      s->SetBeanHomeName(text);
      s->SetHomeInterfaceClassName((n + "Home").c_str());
      s->SetEnterpriseBeanClassName((n + "Impl").c_str());
      s->SetRemoteInterfaceClassName(n.c_str());
      s->SetPropertiesName((n + ".properties").c_str());
      s->SetIsReentrant(char(rng() & 1));
      // Adding 1 gives 1 to 600 here and 1 to 3600 for the session timeout, so neither is ever
      // zero.
      s->SetPassivationTimeout(rng() % 600 + 1);
      s->SetSessionTimeout(rng() % 3600 + 1);
      s->SetStateManagementType(rng() & 1);
      s->SetIsThreadSafe(char(rng() & 1));
      TQComPtr<ITQValList> props(TQCreateValList());
      for (int p = 0; p < kProps; ++p)
        props->SetValString(("prop" + std::to_string(p)).c_str(), std::to_string(rng()).c_str());
      s->SetProperties(props.get());
      props.reset();
      for (int m = 0; m < kMethods; ++m) {
        // Gives method0__void__int to method9__void__int. Both cold cases must use exactly this
        // text to find the control descriptor.
        bean.methods.push_back("method" + std::to_string(m) + "__void__int");
        TQComPtr<ITQEBMetaControl> c;
        s->CreateControlDescriptor(bean.methods.back().c_str(), nullptr, 0, c.put());
        c->SetIndex(TQULONG(m));
        c->SetIsolationLevel(rng() % 4);
        c->SetTransactionAttribute(rng() % 6);
        c->SetRunAsMode(rng() % 3);
        c->SetPassByValue(char(rng() & 1));
      }
      // Flushed only after the last property and control descriptor is set, because the cold cases
      // read these beans back through other objects.
      s->Flush();
      s.reset();
      beans.push_back(std::move(bean));
    }
  }
};

// Built on the first call. Each benchmark calls this ahead of its loop, so creating the beans is
// never timed.
Fixture& F() {
  static Fixture* f = new Fixture;  // lives until the process ends
  return *f;
}

// Reads a four-byte number in native byte order. The value's type is not checked, and out is
// assigned even when the read fails, so the result tells whether it is meaningful.
bool ReadNumber(ITQGDSKey* k, const char* name, TQULONG* out) {
  std::uint32_t v = 0;
  TQULONG type = 0, len = 4;
  bool ok = k->GetValue(name, &type, reinterpret_cast<unsigned char*>(&v), &len) == TQ_S_OK;
  *out = v;
  return ok;
}

// Calls a getter for every value, so the work is counted whether a descriptor loads it when built
// or when first asked. The descriptor is released at the end of each bean's turn.
void Cold_MetaMgr(benchmark::State& state) {
  Fixture& f = F();
  TQULONG sum = 0;
  for (auto _ : state) {
    for (const Bean& bean : f.beans) {
      TQComPtr<ITQEBMetaSession> s;
      if (f.cold->GetSessionDescriptor(bean.guid, 1, nullptr, 0, s.put()) != TQ_S_OK) {
        state.SkipWithError("lookup failed");
        return;
      }
      char buf[256];
      TQULONG v = 0;
      char c = 0;
      s->GetBeanHomeName(buf, sizeof buf);
      s->GetHomeInterfaceClassName(buf, sizeof buf);
      s->GetEnterpriseBeanClassName(buf, sizeof buf);
      s->GetRemoteInterfaceClassName(buf, sizeof buf);
      s->GetPropertiesName(buf, sizeof buf);
      s->GetIsReentrant(&c);
      s->GetPassivationTimeout(&v);
      sum += v;
      s->GetSessionTimeout(&v);
      s->GetStateManagementType(&v);
      s->GetIsThreadSafe(&c);
      TQComPtr<ITQValList> props;
      s->GetProperties(props.put());
      props.reset();
      for (const std::string& m : bean.methods) {
        TQComPtr<ITQEBMetaControl> ctl;
        s->GetControlDescriptorByMethod(m.c_str(), nullptr, 0, ctl.put());
        ctl->GetIndex(&v);
        sum += v;
        ctl->GetIsolationLevel(&v);
        ctl->GetTransactionAttribute(&v);
        ctl->GetRunAsMode(&v);
        ctl->GetPassByValue(&c);
      }
    }
  }
  benchmark::DoNotOptimize(sum);
  // An item is one whole bean, with its properties and ten control descriptors, so the rate
  // compares directly with Cold_DirectReads.
  state.SetItemsProcessed(state.iterations() * kBeans);
}
BENCHMARK(Cold_MetaMgr);

// For each bean this opens 14 keys (class, descriptor, properties, controls and ten methods) and
// reads 61 named values: the version, five strings, five numbers and five for each method. The
// properties are enumerated on top of that.
void Cold_DirectReads(benchmark::State& state) {
  Fixture& f = F();
  TQULONG sum = 0;
  for (auto _ : state) {
    for (const Bean& bean : f.beans) {
      char buf[256];
      TQULONG type = 0, len = 0, v = 0;
      TQComPtr<ITQGDSKey> cls;
      f.classdef->GetSubKey(bean.text.c_str(), cls.put());
      len = 20;
      cls->GetValue("CurrentVersion", &type, reinterpret_cast<unsigned char*>(buf), &len);
      TQComPtr<ITQGDSKey> desc;
      // The path names version 1 outright. CurrentVersion is read above only for its cost, so this
      // relies on the fixture's beans being stored as version 1.
      cls->GetSubKey("1\\SessionDescriptor", desc.put());
      for (const char* name : {"BeanHomeName", "HomeInterfaceClassName", "EnterpriseBeanClassName",
                               "RemoteInterfaceName", "PropertiesName"}) {
        // The length is passed by pointer and may be changed by the call, so it is set to the full
        // buffer size before each read.
        len = sizeof buf;
        desc->GetValue(name, &type, reinterpret_cast<unsigned char*>(buf), &len);
      }
      for (const char* name :
           {"IsReentrant", "PassivationTimeout", "SessionTimeout", "StateManagementType", "IsThreadSafe"}) {
        ReadNumber(desc.get(), name, &v);
        sum += v;
      }
      TQComPtr<ITQGDSKey> props;
      desc->GetSubKey("BeanProperties", props.put());
      // Has no count of its own: it stops at the first status other than TQ_S_OK, so five
      // properties take six calls.
      for (TQULONG i = 0;; ++i) {
        char name[256], data[256];
        TQULONG nl = sizeof name, dl = sizeof data;
        if (props->EnumValues(i, name, &nl, &type, reinterpret_cast<unsigned char*>(data), &dl) != TQ_S_OK) break;
      }
      props.reset();
      TQComPtr<ITQGDSKey> controls;
      desc->CreateSubKey("ControlDescriptors", "", 0, controls.put());
      for (const std::string& m : bean.methods) {
        TQComPtr<ITQGDSKey> mk;
        controls->GetSubKey(m.c_str(), mk.put());
        // These are the store's value names, which differ in places from the setters, such as
        // TransactionMode for SetTransactionAttribute. The read results are ignored, so a wrong
        // name would go unnoticed and distort the floor.
        for (const char* name : {"Index", "IsolationLevel", "TransactionMode", "RunAsMode", "AlwaysPassByValue"}) {
          ReadNumber(mk.get(), name, &v);
          sum += v;
        }
      }
      controls.reset();
      desc.reset();
      cls.reset();
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kBeans);
}
BENCHMARK(Cold_DirectReads);

// Looks up one bean that hot itself created. Each iteration also takes and drops a reference, as a
// caller would.
void Hot_CachedLookup(benchmark::State& state) {
  Fixture& f = F();
  const Bean& bean = f.beans[7];
  for (auto _ : state) {
    TQComPtr<ITQEBMetaSession> s;
    f.hot->GetSessionDescriptor(bean.guid, 1, nullptr, 0, s.put());
    benchmark::DoNotOptimize(s.get());
  }
}
BENCHMARK(Hot_CachedLookup);

void Hot_OneRead(benchmark::State& state) {
  Fixture& f = F();
  // The key is opened once outside the loop, so only the value read is timed, on the same bean as
  // Hot_CachedLookup.
  TQComPtr<ITQGDSKey> cls;
  f.classdef->GetSubKey(f.beans[7].text.c_str(), cls.put());
  for (auto _ : state) {
    char buf[20];
    TQULONG type = 0, len = sizeof buf;
    benchmark::DoNotOptimize(cls->GetValue("CurrentVersion", &type, reinterpret_cast<unsigned char*>(buf), &len));
  }
}
BENCHMARK(Hot_OneRead);

}  // namespace
