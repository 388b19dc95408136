// A module library whose factory lookup first calls the host program's hook
// "TQTestDuringFactory" when the program has one: the binder test flushes
// the binder there, while nothing of this library is alive yet.
#include <dlfcn.h>

#include "testmod.h"
#include "tqmodlib.h"

namespace {

class TQFlushWidget : public TQObjectImpl<TQQI_STANDARD, ITQTestWidget> {
 public:
  TQFlushWidget() { TQModuleLockInc(); }
  ~TQFlushWidget() override { TQModuleLockDec(); }
  TQSTATUS Ping(TQULONG* out) override {
    *out = 43;
    return TQ_S_OK;
  }
};

struct TQHookedCF {
  static IClassFactory* Make() {
    using Hook = void (*)();
    if (auto hook = reinterpret_cast<Hook>(dlsym(RTLD_DEFAULT, "TQTestDuringFactory"))) hook();
    return TQClassFactory<TQFlushWidget>::Make();
  }
};

}  // namespace

TQ_MODULE_CLASSES(TQ_MODULE_CLASS(CLSID_TQTestWidget, TQHookedCF))
