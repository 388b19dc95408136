// A process's context bootstrapped the way a host does it, over a temporary
// install root with the core modules' message databases and the build's
// converter data, with the NLS module bound by class identifier.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "installroot.h"
#include "testsupport.h"
#include "tqbootstrap.h"
#include "tqcontext.h"
#include "tqnls.h"

namespace tqtest {

class NLSBoot {
 public:
  ~NLSBoot() {
    nls.reset();
    ctx.reset();
  }
  // Lays out the root with `nls` (value lines of 4.0\NLS) and bootstraps.
  // False (with a test failure) when anything is missing.
  bool Boot(const std::string& values = "") {
    auto classes = WithClassesOf(RuntimeClasses(), {"natlang"});
    std::vector<std::string> none;
    root = std::make_unique<TempInstallRoot>(classes, &none);
    if (!root->Ok()) {
      ADD_FAILURE() << "no install root";
      return false;
    }
    std::string text = root->ReadRegDat();
    if (!values.empty()) text += "5\tNLS\t\t0\n" + values;
    root->WriteRegDat(text);
    std::error_code ec;
    std::filesystem::create_directories(root->Dir() + "/odb/en_US", ec);
    for (const auto& f : std::filesystem::directory_iterator(std::string(TQ_SOURCE_ODB) + "/en_US"))
      std::filesystem::copy_file(f.path(), root->Dir() + "/odb/en_US/" + f.path().filename().string(), ec);
    // The converter data of the build's own install root.
    if (const char* built = std::getenv("TQ_ROOTDIR"))
      std::filesystem::create_directory_symlink(std::string(built) + "/conv31", root->Dir() + "/conv31", ec);
    root->Use();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    status = TQContextInit("SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0", "1", nullptr,
                           LibPath("binder").c_str(), &CLSID_TQModuleBinder_Basic, &CLSID_TQModuleContext_Basic,
                           &CLSID_TQModuleGDS_Basic, &CLSID_TQModuleNLS_Basic, ctx.put());
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    if (status != TQ_S_OK || ctx.get() == nullptr ||
        TQContextGet(ctx.get(), "IID_ITQModuleNLS", nls.put()) != TQ_S_OK || nls.get() == nullptr) {
      ADD_FAILURE() << "bootstrap failed " << status << "\n" << out << err;
      return false;
    }
    return true;
  }

  std::unique_ptr<TempInstallRoot> root;
  TQComPtr<ITQContext> ctx;
  TQComPtr<ITQModuleNLS> nls;
  TQSTATUS status = 0;
  std::string out, err;
};

}  // namespace tqtest
