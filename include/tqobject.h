// Reference counting and QueryInterface for the classes of the system.
//
//   class OETLock : public TQObjectImpl<TQQI_ARG, ITQLock> { ... };
//
// TQObjectImpl implements QueryInterface, AddRef and Release once for every
// class.  The first listed interface is the object's identity (its
// IID_IUnknown and IID_ITQObject answer); each listed interface answers its
// own identifier and those of all its parent interfaces.  A class with an
// administration object or client holders overrides QueryExtra.
//
// QueryExtra answers each extra interface with TQAnswer, naming the
// interface, whether the object itself serves it or one of its faces does:
//
//   TQSTATUS QueryExtra(const GUID& iid, void** out) override {
//     if (iid == IID_ITQPrincipalGroup) return TQAnswer<ITQPrincipalGroup>(this, out);
//     if (iid == IID_INULL) return TQAnswer<ITQObject>(AsObject(), out);  // the identity
//     if (iid == IID_ITQNotifySource) return TQAnswer<ITQNotifySource>(&ns_, out);
//     if (elc_.Answer(iid, out) == TQ_S_OK) return TQ_S_OK;  // a client holder
//     return TQAnswerAdmin(admin_, iid, out);
//   }
//
// A face (ns_ above) counts on its owner: its AddRef and Release are the
// owner's, so the reference TQAnswer takes through it is the owner's.  A class
// that counts for itself outside TQObjectImpl answers its list with
// TQQueryInterface.  Neither is for handing out an element of a table: that
// is a reference to another object, taken by hand where it is looked up.
#pragma once

#include <atomic>
#include <tuple>
#include <utility>
#include <new>
#include <type_traits>

#include "tqunknown.h"

// The reference-count base.  The count starts at 1 for the constructing
// owner.  Counting is atomic, which behaves exactly like a mutex-guarded count.
class TQ_EXPORT TQBasic {
 public:
  TQBasic() noexcept : count_(1), flag_(0) {}
  ~TQBasic() { flag_ = 0; }
  TQBasic(const TQBasic&) = delete;
  TQBasic& operator=(const TQBasic&) = delete;

  TQULONG IncrRefCount() noexcept { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  TQULONG DecrRefCount() noexcept { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  TQULONG GetRefCount() const noexcept { return count_.load(std::memory_order_relaxed); }
  // Takes a reference only while the count is above zero: false for an
  // object already being destroyed, which must not come back.
  bool TryIncrRefCount() noexcept {
    TQULONG n = count_.load(std::memory_order_relaxed);
    do {
      if (n == 0) return false;
    } while (!count_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return true;
  }

 private:
  std::atomic<TQULONG> count_;
  TQUSHORT flag_;
};

// The two statuses a class's QueryInterface gives: for a null out-pointer,
// and for an identifier it does not answer.
struct TQQIStatus {
  TQSTATUS null_out;
  TQSTATUS no_iface;
};
inline constexpr TQQIStatus TQQI_STANDARD{TQ_E_POINTER, TQ_E_NOINTERFACE};  // 0x80240014 / 0x80240015
inline constexpr TQQIStatus TQQI_ALT{TQ_E_INVALIDARG, TQ_E_NOIFACE_ALT};    // 0x80240002 / 0x80240003
inline constexpr TQQIStatus TQQI_ARG{TQ_E_INVALIDARG, TQ_E_NOINTERFACE};    // 0x80240002 / 0x80240015
inline constexpr TQQIStatus TQQI_PTR_ALT{TQ_E_POINTER, TQ_E_NOIFACE_ALT};   // 0x80240014 / 0x80240003

namespace tq_detail {

template <class Leaf, class I>
inline void* match_chain(Leaf* leaf, const GUID& iid) {
  if (iid == I::tq_iid()) return static_cast<void*>(static_cast<I*>(leaf));
  if constexpr (!std::is_void_v<typename I::TQInterfaceBase>) {
    return match_chain<Leaf, typename I::TQInterfaceBase>(leaf, iid);
  } else {
    return nullptr;
  }
}

}  // namespace tq_detail

// Finds the pointer of `self` for `iid` among the interfaces Is (and their
// parents), or null.  IID_IUnknown and IID_ITQObject go through the first.
template <class... Is, class Self>
inline void* TQFindInterface(Self* self, const GUID& iid) {
  void* p = nullptr;
  ((p = tq_detail::match_chain<Is, Is>(static_cast<Is*>(self), iid)) || ...);
  return p;
}

// Steps 1 to 5 of every QueryInterface: null check, clear, answer, AddRef.
template <class... Is, class Self>
inline TQSTATUS TQQueryInterface(Self* self, const GUID& iid, void** out, TQQIStatus st) {
  if (out == nullptr) return st.null_out;
  *out = nullptr;
  void* p = TQFindInterface<Is...>(self, iid);
  if (p == nullptr) return st.no_iface;
  self->AddRef();
  *out = p;
  return TQ_S_OK;
}

// The answer of a query that found its interface: `face` (the object under
// interface I, or a face or part of it that counts on the object) goes into
// the out-pointer with one more reference, the caller's, taken through it;
// the status is 0.  I is always named, so that the pointer handed out is the
// one of I and never that of a class with several interfaces.
template <class I, class Out>
inline TQSTATUS TQAnswer(std::type_identity_t<I>* face, Out** out) {
  face->AddRef();
  *out = face;
  return TQ_S_OK;
}

template <TQQIStatus St, class... Is>
class TQObjectImpl : public Is..., public TQBasic {
 public:
  TQSTATUS QueryInterface(const GUID& iid, void** out) override {
    if (out == nullptr) return St.null_out;
    *out = nullptr;
    if (void* p = TQFindInterface<Is...>(this, iid)) {
      AddRef();
      *out = p;
      return TQ_S_OK;
    }
    if (QueryExtra(iid, out) == TQ_S_OK && *out != nullptr) return TQ_S_OK;
    *out = nullptr;
    return St.no_iface;
  }
  TQULONG AddRef() override { return IncrRefCount(); }
  TQULONG Release() override {
    TQULONG n = DecrRefCount();
    if (n == 0) delete this;
    return n;
  }

  // The object's identity pointer.
  ITQObject* AsObject() { return static_cast<ITQObject*>(static_cast<FirstIface*>(this)); }

  TQObjectImpl() = default;
  virtual ~TQObjectImpl() = default;

 protected:
  using FirstIface = std::tuple_element_t<0, std::tuple<Is...>>;
  // Answers interfaces served by other objects (the administration object,
  // client holders) or not in the class's list.  On success it stores an
  // AddRef'd pointer (through TQAnswer) and returns 0.
  virtual TQSTATUS QueryExtra(const GUID& /*iid*/, void** /*out*/) { return St.no_iface; }
};

// Holds one interface reference and releases it on destruction.
template <class I>
class TQComPtr {
 public:
  TQComPtr() = default;
  explicit TQComPtr(I* adopt) : p_(adopt) {}
  TQComPtr(const TQComPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  TQComPtr(TQComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~TQComPtr() { reset(); }
  TQComPtr& operator=(TQComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  static TQComPtr share(I* p) {
    if (p) p->AddRef();
    return TQComPtr(p);
  }
  void reset(I* adopt = nullptr) {
    I* old = p_;
    p_ = adopt;
    if (old) old->Release();
  }
  I* detach() {
    I* p = p_;
    p_ = nullptr;
    return p;
  }
  I** put() {
    reset();
    return &p_;
  }
  void** put_void() {
    reset();
    return reinterpret_cast<void**>(&p_);
  }
  I* get() const { return p_; }
  I* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // Hands out one more reference, as I or one of its parents (the caller's
  // out-parameter owns it).
  template <class J>
  void copy_to(J** out) const {
    if (p_) p_->AddRef();
    *out = p_;
  }

  // The same object under interface J, through QueryInterface: the status
  // it answers (TQ_E_POINTER when nothing is held), `out` empty on failure.
  template <class J>
  TQSTATUS As(TQComPtr<J>& out) const {
    out.reset();
    if (p_ == nullptr) return TQ_E_POINTER;
    return p_->QueryInterface(J::tq_iid(), out.put_void());
  }
  // As above, for a caller that needs only whether the object answers J.
  template <class J>
  TQComPtr<J> TryAs() const {
    TQComPtr<J> out;
    As(out);
    return out;
  }

 private:
  I* p_ = nullptr;
};

// Asking a borrowed pointer for an interface, the one way outside the object
// base: the status of the object's QueryInterface, 0x80240002 for a null
// pointer.  The result goes into a TQComPtr, into a caller's out-parameter
// (cleared first when `borrowed` is null), or is returned (empty on failure).
template <class I>
inline TQSTATUS TQAs(IUnknown* borrowed, I** out) {
  if (borrowed == nullptr) {
    if (out) *out = nullptr;
    return TQ_E_INVALIDARG;
  }
  return borrowed->QueryInterface(I::tq_iid(), reinterpret_cast<void**>(out));
}
template <class I>
inline TQSTATUS TQAs(IUnknown* borrowed, TQComPtr<I>& out) {
  return TQAs(borrowed, out.put());
}
template <class I>
inline TQComPtr<I> TQAs(IUnknown* borrowed) {
  TQComPtr<I> out;
  (void)TQAs(borrowed, out.put());
  return out;
}
// The same for an interface known only at run time (a caller's identifier,
// or IID_INULL, which an object answers with its own identity): the result
// goes into a caller's `void**` or into a TQComPtr of the interface it names.
inline TQSTATUS TQAs(IUnknown* borrowed, const GUID& iid, void** out) {
  if (borrowed == nullptr) {
    if (out) *out = nullptr;
    return TQ_E_INVALIDARG;
  }
  return borrowed->QueryInterface(iid, out);
}
template <class I>
inline TQSTATUS TQAs(IUnknown* borrowed, const GUID& iid, TQComPtr<I>& out) {
  return TQAs(borrowed, iid, out.put_void());
}

// The count of an internal helper that is no interface (a table entry, a
// state shared by a module's threads): it starts at 1 for its maker and the
// last Release deletes the Derived object.  TQComPtr holds one.
template <class Derived>
class TQCounted {
 public:
  TQCounted(const TQCounted&) = delete;
  TQCounted& operator=(const TQCounted&) = delete;

  void AddRef() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete static_cast<Derived*>(this);
  }

 protected:
  TQCounted() noexcept = default;
  ~TQCounted() = default;

 private:
  std::atomic<TQULONG> count_{1};
};

// Boundary helpers: an operation writes its out-parameter through TQSetOut
// (its own status for a null one) and runs work that allocates through
// TQGuardAlloc, so that no std::bad_alloc crosses an interface.

// *out = value and 0, or `nullOut` when out is null.
template <class T, class V>
inline TQSTATUS TQSetOut(T* out, V&& value, TQSTATUS nullOut) {
  if (out == nullptr) return nullOut;
  *out = std::forward<V>(value);
  return TQ_S_OK;
}

// Hands `held` out with one more reference (null when nothing is held) and
// gives 0, or `nullOut` when out is null.
template <class J, class I>
inline TQSTATUS TQHandOut(J** out, const TQComPtr<I>& held, TQSTATUS nullOut) {
  if (out == nullptr) return nullOut;
  held.copy_to(out);
  return TQ_S_OK;
}

// The status body() returns, or `noMemory` when it throws std::bad_alloc;
// the status is of noMemory's type (TQSTATUS, or the signed statuses of the
// converter and resource libraries).
template <class S, class F>
inline S TQGuardAlloc(S noMemory, F&& body) {
  try {
    return static_cast<S>(std::forward<F>(body)());
  } catch (const std::bad_alloc&) {
    return noMemory;
  }
}
