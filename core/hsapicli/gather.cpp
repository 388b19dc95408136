// The reply stream of a web request: what a component streams is gathered
// and written as few frames as the bytes allow.
#include <string>

#include "hsapicli.h"
#include "tqbuffer.h"
#include "tqconn.h"

namespace tqhsapi {

TQReplyStream::TQReplyStream(ITQStream* downstream, TQULONG minSize, TQULONG maxSize)
    : TQStream_Filter(downstream),
      step_(minSize != 0 ? minSize : 1),
      max_(maxSize > minSize ? maxSize : minSize) {}

TQReplyStream::~TQReplyStream() {
  // Held bytes end the reply with the closing reply (the connection stream
  // sends an empty one for a reply that holds nothing more).
  if (!held_.empty()) (void)EndWithHeld();
}

void TQReplyStream::Stepped() {
  // Batches double from the first size up to the largest, as those of the
  // automatic buffering streams do, so a long page takes few writes and a
  // short one leaves in one.
  if (step_ < max_) step_ = step_ * 2 < max_ ? step_ * 2 : max_;
}

TQSTATUS TQReplyStream::SendHeld() {
  if (held_.empty() || !downstream_) {
    held_.clear();
    return TQ_S_OK;
  }
  const TQSTATUS st = downstream_->Send(held_kind_, held_.data(), TQULONG(held_.size()));
  began_ = true;
  held_.clear();
  Stepped();
  return st;
}

TQSTATUS TQReplyStream::EndWithHeld() {
  // Held page bytes travel in the closing reply itself: the client gets the
  // same bytes and the reply one frame fewer.  Held bytes of another kind
  // keep their kind and go first.
  if (held_kind_ != 0) {
    (void)SendHeld();
    return TQStream_Filter::Close();
  }
  const TQSTATUS st = ForwardSend(TQSTREAM_FINAL_CLOSE, held_.data(), TQULONG(held_.size()));
  held_.clear();
  return st;
}

TQSTATUS TQReplyStream::Gather(TQULONG kind, const char* data, TQULONG length, ITQBuffer* whole) {
  // After the end nothing is held: the stream below answers the piece.
  if (ended_.load(std::memory_order_acquire))
    return whole != nullptr ? ForwardSendBuffer(kind, whole) : ForwardSend(kind, data, length);
  if (TQStreamIsFinal(kind)) {
    ended_.store(true, std::memory_order_release);
    if (held_.empty() || held_kind_ != 0) {
      (void)SendHeld();
      return whole != nullptr ? ForwardSendBuffer(kind, whole) : ForwardSend(kind, data, length);
    }
    // The last bytes join the held ones in one final frame.
    if (TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
          held_.append(data, length);
          return TQ_S_OK;
        }) != TQ_S_OK) {
      (void)SendHeld();
      return whole != nullptr ? ForwardSendBuffer(kind, whole) : ForwardSend(kind, data, length);
    }
    const TQSTATUS st = ForwardSend(kind, held_.data(), TQULONG(held_.size()));
    held_.clear();
    return st;
  }
  TQSTATUS st = TQ_S_OK;
  if (!held_.empty() && kind != held_kind_) st = SendHeld();
  if (held_.empty() && length > step_) {
    // A piece larger than a batch leaves as it is, without a copy.
    Stepped();
    began_ = true;
    return whole != nullptr ? ForwardSendBuffer(kind, whole) : ForwardSend(kind, data, length);
  }
  if (TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
        if (held_.capacity() == 0) held_.reserve(std::size_t(step_) + 1 < 16384 ? std::size_t(step_) + 1 : 16384);
        held_.append(data, length);
        return TQ_S_OK;
      }) != TQ_S_OK) {
    // Without room the piece goes on its own, after what is held.
    (void)SendHeld();
    began_ = true;
    return whole != nullptr ? ForwardSendBuffer(kind, whole) : ForwardSend(kind, data, length);
  }
  held_kind_ = kind;
  if (held_.size() > step_) st = SendHeld();
  return st;
}

TQSTATUS TQReplyStream::Send(TQULONG kind, const char* data, TQULONG length) {
  if (data == nullptr && length != 0) return TQ_E_INVALIDARG;
  if (!downstream_) return TQ_S_OK;
  if (data == nullptr) data = "";
  return Gather(kind, data, length, nullptr);
}

TQSTATUS TQReplyStream::SendBuffer(TQULONG kind, ITQBuffer* buffer) {
  if (buffer == nullptr) return TQ_E_INVALIDARG;
  if (!downstream_) return TQ_S_OK;
  const char* data = reinterpret_cast<const char*>(buffer->GetAddress());
  const TQULONG length = data != nullptr ? buffer->GetSize() : 0;
  return Gather(kind, data != nullptr ? data : "", length, buffer);
}

TQSTATUS TQReplyStream::Flush() {
  const TQSTATUS st = SendHeld();
  const TQSTATUS down = TQStream_Filter::Flush();
  return st != TQ_S_OK ? st : down;
}

TQSTATUS TQReplyStream::Close() {
  ended_.store(true, std::memory_order_release);
  if (!held_.empty()) return EndWithHeld();
  return TQStream_Filter::Close();
}

TQSTATUS TQReplyStream::GetAttributes(TQULONG id, TQULONG* value) {
  const TQSTATUS st = TQStream_Filter::GetAttributes(id, value);
  if (st == TQ_S_OK && value != nullptr) {
    *value &= ~TQSTREAM_ENDS_WITH_RESULT;
    if (EndsOnThisThread()) *value |= TQSTREAM_ENDS_WITH_RESULT;
  }
  return st;
}

TQSTATUS TQReplyStream::SetAttributes(TQULONG id, TQULONG* value) {
  if (value == nullptr) return TQStream_Filter::SetAttributes(id, value);
  // What this stream reports of itself is not the connection's.
  TQULONG wanted = *value & ~TQSTREAM_ENDS_WITH_RESULT;
  // Held bytes leave under the attributes they were sent with (enciphered
  // or not); a send marked as followed at once changes nothing held.
  if (!held_.empty() && downstream_) {
    TQULONG now = 0;
    if (downstream_->GetAttributes(id, &now) == TQ_S_OK &&
        (now & ~TQCONN_STREAM_MORE) != (wanted & ~TQCONN_STREAM_MORE)) {
      (void)SendHeld();
    }
  }
  return TQStream_Filter::SetAttributes(id, &wanted);
}

}  // namespace tqhsapi
