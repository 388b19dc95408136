// Connection frames: the 16-byte header, control bodies and enciphered
// bodies under the engine crypt service.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/conn/conn.h"
#include "programs/engine/tqenginecrypt.h"

namespace {

ITQCrypt* Crypt() {
  // Kept for the run: never released.
  static ITQCrypt* crypt = [] {
    char path[] = "/tmp/conn_frames_keyXXXXXX";
    int fd = mkstemp(path);
    unsigned char key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
    if (fd < 0 || write(fd, key, sizeof key) != sizeof key) std::abort();
    close(fd);
    TQComPtr<ITQModuleCrypt> mod;
    TQComPtr<ITQCrypt> c;
    if (TQEngineCryptCreate(path, mod.put()) != TQ_S_OK || mod->CreateCrypt(0, 0, c.put()) != TQ_S_OK)
      std::abort();
    unlink(path);
    return c.detach();
  }();
  return crypt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 16) return 0;
  tqconn::FrameHeader h = tqconn::DecodeHeader(data);
  unsigned char again[16];
  tqconn::EncodeHeader(h, again);
  if (std::memcmp(again, data, 16) != 0) std::abort();
  const std::uint8_t* body = data + 16;
  const std::size_t avail = size - 16;
  const TQULONG kind = h.flags & TQCONN_KIND_MASK;
  (void)tqconn::IsKnownKind(kind);
  if (kind == TQCONN_KIND_CONTROL && avail >= 8) {
    (void)tqbytes::get32(body);
    (void)tqbytes::get32(body + 4);
  }
  ITQCrypt* c = Crypt();
  if ((h.flags & TQCONN_FLAG_ENCIPHERED) != 0 && avail >= 16) {
    // Deciphering foreign bytes is refused (or succeeds with exactly the
    // stated length), never overruns.
    std::vector<unsigned char> out(avail);
    TQULONG produced = 0;
    TQSTATUS st =
        c->Decipher(16, body, out.data(), TQULONG(avail - 16), body + 16, TQULONG(avail - 16), &produced);
    if (st == TQ_S_OK && produced + 8 != avail - 16) std::abort();
  }
  // The round trip of the body under a fresh block.
  unsigned char block[16];
  if (c->NewBlock(16, block) != TQ_S_OK) std::abort();
  std::vector<unsigned char> sealed(avail + 8), plain(avail + 1);
  TQULONG n = 0, m = 0;
  if (c->Encipher(16, block, sealed.data(), TQULONG(sealed.size()), body, TQULONG(avail), &n) != TQ_S_OK)
    std::abort();
  if (c->Decipher(16, block, plain.data(), TQULONG(avail), sealed.data(), n, &m) != TQ_S_OK || m != avail ||
      (avail != 0 && std::memcmp(plain.data(), body, avail) != 0)) {
    std::abort();
  }
  return 0;
}
