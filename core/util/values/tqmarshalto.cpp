// Marshalling into room of a known size.
#include "tqmarshalto.h"

#include "tqassoc.h"

TQSTATUS TQMarshalInto(ITQMarshal* m, unsigned char* out, TQULONG room, TQULONG* written) {
  *written = 0;
  if (m == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  if (auto* own = dynamic_cast<TQMarshalTo*>(m)) return own->MarshalTo(out, room, written);
  if (auto* assoc = dynamic_cast<TQAssoc*>(m)) return assoc->MarshalTo(out, room, written);
  TQULONG n = 0;
  TQSTATUS st = m->MarshalSize(&n);
  if (st != TQ_S_OK) return st;
  *written = n;
  // A form of exactly room bytes still fits. *written is set before this test, so TQVALWriteTo can
  // tell a failed Marshal (size known) from a failed MarshalSize (size 0).
  if (n > room) return TQ_E_BUFTOOSMALL;
  return m->Marshal(out);
}
