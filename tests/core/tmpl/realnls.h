// A context bootstrapped the way a host does, over a temporary install
// root, with the real NLS module bound by class identifier and the build's
// converter data; and language environments of that module.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "installroot.h"
#include "core/nls/nlsfuncs.h"
#include "testsupport.h"
#include "tqbootstrap.h"
#include "tqcontext.h"
#include "tqnls.h"

namespace tmpltest {

class RealNLS {
 public:
  // Boots the context; check Ok() (a test runs in its own process).
  RealNLS() {
    auto classes = tqtest::WithClassesOf(tqtest::RuntimeClasses(), {"natlang", "tmplconvert"});
    std::vector<std::string> none;
    root_ = std::make_unique<tqtest::TempInstallRoot>(classes, &none);
    if (!root_->Ok()) return;
    std::error_code ec;
    std::filesystem::create_directories(root_->Dir() + "/odb/en_US", ec);
    for (const auto& f : std::filesystem::directory_iterator(std::string(TQ_SOURCE_ODB) + "/en_US"))
      std::filesystem::copy_file(f.path(), root_->Dir() + "/odb/en_US/" + f.path().filename().string(), ec);
    // The converter data of the build's own install root.
    const char* built = std::getenv("TQ_ROOTDIR");
    if (built != nullptr) {
      std::filesystem::create_directory_symlink(std::string(built) + "/conv31", root_->Dir() + "/conv31", ec);
    }
    root_->Use();
    testing::internal::CaptureStdout();
    TQSTATUS st = TQContextInit("SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0", "1", nullptr,
                                tqtest::LibPath("binder").c_str(), &CLSID_TQModuleBinder_Basic,
                                &CLSID_TQModuleContext_Basic, &CLSID_TQModuleGDS_Basic, &CLSID_TQModuleNLS_Basic,
                                ctx_.put());
    out_ = testing::internal::GetCapturedStdout();
    ok_ = st == TQ_S_OK && ctx_.get() != nullptr;
  }
  ~RealNLS() { ctx_.reset(); }

  bool Ok() const { return ok_; }
  const std::string& Output() const { return out_; }
  ITQContext* Context() const { return ctx_.get(); }
  const std::string& RootDir() const { return root_->Dir(); }

  // A new environment of the module with the given operating charset, or null.
  ITQNLSEnvironment* Environment(const char* charset) {
    TQComPtr<ITQNLSEnvironment> env(TQCreateNLSEnvironment(ctx_.get()));
    if (env.get() != nullptr && env->SetOperatingCharset(charset) != TQ_S_OK) {
      env.reset();
    }
    return env.detach();
  }

 private:
  std::unique_ptr<tqtest::TempInstallRoot> root_;
  TQComPtr<ITQContext> ctx_;
  bool ok_ = false;
  std::string out_;
};

}  // namespace tmpltest
