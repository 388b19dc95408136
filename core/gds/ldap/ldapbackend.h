// The store's LDAP backend: directory servers, the backend that fails over
// between them, and the in-memory mirror of its subtree (ldapcache.h).
#pragma once

#define LDAP_DEPRECATED 1
#include <ldap.h>
#include <sys/time.h>

#include "tqgds.h"
#include "tqmutex.h"
#include "tqobject.h"

struct ITQEventLog;
struct ITQMsgDB;
class LDAPCache;
class LDAPBackEnd;

// LDAP result codes the backend acts on.
constexpr int TQLDAP_SUCCESS = 0;
constexpr int TQLDAP_NO_SUCH_OBJECT = 32;
constexpr int TQLDAP_ALREADY_EXISTS = 68;
constexpr int TQLDAP_SERVER_DOWN = 81;
constexpr int TQLDAP_TIMEOUT = 85;
constexpr int TQLDAP_CONNECT_ERROR = 91;

// The library reports its own client-side failures with negative codes;
// the backend and its callers use the directory codes above for them.
TQ_EXPORT int tqldap_code(int rc);

// Message ids of the backend and its cache (database "tqgds").
constexpr TQULONG TQGDS_MSG_LDAP_DOWN = 0x80090027u;
constexpr TQULONG TQGDS_MSG_LDAP_UP = 0x80090028u;
constexpr TQULONG TQGDS_MSG_LDAP_PROBE = 0x80090029u;

// Seconds a server marked down is skipped before it is probed again.
constexpr long TQLDAP_QUIET_SECONDS = 300;

// A remote backend of the store's subtree maps.  LDAPBackEnd is the only
// kind.
class TQ_EXPORT TQGDSBackEnd {
 public:
  virtual ~TQGDSBackEnd() = default;
  virtual unsigned long Release() = 0;
  virtual ITQGDSKey* getRootKey() = 0;
};

// Where the backend and its cache log, and how they pause between retries.
// The store module sets the log when it has one; without one lines go to
// standard output.
struct TQ_EXPORT LDAPEnv {
  static ITQEventLog* eventLog;
  static ITQMsgDB* msgDB;
  // Pause between connection attempts; tests replace it.
  static void (*pause)(unsigned seconds);
  // Makes the store key for a DN of a backend (tqldap_make_key).
  static ITQGDSKey* (*makeKey)(const char* dn, LDAPBackEnd* backend);
};

// One directory server of a backend.
class TQ_EXPORT LDAPServer {
 public:
  LDAPServer(const char* host, int port, const char* user, const char* password, int timeout);
  ~LDAPServer();
  LDAPServer(const LDAPServer&) = delete;
  LDAPServer& operator=(const LDAPServer&) = delete;

  int isDown();
  void markDown();
  void markUp();
  int reconnect();

  // The wait limit for ldap_result: null when no limit is configured.
  struct timeval* waitLimit() {
    return m_timeout.tv_sec != 0 ? &m_timeout : nullptr;
  }

  LDAPServer* m_pNext = nullptr;
  TQLONG m_up = 0;
  LDAP* m_ld = nullptr;
  char* m_host = nullptr;
  TQLONG m_port = 0;
  char* m_user = nullptr;
  char* m_password = nullptr;
  struct timeval m_timeout {};
  TQLONGLONG m_downSince = 0;  // wall seconds
};

class TQ_EXPORT LDAPBackEnd : public TQGDSBackEnd {
 public:
  LDAPBackEnd(const char* name, const char* root);
  ~LDAPBackEnd() override;
  LDAPBackEnd(const LDAPBackEnd&) = delete;
  LDAPBackEnd& operator=(const LDAPBackEnd&) = delete;

  unsigned long Release() override;
  ITQGDSKey* getRootKey() override { return m_pRootKey.get(); }
  virtual unsigned long AddRef();

  void addServer(LDAPServer* server);
  void addToList();
  static LDAPBackEnd* findInList(const char* name);
  static char* stripSpaces(const char* dn);

  int search(LDAP*& ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
             LDAPControl** serverctrls, LDAPControl** clientctrls, struct timeval* timeout, int sizelimit,
             LDAPMessage** res) TQ_REQUIRES(m_lock);
  int add(LDAP*& ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls, LDAPControl** clientctrls)
      TQ_REQUIRES(m_lock);
  int modify(LDAP*& ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls, LDAPControl** clientctrls)
      TQ_REQUIRES(m_lock);
  int remove(LDAP*& ld, const char* dn, LDAPControl** serverctrls, LDAPControl** clientctrls) TQ_REQUIRES(m_lock);

  // The subtree mirror and its change thread.
  static void initCache();
  static void runCheckCache(void* backend);
  void loadCache();
  void checkCache();
  int updateCache(LDAP* ld, LDAPMessage* res);

  const char* name() const { return m_name; }
  const char* rootDN() const { return m_rootDN; }
  LDAPCache* cache() const { return m_pCache; }
  LDAPServer* servers() const { return m_pServers; }
  static const char* identifier() { return m_identifier; }

  // The servers' sessions (their handles and up/down marks), which every
  // search and write uses.
  tqmutex m_lock;

 private:
  enum class Write { Add, Modify, Delete };
  int write(Write op, LDAP*& ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls,
            LDAPControl** clientctrls) TQ_REQUIRES(m_lock);

  TQBasic m_ref;
  TQComPtr<ITQGDSKey> m_pRootKey;
  char* m_name = nullptr;
  char* m_rootDN = nullptr;
  LDAPCache* m_pCache = nullptr;
  LDAPBackEnd* m_pNext = nullptr;
  LDAPServer* m_pServers = nullptr;

  static char* m_identifier;
  static LDAPBackEnd* m_pAllBackEnds;
};

// One entry of the store's subtree map; the builder of its backends is also
// used by other modules that keep data in an LDAP backend.
class TQ_EXPORT TQGDSMapElem {
 public:
  // The backend of the named configuration below
  // "SOFTWARE\...\GDS\Backends\LDAP" in the module's tree, with one reference
  // for the caller (shared with earlier callers of the same name), or null
  // after printing what is missing.
  static LDAPBackEnd* createLDAPBackEnd(ITQModuleGDS* module, const char* name);
  // The same over the store's root key.
  static LDAPBackEnd* createLDAPBackEnd(ITQGDSKey* root, const char* name);
};

// The entry-change-notification control (2.16.840.1.113730.3.4.7) and the
// persistent-search request control (2.16.840.1.113730.3.4.3).
#define TQLDAP_CONTROL_PSEARCH "2.16.840.1.113730.3.4.3"
#define TQLDAP_CONTROL_ENTRYCHANGE "2.16.840.1.113730.3.4.7"

// Decodes an entry-change-notification control value.  `prevDN` (optional)
// receives a new text freed with ldap_memfree, or null.  Returns an LDAP
// result code: 0, or LDAP_DECODING_ERROR for a malformed value.
TQ_EXPORT int tqldap_parse_entrychange_value(const struct berval* value, int* changeType, char** prevDN,
                                             long* changeNumber);
// Finds the control among `ctrls` and decodes it; LDAP_CONTROL_NOT_FOUND
// when it is missing.
TQ_EXPORT int tqldap_parse_entrychange_control(LDAPControl** ctrls, int* changeType);
// Builds a persistent-search control (freed with ldap_control_free).
TQ_EXPORT int tqldap_create_persistentsearch_control(int changeTypes, int changesOnly, int returnECs, int critical,
                                                     LDAPControl** out);
