// Timers of the event manager against boost::asio::steady_timer on one
// io_context: arming, cancelling and firing 10,000 timers.
//
// Both sides keep each timer in an object of its own (the manager's alarm,
// a heap-allocated steady_timer) with a callback, and all timers of a round
// fall due at the same second, which is where a sorted list is slowest.
// The manager fires on its daemon thread; the io_context fires on the
// thread that runs it.  Times are wall-clock times, divided by the timers.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "tqcontext.h"
#include "tqcore.h"
#include "tqthread.h"

namespace {

constexpr int kTimers = 10000;

// Counts firings and signals the waiting thread at the target.
struct FireCount {
  std::atomic<int> fired{0};
  int target = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void Reset(int n) {
    fired = 0;
    target = n;
    done = false;
  }
  void Hit() {
    if (fired.fetch_add(1, std::memory_order_relaxed) + 1 == target) {
      std::lock_guard<std::mutex> g(mu);
      done = true;
      cv.notify_one();
    }
  }
  void Wait() {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return done; });
  }
};

class CountingCallback : public TQObjectImpl<TQQI_STANDARD, ITQEventTimerCallback> {
 public:
  explicit CountingCallback(FireCount* count) : count_(count) {}
  TQSTATUS Execute() override {
    count_->Hit();
    return TQ_S_OK;
  }

 private:
  FireCount* count_;
};

// Holds the daemon in its first callback until the gate opens, so that the
// timers armed meanwhile are all fired in one go once it opens.
class GateCallback : public TQObjectImpl<TQQI_STANDARD, ITQEventTimerCallback> {
 public:
  TQSTATUS Execute() override {
    std::unique_lock<std::mutex> g(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(g, [&] { return open_; });
    return TQ_S_OK;
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

TQComPtr<ITQModule> load_module(const char* lib, const GUID& clsid, ITQObject* context) {
  void* h = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  TQComPtr<IClassFactory> cf;
  TQComPtr<ITQModule> m;
  if (h == nullptr || TQLibraryCreateClassFactory(h, clsid, cf.put()) != TQ_S_OK) return m;
  if (cf->CreateInstance(nullptr, IID_ITQModule, m.put_void()) != TQ_S_OK) m.reset();
  if (m) (void)m->Init(context);
  return m;
}

// The event manager of a context that holds the thread and event modules.
ITQEventMgr* manager() {
  static ITQEventMgr* mgr = [] {
    // The context, its modules and the manager live as long as the process:
    // what is kept here is never released.
    static auto& kept = *new std::vector<TQComPtr<IUnknown>>();
    TQComPtr<ITQEventMgr> out;
    void* lib = dlopen("libcontextmod.so", RTLD_NOW | RTLD_LOCAL);
    TQComPtr<IClassFactory> cf;
    TQComPtr<ITQModuleContext> cm;
    TQComPtr<ITQObject> ctx;
    if (lib == nullptr || TQLibraryCreateClassFactory(lib, CLSID_TQModuleContext_Basic, cf.put()) != TQ_S_OK ||
        cf->CreateInstance(nullptr, IID_ITQModuleContext, cm.put_void()) != TQ_S_OK ||
        cm->CreateContext(ctx.put()) != TQ_S_OK) {
      return out.detach();
    }
    kept.emplace_back(cm.detach());
    kept.push_back(TQComPtr<IUnknown>::share(ctx.get()));
    for (auto [name, clsid] : {std::pair{"libthreadmod.so", CLSID_TQModuleThread_Basic},
                               std::pair{"libeventmod.so", CLSID_TQModuleEvent_Basic}}) {
      TQComPtr<ITQModule> m = load_module(name, clsid, ctx.get());
      if (!m) return out.detach();
      kept.emplace_back(m.detach());
    }
    (void)TQContextGet(ctx.get(), "IID_ITQEventMgr", out.put());
    return out.detach();
  }();
  return mgr;
}

// Arming order, or a fixed shuffle of it.
std::vector<int> cancel_order(bool shuffled) {
  std::vector<int> order(kTimers);
  for (int i = 0; i < kTimers; ++i) order[i] = i;
  if (shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(42));
  return order;
}

// ---------------------------------------------------------------------------
// Arming: 10,000 timers due in an hour, all at the same second.

void BM_EventMgrArm(benchmark::State& state) {
  ITQEventMgr* mgr = manager();
  if (mgr == nullptr) return state.SkipWithError("no event manager");
  FireCount count;
  TQComPtr<CountingCallback> cb(new CountingCallback(&count));
  std::vector<TQComPtr<ITQObject>> timers;
  timers.reserve(kTimers);
  for (auto _ : state) {
    for (int i = 0; i < kTimers; ++i) (void)mgr->CreateAlarm(0, 3600, cb.get(), timers.emplace_back().put());
    state.PauseTiming();
    timers.clear();
    state.ResumeTiming();
  }
  cb.reset();
  state.SetItemsProcessed(state.iterations() * kTimers);
}
BENCHMARK(BM_EventMgrArm)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AsioArm(benchmark::State& state) {
  boost::asio::io_context ioc;
  FireCount count;
  std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
  timers.reserve(kTimers);
  for (auto _ : state) {
    for (int i = 0; i < kTimers; ++i) {
      auto t = std::make_unique<boost::asio::steady_timer>(ioc);
      t->expires_after(std::chrono::seconds(3600));
      t->async_wait([&count](const boost::system::error_code&) { count.Hit(); });
      timers.push_back(std::move(t));
    }
    state.PauseTiming();
    timers.clear();
    ioc.poll();
    ioc.restart();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTimers);
}
BENCHMARK(BM_AsioArm)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---------------------------------------------------------------------------
// Cancelling: the 10,000 armed timers are dropped, in arming order (0) or in
// a shuffled order (1).  Dropping a queued alarm takes it off the list.

void BM_EventMgrCancel(benchmark::State& state) {
  ITQEventMgr* mgr = manager();
  if (mgr == nullptr) return state.SkipWithError("no event manager");
  FireCount count;
  TQComPtr<CountingCallback> cb(new CountingCallback(&count));
  const std::vector<int> order = cancel_order(state.range(0) != 0);
  std::vector<ITQObject*> timers(kTimers);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kTimers; ++i) (void)mgr->CreateAlarm(0, 3600, cb.get(), &timers[i]);
    state.ResumeTiming();
    // Letting an alarm go cancels it: these raw Release calls are the work
    // measured, against the peer's timer destruction.
    for (int i : order) timers[i]->Release();
  }
  cb.reset();
  state.SetItemsProcessed(state.iterations() * kTimers);
}
BENCHMARK(BM_EventMgrCancel)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AsioCancel(benchmark::State& state) {
  boost::asio::io_context ioc;
  FireCount count;
  const std::vector<int> order = cancel_order(state.range(0) != 0);
  std::vector<std::unique_ptr<boost::asio::steady_timer>> timers(kTimers);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kTimers; ++i) {
      timers[i] = std::make_unique<boost::asio::steady_timer>(ioc);
      timers[i]->expires_after(std::chrono::seconds(3600));
      timers[i]->async_wait([&count](const boost::system::error_code&) { count.Hit(); });
    }
    state.ResumeTiming();
    // Destroying a timer cancels it; the aborted handlers are retired by
    // the poll.
    for (int i : order) timers[i].reset();
    ioc.poll();
    ioc.restart();
  }
  state.SetItemsProcessed(state.iterations() * kTimers);
}
BENCHMARK(BM_AsioCancel)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---------------------------------------------------------------------------
// Firing: 10,000 or 100,000 timers already due are fired, each calling its
// callback.

void BM_EventMgrFire(benchmark::State& state) {
  const int n = int(state.range(0));
  ITQEventMgr* mgr = manager();
  if (mgr == nullptr) return state.SkipWithError("no event manager");
  FireCount count;
  TQComPtr<CountingCallback> cb(new CountingCallback(&count));
  std::vector<TQComPtr<ITQObject>> timers;
  timers.reserve(n);
  for (auto _ : state) {
    state.PauseTiming();
    TQComPtr<GateCallback> gate(new GateCallback);
    TQComPtr<ITQObject> held;
    (void)mgr->CreateAlarm(TQTIMER_ABSOLUTE, 1, gate.get(), held.put());
    gate->WaitEntered();
    count.Reset(n);
    for (int i = 0; i < n; ++i) (void)mgr->CreateAlarm(TQTIMER_ABSOLUTE, 1, cb.get(), timers.emplace_back().put());
    state.ResumeTiming();
    gate->Open();
    count.Wait();
    state.PauseTiming();
    held.reset();
    gate.reset();
    timers.clear();
    state.ResumeTiming();
  }
  cb.reset();
  state.SetItemsProcessed(state.iterations() * n);
}
// A fixed count: the untimed arming of each round may be slow.
BENCHMARK(BM_EventMgrFire)->Arg(10000)->Arg(100000)->Iterations(20)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AsioFire(benchmark::State& state) {
  const int n = int(state.range(0));
  boost::asio::io_context ioc;
  FireCount count;
  std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
  timers.reserve(n);
  for (auto _ : state) {
    state.PauseTiming();
    count.Reset(n);
    const auto due = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      auto t = std::make_unique<boost::asio::steady_timer>(ioc);
      t->expires_at(due);
      t->async_wait([&count](const boost::system::error_code&) { count.Hit(); });
      timers.push_back(std::move(t));
    }
    state.ResumeTiming();
    ioc.run();
    state.PauseTiming();
    ioc.restart();
    timers.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AsioFire)->Arg(10000)->Arg(100000)->Iterations(20)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
