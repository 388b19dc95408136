// A throw-away install root for tests that start a context the way a host
// does: registry/reg.dat written by the build's own generator, lib/ pointing
// at the built libraries.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

struct ITQContext;

namespace tqtest {

struct RegisteredClass {
  std::string clsid;    // braced text form
  std::string name;     // class name
  std::string library;  // library name without "lib" and ".so"
};

// The classes the build declares for these module libraries (names without
// "lib" and ".so"), in the build's order: its class list
// generated/tqclasses.txt beside the library folder.
std::vector<RegisteredClass> ClassesOf(std::initializer_list<std::string_view> libraries);

// `classes` followed by the classes the build declares for these libraries.
std::vector<RegisteredClass> WithClassesOf(std::vector<RegisteredClass> classes,
                                           std::initializer_list<std::string_view> libraries);

// The classes the build declares under these names, in this order; a name
// it does not declare fails the calling test.
std::vector<RegisteredClass> ClassesNamed(std::initializer_list<std::string_view> names);

// The runtime module classes: context, store, thread, event, binder and
// allocator.
std::vector<RegisteredClass> RuntimeClasses();

// The modules of a host that serves the web, in the order it loads them
// (class identifier texts): the build's list generated/tqhostmodules.txt
// beside the library folder.  The install root's registry file names the
// first of them.
std::vector<std::string> HostModules();
// Those of them that these module libraries serve, in the same order.
std::vector<std::string> HostModulesOf(std::initializer_list<std::string_view> libraries);

class TempInstallRoot {
 public:
  // Lays out a fresh root under /tmp registering `classes`; with
  // `hostModules` (class identifier texts) it also writes the engine
  // configuration (engine 1 as main engine, 127.0.0.1:10818) and the host's
  // module list.
  TempInstallRoot(const std::vector<RegisteredClass>& classes,
                  const std::vector<std::string>* hostModules = nullptr);
  ~TempInstallRoot();
  TempInstallRoot(const TempInstallRoot&) = delete;
  TempInstallRoot& operator=(const TempInstallRoot&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string RegDat() const { return dir_ + "/registry/reg.dat"; }
  // Whether laying out succeeded.
  bool Ok() const { return ok_; }
  // Points TQ_ROOTDIR at this root until destruction.
  void Use();
  // Use(), then starts a context from this root (engine 1, the basic binder,
  // context, store and NLS modules, the binder from the root's lib); what
  // the start prints is swallowed.  Null when it fails.
  ITQContext* Boot();

  // The registry file's text, and a rewrite of it.
  std::string ReadRegDat() const;
  void WriteRegDat(const std::string& text) const;

 private:
  std::string dir_;
  bool ok_ = false;
  bool used_ = false;
  std::string saved_root_;
  bool had_root_ = false;
};

}  // namespace tqtest
