// The natives of com.zivezevivi.eb.EBMetaControl and com.zivezevivi.eb.EBACL.
// Each takes its interface from the receiver (nothing is converted or called
// without it), converts its arguments after that in their Java order (a
// string for the length of the call, a principal handle into its
// ITQPrincipal or null, an array as its elements after the length check),
// makes one call and turns the result into a status, a number, a flag, a
// string, a principal wrapper or a 4096-element byte array.  What a native
// holds is released in the order: the receiver's interface, the object the
// call handed out, the interface taken from the argument.
#include "ebctlnatives.h"

#include <cstdint>
#include <memory>
#include <new>

#include "ebnativekinds.h"
#include "tqeb.h"
#include "tqjvframe.h"
#include "tqsecurity.h"

using HCOM = Hcom_zivezevivi_types_COM;
using HStr = Hjava_lang_String;
using tqjv::Ref;
using tqjv::Take;

namespace {

// The result kinds of ebnativekinds.h over operations that take the
// receiver's interface alone.
template <class I, class Op>
std::int32_t NumberOf(HCOM* self, Op&& op) {
  // The adapter hands op the bare interface pointer instead of the jveb::Call, so operations
  // passed to NumberOf can't use the Call's own argument conversion. They convert strings
  // themselves with tqjv::CString inside their lambda. op is captured by reference, which holds
  // because it runs before NumberOf returns its result.
  return jveb::Number<I>(self, [&](jveb::Call<I>& c, TQULONG* v) { return op(c.operator->(), v); });
}
// This FlagOf reads a flag from the receiver's interface. jveb::FlagOf, which FlagArg calls by its
// qualified name, goes the other way and turns a Java int into the char a setter takes. Keep the
// qualifier there, since the two share a name.
template <class I, class Op>
bool FlagOf(HCOM* self, Op&& op) {
  // The operation writes a char, and jveb::Flag turns it into the bool the native returns.
  return jveb::Flag<I>(self, [&](jveb::Call<I>& c, char* v) { return op(c.operator->(), v); });
}
template <std::uint32_t N, class I, class Op>
HStr* TextOf(HCOM* self, Op&& op) {
  // op receives the buffer and its size together and must pass both on, since the size is what
  // tells the interface method how much it may write.
  return jveb::String<I, N>(self, [&](jveb::Call<I>& c, char* b, TQULONG n) { return op(c.operator->(), b, n); });
}
// Out is the interface the operation hands out and cls is the Java class that wraps it. The
// compiler can't check that the two belong together because cls is plain text, so each caller has
// to pair them correctly.
template <class I, class Out, class Op>
HCOM* WrapperOf(HCOM* self, const char* cls, Op&& op) {
  // The Call type here names Out as well as I, unlike the other adapters, because the object
  // handed out is part of what this call has to hold and release.
  return jveb::Wrapper<I, Out>(self, cls,
                               [&](jveb::Call<I, Out>& c, Out** out) { return op(c.operator->(), out); });
}
// A byte[4096] of the value's bytes first and zeros after them, or null.
template <class I, class Op>
HArrayOfByte* BinaryOf(HCOM* self, Op&& op) {
  // The array length is fixed at compile time by kEBCtlBinaryValSize, so a 10-byte value still
  // comes back as 4096 elements, the last 4086 of them zero. Java can learn the real length from
  // getNamedBinaryValSizenative.
  return jveb::FixedBytes<I, kEBCtlBinaryValSize>(
      self, [&](jveb::Call<I>& c, unsigned char* b, TQULONG n) { return op(c.operator->(), b, n); });
}
// Java booleans reach the setters as a 32-bit int, while the interface takes a char, so the
// conversion is kept in this one place.
char FlagArg(std::int32_t value) { return jveb::FlagOf(value); }

}  // namespace

// ---- The kinds, one macro each ---------------------------------------------------

#define JVEBCTL_GET_NUMBER(C, I, method, op)                               \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_##C##_##method(HCOM* self) { \
    return NumberOf<I>(self, [](I* p, TQULONG* v) { return p->op(v); });   \
  }
// The Java int is cast without a range check, so a negative value is not refused here and goes to
// the interface as whatever the cast makes of it. The lambda captures by reference because it
// needs value, which the getter macro has no need for.
#define JVEBCTL_SET_NUMBER(C, I, method, op)                                                   \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_##C##_##method(HCOM* self, std::int32_t value) { \
    return tqjv::Status<I>(self, [&](I* p) { return p->op(static_cast<TQULONG>(value)); });    \
  }
// For operations with neither argument nor result: the interface method's status is all that Java
// gets back.
#define JVEBCTL_STATUS(C, I, method, op)                                   \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_##C##_##method(HCOM* self) { \
    return tqjv::Status<I>(self, [](I* p) { return p->op(); });            \
  }
// The CString is built inside the lambda, so the text is converted only once the receiver's
// interface is there. It lives until the lambda ends, after op has returned, so t.get() stays
// valid for the whole call but not beyond it.
#define JVEBCTL_SET_STRING(C, I, method, op)                                           \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_##C##_##method(HCOM* self, HStr* text) { \
    return tqjv::Status<I>(self, [&](I* p) {                                           \
      tqjv::CString t(text);                                                           \
      return p->op(t.get());                                                           \
    });                                                                                \
  }
// The size is a macro argument because the texts differ in length: 80 bytes for an identity, 512
// for a method name. It becomes a template argument of TextOf and so must be a compile-time
// constant.
#define JVEBCTL_TEXT(C, I, method, op, size)                                            \
  TQJV_NATIVE(HStr*) com_zivezevivi_eb_##C##_##method(HCOM* self) {                     \
    return TextOf<size, I>(self, [](I* p, char* b, TQULONG n) { return p->op(b, n); }); \
  }

// The seven named-value natives of a class over interface I.  The binary
// value set is the array's first `length` bytes: a length the array cannot
// hold (a null array counts 0 elements) gives 0x80240002 and calls nothing,
// so no byte beyond the array reaches the store.
#define JVEBCTL_NAMED_VALUES(C, I)                                                                          \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_##C##_getNamedValnative(HCOM* self, HStr* name) {             \
    return NumberOf<I>(self, [&](I* p, TQULONG* v) {                                                        \
      tqjv::CString n(name);                                                                                \
      return p->GetNamedVal(n.get(), v);                                                                    \
    });                                                                                                     \
  }                                                                                                         \
  TQJV_NATIVE(std::int32_t)                                                                                 \
  com_zivezevivi_eb_##C##_setNamedValnative(HCOM* self, HStr* name, std::int32_t value) {                   \
    return tqjv::Status<I>(self, [&](I* p) {                                                                \
      tqjv::CString n(name);                                                                                \
      return p->SetNamedVal(n.get(), static_cast<TQULONG>(value));                                          \
    });                                                                                                     \
  }                                                                                                         \
  TQJV_NATIVE(HStr*) com_zivezevivi_eb_##C##_getNamedStringValnative(HCOM* self, HStr* name) {              \
    return TextOf<kEBCtlStringValSize, I>(self, [&](I* p, char* b, TQULONG size) {                          \
      tqjv::CString n(name);                                                                                \
      return p->GetNamedStringVal(n.get(), b, size);                                                        \
    });                                                                                                     \
  }                                                                                                         \
  TQJV_NATIVE(std::int32_t)                                                                                 \
  com_zivezevivi_eb_##C##_setNamedStringValnative(HCOM* self, HStr* name, HStr* value) {                    \
    return tqjv::Status<I>(self, [&](I* p) {                                                                \
      tqjv::CString n(name);                                                                                \
      tqjv::CString v(value);                                                                               \
      return p->SetNamedStringVal(n.get(), v.get());                                                        \
    });                                                                                                     \
  }                                                                                                         \
  TQJV_NATIVE(HArrayOfByte*) com_zivezevivi_eb_##C##_getNamedBinaryValnative(HCOM* self, HStr* name) {      \
    return BinaryOf<I>(self, [&](I* p, unsigned char* b, TQULONG size) {                                    \
      tqjv::CString n(name);                                                                                \
      return p->GetNamedBinaryVal(n.get(), b, size);                                                        \
    });                                                                                                     \
  }                                                                                                         \
  TQJV_NATIVE(std::int32_t)                                                                                 \
  com_zivezevivi_eb_##C##_setNamedBinaryValnative(HCOM* self, HStr* name, HArrayOfByte* data,               \
                                                  std::int32_t length) {                                    \
    return tqjv::Status<I>(self, [&](I* p) -> TQSTATUS {                                                    \
      if (!tqjv::InRange(data, 0, length)) return TQ_E_INVALIDARG;                                          \
      tqjv::CString n(name);                                                                                \
      return p->SetNamedBinaryVal(n.get(), reinterpret_cast<unsigned char*>(TQJavaUnhandArrayOfByte(data)), \
                                  static_cast<TQULONG>(length));                                            \
    });                                                                                                     \
  }                                                                                                         \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_##C##_getNamedBinaryValSizenative(HCOM* self, HStr* name) {   \
    return NumberOf<I>(self, [&](I* p, TQULONG* v) {                                                        \
      tqjv::CString n(name);                                                                                \
      return p->GetNamedBinaryValSize(n.get(), v);                                                          \
    });                                                                                                     \
  }

// ---- EBMetaControl: ITQEBMetaControl ---------------------------------------------

JVEBCTL_GET_NUMBER(EBMetaControl, ITQEBMetaControl, getIsolationLevelnative, GetIsolationLevel)
JVEBCTL_SET_NUMBER(EBMetaControl, ITQEBMetaControl, setIsolationLevelnative, SetIsolationLevel)
JVEBCTL_GET_NUMBER(EBMetaControl, ITQEBMetaControl, getTransactionAttributenative, GetTransactionAttribute)
JVEBCTL_SET_NUMBER(EBMetaControl, ITQEBMetaControl, setTransactionAttributenative, SetTransactionAttribute)
JVEBCTL_GET_NUMBER(EBMetaControl, ITQEBMetaControl, getRunAsModenative, GetRunAsMode)
JVEBCTL_SET_NUMBER(EBMetaControl, ITQEBMetaControl, setRunAsModenative, SetRunAsMode)
JVEBCTL_GET_NUMBER(EBMetaControl, ITQEBMetaControl, getIndexnative, GetIndex)
JVEBCTL_SET_NUMBER(EBMetaControl, ITQEBMetaControl, setIndexnative, SetIndex)

TQJV_NATIVE(bool) com_zivezevivi_eb_EBMetaControl_getPassByValuenative(HCOM* self) {
  // Written out by hand because the number macros return an int32, while this native returns a
  // bool to match its Java signature ()Z.
  return FlagOf<ITQEBMetaControl>(self, [](ITQEBMetaControl* c, char* v) { return c->GetPassByValue(v); });
}
// The Java signature is (Z)I, yet the boolean parameter is declared as an int32 here. Only the
// result of the getter uses bool.
TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_EBMetaControl_setPassByValuenative(HCOM* self, std::int32_t value) {
  // FlagArg narrows the int through jveb::FlagOf rather than by a plain cast to char, which would
  // keep just the low bits: 256, for example, would become 0.
  return tqjv::Status<ITQEBMetaControl>(self,
                                        [&](ITQEBMetaControl* c) { return c->SetPassByValue(FlagArg(value)); });
}

// The run-as identity is written and read as text by this pair, while getRunAsPrincipalnative
// below gives a principal object. No native here sets the principal directly.
JVEBCTL_SET_STRING(EBMetaControl, ITQEBMetaControl, setRunAsIdentitynative, SetRunAsIdentity)
JVEBCTL_TEXT(EBMetaControl, ITQEBMetaControl, getRunAsIdentitynative, GetRunAsIdentity, kEBCtlIdentitySize)

TQJV_NATIVE(HCOM*) com_zivezevivi_eb_EBMetaControl_getRunAsPrincipalnative(HCOM* self) {
  // The principal handed out is wrapped in kJavaEBCtlPrincipalClass, the same Java class that
  // EBACL's isAuthorizednative takes, so the result of this native can be passed to that one.
  return WrapperOf<ITQEBMetaControl, ITQPrincipal>(
      self, kJavaEBCtlPrincipalClass,
      [](ITQEBMetaControl* c, ITQPrincipal** out) { return c->GetRunAsPrincipal(out); });
}

// Method names get the larger 512-byte buffer. There is no matching setter among these natives, so
// through this class the name can only be read.
JVEBCTL_TEXT(EBMetaControl, ITQEBMetaControl, getMethodNamenative, GetMethodName, kEBCtlMethodNameSize)
JVEBCTL_NAMED_VALUES(EBMetaControl, ITQEBMetaControl)

// ---- EBACL: ITQEBACL -------------------------------------------------------------

JVEBCTL_GET_NUMBER(EBACL, ITQEBACL, getIndexnative, GetIndex)
JVEBCTL_SET_NUMBER(EBACL, ITQEBACL, setIndexnative, SetIndex)

TQJV_NATIVE(std::int32_t)
com_zivezevivi_eb_EBACL_setAllowedIdentitynative(HCOM* self, std::int32_t position, HStr* identity) {
  // The position is captured along with the identity and passed on as an unsigned number. No bound
  // is checked here, so what an unused or negative position means is left to the access list.
  return tqjv::Status<ITQEBACL>(self, [&](ITQEBACL* a) {
    // Declared as a local rather than made in the argument list, so the text plainly outlives the
    // call that reads it.
    tqjv::CString name(identity);
    return a->SetAllowedIdentity(static_cast<TQULONG>(position), name.get());
  });
}

// Clearing takes no position: it is one call on the list, not a loop over
// setAllowedIdentitynative.
JVEBCTL_STATUS(EBACL, ITQEBACL, clearAllowedIdentitiesnative, ClearAllowedIdentities)

TQJV_NATIVE(HStr*) com_zivezevivi_eb_EBACL_getAllowedIdentitynative(HCOM* self, std::int32_t position) {
  // This can't use JVEBCTL_TEXT, whose operations take just a buffer and a size. The position has
  // to be captured and put in front of them, with the identity buffer kept at 80 bytes.
  return TextOf<kEBCtlIdentitySize, ITQEBACL>(self, [&](ITQEBACL* a, char* b, TQULONG size) {
    return a->GetAllowedIdentity(static_cast<TQULONG>(position), b, size);
  });
}

JVEBCTL_TEXT(EBACL, ITQEBACL, getMethodNamenative, GetMethodName, kEBCtlMethodNameSize)

// A null or empty principal handle passes null, which the access list refuses.
TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_EBACL_isAuthorizednative(HCOM* self, HCOM* principal) {
  // Declared outside the lambda on purpose. NumberOf has finished with the receiver's interface by
  // the time it returns, and the destructor of who runs after that. Moved into the lambda, the
  // principal would be released first and the release order kept by these natives would be
  // reversed.
  Ref<ITQPrincipal> who;  // released after the receiver's interface
  // The answer travels as a number, not as a flag, to match the Java signature that returns I, so
  // the caller sees the value the access list wrote rather than a boolean.
  return NumberOf<ITQEBACL>(self, [&](ITQEBACL* a, TQULONG* result) {
    // The principal is taken inside the lambda, so it is not touched when the receiver has no
    // interface. In that case who stays empty and its destructor has nothing to release.
    who = Take<ITQPrincipal>(principal);
    return a->IsAuthorized(who.get(), result);
  });
}

// This deletes through the access list itself. The deployment natives offer another route,
// deleteACLEntrynative, which finds the entry by method name, object and number.
JVEBCTL_STATUS(EBACL, ITQEBACL, deletenative, Delete)
JVEBCTL_NAMED_VALUES(EBACL, ITQEBACL)

TQJV_DEFINE_STUBS(JVEB_CTL_NATIVES)
