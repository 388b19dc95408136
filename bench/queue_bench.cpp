// A round trip between two threads: the benchmark thread hands a message to
// an echo thread through one queue and takes it back from a second one, so
// each iteration is two hand-offs (enqueue, wake, dequeue).  TQMsgQueue
// waits on events of the event manager; the peer is a queue of pointers
// under std::mutex with a std::condition_variable per queue.  Both sides run
// twice, with the same waiting: spin:0, a consumer that finds no message
// blocks at once; spin:50, it first yields the processor up to 50 times,
// looking for its message after each turn, then blocks.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "tqcontext.h"
#include "tqcore.h"
#include "tqqueue.h"

namespace {

ITQContext* context() {
  static ITQContext* ctx = [] {
    // The context and its modules live as long as the process: what is
    // kept here is never released.
    static auto& kept = *new std::vector<TQComPtr<IUnknown>>();
    TQComPtr<ITQContext> c;
    void* lib = dlopen("libcontextmod.so", RTLD_NOW | RTLD_LOCAL);
    TQComPtr<IClassFactory> cf;
    TQComPtr<ITQModuleContext> m;
    TQComPtr<ITQObject> o;
    if (lib && TQLibraryCreateClassFactory(lib, CLSID_TQModuleContext_Basic, cf.put()) == TQ_S_OK &&
        cf->CreateInstance(nullptr, IID_ITQModuleContext, m.put_void()) == TQ_S_OK &&
        m->CreateContext(o.put()) == TQ_S_OK) {
      o.As(c);
      kept.emplace_back(m.detach());
    }
    for (auto [name, clsid] : {std::pair{"libthreadmod.so", &CLSID_TQModuleThread_Basic},
                               std::pair{"libeventmod.so", &CLSID_TQModuleEvent_Basic}}) {
      void* l = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      TQComPtr<IClassFactory> f;
      TQComPtr<ITQModule> mod;
      if (c && l && TQLibraryCreateClassFactory(l, *clsid, f.put()) == TQ_S_OK &&
          f->CreateInstance(nullptr, IID_ITQModule, mod.put_void()) == TQ_S_OK) {
        mod->Init(c.get());
        kept.emplace_back(mod.detach());
      }
    }
    return c.detach();
  }();
  return ctx;
}

struct Ping : TQMsg {};

TQComPtr<TQMsgQueue> NewQueue(ITQEventMgr* mgr) {
  TQComPtr<TQFIFO> m(new TQFIFO(1));
  TQComPtr<TQFIFO> w(new TQFIFO(1));
  TQComPtr<TQMsgQueue> q(new TQMsgQueue(mgr, m.get(), w.get()));
  q->Open();
  return q;
}

void BM_TQMsgQueueRoundTrip(benchmark::State& state) {
  TQComPtr<ITQEventMgr> mgr;
  if (context() == nullptr || TQContextGet(context(), "IID_ITQEventMgr", mgr.put()) != TQ_S_OK) {
    state.SkipWithError("no event manager");
    return;
  }
  TQComPtr<TQMsgQueue> to = NewQueue(mgr.get());
  TQComPtr<TQMsgQueue> back = NewQueue(mgr.get());
  to->SetSpinTurns(int(state.range(0)));
  back->SetSpinTurns(int(state.range(0)));
  std::thread echo([&] {
    TQMsgQueueConsumer* c = nullptr;
    if (to->AddConsumer(&c) != TQ_S_OK) return;
    TQMsg* m = nullptr;
    while (to->DequeueMsg(c, &m) == TQ_S_OK) back->EnqueueMsg(m);
    delete c;
  });
  TQMsgQueueConsumer* mine = nullptr;
  back->AddConsumer(&mine);
  Ping ping;
  for (auto _ : state) {
    to->EnqueueMsg(&ping);
    TQMsg* m = nullptr;
    back->DequeueMsg(mine, &m);
    benchmark::DoNotOptimize(m);
  }
  to->Close();
  echo.join();
  delete mine;
  to.reset();
  back.reset();
  mgr.reset();
  state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_TQMsgQueueRoundTrip)->ArgName("spin")->Arg(0)->Arg(50)->UseRealTime();

class StdQueue {
 public:
  explicit StdQueue(int spins) : spins_(spins) {}
  void Put(void* p) {
    {
      std::lock_guard<std::mutex> g(mu_);
      items_.push_back(p);
      count_.fetch_add(1, std::memory_order_release);
    }
    cv_.notify_one();
  }
  // Null once closed.
  void* Take() {
    for (int i = 0; i < spins_ && count_.load(std::memory_order_acquire) == 0; ++i) std::this_thread::yield();
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return nullptr;
    void* p = items_.front();
    items_.pop_front();
    count_.fetch_sub(1, std::memory_order_relaxed);
    return p;
  }
  void Close() {
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<void*> items_;
  std::atomic<int> count_{0};
  bool closed_ = false;
  const int spins_;
};

void BM_StdQueueRoundTrip(benchmark::State& state) {
  StdQueue to(int(state.range(0))), back(int(state.range(0)));
  std::thread echo([&] {
    while (void* p = to.Take()) back.Put(p);
  });
  Ping ping;
  for (auto _ : state) {
    to.Put(&ping);
    void* m = back.Take();
    benchmark::DoNotOptimize(m);
  }
  to.Close();
  echo.join();
  state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_StdQueueRoundTrip)->ArgName("spin")->Arg(0)->Arg(50)->UseRealTime();

}  // namespace
