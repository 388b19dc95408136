/*
 * Builds the environment in its constructor one step at a time and stops at the first failure,
 * leaving the reason in why_, from which Ok() gets its answer.
 */
#include "javakit_ebenv.h"

#include <filesystem>

#include "beanfakes.h"
#include "tqbootstrap.h"
#include "platform/commonrt/tqcommonrt.h"

namespace tqtest {

BeanCoreEnv::BeanCoreEnv() {
  security_ = std::make_unique<SecurityEnv>(ClassesOf({"beancore"}));
  if (!security_->Ok()) {
    why_ = "the security environment did not start";
    // log_ is still null after this return, so log() may be used only when this step has passed.
    return;
  }
  ITQContext* c = ctx();
  log_.reset(new CaptureLog);
  c->SetObject("IID_ITQEventLog", 0, 0, 0, log_->AsObject(), nullptr, nullptr, 0);
  threads_.reset(NewIdleThreadModule());
  c->SetObject("IID_ITQModuleThread", 0, 0, 0, threads_.get(), nullptr, nullptr, 0);

  const std::string base = security_->Root().Dir() + "/beans";
  storeDir_ = base + "/EBStore";
  std::error_code ec;
  std::filesystem::create_directories(storeDir_, ec);
  if (ec || !security_->SetString("", "BasePath", base)) {
    why_ = "the store directory could not be set";
    return;
  }
  GUID clsid{};
  if (TQStringToGUID(kBeanCoreClassText, &clsid) != TQ_S_OK ||
      TQContextLoadModule(c, clsid, 0, 0, container_.put()) != TQ_S_OK || !container_) {
    why_ = "libbeancore did not load";
  }
}

BeanCoreEnv::~BeanCoreEnv() {
  if (container_) {
    // The container is uninitialised while the log, thread module and security services it was
    // loaded with are still held.
    if (TQComPtr<ITQModule> module = container_.TryAs<ITQModule>()) module->Uninit(nullptr);
    container_.reset();
  }
  threads_.reset();
  log_.reset();
  security_.reset();
}

}  // namespace tqtest
