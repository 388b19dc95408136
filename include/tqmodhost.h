// The three-word holder of the module base library (libmodhost).
#pragma once

#include "tqunknown.h"

class TQ_EXPORT TQModule {
 public:
  TQModule();
  ~TQModule();
  TQModule(const TQModule&) = delete;
  TQModule& operator=(const TQModule&) = delete;

  TQULONG word0;    // always 0
  TQULONG word1;    // always 1
  ITQObject* held;  // the held object; released by the destructor
};
