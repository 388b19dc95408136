/*
 * Builds an in-memory descriptor object that holds one byte string behind a lock and serves it
 * through three calls: ask the size, read the bytes, replace them. Names are only checked for null
 * and are not otherwise looked at, so a value set under one name is read back under every other.
 * The rest of the interface is stubbed to fail, which shows a test at once when its subject leans
 * on another descriptor field.
 */
#include "ebmetafake.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "tqobject.h"
#include "tqstatus.h"

namespace tqtest {

namespace {

class BinaryValueDescriptor final : public TQObjectImpl<TQQI_STANDARD, ITQEBMetaSession> {
 public:
  explicit BinaryValueDescriptor(const std::vector<unsigned char>& value) : value_(value) {}

  // The size comes from one lock hold and the bytes from another, so a replacement between the two
  // calls can change the length; the later read then cuts or pads to the size it was given.
  TQSTATUS GetNamedBinaryValSize(const char* name, TQULONG* out) override {
    if (name == nullptr || out == nullptr) return TQ_E_INVALIDARG;
    std::lock_guard<std::mutex> hold(mu_);
    *out = static_cast<TQULONG>(value_.size());
    return TQ_S_OK;
  }
  TQSTATUS GetNamedBinaryVal(const char* name, unsigned char* buffer, TQULONG size) override {
    if (name == nullptr || buffer == nullptr) return TQ_E_INVALIDARG;
    std::lock_guard<std::mutex> hold(mu_);
    // A short buffer is no error. With a 3-byte value, size 2 yields the first 2 bytes and size 5
    // yields 3 bytes and 2 zeros, both with TQ_S_OK.
    const std::size_t n = std::min<std::size_t>(size, value_.size());
    std::memset(buffer, 0, size);
    // An empty vector may give a null data pointer, which memcpy must not receive even for a
    // length of zero.
    if (n != 0) std::memcpy(buffer, value_.data(), n);
    return TQ_S_OK;
  }
  TQSTATUS SetNamedBinaryVal(const char* name, unsigned char* data, TQULONG length) override {
    if (name == nullptr || data == nullptr) return TQ_E_INVALIDARG;
    std::lock_guard<std::mutex> hold(mu_);
    // Length 0 leaves an empty value, though the data pointer must still be non-null to get this
    // far.
    value_.assign(data, data + length);
    return TQ_S_OK;
  }

  // From here on the stubs leave their output arguments untouched, so a caller may not read them
  // after the failure.
  TQSTATUS GetVersion(TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS GetCurrentVersion(TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS GetBeanHomeName(char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS SetBeanHomeName(const char*) override { return TQ_E_FAIL; }
  TQSTATUS GetHomeInterfaceClassName(char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS SetHomeInterfaceClassName(const char*) override { return TQ_E_FAIL; }
  TQSTATUS GetEnterpriseBeanClassName(char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS SetEnterpriseBeanClassName(const char*) override { return TQ_E_FAIL; }
  TQSTATUS GetRemoteInterfaceClassName(char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS SetRemoteInterfaceClassName(const char*) override { return TQ_E_FAIL; }
  TQSTATUS GetPropertiesName(char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS SetPropertiesName(const char*) override { return TQ_E_FAIL; }
  TQSTATUS GetProperties(ITQValList**) override { return TQ_E_FAIL; }
  TQSTATUS SetProperties(ITQValList*) override { return TQ_E_FAIL; }
  TQSTATUS GetIsReentrant(char*) override { return TQ_E_FAIL; }
  TQSTATUS SetIsReentrant(char) override { return TQ_E_FAIL; }
  TQSTATUS GetPassivationTimeout(TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS SetPassivationTimeout(TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetControlDescriptorByMethod(const char*, ITQObject*, TQULONG, ITQEBMetaControl**) override {
    return TQ_E_FAIL;
  }
  TQSTATUS GetACLByMethod(const char*, ITQObject*, TQULONG, ITQEBACL**) override { return TQ_E_FAIL; }
  TQSTATUS GetControlDescriptorAtIndex(TQULONG, ITQObject*, TQULONG, ITQEBMetaControl**) override {
    return TQ_E_FAIL;
  }
  TQSTATUS GetACLAtIndex(TQULONG, ITQObject*, TQULONG, ITQEBACL**) override { return TQ_E_FAIL; }
  TQSTATUS CreateControlDescriptor(const char*, ITQObject*, TQULONG, ITQEBMetaControl**) override {
    return TQ_E_FAIL;
  }
  TQSTATUS DeleteControlDescriptor(const char*, ITQObject*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS CreateACLEntry(const char*, ITQObject*, TQULONG, ITQEBACL**) override { return TQ_E_FAIL; }
  TQSTATUS DeleteACLEntry(const char*, ITQObject*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetNamedVal(const char*, TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS SetNamedVal(const char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetNamedStringVal(const char*, char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS SetNamedStringVal(const char*, const char*) override { return TQ_E_FAIL; }
  TQSTATUS Flush() override { return TQ_E_FAIL; }
  TQSTATUS GetSessionTimeout(TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS SetSessionTimeout(TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetStateManagementType(TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS SetStateManagementType(TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetIsThreadSafe(char*) override { return TQ_E_FAIL; }
  TQSTATUS SetIsThreadSafe(char) override { return TQ_E_FAIL; }

 private:
  // Guards value_, whose storage can move when a new value is assigned.
  std::mutex mu_;
  std::vector<unsigned char> value_;
};

}  // namespace

// The vector is copied, so the caller's may go away afterwards. Null comes back when the object's
// memory cannot be allocated.
ITQEBMetaSession* NewBinaryValueDescriptor(const std::vector<unsigned char>& value) {
  return new (std::nothrow) BinaryValueDescriptor(value);
}

}  // namespace tqtest
