// A module library made with the entry layer; built three times, with both
// lookup entry points, with TQDllGetClassFactory only, and with neither.
#include "testmod.h"

#include "tqmodlib.h"

namespace {

// A module object: keeps the library loaded while it lives.
class TQTestWidget : public TQObjectImpl<TQQI_STANDARD, ITQTestWidget, ITQTestGadget> {
 public:
  TQTestWidget() { TQModuleLockInc(); }
  ~TQTestWidget() override { TQModuleLockDec(); }
  TQSTATUS Ping(TQULONG* out) override {
    *out = 42;
    return TQ_S_OK;
  }
  TQSTATUS Count(TQULONG* out) override {
    *out = GetRefCount();
    return TQ_S_OK;
  }
};

// A plain object that answers only the gadget interface.
class TQTestGadget : public TQObjectImpl<TQQI_ALT, ITQTestGadget> {
 public:
  TQSTATUS Count(TQULONG* out) override {
    *out = GetRefCount();
    return TQ_S_OK;
  }
};

using TQTestWidgetCF = TQClassFactory<TQTestWidget>;
using TQTestGadgetCF = TQClassFactory<TQTestGadget>;

}  // namespace

TQ_MODULE_CLASSES(TQ_MODULE_CLASS(CLSID_TQTestWidget, TQTestWidgetCF)
                      TQ_MODULE_CLASS(CLSID_TQTestGadget, TQTestGadgetCF))
