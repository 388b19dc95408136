// TQEBDeploymentDescriptorUtil: serialised deployment descriptors through
// the Java class com.zivezevivi.eb.EBDeploymentDescriptorUtil.
#include "ebddutil.h"

#include <cstdint>

#include "tqjvframe.h"

namespace {

// Two byte arrays in, an int out; the int carries a status that the caller passes on.
constexpr const char* kUpdateSig = "([B[B)I";
constexpr const char* kGetSig =
    "(Lcom/zivezevivi/types/GUID;Z)Lcom/zivezevivi/types/getSerializedDeploymentDescriptorIEBDeploymentDescriptorUtil;";

// The holder the Java getter returns: the descriptor's bytes and the number
// of valid bytes.
struct Classcom_zivezevivi_types_getSerializedDeploymentDescriptorIEBDeploymentDescriptorUtil {
  // The fields are read straight out of the Java object, so their order and types must match those
  // of the Java class.
  HArrayOfByte* bytes;
  std::int32_t length;
};
// Gives the handle type whose obj points at the struct above; unhand follows it.
NMI_HANDLE(com_zivezevivi_types_getSerializedDeploymentDescriptorIEBDeploymentDescriptorUtil);
using HHolder = Hcom_zivezevivi_types_getSerializedDeploymentDescriptorIEBDeploymentDescriptorUtil;

}  // namespace

TQEBDeploymentDescriptorUtil::TQEBDeploymentDescriptorUtil(ITQJavaFinalizer* finalizer)
    : TQJavaWrapper(finalizer), finalizer_(TQComPtr<ITQJavaFinalizer>::share(finalizer)) {
  // Comes last, when the bases and finalizer_ are ready, because it hands this object to the Java
  // side.
  SetJavaImpl(kJavaClass, AsObject());
}

TQEBDeploymentDescriptorUtil::~TQEBDeploymentDescriptorUtil() { finalizer_.reset(); }

TQSTATUS TQEBDeploymentDescriptorUtil::UpdateSerializedDeploymentDescriptor(unsigned char* block1, TQULONG length1,
                                                                            unsigned char* block2,
                                                                            TQULONG length2) {
  if (block1 == nullptr || block2 == nullptr) return TQ_E_POINTER;
  // The blocks are copied into Java arrays, so the caller keeps ownership of its memory.
  HArrayOfByte* first = TQMakeJavaArrayOfByte(block1, static_cast<TQLONG>(length1));
  HArrayOfByte* second = TQMakeJavaArrayOfByte(block2, static_cast<TQLONG>(length2));
  const std::intptr_t r = execute_java_dynamic_method(
      nullptr, GetJavaImpl(), "updateSerializedDeploymentDescriptor", kUpdateSig, first, second);
  // The exception is checked before r is used, since a method that threw has returned no value.
  const TQSTATUS st = TQJavaExceptionToRC();
  if (st != TQ_S_OK) return st;
  // Narrowed to 32 bits first: the Java int does not fill a 64-bit result.
  return static_cast<TQSTATUS>(static_cast<std::int32_t>(r));
}

TQSTATUS TQEBDeploymentDescriptorUtil::GetSerializedDeploymentDescriptor(const GUID& bean, char flag,
                                                                         unsigned char** bytes, TQULONG* length) {
  if (bytes == nullptr || length == nullptr) return TQ_E_POINTER;
  *bytes = nullptr;
  *length = 0;
  Hcom_zivezevivi_types_GUID* javaGuid = TQMakeJavaGUID(&bean);
  // The flag is reduced to 0 or 1 for the Java boolean, so a char of 5 is passed as 1.
  auto* holder = reinterpret_cast<HHolder*>(
      execute_java_dynamic_method(nullptr, GetJavaImpl(), "getSerializedDeploymentDescriptor", kGetSig, javaGuid,
                                  static_cast<std::int32_t>(flag != 0 ? 1 : 0)));
  const TQSTATUS st = TQJavaExceptionToRC();
  if (st != TQ_S_OK) return st;
  // A null holder is not an error: the caller gets success with the null pointer and zero length
  // set above.
  if (holder == nullptr || holder->obj == nullptr) return TQ_S_OK;
  HArrayOfByte* array = unhand(holder)->bytes;
  const std::int32_t count = array != nullptr && array->obj != nullptr ? obj_length(array) : 0;
  if (count == 0) return TQ_S_OK;
  // The holder's count, but never past the array's end: the caller copies
  // that many bytes straight out of the Java array.
  const std::int32_t valid = unhand(holder)->length;
  *bytes = reinterpret_cast<unsigned char*>(unhand(array)->body);
  *length = valid <= 0 ? 0 : static_cast<TQULONG>(valid < count ? valid : count);
  // With an array of 300 bytes, a holder length of 500 gives 300, 120 gives 120 and -1 gives 0.
  // The pointer leads into the Java array, so the caller must not free it.
  return TQ_S_OK;
}
