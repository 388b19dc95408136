/*
 * Passes message ids to one swappable callback.
 */
#include "tqutillog.h"

#include <atomic>

namespace {
std::atomic<TQUtilLogSink> g_sink{nullptr};
}  // namespace

TQUtilLogSink TQUtilSetLogSink(TQUtilLogSink sink) { return g_sink.exchange(sink); }

void TQUtilLog(TQULONG msgId, TQULONG eventType) {
  // Loaded once, so a concurrent reset cannot null the tested pointer.
  if (TQUtilLogSink sink = g_sink.load(std::memory_order_acquire)) sink(msgId, eventType);
}
