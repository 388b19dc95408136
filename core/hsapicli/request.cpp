// One web request: started as a request of the engine's request manager,
// answered when the request reports its end: the header block and the page,
// or an error page built from the module's messages.
#include <cstring>
#include <new>

#include "hsapicli.h"
#include "tqbuffer.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqmodlib.h"
#include "tqstrmfilter.h"
#include "tqwebreq.h"

namespace tqhsapi {

namespace {

// The string under `key`, borrowed from the list, or null when it is absent,
// not a string or null.
const char* string_of(ITQValList* list, const char* key) {
  tagTQVAL v{};
  if (list->GetValByRef(key, &v) != TQ_S_OK || (v.vt & TQVT_TYPEMASK) != TQVT_LPSTR) return nullptr;
  return v.pstrVal;
}

std::string cut(const char* text) {
  std::string s = text != nullptr ? text : "";
  if (s.size() > kMaxLine) s.resize(kMaxLine);
  return s;
}

}  // namespace

std::string HTMLEscape(const char* text) {
  std::string out;
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += *p;
    }
  }
  return out;
}

TQHSAPICli::TQHSAPICli(TQHSAPICliProt* prot, TQHSAPICliModule* module)
    : prot_(TQComPtr<TQHSAPICliProt>::share(prot)),
      module_(TQComPtr<TQHSAPICliModule>::share(module)),
      clsid_(IID_INULL) {
  TQModuleLockInc();
  in_.reset(TQCreateValList());
  out_.reset(TQCreateValList());
  if (in_) {
    tagTQVAL v{};
    v.vt = TQVT_UI4;
    v.ulVal = TQULONG(TQGetTimeNS() / 1000000);
    (void)in_->SetVal("TQ_reqstart", &v);
  }
}

TQHSAPICli::~TQHSAPICli() {
  // A reply stream still open ends the reply with an empty closing reply.
  stream_.reset();
  conn_.reset();
  in_.reset();
  out_.reset();
  module_.reset();
  prot_.reset();
  TQModuleLockDec();
}

std::string TQHSAPICli::Msg(TQULONG id) {
  char* text = TQGetMsgText(module_ ? module_->MsgDB() : nullptr, id);
  std::string s = text != nullptr ? text : "";
  delete[] text;
  return s;
}

void TQHSAPICli::MoreFollows() {
  TQULONG attributes = 0;
  if (!stream_ || stream_->GetAttributes(0, &attributes) != TQ_S_OK) return;
  attributes |= TQCONN_STREAM_MORE;
  (void)stream_->SetAttributes(0, &attributes);
}

void TQHSAPICli::EndOrFlush() {
  if (!stream_) return;
  if (reply_ != nullptr && reply_->EndsOnThisThread()) {
    // The request ran on this thread and has ended: what it streamed, the
    // header block and the reply's end leave as one closing reply.
    (void)stream_->Close();
  } else {
    // What the component streamed and the header block leave with the
    // result, though the reply ends only when the request object goes.
    (void)stream_->Flush();
  }
}

void TQHSAPICli::SendText(TQULONG kind, std::string_view text, bool withZero) {
  if (!stream_) return;
  // With its terminating zero, the text must end there (a NUL-terminated
  // text or a std::string).
  (void)stream_->Send(kind, text.data(), TQULONG(text.size() + (withZero ? 1 : 0)));
}

TQSTATUS TQHSAPICli::Execute(ITQConn* conn, TQULONG flags, TQULONG word1, TQULONG word2, ITQBuffer* body) {
  conn_ = TQComPtr<ITQConn>::share(conn);
  flags_ = flags;
  word1_ = word1;
  word2_ = word2;
  clsid_ = IID_INULL;
  if (!in_ || !out_ || body == nullptr || !conn_ || !prot_) {
    ErrorReply(kErrOther);
    return TQ_E_NOCLASS;
  }
  gettimeofday(&arrival_, nullptr);
  Log(kMsgArrival, TQEVENT_INFO, TQLONG(arrival_.tv_sec), TQLONG(arrival_.tv_usec));

  // The reply is enciphered as the request was.
  TQComPtr<ITQStream> raw;
  const TQULONG streamFlags = (flags & TQCONN_FLAG_ENCIPHERED) != 0 ? kReplyStreamSealed : kReplyStream;
  if (conn_->CreateStream(streamFlags, word2, raw.put()) == TQ_S_OK && raw) {
    // The pieces of the reply are gathered up to the stream flush sizes, so
    // that a page takes as few frames (and writes) as its bytes allow.
    TQULONG minSize = 0, maxSize = 0;
    TQGetStreamFlushSizes(&minSize, &maxSize);
    auto* gathered = new (std::nothrow) TQReplyStream(raw.get(), minSize, maxSize);
    if (gathered != nullptr) {
      stream_.reset(gathered);
      reply_ = gathered;
    }
    raw.reset();
  }

  TQComPtr<ITQObject> rmObject;
  TQSTATUS st = prot_->GetRM(rmObject.put());
  if (st == TQ_S_OK && !rmObject) st = TQ_E_NOCLASS;
  TQComPtr<ITQRequestMgr> rm;
  if (st == TQ_S_OK) st = rmObject.As(rm);
  rmObject.reset();
  if (st != TQ_S_OK) {
    ErrorReply(kErrOther);
    return st;
  }
  if (body->GetAddress() == nullptr) return TQ_S_OK;
  TQComPtr<ITQObject> steps;
  st = TQContextGetObject(module_ ? module_->Context() : nullptr, "TQRequest_StepList_HTTP", IID_ITQObject,
                          steps.put_void());
  if (st != TQ_S_OK) {
    rm.reset();
    ErrorReply(kErrNoStepList);
    return st;
  }
  if (!steps) return TQ_S_OK;
  TQULONG msgId = 0;
  TQComPtr<ITQObject> adminObject;
  st = rm->CreateRequestAdmin(clsid_, 0, 0, steps.get(), in_.get(), out_.get(), nullptr, 0, 0, adminObject.put());
  if (st == TQ_S_OK && !adminObject) st = TQ_E_NOCLASS;
  TQComPtr<ITQRequestAdmin> admin;
  if (st == TQ_S_OK) st = adminObject.As(admin);
  if (st != TQ_S_OK) {
    msgId = kErrNotCreated;
  } else {
    TQComPtr<ITQRequest> request;
    TQComPtr<ITQNotifySource> source;
    TQULONG cookie = 0;
    st = admin->AttachWebRequest(flags_, word2_, conn_.get(), stream_.get(), body);
    if (st == TQ_S_OK && (st = adminObject.As(request)) != TQ_S_OK) msgId = kErrNoRequest;
    if (st == TQ_S_OK && (st = request.As(source)) != TQ_S_OK) msgId = kErrNoNotify;
    if (st == TQ_S_OK && (st = source->AddNotify(this, 0, 0, 0, &cookie)) != TQ_S_OK) msgId = kErrNoSink;
    if (st == TQ_S_OK) {
      // A request manager may run the request on this thread before
      // Dispatch returns; its end is then known to come on this path.
      if (reply_ != nullptr) reply_->SetEndingThread(std::this_thread::get_id());
      st = admin->Dispatch(3);
      if (reply_ != nullptr) reply_->SetEndingThread(std::thread::id());
      if (st != TQ_S_OK) msgId = kErrNotStarted;
    }
    // A request that cannot start is given up.
    if (st != TQ_S_OK) (void)admin->Complete(0);
  }
  admin.reset();
  adminObject.reset();
  steps.reset();
  rm.reset();
  if (st != TQ_S_OK) {
    ErrorReply(msgId != 0 ? msgId : kErrOther);
    return st;
  }
  return TQ_S_OK;
}

void TQHSAPICli::ErrorReply(TQULONG msgId) {
  TQMsgQueue* queue = module_ ? module_->Queue() : nullptr;
  if (queue != nullptr) {
    auto* evt = new (std::nothrow) TQHSAPICliSendEvt(this, msgId);
    if (evt != nullptr) {
      if (queue->EnqueueMsg(evt) == TQ_S_OK) return;
      delete evt;
    }
  }
  (void)SendConnErr(Msg(msgId).c_str());
}

TQSTATUS TQHSAPICli::SendConnErr(const char* text) {
  char* formatted =
      TQGetMsgText(module_ ? module_->MsgDB() : nullptr, kMsgConnErrPage, text != nullptr ? text : "");
  const std::string page = cut(formatted);
  delete[] formatted;
  if (stream_) {
    // What the request streamed and still holds goes unsent; once part of
    // the reply has left, the page is marked as the reply's failure.
    const bool began = reply_ != nullptr && reply_->Began();
    if (reply_ != nullptr) reply_->Drop();
    SendText(began ? TQWEBREQ_REPLY_FAILED : TQSTREAM_FINAL_CLOSE, page, true);
    (void)stream_->Close();
  } else if (conn_) {
    (void)conn_->Send(TQCONN_KIND_REPLY_CLOSE, 0, word2_,
                      reinterpret_cast<unsigned char*>(const_cast<char*>(page.c_str())), TQULONG(page.size() + 1),
                      0);
  }
  Log(kMsgConnErrSent, TQEVENT_WARNING, text != nullptr ? text : "");
  return TQ_S_OK;
}

TQSTATUS TQHSAPICli::OnNotify(ITQObject* source, TQULONG code, std::uintptr_t a, std::uintptr_t b,
                              std::uintptr_t) {
  if (source == nullptr || (code & 0xFFFF0000u) != 0x40000u) return TQ_S_OK;
  const TQULONG event = code & 0xFFFF;
  const bool ends = event == 1 || event == 3 || event == 5;
  if (!prot_) {
    if (event == 1 || event == 3) {
      TQComPtr<ITQRequestAdmin> admin;
      if (TQAs(source, admin) == TQ_S_OK) (void)admin->Complete(0);
    }
    return TQ_S_OK;
  }
  TQComPtr<ITQRequest> request;
  if (TQAs(source, request) != TQ_S_OK) return TQ_S_OK;
  if (event == 1 || event == 3) {
    Finished(source, event, a, b);
  } else if (event == 5 && stream_) {
    (void)stream_->Close();
  }
  if (ends) {
    gettimeofday(&end_, nullptr);
    TQLONG sec = TQLONG(end_.tv_sec - arrival_.tv_sec);
    TQLONG usec = TQLONG(end_.tv_usec - arrival_.tv_usec);
    if (usec < 0) {
      usec += 1000000;
      sec -= 1;
    }
    Log(kMsgElapsed, TQEVENT_INFO, sec, usec);
    TQComPtr<ITQRequestAdmin> admin;
    if (TQAs(source, admin) == TQ_S_OK) (void)admin->Complete(0);
  }
  return TQ_S_OK;
}

void TQHSAPICli::Finished(ITQObject* source, TQULONG event, std::uintptr_t a, std::uintptr_t b) {
  TQComPtr<ITQRequest> request;
  if (TQAs(source, request) != TQ_S_OK) return;
  TQComPtr<ITQObject> result;
  TQComPtr<ITQValList> list;
  if (request->GetResultList(result.put()) == TQ_S_OK && result && conn_ && result.As(list) == TQ_S_OK) {
    out_ = std::move(list);
    tagTQVAL res{};
    if (out_->GetValByRef("TQ_res", &res) != TQ_S_OK) {
      (void)SendConnErr(Msg(kMsgNoResult).c_str());
    } else if ((res.vt & TQVT_TYPEMASK) != TQVT_ERROR) {
      (void)SendConnErr(Msg(kMsgResultType).c_str());
    } else if (res.codeVal != TQ_S_OK) {
      // The failure page: every part a reply part of kind 0.
      char* line = TQGetMsgText(module_ ? module_->MsgDB() : nullptr, kMsgErrorLine, TQMsgHex{event},
                                TQMsgHex{TQULONG(a)}, TQMsgHex{TQULONG(b)}, TQMsgHex{res.codeVal});
      const std::string errorLine = cut(line);
      delete[] line;
      // The page replaces what the request streamed and still holds; once
      // part of the reply has left, its parts are marked as the reply's
      // failure, so that the web server does not pass them on as page.
      const bool began = reply_ != nullptr && reply_->Began();
      if (reply_ != nullptr) reply_->Drop();
      const TQULONG kind = began ? TQWEBREQ_REPLY_FAILED : 0;
      SendText(kind, Msg(kMsgPageStart), false);
      SendText(kind, errorLine, false);
      tagTQVAL count{};
      if (out_->GetValByRef("TQ_resmsgn", &count) == TQ_S_OK && (count.vt & TQVT_TYPEMASK) == TQVT_I4) {
        for (TQLONG n = 0; n < count.lVal; ++n) {
          char key[32];
          std::snprintf(key, sizeof key, "TQ_resmsg%ld", static_cast<long>(n));
          const char* text = string_of(out_.get(), key);
          if (text == nullptr) continue;
          // A result message may carry what the browser sent: it enters the
          // page as text, never as markup.
          SendText(kind, HTMLEscape(text), false);
          SendText(kind, "<p>", false);
        }
      }
      SendText(kind, Msg(kMsgPageEnd), true);
      EndOrFlush();
    } else {
      tagTQVAL page{};
      const bool hasPage = out_->GetValByRef("http", &page) == TQ_S_OK;
      if (const char* header = string_of(out_.get(), "tqhttp_hdrinfo")) {
        // The page (or the stream's end) follows the header at once: both
        // frames may leave together, so that the web server is woken once.
        if (hasPage) MoreFollows();
        SendText(0, header, false);
      }
      if (hasPage) {
        if ((page.vt & TQVT_TYPEMASK) == TQVT_LPSTR && page.pstrVal != nullptr) {
          SendText(TQSTREAM_FINAL_CLOSE, page.pstrVal, true);
        }
        if (stream_) {
          (void)stream_->Flush();
          (void)stream_->Close();
        }
      } else {
        EndOrFlush();
      }
    }
  }
}

}  // namespace tqhsapi
