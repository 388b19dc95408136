// Requests and replies of the principal and ACL administration commands:
// an encoder of request blocks, decoders of the reply blocks, and a runner
// that sends one command to an administration object with "inbuf" and
// "outbuf" buffers.  Written byte by byte here, apart from the modules'
// own block reader and writer, so the tests check the forms independently.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tqadmin.h"
#include "tqcontext.h"
#include "tqtypes.h"

namespace tqtest {

using Bytes = std::vector<std::uint8_t>;

// Appends big-endian numbers and NUL-terminated strings.
class BlockBuilder {
 public:
  BlockBuilder& Str(const std::string& s);
  BlockBuilder& U8(std::uint32_t v);
  BlockBuilder& U16(std::uint32_t v);
  BlockBuilder& U32(std::uint32_t v);
  BlockBuilder& Raw(const Bytes& b);
  const Bytes& bytes() const { return b_; }

 private:
  Bytes b_;
};

// Principal commands.
struct PrincipalAttr {
  std::uint8_t index;
  std::uint8_t kind;  // 10 name, 20 authentication data, 30 description
  std::string text;
  std::uint32_t authIndex = 0;
};
Bytes AttributeBlockBytes(const std::vector<PrincipalAttr>& attrs);
Bytes PrincipalEnumRequest(const std::string& ldapDomain, const std::string& ldapGroup,
                           const std::string& ldapUser, const std::string& domain, const std::string& group);
Bytes PrincipalAddRequest(const std::string& domain, const std::string& group, const std::string& name,
                          std::uint32_t type, const std::vector<PrincipalAttr>& attrs);
Bytes PrincipalRemoveRequest(const std::string& domain, const std::string& group, const std::string& name);
Bytes PrincipalModifyRequest(const std::string& domain, const std::string& name,
                             const std::vector<PrincipalAttr>& attrs);

struct ListedAttr {
  std::uint8_t index;
  std::uint8_t kind;
  std::string text;
};
struct ListedPrincipal {
  std::string name;
  std::uint32_t type;
  std::vector<ListedAttr> attrs;  // store lists; LDAP lists carry none
};
// A store principal list (510): false when the bytes are not one.
bool DecodeStoreList(const Bytes& b, std::uint16_t* count, std::vector<ListedPrincipal>* out);
// An LDAP principal list (510).
bool DecodeLDAPList(const Bytes& b, std::uint16_t* count, std::vector<ListedPrincipal>* out);
// A domain list (550).
bool DecodeDomainList(const Bytes& b, std::vector<std::string>* out);

// ACL commands.
struct ACLPerm {
  std::string name;
  std::uint8_t op;  // 1 grant, 2 revoke, 3 remove
};
struct ACLRecord {
  std::string domain;
  std::string name;
  std::vector<ACLPerm> perms;
};
Bytes ACLEnumRequest(const std::string& domain, const std::string& prefix, std::uint8_t flag);
Bytes ACLGetRequest(const std::string& domain, const std::string& name);
Bytes ACLRemoveRequest(const std::string& domain, const std::string& name);
Bytes ACLAddRequest(const std::string& domain, const std::string& name, const std::vector<ACLRecord>& records);
Bytes ACLModifyRequest(const std::string& domain, const std::string& name, const std::vector<ACLRecord>& records);

struct ACLPrincipalInfo {
  std::string domain;
  std::string name;
  std::uint32_t type;
  std::vector<ACLPerm> perms;  // op 1 granted, 2 revoked
};
struct ACLListed {
  std::uint16_t index;
  std::string name;
  std::vector<ACLPrincipalInfo> principals;
};
// A GetACL reply (L, principal block); trailing bytes past L are ignored.
bool DecodeGetACL(const Bytes& b, std::vector<ACLPrincipalInfo>* out);
// An EnumACL reply; a list without principals decodes as an empty block.
bool DecodeEnumACL(const Bytes& b, std::vector<ACLListed>* out);

// One command sent through ITQAdmin::Execute with kind key `kindKey`
// ("speccmd", "gencmd", "speccmdext"), "inbuf" holding `request` exactly
// and "outbuf" of `outSize` bytes filled with `fill`.
struct AdminResult {
  TQSTATUS status = 0;
  Bytes outbuf;  // the caller's "outbuf" afterwards
  bool handedOut = false;
  std::uint16_t handedType = 0;
  Bytes handed;  // the buffer the out list names "outbuf", whole
};
AdminResult RunAdmin(ITQAdmin* admin, ITQContext* ctx, const char* kindKey, TQULONG cmd, const Bytes& request,
                     std::size_t outSize = 256, std::uint8_t fill = 0xEE, bool withInbuf = true);

}  // namespace tqtest
