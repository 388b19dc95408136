// The binder library: the module binder, the binders it makes (class
// identifier to object through the class registry, with a cache of opened
// module libraries) and the heap allocator's class.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tqadmin.h"
#include "tqassert.h"
#include "tqbinder.h"
#include "tqblock.h"
#include "tqbuffer.h"
#include "tqbytes.h"
#include "tqclassreg.h"
#include "platform/commonrt/portguard.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqcontext.h"
#include "tqeventlog.h"
#include "tqhash.h"
#include "tqhelpers.h"
#include "tqmodbase.h"
#include "tqmodlib.h"
#include "tqmsg.h"
#include "tqmutex.h"
#include "tqonexit.h"
#include "tqplainmutex.h"
#include "tqprofile.h"
#include "tqvallist.h"
#include "tqlockguard.h"

namespace {

constexpr char kClassDef[] = "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\ClassDef";
constexpr char kClassImp[] = "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\ClassImp";
constexpr TQULONG kValueBuf = 400;

// One opened library of the cache, keyed by the name it was opened with.
// `cacheLock` is the binder's cache lock, which guards the pins.
class TQLib final : public TQHashEl {
 public:
  TQLib(const char* name, void* handle, tqmutex& cacheLock) : TQHashEl(name), handle_(handle), lock_(cacheLock) {}
  // A record is deleted under the cache lock, or by the binder's destructor
  // when no other thread can reach the cache.
  ~TQLib() override { (void)Flush(); }
  // 1 when there is nothing left to unload; 0 otherwise (closed or kept).
  int Flush() TQ_REQUIRES(lock_) {
    if (handle_ == nullptr) return 1;
    if (pins_ != 0) return 0;  // a bind is using the handle
    using CanUnload = TQULONG (*)();
    auto fn = reinterpret_cast<CanUnload>(dlsym(handle_, "TQDllCanUnload"));
    if (fn == nullptr) fn = reinterpret_cast<CanUnload>(dlsym(handle_, "TQDllCanUnloadNow"));
    if (fn != nullptr && fn() == 0 && dlclose(handle_) == 0) handle_ = nullptr;
    return 0;
  }
  void* Handle() const { return handle_; }
  // Binds in progress on the handle.
  void Pin() TQ_REQUIRES(lock_) { ++pins_; }
  void Unpin() TQ_REQUIRES(lock_) {
    TQ_ASSERT(pins_ > 0);
    --pins_;
  }
  // The binder's functions hold its cache lock, the record's when the record
  // is one of that binder's cache.
  void CachedUnder([[maybe_unused]] tqmutex& held) const TQ_REQUIRES(held) TQ_ASSERT_CAPABILITY(lock_) {
    TQ_ASSERT(&held == &lock_);
  }

 private:
  void* handle_;
  tqmutex& lock_;
  TQULONG pins_ TQ_GUARDED_BY(lock_) = 0;
};

class TQBindModule;

class TQBindModuleAdmin final : public TQAdmin {
 public:
  explicit TQBindModuleAdmin(ITQObject* owner)
      : TQAdmin("Module Binder Basic", "provides local binder services", owner, nullptr) {}
  void Detach() { owner_ = nullptr; }
};

class TQBindModule final : public TQModuleBase<TQQI_ALT, ITQModuleBinder> {
 public:
  TQBindModule() { admin_ = new (std::nothrow) TQBindModuleAdmin(AsObject()); }
  ~TQBindModule() override {
    UninitAll();
    Uninit(nullptr);
    msg_db_.reset();
    if (admin_ != nullptr) {
      static_cast<TQBindModuleAdmin*>(admin_)->Detach();
      delete admin_;
      admin_ = nullptr;
    }
  }

  // Beyond the count: the first Init takes the store's class keys, a nested
  // one loads the message database when there is none yet.
  TQSTATUS Init(ITQObject* arg) override;
  // Beyond the count: every call, counted or not, lets go of the store.
  TQSTATUS Uninit(ITQObject* context) override {
    TQLockGuard g(lock_);
    (void)TQModuleBase::Uninit(context);
    def_.reset();
    imp_.reset();
    store_.reset();
    return TQ_S_OK;
  }
  TQSTATUS SetClassSpace(unsigned char* name) override {
    return name == nullptr || name[0] == 0 ? TQ_S_OK : TQ_E_BIND_CLASSSPACE;
  }
  TQSTATUS GetClassSpace(unsigned char** name, TQULONG* length) override {
    if (name == nullptr || length == nullptr) return TQ_E_INVALIDARG;
    *name = nullptr;
    *length = 0;
    return TQ_E_FAIL;
  }
  TQSTATUS CreateBinder(ITQObject** out) override;

  // The two registry keys with a reference each, or false without them.
  bool Keys(TQComPtr<ITQGDSKey>* def, TQComPtr<ITQGDSKey>* imp) {
    TQLockGuard g(lock_);
    if (!def_ || !imp_) return false;
    *def = def_;
    *imp = imp_;
    return true;
  }

 protected:
  TQSTATUS FirstInit(ITQObject* arg) override;

 private:
  tqmutex lock_;
  TQComPtr<ITQModuleGDS> store_;
  TQComPtr<ITQGDSKey> def_;
  TQComPtr<ITQGDSKey> imp_;
  TQBindModuleAdmin* admin_ = nullptr;
};

TQSTATUS TQBindModule::Init(ITQObject* arg) {
  TQLockGuard g(lock_);
  if (InitCount() > 0 && !msg_db_) {
    if (TQComPtr<ITQContext> ctx{TQGetContext(arg)}) KeepMsgDB(ctx.get(), "tqbinder");
  }
  return TQModuleBase::Init(arg);
}

TQSTATUS TQBindModule::FirstInit(ITQObject* arg) {
  if (arg == nullptr) {
    std::printf("TQBindModule:GDS Init Failed! (0)\n");
    return TQ_E_INVALIDARG;
  }
  def_.reset();
  imp_.reset();
  store_.reset();
  TQComPtr<ITQGDSKey> root;
  if (TQAs(arg, store_) != TQ_S_OK || !store_ || store_->GetLocalRoot(root.put()) != TQ_S_OK || !root) {
    std::printf("TQBindModule:GDS Init Failed! (1)\n");
    store_.reset();
    return TQ_E_BIND_NOKEYS;
  }
  if (root->GetSubKey(kClassDef, def_.put()) != TQ_S_OK || root->GetSubKey(kClassImp, imp_.put()) != TQ_S_OK) {
    std::printf("TQBindModule:GDS Init Failed! ClassDef/ClassImp!\n");
    def_.reset();
    imp_.reset();
    store_.reset();
    return TQ_E_BIND_NOKEYS;
  }
  return TQ_S_OK;
}

// The settings of commands 100 and 110, strings both: the class path lies in
// the subkey "SYSTEM_JAVA" of the current key, the application base path on
// the current key itself.
constexpr TQUSHORT kBasePathItem = 15;
constexpr TQAdminItem kSettings[] = {
    {10, "TQ_CLASSPATH", TQADMIN_TYPE_STRING, 0, 0},
    {kBasePathItem, "AppBasePath", TQADMIN_TYPE_STRING, 0, 0},
};

class TQBindAdmin final : public TQAdmin {
 public:
  TQBindAdmin(ITQObject* owner, TQBinder* binder)
      : TQAdmin("Binder Basic", "provides local binder service", owner, nullptr), binder_(binder) {
    SetItems(kSettings);
    (void)AddRel(IID_ITQMallocClient, IID_ITQMalloc, 0, "used for BindData");
    (void)AddRel(IID_ITQBinderClient, IID_ITQBinder, 0, "for binder chaining");
    (void)AddRel(IID_ITQEventLogClient, IID_ITQEventLog, 0, "for error logging");
  }
  void Detach() { owner_ = nullptr; }
  TQSTATUS ExecuteCmd(TQULONG cmd, TQULONG kind, ITQValList* in, ITQValList* out, ITQContext* context) override;

 protected:
  bool GetStatistic(TQUSHORT id, TQULONG* value) override;

 private:
  TQSTATUS SetConfig(const unsigned char* ib, TQULONG isize, ITQContext* context);
  TQSTATUS GetConfig(const unsigned char* ib, TQULONG isize, unsigned char* ob, TQULONG osize,
                     ITQContext* context);

  TQBinder* binder_;
};

}  // namespace

// A binder (named by the exported worker, so outside the file's own names).
class TQBinder final : public TQObjectImpl<TQQI_ALT, ITQBinder> {
 public:
  explicit TQBinder(TQBindModule* module)
      : module_(TQComPtr<TQBindModule>::share(module)), cache_(TQHASH_KEY_STRING, 401, 0, 0) {
    TQModuleLockInc();
    if (TQComPtr<ITQMalloc> m{TQCreateMalloc()}) (void)malloc_.Set(m.get());
    admin_ = new (std::nothrow) TQBindAdmin(AsObject(), this);
  }
  ~TQBinder() override {
    mc_.Detach();
    bc_.Detach();
    elc_.Detach();
    (void)Flush();
    if (admin_ != nullptr) {
      admin_->Detach();
      delete admin_;
    }
    std::vector<TQHashEl*> all;
    cache_.resetPosition();
    while (TQHashEl* e = cache_.getNextElement()) all.push_back(e);
    for (TQHashEl* e : all) delete cache_.remove(e->getKey());
    module_.reset();
    TQModuleLockDec();
  }

  TQSTATUS Bind(const GUID& clsid, TQULONG version, TQULONG flags, ITQObject* reserved, ITQObject** out) override;
  TQSTATUS BindData(const GUID& clsid, TQULONG version, TQULONG mode, TQULONG code, ITQObject* reserved,
                    unsigned char** data, TQULONG* length) override;
  TQSTATUS Flush() override {
    TQLockGuard g(cache_lock_);
    std::vector<TQLib*> done;
    cache_.resetPosition();
    while (TQHashEl* e = cache_.getNextElement()) {
      auto* lib = static_cast<TQLib*>(e);
      lib->CachedUnder(cache_lock_);
      if (lib->Handle() != nullptr && lib->Flush() != 0) done.push_back(lib);
    }
    for (TQLib* lib : done) delete cache_.remove(lib->getKey());
    if (!done.empty()) ++cacheGeneration_;
    return TQ_S_OK;
  }
  TQSTATUS SetMalloc(ITQObject* m) override { return malloc_.Set(m); }
  TQSTATUS GetMalloc(ITQObject** out) override { return malloc_.Get(out, TQ_E_INVALIDARG); }
  TQSTATUS SetBinder(ITQObject* b) override { return parent_.Set(b); }
  TQSTATUS GetBinder(ITQObject** out) override { return parent_.Get(out, TQ_E_INVALIDARG); }
  TQSTATUS SetEventLog(ITQObject* l) override { return log_.Set(l); }
  TQSTATUS GetEventLog(ITQObject** out) override { return log_.Get(out, TQ_E_INVALIDARG); }

  // Logs one of the binder's messages as an error, with `arg` as its text.
  // A class that is not defined is what a caller gets by naming any class
  // identifier it likes (a request's path, an engine request): the first is
  // logged, the ones after it counted per interval.
  void Log(TQULONG id, const char* arg) {
    if (id == TQ_E_BIND_NOCLASSDEF) {
      (void)undefined_.Refused(TQRefusalLog::kAnySource, "binds of classes not defined", [&] { Write(id, arg); });
      return;
    }
    Write(id, arg);
  }
  void Write(TQULONG id, const char* arg) {
    TQComPtr<ITQEventLog> log(log_.Acquire());
    if (arg != nullptr) {
      TQLogMsgEL(log.get(), module_->MsgDB(), id, TQEVENT_ERROR, 1, TQ_ARG_STRING, arg, TQ_ARG_END);
    } else {
      TQLogMsgEL(log.get(), module_->MsgDB(), id, TQEVENT_ERROR, 1, TQ_ARG_END);
    }
  }
  void LogLoadError() {
    TQComPtr<ITQEventLog> log(log_.Acquire());
    (void)TQLogFacilityMsg(log.get(), module_->MsgDB(), pOSFACILITY, TQEVENT_ERROR, 1, "LoadLibrary");
  }
  // The cached handle of `name`, or the library opened now (null on failure).
  // The record is pinned in *pinned until Unpin: a Flush on another thread
  // (or one made by the library's own code while the factory is built)
  // leaves a pinned library open, so it cannot be closed between the bind
  // getting its handle and the object keeping the library loaded.  Holds the
  // cache lock over the lookup, the open and the insert.
  // *generation is the cache's generation the pinned record belongs to.
  void* OpenCached(const char* name, TQLib** pinned, std::uint64_t* generation) {
    *pinned = nullptr;
    TQLockGuard g(cache_lock_);
    *generation = cacheGeneration_;
    if (auto* lib = static_cast<TQLib*>(cache_.lookup(name)); lib != nullptr && lib->Handle() != nullptr) {
      lib->CachedUnder(cache_lock_);
      lib->Pin();
      *pinned = lib;
      return lib->Handle();
    }
    void* h = dlopen(name, RTLD_LAZY);
    if (h == nullptr) return nullptr;
    if (auto* lib = new (std::nothrow) TQLib(name, h, cache_lock_)) {
      if (TQHashEl* replaced = cache_.insert(lib)) {
        delete replaced;
        *generation = ++cacheGeneration_;
      }
      lib->CachedUnder(cache_lock_);
      lib->Pin();
      *pinned = lib;
    }
    return h;
  }
  // The handle of a record kept from an earlier bind, pinned as by
  // OpenCached; null (nothing pinned) when the record may be gone (a record
  // was deleted since `generation`) or its library was closed.
  void* OpenKept(TQLib* kept, std::uint64_t generation, TQLib** pinned) {
    *pinned = nullptr;
    if (kept == nullptr) return nullptr;
    TQLockGuard g(cache_lock_);
    if (generation != cacheGeneration_ || kept->Handle() == nullptr) return nullptr;
    kept->CachedUnder(cache_lock_);
    kept->Pin();
    *pinned = kept;
    return kept->Handle();
  }
  void Unpin(TQLib* lib) {
    if (lib == nullptr) return;
    TQLockGuard g(cache_lock_);
    lib->CachedUnder(cache_lock_);
    lib->Unpin();
  }
  // The library value (ClassImp\\<class>\\1.0, "2000") read for `clsid` while
  // the store's change stamp was `stamp`; false when none was kept at that
  // stamp.  A stamp that moved means the store may have changed, and the
  // value is read again.
  // With it, the cache record the library was last found in (*kept, null
  // when none) and the cache's generation then (for OpenKept).
  bool FindLibrary(const GUID& clsid, std::uint64_t stamp, char* out, std::size_t size, TQLib** kept,
                   std::uint64_t* generation) {
    TQLockGuard g(names_lock_);
    auto it = names_.find(clsid);
    if (it == names_.end() || it->second.stamp != stamp || it->second.library.size() >= size) return false;
    std::memcpy(out, it->second.library.c_str(), it->second.library.size() + 1);
    *kept = it->second.record;
    *generation = it->second.generation;
    return true;
  }
  // Notes the cache record the library of `clsid` (kept at `stamp`) was
  // found in, in the cache's generation `generation`.
  void KeepRecord(const GUID& clsid, std::uint64_t stamp, TQLib* record, std::uint64_t generation) {
    TQLockGuard g(names_lock_);
    auto it = names_.find(clsid);
    if (it == names_.end() || it->second.stamp != stamp) return;
    it->second.record = record;
    it->second.generation = generation;
  }
  void KeepLibrary(const GUID& clsid, std::uint64_t stamp, const char* library) {
    TQLockGuard g(names_lock_);
    try {
      // Only registered classes get here; the bound keeps a registry of
      // many classes from holding every one of them.
      if (names_.size() >= kLibraryNamesKept && names_.find(clsid) == names_.end()) names_.clear();
      Library& l = names_[clsid];
      l.stamp = stamp;
      l.library = library;
      l.record = nullptr;
    } catch (const std::bad_alloc&) {
      names_.erase(clsid);
    }
  }
  TQULONG BindCount() const { return bind_count_.load(); }
  TQULONG CacheCount() const { return cache_.getCount(); }

 protected:
  TQSTATUS QueryExtra(const GUID& iid, void** out) override {
    if (mc_.Answer(iid, out) == TQ_S_OK) return TQ_S_OK;
    if (bc_.Answer(iid, out) == TQ_S_OK) return TQ_S_OK;
    if (elc_.Answer(iid, out) == TQ_S_OK) return TQ_S_OK;
    return TQAnswerAdmin(admin_, iid, out);
  }

 private:
  TQComPtr<TQBindModule> module_;
  TQServiceSlot<ITQMalloc> malloc_;
  TQServiceSlot<ITQBinder> parent_;
  TQServiceSlot<ITQEventLog> log_;
  TQClientHolder<TQBinder, ITQMallocClient> mc_{this, &TQBinder::SetMalloc, &TQBinder::GetMalloc, TQ_E_INVALIDARG};
  TQClientHolder<TQBinder, ITQBinderClient> bc_{this, &TQBinder::SetBinder, &TQBinder::GetBinder, TQ_E_INVALIDARG};
  TQClientHolder<TQBinder, ITQEventLogClient> elc_{this, &TQBinder::SetEventLog, &TQBinder::GetEventLog,
                                                   TQ_E_INVALIDARG};
  std::atomic<TQULONG> bind_count_{0};
  TQBindAdmin* admin_ = nullptr;
  TQPLHashTable cache_;
  tqmutex cache_lock_;
  // Moves on whenever a record of cache_ is deleted, so a record noted with
  // an older generation is never used.
  std::uint64_t cacheGeneration_ TQ_GUARDED_BY(cache_lock_) = 0;
  struct GuidHash {
    std::size_t operator()(const GUID& g) const noexcept {
      std::uint64_t a, b;
      std::memcpy(&a, &g, 8);
      std::memcpy(&b, reinterpret_cast<const unsigned char*>(&g) + 8, 8);
      return std::size_t((a ^ (b * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull);
    }
  };
  struct Library {
    std::uint64_t stamp = 0;
    std::string library;
    TQLib* record = nullptr;  // only compared, or used through OpenKept
    std::uint64_t generation = 0;
  };
  static constexpr std::size_t kLibraryNamesKept = 1024;
  TQMutex names_lock_;
  std::unordered_map<GUID, Library, GuidHash> names_ TQ_GUARDED_BY(names_lock_);
  // Last, so that its final count is written while the log is still held.
  TQRefusalLog undefined_{[this](std::uint32_t, const std::string& what, unsigned long more, unsigned seconds) {
    if (TQComPtr<ITQEventLog> log{log_.Acquire()}) {
      const std::string text = std::to_string(more) + " more " + what + " in the last " + std::to_string(seconds) +
                               " s";
      (void)log->WriteLog(TQEVENT_ERROR, 0, text.c_str());
    }
  }};
};

namespace {

TQSTATUS TQBindModule::CreateBinder(ITQObject** out) {
  return TQNewOut<TQBinder>(out, TQ_E_INVALIDARG, TQ_E_OUTOFMEMORY, this);
}

}  // namespace

TQSTATUS TQBinder::Bind(const GUID& clsid, TQULONG version, TQULONG flags, ITQObject* reserved, ITQObject** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQComPtr<ITQGDSKey> def, imp;
  if (!module_->Keys(&def, &imp)) return TQ_E_BIND_NOKEYS;
  TQComPtr<ITQMalloc> m(malloc_.Acquire());
  TQSTATUS st = TQBindWorker(AsObject(), m.get(), clsid, version, flags, reserved, reinterpret_cast<void**>(out),
                             nullptr, TQBIND_CODE_OBJECT, def.get(), imp.get(), this);
  m.reset();
  def.reset();
  imp.reset();
  if (st == TQ_S_OK) {
    ++bind_count_;
    return st;
  }
  if (TQComPtr<ITQBinder> parent{parent_.Acquire()}) st = parent->Bind(clsid, version, flags, reserved, out);
  return st;
}

TQSTATUS TQBinder::BindData(const GUID& clsid, TQULONG version, TQULONG mode, TQULONG code, ITQObject* reserved,
                            unsigned char** data, TQULONG* length) {
  // A code with the top bit would ask the worker for an object through the
  // data pointer; bind data codes never have it.
  if ((code & 0x80000000u) != 0) return TQ_E_BIND_DATA;
  TQComPtr<ITQGDSKey> def, imp;
  if (!module_->Keys(&def, &imp)) return TQ_E_BIND_NOKEYS;
  TQComPtr<ITQMalloc> m(malloc_.Acquire());
  TQSTATUS st = TQBindWorker(AsObject(), m.get(), clsid, version, mode, reserved, reinterpret_cast<void**>(data),
                             length, TQLONG(code), def.get(), imp.get(), nullptr);
  m.reset();
  def.reset();
  imp.reset();
  if (st == TQ_S_OK) return st;
  if (TQComPtr<ITQBinder> parent{parent_.Acquire()}) {
    st = parent->BindData(clsid, version, mode, code, reserved, data, length);
  }
  return st;
}

namespace {

// Reads, writes or deletes the bind data value `name` of the class key `key`.
TQSTATUS DataPath(ITQMalloc* allocator, TQULONG mode, const char* name, ITQGDSKey* key, void** out,
                  TQULONG* length, TQBinder* binder) {
  auto** data = reinterpret_cast<unsigned char**>(out);
  if (mode == 0 || (mode & TQBIND_DATA_READ) != 0) {
    if (data != nullptr) *data = nullptr;
    if (length != nullptr) *length = 0;
    if (data == nullptr || length == nullptr) return TQ_E_INVALIDARG;
    if (allocator == nullptr) return TQ_E_BIND_NOMALLOC;
    TQULONG type = 0, len = kValueBuf;
    if (key->GetValue(name, &type, nullptr, &len) != TQ_S_OK || type != 1 || len == 0) return TQ_E_BIND_DATA;
    auto* buf = static_cast<unsigned char*>(allocator->Alloc(len + 1));
    if (buf == nullptr) {
      if (binder != nullptr) binder->Log(TQ_MSG_BIND_DATANOMEMORY, nullptr);
      return TQ_E_OUTOFMEMORY;
    }
    buf[len] = 0;
    TQULONG type2 = 0, len2 = len;
    if (key->GetValue(name, &type2, buf, &len2) != TQ_S_OK || type2 != 1 || len2 != len) {
      allocator->Free(buf);
      return TQ_E_BIND_DATA;
    }
    *data = buf;
    *length = len;
    return TQ_S_OK;
  }
  if ((mode & TQBIND_DATA_WRITE) != 0) {
    if (data == nullptr || length == nullptr) return TQ_E_INVALIDARG;
    return key->SetValue(name, 1, *data, *length);
  }
  if ((mode & TQBIND_DATA_DELETE) != 0) {
    if (data != nullptr) *data = nullptr;
    if (length != nullptr) *length = 0;
    return key->DeleteValue(name);
  }
  return TQ_E_BIND_DATA;
}

// The change stamp of the store both class keys belong to; false when a key
// gives none (a subtree from a directory server changes without the store).
bool store_stamp(ITQGDSKey* definitions, ITQGDSKey* implementations, std::uint64_t* out) {
  std::uint64_t a = 0, b = 0;
  for (auto [key, stamp] : {std::pair{definitions, &a}, std::pair{implementations, &b}}) {
    TQComPtr<ITQGDSStamp> stamps;
    if (TQAs(key, stamps) != TQ_S_OK || !stamps || stamps->GetChangeStamp(stamp) != TQ_S_OK) {
      return false;
    }
  }
  if (a != b) return false;
  *out = a;
  return true;
}

}  // namespace

TQSTATUS TQBindWorker(ITQObject* binderClient, ITQMalloc* allocator, const GUID& clsid, TQULONG version,
                      TQULONG flags, ITQObject*, void** out, TQULONG* length, TQLONG code, ITQGDSKey* definitions,
                      ITQGDSKey* implementations, TQBinder* binder) {
  const bool object = (TQULONG(code) & 0x80000000u) != 0;
  auto log = [&](TQULONG id, const char* arg) {
    if (binder != nullptr) binder->Log(id, arg);
  };
  if (object) {
    if (length != nullptr) *length = 0;
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
  }
  if (version != TQBIND_VERSION_1_0) {
    log(TQ_E_BIND_VERSION, nullptr);
    return TQ_E_BIND_VERSION;
  }
  if (definitions == nullptr || implementations == nullptr) {
    log(TQ_MSG_BIND_WORKERNOKEYS, nullptr);
    return TQ_E_FAIL;
  }
  // The class's text form names its store keys and goes into messages; a
  // bind that finds its library kept needs it only when it fails.
  char g[64];
  g[0] = '\0';
  auto guid_text = [&]() -> TQSTATUS {
    TQSTATUS s = TQGUIDToString(clsid, g, sizeof g);
    if (s != TQ_S_OK) log(TQ_MSG_BIND_GUIDTEXT, nullptr);
    return s;
  };
  TQSTATUS st = TQ_S_OK;
  TQComPtr<ITQGDSKey> defKey, impKey, verKey;
  auto done = [&](TQSTATUS s) {
    verKey.reset();
    impKey.reset();
    defKey.reset();
    return s;
  };
  auto fail = [&](TQSTATUS s, const char* arg) {
    log(s, arg);
    return done(s);
  };
  // An object bind by a binder reads the class's library name from the
  // store only when the store may have changed since it last did.  The stamp
  // is taken before the reads, so a change made meanwhile moves it past the
  // one kept with what was read.
  std::uint64_t stamp = 0;
  const bool stamped = object && binder != nullptr && (code & 1) != 0 &&
                       store_stamp(definitions, implementations, &stamp);
  char lib[kValueBuf + 1];  // each way of filling it ends the text
  lib[0] = '\0';
  TQLib* kept = nullptr;
  std::uint64_t keptGeneration = 0;
  const bool known = stamped && binder->FindLibrary(clsid, stamp, lib, sizeof lib, &kept, &keptGeneration);
  if (!known) {
    if ((st = guid_text()) != TQ_S_OK) return st;
    if (definitions->GetSubKey(g, defKey.put()) != TQ_S_OK) return fail(TQ_E_BIND_NOCLASSDEF, g);
    if (implementations->GetSubKey(g, impKey.put()) != TQ_S_OK) return fail(TQ_E_BIND_NOCLASSIMP, g);
    if (impKey->GetSubKey("1.0", verKey.put()) != TQ_S_OK) return fail(TQ_E_BIND_NOVERSIONKEY, g);

    if (!object) {
      char name[16];
      std::snprintf(name, sizeof name, "%lu", static_cast<unsigned long>(TQULONG(code)));
      return done(DataPath(allocator, flags, name, verKey.get(), out, length, binder));
    }
    if ((code & 1) == 0) return fail(TQ_E_BIND_DATA, g);

    TQULONG type = 0, len = kValueBuf;
    if (verKey->GetValue("2000", &type, reinterpret_cast<unsigned char*>(lib), &len) != TQ_S_OK || type != 1 ||
        len == 0 || lib[0] == 0 || lib[0] == ';') {
      return fail(TQ_E_BIND_NOLIBRARY, g);
    }
    lib[len < kValueBuf ? len : kValueBuf] = '\0';
    if (stamped) binder->KeepLibrary(clsid, stamp, lib);
    verKey.reset();
    impKey.reset();
    defKey.reset();
  }
  void* handle = nullptr;
  TQLib* pinned = nullptr;
  // A library found again at the same stamp is opened from the cache record
  // it was found in last time, while that record exists.
  if (known) handle = binder->OpenKept(kept, keptGeneration, &pinned);
  // A name without a dot is a base name: lib<name>.so.
  char full[kValueBuf + 16];
  const char* name = lib;
  if (handle == nullptr) {
    if (std::strchr(lib, '.') == nullptr && TQGetLibraryName(lib, full, sizeof full) > 0 && full[0] != 0) {
      name = full;
    }
    if (binder != nullptr) {
      std::uint64_t generation = 0;
      handle = binder->OpenCached(name, &pinned, &generation);
      if (pinned != nullptr && stamped) binder->KeepRecord(clsid, stamp, pinned, generation);
    } else {
      handle = dlopen(name, RTLD_LAZY);
    }
  }
  if (handle == nullptr) {
    if (binder != nullptr) binder->LogLoadError();
    log(TQ_MSG_BIND_LOADFAILED, name);
    return done(TQ_E_BIND_NOLIBRARY);
  }
  // The cache record stays pinned until the factory and the object (which
  // keep the library loaded themselves) exist or have failed.
  TQOnExit unpin([binder, pinned] {
    if (binder != nullptr) binder->Unpin(pinned);
  });
  TQComPtr<IClassFactory> factory;
  st = TQLibraryCreateClassFactory(handle, clsid, factory.put());
  if ((st != TQ_S_OK || !factory) && g[0] == '\0') (void)guid_text();
  if (st == TQ_E_NOENTRYPOINT) return fail(TQ_E_BIND_NOENTRYPOINT, g);
  if (st != TQ_S_OK || !factory) {
    log(TQ_MSG_BIND_FACTORYFAILED, g);
    return done(st != TQ_S_OK ? st : TQ_E_FAIL);
  }
  if (binderClient != nullptr) {
    if (TQComPtr<ITQBinderClient> bc = factory.TryAs<ITQBinderClient>()) (void)bc->SetObject(binderClient);
  }
  st = factory->CreateInstance(nullptr, IID_IUnknown, out);
  factory.reset();
  if (st != TQ_S_OK) {
    if (g[0] == '\0') (void)guid_text();
    log(TQ_MSG_BIND_CREATEFAILED, g);
  }
  return done(st);
}

namespace {

using tqbytes::put32;

// A setting's value stored where it lies: on the current key itself (the
// base path) or in its subkey "SYSTEM_JAVA".
TQSTATUS set_setting(ITQContext* context, const TQAdminItem& item, const char* value) {
  if (item.id != kBasePathItem) return TQGDSCurrentSetString(context, "SYSTEM_JAVA", item.name, value);
  TQComPtr<ITQGDSKey> key(TQGDSCurrent(context));
  if (!key) return TQ_E_FAIL;
  return key->SetValue(item.name, 1, reinterpret_cast<const unsigned char*>(value),
                       TQULONG(std::strlen(value) + 1));
}

// Reads a setting's value; a base path that is missing is written back as
// the empty default.
void get_setting(ITQContext* context, const TQAdminItem& item, char* out, TQULONG size) {
  out[0] = 0;
  if (item.id != kBasePathItem) {
    (void)TQGDSCurrentGetString(context, "SYSTEM_JAVA", item.name, out, size, "");
    return;
  }
  TQComPtr<ITQGDSKey> key(TQGDSCurrent(context));
  if (!key) return;
  TQULONG type = 0, len = size - 1;
  if (key->GetValue(item.name, &type, reinterpret_cast<unsigned char*>(out), &len) != TQ_S_OK || type != 1) {
    out[0] = 0;
    (void)key->SetValue(item.name, 1, reinterpret_cast<const unsigned char*>(""), 1);
  } else {
    out[len < size ? len : size - 1] = 0;
  }
}

// Stores the configuration items of "inbuf": a u16 count, an unread byte,
// then per item a u16 id, a type byte and a NUL-terminated string.
TQSTATUS TQBindAdmin::SetConfig(const unsigned char* ib, TQULONG isize, ITQContext* context) {
  if (ib == nullptr || isize < 3) return TQ_E_FAIL;
  TQBlockReader r(ib, isize);
  TQUSHORT n = 0;
  r.U16(&n);
  r.Skip(1);
  for (TQULONG i = 0; i < n; ++i) {
    TQUSHORT id = 0;
    TQBYTE type = 0;
    const char* value = nullptr;
    if (!r.U16(&id) || !r.U8(&type) || !r.String(&value)) return TQ_E_FAIL;
    const TQAdminItem* item = FindItem(id);
    if (type != TQADMIN_TYPE_STRING || item == nullptr) return TQ_E_FAIL;
    TQSTATUS st = set_setting(context, *item, value);
    if (st != TQ_S_OK) return st;
  }
  return TQ_S_OK;
}

// Writes the configuration items asked for in "inbuf" (a u16 count, an
// unread byte, u16 ids) into "outbuf": a u16 size, then per id a type byte
// 10 and the NUL-terminated value.
TQSTATUS TQBindAdmin::GetConfig(const unsigned char* ib, TQULONG isize, unsigned char* ob, TQULONG osize,
                                ITQContext* context) {
  if (ib == nullptr || isize < 3) return TQ_E_FAIL;
  TQBlockReader r(ib, isize);
  TQUSHORT n = 0;
  r.U16(&n);
  r.Skip(1);
  if (r.Left() / 2 < n) return TQ_E_FAIL;
  if (ob == nullptr || osize < 2) return TQ_E_BUFTOOSMALL;
  TQULONG at = 2;
  for (TQULONG i = 0; i < n; ++i) {
    TQUSHORT id = 0;
    r.U16(&id);
    const TQAdminItem* item = FindItem(id);
    if (item == nullptr) return TQ_E_FAIL;
    char value[256] = {};
    get_setting(context, *item, value, sizeof value);
    const TQULONG len = TQULONG(std::strlen(value)) + 1;
    if (at + 1 + len > osize) return TQ_E_BUFTOOSMALL;
    ob[at] = TQADMIN_TYPE_STRING;
    std::memcpy(ob + at + 1, value, len);
    at += 1 + len;
  }
  tqbytes::put16(ob, TQUSHORT(at - 2));
  return TQ_S_OK;
}

// Packs a selection of class registrations into a new buffer stored in the
// output list under "outbuf".
TQSTATUS pack_selection(const unsigned char* ib, TQULONG isize, ITQValList* out, ITQContext* context) {
  if (ib == nullptr || isize < 1) return TQ_E_FAIL;
  const char* name = nullptr;
  const char* text = nullptr;
  TQULONG number = 0;
  unsigned char all = 0;
  TQBlockReader r(ib, isize);
  TQBYTE kind = 0;
  r.U8(&kind);
  if (kind == 20 || kind == 30) {
    if (!r.String(&name)) return TQ_E_FAIL;
    if (kind == 20) {
      all = 1;
    } else {
      TQBYTE marker = 0;
      if (!r.U8(&marker)) return TQ_E_FAIL;
      if (marker == TQPACK_STRING) {
        if (!r.String(&text)) return TQ_E_FAIL;
      } else if (marker != TQPACK_NUMBER || !r.U32(&number)) {
        return TQ_E_FAIL;
      }
    }
  } else if (kind != 10) {
    return TQ_E_FAIL;
  }
  unsigned char* none = nullptr;
  TQULONG length = 0;
  TQSTATUS st = TQPackGUIDS(context, &none, &length, name, text, number, all, 0);
  if (st != TQ_S_OK) return st;
  TQComPtr<ITQBuffer> buffer(TQCreateBuffer());
  if (!buffer) return TQ_E_OUTOFMEMORY;
  const TQULONG room = length + 64;
  st = buffer->Alloc(room);
  if (st != TQ_S_OK) return st;
  unsigned char* base = buffer->GetAddress();
  unsigned char* cursor = base + 4;
  TQULONG packed = 0;
  st = TQPackGUIDS(context, &cursor, &packed, name, text, number, all, room - 4);
  if (st != TQ_S_OK) return st;
  put32(base, packed);
  // The output list takes a reference of its own: it holds the buffer for
  // the receiver, and ours is dropped whatever the outcome.
  return TQSetValList(out, "outbuf", TQVT_UNKNOWN,
                      reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(buffer.get())));
}

TQSTATUS TQBindAdmin::ExecuteCmd(TQULONG cmd, TQULONG kind, ITQValList* in, ITQValList* out, ITQContext* context) {
  if (in == nullptr || out == nullptr || context == nullptr || owner_ == nullptr) return TQ_E_FAIL;
  const bool extended = (kind & TQADMIN_KIND_EXTENDED) != 0;
  if (extended ? (cmd != 20 && cmd != 510 && cmd != 520 && cmd != 530)
               : (cmd != TQADMIN_SET_CONFIG && cmd != TQADMIN_GET_CONFIG && cmd != TQADMIN_GET_STATISTICS)) {
    return TQAdmin::ExecuteCmd(cmd, kind, in, out, context);
  }
  if (extended && cmd == 20) return binder_->Flush();
  unsigned char *ib = nullptr, *ob = nullptr;
  TQULONG isize = 0, osize = 0;
  TQSTATUS st = TQAdminGetBuffer(in, "inbuf", &ib, &isize);
  if (st != TQ_S_OK) return st;
  if (extended && cmd == 530) return pack_selection(ib, isize, out, context);
  if (extended && cmd == 520) {
    if (ib == nullptr || isize < 2) return TQ_E_FAIL;
    st = TQUnpackGUIDInfo(context, ib + 1, ib[0], isize - 1);
    if (st == TQ_S_OK) (void)TQReinitModule(context, "IID_ITQLoadB");
    return st;
  }
  st = TQAdminGetBuffer(in, "outbuf", &ob, &osize);
  if (st != TQ_S_OK) return st;
  if (extended) {  // 510
    if (ib == nullptr || isize < 16) return TQ_E_FAIL;
    if (ob == nullptr || osize < 4) return TQ_E_BUFTOOSMALL;
    GUID g;
    std::memcpy(&g, ib, sizeof g);
    (void)TQntohGUID(&g);
    unsigned char* cursor = ob + 4;
    TQULONG length = 0;
    put32(ob, 0);
    st = TQPackGUIDInfo(context, &g, &cursor, &length, osize - 4);
    if (st != TQ_S_OK) return st;
    put32(ob, length);
    return TQ_S_OK;
  }
  if (cmd == TQADMIN_SET_CONFIG) {
    st = SetConfig(ib, isize, context);
    return st != TQ_S_OK ? st : TQAdmin::ExecuteCmd(cmd, kind, in, out, context);
  }
  if (cmd == TQADMIN_GET_CONFIG) {
    st = GetConfig(ib, isize, ob, osize, context);
    return st != TQ_S_OK ? st : TQAdmin::ExecuteCmd(cmd, kind, in, out, context);
  }
  return AnswerStatistics(in);
}

bool TQBindAdmin::GetStatistic(TQUSHORT id, TQULONG* value) {
  switch (id) {
    case 10: *value = binder_->BindCount(); return true;
    case 20: *value = binder_->CacheCount(); return true;
    default: return false;
  }
}

// Builds the core library's heap allocator.
using TQMemCF = TQClassFactory<ITQMalloc, TQENTRY_STANDARD, &TQCreateMalloc>;

using TQBindCF = TQClassFactory<TQBindModule>;

}  // namespace

TQSTATUS TQBindBasic(const GUID& clsid, TQULONG version, TQULONG flags, ITQObject* store, ITQObject* reserved,
                     ITQObject** out) {
  if (out != nullptr) *out = nullptr;
  if (out == nullptr || store == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQModuleGDS> gds;
  TQSTATUS st = TQAs(store, gds);
  if (st != TQ_S_OK) return st;
  TQComPtr<ITQGDSKey> root;
  if (gds->GetLocalRoot(root.put()) != TQ_S_OK || !root) return TQ_E_FAIL;
  TQComPtr<ITQGDSKey> def, imp;
  if (root->GetSubKey(kClassDef, def.put()) == TQ_S_OK && root->GetSubKey(kClassImp, imp.put()) == TQ_S_OK) {
    st = TQBindWorker(nullptr, nullptr, clsid, version, flags, reserved, reinterpret_cast<void**>(out), nullptr,
                      TQBIND_CODE_OBJECT, def.get(), imp.get(), nullptr);
  } else {
    st = TQ_E_BIND_NOKEYS;
  }
  return st;
}

TQ_MODULE_CLASSES(TQ_MODULE_CLASS(CLSID_TQModuleBinder_Basic, TQBindCF)
                      TQ_MODULE_CLASS(CLSID_TQMalloc_Basic, TQMemCF))
