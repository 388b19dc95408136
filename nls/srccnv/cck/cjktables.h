// Mapping tables of the Chinese and Korean converter set (cjktables.cpp,
// generated).
#pragma once

#include "nls/srccnv/dbtables.h"

extern const DBTables gGB2312Tables;  // GB 2312 in its EUC-CN form
extern const DBTables gGBKTables;
extern const DBTables gBIG5Tables;
extern const DBTables gEUCKRTables;  // KS C 5601 in its EUC-KR form
extern const DBTables gCP949Tables;
extern const DBTables gCNS1Tables;  // EUC-TW plane 1 (with the single bytes)
extern const DBTables gCNS2Tables;  // plane 2, the two bytes after 0x8E 0xA2
extern const DBTables gCNS3Tables;  // plane 3, the two bytes after 0x8E 0xA3
