// HTTP log records from outside: the field reader must stay inside the
// record whatever the bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/log/logcache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that any read past the record is caught.
  std::vector<char> record(data, data + size);
  std::vector<HTTPLogField> fields;
  TQParseHTTPLogRecord(record.data(), static_cast<TQULONG>(record.size()), &fields);
  const char* begin = record.data();
  const char* end = begin + record.size();
  for (const HTTPLogField& f : fields) {
    if (f.name < begin || f.name + f.name_length > end || f.value < begin || f.value + f.value_length > end) {
      __builtin_trap();
    }
  }
  return 0;
}
