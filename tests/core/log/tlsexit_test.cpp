// Threads of dlopened libraries (the log's flush thread, the event daemon)
// may still be alive, with thread_local state in dynamic TLS, when a test
// process ends.  The leak check at exit scans those threads: it must neither
// crash on their TLS blocks nor report what only those blocks reference.
// A failure shows as a non-zero exit after every case has passed.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "testsupport.h"

namespace {

using KeepFn = void* (*)();

// Threads that keep their TLS block until the process ends.
struct Parked {
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
};

TEST(DynamicTlsAtExit, ThreadsHoldingADlopenedLibrarysTlsLeaveTheLeakCheckWhole) {
  void* h = dlopen(tqtest::LibPath("tqtesttls").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  auto keep = reinterpret_cast<KeepFn>(dlsym(h, "tqtesttls_keep"));
  ASSERT_NE(keep, nullptr);
  EXPECT_NE(keep(), nullptr);  // the main thread's block
  // Blocks are small heap blocks: enough threads that one of them starts
  // anywhere in a page, the start of a page's first block included.
  constexpr int kThreads = 8;
  // Never destroyed: the threads wait on it while the process ends.
  static Parked& parked = *new Parked;
  for (int i = 0; i < kThreads; ++i) {
    std::thread([keep] {
      void* mine = keep();
      std::unique_lock<std::mutex> l(parked.mu);
      ++parked.ready;
      parked.cv.notify_all();
      parked.cv.wait(l, [mine] { return mine == nullptr; });  // never: parked until exit
    }).detach();
  }
  std::unique_lock<std::mutex> l(parked.mu);
  parked.cv.wait(l, [] { return parked.ready == kThreads; });
}

}  // namespace
