// Status codes of the system.  Every operation of every interface returns
// one of these (or a module's own 0x80FFnnnn code, which doubles as the id
// of the log message that describes it).
#pragma once

#include "tqtypes.h"

constexpr TQSTATUS TQ_S_OK = 0x00000000u;

constexpr TQSTATUS TQ_E_NOTREAD = 0x80240001u;        // a resource (file, bundle) could not be read
constexpr TQSTATUS TQ_E_INVALIDARG = 0x80240002u;     // bad argument (also some null out-pointers)
constexpr TQSTATUS TQ_E_NOIFACE_ALT = 0x80240003u;    // interface not answered (binder, thread, event,
                                                      // value lists, growable buffers, ...)
constexpr TQSTATUS TQ_E_NOTUSABLE = 0x80240006u;      // a file that cannot be used; nothing stored
constexpr TQSTATUS TQ_E_OUTOFMEMORY = 0x80240008u;    // no memory
constexpr TQSTATUS TQ_E_KEYTOOLONG = 0x8024000cu;     // a key longer than the caller's buffer
constexpr TQSTATUS TQ_E_FAIL = 0x8024000du;           // failure or bad state
constexpr TQSTATUS TQ_E_NOCLASS = 0x80240011u;        // no such class or object
constexpr TQSTATUS TQ_E_POINTER = 0x80240014u;        // null out-pointer
constexpr TQSTATUS TQ_E_NOINTERFACE = 0x80240015u;    // no such interface
constexpr TQSTATUS TQ_E_NOAGGREGATION = 0x80240016u;  // class factory asked to aggregate
constexpr TQSTATUS TQ_E_BUFTOOSMALL = 0x80240018u;    // caller's buffer too small

constexpr TQSTATUS TQ_E_NOENTRYPOINT = 0x8008000eu;  // module library without a factory entry point
constexpr TQSTATUS TQ_E_ORDERDONE = 0x8008000fu;     // completion order already finished
constexpr TQSTATUS TQ_E_QUEUECLOSED = 0x80080010u;   // message queue closed

// Binder failures are 0x8002nnnn; the same numbers are its log message ids.
constexpr TQSTATUS TQ_FACILITY_BINDER = 0x80020000u;
constexpr TQSTATUS TQ_E_BIND_VERSION = 0x80020001u;       // version other than 1.0
constexpr TQSTATUS TQ_E_BIND_DATA = 0x80020003u;          // bind data missing or bad; unknown mode
constexpr TQSTATUS TQ_E_BIND_NOCLASSDEF = 0x80020004u;    // class not defined
constexpr TQSTATUS TQ_E_BIND_NOCLASSIMP = 0x80020005u;    // class not implemented
constexpr TQSTATUS TQ_E_BIND_NOKEYS = 0x80020006u;        // binder module holds no registry keys
constexpr TQSTATUS TQ_E_BIND_NOLIBRARY = 0x80020007u;     // no usable library for the class
constexpr TQSTATUS TQ_MSG_BIND_LOADFAILED = 0x80020008u;  // a library could not be opened
constexpr TQSTATUS TQ_E_BIND_NOMALLOC = 0x80020009u;      // bind data read without an allocator
constexpr TQSTATUS TQ_E_BIND_CLASSSPACE = 0x8002000au;    // class spaces are not supported
constexpr TQSTATUS TQ_MSG_BIND_CREATEFAILED = 0x8002000bu;
constexpr TQSTATUS TQ_MSG_BIND_FACTORYFAILED = 0x8002000cu;
constexpr TQSTATUS TQ_E_BIND_NOENTRYPOINT = 0x8002000du;  // library without a factory entry point
constexpr TQSTATUS TQ_MSG_BIND_WORKERNOKEYS = 0x8002000eu;
constexpr TQSTATUS TQ_MSG_BIND_GUIDTEXT = 0x8002000fu;
constexpr TQSTATUS TQ_E_BIND_NOVERSIONKEY = 0x80020010u;  // no "1.0" below the implementation
constexpr TQSTATUS TQ_MSG_BIND_DATANOMEMORY = 0x80020011u;

// Core library ("tqutil") messages that are also returned as statuses.
constexpr TQSTATUS TQ_FACILITY_UTIL = 0x80080000u;
constexpr TQSTATUS TQ_MSG_UTIL_ALLOCTWICE = 0x80080006u;      // a buffer allocated a second time
constexpr TQSTATUS TQ_E_UTIL_NOMEMORY = 0x80080007u;          // a buffer could not get its memory
constexpr TQSTATUS TQ_MSG_UTIL_PENDINGDROPPED = 0x80080009u;  // a pending lazy unmarshal was dropped

// Load-balancer client.
constexpr TQSTATUS TQ_E_LB_NOSERVER = 0x80280001u;  // no load-balanced server is up
