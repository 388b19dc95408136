/*
 * Finds built libraries through TQ_TEST_LIBDIR, falling back to the current directory.
 */
#include "testsupport.h"

#include <cstdlib>

namespace tqtest {

std::string LibDir() {
  const char* d = std::getenv("TQ_TEST_LIBDIR");
  return d != nullptr ? d : ".";
}

std::string LibPath(const std::string& name) { return LibDir() + "/lib" + name + ".so"; }

}  // namespace tqtest
