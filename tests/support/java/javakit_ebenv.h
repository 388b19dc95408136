// libbeancore over a temporary store, for the tests of the bean bridges: a
// security environment (a temporary install root, a context bootstrapped on
// it, and the principal, access-list, ACL domain and security modules loaded
// by class identifier), a capturing event log and an idle thread module
// registered in the context, the store's BasePath at <root>/beans with its
// "EBStore" directory, and the container module libbeancore loaded by class
// identifier last, so that it finds the real security services.
// The Java machine stays the test's own (tqtest::JavaVM, made first).
#pragma once

#include <memory>
#include <string>

#include "fakes.h"
#include "securityenv.h"
#include "tqcontext.h"
#include "tqeb.h"
#include "tqobject.h"
#include "tqthread.h"

namespace tqtest {

// The class identifier text of the container module.
inline constexpr const char kBeanCoreClassText[] = "{BE5CFDE0-CD9E-11D1-94AA-0060083A5082}";

class BeanCoreEnv {
 public:
  BeanCoreEnv();
  // Uninitialises the container and gives back what the environment holds.
  ~BeanCoreEnv();
  BeanCoreEnv(const BeanCoreEnv&) = delete;
  BeanCoreEnv& operator=(const BeanCoreEnv&) = delete;

  bool Ok() const { return why_.empty(); }
  // Which step failed.
  const std::string& why() const { return why_; }

  // Borrowed.
  ITQContext* ctx() const { return security_->Context(); }
  SecurityEnv& security() { return *security_; }
  CaptureLog& log() { return *log_.get(); }
  // Where the store manager keeps passivated state: <BasePath>/EBStore.
  const std::string& StoreDir() const { return storeDir_; }

  // The object the context holds under name, as I (with a reference), or null.
  template <class I>
  TQComPtr<I> Get(const char* name) const {
    TQComPtr<I> p;
    if (ctx() != nullptr && TQContextGet(ctx(), name, p.put()) != TQ_S_OK) p.reset();
    return p;
  }

 private:
  std::unique_ptr<SecurityEnv> security_;
  TQComPtr<CaptureLog> log_;
  TQComPtr<ITQModuleThread> threads_;
  TQComPtr<ITQObject> container_;
  std::string storeDir_;
  std::string why_;
};

}  // namespace tqtest
