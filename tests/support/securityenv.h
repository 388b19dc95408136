// A started security environment for tests: a throw-away install root
// registering the runtime modules and the principal module, a context
// bootstrapped on it the way a host does, and the principal module loaded
// into it by class identifier.  Store values can be written through the
// context's own store.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "installroot.h"
#include "tqcontext.h"
#include "tqgds.h"
#include "tqsecurity.h"

namespace tqtest {

// The runtime classes and the principal module library.
std::vector<RegisteredClass> SecurityClasses();

class SecurityEnv {
 public:
  // `extra` classes are registered too.  Standard output of the start is
  // kept in StartOutput().
  explicit SecurityEnv(const std::vector<RegisteredClass>& extra = {});
  ~SecurityEnv();
  SecurityEnv(const SecurityEnv&) = delete;
  SecurityEnv& operator=(const SecurityEnv&) = delete;

  // Whether the root, the context and the principal module are up.
  bool Ok() const { return ok_; }
  const std::string& StartOutput() const { return out_; }
  TempInstallRoot& Root() { return *root_; }

  // Borrowed: the context, the loaded module and its factory face.
  ITQContext* Context() const { return ctx_; }
  ITQModulePrincipal* Principals() const { return module_; }
  ITQPrincipalFactory* Factory() const { return factory_; }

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
  std::string out_;
  bool ok_ = false;
};

}  // namespace tqtest
