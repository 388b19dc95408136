/*
 * Writes an install root as plain files, boots an engine inside the calling process, and runs
 * another as a child process. The root ties these together: WriteRoot fills it, Engine and the
 * tqhost child find it through TQ_ROOTDIR, and ReadRoot takes the hosts and ports back out. The
 * order is WriteRoot, DeployBean, StartHost, because deploying boots a context from the root and
 * the host should find the bean already there. The child reports back through its log file, where
 * StartHost looks for readiness and StopHost for sanitizer reports.
 */
#include "twoengines.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "classlist.h"
#include "programs/engine/engine.h"
#include "tqbinder.h"
#include "tqbootstrap.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqiids.h"
#include "tqobject.h"

namespace twoengines {

namespace {

// Must name the same path as the nodes WriteRoot nests in reg.dat: SOFTWARE, Quintara, Rodadorodoz
// Uvorez, 4.0, CCS0.
constexpr char kCurrentKey[] = "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0";

// The runtime modules, the security fakes and the bean modules.
std::vector<tqtest::ListedClass> Classes(const std::string& libdir) {
  return tqtest::ReadClassList(
      libdir, {"contextmod", "dirsvc", "threadmod", "eventmod", "binder", "tqtestbeans", "beancore", "beanwire"});
}
// What a host loads, in order: the security fakes come before the container,
// which needs them, and the container before the remote-invocation module.
const char* const kModules[] = {
    "{91F29740-16E1-11CF-96C8-0020AFED9A65}", "{C6783B32-8996-11CF-AA51-524153480000}",
    "{5E571A00-B0B0-11D2-94B6-0060083A5082}", "{BE5CFDE0-CD9E-11D1-94AA-0060083A5082}",
    "{446FA360-CD80-11D1-94AA-0060083A5082}",
};

// An existing path counts as made, so a root can be written again. One level is made per call, so
// the parent has to come first.
bool run_mkdir(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

// The old link goes first because symlink fails on a name that exists. With an empty target the
// link is just removed.
void relink(const std::string& target, const std::string& link) {
  unlink(link.c_str());
  if (!target.empty()) (void)symlink(target.c_str(), link.c_str());
}

}  // namespace

// The result is in network byte order, ready for s_addr without htonl.
TQULONG Ip(const std::string& text) {
  in_addr a{};
  inet_pton(AF_INET, text.c_str(), &a);
  return a.s_addr;
}

// Binds to port 0 so that the system picks a port, then asks which one it was. Returns 0 when the
// bind fails.
unsigned FreePort(const char* host) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = Ip(host);
  socklen_t len = sizeof sa;
  unsigned port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  close(fd);
  return port;
}

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteRoot(const Layout& l, std::string* error) {
  if (!run_mkdir(l.dir) || !run_mkdir(l.dir + "/registry") || !run_mkdir(l.dir + "/data")) {
    *error = "cannot make " + l.dir;
    return false;
  }
  const std::vector<tqtest::ListedClass> classes = Classes(l.libdir);
  if (classes.empty()) {
    *error = "no classes in the build's class list beside " + l.libdir;
    return false;
  }
  relink(l.libdir, l.dir + "/lib");
  relink(l.odb, l.dir + "/odb");
  // The deployment's key, shared by both engines' root: each proves it to
  // the other's port.
  {
    const std::string key = l.dir + "/registry/conn.key";
    std::ifstream random("/dev/urandom", std::ios::binary);
    char bytes[32];
    random.read(bytes, sizeof bytes);
    // Each write of the root replaces the key with a new one.
    std::ofstream out(key, std::ios::binary | std::ios::trunc);
    out.write(bytes, sizeof bytes);
    out.close();
    // The stream is closed before this test so that an error in the final flush is seen too.
    if (!random || !out || chmod(key.c_str(), 0600) != 0) {
      *error = "cannot write " + key;
      return false;
    }
  }
  const char T = '\t';
  std::ostringstream r;
  // A key line starts with its depth and belongs to the nearest line above that is one less deep;
  // a line starting with 0 is a value of the key above it.
  r << "1\tSOFTWARE\t\t0\n2\tQuintara\t\t0\n3\tRodadorodoz Uvorez\t\t0\n4\tClassDef\t\t0\n";
  for (const tqtest::ListedClass& c : classes)
    r << "5" << T << c.clsid << T << c.name << T << "0\n0\t\t1\t" << c.name << "\n";
  r << "4\tClassImp\t\t0\n";
  for (const tqtest::ListedClass& c : classes) {
    r << "5" << T << c.clsid << "\t\t0\n0\t\t1\t" << c.name << "\n6\t1.0\t\t0\n0\t100\t1\t" << c.name
      << "\n0\t2000\t1\t" << l.libdir << "/lib" << c.library << ".so\n0\tType\t4\t2000\n";
  }
  // Going back to depth 4 ends ClassImp and opens its sibling 4.0.
  r << "4\t4.0\t\t0\n5\tCCS0\t\t0\n6\tENG\t\t0\n0\tMain\t1\t1\n";
  const std::string hosts[] = {l.host1, l.host2, l.host3};
  const unsigned ports[] = {l.port1, l.port2, l.port3};
  for (int i = 0; i < 3; ++i) {
    r << "7\t" << i + 1 << "\t\t0\n0\tHost\t1\t" << hosts[i] << "\n0\tPort\t4\t" << ports[i] << "\n";
  }
  r << "6\tTQHOST\t\t0\n0\tModules\t1\t";
  for (const char* m : kModules) r << m << ";";
  r << "\n";
  const std::string path = l.dir + "/registry/reg.dat";
  {
    std::ofstream out(path + ".new", std::ios::binary | std::ios::trunc);
    out << r.str();
    if (!out) {
      *error = "cannot write " + path;
      return false;
    }
  }
  // The new file is complete and closed by now, and the rename replaces the old one in one step,
  // so a reader finds either the old registry or the whole new one.
  if (rename((path + ".new").c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

// Needs only `dir` set; `libdir` and `odb` stay as they are. On failure some hosts and ports may
// already be overwritten.
bool ReadRoot(Layout* l) {
  const std::string text = ReadFile(l->dir + "/registry/reg.dat");
  unsigned* ports[] = {&l->port1, &l->port2, &l->port3};
  std::string* hosts[] = {&l->host1, &l->host2, &l->host3};
  std::size_t at = text.find("6\tENG\t");
  for (int i = 0; i < 3 && at != std::string::npos; ++i) {
    at = text.find("0\tHost\t1\t", at);
    if (at == std::string::npos) return false;
    // Both search strings are 9 characters long, counting each tab as one, hence the 9 added to
    // reach the value.
    std::size_t end = text.find('\n', at);
    *hosts[i] = text.substr(at + 9, end - at - 9);
    at = text.find("0\tPort\t4\t", end);
    if (at == std::string::npos) return false;
    *ports[i] = unsigned(std::strtoul(text.c_str() + at + 9, nullptr, 10));
    at = text.find('\n', at);
  }
  // Port 3 may be zero, as nothing listens there.
  return at != std::string::npos && l->port1 != 0 && l->port2 != 0;
}

bool DeployBean(const Layout& layout, std::string* error) {
  Engine e(layout, "3");
  if (!e.Ok()) {
    *error = "engine: " + e.Error();
    return false;
  }
  TQComPtr<ITQEBMetaMgr> meta(e.Get<ITQEBMetaMgr>("IID_ITQEBMetaMgr"));
  if (!meta) {
    *error = "no meta-data manager";
    return false;
  }
  TQComPtr<ITQEBMetaSession> s;
  TQSTATUS st = meta->CreateSessionDescriptor(kBean, "Two-engine test bean", nullptr, 0, s.put());
  // Success without an object is turned into a failure, so the chain below, which stops at the
  // first bad status, does not use a null pointer.
  if (st == TQ_S_OK && !s) st = TQ_E_FAIL;
  if (st == TQ_S_OK) st = s->SetBeanHomeName("TwoEngineHome");
  if (st == TQ_S_OK) st = s->SetRemoteInterfaceClassName(kRemote);
  if (st == TQ_S_OK) st = s->SetStateManagementType(0);
  // The bean's default control: by reference, run as the caller.
  TQComPtr<ITQEBMetaControl> control;
  if (st == TQ_S_OK) st = s->CreateControlDescriptor(nullptr, nullptr, 0, control.put());
  if (st == TQ_S_OK && !control) st = TQ_E_FAIL;
  if (st == TQ_S_OK) st = control->SetPassByValue(0);
  if (st == TQ_S_OK) st = control->SetRunAsMode(0);
  control.reset();
  if (st == TQ_S_OK) st = s->Flush();
  const bool ok = st == TQ_S_OK;
  // The descriptors are let go before `e`, whose destructor uninitialises the modules.
  s.reset();
  meta.reset();
  if (!ok) *error = "the bean could not be deployed: status " + std::to_string(st);
  return ok;
}

pid_t StartHost(const Layout& l, const std::string& tqhost, int engine, std::string* error) {
  const std::string log = l.dir + "/engine" + std::to_string(engine) + ".log";
  const std::string number = std::to_string(engine);
  // Emptied before the fork: the wait below reads the log at once, and an
  // earlier run's lines must not be there to be found before the child's
  // own open empties it.
  std::ofstream(log, std::ios::trunc).close();
  pid_t pid = fork();
  if (pid < 0) {
    *error = "fork failed";
    return -1;
  }
  if (pid == 0) {
    setsid();  // outlives the fixture step that starts it
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      // Standard error goes to the log as well, which is where StopHost looks for sanitizer
      // reports.
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    setenv("TQ_ROOTDIR", l.dir.c_str(), 1);
    // The method's access list grants kAllowed only.
    const std::string grant = std::string("EJB:") + kRemote + "." + kMethod + "=" + kAllowed;
    // The value comes to EJB:com.test.TwoEngine.doWork=alice.
    setenv("TQ_TESTBEANS_GRANT", grant.c_str(), 1);
    execl(tqhost.c_str(), tqhost.c_str(), "--root", l.dir.c_str(), "--engine", number.c_str(),
          static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit keeps the child from running the parent's exit handlers
    // or flushing its copied buffers; the parent's wait loop then sees the child end.
    _exit(127);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < end) {
    const std::string text = ReadFile(log);
    // Relies on the host logging its serving line before this one: if that line is absent now, the
    // wait is given up and the child killed below.
    if (text.find("running with") != std::string::npos) {
      if (text.find("serving engine requests") != std::string::npos) return pid;
      *error = "engine " + number + " does not serve engine requests:\n" + text;
      break;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      *error = "engine " + number + " ended:\n" + text;
      // waitpid has already reaped the child, so the kill below must not be reached with this
      // process id.
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The caller must pass in an empty `error`, or the timeout message is not set.
  if (error->empty()) *error = "engine " + number + " did not start:\n" + ReadFile(log);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

bool StopHost(const Layout& l, pid_t pid, int engine, int seconds, std::string* error) {
  const std::string log = l.dir + "/engine" + std::to_string(engine) + ".log";
  // A missing engine2.pid reads as "" and becomes 0, which stops here; kill would take 0 as the
  // caller's whole process group.
  if (pid <= 0 || kill(pid, SIGTERM) != 0) {
    *error = "engine " + std::to_string(engine) + " is not running";
    return false;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < end) {
    int status = 0;
    // In the fixture's stop command the host was started by an earlier process, so waitpid returns
    // -1 and the signal test decides.
    pid_t r = waitpid(pid, &status, WNOHANG);
    // A process that is not our child: gone once signal 0 fails.
    ended = r == pid || (r < 0 && kill(pid, 0) != 0);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    *error = "engine " + std::to_string(engine) + " did not stop:\n" + ReadFile(log);
    return false;
  }
  // Read after the process has ended, so that reports written during its exit are included.
  const std::string text = ReadFile(log);
  if (text.find("Sanitizer") != std::string::npos || text.find("runtime error") != std::string::npos) {
    *error = "engine " + std::to_string(engine) + " reported:\n" + text;
    return false;
  }
  return true;
}

// Failures are left in error_, so callers must check Ok() before use. The destructor still runs
// then and takes down what was loaded.
Engine::Engine(const Layout& l, const char* number) {
  setenv("TQ_ROOTDIR", l.dir.c_str(), 1);
  const std::string binder = l.dir + "/lib/libbinder.so";
  TQSTATUS st = TQContextInit(kCurrentKey, number, nullptr, binder.c_str(), &CLSID_TQModuleBinder_Basic,
                              &CLSID_TQModuleContext_Basic, &CLSID_TQModuleGDS_Basic, &CLSID_TQModuleNLS_Basic,
                              ctx_.put());
  if (!ctx_) {
    error_ = "no context (status " + std::to_string(st) + ")";
    return;
  }
  st = TQEngineRegisterServices(ctx_.get(), l.dir.c_str());
  if (st != TQ_S_OK) {
    error_ = "engine services: " + std::to_string(st);
    return;
  }
  for (const char* text : kModules) {
    GUID clsid{};
    TQStringToGUID(text, &clsid);
    TQComPtr<ITQObject> obj;
    st = TQContextLoadModule(ctx_.get(), clsid, 0, 0, obj.put());
    TQComPtr<ITQModule> module;
    if (st == TQ_S_OK && obj) st = obj.As(module);
    obj.reset();
    if (st != TQ_S_OK || !module) {
      error_ = std::string("module ") + text + " failed: " + std::to_string(st);
      return;
    }
    // Kept in load order, which the destructor walks backwards.
    modules_.push_back(std::move(module));
  }
}

Engine::~Engine() {
  if (!ctx_) return;
  // Transport 0 holds the transport manager itself: the slot is emptied so
  // that the manager can go.
  TQComPtr<ITQEBTransportMgr> transport;
  // Done while the modules are still loaded, and the pointer is dropped before they are
  // uninitialised.
  if (TQContextGet(ctx_.get(), "IID_ITQEBTransportMgr", transport.put()) == TQ_S_OK && transport) {
    transport->Unregister(0, nullptr);
  }
  transport.reset();
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) {
    (void)(*it)->Uninit(ctx_.get());
    it->reset();
  }
  (void)TQEngineWaitIdle(30);
  // The context goes last, since the steps above are still handed it.
  TQEngineUnregisterServices(ctx_.get());
  ctx_.reset();
}

// Returns null when a service is absent or any step fails; otherwise the caller owns the
// reference.
ITQFPObjectRef* Engine::RefOn(TQULONG host, TQULONG port, TQULONG n) {
  TQComPtr<ITQEBStoreMgr> store(Get<ITQEBStoreMgr>("IID_ITQEBStoreMgr"));
  TQComPtr<ITQFPStubMgr> stub(Get<ITQFPStubMgr>("IID_ITQFPStubMgr"));
  TQComPtr<ITQEBObjectId> id;
  ITQFPObjectRef* ref = nullptr;  // handed to the caller
  char text[4096] = "";
  if (store && stub && store->CreateUnnamedId(kBean, TQEB_ID_SESSION, 0, 0, n, id.put()) == TQ_S_OK && id) {
    // The owning engine makes its references with its own address; here
    // the reference is made the same way, then read back as the caller
    // reads one it was handed.
    const TQULONG mh = TQGetMainEngineHost(), mp = TQGetMainEnginePort();
    const TQUSHORT mn = TQGetMainEngineNumber(), tn = TQGetThisEngineNumber();
    const TQULONG th = TQGetThisEngineHost(), tp = TQGetThisEnginePort();
    // Only this engine's host and port are swapped; its number and the main engine's values stay.
    // The values are not tied to a context, so calls must not overlap.
    TQSetEngineValues(mn, mh, mp, tn, host, port);
    TQComPtr<ITQFPObjectRef> theirs;
    if (stub->CreateRef(id.get(), theirs.put()) == TQ_S_OK && theirs)
      stub->RefToString(theirs.get(), text, sizeof text);
    // Put back before the text is parsed, so that StringToRef runs under this engine's own
    // address.
    TQSetEngineValues(mn, mh, mp, tn, th, tp);
    if (text[0] != '\0') stub->StringToRef(text, &ref);
  }
  return ref;
}

}  // namespace twoengines
