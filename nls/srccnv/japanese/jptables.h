// Mapping tables of the Japanese converter set (jptables.cpp, generated).
#pragma once

#include "nls/srccnv/dbtables.h"

extern const DBTables gSJISTables;     // Shift_JIS
extern const DBTables gJIS0208Tables;  // EUC-JP: single bytes, 0x8E katakana, JIS X 0208
extern const DBTables gJIS0212Tables;  // EUC-JP: JIS X 0212, the two bytes after 0x8F
