/*
 * Runs a test component whose reply is picked by the request's query string. Execute reads the
 * mode, an id and any posted bytes from the input list, then either writes the page into the
 * output list or sends it piece by piece to the stream object found in the input list. The
 * request's result normally goes into the output list, apart from the status Execute returns. Two
 * streaming modes can pause on a file, which lets a test see what has left before the component
 * goes on.
 */
#include "webcomp.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tqadmin.h"
#include "tqmodlib.h"
#include "tqstream.h"
#include "tqvallist.h"

namespace {

// A null list, a failed read and an empty value all give "", so callers can't tell them apart.
std::string text_of(ITQValList* list, const char* key) {
  char buffer[256] = {};
  if (list == nullptr || list->GetValString(key, buffer, sizeof buffer) != TQ_S_OK) return "";
  return buffer;
}

// Waits (up to 30 s) until the file `gate` exists; false when it never does.
bool wait_gate(const std::string& gate) {
  // 6000 tries with 5 ms sleeps make up the 30 s.
  for (int i = 0; i < 6000; ++i) {
    if (access(gate.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void set_res(ITQValList* out, TQSTATUS st) {
  tagTQVAL v{};
  v.vt = TQVT_ERROR;
  v.codeVal = st;
  out->SetVal("TQ_res", &v);
}

class WebComp : public TQObjectImpl<TQQI_STANDARD, ITQExec> {
 public:
  // Paired with the destructor, so the module's lock count covers the lifetime of each instance.
  WebComp() { TQModuleLockInc(); }
  ~WebComp() override { TQModuleLockDec(); }

  TQSTATUS Execute(TQULONG, ITQObject* in, ITQObject* out, ITQObject*, TQULONG, TQULONG, TQULONG, ITQObject*,
                   ITQObject*) override {
    TQComPtr<ITQValList> input;
    TQComPtr<ITQValList> output;
    if (in == nullptr || out == nullptr || TQAs(in, input) != TQ_S_OK || TQAs(out, output) != TQ_S_OK) {
      return TQ_E_FAIL;
    }
    const std::string mode = text_of(input.get(), "QUERY_STRING");
    std::string posted;
    TQULONG size = 0;
    if (input->GetValBLOBSize("TQ_postdata", &size) == TQ_S_OK && size > 0) {
      posted.resize(size);
      input->GetValBLOB("TQ_postdata", reinterpret_cast<unsigned char*>(posted.data()), size);
    }
    // Id and posted bytes join without a separator: mode "page", id "s" and "posted" give "<p>page
    // sposted</p>".
    const std::string page = "<p>" + mode + " " + text_of(input.get(), "HTTP_X_ID") + posted + "</p>";
    TQSTATUS st = TQ_S_OK;
    if (mode == "page" || mode == "long" || mode == "nohttp") {
      set_res(output.get(), TQ_S_OK);
      output->SetValString("tqhttp_hdrinfo", "Content-Type: text/html\r\n\r\n");
      if (mode != "nohttp")
        output->SetValString("http", (page + (mode == "long" ? std::string(1000, 'x') : "")).c_str());
    } else if (mode == "fail2") {
      set_res(output.get(), TQ_E_FAIL);
      output->SetValString("TQ_resmsg0", TQTEST_WEBCOMP_MSG0);
      output->SetValString("TQ_resmsg1", "second");
      // The count matches the messages numbered from 0.
      output->SetValInt("TQ_resmsgn", 2);
    } else if (mode == "badres") {
      // A string, where set_res stores a TQVT_ERROR value.
      output->SetValString("TQ_res", "0");
    } else if (mode == "big" || mode == "flush") {
      tagTQVAL v{};
      TQComPtr<ITQStream> stream;
      // punkVal is read only once the type says it holds an object; otherwise stream stays empty
      // and the request fails below.
      if (input->GetValByRef("TQ_stream", &v) == TQ_S_OK && (v.vt & TQVT_TYPEMASK) == TQVT_UNKNOWN) {
        TQAs(v.punkVal, stream);
      }
      const std::string gate = text_of(input.get(), "HTTP_X_ID");
      // Stays true without a gate, so an ungated request succeeds.
      bool opened = true;
      if (!stream) {
        st = TQ_E_FAIL;
      } else if (mode == "big") {
        const std::string head = "Content-Type: text/plain\r\n\r\n";
        stream->Send(0, head.data(), TQULONG(head.size()));
        for (int i = 0; i < 1024; ++i) {
          const std::string piece(1024, char('a' + i % 26));
          stream->Send(0, piece.data(), TQULONG(piece.size()));
          // After piece 511, 512 KiB have been sent. A timed-out wait doesn't stop the second
          // half; it only changes the result.
          if (i == 511 && !gate.empty()) opened = wait_gate(gate);
        }
      } else {
        const std::string head = "Content-Type: text/plain\r\n\r\nfirst ";
        stream->Send(0, head.data(), TQULONG(head.size()));
        // Must precede the wait: a peer that creates the gate only after receiving "first " would
        // otherwise leave it to time out.
        stream->Flush();
        if (!gate.empty()) opened = wait_gate(gate);
        stream->Send(0, "second", 6);
      }
      stream.reset();
      if (st == TQ_S_OK) set_res(output.get(), opened ? TQ_S_OK : TQ_E_FAIL);
    } else if (mode == "stream") {
      tagTQVAL v{};
      TQComPtr<ITQStream> stream;
      if (input->GetValByRef("TQ_stream", &v) == TQ_S_OK && (v.vt & TQVT_TYPEMASK) == TQVT_UNKNOWN) {
        TQAs(v.punkVal, stream);
      }
      if (!stream) {
        st = TQ_E_FAIL;
      } else {
        const std::string head = "Content-Type: text/plain\r\n\r\n";
        stream->Send(0, head.data(), TQULONG(head.size()));
        stream->Send(0, page.data(), TQULONG(page.size()));
        stream.reset();
        set_res(output.get(), TQ_S_OK);
      }
    }
    // An unmatched mode, such as "nores", arrives here with TQ_S_OK and an untouched output list.
    return st;
  }
};

using WebCompCF = TQClassFactory<WebComp>;

}  // namespace

TQ_MODULE_CLASSES(TQ_MODULE_CLASS(CLSID_TQTestWebComp, WebCompCF))
