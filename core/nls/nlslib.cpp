#include "nlslib.h"

#include <atomic>

namespace {
std::atomic<TQULONG> g_cLibLock{0};
std::atomic<char> bInternational{0};
}

TQULONG TQNLSLibLockInc() { return g_cLibLock.fetch_add(1, std::memory_order_acq_rel) + 1; }

TQULONG TQNLSLibLockDec() {
  TQULONG cur = g_cLibLock.load(std::memory_order_acquire);
  while (cur != 0) {
    if (g_cLibLock.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel)) return cur - 1;
  }
  return 0;
}

TQULONG TQNLSLibLockCount() { return g_cLibLock.load(std::memory_order_acquire); }

char TQIsInternational() { return bInternational.load(std::memory_order_acquire); }

void TQNLSSetInternational(char on) { bInternational.store(on != 0 ? 1 : 0, std::memory_order_release); }
