// Arbitrary bytes through every single-byte converter to UCS-2 and back,
// into output buffers of small random sizes: every call stays inside its
// buffer, terminates its output, reports what it wrote and consumed, and
// the round trip gives back every byte that has a character.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "convfuzz.h"
#include "nls/srccnv/singlebyte/sbconv.h"

using tqfuzz::Check;
using tqfuzz::Rng;

// Seeds the buffer-size generator from the first two bytes and takes at most 1024 of the rest as
// text. Each registry entry that targets UCS-2 is paired with the entry for the opposite
// direction; the text goes through the first in chunks to build units, the units go through the
// second to build bytes, and the bytes are compared with the text. Both loops advance by the
// consumed count the converter reports, so that count is checked before it is used.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Rng rng{static_cast<std::uint32_t>(data[0] | data[1] << 8)};
  const unsigned char* text = data + 2;
  const std::int32_t n = static_cast<std::int32_t>(size - 2 > 1024 ? 1024 : size - 2);

  const NLS_StaticConverterEntry* list = NLS_GetSingleByteStaticConverterRegistry();
  for (const NLS_StaticConverterEntry* e = list; e->factoryName != nullptr; ++e) {
    if (std::strcmp(e->toName, "ISO-10646-UCS-2") != 0) continue;
    const NLS_StaticConverterEntry* back = list;
    while (back->factoryName != nullptr &&
           !(std::strcmp(back->fromName, "ISO-10646-UCS-2") == 0 && std::strcmp(back->toName, e->fromName) == 0))
      ++back;
    Check(back->factoryName != nullptr);
    TEncodingConverter* to = e->factory();
    TEncodingConverter* from = back->factory();
    Check(to != nullptr && from != nullptr);

    // To UCS-2: one unit per byte; a zero byte ends a call and is carried over by hand.
    std::vector<unsigned char> units;
    std::int32_t pos = 0;
    while (pos < n) {
      if (text[pos] == 0) {
        units.push_back(0);
        units.push_back(0);
        ++pos;
        continue;
      }
      const std::int32_t dstLen = 2 + static_cast<std::int32_t>(rng.Next() % 11);
      auto* dst = new unsigned char[static_cast<size_t>(dstLen)];
      std::int32_t written = -1, consumed = -1;
      const std::int32_t s = to->Convert(dst, &written, dstLen, text + pos, n - pos, &consumed);
      Check(s == 1 || s == 2);
      // The last two bytes of the buffer are kept for a zero unit: with dstLen 7, written is even
      // and at most 4, so two characters fit.
      Check(written >= 0 && written % 2 == 0 && written <= dstLen - 2);
      Check(dst[written] == 0 && dst[written + 1] == 0);
      Check(consumed >= 0 && consumed <= n - pos && written == 2 * consumed);
      Check((s == 1) == (consumed == n - pos));
      // Sizes 2 and 3 hold just the terminator, so no progress is allowed there and the next pass
      // draws a new size. From 4 up, a call that consumed nothing could loop forever.
      Check(consumed > 0 || dstLen < 4);
      units.insert(units.end(), dst, dst + written);
      delete[] dst;
      pos += consumed;
    }
    Check(units.size() == static_cast<size_t>(2 * n));

    // And back.
    std::vector<unsigned char> bytes;
    const auto total = static_cast<std::int32_t>(units.size());
    pos = 0;
    while (pos < total) {
      const std::int32_t dstLen = 1 + static_cast<std::int32_t>(rng.Next() % 7);
      auto* dst = new unsigned char[static_cast<size_t>(dstLen)];
      std::int32_t written = -1, consumed = -1;
      const std::int32_t s = from->Convert(dst, &written, dstLen, units.data() + pos, total - pos, &consumed);
      Check(s == 1 || s == 2);
      Check(written >= 0 && written <= dstLen - 1 && dst[written] == 0);
      Check(consumed >= 0 && consumed % 2 == 0 && consumed <= total - pos);
      Check(written == consumed / 2);
      Check((s == 1) == (consumed == total - pos));
      // A one-byte buffer has room for the terminator alone; any larger one must take at least one
      // unit.
      Check(consumed > 0 || dstLen < 2);
      bytes.insert(bytes.end(), dst, dst + written);
      delete[] dst;
      pos += consumed;
    }
    Check(bytes.size() == static_cast<size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) {
      const unsigned unit = units[2 * static_cast<size_t>(i)] << 8 | units[2 * static_cast<size_t>(i) + 1];
      // Units are stored high byte first, so 0x00 0x41 is 0x0041. A byte without a character
      // became 0xFFFD and comes back as '?'.
      Check(bytes[static_cast<size_t>(i)] == (unit == 0xFFFD ? '?' : text[i]));
    }
    to->ReleaseEncodingConverter();
    from->ReleaseEncodingConverter();
  }
  return 0;
}
