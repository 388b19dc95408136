// Internal invariants checked in the sanitizer trees.  TQ_ASSERT(cond) stops
// the process with the failed condition and its place when `cond` is false
// in a tree built with TQ_CHECKS (the address and thread sanitizer trees);
// elsewhere, the shipped tree included, it compiles to nothing and `cond` is
// not evaluated.  For what the code itself guarantees (a count never below
// zero, a lock the caller holds), never for input from outside.
#pragma once

#if defined(TQ_CHECKS)
#include <cstdio>
#include <cstdlib>

#define TQ_ASSERT(cond)                                                                                      \
  ((cond) ? static_cast<void>(0)                                                                             \
          : (std::fprintf(stderr, "%s:%d: %s: invariant failed: %s\n", __FILE__, __LINE__, __func__, #cond), \
             std::abort()))
#else
#define TQ_ASSERT(cond) static_cast<void>(0)
#endif
