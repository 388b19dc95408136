/*
 * Keeps objects in a two-level hash table, first by class GUID and then, inside a class entry, by
 * instance key. Registration creates missing entries on the way down, while lookups report a miss
 * as TQ_S_OK with a null object. Entries taken out of a table pass through a short free list
 * before their memory is given back. The register, lookup and unregister calls do not take the
 * lock themselves, so threads sharing the table must hold it from LockEntries until UnlockEntries.
 */
#include "rot.h"

#include <new>

TQRotEl::~TQRotEl() { Reset(); }

// Looks at the four slots alone; an instance table does not count, so a class entry with live
// instances can still be empty here.
bool TQRotEl::IsEmpty() const {
  for (const TQComPtr<ITQObject>& o : slots_) {
    if (o) return false;
  }
  return true;
}

void TQRotEl::SetObject(TQULONG slot, ITQObject* object) {
  if (slot >= TQROT_SLOTS) return;
  slots_[slot] = TQComPtr<ITQObject>::share(object);
}

ITQObject* TQRotEl::GetObject(TQULONG slot) const {
  if (slot >= TQROT_SLOTS) return nullptr;
  ITQObject* o = nullptr;
  slots_[slot].copy_to(&o);
  return o;
}

void TQRotEl::Reset() {
  delete instances;
  // The entry may be reused from the free list, where a stale pointer would be deleted again by
  // the next Reset.
  instances = nullptr;
  for (TQComPtr<ITQObject>& o : slots_) o.reset();
}

TQEBRot::TQEBRot(ITQContext* context) : context_(TQComPtr<ITQContext>::share(context)) {}

TQEBRot::~TQEBRot() {
  context_.reset();
  while (free_head_ != nullptr) {
    TQRotEl* el = free_head_;
    free_head_ = el->free_next;
    delete el;
  }
  free_tail_ = nullptr;
  free_count_ = 0;
  classes_.DeleteAll();
}

// Callers must give the entry its key with SetKey before they insert it; a recycled one has only
// had its slots and instance table cleared here.
TQRotEl* TQEBRot::AllocElement() {
  if (free_head_ != nullptr) {
    TQRotEl* el = free_head_;
    free_head_ = el->free_next;
    // Taking the last waiting entry empties the list, so the tail must go too or it would point at
    // an entry now in use.
    if (free_head_ == nullptr) free_tail_ = nullptr;
    --free_count_;
    el->free_next = nullptr;
    el->Reset();
    return el;
  }
  return new (std::nothrow) TQRotEl();
}

// The entry must already be out of its hash table, because it is either relinked or deleted here.
// Six entries can wait; a seventh is deleted.
void TQEBRot::FreeElement(TQRotEl* el) {
  if (el == nullptr) return;
  if (free_count_ < TQROT_FREE_MAX) {
    // A recycled entry gives up its objects and instance table at once.
    el->Reset();
    el->free_next = free_head_;
    free_head_ = el;
    if (free_tail_ == nullptr) free_tail_ = el;
    ++free_count_;
  } else {
    delete el;
  }
}

TQRotEl* TQEBRot::FindClass(const GUID& guid) const {
  return static_cast<TQRotEl*>(classes_.Lookup(&guid, sizeof(GUID)));
}

// If the key or the insertion fails, the new entry goes back through FreeElement, and *out is
// written only on success.
TQSTATUS TQEBRot::EnsureClass(const GUID& guid, TQRotEl** out) {
  TQRotEl* el = FindClass(guid);
  if (el == nullptr) {
    el = AllocElement();
    if (el == nullptr) return TQ_E_OUTOFMEMORY;
    TQSTATUS st = el->SetKey(const_cast<GUID*>(&guid), sizeof(GUID));
    if (st == TQ_S_OK) st = classes_.Insert(el);
    if (st != TQ_S_OK) {
      FreeElement(el);
      return st == TQ_E_INVALIDARG ? st : TQ_E_OUTOFMEMORY;
    }
  }
  *out = el;
  return TQ_S_OK;
}

TQSTATUS TQEBRot::LookupInterface(TQULONG slot, const GUID& guid, ITQObject** out) {
  CallerHoldsEntries();
  if (out == nullptr) return TQ_E_INVALIDARG;
  TQRotEl* el = FindClass(guid);
  *out = el ? el->GetObject(slot) : nullptr;
  return TQ_S_OK;
}

TQSTATUS TQEBRot::RegisterInterface(TQULONG slot, const GUID& guid, ITQObject* object) {
  CallerHoldsEntries();
  TQRotEl* el = nullptr;
  TQSTATUS st = EnsureClass(guid, &el);
  if (st != TQ_S_OK) return st;
  el->SetObject(slot, object);
  return TQ_S_OK;
}

TQSTATUS TQEBRot::UnregisterInterface(TQULONG slot, const GUID& guid, ITQObject** out) {
  CallerHoldsEntries();
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQRotEl* el = FindClass(guid);
  if (el == nullptr) return TQ_S_OK;
  if (slot < TQROT_SLOTS) {
    *out = el->GetObject(slot);
    // GetObject has already taken the caller's reference, so clearing the slot cannot destroy the
    // object being handed out.
    el->SetObject(slot, nullptr);
  }
  if (el->instances == nullptr || el->instances->Count() == 0) {
    classes_.RemoveEl(el);
    FreeElement(el);
  }
  return TQ_S_OK;
}

TQSTATUS TQEBRot::LookupInstance(TQULONG slot, const GUID& guid, unsigned char* key, TQULONG keyLength,
                                 ITQObject** out) {
  CallerHoldsEntries();
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQRotEl* cls = FindClass(guid);
  if (cls == nullptr || cls->instances == nullptr) return TQ_S_OK;
  TQRotEl* el = static_cast<TQRotEl*>(cls->instances->Lookup(key, keyLength));
  if (el != nullptr) *out = el->GetObject(slot);
  return TQ_S_OK;
}

TQSTATUS TQEBRot::RegisterInstance(TQULONG slot, const GUID& guid, unsigned char* key, TQULONG keyLength,
                                   ITQObject* object) {
  CallerHoldsEntries();
  if (key == nullptr && keyLength != 0) return TQ_E_INVALIDARG;
  TQRotEl* cls = nullptr;
  TQSTATUS st = EnsureClass(guid, &cls);
  if (st != TQ_S_OK) return st;
  if (cls->instances == nullptr) {
    cls->instances = new (std::nothrow) TQHash2Table(TQROT_BUCKETS);
    if (cls->instances == nullptr) return TQ_E_OUTOFMEMORY;
  }
  TQRotEl* el = static_cast<TQRotEl*>(cls->instances->Lookup(key, keyLength));
  if (el == nullptr) {
    el = AllocElement();
    if (el == nullptr) return TQ_E_OUTOFMEMORY;
    st = el->SetKey(key, keyLength);
    if (st == TQ_S_OK) st = cls->instances->Insert(el);
    if (st != TQ_S_OK) {
      FreeElement(el);
      return st == TQ_E_INVALIDARG ? st : TQ_E_OUTOFMEMORY;
    }
  }
  el->SetObject(slot, object);
  return TQ_S_OK;
}

TQSTATUS TQEBRot::UnregisterInstance(TQULONG slot, const GUID& guid, unsigned char* key, TQULONG keyLength,
                                     ITQObject** out) {
  CallerHoldsEntries();
  if (out) *out = nullptr;
  TQRotEl* cls = FindClass(guid);
  if (cls == nullptr || cls->instances == nullptr) return TQ_S_OK;
  TQRotEl* el = static_cast<TQRotEl*>(cls->instances->Lookup(key, keyLength));
  if (el == nullptr) return TQ_S_OK;
  if (slot < TQROT_SLOTS) {
    if (out) *out = el->GetObject(slot);
    el->SetObject(slot, nullptr);
  }
  // With objects in slots 0 and 2, unregistering slot 0 keeps the entry; unregistering slot 2 as
  // well removes it. RemoveEl comes first since FreeElement may delete the entry.
  if (el->IsEmpty()) {
    cls->instances->RemoveEl(el);
    FreeElement(el);
  }
  return TQ_S_OK;
}

TQSTATUS TQEBRot::LockEntries(const GUID&) {
  tqmutex_lock(&lock_);
  return TQ_S_OK;
}

TQSTATUS TQEBRot::UnlockEntries(const GUID&) {
  tqmutex_unlock(&lock_);
  return TQ_S_OK;
}
