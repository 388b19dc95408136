// The subtree mirror of an LDAP backend and the thread that keeps it current.
#include "ldapcache.h"

#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "portrt.h"
#include "tqmsg.h"
#include "share/tqprint.h"
#include "tqstatus.h"
#include "tqlockguard.h"

namespace {

constexpr TQLONG kLogError = 4;
constexpr TQLONG kLogWarning = 2;
// The name under which a key's unnamed value is stored. getValue turns a null or empty name into
// it, and enumValues turns it back into an empty one.
const char kUnnamed[] = "hsUnnamed";

// What follows type is a run of TQ_ARG tags, each with its value, and it must end with TQ_ARG_END
// because no count is passed. Callers cast numbers to TQLONG themselves, since a variadic call
// does not convert them to the type that is read back.
void logMsg(TQULONG id, TQLONG type, ...) {
  va_list ap;
  va_start(ap, type);
  TQLogMsgELVaArg(LDAPEnv::eventLog, LDAPEnv::msgDB, id, type, 1, ap);
  va_end(ap);
}

// Adds a NUL after the n bytes, so the result can be used as a C string even when the input had no
// terminator. p may be null when n is 0. The caller frees the result with delete[].
char* copyBytes(const void* p, std::size_t n) {
  char* c = new char[n + 1];
  if (n != 0) std::memcpy(c, p, n);
  c[n] = '\0';
  return c;
}

// Gives the spelling used for the keys of m_table, so DNs that differ only in case meet in one
// entry. The cast to unsigned char is needed because tolower is undefined for the negative values
// a signed char can hold.
std::string lower(const char* s) {
  std::string out(s != nullptr ? s : "");
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The key DN of a value DN, as a new string.
std::string keyOf(const char* valueDN) {
  const char* p = tqldap_dn_parent(valueDN);
  return p != nullptr ? std::string(p) : std::string();
}

}  // namespace

// Takes what lies between the first three bytes, assumed to be "cn=", and the first comma. In
// "cn=abc,dc=x" the comma is at offset 6, so three bytes from offset 3 give "abc". Escaped commas
// are not recognised, so a name must not contain one.
std::string tqldap_dn_name(const char* dn) {
  if (dn == nullptr) return {};
  std::size_t n = std::strlen(dn);
  const char* comma = std::strchr(dn, ',');
  std::size_t end = comma != nullptr ? std::size_t(comma - dn) : n;
  if (end <= 3) return {};
  return std::string(dn + 3, end - 3);
}

// The result points into dn itself, so it lives only as long as that string and must not be freed.
const char* tqldap_dn_parent(const char* dn) {
  const char* comma = dn != nullptr ? std::strchr(dn, ',') : nullptr;
  return comma != nullptr ? comma + 1 : nullptr;
}

// ---------------------------------------------------------------------------
// LDAPCacheElem

LDAPCacheElem::LDAPCacheElem(const char* dn) : m_dn(copyBytes(dn, std::strlen(dn))) {}

// Frees only what the element itself owns. Siblings and children are left alone, so LDAPCache has
// to take the tree apart. The type is checked because a number shares the union with the text
// pointer.
LDAPCacheElem::~LDAPCacheElem() {
  for (TQLONG i = 0; i < m_count; ++i) {
    delete[] m_values[i].name;
    if (m_values[i].type == TQGDS_TYPE_STRING) delete[] m_values[i].data.text;
  }
  delete[] m_values;
  delete[] m_dn;
}

// The first match wins, and case is ignored. An element without values has a count of 0, so the
// null array is not touched.
TQLONG LDAPCacheElem::find(const char* name) const {
  for (TQLONG i = 0; i < m_count; ++i) {
    if (strcasecmp(m_values[i].name, name) == 0) return i;
  }
  return -1;
}

// Picks the value by position, or by name when index is -1. *dataLength is the buffer size on
// entry and the value's length on success; with a null data only the length is returned. The type
// is filled in even when the buffer turns out too small.
TQSTATUS LDAPCacheElem::getValue(TQLONG index, char* name, TQULONG* nameLength, TQULONG* type, unsigned char* data,
                                 TQULONG* dataLength) {
  if (m_values == nullptr) return TQ_E_FAIL;
  TQLONG i = index;
  if (index == -1) {
    i = name != nullptr ? find(name) : -1;
    if (i < 0) return TQ_E_FAIL;
  } else if (index < 0 || index >= m_count) {
    return TQ_E_FAIL;
  }
  const Value& v = m_values[i];
  TQSTATUS st = TQ_S_OK;
  if (nameLength != nullptr) {
    *nameLength = TQULONG(std::strlen(v.name));
    // With index -1 the name is the search key and is not written to, which is what lets
    // LDAPCache::getValue cast away its const. Otherwise the whole name is copied without a size
    // check, so the caller must provide the room; enumValues refuses names over 255 bytes first.
    if (name != nullptr && index != -1) std::memcpy(name, v.name, *nameLength + 1);
  }
  if (dataLength != nullptr) {
    if (data != nullptr) {
      if (v.type == TQGDS_TYPE_DWORD) {
        if (*dataLength < 4) {
          st = TQ_E_BUFTOOSMALL;
        } else {
          std::memcpy(data, &v.data.number, 4);
          *dataLength = 4;
        }
      } else if (*dataLength < v.length) {
        // For a stored "abc" of length 3, a buffer of 2 gets "ab" and the error, with *dataLength
        // still 2. A buffer of 3 gets the text without a NUL, and one of 4 or more gets the NUL
        // too; both then report 3.
        std::memcpy(data, v.data.text, *dataLength);
        st = TQ_E_BUFTOOSMALL;
      } else {
        // The text and, when the buffer has room for it, its NUL.
        std::size_t n = *dataLength > v.length ? v.length + 1 : v.length;
        std::memcpy(data, v.data.text, n);
        *dataLength = v.length;
      }
    } else {
      *dataLength = v.length;
    }
  }
  if (type != nullptr) *type = v.type;
  return st;
}

// Appends without checking whether the name is already there; setValue makes that check before it
// calls here. Name and data are copied, so the caller keeps its buffers.
TQSTATUS LDAPCacheElem::addValue(const char* name, TQULONG type, const unsigned char* data, TQULONG dataLength) {
  if (name == nullptr) return TQ_E_FAIL;
  if (type != TQGDS_TYPE_STRING && type != TQGDS_TYPE_DWORD) {
    // The -1 fills the place where setValue logs the type already stored, because a new value has
    // none.
    logMsg(TQGDS_MSG_CACHE_TYPEMISMATCH, kLogError, TQ_ARG_STRING, name, TQ_ARG_LONG, TQLONG(-1), TQ_ARG_LONG,
           TQLONG(type), TQ_ARG_END);
    return TQ_E_FAIL;
  }
  if (data == nullptr && (type == TQGDS_TYPE_DWORD || dataLength != 0)) return TQ_E_FAIL;
  if (m_values == nullptr) {
    m_capacity = 8;
    m_values = new Value[m_capacity]{};
  } else if (m_count == m_capacity) {
    TQLONG cap = m_capacity * 2;
    // The capacity doubles from 8 up to 512 in silence. The 513th value takes it to 1024 and logs
    // the warning, but growth goes on all the same.
    if (cap > 512) {
      logMsg(TQGDS_MSG_CACHE_MANYVALUES, kLogWarning, TQ_ARG_LONG, TQLONG(512), TQ_ARG_END);
    }
    Value* grown = new Value[cap]{};
    // The copy hands the name and text pointers over to the new array, so only the old array is
    // freed and not the strings.
    std::memcpy(grown, m_values, sizeof(Value) * std::size_t(m_count));
    delete[] m_values;
    m_values = grown;
    m_capacity = cap;
  }
  Value& v = m_values[m_count];
  v.name = copyBytes(name, std::strlen(name));
  v.type = type;
  if (type == TQGDS_TYPE_STRING) {
    v.length = dataLength;
    v.data.text = copyBytes(data, dataLength);
  } else {
    v.length = 4;
    std::memcpy(&v.data.number, data, 4);
  }
  ++m_count;
  return TQ_S_OK;
}

// Adds the value when the name is missing. An existing value keeps its type, and a different one
// is refused; LDAPCache::replaceValue is the way to change it.
TQSTATUS LDAPCacheElem::setValue(const char* name, TQULONG type, const unsigned char* data, TQULONG dataLength) {
  if (name == nullptr) return TQ_E_FAIL;
  TQLONG i = find(name);
  if (i < 0) return addValue(name, type, data, dataLength);
  Value& v = m_values[i];
  if (type != TQGDS_TYPE_STRING && type != TQGDS_TYPE_DWORD) {
    logMsg(TQGDS_MSG_CACHE_BADSETTYPE, kLogError, TQ_ARG_END);
    return TQ_E_FAIL;
  }
  if (type != v.type) {
    logMsg(TQGDS_MSG_CACHE_TYPEMISMATCH, kLogError, TQ_ARG_STRING, v.name, TQ_ARG_LONG, TQLONG(v.type),
           TQ_ARG_LONG, TQLONG(type), TQ_ARG_END);
    return TQ_E_FAIL;
  }
  if (data == nullptr && (type == TQGDS_TYPE_DWORD || dataLength != 0)) return TQ_E_FAIL;
  if (type == TQGDS_TYPE_DWORD) {
    std::memcpy(&v.data.number, data, 4);
    v.length = 4;
  } else {
    // The new copy is made before the old text is freed, so data may even point into the old text.
    char* text = copyBytes(data, dataLength);
    delete[] v.data.text;
    v.data.text = text;
    v.length = dataLength;
  }
  return TQ_S_OK;
}

TQSTATUS LDAPCacheElem::deleteValue(const char* name) {
  if (m_values == nullptr) return TQ_E_FAIL;
  TQLONG i = name != nullptr ? find(name) : -1;
  if (i < 0) {
    logMsg(TQGDS_MSG_CACHE_NOVALUE, kLogError, TQ_ARG_STRING, name != nullptr ? name : "", TQ_ARG_STRING, m_dn,
           TQ_ARG_END);
    return TQ_E_FAIL;
  }
  delete[] m_values[i].name;
  if (m_values[i].type == TQGDS_TYPE_STRING) delete[] m_values[i].data.text;
  // Closing the gap keeps the order but moves later values down: after index 1 of four is deleted,
  // the old 2 and 3 are found at 1 and 2. A caller that deletes while enumerating must allow for
  // this.
  for (TQLONG j = i; j + 1 < m_count; ++j) m_values[j] = m_values[j + 1];
  --m_count;
  // The vacated slot still holds pointers that were freed or now belong to the slot before it, so
  // it is cleared to leave each string with one owner.
  m_values[m_count] = Value{};
  // Returns the element to its initial state, from which addValue starts again with eight slots.
  if (m_count == 0) {
    delete[] m_values;
    m_values = nullptr;
    m_capacity = 0;
  }
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// LDAPCache

LDAPCache::LDAPCache(const char* rootDN) { addRoot(rootDN != nullptr ? rootDN : ""); }

// The root goes last because the links to the rest start there. It is removed without the lock, so
// no other thread may still be using the cache.
LDAPCache::~LDAPCache() {
  if (m_pRoot->m_pChild != nullptr) deleteSubTree(m_pRoot->m_pChild);
  if (m_pRoot->m_pNext != nullptr) deleteSubTree(m_pRoot->m_pNext);
  forget(m_pRoot);
  delete m_pRoot;
}

void LDAPCache::addRoot(const char* dn) {
  m_pRoot = new LDAPCacheElem(dn);
  enter(m_pRoot);
}

void LDAPCache::enter(LDAPCacheElem* e) { m_table[lower(e->m_dn)] = e; }

// Checks that the table entry points to this very element, so that dropping one element cannot
// unregister another with the same DN.
void LDAPCache::forget(LDAPCacheElem* e) {
  auto it = m_table.find(lower(e->m_dn));
  if (it != m_table.end() && it->second == e) m_table.erase(it);
}

LDAPCacheElem* LDAPCache::lookup(const char* dn) {
  if (dn == nullptr) return nullptr;
  auto it = m_table.find(lower(dn));
  return it != m_table.end() ? it->second : nullptr;
}

LDAPCacheElem* LDAPCache::valueKey(const char* valueDN) {
  const std::string key = keyOf(valueDN);
  LDAPCacheElem* e = lookup(key.c_str());
  if (e == nullptr) logMsg(TQGDS_MSG_CACHE_NOKEY, kLogError, TQ_ARG_STRING, key.c_str(), TQ_ARG_END);
  return e;
}

void LDAPCache::deleteSubTree(LDAPCacheElem* e) {
  // The lock is taken again at each level, and reset calls this while holding it, so the mutex has
  // to allow its holder to take it again. The siblings after e are deleted as well. The pointer
  // that led to e is not cleared, so its owner must be discarded afterwards.
  TQLockGuard hold(m_lock);
  // Walk the sibling chain iteratively; recurse only into children.
  while (e != nullptr) {
    if (e->m_pChild != nullptr) deleteSubTree(e->m_pChild);
    LDAPCacheElem* next = e->m_pNext;
    forget(e);
    delete e;
    e = next;
  }
}

void LDAPCache::reset() {
  TQLockGuard hold(m_lock);
  // The DN is copied first because the root that owns it is about to be deleted. The lock is held
  // until the new root is entered, so other callers find either the old tree or the empty one.
  std::string dn = m_pRoot->m_dn;
  if (m_pRoot->m_pChild != nullptr) deleteSubTree(m_pRoot->m_pChild);
  if (m_pRoot->m_pNext != nullptr) deleteSubTree(m_pRoot->m_pNext);
  forget(m_pRoot);
  delete m_pRoot;
  m_table.clear();
  addRoot(dn.c_str());
}

bool LDAPCache::hasKey(const char* dn) {
  TQLockGuard hold(m_lock);
  return lookup(dn) != nullptr;
}

TQSTATUS LDAPCache::getValue(const char* keyDN, const char* name, TQULONG* type, unsigned char* data,
                             TQULONG* dataLength) {
  TQLockGuard hold(m_lock);
  LDAPCacheElem* e = lookup(keyDN);
  if (e == nullptr) return TQ_E_FAIL;
  char* n = const_cast<char*>(name == nullptr || *name == '\0' ? kUnnamed : name);
  return e->getValue(-1, n, nullptr, type, data, dataLength);
}

TQSTATUS LDAPCache::enumSubKeys(const char* keyDN, TQULONG index, char* name, TQULONG* nameLength) {
  if (nameLength == nullptr) return TQ_E_FAIL;
  TQLockGuard hold(m_lock);
  LDAPCacheElem* e = lookup(keyDN);
  if (e == nullptr) return TQ_E_FAIL;
  LDAPCacheElem* c = e->m_pChild;
  // Each call walks from the first child again, so the index follows the order in which addKey
  // appended the keys.
  for (TQULONG i = 0; c != nullptr && i < index; ++i) c = c->m_pNext;
  if (c == nullptr) return TQ_E_FAIL;
  std::string n = tqldap_dn_name(c->m_dn);
  // The size must cover the NUL, but the length returned does not count it: a five-letter name
  // needs 6 and reports 5. This holds even when name is null.
  if (*nameLength < n.size() + 1) return TQ_E_BUFTOOSMALL;
  if (name != nullptr) std::memcpy(name, n.c_str(), n.size() + 1);
  *nameLength = TQULONG(n.size());
  return TQ_S_OK;
}

TQSTATUS LDAPCache::enumValues(const char* keyDN, TQULONG index, char* name, TQULONG* nameLength, TQULONG* type,
                               unsigned char* data, TQULONG* dataLength) {
  TQLockGuard hold(m_lock);
  LDAPCacheElem* e = lookup(keyDN);
  if (e == nullptr || index >= TQULONG(e->m_count)) return TQ_E_FAIL;
  bool unnamed = strcasecmp(e->m_values[index].name, kUnnamed) == 0;
  // The name buffer holds 256 bytes, as for the store's other keys.
  if (!unnamed && std::strlen(e->m_values[index].name) > 255) return TQ_E_BUFTOOSMALL;
  TQULONG len = 0;
  TQSTATUS st = e->getValue(TQLONG(index), unnamed ? nullptr : name, &len, type, data, dataLength);
  if (unnamed) {
    if (name != nullptr) name[0] = '\0';
    len = 0;
  }
  if (nameLength != nullptr) *nameLength = len;
  return st;
}

// Makes a key object only for a DN that the mirror holds. *out is written only on success.
TQSTATUS LDAPCache::getSubKey(const char* dn, LDAPBackEnd* backend, ITQGDSKey** out) {
  if (out == nullptr) return TQ_E_POINTER;
  TQLockGuard hold(m_lock);
  if (lookup(dn) == nullptr || LDAPEnv::makeKey == nullptr) return TQ_E_FAIL;
  ITQGDSKey* key = LDAPEnv::makeKey(dn, backend);
  if (key == nullptr) return TQ_E_OUTOFMEMORY;
  *out = key;
  return TQ_S_OK;
}

// The parent must already be in the table, so keys have to be added from the top down. The new
// element goes to the end of its parent's list, which leaves the indexes of the existing subkeys
// unchanged.
TQSTATUS LDAPCache::addKey(const char* dn) {
  TQLockGuard hold(m_lock);
  LDAPCacheElem* parent = lookup(tqldap_dn_parent(dn));
  if (parent == nullptr) {
    const char* p = tqldap_dn_parent(dn);
    logMsg(TQGDS_MSG_CACHE_NOPARENT, kLogError, TQ_ARG_STRING, p != nullptr ? p : "", TQ_ARG_END);
    return TQ_E_FAIL;
  }
  if (lookup(dn) != nullptr) {
    // Already there: keep the element that is linked, so the tree and the
    // table stay one element per DN.
    logMsg(TQGDS_MSG_CACHE_DUPKEY, kLogError, TQ_ARG_END);
    return TQ_S_OK;
  }
  auto* e = new LDAPCacheElem(dn);
  LDAPCacheElem** link = &parent->m_pChild;
  while (*link != nullptr) link = &(*link)->m_pNext;
  *link = e;
  enter(e);
  return TQ_S_OK;
}

TQSTATUS LDAPCache::deleteKey(const char* dn) {
  TQLockGuard hold(m_lock);
  LDAPCacheElem* parent = lookup(tqldap_dn_parent(dn));
  // A key whose parent is not mirrored counts as already gone. The root falls under this too, as
  // its parent lies outside the tree, so it cannot be removed here.
  if (parent == nullptr) return TQ_S_OK;
  LDAPCacheElem* e = lookup(dn);
  if (e == nullptr) {
    logMsg(TQGDS_MSG_CACHE_NOELEM, kLogError, TQ_ARG_STRING, dn, TQ_ARG_STRING, "deleteKey", TQ_ARG_END);
    return TQ_E_FAIL;
  }
  if (e->m_pChild != nullptr) {
    logMsg(TQGDS_MSG_CACHE_HASCHILDREN, kLogError, TQ_ARG_STRING, dn, TQ_ARG_END);
    return TQ_E_FAIL;
  }
  LDAPCacheElem** link = &parent->m_pChild;
  while (*link != nullptr && *link != e) link = &(*link)->m_pNext;
  if (*link == nullptr) {
    logMsg(TQGDS_MSG_CACHE_NOTLINKED, kLogError, TQ_ARG_END);
    return TQ_E_FAIL;
  }
  *link = e->m_pNext;
  // Has to come before the delete, because forget reads the DN from the element.
  forget(e);
  delete e;
  return TQ_S_OK;
}

TQSTATUS LDAPCache::addValue(const char* valueDN, TQULONG type, const unsigned char* data, TQULONG dataLength) {
  TQLockGuard hold(m_lock);
  LDAPCacheElem* e = valueKey(valueDN);
  if (e == nullptr) return TQ_E_FAIL;
  return e->addValue(tqldap_dn_name(valueDN).c_str(), type, data, dataLength);
}

TQSTATUS LDAPCache::setValue(const char* valueDN, TQULONG type, const unsigned char* data, TQULONG dataLength) {
  TQLockGuard hold(m_lock);
  LDAPCacheElem* e = valueKey(valueDN);
  if (e == nullptr) return TQ_E_FAIL;
  return e->setValue(tqldap_dn_name(valueDN).c_str(), type, data, dataLength);
}

TQSTATUS LDAPCache::replaceValue(const char* valueDN, TQULONG type, const unsigned char* data,
                                 TQULONG dataLength) {
  // An unsupported type goes straight to setValue, which refuses it. Testing it before the old
  // value is deleted keeps a bad type from costing the stored data.
  if (type != TQGDS_TYPE_STRING && type != TQGDS_TYPE_DWORD) return setValue(valueDN, type, data, dataLength);
  TQLockGuard hold(m_lock);
  LDAPCacheElem* e = valueKey(valueDN);
  if (e == nullptr) return TQ_E_FAIL;
  std::string name = tqldap_dn_name(valueDN);
  TQULONG stored = 0;
  if (e->getValue(-1, name.data(), nullptr, &stored, nullptr, nullptr) == TQ_S_OK && stored != type) {
    // A new type replaces the value: its old slot goes and it is added anew.
    e->deleteValue(name.c_str());
  }
  // After a deletion the name is no longer found, so the value is appended and moves to the last
  // index. With an unchanged type it is overwritten in its slot.
  return e->setValue(name.c_str(), type, data, dataLength);
}

TQSTATUS LDAPCache::deleteValue(const char* valueDN) {
  TQLockGuard hold(m_lock);
  std::string key = keyOf(valueDN);
  LDAPCacheElem* e = lookup(key.c_str());
  if (e == nullptr) {
    logMsg(TQGDS_MSG_CACHE_NOELEM, kLogError, TQ_ARG_STRING, key.c_str(), TQ_ARG_STRING, "deleteValue",
           TQ_ARG_END);
    return TQ_E_FAIL;
  }
  return e->deleteValue(tqldap_dn_name(valueDN).c_str());
}
