// The calling thread's NLS environment, kept in one process-wide
// thread-private slot, and the functions that reach the NLS module of a
// context.
#include <atomic>
#include <cstdio>
#include <mutex>

#include "nlsfuncs.h"
#include "tqstatus.h"
#include "tqthread.h"

namespace {

std::once_flag g_slotOnce;
TQSTATUS g_slotStatus = TQ_E_FAIL;
std::atomic<bool> g_slotReady{false};
TQULONG dwNLSTLDIndex = 0;

}  // namespace

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQNLSAllocThreadSlot() {
  std::call_once(g_slotOnce, [] {
    TQULONG index = 0;
    g_slotStatus = TQNewThreadPrivateIndex(&index);
    if (g_slotStatus == TQ_S_OK) {
      dwNLSTLDIndex = index;
      g_slotReady.store(true, std::memory_order_release);
    }
  });
  return g_slotStatus;
}

TQ_EXTERN_C TQ_EXPORT ITQNLSEnvironment* TQGetThreadNLSEnvironment() {
  ITQObject* held = nullptr;
  if (!g_slotReady.load(std::memory_order_acquire) || TQGetThreadPrivate(dwNLSTLDIndex, &held) != TQ_S_OK) {
    std::printf("TQGetThreadNLSEnvironment: Unable to get NLS TLD\n");
    return nullptr;
  }
  // The slot only ever holds environments (see TQSetThreadNLSEnvironment).
  return static_cast<ITQNLSEnvironment*>(held);
}

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQSetThreadNLSEnvironment(ITQNLSEnvironment* env) {
  if (!g_slotReady.load(std::memory_order_acquire) || TQSetThreadPrivate(dwNLSTLDIndex, env) != TQ_S_OK) {
    std::printf("TQGetThreadNLSEnvironment: Unable to set NLS TLD\n");
    return TQ_E_FAIL;
  }
  return TQ_S_OK;
}

// TQGetNLSModule lives with the NLS environment (nlsenv.cpp).

TQ_EXTERN_C TQ_EXPORT ITQNLSEnvironment* TQCreateNLSEnvironment(ITQContext* ctx) {
  TQComPtr<ITQModuleNLS> module(TQGetNLSModule(ctx));
  if (!module) return nullptr;
  ITQNLSEnvironment* env = nullptr;
  if (module->CreateNLSEnvironment(&env) != TQ_S_OK) env = nullptr;
  return env;
}
