// Console output of the core library's log functions.
#pragma once

#include "tqtypes.h"

// Writes `text` to standard output as it is (no newline added).
TQ_HIDDEN void tq_util_print(const char* text);
