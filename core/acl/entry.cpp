// The library entry of libaccesslist: its one class.
#include "acl.h"

TQ_MODULE_CLASSES_WITH((TQModuleEntryStatus{TQ_E_FAIL, TQ_E_INVALIDARG, TQ_E_INVALIDARG, TQQI_ALT,
                                            TQ_E_OUTOFMEMORY, true}),
                       TQ_MODULE_CLASS(CLSID_TQModuleACL_Basic, tqacl::TQCFTQACLModule))
