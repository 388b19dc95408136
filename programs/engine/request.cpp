// Requests: request objects, new requests run on this engine (waited for or
// on a thread of their own with a completion order), request managers and
// their requests with the sinks told of their end, the internal bean step
// list, the remote request module.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "engine.h"
#include "enginesvc.h"
#include "tqadmin.h"
#include "tqassert.h"
#include "tqbinder.h"
#include "tqclassreg.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqeb.h"
#include "tqebxptr.h"
#include "tqlockguard.h"
#include "tqmodbase.h"
#include "tqnotify.h"
#include "tqobject.h"
#include "tqplainmutex.h"
#include "tqqueue.h"
#include "tqsecurity.h"
#include "tqthread.h"
#include "tqvallist.h"
#include "webreq.h"

namespace {

// Hands out a request's input or output object: TQ_E_NOCLASS when it has none.
TQSTATUS HandHeld(const TQComPtr<ITQObject>& o, ITQObject** out) {
  const TQSTATUS st = TQHandOut(out, o, TQ_E_INVALIDARG);
  return st == TQ_S_OK && !o ? TQ_E_NOCLASS : st;
}

class Request final : public TQObjectImpl<TQQI_STANDARD, ITQRequest> {
 public:
  Request(ITQObject* in, ITQObject* out, const GUID& clsid)
      : in_(TQComPtr<ITQObject>::share(in)), out_(TQComPtr<ITQObject>::share(out)), clsid_(clsid) {}
  TQSTATUS GetInput(ITQObject** out) override { return HandHeld(in_, out); }
  TQSTATUS GetOutput(ITQObject** out) override { return HandHeld(out_, out); }
  TQSTATUS GetComponentGUID(GUID* out) override { return TQSetOut(out, clsid_, TQ_E_INVALIDARG); }

 private:
  TQComPtr<ITQObject> in_;
  TQComPtr<ITQObject> out_;
  GUID clsid_;
};

// Threads started for requests that have not yet ended.  The count is
// changed without the lock; the lock only orders the last decrement's
// notification with a waiter's test.  It lives until the process ends: a
// request thread may still end its request while the process exits.
struct Running {
  TQMutex mu;
  std::condition_variable cv;
  std::atomic<TQULONG> count{0};
};

Running& running() {
  static Running* r = new Running;
  return *r;
}

void running_done() {
  Running& r = running();
  if (r.count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  TQLockGuard g(r.mu);
  r.cv.notify_all();
}

// Request threads are kept: a thread whose request has ended waits a short
// while for the next request of its thread module before it ends, so that a
// busy engine does not start and end a thread per request.  TQEngineWaitIdle
// ends the waiting threads.  The pool lives until the process ends (waiting
// threads may still use it then).
constexpr auto kKeepThread = std::chrono::seconds(2);

// One hand-over between two threads: Give wakes the one thread in Take.
// A futex word, so that neither side spins or yields: a request thread is
// either busy or asleep.
class Handoff {
 public:
  // Waits until given or until `limit` has passed; true when given (and
  // consumed).
  bool TakeFor(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::uint32_t one = 1;
      if (word_.compare_exchange_strong(one, 0, std::memory_order_acquire)) return true;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      (void)syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, 0u, &ts, nullptr, 0u);
    }
  }
  void Take() {
    while (!TakeFor(std::chrono::hours(1))) {
    }
  }
  // Only the word's address is used after the store, so the taker may be
  // gone by the time the wake-up is made.
  void Give() {
    word_.store(1, std::memory_order_release);
    (void)syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0u);
  }

 private:
  std::atomic<std::uint32_t> word_{0};
};

struct Waiting;

struct Pool {
  TQMutex mu;
  std::vector<Waiting*> waiting TQ_GUARDED_BY(mu);  // the most recent last
  TQULONG threads TQ_GUARDED_BY(mu) = 0;            // made and not yet ended
  TQULONG ending TQ_GUARDED_BY(mu) = 0;             // TQEngineWaitIdle calls in progress
  std::condition_variable gone;
};

// A kept thread waiting for its next request.  Whoever hands it a job or
// the end sets that under the pool's lock and then gives `ready` once; a
// job is given after the lock is let go, so that the woken thread does
// not wait for the lock its waker still holds.  The record lives as long as
// its thread.
struct Waiting {
  Waiting(TQMutex& pool_mu, const void* key) : mu(pool_mu), key(key) {}
  // The pool's lock is this record's: the pool holds its own, which the
  // analysis cannot tie to the record's reference to it.
  void In([[maybe_unused]] const Pool* p) const TQ_REQUIRES(p->mu) TQ_ASSERT_CAPABILITY(mu) {
    TQ_ASSERT(&mu == &p->mu);
  }
  // The job given, read by the record's own thread once `ready` was given:
  // the hand-over orders the read after the giver's write, which the
  // analysis does not know.
  std::function<void()>* Given() const TQ_NO_THREAD_SAFETY_ANALYSIS { return job; }

  TQMutex& mu;            // the pool's
  const void* const key;  // the thread module that made the thread, or null
  std::function<void()>* job TQ_GUARDED_BY(mu) = nullptr;
  bool end TQ_GUARDED_BY(mu) = false;
  Handoff ready;
};

Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

struct Start {
  const void* key;
  std::function<void()>* job;
};

TQULONG thread_body(std::uintptr_t arg) {
  auto* start = reinterpret_cast<Start*>(arg);
  const void* key = start->key;
  std::function<void()>* job = start->job;
  delete start;
  Pool& p = pool();
  Waiting me(p.mu, key);
  while (job != nullptr) {
    (*job)();
    delete job;  // what the body holds goes before the request counts as ended
    running_done();
    job = nullptr;
    {
      TQLockGuard g(p.mu);
      if (p.ending != 0) break;
      me.In(&p);
      me.job = nullptr;
      p.waiting.push_back(&me);
    }
    if (!me.ready.TakeFor(kKeepThread)) {
      TQLockGuard hold(p.mu);
      me.In(&p);
      if (me.job == nullptr && !me.end) {
        // Nobody came: the thread ends, out of everyone's reach.
        for (auto it = p.waiting.begin(); it != p.waiting.end(); ++it) {
          if (*it == &me) {
            p.waiting.erase(it);
            break;
          }
        }
        break;
      }
      // Handed over just now: the hand-over follows.
      hold.Unlock();
      me.ready.Take();
    }
    job = me.Given();  // null at the end
  }
  // Taking the lock also waits for an ending call still giving to `me`.
  TQLockGuard g(p.mu);
  --p.threads;
  p.gone.notify_all();
  return 0;
}

// Hands `job` to a waiting thread of `key`; false when none waits.
bool hand_to_waiting(const void* key, std::function<void()>* job) {
  Pool& p = pool();
  Waiting* taker = nullptr;
  {
    TQLockGuard g(p.mu);
    for (auto it = p.waiting.rbegin(); it != p.waiting.rend(); ++it) {
      Waiting* w = *it;
      if (w->key != key) continue;
      p.waiting.erase(std::next(it).base());
      w->In(&p);
      w->job = job;
      taker = w;
      break;
    }
    if (taker == nullptr) {
      ++p.threads;  // the caller makes one
      return false;
    }
  }
  // The taker cannot end before it has this release: its job is set.
  taker->ready.Give();
  return true;
}

void thread_not_made() {
  Pool& p = pool();
  TQLockGuard g(p.mu);
  --p.threads;
  p.gone.notify_all();
}

// The class a request names: a class identifier's text, else a class name
// registered under NameTrans.
TQSTATUS component_class(ITQContext* ctx, const char* name, GUID* clsid) {
  if (name == nullptr || *name == '\0') return TQ_E_INVALIDARG;
  if (TQStringToGUID(name, clsid) == TQ_S_OK) return TQ_S_OK;
  if (ctx == nullptr || std::strlen(name) > 255) return TQ_E_NOCLASS;
  char text[64] = {};
  if (OXNameToGUIDString(ctx, name, text) != TQ_S_OK || text[0] == '\0') return TQ_E_NOCLASS;
  text[sizeof text - 1] = '\0';
  return TQStringToGUID(text, clsid) == TQ_S_OK ? TQ_S_OK : TQ_E_NOCLASS;
}

// The component runs under way, for a shutdown that cannot wait for them to
// name them: each run is a node of a list on its own stack.
struct ListedRun {
  GUID clsid;
  std::chrono::steady_clock::time_point since;
  long thread;
  ListedRun* prev = nullptr;
  ListedRun* next = nullptr;
};

struct RunList {
  TQMutex mu;
  ListedRun* first TQ_GUARDED_BY(mu) = nullptr;
};

// Lives until the process ends: a run may still end while the process exits.
RunList& run_list() {
  static RunList* l = new RunList;
  return *l;
}

class Listed {
 public:
  explicit Listed(const GUID& clsid) {
    thread_local const long tid = long(syscall(SYS_gettid));
    run_.clsid = clsid;
    run_.since = std::chrono::steady_clock::now();
    run_.thread = tid;
    RunList& l = run_list();
    TQLockGuard g(l.mu);
    run_.next = l.first;
    if (l.first != nullptr) l.first->prev = &run_;
    l.first = &run_;
  }
  ~Listed() {
    RunList& l = run_list();
    TQLockGuard g(l.mu);
    if (run_.prev != nullptr) run_.prev->next = run_.next;
    if (run_.next != nullptr) run_.next->prev = run_.prev;
    if (l.first == &run_) l.first = run_.next;
  }
  Listed(const Listed&) = delete;
  Listed& operator=(const Listed&) = delete;

 private:
  ListedRun run_;
};

// Runs the component `clsid` on this engine: bound through the context's
// binder, asked for ITQExec and executed with the two lists and a request
// object naming its class.
TQSTATUS run_component(ITQContext* ctx, const GUID& clsid, ITQObject* in, ITQObject* out) {
  if (ctx == nullptr) return TQ_E_FAIL;
  TQComPtr<ITQBinder> binder;
  TQSTATUS st = TQContextGet(ctx, "IID_ITQBinder", binder.put());
  if (st != TQ_S_OK) return st;
  if (!binder) return TQ_E_FAIL;
  TQComPtr<ITQObject> obj;
  TQComPtr<ITQExec> exec;
  TQComPtr<ITQRequest> request;
  st = binder->Bind(clsid, 0x10000, 0, nullptr, obj.put());
  if (st == TQ_S_OK && !obj) st = TQ_E_NOCLASS;
  if (st == TQ_S_OK) st = obj.As(exec);
  if (st == TQ_S_OK) st = TQEngineCreateRequest(in, out, clsid, request.put());
  if (st == TQ_S_OK) {
    // The component may push principals for its caller; none of them
    // outlives the request on this thread.
    TQComPtr<ITQPrincipalMgr> principals;
    TQComPtr<ITQPrincipal> before;
    if (TQContextGet(ctx, "IID_ITQPrincipalMgr", principals.put()) != TQ_S_OK) principals.reset();
    if (principals) principals->GetPrincipal(before.put());
    const Listed listed(clsid);
    st = exec->Execute(0, in, out, nullptr, 0, 0, 0, ctx, request.get());
    if (principals) tqengine::PopPrincipalsTo(principals.get(), before.get());
  }
  return st;
}

class NewRequestService final : public TQObjectImpl<TQQI_STANDARD, ITQNewRequest> {
 public:
  explicit NewRequestService(ITQContext* ctx) : ctx_(ctx), engines_(ctx) {}  // the context owns this service

  TQSTATUS NewRequest(const char* name, ITQObject* in, ITQObject* out, TQULONG host, TQULONG port,
                      TQULONG flags) override {
    if (name == nullptr) return TQ_E_INVALIDARG;
    if (!tqengine::IsThisEngine(host, port)) {
      return tqengine::RemoteRequest(ctx_, &engines_, name, in, out, host, port, flags, nullptr);
    }
    GUID clsid{};
    TQSTATUS st = component_class(ctx_, name, &clsid);
    if (st != TQ_S_OK) return st;
    return run_component(ctx_, clsid, in, out);
  }

  // A request for a component of this engine named by its class.
  TQSTATUS RunHere(const GUID& clsid, ITQObject* in, ITQObject* out) {
    return run_component(ctx_, clsid, in, out);
  }

  // Runs the request on a thread of its own; the order is done with the
  // request's status when it has ended.
  TQSTATUS NewRequestAsync(const char* name, ITQObject* in, ITQObject* out, TQULONG host, TQULONG port,
                           TQULONG flags, ITQObject** order) override {
    if (order == nullptr) return TQ_E_INVALIDARG;
    *order = nullptr;
    if (name == nullptr) return TQ_E_INVALIDARG;
    if (!tqengine::IsThisEngine(host, port)) {
      return tqengine::RemoteRequest(ctx_, &engines_, name, in, out, host, port, flags, order);
    }
    GUID clsid{};
    TQSTATUS st = component_class(ctx_, name, &clsid);
    if (st != TQ_S_OK) return st;
    ITQContext* ctx = ctx_;
    return tqengine::RunWithOrder(
        ctx, in, out,
        [ctx, clsid](ITQObject* input, ITQObject* output) { return run_component(ctx, clsid, input, output); },
        order);
  }

 private:
  ITQContext* ctx_;
  tqengine::wire::EngineList engines_;  // where requests may be sent
};

// The step list of an internal bean request.
class StepList final : public TQObjectImpl<TQQI_STANDARD, ITQObject> {};

// A request of a request manager.  Dispatch(3) runs a web request (the web
// step list) on the calling thread and every other on another thread:
// the internal bean step list hands the two closures to the XA manager
// ("IID_ITQFPXAMgr"); without a step list the component named by the class
// identifier runs with the two closures as input and output.  At the end
// every sink hears (4 << 16) | state: 3 ended well, 1 otherwise.  The web
// step list runs the web request attached to it.
class RequestAdmin final : public TQObjectImpl<TQQI_STANDARD, ITQRequestAdmin, ITQNotifySource, ITQRequest> {
 public:
  RequestAdmin(ITQContext* ctx, const GUID& clsid, ITQObject* steps, ITQObject* in, ITQObject* out)
      : ctx_(ctx),
        clsid_(clsid),
        steps_(TQComPtr<ITQObject>::share(steps)),
        in_(TQComPtr<ITQObject>::share(in)),
        out_(TQComPtr<ITQObject>::share(out)) {}

  TQSTATUS AttachWebRequest(TQULONG, TQULONG, ITQObject* conn, ITQObject* stream, ITQObject* body) override {
    if (!tqengine::IsHTTPStepList(steps_.get())) return TQ_E_FAIL;
    if (state_.load() != 0) return TQ_E_FAIL;  // before Dispatch only
    conn_ = TQComPtr<ITQObject>::share(conn);
    stream_ = TQComPtr<ITQObject>::share(stream);
    body_ = TQComPtr<ITQObject>::share(body);
    return TQ_S_OK;
  }

  TQSTATUS GetInput(ITQObject** out) override { return HandHeld(in_, out); }
  TQSTATUS GetOutput(ITQObject** out) override { return HandHeld(out_, out); }
  TQSTATUS GetComponentGUID(GUID* out) override { return TQSetOut(out, clsid_, TQ_E_INVALIDARG); }

  TQSTATUS Dispatch(TQULONG mode) override {
    if (mode != 3) return TQ_E_INVALIDARG;
    TQULONG expected = 0;
    if (!state_.compare_exchange_strong(expected, 2)) return TQ_E_FAIL;  // dispatched once
    if (tqengine::IsHTTPStepList(steps_.get())) {
      // A web request runs on the thread that read its frame: the front
      // waits for its answer before it sends the next request on that
      // connection, so a hand-over to another thread would only add a
      // wake-up per request.
      running().count.fetch_add(1, std::memory_order_relaxed);
      TQComPtr<RequestAdmin> self = TQComPtr<RequestAdmin>::share(this);
      Run();
      running_done();
      return TQ_S_OK;
    }
    AddRef();  // the thread's
    TQSTATUS st = tqengine::StartThread(ctx_, [this]() {
      Run();
      Release();
    });
    if (st != TQ_S_OK) {
      state_ = 1;
      Release();
    }
    return st;
  }
  TQSTATUS Complete(TQULONG) override {
    completed_ = true;
    return TQ_S_OK;
  }
  TQSTATUS GetState(TQULONG* state) override { return TQSetOut(state, state_.load(), TQ_E_INVALIDARG); }

  TQSTATUS AddNotify(ITQNotify* sink, TQULONG, TQULONG, std::uintptr_t userData, TQULONG* cookie) override {
    if (sink == nullptr || cookie == nullptr) return TQ_E_INVALIDARG;
    TQLockGuard g(mu_);
    // The lambda runs under this hold, which the analysis does not carry into it.
    return TQGuardAlloc(TQ_E_OUTOFMEMORY, [&]() TQ_NO_THREAD_SAFETY_ANALYSIS {
      sinks_.push_back({++last_cookie_, TQComPtr<ITQNotify>::share(sink), userData});
      *cookie = last_cookie_;
      return TQ_S_OK;
    });
  }
  TQSTATUS DelNotify(TQULONG cookie) override {
    TQComPtr<ITQNotify> gone;
    {
      TQLockGuard g(mu_);
      for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
        if (it->cookie == cookie) {
          gone = std::move(it->sink);
          sinks_.erase(it);
          break;
        }
      }
    }
    if (!gone) return TQ_E_NOCLASS;
    return TQ_S_OK;
  }

 private:
  struct Sink {
    TQULONG cookie;
    TQComPtr<ITQNotify> sink;
    std::uintptr_t user;
  };

  TQSTATUS RunSteps() {
    if (!steps_) return run_component(ctx_, clsid_, in_.get(), out_.get());
    if (tqengine::IsHTTPStepList(steps_.get()))
      return tqengine::RunHTTPSteps(ctx_, stream_.get(), body_.get(), in_.get(), out_.get());
    if (dynamic_cast<StepList*>(steps_.get()) == nullptr) return TQ_E_INVALIDARG;  // not a step list of ours
    TQComPtr<ITQFPXAMgr> xa;
    TQSTATUS st = TQContextGet(ctx_, "IID_ITQFPXAMgr", xa.put());
    if (st == TQ_S_OK && !xa) st = TQ_E_NOCLASS;
    TQComPtr<ITQEBClosure> in;
    TQComPtr<ITQEBClosure> out;
    if (st == TQ_S_OK) st = TQAs(in_.get(), in);
    if (st == TQ_S_OK) st = TQAs(out_.get(), out);
    if (st == TQ_S_OK) st = xa->ReceiveInternalReq(in.get(), out.get());
    return st;
  }

  void Run() {
    TQSTATUS st = RunSteps();
    const TQULONG state = st == TQ_S_OK ? 3 : 1;
    state_ = state;
    std::vector<Sink> told;
    {
      TQLockGuard g(mu_);
      told = sinks_;
    }
    for (Sink& s : told) {
      (void)s.sink->OnNotify(AsObject(), (4u << 16) | state, 0, 0, s.user);
      s.sink.reset();
    }
  }

  ITQContext* ctx_;
  GUID clsid_;
  TQComPtr<ITQObject> steps_;
  TQComPtr<ITQObject> in_;
  TQComPtr<ITQObject> out_;
  TQComPtr<ITQObject> conn_;  // the attached web request
  TQComPtr<ITQObject> stream_;
  TQComPtr<ITQObject> body_;
  std::atomic<TQULONG> state_{0};  // 0 new, 2 running, 3 ended well, 1 ended otherwise
  std::atomic<bool> completed_{false};
  TQMutex mu_;
  std::vector<Sink> sinks_ TQ_GUARDED_BY(mu_);
  TQULONG last_cookie_ TQ_GUARDED_BY(mu_) = 0;
};

class RequestManager final : public TQObjectImpl<TQQI_STANDARD, ITQRequestMgr, ITQModuleReqRemote> {
 public:
  explicit RequestManager(ITQContext* ctx) : ctx_(ctx) {}
  TQSTATUS Init(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS Uninit(ITQObject*) override { return TQ_S_OK; }

  TQSTATUS CreateRequestAdmin(const GUID& clsid, TQULONG, TQULONG, ITQObject* steps, ITQObject* in, ITQObject* out,
                              ITQObject*, TQULONG, TQULONG, ITQObject** result) override {
    return TQNewOut<RequestAdmin>(result, TQ_E_INVALIDARG, TQ_E_OUTOFMEMORY, ctx_, clsid, steps, in, out);
  }

  // This engine's manager for this engine; other engines are not reached.
  TQSTATUS GetRequestMgr(TQULONG host, TQULONG port, ITQObject** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    if (!tqengine::IsThisEngine(host, port)) return TQ_E_NOCLASS;
    return TQAnswer<ITQRequestMgr>(this, out);
  }

 private:
  ITQContext* ctx_;
};

}  // namespace

TQSTATUS TQEngineCreateRequest(ITQObject* in, ITQObject* out, const GUID& clsid, ITQRequest** request) {
  return TQNewOut<Request>(request, TQ_E_INVALIDARG, TQ_E_OUTOFMEMORY, in, out, clsid);
}

TQSTATUS TQEngineWaitIdle(TQULONG seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool idle;
  {
    Running& r = running();
    TQLockGuard g(r.mu);
    while (r.count != 0 && r.mu.WaitUntil(r.cv, deadline) == std::cv_status::no_timeout) {
    }
    idle = r.count == 0;
  }
  // The kept threads end too: when all requests have ended, no thread
  // started for one remains.
  Pool& p = pool();
  TQLockGuard g(p.mu);
  ++p.ending;
  for (Waiting* w : p.waiting) {
    w->In(&p);
    w->end = true;
    w->ready.Give();
  }
  p.waiting.clear();
  while (p.threads != 0 && p.mu.WaitUntil(p.gone, deadline) == std::cv_status::no_timeout) {
  }
  const bool ended = p.threads == 0;
  --p.ending;
  return idle && ended ? TQ_S_OK : TQ_E_FAIL;
}

TQSTATUS TQEngineRunningRequests(char* buffer, TQULONG size, TQULONG* count) {
  if (buffer == nullptr || size == 0) return TQ_E_INVALIDARG;
  std::string text;
  TQULONG n = 0;
  {
    RunList& l = run_list();
    TQLockGuard g(l.mu);
    const auto now = std::chrono::steady_clock::now();
    for (const ListedRun* r = l.first; r != nullptr; r = r->next) {
      char clsid[64] = {};
      (void)TQGUIDToString(r->clsid, clsid, sizeof clsid);
      char line[160];
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - r->since).count();
      std::snprintf(line, sizeof line, "component %s on thread %ld, running for %lld s\n", clsid, r->thread,
                    static_cast<long long>(seconds));
      text += line;
      ++n;
    }
  }
  if (count != nullptr) *count = n;
  const std::size_t k = std::min<std::size_t>(text.size(), size - 1);
  std::memcpy(buffer, text.data(), k);
  buffer[k] = '\0';
  return TQ_S_OK;
}

namespace tqengine {

void PopPrincipalsTo(ITQPrincipalMgr* principals, ITQPrincipal* top) {
  for (int i = 0; i < 4096; ++i) {
    TQComPtr<ITQPrincipal> now;
    if (principals->GetPrincipal(now.put()) != TQ_S_OK || !now) return;
    const bool done = now.get() == top;
    now.reset();
    if (done || principals->SetPrincipal(nullptr) != TQ_S_OK) return;
  }
}

bool IsThisEngine(TQULONG host, TQULONG port) {
  if (host == 0 && port == 0) return true;
  return host == TQGetThisEngineHost() && (port & 0xFFFF) == (TQGetThisEnginePort() & 0xFFFF);
}

TQSTATUS RunWithOrder(ITQContext* ctx, ITQObject* in, ITQObject* out,
                      std::function<TQSTATUS(ITQObject* in, ITQObject* out)> body, ITQObject** order) {
  TQComPtr<TQOrder> done(new (std::nothrow) TQOrder(ctx));
  if (!done) return TQ_E_OUTOFMEMORY;
  TQComPtr<ITQObject> input = TQComPtr<ITQObject>::share(in);
  TQComPtr<ITQObject> output = TQComPtr<ITQObject>::share(out);
  // The thread's references, let go as soon as the body has ended.
  TQSTATUS st = StartThread(ctx, [body = std::move(body), input, output, thread = done]() mutable {
    TQSTATUS result = body(input.get(), output.get());
    input.reset();
    output.reset();
    thread->Done(result);
    thread.reset();
  });
  if (st != TQ_S_OK) return st;
  *order = done.detach();
  return TQ_S_OK;
}

TQSTATUS StartThread(ITQContext* ctx, std::function<void()> body) {
  auto* f = new (std::nothrow) std::function<void()>(std::move(body));
  if (f == nullptr) return TQ_E_OUTOFMEMORY;
  running().count.fetch_add(1, std::memory_order_relaxed);
  TQComPtr<ITQModuleThread> threads;
  if (ctx == nullptr || TQContextGet(ctx, "IID_ITQModuleThread", threads.put()) != TQ_S_OK) threads.reset();
  // A kept thread of the same thread module takes the request, else a new
  // thread is made.
  if (hand_to_waiting(threads.get(), f)) {
    threads.reset();
    return TQ_S_OK;
  }
  auto* start = new (std::nothrow) Start{threads.get(), f};
  if (start == nullptr) {
    threads.reset();
    thread_not_made();
    delete f;
    running_done();
    return TQ_E_OUTOFMEMORY;
  }
  if (threads) {
    TQComPtr<ITQThread> t;
    TQSTATUS st = threads->CreateThread(t.put(), thread_body, reinterpret_cast<std::uintptr_t>(start));
    threads.reset();
    if (st == TQ_S_OK && t) {
      return t->Resume();  // a created thread owns the body from here on
    }
    delete start;
    thread_not_made();
    delete f;
    running_done();
    return st != TQ_S_OK ? st : TQ_E_FAIL;
  }
  try {
    std::thread(thread_body, reinterpret_cast<std::uintptr_t>(start)).detach();
  } catch (const std::exception&) {
    delete start;
    thread_not_made();
    delete f;
    running_done();
    return TQ_E_FAIL;
  }
  return TQ_S_OK;
}

TQSTATUS NewRequestForClass(ITQNewRequest* requests, const GUID& clsid, ITQObject* in, ITQObject* out) {
  if (requests == nullptr) return TQ_E_INVALIDARG;
  if (auto* own = dynamic_cast<NewRequestService*>(requests)) return own->RunHere(clsid, in, out);
  char text[64] = {};
  const TQSTATUS st = TQGUIDToString(clsid, text, sizeof text);
  return st == TQ_S_OK ? requests->NewRequest(text, in, out, 0, 0, 0) : st;
}

ITQObject* NewRequestServiceFor(ITQContext* ctx) {
  auto* s = new (std::nothrow) NewRequestService(ctx);
  return s != nullptr ? s->AsObject() : nullptr;
}

ITQObject* RequestManagerFor(ITQContext* ctx) {
  auto* m = new (std::nothrow) RequestManager(ctx);
  return m != nullptr ? m->AsObject() : nullptr;
}

ITQObject* InternalBeanStepList() {
  auto* s = new (std::nothrow) StepList();
  return s != nullptr ? s->AsObject() : nullptr;
}

}  // namespace tqengine
