// The root interfaces of the object model.
//
// Interfaces are abstract classes in the COM manner: single, non-virtual
// inheritance from the parent interface, so that every interface pointer is
// also a valid pointer to its IUnknown.  Every operation returns a 32-bit
// status (AddRef/Release return the new count) and no exception ever crosses
// an interface.
//
// Each interface names its identifier and its parent with TQ_INTERFACE_ID;
// the QueryInterface helpers of tqobject.h use this to answer an interface
// and all the interfaces it derives from.
#pragma once

#include "tqguid.h"
#include "tqiids.h"
#include "tqstatus.h"
#include "tqtypes.h"

#define TQ_INTERFACE_ID(self, parent) \
  using TQInterfaceBase = parent;     \
  static const GUID& tq_iid() { return IID_##self; }

struct TQ_EXPORT IUnknown {
  TQ_INTERFACE_ID(IUnknown, void)
  virtual TQSTATUS QueryInterface(const GUID& iid, void** out) = 0;
  virtual TQULONG AddRef() = 0;
  virtual TQULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

// Base interface of every object of the system; adds no operation.
struct TQ_EXPORT ITQObject : IUnknown {
  TQ_INTERFACE_ID(ITQObject, IUnknown)

 protected:
  ~ITQObject() = default;
};

struct TQ_EXPORT IClassFactory : ITQObject {
  TQ_INTERFACE_ID(IClassFactory, ITQObject)
  virtual TQSTATUS CreateInstance(IUnknown* outer, const GUID& iid, void** out) = 0;
  virtual TQSTATUS LockServer(char lock) = 0;

 protected:
  ~IClassFactory() = default;
};

struct TQ_EXPORT ITQObjectFactory : IClassFactory {
  TQ_INTERFACE_ID(ITQObjectFactory, IClassFactory)

 protected:
  ~ITQObjectFactory() = default;
};

// Exposes one recursive mutex to callers outside the core library.
struct TQ_EXPORT ITQLock : ITQObject {
  TQ_INTERFACE_ID(ITQLock, ITQObject)
  virtual TQSTATUS Lock(TQULONG mode, unsigned char* key, TQULONG keyLength) = 0;
  virtual TQSTATUS Unlock(TQULONG mode, unsigned char* key, TQULONG keyLength) = 0;
  virtual TQSTATUS ChangeMode(TQULONG from, TQULONG to, unsigned char* key, TQULONG keyLength) = 0;

 protected:
  ~ITQLock() = default;
};

// Implemented by every module object; nested initialisations are counted.
struct TQ_EXPORT ITQModule : ITQObject {
  TQ_INTERFACE_ID(ITQModule, ITQObject)
  virtual TQSTATUS Init(ITQObject* context) = 0;
  virtual TQSTATUS Uninit(ITQObject* context) = 0;

 protected:
  ~ITQModule() = default;
};

// Releases *p when set and clears it.  For a field that must stay a plain
// pointer (a shared layout, a slot swapped under a lock); an owned
// reference otherwise lives in TQComPtr (tqobject.h).
template <class I>
inline void tq_release(I*& p) {
  if (p != nullptr) {
    I* q = p;
    p = nullptr;
    q->Release();
  }
}
