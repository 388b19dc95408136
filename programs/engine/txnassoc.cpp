// The transaction association manager ("IID_ITQTxnAssocMgr"): keeps the
// listeners registered with it and tells them of associations and
// completions.  Uninit lets the listeners go (they hold the manager).
#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "engine.h"
#include "enginesvc.h"
#include "tqobject.h"
#include "tqplainmutex.h"
#include "tqlockguard.h"

namespace {

class TxnAssocManager final : public TQObjectImpl<TQQI_STANDARD, ITQTxnAssocMgr, ITQModule> {
 public:
  ~TxnAssocManager() override { Drop(); }

  TQSTATUS Init(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS Uninit(ITQObject*) override {
    Drop();
    return TQ_S_OK;
  }

  TQSTATUS Associate(TQULONG tid, ITQObjectId* bean) override {
    TQSTATUS first = TQ_S_OK;
    for (auto& l : Snapshot()) {
      const TQSTATUS st = l->AfterAssociation(tid, bean);
      if (first == TQ_S_OK) first = st;
    }
    return first;
  }

  TQSTATUS RegisterListener(ITQTxnAssocListener* listener) override {
    if (listener == nullptr) return TQ_E_INVALIDARG;
    TQLockGuard hold(mu_);
    auto same = [listener](const TQComPtr<ITQTxnAssocListener>& l) { return l.get() == listener; };
    if (std::find_if(listeners_.begin(), listeners_.end(), same) != listeners_.end()) return TQ_S_OK;
    listeners_.push_back(TQComPtr<ITQTxnAssocListener>::share(listener));
    return TQ_S_OK;
  }

  TQSTATUS Complete(TQULONG tid, char committed) override {
    std::vector<TQComPtr<ITQTxnAssocListener>> all = Snapshot();
    if (committed != 0) {
      for (auto& l : all) (void)l->BeforeCompletion(tid);
    }
    TQSTATUS first = TQ_S_OK;
    for (auto& l : all) {
      const TQSTATUS st = l->AfterCompletion(tid, committed);
      if (first == TQ_S_OK) first = st;
    }
    for (auto& l : all) (void)l->AfterFinish(tid);
    return first;
  }

 private:
  // The listeners, each with a reference for the caller.
  std::vector<TQComPtr<ITQTxnAssocListener>> Snapshot() {
    TQLockGuard hold(mu_);
    return listeners_;
  }
  // The listeners go outside the lock: one may call back in as it ends.
  void Drop() {
    std::vector<TQComPtr<ITQTxnAssocListener>> gone;
    {
      TQLockGuard hold(mu_);
      gone.swap(listeners_);
    }
  }

  TQMutex mu_;
  std::vector<TQComPtr<ITQTxnAssocListener>> listeners_ TQ_GUARDED_BY(mu_);
};

}  // namespace

namespace tqengine {

ITQObject* NewTxnAssocManager() {
  auto* m = new (std::nothrow) TxnAssocManager();
  return m != nullptr ? m->AsObject() : nullptr;
}

}  // namespace tqengine
