// Lists, association lists and streams that hold another list as an object
// value: the inner list may change after an earlier marshal, or even while
// the outer form is being written, and no writer may run past its room.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tqassoc.h"
#include "tqobject.h"
#include "tqstream.h"
#include "tqvallist.h"

namespace {

using Bytes = std::vector<unsigned char>;
using List = TQComPtr<ITQValList>;

TQComPtr<ITQMarshal> MarshalOf(IUnknown* o) {
  TQComPtr<ITQMarshal> m;
  EXPECT_EQ(o->QueryInterface(IID_ITQMarshal, m.put_void()), TQ_S_OK);
  return m;
}

// Sizes, then marshals into exactly that size plus a guard that must stay.
Bytes Marshal(IUnknown* o) {
  auto m = MarshalOf(o);
  TQULONG n = 0;
  EXPECT_EQ(m->MarshalSize(&n), TQ_S_OK);
  Bytes out(n + 64, 0xCC);
  EXPECT_EQ(m->Marshal(out.data()), TQ_S_OK);
  EXPECT_EQ(Bytes(out.end() - 64, out.end()), Bytes(64, 0xCC)) << "written past the stated size";
  out.resize(n);
  return out;
}

void Grow(ITQValList* l, std::size_t bytes) {
  static int n = 0;
  l->SetValString(("grown" + std::to_string(n++)).c_str(), std::string(bytes, 'g').c_str());
}

// Hands out an inner list's marshalling face, and grows the list when its
// face is asked for the n-th time: between the outer writer's sizing and
// its writing.
class GrowOnQuery : public TQObjectImpl<TQQI_ALT, ITQObject> {
 public:
  GrowOnQuery(ITQValList* inner, int growAt, std::size_t by) : inner_(inner), growAt_(growAt), by_(by) {}
  int queries = 0;

 protected:
  TQSTATUS QueryExtra(const GUID& iid, void** out) override {
    if (iid != IID_ITQMarshal) return TQ_E_NOIFACE_ALT;
    if (++queries == growAt_) Grow(inner_, by_);
    return inner_->QueryInterface(iid, out);
  }

 private:
  ITQValList* inner_;
  int growAt_;
  std::size_t by_;
};

void PutObject(ITQValList* l, const char* key, ITQObject* o) {
  ASSERT_EQ(TQSetValList(l, key, TQVT_UNKNOWN, reinterpret_cast<std::uintptr_t>(o)), TQ_S_OK);
}

// The inner form as the outer one carries it, read back.
Bytes InnerOf(const Bytes& outer, const char* key) {
  List back(TQCreateValList());
  EXPECT_EQ(MarshalOf(back.get())->Unmarshal(const_cast<unsigned char*>(outer.data()), TQULONG(outer.size())),
            TQ_S_OK);
  tagTQVAL v{};
  EXPECT_EQ(back->GetValByRef(key, &v), TQ_S_OK);
  TQComPtr<ITQBuffer> buf;
  EXPECT_EQ(v.punkVal->QueryInterface(IID_ITQBuffer, buf.put_void()), TQ_S_OK);
  return Bytes(buf->GetAddress(), buf->GetAddress() + buf->GetSize());
}

TEST(NestedMarshal, AnInnerListChangedAfterEarlierMarshalsIsWrittenAsItIsNow) {
  List inner(TQCreateValList());
  inner->SetValInt("n", 1);
  List outer(TQCreateValList());
  outer->SetValString("s", "text");
  PutObject(outer.get(), "in", inner.get());
  for (int i = 0; i < 6; ++i) Marshal(outer.get());  // past the point where sizes and bytes are kept

  Grow(inner.get(), 300);
  Bytes now = Marshal(outer.get());
  EXPECT_EQ(InnerOf(now, "in"), Marshal(inner.get()));

  // Into a buffer sized before the change: refused, nothing written past it.
  TQComPtr<ITQBuffer> small(TQCreateBuffer());
  ASSERT_EQ(small->Alloc(TQULONG(now.size())), TQ_S_OK);
  Grow(inner.get(), 300);
  EXPECT_NE(MarshalOf(outer.get())->MarshalBuffer(small.get(), 0), TQ_S_OK);
  TQComPtr<ITQBuffer> room(TQCreateBuffer());
  ASSERT_EQ(room->Alloc(TQULONG(now.size() + 400)), TQ_S_OK);
  ASSERT_EQ(MarshalOf(outer.get())->MarshalBuffer(room.get(), 0), TQ_S_OK);
  Bytes inRoom(room->GetAddress(), room->GetAddress() + Marshal(outer.get()).size());
  EXPECT_EQ(inRoom, Marshal(outer.get()));

  // A stream frame carries the list as it is now.
  for (int i = 0; i < 6; ++i) Marshal(outer.get());
  Grow(inner.get(), 20000);  // far beyond the stream's first block
  TQComPtr<ITQOutputStream> os;
  ASSERT_EQ(TQCreateOutputStream(TQSTREAM_PACKED, os.put()), TQ_S_OK);
  ASSERT_EQ(os->WriteObject(outer.get()), TQ_S_OK);
  TQComPtr<ITQBuffer> framed;
  ASSERT_EQ(os->ToBuffer(framed.put()), TQ_S_OK);
  Bytes whole = Marshal(outer.get());
  ASSERT_EQ(framed->GetSize(), 5 + whole.size());
  EXPECT_EQ(Bytes(framed->GetAddress() + 5, framed->GetAddress() + framed->GetSize()), whole);
}

TEST(NestedMarshal, AnInnerListThatGrowsWhileTheOuterIsWrittenNeverOverruns) {
  // The inner list grows between the outer list's sizing and its writing
  // inside Marshal (the third query, after the caller's MarshalSize).
  List inner(TQCreateValList());
  inner->SetValInt("n", 1);
  TQComPtr<GrowOnQuery> grow(new GrowOnQuery(inner.get(), 3, 500));
  List outer(TQCreateValList());
  PutObject(outer.get(), "in", grow.get());
  auto m = MarshalOf(outer.get());
  TQULONG n = 0;
  ASSERT_EQ(m->MarshalSize(&n), TQ_S_OK);
  Bytes out(n + 1024, 0xCC);
  EXPECT_NE(m->Marshal(out.data()), TQ_S_OK) << "the form no longer fits";
  EXPECT_EQ(Bytes(out.begin() + n, out.end()), Bytes(1024, 0xCC));
  EXPECT_EQ(grow->queries, 3);

  // The same in an association list.
  TQComPtr<ITQAssoc> a(TQCreateAssoc());
  GrowOnQuery third(inner.get(), 3, 500);  // the assoc sizes and writes under one hold
  a->SetAssocData("in", "list", 0, &third);
  TQComPtr<ITQBuffer> target(TQCreateBuffer());
  TQULONG an = 0;
  ASSERT_EQ(MarshalOf(a.get())->MarshalSize(&an), TQ_S_OK);
  ASSERT_EQ(target->Alloc(an + 16), TQ_S_OK);
  std::memset(target->GetAddress(), 0xCC, an + 16);
  EXPECT_NE(MarshalOf(a.get())->MarshalBuffer(target.get(), 16), TQ_S_OK);
  EXPECT_EQ(target->GetAddress()[an + 15], 0xCC);
  a->SetAssocData("in", nullptr, 0, nullptr);
}

TEST(NestedMarshal, AnAssociationOfAChangedListMarshalsAtItsNewSize) {
  List inner(TQCreateValList());
  inner->SetValInt("n", 1);
  TQComPtr<ITQAssoc> a(TQCreateAssoc());
  a->SetAssocData("in", "list", 0, inner.get());
  const std::size_t innerBefore = Marshal(inner.get()).size();
  Bytes before = Marshal(a.get());
  Grow(inner.get(), 200);
  Bytes after = Marshal(a.get());
  EXPECT_EQ(after.size(), before.size() + Marshal(inner.get()).size() - innerBefore);
}

}  // namespace
