// Store keys that live in an LDAP directory below a backend's root DN.
#pragma once

#include <atomic>
#include <string>

#include "ldapbackend.h"

// Message ids of the keys (database "tqgds").
constexpr TQULONG TQGDS_MSG_LDAP_GETVALUE = 0x80090023u;
constexpr TQULONG TQGDS_MSG_LDAP_ENUM = 0x80090024u;
constexpr TQULONG TQGDS_MSG_LDAP_WRITE = 0x80090025u;
constexpr TQULONG TQGDS_MSG_LDAP_HASSUBKEYS = 0x8009001du;
constexpr TQULONG TQGDS_MSG_LDAP_DELETEVALUE = 0x8009002cu;

// The longest DN the keys build.
constexpr std::size_t TQLDAP_MAX_DN = 1023;

// The DN of a store path below `parentDN`: a leading backslash skipped, the
// components from the last to the first as "cn=<component>," and the parent
// DN after them.  False (and `out` empty) when the DN would be longer than
// TQLDAP_MAX_DN.
TQ_EXPORT bool tqldap_build_dn(std::string* out, const char* path, const char* parentDN);

class TQ_EXPORT LDAPKey : public TQObjectImpl<TQQI_STANDARD, ITQGDSKey> {
 public:
  LDAPKey(const char* dn, LDAPBackEnd* backend);
  ~LDAPKey() override;

  TQSTATUS GetValue(const char* name, TQULONG* type, unsigned char* data, TQULONG* dataLength) override;
  TQSTATUS SetValue(const char* name, TQULONG type, const unsigned char* data, TQULONG dataLength) override;
  TQSTATUS EnumSubKeys(TQULONG index, char* name, TQULONG* nameLength) override;
  TQSTATUS EnumValues(TQULONG index, char* name, TQULONG* nameLength, TQULONG* type, unsigned char* data,
                      TQULONG* dataLength) override;
  TQSTATUS CreateSubKey(const char* name, const char* className, TQULONG options, ITQGDSKey** out) override;
  TQSTATUS GetSubKey(const char* name, ITQGDSKey** out) override;
  TQSTATUS DeleteKey(const char* name) override;
  TQSTATUS DeleteValue(const char* name) override;
  TQSTATUS GetOptions(TQULONG* options) override;
  TQSTATUS SetOptions(TQULONG options) override;

  const char* dn() const { return m_dn; }

 private:
  // The DN of a value of this key, or false when too long.
  bool valueDN(const char* name, std::string* out) const;
  // The DN of the subkey `name` ("": this key's own), or false when
  // tqldap_build_dn makes none of it.
  bool subkeyDN(const char* name, std::string* out) const;
  // Replaces hsValueDescription with the writer identity, then removes the
  // entry: the directory's result.
  int markAndRemove(const char* dn);

  // Root and mount-point keys are shared by every thread.
  std::atomic<TQULONG> m_options{0};
  char* m_dn;
  LDAPBackEnd* m_pBackEnd;
};

// The key maker the backend uses for its root key and its cache.
TQ_EXPORT ITQGDSKey* tqldap_make_key(const char* dn, LDAPBackEnd* backend);
