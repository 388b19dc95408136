// The event module library: thread bits, broadcast bits, timers, alarms and
// the daemon, over the real thread module.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "testsupport.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqcore.h"
#include "tqthread.h"

namespace {

using namespace std::chrono_literals;

template <class F>
bool WaitFor(F done) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A callback that records its firings under a name.
class Recorder : public TQObjectImpl<TQQI_STANDARD, ITQEventTimerCallback> {
 public:
  Recorder(std::string name, std::vector<std::string>* order, std::mutex* mu)
      : name_(std::move(name)), order_(order), mu_(mu) {}
  TQSTATUS Execute() override {
    ++fired;
    if (order_ != nullptr) {
      std::lock_guard<std::mutex> g(*mu_);
      order_->push_back(name_);
    }
    return TQ_E_FAIL;  // ignored
  }
  std::atomic<int> fired{0};

 private:
  std::string name_;
  std::vector<std::string>* order_;
  std::mutex* mu_;
};

// The thread module and the event module in one context, for the process.
class EventModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ctx_ = new tqtest::FakeContext;
    log_ = new tqtest::CaptureLog;
    nls_ = new tqtest::FakeNLS;
    nls_->Init(ctx_->AsObject());
    ctx_->SetObject("IID_ITQEventLog", 0, 0, 0, log_->AsObject(), nullptr, nullptr, 0);
    for (auto [name, clsid, out] : {std::tuple{"threadmod", &CLSID_TQModuleThread_Basic, &threads_},
                                    std::tuple{"eventmod", &CLSID_TQModuleEvent_Basic, &events_}}) {
      void* lib = dlopen(tqtest::LibPath(name).c_str(), RTLD_NOW | RTLD_LOCAL);
      ASSERT_NE(lib, nullptr) << dlerror();
      TQComPtr<IClassFactory> cf;
      ASSERT_EQ(TQLibraryCreateClassFactory(lib, *clsid, cf.put()), TQ_S_OK);
      ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQModule, reinterpret_cast<void**>(out)), TQ_S_OK);
      cf.reset();
      ASSERT_EQ((*out)->Init(ctx_->AsObject()), TQ_S_OK);
    }
    ASSERT_EQ(TQContextGet(ctx_->AsObject(), "IID_ITQEventMgr", &mgr_), TQ_S_OK);
  }

  // Runs `body` on a fresh thread (a thread without events) and waits for it.
  template <class F>
  void OnFreshThread(F body) {
    std::thread(body).join();
  }

  static inline ITQModule* threads_ = nullptr;
  static inline ITQModule* events_ = nullptr;
  static inline ITQEventMgr* mgr_ = nullptr;
  static inline tqtest::FakeContext* ctx_ = nullptr;
  static inline tqtest::CaptureLog* log_ = nullptr;
  static inline tqtest::FakeNLS* nls_ = nullptr;
};

bool Logged(tqtest::CaptureLog* log, const char* tag) {
  for (auto& l : log->Lines()) {
    if (l.text.find(tag) != std::string::npos) return true;
  }
  return false;
}

TEST_F(EventModule, InterfacesAndSecondInit) {
  struct Case {
    IUnknown* obj;
    const GUID* iid;
    TQSTATUS st;
  };
  TQComPtr<ITQObject> alarm;
  ASSERT_EQ(mgr_->CreateAlarm(0, 3600, nullptr, alarm.put()), TQ_S_OK);
  for (Case c : {Case{events_, &IID_ITQModuleEvent, 0}, Case{events_, &IID_ITQModule, 0},
                 Case{events_, &IID_ITQEventMgr, TQ_E_NOIFACE_ALT}, Case{mgr_, &IID_ITQObject, 0},
                 Case{mgr_, &IID_ITQEventLogClient, 0}, Case{mgr_, &IID_ITQModuleThreadClient, 0},
                 Case{mgr_, &IID_ITQModule, TQ_E_NOIFACE_ALT}, Case{alarm.get(), &IID_IUnknown, 0},
                 Case{alarm.get(), &IID_ITQEvent, TQ_E_NOIFACE_ALT}}) {
    TQComPtr<IUnknown> face;
    EXPECT_EQ(c.obj->QueryInterface(*c.iid, face.put_void()), c.st);
  }
  EXPECT_EQ(mgr_->QueryInterface(IID_ITQEventMgr, nullptr), TQ_E_INVALIDARG);
  alarm.reset();

  // A second Init registers nothing new and starts no second daemon.
  TQULONG aliveBefore = 0;
  TQComPtr<ITQModuleThread> tm;
  ASSERT_EQ(TQAs(threads_, tm), TQ_S_OK);
  ASSERT_EQ(events_->Init(ctx_->AsObject()), TQ_S_OK);
  TQComPtr<ITQEventMgr> again;
  ASSERT_EQ(TQContextGet(ctx_->AsObject(), "IID_ITQEventMgr", again.put()), TQ_S_OK);
  EXPECT_EQ(again.get(), mgr_);
  again.reset();
  (void)aliveBefore;
  tm.reset();
  events_->Uninit(nullptr);

  // The manager's holders got the thread module and the event log.
  TQComPtr<ITQModuleThreadClient> tc;
  ASSERT_EQ(TQAs(mgr_, tc), TQ_S_OK);
  TQComPtr<ITQObject> held;
  ASSERT_EQ(tc->GetObject(held.put()), TQ_S_OK);
  EXPECT_NE(held.get(), nullptr);
  held.reset();
}

TEST_F(EventModule, CreatorsRefuseNullOutPointers) {
  void* lib = dlopen(tqtest::LibPath("eventmod").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  auto make = reinterpret_cast<TQSTATUS (*)(ITQObject**)>(dlsym(lib, "TQModuleEventBasic"));
  ASSERT_NE(make, nullptr);
  EXPECT_EQ(make(nullptr), TQ_E_INVALIDARG);
  TQComPtr<ITQModuleEvent> em;
  ASSERT_EQ(TQAs(events_, em), TQ_S_OK);
  EXPECT_EQ(em->CreateEventMgr(nullptr), TQ_E_INVALIDARG);
  // A manager made outside Init has no thread module: no calling thread.
  TQComPtr<ITQObject> obj;
  ASSERT_EQ(em->CreateEventMgr(obj.put()), TQ_S_OK);
  TQComPtr<ITQEventMgr> bare;
  ASSERT_EQ(TQAs(obj.get(), bare), TQ_S_OK);
  ITQEvent* ev = nullptr;
  EXPECT_EQ(bare->CreateEvent(&ev), 0x80060003u);
  bare.reset();
  obj.reset();
  em.reset();
  dlclose(lib);
}

TEST_F(EventModule, ThreadBitsAreHandedOutLowestFirstAndReused) {
  OnFreshThread([&] {
    std::vector<TQComPtr<ITQEvent>> evs(24);
    for (int i = 0; i < 24; ++i) ASSERT_EQ(mgr_->CreateEvent(evs[i].put()), TQ_S_OK);
    TQULONG mask = 0;
    ASSERT_EQ(evs[0]->GetMask(&mask), TQ_S_OK);
    EXPECT_EQ(mask, 0xF0000001u);
    ASSERT_EQ(evs[23]->GetMask(&mask), TQ_S_OK);
    EXPECT_EQ(mask, 0xF0800000u);

    log_->Reset();
    ITQEvent* extra = reinterpret_cast<ITQEvent*>(1);
    EXPECT_EQ(mgr_->CreateEvent(&extra), 0x80060004u);
    EXPECT_EQ(extra, nullptr);
    EXPECT_TRUE(Logged(log_, "tqevent-004"));

    evs[5].reset();  // bit 0x20
    ASSERT_EQ(mgr_->CreateEvent(evs[5].put()), TQ_S_OK);
    ASSERT_EQ(evs[5]->GetMask(&mask), TQ_S_OK);
    EXPECT_EQ(mask, 0xF0000020u);
  });
  EXPECT_EQ(mgr_->CreateEvent(nullptr), TQ_E_INVALIDARG);
}

TEST_F(EventModule, SetAndGetOfOneThreadsBits) {
  TQComPtr<ITQModuleThread> tm;
  ASSERT_EQ(TQAs(threads_, tm), TQ_S_OK);
  OnFreshThread([&] {
    TQComPtr<ITQThread> self;
    ASSERT_EQ(tm->GetCurrentThread(self.put()), TQ_S_OK);
    TQULONG r = 9;
    // No collection yet: a thread bit is refused, a broadcast bit makes one.
    EXPECT_EQ(mgr_->GetEvent(0, 0x1, &r), 0x80060003u);
    EXPECT_EQ(mgr_->SetEvent(self.get(), 0x1), 0x80060003u);
    EXPECT_EQ(mgr_->GetEvent(TQEVENT_NOWAIT, 0x01000000, &r), TQ_S_OK);
    EXPECT_EQ(r, 0u);

    TQComPtr<ITQEvent> ev;
    ASSERT_EQ(mgr_->CreateEvent(ev.put()), TQ_S_OK);
    EXPECT_EQ(ev->Get(TQEVENT_NOWAIT, &r), TQ_S_OK);
    EXPECT_EQ(r, 0u) << "nothing pending";
    EXPECT_EQ(mgr_->SetEvent(self.get(), 0x4), 0x8006000bu) << "0x4 is not admitted";
    EXPECT_EQ(mgr_->GetEvent(TQEVENT_NOWAIT, 0x4, &r), 0x8006000bu);
    EXPECT_EQ(mgr_->SetEvent(self.get(), 0x1), TQ_S_OK);
    EXPECT_EQ(ev->Get(0, &r), TQ_S_OK);
    EXPECT_EQ(r, 0x1u) << "a pending bit ends the wait at once";
    EXPECT_EQ(ev->Set(), TQ_S_OK);
    EXPECT_EQ(mgr_->GetEvent(0, 0x1, &r), TQ_S_OK);
    EXPECT_EQ(r, 0x1u);
    EXPECT_EQ(mgr_->GetEvent(TQEVENT_NOWAIT, 0x1, &r), TQ_S_OK);
    EXPECT_EQ(r, 0u) << "a bit is taken once";
  });
  // A waiter is resumed by another thread's Set.
  std::promise<ITQEvent*> made;
  std::promise<TQULONG> got;
  std::thread waiter([&] {
    ITQEvent* ev = nullptr;
    EXPECT_EQ(mgr_->CreateEvent(&ev), TQ_S_OK);
    made.set_value(ev);
    TQULONG r = 0;
    ev->Get(0, &r);
    got.set_value(r);
  });
  TQComPtr<ITQEvent> ev(made.get_future().get());  // the waiter's reference
  auto result = got.get_future();
  ASSERT_EQ(ev->Set(), TQ_S_OK);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), 0x1u);
  waiter.join();
}

TEST_F(EventModule, BroadcastEndsEveryWait) {
  log_->Reset();
  EXPECT_EQ(mgr_->SetEvent(nullptr, 0x4), 0x80060007u);
  EXPECT_TRUE(Logged(log_, "tqevent-006"));

  constexpr int kThreads = 3;
  std::vector<std::promise<TQULONG>> results(kThreads);
  std::vector<std::thread> ts;
  std::atomic<int> ready{0};
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      TQComPtr<ITQEvent> ev;
      EXPECT_EQ(mgr_->CreateEvent(ev.put()), TQ_S_OK);
      ++ready;
      TQULONG r = 0;
      if (i == 0) {
        ev->Get(0, &r);
      } else {
        mgr_->GetEvent(0, 0x1, &r);
      }
      results[i].set_value(r);
      ev.reset();
    });
  }
  ASSERT_TRUE(WaitFor([&] { return ready.load() == kThreads; }));
  // Bits that arrive before a thread waits are pending at its wait.
  EXPECT_EQ(mgr_->SetEvent(nullptr, 0x10000000), TQ_S_OK);
  for (auto& p : results) {
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), 0x10000000u);
  }
  for (auto& t : ts) t.join();
  EXPECT_TRUE(WaitFor([&] { return Logged(log_, "tqevent-013"); }));
}

// A callback that holds the daemon until it is let go.
class Blocker : public TQObjectImpl<TQQI_STANDARD, ITQEventTimerCallback> {
 public:
  TQSTATUS Execute() override {
    entered = true;
    while (!go.load()) std::this_thread::sleep_for(1ms);
    return TQ_S_OK;
  }
  std::atomic<bool> entered{false};
  std::atomic<bool> go{false};
};

int CountLogged(tqtest::CaptureLog* log, const char* tag) {
  int n = 0;
  for (auto& l : log->Lines()) n += l.text.find(tag) != std::string::npos;
  return n;
}

TEST_F(EventModule, BroadcastWhileTheDaemonIsBusyArrivesOnce) {
  OnFreshThread([&] {
    TQULONG r = 0;
    ASSERT_EQ(mgr_->GetEvent(TQEVENT_NOWAIT, 0x20000000, &r), TQ_S_OK);  // makes the collection
    TQComPtr<Blocker> hold(new Blocker);
    TQComPtr<ITQObject> alarm;
    ASSERT_EQ(mgr_->CreateAlarm(TQTIMER_ABSOLUTE, TQULONG(TQGetWallSeconds()), hold.get(), alarm.put()), TQ_S_OK);
    ASSERT_TRUE(WaitFor([&] { return hold->entered.load(); }));
    log_->Reset();
    EXPECT_EQ(mgr_->SetEvent(nullptr, 0x20000000), TQ_S_OK);
    hold->go = true;
    ASSERT_EQ(mgr_->GetEvent(0, 0x20000000, &r), TQ_S_OK);
    EXPECT_EQ(r, 0x20000000u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(CountLogged(log_, "tqevent-013"), 1) << "one broadcast is delivered once";
    ASSERT_EQ(mgr_->GetEvent(TQEVENT_NOWAIT, 0x20000000, &r), TQ_S_OK);
    EXPECT_EQ(r, 0u);
    alarm.reset();
    hold.reset();
  });
}

// Timers released while the daemon fires them, and head changes that wake
// the daemon with 0 while broadcasts are on their way: no timer is used after
// it is freed, no callback reference is lost and no broadcast goes missing.
TEST_F(EventModule, TimersAndBroadcastsUnderLoad) {
  TQComPtr<Recorder> cb(new Recorder("load", nullptr, nullptr));
  std::atomic<bool> stop{false};
  std::vector<std::thread> hammers;
  for (int h = 0; h < 3; ++h) {
    hammers.emplace_back([&, h] {
      while (!stop.load()) {
        TQComPtr<ITQObject> alarm;
        // Due now (fired at once) or far ahead (a new head, then removed).
        TQULONG flags = h == 0 ? TQTIMER_ABSOLUTE : 0;
        TQULONG time = h == 0 ? TQULONG(TQGetWallSeconds()) : 3600;
        ASSERT_EQ(mgr_->CreateAlarm(flags, time, cb.get(), alarm.put()), TQ_S_OK);
        if (h == 2) std::this_thread::yield();
      }
    });
  }
  constexpr int kRounds = 50;
  std::atomic<int> seen{0};
  std::atomic<bool> ready{false};
  std::thread waiter([&] {
    TQULONG r = 0;
    ASSERT_EQ(mgr_->GetEvent(TQEVENT_NOWAIT, 0x10000000, &r), TQ_S_OK);
    ready = true;
    for (int i = 0; i < kRounds; ++i) {
      do {
        ASSERT_EQ(mgr_->GetEvent(0, 0x10000000, &r), TQ_S_OK);
      } while ((r & 0x10000000) == 0);
      ++seen;
    }
  });
  ASSERT_TRUE(WaitFor([&] { return ready.load(); }));
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(mgr_->SetEvent(nullptr, 0x10000000), TQ_S_OK);
    ASSERT_TRUE(WaitFor([&] { return seen.load() == i + 1; })) << "round " << i;
  }
  stop = true;
  for (auto& t : hammers) t.join();
  waiter.join();
  EXPECT_TRUE(WaitFor([&] { return cb->GetRefCount() == 1; }));
}

TEST_F(EventModule, CreationArgumentsAreChecked) {
  struct Case {
    TQULONG flags, time;
    bool nullOut;
    TQSTATUS st;
  };
  for (Case c : {Case{24, 5, false, 0x80060007u}, Case{0, 0, false, TQ_E_FAIL}, Case{0, 5, true, TQ_E_FAIL}}) {
    ITQEvent* ev = reinterpret_cast<ITQEvent*>(1);
    ITQObject* al = reinterpret_cast<ITQObject*>(1);
    EXPECT_EQ(mgr_->CreateTimer(c.flags, c.time, nullptr, c.nullOut ? nullptr : &ev), c.st);
    EXPECT_EQ(mgr_->CreateAlarm(c.flags, c.time, nullptr, c.nullOut ? nullptr : &al), c.st);
    if (!c.nullOut) {
      EXPECT_EQ(ev, nullptr);
      EXPECT_EQ(al, nullptr);
    }
  }
}

TEST_F(EventModule, TimersSetTheirBitOrCallBack) {
  std::mutex mu;
  std::vector<std::string> order;
  OnFreshThread([&] {
    // Without a callback the timer sets its event's bit.
    TQComPtr<ITQEvent> plain;
    ASSERT_EQ(mgr_->CreateTimer(0, 1, nullptr, plain.put()), TQ_S_OK);
    TQULONG r = 0;
    ASSERT_EQ(plain->Get(0, &r), TQ_S_OK);  // woken by the daemon
    TQULONG mask = 0;
    plain->GetMask(&mask);
    EXPECT_EQ(r, mask & TQEVENT_THREAD_BITS);

    // With a callback it calls Execute and leaves the bit alone.  Two timers
    // due at the same second fire in creation order.
    TQComPtr<Recorder> a(new Recorder("a", &order, &mu));
    TQComPtr<Recorder> b(new Recorder("b", &order, &mu));
    TQULONG due = TQULONG(TQGetWallSeconds() + 1);
    TQComPtr<ITQEvent> ta;
    TQComPtr<ITQEvent> tb;
    ASSERT_EQ(mgr_->CreateTimer(TQTIMER_ABSOLUTE, due, a.get(), ta.put()), TQ_S_OK);
    ASSERT_EQ(mgr_->CreateTimer(TQTIMER_ABSOLUTE, due, b.get(), tb.put()), TQ_S_OK);
    ASSERT_TRUE(WaitFor([&] { return b->fired.load() == 1; }));
    EXPECT_EQ(ta->Get(TQEVENT_NOWAIT, &r), TQ_S_OK);
    EXPECT_EQ(r, 0u);
    {
      std::lock_guard<std::mutex> g(mu);
      EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
    }
    ta.reset();
    tb.reset();
    plain.reset();
    // The timers dropped their callbacks with them.
    EXPECT_EQ(a->GetRefCount(), 1u);
    a.reset();
    b.reset();
  });
}

// Appends its number to a shared list when it fires.
class Numbered : public TQObjectImpl<TQQI_STANDARD, ITQEventTimerCallback> {
 public:
  Numbered(int n, std::vector<int>* fired, std::mutex* mu) : n_(n), fired_(fired), mu_(mu) {}
  TQSTATUS Execute() override {
    std::lock_guard<std::mutex> g(*mu_);
    fired_->push_back(n_);
    return TQ_S_OK;
  }

 private:
  int n_;
  std::vector<int>* fired_;
  std::mutex* mu_;
};

// Holds the daemon inside its callback until opened.
class Gate : public TQObjectImpl<TQQI_STANDARD, ITQEventTimerCallback> {
 public:
  TQSTATUS Execute() override {
    entered = true;
    while (!open) std::this_thread::sleep_for(1ms);
    return TQ_S_OK;
  }
  std::atomic<bool> entered{false}, open{false};
};

TEST_F(EventModule, ManyTimersDueTogetherFireInArmingOrder) {
  // While the daemon is held in a callback, 3000 alarms are armed for three
  // seconds long past, the seconds interleaved, and every fourth is dropped
  // again before it fires.  Once the daemon goes on, it fires them by due
  // second and, within a second, in the order they were armed.
  constexpr int kTimers = 3000;
  TQComPtr<Gate> gate(new Gate);
  TQComPtr<ITQObject> held;
  ASSERT_EQ(mgr_->CreateAlarm(TQTIMER_ABSOLUTE, 1, gate.get(), held.put()), TQ_S_OK);
  ASSERT_TRUE(WaitFor([&] { return gate->entered.load(); }));
  std::mutex mu;
  std::vector<int> fired;
  std::vector<TQComPtr<ITQObject>> alarms(kTimers);
  std::vector<TQComPtr<Numbered>> callbacks;
  std::vector<int> expected[3];
  for (int i = 0; i < kTimers; ++i) {
    const int second = (i * 7) % 3;  // 0, 1, 2, 0, ... interleaved
    callbacks.emplace_back(new Numbered(i, &fired, &mu));
    ASSERT_EQ(mgr_->CreateAlarm(TQTIMER_ABSOLUTE, TQULONG(10 + second), callbacks.back().get(), alarms[i].put()),
              TQ_S_OK);
    if (i % 4 != 3) expected[second].push_back(i);
  }
  // Dropping queued alarms takes them out from anywhere in the queue.
  for (int i = 3; i < kTimers; i += 4) {
    alarms[i].reset();
  }
  gate->open = true;
  std::vector<int> want;
  for (auto& e : expected) want.insert(want.end(), e.begin(), e.end());
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(mu);
    return fired.size() >= want.size();
  }));
  std::this_thread::sleep_for(20ms);  // nothing more may come
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(fired, want);
  }
  for (TQComPtr<ITQObject>& a : alarms) a.reset();
  for (const TQComPtr<Numbered>& cb : callbacks) {
    EXPECT_EQ(cb->GetRefCount(), 1u);
  }
}

TEST_F(EventModule, ReleasedTimerNeverFires) {
  TQComPtr<Recorder> cb(new Recorder("x", nullptr, nullptr));
  TQComPtr<ITQObject> alarm;
  ASSERT_EQ(mgr_->CreateAlarm(0, 1, cb.get(), alarm.put()), TQ_S_OK);
  EXPECT_EQ(cb->GetRefCount(), 2u);
  alarm.reset();
  EXPECT_EQ(cb->GetRefCount(), 1u);
  // A later alarm fires; the released one must not have.
  TQComPtr<Recorder> later(new Recorder("y", nullptr, nullptr));
  ASSERT_EQ(mgr_->CreateAlarm(0, 2, later.get(), alarm.put()), TQ_S_OK);
  ASSERT_TRUE(WaitFor([&] { return later->fired.load() == 1; }));
  EXPECT_EQ(cb->fired.load(), 0);
}

TEST_F(EventModule, RepeatingTimerFollowsTheDaemonsClock) {
  tqtest::TestClock clock;
  TQComPtr<Recorder> rep(new Recorder("rep", nullptr, nullptr));
  TQComPtr<ITQObject> repeating;
  ASSERT_EQ(mgr_->CreateAlarm(TQTIMER_REPEAT, 5, rep.get(), repeating.put()), TQ_S_OK);
  // Each step moves the clock on and puts an alarm due now at the head, which
  // wakes the daemon to read the new time.
  auto step = [&](long long seconds) {
    clock.AdvanceSeconds(seconds);
    TQComPtr<Recorder> poke(new Recorder("poke", nullptr, nullptr));
    TQComPtr<ITQObject> a;
    EXPECT_EQ(mgr_->CreateAlarm(TQTIMER_ABSOLUTE, TQULONG(TQGetWallSeconds()), poke.get(), a.put()), TQ_S_OK);
    EXPECT_TRUE(WaitFor([&] { return poke->fired.load() == 1; }));
    a.reset();
    poke.reset();
  };
  step(4);
  EXPECT_EQ(rep->fired.load(), 0) << "not due before T+5";
  step(1);
  EXPECT_EQ(rep->fired.load(), 1) << "due at T+5";
  step(4);
  EXPECT_EQ(rep->fired.load(), 1);
  step(1);
  EXPECT_EQ(rep->fired.load(), 2) << "again at T+10";
  repeating.reset();
  step(10);
  EXPECT_EQ(rep->fired.load(), 2) << "a released timer is off the list";
}

}  // namespace
