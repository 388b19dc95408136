// TQEBDeploymentDescriptorUtil: the native face of the Java class
// com.zivezevivi.eb.EBDeploymentDescriptorUtil, through which the bean
// container's administration reads and replaces a bean's serialised
// deployment descriptor ("IID_ITQEBDeploymentDescriptorUtil", registered by
// EBModule.init).  The Java methods run on the calling (Java) thread.
#pragma once

#include "tqeb.h"
#include "tqjava.h"
#include "tqjvwrapper.h"
#include "tqobject.h"

class TQEBDeploymentDescriptorUtil final : public TQObjectImpl<TQQI_STANDARD, ITQEBDeploymentDescriptorUtil>,
                                           public TQJavaWrapper {
 public:
  // The dotted Java class of the implementation.
  static constexpr const char* kJavaClass = "com.zivezevivi.eb.EBDeploymentDescriptorUtil";

  // Keeps the finalizer (AddRef'd, may be null) and creates the Java
  // implementation through Creator.
  explicit TQEBDeploymentDescriptorUtil(ITQJavaFinalizer* finalizer);

  // Java "updateSerializedDeploymentDescriptor" "([B[B)I" with copies of the
  // two blocks; a null block 0x80240014.
  TQSTATUS UpdateSerializedDeploymentDescriptor(unsigned char* block1, TQULONG length1, unsigned char* block2,
                                                TQULONG length2) override;
  // Java "getSerializedDeploymentDescriptor": *bytes lends the holder's byte
  // array (null for a null holder or array) and *length the holder's count,
  // never more than the array holds (0 without an array).
  TQSTATUS GetSerializedDeploymentDescriptor(const GUID& bean, char flag, unsigned char** bytes,
                                             TQULONG* length) override;

 private:
  ~TQEBDeploymentDescriptorUtil() override;
  TQComPtr<ITQJavaFinalizer> finalizer_;
};
