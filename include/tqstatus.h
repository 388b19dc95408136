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
constexpr TQSTATUS TQ_E_OUTOFMEMORY = 0x80240008u;    // no memory
constexpr TQSTATUS TQ_E_KEYTOOLONG = 0x8024000cu;     // a key longer than the caller's buffer
constexpr TQSTATUS TQ_E_FAIL = 0x8024000du;           // failure or bad state
constexpr TQSTATUS TQ_E_NOCLASS = 0x80240011u;        // no such class or object
constexpr TQSTATUS TQ_E_POINTER = 0x80240014u;        // null out-pointer
constexpr TQSTATUS TQ_E_NOINTERFACE = 0x80240015u;    // no such interface
constexpr TQSTATUS TQ_E_NOAGGREGATION = 0x80240016u;  // class factory asked to aggregate
constexpr TQSTATUS TQ_E_BUFTOOSMALL = 0x80240018u;    // caller's buffer too small

constexpr TQSTATUS TQ_E_NOENTRYPOINT = 0x8008000eu;   // module library without a factory entry point
constexpr TQSTATUS TQ_E_ORDERDONE = 0x8008000fu;      // completion order already finished
constexpr TQSTATUS TQ_E_QUEUECLOSED = 0x80080010u;    // message queue closed

// Binder failures are 0x8002nnnn; the same numbers are its log message ids.
constexpr TQSTATUS TQ_FACILITY_BINDER = 0x80020000u;

// Core library ("tqutil") messages that are also returned as statuses.
constexpr TQSTATUS TQ_FACILITY_UTIL = 0x80080000u;
constexpr TQSTATUS TQ_MSG_UTIL_ALLOCTWICE = 0x80080006u;    // a buffer allocated a second time
constexpr TQSTATUS TQ_E_UTIL_NOMEMORY = 0x80080007u;        // a buffer could not get its memory
constexpr TQSTATUS TQ_MSG_UTIL_PENDINGDROPPED = 0x80080009u; // a pending lazy unmarshal was dropped
