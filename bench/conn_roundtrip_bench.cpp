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
#include "programs/engine/tqenginecrypt.h"

namespace {

// Everything the benchmarks share; it lives as long as the process (never
// destroyed), with the modules, acceptors and connections it holds.
struct World {
  TQComPtr<MapContext> ctx{new MapContext};
  std::vector<TQComPtr<IUnknown>> kept;  // modules and acceptors
  TQComPtr<tqconn::TQConnMgr> mgr;
  TQComPtr<tqconn::TQConn> client;
  TQComPtr<tqconn::TQConn> server;
  TQComPtr<tqconn::TQConn> queueClient;  // queue mode's pair
  TQComPtr<tqconn::TQConn> queueServer;
  int tcpClient = -1, tcpServer = -1;
};

void LoadModule(World& w, const char* lib, const GUID& clsid) {
  void* h = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  TQComPtr<IClassFactory> cf;
  TQComPtr<ITQModule> m;
  if (h == nullptr || TQLibraryCreateClassFactory(h, clsid, cf.put()) != TQ_S_OK ||
      cf->CreateInstance(nullptr, IID_ITQModule, m.put_void()) != TQ_S_OK) {
    std::fprintf(stderr, "cannot load %s\n", lib);
    std::abort();
  }
  m->Init(w.ctx->AsObject());
  w.kept.emplace_back(m.detach());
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
void MakePair(World& w, TQComPtr<tqconn::TQConn>* client, TQComPtr<tqconn::TQConn>* server) {
  TQUSHORT port = 0;
  close(Listen(&port));
  TQComPtr<ITQConnAccept> acc;
  w.mgr->MakeConnAccept(port, acc.put());
  TQComPtr<ITQConn> accepted;
  std::thread t([&] { acc->Accept(accepted.put()); });
  TQComPtr<ITQConn> made;
  while (w.mgr->MakeConn(htonl(INADDR_LOOPBACK), port, made.put(), nullptr) != TQ_S_OK) usleep(1000);
  t.join();
  w.kept.emplace_back(acc.detach());
  client->reset(static_cast<tqconn::TQConn*>(made.detach()));
  server->reset(static_cast<tqconn::TQConn*>(accepted.detach()));
  tqconn::TQConn* echo = server->get();  // the world holds it for the process's life
  std::thread([echo] {
    for (;;) {
      TQULONG f, a, b;
      TQComPtr<ITQBuffer> body;
      if (echo->RecvBuffer(&f, &a, &b, body.put()) != TQ_S_OK) return;
      if (b != 0 && (b & 1) == 0) {
        echo->SendBuffer(TQCONN_KIND_REPLY_FINAL, a, b, body.get(), 0);
      } else {
        echo->SendBuffer(f, a, 0, body.get(), 0);
      }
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
    TQComPtr<ITQModuleCrypt> crypt;
    TQEngineCryptCreate(path, crypt.put());
    crypt->Init(w->ctx->AsObject());
    w->kept.emplace_back(crypt.detach());
    TQComPtr<tqconn::TQConnModule> mod(new tqconn::TQConnModule);
    mod->Init(w->ctx->AsObject());
    w->kept.emplace_back(static_cast<ITQObject*>(mod.detach()));
    TQComPtr<ITQConnMgr> m;
    TQContextGet(w->ctx->AsObject(), "IID_ITQConnMgr", m.put());
    w->mgr.reset(static_cast<tqconn::TQConnMgr*>(m.detach()));
    w->mgr->disable_echo = 1;
    MakePair(*w, &w->client, &w->server);
    // Queue mode has a pair of its own: its client's replies are taken by a
    // reader thread for as long as the process lives, which must never see
    // the other benchmarks' replies, whatever order they run in.
    MakePair(*w, &w->queueClient, &w->queueServer);
    std::thread([w] {
      for (;;) {
        TQULONG f, a, b;
        TQComPtr<ITQBuffer> body;
        if (w->queueClient->RecvBuffer(&f, &a, &b, body.put()) != TQ_S_OK) return;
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
    w.client->Send(TQCONN_KIND_REQUEST, 1, 0, reinterpret_cast<unsigned char*>(body.data()), TQULONG(body.size()),
                   0);
    TQULONG f, a, b;
    TQComPtr<ITQBuffer> got;
    if (w.client->RecvBuffer(&f, &a, &b, got.put()) != TQ_S_OK) state.SkipWithError("receive failed");
    benchmark::DoNotOptimize(got->GetAddress());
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
    w.client->Send(TQCONN_KIND_REQUEST | TQCONN_FLAG_ENCIPHERED, 1, 0,
                   reinterpret_cast<unsigned char*>(body.data()), TQULONG(body.size()), 0);
    TQULONG f, a, b;
    TQComPtr<ITQBuffer> got;
    if (w.client->RecvBuffer(&f, &a, &b, got.put()) != TQ_S_OK) state.SkipWithError("receive failed");
  }
  state.SetBytesProcessed(state.iterations() * int64_t(body.size()) * 2);
}

void BM_ConnQueueModeRoundTrip(benchmark::State& state) {
  World& w = Get();
  std::string text(size_t(state.range(0)), 'x');
  TQComPtr<ITQBuffer> body(TQCreateBuffer());
  body->Alloc(TQULONG(text.size()));
  for (auto _ : state) {
    TQComPtr<ITQEvent> ev;
    if (w.queueClient->SendBufferRequest(1, body.get(), ev.put()) != TQ_S_OK) state.SkipWithError("send failed");
    TQComPtr<ITQBuffer> got;
    TQULONG w1 = 0;
    if (w.queueClient->GetNextBuffer(ev.get(), TQCONN_WAIT, got.put(), &w1) != TQ_S_CONN_ENDED)
      state.SkipWithError("no reply");
  }
  body.reset();
  state.SetBytesProcessed(state.iterations() * int64_t(text.size()) * 2);
}

// Each case runs in short slices interleaved with the others' (scripts/
// bench.sh runs with random interleaving), and the table takes the median
// slice: a loopback round trip wakes a thread on each side, and where the
// kernel places them drifts with whatever else the machine does, so one
// long run per case measures that drift as much as the frames.
void Slices(benchmark::internal::Benchmark* b) {
  b->Arg(64)->Arg(16384)->UseRealTime()->Repetitions(20)->MinTime(0.05);
}

BENCHMARK(BM_TcpEchoRoundTrip)->Apply(Slices);
BENCHMARK(BM_ConnRoundTrip)->Apply(Slices);
BENCHMARK(BM_ConnEncipheredRoundTrip)->Apply(Slices);
BENCHMARK(BM_ConnQueueModeRoundTrip)->Apply(Slices);

}  // namespace
