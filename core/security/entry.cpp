// The library entry of libsecuremod: the authenticator and the authorizor.
// Unknown classes give 0x8024000d and null out-pointers 0x80240002.
#include "security.h"

TQ_MODULE_CLASSES_WITH((TQModuleEntryStatus{TQ_E_FAIL, TQ_E_INVALIDARG, TQ_E_INVALIDARG, TQQI_ALT,
                                            TQ_E_OUTOFMEMORY, true}),
                       TQ_MODULE_CLASS(CLSID_AuthenticatorModule, TQCFAuthenticatorModule)
                           TQ_MODULE_CLASS(CLSID_AuthorizorModule, TQCFAuthorizorModule))
