// Internals of the web connector library: the module with its send queue
// and send worker, the protocol handler, and the object that serves one web
// request and turns its end into reply frames.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <thread>
#include <string>
#include <string_view>

#include "tqconn.h"
#include "tqcontext.h"
#include "tqengine.h"
#include "tqeventlog.h"
#include "tqmodbase.h"
#include "tqmsg.h"
#include "tqnotify.h"
#include "tqplainmutex.h"
#include "tqprot.h"
#include "tqqueue.h"
#include "tqstrmfilter.h"
#include "tqvallist.h"

namespace tqhsapi {

// Messages of the database "tqhsapicli"; the error ids are also the
// statuses of a failed start.
constexpr TQULONG kMsgPageStart = 0x80100001u;
constexpr TQULONG kMsgErrorLine = 0x80100002u;
constexpr TQULONG kMsgPageEnd = 0x80100003u;
constexpr TQULONG kMsgNoResult = 0x80100006u;
constexpr TQULONG kMsgResultType = 0x80100007u;
constexpr TQULONG kMsgElapsed = 0x80100009u;
constexpr TQULONG kMsgConnErrPage = 0x8010000au;
constexpr TQULONG kMsgConnErrSent = 0x8010000bu;
constexpr TQULONG kMsgArrival = 0x8010000cu;
constexpr TQULONG kErrNotStarted = 0x8010000eu;
constexpr TQULONG kErrNoNotify = 0x8010000fu;
constexpr TQULONG kErrNoRequest = 0x80100010u;
constexpr TQULONG kErrNotCreated = 0x80100011u;
constexpr TQULONG kErrNoStepList = 0x80100012u;
constexpr TQULONG kErrOther = 0x80100013u;
constexpr TQULONG kErrNoSink = 0x80100018u;

// The longest error line and error page, without the terminating zero.
constexpr std::size_t kMaxLine = 399;

// Stream flags of the reply stream.
constexpr TQULONG kReplyStream = 0x10;
constexpr TQULONG kReplyStreamSealed = 0x30;

// Text with '&', '<', '>', '"' and '\'' written as HTML character references.
std::string HTMLEscape(const char* text);

class TQHSAPICliProt;
class TQHSAPICli;

// The reply stream of one web request, in front of its connection stream.
// The pieces a component streams are held and written together: when held
// bytes pass the current batch size (the first flush size, doubling up to
// the largest), at Flush, and with the reply's end, which carries held page
// bytes (kind 0) in the closing reply itself.  A piece of another kind than
// the held ones sends those first; a piece larger than a batch with nothing
// held goes on at once without a copy.  One writer at a time, as for every
// stream.
class TQReplyStream : public TQStream_Filter {
 public:
  TQReplyStream(ITQStream* downstream, TQULONG minSize, TQULONG maxSize);
  ~TQReplyStream() override;

  TQSTATUS Send(TQULONG kind, const char* data, TQULONG length) override;
  TQSTATUS SendBuffer(TQULONG kind, ITQBuffer* buffer) override;
  TQSTATUS Flush() override;
  TQSTATUS Close() override;
  TQSTATUS GetAttributes(TQULONG id, TQULONG* value) override;
  TQSTATUS SetAttributes(TQULONG id, TQULONG* value) override;

  // The thread that runs the request inside the connector's Execute, while
  // it does (a default id otherwise): that thread ends the reply with the
  // result, and is told so by the attribute TQSTREAM_ENDS_WITH_RESULT.
  void SetEndingThread(std::thread::id thread) { ending_.store(thread); }
  bool EndsOnThisThread() const { return ending_.load() == std::this_thread::get_id(); }
  // Whether a frame of the reply has left.
  bool Began() const { return began_; }
  // The held bytes go unsent (what a failed request streamed).
  void Drop() { held_.clear(); }

 private:
  TQSTATUS Gather(TQULONG kind, const char* data, TQULONG length, ITQBuffer* whole);
  TQSTATUS SendHeld();
  TQSTATUS EndWithHeld();
  void Stepped();

  std::string held_;
  TQULONG held_kind_ = 0;
  // Set once the reply ended (its final piece went, or it was closed): a
  // piece written after that goes straight downstream, which refuses it.
  std::atomic<bool> ended_{false};
  std::atomic<std::thread::id> ending_{};
  bool began_ = false;
  TQULONG step_;
  TQULONG max_;
};

class TQHSAPICliModule : public TQModuleBase<TQQI_STANDARD, ITQModuleProt> {
 public:
  TQHSAPICliModule();
  ~TQHSAPICliModule() override;

  TQSTATUS CreateProt(ITQObject** prot) override;

  void SendWorker();

  ITQHTTPLog* HTTPLog() const { return http_.get(); }
  TQMsgQueue* Queue() const { return queue_.get(); }
  TQULONG Nesting() const { return InitCount(); }

 protected:
  TQSTATUS FirstInit(ITQObject* context) override;

 private:
  // Makes the send queue and starts its worker; without them errors are
  // sent directly.
  void StartSendWorker(ITQContext* ctx);

  TQComPtr<TQMsgQueue> queue_;
  TQComPtr<ITQEventLog> log_;
  TQComPtr<ITQHTTPLog> http_;
  // Shared by the module and its worker, so that the module may also end
  // on the worker's own thread (the last reference going with a message).
  struct WorkerState {
    TQMutex mu;
    std::condition_variable cv;
    int state TQ_GUARDED_BY(mu) = 0;  // 0 none, 1 started, 2 left the queue for good
    std::thread::id thread TQ_GUARDED_BY(mu);
  };
  std::shared_ptr<WorkerState> worker_ = std::make_shared<WorkerState>();
};

class TQHSAPICliProt;
// The handler's faces: the request-manager client and the event-log client.
using TQHSAPICliProtRMC = TQClientHolder<TQHSAPICliProt, ITQRequestMgrClient>;
using TQHSAPICliProtELC = TQClientHolder<TQHSAPICliProt, ITQEventLogClient>;

class TQHSAPICliProt : public TQObjectImpl<TQQI_STANDARD, ITQProt> {
 public:
  explicit TQHSAPICliProt(TQHSAPICliModule* module);
  ~TQHSAPICliProt() override;

  TQSTATUS OnRecvBuffer(ITQConn* conn, TQULONG flags, TQULONG word1, TQULONG word2, ITQBuffer* body,
                        TQULONG) override;
  TQSTATUS SetRM(ITQObject* manager) override { return rm_.Set(manager); }
  TQSTATUS GetRM(ITQObject** manager) override { return rm_.Get(manager, TQ_E_POINTER); }
  TQSTATUS SetEventLog(ITQObject* log) override { return log_.Set(log); }
  TQSTATUS GetEventLog(ITQObject** log) override { return log_.Get(log, TQ_E_POINTER); }

  TQHSAPICliModule* Module() const { return module_.get(); }
  ITQEventLog* AcquireLog() { return log_.Acquire(); }

 protected:
  TQSTATUS QueryExtra(const GUID& iid, void** out) override;

 private:
  TQComPtr<TQHSAPICliModule> module_;
  TQServiceSlot<ITQRequestMgr> rm_;
  TQServiceSlot<ITQEventLog> log_;
  TQHSAPICliProtRMC rmc_{this, &TQHSAPICliProt::SetRM, &TQHSAPICliProt::GetRM, TQ_E_POINTER};
  TQHSAPICliProtELC elc_{this, &TQHSAPICliProt::SetEventLog, &TQHSAPICliProt::GetEventLog, TQ_E_POINTER};
};

// One web request.
class TQHSAPICli : public TQObjectImpl<TQQI_STANDARD, ITQNotify> {
 public:
  TQHSAPICli(TQHSAPICliProt* prot, TQHSAPICliModule* module);
  ~TQHSAPICli() override;

  TQSTATUS Execute(ITQConn* conn, TQULONG flags, TQULONG word1, TQULONG word2, ITQBuffer* body);
  TQSTATUS OnNotify(ITQObject* source, TQULONG code, std::uintptr_t a, std::uintptr_t b,
                    std::uintptr_t userData) override;
  // Sends an error page with `text` and ends the reply.
  TQSTATUS SendConnErr(const char* text);

 private:
  // The error reply of a request that could not start.
  void ErrorReply(TQULONG msgId);
  void Finished(ITQObject* source, TQULONG event, std::uintptr_t a, std::uintptr_t b);
  void SendText(TQULONG kind, std::string_view text, bool withZero);
  // The next send of the reply stream is followed at once by another.
  void MoreFollows();
  // The reply of a finished request: it ends here when the request ran on
  // this thread inside Execute (nothing can write to it any more, and the
  // request object goes right after), else its held bytes leave now and the
  // closing reply follows when the request object goes.
  void EndOrFlush();
  std::string Msg(TQULONG id);
  template <class... A>
  void Log(TQULONG id, TQLONG type, const A&... a) {
    TQComPtr<ITQEventLog> log(prot_ ? prot_->AcquireLog() : nullptr);
    TQLogMsg(log.get(), module_ ? module_->MsgDB() : nullptr, id, type, 1, a...);
  }

  TQComPtr<TQHSAPICliProt> prot_;
  TQComPtr<TQHSAPICliModule> module_;
  TQULONG flags_ = 0, word1_ = 0, word2_ = 0;
  GUID clsid_;
  TQComPtr<ITQValList> in_;
  TQComPtr<ITQValList> out_;
  TQComPtr<ITQConn> conn_;
  TQComPtr<ITQStream> stream_;
  struct timeval arrival_ {};
  struct timeval end_ {};
  TQReplyStream* reply_ = nullptr;  // stream_, when it is the gathering reply stream
};

// A message of the send queue: the error page of one request.
class TQHSAPICliSendEvt : public TQMsg {
 public:
  TQHSAPICliSendEvt(TQHSAPICli* request, TQULONG msgId)
      : request(TQComPtr<TQHSAPICli>::share(request)), msg_id(msgId) {}
  TQComPtr<TQHSAPICli> request;
  TQULONG msg_id;
  char flag = 0;
};

}  // namespace tqhsapi
