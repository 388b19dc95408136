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

#include "programs/engine/enginewire.h"
#include "tqbuffer.h"

namespace {

constexpr TQULONG kCap = 1u << 16;

std::vector<unsigned char> marshalled(ITQValList* list) {
  std::vector<unsigned char> out;
  TQComPtr<ITQMarshal> m;
  if (list == nullptr || TQAs(list, m) != TQ_S_OK) return out;
  TQULONG size = 0;
  if (m->MarshalSize(&size) == TQ_S_OK) {
    out.resize(size);
    if (size == 0 || m->Marshal(out.data()) != TQ_S_OK) out.clear();
  }
  return out;
}

// The body read in place against the list read from it.
void read_in_place(const std::uint8_t* body, std::size_t size, ITQValList* list) {
  std::vector<unsigned char> bytes(body, body + size);
  std::string name, listName;
  TQULONG flags = 0, listFlags = 0;
  TQComPtr<ITQValList> in;
  TQComPtr<ITQValList> listIn;
  bool isList = false;
  const TQSTATUS st = tqengine::wire::ReadRequest(bytes.data(), bytes.size(), &name, &flags, in.put(), &isList);
  const TQSTATUS want = tqengine::wire::OpenRequest(list, &listName, &listFlags, listIn.put());
  if (st != want || !isList || (st == TQ_S_OK) != static_cast<bool>(in)) __builtin_trap();
  if (st == TQ_S_OK) {
    if (name != listName || flags != listFlags || marshalled(in.get()) != marshalled(listIn.get()))
      __builtin_trap();
    // Written again without the list: the list's frame.
    TQComPtr<ITQValList> request;
    std::vector<unsigned char> direct, framed;
    if (tqengine::wire::MakeRequest(name.c_str(), flags, in.get(), request.put()) == TQ_S_OK) {
      if (tqengine::wire::WriteFrame(request.get(), &framed) != TQ_S_OK ||
          tqengine::wire::WriteRequestFrame(name.c_str(), flags, in.get(), &direct) != TQ_S_OK ||
          direct != framed) {
        __builtin_trap();
      }
    }
  }
  in.reset();
  listIn.reset();

  TQSTATUS served = 1, listServed = 1;
  TQComPtr<ITQValList> out(TQCreateValList());
  TQComPtr<ITQValList> listOut(TQCreateValList());
  out->SetValString("own", "value");
  listOut->SetValString("own", "value");
  if (tqengine::wire::ReadAnswer(bytes.data(), bytes.size(), &served, out.get(), &isList) !=
          tqengine::wire::OpenAnswer(list, &listServed, listOut.get()) ||
      !isList || served != listServed || marshalled(out.get()) != marshalled(listOut.get())) {
    __builtin_trap();
  }
  out.reset();
  listOut.reset();
  if (bytes != std::vector<unsigned char>(body, body + size)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  while (at < size) {
    TQComPtr<ITQValList> list;
    std::size_t used = 0;
    if (tqengine::wire::ReadFrame(data + at, size - at, kCap, list.put(), &used) != TQ_S_OK) {
      if (list) __builtin_trap();
      // The readers in place take the same bytes without harm.
      if (size - at > 4) {
        std::vector<unsigned char> bytes(data + at + 4, data + size);
        std::string name;
        TQULONG flags = 0;
        TQComPtr<ITQValList> in;
        (void)tqengine::wire::ReadRequest(bytes.data(), bytes.size(), &name, &flags, in.put());
        TQSTATUS served = 0;
        TQComPtr<ITQValList> out(TQCreateValList());
        (void)tqengine::wire::ReadAnswer(bytes.data(), bytes.size(), &served, out.get());
      }
      break;
    }
    if (!list || used < 12 || used > size - at) __builtin_trap();
    read_in_place(data + at + 4, used - 4, list.get());
    at += used;

    std::vector<unsigned char> frame;
    if (tqengine::wire::WriteFrame(list.get(), &frame) == TQ_S_OK) {
      TQComPtr<ITQValList> again;
      std::size_t n = 0;
      if (tqengine::wire::ReadFrame(frame.data(), frame.size(), 0xFFFFFFFFu, again.put(), &n) != TQ_S_OK ||
          n != frame.size()) {
        __builtin_trap();
      }
    }

    std::string name;
    TQULONG flags = 0;
    TQComPtr<ITQValList> in;
    if (tqengine::wire::OpenRequest(list.get(), &name, &flags, in.put()) == TQ_S_OK) {
      TQComPtr<ITQValList> answer;
      if (tqengine::wire::MakeAnswer(TQ_S_OK, in.get(), answer.put()) == TQ_S_OK) {
        TQSTATUS served = 1;
        TQComPtr<ITQValList> out(TQCreateValList());
        if (tqengine::wire::OpenAnswer(answer.get(), &served, out.get()) != TQ_S_OK || served != TQ_S_OK)
          __builtin_trap();
        std::vector<unsigned char> direct, framed;
        if (tqengine::wire::WriteFrame(answer.get(), &framed) != TQ_S_OK ||
            tqengine::wire::WriteAnswerFrame(TQ_S_OK, in.get(), &direct) != TQ_S_OK || direct != framed) {
          __builtin_trap();
        }
      }
    } else if (in) {
      __builtin_trap();
    }
  }
  return 0;
}
