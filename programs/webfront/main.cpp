// tqwebfront: serves HTTP on --listen and passes every request to the
// engine's web connector at --engine (webfront.h) until SIGINT or SIGTERM.
//
// Exit codes: 0 after a clean stop, 1 when the front cannot start (the
// address cannot be served, the key cannot be read), 2 for a bad command
// line.
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/commonrt/portguard.h"
#include "tqinstallroot.h"
#include "webfront.h"

namespace {

// Used when --listen is absent; it goes through the same ParseAddress call as a value from the
// command line, and the help text prints it.
constexpr char kDefaultListen[] = "127.0.0.1:8080";

// The arguments after the text must keep the order and types of its conversions: two %s, five %u,
// the %lld for the engine keep time, then the last %u.
void usage(std::FILE* to) {
  std::fprintf(to,
               "Usage: tqwebfront --engine ADDR:PORT [--listen ADDR:PORT] [--root DIR] [--encipher] [LIMITS]\n"
               "       (every option with a value also as --OPTION=VALUE)\n"
               "Serves HTTP and passes every request to the web connector of the engine.\n"
               "  --engine ADDR:PORT  the engine's web connector port (\"HTTPAPI\" \"TQPortNum\");\n"
               "                      the address must be in 127.0.0.0/8\n"
               "  --listen ADDR:PORT  where to serve HTTP (default %s; port 0 picks a free one)\n"
               "  --root DIR          install root (default: $TQ_ROOTDIR, else %s)\n"
               "  --encipher          encipher the frames with the root's registry/conn.key,\n"
               "                      and fail to start without it (the default when the\n"
               "                      root has the key: an engine whose root has it takes\n"
               "                      work only from peers that prove it)\n"
               "  --max-connections N connections served at once (default %u)\n"
               "  --max-per-address N connections of one client address (default %u)\n"
               "  --request-timeout S seconds for a request's head and body (default %u; 0 none)\n"
               "  --idle-timeout S    seconds a connection may stay silent (default %u)\n"
               "  --workers N         event loops (threads) serving the clients (default %u)\n"
               "  --engine-keep S     seconds an idle engine connection is kept for the next\n"
               "                      request or log batch (default %lld; keep it well\n"
               "                      below the engine's \"HTTPAPI\" \"IdleTimeout\")\n"
               "  --engine-timeout S  seconds the engine has to begin a reply; past them the\n"
               "                      request is answered 504 (default %u)\n"
               "  --version           the version of this program\n"
               "  --help              this text\n"
               "Exit codes: 0 clean stop, 1 start-up failure, 2 bad command line.\n",
               kDefaultListen, kTQDefaultInstallRoot, tqweb::kMaxConnections, tqweb::kMaxPerAddress,
               tqweb::kRequestTimeout, tqweb::kIdleTimeout, tqweb::kWorkers,
               static_cast<long long>(tqweb::Front::kEngineKeep.count()), tqweb::kEngineTimeout);
}

// Returns the exit code for a bad command line, so main can report and leave in one statement.
int bad_usage(const std::string& reason) {
  std::fprintf(stderr, "tqwebfront: %s (try --help)\n", reason.c_str());
  return 2;
}

std::string address_text(std::uint32_t addr, std::uint16_t port) {
  char text[INET_ADDRSTRLEN] = "";
  in_addr a{};
  a.s_addr = addr;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return std::string(text) + ":" + std::to_string(port);
}

// A limit option's value: a decimal number from `min` to 1000000.
bool parse_limit(const std::string& text, unsigned min, unsigned* out) {
  // Seven digits are enough for 1000000 and keep strtoul from overflowing; the digit test keeps
  // out the signs and blanks strtoul would accept. "0000005" passes as 5, the longer "00000005"
  // does not.
  if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  // On failure `*out` is left as it was.
  if (v < min || v > 1000000) return false;
  *out = unsigned(v);
  return true;
}

}  // namespace

// Everything that can be refused on the command line is checked before the key is opened, and the
// signals are blocked before the front starts.
int main(int argc, char** argv) {
  TQPinAllocatorThresholds();  // large buffers go back when freed
  std::string root = TQInstallRoot();
  std::string listen = kDefaultListen, engine;
  bool encipher = false;
  // Starts from the front's defaults; an option overwrites just its own field.
  tqweb::ServerSettings settings = tqweb::FrontSettings();
  unsigned engine_keep = unsigned(tqweb::Front::kEngineKeep.count());
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("tqwebfront %s\n", TQ_VERSION_TEXT);
      return 0;
    }
    // --OPTION=VALUE is --OPTION VALUE.
    std::string joined;
    // Kept apart from `joined` because a joined value may be empty: "--root=" gives an empty value
    // and must not take the next argument instead.
    bool has_joined = false;
    // Splits at the first '=' alone, so "--root=/a=b" becomes "--root" with the value "/a=b".
    if (const std::size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      joined = a.substr(eq + 1);
      has_joined = true;
      a.resize(eq);
    }
    // With a joined value, as in "--encipher=1", this falls through to the unknown argument error.
    if (a == "--encipher" && !has_joined) {
      encipher = true;
    } else if (a == "--max-connections" || a == "--max-per-address" || a == "--request-timeout" ||
               a == "--idle-timeout" || a == "--engine-keep" || a == "--workers" || a == "--engine-timeout") {
      // Tested before the ++i below, which would otherwise step past the last argument.
      if (!has_joined && i + 1 >= argc) return bad_usage(a + " needs a value");
      const std::string v = has_joined ? joined : argv[++i];
      // The last arm stands for --idle-timeout. An option added to the condition above needs an
      // arm here too, or its value would land in connection_timeout.
      unsigned* field = a == "--max-connections"   ? &settings.connection_limit
                        : a == "--max-per-address" ? &settings.per_address_limit
                        : a == "--request-timeout" ? &settings.request_timeout
                        : a == "--engine-keep"     ? &engine_keep
                        : a == "--workers"         ? &settings.workers
                        : a == "--engine-timeout"  ? &settings.engine_timeout
                                                   : &settings.connection_timeout;
      // Zero is accepted for --request-timeout alone, where it means no limit. The --workers bound
      // is tested after the field is written, which does no harm as a failure ends the program.
      if (!parse_limit(v, a == "--request-timeout" ? 0 : 1, field) ||
          (a == "--workers" && *field > tqweb::kMaxWorkers)) {
        return bad_usage(a + " " + v + " is not a valid number");
      }
    } else if (a == "--listen" || a == "--engine" || a == "--root") {
      if (!has_joined && i + 1 >= argc) return bad_usage(a + " needs a value");
      // The next argument is taken as it stands, even if it looks like an option; when an option
      // is repeated, the last value wins.
      const std::string v = has_joined ? joined : argv[++i];
      (a == "--listen" ? listen : a == "--engine" ? engine : root) = v;
    } else {
      // Quotes argv[i] because `a` may have been cut at its '='.
      return bad_usage("unknown argument " + std::string(argv[i]));
    }
  }
  std::uint32_t listen_addr = 0, engine_addr = 0;
  std::uint16_t listen_port = 0, engine_port = 0;
  if (!tqweb::ParseAddress(listen, &listen_addr, &listen_port)) {
    return bad_usage("--listen " + listen + " is not ADDR:PORT");
  }
  if (engine.empty()) return bad_usage("--engine is missing");
  // Port 0 is refused here but not for --listen, where it asks for a free port.
  if (!tqweb::ParseAddress(engine, &engine_addr, &engine_port) || engine_port == 0) {
    return bad_usage("--engine " + engine + " is not ADDR:PORT");
  }
  if ((ntohl(engine_addr) >> 24) != 127) return bad_usage("--engine " + engine + " is not in 127.0.0.0/8");
  while (root.size() > 1 && root.back() == '/') root.pop_back();

  // A root with the key means an engine that wants it: the frames are
  // enciphered unless the root has none.
  if (!encipher && access((root + "/registry/conn.key").c_str(), F_OK) == 0) encipher = true;
  // Stays null when the frames are not enciphered.
  std::unique_ptr<tqweb::Cipher> cipher;
  if (encipher) {
    std::string error;
    // A key that is there but cannot be opened ends the start with 1; the front does not fall back
    // to plain frames.
    cipher = tqweb::Cipher::Open(root + "/registry/conn.key", &error);
    if (!cipher) {
      std::fprintf(stderr, "tqwebfront: %s (install root %s; choose one with --root DIR or TQ_ROOTDIR)\n",
                   error.c_str(), root.c_str());
      return 1;
    }
  }

  // The server's threads inherit the blocked signals; this thread takes
  // them with sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Must come before front.Start(): a thread started with these signals unblocked could take
  // SIGTERM with its default action, ending the process without front.Stop().
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Writing to a connection the peer has closed then fails with EPIPE instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  // `cipher` is empty after the move, so the start message below asks `encipher` instead.
  tqweb::Front front(engine_addr, engine_port, std::move(cipher), std::chrono::seconds(engine_keep));
  std::string error;
  // Done after the whole command line is read, so the order of the options does not matter: limits
  // of 10 in all and 50 per address become 10 and 10.
  if (settings.per_address_limit > settings.connection_limit)
    settings.per_address_limit = settings.connection_limit;
  if (!front.Start(listen_addr, listen_port, &error, settings)) {
    std::fprintf(stderr, "tqwebfront: %s: %s\n", listen.c_str(), error.c_str());
    return 1;
  }
  // Into a pipe or file stdout would be fully buffered, and the listening line could stay unseen
  // until exit. The call has to precede the first output on the stream.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Prints front.Port() rather than listen_port, which is still 0 when a free port was asked for.
  std::printf("tqwebfront: listening on %s, engine %s%s; stop with Ctrl-C or SIGTERM\n",
              address_text(listen_addr, front.Port()).c_str(), engine.c_str(),
              encipher ? ", frames enciphered" : "");
  int sig = 0;
  // A nonzero return is an error and no signal, so the wait is repeated; `sig` counts only after a
  // 0.
  while (sigwait(&stop, &sig) != 0) {
  }
  std::printf("tqwebfront: %s received, stopping\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
  // SIGINT and SIGTERM are still blocked in this thread, so a second Ctrl-C does not cut the stop
  // short.
  front.Stop();
  std::printf("tqwebfront: stopped\n");
  return 0;
}
