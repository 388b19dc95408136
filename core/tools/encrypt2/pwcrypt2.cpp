// pwcrypt2: prints the text given as the only argument enciphered with the
// string cipher and the install root's key (registry/cipher.key), the form
// in which the store keeps the passwords of LDAP servers and log databases.
//
// Exit codes: 0 the enciphered text was printed (no line end; nothing for
// the empty text); 1 not exactly one argument (nothing printed), or the text
// could not be enciphered (no usable cipher key).  The one argument
// "--help" prints the usage instead (exit 0).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tqcipher.h"
#include "tqinstallroot.h"
#include "tqstatus.h"

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  if (std::strcmp(argv[1], "--help") == 0) {
    std::fputs("Usage: pwcrypt2 TEXT\n"
               "Prints TEXT enciphered with the install root's key registry/cipher.key (no\n"
               "line end), the form in which the store keeps server passwords.  The root is\n"
               "$TQ_ROOTDIR, else /opt/REZAVUzu.  Exit codes: 0 printed, 1 not one argument\n"
               "or no usable key.\n",
               stdout);
    return 0;
  }
  const char* text = argv[1];
  // Eleven characters for each 32-bit word of the padded text, and the NUL.
  size_t words = (std::strlen(text) + 8) / 8 * 2;
  std::string out(words * 11 + 1, '\0');
  TQSTATUS st;
  while ((st = orvaneencipherstring(text, out.data(), TQULONG(out.size()))) == TQ_E_BUFTOOSMALL &&
         out.size() < 0x40000000)
    out.assign(out.size() * 2, '\0');
  if (st != TQ_S_OK) {
    const std::string root = TQInstallRoot();
    std::fprintf(stderr,
                 "pwcrypt2: the text could not be enciphered (no usable cipher key in the install root %s: "
                 "%s/registry/cipher.key; choose the root with TQ_ROOTDIR)\n",
                 root.c_str(), root.c_str());
    return 1;
  }
  std::printf("%s", out.c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}
