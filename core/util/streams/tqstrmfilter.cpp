// Filtering, buffering and chaining streams; the session-identifier filter.
#include "tqstrmfilter.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "tqbuffer.h"
#include "tqmutex.h"
#include "tqstrmflush.h"

// ---------------------------------------------------------------- flush sizes

namespace {
constexpr TQULONG kFlushMinDefault = 4096;
constexpr TQULONG kFlushMaxDefault = 8192;
// Atomic, because streams may read the sizes while another thread sets them. A stream copies the
// minimum when it is constructed but reads the maximum at each flush, so a changed maximum also
// reaches streams that already exist.
std::atomic<TQULONG> strmFlushSzMin{kFlushMinDefault};
std::atomic<TQULONG> strmFlushSzMax{kFlushMaxDefault};
}  // namespace

void TQSetStreamFlushSizes(TQULONG minSize, TQULONG maxSize) {
  // A 0 puts the default back, also after an earlier call has set another size.
  strmFlushSzMin = minSize != 0 ? minSize : kFlushMinDefault;
  strmFlushSzMax = maxSize != 0 ? maxSize : kFlushMaxDefault;
}

void TQGetStreamFlushSizes(TQULONG* minSize, TQULONG* maxSize) {
  if (minSize != nullptr) *minSize = strmFlushSzMin;
  if (maxSize != nullptr) *maxSize = strmFlushSzMax;
}

// ---------------------------------------------------------------- filter

TQStream_Filter::TQStream_Filter(ITQStream* downstream) : downstream_(TQComPtr<ITQStream>::share(downstream)) {}

TQStream_Filter::~TQStream_Filter() = default;

TQSTATUS TQStream_Filter::ForwardSend(TQULONG flags, const char* data, TQULONG length) {
  if (!downstream_) return TQ_S_OK;
  TQSTATUS st = downstream_->Send(flags, data, length);
  // Set whatever status the downstream gave: final data has been handed over, and Close must not
  // close the downstream once more.
  if (TQStreamIsFinal(flags)) finalSent_ = true;
  return st;
}

TQSTATUS TQStream_Filter::ForwardSendBuffer(TQULONG flags, ITQBuffer* buffer) {
  if (!downstream_) return TQ_S_OK;
  TQSTATUS st = downstream_->SendBuffer(flags, buffer);
  if (TQStreamIsFinal(flags)) finalSent_ = true;
  return st;
}

TQSTATUS TQStream_Filter::Send(TQULONG flags, const char* data, TQULONG length) {
  return ForwardSend(flags, data, length);
}

TQSTATUS TQStream_Filter::SendBuffer(TQULONG flags, ITQBuffer* buffer) { return ForwardSendBuffer(flags, buffer); }

TQSTATUS TQStream_Filter::Flush() { return downstream_ ? downstream_->Flush() : TQ_S_OK; }

TQSTATUS TQStream_Filter::Close() {
  if (!downstream_ || finalSent_) return TQ_S_OK;
  return downstream_->Close();
}

TQSTATUS TQStream_Filter::GetBuffer(TQULONG* kind, ITQBuffer** buffer) {
  // Cleared first, so the caller gets defined values even when there is no downstream to fill
  // them.
  if (kind) *kind = 0;
  if (buffer) *buffer = nullptr;
  return downstream_ ? downstream_->GetBuffer(kind, buffer) : TQ_S_OK;
}

TQSTATUS TQStream_Filter::GetAttributes(TQULONG id, TQULONG* value) {
  if (value) *value = 0;
  return downstream_ ? downstream_->GetAttributes(id, value) : TQ_S_OK;
}

TQSTATUS TQStream_Filter::SetAttributes(TQULONG id, TQULONG* value) {
  return downstream_ ? downstream_->SetAttributes(id, value) : TQ_S_OK;
}

// ---------------------------------------------------------------- buffer

TQSTATUS TQStream_BufferGSD::QueryInterface(const GUID& iid, void** out) {
  // Interface queries go to the owner, so the stream and its view answer as one object.
  return owner_->QueryInterface(iid, out);
}
// The view is part of its buffer and counts on it.
TQULONG TQStream_BufferGSD::AddRef() { return owner_->AddRef(); }
TQULONG TQStream_BufferGSD::Release() { return owner_->Release(); }
TQSTATUS TQStream_BufferGSD::GetStreamData(TQULONG flags, unsigned char* out, TQULONG size) {
  return owner_->GetStreamData(flags, out, size);
}
TQSTATUS TQStream_BufferGSD::GetStreamDataSize(TQULONG* size) { return owner_->GetStreamDataSize(size); }

TQStream_Buffer::TQStream_Buffer(ITQStream* downstream) : TQStream_Filter(downstream), view_(this) {
  pthread_mutex_init(&bufferMutex_, nullptr);
}

TQStream_Buffer::~TQStream_Buffer() {
  tq_release(buffer_);  // the swapped member's own reference
  pthread_mutex_destroy(&bufferMutex_);
}

TQSTATUS TQStream_Buffer::QueryExtra(const GUID& iid, void** out) {
  if (iid != IID_ITQStreamBuffer) return TQ_E_NOINTERFACE;
  // The view is a member, not a separate object. Its counting goes to the stream, so a holder of
  // the view keeps the whole stream alive.
  return TQAnswer<ITQStreamBuffer>(&view_, out);
}

TQSTATUS TQStream_Buffer::Send(TQULONG flags, const char* data, TQULONG length) {
  if (data == nullptr) return TQ_E_INVALIDARG;
  // The downstream gets the data before the copy is made, and its status is not passed on; the
  // result tells only whether the copy was kept.
  ForwardSend(flags, data, length);
  return Append(flags, data, length);
}

TQSTATUS TQStream_Buffer::SendBuffer(TQULONG flags, ITQBuffer* buffer) {
  if (buffer == nullptr) return TQ_E_INVALIDARG;
  ForwardSendBuffer(flags, buffer);
  return Append(flags, reinterpret_cast<const char*>(buffer->GetAddress()), buffer->GetSize());
}

TQSTATUS TQStream_Buffer::GetAddress(char** address, TQULONG* length) {
  if (address) *address = nullptr;
  if (length) *length = 0;
  if (address == nullptr || length == nullptr) return TQ_E_INVALIDARG;
  // The address points into the held buffer, and a later Append may replace that buffer when it
  // grows, so callers should fetch the address again after more data has arrived. The length is
  // the filled part, not the capacity.
  if (buffer_ != nullptr) {
    *address = reinterpret_cast<char*>(buffer_->GetAddress());
    *length = used_;
  }
  return TQ_S_OK;
}

TQSTATUS TQStream_Buffer::GetStreamData(TQULONG, unsigned char* out, TQULONG size) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  if (size == 0 || buffer_ == nullptr || buffer_->GetAddress() == nullptr) return TQ_S_OK;
  // Copies from the start of the collected data and consumes nothing, so a second call gives the
  // same bytes. When less than size is held, the rest of out is left as it was.
  std::memcpy(out, buffer_->GetAddress(), used_ < size ? used_ : size);
  return TQ_S_OK;
}

TQSTATUS TQStream_Buffer::GetStreamDataSize(TQULONG* size) { return TQSetOut(size, used_, TQ_E_INVALIDARG); }

TQSTATUS TQStream_Buffer::Append(TQULONG, const char* data, TQULONG length) {
  if (data == nullptr) return TQ_E_INVALIDARG;
  if (length == 0) return TQ_S_OK;
  // The sum is formed in 64 bits, so a total beyond 32 bits is seen as too large rather than
  // wrapping to a value that seems to fit.
  TQULONGLONG need = static_cast<TQULONGLONG>(used_) + length;
  TQULONG capacity = buffer_ ? buffer_->GetSize() : 0;
  if (need > capacity) {
    // The new size is twice the old capacity, or 2048 for the first buffer, plus the whole need. A
    // first 100 bytes ask for 2148; if that is the capacity and 2200 bytes are needed next, 2 *
    // 2148 + 2200 = 6496 are requested. Growing this way keeps the number of copies low over many
    // small sends.
    TQULONGLONG grown = (capacity ? 2ull * capacity : 2048ull) + need;
    TQComPtr<ITQBuffer> bigger(grown <= 0xFFFFFFFFull ? TQCreateBuffer() : nullptr);
    if (bigger && bigger->Alloc(static_cast<TQULONG>(grown)) == TQ_S_OK && bigger->GetAddress() != nullptr &&
        bigger->GetSize() >= need) {
      if (capacity > 0 && buffer_->GetAddress() != nullptr) {
        // Copying the whole old capacity covers the used bytes, and it fits because the new buffer
        // was checked to hold at least need, which is larger than capacity here.
        std::memcpy(bigger->GetAddress(), buffer_->GetAddress(), capacity);
      }
      // The member takes over the new reference and gives up the old one.
      TQComPtr<ITQBuffer> old(
          static_cast<ITQBuffer*>(TQSYNC_SET(reinterpret_cast<void**>(&buffer_), bigger.detach(), &bufferMutex_)));
    }  // else the old buffer stays
  }
  // Decides for both paths whether the data fits. After a failed growth the collected bytes and
  // used_ are still intact, so only the new data is missing.
  if (buffer_ == nullptr || buffer_->GetAddress() == nullptr || buffer_->GetSize() < need) {
    return TQ_E_OUTOFMEMORY;
  }
  std::memcpy(buffer_->GetAddress() + used_, data, length);
  used_ += length;
  return TQ_S_OK;
}

// ---------------------------------------------------------------- automatic batches

TQStream_BufferAuto::TQStream_BufferAuto(ITQStream* downstream)
    : TQStream_Buffer(downstream), threshold_(strmFlushSzMin), step_(strmFlushSzMin) {}

TQStream_BufferAuto::TQStream_BufferAuto(ITQStream* downstream, TQULONG flushSize, TQULONG)
    : TQStream_Buffer(downstream), threshold_(flushSize), step_(flushSize) {}

TQStream_BufferAuto::~TQStream_BufferAuto() {
  // Unsent bytes go out as final data and the downstream is closed.
  FlushInternal(TQSTREAM_FINAL_CLOSE);
}

TQSTATUS TQStream_BufferAuto::Send(TQULONG flags, const char* data, TQULONG length) {
  if (data == nullptr) return TQ_E_INVALIDARG;
  // Unlike the base stream, nothing is forwarded here: data reaches the downstream only through
  // FlushInternal, in batches.
  TQSTATUS st = Append(flags, data, length);
  // Append may already have flushed with the same final flags. The second call then finds no
  // unsent bytes, and finalSent_ stops a second close.
  if (TQStreamIsFinal(flags)) FlushInternal(flags);
  return st;
}

TQSTATUS TQStream_BufferAuto::SendBuffer(TQULONG flags, ITQBuffer* buffer) {
  if (buffer == nullptr) return TQ_E_INVALIDARG;
  TQSTATUS st = Append(flags, reinterpret_cast<const char*>(buffer->GetAddress()), buffer->GetSize());
  if (TQStreamIsFinal(flags)) FlushInternal(flags);
  return st;
}

TQSTATUS TQStream_BufferAuto::Flush() { return FlushInternal(0); }

TQSTATUS TQStream_BufferAuto::Append(TQULONG flags, const char* data, TQULONG length) {
  TQSTATUS st = TQStream_Buffer::Append(flags, data, length);
  // used_ counts everything collected since the start, not just the unsent part, so threshold_ is
  // a total as well and moves up with each flush.
  if (used_ > threshold_) FlushInternal(flags);
  return st;
}

TQSTATUS TQStream_BufferAuto::FlushInternal(TQULONG flags) {
  // Final data closes the downstream also when nothing was ever held, so an
  // empty response still ends.
  bool held = buffer_ != nullptr && buffer_->GetAddress() != nullptr;
  // Flushed bytes stay in the buffer for GetStreamData; flushed_ marks where the unsent part
  // begins.
  if (held && used_ != flushed_) {
    if (downstream_) {
      // Calls the downstream directly instead of through ForwardSend, which would set finalSent_
      // on final data and turn the Close below into a no-op.
      downstream_->Send(flags, reinterpret_cast<const char*>(buffer_->GetAddress()) + flushed_, used_ - flushed_);
    }
    flushed_ = used_;
    // Batches grow until the step reaches the maximum. With 4096 and 8192, 5000 held bytes pass
    // the first threshold of 4096 and go out at once; the step becomes 8192 and the next threshold
    // 5000 + 8192 = 13192.
    if (step_ < strmFlushSzMax) step_ *= 2;
    threshold_ = used_ + step_;
  }
  if (TQStreamIsFinal(flags)) {
    // Close has to run before finalSent_ is set, as it does nothing afterwards. Setting the flag
    // then keeps later calls, such as the flush in the destructor, from closing again.
    Close();
    finalSent_ = true;
  }
  return TQ_S_OK;
}

// ---------------------------------------------------------------- buffer chain

TQBufferChain::TQBufferChain() : array_(new (std::nothrow) TQComPtr<ITQBuffer>[400]) {}

TQBufferChain::~TQBufferChain() {
  for (TQULONG i = count_; i > 0; --i) array_[i - 1].reset();  // the last appended goes first
  delete[] array_;
}

TQSTATUS TQBufferChain::Append(TQULONG, ITQBuffer* buffer) {
  if (buffer == nullptr) return TQ_E_INVALIDARG;
  // The array is enlarged as soon as its last slot is taken, so a full array here means that an
  // earlier enlargement failed.
  if (array_ == nullptr || count_ >= capacity_) return TQ_E_OUTOFMEMORY;
  array_[count_++] = TQComPtr<ITQBuffer>::share(buffer);
  if (count_ == capacity_) {
    // Doubling a larger capacity would overflow its 32 bits.
    if (capacity_ > 0x7FFFFFFFu) return TQ_E_OUTOFMEMORY;
    auto* bigger = new (std::nothrow) TQComPtr<ITQBuffer>[2 * static_cast<std::size_t>(capacity_)];
    if (bigger == nullptr) return TQ_E_OUTOFMEMORY;  // the buffer is held all the same
    for (TQULONG i = 0; i < count_; ++i) bigger[i] = std::move(array_[i]);
    delete[] array_;
    array_ = bigger;
    capacity_ *= 2;
  }
  return TQ_S_OK;
}

TQSTATUS TQBufferChain::Append(TQULONG flags, const unsigned char* bytes, TQULONG length) {
  if (bytes == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQBuffer> buf(TQCreateBuffer());
  if (!buf) return TQ_E_OUTOFMEMORY;
  if (buf->Alloc(length) != TQ_S_OK || buf->SetData(const_cast<unsigned char*>(bytes), length) != TQ_S_OK) {
    return TQ_E_OUTOFMEMORY;
  }
  // The chain takes its own reference, and buf gives up the one from creation on return.
  return Append(flags, buf.get());
}

TQSTATUS TQBufferChain::StreamOut(ITQStream* stream) {
  if (stream == nullptr) return TQ_E_INVALIDARG;
  // Buffers go out in the order they were appended, with flags 0, so ending the stream is left to
  // the caller.
  for (TQULONG i = 0; i < count_; ++i) stream->SendBuffer(0, array_[i].get());
  return TQ_S_OK;
}

// ---------------------------------------------------------------- chain stream

namespace {
constexpr char kToken[] = "tq_session_id_";
constexpr std::size_t kTokenLen = sizeof(kToken) - 1;  // 14
constexpr char kCookieHeader[] = "set-cookie:";
constexpr std::size_t kCookieHeaderLen = sizeof(kCookieHeader) - 1;

bool HasToken(const char* text, std::size_t n) {
  return n >= kTokenLen && memmem(text, n, kToken, kTokenLen) != nullptr;
}

// Compacts text in place without its session-setting header lines.  Gives
// whether a line was dropped; *kept receives the number of bytes kept.
bool DropSessionLines(char* text, TQULONG n, TQULONG* kept) {
  // Text before write is kept and text before read has been examined; write never passes read. For
  // "A\nSet-Cookie: tq_session_id_1=x\nB" the middle line of 30 bytes moves read from 2 to 32
  // while write stays at 2, then B is moved to offset 2 and 3 bytes are kept.
  TQULONG read = 0, write = 0;
  bool dropped = false;
  while (read < n) {
    const void* nl = std::memchr(text + read, '\n', n - read);
    TQULONG end = nl ? static_cast<TQULONG>(static_cast<const char*>(nl) - text) + 1 : n;
    TQULONG len = end - read;
    const char* line = text + read;
    // The header name matches in any letter case, but the token must match exactly and stand after
    // the colon in the same line. Other cookies are kept.
    bool cookie = len > kCookieHeaderLen && strncasecmp(line, kCookieHeader, kCookieHeaderLen) == 0 &&
                  HasToken(line + kCookieHeaderLen, len - kCookieHeaderLen);
    if (cookie) {
      dropped = true;
      if (nl == nullptr) {  // the last line: the rest of the text goes
        // Stays inside the text, because the dropped line had at least one byte and write is
        // therefore below n.
        text[write] = '\0';
        break;
      }
    } else {
      // Source and target may overlap when a long line moves by a short distance, hence memmove.
      if (write != read) std::memmove(text + write, line, len);
      write += len;
    }
    read = end;
  }
  *kept = write;
  return dropped;
}
}  // namespace

char* findsession(char* text, int n) {
  // The token must have at least 15 bytes from its second byte to the end.
  if (text == nullptr || n <= 15) return nullptr;
  // A match needs two bytes after the 14 of the token: with n = 16 only offset 0 is tried. The
  // result points into text and is not a copy.
  for (int i = 0; i + 16 <= n; ++i) {
    if (std::memcmp(text + i, kToken, kTokenLen) == 0) return text + i;
  }
  return nullptr;
}

// Changes text in place and returns a new buffer with what is kept. Null means that no line was
// dropped or that no buffer could be made.
ITQBuffer* FilterSessionID(char* text, TQULONG n) {
  if (text == nullptr) return nullptr;
  TQULONG kept = 0;
  if (!HasToken(text, n) || !DropSessionLines(text, n, &kept)) return nullptr;
  TQComPtr<ITQBuffer> buf(TQCreateBuffer());
  // When every line was dropped, the buffer is returned without an allocation, so the caller can
  // tell an emptied text from an unchanged one, which gives null.
  if (buf && kept > 0) {
    if (buf->Alloc(kept) != TQ_S_OK) return nullptr;
    buf->SetData(reinterpret_cast<unsigned char*>(text), kept);
  }
  return buf.detach();  // the caller's reference
}

TQStream_Chain::TQStream_Chain(ITQStream* downstream)
    : TQStream_Filter(downstream), chain_(new (std::nothrow) TQBufferChain()) {}

TQStream_Chain::~TQStream_Chain() = default;

// Keeps the bytes in the chain.  The caller's bytes are never changed: when a
// session line may be present, a copy is filtered.
TQSTATUS TQStream_Chain::Keep(TQULONG flags, const char* data, TQULONG length, ITQBuffer* whole) {
  if (!chain_) return TQ_S_OK;
  // The token search spares ordinary data the copy and the line scan. A caller's buffer object is
  // then held itself rather than wrapped in a new one.
  if (!HasToken(data, length)) {
    return whole ? chain_->Append(flags, whole)
                 : chain_->Append(flags, reinterpret_cast<const unsigned char*>(data), length);
  }
  char* copy = new (std::nothrow) char[length];
  if (copy == nullptr) return TQ_E_OUTOFMEMORY;
  std::memcpy(copy, data, length);
  TQULONG kept = length;
  TQSTATUS st = TQ_S_OK;
  // The token may also stand outside a cookie header. Nothing is dropped then, and the original
  // goes into the chain just as without a token.
  if (!DropSessionLines(copy, length, &kept)) {
    st = whole ? chain_->Append(flags, whole)
               : chain_->Append(flags, reinterpret_cast<const unsigned char*>(data), length);
  } else if (kept > 0) {
    st = chain_->Append(flags, reinterpret_cast<unsigned char*>(copy), kept);
  }
  delete[] copy;
  return st;
}

TQSTATUS TQStream_Chain::Send(TQULONG flags, const char* data, TQULONG length) {
  if (data == nullptr) return TQ_E_INVALIDARG;
  // The downstream receives the data unfiltered, session lines included; only what the chain keeps
  // is filtered.
  ForwardSend(flags, data, length);
  return Keep(flags, data, length, nullptr);
}

TQSTATUS TQStream_Chain::SendBuffer(TQULONG flags, ITQBuffer* buffer) {
  if (buffer == nullptr) return TQ_E_INVALIDARG;
  ForwardSendBuffer(flags, buffer);
  auto* data = reinterpret_cast<const char*>(buffer->GetAddress());
  // Without an address there is no text to search, so the buffer is held as it is.
  if (data == nullptr) return chain_ ? chain_->Append(flags, buffer) : TQ_S_OK;
  return Keep(flags, data, buffer->GetSize(), buffer);
}

TQSTATUS TQStream_Chain::GetChain(TQBufferChain** out) { return TQHandOut(out, chain_, TQ_E_INVALIDARG); }

// ---------------------------------------------------------------- creators

ITQStream* TQCreateStreamBuffer(ITQStream* downstream) { return new (std::nothrow) TQStream_Buffer(downstream); }

ITQStream* TQCreateStreamBufferAuto(ITQStream* downstream) {
  return new (std::nothrow) TQStream_BufferAuto(downstream);
}
