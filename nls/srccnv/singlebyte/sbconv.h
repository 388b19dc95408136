// The single-byte converter set (libsbconv31.so): ISO 8859-2 to -9 and -15,
// Mac OS Symbol and Dingbats, Windows code pages 1250-1258, code pages 874
// and 866, KOI8-R, each to and from UCS-2.
//
// The framework opens the library by file name when the registry names it
// for a pair, or a host registers its static list with
// NLS_RegisterStaticLibrary.
#pragma once

#include "nls/srccnv/encconv.h"

// The 46 rows of the set and a terminator.
TQ_EXTERN_C TQ_EXPORT const NLS_StaticConverterEntry _EXPORT_STATICLINK_HSSB_[47];
TQ_EXTERN_C TQ_EXPORT const NLS_StaticConverterEntry* const _STATICLINK_HSSB_;
TQ_EXTERN_C TQ_EXPORT const NLS_StaticConverterEntry* NLS_GetSingleByteStaticConverterRegistry();

// Factories, "NEW<SET>TOUNICODEENCODINGCONVERTER" and
// "NEWUNICODETO<SET>ENCODINGCONVERTER".
#define TQ_SB_DECLARE(SET)                                                          \
  TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEW##SET##TOUNICODEENCODINGCONVERTER(); \
  TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWUNICODETO##SET##ENCODINGCONVERTER();
TQ_SB_DECLARE(LATIN2)
TQ_SB_DECLARE(LATIN3)
TQ_SB_DECLARE(LATIN4)
TQ_SB_DECLARE(LATIN5)
TQ_SB_DECLARE(LATIN6)
TQ_SB_DECLARE(LATIN7)
TQ_SB_DECLARE(LATIN8)
TQ_SB_DECLARE(LATIN9)
TQ_SB_DECLARE(LATIN15)
TQ_SB_DECLARE(DINGBAT)
TQ_SB_DECLARE(SYMBOL)
TQ_SB_DECLARE(CP1250)
TQ_SB_DECLARE(CP1251)
TQ_SB_DECLARE(CP1252)
TQ_SB_DECLARE(CP1253)
TQ_SB_DECLARE(CP1254)
TQ_SB_DECLARE(CP1255)
TQ_SB_DECLARE(CP1256)
TQ_SB_DECLARE(CP1257)
TQ_SB_DECLARE(CP1258)
TQ_SB_DECLARE(CP874)
TQ_SB_DECLARE(CP866)
TQ_SB_DECLARE(KOI8R)
#undef TQ_SB_DECLARE
