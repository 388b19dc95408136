/*
 * Answers a request with what it was given, so that a test can see how the component was run.
 * Execute takes a name and a mode from the input list, reports the request's class identifier and
 * the running thread, then fails, streams a reply or writes it into the output list. The class
 * factory makes the objects, and the module table at the end offers it under the test's class
 * identifier.
 */
#include "echocomp.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "tqadmin.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqengine.h"
#include "tqmodlib.h"
#include "tqstream.h"
#include "tqvallist.h"

namespace {

// A null list, a missing key and a value that cannot be read into the 256 bytes all give "", so an
// absent mode takes the ordinary reply path.
std::string text_of(ITQValList* list, const char* key) {
  char buffer[256] = {};
  if (list == nullptr || list->GetValString(key, buffer, sizeof buffer) != TQ_S_OK) return "";
  return buffer;
}

class Echo : public TQObjectImpl<TQQI_STANDARD, ITQExec> {
 public:
  Echo() { TQModuleLockInc(); }
  ~Echo() override { TQModuleLockDec(); }

  TQSTATUS Execute(TQULONG, ITQObject* in, ITQObject* out, ITQObject*, TQULONG, TQULONG, TQULONG, ITQObject*,
                   ITQObject* request) override {
    TQComPtr<ITQValList> input;
    TQComPtr<ITQValList> output;
    if (in != nullptr) TQAs(in, input);
    if (out != nullptr) TQAs(out, output);
    const std::string who = text_of(input.get(), "who");
    const std::string mode = text_of(input.get(), "mode");
    TQSTATUS st = TQ_S_OK;
    // Written before the mode is looked at, so a failed or streamed request still reports its
    // component and thread.
    if (output) {
      TQComPtr<ITQRequest> r;
      GUID clsid{};
      char text[64] = {};
      if (request != nullptr && TQAs(request, r) == TQ_S_OK && r->GetComponentGUID(&clsid) == TQ_S_OK &&
          TQGUIDToString(clsid, text, sizeof text) == TQ_S_OK) {
        output->SetValString("component", text);
      }
      output->SetValString("thread", std::to_string(long(syscall(SYS_gettid))).c_str());
    }
    if (mode == "fail") {
      st = TQ_E_FAIL;
    } else if (mode == "stream") {
      tagTQVAL v{};
      TQComPtr<ITQStream> stream;
      // The mask strips the flag bits from the type before it is compared. Without a usable stream
      // the request fails.
      if (input && input->GetValByRef("TQ_stream", &v) == TQ_S_OK && (v.vt & TQVT_TYPEMASK) == TQVT_UNKNOWN &&
          v.punkVal != nullptr) {
        TQAs(v.punkVal, stream);
      }
      if (!stream) {
        st = TQ_E_FAIL;
      } else {
        std::string reply = "Content-Type: text/plain\r\n\r\nstreamed to " + who;
        st = stream->Send(0, reply.data(), TQULONG(reply.size()));
      }
    } else if (output) {
      output->SetValString("tqhttp_hdrinfo", "Content-Type: text/html\r\n\r\n");
      output->SetValString("http", ("<p>hello " + who + "</p>").c_str());
    }
    return st;
  }
};

using EchoCF = TQClassFactory<Echo>;

}  // namespace

TQ_MODULE_CLASSES(TQ_MODULE_CLASS(CLSID_TQTestEngineEcho, EchoCF))
