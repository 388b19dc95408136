// The connection stream: sends become reply frames of one request, reads
// take the replies of a request sent in queue mode.
#include <new>

#include "conn.h"
#include "tqmodlib.h"

namespace tqconn {

TQConnStream::TQConnStream(ITQConn* conn, TQULONG attributes, ITQEvent* event, TQULONG replyWord)
    : conn_(TQComPtr<ITQConn>::share(conn)),
      attributes_(attributes),
      reply_word_(replyWord),
      event_(TQComPtr<ITQEvent>::share(event)) {
  TQModuleLockInc();
}

TQConnStream::~TQConnStream() {
  // A write stream still open ends its request on the wire.  A read stream
  // answers nothing: it has no reply of its own to end.
  if (open_.exchange(0) != 0 && conn_ && !event_) SendEmptyClose();
  conn_.reset();
  event_.reset();
  TQModuleLockDec();
}

void TQConnStream::SendEmptyClose() { (void)conn_->Send(TQCONN_KIND_REPLY_CLOSE, 0, reply_word_, nullptr, 0, 0); }

TQULONG TQConnStream::TakeMore(bool last) {
  const bool more = (attributes_.fetch_and(~TQCONN_STREAM_MORE) & TQCONN_STREAM_MORE) != 0;
  return more && !last ? TQCONN_SEND_MORE : 0;
}

void TQConnStream::FrameFor(TQULONG kind, TQULONG* flags, TQULONG* word1) const {
  // Every kind of reply is enciphered when the stream enciphers: the final
  // reply too, since its body is as much the request's answer as the others.
  const TQULONG sealed = (attributes_.load() & kStreamEncipher) != 0 ? TQCONN_FLAG_ENCIPHERED : 0;
  if (kind == TQSTREAM_FINAL_CLOSE) {
    *flags = TQCONN_KIND_REPLY_CLOSE | sealed;
    *word1 = 0;
  } else if (kind == TQSTREAM_FINAL) {
    *flags = TQCONN_KIND_REPLY_FINAL | sealed;
    *word1 = TQSTREAM_FINAL;
  } else {
    *flags = TQCONN_KIND_REPLY_PART | sealed;
    *word1 = kind;
  }
}

TQSTATUS TQConnStream::Send(TQULONG kind, const char* data, TQULONG length) {
  if (open_.load() == 0 || !conn_) return TQ_E_NOCLASS;
  if (data == nullptr && length != 0) return TQ_E_INVALIDARG;
  TQULONG flags = 0, word1 = 0;
  FrameFor(kind, &flags, &word1);
  const bool last = TQStreamIsFinal(kind);
  // The last send closes the stream whatever its status; only one send can
  // be the last.
  if (last && open_.exchange(0) == 0) return TQ_E_NOCLASS;
  return conn_->Send(flags, word1, reply_word_, reinterpret_cast<unsigned char*>(const_cast<char*>(data)), length,
                     TakeMore(last));
}

TQSTATUS TQConnStream::SendBuffer(TQULONG kind, ITQBuffer* buffer) {
  if (open_.load() == 0 || !conn_) return TQ_E_NOCLASS;
  if (buffer == nullptr) return TQ_E_INVALIDARG;
  TQULONG flags = 0, word1 = 0;
  FrameFor(kind, &flags, &word1);
  const bool last = TQStreamIsFinal(kind);
  if (last && open_.exchange(0) == 0) return TQ_E_NOCLASS;
  return conn_->SendBuffer(flags, word1, reply_word_, buffer, TakeMore(last));
}

TQSTATUS TQConnStream::Close() {
  if (open_.exchange(0) != 0 && conn_ && !event_) SendEmptyClose();
  return TQ_S_OK;
}

TQSTATUS TQConnStream::GetBuffer(TQULONG* word1, ITQBuffer** buffer) {
  if (open_.load() == 0 || !conn_ || !event_) return TQ_E_NOCLASS;
  TQSTATUS st = conn_->GetNextBuffer(event_.get(), TQCONN_WAIT, buffer, word1);
  if (st == TQ_S_CONN_ENDED) open_ = 0;
  return st;
}

TQSTATUS TQConnStream::GetAttributes(TQULONG, TQULONG* attributes) {
  return TQSetOut(attributes, attributes_.load(), TQ_E_INVALIDARG);
}

TQSTATUS TQConnStream::SetAttributes(TQULONG, TQULONG* attributes) {
  if (attributes == nullptr) return TQ_E_INVALIDARG;
  attributes_ = *attributes;
  return TQ_S_OK;
}

}  // namespace tqconn
