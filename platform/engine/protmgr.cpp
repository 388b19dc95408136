// The protocol manager: listens for the web server's connections on the
// port configured under the current key's "HTTPAPI" ("TQPortNum"), through
// the connection manager registered as "IID_ITQConnMgr", reads each accepted
// connection on a thread of its own and hands every request frame to the
// handler registered for its class (the top byte of word 1).  At most
// "MaxReaders" connections (same key, default kDefaultMaxReaders) are read at
// once: one beyond is closed at once and logged (the first of each interval,
// then a count).  A reader that ends is joined and its connection released
// right away by a reaper thread, so that nothing of a closed connection
// waits for the next one.  Listening starts with the first registration;
// Uninit (the host stopping) closes the listener and the connections and
// waits for their threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "engine.h"
#include "tqbootstrap.h"
#include "tqconn.h"
#include "tqeventlog.h"
#include "tqgds.h"
#include "tqmsg.h"
#include "tqobject.h"
#include "tqprot.h"
#include "webreq.h"

namespace {

constexpr char kHTTPAPIKey[] = "HTTPAPI";
constexpr char kPortValue[] = "TQPortNum";
constexpr char kMaxReadersValue[] = "MaxReaders";
// Twice the web front's default connection limit (256), so that a front at
// its limit plus its log sender never meets this one, while a flood of
// connections from configured hosts cannot make threads without end.
constexpr TQULONG kDefaultMaxReaders = 512;
// Seconds between the count lines of refusals over the limit.
constexpr int kRefusalInterval = 60;

class ProtMgr final : public TQObjectImpl<TQQI_STANDARD, ITQProtMgr, ITQModule> {
 public:
  explicit ProtMgr(ITQContext* ctx) : ctx_(ctx) {}  // the context owns this service
  ~ProtMgr() override {
    Stop();
    log_.reset();
    db_.reset();
    for (auto& p : published_) p.store(nullptr);
    for (TQComPtr<ITQProt>& p : handlers_) p.reset();
  }

  TQSTATUS Init(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS Uninit(ITQObject*) override {
    Stop();
    return TQ_S_OK;
  }

  TQSTATUS RegisterProt(ITQProt* prot, TQULONG requestClass, TQULONG a, TQULONG b, TQULONG* cookie) override {
    if (cookie != nullptr) *cookie = 0;
    if (prot == nullptr || requestClass > 0xFF || a != 0 || b != 0) return TQ_E_INVALIDARG;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!handlers_[requestClass]) {
        handlers_[requestClass] = TQComPtr<ITQProt>::share(prot);
        published_[requestClass].store(prot, std::memory_order_release);
      }
    }
    if (cookie != nullptr) *cookie = requestClass;
    (void)Start();
    return TQ_S_OK;
  }

 private:
  struct Reader {
    TQComPtr<ITQConn> conn;
    std::thread thread;
  };

  // The handler of a class, without a lock or a reference: a handler is
  // set once and held until the readers have ended.
  ITQProt* Handler(TQULONG requestClass) { return published_[requestClass & 0xFF].load(std::memory_order_acquire); }

  // A number of the "HTTPAPI" key, or `fallback`.
  TQULONG Setting(const char* name, TQULONG fallback) {
    TQComPtr<ITQGDSKey> current;
    TQULONG result = fallback;
    if (TQContextGet(ctx_, TQ_CTX_KEY_CURRENT, current.put()) == TQ_S_OK && current) {
      TQComPtr<ITQGDSKey> key;
      if (current->GetSubKey(kHTTPAPIKey, key.put()) == TQ_S_OK && key) {
        TQULONG type = 0, value = 0, size = 4;
        if (key->GetValue(name, &type, reinterpret_cast<unsigned char*>(&value), &size) == TQ_S_OK &&
            type == TQGDS_TYPE_DWORD && size == 4) {
          result = value;
        }
      }
    }
    return result;
  }
  // The configured port, or 0.
  TQULONG Port() {
    const TQULONG port = Setting(kPortValue, 0);
    return port <= 0xFFFF ? port : 0;
  }

  template <class... A>
  void Log(TQULONG id, const A&... a) {
    if (log_) TQLogMsg(log_.get(), db_.get(), id, TQEVENT_WARNING, 1, a...);
  }

  // A connection beyond the limit (under mu_): the first of an interval is
  // logged, the others are counted.
  void Refuse() {
    const auto now = std::chrono::steady_clock::now();
    if (refused_ == 0 && now - refused_since_ >= std::chrono::seconds(kRefusalInterval)) {
      Log(TQ_MSG_CONN_READERLIMIT, TQLONG(port_), TQLONG(max_readers_));
      refused_since_ = now;
      refused_ = 0;
      return;
    }
    ++refused_;
    FlushRefusals(false);
  }
  void FlushRefusals(bool all) {
    const auto now = std::chrono::steady_clock::now();
    if (refused_ != 0 && (all || now - refused_since_ >= std::chrono::seconds(kRefusalInterval))) {
      Log(TQ_MSG_CONN_REFUSALCOUNT, TQLONG(refused_), "any address", "connections over the reader limit",
          TQLONG(kRefusalInterval));
      refused_ = 0;
      refused_since_ = now;
    }
  }

  TQSTATUS Start() {
    std::lock_guard<std::mutex> g(mu_);
    if (started_ || stopped_) return TQ_S_OK;
    const TQULONG port = Port();
    if (port == 0) return TQ_E_NOCLASS;
    port_ = port;
    max_readers_ = Setting(kMaxReadersValue, kDefaultMaxReaders);
    if (max_readers_ == 0) max_readers_ = 1;
    if (!log_) (void)TQContextGet(ctx_, "IID_ITQEventLog", log_.put());
    if (!db_) {
      TQLoadMsgDB(ctx_, "tqconn", nullptr, db_.put());
      TQUnloadMsgDB(ctx_, "tqconn", nullptr);
    }
    TQComPtr<ITQConnMgr> mgr;
    TQSTATUS st = TQContextGet(ctx_, "IID_ITQConnMgr", mgr.put());
    if (st != TQ_S_OK || !mgr) return st != TQ_S_OK ? st : TQ_E_NOCLASS;
    st = mgr->MakeConnAccept(TQUSHORT(port), accept_.put());
    mgr.reset();
    if (st != TQ_S_OK) return st;
    started_ = true;
    try {
      reaper_ = std::thread([this] { Reap(); });
      listener_ = std::thread([this] { Listen(); });
    } catch (const std::exception&) {
      if (reaper_.joinable()) {
        reaper_stop_ = true;
        cv_.notify_all();
        mu_.unlock();
        reaper_.join();
        mu_.lock();
      }
      accept_->Close();
      accept_.reset();
      return TQ_E_FAIL;
    }
    return TQ_S_OK;
  }

  void Listen() {
    for (;;) {
      TQComPtr<ITQConn> conn;
      TQSTATUS st = accept_->Accept(conn.put());
      if (st != TQ_S_OK || !conn) break;  // closed, or the port cannot be served
      std::lock_guard<std::mutex> g(mu_);
      if (stopped_) {
        conn->Close();
        conn.reset();
        break;
      }
      if (readers_.size() >= max_readers_) {
        conn->Close();
        conn.reset();
        Refuse();
        continue;
      }
      readers_.push_back(std::make_unique<Reader>());
      auto it = std::prev(readers_.end());
      Reader* raw = it->get();
      raw->conn = std::move(conn);
      try {
        raw->thread = std::thread([this, it] { Read(it); });
      } catch (const std::exception&) {
        raw->conn->Close();
        readers_.erase(it);
      }
    }
  }

  // Joins the readers that have ended and releases their connections, as
  // soon as they end.
  void Reap() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return !finished_.empty() || reaper_stop_; });
      if (finished_.empty()) break;
      std::list<std::unique_ptr<Reader>> ended;
      ended.swap(finished_);
      lock.unlock();
      for (auto& r : ended) {
        if (r->thread.joinable()) r->thread.join();
        r->conn.reset();
      }
      ended.clear();
      lock.lock();
    }
  }

  void Read(std::list<std::unique_ptr<Reader>>::iterator it) {
    Reader* r = it->get();
    for (;;) {
      TQULONG flags = 0, word1 = 0, word2 = 0;
      TQComPtr<ITQBuffer> body;
      TQSTATUS st = r->conn->RecvBuffer(&flags, &word1, &word2, body.put());
      if (st == TQ_E_CONN_KIND) continue;  // a frame of unknown kind was skipped
      if (st != TQ_S_OK) break;
      if (ITQProt* p = Handler(word1 >> 24)) {
        (void)p->OnRecvBuffer(r->conn.get(), flags, word1, word2, body.get(), 0);
      }
    }
    r->conn->Close();
    std::lock_guard<std::mutex> g(mu_);
    finished_.splice(finished_.end(), readers_, it);
    cv_.notify_all();
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stopped_ = true;
      if (accept_) accept_->Close();  // wakes the listener
    }
    if (listener_.joinable()) listener_.join();
    {
      std::unique_lock<std::mutex> lock(mu_);
      accept_.reset();
      for (auto& r : readers_) r->conn->Close();  // wakes each reader
      cv_.wait(lock, [this] { return readers_.empty(); });
      reaper_stop_ = true;
      cv_.notify_all();
      FlushRefusals(true);
    }
    if (reaper_.joinable()) reaper_.join();
  }

  ITQContext* ctx_;
  std::mutex mu_;
  TQComPtr<ITQProt> handlers_[256];
  std::atomic<ITQProt*> published_[256] = {};  // handlers_ for the readers
  TQComPtr<ITQConnAccept> accept_;
  std::thread listener_;
  std::thread reaper_;
  std::condition_variable cv_;  // a reader ended, or the reaper is to stop
  std::list<std::unique_ptr<Reader>> readers_;   // reading
  std::list<std::unique_ptr<Reader>> finished_;  // ended, to be joined
  bool reaper_stop_ = false;
  bool started_ = false;
  bool stopped_ = false;
  TQULONG port_ = 0;
  TQULONG max_readers_ = kDefaultMaxReaders;
  TQComPtr<ITQEventLog> log_;
  TQComPtr<ITQMsgDB> db_;
  std::chrono::steady_clock::time_point refused_since_{};  // start of the refusals' interval
  TQULONG refused_ = 0;                                      // refusals since, not logged
};

}  // namespace

namespace tqengine {

ITQObject* NewProtManager(ITQContext* ctx) {
  auto* m = new (std::nothrow) ProtMgr(ctx);
  return m != nullptr ? static_cast<ITQProtMgr*>(m) : nullptr;
}

}  // namespace tqengine
