// The install root: the folder that holds registry/reg.dat, the keys under
// registry/, the message databases and the NLS data.
#pragma once

#include <cstdlib>

// Used when TQ_ROOTDIR is not set (or set to nothing).
inline constexpr char kTQDefaultInstallRoot[] = "/opt/REZAVUzu";

// TQ_ROOTDIR when it names a folder, else the default.  The text is the
// environment's own: valid until TQ_ROOTDIR is set again.
inline const char* TQInstallRoot() {
  const char* root = std::getenv("TQ_ROOTDIR");
  return root != nullptr && *root != '\0' ? root : kTQDefaultInstallRoot;
}
