#include "securityenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <random>
#include <type_traits>

#include "fakes.h"
#include "javaboot.h"
#include "testsupport.h"
#include "tqbootstrap.h"
#include "tqbuffer.h"
#include "tqbytes.h"
#include "tqhelpers.h"
#include "tqiids.h"
#include "tqstatus.h"

namespace tqtest {

std::vector<RegisteredClass> SecurityClasses() {
  auto c = RuntimeClasses();
  c.push_back({"{C70F1A00-ABEB-11D0-B4E5-00A024E006BE}", "Module Principal Basic", "principals"});
  c.push_back({"{35069F7A-0A09-1406-8F1A-0800208055C0}", "Module ACL Basic", "accesslist"});
  c.push_back({"{E7D37500-23BF-11D1-B6C2-0060082BEECF}", "Module ACL Domain Manager", "acldomains"});
  c.push_back({"{E7D37520-23BF-11D1-B6C2-0060082BEECF}", "ACL Domain For Logic", "acldomains"});
  c.push_back({"{E7D37540-23BF-11D1-B6C2-0060082BEECF}", "ACL Domain For General", "acldomains"});
  c.push_back({"{C70F2C00-ABEB-11D0-B4E5-00A024E006BE}", "Module Authenticator", "securemod"});
  c.push_back({"{C70F2D00-ABEB-11D0-B4E5-00A024E006BE}", "Module Authorizor", "securemod"});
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
    for (int i = 0; i < 5; ++i) key += static_cast<char>('A' + rd() % 26);
    std::string path = root_->Dir() + "/registry/cipher.key";
    std::ofstream(path) << key;
    chmod(path.c_str(), 0600);
  }
  testing::internal::CaptureStdout();
  ctx_ = BootContext("SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0", "1", LibPath("binder").c_str());
  if (ctx_ != nullptr) nls->Init(ctx_);
  nls->Release();
  ITQObject* mod = nullptr;
  TQSTATUS st = ctx_ != nullptr ? TQContextLoadModule(ctx_, CLSID_PrincipalModule, 0, 0, &mod) : TQ_E_FAIL;
  ITQObject* aclmod = nullptr;
  TQSTATUS aclst = ctx_ != nullptr ? TQContextLoadModule(ctx_, CLSID_TQModuleACL_Basic, 0, 0, &aclmod) : TQ_E_FAIL;
  // The domain manager first: the domains register with it in their Init.
  auto load = [&](const GUID& clsid, auto** face) {
    ITQObject* m = nullptr;
    if (ctx_ != nullptr && TQContextLoadModule(ctx_, clsid, 0, 0, &m) == TQ_S_OK && m != nullptr)
      *face = Query<std::remove_pointer_t<std::remove_reference_t<decltype(*face)>>>(m);
    if (m != nullptr) m->Release();
  };
  load(CLSID_ACLDomainMgr, &domainMgr_);
  load(CLSID_ACLDomainForGeneral, &general_);
  load(CLSID_ACLDomainForLogic, &logic_);
  load(CLSID_AuthenticatorModule, &authenticator_);
  load(CLSID_AuthorizorModule, &authorizor_);
  out_ = testing::internal::GetCapturedStdout();
  if (aclst == TQ_S_OK && aclmod != nullptr &&
      aclmod->QueryInterface(IID_ITQModuleACL, reinterpret_cast<void**>(&acl_)) != TQ_S_OK)
    acl_ = nullptr;
  if (aclmod != nullptr) aclmod->Release();
  if (st != TQ_S_OK || mod == nullptr || acl_ == nullptr) {
    if (mod != nullptr) mod->Release();
    return;
  }
  st = mod->QueryInterface(IID_ITQModulePrincipal, reinterpret_cast<void**>(&module_));
  mod->Release();
  if (st != TQ_S_OK) return;
  if (module_->QueryInterface(IID_ITQPrincipalFactory, reinterpret_cast<void**>(&factory_)) != TQ_S_OK) return;
  ok_ = true;
}

SecurityEnv::~SecurityEnv() {
  if (authorizor_ != nullptr) authorizor_->Release();
  if (authenticator_ != nullptr) authenticator_->Release();
  if (logic_ != nullptr) logic_->Release();
  if (general_ != nullptr) general_->Release();
  if (domainMgr_ != nullptr) domainMgr_->Release();
  if (acl_ != nullptr) acl_->Release();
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
  bool ok = k->SetValue(name, 1, reinterpret_cast<const unsigned char*>(value.c_str()),
                        static_cast<TQULONG>(value.size() + 1)) == TQ_S_OK;
  k->Release();
  return ok;
}

ITQPrincipal* SecurityEnv::MakePrincipal(TQULONG type, const char* name, const char* domain) {
  if (factory_ == nullptr) return nullptr;
  ITQPrincipal* p = nullptr;
  if (factory_->CreatePrincipal(domain, type, 0, &p) != TQ_S_OK || p == nullptr) return nullptr;
  std::vector<unsigned char> form;
  auto put = [&](TQULONG v) { tqbytes::append32(&form, v); };
  put(0x11ABCABCu);
  put(0x00010000u);
  put(type);
  form.insert(form.end(), domain, domain + std::strlen(domain) + 1);
  put(1);
  form.insert(form.end(), name, name + std::strlen(name) + 1);
  ITQMarshal* m = Query<ITQMarshal>(p);
  bool ok = m != nullptr && m->Unmarshal(form.data(), static_cast<TQULONG>(form.size())) == TQ_S_OK;
  if (m != nullptr) m->Release();
  if (!ok) {
    p->Release();
    return nullptr;
  }
  return p;
}

ITQPrincipal* SecurityEnv::Store(TQULONG type, const char* name, const std::vector<std::string>& memberOf,
                                 const char* password, const char* domain) {
  ITQPrincipal* p = MakePrincipal(type, name, domain);
  ITQPrincipalGroup* root = nullptr;
  if (p == nullptr || module_->GetPrincipalGroup(domain, &root) != TQ_S_OK || root == nullptr) {
    if (p != nullptr) p->Release();
    return nullptr;
  }
  bool ok = root->AddPrincipal(0, p) == TQ_S_OK;
  p->Release();
  for (const std::string& g : memberOf) {
    ITQPrincipal* gp = nullptr;
    ok = ok && root->GetPrincipal(g.c_str(), 0, &gp) == TQ_S_OK && gp != nullptr;
    ITQPrincipalGroup* group = ok ? Query<ITQPrincipalGroup>(gp) : nullptr;
    ITQPrincipal* member = nullptr;
    ok = ok && group != nullptr && root->GetPrincipal(name, 0, &member) == TQ_S_OK &&
         group->AddPrincipal(0, member) == TQ_S_OK;
    if (member != nullptr) member->Release();
    if (group != nullptr) group->Release();
    if (gp != nullptr) gp->Release();
  }
  ITQPrincipal* got = nullptr;
  if (!ok || root->GetPrincipal(name, 0, &got) != TQ_S_OK) got = nullptr;
  root->Release();
  if (got != nullptr && password != nullptr) {
    char hash[256];
    ITQPrincipalUser* user = Query<ITQPrincipalUser>(got);
    ok = user != nullptr && TQCryptNew(password, hash, sizeof hash) != nullptr &&
         user->SetAuthData(0, 0, hash) == TQ_S_OK;
    if (user != nullptr) user->Release();
    if (!ok) {
      got->Release();
      got = nullptr;
    }
  }
  return got;
}

}  // namespace tqtest
