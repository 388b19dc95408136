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
  TQComPtr<tqconn::TQConnMgr> mgr(new tqconn::TQConnMgr(nullptr));
  mgr->SetEventMgr(TQComPtr<Events>(new Events)->AsObject());
  TQComPtr<tqconn::TQConn> conn(new tqconn::TQConn(mgr.get(), sv[0], 0x0100007F, 0));
  TQComPtr<ITQBuffer> req(TQCreateBuffer());
  TQComPtr<ITQEvent> ev;
  (void)conn->SendBufferRequest(0, req.get(), ev.put());  // queue mode, key 2
  TQComPtr<Sink> sink(new Sink);
  (void)conn->SendBufferRequestCallback(0, req.get(), sink.get(), 0);  // no thread: refused
  req.reset();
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
    TQComPtr<ITQBuffer> body;
    TQSTATUS st = conn->RecvBuffer(&f, &a, &b, body.put());
    if (st == TQ_E_CONN_RECV || st == TQ_E_CONN_CLOSED) break;
  }
  writer.join();
  if (ev) {
    for (int i = 0; i < 512; ++i) {
      TQComPtr<ITQBuffer> body;
      TQULONG w1 = 0;
      TQSTATUS st = conn->GetNextBuffer(ev.get(), TQCONN_NOWAIT, body.put(), &w1);
      if (st != TQ_S_OK) break;
    }
    ev.reset();
  }
  conn->Close();
  // In this order: the connection before its sink, the manager last.
  conn.reset();
  sink.reset();
  close(sv[1]);
  mgr.reset();
  return 0;
}
