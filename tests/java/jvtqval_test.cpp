// Typed values across the bridge, checked against the binary form of values
// in a real value list: Java TQVAL -> native value -> list -> marshalled
// bytes, and marshalled bytes -> list -> native value -> Java TQVAL.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "java/types/tqjvframe.h"
#include "javakit.h"
#include "javaprobe.h"
#include "tqobject.h"

namespace {

using Bytes = std::vector<unsigned char>;
using HVal = Hcom_zivezevivi_types_TQVAL;
using tqtest::NewJavaTQVAL;
using tqtest::Tag;

Bytes Hex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The one-entry list "a" holding v, marshalled.
Bytes MarshalOne(tagTQVAL* v) {
  TQComPtr<ITQValList> list(TQCreateValList());
  EXPECT_EQ(list->SetVal(const_cast<char*>("a"), v), TQ_S_OK);
  TQComPtr<ITQMarshal> m;
  EXPECT_EQ(list->QueryInterface(IID_ITQMarshal, m.put_void()), TQ_S_OK);
  TQULONG n = 0;
  m->MarshalSize(&n);
  Bytes out(n);
  m->Marshal(out.data());
  return out;
}

// A value with all 16 bytes zero (brace-initialising sets only the union's
// first member).
tagTQVAL Zero() {
  tagTQVAL v;
  std::memset(&v, 0, sizeof v);
  return v;
}

struct Owned {
  explicit Owned(tagTQVAL* v) : v(v) {}
  ~Owned() {
    if (v != nullptr) {
      TQJavaClearTQVAL(v);
      delete v;
    }
  }
  tagTQVAL* v;
};

// Gives back the reference a Java value's COM holds, as Java code does
// with COMClear.
void ClearCOM(HVal* v) {
  if (v == nullptr || Tag(v).l == nullptr || Tag(v).l->obj == nullptr) return;
  auto* com = static_cast<Hcom_zivezevivi_types_COM*>(Tag(v).l);
  TQComPtr<IUnknown> held(static_cast<IUnknown*>(nmi::SlotClear(&unhand(com)->pUnk)));
}

Hjava_lang_Object* Bytes2Java(const Bytes& b) {
  return TQMakeJavaArrayOfByte(b.data(), static_cast<TQLONG>(b.size()));
}

Bytes Java2Bytes(Hjava_lang_Object* a) {
  auto* h = reinterpret_cast<HArrayOfByte*>(a);
  char* p = TQJavaUnhandArrayOfByte(h);
  return p == nullptr ? Bytes{} : Bytes(p, p + TQJavaArrayOfByteSize(h));
}

class TypedValueTest : public ::testing::Test {
 protected:
  tqtest::JavaVM vm_;
  execenv* ee_ = EE();
};

// Java to native: each supported type marshals to its binary form.
TEST_F(TypedValueTest, JavaValuesMarshalToTheirBinaryForm) {
  const Bytes block70k(70000, 0x5A);
  struct Case {
    const char* what;
    std::int32_t type, tagType, r1, r2, r3;
    std::int32_t i;
    float f;
    double d;
    Hjava_lang_Object* l;
    std::string form;  // the value's binary form (after the list header and key)
  };
  const Case cases[] = {
      {"empty", 0, 0, 0, 0, 0, 0, 0, 0, nullptr, "0000 0000 0000 0000"},
      {"null", 1, 1, 0, 0, 0, 0, 0, 0, nullptr, "0001 0000 0000 0000"},
      {"i2", 2, 2, 0, 0, 0, -2, 0, 0, nullptr, "0002 0000 0000 0000 FFFE"},
      {"i2 keeps low bits", 2, 2, 0, 0, 0, 0x12345, 0, 0, nullptr, "0002 0000 0000 0000 2345"},
      // A list keeps its own reserved words (0) for every type but a block.
      {"i4", 3, 3, 0x10007, 8, -1, 0x12345678, 0, 0, nullptr, "0003 0000 0000 0000 12345678"},
      {"float 1.5", 4, 4, 0, 0, 0, 0, 1.5f, 0, nullptr, "0004 0000 0000 0000 3FC00000"},
      {"double", 5, 5, 0, 0, 0, 0, 0, 0.1, nullptr, "0005 0000 0000 0000 3FB999999999999A"},
      {"status", 10, 10, 0, 0, 0, static_cast<std::int32_t>(0x8024000Du), 0, 0, nullptr,
       "000A 0000 0000 0000 8024000D"},
      {"bool", 11, 11, 0, 0, 0, 1, 0, 0, nullptr, "000B 0000 0000 0000 0001"},
      {"i1 travels as the header", 16, 16, 0, 0, 0, 0xFFFE, 0, 0, nullptr, "0010 0000 0000 0000"},
      {"ui1 travels as the header", 17, 17, 0, 0, 0, 0xFF, 0, 0, nullptr, "0011 0000 0000 0000"},
      {"ui2", 18, 18, 0, 0, 0, 0x7FFF1234, 0, 0, nullptr, "0012 0000 0000 0000 1234"},
      {"ui4", 19, 19, 0, 0, 0, static_cast<std::int32_t>(0xCAFEBABEu), 0, 0, nullptr,
       "0013 0000 0000 0000 CAFEBABE"},
      {"string", 30, 30, 0, 0, 0, 0, 0, 0, tqtest::JavaString(u"hello"),
       "001E 0000 0000 0000 00000005 68656C6C6F"},
      {"null string", 30, 30, 0, 0, 0, 0, 0, 0, nullptr, "001E 0000 0000 0000 00000000"},
      {"block", 65, 65, 7, 8, 9, 0, 0, 0, Bytes2Java({1, 2, 3}), "0041 0003 0000 0000 00000003 010203"},
      {"empty block keeps the Java reserved words", 65, 65, 5, 6, 7, 0, 0, 0, Bytes2Java({}),
       "0041 0005 0006 0000 00000000"},
      {"type and tagType differ", 3, 30, 0, 0, 0, 5, 0, 0, tqtest::JavaString(u"x"),
       "001E 0000 0000 0000 00000001 78"},
      {"flag bits are cleared", 0x1003, 0x3003, 0, 0, 0, 4, 0, 0, nullptr, "0003 0000 0000 0000 00000004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HVal* v = NewJavaTQVAL(c.type, c.tagType, c.r1, c.r2, c.r3);
    Tag(v).i = c.i;
    Tag(v).f = c.f;
    Tag(v).d = c.d;
    Tag(v).l = c.l;
    Owned n(TQJavaGetTQVAL(v));
    ASSERT_NE(n.v, nullptr);
    EXPECT_EQ(n.v->vt & TQVT_BORROWED, 0);
    EXPECT_EQ(MarshalOne(n.v), Hex("BEADCAB2 00000001 00000001 61 " + c.form));
    EXPECT_FALSE(exceptionOccurred(ee_));
  }
  // The value itself carries the Java reserved words; a block sets the first
  // two to its size, an empty one keeps them.
  struct Reserved {
    std::int32_t tagType;
    Hjava_lang_Object* l;
    TQUSHORT r1, r2, r3;
  };
  for (Reserved r : {Reserved{3, nullptr, 7, 8, 0xFFFF}, Reserved{65, Bytes2Java({1, 2, 3}), 3, 0, 0xFFFF},
                     Reserved{65, Bytes2Java({}), 7, 8, 0xFFFF}}) {
    HVal* v = NewJavaTQVAL(r.tagType, r.tagType, 0x10007, 8, -1);
    Tag(v).l = r.l;
    Owned n(TQJavaGetTQVAL(v));
    ASSERT_NE(n.v, nullptr);
    EXPECT_EQ(n.v->wReserved1, r.r1);
    EXPECT_EQ(n.v->wReserved2, r.r2);
    EXPECT_EQ(n.v->wReserved3, r.r3);
    if (r.tagType == 65) {
      EXPECT_EQ(n.v->pbyteVal == nullptr, TQJavaArrayOfByteSize(reinterpret_cast<HArrayOfByte*>(r.l)) == 0);
    }
  }
  // A float and a double come through exactly.
  HVal* f = NewJavaTQVAL(4, 4);
  Tag(f).f = 1.5f;
  Owned nf(TQJavaGetTQVAL(f));
  EXPECT_EQ(nf.v->fltVal, 1.5f);
  HVal* d = NewJavaTQVAL(5, 5);
  Tag(d).d = 1.0 / 3.0;
  Owned nd(TQJavaGetTQVAL(d));
  EXPECT_EQ(nd.v->dblVal, 1.0 / 3.0);

  // A block of 70000 bytes: reserved words 4464 and 1.
  HVal* big = NewJavaTQVAL(65, 65);
  Tag(big).l = Bytes2Java(block70k);
  Owned nb(TQJavaGetTQVAL(big));
  ASSERT_NE(nb.v, nullptr);
  EXPECT_EQ(nb.v->wReserved1, 4464);
  EXPECT_EQ(nb.v->wReserved2, 1);
  EXPECT_EQ(Bytes(nb.v->pbyteVal, nb.v->pbyteVal + 70000), block70k);
  Bytes form = MarshalOne(nb.v);
  ASSERT_EQ(form.size(), 13u + 12u + 70000u);
  EXPECT_EQ(Bytes(form.begin() + 13, form.begin() + 25), Hex("0041 1170 0001 0000 00011170"));
  // And back to Java: 70000 elements.
  HVal* j = TQMakeJavaTQVAL(nb.v);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(Java2Bytes(Tag(j).l), block70k);
  EXPECT_EQ(unhand(j)->reserved1, 4464);
  EXPECT_EQ(unhand(j)->reserved2, 1);
}

// Marshalled bytes to Java: the values of the list seed that has every type.
TEST_F(TypedValueTest, MarshalledValuesReachJavaThroughTheAccessors) {
  std::ifstream in(std::string(TQ_SOURCE_DIR) + "/fuzz/corpus/vallist_unmarshal/every_type", std::ios::binary);
  Bytes seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(seed.empty());
  TQComPtr<ITQValList> list(TQCreateValList());
  TQComPtr<ITQMarshal> m;
  ASSERT_EQ(list->QueryInterface(IID_ITQMarshal, m.put_void()), TQ_S_OK);
  ASSERT_EQ(m->Unmarshal(seed.data(), static_cast<TQULONG>(seed.size())), TQ_S_OK);

  auto toJava = [&](const char* key) -> HVal* {
    tagTQVAL v = Zero();
    EXPECT_EQ(list->GetVal(const_cast<char*>(key), &v), TQ_S_OK) << key;
    HVal* j = TQMakeJavaTQVAL(&v);
    TQVALClear(&v);
    return j;
  };
  struct IntCase {
    const char* key;
    std::int32_t type;
    std::int32_t i;
  };
  const IntCase ints[] = {
      {"i2", 2, -2},       {"err", 10, static_cast<std::int32_t>(0x8024000Du)}, {"bool", 11, 1},
      {"i1", 16, 0},  // header only: comes back 0
      {"ui2", 18, 0x1234}, {"ui4", 19, static_cast<std::int32_t>(0xCAFEBABEu)}, {"", 3, 7},
  };
  for (const IntCase& c : ints) {
    SCOPED_TRACE(c.key);
    HVal* j = toJava(c.key);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(unhand(j)->type, c.type);
    EXPECT_EQ(unhand(unhand(j)->value)->tagType, c.type);
    EXPECT_EQ(Tag(j).i, c.i);
  }
  HVal* r4 = toJava("r4");
  EXPECT_EQ(Tag(r4).f, 1.5f);
  HVal* r8 = toJava("r8");
  EXPECT_EQ(Tag(r8).d, -2.0);
  HVal* str = toJava("str");
  EXPECT_EQ(tqtest::Chars(reinterpret_cast<Hjava_lang_String*>(Tag(str).l)), u"hello");
  HVal* blob = toJava("blob");
  EXPECT_EQ(Java2Bytes(Tag(blob).l), (Bytes{1, 2, 3}));
  EXPECT_EQ(unhand(blob)->reserved1, 3);
  // An object arrives as a buffer of its marshalled bytes, held by a COM.
  HVal* obj = toJava("obj");
  ASSERT_NE(Tag(obj).l, nullptr);
  auto* com = static_cast<Hcom_zivezevivi_types_COM*>(Tag(obj).l);
  TQComPtr<ITQBuffer> buffer(static_cast<ITQBuffer*>(TQJavaGetInterface(com, IID_ITQBuffer)));
  ASSERT_NE(buffer.get(), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer->GetAddress()), buffer->GetSize()), std::string("ab\0", 3));
  buffer.reset();
  ClearCOM(obj);
  // A null object: tagType 13, no COM, the setter not called.
  HVal* nobj = toJava("nobj");
  ASSERT_NE(nobj, nullptr);
  EXPECT_EQ(unhand(unhand(nobj)->value)->tagType, 13);
  EXPECT_EQ(Tag(nobj).l, nullptr);
  // Wide strings and GUIDs do not cross.
  EXPECT_EQ(toJava("wide"), nullptr);
  EXPECT_EQ(toJava("guid"), nullptr);

  // Every value that crosses comes back to the same binary form (a boolean
  // crosses as false or true, so 0xFFFF came back as 1 above).
  for (const char* key : {"i2", "r4", "r8", "err", "i1", "ui2", "ui4", "str", "blob", "obj", "nobj", ""}) {
    SCOPED_TRACE(key);
    tagTQVAL v = Zero();
    ASSERT_EQ(list->GetVal(const_cast<char*>(key), &v), TQ_S_OK);
    HVal* j = TQMakeJavaTQVAL(&v);
    Owned back(TQJavaGetTQVAL(j));
    if (v.vt == TQVT_UNKNOWN) ClearCOM(j);
    ASSERT_NE(back.v, nullptr);
    EXPECT_EQ(MarshalOne(back.v), MarshalOne(&v));
    TQVALClear(&v);
  }
}

TEST_F(TypedValueTest, BorrowedStringAndSmallIntegers) {
  // A borrowed string (0x101E) reaches Java as type 30.
  char text[] = "borrowed";
  tagTQVAL s = Zero();
  s.vt = 0x101E;
  s.pstrVal = text;
  HVal* j = TQMakeJavaTQVAL(&s);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(unhand(j)->type, 30);
  EXPECT_EQ(unhand(unhand(j)->value)->tagType, 30);
  EXPECT_EQ(tqtest::Chars(reinterpret_cast<Hjava_lang_String*>(Tag(j).l)), u"borrowed");

  // -2 as a signed 8-bit value reaches Java through cVal(C) sign-extended
  // (the char 0xFFFE) and comes back as -2 with type 16.
  tagTQVAL c = Zero();
  c.vt = TQVT_I1;
  c.cVal = -2;
  HVal* jc = TQMakeJavaTQVAL(&c);
  ASSERT_NE(jc, nullptr);
  EXPECT_EQ(Tag(jc).i, 0xFFFE);
  Owned back(TQJavaGetTQVAL(jc));
  ASSERT_NE(back.v, nullptr);
  EXPECT_EQ(back.v->vt, TQVT_I1);
  EXPECT_EQ(back.v->cVal, -2);
  // Unsigned 8 and 16 bits are zero-extended, a signed 16-bit value sign-extended.
  tagTQVAL b = Zero();
  b.vt = TQVT_UI1;
  b.bVal = 0xFE;
  EXPECT_EQ(Tag(TQMakeJavaTQVAL(&b)).i, 0xFE);
  tagTQVAL u = Zero();
  u.vt = TQVT_UI2;
  u.uiVal = 0xFFFE;
  EXPECT_EQ(Tag(TQMakeJavaTQVAL(&u)).i, 0xFFFE);
  tagTQVAL i = Zero();
  i.vt = TQVT_I2;
  i.iVal = -3;
  EXPECT_EQ(Tag(TQMakeJavaTQVAL(&i)).i, -3);
  tagTQVAL z = Zero();
  z.vt = TQVT_BOOL;
  z.boolVal = -1;
  EXPECT_EQ(Tag(TQMakeJavaTQVAL(&z)).i, 1);
}

TEST_F(TypedValueTest, UnsupportedTypesGiveNullBothWays) {
  for (std::int32_t t : {6, 7, 8, 9, 12, 14, 15, 20, 21, 22, 23, 25, 29, 31, 64, 66, 72, 0x10002, -1}) {
    SCOPED_TRACE(t);
    HVal* v = NewJavaTQVAL(3, t);
    Tag(v).i = 1;
    EXPECT_EQ(TQJavaGetTQVAL(v), nullptr);
    if (t >= 0 && t < 0x1000) {
      tagTQVAL n = Zero();
      n.vt = static_cast<TQUSHORT>(t);
      EXPECT_EQ(TQMakeJavaTQVAL(&n), nullptr);
    }
  }
  EXPECT_FALSE(vm_.values().accessorCalled.load());
  // Missing pieces.
  EXPECT_EQ(TQJavaGetTQVAL(nullptr), nullptr);
  EXPECT_EQ(TQMakeJavaTQVAL(nullptr), nullptr);
  HVal* noTag = NewJavaTQVAL(3, 3);
  unhand(noTag)->value = nullptr;
  EXPECT_EQ(TQJavaGetTQVAL(noTag), nullptr);
  HVal* emptyTag = NewJavaTQVAL(3, 3);
  unhand(emptyTag)->value = reinterpret_cast<Hcom_zivezevivi_types_TQVALtag*>(nmi::NewArrayWithoutBody(T_BYTE, 0));
  EXPECT_EQ(TQJavaGetTQVAL(emptyTag), nullptr);
}

// An accessor that raises gives null and leaves no exception; the double's
// getter included, whose raising the double call itself clears.
TEST_F(TypedValueTest, RaisingAccessorGivesNull) {
  struct Case {
    const char* accessor;
    std::int32_t tagType;
  };
  for (Case c : {Case{"lVal", 3}, Case{"dblVal", 5}, Case{"fltVal", 4}, Case{"pstrVal", 30}, Case{"pbyteVal", 65},
                 Case{"punkVal", 13}, Case{"cVal", 16}}) {
    SCOPED_TRACE(c.accessor);
    vm_.values().SetRaising(c.accessor);
    HVal* v = NewJavaTQVAL(c.tagType, c.tagType);
    Tag(v).d = 2.5;
    Tag(v).l = c.tagType == 30 ? reinterpret_cast<Hjava_lang_Object*>(tqtest::JavaString(u"s")) : nullptr;
    EXPECT_EQ(TQJavaGetTQVAL(v), nullptr);
    EXPECT_FALSE(exceptionOccurred(ee_));
    // The setter raises the same way.
    tagTQVAL n = Zero();
    n.vt = static_cast<TQUSHORT>(c.tagType);
    if (c.tagType == 13) continue;  // a null object calls no setter
    EXPECT_EQ(TQMakeJavaTQVAL(&n), nullptr);
    EXPECT_FALSE(exceptionOccurred(ee_));
  }
  vm_.values().SetRaising("");
  // execute_double_java_dynamic_method keeps its contract: it clears and
  // returns the words the machine left.
  vm_.values().SetRaising("dblVal");
  HVal* v = NewJavaTQVAL(5, 5);
  execute_double_java_dynamic_method(nullptr, unhand(v)->value, "dblVal", "()D");
  EXPECT_FALSE(exceptionOccurred(ee_));
  // Construction of the Java objects that raises gives null.
  tagTQVAL n = Zero();
  n.vt = TQVT_I4;
  tqtest::FakeClass(kTQJavaTQVALClass)
      .Constructor("()",
                   [](execenv* ee, Hjava_lang_Object*, std::span<const nmi::Value>) {
                     return tqtest::Raise(ee, "java/lang/RuntimeException");
                   })
      .Define();
  EXPECT_EQ(TQMakeJavaTQVAL(&n), nullptr);
  EXPECT_FALSE(exceptionOccurred(ee_));
}

// Each conversion of an object value takes one reference: the Java COM's,
// then the new native value's.
TEST_F(TypedValueTest, ObjectValueTakesOneReferencePerConversion) {
  tqtest::CountingObject obj;
  tagTQVAL v = Zero();
  v.vt = TQVT_UNKNOWN;
  v.punkVal = reinterpret_cast<ITQObject*>(obj.Unknown());
  HVal* j = TQMakeJavaTQVAL(&v);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(obj.refs, 2);
  auto* com = static_cast<Hcom_zivezevivi_types_COM*>(Tag(j).l);
  ASSERT_NE(com, nullptr);
  EXPECT_EQ(tqtest::PUnkTarget(com), obj.Unknown());
  {
    Owned back(TQJavaGetTQVAL(j));
    ASSERT_NE(back.v, nullptr);
    EXPECT_EQ(back.v->punkVal, v.punkVal);
    EXPECT_EQ(obj.refs, 3);
  }
  EXPECT_EQ(obj.refs, 2);  // TQJavaClearTQVAL released the value's
  ClearCOM(j);
  EXPECT_EQ(obj.refs, 1);
  // An object that is not a COM, or an empty COM, gives a null member.
  HVal* notCom = NewJavaTQVAL(13, 13);
  Tag(notCom).l = tqtest::JavaString(u"x");
  Owned n1(TQJavaGetTQVAL(notCom));
  ASSERT_NE(n1.v, nullptr);
  EXPECT_EQ(n1.v->punkVal, nullptr);
  HVal* emptyCom = NewJavaTQVAL(13, 13);
  Tag(emptyCom).l = tqtest::NewCOM(nullptr);
  Owned n2(TQJavaGetTQVAL(emptyCom));
  ASSERT_NE(n2.v, nullptr);
  EXPECT_EQ(n2.v->punkVal, nullptr);
  // Making the COM raises: the setter gets null.
  tqtest::FakeClass(kTQJavaCOMClass, "java/lang/Object", sizeof(Classcom_zivezevivi_types_COM))
      .Constructor("()",
                   [](execenv* ee, Hjava_lang_Object*, std::span<const nmi::Value>) {
                     return tqtest::Raise(ee, "java/lang/RuntimeException");
                   })
      .Define();
  HVal* failed = TQMakeJavaTQVAL(&v);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(Tag(failed).l, nullptr);
  EXPECT_EQ(obj.refs, 1);
  EXPECT_FALSE(exceptionOccurred(ee_));
}

// TQJavaClearTQVAL frees what a value owns, whatever its type (also types
// the bridge never converts), releases an object once, frees nothing of a
// borrowed value, and leaves all 16 bytes zero.  (ASan tells a block not
// freed or freed that was not owned.)
TEST_F(TypedValueTest, ClearingFreesWhatTheValueOwnsAndZeroesIt) {
  struct Case {
    TQUSHORT vt;
    bool owns;  // the member is a new[] block
  };
  const Case cases[] = {
      {TQVT_I4, false},
      {TQVT_R8, false},
      {TQVT_BOOL, false},
      {TQVT_I8, false},
      {TQVT_PTR, false},
      {TQVT_LPSTR, true},
      {TQVT_BLOB, true},
      {TQVT_LPWSTR, true},
      {TQVT_CLSID, true},
      {TQVT_LPSTR | TQVT_BORROWED, false},
      {TQVT_BLOB | TQVT_BORROWED, false},
      {TQVT_LPSTR | 0x2000, true},
  };
  char mine[8] = "mine";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << c.vt);
    tagTQVAL v;
    std::memset(&v, 0xA5, sizeof v);
    v.vt = c.vt;
    v.pvoidVal = c.owns                        ? static_cast<void*>(new unsigned char[16])
                 : (c.vt & TQVT_BORROWED) != 0 ? mine
                                               : v.pvoidVal;
    EXPECT_EQ(TQJavaClearTQVAL(&v), TQ_S_OK);
    EXPECT_EQ(Bytes(reinterpret_cast<unsigned char*>(&v), reinterpret_cast<unsigned char*>(&v) + sizeof v),
              Bytes(sizeof v, 0));
  }
  tqtest::CountingObject obj;
  // Counted by hand: the value owns this reference and clearing gives it back.
  obj.Unknown()->AddRef();
  tagTQVAL o = Zero();
  o.vt = TQVT_UNKNOWN;
  o.punkVal = reinterpret_cast<ITQObject*>(obj.Unknown());
  TQJavaClearTQVAL(&o);
  EXPECT_EQ(obj.refs, 1);
  EXPECT_EQ(o.punkVal, nullptr);
  EXPECT_EQ(TQJavaClearTQVAL(nullptr), TQ_S_OK);
}

// The conversions call the union's accessors as the class table has them
// now: a redefined union class, and a union object of a subclass that
// overrides an accessor, are both honoured after earlier conversions.
TEST_F(TypedValueTest, AccessorsFollowTheClassTableAsItIsNow) {
  tagTQVAL n = Zero();
  n.vt = TQVT_I4;
  n.lVal = 21;
  for (int round = 0; round < 2; ++round) {  // the second round reuses what the first found
    HVal* j = TQMakeJavaTQVAL(&n);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(Tag(j).i, 21);
    Owned back(TQJavaGetTQVAL(j));
    ASSERT_NE(back.v, nullptr);
    EXPECT_EQ(back.v->lVal, 21);
  }
  // A subclass whose getter doubles: its objects go by their own class.
  using Data = tqtest::JavaTQVALtagData;
  tqtest::FakeClass doubling("com/zivezevivi/test/DoublingTag", kTQJavaTQVALtagClass, sizeof(Data));
  doubling.Method("lVal", "()I", [](execenv*, Hjava_lang_Object* self, std::span<const nmi::Value>) {
    return nmi::Int(2 * static_cast<Data*>(self->obj)->i);
  });
  ASSERT_NE(doubling.Define(), nullptr);
  HVal* sub = NewJavaTQVAL(3, 3);
  unhand(sub)->value =
      static_cast<Hcom_zivezevivi_types_TQVALtag*>(nmi::NewObject("com/zivezevivi/test/DoublingTag"));
  Tag(sub).tagType = 3;
  Tag(sub).i = 21;
  Owned doubled(TQJavaGetTQVAL(sub));
  ASSERT_NE(doubled.v, nullptr);
  EXPECT_EQ(doubled.v->lVal, 42);
  EXPECT_EQ(doubling.Calls("lVal"), 1);
  // The union class itself redefined: its new setter stores one more.
  tqtest::FakeClass plusOne(kTQJavaTQVALtagClass, "java/lang/Object", sizeof(Data));
  plusOne.Method("lVal", "(I)V", [](execenv*, Hjava_lang_Object* self, std::span<const nmi::Value> a) {
    static_cast<Data*>(self->obj)->i = a[0].i + 1;
    return nmi::Void();
  });
  ASSERT_NE(plusOne.Define(), nullptr);
  HVal* j = TQMakeJavaTQVAL(&n);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(Tag(j).i, 22);
  EXPECT_EQ(plusOne.Calls("lVal"), 1);
  // Its getter is gone: the conversion raises inside and gives null.
  EXPECT_EQ(TQJavaGetTQVAL(j), nullptr);
  EXPECT_FALSE(exceptionOccurred(ee_));
}

// A native address crosses as one handle: the same `int` for the same
// address, an unknown `int` gives null.
TEST_F(TypedValueTest, PointerCrossesAsAHandle) {
  int target = 0;
  tagTQVAL p = Zero();
  p.vt = TQVT_PTR;
  p.pvoidVal = &target;
  HVal* j1 = TQMakeJavaTQVAL(&p);
  HVal* j2 = TQMakeJavaTQVAL(&p);
  ASSERT_NE(j1, nullptr);
  EXPECT_NE(Tag(j1).i, 0);
  EXPECT_EQ(Tag(j1).i, Tag(j2).i);
  Owned back(TQJavaGetTQVAL(j1));
  ASSERT_NE(back.v, nullptr);
  EXPECT_EQ(back.v->pvoidVal, &target);
  HVal* unknown = NewJavaTQVAL(24, 24);
  Tag(unknown).i = 0x7FFFFFF0;
  Owned none(TQJavaGetTQVAL(unknown));
  ASSERT_NE(none.v, nullptr);
  EXPECT_EQ(none.v->pvoidVal, nullptr);
  tagTQVAL null = Zero();
  null.vt = TQVT_PTR;
  EXPECT_EQ(Tag(TQMakeJavaTQVAL(&null)).i, 0);
}

// Distinct pointers do not each keep a handle for ever: past the limit the
// one used least recently gives its handle up, so 10,000 values leave no more
// live handles than the limit.  A pointer in use keeps its handle; one whose
// handle went converts back to null.
TEST_F(TypedValueTest, PointerHandlesAreBounded) {
  const std::size_t before = TQJavaSetPointerHandleLimit(64);
  EXPECT_EQ(before, kTQJavaPointerHandlesDefault);
  const std::size_t live = nmi::HandleCount();
  std::vector<char> targets(10000);
  tagTQVAL p = Zero();
  p.vt = TQVT_PTR;
  p.pvoidVal = &targets[0];
  const std::int32_t first = Tag(TQMakeJavaTQVAL(&p)).i;
  HVal* kept = nullptr;
  for (std::size_t i = 1; i < targets.size(); ++i) {
    p.pvoidVal = &targets[i];
    kept = TQMakeJavaTQVAL(&p);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(Tag(kept).i, 0);
  }
  EXPECT_LE(TQJavaPointerHandleCount(), 64u);
  EXPECT_LE(nmi::HandleCount(), live + 64);
  // The newest still converts back, and keeps its handle when used again.
  Owned back(TQJavaGetTQVAL(kept));
  ASSERT_NE(back.v, nullptr);
  EXPECT_EQ(back.v->pvoidVal, &targets.back());
  EXPECT_EQ(Tag(TQMakeJavaTQVAL(&p)).i, Tag(kept).i);
  // The first one's handle is gone: no address, not another pointer.
  EXPECT_EQ(nmi::HandleGet(first, nmi::HandleKind::Pointer), nullptr);
  TQJavaSetPointerHandleLimit(before);
}

}  // namespace
