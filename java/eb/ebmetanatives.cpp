// The natives of com.zivezevivi.eb.EBMetaMgr, EBMetaToolHelp and
// EBMetaAdmin (see ebnativekinds.h for the shape every one follows).
#include "ebmetanatives.h"

#include <cstdint>

#include "ebnativekinds.h"
#include "tqeb.h"
#include "tqgds.h"
#include "tqsecurity.h"

using jveb::FlagOf;
using jveb::HCOM;
using jveb::HGUID;
using jveb::HString;
// Out defaults to IUnknown for calls that hand out no object. Where a native returns a wrapper,
// the lambda's parameter must name the same Out as the Wrapper around it, or the lambda does not
// accept the call object.
template <class I, class Out = IUnknown>
using Native = jveb::Call<I, Out>;

// ---- EBMetaMgr: ITQEBMetaMgr -------------------------------------------------

namespace {

// A getter of the manager by GUID: (GUID, read-only flag, object, int).
template <class Out, class Op>
HCOM* ByGuid(HCOM* self, const char* cls, HGUID* guid, std::int32_t readOnly, HCOM* object, std::int32_t n,
             Op op) {
  // Wrapper supplies the call object and the place for the result. The lambda converts the Java
  // arguments and leaves the choice of manager method to op, so one body serves every getter by
  // GUID.
  return jveb::Wrapper<ITQEBMetaMgr, Out>(self, cls, [&](Native<ITQEBMetaMgr, Out>& c, Out** out) {
    const GUID* g = c.Guid(guid);
    // The manager takes the GUID by reference, so null has to stop here and op is not reached. The
    // lambda has no written return type, so Skip and op must return the same type.
    if (g == nullptr) return c.Skip();
    // The Java boolean arrives as an std::int32_t and FlagOf makes it the char the manager
    // expects. The word template is required because the type of c depends on Out.
    return op(c.operator->(), *g, FlagOf(readOnly), c.template Arg<ITQObject>(object), static_cast<TQULONG>(n),
              out);
  });
}

// A getter of the manager by GUID text: (String, read-only flag, object, int).
template <class Out, class Op>
HCOM* ByText(HCOM* self, const char* cls, HString* text, std::int32_t readOnly, HCOM* object, std::int32_t n,
             Op op) {
  return jveb::Wrapper<ITQEBMetaMgr, Out>(self, cls, [&](Native<ITQEBMetaMgr, Out>& c, Out** out) {
    // Text goes to the manager as a pointer, not a reference, so there is no Skip here as there is
    // in ByGuid. A null string is left to Str and to the manager's method.
    char* t = c.Str(text);
    return op(c.operator->(), t, FlagOf(readOnly), c.template Arg<ITQObject>(object), static_cast<TQULONG>(n),
              out);
  });
}

// A creator of the manager: (GUID, description, object, int).
template <class Out, class Op>
HCOM* Create(HCOM* self, const char* cls, HGUID* guid, HString* description, HCOM* object, std::int32_t n, Op op) {
  return jveb::Wrapper<ITQEBMetaMgr, Out>(self, cls, [&](Native<ITQEBMetaMgr, Out>& c, Out** out) {
    const GUID* g = c.Guid(guid);
    // The GUID is tested before the description is converted, so a call that will be skipped does
    // no string work. A null description is no reason to skip.
    if (g == nullptr) return c.Skip();
    char* d = c.Str(description);
    return op(c.operator->(), *g, d, c.template Arg<ITQObject>(object), static_cast<TQULONG>(n), out);
  });
}

}  // namespace

// Out and op are checked against each other by the compiler, since op's last parameter must accept
// an Out**. The lambda captures nothing, because the method name is pasted into it.
#define JVEBMETA_BY_GUID(method, Out, cls, op)                                                          \
  TQJV_NATIVE(HCOM*)                                                                                    \
  com_zivezevivi_eb_EBMetaMgr_##method(HCOM* self, HGUID* guid, std::int32_t readOnly, HCOM* object,    \
                                       std::int32_t n) {                                                \
    return ByGuid<Out>(self, cls, guid, readOnly, object, n,                                            \
                       [](ITQEBMetaMgr* m, const GUID& g, char r, ITQObject* o, TQULONG i, Out** out) { \
                         return m->op(g, r, o, i, out);                                                 \
                       });                                                                              \
  }
// Differs from the GUID form only in its first parameter, a char* in place of a const GUID&. The
// Java signature must then start with a String.
#define JVEBMETA_BY_TEXT(method, Out, cls, op)                                                         \
  TQJV_NATIVE(HCOM*)                                                                                   \
  com_zivezevivi_eb_EBMetaMgr_##method(HCOM* self, HString* text, std::int32_t readOnly, HCOM* object, \
                                       std::int32_t n) {                                               \
    return ByText<Out>(self, cls, text, readOnly, object, n,                                           \
                       [](ITQEBMetaMgr* m, char* t, char r, ITQObject* o, TQULONG i, Out** out) {      \
                         return m->op(t, r, o, i, out);                                                \
                       });                                                                             \
  }
// A creator has a description where the getters have the read-only flag, so the Java signature
// holds a String after the GUID and no boolean.
#define JVEBMETA_CREATE(method, Out, cls, op)                                                            \
  TQJV_NATIVE(HCOM*)                                                                                     \
  com_zivezevivi_eb_EBMetaMgr_##method(HCOM* self, HGUID* guid, HString* description, HCOM* object,      \
                                       std::int32_t n) {                                                 \
    return Create<Out>(self, cls, guid, description, object, n,                                          \
                       [](ITQEBMetaMgr* m, const GUID& g, char* d, ITQObject* o, TQULONG i, Out** out) { \
                         return m->op(g, d, o, i, out);                                                  \
                       });                                                                               \
  }

// Nothing ties the interface to the Java class name in these lines: a wrong kJava constant would
// still compile and wrap the object in the wrong class. For example, getSessionDescriptornative
// pairs ITQEBMetaSession with kJavaEBMetaSessionClass and calls GetSessionDescriptor through
// ByGuid.
JVEBMETA_BY_GUID(getDeploymentDescriptornative, ITQEBMetaDeployment, kJavaEBMetaDeploymentClass,
                 GetDeploymentDescriptor)
JVEBMETA_BY_TEXT(getDeploymentDescriptorByStringnative, ITQEBMetaDeployment, kJavaEBMetaDeploymentClass,
                 GetDeploymentDescriptorByString)
JVEBMETA_BY_GUID(getSessionDescriptornative, ITQEBMetaSession, kJavaEBMetaSessionClass, GetSessionDescriptor)
JVEBMETA_BY_GUID(getEntityDescriptornative, ITQEBMetaEntity, kJavaEBMetaEntityClass, GetEntityDescriptor)
JVEBMETA_BY_GUID(getAdminInfonative, ITQEBMetaAdminInfo, kJavaEBMetaAdminInfoClass, GetAdminInfo)
JVEBMETA_BY_TEXT(getAdminInfoByStringnative, ITQEBMetaAdminInfo, kJavaEBMetaAdminInfoClass, GetAdminInfoByString)

TQJV_NATIVE(HCOM*) com_zivezevivi_eb_EBMetaMgr_getNameRootnative(HCOM* self, HCOM* object, std::int32_t n) {
  // Written out by hand because GetNameRoot takes neither a GUID nor a read-only flag, so none of
  // the three helpers fits. The object and the int are passed as in the getters.
  return jveb::Wrapper<ITQEBMetaMgr, ITQGDSKey>(
      self, kJavaEBMetaGDSKeyClass, [&](Native<ITQEBMetaMgr, ITQGDSKey>& c, ITQGDSKey** out) {
        return c->GetNameRoot(c.Arg<ITQObject>(object), static_cast<TQULONG>(n), out);
      });
}

TQJV_NATIVE(bool) com_zivezevivi_eb_EBMetaMgr_isAvailableLocallynative(HCOM* self, HGUID* guid) {
  return jveb::Flag<ITQEBMetaMgr>(self, [&](Native<ITQEBMetaMgr>& c, char* out) {
    const GUID* g = c.Guid(guid);
    // A null GUID ends the call before the manager is asked. The bool return type has no room for
    // a status code.
    if (g == nullptr) return c.Skip();
    return c->IsAvailableLocally(*g, out);
  });
}

// Only session and entity descriptors can be created through these natives. Both use the same
// wrapper classes as the matching getters, so Java handles a new descriptor just like one it has
// looked up.
JVEBMETA_CREATE(createSessionDescriptornative, ITQEBMetaSession, kJavaEBMetaSessionClass, CreateSessionDescriptor)
JVEBMETA_CREATE(createEntityDescriptornative, ITQEBMetaEntity, kJavaEBMetaEntityClass, CreateEntityDescriptor)

TQJV_NATIVE(std::int32_t)
com_zivezevivi_eb_EBMetaMgr_removeDescriptornative(HCOM* self, HGUID* guid, HCOM* object, std::int32_t n) {
  return jveb::Status<ITQEBMetaMgr>(self, [&](Native<ITQEBMetaMgr>& c) {
    const GUID* g = c.Guid(guid);
    // With a null GUID the manager is not called, so no descriptor is removed. The result of Skip
    // takes the place of the manager's status.
    if (g == nullptr) return c.Skip();
    return c->RemoveDescriptor(*g, c.Arg<ITQObject>(object), static_cast<TQULONG>(n));
  });
}

// ---- EBMetaToolHelp: ITQEBMetaToolHelp ------------------------------------------

TQJV_NATIVE(HString*) com_zivezevivi_eb_EBMetaToolHelp_createNewGuidnative(HCOM* self) {
  // The usual braced form of a GUID has 38 characters, 39 with the terminator, so it fits the
  // 64-char buffer. The size is handed on together with the buffer, which keeps the two in step.
  return jveb::Text<ITQEBMetaToolHelp>(
      self, kEBMetaGuidBuffer,
      [](Native<ITQEBMetaToolHelp>& c, char* buffer, TQULONG size) { return c->CreateNewGuid(buffer, size); });
}

TQJV_NATIVE(HString*) com_zivezevivi_eb_EBMetaToolHelp_getPrincipalNamenative(HCOM* self, HCOM* object) {
  // The size is an argument here, where the identifier natives give it as a template argument.
  // Changing kEBMetaPrincipalNameBuffer changes both the buffer and the limit that
  // GetPrincipalName is told.
  return jveb::Text<ITQEBMetaToolHelp>(self, kEBMetaPrincipalNameBuffer,
                                       [&](Native<ITQEBMetaToolHelp>& c, char* buffer, TQULONG size) {
                                         return c->GetPrincipalName(c.Arg<ITQObject>(object), buffer, size);
                                       });
}

// Takes the same kind of object as getPrincipalNamenative but returns a handle of the ITQPrincipal
// itself instead of its name.
TQJV_NATIVE(HCOM*) com_zivezevivi_eb_EBMetaToolHelp_getPrincipalnative(HCOM* self, HCOM* object) {
  return jveb::Wrapper<ITQEBMetaToolHelp, ITQPrincipal>(
      self, kJavaEBMetaPrincipalClass, [&](Native<ITQEBMetaToolHelp, ITQPrincipal>& c, ITQPrincipal** out) {
        return c->GetPrincipal(c.Arg<ITQObject>(object), out);
      });
}

// Takes no arguments and hands nothing out, so the status is all Java learns.
TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_EBMetaToolHelp_stopGDSRefreshnative(HCOM* self) {
  return jveb::Status<ITQEBMetaToolHelp>(self, [](Native<ITQEBMetaToolHelp>& c) { return c->StopGDSRefresh(); });
}

// ---- EBMetaAdmin: ITQEBMetaAdmin ---------------------------------------------------

#define JVEBMETA_ADMIN(name)                                                                                     \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_EBMetaAdmin_setDefault##name##native(HCOM* self, std::int32_t v) { \
    return jveb::Status<ITQEBMetaAdmin>(                                                                         \
        self, [&](Native<ITQEBMetaAdmin>& c) { return c->SetDefault##name(static_cast<TQULONG>(v)); });          \
  }                                                                                                              \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_EBMetaAdmin_getDefault##name##native(HCOM* self) {                 \
    return jveb::Number<ITQEBMetaAdmin>(                                                                         \
        self, [](Native<ITQEBMetaAdmin>& c, TQULONG* out) { return c->GetDefault##name(out); });                 \
  }

// Each name yields a setter and a getter, so these nine lines make 18 natives. SessionTimeout
// gives setDefaultSessionTimeoutnative, which calls SetDefaultSessionTimeout, and the getter to
// match. A setter casts the int without a range check, so -1 reaches the container as the largest
// TQULONG. Every name here needs its line in JVEBMETA_ADMIN_NATIVES.
JVEBMETA_ADMIN(SessionTimeout)
JVEBMETA_ADMIN(PassivationTimeout)
JVEBMETA_ADMIN(TransportTimeout)
JVEBMETA_ADMIN(CacheSize)
JVEBMETA_ADMIN(EJBImplFreePoolMax)
JVEBMETA_ADMIN(EJBImplPoolMax)
JVEBMETA_ADMIN(EBObjectFreePoolMax)
JVEBMETA_ADMIN(EBObjectPoolMax)
JVEBMETA_ADMIN(EBTimerInterval)

TQJV_DEFINE_STUBS(JVEBMETA_NATIVES)
