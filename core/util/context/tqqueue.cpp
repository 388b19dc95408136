// Queues and the message queue.
#include "tqqueue.h"

#include <new>
#include <optional>
#include <thread>

#include "tqlockguard.h"

// Links items into first-in first-out queues and builds a blocking message queue from two of them,
// one for messages and one for waiting consumers. A consumer made by AddConsumer is passed to
// DequeueMsg, which takes a stored message or queues the consumer and waits. EnqueueMsg hands its
// message straight to the first waiting consumer, or stores it when there is none. Close empties
// both queues and wakes the waiters, who recognise it by a changed generation number.
TQQueueItem::~TQQueueItem() = default;
TQMsg::~TQMsg() = default;

TQMsgQueueConsumer::TQMsgQueueConsumer(ITQEvent* ev) : event(TQComPtr<ITQEvent>::share(ev)) {}

TQMsgQueueConsumer::~TQMsgQueueConsumer() = default;

// ---------------------------------------------------------------------------

TQQueue::TQQueue(char unlocked) : unlocked_(unlocked) { pthread_mutex_init(&lock_, nullptr); }

TQQueue::~TQQueue() { pthread_mutex_destroy(&lock_); }

TQULONG TQQueue::AddRef() { return IncrRefCount(); }

TQULONG TQQueue::Release() {
  TQULONG n = DecrRefCount();
  if (n == 0) delete this;
  return n;
}

// A non-zero flag turns off the queue's own locking, so its user must keep other threads out.
TQFIFO::TQFIFO(char unlocked) : TQQueue(unlocked) {}

// The link lives in the item itself, so an item can be in only one queue at a time and must stay
// alive while it is there.
TQSTATUS TQFIFO::Enqueue(TQQueueItem* item) {
  if (item == nullptr) return TQ_E_INVALIDARG;
  std::optional<TQLockGuard<pthread_mutex_t>> hold;
  if (!unlocked_) hold.emplace(lock_);
  item->next = nullptr;
  if (tail_ == nullptr) {
    head_ = item;
  } else {
    tail_->next = item;
  }
  tail_ = item;
  return TQ_S_OK;
}

TQSTATUS TQFIFO::Dequeue(TQQueueItem** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  std::optional<TQLockGuard<pthread_mutex_t>> hold;
  if (!unlocked_) hold.emplace(lock_);
  TQQueueItem* item = head_;
  if (item != nullptr) {
    head_ = item->next;
    // Taking the last item must clear the tail too, or the next Enqueue would link behind an item
    // that has already left.
    if (head_ == nullptr) tail_ = nullptr;
    item->next = nullptr;
  }
  *out = item;
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------

TQMsgQueue::TQMsgQueue(ITQEventMgr* mgr, TQQueue* messages, TQQueue* waiters)
    : mgr_(TQComPtr<ITQEventMgr>::share(mgr)),
      messages_(TQComPtr<TQQueue>::share(messages)),
      waiters_(TQComPtr<TQQueue>::share(waiters)) {}

TQMsgQueue::~TQMsgQueue() = default;

TQULONG TQMsgQueue::AddRef() { return IncrRefCount(); }

TQULONG TQMsgQueue::Release() {
  TQULONG n = DecrRefCount();
  if (n == 0) delete this;
  return n;
}

TQSTATUS TQMsgQueue::Open() {
  TQLockGuard g(guard_);
  closed_ = 0;
  return TQ_S_OK;
}

// Unread messages are deleted, but consumers are only woken: their threads are still using them
// inside DequeueMsg.
TQSTATUS TQMsgQueue::Close() {
  TQLockGuard g(guard_);
  closed_ = 1;
  // A consumer that began waiting at generation 3 sees 4 after this and gives up, even if Open has
  // cleared closed_ by then.
  ++generation_;
  if (messages_) {
    TQQueueItem* item = nullptr;
    while (messages_->Dequeue(&item) == TQ_S_OK && item != nullptr) delete item;
  }
  if (waiters_) {
    TQQueueItem* item = nullptr;
    while (waiters_->Dequeue(&item) == TQ_S_OK && item != nullptr) {
      auto* c = static_cast<TQMsgQueueConsumer*>(item);
      c->woken.store(true, std::memory_order_release);
      if (c->event) c->event->Set();
    }
  }
  return TQ_S_OK;
}

TQSTATUS TQMsgQueue::AddConsumer(TQMsgQueueConsumer** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  {
    TQLockGuard g(guard_);
    if (closed_) return TQ_E_QUEUECLOSED;
  }
  *out = nullptr;
  if (!mgr_) return TQ_E_FAIL;
  TQComPtr<ITQEvent> ev;
  TQSTATUS st = mgr_->CreateEvent(ev.put());
  if (st != TQ_S_OK) return st;
  // A manager that succeeds without an event leads to TQ_S_OK and a null *out, so callers must
  // check the pointer.
  if (!ev) return TQ_S_OK;
  auto* c = new (std::nothrow) TQMsgQueueConsumer(ev.get());
  if (c == nullptr) return TQ_E_OUTOFMEMORY;
  *out = c;
  return TQ_S_OK;
}

// On success the message belongs to the queue or to the consumer that got it; on failure it is
// neither kept nor deleted.
TQSTATUS TQMsgQueue::EnqueueMsg(TQMsg* msg) {
  if (msg == nullptr) return TQ_E_INVALIDARG;
  if (!messages_ || !waiters_) return TQ_E_FAIL;
  TQLockGuard g(guard_);
  if (closed_) return TQ_E_QUEUECLOSED;
  // Consumers queue up only when no message is stored, under this same guard, so a direct
  // hand-over cannot overtake an older message.
  if (!waiters_->IsEmpty()) {
    TQQueueItem* item = nullptr;
    waiters_->Dequeue(&item);
    if (item == nullptr) return TQ_E_FAIL;
    auto* c = static_cast<TQMsgQueueConsumer*>(item);
    c->message = msg;
    // The flag serves a consumer that is still polling, the event one that already blocks. The
    // message is set before both.
    c->woken.store(true, std::memory_order_release);
    if (c->event) c->event->Set();
    return TQ_S_OK;
  }
  return messages_->Enqueue(msg);
}

TQSTATUS TQMsgQueue::DequeueMsg(TQMsgQueueConsumer* consumer, TQMsg** out) {
  if (consumer == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  if (!messages_ || !waiters_) return TQ_E_FAIL;
  *out = nullptr;
  {
    TQLockGuard g(guard_);
    if (closed_) return TQ_E_QUEUECLOSED;
    if (!messages_->IsEmpty()) {
      TQQueueItem* item = nullptr;
      messages_->Dequeue(&item);
      if (item == nullptr) return TQ_E_FAIL;
      *out = static_cast<TQMsg*>(item);
      return TQ_S_OK;
    }
    // Reset before the consumer is queued and under the guard, so a producer cannot hand over a
    // message that this would wipe.
    consumer->message = nullptr;
    consumer->woken.store(false, std::memory_order_relaxed);
    consumer->generation = generation_;
    TQSTATUS st = waiters_->Enqueue(consumer);
    if (st != TQ_S_OK) return st;
  }
  for (;;) {
    {
      TQLockGuard g(guard_);
      // Looked at before the generation, so a message handed over just before Close is still
      // delivered.
      if (consumer->message != nullptr) {
        *out = consumer->message;
        consumer->message = nullptr;
        return TQ_S_OK;
      }
      // Closed since the wait began, even when opened again since: Close
      // took the consumer off the waiters queue.
      if (generation_ != consumer->generation) break;
    }
    // A producer often answers within a few scheduler turns: look again
    // before blocking.  The event bit it sets is then taken by a later
    // wait, which finds nothing and waits again.
    bool woken = false;
    for (int i = 0; i < spinTurns_ && !woken; ++i) {
      std::this_thread::yield();
      woken = consumer->woken.load(std::memory_order_acquire);
    }
    // The flag only says that something happened; the message or the closing is read under the
    // guard at the top of the loop.
    if (woken) continue;
    TQULONG bits = 0;
    if (!consumer->event || consumer->event->Get(1, &bits) != TQ_S_OK) {
      // The wait itself failed: leave the queue rather than spin.
      TQLockGuard g(guard_);
      // A producer may have handed over a message between the failed wait and this lock; it would
      // be lost if not returned here.
      if (consumer->message != nullptr) {
        *out = consumer->message;
        consumer->message = nullptr;
        return TQ_S_OK;
      }
      if (generation_ == consumer->generation) {
        // Still queued: take it off so no message is handed to it.
        TQQueueItem* keep = nullptr;
        TQQueueItem* item = nullptr;
        // All waiters are drained into a local queue and put back without this one, in their old
        // order: A, C, B becomes A, B when C leaves. The guard is held throughout, so producers
        // never see the queue half empty.
        TQFIFO rest(1);
        while (waiters_->Dequeue(&item) == TQ_S_OK && item != nullptr) {
          if (item != consumer) rest.Enqueue(item);
        }
        while (rest.Dequeue(&keep) == TQ_S_OK && keep != nullptr) waiters_->Enqueue(keep);
      }
      return TQ_E_FAIL;
    }
  }
  // Close has taken this consumer off the queue, so no producer can reach it any more. The caller
  // gets TQ_E_QUEUECLOSED even if the queue is open again.
  TQLockGuard g(guard_);
  *out = consumer->message;
  consumer->message = nullptr;
  return TQ_E_QUEUECLOSED;
}
