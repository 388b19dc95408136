// guidmake: prints a new GUID in its braced text form, for a class
// registration.  Arguments are ignored, except a first "--help", which
// prints the usage instead, and a first "--def NAME", which prints after it
// the row that declares the class in include/tqiids.def, with the same
// value: the row is the identifier's one written source, and the braced
// text goes to tq_classes (checked against the row when the tree is
// configured).
//
// Exit codes: 0 the GUID (or the usage) was printed; 1 no GUID could be made;
// 2 "--def" without a name of letters, digits and '_'.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/commonrt/tqcommonrt.h"

namespace {

bool IsName(const char* s) {
  if (s == nullptr || *s == '\0' || std::isdigit(static_cast<unsigned char>(*s))) return false;
  for (; *s != '\0'; ++s) {
    if (!std::isalnum(static_cast<unsigned char>(*s)) && *s != '_') return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs("Usage: guidmake\n"
               "Prints a new GUID in its braced text form, for a class registration.\n"
               "       guidmake --def NAME\n"
               "Prints it, then its row of include/tqiids.def: TQ_CLSID(NAME, ...).\n",
               stdout);
    return 0;
  }
  const bool def = argc > 1 && std::strcmp(argv[1], "--def") == 0;
  if (def && !IsName(argc > 2 ? argv[2] : nullptr)) {
    std::fputs("guidmake: --def needs the class's name (letters, digits and '_'), as in CLSID_<name>\n", stderr);
    return 2;
  }
  GUID guid;
  bool made = false;
  for (int attempt = 0; attempt < 11 && !made; ++attempt) made = TQCreateGUID(&guid) == 0;
  char text[64];
  if (!made || TQGUIDToString(guid, text, sizeof text) != 0) {
    std::fputs("Several attempts to create GUID failed\n", stdout);
    std::fflush(stdout);
    return 1;
  }
  std::printf("%s\n", text);
  if (def) {
    std::printf("TQ_CLSID(%s, 0x%08X, 0x%04X, 0x%04X", argv[2], static_cast<unsigned>(guid.Data1),
                static_cast<unsigned>(guid.Data2), static_cast<unsigned>(guid.Data3));
    for (unsigned char b : guid.Data4) std::printf(", 0x%02X", static_cast<unsigned>(b));
    std::printf(")\n");
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
