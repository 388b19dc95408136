// The load-balancer client: servers, component preferences and lookups.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

#include "lbcli.h"
#include "tqtcp.h"
#include "tqlockguard.h"
#include "tqassert.h"

// Picks the server a component should run on: a routed component has an ordered list of preferred
// servers, and other lookups go to one main server. AddAgentInfo fills the component table and the
// server list; GetServerToExecOn reads them and, when it finds no server up, probes those that are
// down with a TCP connect. Preference links point to server entries they do not own: the client
// deletes those in its destructor, after emptying the component table. serverLock_ guards the
// server list, agentLock_ the component table, and each component's own lock its links. Until
// Initialize, which needs a context, has finished, lookups use the main server.
const TQULONG dwLocalAddr = inet_addr("127.0.0.1");

// ---------------------------------------------------------------------------
// Probing

bool TQLBProbe(TQULONG address, TQUSHORT port) {
  // A server that does not answer within the bound counts as down.
  const int fd = TQTcpConnect(address, port, kTQLBProbeTimeoutMS);
  if (fd < 0) return false;
  // The connect itself is the answer; nothing is sent, so the connection is closed at once.
  close(fd);
  return true;
}

// Success means that this call brought the server from down to up. A status other than 0 gives the
// no-server code without a probe, so callers test for 0 first or look at the server's state
// afterwards.
TQSTATUS TQLBCliServerDB::UpdateStatus() {
  if (status.load(std::memory_order_acquire) != 0) return TQ_E_LB_NOSERVER;
  if (!TQLBProbe(address, port)) return TQ_E_LB_NOSERVER;
  SetStatus(1);
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// Preference lists

void TQAgentData::InsertInList(TQAgentData** head, TQAgentData** tail, TQULONG first) {
  // Old neighbours are forgotten here, so a link that is still in a list must be unlinked first.
  // Only a first of exactly 1 puts the link at the head; other values append it.
  prev = next = nullptr;
  if (*head == nullptr) {
    *head = *tail = this;
  } else if (first == 1) {
    TQAgentData* h = *head;
    h->LinkedIn(owner);
    next = h;
    h->prev = this;
    *head = this;
  } else {
    TQAgentData* t = *tail;
    t->LinkedIn(owner);
    prev = t;
    t->next = this;
    *tail = this;
  }
}

TQLBCliAgentDB::~TQLBCliAgentDB() {
  TQAgentData* l = head;
  while (l != nullptr) {
    // The successor is read before the delete, since the link is gone afterwards. The servers the
    // links point to stay.
    TQAgentData* n = l->next;
    delete l;
    l = n;
  }
  head = tail = nullptr;
}

// Takes the link out of the list without freeing it, so that UpdateAgentPref can insert it again.
// UpdateAgentPref already holds the lock when it calls this, so the lock must allow its owner to
// take it again.
TQSTATUS TQLBCliAgentDB::UnlinkAgentData(TQAgentData* link) {
  if (link == nullptr) return TQ_E_INVALIDARG;
  TQLockGuard g(lock);
  link->LinkedIn(this);
  TQAgentData* prev = link->prev;
  TQAgentData* next = link->next;
  if (prev != nullptr) {
    prev->LinkedIn(this);
    // Without a predecessor the head moves only if it is this link; a link that is in no list
    // leaves head and tail as they were.
    prev->next = next;
  } else if (head == link) {
    head = next;
  }
  if (next != nullptr) {
    next->LinkedIn(this);
    next->prev = prev;
  } else if (tail == link) {
    tail = prev;
  }
  link->prev = link->next = nullptr;
  return TQ_S_OK;
}

TQSTATUS TQLBCliAgentDB::UpdateAgentPref(TQAgentData* link, TQULONG first) {
  if (link == nullptr) return TQ_E_INVALIDARG;
  TQLockGuard g(lock);
  (void)UnlinkAgentData(link);
  link->LinkedIn(this);
  link->InsertInList(&head, &tail, first);
  return TQ_S_OK;
}

TQSTATUS TQLBCliAgentDB::AddInfo(ITQValList* values, TQLBCliServerDB* server) {
  if (values == nullptr || server == nullptr) return TQ_E_INVALIDARG;
  TQLONG first = 0;
  if (values->GetValInt(TQLB_KEY_FIRST, &first) != TQ_S_OK) first = 0;
  TQLockGuard g(lock);
  // A server appears at most once per component: if it is already listed, its link is moved
  // instead of a second one being made. With the list A, B, C, adding B with first 1 gives B, A,
  // C; without it, A, C, B.
  for (TQAgentData* l = head; l != nullptr; l = Next(l)) {
    if (l->server == server) return UpdateAgentPref(l, first == 1 ? 1 : 0);
  }
  auto* link = new (std::nothrow) TQAgentData(this, server);
  if (link == nullptr) return TQ_E_OUTOFMEMORY;
  link->LinkedIn(this);
  link->InsertInList(&head, &tail, first == 1 ? 1 : 0);
  return TQ_S_OK;
}

// List order is the preference: the first server that is up wins. If none is, the result is null
// and the address and port are left untouched.
TQLBCliServerDB* TQLBCliAgentDB::GetBestServerToExecOn(TQULONG* address, TQUSHORT* port) {
  TQLockGuard g(lock);
  for (TQAgentData* l = head; l != nullptr; l = Next(l)) {
    if (l->server->Up()) {
      *address = l->server->address;
      *port = l->server->port;
      return l->server;
    }
  }
  return nullptr;
}

// The caller holds the lock for the whole walk, as the link could otherwise be removed between two
// steps.
TQAgentData* TQLBCliAgentDB::Next(const TQAgentData* l) {
  l->LinkedIn(this);
  return l->next;
}

std::vector<TQLBCliServerDB*> TQLBCliAgentDB::Servers() {
  std::vector<TQLBCliServerDB*> out;
  TQLockGuard g(lock);
  for (TQAgentData* l = head; l != nullptr; l = Next(l)) out.push_back(l->server);
  return out;
}

// ---------------------------------------------------------------------------
// The client

namespace {

// A number of the value list: any integer type, read at its own width.
TQSTATUS read_number(ITQValList* list, const char* key, TQULONG* out) {
  // Signed types are widened with their sign: a 16-bit -15536 becomes 0xFFFFC350, whose low 16
  // bits are port 50000 again once the caller narrows it. On failure the output keeps its value,
  // so callers set a default first.
  tagTQVAL v{};
  TQSTATUS st = list->GetValByRef(key, &v);
  if (st != TQ_S_OK) return st;
  switch (v.vt & TQVT_TYPEMASK) {
    case TQVT_I1: *out = TQULONG(TQLONG(v.cVal)); return TQ_S_OK;
    case TQVT_UI1: *out = v.bVal; return TQ_S_OK;
    case TQVT_I2:
    case TQVT_BOOL: *out = TQULONG(TQLONG(v.iVal)); return TQ_S_OK;
    case TQVT_UI2: *out = v.uiVal; return TQ_S_OK;
    case TQVT_I4:
    case TQVT_UI4:
    case TQVT_ERROR: *out = v.ulVal; return TQ_S_OK;
    default: return TQ_E_FAIL;  // not a number
  }
}

}  // namespace

TQLBCli::TQLBCli(TQLBCliModule* module)
    : module_(TQComPtr<TQLBCliModule>::share(module)), agents_(TQHASH_KEY_GUID, 41, 1) {}

TQLBCli::~TQLBCli() {
  {
    // The table is emptied before the servers are deleted because the preference links hold plain
    // pointers to them. ClearAgents expects this lock to be held.
    TQLockGuard g(agentLock_);
    ClearAgents();
  }
  for (TQLBCliServerDB* s : owned_) delete s;
  store_.reset();
  context_.reset();
  module_.reset();
}

void TQLBCli::SetContext(ITQContext* context) { context_ = TQComPtr<ITQContext>::share(context); }

void TQLBCli::SetStore(ITQModuleGDS* store) { store_ = TQComPtr<ITQModuleGDS>::share(store); }

TQLBCliAgentDB* TQLBCli::LookupAgent(const GUID* component) {
  TQLockGuard g(agentLock_);
  auto* db = static_cast<TQLBCliAgentDB*>(agents_.lookup(component));
  // The reference is taken under the table lock, so a removal right after it cannot destroy the
  // entry while the caller uses it.
  if (db != nullptr) db->AddRef();  // the caller's
  return db;
}

void TQLBCli::ClearAgents() {
  TQ_ASSERT(tqmutex_held(agentLock_));
  for (;;) {
    // Each round starts again from the first element, because the removal changes the table being
    // walked.
    agents_.resetPosition();
    TQHashEl* e = agents_.getNextElement();
    if (e == nullptr) break;
    TQHashEl* removed = agents_.remove(e->getKey());
    if (removed == nullptr) break;
    // Gives up the table's reference; an entry that a caller of LookupAgent or Agents still holds
    // lives on until that caller releases it.
    TQComPtr<TQLBCliAgentDB> tableRef(static_cast<TQLBCliAgentDB*>(removed));
  }
}

TQLBCliServerDB* TQLBCli::GetServer(TQULONG address, TQUSHORT port) {
  TQ_ASSERT(tqmutex_held(serverLock_));
  for (TQLBCliServerDB* s = head_; s != nullptr; s = NextServer(s)) {
    if (s->address == address && s->port == port) return s;
  }
  return nullptr;
}

TQLBCliServerDB* TQLBCli::FindOrAddServer(TQULONG address, TQUSHORT port) {
  // Search and append happen under one hold, so two callers asking for the same address and port
  // get the same entry.
  TQLockGuard g(serverLock_);
  if (TQLBCliServerDB* s = GetServer(address, port)) return s;
  // The local owner frees the entry if owned_ cannot grow; it lets go only once owned_ has the
  // pointer.
  std::unique_ptr<TQLBCliServerDB> made(new (std::nothrow) TQLBCliServerDB(address, port, 1, serverLock_));
  if (!made) return nullptr;
  // The lambda runs under this hold, which the analysis does not carry into it.
  if (TQGuardAlloc(TQ_E_OUTOFMEMORY, [&]() TQ_NO_THREAD_SAFETY_ANALYSIS {
        owned_.push_back(made.get());
        return TQ_S_OK;
      }) != TQ_S_OK) {
    return nullptr;
  }
  TQLBCliServerDB* s = made.release();
  if (tail_ == nullptr) {
    head_ = tail_ = s;
  } else {
    Listed(tail_);
    tail_->next = s;
    tail_ = s;
  }
  return s;
}

// Returns a snapshot that can be walked without the lock. The pointers are borrowed and end with
// the client.
std::vector<TQLBCliServerDB*> TQLBCli::ServerList() {
  std::vector<TQLBCliServerDB*> out;
  TQLockGuard g(serverLock_);
  for (TQLBCliServerDB* s = head_; s != nullptr; s = NextServer(s)) out.push_back(s);
  return out;
}

std::vector<TQLBCliAgentDB*> TQLBCli::Agents() {
  std::vector<TQLBCliAgentDB*> out;
  TQLockGuard g(agentLock_);
  agents_.walkElements([&out](TQHashEl* e) {
    auto* db = static_cast<TQLBCliAgentDB*>(e);
    db->AddRef();  // the caller's
    out.push_back(db);
    return 0;
  });
  return out;
}

TQSTATUS TQLBCli::GetServerToExecOn(GUID* component, TQULONG* address, TQUSHORT* port) {
  if (address == nullptr || port == nullptr) return TQ_E_POINTER;
  *address = 0;
  *port = 0;
  if (component != nullptr && Enabled() && loaded_.load(std::memory_order_acquire) != 0) {
    if (TQComPtr<TQLBCliAgentDB> db{LookupAgent(component)}) {
      // A routed component gets one of its servers or none.
      return GetAServerToExecOn(db.get(), address, port, 0);
    }
  }
  TQLBCliServerDB* main = MainServer();
  if (main == nullptr) return TQ_E_LB_NOSERVER;  // a client that was never set up
  // A main server marked down gets one probe per lookup; the check after it decides, whatever the
  // probe returned.
  if (main->status.load(std::memory_order_acquire) == 0) (void)main->UpdateStatus();
  if (!main->Up()) return TQ_E_LB_NOSERVER;
  *address = main->address;
  *port = main->port;
  return TQ_S_OK;
}

TQSTATUS TQLBCli::GetAServerToExecOn(TQLBCliAgentDB* db, TQULONG* address, TQUSHORT* port, TQULONG noRetry) {
  if (db == nullptr || address == nullptr || port == nullptr) return TQ_E_POINTER;
  // At most two passes: if the first finds nothing and a probe revives some server, the second
  // searches again. With A and B both down and only B answering, the second pass returns B.
  for (bool retry = false;; retry = true) {
    TQLBCliServerDB* found = db->GetBestServerToExecOn(address, port);
    // A global component may use a server outside its own list: the first one up in the server
    // list.
    if (found == nullptr && db->type == TQAGENT_GLOBAL) {
      TQLockGuard g(serverLock_);
      for (TQLBCliServerDB* s = head_; s != nullptr; s = NextServer(s)) {
        if (s->Up()) {
          found = s;
          break;
        }
      }
    }
    if (found != nullptr) {
      *address = found->address;
      *port = found->port;
      return TQ_S_OK;
    }
    *address = 0;
    *port = 0;
    if (noRetry != 0 || retry) return TQ_E_LB_NOSERVER;
    // One probe pass over every server that is down, under the server-list lock.
    bool any = false;
    {
      TQLockGuard g(serverLock_);
      for (TQLBCliServerDB* s = head_; s != nullptr; s = NextServer(s)) {
        // The pass does not stop at the first success, and a revived server outside the
        // component's list also counts, so the second pass can still find none.
        if (s->status.load(std::memory_order_acquire) == 0 && s->UpdateStatus() == TQ_S_OK) any = true;
      }
    }
    if (!any) return TQ_E_LB_NOSERVER;
  }
}

TQSTATUS TQLBCli::AddAgentInfo(GUID* component, ITQObject* values) {
  if (!Enabled()) return TQ_S_OK;
  if (component == nullptr || values == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQValList> list;
  TQSTATUS st = TQAs(values, list);
  if (st != TQ_S_OK) return st;
  TQULONG host = 0, port = 0, type = 0;
  if ((st = read_number(list.get(), TQLB_KEY_HOST, &host)) != TQ_S_OK ||
      (st = read_number(list.get(), TQLB_KEY_PORT, &port)) != TQ_S_OK) {
    return st;
  }
  const bool hasType = read_number(list.get(), TQLB_KEY_GLOBAL, &type) == TQ_S_OK;
  {
    TQLockGuard g(agentLock_);
    TQHashEl* db = agents_.lookup(component);
    if (hasType && type == TQAGENT_NONE) {
      // Not routed: drop its preferences.
      if (db != nullptr && agents_.remove(component) == db) {
        TQComPtr<TQLBCliAgentDB> tableRef(static_cast<TQLBCliAgentDB*>(db));
      }
      return TQ_S_OK;
    }
    // Values without a type only change a component that already exists. Leaving here also keeps
    // their server out of the server list.
    if (db == nullptr && !hasType) return TQ_S_OK;
  }
  TQLBCliServerDB* server = FindOrAddServer(host, TQUSHORT(port));
  if (server == nullptr) return TQ_E_OUTOFMEMORY;
  // The component is found or made, and its list changed, in one step under
  // the agent-table lock: two callers never both make it, and a lookup never
  // sees a new component before its first server.
  TQLockGuard g(agentLock_);
  // Looked up again because the table was unlocked while the server was found or added.
  auto* db = static_cast<TQLBCliAgentDB*>(agents_.lookup(component));
  if (db != nullptr) {
    // An existing component keeps the type it was made with; only its server order changes.
    st = db->AddInfo(list.get(), server);
  } else if (!hasType) {
    st = TQ_S_OK;  // dropped meanwhile by a reload
  } else if ((db = new (std::nothrow) TQLBCliAgentDB(component, type)) == nullptr) {
    st = TQ_E_OUTOFMEMORY;
  } else if ((st = db->AddInfo(list.get(), server)) != TQ_S_OK) {
    // This entry never reached the table, so its only reference is dropped here.
    TQComPtr<TQLBCliAgentDB> unused(db);
  } else if (TQHashEl* displaced = agents_.insert(db)) {
    TQComPtr<TQLBCliAgentDB> tableRef(static_cast<TQLBCliAgentDB*>(displaced));
  }
  return st;
}

TQSTATUS TQLBCli::AddValue(GUID* component, TQULONG address, TQUSHORT port, TQULONG type, bool first) {
  TQComPtr<ITQValList> list(TQCreateValList());
  if (!list) return TQ_E_OUTOFMEMORY;
  TQSTATUS st = TQSetValList(list.get(), TQLB_KEY_HOST, TQVT_UI4, address);
  if (st == TQ_S_OK) st = TQSetValList(list.get(), TQLB_KEY_PORT, TQVT_UI2, port);
  if (st == TQ_S_OK) st = TQSetValList(list.get(), TQLB_KEY_GLOBAL, TQVT_UI4, type);
  // The key is left out rather than set to 0; AddInfo treats both alike and puts the server last.
  if (st == TQ_S_OK && first) st = TQSetValList(list.get(), TQLB_KEY_FIRST, TQVT_UI4, 1);
  if (st == TQ_S_OK) st = AddAgentInfo(component, list.get());
  return st;
}

// Puts the server at the head of the component's list. The result of AddValue is dropped, so the
// caller gets success even if nothing was recorded.
TQSTATUS TQLBCli::SetServerToExecOn(GUID* component, TQULONG address, TQUSHORT port) {
  if (component != nullptr) (void)AddValue(component, address, port, TQAGENT_LOCAL, true);
  return TQ_S_OK;
}

TQSTATUS TQLBCli::DisableServer(TQULONG address, TQUSHORT port) {
  TQLockGuard g(serverLock_);
  // An unknown server is not an error. Status 0 also makes the server a candidate for the next
  // probe, which sets it back to 1 if the connect succeeds.
  if (TQLBCliServerDB* s = GetServer(address, port)) s->SetStatus(0);
  return TQ_S_OK;
}

TQSTATUS TQLBCli::EnableServer(TQULONG address, TQUSHORT port) {
  TQLockGuard g(serverLock_);
  // Marks the server up without probing it.
  if (TQLBCliServerDB* s = GetServer(address, port)) s->SetStatus(1);
  return TQ_S_OK;
}

TQSTATUS TQLBCli::Initialize() {
  if (!context_) return TQ_E_FAIL;
  // Lookups use the main server while the lists are rebuilt.
  loaded_.store(0, std::memory_order_release);
  (void)LoadServerDB();
  (void)LoadAgentDB();
  // Set even when a load failed; lookups then work with what the tables hold. The release store
  // pairs with the acquire load in GetServerToExecOn, so a thread that reads 1 also sees the lists
  // built before it.
  loaded_.store(1, std::memory_order_release);
  return TQ_S_OK;
}
