// Message queues and completion orders over the real thread and event
// modules.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>
#include <vector>

#include "fakes.h"
#include "platform/commonrt/tqcommonrt.h"
#include "testsupport.h"
#include "tqcore.h"
#include "tqqueue.h"

namespace {

using namespace std::chrono_literals;

// A message that counts its deletions.
struct NumMsg : TQMsg {
  // d may be null for tests that don't count; otherwise the counter must outlive the message,
  // since the destructor writes to it.
  NumMsg(int v, std::atomic<int>* d) : value(v), deleted(d) {}
  ~NumMsg() override {
    if (deleted != nullptr) ++*deleted;
  }
  int value;
  std::atomic<int>* deleted;
};

// Fixture for tests that need the real modules. They are loaded once for the suite and held in
// static raw pointers, so the tests share one context and one event manager. Event bits belong to
// threads, which is why several tests wait on a fresh std::thread: bits left by an earlier test
// can't end their waits.
class Runtime : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ctx_ = new tqtest::FakeContext;
    log_ = new tqtest::CaptureLog;
    // The log goes into the context before the modules are initialised with that same context, so
    // it can already be found there while Init runs.
    ctx_->SetObject("IID_ITQEventLog", 0, 0, 0, log_->AsObject(), nullptr, nullptr, 0);
    for (auto [name, clsid, out] : {std::tuple{"threadmod", &CLSID_TQModuleThread_Basic, &threads_},
                                    std::tuple{"eventmod", &CLSID_TQModuleEvent_Basic, &events_}}) {
      // The handle is not closed: the module objects kept in the static pointers run code from
      // this library until the process ends.
      void* lib = dlopen(tqtest::LibPath(name).c_str(), RTLD_NOW | RTLD_LOCAL);
      ASSERT_NE(lib, nullptr) << dlerror();
      TQComPtr<IClassFactory> cf;
      ASSERT_EQ(TQLibraryCreateClassFactory(lib, *clsid, cf.put()), TQ_S_OK);
      ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQModule, reinterpret_cast<void**>(out)), TQ_S_OK);
      ASSERT_EQ((*out)->Init(ctx_->AsObject()), TQ_S_OK);
    }
    ASSERT_EQ(TQContextGet(ctx_->AsObject(), "IID_ITQEventMgr", &mgr_), TQ_S_OK);
  }

  // Both FIFOs are made with the flag 1 that the Fifo test calls unlocked. The local references go
  // away on return, so the queue has to hold its own.
  TQComPtr<TQMsgQueue> NewQueue() {
    TQComPtr<TQFIFO> m(new TQFIFO(1));
    TQComPtr<TQFIFO> w(new TQFIFO(1));
    return TQComPtr<TQMsgQueue>(new TQMsgQueue(mgr_, m.get(), w.get()));
  }

  static inline ITQModule* threads_ = nullptr;
  static inline ITQModule* events_ = nullptr;
  static inline ITQEventMgr* mgr_ = nullptr;
  static inline tqtest::FakeContext* ctx_ = nullptr;
  static inline tqtest::CaptureLog* log_ = nullptr;
};

TEST(Fifo, OrderEmptyAndNulls) {
  // Both modes must behave alike, so the same sequence runs with the flag at 0 and at 1.
  for (char unlocked : {0, 1}) {
    TQComPtr<TQFIFO> q(new TQFIFO(unlocked));
    // The items are locals declared after the queue and die before it, so each round has to drain
    // the queue before it ends.
    TQQueueItem a, b, c;
    // Starts non-null, so that the null found below proves that Dequeue wrote it. An empty queue
    // is a success with a null item; callers must test the pointer and not just the status.
    TQQueueItem* out = &a;
    EXPECT_EQ(q->Dequeue(&out), TQ_S_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(q->IsEmpty(), 1);
    EXPECT_EQ(q->Enqueue(nullptr), TQ_E_INVALIDARG);
    EXPECT_EQ(q->Dequeue(nullptr), TQ_E_INVALIDARG);
    for (TQQueueItem* i : {&a, &b, &c}) ASSERT_EQ(q->Enqueue(i), TQ_S_OK);
    EXPECT_EQ(q->IsEmpty(), 0);
    // Taking two of three leaves c as both head and tail. The next Enqueue must link a behind c,
    // which the order c, a then confirms.
    for (TQQueueItem* want : {&a, &b}) {
      ASSERT_EQ(q->Dequeue(&out), TQ_S_OK);
      EXPECT_EQ(out, want);
    }
    ASSERT_EQ(q->Enqueue(&a), TQ_S_OK);  // the tail after a partial drain
    for (TQQueueItem* want : {&c, &a}) {
      ASSERT_EQ(q->Dequeue(&out), TQ_S_OK);
      EXPECT_EQ(out, want);
    }
    EXPECT_EQ(q->IsEmpty(), 1);
  }
}

TEST_F(Runtime, ClosedQueueRefusesAndQueuedMessagesComeOutInOrder) {
  TQComPtr<TQMsgQueue> q = NewQueue();
  std::atomic<int> deleted{0};
  // A refused message stays the caller's, so this one can live on the stack. Accepted messages
  // must come from new, because the queue or the taker deletes them.
  NumMsg m0(0, nullptr);
  TQMsgQueueConsumer* c = nullptr;
  EXPECT_EQ(q->EnqueueMsg(&m0), TQ_E_QUEUECLOSED);  // new queues start closed
  EXPECT_EQ(q->AddConsumer(&c), TQ_E_QUEUECLOSED);
  // The queue is still closed here, so this status shows that the null argument is checked before
  // the closed state.
  EXPECT_EQ(q->AddConsumer(nullptr), TQ_E_INVALIDARG);
  ASSERT_EQ(q->Open(), TQ_S_OK);
  EXPECT_EQ(q->EnqueueMsg(nullptr), TQ_E_INVALIDARG);
  ASSERT_EQ(q->AddConsumer(&c), TQ_S_OK);
  ASSERT_NE(c, nullptr);
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(q->EnqueueMsg(new NumMsg(i, &deleted)), TQ_S_OK);
  // The messages were queued before anybody waited, so each call returns without blocking. The
  // taker owns what it gets and deletes it.
  for (int i = 1; i <= 3; ++i) {
    TQMsg* out = nullptr;
    ASSERT_EQ(q->DequeueMsg(c, &out), TQ_S_OK);
    EXPECT_EQ(static_cast<NumMsg*>(out)->value, i);
    delete out;
  }
  EXPECT_EQ(q->DequeueMsg(nullptr, nullptr), TQ_E_INVALIDARG);
  // Close deletes what nobody took.
  ASSERT_EQ(q->EnqueueMsg(new NumMsg(4, &deleted)), TQ_S_OK);
  ASSERT_EQ(q->EnqueueMsg(new NumMsg(5, &deleted)), TQ_S_OK);
  // The loop above has already counted three deletions; starting again from zero leaves just the
  // two that Close makes.
  deleted = 0;
  ASSERT_EQ(q->Close(), TQ_S_OK);
  EXPECT_EQ(deleted.load(), 2);
  TQMsg* out = nullptr;
  EXPECT_EQ(q->DequeueMsg(c, &out), TQ_E_QUEUECLOSED);
  // The consumer outlives Close and is still the caller's to delete.
  delete c;
}

// Starts a consumer thread that dequeues once; `ready` is set once it is
// about to wait.
struct Waiter {
  std::thread t;
  std::atomic<bool> ready{false};
  // The start values stand for "not returned yet": status differs from both results the tests
  // expect, and value stays at -1 if the wait ends without a message.
  std::atomic<TQSTATUS> status{0xFFFFFFFFu};
  std::atomic<int> value{-1};
  std::atomic<bool> got_null{false};
  // The thread uses this Waiter and the raw queue pointer, so both must outlive it, and the test
  // must join t before the Waiter goes out of scope.
  void Start(TQMsgQueue* q) {
    t = std::thread([this, q] {
      TQMsgQueueConsumer* c = nullptr;
      // On failure ready stays false, and the test's WaitFor gives up after its ten seconds.
      if (q->AddConsumer(&c) != TQ_S_OK || c == nullptr) return;
      TQMsg* out = nullptr;
      // It can only be set before the blocking call, so it doesn't prove that the thread is
      // waiting yet. The tests sleep another 50 ms after seeing it.
      ready = true;
      status = q->DequeueMsg(c, &out);
      got_null = out == nullptr;
      // Stored after status and before the message is deleted, so whoever sees the value can also
      // read the status.
      if (out != nullptr) value = static_cast<NumMsg*>(out)->value;
      delete out;
      delete c;
    });
  }
};

// Polls every 2 ms and returns false after ten seconds, so a lost wake-up fails the test instead
// of hanging it. The condition is tested before the clock, so one that already holds returns at
// once.
bool WaitFor(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST_F(Runtime, FirstWaiterIsServedFirst) {
  TQComPtr<TQMsgQueue> q = NewQueue();
  ASSERT_EQ(q->Open(), TQ_S_OK);
  Waiter first, second;
  first.Start(q.get());
  ASSERT_TRUE(WaitFor([&] { return first.ready.load(); }));
  std::this_thread::sleep_for(50ms);  // in the waiters queue
  second.Start(q.get());
  ASSERT_TRUE(WaitFor([&] { return second.ready.load(); }));
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(q->EnqueueMsg(new NumMsg(1, nullptr)), TQ_S_OK);
  ASSERT_TRUE(WaitFor([&] { return first.value.load() == 1; }));
  // One message must wake one consumer: the second still has its start value. The next message
  // releases it, without which the join would not return.
  EXPECT_EQ(second.value.load(), -1);
  ASSERT_EQ(q->EnqueueMsg(new NumMsg(2, nullptr)), TQ_S_OK);
  first.t.join();
  second.t.join();
  EXPECT_EQ(second.value.load(), 2);
  EXPECT_EQ(first.status.load(), TQ_S_OK);
}

TEST_F(Runtime, CloseWakesWaitersEvenWhenReopenedAtOnce) {
  // Without the reopening, a woken consumer could learn of the close from the queue's state. With
  // it the queue may be open again before the consumer runs, so the close must be recorded for the
  // consumer itself.
  for (bool reopen : {false, true}) {
    SCOPED_TRACE(reopen);
    TQComPtr<TQMsgQueue> q = NewQueue();
    ASSERT_EQ(q->Open(), TQ_S_OK);
    Waiter w;
    w.Start(q.get());
    ASSERT_TRUE(WaitFor([&] { return w.ready.load(); }));
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(q->Close(), TQ_S_OK);
    if (reopen) {
      ASSERT_EQ(q->Open(), TQ_S_OK);
      // A message after the reopening goes to the queue, not to the consumer
      // that Close removed.
      ASSERT_EQ(q->EnqueueMsg(new NumMsg(9, nullptr)), TQ_S_OK);
    }
    w.t.join();
    EXPECT_EQ(w.status.load(), TQ_E_QUEUECLOSED);
    // Message 9 was queued when the consumer woke, yet must not be handed to it.
    EXPECT_TRUE(w.got_null.load());
    // In the reopened round message 9 is still queued, and this second Close deletes it.
    q->Close();
  }
}

// Consumers that look for a message a few turns before they block, and
// consumers that block at once.
TEST_F(Runtime, ManyProducersAndConsumersLoseNothing) {
  for (int spins : {50, 0}) {
    SCOPED_TRACE(spins);
    TQComPtr<TQMsgQueue> q = NewQueue();
    q->SetSpinTurns(spins);
    ASSERT_EQ(q->Open(), TQ_S_OK);
    constexpr int kProducers = 3, kConsumers = 3, kEach = 300;
    std::atomic<long> sum{0};
    std::atomic<int> taken{0};
    std::atomic<int> started{0};
    std::vector<std::thread> ts;
    for (int c = 0; c < kConsumers; ++c) {
      ts.emplace_back([&] {
        TQMsgQueueConsumer* con = nullptr;
        ASSERT_EQ(q->AddConsumer(&con), TQ_S_OK);
        ++started;
        // One entry per producer, local to this consumer. A consumer sees only part of each
        // sequence, so the numbers must rise but may have gaps.
        std::vector<int> last(kProducers, -1);
        for (;;) {
          TQMsg* out = nullptr;
          // Close is what ends this loop: the blocked call then returns an error status.
          if (q->DequeueMsg(con, &out) != TQ_S_OK) break;
          auto* m = static_cast<NumMsg*>(out);
          // A value carries both numbers: 200017 is producer 2, message 17. This works as long as
          // kEach stays below 100000.
          int producer = m->value / 100000, seq = m->value % 100000;
          EXPECT_GT(seq, last[producer]);  // each producer's order is kept
          last[producer] = seq;
          sum += m->value;
          // Counted after the sum is updated, so once taken reaches 900 the sum is complete.
          ++taken;
          delete m;
        }
        delete con;
      });
    }
    ASSERT_TRUE(WaitFor([&] { return started.load() == kConsumers; }));
    std::vector<std::thread> ps;
    long want = 0;
    for (int p = 0; p < kProducers; ++p) {
      // Comes to 90134550: three times 44850 for the message numbers 0 to 299, plus 300 times
      // 100000 times (0 + 1 + 2).
      for (int i = 0; i < kEach; ++i) want += p * 100000 + i;
      // p is captured by value because the loop changes it while the threads run.
      ps.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(q->EnqueueMsg(new NumMsg(p * 100000 + i, nullptr)), TQ_S_OK);
      });
    }
    for (auto& t : ps) t.join();
    // All 900 messages must be taken before Close, which deletes whatever is still queued.
    ASSERT_TRUE(WaitFor([&] { return taken.load() == kProducers * kEach; }));
    q->Close();
    for (auto& t : ts) t.join();
    EXPECT_EQ(sum.load(), want);
  }
}

// ---------------------------------------------------------------------------
// Orders.

TEST_F(Runtime, OrderStatesAndInterface) {
  TQComPtr<TQOrder> o(new TQOrder(ctx_));
  // The nines show that GetState writes the zeros itself.
  TQULONG s = 0, v = 9, p = 9;
  ASSERT_EQ(o->GetState(&s, &v, &p), TQ_S_OK);
  EXPECT_EQ(s, TQORDER_PENDING);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(p, 0u);
  EXPECT_EQ(o->GetState(nullptr, nullptr, nullptr), TQ_S_OK);
  TQComPtr<ITQOrder> q;
  EXPECT_EQ(o->QueryInterface(IID_ITQOrder, nullptr), TQ_E_POINTER);
  EXPECT_EQ(o->QueryInterface(IID_ITQBuffer, q.put_void()), TQ_E_NOINTERFACE);
  ASSERT_EQ(o->QueryInterface(IID_ITQObject, q.put_void()), TQ_S_OK);
  q.reset();
  // Clients: the same thread once; a third distinct one doubles the array.
  TQComPtr<ITQModuleThread> mt;
  ASSERT_EQ(TQContextGet(ctx_->AsObject(), "IID_ITQModuleThread", mt.put()), TQ_S_OK);
  ASSERT_EQ(o->AddClient(nullptr), TQ_S_OK);
  ASSERT_EQ(o->AddClient(nullptr), TQ_S_OK);
  EXPECT_EQ(o->ClientCapacity(), 2u);
  // This thread, added twice, fills one of two places. The first new thread fills the other and
  // the second needs a third, so the capacity goes from 2 to 4.
  for (int i = 0; i < 2; ++i) {
    std::thread([&] { ASSERT_EQ(o->AddClient(nullptr), TQ_S_OK); }).join();
  }
  EXPECT_EQ(o->ClientCapacity(), 4u);
  // The first finish wins. The later Cancel and Done(8) report success but change nothing, so the
  // value stays 7.
  ASSERT_EQ(o->Done(7), TQ_S_OK);
  ASSERT_EQ(o->Cancel(), TQ_S_OK);  // ignored: finished already
  ASSERT_EQ(o->Done(8), TQ_S_OK);
  ASSERT_EQ(o->GetState(&s, &v, &p), TQ_S_OK);
  EXPECT_EQ(s, TQORDER_DONE);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(p, 100u);
  EXPECT_EQ(o->AddClient(nullptr), TQ_E_ORDERDONE);
  TQULONG bits = 0;
  // The suite's tests share this thread, and a finished bit left set could end a later wait on it.
  mgr_->GetEvent(TQEVENT_NOWAIT, TQORDER_FINISHED_BIT, &bits);  // drop this thread's bit
  mt.reset();
  o.reset();

  // Without a context no client can be added, but the order can still be cancelled and queried.
  TQComPtr<TQOrder> bare(new TQOrder(nullptr));
  EXPECT_EQ(bare->AddClient(nullptr), TQ_E_FAIL);
  bare->Cancel();
  bare->GetState(&s, &v, &p);
  EXPECT_EQ(s, TQORDER_CANCELLED);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(p, 100u);
}

TEST_F(Runtime, WaitEndsWithTheFinishedOrder) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel);
    std::thread([&] {
      TQComPtr<TQOrder> o[3] = {TQComPtr<TQOrder>(new TQOrder(ctx_)), TQComPtr<TQOrder>(new TQOrder(ctx_)),
                                TQComPtr<TQOrder>(new TQOrder(ctx_))};
      ITQOrder* list[3] = {o[0].get(), o[1].get(), o[2].get()};
      std::thread finisher([&] {
        // Gives the wait below time to block first, so that it is woken by the finish.
        std::this_thread::sleep_for(100ms);
        if (cancel) {
          o[1]->Cancel();
        } else {
          o[1]->Done(7);
        }
      });
      TQULONG index = 0, mask = 0, result = 0;
      EXPECT_EQ(TQOrderWait(list, 3, &index, &mask, &result, ctx_->AsObject()), TQ_S_OK);
      finisher.join();
      EXPECT_EQ(index, 1u);
      EXPECT_NE(result & TQORDER_FINISHED_BIT, 0u);
      TQULONG s = 0, v = 0, p = 0;
      o[1]->GetState(&s, &v, &p);
      EXPECT_EQ(s, cancel ? TQORDER_CANCELLED : TQORDER_DONE);
      EXPECT_EQ(v, cancel ? 0u : 7u);
      EXPECT_EQ(p, 100u);
    }).join();
  }
}

TEST_F(Runtime, WaitShortCutsAndTimeOut) {
  std::thread([&] {
    TQULONG index = 0, mask = 0, result = 0;
    TQComPtr<TQOrder> done(new TQOrder(ctx_));
    done->Done(1);
    ITQOrder* one[1] = {done.get()};
    EXPECT_EQ(TQWaitForOrder(one, 1, &index, mgr_, 0), TQ_S_OK);  // already done
    EXPECT_EQ(index, 0u);
    // With nothing to wait for, the call succeeds at once and reports TQORDER_NONE, so success
    // alone doesn't mean that an order finished.
    ITQOrder* nulls[2] = {nullptr, nullptr};
    EXPECT_EQ(TQWaitForOrder(nulls, 2, &index, ctx_->AsObject(), 0), TQ_S_OK);
    EXPECT_EQ(index, TQORDER_NONE);
    EXPECT_EQ(TQWaitForOrder(one, 0, &index, mgr_, 0), TQ_E_INVALIDARG);
    EXPECT_EQ(TQOrderWait(one, 1, &index, nullptr, &result, mgr_), TQ_E_INVALIDARG);
    EXPECT_EQ(TQWaitForOrder(one, 1, &index, nullptr, 0), TQ_E_INVALIDARG);
    // An object that leads to no event manager is a failure, while a null one is an invalid
    // argument. The manager itself and a context are both accepted.
    EXPECT_EQ(TQWaitForOrder(one, 1, &index, log_->AsObject(), 0), TQ_E_FAIL);  // no event manager

    TQComPtr<TQOrder> never(new TQOrder(ctx_));
    ITQOrder* pending[1] = {never.get()};
    // Timers fall due at whole seconds of the wall clock: a one-second
    // time-out set late in a second may end as the next one begins, but
    // never before.
    const TQLONGLONG s0 = TQGetWallSeconds();
    EXPECT_EQ(TQOrderWaitTimeout(pending, 1, &index, &mask, &result, ctx_->AsObject(), 1), TQ_S_OK);
    EXPECT_GT(TQGetWallSeconds(), s0);
    EXPECT_EQ(index, TQORDER_NONE);
    EXPECT_NE(result & ~TQORDER_FINISHED_BIT, 0u);  // the timer's bit
    // A finished order gives 0x8008000f to a new client, which a wait takes
    // as finished.
    never->Done(2);
    never->Done(3);
    EXPECT_EQ(never->AddClient(nullptr), TQ_E_ORDERDONE);
    EXPECT_EQ(TQWaitForOrder(pending, 1, &index, mgr_, 0), TQ_S_OK);
    EXPECT_EQ(index, 0u);
  }).join();
}

TEST_F(Runtime, WaitEndsOnACallerBit) {
  std::thread([&] {
    TQComPtr<TQOrder> o(new TQOrder(ctx_));
    ITQOrder* list[1] = {o.get()};
    TQComPtr<ITQModuleThread> mt;
    TQComPtr<ITQThread> selfRef;
    ASSERT_EQ(TQContextGet(ctx_->AsObject(), "IID_ITQModuleThread", mt.put()), TQ_S_OK);
    ASSERT_EQ(mt->GetCurrentThread(selfRef.put()), TQ_S_OK);
    // The raw pointer is good while selfRef holds the thread object, which lasts past the join of
    // the other thread.
    ITQThread* self = selfRef.get();
    std::thread other([&] {
      // The manager refuses the bit until the waiter's wait has made the
      // thread's collection; it is set again until it is taken.
      const auto end = std::chrono::steady_clock::now() + 60s;
      TQSTATUS st = mgr_->SetEvent(self, 0x10);
      while (st != TQ_S_OK && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
        st = mgr_->SetEvent(self, 0x10);
      }
      EXPECT_EQ(st, TQ_S_OK);
    });
    // The order is left pending, so only bit 0x10, passed in through mask, can end this wait.
    TQULONG index = 0, mask = 0x10, result = 0;
    EXPECT_EQ(TQOrderWait(list, 1, &index, &mask, &result, mgr_), TQ_S_OK);
    other.join();
    EXPECT_EQ(index, TQORDER_NONE);
    EXPECT_EQ(result & 0x10, 0x10u);
  }).join();
}

}  // namespace
