/*
 * Writes text to stdout and flushes at once; null prints nothing.
 */
#include "tqtypes.h"
#include "utilprint.h"

#include <cstdio>

void tq_util_print(const char* text) {
  if (text == nullptr) return;
  std::fputs(text, stdout);
  std::fflush(stdout);
}
