// A started security environment for tests: a throw-away install root
// registering the runtime modules and the principal module, a context
// bootstrapped on it the way a host does, and the principal and access-list
// modules loaded into it by class identifier.  Store values can be written through the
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

// The runtime classes, the principal and the access-list module libraries.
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
  ITQContext* Context() const { return ctx_; }
  ITQModulePrincipal* Principals() const { return module_; }
  ITQPrincipalFactory* Factory() const { return factory_; }
  ITQModuleACL* ACLs() const { return acl_; }

  // Values below the product's version key ("SOFTWARE\...\4.0") or, with
  // product set, below the product key; keys are created as needed.
  bool SetDword(const std::string& path, const char* name, unsigned value, bool product = false);
  bool SetString(const std::string& path, const char* name, const std::string& value,
                 bool product = false);
  // A key below the version key with one reference (created when missing),
  // or null.
  ITQGDSKey* Key(const std::string& path, bool product = false);
  // Whether the key exists (nothing is created).
  bool HasKey(const std::string& path, bool product = false);

 private:
  std::unique_ptr<TempInstallRoot> root_;
  ITQContext* ctx_ = nullptr;
  ITQModulePrincipal* module_ = nullptr;
  ITQPrincipalFactory* factory_ = nullptr;
  ITQModuleACL* acl_ = nullptr;
  std::string out_;
  bool ok_ = false;
};

}  // namespace tqtest
