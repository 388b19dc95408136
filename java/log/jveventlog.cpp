// libjveventlog: the event log and the HTTP log for Java code.  Each native
// makes one call of its log's interface; the library keeps no state.
#include <cstdint>

#include "jveventlog_natives.h"
#include "tqjvclient.h"
#include "tqbuffer.h"
#include "tqcontext.h"
#include "tqeventlog.h"
#include "tqjvframe.h"

using HCOM = Hcom_zivezevivi_types_COM;

// ---- com.zivezevivi.log.EventLog -------------------------------------------

TQJV_NATIVE(std::int32_t) com_zivezevivi_log_EventLog_initializenative(HCOM* self) {
  // The template argument picks the interface the call goes to, and the lambda captures nothing
  // because Initialize takes no arguments.
  return tqjv::Status<ITQEventLog>(self, [](ITQEventLog* l) { return l->Initialize(); });
}

TQJV_NATIVE(std::int32_t)
com_zivezevivi_log_EventLog_setSchedulenative(HCOM* self, std::int32_t intervalMs, std::int32_t batchSize) {
  // The lambda captures the two ints by reference, so it has to run before this native returns; it
  // must not be stored for later.
  return tqjv::Status<ITQEventLog>(self, [&](ITQEventLog* l) {
    // Java has no unsigned int, so both values cross as signed and are cast here. 5000 arrives as
    // 5000, while -1 arrives as the largest TQULONG.
    return l->SetSchedule(static_cast<TQULONG>(intervalMs), static_cast<TQULONG>(batchSize));
  });
}

// A null text is passed on as null.
TQJV_NATIVE(std::int32_t)
com_zivezevivi_log_EventLog_writeLognative(HCOM* self, std::int32_t type, std::int32_t category,
                                           Hjava_lang_String* text) {
  // The text is converted inside the operation, so the copy is made and deleted within one run of
  // it.
  return tqjv::Status<ITQEventLog>(self, [&](ITQEventLog* l) -> TQSTATUS {
    // This function owns the C copy and must delete it once the log has been called.
    char* t = TQJavaStringToCString(text);
    // The status is kept in a local because the copy has to outlive the call and still be deleted
    // before the return.
    const TQSTATUS st = l->WriteLog(static_cast<TQLONG>(type), static_cast<TQULONG>(category), t);
    // The array form of delete is needed for an array of char; on a null pointer it does nothing,
    // so a null text needs no test of its own.
    delete[] t;
    return st;
  });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_log_EventLog_flushnative(HCOM* self) {
  return tqjv::Status<ITQEventLog>(self, [](ITQEventLog* l) { return l->Flush(); });
}

// ---- com.zivezevivi.log.HTTPLog --------------------------------------------

TQJV_NATIVE(std::int32_t) com_zivezevivi_log_HTTPLog_initializenative(HCOM* self) {
  return tqjv::Status<ITQHTTPLog>(self, [](ITQHTTPLog* l) { return l->Initialize(); });
}

TQJV_NATIVE(std::int32_t)
com_zivezevivi_log_HTTPLog_setSchedulenative(HCOM* self, std::int32_t intervalMs, std::int32_t batchSize) {
  return tqjv::Status<ITQHTTPLog>(self, [&](ITQHTTPLog* l) {
    // The arguments keep the order of the event log's schedule, interval first and batch size
    // second. Both are plain ints in Java, so swapping them would still compile.
    return l->SetSchedule(static_cast<TQULONG>(intervalMs), static_cast<TQULONG>(batchSize));
  });
}

// The record is the buffer of the handle; a handle without one passes null.
TQJV_NATIVE(std::int32_t) com_zivezevivi_log_HTTPLog_writeLognative(HCOM* self, HCOM* record) {
  return tqjv::Status<ITQHTTPLog>(self, [&](ITQHTTPLog* l) {
    // The Ref is a named local so that it lasts until WriteLog has returned; the raw pointer
    // passed below comes from it.
    tqjv::Ref<ITQBuffer> b = tqjv::Take<ITQBuffer>(record);
    return l->WriteLog(b.get());
  });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_log_HTTPLog_flushnative(HCOM* self) {
  return tqjv::Status<ITQHTTPLog>(self, [](ITQHTTPLog* l) { return l->Flush(); });
}

// ---- the client classes -----------------------------------------------------

TQJV_NATIVE(std::int32_t) com_zivezevivi_log_EventLogEMC_setObjectnative(HCOM* self, HCOM* object) {
  // A client class differs from the others just in the interface named here. The setter and the
  // getter of one class must name the same one, or the getter would ask for an interface the
  // setter did not store.
  return jvclient::SetClientObject<ITQEventMgrClient>(self, object);
}
TQJV_NATIVE(HCOM*) com_zivezevivi_log_EventLogEMC_getObjectnative(HCOM* self) {
  return jvclient::GetClientObject<ITQEventMgrClient>(self);
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_log_EventLogTC_setObjectnative(HCOM* self, HCOM* object) {
  return jvclient::SetClientObject<ITQModuleThreadClient>(self, object);
}
TQJV_NATIVE(HCOM*) com_zivezevivi_log_EventLogTC_getObjectnative(HCOM* self) {
  return jvclient::GetClientObject<ITQModuleThreadClient>(self);
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_log_HTTPLogELC_setObjectnative(HCOM* self, HCOM* object) {
  // This interface has no counterpart among the event log's client classes; the other two HTTP log
  // clients use the same interfaces as the event log's.
  return jvclient::SetClientObject<ITQEventLogClient>(self, object);
}
TQJV_NATIVE(HCOM*) com_zivezevivi_log_HTTPLogELC_getObjectnative(HCOM* self) {
  return jvclient::GetClientObject<ITQEventLogClient>(self);
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_log_HTTPLogEMC_setObjectnative(HCOM* self, HCOM* object) {
  return jvclient::SetClientObject<ITQEventMgrClient>(self, object);
}
TQJV_NATIVE(HCOM*) com_zivezevivi_log_HTTPLogEMC_getObjectnative(HCOM* self) {
  return jvclient::GetClientObject<ITQEventMgrClient>(self);
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_log_HTTPLogTC_setObjectnative(HCOM* self, HCOM* object) {
  return jvclient::SetClientObject<ITQModuleThreadClient>(self, object);
}
TQJV_NATIVE(HCOM*) com_zivezevivi_log_HTTPLogTC_getObjectnative(HCOM* self) {
  return jvclient::GetClientObject<ITQModuleThreadClient>(self);
}

// The macro receives the name of the table, not its rows. A new native needs a definition above
// and a row in that table, and the two must agree on the name.
TQJV_DEFINE_STUBS(JVEVENTLOG_NATIVES)
