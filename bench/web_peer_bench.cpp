// The example page against what a user would pick instead: nginx (the
// Debian nginx-light, 2 workers, kept upstream connections, access log on)
// in front of a FastCGI responder in C over libfcgi (web_peer_fcgi, 32
// threads) answering the very bytes of the example page, against the
// system's front (tqwebfront) and engine (tqhost) serving examples/hello
// (bench/web_peer_start.sh).  Checked at the start: the peer's page is
// byte for byte the system's.
//
// The same load on both: a keep-alive HTTP/1.1 client of this program with
// 1, 8 and 32 connections, each sending the next GET when the answer is in,
// for a fixed time; once with every process free to run anywhere and once
// with every server process and the client on one CPU.  Each run reports
//   requests_per_s       answered requests per second;
//   cpu_us_per_request   CPU time (user and system) of every server process
//                        and its children, from /proc/<pid>/stat, per request;
//   latency_p50_us, latency_p99_us  of the requests, as the client saw them.
// Besides: BM_EngineWrites, the frames (each one write of the engine) of the
// page's reply per request, read on a raw connection to the engine's web
// connector; BM_HttpLog, HTTP log records offered through a front's log
// sender to the engine at a rate above the front's peak (BM_FrontPeak: the
// most requests per second the front answered at 32 connections), with the
// records that did not reach the engine's table as "dropped".
//
// Options (environment): TQ_PEER_SECONDS  seconds of each load run (3).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "programs/webfront/webfront.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kTarget = "/app/AppLogic%20Hello?name=Ada&items=cells,tiles";

struct Side {
  std::uint16_t port = 0;
  std::vector<pid_t> roots;  // the server processes; their children count too
};
Side g_ours, g_peer;
std::uint16_t g_engine = 0;  // the engine's web connector
// The install root's key, as the front has it: the connector takes work
// only in frames enciphered under it.
std::unique_ptr<tqweb::Cipher> g_cipher;
std::string g_db;         // the engine's HTTP log table
std::string g_page;       // the page both sides answer
double g_front_peak = 0;  // requests per second of the front at 32 connections
std::string g_error;      // why the sides could not be compared

int Seconds() {
  const char* s = std::getenv("TQ_PEER_SECONDS");
  const int n = s != nullptr ? std::atoi(s) : 0;
  return n > 0 ? n : 3;
}

// ---------------------------------------------------------------- processes

// The processes under `roots` (the roots included), from the parents in
// /proc/<pid>/stat.
std::vector<pid_t> Tree(const std::vector<pid_t>& roots) {
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = pid_t(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(in, line);
      const std::size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      children[parent].push_back(pid);
    }
    closedir(d);
  }
  std::vector<pid_t> all;
  std::vector<pid_t> next(roots);
  std::set<pid_t> seen;
  while (!next.empty()) {
    const pid_t p = next.back();
    next.pop_back();
    if (!seen.insert(p).second) continue;
    all.push_back(p);
    for (pid_t c : children[p]) next.push_back(c);
  }
  return all;
}

// CPU time (user and system, every thread, and the waited-for children) of
// the processes under `roots`, in microseconds.
double CpuMicros(const std::vector<pid_t>& roots) {
  static const double tick = 1e6 / double(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (pid_t p : Tree(roots)) {
    std::ifstream in("/proc/" + std::to_string(p) + "/stat");
    std::string line;
    std::getline(in, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 13; ++i) rest >> field;  // up to majflt's neighbour
    unsigned long long user = 0, sys = 0;
    long long cuser = 0, csys = 0;
    rest >> user >> sys >> cuser >> csys;
    total += double(user + sys + static_cast<unsigned long long>(cuser + csys)) * tick;
  }
  return total;
}

// Every thread of the processes under `roots` on `mask`.
void Pin(const std::vector<pid_t>& roots, const cpu_set_t& mask) {
  for (pid_t p : Tree(roots)) {
    const std::string tasks = "/proc/" + std::to_string(p) + "/task";
    if (DIR* d = opendir(tasks.c_str())) {
      while (dirent* e = readdir(d)) {
        const pid_t tid = pid_t(std::atoi(e->d_name));
        if (tid > 0) (void)sched_setaffinity(tid, sizeof mask, &mask);
      }
      closedir(d);
    }
  }
}

cpu_set_t g_all;  // the CPUs this program may use
cpu_set_t OneCpu() {
  int last = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &g_all)) last = c;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(last, &one);
  return one;
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  setsid();
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int in = open("/dev/null", O_RDONLY);
  if (out >= 0) {
    dup2(out, 1);
    dup2(out, 2);
  }
  if (in >= 0) dup2(in, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

void Stop(pid_t pid, int sig) {
  if (pid <= 0) return;
  kill(pid, sig);
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

std::uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// ---------------------------------------------------------------- the client

int Connect(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

bool WaitListening(std::uint16_t port, pid_t pid) {
  for (int i = 0; i < 300; ++i) {
    const int fd = Connect(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
};

// A keep-alive connection that sends one GET and reads its whole answer
// (Content-Length framed) at a time.  A server that ends the connection
// after an answer ("Connection: close", as nginx does after its
// keepalive_requests) gets a new one for the next request, as load
// generators do; the new connection's cost is in that request's time.
class Client {
 public:
  explicit Client(std::uint16_t port)
      : port_(port), fd_(Connect(port)), request_("GET " + kTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") {}
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  bool Get(Answer* a) {
    if (fd_ < 0 && !Reopen()) return false;
    for (int attempt = 0;; ++attempt) {
      if (Send()) {
        std::size_t head_end = std::string::npos;
        bool read = true;
        while (read && (head_end = buffer_.find("\r\n\r\n")) == std::string::npos) read = Read();
        if (head_end != std::string::npos) return Rest(head_end, a);
        // Closed before a byte of the answer: the server had ended the
        // connection; the request goes once on a new one.
        if (!buffer_.empty()) return false;
      }
      if (attempt > 0 || !Reopen()) return false;
    }
  }

 private:
  bool Reopen() {
    if (fd_ >= 0) close(fd_);
    buffer_.clear();
    fd_ = Connect(port_);
    return fd_ >= 0;
  }
  bool Send() {
    for (std::size_t at = 0; at < request_.size();) {
      const ssize_t n = send(fd_, request_.data() + at, request_.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += std::size_t(n);
    }
    return true;
  }
  bool Rest(std::size_t head_end, Answer* a) {
    const std::string head = buffer_.substr(0, head_end);
    if (head.compare(0, 9, "HTTP/1.1 ") != 0) return false;
    a->status = std::atoi(head.c_str() + 9);
    long length = -1;
    bool closes = false;
    a->content_type.clear();
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
      const std::size_t next = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, (next == std::string::npos ? head.size() : next) - at - 2);
      if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) length = std::atol(line.c_str() + 15);
      if (strncasecmp(line.c_str(), "Connection:", 11) == 0 && strcasestr(line.c_str() + 11, "close") != nullptr)
        closes = true;
      if (strncasecmp(line.c_str(), "Content-Type:", 13) == 0) {
        std::size_t v = 13;
        while (v < line.size() && line[v] == ' ') ++v;
        a->content_type = line.substr(v);
      }
      at = next;
    }
    if (length < 0) return false;
    const std::size_t need = head_end + 4 + std::size_t(length);
    while (buffer_.size() < need) {
      if (!Read()) return false;
    }
    a->body.assign(buffer_, head_end + 4, std::size_t(length));
    buffer_.erase(0, need);
    if (closes) {
      close(fd_);
      fd_ = -1;
      buffer_.clear();
    }
    return true;
  }
  bool Read() {
    char chunk[16384];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, std::size_t(n));
    return true;
  }
  std::uint16_t port_;
  int fd_;
  std::string request_;
  std::string buffer_;
};

struct Load {
  double requests_per_s = 0, cpu_us_per_request = 0, p50_us = 0, p99_us = 0;
  long requests = 0;
  std::string error;
};

// `conns` clients for `seconds` against `side`; with `pinned`, the server
// processes and the clients on one CPU.
Load RunLoad(const Side& side, int conns, double seconds, bool pinned) {
  Load out;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < conns; ++i) {
    // One request first on each connection: the servers have made their
    // threads and connections for it before the run.  A server may still
    // count the connections of the run before (a limit per client
    // address) for a moment.
    bool ok = false;
    for (int attempt = 0; attempt < 100 && !ok; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto c = std::make_unique<Client>(side.port);
      Answer a;
      ok = c->Ok() && c->Get(&a) && a.status == 200 && a.body == g_page;
      if (ok) clients.push_back(std::move(c));
    }
    if (!ok) {
      out.error = "a first request failed";
      return out;
    }
  }
  const cpu_set_t one = OneCpu();
  if (pinned) Pin(side.roots, one);
  std::vector<std::vector<double>> took;
  took.resize(std::size_t(conns));
  std::atomic<int> failed{0};
  const double cpu0 = CpuMicros(side.roots);
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&, i] {
      if (pinned) (void)sched_setaffinity(0, sizeof one, &one);
      std::vector<double>& mine = took[std::size_t(i)];
      mine.reserve(200000);
      Answer a;
      for (;;) {
        const auto t0 = Clock::now();
        if (t0 >= until) break;
        if (!clients[std::size_t(i)]->Get(&a) || a.status != 200 || a.body.size() != g_page.size()) {
          ++failed;
          break;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu1 = CpuMicros(side.roots);
  if (pinned) Pin(side.roots, g_all);
  if (failed != 0) {
    out.error = "requests failed during the run";
    return out;
  }
  std::vector<double> all;
  for (auto& v : took) all.insert(all.end(), v.begin(), v.end());
  if (all.empty()) {
    out.error = "no request was answered";
    return out;
  }
  std::sort(all.begin(), all.end());
  out.requests = long(all.size());
  out.requests_per_s = double(all.size()) / elapsed;
  out.cpu_us_per_request = (cpu1 - cpu0) / double(all.size());
  out.p50_us = all[all.size() / 2];
  out.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return out;
}

void BM_Load(benchmark::State& state, const Side* side, int conns, bool pinned) {
  if (!g_error.empty()) {
    state.SkipWithError(g_error.c_str());
    return;
  }
  const double seconds = Seconds();
  Load load;
  for (auto _ : state) {
    load = RunLoad(*side, conns, seconds, pinned);
    state.SetIterationTime(seconds);
  }
  if (!load.error.empty()) {
    state.SkipWithError(load.error.c_str());
    return;
  }
  state.counters["requests_per_s"] = load.requests_per_s;
  state.counters["cpu_us_per_request"] = load.cpu_us_per_request;
  state.counters["latency_p50_us"] = load.p50_us;
  state.counters["latency_p99_us"] = load.p99_us;
  state.counters["requests"] = double(load.requests);
}

// ---------------------------------------------------------------- the engine's writes

void BM_EngineWrites(benchmark::State& state) {
  if (!g_error.empty()) {
    state.SkipWithError(g_error.c_str());
    return;
  }
  tqweb::Request request;
  request.method = "GET";
  request.uri = kTarget;
  request.headers = {{"Host", "127.0.0.1"}};
  std::string body, error;
  const int fd = Connect(g_engine);
  if (fd < 0 || !tqweb::BuildRequestBody(request, &body, &error)) {
    if (fd >= 0) close(fd);
    state.SkipWithError("no connection to the engine");
    return;
  }
  long frames = 0, requests = 0;
  std::uint32_t word2 = 0;
  tqweb::ReadBuffer buffer;
  bool bad = false;
  for (auto _ : state) {
    ++word2;
    // Enciphered as the front does it, a fresh block for every frame.
    std::string enciphered;
    const std::string* sent = &body;
    std::uint32_t flags = tqweb::kRequestFrame;
    if (g_cipher) {
      if (!g_cipher->Encipher(body, &enciphered)) {
        bad = true;
        break;
      }
      sent = &enciphered;
      flags |= tqweb::kEnciphered;
    }
    const std::string f = tqweb::EncodeHeader(flags, tqweb::kWebRequest, word2, std::uint32_t(sent->size())) +
                          *sent;
    if (send(fd, f.data(), f.size(), MSG_NOSIGNAL) != ssize_t(f.size())) {
      bad = true;
      break;
    }
    tqweb::ReplyReader reader(word2, g_cipher.get());
    tqweb::ReplyReader::Step step = tqweb::ReplyReader::kMore;
    while (step == tqweb::ReplyReader::kMore) {
      tqweb::Frame got;
      if (!tqweb::ReadFrame(fd, &buffer, &got, 30)) {
        step = tqweb::ReplyReader::kBad;
        break;
      }
      ++frames;
      step = reader.Take(got);
    }
    if (step != tqweb::ReplyReader::kDone || reader.Finish().body != g_page) {
      bad = true;
      break;
    }
    ++requests;
  }
  close(fd);
  if (bad || requests == 0) {
    state.SkipWithError("the engine's reply was not the page");
    return;
  }
  state.counters["writes_per_request"] = double(frames) / double(requests);
}

// ---------------------------------------------------------------- the HTTP log

long Rows(const std::string& prefix) {
  sqlite3* db = nullptr;
  long n = -1;
  if (sqlite3_open_v2(g_db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM hits WHERE substr(path, 1, ?1) = ?2", -1, &st, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_int(st, 1, int(prefix.size()));
      sqlite3_bind_text(st, 2, prefix.c_str(), int(prefix.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

void BM_FrontPeak(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(1);
  if (g_front_peak <= 0) {
    state.SkipWithError("the front's peak was not measured");
    return;
  }
  state.counters["requests_per_s"] = g_front_peak;
}

// Records offered through a log sender (the front's, with its limit) to the
// engine at 1.25 times the front's peak for the run's time; the rate is the
// offered one when every record reached the table.
void BM_HttpLog(benchmark::State& state) {
  if (!g_error.empty() || g_front_peak <= 0) {
    state.SkipWithError(g_error.empty() ? "the front's peak was not measured" : g_error.c_str());
    return;
  }
  static int round = 0;
  const std::string prefix = "/logbench-" + std::to_string(getpid()) + "-" + std::to_string(++round) + "/";
  const double rate = std::max(1.25 * g_front_peak, 2000.0);
  const double seconds = Seconds();
  long offered = 0;
  double elapsed = 0;
  for (auto _ : state) {
    tqweb::LogSender sender(htonl(INADDR_LOOPBACK), g_engine, g_cipher.get());
    const auto start = Clock::now();
    for (;;) {
      const double t = std::chrono::duration<double>(Clock::now() - start).count();
      if (t >= seconds) break;
      const long due = long(rate * t);
      for (; offered < due; ++offered) {
        sender.Add(tqweb::LogRecord("GET", prefix + std::to_string(offered), 200, g_page.size(), 1));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    sender.Stop();
    state.SetIterationTime(elapsed);
  }
  // The engine writes a batch that never fills at its interval (1 s here).
  long rows = 0;
  for (int i = 0; i < 300; ++i) {
    rows = Rows(prefix);
    if (rows >= offered) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  state.counters["requests_per_s"] = double(offered) / elapsed;
  state.counters["offered"] = double(offered);
  state.counters["dropped"] = double(offered - std::max(rows, 0L));
}

// ---------------------------------------------------------------- the peer

pid_t g_fcgi = -1, g_nginx = -1;

std::string NginxConf(const std::string& dir, std::uint16_t port, std::uint16_t fcgi) {
  std::string c;
  c += "worker_processes 2;\ndaemon off;\nmaster_process on;\n";
  c += "pid " + dir + "/nginx.pid;\nerror_log " + dir + "/nginx-error.log warn;\n";
  c += "events { worker_connections 1024; }\n";
  c += "http {\n";
  c += "  access_log " + dir + "/access.log;\n";
  for (const char* t : {"client_body", "fastcgi", "proxy", "uwsgi", "scgi"}) {
    c += std::string("  ") + t + "_temp_path " + dir + "/tmp/" + t + ";\n";
  }
  c += "  upstream app {\n    server 127.0.0.1:" + std::to_string(fcgi) + ";\n    keepalive 8;\n  }\n";
  c += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n";
  c += "    location / {\n      include /etc/nginx/fastcgi_params;\n      fastcgi_pass app;\n";
  c += "      fastcgi_keep_conn on;\n    }\n  }\n}\n";
  return c;
}

// Starts the responder with the page's bytes and nginx before it; "" or why not.
std::string StartPeer(const std::string& dir, const std::string& contentType) {
  mkdir(dir.c_str(), 0755);
  mkdir((dir + "/tmp").c_str(), 0755);
  std::ofstream(dir + "/page.html", std::ios::binary) << g_page;
  const std::uint16_t fcgi = FreePort();
  g_fcgi = Spawn({TQ_PEER_FCGI, "127.0.0.1:" + std::to_string(fcgi), dir + "/page.html", contentType, "32"},
                 dir + "/fcgi.log");
  if (!WaitListening(fcgi, g_fcgi)) return "the FastCGI responder did not start (" + dir + "/fcgi.log)";
  g_peer.port = FreePort();
  std::ofstream(dir + "/nginx.conf") << NginxConf(dir, g_peer.port, fcgi);
  g_nginx = Spawn({TQ_PEER_NGINX, "-p", dir + "/", "-e", dir + "/nginx-error.log", "-c", dir + "/nginx.conf"},
                  dir + "/nginx.log");
  if (!WaitListening(g_peer.port, g_nginx)) return "nginx did not start (" + dir + "/nginx-error.log)";
  g_peer.roots = {g_nginx, g_fcgi};
  return "";
}

std::map<std::string, std::string> ReadEnv(const std::string& path) {
  std::map<std::string, std::string> env;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

void Register() {
  for (const bool pinned : {false, true}) {
    for (const int conns : {1, 8, 32}) {
      const std::string suffix = "/conns:" + std::to_string(conns) + (pinned ? "/one_cpu" : "/free");
      benchmark::RegisterBenchmark(("BM_Ours" + suffix).c_str(), BM_Load, &g_ours, conns, pinned)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("BM_Peer" + suffix).c_str(), BM_Load, &g_peer, conns, pinned)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("BM_EngineWrites", BM_EngineWrites)->Iterations(200);
  benchmark::RegisterBenchmark("BM_FrontPeak", BM_FrontPeak)->Iterations(1)->UseManualTime();
  benchmark::RegisterBenchmark("BM_HttpLog", BM_HttpLog)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  sched_getaffinity(0, sizeof g_all, &g_all);
  const std::string dir = TQ_PEER_DIR;
  mkdir(dir.c_str(), 0755);
  const std::string start = std::string("'") + TQ_PEER_START + "' '" + dir + "/ours' '" + TQ_PEER_ROOT + "' '" +
                            TQ_PEER_BIN + "'";
  if (std::system(start.c_str()) != 0) {
    g_error = "the engine and the front did not start";
  } else {
    auto env = ReadEnv(dir + "/ours/peer.env");
    g_ours.port = std::uint16_t(std::atoi(env["FRONT_PORT"].c_str()));
    g_engine = std::uint16_t(std::atoi(env["ENGINE_WEB_PORT"].c_str()));
    g_ours.roots = {pid_t(std::atoi(env["HOST_PID"].c_str())), pid_t(std::atoi(env["FRONT_PID"].c_str()))};
    g_db = env["DB"];
    std::string why;
    g_cipher = tqweb::Cipher::Open(dir + "/ours/root/registry/conn.key", &why);
    if (!g_cipher) g_error = "the install root's key: " + why;
    // The system's page, once: the peer answers its bytes.
    Answer a;
    if (!Client(g_ours.port).Get(&a) || a.status != 200 || a.body.empty()) {
      g_error = "the front did not answer the example page";
    } else {
      g_page = a.body;
      g_error = StartPeer(dir + "/peer", a.content_type);
      Answer p;
      if (g_error.empty() && (!Client(g_peer.port).Get(&p) || p.status != 200)) {
        g_error = "nginx did not answer the page";
      }
      if (g_error.empty() && (p.body != g_page || p.content_type != a.content_type)) {
        g_error = "the peer's page differs from the system's";
        std::fprintf(stderr, "system (%s):\n%s\npeer (%s):\n%s\n", a.content_type.c_str(), g_page.c_str(),
                     p.content_type.c_str(), p.body.c_str());
      }
      if (g_error.empty()) {
        std::printf("bench_web_peer: the peer answers the system's page byte for byte (%zu bytes, %s)\n",
                    g_page.size(), a.content_type.c_str());
        g_front_peak = RunLoad(g_ours, 32, 1.5, false).requests_per_s;
      }
    }
  }
  if (!g_error.empty()) std::fprintf(stderr, "bench_web_peer: %s\n", g_error.c_str());
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Stop(g_nginx, SIGQUIT);
  Stop(g_fcgi, SIGTERM);
  const int stopped = std::system((std::string("'") + TQ_PEER_STOP + "' '" + dir + "/ours'").c_str());
  return g_error.empty() && stopped == 0 ? 0 : 1;
}
