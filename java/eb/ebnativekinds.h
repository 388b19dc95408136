// The result kinds of the natives of libjvbean's container classes
// (identifiers, store manager, transport, activator, session
// synchronisation, security manager, meta-data manager, tool help, defaults
// and deployment descriptors), over the frame's shape (tqjvframe.h).  A native takes the receiver's interface first
// (without it: 0, false or null, and nothing is converted or called), then
// converts its arguments in the order of the Java arguments, makes exactly
// one call and turns the result into its kind.  What it holds goes back in
// this order: the receiver's interface, the object the call handed out, the
// interfaces taken from handle arguments, the GUID and strings the call
// converted.  A GUID argument that does not convert (a null GUID) makes a
// native call nothing (Skip): it gives 0, false or null.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "tqjvframe.h"
#include "tqstatus.h"

namespace jveb {

using HCOM = Hcom_zivezevivi_types_COM;
using HGUID = Hcom_zivezevivi_types_GUID;
using HString = Hjava_lang_String;

// The references of one native call.
template <class I, class Out = IUnknown>
class Call {
 public:
  explicit Call(HCOM* self) : self_(tqjv::Take<I>(self)) {}
  ~Call() {
    self_.reset();
    out_.reset();
    for (tqjv::Ref<IUnknown>& a : args_) a.reset();
    guid_.reset();
    text_[0].reset();
    text_[1].reset();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  explicit operator bool() const { return static_cast<bool>(self_); }
  I* operator->() const { return self_.get(); }

  // The interface A of a handle argument, held until the end of the call;
  // a handle that yields none gives null, which the operation receives.
  template <class A>
  A* Arg(HCOM* handle) {
    if (count_ == args_.size()) return nullptr;  // every native takes fewer
    auto* a = static_cast<A*>(TQJavaGetInterface(handle, A::tq_iid()));
    if (a != nullptr) args_[count_++].reset(a);
    return a;
  }
  // The GUID of a com.zivezevivi.types.GUID, held until the end of the call;
  // null when it does not convert (the native then calls nothing: Skip).
  const GUID* Guid(HGUID* h) {
    guid_.reset(TQJavaGetGUID(h));
    return guid_.get();
  }
  // A NUL-terminated copy of a Java string (two at most), null for a null
  // string; held until the end of the call.
  char* Str(HString* s) {
    std::unique_ptr<char[]>& slot = text_[0] ? text_[1] : text_[0];
    slot.reset(TQJavaStringToCString(s));
    return slot.get();
  }
  // Nothing is called: a status native returns 0, the others 0, false or null.
  TQSTATUS Skip() {
    skipped_ = true;
    return TQ_E_INVALIDARG;
  }
  bool Skipped() const { return skipped_; }
  // The out-parameter of the call (preset to null), and what it received.
  Out** out() { return out_.put(); }
  Out* result() const { return out_.get(); }

 private:
  tqjv::Ref<I> self_;
  tqjv::Ref<Out> out_;
  std::array<tqjv::Ref<IUnknown>, 2> args_{};
  std::size_t count_ = 0;
  std::unique_ptr<GUID> guid_;
  std::unique_ptr<char[]> text_[2];
  bool skipped_ = false;
};

// A Java boolean as a one-byte flag: its low byte, sign-extended.
inline char FlagOf(std::int32_t value) { return static_cast<char>(static_cast<signed char>(value & 0xFF)); }

// A GUID argument: a new GUID, deleted after the call; null for a null handle.
using GuidArg = std::unique_ptr<GUID>;
inline GuidArg GuidOf(Hcom_zivezevivi_types_GUID* g) { return GuidArg(TQJavaGetGUID(g)); }

// status: op(Call&) returns the operation's status (0 when it skipped).
template <class I, class Op>
std::int32_t Status(HCOM* self, Op&& op) {
  Call<I> c(self);
  if (!c) return 0;
  const auto st = static_cast<std::int32_t>(op(c));
  return c.Skipped() ? 0 : st;
}

// number: op(Call&, TQULONG*) with the output preset to 0; the value only
// when the status is 0, else `failed`.
template <class I, class Op>
std::int32_t Number(HCOM* self, Op&& op, std::int32_t failed = 0) {
  Call<I> c(self);
  if (!c) return 0;
  TQULONG value = 0;
  if (static_cast<TQSTATUS>(op(c, &value)) != TQ_S_OK) return failed;
  return static_cast<std::int32_t>(value);
}

// flag: op(Call&, char*) with the flag preset to 0; true only when the status
// is 0 and the flag is set.
template <class I, class Op>
bool Flag(HCOM* self, Op&& op) {
  Call<I> c(self);
  if (!c) return false;
  char flag = 0;
  return static_cast<TQSTATUS>(op(c, &flag)) == TQ_S_OK && flag != 0;
}

// wrapper of class cls: op(Call&, Out**); a new handle holding its own
// reference when the status is 0 and an object was handed out, else null.
template <class I, class Out, class Op>
HCOM* Wrapper(HCOM* self, const char* cls, Op&& op) {
  Call<I, Out> c(self);
  if (!c) return nullptr;
  if (static_cast<TQSTATUS>(op(c, c.out())) != TQ_S_OK || c.result() == nullptr) return nullptr;
  return TQJavaConstructorCOM(cls, c.result());
}

// Java object: as a wrapper, but the Java object that implements the object
// handed out (null when it is not implemented in Java).  No reference
// reaches Java.
template <class I, class Out, class Op>
Hjava_lang_Object* JavaObject(HCOM* self, Op&& op) {
  Call<I, Out> c(self);
  if (!c) return nullptr;
  if (static_cast<TQSTATUS>(op(c, c.out())) != TQ_S_OK || c.result() == nullptr) return nullptr;
  return TQJavaGetJavaObject(c.result());
}

// string: op(Call&, char* buffer, TQULONG size) fills a zeroed buffer of N
// bytes, on the stack or, with OnHeap, allocated with new and deleted before
// return; a new Java string of the text when the status is 0, else null.
template <class I, std::size_t N, bool OnHeap = false, class Op>
Hjava_lang_String* String(HCOM* self, Op&& op) {
  Call<I> c(self);
  if (!c) return nullptr;
  char local[OnHeap ? 1 : N] = {};
  std::unique_ptr<char[]> heap(OnHeap ? new (std::nothrow) char[N]() : nullptr);
  char* buffer = OnHeap ? heap.get() : local;
  if (buffer == nullptr) return nullptr;
  if (static_cast<TQSTATUS>(op(c, buffer, static_cast<TQULONG>(N))) != TQ_S_OK) return nullptr;
  buffer[N - 1] = '\0';
  return TQMakeJavaString(buffer);
}

// string from a buffer of `size` bytes allocated here (zeroed):
// op(Call&, char* buffer, size); a new Java string when the status is 0,
// else null.
template <class I, class Op>
Hjava_lang_String* Text(HCOM* self, TQULONG size, Op&& op) {
  std::unique_ptr<char[]> buffer;  // deleted after what the call holds
  Call<I> c(self);
  if (!c) return nullptr;
  buffer.reset(new (std::nothrow) char[size]());
  if (!buffer) return nullptr;
  if (static_cast<TQSTATUS>(op(c, buffer.get(), size)) != TQ_S_OK) return nullptr;
  buffer[size - 1] = '\0';
  return TQMakeJavaString(buffer.get());
}

// GUID: op(Call&, GUID*) fills a GUID on the stack; a new Java GUID when the
// status is 0, else null.
template <class I, class Op>
Hcom_zivezevivi_types_GUID* Guid(HCOM* self, Op&& op) {
  Call<I> c(self);
  if (!c) return nullptr;
  GUID g{};
  if (static_cast<TQSTATUS>(op(c, &g)) != TQ_S_OK) return nullptr;
  return TQMakeJavaGUID(&g);
}

// fixed byte array: op(Call&, unsigned char* buffer, TQULONG size) copies into
// a buffer of N bytes allocated here; when the status is 0, a new Java array
// of exactly N elements copied from the whole buffer, else null.  The buffer
// starts zeroed, so nothing but the copied bytes and zeros reaches Java.
template <class I, std::size_t N, class Op>
HArrayOfByte* FixedBytes(HCOM* self, Op&& op) {
  Call<I> c(self);
  if (!c) return nullptr;
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[N]());
  if (!buffer) return nullptr;
  if (static_cast<TQSTATUS>(op(c, buffer.get(), static_cast<TQULONG>(N))) != TQ_S_OK) return nullptr;
  return TQMakeJavaArrayOfByte(buffer.get(), static_cast<TQLONG>(N));
}

}  // namespace jveb
