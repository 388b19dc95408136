// The thread module of a Java-hosted engine: threads over a fake
// com.zivezevivi.thread.ThreadBasic whose resume runs the native `run` on a
// real thread, in a context with the real event manager (whose timer daemon
// is itself one of these Java threads); the finalizer queue and its Java
// thread; statistics command 140; the natives through their stubs.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adminrequest.h"
#include "fakes.h"
#include "java/thread/jvthread_natives.h"
#include "java/types/tqjvframe.h"
#include "javakit.h"
#include "testsupport.h"
#include "tqadmin.h"
#include "tqbytes.h"
#include "tqcore.h"
#include "tqthread.h"

namespace {

using namespace std::chrono_literals;
using HCOM = Hcom_zivezevivi_types_COM;

const tqjv::NativeDecl kDecls[] = {TQJV_NATIVE_DECLS(JVTHREAD_NATIVES)};

// Waits (at most 10 s) until pred holds.
bool Eventually(const std::function<bool()>& pred) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Runs f on a thread of its own (an engine thread the module does not know)
// and waits for it.
void OnOtherThread(const std::function<void()>& f) { std::thread(f).join(); }

std::int32_t Tid() { return static_cast<std::int32_t>(::syscall(SYS_gettid)); }

// ---- The fake ThreadBasic ---------------------------------------------------

// What one ThreadBasic object does and has been asked.
struct FakeThread {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool finished = false;
  bool permit = false;  // a resume not yet consumed by a suspend
  bool woken = false;
  std::int32_t tid = 0;  // the adopted thread's identifier
  std::thread th;
  std::thread::id runner;
  std::int32_t priority = 5;
  std::vector<std::int32_t> sleeps;  // the milliseconds of each sleep
  std::map<std::string, int> calls;
};

// The ThreadBasic class over real threads.  Every object's state is kept by
// the class; methods named in `raising` raise.
class FakeThreadClass {
 public:
  FakeThreadClass() { Define(); }

  void Define() {
    auto self = this;
    auto body = [self](const char* name, auto fn) {
      return [self, name, fn](execenv* ee, Hjava_lang_Object* obj, std::span<const nmi::Value> a) -> nmi::Value {
        std::shared_ptr<FakeThread> s = self->State(obj);
        {
          std::lock_guard<std::mutex> g(s->mu);
          ++s->calls[name];
        }
        if (self->Raises(name)) return tqtest::Raise(ee, "java/lang/IllegalThreadStateException", name);
        return fn(obj, *s, a);
      };
    };
    nmi::ClassBuilder(kJavaTQThreadClass, kTQJavaCOMClass).Data<Classcom_zivezevivi_types_COM>().Define();
    nmi::ClassBuilder(kJavaThreadBasicClass, kJavaTQThreadClass)
        .Data<Classcom_zivezevivi_types_COM>()
        .Constructor("()",
                     [self](execenv* ee, Hjava_lang_Object* obj, std::span<const nmi::Value>) {
                       if (self->Raises("<init>")) return tqtest::Raise(ee, "java/lang/OutOfMemoryError");
                       self->Add(obj, 0);
                       return nmi::Void();
                     })
        .Constructor("(I)",
                     [self](execenv* ee, Hjava_lang_Object* obj, std::span<const nmi::Value> a) {
                       if (self->Raises("<init>")) return tqtest::Raise(ee, "java/lang/OutOfMemoryError");
                       self->Add(obj, a[0].i);
                       return nmi::Void();
                     })
        .Virtual("resume", "()I",
                 body("resume",
                      [self](Hjava_lang_Object* obj, FakeThread& s, auto) {
                        std::lock_guard<std::mutex> g(s.mu);
                        if (!s.started && s.tid == 0) {
                          s.started = true;
                          s.th = std::thread([obj, keep = self->State(obj)] {
                            FakeThread& s = *keep;
                            {
                              std::lock_guard<std::mutex> g2(s.mu);
                              s.runner = std::this_thread::get_id();
                            }
                            execenv* ee = EE();
                            execute_java_dynamic_method(ee, obj, "run", "()V");
                            if (exceptionOccurred(ee)) exceptionClear(ee);
                            std::lock_guard<std::mutex> g2(s.mu);
                            s.finished = true;
                            s.cv.notify_all();
                          });
                        } else {
                          s.permit = true;
                          s.cv.notify_all();
                        }
                        return nmi::Int(0);
                      }))
        .Virtual("suspend", "()I",
                 body("suspend",
                      [](Hjava_lang_Object*, FakeThread& s, auto) {
                        std::unique_lock<std::mutex> g(s.mu);
                        const bool own = std::this_thread::get_id() == s.runner || (s.tid != 0 && s.tid == Tid());
                        if (own) {
                          s.cv.wait(g, [&] { return s.permit; });
                          s.permit = false;
                        }
                        return nmi::Int(0);
                      }))
        .Virtual("sleep", "(I)I",
                 body("sleep",
                      [self](Hjava_lang_Object*, FakeThread& s, auto a) {
                        std::unique_lock<std::mutex> g(s.mu);
                        s.sleeps.push_back(a[0].i);
                        s.cv.notify_all();
                        const auto cap = std::chrono::milliseconds(self->sleepCapMs.load());
                        const auto wait = a[0].i < 0 ? cap : std::min(cap, std::chrono::milliseconds(a[0].i));
                        const bool woken = s.cv.wait_for(g, wait, [&] { return s.woken; });
                        s.woken = false;
                        return nmi::Int(woken ? 1 : 0);
                      }))
        .Virtual("wakeup", "(I)I",
                 body("wakeup",
                      [](Hjava_lang_Object*, FakeThread& s, auto) {
                        std::lock_guard<std::mutex> g(s.mu);
                        s.woken = true;
                        s.cv.notify_all();
                        return nmi::Int(0);
                      }))
        .Virtual("join", "(I)I",
                 body("join",
                      [](Hjava_lang_Object*, FakeThread& s, auto) {
                        std::unique_lock<std::mutex> g(s.mu);
                        if (s.started && std::this_thread::get_id() != s.runner) {
                          s.cv.wait_for(g, 10s, [&] { return s.finished; });
                        }
                        return nmi::Int(0);
                      }))
        .Virtual("State", "()I",
                 body("State",
                      [](Hjava_lang_Object*, FakeThread& s, auto) {
                        std::lock_guard<std::mutex> g(s.mu);
                        return nmi::Int(s.finished ? 2 : (s.started || s.tid != 0) ? 1 : 0);
                      }))
        .Virtual("getPriority", "()I",
                 body("getPriority",
                      [](Hjava_lang_Object*, FakeThread& s, auto) {
                        std::lock_guard<std::mutex> g(s.mu);
                        return nmi::Int(s.priority);
                      }))
        .Virtual("setPriority", "(I)I",
                 body("setPriority",
                      [](Hjava_lang_Object*, FakeThread& s, auto a) {
                        std::lock_guard<std::mutex> g(s.mu);
                        s.priority = a[0].i;
                        return nmi::Int(0);
                      }))
        .Virtual("yieldCPU", "()I",
                 body("yieldCPU",
                      [](Hjava_lang_Object*, FakeThread&, auto) {
                        std::this_thread::yield();
                        return nmi::Int(3);
                      }))
        .Virtual("kill", "()I", body("kill", [](Hjava_lang_Object*, FakeThread&, auto) { return nmi::Int(0); }))
        .Virtual("destroy", "()V",
                 body("destroy", [](Hjava_lang_Object*, FakeThread&, auto) { return nmi::Void(); }))
        .Define();
  }

  std::shared_ptr<FakeThread> State(Hjava_lang_Object* obj) {
    std::lock_guard<std::mutex> g(mu_);
    auto& s = threads_[obj];
    if (!s) s = std::make_shared<FakeThread>();
    return s;
  }
  int Calls(Hjava_lang_Object* obj, const std::string& name) {
    auto s = State(obj);
    std::lock_guard<std::mutex> g(s->mu);
    return s->calls[name];
  }
  std::vector<std::int32_t> Sleeps(Hjava_lang_Object* obj) {
    auto s = State(obj);
    std::lock_guard<std::mutex> g(s->mu);
    return s->sleeps;
  }
  // The ThreadBasic whose first field resolves to t.
  Hjava_lang_Object* PeerOf(ITQThread* t) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [obj, s] : threads_) {
      if (tqtest::PUnkTarget(static_cast<HCOM*>(obj)) == static_cast<IUnknown*>(t)) return obj;
    }
    return nullptr;
  }
  std::size_t Objects() {
    std::lock_guard<std::mutex> g(mu_);
    return threads_.size();
  }
  void SetRaising(const std::string& name, bool on) {
    std::lock_guard<std::mutex> g(mu_);
    if (on) {
      raising_.insert(name);
    } else {
      raising_.erase(name);
    }
  }
  bool Raises(const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    return raising_.count(name) != 0;
  }

  // What the Java side does with its objects in the end: each finished (or
  // never started) thread is joined and its native thread released, as the
  // collector would; a thread still running is left running.
  // With `wait` false only what has ended already is collected.
  void Collect(bool wait = true) {
    std::map<Hjava_lang_Object*, std::shared_ptr<FakeThread>> all;
    {
      std::lock_guard<std::mutex> g(mu_);
      all = threads_;
    }
    for (auto& entry : all) {
      Hjava_lang_Object* obj = entry.first;
      std::shared_ptr<FakeThread> s = entry.second;
      bool done = false;
      {
        std::unique_lock<std::mutex> g(s->mu);
        done = !s->started || s->tid != 0 || s->cv.wait_for(g, wait ? 2s : 0s, [&] { return s->finished; });
      }
      if (!done && !wait) continue;
      if (s->th.joinable()) {
        if (done) {
          s->th.join();
        } else {
          s->th.detach();
        }
      }
      if (!done) continue;
      auto* slot = &static_cast<Classcom_zivezevivi_types_COM*>(obj->obj)->pUnk;
      TQComPtr<IUnknown> held(static_cast<IUnknown*>(nmi::SlotClear(slot)));
    }
  }

  std::atomic<int> sleepCapMs{60000};

 private:
  void Add(Hjava_lang_Object* obj, std::int32_t tid) {
    auto s = State(obj);
    std::lock_guard<std::mutex> g(s->mu);
    s->tid = tid;
  }
  std::mutex mu_;
  std::map<Hjava_lang_Object*, std::shared_ptr<FakeThread>> threads_;
  std::set<std::string> raising_;
};

// ---- The fixture ------------------------------------------------------------

class JvThread : public ::testing::Test {
 protected:
  void SetUp() override {
    vm_.Declare(kDecls);
    ASSERT_TRUE(vm_.LoadLibrary("jvthread"));
    ctx_.reset(new tqtest::FakeContext);
    log_.reset(new tqtest::CaptureLog);
    nls_.reset(new tqtest::FakeNLS);
    ctx_->SetObject("IID_ITQEventLog", 0, 0, 0, log_->AsObject(), nullptr, nullptr, 0);
    ctx_->SetObject("IID_ITQModuleNLS", 0, 0, 0, nls_->AsObject(), nullptr, nullptr, 0);
    // The Java side makes the module; the host registers and initialises it.
    javaModule_ = nmi::NewObject(kJavaModuleThreadClass);
    execute_java_dynamic_method(ee_, javaModule_, "initCoreInt", "()V");
    ASSERT_FALSE(exceptionOccurred(ee_));
    module_ = static_cast<ITQModuleThread*>(tqtest::PUnkTarget(static_cast<HCOM*>(javaModule_)));
    ASSERT_NE(module_, nullptr);
    ctx_->SetObject("IID_ITQModuleThread", 0, 0, 0, module_, nullptr, nullptr, 0);
    ASSERT_EQ(module_->Init(ctx_.get()), TQ_S_OK);
    // The real event module; its timer daemon is a Java thread of the module.
    void* lib = dlopen(tqtest::LibPath("eventmod").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    TQComPtr<IClassFactory> cf;
    ASSERT_EQ(TQLibraryCreateClassFactory(lib, CLSID_TQModuleEvent_Basic, cf.put()), TQ_S_OK);
    ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITQModule, events_.put_void()), TQ_S_OK);
    cf.reset();
    ASSERT_EQ(events_->Init(ctx_.get()), TQ_S_OK);
    ASSERT_EQ(ctx_->GetObject("IID_ITQEventMgr", 0, 0, 0, mgrObj_.put(), nullptr), TQ_S_OK);
  }

  void TearDown() override {
    // Shutting down as a host does: the event module goes, the thread module
    // lets the event manager go, and the manager's last release stops its
    // daemon (from an engine thread).
    if (events_) {
      events_->Uninit(nullptr);
      events_.reset();
    }
    TQComPtr<ITQEventMgrClient> emc;
    if (module_ != nullptr && module_->QueryInterface(IID_ITQEventMgrClient, emc.put_void()) == TQ_S_OK) {
      EXPECT_EQ(emc->SetObject(nullptr), TQ_S_OK);
    }
    emc.reset();
    OnOtherThread([&] {
      mgrObj_.reset();
      if (ctx_) ctx_->Clear();
    });
    threads_.Collect();
    // The Java ModuleThread object lets its module go.
    if (javaModule_ != nullptr) {
      TQComPtr<IUnknown> held(static_cast<IUnknown*>(
          nmi::SlotClear(&static_cast<Classcom_zivezevivi_types_COM*>(javaModule_->obj)->pUnk)));
    }
    ctx_.reset();
    log_.reset();
    nls_.reset();
  }

  // Log lines of the message (matched by its number in the text) and type.
  int Logged(TQULONG id, TQLONG type) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "tqthread-%03u: ", static_cast<unsigned>(id & 0xFFFF));
    int n = 0;
    for (const auto& l : log_->Lines()) {
      if (l.type == type && l.text.find(tag) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

  std::vector<TQULONG> Statistics(const std::vector<TQUSHORT>& ids, TQSTATUS* st = nullptr) {
    tqtest::BlockBuilder b;
    b.U16(static_cast<std::uint32_t>(ids.size()));
    for (TQUSHORT id : ids) b.U16(id);
    tqtest::AdminResult r = RunAdmin(b.bytes(), 4 * ids.size());
    if (st != nullptr) *st = r.status;
    std::vector<TQULONG> v;
    for (std::size_t i = 0; i + 4 <= r.outbuf.size(); i += 4) {
      v.push_back(tqbytes::get32(&r.outbuf[i]));
    }
    return v;
  }
  tqtest::AdminResult RunAdmin(const tqtest::Bytes& request, std::size_t outSize, const char* kind = "gencmd",
                               TQULONG cmd = 140, bool withInbuf = true) {
    TQComPtr<ITQAdmin> admin;
    EXPECT_EQ(module_->QueryInterface(IID_ITQAdmin, admin.put_void()), TQ_S_OK);
    return tqtest::RunAdmin(admin.get(), ctx_.get(), kind, cmd, request, outSize, 0xEE, withInbuf);
  }

  Hjava_lang_Object* PeerOf(ITQThread* t) { return threads_.PeerOf(t); }

  ITQJavaFinalizer* Finalizer() {
    ITQJavaFinalizer* f = nullptr;
    EXPECT_EQ(TQContextGet(ctx_.get(), "IID_ITQJavaFinalizer", &f), TQ_S_OK);
    return f;
  }

  tqtest::JavaVM vm_;
  FakeThreadClass threads_;
  execenv* ee_ = EE();
  TQComPtr<tqtest::FakeContext> ctx_;
  TQComPtr<tqtest::CaptureLog> log_;
  TQComPtr<tqtest::FakeNLS> nls_;
  Hjava_lang_Object* javaModule_ = nullptr;
  ITQModuleThread* module_ = nullptr;
  TQComPtr<ITQModule> events_;
  TQComPtr<ITQObject> mgrObj_;
};

// ---- Threads ----------------------------------------------------------------

// What the start routine of a created thread saw.
struct RunRecord {
  JvThread* test = nullptr;
  ITQModuleThread* module = nullptr;
  std::atomic<bool> ran{false};
  ITQThread* current = nullptr;  // GetCurrentThread inside the routine
  TQSTATUS selfWakeup = 1;
  TQSTATUS sleepStatus = 1;
  TQULONG woken = 0;
};

TQULONG RecordingRoutine(std::uintptr_t arg) {
  auto* r = reinterpret_cast<RunRecord*>(arg);
  TQComPtr<ITQThread> me;
  EXPECT_EQ(r->module->GetCurrentThread(me.put()), TQ_S_OK);
  r->current = me.get();
  // A thread waking itself changes nothing.
  r->selfWakeup = me->Wakeup(5);
  r->sleepStatus = r->module->Sleep(5, &r->woken);
  me.reset();
  r->ran = true;
  return 9;
}

// A created thread runs its routine once resumed, knows itself, sleeps until
// another thread wakes it with a value, and can be joined.
TEST_F(JvThread, CreatedThreadRunsSleepsIsWokenAndJoins) {
  RunRecord rec;
  rec.module = module_;
  // The event daemon is asleep first.
  ASSERT_TRUE(Eventually([&] { return Statistics({30})[0] == 1; }));
  const std::vector<TQULONG> before = Statistics({10, 20, 30});
  TQComPtr<ITQThread> t;
  // The argument is pointer-wide.
  ASSERT_EQ(module_->CreateThread(t.put(), RecordingRoutine, reinterpret_cast<std::uintptr_t>(&rec)), TQ_S_OK);
  ASSERT_NE(t.get(), nullptr);
  Hjava_lang_Object* peer = PeerOf(t.get());
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(Statistics({10, 20}), (std::vector<TQULONG>{before[0] + 1, before[1] + 1}));
  TQULONG state = 9;
  EXPECT_EQ(t->State(&state), TQ_S_OK);
  EXPECT_EQ(state, 0u);  // not started before Resume
  EXPECT_FALSE(rec.ran.load());

  ASSERT_EQ(t->Resume(), TQ_S_OK);
  ASSERT_TRUE(Eventually([&] { return Statistics({30})[0] == before[2] + 1; }));
  // The count goes up just before the Java sleep is entered.
  ASSERT_TRUE(Eventually([&] { return !threads_.Sleeps(peer).empty(); }));
  EXPECT_EQ(threads_.Sleeps(peer), std::vector<std::int32_t>{5000});
  EXPECT_EQ(threads_.Calls(peer, "wakeup"), 0);  // the self-wakeup reached nothing
  EXPECT_EQ(rec.selfWakeup, TQ_S_OK);
  OnOtherThread([&] { EXPECT_EQ(t->Wakeup(77), TQ_S_OK); });
  EXPECT_EQ(t->Join(1000), TQ_S_OK);
  EXPECT_TRUE(rec.ran.load());
  EXPECT_EQ(rec.current, t.get());
  EXPECT_EQ(rec.sleepStatus, TQ_S_OK);
  EXPECT_EQ(rec.woken, 77u);
  EXPECT_EQ(t->State(&state), TQ_S_OK);
  EXPECT_EQ(state, 2u);
  EXPECT_EQ(Statistics({30})[0], before[2]);
  t.reset();
  // The Java side lets the thread go: it asks its peer to destroy itself.
  threads_.Collect(false);
  EXPECT_EQ(threads_.Calls(peer, "destroy"), 1);
  EXPECT_EQ(Statistics({20})[0], before[1]);
}

TEST_F(JvThread, ThreadOperationsOnALiveAndAGonePeer) {
  TQComPtr<ITQThread> t;
  ASSERT_EQ(module_->CreateThread(t.put(), RecordingRoutine, 0), TQ_S_OK);
  Hjava_lang_Object* peer = PeerOf(t.get());
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(module_->CreateThread(nullptr, RecordingRoutine, 0), TQ_E_POINTER);

  // Priorities run from 0 to 10; 11 reaches no Java code.
  EXPECT_EQ(t->SetPriority(11), TQ_E_POINTER);
  EXPECT_EQ(threads_.Calls(peer, "setPriority"), 0);
  TQULONG p = 99;
  EXPECT_EQ(t->SetPriority(0), TQ_S_OK);
  EXPECT_EQ(t->GetPriority(&p), TQ_S_OK);
  EXPECT_EQ(p, 0u);
  EXPECT_EQ(t->SetPriority(10), TQ_S_OK);
  EXPECT_EQ(t->GetPriority(&p), TQ_S_OK);
  EXPECT_EQ(p, 10u);
  EXPECT_EQ(t->GetPriority(nullptr), TQ_E_POINTER);
  EXPECT_EQ(t->State(nullptr), TQ_E_POINTER);
  // YieldCPU gives the Java method's int.
  EXPECT_EQ(t->YieldCPU(), 3u);
  // A raising Java method is a status; no exception is left behind.
  threads_.SetRaising("suspend", true);
  threads_.SetRaising("State", true);
  EXPECT_EQ(t->Suspend(), TQ_E_FAIL);
  p = 7;
  EXPECT_EQ(t->State(&p), TQ_E_FAIL);
  EXPECT_EQ(p, 0u);
  EXPECT_FALSE(exceptionOccurred(ee_));
  threads_.SetRaising("suspend", false);
  threads_.SetRaising("State", false);

  // The natives of TQThread reach the same thread through a handle.
  HCOM* handle = tqtest::NewCOM(t.get(), kJavaTQThreadClass);
  auto call = [&](const char* m, const char* sig, auto... a) {
    auto r = static_cast<std::int32_t>(execute_java_dynamic_method(ee_, handle, m, sig, a...));
    EXPECT_FALSE(exceptionOccurred(ee_)) << m;
    return r;
  };
  EXPECT_EQ(call("setPrioritynative", "(I)I", 11), static_cast<std::int32_t>(TQ_E_POINTER));
  EXPECT_EQ(call("setPrioritynative", "(I)I", 4), 0);
  EXPECT_EQ(call("getPrioritynative", "()I"), 4);
  EXPECT_EQ(call("statenative", "()I"), 0);
  call("yieldCPUnative", "()V");
  EXPECT_EQ(threads_.Calls(peer, "yieldCPU"), 2);
  EXPECT_EQ(call("killnative", "()I"), 0);
  EXPECT_EQ(threads_.Calls(peer, "kill"), 1);
  // A handle without a thread calls nothing.
  HCOM* empty = tqtest::NewCOM(nullptr, kJavaTQThreadClass);
  EXPECT_EQ(execute_java_dynamic_method(ee_, empty, "resumenative", "()I"), 0);
  EXPECT_EQ(threads_.Calls(peer, "resume"), 0);

  // The Java object lets its native thread go: the peer is gone.
  TQComPtr<IUnknown> fromPeer(
      static_cast<IUnknown*>(nmi::SlotClear(&static_cast<Classcom_zivezevivi_types_COM*>(peer->obj)->pUnk)));
  ASSERT_EQ(fromPeer.get(), static_cast<IUnknown*>(t.get()));
  EXPECT_EQ(t->Kill(), TQ_S_OK);
  EXPECT_EQ(threads_.Calls(peer, "kill"), 1);
  EXPECT_EQ(t->Join(0), TQ_E_NOCLASS);
  EXPECT_EQ(t->State(&p), TQ_E_NOCLASS);
  EXPECT_EQ(t->Suspend(), TQ_E_NOCLASS);
  EXPECT_EQ(t->Resume(), TQ_E_NOCLASS);
  EXPECT_EQ(t->Wakeup(1), TQ_E_NOCLASS);
  EXPECT_EQ(t->GetPriority(&p), TQ_E_NOCLASS);
  EXPECT_EQ(t->SetPriority(1), TQ_E_NOCLASS);
  EXPECT_EQ(t->YieldCPU(), TQ_E_FAIL);
  EXPECT_EQ(call("resumenative", "()I"), static_cast<std::int32_t>(TQ_E_NOCLASS));
  // Killed with its peer forgotten, it asks no Java object to destroy itself.
  TQComPtr<IUnknown> fromHandle(static_cast<IUnknown*>(nmi::SlotClear(&unhand(handle)->pUnk)));
  fromHandle.reset();
  t.reset();
  fromPeer.reset();
  EXPECT_EQ(threads_.Calls(peer, "destroy"), 0);
}

TEST_F(JvThread, InterfacesAnswered) {
  struct Case {
    const GUID* iid;
    TQSTATUS module, thread, finalizer;
  };
  const Case cases[] = {
      {&IID_IUnknown, TQ_S_OK, TQ_S_OK, TQ_S_OK},
      {&IID_ITQObject, TQ_S_OK, TQ_S_OK, TQ_S_OK},
      {&IID_ITQModule, TQ_S_OK, TQ_E_NOINTERFACE, TQ_E_NOINTERFACE},
      {&IID_ITQModuleThread, TQ_S_OK, TQ_E_NOINTERFACE, TQ_E_NOINTERFACE},
      {&IID_ITQEventLogClient, TQ_S_OK, TQ_E_NOINTERFACE, TQ_E_NOINTERFACE},
      {&IID_ITQEventMgrClient, TQ_S_OK, TQ_E_NOINTERFACE, TQ_E_NOINTERFACE},
      {&IID_ITQAdmin, TQ_S_OK, TQ_E_NOINTERFACE, TQ_E_NOINTERFACE},
      {&IID_ITQThread, TQ_E_NOINTERFACE, TQ_S_OK, TQ_E_NOINTERFACE},
      {&IID_ITQJavaFinalizer, TQ_E_NOINTERFACE, TQ_E_NOINTERFACE, TQ_S_OK},
      {&IID_ITQJavaWrapper, TQ_E_NOINTERFACE, TQ_E_NOINTERFACE, TQ_E_NOINTERFACE},
  };
  TQComPtr<ITQThread> t;
  ASSERT_EQ(module_->CreateThread(t.put(), RecordingRoutine, 0), TQ_S_OK);
  TQComPtr<ITQJavaFinalizer> f(Finalizer());
  ASSERT_TRUE(f);
  for (const Case& c : cases) {
    std::pair<IUnknown*, TQSTATUS> objects[] = {{module_, c.module}, {t.get(), c.thread}, {f.get(), c.finalizer}};
    for (auto [o, want] : objects) {
      void* out = &out;
      EXPECT_EQ(o->QueryInterface(*c.iid, &out), want);
      // An answered query is held, so that its reference goes back.
      TQComPtr<IUnknown> held(want == TQ_S_OK ? static_cast<IUnknown*>(out) : nullptr);
      if (want == TQ_S_OK) {
        ASSERT_NE(out, nullptr);
      } else {
        EXPECT_EQ(out, nullptr);
      }
      EXPECT_EQ(o->QueryInterface(*c.iid, nullptr), TQ_E_POINTER);
    }
  }
}

// The first GetCurrentThread of a thread the module does not know adopts it
// (a ThreadBasic made with its identifier), unless adoption is off.
TEST_F(JvThread, ForeignThreadsAreAdoptedOnlyWhenAllowed) {
  TQULONG opts = 0;
  EXPECT_EQ(module_->GetOptions(&opts), TQ_S_OK);
  EXPECT_EQ(opts, 1u);
  EXPECT_EQ(module_->GetOptions(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(module_->SetOptions(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(module_->GetCurrentThread(nullptr), TQ_E_INVALIDARG);

  TQULONG off = 0;
  ASSERT_EQ(module_->SetOptions(&off), TQ_S_OK);
  const std::size_t objects = threads_.Objects();
  OnOtherThread([&] {
    ITQThread* t = reinterpret_cast<ITQThread*>(&t);
    EXPECT_EQ(module_->GetCurrentThread(&t), TQ_E_NOCLASS);
    EXPECT_EQ(t, nullptr);
    TQULONG woken = 5;
    EXPECT_EQ(module_->Sleep(1, &woken), TQ_E_NOCLASS);
    EXPECT_EQ(woken, 0u);
  });
  EXPECT_EQ(threads_.Objects(), objects);
  EXPECT_EQ(Logged(kJvMsgUnknownThread, TQEVENT_WARNING), 2);
  EXPECT_EQ(Logged(kJvMsgSleepNoCurrent, TQEVENT_WARNING), 1);

  TQULONG on = 1;
  ASSERT_EQ(module_->SetOptions(&on), TQ_S_OK);
  OnOtherThread([&] {
    TQComPtr<ITQThread> a;
    TQComPtr<ITQThread> b;
    ASSERT_EQ(module_->GetCurrentThread(a.put()), TQ_S_OK);
    ASSERT_EQ(module_->GetCurrentThread(b.put()), TQ_S_OK);
    EXPECT_EQ(a.get(), b.get());
    Hjava_lang_Object* peer = PeerOf(a.get());
    ASSERT_NE(peer, nullptr);
    auto s = threads_.State(peer);
    EXPECT_EQ(s->tid, Tid());
    // An adopted thread has no routine: running it only logs.
    execute_java_dynamic_method(EE(), peer, "run", "()V");
    EXPECT_EQ(Logged(kJvMsgNoStartRoutine, TQEVENT_WARNING), 1);
    a.reset();
    b.reset();
  });
  EXPECT_EQ(threads_.Objects(), objects + 1);
}

// Sleep hands Java the seconds in milliseconds, cut to 32 bits.
TEST_F(JvThread, SleepTimesSaturate) {
  threads_.sleepCapMs = 0;
  const std::pair<TQULONG, std::int32_t> cases[] = {
      {0, 0}, {3, 3000}, {4294967, static_cast<std::int32_t>(4294967000u)}, {4294968, -1}, {0xFFFFFFFFu, -1},
  };
  OnOtherThread([&] {
    TQComPtr<ITQThread> me;
    ASSERT_EQ(module_->GetCurrentThread(me.put()), TQ_S_OK);
    Hjava_lang_Object* peer = PeerOf(me.get());
    for (auto [seconds, ms] : cases) {
      TQULONG woken = 5;
      EXPECT_EQ(module_->Sleep(seconds, &woken), TQ_S_OK);
      EXPECT_EQ(woken, 0u);  // not woken
      EXPECT_EQ(threads_.Sleeps(peer).back(), ms) << seconds;
    }
    // A raising sleep is a status.
    threads_.SetRaising("sleep", true);
    EXPECT_EQ(module_->Sleep(1, nullptr), TQ_E_FAIL);
    EXPECT_FALSE(exceptionOccurred(EE()));
    threads_.SetRaising("sleep", false);
    me.reset();
  });
}

// A ThreadBasic constructor that raises or makes an empty object gives no
// thread.
TEST_F(JvThread, CreateThreadWithoutAJavaObject) {
  TQULONG created = Statistics({10})[0];
  threads_.SetRaising("<init>", true);
  ITQThread* t = reinterpret_cast<ITQThread*>(&t);
  EXPECT_EQ(module_->CreateThread(&t, RecordingRoutine, 0), TQ_E_FAIL);
  EXPECT_EQ(t, nullptr);
  EXPECT_FALSE(exceptionOccurred(ee_));
  threads_.SetRaising("<init>", false);
  EXPECT_EQ(Statistics({10, 20}), (std::vector<TQULONG>{created + 1, Statistics({20})[0]}));
  // A ThreadBasic without instance data: status 0, yet no thread.
  const TQULONG alive = Statistics({20})[0];
  nmi::ClassBuilder(kJavaThreadBasicClass, kJavaTQThreadClass).WithoutInstanceData().Define();
  EXPECT_EQ(module_->CreateThread(&t, RecordingRoutine, 0), TQ_S_OK);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(Statistics({20})[0], alive);
  threads_.Define();
}

// The timer daemon of the real event manager runs as one of these Java
// threads: a timer fires through it.
TEST_F(JvThread, EventManagerTimersFireOnAJavaThread) {
  class Callback : public TQObjectImpl<TQQI_STANDARD, ITQEventTimerCallback> {
   public:
    TQSTATUS Execute() override {
      ++fired;
      return TQ_S_OK;
    }
    std::atomic<int> fired{0};
  };
  TQComPtr<ITQEventMgr> mgr;
  ASSERT_EQ(mgrObj_->QueryInterface(IID_ITQEventMgr, mgr.put_void()), TQ_S_OK);
  TQComPtr<Callback> cb(new Callback);
  TQComPtr<ITQEvent> timer;
  ASSERT_EQ(mgr->CreateTimer(0, 1, cb.get(), timer.put()), TQ_S_OK);
  EXPECT_TRUE(Eventually([&] { return cb->fired.load() == 1; }));
  timer.reset();
  cb.reset();
}

// ---- Statistics ---------------------------------------------------------------

TEST_F(JvThread, StatisticsCommand) {
  TQComPtr<ITQThread> t;
  ASSERT_EQ(module_->CreateThread(t.put(), RecordingRoutine, 0), TQ_S_OK);
  // The event daemon and this thread: two created, two alive, the daemon
  // asleep.
  ASSERT_TRUE(Eventually([&] { return Statistics({30})[0] == 1; }));
  EXPECT_EQ(Statistics({10, 20, 30}), (std::vector<TQULONG>{2, 2, 1}));
  EXPECT_EQ(Statistics({30, 10}), (std::vector<TQULONG>{1, 2}));

  using tqtest::Bytes;
  struct Case {
    const char* what;
    Bytes in;
    std::size_t outSize;
    TQSTATUS status;
    Bytes out;
  };
  const Bytes untouched(8, 0xEE);
  const Case cases[] = {
      {"none asked", {0, 0}, 8, TQ_S_OK, untouched},
      {"unknown id stops, earlier values stay",
       {0, 2, 0, 10, 0, 40},
       8,
       TQ_E_FAIL,
       {0, 0, 0, 2, 0xEE, 0xEE, 0xEE, 0xEE}},
      {"ids cut short", {0, 2, 0, 10}, 8, TQ_E_FAIL, untouched},
      {"count cut short", {0}, 8, TQ_E_FAIL, untouched},
      {"empty input", {}, 8, TQ_E_FAIL, untouched},
      {"output too small", {0, 3, 0, 10, 0, 20, 0, 30}, 8, TQ_E_BUFTOOSMALL, untouched},
  };
  for (const Case& c : cases) {
    tqtest::AdminResult r = RunAdmin(c.in, c.outSize);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.outbuf, c.out) << c.what;
  }
  // An output without storage receives nothing; the command succeeds.
  EXPECT_EQ(RunAdmin({0, 1, 0, 20}, 0).status, TQ_S_OK);
  // A missing "inbuf" is the list's status; other commands and kinds go to
  // the base class.
  EXPECT_EQ(RunAdmin({0, 1, 0, 20}, 4, "gencmd", 140, false).status, TQ_E_FAIL);
  EXPECT_EQ(RunAdmin({0, 1, 0, 20}, 4, "speccmd", 140).outbuf, Bytes(4, 0xEE));
  EXPECT_EQ(RunAdmin({0, 1, 0, 20}, 4, "speccmd", 140).status, TQ_S_OK);
  EXPECT_EQ(RunAdmin({0, 1, 0, 20}, 4, "gencmd", 110).status, TQ_S_OK);
  t.reset();
}

// ---- The finalizer queue ----------------------------------------------------

TEST_F(JvThread, FinalizerQueueIsLastInFirstOutAndHolds65535) {
  TQComPtr<ITQJavaFinalizer> f(Finalizer());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->EnqueuePCOM(0), TQ_S_OK);  // ignored
  for (TQULONG k = 1; k <= 65535; ++k) ASSERT_EQ(f->EnqueuePCOM(k), TQ_S_OK) << k;
  EXPECT_EQ(f->EnqueuePCOM(65536), TQ_E_FAIL);
  EXPECT_EQ(Logged(kJvMsgFinalizerFull, TQEVENT_ERROR), 1);
  EXPECT_EQ(f->DequeuePCOM(nullptr), TQ_E_INVALIDARG);
  TQULONG k = 0;
  for (TQULONG want = 65535; want >= 1; --want) {
    ASSERT_EQ(f->DequeuePCOM(&k), TQ_S_OK);
    ASSERT_EQ(k, want);
  }
  // Empty again (the 0 was never queued): a waiter gets the next key.
  std::thread waiter([&] { EXPECT_EQ(f->DequeuePCOM(&k), TQ_S_OK); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f->EnqueuePCOM(42), TQ_S_OK);
  waiter.join();
  EXPECT_EQ(k, 42u);
}

// The module's event-log client, through the natives of ModuleThreadELC.
TEST_F(JvThread, EventLogClientNatives) {
  TQComPtr<ITQEventLogClient> elc;
  ASSERT_EQ(module_->QueryInterface(IID_ITQEventLogClient, elc.put_void()), TQ_S_OK);
  HCOM* self = tqtest::NewCOM(elc.get(), kJavaModuleThreadELCClass);
  TQComPtr<tqtest::CaptureLog> other(new tqtest::CaptureLog);
  HCOM* otherHandle = tqtest::NewCOM(other->AsObject());
  HCOM* notALog = tqtest::NewCOM(ctx_->AsObject());
  auto set = [&](HCOM* o) {
    return static_cast<TQSTATUS>(
        execute_java_dynamic_method(ee_, self, "setObjectnative", "(Lcom/zivezevivi/types/COM;)I", o));
  };
  auto get = [&] {
    return reinterpret_cast<HCOM*>(
        execute_java_dynamic_method(ee_, self, "getObjectnative", "()Lcom/zivezevivi/types/COM;"));
  };
  // The log from the context first.
  HCOM* h = get();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(tqtest::PUnkTarget(h), static_cast<IUnknown*>(log_->AsObject()));
  EXPECT_EQ(set(otherHandle), TQ_S_OK);
  HCOM* h2 = get();
  ASSERT_NE(h2, nullptr);
  EXPECT_EQ(tqtest::PUnkTarget(h2), static_cast<IUnknown*>(other->AsObject()));
  // Not an event log: refused, the log stays.
  EXPECT_EQ(set(notALog), TQ_E_NOINTERFACE);
  TQComPtr<ITQObject> held;
  EXPECT_EQ(elc->GetObject(held.put()), TQ_S_OK);
  EXPECT_EQ(held.get(), other->AsObject());
  held.reset();
  EXPECT_EQ(elc->GetObject(nullptr), TQ_E_POINTER);
  // Null clears it.
  EXPECT_EQ(set(nullptr), TQ_S_OK);
  EXPECT_EQ(get(), nullptr);
  // A receiver without a client calls nothing.
  HCOM* empty = tqtest::NewCOM(nullptr, kJavaModuleThreadELCClass);
  EXPECT_EQ(
      execute_java_dynamic_method(ee_, empty, "setObjectnative", "(Lcom/zivezevivi/types/COM;)I", otherHandle), 0);
  EXPECT_FALSE(exceptionOccurred(ee_));
  for (HCOM* x : {self, otherHandle, notALog, h, h2}) {
    TQComPtr<IUnknown> slot(static_cast<IUnknown*>(nmi::SlotClear(&unhand(x)->pUnk)));
  }
}

// ---- The finalizer thread ---------------------------------------------------

// A native class implemented by a Java object.
class JavaImplemented final : public TQObjectImpl<TQQI_ARG, ITQObject, ITQJavaWrapper>, public TQJavaWrapper {
 public:
  JavaImplemented(ITQJavaFinalizer* finalizer, const char* javaClass) : TQJavaWrapper(finalizer) {
    SetJavaImpl(javaClass, AsObject());
  }
  TQSTATUS GetJavaHandle(void** out) override { return TQJavaWrapper::GetJavaHandle(out); }
};

// One finalizer thread serves the process, so this one test drives it.
TEST_F(JvThread, FinalizerThreadRemovesEveryQueuedObject) {
  tqtest::RecordingCreator creator;
  ASSERT_NE(nmi::DefineClass("com/zivezevivi/test/Impl", kTQJavaCOMClass, sizeof(Classcom_zivezevivi_types_COM)),
            nullptr);
  TQJavaWrapper::FindCreator();
  // Before the module is made: nothing to start.
  Hjava_lang_Object* bare = nmi::NewObject(kJavaModuleThreadClass);
  auto start = [&](Hjava_lang_Object* o) {
    return static_cast<TQSTATUS>(execute_java_dynamic_method(ee_, o, "startJavaFinalizer", "()I"));
  };
  EXPECT_EQ(start(bare), TQ_E_FAIL);
  const std::size_t objects = threads_.Objects();
  // Racing starts make one thread.
  std::vector<std::thread> starters;
  std::atomic<int> zero{0};
  for (int i = 0; i < 4; ++i) {
    starters.emplace_back([&] {
      if (static_cast<TQSTATUS>(execute_java_dynamic_method(EE(), javaModule_, "startJavaFinalizer", "()I")) ==
          TQ_S_OK) {
        ++zero;
      }
    });
  }
  for (auto& s : starters) s.join();
  EXPECT_EQ(zero.load(), 4);
  EXPECT_EQ(start(javaModule_), TQ_S_OK);
  EXPECT_EQ(start(bare), TQ_S_OK);
  EXPECT_EQ(threads_.Objects(), objects + 1);

  TQComPtr<ITQJavaFinalizer> f(Finalizer());
  ASSERT_TRUE(f);
  // Eight engine threads queue keys at once.
  std::vector<std::thread> producers;
  std::set<std::int32_t> queued;
  std::mutex qmu;
  for (int p = 0; p < 8; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 250; ++i) {
        const std::int32_t key = 100000 + p * 1000 + i;
        {
          std::lock_guard<std::mutex> g(qmu);
          queued.insert(key);
        }
        EXPECT_EQ(f->EnqueuePCOM(static_cast<TQULONG>(key)), TQ_S_OK);
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(Eventually([&] { return creator.removes().size() == 2000; }));
  std::vector<std::int32_t> removed = creator.removes();
  EXPECT_EQ(std::set<std::int32_t>(removed.begin(), removed.end()), queued);

  // A raising removeObject is logged and skipped; the thread goes on.
  creator.SetRemoveRaises(true);
  EXPECT_EQ(f->EnqueuePCOM(7), TQ_S_OK);
  ASSERT_TRUE(Eventually([&] { return Logged(kJvMsgRemoveRaised, TQEVENT_WARNING) == 1; }));
  creator.SetRemoveRaises(false);
  EXPECT_EQ(f->EnqueuePCOM(8), TQ_S_OK);
  ASSERT_TRUE(Eventually([&] { return creator.removes().back() == 8; }));
  EXPECT_EQ(Logged(kJvMsgFinalizerEnds, TQEVENT_ERROR), 0);

  // A Java-implemented object destroyed on an engine thread: its Java object
  // is removed under the key Creator received.
  TQComPtr<JavaImplemented> obj(new JavaImplemented(f.get(), "com.zivezevivi.test.Impl"));
  ASSERT_EQ(creator.adds().size(), 1u);
  const std::int32_t key = creator.adds()[0].key;
  OnOtherThread([&] { obj.reset(); });
  ASSERT_TRUE(Eventually([&] { return creator.removes().back() == key; }));
  EXPECT_EQ(nmi::HandleGet(key, nmi::HandleKind::JavaObject), nullptr);  // the key is given back
}

}  // namespace
