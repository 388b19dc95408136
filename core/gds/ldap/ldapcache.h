// The in-memory mirror of an LDAP backend's subtree: one element per key
// entry, each holding its key's values, found by DN through a table.
#pragma once

#include <string>
#include <unordered_map>

#include "ldapbackend.h"

// Message ids of the cache (database "tqgds").
constexpr TQULONG TQGDS_MSG_CACHE_NOELEM = 0x80090012u;
constexpr TQULONG TQGDS_MSG_CACHE_BADSETTYPE = 0x80090013u;
constexpr TQULONG TQGDS_MSG_CACHE_MANYVALUES = 0x80090014u;
constexpr TQULONG TQGDS_MSG_CACHE_TYPEMISMATCH = 0x80090015u;
constexpr TQULONG TQGDS_MSG_CACHE_NOPARENT = 0x80090017u;
constexpr TQULONG TQGDS_MSG_CACHE_DUPKEY = 0x80090018u;
constexpr TQULONG TQGDS_MSG_CACHE_NOKEY = 0x80090019u;
constexpr TQULONG TQGDS_MSG_CACHE_HASCHILDREN = 0x8009001du;
constexpr TQULONG TQGDS_MSG_CACHE_NOTLINKED = 0x8009001fu;
constexpr TQULONG TQGDS_MSG_CACHE_NOVALUE = 0x8009002bu;

class TQ_EXPORT LDAPCacheElem {
 public:
  explicit LDAPCacheElem(const char* dn);
  virtual ~LDAPCacheElem();
  LDAPCacheElem(const LDAPCacheElem&) = delete;
  LDAPCacheElem& operator=(const LDAPCacheElem&) = delete;

  TQSTATUS getValue(TQLONG index, char* name, TQULONG* nameLength, TQULONG* type, unsigned char* data,
                    TQULONG* dataLength);
  TQSTATUS setValue(const char* name, TQULONG type, const unsigned char* data, TQULONG dataLength);
  TQSTATUS addValue(const char* name, TQULONG type, const unsigned char* data, TQULONG dataLength);
  TQSTATUS deleteValue(const char* name);

  struct Value {
    char* name;
    TQULONG type;
    TQULONG length;
    union {
      char* text;
      TQULONG number;
    } data;
  };

  char* m_dn;
  TQLONG m_capacity = 0;
  TQLONG m_count = 0;
  Value* m_values = nullptr;
  LDAPCacheElem* m_pNext = nullptr;
  LDAPCacheElem* m_pChild = nullptr;

 private:
  TQLONG find(const char* name) const;
};

class TQ_EXPORT LDAPCache {
 public:
  explicit LDAPCache(const char* rootDN);
  ~LDAPCache();
  LDAPCache(const LDAPCache&) = delete;
  LDAPCache& operator=(const LDAPCache&) = delete;

  void deleteSubTree(LDAPCacheElem* e);
  // Throws the whole tree away and leaves a new, empty root.
  void reset();

  TQSTATUS getValue(const char* keyDN, const char* name, TQULONG* type, unsigned char* data, TQULONG* dataLength);
  TQSTATUS enumSubKeys(const char* keyDN, TQULONG index, char* name, TQULONG* nameLength);
  TQSTATUS enumValues(const char* keyDN, TQULONG index, char* name, TQULONG* nameLength, TQULONG* type,
                      unsigned char* data, TQULONG* dataLength);
  TQSTATUS getSubKey(const char* dn, LDAPBackEnd* backend, ITQGDSKey** out);
  TQSTATUS addKey(const char* dn);
  TQSTATUS deleteKey(const char* dn);
  TQSTATUS addValue(const char* valueDN, TQULONG type, const unsigned char* data, TQULONG dataLength);
  TQSTATUS setValue(const char* valueDN, TQULONG type, const unsigned char* data, TQULONG dataLength);
  // setValue that also takes a new type: the value of the old type is
  // replaced (a change the directory already holds).
  TQSTATUS replaceValue(const char* valueDN, TQULONG type, const unsigned char* data, TQULONG dataLength);
  TQSTATUS deleteValue(const char* valueDN);

  // True when the DN has an element (for tests and the key layer).
  bool hasKey(const char* dn);

  tqmutex m_lock;

 private:
  void addRoot(const char* dn);
  LDAPCacheElem* lookup(const char* dn);
  // The element of the key a value's DN names; a missing one is logged.
  LDAPCacheElem* valueKey(const char* valueDN) TQ_REQUIRES(m_lock);
  void enter(LDAPCacheElem* e);
  void forget(LDAPCacheElem* e);

  LDAPCacheElem* m_pRoot = nullptr;
  std::unordered_map<std::string, LDAPCacheElem*> m_table;  // lower-case DN
};

// The parts of a DN: "cn=<name>,<parent>".
TQ_EXPORT std::string tqldap_dn_name(const char* dn);
TQ_EXPORT const char* tqldap_dn_parent(const char* dn);  // null when there is none
