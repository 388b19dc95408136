// The native peer of a Java AppLogic object: the ITQAppLogic held in its
// `pUnk` (with one reference), made on first use.
#pragma once

#include <atomic>
#include <cstdint>

#include "tqapplogic.h"
#include "tqjvframe.h"

namespace jvlogic {

// The peer of `self`, with a reference for the caller.  Without one, make()
// gives a new logic (its creation reference the caller's, or null) and the
// empty `pUnk` is claimed with a compare-and-swap: of threads racing on a
// fresh object exactly one stores its logic, the others release their own
// and use the winner's.  A `pUnk` that holds another kind of object is never
// overwritten.  Null for an object without instance data, when make() fails
// or when `pUnk` holds something else.
template <class Make>
tqjv::Ref<ITQAppLogic> Peer(Hcom_zivezevivi_types_COM* self, Make&& make) {
  if (self == nullptr || self->obj == nullptr) return {};
  std::int32_t* slot = &unhand(self)->pUnk;
  std::atomic_ref<std::int32_t> field(*slot);
  // The handle is read before the interface is asked for, so a claim by
  // another thread in between makes the compare-and-swap below fail.
  std::int32_t seen = field.load(std::memory_order_acquire);
  tqjv::Ref<ITQAppLogic> p = tqjv::Take<ITQAppLogic>(self);
  if (p || seen != 0) return p;
  tqjv::Ref<ITQAppLogic> mine(make());
  if (!mine) return {};
  // The field's reference is taken before the field can be seen (and
  // cleared) by another thread.
  mine->AddRef();
  std::int32_t handle = nmi::HandleNew(mine.get(), nmi::HandleKind::Interface);
  if (handle != 0 && field.compare_exchange_strong(seen, handle, std::memory_order_acq_rel)) return mine;
  if (handle != 0) nmi::HandleDrop(handle, nmi::HandleKind::Interface);
  mine->Release();  // the field's reference that was never stored
  mine.reset();     // the loser releases its own logic
  return tqjv::Take<ITQAppLogic>(self);
}

}  // namespace jvlogic
