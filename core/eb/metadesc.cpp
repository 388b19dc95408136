// Deployment descriptors: typed access to one version of a bean class's
// descriptor key, its properties, control descriptors and access lists; and
// the session and entity faces with their timeouts' defaults.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/gds/gdsbatch.h"
#include "meta.h"
#include "tqlockguard.h"

namespace {

constexpr char kProperties[] = "BeanProperties";
constexpr char kControls[] = "ControlDescriptors";
constexpr char kDefault[] = "DEFAULT";
constexpr TQULONG kBit_Reentrant = 0x01;
constexpr TQULONG kBit_Passivation = 0x80;

// A 4-byte number straight from the store: its status when missing.
TQSTATUS ReadNumber(ITQGDSKey* key, const char* name, TQULONG* out) {
  std::uint32_t v = 0;
  TQULONG type = 0, len = sizeof v;
  TQSTATUS st = key->GetValue(name, &type, reinterpret_cast<unsigned char*>(&v), &len);
  if (st != TQ_S_OK) return st;
  if (type != TQGDS_TYPE_DWORD || len != sizeof v) return TQ_E_FAIL;
  *out = v;
  return TQ_S_OK;
}

}  // namespace

TQEBMetaDeployment::~TQEBMetaDeployment() {
  // The control list counts its references itself: one on each control.
  TQEBMetaControl* c = controls_;
  while (c != nullptr) {
    TQComPtr<TQEBMetaControl> held(c);  // the list's reference, given back at the end of the turn
    c = held->next_;
    held->prev_ = held->next_ = nullptr;
  }
}

TQSTATUS TQEBMetaDeployment::Constructor(TQEBModule* module, ITQGDSKey* classdef, ITQGDSKey* key, char readOnly,
                                         char session, const char* text, TQULONG version) {
  if (module == nullptr || classdef == nullptr || key == nullptr || text == nullptr) return TQ_E_INVALIDARG;
  module_ = TQComPtr<TQEBModule>::share(module);
  classdef_ = TQComPtr<ITQGDSKey>::share(classdef);
  key_ = TQComPtr<ITQGDSKey>::share(key);
  read_only_ = readOnly;
  session_ = session;
  version_ = version;
  if (key_.As(stamps_) != TQ_S_OK) stamps_.detach();
  if (std::strlen(text) >= sizeof text_) return TQ_E_INVALIDARG;
  std::memcpy(text_, text, std::strlen(text) + 1);
  return TQ_S_OK;
}

TQSTATUS TQEBMetaDeployment::GetVersion(TQULONG* out) { return TQSetOut(out, version_, TQ_E_INVALIDARG); }

TQSTATUS TQEBMetaDeployment::GetCurrentVersion(TQULONG* out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  return TQGetCurrentVersion(classdef_.get(), text_, out);
}

TQSTATUS TQEBMetaDeployment::GetStr(const char* name, char* buffer, TQULONG size) {
  return TQEBMetaGetNamedStringVal(key_.get(), name, buffer, size);
}

TQSTATUS TQEBMetaDeployment::SetStr(const char* name, const char* text) {
  if (read_only_) return TQ_E_FAIL;
  return TQEBMetaSetNamedStringVal(key_.get(), name, text);
}

namespace {

// Store value names are at most 255 characters on every backend.
constexpr TQULONG kNameBuffer = 256;
// The largest property value read back; a larger one is skipped and logged.
constexpr TQULONG kMaxPropertyValue = 1u << 20;

struct Property {
  std::string name;
  std::string value;
  TQULONG type = TQGDS_TYPE_STRING;
  std::uint32_t number = 0;  // a number value's word
};

// Reads every value of "BeanProperties" at `props` into `out` (strings and
// numbers), whatever its length; the names of values that could not be read
// go to `unreadable`.
void ReadProperties(ITQGDSKey* props, std::vector<Property>* out, std::vector<std::string>* unreadable) {
  std::vector<char> data(256);
  for (TQULONG i = 0;; ++i) {
    char name[kNameBuffer] = "";
    TQULONG nameLen = sizeof name, type = 0, dataLen = 0;
    TQSTATUS st;
    for (;;) {
      dataLen = static_cast<TQULONG>(data.size());
      st = props->EnumValues(i, name, &nameLen, &type, reinterpret_cast<unsigned char*>(data.data()), &dataLen);
      if (st != TQ_E_BUFTOOSMALL || data.size() >= kMaxPropertyValue) break;
      // Grow to what the store asked for when it said, else double.
      std::size_t want = dataLen > data.size() ? std::size_t(dataLen) : data.size() * 2;
      data.resize(std::min<std::size_t>(want, kMaxPropertyValue));
    }
    name[sizeof name - 1] = '\0';
    if (st == TQ_E_BUFTOOSMALL) {
      unreadable->emplace_back(name);
      continue;
    }
    if (st != TQ_S_OK) break;  // past the last value
    Property p;
    p.name = name;
    p.type = type;
    if (type == TQGDS_TYPE_STRING) {
      std::size_t n = std::min<std::size_t>(dataLen, data.size());
      p.value.assign(data.data(), strnlen(data.data(), n));
    } else if (type == TQGDS_TYPE_DWORD && dataLen == sizeof p.number) {
      std::memcpy(&p.number, data.data(), sizeof p.number);
    } else {
      unreadable->emplace_back(name);
      continue;
    }
    out->push_back(std::move(p));
  }
}

// The entries of `list` as strings; 0x8024000d for a name the store cannot
// hold or a value that is not a string.  The list's cursor moves.
TQSTATUS ListProperties(ITQValList* list, std::vector<Property>* out) {
  TQULONG count = 0;
  TQSTATUS st = list->ResetPosition();
  if (st == TQ_S_OK) st = list->Count(&count);
  if (st != TQ_S_OK) return st;
  for (TQULONG i = 0; i < count; ++i) {
    char name[kNameBuffer] = "";
    if (list->GetNextKey(name, sizeof name) != TQ_S_OK) return TQ_E_FAIL;
    tagTQVAL v{};
    if (list->GetVal(name, &v) != TQ_S_OK) return TQ_E_FAIL;
    bool text = (v.vt & TQVT_TYPEMASK) == TQVT_LPSTR && v.pstrVal != nullptr;
    if (text) out->push_back({name, v.pstrVal, TQGDS_TYPE_STRING, 0});
    TQVALClear(&v);
    if (!text) return TQ_E_FAIL;
  }
  return TQ_S_OK;
}

// A write batch of the file store that `key` belongs to, ended when it goes:
// the changes made meanwhile reach the registry file in one rewrite, so a
// process that dies half way leaves the file as it was.  A key of another
// store (a directory backend) has no batches: its changes go one by one.
class StoreBatch {
 public:
  explicit StoreBatch(ITQGDSKey* key) : key_(key) {
    status_ = TQGDSBeginBatch(key_);
    held_ = status_ == TQ_S_OK;
    if (status_ == TQ_E_INVALIDARG) status_ = TQ_S_OK;  // not a file-store key
  }
  ~StoreBatch() { End(); }
  StoreBatch(const StoreBatch&) = delete;
  StoreBatch& operator=(const StoreBatch&) = delete;
  // Why the batch could not start (the file cannot be locked or holds what
  // could not be loaded): nothing may be changed then.
  TQSTATUS Status() const { return status_; }
  // Writes the batch's changes; 0x8024000d when the file was not written
  // (the store then holds what the file holds).
  TQSTATUS End() {
    if (!held_) return TQ_S_OK;
    held_ = false;
    return TQGDSEndBatch(key_);
  }

 private:
  ITQGDSKey* key_;
  TQSTATUS status_;
  bool held_ = false;
};

// Replaces "BeanProperties" below `key` with `values`; the first failure is
// returned (the subkey may then hold part of the values, unless the caller
// holds a write batch of the store and puts the old values back in it).
TQSTATUS WriteProperties(ITQGDSKey* key, const std::vector<Property>& values) {
  TQGDSDeleteTree(key, kProperties);
  TQComPtr<ITQGDSKey> props;
  TQSTATUS st = key->CreateSubKey(kProperties, "", 0, props.put());
  if (st == TQ_S_OK && !props) st = TQ_E_FAIL;
  for (std::size_t i = 0; st == TQ_S_OK && i < values.size(); ++i) {
    const Property& p = values[i];
    st = p.type == TQGDS_TYPE_STRING ? TQEBMetaSetNamedStringVal(props.get(), p.name.c_str(), p.value.c_str())
                                     : TQEBMetaSetNamedVal(props.get(), p.name.c_str(), p.number);
  }
  return st;
}

}  // namespace

TQSTATUS TQEBMetaDeployment::GetProperties(ITQValList** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  TQLockGuard hold(prop_mu_);
  if (!properties_) {
    TQComPtr<ITQValList> list(TQCreateValList());
    if (!list) return TQ_E_OUTOFMEMORY;
    TQComPtr<ITQGDSKey> props;
    if (key_->GetSubKey(kProperties, props.put()) == TQ_S_OK && props) {
      std::vector<Property> values;
      std::vector<std::string> others;
      const TQSTATUS st = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
        ReadProperties(props.get(), &values, &others);
        for (const Property& p : values) {
          if (p.type != TQGDS_TYPE_STRING) others.push_back(p.name);
        }
        return TQ_S_OK;
      });
      if (st != TQ_S_OK) return st;
      props.reset();
      for (const Property& p : values) {
        if (p.type == TQGDS_TYPE_STRING) list->SetValString(p.name.c_str(), p.value.c_str());
      }
      for (const std::string& name : others) {
        module_->Log(TQEB_MSG_BADPROPERTY, TQEVENT_ERROR, name.c_str(), static_cast<const char*>(text_));
      }
    }
    properties_ = std::move(list);
  }
  // Holders of a read-only descriptor each get a copy: what one of them
  // writes into its list reaches neither the cache nor the others.
  if (read_only_) {
    ITQValList* copy = TQCloneValList(properties_.get());
    if (copy == nullptr) return TQ_E_OUTOFMEMORY;
    *out = copy;
    return TQ_S_OK;
  }
  properties_.copy_to(out);
  return TQ_S_OK;
}

TQSTATUS TQEBMetaDeployment::SetProperties(ITQValList* list) {
  if (list == nullptr) return TQ_E_INVALIDARG;
  if (read_only_) return TQ_E_FAIL;
  TQLockGuard hold(prop_mu_);
  // The lambda runs under this hold, which the analysis does not carry into it.
  return TQGuardAlloc(TQ_E_OUTOFMEMORY, [&]() TQ_NO_THREAD_SAFETY_ANALYSIS -> TQSTATUS {
    // Every entry is checked before the store is touched.
    std::vector<Property> values;
    TQSTATUS st = ListProperties(list, &values);
    if (st != TQ_S_OK) return st;
    // What the store holds now, to put back when the store refuses one of
    // the new values.
    std::vector<Property> old;
    std::vector<std::string> others;
    // The delete and every value in one rewrite of the registry file: a
    // crash leaves the old set or the new one, whole.
    StoreBatch batch(key_.get());
    if (batch.Status() != TQ_S_OK) return batch.Status();
    TQComPtr<ITQGDSKey> props;
    if (key_->GetSubKey(kProperties, props.put()) == TQ_S_OK && props) ReadProperties(props.get(), &old, &others);
    props.reset();
    st = WriteProperties(key_.get(), values);
    if (st != TQ_S_OK) WriteProperties(key_.get(), old);
    TQSTATUS written = batch.End();
    if (st == TQ_S_OK) st = written;
    if (st != TQ_S_OK) {
      // The next read shows what the store holds.
      properties_.reset();
      return st;
    }
    // The caller keeps its list and may write into it later: the cache is
    // a copy of what was stored.
    TQComPtr<ITQValList> kept(TQCloneValList(list));
    if (!kept) {
      properties_.reset();  // read again from the store
      return TQ_S_OK;
    }
    properties_ = std::move(kept);
    return TQ_S_OK;
  });
}

TQSTATUS TQEBMetaDeployment::GetIsReentrant(char* out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  TQLockGuard hold(value_mu_);
  if ((cached_ & kBit_Reentrant) == 0) {
    TQULONG v = 0;
    TQSTATUS st = ReadNumber(key_.get(), "IsReentrant", &v);
    if (st != TQ_S_OK) return st;
    reentrant_ = v != 0 ? 1 : 0;
    cached_ |= kBit_Reentrant;
  }
  *out = reentrant_;
  return TQ_S_OK;
}

TQSTATUS TQEBMetaDeployment::SetIsReentrant(char value) {
  if (read_only_) return TQ_E_FAIL;
  TQLockGuard hold(value_mu_);
  TQSTATUS st = TQEBMetaSetNamedVal(key_.get(), "IsReentrant", value ? 1 : 0);
  if (st != TQ_S_OK) return st;
  reentrant_ = value ? 1 : 0;
  cached_ |= kBit_Reentrant;
  return TQ_S_OK;
}

TQSTATUS TQEBMetaDeployment::GetPassivationTimeout(TQULONG* out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  TQLockGuard hold(value_mu_);
  if ((cached_ & kBit_Passivation) == 0) {
    TQULONG v = 0;
    TQSTATUS st = ReadNumber(key_.get(), "PassivationTimeout", &v);
    if (st != TQ_S_OK) return st;
    passivation_ = v;
    cached_ |= kBit_Passivation;
  }
  *out = passivation_;
  return TQ_S_OK;
}

TQSTATUS TQEBMetaDeployment::SetPassivationTimeout(TQULONG value) {
  if (read_only_) return TQ_E_FAIL;
  TQLockGuard hold(value_mu_);
  TQSTATUS st = TQEBMetaSetNamedVal(key_.get(), "PassivationTimeout", value);
  if (st != TQ_S_OK) return st;
  passivation_ = value;
  cached_ |= kBit_Passivation;
  return TQ_S_OK;
}

// --- control descriptors ---------------------------------------------------

TQSTATUS TQEBMetaDeployment::GetCachedControlDescriptor(const char* method, const TQULONG* index,
                                                        ITQEBMetaControl** out) {
  for (TQEBMetaControl* c = controls_; c != nullptr; c = c->next_) {
    bool match = false;
    if (method != nullptr) {
      char name[256] = "";
      TQSTATUS st = c->GetMethodName(name, sizeof name);
      if (st != TQ_S_OK) return st;
      match = std::strcmp(name, method) == 0;
    } else {
      TQULONG i = 0;
      TQSTATUS st = c->GetIndex(&i);
      if (st != TQ_S_OK) return st;
      match = i == *index;
    }
    if (match) {
      if (c != controls_) {
        c->prev_->next_ = c->next_;
        if (c->next_) c->next_->prev_ = c->prev_;
        c->prev_ = nullptr;
        c->next_ = controls_;
        controls_->prev_ = c;
        controls_ = c;
      }
      // Handed out besides the list's own reference.
      c->AddRef();
      *out = c;
      return TQ_S_OK;
    }
  }
  return TQ_S_OK;
}

// Opens or creates "ControlDescriptors" once; store keys find their path
// anew on every call, so the held key stays good.
TQSTATUS TQEBMetaDeployment::ControlsKey(ITQGDSKey** out) {
  if (!controls_key_) {
    TQSTATUS st = key_->CreateSubKey(kControls, "", 0, controls_key_.put());
    if (st != TQ_S_OK) {
      controls_key_.detach();
      return st;
    }
  }
  *out = controls_key_.get();
  return TQ_S_OK;
}

TQSTATUS TQEBMetaDeployment::GetGDSControlDescriptor(const char* method, ITQEBMetaControl** out, bool* absent) {
  if (absent != nullptr) *absent = false;
  ITQGDSKey* controls = nullptr;
  TQComPtr<ITQGDSKey> key;
  TQSTATUS st = ControlsKey(&controls);
  if (st != TQ_S_OK) return st;
  st = controls->GetSubKey(method, key.put());
  if (st == TQ_S_OK && !key) st = TQ_E_FAIL;
  if (st != TQ_S_OK) {
    if (absent != nullptr) *absent = true;
    return st;
  }
  TQComPtr<TQEBMetaControl> held(new (std::nothrow) TQEBMetaControl);
  if (!held) return TQ_E_OUTOFMEMORY;
  // A read-only descriptor hands out read-only control descriptors.
  st = held->Constructor(module_.get(), read_only_, method, key.get());
  if (st != TQ_S_OK) return st;
  // The construction reference belongs to the list, which counts its own.
  TQEBMetaControl* c = held.detach();
  c->next_ = controls_;
  if (controls_) controls_->prev_ = c;
  controls_ = c;
  // The caller's reference, besides the list's.
  c->AddRef();
  *out = c;
  return TQ_S_OK;
}

TQSTATUS TQEBMetaDeployment::GetDefaultControlDescriptor(ITQEBMetaControl** out) {
  if (!default_control_) {
    TQSTATUS st = GetGDSControlDescriptor(kDefault, default_control_.put());
    if (st != TQ_S_OK) return st;
  }
  default_control_.copy_to(out);
  return TQ_S_OK;
}

TQSTATUS TQEBMetaDeployment::GetControlDescriptorByMethod(const char* method, ITQObject*, TQULONG,
                                                          ITQEBMetaControl** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQLockGuard hold(control_mu_);
  if (method == nullptr) return GetDefaultControlDescriptor(out);
  TQSTATUS st = GetCachedControlDescriptor(method, nullptr, out);
  if (st != TQ_S_OK || *out != nullptr) return st;
  // A method without a subkey of its own (its callers then take the
  // default) is looked for in the store again only once the store changed.
  std::uint64_t stamp = 0;
  const bool stamped = TQEBMetaStamp(stamps_.get(), &stamp);
  if (stamped) {
    for (std::size_t i = 0; i < missing_count_; ++i) {
      if (missing_[i].stamp == stamp && missing_[i].method == method) return missing_[i].status;
    }
  }
  bool absent = false;
  st = GetGDSControlDescriptor(method, out, &absent);
  if (st != TQ_S_OK && absent && stamped) {
    try {
      Missing& m = missing_[missing_next_];
      m.method = method;
      m.stamp = stamp;
      m.status = st;
      missing_next_ = (missing_next_ + 1) % kMissingKept;
      if (missing_count_ < kMissingKept) ++missing_count_;
    } catch (const std::bad_alloc&) {
      // Not remembered: the next call looks again.
    }
  }
  return st;
}

TQSTATUS TQEBMetaDeployment::GetControlDescriptorAtIndex(TQULONG index, ITQObject*, TQULONG,
                                                         ITQEBMetaControl** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQLockGuard hold(control_mu_);
  TQSTATUS st = GetCachedControlDescriptor(nullptr, &index, out);
  if (st != TQ_S_OK || *out != nullptr) return st;
  ITQGDSKey* controls = nullptr;
  st = ControlsKey(&controls);
  if (st != TQ_S_OK) return st;
  char name[256] = "";
  TQULONG len = sizeof name;
  st = controls->EnumSubKeys(index, name, &len);
  if (st != TQ_S_OK) return st;
  name[sizeof name - 1] = '\0';
  return GetGDSControlDescriptor(name, out);
}

TQSTATUS TQEBMetaDeployment::GetACLAtIndex(TQULONG, ITQObject*, TQULONG, ITQEBACL** out) {
  if (out != nullptr) *out = nullptr;
  return TQ_E_FAIL;
}

TQSTATUS TQEBMetaDeployment::CreateControlDescriptor(const char* method, ITQObject*, TQULONG,
                                                     ITQEBMetaControl** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (read_only_) return TQ_E_FAIL;
  const char* name = method ? method : kDefault;
  TQComPtr<ITQGDSKey> controls, key;
  TQSTATUS st = key_->CreateSubKey(kControls, "", 0, controls.put());
  if (st != TQ_S_OK) return st;
  st = controls->CreateSubKey(name, "", 0, key.put());
  if (st != TQ_S_OK) return st;
  TQComPtr<TQEBMetaControl> c(new (std::nothrow) TQEBMetaControl);
  if (!c) return TQ_E_OUTOFMEMORY;
  st = c->Constructor(module_.get(), 0, name, key.get());
  if (st != TQ_S_OK) return st;
  *out = c.detach();
  return TQ_S_OK;
}

TQSTATUS TQEBMetaDeployment::DeleteControlDescriptor(const char* method, ITQObject*, TQULONG) {
  if (read_only_) return TQ_E_FAIL;
  TQComPtr<ITQGDSKey> controls;
  TQSTATUS st = key_->GetSubKey(kControls, controls.put());
  if (st == TQ_S_OK && !controls) st = TQ_E_FAIL;
  if (st != TQ_S_OK) return st;
  TQGDSDeleteTree(controls.get(), method ? method : kDefault);
  return TQ_S_OK;
}

// --- access lists ----------------------------------------------------------

// The remote interface name as a read of the store would give it now: read
// again only when the store's stamp moved since the last read.
TQSTATUS TQEBMetaDeployment::RemoteInterface(char* buffer, TQULONG size) {
  std::uint64_t stamp = 0;
  const bool stamped = TQEBMetaStamp(stamps_.get(), &stamp);
  {
    TQLockGuard hold(value_mu_);
    if (stamped && remote_valid_ && remote_stamp_ == stamp && remote_.size() < size) {
      std::memcpy(buffer, remote_.c_str(), remote_.size() + 1);
      return TQ_S_OK;
    }
  }
  TQSTATUS st = GetRemoteInterfaceClassName(buffer, size);
  if (st != TQ_S_OK || !stamped) return st;
  TQLockGuard hold(value_mu_);
  try {
    remote_.assign(buffer, strnlen(buffer, size - 1));
    remote_stamp_ = stamp;
    remote_valid_ = true;
  } catch (const std::bad_alloc&) {
    remote_valid_ = false;
  }
  return TQ_S_OK;
}

TQSTATUS TQEBMetaDeployment::NewACL(const char* method, ITQEBACL** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  char remote[256] = "";
  TQSTATUS st = RemoteInterface(remote, sizeof remote);
  if (st != TQ_S_OK || remote[0] == '\0') return TQ_E_INVALIDARG;
  // A read-only descriptor hands out read-only access lists.  The one handed
  // out last is renewed when nothing else holds it any more (the slot's own
  // reference is then the only one: no one else can reach it to take one).
  TQLockGuard hold(acl_mu_);
  if (acl_spare_) {
    acl_spare_->AddRef();
    if (acl_spare_->Release() == 1) {
      try {
        acl_spare_->Renew(read_only_, remote, method);
        acl_spare_.copy_to(out);
        return TQ_S_OK;
      } catch (const std::bad_alloc&) {
        acl_spare_.reset();  // half renewed: dropped
      }
    }
  }
  auto* acl = new (std::nothrow) TQEBACL(module_.get(), read_only_, remote, method);
  if (acl == nullptr) return TQ_E_OUTOFMEMORY;
  if (!acl_spare_) acl_spare_ = TQComPtr<TQEBACL>::share(acl);
  *out = acl;
  return TQ_S_OK;
}

TQSTATUS TQEBMetaDeployment::GetACLByMethod(const char* method, ITQObject*, TQULONG, ITQEBACL** out) {
  return NewACL(method, out);
}

TQSTATUS TQEBMetaDeployment::CreateACLEntry(const char* method, ITQObject*, TQULONG, ITQEBACL** out) {
  if (out != nullptr) *out = nullptr;
  if (out != nullptr && read_only_) return TQ_E_FAIL;
  return NewACL(method, out);
}

TQSTATUS TQEBMetaDeployment::DeleteACLEntry(const char* method, ITQObject*, TQULONG) {
  // Dropping a method's list would let every caller in: never through a
  // read-only descriptor.
  if (read_only_) return TQ_E_FAIL;
  TQComPtr<ITQEBACL> acl;
  TQSTATUS st = NewACL(method, acl.put());
  if (st != TQ_S_OK) return st;
  return acl->Delete();
}

// --- named values ----------------------------------------------------------

TQSTATUS TQEBMetaDeployment::GetNamedVal(const char* name, TQULONG* out) {
  return TQEBMetaGetNamedVal(key_.get(), name, out);
}
TQSTATUS TQEBMetaDeployment::SetNamedVal(const char* name, TQULONG value) {
  if (read_only_) return TQ_E_FAIL;
  return TQEBMetaSetNamedVal(key_.get(), name, value);
}
TQSTATUS TQEBMetaDeployment::GetNamedStringVal(const char* name, char* buffer, TQULONG size) {
  return TQEBMetaGetNamedStringVal(key_.get(), name, buffer, size);
}
TQSTATUS TQEBMetaDeployment::SetNamedStringVal(const char* name, const char* value) {
  if (read_only_) return TQ_E_FAIL;
  return TQEBMetaSetNamedStringVal(key_.get(), name, value);
}
TQSTATUS TQEBMetaDeployment::GetNamedBinaryVal(const char* name, unsigned char* buffer, TQULONG size) {
  return TQEBMetaGetNamedBinaryVal(key_.get(), name, buffer, size);
}
TQSTATUS TQEBMetaDeployment::SetNamedBinaryVal(const char* name, unsigned char* data, TQULONG length) {
  if (read_only_) return TQ_E_FAIL;
  return TQEBMetaSetNamedBinaryVal(key_.get(), name, data, length);
}
TQSTATUS TQEBMetaDeployment::GetNamedBinaryValSize(const char* name, TQULONG* out) {
  return TQEBMetaGetNamedBinaryValSize(key_.get(), name, out);
}

TQSTATUS TQEBMetaDeployment::Flush() {
  if (read_only_) return TQ_S_OK;
  // The minor part keeps all 16 bits; it wraps to 0 after 65535.
  version_ = (version_ & 0xFFFF0000u) | ((version_ + 1) & 0xFFFF);
  TQSTATUS st = TQSetCurrentVersion(classdef_.get(), text_, version_);
  TQComPtr<ITQGDSKey> classKey;
  TQSTATUS open = classdef_->GetSubKey(text_, classKey.put());
  if (open != TQ_S_OK || !classKey) return st;
  const TQULONG major = version_ >> 16;
  if (major == 0) return st;
  char previous[16];
  std::snprintf(previous, sizeof previous, "%u", unsigned(major - 1));
  TQComPtr<ITQGDSKey> old;
  if (classKey->GetSubKey(previous, old.put()) != TQ_S_OK || !old) return st;
  old.reset();
  return TQGDSDeleteTree(classKey.get(), previous);
}

// ---------------------------------------------------------------------------

TQEBMetaSession::~TQEBMetaSession() = default;

TQSTATUS TQEBMetaSession::GetCached(TQULONG bit, const char* name, TQULONG* slot, TQULONG* out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  TQLockGuard hold(mu_);
  if ((cached_ & bit) == 0) {
    TQULONG v = 0;
    TQSTATUS st = ReadNumber(key_.get(), name, &v);
    if (st != TQ_S_OK) return st;
    *slot = v;
    cached_ |= bit;
  }
  *out = *slot;
  return TQ_S_OK;
}

TQSTATUS TQEBMetaSession::SetCached(TQULONG bit, const char* name, TQULONG* slot, TQULONG value) {
  if (read_only_) return TQ_E_FAIL;
  TQSTATUS st = TQEBMetaSetNamedVal(key_.get(), name, value);
  if (st != TQ_S_OK) return st;
  TQLockGuard hold(mu_);
  *slot = value;
  cached_ |= bit;
  return TQ_S_OK;
}

TQSTATUS TQEBMetaSession::GetSessionTimeout(TQULONG* out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = 0;
  TQSTATUS st = GetCached(0x01, "SessionTimeout", &session_timeout_, out);
  if (st == TQ_S_OK && *out != 0) return st;
  return admin_->GetDefaultSessionTimeout(out);
}

TQSTATUS TQEBMetaSession::SetSessionTimeout(TQULONG value) {
  return SetCached(0x01, "SessionTimeout", &session_timeout_, value);
}

TQSTATUS TQEBMetaSession::GetStateManagementType(TQULONG* out) {
  return GetCached(0x02, "StateManagementType", &state_type_, out);
}

TQSTATUS TQEBMetaSession::SetStateManagementType(TQULONG value) {
  return SetCached(0x02, "StateManagementType", &state_type_, value);
}

TQSTATUS TQEBMetaSession::GetIsThreadSafe(char* out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  TQULONG v = 0;
  TQSTATUS st = GetCached(0x04, "IsThreadSafe", &thread_safe_, &v);
  if (st == TQ_S_OK) *out = v != 0 ? 1 : 0;
  return st;
}

TQSTATUS TQEBMetaSession::SetIsThreadSafe(char value) {
  return SetCached(0x04, "IsThreadSafe", &thread_safe_, value ? 1 : 0);
}

TQEBMetaEntity::~TQEBMetaEntity() = default;

TQSTATUS TQEBMetaEntity::GetPrimaryKeyClassName(char* buffer, TQULONG size) {
  return TQEBMetaGetNamedStringVal(key_.get(), "PrimaryKeyClassName", buffer, size);
}

TQSTATUS TQEBMetaEntity::SetPrimaryKeyClassName(const char* name) {
  if (read_only_) return TQ_E_FAIL;
  return TQEBMetaSetNamedStringVal(key_.get(), "PrimaryKeyClassName", name);
}
