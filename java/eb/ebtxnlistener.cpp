// TQEBTxnListener: relays the transaction callbacks of the engine's
// association manager to the bean objects that joined each transaction.
#include "ebtxnlistener.h"

#include <cstdio>
#include <new>

#include "ebhome.h"
#include "tqcontext.h"
#include "tqeventlog.h"
#include "tqmsg.h"
#include "tqlockguard.h"

namespace {

// Logged with one string argument, the name of the service; kMsgRegisterFailed is logged with
// none.
constexpr TQULONG kMsgMissingService = 0x80a10001u;
constexpr TQULONG kMsgRegisterFailed = 0x80a10010u;
// The listener is stored and looked up under this same name; if the two differed, each home would
// make another listener.
constexpr const char* kListenerName = "IID_ITQEBTxnAssocListener";

// The class-wide lock of TQEBHome, made when the library loads: concurrent
// first homes of a context make one listener.
tqmutex g_homeClassLock;

}  // namespace

// One class plays two roles: a table entry uses the key and `list`, a member of that list uses
// `object`. The destructor covers both.
TQEBTxnEl::~TQEBTxnEl() {
  object.reset();
  list.DeleteAll();
}

TQEBTxnListener::TQEBTxnListener() = default;

// The elements go first, so the beans they hold are released while the context and the services
// are still referenced.
TQEBTxnListener::~TQEBTxnListener() {
  table_.DeleteAll();
  free_.DeleteAll();
  assoc_.reset();
  txn_.reset();
  rot_.reset();
  db_.reset();
  log_.reset();
  context_.reset();
}

TQSTATUS TQEBTxnListener::Constructor(ITQContext* context, ITQEventLog* log, ITQMsgDB* db) {
  if (context == nullptr || log == nullptr || db == nullptr) return TQ_E_INVALIDARG;
  context_ = TQComPtr<ITQContext>::share(context);
  log_ = TQComPtr<ITQEventLog>::share(log);
  db_ = TQComPtr<ITQMsgDB>::share(db);
  (void)TQContextGet(context, "IID_ITQEBRot", rot_.put());
  (void)TQContextGet(context, "IID_ITQTxnMgrModule", txn_.put());
  const TQSTATUS assocStatus = TQContextGet(context, "IID_ITQTxnAssocMgr", assoc_.put());
  if (rot_ && txn_ && assoc_) {
    // Registration comes last because callbacks may arrive from here on, and AfterAssociation
    // needs rot_ to be set.
    const TQSTATUS st = assoc_->RegisterListener(this);
    if (st != TQ_S_OK) TQLogMsgEL(log, db, kMsgRegisterFailed, TQEVENT_ERROR, 1, TQ_ARG_END);
    return st;
  }
  // Names one service even when several are missing: without ITQTxnAssocMgr and ITQEBRot, only the
  // first is logged.
  const char* missing = !assoc_ ? "ITQTxnAssocMgr" : !txn_ ? "ITQTxnMgrModule" : "ITQEBRot";
  TQLogMsgEL(log, db, kMsgMissingService, TQEVENT_ERROR, 1, TQ_ARG_STRING, missing, TQ_ARG_END);
  // A missing ITQEBRot leaves assocStatus at TQ_S_OK, so TQ_E_FAIL stands in and the caller never
  // sees success.
  return assocStatus != TQ_S_OK ? assocStatus : TQ_E_FAIL;
}

TQEBTxnEl* TQEBTxnListener::AllocEl() {
  {
    TQLockGuard hold(free_lock_);
    if (TQListEl* head = free_.RemoveHead()) {
      auto* el = static_cast<TQEBTxnEl*>(head);
      Held(el);
      el->object.reset();
      // The links are overwritten, not freed, so an element must be given to FreeEl with an empty
      // list. AfterCompletion drains an entry first for this reason.
      el->list.head = el->list.tail = nullptr;
      el->list.count = 0;
      return el;
    }
  }
  return new (std::nothrow) TQEBTxnEl(table_lock_);
}

void TQEBTxnListener::FreeEl(TQEBTxnEl* el) {
  if (el == nullptr) return;
  // Done before free_lock_ is taken: this may be the bean's last reference, and a pooled element
  // must not keep a bean alive.
  el->object.reset();
  {
    TQLockGuard hold(free_lock_);
    if (free_.count < kFreeMax) {
      free_.AddHead(el);
      return;
    }
  }
  delete el;
}

TQSTATUS TQEBTxnListener::AfterAssociation(TQULONG tid, ITQObjectId* bean) {
  if (bean == nullptr) return TQ_E_INVALIDARG;
  GUID guid{};
  unsigned char* key = nullptr;
  TQULONG keyLength = 0;
  TQComPtr<ITQObject> found;
  if (rot_ && bean->GetGUID(&guid) == TQ_S_OK && bean->GetKey(&key, &keyLength) == TQ_S_OK) {
    // The entry lock is dropped again before table_lock_ is taken, so the two are not nested here.
    // `found` keeps the object alive after the unlock.
    rot_->LockEntries(guid);
    (void)rot_->LookupInstance(0, guid, key, keyLength, found.put());
    rot_->UnlockEntries(guid);
  }
  if (!found) {
    std::fputs("TQEBTxnListener::AfterAssociation: Can't find obj to deliver afterAssociation!", stderr);
    return TQ_E_INVALIDARG;
  }
  TQComPtr<ITQEBObject> object;
  const TQSTATUS q = TQAs(found.get(), object);
  found.reset();
  // An object that is no ITQEBObject is not an error; it is just not recorded.
  if (q != TQ_S_OK || !object) return TQ_S_OK;

  {
    TQLockGuard hold(table_lock_);
    // The key is the raw bytes of tid, so Lookup, SetKey and Remove must all use the same type and
    // size.
    auto* entry = static_cast<TQEBTxnEl*>(table_.Lookup(&tid, sizeof tid));
    Held(entry);
    if (entry == nullptr) {
      entry = AllocEl();
      if (entry == nullptr) return TQ_E_OUTOFMEMORY;
      TQSTATUS st = entry->SetKey(&tid, sizeof tid);
      if (st == TQ_S_OK) st = table_.Insert(entry);
      if (st != TQ_S_OK) {
        FreeEl(entry);
        return TQ_E_OUTOFMEMORY;
      }
    }
    // Duplicates are found by comparing identifiers, not pointers. A member whose GetId fails, as
    // a TQEBObject's does once its id is revoked, matches nothing.
    for (TQListEl* at = entry->list.head; at != nullptr; at = at->next) {
      ITQEBObject* member = static_cast<TQEBTxnEl*>(at)->object.get();
      if (member == nullptr) continue;
      TQComPtr<ITQEBObjectId> memberId;
      char equal = 0;
      if (member->GetId(memberId.put()) == TQ_S_OK && memberId && memberId->Equals(bean, &equal) == TQ_S_OK &&
          equal != 0) {
        // Already associated: its Java method is not called again.
        return TQ_S_OK;
      }
    }
    TQEBTxnEl* member = AllocEl();
    if (member == nullptr) return TQ_E_OUTOFMEMORY;
    member->object = object;  // the member's reference
    // Added at the head, so CallbackHelper reaches the newest member first.
    entry->list.AddHead(member);
  }
  // Runs outside table_lock_, with `object` holding its own reference. The member stays recorded
  // even if this call fails.
  return object->AfterAssociation(tid);
}

// Takes table_lock_ although AfterCompletion already holds it, so the lock must allow its owner to
// enter again.
TQSTATUS TQEBTxnListener::CallbackHelper(TQULONG tid, TQULONG kind, char committed) {
  TQLockGuard hold(table_lock_);
  auto* entry = static_cast<TQEBTxnEl*>(table_.Lookup(&tid, sizeof tid));
  Held(entry);
  // Checked before `kind`, so an unknown transaction gives TQ_S_OK whatever the kind.
  if (entry == nullptr) return TQ_S_OK;
  if (kind != kBefore && kind != kAfter) return TQ_E_INVALIDARG;
  for (TQListEl* at = entry->list.head; at != nullptr; at = at->next) {
    ITQEBObject* member = static_cast<TQEBTxnEl*>(at)->object.get();
    if (member == nullptr) continue;
    if (kind == kBefore) {
      (void)member->BeforeCompletion(tid);
    } else {
      (void)member->AfterCompletion(tid, committed);
    }
  }
  return TQ_S_OK;
}

TQSTATUS TQEBTxnListener::BeforeCompletion(TQULONG tid) {
  (void)CallbackHelper(tid, kBefore, 0);
  return TQ_S_OK;
}

TQSTATUS TQEBTxnListener::AfterCompletion(TQULONG tid, char committed) {
  // One hold of the table lock covers the callbacks and the clean-up, so no
  // association slips in between.
  TQLockGuard hold(table_lock_);
  // The callbacks must precede Remove, because CallbackHelper finds the entry through the table.
  const TQSTATUS st = CallbackHelper(tid, kAfter, committed);
  auto* entry = static_cast<TQEBTxnEl*>(table_.Remove(&tid, sizeof tid));
  Held(entry);
  // CallbackHelper accepts an unknown transaction, but here it is reported as an invalid argument.
  if (entry == nullptr) return TQ_E_INVALIDARG;
  while (TQListEl* oldest = entry->list.RemoveTail()) FreeEl(static_cast<TQEBTxnEl*>(oldest));
  // With three beans in the transaction, FreeEl is called four times: three members, then the
  // entry.
  FreeEl(entry);
  return st;
}

TQSTATUS TQEBTxnListener::AfterFinish(TQULONG) { return TQ_S_OK; }

TQULONG TQEBTxnListener::FreeCount() {
  TQLockGuard hold(free_lock_);
  return free_.count;
}

// Counts transactions, not the beans that joined them.
TQULONG TQEBTxnListener::TransactionCount() {
  TQLockGuard hold(table_lock_);
  return table_.Count();
}

// TQEBHome::GetTxnListener ----------------------------------------------------------

TQSTATUS TQEBHome::GetTxnListener(ITQContext* context, ITQEventLog* log, ITQMsgDB* db, ITQTxnAssocListener** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQComPtr<ITQTxnAssocListener> found;
  if (TQContextGet(context, kListenerName, found.put()) == TQ_S_OK && found) {
    *out = found.detach();
    return TQ_S_OK;
  }
  TQLockGuard hold(g_homeClassLock);
  // Looked up again under the lock, since another thread may have stored its listener after the
  // first lookup.
  if (TQContextGet(context, kListenerName, found.put()) == TQ_S_OK && found) {
    *out = found.detach();
    return TQ_S_OK;
  }
  found.reset();
  // The pointer takes over the creation reference, so each failure below releases the listener on
  // return.
  TQComPtr<TQEBTxnListener> listener(new (std::nothrow) TQEBTxnListener());
  if (!listener) return TQ_E_OUTOFMEMORY;
  TQSTATUS st = listener->Constructor(context, log, db);
  // Stored only after Constructor succeeded, so a lookup by name never yields a listener that is
  // not registered.
  if (st == TQ_S_OK) st = context->SetObject(kListenerName, 0, 0, 0, listener->AsObject(), nullptr, nullptr, 0);
  if (st == TQ_S_OK) listener.copy_to(out);
  return st;
}
