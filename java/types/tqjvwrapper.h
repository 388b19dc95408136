// TQJavaWrapper: the mix-in of a native class whose operations are carried
// out by a Java object.  The Java implementation is made through
// com.zivezevivi.types.Creator and kept there while the native object lives.
//
// A native class built on it:
//   1. passes its Java finalizer queue (the context's "IID_ITQJavaFinalizer"
//      in a Java-hosted engine, else null) to the constructor;
//   2. calls SetJavaImpl("<dotted Java class>", this) last in its constructor;
//   3. carries out each operation as a Java call on GetJavaImpl(), followed by
//      TQJavaExceptionToRC();
//   4. answers IID_ITQJavaWrapper and forwards GetJavaHandle to the wrapper.
//
// Keys: Creator.create receives a handle (the machine's handle table) of the
// native object, held without a reference: a native reaching the object
// through it fails once the object's count has reached zero, and the
// destructor drops it before anything else; addObject, removeObject and the finalizer queue receive the
// Java object's own key from the same table.
#pragma once

#include <cstdint>

#include "platform/nmi/nmi.h"
#include "tqjava.h"
#include "tqjvcom.h"
#include "tqobject.h"

class TQJavaWrapper {
 public:
  // Holds the finalizer when there is one.
  explicit TQJavaWrapper(ITQJavaFinalizer* finalizer);
  // Lets the Java implementation go: through the finalizer queue when there
  // is one (no Java call then, so any thread may destroy the object),
  // otherwise by Creator.removeObject on this (Java) thread.  Either way the
  // Java object's `pUnk` is emptied first.
  virtual ~TQJavaWrapper();
  TQJavaWrapper(const TQJavaWrapper&) = delete;
  TQJavaWrapper& operator=(const TQJavaWrapper&) = delete;

  // Creates the Java implementation of the dotted class for outer and has
  // Creator keep it.  Nothing when a name or outer is null or there is no
  // Creator class.
  void SetJavaImpl(const char* className, IUnknown* outer);
  // 0x80240002 for a null out; else *out = the Java implementation (null
  // before SetJavaImpl) and 0.
  virtual TQSTATUS GetJavaHandle(void** out);
  Hcom_zivezevivi_types_COM* GetJavaImpl() const { return m_JavaImpl; }

  // The class com.zivezevivi.types.Creator, looked up when the library is
  // loaded; null when missing.
  static ClassClass* m_Creator;
  // Looks the class up again (the library's load does it once; a machine
  // that was reset since needs it again).
  static void FindCreator();
  // m_Creator as the machine has it now: a class found before is looked up
  // again once the machine's lookup generation has moved on (a reset drops
  // every class); a missing one stays missing.
  static ClassClass* Creator();

 protected:
  Hcom_zivezevivi_types_COM* m_JavaImpl = nullptr;
  TQComPtr<ITQJavaFinalizer> m_Finalizer;

 private:
  std::int32_t m_Key = 0;    // the Java object's key
  std::int32_t m_Outer = 0;  // the handle given to create (no reference held)
  nmi::HandleLife m_Life{};  // how that handle tells a dying object
};
