// The frames another engine sends: a length, then a value list holding a
// request.  Any bytes must be read without harm, frame after frame as a
// serving connection reads them; what is read writes back to a frame that
// reads again, and a request read answers with its input.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/engine/enginewire.h"

namespace {

constexpr TQULONG kCap = 1u << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  while (at < size) {
    ITQValList* list = nullptr;
    std::size_t used = 0;
    if (tqengine::wire::ReadFrame(data + at, size - at, kCap, &list, &used) != TQ_S_OK) {
      if (list != nullptr) __builtin_trap();
      break;
    }
    if (list == nullptr || used < 12 || used > size - at) __builtin_trap();
    at += used;

    std::vector<unsigned char> frame;
    if (tqengine::wire::WriteFrame(list, &frame) == TQ_S_OK) {
      ITQValList* again = nullptr;
      std::size_t n = 0;
      if (tqengine::wire::ReadFrame(frame.data(), frame.size(), 0xFFFFFFFFu, &again, &n) != TQ_S_OK ||
          n != frame.size()) {
        __builtin_trap();
      }
      again->Release();
    }

    std::string name;
    TQULONG flags = 0;
    ITQValList* in = nullptr;
    if (tqengine::wire::OpenRequest(list, &name, &flags, &in) == TQ_S_OK) {
      ITQValList* answer = nullptr;
      if (tqengine::wire::MakeAnswer(TQ_S_OK, in, &answer) == TQ_S_OK) {
        TQSTATUS served = 1;
        ITQValList* out = TQCreateValList();
        if (tqengine::wire::OpenAnswer(answer, &served, out) != TQ_S_OK || served != TQ_S_OK) __builtin_trap();
        out->Release();
        answer->Release();
      }
      in->Release();
    } else if (in != nullptr) {
      __builtin_trap();
    }
    list->Release();
  }
  return 0;
}
