// The natives of libjvaccesslist: the access-list module (ACLModule) and its
// access lists (ACL), of the package com.zivezevivi.acl.
#pragma once

// Type descriptors for building method signatures by literal joining; the closing semicolon
// belongs to each. "(" JVACL_PRINCIPAL JVACL_STR ")I" becomes
// "(Lcom/zivezevivi/principal/Principal;Ljava/lang/String;)I".
#define JVACL_STR "Ljava/lang/String;"
#define JVACL_COM "Lcom/zivezevivi/types/COM;"
#define JVACL_PRINCIPAL "Lcom/zivezevivi/principal/Principal;"

// Each row gives package, class, method, signature and call kind. The first three joined by '_'
// are the C++ function's name: com_zivezevivi_acl, ACL and isPermittednative give
// com_zivezevivi_acl_ACL_isPermittednative, so a rename must be made in both places.
#define JVACCESSLIST_NATIVES(X)                                                                         \
  X(com_zivezevivi_acl, ACLModule, createACLnative, "(I)Lcom/zivezevivi/acl/ACL;", instance)            \
  X(com_zivezevivi_acl, ACLModule, setObjectnative, "(" JVACL_COM ")I", instance)                       \
  X(com_zivezevivi_acl, ACLModule, getObjectnative, "()" JVACL_COM, instance)                           \
  X(com_zivezevivi_acl, ACL, isPermittednative, "(" JVACL_PRINCIPAL JVACL_STR ")I", instance)           \
  X(com_zivezevivi_acl, ACL, grantPermissionnative, "(" JVACL_PRINCIPAL JVACL_STR ")I", instance)       \
  X(com_zivezevivi_acl, ACL, revokePermissionnative, "(" JVACL_PRINCIPAL JVACL_STR ")I", instance)      \
  X(com_zivezevivi_acl, ACL, removePermissionnative, "(" JVACL_PRINCIPAL JVACL_STR ")I", instance)      \
  X(com_zivezevivi_acl, ACL, removePrincipalnative, "(" JVACL_PRINCIPAL ")I", instance)                 \
  X(com_zivezevivi_acl, ACL, enumPrincipalsnative, "()" JVACL_COM, instance)                            \
  X(com_zivezevivi_acl, ACL, enumGrantedPermissionsnative, "(" JVACL_PRINCIPAL ")" JVACL_COM, instance) \
  X(com_zivezevivi_acl, ACL, enumRevokedPermissionsnative, "(" JVACL_PRINCIPAL ")" JVACL_COM, instance)

// Class of the wrapper createACLnative makes. It is a plain class name, without the 'L' and ';' of
// a descriptor, and must agree with that native's return type.
inline constexpr const char* kJavaACLClass = "com/zivezevivi/acl/ACL";
