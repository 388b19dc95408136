// The context module library: loading by class identifier, named records
// with sliding expiry, many threads, and the administration commands.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "testsupport.h"
#include "tqadmin.h"
#include "tqbuffer.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqcontext.h"
#include "tqcore.h"
#include "tqvallist.h"

namespace {

// A plain counted object to register.
class Thing : public TQObjectImpl<TQQI_STANDARD, ITQObject> {};

using CloseFn = TQSTATUS (*)(ITQContext*);
using ClearFn = TQSTATUS (*)(ITQContext*, const char*);

// The library stays open: its module and contexts live until the process ends.
class ContextModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lib_ = dlopen(tqtest::LibPath("contextmod").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    TQComPtr<IClassFactory> cf;
    ASSERT_EQ(TQLibraryCreateClassFactory(lib_, CLSID_TQModuleContext_Basic, cf.put()), TQ_S_OK);
    ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQModuleContext, reinterpret_cast<void**>(&module_)), TQ_S_OK);
    cf.reset();
    close_ = reinterpret_cast<CloseFn>(dlsym(lib_, "TQContextClose"));
    clear_ = reinterpret_cast<ClearFn>(dlsym(lib_, "TQContextClear"));
    ASSERT_NE(close_, nullptr);
    ASSERT_NE(clear_, nullptr);
  }
  void SetUp() override {
    TQComPtr<ITQObject> obj;
    ASSERT_EQ(module_->CreateContext(obj.put()), TQ_S_OK);
    ASSERT_EQ(TQAs(obj.get(), ctx_), TQ_S_OK);
  }
  void TearDown() override {
    close_(ctx_.get());
    ctx_.reset();
  }
  TQSTATUS Set(const char* name, ITQObject* o, TQULONG timeout = 0) {
    return ctx_->SetObject(name, 0, 0, 0, o, nullptr, nullptr, timeout);
  }
  TQSTATUS Get(const char* name, ITQObject** out) { return ctx_->GetObject(name, 0, 0, 0, out, nullptr); }

  static inline void* lib_ = nullptr;
  static inline ITQModuleContext* module_ = nullptr;
  static inline CloseFn close_ = nullptr;
  static inline ClearFn clear_ = nullptr;
  TQComPtr<ITQContext> ctx_;
};

TEST_F(ContextModule, ModuleObject) {
  struct Case {
    const GUID* iid;
    TQSTATUS st;
  };
  for (Case c :
       {Case{&IID_IUnknown, 0}, Case{&IID_ITQObject, 0}, Case{&IID_ITQModule, 0}, Case{&IID_ITQModuleContext, 0},
        Case{&IID_ITQAdmin, 0}, Case{&IID_ITQContext, TQ_E_NOINTERFACE}}) {
    TQComPtr<IUnknown> face;
    EXPECT_EQ(module_->QueryInterface(*c.iid, face.put_void()), c.st);
  }
  EXPECT_EQ(module_->QueryInterface(IID_ITQModule, nullptr), TQ_E_POINTER);
  EXPECT_EQ(module_->SetNameSpace(nullptr), TQ_S_OK);
  EXPECT_EQ(module_->SetNameSpace(""), TQ_S_OK);
  EXPECT_EQ(module_->SetNameSpace("x"), TQ_E_NOCLASS);
  char* ns = reinterpret_cast<char*>(1);
  TQULONG len = 7;
  EXPECT_EQ(module_->GetNameSpace(&ns, &len), TQ_E_NOCLASS);
  EXPECT_EQ(ns, nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(module_->GetNameSpace(nullptr, &len), TQ_E_POINTER);
  EXPECT_EQ(module_->CreateContext(nullptr), TQ_E_POINTER);
  EXPECT_EQ(module_->Init(nullptr), TQ_S_OK);
  EXPECT_EQ(module_->Uninit(nullptr), TQ_S_OK);
  EXPECT_EQ(module_->Uninit(nullptr), TQ_S_OK);

  // The exported creator builds a module too.
  using CreatorFn = TQSTATUS (*)(ITQObject**);
  auto creator = reinterpret_cast<CreatorFn>(dlsym(lib_, "TQModuleContextBasic"));
  ASSERT_NE(creator, nullptr);
  EXPECT_EQ(creator(nullptr), TQ_E_INVALIDARG);
  TQComPtr<ITQObject> made;
  ASSERT_EQ(creator(made.put()), TQ_S_OK);
  TQComPtr<ITQModuleContext> other;
  EXPECT_EQ(TQAs(made.get(), other), TQ_S_OK);
  EXPECT_NE(other.get(), module_);
  other.reset();
  made.reset();

  // The context answers its own interfaces and its administration object.
  TQComPtr<ITQAdmin> admin;
  ASSERT_EQ(TQAs(ctx_.get(), admin), TQ_S_OK);
  TQComPtr<ITQContext> back;
  EXPECT_EQ(TQAs(admin.get(), back), TQ_S_OK) << "the administration object queries its owner";
  EXPECT_EQ(back.get(), ctx_.get());
}

TEST_F(ContextModule, SetGetReplaceClear) {
  TQComPtr<Thing> a(new Thing);
  TQComPtr<Thing> b(new Thing);
  ITQObject* out = reinterpret_cast<ITQObject*>(1);
  EXPECT_EQ(Get("IID_ITQBinder", &out), TQ_E_NOCLASS);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Get("IID_ITQBinder", nullptr), TQ_E_POINTER);
  EXPECT_EQ(Get(nullptr, &out), TQ_E_POINTER);
  EXPECT_EQ(Set(nullptr, a.get()), TQ_E_POINTER);
  EXPECT_EQ(Set("unknown", nullptr), TQ_S_OK);

  ASSERT_EQ(Set("IID_ITQBinder", a.get()), TQ_S_OK);
  ASSERT_EQ(Set("IID_ITQBinder", a.get()), TQ_S_OK);
  EXPECT_EQ(a->GetRefCount(), 2u) << "the same object set twice keeps one reference";
  TQComPtr<ITQObject> got;
  ASSERT_EQ(Get("IID_ITQBinder", got.put()), TQ_S_OK);
  EXPECT_EQ(got.get(), a.get());
  EXPECT_EQ(a->GetRefCount(), 3u);
  got.reset();
  EXPECT_EQ(Get("iid_itqbinder", &out), TQ_E_NOCLASS) << "names are case-sensitive";

  ASSERT_EQ(Set("IID_ITQBinder", b.get()), TQ_S_OK);
  EXPECT_EQ(a->GetRefCount(), 1u) << "replacing releases the first object";
  EXPECT_EQ(b->GetRefCount(), 2u);
  EXPECT_EQ(clear_(ctx_.get(), "IID_ITQBinder"), TQ_S_OK);
  EXPECT_EQ(b->GetRefCount(), 1u);
  EXPECT_EQ(clear_(ctx_.get(), "IID_ITQBinder"), TQ_S_OK);
  EXPECT_EQ(clear_(ctx_.get(), nullptr), TQ_E_POINTER);
  tqtest::FakeContext foreign;
  EXPECT_EQ(clear_(&foreign, "x"), TQ_E_INVALIDARG) << "not a context of this library";
  EXPECT_EQ(close_(nullptr), TQ_E_INVALIDARG);

  ASSERT_EQ(Set("x", b.get()), TQ_S_OK);
  ASSERT_EQ(Set("x", nullptr), TQ_S_OK);
  EXPECT_EQ(b->GetRefCount(), 1u) << "a null object removes the record";
}

TEST_F(ContextModule, SlidingExpiry) {
  tqtest::TestClock clock;
  TQComPtr<Thing> a(new Thing);
  TQComPtr<ITQObject> out;
  ASSERT_EQ(Set("forever", a.get(), 0), TQ_S_OK);
  ASSERT_EQ(Set("short", a.get(), 5), TQ_S_OK);
  clock.AdvanceSeconds(3);
  ASSERT_EQ(Get("short", out.put()), TQ_S_OK);  // moves the expiry to 5 s after this fetch
  out.reset();
  clock.AdvanceSeconds(5);
  ASSERT_EQ(Get("short", out.put()), TQ_S_OK) << "still live at exactly its expiry";
  out.reset();
  clock.AdvanceSeconds(6);
  EXPECT_EQ(a->GetRefCount(), 3u);
  EXPECT_EQ(Get("short", out.put()), TQ_E_NOCLASS);
  EXPECT_EQ(a->GetRefCount(), 2u) << "the expired record and its reference are gone";
  clock.AdvanceSeconds(100000);
  ASSERT_EQ(Get("forever", out.put()), TQ_S_OK);
  out.reset();
  // Setting again after expiry starts a fresh record.
  ASSERT_EQ(Set("short", a.get(), 1), TQ_S_OK);
  ASSERT_EQ(Get("short", out.put()), TQ_S_OK);
  out.reset();
  close_(ctx_.get());
  EXPECT_EQ(a->GetRefCount(), 1u);
}

TEST_F(ContextModule, ManyThreads) {
  tqtest::TestClock clock;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<TQComPtr<Thing>> things;
  for (int i = 0; i < 4; ++i) things.emplace_back(new Thing);
  std::atomic<bool> stop{false};
  // The clock keeps moving so that records with a timeout expire while
  // other threads set them again.
  std::thread ticker([&] {
    while (!stop) {
      clock.AdvanceMS(700);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        char name[8];
        std::snprintf(name, sizeof name, "n%d", (r + t) % 5);
        Thing* thing = things[(r * 7 + t) % things.size()].get();
        switch ((r + t) % 4) {
          case 0: Set(name, thing, (r % 3)); break;
          case 1: {
            TQComPtr<ITQObject> o;
            if (Get(name, o.put()) == TQ_S_OK) o.reset();
            break;
          }
          case 2: Set(name, nullptr); break;
          default: clear_(ctx_.get(), name); break;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  ticker.join();
  // A name set with no expiry is found at once, whatever happened before.
  ASSERT_EQ(Set("n1", things[0].get(), 0), TQ_S_OK);
  TQComPtr<ITQObject> o;
  ASSERT_EQ(Get("n1", o.put()), TQ_S_OK);
  o.reset();
  close_(ctx_.get());
  for (const TQComPtr<Thing>& t : things) {
    EXPECT_EQ(t->GetRefCount(), 1u) << "every reference the context took was given back";
  }
}

// A settable clock that can hold lookups still: while it is armed, the first
// clock read of a reader's lookup (the expiry check, made under the read
// lock) waits until the writer lets the readers go.
class HoldingClock {
 public:
  HoldingClock() { TQSetTestTimeSource(&Now); }
  ~HoldingClock() { TQSetTestTimeSource(nullptr); }
  HoldingClock(const HoldingClock&) = delete;
  HoldingClock& operator=(const HoldingClock&) = delete;

  // Marks the calling thread's next lookup as one the clock may hold.
  static void ReaderLookup() { lookup_ = true; }
  // From now on readers' lookups are held, and they see the time `s` later.
  void HoldAndAdvanceSeconds(long long s) {
    std::lock_guard<std::mutex> g(m_);
    armed_ = true;
    held_ = 0;
    now_ns_ += s * 1000000000LL;
  }
  // Waits until `readers` lookups are held; false when they do not come.
  bool WaitHeld(int readers) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(60), [&] { return held_ == readers; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(m_);
    armed_ = false;
    ++generation_;
    cv_.notify_all();
  }

 private:
  static TQLONGLONG Now() {
    if (!lookup_) return now_ns_.load();
    lookup_ = false;
    // Read under the lock: a lookup that is not held sees the time from
    // before the clock moved on.
    std::unique_lock<std::mutex> l(m_);
    if (armed_) {
      ++held_;
      cv_.notify_all();
      const unsigned long g = generation_;
      cv_.wait(l, [g] { return generation_ != g; });
    }
    return now_ns_.load();
  }

  static inline std::atomic<long long> now_ns_{1000000000000LL};
  static inline std::mutex m_;
  static inline std::condition_variable cv_;
  static inline bool armed_ = false;
  static inline int held_ = 0;
  static inline unsigned long generation_ = 0;
  static inline thread_local bool lookup_ = false;
};

TEST_F(ContextModule, ExpiryRemovalNeverTakesAFreshRecord) {
  // Readers find the record expired and go to remove it; meanwhile the
  // writer sets it again without expiry and must find it right after.  The
  // clock holds every reader inside its expiry check until the record has
  // expired, then lets them go together with the writer's new setting.
  constexpr int kReaders = 3;
  HoldingClock clock;
  TQComPtr<Thing> a(new Thing);
  std::atomic<bool> stop{false};
  std::atomic<unsigned long> lookups[kReaders] = {};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      while (!stop) {
        TQComPtr<ITQObject> o;
        HoldingClock::ReaderLookup();
        if (Get("svc", o.put()) == TQ_S_OK) o.reset();
        lookups[r].fetch_add(1);
      }
    });
  }
  // Waits until every reader has ended the lookup it is in at `since`.
  auto lookupsEnded = [&](const unsigned long* since) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int r = 0; r < kReaders; ++r) {
      while (lookups[r].load() <= since[r]) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
      }
    }
    return true;
  };
  int lost = 0;
  bool paced = true;
  for (int i = 0; i < 2000 && lost == 0 && paced; ++i) {
    Set("svc", a.get(), 1);
    clock.HoldAndAdvanceSeconds(2);
    paced = clock.WaitHeld(kReaders);
    unsigned long held[kReaders];
    for (int r = 0; r < kReaders; ++r) held[r] = lookups[r].load();
    clock.Release();
    if (!paced) break;
    Set("svc", a.get(), 0);
    TQComPtr<ITQObject> o;
    if (Get("svc", o.put()) == TQ_S_OK) {
      o.reset();
    } else {
      ++lost;
    }
    // No reader may still be on its way to remove the record when the next
    // round sets it: a reader held at the clock keeps its read lock.
    paced = lookupsEnded(held);
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_TRUE(paced) << "the readers did not keep pace with the rounds";
  EXPECT_EQ(lost, 0) << "a record set again was removed as expired";
  close_(ctx_.get());
  EXPECT_EQ(a->GetRefCount(), 1u);
}

// An object that knows its name and generation and counts the live ones.
class Tracked : public TQObjectImpl<TQQI_STANDARD, ITQObject> {
 public:
  Tracked(int name, int generation) : name(name), generation(generation) { ++live; }
  ~Tracked() override {
    magic = 0;
    --live;
  }
  static constexpr unsigned kAlive = 0x5eedf00d;
  unsigned magic = kAlive;
  const int name;
  const int generation;
  static inline std::atomic<int> live{0};
};

TEST_F(ContextModule, ReadersWhileAWriterReplacesAndExpires) {
  // Readers fetch four names while the writer replaces their objects with
  // newer generations (the context holds the only reference, so a replaced
  // object is freed at once unless a reader holds it), removes them, and
  // lets records with a timeout expire under the readers.  "steady" is set
  // once and must be found by every fetch.
  tqtest::TestClock clock;
  constexpr int kNames = 4;
  constexpr int kReaders = 4;
  const char* names[kNames] = {"svc0", "svc1", "svc2", "svc3"};
  TQComPtr<Tracked> steady(new Tracked(-1, 0));
  ASSERT_EQ(Set("steady", steady.get(), 0), TQ_S_OK);
  steady.reset();
  std::atomic<bool> stop{false};
  std::atomic<long> found{0}, bad{0}, backwards{0}, steadyMissed{0};
  std::atomic<int> started{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      int seen[kNames] = {0, 0, 0, 0};
      ++started;
      for (long i = 0; !stop.load(); ++i) {
        const int n = int((i + r) % kNames);
        TQComPtr<ITQObject> o;
        if (Get(names[n], o.put()) == TQ_S_OK) {
          auto* t = static_cast<Tracked*>(o.get());
          if (t->magic != Tracked::kAlive || t->name != n) ++bad;
          // One writer hands out rising generations: a reader never sees a
          // name go back to an older one.
          if (t->generation < seen[n]) ++backwards;
          seen[n] = t->generation;
          ++found;
        }
        if (Get("steady", o.put()) == TQ_S_OK) {
          o.reset();
        } else {
          ++steadyMissed;
        }
      }
    });
  }
  // On a busy machine the threads may start late: the writer waits for them,
  // so that its writes meet their reads.
  auto waitUntil = [](auto done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  };
  waitUntil([&] { return started.load() == kReaders; });
  for (int gen = 1; gen <= 3000; ++gen) {
    const int n = gen % kNames;
    switch (gen % 5) {
      case 0:
        Set(names[n], nullptr);  // removed
        break;
      case 1:
        clock.AdvanceSeconds(2);  // every record with a timeout is now stale
        [[fallthrough]];
      default: {
        TQComPtr<Tracked> t(new Tracked(n, gen));
        ASSERT_EQ(Set(names[n], t.get(), gen % 3 == 0 ? 1 : 0), TQ_S_OK);
      }
    }
    if (gen % 64 == 0) std::this_thread::yield();
  }
  waitUntil([&] { return found.load() > 0; });
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_GT(found.load(), 0);
  EXPECT_EQ(bad.load(), 0) << "a reader got a freed or foreign object";
  EXPECT_EQ(backwards.load(), 0) << "a reader saw an older object after a newer one";
  EXPECT_EQ(steadyMissed.load(), 0) << "a record that never expires went missing";
  close_(ctx_.get());
  EXPECT_EQ(Tracked::live.load(), 0) << "every reference the context took was given back";
}

// Runs one administration command on the context with the given buffers.
struct AdminRun {
  TQComPtr<ITQValList> in{TQCreateValList()};
  TQComPtr<ITQValList> out{TQCreateValList()};
  TQComPtr<ITQBuffer> inbuf{TQCreateBuffer()};
  TQComPtr<ITQBuffer> outbuf{TQCreateBuffer()};
  AdminRun(const std::vector<unsigned char>& input, TQULONG outSize) {
    if (!input.empty()) {
      inbuf->Alloc(TQULONG(input.size()));
      std::memcpy(inbuf->GetAddress(), input.data(), input.size());
      TQSetValList(in.get(), "inbuf", TQVT_UNKNOWN,
                   reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(inbuf.get())));
    }
    if (outSize > 0) {
      outbuf->Alloc(outSize);
      std::memset(outbuf->GetAddress(), 0xEE, outSize);
      TQSetValList(in.get(), "outbuf", TQVT_UNKNOWN,
                   reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(outbuf.get())));
    }
  }
  TQSTATUS Run(ITQContext* ctx, const char* key, TQLONG cmd) {
    TQSetValListInt(in.get(), key, cmd);
    TQComPtr<ITQAdmin> admin;
    EXPECT_EQ(TQAs(ctx, admin), TQ_S_OK);
    return admin->Execute(0, in.get(), out.get(), nullptr, 0, 0, 0, ctx, nullptr);
  }
  std::vector<unsigned char> Out(std::size_t n) {
    return std::vector<unsigned char>(outbuf->GetAddress(), outbuf->GetAddress() + n);
  }
};

TEST_F(ContextModule, Statistics) {
  TQComPtr<Thing> a(new Thing);
  Set("a", a.get());
  Set("bc", a.get());
  Set("d", a.get());
  {
    AdminRun r({0, 2, 0, 10, 0, 10}, 8);
    EXPECT_EQ(r.Run(ctx_.get(), "gencmd", 140), TQ_S_OK);
    EXPECT_EQ(r.Out(8), (std::vector<unsigned char>{0, 0, 0, 3, 0, 0, 0, 3}));
  }
  struct Case {
    const char* what;
    std::vector<unsigned char> input;
    TQULONG outSize;
    TQSTATUS st;
  };
  for (const Case& c :
       {Case{"unknown id after a good one", {0, 2, 0, 10, 0, 11}, 8, TQ_E_FAIL},
        Case{"no ids", {0, 0}, 4, TQ_S_OK}, Case{"list shorter than its count", {0, 3, 0, 10}, 12, TQ_E_FAIL},
        Case{"count cut", {0}, 4, TQ_E_FAIL},
        Case{"reply does not fit", {0, 2, 0, 10, 0, 10}, 6, TQ_E_BUFTOOSMALL}}) {
    AdminRun r(c.input, c.outSize);
    EXPECT_EQ(r.Run(ctx_.get(), "gencmd", 140), c.st) << c.what;
  }
  {
    AdminRun r({}, 8);
    EXPECT_NE(r.Run(ctx_.get(), "gencmd", 140), TQ_S_OK) << "no inbuf: the lookup's status";
  }
  close_(ctx_.get());
}

TEST_F(ContextModule, NameList) {
  TQComPtr<Thing> a(new Thing);
  Set("a", a.get());
  Set("bc", a.get());
  {
    AdminRun r({}, 12);
    EXPECT_EQ(r.Run(ctx_.get(), "speccmd", 510), TQ_S_OK);
    auto got = r.Out(12);
    std::vector<unsigned char> ab{0, 9, 0, 0, 0, 2, 'a', 0, 'b', 'c', 0, 0xEE};
    std::vector<unsigned char> ba{0, 9, 0, 0, 0, 2, 'b', 'c', 0, 'a', 0, 0xEE};
    EXPECT_TRUE(got == ab || got == ba);
  }
  {
    AdminRun r({}, 10);
    EXPECT_EQ(r.Run(ctx_.get(), "speccmd", 510), TQ_E_BUFTOOSMALL);
    EXPECT_EQ(r.Out(1)[0], 0xEE) << "nothing is written";
  }
  {
    AdminRun r({}, 0);
    EXPECT_NE(r.Run(ctx_.get(), "speccmd", 510), TQ_S_OK);
  }
  {
    AdminRun r({}, 4);
    EXPECT_EQ(r.Run(ctx_.get(), "gencmd", 510), TQ_S_OK) << "a general 510 is not the name list";
  }
  close_(ctx_.get());
}

}  // namespace
