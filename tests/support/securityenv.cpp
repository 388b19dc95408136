/*
 * Builds a started module context on a temporary install root and lets tests read and write its
 * key store. The constructor does the work in stages, and each failed stage returns early, so ok_
 * turns true only once the principal module and its factory interface are both held. The store
 * methods then start from the context's local root, walk to a key under the product root, and drop
 * each interface they took on the way.
 */
#include "securityenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "fakes.h"
#include "testsupport.h"
#include "tqbootstrap.h"
#include "tqiids.h"
#include "tqstatus.h"

namespace tqtest {

std::vector<RegisteredClass> SecurityClasses() {
  auto c = RuntimeClasses();
  c.push_back({"{C70F1A00-ABEB-11D0-B4E5-00A024E006BE}", "Module Principal Basic", "principals"});
  return c;
}

SecurityEnv::SecurityEnv(const std::vector<RegisteredClass>& extra) {
  auto classes = SecurityClasses();
  classes.insert(classes.end(), extra.begin(), extra.end());
  std::vector<std::string> none;
  root_ = std::make_unique<TempInstallRoot>(classes, &none);
  if (!root_->Ok()) return;
  // Message texts come from the build's install root.
  auto* nls = new tqtest::FakeNLS();
  root_->Use();
  // The string cipher's key, random for every root.
  {
    std::random_device rd;
    std::string key;
    // Each character is 'A' plus a remainder of 0 to 25, so a remainder of 25 gives 'Z' and the
    // key is five capital letters.
    for (int i = 0; i < 5; ++i) key += static_cast<char>('A' + rd() % 26);
    std::string path = root_->Dir() + "/registry/cipher.key";
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before the mode change and the context start.
    std::ofstream(path) << key;
    chmod(path.c_str(), 0600);
  }
  testing::internal::CaptureStdout();
  TQContextInit("SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0", "1", nullptr, LibPath("binder").c_str(),
                &CLSID_TQModuleBinder_Basic, &CLSID_TQModuleContext_Basic, &CLSID_TQModuleGDS_Basic,
                &CLSID_TQModuleNLS_Basic, &ctx_);
  if (ctx_ != nullptr) nls->Init(ctx_);
  nls->Release();
  ITQObject* mod = nullptr;
  TQSTATUS st = ctx_ != nullptr ? TQContextLoadModule(ctx_, CLSID_PrincipalModule, 0, 0, &mod) : TQ_E_FAIL;
  // No return lies between the start of the capture and this line, so standard output is restored
  // even when the start failed.
  out_ = testing::internal::GetCapturedStdout();
  if (st != TQ_S_OK || mod == nullptr) return;
  st = mod->QueryInterface(IID_ITQModulePrincipal, reinterpret_cast<void**>(&module_));
  // module_ holds its own reference from QueryInterface, so the loading reference goes whether or
  // not that call succeeded.
  mod->Release();
  if (st != TQ_S_OK) return;
  if (module_->QueryInterface(IID_ITQPrincipalFactory, reinterpret_cast<void**>(&factory_)) != TQ_S_OK) return;
  ok_ = true;
}

// Also runs after a partial start, hence the null checks. The context goes last of the three, and
// root_ outlives it because members are destroyed after this body.
SecurityEnv::~SecurityEnv() {
  if (factory_ != nullptr) factory_->Release();
  if (module_ != nullptr) module_->Release();
  if (ctx_ != nullptr) ctx_->Release();
}

namespace {

ITQGDSKey* LocalRoot(ITQContext* ctx) {
  ITQModuleGDS* gds = nullptr;
  if (ctx == nullptr || TQContextGet(ctx, "IID_ITQModuleGDS", &gds) != TQ_S_OK || gds == nullptr) return nullptr;
  ITQGDSKey* local = nullptr;
  gds->GetLocalRoot(&local);
  gds->Release();
  return local;
}

}  // namespace

bool SecurityEnv::HasKey(const std::string& path, bool product) {
  ITQGDSKey* local = LocalRoot(ctx_);
  if (local == nullptr) return false;
  std::string full = std::string(TQ_PRODUCT_ROOT_KEY) + (product ? "" : "\\4.0");
  if (!path.empty()) full += "\\" + path;
  ITQGDSKey* key = nullptr;
  bool found = local->GetSubKey(full.c_str(), &key) == TQ_S_OK && key != nullptr;
  if (key != nullptr) key->Release();
  local->Release();
  return found;
}

ITQGDSKey* SecurityEnv::Key(const std::string& path, bool product) {
  if (ctx_ == nullptr) return nullptr;
  ITQModuleGDS* gds = nullptr;
  if (TQContextGet(ctx_, "IID_ITQModuleGDS", &gds) != TQ_S_OK || gds == nullptr) return nullptr;
  ITQGDSKey* local = nullptr;
  gds->GetLocalRoot(&local);
  gds->Release();
  if (local == nullptr) return nullptr;
  std::string full = std::string(TQ_PRODUCT_ROOT_KEY) + (product ? "" : "\\4.0");
  if (!path.empty()) full += "\\" + path;
  ITQGDSKey* key = nullptr;
  // A failed create yields null, whatever was left in key.
  if (local->CreateSubKey(full.c_str(), "", 0, &key) != TQ_S_OK) key = nullptr;
  local->Release();
  return key;
}

bool SecurityEnv::SetDword(const std::string& path, const char* name, unsigned value, bool product) {
  ITQGDSKey* k = Key(path, product);
  if (k == nullptr) return false;
  TQULONG v = value;
  bool ok = k->SetValue(name, 4, reinterpret_cast<const unsigned char*>(&v), 4) == TQ_S_OK;
  k->Release();
  return ok;
}

bool SecurityEnv::SetString(const std::string& path, const char* name, const std::string& value, bool product) {
  ITQGDSKey* k = Key(path, product);
  if (k == nullptr) return false;
  // The size counts the terminating null: "abc" is stored as 4 bytes.
  bool ok = k->SetValue(name, 1, reinterpret_cast<const unsigned char*>(value.c_str()),
                        static_cast<TQULONG>(value.size() + 1)) == TQ_S_OK;
  k->Release();
  return ok;
}

}  // namespace tqtest
