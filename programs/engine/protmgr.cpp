// The protocol manager: listens for the web server's connections on the
// port configured under the current key's "HTTPAPI" ("TQPortNum"), through
// the connection manager registered as "IID_ITQConnMgr", reads each accepted
// connection on a thread of its own and hands every request frame to the
// handler registered for its class (the top byte of word 1).  At most
// "MaxReaders" connections (same key, default kDefaultMaxReaders) are read at
// once: one beyond is closed at once and logged (the first, then a count per
// interval).  A connection that waits for a frame longer than "IdleTimeout"
// seconds is closed; the last "ReserveReaders" readers go only to
// connections that send a frame within "ReserveWait" seconds of their accept
// and of their last frame, so that connections that only wait never take
// the readers a newly started web server needs.  A reader that ends is
// joined and its connection released right away (TQReaderSet).  Listening
// starts with the first registration.  At a stop the host first lets the
// peers end their connections (TQEngineDrainConnector): for at most
// "StopDrain" seconds (same key) the connections are still read and new
// ones taken, and none is closed for waiting, so that what a peer already
// sent, and the last HTTP log records of a web server stopping at the same
// moment, reach their handler.  The drain ends when the peers have ended
// their connections: the web front holds its log connection open from the
// start of its stop, before its requests' connections close, until its
// last records are written, so an engine connection of the front is open
// all along while it has records to send, however long its stop takes.
// Uninit then closes the listener and the connections and waits for their
// threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "engine.h"
#include "platform/commonrt/portguard.h"
#include "tqbootstrap.h"
#include "tqconn.h"
#include "tqeventlog.h"
#include "tqgds.h"
#include "tqlockguard.h"
#include "tqmodbase.h"
#include "tqmsg.h"
#include "tqobject.h"
#include "tqplainmutex.h"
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
// Seconds a connection may wait for its next frame: well above the time the
// web front keeps an unused connection.
constexpr char kIdleTimeoutValue[] = "IdleTimeout";
constexpr TQULONG kDefaultIdleTimeout = 300;
// Readers kept for connections that send promptly (default: an eighth of
// the readers), and how long such a connection may wait for a frame.
constexpr char kReserveValue[] = "ReserveReaders";
constexpr char kReserveWaitValue[] = "ReserveWait";
constexpr TQULONG kDefaultReserveWait = 5;
// Seconds a stop waits for the peers to end their connections: a web server
// stopped at the same moment sends its last records and ends within it; one
// that goes on running only delays the stop by it.
constexpr char kStopDrainValue[] = "StopDrain";
constexpr TQULONG kDefaultStopDrain = 5;
// How long the drain waits, once no peer is connected, for one that comes
// back with its last records.  The web front does not come back: it holds
// its log connection through its stop.  The wait covers a connection made
// just before the last one ended that the listener has not yet taken (the
// time of an accept), and a web server that connects only after its
// requests' connections have closed, when it connects within this time.
constexpr std::chrono::seconds kDrainQuiet{1};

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
      TQLockGuard g(mu_);
      if (!handlers_[requestClass]) {
        handlers_[requestClass] = TQComPtr<ITQProt>::share(prot);
        published_[requestClass].store(prot, std::memory_order_release);
      }
    }
    if (cookie != nullptr) *cookie = requestClass;
    (void)Start();
    return TQ_S_OK;
  }

  // Reads the connections until every peer has ended its own and none has
  // come for kDrainQuiet since, or "StopDrain" seconds.
  void Drain() {
    TQReaderSet* readers = nullptr;
    {
      TQLockGuard g(mu_);
      if (!started_ || stopped_) return;
      readers = readers_.get();  // kept until this object goes
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(Setting(kStopDrainValue, kDefaultStopDrain));
    // A peer's log connection held open for its last records waits without
    // a frame, maybe longer than "IdleTimeout" or "ReserveWait": the
    // deadline above bounds it now.  It is served no more than before: its
    // frames still have to prove the key.
    readers->KeepWaiting();
    for (;;) {
      if (!readers->AwaitNoneActive(deadline)) return;
      const auto quiet = std::min(deadline, std::chrono::steady_clock::now() + kDrainQuiet);
      std::this_thread::sleep_until(quiet);
      if (readers->Active() == 0 || quiet == deadline) return;
    }
  }

 private:
  // The handler of a class, without a lock or a reference: a handler is
  // set once and held until the readers have ended.
  ITQProt* Handler(TQULONG requestClass) {
    return published_[requestClass & 0xFF].load(std::memory_order_acquire);
  }

  // Whether a frame of a class with a handler can be served.  Handlers
  // ignore web frames of another subtype, and an empty body holds no web
  // request.
  static bool Serves(TQULONG word1, ITQBuffer* body) {
    if ((word1 >> 24) != TQPROT_CLASS_WEB) return true;
    return (word1 & 0xFFFF) == TQPROT_SUBTYPE_WEB && body != nullptr && body->GetSize() != 0 &&
           body->GetAddress() != nullptr;
  }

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
  void Log(TQULONG id, const A&... a) TQ_EXCLUDES(mu_) {
    TQComPtr<ITQEventLog> log;
    TQComPtr<ITQMsgDB> db;
    {
      TQLockGuard g(mu_);
      log = log_;
      db = db_;
    }
    if (log) TQLogMsg(log.get(), db.get(), id, TQEVENT_WARNING, 1, a...);
  }

  TQSTATUS Start() {
    TQLockGuard g(mu_);
    if (started_ || stopped_) return TQ_S_OK;
    const TQULONG port = Port();
    if (port == 0) return TQ_E_NOCLASS;
    TQReaderSet::Limits limits;
    limits.max = unsigned(Setting(kMaxReadersValue, kDefaultMaxReaders));
    if (limits.max == 0) limits.max = 1;
    limits.reserve = unsigned(Setting(kReserveValue, limits.max / 8));
    limits.idle_seconds = unsigned(Setting(kIdleTimeoutValue, kDefaultIdleTimeout));
    limits.prompt_seconds = unsigned(Setting(kReserveWaitValue, kDefaultReserveWait));
    if (limits.prompt_seconds == 0) limits.prompt_seconds = kDefaultReserveWait;
    if (!log_) (void)TQContextGet(ctx_, "IID_ITQEventLog", log_.put());
    if (!db_) db_ = TQTakeMsgDB(ctx_, "tqconn");
    TQComPtr<ITQConnMgr> mgr;
    TQSTATUS st = TQContextGet(ctx_, "IID_ITQConnMgr", mgr.put());
    if (st != TQ_S_OK || !mgr) return st != TQ_S_OK ? st : TQ_E_NOCLASS;
    st = mgr->MakeConnAccept(TQUSHORT(port), accept_.put());
    mgr.reset();
    if (st != TQ_S_OK) return st;
    try {
      readers_ = std::make_unique<TQReaderSet>(limits);
      // The listener keeps what it uses; the set lives as long as this
      // object.
      listener_ = std::thread([this, accept = accept_, readers = readers_.get(), port, max = limits.max] {
        Listen(accept.get(), readers, port, max);
      });
    } catch (const std::exception&) {
      readers_.reset();
      accept_->Close();
      accept_.reset();
      return TQ_E_FAIL;
    }
    started_ = true;
    return TQ_S_OK;
  }

  void Listen(ITQConnAccept* accept, TQReaderSet* readers, TQULONG port, TQULONG maxReaders) {
    for (;;) {
      TQComPtr<ITQConn> conn;
      TQSTATUS st = accept->Accept(conn.put());
      if (st != TQ_S_OK || !conn) break;  // closed, or the port cannot be served
      // The reader's functions hold the connection until the set has
      // joined the reader.
      const TQReaderSet::Admit admitted = readers->Start(
          [this, conn](TQReaderSet::Reader& r) { Read(conn.get(), r); }, [conn] { conn->Close(); }, nullptr);
      if (admitted == TQReaderSet::Admit::kStarted) continue;
      conn->Close();
      conn.reset();
      if (admitted == TQReaderSet::Admit::kStopped) break;
      if (admitted == TQReaderSet::Admit::kFull) {
        (void)refusals_.Refused(TQRefusalLog::kAnySource, "connections over the reader limit",
                                [&] { Log(TQ_MSG_CONN_READERLIMIT, TQLONG(port), TQLONG(maxReaders)); });
      }
    }
  }

  // Reads the frames of one connection until it ends, then releases it.
  void Read(ITQConn* conn, TQReaderSet::Reader& r) {
    for (;;) {
      TQULONG flags = 0, word1 = 0, word2 = 0;
      TQComPtr<ITQBuffer> body;
      r.Waiting();
      TQSTATUS st = conn->RecvBuffer(&flags, &word1, &word2, body.put());
      r.Busy();
      if (st == TQ_E_CONN_KIND) continue;  // a frame of unknown kind was skipped
      if (st != TQ_S_OK) break;
      if (ITQProt* p = Handler(word1 >> 24)) {
        // A frame nothing serves keeps no reserved reader.
        if (Serves(word1, body.get())) r.Worked();
        (void)p->OnRecvBuffer(conn, flags, word1, word2, body.get(), 0);
      }
    }
    conn->Close();
  }

  void Stop() TQ_EXCLUDES(mu_) {
    TQReaderSet* readers = nullptr;
    {
      TQLockGuard g(mu_);
      stopped_ = true;
      if (accept_) accept_->Close();  // wakes the listener
      readers = readers_.get();
    }
    // Only the host's thread starts and stops this object.
    if (listener_.joinable()) listener_.join();
    if (readers != nullptr) readers->Stop();  // wakes each reader and waits for it
    {
      TQLockGuard g(mu_);
      accept_.reset();
    }
    refusals_.Flush(true);  // logs: outside the lock
  }

  ITQContext* ctx_;
  TQMutex mu_;
  TQComPtr<ITQProt> handlers_[256] TQ_GUARDED_BY(mu_);
  std::atomic<ITQProt*> published_[256] = {};  // handlers_ for the readers
  TQComPtr<ITQConnAccept> accept_ TQ_GUARDED_BY(mu_);
  std::thread listener_;  // started under mu_, joined by the host's thread alone
  std::unique_ptr<TQReaderSet> readers_ TQ_GUARDED_BY(mu_);
  bool started_ TQ_GUARDED_BY(mu_) = false;
  bool stopped_ TQ_GUARDED_BY(mu_) = false;
  TQComPtr<ITQEventLog> log_ TQ_GUARDED_BY(mu_);
  TQComPtr<ITQMsgDB> db_ TQ_GUARDED_BY(mu_);
  TQRefusalLog refusals_{
      [this](std::uint32_t source, const std::string& what, unsigned long more, unsigned seconds) {
        Log(TQ_MSG_CONN_REFUSALCOUNT, TQLONG(more), TQRefusalLog::SourceText(source).c_str(), what.c_str(),
            TQLONG(seconds));
      }};
};

}  // namespace

namespace tqengine {

ITQObject* NewProtManager(ITQContext* ctx) {
  auto* m = new (std::nothrow) ProtMgr(ctx);
  return m != nullptr ? static_cast<ITQProtMgr*>(m) : nullptr;
}

}  // namespace tqengine

void TQEngineDrainConnector(ITQContext* context) {
  TQComPtr<ITQProtMgr> mgr;
  if (context == nullptr || TQContextGet(context, "IID_ITQProtMgr", mgr.put()) != TQ_S_OK || !mgr) return;
  if (auto* m = dynamic_cast<ProtMgr*>(mgr.get())) m->Drain();
}
