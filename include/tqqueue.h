// Message queues and completion orders of the core library.
//
// TQFIFO is a first-in first-out queue of TQQueueItem records, with or
// without its own lock.  TQMsgQueue hands TQMsg records from producers to
// consumer threads; a consumer with nothing to take waits on an event of the
// event manager until a message or the closing of the queue wakes it.
//
// An order (ITQOrder, TQOrder) stands for work that finishes later.  Client
// threads get the order-finished event bit when it is done or cancelled; the
// wait functions block until one of several orders has finished.
#pragma once

#include <pthread.h>

#include <atomic>

#include "tqcontext.h"
#include "tqmutex.h"
#include "tqthread.h"

// ---------------------------------------------------------------------------
// Queues.

class TQ_EXPORT TQQueueItem {
 public:
  TQQueueItem() = default;
  virtual ~TQQueueItem();
  TQQueueItem(const TQQueueItem&) = delete;
  TQQueueItem& operator=(const TQQueueItem&) = delete;

  TQQueueItem* next = nullptr;  // meaningful only while queued
};

// The base of every message class.
class TQ_EXPORT TQMsg : public TQQueueItem {
 public:
  ~TQMsg() override;
};

// A thread waiting for a message.  Made by TQMsgQueue::AddConsumer for the
// calling thread, whose event it waits on; owned and deleted by the caller
// (never while it waits in a queue).
class TQ_EXPORT TQMsgQueueConsumer : public TQQueueItem {
 public:
  explicit TQMsgQueueConsumer(ITQEvent* event);  // keeps a reference
  ~TQMsgQueueConsumer() override;

  TQComPtr<ITQEvent> event;
  TQMsg* message = nullptr;  // handed over while it waited
  // The queue's close generation when the consumer began to wait: a Close
  // after that ends the wait even if the queue has been opened again.
  TQULONG generation = 0;
  // Set with `message` or by Close; lets a waiter that is about to block
  // see a hand-off that has just happened without a round trip through
  // its event.
  std::atomic<bool> woken{false};
};

// The reference-counted queue base (an object base: it counts its own
// references).
class TQ_EXPORT TQQueue : public TQBasic {
 public:
  explicit TQQueue(char unlocked);
  virtual ~TQQueue();  // leaves any items alone
  virtual TQULONG AddRef();
  virtual TQULONG Release();
  virtual TQSTATUS Enqueue(TQQueueItem* item) = 0;
  virtual TQSTATUS Dequeue(TQQueueItem** out) = 0;
  // 1 when empty, without the lock.
  int IsEmpty() const { return head_ == nullptr ? 1 : 0; }

 protected:
  TQQueueItem* head_ = nullptr;
  TQQueueItem* tail_ = nullptr;
  pthread_mutex_t lock_;
  char unlocked_;
};

// First in, first out.
class TQ_EXPORT TQFIFO : public TQQueue {
 public:
  explicit TQFIFO(char unlocked);
  TQSTATUS Enqueue(TQQueueItem* item) override;
  TQSTATUS Dequeue(TQQueueItem** out) override;
};

class TQ_EXPORT TQMsgQueue : public TQBasic {
 public:
  // Keeps the three with a reference each; the queue starts closed.
  TQMsgQueue(ITQEventMgr* mgr, TQQueue* messages, TQQueue* waiters);
  virtual ~TQMsgQueue();
  virtual TQULONG AddRef();
  virtual TQULONG Release();
  virtual TQSTATUS Open();
  // Deletes the waiting messages and wakes every waiting consumer, whose
  // DequeueMsg returns 0x80080010.
  virtual TQSTATUS Close();
  // A consumer for the calling thread (0 and no consumer when the event
  // manager gives no event).
  virtual TQSTATUS AddConsumer(TQMsgQueueConsumer** out);
  // Hands the message to the first waiting consumer, or queues it.  The
  // queue owns a queued message until it is taken (Close deletes it).
  virtual TQSTATUS EnqueueMsg(TQMsg* msg);
  // Takes a message, waiting on the consumer's event when there is none.
  virtual TQSTATUS DequeueMsg(TQMsgQueueConsumer* consumer, TQMsg** out);
  // How many scheduler turns a consumer looks for its message before it
  // blocks on its event (default 50; 0 blocks at once).
  void SetSpinTurns(int turns) { spinTurns_ = turns < 0 ? 0 : turns; }

 private:
  TQComPtr<ITQEventMgr> mgr_;
  TQComPtr<TQQueue> messages_;
  TQComPtr<TQQueue> waiters_;
  tqmutex guard_;
  char closed_ = 1;
  TQULONG generation_ = 0;  // counts the Close calls
  int spinTurns_ = 50;
};

// ---------------------------------------------------------------------------
// Completion orders.

// The event bit a client thread gets when an order finishes.
constexpr TQULONG TQORDER_FINISHED_BIT = 0x8000000u;
// Order states.
constexpr TQULONG TQORDER_DONE = 1;
constexpr TQULONG TQORDER_CANCELLED = 2;
constexpr TQULONG TQORDER_PENDING = 3;
// The index of no order.
constexpr TQULONG TQORDER_NONE = 0xFFFFFFFFu;

struct TQ_EXPORT ITQOrder : ITQObject {
  TQ_INTERFACE_ID(ITQOrder, ITQObject)
  // Any pointer may be null; the percentage is 100 once finished, else 0.
  virtual TQSTATUS GetState(TQULONG* state, TQULONG* value, TQULONG* percent) = 0;  // 4
  // Registers a client thread (null: the calling thread); 0x8008000f when
  // the order has finished.
  virtual TQSTATUS AddClient(ITQThread* thread) = 0;  // 5
  virtual TQSTATUS Cancel() = 0;                      // 6
  virtual TQSTATUS Done(TQULONG value) = 0;           // 7

 protected:
  ~ITQOrder() = default;
};

class TQ_EXPORT TQOrder : public ITQOrder, public TQBasic {
 public:
  // The context (may be null) gives the thread module and the event manager.
  explicit TQOrder(ITQContext* context);
  TQSTATUS QueryInterface(const GUID& iid, void** out) override;
  TQULONG AddRef() override;
  TQULONG Release() override;
  TQSTATUS GetState(TQULONG* state, TQULONG* value, TQULONG* percent) override;
  TQSTATUS AddClient(ITQThread* thread) override;
  TQSTATUS Cancel() override;
  TQSTATUS Done(TQULONG value) override;
  virtual ~TQOrder();
  virtual void Delete();
  // Finishes a pending order and sends `bits` to its clients; nothing for
  // an order already finished.
  virtual TQSTATUS Notify(TQULONG state, TQULONG value, TQULONG bits);

  // The number of client slots (for tests of the array's growth).
  TQULONG ClientCapacity();

 private:
  TQComPtr<ITQContext> context_;
  TQULONG state_ = TQORDER_PENDING;
  TQULONG value_ = 0;
  TQComPtr<ITQThread>* clients_ = nullptr;
  TQULONG count_ = 0;
  TQULONG capacity_ = 0;
};

// Waits until one of `orders` has finished (`*index` its position), a bit of
// `*mask` arrives, or `timeout` seconds pass (0: no limit); `*index` is
// 0xFFFFFFFF when no order finished.  `source` is an event manager or a
// context holding "IID_ITQEventMgr".
TQ_EXPORT TQSTATUS TQOrderWaitTimeout(ITQOrder** orders, TQULONG count, TQULONG* index, TQULONG* mask,
                                      TQULONG* result, ITQObject* source, TQULONG timeout);
TQ_EXPORT TQSTATUS TQOrderWait(ITQOrder** orders, TQULONG count, TQULONG* index, TQULONG* mask, TQULONG* result,
                               ITQObject* source);
TQ_EXPORT TQSTATUS TQWaitForOrder(ITQOrder** orders, TQULONG count, TQULONG* index, ITQObject* source,
                                  TQULONG timeout);
