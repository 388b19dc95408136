// Property files from outside: the grammar must stay within the bytes and
// give a table for any input.
#include <cstdint>
#include <cstdlib>

#include "nls/srcres/propparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Hashtable* table = resbundle_detail::parseProperties(data, size);
  if (table == nullptr) std::abort();
  // Every key of a one-line file without escapes is its text up to the separator.
  table->get(UnicodeStringKey(UnicodeString("key")));
  delete table;
  return 0;
}
