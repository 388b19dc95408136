// The load-balancer client's classes (internal to libbalancecli).
//
// Locks: the agent-table lock guards the table of components; the server-list
// lock guards the server list; each component's lock guards its preference
// list.  A component's lock may be taken while the agent-table lock is held,
// never the reverse; the server-list lock is never held with another.  A
// probe pass holds the server-list lock while it connects, one server after
// the other.
#pragma once

#include <atomic>
#include <vector>

#include "tqassert.h"
#include "tqcontext.h"
#include "tqgds.h"
#include "tqhash.h"
#include "tqlbcli.h"
#include "tqmodbase.h"
#include "tqmsg.h"
#include "tqmutex.h"
#include "tqvallist.h"

// inet_addr("127.0.0.1"), set when the library is loaded.
extern const TQULONG dwLocalAddr;

// How long a probe waits for its connection, in milliseconds.
constexpr int kTQLBProbeTimeoutMS = 1000;

// Connects to the address and port (network and host order) with a
// non-blocking connect bounded by kTQLBProbeTimeoutMS; true when the
// connection was made.
bool TQLBProbe(TQULONG address, TQUSHORT port);

// One known server, owned by its client.  The address and port never change;
// the status (bit 0: up) is written under the server-list lock, except by the
// main server's probe, and read without it.  `listLock` is the client's
// server-list lock, which guards the link to the next server.
class TQLBCliServerDB {
 public:
  TQLBCliServerDB(TQULONG address, TQUSHORT port, TQUSHORT status, tqmutex& listLock)
      : address(address), port(port), status(status), list_lock_(listLock) {}

  // 0x80280001 for a server that is not down.  Otherwise probes it: success
  // marks it up and gives 0, failure gives 0x80280001.
  TQSTATUS UpdateStatus();
  bool Up() const { return (status.load(std::memory_order_acquire) & 1) != 0; }
  void SetStatus(TQUSHORT s) { status.store(s, std::memory_order_release); }

  const TQULONG address;
  const TQUSHORT port;
  std::atomic<TQUSHORT> status;

 private:
  friend class TQLBCli;
  tqmutex& list_lock_;

 public:
  TQLBCliServerDB* next TQ_GUARDED_BY(list_lock_) = nullptr;
};

class TQAgentData;

// One component's preferences, keyed in the agent table by its class
// identifier.  Counted: the table holds one reference, and a lookup holds
// another while it reads the list, so a component dropped by a reload or by
// "TQAgentGlobal" = 0 lives until its last reader is done.
class TQLBCliAgentDB : public TQHashEl, public TQCounted<TQLBCliAgentDB> {
 public:
  TQLBCliAgentDB(const GUID* component, TQULONG type) : TQHashEl(component), type(type) {}
  ~TQLBCliAgentDB() override;

  // Moves the link to the head (first = 1) or to the end.
  TQSTATUS UpdateAgentPref(TQAgentData* link, TQULONG first);
  TQSTATUS UnlinkAgentData(TQAgentData* link);
  // Puts the server in the list, first when "TQAgentFirst" is 1, else last;
  // a server already listed is moved.  0x80240008 without memory.
  TQSTATUS AddInfo(ITQValList* values, TQLBCliServerDB* server);
  // The first server of the list that is up, with its address and port in the
  // outputs; null when none is.
  TQLBCliServerDB* GetBestServerToExecOn(TQULONG* address, TQUSHORT* port);

  // The listed servers, best first (a copy taken under the lock).
  std::vector<TQLBCliServerDB*> Servers();
  // The link after `l` in the list (the lock held).
  TQAgentData* Next(const TQAgentData* l) TQ_REQUIRES(lock);

  tqmutex lock;
  TQAgentData* head TQ_GUARDED_BY(lock) = nullptr;
  TQAgentData* tail TQ_GUARDED_BY(lock) = nullptr;
  const TQULONG type;  // TQAGENTTYPE_ENUM, 1 or more
};

// One link of a component's preference list; its links are guarded by the
// owning component's lock.
class TQAgentData {
 public:
  TQAgentData(TQLBCliAgentDB* owner, TQLBCliServerDB* server) : owner(owner), server(server) {}
  // Links this before *head (first = 1) or after *tail; an empty list gets it
  // as head and tail.
  void InsertInList(TQAgentData** head, TQAgentData** tail, TQULONG first) TQ_REQUIRES(owner->lock);
  // The lock `db` holds is this link's when `db` owns it, as it owns every
  // link in its list.
  void LinkedIn([[maybe_unused]] const TQLBCliAgentDB* db) const TQ_REQUIRES(db->lock)
      TQ_ASSERT_CAPABILITY(owner->lock) {
    TQ_ASSERT(owner == db);
  }

  TQLBCliAgentDB* const owner;
  TQLBCliServerDB* server;
  TQAgentData* next TQ_GUARDED_BY(owner->lock) = nullptr;
  TQAgentData* prev TQ_GUARDED_BY(owner->lock) = nullptr;
};

class TQLBCliModule;

class TQLBCli final : public TQObjectImpl<TQQI_STANDARD, ITQLBCli> {
 public:
  explicit TQLBCli(TQLBCliModule* module);
  ~TQLBCli() override;

  TQSTATUS GetServerToExecOn(GUID* component, TQULONG* address, TQUSHORT* port) override;
  TQSTATUS SetServerToExecOn(GUID* component, TQULONG address, TQUSHORT port) override;
  TQSTATUS DisableServer(TQULONG address, TQUSHORT port) override;
  TQSTATUS EnableServer(TQULONG address, TQUSHORT port) override;
  TQSTATUS Initialize() override;

  TQSTATUS GetAServerToExecOn(TQLBCliAgentDB* db, TQULONG* address, TQUSHORT* port, TQULONG noRetry);
  TQSTATUS AddAgentInfo(GUID* component, ITQObject* values);
  // The server with this address and port, or null.
  TQLBCliServerDB* GetServer(TQULONG address, TQUSHORT port) TQ_REQUIRES(serverLock_);
  // The server after `s` in the list (held): every server is made by this
  // client with its server-list lock.
  TQLBCliServerDB* NextServer(const TQLBCliServerDB* s) TQ_REQUIRES(serverLock_) {
    Listed(s);
    return s->next;
  }
  void Listed([[maybe_unused]] const TQLBCliServerDB* s) TQ_REQUIRES(serverLock_)
      TQ_ASSERT_CAPABILITY(s->list_lock_) {
    TQ_ASSERT(&s->list_lock_ == &serverLock_);
  }

  // Configuration from the store.
  TQSTATUS InitMainServer();
  TQSTATUS LoadServerDB();
  TQSTATUS LoadAgentDB();

  // Given by the module before the client is registered (each held).
  void SetContext(ITQContext* context);
  void SetStore(ITQModuleGDS* store);

  // Views for the library's own checks: the server list in order, the main
  // server, the components with their preferences (each with a reference the
  // caller releases), and whether routing is on.
  std::vector<TQLBCliServerDB*> ServerList();
  TQLBCliServerDB* MainServer() const { return main_.load(std::memory_order_acquire); }
  std::vector<TQLBCliAgentDB*> Agents();
  bool Enabled() const { return enabled_.load(std::memory_order_acquire) != 0; }

 private:
  // The component's preferences with a reference, or null.
  TQLBCliAgentDB* LookupAgent(const GUID* component);
  // Drops every component.
  void ClearAgents() TQ_REQUIRES(agentLock_);
  // The server with this address and port, appended up when new; null
  // without memory.  Takes the server-list lock.
  TQLBCliServerDB* FindOrAddServer(TQULONG address, TQUSHORT port);
  // Adds one server to a component's preferences through AddAgentInfo.
  TQSTATUS AddValue(GUID* component, TQULONG address, TQUSHORT port, TQULONG type, bool first);

  TQComPtr<TQLBCliModule> module_;
  std::atomic<TQLBCliServerDB*> main_{nullptr};
  std::atomic<TQULONG> loaded_{0};
  tqmutex agentLock_;
  tqmutex serverLock_;
  TQHashTable agents_ TQ_GUARDED_BY(agentLock_);
  TQLBCliServerDB* head_ TQ_GUARDED_BY(serverLock_) = nullptr;
  TQLBCliServerDB* tail_ TQ_GUARDED_BY(serverLock_) = nullptr;
  // Every server made, freed with the client.
  std::vector<TQLBCliServerDB*> owned_ TQ_GUARDED_BY(serverLock_);
  TQComPtr<ITQContext> context_;
  TQComPtr<ITQModuleGDS> store_;
  std::atomic<TQBYTE> enabled_{1};
};

class TQLBCliModule final : public TQModuleBase<TQQI_STANDARD, ITQModuleLBCli> {
 public:
  // Beyond the count: sets the module up on the first call that brings a
  // context, whatever the count, and only once; then counts the call.
  TQSTATUS Init(ITQObject* context) override;
  TQSTATUS CreateLBCli(ITQObject** out) override;

 private:
  tqmutex lock_;
  bool set_up_ = false;
};
