// libjvaccesslist: access-control lists for Java code.  Each native makes
// one call of its object's interface and converts its arguments and
// results; principal handles give the principal's ITQPrincipal (a null or
// empty one passes a null principal).  The library keeps no state.
#include <cstdint>

#include "jvaccesslist_natives.h"
#include "jvsecshape.h"
#include "tqjvclient.h"
#include "tqassoc.h"
#include "tqsecurity.h"

using jvsec::HCOM;
using jvsec::U;
using HString = Hjava_lang_String;

namespace {

// Op(ITQACL*, principal, permission) with the principal handle's interface
// and the permission text.
template <class Op>
std::int32_t Permission(HCOM* self, HCOM* principal, HString* permission, Op&& op) {
  return tqjv::Status<ITQACL>(self, [&](ITQACL* acl) {
    tqjv::Ref<ITQPrincipal> p = tqjv::Take<ITQPrincipal>(principal);
    tqjv::CString perm(permission);
    return op(acl, p.get(), perm.get());
  });
}

// The permissions of a principal as a new COM object, or null.
template <class Op>
HCOM* Permissions(HCOM* self, HCOM* principal, Op&& op) {
  return tqjv::WrapOnSuccess<ITQACL, ITQEnumObject>(self, kTQJavaCOMClass, [&](ITQACL* acl, ITQEnumObject** e) {
    tqjv::Ref<ITQPrincipal> p = tqjv::Take<ITQPrincipal>(principal);
    return op(acl, p.get(), e);
  });
}

}  // namespace

// ---- com.zivezevivi.acl.ACLModule -------------------------------------------

TQJV_NATIVE(HCOM*) com_zivezevivi_acl_ACLModule_createACLnative(HCOM* self, std::int32_t flags) {
  return tqjv::WrapOnSuccess<ITQModuleACL, ITQACL>(
      self, kJavaACLClass, [&](ITQModuleACL* m, ITQACL** acl) { return m->CreateACL(U(flags), acl); });
}

// The module's event log, through its event-log client face.
TQJV_NATIVE(std::int32_t) com_zivezevivi_acl_ACLModule_setObjectnative(HCOM* self, HCOM* object) {
  return jvclient::SetClientObject<ITQEventLogClient>(self, object);
}

TQJV_NATIVE(HCOM*) com_zivezevivi_acl_ACLModule_getObjectnative(HCOM* self) {
  return jvclient::GetClientObject<ITQEventLogClient>(self);
}

// ---- com.zivezevivi.acl.ACL -------------------------------------------------

// 1 granted, 2 revoked, 4 not specified; 0 when the list could not answer.
TQJV_NATIVE(std::int32_t)
com_zivezevivi_acl_ACL_isPermittednative(HCOM* self, HCOM* principal, HString* permission) {
  return jvsec::Number<ITQACL>(self, [&](ITQACL* acl, TQULONG* result) {
    tqjv::Ref<ITQPrincipal> p = tqjv::Take<ITQPrincipal>(principal);
    tqjv::CString perm(permission);
    return acl->IsPermitted(p.get(), perm.get(), result);
  });
}

TQJV_NATIVE(std::int32_t)
com_zivezevivi_acl_ACL_grantPermissionnative(HCOM* self, HCOM* principal, HString* permission) {
  return Permission(self, principal, permission,
                    [](ITQACL* acl, ITQPrincipal* p, const char* perm) { return acl->GrantPermission(p, perm); });
}

TQJV_NATIVE(std::int32_t)
com_zivezevivi_acl_ACL_revokePermissionnative(HCOM* self, HCOM* principal, HString* permission) {
  return Permission(self, principal, permission,
                    [](ITQACL* acl, ITQPrincipal* p, const char* perm) { return acl->RevokePermission(p, perm); });
}

TQJV_NATIVE(std::int32_t)
com_zivezevivi_acl_ACL_removePermissionnative(HCOM* self, HCOM* principal, HString* permission) {
  return Permission(self, principal, permission,
                    [](ITQACL* acl, ITQPrincipal* p, const char* perm) { return acl->RemovePermission(p, perm); });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_acl_ACL_removePrincipalnative(HCOM* self, HCOM* principal) {
  return tqjv::Status<ITQACL>(self, [&](ITQACL* acl) {
    tqjv::Ref<ITQPrincipal> p = tqjv::Take<ITQPrincipal>(principal);
    return acl->RemovePrincipal(p.get());
  });
}

TQJV_NATIVE(HCOM*) com_zivezevivi_acl_ACL_enumPrincipalsnative(HCOM* self) {
  return tqjv::WrapOnSuccess<ITQACL, ITQEnumObject>(
      self, kTQJavaCOMClass, [](ITQACL* acl, ITQEnumObject** e) { return acl->EnumPrincipals(e); });
}

TQJV_NATIVE(HCOM*) com_zivezevivi_acl_ACL_enumGrantedPermissionsnative(HCOM* self, HCOM* principal) {
  return Permissions(self, principal, [](ITQACL* acl, ITQPrincipal* p, ITQEnumObject** e) {
    return acl->EnumGrantedPermissions(p, e);
  });
}

TQJV_NATIVE(HCOM*) com_zivezevivi_acl_ACL_enumRevokedPermissionsnative(HCOM* self, HCOM* principal) {
  return Permissions(self, principal, [](ITQACL* acl, ITQPrincipal* p, ITQEnumObject** e) {
    return acl->EnumRevokedPermissions(p, e);
  });
}

TQJV_DEFINE_STUBS(JVACCESSLIST_NATIVES)
