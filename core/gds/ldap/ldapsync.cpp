// Loading the subtree mirror and keeping it current through a persistent
// search.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ldapcache.h"
#include "portrt.h"
#include "share/tqprint.h"
#include "tqstatus.h"
#include "tqlockguard.h"

namespace {

// Fills each backend's in-memory cache with the directory subtree below its root DN, then keeps it
// current from a thread of its own. The first load is one plain search on the server's open
// handle. The thread then runs passes, each on a private connection with a persistent search whose
// entries go to updateCache. A change that cannot be applied ends the search, and the cache is
// emptied and loaded again. In both paths an entry with hsValueType is a value, and one without it
// is a key.
char kObjectFilter[] = "(objectclass=*)";

// The first value of an attribute, or empty when the entry has none.
bool firstValue(LDAP* ld, LDAPMessage* entry, const char* attr, std::string* out) {
  // The length-counted form keeps values with embedded zero bytes whole. On a false return `out`
  // is left as it was.
  struct berval** vals = ldap_get_values_len(ld, entry, attr);
  if (vals == nullptr) return false;
  bool got = vals[0] != nullptr;
  if (got) out->assign(vals[0]->bv_val, vals[0]->bv_len);
  ldap_value_free_len(vals);
  return got;
}

// Two buffers are released in two ways here: the library's DN with ldap_memfree, the stripped copy
// with delete[]. An entry without a DN gives an empty string, which updateCache skips.
std::string entryDN(LDAP* ld, LDAPMessage* entry) {
  char* raw = ldap_get_dn(ld, entry);
  if (raw == nullptr) return {};
  char* dn = LDAPBackEnd::stripSpaces(raw);
  ldap_memfree(raw);
  std::string out(dn);
  delete[] dn;
  return out;
}

// Adds or sets a value entry's data.  A type other than "I" or "S", or an
// entry without data, is skipped (status 0).
TQSTATUS applyValue(LDAPCache* cache, LDAP* ld, LDAPMessage* entry, const std::string& dn, const std::string& kind,
                    bool set) {
  std::string data;
  if (!firstValue(ld, entry, "hsValueCIS", &data)) return TQ_S_OK;
  if (strcasecmp(kind.c_str(), "I") == 0) {
    // Numbers are stored as the four raw bytes of the integer, not as text: "42" becomes 42, and
    // text without leading digits becomes 0.
    TQULONG number = TQULONG(std::atoi(data.c_str()));
    auto* p = reinterpret_cast<const unsigned char*>(&number);
    return set ? cache->replaceValue(dn.c_str(), 4, p, 4) : cache->addValue(dn.c_str(), 4, p, 4);
  }
  auto* p = reinterpret_cast<const unsigned char*>(data.c_str());
  // The length leaves out the terminating zero, so "abc" is stored with length 3.
  TQULONG len = TQULONG(data.size());
  return set ? cache->replaceValue(dn.c_str(), 1, p, len) : cache->addValue(dn.c_str(), 1, p, len);
}

// Callers test this before applyValue, which takes any kind other than "I" for a string. Case does
// not matter, so "i" passes too.
bool knownKind(const std::string& kind) {
  return strcasecmp(kind.c_str(), "I") == 0 || strcasecmp(kind.c_str(), "S") == 0;
}

}  // namespace

void LDAPBackEnd::initCache() {
  for (LDAPBackEnd* b = m_pAllBackEnds; b != nullptr; b = b->m_pNext) {
    // A backend that already has a cache is passed over, so a repeated call neither loads it again
    // nor starts a second thread for it.
    if (b->m_pCache != nullptr) continue;
    b->m_pCache = new LDAPCache(b->m_rootDN);
    b->loadCache();
    // The thread keeps the backend alive: it runs for the life of the process.
    TQComPtr<LDAPBackEnd> forThread = TQComPtr<LDAPBackEnd>::share(b);
    if (PR_CreateThread(PR_USER_THREAD, runCheckCache, b, PR_PRIORITY_NORMAL, PR_GLOBAL_THREAD,
                        PR_UNJOINABLE_THREAD, 524288) != nullptr) {
      forThread.detach();  // the thread's now
    }
  }
}

void LDAPBackEnd::runCheckCache(void* backend) {
  auto* b = static_cast<LDAPBackEnd*>(backend);
  for (;;) b->checkCache();
}

void LDAPBackEnd::loadCache() {
  LDAPServer* s = m_pServers;
  if (s == nullptr || m_pCache == nullptr) return;
  TQPrintf("Initializing LDAP cache from server %s port %d\n", s->m_host, int(s->m_port));
  // Without an open handle the load only reports the server as down, and the cache stays without
  // entries.
  if (s->m_ld == nullptr) {
    TQPrintf("Could not initialize LDAP cache from server %s port %d: %s\n", s->m_host, int(s->m_port),
             ldap_err2string(LDAP_SERVER_DOWN));
    return;
  }
  int msgid = 0;
  int rc = ldap_search_ext(s->m_ld, m_rootDN, LDAP_SCOPE_SUBTREE, kObjectFilter, nullptr, 0, nullptr, nullptr,
                           nullptr, 0, &msgid);
  if (rc != LDAP_SUCCESS) {
    TQPrintf("Could not initialize LDAP cache from server %s port %d: %s\n", s->m_host, int(s->m_port),
             ldap_err2string(rc));
    return;
  }
  bool rootSeen = false;
  for (;;) {
    LDAPMessage* result = nullptr;
    // Messages are taken one at a time, so the wait limit applies to each message and not to the
    // whole load.
    int got = ldap_result(s->m_ld, msgid, 0, s->waitLimit(), &result);
    if (got == -1 || got == 0) {
      // A timeout is no error of the handle, so its code is set here; only for -1 is the handle
      // asked. Entries added before the failure stay in the cache.
      int code = got == 0 ? LDAP_TIMEOUT : LDAP_OTHER;
      if (got == -1) ldap_get_option(s->m_ld, LDAP_OPT_RESULT_CODE, &code);
      TQPrintf("Could not initialize LDAP cache from server %s port %d: %s\n", s->m_host, int(s->m_port),
               ldap_err2string(code));
      if (result != nullptr) ldap_msgfree(result);
      // The handle stays open after a timeout, so the search still running on it has to be
      // cancelled.
      if (got == 0) ldap_abandon_ext(s->m_ld, msgid, nullptr, nullptr);
      return;
    }
    if (got == LDAP_RES_SEARCH_ENTRY) {
      for (LDAPMessage* e = ldap_first_entry(s->m_ld, result); e != nullptr; e = ldap_next_entry(s->m_ld, e)) {
        std::string dn = entryDN(s->m_ld, e);
        std::string kind;
        if (!firstValue(s->m_ld, e, "hsValueType", &kind)) {
          // A subtree search also returns its base. The first entry without a type is taken for
          // that root, which the cache was constructed with, and is not added as a key.
          if (!rootSeen) {
            rootSeen = true;
          } else {
            m_pCache->addKey(dn.c_str());
          }
          continue;
        }
        if (knownKind(kind)) applyValue(m_pCache, s->m_ld, e, dn, kind, false);
      }
      ldap_msgfree(result);
      continue;
    }
    if (got == LDAP_RES_SEARCH_RESULT) {
      int code = 0;
      // The last argument, 1, makes the call free `result`, so this branch must not free it again.
      int prc = ldap_parse_result(s->m_ld, result, &code, nullptr, nullptr, nullptr, nullptr, 1);
      if (prc != LDAP_SUCCESS) {
        TQPrintf("ldap_parse_result: %s\n", ldap_err2string(prc));
      } else if (code != LDAP_SUCCESS) {
        TQPrintf("ldap_search_ext: %s\n", ldap_err2string(code));
      } else {
        TQPrintf("LDAP cache initialization completed successfully.\n");
      }
      return;
    }
    ldap_msgfree(result);
  }
}

// Returns 0 when the message is dealt with, or the first failing status, which makes checkCache
// reload everything. Skipped entries do not count as failures.
int LDAPBackEnd::updateCache(LDAP* ld, LDAPMessage* res) {
  for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
    LDAPControl** ctrls = nullptr;
    if (ldap_get_entry_controls(ld, e, &ctrls) != LDAP_SUCCESS) continue;
    std::string writer;
    if (!firstValue(ld, e, "hsValueDescription", &writer)) {
      TQPrintf("updateCache: received incomplete entry - ignoring\n");
      ldap_controls_free(ctrls);
      continue;
    }
    // The description names the writer. Changes carrying this backend's own identifier are not
    // applied from here; with no identifier set, none are skipped.
    if (m_identifier != nullptr && writer == m_identifier) {
      ldap_controls_free(ctrls);
      continue;
    }
    int change = 0;
    int prc = tqldap_parse_entrychange_control(ctrls, &change);
    ldap_controls_free(ctrls);
    if (prc != LDAP_SUCCESS) continue;
    std::string dn = entryDN(ld, e);
    if (dn.empty()) continue;

    TQSTATUS st = TQ_S_OK;
    std::string kind;
    if (!firstValue(ld, e, "hsValueType", &kind)) {
      // Change 1 is an add, 2 a delete and 4 a modification. A modified key entry needs no step,
      // since only its DN is passed to the cache.
      if (change == 1) st = m_pCache->addKey(dn.c_str());
      if (change == 2) st = m_pCache->deleteKey(dn.c_str());
    } else if (knownKind(kind)) {
      if (change == 1) {
        st = applyValue(m_pCache, ld, e, dn, kind, false);
      } else if (change == 2) {
        st = m_pCache->deleteValue(dn.c_str());
      } else if (change == 4) {
        st = applyValue(m_pCache, ld, e, dn, kind, true);
        // Only a missing key makes a modification fail.
        if (st != TQ_S_OK && m_pCache->hasKey(tqldap_dn_parent(dn.c_str()))) st = TQ_S_OK;
      }
    }
    if (st != TQ_S_OK) return int(st);
  }
  return 0;
}

void LDAPBackEnd::checkCache() {
  LDAPServer* s = m_pServers;
  if (s == nullptr || m_pCache == nullptr) {
    LDAPEnv::pause(10);
    return;
  }
  LDAP* ld = ldap_init(s->m_host, s->m_port);
  if (ld == nullptr) {
    TQPrintf("Cache thread could not initialize LDAP handle for server on %s port %d\n", s->m_host,
             int(s->m_port));
    return;
  }
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_RESTART, LDAP_OPT_ON);

  LDAPControl* control = nullptr;
  // The mask 15 is 1+2+4+8: add, delete, modify and rename. Only changes are asked for, not
  // existing entries, and each is to carry the entry change control that updateCache reads.
  int rc = tqldap_create_persistentsearch_control(15, 1, 1, 1, &control);
  if (rc != LDAP_SUCCESS) {
    TQPrintf("Could not create persistent search control: %s\n", ldap_err2string(rc));
    ldap_unbind_s(ld);
    return;
  }
  LDAPControl* serverctrls[] = {control, nullptr};
  // A broken connection cannot be bound again on the same handle with this
  // library, so every failure to bind or to keep the search going ends the
  // pass after the pause; the next pass starts with a new handle.
  auto endPass = [&] {
    ldap_control_free(control);
    ldap_unbind_s(ld);
  };
  rc = ldap_simple_bind_s(ld, s->m_user, s->m_password);
  if (rc != LDAP_SUCCESS) {
    int code = tqldap_code(rc);
    if (code == TQLDAP_SERVER_DOWN || code == TQLDAP_CONNECT_ERROR) {
      TQPrintf("Could not connect to LDAP server on %s port %d...retrying\n", s->m_host, int(s->m_port));
    } else {
      TQPrintf("Could not connect to LDAP server on %s port %d: %s...retrying\n", s->m_host, int(s->m_port),
               ldap_err2string(rc));
    }
    // runCheckCache starts the next pass at once, so this pause is what spaces the retries.
    LDAPEnv::pause(10);
    endPass();
    return;
  }
  int msgid = 0;
  rc = ldap_search_ext(ld, m_rootDN, LDAP_SCOPE_SUBTREE, kObjectFilter, nullptr, 0, serverctrls, nullptr, nullptr,
                       0, &msgid);
  if (rc != LDAP_SUCCESS) {
    TQPrintf("Persistent search failed: %s...retrying\n", ldap_err2string(rc));
    LDAPEnv::pause(10);
    endPass();
    return;
  }
  // Apply changes until one cannot be applied or the connection breaks.
  for (;;) {
    LDAPMessage* result = nullptr;
    // No time limit is given, so the thread sleeps here until the server reports something.
    int got = ldap_result(ld, msgid, 0, nullptr, &result);
    if (got == LDAP_RES_SEARCH_ENTRY) {
      int st = updateCache(ld, result);
      ldap_msgfree(result);
      if (st == 0) continue;
      break;  // reload
    }
    if (got == -1) {
      int code = LDAP_OTHER;
      ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
      TQPrintf("ldap_result failed: %s...retrying\n", ldap_err2string(code));
      LDAPEnv::pause(10);
      if (result != nullptr) ldap_msgfree(result);
      code = tqldap_code(code);
      // Only a lost connection ends the pass; after other errors the loop waits on the same search
      // again.
      if (code == TQLDAP_SERVER_DOWN || code == TQLDAP_CONNECT_ERROR) {
        endPass();
        return;
      }
      continue;
    }
    if (result != nullptr) ldap_msgfree(result);
    if (got == LDAP_RES_SEARCH_RESULT) {
      // The server ended the search: waiting on it again would never return.
      LDAPEnv::pause(10);
      endPass();
      return;
    }
  }

  // Reload: throw the mirror away and read it again from the directory.
  if (ldap_abandon_ext(ld, msgid, nullptr, nullptr) != LDAP_SUCCESS) {
    int code = LDAP_OTHER;
    ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
    TQPrintf("ldap_abandon_ext failed: %s\n", ldap_err2string(code));
  }
  {
    // The cache lock is taken before the backend lock and held over both reset and load, so a
    // thread that takes it never meets the half-filled mirror. The backend lock covers the load,
    // which uses the server's shared handle rather than this pass's own.
    TQLockGuard cacheHold(m_pCache->m_lock);
    m_pCache->reset();
    TQLockGuard backendHold(m_lock);
    loadCache();
  }
  ldap_control_free(control);
  rc = ldap_unbind_s(ld);
  if (rc != LDAP_SUCCESS) TQPrintf("ldap_unbind_s failed: %s\n", ldap_err2string(rc));
}
