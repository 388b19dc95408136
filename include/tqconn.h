// Engine connections: framed messages over TCP, the connection manager with
// its listeners, liveness checks and notifications, pending replies, and the
// connection module that registers the manager in the context.
//
// Frame: a 16-byte header of four big-endian 32-bit words (flags, word 1,
// word 2, body length) and the body.  The low 16 bits of the flags are the
// frame kind; bit 0x20000 marks an enciphered body, which then starts with
// the cipher's 16-byte per-frame block.
//
// User data and the object words of notifications are pointer-wide in the
// process; they never travel in a frame.
#pragma once

#include <cstdint>

#include "tqbuffer.h"
#include "tqnotify.h"
#include "tqstream.h"
#include "tqthread.h"

// Frame kinds.
constexpr TQULONG TQCONN_KIND_REQUEST = 0xBABE;
constexpr TQULONG TQCONN_KIND_REPLY_PART = 0xF00D;
constexpr TQULONG TQCONN_KIND_REPLY_FINAL = 0xDEAF;
constexpr TQULONG TQCONN_KIND_REPLY_CLOSE = 0xBEEF;
constexpr TQULONG TQCONN_KIND_CONTROL = 0xC0DE;
constexpr TQULONG TQCONN_KIND_MASK = 0xFFFF;
constexpr TQULONG TQCONN_FLAG_ENCIPHERED = 0x20000;
constexpr TQULONG TQCONN_HEADER_SIZE = 16;
// Control code announcing the peer's listening port (value & 0xFFFF).
constexpr TQULONG TQCONN_CONTROL_PORT = 0xA0;
// The last argument of ITQConn::Send and SendBuffer: the caller sends
// another frame on the connection at once, so this one may wait for it and
// leave with it in one segment (the peer is then woken once for both).  No
// byte changes; any other value is ignored.  Never pass it for a frame that
// is not followed at once: the kernel holds it until the next write.
constexpr TQULONG TQCONN_SEND_MORE = 0x4D4F5245u;
// Attribute bit of a write stream (ITQStream::SetAttributes): the next send
// is followed at once by another, and goes as above.  It holds for that one
// send only (the stream clears it) and never for a last send.
constexpr TQULONG TQCONN_STREAM_MORE = 0x40;

// GetNextBuffer modes and its success-class answers.
constexpr TQULONG TQCONN_WAIT = 0x1;
constexpr TQULONG TQCONN_NOWAIT = 0x2;
constexpr TQSTATUS TQ_S_CONN_NOTHING = 0x40001001u;  // nothing queued
constexpr TQSTATUS TQ_S_CONN_ENDED = 0x40001002u;    // the delivered reply ended the request

// Notification events of the manager (code = 0x30000 | event).
constexpr TQULONG TQCONN_NOTIFY_CONN = 0x30001;    // object: the new ITQConn
constexpr TQULONG TQCONN_NOTIFY_ACCEPT = 0x30002;  // object: the new ITQConnAccept

// Statuses of the connection module; the same numbers are the log message
// ids of its database "tqconn".
constexpr TQSTATUS TQ_E_CONN_NOMEMORY = 0x800e0001u;
constexpr TQSTATUS TQ_E_CONN_SEND = 0x800e0002u;
constexpr TQSTATUS TQ_E_CONN_RECV = 0x800e0003u;
constexpr TQSTATUS TQ_E_CONN_CONTROL = 0x800e0004u;
constexpr TQSTATUS TQ_E_CONN_KIND = 0x800e0005u;
constexpr TQSTATUS TQ_E_CONN_NOEVENT = 0x800e0008u;
constexpr TQSTATUS TQ_E_CONN_NULLEVENT = 0x800e0009u;
constexpr TQSTATUS TQ_E_CONN_NULLBODY = 0x800e000au;
constexpr TQSTATUS TQ_E_CONN_NULLWORD = 0x800e000bu;
constexpr TQSTATUS TQ_E_CONN_NOTQUEUE = 0x800e000cu;
constexpr TQSTATUS TQ_E_CONN_NOENTRY = 0x800e000du;
constexpr TQSTATUS TQ_E_CONN_BADNODE = 0x800e000eu;
constexpr TQSTATUS TQ_E_CONN_WAIT = 0x800e000fu;
constexpr TQSTATUS TQ_E_CONN_STREAMFLAGS = 0x800e0010u;
constexpr TQSTATUS TQ_E_CONN_LSOCKFULL = 0x800e0011u;
constexpr TQSTATUS TQ_E_CONN_LSOCKET = 0x800e0012u;
constexpr TQSTATUS TQ_E_CONN_BIND = 0x800e0013u;
constexpr TQSTATUS TQ_E_CONN_LISTEN = 0x800e0014u;
constexpr TQSTATUS TQ_E_CONN_ACCEPTFULL = 0x800e0015u;
constexpr TQSTATUS TQ_E_CONN_ACCEPT = 0x800e0016u;
constexpr TQSTATUS TQ_E_CONN_SOCKET = 0x800e0017u;
constexpr TQSTATUS TQ_E_CONN_BROADCAST = 0x800e0018u;
constexpr TQSTATUS TQ_E_CONN_CONNECT = 0x800e0019u;
constexpr TQSTATUS TQ_E_CONN_CONNMEMORY = 0x800e001au;
constexpr TQSTATUS TQ_E_CONN_CLOSED = 0x800e001cu;
constexpr TQSTATUS TQ_E_CONN_PORT = 0x800e001du;
constexpr TQSTATUS TQ_E_CONN_NOCALLBACK = 0x800e001eu;
constexpr TQSTATUS TQ_E_CONN_NOCRYPT = 0x800e001fu;
constexpr TQSTATUS TQ_MSG_CONN_MADE = 0x800e0020u;
constexpr TQSTATUS TQ_MSG_CONN_CLOSED = 0x800e0021u;
constexpr TQSTATUS TQ_MSG_CONN_SENT = 0x800e0022u;
constexpr TQSTATUS TQ_MSG_CONN_ALIVE = 0x800e0023u;
constexpr TQSTATUS TQ_MSG_CONN_RECEIVED = 0x800e0024u;
constexpr TQSTATUS TQ_MSG_CONN_PINGSOCKET = 0x800e0025u;
constexpr TQSTATUS TQ_MSG_CONN_PINGSEND = 0x800e0026u;
constexpr TQSTATUS TQ_MSG_CONN_PINGSELECT = 0x800e0027u;
constexpr TQSTATUS TQ_MSG_CONN_PINGRECV = 0x800e0028u;
constexpr TQSTATUS TQ_MSG_CONN_PINGTIMEOUT = 0x800e0029u;
constexpr TQSTATUS TQ_MSG_CONN_WAITFAILED = 0x800e002au;
constexpr TQSTATUS TQ_MSG_CONN_PEERREFUSED = 0x800e002bu;
constexpr TQSTATUS TQ_MSG_CONN_FRAMETOOLONG = 0x800e002cu;
constexpr TQSTATUS TQ_MSG_CONN_REFUSALCOUNT = 0x800e002du;
constexpr TQSTATUS TQ_MSG_CONN_READERLIMIT = 0x800e002eu;
constexpr TQSTATUS TQ_MSG_CONN_PORTTAKEN = 0x800e002fu;
constexpr TQSTATUS TQ_MSG_CONN_UNPROVEN = 0x800e0030u;
constexpr TQSTATUS TQ_MSG_CONN_NOTAUTHENTIC = 0x800e0031u;
constexpr TQSTATUS TQ_MSG_CONN_SENDSTALLED = 0x800e0032u;

struct ITQConnCallback;

struct TQ_EXPORT ITQConn : ITQObject {
  TQ_INTERFACE_ID(ITQConn, ITQObject)
  virtual TQSTATUS Close() = 0;
  // Writes one frame; the last argument is TQCONN_SEND_MORE or ignored.
  virtual TQSTATUS Send(TQULONG flags, TQULONG word1, TQULONG word2, unsigned char* body, TQULONG length,
                        TQULONG) = 0;
  virtual TQSTATUS SendBuffer(TQULONG flags, TQULONG word1, TQULONG word2, ITQBuffer* body, TQULONG) = 0;
  // A request whose replies queue up for GetNextBuffer; *event is woken
  // for each (it belongs to the calling thread).
  virtual TQSTATUS SendBufferRequest(TQULONG word1, ITQBuffer* body, ITQEvent** event) = 0;
  // A request whose replies go to `callback` on the connection's callback
  // thread.
  virtual TQSTATUS SendBufferRequestCallback(TQULONG word1, ITQBuffer* body, ITQConnCallback* callback,
                                             std::uintptr_t userData) = 0;
  virtual TQSTATUS GetNextBuffer(ITQEvent* event, TQULONG mode, ITQBuffer** body, TQULONG* word1) = 0;
  // The next request frame; replies and control frames read on the way are
  // dispatched.
  virtual TQSTATUS RecvBuffer(TQULONG* flags, TQULONG* word1, TQULONG* word2, ITQBuffer** body) = 0;
  // A read stream (flag 0x1; `word2` is the request's ITQEvent) or a write
  // stream (flag 0x10; `word2` is the reply's correlation word).
  virtual TQSTATUS CreateStream(TQULONG streamFlags, std::uintptr_t word2, ITQStream** stream) = 0;
  virtual TQSTATUS SendBufferWithEvent(TQULONG flags, TQULONG word1, TQULONG, TQULONG, ITQBuffer* body,
                                       ITQEvent** event) = 0;
  virtual TQSTATUS ConnBreakDetection(char on) = 0;

 protected:
  ~ITQConn() = default;
};

// Implemented by a requester that takes its replies on the callback thread.
struct TQ_EXPORT ITQConnCallback : ITQObject {
  TQ_INTERFACE_ID(ITQConnCallback, ITQObject)
  virtual TQSTATUS OnReplyBuffer(ITQBuffer* body, TQULONG word1, TQULONG flags, TQULONG word2,
                                 std::uintptr_t userData) = 0;
  // The connection closed before the request ended.
  virtual TQSTATUS OnConnClose(std::uintptr_t userData) = 0;

 protected:
  ~ITQConnCallback() = default;
};

struct TQ_EXPORT ITQConnAccept : ITQObject {
  TQ_INTERFACE_ID(ITQConnAccept, ITQObject)
  virtual TQSTATUS Close() = 0;
  // Opens the listener on first use, then waits for one connection.
  virtual TQSTATUS Accept(ITQConn** conn) = 0;

 protected:
  ~ITQConnAccept() = default;
};

struct TQ_EXPORT ITQConnMgr : ITQObject {
  TQ_INTERFACE_ID(ITQConnMgr, ITQObject)
  virtual TQSTATUS Shutdown() = 0;
  virtual TQSTATUS MakeConnAccept(TQUSHORT port, ITQConnAccept** acceptor) = 0;
  // The open connection to (ip, port), or a new one (*created = 1).  ip is an
  // IPv4 address in network order.
  virtual TQSTATUS MakeConn(TQULONG ip, TQUSHORT port, ITQConn** conn, TQUSHORT* created) = 0;
  // 0 when the peer host answers (or need not be asked), 1 otherwise.
  virtual TQSTATUS IsAlive(TQULONG ip) = 0;
  virtual TQSTATUS SetEventLog(ITQObject* log) = 0;
  virtual TQSTATUS GetEventLog(ITQObject** log) = 0;
  virtual TQSTATUS AddNotify(ITQNotify* sink, TQULONG, TQULONG, std::uintptr_t userData, TQULONG* cookie) = 0;
  virtual TQSTATUS DelNotify(TQULONG cookie) = 0;
  virtual TQSTATUS NotifyClients(TQULONG event, std::uintptr_t object, std::uintptr_t data) = 0;

 protected:
  ~ITQConnMgr() = default;
};

struct TQ_EXPORT ITQModuleConn : ITQModule {
  TQ_INTERFACE_ID(ITQModuleConn, ITQModule)
  virtual TQSTATUS CreateConnMgr(ITQObject** manager) = 0;

 protected:
  ~ITQModuleConn() = default;
};

// Exported by the connection module library.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQModuleConnBasic(void** module);
TQ_EXTERN_C TQ_EXPORT TQULONG RunConnCallback(std::uintptr_t holder);
TQ_EXTERN_C TQ_EXPORT TQSTATUS CreateUniqueFileMap(TQULONG, char*);
