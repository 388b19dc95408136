// The tables of the single-byte converter set (generated in sbtables.cpp).
#pragma once

#include "nls/srccnv/encconv.h"

// To-UCS-2 and from-UCS-2 tables by identifier, 23 each and a terminator.
extern const UnicodeTableList gSBUnicodeToTableList[24];
extern const UnicodeTableList gSBUnicodeFromTableList[24];

// One table set per charset: one table of the charset's identifier over the
// bytes 0x00-0xFF.
extern const UnicodeTableSet gSBTableSetLatin2;
extern const UnicodeTableSet gSBTableSetLatin3;
extern const UnicodeTableSet gSBTableSetLatin4;
extern const UnicodeTableSet gSBTableSetLatin5;
extern const UnicodeTableSet gSBTableSetLatin6;
extern const UnicodeTableSet gSBTableSetLatin7;
extern const UnicodeTableSet gSBTableSetLatin8;
extern const UnicodeTableSet gSBTableSetLatin9;
extern const UnicodeTableSet gSBTableSetLatin15;
extern const UnicodeTableSet gSBTableSetSymbol;
extern const UnicodeTableSet gSBTableSetDingbat;
extern const UnicodeTableSet gSBTableSetCP1250;
extern const UnicodeTableSet gSBTableSetCP1251;
extern const UnicodeTableSet gSBTableSetCP1252;
extern const UnicodeTableSet gSBTableSetCP1253;
extern const UnicodeTableSet gSBTableSetCP1254;
extern const UnicodeTableSet gSBTableSetCP1255;
extern const UnicodeTableSet gSBTableSetCP1256;
extern const UnicodeTableSet gSBTableSetCP1257;
extern const UnicodeTableSet gSBTableSetCP1258;
extern const UnicodeTableSet gSBTableSetCP874;
extern const UnicodeTableSet gSBTableSetCP866;
extern const UnicodeTableSet gSBTableSetKOI8R;
