// The thread module library: loading by class identifier, suspended start,
// sleep and wake-up, adopted threads, priorities, thread-private data and the
// statistics command.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "fakes.h"
#include "portrt.h"
#include "testsupport.h"
#include "tqadmin.h"
#include "tqbuffer.h"
#include "tqbytes.h"
#include "tqcore.h"
#include "tqthread.h"
#include "tqvallist.h"

namespace {

using namespace std::chrono_literals;

// Polls `done` for up to ten seconds.
template <class F>
bool WaitFor(F done) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class Thing : public TQObjectImpl<TQQI_STANDARD, ITQObject> {};

// One module for the whole process: its administration object holds it.
class ThreadModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    void* lib = dlopen(tqtest::LibPath("threadmod").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    TQComPtr<IClassFactory> cf;
    ASSERT_EQ(TQLibraryCreateClassFactory(lib, CLSID_TQModuleThread_Basic, cf.put()), TQ_S_OK);
    ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQModuleThread, reinterpret_cast<void**>(&mod_)), TQ_S_OK);
    cf.reset();
    ctx_ = new tqtest::FakeContext;
    log_ = new tqtest::CaptureLog;
    nls_ = new tqtest::FakeNLS;
    nls_->Init(ctx_->AsObject());
    ctx_->SetObject("IID_ITQEventLog", 0, 0, 0, log_->AsObject(), nullptr, nullptr, 0);
    ASSERT_EQ(mod_->Init(ctx_->AsObject()), TQ_S_OK);
  }
  TQULONG Stat(int which) {
    // 0 created, 1 alive, 2 sleeping, read through the statistics command.
    std::vector<TQULONG> v;
    EXPECT_EQ(Statistics({10, 20, 30}, &v), TQ_S_OK);
    return v.size() >= 3 ? v[which] : 0;
  }
  TQSTATUS Statistics(const std::vector<TQUSHORT>& ids, std::vector<TQULONG>* values, TQULONG outSize = 0);

  static inline ITQModuleThread* mod_ = nullptr;
  static inline tqtest::FakeContext* ctx_ = nullptr;
  static inline tqtest::CaptureLog* log_ = nullptr;
  static inline tqtest::FakeNLS* nls_ = nullptr;
};

TQSTATUS ThreadModule::Statistics(const std::vector<TQUSHORT>& ids, std::vector<TQULONG>* values,
                                  TQULONG outSize) {
  std::vector<unsigned char> input;
  tqbytes::append16(&input, TQUSHORT(ids.size()));
  for (TQUSHORT id : ids) tqbytes::append16(&input, id);
  if (outSize == 0) outSize = TQULONG(4 * ids.size() + 4);
  TQComPtr<ITQValList> in(TQCreateValList());
  TQComPtr<ITQValList> out(TQCreateValList());
  TQComPtr<ITQBuffer> inbuf(TQCreateBuffer());
  TQComPtr<ITQBuffer> outbuf(TQCreateBuffer());
  inbuf->Alloc(TQULONG(input.size()));
  std::memcpy(inbuf->GetAddress(), input.data(), input.size());
  outbuf->Alloc(outSize);
  std::memset(outbuf->GetAddress(), 0xEE, outSize);
  TQSetValList(in.get(), "inbuf", TQVT_UNKNOWN,
               reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(inbuf.get())));
  TQSetValList(in.get(), "outbuf", TQVT_UNKNOWN,
               reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(outbuf.get())));
  TQSetValListInt(in.get(), "gencmd", 140);
  TQComPtr<ITQAdmin> admin;
  EXPECT_EQ(TQAs(mod_, admin), TQ_S_OK);
  TQSTATUS st = admin->Execute(0, in.get(), out.get(), nullptr, 0, 0, 0, ctx_->AsObject(), nullptr);
  admin.reset();
  values->clear();
  const unsigned char* p = outbuf->GetAddress();
  for (TQULONG i = 0; i + 4 <= outSize; i += 4) {
    values->push_back(tqbytes::get32(p + i));
  }
  return st;
}

TEST_F(ThreadModule, InterfacesAndRegistration) {
  struct Case {
    const GUID* iid;
    TQSTATUS st;
  };
  for (Case c : {Case{&IID_IUnknown, 0}, Case{&IID_ITQObject, 0}, Case{&IID_ITQModule, 0},
                 Case{&IID_ITQModuleThread, 0}, Case{&IID_ITQEventLogClient, 0}, Case{&IID_ITQEventMgrClient, 0},
                 Case{&IID_ITQAdmin, 0}, Case{&IID_ITQContext, TQ_E_NOIFACE_ALT}}) {
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(mod_->QueryInterface(*c.iid, &p), c.st);
    // An answered query is held, so that its reference goes back.
    TQComPtr<IUnknown> held(c.st == 0 ? static_cast<IUnknown*>(p) : nullptr);
    if (c.st != 0) {
      EXPECT_EQ(p, nullptr);
    }
  }
  EXPECT_EQ(mod_->QueryInterface(IID_ITQModule, nullptr), TQ_E_INVALIDARG);

  TQComPtr<ITQModuleThread> reg;
  ASSERT_EQ(TQContextGet(ctx_->AsObject(), "IID_ITQModuleThread", reg.put()), TQ_S_OK);
  EXPECT_EQ(reg.get(), mod_);
  reg.reset();
  // The event-log holder got the log registered in the context.
  TQComPtr<ITQEventLogClient> elc;
  ASSERT_EQ(TQAs(mod_, elc), TQ_S_OK);
  TQComPtr<ITQObject> held;
  ASSERT_EQ(elc->GetObject(held.put()), TQ_S_OK);
  EXPECT_EQ(held.get(), static_cast<ITQObject*>(log_));
  held.reset();
  elc.reset();

  TQULONG opts = 0;
  EXPECT_EQ(mod_->GetOptions(&opts), TQ_S_OK);
  EXPECT_EQ(opts, 1u);
  EXPECT_EQ(mod_->GetOptions(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(mod_->SetOptions(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(mod_->CreateThread(nullptr, nullptr, 0), TQ_E_INVALIDARG);
  EXPECT_EQ(mod_->GetCurrentThread(nullptr), TQ_E_INVALIDARG);

  // A second Init only counts.
  EXPECT_EQ(mod_->Init(ctx_->AsObject()), TQ_S_OK);
  EXPECT_EQ(mod_->Uninit(nullptr), TQ_S_OK);
}

struct RunRecord {
  std::atomic<int> runs{0};
  std::atomic<int> priority{-1};
  ITQModuleThread* mod = nullptr;
  std::atomic<TQULONG> wake{0xFFFF};
  std::atomic<int> slept{0};
};

TQULONG Count(std::uintptr_t arg) {
  auto* r = reinterpret_cast<RunRecord*>(arg);
  r->priority = int(PR_GetThreadPriority(PR_GetCurrentThread()));
  ++r->runs;
  return 7;
}

TEST_F(ThreadModule, ThreadsStartSuspendedUntilResumed) {
  RunRecord rec;
  TQULONG sleepingBefore = Stat(2);
  TQULONG createdBefore = Stat(0);
  TQComPtr<ITQThread> t;
  ASSERT_EQ(mod_->CreateThread(t.put(), Count, reinterpret_cast<std::uintptr_t>(&rec)), TQ_S_OK);
  ASSERT_NE(t.get(), nullptr);
  EXPECT_EQ(Stat(0), createdBefore + 1);
  // The new thread reaches Suspend and is counted as sleeping; it has not run.
  ASSERT_TRUE(WaitFor([&] { return Stat(2) > sleepingBefore; }));
  EXPECT_EQ(rec.runs.load(), 0);

  // Priority set while suspended: 128 is refused, 64 is high.
  EXPECT_EQ(t->SetPriority(128), TQ_E_FAIL);
  TQULONG p = 99;
  EXPECT_EQ(t->GetPriority(&p), TQ_S_OK);
  EXPECT_EQ(p, 0u);
  EXPECT_EQ(t->SetPriority(64), TQ_S_OK);
  EXPECT_EQ(t->GetPriority(&p), TQ_S_OK);
  EXPECT_EQ(p, 64u);
  EXPECT_EQ(t->GetPriority(nullptr), TQ_E_INVALIDARG);

  EXPECT_EQ(t->Resume(), TQ_S_OK);
  ASSERT_TRUE(WaitFor([&] { return rec.runs.load() == 1; }));
  EXPECT_EQ(rec.priority.load(), int(PR_PRIORITY_HIGH));

  // The unsupported operations.
  TQULONG state = 5;
  EXPECT_EQ(t->Join(0), TQ_E_FAIL);
  EXPECT_EQ(t->State(&state), TQ_E_FAIL);
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(t->State(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(t->YieldCPU(), TQ_S_OK);
  // Once the body has ended the caller's reference is the last one; a
  // priority change then touches no runtime thread.
  ASSERT_TRUE(WaitFor([&] {
    // Counted by hand: one reference taken and given back.
    TQULONG n = t->AddRef();
    t->Release();
    return n == 2;
  }));
  EXPECT_EQ(t->SetPriority(10), TQ_S_OK);
  EXPECT_EQ(t->Kill(), TQ_S_OK);
}

TEST_F(ThreadModule, ResumeBeforeSuspendIsNotLost) {
  for (int i = 0; i < 20; ++i) {
    RunRecord rec;
    TQComPtr<ITQThread> t;
    ASSERT_EQ(mod_->CreateThread(t.put(), Count, reinterpret_cast<std::uintptr_t>(&rec)), TQ_S_OK);
    EXPECT_EQ(t->Resume(), TQ_S_OK);
    t.reset();
    ASSERT_TRUE(WaitFor([&] { return rec.runs.load() == 1; })) << "round " << i;
  }
}

TQULONG SleepRoutine(std::uintptr_t arg) {
  auto* r = reinterpret_cast<RunRecord*>(arg);
  TQULONG v = 0xFFFF;
  r->mod->Sleep(600, &v);
  r->wake = v;
  ++r->slept;
  return 0;
}

TEST_F(ThreadModule, WakeupDeliversItsValue) {
  RunRecord rec;
  rec.mod = mod_;
  TQComPtr<ITQThread> t;
  TQULONG sleepingBefore = Stat(2);
  ASSERT_EQ(mod_->CreateThread(t.put(), SleepRoutine, reinterpret_cast<std::uintptr_t>(&rec)), TQ_S_OK);
  ASSERT_EQ(t->Resume(), TQ_S_OK);
  ASSERT_TRUE(WaitFor([&] { return Stat(2) > sleepingBefore; }));
  // The count cannot tell the suspended start from the Sleep(600): a
  // wake-up may still be taken by the start, so give it until one ends the
  // sleep.
  ASSERT_TRUE(WaitFor([&] {
    EXPECT_EQ(t->Wakeup(5), TQ_S_OK);
    return rec.slept.load() == 1;
  }));
  EXPECT_EQ(rec.wake.load(), 5u);
}

TEST_F(ThreadModule, SleepTimesOutAndConsumesPendingWakeups) {
  TQComPtr<ITQThread> self;
  ASSERT_EQ(mod_->GetCurrentThread(self.put()), TQ_S_OK);

  // Nothing pending: Sleep(0) returns at once with 0.
  TQULONG v = 9;
  EXPECT_EQ(mod_->Sleep(0, &v), TQ_S_OK);
  EXPECT_EQ(v, 0u);

  // A thread cannot wake itself.
  EXPECT_EQ(self->Wakeup(3), TQ_S_OK);
  v = 9;
  EXPECT_EQ(mod_->Sleep(0, &v), TQ_S_OK);
  EXPECT_EQ(v, 0u);

  // Wake-ups given before the sleep are kept; the last value wins.
  std::thread([&] {
    self->Wakeup(4);
    self->Wakeup(6);
  }).join();
  v = 9;
  EXPECT_EQ(mod_->Sleep(0, &v), TQ_S_OK);
  EXPECT_EQ(v, 6u);
  v = 9;
  EXPECT_EQ(mod_->Sleep(0, &v), TQ_S_OK);
  EXPECT_EQ(v, 0u) << "a wake-up is consumed once";

  // A time-out is no error and reports 0.
  auto start = std::chrono::steady_clock::now();
  v = 9;
  EXPECT_EQ(mod_->Sleep(1, &v), TQ_S_OK);
  EXPECT_EQ(v, 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(mod_->Sleep(0, nullptr), TQ_S_OK);
}

TEST_F(ThreadModule, ForeignThreadsAreAdoptedOnlyWhenAllowed) {
  TQULONG aliveBefore = Stat(1);
  std::thread([&] {
    TQComPtr<ITQThread> a;
    TQComPtr<ITQThread> b;
    ASSERT_EQ(mod_->GetCurrentThread(a.put()), TQ_S_OK);
    ASSERT_EQ(mod_->GetCurrentThread(b.put()), TQ_S_OK);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(Stat(1), aliveBefore + 1);
  }).join();
  // The slot's reference went with the thread.
  EXPECT_EQ(Stat(1), aliveBefore);

  TQULONG off = 0, on = 1;
  ASSERT_EQ(mod_->SetOptions(&off), TQ_S_OK);
  log_->Reset();
  std::thread([&] {
    ITQThread* a = reinterpret_cast<ITQThread*>(1);
    EXPECT_EQ(mod_->GetCurrentThread(&a), TQ_E_FAIL);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(mod_->Sleep(0, nullptr), TQ_E_FAIL);
  }).join();
  ASSERT_EQ(mod_->SetOptions(&on), TQ_S_OK);
  auto lines = log_->Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[0].text.find("tqthread-003"), std::string::npos) << lines[0].text;
  EXPECT_EQ(lines[0].type, 2);
  EXPECT_NE(lines.back().text.find("tqthread-004"), std::string::npos) << lines.back().text;
}

// An adopted object kept after its thread ended no longer points at the
// runtime record that went with the thread.
TEST_F(ThreadModule, AdoptedObjectOutlivesItsThread) {
  TQComPtr<ITQThread> kept;
  std::thread([&] { ASSERT_EQ(mod_->GetCurrentThread(kept.put()), TQ_S_OK); }).join();
  ASSERT_NE(kept.get(), nullptr);
  EXPECT_EQ(kept->SetPriority(64), TQ_S_OK);
  TQULONG p = 0;
  EXPECT_EQ(kept->GetPriority(&p), TQ_S_OK);
  EXPECT_EQ(p, 64u);
  EXPECT_EQ(kept->Wakeup(1), TQ_S_OK);
}

// Init calls that race on a new module do the first Init's work once: a
// second thread-private index would hide the threads recorded under the
// first.
TEST_F(ThreadModule, ConcurrentInitsTakeOneIndex) {
  TQComPtr<ITQThreadPrivateData> tpd;
  ASSERT_EQ(TQContextGet(ctx_->AsObject(), "IID_ITQThreadPrivateData", tpd.put()), TQ_S_OK);
  void* lib = dlopen(tqtest::LibPath("threadmod").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  for (int round = 0; round < 5; ++round) {
    TQComPtr<IClassFactory> cf;
    ASSERT_EQ(TQLibraryCreateClassFactory(lib, CLSID_TQModuleThread_Basic, cf.put()), TQ_S_OK);
    ITQModule* fresh = nullptr;
    ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQModule, reinterpret_cast<void**>(&fresh)), TQ_S_OK);
    cf.reset();
    TQULONG before = 0, after = 0;
    ASSERT_EQ(tpd->NewThreadPrivateIndex(&before), TQ_S_OK);
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < 6; ++i) {
      ts.emplace_back([&] {
        while (!go.load()) {
        }
        EXPECT_EQ(fresh->Init(nullptr), TQ_S_OK);
      });
    }
    go = true;
    for (auto& t : ts) t.join();
    ASSERT_EQ(tpd->NewThreadPrivateIndex(&after), TQ_S_OK);
    EXPECT_EQ(after, before + 2) << "round " << round;
    // A module lives as long as the process: its administration object
    // holds it.
    static auto* kept = new std::vector<ITQModule*>;
    kept->push_back(fresh);
  }
}

TEST_F(ThreadModule, ThreadPrivateSlotsHoldReferences) {
  TQComPtr<ITQThreadPrivateData> tpd;
  ASSERT_EQ(TQContextGet(ctx_->AsObject(), "IID_ITQThreadPrivateData", tpd.put()), TQ_S_OK);
  TQULONG index = 0;
  ASSERT_EQ(tpd->NewThreadPrivateIndex(&index), TQ_S_OK);
  EXPECT_EQ(tpd->NewThreadPrivateIndex(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(tpd->GetThreadPrivate(index, nullptr), TQ_E_INVALIDARG);

  ITQObject* got = reinterpret_cast<ITQObject*>(1);
  EXPECT_EQ(tpd->GetThreadPrivate(index, &got), TQ_S_OK);
  EXPECT_EQ(got, nullptr) << "a slot never set";

  TQComPtr<Thing> a(new Thing);
  TQComPtr<Thing> b(new Thing);
  ASSERT_EQ(tpd->SetThreadPrivate(index, a.get()), TQ_S_OK);
  ASSERT_EQ(tpd->SetThreadPrivate(index, a.get()), TQ_S_OK);
  EXPECT_EQ(a->GetRefCount(), 2u) << "setting the same object again takes no second reference";
  ASSERT_EQ(tpd->SetThreadPrivate(index, b.get()), TQ_S_OK);
  EXPECT_EQ(a->GetRefCount(), 1u) << "the replaced object is released";
  TQComPtr<ITQObject> held;
  ASSERT_EQ(tpd->GetThreadPrivate(index, held.put()), TQ_S_OK);
  EXPECT_EQ(held.get(), static_cast<ITQObject*>(b.get()));
  held.reset();
  // Another thread has its own slot, released when it ends.
  std::thread([&] {
    ITQObject* o = nullptr;
    EXPECT_EQ(tpd->GetThreadPrivate(index, &o), TQ_S_OK);
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(tpd->SetThreadPrivate(index, a.get()), TQ_S_OK);
  }).join();
  EXPECT_EQ(a->GetRefCount(), 1u);
  ASSERT_EQ(tpd->SetThreadPrivate(index, nullptr), TQ_S_OK);
  EXPECT_EQ(b->GetRefCount(), 1u);
}

TEST_F(ThreadModule, StatisticsCommand) {
  TQComPtr<ITQThread> self;
  ASSERT_EQ(mod_->GetCurrentThread(self.put()), TQ_S_OK);
  std::vector<TQULONG> v;
  EXPECT_EQ(Statistics({10, 20, 30}, &v), TQ_S_OK);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_GE(v[0], v[1]) << "created counts every thread, alive only live ones";
  EXPECT_GE(v[1], 1u);
  EXPECT_EQ(v[3], 0xEEEEEEEEu) << "nothing written past the requested ids";

  // An unknown id stops the command; the values before it stay.
  EXPECT_EQ(Statistics({10, 99, 20}, &v), TQ_E_FAIL);
  EXPECT_NE(v[0], 0xEEEEEEEEu);
  EXPECT_EQ(v[1], 0xEEEEEEEEu);
  EXPECT_EQ(Statistics({}, &v), TQ_S_OK);
  // An output buffer too small for the ids asked for is refused.
  EXPECT_EQ(Statistics({10, 20}, &v, 4), TQ_E_BUFTOOSMALL);
}

}  // namespace
