/*
 * Switches time readings between the real clock and an installed source.
 */
#include <time.h>

#include <atomic>

#include "testclock.h"
#include "tqcommonrt.h"

namespace {
std::atomic<TQLONGLONG (*)(void)> g_source{nullptr};
// Real wall seconds at installation minus the source's seconds then.
std::atomic<TQLONGLONG> g_wall_base{0};
}  // namespace

TQLONGLONG (*tq_test_time_source())(void) { return g_source.load(std::memory_order_acquire); }

void TQSetTestTimeSource(TQLONGLONG (*nowNS)(void)) {
  // Stored before the source is published, so a reader that sees the source sees its base too:
  // wall 1000 with the source at 40 s gives 960.
  if (nowNS != nullptr) g_wall_base.store(TQLONGLONG(time(nullptr)) - nowNS() / 1000000000LL);
  g_source.store(nowNS, std::memory_order_release);
}

TQLONGLONG TQGetWallSeconds(void) {
  if (TQLONGLONG(*src)(void) = g_source.load(std::memory_order_acquire)) {
    return g_wall_base.load() + src() / 1000000000LL;
  }
  return TQLONGLONG(time(nullptr));
}
