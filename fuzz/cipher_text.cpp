// Enciphered text forms arrive from the configuration store and from tools.
// The first byte picks the output size; the rest is the text form.  Any text
// that deciphers must stay inside its buffer and be a string; any text must
// round-trip through the cipher.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "tqcipher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const TQULONG outSize = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  static const char key[] = "fuzz!";

  auto out = std::make_unique<unsigned char[]>(outSize == 0 ? 1 : outSize);
  TQSTATUS s = orvanedecipherstringkey(text.c_str(), reinterpret_cast<TQULONG*>(out.get()), key, 5, outSize);
  if (s == 0 && std::memchr(out.get(), 0, outSize) == nullptr) __builtin_trap();

  // Round trip of the text itself (up to its first NUL).
  std::size_t length = std::strlen(text.c_str());
  std::size_t words = (length + 8) / 8 * 2;
  std::string form(11 * words, '\0');
  if (orvaneencipherstringkey(text.c_str(), form.data(), key, 5, TQULONG(form.size())) != 0) __builtin_trap();
  std::string back(4 * words + 1, '\x7f');
  if (orvanedecipherstringkey(form.c_str(), reinterpret_cast<TQULONG*>(back.data()), key, 5,
                              TQULONG(back.size())) != 0 ||
      std::strcmp(back.c_str(), text.c_str()) != 0)
    __builtin_trap();
  return 0;
}
