// The expression evaluator and the transaction manager of the engine.
//
// The evaluator has no language of its own: an expression is a name, looked
// up first as a string of the request's value list, then through the input
// object's ITQTemplateData.  It changes nothing it is handed and records
// its first calls (kKeptCalls): a serving engine evaluates for every page,
// and the record neither grows with the requests nor takes a lock once full.
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "engine.h"
#include "enginesvc.h"
#include "tqmodbase.h"
#include "tqobject.h"
#include "tqplainmutex.h"
#include "tqlockguard.h"
#include "tqtemplate.h"
#include "tqvallist.h"

namespace {

// The request list's string `name`, when there is one.
bool request_string(ITQObject* request, const char* name, std::string* text) {
  TQComPtr<ITQValList> list;
  if (request == nullptr || TQAs(request, list) != TQ_S_OK || !list) return false;
  tagTQVAL v{};
  bool found = list->GetValByRef(name, &v) == TQ_S_OK && (v.vt & TQVT_TYPEMASK) == TQVT_LPSTR &&
               v.pstrVal != nullptr;
  if (found) text->assign(v.pstrVal);
  return found;
}

// The input object's template-data value `name`, when there is one.
bool data_value(ITQObject* input, const char* name, std::string* text) {
  TQComPtr<ITQTemplateData> data;
  if (input == nullptr || TQAs(input, data) != TQ_S_OK || !data) return false;
  TQComPtr<ITQBuffer> buffer;
  bool found = data->GetValue(name, buffer.put()) == TQ_S_OK && buffer;
  if (found) {
    const unsigned char* bytes = buffer->GetAddress();
    const TQULONG size = buffer->GetSize();
    std::size_t n = 0;
    while (bytes != nullptr && n < size && bytes[n] != '\0') ++n;  // up to the NUL, if any
    text->assign(
        reinterpret_cast<const char*>(bytes != nullptr ? bytes : reinterpret_cast<const unsigned char*>("")), n);
  }
  return found;
}

class EvalManager final : public TQObjectImpl<TQQI_STANDARD, ITQEvalMgr> {
 public:
  TQSTATUS Evaluate(const char* expression, TQULONG, TQULONG, TQULONG, ITQObject* input, ITQObject* results,
                    TQULONG, TQULONG, ITQObject* request, TQULONG, TQULONG) override {
    if (!full_.load(std::memory_order_acquire)) {
      TQLockGuard g(mu_);
      if (calls_.size() < kKeptCalls) {
        // The lambda runs under this hold, which the analysis does not carry into it.
        const TQSTATUS kept = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&]() TQ_NO_THREAD_SAFETY_ANALYSIS {
          calls_.emplace_back(expression != nullptr ? expression : "");
          return TQ_S_OK;
        });
        if (kept != TQ_S_OK) return kept;
      }
      if (calls_.size() >= kKeptCalls) full_.store(true, std::memory_order_release);
    }
    if (expression == nullptr || results == nullptr) return TQ_E_INVALIDARG;
    TQComPtr<ITQValList> list;
    if (TQAs(results, list) != TQ_S_OK || !list) return TQ_E_INVALIDARG;
    std::string text;
    TQSTATUS st = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
      const bool found = request_string(request, expression, &text) || data_value(input, expression, &text);
      return found ? TQ_S_OK : TQ_E_FAIL;
    });
    if (st == TQ_S_OK) {
      TQComPtr<ITQBuffer> buffer(TQCreateBufferFromString(text.c_str()));
      if (!buffer || buffer->GetSize() != text.size() + 1) {
        st = TQ_E_OUTOFMEMORY;
      } else {
        tagTQVAL v{};
        v.vt = TQVT_UNKNOWN;
        v.punkVal = buffer.get();
        st = list->SetVal("res0", &v);  // the list takes its own reference
      }
    }
    return st;
  }

  static constexpr std::size_t kKeptCalls = 1024;

  TQSTATUS Calls(TQULONG* count, TQULONG index, char* buffer, TQULONG size) {
    TQLockGuard g(mu_);
    if (count != nullptr) *count = TQULONG(calls_.size());
    if (buffer == nullptr) return TQ_S_OK;
    if (size == 0) return TQ_E_INVALIDARG;
    buffer[0] = '\0';
    if (index >= calls_.size()) return TQ_E_NOCLASS;
    const std::string& call = calls_[index];
    if (call.size() + 1 > size) return TQ_E_BUFTOOSMALL;
    std::memcpy(buffer, call.c_str(), call.size() + 1);
    return TQ_S_OK;
  }

 private:
  TQMutex mu_;
  std::vector<std::string> calls_ TQ_GUARDED_BY(mu_);
  std::atomic<bool> full_{false};  // calls_ holds kKeptCalls: nothing more is recorded
};

class TxnManager final : public TQObjectImpl<TQQI_STANDARD, ITQTxnMgrModule> {
 public:
  TQSTATUS Init(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS Uninit(ITQObject*) override { return TQ_S_OK; }
  // 0 routes the current call as an XA internal request.
  TQSTATUS CheckXARouting(char* answer) override {
    return TQSetOut(answer, char(routed_ ? 0 : 1), TQ_E_INVALIDARG);
  }
  void SetRouted(bool routed) { routed_ = routed; }

 private:
  std::atomic<bool> routed_{false};
};

template <class T>
TQComPtr<T> service_of(ITQContext* ctx, const char* name) {
  TQComPtr<ITQObject> o;
  if (ctx == nullptr || ctx->GetObject(name, 0, 0, 0, o.put(), nullptr) != TQ_S_OK || !o) return {};
  return TQComPtr<T>::share(dynamic_cast<T*>(o.get()));
}

}  // namespace

TQSTATUS TQEngineEvalCalls(ITQContext* ctx, TQULONG* count, TQULONG index, char* buffer, TQULONG size) {
  TQComPtr<EvalManager> m = service_of<EvalManager>(ctx, "IID_ITQEvalMgr");
  if (!m) return TQ_E_NOCLASS;
  return m->Calls(count, index, buffer, size);
}

TQSTATUS TQEngineCreateEvalMgr(ITQEvalMgr** out) {
  return TQNewOut<EvalManager>(out, TQ_E_INVALIDARG, TQ_E_OUTOFMEMORY);
}

TQSTATUS TQEngineSetXARouting(ITQContext* ctx, TQULONG routed) {
  TQComPtr<TxnManager> m = service_of<TxnManager>(ctx, "IID_ITQTxnMgrModule");
  if (!m) return TQ_E_NOCLASS;
  m->SetRouted(routed != 0);
  return TQ_S_OK;
}

namespace tqengine {

ITQObject* NewEvalManager() {
  auto* m = new (std::nothrow) EvalManager();
  return m != nullptr ? m->AsObject() : nullptr;
}

ITQObject* NewTxnManager() {
  auto* m = new (std::nothrow) TxnManager();
  return m != nullptr ? m->AsObject() : nullptr;
}

}  // namespace tqengine
