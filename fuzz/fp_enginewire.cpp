// The frames another engine sends: a length, then a value list holding a
// request.  Any bytes must be read without harm, frame after frame as a
// serving connection reads them; what is read writes back to a frame that
// reads again, and a request read answers with its input.  The bodies are
// also read in place as requests and answers, which must give what the
// lists read from them give, and the frames written without lists must be
// the lists' frames.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/engine/enginewire.h"
#include "tqbuffer.h"

namespace {

constexpr TQULONG kCap = 1u << 16;

std::vector<unsigned char> marshalled(ITQValList* list) {
  std::vector<unsigned char> out;
  ITQMarshal* m = nullptr;
  if (list == nullptr || list->QueryInterface(IID_ITQMarshal, reinterpret_cast<void**>(&m)) != TQ_S_OK) return out;
  TQULONG size = 0;
  if (m->MarshalSize(&size) == TQ_S_OK) {
    out.resize(size);
    if (size == 0 || m->Marshal(out.data()) != TQ_S_OK) out.clear();
  }
  m->Release();
  return out;
}

// The body read in place against the list read from it.
void read_in_place(const std::uint8_t* body, std::size_t size, ITQValList* list) {
  std::vector<unsigned char> bytes(body, body + size);
  std::string name, listName;
  TQULONG flags = 0, listFlags = 0;
  ITQValList* in = nullptr;
  ITQValList* listIn = nullptr;
  bool isList = false;
  const TQSTATUS st = tqengine::wire::ReadRequest(bytes.data(), bytes.size(), &name, &flags, &in, &isList);
  const TQSTATUS want = tqengine::wire::OpenRequest(list, &listName, &listFlags, &listIn);
  if (st != want || !isList || (st == TQ_S_OK) != (in != nullptr)) __builtin_trap();
  if (st == TQ_S_OK) {
    if (name != listName || flags != listFlags || marshalled(in) != marshalled(listIn)) __builtin_trap();
    // Written again without the list: the list's frame.
    ITQValList* request = nullptr;
    std::vector<unsigned char> direct, framed;
    if (tqengine::wire::MakeRequest(name.c_str(), flags, in, &request) == TQ_S_OK) {
      if (tqengine::wire::WriteFrame(request, &framed) != TQ_S_OK ||
          tqengine::wire::WriteRequestFrame(name.c_str(), flags, in, &direct) != TQ_S_OK || direct != framed) {
        __builtin_trap();
      }
      request->Release();
    }
    in->Release();
    listIn->Release();
  }

  TQSTATUS served = 1, listServed = 1;
  ITQValList* out = TQCreateValList();
  ITQValList* listOut = TQCreateValList();
  out->SetValString("own", "value");
  listOut->SetValString("own", "value");
  if (tqengine::wire::ReadAnswer(bytes.data(), bytes.size(), &served, out, &isList) !=
          tqengine::wire::OpenAnswer(list, &listServed, listOut) ||
      !isList || served != listServed || marshalled(out) != marshalled(listOut)) {
    __builtin_trap();
  }
  out->Release();
  listOut->Release();
  if (bytes != std::vector<unsigned char>(body, body + size)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  while (at < size) {
    ITQValList* list = nullptr;
    std::size_t used = 0;
    if (tqengine::wire::ReadFrame(data + at, size - at, kCap, &list, &used) != TQ_S_OK) {
      if (list != nullptr) __builtin_trap();
      // The readers in place take the same bytes without harm.
      if (size - at > 4) {
        std::vector<unsigned char> bytes(data + at + 4, data + size);
        std::string name;
        TQULONG flags = 0;
        ITQValList* in = nullptr;
        if (tqengine::wire::ReadRequest(bytes.data(), bytes.size(), &name, &flags, &in) == TQ_S_OK) in->Release();
        TQSTATUS served = 0;
        ITQValList* out = TQCreateValList();
        (void)tqengine::wire::ReadAnswer(bytes.data(), bytes.size(), &served, out);
        out->Release();
      }
      break;
    }
    if (list == nullptr || used < 12 || used > size - at) __builtin_trap();
    read_in_place(data + at + 4, used - 4, list);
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
        std::vector<unsigned char> direct, framed;
        if (tqengine::wire::WriteFrame(answer, &framed) != TQ_S_OK ||
            tqengine::wire::WriteAnswerFrame(TQ_S_OK, in, &direct) != TQ_S_OK || direct != framed) {
          __builtin_trap();
        }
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
