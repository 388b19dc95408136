// Registration of ACLs, users and groups through the security modules of
// the context regcmd bootstrapped.
#include <string>

#include "regscript.h"
#include "tqcontext.h"
#include "tqctxsvc.h"
#include "tqhelpers.h"
#include "tqiids.h"
#include "tqmsg.h"
#include "tqsecurity.h"

namespace {

template <class T>
void release(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

constexpr TQSTATUS kBadArg = TQSTATUS(0x80240002);
constexpr TQSTATUS kFail = TQSTATUS(0x80240001);

TQSTATUS fail_or(TQSTATUS st) { return st != 0 ? st : kFail; }

// The principal module and the root group of `domain` (null: the default
// domain).
TQSTATUS root_group(const char* domain, ITQModulePrincipal** mod, ITQPrincipalGroup** group) {
  *mod = nullptr;
  *group = nullptr;
  TQSTATUS st = TQContextGet(g_pContext, "IID_ITQModulePrincipal", mod);
  if (st != 0 || *mod == nullptr) return fail_or(st);
  st = (*mod)->GetPrincipalGroup(domain, group);
  if (st != 0 || *group == nullptr) return fail_or(st);
  return 0;
}

}  // namespace

TQSTATUS TQRegisterACL(const char* domain, const char* aclName, const char* principals) {
  if (domain == nullptr || aclName == nullptr || principals == nullptr) return 0;
  ITQModulePrincipal* mod = nullptr;
  ITQPrincipalGroup* group = nullptr;
  ITQACL* acl = nullptr;
  TQSTATUS st = TQContextGet(g_pContext, "IID_ITQModulePrincipal", &mod);
  if (st != 0 || mod == nullptr) {
    st = fail_or(st);
  } else if ((st = mod->GetPrincipalGroup(nullptr, &group)) != 0 || group == nullptr) {
    printmsg(REGMSG_ACL_NO_GROUP, ~TQULONG(0));
    st = fail_or(st);
  } else if ((st = TQContextCreateACL(g_pContext, 0, &acl)) != 0 || acl == nullptr) {
    st = fail_or(st);
  } else {
    for (const auto& entry : regscript::ParsePrincipalList(principals)) {
      ITQPrincipal* p = nullptr;
      st = group->GetPrincipal(entry.name.c_str(), 0, &p);
      if (st != 0 || p == nullptr) {
        printmsg(REGMSG_ACL_NO_PRINCIPAL, TQ_ARG_STRING, entry.name.c_str(), ~TQULONG(0));
        st = fail_or(st);
        break;
      }
      for (const auto& [perm, revoke] : entry.permissions) {
        st = revoke ? acl->RevokePermission(p, perm.c_str()) : acl->GrantPermission(p, perm.c_str());
        if (st != 0) break;
      }
      p->Release();
      if (st != 0) break;
    }
    if (st == 0) {
      ITQACLDomainMgr* mgr = nullptr;
      ITQACLDomain* dom = nullptr;
      st = TQContextGet(g_pContext, "IID_ITQACLDomainMgr", &mgr);
      if (st != 0 || mgr == nullptr) {
        st = fail_or(st);
      } else if ((st = mgr->GetACLDomain(domain, 0, &dom)) != 0 || dom == nullptr) {
        printmsg(REGMSG_ACL_NO_DOMAIN, TQ_ARG_STRING, domain, ~TQULONG(0));
        st = fail_or(st);
      } else {
        st = dom->AddACL(aclName, 0, acl);
      }
      release(dom);
      release(mgr);
    }
  }
  release(acl);
  release(group);
  release(mod);
  if (st != 0) printmsg(REGMSG_ACL_FAILED, TQ_ARG_HEX, TQULONG(st), ~TQULONG(0));
  return st;
}

TQSTATUS TQRegisterUser(const char* domain, const char* name, const char* password, const char* groups) {
  if (name == nullptr || password == nullptr) return 0;
  TQSTATUS st = 0;
  char hash[256];
  if (*password == '\0') {
    // No password hash could ever match: the user could not log in.
    st = kBadArg;
  } else if (TQCryptNew(password, hash, sizeof hash) == nullptr) {
    st = kFail;
  }
  ITQModulePrincipal* mod = nullptr;
  ITQPrincipalGroup* root = nullptr;
  ITQPrincipal* user = nullptr;
  ITQPrincipalUser* auth = nullptr;
  if (st == 0) st = root_group(domain, &mod, &root);
  if (st == 0) {
    st = TQContextCreatePrincipal(g_pContext, nullptr, 1, 0, &user);
    if (st != 0 || user == nullptr) st = fail_or(st);
  }
  if (st == 0) st = user->SetPrincipalName(name);
  if (st == 0) st = root->AddPrincipal(0, user);
  if (st == 0) st = user->QueryInterface(IID_ITQPrincipalUser, reinterpret_cast<void**>(&auth));
  if (st == 0) st = auth->SetAuthData(0, 0, hash);
  if (st == 0 && groups != nullptr) {
    for (const std::string& g : regscript::ParseGroupList(groups)) {
      ITQPrincipal* p = nullptr;
      st = root->GetPrincipal(g.c_str(), 0, &p);
      if (st != 0 || p == nullptr) {
        printmsg(REGMSG_USER_NO_GROUP, TQ_ARG_STRING, g.c_str(), ~TQULONG(0));
        st = fail_or(st);
        break;
      }
      ITQPrincipalGroup* pg = nullptr;
      st = p->QueryInterface(IID_ITQPrincipalGroup, reinterpret_cast<void**>(&pg));
      if (st == 0 && pg != nullptr) {
        // Already a member counts as done.
        char member = 0;
        if (pg->HasPrincipal(0, user, &member) != 0 || !member) st = pg->AddPrincipal(0, user);
      }
      release(pg);
      p->Release();
      if (st != 0) break;
    }
  }
  std::fill(hash, hash + sizeof hash, '\0');
  release(auth);
  release(user);
  release(root);
  release(mod);
  if (st != 0) printmsg(REGMSG_USER_FAILED, TQ_ARG_HEX, TQULONG(st), ~TQULONG(0));
  return st;
}

TQSTATUS TQRegisterGroup(const char* domain, const char* name) {
  if (name == nullptr) return 0;
  ITQModulePrincipal* mod = nullptr;
  ITQPrincipalGroup* root = nullptr;
  ITQPrincipal* group = nullptr;
  TQSTATUS st = root_group(domain, &mod, &root);
  if (st == 0) {
    st = TQContextCreatePrincipal(g_pContext, nullptr, 2, 0, &group);
    if (st != 0 || group == nullptr) st = fail_or(st);
  }
  if (st == 0) st = group->SetPrincipalName(name);
  if (st == 0) st = root->AddPrincipal(0, group);
  release(group);
  release(root);
  release(mod);
  if (st != 0) printmsg(REGMSG_GROUP_FAILED, TQ_ARG_HEX, TQULONG(st), ~TQULONG(0));
  return st;
}
