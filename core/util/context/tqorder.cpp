// Completion orders and the waits on them.
#include <new>
#include <utility>

#include "tqlockguard.h"
#include "tqqueue.h"

namespace {

// The one lock of every order and wait, made on first use.
tqmutex& order_cs() {
  // Initialising a local static is thread-safe, so threads that make their first orders at the
  // same time still get one mutex. As it is not destroyed, it can still be locked during static
  // destruction.
  static tqmutex* m = new tqmutex();  // lives until the process ends
  return *m;
}

}  // namespace

TQOrder::TQOrder(ITQContext* context) : context_(TQComPtr<ITQContext>::share(context)) {
  order_cs();
  // If this allocation fails, the order still exists with capacity 0, and AddClient reports
  // TQ_E_FAIL while it is pending.
  clients_ = new (std::nothrow) TQComPtr<ITQThread>[2];
  if (clients_ != nullptr) capacity_ = 2;
}

TQOrder::~TQOrder() { delete[] clients_; }

void TQOrder::Delete() { delete this; }

TQSTATUS TQOrder::QueryInterface(const GUID& iid, void** out) {
  return TQQueryInterface<ITQOrder>(this, iid, out, TQQI_STANDARD);
}

// The order is its own object base: it counts its references itself.
TQULONG TQOrder::AddRef() { return IncrRefCount(); }

// The count is kept in a local because the object may be gone by the time it is returned.
TQULONG TQOrder::Release() {
  TQULONG n = DecrRefCount();
  if (n == 0) Delete();
  return n;
}

TQSTATUS TQOrder::GetState(TQULONG* state, TQULONG* value, TQULONG* percent) {
  TQLockGuard g(order_cs());
  if (state != nullptr) *state = state_;
  if (value != nullptr) *value = value_;
  // There is no partial progress: a finished or cancelled order reports 100, a pending one 0.
  if (percent != nullptr) *percent = (state_ == TQORDER_DONE || state_ == TQORDER_CANCELLED) ? 100 : 0;
  return TQ_S_OK;
}

TQULONG TQOrder::ClientCapacity() {
  TQLockGuard g(order_cs());
  return capacity_;
}

// Registers a thread to be signalled when the order ends; null means the calling thread, which is
// found before the lock is taken. TQ_E_ORDERDONE tells the caller not to wait, as no signal will
// follow.
TQSTATUS TQOrder::AddClient(ITQThread* thread) {
  TQComPtr<ITQThread> client = TQComPtr<ITQThread>::share(thread);
  if (!client) {
    if (!context_) return TQ_E_FAIL;
    TQComPtr<ITQModuleThread> threads;
    TQSTATUS st = TQContextGet(context_.get(), "IID_ITQModuleThread", threads.put());
    if (st != TQ_S_OK) return st;
    if (!threads) return TQ_E_FAIL;
    st = threads->GetCurrentThread(client.put());
    if (st != TQ_S_OK) return st;
    if (!client) return TQ_E_FAIL;
  }
  TQSTATUS st = TQ_S_OK;
  {
    TQLockGuard g(order_cs());
    bool known = false;
    if (state_ != TQORDER_PENDING) {
      st = TQ_E_ORDERDONE;
    } else if (clients_ == nullptr) {
      st = TQ_E_FAIL;
    } else {
      // A thread is listed once however often it is added, so repeated waits on one order do not
      // grow the list.
      for (TQULONG i = 0; i < count_; ++i) known = known || clients_[i].get() == client.get();
    }
    if (st == TQ_S_OK && !known) {
      // The array doubles when full: the third client turns 2 places into 4, the fifth turns 4
      // into 8. The old array is freed only after its references have moved, and a failed
      // allocation leaves it untouched.
      if (count_ == capacity_) {
        auto* bigger = new (std::nothrow) TQComPtr<ITQThread>[capacity_ * 2];
        if (bigger == nullptr) {
          st = TQ_E_OUTOFMEMORY;
        } else {
          for (TQULONG i = 0; i < count_; ++i) bigger[i] = std::move(clients_[i]);
          delete[] clients_;
          clients_ = bigger;
          capacity_ *= 2;
        }
      }
      if (st == TQ_S_OK) clients_[count_++] = std::move(client);
    }
  }
  return st;
}

TQSTATUS TQOrder::Cancel() { return Notify(TQORDER_CANCELLED, 0, TQORDER_FINISHED_BIT); }

TQSTATUS TQOrder::Done(TQULONG value) { return Notify(TQORDER_DONE, value, TQORDER_FINISHED_BIT); }

// The state changes and the list is detached under the same lock that AddClient takes. A thread is
// therefore either on the list and signalled, or refused with TQ_E_ORDERDONE; it cannot fall in
// between.
TQSTATUS TQOrder::Notify(TQULONG state, TQULONG value, TQULONG bits) {
  TQComPtr<ITQThread>* detached = nullptr;
  TQULONG n = 0;
  {
    TQLockGuard g(order_cs());
    if (state_ != TQORDER_PENDING) return TQ_S_OK;  // only the first Done or Cancel counts
    state_ = state;
    value_ = value;
    detached = clients_;
    n = count_;
    clients_ = nullptr;
    count_ = 0;
    capacity_ = 0;
    if (detached != nullptr && context_) {
      TQComPtr<ITQEventMgr> mgr;
      if (TQContextGet(context_.get(), "IID_ITQEventMgr", mgr.put()) == TQ_S_OK && mgr) {
        for (TQULONG i = 0; i < n; ++i) mgr->SetEvent(detached[i].get(), bits);
      }
    }
    // The clients go under the lock, as they were added.
    for (TQULONG i = 0; i < n; ++i) detached[i].reset();
  }
  delete[] detached;
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------

TQSTATUS TQOrderWaitTimeout(ITQOrder** orders, TQULONG count, TQULONG* index, TQULONG* mask, TQULONG* result,
                            ITQObject* source, TQULONG timeout) {
  // Set before the argument checks, so index reads TQORDER_NONE unless an order is found finished.
  if (index != nullptr) *index = TQORDER_NONE;
  if (result != nullptr) *result = 0;
  if (count == 0 || source == nullptr || mask == nullptr || result == nullptr) return TQ_E_INVALIDARG;

  TQComPtr<ITQEventMgr> mgr;
  // source may be the event manager itself or a context that can supply one.
  if (TQAs(source, mgr) != TQ_S_OK || !mgr) {
    mgr.reset();
    TQComPtr<ITQContext> ctx;
    if (TQAs(source, ctx) == TQ_S_OK && ctx) TQContextGet(ctx.get(), "IID_ITQEventMgr", mgr.put());
  }
  if (!mgr) return TQ_E_FAIL;

  bool any = false;
  for (TQULONG i = 0; orders != nullptr && i < count; ++i) any = any || orders[i] != nullptr;
  // With no order to wait for, the call returns at once, even when the caller passed mask bits or
  // a timeout.
  if (!any) return TQ_S_OK;

  tqmutex& cs = order_cs();
  // Held over all registrations so that no TQOrder can finish between them, since Notify needs it
  // too. AddClient locks it again on this thread, so the mutex must be recursive.
  TQLockGuard hold(cs);
  for (TQULONG i = 0; i < count; ++i) {
    if (orders[i] == nullptr) continue;
    TQSTATUS st = orders[i]->AddClient(nullptr);
    // An order that is already finished ends the call without waiting. The lowest such index wins,
    // and *result stays 0.
    if (st == TQ_E_ORDERDONE) {
      if (index != nullptr) *index = i;
      return TQ_S_OK;
    }
    if (st != TQ_S_OK) return st;
  }
  TQULONG bits = *mask | TQORDER_FINISHED_BIT;
  TQULONG timerBits = 0;
  TQComPtr<ITQEvent> timer;
  if (timeout != 0) {
    // If the timer cannot be made, the wait goes on without a time limit. timerBits must then be
    // 0, or the test in the loop could match a bit nobody set.
    if (mgr->CreateTimer(0, timeout, nullptr, timer.put()) == TQ_S_OK && timer &&
        timer->GetMask(&timerBits) == TQ_S_OK) {
      bits |= timerBits;
    } else {
      timer.reset();
      timerBits = 0;
    }
  }
  // Must come before the wait: Notify needs this lock to finish an order, so holding it would
  // block the very signal awaited.
  hold.Unlock();

  TQSTATUS st = TQ_S_OK;
  for (;;) {
    *result = 0;
    st = mgr->GetEvent(1, bits, result);
    if (st != TQ_S_OK) break;
    // The timer is tested first, then the caller's bits. Either one ends the wait with TQ_S_OK and
    // index still TQORDER_NONE, even if an order finished too; *result tells them apart.
    if ((*result & timerBits) != 0) break;
    if ((*result & *mask) != 0) break;
    // The finished bit does not say which order ended, so the list is searched. If none of these
    // orders is finished, the bit came from elsewhere and the wait resumes.
    if ((*result & TQORDER_FINISHED_BIT) != 0) {
      bool found = false;
      TQLockGuard g(cs);
      for (TQULONG i = 0; i < count && !found; ++i) {
        if (orders[i] == nullptr) continue;
        TQULONG state = TQORDER_PENDING;
        orders[i]->GetState(&state, nullptr, nullptr);
        if (state != TQORDER_PENDING) {
          if (index != nullptr) *index = i;
          found = true;
        }
      }
      if (found) break;
    }
  }
  timer.reset();
  return st;
}

TQSTATUS TQOrderWait(ITQOrder** orders, TQULONG count, TQULONG* index, TQULONG* mask, TQULONG* result,
                     ITQObject* source) {
  return TQOrderWaitTimeout(orders, count, index, mask, result, source, 0);
}

// With an empty mask only a finished order, the timer or a failed GetEvent ends the wait. A
// timeout of 0 means no limit.
TQSTATUS TQWaitForOrder(ITQOrder** orders, TQULONG count, TQULONG* index, ITQObject* source, TQULONG timeout) {
  TQULONG mask = 0;
  TQULONG result = 0;
  return TQOrderWaitTimeout(orders, count, index, &mask, &result, source, timeout);
}
