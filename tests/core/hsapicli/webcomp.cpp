#include "webcomp.h"

#include <string>

#include "tqadmin.h"
#include "tqmodlib.h"
#include "tqstream.h"
#include "tqvallist.h"

namespace {

std::string text_of(ITQValList* list, const char* key) {
  char buffer[256] = {};
  if (list == nullptr || list->GetValString(key, buffer, sizeof buffer) != TQ_S_OK) return "";
  return buffer;
}

void set_res(ITQValList* out, TQSTATUS st) {
  tagTQVAL v{};
  v.vt = TQVT_ERROR;
  v.codeVal = st;
  out->SetVal("TQ_res", &v);
}

class WebComp : public TQObjectImpl<TQQI_STANDARD, ITQExec> {
 public:
  WebComp() { TQModuleLockInc(); }
  ~WebComp() override { TQModuleLockDec(); }

  TQSTATUS Execute(TQULONG, ITQObject* in, ITQObject* out, ITQObject*, TQULONG, TQULONG, TQULONG, ITQObject*,
                   ITQObject*) override {
    TQComPtr<ITQValList> input;
    TQComPtr<ITQValList> output;
    if (in == nullptr || out == nullptr || tq_query(in, input.put()) != TQ_S_OK || tq_query(out, output.put()) != TQ_S_OK) {
      return TQ_E_FAIL;
    }
    const std::string mode = text_of(input.get(), "QUERY_STRING");
    std::string posted;
    TQULONG size = 0;
    if (input->GetValBLOBSize("TQ_postdata", &size) == TQ_S_OK && size > 0) {
      posted.resize(size);
      input->GetValBLOB("TQ_postdata", reinterpret_cast<unsigned char*>(posted.data()), size);
    }
    const std::string page = "<p>" + mode + " " + text_of(input.get(), "HTTP_X_ID") + posted + "</p>";
    TQSTATUS st = TQ_S_OK;
    if (mode == "page" || mode == "long" || mode == "nohttp") {
      set_res(output.get(), TQ_S_OK);
      output->SetValString("tqhttp_hdrinfo", "Content-Type: text/html\r\n\r\n");
      if (mode != "nohttp") output->SetValString("http", (page + (mode == "long" ? std::string(1000, 'x') : "")).c_str());
    } else if (mode == "fail2") {
      set_res(output.get(), TQ_E_FAIL);
      output->SetValString("TQ_resmsg0", TQTEST_WEBCOMP_MSG0);
      output->SetValString("TQ_resmsg1", "second");
      output->SetValInt("TQ_resmsgn", 2);
    } else if (mode == "badres") {
      output->SetValString("TQ_res", "0");
    } else if (mode == "stream") {
      tagTQVAL v{};
      TQComPtr<ITQStream> stream;
      if (input->GetValByRef("TQ_stream", &v) == TQ_S_OK && (v.vt & TQVT_TYPEMASK) == TQVT_UNKNOWN) {
        tq_query(v.punkVal, stream.put());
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
    return st;
  }
};

using WebCompCF = TQClassFactory<WebComp>;

}  // namespace

TQ_MODULE_CLASSES(TQ_MODULE_CLASS(CLSID_TQTestWebComp, WebCompCF))
