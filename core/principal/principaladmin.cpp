// Administration commands of the principal module: list, add, remove and
// change users and groups, and list the principal domains.
//
// Requests are read from "inbuf" within its size; a request that runs past
// it is refused before anything changes.  Replies that name a new buffer
// hand it out in the output list as an object value ("outbuf").
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "principal.h"
#include "tqblock.h"
#include "tqctxsvc.h"
#include "tqprofile.h"
#include "tqsubkeys.h"
#include "tqvallist.h"

namespace {

// Carries out administration commands on the principals of a domain. ExecuteCmd takes the request
// and reply buffers and passes each command to its function, which reads the request in order with
// a block reader before it touches a principal. Apart from listing an LDAP domain and listing the
// domains, the work starts at the domain's root group, through which users and groups are found by
// name. Listings are built in a byte vector and handed out as a new buffer, while the changing
// commands answer with two bytes in the caller's buffer.
constexpr TQBYTE kAttrName = 10;
// The one kind whose text is followed by a further field, a u32 index.
constexpr TQBYTE kAttrAuthData = 20;
constexpr TQBYTE kAttrDescription = 30;

// Reads an attribute block.  False when a field runs past the request.
bool ReadAttributes(TQBlockReader& r, TQPrincipalAttributes* block) {
  // The block starts with a u32 count. Each attribute is then a position byte, a kind byte and a
  // string.
  const TQULONG start = r.Consumed();
  TQULONG count = 0;
  if (!r.U32(&count)) return false;
  for (TQULONG i = 1; i <= count; ++i) {
    TQBYTE index = 0, kind = 0;
    if (!r.U8(&index) || !r.U8(&kind)) return false;
    // Positions must run 1, 2, 3 and so on. The position is a single byte, so no attribute after
    // the 255th can match and a longer block stops there.
    if (index != i || (kind != kAttrName && kind != kAttrAuthData && kind != kAttrDescription)) {
      // Nothing behind an unknown attribute can be read; the ones before it
      // are applied, then the block fails.
      block->stop = TQ_E_FAIL;
      // Counts the position and kind bytes just read, but nothing of the refused attribute behind
      // them.
      block->length = r.Consumed() - start;
      return true;
    }
    TQPrincipalAttribute a;
    a.kind = kind;
    // The text points into the request, so the request must outlive the block.
    if (!r.String(&a.text)) return false;
    if (kind == kAttrAuthData && !r.U32(&a.index)) return false;
    if (!TQGuardAlloc(false, [&] {
          block->attributes.push_back(a);
          return true;
        }))
      return false;
  }
  block->length = r.Consumed() - start;
  return true;
}

void AddConsumed(TQULONG* consumed, const TQBlockReader& r) {
  if (consumed != nullptr) *consumed += r.Consumed();
}

// The root group of the domain, or the status of getting it.
TQSTATUS RootGroup(PrincipalModule* module, const char* domain, ITQPrincipalGroup** out) {
  TQSTATUS st = module->GetPrincipalGroup(domain, out);
  // Success without a group becomes a failure, so callers need to test only the status before
  // using the pointer.
  if (st == TQ_S_OK && *out == nullptr) st = TQ_E_FAIL;
  return st;
}

// The principal of that name from the root group, or a failure status.
TQSTATUS Named(ITQPrincipalGroup* root, const char* name, ITQPrincipal** out) {
  *out = nullptr;
  TQSTATUS st = root->GetPrincipal(name, 0, out);
  if (st == TQ_S_OK && *out == nullptr) st = TQ_E_FAIL;
  return st;
}

// The group of that name from the root group, or a failure status.
TQSTATUS NamedGroup(ITQPrincipalGroup* root, const char* name, ITQPrincipalGroup** out) {
  *out = nullptr;
  TQComPtr<ITQPrincipal> p;
  TQSTATUS st = Named(root, name, p.put());
  if (st != TQ_S_OK) return st;
  // A principal of that name that is not a group, such as a user, fails here.
  st = TQAs(p.get(), out);
  if (st == TQ_S_OK && *out == nullptr) st = TQ_E_FAIL;
  return st;
}

// Copies the block into a new buffer and hands it out as "outbuf": the
// output list keeps its own reference, ours is dropped either way.
TQSTATUS HandOut(ITQValList* out, const std::vector<unsigned char>& bytes, TQULONG extra) {
  TQComPtr<ITQBuffer> buffer(TQCreateBuffer());
  if (!buffer) return TQ_E_OUTOFMEMORY;
  TQULONG size = static_cast<TQULONG>(bytes.size());
  if (buffer->Alloc(size + extra) != TQ_S_OK || buffer->GetAddress() == nullptr) return TQ_E_OUTOFMEMORY;
  // The extra bytes behind the content are handed out as zeros.
  std::memset(buffer->GetAddress(), 0, size + extra);
  if (size > 0) std::memcpy(buffer->GetAddress(), bytes.data(), size);
  // The cast to ITQObject comes first, so that the integer holds the address of that interface,
  // which can differ from the ITQBuffer pointer.
  return TQSetValList(out, "outbuf", TQVT_UNKNOWN,
                      reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(buffer.get())));
}

// The reply of 520, 530 and 540: a length field holding 2.
TQSTATUS ShortReply(unsigned char* ob, TQULONG osize) {
  if (osize < 2) return TQ_E_BUFTOOSMALL;
  // The length is written high byte first and counts its own two bytes, so 2 means that nothing
  // follows.
  ob[0] = 0;
  ob[1] = 2;
  return TQ_S_OK;
}

// The bytes of a buffer object's "Descrip" association, as a string.
std::string Description(ITQPrincipal* p) {
  // Every failure below returns this empty text, so a principal without a description is still
  // listed, with an empty one.
  std::string text;
  TQComPtr<ITQAssoc> assoc;
  if (TQAs(p, assoc) != TQ_S_OK || !assoc) return text;
  TQComPtr<ITQObject> data;
  if (assoc->GetAssocData("Descrip", 0, data.put()) == TQ_S_OK && data) {
    TQComPtr<ITQBuffer> b;
    if (data.As(b) == TQ_S_OK && b) {
      const unsigned char* bytes = b->GetAddress();
      TQULONG size = bytes != nullptr ? b->GetSize() : 0;
      // The text ends at the first NUL or at the buffer's size, whichever comes first. The bytes
      // "abc" need no terminator, and "abc" with a NUL in 4 bytes also gives "abc".
      if (size > 0)
        text.assign(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), size));
    }
  }
  return text;
}

// Whether the user has authentication data of index 0.  Only the fact is
// ever told, never the data.
bool HasAuthData(ITQPrincipal* p) {
  TQComPtr<ITQPrincipalUser> user;
  if (TQAs(p, user) != TQ_S_OK || !user) return false;
  char data[1024];
  // A failed read counts as having no data, just as empty data does.
  bool has = user->GetAuthData(0, 0, data, sizeof data) == TQ_S_OK && data[0] != '\0';
  // Wipes the secret from the stack. A plain memset of a buffer that is not read again could be
  // optimised away.
  explicit_bzero(data, sizeof data);
  return has;
}

}  // namespace

// ---------------------------------------------------------------------------

TQSTATUS AdminEnumPrincipalImpl(PrincipalModule* module, const char* domain, const char* group,
                                std::vector<unsigned char>* list) {
  TQComPtr<ITQPrincipalGroup> root;
  TQSTATUS st = RootGroup(module, domain, root.put());
  if (st != TQ_S_OK) return st;
  TQComPtr<ITQPrincipalGroup> listed;
  bool named = group[0] != '\0';
  if (named) {
    st = NamedGroup(root.get(), group, listed.put());
  } else {
    // An empty group name lists the root group, which means the users and groups of the whole
    // domain.
    listed = root;
  }
  // When the root itself is listed, listed holds its own reference, so the group stays alive.
  root.reset();
  if (st != TQ_S_OK) return st;

  TQBlockWriter w(list);
  // Placeholder for the list's length, patched at the end once the size is known.
  w.U16(0);
  TQComPtr<ITQEnumObject> en;
  if (listed->EnumPrincipals(nullptr, 0, 0, en.put()) != TQ_S_OK || !en) {
    // No enumerator: the length field alone.
    return w.PatchU16(0, w.Size()) ? TQ_S_OK : TQ_E_FAIL;
  }
  TQULONG count = 0;
  en->EnumCount(&count);
  w.Checked16(count);
  for (TQULONG i = 0; i < count && st == TQ_S_OK && w.Ok(); ++i) {
    TQComPtr<ITQObject> o;
    // The count has already been written, so an entry cannot be skipped: one that is missing, is
    // not a principal or has no name fails the whole list.
    if (en->EnumNext(o.put()) != TQ_S_OK || !o) {
      st = TQ_E_FAIL;
      break;
    }
    TQComPtr<ITQPrincipal> p;
    st = o.As(p);
    o.reset();
    if (st != TQ_S_OK || !p) {
      if (st == TQ_S_OK) st = TQ_E_FAIL;
      break;
    }
    char name[512];
    TQULONG type = 0;
    if (p->GetPrincipalName(name, sizeof name) != TQ_S_OK || name[0] == '\0' ||
        p->GetPrincipalType(&type) != TQ_S_OK) {
      st = TQ_E_FAIL;
      break;
    }
    w.String(name);
    w.U32(type);
    TQULONG attributes = 0;
    // Attributes appear only in the domain's own list: a user has a description and an
    // authentication mark, a group a description alone. The members of a named group are listed
    // with 0 attributes.
    if (!named) attributes = type == TQPRINCIPAL_USER ? 2 : type == TQPRINCIPAL_GROUP ? 1 : 0;
    w.U16(attributes);
    if (attributes >= 1) {
      w.U8(1);
      w.U8(kAttrDescription);
      w.String(Description(p.get()).c_str());
    }
    // For a user with authentication data the entry ends in position 1, kind 30 and the
    // description, then position 2, kind 20 and "*". This is the layout ReadAttributes reads,
    // except that no u32 index follows kind 20.
    if (attributes >= 2) {
      w.U8(2);
      w.U8(kAttrAuthData);
      w.String(HasAuthData(p.get()) ? "*" : "");
    }
  }
  en.reset();
  listed.reset();
  if (st != TQ_S_OK) return st;
  // The length covers the whole list, its own two bytes included.
  return w.PatchU16(0, w.Size()) ? TQ_S_OK : TQ_E_FAIL;
}

TQSTATUS AdminEnumPrincipal(PrincipalModule* module, ITQContext* ctx, const unsigned char* request, TQULONG size,
                            ITQValList* out, TQULONG* consumed) {
  TQBlockReader r(request, size);
  const char *ldapDomain = "", *ldapGroup = "", *ldapUser = "";
  // A request opens with three strings for a directory listing. The first of them alone decides
  // which repository is listed, even when the store is then used.
  if (!r.String(&ldapDomain) || !r.String(&ldapGroup) || !r.String(&ldapUser)) return TQ_E_FAIL;
  std::vector<unsigned char> list;
  TQULONG extra = 0;
  if (module->GetRepositoryType(ldapDomain) == 1) {
    AddConsumed(consumed, r);
    TQComPtr<ITQGrowableBuffer> g(TQCreateGrowableBuffer());
    if (!g) return TQ_E_OUTOFMEMORY;
    TQSTATUS st = AdminEnumLDAPPrincipalImpl(module, ctx, ldapDomain, ldapGroup, ldapUser, g.get());
    // Only the list's content counts, not what the buffer has grown to.
    TQULONG content = g->GetContentSize();
    // Content below 4 bytes or above 65535 is refused, and a failure status from the directory is
    // reported as TQ_E_FAIL.
    if (st != TQ_S_OK || content < 4 || content > 0xFFFFu || g->GetAddress() == nullptr) return TQ_E_FAIL;
    const TQSTATUS alloc = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
      list.assign(g->GetAddress(), g->GetAddress() + content);
      return TQ_S_OK;
    });
    if (alloc != TQ_S_OK) return alloc;
  } else {
    const char *domain = "", *group = "";
    // A store listing takes its domain and group from two further strings, which are not read for
    // a directory listing.
    if (!r.String(&domain) || !r.String(&group)) return TQ_E_FAIL;
    AddConsumed(consumed, r);
    TQSTATUS st = AdminEnumPrincipalImpl(module, domain, group, &list);
    if (st != TQ_S_OK) return st;
    // Asks for 64 zero bytes behind the list. The list's length field was patched earlier and does
    // not include them.
    extra = 64;
  }
  return HandOut(out, list, extra);
}

// Applies the attributes in order and ends at the first failure. Consumed grows by the full block
// length whatever the outcome; callers that have already counted the request through their reader
// pass null, so that the block is not counted twice.
TQSTATUS AdminModifyPrincipalHelper(ITQPrincipal* principal, const TQPrincipalAttributes& block,
                                    TQULONG* consumed) {
  if (consumed != nullptr) *consumed += block.length;
  for (const TQPrincipalAttribute& a : block.attributes) {
    TQSTATUS st = TQ_S_OK;
    // On a principal that already has a name this fails, which ends the block: attributes behind
    // it are not applied.
    if (a.kind == kAttrName) {
      // Names are set once.
      st = principal->SetPrincipalName(a.text);
    } else if (a.kind == kAttrAuthData) {
      TQComPtr<ITQPrincipalUser> user;
      st = TQAs(principal, user);
      // Only a principal with the user interface takes authentication data; for a group this
      // attribute fails.
      if (st == TQ_S_OK && !user) st = TQ_E_FAIL;
      if (st == TQ_S_OK) st = user->SetAuthData(a.index, 0, a.text);
    } else {
      TQComPtr<ITQAssoc> assoc;
      st = TQAs(principal, assoc);
      if (st == TQ_S_OK && !assoc) st = TQ_E_FAIL;
      // The text is wrapped in a buffer because Principal::SetAssocData writes only buffer objects
      // through to the store, and Description reads the value back as one.
      TQComPtr<ITQBuffer> text(st == TQ_S_OK ? TQCreateBufferFromString(a.text) : nullptr);
      if (st == TQ_S_OK && !text) st = TQ_E_OUTOFMEMORY;
      if (st == TQ_S_OK) st = assoc->SetAssocData("Descrip", "string", 0, text.get());
    }
    if (st != TQ_S_OK) return st;
  }
  // With three attributes of kinds 30, 20 and 99, the first two are applied and the stop status
  // then makes the call fail.
  return block.stop;
}

TQSTATUS AdminAddPrincipal(PrincipalModule* module, ITQContext* ctx, const unsigned char* request, TQULONG size,
                           TQULONG* consumed) {
  TQBlockReader r(request, size);
  const char *domain = "", *group = "", *name = "";
  TQULONG type = 0;
  if (!r.String(&domain) || !r.String(&group) || !r.String(&name) || !r.U32(&type)) return TQ_E_FAIL;
  // With a group, the request makes an existing principal a member of it; without one, it creates
  // a new principal. The type is read in both cases but used only for creation.
  const bool toGroup = group[0] != '\0';
  TQPrincipalAttributes block;
  // With a group the attribute block is not read.
  if (!toGroup && !ReadAttributes(r, &block)) return TQ_E_FAIL;
  AddConsumed(consumed, r);

  TQComPtr<ITQPrincipalGroup> root;
  TQSTATUS st = RootGroup(module, domain, root.put());
  if (st != TQ_S_OK) return st;
  if (toGroup) {
    TQComPtr<ITQPrincipal> member;
    TQComPtr<ITQPrincipalGroup> target;
    // Member and group are both looked up in the root group, so both must already exist in the
    // same domain.
    st = Named(root.get(), name, member.put());
    if (st == TQ_S_OK) st = NamedGroup(root.get(), group, target.put());
    if (st == TQ_S_OK) st = target->AddPrincipal(0, member.get());
    return st;
  }
  // A name that exists is refused: adding it again would rebind the stored
  // principal and rewrite its type.
  TQComPtr<ITQPrincipal> existing;
  bool exists = root->GetPrincipal(name, 0, existing.put()) == TQ_S_OK && existing;
  existing.reset();
  // The store is also checked for a key of that name, which catches one that the root group does
  // not return as a principal. The name must be a single path level and not empty, or the lookup
  // could reach another key.
  if (!exists && module->GetRepositoryType(domain) == 0 && TQPrincipalNameOk(name) && name[0] != '\0') {
    TQComPtr<ITQGDSKey> dkey(module->GetRootKey(domain[0] != '\0' ? domain : TQPRINCIPAL_DEFAULT_DOMAIN));
    TQComPtr<ITQGDSKey> sub;
    if (dkey && dkey->GetSubKey(name, sub.put()) == TQ_S_OK && sub) exists = true;
  }
  if (exists) return TQ_E_FAIL;
  TQComPtr<ITQPrincipal> p;
  st = TQContextCreatePrincipal(ctx, domain, type, 0, p.put());
  if (st == TQ_S_OK && !p) st = TQ_E_FAIL;
  // The name is set before the principal joins the root group, so that the group receives it
  // already named.
  if (st == TQ_S_OK) st = p->SetPrincipalName(name);
  if (st == TQ_S_OK) st = root->AddPrincipal(0, p.get());
  // Attributes follow AddPrincipal because Principal::SetAssocData writes to the store only when
  // the principal has a key; before that, a description would stay in memory.
  if (st == TQ_S_OK) st = AdminModifyPrincipalHelper(p.get(), block, nullptr);
  return st;
}

TQSTATUS AdminRemovePrincipal(PrincipalModule* module, const unsigned char* request, TQULONG size,
                              TQULONG* consumed) {
  TQBlockReader r(request, size);
  const char *domain = "", *group = "", *name = "";
  if (!r.String(&domain) || !r.String(&group) || !r.String(&name)) return TQ_E_FAIL;
  AddConsumed(consumed, r);
  TQComPtr<ITQPrincipalGroup> root;
  TQSTATUS st = RootGroup(module, domain, root.put());
  if (st != TQ_S_OK) return st;
  // With a group only the membership is removed; the principal itself stays in the domain.
  if (group[0] != '\0') {
    TQComPtr<ITQPrincipalGroup> g;
    st = NamedGroup(root.get(), group, g.put());
    if (st == TQ_S_OK) st = g->RemovePrincipal(name, 0);
    return st;
  }
  st = root->RemovePrincipal(name, 0);
  root.reset();
  // The clean-up below works on store keys, so it is skipped for an LDAP domain and after a failed
  // removal.
  if (st != TQ_S_OK || module->GetRepositoryType(domain) != 0) return st;
  // The removed name's member keys go too, so that a later principal of
  // that name inherits no membership.
  TQComPtr<ITQGDSKey> dkey(module->GetRootKey(domain[0] != '\0' ? domain : TQPRINCIPAL_DEFAULT_DOMAIN));
  if (!dkey) return st;
  // Members of a group are sub keys of the group's key. Removing "amy" from a domain with the
  // groups "ops" and "dev" deletes "amy" below each of the two where it exists.
  TQWalkSubKeys<512>(dkey.get(), [&](const char*, ITQGDSKey* gkey) {
    TQULONG type = 0, vsize = 4, vt = 4;
    TQComPtr<ITQGDSKey> member;
    // Only keys whose "Type" is a 4-byte value of type 4 saying group are touched, so a sub key of
    // the same name under a user stays.
    if (gkey->GetValue("Type", &vt, reinterpret_cast<unsigned char*>(&type), &vsize) == TQ_S_OK && vt == 4 &&
        vsize == 4 && type == TQPRINCIPAL_GROUP && gkey->GetSubKey(name, member.put()) == TQ_S_OK && member) {
      // Released first, so that this code holds no reference to the key while it is deleted.
      member.reset();
      TQSTATUS del = gkey->DeleteKey(name);
      // A failed deletion does not end the walk. The remaining groups are still handled, and the
      // last failure becomes the result.
      if (del != TQ_S_OK) st = del;
    }
    return true;
  });
  return st;
}

TQSTATUS AdminModifyPrincipal(PrincipalModule* module, const unsigned char* request, TQULONG size,
                              TQULONG* consumed) {
  TQBlockReader r(request, size);
  const char *domain = "", *name = "";
  if (!r.String(&domain) || !r.String(&name)) return TQ_E_FAIL;
  TQPrincipalAttributes block;
  // The whole block is read before the principal is looked up, so a cut-off request changes
  // nothing. A block with an unknown kind passes here and fails only after its earlier attributes
  // are applied.
  if (!ReadAttributes(r, &block)) return TQ_E_FAIL;
  AddConsumed(consumed, r);
  TQComPtr<ITQPrincipalGroup> root;
  TQSTATUS st = RootGroup(module, domain, root.put());
  if (st != TQ_S_OK) return st;
  TQComPtr<ITQPrincipal> p;
  st = Named(root.get(), name, p.put());
  if (st == TQ_S_OK) st = AdminModifyPrincipalHelper(p.get(), block, nullptr);
  return st;
}

TQSTATUS AdminEnumDomains(ITQContext* ctx, ITQValList* out) {
  std::vector<unsigned char> list;
  TQBlockWriter w(&list);
  // Unlike in the principal list, this field ends up holding the number of domains, not a byte
  // length.
  w.U16(0);
  TQULONG count = 0;
  TQComPtr<ITQGDSKey> root(TQGDSRoot(ctx));
  TQComPtr<ITQGDSKey> domains;
  // Each sub key of "Principal" is one domain. If that key is missing the reply is still sent,
  // with a count of 0.
  if (root && root->GetSubKey("Principal", domains.put()) != TQ_S_OK) domains.reset();
  root.reset();
  if (domains) {
    if (w.Ok()) {
      TQWalkSubKeyNames<512>(domains.get(), [&](const char* name) {
        w.String(name);
        ++count;
        return w.Ok();
      });
    }
    domains.reset();
  }
  // A larger count would not fit the 16-bit field.
  if (count > 0xFFFFu) return TQ_E_FAIL;
  if (!w.PatchU16(0, count)) return TQ_E_OUTOFMEMORY;
  return HandOut(out, list, 0);
}

// ---------------------------------------------------------------------------

PrincipalModuleAdmin::PrincipalModuleAdmin(PrincipalModule* module)
    : TQAdmin("Module Principal Basic", "provides principal services", static_cast<ITQModulePrincipal*>(module),
              nullptr),
      module_(module) {}

TQSTATUS PrincipalModuleAdmin::ExecuteCmd(TQULONG cmd, TQULONG kind, ITQValList* in, ITQValList* out,
                                          ITQContext* ctx) {
  if (in == nullptr || out == nullptr || ctx == nullptr || module_ == nullptr) return TQ_E_FAIL;
  // Only 510, 520, 530, 540 and 550 of the specific kind are handled here; a command such as 515
  // goes to the base class.
  if (kind != TQADMIN_KIND_SPECIFIC || cmd < 510 || cmd > 550 || cmd % 10 != 0)
    return TQAdmin::ExecuteCmd(cmd, kind, in, out, ctx);
  unsigned char *ib = nullptr, *ob = nullptr;
  TQULONG isize = 0, osize = 0;
  TQSTATUS st = TQAdminGetBuffers(in, &ib, &isize, &ob, &osize);
  if (st != TQ_S_OK) return st;
  // A reply buffer is required even for 510 and 550, which answer through the output list and
  // leave it unused.
  if (ib == nullptr || isize == 0 || ob == nullptr || osize == 0) return TQ_E_FAIL;
  // The vectors and strings used by the commands can throw when memory runs out; the guard turns
  // that into a status before it leaves this method.
  return TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    switch (cmd) {
      case 510: return AdminEnumPrincipal(module_, ctx, ib, isize, out, nullptr);
      case 520:
        // Tested before the command runs, so that no change is made whose reply could not be
        // written.
        if (osize < 2) return TQ_E_BUFTOOSMALL;
        st = AdminAddPrincipal(module_, ctx, ib, isize, nullptr);
        break;
      case 530:
        if (osize < 2) return TQ_E_BUFTOOSMALL;
        st = AdminRemovePrincipal(module_, ib, isize, nullptr);
        break;
      case 540:
        if (osize < 2) return TQ_E_BUFTOOSMALL;
        st = AdminModifyPrincipal(module_, ib, isize, nullptr);
        break;
      // This is 550, the only value left after the range test above.
      default: return AdminEnumDomains(ctx, out);
    }
    // On failure the reply buffer is left as it was, and the status alone tells the result.
    return st == TQ_S_OK ? ShortReply(ob, osize) : st;
  });
}
