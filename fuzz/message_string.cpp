// Message strings from outside: the export format is read back, its
// parameters packed again (which must read back the same) and the message
// formatted through a bundle of patterns.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "nls/srcres/resbundle.h"

namespace {
PropertyResourceBundle* patterns() {
  static PropertyResourceBundle* bundle = [] {
    char tmpl[] = "/tmp/message_string_fuzzXXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    std::ofstream(std::string(tmpl) + "/fz.properties") << "k=Text {0} and {1,number} at {2,date} {3}\n"
                                                           "a#b=Only {0}\n"
                                                           "plain=No parameters\n";
    NLS_ResInitialize(nullptr, tmpl);
    const Locale en("en_US");
    return new PropertyResourceBundle("fz", &en);
  }();
  return bundle;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // cut at a NUL, as C callers do
  MessageString m(text.c_str());
  std::vector<Formattable> params = MessageString::util_unpack_formattable(text.c_str());
  if (params.size() > MessageString::kMaxParams) std::abort();
  const std::string packed =
      MessageString::util_pack_formattable(params.data(), static_cast<int32_t>(params.size()));
  std::vector<Formattable> again = MessageString::util_unpack_formattable(packed.c_str());
  if (MessageString::util_pack_formattable(again.data(), static_cast<int32_t>(again.size())) != packed)
    std::abort();
  const Locale en("en_US");
  delete m.getString(patterns(), &en);
  const std::string esc = MessageString::util_escape(text.c_str());
  if (MessageString::util_unescape(esc.c_str()) != text.c_str()) std::abort();
  return 0;
}
