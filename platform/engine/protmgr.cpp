// The protocol manager: listens for the web server's connections on the
// port configured under the current key's "HTTPAPI" ("TQPortNum"), through
// the connection manager registered as "IID_ITQConnMgr", reads each accepted
// connection on a thread of its own and hands every request frame to the
// handler registered for its class (the top byte of word 1).  Listening
// starts with the first registration; Uninit (the host stopping) closes the
// listener and the connections and waits for their threads.
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "engine.h"
#include "tqbootstrap.h"
#include "tqconn.h"
#include "tqgds.h"
#include "tqobject.h"
#include "tqprot.h"
#include "webreq.h"

namespace {

constexpr char kHTTPAPIKey[] = "HTTPAPI";
constexpr char kPortValue[] = "TQPortNum";

class ProtMgr final : public TQObjectImpl<TQQI_STANDARD, ITQProtMgr, ITQModule> {
 public:
  explicit ProtMgr(ITQContext* ctx) : ctx_(ctx) {}  // the context owns this service
  ~ProtMgr() override {
    Stop();
    for (ITQProt*& p : handlers_) {
      if (p != nullptr) p->Release();
      p = nullptr;
    }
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
      if (handlers_[requestClass] == nullptr) {
        prot->AddRef();
        handlers_[requestClass] = prot;
      }
    }
    if (cookie != nullptr) *cookie = requestClass;
    (void)Start();
    return TQ_S_OK;
  }

 private:
  struct Reader {
    ITQConn* conn = nullptr;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  ITQProt* Handler(TQULONG requestClass) {
    std::lock_guard<std::mutex> g(mu_);
    ITQProt* p = handlers_[requestClass & 0xFF];
    if (p != nullptr) p->AddRef();
    return p;
  }

  // The configured port, or 0.
  TQULONG Port() {
    ITQGDSKey* current = nullptr;
    TQULONG port = 0;
    if (TQContextGet(ctx_, TQ_CTX_KEY_CURRENT, &current) == TQ_S_OK && current != nullptr) {
      ITQGDSKey* key = nullptr;
      if (current->GetSubKey(kHTTPAPIKey, &key) == TQ_S_OK && key != nullptr) {
        TQULONG type = 0, value = 0, size = 4;
        if (key->GetValue(kPortValue, &type, reinterpret_cast<unsigned char*>(&value), &size) == TQ_S_OK &&
            type == TQGDS_TYPE_DWORD && size == 4 && value <= 0xFFFF) {
          port = value;
        }
        key->Release();
      }
    }
    if (current != nullptr) current->Release();
    return port;
  }

  TQSTATUS Start() {
    std::lock_guard<std::mutex> g(mu_);
    if (started_ || stopped_) return TQ_S_OK;
    const TQULONG port = Port();
    if (port == 0) return TQ_E_NOCLASS;
    ITQConnMgr* mgr = nullptr;
    TQSTATUS st = TQContextGet(ctx_, "IID_ITQConnMgr", &mgr);
    if (st != TQ_S_OK || mgr == nullptr) return st != TQ_S_OK ? st : TQ_E_NOCLASS;
    st = mgr->MakeConnAccept(TQUSHORT(port), &accept_);
    mgr->Release();
    if (st != TQ_S_OK) return st;
    started_ = true;
    try {
      listener_ = std::thread([this] { Listen(); });
    } catch (const std::exception&) {
      accept_->Close();
      accept_->Release();
      accept_ = nullptr;
      return TQ_E_FAIL;
    }
    return TQ_S_OK;
  }

  void Listen() {
    for (;;) {
      ITQConn* conn = nullptr;
      TQSTATUS st = accept_->Accept(&conn);
      if (st != TQ_S_OK || conn == nullptr) break;  // closed, or the port cannot be served
      std::lock_guard<std::mutex> g(mu_);
      Reap();
      if (stopped_) {
        conn->Close();
        conn->Release();
        break;
      }
      auto r = std::make_unique<Reader>();
      r->conn = conn;
      Reader* raw = r.get();
      try {
        r->thread = std::thread([this, raw] { Read(raw); });
        readers_.push_back(std::move(r));
      } catch (const std::exception&) {
        conn->Close();
        conn->Release();
        if (raw->thread.joinable()) raw->thread.detach();
      }
    }
  }

  // Joins the readers that have ended (under mu_).
  void Reap() {
    for (auto it = readers_.begin(); it != readers_.end();) {
      if ((*it)->done.load()) {
        (*it)->thread.join();
        (*it)->conn->Release();
        it = readers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Read(Reader* r) {
    for (;;) {
      TQULONG flags = 0, word1 = 0, word2 = 0;
      ITQBuffer* body = nullptr;
      TQSTATUS st = r->conn->RecvBuffer(&flags, &word1, &word2, &body);
      if (st == TQ_E_CONN_KIND) continue;  // a frame of unknown kind was skipped
      if (st != TQ_S_OK) break;
      if (ITQProt* p = Handler(word1 >> 24)) {
        (void)p->OnRecvBuffer(r->conn, flags, word1, word2, body, 0);
        p->Release();
      }
      if (body != nullptr) body->Release();
    }
    r->conn->Close();
    r->done = true;
  }

  void Stop() {
    std::vector<std::unique_ptr<Reader>> readers;
    {
      std::lock_guard<std::mutex> g(mu_);
      stopped_ = true;
      if (accept_ != nullptr) accept_->Close();  // wakes the listener
    }
    if (listener_.joinable()) listener_.join();
    {
      std::lock_guard<std::mutex> g(mu_);
      readers.swap(readers_);
      if (accept_ != nullptr) accept_->Release();
      accept_ = nullptr;
    }
    for (auto& r : readers) r->conn->Close();  // wakes each reader
    for (auto& r : readers) {
      if (r->thread.joinable()) r->thread.join();
      r->conn->Release();
    }
  }

  ITQContext* ctx_;
  std::mutex mu_;
  ITQProt* handlers_[256] = {};
  ITQConnAccept* accept_ = nullptr;
  std::thread listener_;
  std::vector<std::unique_ptr<Reader>> readers_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace

namespace tqengine {

ITQObject* NewProtManager(ITQContext* ctx) {
  auto* m = new (std::nothrow) ProtMgr(ctx);
  return m != nullptr ? static_cast<ITQProtMgr*>(m) : nullptr;
}

}  // namespace tqengine
