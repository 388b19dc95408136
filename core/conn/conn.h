// Internals of the connection module library: the module, the manager with
// its listeners, the connection with its pending replies and callback thread.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/commonrt/portguard.h"
#include "tqadmin.h"
#include "tqassert.h"
#include "tqbytes.h"
#include "tqconn.h"
#include "tqcontext.h"
#include "tqcrypt.h"
#include "tqeventlog.h"
#include "tqhash.h"
#include "tqlockguard.h"
#include "tqmodbase.h"
#include "tqmsg.h"
#include "tqmutex.h"

namespace tqconn {

class TQConnModule;
class TQConnMgr;
class TQConn;

// The store key of the connection settings.
inline constexpr const char kConnKey[] = "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0\\CONN";
inline constexpr const char kGMSGroupKey[] = "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\GMS\\OES";

// The largest frame body taken from a peer unless "MaxFrameLength" says
// otherwise: the web front's own ceiling, so that every page it may send
// passes.
constexpr TQULONG kDefaultMaxFrame = 64u << 20;
// Seconds between the count lines of a source's repeated refusals unless
// "RefusalLogInterval" says otherwise.
constexpr TQULONG kDefaultRefusalInterval = TQRefusalLog::kDefaultInterval;
// Seconds a connect to a peer may take unless "ConnectTimeout" says
// otherwise.
constexpr TQULONG kDefaultConnectTimeout = 5;
// Seconds a frame's send may take, whatever the peer reads, unless
// "SendTimeout" says otherwise: a peer that sends and never reads gives its
// reader back then.
constexpr TQULONG kDefaultSendTimeout = 30;
// A connection's read-ahead: kReadAhead bytes at first; a frame longer
// than that grows it to the frame's size (rounded up to 4 KiB), at most to
// the manager's ceiling (kDefaultReadAheadMax), so that the next frames of
// that size arrive with one receive each.
constexpr TQULONG kReadAhead = 4128;
constexpr TQULONG kDefaultReadAheadMax = 64u << 10;
constexpr TQULONG kDirectRead = 12800;

struct FrameHeader {
  TQULONG flags = 0, word1 = 0, word2 = 0, length = 0;
};
inline void EncodeHeader(const FrameHeader& h, unsigned char out[16]) {
  tqbytes::put32(out, h.flags);
  tqbytes::put32(out + 4, h.word1);
  tqbytes::put32(out + 8, h.word2);
  tqbytes::put32(out + 12, h.length);
}
inline FrameHeader DecodeHeader(const unsigned char in[16]) {
  return FrameHeader{tqbytes::get32(in), tqbytes::get32(in + 4), tqbytes::get32(in + 8), tqbytes::get32(in + 12)};
}
inline bool IsKnownKind(TQULONG kind) {
  return kind == TQCONN_KIND_REQUEST || kind == TQCONN_KIND_REPLY_PART || kind == TQCONN_KIND_REPLY_FINAL ||
         kind == TQCONN_KIND_REPLY_CLOSE || kind == TQCONN_KIND_CONTROL;
}

// Dotted text of an address in network order.
std::string AddrText(TQULONG ip);

// ---------------------------------------------------------------------------
// Module.

class TQConnModuleAdmin : public TQAdmin {
 public:
  // Counts on its owner without holding it, so that the module can end.
  explicit TQConnModuleAdmin(ITQObject* owner)
      : TQAdmin("Module Conn Basic", "provides connection services", nullptr, nullptr) {
    owner_ = owner;
  }
  void Detach() { owner_ = nullptr; }
};

class TQConnModule : public TQModuleBase<TQQI_ALT, ITQModuleConn> {
 public:
  TQConnModule();
  ~TQConnModule() override;

  TQSTATUS CreateConnMgr(ITQObject** manager) override;

  TQULONG DebugLevel() const { return debug_level_.load(std::memory_order_relaxed); }
  void SetDebugLevel(TQULONG level) { debug_level_ = level; }
  TQULONG Nesting() const { return InitCount(); }
  // The shared crypt object, AddRef'd.
  TQSTATUS BindCrypt(ITQCrypt** crypt);

 protected:
  TQSTATUS FirstInit(ITQObject* context) override;
  // The host stopping: the manager's connections close and its refusal
  // counts are written while the event log still takes them.
  void LastUninit(ITQObject* context) override;

 private:
  TQComPtr<ITQCrypt> crypt_;
  tqmutex mutex_;
  std::atomic<TQULONG> debug_level_{0};
};

// ---------------------------------------------------------------------------
// Manager.

enum Counter {
  kConnsCreated,
  kConnsOpen,
  kAcceptsCreated,
  kAcceptsOpen,
  kFramesSent,
  kBytesSent,
  kFramesRecv,
  kBytesRecv,
  kCounterCount
};

class TQConnMgrAdmin : public TQAdmin {
 public:
  TQConnMgrAdmin(TQConnMgr* mgr, ITQObject* owner, ITQContext* ctx);
  void Detach() {
    owner_ = nullptr;
    mgr_ = nullptr;
  }
  TQSTATUS ExecuteCmd(TQULONG cmd, TQULONG kind, ITQValList* in, ITQValList* out, ITQContext* context) override;

 protected:
  bool GetStatistic(TQUSHORT id, TQULONG* value) override;

 private:
  TQConnMgr* mgr_;
};

// The notification face: forwards to the manager.
class TQConnMgrNS final : public ITQNotifySource {
 public:
  explicit TQConnMgrNS(TQConnMgr* mgr) : mgr_(mgr) {}
  void Detach() { mgr_ = nullptr; }
  TQSTATUS QueryInterface(const GUID& iid, void** out) override;
  TQULONG AddRef() override;
  TQULONG Release() override;
  TQSTATUS AddNotify(ITQNotify* sink, TQULONG a, TQULONG b, std::uintptr_t userData, TQULONG* cookie) override;
  TQSTATUS DelNotify(TQULONG cookie) override;

 private:
  TQConnMgr* mgr_;
};

struct TQCMNotifyNode {
  TQCMNotifyNode* next = nullptr;
  TQComPtr<ITQNotify> sink;
  std::uintptr_t userData = 0;
  TQULONG cookie = 0;
};

// A connection held by the manager's table under its peer's port.
class TQCollectableConn : public TQHashEl {
 public:
  TQCollectableConn(TQUSHORT port, TQConn* conn);
  ~TQCollectableConn() override;
  TQComPtr<TQConn> conn;
};

// The connections to one peer address, by port.
class TQCollectableTable : public TQHashEl {
 public:
  explicit TQCollectableTable(TQULONG ip) : TQHashEl(std::uintptr_t(ip)), ports(TQHASH_KEY_NUMBER, 41, 0) {}
  TQHashTable ports;
};

// Replaces the wait for a readable socket (tests): returns what select
// would (1 readable, 0 time-out, -1 failure).
using TQConnWaitFn = int (*)(void* arg, int fd, TQULONG seconds);

class TQConnMgr : public TQObjectImpl<TQQI_ALT, ITQConnMgr> {
 public:
  explicit TQConnMgr(TQConnModule* module);
  ~TQConnMgr() override;

  TQSTATUS Shutdown() override;
  TQSTATUS MakeConnAccept(TQUSHORT port, ITQConnAccept** acceptor) override;
  TQSTATUS MakeConn(TQULONG ip, TQUSHORT port, ITQConn** conn, TQUSHORT* created) override;
  TQSTATUS IsAlive(TQULONG ip) override;
  TQSTATUS SetEventLog(ITQObject* log) override { return log_.Set(log); }
  TQSTATUS GetEventLog(ITQObject** log) override { return GetHeld(log_, log); }
  TQSTATUS AddNotify(ITQNotify* sink, TQULONG a, TQULONG b, std::uintptr_t userData, TQULONG* cookie) override;
  TQSTATUS DelNotify(TQULONG cookie) override;
  TQSTATUS NotifyClients(TQULONG event, std::uintptr_t object, std::uintptr_t data) override;

  TQSTATUS SetEventMgr(ITQObject* o) { return evmgr_.Set(o); }
  TQSTATUS GetEventMgr(ITQObject** out) { return GetHeld(evmgr_, out); }
  TQSTATUS SetThreadMod(ITQObject* o) { return threads_.Set(o); }
  TQSTATUS GetThreadMod(ITQObject** out) { return GetHeld(threads_, out); }

  // Table access.  GetConn does not lock; SetConn runs under the mutex.
  TQConn* GetConn(TQULONG ip, TQUSHORT port);
  TQLONG SetConn(TQULONG ip, TQUSHORT port, TQConn* conn);
  // A peer's control frame names its listening port: `conn` is entered
  // under (ip, port) unless another connection is there (false), and leaves
  // the port it announced before, so that one connection holds one entry.
  bool Announce(TQULONG ip, TQUSHORT port, TQConn* conn);
  TQSTATUS DelConn(TQConn* conn);
  // Removes the first entry holding `conn` (under the mutex); the element is
  // destroyed after the mutex is left.
  void RemoveConn(TQConn* conn);
  tqmutex& Mutex() TQ_RETURN_CAPABILITY(mutex_) { return mutex_; }

  TQConnModule* Module() const { return module_.get(); }
  ITQMsgDB* MsgDB() const { return module_ ? module_->MsgDB() : nullptr; }
  TQULONG DebugLevel() const { return module_ ? module_->DebugLevel() : 0; }
  ITQEventLog* AcquireLog() { return log_.Acquire(); }
  ITQEventMgr* AcquireEventMgr() { return evmgr_.Acquire(); }
  ITQModuleThread* AcquireThreads() { return threads_.Acquire(); }

  void Count(Counter c, TQULONG delta = 1) { counters_[c].fetch_add(delta, std::memory_order_relaxed); }
  void Uncount(Counter c) { counters_[c].fetch_sub(1, std::memory_order_relaxed); }
  TQULONG CounterValue(Counter c) const { return counters_[c].load(std::memory_order_relaxed); }

  template <class... A>
  void Log(TQULONG id, TQLONG type, const A&... a) {
    TQComPtr<ITQEventLog> log(log_.Acquire());
    TQLogMsg(log.get(), MsgDB(), id, type, 1, a...);
  }
  void LogOS(TQLONG type, const char* op) {
    TQComPtr<ITQEventLog> log(log_.Acquire());
    (void)TQLogFacilityMsg(log.get(), MsgDB(), pOSFACILITY, type, 1, op);
  }

  // Settings (fixed after construction; tests may change them before use).
  TQULONG ping_retries = 3;
  TQULONG ping_timeout = 3;
  TQULONG recv_timeout = 10;
  TQULONG disable_echo = 0;
  TQULONG udp_echo_port = 9610;
  TQULONG listen_addr = 0;  // network order; 0 all interfaces
  // Peer addresses a listener accepts (network order): the host of every
  // engine configured below the current key's "ENG", the main engine's and
  // always this engine's own (127.0.0.1 when it has none).
  std::vector<TQULONG> engine_hosts;
  // True for the addresses above and for the host of every engine the
  // store lists at the time of the call, so that an engine removed there is
  // refused from its next connection on.
  bool IsEngineHost(TQULONG addr);
  TQULONG max_frame = kDefaultMaxFrame;                // "MaxFrameLength", bytes
  TQULONG read_ahead_max = kDefaultReadAheadMax;       // bytes; fixed, tests lower it
  TQULONG refusal_interval = kDefaultRefusalInterval;  // "RefusalLogInterval", seconds
  TQULONG connect_timeout = kDefaultConnectTimeout;    // "ConnectTimeout", seconds
  TQULONG send_timeout = kDefaultSendTimeout;          // "SendTimeout", seconds
  // The install root has its key (registry/conn.key): the connections a
  // listener accepts must prove it (enciphered frames) unless
  // "AllowPlainPeers" is set.  An address on a configured host proves
  // nothing: any local process has it.
  bool keyed = false;
  TQULONG allow_plain = 0;  // "AllowPlainPeers"
  bool PeersMustProve() const { return keyed && allow_plain == 0; }
  // A refusal of `what` from `addr`: `first` logs the first of each source
  // at once; the ones that follow are counted and logged as one line per
  // source and interval (written at a later refusal or at Shutdown).  At
  // most kRefusalSources sources are told apart; the others share a count.
  void Refused(TQULONG addr, const char* what, const std::function<void()>& first);
  static constexpr std::size_t kRefusalSources = TQRefusalLog::kDefaultSources;
  TQConnWaitFn wait_fn = nullptr;
  void* wait_arg = nullptr;

  // Waits until `fd` is readable for at most `seconds`.
  int WaitReadable(int fd, TQULONG seconds);

 protected:
  TQSTATUS QueryExtra(const GUID& iid, void** out) override;

 private:
  template <class S>
  static TQSTATUS GetHeld(TQServiceSlot<S>& slot, ITQObject** out) {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    S* s = slot.Acquire();
    if (s == nullptr) return TQ_E_NOCLASS;
    *out = s;
    return TQ_S_OK;
  }
  void ReadSettings();
  TQConn* LookupLocked(TQULONG ip, TQUSHORT port);
  // Logs the counts of the sources whose interval has passed (all of them
  // with `all`) and forgets the quiet ones.
  void FlushRefusals(bool all);

  TQComPtr<TQConnModule> module_;
  TQServiceSlot<ITQEventLog> log_;
  TQServiceSlot<ITQEventMgr> evmgr_;
  TQServiceSlot<ITQModuleThread> threads_;
  TQPLHashTable table_{TQHASH_KEY_NUMBER, 41, 0, 0};
  tqmutex mutex_;
  TQComPtr<TQRWLock> rw_;
  TQCMNotifyNode* notify_ = nullptr;
  TQULONG next_cookie_ = 1;
  std::atomic<TQULONG> counters_[kCounterCount] = {};

  TQConnMgrNS ns_{this};
  TQClientHolder<TQConnMgr, ITQEventMgrClient> emc_{this, &TQConnMgr::SetEventMgr, &TQConnMgr::GetEventMgr,
                                                    TQ_E_INVALIDARG};
  TQClientHolder<TQConnMgr, ITQEventLogClient> elc_{this, &TQConnMgr::SetEventLog, &TQConnMgr::GetEventLog,
                                                    TQ_E_INVALIDARG};
  TQClientHolder<TQConnMgr, ITQModuleThreadClient> tc_{this, &TQConnMgr::SetThreadMod, &TQConnMgr::GetThreadMod,
                                                       TQ_E_POINTER};
  TQConnMgrAdmin* admin_ = nullptr;
  // Written through Log: ends before the services it logs to.
  TQRefusalLog refusals_{
      [this](std::uint32_t source, const std::string& what, unsigned long more, unsigned seconds) {
        Log(TQ_MSG_CONN_REFUSALCOUNT, TQEVENT_WARNING, TQLONG(more), TQRefusalLog::SourceText(source).c_str(),
            what.c_str(), TQLONG(seconds));
      }};
};

class TQConnAccept : public TQObjectImpl<TQQI_ALT, ITQConnAccept> {
 public:
  TQConnAccept(TQConnMgr* mgr, TQUSHORT port);
  ~TQConnAccept() override;
  TQSTATUS Close() override;
  TQSTATUS Accept(ITQConn** conn) override;
  // The bound port (the requested one, or the one the system chose).
  TQUSHORT Port() const { return port_; }

 private:
  TQSTATUS Open(ITQModuleThread* threads);
  std::atomic<TQConnMgr*> mgr_;
  std::atomic<TQUSHORT> port_;
  std::atomic<int> socket_{-1};
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
};

// ---------------------------------------------------------------------------
// Pending replies and the callback thread.

struct ReplyNode {
  TQULONG flags = 0, word1 = 0, length = 0;
  TQComPtr<ITQBuffer> body;
  ReplyNode* next = nullptr;
};

class TQMessageQueue : public TQHashEl {
 public:
  TQMessageQueue(TQULONG key, TQULONG mode) : TQHashEl(std::uintptr_t(key)), mode(mode) {}
  ~TQMessageQueue() override;
  // Queues `n` (when not null) behind the replies waiting, then wakes the
  // waiter.
  void Deliver(ReplyNode* n) {
    if (n != nullptr) {
      if (tail != nullptr) {
        tail->next = n;
      } else {
        head = n;
      }
      tail = n;
    }
    if (event) event->Set();
  }
  TQComPtr<ITQEvent> event;
  ReplyNode* head = nullptr;
  ReplyNode* tail = nullptr;
  std::uintptr_t userData = 0;
  TQComPtr<ITQConnCallback> callback;
  TQULONG mode;
};

struct CallbackRecord {
  TQComPtr<ITQConnCallback> callback;
  TQComPtr<ITQBuffer> body;
  TQComPtr<ITQBuffer> received;  // the read's own reference, kept with the record's
  TQULONG word1 = 0, flags = 0, word2 = 0;
  std::uintptr_t userData = 0;
  CallbackRecord* next = nullptr;
};

// One per connection; shared by the connection and its callback thread,
// the last of the two frees it.
class TQCallback : public TQCounted<TQCallback> {
 public:
  explicit TQCallback(TQConnMgr* mgr);
  ~TQCallback();
  void ProcessQueue();
  // Appends a record and wakes the thread; false when no thread serves the
  // list (the record is then not taken).
  bool Append(CallbackRecord* rec);
  // The connection is going away: the thread ends.
  void Stop();
  bool Serving();
  void MarkServing() {
    TQLockGuard hold(lock_);
    serving_ = true;
  }

 private:
  void Finish();
  TQComPtr<ITQEventMgr> evmgr_;
  TQComPtr<TQConnMgr> mgr_;
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  CallbackRecord* head_ = nullptr;
  CallbackRecord* tail_ = nullptr;
  TQComPtr<ITQEvent> work_;
  TQComPtr<ITQEvent> stop_;
  bool stopping_ = false;
  bool serving_ = false;
};

// ---------------------------------------------------------------------------
// Connection.

class TQConn : public TQObjectImpl<TQQI_ALT, ITQConn> {
 public:
  TQConn(TQConnMgr* manager, int socket, TQULONG ip, TQUSHORT port);
  ~TQConn() override;

  TQSTATUS Close() override;
  TQSTATUS Send(TQULONG flags, TQULONG word1, TQULONG word2, unsigned char* body, TQULONG length,
                TQULONG) override;
  TQSTATUS SendBuffer(TQULONG flags, TQULONG word1, TQULONG word2, ITQBuffer* body, TQULONG) override;
  TQSTATUS SendBufferRequest(TQULONG word1, ITQBuffer* body, ITQEvent** event) override;
  TQSTATUS SendBufferRequestCallback(TQULONG word1, ITQBuffer* body, ITQConnCallback* callback,
                                     std::uintptr_t userData) override;
  TQSTATUS GetNextBuffer(ITQEvent* event, TQULONG mode, ITQBuffer** body, TQULONG* word1) override;
  TQSTATUS RecvBuffer(TQULONG* flags, TQULONG* word1, TQULONG* word2, ITQBuffer** body) override;
  TQSTATUS CreateStream(TQULONG streamFlags, std::uintptr_t word2, ITQStream** stream) override;
  TQSTATUS SendBufferWithEvent(TQULONG flags, TQULONG word1, TQULONG, TQULONG, ITQBuffer* body,
                               ITQEvent** event) override;
  TQSTATUS ConnBreakDetection(char on) override {
    break_detection_ = (on == 1);
    return TQ_S_OK;
  }

  virtual TQSTATUS BindToCrypt(ITQCrypt** crypt);

  // Reads exactly `count` bytes: 0, -1 when the connection is unusable, or
  // 0x8024000d without destination or socket.
  TQLONG SocketReceive(unsigned char* destination, TQULONG count);

  TQULONG PeerIP() const { return ip_.load(); }
  // Accepted on a port whose peers must prove the root's key: a frame that
  // is not enciphered is refused and ends the connection, and control
  // frames are not acted on before a frame has deciphered.
  void MustProve(bool on) { must_prove_ = on; }
  TQUSHORT PeerPort() const { return port_.load(); }
  int Socket() const { return socket_.load(); }
  bool BreakDetection() const { return break_detection_.load(); }
  // Pending entries (tests).
  TQULONG PendingCount();

 private:
  bool SkipBody(TQULONG length);
  // The peer's address for the refusal log, also once the connection is
  // closed.
  TQULONG Source() const {
    const TQULONG ip = ip_.load();
    return ip != 0 ? ip : peer_ip_;
  }
  TQSTATUS Route(const FrameHeader& h, TQComPtr<ITQBuffer> body);
  void CloseFailedRead(const char* where);
  template <class... A>
  void LogConn(TQULONG id, TQLONG type, const A&... a);
  std::string Self() const;
  TQULONG NextQueueKey() TQ_REQUIRES(pending_mutex_);

  TQComPtr<TQConnMgr> mgr_;
  TQCallback* callback_ = nullptr;
  std::atomic<TQULONG> ip_;
  std::atomic<TQUSHORT> port_;
  // What log lines name once the peer's address and port are cleared (or
  // before an accepted peer announces its port): the peer's address and its
  // end of the connection.
  TQULONG peer_ip_;
  TQUSHORT peer_port_ = 0;
  std::atomic<int> socket_;
  int held_fd_;  // closed by the destructor; Close only shuts it down
  std::atomic<bool> break_detection_{false};
  bool closed_ = false;
  pthread_mutex_t closed_lock_ = PTHREAD_MUTEX_INITIALIZER;
  TQULONG sequence_ = 1;
  pthread_mutex_t sequence_lock_ = PTHREAD_MUTEX_INITIALIZER;
  TQHashTable pending_{TQHASH_KEY_NUMBER, 401, 0};
  std::unordered_map<ITQEvent*, TQULONG> queue_keys_;  // event -> queue-mode key
  TQULONG next_queue_key_ TQ_GUARDED_BY(pending_mutex_) = 2;
  tqmutex pending_mutex_;
  tqmutex send_mutex_;
  // Makes the read-ahead hold a whole frame of `length` body bytes, within
  // the manager's ceiling; the unread bytes move along.
  void GrowReadAhead(TQULONG length);
  unsigned char read_ahead_[kReadAhead];
  std::unique_ptr<unsigned char[]> ra_grown_;  // the read-ahead once grown
  unsigned char* ra_ = read_ahead_;            // the read-ahead in use
  TQULONG ra_cap_ = kReadAhead;
  TQULONG ra_offset_ = 0;
  TQULONG ra_count_ = 0;
  std::atomic<bool> must_prove_{false};
  bool proven_ = false;      // a frame deciphered under the key (the reader's)
  bool in_frame_ = false;    // a frame has begun: a stalled peer is given up
  bool peer_ended_ = false;  // the last failed read was the peer's close between frames
  TQULONG recv_limit_ = 0;   // the socket's receive time-out in seconds, 0 when none is set

 public:
  // The port of the peer's last announcement.
  TQUSHORT announced_ TQ_GUARDED_BY(mgr_->Mutex()) = 0;
  // A manager's functions hold its mutex, which is the connection's
  // manager's when the connection is one of its own.
  void ManagedBy([[maybe_unused]] TQConnMgr* mgr) const TQ_REQUIRES(mgr->Mutex())
      TQ_ASSERT_CAPABILITY(mgr_->Mutex()) {
    TQ_ASSERT(mgr_.get() == mgr);
  }
};

// ---------------------------------------------------------------------------
// Connection stream: one request's traffic on a connection.  A write stream
// turns every send into a reply frame carrying the request's correlation
// word; a read stream pulls the replies of a request sent in queue mode.

// Attributes (the creation flags).
constexpr TQULONG kStreamRead = 0x1;
constexpr TQULONG kStreamWrite = 0x10;
constexpr TQULONG kStreamEncipher = 0x20;

class TQConnStream : public TQObjectImpl<TQQI_ARG, ITQStream> {
 public:
  // A read stream holds `event` (the request's, pointer-wide); a write
  // stream copies `replyWord` into word 2 of every frame.
  TQConnStream(ITQConn* conn, TQULONG attributes, ITQEvent* event, TQULONG replyWord);
  ~TQConnStream() override;

  TQSTATUS Send(TQULONG kind, const char* data, TQULONG length) override;
  TQSTATUS SendBuffer(TQULONG kind, ITQBuffer* buffer) override;
  TQSTATUS Flush() override { return TQ_S_OK; }
  TQSTATUS Close() override;
  TQSTATUS GetBuffer(TQULONG* word1, ITQBuffer** buffer) override;
  TQSTATUS GetAttributes(TQULONG, TQULONG* attributes) override;
  TQSTATUS SetAttributes(TQULONG, TQULONG* attributes) override;

 private:
  // Flags and word 1 of the frame a send of `kind` writes.
  void FrameFor(TQULONG kind, TQULONG* flags, TQULONG* word1) const;
  void SendEmptyClose();
  // The last argument of the connection's send: TQCONN_SEND_MORE when the
  // attribute TQCONN_STREAM_MORE was set for this send (it is cleared here)
  // and the send is not the stream's last.
  TQULONG TakeMore(bool last);

  TQComPtr<ITQConn> conn_;
  std::atomic<TQULONG> attributes_;
  std::atomic<TQULONG> open_{1};
  TQULONG reply_word_;
  TQComPtr<ITQEvent> event_;
};

}  // namespace tqconn
