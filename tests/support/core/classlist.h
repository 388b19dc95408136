// The build's class list, generated/tqclasses.txt beside its library folder:
// every class a module library declares, "<clsid>|<name>|<library>" a line.
// Install roots that tests and benchmarks lay out register from it, and
// hosts that serve the web load the modules of generated/tqhostmodules.txt.
#pragma once

#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tqtest {

struct ListedClass {
  std::string clsid;    // braced text form
  std::string name;     // class name
  std::string library;  // library name without "lib" and ".so"
};

// The rows of one of the build's lists of classes, in its order (none when
// it cannot be read).
inline std::vector<ListedClass> ReadListedClasses(const std::string& path) {
  std::vector<ListedClass> classes;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t bar1 = line.find('|');
    const size_t bar2 = bar1 == std::string::npos ? bar1 : line.find('|', bar1 + 1);
    if (bar2 == std::string::npos) continue;
    classes.push_back({line.substr(0, bar1), line.substr(bar1 + 1, bar2 - bar1 - 1), line.substr(bar2 + 1)});
  }
  return classes;
}

// Every listed class, in the list's order (none when the list cannot be
// read).
inline std::vector<ListedClass> ReadClassList(const std::string& libdir) {
  return ReadListedClasses(libdir + "/../generated/tqclasses.txt");
}

// The modules a host that serves the web loads, in that order, as the class
// list has them: generated/tqhostmodules.txt beside the library folder
// (the install root's registry file names the first of them).
inline std::vector<ListedClass> ReadHostModules(const std::string& libdir) {
  return ReadListedClasses(libdir + "/../generated/tqhostmodules.txt");
}

// The listed classes of these libraries, in the list's order.
inline std::vector<ListedClass> ReadClassList(const std::string& libdir,
                                              std::initializer_list<std::string_view> libraries) {
  std::vector<ListedClass> classes;
  for (ListedClass& c : ReadClassList(libdir)) {
    for (std::string_view library : libraries) {
      if (library == c.library) classes.push_back(c);
    }
  }
  return classes;
}

}  // namespace tqtest
