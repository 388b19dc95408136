// Association lists (and their marshalled form) and object enumerations.
#include <gtest/gtest.h>

#include <string>

#include "../streams/streamfakes.h"
#include "tqassoc.h"
#include "tqbuffer.h"

namespace {

using namespace tqtest;

TQComPtr<ITQAssoc> NewAssoc() { return TQComPtr<ITQAssoc>(TQCreateAssoc()); }

// Marshals into a block one byte longer than the reported size, with every byte preset to 0xEE. If
// the last byte survives, nothing was written past the end, and it is removed before the form is
// returned.
Bytes Marshalled(ITQAssoc* a) {
  TQComPtr<ITQMarshal> m;
  EXPECT_EQ(a->QueryInterface(IID_ITQMarshal, m.put_void()), TQ_S_OK);
  TQULONG n = 0;
  EXPECT_EQ(m->MarshalSize(&n), TQ_S_OK);
  Bytes out(n + 1, 0xEE);
  EXPECT_EQ(m->Marshal(out.data()), TQ_S_OK);
  EXPECT_EQ(out.back(), 0xEE) << "Marshal writes exactly MarshalSize bytes";
  out.pop_back();
  return out;
}

// Takes the bytes by value, so each call works on a block of its own and the caller's form can be
// used again.
TQSTATUS Unmarshal(ITQAssoc* a, Bytes b) {
  TQComPtr<ITQMarshal> m;
  EXPECT_EQ(a->QueryInterface(IID_ITQMarshal, m.put_void()), TQ_S_OK);
  return m->Unmarshal(b.data(), static_cast<TQULONG>(b.size()));
}

// The local array is not initialised, so the failing look-ups that expect "" also check that the
// call writes an empty string when it finds no name.
std::string TypeOf(ITQAssoc* a, const char* name, TQSTATUS expect = TQ_S_OK) {
  char t[32];
  EXPECT_EQ(a->GetAssocDataType(name, 0, t, sizeof t), expect);
  return t;
}

// The eight bytes in front of every form. A four-byte record count follows, high byte first, so
// byte 11 of a form is the low byte of the count.
const Bytes kHeader = B({0x00, 0xA0, 0xCA, 0x0C, 0x00, 0x01, 0x00, 0x00});

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A record is the name with its NUL, the type with its NUL, and one byte that says whether object
// data follows. If that byte is 1, a four-byte size, high byte first, and the object's bytes come
// next. An object that cannot marshal gets 0 and nothing more, and a null type is written as an
// empty one.
TEST(Assoc, MarshalledFormByteForByte) {
  auto a = NewAssoc();
  EXPECT_EQ(Marshalled(a.get()), Cat(kHeader, B({0, 0, 0, 0})));

  TQComPtr<RecordingStream> plain(new RecordingStream);  // does not marshal
  ASSERT_EQ(a->SetAssocData("a", "t", 0, plain.get()), TQ_S_OK);
  EXPECT_EQ(Marshalled(a.get()), Cat(kHeader, B({0, 0, 0, 1, 'a', 0, 't', 0, 0})));

  auto b = NewAssoc();
  TQComPtr<FakeMarshal> m(new FakeMarshal("xyz"));
  ASSERT_EQ(b->SetAssocData("n", nullptr, 0, m.get()), TQ_S_OK);
  EXPECT_EQ(Marshalled(b.get()), Cat(kHeader, B({0, 0, 0, 1, 'n', 0, 0, 1, 0, 0, 0, 3, 'x', 'y', 'z'})));

  // Pack adds to the caller's count without resetting it.
  auto* impl = static_cast<TQAssoc*>(b.get());
  TQULONG size = 100;
  // A null target makes Pack count only. The header and record count take 12 bytes and the record
  // for "n" takes 11, so 100 becomes 123.
  ASSERT_EQ(impl->Pack(nullptr, &size), TQ_S_OK);
  EXPECT_EQ(size, 100u + 12u + 11u);
}

TEST(Assoc, SetGetReplaceAndClear) {
  auto a = NewAssoc();
  TQComPtr<FakeMarshal> first(new FakeMarshal("1")), second(new FakeMarshal("2"));
  ASSERT_EQ(a->SetAssocData("k", "string", 0, first.get()), TQ_S_OK);
  // One reference is the test's and one is the list's.
  EXPECT_EQ(first->GetRefCount(), 2u);
  ASSERT_EQ(a->SetAssocData("k", "other", 0, second.get()), TQ_S_OK);
  EXPECT_EQ(first->GetRefCount(), 1u) << "the first object is released";
  TQComPtr<ITQObject> held;
  ASSERT_EQ(a->GetAssocData("k", 0, held.put()), TQ_S_OK);
  EXPECT_EQ(held.get(), second->AsObject());
  held.reset();
  ITQObject* got = nullptr;  // for the calls below, which leave it empty
  EXPECT_EQ(TypeOf(a.get(), "k"), "other");
  EXPECT_EQ(Marshalled(a.get())[11], 1) << "still one record";

  char t[4];
  ASSERT_EQ(a->SetAssocData("s", "string", 0, first.get()), TQ_S_OK);
  // The four-byte array has room for three characters and the NUL, so "string" is cut to "str" and
  // the call still succeeds.
  EXPECT_EQ(a->GetAssocDataType("s", 0, t, 4), TQ_S_OK);
  EXPECT_STREQ(t, "str");
  EXPECT_EQ(TypeOf(a.get(), "nope", TQ_E_FAIL), "");
  ASSERT_EQ(a->SetAssocData("untyped", nullptr, 0, first.get()), TQ_S_OK);
  EXPECT_EQ(TypeOf(a.get(), "untyped"), "");
  EXPECT_EQ(TypeOf(a.get(), "Untyped", TQ_E_FAIL), "") << "names are case-sensitive";

  ASSERT_EQ(a->SetAssocData("s", "x", 0, nullptr), TQ_S_OK);
  // Looking up a missing name succeeds with a null object, while asking for its type fails.
  // Callers have to test the pointer and not just the status.
  ASSERT_EQ(a->GetAssocData("s", 0, &got), TQ_S_OK);
  EXPECT_EQ(got, nullptr) << "a null object removes the name";
  EXPECT_EQ(TypeOf(a.get(), "s", TQ_E_FAIL), "");

  // Argument checks.
  EXPECT_EQ(a->SetAssocData(nullptr, "t", 0, first.get()), TQ_E_INVALIDARG);
  EXPECT_EQ(a->SetAssocData("k", "t", 1, first.get()), TQ_E_FAIL);
  // The junk start value shows that the output is cleared on a refused call as well.
  got = reinterpret_cast<ITQObject*>(1);
  EXPECT_EQ(a->GetAssocData(nullptr, 0, &got), TQ_E_INVALIDARG);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(a->GetAssocData("k", 2, &got), TQ_E_FAIL);
  EXPECT_EQ(a->GetAssocData("k", 0, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(a->GetAssocDataType("k", 0, t, 0), TQ_E_INVALIDARG);
  EXPECT_EQ(a->GetAssocDataType("k", 3, t, 4), TQ_E_FAIL);

  auto* impl = static_cast<TQAssoc*>(a.get());
  ASSERT_EQ(impl->ClearAssoc("k"), TQ_S_OK);
  ASSERT_EQ(impl->ClearAssocAll(), TQ_S_OK);
  a.reset();
  // With the list gone only the test's references are left, so replacing, removing and clearing
  // each released what they dropped.
  EXPECT_EQ(first->GetRefCount(), 1u);
  EXPECT_EQ(second->GetRefCount(), 1u);
}

TEST(Assoc, UnmarshalRestoresMarshalledObjectsAsBuffers) {
  auto a = NewAssoc();
  TQComPtr<FakeMarshal> one(new FakeMarshal("first")), none(new FakeMarshal(""));
  TQComPtr<RecordingStream> plain(new RecordingStream);
  a->SetAssocData("one", "type1", 0, one.get());
  a->SetAssocData("empty", nullptr, 0, none.get());
  a->SetAssocData("plain", "p", 0, plain.get());
  Bytes form = Marshalled(a.get());

  auto b = NewAssoc();
  b->SetAssocData("old", "o", 0, one.get());
  ASSERT_EQ(Unmarshal(b.get(), form), TQ_S_OK);
  TQComPtr<ITQObject> got;
  ASSERT_EQ(b->GetAssocData("one", 0, got.put()), TQ_S_OK);
  TQComPtr<ITQBuffer> buf;
  ASSERT_EQ(got->QueryInterface(IID_ITQBuffer, buf.put_void()), TQ_S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf->GetAddress()), buf->GetSize()), "first");
  EXPECT_EQ(TypeOf(b.get(), "one"), "type1");
  ASSERT_EQ(b->GetAssocData("empty", 0, got.put()), TQ_S_OK);
  EXPECT_TRUE(got) << "a zero-length marshalled object still comes back";
  EXPECT_EQ(TypeOf(b.get(), "plain", TQ_E_FAIL), "") << "an object that does not marshal is not restored";
  EXPECT_EQ(TypeOf(b.get(), "old", TQ_E_FAIL), "") << "the list was cleared first";
  // The form is shorter by just the record of the object that could not marshal: six bytes of
  // name, two of type and the zero byte, nine in all.
  EXPECT_EQ(Marshalled(b.get()).size(), form.size() - std::string("plain\0p\0\0", 9).size());
}

TEST(Assoc, MalformedOrTruncatedFormsChangeNothing) {
  auto src = NewAssoc();
  TQComPtr<FakeMarshal> m(new FakeMarshal("payload"));
  src->SetAssocData("alpha", "t", 0, m.get());
  src->SetAssocData("beta", nullptr, 0, m.get());
  Bytes form = Marshalled(src.get());

  auto a = NewAssoc();
  a->SetAssocData("keep", "k", 0, m.get());
  const Bytes before = Marshalled(a.get());
  // Tries every shorter prefix of the form. Length 0 is left out because it is refused as a bad
  // argument, with a different status.
  for (size_t n = 1; n < form.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Unmarshal(a.get(), Bytes(form.begin(), form.begin() + n)), TQ_E_FAIL);
  }
  Bytes badMagic = form, badVersion = form, bigCount = form, bigSize = form;
  badMagic[3] ^= 1;
  badVersion[5] = 2;
  bigCount[11] = 9;
  // The last record ends with a four-byte size and seven bytes of payload, so the byte eight from
  // the end is the low byte of that size. It now claims 127 bytes where 7 follow.
  bigSize[form.size() - 8] = 0x7F;  // the last record's object size
  for (const Bytes& b : {badMagic, badVersion, bigCount, bigSize}) EXPECT_EQ(Unmarshal(a.get(), b), TQ_E_FAIL);
  EXPECT_EQ(Marshalled(a.get()), before) << "the current associations stay";

  // Trailing bytes beyond the form are ignored; Unpack reports what it read.
  Bytes padded = Cat(form, B({1, 2, 3}));
  // Starts at 5 to show that Unpack adds to the caller's count, as Pack does. The three padding
  // bytes are not included.
  TQULONG used = 5;
  ASSERT_EQ(static_cast<TQAssoc*>(a.get())->Unpack(padded.data(), static_cast<TQULONG>(padded.size()), &used),
            TQ_S_OK);
  EXPECT_EQ(used, 5u + form.size());

  TQComPtr<ITQMarshal> mi;
  ASSERT_EQ(a->QueryInterface(IID_ITQMarshal, mi.put_void()), TQ_S_OK);
  EXPECT_EQ(mi->Unmarshal(nullptr, 4), TQ_E_INVALIDARG);
  EXPECT_EQ(mi->Unmarshal(padded.data(), 0), TQ_E_INVALIDARG);
  EXPECT_EQ(mi->MarshalSize(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(mi->Marshal(nullptr), TQ_E_INVALIDARG);
}

TEST(Assoc, MarshalThroughBuffersAtAnOffset) {
  auto a = NewAssoc();
  TQComPtr<FakeMarshal> m(new FakeMarshal("v"));
  a->SetAssocData("n", "t", 0, m.get());
  Bytes form = Marshalled(a.get());
  TQComPtr<ITQMarshal> mi;
  ASSERT_EQ(a->QueryInterface(IID_ITQMarshal, mi.put_void()), TQ_S_OK);

  TQComPtr<ITQBuffer> buf(TQCreateBuffer());
  // Three spare bytes in front let the form end exactly at the end of the buffer. An offset of 4
  // is then one byte too far.
  ASSERT_EQ(buf->Alloc(static_cast<TQULONG>(form.size()) + 3), TQ_S_OK);
  ASSERT_EQ(mi->MarshalBuffer(buf.get(), 3), TQ_S_OK);
  EXPECT_EQ(Bytes(buf->GetAddress() + 3, buf->GetAddress() + buf->GetSize()), form);
  EXPECT_EQ(mi->MarshalBuffer(buf.get(), 4), TQ_E_FAIL) << "the form must fit behind the offset";

  auto b = NewAssoc();
  TQComPtr<ITQMarshal> bi;
  ASSERT_EQ(b->QueryInterface(IID_ITQMarshal, bi.put_void()), TQ_S_OK);
  ASSERT_EQ(bi->UnmarshalBuffer(buf.get(), 3), TQ_S_OK);
  EXPECT_EQ(TypeOf(b.get(), "n"), "t");
  // An offset equal to the size leaves no bytes to read and is refused.
  EXPECT_EQ(bi->UnmarshalBuffer(buf.get(), buf->GetSize()), TQ_E_FAIL);
  TQComPtr<ITQBuffer> empty(TQCreateBuffer());
  // A null buffer and one that was never allocated are refused alike, in both directions.
  for (ITQBuffer* x : {static_cast<ITQBuffer*>(nullptr), empty.get()}) {
    EXPECT_EQ(bi->UnmarshalBuffer(x, 0), TQ_E_FAIL);
    EXPECT_EQ(bi->MarshalBuffer(x, 0), TQ_E_FAIL);
  }

  TQComPtr<IUnknown> p;
  EXPECT_EQ(a->QueryInterface(IID_ITQStream, p.put_void()), TQ_E_NOIFACE_ALT);
  EXPECT_EQ(a->QueryInterface(IID_ITQAssoc, nullptr), TQ_E_INVALIDARG);
  // COM requires the same IUnknown pointer from every interface of an object, so the marshalling
  // face has to lead back to the list itself.
  ASSERT_EQ(mi->QueryInterface(IID_IUnknown, p.put_void()), TQ_S_OK);
  EXPECT_EQ(static_cast<void*>(p.get()), static_cast<void*>(a.get())) << "one identity for both faces";
}

TEST(EnumObject, AppendWalkAndReset) {
  TQComPtr<TQEnumObject> e(new TQEnumObject);
  ITQObject* got = reinterpret_cast<ITQObject*>(1);
  EXPECT_EQ(e->EnumNext(&got), TQ_E_FAIL) << "empty";
  EXPECT_EQ(got, nullptr);
  TQComPtr<FakeMarshal> obj(new FakeMarshal);
  for (int i = 0; i < 40; ++i) {
    // Entry 5 is null, to show that a null object is accepted and keeps its place in the order.
    ASSERT_EQ(e->AppendObject(0, i == 5 ? nullptr : obj->AsObject()), TQ_S_OK) << i;
  }
  // 39 references from the non-null entries plus the test's own make 40. The count of entries
  // below is also 40, but there the null one is included.
  EXPECT_EQ(obj->GetRefCount(), 40u);
  TQULONG n = 0;
  ASSERT_EQ(e->EnumCount(&n), TQ_S_OK);
  EXPECT_EQ(n, 40u);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 40; ++i) {
      TQComPtr<ITQObject> next;
      ASSERT_EQ(e->EnumNext(next.put()), TQ_S_OK);
      // The null entry comes back with TQ_S_OK, so the end of the walk shows in the status and not
      // in a null pointer.
      EXPECT_EQ(next.get(), i == 5 ? nullptr : obj->AsObject());
    }
    EXPECT_EQ(e->EnumNext(&got), TQ_E_FAIL);
    ASSERT_EQ(e->EnumReset(0), TQ_S_OK);
  }
  EXPECT_EQ(e->EnumReset(1), TQ_E_FAIL);
  EXPECT_EQ(e->AppendObject(1, obj->AsObject()), TQ_E_FAIL);
  EXPECT_EQ(e->EnumNext(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(e->EnumCount(nullptr), TQ_E_INVALIDARG);
  void* p = nullptr;
  EXPECT_EQ(e->QueryInterface(IID_ITQAssoc, &p), TQ_E_NOIFACE_ALT);
  e.reset();
  EXPECT_EQ(obj->GetRefCount(), 1u);
}

}  // namespace
