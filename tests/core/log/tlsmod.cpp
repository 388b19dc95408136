// A library loaded with dlopen whose thread_local variable lives in dynamic
// TLS, like the thread_local state of the log, thread and event modules:
// each thread's block is allocated on the thread's first touch.
#include <cstdlib>

namespace {
thread_local void* t_held = nullptr;
}

// Keeps a fresh heap block in the calling thread's TLS block; returns it.
extern "C" __attribute__((visibility("default"))) void* tqtesttls_keep() {
  t_held = std::malloc(64);
  return t_held;
}
