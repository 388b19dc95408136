// The expression-evaluation map of template evaluation.
#include "tmpleval.h"

#include "tqbuffer.h"

namespace {

bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool TQTmplIsExpression(const char* name) {
  if (name == nullptr) return false;
  const char* p = name;
  while (IsAsciiAlnum(*p)) ++p;
  return *p != ':';
}

TQTMEval::TQTMEval(ITQTemplateMap* map, ITQEvalMgr* manager, ITQValList* valueList)
    : map_(TQComPtr<ITQTemplateMap>::share(map)),
      manager_(TQComPtr<ITQEvalMgr>::share(manager)),
      valueList_(TQComPtr<ITQValList>::share(valueList)),
      results_(TQCreateValList()) {}

TQTMEval::~TQTMEval() = default;

TQSTATUS TQTMEval::Get(const char* name, ITQObject* inputObject, ITQObject* second, ITQBuffer** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (name == nullptr || *name == '\0') return TQ_S_OK;
  if (!results_) return TQ_E_OUTOFMEMORY;

  TQSTATUS st = TQ_E_FAIL;  // not evaluated
  if (manager_ && TQTmplIsExpression(name)) {
    (void)results_->RemoveVal(TQTMPL_KEY_RESULT);
    st = manager_->Evaluate(name, 1, 0, TQVT_UNKNOWN, inputObject, results_.get(), 0, 0, valueList_.get(), 0, 0);
    if (st == TQ_S_OK) {
      // The status of the last step is the result when there is no inner
      // map: a "res0" that is no buffer object is no value.
      tagTQVAL v{};
      st = results_->GetVal(TQTMPL_KEY_RESULT, &v);
      if (st == TQ_S_OK && (v.vt & TQVT_TYPEMASK) == TQVT_UNKNOWN && v.punkVal != nullptr) {
        ITQBuffer* buffer = nullptr;
        st = TQAs(v.punkVal, &buffer);
        if (st == TQ_S_OK && buffer != nullptr) {
          TQVALClear(&v);
          *out = buffer;
          return TQ_S_OK;
        }
      }
      TQVALClear(&v);
    }
  }
  if (map_) return map_->Get(name, inputObject, second, out);
  return st;
}
