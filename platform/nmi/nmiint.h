// Internals shared by the parts of the native-method interface.
#pragma once

namespace nmi {

// Drops every handle (part of Reset).
void ResetHandles();

}  // namespace nmi
