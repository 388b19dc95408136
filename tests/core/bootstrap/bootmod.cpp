/*
 * Loadable test module whose Init and Uninit move one atomic count, which also decides when it
 * registers itself.
 */
#include "bootmod.h"

#include <atomic>

#include "tqcontext.h"
#include "tqmodlib.h"

namespace {

class TQTestBootModule : public TQObjectImpl<TQQI_STANDARD, ITQTestBootModule> {
 public:
  TQTestBootModule() { TQModuleLockInc(); }
  ~TQTestBootModule() override { TQModuleLockDec(); }
  TQSTATUS Init(ITQObject* context) override {
    // fetch_add returns the old count: the first Init sees 0 and registers, a second sees 1 and
    // skips.
    if (inits_.fetch_add(1) == 0) {
      TQComPtr<ITQContext> ctx(TQGetContext(context));
      if (ctx) {
        ctx->SetObject("IID_ITQTestBootModule", 0, 0, 0, AsObject(), nullptr, nullptr, 0);
        ctx.reset();
      }
    }
    return TQ_S_OK;
  }
  TQSTATUS Uninit(ITQObject*) override {
    // The context entry stays; once the count is back at 0, the next Init registers again.
    inits_.fetch_sub(1);
    return TQ_S_OK;
  }
  TQSTATUS InitCount(TQULONG* out) override {
    *out = inits_.load();
    return TQ_S_OK;
  }

 private:
  std::atomic<TQULONG> inits_{0};
};

using TQTestBootModuleCF = TQClassFactory<TQTestBootModule>;

}  // namespace

TQ_MODULE_CLASSES(TQ_MODULE_CLASS(CLSID_TQTestBootModule, TQTestBootModuleCF))
