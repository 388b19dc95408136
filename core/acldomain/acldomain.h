// ACL domains: the manager that keeps domains by name, and the two domains
// that keep named access lists in persistent form, in the store by free
// name ("orvane:acl,general") or with an application-logic class's
// registration in the binder ("orvane:acl,logic").
//
// A domain keeps a list as the upper-case hexadecimal text of its
// marshalled form (two digits a byte, magic 0x22ABCDAB first) and gives it
// back as a new list made through the access-list module.
#pragma once

#include <string>

#include "tqadmin.h"
#include "tqassoc.h"
#include "tqbinder.h"
#include "tqcontext.h"
#include "tqhash.h"
#include "tqmodbase.h"
#include "tqmodlib.h"
#include "tqmutex.h"
#include "tqobject.h"
#include "tqsecurity.h"

namespace tqacldom {

// Domain names at the manager and context names of the two domains.
inline constexpr const char kGeneralDomain[] = "orvane:acl,general";
inline constexpr const char kLogicDomain[] = "orvane:acl,logic";
inline constexpr const char kGeneralContextName[] = "IID_ITQACLDomain_general";
inline constexpr const char kLogicContextName[] = "IID_ITQACLDomain_logic";

// The longest general list name: "ACL\DB0\" + name + NUL fills 512 bytes.
constexpr std::size_t kMaxGeneralName = 503;
// Bind data codes of the logic domain: the list's text, and the number whose
// odd values refuse the list when asked with flags bit 0.
constexpr TQULONG kLogicACLCode = 300;
constexpr TQULONG kLogicRefuseCode = 310;

// One registered domain, keyed by its name (the element's own copy).  It
// holds the domain with one reference.
class ACLDomainMgrRec : public TQHashEl {
 public:
  explicit ACLDomainMgrRec(const char* name) : TQHashEl(name) {}
  TQComPtr<ITQACLDomain> domain_;
};

class ACLDomainMgr;

// The manager's administration object: commands 510 (list a domain's
// lists), 520 (read one), 530 (remove), 540 (create) and 550 (change), sent
// with kind bit 1 and their request in "inbuf".
class ACLDomainMgrAdmin : public TQAdmin {
 public:
  ACLDomainMgrAdmin(ITQObject* owner, ACLDomainMgr* manager)
      : TQAdmin("Module ACL Domain Manager", "manages ACL domains", owner, nullptr), manager_(manager) {}
  TQSTATUS ExecuteCmd(TQULONG cmd, TQULONG kind, ITQValList* in, ITQValList* out, ITQContext* context) override;

 private:
  ACLDomainMgr* manager_;
};

class ACLDomainMgr : public TQModuleBase<TQQI_ALT, ITQACLDomainMgr> {
 public:
  ACLDomainMgr();
  ~ACLDomainMgr() override;

  TQSTATUS RegisterACLDomain(const char* name, TQULONG flags, ITQACLDomain* domain) override;
  TQSTATUS UnregisterACLDomain(const char* name, TQULONG flags) override;
  TQSTATUS GetACLDomain(const char* name, TQULONG flags, ITQACLDomain** out) override;

 protected:
  TQSTATUS FirstInit(ITQObject* context) override;

 private:
  TQHashTable table_ TQ_GUARDED_BY(lock_);
  tqmutex lock_;  // recursive
};

// What both domains share: the context, the init count, registration in the
// context and with the manager, and the text form of a list.
class ACLDomainBase : public TQModuleBase<TQQI_ALT, ITQACLDomain> {
 public:
  ACLDomainBase(const char* contextName, const char* domainName);
  ~ACLDomainBase() override;

 protected:
  TQSTATUS FirstInit(ITQObject* context) override;
  // The hexadecimal text of the list's marshalled form; empty (status 0)
  // when the form has no bytes.
  static TQSTATUS MakeText(ITQACL* acl, std::string* text);

 private:
  const char* contextName_;
  const char* domainName_;
};

// Lists by free name in the string value "DataString" of the store key
// "ACL\DB0\<name>" below the root key.
class ACLDomainForGeneral : public ACLDomainBase {
 public:
  ACLDomainForGeneral() : ACLDomainBase(kGeneralContextName, kGeneralDomain) {}

  TQSTATUS AddACL(const char* name, TQULONG flags, ITQACL* acl) override;
  TQSTATUS RemoveACL(const char* name, TQULONG flags) override;
  TQSTATUS GetACL(const char* name, TQULONG flags, ITQACL** out) override;
  TQSTATUS EnumACL(const char* prefix, TQULONG flags, TQULONG reserved, ITQEnumObject** out) override;
};

// One list per application-logic class, as the class's bind data value 300.
class ACLDomainForLogic : public ACLDomainBase {
 public:
  ACLDomainForLogic() : ACLDomainBase(kLogicContextName, kLogicDomain) {}

  TQSTATUS AddACL(const char* name, TQULONG flags, ITQACL* acl) override;
  TQSTATUS RemoveACL(const char* name, TQULONG flags) override;
  TQSTATUS GetACL(const char* name, TQULONG flags, ITQACL** out) override;
  TQSTATUS EnumACL(const char* prefix, TQULONG flags, TQULONG reserved, ITQEnumObject** out) override;

 private:
  // The class identifier for the name and the binder (with a reference).
  TQSTATUS ClassAndBinder(const char* name, GUID* clsid, ITQBinder** binder);
};

}  // namespace tqacldom
