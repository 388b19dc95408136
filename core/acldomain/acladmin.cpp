// Administration commands of the ACL domain manager: list, read, remove,
// create and change the lists of a registered domain.
//
// Every request starts with the domain name and is read within the size of
// "inbuf"; one that runs past it is refused before anything changes.  The
// command's own status is returned.
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "acldomain.h"
#include "tqblock.h"
#include "tqbuffer.h"
#include "tqlockguard.h"
#include "tqplainmutex.h"
#include "tqctxsvc.h"
#include "tqvallist.h"

namespace tqacldom {

namespace {

// One permission record and one principal record of a request.
struct PermissionRecord {
  const char* name = "";
  TQBYTE operation = 0;
};
struct PrincipalRecord {
  const char* domain = "";
  const char* name = "";
  std::vector<PermissionRecord> permissions;
};

// Reads the modification records whole.  False when a field runs past the
// request or a principal record has an empty name (nothing is then
// applied or stored).
bool ReadRecords(TQBlockReader& r, std::vector<PrincipalRecord>* records) {
  TQUSHORT principals = 0;
  if (!r.U16(&principals)) return false;
  for (TQULONG i = 0; i < principals; ++i) {
    PrincipalRecord rec;
    TQUSHORT permissions = 0;
    if (!r.String(&rec.domain) || !r.String(&rec.name) || !r.U16(&permissions)) return false;
    if (rec.name[0] == '\0') return false;
    for (TQULONG j = 0; j < permissions; ++j) {
      PermissionRecord perm;
      if (!r.String(&perm.name) || !r.U8(&perm.operation)) return false;
      rec.permissions.push_back(perm);
    }
    records->push_back(std::move(rec));
  }
  return true;
}

// Applies the records to the list.  A principal that cannot be found skips
// its record; a permission record with an empty name, an unknown operation
// or a failing list operation skips the rest of its principal's record.
// The other records are applied; *skipped tells whether any was skipped.
// The status is that of fetching the principal module.
TQSTATUS ApplyRecords(ITQContext* context, ITQACL* acl, const std::vector<PrincipalRecord>& records,
                      bool* skipped) {
  *skipped = false;
  TQComPtr<ITQModulePrincipal> module;
  TQSTATUS st = TQContextGet(context, "IID_ITQModulePrincipal", module.put());
  if (st == TQ_S_OK && !module) st = TQ_E_FAIL;
  if (st != TQ_S_OK) return st;
  for (const PrincipalRecord& rec : records) {
    TQComPtr<ITQPrincipalGroup> group;
    TQComPtr<ITQPrincipal> principal;
    if (module->GetPrincipalGroup(rec.domain[0] != '\0' ? rec.domain : nullptr, group.put()) != TQ_S_OK ||
        !group || group->GetPrincipal(rec.name, 0, principal.put()) != TQ_S_OK || !principal) {
      *skipped = true;
      continue;
    }
    for (const PermissionRecord& perm : rec.permissions) {
      TQSTATUS op = TQ_E_FAIL;
      if (perm.name[0] != '\0') {
        if (perm.operation == 1) {
          op = acl->GrantPermission(principal.get(), perm.name);
        } else if (perm.operation == 2) {
          op = acl->RevokePermission(principal.get(), perm.name);
        } else if (perm.operation == 3) {
          op = acl->RemovePermission(principal.get(), perm.name);
        }
      }
      if (op != TQ_S_OK) {
        *skipped = true;
        break;
      }
    }
  }
  return TQ_S_OK;
}

// A NUL-terminated name held in a buffer object, read within its size.
bool BufferText(ITQObject* o, std::string* text) {
  TQComPtr<ITQBuffer> b;
  if (o == nullptr || TQAs(o, b) != TQ_S_OK || !b) return false;
  const unsigned char* bytes = b->GetAddress();
  TQULONG size = bytes != nullptr ? b->GetSize() : 0;
  const void* nul = size > 0 ? std::memchr(bytes, 0, size) : nullptr;
  if (nul != nullptr) text->assign(reinterpret_cast<const char*>(bytes));
  return nul != nullptr;
}

// Writes the principal block of the list.
TQSTATUS WritePrincipalBlock(ITQACL* acl, TQBlockWriter& w) {
  TQComPtr<ITQEnumObject> principals;
  TQSTATUS st = acl->EnumPrincipals(principals.put());
  if (st != TQ_S_OK || !principals) return st != TQ_S_OK ? st : TQ_E_FAIL;
  TQULONG count = 0;
  principals->EnumCount(&count);
  w.Checked16(count);
  for (TQULONG i = 0; i < count && st == TQ_S_OK && w.Ok(); ++i) {
    TQComPtr<ITQObject> o;
    TQComPtr<ITQPrincipal> p;
    if (principals->EnumNext(o.put()) != TQ_S_OK || !o || o.As(p) != TQ_S_OK || !p) {
      st = TQ_E_FAIL;
      break;
    }
    o.reset();
    char domain[1024], name[1024];
    TQULONG type = 0;
    TQComPtr<ITQEnumObject> lists[2];
    TQULONG counts[2] = {0, 0};
    if (p->GetPrincipalDomain(domain, sizeof domain) != TQ_S_OK) domain[0] = '\0';
    st = p->GetPrincipalName(name, sizeof name);
    if (st == TQ_S_OK) st = p->GetPrincipalType(&type);
    if (st == TQ_S_OK) st = acl->EnumGrantedPermissions(p.get(), lists[0].put());
    if (st == TQ_S_OK) st = acl->EnumRevokedPermissions(p.get(), lists[1].put());
    for (int k = 0; k < 2 && st == TQ_S_OK; ++k) {
      if (!lists[k]) {
        st = TQ_E_FAIL;
      } else {
        lists[k]->EnumCount(&counts[k]);
      }
    }
    if (st == TQ_S_OK) {
      w.String(domain);
      w.String(name);
      w.U32(type);
      w.Checked16(counts[0] + counts[1]);
      for (int k = 0; k < 2 && st == TQ_S_OK; ++k) {
        for (TQULONG j = 0; j < counts[k] && w.Ok(); ++j) {
          TQComPtr<ITQObject> e;
          std::string perm;
          bool ok = lists[k]->EnumNext(e.put()) == TQ_S_OK && BufferText(e.get(), &perm);
          if (!ok) {
            st = TQ_E_FAIL;
            break;
          }
          w.String(perm.c_str());
          w.U8(k == 0 ? 1 : 2);
        }
      }
    }
  }
  if (st == TQ_S_OK && !w.Ok()) st = TQ_E_FAIL;
  return st;
}

// The EnumACL listing: L, the count, then per list its index, name and
// principal block (or two zero bytes).
TQSTATUS WriteListing(ITQACLDomain* domain, const char* prefix, TQBYTE withPrincipals,
                      std::vector<unsigned char>* out) {
  TQBlockWriter w(out);
  w.U16(0);
  TQComPtr<ITQEnumObject> names;
  TQSTATUS st = domain->EnumACL(prefix, 0, 0, names.put());
  if (st != TQ_S_OK || !names) return st != TQ_S_OK ? st : TQ_E_FAIL;
  TQULONG count = 0;
  names->EnumCount(&count);
  w.Checked16(count);
  TQULONG written = 0;
  for (; written < count && st == TQ_S_OK && w.Ok(); ++written) {
    TQComPtr<ITQObject> o;
    std::string name;
    bool ok = names->EnumNext(o.put()) == TQ_S_OK && BufferText(o.get(), &name);
    if (!ok) break;
    w.Checked16(written);
    w.String(name.c_str());
    if (withPrincipals == 0) {
      w.U16(0);
      continue;
    }
    TQComPtr<ITQACL> acl;
    st = domain->GetACL(name.c_str(), 0, acl.put());
    if (st == TQ_S_OK && acl) {
      st = WritePrincipalBlock(acl.get(), w);
    } else if (st == TQ_S_OK) {
      w.U16(0);
    }
  }
  names.reset();
  if (st != TQ_S_OK) return st;
  // A listing that ends early, or does not fit its 16-bit fields, fails.
  if (written != count || !w.Ok() || !w.PatchU16(0, w.Size() - 2)) return TQ_E_FAIL;
  return TQ_S_OK;
}

// AddACL and ModifyACL read, change and store a list in separate steps;
// changes of one list name are serialised within the process.
TQMutex& NameLock(const char* domain, const char* name) {
  static TQMutex locks[31];
  std::size_t h = std::hash<std::string>{}(std::string(domain) + '\n' + name);
  return locks[h % 31];
}

// The reply of 530, 540 and 550: two zero bytes.
TQSTATUS ZeroReply(unsigned char* ob) {
  ob[0] = 0;
  ob[1] = 0;
  return TQ_S_OK;
}

}  // namespace

TQSTATUS ACLDomainMgrAdmin::ExecuteCmd(TQULONG cmd, TQULONG kind, ITQValList* in, ITQValList* out,
                                       ITQContext* context) {
  if (in == nullptr || out == nullptr || context == nullptr || manager_ == nullptr) return TQ_E_FAIL;
  if ((kind & TQADMIN_KIND_SPECIFIC) == 0) return TQAdmin::ExecuteCmd(cmd, kind, in, out, context);
  unsigned char *ib = nullptr, *ob = nullptr;
  TQULONG isize = 0, osize = 0;
  TQSTATUS st = TQAdminGetBuffer(in, "inbuf", &ib, &isize);
  if (st != TQ_S_OK) return st;
  if (ib == nullptr || isize == 0) return TQ_E_FAIL;
  st = TQAdminGetBuffer(in, "outbuf", &ob, &osize);
  if (st != TQ_S_OK) return st;
  if (ob == nullptr || osize == 0) return TQ_E_FAIL;

  TQBlockReader r(ib, isize);
  const char* domainName = "";
  if (!r.String(&domainName) || domainName[0] == '\0') return TQ_E_FAIL;
  if (cmd < 510 || cmd > 550 || cmd % 10 != 0) return TQAdmin::ExecuteCmd(cmd, kind, in, out, context);

  // The whole request is read before anything is done.
  const char* name = "";
  TQBYTE flag = 0;
  std::vector<PrincipalRecord> records;
  st = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    bool ok = r.String(&name);
    if (ok && cmd == 510) ok = r.U8(&flag);
    if (ok && (cmd == 540 || cmd == 550)) ok = ReadRecords(r, &records);
    return ok ? TQ_S_OK : TQ_E_FAIL;
  });
  if (st != TQ_S_OK) return st;
  // Every reply but EnumACL's goes into "outbuf", at least two bytes.
  if (cmd != 510 && osize < 2) return TQ_E_BUFTOOSMALL;

  TQComPtr<ITQACLDomain> domain;
  st = manager_->GetACLDomain(domainName, 0, domain.put());
  if (st == TQ_S_OK && !domain) st = TQ_E_FAIL;
  if (st != TQ_S_OK) return st;

  return TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    switch (cmd) {
      case 510: {  // EnumACL: `name` is the prefix
        std::vector<unsigned char> listing;
        st = WriteListing(domain.get(), name, flag, &listing);
        if (st != TQ_S_OK) break;
        TQComPtr<ITQBuffer> buffer(TQCreateBuffer());
        TQULONG n = static_cast<TQULONG>(listing.size());
        if (!buffer || buffer->Alloc(n + 64) != TQ_S_OK || buffer->GetAddress() == nullptr) {
          st = TQ_E_OUTOFMEMORY;
          break;
        }
        std::memset(buffer->GetAddress(), 0, n + 64);
        std::memcpy(buffer->GetAddress(), listing.data(), n);
        // The output list keeps a reference of its own for the receiver.
        st = TQSetValList(out, "outbuf", TQVT_UNKNOWN,
                          reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(buffer.get())));
        break;
      }
      case 520: {  // GetACL
        std::vector<unsigned char> reply;
        TQBlockWriter w(&reply);
        w.U16(0);
        TQComPtr<ITQACL> acl;
        // A name without a list answers L = 0.
        if (domain->GetACL(name, 0, acl.put()) == TQ_S_OK && acl) {
          st = WritePrincipalBlock(acl.get(), w);
          if (st == TQ_S_OK && !w.PatchU16(0, w.Size() - 2)) st = TQ_E_FAIL;
        }
        acl.reset();
        if (st != TQ_S_OK) break;
        if (reply.size() > osize) {
          st = TQ_E_BUFTOOSMALL;
          break;
        }
        std::memcpy(ob, reply.data(), reply.size());
        break;
      }
      case 530:  // RemoveACL
        st = domain->RemoveACL(name, 0);
        if (st == TQ_S_OK) ZeroReply(ob);
        break;
      default: {  // 540 AddACL, 550 ModifyACL
        TQLockGuard serial(NameLock(domainName, name));
        TQComPtr<ITQACL> acl;
        if (cmd == 540) {
          st = TQContextCreateACL(context, 0, acl.put());
          if (st == TQ_S_OK && !acl) st = TQ_E_FAIL;
        } else if (domain->GetACL(name, 0, acl.put()) != TQ_S_OK || !acl) {
          // No list of that name: nothing to change.
          ZeroReply(ob);
          break;
        }
        // Skipped records still let the others be stored, then the command
        // fails; without the principal module nothing is stored.
        bool skipped = false;
        if (st == TQ_S_OK) st = ApplyRecords(context, acl.get(), records, &skipped);
        if (st == TQ_S_OK) st = domain->AddACL(name, 0, acl.get());
        if (st == TQ_S_OK && skipped) st = TQ_E_FAIL;
        acl.reset();
        if (st == TQ_S_OK) ZeroReply(ob);
        break;
      }
    }
    return st;
  });
}

}  // namespace tqacldom
