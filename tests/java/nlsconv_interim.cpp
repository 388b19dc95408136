// The NLS library's conversions between the operating charset and UCS-2,
// written over the environment's converters, for the bridge tests until the
// library carries them.
#include <cstring>
#include <new>

#include "nlsfuncs.h"
#include "tqstatus.h"

namespace {

// Converts text between UCS-2 and the operating charset, one function for each direction, with a
// converter obtained from the environment. Both convert into a temporary or final buffer, read the
// converted length and status before releasing the converter, and hand the caller a terminated
// array made with new[]. On failure the output pointer stays null and the buffers are freed. The
// converter sees UCS-2 as byte pairs, high byte first.
constexpr TQULONG kFailed = 3;

}  // namespace

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQConvertUnicodeToOperatingCharset(ITQNLSEnvironment* env, const unsigned short* text,
                                                                  TQULONG count, char** out) {
  if (env == nullptr || text == nullptr || out == nullptr || count == 0) return TQ_E_INVALIDARG;
  *out = nullptr;
  ITQCharsetConverter* conv = nullptr;
  if (env->GetUnicodeToOperatingCharsetConverter(&conv) != TQ_S_OK || conv == nullptr) return TQ_E_FAIL;
  // Room for four bytes per unit plus two. For 3 units the buffer has 14 bytes and the converter
  // is told 13, so a terminator fits even after the longest result.
  auto* src = new (std::nothrow) unsigned char[count * 2];
  char* dst = new (std::nothrow) char[count * 4 + 2];
  if (src == nullptr || dst == nullptr) {
    delete[] src;
    delete[] dst;
    conv->Release();
    return TQ_E_OUTOFMEMORY;
  }
  // Splits each unit high byte first, whatever the machine's byte order: 0x00E9 becomes 00 E9.
  for (TQULONG i = 0; i < count; ++i) {
    src[2 * i] = static_cast<unsigned char>(text[i] >> 8);
    src[2 * i + 1] = static_cast<unsigned char>(text[i]);
  }
  TQSTATUS st = conv->Convert(src, count * 2, reinterpret_cast<unsigned char*>(dst), count * 4 + 1);
  TQULONG n = conv->GetConvertedLength();
  bool failed = st != TQ_S_OK || conv->Status() == kFailed || n > count * 4 + 1;
  conv->Release();
  delete[] src;
  if (failed) {
    delete[] dst;
    return TQ_E_FAIL;
  }
  dst[n] = '\0';
  *out = dst;
  return TQ_S_OK;
}

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQConvertOperatingCharsetToUnicode(ITQNLSEnvironment* env, const char* text,
                                                                  unsigned short** out, TQULONG* outCount) {
  if (env == nullptr || text == nullptr || out == nullptr || outCount == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  *outCount = 0;
  ITQCharsetConverter* conv = nullptr;
  if (env->GetOperatingCharsetToUnicodeConverter(&conv) != TQ_S_OK || conv == nullptr) return TQ_E_FAIL;
  // Two bytes for each input byte and one pair to spare: 3 characters give 8 bytes.
  TQULONG n = static_cast<TQULONG>(std::strlen(text));
  TQULONG size = (n + 1) * 2;
  auto* dst = new (std::nothrow) unsigned char[size];
  if (dst == nullptr) {
    conv->Release();
    return TQ_E_OUTOFMEMORY;
  }
  // Empty text never reaches the converter; it succeeds with a count of 0 and an array holding
  // only the terminator.
  TQSTATUS st = n == 0 ? TQ_S_OK : conv->Convert(reinterpret_cast<const unsigned char*>(text), n, dst, size);
  TQULONG bytes = n == 0 ? 0 : conv->GetConvertedLength();
  bool failed = st != TQ_S_OK || (n != 0 && conv->Status() == kFailed) || bytes > size;
  conv->Release();
  if (failed) {
    delete[] dst;
    return TQ_E_FAIL;
  }
  TQULONG units = bytes / 2;
  auto* u = new (std::nothrow) unsigned short[units + 1];
  if (u == nullptr) {
    delete[] dst;
    return TQ_E_OUTOFMEMORY;
  }
  // Joins the pairs again: 65 E5 becomes 0x65E5.
  for (TQULONG i = 0; i < units; ++i) u[i] = static_cast<unsigned short>((dst[2 * i] << 8) | dst[2 * i + 1]);
  u[units] = 0;
  delete[] dst;
  *out = u;
  *outCount = units;
  return TQ_S_OK;
}
