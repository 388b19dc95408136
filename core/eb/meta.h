// The container's meta-data: the container defaults, class summaries and
// tool help; the meta-data manager with its descriptor cache; deployment,
// session and entity descriptors; per-method control descriptors and access
// lists; and the store functions they share.
//
// Store layout below the local root:
//   SOFTWARE\Quintara\Rodadorodoz Uvorez\ClassDef\<class>     "CurrentVersion" "major.minor"
//     <major>\SessionDescriptor | EntityDescriptor            descriptor values
//       ControlDescriptors\<method> | DEFAULT                 control values
//       BeanProperties                                       one string per property
//     GDS                                                    "address:port" = 1 when enabled
//   SOFTWARE\Quintara\Rodadorodoz Uvorez\ClassImp\<class>
//
// Every lock below is held for a few instructions; each is a standard mutex
// under its checked wrapper (include/tqplainmutex.h), which costs one
// pthread lock on the paths a bean call takes (descriptor, control and
// access-list lookups).
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "ebmodule.h"
#include "tqeb.h"
#include "tqgds.h"
#include "tqlockguard.h"
#include "tqmutex.h"
#include "tqplainmutex.h"
#include "tqvallist.h"

// Message ids of "tqeb" used by the meta-data layer.
constexpr TQULONG TQEB_MSG_BADGDSNAME = 0x80a10008u;   // an engine entry of a class without ':'
constexpr TQULONG TQEB_MSG_BADPROPERTY = 0x80a10009u;  // a bean property that is not a string

// The store's change stamp through `stamps` (null: none).  False when the
// store gives none (a subtree served by a directory server): the caller then
// reads afresh.  What a caller read together with a stamp taken before the
// read is still what a fresh read would give while the stamp stays the same.
inline bool TQEBMetaStamp(ITQGDSStamp* stamps, std::uint64_t* out) {
  return stamps != nullptr && stamps->GetChangeStamp(out) == TQ_S_OK;
}

// Version word: major in the upper 16 bits, minor in the lower 16.
constexpr TQULONG TQEBVersion(TQULONG major, TQULONG minor) { return ((major & 0xFFFF) << 16) | (minor & 0xFFFF); }

// ---------------------------------------------------------------------------
// Store functions.  A null key or name gives 0x80240002.

// Deletes the named subkey of the key with everything below it.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGDSDeleteTree(ITQGDSKey* key, const char* name);
// "CurrentVersion" of the named subkey as a version word.  The text is cut at
// its last '.', both halves read as decimal numbers; no '.' gives 0x8024000d.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetCurrentVersion(ITQGDSKey* key, const char* name, TQULONG* out);
// Writes "CurrentVersion" of the named subkey as "major.minor" (full 16-bit minor).
// A version text: cut at its last '.', each half's leading digits (none: 0);
// no '.' gives 0x8024000d.  Formatting writes "major.minor" with the whole
// 16-bit minor.
TQ_EXPORT TQSTATUS TQEBMetaParseVersion(const char* text, TQULONG* out);
TQ_EXPORT void TQEBMetaFormatVersion(TQULONG version, char* text, TQULONG size);
// "CurrentVersion" of the key itself.
TQ_EXPORT TQSTATUS TQEBMetaReadVersion(ITQGDSKey* classKey, TQULONG* out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQSetCurrentVersion(ITQGDSKey* key, const char* name, TQULONG version);
// Reads a 4-byte number.  A missing value returns 0 and leaves *out as it was.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEBMetaGetNamedVal(ITQGDSKey* key, const char* name, TQULONG* out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEBMetaSetNamedVal(ITQGDSKey* key, const char* name, TQULONG value);
// A string value into the buffer (the store's status; too small: the store's error).
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEBMetaGetNamedStringVal(ITQGDSKey* key, const char* name, char* buffer,
                                                         TQULONG size);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEBMetaSetNamedStringVal(ITQGDSKey* key, const char* name, const char* text);
// Bytes kept as lower-case hexadecimal text.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEBMetaSetNamedBinaryVal(ITQGDSKey* key, const char* name,
                                                         const unsigned char* bytes, TQULONG n);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEBMetaGetNamedBinaryVal(ITQGDSKey* key, const char* name, unsigned char* bytes,
                                                         TQULONG n);
// Half the text's length (texts of up to 10240 characters).
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEBMetaGetNamedBinaryValSize(ITQGDSKey* key, const char* name, TQULONG* out);

// ---------------------------------------------------------------------------
// Container defaults, class summaries, tool help.

// One container default: the code the administration names it by (commands
// 100 and 110), its value under the store's "EB" key with the value it takes
// when the store has none, and its faces on ITQEBMetaAdmin.
struct TQEBMetaDefault {
  TQUSHORT code;
  const char* name;
  TQULONG value;
  TQSTATUS (ITQEBMetaAdmin::*get)(TQULONG*);
  TQSTATUS (ITQEBMetaAdmin::*set)(TQULONG);
};

// The container defaults in TQEBMetaAdmin's slot order: entry i is slot i.
inline constexpr TQEBMetaDefault kTQEBMetaDefaults[] = {
    {112, "DefaultSessionTimeout", 14400, &ITQEBMetaAdmin::GetDefaultSessionTimeout,
     &ITQEBMetaAdmin::SetDefaultSessionTimeout},
    {113, "DefaultPassivationTimeout", 60, &ITQEBMetaAdmin::GetDefaultPassivationTimeout,
     &ITQEBMetaAdmin::SetDefaultPassivationTimeout},
    {114, "DefaultTransportTimeout", 60, &ITQEBMetaAdmin::GetDefaultTransportTimeout,
     &ITQEBMetaAdmin::SetDefaultTransportTimeout},
    {115, "MaxMetaMgrCacheSize", 30, &ITQEBMetaAdmin::GetDefaultCacheSize, &ITQEBMetaAdmin::SetDefaultCacheSize},
    {117, "ImplFreePoolMax", 10, &ITQEBMetaAdmin::GetDefaultEJBImplFreePoolMax,
     &ITQEBMetaAdmin::SetDefaultEJBImplFreePoolMax},
    {118, "ImplPoolMax", 1000000, &ITQEBMetaAdmin::GetDefaultEJBImplPoolMax,
     &ITQEBMetaAdmin::SetDefaultEJBImplPoolMax},
    {119, "EbObjFreePoolMax", 20, &ITQEBMetaAdmin::GetDefaultEBObjectFreePoolMax,
     &ITQEBMetaAdmin::SetDefaultEBObjectFreePoolMax},
    {120, "EbObjPoolMax", 1000000, &ITQEBMetaAdmin::GetDefaultEBObjectPoolMax,
     &ITQEBMetaAdmin::SetDefaultEBObjectPoolMax},
    {121, "EbInterval", 10, &ITQEBMetaAdmin::GetDefaultEBTimerInterval,
     &ITQEBMetaAdmin::SetDefaultEBTimerInterval},
};

// The container default of an administration code; null for none.
inline const TQEBMetaDefault* TQEBMetaDefaultOfCode(TQULONG code) {
  for (const TQEBMetaDefault& d : kTQEBMetaDefaults) {
    if (d.code == code) return &d;
  }
  return nullptr;
}

class TQ_EXPORT TQEBMetaAdmin : public TQObjectImpl<TQQI_STANDARD, ITQEBMetaAdmin> {
 public:
  explicit TQEBMetaAdmin(TQEBModule* module);
  ~TQEBMetaAdmin() override;

  TQSTATUS SetDefaultSessionTimeout(TQULONG value) override { return Set(0, value); }
  TQSTATUS GetDefaultSessionTimeout(TQULONG* out) override { return Get(0, out); }
  TQSTATUS SetDefaultPassivationTimeout(TQULONG value) override { return Set(1, value); }
  TQSTATUS GetDefaultPassivationTimeout(TQULONG* out) override { return Get(1, out); }
  TQSTATUS SetDefaultTransportTimeout(TQULONG value) override { return Set(2, value); }
  TQSTATUS GetDefaultTransportTimeout(TQULONG* out) override { return Get(2, out); }
  TQSTATUS SetDefaultCacheSize(TQULONG value) override { return Set(3, value); }
  TQSTATUS GetDefaultCacheSize(TQULONG* out) override { return Get(3, out); }
  TQSTATUS SetDefaultEJBImplFreePoolMax(TQULONG value) override { return Set(4, value); }
  TQSTATUS GetDefaultEJBImplFreePoolMax(TQULONG* out) override { return Get(4, out); }
  TQSTATUS SetDefaultEJBImplPoolMax(TQULONG value) override { return Set(5, value); }
  TQSTATUS GetDefaultEJBImplPoolMax(TQULONG* out) override { return Get(5, out); }
  TQSTATUS SetDefaultEBObjectFreePoolMax(TQULONG value) override { return Set(6, value); }
  TQSTATUS GetDefaultEBObjectFreePoolMax(TQULONG* out) override { return Get(6, out); }
  TQSTATUS SetDefaultEBObjectPoolMax(TQULONG value) override { return Set(7, value); }
  TQSTATUS GetDefaultEBObjectPoolMax(TQULONG* out) override { return Get(7, out); }
  TQSTATUS SetDefaultEBTimerInterval(TQULONG value) override { return Set(8, value); }
  TQSTATUS GetDefaultEBTimerInterval(TQULONG* out) override { return Get(8, out); }

 private:
  // Slot `which` of kTQEBMetaDefaults.
  TQSTATUS Get(int which, TQULONG* out);
  TQSTATUS Set(int which, TQULONG value);

  TQComPtr<TQEBModule> module_;
  TQULONG cached_ TQ_GUARDED_BY(mu_) = 0;  // bit 1 << i: slot i is in values_
  TQULONG values_[std::size(kTQEBMetaDefaults)] TQ_GUARDED_BY(mu_) = {};
  TQRecursiveMutex mu_;
};

class TQ_EXPORT TQEBMetaAdminInfo : public TQObjectImpl<TQQI_STANDARD, ITQEBMetaAdminInfo> {
 public:
  TQEBMetaAdminInfo(TQEBModule* module, char session, TQULONG major, TQULONG minor, const char* name,
                    const GUID& guid, char enabled);
  ~TQEBMetaAdminInfo() override;

  TQSTATUS GetVersion(TQULONG* major, TQULONG* minor) override;
  TQSTATUS SetVersion(TQULONG, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetName(char* buffer, TQULONG size) override;
  TQSTATUS SetName(const char*) override { return TQ_E_FAIL; }
  TQSTATUS GetGUID(GUID* out) override;
  TQSTATUS SetGUID(const GUID&) override { return TQ_E_FAIL; }
  TQSTATUS GetIsEnabled(char* out) override;
  TQSTATUS SetIsEnabled(char) override { return TQ_E_FAIL; }

 private:
  TQComPtr<TQEBModule> module_;
  TQULONG major_, minor_;
  std::string name_;
  GUID guid_;
  char enabled_;
};

class TQ_EXPORT TQEBMetaToolHelp : public TQObjectImpl<TQQI_STANDARD, ITQEBMetaToolHelp> {
 public:
  explicit TQEBMetaToolHelp(TQEBModule* module);
  ~TQEBMetaToolHelp() override;

  TQSTATUS CreateNewGuid(char* buffer, TQULONG size) override;
  TQSTATUS GetPrincipalName(ITQObject* object, char* buffer, TQULONG size) override;
  TQSTATUS GetPrincipal(ITQObject* object, ITQPrincipal** out) override;
  TQSTATUS StopGDSRefresh() override;

 private:
  TQComPtr<TQEBModule> module_;
};

// ---------------------------------------------------------------------------
// The meta-data manager.

// One cached descriptor: the 39-byte class text, the read-only flag it was
// built with, the version it was built for.
class TQ_EXPORT TQEBMetaCshEl {
 public:
  TQEBMetaCshEl() = default;
  ~TQEBMetaCshEl();
  TQEBMetaCshEl(const TQEBMetaCshEl&) = delete;
  TQEBMetaCshEl& operator=(const TQEBMetaCshEl&) = delete;

  // Exactly 39 bytes (the text and its NUL), else 0x80240002.
  TQSTATUS SetKey(const char* key, TQULONG length);
  void GetKey(const char** key, TQULONG* length) const {
    *key = key_;
    *length = sizeof key_;
  }

  char key_[39] = {};
  char read_only_ = 0;
  TQComPtr<ITQGDSKey> class_key_;  // ClassDef\<class>, where the version is read on a hit
  TQComPtr<ITQEBMetaDeployment> descriptor_;
  TQULONG version_ = 0;
  // The store's change stamp taken before version_ was last read: while the
  // store still gives it, the version has not changed.
  std::uint64_t stamp_ = 0;
  bool stamped_ = false;
  TQEBMetaCshEl* prev_ = nullptr;
  TQEBMetaCshEl* next_ = nullptr;
};

class TQ_EXPORT TQEBMetaMgr : public TQObjectImpl<TQQI_STANDARD, ITQEBMetaMgr> {
 public:
  TQEBMetaMgr(TQEBModule* module, ITQEBMetaAdmin* admin);
  ~TQEBMetaMgr() override;

  TQSTATUS GetDeploymentDescriptor(const GUID& guid, char readOnly, ITQObject*, TQULONG,
                                   ITQEBMetaDeployment** out) override;
  TQSTATUS GetDeploymentDescriptorByString(const char* guidText, char readOnly, ITQObject*, TQULONG,
                                           ITQEBMetaDeployment** out) override;
  TQSTATUS GetSessionDescriptor(const GUID& guid, char readOnly, ITQObject*, TQULONG,
                                ITQEBMetaSession** out) override;
  TQSTATUS GetEntityDescriptor(const GUID& guid, char readOnly, ITQObject*, TQULONG,
                               ITQEBMetaEntity** out) override;
  TQSTATUS GetAdminInfo(const GUID& guid, char readOnly, ITQObject*, TQULONG, ITQEBMetaAdminInfo** out) override;
  TQSTATUS GetAdminInfoByString(const char* guidText, char readOnly, ITQObject*, TQULONG,
                                ITQEBMetaAdminInfo** out) override;
  TQSTATUS GetNameRoot(ITQObject*, TQULONG, ITQGDSKey** out) override;
  TQSTATUS IsAvailableLocally(const GUID& guid, char* out) override;
  TQSTATUS CreateSessionDescriptor(const GUID& guid, const char* description, ITQObject*, TQULONG,
                                   ITQEBMetaSession** out) override;
  TQSTATUS CreateEntityDescriptor(const GUID& guid, const char* description, ITQObject*, TQULONG,
                                  ITQEBMetaEntity** out) override;
  TQSTATUS RemoveDescriptor(const GUID& guid, ITQObject*, TQULONG) override;

  TQULONG CacheSize() const { return cache_size_; }
  TQULONG CacheCount();

 private:
  TQSTATUS GetDescriptor(const char* text, char readOnly, bool session, bool entity, ITQEBMetaDeployment** out);
  TQSTATUS BuildDescriptor(const char* text, char readOnly, bool session, bool entity, TQULONG version,
                           ITQEBMetaDeployment** out);
  TQSTATUS CreateDescriptor(const GUID& guid, bool session, const char* description, ITQEBMetaDeployment** out);
  TQSTATUS CreateAdminInfo(ITQGDSKey* key, const char* text, char session, ITQEBMetaAdminInfo** out);

  // The class text of a GUID; the last one made is remembered.
  TQSTATUS ClassText(const GUID& guid, char* text);
  TQEBMetaCshEl* Find(const char* text, char readOnly) TQ_REQUIRES(mu_);
  void Hit(TQEBMetaCshEl* e, ITQEBMetaDeployment** out) TQ_REQUIRES(mu_);
  void Unlink(TQEBMetaCshEl* e) TQ_REQUIRES(mu_);
  void PushFront(TQEBMetaCshEl* e) TQ_REQUIRES(mu_);
  static std::string MapKey(const char* text, char readOnly);

  TQComPtr<TQEBModule> module_;
  TQComPtr<ITQEBMetaAdmin> admin_;
  TQComPtr<ITQGDSKey> root_;
  TQComPtr<ITQGDSKey> classdef_;
  TQComPtr<ITQGDSStamp> stamps_;  // the store's change stamp, when it gives one
  std::unordered_map<std::string, TQEBMetaCshEl*> table_ TQ_GUARDED_BY(mu_);
  TQEBMetaCshEl* head_ TQ_GUARDED_BY(mu_) = nullptr;
  TQEBMetaCshEl* tail_ TQ_GUARDED_BY(mu_) = nullptr;
  TQULONG count_ TQ_GUARDED_BY(mu_) = 0;
  TQULONG cache_size_ = 30;  // set once, before the manager is handed out
  GUID last_guid_ TQ_GUARDED_BY(mu_){};
  char last_text_[TQ_GUID_TEXT_SIZE] TQ_GUARDED_BY(mu_) = {};
  TQRecursiveMutex mu_;
};

class TQ_EXPORT TQEBMetaMethodInfo : public TQObjectImpl<TQQI_STANDARD, ITQEBMetaMethodInfo> {
 public:
  explicit TQEBMetaMethodInfo(TQEBModule* module);
  ~TQEBMetaMethodInfo() override;

  TQSTATUS IsEJBObject(ITQEBObjectId* id, const char* method, char* out) override;
  TQSTATUS IsEJBHome(ITQEBObjectId* id, const char* method, char* out) override;
  TQSTATUS IsRemoveMethod(ITQEBObjectId* id, const char* method, char* out) override;
  TQSTATUS IsCreateMethod(ITQEBObjectId* id, const char* method, char* out) override;
  TQSTATUS IsFinderMethod(ITQEBObjectId* id, const char* method, char* out) override;

 private:
  TQComPtr<TQEBModule> module_;
};

// Creates and registers the container defaults ("IID_ITQEBMetaAdmin"), the
// manager ("IID_ITQEBMetaMgr"), the method information
// ("IID_ITQEBMetaMethodInfo") and the tool help ("IID_ITQEBMetaToolHelp").
// The two pointers handed out are borrowed from the context.
TQ_EXPORT TQSTATUS TQEBMetaInit(TQEBModule* module, ITQEBMetaMgr** mgr, ITQEBMetaAdmin** admin);
TQ_EXPORT TQSTATUS TQEBMetaTerm();

// ---------------------------------------------------------------------------
// Descriptors.

class TQEBMetaControl;
class TQEBACL;

class TQ_EXPORT TQEBMetaDeployment : public TQObjectImpl<TQQI_STANDARD, ITQEBMetaDeployment> {
 public:
  TQEBMetaDeployment() = default;
  ~TQEBMetaDeployment() override;
  TQSTATUS Constructor(TQEBModule* module, ITQGDSKey* classdef, ITQGDSKey* key, char readOnly, char session,
                       const char* text, TQULONG version);

  TQSTATUS GetVersion(TQULONG* out) override;
  TQSTATUS GetCurrentVersion(TQULONG* out) override;
  TQSTATUS GetBeanHomeName(char* buffer, TQULONG size) override { return GetStr("BeanHomeName", buffer, size); }
  TQSTATUS SetBeanHomeName(const char* name) override { return SetStr("BeanHomeName", name); }
  TQSTATUS GetHomeInterfaceClassName(char* buffer, TQULONG size) override {
    return GetStr("HomeInterfaceClassName", buffer, size);
  }
  TQSTATUS SetHomeInterfaceClassName(const char* name) override { return SetStr("HomeInterfaceClassName", name); }
  TQSTATUS GetEnterpriseBeanClassName(char* buffer, TQULONG size) override {
    return GetStr("EnterpriseBeanClassName", buffer, size);
  }
  TQSTATUS SetEnterpriseBeanClassName(const char* name) override {
    return SetStr("EnterpriseBeanClassName", name);
  }
  TQSTATUS GetRemoteInterfaceClassName(char* buffer, TQULONG size) override {
    return GetStr("RemoteInterfaceName", buffer, size);
  }
  TQSTATUS SetRemoteInterfaceClassName(const char* name) override { return SetStr("RemoteInterfaceName", name); }
  TQSTATUS GetPropertiesName(char* buffer, TQULONG size) override {
    return GetStr("PropertiesName", buffer, size);
  }
  TQSTATUS SetPropertiesName(const char* name) override { return SetStr("PropertiesName", name); }
  TQSTATUS GetProperties(ITQValList** out) override;
  TQSTATUS SetProperties(ITQValList* list) override;
  TQSTATUS GetIsReentrant(char* out) override;
  TQSTATUS SetIsReentrant(char value) override;
  TQSTATUS GetPassivationTimeout(TQULONG* out) override;
  TQSTATUS SetPassivationTimeout(TQULONG value) override;
  TQSTATUS GetControlDescriptorByMethod(const char* method, ITQObject*, TQULONG, ITQEBMetaControl** out) override;
  TQSTATUS GetACLByMethod(const char* method, ITQObject*, TQULONG, ITQEBACL** out) override;
  TQSTATUS GetControlDescriptorAtIndex(TQULONG index, ITQObject*, TQULONG, ITQEBMetaControl** out) override;
  TQSTATUS GetACLAtIndex(TQULONG index, ITQObject*, TQULONG, ITQEBACL** out) override;
  TQSTATUS CreateControlDescriptor(const char* method, ITQObject*, TQULONG, ITQEBMetaControl** out) override;
  TQSTATUS DeleteControlDescriptor(const char* method, ITQObject*, TQULONG) override;
  TQSTATUS CreateACLEntry(const char* method, ITQObject*, TQULONG, ITQEBACL** out) override;
  TQSTATUS DeleteACLEntry(const char* method, ITQObject*, TQULONG) override;
  TQSTATUS GetNamedVal(const char* name, TQULONG* out) override;
  TQSTATUS SetNamedVal(const char* name, TQULONG value) override;
  TQSTATUS GetNamedStringVal(const char* name, char* buffer, TQULONG size) override;
  TQSTATUS SetNamedStringVal(const char* name, const char* value) override;
  TQSTATUS GetNamedBinaryVal(const char* name, unsigned char* buffer, TQULONG size) override;
  TQSTATUS SetNamedBinaryVal(const char* name, unsigned char* data, TQULONG length) override;
  TQSTATUS GetNamedBinaryValSize(const char* name, TQULONG* out) override;
  TQSTATUS Flush() override;

  ITQGDSKey* Key() const { return key_.get(); }
  char ReadOnly() const { return read_only_; }

 private:
  TQSTATUS GetStr(const char* name, char* buffer, TQULONG size);
  TQSTATUS SetStr(const char* name, const char* text);
  TQSTATUS GetCachedControlDescriptor(const char* method, const TQULONG* index, ITQEBMetaControl** out)
      TQ_REQUIRES(control_mu_);
  // *absent (when given) tells that the method has no subkey in the store.
  TQSTATUS GetGDSControlDescriptor(const char* method, ITQEBMetaControl** out, bool* absent = nullptr)
      TQ_REQUIRES(control_mu_);
  TQSTATUS RemoteInterface(char* buffer, TQULONG size);
  TQSTATUS GetDefaultControlDescriptor(ITQEBMetaControl** out) TQ_REQUIRES(control_mu_);
  TQSTATUS NewACL(const char* method, ITQEBACL** out);

  TQComPtr<TQEBModule> module_;
  char read_only_ = 0;
  char session_ = 0;
  TQComPtr<ITQGDSKey> key_;
  TQComPtr<ITQGDSKey> classdef_;
  char text_[40] = {};
  TQULONG version_ = 0;
  TQULONG cached_ TQ_GUARDED_BY(value_mu_) = 0;
  char reentrant_ TQ_GUARDED_BY(value_mu_) = 0;
  TQULONG passivation_ TQ_GUARDED_BY(value_mu_) = 0;
  TQComPtr<ITQValList> properties_ TQ_GUARDED_BY(prop_mu_);
  TQComPtr<ITQEBMetaControl> default_control_ TQ_GUARDED_BY(control_mu_);
  // Head of the control list, which counts its references itself.
  TQEBMetaControl* controls_ TQ_GUARDED_BY(control_mu_) = nullptr;
  TQComPtr<ITQGDSKey> controls_key_ TQ_GUARDED_BY(control_mu_);  // "ControlDescriptors", once opened
  TQSTATUS ControlsKey(ITQGDSKey** out) TQ_REQUIRES(control_mu_);
  TQComPtr<ITQGDSStamp> stamps_;  // the store's change stamp, when it gives one
  // Methods found without a control subkey, each with the store's stamp
  // taken before it was looked for and the store's status: the same answer
  // while the store still gives that stamp.  A few recent ones (method names
  // come from callers).
  struct Missing {
    std::string method;
    std::uint64_t stamp;
    TQSTATUS status;
  };
  static constexpr std::size_t kMissingKept = 8;
  Missing missing_[kMissingKept] TQ_GUARDED_BY(control_mu_);
  std::size_t missing_count_ TQ_GUARDED_BY(control_mu_) = 0;
  std::size_t missing_next_ TQ_GUARDED_BY(control_mu_) = 0;
  // "RemoteInterfaceName" as last read, with the stamp taken before the read.
  std::string remote_ TQ_GUARDED_BY(value_mu_);
  std::uint64_t remote_stamp_ TQ_GUARDED_BY(value_mu_) = 0;
  bool remote_valid_ TQ_GUARDED_BY(value_mu_) = false;
  TQRecursiveMutex prop_mu_, value_mu_;
  TQRecursiveMutex control_mu_;
  // The access list last handed out: renewed for the next request once its
  // taker let it go, instead of a new one per request (a call's access check
  // asks for one).
  TQMutex acl_mu_;
  TQComPtr<TQEBACL> acl_spare_ TQ_GUARDED_BY(acl_mu_);
};

// Session and entity descriptors: one inner deployment descriptor to which
// every deployment operation is forwarded.
template <class I>
class TQEBMetaWrap : public TQObjectImpl<TQQI_STANDARD, I> {
 public:
  TQSTATUS GetVersion(TQULONG* out) override { return inner_->GetVersion(out); }
  TQSTATUS GetCurrentVersion(TQULONG* out) override { return inner_->GetCurrentVersion(out); }
  TQSTATUS GetBeanHomeName(char* b, TQULONG n) override { return inner_->GetBeanHomeName(b, n); }
  TQSTATUS SetBeanHomeName(const char* s) override { return inner_->SetBeanHomeName(s); }
  TQSTATUS GetHomeInterfaceClassName(char* b, TQULONG n) override {
    return inner_->GetHomeInterfaceClassName(b, n);
  }
  TQSTATUS SetHomeInterfaceClassName(const char* s) override { return inner_->SetHomeInterfaceClassName(s); }
  TQSTATUS GetEnterpriseBeanClassName(char* b, TQULONG n) override {
    return inner_->GetEnterpriseBeanClassName(b, n);
  }
  TQSTATUS SetEnterpriseBeanClassName(const char* s) override { return inner_->SetEnterpriseBeanClassName(s); }
  TQSTATUS GetRemoteInterfaceClassName(char* b, TQULONG n) override {
    return inner_->GetRemoteInterfaceClassName(b, n);
  }
  TQSTATUS SetRemoteInterfaceClassName(const char* s) override { return inner_->SetRemoteInterfaceClassName(s); }
  TQSTATUS GetPropertiesName(char* b, TQULONG n) override { return inner_->GetPropertiesName(b, n); }
  TQSTATUS SetPropertiesName(const char* s) override { return inner_->SetPropertiesName(s); }
  TQSTATUS GetProperties(ITQValList** out) override { return inner_->GetProperties(out); }
  TQSTATUS SetProperties(ITQValList* list) override { return inner_->SetProperties(list); }
  TQSTATUS GetIsReentrant(char* out) override { return inner_->GetIsReentrant(out); }
  TQSTATUS SetIsReentrant(char v) override { return inner_->SetIsReentrant(v); }
  TQSTATUS GetPassivationTimeout(TQULONG* out) override { return inner_->GetPassivationTimeout(out); }
  TQSTATUS SetPassivationTimeout(TQULONG v) override { return inner_->SetPassivationTimeout(v); }
  TQSTATUS GetControlDescriptorByMethod(const char* m, ITQObject* o, TQULONG n, ITQEBMetaControl** out) override {
    return inner_->GetControlDescriptorByMethod(m, o, n, out);
  }
  TQSTATUS GetACLByMethod(const char* m, ITQObject* o, TQULONG n, ITQEBACL** out) override {
    return inner_->GetACLByMethod(m, o, n, out);
  }
  TQSTATUS GetControlDescriptorAtIndex(TQULONG i, ITQObject* o, TQULONG n, ITQEBMetaControl** out) override {
    return inner_->GetControlDescriptorAtIndex(i, o, n, out);
  }
  TQSTATUS GetACLAtIndex(TQULONG i, ITQObject* o, TQULONG n, ITQEBACL** out) override {
    return inner_->GetACLAtIndex(i, o, n, out);
  }
  TQSTATUS CreateControlDescriptor(const char* m, ITQObject* o, TQULONG n, ITQEBMetaControl** out) override {
    return inner_->CreateControlDescriptor(m, o, n, out);
  }
  TQSTATUS DeleteControlDescriptor(const char* m, ITQObject* o, TQULONG n) override {
    return inner_->DeleteControlDescriptor(m, o, n);
  }
  TQSTATUS CreateACLEntry(const char* m, ITQObject* o, TQULONG n, ITQEBACL** out) override {
    return inner_->CreateACLEntry(m, o, n, out);
  }
  TQSTATUS DeleteACLEntry(const char* m, ITQObject* o, TQULONG n) override {
    return inner_->DeleteACLEntry(m, o, n);
  }
  TQSTATUS GetNamedVal(const char* k, TQULONG* out) override { return inner_->GetNamedVal(k, out); }
  TQSTATUS SetNamedVal(const char* k, TQULONG v) override { return inner_->SetNamedVal(k, v); }
  TQSTATUS GetNamedStringVal(const char* k, char* b, TQULONG n) override {
    return inner_->GetNamedStringVal(k, b, n);
  }
  TQSTATUS SetNamedStringVal(const char* k, const char* v) override { return inner_->SetNamedStringVal(k, v); }
  TQSTATUS GetNamedBinaryVal(const char* k, unsigned char* b, TQULONG n) override {
    return inner_->GetNamedBinaryVal(k, b, n);
  }
  TQSTATUS SetNamedBinaryVal(const char* k, unsigned char* d, TQULONG n) override {
    return inner_->SetNamedBinaryVal(k, d, n);
  }
  TQSTATUS GetNamedBinaryValSize(const char* k, TQULONG* out) override {
    return inner_->GetNamedBinaryValSize(k, out);
  }
  TQSTATUS Flush() override { return inner_->Flush(); }

  ~TQEBMetaWrap() override = default;

 protected:
  // Null arguments 0x80240002; no memory 0x80240008.
  TQSTATUS Build(TQEBModule* module, ITQEBMetaAdmin* admin, ITQGDSKey* classdef, ITQGDSKey* key, char readOnly,
                 char session, const char* text, TQULONG version) {
    if (module == nullptr || admin == nullptr || classdef == nullptr || key == nullptr || text == nullptr)
      return TQ_E_INVALIDARG;
    module_ = TQComPtr<TQEBModule>::share(module);
    admin_ = TQComPtr<ITQEBMetaAdmin>::share(admin);
    key_ = TQComPtr<ITQGDSKey>::share(key);
    read_only_ = readOnly;
    inner_.reset(new (std::nothrow) TQEBMetaDeployment);
    if (!inner_) return TQ_E_OUTOFMEMORY;
    return inner_->Constructor(module, classdef, key, readOnly, session, text, version);
  }
  // The passivation timeout, or the given default when missing or 0.
  TQSTATUS PassivationOr(TQULONG* out, TQSTATUS (ITQEBMetaAdmin::*def)(TQULONG*)) {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = 0;
    TQSTATUS st = inner_->GetPassivationTimeout(out);
    if (st == TQ_S_OK && *out != 0) return st;
    return (admin_.get()->*def)(out);
  }

  // Released in reverse order: the descriptor, the key, the defaults, the
  // module last.
  TQComPtr<TQEBModule> module_;
  TQComPtr<ITQEBMetaAdmin> admin_;
  TQComPtr<ITQGDSKey> key_;
  char read_only_ = 0;
  TQComPtr<TQEBMetaDeployment> inner_;
};

class TQ_EXPORT TQEBMetaSession : public TQEBMetaWrap<ITQEBMetaSession> {
 public:
  TQSTATUS Constructor(TQEBModule* module, ITQEBMetaAdmin* admin, ITQGDSKey* classdef, ITQGDSKey* key,
                       char readOnly, const char* text, TQULONG version) {
    return Build(module, admin, classdef, key, readOnly, 1, text, version);
  }
  ~TQEBMetaSession() override;

  // Missing or 0: the container's default passivation timeout.
  TQSTATUS GetPassivationTimeout(TQULONG* out) override {
    return PassivationOr(out, &ITQEBMetaAdmin::GetDefaultPassivationTimeout);
  }
  TQSTATUS GetSessionTimeout(TQULONG* out) override;
  TQSTATUS SetSessionTimeout(TQULONG value) override;
  TQSTATUS GetStateManagementType(TQULONG* out) override;
  TQSTATUS SetStateManagementType(TQULONG value) override;
  TQSTATUS GetIsThreadSafe(char* out) override;
  TQSTATUS SetIsThreadSafe(char value) override;

 private:
  TQSTATUS GetCached(TQULONG bit, const char* name, TQULONG* slot, TQULONG* out);
  TQSTATUS SetCached(TQULONG bit, const char* name, TQULONG* slot, TQULONG value);

  TQULONG cached_ TQ_GUARDED_BY(mu_) = 0;
  TQULONG session_timeout_ TQ_GUARDED_BY(mu_) = 0;
  TQULONG state_type_ TQ_GUARDED_BY(mu_) = 0;
  TQULONG thread_safe_ TQ_GUARDED_BY(mu_) = 0;
  TQRecursiveMutex mu_;
};

class TQ_EXPORT TQEBMetaEntity : public TQEBMetaWrap<ITQEBMetaEntity> {
 public:
  TQSTATUS Constructor(TQEBModule* module, ITQEBMetaAdmin* admin, ITQGDSKey* classdef, ITQGDSKey* key,
                       char readOnly, const char* text, TQULONG version) {
    return Build(module, admin, classdef, key, readOnly, 0, text, version);
  }
  ~TQEBMetaEntity() override;

  // Missing or 0: the container's default transport timeout.
  TQSTATUS GetPassivationTimeout(TQULONG* out) override {
    return PassivationOr(out, &ITQEBMetaAdmin::GetDefaultTransportTimeout);
  }
  TQSTATUS GetPrimaryKeyClassName(char* buffer, TQULONG size) override;
  TQSTATUS SetPrimaryKeyClassName(const char* name) override;
};

// ---------------------------------------------------------------------------
// Control descriptors and access lists.

class TQ_EXPORT TQEBMetaControl : public TQObjectImpl<TQQI_STANDARD, ITQEBMetaControl> {
 public:
  TQEBMetaControl() = default;
  ~TQEBMetaControl() override;
  TQSTATUS Constructor(TQEBModule* module, char readOnly, const char* method, ITQGDSKey* key);

  TQSTATUS GetIsolationLevel(TQULONG* out) override { return GetNum(0x02, "IsolationLevel", &isolation_, out); }
  TQSTATUS SetIsolationLevel(TQULONG v) override { return SetNum(0x02, "IsolationLevel", &isolation_, v); }
  TQSTATUS GetTransactionAttribute(TQULONG* out) override {
    return GetNum(0x04, "TransactionMode", &transaction_, out);
  }
  TQSTATUS SetTransactionAttribute(TQULONG v) override {
    return SetNum(0x04, "TransactionMode", &transaction_, v);
  }
  TQSTATUS GetRunAsMode(TQULONG* out) override { return GetNum(0x08, "RunAsMode", &run_as_mode_, out); }
  TQSTATUS SetRunAsMode(TQULONG v) override { return SetNum(0x08, "RunAsMode", &run_as_mode_, v); }
  TQSTATUS GetIndex(TQULONG* out) override { return GetNum(0x01, "Index", &index_, out); }
  TQSTATUS SetIndex(TQULONG v) override { return SetNum(0x01, "Index", &index_, v); }
  TQSTATUS GetPassByValue(char* out) override;
  TQSTATUS SetPassByValue(char value) override;
  TQSTATUS SetRunAsIdentity(const char* name) override;
  TQSTATUS GetRunAsIdentity(char* buffer, TQULONG size) override;
  TQSTATUS GetRunAsPrincipal(ITQPrincipal** out) override;
  TQSTATUS GetMethodName(char* buffer, TQULONG size) override;
  TQSTATUS GetNamedVal(const char*, TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS SetNamedVal(const char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetNamedStringVal(const char*, char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS SetNamedStringVal(const char*, const char*) override { return TQ_E_FAIL; }
  TQSTATUS GetNamedBinaryVal(const char*, unsigned char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS SetNamedBinaryVal(const char*, unsigned char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetNamedBinaryValSize(const char*, TQULONG*) override { return TQ_E_FAIL; }

  // The owning deployment descriptor's list links.
  TQEBMetaControl* prev_ = nullptr;
  TQEBMetaControl* next_ = nullptr;

 private:
  TQSTATUS GetNum(TQULONG bit, const char* name, TQULONG* slot, TQULONG* out);
  TQSTATUS SetNum(TQULONG bit, const char* name, TQULONG* slot, TQULONG value);

  TQComPtr<TQEBModule> module_;
  std::string method_;
  bool has_method_ = false;
  TQComPtr<ITQGDSKey> key_;
  char read_only_ = 0;
  TQULONG cached_ TQ_GUARDED_BY(mu_) = 0;
  TQULONG index_ TQ_GUARDED_BY(mu_) = 0;
  TQULONG isolation_ TQ_GUARDED_BY(mu_) = 0;
  TQULONG transaction_ TQ_GUARDED_BY(mu_) = 0;
  TQULONG run_as_mode_ TQ_GUARDED_BY(mu_) = 0;
  TQULONG pass_by_value_ TQ_GUARDED_BY(mu_) = 0;
  std::string run_as_id_ TQ_GUARDED_BY(mu_);
  TQRecursiveMutex mu_;
};

class TQ_EXPORT TQEBACL : public TQObjectImpl<TQQI_STANDARD, ITQEBACL> {
 public:
  TQEBACL(TQEBModule* module, char readOnly, const char* remoteInterface, const char* method);
  ~TQEBACL() override;

  TQSTATUS GetIndex(TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS SetIndex(TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS SetAllowedIdentity(TQULONG position, const char* name) override;
  TQSTATUS ClearAllowedIdentities() override;
  TQSTATUS GetAllowedIdentity(TQULONG position, char* buffer, TQULONG size) override;
  TQSTATUS GetMethodName(char* buffer, TQULONG size) override;
  TQSTATUS IsAuthorized(ITQPrincipal* principal, TQULONG* result) override;
  TQSTATUS Delete() override;
  TQSTATUS GetNamedVal(const char*, TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS SetNamedVal(const char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetNamedStringVal(const char*, char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS SetNamedStringVal(const char*, const char*) override { return TQ_E_FAIL; }
  TQSTATUS GetNamedBinaryVal(const char*, unsigned char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS SetNamedBinaryVal(const char*, unsigned char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetNamedBinaryValSize(const char*, TQULONG*) override { return TQ_E_FAIL; }

  // Fetches the stored list, or makes a new empty one.
  virtual TQSTATUS GetACL();
  // "EJB:<interface>[.<method>]"; empty without an interface name.
  const std::string& Name() const { return name_; }
  // Makes this object what a new one made with these arguments (and the same
  // module) is, keeping the room of its texts.  Only for an object nothing
  // else holds.
  void Renew(char readOnly, const char* remoteInterface, const char* method);

 private:
  void ClearTable();
  void SetTexts(const char* remoteInterface, const char* method);

  TQComPtr<TQEBModule> module_;
  char read_only_;
  bool has_method_ = false;
  std::string method_;
  std::string name_;
  TQComPtr<ITQACL> acl_;
  std::unique_ptr<TQComPtr<ITQPrincipal>[]> table_;
  TQULONG table_count_ = 0;
};

// The principal of that name in the default principal group.
TQ_EXPORT TQSTATUS EBMetaGetPrincipal(TQEBModule* module, const char* name, ITQPrincipal** out);
