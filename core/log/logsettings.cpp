#include "logsettings.h"

#include <cstring>
#include <memory>
#include <new>

#include "logmodules.h"
#include "tqadmin.h"
#include "tqcipher.h"
#include "tqprofile.h"
#include "tqstatus.h"

namespace {
constexpr TQUSHORT kPasswordId = 80;
// Room for an enciphered password of the longest setting.
constexpr TQULONG kCipherArea = 260;
// Room for any string the store holds (2047 characters).
constexpr TQULONG kAnswerText = 2048;
}  // namespace

TQSTATUS StoreLogSetting(TQBlockReader& r, ITQContext* ctx, TQUSHORT id, const char* name, TQBYTE type,
                         TQULONG maxLength, TQULONG* number, bool* passwordTooLong) {
  if (type == TQADMIN_TYPE_STRING) {
    const char* text = nullptr;
    if (!r.String(&text, maxLength)) return TQ_E_FAIL;
    if (id != kPasswordId) return TQGDSCurrentSetString(ctx, kLoggingKey, name, text);
    char enciphered[kCipherArea];
    TQSTATUS st = orvaneencipherstring(text, enciphered, sizeof enciphered);
    if (st == TQ_S_OK && std::strlen(enciphered) > kMaxStoredPassword) st = TQ_E_BUFTOOSMALL;
    // Stored, a longer one would be read back as empty (or fail GET_CONFIG):
    // the logs would connect without a password.  Refused.
    if (st == TQ_E_BUFTOOSMALL && passwordTooLong != nullptr) *passwordTooLong = true;
    if (st != TQ_S_OK) return TQ_E_FAIL;
    return TQGDSCurrentSetString(ctx, kLoggingKey, name, enciphered);
  }
  TQULONG v = 0;
  if (type == TQADMIN_TYPE_BYTE) {
    TQBYTE b = 0;
    if (!r.U8(&b)) return TQ_E_FAIL;
    v = b;
  } else if (!r.U32(&v)) {
    return TQ_E_FAIL;
  }
  if (number != nullptr) *number = v;
  return TQGDSCurrentSetLong(ctx, kLoggingKey, name, v);
}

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
  TQSTATUS st = TQGDSCurrentGetLong(ctx, kLoggingKey, name, &v, def);
  if (st != TQ_S_OK) return st;
  *fits = type == TQADMIN_TYPE_BYTE ? w.U8(TQADMIN_TYPE_BYTE) && w.U8(TQBYTE(v))
                                    : w.U8(TQADMIN_TYPE_LONG) && w.U32(v);
  return TQ_S_OK;
}
