/*
 * Keeps the process-wide INTERNATIONAL switch in one atomic, so threads read it without locking.
 */
#include "nlslib.h"

#include <atomic>

namespace {
std::atomic<char> bInternational{0};
}

char TQIsInternational() { return bInternational.load(std::memory_order_acquire); }

void TQNLSSetInternational(char on) { bInternational.store(on != 0 ? 1 : 0, std::memory_order_release); }
