// The charset edge of the strings: every conversion goes through the
// conversion library by charset name, with big-endian UCS-2 on one side, so
// the strings know the same names, aliases and converters as the rest of
// the system.
#include <strings.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "bridge.h"
#include "nls/srccnv/encobj.h"
#include "nls/srccnv/nlsstatus.h"

namespace unistr_detail {

bool convert(const char* from, const char* to, const char* src, std::size_t srcLen, std::string& out) {
  out.clear();
  if (from == nullptr || to == nullptr || src == nullptr) return false;
  if (srcLen > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 16)) return false;
  if (strcasecmp(from, to) == 0) {
    // The same charset on both sides: the bytes as they are.
    if (strcasecmp(from, kUcs2Name) == 0 && srcLen % 2 != 0) return false;
    out.assign(src, srcLen);
    return true;
  }
  if (srcLen == 0) {
    // Nothing to convert; the pair must still exist.
    EncodingConverter* c = nullptr;
    if (NLS_NewEncodingConverter(from, to, &c) != NLS_SUCCESS) return false;
    NLS_DeleteEncodingConverter(c);
    return true;
  }
  // Room for the longest forms (ESCAPED_UNICODE writes six bytes a unit)
  // and the terminator; grown when the converter reports a full output.
  std::size_t size = srcLen * 4 + 16;
  for (int attempt = 0; attempt < 3; ++attempt, size *= 2) {
    std::vector<unsigned char> dst(size);
    int32_t written = 0;
    int32_t status = NLS_ConvertBuffer(from, to, reinterpret_cast<const unsigned char*>(src),
                                       static_cast<int32_t>(srcLen), dst.data(), static_cast<int32_t>(size),
                                       &written);
    if (status == NLS_SUCCESS) {
      if (written < 0 || static_cast<std::size_t>(written) > size) return false;
      out.assign(reinterpret_cast<const char*>(dst.data()), static_cast<std::size_t>(written));
      return true;
    }
    if (status != NLS_RESULT_TRUNCATED) return false;
  }
  return false;
}

}  // namespace unistr_detail
