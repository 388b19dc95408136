// Settings of the "LOGGING" key as the administration commands of both logs
// carry them: a string (the database password, id 80, is kept enciphered),
// a byte or a 32-bit number.
#pragma once

#include <initializer_list>
#include <string>

#include "tqblock.h"
#include "tqobject.h"
#include "tqcontext.h"
#include "tqengine.h"
#include "tqtypes.h"

// The longest string setting SET_CONFIG stores: GET_CONFIG answers a string
// in at most 129 bytes (its type byte, its text and the NUL), the room an
// administration tool gives each item of the answer, so every value set
// through the administration commands can be read back through them.
constexpr TQULONG kMaxAnswerText = 127;
// The most characters of an enciphered password that both the answer of
// GET_CONFIG (128 bytes) and the logs' open path read back.
constexpr TQULONG kMaxStoredPassword = 127;
// Each 8 bytes of a password (and a last block for its end) encipher to two
// words of at most "0xffffffff" and a separator: 22 characters per block,
// less one.  Five blocks fit in kMaxStoredPassword, so every password of up
// to 39 characters does; a longer one fits only when its words are short.
constexpr TQULONG kSafePasswordLength = (kMaxStoredPassword + 1) / 22 * 8 - 1;
static_assert(kSafePasswordLength == 39, "five blocks of the cipher");

// One setting of a SET_CONFIG command, read and checked, not yet stored.
struct LogSettingValue {
  const char* name = nullptr;
  TQBYTE type = 0;
  TQULONG number = 0;
  std::string text;  // the password (id 80) enciphered
};

// Reads one value of the given type from `r` into `*out`, storing nothing.
// Strings longer than `maxLength` are refused.  The password (id 80) is
// enciphered here and refused when its enciphered form is longer than
// kMaxStoredPassword; then `*passwordTooLong` is set when the pointer is not
// null.
TQSTATUS ReadLogSetting(TQBlockReader& r, TQUSHORT id, const char* name, TQBYTE type, TQULONG maxLength,
                        LogSettingValue* out, bool* passwordTooLong);

// Stores a setting ReadLogSetting accepted.
TQSTATUS StoreLogSetting(ITQContext* ctx, const LogSettingValue& value);

// The longest string setting the logs read: the longest string the store
// holds.  A longer one (from a store that holds more, or cut by the file
// store's reader) is refused rather than read cut or as empty.
constexpr TQULONG kMaxLogSetting = 2047;

// Reads the string setting `name` of the "LOGGING" key whole, up to
// kMaxLogSetting characters.  A missing value is written back empty.
// `*out` is empty on failure, and the store's status returned; a stored
// value longer than kMaxLogSetting gives TQ_E_BUFTOOSMALL.
TQSTATUS ReadLogString(ITQContext* ctx, const char* name, std::string* out);

// A string setting and where it goes.
struct LogStringSetting {
  const char* name;
  std::string* value;
};
// Reads the settings in order with ReadLogString; other failures leave their
// value empty, as ReadLogString does.  TQ_E_BUFTOOSMALL at the first one
// longer than kMaxLogSetting, named in `*tooLong`; else TQ_S_OK.
TQSTATUS ReadLogStrings(ITQContext* ctx, std::initializer_list<LogStringSetting> settings, const char** tooLong);
// Where a log's table is: the connection's source, database and user, the
// table, and the password as stored (enciphered).
struct LogTableSettings {
  std::string source, database, table, user, stored;
};
// Reads them with ReadLogStrings from the settings `names` gives in that
// order; an empty one would open another source or table, or connect
// without the password.
TQSTATUS ReadLogTableSettings(ITQContext* ctx, const char* const (&names)[5], LogTableSettings* out,
                              const char** tooLong);

// Writes the type byte and the stored value of `name` (`def` for a missing
// number) to `w`; `*fits` tells whether the answer fit the output buffer.
// A string is answered whole, also one longer than kMaxAnswerText that
// reached the store by other means, when the buffer has room for it.
TQSTATUS AnswerLogSetting(TQBlockWriter& w, ITQContext* ctx, const char* name, TQBYTE type, TQULONG def,
                          bool* fits);

// Opens the data connection a log writes its table through (the data
// module's driver for the log tables) with the settings read from
// "LOGGING".  Answers the data module's status, or TQ_E_OUTOFMEMORY; on
// TQ_S_OK `*out` holds the connection, which may still be null when the
// module handed out no data connection.
TQSTATUS OpenLogDataConn(ITQModuleData* data, const std::string& source, const std::string& database,
                         const std::string& user, const std::string& password, TQComPtr<ITQDataConn>* out);
