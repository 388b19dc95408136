// Completion orders and the waits on them.
#include <cstring>
#include <new>

#include "tqqueue.h"

namespace {

// The one lock of every order and wait, made on first use.
tqmutex& order_cs() {
  // A function-local static is initialised once even when threads race to the first call. The
  // mutex is held through a pointer and never deleted, so orders that are still in use during
  // process exit can lock it.
  static tqmutex* m = new tqmutex();  // lives until the process ends
  return *m;
}

// Takes the pointer by reference and nulls it, so a second drop does nothing and a later null test
// sees that the reference is gone.
template <class I>
void drop(I*& p) {
  if (p != nullptr) {
    p->Release();
    p = nullptr;
  }
}

}  // namespace

TQOrder::TQOrder(ITQContext* context) : context_(context) {
  order_cs();
  if (context_ != nullptr) context_->AddRef();
  // If this allocation fails the order still exists, but AddClient answers TQ_E_FAIL because it
  // has no array.
  clients_ = new (std::nothrow) ITQThread*[2];
  if (clients_ != nullptr) capacity_ = 2;
}

TQOrder::~TQOrder() {
  if (context_ != nullptr) context_->Release();
  // Clients are left here only when neither Done nor Cancel ran, since Notify takes the array and
  // sets count_ to 0.
  for (TQULONG i = 0; i < count_; ++i) clients_[i]->Release();
  delete[] clients_;
}

void TQOrder::Delete() { delete this; }

TQSTATUS TQOrder::QueryInterface(const GUID& iid, void** out) {
  if (out == nullptr) return TQ_E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_ITQObject && iid != IID_ITQOrder) return TQ_E_NOINTERFACE;
  AddRef();
  *out = static_cast<ITQOrder*>(this);
  return TQ_S_OK;
}

TQULONG TQOrder::AddRef() { return IncrRefCount(); }

TQULONG TQOrder::Release() {
  // The count is kept in a local because Delete destroys the object, and no member may be touched
  // after it.
  TQULONG n = DecrRefCount();
  if (n == 0) Delete();
  return n;
}

TQSTATUS TQOrder::GetState(TQULONG* state, TQULONG* value, TQULONG* percent) {
  tqmutex_guard g(order_cs());
  if (state != nullptr) *state = state_;
  if (value != nullptr) *value = value_;
  // There is no partial progress: the figure is 0 until the order is done or cancelled, then 100.
  if (percent != nullptr) *percent = (state_ == TQORDER_DONE || state_ == TQORDER_CANCELLED) ? 100 : 0;
  return TQ_S_OK;
}

TQULONG TQOrder::ClientCapacity() {
  tqmutex_guard g(order_cs());
  return capacity_;
}

// A null thread stands for the calling thread, found through the context. Both paths reach the
// locked part owning one reference to thread, which the last Release gives back; the array takes
// its own.
TQSTATUS TQOrder::AddClient(ITQThread* thread) {
  if (thread != nullptr) {
    thread->AddRef();
  } else {
    if (context_ == nullptr) return TQ_E_FAIL;
    ITQModuleThread* threads = nullptr;
    TQSTATUS st = TQContextGet(context_, "IID_ITQModuleThread", &threads);
    if (st != TQ_S_OK) return st;
    if (threads == nullptr) return TQ_E_FAIL;
    st = threads->GetCurrentThread(&thread);
    threads->Release();
    if (st != TQ_S_OK) {
      drop(thread);
      return st;
    }
    if (thread == nullptr) return TQ_E_FAIL;
  }
  TQSTATUS st = TQ_S_OK;
  {
    // The state test and the insertion share one hold of the lock. A concurrent Notify therefore
    // either finds the new client in the array or has already changed the state, which gives
    // TQ_E_ORDERDONE here.
    tqmutex_guard g(order_cs());
    bool known = false;
    if (state_ != TQORDER_PENDING) {
      st = TQ_E_ORDERDONE;
    } else if (clients_ == nullptr) {
      st = TQ_E_FAIL;
    } else {
      // A thread that is already listed is not added again, so it gets one event and one Release
      // from Notify.
      for (TQULONG i = 0; i < count_; ++i) known = known || clients_[i] == thread;
    }
    if (st == TQ_S_OK && !known) {
      // With capacity 2, the third distinct client moves two pointers into an array of 4, and the
      // fifth makes it 8. Doubling never starts from 0 because a null array was refused above.
      if (count_ == capacity_) {
        auto* bigger = new (std::nothrow) ITQThread*[capacity_ * 2];
        if (bigger == nullptr) {
          st = TQ_E_OUTOFMEMORY;
        } else {
          std::memcpy(bigger, clients_, count_ * sizeof *clients_);
          delete[] clients_;
          clients_ = bigger;
          capacity_ *= 2;
        }
      }
      if (st == TQ_S_OK) {
        thread->AddRef();
        clients_[count_++] = thread;
      }
    }
  }
  thread->Release();
  return st;
}

TQSTATUS TQOrder::Cancel() { return Notify(TQORDER_CANCELLED, 0, TQORDER_FINISHED_BIT); }

TQSTATUS TQOrder::Done(TQULONG value) { return Notify(TQORDER_DONE, value, TQORDER_FINISHED_BIT); }

TQSTATUS TQOrder::Notify(TQULONG state, TQULONG value, TQULONG bits) {
  ITQThread** detached = nullptr;
  TQULONG n = 0;
  {
    tqmutex_guard g(order_cs());
    if (state_ != TQORDER_PENDING) return TQ_S_OK;  // only the first Done or Cancel counts
    state_ = state;
    value_ = value;
    // The array leaves the order together with the state change, so the destructor cannot release
    // these clients a second time.
    detached = clients_;
    n = count_;
    clients_ = nullptr;
    count_ = 0;
    capacity_ = 0;
    if (detached != nullptr && context_ != nullptr) {
      ITQEventMgr* mgr = nullptr;
      if (TQContextGet(context_, "IID_ITQEventMgr", &mgr) == TQ_S_OK && mgr != nullptr) {
        for (TQULONG i = 0; i < n; ++i) mgr->SetEvent(detached[i], bits);
      }
      drop(mgr);
    }
    // The references are given back even when no event could be sent, and only after SetEvent has
    // used the pointers.
    for (TQULONG i = 0; i < n; ++i) detached[i]->Release();
  }
  delete[] detached;
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------

TQSTATUS TQOrderWaitTimeout(ITQOrder** orders, TQULONG count, TQULONG* index, TQULONG* mask, TQULONG* result,
                            ITQObject* source, TQULONG timeout) {
  if (index != nullptr) *index = TQORDER_NONE;
  if (result != nullptr) *result = 0;
  // The outputs are reset before this check, so a refused call still leaves the index at
  // TQORDER_NONE.
  if (count == 0 || source == nullptr || mask == nullptr || result == nullptr) return TQ_E_INVALIDARG;

  ITQEventMgr* mgr = nullptr;
  // The source may offer the event manager itself or be a context that leads to one.
  if (tq_query(source, &mgr) != TQ_S_OK || mgr == nullptr) {
    drop(mgr);
    ITQContext* ctx = nullptr;
    if (tq_query(source, &ctx) == TQ_S_OK && ctx != nullptr) TQContextGet(ctx, "IID_ITQEventMgr", &mgr);
    drop(ctx);
  }
  if (mgr == nullptr) return TQ_E_FAIL;

  bool any = false;
  // A null array counts as having no orders, so the loops below can index it freely.
  for (TQULONG i = 0; orders != nullptr && i < count; ++i) any = any || orders[i] != nullptr;
  if (!any) {
    mgr->Release();
    return TQ_S_OK;
  }

  // The lock is held until the thread is registered with every order, so none can finish halfway
  // through. AddClient takes the same lock again, so tqmutex must let its owner re-enter.
  tqmutex& cs = order_cs();
  tqmutex_lock(&cs);
  for (TQULONG i = 0; i < count; ++i) {
    if (orders[i] == nullptr) continue;
    TQSTATUS st = orders[i]->AddClient(nullptr);
    if (st == TQ_E_ORDERDONE) {
      if (index != nullptr) *index = i;
      tqmutex_unlock(&cs);
      mgr->Release();
      return TQ_S_OK;
    }
    if (st != TQ_S_OK) {
      tqmutex_unlock(&cs);
      mgr->Release();
      return st;
    }
  }
  TQULONG bits = *mask | TQORDER_FINISHED_BIT;
  TQULONG timerBits = 0;
  ITQEvent* timer = nullptr;
  if (timeout != 0) {
    if (mgr->CreateTimer(0, timeout, nullptr, &timer) == TQ_S_OK && timer != nullptr &&
        timer->GetMask(&timerBits) == TQ_S_OK) {
      bits |= timerBits;
    } else {
      drop(timer);
      timerBits = 0;
    }
  }
  // Must come before GetEvent: Notify needs this lock to finish an order and wake the waiter.
  tqmutex_unlock(&cs);

  TQSTATUS st = TQ_S_OK;
  for (;;) {
    *result = 0;
    st = mgr->GetEvent(1, bits, result);
    if (st != TQ_S_OK) break;
    // With no timer timerBits is 0 and this test never holds. When it does, the index stays
    // TQORDER_NONE.
    if ((*result & timerBits) != 0) break;
    if ((*result & *mask) != 0) break;
    // The finished bit does not say which order ended, so the states are searched. For a pending
    // order, a null and a done one, the index becomes 2. If all are still pending, the wait goes
    // on.
    if ((*result & TQORDER_FINISHED_BIT) != 0) {
      bool found = false;
      tqmutex_guard g(cs);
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
  drop(timer);
  mgr->Release();
  return st;
}

TQSTATUS TQOrderWait(ITQOrder** orders, TQULONG count, TQULONG* index, TQULONG* mask, TQULONG* result,
                     ITQObject* source) {
  return TQOrderWaitTimeout(orders, count, index, mask, result, source, 0);
}

TQSTATUS TQWaitForOrder(ITQOrder** orders, TQULONG count, TQULONG* index, ITQObject* source, TQULONG timeout) {
  // With an empty mask, only a finished order, the timer or a GetEvent error ends the wait. The
  // status is TQ_S_OK for the first two, so the index tells them apart.
  TQULONG mask = 0;
  TQULONG result = 0;
  return TQOrderWaitTimeout(orders, count, index, &mask, &result, source, timeout);
}
