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

namespace {

// Keeps a list of referenced listeners and passes transaction events on to them. The mutex guards
// only the list: each event works on a snapshot with its own references, so a listener may call
// back into the manager without deadlock. An event already under way can therefore still reach
// listeners after the list has been emptied.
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
    for (ITQTxnAssocListener* l : Snapshot()) {
      const TQSTATUS st = l->AfterAssociation(tid, bean);
      // A failure does not stop the round: with results OK, A, B all three listeners are called
      // and A is returned.
      if (first == TQ_S_OK) first = st;
      l->Release();
    }
    return first;
  }

  TQSTATUS RegisterListener(ITQTxnAssocListener* listener) override {
    if (listener == nullptr) return TQ_E_INVALIDARG;
    std::lock_guard<std::mutex> hold(mu_);
    // Registering twice succeeds but adds neither a second entry nor a second reference, so each
    // event reaches a listener once.
    if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) return TQ_S_OK;
    listeners_.push_back(listener);
    listener->AddRef();
    return TQ_S_OK;
  }

  // Runs in whole passes, so every listener has had AfterCompletion before the first AfterFinish.
  // BeforeCompletion is skipped when committed is 0, and its result is ignored, so it cannot veto.
  TQSTATUS Complete(TQULONG tid, char committed) override {
    std::vector<ITQTxnAssocListener*> all = Snapshot();
    if (committed != 0) {
      for (ITQTxnAssocListener* l : all) (void)l->BeforeCompletion(tid);
    }
    TQSTATUS first = TQ_S_OK;
    for (ITQTxnAssocListener* l : all) {
      const TQSTATUS st = l->AfterCompletion(tid, committed);
      if (first == TQ_S_OK) first = st;
    }
    for (ITQTxnAssocListener* l : all) {
      (void)l->AfterFinish(tid);
      l->Release();
    }
    return first;
  }

 private:
  // The listeners, each with a reference for the caller.
  std::vector<ITQTxnAssocListener*> Snapshot() {
    // References are taken under the lock, before a concurrent Drop could release the last one.
    std::lock_guard<std::mutex> hold(mu_);
    for (ITQTxnAssocListener* l : listeners_) l->AddRef();
    return listeners_;
  }
  void Drop() {
    std::vector<ITQTxnAssocListener*> gone;
    {
      std::lock_guard<std::mutex> hold(mu_);
      // Emptying the list first lets Release run outside the lock and makes a repeated Drop
      // harmless.
      gone.swap(listeners_);
    }
    for (ITQTxnAssocListener* l : gone) l->Release();
  }

  std::mutex mu_;
  std::vector<ITQTxnAssocListener*> listeners_;
};

}  // namespace

namespace tqengine {

ITQObject* NewTxnAssocManager() {
  auto* m = new (std::nothrow) TxnAssocManager();
  return m != nullptr ? m->AsObject() : nullptr;
}

}  // namespace tqengine
