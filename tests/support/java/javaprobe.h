// A native interface for the bridge tests, and a native object that counts
// its references and calls (header only, so that test bridge libraries can
// use it too).
#pragma once

#include <atomic>
#include <cstdint>

#include "tqjava.h"
#include "tqobject.h"
#include "tqunknown.h"

namespace tqtest {

inline constexpr GUID IID_ITQTestProbe{
    0x7A51FF01u, 0x5154, 0x11D0, {0x80, 0x24, 0x54, 0x45, 0x53, 0x54, 0x00, 0x01}};

// Operations of every result kind a native can have.
struct ITQTestProbe : IUnknown {
  using TQInterfaceBase = IUnknown;
  static const GUID& tq_iid() { return IID_ITQTestProbe; }
  // out = in + 1; returns the object's configured status.
  virtual TQSTATUS Ping(std::int32_t in, std::int32_t* out) = 0;
  // The object's number.
  virtual std::int32_t Number() = 0;
  // a + b + c.
  virtual double Scale(std::int32_t a, float b, double c) = 0;
  // Hands out the configured child, AddRef'd (null when none).
  virtual TQSTATUS Child(IUnknown** out) = 0;
  // Two outputs: the number and the child; the configured status.
  virtual TQSTATUS Pair(std::int32_t* number, IUnknown** object) = 0;

 protected:
  ~ITQTestProbe() = default;
};

// A native object that counts.  It starts with one reference (the test's);
// it deletes itself at 0 only when made (with new) with deleteAtZero, and
// then counts the deletion in *destroyed.
class CountingObject final : public ITQTestProbe, public ITQJavaWrapper {
 public:
  explicit CountingObject(bool deleteAtZero = false, std::atomic<int>* destroyed = nullptr)
      : deleteAtZero_(deleteAtZero), destroyed_(destroyed) {}

  TQSTATUS QueryInterface(const GUID& iid, void** out) override {
    queries.fetch_add(1);
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    if (iid == IID_IUnknown || (answersProbe && iid == IID_ITQTestProbe)) return TQAnswer<ITQTestProbe>(this, out);
    if (javaHandle != nullptr && iid == IID_ITQJavaWrapper) return TQAnswer<ITQJavaWrapper>(this, out);
    return TQ_E_NOINTERFACE;
  }
  TQULONG AddRef() override {
    addRefs.fetch_add(1);
    return static_cast<TQULONG>(refs.fetch_add(1) + 1);
  }
  TQULONG Release() override {
    releases.fetch_add(1);
    int n = refs.fetch_sub(1) - 1;
    if (n == 0 && deleteAtZero_) {
      if (destroyed_ != nullptr) destroyed_->fetch_add(1);
      delete this;
    }
    return static_cast<TQULONG>(n);
  }

  TQSTATUS Ping(std::int32_t in, std::int32_t* out) override {
    calls.fetch_add(1);
    if (out != nullptr) *out = in + 1;
    return status;
  }
  std::int32_t Number() override {
    calls.fetch_add(1);
    return number;
  }
  double Scale(std::int32_t a, float b, double c) override {
    calls.fetch_add(1);
    return a + static_cast<double>(b) + c;
  }
  TQSTATUS Child(IUnknown** out) override {
    calls.fetch_add(1);
    *out = child;
    if (child != nullptr) child->AddRef();
    return status;
  }
  TQSTATUS Pair(std::int32_t* n, IUnknown** object) override {
    calls.fetch_add(1);
    if (status != TQ_S_OK) return status;
    *n = number;
    *object = child;
    if (child != nullptr) child->AddRef();
    return TQ_S_OK;
  }
  TQSTATUS GetJavaHandle(void** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = javaHandle;
    return TQ_S_OK;
  }

  ~CountingObject() = default;

  // The interface of the object (its identity pointer).
  IUnknown* Unknown() { return static_cast<ITQTestProbe*>(this); }

  std::atomic<int> refs{1};
  std::atomic<int> addRefs{0};
  std::atomic<int> releases{0};
  std::atomic<int> queries{0};
  std::atomic<int> calls{0};
  // Settings, made before the object is shared.
  bool answersProbe = true;
  void* javaHandle = nullptr;  // answers ITQJavaWrapper when set
  TQSTATUS status = TQ_S_OK;
  std::int32_t number = 0;
  IUnknown* child = nullptr;

 private:
  bool deleteAtZero_;
  std::atomic<int>* destroyed_;
};

}  // namespace tqtest
