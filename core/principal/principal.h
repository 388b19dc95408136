// The principal module's classes: the module and its store reader, the
// principal objects with their marshalled form, the users and groups held in
// the store or in an LDAP directory, and the per-thread principal manager.
#pragma once

#include <string>
#include <vector>

#include "tqadmin.h"
#include "tqassoc.h"
#include "tqbuffer.h"
#include "tqcontext.h"
#include "tqeventlog.h"
#include "tqgds.h"
#include "tqhash.h"
#include "tqmarshalimpl.h"
#include "platform/commonrt/tqlist.h"
#include "tqmodbase.h"
#include "tqmodlib.h"
#include "tqmsg.h"
#include "tqmutex.h"
#include "tqnls.h"
#include "tqobject.h"
#include "tqsecurity.h"

class PrincipalModule;
class TQLDAPConn;
class TQLDAPMgr;
class LDAPBackEnd;

// Message ids of the module (facility 0x2e, database "tqprincipal").
constexpr TQULONG TQPRINC_MSG_NOLDAP = 0x802e0064u;      // no LDAP manager or connection
constexpr TQULONG TQPRINC_MSG_REPOSITORY = 0x802e0065u;  // repository value above 1
constexpr TQULONG TQPRINC_MSG_NOROOT = 0x802e0066u;      // no root group for a domain
constexpr TQULONG TQPRINC_MSG_NOCONN = 0x802e00c9u;      // no directory connection; "anonymous", domain
constexpr TQULONG TQPRINC_MSG_ATTR = 0x802e00fau;        // attribute lookup failed; attribute
constexpr TQULONG TQPRINC_MSG_BIND = 0x802e00fbu;        // bind refused; user, domain
constexpr TQULONG TQPRINC_MSG_NOMGR = 0x802e0190u;       // principal manager not made; "ITQPrincipalMgr"

// The marshalled form.
constexpr TQULONG TQPRINCIPAL_MAGIC = 0x11ABCABCu;
constexpr TQULONG TQPRINCIPAL_VERSION = 0x00010000u;

// The longest domain or principal name that may name a store key.
constexpr std::size_t TQPRINCIPAL_MAXNAME = 255;

// The default domain.
inline constexpr const char TQPRINCIPAL_DEFAULT_DOMAIN[] = "DB0";

// True for a name that may be one level of a store path: not null, not
// longer than 255 characters, without '\'.  An empty name passes.
bool TQPrincipalNameOk(const char* name);

// Whether two names (domains, users, groups, directory attribute types)
// are the same without regard to ASCII letter case, whatever the process's
// locale: a locale's own folding (a Turkish one keeps 'I' apart from 'i')
// must not change who belongs where.  Bytes outside ASCII compare as they
// are.  False when either is null.
bool TQPrincipalSameName(const char* a, const char* b);

// True for association names that are never written to or read from a
// principal's store key: the settings that a principal's or a domain's key
// holds ("Type", "AuthData:...", "Repository", "Backend", in any case), and
// every name that is not plain printable ASCII without leading, trailing or
// doubled blanks.  Such associations stay in memory.
bool TQPrincipalReservedAssoc(const char* name);

// Copies text into buf (size bytes): whole when it fits with its NUL,
// otherwise cut to size-1 characters.
void TQPrincipalCopyOut(const char* text, char* buf, TQULONG size);

// ---------------------------------------------------------------------------
// Reader of store values below one of the product's keys.

enum EZGdsRoot : TQULONG { EZGDS_PRODUCT = 0, EZGDS_VERSION = 1, EZGDS_CCS0 = 2 };

class EZgds {
 public:
  EZgds(ITQContext* context, TQULONG root);
  ~EZgds();
  EZgds(const EZgds&) = delete;
  EZgds& operator=(const EZgds&) = delete;

  ITQGDSKey* GetLocalRoot();
  TQSTATUS GetLongValue(const char* keyPath, const char* valueName, TQULONG* value, char writeDefault);
  TQSTATUS GetStringValue(const char* keyPath, const char* valueName, char* buf, TQULONG* size, char writeDefault);

 private:
  TQComPtr<ITQModuleGDS> gds_;
  TQComPtr<ITQGDSKey> key_;
};

// ---------------------------------------------------------------------------
// Principal objects.

class Principal
    : public TQMarshalImpl<TQObjectImpl<TQQI_ALT, ITQPrincipal, ITQAssoc, ITQMarshal, ITQObjectClient>> {
 public:
  Principal(PrincipalModule* module, TQULONG type, ITQGDSKey* key, const char* name, const char* domain);
  ~Principal() override;

  // ITQPrincipal
  TQSTATUS GetPrincipalDomain(char* buf, TQULONG size) override;
  TQSTATUS GetPrincipalId(char* buf, TQULONG size) override;
  TQSTATUS GetPrincipalType(TQULONG* type) override;
  TQSTATUS GetPrincipalName(char* buf, TQULONG size) override;
  TQSTATUS SetPrincipalName(const char* name) override;
  // ITQAssoc
  TQSTATUS GetAssocData(const char* name, TQULONG flags, ITQObject** out) override;
  TQSTATUS GetAssocDataType(const char* name, TQULONG flags, char* type, TQULONG size) override;
  TQSTATUS SetAssocData(const char* name, const char* type, TQULONG flags, ITQObject* data) override;
  // ITQMarshal: a principal that has a name is not read over; a buffer
  // too small for the form gives 0x80240018.
  TQSTATUS Unmarshal(unsigned char* buf, TQULONG size) override;
  TQSTATUS MarshalBuffer(ITQBuffer* buf, TQULONG offset) override;
  // ITQObjectClient: binds the principal to a store key once.
  TQSTATUS SetObject(ITQObject* key) override;
  TQSTATUS GetObject(ITQObject** out) override;

  // Writes the form at buf (when not null) and adds its length to *size
  // (when not null).
  TQSTATUS Pack(unsigned char* buf, TQULONG* size) override;
  // Reads a form from the `length` bytes at buf and adds the bytes read to
  // *size (when not null).  A form that does not end within length, or
  // with a bad magic, version or type, gives 0x8024000d and leaves the
  // principal as it was.
  TQSTATUS Unpack(const unsigned char* buf, TQULONG length, TQULONG* size) override;

  const char* Name() const { return name_; }
  const char* Domain() const { return domain_; }
  ITQGDSKey* Key() const { return key_.get(); }
  PrincipalModule* Module() const { return module_.get(); }

 protected:
  TQComPtr<ITQGDSKey> key_;
  char* name_ = nullptr;
  char* domain_ = nullptr;
  TQComPtr<PrincipalModule> module_;
  TQComPtr<ITQAssoc> assoc_;
  TQULONG type_ = 0;
};

// IUnknown of the extra interfaces of a derived principal, forwarded to the
// principal's own.
#define TQ_PRINCIPAL_FORWARD_IUNKNOWN                                                                           \
  TQSTATUS QueryInterface(const GUID& iid, void** out) override { return Principal::QueryInterface(iid, out); } \
  TQULONG AddRef() override { return Principal::AddRef(); }                                                     \
  TQULONG Release() override { return Principal::Release(); }

// A user held in the store.
class PrincipalUser : public Principal, public ITQPrincipalUser, public ITQAuthenticator {
 public:
  PrincipalUser(PrincipalModule* module, ITQGDSKey* key, const char* name, const char* domain);
  TQ_PRINCIPAL_FORWARD_IUNKNOWN

  TQSTATUS GetAuthData(TQULONG index, TQULONG flags, char* buf, TQULONG size) override;
  TQSTATUS SetAuthData(TQULONG index, TQULONG flags, const char* data) override;
  TQSTATUS Authenticate(const char* domain, TQULONG flags, TQULONG mode, const char* user, unsigned char* password,
                        TQULONG length, ITQCred** cred) override;
  TQSTATUS AuthenticateContinue(TQULONG, unsigned char*, TQULONG, ITQCred*, ITQCred**) override;

 protected:
  TQSTATUS QueryExtra(const GUID& iid, void** out) override;
};

// A group held in the store; the domain's root group stands for the domain.
class PrincipalGroup : public Principal, public ITQPrincipalGroup {
 public:
  PrincipalGroup(PrincipalModule* module, ITQGDSKey* key, const char* name, const char* domain, char root);
  TQ_PRINCIPAL_FORWARD_IUNKNOWN

  TQSTATUS AddPrincipal(TQULONG flags, ITQPrincipal* principal) override;
  TQSTATUS RemovePrincipal(const char* name, TQULONG flags) override;
  TQSTATUS GetPrincipal(const char* name, TQULONG flags, ITQPrincipal** out) override;
  TQSTATUS HasPrincipal(TQULONG flags, ITQPrincipal* principal, char* result) override;
  TQSTATUS EnumPrincipals(const char* filter, TQULONG flags, TQULONG reserved, ITQEnumObject** out) override;

  bool IsRoot() const { return root_ != 0; }

 protected:
  TQSTATUS QueryExtra(const GUID& iid, void** out) override;

 private:
  char root_;
};

// A user of an LDAP-held domain.
class LDAPPrincipalUser : public Principal, public ITQPrincipalUser, public ITQAuthenticator {
 public:
  LDAPPrincipalUser(PrincipalModule* module, const char* name, const char* domain);
  TQ_PRINCIPAL_FORWARD_IUNKNOWN

  TQSTATUS GetAuthData(TQULONG index, TQULONG flags, char* buf, TQULONG size) override;
  TQSTATUS SetAuthData(TQULONG index, TQULONG flags, const char* data) override;
  TQSTATUS GetAssocData(const char* name, TQULONG flags, ITQObject** out) override;
  TQSTATUS SetAssocData(const char* name, const char* type, TQULONG flags, ITQObject* data) override;
  TQSTATUS Authenticate(const char* domain, TQULONG flags, TQULONG mode, const char* user, unsigned char* password,
                        TQULONG length, ITQCred** cred) override;
  TQSTATUS AuthenticateContinue(TQULONG, unsigned char*, TQULONG, ITQCred*, ITQCred**) override;

 protected:
  TQSTATUS QueryExtra(const GUID& iid, void** out) override;
};

// A group of an LDAP-held domain; the root group stands for the domain.
class LDAPPrincipalGroup : public Principal, public ITQPrincipalGroup {
 public:
  LDAPPrincipalGroup(PrincipalModule* module, ITQGDSKey* key, const char* name, const char* domain, char root);
  ~LDAPPrincipalGroup() override;
  TQ_PRINCIPAL_FORWARD_IUNKNOWN

  TQSTATUS AddPrincipal(TQULONG flags, ITQPrincipal* principal) override;
  TQSTATUS RemovePrincipal(const char* name, TQULONG flags) override;
  TQSTATUS GetPrincipal(const char* name, TQULONG flags, ITQPrincipal** out) override;
  TQSTATUS HasPrincipal(TQULONG flags, ITQPrincipal* principal, char* result) override;
  TQSTATUS EnumPrincipals(const char* filter, TQULONG flags, TQULONG reserved, ITQEnumObject** out) override;

  // Makes sure the group holds its domain's connection: 0, or 0x8024000d
  // after logging 0x802e00c9.
  TQSTATUS Connect();
  void Disconnect();
  TQLDAPConn* Conn() const { return conn_.get(); }
  bool IsRoot() const { return root_ != 0; }

 protected:
  TQSTATUS QueryExtra(const GUID& iid, void** out) override;

 private:
  char root_;
  TQComPtr<TQLDAPConn> conn_;  // the domain's connection, shared through the module's table
};

// ---------------------------------------------------------------------------
// Directory connections.

// One domain's view of its directory: searches through the store's LDAP
// backend of the domain, under the backend's lock.
class TQLDAPConn : public TQHashEl, public TQObjectImpl<TQQI_ALT, ITQObject> {
 public:
  TQLDAPConn(ITQContext* context, const char* key, const char* domain);
  ~TQLDAPConn() override;

  virtual TQSTATUS GetUserInfo(const char* user, const char* attribute, TQULONG*, char* buf, TQULONG* size);
  // 1 when an entry of that name exists, 0 when not, else a status.
  virtual TQSTATUS IsValidUser(const char* user);
  virtual TQSTATUS IsValidGroup(const char* group);
  virtual TQSTATUS Status();
  virtual TQSTATUS Init();
  // Binds as the user (or anonymously) on a session of its own.
  virtual TQSTATUS Login(const char* user, const unsigned char* password);
  // 0 when the user is a member of the group, else 0x8024000d (or a status).
  virtual TQSTATUS IsUserInGroup(const char* group, const char* user);
  // Appends the names found to buf (see AdminEnumLDAPPrincipalImpl); a "*"
  // for group or user lists every one.
  virtual TQSTATUS EnumPrincipals(const char* group, const char* user, TQULONG sizeLimit, ITQGrowableBuffer* buf,
                                  int* count);
  virtual TQSTATUS GetValue(const char* base, const char* filter, char** attrs, TQULONG*, char* buf,
                            TQULONG* size);

  // True for an attribute that is never read for a caller: one that holds
  // a password or another secret (built in, or named in the backend's
  // "SecretAttributes"), in any case and with any options, and every name
  // that is not a plain attribute name (numeric identifiers, "*", "+").
  bool IsSecretAttribute(const char* attribute) const;

  const char* Domain() const { return domain_; }
  const char* UserPath() const { return userPath_; }
  const char* GroupPath() const { return groupPath_; }

 private:
  // Runs a subtree search under the backend's lock and hands the result to
  // `read` while the lock is still held.  The LDAP result code.
  template <class F>
  int Search(const char* base, const std::string& filter, char** attrs, int sizeLimit, F&& read);

  char userPath_[257] = "";
  char groupPath_[257] = "";
  TQComPtr<LDAPBackEnd> backend_;
  char* domain_ = nullptr;
  TQComPtr<ITQContext> context_;
  std::vector<std::string> secrets_;  // set by Init, read-only afterwards
};

// The module's table of directory connections, one per domain.
class TQLDAPMgr : public TQHashTable {
 public:
  explicit TQLDAPMgr(ITQContext* context);
  ~TQLDAPMgr() override;

  virtual TQSTATUS CreateConn(const char* domain, const char* user, const unsigned char* password,
                              TQLDAPConn** out);
  // Checks a password by a simple bind as the user on a session of its own.
  virtual TQSTATUS Authenticate(const char* domain, const char* user, const unsigned char* password);

 private:
  TQComPtr<ITQContext> context_;
  // The table of connections (this object's base, which no mark can name):
  // CreateConn's find-or-create is the only reader and writer.
  tqmutex lock_;
};

// Builds an LDAP principal list of a domain in buf.
TQSTATUS AdminEnumLDAPPrincipalImpl(ITQModulePrincipal* module, ITQContext* ctx, const char* domain,
                                    const char* group, const char* user, ITQGrowableBuffer* buf);

// Escaping of outside text placed in LDAP filters (RFC 4515) and in DN
// attribute values (RFC 4514).
std::string TQLDAPFilterEscape(const char* value);
std::string TQLDAPDNEscape(const char* value);

// Whether a group's "uniquemember" DN names the user: its first component
// is uid=<user>, type and value compared as TQPrincipalSameName does.
bool TQLDAPMemberIs(const char* member, const char* user);

// ---------------------------------------------------------------------------
// The module.

// The module's administration object: commands 510 (list principals), 520
// (add), 530 (remove), 540 (change) and 550 (list domains), sent as
// "speccmd" with their request in "inbuf".
class PrincipalModuleAdmin : public TQAdmin {
 public:
  explicit PrincipalModuleAdmin(PrincipalModule* module);
  TQSTATUS ExecuteCmd(TQULONG cmd, TQULONG kind, ITQValList* in, ITQValList* out, ITQContext* ctx) override;

 private:
  PrincipalModule* module_;
};

// One attribute of an administration request's attribute block: kind 10
// name, 20 authentication data (with its index), 30 description.
struct TQPrincipalAttribute {
  TQBYTE kind = 0;
  const char* text = "";  // borrowed from the request
  TQULONG index = 0;
};

// An attribute block as read from a request: the attributes before the
// first one whose position or kind is wrong, the status that one gives (0
// when there is none), and the bytes read.
struct TQPrincipalAttributes {
  std::vector<TQPrincipalAttribute> attributes;
  TQSTATUS stop = 0;
  TQULONG length = 0;
};

// The administration commands, each on a request of `size` bytes; a request
// that runs past its size gives 0x8024000d before anything changes.  Each
// adds the request bytes it read to *consumed when consumed is not null.
TQSTATUS AdminEnumPrincipal(PrincipalModule* module, ITQContext* ctx, const unsigned char* request, TQULONG size,
                            ITQValList* out, TQULONG* consumed);
// The principal list of a store domain's root group (empty group) or of a
// named group, written to *list.
TQSTATUS AdminEnumPrincipalImpl(PrincipalModule* module, const char* domain, const char* group,
                                std::vector<unsigned char>* list);
TQSTATUS AdminAddPrincipal(PrincipalModule* module, ITQContext* ctx, const unsigned char* request, TQULONG size,
                           TQULONG* consumed);
TQSTATUS AdminRemovePrincipal(PrincipalModule* module, const unsigned char* request, TQULONG size,
                              TQULONG* consumed);
TQSTATUS AdminModifyPrincipal(PrincipalModule* module, const unsigned char* request, TQULONG size,
                              TQULONG* consumed);
TQSTATUS AdminEnumDomains(ITQContext* ctx, ITQValList* out);
// Applies an attribute block read before; the attributes before a failing
// one stay applied.
TQSTATUS AdminModifyPrincipalHelper(ITQPrincipal* principal, const TQPrincipalAttributes& block,
                                    TQULONG* consumed);

using PrincipalLogELC = TQClientHolder<PrincipalModule, ITQEventLogClient>;

class PrincipalModule : public TQModuleBase<TQQI_ALT, ITQModulePrincipal, ITQPrincipalFactory> {
 public:
  PrincipalModule();
  ~PrincipalModule() override;

  TQSTATUS CreatePrincipal(const char* domain, TQULONG type, TQULONG reserved, ITQPrincipal** out) override;
  TQSTATUS GetPrincipalGroup(const char* domain, ITQPrincipalGroup** out) override;
  TQSTATUS EnumPrincipalGroups(const char* domain, TQULONG flags, TQULONG reserved, ITQEnumObject** out) override;
  virtual TQSTATUS SetEventLog(ITQObject* log);
  virtual TQSTATUS GetEventLog(ITQObject** out);

  // The domain's store key, created when missing (one reference), or null.
  ITQGDSKey* GetRootKey(const char* domain);
  // 0 (store) or 1 (LDAP).
  TQULONG GetRepositoryType(const char* domain);

  // Logs a message as an error with the time-stamp prefix.
  template <class... A>
  void Log(TQULONG msgId, const A&... a) {
    TQComPtr<ITQEventLog> log(event_log_.Acquire());
    TQLogMsg(log.get(), msg_db_.get(), msgId, TQEVENT_ERROR, 1, a...);
  }

  TQLDAPMgr* LDAPMgr() const { return ldapMgr_; }

 protected:
  TQSTATUS FirstInit(ITQObject* context) override;
  TQSTATUS QueryExtra(const GUID& iid, void** out) override;

 private:
  PrincipalLogELC* sink_;
  TQLDAPMgr* ldapMgr_ = nullptr;
};

using TQCFPrincipalModule =
    TQClassFactory<PrincipalModule, TQModuleEntryStatus{TQ_E_FAIL, TQ_E_INVALIDARG, TQ_E_INVALIDARG, TQQI_ALT,
                                                        TQ_E_OUTOFMEMORY, true}>;

// Binds a principal to a store key through its ITQObjectClient face.
TQ_EXTERN_C void TQSetPrincipalKey(ITQPrincipal* principal, ITQGDSKey* key);

// ---------------------------------------------------------------------------
// The per-thread principal manager.

class TQPrincipalEl : public TQListEl {
 public:
  TQComPtr<ITQPrincipal> principal;
};

class TQPrincipalMgr : public TQObjectImpl<TQQI_STANDARD, ITQPrincipalMgr> {
 public:
  explicit TQPrincipalMgr(PrincipalModule* module);
  ~TQPrincipalMgr() override;

  TQSTATUS SetPrincipal(ITQPrincipal* principal) override;
  TQSTATUS GetPrincipal(ITQPrincipal** out) override;
  virtual TQSTATUS Initialize();
  virtual TQSTATUS GetThreadPrincipal(ITQPrincipal** out);
  virtual TQSTATUS PushThreadPrincipal(ITQPrincipal* principal);
  virtual TQSTATUS PopThreadPrincipal(ITQPrincipal** out);

  TQList* GetThreadLocal(char create);
  // Spare elements kept (at most 6).
  TQULONG SpareCount();

 private:
  void FreeElement(TQPrincipalEl* el);

  TQComPtr<PrincipalModule> module_;
  tqmutex spareLock_;
  TQList spare_ TQ_GUARDED_BY(spareLock_);
  unsigned index_ = 0;
  bool indexed_ = false;
};

constexpr TQULONG TQPRINCIPAL_MAX_SPARE = 6;

TQ_EXTERN_C void TQPrincipalDTOR(void* stack);
TQSTATUS TQPrincipalInit(PrincipalModule* module);
TQSTATUS TQPrincipalTerm();
