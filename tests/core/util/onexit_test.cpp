// The scope guard: it runs once on every way out of its scope, and not at
// all once dismissed.
#include <gtest/gtest.h>

#include <stdexcept>

#include "tqonexit.h"

namespace {

int LeaveEarly(bool early, int* ran) {
  TQOnExit count([ran] { ++*ran; });
  if (early) return 1;
  return 2;
}

TEST(OnExit, RunsOnceOnEveryWayOut) {
  int ran = 0;
  EXPECT_EQ(LeaveEarly(true, &ran), 1);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(LeaveEarly(false, &ran), 2);
  EXPECT_EQ(ran, 2);
  try {
    TQOnExit count([&ran] { ++ran; });
    throw std::runtime_error("out");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ran, 3) << "unwinding runs it too";
}

TEST(OnExit, DismissedItDoesNotRun) {
  int ran = 0;
  {
    TQOnExit count([&ran] { ++ran; });
    count.Dismiss();
  }
  EXPECT_EQ(ran, 0);
}

}  // namespace
