// The store module of libdirsvc: the module object, its administration
// object and client holders, the exported creator, the library-wide state
// and the class table.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "gdskey.h"
#include "tqsubkeys.h"
#include "tqassert.h"
#include "tqcontext.h"
#include "tqeventlog.h"
#include "tqinstallroot.h"
#include "tqlockguard.h"
#include "tqmodbase.h"
#include "tqmodlib.h"
#include "tqplainmutex.h"
#include "tqcipher.h"
#include "share/tqprint.h"

namespace tqgds {

namespace {

// Library-wide state shared by every store module of the process.
TQMutex g_lib_mu;
ITQEventLog* m_pEventLog TQ_GUARDED_BY(g_lib_mu) = nullptr;  // one reference
ITQMsgDB* m_pMsgDB TQ_GUARDED_BY(g_lib_mu) = nullptr;        // one reference
ITQContext* pContextShared TQ_GUARDED_BY(g_lib_mu) = nullptr;
TQRWLock* TQGDS_RWLock TQ_GUARDED_BY(g_lib_mu) = nullptr;  // while a registry file store exists
TQULONG g_stores TQ_GUARDED_BY(g_lib_mu) = 0;              // registry file stores of the process
std::atomic<Map*> m_pMap{nullptr};                         // made by the first module, never destroyed
TQULONG g_modules TQ_GUARDED_BY(g_lib_mu) = 0;             // live store modules
// The store module the creator took the place of in the shared context,
// with one reference, the module that took it and that context (both only
// as identities).  It goes back when that module is started with a context
// of its own (a second bootstrap of the process), and is let go when the
// module goes or another one takes a place.
ITQObject* g_displaced TQ_GUARDED_BY(g_lib_mu) = nullptr;
const void* g_displacer TQ_GUARDED_BY(g_lib_mu) = nullptr;
const void* g_displacedFrom TQ_GUARDED_BY(g_lib_mu) = nullptr;

}  // namespace

void LogArgs(TQULONG id, TQLONG type, TQMsgArgs& args) {
  TQComPtr<ITQEventLog> log;
  TQComPtr<ITQMsgDB> db;
  {
    TQLockGuard g(g_lib_mu);
    log = TQComPtr<ITQEventLog>::share(m_pEventLog);
    db = TQComPtr<ITQMsgDB>::share(m_pMsgDB);
  }
  TQLogMsgELArgs(log.get(), db.get(), id, type, 1, args);
}

void LogOS(TQLONG type, const char* operation) {
  TQComPtr<ITQEventLog> log;
  TQComPtr<ITQMsgDB> db;
  {
    TQLockGuard g(g_lib_mu);
    log = TQComPtr<ITQEventLog>::share(m_pEventLog);
    db = TQComPtr<ITQMsgDB>::share(m_pMsgDB);
  }
  if (db) TQLogFacilityMsg(log.get(), db.get(), pOSFACILITY, type, 1, operation);
}

TQRWLock* OpenProcessLock() {
  TQLockGuard g(g_lib_mu);
  if (TQGDS_RWLock == nullptr) {
    TQGDS_RWLock = new (std::nothrow) TQRWLock();
    if (TQGDS_RWLock == nullptr) return nullptr;
  }
  ++g_stores;
  TQGDS_RWLock->AddRef();  // the caller's
  return TQGDS_RWLock;
}

void CloseProcessLock(TQRWLock* rw) {
  if (rw == nullptr) return;
  TQComPtr<TQRWLock> store(rw);  // the store's reference
  TQComPtr<TQRWLock> last;       // the library's, with the last store
  {
    TQLockGuard g(g_lib_mu);
    TQ_ASSERT(g_stores > 0);
    if (--g_stores == 0) {
      last.reset(TQGDS_RWLock);
      TQGDS_RWLock = nullptr;
    }
  }
  store.reset();
}

Map* LibraryMap() {
  Map* m = m_pMap.load();
  return m != nullptr && !m->Empty() ? m : nullptr;
}

// ---------------------------------------------------------------------------
// Subtree map

bool ReadString(ITQGDSKey* key, const char* name, std::string* out) {
  char buf[256];
  TQULONG type = 0, len = sizeof buf;
  if (key->GetValue(name, &type, reinterpret_cast<unsigned char*>(buf), &len) != TQ_S_OK || type != 1)
    return false;
  buf[sizeof buf - 1] = '\0';
  out->assign(buf, strnlen(buf, std::min<size_t>(len, sizeof buf)));
  return true;
}

Map::Map(ITQGDSKey* root) {
  std::string path = std::string(TQ_PRODUCT_ROOT_KEY) + "\\GDS\\SUBTREEMAPS";
  TQComPtr<ITQGDSKey> maps;
  if (root == nullptr || root->GetSubKey(path.c_str(), maps.put()) != TQ_S_OK || !maps) return;
  TQWalkSubKeys(maps.get(), [&](const char*, ITQGDSKey* ek) {
    Entry e;
    std::string subtree, backend, type;
    if (ReadString(ek, "SubtreeKey", &subtree) && ReadString(ek, "Backend", &backend) &&
        ReadString(ek, "Type", &type) && SameName(type, "LDAP")) {
      e.backend = TQGDSMapElem::createLDAPBackEnd(root, backend.c_str());
      if (e.backend != nullptr) {
        e.subtree = subtree;
        ITQGDSKey* broot = e.backend->getRootKey();
        if (broot == nullptr || broot->GetSubKey(subtree.c_str(), &e.remote) != TQ_S_OK) {
          e.remote = nullptr;
          Log(MSG_MAP_NO_REMOTE, TQEVENT_ERROR, subtree.c_str());
        }
      }
    }
    // Inactive entries cost nothing at lookup: keep only active ones.
    if (!e.subtree.empty()) entries_.push_back(e);
    return true;
  });
}

const Map::Entry* Map::Match(const std::string& full, std::string* rest) const {
  for (const Entry& e : entries_) {
    size_t n = e.subtree.size();
    if (n > full.size()) continue;
    if (!SameName(e.subtree, std::string(full, 0, n).c_str())) continue;
    if (full.size() == n) {
      rest->clear();
      return &e;
    }
    if (full[n] == '\\') {
      *rest = full.substr(n + 1);
      return &e;
    }
  }
  return nullptr;
}

namespace {
// The path a key operation names, joined as the local keys join it (a
// leading backslash names a full path), so that mount points match it.
std::string FullPath(const std::string& parent, const char* name) { return JoinPath(parent, name); }
}  // namespace

TQSTATUS Map::getRemoteKey(const std::string& parentPath, const char* name, ITQGDSKey** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  std::string rest;
  const Entry* e = Match(FullPath(parentPath, name), &rest);
  if (e == nullptr) return TQ_S_OK;
  if (e->remote == nullptr) return TQ_E_FAIL;
  if (rest.empty()) {
    e->remote->AddRef();  // the caller's
    *out = e->remote;
    return TQ_S_OK;
  }
  return e->remote->GetSubKey(rest.c_str(), out);
}

TQSTATUS Map::deleteRemoteKey(const std::string& parentPath, const char* name, bool* handled) {
  *handled = false;
  std::string rest;
  const Entry* e = Match(FullPath(parentPath, name), &rest);
  if (e == nullptr) return TQ_S_OK;
  *handled = true;
  if (e->remote == nullptr) return TQ_E_FAIL;
  return e->remote->DeleteKey(rest.c_str());
}

TQSTATUS Map::createRemoteKey(const std::string& parentPath, const char* name, const char* className,
                              TQULONG options, std::string* localPath, ITQGDSKey** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  localPath->clear();
  std::string full = FullPath(parentPath, name);
  std::string rest;
  const Entry* e = Match(full, &rest);
  if (e == nullptr) return TQ_S_OK;
  if (e->remote == nullptr) return TQ_E_FAIL;
  // A full-path name is created from the root.
  const std::string base = name != nullptr && name[0] == '\\' ? std::string(1, '\\') : parentPath;
  if (base.size() < e->subtree.size()) {
    size_t from = IsRootPath(base) ? 1 : base.size() + 1;
    size_t to = e->subtree.rfind('\\');
    if (to != std::string::npos && to > from) *localPath = full.substr(from, to - from);
  }
  return e->remote->CreateSubKey(rest.c_str(), className, options, out);
}

TQSTATUS Map::initCache() {
  // Starts the caches of every LDAP backend of the process, also those that
  // other modules built.
  LDAPBackEnd::initCache();
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// The module

namespace {

class TQGDSModule;

class TQGDSAdmin : public TQObjectImpl<TQQI_STANDARD, ITQGDSAdmin> {
 public:
  explicit TQGDSAdmin(ITQModuleGDS* module) : module_(TQComPtr<ITQModuleGDS>::share(module)) {}
  TQSTATUS GetRefreshTime(TQULONG* ms) override { return TQSetOut(ms, gRefreshTm.load(), TQ_E_INVALIDARG); }
  TQSTATUS SetRefreshTime(TQULONG ms) override {
    if (ms > 600000) return TQ_E_INVALIDARG;
    gRefreshTm.store(ms);
    return TQ_S_OK;
  }

 private:
  TQComPtr<ITQModuleGDS> module_;
};

class TQGDSModule : public TQModuleBase<TQQI_STANDARD, ITQModuleGDS> {
 public:
  TQGDSModule();
  ~TQGDSModule() override;

  // Beyond the count: a context the module was not started in starts it
  // again (the base's Uninit counts down and takes nothing down).
  TQSTATUS Init(ITQObject* context) override;
  TQSTATUS GetLocalRoot(ITQGDSKey** out) override;
  TQSTATUS InitCache() override;
  TQSTATUS SetEventLog(ITQObject* object) override;
  TQSTATUS GetEventLog(ITQObject** out) override;
  TQSTATUS SetThreadMod(ITQObject* object) override { return SetHeld(object, IID_ITQModuleThread, &thread_); }
  TQSTATUS GetThreadMod(ITQObject** out) override { return GetHeld(out, thread_); }
  TQSTATUS SetEventMgr(ITQObject* object) { return SetHeld(object, IID_ITQEventMgr, &event_mgr_); }
  TQSTATUS GetEventMgr(ITQObject** out) { return GetHeld(out, event_mgr_); }

  // The first steps of Init for a module made after a context was shared.
  void miniInit(ITQContext* context);
  // Gives the shared context `from` back the store module this one took the
  // place of when it was made, if this one is still there (a context that
  // had none keeps this one).
  void GiveBackPlace(ITQContext* from);

  // The store is open, or opens now (a registry file that was missing
  // for a moment is taken up again).
  bool Usable() { return db_ && db_->Usable(); }

 protected:
  TQSTATUS QueryExtra(const GUID& iid, void** out) override {
    if (elc_.Answer(iid, out) == TQ_S_OK) return TQ_S_OK;
    if (emc_.Answer(iid, out) == TQ_S_OK) return TQ_S_OK;
    return tc_.Answer(iid, out);
  }

 private:
  TQSTATUS SetHeld(ITQObject* object, const GUID& iid, TQComPtr<ITQObject>* slot);
  TQSTATUS GetHeld(ITQObject** out, const TQComPtr<ITQObject>& held);
  // Asks the context for the services still missing.
  void UseServices(ITQContext* ctx);
  bool HasEventLog();
  // Registers the module in `ctx` (null: nothing to do), takes its services
  // and message database, and opens the registry file again when it could
  // not be opened at construction.  `newContext`: `ctx` held no store module.
  void Start(ITQContext* ctx, bool newContext);

  // Opens and loads the registry file, and builds the library's subtree
  // map when none exists yet.
  void OpenFile();

  std::string path_;
  TQComPtr<DB> db_;
  TQClientHolder<TQGDSModule, ITQEventLogClient> elc_{this, &TQGDSModule::SetEventLog, &TQGDSModule::GetEventLog,
                                                      TQ_E_POINTER};
  TQComPtr<ITQObject> event_mgr_;
  TQClientHolder<TQGDSModule, ITQEventMgrClient> emc_{this, &TQGDSModule::SetEventMgr, &TQGDSModule::GetEventMgr,
                                                      TQ_E_POINTER};
  TQComPtr<ITQObject> thread_;
  TQClientHolder<TQGDSModule, ITQModuleThreadClient> tc_{this, &TQGDSModule::SetThreadMod,
                                                         &TQGDSModule::GetThreadMod, TQ_E_POINTER};
  TQComPtr<Key> root_;
};

TQGDSModule::TQGDSModule() {
  {
    TQLockGuard g(g_lib_mu);
    ++g_modules;
  }
  std::string path = std::string(TQInstallRoot()) + "/registry/reg.dat";
  if (path.size() >= 256) {
    Log(MSG_OPEN_FAILED, TQEVENT_ERROR, path.c_str());
    path.clear();
  }
  path_ = path;
  OpenFile();
}

void TQGDSModule::OpenFile() {
  db_.reset(new DB(path_));
  root_.reset(new Key(db_.get()));
  if (m_pMap.load() == nullptr && db_->IsOpen()) {
    // Built on the start-up thread, before other threads use the store.
    Map* map = new Map(root_.get());
    Map* none = nullptr;
    if (!m_pMap.compare_exchange_strong(none, map)) delete map;
  }
}

TQGDSModule::~TQGDSModule() {
  root_.reset();
  db_.reset();
  elc_.Detach();
  emc_.Detach();
  tc_.Detach();
  event_mgr_.reset();
  thread_.reset();
  TQComPtr<ITQContext> ctx;
  TQComPtr<ITQEventLog> log;
  TQComPtr<ITQMsgDB> msgdb;
  TQComPtr<ITQObject> displaced;
  {
    TQLockGuard g(g_lib_mu);
    TQ_ASSERT(g_modules > 0);
    if (--g_modules == 0) {
      // The library's log and database go with its last module, so that
      // nothing is left pointing at released objects.  The process lock
      // goes with the last registry file store (keys may outlive modules).
      log.reset(m_pEventLog);
      msgdb.reset(m_pMsgDB);
      m_pEventLog = nullptr;
      m_pMsgDB = nullptr;
      LDAPEnv::eventLog = nullptr;
      LDAPEnv::msgDB = nullptr;
    }
    ctx.reset(pContextShared);
    pContextShared = nullptr;
    if (g_displacer == this) {
      displaced.reset(g_displaced);
      g_displaced = nullptr;
      g_displacer = nullptr;
      g_displacedFrom = nullptr;
    }
  }
  displaced.reset();
  ctx.reset();
  log.reset();
  msgdb.reset();
}

bool TQGDSModule::HasEventLog() {
  TQLockGuard g(g_lib_mu);
  return m_pEventLog != nullptr;
}

void TQGDSModule::UseServices(ITQContext* ctx) {
  if (!HasEventLog()) TQUseContext(AsObject(), ctx, "IID_ITQEventLog", IID_ITQEventLogClient);
  TQUseContext(AsObject(), ctx, "IID_ITQModuleThread", IID_ITQModuleThreadClient);
  TQUseContext(AsObject(), ctx, "IID_ITQEventMgr", IID_ITQEventMgrClient);
}

// The store module registered in `ctx`, or null.
TQComPtr<ITQObject> StoreIn(ITQContext* ctx) {
  TQComPtr<ITQObject> store;
  if (ctx->GetObject("IID_ITQModuleGDS", 0, 0, 0, store.put(), nullptr) != TQ_S_OK) store.reset();
  return store;
}

void TQGDSModule::miniInit(ITQContext* ctx) {
  TQComPtr<ITQObject> before = StoreIn(ctx);
  ctx->SetObject("IID_ITQModuleGDS", 0, 0, 0, AsObject(), nullptr, nullptr, 0);
  if (before.get() != AsObject()) {
    TQComPtr<ITQObject> dropped;
    TQLockGuard g(g_lib_mu);
    dropped.reset(g_displaced);     // released after the lock: it may be the last reference
    g_displaced = before.detach();  // the library's reference
    g_displacer = this;
    g_displacedFrom = ctx;
  }
  UseServices(ctx);
  nesting_.Enter([] { return TQ_S_OK; });
}

void TQGDSModule::GiveBackPlace(ITQContext* from) {
  TQComPtr<ITQObject> back;
  {
    TQLockGuard g(g_lib_mu);
    if (g_displacer != this || g_displacedFrom != from) return;
    back.reset(g_displaced);
    g_displaced = nullptr;
    g_displacer = nullptr;
    g_displacedFrom = nullptr;
  }
  if (back && StoreIn(from).get() == AsObject()) {
    from->SetObject("IID_ITQModuleGDS", 0, 0, 0, back.get(), nullptr, nullptr, 0);
  }
}

TQSTATUS TQGDSModule::Init(ITQObject* context) {
  TQComPtr<ITQContext> ctx(TQGetContext(context));
  // A context without a store module is one this module was not started in
  // yet (a second bootstrap of the process makes its module while the first
  // context is shared, which registers it there): it is started there as on
  // a first Init, whatever the count, so every context holds a store module.
  // A module still lacking a service of its context starts again as well.
  const bool newContext = ctx && !StoreIn(ctx.get());
  if (nesting_.Count() > 0 && (newContext || !event_mgr_ || !thread_ || !HasEventLog()))
    Start(ctx.get(), newContext);
  return nesting_.Enter([&] {
    Start(ctx.get(), newContext);
    return TQ_S_OK;
  });
}

void TQGDSModule::Start(ITQContext* ctx, bool newContext) {
  if (ctx == nullptr) return;
  TQComPtr<ITQContext> old;
  {
    TQLockGuard g(g_lib_mu);
    old.reset(pContextShared);
    pContextShared = TQComPtr<ITQContext>::share(ctx).detach();  // the library's reference
  }
  if (newContext && old && old.get() != ctx) GiveBackPlace(old.get());
  old.reset();
  if (nesting_.Count() == 0 || newContext)
    ctx->SetObject("IID_ITQModuleGDS", 0, 0, 0, AsObject(), nullptr, nullptr, 0);
  UseServices(ctx);
  TQComPtr<ITQMsgDB> db = TQTakeMsgDB(ctx, "tqgds");
  const bool messages = static_cast<bool>(db);
  if (db) {
    TQComPtr<ITQMsgDB> prev;
    {
      TQLockGuard g(g_lib_mu);
      prev.reset(m_pMsgDB);
      m_pMsgDB = db.detach();  // the library's reference
      LDAPEnv::msgDB = m_pMsgDB;
    }
  }
  // Opened at construction, before there was a message database to say
  // why the store will refuse every write.
  if (messages && db_ && db_->ReadOnly()) db_->LogReadOnly();
  if (!Usable() && root_->GetRefCount() == 1) {
    // The file could not be opened or loaded at construction, when there
    // was no message database to say why: try again now, so that the
    // reason is logged and a mended file is taken.
    root_.reset();
    db_.reset();
    OpenFile();
  }
  TQComPtr<TQGDSAdmin> admin(new (std::nothrow) TQGDSAdmin(this));
  if (admin) ctx->SetObject("IID_ITQGDSAdmin", 0, 0, 0, admin->AsObject(), nullptr, nullptr, 0);
}

TQSTATUS TQGDSModule::GetLocalRoot(ITQGDSKey** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (!Usable()) return TQ_E_FAIL;
  root_.copy_to(out);
  return TQ_S_OK;
}

TQSTATUS TQGDSModule::InitCache() {
  if (Map* map = m_pMap.load()) map->initCache();
  return TQ_S_OK;
}

TQSTATUS TQGDSModule::SetEventLog(ITQObject* object) {
  TQComPtr<ITQEventLog> log;
  if (object != nullptr) {
    TQSTATUS st = TQAs(object, log);
    if (st != TQ_S_OK) return st;
  }
  TQComPtr<ITQEventLog> old;
  {
    TQLockGuard g(g_lib_mu);
    old.reset(m_pEventLog);
    m_pEventLog = log.detach();  // the library's reference
    LDAPEnv::eventLog = m_pEventLog;
  }
  return TQ_S_OK;
}

TQSTATUS TQGDSModule::GetEventLog(ITQObject** out) {
  if (out == nullptr) return TQ_E_POINTER;
  TQLockGuard g(g_lib_mu);
  *out = m_pEventLog;
  if (m_pEventLog != nullptr) m_pEventLog->AddRef();  // the caller's
  return TQ_S_OK;
}

TQSTATUS TQGDSModule::SetHeld(ITQObject* object, const GUID& iid, TQComPtr<ITQObject>* slot) {
  TQComPtr<ITQObject> next;
  if (object != nullptr) {
    TQSTATUS st = TQAs(object, iid, next);
    if (st != TQ_S_OK) return st;
  }
  *slot = std::move(next);
  return TQ_S_OK;
}

TQSTATUS TQGDSModule::GetHeld(ITQObject** out, const TQComPtr<ITQObject>& held) {
  return TQHandOut(out, held, TQ_E_POINTER);
}

}  // namespace

}  // namespace tqgds

using TQGDSCF = TQClassFactory<tqgds::TQGDSModule>;
TQ_MODULE_CLASSES(TQ_MODULE_CLASS(CLSID_TQModuleGDS_Basic, TQGDSCF))

TQSTATUS TQModuleGDSBasic(ITQModuleGDS** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  auto* m = new (std::nothrow) tqgds::TQGDSModule();
  if (m == nullptr) {
    *out = nullptr;
    return TQ_E_OUTOFMEMORY;
  }
  *out = m;
  TQComPtr<ITQContext> ctx;
  {
    TQLockGuard g(tqgds::g_lib_mu);
    ctx = TQComPtr<ITQContext>::share(tqgds::pContextShared);
  }
  if (ctx) m->miniInit(ctx.get());
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// Building LDAP backends from their configuration

namespace {

bool ReadDword(ITQGDSKey* key, const char* name, TQULONG* out) {
  TQULONG type = 0, value = 0, len = sizeof value;
  if (key->GetValue(name, &type, reinterpret_cast<unsigned char*>(&value), &len) != TQ_S_OK || type != 4)
    return false;
  *out = value;
  return true;
}

// One server entry of a backend, or null after printing what is missing.
LDAPServer* MakeServer(ITQGDSKey* serverKey, const std::string& serverPath, const char* backend) {
  std::string host, user, stored;
  if (!tqgds::ReadString(serverKey, "Host", &host)) {
    TQPrintf("Error: Could not find Host attribute for server entry %s for LDAP backend %s\n", serverPath.c_str(),
             backend);
    return nullptr;
  }
  TQULONG port = 389, timeout = 60;
  ReadDword(serverKey, "Port", &port);
  ReadDword(serverKey, "Timeout", &timeout);
  bool hasUser = tqgds::ReadString(serverKey, "User", &user);
  bool hasPassword = tqgds::ReadString(serverKey, "Password", &stored);
  char password[1024] = "";
  if (hasPassword && orvanedecipherstring(stored.c_str(), password, sizeof password) != TQ_S_OK) {
    // Binding without the password would fall back to an unauthenticated
    // session: the entry is unusable instead.
    TQPrintf("Error: Could not decipher Password attribute for server entry %s for LDAP backend %s\n",
             serverPath.c_str(), backend);
    explicit_bzero(stored.data(), stored.size());
    return nullptr;
  }
  explicit_bzero(stored.data(), stored.size());
  auto* server = new LDAPServer(host.c_str(), int(port), hasUser ? user.c_str() : nullptr,
                                hasPassword ? password : nullptr, int(timeout));
  explicit_bzero(password, sizeof password);
  return server;
}

}  // namespace

LDAPBackEnd* TQGDSMapElem::createLDAPBackEnd(ITQModuleGDS* module, const char* name) {
  if (module == nullptr) return nullptr;
  TQComPtr<ITQGDSKey> root;
  if (module->GetLocalRoot(root.put()) != TQ_S_OK || !root) {
    TQPrintf("Error: Could not find entry for LDAP backend %s\n", name != nullptr ? name : "");
    return nullptr;
  }
  return createLDAPBackEnd(root.get(), name);
}

LDAPBackEnd* TQGDSMapElem::createLDAPBackEnd(ITQGDSKey* root, const char* name) {
  if (name == nullptr) name = "";
  if (LDAPBackEnd* known = LDAPBackEnd::findInList(name)) return known;
  std::string path = std::string("\\") + TQ_PRODUCT_ROOT_KEY + "\\GDS\\Backends\\LDAP\\" + name;
  TQComPtr<ITQGDSKey> key;
  if (root == nullptr || name[0] == '\0' || root->GetSubKey(path.c_str(), key.put()) != TQ_S_OK || !key) {
    TQPrintf("Error: Could not find entry for LDAP backend %s\n", name);
    return nullptr;
  }
  std::string rootDN;
  if (!tqgds::ReadString(key.get(), "Root", &rootDN)) {
    TQPrintf("Error: Could not find Root attribute for LDAP backend %s\n", name);
    return nullptr;
  }
  TQComPtr<LDAPBackEnd> backend(new LDAPBackEnd(name, rootDN.c_str()));
  bool any = false;
  const bool complete = TQWalkSubKeys(key.get(), [&](const char* server, ITQGDSKey* sk) {
    LDAPServer* s = MakeServer(sk, path + "\\" + server, name);
    if (s == nullptr) return false;
    backend->addServer(s);
    any = true;
    return true;
  });
  // A server entry that is not usable makes the backend unusable.
  if (!complete) return nullptr;
  key.reset();
  if (!any) {
    TQPrintf("Error: Could not find any server entries for LDAP backend %s\n", name);
    return nullptr;
  }
  backend->addToList();
  return backend.detach();
}
