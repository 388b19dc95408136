// libjvwebconnector: the engine side of the web connector for Java code.
// Each native makes one call of its object's interface and converts its
// arguments and results; the library keeps no state.
#include <cstdint>

#include "jvsecshape.h"
#include "tqjvclient.h"
#include "jvwebconnector_natives.h"
#include "tqbuffer.h"
#include "tqconn.h"
#include "tqnotify.h"
#include "tqprot.h"

using jvsec::HCOM;
using jvsec::U;

// ---- com.zivezevivi.hsapicli.HSAPICli ----------------------------------------

// The Java ints a, b and c reach the sink as unsigned 32-bit words.
TQJV_NATIVE(std::int32_t)
com_zivezevivi_hsapicli_HSAPICli_onNotifynative(HCOM* self, HCOM* source, std::int32_t code, std::int32_t a,
                                                std::int32_t b, std::int32_t c) {
  return tqjv::Status<ITQNotify>(self, [&](ITQNotify* n) {
    tqjv::Ref<ITQObject> s = tqjv::Take<ITQObject>(source);
    return n->OnNotify(s.get(), U(code), U(a), U(b), U(c));
  });
}

// ---- com.zivezevivi.hsapicli.HSAPICliModule ----------------------------------

TQJV_NATIVE(HCOM*) com_zivezevivi_hsapicli_HSAPICliModule_createProtnative(HCOM* self) {
  return tqjv::WrapOnSuccess<ITQModuleProt, ITQObject>(
      self, kTQJavaCOMClass, [](ITQModuleProt* m, ITQObject** p) { return m->CreateProt(p); });
}

// ---- com.zivezevivi.hsapicli.HSAPICliProt ------------------------------------

// One request frame: an empty connection or buffer handle passes null.
TQJV_NATIVE(std::int32_t)
com_zivezevivi_hsapicli_HSAPICliProt_onRecvBuffernative(HCOM* self, HCOM* conn, std::int32_t w0, std::int32_t w1,
                                                        std::int32_t w2, HCOM* buffer, std::int32_t n) {
  return tqjv::Status<ITQProt>(self, [&](ITQProt* p) {
    tqjv::Ref<ITQConn> c = tqjv::Take<ITQConn>(conn);
    tqjv::Ref<ITQBuffer> b = tqjv::Take<ITQBuffer>(buffer);
    return p->OnRecvBuffer(c.get(), U(w0), U(w1), U(w2), b.get(), U(n));
  });
}

// ---- com.zivezevivi.hsapicli.HSAPICliProtELC and HSAPICliProtRMC -------------

// The handler's event log, through its event-log client face.
TQJV_NATIVE(std::int32_t) com_zivezevivi_hsapicli_HSAPICliProtELC_setObjectnative(HCOM* self, HCOM* object) {
  return jvclient::SetClientObject<ITQEventLogClient>(self, object);
}
TQJV_NATIVE(HCOM*) com_zivezevivi_hsapicli_HSAPICliProtELC_getObjectnative(HCOM* self) {
  return jvclient::GetClientObject<ITQEventLogClient>(self);
}

// The handler's request manager, through its request-manager client face.
TQJV_NATIVE(std::int32_t) com_zivezevivi_hsapicli_HSAPICliProtRMC_setObjectnative(HCOM* self, HCOM* object) {
  return jvclient::SetClientObject<ITQRequestMgrClient>(self, object);
}
TQJV_NATIVE(HCOM*) com_zivezevivi_hsapicli_HSAPICliProtRMC_getObjectnative(HCOM* self) {
  return jvclient::GetClientObject<ITQRequestMgrClient>(self);
}

TQJV_DEFINE_STUBS(JVWEBCONNECTOR_NATIVES)
