// Version texts of bean classes ("CurrentVersion") are read from the store,
// where deployment tools and administrators write them.  Parsing must never
// fail badly, and a word written back must read as the same word.
#include <cstdint>
#include <cstring>
#include <string>

#include "core/eb/meta.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The store hands out at most 20 bytes with the NUL.
  std::string text(reinterpret_cast<const char*>(data), size < 19 ? size : 19);
  text = text.c_str();  // up to an embedded NUL, as a C string read would
  TQULONG word = 0;
  TQSTATUS st = TQEBMetaParseVersion(text.c_str(), &word);
  const bool hasDot = text.find('.') != std::string::npos;
  if ((st == 0) != hasDot) __builtin_trap();
  if (st != 0) return 0;
  char again[20];
  TQEBMetaFormatVersion(word, again, sizeof again);
  TQULONG back = 0;
  if (TQEBMetaParseVersion(again, &back) != 0 || back != word) __builtin_trap();
  return 0;
}
