/*
 * Writes the byte requests of the admin commands on principals and access lists, runs a command on
 * an ITQAdmin and decodes the answers. Requests are put together field by field with BlockBuilder,
 * RunAdmin passes them in a buffer inside a value list and copies out what came back, and the
 * Decode functions read those bytes through a bounded Cursor. The decoders are strict: they return
 * false when a field is cut short or when bytes are left over inside the declared length. After a
 * false result the output may hold the entries read so far.
 */
#include "adminrequest.h"

#include <cstring>

#include "tqbuffer.h"
#include "tqbytes.h"
#include "tqvallist.h"

namespace tqtest {

// The terminating zero is part of the field, so an empty string still takes one byte and the
// fields after it keep their order.
BlockBuilder& BlockBuilder::Str(const std::string& s) {
  b_.insert(b_.end(), s.begin(), s.end());
  b_.push_back(0);
  return *this;
}
// Keeps the low 8 bits only: 0x114 is written as 0x14.
BlockBuilder& BlockBuilder::U8(std::uint32_t v) {
  b_.push_back(static_cast<std::uint8_t>(v));
  return *this;
}
// Keeps the low 16 bits only, so a count of 65536 is written as 0.
BlockBuilder& BlockBuilder::U16(std::uint32_t v) {
  tqbytes::append16(&b_, static_cast<std::uint16_t>(v));
  return *this;
}
BlockBuilder& BlockBuilder::U32(std::uint32_t v) {
  tqbytes::append32(&b_, v);
  return *this;
}
BlockBuilder& BlockBuilder::Raw(const Bytes& b) {
  b_.insert(b_.end(), b.begin(), b.end());
  return *this;
}

// A u32 count, then index, kind and text for each attribute; kind 20 alone is followed by a u32.
// One attribute with the text "ab" takes 4+1+1+3 = 9 bytes, or 13 with kind 20.
Bytes AttributeBlockBytes(const std::vector<PrincipalAttr>& attrs) {
  BlockBuilder b;
  b.U32(static_cast<std::uint32_t>(attrs.size()));
  for (const PrincipalAttr& a : attrs) {
    b.U8(a.index).U8(a.kind).Str(a.text);
    if (a.kind == 20) b.U32(a.authIndex);
  }
  return b.bytes();
}

Bytes PrincipalEnumRequest(const std::string& ldapDomain, const std::string& ldapGroup,
                           const std::string& ldapUser, const std::string& domain, const std::string& group) {
  return BlockBuilder().Str(ldapDomain).Str(ldapGroup).Str(ldapUser).Str(domain).Str(group).bytes();
}

Bytes PrincipalAddRequest(const std::string& domain, const std::string& group, const std::string& name,
                          std::uint32_t type, const std::vector<PrincipalAttr>& attrs) {
  return BlockBuilder().Str(domain).Str(group).Str(name).U32(type).Raw(AttributeBlockBytes(attrs)).bytes();
}

Bytes PrincipalRemoveRequest(const std::string& domain, const std::string& group, const std::string& name) {
  return BlockBuilder().Str(domain).Str(group).Str(name).bytes();
}

// Unlike the add and remove requests, this one carries no group.
Bytes PrincipalModifyRequest(const std::string& domain, const std::string& name,
                             const std::vector<PrincipalAttr>& attrs) {
  return BlockBuilder().Str(domain).Str(name).Raw(AttributeBlockBytes(attrs)).bytes();
}

namespace {

// A bounded cursor for the decoders.
struct Cursor {
  // Held by reference, so the bytes must outlive the cursor. The readers rely on at never passing
  // end, as end - at is unsigned and would wrap; code that sets at directly must check the length
  // first.
  const Bytes& b;
  std::size_t at = 0;
  std::size_t end;
  explicit Cursor(const Bytes& bytes, std::size_t limit)
      : b(bytes), end(limit < bytes.size() ? limit : bytes.size()) {}
  bool U8(std::uint8_t* v) {
    if (end - at < 1) return false;
    *v = b[at++];
    return true;
  }
  bool U16(std::uint16_t* v) {
    if (end - at < 2) return false;
    *v = tqbytes::get16(&b[at]);
    at += 2;
    return true;
  }
  bool U32(std::uint32_t* v) {
    if (end - at < 4) return false;
    *v = tqbytes::get32(&b[at]);
    at += 4;
    return true;
  }
  // The terminator must lie before end; it is consumed but not copied. On failure neither the
  // position nor the string changes.
  bool Str(std::string* s) {
    for (std::size_t i = at; i < end; ++i) {
      if (b[i] == 0) {
        s->assign(reinterpret_cast<const char*>(b.data() + at), i - at);
        at = i + 1;
        return true;
      }
    }
    return false;
  }
};

bool DecodeList(const Bytes& b, bool store, std::uint16_t* count, std::vector<ListedPrincipal>* out) {
  out->clear();
  *count = 0;
  Cursor all(b, b.size());
  std::uint16_t length = 0;
  // This length counts its own two bytes. One entry named "a" without attributes gives 2+2+2+4+2 =
  // 12. Bytes beyond the length are ignored, so the answer may sit in a larger buffer.
  if (!all.U16(&length) || length < 2 || length > b.size()) return false;
  Cursor c(b, length);
  c.at = 2;
  // An empty list may be the length alone, without a count.
  if (length == 2) return true;
  if (!c.U16(count)) return false;
  for (std::uint32_t i = 0; i < *count; ++i) {
    ListedPrincipal p;
    std::uint16_t n = 0;
    if (!c.Str(&p.name) || !c.U32(&p.type) || !c.U16(&n)) return false;
    if (!store) {
      // The LDAP form has the attribute count too, but it must be 0.
      if (n != 0) return false;
    } else {
      for (std::uint16_t k = 0; k < n; ++k) {
        ListedAttr a;
        if (!c.U8(&a.index) || !c.U8(&a.kind) || !c.Str(&a.text)) return false;
        p.attrs.push_back(a);
      }
    }
    out->push_back(p);
  }
  return c.at == length;
}

// Reads on from the caller's position and leaves the cursor behind the block, which lets
// DecodeEnumACL read one block per list. Appends to out without clearing it.
bool DecodeBlock(Cursor& c, std::vector<ACLPrincipalInfo>* out) {
  std::uint16_t n = 0;
  if (!c.U16(&n)) return false;
  for (std::uint16_t i = 0; i < n; ++i) {
    ACLPrincipalInfo p;
    std::uint16_t perms = 0;
    if (!c.Str(&p.domain) || !c.Str(&p.name) || !c.U32(&p.type) || !c.U16(&perms)) return false;
    for (std::uint16_t k = 0; k < perms; ++k) {
      ACLPerm perm;
      if (!c.Str(&perm.name) || !c.U8(&perm.op)) return false;
      p.perms.push_back(perm);
    }
    out->push_back(p);
  }
  return true;
}

}  // namespace

bool DecodeStoreList(const Bytes& b, std::uint16_t* count, std::vector<ListedPrincipal>* out) {
  return DecodeList(b, true, count, out);
}

bool DecodeLDAPList(const Bytes& b, std::uint16_t* count, std::vector<ListedPrincipal>* out) {
  return DecodeList(b, false, count, out);
}

// There is no length in front, so the bytes must end exactly with the last name; a padded buffer
// fails.
bool DecodeDomainList(const Bytes& b, std::vector<std::string>* out) {
  out->clear();
  Cursor c(b, b.size());
  std::uint16_t n = 0;
  if (!c.U16(&n)) return false;
  for (std::uint16_t i = 0; i < n; ++i) {
    std::string s;
    if (!c.Str(&s)) return false;
    out->push_back(s);
  }
  return c.at == b.size();
}

Bytes ACLEnumRequest(const std::string& domain, const std::string& prefix, std::uint8_t flag) {
  return BlockBuilder().Str(domain).Str(prefix).U8(flag).bytes();
}

Bytes ACLGetRequest(const std::string& domain, const std::string& name) {
  return BlockBuilder().Str(domain).Str(name).bytes();
}

// The bytes equal those of a get request; the command number given to RunAdmin tells the two
// apart.
Bytes ACLRemoveRequest(const std::string& domain, const std::string& name) { return ACLGetRequest(domain, name); }

// The records carry no principal type, although the decoded answers do, so a request cannot be
// read back with DecodeBlock.
Bytes ACLAddRequest(const std::string& domain, const std::string& name, const std::vector<ACLRecord>& records) {
  BlockBuilder b;
  b.Str(domain).Str(name).U16(static_cast<std::uint32_t>(records.size()));
  for (const ACLRecord& r : records) {
    b.Str(r.domain).Str(r.name).U16(static_cast<std::uint32_t>(r.perms.size()));
    for (const ACLPerm& p : r.perms) b.Str(p.name).U8(p.op);
  }
  return b.bytes();
}

Bytes ACLModifyRequest(const std::string& domain, const std::string& name, const std::vector<ACLRecord>& records) {
  return ACLAddRequest(domain, name, records);
}

bool DecodeGetACL(const Bytes& b, std::vector<ACLPrincipalInfo>* out) {
  out->clear();
  Cursor all(b, b.size());
  std::uint16_t length = 0;
  // Here the length leaves out its own two bytes, unlike in DecodeList: a block holding only a
  // zero count has length 2 and takes 4 bytes.
  if (!all.U16(&length) || std::size_t(length) + 2 > b.size()) return false;
  if (length == 0) return true;
  Cursor c(b, std::size_t(length) + 2);
  c.at = 2;
  return DecodeBlock(c, out) && c.at == std::size_t(length) + 2;
}

bool DecodeEnumACL(const Bytes& b, std::vector<ACLListed>* out) {
  out->clear();
  Cursor all(b, b.size());
  std::uint16_t length = 0;
  if (!all.U16(&length) || std::size_t(length) + 2 > b.size()) return false;
  Cursor c(b, std::size_t(length) + 2);
  c.at = 2;
  std::uint16_t n = 0;
  // A length of 0 fails here, while DecodeGetACL takes it as an empty answer; an empty enumeration
  // still needs its count.
  if (!c.U16(&n)) return false;
  for (std::uint16_t i = 0; i < n; ++i) {
    ACLListed l;
    if (!c.U16(&l.index) || !c.Str(&l.name) || !DecodeBlock(c, &l.principals)) return false;
    out->push_back(l);
  }
  return c.at == std::size_t(length) + 2;
}

AdminResult RunAdmin(ITQAdmin* admin, ITQContext* ctx, const char* kindKey, TQULONG cmd, const Bytes& request,
                     std::size_t outSize, std::uint8_t fill, bool withInbuf) {
  AdminResult r;
  TQComPtr<ITQValList> inRef(TQCreateValList());
  TQComPtr<ITQValList> outRef(TQCreateValList());
  TQComPtr<ITQBuffer> inbufRef(TQCreateBuffer());
  TQComPtr<ITQBuffer> outbufRef(TQCreateBuffer());
  ITQValList* in = inRef.get();
  ITQValList* out = outRef.get();
  ITQBuffer* inbuf = inbufRef.get();
  ITQBuffer* outbuf = outbufRef.get();
  // An empty request leaves the buffer unallocated, yet it is still passed when withInbuf is set.
  if (!request.empty() && inbuf->Alloc(static_cast<TQULONG>(request.size())) == TQ_S_OK)
    std::memcpy(inbuf->GetAddress(), request.data(), request.size());
  // Bytes the command does not write keep the fill value, so a test can see how far it wrote.
  if (outSize > 0 && outbuf->Alloc(static_cast<TQULONG>(outSize)) == TQ_S_OK)
    std::memset(outbuf->GetAddress(), fill, outSize);
  if (withInbuf)
    TQSetValList(in, "inbuf", TQVT_UNKNOWN, reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(inbuf)));
  // The output buffer travels in the input list; the out list is only for what the command hands
  // back. The cast to ITQObject comes first because the list stores a plain integer, which must be
  // read back as that same pointer type.
  TQSetValList(in, "outbuf", TQVT_UNKNOWN, reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(outbuf)));
  TQSetValListInt(in, kindKey, static_cast<TQLONG>(cmd));
  r.status = admin->Execute(0, in, out, nullptr, 0, 0, 0, ctx, nullptr);
  if (outbuf->GetAddress() != nullptr)
    r.outbuf.assign(outbuf->GetAddress(), outbuf->GetAddress() + outbuf->GetSize());
  TQUSHORT type = 0;
  std::uintptr_t value = 0;
  if (TQGetValList(out, "outbuf", &type, &value) == TQ_S_OK) {
    // Set for a value of any type, so a test can tell a wrong type from a missing entry.
    r.handedOut = true;
    r.handedType = type;
    TQComPtr<ITQBuffer> b;
    auto* o = reinterpret_cast<ITQObject*>(value);
    // The value is used as a pointer only after the type check, since other types may hold plain
    // numbers. The bytes are copied because the lists and buffers are released on return.
    if (type == TQVT_UNKNOWN && o != nullptr && o->QueryInterface(IID_ITQBuffer, b.put_void()) == TQ_S_OK && b) {
      if (b->GetAddress() != nullptr) r.handed.assign(b->GetAddress(), b->GetAddress() + b->GetSize());
    }
  }
  return r;
}

}  // namespace tqtest
