// A started security environment for tests: a throw-away install root
// registering the runtime modules and the security modules, a context
// bootstrapped on it the way a host does, and the principal and access-list
// modules loaded into it by class identifier, then the ACL domain manager,
// the general and logic ACL domains, the authenticator and the authorizor.  Store values can be written through the
// context's own store.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "installroot.h"
#include "tqcontext.h"
#include "tqgds.h"
#include "tqsecurity.h"
#include "tqstatus.h"

namespace tqtest {

// The interface I of o with one reference of its own, or null.
template <class I>
I* Query(IUnknown* o) {
  I* i = nullptr;
  if (o == nullptr || o->QueryInterface(I::tq_iid(), reinterpret_cast<void**>(&i)) != TQ_S_OK) return nullptr;
  return i;
}

// The principal's name, "<none>" where it has none.
inline std::string NameOf(ITQPrincipal* p) {
  char b[512];
  return p->GetPrincipalName(b, sizeof b) == TQ_S_OK ? b : "<none>";
}

// The runtime classes, the principal, access-list, ACL domain and security
// module libraries.
std::vector<RegisteredClass> SecurityClasses();

class SecurityEnv {
 public:
  // `extra` classes are registered too.  Standard output of the start is
  // kept in StartOutput().
  explicit SecurityEnv(const std::vector<RegisteredClass>& extra = {});
  ~SecurityEnv();
  SecurityEnv(const SecurityEnv&) = delete;
  SecurityEnv& operator=(const SecurityEnv&) = delete;

  // Whether the root, the context and both modules are up.
  bool Ok() const { return ok_; }
  const std::string& StartOutput() const { return out_; }
  TempInstallRoot& Root() { return *root_; }

  // Borrowed: the context, the loaded module and its factory face.
  ITQContext* Context() const { return ctx_.get(); }
  ITQModulePrincipal* Principals() const { return module_.get(); }
  ITQPrincipalFactory* Factory() const { return factory_.get(); }
  ITQModuleACL* ACLs() const { return acl_.get(); }
  // The ACL domain manager, the two domains, the authenticator and the
  // authorizor as loaded (null when a library could not be loaded).
  ITQACLDomainMgr* DomainMgr() const { return domainMgr_.get(); }
  ITQACLDomain* General() const { return general_.get(); }
  ITQACLDomain* Logic() const { return logic_.get(); }
  ITQAuthenticator* Authenticator() const { return authenticator_.get(); }
  ITQAuthorizor* Authorizor() const { return authorizor_.get(); }

  // Values below the product's version key ("SOFTWARE\...\4.0") or, with
  // product set, below the product key; keys are created as needed.
  bool SetDword(const std::string& path, const char* name, unsigned value, bool product = false);
  bool SetString(const std::string& path, const char* name, const std::string& value, bool product = false);
  // A key below the version key with one reference (created when missing),
  // or null.
  ITQGDSKey* Key(const std::string& path, bool product = false);
  // Whether the key exists (nothing is created).
  bool HasKey(const std::string& path, bool product = false);

  // An unstored principal of the domain, named through its marshalled form.
  ITQPrincipal* MakePrincipal(TQULONG type, const char* name, const char* domain = "DB0");
  // A principal stored in the domain's root group and added to the groups
  // named (which must be stored already); a user with a password gets its
  // salted hash.  The stored principal with a reference, or null.
  ITQPrincipal* Store(TQULONG type, const char* name, const std::vector<std::string>& memberOf = {},
                      const char* password = nullptr, const char* domain = "DB0");

 private:
  std::unique_ptr<TempInstallRoot> root_;
  // Released in the reverse of this order (the context last, then the root).
  TQComPtr<ITQContext> ctx_;
  TQComPtr<ITQModulePrincipal> module_;
  TQComPtr<ITQPrincipalFactory> factory_;
  TQComPtr<ITQModuleACL> acl_;
  TQComPtr<ITQACLDomainMgr> domainMgr_;
  TQComPtr<ITQACLDomain> general_;
  TQComPtr<ITQACLDomain> logic_;
  TQComPtr<ITQAuthenticator> authenticator_;
  TQComPtr<ITQAuthorizor> authorizor_;
  std::string out_;
  bool ok_ = false;
};

}  // namespace tqtest
