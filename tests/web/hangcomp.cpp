// A component that never returns, for the engine's bounded shutdown: it
// says on standard error that it runs, then sleeps for good.
#include <unistd.h>

#include <cstdio>

#include "tqadmin.h"
#include "tqmodlib.h"
#include "tqobject.h"

namespace {

const GUID CLSID_TQTestHangComp{0x7E57E5A0, 0x5154, 0x11D0, {0x80, 0x24, 0x48, 0x41, 0x4E, 0x47, 0x00, 1}};

class HangComp : public TQObjectImpl<TQQI_STANDARD, ITQExec> {
 public:
  HangComp() { TQModuleLockInc(); }
  ~HangComp() override { TQModuleLockDec(); }
  TQSTATUS Execute(TQULONG, ITQObject*, ITQObject*, ITQObject*, TQULONG, TQULONG, TQULONG, ITQObject*,
                   ITQObject*) override {
    std::fprintf(stderr, "hang component running\n");
    std::fflush(stderr);
    for (;;) pause();
  }
};

using HangCompCF = TQClassFactory<HangComp>;

}  // namespace

TQ_MODULE_CLASSES(TQ_MODULE_CLASS(CLSID_TQTestHangComp, HangCompCF))
