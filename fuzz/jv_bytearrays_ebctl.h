// The receivers of libjvbean's control-descriptor and access-list natives in
// jv_bytearrays: one object that is both a control descriptor and an access
// list.  Its binary setter reads every byte it is given and its binary
// getter fills as much of the buffer as the input's tail gives, so a native
// that passes a length beyond its array or a buffer smaller than it says
// reaches memory the sanitizer watches.
#pragma once

#include <cstring>
#include <vector>

#include "java/eb/ebctlnatives.h"
#include "tqeb.h"
#include "tqobject.h"

namespace jvfuzz {

const tqjv::NativeDecl kJvBeanCtlDecls[] = {TQJV_NATIVE_DECLS(JVEB_CTL_NATIVES)};

class EBDescriptor final : public TQObjectImpl<TQQI_STANDARD, ITQEBMetaControl, ITQEBACL> {
 public:
  explicit EBDescriptor(const std::vector<unsigned char>& bytes) : bytes_(bytes) {}

  // Shared by both interfaces.
  TQSTATUS GetIndex(TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS SetIndex(TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetMethodName(char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetNamedVal(const char*, TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS SetNamedVal(const char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetNamedStringVal(const char*, char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS SetNamedStringVal(const char*, const char*) override { return TQ_E_FAIL; }
  TQSTATUS GetNamedBinaryVal(const char* name, unsigned char* buffer, TQULONG size) override {
    if (name == nullptr || buffer == nullptr) return TQ_E_INVALIDARG;
    const std::size_t n = bytes_.size() < size ? bytes_.size() : size;
    if (n != 0) std::memcpy(buffer, bytes_.data(), n);
    return TQ_S_OK;
  }
  TQSTATUS SetNamedBinaryVal(const char* name, unsigned char* data, TQULONG length) override {
    if (name == nullptr || data == nullptr) return TQ_E_INVALIDARG;
    unsigned sum = 0;
    for (TQULONG i = 0; i < length; ++i) sum += data[i];
    return sum == 0xFFFFFFFFu ? TQ_E_FAIL : TQ_S_OK;
  }
  TQSTATUS GetNamedBinaryValSize(const char*, TQULONG* out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = static_cast<TQULONG>(bytes_.size());
    return TQ_S_OK;
  }

  // ITQEBMetaControl.
  TQSTATUS GetIsolationLevel(TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS SetIsolationLevel(TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetTransactionAttribute(TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS SetTransactionAttribute(TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetRunAsMode(TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS SetRunAsMode(TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetPassByValue(char*) override { return TQ_E_FAIL; }
  TQSTATUS SetPassByValue(char) override { return TQ_E_FAIL; }
  TQSTATUS SetRunAsIdentity(const char*) override { return TQ_E_FAIL; }
  TQSTATUS GetRunAsIdentity(char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetRunAsPrincipal(ITQPrincipal**) override { return TQ_E_FAIL; }

  // ITQEBACL.
  TQSTATUS SetAllowedIdentity(TQULONG, const char*) override { return TQ_E_FAIL; }
  TQSTATUS ClearAllowedIdentities() override { return TQ_E_FAIL; }
  TQSTATUS GetAllowedIdentity(TQULONG, char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS IsAuthorized(ITQPrincipal*, TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS Delete() override { return TQ_E_FAIL; }

 private:
  std::vector<unsigned char> bytes_;
};

inline IUnknown* NewEBDescriptor(const std::vector<unsigned char>& bytes) {
  return (new EBDescriptor(bytes))->AsObject();
}

}  // namespace jvfuzz
