// Context lookups against std::unordered_map under std::shared_mutex, on 1,
// 4 and 8 threads, and log-line decoration against strftime and snprintf.
//
// Both lookup sides hold the same 100 names, all bound to one shared object;
// each thread fetches a name of its own, under the side's reader lock, and
// takes and drops a reference on the object it found (the context's GetObject
// hands out a reference, so the peer's lookup does too).  The object's count
// is thus the one cache line every thread of both sides writes.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "tqcontext.h"
#include "tqcore.h"
#include "tqeventlog.h"
#include "tqmsg.h"

namespace {

class Thing : public TQObjectImpl<TQQI_STANDARD, ITQObject> {};

constexpr int kNames = 100;

std::string name_of(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "IID_ITQService%d", i);
  return b;
}

ITQContext* context() {
  static ITQContext* ctx = [] {
    TQComPtr<ITQContext> c;
    void* lib = dlopen("libcontextmod.so", RTLD_NOW | RTLD_LOCAL);
    TQComPtr<IClassFactory> cf;
    TQComPtr<ITQModuleContext> m;
    TQComPtr<ITQObject> o;
    if (lib && TQLibraryCreateClassFactory(lib, CLSID_TQModuleContext_Basic, cf.put()) == TQ_S_OK &&
        cf->CreateInstance(nullptr, IID_ITQModuleContext, m.put_void()) == TQ_S_OK &&
        m->CreateContext(o.put()) == TQ_S_OK && o.As(c) == TQ_S_OK) {
      TQComPtr<Thing> t(new Thing);
      for (int i = 0; i < kNames; ++i) c->SetObject(name_of(i).c_str(), 0, 0, 0, t.get(), nullptr, nullptr, 0);
    }
    return c.detach();  // kept for the run: never released
  }();
  return ctx;
}

struct StdRegistry {
  std::shared_mutex mu;
  std::unordered_map<std::string, TQComPtr<ITQObject>> names;
  StdRegistry() {
    TQComPtr<Thing> t(new Thing);
    for (int i = 0; i < kNames; ++i) names[name_of(i)] = TQComPtr<ITQObject>::share(t->AsObject());
  }
  // A reference of the caller's own, as the context's GetObject hands out.
  TQComPtr<ITQObject> Get(const char* name) {
    std::shared_lock<std::shared_mutex> hold(mu);
    auto it = names.find(name);
    if (it == names.end()) return {};
    return it->second;
  }
};

void BM_ContextGetObject(benchmark::State& state) {
  ITQContext* ctx = context();
  std::string n = name_of(state.thread_index() % kNames);
  for (auto _ : state) {
    TQComPtr<ITQObject> o;
    ctx->GetObject(n.c_str(), 0, 0, 0, o.put(), nullptr);
  }
}
BENCHMARK(BM_ContextGetObject)->Threads(1)->Threads(4)->Threads(8);

void BM_StdSharedMutexMap(benchmark::State& state) {
  static StdRegistry reg;
  std::string n = name_of(state.thread_index() % kNames);
  for (auto _ : state) {
    TQComPtr<ITQObject> o = reg.Get(n.c_str());
  }
}
BENCHMARK(BM_StdSharedMutexMap)->Threads(1)->Threads(4)->Threads(8);

void BM_DecorateMessage(benchmark::State& state) {
  char out[300];
  for (auto _ : state) {
    DecorateMessage(1, static_cast<ITQModuleNLS*>(nullptr), out, TQEVENT_WARNING, "disk almost full", nullptr,
                    sizeof out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DecorateMessage);

void BM_StrftimeEveryLine(benchmark::State& state) {
  char out[300];
  for (auto _ : state) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char date[64];
    strftime(date, sizeof date, "%d/%b/%Y %H:%M:%S", &tm);
    std::snprintf(out, sizeof out, "[%s:%ld] %s: %s", date, ts.tv_nsec / 100000000L, "warning",
                  "disk almost full");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StrftimeEveryLine);

}  // namespace
