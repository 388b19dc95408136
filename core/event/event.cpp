// The event module library: per-thread event bits, broadcast bits, timers
// and alarms, served by one event manager per context and fired by one
// daemon thread.
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <new>
#include <vector>

#include "platform/commonrt/tqcommonrt.h"
#include "tqassert.h"
#include "tqcontext.h"
#include "tqeventlog.h"
#include "tqhash.h"
#include "tqlockguard.h"
#include "tqmodbase.h"
#include "tqmodlib.h"
#include "tqmsg.h"
#include "tqmutex.h"
#include "tqplainmutex.h"
#include "tqthread.h"

namespace {

constexpr TQULONG MSG_NO_THREAD_MODULE_CE = 0x80060001u;
constexpr TQULONG MSG_NO_THREAD_CE = 0x80060002u;
constexpr TQSTATUS TQ_E_EVENT_NOTHREAD = 0x80060003u;
constexpr TQULONG MSG_BITS_EXHAUSTED = 0x80060004u;
constexpr TQULONG MSG_TIMER_EVENT_FAILED = 0x80060005u;
constexpr TQULONG MSG_SET_NO_BROADCAST = 0x80060006u;
constexpr TQSTATUS TQ_E_EVENT_BADARG = 0x80060007u;
constexpr TQULONG MSG_SET_NO_COLLECTION = 0x80060008u;
constexpr TQULONG MSG_NO_THREAD_MODULE_GE = 0x80060009u;
constexpr TQULONG MSG_GET_NO_COLLECTION = 0x8006000au;
constexpr TQULONG MSG_NOT_ADMITTED = 0x8006000bu;
constexpr TQULONG MSG_DUE_ZERO = 0x8006000cu;
constexpr TQULONG MSG_BROADCAST = 0x8006000du;

constexpr TQULONG kStopValue = 0x00008000u;
constexpr TQULONG kIdleSleep = 65535;

// Seconds since the epoch, on the clock the tests can set.
TQLONGLONG now_seconds() { return TQGetWallSeconds(); }

// The bit state of one thread.  Keyed by the address of its thread object
// (no reference).  Counted: the manager's table holds one reference and
// every event of the thread another, so dropping a thread's events never
// frees a collection that a live event still points to.
class TQEventCollection : public TQHashEl, public TQCounted<TQEventCollection> {
 public:
  TQEventCollection(ITQThread* thread, TQULONG admitted)
      : TQHashEl(reinterpret_cast<std::uintptr_t>(thread)), admitted(admitted) {
    pthread_mutex_init(&mutex, nullptr);
  }
  ~TQEventCollection() override { pthread_mutex_destroy(&mutex); }

  pthread_mutex_t mutex;
  TQULONG admitted;
  TQULONG waiting = 0;
  TQULONG pending = 0;
};

// A queued timer: an event that also is a timer, or an alarm.
class TQEventCore;
class TQTimerNode;

// The timers due at one second, in the order they were queued.
struct TQTimerBucket {
  TQTimerNode* head = nullptr;
  TQTimerNode* tail = nullptr;
};

// The state shared by the manager and its daemon thread.  The daemon holds a
// reference of its own, so it never touches freed state, whenever the
// manager goes.
class TQEventCore : public TQCounted<TQEventCore> {
 public:
  TQEventCore() : collections(TQHASH_KEY_NUMBER, 211, 0) {}
  ~TQEventCore() {
    daemon.reset();
    db.reset();
    // Drop the table's references; the table forgets its elements first.
    std::vector<TQEventCollection*> all;
    collections.walkElements([&](TQHashEl* e) {
      all.push_back(static_cast<TQEventCollection*>(e));
      return 0;
    });
    for (TQEventCollection* c : all) {
      collections.remove(c->getKey());
      TQComPtr<TQEventCollection> tableRef(c);
    }
  }
  void Log(TQULONG id, TQLONG type = TQEVENT_WARNING) {
    TQComPtr<ITQEventLog> l(log.Acquire());
    TQLogMsgEL(l.get(), db.get(), id, type, 1, TQ_ARG_END);
  }
  void WakeDaemon(TQULONG value) {
    TQComPtr<ITQThread> d;
    {
      TQLockGuard hold(timer_lock);
      d = daemon;
    }
    if (d) (void)d->Wakeup(value);
  }

  // The calling thread's object from the thread module.
  TQSTATUS CurrentThread(ITQThread** out) {
    *out = nullptr;
    TQComPtr<ITQModuleThread> m(threads.Acquire());
    if (!m) return TQ_S_OK;
    return m->GetCurrentThread(out);
  }

  // The thread's collection with a reference, or null.  With `create`, a
  // missing one is made with the given admitted bits (null without memory).
  TQComPtr<TQEventCollection> FindCollection(ITQThread* thread, bool create, TQULONG admitted, bool* noMemory);

  // Queues a timer by its due time; false (nothing queued) without memory.
  bool InsertTimer(TQTimerNode* t);
  void RemoveTimer(TQTimerNode* t);
  void RunDaemon();
  void Deliver(TQULONG bits);

  TQComPtr<ITQMsgDB> db;
  TQServiceSlot<ITQEventLog> log;
  TQServiceSlot<ITQModuleThread> threads;
  TQHashTable collections;
  tqmutex collections_lock;
  TQMutex timer_lock;
  // The timer queue: one bucket per due second, in ascending order, each a
  // list of its timers in the order they were queued.  Times are whole
  // seconds, so timers share buckets: queuing, unqueuing and taking the head
  // touch only the timer, its neighbours and the bucket, however many wait
  // (a bucket is made only for a second that has none yet).
  std::map<TQLONGLONG, TQTimerBucket> queue TQ_GUARDED_BY(timer_lock);
  // The first timer to fall due, or null.
  TQTimerNode* Head() const TQ_REQUIRES(timer_lock) {
    return queue.empty() ? nullptr : queue.begin()->second.head;
  }
  // Takes a queued timer out of its bucket, and the bucket out of the queue
  // once it is empty.
  void Unlink(TQTimerNode* t) TQ_REQUIRES(timer_lock);
  // A Wakeup(0) has been asked of the daemon since it last computed its
  // sleep time: further changes need no second one, it reads the queue anew.
  bool wake_pending TQ_GUARDED_BY(timer_lock) = false;
  TQComPtr<ITQThread> daemon TQ_GUARDED_BY(timer_lock);
  std::atomic<TQULONG> broadcast{0};  // bits handed to the daemon, not yet delivered
  std::atomic<bool> stop{false};
};

// What events and alarms share: the manager's core they keep alive, the
// library lock, the timer fields and the count that the daemon may take.
class TQTimerNode {
 public:
  explicit TQTimerNode(TQEventCore* core);
  virtual ~TQTimerNode();
  // Takes a reference unless the object is already being destroyed.
  bool TryAddRef() {
    TQULONG n = refs.load();
    while (n != 0) {
      if (refs.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
  }
  // Drops a reference; the last one takes the node off the timer list and
  // destroys it.
  TQULONG ReleaseNode();
  virtual void Fire() = 0;

  std::atomic<TQULONG> refs{1};
  TQULONG flags = 0;
  TQULONG interval = 0;
  TQComPtr<ITQEventTimerCallback> callback;
  TQLONGLONG due = 0;
  // The node's place in the timer queue, guarded by its core's timer lock:
  // the bucket of its due second (null while it is not queued) and its
  // neighbours there.
  TQTimerBucket* bucket TQ_GUARDED_BY(core_->timer_lock) = nullptr;
  TQTimerNode* prev TQ_GUARDED_BY(core_->timer_lock) = nullptr;
  TQTimerNode* next TQ_GUARDED_BY(core_->timer_lock) = nullptr;
  // The core's functions hold their own timer lock, which is the node's when
  // the node is one of that core's (as every node they are given is).
  void QueuedIn([[maybe_unused]] const TQEventCore* core) const TQ_REQUIRES(core->timer_lock)
      TQ_ASSERT_CAPABILITY(core_->timer_lock) {
    TQ_ASSERT(core_.get() == core);
  }

 protected:
  TQComPtr<TQEventCore> core_;
};

TQComPtr<TQEventCollection> TQEventCore::FindCollection(ITQThread* thread, bool create, TQULONG admitted,
                                                        bool* noMemory) {
  if (noMemory != nullptr) *noMemory = false;
  const auto key = reinterpret_cast<std::uintptr_t>(thread);
  TQLockGuard g(collections_lock);
  auto* c = static_cast<TQEventCollection*>(collections.lookup(reinterpret_cast<const void*>(key)));
  if (c == nullptr && create) {
    c = new (std::nothrow) TQEventCollection(thread, admitted);
    if (c == nullptr) {
      if (noMemory != nullptr) *noMemory = true;
      return {};
    }
    collections.insert(c);
  }
  return TQComPtr<TQEventCollection>::share(c);
}

void TQEventCore::Unlink(TQTimerNode* t) {
  t->QueuedIn(this);
  TQTimerBucket* b = t->bucket;
  TQTimerNode* prev = t->prev;
  TQTimerNode* next = t->next;
  if (prev != nullptr) {
    prev->QueuedIn(this);
    prev->next = next;
  } else {
    b->head = next;
  }
  if (next != nullptr) {
    next->QueuedIn(this);
    next->prev = prev;
  } else {
    b->tail = prev;
  }
  t->bucket = nullptr;
  t->prev = nullptr;
  t->next = nullptr;
  if (b->head == nullptr) {
    if (b == &queue.begin()->second) {
      queue.erase(queue.begin());
    } else {
      queue.erase(t->due);
    }
  }
}

bool TQEventCore::InsertTimer(TQTimerNode* t) {
  if (t->due == 0) {
    Log(MSG_DUE_ZERO);
    return true;
  }
  TQComPtr<ITQThread> wake;
  TQLockGuard hold(timer_lock);
  TQTimerBucket* b = nullptr;
  try {
    b = &queue[t->due];
  } catch (const std::bad_alloc&) {
    return false;
  }
  t->QueuedIn(this);
  t->bucket = b;
  t->prev = b->tail;
  t->next = nullptr;
  if (TQTimerNode* last = b->tail; last != nullptr) {
    last->QueuedIn(this);
    last->next = t;
  } else {
    b->head = t;
  }
  b->tail = t;
  // A new head changes the daemon's sleep time.
  if (Head() == t && !wake_pending && daemon) {
    wake_pending = true;
    wake = daemon;
  }
  hold.Unlock();
  if (wake) (void)wake->Wakeup(0);
  return true;
}

void TQEventCore::RemoveTimer(TQTimerNode* t) {
  TQComPtr<ITQThread> wake;
  TQLockGuard hold(timer_lock);
  t->QueuedIn(this);
  if (t->bucket == nullptr) return;
  const bool wasHead = Head() == t;
  Unlink(t);
  // The daemon sleeps until the head falls due; it needs telling only when
  // that time moves.
  if (wasHead && (queue.empty() || queue.begin()->first != t->due) && !wake_pending && daemon) {
    wake_pending = true;
    wake = daemon;
  }
  TQComPtr<ITQEventTimerCallback> cb = std::move(t->callback);
  hold.Unlock();
  if (wake) (void)wake->Wakeup(0);
  wake.reset();
  cb.reset();
}

void TQEventCore::Deliver(TQULONG bits) {
  Log(MSG_BROADCAST, TQEVENT_INFO);
  TQLockGuard g(collections_lock);
  collections.walkElements([&](TQHashEl* e) {
    auto* c = static_cast<TQEventCollection*>(e);
    TQLockGuard hold(c->mutex);
    TQULONG m = bits & c->admitted;
    bool wake = false;
    if (m != 0) {
      c->pending |= m;
      wake = (c->pending & c->waiting) != 0;
    }
    hold.Unlock();
    if (wake) (void)reinterpret_cast<ITQThread*>(c->getKey())->Resume();
    return 0;
  });
}

void TQEventCore::RunDaemon() {
  TQComPtr<ITQModuleThread> mod(threads.Acquire());
  if (!mod) return;
  for (;;) {
    TQLONGLONG now = now_seconds();
    TQLockGuard hold(timer_lock);
    while (!stop.load() && !queue.empty() && now >= queue.begin()->first) {
      TQTimerNode* t = queue.begin()->second.head;
      Unlink(t);
      // An object whose last reference is going is left to its Release.
      const bool held = t->TryAddRef();
      hold.Unlock();
      if (held) {
        t->Fire();
        if ((t->flags & TQTIMER_REPEAT) != 0) {
          t->due = now + TQLONGLONG(t->interval);
          (void)InsertTimer(t);  // without memory the timer stops repeating
        }
        t->ReleaseNode();
      }
      now = now_seconds();
      hold.Lock();
    }
    TQLONGLONG sleep = !queue.empty() ? queue.begin()->first - now : TQLONGLONG(kIdleSleep);
    wake_pending = false;
    hold.Unlock();
    if (stop.load()) break;
    // Bits handed over while the daemon was not asleep (or not yet started)
    // are delivered before it sleeps.
    if (TQULONG early = broadcast.exchange(0) & TQEVENT_BROADCAST_BITS) {
      Deliver(early);
      continue;
    }
    if (sleep < 0) sleep = 0;
    if (sleep > TQLONGLONG(kIdleSleep)) sleep = kIdleSleep;
    TQULONG wake = 0;
    (void)mod->Sleep(TQULONG(sleep), &wake);
    if ((wake & kStopValue) != 0 || stop.load()) break;
    // SetEvent keeps the bits aside before it wakes the daemon, so a later
    // Wakeup(0) cannot replace them.  Only the kept word is delivered: the
    // bits of a wake value may already have gone out before this sleep.
    TQULONG bits = broadcast.exchange(0) & TQEVENT_BROADCAST_BITS;
    if (bits != 0) Deliver(bits);
  }
}

TQULONG RunTimerDaemon(std::uintptr_t arg) {
  TQComPtr<TQEventCore> core(reinterpret_cast<TQEventCore*>(arg));  // the daemon's reference
  core->RunDaemon();
  return 0;
}

// Steps 4 to 6 of a wait on a collection.
TQSTATUS wait_bits(TQEventCollection* c, ITQThread* thread, TQULONG w, TQULONG flags, TQULONG* result) {
  TQLockGuard hold(c->mutex);
  TQULONG r = c->pending & w;
  if (r == 0 && (flags & TQEVENT_NOWAIT) == 0) {
    c->waiting = w;
    hold.Unlock();
    (void)thread->Suspend();
    hold.Lock();
    r = c->pending & w;
  }
  c->pending &= ~r;
  c->waiting = 0;
  hold.Unlock();
  *result = r;
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// Events and alarms

TQTimerNode::TQTimerNode(TQEventCore* core) : core_(TQComPtr<TQEventCore>::share(core)) { TQModuleLockInc(); }

TQTimerNode::~TQTimerNode() {
  callback.reset();
  core_.reset();
  TQModuleLockDec();
}

// Events and alarms count their references here rather than in TQBasic: the
// daemon takes one only while the count is above zero (TryAddRef).
TQULONG TQTimerNode::ReleaseNode() {
  TQULONG n = refs.fetch_sub(1) - 1;
  if (n == 0) {
    if (due != 0) core_->RemoveTimer(this);
    delete this;
  }
  return n;
}

class TQEvent : public TQTimerNode, public TQObjectImpl<TQQI_ALT, ITQEvent> {
 public:
  TQEvent(TQEventCore* core, TQULONG mask, TQEventCollection* c, ITQThread* thread)
      : TQTimerNode(core),
        mask_(mask),
        collection_(TQComPtr<TQEventCollection>::share(c)),
        thread_(TQComPtr<ITQThread>::share(thread)) {}
  ~TQEvent() override {
    if (collection_) {
      const TQULONG bit = mask_ & TQEVENT_THREAD_BITS;
      {
        TQLockGuard hold(collection_->mutex);
        collection_->admitted &= ~bit;
        collection_->waiting &= ~bit;
        collection_->pending &= ~bit;
      }
      collection_.reset();
    }
    thread_.reset();
  }

  TQULONG AddRef() override { return refs.fetch_add(1) + 1; }
  TQULONG Release() override { return ReleaseNode(); }
  void Fire() override {
    if (callback) {
      (void)callback->Execute();
    } else {
      (void)Set();
    }
  }

  TQSTATUS Set() override {
    if (!collection_) return TQ_E_FAIL;
    TQLockGuard hold(collection_->mutex);
    collection_->pending |= mask_ & TQEVENT_THREAD_BITS;
    const bool wake = (collection_->pending & collection_->waiting) != 0;
    hold.Unlock();
    if (wake) (void)thread_->Resume();
    return TQ_S_OK;
  }
  TQSTATUS Get(TQULONG flags, TQULONG* result) override {
    if (!collection_) return TQ_E_FAIL;
    TQULONG scratch = 0;
    if (result == nullptr) result = &scratch;
    TQLockGuard hold(collection_->mutex);
    const TQULONG w = (mask_ & collection_->admitted) | TQEVENT_WAIT_BITS;
    hold.Unlock();
    return wait_bits(collection_.get(), thread_.get(), w, flags, result);
  }
  TQSTATUS GetMask(TQULONG* mask) override { return TQSetOut(mask, mask_, TQ_E_INVALIDARG); }

 protected:
  TQULONG mask_;
  TQComPtr<TQEventCollection> collection_;
  TQComPtr<ITQThread> thread_;
};

class TQAlarm : public TQTimerNode, public TQObjectImpl<TQQI_ALT, ITQObject> {
 public:
  explicit TQAlarm(TQEventCore* core) : TQTimerNode(core) {}
  TQULONG AddRef() override { return refs.fetch_add(1) + 1; }
  TQULONG Release() override { return ReleaseNode(); }
  void Fire() override {
    if (callback) (void)callback->Execute();
  }
  // The alarm answers no ITQEvent; these serve callers that hold it as one
  // anyway and give 0x8024000d, as the event operations of an alarm do.
  TQSTATUS Set() { return TQ_E_FAIL; }
  TQSTATUS Get(TQULONG, TQULONG*) { return TQ_E_FAIL; }
  TQSTATUS GetMask(TQULONG* mask) {
    if (mask != nullptr) *mask = 0;
    return TQ_E_FAIL;
  }
};

// ---------------------------------------------------------------------------
// The manager

class TQEventModule;

class TQEventMgr : public TQObjectImpl<TQQI_ALT, ITQEventMgr> {
 public:
  explicit TQEventMgr(ITQObject* module, ITQMsgDB* db) : module_(TQComPtr<ITQObject>::share(module)) {
    core_.reset(new (std::nothrow) TQEventCore());
    if (core_ && db != nullptr) core_->db = TQComPtr<ITQMsgDB>::share(db);
    TQModuleLockInc();
  }
  ~TQEventMgr() override {
    elc_.Detach();
    tc_.Detach();
    module_.reset();
    TQModuleLockDec();
    if (!core_) return;
    (void)core_->threads.Set(nullptr);
    (void)core_->log.Set(nullptr);
    core_->stop = true;
    core_->WakeDaemon(kStopValue);
    core_.reset();
  }
  bool Ok() const { return bool(core_); }

  TQSTATUS CreateEvent(ITQEvent** out) override;
  TQSTATUS CreateTimer(TQULONG flags, TQULONG time, ITQEventTimerCallback* callback, ITQEvent** out) override;
  TQSTATUS GetEvent(TQULONG flags, TQULONG mask, TQULONG* result) override;
  TQSTATUS SetEvent(ITQThread* thread, TQULONG bits) override;
  TQSTATUS ClearEvents(ITQThread* thread) override;
  TQSTATUS CreateAlarm(TQULONG flags, TQULONG time, ITQEventTimerCallback* callback, ITQObject** out) override;

  TQSTATUS SetEventLog(ITQObject* o) { return core_->log.Set(o); }
  TQSTATUS GetEventLog(ITQObject** out) { return core_->log.Get(out, TQ_E_INVALIDARG); }
  TQSTATUS SetThreadMod(ITQObject* o) { return core_->threads.Set(o); }
  TQSTATUS GetThreadMod(ITQObject** out) { return core_->threads.Get(out, TQ_E_INVALIDARG); }

  // Starts the daemon thread through the thread module.
  TQSTATUS StartDaemon();

 protected:
  TQSTATUS QueryExtra(const GUID& iid, void** out) override {
    if (elc_.Answer(iid, out) == TQ_S_OK) return TQ_S_OK;
    return tc_.Answer(iid, out);
  }

 private:
  // Arms a new timer or alarm (steps 3 to 5 of their creation); false when
  // it could not be queued for want of memory.
  bool Arm(TQTimerNode* t, TQULONG flags, TQULONG time, ITQEventTimerCallback* callback);

  TQComPtr<ITQObject> module_;
  TQComPtr<TQEventCore> core_;
  TQClientHolder<TQEventMgr, ITQEventLogClient> elc_{this, &TQEventMgr::SetEventLog, &TQEventMgr::GetEventLog,
                                                     TQ_E_INVALIDARG};
  TQClientHolder<TQEventMgr, ITQModuleThreadClient> tc_{this, &TQEventMgr::SetThreadMod, &TQEventMgr::GetThreadMod,
                                                        TQ_E_INVALIDARG};
};

TQSTATUS TQEventMgr::StartDaemon() {
  TQComPtr<ITQModuleThread> mod(core_->threads.Acquire());
  if (!mod) return TQ_E_FAIL;
  TQComPtr<ITQThread> t;
  TQComPtr<TQEventCore> daemonRef = core_;  // the daemon's own reference
  TQSTATUS st = mod->CreateThread(t.put(), RunTimerDaemon, reinterpret_cast<std::uintptr_t>(daemonRef.get()));
  mod.reset();
  if (st != TQ_S_OK || !t) return st != TQ_S_OK ? st : TQ_E_FAIL;
  daemonRef.detach();  // RunTimerDaemon takes it over
  ITQThread* started = t.get();
  TQComPtr<ITQThread> old;
  {
    TQLockGuard hold(core_->timer_lock);
    old = std::move(core_->daemon);
    core_->daemon = std::move(t);
  }
  old.reset();
  (void)started->Resume();
  return TQ_S_OK;
}

TQSTATUS TQEventMgr::CreateEvent(ITQEvent** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQComPtr<ITQThread> thread;
  TQSTATUS st = core_->CurrentThread(thread.put());
  if (st != TQ_S_OK) {
    core_->Log(MSG_NO_THREAD_MODULE_CE);
    return st;
  }
  if (!thread) {
    core_->Log(MSG_NO_THREAD_CE);
    return TQ_E_EVENT_NOTHREAD;
  }
  bool noMemory = false;
  TQComPtr<TQEventCollection> c = core_->FindCollection(thread.get(), true, TQEVENT_BROADCAST_BITS, &noMemory);
  if (!c) return TQ_E_OUTOFMEMORY;
  TQULONG bit = 0;
  TQLockGuard hold(c->mutex);
  for (TQULONG b = 1; b <= 0x800000u; b <<= 1) {
    if ((c->admitted & b) == 0) {
      bit = b;
      c->admitted |= b;
      break;
    }
  }
  hold.Unlock();
  if (bit == 0) {
    thread.reset();
    c.reset();
    core_->Log(MSG_BITS_EXHAUSTED);
    return MSG_BITS_EXHAUSTED;
  }
  auto* ev = new (std::nothrow) TQEvent(core_.get(), bit | TQEVENT_WAIT_BITS, c.get(), thread.get());
  thread.reset();
  if (ev == nullptr) {
    hold.Lock();
    c->admitted &= ~bit;
    return TQ_E_OUTOFMEMORY;
  }
  *out = ev;
  return TQ_S_OK;
}

bool TQEventMgr::Arm(TQTimerNode* t, TQULONG flags, TQULONG time, ITQEventTimerCallback* callback) {
  t->flags = flags;
  t->callback = TQComPtr<ITQEventTimerCallback>::share(callback);
  if ((flags & TQTIMER_ABSOLUTE) != 0) {
    t->due = TQLONGLONG(time);
  } else {
    t->due = now_seconds() + TQLONGLONG(time);
    if ((flags & TQTIMER_REPEAT) != 0) t->interval = time;
  }
  if (t->due == 0) {
    core_->Log(MSG_DUE_ZERO);
    return true;
  }
  return core_->InsertTimer(t);
}

TQSTATUS TQEventMgr::CreateTimer(TQULONG flags, TQULONG time, ITQEventTimerCallback* callback, ITQEvent** out) {
  if (out == nullptr) return TQ_E_FAIL;
  *out = nullptr;
  if (time == 0) return TQ_E_FAIL;
  if ((flags & TQTIMER_REPEAT) != 0 && (flags & TQTIMER_ABSOLUTE) != 0) return TQ_E_EVENT_BADARG;
  TQComPtr<ITQEvent> ev;
  TQSTATUS st = CreateEvent(ev.put());
  if (st != TQ_S_OK) {
    core_->Log(MSG_TIMER_EVENT_FAILED);
    return st;
  }
  if (!Arm(static_cast<TQEvent*>(ev.get()), flags, time, callback)) return TQ_E_OUTOFMEMORY;
  *out = ev.detach();
  return TQ_S_OK;
}

TQSTATUS TQEventMgr::CreateAlarm(TQULONG flags, TQULONG time, ITQEventTimerCallback* callback, ITQObject** out) {
  if (out == nullptr) return TQ_E_FAIL;
  *out = nullptr;
  if (time == 0) return TQ_E_FAIL;
  if ((flags & TQTIMER_REPEAT) != 0 && (flags & TQTIMER_ABSOLUTE) != 0) return TQ_E_EVENT_BADARG;
  TQComPtr<TQAlarm> alarm(new (std::nothrow) TQAlarm(core_.get()));
  if (!alarm) return TQ_E_OUTOFMEMORY;
  if (!Arm(alarm.get(), flags, time, callback)) return TQ_E_OUTOFMEMORY;
  *out = alarm.detach()->AsObject();
  return TQ_S_OK;
}

TQSTATUS TQEventMgr::SetEvent(ITQThread* thread, TQULONG bits) {
  if (thread == nullptr) {
    if ((bits & TQEVENT_BROADCAST_BITS) != 0) {
      core_->broadcast.fetch_or(bits & TQEVENT_BROADCAST_BITS);
      core_->WakeDaemon(bits & TQEVENT_BROADCAST_BITS);
      return TQ_S_OK;
    }
    core_->Log(MSG_SET_NO_BROADCAST);
    return TQ_E_EVENT_BADARG;
  }
  const bool broadcast = (bits & TQEVENT_BROADCAST_BITS) != 0;
  bool noMemory = false;
  TQComPtr<TQEventCollection> c =
      core_->FindCollection(thread, broadcast, TQEVENT_BROADCAST_BITS | bits, &noMemory);
  if (!c) {
    if (noMemory) return TQ_E_OUTOFMEMORY;
    core_->Log(MSG_SET_NO_COLLECTION);
    return TQ_E_EVENT_NOTHREAD;
  }
  TQLockGuard hold(c->mutex);
  const TQULONG m = bits & c->admitted;
  if (m == 0) return MSG_NOT_ADMITTED;
  c->pending |= m;
  const bool wake = (c->pending & c->waiting) != 0;
  hold.Unlock();
  c.reset();
  if (wake) (void)thread->Resume();
  return TQ_S_OK;
}

TQSTATUS TQEventMgr::GetEvent(TQULONG flags, TQULONG mask, TQULONG* result) {
  TQULONG scratch = 0;
  if (result == nullptr) result = &scratch;
  *result = 0;
  TQComPtr<ITQThread> thread;
  TQSTATUS st = core_->CurrentThread(thread.put());
  if (st != TQ_S_OK) {
    core_->Log(MSG_NO_THREAD_MODULE_GE);
    return st;
  }
  if (!thread) return TQ_E_EVENT_NOTHREAD;
  const bool broadcast = (mask & TQEVENT_BROADCAST_BITS) != 0;
  bool noMemory = false;
  TQComPtr<TQEventCollection> c =
      core_->FindCollection(thread.get(), broadcast, TQEVENT_BROADCAST_BITS | mask, &noMemory);
  if (!c) {
    thread.reset();
    if (noMemory) return TQ_E_OUTOFMEMORY;
    core_->Log(MSG_GET_NO_COLLECTION);
    return TQ_E_EVENT_NOTHREAD;
  }
  TQLockGuard hold(c->mutex);
  const TQULONG m = mask & c->admitted;
  hold.Unlock();
  if (m == 0) {
    c.reset();
    thread.reset();
    core_->Log(MSG_NOT_ADMITTED);
    return MSG_NOT_ADMITTED;
  }
  return wait_bits(c.get(), thread.get(), m | TQEVENT_WAIT_BITS, flags, result);
}

TQSTATUS TQEventMgr::ClearEvents(ITQThread* thread) {
  const auto key = reinterpret_cast<std::uintptr_t>(thread);
  TQHashEl* e = nullptr;
  {
    TQLockGuard g(core_->collections_lock);
    e = core_->collections.remove(reinterpret_cast<const void*>(key));
  }
  TQComPtr<TQEventCollection> tableRef(static_cast<TQEventCollection*>(e));
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// The module

class TQEventModule : public TQModuleBase<TQQI_ALT, ITQModuleEvent> {
 public:
  TQSTATUS CreateEventMgr(ITQObject** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    TQComPtr<TQEventMgr> mgr(new (std::nothrow) TQEventMgr(AsObject(), msg_db_.get()));
    if (!mgr || !mgr->Ok()) return TQ_E_FAIL;
    *out = mgr.detach()->AsObject();
    return TQ_S_OK;
  }

 protected:
  TQSTATUS FirstInit(ITQObject* context) override;
};

TQSTATUS TQEventModule::FirstInit(ITQObject* context) {
  TQComPtr<ITQContext> ctx(TQGetContext(context));
  if (!ctx) return TQ_S_OK;
  (void)ctx->SetObject("IID_ITQModuleEvent", 0, 0, 0, AsObject(), nullptr, nullptr, 0);
  KeepMsgDB(ctx.get(), "tqevent");
  TQComPtr<ITQObject> obj;
  if (CreateEventMgr(obj.put()) == TQ_S_OK) {
    (void)ctx->SetObject("IID_ITQEventMgr", 0, 0, 0, obj.get(), nullptr, nullptr, 0);
    (void)TQUseContext(obj.get(), ctx.get(), "IID_ITQModuleThread", IID_ITQModuleThreadClient);
    (void)TQUseContext(obj.get(), ctx.get(), "IID_ITQEventLog", IID_ITQEventLogClient);
    (void)static_cast<TQEventMgr*>(static_cast<ITQEventMgr*>(obj.get()))->StartDaemon();
  }
  return TQ_S_OK;
}

using TQEventCF = TQClassFactory<TQEventModule>;

}  // namespace

// Builds an event module into *out, with the construction reference.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQModuleEventBasic(ITQObject** out) {
  return TQCreateModuleObject<TQEventModule>(out);
}

TQ_MODULE_CLASSES(TQ_MODULE_CLASS(CLSID_TQModuleEvent_Basic, TQEventCF))
