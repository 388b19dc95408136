/*
 * Carries log settings between administration blocks, the setting store and the code that opens
 * the log tables. A new value is read from a block by ReadLogSetting and put in the store by
 * StoreLogSetting; later it is read back for use by the ReadLogString family or answered to an
 * administrator by AnswerLogSetting. A password is enciphered on its way in and stays so in the
 * store and in answers. Text that is too long is refused, not cut.
 */
#include "logsettings.h"

#include <cstring>
#include <memory>
#include <new>

#include "logmodules.h"
#include "tqadmin.h"
#include "tqcipher.h"
#include "tqprofile.h"
#include "tqstatus.h"
#include "tqvallist.h"

namespace {
constexpr TQUSHORT kPasswordId = 80;
// Room for an enciphered password of the longest setting.
constexpr TQULONG kCipherArea = 260;
// Room for any string the store holds.
constexpr TQULONG kAnswerText = kMaxLogSetting + 1;
}  // namespace

// The caller has already read the type byte. `passwordTooLong` is only ever set to true, so it
// must start out false; it tells that case from the other failures, which all return TQ_E_FAIL.
TQSTATUS ReadLogSetting(TQBlockReader& r, TQUSHORT id, const char* name, TQBYTE type, TQULONG maxLength,
                        LogSettingValue* out, bool* passwordTooLong) {
  // The pointer is kept, not the text, so `name` must outlive the value.
  out->name = name;
  out->type = type;
  out->number = 0;
  out->text.clear();
  if (type == TQADMIN_TYPE_STRING) {
    const char* text = nullptr;
    if (!r.String(&text, maxLength)) return TQ_E_FAIL;
    return TQGuardAlloc(TQ_E_OUTOFMEMORY, [&]() -> TQSTATUS {
      if (id != kPasswordId) {
        out->text = text;
        return TQ_S_OK;
      }
      char enciphered[kCipherArea];
      TQSTATUS st = orvaneencipherstring(text, enciphered, sizeof enciphered);
      // Enciphered text may outgrow the buffer, or fit it and still exceed what may be stored;
      // both become one status, so the flag below covers both.
      if (st == TQ_S_OK && std::strlen(enciphered) > kMaxStoredPassword) st = TQ_E_BUFTOOSMALL;
      // Stored, a longer one would be read back as empty (or fail
      // GET_CONFIG): the logs would connect without a password.  Refused.
      if (st == TQ_E_BUFTOOSMALL && passwordTooLong != nullptr) *passwordTooLong = true;
      if (st != TQ_S_OK) return TQ_E_FAIL;
      out->text = enciphered;
      return TQ_S_OK;
    });
  }
  if (type == TQADMIN_TYPE_BYTE) {
    TQBYTE b = 0;
    if (!r.U8(&b)) return TQ_E_FAIL;
    out->number = b;
  } else if (!r.U32(&out->number)) {
    return TQ_E_FAIL;
  }
  return TQ_S_OK;
}

// Bytes are stored as longs too; only strings are kept differently.
TQSTATUS StoreLogSetting(ITQContext* ctx, const LogSettingValue& value) {
  if (value.type == TQADMIN_TYPE_STRING)
    return TQGDSCurrentSetString(ctx, kLoggingKey, value.name, value.text.c_str());
  return TQGDSCurrentSetLong(ctx, kLoggingKey, value.name, value.number);
}

TQSTATUS ReadLogString(ITQContext* ctx, const char* name, std::string* out) {
  out->clear();
  // One byte more than the longest setting and its NUL: a value that fills
  // it is longer than the log takes, also one stored without its NUL,
  // which the read would otherwise hand out cut.
  constexpr TQULONG kRead = kMaxLogSetting + 2;
  std::unique_ptr<char[]> text(new (std::nothrow) char[kRead]);
  if (!text) return TQ_E_OUTOFMEMORY;
  text[0] = 0;
  TQSTATUS st = TQGDSCurrentGetString(ctx, kLoggingKey, name, text.get(), kRead, "");
  if (st != TQ_S_OK) return st;
  // Ends the text even if the store filled the whole buffer, so strlen stays inside it. With a
  // limit of 10 the buffer has 12 bytes: 11 characters can arrive, and 11 is refused.
  text[kRead - 1] = 0;
  if (std::strlen(text.get()) > kMaxLogSetting) return TQ_E_BUFTOOSMALL;
  return TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    out->assign(text.get());
    return TQ_S_OK;
  });
}

// Only a value that is too long stops the loop. After another failure that setting is empty and
// the next one is read; `tooLong` is set in the first case alone.
TQSTATUS ReadLogStrings(ITQContext* ctx, std::initializer_list<LogStringSetting> settings, const char** tooLong) {
  for (const LogStringSetting& setting : settings) {
    if (ReadLogString(ctx, setting.name, setting.value) == TQ_E_BUFTOOSMALL) {
      *tooLong = setting.name;
      return TQ_E_BUFTOOSMALL;
    }
  }
  return TQ_S_OK;
}

// The order of `names` is fixed: source, database, table, user, stored.
TQSTATUS ReadLogTableSettings(ITQContext* ctx, const char* const (&names)[5], LogTableSettings* out,
                              const char** tooLong) {
  return ReadLogStrings(ctx,
                        {{names[0], &out->source},
                         {names[1], &out->database},
                         {names[2], &out->table},
                         {names[3], &out->user},
                         {names[4], &out->stored}},
                        tooLong);
}

// The status tells whether the store could be read, `fits` whether the block had room; `fits` is
// set only when the status is TQ_S_OK.
TQSTATUS AnswerLogSetting(TQBlockWriter& w, ITQContext* ctx, const char* name, TQBYTE type, TQULONG def,
                          bool* fits) {
  if (type == TQADMIN_TYPE_STRING) {
    // The password is answered as stored: enciphered.
    std::unique_ptr<char[]> text(new (std::nothrow) char[kAnswerText]);
    if (!text) return TQ_E_OUTOFMEMORY;
    TQSTATUS st = TQGDSCurrentGetString(ctx, kLoggingKey, name, text.get(), kAnswerText, "");
    if (st != TQ_S_OK) return st;
    *fits = w.U8(TQADMIN_TYPE_STRING) && w.String(text.get());
    return TQ_S_OK;
  }
  TQULONG v = 0;
  // For a byte setting only the low eight bits are answered: a stored 300 would go out as 44.
  TQSTATUS st = TQGDSCurrentGetLong(ctx, kLoggingKey, name, &v, def);
  if (st != TQ_S_OK) return st;
  *fits = type == TQADMIN_TYPE_BYTE ? w.U8(TQADMIN_TYPE_BYTE) && w.U8(TQBYTE(v))
                                    : w.U8(TQADMIN_TYPE_LONG) && w.U32(v);
  return TQ_S_OK;
}

TQSTATUS OpenLogDataConn(ITQModuleData* data, const std::string& source, const std::string& database,
                         const std::string& user, const std::string& password, TQComPtr<ITQDataConn>* out) {
  constexpr TQULONG kDataDriver = 0x8001;
  out->reset();
  TQComPtr<ITQValList> list(TQCreateValList());
  if (!list) return TQ_E_OUTOFMEMORY;
  list->SetValString("DSN", source.c_str());
  list->SetValString("DB", database.c_str());
  list->SetValString("USER", user.c_str());
  // Passed on as given: nothing is deciphered here, so the caller hands in the password in the
  // form the driver expects.
  list->SetValString("PSWD", password.c_str());
  TQComPtr<ITQObject> conn;
  const TQSTATUS st = data->CreateDataConn(0, kDataDriver, list.get(), conn.put());
  list.reset();
  // The status is that of CreateDataConn alone, so a caller has to check `out` for null even after
  // TQ_S_OK.
  if (st == TQ_S_OK && conn) conn.As(*out);
  return st;
}
