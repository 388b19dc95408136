// The application-logic interface: what the engine and the Java logic
// bridge call on a component derived from TQAgent (core/agent/tqagent.h),
// and the value names a request carries in its value lists.
//
// Operations are in slot order (QueryInterface is slot 1).  Engine objects
// that no interface of the system declares (transactions, queries, sets of
// data connections, mailboxes, state-tree nodes) travel as ITQObject.
#pragma once

#include "tqunknown.h"

struct ITQAppEvent;
struct ITQContext;
struct ITQCred;
struct ITQDataConn;
struct ITQHierQuery;
struct ITQOrder;
struct ITQSession2;
struct ITQSessionIDGen;
struct ITQStream;
struct ITQTemplateData;
struct ITQTemplateMap;
struct ITQValList;

// ---------------------------------------------------------------------------
// Value names of a request.

// Input list.
inline constexpr char TQAPP_STREAM[] = "TQ_stream";            // type 13: the request's output stream
inline constexpr char TQAPP_STICKY[] = "TQ_sticky";            // present: a sticky cookie is wanted
inline constexpr char TQAPP_STICKY_DEFAULT[] = "TQ_cst";       // the sticky cookie's default name
inline constexpr char TQAPP_HOST[] = "TQ_host";                // this engine's address (32-bit)
inline constexpr char TQAPP_PORT[] = "TQ_port";                // this engine's port
inline constexpr char TQAPP_ENGINE[] = "TQ_eng";               // this engine's number
inline constexpr char TQAPP_CLIENT_TYPE[] = "tq_client_type";  // "http", "ocl"
inline constexpr char TQAPP_LOCALE[] = "tq_locale";            // operating locale (cut at ';')
inline constexpr char TQAPP_CHARSET[] = "tq_charset";          // operating charset (cut at ';')
inline constexpr char TQAPP_CHARSET_OVERRIDABLE[] = "tq_charset_overridable";  // type 3
inline constexpr char TQAPP_STATE[] = "tq_resState";                           // type 3: the output-state bits
inline constexpr char TQAPP_IS_PERSIST[] = "TQAgentIsPersist";  // type 11: this run's result is cached

// Output list.
inline constexpr char TQAPP_RESULT[] = "TQ_res";                // type 10: the request's status
inline constexpr char TQAPP_PAGE[] = "http";                    // type 30: the page text
inline constexpr char TQAPP_HEADER_BLOCK[] = "tqhttp_hdrinfo";  // type 30: the header block

// Bits of "tq_resState".
constexpr TQLONG TQAPP_STATE_CONTENT_TYPE = 1;  // a content-type line was sent
constexpr TQLONG TQAPP_STATE_HEADER_ENDED = 2;  // the header block has ended
constexpr TQLONG TQAPP_STATE_OUTPUT_BEGUN = 4;  // something was written on the stream
constexpr TQLONG TQAPP_STATE_RESULT_GIVEN = 8;  // Result was called

// Client modes, chosen by the configuration value "client_type".
constexpr TQULONG TQAPP_CLIENT_NONE = 0;
constexpr TQULONG TQAPP_CLIENT_HTTP = 1;  // "http"
constexpr TQULONG TQAPP_CLIENT_OCL = 2;   // "ocl"

struct TQ_EXPORT ITQAppLogic : ITQObject {
  TQ_INTERFACE_ID(ITQAppLogic, ITQObject)
  // The request cycle: what the nine-argument ITQExec::Execute does before
  // and after the component's own Execute.
  virtual TQSTATUS ExecuteBefore(TQULONG a1, ITQObject* in, ITQObject* out, ITQObject* held, TQULONG a5,
                                 TQULONG a6, TQULONG a7, ITQObject* context, ITQObject* request) = 0;  // 4
  virtual TQSTATUS ExecuteAfter(TQULONG a1, ITQObject* in, ITQObject* out, ITQObject* held, TQULONG a5, TQULONG a6,
                                TQULONG a7, ITQObject* context, ITQObject* request,
                                TQSTATUS status) = 0;  // 5
  // Child requests.
  virtual TQSTATUS NewRequest(const char* name, ITQObject* in, ITQObject* out, TQULONG host, TQULONG port,
                              TQULONG flags) = 0;  // 6
  virtual TQSTATUS NewRequestAsync(const char* name, ITQObject* in, ITQObject* out, TQULONG host, TQULONG port,
                                   TQULONG flags, ITQOrder** order) = 0;  // 7
  // Header lines, body and result.
  virtual TQSTATUS StreamResultHeader(const char* line) = 0;                                            // 8
  virtual TQSTATUS StreamResult(const char* text) = 0;                                                  // 9
  virtual TQSTATUS StreamResultBinary(const unsigned char* bytes, TQULONG offset, TQULONG length) = 0;  // 10
  virtual TQSTATUS Result(ITQValList* list, const char* text) = 0;                                      // 11
  // Sets (or, with a null value, clears) a cookie.
  virtual TQSTATUS SetVariable(ITQValList* list, const char* name, const char* value, TQULONG expires,
                               const char* path, const char* domain, char secure) = 0;  // 12
  // Result-cache requests to the engine.
  virtual TQSTATUS SetCacheCriteria(TQULONG timeout, TQULONG size, const char* criteria) = 0;  // 13
  virtual char IsCached() = 0;                                                                 // 14
  virtual TQSTATUS SkipCache() = 0;                                                            // 15
  virtual TQSTATUS DeleteCache(const char* component) = 0;                                     // 16
  virtual TQSTATUS RemoveCachedResult(const char* component, ITQValList* criteria) = 0;        // 17
  virtual TQSTATUS RemoveAllCachedResults(const char* component) = 0;                          // 18
  // Log, templates and engine services.
  virtual TQSTATUS Log(TQULONG type, TQULONG category, const char* text) = 0;  // 19
  virtual TQSTATUS EvalTemplate(const char* name, ITQTemplateData* data, ITQTemplateMap* map, ITQStream* stream,
                                ITQValList* list) = 0;  // 20
  virtual TQSTATUS EvalTemplateBuffer(const unsigned char* text, TQULONG length, ITQTemplateData* data,
                                      ITQTemplateMap* map, ITQStream* stream, ITQValList* list) = 0;  // 21
  virtual TQSTATUS CreateDataConn(TQULONG a, TQULONG b, ITQValList* list, ITQContext* unused,
                                  ITQDataConn** out) = 0;    // 22
  virtual TQSTATUS CreateTrans(ITQObject** out) = 0;         // 23
  virtual TQSTATUS CreateQuery(ITQObject** out) = 0;         // 24
  virtual TQSTATUS CreateHierQuery(ITQHierQuery** out) = 0;  // 25
  // Sessions of the session module.
  virtual TQSTATUS GetSession(TQULONG flags, const char* application, ITQSessionIDGen* generator,
                              ITQSession2** out) = 0;  // 26
  virtual TQSTATUS CreateSession(TQULONG flags, TQULONG timeout, const char* application, const char* passed,
                                 ITQSessionIDGen* generator, ITQSession2** out) = 0;    // 27
  virtual TQSTATUS DestroySession(ITQSessionIDGen* generator) = 0;                      // 28
  virtual TQSTATUS SaveSession(ITQSessionIDGen* generator) = 0;                         // 29
  virtual TQSTATUS GetStateTreeRoot(TQULONG a, const char* name, ITQObject** out) = 0;  // 30
  // Configuration and the output stream.
  virtual TQSTATUS SetAppLogicConfig(const char* name, const char* value) = 0;           // 31
  virtual TQSTATUS GetAppLogicConfig(const char* name, char* buffer, TQULONG size) = 0;  // 32
  virtual TQSTATUS SetAppLogicStream(TQULONG kind, ITQStream* stream) = 0;               // 33
  virtual TQSTATUS GetAppLogicStream(TQULONG kind, ITQStream** out) = 0;                 // 34
  // Security.
  virtual TQSTATUS Authenticate(const char* domain, TQULONG a, TQULONG b, const char* user, unsigned char* data,
                                TQULONG length, ITQCred** out) = 0;  // 35
  virtual TQSTATUS IsAuthorized(const char* domain, const char* acl, const char* permission, TQULONG flags,
                                TQULONG x, ITQCred* cred, ITQObject* object, TQULONG* result) = 0;  // 36
  virtual TQSTATUS LoginSession(const char* domain, TQULONG a, TQULONG b, const char* user, unsigned char* data,
                                TQULONG length) = 0;              // 37
  virtual TQSTATUS LogoutSession(TQULONG x) = 0;                  // 38
  virtual TQSTATUS GetSessionCred(TQULONG x, ITQCred** out) = 0;  // 39
  virtual TQSTATUS EvalOutput(const char* name, ITQTemplateData* data, ITQTemplateMap* map, ITQStream* stream,
                              ITQValList* list) = 0;  // 40
  virtual TQSTATUS EvalExpression(const char* expression, TQULONG a, ITQObject* x, ITQObject* y, char* result,
                                  TQULONG size) = 0;                   // 41
  virtual TQSTATUS CreateDataConnSet(TQULONG a, ITQObject** out) = 0;  // 42
  virtual TQSTATUS LoadHierQuery(const char* name, ITQObject* set, TQULONG a, ITQValList* list,
                                 ITQHierQuery** out) = 0;  // 43
  virtual TQSTATUS LoadQuery(const char* file, const char* name, TQULONG a, ITQValList* list,
                             ITQObject** out) = 0;  // 44
  virtual TQSTATUS CreateMailbox(const char* a, const char* b, const char* c, const char* d,
                                 ITQObject** out) = 0;  // 45
  virtual TQSTATUS GetAppEvent(ITQAppEvent** out) = 0;  // 46
  virtual TQSTATUS CreateSessionWithCB(TQULONG flags, TQULONG timeout, const char* application, const char* passed,
                                       ITQSessionIDGen* generator, const char* callback, TQULONG argument,
                                       ITQSession2** out) = 0;                                   // 47
  virtual TQSTATUS SetSessionVisibility(const char* domain, const char* path, char secure) = 0;  // 48
  virtual TQSTATUS Reserved1() = 0;                                                              // 49
  virtual TQSTATUS Reserved2() = 0;                                                              // 50
  virtual TQSTATUS Reserved3() = 0;                                                              // 51
  virtual TQSTATUS Reserved4() = 0;                                                              // 52
  virtual TQSTATUS Reserved5() = 0;                                                              // 53
  virtual TQSTATUS Reserved6() = 0;                                                              // 54
  virtual TQSTATUS Reserved7() = 0;                                                              // 55
  virtual TQSTATUS Reserved8() = 0;                                                              // 56
  virtual TQSTATUS Reserved9() = 0;                                                              // 57
  virtual TQSTATUS Reserved10() = 0;                                                             // 58
  virtual TQSTATUS Reserved11() = 0;                                                             // 59
  virtual TQSTATUS Reserved12() = 0;                                                             // 60
  virtual TQSTATUS Reserved13() = 0;                                                             // 61
  virtual TQSTATUS Reserved14() = 0;                                                             // 62
  virtual TQSTATUS Reserved15() = 0;                                                             // 63
  virtual TQSTATUS Reserved16() = 0;                                                             // 64

 protected:
  ~ITQAppLogic() = default;
};
