// The property-file grammar: bytes (ISO 8859-1, one character each) into a
// table of UCS-2 keys and values.
#pragma once

#include <cstddef>

#include "nls/unistr/unistr.h"

namespace resbundle_detail {

// Deletes a value of a property table (a UnicodeString).
void deletePropertyValue(void* value);

// A new table owning its values, filled from the bytes; null when memory
// runs out.
Hashtable* parseProperties(const unsigned char* data, std::size_t length);

}  // namespace resbundle_detail
