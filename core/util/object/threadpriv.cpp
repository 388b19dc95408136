// Thread-private slots that hold counted objects, over the portable
// runtime's thread-private indices.
#include "portrt.h"
#include "tqobject.h"
#include "tqthread.h"

namespace {

// The runtime's destructor of a slot value: the slot owned one reference.
void release_slot_value(void* value) { TQComPtr<ITQObject> owned(static_cast<ITQObject*>(value)); }

}  // namespace

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQNewThreadPrivateIndex(TQULONG* index) {
  if (index == nullptr) return TQ_E_INVALIDARG;
  PRUintn i = 0;
  if (PR_NewThreadPrivateIndex(&i, release_slot_value) != PR_SUCCESS) return TQ_E_FAIL;
  *index = TQULONG(i);
  return TQ_S_OK;
}

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQSetThreadPrivate(TQULONG index, ITQObject* object) {
  // The slot keeps one reference: storing the object it already holds
  // changes nothing, and the runtime releases a value it replaces.
  if (object != nullptr && PR_GetThreadPrivate(PRUintn(index)) == object) return TQ_S_OK;
  TQComPtr<ITQObject> kept = TQComPtr<ITQObject>::share(object);
  if (PR_SetThreadPrivate(PRUintn(index), kept.get()) != PR_SUCCESS) return TQ_E_FAIL;
  kept.detach();  // the slot owns it now
  return TQ_S_OK;
}

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetThreadPrivate(TQULONG index, ITQObject** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  auto* object = static_cast<ITQObject*>(PR_GetThreadPrivate(PRUintn(index)));
  *out = TQComPtr<ITQObject>::share(object).detach();  // the caller's reference
  return TQ_S_OK;
}
