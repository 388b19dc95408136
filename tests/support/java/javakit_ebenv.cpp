#include "javakit_ebenv.h"

#include <filesystem>

#include "beanfakes.h"
#include "tqbootstrap.h"
#include "platform/commonrt/tqcommonrt.h"

namespace tqtest {

BeanCoreEnv::BeanCoreEnv() {
  security_ = std::make_unique<SecurityEnv>(
      std::vector<RegisteredClass>{{kBeanCoreClassText, "Module EB Basic", "beancore"}});
  if (!security_->Ok()) {
    why_ = "the security environment did not start";
    return;
  }
  ITQContext* c = ctx();
  log_ = new CaptureLog;
  c->SetObject("IID_ITQEventLog", 0, 0, 0, log_->AsObject(), nullptr, nullptr, 0);
  threads_ = NewIdleThreadModule();
  c->SetObject("IID_ITQModuleThread", 0, 0, 0, threads_, nullptr, nullptr, 0);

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
      TQContextLoadModule(c, clsid, 0, 0, &container_) != TQ_S_OK || container_ == nullptr) {
    why_ = "libbeancore did not load";
  }
}

BeanCoreEnv::~BeanCoreEnv() {
  if (container_ != nullptr) {
    ITQModule* module = nullptr;
    if (container_->QueryInterface(IID_ITQModule, reinterpret_cast<void**>(&module)) == TQ_S_OK) {
      module->Uninit(nullptr);
      module->Release();
    }
    container_->Release();
  }
  if (threads_ != nullptr) threads_->Release();
  if (log_ != nullptr) log_->Release();
  security_.reset();
}

}  // namespace tqtest
