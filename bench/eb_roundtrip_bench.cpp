// One stateful session-bean call from engine 1 (booted in this process) to
// engine 2 (tqhost in a process of its own), both on 127.0.0.1 on two ports:
// the request made and marshalled, both interceptor chains with the security
// interceptor on the test fakes, the frame sent over the kept connection,
// dispatch to the echoing bean, the reply back; a 256-byte argument and
// result.  The floor: a plain TCP echo (TCP_NODELAY, the server in another
// process) of the same request frame each way on 127.0.0.1.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "beanfakes.h"
#include "programs/engine/enginewire.h"
#include "tests/programs/engine/twoengines.h"
#include "tqsecurity.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Keeps the last request frame engine 1 sends to another engine.
class Tap : public TQObjectImpl<TQQI_STANDARD, ITQNewRequest> {
 public:
  explicit Tap(ITQNewRequest* inner) : inner_(TQComPtr<ITQNewRequest>::share(inner)) {}
  TQSTATUS NewRequest(const char* name, ITQObject* in, ITQObject* out, TQULONG host, TQULONG port,
                      TQULONG flags) override {
    if (keep) {
      TQComPtr<ITQValList> request;
      if (tqengine::wire::MakeRequest(name, flags, in, request.put()) == TQ_S_OK) {
        tqengine::wire::WriteFrame(request.get(), &frame);
      }
    }
    return inner_->NewRequest(name, in, out, host, port, flags);
  }
  TQSTATUS NewRequestAsync(const char* name, ITQObject* in, ITQObject* out, TQULONG host, TQULONG port,
                           TQULONG flags, ITQObject** order) override {
    return inner_->NewRequestAsync(name, in, out, host, port, flags, order);
  }
  bool keep = true;
  Bytes frame;

 private:
  TQComPtr<ITQNewRequest> inner_;
};

bool recv_all(int fd, unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}

bool send_all(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= std::size_t(w);
  }
  return true;
}

// The echo server's process: reads a u32 big-endian length and the bytes
// behind it, writes both back.
[[noreturn]] void EchoServer(int listener) {
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) _exit(0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<unsigned char> buf;
    for (;;) {
      unsigned char head[4];
      if (!recv_all(fd, head, 4)) break;
      const std::size_t n = (std::size_t(head[0]) << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
      buf.resize(4 + n);
      std::copy(head, head + 4, buf.begin());
      if (!recv_all(fd, buf.data() + 4, n) || !send_all(fd, buf.data(), buf.size())) break;
    }
    close(fd);
  }
}

struct World {
  twoengines::Layout layout;
  pid_t engine2 = -1;
  pid_t echo = -1;
  unsigned echo_port = 0;
  twoengines::Engine* engine1 = nullptr;
  Tap* tap = nullptr;
  // Held for the process's life, as the world itself.
  TQComPtr<ITQObjectFactory> payloads;
  TQComPtr<ITQFPStubMgr> stub;
  TQComPtr<ITQFPObjectRef> ref;
  tqtest::EngineRecorder rec{false};  // its lines are never read
  std::string error;
};

World* g_world = nullptr;

void Stop() {
  if (g_world == nullptr) return;
  if (g_world->echo > 0) {
    kill(g_world->echo, SIGKILL);
    waitpid(g_world->echo, nullptr, 0);
  }
  std::string ignored;
  if (g_world->engine2 > 0) twoengines::StopHost(g_world->layout, g_world->engine2, 2, 30, &ignored);
  if (!g_world->layout.dir.empty()) {
    std::string cmd = "rm -rf '" + g_world->layout.dir + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", g_world->layout.dir.c_str());
  }
}

std::string g_failure;  // what the last failed call gave

// One call; false when it did not come back with the argument echoed.
bool BeanCall(World& w, const std::string& argument) {
  TQComPtr<ITQFPRequest> request;
  if (w.ref->CreateRequest(twoengines::kMethod, request.put()) != TQ_S_OK) return false;
  TQComPtr<ITQObject> body;
  bool ok = request->GetPayloadObj(w.payloads.get(), body.put()) == TQ_S_OK;
  if (auto* p = tqtest::FakePayload::From(body.get())) p->bytes = argument;
  body.reset();
  TQComPtr<ITQFPReply> reply;
  const TQSTATUS sent = ok ? w.stub->SendReq(request.get(), reply.put()) : TQ_E_FAIL;
  ok = ok && sent == TQ_S_OK && reply;
  TQULONG mode = 99, exid = 0;
  if (ok) reply->GetExceptionMode(&mode);
  if (ok) reply->GetSystemExceptionId(&exid);
  // What went wrong is written down for a failed call only (a call that
  // succeeds builds no text, as the echo floor builds none).
  std::string remote;
  if (!ok) {
    TQComPtr<ITQFPReply> r2;
    TQSTATUS st = w.stub->SendRemoteReq(request.get(), r2.put());
    remote = "remote " + std::to_string(st) + " frame " + std::to_string(w.tap->frame.size()) + "; ";
  }
  TQComPtr<ITQObject> result;
  ok = ok && mode == 0 && reply->GetPayloadObj(w.payloads.get(), result.put()) == TQ_S_OK;
  auto* echoed = tqtest::FakePayload::From(result.get());
  ok = ok && echoed != nullptr && echoed->bytes.size() == argument.size();
  if (!ok) {
    g_failure = remote + "status " + std::to_string(sent) + ", mode " + std::to_string(mode) + ", exception " +
                std::to_string(exid);
  }
  return ok;
}

const std::string& Argument() {
  static const std::string argument(256, 'a');
  return argument;
}

// Runs f with the allowed caller on engine 1's principal stack.
template <class F>
void WithCaller(World& w, F f) {
  TQComPtr<ITQPrincipalMgr> principals(w.engine1->Get<ITQPrincipalMgr>("IID_ITQPrincipalMgr"));
  TQComPtr<ITQPrincipal> caller(tqtest::NewBeanPrincipal(&w.rec, twoengines::kAllowed));
  principals->SetPrincipal(caller.get());
  caller.reset();
  f();
  principals->SetPrincipal(nullptr);
}

World& Get() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_world = new World;  // lives until the process ends
    World& w = *g_world;
    // The echo server first, while this process has one thread.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
    socklen_t len = sizeof sa;
    if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      w.error = "echo server";
      return;
    }
    w.echo_port = ntohs(sa.sin_port);
    w.echo = fork();
    if (w.echo == 0) EchoServer(listener);
    close(listener);

    char tmpl[] = "/tmp/tqebrt.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      w.error = "no temporary root";
      return;
    }
    std::atexit(Stop);
    w.layout.dir = tmpl;
    w.layout.libdir = TQ_BENCH_LIBDIR;
    w.layout.odb = TQ_BENCH_ODB;
    w.layout.host2 = "127.0.0.1";
    w.layout.port1 = twoengines::FreePort("127.0.0.1");
    w.layout.port2 = twoengines::FreePort("127.0.0.1");
    w.layout.port3 = twoengines::FreePort("127.0.0.1");
    if (!twoengines::WriteRoot(w.layout, &w.error)) return;
    // The bean is deployed from a process of its own, as the tests' fixture
    // does: engine 1 is then the one context this process boots.
    pid_t deployer = fork();
    if (deployer == 0) {
      std::string error;
      const bool ok = twoengines::DeployBean(w.layout, &error);
      if (!ok) std::fprintf(stderr, "%s\n", error.c_str());
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    if (deployer < 0 || waitpid(deployer, &status, 0) != deployer || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      w.error = "the bean could not be deployed";
      return;
    }
    w.engine2 = twoengines::StartHost(w.layout, TQ_BENCH_TQHOST, 2, &w.error);
    if (w.engine2 < 0) return;
    w.engine1 = new twoengines::Engine(w.layout, "1");
    if (!w.engine1->Ok()) {
      w.error = w.engine1->Error();
      return;
    }
    TQComPtr<ITQNewRequest> own(w.engine1->Get<ITQNewRequest>("IID_ITQNewRequest"));
    w.tap = new Tap(own.get());
    own.reset();
    w.engine1->Context()->SetObject("IID_ITQNewRequest", 0, 0, 0, w.tap->AsObject(), nullptr, nullptr, 0);
    w.payloads.reset(tqtest::NewFakePayloadFactory(&w.rec));
    w.stub.reset(w.engine1->Get<ITQFPStubMgr>("IID_ITQFPStubMgr"));
    w.ref.reset(w.engine1->RefOn(twoengines::Ip(w.layout.host2), w.layout.port2, 1));
    if (!w.stub || !w.ref) {
      w.error = "no stub manager or reference";
      return;
    }
    // One call now, whichever benchmark runs first: it opens the kept
    // connection and leaves the frame the echo floor sends.
    WithCaller(w, [&w] {
      if (!BeanCall(w, Argument())) {
        w.error = "the call failed: " + g_failure + "\n" + twoengines::ReadFile(w.layout.dir + "/engine2.log");
      }
    });
    w.tap->keep = false;
  });
  return *g_world;
}

void BM_BeanCallToAnotherEngine(benchmark::State& state) {
  World& w = Get();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  WithCaller(w, [&] {
    for (auto _ : state) {
      if (!BeanCall(w, Argument())) {
        state.SkipWithError("the call failed");
        break;
      }
    }
  });
  state.counters["frame_bytes"] = double(w.tap->frame.size());
}
BENCHMARK(BM_BeanCallToAnotherEngine)->UseRealTime();

void BM_TcpEchoOfTheSameFrame(benchmark::State& state) {
  World& w = Get();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  const Bytes frame = w.tap->frame;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{AF_INET, htons(std::uint16_t(w.echo_port)), {htonl(INADDR_LOOPBACK)}, {}};
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    state.SkipWithError("no echo server");
    return;
  }
  Bytes back(frame.size());
  for (auto _ : state) {
    if (!send_all(fd, frame.data(), frame.size()) || !recv_all(fd, back.data(), back.size())) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  close(fd);
  state.counters["frame_bytes"] = double(frame.size());
}
BENCHMARK(BM_TcpEchoOfTheSameFrame)->UseRealTime();

}  // namespace
