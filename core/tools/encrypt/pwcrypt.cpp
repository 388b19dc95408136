// pwcrypt: prints a new one-way hash of the password given as the only
// argument, the form user principals store ("AuthData:0").  The hash is a
// salted SHA-512 crypt hash ("$6$" with a random salt); it is checked as
// crypt(password, stored) == stored, like every older stored hash.
//
// Exit codes: 0 the hash was printed (no line end); 1 not exactly one
// argument (nothing printed), or the hash could not be made.
#include <cstdio>

#include "tqhelpers.h"

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  char hash[512];
  if (TQCryptNew(argv[1], hash, sizeof hash) == nullptr) {
    std::fputs("pwcrypt: the password hash could not be made\n", stderr);
    return 1;
  }
  std::printf("%s", hash);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
