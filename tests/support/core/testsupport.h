// Helpers shared by the tests.
#pragma once

#include <string>

namespace tqtest {

// Directory holding the built libraries (set by CTest).
std::string LibDir();

// Full path of a built shared library, "lib<name>.so".
std::string LibPath(const std::string& name);

}  // namespace tqtest
