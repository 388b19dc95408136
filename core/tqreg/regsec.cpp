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

// Adds ACLs, users and groups to the security store through modules looked up in g_pContext, which
// therefore has to be set up first. Each registration is a chain of steps sharing one status: the
// first non-zero value skips the remaining steps. Control still reaches the end of the function,
// where one failure message carries that status, sometimes after a more specific message. Smart
// pointers release whatever was obtained on the way.
constexpr TQSTATUS kBadArg = TQSTATUS(0x80240002);
constexpr TQSTATUS kFail = TQSTATUS(0x80240001);

// A call may return 0 and still leave its output pointer empty; fail_or(0) then gives 0x80240001,
// so the caller sees a failure. Other statuses pass unchanged.
TQSTATUS fail_or(TQSTATUS st) { return st != 0 ? st : kFail; }

// The principal module and the root group of `domain` (null: the default
// domain).
TQSTATUS root_group(const char* domain, TQComPtr<ITQModulePrincipal>& mod, TQComPtr<ITQPrincipalGroup>& group) {
  TQSTATUS st = TQContextGet(g_pContext, "IID_ITQModulePrincipal", mod.put());
  if (st != 0 || !mod) return fail_or(st);
  st = mod->GetPrincipalGroup(domain, group.put());
  if (st != 0 || !group) return fail_or(st);
  return 0;
}

}  // namespace

TQSTATUS TQRegisterACL(const char* domain, const char* aclName, const char* principals) {
  // A null argument means there is nothing to register and counts as success; an empty string is
  // not null and goes on.
  if (domain == nullptr || aclName == nullptr || principals == nullptr) return 0;
  TQComPtr<ITQModulePrincipal> mod;
  TQComPtr<ITQPrincipalGroup> group;
  TQComPtr<ITQACL> acl;
  TQSTATUS st = TQContextGet(g_pContext, "IID_ITQModulePrincipal", mod.put());
  if (st != 0 || !mod) {
    st = fail_or(st);
  } else if ((st = mod->GetPrincipalGroup(nullptr, group.put())) != 0 || !group) {
    // Principals are looked up in the root group of the default domain (the null above); `domain`
    // selects only where the finished ACL is stored.
    printmsg(REGMSG_ACL_NO_GROUP, ~TQULONG(0));
    st = fail_or(st);
  } else if ((st = TQContextCreateACL(g_pContext, 0, acl.put())) != 0 || !acl) {
    st = fail_or(st);
  } else {
    // The ACL is filled completely before AddACL attaches it to the domain, so an unknown
    // principal or refused permission leaves the domain without a half-filled ACL. An empty list
    // skips the loop and adds an ACL without entries.
    for (const auto& entry : regscript::ParsePrincipalList(principals)) {
      TQComPtr<ITQPrincipal> p;
      st = group->GetPrincipal(entry.name.c_str(), 0, p.put());
      if (st != 0 || !p) {
        printmsg(REGMSG_ACL_NO_PRINCIPAL, TQ_ARG_STRING, entry.name.c_str(), ~TQULONG(0));
        st = fail_or(st);
        break;
      }
      for (const auto& [perm, revoke] : entry.permissions) {
        st = revoke ? acl->RevokePermission(p.get(), perm.c_str()) : acl->GrantPermission(p.get(), perm.c_str());
        if (st != 0) break;
      }
      // The break above leaves just the permission loop; this one ends the principal loop too.
      if (st != 0) break;
    }
    if (st == 0) {
      TQComPtr<ITQACLDomainMgr> mgr;
      TQComPtr<ITQACLDomain> dom;
      st = TQContextGet(g_pContext, "IID_ITQACLDomainMgr", mgr.put());
      if (st != 0 || !mgr) {
        st = fail_or(st);
      } else if ((st = mgr->GetACLDomain(domain, 0, dom.put())) != 0 || !dom) {
        printmsg(REGMSG_ACL_NO_DOMAIN, TQ_ARG_STRING, domain, ~TQULONG(0));
        st = fail_or(st);
      } else {
        st = dom->AddACL(aclName, 0, acl.get());
      }
    }
  }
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
  TQComPtr<ITQModulePrincipal> mod;
  TQComPtr<ITQPrincipalGroup> root;
  TQComPtr<ITQPrincipal> user;
  TQComPtr<ITQPrincipalUser> auth;
  if (st == 0) st = root_group(domain, mod, root);
  if (st == 0) {
    // Kind 1 makes a user principal; TQRegisterGroup passes 2 for a group.
    st = TQContextCreatePrincipal(g_pContext, nullptr, 1, 0, user.put());
    if (st != 0 || !user) st = fail_or(st);
  }
  if (st == 0) st = user->SetPrincipalName(name);
  if (st == 0) st = root->AddPrincipal(0, user.get());
  if (st == 0) st = user.As(auth);
  if (st == 0) st = auth->SetAuthData(0, 0, hash);
  if (st == 0 && groups != nullptr) {
    // Groups are looked up by name in the same root group that received the user, so they must
    // already exist in this domain. Null `groups` adds no further membership.
    for (const std::string& g : regscript::ParseGroupList(groups)) {
      TQComPtr<ITQPrincipal> p;
      st = root->GetPrincipal(g.c_str(), 0, p.put());
      if (st != 0 || !p) {
        printmsg(REGMSG_USER_NO_GROUP, TQ_ARG_STRING, g.c_str(), ~TQULONG(0));
        st = fail_or(st);
        break;
      }
      TQComPtr<ITQPrincipalGroup> pg;
      st = p.As(pg);
      if (st == 0 && pg) {
        // Already a member counts as done.
        char member = 0;
        // A failed membership query is treated like "not a member", which leaves the verdict to
        // the status of AddPrincipal.
        if (pg->HasPrincipal(0, user.get(), &member) != 0 || !member) st = pg->AddPrincipal(0, user.get());
      }
      if (st != 0) break;
    }
  }
  std::fill(hash, hash + sizeof hash, '\0');
  if (st != 0) printmsg(REGMSG_USER_FAILED, TQ_ARG_HEX, TQULONG(st), ~TQULONG(0));
  return st;
}

// Works like TQRegisterUser without the password and membership steps: the principal is created,
// named, then added to the root group of `domain`.
TQSTATUS TQRegisterGroup(const char* domain, const char* name) {
  if (name == nullptr) return 0;
  TQComPtr<ITQModulePrincipal> mod;
  TQComPtr<ITQPrincipalGroup> root;
  TQComPtr<ITQPrincipal> group;
  TQSTATUS st = root_group(domain, mod, root);
  if (st == 0) {
    st = TQContextCreatePrincipal(g_pContext, nullptr, 2, 0, group.put());
    if (st != 0 || !group) st = fail_or(st);
  }
  if (st == 0) st = group->SetPrincipalName(name);
  if (st == 0) st = root->AddPrincipal(0, group.get());
  if (st != 0) printmsg(REGMSG_GROUP_FAILED, TQ_ARG_HEX, TQULONG(st), ~TQULONG(0));
  return st;
}
