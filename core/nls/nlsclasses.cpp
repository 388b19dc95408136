// The class table of the NLS library.  The library's objects count in its
// lock counter (TQModuleLockInc) so that it stays loaded while they live.
#include "tqmodlib.h"

TQ_MODULE_CLASSES()
