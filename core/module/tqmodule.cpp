#include "tqmodhost.h"

TQModule::TQModule() : word0(0), word1(1), held(nullptr) {}

TQModule::~TQModule() {
  if (held != nullptr) {
    ITQObject* obj = held;
    held = nullptr;
    obj->Release();
  }
}
