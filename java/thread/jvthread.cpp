// libjvthread: the thread module of an engine that runs inside the Java
// virtual machine.  Every thread it hands out is a thin native object over a
// Java com.zivezevivi.thread.ThreadBasic, which runs the thread; the module
// also keeps the Java finalizer queue, whose one Java thread per process lets
// com.zivezevivi.types.Creator drop the Java objects of destroyed native
// objects.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "jvthread_natives.h"
#include "portrt.h"
#include "tqadmin.h"
#include "tqbytes.h"
#include "tqcontext.h"
#include "tqeventlog.h"
#include "tqjvframe.h"
#include "tqlockguard.h"
#include "tqmsg.h"
#include "tqplainmutex.h"
#include "tqthread.h"
#include "tqvallist.h"
#include "threadmodbase.h"

using HCOM = Hcom_zivezevivi_types_COM;

namespace {

constexpr const char* kRemoveSig = "(I)I";

class JVModuleThread;

// The status of the Java call just made through ee: 0x8024000d when it
// raised (the exception is cleared), else 0.
TQSTATUS ExceptionStatus(execenv* ee) {
  if (ee != nullptr && exceptionOccurred(ee)) {
    exceptionClear(ee);
    return TQ_E_FAIL;
  }
  return TQ_S_OK;
}

void ClearPending(execenv* ee) {
  if (ee != nullptr && exceptionOccurred(ee)) exceptionClear(ee);
}

execenv* Env(execenv* ee) { return ee != nullptr ? ee : EE(); }

// The first field of a Java object of this library's classes.
std::int32_t* FirstField(Hjava_lang_Object* h) {
  if (h == nullptr || h->obj == nullptr) return nullptr;
  return &static_cast<Classcom_zivezevivi_types_COM*>(h->obj)->pUnk;
}

// The slot's reader takes its reference through this callback, under the
// slot's pin, so the object cannot go between the read and the count.
void PinAddRef(void* p) { static_cast<IUnknown*>(p)->AddRef(); }

// Puts `value` (with its reference) into an atomic slot and releases the
// reference the slot held.
template <class T>
void Replace(std::atomic<T*>& slot, T* value) {
  TQComPtr<T> old(slot.exchange(value));
}

// The native object in a Java object's first field, with a reference for the
// caller, or null.
IUnknown* AcquireFirst(Hjava_lang_Object* h) {
  std::int32_t* slot = FirstField(h);
  if (slot == nullptr) return nullptr;
  return static_cast<IUnknown*>(nmi::SlotAcquire(slot, PinAddRef));
}

// ---------------------------------------------------------------------------
// JVThread: an ITQThread over a Java ThreadBasic.

class JVThread final : public TQObjectImpl<TQQI_STANDARD, ITQThread> {
 public:
  JVThread(JVModuleThread* module, TQThreadStartFn start, std::uintptr_t arg);
  ~JVThread() override;

  TQSTATUS Suspend() override { return eeSuspend(nullptr); }
  TQSTATUS Resume() override { return eeResume(nullptr); }
  TQSTATUS Wakeup(TQULONG value) override;
  TQSTATUS Kill() override { return eeKill(nullptr); }
  TQSTATUS Join(TQULONG ms) override { return eeJoin(nullptr, ms); }
  TQSTATUS State(TQULONG* out) override { return eeState(nullptr, out); }
  TQSTATUS GetPriority(TQULONG* out) override;
  TQSTATUS SetPriority(TQULONG p) override;
  TQSTATUS YieldCPU() override;

  // The operations above through a given execution environment (null: the
  // calling thread's).
  TQSTATUS eeKill(execenv* ee);
  TQSTATUS eeJoin(execenv* ee, TQULONG ms);
  TQSTATUS eeResume(execenv* ee) { return CallStatus(ee, "resume"); }
  TQSTATUS eeSuspend(execenv* ee) { return CallStatus(ee, "suspend"); }
  TQSTATUS eeState(execenv* ee, TQULONG* out);

  // Keeps the Java object that runs this thread.
  void SetPeer(Hjava_lang_Object* peer) { peer_.store(peer); }
  Hjava_lang_Object* Peer() const { return peer_.load(); }
  TQThreadStartFn Start() const { return start_; }
  std::uintptr_t Arg() const { return arg_; }
  JVModuleThread* Module() const { return module_.get(); }
  TQULONG WakeValue() const { return wake_.load(); }

 private:
  // The peer when it is live: its handle, its object and the object's first
  // field are all set.
  Hjava_lang_Object* LivePeer() const {
    Hjava_lang_Object* p = peer_.load();
    std::int32_t* slot = FirstField(p);
    return slot != nullptr && nmi::SlotGet(slot) != nullptr ? p : nullptr;
  }
  // Java `()I` method `name` on a live peer; its int dropped.
  TQSTATUS CallStatus(execenv* ee, const char* name) {
    Hjava_lang_Object* p = LivePeer();
    if (p == nullptr) return TQ_E_NOCLASS;
    ee = Env(ee);
    (void)execute_java_dynamic_method(ee, p, name, "()I");
    return ExceptionStatus(ee);
  }

  TQThreadStartFn start_;
  std::uintptr_t arg_;
  std::atomic<Hjava_lang_Object*> peer_{nullptr};
  TQComPtr<JVModuleThread> module_;
  std::atomic<TQULONG> wake_{0};
};

// ---------------------------------------------------------------------------
// JVJavaFinalizer: a last-in first-out queue of 32-bit keys.

class JVJavaFinalizer final : public TQObjectImpl<TQQI_STANDARD, ITQObject, ITQJavaFinalizer> {
 public:
  explicit JVJavaFinalizer(JVModuleThread* module);
  ~JVJavaFinalizer() override;

  TQSTATUS DequeuePCOM(TQULONG* out) override;
  TQSTATUS EnqueuePCOM(TQULONG handle) override;

 private:
  TQComPtr<JVModuleThread> module_;
  TQULONG* entries_ = nullptr;
  TQULONG count_ = 0;
  TQULONG capacity_ = kJvFinalizerInitial;
  PRLock* lock_;
  PRCondVar* cond_ = nullptr;
};

// ---------------------------------------------------------------------------
// The module's clients: an uncounted back pointer to the module.

template <class Client>
class JVModuleClient final : public Client {
 public:
  using Setter = TQSTATUS (JVModuleThread::*)(ITQObject*);
  using Getter = TQSTATUS (JVModuleThread::*)(ITQObject**);
  JVModuleClient(JVModuleThread* module, Setter set, Getter get) : module_(module), set_(set), get_(get) {}
  JVModuleClient(const JVModuleClient&) = delete;
  JVModuleClient& operator=(const JVModuleClient&) = delete;
  virtual ~JVModuleClient() { module_ = nullptr; }

  TQSTATUS QueryInterface(const GUID& iid, void** out) override;
  TQULONG AddRef() override;
  TQULONG Release() override;
  TQSTATUS SetObject(ITQObject* object) override {
    if (module_ == nullptr) return TQ_E_NOCLASS;
    return (module_->*set_)(object);
  }
  TQSTATUS GetObject(ITQObject** out) override {
    if (out == nullptr) return TQ_E_POINTER;
    if (module_ == nullptr) return TQ_E_NOCLASS;
    return (module_->*get_)(out);
  }
  void Detach() { module_ = nullptr; }

 private:
  JVModuleThread* module_;
  Setter set_;
  Getter get_;
};

using JVModuleThreadELC = JVModuleClient<ITQEventLogClient>;
using JVModuleThreadEMC = JVModuleClient<ITQEventMgrClient>;

// ---------------------------------------------------------------------------
// JVModuleThread

class JVModuleThread final : public TQModuleThreadBase<TQQI_STANDARD> {
 public:
  JVModuleThread();
  ~JVModuleThread() override;

  TQSTATUS FirstInit(ITQObject* context) override;
  TQSTATUS GetCurrentThread(ITQThread** out) override;
  TQSTATUS Sleep(TQULONG seconds, TQULONG* woken) override;
  TQSTATUS SetEventLog(ITQObject* o) { return log_.Set(o); }
  TQSTATUS GetEventLog(ITQObject** out) { return log_.Get(out, TQ_E_POINTER); }
  TQSTATUS SetEventMgr(ITQObject* o) { return mgr_.Set(o); }
  TQSTATUS GetEventMgr(ITQObject** out) { return mgr_.Get(out, TQ_E_POINTER); }

  void Log(TQULONG id, TQLONG type) {
    TQComPtr<ITQEventLog> log(log_.Acquire());
    TQLogMsgEL(log.get(), db_.load(), id, type, 1, TQ_ARG_END);
  }
  TQULONG Index() const { return index_.load(); }
  JVJavaFinalizer* Finalizer() const { return finalizer_.load(); }
  // Keeps the finalizer thread; the one it replaces is released outside the
  // lock.
  void KeepFinalizerThread(TQComPtr<ITQThread> t) {
    TQComPtr<ITQThread> old;
    {
      TQLockGuard g(mu_);
      old = std::move(finalizer_thread_);
      finalizer_thread_ = std::move(t);
    }
  }

 protected:
  // Hands out a client face with a reference on the module.
  TQSTATUS QueryExtra(const GUID& iid, void** out) override {
    if (iid == IID_ITQEventLogClient || iid == IID_ITQObjectClient) return TQAnswer<ITQEventLogClient>(elc_, out);
    if (iid == IID_ITQEventMgrClient) return TQAnswer<ITQEventMgrClient>(emc_, out);
    return AnswerAdmin(iid, out);
  }
  TQSTATUS RunThread(TQThreadStartFn start, std::uintptr_t arg, ITQThread** out) override;

 private:
  // Makes a ThreadBasic peer for t with the constructor `sig` ("()" or
  // "(I)"); on success the peer holds t's creation reference.
  Hjava_lang_Object* NewPeer(execenv* ee, JVThread* t, const char* sig, std::int32_t tid, TQSTATUS* st);

  std::atomic<TQULONG> index_{0};
  // Each of these atomic slots holds a reference, swapped in and out
  // through Replace.
  std::atomic<ITQMsgDB*> db_{nullptr};
  std::atomic<JVJavaFinalizer*> finalizer_{nullptr};
  TQComPtr<ITQThread> finalizer_thread_ TQ_GUARDED_BY(mu_);
  TQMutex mu_;
  JVModuleThreadELC* elc_;
  JVModuleThreadEMC* emc_;
};

template <class Client>
TQSTATUS JVModuleClient<Client>::QueryInterface(const GUID& iid, void** out) {
  if (out == nullptr) return TQ_E_POINTER;
  *out = nullptr;
  if (module_ == nullptr) return TQ_E_NOCLASS;
  return module_->QueryInterface(iid, out);
}
// A client face is part of its module and counts on it.
template <class Client>
TQULONG JVModuleClient<Client>::AddRef() {
  return module_ != nullptr ? module_->AddRef() : 0;
}
template <class Client>
TQULONG JVModuleClient<Client>::Release() {
  return module_ != nullptr ? module_->Release() : 0;
}

JVModuleThread::JVModuleThread()
    : elc_(new JVModuleThreadELC(this, &JVModuleThread::SetEventLog, &JVModuleThread::GetEventLog)),
      emc_(new JVModuleThreadEMC(this, &JVModuleThread::SetEventMgr, &JVModuleThread::GetEventMgr)) {}

JVModuleThread::~JVModuleThread() {
  UninitAll();
  KeepFinalizerThread(TQComPtr<ITQThread>());
  Replace(finalizer_, static_cast<JVJavaFinalizer*>(nullptr));
  elc_->Detach();
  delete elc_;
  (void)log_.Set(nullptr);
  emc_->Detach();
  delete emc_;
  (void)mgr_.Set(nullptr);
  Replace(db_, static_cast<ITQMsgDB*>(nullptr));
  SetContext(nullptr);
}

TQSTATUS JVModuleThread::FirstInit(ITQObject* context) {
  ITQContext* ctx = TQGetContext(context);
  SetContext(ctx);
  if (ctx != nullptr) {
    if (TQComPtr<ITQMsgDB> db = TQTakeMsgDB(ctx, "tqthread")) Replace(db_, db.detach());
    (void)TQUseContext(AsObject(), ctx, "IID_ITQEventLog", IID_ITQEventLogClient);
    if (finalizer_.load() == nullptr) {
      if (auto* f = new (std::nothrow) JVJavaFinalizer(this)) {
        (void)ctx->SetObject("IID_ITQJavaFinalizer", 0, 0, 0, f->AsObject(), nullptr, nullptr, 0);
        finalizer_.store(f);
      }
    }
  }
  TQULONG index = 0;
  if (TQNewThreadPrivateIndex(&index) != TQ_S_OK) index = 0;
  index_.store(index);
  return TQ_S_OK;
}

Hjava_lang_Object* JVModuleThread::NewPeer(execenv* ee, JVThread* t, const char* sig, std::int32_t tid,
                                           TQSTATUS* st) {
  *st = TQ_S_OK;
  Hjava_lang_Object* peer = sig[1] == 'I' ? execute_java_constructor(ee, kJavaThreadBasicClass, nullptr, sig, tid)
                                          : execute_java_constructor(ee, kJavaThreadBasicClass, nullptr, sig);
  if (exceptionOccurred(ee)) {
    exceptionClear(ee);
    *st = TQ_E_FAIL;
    return nullptr;
  }
  std::int32_t* slot = FirstField(peer);
  if (slot == nullptr) return nullptr;
  // The creation reference now belongs to the Java object.
  (void)nmi::SlotSet(slot, static_cast<IUnknown*>(static_cast<ITQThread*>(t)));
  t->SetPeer(peer);
  return peer;
}

// A thread of the Java virtual machine: a ThreadBasic peer runs it.
TQSTATUS JVModuleThread::RunThread(TQThreadStartFn start, std::uintptr_t arg, ITQThread** out) {
  TQComPtr<JVThread> t(new (std::nothrow) JVThread(this, start, arg));
  if (!t) return TQ_E_FAIL;
  execenv* ee = EE();
  TQSTATUS st = TQ_S_OK;
  if (NewPeer(ee, t.get(), "()", 0, &st) == nullptr) {
    return st;  // 0 with no thread when the object came back empty
  }
  // The creation reference went to the peer; the caller gets one more.
  t.copy_to(out);
  (void)t.detach();
  return TQ_S_OK;
}

TQSTATUS JVModuleThread::GetCurrentThread(ITQThread** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  execenv* ee = EE();
  ClearPending(ee);
  const auto tid = static_cast<std::int32_t>(::syscall(SYS_gettid));
  if (tid == 0) return TQ_E_NOCLASS;
  {
    TQComPtr<ITQObject> obj;
    (void)TQGetThreadPrivate(index_.load(), obj.put());
    if (TQComPtr<ITQThread> t = obj.TryAs<ITQThread>()) {
      *out = t.detach();
      return TQ_S_OK;
    }
  }
  if ((options_.load() & TQTHREAD_OPT_ADOPT) == 0) {
    Log(kJvMsgUnknownThread, TQEVENT_WARNING);
    return TQ_E_NOCLASS;
  }
  TQComPtr<JVThread> t(new (std::nothrow) JVThread(this, nullptr, 0));
  if (!t) return TQ_E_OUTOFMEMORY;
  TQSTATUS st = TQ_S_OK;
  if (NewPeer(ee, t.get(), "(I)", tid, &st) == nullptr) return st != TQ_S_OK ? st : TQ_E_OUTOFMEMORY;
  (void)TQSetThreadPrivate(index_.load(), t->AsObject());
  // The creation reference went to the peer; the caller gets one more.
  t.copy_to(out);
  (void)t.detach();
  return TQ_S_OK;
}

TQSTATUS JVModuleThread::Sleep(TQULONG seconds, TQULONG* woken) {
  if (woken != nullptr) *woken = 0;
  TQComPtr<ITQThread> cur;
  TQSTATUS st = GetCurrentThread(cur.put());
  if (st != TQ_S_OK) {
    Log(kJvMsgSleepNoCurrent, TQEVENT_WARNING);
    return st;
  }
  if (!cur) {
    Log(kJvMsgSleepNoThread, TQEVENT_WARNING);
    return TQ_E_NOCLASS;
  }
  auto* t = static_cast<JVThread*>(cur.get());
  ++sleeping;
  Hjava_lang_Object* peer = t->Peer();
  if (peer == nullptr || peer->obj == nullptr) {
    st = TQ_E_NOCLASS;
  } else {
    // Milliseconds in 32 bits: a longer time is cut to the longest one, never
    // wrapped to a short one.
    const std::uint64_t ms64 = static_cast<std::uint64_t>(seconds) * 1000u;
    const TQULONG ms = ms64 > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<TQULONG>(ms64);
    execenv* ee = EE();
    const auto r = static_cast<std::int32_t>(
        execute_java_dynamic_method(ee, peer, "sleep", "(I)I", static_cast<std::int32_t>(ms)));
    st = ExceptionStatus(ee);
    if (st == TQ_S_OK && r != 0 && woken != nullptr) *woken = t->WakeValue();
  }
  cur.reset();
  --sleeping;
  return st;
}

// ---------------------------------------------------------------------------
// JVThread

JVThread::JVThread(JVModuleThread* module, TQThreadStartFn start, std::uintptr_t arg)
    : start_(start), arg_(arg), module_(TQComPtr<JVModuleThread>::share(module)) {
  ++module_->created;
  ++module_->alive;
}

JVThread::~JVThread() {
  if (TQComPtr<ITQEventMgr> mgr = module_->AcquireEventMgr()) (void)mgr->ClearEvents(this);
  start_ = nullptr;
  arg_ = 0;
  if (Hjava_lang_Object* p = peer_.exchange(nullptr)) {
    execenv* ee = EE();
    (void)execute_java_dynamic_method(ee, p, "destroy", "()V");
    ClearPending(ee);
  }
  TQComPtr<JVModuleThread> m = std::move(module_);
  --m->alive;
}

TQSTATUS JVThread::Wakeup(TQULONG value) {
  if (!module_) return TQ_E_NOCLASS;
  TQComPtr<ITQThread> cur;
  if (module_->GetCurrentThread(cur.put()) == TQ_S_OK && cur.get() == static_cast<ITQThread*>(this)) {
    return TQ_S_OK;  // a thread does not wake itself
  }
  TQSTATUS st = TQ_E_NOCLASS;
  if (Hjava_lang_Object* p = LivePeer()) {
    wake_.store(value);
    execenv* ee = EE();
    (void)execute_java_dynamic_method(ee, p, "wakeup", "(I)I", static_cast<std::int32_t>(value));
    st = ExceptionStatus(ee);
  }
  return st;
}

TQSTATUS JVThread::eeKill(execenv* ee) {
  Hjava_lang_Object* p = LivePeer();
  if (p == nullptr) {
    peer_.store(nullptr);
    return TQ_S_OK;
  }
  ee = Env(ee);
  (void)execute_java_dynamic_method(ee, p, "kill", "()I");
  return ExceptionStatus(ee);
}

TQSTATUS JVThread::eeJoin(execenv* ee, TQULONG ms) {
  Hjava_lang_Object* p = LivePeer();
  if (p == nullptr) return TQ_E_NOCLASS;
  ee = Env(ee);
  (void)execute_java_dynamic_method(ee, p, "join", "(I)I", static_cast<std::int32_t>(ms));
  return ExceptionStatus(ee);
}

TQSTATUS JVThread::eeState(execenv* ee, TQULONG* out) {
  if (out == nullptr) return TQ_E_POINTER;
  *out = 0;
  Hjava_lang_Object* p = LivePeer();
  if (p == nullptr) return TQ_E_NOCLASS;
  ee = Env(ee);
  const auto s = static_cast<std::int32_t>(execute_java_dynamic_method(ee, p, "State", "()I"));
  TQSTATUS st = ExceptionStatus(ee);
  if (st == TQ_S_OK) *out = static_cast<TQULONG>(s);
  return st;
}

TQSTATUS JVThread::GetPriority(TQULONG* out) {
  if (out == nullptr) return TQ_E_POINTER;
  *out = 0;
  Hjava_lang_Object* p = LivePeer();
  if (p == nullptr) return TQ_E_NOCLASS;
  execenv* ee = EE();
  const auto v = static_cast<std::int32_t>(execute_java_dynamic_method(ee, p, "getPriority", "()I"));
  TQSTATUS st = ExceptionStatus(ee);
  if (st == TQ_S_OK) *out = static_cast<TQULONG>(v);
  return st;
}

TQSTATUS JVThread::SetPriority(TQULONG priority) {
  if (priority > 10) return TQ_E_POINTER;
  Hjava_lang_Object* p = LivePeer();
  if (p == nullptr) return TQ_E_NOCLASS;
  execenv* ee = EE();
  (void)execute_java_dynamic_method(ee, p, "setPriority", "(I)I", static_cast<std::int32_t>(priority));
  return ExceptionStatus(ee);
}

TQSTATUS JVThread::YieldCPU() {
  Hjava_lang_Object* p = LivePeer();
  if (p == nullptr) return TQ_E_FAIL;
  execenv* ee = EE();
  const auto r = static_cast<std::int32_t>(execute_java_dynamic_method(ee, p, "yieldCPU", "()I"));
  TQSTATUS st = ExceptionStatus(ee);
  return st != TQ_S_OK ? st : static_cast<TQSTATUS>(r);
}

// ---------------------------------------------------------------------------
// JVJavaFinalizer

JVJavaFinalizer::JVJavaFinalizer(JVModuleThread* module)
    : module_(TQComPtr<JVModuleThread>::share(module)), lock_(PR_NewLock()) {
  if (lock_ != nullptr) cond_ = PR_NewCondVar(lock_);
}

JVJavaFinalizer::~JVJavaFinalizer() {
  delete[] entries_;
  if (cond_ != nullptr) PR_DestroyCondVar(cond_);
  if (lock_ != nullptr) PR_DestroyLock(lock_);
}

TQSTATUS JVJavaFinalizer::EnqueuePCOM(TQULONG handle) {
  if (handle == 0) return TQ_S_OK;
  if (lock_ == nullptr || cond_ == nullptr) return TQ_E_FAIL;
  bool full = false;
  TQSTATUS st = TQ_S_OK;
  TQLockGuard hold(*lock_);
  if (entries_ == nullptr) entries_ = new (std::nothrow) TQULONG[capacity_]();
  if (entries_ == nullptr) {
    st = TQ_E_OUTOFMEMORY;
  } else if (count_ + 1 < capacity_) {
    entries_[count_++] = handle;
  } else if (capacity_ * 2 <= kJvFinalizerMax) {
    auto* grown = new (std::nothrow) TQULONG[capacity_ * 2]();
    if (grown == nullptr) {
      st = TQ_E_OUTOFMEMORY;
    } else {
      std::memcpy(grown, entries_, count_ * sizeof(TQULONG));
      delete[] entries_;
      entries_ = grown;
      capacity_ *= 2;
      entries_[count_++] = handle;
    }
  } else {
    full = true;
    st = TQ_E_FAIL;
  }
  if (st == TQ_S_OK && PR_NotifyCondVar(cond_) != PR_SUCCESS) st = TQ_E_FAIL;
  hold.Unlock();
  if (full) module_->Log(kJvMsgFinalizerFull, TQEVENT_ERROR);
  return st;
}

TQSTATUS JVJavaFinalizer::DequeuePCOM(TQULONG* out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = 0;
  if (lock_ == nullptr || cond_ == nullptr) return TQ_E_FAIL;
  TQLockGuard hold(*lock_);
  while (count_ == 0) (void)PR_WaitCondVar(cond_, PR_INTERVAL_NO_TIMEOUT);
  *out = entries_[--count_];
  return TQ_S_OK;
}

// The finalizer thread: takes each key off the queue (newest first) and has
// Creator drop the Java object kept under it.  A removeObject that raises is
// logged and skipped; only a failing dequeue ends the thread.
TQULONG JVJavaFinalizerStart(std::uintptr_t arg) {
  auto* module = reinterpret_cast<JVModuleThread*>(arg);
  if (module == nullptr) return TQ_E_FAIL;
  execenv* ee = EE();
  ClassClass* creator = FindClass(ee, kTQJavaCreatorClass, 1);
  ClearPending(ee);
  if (creator == nullptr) {
    module->Log(kJvMsgNoCreator, TQEVENT_WARNING);
    return TQ_E_FAIL;
  }
  JVJavaFinalizer* queue = module->Finalizer();
  if (queue == nullptr) {
    module->Log(kJvMsgFinalizerEnds, TQEVENT_ERROR);
    return TQ_E_FAIL;
  }
  for (;;) {
    TQULONG key = 0;
    TQSTATUS st = queue->DequeuePCOM(&key);
    if (st != TQ_S_OK) {
      module->Log(kJvMsgFinalizerEnds, TQEVENT_ERROR);
      return st;
    }
    (void)execute_java_static_method(ee, creator, "removeObject", kRemoveSig, static_cast<std::int32_t>(key));
    if (exceptionOccurred(ee)) {
      exceptionClear(ee);
      // Creator may still hold the object under this key, so the key stays
      // taken.
      module->Log(kJvMsgRemoveRaised, TQEVENT_WARNING);
      continue;
    }
    (void)nmi::HandleDrop(static_cast<std::int32_t>(key), nmi::HandleKind::JavaObject);
  }
}

// The module in a ModuleThread object's first field, with a reference.
TQComPtr<JVModuleThread> TakeModule(Hjava_lang_Object* self) {
  TQComPtr<IUnknown> p(AcquireFirst(self));
  if (!p) return TQComPtr<JVModuleThread>();
  auto* m = dynamic_cast<JVModuleThread*>(static_cast<ITQModuleThread*>(p.get()));
  if (m == nullptr) return TQComPtr<JVModuleThread>();
  (void)p.detach();
  return TQComPtr<JVModuleThread>(m);
}

TQMutex g_init_core_mu;
// Whether the finalizer thread was started (one serves the process).
std::atomic<bool> g_finalizer_started{false};

}  // namespace

// ---- com.zivezevivi.thread.ModuleThread ------------------------------------

TQJV_NATIVE(void) com_zivezevivi_thread_ModuleThread_initCoreInt(Hcom_zivezevivi_thread_ModuleThread* self) {
  std::int32_t* slot = FirstField(self);
  // Without an object to keep it, no module is made.
  if (slot == nullptr) return;
  TQLockGuard g(g_init_core_mu);
  if (nmi::SlotGet(slot) != nullptr) return;
  auto* m = new (std::nothrow) JVModuleThread();
  if (m == nullptr) return;
  (void)nmi::SlotSet(slot, static_cast<IUnknown*>(static_cast<ITQModuleThread*>(m)));
}

TQJV_NATIVE(std::int32_t)
com_zivezevivi_thread_ModuleThread_startJavaFinalizer(Hcom_zivezevivi_thread_ModuleThread* self) {
  if (self == nullptr || self->obj == nullptr) {
    return g_finalizer_started.load() ? 0 : static_cast<std::int32_t>(TQ_E_FAIL);
  }
  // The flag is claimed before anything starts, so racing calls start one
  // thread; it is given back when the start fails.
  if (g_finalizer_started.exchange(true)) return 0;
  TQComPtr<JVModuleThread> m = TakeModule(self);
  if (!m) {
    g_finalizer_started.store(false);
    return static_cast<std::int32_t>(TQ_E_FAIL);
  }
  TQComPtr<ITQThread> t;
  TQSTATUS st = m->CreateThread(t.put(), JVJavaFinalizerStart, reinterpret_cast<std::uintptr_t>(m.get()));
  if (st != TQ_S_OK || !t) {
    g_finalizer_started.store(false);
    return static_cast<std::int32_t>(TQ_E_FAIL);
  }
  (void)t->Resume();
  m->KeepFinalizerThread(std::move(t));
  return 0;
}

// ---- com.zivezevivi.thread.ThreadBasic -------------------------------------

TQJV_NATIVE(void) com_zivezevivi_thread_ThreadBasic_run(Hcom_zivezevivi_thread_ThreadBasic* self) {
  TQComPtr<IUnknown> p(AcquireFirst(self));
  if (!p) return;
  auto* t = dynamic_cast<JVThread*>(static_cast<ITQThread*>(p.get()));
  if (t == nullptr) return;
  JVModuleThread* m = t->Module();
  if (t->Start() != nullptr) {
    ClearPending(EE());
    (void)TQSetThreadPrivate(m->Index(), t->AsObject());
    (void)t->Start()(t->Arg());
    (void)TQSetThreadPrivate(m->Index(), nullptr);
  } else {
    m->Log(kJvMsgNoStartRoutine, TQEVENT_WARNING);
  }
}

// ---- com.zivezevivi.thread.TQThread ----------------------------------------

using HThread = Hcom_zivezevivi_thread_TQThread;

TQJV_NATIVE(std::int32_t) com_zivezevivi_thread_TQThread_suspendnative(HThread* self) {
  return tqjv::Status<ITQThread>(self, [](ITQThread* t) { return t->Suspend(); });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_thread_TQThread_resumenative(HThread* self) {
  return tqjv::Status<ITQThread>(self, [](ITQThread* t) { return t->Resume(); });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_thread_TQThread_wakeupnative(HThread* self, std::int32_t value) {
  return tqjv::Status<ITQThread>(self, [&](ITQThread* t) { return t->Wakeup(static_cast<TQULONG>(value)); });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_thread_TQThread_killnative(HThread* self) {
  return tqjv::Status<ITQThread>(self, [](ITQThread* t) { return t->Kill(); });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_thread_TQThread_joinnative(HThread* self, std::int32_t ms) {
  return tqjv::Status<ITQThread>(self, [&](ITQThread* t) { return t->Join(static_cast<TQULONG>(ms)); });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_thread_TQThread_statenative(HThread* self) {
  return tqjv::Number<ITQThread>(self, [](ITQThread* t) {
    TQULONG s = 0;
    return t->State(&s) == TQ_S_OK ? s : 0;
  });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_thread_TQThread_getPrioritynative(HThread* self) {
  return tqjv::Number<ITQThread>(self, [](ITQThread* t) {
    TQULONG p = 0;
    return t->GetPriority(&p) == TQ_S_OK ? p : 0;
  });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_thread_TQThread_setPrioritynative(HThread* self, std::int32_t p) {
  return tqjv::Status<ITQThread>(self, [&](ITQThread* t) { return t->SetPriority(static_cast<TQULONG>(p)); });
}

TQJV_NATIVE(void) com_zivezevivi_thread_TQThread_yieldCPUnative(HThread* self) {
  tqjv::Call<ITQThread>(self, [](ITQThread* t) { (void)t->YieldCPU(); });
}

// ---- com.zivezevivi.thread.ModuleThreadELC ---------------------------------

using HELC = Hcom_zivezevivi_thread_ModuleThreadELC;

TQJV_NATIVE(std::int32_t) com_zivezevivi_thread_ModuleThreadELC_setObjectnative(HELC* self, HCOM* object) {
  return tqjv::Status<ITQObjectClient>(self, [&](ITQObjectClient* c) {
    tqjv::Ref<ITQObject> o = tqjv::Take<ITQObject>(object);
    return c->SetObject(o.get());
  });
}

TQJV_NATIVE(HCOM*) com_zivezevivi_thread_ModuleThreadELC_getObjectnative(HELC* self) {
  tqjv::Ref<ITQObjectClient> c = tqjv::Take<ITQObjectClient>(self);
  if (!c) return nullptr;
  tqjv::Ref<ITQObject> o;
  if (c->GetObject(o.put()) != TQ_S_OK || !o) return nullptr;
  return TQJavaConstructorCOM(kTQJavaCOMClass, o.get());
}

TQJV_DEFINE_STUBS(JVTHREAD_NATIVES)
