// What both thread modules keep alike: the one whose threads are the
// portable runtime's (core/thread) and the one whose threads run inside the
// Java virtual machine (java/thread).  The base holds the Init/Uninit count,
// the options, the thread statistics and the administration object that
// reports them, the module's context and event services, and the steps of
// creating a thread; each module says how its threads run and how it adopts
// threads it did not start.
// Header-only, so that each module library has its own hidden copy.
#pragma once

#include <atomic>
#include <new>

#include "tqadmin.h"
#include "tqcontext.h"
#include "tqeventlog.h"
#include "tqmodbase.h"
#include "tqobject.h"
#include "tqthread.h"

template <TQQIStatus St>
class TQModuleThreadBase;

// "Module Thread Basic": the statistics command 140 of a thread module
// (10 threads created, 20 threads alive, 30 threads sleeping).
template <TQQIStatus St>
class TQModuleThreadAdmin final : public TQAdmin {
 public:
  explicit TQModuleThreadAdmin(TQModuleThreadBase<St>* module)
      : TQAdmin("Module Thread Basic", "provides thread services", module->AsObject(), nullptr), module_(module) {}
  // The owner deletes its administration object: no reference is kept on it.
  void Detach() {
    module_ = nullptr;
    owner_ = nullptr;
  }
  TQSTATUS ExecuteCmd(TQULONG cmd, TQULONG kind, ITQValList* in, ITQValList* out, ITQContext* context) override {
    if (in == nullptr || out == nullptr || context == nullptr || module_ == nullptr) return TQ_E_FAIL;
    if ((kind & TQADMIN_KIND_SPECIFIC) != 0 || cmd != TQADMIN_GET_STATISTICS) {
      return TQAdmin::ExecuteCmd(cmd, kind, in, out, context);
    }
    return AnswerStatistics(in);
  }

 protected:
  bool GetStatistic(TQUSHORT id, TQULONG* value) override {
    switch (id) {
      case 10: *value = module_->created.load(); return true;
      case 20: *value = module_->alive.load(); return true;
      case 30: *value = module_->sleeping.load(); return true;
      default: return false;
    }
  }

 private:
  TQModuleThreadBase<St>* module_;
};

template <TQQIStatus St>
class TQModuleThreadBase : public TQObjectImpl<St, ITQModuleThread> {
 public:
  TQModuleThreadBase() : admin_(new (std::nothrow) TQModuleThreadAdmin<St>(this)) {}
  ~TQModuleThreadBase() override {
    SetContext(nullptr);
    if (admin_ != nullptr) {
      admin_->Detach();
      delete admin_;
    }
  }

  // A thread is made alike by every module: a thread's events go with it,
  // so the event manager is looked up (once a context is known) before the
  // first thread is made; then the module makes its thread object and sets
  // it running, suspended until it is resumed.
  TQSTATUS CreateThread(ITQThread** out, TQThreadStartFn start, std::uintptr_t arg) final {
    if (out == nullptr) return St.null_out;
    *out = nullptr;
    if (!AcquireEventMgr()) {
      if (ITQContext* ctx = Context()) {
        (void)TQUseContext(this->AsObject(), ctx, "IID_ITQEventMgr", IID_ITQEventMgrClient);
      }
    }
    return RunThread(start, arg, out);
  }

  // Racing first calls are serialised: each would take a thread-private
  // index, and the later one would hide the threads recorded under the
  // earlier.
  TQSTATUS Init(ITQObject* context) override {
    return nesting_.Enter([&] { return FirstInit(context); });
  }
  TQSTATUS Uninit(ITQObject*) override {
    nesting_.Leave([] {});
    return TQ_S_OK;
  }
  TQSTATUS GetOptions(TQULONG* out) override { return TQSetOut(out, options_.load(), TQ_E_INVALIDARG); }
  TQSTATUS SetOptions(TQULONG* in) override {
    if (in == nullptr) return TQ_E_INVALIDARG;
    options_.store(*in);
    return TQ_S_OK;
  }

  // Thread statistics, changed by many threads.
  std::atomic<TQULONG> created{0};
  std::atomic<TQULONG> alive{0};
  std::atomic<TQULONG> sleeping{0};

  // The event manager with a reference, or empty.
  TQComPtr<ITQEventMgr> AcquireEventMgr() { return TQComPtr<ITQEventMgr>(mgr_.Acquire()); }

 protected:
  // The set-up of the first Init.
  virtual TQSTATUS FirstInit(ITQObject* context) = 0;
  // How the module's threads run: makes the thread object that runs
  // start(arg) and sets it going, suspended until it is resumed.  The
  // caller's reference goes into *out (left null when nothing runs).
  virtual TQSTATUS RunThread(TQThreadStartFn start, std::uintptr_t arg, ITQThread** out) = 0;

  // The context the module was initialised with (borrowed), or null.
  ITQContext* Context() const { return context_.load(); }
  // Keeps `adopt` (with its reference) as the context and releases the one
  // it replaces.
  void SetContext(ITQContext* adopt) { TQComPtr<ITQContext> old(context_.exchange(adopt)); }

  // Undoes every Init still counted; a module's destructor calls it first.
  void UninitAll() {
    while (nesting_.Count() > 0) Uninit(nullptr);
  }
  // The IID_ITQAdmin answer of QueryExtra.
  TQSTATUS AnswerAdmin(const GUID& iid, void** out) { return TQAnswerAdmin(admin_, iid, out); }

  // Own nesting, not TQModuleBase's: this base also serves the Java-hosted
  // thread module, a bridge library that has no module lock count for
  // TQModuleBase to keep (it would not link), and the context here is
  // swapped atomically because threads read it while an Init replaces it.
  TQInitNesting nesting_;
  std::atomic<TQULONG> options_{TQTHREAD_OPT_ADOPT};
  TQServiceSlot<ITQEventLog> log_;
  TQServiceSlot<ITQEventMgr> mgr_;

 private:
  // Holds a reference; swapped atomically, since threads read it while an
  // Init may replace it.
  std::atomic<ITQContext*> context_{nullptr};
  TQModuleThreadAdmin<St>* admin_;
};
