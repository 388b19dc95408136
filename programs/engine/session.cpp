// The session module: per-application containers of sessions kept in
// memory, each session with its value list, and the identifier generator.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "engine.h"
#include "tqmodbase.h"
#include "tqsecurity.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqlockguard.h"
#include "tqobject.h"
#include "tqplainmutex.h"
#include "tqvallist.h"

namespace {

constexpr TQULONG kDefaultTimeout = 1800;  // seconds

// `size` must leave room for the terminator: a 32-character text needs 33, and with 32 the result
// is TQ_E_BUFTOOSMALL and the buffer stays untouched.
TQSTATUS copy_text(const std::string& text, char* buffer, TQULONG size) {
  if (buffer == nullptr || size == 0) return TQ_E_INVALIDARG;
  if (text.size() + 1 > size) return TQ_E_BUFTOOSMALL;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return TQ_S_OK;
}

// 32 hexadecimal digits of a fresh GUID.
std::string fresh_id() {
  GUID g{};
  (void)TQCreateGUID(&g);
  unsigned char bytes[16];
  std::memcpy(bytes, &g, sizeof bytes);
  char text[33];
  // Each pass writes two digits and a terminator that the next pass overwrites. The last, i = 15,
  // fills positions 30 and 31 and ends the text at 32, the final element of `text`.
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02X", bytes[i]);
  return text;
}

// The cookie form of an identifier: the prefix, then the identifier.
constexpr char kCookiePrefix[] = "TQSC-";
// sizeof counts the terminator, so 6 - 1 gives the 5 characters to compare and skip.
constexpr std::size_t kCookiePrefixLength = sizeof kCookiePrefix - 1;

// The identifier behind a cookie form (any other text is itself).
std::string from_cookie(const char* id) {
  // "TQSC-AB12" gives "AB12". The match is case-sensitive and one prefix at most is removed.
  if (std::strncmp(id, kCookiePrefix, kCookiePrefixLength) == 0) return id + kCookiePrefixLength;
  return id;
}

// Removes `key` from the list unless it holds a live I.
template <class I>
void keep_only_live(ITQValList* list, const char* key) {
  tagTQVAL v{};
  if (list->GetValByRef(key, &v) != TQ_S_OK) return;
  TQComPtr<I> live;
  if ((v.vt & TQVT_TYPEMASK) == TQVT_UNKNOWN && v.punkVal != nullptr && TQAs(v.punkVal, live) == TQ_S_OK && live) {
    return;
  }
  list->RemoveVal(key);
}

// One session's state. The identifier, application, time-out and flags are set at construction and
// read without a lock, `mu_` guards only the value list, and the save count and expiry flag are
// atomic. The public fields have no lock: Container::Make fills them before the session enters the
// map.
class Session final : public TQObjectImpl<TQQI_STANDARD, ITQSession2> {
 public:
  Session(std::string id, std::string app, TQULONG timeout, TQULONG flags)
      : id_(std::move(id)), app_(std::move(app)), timeout_(timeout), flags_(flags) {}

  TQSTATUS GetSessionData(ITQValList** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    TQLockGuard g(mu_);
    // The list is made on first demand, so a session whose list was set to null gets a new one at
    // the next call.
    if (!data_) data_.reset(TQCreateValList());
    if (!data_) {
      *out = nullptr;
      return TQ_E_OUTOFMEMORY;
    }
    data_.copy_to(out);
    return TQ_S_OK;
  }
  TQSTATUS SetSessionData(ITQValList* data) override {
    TQComPtr<ITQValList> held = TQComPtr<ITQValList>::share(data);
    // Entries are removed from the caller's own list, before it becomes reachable through `data_`.
    // A null `data` skips this and simply drops the current list.
    if (data != nullptr) {
      // The credential and principal of a session are set only by the
      // login helpers, as live objects: a list handed in from outside
      // never brings its own (a marshalled one would be trusted as ours).
      keep_only_live<ITQCred>(data, "tq_cred");
      keep_only_live<ITQPrincipal>(data, "tq_principal");
    }
    {
      TQLockGuard g(mu_);
      std::swap(data_, held);
    }
    // The list set before is released here, outside the lock.
    return TQ_S_OK;
  }
  TQSTATUS GetSessionID(char* buffer, TQULONG size) override { return copy_text(id_, buffer, size); }
  TQSTATUS GetSessionTimeout(TQULONG* out) override { return put(out, timeout_); }
  TQSTATUS GetSessionFlags(TQULONG* out) override { return put(out, flags_); }
  TQSTATUS GetSessionApp(char* buffer, TQULONG size) override { return copy_text(app_, buffer, size); }
  // Sessions live in their container's memory: saving counts the saves.
  TQSTATUS SaveSession(TQULONG) override {
    if (expired_) return TQ_E_FAIL;
    ++saves_;
    return TQ_S_OK;
  }
  // Container::Remove calls this after taking the session out of the map. Code still holding the
  // session then gets TQ_E_FAIL from SaveSession, while the other getters keep working.
  void Expire() { expired_ = true; }

  std::string passed, callback;
  TQULONG argument = 0;

 private:
  static TQSTATUS put(TQULONG* out, TQULONG v) { return TQSetOut(out, v, TQ_E_INVALIDARG); }
  std::string id_, app_;
  TQULONG timeout_, flags_;
  TQMutex mu_;
  TQComPtr<ITQValList> data_ TQ_GUARDED_BY(mu_);
  std::atomic<TQULONG> saves_{0};
  std::atomic<bool> expired_{false};
};

// The sessions of one application, keyed by identifier. `mu_` guards the map only; the default
// time-out is atomic so that it can be read and changed without the lock.
class Container final : public TQObjectImpl<TQQI_STANDARD, ITQSessionContainer> {
 public:
  explicit Container(std::string app) : app_(std::move(app)) {}

  // With a generator, `id` may also be the identifier's cookie form.
  TQSTATUS FindSession(ITQSessionIDGen* gen, TQULONG, const char* id, ITQSession2** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    if (id == nullptr) return TQ_E_INVALIDARG;
    // The generator is never called here; its presence only decides whether the cookie prefix is
    // stripped.
    const std::string key = gen != nullptr ? from_cookie(id) : std::string(id);
    TQLockGuard g(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return TQ_E_NOCLASS;
    it->second.copy_to(out);
    return TQ_S_OK;
  }
  TQSTATUS CreateSessionWithID(TQULONG flags, TQULONG timeout, ITQSessionIDGen*, const char* id,
                               ITQSession2** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    if (id == nullptr || *id == '\0') return TQ_E_INVALIDARG;
    return Make(flags, timeout, id, nullptr, nullptr, 0, out);
  }
  TQSTATUS DestroySession(const char* id, ITQSessionIDGen* gen) override {
    if (id == nullptr) return TQ_E_INVALIDARG;
    // Passing false leaves the expiry flag unset, so a holder of the destroyed session can still
    // call SaveSession with success.
    return Remove(gen != nullptr ? from_cookie(id) : std::string(id), false);
  }
  // Ends a session as its time-out would.
  TQSTATUS Expire(const char* id) { return Remove(from_cookie(id), true); }

  TQSTATUS Remove(const std::string& id, bool expire) {
    // Declared outside the locked block so that, if this is the last reference, the session is
    // destroyed after `mu_` is released.
    TQComPtr<Session> s;
    {
      TQLockGuard g(mu_);
      auto it = sessions_.find(id);
      if (it == sessions_.end()) return TQ_E_NOCLASS;
      s = std::move(it->second);
      sessions_.erase(it);
    }
    if (expire) s->Expire();
    return TQ_S_OK;
  }
  TQSTATUS GetAppName(char* buffer, TQULONG size) override { return copy_text(app_, buffer, size); }
  TQSTATUS GetDefaultTimeout(TQULONG* out) override { return TQSetOut(out, timeout_.load(), TQ_E_INVALIDARG); }
  TQSTATUS SetDefaultTimeout(TQULONG seconds) override {
    // Affects only sessions created later with a time-out of 0; existing ones keep the value they
    // were built with.
    timeout_ = seconds;
    return TQ_S_OK;
  }
  TQSTATUS CreateSession(TQULONG flags, TQULONG timeout, ITQSessionIDGen* gen, const char* passed,
                         const char* callback, TQULONG argument, ITQSession2** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    char id[80];
    if (gen != nullptr) {
      TQSTATUS st = gen->NewSessionID(0, sizeof id, id);
      if (st != TQ_S_OK) return st;
    } else {
      std::snprintf(id, sizeof id, "%s", fresh_id().c_str());
    }
    return Make(flags, timeout, id, passed, callback, argument, out);
  }
  TQSTATUS GetSessionCount(TQULONG, TQULONG* count) override {
    TQLockGuard g(mu_);
    return TQSetOut(count, TQULONG(sessions_.size()), TQ_E_INVALIDARG);
  }

 private:
  TQSTATUS Make(TQULONG flags, TQULONG timeout, const char* id, const char* passed, const char* callback,
                TQULONG argument, ITQSession2** out) {
    // A time-out of 0 means the container's default, 1800 unless changed, while 600 stays 600.
    TQComPtr<Session> s(new (std::nothrow) Session(id, app_, timeout != 0 ? timeout : timeout_.load(), flags));
    if (!s) return TQ_E_OUTOFMEMORY;
    if (passed != nullptr) s->passed = passed;
    if (callback != nullptr) s->callback = callback;
    s->argument = argument;
    TQLockGuard g(mu_);
    // The check and the insertion share one hold of the lock, so of two callers with the same
    // identifier just one succeeds. The other gets TQ_E_FAIL and its new session is dropped,
    // leaving the stored one as it was.
    if (sessions_.count(id) != 0) return TQ_E_FAIL;  // the identifier is taken
    sessions_[id] = s;
    s.copy_to(out);
    return TQ_S_OK;
  }

  std::string app_;
  std::atomic<TQULONG> timeout_{kDefaultTimeout};
  TQMutex mu_;
  std::map<std::string, TQComPtr<Session>> sessions_ TQ_GUARDED_BY(mu_);
};

// Keeps one container for each application name, created on first request, and is itself the
// identifier generator that containers can be handed.
class SessionModule final : public TQObjectImpl<TQQI_STANDARD, ITQModuleSession, ITQSessionIDGen> {
 public:
  TQSTATUS Init(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS Uninit(ITQObject*) override { return TQ_S_OK; }

  TQSTATUS GetAppSessions(const char* application, ITQObject** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    // A null application shares the container of an application called "null"; Expire uses the
    // same mapping.
    std::string app = application != nullptr ? application : "null";
    TQLockGuard g(mu_);
    // operator[] inserts an empty entry for a new name, and `c` refers to that entry, so the reset
    // below fills the map directly.
    TQComPtr<Container>& c = apps_[app];
    if (!c) {
      c.reset(new (std::nothrow) Container(app));
      if (!c) {
        // The empty entry must go, because Expire would find it and call through a null pointer.
        apps_.erase(app);
        return TQ_E_OUTOFMEMORY;
      }
    }
    c.copy_to(out);
    return TQ_S_OK;
  }

  TQSTATUS NewSessionID(TQULONG, TQULONG size, char* out) override { return copy_text(fresh_id(), out, size); }
  TQSTATUS CookieID(const char* id, TQULONG, TQULONG size, char* out) override {
    if (id == nullptr || *id == '\0') return TQ_E_INVALIDARG;
    // Stripping first keeps the prefix from being doubled: "AB12" and "TQSC-AB12" both give
    // "TQSC-AB12".
    std::string text = from_cookie(id);
    return copy_text(kCookiePrefix + text, out, size);
  }

  TQSTATUS Expire(const char* application, const char* id) {
    if (id == nullptr) return TQ_E_INVALIDARG;
    TQComPtr<Container> c;
    {
      TQLockGuard g(mu_);
      auto it = apps_.find(application != nullptr ? application : "null");
      if (it == apps_.end()) return TQ_E_NOCLASS;
      // Copying the pointer keeps the container alive and lets `mu_` be released before the
      // container takes its own lock, so the two are not nested.
      c = it->second;
    }
    return c->Expire(id);
  }

 private:
  TQMutex mu_;
  std::map<std::string, TQComPtr<Container>> apps_ TQ_GUARDED_BY(mu_);
};

}  // namespace

TQSTATUS TQEngineExpireSession(ITQObject* sessions, const char* application, const char* id) {
  // Expire is no part of the interfaces, so the concrete class is needed. A null pointer or
  // another implementation yields null here and ends in TQ_E_INVALIDARG.
  auto* m = dynamic_cast<SessionModule*>(sessions);
  if (m == nullptr) return TQ_E_INVALIDARG;
  return m->Expire(application, id);
}

TQSTATUS TQEngineCreateSessionModule(ITQModuleSession** out) {
  return TQNewOut<SessionModule>(out, TQ_E_INVALIDARG, TQ_E_OUTOFMEMORY);
}
