// Child requests of TQAgent: started through the engine's new-request
// service with the parent's language settings, and merged into the parent's
// output afterwards (TQNewRequestAfter).
#include <cstring>

#include "core/nls/nlsfuncs.h"
#include "core/nls/nlslib.h"
#include "tqagent.h"
#include "tqcontext.h"
#include "tqctxsvc.h"
#include "tqqueue.h"
#include "tqvallist.h"

namespace {

// The in argument of a child request: a new list when international and
// none is given (`made` holds it until the caller is done), and the
// thread's language settings copied into it when it is a value list.
ITQObject* child_input(ITQObject* in, TQComPtr<ITQValList>& made) {
  made.reset();
  if (!TQIsInternational()) return in;
  if (in == nullptr) {
    made.reset(TQCreateValList());
    in = made.get();
  }
  if (in == nullptr) return nullptr;
  TQComPtr<ITQValList> list;
  if (TQAs(in, list) != TQ_S_OK) list.reset();
  TQComPtr<ITQNLSEnvironment> env(list ? TQGetThreadNLSEnvironment() : nullptr);
  if (env) {
    char text[128];
    if (env->GetOperatingLocale(text, sizeof text) == TQ_S_OK) {
      text[sizeof text - 1] = '\0';
      TQSetValListString(list.get(), TQAPP_LOCALE, text);
    }
    if (env->GetOperatingCharset(text, sizeof text) == TQ_S_OK) {
      text[sizeof text - 1] = '\0';
      TQSetValListString(list.get(), TQAPP_CHARSET, text);
    }
    TQSetValListInt(list.get(), TQAPP_CHARSET_OVERRIDABLE, env->GetOperatingCharsetOverridableFlag());
  }
  return in;
}

// The output-state bits kept in a list (type 3), else 0.
TQLONG state_of(ITQValList* list) {
  tagTQVAL v{};
  if (list->GetValByRef(TQAPP_STATE, &v) != TQ_S_OK || (v.vt & TQVT_TYPEMASK) != TQVT_I4) return 0;
  return v.lVal;
}

// The order a new-request service handed out, as ITQOrder.
TQSTATUS hand_order(TQSTATUS st, const TQComPtr<ITQObject>& obj, ITQOrder** order) {
  if (st == TQ_S_OK && obj) st = TQAs(obj.get(), order);
  return st;
}

}  // namespace

TQSTATUS TQAgent::NewRequest(const char* name, ITQObject* in, ITQObject* out, TQULONG host, TQULONG port,
                             TQULONG flags) {
  TQComPtr<ITQValList> made;
  in = child_input(in, made);
  // A child that runs on this request's own input list keeps its output
  // state there.  What it streamed on the shared stream is this request's
  // too, but its result is its own: this request has given none.
  TQAgentRequest& r = Current();
  TQComPtr<ITQValList> shared;
  if (in != nullptr && TQAs(in, shared) == TQ_S_OK && shared.get() != r.input) shared.reset();
  const TQLONG before = shared ? state_of(shared.get()) : 0;
  TQSTATUS st = TQContextNewRequest(r.context, name, in, out, host, port, flags);
  if (shared) {
    const TQLONG now = state_of(shared.get());
    if ((now & TQAPP_STATE_RESULT_GIVEN) != 0 && (before & TQAPP_STATE_RESULT_GIVEN) == 0)
      TQSetValList(shared.get(), TQAPP_STATE, TQVT_I4, TQULONG(now & ~TQAPP_STATE_RESULT_GIVEN));
    shared.reset();
  }
  if (st == TQ_S_OK && (flags & 1) == 0) (void)TQNewRequestAfter(this, in, out);
  return st;
}

TQSTATUS TQAgent::NewRequestAsync(const char* name, ITQObject* in, ITQObject* out, TQULONG host, TQULONG port,
                                  TQULONG flags, ITQOrder** order) {
  if (order == nullptr) return TQ_E_INVALIDARG;
  *order = nullptr;
  TQComPtr<ITQValList> made;
  in = child_input(in, made);
  TQComPtr<ITQObject> obj;
  TQSTATUS st = TQContextNewRequestAsync(Current().context, name, in, out, host, port, flags, obj.put());
  made.reset();
  return hand_order(st, obj, order);
}

TQSTATUS TQAgent::NewRequest(const char* name, ITQObject* in, ITQObject* out, TQULONG flags) {
  if (Current().context == nullptr) return TQ_E_FAIL;
  return NewRequest(name, in, out, TQGetMainEngineHost(), TQGetMainEnginePort(), flags);
}

TQSTATUS TQAgent::NewRequestAsync(const char* name, ITQObject* in, ITQObject* out, TQULONG flags,
                                  ITQOrder** order) {
  if (Current().context == nullptr || order == nullptr) return TQ_E_FAIL;
  return NewRequestAsync(name, in, out, TQGetMainEngineHost(), TQGetMainEnginePort(), flags, order);
}

TQSTATUS TQAgent::NewRequest(const GUID& component, TQULONG a, TQULONG b, ITQObject* steps, ITQObject* in,
                             ITQObject* out, ITQObject* reserved, TQULONG c, TQULONG d, TQULONG host, TQULONG port,
                             ITQRequestAdmin** admin, ITQContext* context) {
  if (admin == nullptr) return TQ_E_INVALIDARG;
  *admin = nullptr;
  ITQObject* ctx = context != nullptr ? static_cast<ITQObject*>(context) : Current().context;
  TQComPtr<ITQObject> obj;
  TQSTATUS st =
      TQContextCreateRequestAdmin(ctx, component, a, b, steps, in, out, reserved, c, d, host, port, obj.put());
  if (st == TQ_S_OK && obj) st = TQAs(obj.get(), admin);
  return st;
}

TQSTATUS TQNewRequestAfter(TQAgent* agent, ITQObject* in, ITQObject* out) {
  // An agent in concurrent use cannot tell whose request its fields hold.
  if (agent == nullptr || agent->ConcurrentUse() || in == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQValList> inputRef, outputRef;
  TQSTATUS st = TQAs(in, inputRef);
  if (st == TQ_S_OK) st = TQAs(out, outputRef);
  if (st != TQ_S_OK) return st;
  ITQValList* input = inputRef.get();
  ITQValList* output = outputRef.get();
  TQAgentRequest& r = agent->Current();
  if (input == r.input) {
    const TQLONG merged = TQAPP_STATE_CONTENT_TYPE | TQAPP_STATE_HEADER_ENDED | TQAPP_STATE_OUTPUT_BEGUN;
    TQLONG parent = state_of(input) | (state_of(output) & merged);
    TQSetValList(input, TQAPP_STATE, TQVT_I4, TQULONG(parent));
    tagTQVAL page{};
    if (output->GetVal(TQAPP_PAGE, &page) == TQ_S_OK) {
      if ((page.vt & TQVT_TYPEMASK) == TQVT_LPSTR && page.pstrVal != nullptr && page.pstrVal[0] != '\0') {
        (void)agent->StreamResult(page.pstrVal);
        if (output == r.output) {
          output->RemoveVal(TQAPP_PAGE);
          output->RemoveVal(TQAPP_HEADER_BLOCK);
        }
      }
      TQVALClear(&page);
    }
  }
  return TQ_S_OK;
}
