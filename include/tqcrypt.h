// The engine's crypt service, as the connection layer uses it to encipher
// frame bodies.  The engine registers the module in the context as
// "IID_ITQModuleCrypt"; its crypt objects keep one key for the process.
#pragma once

#include "tqunknown.h"

// Size of the per-frame block that goes in front of an enciphered body.
constexpr TQULONG TQCRYPT_BLOCK_SIZE = 16;
// A body of n bytes enciphers into at most n + TQCRYPT_OVERHEAD bytes.
constexpr TQULONG TQCRYPT_OVERHEAD = 8;

struct TQ_EXPORT ITQCrypt : ITQObject {
  TQ_INTERFACE_ID(ITQCrypt, ITQObject)
  // Fills a fresh per-frame block of `size` bytes (TQCRYPT_BLOCK_SIZE).
  virtual TQSTATUS NewBlock(TQULONG size, unsigned char* block) = 0;
  // The cipher text of n bytes is at most n + *overhead bytes long.
  virtual TQSTATUS GetOverhead(TQULONG* overhead) = 0;
  // Enciphers `inLength` bytes under the block into `out` (`outCapacity`
  // bytes); *produced receives the cipher text's length.
  virtual TQSTATUS Encipher(TQULONG blockSize, const unsigned char* block, unsigned char* out, TQULONG outCapacity,
                            const unsigned char* in, TQULONG inLength, TQULONG* produced) = 0;
  // Deciphers and authenticates; a changed byte anywhere is refused.
  virtual TQSTATUS Decipher(TQULONG blockSize, const unsigned char* block, unsigned char* out, TQULONG outCapacity,
                            const unsigned char* in, TQULONG inLength, TQULONG* produced) = 0;

 protected:
  ~ITQCrypt() = default;
};

struct TQ_EXPORT ITQModuleCrypt : ITQModule {
  TQ_INTERFACE_ID(ITQModuleCrypt, ITQModule)
  // A crypt object with a reference for the caller.  The two words are
  // reserved (0).
  virtual TQSTATUS CreateCrypt(TQULONG, TQULONG, ITQCrypt** out) = 0;

 protected:
  ~ITQModuleCrypt() = default;
};
