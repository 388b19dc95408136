// The natives of libjveventlog: the event log (com.zivezevivi.log.EventLog),
// the HTTP log (HTTPLog) and their five client classes.
#pragma once

#include "tqjvcom.h"

// There is one line for each of the seven Java classes whose natives the table lists. A class
// added to the table belongs here as well.
TQJV_COM_SUBCLASS(com_zivezevivi_log_EventLog);
TQJV_COM_SUBCLASS(com_zivezevivi_log_HTTPLog);
TQJV_COM_SUBCLASS(com_zivezevivi_log_EventLogEMC);
TQJV_COM_SUBCLASS(com_zivezevivi_log_EventLogTC);
TQJV_COM_SUBCLASS(com_zivezevivi_log_HTTPLogELC);
TQJV_COM_SUBCLASS(com_zivezevivi_log_HTTPLogEMC);
TQJV_COM_SUBCLASS(com_zivezevivi_log_HTTPLogTC);

// The descriptor is kept as a literal so that the compiler can join it to its neighbours: "("
// JVEVENTLOG_COM ")I" becomes "(Lcom/zivezevivi/types/COM;)I", a method taking one COM object and
// returning an int.
#define JVEVENTLOG_COM "Lcom/zivezevivi/types/COM;"

// Each row gives the package, class, method, JVM descriptor and kind of one native. The first
// three joined by underscores are the C++ name, as in com_zivezevivi_log_EventLog_flushnative. The
// descriptor must match the Java declaration: "(II)I" stands for two ints in and an int out, and
// the object itself is not listed. The C++ side takes HCOM* for any object, so the compiler does
// not notice a wrong class name such as that of Buffer in writeLognative.
#define JVEVENTLOG_NATIVES(X)                                                                 \
  X(com_zivezevivi_log, EventLog, initializenative, "()I", instance)                          \
  X(com_zivezevivi_log, EventLog, setSchedulenative, "(II)I", instance)                       \
  X(com_zivezevivi_log, EventLog, writeLognative, "(IILjava/lang/String;)I", instance)        \
  X(com_zivezevivi_log, EventLog, flushnative, "()I", instance)                               \
  X(com_zivezevivi_log, HTTPLog, initializenative, "()I", instance)                           \
  X(com_zivezevivi_log, HTTPLog, setSchedulenative, "(II)I", instance)                        \
  X(com_zivezevivi_log, HTTPLog, writeLognative, "(Lcom/zivezevivi/util/Buffer;)I", instance) \
  X(com_zivezevivi_log, HTTPLog, flushnative, "()I", instance)                                \
  X(com_zivezevivi_log, EventLogEMC, setObjectnative, "(" JVEVENTLOG_COM ")I", instance)      \
  X(com_zivezevivi_log, EventLogEMC, getObjectnative, "()" JVEVENTLOG_COM, instance)          \
  X(com_zivezevivi_log, EventLogTC, setObjectnative, "(" JVEVENTLOG_COM ")I", instance)       \
  X(com_zivezevivi_log, EventLogTC, getObjectnative, "()" JVEVENTLOG_COM, instance)           \
  X(com_zivezevivi_log, HTTPLogELC, setObjectnative, "(" JVEVENTLOG_COM ")I", instance)       \
  X(com_zivezevivi_log, HTTPLogELC, getObjectnative, "()" JVEVENTLOG_COM, instance)           \
  X(com_zivezevivi_log, HTTPLogEMC, setObjectnative, "(" JVEVENTLOG_COM ")I", instance)       \
  X(com_zivezevivi_log, HTTPLogEMC, getObjectnative, "()" JVEVENTLOG_COM, instance)           \
  X(com_zivezevivi_log, HTTPLogTC, setObjectnative, "(" JVEVENTLOG_COM ")I", instance)        \
  X(com_zivezevivi_log, HTTPLogTC, getObjectnative, "()" JVEVENTLOG_COM, instance)
