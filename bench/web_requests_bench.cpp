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
// The ratio of the two is the cost of the front and the engine over the HTTP
// server alone.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "webfront.h"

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

std::uint16_t g_front = 0, g_floor = 0;
bool g_ok = false;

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
  MHD_Response* r = MHD_create_response_from_buffer(Page().size(), const_cast<char*>(Page().data()),
                                                    MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(r, "Content-Type", "text/html");
  const MHD_Result q = MHD_queue_response(c, 200, r);
  MHD_destroy_response(r);
  return q;
}

void Run(benchmark::State& state, std::uint16_t port) {
  if (!g_ok) {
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
  for (auto _ : state) {
    bytes = 0;
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK ||
        (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status), status != 200) || bytes != Page().size()) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  curl_easy_cleanup(curl);
  state.SetItemsProcessed(state.iterations());
}

void BM_Front(benchmark::State& state) { Run(state, g_front); }
void BM_Floor(benchmark::State& state) { Run(state, g_floor); }
BENCHMARK(BM_Front)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Floor)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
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
  }
  std::uint16_t bound = 0;
  MHD_Daemon* floor = tqweb::StartDaemon(htonl(INADDR_LOOPBACK), 0, reinterpret_cast<void*>(&floor_handler), nullptr,
                                         nullptr, nullptr, &bound);
  g_floor = bound;
  g_ok = g_front != 0 && floor != nullptr;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (floor != nullptr) MHD_stop_daemon(floor);
  const int stopped = std::system((std::string("'") + TQ_BENCH_WEB_STOP + "' '" + dir + "'").c_str());
  curl_global_cleanup();
  return g_ok && stopped == 0 ? 0 : 1;
}
