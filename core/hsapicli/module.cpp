// The web connector module: registers itself and its protocol handler, which
// the engine's protocol manager then serves request frames of classes 1 and
// 3; the send queue and its worker thread write the error pages of requests
// that could not start.
#include <new>

#include "hsapicli.h"
#include "tqmodhost.h"
#include "tqlockguard.h"
#include "tqmodlib.h"
#include "tqthread.h"

namespace {

// The library's module holder.
TQMutex g_holder_mu;
TQModule* g_holder TQ_GUARDED_BY(g_holder_mu) = nullptr;

}  // namespace

TQ_EXTERN_C TQ_EXPORT TQSTATUS InitTQHSAPICli() {
  TQLockGuard g(g_holder_mu);
  if (g_holder == nullptr) g_holder = new (std::nothrow) TQModule();
  return g_holder != nullptr ? TQ_S_OK : TQ_E_OUTOFMEMORY;
}

TQ_EXTERN_C TQ_EXPORT TQSTATUS ExitTQHSAPICli() {
  TQLockGuard g(g_holder_mu);
  delete g_holder;
  g_holder = nullptr;
  return TQ_S_OK;
}

TQ_EXTERN_C TQ_EXPORT TQULONG RunSendWorker(std::uintptr_t module) {
  auto* m = reinterpret_cast<tqhsapi::TQHSAPICliModule*>(module);
  if (m != nullptr) m->SendWorker();
  return 0;
}

namespace tqhsapi {

TQHSAPICliModule::TQHSAPICliModule() = default;

TQHSAPICliModule::~TQHSAPICliModule() {
  log_.reset();
  http_.reset();
  context_.reset();
  // Closing the queue ends the worker; it leaves the queue before the queue
  // and the message database it reads go.
  if (queue_) {
    queue_->Close();
    WorkerState& ws = *worker_;
    TQLockGuard g(ws.mu);
    // On the worker's own thread the worker holds the queue itself and
    // finds it closed when it asks for the next message.
    if (ws.thread != std::this_thread::get_id()) {
      while (ws.state == 1) ws.mu.Wait(ws.cv);
    }
  }
  queue_.reset();
  msg_db_.reset();
}

TQSTATUS TQHSAPICliModule::FirstInit(ITQObject* context) {
  ITQContext* ctx = TQGetContext(context);
  if (ctx != nullptr) {
    context_.reset(ctx);
    (void)ctx->SetObject("IID_ITQModuleExecCli_HSAPI", 0, 0, 0, AsObject(), nullptr, nullptr, 0);
    KeepMsgDB(ctx, "tqhsapicli");
    (void)InitTQHSAPICli();
    TQComPtr<ITQEventLog> log;
    if (TQContextGet(ctx, "IID_ITQEventLog", log.put()) == TQ_S_OK && log) log_ = std::move(log);
    TQComPtr<ITQHTTPLog> http;
    if (TQContextGet(ctx, "IID_ITQHTTPLog", http.put()) == TQ_S_OK && http) http_ = std::move(http);
    TQComPtr<ITQObject> prot;
    if (CreateProt(prot.put()) == TQ_S_OK && prot) {
      (void)ctx->SetObject("IID_ITQProt_ExecCli_HSAPI", 0, 0, 0, prot.get(), nullptr, nullptr, 0);
      (void)TQUseContext(prot.get(), ctx, "IID_ITQRequestMgr", IID_ITQRequestMgrClient);
      (void)TQUseContext(prot.get(), ctx, "IID_ITQEventLog", IID_ITQEventLogClient);
      TQComPtr<ITQProtMgr> mgr;
      TQComPtr<ITQProt> handler;
      if (TQContextGet(ctx, "IID_ITQProtMgr", mgr.put()) == TQ_S_OK && mgr && prot.As(handler) == TQ_S_OK &&
          handler) {
        TQULONG out = 0;
        (void)mgr->RegisterProt(handler.get(), TQPROT_CLASS_WEB, 0, 0, &out);
        (void)mgr->RegisterProt(handler.get(), TQPROT_CLASS_HTTPLOG, 0, 0, &out);
      }
    }
    StartSendWorker(ctx);
  }
  return TQ_S_OK;
}

void TQHSAPICliModule::StartSendWorker(ITQContext* ctx) {
  if (queue_) return;
  TQComPtr<ITQEventMgr> events;
  TQComPtr<ITQModuleThread> threads;
  if (TQContextGet(ctx, "IID_ITQEventMgr", events.put()) == TQ_S_OK && events &&
      TQContextGet(ctx, "IID_ITQModuleThread", threads.put()) == TQ_S_OK && threads) {
    TQComPtr<TQFIFO> messages(new (std::nothrow) TQFIFO(1));
    TQComPtr<TQFIFO> waiters(new (std::nothrow) TQFIFO(1));
    if (messages && waiters)
      queue_.reset(new (std::nothrow) TQMsgQueue(events.get(), messages.get(), waiters.get()));
    messages.reset();
    waiters.reset();
    if (queue_ && queue_->Open() == TQ_S_OK) {
      TQComPtr<ITQThread> t;
      {
        WorkerState& ws = *worker_;
        TQLockGuard g(ws.mu);
        ws.state = 1;
      }
      if (threads->CreateThread(t.put(), &RunSendWorker, reinterpret_cast<std::uintptr_t>(this)) == TQ_S_OK && t &&
          t->Resume() == TQ_S_OK) {
        t.reset();
      } else {
        // No worker: errors are sent directly.  A thread that was made but
        // never runs never touches the queue.
        t.reset();
        {
          WorkerState& ws = *worker_;
          TQLockGuard g(ws.mu);
          ws.state = 0;
        }
        queue_->Close();
        queue_.reset();
      }
    } else {
      queue_.reset();
    }
  }
}

TQSTATUS TQHSAPICliModule::CreateProt(ITQObject** prot) {
  return TQNewOut<TQHSAPICliProt>(prot, TQ_E_POINTER, TQ_E_NOCLASS, this);
}

void TQHSAPICliModule::SendWorker() {
  // The worker keeps what it uses: the module may end while it sends.
  std::shared_ptr<WorkerState> ws = worker_;
  TQComPtr<TQMsgQueue> queue = queue_;
  TQComPtr<ITQMsgDB> db = msg_db_;
  {
    TQLockGuard g(ws->mu);
    ws->thread = std::this_thread::get_id();
  }
  TQMsgQueueConsumer* consumer = nullptr;
  if (queue) (void)queue->AddConsumer(&consumer);
  if (consumer != nullptr) {
    for (;;) {
      TQMsg* msg = nullptr;
      TQSTATUS st = queue->DequeueMsg(consumer, &msg);
      if (st == TQ_E_QUEUECLOSED) break;
      if (st != TQ_S_OK || msg == nullptr) continue;
      auto* evt = static_cast<TQHSAPICliSendEvt*>(msg);
      char* text = TQGetMsgText(db.get(), evt->msg_id);
      (void)evt->request->SendConnErr(text != nullptr ? text : "");
      delete[] text;
      delete evt;
    }
    delete consumer;
  }
  queue.reset();
  db.reset();
  TQLockGuard g(ws->mu);
  ws->state = 2;
  ws->cv.notify_all();
}

using TQHSAPICliCF = TQClassFactory<TQHSAPICliModule>;

}  // namespace tqhsapi

TQ_MODULE_CLASSES(TQ_MODULE_CLASS(CLSID_TQModuleExecCli_HSAPI_Basic, tqhsapi::TQHSAPICliCF))
