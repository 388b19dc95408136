// The thread module library: the thread module, its thread objects, the
// thread-private data object and the module's administration.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "portrt.h"
#include "tqadmin.h"
#include "tqbuffer.h"
#include "tqbytes.h"
#include "tqcontext.h"
#include "tqeventlog.h"
#include "tqlockguard.h"
#include "tqmodlib.h"
#include "tqmsg.h"
#include "tqthread.h"
#include "tqvallist.h"
#include "threadmodbase.h"

namespace {

// Messages of the "tqthread" database.
constexpr TQULONG MSG_RUNTIME_REFUSED = 0x80050001u;
constexpr TQULONG MSG_CREATE_FAILED = 0x80050002u;
constexpr TQULONG MSG_NO_THREAD_OBJECT = 0x80050003u;
constexpr TQULONG MSG_SLEEP_NO_THREAD = 0x80050004u;
constexpr TQULONG MSG_NO_START_ROUTINE = 0x80050007u;

constexpr PRUint32 kStackSize = 0x80000;  // 512 KB

class TQModuleThread;

class TQThread : public TQObjectImpl<TQQI_ALT, ITQThread> {
 public:
  TQThread(TQModuleThread* module, TQThreadStartFn start, std::uintptr_t arg);
  ~TQThread() override;

  TQSTATUS Suspend() override;
  TQSTATUS Resume() override { return Wakeup(0); }
  TQSTATUS Wakeup(TQULONG value) override;
  TQSTATUS Kill() override {
    TQLockGuard hold(*lock_);
    runtime_ = nullptr;
    return TQ_S_OK;
  }
  TQSTATUS Join(TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS State(TQULONG* out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = 0;
    return TQ_E_FAIL;
  }
  TQSTATUS GetPriority(TQULONG* out) override { return TQSetOut(out, priority_.load(), TQ_E_INVALIDARG); }
  TQSTATUS SetPriority(TQULONG p) override {
    if (p > TQTHREAD_PRIORITY_MAX) return TQ_E_FAIL;
    {
      TQLockGuard hold(*lock_);
      if (runtime_ != nullptr) PR_SetThreadPriority(runtime_, PRThreadPriority(p / 32));
    }
    priority_ = p;
    return TQ_S_OK;
  }
  TQSTATUS YieldCPU() override {
    PR_Sleep(PR_INTERVAL_NO_WAIT);
    return TQ_S_OK;
  }

  // Stores the runtime thread that runs this object.
  TQSTATUS Init(PRThread* runtime) {
    TQLockGuard hold(*lock_);
    runtime_ = runtime;
    return TQ_S_OK;
  }
  // Runs the thread body in the calling thread, without the final release.
  TQSTATUS Execute(TQULONG* result);
  // The runtime thread's priority level (tests and administration).
  PRThread* Runtime() {
    TQLockGuard hold(*lock_);
    return runtime_;
  }

  TQSTATUS SleepHere(TQULONG seconds, TQULONG* wakeValue);
  TQModuleThread* Module() const { return module_.get(); }
  TQThreadStartFn Start() const { return start_; }

 private:
  TQComPtr<TQModuleThread> module_;
  TQThreadStartFn start_;
  std::uintptr_t arg_;
  PRThread* runtime_ TQ_GUARDED_BY(lock_) = nullptr;
  PRLock* lock_;
  PRCondVar* cond_;
  int signalled_ TQ_GUARDED_BY(lock_) = 0;
  TQULONG wake_value_ TQ_GUARDED_BY(lock_) = 0;
  std::atomic<TQULONG> priority_{0};
};

class TQThreadPrivateData : public TQObjectImpl<TQQI_ALT, ITQThreadPrivateData> {
 public:
  explicit TQThreadPrivateData(ITQObject* module) : module_(TQComPtr<ITQObject>::share(module)) {
    TQModuleLockInc();
  }
  ~TQThreadPrivateData() override {
    module_.reset();
    TQModuleLockDec();
  }
  TQSTATUS NewThreadPrivateIndex(TQULONG* index) override { return TQNewThreadPrivateIndex(index); }
  TQSTATUS SetThreadPrivate(TQULONG index, ITQObject* object) override {
    return TQSetThreadPrivate(index, object);
  }
  TQSTATUS GetThreadPrivate(TQULONG index, ITQObject** out) override { return TQGetThreadPrivate(index, out); }

 private:
  TQComPtr<ITQObject> module_;
};

class TQModuleThread : public TQModuleThreadBase<TQQI_ALT> {
 public:
  TQModuleThread() { TQModuleLockInc(); }
  ~TQModuleThread() override {
    UninitAll();
    elc_.Detach();
    emc_.Detach();
    (void)log_.Set(nullptr);
    (void)mgr_.Set(nullptr);
    db_.reset();
    SetContext(nullptr);
    TQModuleLockDec();
  }

  TQSTATUS FirstInit(ITQObject* context) override;
  TQSTATUS GetCurrentThread(ITQThread** out) override;
  TQSTATUS Sleep(TQULONG seconds, TQULONG* wakeValue) override;

  TQSTATUS SetEventLog(ITQObject* o) { return log_.Set(o); }
  TQSTATUS GetEventLog(ITQObject** out) { return log_.Get(out, TQ_E_INVALIDARG); }
  TQSTATUS SetEventMgr(ITQObject* o) { return mgr_.Set(o); }
  TQSTATUS GetEventMgr(ITQObject** out) { return mgr_.Get(out, TQ_E_INVALIDARG); }

  void Log(TQULONG id) {
    TQComPtr<ITQEventLog> log(log_.Acquire());
    TQLogMsgEL(log.get(), db_.get(), id, TQEVENT_WARNING, 1, TQ_ARG_END);
  }
  void LogOSFacility() {
    TQComPtr<ITQEventLog> log(log_.Acquire());
    (void)TQLogFacilityMsg(log.get(), db_.get(), pOSFACILITY, TQEVENT_WARNING, 1, nullptr);
  }
  TQULONG Index() const { return index_; }

 protected:
  TQSTATUS RunThread(TQThreadStartFn start, std::uintptr_t arg, ITQThread** out) override;

  TQSTATUS QueryExtra(const GUID& iid, void** out) override {
    if (elc_.Answer(iid, out) == TQ_S_OK) return TQ_S_OK;
    if (emc_.Answer(iid, out) == TQ_S_OK) return TQ_S_OK;
    return AnswerAdmin(iid, out);
  }

 private:
  std::atomic<TQULONG> index_{0};
  TQComPtr<ITQMsgDB> db_;
  TQClientHolder<TQModuleThread, ITQEventLogClient> elc_{this, &TQModuleThread::SetEventLog,
                                                         &TQModuleThread::GetEventLog, TQ_E_INVALIDARG};
  TQClientHolder<TQModuleThread, ITQEventMgrClient> emc_{this, &TQModuleThread::SetEventMgr,
                                                         &TQModuleThread::GetEventMgr, TQ_E_INVALIDARG};
};

// ---------------------------------------------------------------------------
// TQThread

TQThread::TQThread(TQModuleThread* module, TQThreadStartFn start, std::uintptr_t arg)
    : module_(TQComPtr<TQModuleThread>::share(module)),
      start_(start),
      arg_(arg),
      lock_(PR_NewLock()),
      cond_(nullptr) {
  if (lock_ != nullptr) cond_ = PR_NewCondVar(lock_);
  ++module_->created;
  ++module_->alive;
  TQModuleLockInc();
}

TQThread::~TQThread() {
  if (TQComPtr<ITQEventMgr> mgr = module_->AcquireEventMgr()) (void)mgr->ClearEvents(this);
  Kill();
  start_ = nullptr;
  arg_ = 0;
  --module_->alive;
  module_.reset();
  if (cond_ != nullptr) PR_DestroyCondVar(cond_);
  if (lock_ != nullptr) PR_DestroyLock(lock_);
  TQModuleLockDec();
}

TQSTATUS TQThread::Suspend() { return module_->Sleep(TQTHREAD_SLEEP_FOREVER, nullptr); }

TQSTATUS TQThread::Wakeup(TQULONG value) {
  {
    TQComPtr<ITQThread> self;
    if (module_->GetCurrentThread(self.put()) == TQ_S_OK && self.get() == static_cast<ITQThread*>(this)) {
      return TQ_S_OK;  // a thread cannot wake itself
    }
  }
  TQLockGuard hold(*lock_);
  wake_value_ = value;
  if (signalled_ == 0) {
    signalled_ = 1;
    PR_NotifyCondVar(cond_);
  }
  return TQ_S_OK;
}

TQSTATUS TQThread::SleepHere(TQULONG seconds, TQULONG* wakeValue) {
  const bool forever = seconds == TQTHREAD_SLEEP_FOREVER;
  PRIntervalTime start = 0, limit = 0;
  if (!forever) {
    start = PR_IntervalNow();
    // The runtime counts 32-bit milliseconds: longer waits are cut to what it
    // can hold (about 49 days), never wrapped to a short one.
    limit = seconds >= 0xFFFFFFFFu / PR_TicksPerSecond() ? 0xFFFFFFFEu : PR_SecondsToInterval(seconds);
  }
  TQLockGuard hold(*lock_);  // PR_WaitCondVar gives it back while it waits
  while (signalled_ == 0) {
    if (forever) {
      PR_WaitCondVar(cond_, PR_INTERVAL_NO_TIMEOUT);
    } else {
      PRIntervalTime elapsed = PR_IntervalNow() - start;
      if (elapsed >= limit) break;
      PR_WaitCondVar(cond_, limit - elapsed);
    }
  }
  const bool woken = signalled_ != 0;
  signalled_ = 0;
  if (woken && wakeValue != nullptr) *wakeValue = wake_value_;
  wake_value_ = 0;
  return TQ_S_OK;
}

TQSTATUS TQThread::Execute(TQULONG* result) {
  if (result != nullptr) *result = 0;
  if (start_ == nullptr) {
    module_->Log(MSG_NO_START_ROUTINE);
    return TQ_E_FAIL;
  }
  (void)TQSetThreadPrivate(module_->Index(), AsObject());
  (void)Suspend();
  TQULONG r = start_(arg_);
  if (result != nullptr) *result = r;
  (void)TQSetThreadPrivate(module_->Index(), nullptr);
  return TQ_S_OK;
}

// The start function of every thread the module creates; it owns one
// reference on the thread object.
void TQExecThread(void* p) {
  TQComPtr<TQThread> thread(static_cast<TQThread*>(p));
  if (!thread) return;
  if (thread->Start() == nullptr) {
    thread->Module()->Log(MSG_NO_START_ROUTINE);
    return;
  }
  (void)thread->Execute(nullptr);
  // The runtime frees its record once this function returns.
  (void)thread->Kill();
}

// A thread adopted while it ends (by a slot's destructor) has no record to
// keep.
thread_local bool t_adopted_gone = false;

// The objects adopted by the calling thread.  The runtime frees the record of
// a thread it did not start when that thread ends; each object forgets the
// record first, since others may keep the object longer.  Registered after
// the record, so this runs before it is freed.
struct TQAdoptedThreads {
  std::vector<TQComPtr<TQThread>> threads;
  ~TQAdoptedThreads() {
    t_adopted_gone = true;
    std::vector<TQComPtr<TQThread>> all;
    all.swap(threads);
    for (TQComPtr<TQThread>& t : all) {
      (void)t->Kill();
      t.reset();
    }
  }
};
thread_local TQAdoptedThreads t_adopted;

// ---------------------------------------------------------------------------
// TQModuleThread

TQSTATUS TQModuleThread::FirstInit(ITQObject* context) {
  TQComPtr<ITQContext> held(TQGetContext(context));
  if (ITQContext* ctx = held.get()) {
    SetContext(held.detach());
    (void)ctx->SetObject("IID_ITQModuleThread", 0, 0, 0, AsObject(), nullptr, nullptr, 0);
    if (TQComPtr<TQThreadPrivateData> tpd{new (std::nothrow) TQThreadPrivateData(AsObject())}) {
      (void)ctx->SetObject("IID_ITQThreadPrivateData", 0, 0, 0, tpd->AsObject(), nullptr, nullptr, 0);
    }
    if (TQComPtr<ITQMsgDB> db = TQTakeMsgDB(ctx, "tqthread")) db_ = std::move(db);
    (void)TQUseContext(AsObject(), ctx, "IID_ITQEventLog", IID_ITQEventLogClient);
  }
  TQULONG index = 0;
  if (TQNewThreadPrivateIndex(&index) != TQ_S_OK) index = 0;
  index_ = index;
  return TQ_S_OK;
}

// A thread of the portable runtime, whose body waits to be resumed.
TQSTATUS TQModuleThread::RunThread(TQThreadStartFn start, std::uintptr_t arg, ITQThread** out) {
  TQComPtr<TQThread> thread(new (std::nothrow) TQThread(this, start, arg));
  if (!thread) {
    Log(MSG_CREATE_FAILED);
    return TQ_E_FAIL;
  }
  // The caller's reference and the body's: the body's is taken before the
  // new thread can drop it, and goes to that thread once it runs.
  TQComPtr<TQThread> body = thread;
  PRThread* rt = PR_CreateThread(PR_USER_THREAD, TQExecThread, body.get(), PR_PRIORITY_NORMAL, PR_GLOBAL_THREAD,
                                 PR_UNJOINABLE_THREAD, kStackSize);
  if (rt == nullptr) {
    LogOSFacility();
    Log(MSG_RUNTIME_REFUSED);
    body.reset();
    thread.reset();
    Log(MSG_CREATE_FAILED);
    return TQ_E_FAIL;
  }
  (void)body.detach();
  // The body waits in Suspend until somebody resumes it, so the record is
  // still alive here.
  thread->Init(rt);
  *out = thread.detach();
  return TQ_S_OK;
}

TQSTATUS TQModuleThread::GetCurrentThread(ITQThread** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  {
    TQComPtr<ITQObject> obj;
    (void)TQGetThreadPrivate(index_, obj.put());
    if (TQComPtr<ITQThread> t = obj.TryAs<ITQThread>()) {
      *out = t.detach();
      return TQ_S_OK;
    }
  }
  if ((options_.load() & TQTHREAD_OPT_ADOPT) == 0) {
    Log(MSG_NO_THREAD_OBJECT);
    return TQ_E_FAIL;
  }
  TQComPtr<TQThread> thread(new (std::nothrow) TQThread(this, nullptr, 0));
  if (!thread) return TQ_E_OUTOFMEMORY;
  if (!t_adopted_gone) {
    // Without a place in the list the object keeps no record.
    (void)TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
      t_adopted.threads.push_back(thread);
      return thread->Init(PR_GetCurrentThread());
    });
  }
  // The slot's reference is dropped when the runtime thread ends.
  (void)TQSetThreadPrivate(index_, thread->AsObject());
  *out = thread.detach();
  return TQ_S_OK;
}

TQSTATUS TQModuleThread::Sleep(TQULONG seconds, TQULONG* wakeValue) {
  if (wakeValue != nullptr) *wakeValue = 0;
  TQComPtr<ITQThread> self;
  if (GetCurrentThread(self.put()) != TQ_S_OK || !self) {
    Log(MSG_SLEEP_NO_THREAD);
    return TQ_E_FAIL;
  }
  ++sleeping;
  (void)static_cast<TQThread*>(self.get())->SleepHere(seconds, wakeValue);
  --sleeping;
  return TQ_S_OK;
}

using TQThreadCF = TQClassFactory<TQModuleThread>;

}  // namespace

// Builds a thread module into *out, with the construction reference.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQModuleThreadBasic(void** out) {
  return TQCreateModuleObject<TQModuleThread>(out);
}

TQ_MODULE_CLASSES(TQ_MODULE_CLASS(CLSID_TQModuleThread_Basic, TQThreadCF))
