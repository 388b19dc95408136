// The connection manager: outgoing connections by peer, listeners, the
// connection table, liveness checks, notifications, counters and settings.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <utility>
#include <vector>

#include "conn.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqengines.h"
#include "tqgds.h"
#include "tqinstallroot.h"
#include "tqlockguard.h"
#include "tqprofile.h"
#include "tqtcp.h"
#include "tqmodlib.h"
#include "tqvallist.h"

namespace tqconn {

// Keeps connections in a two-level table, by peer address and then by port, and hands out counted
// references to them. MakeConn answers from the table when it can; otherwise it probes the peer
// with IsAlive, connects outside mutex_ and looks again before inserting. TQConnAccept takes
// incoming connections from configured engines; these enter the table through Announce, once their
// port is known. mutex_ guards changes to the table, rw_ the notification list, and a listener's
// lock_ its accept loop. Shutdown and RemoveConn collect under mutex_ but close or release outside
// it.
std::string AddrText(TQULONG ip) {
  char text[INET_ADDRSTRLEN] = {};
  struct in_addr a;
  // The address is taken as it stands, so ip must already be in network byte order, as
  // sin_addr.s_addr holds it.
  a.s_addr = ip;
  if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return "?";
  return text;
}

// ---------------------------------------------------------------------------
// Table elements.

TQCollectableConn::TQCollectableConn(TQUSHORT port, TQConn* c)
    : TQHashEl(std::uintptr_t(port)), conn(TQComPtr<TQConn>::share(c)) {}

TQCollectableConn::~TQCollectableConn() = default;

// ---------------------------------------------------------------------------
// Faces.

TQSTATUS TQConnMgrNS::QueryInterface(const GUID& iid, void** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (mgr_ == nullptr) return TQ_E_FAIL;
  return mgr_->QueryInterface(iid, out);
}
// The face shares the manager's count: its AddRef and Release are the
// manager's, passed on, and hold no reference of their own (no smart
// pointer can stand for them).
TQULONG TQConnMgrNS::AddRef() { return mgr_ != nullptr ? mgr_->AddRef() : 0; }
TQULONG TQConnMgrNS::Release() { return mgr_ != nullptr ? mgr_->Release() : 0; }
TQSTATUS TQConnMgrNS::AddNotify(ITQNotify* sink, TQULONG a, TQULONG b, std::uintptr_t userData, TQULONG* cookie) {
  // A null cookie is reported ahead of the missing manager, which matches the manager's own
  // AddNotify, where the cookie is the first thing checked.
  if (mgr_ == nullptr) return cookie == nullptr ? TQ_E_INVALIDARG : TQ_E_FAIL;
  return mgr_->AddNotify(sink, a, b, userData, cookie);
}
TQSTATUS TQConnMgrNS::DelNotify(TQULONG cookie) {
  if (mgr_ == nullptr) return TQ_E_FAIL;
  return mgr_->DelNotify(cookie);
}

// ---------------------------------------------------------------------------
// Administration.

TQConnMgrAdmin::TQConnMgrAdmin(TQConnMgr* mgr, ITQObject* owner, ITQContext* ctx)
    : TQAdmin("ConnMgr Basic", "manages a set of connections", nullptr, ctx), mgr_(mgr) {
  // Counts on the manager without holding it, so that the manager can end.
  owner_ = owner;
  AddRel(IID_ITQEventMgrClient, IID_ITQEventMgr, 0, "for thread blocking services");
  AddRel(IID_ITQEventLogClient, IID_ITQEventLog, 0, "for error logging");
  AddRel(IID_ITQModuleThread, IID_ITQModuleThread, 0, "for thread creation");
}

// Answers only the plain statistics request itself; any other command, and any request with the
// specific bit set in kind, goes on to the base class.
TQSTATUS TQConnMgrAdmin::ExecuteCmd(TQULONG cmd, TQULONG kind, ITQValList* in, ITQValList* out,
                                    ITQContext* context) {
  if (in == nullptr || out == nullptr || context == nullptr || mgr_ == nullptr) return TQ_E_FAIL;
  if ((kind & TQADMIN_KIND_SPECIFIC) != 0 || cmd != TQADMIN_GET_STATISTICS) {
    return TQAdmin::ExecuteCmd(cmd, kind, in, out, context);
  }
  return AnswerStatistics(in);
}

bool TQConnMgrAdmin::GetStatistic(TQUSHORT id, TQULONG* value) {
  // Valid ids are the tens from 10 to 80, mapped to counters 0 to 7: id 30 gives 30 / 10 - 1 = 2,
  // while 35 and 90 are turned down and leave *value alone.
  if (id % 10 != 0 || id < 10 || id > 80) return false;
  *value = mgr_->CounterValue(Counter(id / 10 - 1));
  return true;
}

// ---------------------------------------------------------------------------
// Manager.

TQConnMgr::TQConnMgr(TQConnModule* module)
    : module_(TQComPtr<TQConnModule>::share(module)), rw_(new (std::nothrow) TQRWLock()) {
  TQModuleLockInc();
  ITQContext* ctx = nullptr;
  // module_ must be set by now: the lock, the administration object and ReadSettings all depend on
  // the context it supplies.
  if (module_) {
    ctx = module_->Context();
    if (rw_) (void)rw_->Init(ctx);
  }
  admin_ = new (std::nothrow) TQConnMgrAdmin(this, AsObject(), ctx);
  ReadSettings();
}

// The order matters: connections are closed while the manager is still whole, the faces are
// detached before the services go, and the lock on the module is given back last, since this code
// must stay loaded until then.
TQConnMgr::~TQConnMgr() {
  Shutdown();
  ns_.Detach();
  emc_.Detach();
  elc_.Detach();
  tc_.Detach();
  if (admin_ != nullptr) {
    admin_->Detach();
    delete admin_;
  }
  (void)evmgr_.Set(nullptr);
  (void)log_.Set(nullptr);
  (void)threads_.Set(nullptr);
  TQCMNotifyNode* n;
  // AddNotify refuses entries while rw_ is missing, so the branch without a lock has no list to
  // free. With the lock, the list is unhooked inside it and freed outside.
  if (rw_) {
    TQLockGuard hold(*rw_.get(), 1);
    n = std::exchange(notify_, nullptr);
  } else {
    n = std::exchange(notify_, nullptr);
  }
  while (n != nullptr) {
    TQCMNotifyNode* next = n->next;
    delete n;
    n = next;
  }
  // Emptied per-address tables.
  table_.resetPosition();
  // Gathered first, so that no element is removed while getNextElement is still walking the table.
  std::vector<TQHashEl*> tables;
  while (TQHashEl* e = table_.getNextElement()) tables.push_back(e);
  for (TQHashEl* e : tables) {
    table_.remove(e->getKey());
    delete e;
  }
  rw_.reset();
  module_.reset();
  TQModuleLockDec();
}

// Tries the notification face, then each client face in turn; the first that answers wins, and the
// administration object decides about whatever is left.
TQSTATUS TQConnMgr::QueryExtra(const GUID& iid, void** out) {
  if (iid == IID_ITQNotifySource) return TQAnswer<ITQNotifySource>(&ns_, out);
  if (emc_.Answer(iid, out) == TQ_S_OK) return TQ_S_OK;
  if (elc_.Answer(iid, out) == TQ_S_OK) return TQ_S_OK;
  if (tc_.Answer(iid, out) == TQ_S_OK) return TQ_S_OK;
  return TQAnswerAdmin(admin_, iid, out);
}

// Checks the hosts fixed at start-up first and then reads the configured engines afresh, so an
// engine added to the configuration is accepted without a restart. The addresses are compared in
// network byte order.
bool TQConnMgr::IsEngineHost(TQULONG addr) {
  for (TQULONG h : engine_hosts) {
    if (h == addr) return true;
  }
  ITQContext* ctx = module_ ? module_->Context() : nullptr;
  if (ctx == nullptr || addr == 0) return false;
  TQComPtr<ITQGDSKey> current(TQGDSCurrent(ctx));
  for (const TQConfiguredEngine& e : TQReadConfiguredEngines(current.get())) {
    if (e.host == addr) return true;
  }
  return false;
}

void TQConnMgr::Refused(TQULONG addr, const char* what, const std::function<void()>& first) {
  // Set again on each call, so the current value of refusal_interval applies; FlushRefusals does
  // the same.
  refusals_.SetInterval(unsigned(refusal_interval));
  (void)refusals_.Refused(addr, what, first);
}

void TQConnMgr::FlushRefusals(bool all) {
  refusals_.SetInterval(unsigned(refusal_interval));
  refusals_.Flush(all);
}

// Fills in the defaults that need no registry first, then overrides them from the local registry.
// Without a context or registry the method returns early and the earlier values stand.
void TQConnMgr::ReadSettings() {
  const TQULONG thisHost = TQGetThisEngineHost();
  listen_addr = thisHost != 0 ? thisHost : htonl(INADDR_LOOPBACK);
  // Filled before ListenAddr is read below, so a configured listening address changes where
  // listeners bind but not which hosts count as engines.
  engine_hosts.assign(1, listen_addr);  // this engine's host, else 127.0.0.1
  // Only the existence of the key file is tested here; its contents are not read.
  keyed = access((std::string(TQInstallRoot()) + "/registry/conn.key").c_str(), F_OK) == 0;
  if (TQGetMainEngineHost() != 0) engine_hosts.push_back(TQGetMainEngineHost());
  ITQContext* ctx = module_ ? module_->Context() : nullptr;
  if (ctx == nullptr) return;
  TQComPtr<ITQModuleGDS> gds;
  if (TQContextGet(ctx, "IID_ITQModuleGDS", gds.put()) != TQ_S_OK || !gds) return;
  TQComPtr<ITQGDSKey> root;
  if (gds->GetLocalRoot(root.put()) == TQ_S_OK && root) {
    TQComPtr<ITQGDSKey> key;
    if (root->GetSubKey(kConnKey, key.put()) == TQ_S_OK && key) {
      // Stores a value only if it is a DWORD of exactly four bytes; a missing or differently typed
      // value leaves the setting as it was.
      auto num = [&key](const char* name, TQULONG* v) {
        TQULONG type = 0, value = 0, size = 4;
        if (key->GetValue(name, &type, reinterpret_cast<unsigned char*>(&value), &size) == TQ_S_OK &&
            type == TQGDS_TYPE_DWORD && size == 4) {
          *v = value;
        }
      };
      num("PingTimeout", &ping_timeout);
      num("PingRetries", &ping_retries);
      num("RecvTimeout", &recv_timeout);
      num("DisableEcho", &disable_echo);
      num("MaxFrameLength", &max_frame);
      num("RefusalLogInterval", &refusal_interval);
      num("ConnectTimeout", &connect_timeout);
      num("SendTimeout", &send_timeout);
      num("AllowPlainPeers", &allow_plain);
      char text[64] = {};
      // One byte less than the buffer is offered, so a text that fills the space still ends in a
      // zero: 63 characters at most out of 64.
      TQULONG type = 0, size = sizeof text - 1;
      if (key->GetValue("ListenAddr", &type, reinterpret_cast<unsigned char*>(text), &size) == TQ_S_OK &&
          type == TQGDS_TYPE_STRING) {
        text[sizeof text - 1] = 0;
        struct in_addr a;
        // inet_pton returns 1 only for a well-formed dotted address; any other text keeps the
        // address chosen above.
        if (inet_pton(AF_INET, text, &a) == 1) listen_addr = a.s_addr;
      }
      key.reset();
    }
    // IsAlive divides the timeout by the number of tries left, so there has to be at least one.
    if (ping_retries == 0) ping_retries = 1;
    // Neither ceiling can be switched off: 0 keeps the default.
    if (max_frame == 0) max_frame = kDefaultMaxFrame;
    if (refusal_interval == 0) refusal_interval = kDefaultRefusalInterval;
    if (connect_timeout == 0) connect_timeout = kDefaultConnectTimeout;
    if (send_timeout == 0) send_timeout = kDefaultSendTimeout;
    TQComPtr<ITQGDSKey> oes;
    // Created rather than just opened, because the default echo port may have to be written into
    // it below.
    if (root->CreateSubKey(kGMSGroupKey, nullptr, 0, oes.put()) == TQ_S_OK && oes) {
      TQULONG type = 0, value = 0, size = 4;
      if (oes->GetValue("UDPEchoPort", &type, reinterpret_cast<unsigned char*>(&value), &size) == TQ_S_OK &&
          type == TQGDS_TYPE_DWORD && size == 4) {
        udp_echo_port = value;
      } else if (oes->GetValue("UDPEchoPort", &type, nullptr, &size) != TQ_S_OK) {
        // Only a value that is not there at all gets the default written.
        value = 9610;
        (void)oes->SetValue("UDPEchoPort", TQGDS_TYPE_DWORD, reinterpret_cast<unsigned char*>(&value), 4);
      }
    }
  }
}

TQSTATUS TQConnMgr::Shutdown() {
  // Every close removes its own entry, so the connections are collected
  // first and closed one by one.
  std::vector<TQComPtr<TQConn>> conns;
  {
    // The copied pointers hold references of their own, so each connection outlives the removal of
    // its table entry. The mutex is dropped before the closes, which take it again to remove their
    // entries.
    TQLockGuard g(mutex_);
    table_.resetPosition();
    while (TQHashEl* e = table_.getNextElement()) {
      auto* t = static_cast<TQCollectableTable*>(e);
      t->ports.walkElements([&](TQHashEl* pe) {
        conns.push_back(static_cast<TQCollectableConn*>(pe)->conn);
        return 0;
      });
    }
  }
  for (TQComPtr<TQConn>& c : conns) {
    c->Close();
    c.reset();
  }
  // Comes after the closes, so that refusals counted up to now are flushed too.
  FlushRefusals(true);
  return TQ_S_OK;
}

// Returns the connection with a reference added, which the caller must release, or null when
// either level of the table has no entry. MakeConn and Announce call it with mutex_ held, so the
// entry cannot go before the reference is taken.
TQConn* TQConnMgr::LookupLocked(TQULONG ip, TQUSHORT port) {
  // The broadcast address stands for no single peer, so it is not looked up; MakeConn refuses it
  // as well.
  if (ip == 0xFFFFFFFFu) return nullptr;
  auto* t = static_cast<TQCollectableTable*>(table_.lookup(TQHashNumKey(ip)));
  if (t == nullptr) return nullptr;
  auto* e = static_cast<TQCollectableConn*>(t->ports.lookup(TQHashNumKey(port)));
  if (e == nullptr) return nullptr;
  TQConn* c = nullptr;
  e->conn.copy_to(&c);
  return c;
}

TQConn* TQConnMgr::GetConn(TQULONG ip, TQUSHORT port) { return LookupLocked(ip, port); }

// Creates the table for the address on first use and stores an entry with its own reference to
// conn, beside the caller's. Returns 0, or -1 when memory runs out.
TQLONG TQConnMgr::SetConn(TQULONG ip, TQUSHORT port, TQConn* conn) {
  // MakeConn and Announce come here with mutex_ already held, so it must remain a mutex that the
  // same thread can take twice.
  TQLockGuard g(mutex_);
  auto* t = static_cast<TQCollectableTable*>(table_.lookup(TQHashNumKey(ip)));
  if (t == nullptr) {
    t = new (std::nothrow) TQCollectableTable(ip);
    if (t == nullptr) return -1;
    table_.insert(t);
  }
  auto* e = new (std::nothrow) TQCollectableConn(port, conn);
  if (e == nullptr) return -1;
  // insert hands back the entry it displaced for the same port, if there was one; deleting it
  // drops that entry's reference.
  delete t->ports.insert(e);
  return 0;
}

// Enters a connection under the port its peer has announced. An existing entry is never replaced:
// the result is true if it already names this connection and false if it names another.
bool TQConnMgr::Announce(TQULONG ip, TQUSHORT port, TQConn* conn) {
  TQHashEl* left = nullptr;
  {
    TQLockGuard g(mutex_);
    TQComPtr<TQConn> there(LookupLocked(ip, port));
    if (there) return there.get() == conn;  // the table still holds it
    if (SetConn(ip, port, conn) != 0) return false;
    conn->ManagedBy(this);
    // A connection that announces a second port moves: after 5000 and then 6000, the entry for
    // 5000 is taken out and only 6000 stays. The new entry is made first, so a failed SetConn
    // leaves the old one in place.
    if (conn->announced_ != 0 && conn->announced_ != port) {
      auto* t = static_cast<TQCollectableTable*>(table_.lookup(TQHashNumKey(ip)));
      auto* e = t != nullptr ? static_cast<TQCollectableConn*>(t->ports.lookup(TQHashNumKey(conn->announced_)))
                             : nullptr;
      // The old port may by now belong to another connection, so the entry is removed only if it
      // still names this one.
      if (e != nullptr && e->conn.get() == conn) left = t->ports.remove(TQHashNumKey(conn->announced_));
    }
    conn->announced_ = port;
  }
  delete left;  // the connection itself still holds a reference: outside the mutex all the same
  return true;
}

void TQConnMgr::RemoveConn(TQConn* conn) {
  // Every entry of the connection goes: one made by MakeConn and one made
  // by the peer's control frame may both name it.
  std::vector<TQHashEl*> found;
  {
    TQLockGuard g(mutex_);
    table_.resetPosition();
    while (auto* t = static_cast<TQCollectableTable*>(table_.getNextElement())) {
      // Keys are collected during the walk and removed after it, so the port table does not change
      // under walkElements. A per-address table that becomes empty stays in table_ for later use.
      std::vector<const void*> keys;
      t->ports.walkElements([&](TQHashEl* pe) {
        if (static_cast<TQCollectableConn*>(pe)->conn.get() == conn) keys.push_back(pe->getKey());
        return 0;
      });
      for (const void* k : keys) found.push_back(t->ports.remove(k));
    }
  }
  // Releasing the table's references may destroy the connection: outside
  // the mutex.
  for (TQHashEl* e : found) delete e;
}

TQSTATUS TQConnMgr::DelConn(TQConn* conn) {
  if (conn == nullptr) return TQ_E_INVALIDARG;
  // Close and RemoveConn may drop the table's references, which could be the last ones; this one
  // keeps conn valid until both are done.
  TQComPtr<TQConn> hold = TQComPtr<TQConn>::share(conn);
  conn->Close();  // removes its entry
  // Catches any entry that Close left behind; if there is none, nothing happens.
  RemoveConn(conn);
  return TQ_S_OK;
}

// Returns the connection to ip and port with a reference for the caller, making it if necessary.
// *created becomes 1 only when this call made it; a connection found in the table, before or after
// connecting, leaves it 0.
TQSTATUS TQConnMgr::MakeConn(TQULONG ip, TQUSHORT port, ITQConn** out, TQUSHORT* created) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (created != nullptr) *created = 0;
  {
    TQLockGuard g(mutex_);
    if (TQConn* c = LookupLocked(ip, port)) {
      *out = c;
      return TQ_S_OK;
    }
  }
  // IsAlive returns 0 for a peer that answered or need not be probed, so a nonzero result ends the
  // call before the longer TCP connect is tried.
  if (IsAlive(ip) != 0) {
    LogOS(TQEVENT_WARNING, "IsAlive");
    Log(TQ_E_CONN_CONNECT, TQEVENT_WARNING, AddrText(ip).c_str(), TQLONG(port), "IsAlive");
    return TQ_E_CONN_CONNECT;
  }
  if (ip == 0xFFFFFFFFu) {
    Log(TQ_E_CONN_BROADCAST, TQEVENT_WARNING);
    return TQ_E_CONN_BROADCAST;
  }
  // The connect runs outside the mutex and within a deadline: a peer that
  // never answers delays neither the calls to other peers nor the
  // look-ups and closes of connections already made.
  // Frames are written whole: the connection holds back no last segment.
  const int timeoutMs = connect_timeout > 2000000u ? 2000000000 : int(connect_timeout) * 1000;
  TQTcpStep step = TQTcpStep::kNone;
  // timeoutMs is the setting in seconds times 1000, with a cap: 30 gives 30000, while 3000000
  // gives 2000000000, because 3000000000 would not fit in an int.
  const int fd = TQTcpConnect(ip, port, timeoutMs, 0, &step);
  // A failure to create the socket is a local problem and has its own code; every other failed
  // step is reported as a failure to reach the peer.
  if (fd < 0 && step == TQTcpStep::kSocket) {
    LogOS(TQEVENT_WARNING, "socket");
    Log(TQ_E_CONN_SOCKET, TQEVENT_WARNING);
    return TQ_E_CONN_SOCKET;
  }
  if (fd < 0) {
    LogOS(TQEVENT_WARNING, "connect");
    Log(TQ_E_CONN_CONNECT, TQEVENT_WARNING, AddrText(ip).c_str(), TQLONG(port), "connect");
    return TQ_E_CONN_CONNECT;
  }
  TQConn* conn = nullptr;
  {
    TQLockGuard g(mutex_);
    // Another caller may have connected to the same peer meanwhile: its
    // connection is the one kept.
    if (TQConn* c = LookupLocked(ip, port)) {
      ::close(fd);
      *out = c;
      // The caller gets the other connection, with created still 0 and no notification, since the
      // one who made it sends that.
      return TQ_S_OK;
    }
    conn = new (std::nothrow) TQConn(this, fd, ip, port);
    if (conn == nullptr) {
      Log(TQ_E_CONN_CONNMEMORY, TQEVENT_WARNING);
      ::close(fd);
      return TQ_E_OUTOFMEMORY;
    }
    conn->ConnBreakDetection(1);
    (void)SetConn(ip, port, conn);
  }
  if (created != nullptr) *created = 1;
  *out = conn;
  // Sent after mutex_ has been released, so a sink may call back into the manager without holding
  // up other look-ups.
  NotifyClients(1, reinterpret_cast<std::uintptr_t>(static_cast<ITQConn*>(conn)), 0);
  return TQ_S_OK;
}

// Only creates the listener object; the socket is opened by the first Accept, so a port already in
// use shows up there and not here.
TQSTATUS TQConnMgr::MakeConnAccept(TQUSHORT port, ITQConnAccept** acceptor) {
  if (acceptor == nullptr) return TQ_E_INVALIDARG;
  *acceptor = nullptr;
  // Port 0 marks a closed listener in TQConnAccept, so it cannot be asked for.
  if (port == 0) return TQ_E_CONN_PORT;
  auto* a = new (std::nothrow) TQConnAccept(this, port);
  if (a == nullptr) return TQ_E_OUTOFMEMORY;
  *acceptor = a;
  NotifyClients(2, reinterpret_cast<std::uintptr_t>(static_cast<ITQConnAccept*>(a)), 0);
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// Liveness.

int TQConnMgr::WaitReadable(int fd, TQULONG seconds) {
  // An installed wait_fn replaces select and must keep its convention: above 0 for readable, 0 for
  // a timeout, below 0 for an error.
  if (wait_fn != nullptr) return wait_fn(wait_arg, fd, seconds);
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  struct timeval tv {};
  tv.tv_sec = seconds;
  return select(fd + 1, &set, nullptr, nullptr, &tv);
}

// Sends a UDP datagram to the peer's echo port and waits for any reply, repeating after each
// timeout. Returns 0 for alive and 1 for no answer or a local error; failures are logged only from
// debug level 2 up.
TQSTATUS TQConnMgr::IsAlive(TQULONG ip) {
  // With the echo switched off, or for this engine's own address, the peer counts as alive without
  // a probe.
  if (disable_echo != 0) return 0;
  if (ip == TQGetThisEngineHost()) return 0;
  const bool logs = DebugLevel() >= 2;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (logs) {
      LogOS(TQEVENT_WARNING, "socket");
      Log(TQ_MSG_CONN_PINGSOCKET, TQEVENT_WARNING, "TQConnMgr::IsAlive");
    }
    return 1;
  }
  // Eight characters and the terminating zero, which is sent along because sizeof probe is 9.
  static const char probe[9] = "PLX_ECHO";
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(TQUSHORT(udp_echo_port));
  sa.sin_addr.s_addr = ip;
  TQSTATUS result = 1;
  const TQULONG retries = ping_retries == 0 ? 1 : ping_retries;
  TQULONG left = retries;
  for (;;) {
    if (sendto(fd, probe, sizeof probe, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) < 0) {
      if (logs) {
        LogOS(TQEVENT_WARNING, "sendto");
        Log(TQ_MSG_CONN_PINGSEND, TQEVENT_WARNING, "TQConnMgr::IsAlive", AddrText(ip).c_str(),
            TQLONG(udp_echo_port));
      }
      ::close(fd);
      return 1;
    }
    // The wait grows as the tries run out: with a timeout of 10 and 3 tries it is 10 / 3 = 3, then
    // 5, then 10 seconds, so a silent peer costs 18 seconds and not 10. The minimum is one second.
    TQULONG wait = ping_timeout / left;
    if (wait < 1) wait = 1;
    int rc = WaitReadable(fd, wait);
    if (rc > 0) {
      char answer[100];
      ssize_t n = recvfrom(fd, answer, sizeof answer, 0, nullptr, nullptr);
      // Neither the content nor the sender of the reply is checked. An empty datagram or an error
      // leaves the result at 1, and neither leads to another try.
      if (n > 0) {
        result = 0;
      } else if (n < 0 && logs) {
        LogOS(TQEVENT_WARNING, "recvfrom");
        Log(TQ_MSG_CONN_PINGRECV, TQEVENT_WARNING, "TQConnMgr::IsAlive");
      }
      break;
    }
    if (rc < 0) {
      if (logs) {
        LogOS(TQEVENT_WARNING, "select");
        Log(TQ_MSG_CONN_PINGSELECT, TQEVENT_WARNING, "TQConnMgr::IsAlive");
      }
      break;
    }
    if (logs) {
      std::string text = "TQConnMgr::IsAlive Iter. no. " + std::to_string(retries - left + 1);
      Log(TQ_MSG_CONN_PINGTIMEOUT, TQEVENT_WARNING, text.c_str());
    }
    if (--left == 0) break;
  }
  ::close(fd);
  return result;
}

// ---------------------------------------------------------------------------
// Notifications.

TQSTATUS TQConnMgr::AddNotify(ITQNotify* sink, TQULONG a, TQULONG b, std::uintptr_t userData, TQULONG* cookie) {
  // The cookie is cleared before the other checks, so a refused call leaves 0 in it. The arguments
  // a and b must both be 0.
  if (cookie == nullptr) return TQ_E_INVALIDARG;
  *cookie = 0;
  if (a != 0 || b != 0 || sink == nullptr) return TQ_E_INVALIDARG;
  auto* node = new (std::nothrow) TQCMNotifyNode;
  if (node == nullptr || !rw_) {
    delete node;
    return TQ_E_OUTOFMEMORY;
  }
  node->sink = TQComPtr<ITQNotify>::share(sink);
  node->userData = userData;
  // Mode 1 is taken wherever the list changes and mode 0 where NotifyClients only walks it. The
  // cookie is drawn under the same lock, so two callers cannot get the same one.
  TQLockGuard hold(*rw_.get(), 1);
  node->cookie = next_cookie_++;
  node->next = notify_;
  notify_ = node;
  *cookie = node->cookie;
  return TQ_S_OK;
}

// Unhooks every node with this cookie under the lock and deletes the nodes after it is released,
// so a sink's final release does not run inside the lock. An unknown cookie is not an error.
TQSTATUS TQConnMgr::DelNotify(TQULONG cookie) {
  if (!rw_) return TQ_S_OK;
  TQCMNotifyNode* gone = nullptr;
  {
    TQLockGuard hold(*rw_.get(), 1);
    // p points at the link that leads to the current node, so the head of the list needs no
    // special case.
    for (TQCMNotifyNode** p = &notify_; *p != nullptr;) {
      if ((*p)->cookie == cookie) {
        TQCMNotifyNode* n = *p;
        *p = n->next;
        n->next = gone;
        gone = n;
      } else {
        p = &(*p)->next;
      }
    }
  }
  while (gone != nullptr) {
    TQCMNotifyNode* next = gone->next;
    delete gone;
    gone = next;
  }
  return TQ_S_OK;
}

TQSTATUS TQConnMgr::NotifyClients(TQULONG event, std::uintptr_t object, std::uintptr_t data) {
  if (!rw_) return TQ_S_OK;
  // Held across the callbacks, so DelNotify cannot free a node while its sink is being called. The
  // sinks' results are ignored.
  TQLockGuard hold(*rw_.get(), 0);
  for (TQCMNotifyNode* n = notify_; n != nullptr; n = n->next) {
    (void)n->sink->OnNotify(AsObject(), event | 0x30000u, object, data, n->userData);
  }
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// Listener.

TQConnAccept::TQConnAccept(TQConnMgr* mgr, TQUSHORT port) : mgr_(mgr), port_(port) {
  TQModuleLockInc();
  mgr->AddRef();  // held in the atomic mgr_: Close takes it over
  mgr->Count(kAcceptsCreated);
  mgr->Count(kAcceptsOpen);
}

TQConnAccept::~TQConnAccept() {
  Close();
  TQModuleLockDec();
}

// Each exchange hands its value to one caller only, so a second Close, or the destructor after
// Close, neither closes the descriptor nor lowers the counter again.
TQSTATUS TQConnAccept::Close() {
  TQComPtr<TQConnMgr> mgr(mgr_.exchange(nullptr));
  // Set to -1 before the shutdown below wakes a waiting accept4, so that Accept finds the listener
  // closed and ends without logging an error.
  int fd = socket_.exchange(-1);
  port_ = 0;
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    // The descriptor is closed only once Accept has let go of lock_; otherwise its number could be
    // reused while accept4 still works with it.
    TQLockGuard hold(lock_);  // an Accept in progress has left the socket
    ::close(fd);
  }
  if (mgr) mgr->Uncount(kAcceptsOpen);
  return TQ_S_OK;
}

TQSTATUS TQConnAccept::Open(ITQModuleThread* threads) {
  TQConnMgr* mgr = mgr_.load();
  int fd = -1;
  for (unsigned tries = 0;; ++tries) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) break;
    // Running out of descriptors is treated as passing: the loop tries again each second and logs
    // the first failure and then every hundredth. Other errors end the call.
    if (errno != EMFILE) {
      mgr->LogOS(TQEVENT_WARNING, "socket");
      mgr->Log(TQ_E_CONN_LSOCKET, TQEVENT_WARNING, TQLONG(port_.load()));
      return TQ_E_CONN_LSOCKET;
    }
    if (tries % 100 == 0) mgr->Log(TQ_E_CONN_LSOCKFULL, TQEVENT_WARNING, TQLONG(port_.load()));
    TQULONG woken = 0;
    if (threads != nullptr) {
      (void)threads->Sleep(1, &woken);
    } else {
      ::sleep(1);
    }
  }
  int one = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct linger lg {};
  lg.l_onoff = 1;
  lg.l_linger = 30;
  (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_.load());
  sa.sin_addr.s_addr = mgr->listen_addr;
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
    mgr->LogOS(TQEVENT_WARNING, "bind");
    mgr->Log(TQ_E_CONN_BIND, TQEVENT_WARNING, TQLONG(port_.load()));
    ::close(fd);
    return TQ_E_CONN_BIND;
  }
  socket_ = fd;
  if (listen(fd, SOMAXCONN) != 0) {  // bursts wait in the queue, not for SYN retries
    mgr->LogOS(TQEVENT_WARNING, "listen");
    mgr->Log(TQ_E_CONN_LISTEN, TQEVENT_WARNING, TQLONG(port_.load()));
    return TQ_E_CONN_LISTEN;
  }
  return TQ_S_OK;
}

// Waits for one caller from a configured engine and returns it as a new connection. Calls on the
// same listener run one at a time under lock_, and the first of them opens the socket.
TQSTATUS TQConnAccept::Accept(ITQConn** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQLockGuard hold(lock_);
  TQConnMgr* held = mgr_.load();
  if (held == nullptr || port_.load() == 0) return TQ_E_FAIL;
  // Keeps the manager alive for the whole call, even if Close gives up the listener's reference
  // while accept4 is waiting.
  TQComPtr<TQConnMgr> mgr = TQComPtr<TQConnMgr>::share(held);
  TQComPtr<ITQModuleThread> threads(mgr->AcquireThreads());
  TQSTATUS st = TQ_S_OK;
  if (socket_.load() < 0) st = Open(threads.get());
  int fd = -1;
  struct sockaddr_in peer {};
  if (st == TQ_S_OK) {
    for (unsigned full = 0;;) {
      int lfd = socket_.load();
      if (lfd < 0) {
        st = TQ_E_FAIL;
        break;
      }
      socklen_t len = sizeof peer;
      fd = accept4(lfd, reinterpret_cast<struct sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd >= 0) {
        if (mgr->IsEngineHost(peer.sin_addr.s_addr)) break;
        // Only the configured engines may call in.
        ::close(fd);
        fd = -1;
        const std::string text = AddrText(peer.sin_addr.s_addr);
        const TQLONG port = TQLONG(port_.load());
        mgr->Refused(peer.sin_addr.s_addr, "connections",
                     [&] { mgr->Log(TQ_MSG_CONN_PEERREFUSED, TQEVENT_WARNING, text.c_str(), port); });
        // A refused caller does not end the call; the loop goes on waiting for the next one.
        continue;
      }
      // A signal interrupted the wait, which says nothing about the listener, so it simply waits
      // again.
      if (errno == EINTR) continue;
      if (socket_.load() < 0) {
        st = TQ_E_FAIL;  // closed meanwhile: the listener's normal end
        break;
      }
      if (errno == EMFILE) {
        // full counts over the whole call, so the 1st, 101st and 201st failures are logged, with a
        // pause of about a second after each failure.
        if (full++ % 100 == 0) mgr->Log(TQ_E_CONN_ACCEPTFULL, TQEVENT_WARNING, TQLONG(port_.load()));
        TQULONG woken = 0;
        if (threads) {
          (void)threads->Sleep(1, &woken);
        } else {
          ::sleep(1);
        }
        continue;
      }
      mgr->LogOS(TQEVENT_WARNING, "accept");
      mgr->Log(TQ_E_CONN_ACCEPT, TQEVENT_WARNING, TQLONG(port_.load()));
      st = TQ_E_CONN_ACCEPT;
      break;
    }
  }
  // Released before the connection is built and announced, so a Close waiting for lock_ can go on
  // and a sink may itself close the listener.
  hold.Unlock();
  threads.reset();
  if (st == TQ_S_OK) {
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The port is passed as 0, since the peer's port on this socket is not the one it listens on;
    // Announce enters the connection in the table later.
    auto* conn = new (std::nothrow) TQConn(mgr.get(), fd, peer.sin_addr.s_addr, 0);
    if (conn == nullptr) {
      ::close(fd);
      st = TQ_E_OUTOFMEMORY;
    } else {
      // Must come before the connection is handed out or announced, so that nobody sees it without
      // the requirement set.
      conn->MustProve(mgr->PeersMustProve());
      *out = conn;
      mgr->NotifyClients(1, reinterpret_cast<std::uintptr_t>(static_cast<ITQConn*>(conn)), 0);
    }
  }
  return st;
}

}  // namespace tqconn
