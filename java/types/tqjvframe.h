// The frame of every bridge library: its support functions (one
// implementation, linked hidden into each bridge) and the shape every native
// that works on a native object follows.
//
// The shape (tqjv::Status, Number, Flag, Call, Object, Wrap, WrapJava, Hold):
//   1. take the interface from the receiver's `pUnk` (TQJavaGetInterface);
//   2. without it, return at once: 0 for a status or a number, false for a
//      flag, null for a handle; nothing is converted or called;
//   3-4. the native's lambda converts its arguments and makes exactly one
//      call of the interface (outputs preset to 0 or null);
//   5. the result is converted by kind: a status or number unchanged, an
//      interface output into a new wrapper (or the Java object implementing
//      it), several outputs into a holder made only when the call returned 0;
//   6. every interface taken or returned is released (tqjv::Ref);
//   7. the result is returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "platform/nmi/nmi.h"
#include "tqjava.h"
#include "tqjvcom.h"
#include "tqjvconv.h"
#include "tqjvstub.h"
#include "tqjvwrapper.h"
#include "tqobject.h"
#include "tqunknown.h"

// The interface iid of the object in the handle's `pUnk`, AddRef'd for the
// caller, or null (null handle, no instance data, `pUnk` 0, or no such
// interface).  Resolving the handle and taking the reference is atomic with
// respect to COMClear on another thread.
void* TQJavaGetInterface(Hcom_zivezevivi_types_COM* handle, const GUID& iid);
// A new object of the named class made with "()", its `pUnk` holding p
// (AddRef'd once).  Null for a null name or p, or when construction raised
// (cleared).  An object without instance data is returned unset.
Hcom_zivezevivi_types_COM* TQJavaConstructorCOM(const char* className, IUnknown* p);
// A new object of the named class made with "()"; null when construction
// raised (cleared).
Hjava_lang_Object* TQJavaConstructor(const char* className);
// The Java object that implements p (through ITQJavaWrapper), or null.  No
// reference is handed out.
Hjava_lang_Object* TQJavaGetJavaObject(IUnknown* p);
// 0x8024000d when the calling thread has a pending Java exception, which is
// cleared; else 0.
TQSTATUS TQJavaExceptionToRC();
// Raises a Java exception of the named class.
void TQJavaSignalError(execenv* ee, const char* className, const char* message);
// Calls an instance method returning a double; a pending exception is
// cleared and the double is returned as the machine left its words.
double execute_double_java_dynamic_method(execenv* ee, Hjava_lang_Object* obj, const char* name,
                                          const char* signature, ...);

namespace tqjv {

// The length rule of every native that takes a Java array with an offset and
// a length: they are used only when 0 <= offset <= offset + length <= the
// array's element count (a null array counts 0 elements).  Otherwise the
// native calls nothing: a status native answers 0x80240002 (TQ_E_INVALIDARG),
// others null or 0.  The sum is taken in 64 bits, so no overflow passes.
inline bool InRange(const void* arrayHandle, std::int32_t arrayLength, std::int32_t offset, std::int32_t length) {
  const std::int64_t count = arrayHandle != nullptr ? arrayLength : 0;
  return offset >= 0 && length >= 0 &&
         static_cast<std::int64_t>(offset) + static_cast<std::int64_t>(length) <= count;
}
template <class H>
bool InRange(H* array, std::int32_t offset, std::int32_t length) {
  return InRange(array, array != nullptr ? obj_length(array) : 0, offset, length);
}

// One interface reference held by a native, released when it goes: the
// system's owning pointer.
template <class I>
using Ref = TQComPtr<I>;

// Steps 1 and 3: the interface I of a handle (receiver or argument).
template <class I>
Ref<I> Take(Hcom_zivezevivi_types_COM* h) {
  return Ref<I>(static_cast<I*>(TQJavaGetInterface(h, I::tq_iid())));
}

// op(I*) runs only when the receiver holds I; otherwise `missing`.
template <class I, class R, class Op>
R With(Hcom_zivezevivi_types_COM* self, R missing, Op&& op) {
  Ref<I> p = Take<I>(self);
  if (!p) return missing;
  return static_cast<R>(op(p.get()));
}

// A native returning the operation's status (0 when the interface is missing).
template <class I, class Op>
std::int32_t Status(Hcom_zivezevivi_types_COM* self, Op&& op) {
  return With<I, std::int32_t>(self, 0, std::forward<Op>(op));
}

// A native returning a number (0 when the interface is missing).
template <class I, class Op>
std::int32_t Number(Hcom_zivezevivi_types_COM* self, Op&& op) {
  return With<I, std::int32_t>(self, 0, std::forward<Op>(op));
}

// A native returning a flag (false when the interface is missing).
template <class I, class Op>
bool Flag(Hcom_zivezevivi_types_COM* self, Op&& op) {
  Ref<I> p = Take<I>(self);
  return p && op(p.get()) != 0;
}

// A native returning nothing.
template <class I, class Op>
void Call(Hcom_zivezevivi_types_COM* self, Op&& op) {
  Ref<I> p = Take<I>(self);
  if (p) op(p.get());
}

// A native returning a handle that op makes (string, array, record).
template <class I, class Op>
Hjava_lang_Object* Object(Hcom_zivezevivi_types_COM* self, Op&& op) {
  Ref<I> p = Take<I>(self);
  if (!p) return nullptr;
  return op(p.get());
}

// A native whose operation hands out an interface: op(I*, Out**) fills the
// out-parameter; a non-null output becomes a new wrapper of class cls (which
// holds its own reference), a null one gives null.
template <class I, class Out = IUnknown, class Op>
Hcom_zivezevivi_types_COM* Wrap(Hcom_zivezevivi_types_COM* self, const char* cls, Op&& op) {
  Ref<I> p = Take<I>(self);
  if (!p) return nullptr;
  Ref<Out> out;
  op(p.get(), out.put());
  return out ? TQJavaConstructorCOM(cls, out.get()) : nullptr;
}

// As Wrap, but the output becomes a wrapper only when the operation's
// status is 0; an output left behind by a failure is released.
template <class I, class Out = IUnknown, class Op>
Hcom_zivezevivi_types_COM* WrapOnSuccess(Hcom_zivezevivi_types_COM* self, const char* cls, Op&& op) {
  Ref<I> p = Take<I>(self);
  if (!p) return nullptr;
  Ref<Out> out;
  if (static_cast<TQSTATUS>(op(p.get(), out.put())) != TQ_S_OK || !out) return nullptr;
  return TQJavaConstructorCOM(cls, out.get());
}

// A native returning a text that op(I*, char* buffer, TQULONG size) writes
// into a zeroed buffer of `size` bytes made here: a new Java string of it
// (cut to size - 1 characters) when the status is 0, else null.
template <class I, class Op>
Hjava_lang_String* Text(Hcom_zivezevivi_types_COM* self, std::size_t size, Op&& op) {
  Ref<I> p = Take<I>(self);
  if (!p || size == 0) return nullptr;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]());
  if (!buffer) return nullptr;
  if (static_cast<TQSTATUS>(op(p.get(), buffer.get(), static_cast<TQULONG>(size))) != TQ_S_OK) return nullptr;
  buffer[size - 1] = '\0';
  return TQMakeJavaString(buffer.get());
}

// As Wrap, for an output implemented in Java: its existing Java object.
template <class I, class Out = IUnknown, class Op>
Hjava_lang_Object* WrapJava(Hcom_zivezevivi_types_COM* self, Op&& op) {
  Ref<I> p = Take<I>(self);
  if (!p) return nullptr;
  Ref<Out> out;
  op(p.get(), out.put());
  return out ? TQJavaGetJavaObject(out.get()) : nullptr;
}

// A native whose operation has several outputs: op(I*, Outs&) makes the call
// into a value-initialised Outs and returns its status; only on 0 a holder of
// class cls is made and fill(Data&, Outs&) stores the fields.  Outs releases
// what it holds (use Ref members for interfaces).
template <class I, class Data, class Outs, class Op, class Fill>
Hjava_lang_Object* Hold(Hcom_zivezevivi_types_COM* self, const char* cls, Op&& op, Fill&& fill) {
  Ref<I> p = Take<I>(self);
  if (!p) return nullptr;
  Outs outs{};
  if (static_cast<TQSTATUS>(op(p.get(), outs)) != TQ_S_OK) return nullptr;
  Hjava_lang_Object* h = TQJavaConstructor(cls);
  if (h != nullptr && h->obj != nullptr) fill(*static_cast<Data*>(h->obj), outs);
  return h;
}

}  // namespace tqjv
