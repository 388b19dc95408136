// Group messaging inside one engine: groups, their members, and the
// messages sent to them, which are recorded and handed to every member that
// joined the group here.  Nothing leaves the process.
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "engine.h"
#include "tqbuffer.h"
#include "tqmodbase.h"
#include "tqobject.h"
#include "tqplainmutex.h"
#include "tqlockguard.h"

namespace {

struct Membership {
  TQComPtr<ITQGMSMember> member;
  TQULONG mcastHost, mcastPort, udpPort, hops;
  TQLONG a, b, c;
};

// sent counts every message since the record was made, while last keeps only the newest one's
// bytes, so each send overwrites the previous payload. The kind and code are not kept.
struct GroupState {
  std::vector<Membership> members;
  TQULONG sent = 0;
  std::vector<unsigned char> last;
};

class GMSModule;

class Group final : public TQObjectImpl<TQQI_STANDARD, ITQGMSGroup> {
 public:
  Group(GMSModule* owner, std::string name);
  ~Group() override;
  TQSTATUS GetName(char* buffer, TQULONG size) override {
    if (buffer == nullptr || size == 0) return TQ_E_INVALIDARG;
    // The size must cover the terminating NUL: the name "abc" needs 4, and a size of 3 fails with
    // the buffer untouched.
    if (name_.size() + 1 > size) return TQ_E_BUFTOOSMALL;
    std::memcpy(buffer, name_.c_str(), name_.size() + 1);
    return TQ_S_OK;
  }
  TQSTATUS Send(TQULONG kind, TQULONG code, ITQObject* buffer, TQULONG, TQULONG) override;

 private:
  // A group handle keeps its module alive, so Send still works after the caller has released the
  // module. The module holds no handles in return, so no reference cycle forms.
  TQComPtr<GMSModule> owner_;
  std::string name_;
};

class GMSModule final : public TQObjectImpl<TQQI_STANDARD, ITQModuleGMS> {
 public:
  TQSTATUS Init(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS Uninit(ITQObject*) override { return TQ_S_OK; }

  TQSTATUS GetGroup(const char* group, ITQObject** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    if (group == nullptr || *group == '\0') return TQ_E_INVALIDARG;
    {
      TQLockGuard g(mu_);
      // Looking a group up creates its record, so Sent then reports a count of 0 rather than
      // TQ_E_NOCLASS. Each call returns a new handle, but handles of the same name share this
      // record.
      groups_[group];
    }
    return TQNewOut<Group>(out, TQ_E_INVALIDARG, TQ_E_OUTOFMEMORY, this, group);
  }

  TQSTATUS JoinGroup(const char* group, TQULONG mcastHost, TQULONG mcastPort, TQULONG udpPort, TQULONG hops,
                     TQLONG a, TQLONG b, TQLONG c, ITQObject* member) override {
    if (group == nullptr || *group == '\0' || member == nullptr) return TQ_E_INVALIDARG;
    TQComPtr<ITQGMSMember> m;
    TQSTATUS st = TQAs(member, m);
    if (st != TQ_S_OK) return st;
    TQLockGuard g(mu_);
    // Joining needs no earlier GetGroup, as the record is made here if absent. Duplicates are not
    // filtered: a member that joins twice gets each message twice.
    groups_[group].members.push_back({std::move(m), mcastHost, mcastPort, udpPort, hops, a, b, c});
    return TQ_S_OK;
  }

  // Records the message, then hands it to the members outside the lock.
  TQSTATUS Deliver(const std::string& group, TQULONG kind, TQULONG code, const unsigned char* data,
                   TQULONG length) {
    std::vector<TQComPtr<ITQGMSMember>> members;
    {
      TQLockGuard g(mu_);
      GroupState& s = groups_[group];
      ++s.sent;
      s.last.assign(data, data + length);
      // The copied references keep the members alive once the lock is gone, and let OnMessage call
      // back into this module without meeting a held mu_. A member that joins during the delivery
      // gets only later messages.
      for (auto& m : s.members) members.push_back(m.member);
    }
    // A member's failure neither stops the others nor reaches the sender.
    for (auto& m : members) (void)m->OnMessage(group.c_str(), kind, code, data, length);
    return TQ_S_OK;
  }

  TQSTATUS Sent(const char* group, TQULONG* count, unsigned char* buffer, TQULONG size, TQULONG* length) {
    if (group == nullptr || count == nullptr) return TQ_E_INVALIDARG;
    TQLockGuard g(mu_);
    auto it = groups_.find(group);
    if (it == groups_.end()) return TQ_E_NOCLASS;
    *count = it->second.sent;
    // Count and length are set before the size check: with 5 bytes kept and a size of 3, the
    // caller gets length 5 along with TQ_E_BUFTOOSMALL. A null buffer just asks for the numbers.
    if (length != nullptr) *length = TQULONG(it->second.last.size());
    if (buffer != nullptr) {
      if (size < it->second.last.size()) return TQ_E_BUFTOOSMALL;
      if (!it->second.last.empty()) std::memcpy(buffer, it->second.last.data(), it->second.last.size());
    }
    return TQ_S_OK;
  }

 private:
  TQMutex mu_;
  std::map<std::string, GroupState> groups_ TQ_GUARDED_BY(mu_);
};

Group::Group(GMSModule* owner, std::string name)
    : owner_(TQComPtr<GMSModule>::share(owner)), name_(std::move(name)) {}
Group::~Group() = default;

TQSTATUS Group::Send(TQULONG kind, TQULONG code, ITQObject* buffer, TQULONG, TQULONG) {
  if (buffer == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQBuffer> b;
  TQSTATUS st = TQAs(buffer, b);
  if (st != TQ_S_OK) return st;
  // A null address is sent as length 0, so Deliver still counts it and records an empty message.
  return owner_->Deliver(name_, kind, code, b->GetAddress(), b->GetAddress() != nullptr ? b->GetSize() : 0);
}

}  // namespace

TQSTATUS TQEngineCreateGMSModule(ITQModuleGMS** out) {
  return TQNewOut<GMSModule>(out, TQ_E_INVALIDARG, TQ_E_OUTOFMEMORY);
}

TQSTATUS TQEngineGMSSent(ITQModuleGMS* gms, const char* group, TQULONG* count, unsigned char* buffer, TQULONG size,
                         TQULONG* length) {
  // Only modules made here keep a record.
  auto* m = dynamic_cast<GMSModule*>(gms);
  // The cast also gives null for a null gms.
  if (m == nullptr) return TQ_E_INVALIDARG;
  return m->Sent(group, count, buffer, size, length);
}
