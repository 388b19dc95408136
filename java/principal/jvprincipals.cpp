// libjvprincipals: the principals of the security modules for Java code
// (users, groups, the principal module and the per-thread principal
// manager), and the two questions a Java component asks about its caller.
// Each native makes one call of its object's interface and converts its
// arguments and results; the library keeps no state.
#include <cstdint>
#include <utility>

#include "jvprincipals_natives.h"
#include "jvsecshape.h"
#include "tqassoc.h"
#include "tqbuffer.h"
#include "tqctxsvc.h"
#include "tqsecurity.h"

using jvsec::HCOM;
using jvsec::U;
using HString = Hjava_lang_String;

namespace {

// ---- ITQPrincipal (Principal, PrincipalGroup, PrincipalUser) ---------------

HString* PrincipalDomain(HCOM* self) {
  // The lambda writes into the zeroed 256-byte buffer that jvsec::Name owns. Name then forces the
  // last byte to a terminator, so at most 255 bytes reach the Java string. A missing interface and
  // a status other than TQ_S_OK both come back as null, so Java cannot tell one from the other.
  return jvsec::Name<ITQPrincipal>(
      self, [](ITQPrincipal* p, char* b, TQULONG n) { return p->GetPrincipalDomain(b, n); });
}
HString* PrincipalId(HCOM* self) {
  // The lambda passes on the size it is given instead of naming kNameSize itself, so buffer and
  // bound cannot drift apart when the size changes in jvsec::Name.
  return jvsec::Name<ITQPrincipal>(self,
                                   [](ITQPrincipal* p, char* b, TQULONG n) { return p->GetPrincipalId(b, n); });
}
std::int32_t PrincipalType(HCOM* self) {
  // The result is 0 both for a principal whose type is 0 and for a failed call.
  // createPrincipalnative needs that difference, so it calls GetPrincipalType itself and looks at
  // the status.
  return jvsec::Number<ITQPrincipal>(self, [](ITQPrincipal* p, TQULONG* t) { return p->GetPrincipalType(t); });
}
HString* PrincipalName(HCOM* self) {
  return jvsec::Name<ITQPrincipal>(self,
                                   [](ITQPrincipal* p, char* b, TQULONG n) { return p->GetPrincipalName(b, n); });
}
std::int32_t SetPrincipalName(HCOM* self, HString* name) {
  // The object's own status is what the lambda yields, so a refused name shows up in Java as a
  // number and not as an exception raised here.
  return tqjv::Status<ITQPrincipal>(self, [&](ITQPrincipal* p) {
    // The converted string must be a named local: it lives until SetPrincipalName has returned,
    // which keeps the pointer from n.get() valid for the whole call. The object has to copy
    // whatever it wants to keep. The other natives with string arguments follow the same pattern.
    tqjv::CString n(name);
    return p->SetPrincipalName(n.get());
  });
}

// ---- ITQMarshal and ITQAssoc (PrincipalGroup, PrincipalUser) ---------------

std::int32_t MarshalSize(HCOM* self) {
  // The unsigned size is cast to a Java int, so values from 2147483648 up turn negative, and 0 may
  // mean either an empty result or a failure.
  return jvsec::Number<ITQMarshal>(self, [](ITQMarshal* m, TQULONG* n) { return m->MarshalSize(n); });
}
// The Java method carries no buffer to marshal into: nothing is called.
std::int32_t Marshal(HCOM*) { return 0; }
// The first size bytes of data, only when they lie within the array.
std::int32_t Unmarshal(HCOM* self, HArrayOfByte* data, std::int32_t size) {
  // The explicit return type is needed because the lambda returns from two places; without it both
  // expressions would have to deduce to exactly the same type.
  return tqjv::Status<ITQMarshal>(self, [&](ITQMarshal* m) -> TQSTATUS {
    // The check has to come before the array body is taken and while size is still signed, since U
    // would turn -1 into 4294967295. With an array of 10 bytes and a size of 12, Java gets
    // TQ_E_INVALIDARG and the object is never asked.
    if (!tqjv::InRange(data, 0, size)) return TQ_E_INVALIDARG;
    // The array's own bytes are passed without a copy made here; the cast only changes the element
    // type to the one the interface takes.
    return m->Unmarshal(reinterpret_cast<unsigned char*>(TQJavaUnhandArrayOfByte(data)), U(size));
  });
}
std::int32_t MarshalBuffer(HCOM* self, HCOM* buffer, std::int32_t offset) {
  return tqjv::Status<ITQMarshal>(self, [&](ITQMarshal* m) {
    // The Java handle is turned into the buffer interface for this one call. When Take yields
    // nothing, the object receives a null buffer and its status is the answer.
    tqjv::Ref<ITQBuffer> b = tqjv::Take<ITQBuffer>(buffer);
    // The offset is not checked against the buffer here. It is only reinterpreted as unsigned, so
    // the range is for the object to judge.
    return m->MarshalBuffer(b.get(), U(offset));
  });
}
std::int32_t UnmarshalBuffer(HCOM* self, HCOM* buffer, std::int32_t offset) {
  // Mirrors MarshalBuffer, with the same handling of buffer and offset. The two differ only in the
  // direction of the call, so a change to one conversion belongs in both.
  return tqjv::Status<ITQMarshal>(self, [&](ITQMarshal* m) {
    tqjv::Ref<ITQBuffer> b = tqjv::Take<ITQBuffer>(buffer);
    return m->UnmarshalBuffer(b.get(), U(offset));
  });
}
HCOM* GetAssocData(HCOM* self, HString* name, std::int32_t flags) {
  // The associated object can be of any kind, so it is wrapped in the general COM class. That has
  // to agree with the COM result type that the native table declares for getAssocDatanative.
  return tqjv::WrapOnSuccess<ITQAssoc, ITQObject>(self, kTQJavaCOMClass, [&](ITQAssoc* a, ITQObject** o) {
    tqjv::CString n(name);
    return a->GetAssocData(n.get(), U(flags), o);
  });
}
HString* GetAssocDataType(HCOM* self, HString* name, std::int32_t flags) {
  // The buffer length is called size here because n is taken by the converted name inside the
  // lambda. The type name is subject to the same limit of 255 bytes as the principal names.
  return jvsec::Name<ITQAssoc>(self, [&](ITQAssoc* a, char* b, TQULONG size) {
    tqjv::CString n(name);
    return a->GetAssocDataType(n.get(), U(flags), b, size);
  });
}
std::int32_t SetAssocData(HCOM* self, HString* name, HString* type, std::int32_t flags, HCOM* object) {
  return tqjv::Status<ITQAssoc>(self, [&](ITQAssoc* a) {
    // Both strings and the object reference are locals of the lambda, so all three outlive the
    // SetAssocData call and are gone once its status has been returned.
    tqjv::CString n(name);
    tqjv::CString t(type);
    tqjv::Ref<ITQObject> o = tqjv::Take<ITQObject>(object);
    return a->SetAssocData(n.get(), t.get(), U(flags), o.get());
  });
}

// A principal handed out by PrincipalGroup.getPrincipal and
// PrincipalMgr.getPrincipal: always in the user class, whatever its type.
template <class I, class Op>
HCOM* AsUser(HCOM* self, Op&& op) {
  // The class is fixed because the table declares PrincipalUser as the result of both getters. A
  // group found this way therefore also arrives in Java as a PrincipalUser, unlike in
  // createPrincipalnative, which picks the class by type.
  return tqjv::WrapOnSuccess<I, ITQPrincipal>(self, kJavaPrincipalUserClass, std::forward<Op>(op));
}

}  // namespace

// The principal natives of one class over the functions above.
#define JVPRINC_DEFINE_PRINCIPAL(Cls)                                                                            \
  TQJV_NATIVE(HString*) com_zivezevivi_principal_##Cls##_getPrincipalDomainnative(HCOM* self) {                  \
    return PrincipalDomain(self);                                                                                \
  }                                                                                                              \
  TQJV_NATIVE(HString*) com_zivezevivi_principal_##Cls##_getPrincipalIdnative(HCOM* self) {                      \
    return PrincipalId(self);                                                                                    \
  }                                                                                                              \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_principal_##Cls##_getPrincipalTypenative(HCOM* self) {                \
    return PrincipalType(self);                                                                                  \
  }                                                                                                              \
  TQJV_NATIVE(HString*) com_zivezevivi_principal_##Cls##_getPrincipalNamenative(HCOM* self) {                    \
    return PrincipalName(self);                                                                                  \
  }                                                                                                              \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_principal_##Cls##_setPrincipalNamenative(HCOM* self, HString* name) { \
    return SetPrincipalName(self, name);                                                                         \
  }

// The class name is pasted into the function name, so PrincipalGroup yields
// com_zivezevivi_principal_PrincipalGroup_marshalSizenative. The macro is used for the group and
// user classes but not for Principal, just as JVPRINC_MARSHAL_NATIVES_OF is in the table. A native
// added here needs its row there too, with parameters in the same order.
#define JVPRINC_DEFINE_MARSHAL(Cls)                                                                              \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_principal_##Cls##_marshalSizenative(HCOM* self) {                     \
    return MarshalSize(self);                                                                                    \
  }                                                                                                              \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_principal_##Cls##_marshalnative(HCOM* self) { return Marshal(self); } \
  TQJV_NATIVE(std::int32_t)                                                                                      \
  com_zivezevivi_principal_##Cls##_unmarshalnative(HCOM* self, HArrayOfByte* data, std::int32_t size) {          \
    return Unmarshal(self, data, size);                                                                          \
  }                                                                                                              \
  TQJV_NATIVE(std::int32_t)                                                                                      \
  com_zivezevivi_principal_##Cls##_marshalBuffernative(HCOM* self, HCOM* buffer, std::int32_t offset) {          \
    return MarshalBuffer(self, buffer, offset);                                                                  \
  }                                                                                                              \
  TQJV_NATIVE(std::int32_t)                                                                                      \
  com_zivezevivi_principal_##Cls##_unmarshalBuffernative(HCOM* self, HCOM* buffer, std::int32_t offset) {        \
    return UnmarshalBuffer(self, buffer, offset);                                                                \
  }                                                                                                              \
  TQJV_NATIVE(HCOM*)                                                                                             \
  com_zivezevivi_principal_##Cls##_getAssocDatanative(HCOM* self, HString* name, std::int32_t flags) {           \
    return GetAssocData(self, name, flags);                                                                      \
  }                                                                                                              \
  TQJV_NATIVE(HString*)                                                                                          \
  com_zivezevivi_principal_##Cls##_getAssocDataTypenative(HCOM* self, HString* name, std::int32_t flags) {       \
    return GetAssocDataType(self, name, flags);                                                                  \
  }                                                                                                              \
  TQJV_NATIVE(std::int32_t)                                                                                      \
  com_zivezevivi_principal_##Cls##_setAssocDatanative(HCOM* self, HString* name, HString* type,                  \
                                                      std::int32_t flags, HCOM* object) {                        \
    return SetAssocData(self, name, type, flags, object);                                                        \
  }

// ---- Principal, PrincipalGroup, PrincipalUser ------------------------------

JVPRINC_DEFINE_PRINCIPAL(Principal)
JVPRINC_DEFINE_PRINCIPAL(PrincipalGroup)
JVPRINC_DEFINE_PRINCIPAL(PrincipalUser)
JVPRINC_DEFINE_MARSHAL(PrincipalGroup)
JVPRINC_DEFINE_MARSHAL(PrincipalUser)

// ---- com.zivezevivi.principal.PrincipalModule ------------------------------

// A new principal of the domain, wrapped as a user when its type is 1 and
// as a group otherwise (also when its type cannot be read).
TQJV_NATIVE(HCOM*)
com_zivezevivi_principal_PrincipalModule_createPrincipalnative(HCOM* self, HString* domain, std::int32_t type,
                                                               std::int32_t reserved) {
  // Written out instead of using WrapOnSuccess, because the Java class can only be chosen once the
  // new principal exists and has been asked for its type.
  tqjv::Ref<ITQPrincipalFactory> f = tqjv::Take<ITQPrincipalFactory>(self);
  if (!f) return nullptr;
  tqjv::CString d(domain);
  tqjv::Ref<ITQPrincipal> p;
  // Both conditions matter: a success status without an object would otherwise lead to a call
  // through a null pointer in the type query below.
  if (f->CreatePrincipal(d.get(), U(type), U(reserved), p.put()) != TQ_S_OK || !p) return nullptr;
  TQULONG made = 0;
  // The class follows what the new object reports, not the type argument. The status is tested
  // first, so made counts only after a successful query; if the query fails, user is false and the
  // group class is chosen.
  const bool user = p->GetPrincipalType(&made) == TQ_S_OK && made == TQPRINCIPAL_USER;
  // p still holds its reference while the Java object is constructed around the raw pointer. The
  // table declares the result as Principal, so both classes must be assignable to that type in
  // Java.
  return TQJavaConstructorCOM(user ? kJavaPrincipalUserClass : kJavaPrincipalGroupClass, p.get());
}

TQJV_NATIVE(HCOM*)
com_zivezevivi_principal_PrincipalModule_getPrincipalGroupnative(HCOM* self, HString* domain) {
  // Lookup goes through ITQModulePrincipal, whereas creation takes ITQPrincipalFactory from the
  // same receiver. A module has to offer both interfaces for all the natives of this class to
  // work.
  return tqjv::WrapOnSuccess<ITQModulePrincipal, ITQPrincipalGroup>(
      self, kJavaPrincipalGroupClass, [&](ITQModulePrincipal* m, ITQPrincipalGroup** g) {
        tqjv::CString d(domain);
        return m->GetPrincipalGroup(d.get(), g);
      });
}

TQJV_NATIVE(HCOM*)
com_zivezevivi_principal_PrincipalModule_enumPrincipalGroupsnative(HCOM* self, HString* domain, std::int32_t flags,
                                                                   std::int32_t reserved) {
  // The enumerator is a plain ITQEnumObject on the C++ side; only the Java class tells that it
  // runs over groups. enumPrincipalsnative wraps the same interface in the general EnumObject
  // class.
  return tqjv::WrapOnSuccess<ITQModulePrincipal, ITQEnumObject>(
      self, kJavaGroupEnumObjectClass, [&](ITQModulePrincipal* m, ITQEnumObject** e) {
        tqjv::CString d(domain);
        return m->EnumPrincipalGroups(d.get(), U(flags), U(reserved), e);
      });
}

// ---- com.zivezevivi.principal.PrincipalGroup -------------------------------

TQJV_NATIVE(std::int32_t)
com_zivezevivi_principal_PrincipalGroup_addPrincipalnative(HCOM* self, std::int32_t flags, HCOM* principal) {
  // The flags come before the principal here and in hasPrincipalnative, but after the name in the
  // removal and lookup natives. The order must match the descriptor in the table.
  return tqjv::Status<ITQPrincipalGroup>(self, [&](ITQPrincipalGroup* g) {
    tqjv::Ref<ITQPrincipal> p = tqjv::Take<ITQPrincipal>(principal);
    return g->AddPrincipal(U(flags), p.get());
  });
}

TQJV_NATIVE(std::int32_t)
com_zivezevivi_principal_PrincipalGroup_removePrincipalnative(HCOM* self, HString* name, std::int32_t flags) {
  // Removal goes by name, while adding takes the principal object itself, so no principal handle
  // is needed to remove one.
  return tqjv::Status<ITQPrincipalGroup>(self, [&](ITQPrincipalGroup* g) {
    tqjv::CString n(name);
    return g->RemovePrincipal(n.get(), U(flags));
  });
}

TQJV_NATIVE(HCOM*)
com_zivezevivi_principal_PrincipalGroup_getPrincipalnative(HCOM* self, HString* name, std::int32_t flags) {
  // The lambda fills an ITQPrincipal pointer, and AsUser settles the Java class, so the type of
  // the principal found is not examined.
  return AsUser<ITQPrincipalGroup>(self, [&](ITQPrincipalGroup* g, ITQPrincipal** p) {
    tqjv::CString n(name);
    return g->GetPrincipal(n.get(), U(flags), p);
  });
}

// A null principal handle passes a null principal to the group.
TQJV_NATIVE(bool)
com_zivezevivi_principal_PrincipalGroup_hasPrincipalnative(HCOM* self, std::int32_t flags, HCOM* principal) {
  // jvsec::Flag accepts any nonzero byte as true, so a result of 2 would count as membership here,
  // whereas isCallerInGroupnative accepts only 1.
  return jvsec::Flag<ITQPrincipalGroup>(self, [&](ITQPrincipalGroup* g, char* result) {
    tqjv::Ref<ITQPrincipal> p = tqjv::Take<ITQPrincipal>(principal);
    return g->HasPrincipal(U(flags), p.get(), result);
  });
}

TQJV_NATIVE(HCOM*)
com_zivezevivi_principal_PrincipalGroup_enumPrincipalsnative(HCOM* self, HString* filter, std::int32_t flags,
                                                             std::int32_t reserved) {
  // The result uses the general enumerator class, which has to agree with the EnumObject return
  // type in the table.
  return tqjv::WrapOnSuccess<ITQPrincipalGroup, ITQEnumObject>(
      self, kJavaEnumObjectClass, [&](ITQPrincipalGroup* g, ITQEnumObject** e) {
        tqjv::CString f(filter);
        return g->EnumPrincipals(f.get(), U(flags), U(reserved), e);
      });
}

// ---- com.zivezevivi.principal.PrincipalUser --------------------------------

TQJV_NATIVE(HString*)
com_zivezevivi_principal_PrincipalUser_getAuthDatanative(HCOM* self, std::int32_t index, std::int32_t flags) {
  // Index and flags are captured by reference, which is fine because Name runs the lambda before
  // it returns. The data comes back through the same 256-byte buffer as a name, so at most 255
  // bytes reach Java.
  return jvsec::Name<ITQPrincipalUser>(
      self, [&](ITQPrincipalUser* u, char* b, TQULONG n) { return u->GetAuthData(U(index), U(flags), b, n); });
}

TQJV_NATIVE(std::int32_t)
com_zivezevivi_principal_PrincipalUser_setAuthDatanative(HCOM* self, std::int32_t index, std::int32_t flags,
                                                         HString* data) {
  return tqjv::Status<ITQPrincipalUser>(self, [&](ITQPrincipalUser* u) {
    // The converted data lives only as long as this call, so the user object must copy what it
    // stores.
    tqjv::CString d(data);
    return u->SetAuthData(U(index), U(flags), d.get());
  });
}

// ---- com.zivezevivi.principal.PrincipalMgr ---------------------------------

// Pushes the principal on the calling thread's stack; a null handle pops.
TQJV_NATIVE(std::int32_t) com_zivezevivi_principal_PrincipalMgr_setPrincipalnative(HCOM* self, HCOM* principal) {
  return tqjv::Status<ITQPrincipalMgr>(self, [&](ITQPrincipalMgr* m) {
    // An empty reference is itself the request to pop, so it is passed on deliberately and must
    // not be turned into an early error return.
    tqjv::Ref<ITQPrincipal> p = tqjv::Take<ITQPrincipal>(principal);
    return m->SetPrincipal(p.get());
  });
}

TQJV_NATIVE(HCOM*) com_zivezevivi_principal_PrincipalMgr_getPrincipalnative(HCOM* self) {
  // Takes no argument from Java, so the lambda captures nothing and only forwards the
  // out-parameter.
  return AsUser<ITQPrincipalMgr>(self, [](ITQPrincipalMgr* m, ITQPrincipal** p) { return m->GetPrincipal(p); });
}

// ---- com.zivezevivi.principal.CallerMgr (static) ---------------------------

// The calling thread's principal name through the context's principal
// manager; null on failure (a null context included).
TQJV_NATIVE(HString*) com_zivezevivi_principal_CallerMgr_getCallerNamenative(HCOM*, HCOM* context) {
  // The method is static, so the first parameter is unused and the context arrives as an ordinary
  // argument. Without a receiver interface jvsec::Name does not fit, and its buffer handling is
  // repeated below.
  tqjv::Ref<ITQContext> ctx = tqjv::Take<ITQContext>(context);
  char buffer[jvsec::kNameSize] = {};
  if (TQGetPrincipalName(ctx.get(), buffer, jvsec::kNameSize) != TQ_S_OK) return nullptr;
  // Guarantees an end within the array even if all 256 bytes were filled, at the cost of the last
  // one.
  buffer[jvsec::kNameSize - 1] = '\0';
  return TQMakeJavaString(buffer);
}

// Whether the calling thread's principal belongs to the group of the default
// domain; false on any failure.
TQJV_NATIVE(bool) com_zivezevivi_principal_CallerMgr_isCallerInGroupnative(HCOM*, HCOM* context, HString* group) {
  tqjv::Ref<ITQContext> ctx = tqjv::Take<ITQContext>(context);
  tqjv::CString g(group);
  char result = 0;
  // The status is tested before the byte, and the byte starts at 0, so a failed query cannot read
  // as membership. Only the exact value 1 grants it.
  return TQIsPrincipalInGroup(ctx.get(), g.get(), &result) == TQ_S_OK && result == 1;
}

// The table is passed by name, as a macro that takes a macro, so the stubs are generated from the
// same rows that describe the natives to Java.
TQJV_DEFINE_STUBS(JVPRINCIPALS_NATIVES)
