// Protocol handlers of request frames.  The engine's protocol manager reads
// the request frames of the connections it accepts and hands each one to the
// handler registered for the frame's request class (the top byte of word 1);
// a protocol module makes handlers and registers them.  The web connector
// (libwebconnector) is one: class 3 subtype 1 is a web request, class 1 an
// HTTP log record.
#pragma once

#include <cstdint>

#include "tqcontext.h"
#include "tqconn.h"

// Request classes and the web request's subtype.
constexpr TQULONG TQPROT_CLASS_HTTPLOG = 1;
constexpr TQULONG TQPROT_CLASS_WEB = 3;
constexpr TQULONG TQPROT_SUBTYPE_WEB = 1;

// A protocol handler.
struct TQ_EXPORT ITQProt : ITQObject {
  TQ_INTERFACE_ID(ITQProt, ITQObject)
  // One request frame read from `conn`; the last argument is ignored.
  virtual TQSTATUS OnRecvBuffer(ITQConn* conn, TQULONG flags, TQULONG word1, TQULONG word2, ITQBuffer* body,
                                TQULONG) = 0;
  virtual TQSTATUS SetRM(ITQObject* manager) = 0;
  virtual TQSTATUS GetRM(ITQObject** manager) = 0;
  virtual TQSTATUS SetEventLog(ITQObject* log) = 0;
  virtual TQSTATUS GetEventLog(ITQObject** log) = 0;

 protected:
  ~ITQProt() = default;
};

// A protocol module: makes its handlers.
struct TQ_EXPORT ITQModuleProt : ITQModule {
  TQ_INTERFACE_ID(ITQModuleProt, ITQModule)
  virtual TQSTATUS CreateProt(ITQObject** prot) = 0;

 protected:
  ~ITQModuleProt() = default;
};

// The engine's protocol manager ("IID_ITQProtMgr").
struct TQ_EXPORT ITQProtMgr : ITQObject {
  TQ_INTERFACE_ID(ITQProtMgr, ITQObject)
  // Registers `prot` for the request class `requestClass` (0 to 255); the two
  // words are reserved (0).  A class that has a handler keeps it: a repeated
  // registration changes nothing.  *cookie (may be null) receives the class.
  virtual TQSTATUS RegisterProt(ITQProt* prot, TQULONG requestClass, TQULONG, TQULONG, TQULONG* cookie) = 0;

 protected:
  ~ITQProtMgr() = default;
};

// The client through which a handler is handed the request manager.
struct TQ_EXPORT ITQRequestMgrClient : ITQObjectClient {
  TQ_INTERFACE_ID(ITQRequestMgrClient, ITQObjectClient)

 protected:
  ~ITQRequestMgrClient() = default;
};

// Exported by the web connector library.
TQ_EXTERN_C TQ_EXPORT TQSTATUS InitTQHSAPICli();
TQ_EXTERN_C TQ_EXPORT TQSTATUS ExitTQHSAPICli();
// The send worker's thread function; the argument is the module.
TQ_EXTERN_C TQ_EXPORT TQULONG RunSendWorker(std::uintptr_t module);
