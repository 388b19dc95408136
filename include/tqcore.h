// Object-model helpers exported by the core library (libcorebase).
#pragma once

#include <pthread.h>

#include "tqobject.h"

// Minimal ready-made bases.  Their Release never deletes: the owner destroys
// the object.  They answer IID_IUnknown (and IID_ITQObject for TQObject).
class TQ_EXPORT TQUnknown : public virtual IUnknown {
 public:
  TQUnknown();
  virtual ~TQUnknown();
  TQSTATUS QueryInterface(const GUID& iid, void** out) override;
  TQULONG AddRef() override;
  TQULONG Release() override;

 private:
  TQULONG count_;
  pthread_mutex_t lock_;
  TQUSHORT flag_;
};

class TQ_EXPORT TQObject : public virtual ITQObject {
 public:
  TQObject();
  virtual ~TQObject();
  TQSTATUS QueryInterface(const GUID& iid, void** out) override;
  TQULONG AddRef() override;
  TQULONG Release() override;

 private:
  TQULONG count_;
  pthread_mutex_t lock_;
  TQUSHORT flag_;
};

// Base of the smart-pointer templates: holds one interface pointer.
class TQ_EXPORT SmartPointerBase {
 public:
  SmartPointerBase() = default;
  ~SmartPointerBase();
  SmartPointerBase(const SmartPointerBase&) = delete;
  SmartPointerBase& operator=(const SmartPointerBase&) = delete;

  TQSTATUS GetInterface(IUnknown* p, const GUID& iid);
  void SafeGetInterface(IUnknown* p, const GUID& iid);
  TQSTATUS CreateObject(const GUID& clsid, const GUID& iid);
  void SafeCreateObject(const GUID& clsid, const GUID& iid);
  bool IsSameObject(IUnknown* other) const;
  bool SmartIsSameObject(IUnknown* other);
  void RaiseError(TQULONG code);

  IUnknown* Get() const { return held_; }

 protected:
  IUnknown* held_ = nullptr;
};

// Obtain a class factory / an object from an already opened module library
// (a dlopen handle).
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQLibraryCreateClassFactory(void* library, const GUID& clsid, IClassFactory** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQLibraryCreateInstance(void* library, const GUID& clsid, ITQObject** out);

// Convert a GUID in place between host and network (big-endian) order.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQhtonGUID(GUID* g);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQntohGUID(GUID* g);
