// Directory servers and the backend that fails over between them.
#include "ldapbackend.h"

#include <lber.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ldapcache.h"
#include "ldapkey.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqmsg.h"
#include "share/tqprint.h"

// Sends directory requests to a backend's chain of servers and tracks each server's session and
// whether it is up. A search tries the servers in the order they were added, moving on when a
// connection is lost or the wait runs out, while a write uses the first server alone. There is no
// timer for recovery: isDown itself probes a server once its quiet period has passed. Backends are
// counted by reference and found by name through a static list that holds no reference of its own.
ITQEventLog* LDAPEnv::eventLog = nullptr;
ITQMsgDB* LDAPEnv::msgDB = nullptr;
ITQGDSKey* (*LDAPEnv::makeKey)(const char*, LDAPBackEnd*) = tqldap_make_key;

namespace {

void realPause(unsigned seconds) { sleep(seconds); }

char* copyText(const char* s) {
  if (s == nullptr) return nullptr;
  std::size_t n = std::strlen(s) + 1;
  char* c = new char[n];
  std::memcpy(c, s, n);
  return c;
}

void logServer(TQULONG id, const char* host, TQLONG port) {
  TQLogMsgEL(LDAPEnv::eventLog, LDAPEnv::msgDB, id, 1, 1, TQ_ARG_STRING, host, TQ_ARG_LONG, port, TQ_ARG_END);
}

// Takes raw or mapped codes, since tqldap_code leaves mapped ones unchanged. A timeout does not
// count as a lost connection; search and write handle it themselves.
bool lostConnection(int rc) {
  rc = tqldap_code(rc);
  return rc == TQLDAP_SERVER_DOWN || rc == TQLDAP_CONNECT_ERROR;
}

int lastResult(LDAP* ld) {
  int rc = LDAP_OTHER;
  if (ld == nullptr || ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc) != LDAP_OPT_SUCCESS) {
    // A handle that cannot even give its result code is treated as a lost connection, so search
    // moves on to the next server.
    return TQLDAP_SERVER_DOWN;
  }
  return tqldap_code(rc);
}

}  // namespace

void (*LDAPEnv::pause)(unsigned) = realPause;

int tqldap_code(int rc) {
  switch (rc) {
    case LDAP_SERVER_DOWN: return TQLDAP_SERVER_DOWN;
    case LDAP_TIMEOUT: return TQLDAP_TIMEOUT;
    case LDAP_CONNECT_ERROR: return TQLDAP_CONNECT_ERROR;
    default: return rc;
  }
}

// ---------------------------------------------------------------------------
// LDAPServer

LDAPServer::LDAPServer(const char* host, int port, const char* user, const char* password, int timeout)
    : m_host(copyText(host != nullptr ? host : "")),
      m_port(port),
      m_user(copyText(user)),
      m_password(copyText(password)) {
  m_timeout.tv_sec = timeout;
  m_timeout.tv_usec = 0;

  m_ld = ldap_init(m_host, port);
  // The object stays usable: m_up is 0, and a later isDown can bring the server up through
  // reconnect, which makes a new handle.
  if (m_ld == nullptr) {
    TQPrintf("Could not initialize LDAP handle for server on %s port %d\n", m_host, port);
    return;
  }
  int version = LDAP_VERSION3;
  if (ldap_set_option(m_ld, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS) {
    TQPrintf("Could not set version for server on %s port %d\n", m_host, port);
  }
  // The library reopens a handle's lost connection by itself on its next
  // request; there is no separate reconnection switch to turn on.
  ldap_set_option(m_ld, LDAP_OPT_RESTART, LDAP_OPT_ON);

  int rc = ldap_simple_bind_s(m_ld, m_user, m_password);
  // Up to seven attempts with six pauses of 10 seconds, so the constructor can block for a minute
  // or more. Refused credentials end the loop at once.
  for (int retries = 0; lostConnection(rc) && retries < 6; ++retries) {
    TQPrintf("Could not connect to LDAP server on %s port %d...retrying\n", m_host, port);
    LDAPEnv::pause(10);
    rc = ldap_simple_bind_s(m_ld, m_user, m_password);
  }
  if (rc == LDAP_SUCCESS) {
    m_up = 1;
    TQPrintf("Connected to LDAP server on %s port %d\n", m_host, port);
  } else {
    // m_downSince stays 0, so the first isDown call probes the server without waiting out a quiet
    // period.
    m_up = 0;
    TQPrintf("Could not connect to LDAP server on %s port %d as user %s: %s\n", m_host, port,
             m_user != nullptr ? m_user : "(anonymous)", ldap_err2string(rc));
  }
}

LDAPServer::~LDAPServer() {
  if (m_ld != nullptr) ldap_unbind_s(m_ld);
  if (m_password != nullptr) {
    // A plain memset just before the delete could be optimized away.
    explicit_bzero(m_password, std::strlen(m_password));
  }
  delete[] m_host;
  delete[] m_user;
  delete[] m_password;
}

// More than a query: it may bind, block and replace m_ld, so callers must read m_ld after it. A
// server marked down at second 1000 is skipped through 1299 and probed from 1300 on.
int LDAPServer::isDown() {
  if (m_up == 1) return 0;
  TQLONGLONG now = TQGetWallSeconds();
  if (now < m_downSince + TQLDAP_QUIET_SECONDS) return 1;
  logServer(TQGDS_MSG_LDAP_PROBE, m_host, m_port);
  if (reconnect() == TQLDAP_SUCCESS) {
    markUp();
    return 0;
  }
  // Restarts the quiet period from now, so a dead server costs one probe per period instead of one
  // per request.
  markDown();
  return 1;
}

void LDAPServer::markDown() {
  m_up = 0;
  m_downSince = TQGetWallSeconds();
  logServer(TQGDS_MSG_LDAP_DOWN, m_host, m_port);
}

void LDAPServer::markUp() {
  m_up = 1;
  logServer(TQGDS_MSG_LDAP_UP, m_host, m_port);
}

int LDAPServer::reconnect() {
  int rc = TQLDAP_SERVER_DOWN;
  if (m_ld != nullptr) {
    rc = tqldap_code(ldap_simple_bind_s(m_ld, m_user, m_password));
    // Any other answer, even a refused bind, shows that the connection works, so the handle is
    // kept.
    if (!lostConnection(rc)) return rc;
    // A handle whose connection broke stays broken in this library: replace
    // it and bind once more.
    ldap_unbind_s(m_ld);
    m_ld = nullptr;
  }
  m_ld = ldap_init(m_host, m_port);
  if (m_ld == nullptr) return TQLDAP_SERVER_DOWN;
  int version = LDAP_VERSION3;
  // Options belong to the handle, so a new one needs them set again before the bind.
  ldap_set_option(m_ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(m_ld, LDAP_OPT_RESTART, LDAP_OPT_ON);
  return tqldap_code(ldap_simple_bind_s(m_ld, m_user, m_password));
}

// ---------------------------------------------------------------------------
// LDAPBackEnd

char* LDAPBackEnd::m_identifier = nullptr;
LDAPBackEnd* LDAPBackEnd::m_pAllBackEnds = nullptr;

LDAPBackEnd::LDAPBackEnd(const char* name, const char* root)
    : m_name(copyText(name != nullptr ? name : "")), m_rootDN(stripSpaces(root)) {
  if (LDAPEnv::makeKey != nullptr) m_pRootKey.reset(LDAPEnv::makeKey(m_rootDN, this));
  if (m_identifier == nullptr) {
    char host[256];
    if (gethostname(host, sizeof host) != 0) host[0] = '\0';
    // gethostname need not terminate a name it had to cut. The identifier has the form
    // "host1:4242" and is built once, then shared by all backends of the process.
    host[sizeof host - 1] = '\0';
    std::string id = std::string(host) + ":" + std::to_string(getpid());
    m_identifier = copyText(id.c_str());
  }
}

LDAPBackEnd::~LDAPBackEnd() {
  // A backend that leaves early must not stay reachable through the list.
  for (LDAPBackEnd** p = &m_pAllBackEnds; *p != nullptr; p = &(*p)->m_pNext) {
    if (*p == this) {
      *p = m_pNext;
      break;
    }
  }
  // The key was made with a pointer to this backend, so it goes while the cache and servers still
  // exist.
  m_pRootKey.reset();
  delete m_pCache;
  while (m_pServers != nullptr) {
    LDAPServer* next = m_pServers->m_pNext;
    delete m_pServers;
    m_pServers = next;
  }
  delete[] m_name;
  delete[] m_rootDN;
}

unsigned long LDAPBackEnd::AddRef() { return m_ref.IncrRefCount(); }

unsigned long LDAPBackEnd::Release() {
  TQULONG n = m_ref.DecrRefCount();
  // The count is returned from the local n because the object may be gone by then.
  if (n == 0) delete this;
  return n;
}

// Takes ownership; the destructor deletes the server. It must not be in a list yet, as its link is
// reset here. Order matters, because write uses the first server added.
void LDAPBackEnd::addServer(LDAPServer* server) {
  if (server == nullptr) return;
  server->m_pNext = nullptr;
  LDAPServer** p = &m_pServers;
  while (*p != nullptr) p = &(*p)->m_pNext;
  *p = server;
}

void LDAPBackEnd::addToList() {
  LDAPBackEnd** p = &m_pAllBackEnds;
  while (*p != nullptr) {
    // Adding a backend twice must change nothing: appending it again would link the list into a
    // loop.
    if (*p == this) return;
    p = &(*p)->m_pNext;
  }
  m_pNext = nullptr;
  *p = this;
}

LDAPBackEnd* LDAPBackEnd::findInList(const char* name) {
  if (name == nullptr) return nullptr;
  for (LDAPBackEnd* b = m_pAllBackEnds; b != nullptr; b = b->m_pNext) {
    if (strcasecmp(b->m_name, name) == 0) {
      b->AddRef();  // the caller's
      return b;
    }
  }
  return nullptr;
}

// Drops blanks around each part, so "ou=a , o=b" becomes "ou=a,o=b". A null or unparsable name
// gives an empty string. The caller frees the result with delete[].
char* LDAPBackEnd::stripSpaces(const char* dn) {
  std::string out;
  char** rdns = dn != nullptr ? ldap_explode_dn(dn, 0) : nullptr;
  if (rdns != nullptr) {
    for (int i = 0; rdns[i] != nullptr; ++i) {
      const char* b = rdns[i];
      const char* e = b + std::strlen(b);
      while (b < e && *b == ' ') ++b;
      while (e > b && e[-1] == ' ') --e;
      if (i > 0) out += ',';
      out.append(b, e);
    }
    ldap_value_free(rdns);
  }
  return copyText(out.c_str());
}

// On an answer, ld is the server's own handle, lent to the caller and valid only until reconnect
// replaces it. It is left unset when no server answered.
int LDAPBackEnd::search(LDAP*& ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                        LDAPControl** serverctrls, LDAPControl** clientctrls, struct timeval* timeout,
                        int sizelimit, LDAPMessage** res) {
  if (res == nullptr) return LDAP_PARAM_ERROR;
  *res = nullptr;
  for (LDAPServer* s = m_pServers; s != nullptr; s = s->m_pNext) {
    // isDown must come first, since its probe can replace the handle or leave it null.
    if (s->isDown() || s->m_ld == nullptr) continue;
    int msgid = 0;
    int rc = ldap_search_ext(s->m_ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls, timeout,
                             sizelimit, &msgid);
    if (lostConnection(rc)) {
      s->markDown();
      continue;
    }
    // An error that is not about the connection is returned at once; another server is not asked.
    if (rc != TQLDAP_SUCCESS) return tqldap_code(rc);
    int got = ldap_result(s->m_ld, msgid, 1, s->waitLimit(), res);
    if (got == -1) {
      *res = nullptr;
      rc = lastResult(s->m_ld);
      if (lostConnection(rc)) {
        s->markDown();
        continue;
      }
      return rc;
    }
    if (got == 0 || lastResult(s->m_ld) == TQLDAP_TIMEOUT) {
      // The wait ran out: give up on this server for now.
      if (*res != nullptr) ldap_msgfree(*res);
      *res = nullptr;
      // Tells the library to drop a late answer to this request.
      ldap_abandon_ext(s->m_ld, msgid, nullptr, nullptr);
      s->markDown();
      continue;
    }
    ld = s->m_ld;
    // The 0 leaves *res for the caller to free, even when the code is an error such as 32.
    return tqldap_code(ldap_result2error(s->m_ld, *res, 0));
  }
  return TQLDAP_SERVER_DOWN;
}

// There is no failover: if the first server is down the write fails, though searches may still be
// answered by others.
int LDAPBackEnd::write(Write op, LDAP*& ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls,
                       LDAPControl** clientctrls) {
  LDAPServer* s = m_pServers;
  if (s == nullptr || s->isDown() || s->m_ld == nullptr) return TQLDAP_SERVER_DOWN;
  int msgid = 0;
  int rc;
  switch (op) {
    case Write::Add: rc = ldap_add_ext(s->m_ld, dn, mods, serverctrls, clientctrls, &msgid); break;
    case Write::Modify: rc = ldap_modify_ext(s->m_ld, dn, mods, serverctrls, clientctrls, &msgid); break;
    default: rc = ldap_delete_ext(s->m_ld, dn, serverctrls, clientctrls, &msgid); break;
  }
  rc = tqldap_code(rc);
  if (lostConnection(rc)) {
    s->markDown();
    return rc;
  }
  if (rc != TQLDAP_SUCCESS) return rc;
  LDAPMessage* result = nullptr;
  int got = ldap_result(s->m_ld, msgid, 1, s->waitLimit(), &result);
  if (got == -1) {
    rc = lastResult(s->m_ld);
    if (lostConnection(rc)) s->markDown();
    return rc;
  }
  if (got == 0 || lastResult(s->m_ld) == TQLDAP_TIMEOUT) {
    if (result != nullptr) ldap_msgfree(result);
    ldap_abandon_ext(s->m_ld, msgid, nullptr, nullptr);
    s->markDown();
    // The request had already been sent, so this code does not prove that the change was not made.
    return TQLDAP_SERVER_DOWN;
  }
  ld = s->m_ld;
  // The 1 frees the result here, as callers get only its code.
  return tqldap_code(ldap_result2error(s->m_ld, result, 1));
}

int LDAPBackEnd::add(LDAP*& ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls,
                     LDAPControl** clientctrls) {
  return write(Write::Add, ld, dn, mods, serverctrls, clientctrls);
}

int LDAPBackEnd::modify(LDAP*& ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls,
                        LDAPControl** clientctrls) {
  return write(Write::Modify, ld, dn, mods, serverctrls, clientctrls);
}

int LDAPBackEnd::remove(LDAP*& ld, const char* dn, LDAPControl** serverctrls, LDAPControl** clientctrls) {
  return write(Write::Delete, ld, dn, nullptr, serverctrls, clientctrls);
}
