// A connection: frame writing and reading, control frames, enciphered
// bodies, pending replies and the connection's callback thread.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <vector>

#include "conn.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqlockguard.h"
#include "tqmodlib.h"
#include "tqonexit.h"
#include "tqassert.h"

namespace tqconn {

// ---------------------------------------------------------------------------
// Pending entries.

TQMessageQueue::~TQMessageQueue() {
  while (head != nullptr) {
    ReplyNode* n = head;
    head = n->next;
    delete n;
  }
}

// ---------------------------------------------------------------------------
// Callback holder and thread.

TQCallback::TQCallback(TQConnMgr* mgr) : evmgr_(mgr->AcquireEventMgr()), mgr_(TQComPtr<TQConnMgr>::share(mgr)) {}

TQCallback::~TQCallback() {
  while (head_ != nullptr) {
    CallbackRecord* r = head_;
    head_ = r->next;
    delete r;
  }
  evmgr_.reset();
  mgr_.reset();
  pthread_mutex_destroy(&lock_);
}

bool TQCallback::Serving() {
  TQLockGuard hold(lock_);
  return serving_ && !stopping_;
}

bool TQCallback::Append(CallbackRecord* rec) {
  TQLockGuard hold(lock_);
  if (!serving_ || stopping_) return false;
  if (tail_ != nullptr) {
    tail_->next = rec;
  } else {
    head_ = rec;
  }
  tail_ = rec;
  if (work_) work_->Set();
  return true;
}

void TQCallback::Stop() {
  TQLockGuard hold(lock_);
  stopping_ = true;
  if (stop_) stop_->Set();
}

void TQCallback::Finish() {
  TQComPtr<ITQEvent> w, s;  // let go of after the lock is given back
  TQLockGuard hold(lock_);
  serving_ = false;
  w = std::move(work_);
  s = std::move(stop_);
}

void TQCallback::ProcessQueue() {
  if (!evmgr_) {
    mgr_->Log(TQ_E_CONN_NOCALLBACK, TQEVENT_WARNING);
    Finish();
    return;
  }
  TQComPtr<ITQEvent> workRef, stopRef;
  if (evmgr_->CreateEvent(workRef.put()) != TQ_S_OK || !workRef || evmgr_->CreateEvent(stopRef.put()) != TQ_S_OK ||
      !stopRef) {
    mgr_->Log(TQ_E_CONN_NOCALLBACK, TQEVENT_WARNING);
    Finish();
    return;
  }
  ITQEvent* work = workRef.get();  // held by work_ until Finish
  TQULONG workMask = 0, stopMask = 0;
  work->GetMask(&workMask);
  stopRef->GetMask(&stopMask);
  TQLockGuard hold(lock_);
  work_ = std::move(workRef);
  stop_ = std::move(stopRef);
  // Records that arrived before the events existed are served at once.
  bool pending = head_ != nullptr;
  bool stopping = stopping_;
  hold.Unlock();
  if (pending && !stopping) work->Set();
  while (!stopping) {
    TQULONG fired = 0;
    if (evmgr_->GetEvent(1, workMask | stopMask, &fired) != TQ_S_OK) {
      mgr_->Log(TQ_E_CONN_NOCALLBACK, TQEVENT_WARNING);
      break;
    }
    fired &= 0x00FFFFFFu;
    if (fired == 0) continue;
    if ((fired & stopMask) != 0) break;
    for (;;) {
      hold.Lock();
      CallbackRecord* r = head_;
      if (r != nullptr) {
        head_ = r->next;
        if (head_ == nullptr) tail_ = nullptr;
      }
      stopping = stopping_;
      hold.Unlock();
      if (r == nullptr || stopping) {
        if (r != nullptr) {  // put it back for the holder's destructor
          hold.Lock();
          r->next = head_;
          head_ = r;
          if (tail_ == nullptr) tail_ = r;
          hold.Unlock();
        }
        break;
      }
      (void)r->callback->OnReplyBuffer(r->body.get(), r->word1, r->flags, r->word2, r->userData);
      delete r;
    }
  }
  Finish();
}

}  // namespace tqconn

TQ_EXTERN_C TQ_EXPORT TQULONG RunConnCallback(std::uintptr_t holder) {
  auto* cb = reinterpret_cast<tqconn::TQCallback*>(holder);
  if (cb == nullptr) return 0;
  cb->ProcessQueue();
  cb->Release();
  return 0;
}

namespace tqconn {

// ---------------------------------------------------------------------------
// Connection.

TQConn::TQConn(TQConnMgr* manager, int socket, TQULONG ip, TQUSHORT port)
    : mgr_(TQComPtr<TQConnMgr>::share(manager)),
      ip_(ip),
      port_(port),
      peer_ip_(ip),
      peer_port_(port),
      socket_(socket),
      held_fd_(socket) {
  TQModuleLockInc();
  struct sockaddr_in sa {};
  socklen_t len = sizeof sa;
  if (peer_port_ == 0 && socket >= 0 && getpeername(socket, reinterpret_cast<struct sockaddr*>(&sa), &len) == 0 &&
      sa.sin_family == AF_INET) {
    peer_port_ = ntohs(sa.sin_port);
  }
  if (!mgr_) return;
  mgr_->Count(kConnsCreated);
  mgr_->Count(kConnsOpen);
  callback_ = new (std::nothrow) TQCallback(mgr_.get());
  TQComPtr<ITQModuleThread> threads(mgr_->AcquireThreads());
  if (callback_ != nullptr && threads) {
    TQComPtr<ITQThread> t;
    callback_->AddRef();  // the thread's
    if (threads->CreateThread(t.put(), &RunConnCallback, reinterpret_cast<std::uintptr_t>(callback_)) == TQ_S_OK &&
        t) {
      // Serving from here on: records queue up until the thread takes them.
      callback_->MarkServing();
      t->Resume();
    } else {
      callback_->Release();
    }
  }
  if (mgr_->DebugLevel() != 0) LogConn(TQ_MSG_CONN_MADE, TQEVENT_INFO);
}

TQConn::~TQConn() {
  Close();
  if (callback_ != nullptr) {
    callback_->Stop();
    callback_->Release();
    callback_ = nullptr;
  }
  if (held_fd_ >= 0) ::close(held_fd_);
  if (mgr_) {
    mgr_->Uncount(kConnsOpen);
    mgr_.reset();
  }
  pthread_mutex_destroy(&closed_lock_);
  pthread_mutex_destroy(&sequence_lock_);
  TQModuleLockDec();
}

std::string TQConn::Self() const {
  char text[32];
  std::snprintf(text, sizeof text, "%p", static_cast<const void*>(this));
  return text;
}

template <class... A>
void TQConn::LogConn(TQULONG id, TQLONG type, const A&... a) {
  if (!mgr_) return;
  const TQULONG ip = ip_.load();
  const TQUSHORT port = port_.load();
  mgr_->Log(id, type, a..., Self().c_str(), TQLONG(socket_.load()), AddrText(ip != 0 ? ip : peer_ip_).c_str(),
            TQLONG(port != 0 ? port : peer_port_));
}

TQSTATUS TQConn::Close() {
  TQLockGuard closing(closed_lock_);
  if (closed_) return TQ_S_OK;
  closed_ = true;
  closing.Unlock();
  if (mgr_ && mgr_->DebugLevel() >= 1) LogConn(TQ_MSG_CONN_CLOSED, TQEVENT_INFO);
  // Shutting the socket down wakes a reader blocked on it at once; the
  // descriptor itself is closed with the object, so that no reader can ever
  // reach a reused descriptor number.
  int fd = socket_.exchange(-1);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  ip_ = 0;
  port_ = 0;
  if (mgr_) mgr_->RemoveConn(this);

  std::vector<std::pair<TQComPtr<ITQConnCallback>, std::uintptr_t>> closed;
  {
    TQLockGuard g(pending_mutex_);
    std::vector<TQHashEl*> gone;
    pending_.walkElements([&](TQHashEl* e) {
      auto* q = static_cast<TQMessageQueue*>(e);
      if ((q->mode & TQCONN_WAIT) != 0) {
        // Every waiter learns of the close, also one that has replies
        // still queued: the end marker goes behind them.
        q->Deliver(new (std::nothrow) ReplyNode);
      } else if ((q->mode & 0x2) != 0) {
        gone.push_back(e);
      }
      return 0;
    });
    for (TQHashEl* e : gone) {
      auto* q = static_cast<TQMessageQueue*>(pending_.remove(e->getKey()));
      closed.emplace_back(std::move(q->callback), q->userData);
      delete q;
    }
  }
  // Outside the pending mutex: a callback may call back into the connection.
  for (auto& [cb, user] : closed) {
    (void)cb->OnConnClose(user);
    cb.reset();
  }
  return TQ_S_OK;
}

TQSTATUS TQConn::BindToCrypt(ITQCrypt** crypt) {
  if (crypt == nullptr) return TQ_E_INVALIDARG;
  *crypt = nullptr;
  if (!mgr_ || mgr_->Module() == nullptr) return TQ_E_NOCLASS;
  return mgr_->Module()->BindCrypt(crypt);
}

TQSTATUS TQConn::Send(TQULONG flags, TQULONG word1, TQULONG word2, unsigned char* body, TQULONG length,
                      TQULONG last) {
  if (socket_.load() < 0 || !mgr_) return TQ_E_CONN_CLOSED;
  if (body == nullptr && length != 0) return TQ_E_INVALIDARG;
  std::vector<unsigned char> sealed;
  if ((flags & TQCONN_FLAG_ENCIPHERED) != 0) {
    TQComPtr<ITQCrypt> crypt;
    TQSTATUS st = BindToCrypt(crypt.put());
    if (st != TQ_S_OK) {
      mgr_->Log(TQ_E_CONN_NOCRYPT, TQEVENT_ERROR);
      return st;
    }
    if (std::uint64_t(length) + 24 > 0xFFFFFFFFu) return TQ_E_INVALIDARG;
    if (TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
          sealed.resize(std::size_t(length) + 24);
          return TQ_S_OK;
        }) != TQ_S_OK) {
      crypt.reset();
      mgr_->Log(TQ_E_CONN_NOMEMORY, TQEVENT_WARNING, "Send");
      return TQ_E_OUTOFMEMORY;
    }
    TQULONG produced = 0;
    st = crypt->NewBlock(TQCRYPT_BLOCK_SIZE, sealed.data());
    if (st == TQ_S_OK) {
      st = crypt->Encipher(TQCRYPT_BLOCK_SIZE, sealed.data(), sealed.data() + 16, length + 8, body, length,
                           &produced);
    }
    crypt.reset();
    if (st != TQ_S_OK) return st;
    if (produced > length + 8) return TQ_E_FAIL;
    body = sealed.data();
    length = produced + 16;
  }
  unsigned char header[16];
  EncodeHeader(FrameHeader{flags, word1, word2, length}, header);
  struct iovec iov[2];
  iov[0].iov_base = header;
  iov[0].iov_len = sizeof header;
  iov[1].iov_base = body;
  iov[1].iov_len = length;
  TQLONGLONG n;
  int err = 0;
  {
    TQLockGuard g(send_mutex_);
    int fd = socket_.load();
    // With the hint the kernel keeps the frame's tail until the next write
    // on the socket, which follows at once.  A peer that does not read
    // holds the send no longer than the send time-out.
    const int more = last == TQCONN_SEND_MORE ? MSG_MORE : 0;
    n = fd < 0 ? -1 : TQWriteVWithin(fd, iov, 2, more, TQLONGLONG(mgr_->send_timeout));
    err = fd < 0 ? EBADF : errno;
  }
  if (n < 0) {
    // Closed on this side (its owner, a stop): the send ended because of
    // it, which is no error.
    if (socket_.load() < 0) return TQ_E_CONN_SEND;
    if (err == ETIMEDOUT) {
      // Part of the frame may have left: the connection cannot go on.
      const TQLONG seconds = TQLONG(mgr_->send_timeout);
      mgr_->Refused(Source(), "sends to a peer that does not read",
                    [&] { LogConn(TQ_MSG_CONN_SENDSTALLED, TQEVENT_WARNING, "Send", seconds); });
      Close();
      return TQ_E_CONN_SEND;
    }
    // A peer that has left can make any number of sends fail.
    mgr_->Refused(Source(), "sends to a peer that left", [&] {
      errno = err;
      mgr_->LogOS(TQEVENT_ERROR, "Send");
      LogConn(TQ_E_CONN_SEND, TQEVENT_ERROR, "Send");
    });
    return TQ_E_CONN_SEND;
  }
  mgr_->Count(kBytesSent, length);
  mgr_->Count(kFramesSent);
  if (mgr_->DebugLevel() >= 4) LogConn(TQ_MSG_CONN_SENT, TQEVENT_INFO, TQLONG(length), "TQConn::Send");
  return TQ_S_OK;
}

TQSTATUS TQConn::SendBuffer(TQULONG flags, TQULONG word1, TQULONG word2, ITQBuffer* body, TQULONG last) {
  if (body == nullptr) return TQ_E_INVALIDARG;
  return Send(flags, word1, word2, body->GetAddress(), body->GetSize(), last);
}

TQLONG TQConn::SocketReceive(unsigned char* dest, TQULONG count) {
  if (dest == nullptr || socket_.load() < 0) return TQLONG(TQ_E_FAIL);
  if (count == 0) return 0;
  // Between frames a quiet peer is waited for; once a frame has begun,
  // a peer that sends nothing for a whole receive time-out is given up, so
  // that no peer can hold a reader with a frame it never finishes.
  bool midFrame = in_frame_;
  if (ra_count_ > 0) {
    midFrame = true;
    if (ra_count_ >= count) {
      std::memcpy(dest, ra_ + ra_offset_, count);
      ra_offset_ += count;
      ra_count_ -= count;
      if (ra_count_ == 0) ra_offset_ = 0;
      return 0;
    }
    std::memcpy(dest, ra_ + ra_offset_, ra_count_);
    dest += ra_count_;
    count -= ra_count_;
    ra_offset_ = ra_count_ = 0;
  }
  // Without a wait hook a read waits in the receive itself, the receive
  // time-out set on the socket: one call per read instead of a try, a wait
  // and a read.  With a hook (or no time-out) the data already waiting is
  // tried first and the hook waits.
  const TQULONG limit = mgr_->recv_timeout;
  const bool blocking = mgr_->wait_fn == nullptr && limit != 0;
  if (blocking && recv_limit_ != limit) {
    int fd = socket_.load();
    struct timeval tv {};
    tv.tv_sec = static_cast<time_t>(limit);
    if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) recv_limit_ = limit;
  }
  const bool waitInRecv = blocking && recv_limit_ == limit;
  bool tryFirst = !waitInRecv;  // data already waiting needs no wait
  bool timedOut = false;
  while (count > 0) {
    int fd = socket_.load();
    if (fd < 0) return -1;
    int rc = 1;
    if (timedOut) {
      rc = 0;
      timedOut = false;
    } else if (!tryFirst && !waitInRecv) {
      rc = mgr_->WaitReadable(fd, mgr_->recv_timeout);
    }
    if (rc == 0) {
      if (midFrame) return -1;
      if (!break_detection_.load()) continue;
      TQSTATUS alive = mgr_->IsAlive(ip_.load());
      if (mgr_->DebugLevel() >= 3) LogConn(TQ_MSG_CONN_ALIVE, TQEVENT_INFO, TQLONG(alive));
      if (alive != 0) return -1;
      continue;
    }
    if (rc < 0) {
      if (errno == EINTR) continue;
      if (mgr_->DebugLevel() >= 3) {
        mgr_->LogOS(TQEVENT_WARNING, "select");
        LogConn(TQ_MSG_CONN_WAITFAILED, TQEVENT_WARNING, "TQConn::SocketReceive");
      }
      return -1;
    }
    ssize_t n;
    const int how = tryFirst ? MSG_DONTWAIT : 0;
    if (count < ra_cap_) {
      n = recv(fd, ra_, ra_cap_, how);
      if (n > 0) {
        TQULONG take = TQULONG(n) < count ? TQULONG(n) : count;
        std::memcpy(dest, ra_, take);
        if (TQULONG(n) > take) {
          ra_offset_ = take;
          ra_count_ = TQULONG(n) - take;
        }
        dest += take;
        count -= take;
        midFrame = true;
      }
    } else {
      n = recv(fd, dest, count < kDirectRead ? count : kDirectRead, how);
      if (n > 0) {
        dest += n;
        count -= TQULONG(n);
        midFrame = true;
      }
    }
    if (tryFirst) {
      tryFirst = false;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (waitInRecv && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      timedOut = true;  // the wait's time-out: the liveness check above
      continue;
    }
    if (mgr_->DebugLevel() >= 4) {
      LogConn(TQ_MSG_CONN_RECEIVED, TQEVENT_INFO, TQLONG(n), "TQConn::SocketReceive");
    }
    if (n <= 0) {
      // A close (or reset) with nothing of a frame read is the peer's
      // ordinary end, not a failed read.
      peer_ended_ = !midFrame && (n == 0 || errno == ECONNRESET);
      return -1;
    }
  }
  return 0;
}

void TQConn::GrowReadAhead(TQULONG length) {
  const std::uint64_t frame = std::uint64_t{length} + 16;
  if (frame <= ra_cap_ || frame > mgr_->read_ahead_max) return;
  std::uint64_t cap = (frame + 4095) & ~std::uint64_t{4095};
  if (cap > mgr_->read_ahead_max) cap = mgr_->read_ahead_max;
  std::unique_ptr<unsigned char[]> grown(new (std::nothrow) unsigned char[cap]);
  if (!grown) return;  // the read-ahead it has still serves
  if (ra_count_ > 0) std::memcpy(grown.get(), ra_ + ra_offset_, ra_count_);
  ra_offset_ = 0;
  ra_grown_ = std::move(grown);
  ra_ = ra_grown_.get();
  ra_cap_ = TQULONG(cap);
}

bool TQConn::SkipBody(TQULONG length) {
  unsigned char scratch[4096];
  while (length > 0) {
    TQULONG step = length < sizeof scratch ? length : TQULONG(sizeof scratch);
    if (SocketReceive(scratch, step) != 0) return false;
    length -= step;
  }
  return true;
}

void TQConn::CloseFailedRead(const char* where) {
  // Closed on this side (its owner, a stop): the read ended because of it.
  if (socket_.load() < 0) {
    Close();
    return;
  }
  // A peer can end any number of connections inside their frames.
  mgr_->Refused(ip_.load(), "connections ended inside a frame", [&] {
    mgr_->LogOS(TQEVENT_ERROR, where);
    LogConn(TQ_E_CONN_RECV, TQEVENT_ERROR, where);
  });
  Close();
}

TQSTATUS TQConn::RecvBuffer(TQULONG* flags, TQULONG* word1, TQULONG* word2, ITQBuffer** body) {
  if (flags != nullptr) *flags = 0;
  if (word1 != nullptr) *word1 = 0;
  if (word2 != nullptr) *word2 = 0;
  if (body != nullptr) *body = nullptr;
  if (flags == nullptr || word1 == nullptr || word2 == nullptr || body == nullptr) return TQ_E_INVALIDARG;
  if (socket_.load() < 0 || !mgr_) return TQ_E_CONN_CLOSED;
  TQComPtr<ITQCrypt> crypt;
  bool triedCrypt = false;
  // Whatever way the call ends, the next read starts between frames.
  TQOnExit frameEnd([&] { in_frame_ = false; });
  for (;;) {
    unsigned char raw[16];
    in_frame_ = false;
    peer_ended_ = false;
    const TQLONG got = SocketReceive(raw, 16);
    in_frame_ = true;
    if (got != 0) {
      if (peer_ended_) {
        Close();  // the normal end: logged with the closes (DebugLevel 1)
      } else {
        CloseFailedRead("RecvBuffer 1");
      }
      return TQ_E_CONN_RECV;
    }
    FrameHeader h = DecodeHeader(raw);
    const TQULONG kind = h.flags & TQCONN_KIND_MASK;
    if ((h.flags & TQCONN_FLAG_ENCIPHERED) != 0 && !triedCrypt && kind != TQCONN_KIND_CONTROL) {
      triedCrypt = true;
      // Any peer may send enciphered frames to a side without the key.
      if (BindToCrypt(crypt.put()) != TQ_S_OK) {
        mgr_->Refused(ip_.load(), "enciphered frames without a key",
                      [&] { mgr_->Log(TQ_E_CONN_NOCRYPT, TQEVENT_ERROR); });
      }
    }
    mgr_->Count(kBytesRecv, h.length);
    mgr_->Count(kFramesRecv);
    if (h.length > mgr_->max_frame) {
      // No body past the ceiling is read or allocated: the framing cannot
      // go on without reading it, so the connection ends.
      const TQULONG peer = ip_.load();
      const std::string addr = AddrText(peer), length = std::to_string(h.length),
                        ceiling = std::to_string(mgr_->max_frame);
      mgr_->Refused(peer, "frames over the length limit", [&] {
        mgr_->Log(TQ_MSG_CONN_FRAMETOOLONG, TQEVENT_WARNING, length.c_str(), addr.c_str(), ceiling.c_str());
      });
      Close();
      return TQ_E_CONN_RECV;
    }
    const bool mustProve = must_prove_.load(std::memory_order_relaxed);
    if (mustProve && kind != TQCONN_KIND_CONTROL && (h.flags & TQCONN_FLAG_ENCIPHERED) == 0) {
      // Refused from its header: nothing of the body is read or kept.
      const std::string addr = AddrText(Source());
      mgr_->Refused(Source(), "frames from a peer that has not proved the key",
                    [&] { LogConn(TQ_MSG_CONN_UNPROVEN, TQEVENT_WARNING, addr.c_str()); });
      Close();
      return TQ_E_CONN_RECV;
    }
    GrowReadAhead(h.length);

    if (kind == TQCONN_KIND_CONTROL) {
      if (h.length == 0) continue;
      if (h.length < 8) {
        // Too short to hold a code and its value: consumed and dropped.
        if (!SkipBody(h.length)) {
          CloseFailedRead("RecvBuffer 3");
          return TQ_E_CONN_RECV;
        }
        mgr_->Refused(ip_.load(), "control frames too short",
                      [&] { LogConn(TQ_E_CONN_CONTROL, TQEVENT_WARNING, TQLONG(h.length)); });
        continue;
      }
      // The code and its value; anything behind them is consumed unread.
      unsigned char ctl[8];
      if (SocketReceive(ctl, 8) != 0 || !SkipBody(h.length - 8)) {
        CloseFailedRead("RecvBuffer 3");
        return TQ_E_CONN_RECV;
      }
      const TQULONG code = tqbytes::get32(ctl), value = tqbytes::get32(ctl + 4);
      if (code == TQCONN_CONTROL_PORT && mustProve && !proven_) {
        // An announcement would enter this connection as the way to a peer:
        // only from one that has proved the key.
        const std::string addr = AddrText(Source());
        mgr_->Refused(Source(), "port announcements from a peer that has not proved the key",
                      [&] { LogConn(TQ_MSG_CONN_UNPROVEN, TQEVENT_WARNING, addr.c_str()); });
      } else if (code == TQCONN_CONTROL_PORT) {
        const TQULONG peer = ip_.load();
        const TQUSHORT port = TQUSHORT(value & 0xFFFF);
        if (!mgr_->Announce(peer, port, this)) {
          const std::string addr = AddrText(peer);
          mgr_->Refused(peer, "port announcements",
                        [&] { mgr_->Log(TQ_MSG_CONN_PORTTAKEN, TQEVENT_WARNING, TQLONG(port), addr.c_str()); });
        }
      } else if (code != 0) {
        mgr_->Refused(ip_.load(), "control frames of unknown code",
                      [&] { LogConn(TQ_E_CONN_CONTROL, TQEVENT_WARNING, TQLONG(code)); });
      }
      continue;
    }
    if (!IsKnownKind(kind)) {
      mgr_->Refused(ip_.load(), "frames of unknown kind",
                    [&] { LogConn(TQ_E_CONN_KIND, TQEVENT_WARNING, TQLONG(kind)); });
      // The body is consumed so that the next header read is a real one.
      if (!SkipBody(h.length)) {
        CloseFailedRead("RecvBuffer 2");
        return TQ_E_CONN_RECV;
      }
      return TQ_E_CONN_KIND;
    }

    TQComPtr<ITQBuffer> buf(TQCreateBuffer());
    if (!buf) {
      mgr_->Log(TQ_E_CONN_NOMEMORY, TQEVENT_ERROR, "RecvBuffer 1");
      (void)SkipBody(h.length);
      return TQ_E_OUTOFMEMORY;
    }
    TQSTATUS st = TQ_S_OK;
    if ((h.flags & TQCONN_FLAG_ENCIPHERED) == 0) {
      // Straight into the buffer handed out: the pages of a large body are
      // taken only as its bytes arrive.
      if (buf->Alloc(h.length) != TQ_S_OK) {
        mgr_->Log(TQ_E_CONN_NOMEMORY, TQEVENT_ERROR, "RecvBuffer 2");
        (void)SkipBody(h.length);
        return TQ_E_OUTOFMEMORY;
      }
      if (SocketReceive(buf->GetAddress(), h.length) != 0) {
        CloseFailedRead("RecvBuffer 2");
        return TQ_E_CONN_RECV;
      }
    } else {
      std::unique_ptr<unsigned char[]> sealed(new (std::nothrow) unsigned char[std::size_t{h.length} + 1]);
      if (!sealed) {
        mgr_->Log(TQ_E_CONN_NOMEMORY, TQEVENT_ERROR, "RecvBuffer 2");
        (void)SkipBody(h.length);
        return TQ_E_OUTOFMEMORY;
      }
      if (SocketReceive(sealed.get(), h.length) != 0) {
        CloseFailedRead("RecvBuffer 2");
        return TQ_E_CONN_RECV;
      }
      if (!crypt) {
        return TQ_E_FAIL;
      }
      TQULONG overhead = 0;
      if (crypt->GetOverhead(&overhead) != TQ_S_OK) overhead = TQCRYPT_OVERHEAD;
      if (h.length < 16 + overhead) {
        // Too short for the block and the tag: refused as an allocation
        // failure is, and logged as the peer's refusals are.
        mgr_->Refused(ip_.load(), "enciphered frames too short",
                      [&] { mgr_->Log(TQ_E_CONN_NOMEMORY, TQEVENT_ERROR, "RecvBuffer 2"); });
        return TQ_E_OUTOFMEMORY;
      }
      const TQULONG plain = h.length - 16 - overhead;
      if (buf->Alloc(plain) != TQ_S_OK) {
        mgr_->Log(TQ_E_CONN_NOMEMORY, TQEVENT_ERROR, "RecvBuffer 2");
        return TQ_E_OUTOFMEMORY;
      }
      const unsigned char* in = sealed.get();
      TQULONG produced = 0;
      st = crypt->Decipher(TQCRYPT_BLOCK_SIZE, in, buf->GetAddress(), plain, in + 16, h.length - 16, &produced);
      if (st == TQ_S_OK && produced != plain) st = TQ_E_FAIL;
      if (st != TQ_S_OK) {
        // Anyone can send bytes that do not authenticate.
        const std::string addr = AddrText(Source());
        mgr_->Refused(Source(), "enciphered frames that do not authenticate",
                      [&] { LogConn(TQ_MSG_CONN_NOTAUTHENTIC, TQEVENT_WARNING, addr.c_str()); });
        return st;
      }
      proven_ = true;
      h.length = plain;
    }
    if (kind == TQCONN_KIND_REQUEST) {
      *flags = h.flags;
      *word1 = h.word1;
      *word2 = h.word2;
      *body = buf.detach();
      return TQ_S_OK;
    }
    st = Route(h, std::move(buf));
    if (st != TQ_S_OK) return st;
  }
}

// ---------------------------------------------------------------------------
// Pending replies.

TQULONG TQConn::PendingCount() {
  TQLockGuard g(pending_mutex_);
  return pending_.getCount();
}

TQULONG TQConn::NextQueueKey() {
  TQ_ASSERT(tqmutex_held(pending_mutex_));
  for (;;) {
    TQULONG key = next_queue_key_;
    next_queue_key_ += 2;
    if (next_queue_key_ == 0) next_queue_key_ = 2;
    if (pending_.lookup(TQHashNumKey(key)) == nullptr) return key;
  }
}

TQSTATUS TQConn::Route(const FrameHeader& h, TQComPtr<ITQBuffer> body) {
  const TQULONG kind = h.flags & TQCONN_KIND_MASK;
  CallbackRecord* rec = nullptr;
  TQMessageQueue* ended = nullptr;
  {
    TQLockGuard g(pending_mutex_);
    auto* q = static_cast<TQMessageQueue*>(pending_.lookup(TQHashNumKey(h.word2)));
    if (q == nullptr) return TQ_S_OK;
    if ((q->mode & TQCONN_WAIT) != 0) {
      auto* n = new (std::nothrow) ReplyNode;
      if (n == nullptr) return TQ_E_OUTOFMEMORY;
      n->flags = h.flags;
      n->word1 = h.word1;
      n->length = h.length;
      n->body = std::move(body);
      q->Deliver(n);
      return TQ_S_OK;
    }
    if ((q->mode & 0x2) != 0) {
      rec = new (std::nothrow) CallbackRecord;
      if (rec != nullptr) {
        rec->callback = q->callback;
        rec->body = body;
        rec->received = std::move(body);
        rec->word1 = h.word1;
        rec->flags = h.flags;
        rec->word2 = h.word2;
        rec->userData = q->userData;
      }
      if (kind != TQCONN_KIND_REPLY_PART)
        ended = static_cast<TQMessageQueue*>(pending_.remove(TQHashNumKey(h.word2)));
    } else {
      ended = static_cast<TQMessageQueue*>(pending_.remove(TQHashNumKey(h.word2)));
    }
  }
  delete ended;
  if (rec == nullptr) return TQ_S_OK;
  if (callback_ == nullptr || !callback_->Append(rec)) delete rec;
  return TQ_S_OK;
}

TQSTATUS TQConn::SendBufferWithEvent(TQULONG flags, TQULONG word1, TQULONG, TQULONG, ITQBuffer* body,
                                     ITQEvent** event) {
  if (socket_.load() < 0 || !mgr_) return TQ_E_CONN_CLOSED;
  TQComPtr<ITQEventMgr> em(mgr_->AcquireEventMgr());
  if (!em) return TQ_E_CONN_CLOSED;
  if ((flags & TQCONN_KIND_MASK) != TQCONN_KIND_REQUEST || event == nullptr || body == nullptr) {
    return TQ_E_INVALIDARG;
  }
  *event = nullptr;
  TQComPtr<ITQEvent> ev;
  TQSTATUS st = em->CreateEvent(ev.put());
  em.reset();
  if (st != TQ_S_OK || !ev) {
    ev.reset();
    mgr_->Log(TQ_E_CONN_NOEVENT, TQEVENT_ERROR);
    return TQ_E_CONN_NOEVENT;
  }
  TQULONG key;
  {
    TQLockGuard g(pending_mutex_);
    key = NextQueueKey();
    std::unique_ptr<TQMessageQueue> q(new (std::nothrow) TQMessageQueue(key, TQCONN_WAIT));
    if (!q) return TQ_E_OUTOFMEMORY;
    st = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
      queue_keys_[ev.get()] = key;
      return TQ_S_OK;
    });
    if (st != TQ_S_OK) return st;
    q->event = ev;
    pending_.insert(q.release());
  }
  *event = ev.detach();
  return SendBuffer(flags, word1, key, body, 0);
}

TQSTATUS TQConn::SendBufferRequest(TQULONG word1, ITQBuffer* body, ITQEvent** event) {
  return SendBufferWithEvent(TQCONN_KIND_REQUEST, word1, 0, 0, body, event);
}

TQSTATUS TQConn::SendBufferRequestCallback(TQULONG word1, ITQBuffer* body, ITQConnCallback* callback,
                                           std::uintptr_t userData) {
  if (callback == nullptr || body == nullptr) return TQ_E_INVALIDARG;
  if (socket_.load() < 0 || !mgr_) return TQ_E_CONN_CLOSED;
  if (callback_ == nullptr || !callback_->Serving()) return TQ_E_CONN_NOCALLBACK;
  TQULONG id;
  {
    TQLockGuard hold(sequence_lock_);
    if ((sequence_ & 1) != 0) {
      id = sequence_;
      sequence_ += 1;
    } else {
      id = sequence_ + 1;
      sequence_ += 2;
    }
  }
  auto* q = new (std::nothrow) TQMessageQueue(id, 0x2);
  if (q == nullptr) return TQ_E_OUTOFMEMORY;
  q->callback = TQComPtr<ITQConnCallback>::share(callback);
  q->userData = userData;
  TQMessageQueue* displaced;
  {
    TQLockGuard g(pending_mutex_);
    displaced = static_cast<TQMessageQueue*>(pending_.insert(q));
  }
  delete displaced;
  return SendBuffer(TQCONN_KIND_REQUEST, word1, id, body, 0);
}

TQSTATUS TQConn::GetNextBuffer(ITQEvent* event, TQULONG mode, ITQBuffer** body, TQULONG* word1) {
  if (!mgr_) return TQ_E_CONN_CLOSED;
  if (event == nullptr) {
    mgr_->Log(TQ_E_CONN_NULLEVENT, TQEVENT_WARNING);
    return TQ_E_INVALIDARG;
  }
  if (body == nullptr) {
    mgr_->Log(TQ_E_CONN_NULLBODY, TQEVENT_WARNING);
    return TQ_E_INVALIDARG;
  }
  if (word1 == nullptr) {
    mgr_->Log(TQ_E_CONN_NULLWORD, TQEVENT_WARNING);
    return TQ_E_INVALIDARG;
  }
  *body = nullptr;
  const char* where = "GetNextBuffer 1";
  TQSTATUS waited = TQ_S_OK;
  for (;;) {
    ReplyNode* n = nullptr;
    TQULONG key = 0;
    {
      TQLockGuard g(pending_mutex_);
      auto k = queue_keys_.find(event);
      auto* q = k == queue_keys_.end() ? nullptr
                                       : static_cast<TQMessageQueue*>(pending_.lookup(TQHashNumKey(k->second)));
      if ((q == nullptr || q->head == nullptr) && socket_.load() < 0) {
        // Closed: what was queued before the close can still be taken.
        return TQ_E_CONN_CLOSED;
      }
      if (q == nullptr) {
        mgr_->Log(TQ_E_CONN_NOENTRY, TQEVENT_WARNING, where);
      } else if ((q->mode & TQCONN_WAIT) == 0) {
        mgr_->Log(TQ_E_CONN_NOTQUEUE, TQEVENT_WARNING);
        return TQ_E_CONN_NOTQUEUE;
      } else if (q->head != nullptr) {
        n = q->head;
        q->head = n->next;
        if (q->head == nullptr) q->tail = nullptr;
        key = k->second;
      }
      if (q == nullptr && (mode & TQCONN_WAIT) != 0) {
        // Nothing will ever be queued for an unknown event.
        return TQ_E_CONN_NOENTRY;
      }
    }
    if (n == nullptr) {
      if ((mode & TQCONN_NOWAIT) != 0) return TQ_S_CONN_NOTHING;
      if ((mode & TQCONN_WAIT) == 0) return TQ_S_CONN_NOTHING;
      TQULONG fired = 0;
      waited = event->Get(mode, &fired);
      if (TQ_FAILED(waited)) {
        mgr_->Log(TQ_E_CONN_WAIT, TQEVENT_WARNING);
        return TQ_E_CONN_WAIT;
      }
      where = "GetNextBuffer 2";
      continue;
    }
    *body = n->body.detach();
    *word1 = n->word1;
    const TQULONG kind = n->flags & TQCONN_KIND_MASK;
    delete n;
    if (kind == TQCONN_KIND_REPLY_PART) return TQ_S_OK;
    if (kind == TQCONN_KIND_REPLY_CLOSE || kind == TQCONN_KIND_REPLY_FINAL) {
      TQMessageQueue* q;
      {
        TQLockGuard g(pending_mutex_);
        q = static_cast<TQMessageQueue*>(pending_.remove(TQHashNumKey(key)));
        queue_keys_.erase(event);
      }
      delete q;
      return TQ_S_CONN_ENDED;
    }
    LogConn(TQ_E_CONN_BADNODE, TQEVENT_WARNING);
    return TQ_E_CONN_BADNODE;
  }
}

TQSTATUS TQConn::CreateStream(TQULONG streamFlags, std::uintptr_t word2, ITQStream** stream) {
  if (stream == nullptr) return TQ_E_INVALIDARG;
  *stream = nullptr;
  if (socket_.load() < 0 || !mgr_) return TQ_E_CONN_CLOSED;
  const bool reads = (streamFlags & kStreamRead) != 0;
  const bool writes = (streamFlags & kStreamWrite) != 0;
  if (reads == writes) {
    mgr_->Log(TQ_E_CONN_STREAMFLAGS, TQEVENT_ERROR);
    return TQ_E_CONN_STREAMFLAGS;
  }
  // A read stream's word is its request's event; a write stream's the reply
  // word, which travels in 32 bits.
  ITQEvent* event = reads ? reinterpret_cast<ITQEvent*>(word2) : nullptr;
  auto* s = new (std::nothrow) TQConnStream(this, streamFlags, event, reads ? 0 : TQULONG(word2));
  if (s == nullptr) return TQ_E_OUTOFMEMORY;
  *stream = s;
  return TQ_S_OK;
}

}  // namespace tqconn
