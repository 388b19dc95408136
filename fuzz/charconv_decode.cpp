// Arbitrary bytes through every built-in decoder to UCS-2, cut at random
// points and passed through the continuous conversion into small outputs:
// the result equals the one-shot conversion, every call stays inside its
// buffer; and the encoding detector reads the same bytes.  Through two
// stages into every built-in encoder, one call into a small output and then
// the overflow for as long as the converter reports that it holds some give
// the bytes of one call (into UTF-7, whose writers close their run where a
// call ends, the text that those bytes read as).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "convfuzz.h"
#include "nls/srccnv/encdetect.h"
#include "nls/srccnv/encobj.h"

namespace {

using tqfuzz::Check;
using tqfuzz::Rng;

const char* const kDecoders[] = {"UTF-8",           "UNICODE-1-1-UTF-7", "IMAP-MODIFIED-UTF-7", "ESCAPED_UNICODE",
                                 "ISO-10646-UCS-4", "ISO_8859-1:1987",   "x-mac-roman"};

const char* const kEncoders[] = {"UTF-8",           "UNICODE-1-1-UTF-7", "IMAP-MODIFIED-UTF-7", "ESCAPED_UNICODE",
                                 "ISO_8859-1:1987", "x-mac-roman",       "ISO-10646-UCS-4"};

std::vector<unsigned char> Drain(EncodingConverter* c, std::vector<unsigned char>* all, std::int32_t outLen) {
  std::vector<unsigned char> out(static_cast<size_t>(outLen));
  for (int guard = 0; guard < 100000; ++guard) {
    std::int32_t w = -1;
    const std::int32_t s = NLS_ConverterGetOverflow(c, out.data(), outLen, &w);
    Check(w >= 0 && w < outLen);
    all->insert(all->end(), out.begin(), out.begin() + w);
    std::int32_t held = 0;
    NLS_GetConversionRemSize(c, &held);
    if (w == 0 && (s == NLS_SUCCESS || held > 0)) break;  // done, or only a cut sequence left
  }
  return *all;
}

// The units that bytes of `set` read as, through one call of our decoder.
std::vector<unsigned char> ReadBack(const char* set, const std::vector<unsigned char>& bytes) {
  if (bytes.empty()) return {};
  std::vector<unsigned char> out(4 * bytes.size() + 16);
  std::int32_t w = 0;
  NLS_ConvertBuffer(set, "ISO-10646-UCS-2", bytes.data(), static_cast<std::int32_t>(bytes.size()), out.data(),
                    static_cast<std::int32_t>(out.size()), &w);
  Check(w >= 0);
  out.resize(static_cast<size_t>(w));
  return out;
}

bool WritesUTF7(const char* set) {
  return std::strcmp(set, "UNICODE-1-1-UTF-7") == 0 || std::strcmp(set, "IMAP-MODIFIED-UTF-7") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static const bool init = [] {
    NLS_EncInitialize(nullptr, "/nonexistent-charconv-fuzz");
    return true;
  }();
  (void)init;
  if (size < 2 || size > 2048) return 0;
  Rng rng{static_cast<std::uint32_t>(data[0] | data[1] << 8)};
  const unsigned char* text = data + 2;
  const auto n = static_cast<std::int32_t>(size - 2);

  _NLS_AUTO_DETECT_RESULT r[1];
  std::int32_t count = 0;
  const std::int32_t ds = NLS_DetectEncodingForBuffer(text, n, r, 1, &count);
  Check((ds == NLS_SUCCESS && count == 1) || (ds == NLS_NO_ENCODING_DETECTED && count == 0));

  if (n == 0) return 0;
  for (const char* name : kDecoders) {
    // One shot, into room for everything.
    const std::int32_t big = 8 * n + 16;
    std::vector<unsigned char> out(static_cast<size_t>(big));
    std::int32_t w = 0;
    NLS_ConvertBuffer(name, "ISO-10646-UCS-2", text, n, out.data(), big, &w);
    Check(w >= 0 && w <= big - 2 && w % 2 == 0);
    const std::vector<unsigned char> oneShot(out.begin(), out.begin() + w);

    // In pieces.
    EncodingConverter* c = nullptr;
    Check(NLS_NewEncodingConverter(name, "ISO-10646-UCS-2", &c) == NLS_SUCCESS);
    const std::int32_t outLen = 6 + static_cast<std::int32_t>(rng.Next() % 16);
    std::vector<unsigned char> all;
    std::vector<unsigned char> small(static_cast<size_t>(outLen));
    for (std::int32_t pos = 0; pos < n;) {
      const std::int32_t piece = 1 + static_cast<std::int32_t>(rng.Next() % 9);
      const std::int32_t len = piece < n - pos ? piece : n - pos;
      auto* in = new unsigned char[static_cast<size_t>(len)];
      std::memcpy(in, text + pos, static_cast<size_t>(len));
      std::int32_t pw = -1;
      NLS_ConvertStreamBufferContinuous(c, in, len, small.data(), outLen, &pw);
      delete[] in;
      Check(pw >= 0 && pw <= outLen - 2);
      all.insert(all.end(), small.begin(), small.begin() + pw);
      pos += len;
    }
    Drain(c, &all, outLen);
    NLS_DeleteEncodingConverter(c);
    Check(all == oneShot);
  }

  if (n > 512) return 0;  // the pairs below take many small calls each
  for (const char* from : kDecoders) {
    for (const char* to : kEncoders) {
      if (std::strcmp(from, to) == 0) continue;
      const std::int32_t big = 16 * n + 64;
      std::vector<unsigned char> out(static_cast<size_t>(big));
      std::int32_t w = 0;
      NLS_ConvertBuffer(from, to, text, n, out.data(), big, &w);
      Check(w >= 0 && w < big);
      const std::vector<unsigned char> oneShot(out.begin(), out.begin() + w);

      EncodingConverter* c = nullptr;
      Check(NLS_NewEncodingConverter(from, to, &c) == NLS_SUCCESS);
      const std::int32_t outLen = 8 + static_cast<std::int32_t>(rng.Next() % 16);
      std::vector<unsigned char> small(static_cast<size_t>(outLen));
      NLS_ConvertStreamBuffer(c, text, n, small.data(), outLen, &w);
      Check(w >= 0 && w < outLen);
      std::vector<unsigned char> all(small.begin(), small.begin() + w);
      for (int guard = 0; guard < 100000; ++guard) {
        std::int32_t size = 0;
        NLS_GetConversionOverflowSize(c, &size);
        if (size == 0) break;
        NLS_ConverterGetOverflow(c, small.data(), outLen, &w);
        Check(w >= 0 && w < outLen);
        if (w == 0) break;  // only a cut sequence is left
        all.insert(all.end(), small.begin(), small.begin() + w);
      }
      NLS_DeleteEncodingConverter(c);
      // The end of the text is a call of its own where a sequence the end
      // cuts is written; a UTF-7 writer closes its run there.
      Check(WritesUTF7(to) ? ReadBack(to, all) == ReadBack(to, oneShot) : all == oneShot);
    }
  }
  return 0;
}
