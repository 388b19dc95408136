// The installed test time source (null normally).
#pragma once

#include "tqtypes.h"

TQ_HIDDEN TQLONGLONG (*tq_test_time_source())(void);
