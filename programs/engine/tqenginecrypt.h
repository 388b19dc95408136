// The engine's crypt service (stand-in): AES-256-GCM under the install
// root's key file "registry/conn.key" (32 random bytes, mode 0600).
#pragma once

#include "tqcrypt.h"

// Engine crypt failures.
constexpr TQSTATUS TQ_E_CRYPT_NOKEY = 0x80ee0001u;    // key file missing or not 32 bytes
constexpr TQSTATUS TQ_E_CRYPT_REFUSED = 0x80ee0002u;  // the cipher text does not authenticate

// A crypt module with a reference for the caller.  `keyFile` null reads
// <TQ_ROOTDIR>/registry/conn.key.  Its Init registers it in the context as
// "IID_ITQModuleCrypt".
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEngineCryptCreate(const char* keyFile, ITQModuleCrypt** out);
