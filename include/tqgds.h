// The configuration store as the other modules see it: the store module and
// its keys.
#pragma once

#include <cstdint>

#include "tqunknown.h"

// Value types of the store.
constexpr TQULONG TQGDS_TYPE_STRING = 1;  // length counts the terminating NUL
constexpr TQULONG TQGDS_TYPE_DWORD = 4;   // 32-bit unsigned number, length 4

// One open key.  Key and value names are compared without regard to case.
// A caller's buffer that is too small gives 0x80240018 (the length needed is
// not reported; ask first with a null data pointer).
struct TQ_EXPORT ITQGDSKey : ITQObject {
  TQ_INTERFACE_ID(ITQGDSKey, ITQObject)
  virtual TQSTATUS GetValue(const char* name, TQULONG* type, unsigned char* data, TQULONG* dataLength) = 0;
  virtual TQSTATUS SetValue(const char* name, TQULONG type, const unsigned char* data, TQULONG dataLength) = 0;
  // `name` must hold 256 bytes.
  virtual TQSTATUS EnumSubKeys(TQULONG index, char* name, TQULONG* nameLength) = 0;
  virtual TQSTATUS EnumValues(TQULONG index, char* name, TQULONG* nameLength, TQULONG* type, unsigned char* data,
                              TQULONG* dataLength) = 0;
  virtual TQSTATUS CreateSubKey(const char* name, const char* className, TQULONG options, ITQGDSKey** out) = 0;
  virtual TQSTATUS GetSubKey(const char* name, ITQGDSKey** out) = 0;
  virtual TQSTATUS DeleteKey(const char* name) = 0;
  virtual TQSTATUS DeleteValue(const char* name) = 0;
  virtual TQSTATUS GetOptions(TQULONG* options) = 0;
  virtual TQSTATUS SetOptions(TQULONG options) = 0;

 protected:
  ~ITQGDSKey() = default;
};

// The store module, registered in the context as "IID_ITQModuleGDS".
struct TQ_EXPORT ITQModuleGDS : ITQModule {
  TQ_INTERFACE_ID(ITQModuleGDS, ITQModule)
  virtual TQSTATUS GetLocalRoot(ITQGDSKey** out) = 0;
  virtual TQSTATUS InitCache() = 0;
  virtual TQSTATUS SetEventLog(ITQObject* log) = 0;
  virtual TQSTATUS GetEventLog(ITQObject** out) = 0;
  virtual TQSTATUS SetThreadMod(ITQObject* threads) = 0;
  virtual TQSTATUS GetThreadMod(ITQObject** out) = 0;

 protected:
  ~ITQModuleGDS() = default;
};

// Administration of the store: the process-wide refresh time, the least
// number of milliseconds between two checks of the registry file's
// modification time (0 stops the checks).  Registered as "IID_ITQGDSAdmin".
struct TQ_EXPORT ITQGDSAdmin : ITQObject {
  TQ_INTERFACE_ID(ITQGDSAdmin, ITQObject)
  virtual TQSTATUS GetRefreshTime(TQULONG* ms) = 0;
  // More than 600000 ms gives 0x80240002 and changes nothing.
  virtual TQSTATUS SetRefreshTime(TQULONG ms) = 0;

 protected:
  ~ITQGDSAdmin() = default;
};

// The change stamp of the store a key belongs to, answered by the keys of
// the registry file store: a number that moves whenever what a key of that
// store reads may have changed (a write in this process, or a reload of the
// file that another process rewrote).  It is taken after the same look at
// the file that a read makes, so a caller that keeps what it read together
// with the stamp sees every change a fresh read would see.  A store with a
// subtree mounted from a directory server gives 0x80240001: its changes are
// not seen here, and the caller must read again.
struct TQ_EXPORT ITQGDSStamp : ITQObject {
  TQ_INTERFACE_ID(ITQGDSStamp, ITQObject)
  virtual TQSTATUS GetChangeStamp(std::uint64_t* out) = 0;

 protected:
  ~ITQGDSStamp() = default;
};

// Creates a store module (libdirsvc).  When a context was already shared by
// an earlier Init in this process, the new module is registered in it at once.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQModuleGDSBasic(ITQModuleGDS** out);

// The product root key below the store's local root.
inline constexpr const char TQ_PRODUCT_ROOT_KEY[] = "SOFTWARE\\Quintara\\Rodadorodoz Uvorez";
