// The tables built into the conversion library (generated in
// builtintables.cpp): Mac OS Roman (identifier 6), used by the Mac OS Roman
// converters, and ISO 8859-1 (identifier 2), which no converter loads.
#pragma once

#include "encconv.h"

extern const UnicodeTableList gBuiltinUnicodeToTableList[3];
extern const UnicodeTableList gBuiltinUnicodeFromTableList[3];
extern const UnicodeTableSet gBuiltinTableSetMacRoman;
extern const UnicodeTableSet gBuiltinTableSetLatin1;
