// A context bootstrapped the way a host starts one, with the template module
// loaded, for tests that evaluate templates on disk through the real module:
// a fresh install root with the runtime classes and the template module's,
// the engine's services registered, and the root's "tmpl" folder as the
// template search path.  The tests that use it link the engine stand-in.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "programs/engine/engine.h"
#include "installroot.h"
#include "tqbootstrap.h"
#include "tqprofile.h"
#include "tqtmplmodule.h"

namespace tqtest {

// Starts it: the root in *root, its context in *ctx, the template module in
// *tmpl and the template folder (made, and empty) in *dir.  Call it inside
// ASSERT_NO_FATAL_FAILURE; StopTemplateHost undoes it, whatever was reached.
inline void StartTemplateHost(std::unique_ptr<TempInstallRoot>* root, ITQContext** ctx, ITQObject** tmpl,
                              std::string* dir) {
  auto classes = RuntimeClasses();
  classes.push_back({"{9CFD2200-67DF-11CF-96FC-0020AFED9A65}", "Module Template Basic", "tmplconvert"});
  std::vector<std::string> none;
  *root = std::make_unique<TempInstallRoot>(classes, &none);
  ASSERT_TRUE((*root)->Ok());
  *ctx = (*root)->Boot();
  ASSERT_NE(*ctx, nullptr);
  ASSERT_EQ(TQEngineRegisterServices(*ctx, (*root)->Dir().c_str()), TQ_S_OK);
  ASSERT_EQ(TQContextLoadModule(*ctx, CLSID_TQModuleTemplate_Basic, 0, 0, tmpl), TQ_S_OK);
  *dir = (*root)->Dir() + "/tmpl";
  std::filesystem::create_directories(*dir);
  ASSERT_EQ(TQGDSCurrentSetString(*ctx, "TEMPLATE", "PATH", dir->c_str()), TQ_S_OK);
}

// Waits for the engine's work to end, then lets the module, the services
// and the context go: it takes over the references StartTemplateHost handed
// out (either may be null).
inline void StopTemplateHost(ITQContext* ctx, ITQObject* tmpl) {
  TQComPtr<ITQContext> context(ctx);
  TQComPtr<ITQObject> module(tmpl);
  EXPECT_EQ(TQEngineWaitIdle(30), TQ_S_OK);
  module.reset();
  if (context) TQEngineUnregisterServices(context.get());
}

}  // namespace tqtest
