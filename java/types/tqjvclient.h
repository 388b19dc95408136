// The two natives of a Java client class (setObject, getObject) over one
// service client of a module (event log, event manager, thread module,
// request manager, ...).  A module answers every client interface with a client of its own
// that forwards its queries to the module, so the natives ask the handle for
// the client interface of their class (ITQEventLogClient, ...), never for
// plain ITQObjectClient, which would reach whichever client the module
// answers first.
#pragma once

#include <cstdint>

#include "tqcontext.h"
#include "tqjvframe.h"

namespace jvclient {

// SetObject with the object's ITQObject (null for a null or empty handle);
// its status, or 0 when the receiver holds no client C.
template <class C>
std::int32_t SetClientObject(Hcom_zivezevivi_types_COM* self, Hcom_zivezevivi_types_COM* object) {
  return tqjv::Status<C>(self, [&](C* c) -> TQSTATUS {
    tqjv::Ref<ITQObject> o = tqjv::Take<ITQObject>(object);
    return c->SetObject(o.get());
  });
}

// The client's object as a new com.zivezevivi.types.COM holding its own
// reference, or null.
template <class C>
Hcom_zivezevivi_types_COM* GetClientObject(Hcom_zivezevivi_types_COM* self) {
  tqjv::Ref<C> c = tqjv::Take<C>(self);
  if (!c) return nullptr;
  tqjv::Ref<ITQObject> out;
  if (c->GetObject(out.put()) != TQ_S_OK || !out) return nullptr;
  return TQJavaConstructorCOM(kTQJavaCOMClass, out.get());
}

}  // namespace jvclient
