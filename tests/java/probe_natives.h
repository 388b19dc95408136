// Natives of the test bridge library libjvprobe: one of each result kind of
// the frame's shape over the counting test object, and a native whose name
// has an underscore.
#pragma once

#include <cstdint>

#include "java/types/tqjvcom.h"

#define PROBE_NATIVES(X)                                                                       \
  X(com_zivezevivi_test, Probe, pingnative, "(I)I", instance)                                  \
  X(com_zivezevivi_test, Probe, numbernative, "()I", instance)                                 \
  X(com_zivezevivi_test, Probe, isSetnative, "()Z", instance)                                  \
  X(com_zivezevivi_test, Probe, rawFlagnative, "(I)Z", instance)                               \
  X(com_zivezevivi_test, Probe, scalenative, "(IFD)D", instance)                               \
  X(com_zivezevivi_test, Probe, halfnative, "(F)F", instance)                                  \
  X(com_zivezevivi_test, Probe, childnative, "()Lcom/zivezevivi/test/Probe;", instance)        \
  X(com_zivezevivi_test, Probe, childJavanative, "()Ljava/lang/Object;", instance)             \
  X(com_zivezevivi_test, Probe, pairnative, "()Lcom/zivezevivi/test/getPairIProbe;", instance) \
  X(com_zivezevivi_test, Probe, touchnative, "()V", instance)                                  \
  X(com_zivezevivi_test, Probe, relaynative, "(Lcom/zivezevivi/types/COM;I)I", instance)       \
  X(com_zivezevivi_test, Probe, sumnative, "(IJD)J", static_)                                  \
  X(com_zivezevivi_test, Probe, dblValnative, "(Ljava/lang/Object;)D", static_)                \
  X(com_zivezevivi_nls, NLSEnvironment, isOperatingCharsetEqualsISO8859_1, "()Z", instance)

// The holder of Pair's two outputs.
inline constexpr const char* kPairHolder = "com/zivezevivi/test/getPairIProbe";
struct ClassPairHolder {
  std::int32_t number;
  Hcom_zivezevivi_types_COM* object;
};
