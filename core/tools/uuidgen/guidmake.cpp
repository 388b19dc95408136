// guidmake: prints a new GUID in its braced text form, for a class
// registration.  Arguments are ignored, except a first "--help", which
// prints the usage instead.
//
// Exit codes: 0 the GUID (or the usage) was printed; 1 no GUID could be made.
#include <cstdio>
#include <cstring>

#include "platform/commonrt/tqcommonrt.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs("Usage: guidmake\n"
               "Prints a new GUID in its braced text form, for a class registration.\n",
               stdout);
    return 0;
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
  return std::fflush(stdout) == 0 ? 0 : 1;
}
