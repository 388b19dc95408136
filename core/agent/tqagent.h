// TQAgent: the base class of every application-logic component, and
// TQAppLogic, the concrete class the Java logic bridge creates.
//
// The engine runs a component through ITQExec::Execute (nine arguments):
// ExecuteBefore takes the request's value lists, stream, request object and
// context and prepares the thread's language environment; the component's
// own Execute (either form) answers the request with header lines, body text
// and cookies, or with a result left in the output list; ExecuteAfter
// records the status in "TQ_res", flushes the stream and lets go of the
// request.  The value names and the output-state bits are in tqapplogic.h.
//
// Operations are grouped by what they serve: the request cycle, streaming
// and cookies (agentresult.cpp), child requests (agentrequest.cpp), result
// cache requests (agentcache.cpp), sessions (agentsession.cpp) and security,
// templates and engine services (agentsecurity.cpp).
//
// A component overriding one form of an overloaded operation adds `using
// TQAgent::<name>;` to keep the other forms visible.
//
// One request at a time is the rule: a second request entering an agent not
// in concurrent use waits in ExecuteBefore until the first has passed
// ExecuteAfter (a request that enters again on its own thread, through a
// child request, gets a record of its own).  With the configuration value
// "concurrent_use" set, several requests may run in one agent at once: each
// then gets a request record of its own for its thread (lists, stream,
// request, context and security state), so that they never share them.
#pragma once

#include <pthread.h>

#include <atomic>

#include "agentsec.h"
#include "tqapplogic.h"
#include "tqadmin.h"
#include "tqobject.h"
#include "tqplainmutex.h"

struct ITQContext;
struct ITQRequest;
struct ITQRequestAdmin;
struct ITQSession;
class TQAgent;

// The exported after-step of a child request: merges the child's output
// state and page into the parent agent's request (see TQAgent::NewRequest).
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQNewRequestAfter(TQAgent* agent, ITQObject* in, ITQObject* out);

// The cookie visibility record of an agent: the held object.  The session
// cookie's domain, path and secure flag are kept per request (TQAgentSecState).
struct TQAgentVisibility {
  ITQObject* held = nullptr;  // the third object argument of ExecuteBefore, with a reference
};

// What one request uses inside an agent.  The agent's own record serves
// every request unless "concurrent_use" is set; then each request gets one
// for its calling thread from ExecuteBefore to ExecuteAfter.
struct TQAgentRequest {
  ITQValList* input = nullptr;    // owned reference
  ITQValList* output = nullptr;   // owned reference
  ITQStream* stream = nullptr;    // owned reference
  ITQContext* context = nullptr;  // owned reference; the agent's own record keeps it after the request
  ITQRequest* request = nullptr;  // owned reference
  TQULONG arg1 = 0;               // first argument of ExecuteBefore; kept for derived classes
  TQULONG arg5 = 0;               // fifth argument of ExecuteBefore; kept for derived classes
  TQAgentSecState security;       // this request's security state
  pthread_t thread{};             // the calling thread (records of concurrent requests)
  TQAgentRequest* next = nullptr;
};

// IUnknown, ITQObject and ITQExec give the ITQExec part, ITQAppLogic its own
// part.
class TQ_EXPORT TQAgent : public TQObjectImpl<TQQI_STANDARD, ITQExec, ITQAppLogic> {
 public:
  TQAgent();
  TQAgent(const TQAgent&) = delete;
  TQAgent& operator=(const TQAgent&) = delete;

  TQSTATUS SetAppLogicConfig(const char* name, const char* value) override;
  TQSTATUS GetAppLogicConfig(const char* name, char* buffer, TQULONG size) override;

  // ---- Request cycle -------------------------------------------------------
  TQSTATUS Execute(TQULONG a1, ITQObject* in, ITQObject* out, ITQObject* held, TQULONG a5, TQULONG a6, TQULONG a7,
                   ITQObject* context, ITQObject* request) override;
  TQSTATUS ExecuteBefore(TQULONG a1, ITQObject* in, ITQObject* out, ITQObject* held, TQULONG a5, TQULONG a6,
                         TQULONG a7, ITQObject* context, ITQObject* request) override;
  TQSTATUS ExecuteAfter(TQULONG a1, ITQObject* in, ITQObject* out, ITQObject* held, TQULONG a5, TQULONG a6,
                        TQULONG a7, ITQObject* context, ITQObject* request, TQSTATUS status) override;
  // The component's own work; the defaults end in Result(null, null).
  virtual TQSTATUS Execute(TQULONG a1, ITQObject* in, ITQObject* out, ITQContext* context);
  virtual TQSTATUS Execute();

  // ---- Child requests (agentrequest.cpp) ------------------------------------
  // A request admin of the engine's request manager for the component class.
  virtual TQSTATUS NewRequest(const GUID& component, TQULONG a, TQULONG b, ITQObject* steps, ITQObject* in,
                              ITQObject* out, ITQObject* reserved, TQULONG c, TQULONG d, TQULONG host,
                              TQULONG port, ITQRequestAdmin** admin, ITQContext* context);
  TQSTATUS NewRequest(const char* name, ITQObject* in, ITQObject* out, TQULONG host, TQULONG port,
                      TQULONG flags) override;
  TQSTATUS NewRequestAsync(const char* name, ITQObject* in, ITQObject* out, TQULONG host, TQULONG port,
                           TQULONG flags, ITQOrder** order) override;
  // The same on the main engine.
  virtual TQSTATUS NewRequest(const char* name, ITQObject* in, ITQObject* out, TQULONG flags);
  virtual TQSTATUS NewRequestAsync(const char* name, ITQObject* in, ITQObject* out, TQULONG flags,
                                   ITQOrder** order);

  // ---- Streaming, results and cookies (agentresult.cpp) ---------------------
  virtual TQSTATUS HTTPStreamResultHeader(const char* line);
  virtual TQSTATUS HTTPStreamResult(const char* text);
  virtual TQSTATUS HTTPStreamResult(const unsigned char* bytes, TQULONG offset, TQULONG length);
  TQSTATUS StreamResultHeader(const char* line) override;
  TQSTATUS StreamResult(const char* text) override;
  TQSTATUS StreamResultBinary(const unsigned char* bytes, TQULONG offset, TQULONG length) override;
  virtual TQSTATUS HTTPAgentResult(const char* text);
  virtual TQSTATUS HTTPAgentResult(ITQValList* list, const char* text);
  TQSTATUS Result(ITQValList* list, const char* text) override;
  virtual TQSTATUS Result(const char* text);
  virtual TQSTATUS SetAgentVariable(const char* name, const char* value);
  virtual TQSTATUS SetAgentVariable(const char* name, const char* value, TQULONG expires, const char* path,
                                    const char* domain, char secure);
  virtual TQSTATUS SetAgentVariable(ITQValList* list, const char* name, const char* value, TQULONG expires,
                                    const char* path, const char* domain, char secure);
  virtual TQSTATUS SetVariable(const char* name, const char* value);
  virtual TQSTATUS SetVariable(const char* name, const char* value, TQULONG expires, const char* path,
                               const char* domain, char secure);
  TQSTATUS SetVariable(ITQValList* list, const char* name, const char* value, TQULONG expires, const char* path,
                       const char* domain, char secure) override;

  // ---- Result cache requests (agentcache.cpp) --------------------------------
  virtual TQSTATUS SetAgentCacheCriteria(TQULONG timeout, TQULONG size, const char* criteria);
  virtual TQSTATUS SetAgentCacheCriteria(ITQValList* list, TQULONG timeout, TQULONG size, const char* criteria);
  TQSTATUS SetCacheCriteria(TQULONG timeout, TQULONG size, const char* criteria) override;
  virtual char IsAgentCached();
  virtual char IsAgentCached(ITQValList* list);
  char IsCached() override;
  virtual TQSTATUS SkipAgentCache();
  virtual TQSTATUS SkipAgentCache(ITQValList* list);
  TQSTATUS SkipCache() override;
  TQSTATUS DeleteCache(const char* component) override;
  TQSTATUS RemoveCachedResult(const char* component, ITQValList* criteria) override;
  TQSTATUS RemoveAllCachedResults(const char* component) override;

  // ---- Log, templates and engine services (agentsecurity.cpp) ---------------
  virtual TQSTATUS Log(const char* text);
  TQSTATUS Log(TQULONG type, TQULONG category, const char* text) override;
  TQSTATUS EvalTemplate(const char* name, ITQTemplateData* data, ITQTemplateMap* map, ITQStream* stream,
                        ITQValList* list) override;
  virtual TQSTATUS EvalTemplate(const char* name, ITQHierQuery* query, ITQTemplateMap* map, ITQStream* stream,
                                ITQValList* list);
  TQSTATUS EvalTemplateBuffer(const unsigned char* text, TQULONG length, ITQTemplateData* data,
                              ITQTemplateMap* map, ITQStream* stream, ITQValList* list) override;
  TQSTATUS CreateDataConn(TQULONG a, TQULONG b, ITQValList* list, ITQContext* unused, ITQDataConn** out) override;
  TQSTATUS CreateTrans(ITQObject** out) override;
  TQSTATUS CreateQuery(ITQObject** out) override;
  TQSTATUS CreateHierQuery(ITQHierQuery** out) override;

  // ---- Sessions (agentsession.cpp) -------------------------------------------
  // First interface: sessions made here, copied to and from the module.
  virtual TQSTATUS CreateSession(ITQSession** out);
  virtual TQSTATUS CreateSessionID(char* buffer, TQULONG size);
  virtual TQSTATUS GetSession(TQULONG flags, const char* application, ITQObject* object, ITQSession** out);
  virtual TQSTATUS GetSessionID(TQULONG flags, const char* application, ITQObject* object, char* buffer,
                                TQULONG size);
  TQSTATUS SetSessionVisibility(const char* domain, const char* path, char secure) override;
  virtual TQSTATUS SaveSession(ITQSession* session, const char* id, const char* application, TQULONG timeout,
                               ITQObject* object);
  // Second interface: the session module's own sessions.
  TQSTATUS GetSession(TQULONG flags, const char* application, ITQSessionIDGen* generator,
                      ITQSession2** out) override;
  TQSTATUS CreateSession(TQULONG flags, TQULONG timeout, const char* application, const char* passed,
                         ITQSessionIDGen* generator, ITQSession2** out) override;
  TQSTATUS CreateSessionWithCB(TQULONG flags, TQULONG timeout, const char* application, const char* passed,
                               ITQSessionIDGen* generator, const char* callback, TQULONG argument,
                               ITQSession2** out) override;
  TQSTATUS DestroySession(ITQSessionIDGen* generator) override;
  TQSTATUS SaveSession(ITQSessionIDGen* generator) override;
  virtual TQSTATUS GetSession(TQULONG flags, const char* application, TQULONG timeout, const char* passed,
                              ITQSessionIDGen* generator, ITQSession2** out);
  TQSTATUS GetStateTreeRoot(TQULONG a, const char* name, ITQObject** out) override;

  // ---- The output stream ------------------------------------------------------
  TQSTATUS SetAppLogicStream(TQULONG kind, ITQStream* stream) override;
  TQSTATUS GetAppLogicStream(TQULONG kind, ITQStream** out) override;

  // ---- Security (agentsecurity.cpp) -------------------------------------------
  TQSTATUS Authenticate(const char* domain, TQULONG a, TQULONG b, const char* user, unsigned char* data,
                        TQULONG length, ITQCred** out) override;
  TQSTATUS IsAuthorized(const char* domain, const char* acl, const char* permission, TQULONG flags, TQULONG x,
                        ITQCred* cred, ITQObject* object, TQULONG* result) override;
  TQSTATUS LoginSession(const char* domain, TQULONG a, TQULONG b, const char* user, unsigned char* data,
                        TQULONG length) override;
  TQSTATUS LogoutSession(TQULONG x) override;
  TQSTATUS GetSessionCred(TQULONG x, ITQCred** out) override;
  virtual TQSTATUS Authenticate(const char* user, const char* password, ITQCred** out);
  virtual TQSTATUS IsAuthorized(const char* acl, const char* permission, TQULONG* result);
  virtual TQSTATUS LoginSession(const char* user, const char* password);
  virtual TQSTATUS LogoutSession();
  TQSTATUS EvalOutput(const char* name, ITQTemplateData* data, ITQTemplateMap* map, ITQStream* stream,
                      ITQValList* list) override;
  virtual TQSTATUS EvalOutput(const char* name, ITQHierQuery* query, ITQTemplateMap* map, ITQStream* stream,
                              ITQValList* list);
  TQSTATUS EvalExpression(const char* expression, TQULONG a, ITQObject* x, ITQObject* y, char* result,
                          TQULONG size) override;
  TQSTATUS CreateDataConnSet(TQULONG a, ITQObject** out) override;
  TQSTATUS LoadHierQuery(const char* name, ITQObject* set, TQULONG a, ITQValList* list,
                         ITQHierQuery** out) override;
  TQSTATUS LoadQuery(const char* file, const char* name, TQULONG a, ITQValList* list, ITQObject** out) override;
  TQSTATUS CreateMailbox(const char* a, const char* b, const char* c, const char* d, ITQObject** out) override;
  TQSTATUS GetAppEvent(ITQAppEvent** out) override;
  TQSTATUS Reserved1() override;
  TQSTATUS Reserved2() override;
  TQSTATUS Reserved3() override;
  TQSTATUS Reserved4() override;
  TQSTATUS Reserved5() override;
  TQSTATUS Reserved6() override;
  TQSTATUS Reserved7() override;
  TQSTATUS Reserved8() override;
  TQSTATUS Reserved9() override;
  TQSTATUS Reserved10() override;
  TQSTATUS Reserved11() override;
  TQSTATUS Reserved12() override;
  TQSTATUS Reserved13() override;
  TQSTATUS Reserved14() override;
  TQSTATUS Reserved15() override;
  TQSTATUS Reserved16() override;

  virtual ~TQAgent();

  // The application name: `application` when given, else that of the
  // request's component (agentsession.cpp).
  virtual TQSTATUS GetAppName(const char* application, char* buffer, TQULONG size);
  // Raises the counter of one kind of cache request in the output list and
  // resolves the component's class identifier (agentcache.cpp).
  virtual TQSTATUS GetCacheCallInfo(const char* component, const char* counter, TQULONG* number, GUID* guid);
  // Drops the kept session and clears the cookie visibility settings.
  virtual TQSTATUS ClearSessVariables();

  friend TQSTATUS TQNewRequestAfter(TQAgent* agent, ITQObject* in, ITQObject* out);

 protected:
  // The record of the calling thread's request: its own record while the
  // agent serves concurrent requests, else the agent's.
  TQAgentRequest& Current();
  // The agent's own record.
  TQAgentRequest& Own() { return own_; }
  bool ConcurrentUse() const { return concurrent_.load(std::memory_order_relaxed); }
  TQULONG ClientMode() const { return clientMode_.load(std::memory_order_relaxed); }
  void SetClientMode(TQULONG mode) { clientMode_.store(mode, std::memory_order_relaxed); }

  // Security hooks of the request cycle (agentsecurity.cpp): called in
  // ExecuteBefore once the request's record is chosen, before anything
  // else, and in ExecuteAfter after the stream is flushed, while the
  // request's slots are still held.
  void BeginRequestSecurity();
  void EndRequestSecurity();

  // Guards every exchange of the object slots (TQSYNC_SET) and the list of
  // concurrent request records.
  TQMutex slotLock_;
  TQAgentVisibility* visibility_ = nullptr;  // null when it could not be allocated
  char* stickyName_ = nullptr;               // null: "TQ_cst"
  std::atomic<bool> concurrent_{false};
  // The session of the second session interface, its ID and application,
  // and the session cookie's domain, path and secure flag live in the
  // request's security state (TQAgentSecState), so they end with the request.
  std::atomic<TQULONG> clientMode_{TQAPP_CLIENT_NONE};

 private:
  TQAgentRequest own_;
  TQAgentRequest* records_ TQ_GUARDED_BY(slotLock_) = nullptr;  // concurrent requests, newest first
  std::atomic<TQULONG> recordCount_{0};
  // The request holding the agent's own record: its thread while ownBusy_
  // is set; ownFree_ wakes the requests waiting.
  bool ownBusy_ TQ_GUARDED_BY(slotLock_) = false;
  pthread_t ownThread_ TQ_GUARDED_BY(slotLock_){};
  pthread_cond_t ownFree_;

  // The sticky cookie of step 4 of ExecuteBefore; the status it leaves.
  TQSTATUS StickyCookie(TQAgentRequest& r);
  // Steps 6 to 9 of ExecuteBefore; `st` becomes the status of the last
  // value-list step when there is an environment and a request.
  void PrepareLanguage(TQAgentRequest& r, TQSTATUS& st);
  // Queues a cache request of the kind `counter` for `component` in the
  // output list, under the next number of its kind (agentcache.cpp).
  TQSTATUS QueueCacheCall(const char* component, const char* counter);
};

// The class the Java logic bridge creates for each Java component object.
class TQ_EXPORT TQAppLogic : public TQAgent {
 public:
  TQAppLogic() = default;
  ~TQAppLogic() override;
};
