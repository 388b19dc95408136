// HTTP log records from outside: the field reader must stay inside the
// record whatever the bytes.  The same bytes as a request path escaped for a
// text column: valid UTF-8 without a control byte, escaped again unchanged.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/httplogtext.h"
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
  std::string escaped;
  TQAppendHTTPLogText(std::string_view(reinterpret_cast<const char*>(data), size), &escaped);
  const auto* p = reinterpret_cast<const unsigned char*>(escaped.data());
  for (size_t i = 0; i < escaped.size();) {
    if (p[i] < 0x20 || p[i] == 0x7F) __builtin_trap();
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t n = TQUtf8SequenceLength(p + i, escaped.size() - i);
    if (n == 0) __builtin_trap();
    i += n;
  }
  std::string again;
  TQAppendHTTPLogText(escaped, &again);
  if (again != escaped) __builtin_trap();
  return 0;
}
