// A container module standing on its own: its Init keeps the context, loads
// "tqeb" and takes the event log, but builds none of the container's
// services, so that a test can make exactly the ones it looks at.
#pragma once

#include "ebmodule.h"

namespace ebtest {

class PartsModule : public TQEBModule {
 public:
  TQSTATUS Init(ITQObject* context) override { return InitBase(context); }
};

}  // namespace ebtest
