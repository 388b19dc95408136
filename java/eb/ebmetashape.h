// The shape shared by the meta-data natives of libjvbean (the manager, tool
// help and defaults, and the descriptors): one native call holds the
// receiver's interface, the object the operation hands out, the converted
// GUID and strings and the interface taken from a handle argument, and lets
// them go in that order.  Arguments are converted only once the receiver
// has yielded its interface, in the order of the Java arguments.
//
// Result kinds (a receiver without the interface gives 0, false or null and
// nothing is converted or called):
//   status   the operation's status;
//   number   the output (preset to 0) when the operation returned 0, else 0;
//   flag     the one-byte output (preset to 0) as a boolean when 0, else false;
//   wrapper  a new Java object of the class, holding its own reference on
//            the object handed out, when the operation returned 0 with one;
//   string   text written into a buffer of the native's fixed size, as a new
//            Java string when the operation returned 0, else null.
// A GUID argument that does not convert (a null GUID) calls nothing: the
// native gives 0, false or null.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include "tqjvframe.h"
#include "tqstatus.h"

namespace jvebmeta {

using HCOM = Hcom_zivezevivi_types_COM;
using HGUID = Hcom_zivezevivi_types_GUID;
using HString = Hjava_lang_String;

// A Java boolean as a one-byte flag: its low byte, sign-extended.
inline char FlagOf(std::int32_t value) { return static_cast<char>(static_cast<signed char>(value & 0xFF)); }

// What one native call holds.  I is the receiver's interface, Out the
// interface the operation hands out (IUnknown when none).
template <class I, class Out = IUnknown>
class Native {
 public:
  explicit Native(HCOM* self) : self_(tqjv::Take<I>(self)) {}
  ~Native() {
    self_.reset();
    out_.reset();
    guid_.reset();
    text_[0].reset();
    text_[1].reset();
    arg_.reset();
  }
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;

  explicit operator bool() const { return static_cast<bool>(self_); }
  I* operator->() const { return self_.get(); }

  // The GUID of a com.zivezevivi.types.GUID (null when it does not convert;
  // the native then calls nothing: see Skip).
  const GUID* Guid(HGUID* h) {
    guid_.reset(TQJavaGetGUID(h));
    return guid_.get();
  }
  // A NUL-terminated copy of a Java string, null for a null string.
  char* Str(HString* s) {
    std::unique_ptr<char[]>& slot = text_[0] ? text_[1] : text_[0];
    slot.reset(TQJavaStringToCString(s));
    return slot.get();
  }
  // The interface A of a handle argument, or null.
  template <class A>
  A* Arg(HCOM* h) {
    A* a = static_cast<A*>(TQJavaGetInterface(h, A::tq_iid()));
    arg_ = tqjv::Ref<IUnknown>(a);
    return a;
  }
  // The out-parameter of the operation, preset to null.
  Out** Put() { return out_.put(); }
  Out* Result() const { return out_.get(); }

  // Nothing is called: a status native returns 0, the others 0, false or null.
  TQSTATUS Skip() {
    skipped_ = true;
    return TQ_E_INVALIDARG;
  }
  bool Skipped() const { return skipped_; }

 private:
  tqjv::Ref<I> self_;
  tqjv::Ref<Out> out_;
  std::unique_ptr<GUID> guid_;
  std::unique_ptr<char[]> text_[2];
  tqjv::Ref<IUnknown> arg_;
  bool skipped_ = false;
};

// status: op(Native&) returns the operation's status.
template <class I, class Op>
std::int32_t Status(HCOM* self, Op&& op) {
  Native<I> n(self);
  if (!n) return 0;
  const TQSTATUS st = op(n);
  return n.Skipped() ? 0 : static_cast<std::int32_t>(st);
}

// number: op(Native&, TQULONG*) with the output preset to 0.
template <class I, class Op>
std::int32_t Number(HCOM* self, Op&& op) {
  Native<I> n(self);
  if (!n) return 0;
  TQULONG value = 0;
  if (op(n, &value) != TQ_S_OK) return 0;
  return static_cast<std::int32_t>(value);
}

// flag: op(Native&, char*) with the output preset to 0.
template <class I, class Op>
bool Flag(HCOM* self, Op&& op) {
  Native<I> n(self);
  if (!n) return false;
  char value = 0;
  if (op(n, &value) != TQ_S_OK) return false;
  return value != 0;
}

// wrapper of class cls: op(Native&, Out**) with the output preset to null.
template <class I, class Out, class Op>
HCOM* Wrapper(HCOM* self, const char* cls, Op&& op) {
  Native<I, Out> n(self);
  if (!n) return nullptr;
  if (op(n, n.Put()) != TQ_S_OK || n.Result() == nullptr) return nullptr;
  return TQJavaConstructorCOM(cls, n.Result());
}

// string from a buffer of `size` bytes: op(Native&, char* buffer, size).
template <class I, class Op>
HString* Text(HCOM* self, TQULONG size, Op&& op) {
  std::unique_ptr<char[]> buffer;  // deleted after what the call holds
  Native<I> n(self);
  if (!n) return nullptr;
  buffer.reset(new (std::nothrow) char[size]());
  if (!buffer) return nullptr;
  if (op(n, buffer.get(), size) != TQ_S_OK) return nullptr;
  buffer[size - 1] = '\0';
  return TQMakeJavaString(buffer.get());
}

}  // namespace jvebmeta
