// Store keys in an LDAP directory.  Every key and every value is one entry of
// object class hsValueItem named by cn; value entries add hsValueType ("S" or
// "I") and hsValueCIS (the data as text).  Reads go to the backend's cache
// when it has one, writes to the directory first and then to the cache.
#include "ldapkey.h"

#include <lber.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ldapcache.h"
#include "tqmodlib.h"
#include "tqmsg.h"
#include "tqlockguard.h"

namespace {

// Must stay the same as the constant in ldapcache.cpp: SetValue sends the cache a DN built from
// this one, and the cache looks up unnamed values by its own.
const char kUnnamed[] = "hsUnnamed";
const char kObjectClass[] = "hsValueItem";
// The presence of hsValueCIS is what separates values from keys in the directory, so the two
// filters split the entries below a key without overlap.
const char kKeyFilter[] = "(!(hsValueCIS=*))";
const char kValueFilter[] = "(hsValueCIS=*)";

char* copyText(const char* s) {
  std::size_t n = std::strlen(s) + 1;
  char* c = new char[n];
  std::memcpy(c, s, n);
  return c;
}

// Applied to names on the way into the directory; EnumValues does the reverse on the way out.
const char* valueName(const char* name) { return name == nullptr || name[0] == '\0' ? kUnnamed : name; }

// The log call is variadic and cannot be given an array, so the number of strings picks one of
// four calls. Strings have to be filled in from the left: a null b with a c given would count as
// two strings and pass the null as the second.
void logError(TQULONG id, const char* a, const char* b = nullptr, const char* c = nullptr,
              const char* d = nullptr) {
  const char* args[] = {a, b, c, d};
  switch ((b != nullptr) + (c != nullptr) + (d != nullptr)) {
    case 0: TQLogMsgEL(LDAPEnv::eventLog, LDAPEnv::msgDB, id, 4, 1, TQ_ARG_STRING, args[0], TQ_ARG_END); break;
    case 1:
      TQLogMsgEL(LDAPEnv::eventLog, LDAPEnv::msgDB, id, 4, 1, TQ_ARG_STRING, args[0], TQ_ARG_STRING, args[1],
                 TQ_ARG_END);
      break;
    case 2:
      TQLogMsgEL(LDAPEnv::eventLog, LDAPEnv::msgDB, id, 4, 1, TQ_ARG_STRING, args[0], TQ_ARG_STRING, args[1],
                 TQ_ARG_STRING, args[2], TQ_ARG_END);
      break;
    default:
      TQLogMsgEL(LDAPEnv::eventLog, LDAPEnv::msgDB, id, 4, 1, TQ_ARG_STRING, args[0], TQ_ARG_STRING, args[1],
                 TQ_ARG_STRING, args[2], TQ_ARG_STRING, args[3], TQ_ARG_END);
      break;
  }
}

// One search answer, freed with its scope.
struct Reply {
  LDAPMessage* res = nullptr;
  // Filled in by the backend's search and only borrowed. The destructor frees the answer but
  // leaves the connection open.
  LDAP* ld = nullptr;
  // The methods below declare the lock guard before the Reply, so the answer is freed while the
  // backend's lock is still held.
  ~Reply() {
    if (res != nullptr) ldap_msgfree(res);
  }
  LDAPMessage* entry(TQULONG index) {
    if (ld == nullptr || res == nullptr) return nullptr;
    // LDAP results can only be walked from the start, so a higher index costs more steps. An index
    // past the end gives null, which first accepts.
    LDAPMessage* e = ldap_first_entry(ld, res);
    for (TQULONG i = 0; e != nullptr && i < index; ++i) e = ldap_next_entry(ld, e);
    return e;
  }
  TQULONG count() {
    if (ld == nullptr || res == nullptr) return 0;
    int n = ldap_count_entries(ld, res);
    // The library reports an error as -1, which must not turn into a huge unsigned count.
    return n > 0 ? TQULONG(n) : 0;
  }
  // The first value of an attribute of an entry.
  bool first(LDAPMessage* e, const char* attr, std::string* out) {
    if (e == nullptr) return false;
    struct berval** vals = ldap_get_values_len(ld, e, attr);
    bool got = vals != nullptr && vals[0] != nullptr;
    // Copied by length, as the bytes need not end in a NUL. A true result with an empty string
    // means the attribute is there but empty, which differs from false.
    if (got) out->assign(vals[0]->bv_val, vals[0]->bv_len);
    if (vals != nullptr) ldap_value_free_len(vals);
    return got;
  }
};

// A list of attributes for add or modify, each with one value.
class Mods {
 public:
  // The operation applies to every attribute in the list. ldap_add pays no attention to it beyond
  // the flag for binary values, so SetValue can use one replace list for both its add and its
  // modify.
  explicit Mods(int op) : op_(op) {}
  void add(const char* attr, const std::string& value) {
    attrs_.emplace_back(attr);
    values_.push_back(value);
  }
  // The result points into this object's own strings and vectors. It is valid until the next add
  // or get and must not outlive the object.
  LDAPMod** get() {
    // Both vectors get their full size before addresses are taken, because growing them inside the
    // loop would leave the collected pointers dangling.
    mods_.assign(attrs_.size(), LDAPMod{});
    vals_.assign(attrs_.size(), {nullptr, nullptr});
    ptrs_.clear();
    for (std::size_t i = 0; i < attrs_.size(); ++i) {
      vals_[i][0] = values_[i].data();
      mods_[i].mod_op = op_;
      mods_[i].mod_type = attrs_[i].data();
      mods_[i].mod_values = vals_[i].data();
      ptrs_.push_back(&mods_[i]);
    }
    // The library finds the end of the list by this null pointer.
    ptrs_.push_back(nullptr);
    return ptrs_.data();
  }

 private:
  int op_;
  std::vector<std::string> attrs_, values_;
  std::vector<LDAPMod> mods_;
  std::vector<std::vector<char*>> vals_;
  std::vector<LDAPMod*> ptrs_;
};

// Steps common to GetValue and EnumValues: the type, then the data.
TQSTATUS deliver(const std::string* typeText, const std::string* cis, bool typeLast, TQULONG* type,
                 unsigned char* data, TQULONG* dataLength) {
  // typeLast sets when the caller learns the type. GetValue passes false and gets it even if the
  // data is missing or does not fit; EnumValues passes true and gets it only on success.
  TQULONG t;
  if (typeText == nullptr) return TQ_E_FAIL;
  if (*typeText == "I") {
    t = 4;
  } else if (*typeText == "S") {
    t = 1;
  } else {
    return TQ_E_FAIL;
  }
  if (type != nullptr && !typeLast) *type = t;
  if (cis == nullptr) return TQ_E_FAIL;
  // The size of a text counts its NUL, so "abc" needs 4 bytes. A number takes 4 whatever the
  // length of its text.
  TQULONG need = t == 4 ? 4 : TQULONG(cis->size() + 1);
  if (dataLength != nullptr) {
    TQULONG have = *dataLength;
    *dataLength = need;
    // *dataLength already holds the size needed, so the caller can retry with a larger buffer. A
    // size query with null data succeeds for a number, but for a text it returns this error when
    // the length passed in was too small.
    if (have < need && (t == 1 || data != nullptr)) return TQ_E_BUFTOOSMALL;
    if (data != nullptr) {
      if (t == 4) {
        TQLONG n = TQLONG(std::atoi(cis->c_str()));
        std::memcpy(data, &n, 4);
      } else {
        std::memcpy(data, cis->c_str(), cis->size() + 1);
      }
    }
  }
  if (type != nullptr && typeLast) *type = t;
  return TQ_S_OK;
}

// A name that can stand as the value of a cn RDN without escaping: none of
// the characters a DN gives a meaning (RFC 4514), no '=', and no space or
// '#' at the start or a space at the end.  Names with them are refused
// rather than escaped, so that every DN the keys, the cache and the change
// thread compare is spelled one way only.
bool plainRDNValue(const char* s, std::size_t n) {
  // Has to come first, because s[n - 1] below would read before the start of an empty string.
  if (n == 0) return true;
  if (s[0] == ' ' || s[0] == '#' || s[n - 1] == ' ') return false;
  for (std::size_t i = 0; i < n; ++i) {
    switch (s[i]) {
      case ',':
      case '+':
      case '"':
      case '\\':
      case '<':
      case '>':
      case ';':
      case '=': return false;
      default: break;
    }
  }
  return true;
}

// The last component of a store path.
std::string lastComponent(const char* name) {
  const char* s = std::strrchr(name, '\\');
  return s != nullptr ? std::string(s + 1) : std::string(name);
}

}  // namespace

bool tqldap_build_dn(std::string* out, const char* path, const char* parentDN) {
  // Turns a path, outermost key first, into a DN, innermost first: "\A\B" under "dc=x" becomes
  // "cn=B,cn=A,dc=x". The result is built in a local string, so a failure leaves *out empty
  // instead of half written.
  out->clear();
  if (path == nullptr || parentDN == nullptr) return false;
  if (*path == '\\') ++path;
  std::string p(path);
  std::string dn;
  std::size_t end = p.size();
  for (;;) {
    // Searches backwards for the separator before the current component. In "A\B" the first pass
    // finds it at 1 and takes "B", and the second finds none and takes "A". When end is 0, end - 1
    // would wrap round and search the whole string again, hence the test.
    std::size_t sep = end == 0 ? std::string::npos : p.rfind('\\', end - 1);
    std::size_t from = sep == std::string::npos ? 0 : sep + 1;
    if (!plainRDNValue(p.data() + from, end - from)) return false;
    dn += "cn=";
    dn.append(p, from, end - from);
    dn += ',';
    // Checked in every pass too, so an overlong path is given up early.
    if (dn.size() > TQLDAP_MAX_DN) return false;
    if (sep == std::string::npos) break;
    end = sep;
  }
  dn += parentDN;
  if (dn.size() > TQLDAP_MAX_DN) return false;
  *out = std::move(dn);
  return true;
}

// The DN is taken as it is: it is neither checked nor looked up in the directory. The caller owns
// the new key.
ITQGDSKey* tqldap_make_key(const char* dn, LDAPBackEnd* backend) {
  if (dn == nullptr) return nullptr;
  return new LDAPKey(dn, backend);
}

// Keeps its own copy of the DN. Each living key counts in the module lock, and the destructor
// gives that count back.
LDAPKey::LDAPKey(const char* dn, LDAPBackEnd* backend) : m_dn(copyText(dn)), m_pBackEnd(backend) {
  TQModuleLockInc();
}

LDAPKey::~LDAPKey() {
  delete[] m_dn;
  TQModuleLockDec();
}

// The DN is made of the value's name in front of this key's DN, and the name is checked first,
// because a comma in it would shift the point where the cache splits name from key. *out may be
// filled even when the length test fails, so only the result counts.
bool LDAPKey::valueDN(const char* name, std::string* out) const {
  const char* v = valueName(name);
  out->clear();
  if (!plainRDNValue(v, std::strlen(v))) return false;
  *out = std::string("cn=") + v + "," + m_dn;
  return out->size() <= TQLDAP_MAX_DN;
}

// An empty name stands for this key itself, so DeleteKey with "" removes the key it is called on.
// name must not be null; the callers check that.
bool LDAPKey::subkeyDN(const char* name, std::string* out) const {
  if (name[0] != '\0') return tqldap_build_dn(out, name, m_dn);
  *out = m_dn;
  return true;
}

TQSTATUS LDAPKey::GetValue(const char* name, TQULONG* type, unsigned char* data, TQULONG* dataLength) {
  // With a cache its answer is final: a value missing there is not looked up in the directory.
  if (LDAPCache* cache = m_pBackEnd->cache()) {
    return cache->getValue(m_dn, name, type, data, dataLength);
  }
  std::string dn;
  if (!valueDN(name, &dn)) return TQ_E_FAIL;
  std::string typeText, cis;
  bool hasType = false, hasCis = false;
  int rc;
  {
    TQLockGuard hold(m_pBackEnd->m_lock);
    Reply r;
    char* attrs[] = {const_cast<char*>("hsValueCIS"), const_cast<char*>("hsValueType"), nullptr};
    // The filter matters even with base scope: if the name belongs to a subkey, the search
    // succeeds without an entry and the call fails.
    rc = m_pBackEnd->search(r.ld, dn.c_str(), LDAP_SCOPE_BASE, kValueFilter, attrs, 0, nullptr, nullptr, nullptr,
                            0, &r.res);
    if (rc == TQLDAP_SUCCESS) {
      LDAPMessage* e = r.entry(0);
      if (e == nullptr) return TQ_E_FAIL;
      hasType = r.first(e, "hsValueType", &typeText);
      hasCis = r.first(e, "hsValueCIS", &cis);
    }
  }
  if (rc != TQLDAP_SUCCESS) {
    // A missing value is an ordinary result for a reader, so it is not logged.
    if (rc != TQLDAP_NO_SUCH_OBJECT) {
      logError(TQGDS_MSG_LDAP_GETVALUE, "GetValue", name != nullptr ? name : "", ldap_err2string(rc));
    }
    return TQ_E_FAIL;
  }
  return deliver(hasType ? &typeText : nullptr, hasCis ? &cis : nullptr, false, type, data, dataLength);
}

TQSTATUS LDAPKey::SetValue(const char* name, TQULONG type, const unsigned char* data, TQULONG dataLength) {
  const char* vname = valueName(name);
  std::string dn;
  if (!valueDN(name, &dn)) return TQ_E_FAIL;
  std::string text;
  // A number given in fewer than four bytes is read no further than them.
  unsigned char number[4] = {};
  if (type == 4) {
    // Missing bytes stay zero. Pointing data at the local array afterwards matters for the cache,
    // which reads four bytes for a number whatever length it is given.
    if (data != nullptr) std::memcpy(number, data, dataLength < 4 ? dataLength : 4);
    data = number;
    TQLONG n;
    std::memcpy(&n, number, 4);
    // Large enough for the longest case, "-2147483648", which takes 12 bytes with its NUL.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", int(n));
    text = buf;
  } else if (data != nullptr) {
    // Up to the NUL, never past the caller's buffer.
    const char* t = reinterpret_cast<const char*>(data);
    text.assign(t, strnlen(t, dataLength));
  }
  Mods mods(LDAP_MOD_REPLACE);
  mods.add("objectclass", kObjectClass);
  mods.add("cn", vname);
  mods.add("hsValueType", type == 4 ? "I" : "S");
  mods.add("hsValueCIS", text);
  mods.add("hsValueDescription", LDAPBackEnd::identifier());
  const char* call = "ldap_add";
  int rc;
  {
    TQLockGuard hold(m_pBackEnd->m_lock);
    LDAP* ld = nullptr;
    // Tries to create the entry first and modifies it only if it exists, which spares a lookup for
    // new values. The lock is held throughout, so no other holder of it gets between the steps.
    rc = m_pBackEnd->add(ld, dn.c_str(), mods.get(), nullptr, nullptr);
    if (rc == TQLDAP_ALREADY_EXISTS) {
      // The entry of that name may be a subkey: writing a value over it
      // would turn the key into a value and orphan its children.
      Reply r;
      char* attrs[] = {const_cast<char*>("cn"), nullptr};
      int found = m_pBackEnd->search(r.ld, dn.c_str(), LDAP_SCOPE_BASE, kKeyFilter, attrs, 0, nullptr, nullptr,
                                     nullptr, 0, &r.res);
      // Base scope with the key filter returns an entry only if the existing one has no
      // hsValueCIS, in other words if it is a key.
      if (found == TQLDAP_SUCCESS && r.count() > 0) return TQ_E_FAIL;
      ld = nullptr;
      call = "ldap_modify";
      rc = m_pBackEnd->modify(ld, dn.c_str(), mods.get(), nullptr, nullptr);
    }
  }
  if (rc != TQLDAP_SUCCESS) {
    logError(TQGDS_MSG_LDAP_WRITE, "SetValue", name != nullptr ? name : "", call, ldap_err2string(rc));
    return TQ_E_FAIL;
  }
  // The cache is called after the backend's lock has been released. The other methods of this
  // class do likewise, so none of them holds that lock while waiting for the cache's.
  if (LDAPCache* cache = m_pBackEnd->cache()) {
    // The directory took the new type: the mirror follows, or reads would
    // keep answering the old data.
    return cache->replaceValue(dn.c_str(), type, data, dataLength);
  }
  return TQ_S_OK;
}

TQSTATUS LDAPKey::EnumSubKeys(TQULONG index, char* name, TQULONG* nameLength) {
  if (LDAPCache* cache = m_pBackEnd->cache()) {
    return cache->enumSubKeys(m_dn, index, name, nameLength);
  }
  // Without a cache each call repeats the search and picks one entry from the answer. LDAP
  // promises no order of entries, so indexes are steady only while the server keeps returning them
  // in the same order.
  if (nameLength == nullptr) return TQ_E_FAIL;
  std::string cn;
  int rc;
  {
    TQLockGuard hold(m_pBackEnd->m_lock);
    Reply r;
    char* attrs[] = {const_cast<char*>("cn"), nullptr};
    rc = m_pBackEnd->search(r.ld, m_dn, LDAP_SCOPE_ONELEVEL, kKeyFilter, attrs, 0, nullptr, nullptr, nullptr, 0,
                            &r.res);
    if (rc == TQLDAP_SUCCESS) {
      if (index >= r.count()) return TQ_E_FAIL;
      if (!r.first(r.entry(index), "cn", &cn)) return TQ_E_FAIL;
    }
  }
  if (rc != TQLDAP_SUCCESS) {
    logError(TQGDS_MSG_LDAP_ENUM, "EnumSubKeys", ldap_err2string(rc));
    return TQ_E_FAIL;
  }
  // The size has to include the NUL, while the length returned leaves it out, as in the cache's
  // version.
  if (*nameLength < cn.size() + 1) return TQ_E_BUFTOOSMALL;
  if (name != nullptr) std::memcpy(name, cn.c_str(), cn.size() + 1);
  *nameLength = TQULONG(cn.size());
  return TQ_S_OK;
}

TQSTATUS LDAPKey::EnumValues(TQULONG index, char* name, TQULONG* nameLength, TQULONG* type, unsigned char* data,
                             TQULONG* dataLength) {
  if (LDAPCache* cache = m_pBackEnd->cache()) {
    return cache->enumValues(m_dn, index, name, nameLength, type, data, dataLength);
  }
  if (name == nullptr || nameLength == nullptr) return TQ_E_FAIL;
  std::string cn, typeText, cis;
  bool hasType = false, hasCis = false;
  int rc;
  {
    TQLockGuard hold(m_pBackEnd->m_lock);
    Reply r;
    char* attrs[] = {const_cast<char*>("cn"), const_cast<char*>("hsValueCIS"), const_cast<char*>("hsValueType"),
                     nullptr};
    rc = m_pBackEnd->search(r.ld, m_dn, LDAP_SCOPE_ONELEVEL, kValueFilter, attrs, 0, nullptr, nullptr, nullptr, 0,
                            &r.res);
    if (rc == TQLDAP_SUCCESS) {
      if (index >= r.count()) return TQ_E_FAIL;
      LDAPMessage* e = r.entry(index);
      if (!r.first(e, "cn", &cn)) return TQ_E_FAIL;
      hasType = r.first(e, "hsValueType", &typeText);
      hasCis = r.first(e, "hsValueCIS", &cis);
    }
  }
  if (rc != TQLDAP_SUCCESS) {
    logError(TQGDS_MSG_LDAP_ENUM, "EnumValues", ldap_err2string(rc));
    return TQ_E_FAIL;
  }
  // The unnamed value is reported with an empty name, which GetValue and SetValue map back to the
  // stored one.
  if (strcasecmp(cn.c_str(), kUnnamed) == 0) cn.clear();
  // The name buffer holds 256 bytes, as for the store's other keys.
  if (cn.size() > 255) return TQ_E_BUFTOOSMALL;
  // The name is written before the data is looked at, so the caller has it even when deliver
  // reports that the data buffer is too small. *nameLength is not read as a limit here: the buffer
  // must hold 256 bytes.
  std::memcpy(name, cn.c_str(), cn.size() + 1);
  *nameLength = TQULONG(cn.size());
  return deliver(hasType ? &typeText : nullptr, hasCis ? &cis : nullptr, true, type, data, dataLength);
}

// Opens the key if it exists and creates it otherwise, with any missing parents. className and
// options are only passed on to the recursive call and have no effect on the entry.
TQSTATUS LDAPKey::CreateSubKey(const char* name, const char* className, TQULONG options, ITQGDSKey** out) {
  if (out == nullptr) return TQ_E_FAIL;
  *out = nullptr;
  if (name == nullptr) return TQ_E_FAIL;
  std::string dn;
  if (!subkeyDN(name, &dn)) return TQ_E_FAIL;
  LDAPCache* cache = m_pBackEnd->cache();
  // A key known to the cache is opened without asking the directory.
  if (cache != nullptr && cache->hasKey(dn.c_str())) {
    *out = new LDAPKey(dn.c_str(), m_pBackEnd);
    return TQ_S_OK;
  }
  int rc;
  {
    TQLockGuard hold(m_pBackEnd->m_lock);
    Reply r;
    char* attrs[] = {const_cast<char*>("hsValueCIS"), nullptr};
    rc = m_pBackEnd->search(r.ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectclass=*)", attrs, 0, nullptr, nullptr,
                            nullptr, 0, &r.res);
    if (rc == TQLDAP_SUCCESS) {
      LDAPMessage* e = r.entry(0);
      std::string cis;
      // An entry with hsValueCIS is a value that happens to have this name, and it must not be
      // opened as a key.
      if (e == nullptr || r.first(e, "hsValueCIS", &cis)) return TQ_E_FAIL;
      *out = new LDAPKey(dn.c_str(), m_pBackEnd);
      return TQ_S_OK;
    }
  }
  Mods mods(LDAP_MOD_ADD);
  mods.add("objectclass", kObjectClass);
  // The cn has to match the first part of the DN, so for "A\B" it is "B" and not the whole path.
  mods.add("cn", lastComponent(name));
  mods.add("hsValueDescription", LDAPBackEnd::identifier());
  {
    TQLockGuard hold(m_pBackEnd->m_lock);
    LDAP* ld = nullptr;
    rc = m_pBackEnd->add(ld, dn.c_str(), mods.get(), nullptr, nullptr);
  }
  const char* sep = std::strrchr(name, '\\');
  // Recurses only if there is a component to strip: "A\B\C" leads to "A\B" and then "A", where no
  // separator is left. A separator at the very start has no parent before it.
  if (rc == TQLDAP_NO_SUCH_OBJECT && sep != nullptr && sep != name) {
    // Create the missing parents from the top down, then try once more.
    std::string parent(name, sep);
    TQComPtr<ITQGDSKey> made;
    // If the parents cannot be made, rc keeps the first answer, and the failure is logged below
    // for this level as well.
    if (CreateSubKey(parent.c_str(), className, options, made.put()) == TQ_S_OK) {
      made.reset();
      TQLockGuard hold(m_pBackEnd->m_lock);
      LDAP* ld = nullptr;
      rc = m_pBackEnd->add(ld, dn.c_str(), mods.get(), nullptr, nullptr);
    }
  }
  if (rc != TQLDAP_SUCCESS) {
    logError(TQGDS_MSG_LDAP_WRITE, "CreateSubKey", name, "ldap_add", ldap_err2string(rc));
    return TQ_E_FAIL;
  }
  *out = new LDAPKey(dn.c_str(), m_pBackEnd);
  // Done only after the directory has taken the entry. The recursion has already entered new
  // parents by then, which addKey requires.
  if (cache != nullptr) return cache->addKey(dn.c_str());
  return TQ_S_OK;
}

TQSTATUS LDAPKey::GetSubKey(const char* name, ITQGDSKey** out) {
  if (out == nullptr) return TQ_E_FAIL;
  *out = nullptr;
  // An empty name succeeds with a null *out, unlike CreateSubKey, which opens this key for it.
  // Callers must check the pointer as well as the status.
  if (name == nullptr || name[0] == '\0') return TQ_S_OK;
  std::string dn;
  if (!tqldap_build_dn(&dn, name, m_dn)) return TQ_E_FAIL;
  if (LDAPCache* cache = m_pBackEnd->cache()) {
    if (!cache->hasKey(dn.c_str())) return TQ_E_FAIL;
    *out = new LDAPKey(dn.c_str(), m_pBackEnd);
    return TQ_S_OK;
  }
  int rc;
  {
    TQLockGuard hold(m_pBackEnd->m_lock);
    Reply r;
    char* attrs[] = {const_cast<char*>("cn"), nullptr};
    rc = m_pBackEnd->search(r.ld, dn.c_str(), LDAP_SCOPE_BASE, kKeyFilter, attrs, 0, nullptr, nullptr, nullptr, 0,
                            &r.res);
  }
  if (rc != TQLDAP_SUCCESS) return TQ_E_FAIL;
  *out = new LDAPKey(dn.c_str(), m_pBackEnd);
  return TQ_S_OK;
}

// Stamps the entry with this backend's identifier, the same mark that SetValue and CreateSubKey
// write, and then removes it. If the stamp fails nothing is removed and its error is returned. The
// method takes the lock itself for both steps.
int LDAPKey::markAndRemove(const char* dn) {
  Mods mark(LDAP_MOD_REPLACE);
  mark.add("hsValueDescription", LDAPBackEnd::identifier());
  TQLockGuard hold(m_pBackEnd->m_lock);
  LDAP* ld = nullptr;
  int rc = m_pBackEnd->modify(ld, dn, mark.get(), nullptr, nullptr);
  if (rc == TQLDAP_SUCCESS) rc = m_pBackEnd->remove(ld, dn, nullptr, nullptr);
  return rc;
}

TQSTATUS LDAPKey::DeleteKey(const char* name) {
  if (name == nullptr) return TQ_E_FAIL;
  std::string dn;
  if (!subkeyDN(name, &dn)) return TQ_E_FAIL;
  LDAPCache* cache = m_pBackEnd->cache();
  if (cache != nullptr) {
    char child[256];
    TQULONG len = sizeof child;
    TQSTATUS st = cache->enumSubKeys(dn.c_str(), 0, child, &len);
    // A child whose name does not fit the buffer is still a child, so the size error counts as a
    // find.
    if (st == TQ_S_OK || st == TQ_E_BUFTOOSMALL) {
      logError(TQGDS_MSG_LDAP_HASSUBKEYS, name);
      return TQ_E_FAIL;
    }
  }
  bool hasSubKeys = false;
  std::vector<std::string> values;
  {
    // The directory is asked even if the cache showed no subkeys, since an entry may exist there
    // that the cache does not hold.
    TQLockGuard hold(m_pBackEnd->m_lock);
    char* attrs[] = {const_cast<char*>("cn"), nullptr};
    Reply keys;
    int rc = m_pBackEnd->search(keys.ld, dn.c_str(), LDAP_SCOPE_ONELEVEL, kKeyFilter, attrs, 0, nullptr, nullptr,
                                nullptr, 0, &keys.res);
    hasSubKeys = rc == TQLDAP_SUCCESS && keys.count() > 0;
    if (!hasSubKeys) {
      Reply vals;
      rc = m_pBackEnd->search(vals.ld, dn.c_str(), LDAP_SCOPE_ONELEVEL, kValueFilter, attrs, 0, nullptr, nullptr,
                              nullptr, 0, &vals.res);
      if (rc == TQLDAP_SUCCESS) {
        for (LDAPMessage* e = ldap_first_entry(vals.ld, vals.res); e != nullptr; e = ldap_next_entry(vals.ld, e)) {
          char* vdn = ldap_get_dn(vals.ld, e);
          if (vdn != nullptr) {
            // The DNs are copied out so that the answer can be freed and the lock released before
            // the entries are removed one by one.
            values.emplace_back(vdn);
            ldap_memfree(vdn);
          }
        }
      }
    }
  }
  if (hasSubKeys) {
    logError(TQGDS_MSG_LDAP_HASSUBKEYS, name);
    return TQ_E_FAIL;
  }
  int rc = TQLDAP_SUCCESS;
  // LDAP removes only entries with nothing below them, so the values go before the key. The first
  // failure ends the loop and leaves the key's own entry in place.
  for (const std::string& v : values) {
    rc = markAndRemove(v.c_str());
    if (rc != TQLDAP_SUCCESS) break;
  }
  if (rc == TQLDAP_SUCCESS) rc = markAndRemove(dn.c_str());
  if (rc == TQLDAP_SUCCESS) {
    // Dropping the key's element takes its values with it, so they need no calls of their own.
    return cache != nullptr ? cache->deleteKey(dn.c_str()) : TQ_S_OK;
  }
  // When the directory answers that the entry does not exist, the mirror is brought into line, but
  // the caller still gets a failure because nothing was deleted on its behalf.
  if (rc == TQLDAP_NO_SUCH_OBJECT && cache != nullptr) cache->deleteKey(dn.c_str());
  return TQ_E_FAIL;
}

TQSTATUS LDAPKey::DeleteValue(const char* name) {
  std::string dn;
  if (!valueDN(name, &dn)) return TQ_E_FAIL;
  LDAPCache* cache = m_pBackEnd->cache();
  int rc = markAndRemove(dn.c_str());
  if (rc != TQLDAP_SUCCESS) {
    logError(TQGDS_MSG_LDAP_DELETEVALUE, m_dn, name != nullptr ? name : "", ldap_err2string(rc));
    // The cached copy is dropped if the directory no longer has the value. After other errors it
    // stays, since the entry may still exist.
    if (rc == TQLDAP_NO_SUCH_OBJECT && cache != nullptr) cache->deleteValue(dn.c_str());
    return TQ_E_FAIL;
  }
  return cache != nullptr ? cache->deleteValue(dn.c_str()) : TQ_S_OK;
}

TQSTATUS LDAPKey::GetOptions(TQULONG* options) { return TQSetOut(options, m_options, TQ_E_INVALIDARG); }

// The options are kept in this object alone; nothing is written to the directory or the cache.
TQSTATUS LDAPKey::SetOptions(TQULONG options) {
  m_options = options;
  return TQ_S_OK;
}
