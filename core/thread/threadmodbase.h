// What both thread modules keep alike: the one whose threads are the
// portable runtime's (core/thread) and the one whose threads run inside the
// Java virtual machine (java/thread).  The base holds the Init/Uninit count,
// the options, the thread statistics and the administration object that
// reports them; each module says how it starts, runs and adopts threads.
// Header-only, so that each module library has its own hidden copy.
#pragma once

#include <atomic>
#include <new>

#include "tqadmin.h"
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
      : TQAdmin("Module Thread Basic", "provides thread services", module->AsObject(), nullptr),
        module_(module) {}
  // The owner deletes its administration object: no reference is kept on it.
  void Detach() {
    module_ = nullptr;
    owner_ = nullptr;
  }
  TQSTATUS ExecuteCmd(TQULONG cmd, TQULONG kind, ITQValList* in, ITQValList* out,
                      ITQContext* context) override {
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
    if (admin_ != nullptr) {
      admin_->Detach();
      delete admin_;
    }
  }

  TQSTATUS Uninit(ITQObject*) override {
    TQULONG n = init_count_.load();
    while (n > 0 && !init_count_.compare_exchange_weak(n, n - 1)) {
    }
    return TQ_S_OK;
  }
  TQSTATUS GetOptions(TQULONG* out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = options_.load();
    return TQ_S_OK;
  }
  TQSTATUS SetOptions(TQULONG* in) override {
    if (in == nullptr) return TQ_E_INVALIDARG;
    options_.store(*in);
    return TQ_S_OK;
  }

  // Thread statistics, changed by many threads.
  std::atomic<TQULONG> created{0};
  std::atomic<TQULONG> alive{0};
  std::atomic<TQULONG> sleeping{0};

 protected:
  // Undoes every Init still counted; a module's destructor calls it first.
  void UninitAll() {
    while (init_count_.load() > 0) Uninit(nullptr);
  }
  // The IID_ITQAdmin answer of QueryExtra.
  TQSTATUS AnswerAdmin(const GUID& iid, void** out) { return TQAnswerAdmin(admin_, iid, out); }

  std::atomic<TQULONG> init_count_{0};
  std::atomic<TQULONG> options_{TQTHREAD_OPT_ADOPT};

 private:
  TQModuleThreadAdmin<St>* admin_;
};
