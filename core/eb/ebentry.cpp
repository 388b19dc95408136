// The entry points of libbeancore: the library serves the container module.
// Unknown classes give 0x8024000d, null out-pointers 0x80240002, the
// factory's unknown interfaces 0x80240003 (at the entry points too); CreateInstance answers a
// module it could not make with 0x80240008 and otherwise the status of the
// module's QueryInterface.
#include "ebmodule.h"
#include "tqmodlib.h"

namespace {

constexpr TQModuleEntryStatus kEBEntry{
    TQ_E_FAIL, TQ_E_INVALIDARG, TQ_E_INVALIDARG, TQQI_ALT, TQ_E_OUTOFMEMORY, true, true};
using TQCFTQEBModule = TQClassFactory<TQEBModule, kEBEntry>;

}  // namespace

TQ_MODULE_CLASSES_WITH(kEBEntry, TQ_MODULE_CLASS(TQEBModuleGUID, TQCFTQEBModule))
