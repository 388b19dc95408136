// Context access, engine values, and the core library's start-up.
#include <pthread.h>

#include <atomic>
#include <cstring>

#include "tqcontext.h"
#include "tqeventlog.h"
#include "tqgds.h"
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
// Guarded by g_util_lock. The first InitTQUtil creates it and nothing here deletes it; its held
// pointer owns one reference to the log.
TQModule* g_util_module = nullptr;

// Reads a 4-byte number value; false when it is missing or not a number.
bool read_dword(ITQGDSKey* key, const char* name, TQULONG* out) {
  TQULONG type = 0;
  TQULONG value = 0;
  TQULONG length = sizeof value;
  if (key->GetValue(name, &type, reinterpret_cast<unsigned char*>(&value), &length) != TQ_S_OK) {
    return false;
  }
  // Both the type and the returned length must match, and *out is written after that, so the
  // caller's variable keeps its content on failure.
  if (type != TQGDS_TYPE_DWORD || length != sizeof value) return false;
  *out = value;
  return true;
}

// A store, root or key that cannot be had leaves the sizes as they were: 4096 and 8192, or what an
// earlier call read.
void read_flush_sizes(ITQContext* context) {
  ITQModuleGDS* store = nullptr;
  if (TQContextGet(context, "IID_ITQModuleGDS", &store) != TQ_S_OK || store == nullptr) return;
  ITQGDSKey* root = nullptr;
  if (store->GetLocalRoot(&root) == TQ_S_OK && root != nullptr) {
    ITQGDSKey* conn = nullptr;
    if (root->GetSubKey("SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0\\CONN", &conn) == TQ_S_OK &&
        conn != nullptr) {
      TQULONG v;
      // A stored 0 selects the default, while a missing value keeps the current size: with
      // StrmFlushSzMin 0 and no StrmFlushSzMax, a first run ends with 4096 and 8192.
      if (read_dword(conn, "StrmFlushSzMin", &v)) strmFlushSzMin = v != 0 ? v : 4096;
      if (read_dword(conn, "StrmFlushSzMax", &v)) strmFlushSzMax = v != 0 ? v : 8192;
      conn->Release();
    }
    root->Release();
  }
  store->Release();
}

// The core library's own failures go to the held event log (standard output
// without one), with the texts of the "tqutil" database.
void util_log_sink(TQULONG msgId, TQULONG eventType) {
  // TQGetUtilEventLog adds a reference, which keeps the log alive through the write even if
  // InitTQUtil swaps it out meanwhile; hence the Release below.
  ITQEventLog* log = TQGetUtilEventLog();
  TQLogMsgEL(log, TQGetUtilMsgDB(), msgId, TQLONG(eventType), 1, TQ_ARG_END);
  if (log != nullptr) log->Release();
}

}  // namespace

// The returned context carries the reference QueryInterface took, so the caller releases it. Null
// stands for a null object as well as for one without a context.
ITQContext* TQGetContext(ITQObject* obj) {
  if (obj == nullptr) return nullptr;
  ITQContext* ctx = nullptr;
  if (obj->QueryInterface(IID_ITQContext, reinterpret_cast<void**>(&ctx)) != TQ_S_OK) return nullptr;
  return ctx;
}

TQSTATUS TQContextGetObject(ITQObject* obj, const char* name, const GUID& iid, void** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (obj == nullptr || name == nullptr) return TQ_E_INVALIDARG;
  ITQContext* ctx = nullptr;
  TQSTATUS st = obj->QueryInterface(IID_ITQContext, reinterpret_cast<void**>(&ctx));
  if (st != TQ_S_OK) return st;
  ITQObject* o = nullptr;
  st = ctx->GetObject(name, 0, 0, 0, &o, nullptr);
  if (st == TQ_S_OK) {
    // Success without an object becomes TQ_E_FAIL, which spares callers that case.
    if (o == nullptr) {
      st = TQ_E_FAIL;
    } else {
      // The caller's reference comes from this query; the one GetObject gave is dropped right
      // after, whatever the outcome.
      st = o->QueryInterface(iid, out);
      if (st != TQ_S_OK) *out = nullptr;
      o->Release();
    }
  }
  ctx->Release();
  return st;
}

// Finds a service by name and hands it to the client through SetObject. clientIID must name an
// interface usable as ITQObjectClient, since the pointer it yields is used as one.
TQSTATUS TQUseContext(ITQObject* client, ITQContext* context, const char* name,
                      const GUID& clientIID) {
  if (client == nullptr || context == nullptr || name == nullptr || *name == '\0') {
    return TQ_E_NOCLASS;
  }
  ITQObject* service = nullptr;
  TQSTATUS st = context->GetObject(name, 0, 0, 0, &service, nullptr);
  if (st != TQ_S_OK) return st;
  // A lookup that succeeds with nothing is no error: the client is left untouched.
  if (service == nullptr) return TQ_S_OK;
  ITQObjectClient* holder = nullptr;
  st = client->QueryInterface(clientIID, reinterpret_cast<void**>(&holder));
  if (st == TQ_S_OK && holder != nullptr) {
    (void)holder->SetObject(service);
    holder->Release();
  }
  service->Release();
  return st;
}

TQULONG TQGetMainEngineHost(void) { return MainEngineHost; }
TQULONG TQGetMainEnginePort(void) { return MainEnginePort; }
TQUSHORT TQGetMainEngineNumber(void) { return MainEngineNumber; }
TQULONG TQGetThisEngineHost(void) { return ThisEngineHost; }
TQULONG TQGetThisEnginePort(void) { return ThisEnginePort; }
TQUSHORT TQGetThisEngineNumber(void) { return ThisEngineNumber; }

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

void InitTQUtil(ITQContext* context, ITQEventLog* log) {
  if (context != nullptr) read_flush_sizes(context);
  // Runs without a context too, passing on the defaults or the sizes of an earlier call.
  TQSetStreamFlushSizes(strmFlushSzMin, strmFlushSzMax);
  if (log != nullptr) log->AddRef();
  ITQObject* old = nullptr;
  pthread_mutex_lock(&g_util_lock);
  if (g_util_module == nullptr) g_util_module = new (std::nothrow) TQModule();
  if (g_util_module != nullptr) {
    // The previous log leaves the holder under the lock but is released after the unlock: its
    // Release may run code that reports a failure, which would come back through util_log_sink and
    // wait on this same non-recursive mutex.
    old = g_util_module->held;
    g_util_module->held = log;
  } else {
    old = log;  // no holder: nothing is kept
  }
  pthread_mutex_unlock(&g_util_lock);
  if (old != nullptr) old->Release();
  // Installed last, so that a failure reported through the sink finds the new log already held.
  TQUtilSetLogSink(&util_log_sink);
}

// Returns a counted reference or null. The count is raised under the lock; otherwise InitTQUtil
// could drop the last reference between the read and the AddRef.
ITQEventLog* TQGetUtilEventLog(void) {
  ITQEventLog* log = nullptr;
  pthread_mutex_lock(&g_util_lock);
  if (g_util_module != nullptr && g_util_module->held != nullptr) {
    log = static_cast<ITQEventLog*>(g_util_module->held);
    log->AddRef();
  }
  pthread_mutex_unlock(&g_util_lock);
  return log;
}
