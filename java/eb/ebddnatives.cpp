// The natives of com.zivezevivi.eb.EBMetaDeployment, EBMetaSession and
// EBMetaEntity (see ebnativekinds.h for the shape every one follows).  The 34
// shared natives are one set of functions instantiated for each class.
#include "ebddnatives.h"

#include <cstdint>
#include <memory>
#include <new>

#include "ebnativekinds.h"
#include "tqeb.h"
#include "tqvallist.h"

using jveb::FlagOf;
using jveb::HCOM;
using jveb::HString;
// The lambdas given to the jveb helpers must name the exact Call type the helper uses. Number,
// Status, Text and Flag go with the default Out, while Wrapper needs the interface it hands out,
// so a lambda taking NativeD& will not fit a Wrapper call.
template <class I, class Out = IUnknown>
using Native = jveb::Call<I, Out>;
using HObj = Hjava_lang_Object;

namespace {

using Deployment = ITQEBMetaDeployment;
using NativeD = Native<Deployment>;

// A name setter and other operations taking one string.
template <TQSTATUS (Deployment::*Op)(const char*)>
std::int32_t SetText(HCOM* self, HString* text) {
  // Op is a pointer to member, and ->* needs a real pointer on its left, so the interface pointer
  // is fetched with c.operator->() first. c.Str gives a bare char* which nothing here frees: the
  // converted text belongs to the call object c and must not be kept after the lambda.
  return jveb::Status<Deployment>(self, [&](NativeD& c) { return (c.operator->()->*Op)(c.Str(text)); });
}

// A name getter: the text in a buffer of 80 bytes.
template <TQSTATUS (Deployment::*Op)(char*, TQULONG)>
HString* GetName(HCOM* self) {
  // The lambda captures nothing because Op is a template argument and therefore a constant. Each
  // getter, such as GetName<&Deployment::GetBeanHomeName>, is thus a function of its own with the
  // interface method fixed at compile time.
  return jveb::Text<Deployment>(self, kEBDDNameBuffer, [](NativeD& c, char* buffer, TQULONG size) {
    // The size goes along with the buffer, so the limit of kEBDDNameBuffer is known to the
    // interface method that fills it.
    return (c.operator->()->*Op)(buffer, size);
  });
}

// Serves getters with a single numeric result: the two version numbers and the passivation
// timeout. Getters that take a name first, such as GetNamedVal, don't match this member type and
// have functions of their own.
template <TQSTATUS (Deployment::*Op)(TQULONG*)>
std::int32_t GetNumber(HCOM* self) {
  // The interface method writes its number through out, and jveb::Number makes the Java int from
  // it. The method's own status is not returned to Java as a separate value.
  return jveb::Number<Deployment>(self, [](NativeD& c, TQULONG* out) { return (c.operator->()->*Op)(out); });
}

// A per-method control descriptor or access list by method name:
// (String method, object, int).
template <class Out, TQSTATUS (Deployment::*Op)(const char*, ITQObject*, TQULONG, Out**)>
HCOM* ByMethod(HCOM* self, const char* cls, HString* method, HCOM* object, std::int32_t n) {
  // Out is named first because the type of Op depends on it. cls must be the wrapper class for
  // that same interface, kJavaEBDDControlClass with ITQEBMetaControl and kJavaEBDDACLClass with
  // ITQEBACL, as a mismatch would still compile.
  return jveb::Wrapper<Deployment, Out>(self, cls, [&](Native<Deployment, Out>& c, Out** out) {
    // The name is converted in a statement of its own because C++ leaves the order in which
    // function arguments are evaluated open. Done inside the call below, the object could be
    // converted before the name, and the Java order of the arguments would be lost.
    char* m = c.Str(method);
    // The word template is needed because the type of c depends on Out; without it the compiler
    // would read the < as a comparison. Arg turns the Java handle into the ITQObject interface,
    // which c holds.
    return (c.operator->()->*Op)(m, c.template Arg<ITQObject>(object), static_cast<TQULONG>(n), out);
  });
}

// The same by index: (int index, object, int).
template <class Out, TQSTATUS (Deployment::*Op)(TQULONG, ITQObject*, TQULONG, Out**)>
HCOM* AtIndex(HCOM* self, const char* cls, std::int32_t index, HCOM* object, std::int32_t n) {
  // Only the object needs converting here, so there is no order between conversions to protect and
  // no separate local as in ByMethod.
  return jveb::Wrapper<Deployment, Out>(self, cls, [&](Native<Deployment, Out>& c, Out** out) {
    // Both Java ints are cast without a check. A negative or too large index is not stopped here
    // and is left to the deployment interface to judge.
    return (c.operator->()->*Op)(static_cast<TQULONG>(index), c.template Arg<ITQObject>(object),
                                 static_cast<TQULONG>(n), out);
  });
}

// Deleting a control descriptor or access list: (String method, object, int).
template <TQSTATUS (Deployment::*Op)(const char*, ITQObject*, TQULONG)>
std::int32_t DeleteByMethod(HCOM* self, HString* method, HCOM* object, std::int32_t n) {
  // Deleting hands out no object, so this runs under jveb::Status with the plain NativeD, and Java
  // gets the interface's status rather than a wrapper.
  return jveb::Status<Deployment>(self, [&](NativeD& c) {
    // A local for the same reason as in ByMethod: the method name must be converted before the
    // object.
    char* m = c.Str(method);
    // Plain c.Arg is enough here, without the word template, because NativeD does not depend on a
    // template parameter of this function.
    return (c.operator->()->*Op)(m, c.Arg<ITQObject>(object), static_cast<TQULONG>(n));
  });
}

// The property list comes back as a wrapped ITQValList object, not as a copy of its entries. Its
// name is a separate text, read by getPropertiesNamenative.
HCOM* GetProperties(HCOM* self) {
  // Not a template like ByMethod, since this is the one getter with an object result and no
  // arguments, and so c->GetProperties can be called directly without a pointer to member.
  return jveb::Wrapper<Deployment, ITQValList>(
      self, kJavaEBDDValListClass,
      [](Native<Deployment, ITQValList>& c, ITQValList** out) { return c->GetProperties(out); });
}

// Takes a handle of the same interface that GetProperties hands out, so a list that was read can
// be given back.
std::int32_t SetProperties(HCOM* self, HCOM* list) {
  // The list's interface is held by c, not by this function, so there is nothing to release here
  // after the call, whatever its status.
  return jveb::Status<Deployment>(self, [&](NativeD& c) { return c->SetProperties(c.Arg<ITQValList>(list)); });
}

// The interface reports the flag as a char, and jveb::Flag makes the bool that a Java boolean
// result needs.
bool GetIsReentrant(HCOM* self) {
  return jveb::Flag<Deployment>(self, [](NativeD& c, char* out) { return c->GetIsReentrant(out); });
}

// The Java boolean arrives as an int32, so it goes through jveb::FlagOf to become the char
// SetIsReentrant takes. A plain cast would keep only the low bits.
std::int32_t SetIsReentrant(HCOM* self, std::int32_t value) {
  return jveb::Status<Deployment>(self, [&](NativeD& c) { return c->SetIsReentrant(FlagOf(value)); });
}

// The number is passed on as it comes, with no change of unit and no range check.
// getPassivationTimeoutnative reads it back through GetNumber, likewise without a change, so both
// sides use the interface's own unit.
std::int32_t SetPassivationTimeout(HCOM* self, std::int32_t value) {
  return jveb::Status<Deployment>(
      self, [&](NativeD& c) { return c->SetPassivationTimeout(static_cast<TQULONG>(value)); });
}

// The converted name is made inside the call's argument list, which is fine here because it is the
// single conversion and has no order to keep.
std::int32_t GetNamedVal(HCOM* self, HString* name) {
  // The lambda is run with a call object and a place for the number, and both the name and the
  // interface come from that same object c.
  return jveb::Number<Deployment>(self,
                                  [&](NativeD& c, TQULONG* out) { return c->GetNamedVal(c.Str(name), out); });
}

// The same pattern as GetNamedVal, but the result is the status of the store, so Java can tell
// whether the value was accepted. The number itself is cast without a range check.
std::int32_t SetNamedVal(HCOM* self, HString* name, std::int32_t value) {
  return jveb::Status<Deployment>(
      self, [&](NativeD& c) { return c->SetNamedVal(c.Str(name), static_cast<TQULONG>(value)); });
}

// A named text uses kEBDDStringBuffer, not the name buffer, because these values are not names.
// Unlike GetNamedBinaryVal, nothing asks for the value's size first, so the buffer's size is the
// limit.
HString* GetNamedStringVal(HCOM* self, HString* name) {
  return jveb::Text<Deployment>(self, kEBDDStringBuffer, [&](NativeD& c, char* buffer, TQULONG size) {
    return c->GetNamedStringVal(c.Str(name), buffer, size);
  });
}

// Both arguments are strings converted by the same call object, and both stay alive until it is
// done, so the two pointers can be used together.
std::int32_t SetNamedStringVal(HCOM* self, HString* name, HString* value) {
  return jveb::Status<Deployment>(self, [&](NativeD& c) {
    // The name is converted in its own statement before the value. With both conversions inside
    // one argument list, C++ could run them in either order.
    char* n = c.Str(name);
    return c->SetNamedStringVal(n, c.Str(value));
  });
}

// Sized by a first call: the value's size, then the value into a buffer of
// exactly that size (zero-filled, so a value that shrank in between leaves
// zeros rather than stale heap bytes), copied into a new byte[size].
HArrayOfByte* GetNamedBinaryVal(HCOM* self, HString* name) {
  std::unique_ptr<unsigned char[]> buffer;  // deleted after what the call holds
  // This function uses the call object directly instead of a jveb helper, because the size of the
  // result is known only after a first call to the interface. Keep c declared below buffer: locals
  // are destroyed in reverse order, and that is what lets c release its holdings first.
  NativeD c(self);
  // Without an interface from the receiver, Java gets null and the name is not converted.
  if (!c) return nullptr;
  char* n = c.Str(name);
  // A name that gives no text ends the call here, before the interface is asked for anything. The
  // other named-value functions pass the result of c.Str straight on.
  if (n == nullptr) return nullptr;
  TQULONG size = 0;
  // Compared with TQ_S_OK itself, so any other status, even one that is not an error, gives null.
  // Java can't tell from that null which of the steps did not succeed.
  if (c->GetNamedBinaryValSize(n, &size) != TQ_S_OK) return nullptr;
  // The empty parentheses are what zero the bytes; without them new would leave them unset.
  // nothrow turns a lack of memory into a null pointer instead of a C++ exception, which must not
  // run into the Java caller. A size of 0 still gives a pointer that is not null, so an empty
  // value is not mistaken for a lack of memory.
  buffer.reset(new (std::nothrow) unsigned char[size]());
  if (c->GetNamedBinaryVal(n, buffer.get(), size) != TQ_S_OK || !buffer) return nullptr;
  // The array length is the size from the first call, not a count from the second. If the first
  // reports 12 and the second writes 8 bytes, Java gets 12 elements whose last four are zero.
  return TQMakeJavaArrayOfByte(buffer.get(), static_cast<TQLONG>(size));
}

// The value is the array's first `length` bytes.  A length that does not fit
// the array (a null array counts 0 bytes) gives 0x80240002 and calls
// nothing, so no byte beyond the array reaches the store.
std::int32_t SetNamedBinaryVal(HCOM* self, HString* name, HArrayOfByte* data, std::int32_t length) {
  // The return type is spelled out because the lambda has two return statements, and a deduced
  // type would require both expressions to have exactly the same one.
  return jveb::Status<Deployment>(self, [&](NativeD& c) -> TQSTATUS {
    // The name is converted before the length is checked, which follows the order of the Java
    // arguments. The EBMetaControl and EBACL natives check the length first; either way a length
    // that does not fit means the store is not called.
    char* n = c.Str(name);
    // Checked against the array's own element count, because the length is a separate Java
    // argument and need not agree with it. For an array of 10 elements, a length of 10 passes and
    // 11 is refused.
    if (!tqjv::InRange(data, 0, length)) return TQ_E_INVALIDARG;
    // The cast changes only how the bytes are viewed: Java's bytes are signed, the store's
    // unsigned, so an element of -1 reaches the store as 255. A length shorter than the array
    // stores just its beginning.
    return c->SetNamedBinaryVal(n, reinterpret_cast<unsigned char*>(TQJavaUnhandArrayOfByte(data)),
                                static_cast<TQULONG>(length));
  });
}

// Gives Java the size alone, without fetching the value. There is no need to call it before
// GetNamedBinaryVal, which asks for the size itself.
std::int32_t GetNamedBinaryValSize(HCOM* self, HString* name) {
  return jveb::Number<Deployment>(
      self, [&](NativeD& c, TQULONG* out) { return c->GetNamedBinaryValSize(c.Str(name), out); });
}

// Takes no arguments and applies to the deployment object as a whole, not to a single value; the
// setters above do not call it themselves.
std::int32_t Flush(HCOM* self) {
  return jveb::Status<Deployment>(self, [](NativeD& c) { return c->Flush(); });
}

}  // namespace

// ---- The 34 natives of each class: ITQEBMetaDeployment ----------------------------

#define JVEBDD_FN(C, method) com_zivezevivi_eb_##C##_##method

// JVEBDD_FN pastes the class and method into the exported name, so getVersionnative for
// EBMetaSession becomes com_zivezevivi_eb_EBMetaSession_getVersionnative. The bodies just forward
// to the functions above, which keeps the logic in one place: change a helper and all three
// classes change with it. A native added here likewise appears for each class the macro is used
// with, so one meant for a single class belongs in the sections below.
#define JVEBDD_DEFINE_SHARED(C)                                                                                   \
  TQJV_NATIVE(std::int32_t) JVEBDD_FN(C, getVersionnative)(HCOM * self) {                                         \
    return GetNumber<&Deployment::GetVersion>(self);                                                              \
  }                                                                                                               \
  TQJV_NATIVE(std::int32_t) JVEBDD_FN(C, getCurrentVersionnative)(HCOM * self) {                                  \
    return GetNumber<&Deployment::GetCurrentVersion>(self);                                                       \
  }                                                                                                               \
  TQJV_NATIVE(HString*) JVEBDD_FN(C, getBeanHomeNamenative)(HCOM * self) {                                        \
    return GetName<&Deployment::GetBeanHomeName>(self);                                                           \
  }                                                                                                               \
  TQJV_NATIVE(std::int32_t) JVEBDD_FN(C, setBeanHomeNamenative)(HCOM * self, HString * s) {                       \
    return SetText<&Deployment::SetBeanHomeName>(self, s);                                                        \
  }                                                                                                               \
  TQJV_NATIVE(HString*) JVEBDD_FN(C, getHomeInterfaceClassNamenative)(HCOM * self) {                              \
    return GetName<&Deployment::GetHomeInterfaceClassName>(self);                                                 \
  }                                                                                                               \
  TQJV_NATIVE(std::int32_t) JVEBDD_FN(C, setHomeInterfaceClassNamenative)(HCOM * self, HString * s) {             \
    return SetText<&Deployment::SetHomeInterfaceClassName>(self, s);                                              \
  }                                                                                                               \
  TQJV_NATIVE(HString*) JVEBDD_FN(C, getEnterpriseBeanClassNamenative)(HCOM * self) {                             \
    return GetName<&Deployment::GetEnterpriseBeanClassName>(self);                                                \
  }                                                                                                               \
  TQJV_NATIVE(std::int32_t) JVEBDD_FN(C, setEnterpriseBeanClassNamenative)(HCOM * self, HString * s) {            \
    return SetText<&Deployment::SetEnterpriseBeanClassName>(self, s);                                             \
  }                                                                                                               \
  TQJV_NATIVE(HString*) JVEBDD_FN(C, getRemoteInterfaceClassNamenative)(HCOM * self) {                            \
    return GetName<&Deployment::GetRemoteInterfaceClassName>(self);                                               \
  }                                                                                                               \
  TQJV_NATIVE(std::int32_t) JVEBDD_FN(C, setRemoteInterfaceClassNamenative)(HCOM * self, HString * s) {           \
    return SetText<&Deployment::SetRemoteInterfaceClassName>(self, s);                                            \
  }                                                                                                               \
  TQJV_NATIVE(HString*) JVEBDD_FN(C, getPropertiesNamenative)(HCOM * self) {                                      \
    return GetName<&Deployment::GetPropertiesName>(self);                                                         \
  }                                                                                                               \
  TQJV_NATIVE(std::int32_t) JVEBDD_FN(C, setPropertiesNamenative)(HCOM * self, HString * s) {                     \
    return SetText<&Deployment::SetPropertiesName>(self, s);                                                      \
  }                                                                                                               \
  TQJV_NATIVE(HCOM*) JVEBDD_FN(C, getPropertiesnative)(HCOM * self) { return GetProperties(self); }               \
  TQJV_NATIVE(std::int32_t) JVEBDD_FN(C, setPropertiesnative)(HCOM * self, HCOM * list) {                         \
    return SetProperties(self, list);                                                                             \
  }                                                                                                               \
  TQJV_NATIVE(bool) JVEBDD_FN(C, getIsReentrantnative)(HCOM * self) { return GetIsReentrant(self); }              \
  TQJV_NATIVE(std::int32_t) JVEBDD_FN(C, setIsReentrantnative)(HCOM * self, std::int32_t v) {                     \
    return SetIsReentrant(self, v);                                                                               \
  }                                                                                                               \
  TQJV_NATIVE(std::int32_t) JVEBDD_FN(C, getPassivationTimeoutnative)(HCOM * self) {                              \
    return GetNumber<&Deployment::GetPassivationTimeout>(self);                                                   \
  }                                                                                                               \
  TQJV_NATIVE(std::int32_t) JVEBDD_FN(C, setPassivationTimeoutnative)(HCOM * self, std::int32_t v) {              \
    return SetPassivationTimeout(self, v);                                                                        \
  }                                                                                                               \
  TQJV_NATIVE(HCOM*)                                                                                              \
  JVEBDD_FN(C, getControlDescriptorByMethodnative)(HCOM * self, HString * m, HCOM * o, std::int32_t n) {          \
    return ByMethod<ITQEBMetaControl, &Deployment::GetControlDescriptorByMethod>(self, kJavaEBDDControlClass, m,  \
                                                                                 o, n);                           \
  }                                                                                                               \
  TQJV_NATIVE(HCOM*) JVEBDD_FN(C, getACLByMethodnative)(HCOM * self, HString * m, HCOM * o, std::int32_t n) {     \
    return ByMethod<ITQEBACL, &Deployment::GetACLByMethod>(self, kJavaEBDDACLClass, m, o, n);                     \
  }                                                                                                               \
  TQJV_NATIVE(HCOM*)                                                                                              \
  JVEBDD_FN(C, getControlDescriptorAtIndexnative)(HCOM * self, std::int32_t i, HCOM * o, std::int32_t n) {        \
    return AtIndex<ITQEBMetaControl, &Deployment::GetControlDescriptorAtIndex>(self, kJavaEBDDControlClass, i, o, \
                                                                               n);                                \
  }                                                                                                               \
  TQJV_NATIVE(HCOM*) JVEBDD_FN(C, getACLAtIndexnative)(HCOM * self, std::int32_t i, HCOM * o, std::int32_t n) {   \
    return AtIndex<ITQEBACL, &Deployment::GetACLAtIndex>(self, kJavaEBDDACLClass, i, o, n);                       \
  }                                                                                                               \
  TQJV_NATIVE(HCOM*)                                                                                              \
  JVEBDD_FN(C, createControlDescriptornative)(HCOM * self, HString * m, HCOM * o, std::int32_t n) {               \
    return ByMethod<ITQEBMetaControl, &Deployment::CreateControlDescriptor>(self, kJavaEBDDControlClass, m, o,    \
                                                                            n);                                   \
  }                                                                                                               \
  TQJV_NATIVE(std::int32_t)                                                                                       \
  JVEBDD_FN(C, deleteControlDescriptornative)(HCOM * self, HString * m, HCOM * o, std::int32_t n) {               \
    return DeleteByMethod<&Deployment::DeleteControlDescriptor>(self, m, o, n);                                   \
  }                                                                                                               \
  TQJV_NATIVE(HCOM*) JVEBDD_FN(C, createACLEntrynative)(HCOM * self, HString * m, HCOM * o, std::int32_t n) {     \
    return ByMethod<ITQEBACL, &Deployment::CreateACLEntry>(self, kJavaEBDDACLClass, m, o, n);                     \
  }                                                                                                               \
  TQJV_NATIVE(std::int32_t)                                                                                       \
  JVEBDD_FN(C, deleteACLEntrynative)(HCOM * self, HString * m, HCOM * o, std::int32_t n) {                        \
    return DeleteByMethod<&Deployment::DeleteACLEntry>(self, m, o, n);                                            \
  }                                                                                                               \
  TQJV_NATIVE(std::int32_t) JVEBDD_FN(C, getNamedValnative)(HCOM * self, HString * name) {                        \
    return GetNamedVal(self, name);                                                                               \
  }                                                                                                               \
  TQJV_NATIVE(std::int32_t) JVEBDD_FN(C, setNamedValnative)(HCOM * self, HString * name, std::int32_t v) {        \
    return SetNamedVal(self, name, v);                                                                            \
  }                                                                                                               \
  TQJV_NATIVE(HString*) JVEBDD_FN(C, getNamedStringValnative)(HCOM * self, HString * name) {                      \
    return GetNamedStringVal(self, name);                                                                         \
  }                                                                                                               \
  TQJV_NATIVE(std::int32_t) JVEBDD_FN(C, setNamedStringValnative)(HCOM * self, HString * name, HString * v) {     \
    return SetNamedStringVal(self, name, v);                                                                      \
  }                                                                                                               \
  TQJV_NATIVE(HArrayOfByte*) JVEBDD_FN(C, getNamedBinaryValnative)(HCOM * self, HString * name) {                 \
    return GetNamedBinaryVal(self, name);                                                                         \
  }                                                                                                               \
  TQJV_NATIVE(std::int32_t)                                                                                       \
  JVEBDD_FN(C, setNamedBinaryValnative)(HCOM * self, HString * name, HArrayOfByte * data, std::int32_t length) {  \
    return SetNamedBinaryVal(self, name, data, length);                                                           \
  }                                                                                                               \
  TQJV_NATIVE(std::int32_t) JVEBDD_FN(C, getNamedBinaryValSizenative)(HCOM * self, HString * name) {              \
    return GetNamedBinaryValSize(self, name);                                                                     \
  }                                                                                                               \
  TQJV_NATIVE(std::int32_t) JVEBDD_FN(C, flushnative)(HCOM * self) { return Flush(self); }

// The three expansions differ in their exported names alone. Each of them works on the receiver as
// an ITQEBMetaDeployment, including those for sessions and entities.
JVEBDD_DEFINE_SHARED(EBMetaDeployment)
JVEBDD_DEFINE_SHARED(EBMetaSession)
JVEBDD_DEFINE_SHARED(EBMetaEntity)

// ---- EBMetaSession: ITQEBMetaSession -----------------------------------------------

TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_EBMetaSession_getSessionTimeoutnative(HCOM* self) {
  // From here on the receiver is asked for ITQEBMetaSession instead of the deployment interface,
  // which is why the GetNumber template, tied to Deployment members, can't be used.
  return jveb::Number<ITQEBMetaSession>(
      self, [](Native<ITQEBMetaSession>& c, TQULONG* out) { return c->GetSessionTimeout(out); });
}
// A separate setting from the passivation timeout, which is part of the shared deployment natives;
// setting one does not touch the other here.
TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_EBMetaSession_setSessionTimeoutnative(HCOM* self, std::int32_t v) {
  // The cast is the whole conversion, so a negative timeout is not refused here but passed on as
  // an unsigned number.
  return jveb::Status<ITQEBMetaSession>(
      self, [&](Native<ITQEBMetaSession>& c) { return c->SetSessionTimeout(static_cast<TQULONG>(v)); });
}
// The type is given to Java as the bare number the interface uses, with no mapping to names or
// constants on the way.
TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_EBMetaSession_getStateManagementTypenative(HCOM* self) {
  return jveb::Number<ITQEBMetaSession>(
      self, [](Native<ITQEBMetaSession>& c, TQULONG* out) { return c->GetStateManagementType(out); });
}
// The number is not compared with a list of known types before it is passed on, so the returned
// status is the caller's one sign of whether it was accepted.
TQJV_NATIVE(std::int32_t)
com_zivezevivi_eb_EBMetaSession_setStateManagementTypenative(HCOM* self, std::int32_t v) {
  return jveb::Status<ITQEBMetaSession>(
      self, [&](Native<ITQEBMetaSession>& c) { return c->SetStateManagementType(static_cast<TQULONG>(v)); });
}
// The char that GetIsThreadSafe writes is turned into a bool by jveb::Flag, in the same way as for
// the reentrant flag of the deployment.
TQJV_NATIVE(bool) com_zivezevivi_eb_EBMetaSession_getIsThreadSafenative(HCOM* self) {
  return jveb::Flag<ITQEBMetaSession>(
      self, [](Native<ITQEBMetaSession>& c, char* out) { return c->GetIsThreadSafe(out); });
}
// The flag is recorded in the session descriptor by a single call. It does not change how these
// natives themselves run, and they take no lock on account of it.
TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_EBMetaSession_setIsThreadSafenative(HCOM* self, std::int32_t v) {
  return jveb::Status<ITQEBMetaSession>(
      self, [&](Native<ITQEBMetaSession>& c) { return c->SetIsThreadSafe(FlagOf(v)); });
}

// ---- EBMetaEntity: ITQEBMetaEntity -------------------------------------------------

TQJV_NATIVE(HString*) com_zivezevivi_eb_EBMetaEntity_getPrimaryKeyClassNamenative(HCOM* self) {
  // The entity's key class name uses the same buffer size as the deployment's names, but needs its
  // own call because GetName accepts only members of the deployment interface.
  return jveb::Text<ITQEBMetaEntity>(self, kEBDDNameBuffer,
                                     [](Native<ITQEBMetaEntity>& c, char* buffer, TQULONG size) {
                                       return c->GetPrimaryKeyClassName(buffer, size);
                                     });
}
// The counterpart of SetText for the entity interface. The text lives in c for the length of the
// call, and the class name is passed on without a check that such a class exists.
TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_EBMetaEntity_setPrimaryKeyClassNamenative(HCOM* self, HString* s) {
  return jveb::Status<ITQEBMetaEntity>(
      self, [&](Native<ITQEBMetaEntity>& c) { return c->SetPrimaryKeyClassName(c.Str(s)); });
}

// The stubs are generated from the list JVEBDD_NATIVES, not from the functions above, so the two
// have to be kept in step: a native added for one of the classes also needs its row in that list
// to be reachable from Java.
TQJV_DEFINE_STUBS(JVEBDD_NATIVES)
