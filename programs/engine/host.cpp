// tqhost: starts a context from an install root the way a server engine
// does, registers the engine's services in it, loads the modules its
// configuration names and runs until SIGINT or SIGTERM.  With --request it
// runs one request instead, prints the reply and ends.
//
// Exit codes: 0 after a clean shutdown or a request that succeeded, 1 when
// the context or the engine's services cannot be started, the request
// failed or the shutdown was cut short at its time limit, 2 for a bad
// command line or install root.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "enginewire.h"
#include "tqeventlog.h"
#include "tqbootstrap.h"
#include "platform/commonrt/portguard.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqenginecrypt.h"
#include "tqgds.h"
#include "tqinstallroot.h"
#include "tqlockguard.h"
#include "tqplainmutex.h"
#include "tqprofile.h"
#include "tqvallist.h"

namespace {

constexpr const char kCurrentKey[] = "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0";
// Below the current key: the host's configuration.
constexpr const char kHostKey[] = "TQHOST";
constexpr const char kModulesValue[] = "Modules";
// Seconds the shutdown may take (a component that never returns holds it).
constexpr const char kShutdownTimeoutValue[] = "ShutdownTimeout";
constexpr TQULONG kShutdownTimeoutDefault = 30;

// Bounds a shutdown: unless Done() comes within the limit, names the
// requests still running and ends the process.
class ShutdownWatch {
 public:
  explicit ShutdownWatch(TQULONG seconds)
      : thread_([this, seconds] {
          if (AwaitDone(std::chrono::steady_clock::now() + std::chrono::seconds(seconds))) return;
          // The event log may be gone by now: the lines go to standard
          // output directly.
          static char running[16384];
          TQULONG count = 0;
          if (TQEngineRunningRequests(running, sizeof running, &count) != TQ_S_OK) running[0] = '\0';
          std::fflush(stdout);
          std::printf("tqhost: the shutdown did not end within %lu s; requests still running: %lu\n",
                      static_cast<unsigned long>(seconds), static_cast<unsigned long>(count));
          for (const char* line = running; *line != '\0';) {
            const char* end = std::strchr(line, '\n');
            const std::size_t n = end != nullptr ? std::size_t(end - line) : std::strlen(line);
            std::printf("tqhost: still running: %.*s\n", int(n), line);
            line += n + (end != nullptr ? 1 : 0);
          }
          std::printf("tqhost: stopped without waiting for them\n");
          std::fflush(stdout);
          std::fflush(stderr);
          _exit(1);
        }) {}
  ~ShutdownWatch() { Done(); }
  void Done() {
    {
      TQLockGuard g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Whether Done came before `deadline`.
  bool AwaitDone(std::chrono::steady_clock::time_point deadline) {
    TQLockGuard hold(mu_);
    while (!done_ && mu_.WaitUntil(cv_, deadline) == std::cv_status::no_timeout) {
    }
    return done_;
  }

  TQMutex mu_;
  std::condition_variable cv_;
  bool done_ TQ_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// Whether the event log has its console sink (the value "ProcessConsole" of
// "LOGGING"); with it, that sink prints what its "ConsoleMode" lets through
// and the host prints nothing itself, so no line shows twice.  Without it,
// the host prints its own lines there but information, which goes to the
// log's files alone.
bool log_console = true;

// One line of the host: through the event log when there is one, else on
// standard output.  The host's own lines (TQEVENT_OTHER) pass every mode
// filter.
void host_line(ITQEventLog* log, const char* line, TQLONG type = TQEVENT_OTHER) {
  if (log == nullptr) {
    std::fputs(line, stdout);
    return;
  }
  std::fflush(stdout);  // keeps the order with the lines printed before
  if (!log_console && (type & TQEVENT_INFO) == 0) {
    std::fputs(line, stdout);
    std::fflush(stdout);
  }
  log->WriteLog(type, 0, line);
}

void usage(std::FILE* to) {
  std::fprintf(to,
               "Usage: tqhost [--root DIR | --root=DIR] [--engine N] [--request NAME [KEY=VALUE ...]]\n"
               "Starts a context from the install root, loads the modules named by the\n"
               "value \"%s\" of the key \"%s\\%s\" in its registry/reg.dat and runs\n"
               "until SIGINT (Ctrl-C) or SIGTERM.\n"
               "  --root DIR    install root (default: $TQ_ROOTDIR, else %s)\n"
               "  --engine N    this engine's number, 0 to 65535 (default 1)\n"
               "  --request NAME [KEY=VALUE ...]\n"
               "                run one request for the component NAME (a class identifier\n"
               "                or a class name registered under NameTrans) with the given\n"
               "                string values as its input, print its reply on standard\n"
               "                output and end; the host's own lines go to standard error.\n"
               "                Given again, the requests run one after the other in this\n"
               "                engine, their replies printed in order; like a browser, each\n"
               "                request carries the cookies that earlier replies set\n"
               "                (Set-Cookie lines of their header blocks) as input values\n"
               "  --version     the version of this program\n"
               "  --help        this text\n"
               "A stop takes at most \"%s\" seconds of the same key (default %lu); past it\n"
               "the host names the components still running and ends.\n"
               "Exit codes: 0 clean shutdown or request done, 1 start-up failure, failed\n"
               "request or a stop cut short, 2 bad command line or root.\n",
               kModulesValue, kCurrentKey, kHostKey, kTQDefaultInstallRoot, kShutdownTimeoutValue,
               static_cast<unsigned long>(kShutdownTimeoutDefault));
}

int bad_usage(const std::string& reason) {
  std::fprintf(stderr, "tqhost: %s (try --help)\n", reason.c_str());
  return 2;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Why `root` cannot serve as an install root, or empty when it can.
std::string root_problem(const std::string& root) {
  if (root.empty()) return "the install root is empty";
  if (!is_dir(root)) return "install root " + root + " is not a directory";
  std::string regdat = root + "/registry/reg.dat";
  struct stat st {};
  if (stat(regdat.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "no registry file " + regdat;
  if (access(regdat.c_str(), R_OK | W_OK) != 0) return "registry file " + regdat + ": " + std::strerror(errno);
  std::string binder = root + "/lib/libbinder.so";
  if (access(binder.c_str(), R_OK) != 0) return "no binder library " + binder;
  return "";
}

// The class identifiers the configuration names, in order: separated by
// ';', ',' or white space.
std::vector<std::string> configured_modules(ITQContext* ctx) {
  std::vector<std::string> out;
  TQComPtr<ITQGDSKey> current;
  if (TQContextGet(ctx, TQ_CTX_KEY_CURRENT, current.put()) != TQ_S_OK || !current) return out;
  TQComPtr<ITQGDSKey> host;
  if (current->GetSubKey(kHostKey, host.put()) == TQ_S_OK && host) {
    TQULONG type = 0, length = 0;
    if (host->GetValue(kModulesValue, &type, nullptr, &length) == TQ_S_OK && type == TQGDS_TYPE_STRING &&
        length > 0) {
      std::vector<unsigned char> text(length + 1, 0);
      if (host->GetValue(kModulesValue, &type, text.data(), &length) == TQ_S_OK) {
        std::string item;
        for (std::size_t i = 0; i <= length && i < text.size(); ++i) {
          char c = char(text[i]);
          if (c == '\0' || c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!item.empty()) out.push_back(item);
            item.clear();
            if (c == '\0') break;
          } else {
            item += c;
          }
        }
      }
    }
  }
  return out;
}

// The host's "ShutdownTimeout" (a number, at least 1), read without
// writing the default into the store.
TQULONG shutdown_timeout(ITQContext* ctx) {
  TQComPtr<ITQGDSKey> current;
  TQComPtr<ITQGDSKey> host;
  TQULONG type = 0, value = 0, length = sizeof value;
  if (TQContextGet(ctx, TQ_CTX_KEY_CURRENT, current.put()) == TQ_S_OK && current &&
      current->GetSubKey(kHostKey, host.put()) == TQ_S_OK && host &&
      host->GetValue(kShutdownTimeoutValue, &type, reinterpret_cast<unsigned char*>(&value), &length) == TQ_S_OK &&
      type == TQGDS_TYPE_DWORD && length == sizeof value && value > 0) {
    return value;
  }
  return kShutdownTimeoutDefault;
}

struct Loaded {
  std::string clsid;
  TQComPtr<ITQModule> module;
};

using Values = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string name;
  Values values;
};

// Keeps the cookies that the "Set-Cookie: NAME=VALUE..." lines of a reply's
// header block set, as a browser does; an empty value drops the cookie.
void keep_cookies(const char* reply, TQULONG length, std::map<std::string, std::string>* jar) {
  static constexpr char kSetCookie[] = "Set-Cookie: ";
  const std::string text(reply, length);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos || end == at) break;  // the header block ends
    const std::string line = text.substr(at, end - at);
    at = end + 2;
    if (line.compare(0, sizeof kSetCookie - 1, kSetCookie) != 0) continue;
    const std::string pair = line.substr(sizeof kSetCookie - 1, line.find(';') - (sizeof kSetCookie - 1));
    const std::size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    if (eq + 1 == pair.size()) {
      jar->erase(pair.substr(0, eq));
    } else {
      (*jar)[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
  }
}

// Runs the request and writes its reply to `reply_fd`; the exit code.  The
// request carries the cookies of `jar` (its own values come after them) and
// the cookies its reply sets go into it.
int run_request(ITQContext* ctx, const Request& request, std::map<std::string, std::string>* jar, int reply_fd) {
  const std::string& name = request.name;
  TQComPtr<ITQValList> in(TQCreateValList());
  TQComPtr<ITQValList> out(TQCreateValList());
  TQSTATUS st = in && out ? TQ_S_OK : TQ_E_OUTOFMEMORY;
  for (const auto& [key, value] : *jar) {
    if (st == TQ_S_OK) st = in->SetValString(key.c_str(), value.c_str());
  }
  for (const auto& [key, value] : request.values) {
    if (st == TQ_S_OK) st = in->SetValString(key.c_str(), value.c_str());
  }
  char* reply = nullptr;
  TQULONG length = 0;
  if (st == TQ_S_OK) st = TQEngineRunRequest(ctx, name.c_str(), in.get(), out.get(), &reply, &length);
  if (reply != nullptr) keep_cookies(reply, length, jar);
  std::fflush(stdout);
  bool written = true;
  for (TQULONG done = 0; reply != nullptr && done < length;) {
    ssize_t n = write(reply_fd, reply + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    done += TQULONG(n);
  }
  delete[] reply;
  in.reset();
  out.reset();
  if (st != TQ_S_OK) {
    std::fprintf(stderr, "tqhost: request %s failed (status 0x%08X)\n", name.c_str(), st);
    return 1;
  }
  if (!written) {
    std::fprintf(stderr, "tqhost: the reply could not be written: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

const char* signal_name(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "signal"; }

struct Options {
  std::string root;
  std::string engine = "1";
  std::vector<Request> requests;
  bool requesting = false;
};

// Reads the command line over the defaults (the root from TQ_ROOTDIR);
// -1 to go on, else the exit code.
int parse_command_line(int argc, char** argv, Options* o) {
  o->root = TQInstallRoot();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("tqhost %s\n", TQ_VERSION_TEXT);
      return 0;
    }
    if (a.rfind("--root=", 0) == 0) {
      o->root = a.substr(7);
      continue;
    }
    if (a == "--request") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return bad_usage("--request needs a component name");
      o->requesting = true;
      o->requests.push_back({argv[++i], {}});
      // Every KEY=VALUE that follows is an input value of the request.
      while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
        std::string item = argv[++i];
        std::size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) return bad_usage("request value " + item + " is not KEY=VALUE");
        o->requests.back().values.emplace_back(item.substr(0, eq), item.substr(eq + 1));
      }
      continue;
    }
    if (a == "--root" || a == "--engine") {
      if (i + 1 >= argc) return bad_usage(a + " needs a value");
      std::string v = argv[++i];
      if (a == "--root") {
        o->root = v;
      } else {
        char* end = nullptr;
        errno = 0;
        unsigned long n = std::strtoul(v.c_str(), &end, 10);
        if (v.empty() || *end != '\0' || errno != 0 || n > 65535 || v[0] == '-' || v[0] == '+') {
          return bad_usage("engine number " + v + " is not a number from 0 to 65535");
        }
        o->engine = std::to_string(n);
      }
    } else {
      return bad_usage("unknown argument " + a);
    }
  }
  return -1;
}

// Drops the root's trailing slashes; false (said on standard error) when it
// is no install root.
bool root_usable(std::string* root) {
  while (root->size() > 1 && root->back() == '/') root->pop_back();
  std::string problem = root_problem(*root);
  if (problem.empty()) return true;
  std::fprintf(stderr, "tqhost: %s (install root %s; choose one with --root DIR or TQ_ROOTDIR)\n", problem.c_str(),
               root->c_str());
  return false;
}

sigset_t stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  return stop;
}

// A request's reply alone goes to standard output; until it is printed,
// what the host and the modules print goes to standard error.  False (said
// on standard error) when standard output cannot be set aside.
bool set_stdout_aside(int* reply_fd) {
  std::fflush(stdout);
  *reply_fd = dup(1);
  if (*reply_fd < 0 || dup2(2, 1) < 0) {
    std::fprintf(stderr, "tqhost: standard output cannot be set aside: %s\n", std::strerror(errno));
    return false;
  }
  return true;
}

// Starts the context into `owned` (which also holds one that comes with a
// failing status) and registers the engine's services in it; false (said
// on standard error) when either fails.
bool start_engine(const Options& o, TQComPtr<ITQContext>* owned) {
  std::printf("tqhost: starting engine %s from %s\n", o.engine.c_str(), o.root.c_str());
  std::string binder = o.root + "/lib/libbinder.so";
  TQSTATUS st = TQContextInit(kCurrentKey, o.engine.c_str(), nullptr, binder.c_str(), &CLSID_TQModuleBinder_Basic,
                              &CLSID_TQModuleContext_Basic, &CLSID_TQModuleGDS_Basic, &CLSID_TQModuleNLS_Basic,
                              owned->put());
  ITQContext* ctx = owned->get();
  if (st != TQ_S_OK || ctx == nullptr) {
    std::fprintf(stderr, "tqhost: the context could not be started (status 0x%08X)\n", st);
    return false;
  }
  std::printf("tqhost: context started (engine %u, main engine %u)\n", unsigned(TQGetThisEngineNumber()),
              unsigned(TQGetMainEngineNumber()));

  st = TQEngineRegisterServices(ctx, o.root.c_str());
  if (st != TQ_S_OK) {
    std::fprintf(stderr, "tqhost: the engine services could not be registered (status 0x%08X)\n", st);
    TQEngineUnregisterServices(ctx);
    return false;
  }
  std::printf("tqhost: engine services registered\n");
  return true;
}

// The engine's crypt service for enciphered connection frames, when the
// root has its key.
TQComPtr<ITQModuleCrypt> start_crypt(ITQContext* ctx, const std::string& root) {
  TQComPtr<ITQModuleCrypt> crypt;
  const std::string key = root + "/registry/conn.key";
  if (access(key.c_str(), R_OK) == 0 && TQEngineCryptCreate(key.c_str(), crypt.put()) == TQ_S_OK && crypt &&
      crypt->Init(ctx) != TQ_S_OK) {
    crypt.reset();
  }
  return crypt;
}

void stop_crypt(ITQContext* ctx, TQComPtr<ITQModuleCrypt>* crypt) {
  if (!*crypt) return;
  (void)ctx->SetObject("IID_ITQModuleCrypt", 0, 0, 0, nullptr, nullptr, nullptr, 0);
  crypt->reset();
}

// The modules the configuration names, in its order.
std::vector<Loaded> load_modules(ITQContext* ctx) {
  std::vector<Loaded> loaded;
  for (const std::string& text : configured_modules(ctx)) {
    GUID clsid{};
    if (TQStringToGUID(text.c_str(), &clsid) != TQ_S_OK) {
      std::printf("tqhost: module %s skipped: not a class identifier\n", text.c_str());
      continue;
    }
    TQComPtr<ITQObject> obj;
    TQSTATUS st = TQContextLoadModule(ctx, clsid, 0, 0, obj.put());
    TQComPtr<ITQModule> module;
    if (st == TQ_S_OK && obj) st = obj.As(module);
    obj.reset();
    if (st != TQ_S_OK || !module) {
      // One module that fails does not stop the others.
      std::printf("tqhost: module %s failed to load (status 0x%08X)\n", text.c_str(), st);
      continue;
    }
    std::printf("tqhost: loaded module %s\n", text.c_str());
    loaded.push_back({text, std::move(module)});
  }
  return loaded;
}

// Uninitialises the modules, the last loaded first.
void uninit_modules(ITQContext* ctx, std::vector<Loaded>* loaded, bool say) {
  for (auto it = loaded->rbegin(); it != loaded->rend(); ++it) {
    (void)it->module->Uninit(ctx);
    it->module.reset();
    if (say) std::printf("tqhost: module %s uninitialised\n", it->clsid.c_str());
  }
}

// The logs that get, before the process ends, everything collected up to
// its last moment (nothing collected is lost at a clean stop): the event
// log's sinks and the HTTP log's table.  Their objects outlive the end of
// the process, so no destructor writes their last batches: Write does,
// once nothing adds to them any more.
struct LastFlush {
  TQComPtr<ITQEventLog> log;
  TQComPtr<ITQHTTPLog> http;
  bool core_reports = false;  // the core library reports to `log` (InitTQUtil)
  // Takes those of the context's logs not taken yet.
  void Take(ITQContext* ctx) {
    if (!log) (void)TQContextGet(ctx, "IID_ITQEventLog", log.put());
    if (!http) (void)TQContextGet(ctx, "IID_ITQHTTPLog", http.put());
  }
  // The HTTP log first: its flush reports to the event log.
  void Write() {
    if (http) (void)http->Flush();
    if (log) (void)log->Flush();
  }
  void Release() {
    http.reset();
    log.reset();
  }
};

// One request after the other; the first that fails ends the run.  The exit
// code.
int run_requests(ITQContext* ctx, const std::vector<Request>& requests, int reply_fd) {
  std::map<std::string, std::string> jar;
  int code = 0;
  for (const Request& request : requests) {
    code = run_request(ctx, request, &jar, reply_fd);
    if (code != 0) break;
  }
  close(reply_fd);
  return code;
}

// Serves (other engines through `wire`, the HTTP log's flushes) until
// SIGINT or SIGTERM, then stops serving other engines and writes what the
// logs hold so far; the watch that bounds the rest of the shutdown.  The
// logs stay in `last` for their last flush.
std::unique_ptr<ShutdownWatch> serve_until_stopped(ITQContext* ctx, const sigset_t& stop, std::size_t modules,
                                                   std::unique_ptr<tqengine::wire::Server>* wire,
                                                   LastFlush* last) {
  // With an event log loaded, the core library reports to it and the host
  // writes its start-up and shut-down lines through it.
  TQComPtr<ITQEventLog>& owned_log = last->log;
  if (TQContextGet(ctx, "IID_ITQEventLog", owned_log.put()) == TQ_S_OK && owned_log) {
    InitTQUtil(ctx, owned_log.get());
    last->core_reports = true;
  }
  ITQEventLog* log = owned_log.get();
  if (log != nullptr) {
    TQULONG console = 1;
    (void)TQGDSCurrentGetLong(ctx, "LOGGING", "ProcessConsole", &console, 1);
    log_console = console != 0;
  }
  // Requests from the other engines, once the modules that serve them are in.
  TQSTATUS st = tqengine::wire::StartEngineServer(
      ctx,
      [log](TQLONG type, const std::string& text) { host_line(log, ("tqhost: " + text + "\n").c_str(), type); },
      wire);
  if (st != TQ_S_OK) {
    std::printf("tqhost: engine requests are not served (status 0x%08X)\n", st);
  } else if (*wire) {
    std::printf("tqhost: serving engine requests on %s:%u\n",
                tqengine::wire::HostText(TQGetThisEngineHost()).c_str(), unsigned((*wire)->Port()));
  }

  // The HTTP log writes its rows when its owner, the engine, flushes it:
  // every "HttpBatchInterval" seconds (of "LOGGING", at least 1) and at the
  // end.
  TQComPtr<ITQHTTPLog>& http = last->http;
  TQULONG flush_seconds = 60;
  if (TQContextGet(ctx, "IID_ITQHTTPLog", http.put()) == TQ_S_OK && http) {
    (void)http->Initialize();
    (void)TQGDSCurrentGetLong(ctx, "LOGGING", "HttpBatchInterval", &flush_seconds, 60);
    if (flush_seconds == 0) flush_seconds = 1;
  }

  const TQULONG shutdown_seconds = shutdown_timeout(ctx);

  char line[256];
  std::snprintf(line, sizeof line, "tqhost: running with %zu module(s); stop with Ctrl-C or SIGTERM (kill %ld)\n",
                modules, long(getpid()));
  host_line(log, line);
  int sig = 0;
  for (;;) {
    timespec wait{static_cast<time_t>(flush_seconds), 0};
    sig = http ? sigtimedwait(&stop, nullptr, &wait) : sigwaitinfo(&stop, nullptr);
    if (sig > 0) break;
    if (http) (void)http->Flush();
  }
  if (http) (void)http->Flush();
  std::snprintf(line, sizeof line, "tqhost: %s received, shutting down (at most %lu s)\n", signal_name(sig),
                static_cast<unsigned long>(shutdown_seconds));
  host_line(log, line);
  auto watch = std::make_unique<ShutdownWatch>(shutdown_seconds);
  if (*wire) (*wire)->Stop();
  tqengine::wire::ProcessClient().CloseAll();
  // A web front signalled at the same moment still sends its last HTTP log
  // records, and what the front sent before may wait unread: the web
  // connector reads until its peers have ended their connections (bounded),
  // while the modules and the key that serve them are still there.
  TQEngineDrainConnector(ctx);
  // What the logs hold so far is written now, so that a stop cut short at
  // its time limit keeps it; the web connector still takes records until
  // the engine's services stop, and the last flush follows that.
  if (log != nullptr) log->Flush();
  return watch;
}

// The last flush of the logs, once the modules and the engine's services
// (the web connector's readers last) have stopped and nothing adds to them
// any more; then the core library lets go of the event log.
void write_logs_last(ITQContext* ctx, LastFlush* last) {
  last->Write();
  if (last->core_reports) InitTQUtil(ctx, nullptr);
  last->Release();
}

}  // namespace

int main(int argc, char** argv) {
  TQPinAllocatorThresholds();  // before any thread makes an arena
  Options o;
  if (int code = parse_command_line(argc, argv, &o); code >= 0) return code;
  if (!root_usable(&o.root)) return 2;
  setenv("TQ_ROOTDIR", o.root.c_str(), 1);

  // A write to a connection its peer has closed fails with EPIPE rather
  // than ending the host: the directory client library writes with plain
  // write(2), so a directory server that drops its connection would
  // otherwise take the engine down at the next look-up.
  signal(SIGPIPE, SIG_IGN);

  // Every thread started from here on inherits the blocked signals; only
  // this thread takes them, with sigwait.
  const sigset_t stop = stop_signals();
  if (!o.requesting) pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // a request ends by itself

  int reply_fd = -1;
  if (o.requesting && !set_stdout_aside(&reply_fd)) return 1;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  TQComPtr<ITQContext> owned;
  if (!start_engine(o, &owned)) return 1;
  ITQContext* ctx = owned.get();
  TQComPtr<ITQModuleCrypt> crypt = start_crypt(ctx, o.root);
  std::vector<Loaded> loaded = load_modules(ctx);

  if (o.requesting) {
    const int code = run_requests(ctx, o.requests, reply_fd);
    LastFlush last;
    last.Take(ctx);
    uninit_modules(ctx, &loaded, false);
    (void)TQEngineWaitIdle(30);
    stop_crypt(ctx, &crypt);
    TQEngineUnregisterServices(ctx);
    write_logs_last(ctx, &last);
    owned.reset();
    return code;
  }

  std::unique_ptr<tqengine::wire::Server> wire;
  LastFlush last;
  std::unique_ptr<ShutdownWatch> watch = serve_until_stopped(ctx, stop, loaded.size(), &wire, &last);
  uninit_modules(ctx, &loaded, true);
  stop_crypt(ctx, &crypt);
  TQEngineUnregisterServices(ctx);
  write_logs_last(ctx, &last);
  owned.reset();
  watch->Done();
  std::printf("tqhost: stopped\n");
  return 0;
}
