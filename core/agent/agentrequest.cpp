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

template <class T>
void drop(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

// The in argument of a child request: a new list when international and
// none is given (*made holds it, to be released at the end), and the
// thread's language settings copied into it when it is a value list.
ITQObject* child_input(ITQObject* in, ITQValList** made) {
  *made = nullptr;
  if (!TQIsInternational()) return in;
  if (in == nullptr) {
    *made = TQCreateValList();
    in = *made;
  }
  if (in == nullptr) return nullptr;
  ITQValList* list = nullptr;
  if (tq_query(in, &list) != TQ_S_OK) list = nullptr;
  ITQNLSEnvironment* env = list != nullptr ? TQGetThreadNLSEnvironment() : nullptr;
  if (env != nullptr) {
    char text[128];
    if (env->GetOperatingLocale(text, sizeof text) == TQ_S_OK) {
      text[sizeof text - 1] = '\0';
      TQSetValListString(list, TQAPP_LOCALE, text);
    }
    if (env->GetOperatingCharset(text, sizeof text) == TQ_S_OK) {
      text[sizeof text - 1] = '\0';
      TQSetValListString(list, TQAPP_CHARSET, text);
    }
    TQSetValListInt(list, TQAPP_CHARSET_OVERRIDABLE, env->GetOperatingCharsetOverridableFlag());
    env->Release();
  }
  drop(list);
  return in;
}

// The output-state bits kept in a list (type 3), else 0.
TQLONG state_of(ITQValList* list) {
  tagTQVAL v{};
  if (list->GetValByRef(TQAPP_STATE, &v) != TQ_S_OK || (v.vt & TQVT_TYPEMASK) != TQVT_I4) return 0;
  return v.lVal;
}

// The order a new-request service handed out, as ITQOrder.
TQSTATUS hand_order(TQSTATUS st, ITQObject* obj, ITQOrder** order) {
  if (st == TQ_S_OK && obj != nullptr) {
    ITQOrder* typed = nullptr;
    st = tq_query(obj, &typed);
    *order = typed;
  }
  drop(obj);
  return st;
}

}  // namespace

TQSTATUS TQAgent::NewRequest(const char* name, ITQObject* in, ITQObject* out, TQULONG host, TQULONG port,
                             TQULONG flags) {
  ITQValList* made = nullptr;
  in = child_input(in, &made);
  // A child that runs on this request's own input list keeps its output
  // state there.  What it streamed on the shared stream is this request's
  // too, but its result is its own: this request has given none.
  TQAgentRequest& r = Current();
  ITQValList* shared = nullptr;
  if (in != nullptr && tq_query(in, &shared) == TQ_S_OK && shared != r.input) drop(shared);
  const TQLONG before = shared != nullptr ? state_of(shared) : 0;
  TQSTATUS st = TQContextNewRequest(r.context, name, in, out, host, port, flags);
  if (shared != nullptr) {
    const TQLONG now = state_of(shared);
    if ((now & TQAPP_STATE_RESULT_GIVEN) != 0 && (before & TQAPP_STATE_RESULT_GIVEN) == 0)
      TQSetValList(shared, TQAPP_STATE, TQVT_I4, TQULONG(now & ~TQAPP_STATE_RESULT_GIVEN));
    drop(shared);
  }
  if (st == TQ_S_OK && (flags & 1) == 0) (void)TQNewRequestAfter(this, in, out);
  drop(made);
  return st;
}

TQSTATUS TQAgent::NewRequestAsync(const char* name, ITQObject* in, ITQObject* out, TQULONG host, TQULONG port,
                                  TQULONG flags, ITQOrder** order) {
  if (order == nullptr) return TQ_E_INVALIDARG;
  *order = nullptr;
  ITQValList* made = nullptr;
  in = child_input(in, &made);
  ITQObject* obj = nullptr;
  TQSTATUS st = TQContextNewRequestAsync(Current().context, name, in, out, host, port, flags, &obj);
  drop(made);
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
  ITQObject* obj = nullptr;
  TQSTATUS st = TQContextCreateRequestAdmin(ctx, component, a, b, steps, in, out, reserved, c, d, host, port, &obj);
  if (st == TQ_S_OK && obj != nullptr) {
    ITQRequestAdmin* typed = nullptr;
    st = tq_query(obj, &typed);
    *admin = typed;
  }
  drop(obj);
  return st;
}

TQSTATUS TQNewRequestAfter(TQAgent* agent, ITQObject* in, ITQObject* out) {
  // An agent in concurrent use cannot tell whose request its fields hold.
  if (agent == nullptr || agent->ConcurrentUse() || in == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  ITQValList* input = nullptr;
  ITQValList* output = nullptr;
  TQSTATUS st = tq_query(in, &input);
  if (st == TQ_S_OK) st = tq_query(out, &output);
  if (st != TQ_S_OK) {
    drop(input);
    drop(output);
    return st;
  }
  TQAgentRequest& r = agent->Current();
  if (input == r.input) {
    const TQLONG merged =
        TQAPP_STATE_CONTENT_TYPE | TQAPP_STATE_HEADER_ENDED | TQAPP_STATE_OUTPUT_BEGUN;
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
  drop(input);
  drop(output);
  return TQ_S_OK;
}
