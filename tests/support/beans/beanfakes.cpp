#include "beanfakes.h"

#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "tqbytes.h"
#include "tqcontext.h"

namespace tqtest {

namespace {

// Copies text with its terminator under the size rules that the string getters here share. `size`
// counts the terminator: "abc" needs 4, and with 3 the result is TQ_E_BUFTOOSMALL.
TQSTATUS CopyText(const std::string& text, char* buffer, TQULONG size) {
  if (buffer == nullptr) return TQ_E_INVALIDARG;
  if (text.size() + 1 > size) {
    // A caller that ignores the status then reads an empty string, not old bytes. With size 0
    // there is no room even for the terminator, so nothing is written.
    if (size > 0) buffer[0] = '\0';
    return TQ_E_BUFTOOSMALL;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return TQ_S_OK;
}

// Adds the line `make` builds to the recorder, when there is one and it
// keeps its lines: a fake in a host process whose lines nobody reads builds
// no text.
template <class F>
void Record(EngineRecorder* rec, F make) {
  if (rec != nullptr && rec->Keeps()) rec->Add(std::string(make()));
}

// Takes the interface pointer as the caller typed it, so an object with several interfaces can be
// registered under one name per interface.
template <class I>
void Register(ITQContext* ctx, const char* name, I* object) {
  ctx->SetObject(name, 0, 0, 0, object, nullptr, nullptr, 0);
}

// ---------------------------------------------------------------- security

class BeanPrincipal : public TQObjectImpl<TQQI_STANDARD, ITQPrincipal, ITQMarshal> {
 public:
  // An empty name marks a principal that is still to be named, by SetPrincipalName or by
  // Unmarshal.
  BeanPrincipal(EngineRecorder* rec, std::string name, std::string domain)
      : rec_(rec), name_(std::move(name)), domain_(std::move(domain)) {}
  TQSTATUS GetPrincipalDomain(char* buffer, TQULONG size) override { return CopyText(domain_, buffer, size); }
  // Domain and name joined by a backslash: domain "D" and name "bob" give "D\bob". With an empty
  // domain the backslash still stands in front.
  TQSTATUS GetPrincipalId(char* buffer, TQULONG size) override {
    return CopyText(domain_ + "\\" + name_, buffer, size);
  }
  TQSTATUS GetPrincipalType(TQULONG* type) override {
    if (type == nullptr) return TQ_E_INVALIDARG;
    *type = TQPRINCIPAL_USER;
    return TQ_S_OK;
  }
  TQSTATUS GetPrincipalName(char* buffer, TQULONG size) override {
    Record(rec_, [&] { return "principal.GetPrincipalName " + RecArg(name_.c_str()); });
    return CopyText(name_, buffer, size);
  }
  TQSTATUS SetPrincipalName(const char* name) override {
    if (name == nullptr) return TQ_E_INVALIDARG;
    // A name can be set once: a principal that has one refuses another. Setting an empty name
    // succeeds and leaves the principal open to a later one.
    if (!name_.empty()) return TQ_E_FAIL;
    name_ = name;
    return TQ_S_OK;
  }
  // Marshalled form: magic, big-endian name length, name bytes.
  TQSTATUS MarshalSize(TQULONG* size) override {
    // Eight bytes of header and then the name without a terminator, so "bob" takes 11. The domain
    // is not part of the form.
    if (size == nullptr) return TQ_E_INVALIDARG;
    *size = 8 + TQULONG(name_.size());
    return TQ_S_OK;
  }
  // The call passes no buffer size, so the caller must supply as many bytes as MarshalSize
  // reports.
  TQSTATUS Marshal(unsigned char* out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    tqbytes::put32(out, kPrincipalMagic);
    tqbytes::put32(out + 4, TQULONG(name_.size()));
    std::memcpy(out + 8, name_.data(), name_.size());
    return TQ_S_OK;
  }
  TQSTATUS Unmarshal(unsigned char* bytes, TQULONG length) override {
    // The length is tested before the magic is read, and it also keeps `length - 8` below from
    // wrapping around.
    if (bytes == nullptr || length < 8 || tqbytes::get32(bytes) != kPrincipalMagic) return TQ_E_FAIL;
    TQULONG n = tqbytes::get32(bytes + 4);
    // The stored length may not reach past the input: with 10 bytes in all, a name length of 2
    // passes and 3 fails. Bytes after the name are ignored.
    if (n > length - 8) return TQ_E_FAIL;
    // Replaces the name even when there is one, unlike SetPrincipalName. The domain stays as the
    // constructor set it.
    name_.assign(reinterpret_cast<char*>(bytes + 8), n);
    Record(rec_, [&] { return "principal.Unmarshal " + RecArg(name_.c_str()); });
    return TQ_S_OK;
  }
  TQSTATUS MarshalBuffer(ITQBuffer*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS UnmarshalBuffer(ITQBuffer*, TQULONG) override { return TQ_E_FAIL; }

 private:
  EngineRecorder* rec_;
  std::string name_;
  std::string domain_;
};

// A group without a member list: it makes up a principal for whatever name is asked for, so tests
// need not set up users.
class BeanGroup : public TQObjectImpl<TQQI_STANDARD, ITQPrincipalGroup> {
 public:
  BeanGroup(EngineRecorder* rec, std::string domain) : rec_(rec), domain_(std::move(domain)) {}
  TQSTATUS AddPrincipal(TQULONG, ITQPrincipal*) override { return TQ_E_FAIL; }
  TQSTATUS RemovePrincipal(const char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetPrincipal(const char* name, TQULONG flags, ITQPrincipal** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    Record(rec_, [&] { return "group.GetPrincipal " + RecArg(name) + " " + RecArg(flags); });
    // "nobody" is the reserved name for testing an unknown user. It fails like a null name, with
    // *out already null and the call already recorded.
    if (name == nullptr || std::strcmp(name, "nobody") == 0) return TQ_E_FAIL;
    *out = NewBeanPrincipal(rec_, name, domain_.c_str());
    return TQ_S_OK;
  }
  // Claims membership for whichever principal is passed, even null.
  TQSTATUS HasPrincipal(TQULONG, ITQPrincipal*, char* result) override {
    if (result) *result = 1;
    return TQ_S_OK;
  }
  TQSTATUS EnumPrincipals(const char*, TQULONG, TQULONG, ITQEnumObject**) override { return TQ_E_FAIL; }

 private:
  EngineRecorder* rec_;
  std::string domain_;
};

// Entry point to principals by two interfaces: the module gives groups, which make named
// principals, and the factory makes blank ones.
class BeanPrincipalModule : public TQObjectImpl<TQQI_ALT, ITQModulePrincipal, ITQPrincipalFactory> {
 public:
  explicit BeanPrincipalModule(EngineRecorder* rec) : rec_(rec) {}
  TQSTATUS Init(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS Uninit(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS GetPrincipalGroup(const char* domain, ITQPrincipalGroup** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    Record(rec_, [&] { return "principals.GetPrincipalGroup " + RecArg(domain); });
    *out = new BeanGroup(rec_, domain ? domain : "");
    return TQ_S_OK;
  }
  TQSTATUS EnumPrincipalGroups(const char*, TQULONG, TQULONG, ITQEnumObject**) override { return TQ_E_FAIL; }
  // The principal starts without a name so that SetPrincipalName can still succeed on it. `type`
  // is recorded but does not change what is made.
  TQSTATUS CreatePrincipal(const char* domain, TQULONG type, TQULONG reserved, ITQPrincipal** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    Record(rec_, [&] {
      return "principals.CreatePrincipal " + RecArg(domain) + " " + RecArg(type) + " " + RecArg(reserved);
    });
    *out = NewBeanPrincipal(rec_, "", domain ? domain : "");
    return TQ_S_OK;
  }

 private:
  EngineRecorder* rec_;
};

// Keeps a stack of current principals for each thread, so that one thread's push is not seen by
// another. SetPrincipal with a principal pushes, with null it pops: after pushing A and B, one pop
// makes A current again.
class BeanPrincipalMgr : public TQObjectImpl<TQQI_STANDARD, ITQPrincipalMgr> {
 public:
  explicit BeanPrincipalMgr(EngineRecorder* rec) : rec_(rec) {}
  TQSTATUS SetPrincipal(ITQPrincipal* principal) override {
    std::lock_guard<std::mutex> g(mu_);
    // Makes an empty stack on a thread's first call. The reference stays usable because mu_ is
    // held to the end of the method.
    auto& stack = stacks_[std::this_thread::get_id()];
    // Recorded while mu_ is held, so the lines stand in the order in which the stacks changed. A
    // pop is recorded even when it then fails on an empty stack.
    Record(rec_, [&] { return principal ? "principalmgr.push" : "principalmgr.pop"; });
    if (principal == nullptr) {
      if (stack.empty()) return TQ_E_FAIL;
      stack.pop_back();
      return TQ_S_OK;
    }
    stack.push_back(TQComPtr<ITQPrincipal>::share(principal));
    return TQ_S_OK;
  }
  // Hands out the top of the calling thread's stack without popping it. An empty stack is a
  // failure with *out null, not a success with no principal.
  TQSTATUS GetPrincipal(ITQPrincipal** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    std::lock_guard<std::mutex> g(mu_);
    auto& stack = stacks_[std::this_thread::get_id()];
    if (stack.empty()) return TQ_E_FAIL;
    stack.back().copy_to(out);
    return TQ_S_OK;
  }
  // Number of pushes not yet popped on the calling thread, read by BeanPrincipalDepth to check
  // that they balance.
  int Depth() {
    std::lock_guard<std::mutex> g(mu_);
    return int(stacks_[std::this_thread::get_id()].size());
  }

 private:
  EngineRecorder* rec_;
  std::mutex mu_;
  std::map<std::thread::id, std::vector<TQComPtr<ITQPrincipal>>> stacks_;
};

// Gives the same fixed answer to every permission question. Grants and revocations are recorded
// and otherwise have no effect on it; TrackingACL is the list that remembers.
class BeanACL : public TQObjectImpl<TQQI_STANDARD, ITQACL> {
 public:
  BeanACL(EngineRecorder* rec, TQULONG permitted) : rec_(rec), permitted_(permitted) {}
  TQSTATUS IsPermitted(ITQPrincipal* principal, const char* permission, TQULONG* result) override {
    if (principal == nullptr || permission == nullptr || result == nullptr) return TQ_E_INVALIDARG;
    // The status of the name call is not looked at, so the buffer starts empty. A BeanPrincipal's
    // name of more than 255 characters does not fit and also reads as empty.
    char name[256] = "";
    // A BeanPrincipal records its own GetPrincipalName line during this call, so that line comes
    // before the acl.IsPermitted one.
    principal->GetPrincipalName(name, sizeof name);
    Record(rec_, [&] { return "acl.IsPermitted " + RecArg(name) + " " + RecArg(permission); });
    *result = permitted_;
    return TQ_S_OK;
  }
  TQSTATUS GrantPermission(ITQPrincipal*, const char* permission) override {
    Record(rec_, [&] { return "acl.GrantPermission " + RecArg(permission); });
    return TQ_S_OK;
  }
  TQSTATUS RevokePermission(ITQPrincipal*, const char* permission) override {
    Record(rec_, [&] { return "acl.RevokePermission " + RecArg(permission); });
    return TQ_S_OK;
  }
  TQSTATUS RemovePermission(ITQPrincipal*, const char*) override { return TQ_S_OK; }
  TQSTATUS RemovePrincipal(ITQPrincipal*) override { return TQ_S_OK; }
  TQSTATUS EnumPrincipals(ITQEnumObject**) override { return TQ_E_FAIL; }
  TQSTATUS EnumGrantedPermissions(ITQPrincipal*, ITQEnumObject**) override { return TQ_E_FAIL; }
  TQSTATUS EnumRevokedPermissions(ITQPrincipal*, ITQEnumObject**) override { return TQ_E_FAIL; }

 private:
  EngineRecorder* rec_;
  TQULONG permitted_;
};

// Principals handed out one by one.
class BeanPrincipalEnum : public TQObjectImpl<TQQI_STANDARD, ITQEnumObject> {
 public:
  // Takes over the caller's reference, so a freshly made principal can be passed straight in and
  // must not be released by the caller.
  void Add(ITQPrincipal* adopt) { items_.emplace_back(adopt); }
  TQSTATUS EnumCount(TQULONG* count) override {
    if (count == nullptr) return TQ_E_INVALIDARG;
    *count = TQULONG(items_.size());
    return TQ_S_OK;
  }
  TQSTATUS EnumNext(ITQObject** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    // The end of the list is reported as TQ_E_FAIL with *out null, and stays so until EnumReset.
    if (pos_ >= items_.size()) return TQ_E_FAIL;
    items_[pos_++].copy_to(out);
    return TQ_S_OK;
  }
  // Goes back to the first item whatever position the argument names.
  TQSTATUS EnumReset(TQULONG) override {
    pos_ = 0;
    return TQ_S_OK;
  }
  TQSTATUS AppendObject(TQULONG, ITQObject*) override { return TQ_E_FAIL; }

 private:
  std::vector<TQComPtr<ITQPrincipal>> items_;
  std::size_t pos_ = 0;
};

// An access list that keeps the names granted a permission: IsPermitted
// answers 1 for a granted name, else 4.
class TrackingACL : public TQObjectImpl<TQQI_STANDARD, ITQACL> {
 public:
  explicit TrackingACL(EngineRecorder* rec) : rec_(rec) {}
  // Copies grants and the closed state into a new list, which from then on changes independently.
  // The locked mutex is the source's; the copy's needs no lock, as no other thread knows the copy
  // yet.
  TrackingACL* Clone() {
    auto* copy = new TrackingACL(rec_);
    std::lock_guard<std::mutex> g(mu_);
    copy->granted_ = granted_;
    copy->closed_ = closed_;
    return copy;
  }
  TQSTATUS IsPermitted(ITQPrincipal* principal, const char* permission, TQULONG* result) override {
    if (principal == nullptr || permission == nullptr || result == nullptr) return TQ_E_INVALIDARG;
    char name[256] = "";
    // Asked before mu_ is taken, so that no call into the principal runs under this list's lock.
    principal->GetPrincipalName(name, sizeof name);
    Record(rec_, [&] { return "acl.IsPermitted " + RecArg(name) + " " + RecArg(permission); });
    std::lock_guard<std::mutex> g(mu_);
    *result = closed_ ? 2 : 4;
    // Name and permission must both match exactly. After granting "read" to "ann", she gets 1 for
    // "read", but 4 for "write", or 2 if the list is closed.
    for (const auto& entry : granted_) {
      if (entry.first == name && entry.second == permission) *result = 1;
    }
    return TQ_S_OK;
  }
  TQSTATUS GrantPermission(ITQPrincipal* principal, const char* permission) override {
    if (principal == nullptr || permission == nullptr) return TQ_E_INVALIDARG;
    char name[256] = "";
    principal->GetPrincipalName(name, sizeof name);
    Record(rec_, [&] { return "acl.GrantPermission " + RecArg(name) + " " + RecArg(permission); });
    std::lock_guard<std::mutex> g(mu_);
    // Granting the same pair again succeeds without a second entry, so EnumPrincipals does not
    // list it twice.
    for (const auto& entry : granted_) {
      if (entry.first == name && entry.second == permission) return TQ_S_OK;
    }
    granted_.emplace_back(name, permission);
    return TQ_S_OK;
  }
  TQSTATUS RevokePermission(ITQPrincipal*, const char*) override { return TQ_E_FAIL; }
  TQSTATUS RemovePermission(ITQPrincipal*, const char*) override { return TQ_E_FAIL; }
  TQSTATUS RemovePrincipal(ITQPrincipal*) override { return TQ_E_FAIL; }
  // Builds a snapshot with one new principal per granted pair, so a name that holds two
  // permissions appears twice. Later grants do not show up in an enumerator already handed out.
  TQSTATUS EnumPrincipals(ITQEnumObject** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    auto* e = new BeanPrincipalEnum;
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& entry : granted_) e->Add(NewBeanPrincipal(rec_, entry.first.c_str()));
    *out = e;
    return TQ_S_OK;
  }
  TQSTATUS EnumGrantedPermissions(ITQPrincipal*, ITQEnumObject**) override { return TQ_E_FAIL; }
  TQSTATUS EnumRevokedPermissions(ITQPrincipal*, ITQEnumObject**) override { return TQ_E_FAIL; }

 public:
  // A closed list answers 2 (revoked) for the names it has not granted.
  void Close(const std::vector<std::string>& names, const char* permission) {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    // Adds to the grants already held and does not look for duplicates, unlike GrantPermission.
    for (const auto& n : names) granted_.emplace_back(n, permission);
  }

 private:
  EngineRecorder* rec_;
  std::mutex mu_;
  // Pairs of principal name and permission. Principals are matched by name alone, so two objects
  // with the same name count as one.
  std::vector<std::pair<std::string, std::string>> granted_;
  bool closed_ = false;
};

// Makes the access lists. The kind of list is settled by the `permitted` value given at
// construction, not by the flags of a call.
class BeanACLModule : public TQObjectImpl<TQQI_ALT, ITQModuleACL> {
 public:
  BeanACLModule(EngineRecorder* rec, TQULONG permitted) : rec_(rec), permitted_(permitted) {}
  TQSTATUS Init(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS Uninit(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS CreateACL(TQULONG flags, ITQACL** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    Record(rec_, [&] { return "aclmodule.CreateACL " + RecArg(flags); });
    // kTrackGrants is a marker and not an answer: it selects lists that remember their grants.
    // Other values become the fixed answer of a BeanACL.
    if (permitted_ == kTrackGrants) {
      *out = new TrackingACL(rec_);
      return TQ_S_OK;
    }
    *out = new BeanACL(rec_, permitted_);
    return TQ_S_OK;
  }

 private:
  EngineRecorder* rec_;
  TQULONG permitted_;
};

// Stores access lists by name. Plain lists are handed out as the stored object itself and tracking
// lists as copies, so a grant made on a fetched tracking list takes effect here only once AddACL
// stores that list again.
class BeanACLDomain : public TQObjectImpl<TQQI_ALT, ITQACLDomain> {
 public:
  explicit BeanACLDomain(EngineRecorder* rec) : rec_(rec) {}
  TQSTATUS Init(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS Uninit(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS AddACL(const char* name, TQULONG, ITQACL* acl) override {
    if (name == nullptr || acl == nullptr) return TQ_E_INVALIDARG;
    Record(rec_, [&] { return "acldomain.AddACL " + RecArg(name); });
    // Whether it is a tracking list is asked once here, not at every GetACL.
    Entry entry{TQComPtr<ITQACL>::share(acl), dynamic_cast<TrackingACL*>(acl)};
    std::lock_guard<std::mutex> g(mu_);
    // A list already stored under the name is replaced, together with its tracking pointer, so the
    // two never point to different lists.
    lists_.insert_or_assign(name, std::move(entry));
    return TQ_S_OK;
  }
  TQSTATUS RemoveACL(const char* name, TQULONG) override {
    if (name == nullptr) return TQ_E_INVALIDARG;
    Record(rec_, [&] { return "acldomain.RemoveACL " + RecArg(name); });
    std::lock_guard<std::mutex> g(mu_);
    auto it = lists_.find(name);
    // Removing an unknown name is a failure here, while UnregisterACLDomain below accepts one.
    if (it == lists_.end()) return TQ_E_FAIL;
    lists_.erase(it);
    return TQ_S_OK;
  }
  TQSTATUS GetACL(const char* name, TQULONG, ITQACL** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    if (name == nullptr) return TQ_E_INVALIDARG;
    Record(rec_, [&] { return "acldomain.GetACL " + RecArg(name); });
    // Stays held while Clone takes the list's own mutex, so the order is domain first, then list.
    // Code in TrackingACL must not call back into the domain with its lock held.
    std::lock_guard<std::mutex> g(mu_);
    auto it = lists_.find(name);
    if (it == lists_.end()) return TQ_E_FAIL;
    // A tracking list is handed out as a copy, as a stored list would be.
    if (it->second.tracking != nullptr) {
      *out = it->second.tracking->Clone();
      return TQ_S_OK;
    }
    it->second.list.copy_to(out);
    return TQ_S_OK;
  }
  TQSTATUS EnumACL(const char*, TQULONG, TQULONG, ITQEnumObject** out) override {
    if (out) *out = nullptr;
    return TQ_E_FAIL;
  }

 private:
  struct Entry {
    // Holds the reference that keeps `tracking` valid, since both point to the same object. The
    // two must be set together.
    TQComPtr<ITQACL> list;
    TrackingACL* tracking;  // the list itself when it is a tracking list
  };
  EngineRecorder* rec_;
  std::mutex mu_;
  // std::less<> lets find take the const char* as it is, without building a std::string for each
  // lookup.
  std::map<std::string, Entry, std::less<>> lists_;
};

class BeanACLDomainMgr : public TQObjectImpl<TQQI_ALT, ITQACLDomainMgr> {
 public:
  explicit BeanACLDomainMgr(EngineRecorder* rec) : rec_(rec) {}
  TQSTATUS Init(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS Uninit(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS RegisterACLDomain(const char* name, TQULONG, ITQACLDomain* domain) override {
    if (name == nullptr || domain == nullptr) return TQ_E_INVALIDARG;
    Record(rec_, [&] { return "acldomainmgr.RegisterACLDomain " + RecArg(name); });
    std::lock_guard<std::mutex> g(mu_);
    // Registering a name again replaces the earlier domain.
    domains_[name] = TQComPtr<ITQACLDomain>::share(domain);
    return TQ_S_OK;
  }
  TQSTATUS UnregisterACLDomain(const char* name, TQULONG) override {
    if (name == nullptr) return TQ_E_INVALIDARG;
    std::lock_guard<std::mutex> g(mu_);
    auto it = domains_.find(name);
    // An unknown name is not an error, so unregistering twice is harmless.
    if (it != domains_.end()) domains_.erase(it);
    return TQ_S_OK;
  }
  TQSTATUS GetACLDomain(const char* name, TQULONG, ITQACLDomain** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    if (name == nullptr) return TQ_E_INVALIDARG;
    std::lock_guard<std::mutex> g(mu_);
    auto it = domains_.find(name);
    if (it == domains_.end()) return TQ_E_FAIL;
    it->second.copy_to(out);
    return TQ_S_OK;
  }

 private:
  EngineRecorder* rec_;
  std::mutex mu_;
  std::map<std::string, TQComPtr<ITQACLDomain>> domains_;
};

// A thread module that can be initialised but does no work: its thread, sleep and option calls all
// fail.
class IdleThreadModule : public TQObjectImpl<TQQI_STANDARD, ITQModuleThread> {
 public:
  TQSTATUS Init(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS Uninit(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS CreateThread(ITQThread**, TQThreadStartFn, std::uintptr_t) override { return TQ_E_FAIL; }
  TQSTATUS GetCurrentThread(ITQThread**) override { return TQ_E_FAIL; }
  TQSTATUS Sleep(TQULONG, TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS GetOptions(TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS SetOptions(TQULONG*) override { return TQ_E_FAIL; }
};

// ---------------------------------------------------------------- bean bridge

class FakeBean : public TQObjectImpl<TQQI_STANDARD, ITQObject> {};

// The home that FakeHomeFactory hands out. Activate does the real work; the transport callbacks
// leave a recorded line at most, and the other bean object calls fail. The administration calls
// read and write numbered slots.
class FakeHome : public TQObjectImpl<TQQI_STANDARD, ITQEBHome, ITQEBHomeAdmin> {
 public:
  // Takes its own references to the context and the home identifier, released in the destructor.
  // Either may be null.
  FakeHome(BeanBridge* bridge, ITQContext* ctx, ITQEBObjectId* homeId) : bridge_(bridge), ctx_(ctx), id_(homeId) {
    if (ctx_) ctx_->AddRef();
    if (id_) id_->AddRef();
  }
  ~FakeHome() override {
    tq_release(ctx_);
    tq_release(id_);
  }

  TQSTATUS GetId(ITQEBObjectId** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = id_;
    if (id_) id_->AddRef();
    return TQ_S_OK;
  }
  TQSTATUS InitTransport() override { return Note("home.InitTransport"); }
  TQSTATUS UninitTransport() override { return Note("home.UninitTransport"); }
  TQSTATUS UninitTransportCB() override { return TQ_S_OK; }
  TQSTATUS EBObjectUninitTransportCB(ITQEBObject*) override { return Note("home.EBObjectUninitTransportCB"); }
  TQSTATUS EBObjectReinitTransport(ITQEBObject*) override { return Note("home.EBObjectReinitTransport"); }
  TQSTATUS GetEBObject(ITQEBObject** out) override { return Fail(out); }
  TQSTATUS ReleaseEBObject(ITQEBObject*) override { return TQ_E_FAIL; }
  TQSTATUS CreateEBObject(ITQEBObject** out) override { return Fail(out); }
  TQSTATUS DestroyEBObject(ITQEBObject*) override { return TQ_E_FAIL; }
  TQSTATUS Activate(ITQEBObjectId* id, ITQObject** out) override;
  TQSTATUS GetStatelessEBObjectId(ITQEBObjectId** out) override { return Fail(out); }
  TQSTATUS CreateStatefulEBObjectId(ITQEBObjectId** out) override { return Fail(out); }
  TQSTATUS CreateEntityEBObjectId(unsigned char*, TQULONG, ITQEBObjectId** out) override { return Fail(out); }
  TQSTATUS DeactivateEntityBean(ITQEBObject*) override { return TQ_E_FAIL; }
  TQSTATUS GetEntityBean(ITQEBObjectId*, ITQEBObject** out) override { return Fail(out); }
  TQSTATUS CreateSessionBean(ITQEBObjectId*, ITQEBObject** out) override { return Fail(out); }
  TQSTATUS RegisterEntityBean(ITQEBObject*) override { return TQ_E_FAIL; }
  TQSTATUS RemoveCOM(ITQEBObject*) override { return TQ_E_FAIL; }

  // Administration: twenty values kept by slot.
  TQSTATUS SetEBObjectFreePoolMax(TQULONG v) override { return Set(0, v); }
  TQSTATUS GetEBObjectFreePoolMax(TQULONG* out) override { return Get(0, out); }
  TQSTATUS SetEBObjectPoolMax(TQULONG v) override { return Set(1, v); }
  TQSTATUS GetEBObjectPoolMax(TQULONG* out) override { return Get(1, out); }
  TQSTATUS SetEBImplFreePoolMax(TQULONG v) override { return Set(2, v); }
  TQSTATUS GetEBImplFreePoolMax(TQULONG* out) override { return Get(2, out); }
  TQSTATUS SetEBImplPoolMax(TQULONG v) override { return Set(3, v); }
  TQSTATUS GetEBImplPoolMax(TQULONG* out) override { return Get(3, out); }
  // Slots 4 and 5, the two current sizes, have no setter, so they read as 0.
  TQSTATUS GetCurrentEBObjectPoolSize(TQULONG* out) override { return Get(4, out); }
  TQSTATUS GetCurrentEBImplPoolSize(TQULONG* out) override { return Get(5, out); }
  // A reset goes through Set, so the recorder shows it as a homeadmin.Set line for the slot with
  // the value 0.
  TQSTATUS ResetEBObjectPoolAllocErrorCount() override { return Set(6, 0); }
  TQSTATUS GetEBObjectPoolAllocErrorCount(TQULONG* out) override { return Get(6, out); }
  TQSTATUS ResetEBImplPoolAllocErrorCount() override { return Set(7, 0); }
  TQSTATUS GetEBImplPoolAllocErrorCount(TQULONG* out) override { return Get(7, out); }
  TQSTATUS ResetSystemExceptionCount() override { return Set(8, 0); }
  TQSTATUS GetSystemExceptionCount(TQULONG* out) override { return Get(8, out); }
  TQSTATUS ResetApplicationExceptionCount() override { return Set(9, 0); }
  TQSTATUS GetApplicationExceptionCount(TQULONG* out) override { return Get(9, out); }
  TQSTATUS SetSessionTimerInterval(TQULONG v) override { return Set(10, v); }
  TQSTATUS GetSessionTimerInterval(TQULONG* out) override { return Get(10, out); }

 private:
  TQSTATUS Note(const char* line) {
    Record(bridge_->rec, [&] { return line; });
    return TQ_S_OK;
  }
  // Clears the out pointer before failing, so that a caller never finds an old value in it.
  template <class T>
  TQSTATUS Fail(T** out) {
    if (out) *out = nullptr;
    return TQ_E_FAIL;
  }
  // Accepts any value without a range check. The index must be below the size of values_.
  TQSTATUS Set(int i, TQULONG v) {
    Record(bridge_->rec, [&] { return "homeadmin.Set " + std::to_string(i) + " " + RecArg(v); });
    values_[i] = v;
    return TQ_S_OK;
  }
  TQSTATUS Get(int i, TQULONG* out) {
    if (out == nullptr) return TQ_E_INVALIDARG;
    // Lets a test make a single getter fail with a status of its choice. *out is left untouched
    // then, and Set still works on that slot.
    if (i == bridge_->admin_fail_slot) return bridge_->admin_fail_status;
    *out = values_[i];
    return TQ_S_OK;
  }

  BeanBridge* bridge_;
  ITQContext* ctx_;
  ITQEBObjectId* id_;
  // One element for each slot number used above, 0 to 10. They are atomic because Set and Get take
  // no lock.
  std::atomic<TQULONG> values_[11] = {};
};

// Makes a new bean, registers it under the GUID and key of `id`, optionally adds a dispatcher, and
// returns the bean. Nothing is looked up first, so a second activation of the same identifier
// makes another bean.
TQSTATUS FakeHome::Activate(ITQEBObjectId* id, ITQObject** out) {
  if (id == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  // Counted and recorded before the forced status is tested, so activations that a test makes fail
  // are counted too. Calls with null arguments are not.
  ++bridge_->activations;
  Record(bridge_->rec, [&] { return "home.Activate"; });
  if (bridge_->activate_status != TQ_S_OK) return bridge_->activate_status;
  TQComPtr<ITQEBRot> rot;
  if (TQContextGet(ctx_, "IID_ITQEBRot", rot.put()) != TQ_S_OK || !rot) return TQ_E_FAIL;
  GUID guid{};
  unsigned char* key = nullptr;
  TQULONG length = 0;
  id->GetGUID(&guid);
  // The statuses of GetGUID and GetKey are not looked at; the values set above stand if a call
  // leaves them alone.
  id->GetKey(&key, &length);
  TQComPtr<FakeBean> bean(new FakeBean());
  // The registration is made between LockEntries and UnlockEntries for the same GUID.
  rot->LockEntries(guid);
  TQSTATUS st = rot->RegisterInstance(0, guid, key, length, bean->AsObject());
  // Done before the status is examined, so a refused registration does not leave the entries
  // locked.
  rot->UnlockEntries(guid);
  rot.reset();
  // Runs only after the bean is registered. Its own failure becomes the result of Activate.
  if (st == TQ_S_OK && bridge_->register_dispatcher) {
    TQComPtr<ITQFPSkelMgr> skel;
    st = TQContextGet(ctx_, "IID_ITQFPSkelMgr", skel.put());
    if (st == TQ_S_OK && skel) {
      TQComPtr<ITQFPDispatcher> dispatcher(NewFakeDispatcher(bridge_, bridge_->payloads));
      // Receives the object reference that RegisterDispatcher returns. It is not needed further
      // and is released at the end of the block.
      TQComPtr<ITQFPObjectRef> ref;
      st = skel->RegisterDispatcher(id, dispatcher.get(), ref.put());
    }
  }
  // *out is still null here, and the smart pointer gives up this method's reference to the bean.
  if (st != TQ_S_OK) return st;
  *out = bean.detach()->AsObject();  // the caller's reference
  return TQ_S_OK;
}

// Builds at most one home at a time and hands the same one to later callers. mu_ guards both the
// home and the context.
class FakeHomeFactory : public TQObjectImpl<TQQI_STANDARD, ITQEBHomeFactory> {
 public:
  explicit FakeHomeFactory(BeanBridge* bridge) : bridge_(bridge) {}
  ~FakeHomeFactory() override {
    tq_release(home_);
    tq_release(ctx_);
  }
  TQSTATUS CreateEBHome(ITQEBObjectId* homeId, ITQEBHome** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    Record(bridge_->rec, [&] { return "factory.CreateEBHome"; });
    // Success with a null home, for testing callers that look only at the status. No home is built
    // or counted.
    if (bridge_->home_null) return TQ_S_OK;
    std::lock_guard<std::mutex> g(mu_);
    if (home_ == nullptr) {
      // The home takes the context and identifier of this first call. A later call with another
      // homeId gets the same home, and a later SetContext does not reach it.
      home_ = new FakeHome(bridge_, ctx_, homeId);
      ++bridge_->homes_created;
    }
    // A reference for the caller, besides the one the factory keeps in home_.
    home_->AddRef();
    *out = home_;
    return TQ_S_OK;
  }
  // Gives up the factory's reference only, so a home that callers still hold lives on. The next
  // CreateEBHome builds a new one with the current context and raises homes_created again.
  TQSTATUS DestroyEBHome() override {
    std::lock_guard<std::mutex> g(mu_);
    tq_release(home_);
    return TQ_S_OK;
  }
  TQSTATUS SetContext(ITQContext* context) override {
    Record(bridge_->rec, [&] { return "factory.SetContext"; });
    std::lock_guard<std::mutex> g(mu_);
    // The new reference is taken before the old one is released, so setting the same context again
    // cannot destroy it in between.
    if (context) context->AddRef();
    tq_release(ctx_);
    ctx_ = context;
    return TQ_S_OK;
  }

 private:
  BeanBridge* bridge_;
  std::mutex mu_;
  ITQContext* ctx_ = nullptr;
  ITQEBHome* home_ = nullptr;
};

// The start of the bean path: whatever class is asked for, Bind answers with a home factory unless
// a switch of the bridge says otherwise.
class FakeBeanBinder : public TQObjectImpl<TQQI_STANDARD, ITQBinder> {
 public:
  explicit FakeBeanBinder(BeanBridge* bridge) : bridge_(bridge) {}
  TQSTATUS Bind(const GUID& clsid, TQULONG version, TQULONG flags, ITQObject*, ITQObject** out) override {
    if (out == nullptr) return TQ_E_POINTER;
    *out = nullptr;
    // Counted before the delay and the forced results, so failed binds count as well.
    ++bridge_->binds;
    Record(bridge_->rec,
           [&] { return "binder.Bind " + RecArg(clsid) + " " + RecArg(version) + " " + RecArg(flags); });
    // Holds no lock while it sleeps, so slow binds on several threads can overlap. The delay also
    // comes before the forced results below.
    if (bridge_->bind_delay_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(bridge_->bind_delay_ms));
    }
    // The switches are tried in a fixed order and the first one set wins: a failing status, then
    // success with null, then an object that is no factory.
    if (bridge_->bind_status != TQ_S_OK) return bridge_->bind_status;
    if (bridge_->bind_null) return TQ_S_OK;
    if (bridge_->bind_not_factory) {
      *out = (new FakeBean())->AsObject();
      return TQ_S_OK;
    }
    *out = NewFakeHomeFactory(bridge_);
    return TQ_S_OK;
  }
  TQSTATUS BindData(const GUID&, TQULONG, TQULONG, TQULONG, ITQObject*, unsigned char**, TQULONG*) override {
    return TQ_E_FAIL;
  }
  TQSTATUS Flush() override { return TQ_S_OK; }
  TQSTATUS SetMalloc(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS GetMalloc(ITQObject** out) override { return None(out); }
  TQSTATUS SetBinder(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS GetBinder(ITQObject** out) override { return None(out); }
  TQSTATUS SetEventLog(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS GetEventLog(ITQObject** out) override { return None(out); }

 private:
  static TQSTATUS None(ITQObject** out) {
    if (out) *out = nullptr;
    return TQ_E_NOCLASS;
  }
  BeanBridge* bridge_;
};

// Plays the bean's method call: it copies the request's payload to the reply, fails, or waits
// first, as the bridge's dispatch_mode says at the time of the call.
class FakeDispatcher : public TQObjectImpl<TQQI_STANDARD, ITQFPDispatcher> {
 public:
  FakeDispatcher(BeanBridge* bridge, ITQObjectFactory* payloads) : bridge_(bridge), payloads_(payloads) {
    if (payloads_) payloads_->AddRef();
  }
  ~FakeDispatcher() override { tq_release(payloads_); }
  TQSTATUS Invoke(const char* method, ITQFPRequest* request, ITQFPReply* reply) override {
    ++bridge_->dispatches;
    Record(bridge_->rec, [&] { return "dispatcher.Invoke " + RecArg(method); });
    switch (bridge_->dispatch_mode) {
      case DispatchMode::kFail: return TQ_E_FAIL;
      // Waits without a time limit until the test opens the latch, then carries on as an echo.
      case DispatchMode::kBlock: bridge_->dispatch_latch.Wait(); break;
      case DispatchMode::kEcho: break;
    }
    // With no payload factory, request or reply there is nothing to echo, and the call still
    // succeeds.
    if (payloads_ == nullptr || request == nullptr || reply == nullptr) return TQ_S_OK;
    ITQObject* in = nullptr;
    ITQObject* out = nullptr;
    TQSTATUS st = request->GetPayloadObj(payloads_, &in);
    // The reply is asked for its payload only when the request gave one, so the first failure is
    // the status returned.
    if (st == TQ_S_OK) st = reply->GetPayloadObj(payloads_, &out);
    FakePayload* from = FakePayload::From(in);
    FakePayload* to = FakePayload::From(out);
    // Copies the bytes, so the reply does not depend on the request's payload, which is released
    // next. A payload that is not a FakePayload leaves the reply as it is, with no error.
    if (st == TQ_S_OK && from && to) to->bytes = from->bytes;
    tq_release(in);
    tq_release(out);
    return st;
  }

 private:
  BeanBridge* bridge_;
  ITQObjectFactory* payloads_;
};

// Counts and records the end of an unregistration, so that a test can tell that the callback came.
class FakeUnregisterCB : public TQObjectImpl<TQQI_STANDARD, ITQFPUnregisterCB> {
 public:
  explicit FakeUnregisterCB(BeanBridge* bridge) : bridge_(bridge) {}
  TQSTATUS UnregisterDone() override {
    ++bridge_->unregisters_done;
    Record(bridge_->rec, [&] { return "unregistercb.UnregisterDone"; });
    return TQ_S_OK;
  }

 private:
  BeanBridge* bridge_;
};

// Keeps one descriptor in memory, the two blocks of the last update joined, and returns it for
// whatever bean is asked for.
class FakeDescriptorUtil : public TQObjectImpl<TQQI_STANDARD, ITQEBDeploymentDescriptorUtil> {
 public:
  explicit FakeDescriptorUtil(EngineRecorder* rec) : rec_(rec) {}
  TQSTATUS UpdateSerializedDeploymentDescriptor(unsigned char* block1, TQULONG length1, unsigned char* block2,
                                                TQULONG length2) override {
    // Both blocks must be given, even one whose length is 0.
    if (block1 == nullptr || block2 == nullptr) return TQ_E_POINTER;
    Record(rec_, [&] { return "ddutil.Update " + RecArg(length1) + " " + RecArg(length2); });
    std::lock_guard<std::mutex> g(mu_);
    // Replaces the earlier descriptor, then appends the second block: lengths 3 and 2 make 5
    // bytes.
    bytes_.assign(block1, block1 + length1);
    bytes_.insert(bytes_.end(), block2, block2 + length2);
    return TQ_S_OK;
  }
  // Hands out a pointer to the bytes kept here, not a copy. The caller must not free it and must
  // be done with it before the next update, which may move the bytes. Before any update the result
  // is null with length 0.
  TQSTATUS GetSerializedDeploymentDescriptor(const GUID& bean, char flag, unsigned char** bytes,
                                             TQULONG* length) override {
    if (bytes == nullptr || length == nullptr) return TQ_E_POINTER;
    Record(rec_, [&] { return "ddutil.Get " + RecArg(bean) + " " + RecArg(TQLONG(flag)); });
    std::lock_guard<std::mutex> g(mu_);
    *bytes = bytes_.empty() ? nullptr : bytes_.data();
    *length = TQULONG(bytes_.size());
    return TQ_S_OK;
  }

 private:
  EngineRecorder* rec_;
  std::mutex mu_;
  std::vector<unsigned char> bytes_;
};

class FakePayloadFactory : public TQObjectImpl<TQQI_ALT, ITQObjectFactory> {
 public:
  explicit FakePayloadFactory(EngineRecorder* rec) : rec_(rec) {}
  TQSTATUS CreateInstance(IUnknown* outer, const GUID& iid, void** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    if (outer != nullptr) return TQ_E_NOAGGREGATION;
    Record(rec_, [&] { return "payloads.CreateInstance"; });
    // Holds the first reference, while QueryInterface adds the caller's. If the interface is
    // refused, the payload is destroyed on return.
    TQComPtr<FakePayload> p(new FakePayload());
    return p->QueryInterface(iid, out);
  }
  TQSTATUS LockServer(char) override { return TQ_S_OK; }

 private:
  EngineRecorder* rec_;
};

}  // namespace

// Null texts become empty ones. A principal made without a name can still be given one by
// SetPrincipalName.
ITQPrincipal* NewBeanPrincipal(EngineRecorder* rec, const char* name, const char* domain) {
  return new BeanPrincipal(rec, name ? name : "", domain ? domain : "");
}

// Puts the whole set of security services into the context. The local pointers let go at the end,
// so the objects live on through the references held by the context and, for the general domain,
// by the domain manager.
void RegisterBeanSecurity(ITQContext* ctx, EngineRecorder* rec, TQULONG permitted) {
  TQComPtr<BeanPrincipalModule> principals(new BeanPrincipalModule(rec));
  // One object under two names. The casts choose which interface pointer goes with which name, so
  // that a user of either gets the pointer type it expects.
  Register(ctx, "IID_ITQModulePrincipal", static_cast<ITQModulePrincipal*>(principals.get()));
  Register(ctx, "IID_ITQPrincipalFactory", static_cast<ITQPrincipalFactory*>(principals.get()));
  TQComPtr<BeanPrincipalMgr> mgr(new BeanPrincipalMgr(rec));
  Register(ctx, "IID_ITQPrincipalMgr", mgr->AsObject());
  TQComPtr<BeanACLModule> acls(new BeanACLModule(rec, permitted));
  Register(ctx, "IID_ITQModuleACL", acls->AsObject());
  TQComPtr<BeanACLDomain> general(new BeanACLDomain(rec));
  Register(ctx, "IID_ITQACLDomain_general", general->AsObject());
  TQComPtr<BeanACLDomainMgr> domains(new BeanACLDomainMgr(rec));
  // The same domain object that is registered directly above, so a list added by one way is found
  // by the other.
  domains->RegisterACLDomain("orvane:acl,general", 0, general.get());
  Register(ctx, "IID_ITQACLDomainMgr", domains->AsObject());
}

// Depth of the calling thread's principal stack, or -1 when there is no context, no manager in it,
// or a manager of another class. A result of 0 means that pushes and pops balance.
int BeanPrincipalDepth(ITQContext* ctx) {
  TQComPtr<ITQObject> o;
  if (ctx == nullptr || ctx->GetObject("IID_ITQPrincipalMgr", 0, 0, 0, o.put(), nullptr) != TQ_S_OK || !o) {
    return -1;
  }
  // The static casts are unchecked and rely on the object under this name being an
  // ITQPrincipalMgr. The dynamic_cast then finds out whether it is the fake, which alone has
  // Depth.
  auto* mgr = dynamic_cast<BeanPrincipalMgr*>(static_cast<ITQPrincipalMgr*>(static_cast<IUnknown*>(o.get())));
  return mgr ? mgr->Depth() : -1;
}

void Latch::Open() {
  std::lock_guard<std::mutex> g(mu_);
  open_ = true;
  // Wakes all waiting threads, as several dispatches may be blocked at once.
  cv_.notify_all();
}

void Latch::Wait() {
  std::unique_lock<std::mutex> g(mu_);
  // The condition lets a thread through at once if the latch was opened earlier, and sends it back
  // to sleep after a wakeup without an Open.
  cv_.wait(g, [this] { return open_; });
}

bool Latch::IsOpen() {
  std::lock_guard<std::mutex> g(mu_);
  return open_;
}

ITQObject* NewFakeBeanBinder(BeanBridge* bridge) { return (new FakeBeanBinder(bridge))->AsObject(); }

ITQEBHomeFactory* NewFakeHomeFactory(BeanBridge* bridge) { return new FakeHomeFactory(bridge); }

ITQFPDispatcher* NewFakeDispatcher(BeanBridge* bridge, ITQObjectFactory* payloads) {
  return new FakeDispatcher(bridge, payloads);
}

ITQFPUnregisterCB* NewFakeUnregisterCB(BeanBridge* bridge) { return new FakeUnregisterCB(bridge); }

ITQEBDeploymentDescriptorUtil* NewFakeDescriptorUtil(EngineRecorder* rec) { return new FakeDescriptorUtil(rec); }

ITQModuleThread* NewIdleThreadModule() { return new IdleThreadModule(); }

// A list for fixed grants: with the names {"ann"} and "read", IsPermitted gives 1 for ann and
// "read" and 2 for anything else. As it is a TrackingACL, a BeanACLDomain hands it out as a clone
// that is closed too.
ITQACL* NewClosedBeanACL(EngineRecorder* rec, const std::vector<std::string>& names, const char* permission) {
  auto* list = new TrackingACL(rec);
  list->Close(names, permission);
  return list;
}

ITQObjectFactory* NewFakePayloadFactory(EngineRecorder* rec) { return new FakePayloadFactory(rec); }

// Writes the byte count and then the bytes: "hello" becomes the number 5 and five bytes.
// Unserialize reads the same layout, so the two must change together.
TQSTATUS FakePayload::Serialize(ITQOutputStream* stream) {
  if (stream == nullptr) return TQ_E_INVALIDARG;
  TQSTATUS st = stream->WriteULong(TQULONG(bytes.size()));
  if (st == TQ_S_OK)
    st = stream->WriteBytes(reinterpret_cast<const unsigned char*>(bytes.data()), TQULONG(bytes.size()));
  return st;
}

TQSTATUS FakePayload::Unserialize(ITQInputStream* stream) {
  if (stream == nullptr) return TQ_E_INVALIDARG;
  TQULONG n = 0;
  TQSTATUS st = stream->ReadULong(&n);
  if (st != TQ_S_OK) return st;
  void* state = nullptr;
  // Checks the announced count against what the stream has left before that much memory is
  // allocated. A stream that offers no state skips this check and depends on ReadBytes to fail.
  if (stream->GetStreamState(&state) == TQ_S_OK && state != nullptr &&
      n > static_cast<TQStreamState*>(state)->remaining) {
    return TQ_E_FAIL;
  }
  std::string data(n, '\0');
  st = stream->ReadBytes(reinterpret_cast<unsigned char*>(data.data()), n);
  // Replaced only after a full read, so a failed one leaves the old content in place.
  if (st == TQ_S_OK) bytes = std::move(data);
  return st;
}

// Hands out the text last set by SetText, so session identifiers are predictable and repeat until
// a test changes it.
TQSTATUS FakeSessionIDGen::NewSessionID(TQULONG flags, TQULONG size, char* out) {
  ++calls_;
  if (rec_) {
    Record(rec_, [&] { return "sessionid.NewSessionID " + RecArg(flags) + " " + RecArg(size); });
    // The recorder's status lets a test make the call fail. The call has been counted and recorded
    // by then, and `out` is not written.
    if (rec_->Status() != TQ_S_OK) return rec_->Status();
  }
  std::lock_guard<std::mutex> g(mu_);
  return CopyText(text_, out, size);
}

// Returns the identifier unchanged as its cookie form, with null as an empty text. The buffer
// rules are those of CopyText.
TQSTATUS FakeSessionIDGen::CookieID(const char* id, TQULONG, TQULONG size, char* out) {
  return CopyText(id ? id : "", out, size);
}

void FakeSessionIDGen::SetText(std::string text) {
  // Pairs with the lock in NewSessionID, so the text can be changed while other threads ask for
  // identifiers.
  std::lock_guard<std::mutex> g(mu_);
  text_ = std::move(text);
}

}  // namespace tqtest
