// Typed values from Java code: any type, union type, reserved words and
// member through both conversions of the bridge and a value list's
// marshalled form.  A value that converts comes back from Java with the same
// binary form, and its list reads back what it wrote.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "java/types/tqjvframe.h"
#include "javakit.h"
#include "javaprobe.h"

namespace {

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  template <class T>
  T Take() {
    T v{};
    std::size_t k = n < sizeof(T) ? n : sizeof(T);
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
};

std::vector<unsigned char> Form(tagTQVAL* v) {
  std::vector<unsigned char> out(TQVALWrite(v, nullptr));
  TQVALWrite(v, out.data());
  return out;
}

std::vector<unsigned char> Marshal(const TQComPtr<ITQValList>& l) {
  TQComPtr<ITQMarshal> m;
  if (l.As(m) != TQ_S_OK) __builtin_trap();
  TQULONG n = 0;
  m->MarshalSize(&n);
  std::vector<unsigned char> out(n);
  m->Marshal(out.data());
  return out;
}

void Free(tagTQVAL* v) {
  if (v == nullptr) return;
  TQJavaClearTQVAL(v);
  delete v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tqtest::CountingObject object;
  tqtest::JavaVM vm;  // a fresh machine: no object outlives the run
  Reader in{data, size};
  auto type = in.Take<std::int32_t>();
  auto tagType = in.Take<std::int32_t>();
  // Mostly types of the table, sometimes anything.
  if ((tagType & 0x40000000) == 0) tagType = static_cast<std::int32_t>(static_cast<std::uint32_t>(tagType) % 80u);
  auto r1 = in.Take<std::int32_t>();
  auto r2 = in.Take<std::int32_t>();
  auto r3 = in.Take<std::int32_t>();
  auto i = in.Take<std::int32_t>();
  auto f = in.Take<float>();
  auto d = in.Take<double>();
  auto refKind = in.Take<std::uint8_t>();
  Hcom_zivezevivi_types_TQVAL* jv = tqtest::NewJavaTQVAL(type, tagType, r1, r2, r3);
  tqtest::JavaTQVALtagData& tag = tqtest::Tag(jv);
  tag.i = i;
  tag.f = f;
  tag.d = d;
  std::u16string units(in.n / 2, u'\0');
  std::memcpy(units.data(), in.p, units.size() * 2);
  switch (refKind % 5) {
    case 1: tag.l = tqtest::JavaString(units); break;
    case 2: tag.l = TQMakeJavaArrayOfByte(in.p, static_cast<TQLONG>(in.n)); break;
    case 3: tag.l = tqtest::NewCOM(object.Unknown()); break;
    case 4: tag.l = tqtest::NewCOM(nullptr); break;
    default: break;
  }
  if ((refKind & 0x80) != 0) vm.values().SetRaising(refKind & 0x40 ? "pstrVal" : "dblVal");

  tagTQVAL* v = TQJavaGetTQVAL(jv);
  if (exceptionOccurred(EE())) __builtin_trap();
  if (v == nullptr) return 0;
  vm.values().SetRaising("");
  if ((v->vt & TQVT_BORROWED) != 0) __builtin_trap();

  // Through Java and back: the same binary form.
  Hcom_zivezevivi_types_TQVAL* j = TQMakeJavaTQVAL(v);
  if (j == nullptr || exceptionOccurred(EE())) __builtin_trap();
  tagTQVAL* back = TQJavaGetTQVAL(j);
  if (back == nullptr) __builtin_trap();
  bool nanFloat = v->vt == TQVT_R4 && std::isnan(v->fltVal);  // a float's NaN may be quietened
  if (!nanFloat && Form(v) != Form(back)) __builtin_trap();

  // Through a list's marshalled form.
  TQComPtr<ITQValList> list(TQCreateValList());
  if (list->SetVal(const_cast<char*>("v"), v) != TQ_S_OK) __builtin_trap();
  std::vector<unsigned char> bytes = Marshal(list);
  TQComPtr<ITQValList> again(TQCreateValList());
  TQComPtr<ITQMarshal> m = again.TryAs<ITQMarshal>();
  if (!m || m->Unmarshal(bytes.data(), static_cast<TQULONG>(bytes.size())) != TQ_S_OK) __builtin_trap();
  m.reset();
  if (Marshal(again) != bytes) __builtin_trap();
  tagTQVAL got{};
  if (again->GetVal(const_cast<char*>("v"), &got) != TQ_S_OK) __builtin_trap();
  TQMakeJavaTQVAL(&got);
  TQVALClear(&got);
  again.reset();
  list.reset();
  Free(back);
  Free(v);
  if (exceptionOccurred(EE())) __builtin_trap();
  return 0;
}
