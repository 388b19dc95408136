// Security services as the modules register them in the context:
// principals and their domains ("IID_ITQModulePrincipal",
// "IID_ITQPrincipalFactory"), the per-thread principal manager
// ("IID_ITQPrincipalMgr"), credentials and authentication
// ("IID_ITQCredFactory", "IID_ITQAuthenticator"), authorization
// ("IID_ITQAuthorizor") and access lists ("IID_ITQModuleACL").
//
// Operations are listed in slot order; slot 4 is an interface's first own
// operation (a module interface begins with ITQModule's Init and Uninit).
// Text outputs take the buffer's size and are always NUL-terminated.
#pragma once

#include "tqassoc.h"
#include "tqunknown.h"

struct ITQCred;

// Principal types.
constexpr TQULONG TQPRINCIPAL_PLAIN = 0;
constexpr TQULONG TQPRINCIPAL_USER = 1;
constexpr TQULONG TQPRINCIPAL_GROUP = 2;

// A principal: a user, a group or a plain principal of a domain.
struct TQ_EXPORT ITQPrincipal : ITQObject {
  TQ_INTERFACE_ID(ITQPrincipal, ITQObject)
  virtual TQSTATUS GetPrincipalDomain(char* buffer, TQULONG size) = 0;  // 4
  // "<domain>\<name>".
  virtual TQSTATUS GetPrincipalId(char* buffer, TQULONG size) = 0;    // 5
  virtual TQSTATUS GetPrincipalType(TQULONG* type) = 0;               // 6
  virtual TQSTATUS GetPrincipalName(char* buffer, TQULONG size) = 0;  // 7
  // Names a nameless principal once.
  virtual TQSTATUS SetPrincipalName(const char* name) = 0;  // 8

 protected:
  ~ITQPrincipal() = default;
};

// A group of principals; a domain's root group holds all its principals.
struct TQ_EXPORT ITQPrincipalGroup : ITQObject {
  TQ_INTERFACE_ID(ITQPrincipalGroup, ITQObject)
  virtual TQSTATUS AddPrincipal(TQULONG flags, ITQPrincipal* principal) = 0;               // 4
  virtual TQSTATUS RemovePrincipal(const char* name, TQULONG flags) = 0;                   // 5
  virtual TQSTATUS GetPrincipal(const char* name, TQULONG flags, ITQPrincipal** out) = 0;  // 6
  // *result 1 for a member, else 0.
  virtual TQSTATUS HasPrincipal(TQULONG flags, ITQPrincipal* principal, char* result) = 0;  // 7
  virtual TQSTATUS EnumPrincipals(const char* filter, TQULONG flags, TQULONG reserved,
                                  ITQEnumObject** out) = 0;  // 8

 protected:
  ~ITQPrincipalGroup() = default;
};

// A user's stored authentication data; index 0 holds the password hash.
// Text outputs are always NUL-terminated.
struct TQ_EXPORT ITQPrincipalUser : ITQObject {
  TQ_INTERFACE_ID(ITQPrincipalUser, ITQObject)
  virtual TQSTATUS GetAuthData(TQULONG index, TQULONG flags, char* buffer, TQULONG size) = 0;  // 4
  // Stores data as given (a null data deletes the entry).
  virtual TQSTATUS SetAuthData(TQULONG index, TQULONG flags, const char* data) = 0;  // 5

 protected:
  ~ITQPrincipalUser() = default;
};

// Creates unnamed principals: type 1 a user, 2 a group, others plain; the
// third argument must be 0.  A null or empty domain is the default one.
struct TQ_EXPORT ITQPrincipalFactory : ITQObject {
  TQ_INTERFACE_ID(ITQPrincipalFactory, ITQObject)
  virtual TQSTATUS CreatePrincipal(const char* domain, TQULONG type, TQULONG reserved,
                                   ITQPrincipal** out) = 0;  // 4

 protected:
  ~ITQPrincipalFactory() = default;
};

// The principal module.
struct TQ_EXPORT ITQModulePrincipal : ITQModule {
  TQ_INTERFACE_ID(ITQModulePrincipal, ITQModule)
  // The domain's root group (null or empty: the default domain).
  virtual TQSTATUS GetPrincipalGroup(const char* domain, ITQPrincipalGroup** out) = 0;  // 6
  virtual TQSTATUS EnumPrincipalGroups(const char* domain, TQULONG flags, TQULONG reserved,
                                       ITQEnumObject** out) = 0;  // 7

 protected:
  ~ITQModulePrincipal() = default;
};

// The calling thread's principal stack.  SetPrincipal pushes a non-null
// principal and pops with null; GetPrincipal hands out the top (0x8024000d
// when the thread has none).
struct TQ_EXPORT ITQPrincipalMgr : ITQObject {
  TQ_INTERFACE_ID(ITQPrincipalMgr, ITQObject)
  virtual TQSTATUS SetPrincipal(ITQPrincipal* principal) = 0;  // 4
  virtual TQSTATUS GetPrincipal(ITQPrincipal** out) = 0;       // 5

 protected:
  ~ITQPrincipalMgr() = default;
};

// A credential: the principal an authentication established.
struct TQ_EXPORT ITQCred : ITQObject {
  TQ_INTERFACE_ID(ITQCred, ITQObject)
  // The credential's principal (null when it holds none); the domain must be
  // null or empty.
  virtual TQSTATUS GetPrincipal(const char* domain, TQULONG flags, ITQPrincipal** out) = 0;  // 4
  virtual TQSTATUS AddPrincipal(const char* domain, ITQPrincipal* principal) = 0;            // 5
  virtual TQSTATUS RemovePrincipal(const char* domain, TQULONG flags) = 0;                   // 6

 protected:
  ~ITQCred() = default;
};

struct TQ_EXPORT ITQCredFactory : ITQObject {
  TQ_INTERFACE_ID(ITQCredFactory, ITQObject)
  virtual TQSTATUS CreateCred(TQULONG flags, ITQCred** out) = 0;  // 4

 protected:
  ~ITQCredFactory() = default;
};

// Checks a user's authentication data and hands out a credential.
struct TQ_EXPORT ITQAuthenticator : ITQObject {
  TQ_INTERFACE_ID(ITQAuthenticator, ITQObject)
  virtual TQSTATUS Authenticate(const char* domain, TQULONG flags, TQULONG mode, const char* user,
                                unsigned char* data, TQULONG length, ITQCred** out) = 0;  // 4
  virtual TQSTATUS AuthenticateContinue(TQULONG flags, unsigned char* data, TQULONG length, ITQCred* in,
                                        ITQCred** out) = 0;  // 5

 protected:
  ~ITQAuthenticator() = default;
};

// Answers whether a principal holds a permission of an access list: *result
// 1 granted, 2 revoked, 4 not specified (0 when the list was not asked).
// Only a result of 1 grants: status 0 with result 0 ("no such list", or
// flags other than 0, with which the list is not asked) must be denied.
struct TQ_EXPORT ITQAuthorizor : ITQObject {
  TQ_INTERFACE_ID(ITQAuthorizor, ITQObject)
  virtual TQSTATUS IsAuthorized(const char* aclDomain, const char* aclName, const char* permission, TQULONG flags,
                                TQULONG reserved, ITQPrincipal* principal, ITQObject* object,
                                TQULONG* result) = 0;  // 4
  virtual TQSTATUS IsAuthorizationPossible(const char* aclDomain, const char* aclName, const char* permission,
                                           TQULONG flags, TQULONG reserved, ITQObject* object,
                                           char* result) = 0;  // 5

 protected:
  ~ITQAuthorizor() = default;
};

// An access list (its marshalled form through ITQMarshal).
struct TQ_EXPORT ITQACL : ITQObject {
  TQ_INTERFACE_ID(ITQACL, ITQObject)
  virtual TQSTATUS IsPermitted(ITQPrincipal* principal, const char* permission, TQULONG* result) = 0;  // 4
  virtual TQSTATUS GrantPermission(ITQPrincipal* principal, const char* permission) = 0;               // 5
  virtual TQSTATUS RevokePermission(ITQPrincipal* principal, const char* permission) = 0;              // 6
  virtual TQSTATUS RemovePermission(ITQPrincipal* principal, const char* permission) = 0;              // 7
  virtual TQSTATUS RemovePrincipal(ITQPrincipal* principal) = 0;                                       // 8
  virtual TQSTATUS EnumPrincipals(ITQEnumObject** out) = 0;                                            // 9
  virtual TQSTATUS EnumGrantedPermissions(ITQPrincipal* principal, ITQEnumObject** out) = 0;           // 10
  virtual TQSTATUS EnumRevokedPermissions(ITQPrincipal* principal, ITQEnumObject** out) = 0;           // 11

 protected:
  ~ITQACL() = default;
};

// The access-list module.
struct TQ_EXPORT ITQModuleACL : ITQModule {
  TQ_INTERFACE_ID(ITQModuleACL, ITQModule)
  virtual TQSTATUS CreateACL(TQULONG flags, ITQACL** out) = 0;  // 6

 protected:
  ~ITQModuleACL() = default;
};

// A store of named access lists ("orvane:acl,general", "orvane:acl,logic").
struct TQ_EXPORT ITQACLDomain : ITQModule {
  TQ_INTERFACE_ID(ITQACLDomain, ITQModule)
  // Stores the list under the name, replacing what was stored.
  virtual TQSTATUS AddACL(const char* name, TQULONG flags, ITQACL* acl) = 0;  // 6
  virtual TQSTATUS RemoveACL(const char* name, TQULONG flags) = 0;            // 7
  // A new list made from the stored form, with one reference.
  virtual TQSTATUS GetACL(const char* name, TQULONG flags, ITQACL** out) = 0;  // 8
  // The names of stored lists beginning with prefix (null or empty: all), as
  // ITQBuffer objects holding the name and its NUL.
  virtual TQSTATUS EnumACL(const char* prefix, TQULONG flags, TQULONG reserved,
                           ITQEnumObject** out) = 0;  // 9

 protected:
  ~ITQACLDomain() = default;
};

// The table of access-list domains by name ("IID_ITQACLDomainMgr").
struct TQ_EXPORT ITQACLDomainMgr : ITQModule {
  TQ_INTERFACE_ID(ITQACLDomainMgr, ITQModule)
  virtual TQSTATUS RegisterACLDomain(const char* name, TQULONG flags, ITQACLDomain* domain) = 0;  // 6
  virtual TQSTATUS UnregisterACLDomain(const char* name, TQULONG flags) = 0;                      // 7
  virtual TQSTATUS GetACLDomain(const char* name, TQULONG flags, ITQACLDomain** out) = 0;         // 8

 protected:
  ~ITQACLDomainMgr() = default;
};
