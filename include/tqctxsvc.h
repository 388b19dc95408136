// Plain functions of the core library around the services registered in a
// context: one wrapper per service operation, the request, session and
// principal helpers, and the group-messaging helpers.
//
// Every wrapper takes the context (any object answering ITQContext) first,
// fetches the service by its context name, makes one call, releases the
// service and returns the call's status.  An out-pointer is cleared first; a
// null one gives 0x80240002.  An unregistered service gives the context's
// status (0x80240011) and nothing is called.  Text written into a caller's
// buffer is bounded by the size passed with it and NUL-terminated.
#pragma once

#include "tqcontext.h"
#include "tqengine.h"
#include "tqeventlog.h"
#include "tqsecurity.h"
#include "tqtemplate.h"
#include "tqthread.h"

struct ITQValList;
struct ITQGDSKey;

// ---------------------------------------------------------------------------
// Single-call wrappers.

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextLog(ITQObject* ctx, TQLONG type, TQULONG messageId, const char* text);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextCreateDataConn(ITQObject* ctx, TQULONG flags, TQULONG driver,
                                                       ITQObject* parameters, ITQObject** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextCreateTrans(ITQObject* ctx, ITQObject** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextCreateQuery(ITQObject* ctx, ITQObject** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextCreateHierQuery(ITQObject* ctx, ITQObject** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextCreatePrincipal(ITQObject* ctx, const char* domain, TQULONG type,
                                                        TQULONG reserved, ITQPrincipal** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextCreateEvent(ITQObject* ctx, ITQEvent** out);
// The service gets (flags, name): the two arguments change places.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetStateTreeRoot(ITQObject* ctx, TQULONG flags, const char* name,
                                                  ITQObject** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextCreateCred(ITQObject* ctx, TQULONG flags, ITQCred** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextCreateACL(ITQObject* ctx, TQULONG flags, ITQACL** out);
// The object registered under `name` ("IID_ITQBinder" / "IID_ITQModuleDSync"
// when null), queried for ITQBinder / ITQModuleDSync.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextGetBinder(ITQObject* ctx, const char* name, ITQObject** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextGetSynch(ITQObject* ctx, const char* name, ITQObject** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextAuthenticate(ITQObject* ctx, const char* domain, TQULONG flags,
                                                     TQULONG mode, const char* user, unsigned char* data,
                                                     TQULONG length, ITQCred** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextGetGMSModule(ITQObject* ctx, ITQObject** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextGetMailboxModule(ITQObject* ctx, ITQObject** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextGetAppEvent(ITQObject* ctx, ITQObject** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextGetAppEventMgr(ITQObject* ctx, ITQObject** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextCreateMailbox(ITQObject* ctx, const char* a, const char* b, const char* c,
                                                      const char* d, ITQObject** e);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextCreateDataConnSet(ITQObject* ctx, TQULONG flags, ITQObject** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextLoadHierQuery(ITQObject* ctx, const char* name, ITQObject* connSet,
                                                      TQULONG flags, ITQObject* parameters, ITQObject** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextLoadQuery(ITQObject* ctx, const char* file, const char* name,
                                                  TQULONG flags, ITQObject* parameters, ITQObject** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextEvalTemplate(ITQObject* ctx, const char* name, ITQTemplateData* data,
                                                     ITQTemplateMap* map, ITQStream* stream,
                                                     ITQValList* valueList);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextEvalTemplateBuffer(ITQObject* ctx, const char* text, TQULONG length,
                                                           ITQTemplateData* data, ITQTemplateMap* map,
                                                           ITQStream* stream, ITQValList* valueList);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextEvalTemplateTile(ITQObject* ctx, const char* name, ITQTemplateData* data,
                                                         ITQTemplateMap* map, ITQStream* stream,
                                                         ITQValList* valueList);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextEvalTemplateTileBuffer(ITQObject* ctx, const char* text, TQULONG length,
                                                               ITQTemplateData* data, ITQTemplateMap* map,
                                                               ITQStream* stream, ITQValList* valueList);

// ---------------------------------------------------------------------------
// Two-step wrappers.

// The named principal of a domain's root group.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextGetPrincipal(ITQObject* ctx, const char* domain, const char* name,
                                                     TQULONG flags, ITQPrincipal** out);
// Asks the authorizor about the credential's principal.  A null credential
// is refused with 0x80240002.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextIsAuthorized(ITQObject* ctx, const char* aclDomain, const char* aclName,
                                                     const char* permission, TQULONG flags, TQULONG reserved,
                                                     ITQCred* cred, ITQObject* object, TQULONG* out);
// A request of the request manager of this engine, or (host or port
// non-zero) of the engine at host and port (the low 16 bits of port).
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextCreateRequestAdmin(ITQObject* ctx, const GUID& clsid, TQULONG a, TQULONG b,
                                                           ITQObject* steps, ITQObject* inClosure,
                                                           ITQObject* outClosure, ITQObject* reserved, TQULONG c,
                                                           TQULONG d, TQULONG host, TQULONG port, ITQObject** out);
// A value-list input gets "TQRequestMgr" = "UnboundedReqMgr" first.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextNewRequest(ITQObject* ctx, const char* name, ITQObject* input,
                                                   ITQObject* output, TQULONG host, TQULONG port, TQULONG flags);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextNewRequestAsync(ITQObject* ctx, const char* name, ITQObject* input,
                                                        ITQObject* output, TQULONG host, TQULONG port,
                                                        TQULONG flags, ITQObject** order);
// Sessions of an application, through the session module.
// The container gets (gen, flags, id).
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextGetSession(ITQObject* ctx, const char* id, const char* application,
                                                   ITQSessionIDGen* gen, TQULONG flags, ITQObject** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextGetSessionCount(ITQObject* ctx, TQULONG flags, const char* application,
                                                        TQULONG* out);
// The container gets (flags, timeout, gen, passed, callback, argument): the
// fourth and fifth arguments change places.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextCreateSessionWithCB(ITQObject* ctx, TQULONG flags, TQULONG timeout,
                                                            const char* application, const char* passed,
                                                            ITQSessionIDGen* gen, const char* callback,
                                                            TQULONG argument, ITQObject** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextCreateSession(ITQObject* ctx, TQULONG flags, TQULONG timeout,
                                                      const char* application, const char* passed,
                                                      ITQSessionIDGen* gen, ITQObject** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextDestroySession(ITQObject* ctx, const char* application, const char* id,
                                                       ITQSessionIDGen* gen);
// An access list from its marshalled form in hexadecimal text; malformed
// text gives 0x8024000d before the access-list module is asked.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextCreateACLFromStringData(ITQObject* ctx, TQULONG reserved, const char* text,
                                                                ITQACL** out);
// Evaluates an expression; the text result (at most size - 1 bytes) goes
// into `result`, which is empty when there is none.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQContextEvalExpression(ITQObject* ctx, const char* expression, TQULONG a,
                                                       ITQObject* input, ITQObject* request, char* result,
                                                       TQULONG size);

// ---------------------------------------------------------------------------
// Request, session and principal helpers.

// Records a failure in the request's output ("TQ_res", "TQ_resmsg<n>",
// "TQ_resmsgn") and logs it; always 0.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQReqError(ITQObject* request, TQULONG code, const char* text);
// Hands the event log to the object's event-log client.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQForwardLog(ITQObject* object, ITQEventLog* log);
// A class identifier from its text form or its registered name.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetAppLogicGUID(ITQContext* ctx, const char* name, GUID* out);
// The application name: "tq_appname" of the list, else the first of the
// class's registered names, else "genericapp".
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetAppLogicApplicationName(ITQContext* ctx, const GUID& clsid, ITQObject* list,
                                                            char* out, int size);
// Authenticates, keeps the credential in the session ("tq_cred") and makes
// its principal the session's and the calling thread's.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQLoginSession(ITQSession2* session, const char* domain, TQULONG flags,
                                              TQULONG mode, const char* user, unsigned char* data, TQULONG length,
                                              ITQContext* ctx);
// Drops the credential and the principal that TQLoginSession set, the
// calling thread's included.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQLogoutSession(ITQSession2* session, void* unused, ITQContext* ctx);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetSessionCred(ITQSession2* session, TQULONG unused, ITQCred** out,
                                                ITQContext* ctx);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetPrincipal(ITQSession2* session, ITQContext* ctx, TQULONG unused,
                                              ITQPrincipal** out);
// Pushes the principal on the calling thread (null pops) and stores it in
// the session (null removes it).
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQSetPrincipal(ITQSession2* session, ITQContext* ctx, ITQPrincipal* principal);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQIsAuthorized(ITQContext* ctx, const char* aclDomain, const char* aclName,
                                              const char* permission, TQULONG flags, TQULONG reserved,
                                              ITQPrincipal* principal, ITQObject* object, TQULONG* out);
// The calling thread's principal's name.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetPrincipalName(ITQContext* ctx, char* buffer, TQULONG size);
// *out 1 when the calling thread's principal is a member of the group.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQIsPrincipalInGroup(ITQContext* ctx, const char* group, char* out);

// ---------------------------------------------------------------------------
// Group messaging (the group keys are in tqprofile.h).

// Joins `group` with the multicast settings kept under its store key (the
// defaults written there when missing).
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQJoinGMSGroup(ITQContext* ctx, const char* group, TQLONG a, TQLONG b, TQLONG c,
                                              const char* defaultHost, TQULONG defaultMCastPort,
                                              TQULONG defaultUDPPort, TQULONG defaultHops, ITQObject* member);
// The servers' group "OES", on the main engine only (0x8024000d elsewhere).
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQJoinOESGMSGroup(ITQContext* ctx, ITQObject* member);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQSendOESShutMsg(ITQContext* ctx);
