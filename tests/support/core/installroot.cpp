/*
 * Lays out a temporary directory tree that a context can start from, and picks the classes and
 * modules its registry file names. The build's lists beside LibDir() become RegisteredClass
 * records or class identifier texts, which the constructor joins into single arguments for the
 * CMake script that writes reg.dat. Boot() points TQ_ROOTDIR at the tree first, and the destructor
 * puts the variable back. That variable is process-wide, so roots in use together must be
 * destroyed in reverse order of their first Use().
 */
#include "installroot.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "classlist.h"
#include "javaboot.h"
#include "testsupport.h"
#include "tqbootstrap.h"
#include "tqcontext.h"

namespace tqtest {

namespace {

// Runs argv without a shell; true when it exits with 0.
bool run(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execv searches no PATH, so the first argument must be a path to the program.
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent; 127 makes run()
    // return false if execv fails.
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string join(const std::vector<std::string>& items) {
  // Items "a" and "b" give "a@b"; an empty list gives "".
  std::string s;
  for (auto& i : items) s += (s.empty() ? "" : "@") + i;
  return s;
}

}  // namespace

std::vector<RegisteredClass> ClassesOf(std::initializer_list<std::string_view> libraries) {
  std::vector<RegisteredClass> classes;
  for (ListedClass& c : ReadClassList(LibDir(), libraries)) classes.push_back({c.clsid, c.name, c.library});
  return classes;
}

std::vector<RegisteredClass> WithClassesOf(std::vector<RegisteredClass> classes,
                                           std::initializer_list<std::string_view> libraries) {
  for (RegisteredClass& c : ClassesOf(libraries)) classes.push_back(std::move(c));
  return classes;
}

std::vector<RegisteredClass> ClassesNamed(std::initializer_list<std::string_view> names) {
  const std::vector<ListedClass> listed = ReadClassList(LibDir());
  std::vector<RegisteredClass> classes;
  for (std::string_view name : names) {
    bool found = false;
    for (const ListedClass& c : listed) {
      if (c.name != name) continue;
      classes.push_back({c.clsid, c.name, c.library});
      found = true;
      break;
    }
    // The failure is non-fatal: the loop goes on and the result lacks this name.
    if (!found) ADD_FAILURE() << "the build's class list has no class named " << name;
  }
  return classes;
}

std::vector<RegisteredClass> RuntimeClasses() {
  return ClassesOf({"contextmod", "dirsvc", "threadmod", "eventmod", "binder"});
}

std::vector<std::string> HostModules() {
  std::vector<std::string> modules;
  for (const ListedClass& c : ReadHostModules(LibDir())) modules.push_back(c.clsid);
  if (modules.empty()) ADD_FAILURE() << "the build's host module list cannot be read";
  return modules;
}

std::vector<std::string> HostModulesOf(std::initializer_list<std::string_view> libraries) {
  std::vector<std::string> modules;
  // Looping over the build's list on the outside keeps its order, whatever the order of
  // `libraries`.
  for (const ListedClass& c : ReadHostModules(LibDir())) {
    for (std::string_view library : libraries) {
      if (library == c.library) modules.push_back(c.clsid);
    }
  }
  if (modules.empty()) ADD_FAILURE() << "the build's host module list names none of these libraries";
  return modules;
}

TempInstallRoot::TempInstallRoot(const std::vector<RegisteredClass>& classes,
                                 const std::vector<std::string>* hostModules) {
  char tmpl[] = "/tmp/tqroot.XXXXXX";
  // mkdtemp fills in the X's in place, hence the writable array. On failure dir_ stays empty, so
  // the destructor has nothing to remove.
  if (mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  if (!run({"/bin/mkdir", "-p", dir_ + "/registry", dir_ + "/odb", dir_ + "/data"})) return;
  if (symlink(LibDir().c_str(), (dir_ + "/lib").c_str()) != 0) return;
  // The registry names the built libraries themselves, so that their
  // symbols still resolve in reports made after the root is removed.
  std::vector<std::string> entries;
  for (auto& c : classes) entries.push_back(c.clsid + "|" + c.name + "|" + c.library);
  std::vector<std::string> args = {TQ_TEST_CMAKE, "-DOUT=" + RegDat(), "-DLIBDIR=" + LibDir(),
                                   "-DCLASSES=" + join(entries)};
  // A null pointer leaves the definition out, while an empty list still passes "-DHOSTMODULES=".
  if (hostModules != nullptr) args.push_back("-DHOSTMODULES=" + join(*hostModules));
  // CMake needs the -D definitions ahead of -P for the script to see them.
  args.push_back("-P");
  args.push_back(TQ_TEST_REGDAT_SCRIPT);
  ok_ = run(args);
}

TempInstallRoot::~TempInstallRoot() {
  if (used_) {
    if (had_root_) {
      setenv("TQ_ROOTDIR", saved_root_.c_str(), 1);
    } else {
      unsetenv("TQ_ROOTDIR");
    }
  }
  // lib is a symbolic link, so rm drops the link and leaves the built libraries alone.
  if (!dir_.empty()) run({"/bin/rm", "-rf", dir_});
}

void TempInstallRoot::Use() {
  // Only the first call saves the old value; on a later one, such as Boot() after Use(), it would
  // save this root's own path.
  if (!used_) {
    const char* old = std::getenv("TQ_ROOTDIR");
    had_root_ = old != nullptr;
    if (had_root_) saved_root_ = old;
  }
  used_ = true;
  setenv("TQ_ROOTDIR", dir_.c_str(), 1);
}

std::string TempInstallRoot::ReadRegDat() const {
  std::ifstream in(RegDat(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void TempInstallRoot::WriteRegDat(const std::string& text) const {
  std::ofstream out(RegDat(), std::ios::binary | std::ios::trunc);
  out << text;
}

ITQContext* TempInstallRoot::Boot() {
  Use();
  // GoogleTest allows one capture per stream at a time, so a caller must not already be capturing.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ITQContext* ctx =
      BootContext("SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0", "1", (dir_ + "/lib/libbinder.so").c_str());
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  return ctx;
}

}  // namespace tqtest
