// Arbitrary texts as the value editor's string and number messages: the
// format check must never let a text through that the print cannot take, and
// the print with a string and a number must always end.  The input is the
// message text for the string, a NUL, the text for the number, a NUL, the
// string value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/regedt/regedt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string parts[3];
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = i < 2 ? in.find('\0', at) : std::string::npos;
    if (end == std::string::npos) end = in.size();
    if (at < in.size()) parts[i] = in.substr(at, end - at);
    at = end + 1;
  }
  parts[2] = parts[2].c_str();  // the value is a C string
  TQULONG number = 0;
  if (size >= 4) std::memcpy(&number, data + size - 4, 4);
  for (const std::string& fmt : {parts[0], parts[1]}) {
    std::string s = regedt_format(fmt.c_str(), RegedtArg::String, parts[2].c_str(), number);
    std::string n = regedt_format(fmt.c_str(), RegedtArg::Number, parts[2].c_str(), number);
    std::string u = regedt_format(fmt.c_str(), RegedtArg::None, nullptr, number);
    // A text that fits one argument fits no other.
    int fits = int(regedt_format_fits(fmt.c_str(), RegedtArg::String)) +
               int(regedt_format_fits(fmt.c_str(), RegedtArg::Number)) +
               int(regedt_format_fits(fmt.c_str(), RegedtArg::None));
    if (fits > 1) abort();
    // A string printed through a fitting format shows the whole value.
    if (regedt_format_fits(fmt.c_str(), RegedtArg::String) && s.find(parts[2]) == std::string::npos &&
        fmt.find('.') == std::string::npos)
      abort();
    // A format that does not fit prints the value alone.
    if (!regedt_format_fits(fmt.c_str(), RegedtArg::String) && s != parts[2] + "\n") abort();
    if (!regedt_format_fits(fmt.c_str(), RegedtArg::None) && u != fmt) abort();
    (void)n;
  }
  return 0;
}
