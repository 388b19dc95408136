// The principal module: domains, the store reader, and the library entry.
#include <cstring>
#include <new>
#include <string>

#include "principal.h"
#include "tqmsg.h"
#include "share/tqprint.h"
#include "tqprofile.h"

bool TQPrincipalNameOk(const char* name) {
  return name != nullptr && std::strlen(name) <= TQPRINCIPAL_MAXNAME && std::strchr(name, '\\') == nullptr;
}

bool TQPrincipalSameName(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
    if (x == 0) return true;
  }
}

namespace {

unsigned char AsciiUpper(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }

// Whether the first n bytes of a and b are equal, ASCII letter case aside.
// The store compares value names without regard to case; on ASCII names this
// finds every pair it finds, whatever the process's locale.
bool SameStoreName(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (AsciiUpper(x) != AsciiUpper(y)) return false;
    if (x == 0) return true;
  }
  return true;
}

}  // namespace

bool TQPrincipalReservedAssoc(const char* name) {
  if (name == nullptr) return false;
  std::size_t n = std::strlen(name);
  // Only plain names travel: a store held in a directory folds blanks and
  // ignores some characters when it compares names, so that a name made of
  // anything else could stand for one of the settings below.
  if (n == 0 || name[0] == ' ' || name[n - 1] == ' ') return true;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c > 0x7e || (c == ' ' && name[i + 1] == ' ')) return true;
  }
  // The values a principal's key or a domain's key holds for the module
  // itself: the principal's type and authentication data, the domain's
  // repository type and directory backend.
  for (const char* setting : {"Type", "Repository", "Backend"}) {
    if (SameStoreName(name, setting, std::strlen(setting) + 1)) return true;
  }
  return SameStoreName(name, "AuthData:", 9);
}

void TQPrincipalCopyOut(const char* text, char* buf, TQULONG size) {
  if (buf == nullptr || size == 0) return;
  std::size_t n = std::strlen(text);
  if (n >= size) n = size - 1;
  std::memcpy(buf, text, n);
  buf[n] = '\0';
}

// ---------------------------------------------------------------------------

namespace {

// A value that exists but could not be read as asked is never overwritten
// by a default.
bool ValueExists(ITQGDSKey* key, const char* name) {
  TQULONG type = 0, size = 0;
  TQSTATUS st = key->GetValue(name, &type, nullptr, &size);
  return st == TQ_S_OK || st == TQ_E_BUFTOOSMALL;
}

}  // namespace

EZgds::EZgds(ITQContext* context, TQULONG root) {
  if (context == nullptr) return;
  if (TQContextGet(context, "IID_ITQModuleGDS", gds_.put()) != TQ_S_OK || !gds_) {
    gds_.reset();
    return;
  }
  TQComPtr<ITQGDSKey> local;
  if (gds_->GetLocalRoot(local.put()) != TQ_S_OK || !local) return;
  std::string path = TQ_PRODUCT_ROOT_KEY;
  if (root == EZGDS_CCS0) {
    path += "\\4.0\\CCS0";
  } else if (root != EZGDS_PRODUCT) {
    path += "\\4.0";
  }
  if (local->GetSubKey(path.c_str(), key_.put()) != TQ_S_OK) key_.reset();
}

EZgds::~EZgds() {
  key_.reset();
  gds_.reset();
}

ITQGDSKey* EZgds::GetLocalRoot() {
  ITQGDSKey* out = nullptr;
  key_.copy_to(&out);
  return out;
}

TQSTATUS EZgds::GetLongValue(const char* keyPath, const char* valueName, TQULONG* value, char writeDefault) {
  if (keyPath == nullptr || keyPath[0] == '\0' || valueName == nullptr || valueName[0] == '\0' || value == nullptr)
    return TQ_E_INVALIDARG;
  if (!key_) return TQ_E_FAIL;
  TQComPtr<ITQGDSKey> sub;
  if (key_->GetSubKey(keyPath, sub.put()) != TQ_S_OK) return 0x00089D54u;
  if (!sub) return TQ_S_OK;
  TQULONG type = 4, size = 4, v = 0;
  TQSTATUS st = sub->GetValue(valueName, &type, reinterpret_cast<unsigned char*>(&v), &size);
  if (st == TQ_S_OK && (type != 4 || size != 4)) st = TQ_E_FAIL;
  if (st == TQ_S_OK) {
    *value = v;
  } else if (writeDefault && !ValueExists(sub.get(), valueName)) {
    st = sub->SetValue(valueName, 4, reinterpret_cast<const unsigned char*>(value), 4);
  }
  return st;
}

TQSTATUS EZgds::GetStringValue(const char* keyPath, const char* valueName, char* buf, TQULONG* size,
                               char writeDefault) {
  if (keyPath == nullptr || keyPath[0] == '\0' || valueName == nullptr || valueName[0] == '\0' || buf == nullptr ||
      size == nullptr || *size == 0)
    return TQ_E_INVALIDARG;
  if (!key_) return TQ_E_FAIL;
  TQComPtr<ITQGDSKey> sub;
  if (key_->GetSubKey(keyPath, sub.put()) != TQ_S_OK) return 0x00089D54u;
  if (!sub) return TQ_S_OK;
  TQULONG type = 1, got = *size;
  TQSTATUS st = sub->GetValue(valueName, &type, reinterpret_cast<unsigned char*>(buf), &got);
  if (st == TQ_S_OK && type != 1) st = TQ_E_FAIL;
  if (st == TQ_S_OK) {
    // A stored string always ends inside the buffer.
    if (got == 0 || got > *size) got = 1;
    buf[got - 1] = '\0';
    *size = got;
  } else if (writeDefault == 1 && !ValueExists(sub.get(), valueName)) {
    buf[*size - 1] = '\0';
    st = sub->SetValue(valueName, 1, reinterpret_cast<const unsigned char*>(buf),
                       static_cast<TQULONG>(std::strlen(buf) + 1));
  }
  return st;
}

// ---------------------------------------------------------------------------

PrincipalModule::PrincipalModule()
    : sink_(new PrincipalLogELC(this, &PrincipalModule::SetEventLog, &PrincipalModule::GetEventLog,
                                TQ_E_INVALIDARG)) {
  admin_ = new PrincipalModuleAdmin(this);
}

// The administration object goes before the LDAP manager and the log
// client, as it always has: it is deleted here, not by the base after them.
PrincipalModule::~PrincipalModule() {
  context_.reset();
  delete admin_;
  admin_ = nullptr;
  delete ldapMgr_;
  sink_->Detach();
  delete sink_;
}

TQSTATUS PrincipalModule::QueryExtra(const GUID& iid, void** out) {
  if (iid == IID_INULL) return TQAnswer<ITQObject>(AsObject(), out);
  return TQModuleBase::QueryExtra(iid, out);
}

// A failure (no memory for the LDAP manager, the manager's own set-up) is
// not counted; the message database and the LDAP manager that were made
// stay for the next Init.
TQSTATUS PrincipalModule::FirstInit(ITQObject* context) {
  context_.reset(TQGetContext(context));
  if (context_) {
    context_->SetObject("IID_ITQModulePrincipal", 0, 0, 0, static_cast<ITQModulePrincipal*>(this), nullptr,
                        nullptr, 0);
    context_->SetObject("IID_ITQPrincipalFactory", 0, 0, 0, static_cast<ITQPrincipalFactory*>(this), nullptr,
                        nullptr, 0);
  }
  if (!msg_db_) {
    msg_db_ = TQTakeMsgDB(context_.get(), "tqprincipal");
    if (!msg_db_) TQPrintf("PrincipalModule: Could not open the message database\n");
  }
  if (ldapMgr_ == nullptr) {
    ldapMgr_ = new (std::nothrow) TQLDAPMgr(context_.get());
    if (ldapMgr_ == nullptr) {
      Log(TQPRINC_MSG_NOLDAP);
      return TQ_E_FAIL;
    }
  }
  return TQPrincipalInit(this);
}

ITQGDSKey* PrincipalModule::GetRootKey(const char* domain) {
  if (domain == nullptr || !TQPrincipalNameOk(domain)) return nullptr;
  TQComPtr<ITQGDSKey> root(TQGDSRoot(context_.get()));
  if (!root) return nullptr;
  std::string path = std::string("Principal\\") + domain;
  ITQGDSKey* key = nullptr;
  if (root->CreateSubKey(path.c_str(), "", 0, &key) != TQ_S_OK) key = nullptr;
  return key;
}

TQULONG PrincipalModule::GetRepositoryType(const char* domain) {
  if (domain != nullptr && !TQPrincipalNameOk(domain)) return 0;
  EZgds gds(context_.get(), EZGDS_VERSION);
  std::string path = "Principal\\";
  path += (domain == nullptr || domain[0] == '\0') ? TQPRINCIPAL_DEFAULT_DOMAIN : domain;
  TQULONG value = 0;
  if (gds.GetLongValue(path.c_str(), "Repository", &value, 0) != TQ_S_OK) return 0;
  if (value > 1) {
    Log(TQPRINC_MSG_REPOSITORY);
    return 0;
  }
  return value;
}

TQSTATUS PrincipalModule::CreatePrincipal(const char* domain, TQULONG type, TQULONG reserved, ITQPrincipal** out) {
  if (reserved != 0 || out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (domain != nullptr && !TQPrincipalNameOk(domain)) return TQ_E_INVALIDARG;
  TQULONG repository = GetRepositoryType(domain);
  Principal* p = nullptr;
  if (type == TQPRINCIPAL_USER) {
    if (repository == 1) {
      p = new (std::nothrow) LDAPPrincipalUser(this, nullptr, nullptr);
    } else {
      p = new (std::nothrow) PrincipalUser(this, nullptr, nullptr, nullptr);
    }
  } else if (type == TQPRINCIPAL_GROUP) {
    if (repository == 1) {
      p = new (std::nothrow) LDAPPrincipalGroup(this, nullptr, nullptr, nullptr, 0);
    } else {
      p = new (std::nothrow) PrincipalGroup(this, nullptr, nullptr, nullptr, 0);
    }
  } else {
    p = new (std::nothrow) Principal(this, TQPRINCIPAL_PLAIN, nullptr, nullptr, nullptr);
  }
  if (p == nullptr) return TQ_E_OUTOFMEMORY;
  *out = static_cast<ITQPrincipal*>(p);
  return TQ_S_OK;
}

TQSTATUS PrincipalModule::GetPrincipalGroup(const char* domain, ITQPrincipalGroup** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (domain == nullptr || domain[0] == '\0') domain = TQPRINCIPAL_DEFAULT_DOMAIN;
  if (!TQPrincipalNameOk(domain)) return TQ_E_INVALIDARG;
  if (GetRepositoryType(domain) == 1) {
    auto* g = new (std::nothrow) LDAPPrincipalGroup(this, nullptr, domain, domain, 1);
    if (g == nullptr) return TQ_E_OUTOFMEMORY;
    *out = static_cast<ITQPrincipalGroup*>(g);
    return TQ_S_OK;
  }
  TQComPtr<ITQGDSKey> key(GetRootKey(domain));
  auto* g = new (std::nothrow) PrincipalGroup(this, key.get(), domain, domain, 1);
  if (g == nullptr) return TQ_E_OUTOFMEMORY;
  *out = static_cast<ITQPrincipalGroup*>(g);
  return TQ_S_OK;
}

TQSTATUS PrincipalModule::EnumPrincipalGroups(const char* domain, TQULONG, TQULONG reserved, ITQEnumObject** out) {
  if (out == nullptr || reserved != 0) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQComPtr<ITQPrincipalGroup> group;
  if (GetPrincipalGroup(domain, group.put()) != TQ_S_OK || !group) {
    Log(TQPRINC_MSG_NOROOT, domain != nullptr ? domain : "");
    return TQ_E_FAIL;
  }
  TQSTATUS st = group->EnumPrincipals(nullptr, 4, 0, out);
  return st != TQ_S_OK ? TQ_E_FAIL : TQ_S_OK;
}

TQSTATUS PrincipalModule::SetEventLog(ITQObject* log) { return event_log_.Set(log); }

TQSTATUS PrincipalModule::GetEventLog(ITQObject** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  ITQEventLog* log = event_log_.Acquire();
  *out = log;
  return log != nullptr ? TQ_S_OK : TQ_E_NOCLASS;
}

void TQSetPrincipalKey(ITQPrincipal* principal, ITQGDSKey* key) {
  if (principal == nullptr || key == nullptr) return;
  TQComPtr<ITQObjectClient> client;
  if (TQAs(principal, client) != TQ_S_OK || !client) return;
  client->SetObject(key);
}

// The library serves the one module class.  Unknown classes give
// 0x8024000d and null out-pointers 0x80240002.
TQ_MODULE_CLASSES_WITH((TQModuleEntryStatus{TQ_E_FAIL, TQ_E_INVALIDARG, TQ_E_INVALIDARG, TQQI_ALT,
                                            TQ_E_OUTOFMEMORY, true}),
                       TQ_MODULE_CLASS(CLSID_PrincipalModule, TQCFPrincipalModule))
