// Bytes from a peer: written into one end of a socket pair and read by a
// connection with a queue-mode request (key 2) and a callback request (id 1)
// pending.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "core/conn/conn.h"

namespace {

class NullEvent : public TQObjectImpl<TQQI_ALT, ITQEvent> {
 public:
  TQSTATUS Set() override { return TQ_S_OK; }
  TQSTATUS Get(TQULONG, TQULONG* r) override {
    if (r) *r = 1;
    return TQ_S_OK;
  }
  TQSTATUS GetMask(TQULONG* m) override {
    if (m) *m = 1;
    return TQ_S_OK;
  }
};

// Events that never fire: the callback thread waits until its stop flag.
class Events : public TQObjectImpl<TQQI_ALT, ITQEventMgr> {
 public:
  TQSTATUS CreateEvent(ITQEvent** out) override {
    *out = new NullEvent;
    return TQ_S_OK;
  }
  TQSTATUS CreateTimer(TQULONG, TQULONG, ITQEventTimerCallback*, ITQEvent**) override { return TQ_E_FAIL; }
  TQSTATUS GetEvent(TQULONG, TQULONG, TQULONG* fired) override {
    *fired = 0;
    return TQ_E_FAIL;  // the thread ends at once
  }
  TQSTATUS SetEvent(ITQThread*, TQULONG) override { return TQ_S_OK; }
  TQSTATUS ClearEvents(ITQThread*) override { return TQ_S_OK; }
  TQSTATUS CreateAlarm(TQULONG, TQULONG, ITQEventTimerCallback*, ITQObject**) override { return TQ_E_FAIL; }
};

class Sink : public TQObjectImpl<TQQI_ALT, ITQConnCallback> {
 public:
  TQSTATUS OnReplyBuffer(ITQBuffer*, TQULONG, TQULONG, TQULONG, std::uintptr_t) override { return TQ_S_OK; }
  TQSTATUS OnConnClose(std::uintptr_t) override { return TQ_S_OK; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 16) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  auto* mgr = new tqconn::TQConnMgr(nullptr);
  auto* events = new Events;
  mgr->SetEventMgr(events->AsObject());
  events->Release();
  auto* conn = new tqconn::TQConn(mgr, sv[0], 0x0100007F, 0);
  ITQBuffer* req = TQCreateBuffer();
  ITQEvent* ev = nullptr;
  (void)conn->SendBufferRequest(0, req, &ev);  // queue mode, key 2
  auto* sink = new Sink;
  (void)conn->SendBufferRequestCallback(0, req, sink, 0);  // no thread: refused
  req->Release();
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = send(sv[1], data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += std::size_t(n);
    }
    shutdown(sv[1], SHUT_WR);
  });
  for (int i = 0; i < 256; ++i) {
    TQULONG f, a, b;
    ITQBuffer* body = nullptr;
    TQSTATUS st = conn->RecvBuffer(&f, &a, &b, &body);
    if (body != nullptr) body->Release();
    if (st == TQ_E_CONN_RECV || st == TQ_E_CONN_CLOSED) break;
  }
  writer.join();
  if (ev != nullptr) {
    for (int i = 0; i < 512; ++i) {
      ITQBuffer* body = nullptr;
      TQULONG w1 = 0;
      TQSTATUS st = conn->GetNextBuffer(ev, TQCONN_NOWAIT, &body, &w1);
      if (body != nullptr) body->Release();
      if (st != TQ_S_OK) break;
    }
    ev->Release();
  }
  conn->Close();
  conn->Release();
  sink->Release();
  close(sv[1]);
  mgr->Release();
  return 0;
}
