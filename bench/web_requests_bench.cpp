// Web requests per second over HTTP with keep-alive libcurl clients (1 and
// 8 at once), in one run:
//   Front: GET of a 2 KB page from the Result component AppResult (its text
//          comes in the query) through tqwebfront: the front builds the
//          request body, sends the request frame to the engine over a kept
//          connection, the engine (tqhost: connection module, web connector,
//          request manager, binder) runs the component, the reply frames come
//          back and become the answer; the request's log record goes to the
//          front's log sender, which writes the records of each few
//          milliseconds to the engine's HTTP log in one send.
//   Floor: the same GET to a libmicrohttpd server in this process with the
//          front's settings (thread per connection), answering the same page
//          and Content-Type from memory.
//   TwoProcessFloor: the same GET to the same daemon with the same settings
//          in a process of its own, which forwards each request (its path
//          and text) as one length-prefixed frame over a kept loopback
//          connection (one per daemon thread) to a separate backend process
//          (a thread per connection) that answers with the page's text from
//          the query as one frame; the daemon answers with it.
// Front and TwoProcessFloor also report the CPU time per request of their
// two processes (front and engine; daemon and backend), read from /proc
// before and after the timed loop, so the figure does not depend on how
// busy the machine is; with one client, the median and 99th-percentile
// latency of a request.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "programs/webfront/webfront.h"
#include "web_requests_mhd.h"

namespace {

const std::string& Page() {
  static const std::string page = [] {
    std::string p;
    for (int i = 0; p.size() < 2048; ++i) p += "row" + std::to_string(i) + "-";
    p.resize(2048);
    return p;
  }();
  return page;
}

std::string Target() { return "/app/AppResult?body=" + Page(); }

std::uint16_t g_front = 0, g_floor = 0, g_twoFloor = 0;
bool g_ok = false;
std::vector<pid_t> g_frontPids, g_twoFloorPids;  // the processes whose CPU counts

// ---------------------------------------------------------- two-process floor

bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= std::size_t(w);
  }
  return true;
}
bool ReadAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}
// One frame: a 4-byte big-endian length, then the bytes.
bool SendFrame(int fd, const std::string& body) {
  std::string f(4 + body.size(), '\0');
  const std::uint32_t n = htonl(std::uint32_t(body.size()));
  std::memcpy(f.data(), &n, 4);
  std::memcpy(f.data() + 4, body.data(), body.size());
  return WriteAll(fd, f.data(), f.size());
}
bool ReadFrame(int fd, std::string* body) {
  std::uint32_t n = 0;
  if (!ReadAll(fd, reinterpret_cast<char*>(&n), 4)) return false;
  n = ntohl(n);
  if (n > (1u << 20)) return false;
  body->resize(n);
  return n == 0 || ReadAll(fd, body->data(), n);
}

int Listen(std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  *port = ntohs(a.sin_port);
  return fd;
}

// The backend: a thread per connection answers each frame (a path and its
// query) with the text of the query's "body=".
[[noreturn]] void Backend(int listener) {
  for (;;) {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) continue;
    std::thread([c] {
      std::string req;
      while (ReadFrame(c, &req)) {
        const std::size_t at = req.find("body=");
        if (!SendFrame(c, at == std::string::npos ? std::string() : req.substr(at + 5))) break;
      }
      ::close(c);
    }).detach();
  }
}

std::uint16_t g_backend = 0;

// The daemon's kept connection to the backend, one per daemon thread.
int BackendConnection() {
  thread_local int fd = -1;
  if (fd >= 0) return fd;
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(g_backend);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

MHD_Result forward_handler(void*, MHD_Connection* c, const char* url, const char*, const char*, const char*,
                           std::size_t* size, void** con_cls) {
  if (*con_cls == nullptr) {
    *con_cls = c;
    return MHD_YES;
  }
  if (*size != 0) {
    *size = 0;
    return MHD_YES;
  }
  const char* body = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "body");
  std::string frame = url;
  frame += "?body=";
  if (body != nullptr) frame += body;
  const int fd = BackendConnection();
  std::string page;
  if (fd < 0 || !SendFrame(fd, frame) || !ReadFrame(fd, &page)) return MHD_NO;
  MHD_Response* r = MHD_create_response_from_buffer(page.size(), page.data(), MHD_RESPMEM_MUST_COPY);
  MHD_add_response_header(r, "Content-Type", "text/html");
  const MHD_Result q = MHD_queue_response(c, 200, r);
  MHD_destroy_response(r);
  return q;
}

// Starts the backend and the daemon, each a process of its own; the
// daemon's port, or 0.
std::uint16_t StartTwoProcessFloor() {
  std::uint16_t port = 0;
  const int listener = Listen(&port);
  if (listener < 0) return 0;
  const pid_t backend = ::fork();
  if (backend == 0) Backend(listener);
  ::close(listener);
  if (backend < 0) return 0;
  g_twoFloorPids.push_back(backend);
  g_backend = port;
  int ports[2];
  if (::pipe(ports) != 0) return 0;
  const pid_t daemon = ::fork();
  if (daemon == 0) {
    ::close(ports[0]);
    std::uint16_t bound = 0;
    MHD_Daemon* d = benchmhd::StartDaemon(htonl(INADDR_LOOPBACK), 0, reinterpret_cast<void*>(&forward_handler),
                                          nullptr, nullptr, nullptr, &bound);
    if (d == nullptr) bound = 0;
    (void)!::write(ports[1], &bound, sizeof bound);
    for (;;) ::pause();
  }
  ::close(ports[1]);
  if (daemon < 0) return 0;
  g_twoFloorPids.push_back(daemon);
  std::uint16_t bound = 0;
  if (::read(ports[0], &bound, sizeof bound) != sizeof bound) bound = 0;
  ::close(ports[0]);
  return bound;
}

void StopTwoProcessFloor() {
  for (pid_t p : g_twoFloorPids) {
    ::kill(p, SIGTERM);
    ::waitpid(p, nullptr, 0);
  }
}

// The CPU time (user and system, every thread) of the processes, in
// microseconds.
double CpuMicros(const std::vector<pid_t>& pids) {
  static const double tick = 1e6 / double(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (pid_t p : pids) {
    std::ifstream in("/proc/" + std::to_string(p) + "/stat");
    std::string line;
    std::getline(in, line);
    // Fields after the command's closing parenthesis: state is the 3rd
    // field, utime the 14th and stime the 15th.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 13; ++i) rest >> field;
    unsigned long long user = 0, sys = 0;
    rest >> user >> sys;
    total += double(user + sys) * tick;
  }
  return total;
}

std::size_t sink(char*, std::size_t size, std::size_t n, void* out) {
  *static_cast<std::size_t*>(out) += size * n;
  return size * n;
}

MHD_Result floor_handler(void*, MHD_Connection* c, const char*, const char*, const char*, const char*,
                         std::size_t* size, void** con_cls) {
  if (*con_cls == nullptr) {
    *con_cls = c;
    return MHD_YES;
  }
  if (*size != 0) {
    *size = 0;
    return MHD_YES;
  }
  MHD_Response* r =
      MHD_create_response_from_buffer(Page().size(), const_cast<char*>(Page().data()), MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(r, "Content-Type", "text/html");
  const MHD_Result q = MHD_queue_response(c, 200, r);
  MHD_destroy_response(r);
  return q;
}

void Run(benchmark::State& state, std::uint16_t port, const std::vector<pid_t>* pids = nullptr) {
  if (!g_ok || port == 0) {
    state.SkipWithError("the engine and the front did not start");
    return;
  }
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + Target();
  std::size_t bytes = 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &sink);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
  const bool latencies = state.threads() == 1;
  std::vector<double> took;
  const bool counts = pids != nullptr && state.thread_index() == 0;
  const double cpuBefore = counts ? CpuMicros(*pids) : 0;
  for (auto _ : state) {
    bytes = 0;
    long status = 0;
    const auto t0 = std::chrono::steady_clock::now();
    if (curl_easy_perform(curl) != CURLE_OK ||
        (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status), status != 200) || bytes != Page().size()) {
      state.SkipWithError("a request failed");
      break;
    }
    if (latencies)
      took.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  curl_easy_cleanup(curl);
  state.SetItemsProcessed(state.iterations());
  // Every thread ran as many requests as this one.
  if (counts && state.iterations() > 0) {
    const double requests = double(state.iterations()) * state.threads();
    state.counters["cpu_us_per_request"] = (CpuMicros(*pids) - cpuBefore) / requests;
  }
  if (latencies && !took.empty()) {
    std::sort(took.begin(), took.end());
    state.counters["latency_median_us"] = took[took.size() / 2];
    state.counters["latency_p99_us"] = took[std::min(took.size() - 1, took.size() * 99 / 100)];
  }
}

void BM_Front(benchmark::State& state) { Run(state, g_front, &g_frontPids); }
void BM_Floor(benchmark::State& state) { Run(state, g_floor); }
void BM_TwoProcessFloor(benchmark::State& state) { Run(state, g_twoFloor, &g_twoFloorPids); }
BENCHMARK(BM_Front)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Floor)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3);
BENCHMARK(BM_TwoProcessFloor)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  // The floor's processes are forked before this one starts any thread.
  g_twoFloor = StartTwoProcessFloor();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string dir = TQ_BENCH_WEB_DIR;
  const std::string start = std::string("'") + TQ_BENCH_WEB_START + "' '" + dir + "' '" + TQ_BENCH_LIBDIR + "' '" +
                            TQ_BENCH_ODB + "' '" + TQ_BENCH_TQHOST + "' '" + TQ_BENCH_TQWEBFRONT + "' '" +
                            TQ_BENCH_CMAKE + "' '" + TQ_BENCH_REGDAT + "'";
  if (std::system(start.c_str()) == 0) {
    std::map<std::string, std::string> env;
    std::ifstream in(dir + "/web.env");
    for (std::string line; std::getline(in, line);) {
      const std::size_t eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    g_front = std::uint16_t(std::atoi(env["FRONT_PORT"].c_str()));
    for (const char* name : {"/host.pid", "/front.pid"}) {
      std::ifstream pid(dir + name);
      pid_t p = 0;
      if (pid >> p) g_frontPids.push_back(p);
    }
  }
  std::uint16_t bound = 0;
  MHD_Daemon* floor = benchmhd::StartDaemon(htonl(INADDR_LOOPBACK), 0, reinterpret_cast<void*>(&floor_handler),
                                            nullptr, nullptr, nullptr, &bound);
  g_floor = bound;
  g_ok = g_front != 0 && floor != nullptr && g_frontPids.size() == 2;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (floor != nullptr) MHD_stop_daemon(floor);
  StopTwoProcessFloor();
  const int stopped = std::system((std::string("'") + TQ_BENCH_WEB_STOP + "' '" + dir + "'").c_str());
  curl_global_cleanup();
  return g_ok && stopped == 0 ? 0 : 1;
}
