// A small expression evaluator for the template evaluation tests, registered
// as "IID_ITQEvalMgr": it records every call and answers an expression from
// its fixed answers, else through the input object's template data
// (GetValue of the expression); anything else fails.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tqbuffer.h"
#include "tqengine.h"
#include "tqobject.h"
#include "tqtemplate.h"
#include "tqvallist.h"

namespace tmpltest {

class RecordingEval : public TQObjectImpl<TQQI_STANDARD, ITQEvalMgr> {
 public:
  struct Call {
    std::string expression;
    TQULONG a, b, type;
    ITQObject* input;
    ITQObject* results;
    ITQObject* request;
    TQULONG c, d, e, f;
  };

  TQSTATUS Evaluate(const char* expression, TQULONG a, TQULONG b, TQULONG type, ITQObject* input,
                    ITQObject* results, TQULONG c, TQULONG d, ITQObject* request, TQULONG e, TQULONG f) override {
    {
      std::lock_guard<std::mutex> hold(lock);
      calls.push_back(
          {expression != nullptr ? expression : "(null)", a, b, type, input, results, request, c, d, e, f});
    }
    if (expression == nullptr || results == nullptr) return TQ_E_INVALIDARG;
    TQComPtr<ITQBuffer> value;
    auto fixed = answers.find(expression);
    if (fixed != answers.end()) {
      if (fixed->second == nullptr) return TQ_S_OK;  // success that leaves no result
      value.reset(TQCreateBufferFromString(fixed->second));
    } else if (input != nullptr) {
      TQComPtr<ITQTemplateData> data;
      if (input->QueryInterface(IID_ITQTemplateData, data.put_void()) == TQ_S_OK) {
        (void)data->GetValue(expression, value.put());
        data.reset();
      }
    }
    if (!value) return TQ_E_FAIL;
    TQComPtr<ITQValList> list;
    TQSTATUS st = results->QueryInterface(IID_ITQValList, list.put_void());
    if (st == TQ_S_OK) {
      tagTQVAL v{};
      v.vt = TQVT_UNKNOWN;
      v.punkVal = value.get();
      st = list->SetVal("res0", &v);
      list.reset();
    }
    return st;
  }

  std::vector<std::string> Expressions() const {
    std::vector<std::string> all;
    for (const auto& c : calls) all.push_back(c.expression);
    return all;
  }

  // Expression -> answer text (null: success without a result); set before
  // evaluation starts.
  std::map<std::string, const char*> answers;
  std::mutex lock;  // held around recording
  std::vector<Call> calls;
};

}  // namespace tmpltest
