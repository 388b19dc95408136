/*
 * Boots a context on a temporary install root, loads the security modules into it and offers
 * helpers that write store values and create principals. The constructor works in a fixed order
 * and leaves early on failure, so ok_ becomes true only when the principal module, its factory and
 * the access-list module were all obtained; the domain and login modules may still be null then.
 * The key helpers look up the store through the context on each call. Store builds on
 * MakePrincipal, then works through the principal module's root group for the domain.
 */
#include "securityenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <random>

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
  return WithClassesOf(RuntimeClasses(), {"principals", "accesslist", "acldomains", "securemod"});
}

SecurityEnv::SecurityEnv(const std::vector<RegisteredClass>& extra) {
  auto classes = SecurityClasses();
  classes.insert(classes.end(), extra.begin(), extra.end());
  std::vector<std::string> none;
  root_ = std::make_unique<TempInstallRoot>(classes, &none);
  if (!root_->Ok()) return;
  // Message texts come from the build's install root.
  TQComPtr<tqtest::FakeNLS> nls(new tqtest::FakeNLS());
  root_->Use();
  // The string cipher's key, random for every root.
  {
    std::random_device rd;
    std::string key;
    // The remainder lies in 0 to 25, so each character is a letter from A to Z; a remainder of 3
    // gives D. The key is five such letters with no line feed.
    for (int i = 0; i < 5; ++i) key += static_cast<char>('A' + rd() % 26);
    std::string path = root_->Dir() + "/registry/cipher.key";
    // The temporary stream closes at the end of this statement, so the key is on disk before its
    // mode is set and before the context boots.
    std::ofstream(path) << key;
    chmod(path.c_str(), 0600);
  }
  // No return may come between here and GetCapturedStdout: googletest allows one capture of
  // standard output at a time, and a test would fail on starting another.
  testing::internal::CaptureStdout();
  ctx_.reset(BootContext("SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0", "1", LibPath("binder").c_str()));
  if (ctx_) nls->Init(ctx_.get());
  nls.reset();
  TQComPtr<ITQObject> mod;
  // A failed boot is turned into a failing status here, so the check after the capture covers both
  // a missing context and a failed load.
  TQSTATUS st = ctx_ ? TQContextLoadModule(ctx_.get(), CLSID_PrincipalModule, 0, 0, mod.put()) : TQ_E_FAIL;
  TQComPtr<ITQObject> aclmod;
  TQSTATUS aclst = ctx_ ? TQContextLoadModule(ctx_.get(), CLSID_TQModuleACL_Basic, 0, 0, aclmod.put()) : TQ_E_FAIL;
  // The domain manager first: the domains register with it in their Init.
  auto load = [&](const GUID& clsid, auto& face) {
    TQComPtr<ITQObject> m;
    // A failed load leaves the member null and has no effect on ok_.
    if (ctx_ && TQContextLoadModule(ctx_.get(), clsid, 0, 0, m.put()) == TQ_S_OK) m.As(face);
  };
  load(CLSID_ACLDomainMgr, domainMgr_);
  load(CLSID_ACLDomainForGeneral, general_);
  load(CLSID_ACLDomainForLogic, logic_);
  load(CLSID_AuthenticatorModule, authenticator_);
  load(CLSID_AuthorizorModule, authorizor_);
  out_ = testing::internal::GetCapturedStdout();
  if (aclst == TQ_S_OK) aclmod.As(acl_);
  aclmod.reset();
  if (st != TQ_S_OK || !mod || !acl_) return;
  st = mod.As(module_);
  mod.reset();
  if (st != TQ_S_OK) return;
  if (module_.As(factory_) != TQ_S_OK) return;
  ok_ = true;
}

// The members' reverse destruction order does the whole work, so moving ctx_ or root_ down in the
// class would release the context or the folder too early.
SecurityEnv::~SecurityEnv() = default;

namespace {

// Gives a null pointer when there is no context, no store module or no local root, and the callers
// test only for that.
TQComPtr<ITQGDSKey> LocalRoot(ITQContext* ctx) {
  TQComPtr<ITQModuleGDS> gds;
  TQComPtr<ITQGDSKey> local;
  if (ctx == nullptr || TQContextGet(ctx, "IID_ITQModuleGDS", gds.put()) != TQ_S_OK || !gds) return local;
  gds->GetLocalRoot(local.put());
  return local;
}

}  // namespace

bool SecurityEnv::HasKey(const std::string& path, bool product) {
  TQComPtr<ITQGDSKey> local = LocalRoot(ctx_.get());
  if (!local) return false;
  std::string full = std::string(TQ_PRODUCT_ROOT_KEY) + (product ? "" : "\\4.0");
  // With the path "A\B" the key is the product key followed by "\4.0\A\B", or by "\A\B" when
  // product is set. An empty path names the base key itself.
  if (!path.empty()) full += "\\" + path;
  TQComPtr<ITQGDSKey> key;
  return local->GetSubKey(full.c_str(), key.put()) == TQ_S_OK && key;
}

ITQGDSKey* SecurityEnv::Key(const std::string& path, bool product) {
  TQComPtr<ITQGDSKey> local = LocalRoot(ctx_.get());
  if (!local) return nullptr;
  std::string full = std::string(TQ_PRODUCT_ROOT_KEY) + (product ? "" : "\\4.0");
  if (!path.empty()) full += "\\" + path;
  TQComPtr<ITQGDSKey> key;
  if (local->CreateSubKey(full.c_str(), "", 0, key.put()) != TQ_S_OK) key.reset();
  return key.detach();  // the caller's reference
}

bool SecurityEnv::SetDword(const std::string& path, const char* name, unsigned value, bool product) {
  // The smart pointer takes over the reference that Key hands out and releases it on return.
  TQComPtr<ITQGDSKey> k(Key(path, product));
  if (!k) return false;
  TQULONG v = value;
  // The four bytes go in as they lie in memory, in the machine's own byte order.
  return k->SetValue(name, 4, reinterpret_cast<const unsigned char*>(&v), 4) == TQ_S_OK;
}

bool SecurityEnv::SetString(const std::string& path, const char* name, const std::string& value, bool product) {
  TQComPtr<ITQGDSKey> k(Key(path, product));
  if (!k) return false;
  // The length counts the terminating zero: "abc" is stored with 4 bytes, an empty string with 1.
  return k->SetValue(name, 1, reinterpret_cast<const unsigned char*>(value.c_str()),
                     static_cast<TQULONG>(value.size() + 1)) == TQ_S_OK;
}

// The factory call takes only the domain and the type, so the name is set by unmarshalling a form
// built here: three numbers, the domain, the number 1 and the name. Both strings keep their
// terminating zero, which marks where each ends.
ITQPrincipal* SecurityEnv::MakePrincipal(TQULONG type, const char* name, const char* domain) {
  if (!factory_) return nullptr;
  TQComPtr<ITQPrincipal> p;
  if (factory_->CreatePrincipal(domain, type, 0, p.put()) != TQ_S_OK || !p) return nullptr;
  std::vector<unsigned char> form;
  auto put = [&](TQULONG v) { tqbytes::append32(&form, v); };
  put(0x11ABCABCu);
  put(0x00010000u);
  put(type);
  form.insert(form.end(), domain, domain + std::strlen(domain) + 1);
  put(1);
  form.insert(form.end(), name, name + std::strlen(name) + 1);
  TQComPtr<ITQMarshal> m = p.TryAs<ITQMarshal>();
  if (!m || m->Unmarshal(form.data(), static_cast<TQULONG>(form.size())) != TQ_S_OK) return nullptr;
  return p.detach();  // the caller's reference
}

ITQPrincipal* SecurityEnv::Store(TQULONG type, const char* name, const std::vector<std::string>& memberOf,
                                 const char* password, const char* domain) {
  TQComPtr<ITQPrincipal> p(MakePrincipal(type, name, domain));
  TQComPtr<ITQPrincipalGroup> root;
  // factory_ is obtained from module_, and MakePrincipal gives null without a factory, so the
  // short circuit keeps module_ from being used while null.
  if (!p || module_->GetPrincipalGroup(domain, root.put()) != TQ_S_OK || !root) return nullptr;
  bool ok = root->AddPrincipal(0, p.get()) == TQ_S_OK;
  p.reset();
  // Once ok is false no further call is made for the remaining groups. A name that is stored but
  // is not a group also clears it, as the group interface is then missing. Additions made before
  // the failure stay in the store.
  for (const std::string& g : memberOf) {
    TQComPtr<ITQPrincipal> gp;
    ok = ok && root->GetPrincipal(g.c_str(), 0, gp.put()) == TQ_S_OK && gp;
    TQComPtr<ITQPrincipalGroup> group = ok ? gp.TryAs<ITQPrincipalGroup>() : TQComPtr<ITQPrincipalGroup>();
    TQComPtr<ITQPrincipal> member;
    ok = ok && group && root->GetPrincipal(name, 0, member.put()) == TQ_S_OK &&
         group->AddPrincipal(0, member.get()) == TQ_S_OK;
  }
  TQComPtr<ITQPrincipal> got;
  if (!ok || root->GetPrincipal(name, 0, got.put()) != TQ_S_OK) got.reset();
  root.reset();
  if (got && password != nullptr) {
    char hash[256];
    // A password given for a principal without the user interface makes the whole call return
    // null.
    TQComPtr<ITQPrincipalUser> user = got.TryAs<ITQPrincipalUser>();
    ok = user && TQCryptNew(password, hash, sizeof hash) != nullptr && user->SetAuthData(0, 0, hash) == TQ_S_OK;
    if (!ok) got.reset();
  }
  return got.detach();  // the caller's reference
}

}  // namespace tqtest
