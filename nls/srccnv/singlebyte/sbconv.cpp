// The single-byte converter set: every converter is a plain table-driven
// TEncodingConverter over one of the set's table sets; this file only holds
// the factories and the static list.
#include "sbconv.h"

#include <atomic>
#include <new>

#include "sbtables.h"

namespace {

// Makes table-driven converters between UCS-2 and 23 single-byte charsets and lists them for
// static linking. One macro turns each charset into a pair of exported factories, which call
// NewToUnicode or NewFromUnicode with the charset's table set. A second macro writes the matching
// pair of list rows, so the factories have to be defined before the list that points to them. No
// converter class is defined here: what sets one converter apart from another is the arguments its
// constructor gets.
constexpr const char* kUCS2 = "ISO-10646-UCS-2";

// The library's module reference, marked when a converter is made.
std::atomic<std::int32_t> gModuleRef{0};

// Both helpers below call this first, because they pass the value of gModuleRef to the
// constructor; otherwise the first converter would be given 0.
void Init_ResModule() { gModuleRef = 1; }

// Every table of the set, so that its converters load them when built.
const resourceMapTable resourceTableSB[] = {
    {10, "Latin2", "sbconv"},  {14, "Latin3", "sbconv"}, {15, "Latin4", "sbconv"},  {16, "Latin5", "sbconv"},
    {17, "Latin6", "sbconv"},  {18, "Latin7", "sbconv"}, {19, "Latin8", "sbconv"},  {20, "Latin9", "sbconv"},
    {57, "Latin15", "sbconv"}, {21, "Symbol", "sbconv"}, {22, "Dingbat", "sbconv"}, {44, "CP1250", "sbconv"},
    {41, "CP1251", "sbconv"},  {52, "CP1252", "sbconv"}, {43, "CP1253", "sbconv"},  {45, "CP1254", "sbconv"},
    {53, "CP1255", "sbconv"},  {54, "CP1256", "sbconv"}, {55, "CP1257", "sbconv"},  {56, "CP1258", "sbconv"},
    {58, "CP874", "sbconv"},   {59, "CP866", "sbconv"},  {39, "KOI8R", "sbconv"},   {0, "", ""},
};

// Builds the converter from the charset to UCS-2. Both table lists are passed whatever the
// direction, and kToUnicode tells the converter which way to go. The table set is passed by
// address, so it has to outlive the converter. The result is null when memory runs out.
TEncodingConverter* NewToUnicode(const char* name, const UnicodeTableSet& set) {
  Init_ResModule();
  TEncodingConverter* c = new (std::nothrow)
      TEncodingConverter(name, kUCS2, &set, gSBUnicodeFromTableList, gSBUnicodeToTableList, set.charsetId, 2,
                         resourceTableSB, gModuleRef.load(), TEncodingConverter::kToUnicode);
  return c;
}

// Mirrors NewToUnicode over the same table set, with the two names swapped, 1 in place of 2 and
// kFromUnicode as the direction. A change to the shared arguments belongs in both helpers.
TEncodingConverter* NewFromUnicode(const char* name, const UnicodeTableSet& set) {
  Init_ResModule();
  TEncodingConverter* c = new (std::nothrow)
      TEncodingConverter(kUCS2, name, &set, gSBUnicodeFromTableList, gSBUnicodeToTableList, set.charsetId, 1,
                         resourceTableSB, gModuleRef.load(), TEncodingConverter::kFromUnicode);
  return c;
}

}  // namespace

// SET goes into the exported function names, Set into the name of the table set, and NAME is the
// charset name the converter reports. LATIN2 with Latin2 thus gives
// NEWLATIN2TOUNICODEENCODINGCONVERTER and NEWUNICODETOLATIN2ENCODINGCONVERTER, both over
// gSBTableSetLatin2.
#define TQ_SB_FACTORIES(SET, Set, NAME)                                              \
  TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEW##SET##TOUNICODEENCODINGCONVERTER() { \
    return NewToUnicode(NAME, gSBTableSet##Set);                                     \
  }                                                                                  \
  TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWUNICODETO##SET##ENCODINGCONVERTER() { \
    return NewFromUnicode(NAME, gSBTableSet##Set);                                   \
  }

// The charset names are written again in the list further down. The two have to agree, or a row
// would offer a name that its converter does not carry. A new charset needs a line here, its rows
// there and two more entries in the array size: 23 charsets take 46 rows, and the null row makes
// 47.
TQ_SB_FACTORIES(LATIN2, Latin2, "ISO_8859-2:1987")
TQ_SB_FACTORIES(LATIN3, Latin3, "ISO_8859-3:1988")
TQ_SB_FACTORIES(LATIN4, Latin4, "ISO_8859-4:1988")
TQ_SB_FACTORIES(LATIN5, Latin5, "ISO_8859-5:1988")
TQ_SB_FACTORIES(LATIN6, Latin6, "ISO_8859-6:1987")
TQ_SB_FACTORIES(LATIN7, Latin7, "ISO_8859-7:1987")
TQ_SB_FACTORIES(LATIN8, Latin8, "ISO_8859-8:1988")
TQ_SB_FACTORIES(LATIN9, Latin9, "ISO_8859-9:1989")
TQ_SB_FACTORIES(LATIN15, Latin15, "ISO_8859-15")
TQ_SB_FACTORIES(DINGBAT, Dingbat, "x-mac-dingbats")
TQ_SB_FACTORIES(SYMBOL, Symbol, "x-mac-symbol")
TQ_SB_FACTORIES(CP1250, CP1250, "windows-1250")
TQ_SB_FACTORIES(CP1251, CP1251, "windows-1251")
TQ_SB_FACTORIES(CP1252, CP1252, "windows-1252")
TQ_SB_FACTORIES(CP1253, CP1253, "windows-1253")
TQ_SB_FACTORIES(CP1254, CP1254, "windows-1254")
TQ_SB_FACTORIES(CP1255, CP1255, "windows-1255")
TQ_SB_FACTORIES(CP1256, CP1256, "windows-1256")
TQ_SB_FACTORIES(CP1257, CP1257, "windows-1257")
TQ_SB_FACTORIES(CP1258, CP1258, "windows-1258")
TQ_SB_FACTORIES(CP874, CP874, "Cp874")
TQ_SB_FACTORIES(CP866, CP866, "Cp866")
TQ_SB_FACTORIES(KOI8R, KOI8R, "KOI8-R")

#define TQ_SB_ROWS(SET, Set, NAME)                                                                          \
  {NAME, "ISO-10646-UCS-2", "New" #Set "ToUnicodeEncodingConverter", NEW##SET##TOUNICODEENCODINGCONVERTER}, \
      {"ISO-10646-UCS-2", NAME, "NewUnicodeTo" #Set "EncodingConverter", NEWUNICODETO##SET##ENCODINGCONVERTER},

TQ_EXTERN_C TQ_EXPORT const NLS_StaticConverterEntry _EXPORT_STATICLINK_HSSB_[47] = {
    TQ_SB_ROWS(LATIN2, Latin2, "ISO_8859-2:1987") TQ_SB_ROWS(LATIN3, Latin3, "ISO_8859-3:1988")
        TQ_SB_ROWS(LATIN4, Latin4, "ISO_8859-4:1988") TQ_SB_ROWS(LATIN5, Latin5, "ISO_8859-5:1988")
            TQ_SB_ROWS(LATIN6, Latin6, "ISO_8859-6:1987") TQ_SB_ROWS(LATIN7, Latin7, "ISO_8859-7:1987")
                TQ_SB_ROWS(LATIN8, Latin8, "ISO_8859-8:1988") TQ_SB_ROWS(LATIN9, Latin9, "ISO_8859-9:1989")
                    TQ_SB_ROWS(LATIN15, Latin15, "ISO_8859-15")
    // The Mac rows: both sets to UCS-2 first, then both from it.
    {"x-mac-dingbats", "ISO-10646-UCS-2", "NewDingbatToUnicodeEncodingConverter",
     NEWDINGBATTOUNICODEENCODINGCONVERTER},
    {"x-mac-symbol", "ISO-10646-UCS-2", "NewSymbolToUnicodeEncodingConverter",
     NEWSYMBOLTOUNICODEENCODINGCONVERTER},
    {"ISO-10646-UCS-2", "x-mac-dingbats", "NewUnicodeToDingbatEncodingConverter",
     NEWUNICODETODINGBATENCODINGCONVERTER},
    {"ISO-10646-UCS-2", "x-mac-symbol", "NewUnicodeToSymbolEncodingConverter",
     NEWUNICODETOSYMBOLENCODINGCONVERTER},
    TQ_SB_ROWS(CP1250, CP1250, "windows-1250") TQ_SB_ROWS(CP1251, CP1251, "windows-1251")
        TQ_SB_ROWS(CP1252, CP1252, "windows-1252") TQ_SB_ROWS(CP1253, CP1253, "windows-1253")
            TQ_SB_ROWS(CP1254, CP1254, "windows-1254") TQ_SB_ROWS(CP1255, CP1255, "windows-1255")
                TQ_SB_ROWS(CP1256, CP1256, "windows-1256") TQ_SB_ROWS(CP1257, CP1257, "windows-1257")
                    TQ_SB_ROWS(CP1258, CP1258, "windows-1258") TQ_SB_ROWS(CP874, CP874, "Cp874")
                        TQ_SB_ROWS(CP866, CP866, "Cp866")
                            TQ_SB_ROWS(KOI8R, KOI8R, "KOI8-R"){nullptr, nullptr, nullptr, nullptr},
};

// The pointer carries no length, so a reader has to walk the rows until the null one.
TQ_EXTERN_C TQ_EXPORT const NLS_StaticConverterEntry* const _STATICLINK_HSSB_ = _EXPORT_STATICLINK_HSSB_;

// Hands out the constant list itself, with nothing for the caller to free.
TQ_EXTERN_C TQ_EXPORT const NLS_StaticConverterEntry* NLS_GetSingleByteStaticConverterRegistry() {
  return _STATICLINK_HSSB_;
}
