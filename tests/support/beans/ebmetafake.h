// A bean deployment descriptor (ITQEBMetaSession, so ITQEBMetaDeployment
// too) that keeps only named binary values: every name holds the value it
// was made with until SetNamedBinaryVal replaces it.  GetNamedBinaryVal
// writes exactly `size` bytes (the value, then zeros) and SetNamedBinaryVal
// copies exactly `length` bytes, so a caller that passes a buffer or array
// shorter than it says is caught by the address checker.  Every other
// operation fails with 0x8024000d.
#pragma once

#include <vector>

#include "tqeb.h"

namespace tqtest {

// With one reference for the caller.
ITQEBMetaSession* NewBinaryValueDescriptor(const std::vector<unsigned char>& value);

}  // namespace tqtest
