// A store key tree as text, for comparing trees.
#pragma once

#include <string>

#include "tqgds.h"

namespace tqtest {

// The values and keys below `key`: a line "V<name>|<type>|<data>" a value,
// then "K<name>{" for each key, its own text and "}"; aborts when a value
// or key it was just told of cannot be read.
std::string DumpKeyTree(ITQGDSKey* key);

}  // namespace tqtest
