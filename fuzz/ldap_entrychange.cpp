// The entry-change-notification control value, as a directory server sends it.
#include <cstddef>
#include <cstdint>

#include "core/gds/ldap/ldapbackend.h"

// Points a berval at the input without copying and parses it; success must give type 1, 2, 4 or 8.
// A string handed out is freed even when parsing failed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  struct berval v;
  v.bv_len = size;
  v.bv_val = const_cast<char*>(reinterpret_cast<const char*>(data));
  int type = 0;
  char* prev = nullptr;
  long number = 0;
  if (tqldap_parse_entrychange_value(&v, &type, &prev, &number) == LDAP_SUCCESS) {
    if (type != 1 && type != 2 && type != 4 && type != 8) __builtin_trap();
  }
  if (prev != nullptr) ldap_memfree(prev);
  return 0;
}
