// The core library's log sink.
//
// The core library reports its own failures (buffers allocated twice, no
// memory, dropped lazy unmarshals) through one process-wide sink.  Until a
// sink is set nothing is logged; the statuses are returned all the same.
#pragma once

#include "tqtypes.h"

// Event types of a log line.
constexpr TQULONG TQ_EVENT_INFO = 1;
constexpr TQULONG TQ_EVENT_WARNING = 2;
constexpr TQULONG TQ_EVENT_ERROR = 4;

// Receives the message id (facility 0x8008, the core library's message
// database) and the event type of each line the core library writes.
using TQUtilLogSink = void (*)(TQULONG msgId, TQULONG eventType);

// Installs the sink (null: log nothing) and returns the previous one.
TQ_EXTERN_C TQ_EXPORT TQUtilLogSink TQUtilSetLogSink(TQUtilLogSink sink);

// Writes one line through the sink, when one is set.
void TQUtilLog(TQULONG msgId, TQULONG eventType);
