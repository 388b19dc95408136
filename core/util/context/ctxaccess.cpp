// Context access, engine values, and the core library's start-up.
#include <pthread.h>

#include <atomic>
#include <cstring>

#include "tqcontext.h"
#include "tqeventlog.h"
#include "tqgds.h"
#include "tqlockguard.h"
#include "tqmodhost.h"
#include "tqmsg.h"
#include "tqstrmflush.h"
#include "tqutillog.h"

namespace {

// Process-wide engine values, set once by the context bootstrap.
std::atomic<TQUSHORT> MainEngineNumber{0};
std::atomic<TQULONG> MainEngineHost{0};
std::atomic<TQULONG> MainEnginePort{0};
std::atomic<TQUSHORT> ThisEngineNumber{0};
std::atomic<TQULONG> ThisEngineHost{0};
std::atomic<TQULONG> ThisEnginePort{0};

// Stream buffer flush sizes.
std::atomic<TQULONG> strmFlushSzMin{4096};
std::atomic<TQULONG> strmFlushSzMax{8192};

// The core library's holder of the event log it reports to.
pthread_mutex_t g_util_lock = PTHREAD_MUTEX_INITIALIZER;
// Created by the first InitTQUtil() call and then kept; g_util_lock guards both the pointer and
// its held field.
TQModule* g_util_module = nullptr;

// Reads a 4-byte number value; false when it is missing or not a number.
bool read_dword(ITQGDSKey* key, const char* name, TQULONG* out) {
  TQULONG type = 0;
  TQULONG value = 0;
  // Passes the room available in and receives the size of the value, which is why it is checked
  // again afterwards.
  TQULONG length = sizeof value;
  if (key->GetValue(name, &type, reinterpret_cast<unsigned char*>(&value), &length) != TQ_S_OK) {
    return false;
  }
  if (type != TQGDS_TYPE_DWORD || length != sizeof value) return false;
  *out = value;
  return true;
}

// Every step that fails returns quietly, leaving the sizes as they were; a missing store or key is
// not an error.
void read_flush_sizes(ITQContext* context) {
  TQComPtr<ITQModuleGDS> store;
  if (TQContextGet(context, "IID_ITQModuleGDS", store.put()) != TQ_S_OK || !store) return;
  TQComPtr<ITQGDSKey> root;
  if (store->GetLocalRoot(root.put()) != TQ_S_OK || !root) return;
  TQComPtr<ITQGDSKey> conn;
  if (root->GetSubKey("SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0\\CONN", conn.put()) != TQ_S_OK || !conn)
    return;
  TQULONG v;
  // A stored 0 selects the default of 4096, whereas a missing or mistyped value leaves the current
  // size alone.
  if (read_dword(conn.get(), "StrmFlushSzMin", &v)) strmFlushSzMin = v != 0 ? v : 4096;
  if (read_dword(conn.get(), "StrmFlushSzMax", &v)) strmFlushSzMax = v != 0 ? v : 8192;
}

// The core library's own failures go to the held event log (standard output
// without one), with the texts of the "tqutil" database.
void util_log_sink(TQULONG msgId, TQULONG eventType) {
  // log takes over the reference that TQGetUtilEventLog() hands out and drops it on return.
  TQComPtr<ITQEventLog> log(TQGetUtilEventLog());
  TQLogMsgEL(log.get(), TQGetUtilMsgDB(), msgId, TQLONG(eventType), 1, TQ_ARG_END);
}

}  // namespace

ITQContext* TQGetContext(ITQObject* obj) {
  if (obj == nullptr) return nullptr;
  ITQContext* ctx = nullptr;
  if (TQAs(obj, &ctx) != TQ_S_OK) return nullptr;
  return ctx;
}

TQSTATUS TQContextGetObject(ITQObject* obj, const char* name, const GUID& iid, void** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (obj == nullptr || name == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQContext> ctx;
  // *out has been nulled by now, so each failure from here on leaves the caller with a null
  // pointer.
  TQSTATUS st = TQAs(obj, ctx);
  if (st != TQ_S_OK) return st;
  TQComPtr<ITQObject> o;
  st = ctx->GetObject(name, 0, 0, 0, o.put(), nullptr);
  if (st != TQ_S_OK) return st;
  if (!o) return TQ_E_FAIL;
  // o is released on return, so the caller's pointer has to stand on the reference obtained here.
  st = TQAs(o.get(), iid, out);
  if (st != TQ_S_OK) *out = nullptr;
  return st;
}

// Looks up the service called name and hands it to client through its clientIID interface.
TQSTATUS TQUseContext(ITQObject* client, ITQContext* context, const char* name, const GUID& clientIID) {
  if (client == nullptr || context == nullptr || name == nullptr || *name == '\0') {
    return TQ_E_NOCLASS;
  }
  TQComPtr<ITQObject> service;
  TQSTATUS st = context->GetObject(name, 0, 0, 0, service.put(), nullptr);
  if (st != TQ_S_OK) return st;
  // A lookup that succeeds without an object is not a failure: the client is simply not given a
  // service.
  if (!service) return TQ_S_OK;
  TQComPtr<ITQObjectClient> holder;
  st = TQAs(client, clientIID, holder);
  // The result of SetObject is dropped on purpose; the status reports only the lookup and the
  // interface query.
  if (st == TQ_S_OK && holder) (void)holder->SetObject(service.get());
  return st;
}

TQULONG TQGetMainEngineHost(void) { return MainEngineHost; }
TQULONG TQGetMainEnginePort(void) { return MainEnginePort; }
TQUSHORT TQGetMainEngineNumber(void) { return MainEngineNumber; }
TQULONG TQGetThisEngineHost(void) { return ThisEngineHost; }
TQULONG TQGetThisEnginePort(void) { return ThisEnginePort; }
TQUSHORT TQGetThisEngineNumber(void) { return ThisEngineNumber; }

// The six stores are atomic one by one, not as a group, so a reader running at the same moment may
// see old and new values together.
void TQSetEngineValues(TQUSHORT mainNumber, TQULONG mainHost, TQULONG mainPort, TQUSHORT thisNumber,
                       TQULONG thisHost, TQULONG thisPort) {
  MainEngineNumber = mainNumber;
  MainEngineHost = mainHost;
  MainEnginePort = mainPort;
  ThisEngineNumber = thisNumber;
  ThisEngineHost = thisHost;
  ThisEnginePort = thisPort;
}

TQULONG TQGetStrmFlushSzMin(void) { return strmFlushSzMin; }
TQULONG TQGetStrmFlushSzMax(void) { return strmFlushSzMax; }

// Reads the sizes before passing them to the streams, and installs the sink last, once the log it
// will ask for is in place. With a null context the current sizes are used.
void InitTQUtil(ITQContext* context, ITQEventLog* log) {
  if (context != nullptr) read_flush_sizes(context);
  TQSetStreamFlushSizes(strmFlushSzMin, strmFlushSzMax);
  // Takes a reference of its own, so the caller keeps the one it has.
  TQComPtr<ITQObject> keep = TQComPtr<ITQObject>::share(log);
  // Declared ahead of the locked block so that it outlives the guard. Releasing a log can run its
  // destructor, and if that logged through the sink it would need g_util_lock, which does not
  // nest.
  TQComPtr<ITQObject> old;  // released outside the lock
  {
    TQLockGuard hold(g_util_lock);
    if (g_util_module == nullptr) g_util_module = new (std::nothrow) TQModule();
    // If the holder could not be allocated, keep still owns the reference and releases it at the
    // end.
    if (g_util_module != nullptr) {
      // The holder's field owns what it holds (its destructor releases it).
      old.reset(g_util_module->held);
      g_util_module->held = keep.detach();
    }
  }
  TQUtilSetLogSink(&util_log_sink);
}

ITQEventLog* TQGetUtilEventLog(void) {
  TQComPtr<ITQEventLog> log;
  {
    TQLockGuard hold(g_util_lock);
    // The cast back is valid only because InitTQUtil() stores nothing but event logs in held. The
    // reference is taken under the lock, so a concurrent InitTQUtil() cannot release the log in
    // between.
    if (g_util_module != nullptr)
      log = TQComPtr<ITQEventLog>::share(static_cast<ITQEventLog*>(g_util_module->held));
  }
  return log.detach();  // the caller owns it
}
