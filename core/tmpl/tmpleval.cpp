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
    : map_(map), manager_(manager), valueList_(valueList), results_(TQCreateValList()) {
  if (map_ != nullptr) map_->AddRef();
  if (manager_ != nullptr) manager_->AddRef();
  if (valueList_ != nullptr) valueList_->AddRef();
}

TQTMEval::~TQTMEval() {
  if (map_ != nullptr) map_->Release();
  if (manager_ != nullptr) manager_->Release();
  if (valueList_ != nullptr) valueList_->Release();
  if (results_ != nullptr) results_->Release();
}

TQSTATUS TQTMEval::Get(const char* name, ITQObject* inputObject, ITQObject* second, ITQBuffer** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (name == nullptr || *name == '\0') return TQ_S_OK;
  if (results_ == nullptr) return TQ_E_OUTOFMEMORY;

  TQSTATUS st = TQ_E_FAIL;  // not evaluated
  if (manager_ != nullptr && TQTmplIsExpression(name)) {
    (void)results_->RemoveVal(TQTMPL_KEY_RESULT);
    st = manager_->Evaluate(name, 1, 0, TQVT_UNKNOWN, inputObject, results_, 0, 0, valueList_, 0, 0);
    if (st == TQ_S_OK) {
      // The status of the last step is the result when there is no inner
      // map: a "res0" that is no buffer object is no value.
      tagTQVAL v{};
      st = results_->GetVal(TQTMPL_KEY_RESULT, &v);
      if (st == TQ_S_OK && (v.vt & TQVT_TYPEMASK) == TQVT_UNKNOWN && v.punkVal != nullptr) {
        ITQBuffer* buffer = nullptr;
        st = v.punkVal->QueryInterface(IID_ITQBuffer, reinterpret_cast<void**>(&buffer));
        if (st == TQ_S_OK && buffer != nullptr) {
          TQVALClear(&v);
          *out = buffer;
          return TQ_S_OK;
        }
      }
      TQVALClear(&v);
    }
  }
  if (map_ != nullptr) return map_->Get(name, inputObject, second, out);
  return st;
}
