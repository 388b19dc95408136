// Arbitrary bytes through every decoder of the Chinese, Korean and Japanese
// converter sets, cut at random points and into output buffers of random
// sizes, and the units they give back through the encoder of the same
// charset: every call stays inside its buffers, terminates its output,
// reports what it wrote and consumed, and the stream always moves on until
// only an incomplete sequence is left (never more than a sequence less one
// byte, and for the decoders never more than three bytes); a decoder's
// pieces give what one call gives, and the end of the text (Finish) writes
// what is left of them as one U+FFFD, as it does at the end of one call.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "convfuzz.h"
#include "nls/srccnv/cck/cjkconv.h"
#include "nls/srccnv/japanese/jpconv.h"

namespace {

using tqfuzz::Check;
using tqfuzz::Rng;

// Runs a stream through a converter in pieces: what it wrote.  `unitIn`:
// the input is UCS-2 units.
std::vector<unsigned char> Stream(TEncodingConverter* c, const unsigned char* text, std::int32_t n, bool toUnicode,
                                  Rng& rng, std::vector<unsigned char>* left = nullptr) {
  std::vector<unsigned char> out;
  std::vector<unsigned char> pending;
  std::int32_t pos = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    // The next piece of input joins what the last call left.
    const std::int32_t take = pos < n ? std::min<std::int32_t>(n - pos, 1 + rng.Next() % 16) : 0;
    pending.insert(pending.end(), text + pos, text + pos + take);
    pos += take;
    if (pending.empty()) break;
    const std::int32_t dstLen = (toUnicode ? 4 : 12) + static_cast<std::int32_t>(rng.Next() % 24);
    std::vector<unsigned char> dst(static_cast<size_t>(dstLen) + 8, 0xA5);
    std::int32_t written = -1;
    std::int32_t consumed = -1;
    const auto len = static_cast<std::int32_t>(pending.size());
    const std::int32_t s = c->Convert(dst.data(), &written, dstLen, pending.data(), len, &consumed);
    Check(s == NLS_SUCCESS || s == NLS_RESULT_TRUNCATED || s == NLS_INPUT_ENDS_IN_SEQUENCE);
    Check(consumed >= 0 && consumed <= len);
    Check(written >= 0 && written < dstLen);
    for (size_t i = static_cast<size_t>(dstLen); i < dst.size(); ++i) Check(dst[i] == 0xA5);
    Check(dst[static_cast<size_t>(written)] == 0);
    if (toUnicode) {
      Check(written % 2 == 0 && written <= dstLen - 2 && dst[static_cast<size_t>(written) + 1] == 0);
    }
    Check((s == NLS_SUCCESS) == (consumed == len) || s == NLS_INPUT_ENDS_IN_SEQUENCE);
    out.insert(out.end(), dst.begin(), dst.begin() + written);
    pending.erase(pending.begin(), pending.begin() + consumed);
    if (take == 0 && consumed == 0) {
      // Only an incomplete sequence (or an escape the decoder stops at) is left.
      Check(s == NLS_INPUT_ENDS_IN_SEQUENCE || (!toUnicode && pending.size() == 1));
      Check(pending.size() <= 3);
      break;
    }
  }
  if (left != nullptr) *left = pending;
  return out;
}

// The end of the text after `c` left `held`: at most one U+FFFD, all of it
// consumed, the state at rest.
std::vector<unsigned char> End(TEncodingConverter* c, const std::vector<unsigned char>& held) {
  unsigned char dst[16];
  std::int32_t written = -1;
  std::int32_t consumed = -1;
  const std::int32_t s =
      c->Finish(dst, &written, sizeof dst, held.data(), static_cast<std::int32_t>(held.size()), &consumed);
  Check(s == (held.empty() ? NLS_SUCCESS : NLS_INVALID_INPUT));
  Check(consumed == static_cast<std::int32_t>(held.size()));
  Check(written == (held.empty() ? 0 : 2) && dst[written] == 0 && dst[written + 1] == 0);
  Check(c->HeldBytes() == 0);
  return std::vector<unsigned char>(dst, dst + written);
}

const NLS_StaticConverterEntry* Encoder(const NLS_StaticConverterEntry* list, const char* name) {
  for (const NLS_StaticConverterEntry* e = list; e->factoryName != nullptr; ++e)
    if (std::strcmp(e->toName, name) == 0) return e;
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Rng rng{static_cast<std::uint32_t>(data[0] | data[1] << 8)};
  const unsigned char* text = data + 2;
  const auto n = static_cast<std::int32_t>(size - 2 > 2048 ? 2048 : size - 2);
  for (const NLS_StaticConverterEntry* list : {_STATICLINK_HSCCK_, _STATICLINK_HSJPN_}) {
    for (const NLS_StaticConverterEntry* e = list; e->factoryName != nullptr; ++e) {
      if (std::strcmp(e->toName, "ISO-10646-UCS-2") != 0) continue;
      TEncodingConverter* dec = e->factory();
      Check(dec != nullptr);
      std::vector<unsigned char> left;
      const std::vector<unsigned char> units = Stream(dec, text, n, true, rng, &left);
      const std::vector<unsigned char> end = End(dec, left);
      dec->ReleaseEncodingConverter();
      // One call with room for everything.
      TEncodingConverter* whole = e->factory();
      Check(whole != nullptr);
      std::vector<unsigned char> dst(static_cast<size_t>(2 * n + 2));
      std::int32_t written = 0;
      std::int32_t consumed = 0;
      whole->Convert(dst.data(), &written, 2 * n + 2, text, n, &consumed);
      Check(static_cast<size_t>(n - consumed) == left.size());
      Check(units.size() == static_cast<size_t>(written) &&
            (units.empty() || std::memcmp(units.data(), dst.data(), units.size()) == 0));
      Check(End(whole, std::vector<unsigned char>(text + consumed, text + n)) == end);
      whole->ReleaseEncodingConverter();
      const NLS_StaticConverterEntry* back = Encoder(list, e->fromName);
      if (back == nullptr) back = Encoder(list, "ISO-2022-CN-CNS");
      if (units.empty()) continue;
      TEncodingConverter* enc = back->factory();
      Check(enc != nullptr);
      Stream(enc, units.data(), static_cast<std::int32_t>(units.size()), false, rng);
      enc->ReleaseEncodingConverter();
    }
  }
  return 0;
}
