// The running object table: live objects by bean class and by bean instance.
// Per class GUID an entry with four object slots and an instance table whose
// entries, keyed by an identifier's key bytes, have four slots again.  The
// table holds one reference per stored object.  One recursive lock serves
// every class: callers bracket each call or short sequence with
// LockEntries/UnlockEntries.
#pragma once

#include "tqcontext.h"
#include "tqeb.h"
#include "platform/commonrt/tqhash2.h"
#include "tqlockguard.h"
#include "tqmutex.h"

constexpr TQULONG TQROT_SLOTS = 4;
constexpr TQULONG TQROT_BUCKETS = 41;
constexpr TQULONG TQROT_FREE_MAX = 6;

class TQ_EXPORT TQRotEl : public TQHash2El {
 public:
  TQRotEl() = default;
  ~TQRotEl() override;

  bool IsEmpty() const;
  // Slot 4 or more: nothing.  Releases the slot's object and holds the new one.
  void SetObject(TQULONG slot, ITQObject* object);
  // Slot 4 or more: null.  Otherwise the slot's object with a reference.
  ITQObject* GetObject(TQULONG slot) const;
  // Empties the four slots and destroys the instance table.
  void Reset();

  TQHash2Table* instances = nullptr;  // class entries only, made on first use
  TQRotEl* free_next = nullptr;       // link of the free list

 private:
  TQComPtr<ITQObject> slots_[TQROT_SLOTS];
};

class TQ_EXPORT TQEBRot : public TQObjectImpl<TQQI_STANDARD, ITQEBRot> {
 public:
  explicit TQEBRot(ITQContext* context);
  ~TQEBRot() override;

  TQSTATUS LookupInterface(TQULONG slot, const GUID& guid, ITQObject** out) override;
  TQSTATUS RegisterInterface(TQULONG slot, const GUID& guid, ITQObject* object) override;
  TQSTATUS UnregisterInterface(TQULONG slot, const GUID& guid, ITQObject** out) override;
  TQSTATUS LookupInstance(TQULONG slot, const GUID& guid, unsigned char* key, TQULONG keyLength,
                          ITQObject** out) override;
  TQSTATUS RegisterInstance(TQULONG slot, const GUID& guid, unsigned char* key, TQULONG keyLength,
                            ITQObject* object) override;
  TQSTATUS UnregisterInstance(TQULONG slot, const GUID& guid, unsigned char* key, TQULONG keyLength,
                              ITQObject** out) override;
  TQSTATUS LockEntries(const GUID& guid) override;
  TQSTATUS UnlockEntries(const GUID& guid) override;

  // A fresh entry from the free list or newly made (null without memory),
  // and the recycling of one.
  TQRotEl* AllocElement() TQ_REQUIRES(lock_);
  void FreeElement(TQRotEl* el) TQ_REQUIRES(lock_);

  // For tests: entries waiting on the free list, and class entries.
  TQULONG FreeCount() {
    TQLockGuard hold(lock_);
    return free_count_;
  }
  TQULONG ClassCount() {
    TQLockGuard hold(lock_);
    return classes_.Count();
  }

 private:
  TQRotEl* FindClass(const GUID& guid) const TQ_REQUIRES(lock_);
  TQSTATUS EnsureClass(const GUID& guid, TQRotEl** out) TQ_REQUIRES(lock_);
  // The operations' callers hold the entry lock through LockEntries, on the
  // other side of the interface, where the analysis cannot follow them;
  // each operation says so here.  Not checked at run time: a table that one
  // thread alone uses (the tests') is called without the lock.
  void CallerHoldsEntries() const TQ_ASSERT_CAPABILITY(lock_) {}

  TQComPtr<ITQContext> context_;
  tqmutex lock_;
  TQHash2Table classes_ TQ_GUARDED_BY(lock_){TQROT_BUCKETS};
  TQRotEl* free_head_ TQ_GUARDED_BY(lock_) = nullptr;
  TQRotEl* free_tail_ TQ_GUARDED_BY(lock_) = nullptr;
  TQULONG free_count_ TQ_GUARDED_BY(lock_) = 0;
};
