// The context module library: the context module and the contexts it makes.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tqadmin.h"
#include "tqbuffer.h"
#include "tqbytes.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqcontext.h"
#include "tqhash.h"
#include "tqlockguard.h"
#include "tqmodbase.h"
#include "tqmodlib.h"
#include "tqmutex.h"
#include "tqplainmutex.h"
#include "tqvallist.h"

namespace {

TQULONG now_seconds() { return TQULONG(TQGetWallSeconds()); }

// The context's reader/writer lock.  Lookups are by far the most frequent
// call and run on every thread at once, so a reader counts itself in a slot
// of its own CPU: readers on different CPUs write no common cache line, and
// entering and leaving costs one atomic step each on a line that stays with
// the CPU.  Writers are rare (registration, removal); a writer announces
// itself in `writers_`, which readers only read, and then waits until every
// slot is empty.  Writers are preferred: a reader that meets an announced
// writer steps back and waits until no writer holds or waits.
//
// The reader's count step and its look at `writers_`, and the writer's
// announcement and its look at the slots, are sequentially consistent: one
// of the two always sees the other, so a reader never enters beside a
// writer, and the last reader out always wakes a waiting writer.
class TQ_CAPABILITY("mutex") TQContextLock {
 public:
  TQContextLock() {
    long cpus = sysconf(_SC_NPROCESSORS_CONF);
    unsigned n = 1;
    while (n < kMaxSlots && long(n) < cpus) n <<= 1;
    slot_mask_ = n - 1;
  }
  TQContextLock(const TQContextLock&) = delete;
  TQContextLock& operator=(const TQContextLock&) = delete;

  // Takes a read hold; the slot returned is handed back to ReadUnlock (the
  // thread may have moved to another CPU in between).
  // The lock's own steps are atomics the analysis does not follow.
  unsigned ReadLock() TQ_ACQUIRE_SHARED() TQ_NO_THREAD_SAFETY_ANALYSIS {
    const int cpu = sched_getcpu();
    const unsigned slot = unsigned(cpu < 0 ? 0 : cpu) & slot_mask_;
    std::atomic<TQLONG>& count = slots_[slot].readers;
    for (;;) {
      count.fetch_add(1);
      if (writers_.load() == 0) return slot;
      // A writer holds or waits: step back, tell it this slot may be empty
      // now, and wait until the writers are done.
      count.fetch_sub(1);
      TQLockGuard l(wait_);
      writer_cv_.notify_one();
      while (writers_.load() != 0) wait_.Wait(reader_cv_);
    }
  }
  void ReadUnlock(unsigned slot) TQ_RELEASE_SHARED() TQ_NO_THREAD_SAFETY_ANALYSIS {
    slots_[slot].readers.fetch_sub(1);
    if (writers_.load() != 0) {
      TQLockGuard l(wait_);
      writer_cv_.notify_one();
    }
  }
  void WriteLock() TQ_ACQUIRE() TQ_NO_THREAD_SAFETY_ANALYSIS {
    writers_.fetch_add(1);
    write_.lock();
    TQLockGuard l(wait_);
    while (ReadersIn()) wait_.Wait(writer_cv_);
  }
  void WriteUnlock() TQ_RELEASE() TQ_NO_THREAD_SAFETY_ANALYSIS {
    write_.unlock();
    if (writers_.fetch_sub(1) == 1) {
      TQLockGuard l(wait_);
      reader_cv_.notify_all();
    }
  }

 private:
  static constexpr unsigned kMaxSlots = 64;
  bool ReadersIn() const {
    for (unsigned i = 0; i <= slot_mask_; ++i) {
      if (slots_[i].readers.load() != 0) return true;
    }
    return false;
  }

  // Two lines apart: the adjacent-line prefetch of some CPUs pairs lines.
  struct alignas(128) Slot {
    std::atomic<TQLONG> readers{0};
  };
  Slot slots_[kMaxSlots];
  unsigned slot_mask_ = 0;
  // Writers holding or waiting; read by every reader, written by writers.
  alignas(128) std::atomic<TQULONG> writers_{0};
  TQMutex write_;  // held by the one writer in
  TQMutex wait_;   // guards the waits on the two conditions
  std::condition_variable reader_cv_;
  std::condition_variable writer_cv_;
};

// A read or write hold for the length of a scope.
class TQ_SCOPED_CAPABILITY TQContextReadHold {
 public:
  explicit TQContextReadHold(TQContextLock& l) TQ_ACQUIRE_SHARED(l) : lock_(l), slot_(l.ReadLock()) {}
  ~TQContextReadHold() TQ_RELEASE() { lock_.ReadUnlock(slot_); }
  TQContextReadHold(const TQContextReadHold&) = delete;
  TQContextReadHold& operator=(const TQContextReadHold&) = delete;

 private:
  TQContextLock& lock_;
  unsigned slot_;
};

class TQ_SCOPED_CAPABILITY TQContextWriteHold {
 public:
  explicit TQContextWriteHold(TQContextLock& l) TQ_ACQUIRE(l) : lock_(l) { lock_.WriteLock(); }
  ~TQContextWriteHold() TQ_RELEASE() { lock_.WriteUnlock(); }
  TQContextWriteHold(const TQContextWriteHold&) = delete;
  TQContextWriteHold& operator=(const TQContextWriteHold&) = delete;

 private:
  TQContextLock& lock_;
};

// One named record.
class TQContextRec : public TQHashEl {
 public:
  explicit TQContextRec(const char* name) : TQHashEl(name) {}
  ~TQContextRec() override {
    object.reset();
    setTime = 0;
    expiry = 0;
    timeout = 0;
  }
  // A record is live while it holds an object that has not expired.
  bool Live(TQULONG now) const {
    TQULONG e = expiry.load(std::memory_order_relaxed);
    return object && (e == 0 || e >= now);
  }

  TQComPtr<ITQObject> object;
  TQULONG setTime = 0;
  // Atomic, no lock of its own: readers holding only the shared read lock
  // refresh it, several at once, so the atomic store is what keeps it sound.
  std::atomic<TQULONG> expiry{0};
  TQULONG timeout = 0;
};

class TQContextModule;

// Administration objects of the module and of a context; they can be
// detached from their owner when the owner is destroyed.
class TQContextModuleAdmin : public TQAdmin {
 public:
  using TQAdmin::TQAdmin;
  void Detach() { owner_ = nullptr; }
};

class TQContext;
class TQContextAdmin : public TQAdmin {
 public:
  TQContextAdmin(TQContext* context);
  void Detach() { owner_ = nullptr; }
  TQSTATUS ExecuteCmd(TQULONG cmd, TQULONG kind, ITQValList* in, ITQValList* out, ITQContext* context) override;

 protected:
  bool GetStatistic(TQUSHORT id, TQULONG* value) override;

 private:
  TQContext* context_obj_;
};

class TQContext : public TQObjectImpl<TQQI_STANDARD, ITQContext> {
 public:
  explicit TQContext(ITQModuleContext* module);
  ~TQContext() override;

  TQSTATUS SetObject(const char* name, TQULONG, TQULONG, TQULONG, ITQObject* object, ITQObject*, ITQObject*,
                     TQULONG timeout) override;
  TQSTATUS GetObject(const char* name, TQULONG, TQULONG, TQULONG, ITQObject** out, ITQObject*) override;
  TQSTATUS Clear(const char* name);
  TQSTATUS Close();

  // Administration: the number of names, and every name.
  TQULONG NameCount();
  // Writes the names reply of command 510 into `out` (`size` bytes).
  TQSTATUS WriteNames(unsigned char* out, TQULONG size);

 protected:
  TQSTATUS QueryExtra(const GUID& iid, void** out) override { return TQAnswerAdmin(admin_, iid, out); }

 private:
  // Removes every record under the write lock and hands them back.
  std::vector<TQContextRec*> TakeAll();

  TQComPtr<ITQModuleContext> module_;
  TQContextLock lock_;
  // Lookups under a read hold, every change and every walk of the table
  // under the write hold.
  TQPLHashTable names_ TQ_GUARDED_BY(lock_);
  // The same records by name (views of their own keys), changed with names_
  // under the write hold: a lookup hashes the name once, word by word.
  std::unordered_map<std::string_view, TQContextRec*> index_ TQ_GUARDED_BY(lock_);
  TQContextRec* Find(const char* name) const TQ_REQUIRES_SHARED(lock_) {
    auto it = index_.find(std::string_view(name));
    return it != index_.end() ? it->second : nullptr;
  }
  // Takes the record `name` out of both tables (null when there is none).
  TQContextRec* Remove(const char* name) TQ_REQUIRES(lock_) {
    index_.erase(std::string_view(name));
    return static_cast<TQContextRec*>(names_.remove(name));
  }
  TQContextAdmin* admin_;
};

// Init and Uninit only count.
class TQContextModule : public TQModuleBase<TQQI_STANDARD, ITQModuleContext> {
 public:
  TQContextModule() {
    admin_ = new (std::nothrow)
        TQContextModuleAdmin("Module Context Basic", "provides context services", AsObject(), nullptr);
  }
  ~TQContextModule() override {
    if (admin_ != nullptr) {
      static_cast<TQContextModuleAdmin*>(admin_)->Detach();
      delete admin_;
      admin_ = nullptr;
    }
  }
  TQSTATUS SetNameSpace(const char* name) override {
    return name == nullptr || *name == '\0' ? TQ_S_OK : TQ_E_NOCLASS;
  }
  TQSTATUS GetNameSpace(char** name, TQULONG* length) override {
    if (name == nullptr || length == nullptr) return TQ_E_POINTER;
    *name = nullptr;
    *length = 0;
    return TQ_E_NOCLASS;
  }
  TQSTATUS CreateContext(ITQObject** out) override {
    return TQNewOut<TQContext>(out, TQ_E_POINTER, TQ_E_NOCLASS, this);
  }
};

// ---------------------------------------------------------------------------
// TQContext

TQContext::TQContext(ITQModuleContext* module)
    : module_(TQComPtr<ITQModuleContext>::share(module)), names_(TQHASH_KEY_STRING, 401, 0, 0), admin_(nullptr) {
  TQModuleLockInc();
  admin_ = new (std::nothrow) TQContextAdmin(this);
}

TQContext::~TQContext() {
  for (TQContextRec* rec : TakeAll()) delete rec;
  module_.reset();
  if (admin_ != nullptr) {
    admin_->Detach();
    delete admin_;
  }
  TQModuleLockDec();
}

std::vector<TQContextRec*> TQContext::TakeAll() {
  std::vector<TQContextRec*> all;
  TQContextWriteHold hold(lock_);
  names_.resetPosition();
  while (TQHashEl* el = names_.getNextElement()) all.push_back(static_cast<TQContextRec*>(el));
  for (TQContextRec* rec : all) names_.remove(rec->getKey());
  index_.clear();
  return all;
}

TQSTATUS TQContext::SetObject(const char* name, TQULONG, TQULONG, TQULONG, ITQObject* object, ITQObject*,
                              ITQObject*, TQULONG timeout) {
  if (name == nullptr) return TQ_E_POINTER;
  if (object == nullptr) {
    TQContextRec* el = nullptr;
    {
      TQContextWriteHold hold(lock_);
      el = Remove(name);
    }
    delete el;
    return TQ_S_OK;
  }
  // The replaced object goes only once the lock is dropped.
  TQComPtr<ITQObject> replaced;
  {
    TQContextWriteHold hold(lock_);
    TQContextRec* rec = Find(name);
    if (rec == nullptr) {
      rec = new (std::nothrow) TQContextRec(name);
      if (rec == nullptr || rec->getKey() == nullptr) {
        delete rec;
        return TQ_E_NOCLASS;
      }
      // The lambda runs under this hold, which the analysis does not carry into it.
      const TQSTATUS st = TQGuardAlloc(TQ_E_NOCLASS, [&]() TQ_NO_THREAD_SAFETY_ANALYSIS {
        index_.emplace(std::string_view(static_cast<const char*>(rec->getKey())), rec);
        return TQ_S_OK;
      });
      if (st != TQ_S_OK) {
        delete rec;
        return st;
      }
      names_.insert(rec);
      if (names_.lookup(name) != rec) {  // the table could not take it
        index_.erase(std::string_view(name));
        delete rec;
        return TQ_E_NOCLASS;
      }
    }
    if (rec->object.get() != object) {
      replaced = std::move(rec->object);
      rec->object = TQComPtr<ITQObject>::share(object);
    }
    TQULONG now = now_seconds();
    rec->timeout = timeout;
    rec->setTime = now;
    rec->expiry.store(timeout != 0 ? now + timeout : 0, std::memory_order_relaxed);
  }
  return TQ_S_OK;
}

TQSTATUS TQContext::GetObject(const char* name, TQULONG, TQULONG, TQULONG, ITQObject** out, ITQObject*) {
  if (out == nullptr || name == nullptr) return TQ_E_POINTER;
  *out = nullptr;
  bool found = false;
  {
    TQContextReadHold hold(lock_);
    TQContextRec* rec = Find(name);
    if (rec != nullptr) {
      found = true;
      // The clock is read only for a record that can expire, and the expiry
      // is written only when it moves on (once a second at most), so readers of
      // a busy name do not all write to it.
      const TQULONG e = rec->expiry.load(std::memory_order_relaxed);
      if (rec->object) {
        if (e == 0) {
          rec->object.copy_to(out);
        } else {
          const TQULONG now = now_seconds();
          if (e >= now) {
            rec->object.copy_to(out);
            const TQULONG slid = now + rec->timeout;
            if (slid > e) rec->expiry.store(slid, std::memory_order_relaxed);
          }
        }
      }
    }
  }
  if (*out != nullptr) return TQ_S_OK;
  if (found) {
    // Remove the stale record, unless a SetObject of the same name made it
    // live again (or replaced it) since the read lock was dropped.
    TQContextRec* removed = nullptr;
    {
      TQContextWriteHold hold(lock_);
      TQContextRec* cur = Find(name);
      if (cur != nullptr && !cur->Live(now_seconds())) removed = Remove(name);
    }
    delete removed;
  }
  return TQ_E_NOCLASS;
}

TQSTATUS TQContext::Clear(const char* name) {
  if (name == nullptr) return TQ_E_POINTER;
  TQContextRec* el = nullptr;
  {
    TQContextWriteHold hold(lock_);
    el = Remove(name);
  }
  delete el;
  return TQ_S_OK;
}

TQSTATUS TQContext::Close() {
  for (TQContextRec* rec : TakeAll()) delete rec;
  return TQ_S_OK;
}

TQULONG TQContext::NameCount() {
  TQContextReadHold hold(lock_);
  return names_.getCount();
}

TQSTATUS TQContext::WriteNames(unsigned char* out, TQULONG size) {
  TQSTATUS st = TQ_S_OK;
  TQContextWriteHold hold(lock_);
  std::vector<const char*> names;
  names_.resetPosition();
  while (TQHashEl* el = names_.getNextElement()) {
    const char* key = static_cast<const char*>(el->getKey());
    names.push_back(key != nullptr ? key : "");
  }
  std::size_t need = 6;
  for (const char* n : names) need += std::strlen(n) + 1;
  if (need > size) {
    st = TQ_E_BUFTOOSMALL;  // nothing is written
  } else {
    tqbytes::put16(out, TQULONG(need - 2) & 0xFFFFu);
    tqbytes::put32(out + 2, TQULONG(names.size()));
    unsigned char* p = out + 6;
    for (const char* n : names) {
      std::size_t len = std::strlen(n) + 1;
      std::memcpy(p, n, len);
      p += len;
    }
  }
  return st;
}

// ---------------------------------------------------------------------------
// Administration

TQContextAdmin::TQContextAdmin(TQContext* context)
    : TQAdmin("Context Basic", "provides a context service", context->AsObject(), nullptr),
      context_obj_(context) {}

TQSTATUS TQContextAdmin::ExecuteCmd(TQULONG cmd, TQULONG kind, ITQValList* in, ITQValList* out,
                                    ITQContext* context) {
  if (in == nullptr || out == nullptr || context == nullptr || owner_ == nullptr) return TQ_E_FAIL;
  const bool specific = (kind & TQADMIN_KIND_SPECIFIC) != 0;
  if (!specific && cmd == TQADMIN_GET_STATISTICS) return AnswerStatistics(in);
  if (specific && cmd == 510) {
    unsigned char* ob = nullptr;
    TQULONG osize = 0;
    TQSTATUS st = TQAdminGetBuffer(in, "outbuf", &ob, &osize);
    if (st != TQ_S_OK) return st;
    return context_obj_->WriteNames(ob, osize);
  }
  return TQAdmin::ExecuteCmd(cmd, kind, in, out, context);
}

bool TQContextAdmin::GetStatistic(TQUSHORT id, TQULONG* value) {
  if (id != 10) return false;
  *value = context_obj_->NameCount();
  return true;
}

using TQContextCF = TQClassFactory<TQContextModule>;

}  // namespace

// Builds a context module into *out, with the construction reference.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQModuleContextBasic(ITQObject** out) {
  return TQCreateModuleObject<TQContextModule>(out);
}

// Clear and Close of a context made by this library (they are not part of
// ITQContext); any other context gives 0x80240002.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextClear(ITQContext* context, const char* name) {
  TQContext* c = dynamic_cast<TQContext*>(context);
  if (c == nullptr) return TQ_E_INVALIDARG;
  return c->Clear(name);
}
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextClose(ITQContext* context) {
  TQContext* c = dynamic_cast<TQContext*>(context);
  if (c == nullptr) return TQ_E_INVALIDARG;
  return c->Close();
}

TQ_MODULE_CLASSES(TQ_MODULE_CLASS(CLSID_TQModuleContext_Basic, TQContextCF))
