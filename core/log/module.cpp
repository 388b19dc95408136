// The class table of the log library: the HTTP log module is looked up
// first, then the event log module.
#include "tqmodlib.h"

TQ_HIDDEN IClassFactory* TQMakeEventLogCF();
TQ_HIDDEN IClassFactory* TQMakeHTTPLogCF();

namespace {
struct EventLogCF {
  static IClassFactory* Make() { return TQMakeEventLogCF(); }
};
struct HTTPLogCF {
  static IClassFactory* Make() { return TQMakeHTTPLogCF(); }
};
}  // namespace

TQ_MODULE_CLASSES(TQ_MODULE_CLASS(CLSID_TQHTTPLog, HTTPLogCF) TQ_MODULE_CLASS(CLSID_TQEventLog, EventLogCF))
