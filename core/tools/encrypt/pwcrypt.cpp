// pwcrypt: prints a new one-way hash of the password given as the only
// argument, the form user principals store ("AuthData:0").  The hash is a
// salted SHA-512 crypt hash ("$6$" with a random salt); it is checked as
// crypt(password, stored) == stored, like every older stored hash.
//
// Exit codes: 0 the hash was printed (no line end); 1 not exactly one
// argument (nothing printed), or the hash could not be made.  The one
// argument "--help" prints the usage instead (exit 0).
#include <cstdio>
#include <cstring>

#include "tqhelpers.h"

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  if (std::strcmp(argv[1], "--help") == 0) {
    std::fputs("Usage: pwcrypt PASSWORD\n"
               "Prints a new salted one-way hash of PASSWORD (no line end), the form user\n"
               "principals store.  Exit codes: 0 printed, 1 not one argument or no hash.\n",
               stdout);
    return 0;
  }
  char hash[512];
  if (TQCryptNew(argv[1], hash, sizeof hash) == nullptr) {
    std::fputs("pwcrypt: the password hash could not be made\n", stderr);
    return 1;
  }
  std::printf("%s", hash);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
