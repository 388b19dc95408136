// Shared pieces of the load-balancer tests: a temporary install root with the
// file store over it, servers on loopback addresses, and component names.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqgds.h"

namespace lbtest {

const std::string kProduct = TQ_PRODUCT_ROOT_KEY;
const std::string kHttpApi = kProduct + "\\4.0\\CCS0\\HTTPAPI";
const std::string kLoadB = kProduct + "\\4.0\\CCS0\\LOADB";
const std::string kServers = kProduct + "\\4.0\\GMS\\OES\\SERVERS";
const std::string kClassDef = kProduct + "\\ClassDef";

inline TQULONG Ip(const char* dotted) { return inet_addr(dotted); }

inline std::string Text(TQULONG address, TQUSHORT port) {
  in_addr a{};
  a.s_addr = address;
  char buf[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(port);
}

// A component's class identifier, numbered.
inline GUID Component(TQULONG n) {
  return GUID{0x1B0C0000u + n, 0x5154, 0x11D0, {0x80, 0x28, 0x4C, 0x42, 0x43, 0x4C, 0x49, 0x00}};
}

inline std::string ClassText(const GUID& g) {
  char s[64] = {0};
  EXPECT_EQ(TQGUIDToString(g, s, sizeof s), TQ_S_OK);
  return s;
}

// A fresh install root holding the build's registry file (the built module
// libraries registered by class identifier) and message databases, with the
// file store module over it.  TQ_ROOTDIR points at it while it lives.
class TempRoot {
 public:
  TempRoot() {
    const char* old = std::getenv("TQ_ROOTDIR");
    if (old != nullptr) saved_ = old;
    char tmpl[] = "/tmp/tqlbcli.XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string cmd = "mkdir -p '" + dir_ + "/registry' && cp '" + saved_ + "/registry/reg.dat' '" + dir_ +
                            "/registry/reg.dat' && ln -s '" + saved_ + "/odb' '" + dir_ + "/odb'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    setenv("TQ_ROOTDIR", dir_.c_str(), 1);
    EXPECT_EQ(TQModuleGDSBasic(store.put()), TQ_S_OK);
    EXPECT_EQ(store->GetLocalRoot(root.put()), TQ_S_OK);
  }
  ~TempRoot() {
    root.reset();
    store.reset();
    setenv("TQ_ROOTDIR", saved_.c_str(), 1);
    (void)std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  ITQGDSKey* Key(const std::string& path) {
    TQComPtr<ITQGDSKey> k;
    EXPECT_EQ(root->CreateSubKey(path.c_str(), "", 0, k.put()), TQ_S_OK) << path;
    return k.detach();
  }
  void PutString(const std::string& path, const char* name, const std::string& value) {
    TQComPtr<ITQGDSKey> k(Key(path));
    EXPECT_EQ(k->SetValue(name, TQGDS_TYPE_STRING, reinterpret_cast<const unsigned char*>(value.c_str()),
                          TQULONG(value.size() + 1)),
              TQ_S_OK);
  }
  void PutDword(const std::string& path, const char* name, TQULONG value) {
    TQComPtr<ITQGDSKey> k(Key(path));
    EXPECT_EQ(k->SetValue(name, TQGDS_TYPE_DWORD, reinterpret_cast<const unsigned char*>(&value), 4), TQ_S_OK)
        << path << " " << name;
  }
  bool GetString(const std::string& path, const char* name, std::string* out) {
    TQComPtr<ITQGDSKey> k;
    if (root->GetSubKey(path.c_str(), k.put()) != TQ_S_OK || k.get() == nullptr) return false;
    char buf[256] = {0};
    TQULONG type = 0, size = sizeof buf;
    bool ok = k->GetValue(name, &type, reinterpret_cast<unsigned char*>(buf), &size) == TQ_S_OK &&
              type == TQGDS_TYPE_STRING;
    k.reset();
    if (ok) *out = buf;
    return ok;
  }
  bool GetDword(const std::string& path, const char* name, TQULONG* out) {
    TQComPtr<ITQGDSKey> k;
    if (root->GetSubKey(path.c_str(), k.put()) != TQ_S_OK || k.get() == nullptr) return false;
    TQULONG type = 0, size = 4, v = 0;
    bool ok = k->GetValue(name, &type, reinterpret_cast<unsigned char*>(&v), &size) == TQ_S_OK &&
              type == TQGDS_TYPE_DWORD;
    k.reset();
    if (ok) *out = v;
    return ok;
  }
  // The web connector's address and port: the main server.
  void SetMain(const std::string& ip, TQULONG port) {
    PutString(kHttpApi, "TQIP", ip);
    PutDword(kHttpApi, "TQPortNum", port);
  }
  // A server of the group "OES".
  void AddGroupServer(const std::string& name) { PutDword(kServers, name.c_str(), 1); }
  // A preferred server of a component: a value of its class's "GDS" key
  // whose data enables it (bit 0).
  void AddPreference(const GUID& component, const std::string& name, TQULONG data = 1) {
    PutDword(kClassDef + "\\" + ClassText(component) + "\\GDS", name.c_str(), data);
  }

  const std::string& Dir() const { return dir_; }

  TQComPtr<ITQModuleGDS> store;
  TQComPtr<ITQGDSKey> root;

 private:
  std::string dir_, saved_;
};

// A TCP server of the test on a loopback address and a free port.  An
// answering one accepts and closes every connection on a thread of its own; a
// silent one has a full backlog and never accepts, so a connect to it waits.
class Listener {
 public:
  explicit Listener(const char* ip, bool silent = false) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = inet_addr(ip);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << ip;
    EXPECT_EQ(listen(fd_, silent ? 0 : 64), 0);
    socklen_t len = sizeof sa;
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    address = sa.sin_addr.s_addr;
    port = ntohs(sa.sin_port);
    if (silent) {
      // One completed connection fills a backlog of 0; later handshakes are dropped.
      filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      EXPECT_EQ(connect(filler_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    } else {
      thread_ = std::thread([this] {
        while (!stop_.load()) {
          pollfd p{fd_, POLLIN, 0};
          if (poll(&p, 1, 20) > 0) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) close(c);
          }
        }
      });
    }
  }
  ~Listener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (filler_ >= 0) close(filler_);
    close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::string Name() const { return Text(address, port); }

  TQULONG address = 0;
  TQUSHORT port = 0;

 private:
  int fd_ = -1;
  int filler_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A port of the loopback address that nothing listens on: a connect to it is
// refused at once.  The port stays bound (without listening) for the rest of
// the run, so no later server of the test gets it.
inline TQUSHORT ClosedPort(const char* ip) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = inet_addr(ip);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  return ntohs(sa.sin_port);
}

}  // namespace lbtest
