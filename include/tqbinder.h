// The binder: class identifiers to live objects through the class registry,
// and the heap allocator that modules hand memory out of.
#pragma once

#include "tqcore.h"
#include "tqgds.h"

struct TQ_EXPORT ITQMalloc : ITQObject {
  TQ_INTERFACE_ID(ITQMalloc, ITQObject)
  // Size 0 gives null.
  virtual void* Alloc(TQULONG size) = 0;
  // Not supported: always null, the block stays the caller's.
  virtual void* Realloc(void* block, TQULONG size) = 0;
  virtual void Free(void* block) = 0;

 protected:
  ~ITQMalloc() = default;
};

struct TQ_EXPORT ITQModuleBinder : ITQModule {
  TQ_INTERFACE_ID(ITQModuleBinder, ITQModule)
  virtual TQSTATUS SetClassSpace(unsigned char* name) = 0;
  virtual TQSTATUS GetClassSpace(unsigned char** name, TQULONG* length) = 0;
  virtual TQSTATUS CreateBinder(ITQObject** out) = 0;

 protected:
  ~ITQModuleBinder() = default;
};

// Bind data modes (bit values).
constexpr TQULONG TQBIND_DATA_READ = 1;
constexpr TQULONG TQBIND_DATA_WRITE = 2;
constexpr TQULONG TQBIND_DATA_DELETE = 4;
// The code that asks the worker for an object.
constexpr TQLONG TQBIND_CODE_OBJECT = TQLONG(0x80000001u);
constexpr TQULONG TQBIND_VERSION_1_0 = 0x10000;

struct TQ_EXPORT ITQBinder : ITQObject {
  TQ_INTERFACE_ID(ITQBinder, ITQObject)
  virtual TQSTATUS Bind(const GUID& clsid, TQULONG version, TQULONG flags, ITQObject* reserved,
                        ITQObject** out) = 0;
  virtual TQSTATUS BindData(const GUID& clsid, TQULONG version, TQULONG mode, TQULONG code, ITQObject* reserved,
                            unsigned char** data, TQULONG* length) = 0;
  virtual TQSTATUS Flush() = 0;
  virtual TQSTATUS SetMalloc(ITQObject* m) = 0;
  virtual TQSTATUS GetMalloc(ITQObject** out) = 0;
  virtual TQSTATUS SetBinder(ITQObject* b) = 0;
  virtual TQSTATUS GetBinder(ITQObject** out) = 0;
  virtual TQSTATUS SetEventLog(ITQObject* l) = 0;
  virtual TQSTATUS GetEventLog(ITQObject** out) = 0;

 protected:
  ~ITQBinder() = default;
};

// A new heap allocator (count 1), or null without memory.
TQ_EXTERN_C TQ_EXPORT ITQMalloc* TQCreateMalloc();
// Frees `block` through the allocator that `owner` names (ITQMallocClient);
// an owner without one leaves the block allocated.
TQ_EXTERN_C TQ_EXPORT void TQMallocFree(ITQObject* owner, void* block);

// A binder of the binder library (its type stays there).
class TQBinder;

// The one routine behind TQBindBasic, Bind and BindData: a code with the top
// bit set asks for an object into *out, any other code reads, writes or
// deletes the bind data value named by the code (`flags` is then the mode).
// With a null binder nothing is logged and no library cache is used.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQBindWorker(ITQObject* binderClient, ITQMalloc* allocator, const GUID& clsid,
                                            TQULONG version, TQULONG flags, ITQObject* reserved, void** out,
                                            TQULONG* length, TQLONG code, ITQGDSKey* definitions,
                                            ITQGDSKey* implementations, TQBinder* binder);

// The binder library's bootstrap entry: binds `clsid` through the registry of
// the store module `store`, without binder, allocator, logging or cache.
// *out is cleared whenever out is given.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQBindBasic(const GUID& clsid, TQULONG version, TQULONG flags, ITQObject* store,
                                           ITQObject* reserved, ITQObject** out);
