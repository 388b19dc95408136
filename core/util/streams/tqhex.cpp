// Hexadecimal text forms of bytes and buffers.
#include <cstring>

#include "tqbuffer.h"
#include "tqobject.h"
#include "tqstream.h"

namespace {
// Turns bytes into lowercase hex text and back, with the high nibble of each byte first. The array
// forms do the work in memory the caller has sized; the ITQBuffer forms find the bytes or allocate
// the buffer and then call them. Decoding accepts both letter cases, and Nibble returns -1 for any
// other character so that TQStringToBytes can refuse it.
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

TQSTATUS TQBytesToString(const unsigned char* bytes, TQULONG n, char* out, TQULONG outSize) {
  if (bytes == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  // Two digits a byte plus the terminator: 3 bytes need 7. The sum is done in 64 bits because it
  // could wrap in 32 for a large n.
  if (static_cast<TQULONGLONG>(outSize) < 2ull * n + 1) return TQ_E_INVALIDARG;
  static const char digits[] = "0123456789abcdef";
  for (TQULONG i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  out[2 * static_cast<std::size_t>(n)] = '\0';
  return TQ_S_OK;
}

TQSTATUS TQStringToBytes(const char* text, unsigned char* out, TQULONG n) {
  if (text == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  std::size_t len = std::strlen(text);
  if (len % 2 != 0 || len != 2 * static_cast<std::size_t>(n)) return TQ_E_INVALIDARG;
  for (TQULONG i = 0; i < n; ++i) {
    int hi = Nibble(text[2 * i]);
    int lo = Nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return TQ_E_INVALIDARG;  // the bytes before stay stored
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return TQ_S_OK;
}

TQSTATUS TQBufToString(ITQBuffer* buffer, char* out, TQULONG outSize) {
  if (buffer == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  unsigned char* data = buffer->GetAddress();
  if (data == nullptr) return TQ_E_INVALIDARG;
  return TQBytesToString(data, buffer->GetSize(), out, outSize);
}

TQSTATUS TQStringToBuf(const char* text, ITQBuffer** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (text == nullptr) return TQ_E_INVALIDARG;
  std::size_t len = std::strlen(text);
  if (len % 2 != 0 || len / 2 > 0xFFFFFFFFu) return TQ_E_INVALIDARG;
  TQULONG n = static_cast<TQULONG>(len / 2);
  TQComPtr<ITQBuffer> buf(TQCreateBuffer());
  if (!buf) return TQ_E_OUTOFMEMORY;
  TQSTATUS st = buf->Alloc(n);
  if (st != TQ_S_OK) st = TQ_E_OUTOFMEMORY;
  // buf is detached only after the whole text has parsed, so a bad digit releases it and *out
  // stays null.
  if (st == TQ_S_OK) st = TQStringToBytes(text, buf->GetAddress(), n);
  if (st != TQ_S_OK) return st;
  *out = buf.detach();
  return TQ_S_OK;
}
