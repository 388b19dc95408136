#include "tqmodhost.h"
#include "tqobject.h"

TQModule::TQModule() : word0(0), word1(1), held(nullptr) {}

// The holder's layout is public (three words), so the held reference is a
// plain field: adopted here, cleared before it goes.
TQModule::~TQModule() { TQComPtr<ITQObject> last(std::exchange(held, nullptr)); }
