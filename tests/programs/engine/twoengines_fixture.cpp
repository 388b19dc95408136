// The two-engine tests' fixture: "start DIR LIBDIR ODB TQHOST" writes the
// install root in DIR, deploys the test bean and starts engine 2 (its process
// id in DIR/engine2.pid); "stop DIR" stops it and fails when it does not end
// cleanly.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "twoengines.h"

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (!((command == "start" && argc == 6) || (command == "stop" && argc == 3))) {
    std::fprintf(stderr, "usage: twoengines_fixture start DIR LIBDIR ODB TQHOST | stop DIR\n");
    return 2;
  }
  twoengines::Layout layout;
  layout.dir = argv[2];
  std::string error;
  if (command == "stop") {
    const pid_t pid = pid_t(std::atol(twoengines::ReadFile(layout.dir + "/engine2.pid").c_str()));
    if (!twoengines::StopHost(layout, pid, 2, 60, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::printf("engine 2 stopped\n");
    return 0;
  }
  layout.libdir = argv[3];
  layout.odb = argv[4];
  layout.port1 = twoengines::FreePort("127.0.0.1");
  layout.port2 = twoengines::FreePort("127.0.0.2");
  layout.port3 = twoengines::FreePort("127.0.0.1");
  if (!twoengines::WriteRoot(layout, &error) || !twoengines::DeployBean(layout, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const pid_t pid = twoengines::StartHost(layout, argv[5], 2, &error);
  if (pid < 0) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::ofstream(layout.dir + "/engine2.pid") << pid << "\n";
  std::printf("engine 2 (pid %d) serves on %s:%u\n", int(pid), layout.host2.c_str(), layout.port2);
  return 0;
}
