// Access-list domains: named stores of access lists ("IID_ITQACLDomain_general"
// and the logic domain) and the manager they register with
// ("IID_ITQACLDomainMgr").
#pragma once

#include "tqsecurity.h"

// A domain of named access lists.
struct TQ_EXPORT ITQACLDomain : ITQModule {
  TQ_INTERFACE_ID(ITQACLDomain, ITQModule)
  // Stores the list under the name, replacing one of that name.
  virtual TQSTATUS AddACL(const char* name, TQULONG flags, ITQACL* acl) = 0;    // 6
  virtual TQSTATUS RemoveACL(const char* name, TQULONG flags) = 0;              // 7
  // A new list made from the stored one (fails when none has that name).
  virtual TQSTATUS GetACL(const char* name, TQULONG flags, ITQACL** out) = 0;   // 8
  // The names beginning with the prefix, as ITQBuffer objects.
  virtual TQSTATUS EnumACL(const char* prefix, TQULONG flags, TQULONG reserved,
                           ITQEnumObject** out) = 0;                            // 9

 protected:
  ~ITQACLDomain() = default;
};

// The table of access-list domains by name.
struct TQ_EXPORT ITQACLDomainMgr : ITQModule {
  TQ_INTERFACE_ID(ITQACLDomainMgr, ITQModule)
  virtual TQSTATUS RegisterACLDomain(const char* name, TQULONG flags, ITQACLDomain* domain) = 0;  // 6
  virtual TQSTATUS UnregisterACLDomain(const char* name, TQULONG flags) = 0;                     // 7
  virtual TQSTATUS GetACLDomain(const char* name, TQULONG flags, ITQACLDomain** out) = 0;        // 8

 protected:
  ~ITQACLDomainMgr() = default;
};
