// Services of the server engine that hosts the modules.  No library of the
// system implements them: the engine registers them in the context and the
// modules fetch them by name.  This header is the one shape every caller and
// every stand-in uses.
//
// Operations are listed in slot order.  Slots count from QueryInterface as
// slot 1, so slot 4 is an interface's first own operation; a module service
// derives from ITQModule, whose Init and Uninit are slots 4 and 5.  Each
// operation's slot is written after it.  Where the callers fix only a slot,
// the name and the meaning of the operation are this system's own choice.
#pragma once

#include "tqunknown.h"

struct ITQValList;

// ===========================================================================
// Data access ("IID_ITQModuleData").

// Driver id of the callers' data connections.
constexpr TQULONG TQDATA_DRIVER_DEFAULT = 0x8001;

// Column type codes.  The log caches test 6 and 7.
constexpr TQULONG TQDATA_TYPE_INTEGER = 6;  // signed integer; values of 1, 2, 4 or 8 bytes
constexpr TQULONG TQDATA_TYPE_TEXT = 7;     // text; a value's length is its text length
constexpr TQULONG TQDATA_TYPE_BINARY = 8;   // bytes as given
constexpr TQULONG TQDATA_TYPE_REAL = 9;     // 8-byte floating point

// Statuses of the data-access service.
constexpr TQSTATUS TQDATA_E_NOSOURCE = 0x80240011u;   // no such data source, database or table
constexpr TQSTATUS TQDATA_E_BADNAME = 0x80240002u;    // a name outside the safe character set
constexpr TQSTATUS TQDATA_E_NOROW = 0x8024000du;      // no row being built, or no row fetched
constexpr TQSTATUS TQDATA_E_NOCOLUMN = 0x80240011u;   // no column of that name or ordinal
constexpr TQSTATUS TQDATA_E_ENDOFDATA = 0x80240001u;  // no further row to fetch
constexpr TQSTATUS TQDATA_E_DATABASE = 0x8024000du;   // the database refused the statement

// One column of a table.
struct TQ_EXPORT ITQColumn : ITQObject {
  TQ_INTERFACE_ID(ITQColumn, ITQObject)
  virtual TQSTATUS GetName(char* buffer, TQULONG size) = 0;  // 4
  virtual TQSTATUS GetOrdinal(TQULONG* ordinal) = 0;         // 5
  virtual TQSTATUS GetType(TQULONG* type) = 0;               // 6
  virtual TQSTATUS GetSize(TQULONG* size) = 0;               // 7

 protected:
  ~ITQColumn() = default;
};

// A table of a data connection: rows are built column by column and added;
// rows are read back through a cursor.
struct TQ_EXPORT ITQTable : ITQObject {
  TQ_INTERFACE_ID(ITQTable, ITQObject)
  virtual TQSTATUS GetName(char* buffer, TQULONG size) = 0;  // 4
  virtual TQSTATUS GetRowCount(TQULONG* count) = 0;          // 5
  // Positions a cursor before the first row, in the order rows were added.
  virtual TQSTATUS Select() = 0;  // 6
  // Moves the cursor to the next row; TQDATA_E_ENDOFDATA after the last.
  virtual TQSTATUS Fetch() = 0;                                                     // 7
  virtual TQSTATUS GetColumnCount(TQULONG* count) = 0;                              // 8
  virtual TQSTATUS GetColumnName(TQULONG ordinal, char* buffer, TQULONG size) = 0;  // 9
  // Ordinals run from 1 to the column count.
  virtual TQSTATUS GetColumn(TQULONG ordinal, ITQColumn** out) = 0;           // 10
  virtual TQSTATUS GetColumnOrdinal(const char* name, TQULONG* ordinal) = 0;  // 11
  // Stores a value in a column of the row being built.
  virtual TQSTATUS SetColumnValue(TQULONG ordinal, const void* value, TQULONG length) = 0;  // 12
  // Copies a column of the fetched row into `buffer` (`*length` receives
  // its length; text is NUL-terminated).  A null value has length 0.
  virtual TQSTATUS GetColumnValue(TQULONG ordinal, void* buffer, TQULONG size,
                                  TQULONG* length) = 0;  // 13
  // Drops the row being built.
  virtual TQSTATUS ClearRow() = 0;  // 14
  virtual TQSTATUS NewRow() = 0;    // 15
  // Adds the row built to the table (both arguments 0).
  virtual TQSTATUS AddRow(TQULONG flags, TQULONG reserved) = 0;  // 16

 protected:
  ~ITQTable() = default;
};

// A connection to one database of a data source.
struct TQ_EXPORT ITQDataConn : ITQObject {
  TQ_INTERFACE_ID(ITQDataConn, ITQObject)
  virtual TQSTATUS GetDataSource(char* buffer, TQULONG size) = 0;    // 4
  virtual TQSTATUS GetDatabase(char* buffer, TQULONG size) = 0;      // 5
  virtual TQSTATUS BeginTrans() = 0;                                 // 6
  virtual TQSTATUS EndTrans(TQULONG commit) = 0;                     // 7
  virtual TQSTATUS OpenTable(const char* name, ITQTable** out) = 0;  // 8

 protected:
  ~ITQDataConn() = default;
};

// The data module.  `CreateDataConn` takes flags 0, a driver id and a value
// list with the string values "DSN", "DB", "USER" and "PSWD".
struct TQ_EXPORT ITQModuleData : ITQModule {
  TQ_INTERFACE_ID(ITQModuleData, ITQModule)
  virtual TQSTATUS CreateQuery(ITQObject** out) = 0;  // 6
  virtual TQSTATUS CreateDataConn(TQULONG flags, TQULONG driver, ITQObject* parameters,
                                  ITQObject** out) = 0;  // 7

 protected:
  ~ITQModuleData() = default;
};

// Transactions ("IID_ITQModuleTrans").
struct TQ_EXPORT ITQModuleTrans : ITQModule {
  TQ_INTERFACE_ID(ITQModuleTrans, ITQModule)
  virtual TQSTATUS CreateTrans(ITQObject** out) = 0;  // 6

 protected:
  ~ITQModuleTrans() = default;
};

// Hierarchical queries ("IID_ITQModuleDataProcess").
struct TQ_EXPORT ITQModuleDataProcess : ITQModule {
  TQ_INTERFACE_ID(ITQModuleDataProcess, ITQModule)
  virtual TQSTATUS CreateHierQuery(ITQObject** out) = 0;  // 6

 protected:
  ~ITQModuleDataProcess() = default;
};

// A hierarchical query; its result answers ITQTemplateData.
struct TQ_EXPORT ITQHierQuery : ITQObject {
  TQ_INTERFACE_ID(ITQHierQuery, ITQObject)
  virtual TQSTATUS Execute(TQULONG flags, TQULONG a, TQULONG b, ITQObject** out) = 0;  // 4

 protected:
  ~ITQHierQuery() = default;
};

// Stored queries ("IID_ITQModuleLoadQuery").
struct TQ_EXPORT ITQModuleLoadQuery : ITQModule {
  TQ_INTERFACE_ID(ITQModuleLoadQuery, ITQModule)
  virtual TQSTATUS LoadHierQuery(const char* name, ITQObject* connSet, TQULONG flags, ITQObject* parameters,
                                 ITQObject** out) = 0;  // 6
  virtual TQSTATUS LoadQuery(const char* file, const char* name, TQULONG flags, ITQObject* parameters,
                             ITQObject** out) = 0;  // 7

 protected:
  ~ITQModuleLoadQuery() = default;
};

// Sets of data connections ("IID_ITQDataConnSetFactory").
struct TQ_EXPORT ITQDataConnSetFactory : ITQObject {
  TQ_INTERFACE_ID(ITQDataConnSetFactory, ITQObject)
  virtual TQSTATUS CreateDataConnSet(TQULONG flags, ITQObject** out) = 0;  // 4

 protected:
  ~ITQDataConnSetFactory() = default;
};

// The state tree ("IID_ITQModuleState2").
struct TQ_EXPORT ITQModuleState2 : ITQModule {
  TQ_INTERFACE_ID(ITQModuleState2, ITQModule)
  virtual TQSTATUS GetStateTreeRoot(const char* name, TQULONG flags, ITQObject** out) = 0;  // 6

 protected:
  ~ITQModuleState2() = default;
};

// Distributed synchronisation ("IID_ITQModuleDSync").
struct TQ_EXPORT ITQModuleDSync : ITQModule {
  TQ_INTERFACE_ID(ITQModuleDSync, ITQModule)

 protected:
  ~ITQModuleDSync() = default;
};

// ===========================================================================
// Requests.

// A request the engine runs.
struct TQ_EXPORT ITQRequest : ITQObject {
  TQ_INTERFACE_ID(ITQRequest, ITQObject)
  // The request's input and output value lists, with a reference.
  virtual TQSTATUS GetInput(ITQObject** out) = 0;   // 4
  virtual TQSTATUS GetOutput(ITQObject** out) = 0;  // 5
  // The class identifier of the component the request runs.
  virtual TQSTATUS GetComponentGUID(GUID* out) = 0;  // 6
  // The output value list as the request's end left it, which the web
  // connector turns into the reply; by default the output list.
  virtual TQSTATUS GetResultList(ITQObject** out) { return GetOutput(out); }  // 7

 protected:
  ~ITQRequest() = default;
};

// New requests ("IID_ITQNewRequest"): runs the named component (a class
// identifier's text or a registered name) on the engine at host and port.
struct TQ_EXPORT ITQNewRequest : ITQObject {
  TQ_INTERFACE_ID(ITQNewRequest, ITQObject)
  virtual TQSTATUS NewRequest(const char* name, ITQObject* in, ITQObject* out, TQULONG host, TQULONG port,
                              TQULONG flags) = 0;  // 4
  // The same without waiting: `order` receives the completion order.
  virtual TQSTATUS NewRequestAsync(const char* name, ITQObject* in, ITQObject* out, TQULONG host, TQULONG port,
                                   TQULONG flags, ITQObject** order) = 0;  // 5

 protected:
  ~ITQNewRequest() = default;
};

// A request made by a request manager, started with Dispatch(3).
struct TQ_EXPORT ITQRequestAdmin : ITQObject {
  TQ_INTERFACE_ID(ITQRequestAdmin, ITQObject)
  virtual TQSTATUS Dispatch(TQULONG mode) = 0;    // 4
  virtual TQSTATUS Complete(TQULONG flags) = 0;   // 5
  virtual TQSTATUS GetState(TQULONG* state) = 0;  // 6
  // Attaches the web request this request serves: the request frame's
  // flags and word 2, its connection (ITQConn), the reply stream (ITQStream)
  // and the request body (ITQBuffer), each held until the request goes.  A
  // request that serves no web request refuses with 0x8024000d.
  virtual TQSTATUS AttachWebRequest(TQULONG flags, TQULONG word2, ITQObject* conn, ITQObject* stream,
                                    ITQObject* body) {  // 7
    (void)flags, (void)word2, (void)conn, (void)stream, (void)body;
    return 0x8024000du;
  }

 protected:
  ~ITQRequestAdmin() = default;
};

// Request managers ("IID_ITQRequestMgr", "IID_ITQXARequestMgr").
struct TQ_EXPORT ITQRequestMgr : ITQObject {
  TQ_INTERFACE_ID(ITQRequestMgr, ITQObject)
  // A request that will run `steps` with the two closures.
  virtual TQSTATUS CreateRequestAdmin(const GUID& clsid, TQULONG a, TQULONG b, ITQObject* steps,
                                      ITQObject* inClosure, ITQObject* outClosure, ITQObject* reserved, TQULONG c,
                                      TQULONG d, ITQObject** out) = 0;  // 4

 protected:
  ~ITQRequestMgr() = default;
};

// Request managers of other engines ("IID_ITQModuleReqRemote").
struct TQ_EXPORT ITQModuleReqRemote : ITQModule {
  TQ_INTERFACE_ID(ITQModuleReqRemote, ITQModule)
  // The request manager for the engine at host and (16-bit) port.
  virtual TQSTATUS GetRequestMgr(TQULONG host, TQULONG port, ITQObject** out) = 0;  // 6

 protected:
  ~ITQModuleReqRemote() = default;
};

// The transaction manager ("IID_ITQTxnMgrModule").
struct TQ_EXPORT ITQTxnMgrModule : ITQModule {
  TQ_INTERFACE_ID(ITQTxnMgrModule, ITQModule)
  // 0 when the current call must run as an XA internal request.
  virtual TQSTATUS CheckXARouting(char* answer) = 0;  // 6

 protected:
  ~ITQTxnMgrModule() = default;
};

// The expression evaluator ("IID_ITQEvalMgr").  With status 0 the result is
// "res0" of `results`: an object (type 13) answering ITQBuffer with
// NUL-terminated text.
struct TQ_EXPORT ITQEvalMgr : ITQObject {
  TQ_INTERFACE_ID(ITQEvalMgr, ITQObject)
  virtual TQSTATUS Evaluate(const char* expression, TQULONG a, TQULONG b, TQULONG resultType, ITQObject* input,
                            ITQObject* results, TQULONG c, TQULONG d, ITQObject* request, TQULONG e,
                            TQULONG f) = 0;  // 4

 protected:
  ~ITQEvalMgr() = default;
};

// ===========================================================================
// Sessions ("IID_ITQModuleSession").

// A session kept by the session module.
struct TQ_EXPORT ITQSession2 : ITQObject {
  TQ_INTERFACE_ID(ITQSession2, ITQObject)
  // The session's value list, with a reference.
  virtual TQSTATUS GetSessionData(ITQValList** out) = 0;           // 4
  virtual TQSTATUS SetSessionData(ITQValList* data) = 0;           // 5
  virtual TQSTATUS GetSessionID(char* buffer, TQULONG size) = 0;   // 6
  virtual TQSTATUS GetSessionTimeout(TQULONG* seconds) = 0;        // 7
  virtual TQSTATUS GetSessionFlags(TQULONG* flags) = 0;            // 8
  virtual TQSTATUS GetSessionApp(char* buffer, TQULONG size) = 0;  // 9
  // Stores the session (flags 0).
  virtual TQSTATUS SaveSession(TQULONG flags) = 0;  // 10

 protected:
  ~ITQSession2() = default;
};

// Session identifiers; answered by the session module object.
struct TQ_EXPORT ITQSessionIDGen : ITQObject {
  TQ_INTERFACE_ID(ITQSessionIDGen, ITQObject)
  // A fresh NUL-terminated identifier (0x80240018 when `size` is too small).
  virtual TQSTATUS NewSessionID(TQULONG flags, TQULONG size, char* out) = 0;  // 4
  // The form of `id` that goes into a session cookie.
  virtual TQSTATUS CookieID(const char* id, TQULONG flags, TQULONG size, char* out) = 0;  // 5

 protected:
  ~ITQSessionIDGen() = default;
};

// The sessions of one application.
struct TQ_EXPORT ITQSessionContainer : ITQObject {
  TQ_INTERFACE_ID(ITQSessionContainer, ITQObject)
  // The session with that identifier, or a failure (or a null session)
  // when there is none.
  virtual TQSTATUS FindSession(ITQSessionIDGen* gen, TQULONG flags, const char* id,
                               ITQSession2** out) = 0;  // 4
  // A new session under the caller's identifier.  Its callers fix no slot
  // for it; it is slot 5 here.
  virtual TQSTATUS CreateSessionWithID(TQULONG flags, TQULONG timeout, ITQSessionIDGen* gen, const char* id,
                                       ITQSession2** out) = 0;                // 5
  virtual TQSTATUS DestroySession(const char* id, ITQSessionIDGen* gen) = 0;  // 6
  virtual TQSTATUS GetAppName(char* buffer, TQULONG size) = 0;                // 7
  virtual TQSTATUS GetDefaultTimeout(TQULONG* seconds) = 0;                   // 8
  virtual TQSTATUS SetDefaultTimeout(TQULONG seconds) = 0;                    // 9
  // A new session; `passed`, `callback` and `argument` are kept with it.
  virtual TQSTATUS CreateSession(TQULONG flags, TQULONG timeout, ITQSessionIDGen* gen, const char* passed,
                                 const char* callback, TQULONG argument,
                                 ITQSession2** out) = 0;                // 10
  virtual TQSTATUS GetSessionCount(TQULONG flags, TQULONG* count) = 0;  // 11

 protected:
  ~ITQSessionContainer() = default;
};

// The session module.
struct TQ_EXPORT ITQModuleSession : ITQModule {
  TQ_INTERFACE_ID(ITQModuleSession, ITQModule)
  // The container of one application's sessions ("null" when none is named),
  // as an ITQSessionContainer.
  virtual TQSTATUS GetAppSessions(const char* application, ITQObject** container) = 0;  // 6

 protected:
  ~ITQModuleSession() = default;
};

// ===========================================================================
// Group messaging ("IID_ITQModuleGMS").

// Kind and code of the shut-down message sent to a group.
constexpr TQULONG TQGMS_KIND_MESSAGE = 5;
constexpr TQULONG TQGMS_CODE_SHUTDOWN = 0x7010001;

// A group of engines.
struct TQ_EXPORT ITQGMSGroup : ITQObject {
  TQ_INTERFACE_ID(ITQGMSGroup, ITQObject)
  virtual TQSTATUS GetName(char* buffer, TQULONG size) = 0;  // 4
  // Sends a buffer (ITQBuffer) to every member of the group.
  virtual TQSTATUS Send(TQULONG kind, TQULONG code, ITQObject* buffer, TQULONG a, TQULONG b) = 0;  // 5

 protected:
  ~ITQGMSGroup() = default;
};

// Handed every message that reaches a group the member joined.
struct TQ_EXPORT ITQGMSMember : ITQObject {
  TQ_INTERFACE_ID(ITQGMSMember, ITQObject)
  virtual TQSTATUS OnMessage(const char* group, TQULONG kind, TQULONG code, const unsigned char* data,
                             TQULONG length) = 0;  // 4

 protected:
  ~ITQGMSMember() = default;
};

struct TQ_EXPORT ITQModuleGMS : ITQModule {
  TQ_INTERFACE_ID(ITQModuleGMS, ITQModule)
  // The group's object, with a reference.
  virtual TQSTATUS GetGroup(const char* group, ITQObject** out) = 0;  // 6
  // Joins a group: multicast address (network order), multicast port, UDP
  // port, hop limit, three values of the caller and the member object.
  virtual TQSTATUS JoinGroup(const char* group, TQULONG mcastHost, TQULONG mcastPort, TQULONG udpPort,
                             TQULONG hops, TQLONG a, TQLONG b, TQLONG c, ITQObject* member) = 0;  // 7

 protected:
  ~ITQModuleGMS() = default;
};

// ===========================================================================
// Services that are fetched and handed on but not called here.

struct TQ_EXPORT ITQModuleMailbox : ITQModule {
  TQ_INTERFACE_ID(ITQModuleMailbox, ITQModule)
  virtual TQSTATUS CreateMailbox(const char* a, const char* b, const char* c, const char* d,
                                 ITQObject** out) = 0;  // 6

 protected:
  ~ITQModuleMailbox() = default;
};

struct TQ_EXPORT ITQAppEvent : ITQObject {
  TQ_INTERFACE_ID(ITQAppEvent, ITQObject)

 protected:
  ~ITQAppEvent() = default;
};

struct TQ_EXPORT ITQAppEventMgr : ITQObject {
  TQ_INTERFACE_ID(ITQAppEventMgr, ITQObject)

 protected:
  ~ITQAppEventMgr() = default;
};

// ===========================================================================
// Transaction association ("IID_ITQTxnAssocMgr").

struct ITQObjectId;

// Told before and after a transaction completes.  `tid` is the engine's
// 32-bit transaction id.
struct TQ_EXPORT ITQTxnListener : ITQObject {
  TQ_INTERFACE_ID(ITQTxnListener, ITQObject)
  virtual TQSTATUS BeforeCompletion(TQULONG tid) = 0;                 // 4
  virtual TQSTATUS AfterCompletion(TQULONG tid, char committed) = 0;  // 5
  virtual TQSTATUS AfterFinish(TQULONG tid) = 0;                      // 6

 protected:
  ~ITQTxnListener() = default;
};

// Also told when a bean (by its object identifier) joins a transaction.
struct TQ_EXPORT ITQTxnAssocListener : ITQTxnListener {
  TQ_INTERFACE_ID(ITQTxnAssocListener, ITQTxnListener)
  virtual TQSTATUS AfterAssociation(TQULONG tid, ITQObjectId* bean) = 0;  // 7

 protected:
  ~ITQTxnAssocListener() = default;
};

// The transaction association manager: keeps its listeners and tells each
// of them, in the order they registered, of every association and
// completion.
struct TQ_EXPORT ITQTxnAssocMgr : ITQObject {
  TQ_INTERFACE_ID(ITQTxnAssocMgr, ITQObject)
  // The bean joins the transaction: every listener's AfterAssociation.
  // The first failing listener's status is returned; the others are still
  // told.
  virtual TQSTATUS Associate(TQULONG tid, ITQObjectId* bean) = 0;  // 4
  // Adds a listener (held with a reference; once only: a second
  // registration of the same listener changes nothing).  0x80240002 for null.
  virtual TQSTATUS RegisterListener(ITQTxnAssocListener* listener) = 0;  // 5
  // The transaction ends: on commit every listener's BeforeCompletion, then
  // on either outcome every listener's AfterCompletion and AfterFinish.
  virtual TQSTATUS Complete(TQULONG tid, char committed) = 0;  // 6

 protected:
  ~ITQTxnAssocMgr() = default;
};
