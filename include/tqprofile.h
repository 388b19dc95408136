// Settings access for modules: typed reads with defaults and writes on store
// keys, on the three keys the context bootstrap registers, and on paths from
// the store's root.
//
// Keys handed out carry a reference for the caller.  Where a subkey is
// named, it is opened with CreateSubKey(subKey, "", 0), so reading creates it.
// Reads that fall back to a default leave the default in the output, also
// when the result is a failure status.  A default is written back only over
// a value that is missing: a value that exists but could not be read (a
// buffer too small, a backend that failed) is never overwritten.
// String outputs are always NUL-terminated; a default longer than the buffer
// is cut to bufSize - 1 characters.
#pragma once

#include "tqcontext.h"
#include "tqgds.h"

// Hierarchical flags.
constexpr TQULONG TQGDS_HIER_WRITEBACK = 0x1;     // write the default at the current-key level
constexpr TQULONG TQGDS_HIER_LEVELMASK = 0xFF00;  // level selector
constexpr TQULONG TQGDS_HIER_ENGINE = 0x200;      // current-engine key first, then the current key
constexpr TQULONG TQGDS_HIER_VALID = 0xFEFF;      // any other bit fails with 0x8024000d

// The keys registered in the context under "IID_ITQGDSKey_Root",
// "IID_ITQGDSKey_Current" and "IID_ITQGDSKey_CurrentEngine", or null.
TQ_EXTERN_C TQ_EXPORT ITQGDSKey* TQGDSRoot(ITQContext* ctx);
TQ_EXTERN_C TQ_EXPORT ITQGDSKey* TQGDSCurrent(ITQContext* ctx);
TQ_EXTERN_C TQ_EXPORT ITQGDSKey* TQGDSCurrentEngine(ITQContext* ctx);

// Reads on a given key.  A number counts only as type 4 of length 4, a
// string only as type 1.  With write-back the default is stored when the
// value is missing and the result is that write's status.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGDSGetValueLong(ITQGDSKey* key, const char* name, TQULONG* out, TQULONG def,
                                                 char writeBack);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGDSGetValueString(ITQGDSKey* key, const char* name, char* buf, TQULONG bufSize,
                                                   const char* def, char writeBack);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGDSGetValueDefaultLong(ITQGDSKey* key, const char* name, TQULONG* out,
                                                        TQULONG def);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGDSGetValueDefaultString(ITQGDSKey* key, const char* name, char* buf,
                                                          TQULONG bufSize, const char* def);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGDSGetKeyValueLong(ITQGDSKey* key, const char* subKey, const char* name,
                                                    TQULONG* out, TQULONG def);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGDSGetKeyValueString(ITQGDSKey* key, const char* subKey, const char* name,
                                                      char* buf, TQULONG bufSize, const char* def);

// Reads and writes below a context key (0x8024000d when it is not
// registered).  The getters always write a missing default back.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGDSCurrentGetLong(ITQContext* ctx, const char* subKey, const char* name,
                                                   TQULONG* out, TQULONG def);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGDSCurrentGetString(ITQContext* ctx, const char* subKey, const char* name,
                                                     char* buf, TQULONG bufSize, const char* def);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGDSGlobalGetLong(ITQContext* ctx, const char* subKey, const char* name,
                                                  TQULONG* out, TQULONG def);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGDSGlobalGetString(ITQContext* ctx, const char* subKey, const char* name,
                                                    char* buf, TQULONG bufSize, const char* def);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGDSCurrentSetLong(ITQContext* ctx, const char* subKey, const char* name,
                                                   TQULONG value);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGDSCurrentSetString(ITQContext* ctx, const char* subKey, const char* name,
                                                     const char* value);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGDSGlobalSetLong(ITQContext* ctx, const char* subKey, const char* name,
                                                  TQULONG value);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGDSGlobalSetString(ITQContext* ctx, const char* subKey, const char* name,
                                                    const char* value);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGDSCurrentEngineSetLong(ITQContext* ctx, const char* subKey, const char* name,
                                                         TQULONG value);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGDSCurrentEngineSetString(ITQContext* ctx, const char* subKey, const char* name,
                                                           const char* value);

// Reads under the current engine's key first and then under the current key
// ((flags & 0xFF00) == 0x200), or under the current key only.  Flags bit 0
// writes a missing default back at the current-key level.  The reserved
// arguments are not read.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGDSCurrentHierGetLong(ITQContext* ctx, const char* subKey, const char* name,
                                                       TQULONG* out, TQULONG def, unsigned char* reserved,
                                                       TQLONG flags);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGDSCurrentHierGetString(ITQContext* ctx, const char* subKey, const char* name,
                                                         char* buf, TQULONG bufSize, const char* def,
                                                         TQULONG reserved, TQLONG flags);

// Paths from the store's root, through a store module of their own made for
// each call.  0xFFFFFFFF (-1) when no store module can be had (the core
// library's message 0x80080005 is printed); otherwise the store's status.
constexpr TQSTATUS TQ_PROFILE_NOSTORE = 0xFFFFFFFFu;
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQProfileSetValueLong(const char* keyPath, const char* name, TQULONG value);
// A null value deletes the value.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQProfileSetValueString(const char* keyPath, const char* name, const char* value);
// A missing key returns its status and leaves the output as it was.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQProfileGetValueLong(const char* keyPath, const char* name, TQULONG* out,
                                                     TQULONG def, char writeBack);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQProfileGetValueString(const char* keyPath, const char* name, char* buf,
                                                       TQULONG bufSize, const char* def, char writeBack);
// `name` holds 256 bytes, as for ITQGDSKey::EnumSubKeys.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQProfileEnumKey(const char* keyPath, TQULONG index, char* name,
                                                TQULONG* nameLength);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQProfileEnumValue(const char* keyPath, TQULONG index, char* name,
                                                  TQULONG* nameLength, TQULONG* type, unsigned char* data,
                                                  TQULONG* dataLength);

// The key of a server group, "<product>\4.0\GMS\<group>" below the store's
// local root, created with the class "GMS Group" when missing; through the
// context's store module ("IID_ITQModuleGDS") or a given one.  The key with a
// reference; 0x80240002 for a null argument.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetGMSGroupRegKeyCTX(ITQContext* ctx, const char* group, ITQGDSKey** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetGMSGroupRegKeyGDS(ITQModuleGDS* store, const char* group, ITQGDSKey** out);
