// TQAgent: construction, QueryInterface, configuration, the output stream
// and the request cycle (ExecuteBefore, Execute, ExecuteAfter).
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "core/nls/nlsfuncs.h"
#include "core/nls/nlslib.h"
#include "tqagent.h"
#include "tqengine.h"
#include "tqlockguard.h"
#include "tqmutex.h"
#include "tqstickycookie.h"
#include "tqstream.h"
#include "tqvallist.h"

namespace {

// The slots of a request record are plain pointers, each owning one
// reference: derived agents read them as such.  Every change of a slot goes
// through these two helpers, which hand the old reference to a TQComPtr.

// Empties a slot, releasing what it held.
template <class T>
void drop(T*& p) {
  TQComPtr<T> gone(std::exchange(p, nullptr));
}

// Stores `value` (whose reference the slot takes over) in `slot` under the
// lock and hands back the old occupant, released when the caller lets it go
// outside the lock.
template <class T>
TQComPtr<T> exchange(T*& slot, T* value, pthread_mutex_t* lock) {
  return TQComPtr<T>(static_cast<T*>(TQSYNC_SET(reinterpret_cast<void**>(&slot), value, lock)));
}

// obj queried for I, or empty (also for a null obj).
template <class I>
TQComPtr<I> query(ITQObject* obj) {
  TQComPtr<I> out;
  if (obj != nullptr && TQAs(obj, out) != TQ_S_OK) out.reset();
  return out;
}

char* copy_text(const char* text) {
  if (text == nullptr) return nullptr;
  std::size_t n = std::strlen(text) + 1;
  char* c = new (std::nothrow) char[n];
  if (c != nullptr) std::memcpy(c, text, n);
  return c;
}

// Reads a string value into `buffer` cut at its first ';'.
TQSTATUS read_cut(ITQValList* list, const char* key, char* buffer, TQULONG size) {
  TQSTATUS st = list->GetValString(key, buffer, size);
  if (st == TQ_S_OK) {
    if (char* semi = std::strchr(buffer, ';')) *semi = '\0';
  }
  return st;
}

}  // namespace

TQAgent::TQAgent() {
  pthread_cond_init(&ownFree_, nullptr);
  visibility_ = new (std::nothrow) TQAgentVisibility();
}

TQAgent::~TQAgent() {
  while (records_ != nullptr) {
    TQAgentRequest* r = records_;
    records_ = r->next;
    drop(r->input);
    drop(r->output);
    drop(r->stream);
    drop(r->context);
    drop(r->request);
    delete r;
  }
  drop(own_.input);
  drop(own_.output);
  drop(own_.context);
  drop(own_.request);
  drop(own_.stream);
  delete[] stickyName_;
  stickyName_ = nullptr;
  TQAgent::ClearSessVariables();
  if (visibility_ != nullptr) {
    drop(visibility_->held);
    delete visibility_;
    visibility_ = nullptr;
  }
  pthread_cond_destroy(&ownFree_);
}

TQAppLogic::~TQAppLogic() = default;

TQAgentRequest& TQAgent::Current() {
  if (recordCount_.load(std::memory_order_acquire) != 0) {
    const pthread_t self = pthread_self();
    TQAgentRequest* found = nullptr;
    {
      TQLockGuard hold(slotLock_);
      for (TQAgentRequest* r = records_; r != nullptr && found == nullptr; r = r->next) {
        if (pthread_equal(r->thread, self)) found = r;
      }
    }
    if (found != nullptr) return *found;
  }
  return own_;
}

// ---------------------------------------------------------------------------
// Configuration.

TQSTATUS TQAgent::SetAppLogicConfig(const char* name, const char* value) {
  if (name == nullptr) return TQ_S_OK;
  if (std::strcmp(name, "sticky_cookie_name") == 0) {
    char* copy = copy_text(value);
    char* old;
    {
      TQLockGuard hold(slotLock_);
      old = std::exchange(stickyName_, copy);
    }
    delete[] old;
  } else if (std::strcmp(name, "client_type") == 0) {
    TQULONG mode = TQAPP_CLIENT_NONE;
    if (value != nullptr && std::strcmp(value, "http") == 0) mode = TQAPP_CLIENT_HTTP;
    if (value != nullptr && std::strcmp(value, "ocl") == 0) mode = TQAPP_CLIENT_OCL;
    SetClientMode(mode);
  } else if (std::strcmp(name, "concurrent_use") == 0) {
    concurrent_.store(value != nullptr && value[0] == 't', std::memory_order_relaxed);
  }
  return TQ_S_OK;
}

TQSTATUS TQAgent::GetAppLogicConfig(const char*, char* buffer, TQULONG size) {
  if (buffer != nullptr && size != 0) buffer[0] = '\0';
  return TQ_E_FAIL;
}

// ---------------------------------------------------------------------------
// The output stream.

TQSTATUS TQAgent::SetAppLogicStream(TQULONG kind, ITQStream* stream) {
  if (kind != 0) return TQ_E_FAIL;
  TQAgentRequest& r = Current();
  (void)exchange(r.stream, TQComPtr<ITQStream>::share(stream).detach(), slotLock_.native_handle());
  if (r.input != nullptr) {
    tagTQVAL v{};
    v.vt = TQVT_UNKNOWN;
    v.punkVal = stream;
    r.input->SetVal(TQAPP_STREAM, &v);
  }
  return TQ_S_OK;
}

TQSTATUS TQAgent::GetAppLogicStream(TQULONG kind, ITQStream** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (kind != 0) return TQ_E_FAIL;
  *out = TQComPtr<ITQStream>::share(Current().stream).detach();  // the caller's reference
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// The request cycle.

TQSTATUS TQAgent::Execute(TQULONG a1, ITQObject* in, ITQObject* out, ITQObject* held, TQULONG a5, TQULONG a6,
                          TQULONG a7, ITQObject* context, ITQObject* request) {
  (void)ExecuteBefore(a1, in, out, held, a5, a6, a7, context, request);
  TQAgentRequest& r = Current();
  TQSTATUS st = Execute(a1, r.input, r.output, r.context);
  return ExecuteAfter(a1, in, out, held, a5, a6, a7, context, request, st);
}

TQSTATUS TQAgent::Execute(TQULONG, ITQObject*, ITQObject*, ITQContext*) { return Execute(); }

TQSTATUS TQAgent::Execute() { return Result(nullptr, nullptr); }

TQSTATUS TQAgent::ExecuteBefore(TQULONG a1, ITQObject* in, ITQObject* out, ITQObject* held, TQULONG a5, TQULONG,
                                TQULONG, ITQObject* context, ITQObject* request) {
  // A request of an agent in concurrent use gets a record of its own.
  // Otherwise requests take the agent's own record one at a time; one that
  // enters again on the thread holding it (a child request run in place)
  // gets a record of its own rather than waiting for itself.
  TQAgentRequest* record = &own_;
  bool separate = ConcurrentUse();
  if (!separate) {
    const pthread_t self = pthread_self();
    TQLockGuard hold(slotLock_);
    if (ownBusy_ && pthread_equal(ownThread_, self)) {
      separate = true;
    } else {
      while (ownBusy_) pthread_cond_wait(&ownFree_, slotLock_.native_handle());
      ownBusy_ = true;
      ownThread_ = self;
    }
  }
  if (separate) {
    auto* mine = new (std::nothrow) TQAgentRequest();
    if (mine == nullptr) return TQ_E_OUTOFMEMORY;
    mine->thread = pthread_self();
    {
      TQLockGuard hold(slotLock_);
      mine->next = records_;
      records_ = mine;
      recordCount_.fetch_add(1, std::memory_order_release);
    }
    record = mine;
  }
  TQAgentRequest& r = *record;
  BeginRequestSecurity();
  r.arg1 = a1;
  r.arg5 = a5;

  {
    // The new occupants are made ready first and every slot changes in one
    // hold of the lock; the old occupants are released when this block
    // ends, outside it.
    TQComPtr<ITQContext> ctx = query<ITQContext>(context);
    TQComPtr<ITQObject> keep = TQComPtr<ITQObject>::share(held);
    TQComPtr<ITQContext> ownCtx = record != &own_ ? ctx : TQComPtr<ITQContext>();
    TQComPtr<ITQValList> newIn = query<ITQValList>(in);
    TQComPtr<ITQValList> newOut = query<ITQValList>(out);
    TQComPtr<ITQRequest> newReq = query<ITQRequest>(request);
    // The stream the input list names, if any, is the request's stream.
    TQComPtr<ITQStream> newStream;
    if (newIn) {
      tagTQVAL v{};  // borrowed from the list, which holds it meanwhile
      if (newIn->GetValByRef(TQAPP_STREAM, &v) == TQ_S_OK && (v.vt & TQVT_TYPEMASK) == TQVT_UNKNOWN &&
          v.punkVal != nullptr) {
        newStream = query<ITQStream>(v.punkVal);
      }
    }
    TQComPtr<ITQValList> oldIn, oldOut;
    TQComPtr<ITQContext> oldCtx, oldOwnCtx;
    TQComPtr<ITQRequest> oldReq;
    TQComPtr<ITQStream> oldStream;
    TQComPtr<ITQObject> oldHeld;
    TQLockGuard hold(slotLock_);  // given back before the old occupants go
    oldIn.reset(std::exchange(r.input, newIn.detach()));
    oldOut.reset(std::exchange(r.output, newOut.detach()));
    oldCtx.reset(std::exchange(r.context, ctx.detach()));
    oldReq.reset(std::exchange(r.request, newReq.detach()));
    oldStream.reset(std::exchange(r.stream, newStream.detach()));
    if (visibility_ != nullptr) oldHeld.reset(std::exchange(visibility_->held, keep.detach()));
    // The agent keeps the context of its latest request.
    if (record != &own_) oldOwnCtx.reset(std::exchange(own_.context, ownCtx.detach()));
  }

  TQSTATUS st = StickyCookie(r);

  if (r.input != nullptr) {
    char type[32];
    if (r.input->GetValString(TQAPP_CLIENT_TYPE, type, sizeof type) == TQ_S_OK)
      SetAppLogicConfig("client_type", type);
  }

  PrepareLanguage(r, st);
  return st;
}

TQSTATUS TQAgent::StickyCookie(TQAgentRequest& r) {
  if (r.input == nullptr) return TQ_S_OK;
  TQSTATUS st = r.input->GetValByRef(TQAPP_STICKY, nullptr);
  if (st != TQ_S_OK) return st;
  char* name = nullptr;
  {
    TQLockGuard hold(slotLock_);
    name = copy_text(stickyName_ != nullptr ? stickyName_ : TQAPP_STICKY_DEFAULT);
  }
  if (name == nullptr) return TQ_E_OUTOFMEMORY;
  if (r.input->GetValByRef(name, nullptr) == TQ_S_OK) {  // the request carries it already
    delete[] name;
    return TQ_S_OK;
  }
  TQLONG host = 0, port = 0, engine = 0;
  st = r.input->GetValInt(TQAPP_HOST, &host);
  if (st == TQ_S_OK) st = r.input->GetValInt(TQAPP_PORT, &port);
  if (st == TQ_S_OK) st = r.input->GetValInt(TQAPP_ENGINE, &engine);
  if (st == TQ_S_OK) {
    char value[17];
    std::snprintf(value, sizeof value, "%08x%04x%04x", unsigned(TQULONG(host) ^ TQ_STICKY_HOST_KEY),
                  unsigned((TQULONG(port) ^ TQ_STICKY_PORT_KEY) & 0xFFFFu),
                  unsigned((TQULONG(engine) ^ TQ_STICKY_ENGINE_KEY) & 0xFFFFu));
    (void)SetVariable(nullptr, name, value, 0, nullptr, nullptr, 0);
  }
  delete[] name;
  return st;
}

void TQAgent::PrepareLanguage(TQAgentRequest& r, TQSTATUS& st) {
  if (!TQIsInternational()) return;
  TQComPtr<ITQNLSEnvironment> env(TQGetThreadNLSEnvironment());
  if (!env && r.context != nullptr) {
    env.reset(TQCreateNLSEnvironment(r.context));
    if (env) (void)TQSetThreadNLSEnvironment(env.get());
  }
  if (!env) return;
  ITQValList* in = r.input;
  if (r.request != nullptr) {
    char name[200] = {};
    bool named = false;
    if (in != nullptr && in->GetValString("appName", name, 99) == TQ_S_OK) {
      named = true;
      if (std::strcmp(name, "System") == 0) {
        char app[99];
        char page[199];
        if (in->GetValString("tq_appname", app, sizeof app) == TQ_S_OK) {
          std::memcpy(name, app, sizeof app);
        } else if (in->GetValString("JSP", page, sizeof page) == TQ_S_OK) {
          if (const char* slash = std::strchr(page, '/')) {
            std::size_t n = std::size_t(slash - page);
            if (n > 98) n = 98;
            std::memcpy(name, page, n);
            name[n] = '\0';
          }
        }
      }
    } else {
      st = GetAppName(nullptr, name, 99);
      named = st == TQ_S_OK;
    }
    if (named) (void)env->InitNLSPreferencesForApp(name);
    if (in != nullptr) {
      char accept[512];
      if (in->GetValString("HTTP_ACCEPT_LANGUAGE", accept, sizeof accept) == TQ_S_OK)
        (void)env->SetAcceptLanguagePreference(accept);
      st = in->GetValString("HTTP_ACCEPT_CHARSET", accept, sizeof accept);
      if (st == TQ_S_OK) (void)env->SetAcceptCharsetPreference(accept);
    }
  }
  if (in != nullptr) {
    char text[128];
    if (read_cut(in, TQAPP_LOCALE, text, sizeof text) == TQ_S_OK) (void)env->SetOperatingLocale(text);
    if (read_cut(in, TQAPP_CHARSET, text, sizeof text) == TQ_S_OK) (void)env->SetOperatingCharset(text);
    TQLONG overridable = 0;
    if (in->GetValInt(TQAPP_CHARSET_OVERRIDABLE, &overridable) == TQ_S_OK)
      (void)env->SetOperatingCharsetOverridableFlag(overridable != 0 ? 1 : 0);
  }
}

TQSTATUS TQAgent::ExecuteAfter(TQULONG, ITQObject*, ITQObject*, ITQObject*, TQULONG, TQULONG, TQULONG, ITQObject*,
                               ITQObject*, TQSTATUS status) {
  TQAgentRequest& r = Current();
  if (r.output != nullptr) {
    // A failure, the component's or one recorded in "TQ_res" on the way
    // (TQReqError), is never turned into success.
    if (status != TQ_S_OK) {
      TQSetValList(r.output, TQAPP_RESULT, TQVT_ERROR, status);
    } else if (r.output->GetValByRef(TQAPP_RESULT, nullptr) != TQ_S_OK) {
      TQSetValList(r.output, TQAPP_RESULT, TQVT_ERROR, 0);
    }
    tagTQVAL v{};
    if (r.input != nullptr && r.input != r.output) {
      // Borrowed from the input list, which stays as it is while the output
      // list takes its copy.
      if (r.input->GetValByRef(TQAPP_STATE, &v) == TQ_S_OK) r.output->SetVal(TQAPP_STATE, &v);
    } else if (r.input != nullptr && r.input->GetVal(TQAPP_STATE, &v) == TQ_S_OK) {
      r.output->SetVal(TQAPP_STATE, &v);
      TQVALClear(&v);
    }
  }
  // A reply stream that sends what it holds with the request's result, at
  // once on this thread, needs no flush here: the page and the reply's end
  // then leave the engine together.
  if (r.stream != nullptr && !TQStreamEndsWithResult(r.stream)) r.stream->Flush();
  EndRequestSecurity();
  {
    // Every slot is emptied (in one hold of the lock) before any of the old
    // occupants is released.
    TQComPtr<ITQRequest> oldReq;
    TQComPtr<ITQStream> oldStream;
    TQComPtr<ITQValList> oldOut, oldIn;
    TQLockGuard hold(slotLock_);  // given back before the old occupants go
    oldReq.reset(std::exchange(r.request, nullptr));
    oldStream.reset(std::exchange(r.stream, nullptr));
    oldOut.reset(std::exchange(r.output, nullptr));
    oldIn.reset(std::exchange(r.input, nullptr));
  }
  if (TQIsInternational()) {
    if (TQComPtr<ITQNLSEnvironment> env{TQGetThreadNLSEnvironment()}) (void)env->ResetNLSEnvironment();
  }
  if (&r == &own_) {
    // The next request waiting for the agent may enter.
    TQLockGuard hold(slotLock_);
    if (ownBusy_ && pthread_equal(ownThread_, pthread_self())) {
      ownBusy_ = false;
      pthread_cond_signal(&ownFree_);
    }
  } else {
    {
      TQLockGuard hold(slotLock_);
      for (TQAgentRequest** p = &records_; *p != nullptr; p = &(*p)->next) {
        if (*p == &r) {
          *p = r.next;
          recordCount_.fetch_sub(1, std::memory_order_release);
          break;
        }
      }
    }
    drop(r.context);
    delete &r;
  }
  return status;
}
