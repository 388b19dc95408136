// One request frame sent, echoed by the peer connection's reader and read
// back, against a plain TCP echo (TCP_NODELAY) of the same header and body
// bytes on 127.0.0.1.  Queue-mode and enciphered round trips are reported
// too.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/conn/conn.h"
#include "mapcontext.h"
#include "tqcore.h"
#include "platform/engine/tqenginecrypt.h"

namespace {

struct World {
  MapContext* ctx = new MapContext;
  tqconn::TQConnMgr* mgr = nullptr;
  tqconn::TQConn* client = nullptr;
  tqconn::TQConn* server = nullptr;
  tqconn::TQConn* queueClient = nullptr;  // queue mode's pair
  tqconn::TQConn* queueServer = nullptr;
  int tcpClient = -1, tcpServer = -1;
};

void LoadModule(World& w, const char* lib, const GUID& clsid) {
  void* h = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  IClassFactory* cf = nullptr;
  ITQModule* m = nullptr;
  if (h == nullptr || TQLibraryCreateClassFactory(h, clsid, &cf) != TQ_S_OK ||
      cf->CreateInstance(nullptr, IID_ITQModule, reinterpret_cast<void**>(&m)) != TQ_S_OK) {
    std::fprintf(stderr, "cannot load %s\n", lib);
    std::abort();
  }
  cf->Release();
  m->Init(w.ctx->AsObject());
}

int Listen(TQUSHORT* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(fd, 4);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// A connection pair, made by the manager and accepted by a listener; the
// server's reader echoes every request: a request frame back as a request,
// a queue-mode request (word 2 set) as its final reply.
void MakePair(World& w, tqconn::TQConn** client, tqconn::TQConn** server) {
  TQUSHORT port = 0;
  close(Listen(&port));
  ITQConnAccept* acc = nullptr;
  w.mgr->MakeConnAccept(port, &acc);
  ITQConn* accepted = nullptr;
  std::thread t([&] { acc->Accept(&accepted); });
  ITQConn* made = nullptr;
  while (w.mgr->MakeConn(htonl(INADDR_LOOPBACK), port, &made, nullptr) != TQ_S_OK) usleep(1000);
  t.join();
  *client = static_cast<tqconn::TQConn*>(made);
  auto* echo = static_cast<tqconn::TQConn*>(accepted);
  *server = echo;
  std::thread([echo] {
    for (;;) {
      TQULONG f, a, b;
      ITQBuffer* body = nullptr;
      if (echo->RecvBuffer(&f, &a, &b, &body) != TQ_S_OK) return;
      if (b != 0 && (b & 1) == 0) {
        echo->SendBuffer(TQCONN_KIND_REPLY_FINAL, a, b, body, 0);
      } else {
        echo->SendBuffer(f, a, 0, body, 0);
      }
      body->Release();
    }
  }).detach();
}

World& Get() {
  static World* world = [] {
    auto* w = new World;
    LoadModule(*w, "libthreadmod.so", CLSID_TQModuleThread_Basic);
    LoadModule(*w, "libeventmod.so", CLSID_TQModuleEvent_Basic);
    // A key of the benchmark's own for the crypt service.
    char path[] = "/tmp/bench_conn_keyXXXXXX";
    int kfd = mkstemp(path);
    unsigned char key[32] = {1, 2, 3};
    if (write(kfd, key, sizeof key) != sizeof key) std::abort();
    close(kfd);
    ITQModuleCrypt* crypt = nullptr;
    TQEngineCryptCreate(path, &crypt);
    crypt->Init(w->ctx->AsObject());
    auto* mod = new tqconn::TQConnModule;
    mod->Init(w->ctx->AsObject());
    ITQConnMgr* m = nullptr;
    TQContextGet(w->ctx->AsObject(), "IID_ITQConnMgr", &m);
    w->mgr = static_cast<tqconn::TQConnMgr*>(m);
    w->mgr->disable_echo = 1;
    w->client = w->server = nullptr;
    MakePair(*w, &w->client, &w->server);
    // Queue mode has a pair of its own: its client's replies are taken by a
    // reader thread for as long as the process lives, which must never see
    // the other benchmarks' replies, whatever order they run in.
    MakePair(*w, &w->queueClient, &w->queueServer);
    std::thread([w] {
      for (;;) {
        TQULONG f, a, b;
        ITQBuffer* body = nullptr;
        if (w->queueClient->RecvBuffer(&f, &a, &b, &body) != TQ_S_OK) return;
        body->Release();
      }
    }).detach();
    // The plain TCP echo.
    TQUSHORT tport = 0;
    int lfd = Listen(&tport);
    std::thread([w, lfd] {
      int fd = accept(lfd, nullptr, nullptr);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::vector<char> buf(1 << 20);
      for (;;) {
        if (!ReadAll(fd, buf.data(), 16)) return;
        uint32_t len = ntohl(*reinterpret_cast<uint32_t*>(buf.data() + 12));
        if (!ReadAll(fd, buf.data() + 16, len)) return;
        struct iovec iov[2] = {{buf.data(), 16}, {buf.data() + 16, len}};
        if (writev(fd, iov, 2) < 0) return;
      }
    }).detach();
    w->tcpClient = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(tport);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(w->tcpClient, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    int one = 1;
    setsockopt(w->tcpClient, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return w;
  }();
  return *world;
}

void BM_ConnRoundTrip(benchmark::State& state) {
  World& w = Get();
  std::string body(size_t(state.range(0)), 'x');
  for (auto _ : state) {
    w.client->Send(TQCONN_KIND_REQUEST, 1, 0, reinterpret_cast<unsigned char*>(body.data()), TQULONG(body.size()), 0);
    TQULONG f, a, b;
    ITQBuffer* got = nullptr;
    if (w.client->RecvBuffer(&f, &a, &b, &got) != TQ_S_OK) state.SkipWithError("receive failed");
    benchmark::DoNotOptimize(got->GetAddress());
    got->Release();
  }
  state.SetBytesProcessed(state.iterations() * int64_t(body.size()) * 2);
}

void BM_TcpEchoRoundTrip(benchmark::State& state) {
  World& w = Get();
  std::string body(size_t(state.range(0)), 'x');
  std::vector<char> in(16 + body.size());
  for (auto _ : state) {
    unsigned char header[16];
    tqconn::EncodeHeader(tqconn::FrameHeader{TQCONN_KIND_REQUEST, 1, 0, TQULONG(body.size())}, header);
    struct iovec iov[2] = {{header, 16}, {body.data(), body.size()}};
    if (writev(w.tcpClient, iov, 2) < 0) state.SkipWithError("write failed");
    if (!ReadAll(w.tcpClient, in.data(), in.size())) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(in.data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(body.size()) * 2);
}

void BM_ConnEncipheredRoundTrip(benchmark::State& state) {
  World& w = Get();
  std::string body(size_t(state.range(0)), 'x');
  for (auto _ : state) {
    w.client->Send(TQCONN_KIND_REQUEST | TQCONN_FLAG_ENCIPHERED, 1, 0, reinterpret_cast<unsigned char*>(body.data()),
                   TQULONG(body.size()), 0);
    TQULONG f, a, b;
    ITQBuffer* got = nullptr;
    if (w.client->RecvBuffer(&f, &a, &b, &got) != TQ_S_OK) state.SkipWithError("receive failed");
    got->Release();
  }
  state.SetBytesProcessed(state.iterations() * int64_t(body.size()) * 2);
}

void BM_ConnQueueModeRoundTrip(benchmark::State& state) {
  World& w = Get();
  std::string text(size_t(state.range(0)), 'x');
  ITQBuffer* body = TQCreateBuffer();
  body->Alloc(TQULONG(text.size()));
  for (auto _ : state) {
    ITQEvent* ev = nullptr;
    if (w.queueClient->SendBufferRequest(1, body, &ev) != TQ_S_OK) state.SkipWithError("send failed");
    ITQBuffer* got = nullptr;
    TQULONG w1 = 0;
    if (w.queueClient->GetNextBuffer(ev, TQCONN_WAIT, &got, &w1) != TQ_S_CONN_ENDED) state.SkipWithError("no reply");
    if (got) got->Release();
    ev->Release();
  }
  body->Release();
  state.SetBytesProcessed(state.iterations() * int64_t(text.size()) * 2);
}

BENCHMARK(BM_TcpEchoRoundTrip)->Arg(64)->Arg(16384)->UseRealTime();
BENCHMARK(BM_ConnRoundTrip)->Arg(64)->Arg(16384)->UseRealTime();
BENCHMARK(BM_ConnEncipheredRoundTrip)->Arg(64)->Arg(16384)->UseRealTime();
BENCHMARK(BM_ConnQueueModeRoundTrip)->Arg(64)->Arg(16384)->UseRealTime();

}  // namespace
