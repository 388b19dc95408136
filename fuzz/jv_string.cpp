// Strings from Java code and from native code: any UTF-16 units and any
// bytes through both string conversions of the bridge, outside
// international mode and under each operating charset.
#include <cstdint>
#include <cstring>
#include <string>

#include "java/types/tqjvframe.h"
#include "javakit.h"
#include "javanls.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tqtest::JavaNLS* nls = new tqtest::JavaNLS(false);  // lives as long as the process
  static ITQNLSEnvironment* envs[] = {nls->Make("ISO-8859-1"), nls->Make("UTF-8"), nls->Make("Shift_JIS")};
  if (size == 0) return 0;
  tqtest::JavaVM vm;  // a fresh machine: no object outlives the run
  unsigned mode = data[0] % 5;
  TQNLSSetInternational(mode == 0 ? 0 : 1);
  TQSetThreadNLSEnvironment(mode >= 1 && mode <= 3 ? envs[mode - 1] : nullptr);  // 4: no environment
  vm.SetDefaultEncoding("UTF-8");
  ++data;
  --size;

  std::u16string units(size / 2, u'\0');
  std::memcpy(units.data(), data, units.size() * 2);
  char* c = TQJavaStringToCString(tqtest::JavaString(units));
  if (c == nullptr) __builtin_trap();
  // ASCII units, U+0000 among them, give one byte each on every path: no
  // string ends early.
  bool asciiUnits = true;
  for (char16_t u : units) asciiUnits = asciiUnits && u < 0x80;
  if (asciiUnits && std::strlen(c) != units.size()) __builtin_trap();
  if (TQMakeJavaString(c) == nullptr) __builtin_trap();
  delete[] c;

  std::string bytes(reinterpret_cast<const char*>(data), size);
  Hjava_lang_String* s = TQMakeJavaString(bytes.c_str());
  if (s == nullptr) __builtin_trap();
  char* back = TQJavaStringToCString(s);
  if (back == nullptr) __builtin_trap();
  // ASCII text comes back as it was under every charset.
  bool ascii = true;
  for (char ch : std::string(bytes.c_str())) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (ascii && mode != 4 && std::strcmp(back, bytes.c_str()) != 0) __builtin_trap();
  delete[] back;
  if (exceptionOccurred(EE())) __builtin_trap();
  TQSetThreadNLSEnvironment(nullptr);
  return 0;
}
