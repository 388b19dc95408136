// Settings of the "LOGGING" key as the administration commands of both logs
// carry them: a string (the database password, id 80, is kept enciphered),
// a byte or a 32-bit number.
#pragma once

#include "adminbuf.h"
#include "tqcontext.h"
#include "tqtypes.h"

// Reads one value of the given type from `r` and stores it under `name`.
// Strings longer than `maxLength` are refused.  A number read is handed back
// through `number` when it is not null.
TQSTATUS StoreLogSetting(AdminReader& r, ITQContext* ctx, TQUSHORT id, const char* name, TQBYTE type,
                         TQULONG maxLength, TQULONG* number);

// Writes the type byte and the stored value of `name` (`def` for a missing
// number) to `w`; `*fits` tells whether the answer fit the output buffer.
TQSTATUS AnswerLogSetting(AdminWriter& w, ITQContext* ctx, const char* name, TQBYTE type, TQULONG def, bool* fits);
