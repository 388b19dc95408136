// The event log: the one log every module writes to.
#pragma once

#include "tqunknown.h"

// Event types: a bit set.  Where one word is needed, error wins over warning,
// and anything else reads as info.
constexpr TQLONG TQEVENT_INFO = 1;
constexpr TQLONG TQEVENT_WARNING = 2;
constexpr TQLONG TQEVENT_ERROR = 4;
constexpr TQLONG TQEVENT_OTHER = 8;  // passes every mode filter

// ITQEventLog::Takes: no sink would take a line of that type now.
constexpr TQSTATUS TQ_S_EVENTLOG_UNTAKEN = 0x40190001u;

struct TQ_EXPORT ITQEventLog : ITQObject {
  TQ_INTERFACE_ID(ITQEventLog, ITQObject)
  virtual TQSTATUS Initialize() = 0;
  virtual TQSTATUS SetSchedule(TQULONG intervalMs, TQULONG batchSize) = 0;
  // A non-zero top byte of `id` asks the log to decorate `text`; the message
  // functions pass a module id there, whose lines are already decorated.
  virtual TQSTATUS WriteLog(TQLONG eventType, TQULONG id, const char* text) = 0;
  virtual TQSTATUS Flush() = 0;
  virtual TQSTATUS SetRotateSchedule(const char* expression) = 0;
  // Whether a line of `eventType` written now would reach any sink: 0 when
  // one takes it, TQ_S_EVENTLOG_UNTAKEN when none would (the log is off, or
  // the console is off or its filter drops the type, and so does the mode
  // filter of the files).  A caller may skip building a line no sink takes;
  // a log that cannot tell takes every line.
  virtual TQSTATUS Takes(TQLONG eventType) {
    (void)eventType;
    return 0;
  }

 protected:
  ~ITQEventLog() = default;
};

struct ITQBuffer;

// The HTTP log: one table row per web request, handed over as a record of
// named fields ("<column>[TQL]<type><value>[TQL]...").
struct TQ_EXPORT ITQHTTPLog : ITQObject {
  TQ_INTERFACE_ID(ITQHTTPLog, ITQObject)
  virtual TQSTATUS Initialize() = 0;
  virtual TQSTATUS SetSchedule(TQULONG intervalMs, TQULONG batchSize) = 0;
  virtual TQSTATUS WriteLog(ITQBuffer* record) = 0;
  virtual TQSTATUS Flush() = 0;

 protected:
  ~ITQHTTPLog() = default;
};

// A free-standing event log without context or module: every setting takes
// its default (libeventlog).
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEventLogBasic(ITQEventLog** out);
