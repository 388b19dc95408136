// TQEBTxnListener: the one transaction-association listener of a context
// ("IID_ITQEBTxnAssocListener").  The engine's association manager tells it
// when a bean object joins a transaction and before and after completion;
// it keeps, per transaction, the bean objects that joined (newest first)
// and relays each callback to them.  TQEBHome::GetTxnListener makes it once
// per context.
//
// Locks: the table lock guards the transaction table and every entry's
// member list; the bean objects' BeforeCompletion and AfterCompletion run
// under it (so the callbacks of all transactions are serialised), their
// AfterAssociation after it.  The free-list lock is taken inside the table
// lock.
#pragma once

#include "tqassert.h"
#include "tqeb.h"
#include "tqengine.h"
#include "platform/commonrt/tqhash2.h"
#include "platform/commonrt/tqlist.h"
#include "tqmutex.h"
#include "tqobject.h"

struct ITQContext;
struct ITQEventLog;
struct ITQMsgDB;

// An element of the listener: an entry of the transaction table (key: the
// 4-byte transaction id; list: its members) or a member (object: one bean
// object, counted; linked into its entry's list).  `tableLock` is the
// listener's table lock, which guards the member list.
class TQEBTxnEl final : public TQHash2El, public TQListEl {
 public:
  explicit TQEBTxnEl(tqmutex& tableLock) : lock_(tableLock) {}
  ~TQEBTxnEl() override;

 private:
  friend class TQEBTxnListener;
  tqmutex& lock_;

 public:
  TQList list TQ_GUARDED_BY(lock_);  // members of a transaction entry
  TQComPtr<ITQEBObject> object;      // the member's bean object
};

class TQEBTxnListener final : public TQObjectImpl<TQQI_ARG, ITQTxnAssocListener> {
 public:
  // Freed elements are kept for reuse up to this many.
  static constexpr TQULONG kFreeMax = 11;
  // Buckets of the transaction table.
  static constexpr TQULONG kBuckets = 41;
  // Kinds of CallbackHelper.
  static constexpr TQULONG kBefore = 1;
  static constexpr TQULONG kAfter = 2;

  TQEBTxnListener();

  // Keeps the context, log and database (null: 0x80240002), fetches the
  // running object table, the transaction manager and the association
  // manager, and registers with the association manager.  A missing service
  // is logged (0x80a10001) and its lookup's status (or 0x8024000d) returned;
  // a refused registration is logged (0x80a10010) and returned.
  TQSTATUS Constructor(ITQContext* context, ITQEventLog* log, ITQMsgDB* db);

  // ITQTxnListener / ITQTxnAssocListener.
  TQSTATUS BeforeCompletion(TQULONG tid) override;
  TQSTATUS AfterCompletion(TQULONG tid, char committed) override;
  TQSTATUS AfterFinish(TQULONG tid) override;
  TQSTATUS AfterAssociation(TQULONG tid, ITQObjectId* bean) override;

  // Calls every member of the transaction, newest first: BeforeCompletion
  // (kind 1) or AfterCompletion (kind 2); results ignored.  0 also without
  // an entry; another kind 0x80240002.
  TQSTATUS CallbackHelper(TQULONG tid, TQULONG kind, char committed);

  // Elements on the free list, and transactions in the table.
  TQULONG FreeCount();
  TQULONG TransactionCount();

 private:
  ~TQEBTxnListener() override;

  // A recycled or new element, cleared; null when memory runs out.
  TQEBTxnEl* AllocEl() TQ_REQUIRES(table_lock_);
  // An element (or null) of this listener, whose member list the table lock
  // (held) guards: the listener makes every element with that lock.
  void Held([[maybe_unused]] const TQEBTxnEl* el) TQ_REQUIRES(table_lock_) TQ_ASSERT_CAPABILITY(el->lock_) {
    TQ_ASSERT(el == nullptr || &el->lock_ == &table_lock_);
  }
  // Releases the element's object and keeps it for reuse, or deletes it.
  void FreeEl(TQEBTxnEl* el);

  TQList free_ TQ_GUARDED_BY(free_lock_);  // recycled elements
  TQComPtr<ITQContext> context_;
  TQComPtr<ITQEventLog> log_;
  TQComPtr<ITQMsgDB> db_;
  TQComPtr<ITQEBRot> rot_;
  TQComPtr<ITQTxnMgrModule> txn_;
  TQComPtr<ITQTxnAssocMgr> assoc_;
  tqmutex table_lock_;
  tqmutex free_lock_;
  TQHash2Table table_ TQ_GUARDED_BY(table_lock_){kBuckets};  // transaction id -> entry
};
