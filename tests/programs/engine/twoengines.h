// Two engines on this machine for the bean-call tests and the round-trip
// benchmark: one install root configuring engine 1 at 127.0.0.1, engine 2 at
// 127.0.0.2 (or 127.0.0.1 on another port) and engine 3, configured but never
// started; engine 2 runs as tqhost in a process of its own, engine 1 is
// booted into the calling process the same way a host boots it.  Both load
// the bean container, the remote-invocation module and the test module of
// bridge and security fakes by class identifier.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tqcontext.h"
#include "tqeb.h"

namespace twoengines {

// {7E57BEA0-0001-11D2-94B6-0060083A5082}: the session bean served by engine 2.
inline constexpr GUID kBean{0x7e57bea0, 0x0001, 0x11d2, {0x94, 0xb6, 0x00, 0x60, 0x08, 0x3a, 0x50, 0x82}};
inline constexpr char kMethod[] = "doWork";
inline constexpr char kRemote[] = "com.test.TwoEngine";  // the bean's remote interface
inline constexpr char kAllowed[] = "alice";  // the one name engine 2's access list for the method grants

struct Layout {
  std::string dir;     // the install root
  std::string libdir;  // the built libraries
  std::string odb;     // the message databases to link to ("" for none)
  std::string host1 = "127.0.0.1", host2 = "127.0.0.2", host3 = "127.0.0.1";
  unsigned port1 = 0, port2 = 0, port3 = 0;
};

// A free TCP port on `host`.
unsigned FreePort(const char* host);
// Writes the install root (registry/reg.dat, lib and odb links); the ports
// must be set.  Written again over an earlier one.
bool WriteRoot(const Layout& layout, std::string* error);
// Reads the ports of a root written before.
bool ReadRoot(Layout* layout);
// Deploys the bean from a context booted in this process (as engine 3); the
// store writes it to the registry file.
bool DeployBean(const Layout& layout, std::string* error);

// Starts `tqhost --engine N` on the root with its output in
// <dir>/engine<N>.log and waits until it serves engine requests; its process
// id, or -1 (the reason in `error`).
pid_t StartHost(const Layout& layout, const std::string& tqhost, int engine, std::string* error);
// Stops it with SIGTERM; false when it does not end within `seconds`, or
// when its log holds a sanitizer report.
bool StopHost(const Layout& layout, pid_t pid, int engine, int seconds, std::string* error);
std::string ReadFile(const std::string& path);

// Engine 1 booted in this process.
class Engine {
 public:
  // TQ_ROOTDIR is pointed at the root; the context is made for engine
  // `number` and the host's modules are loaded in order.
  Engine(const Layout& layout, const char* number);
  ~Engine();
  bool Ok() const { return ctx_ && error_.empty(); }
  const std::string& Error() const { return error_; }
  ITQContext* Context() const { return ctx_.get(); }
  // The caller owns the reference handed out.
  template <class I>
  I* Get(const char* name) {
    TQComPtr<I> out;
    if (TQContextGet(ctx_.get(), name, out.put()) != TQ_S_OK) return nullptr;
    return out.detach();
  }
  // A reference to a stateful bean object (store id `n`) owned by the
  // engine at host and port.
  ITQFPObjectRef* RefOn(TQULONG host, TQULONG port, TQULONG n);

 private:
  TQComPtr<ITQContext> ctx_;
  std::vector<TQComPtr<ITQModule>> modules_;
  std::string error_;
};

TQULONG Ip(const std::string& text);

}  // namespace twoengines
