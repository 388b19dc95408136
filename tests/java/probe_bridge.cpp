// libjvprobe: a bridge library for the tests, built like every bridge.
#include <cstdint>

#include "java/types/tqjvframe.h"
#include "javaprobe.h"
#include "probe_natives.h"

using tqtest::ITQTestProbe;
using HProbe = Hcom_zivezevivi_types_COM;

// Only Ping's status leaves the lambda; the value Ping writes to out is dropped there.
TQJV_NATIVE(std::int32_t) com_zivezevivi_test_Probe_pingnative(HProbe* self, std::int32_t v) {
  return tqjv::Status<ITQTestProbe>(self, [&](ITQTestProbe* p) {
    std::int32_t out = 0;
    return p->Ping(v, &out);
  });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_test_Probe_numbernative(HProbe* self) {
  return tqjv::Number<ITQTestProbe>(self, [](ITQTestProbe* p) { return p->Number(); });
}

TQJV_NATIVE(bool) com_zivezevivi_test_Probe_isSetnative(HProbe* self) {
  return tqjv::Flag<ITQTestProbe>(self, [](ITQTestProbe* p) { return p->Number(); });
}

// Gives its argument back as the flag, so the stub's rule shows.
TQJV_NATIVE(std::int32_t) com_zivezevivi_test_Probe_rawFlagnative(HProbe*, std::int32_t v) { return v; }

TQJV_NATIVE(double) com_zivezevivi_test_Probe_scalenative(HProbe* self, std::int32_t a, float b, double c) {
  tqjv::Ref<ITQTestProbe> p = tqjv::Take<ITQTestProbe>(self);
  // When Take yields no probe the answer is 0.0, which looks the same as a real zero from Scale.
  return p ? p->Scale(a, b, c) : 0.0;
}

// The 2 is converted to float, so nothing is truncated: 3 gives 1.5.
TQJV_NATIVE(float) com_zivezevivi_test_Probe_halfnative(HProbe*, float f) { return f / 2; }

TQJV_NATIVE(HProbe*) com_zivezevivi_test_Probe_childnative(HProbe* self) {
  // The class name here has to agree with the return type in childnative's PROBE_NATIVES row.
  return tqjv::Wrap<ITQTestProbe>(self, "com/zivezevivi/test/Probe",
                                  [](ITQTestProbe* p, IUnknown** out) { return p->Child(out); });
}

TQJV_NATIVE(Hjava_lang_Object*) com_zivezevivi_test_Probe_childJavanative(HProbe* self) {
  return tqjv::WrapJava<ITQTestProbe>(self, [](ITQTestProbe* p, IUnknown** out) { return p->Child(out); });
}

namespace {
// Carries Pair's two outputs from the lambda that calls Pair to the one that fills the Java
// holder.
struct PairOuts {
  std::int32_t number;
  tqjv::Ref<IUnknown> object;
};
}  // namespace

TQJV_NATIVE(Hjava_lang_Object*) com_zivezevivi_test_Probe_pairnative(HProbe* self) {
  return tqjv::Hold<ITQTestProbe, ClassPairHolder, PairOuts>(
      self, kPairHolder, [](ITQTestProbe* p, PairOuts& o) { return p->Pair(&o.number, o.object.put()); },
      [](ClassPairHolder& h, PairOuts& o) {
        h.number = o.number;
        // The holder's field is a COM handle, not an interface pointer, so a Java Probe is
        // constructed around the pointer first.
        h.object = TQJavaConstructorCOM("com/zivezevivi/test/Probe", o.object.get());
      });
}

TQJV_NATIVE(void) com_zivezevivi_test_Probe_touchnative(HProbe* self) {
  tqjv::Call<ITQTestProbe>(self, [](ITQTestProbe* p) { p->Number(); });
}

// Pings the probe held by another handle, on behalf of the receiver.
TQJV_NATIVE(std::int32_t) com_zivezevivi_test_Probe_relaynative(HProbe* self, HProbe* other, std::int32_t v) {
  // The receiver's own probe goes unused; the ping goes to the one taken from other. The
  // spelled-out return type gives both returns one type.
  return tqjv::Status<ITQTestProbe>(self, [&](ITQTestProbe*) -> TQSTATUS {
    tqjv::Ref<ITQTestProbe> o = tqjv::Take<ITQTestProbe>(other);
    if (!o) return TQ_E_INVALIDARG;
    std::int32_t out = 0;
    return o->Ping(v, &out);
  });
}

TQJV_NATIVE(std::int64_t) com_zivezevivi_test_Probe_sumnative(HProbe*, std::int32_t a, std::int64_t b, double c) {
  // c loses its fraction toward zero before the 64-bit addition: 1, 2 and 3.9 give 6.
  return a + b + static_cast<std::int64_t>(c);
}

TQJV_NATIVE(double) com_zivezevivi_test_Probe_dblValnative(HProbe*, Hjava_lang_Object* o) {
  return execute_double_java_dynamic_method(nullptr, o, "dblVal", "()D");
}

TQJV_NATIVE(bool) com_zivezevivi_nls_NLSEnvironment_isOperatingCharsetEqualsISO8859_1(Hjava_lang_Object*) {
  return true;
}

// Each row's first three fields, joined by underscores, spell the name of a native above, so
// renaming one means changing its row too.
TQJV_DEFINE_STUBS(PROBE_NATIVES)
