// The web front's reply reader over arbitrary frame sequences: the input is
// the correlation word (4 bytes), then frames (16-byte header, then the body:
// as many bytes as the header's length says, at most what is left).  Every
// sequence gives an answer (with a status from 100 to 599) or a bad reply
// (502), never a crash.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tqbytes.h"
#include "programs/webfront/webfront.h"

namespace {

const tqweb::Cipher* FuzzCipher() {
  static std::unique_ptr<tqweb::Cipher> cipher = [] {
    char path[] = "/tmp/webfront_reply_keyXXXXXX";
    const int fd = mkstemp(path);
    unsigned char key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
    if (fd < 0 || write(fd, key, sizeof key) != sizeof key) std::abort();
    close(fd);
    std::string error;
    auto c = tqweb::Cipher::Open(path, &error);
    unlink(path);
    if (!c) std::abort();
    return c;
  }();
  return cipher.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint32_t word2 = tqbytes::get32(data);
  tqweb::ReplyReader reader(word2, FuzzCipher());
  std::size_t at = 4;
  tqweb::ReplyReader::Step step = tqweb::ReplyReader::kMore;
  while (step == tqweb::ReplyReader::kMore && at + 16 <= size) {
    tqweb::Frame f;
    std::uint32_t length = 0;
    tqweb::DecodeHeader(data + at, &f, &length);
    at += 16;
    const std::size_t n = length < size - at ? length : size - at;
    f.body.assign(reinterpret_cast<const char*>(data + at), n);
    at += n;
    step = reader.Take(f);
  }
  if (step == tqweb::ReplyReader::kDone) {
    const tqweb::Answer a = reader.Finish();
    if (a.status < 100 || a.status > 599) std::abort();
    for (const auto& [name, value] : a.headers) {
      if (name.empty() || value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) std::abort();
    }
  }
  return 0;
}
