// The class registry in the configuration store, and the packed form of one
// class registration.
//
// Below the store's top key, R = "SOFTWARE\Quintara\Rodadorodoz Uvorez" and
// <g> the class identifier's braced text:
//   R\ClassDef\<g>              default value: class name; "SecurityFlags";
//   R\ClassDef\<g>\GDS          one number per engine, named "<host>:<port>"
//   R\ClassImp\<g>              default value: class name
//   R\ClassImp\<g>\1.0          "100" name, "110", "120", "1100", "1000" Java
//                               class, "2000" library, "3000", "Type" kind
//   R\NameTrans                 class name -> identifier text
//   R\4.0\CCS0\EXTENSIONS\<a>\<b>  deployment of "Service a-b"/"Extension a-b"
//   R\4.0\CCS0\SYSTEM_JAVA      "TQ_CLASSPATH_CORE"
//
// Item lists are ';'-separated items, each a name optionally followed by
// '=' and a decimal number; an item without a number takes the default
// number, an item with an empty name is skipped.  The functions here never
// change the caller's texts.
#pragma once

#include "tqcontext.h"
#include "tqgds.h"

// Implementation kinds ("Type").
constexpr TQULONG TQCLASS_KIND_JAVA = 1000;
constexpr TQULONG TQCLASS_KIND_MODULE = 2000;
constexpr TQULONG TQCLASS_KIND_LIBRARY = 3000;

// Registration flags.
constexpr TQULONG TQCLASS_FLAG_ENABLED = 0x1;
constexpr TQULONG TQCLASS_FLAG_SECURITY = 0x2;

// Writes a class's complete registration below `root` (the store's top key).
// The six arguments after `items` are passed as a variable list, in order:
//   TQULONG flags, const char* text120 (may be null), const char* text1100,
//   const char* javaClass, const char* library, TQULONG loadPriority.
// text1100, javaClass and library must not be null; two characters or fewer
// mean absent.  A kind of 0 lets the function choose.  Failures of the
// class-definition part are not reported; the later parts run after a
// failure of the implementation part.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQRegisterGUID(ITQGDSKey* root, const char* guidText, TQULONG kind,
                                              const char* className, const char* text110, const char* items, ...);

// Sets the engine entries (GDS) of a class that is neither a module, a
// service nor an extension: a null list changes nothing, an empty list
// deletes them all, other entries stay.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQRegisterMoreServers(ITQGDSKey* root, const char* guidText, const char* className,
                                                     const char* items, TQULONG defaultNumber);

// Enables (a leading ';' removed) or disables (one put in front) the values
// "1000", "1100" and "2000" of a class.  The result is that of reading "2000".
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQToggleEnabledClassImp(ITQGDSKey* root, const char* guidText, TQLONG enable);

// Deletes the key's named values (the unnamed default value stays).
TQ_EXTERN_C TQ_EXPORT void TQValuesClear(ITQGDSKey* key);
// 1 when the key has at least one value that can be enumerated, else 0.
TQ_EXTERN_C TQ_EXPORT int valuesExist(ITQGDSKey* key);
// One subkey per item (numbers are ignored).
TQ_EXTERN_C TQ_EXPORT void keysSet(ITQGDSKey* key, const char* items, TQULONG unused);
// One number value per item.
TQ_EXTERN_C TQ_EXPORT void valuesSet(ITQGDSKey* key, const char* items, TQULONG defaultNumber);

// Class name -> identifier text through R\NameTrans; `out` holds at least 40
// bytes.  0x80240014 for a null argument.
TQ_EXTERN_C TQ_EXPORT TQSTATUS OXNameToGUIDString(ITQContext* ctx, const char* className, char* out);
// Identifier text -> value "Name" of R\ClassImp\<g>; `out` holds at least
// 128 bytes.  0x80240014 for a null argument.
TQ_EXTERN_C TQ_EXPORT TQSTATUS OXGUIDStringToName(ITQContext* ctx, const char* guidText, char* out);

// Finds the class a web request addresses: a braced identifier after
// "GUIDTQ-" on the PATH_INFO line, or the last segment of the PATH_INFO path
// translated through R\NameTrans.  At most `length` bytes of `text` are read.
// 1 when a class identifier was found (into `out` when given), else 0.
TQ_EXTERN_C TQ_EXPORT int CrackRequestGuid(ITQContext* ctx, const char* text, TQULONG length, GUID* out);

// Packed class registrations (big-endian, unaligned):
//   record  = GUID (16, network order), u16 engine count,
//             engines (host NUL, u32 port, u32 number),
//             u16 value count, values (name NUL, then '(' u32 | '\n' text NUL)
//   set     = u32 count, records
// The writers add the size of what they write (or would write) to
// *length when it is given.  A cursor pointing to null writes nothing, so a
// caller can size a buffer first.  Otherwise `size` is the room at *cursor:
// when the bytes do not fit the result is 0x80240018 and nothing is written
// nor counted.  On success the cursor moves past the bytes.
constexpr unsigned char TQPACK_NUMBER = '(';
constexpr unsigned char TQPACK_STRING = '\n';

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQPackGUIDInfo(ITQContext* ctx, const GUID* clsid, unsigned char** cursor,
                                              TQULONG* length, TQULONG size);

// Packs the registered classes; with a value name only those whose "1.0"
// key holds it: every one with selectAll 1, else a number equal to `number`
// (no text given) or a string equal to `text`.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQPackGUIDS(ITQContext* ctx, unsigned char** cursor, TQULONG* length,
                                           const char* valueName, const char* text, TQULONG number,
                                           unsigned char selectAll, TQULONG size);

// Unpack modes (the low byte of `mode`).
constexpr TQULONG TQUNPACK_CREATE = 10;         // keys created, name from the record
constexpr TQULONG TQUNPACK_REPLACE = 30;        // keys must exist, values replaced
constexpr TQULONG TQUNPACK_REPLACE_IFANY = 40;  // as 30; a missing class is no error

// Writes one packed class record of `recordLength` bytes into the store.  A
// record that is cut short or malformed gives 0x8024000d.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQUnpackGUIDInfo(ITQContext* ctx, const unsigned char* record, TQULONG mode,
                                                TQULONG recordLength);
