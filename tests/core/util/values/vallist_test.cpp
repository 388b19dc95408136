#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tqobject.h"
#include "core/util/messages/tqutillog.h"
#include "tqvallist.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes hex(const char* text) {
  Bytes out;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(static_cast<unsigned char>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
    p += 2;
  }
  return out;
}

using List = TQComPtr<ITQValList>;

List make_list() { return List(TQCreateValList()); }

TQComPtr<ITQMarshal> marshal_of(ITQValList* l) {
  TQComPtr<ITQMarshal> m;
  EXPECT_EQ(l->QueryInterface(IID_ITQMarshal, m.put_void()), TQ_S_OK);
  return m;
}

Bytes marshal(ITQValList* l) {
  auto m = marshal_of(l);
  TQULONG n = 0;
  EXPECT_EQ(m->MarshalSize(&n), TQ_S_OK);
  Bytes out(n + 4, 0xCC);  // the tail shows any write past the stated size
  EXPECT_EQ(m->Marshal(out.data()), TQ_S_OK);
  EXPECT_EQ(Bytes(out.end() - 4, out.end()), Bytes(4, 0xCC));
  out.resize(n);
  return out;
}

TQSTATUS unmarshal(ITQValList* l, Bytes b) {
  return marshal_of(l)->Unmarshal(b.data(), static_cast<TQULONG>(b.size()));
}

std::vector<std::string> keys(ITQValList* l) {
  std::vector<std::string> out;
  char k[256];
  l->ResetPosition();
  while (l->GetNextKey(k, sizeof k) == TQ_S_OK) out.emplace_back(k);
  return out;
}

// Five entries over four buckets of the 41: "AI" and "a" share bucket 15,
// "b" is in 16, "abcd" in 19 and "abcde" in 38.
List golden_list() {
  List l = make_list();
  l->SetValString("abcde", "x");
  l->SetValInt("AI", 9);
  unsigned char block[] = {1, 2};
  l->SetValBLOB("abcd", block, 2);
  TQSetValList(l.get(), "a", TQVT_I2, 7);
  l->SetValString("b", "y");
  l->SetValInt("AI", 1);  // replacing keeps the entry's place
  return l;
}

const char* kGolden = "BEADCAB2 00000005"
                      " 00000002 4149 0003 0000 0000 0000 00000001"
                      " 00000001 61 0002 0000 0000 0000 0007"
                      " 00000001 62 001E 0000 0000 0000 00000001 79"
                      " 00000004 61626364 0041 0002 0000 0000 00000002 0102"
                      " 00000005 6162636465 001E 0000 0000 0000 00000001 78";

TEST(ValList, OneEntryGoldenBytes) {
  List l = make_list();
  ASSERT_EQ(l->SetValInt("a", 5), TQ_S_OK);
  Bytes want = hex("BEADCAB2 00000001 00000001 61 0003 0000 0000 0000 00000005");
  ASSERT_EQ(want.size(), 25u);
  EXPECT_EQ(marshal(l.get()), want);

  List back = make_list();
  ASSERT_EQ(unmarshal(back.get(), want), TQ_S_OK);
  TQLONG v = 0;
  EXPECT_EQ(back->GetValInt("a", &v), TQ_S_OK);
  EXPECT_EQ(v, 5);
}

TEST(ValList, EntriesComeOutInHashOrder) {
  List l = golden_list();
  EXPECT_EQ(marshal(l.get()), hex(kGolden));
  EXPECT_EQ(keys(l.get()), (std::vector<std::string>{"AI", "a", "b", "abcd", "abcde"}));

  // Unmarshalled and marshalled again: the same bytes.
  List back = make_list();
  ASSERT_EQ(unmarshal(back.get(), hex(kGolden)), TQ_S_OK);
  EXPECT_EQ(marshal(back.get()), hex(kGolden));
}

TEST(ValList, LazyListIsForwardedUnparsed) {
  // Entries in an order this list would never write: forwarded as they are.
  Bytes wire = hex("BEADCAB2 00000002 00000001 62 0003 0000 0000 0000 00000002"
                   " 00000001 61 0003 0000 0000 0000 00000001");
  TQComPtr<ITQBuffer> buf(TQCreateBuffer());
  ASSERT_EQ(buf->Alloc(static_cast<TQULONG>(wire.size() + 3)), TQ_S_OK);
  std::memcpy(buf->GetAddress() + 3, wire.data(), wire.size());

  List l = make_list();
  auto m = marshal_of(l.get());
  ASSERT_EQ(m->UnmarshalBuffer(buf.get(), 3), TQ_S_OK);
  buf.reset();  // the list holds its own reference
  EXPECT_EQ(marshal(l.get()), wire);

  TQComPtr<ITQBuffer> target(TQCreateBuffer());
  ASSERT_EQ(target->Alloc(static_cast<TQULONG>(wire.size() + 1)), TQ_S_OK);
  EXPECT_EQ(m->MarshalBuffer(target.get(), 2), TQ_E_INVALIDARG);  // no room behind the offset
  ASSERT_EQ(m->MarshalBuffer(target.get(), 1), TQ_S_OK);
  EXPECT_EQ(Bytes(target->GetAddress() + 1, target->GetAddress() + 1 + wire.size()), wire);
  target.reset();

  // The first reading operation parses; from then on the list writes its own order.
  TQULONG n = 0;
  ASSERT_EQ(l->Count(&n), TQ_S_OK);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(marshal(l.get()), hex("BEADCAB2 00000002 00000001 61 0003 0000 0000 0000 00000001"
                                  " 00000001 62 0003 0000 0000 0000 00000002"));
}

TEST(ValList, PendingBufferDroppedByUnmarshal) {
  std::vector<TQULONG> ids;
  static std::vector<TQULONG>* sink;
  sink = &ids;
  TQUtilLogSink prev = TQUtilSetLogSink([](TQULONG id, TQULONG type) {
    EXPECT_EQ(type, TQ_EVENT_INFO);
    sink->push_back(id);
  });

  List l = make_list();
  auto m = marshal_of(l.get());
  TQComPtr<ITQBuffer> buf(TQCreateBufferFromString("ignored"));
  EXPECT_EQ(m->UnmarshalBuffer(nullptr, 0), TQ_E_INVALIDARG);
  EXPECT_EQ(m->UnmarshalBuffer(buf.get(), 8), TQ_E_INVALIDARG);  // offset at the end
  ASSERT_EQ(m->UnmarshalBuffer(buf.get(), 0), TQ_S_OK);
  buf.reset();
  ASSERT_EQ(unmarshal(l.get(), hex("BEADCAB2 00000001 00000001 61 0003 0000 0000 0000 00000005")), TQ_S_OK);
  EXPECT_EQ(ids, std::vector<TQULONG>{TQ_MSG_UTIL_PENDINGDROPPED});
  EXPECT_EQ(TQGetValListInt(l.get(), "a"), 5);

  // A pending buffer that is not a list is dropped silently by the first read.
  TQComPtr<ITQBuffer> junk(TQCreateBufferFromString("not a list at all"));
  ASSERT_EQ(m->UnmarshalBuffer(junk.get(), 0), TQ_S_OK);
  junk.reset();
  TQULONG n = 0;
  EXPECT_EQ(l->Count(&n), TQ_S_OK);
  EXPECT_EQ(n, 1u);
  TQUtilSetLogSink(prev);
}

TEST(ValList, MarshalCacheFollowsChanges) {
  List l = golden_list();
  Bytes first = marshal(l.get());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(marshal(l.get()), first) << i;  // the later ones from the cache

  ASSERT_EQ(l->SetValInt("AI", 2), TQ_S_OK);
  Bytes changed = marshal(l.get());
  EXPECT_NE(changed, first);
  List fresh = make_list();
  ASSERT_EQ(unmarshal(fresh.get(), changed), TQ_S_OK);
  EXPECT_EQ(TQGetValListInt(fresh.get(), "AI"), 2);

  for (int i = 0; i < 5; ++i) marshal(l.get());
  ASSERT_EQ(l->RemoveVal("b"), TQ_S_OK);
  Bytes removed = marshal(l.get());
  EXPECT_EQ(removed.size(), changed.size() - 18);
  EXPECT_EQ(removed[7], 4);  // the count
}

TEST(ValList, BadInputGivesErrorStatus) {
  struct Bad {
    const char* name;
    const char* bytes;
  };
  const Bad bad[] = {
      {"bad magic", "BEADCAB3 00000001 00000001 61 0003 0000 0000 0000 00000005"},
      {"short header", "BEADCAB2 000000"},
      {"count beyond the entries", "BEADCAB2 00000002 00000001 61 0003 0000 0000 0000 00000005"},
      {"truncated value", "BEADCAB2 00000001 00000001 61 0003 0000 0000 0000 000000"},
      {"key length past the end", "BEADCAB2 00000001 FFFFFFFF 61 0003 0000 0000 0000 00000005"},
      {"string length past the end", "BEADCAB2 00000001 00000001 61 001E 0000 0000 0000 7FFFFFFF 41"},
      {"blob length past the end", "BEADCAB2 00000001 00000001 61 0041 0000 0000 0000 00000010 41"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    List l = make_list();
    l->SetValInt("keep", 1);
    EXPECT_EQ(unmarshal(l.get(), hex(b.bytes)), TQ_E_FAIL);
    EXPECT_EQ(TQGetValListInt(l.get(), "keep"), 1);
  }
  // Entries read before the failure stay; a bad first entry adds nothing.
  List l = make_list();
  EXPECT_EQ(unmarshal(l.get(), hex(bad[2].bytes)), TQ_E_FAIL);
  EXPECT_EQ(TQGetValListInt(l.get(), "a"), 5);
  TQULONG n = 9;
  List none = make_list();
  EXPECT_EQ(unmarshal(none.get(), hex(bad[0].bytes)), TQ_E_FAIL);
  none->Count(&n);
  EXPECT_EQ(n, 0u);

  EXPECT_EQ(unmarshal(none.get(), hex("BEADCAB2 00000000")), TQ_S_OK);
  EXPECT_EQ(marshal_of(none.get())->Unmarshal(nullptr, 8), TQ_E_INVALIDARG);
}

TEST(ValList, UnmarshalAddsAndReplaces) {
  List l = make_list();
  l->SetValInt("a", 1);
  l->SetValInt("z", 26);
  ASSERT_EQ(unmarshal(l.get(), hex("BEADCAB2 00000001 00000001 61 0003 0000 0000 0000 00000005"
                                   " EEEE")),  // trailing bytes ignored
            TQ_S_OK);
  EXPECT_EQ(TQGetValListInt(l.get(), "a"), 5);
  EXPECT_EQ(TQGetValListInt(l.get(), "z"), 26);
}

TEST(ValList, KeylessEntryRoundTripsAndStopsIteration) {
  Bytes wire = hex("BEADCAB2 00000002 00000000 0003 0000 0000 0000 00000007"
                   " 00000001 61 0003 0000 0000 0000 00000001");
  List l = make_list();
  ASSERT_EQ(unmarshal(l.get(), wire), TQ_S_OK);
  EXPECT_EQ(TQGetValListInt(l.get(), ""), 7);
  EXPECT_EQ(marshal(l.get()), wire);  // "" hashes to bucket 0, "a" to 15
  char k[8];
  l->ResetPosition();
  EXPECT_EQ(l->GetNextKey(k, sizeof k), TQ_E_FAIL);
  EXPECT_EQ(l->GetNextKey(k, sizeof k), TQ_S_OK);
  EXPECT_STREQ(k, "a");

  // A clone keeps it too.
  List c(TQCloneValList(l.get()));
  EXPECT_EQ(marshal(c.get()), wire);
}

TEST(ValList, GetNextKeyAndMarshalCursor) {
  List l = golden_list();
  char k[8];
  l->ResetPosition();
  ASSERT_EQ(l->GetNextKey(k, sizeof k), TQ_S_OK);
  EXPECT_STREQ(k, "AI");
  marshal(l.get());                                 // does not move the cursor
  EXPECT_EQ(l->GetNextKey(k, 1), TQ_E_KEYTOOLONG);  // "a" needs 2 bytes
  EXPECT_STREQ(k, "");
  EXPECT_EQ(l->GetNextKey(k, 2), TQ_S_OK);  // moved past "a" all the same
  EXPECT_STREQ(k, "b");
  EXPECT_EQ(l->GetNextKey(k, 4), TQ_E_KEYTOOLONG);  // "abcd" into exactly 4 bytes
  EXPECT_EQ(l->GetNextKey(k, sizeof k), TQ_S_OK);
  EXPECT_STREQ(k, "abcde");
  EXPECT_EQ(l->GetNextKey(k, sizeof k), TQ_E_FAIL);
}

TEST(ValList, EntryOperations) {
  List l = make_list();
  tagTQVAL v{};
  EXPECT_EQ(l->SetVal(nullptr, &v), TQ_E_INVALIDARG);
  EXPECT_EQ(l->SetVal("k", nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(l->GetVal("k", nullptr), TQ_E_FAIL);
  EXPECT_EQ(l->GetVal(nullptr, &v), TQ_E_INVALIDARG);
  EXPECT_EQ(l->RemoveVal("k"), TQ_E_FAIL);

  ASSERT_EQ(l->SetValString("s", "hello"), TQ_S_OK);
  EXPECT_EQ(l->GetVal("s", nullptr), TQ_S_OK);    // presence only
  EXPECT_EQ(l->GetVal("S", nullptr), TQ_E_FAIL);  // keys are case-sensitive
  ASSERT_EQ(l->GetVal("s", &v), TQ_S_OK);
  EXPECT_STREQ(v.pstrVal, "hello");
  EXPECT_NE(v.pstrVal, TQGetValListString(l.get(), "s"));  // a copy of its own
  TQVALClear(&v);

  // A copy that fails reports it and keeps the old entry.
  tagTQVAL odd{};
  odd.vt = 7;
  EXPECT_EQ(l->SetVal("s", &odd), TQ_E_FAIL);
  EXPECT_STREQ(TQGetValListString(l.get(), "s"), "hello");

  // Strings are cut at size - 1 and terminated.
  char out[8];
  ASSERT_EQ(l->GetValString("s", out, 3), TQ_S_OK);
  EXPECT_STREQ(out, "he");
  ASSERT_EQ(l->GetValString("s", out, sizeof out), TQ_S_OK);
  EXPECT_STREQ(out, "hello");
  EXPECT_EQ(l->GetValString("s", out, 0), TQ_E_INVALIDARG);
  EXPECT_EQ(l->GetValString("missing", out, sizeof out), TQ_E_INVALIDARG);
  EXPECT_EQ(out[0], 0);

  TQLONG i = 7;
  EXPECT_EQ(l->GetValInt("s", &i), TQ_E_INVALIDARG);
  EXPECT_EQ(i, 0);
  tagTQVAL u{};
  u.vt = TQVT_UI4;
  u.ulVal = 0xFFFFFFFF;
  l->SetVal("u", &u);
  ASSERT_EQ(l->GetValInt("u", &i), TQ_S_OK);
  EXPECT_EQ(i, -1);
  EXPECT_EQ(l->GetValInt("missing", &i), TQ_E_INVALIDARG);

  unsigned char block[5] = {1, 2, 3, 4, 5}, got[8] = {};
  ASSERT_EQ(l->SetValBLOB("b", block, 5), TQ_S_OK);
  TQULONG n = 0;
  ASSERT_EQ(l->GetValBLOBSize("b", &n), TQ_S_OK);
  EXPECT_EQ(n, 5u);
  ASSERT_EQ(l->GetValBLOB("b", got, 3), TQ_S_OK);
  EXPECT_EQ(Bytes(got, got + 4), (Bytes{1, 2, 3, 0}));
  EXPECT_EQ(l->GetValBLOB("s", got, 3), TQ_E_INVALIDARG);
  EXPECT_EQ(l->GetValBLOBSize("s", &n), TQ_E_INVALIDARG);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(l->SetValBLOB("empty", block, 0), TQ_S_OK);
  EXPECT_EQ(l->GetValBLOBSize("empty", &n), TQ_S_OK);
  EXPECT_EQ(n, 0u);

  ASSERT_EQ(l->RemoveVal("b"), TQ_S_OK);
  EXPECT_EQ(l->GetVal("b", nullptr), TQ_E_FAIL);
}

TEST(ValList, BorrowedValuesStayTheirOwners) {
  char text[] = "caller's";
  unsigned char block[3] = {7, 8, 9};
  {
    List l = make_list();
    tagTQVAL v{};
    v.vt = TQVT_LPSTR;
    v.pstrVal = text;
    ASSERT_EQ(l->SetValByRef("t", &v), TQ_S_OK);
    v.vt = TQVT_BLOB;
    v.pbyteVal = block;
    TQVALSetBLOBSize(&v, 3);
    ASSERT_EQ(l->SetValByRef("b", &v), TQ_S_OK);
    ASSERT_EQ(l->SetValByRef("b", &v), TQ_S_OK);  // replaced: still not freed
    ASSERT_EQ(l->RemoveVal("t"), TQ_S_OK);
    ASSERT_EQ(l->SetValByRef("t", &v), TQ_S_OK);

    // GetValByRef lends the list's own storage.
    l->SetValString("own", "mine");
    tagTQVAL r;
    ASSERT_EQ(l->GetValByRef("own", &r), TQ_S_OK);
    EXPECT_EQ(r.vt, TQVT_LPSTR | TQVT_BORROWED);
    char* p = r.pstrVal;
    TQVALClear(&r);  // frees nothing
    EXPECT_EQ(TQGetValListString(l.get(), "own"), p);
    EXPECT_STREQ(p, "mine");
  }  // the list dies; AddressSanitizer would catch a free of the caller's storage
  EXPECT_STREQ(text, "caller's");
  EXPECT_EQ(block[2], 9);
}

// Raw references: the one count behind both faces is what is checked.
TEST(ValList, InterfacesShareOneCount) {
  ITQValList* l = TQCreateValList();
  ITQMarshal* m = nullptr;
  ASSERT_EQ(l->QueryInterface(IID_ITQMarshal, reinterpret_cast<void**>(&m)), TQ_S_OK);
  ITQValList* again = nullptr;
  ASSERT_EQ(m->QueryInterface(IID_ITQValList, reinterpret_cast<void**>(&again)), TQ_S_OK);
  EXPECT_EQ(again, l);
  void* p = &p;
  EXPECT_EQ(l->QueryInterface(IID_ITQBuffer, &p), TQ_E_NOIFACE_ALT);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(l->QueryInterface(IID_ITQObject, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(again->Release(), 2u);
  EXPECT_EQ(m->Release(), 1u);
  EXPECT_EQ(l->Release(), 0u);
}

TEST(ValListHelpers, TypedSetAndGet) {
  List l = make_list();
  char text[] = "text";
  GUID g{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  unsigned char block[4] = {4, 3, 2, 1};

  struct Case {
    TQUSHORT type;
    std::uintptr_t in;
    std::uintptr_t out;  // 0: a pointer, checked by content below
  };
  const Case cases[] = {
      {TQVT_I2, 0xABCD1234, 0x1234},
      {TQVT_BOOL, 0xFFFF, 0xFFFF},
      {TQVT_UI2, 0x1FFFF, 0xFFFF},
      {TQVT_I1, 0x1FF, 0xFF},
      {TQVT_UI1, 0x180, 0x80},
      {TQVT_I4, 0xFFFFFFFF, 0xFFFFFFFF},
      {TQVT_UI4, 0x123456789, 0x23456789},
      {TQVT_ERROR, 0x8024000D, 0x8024000D},
      {TQVT_NULL, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_EQ(TQSetValList(l.get(), "k", c.type, c.in), TQ_S_OK);
    TQUSHORT type = 0;
    std::uintptr_t value = 0;
    ASSERT_EQ(TQGetValList(l.get(), "k", &type, &value), TQ_S_OK);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(value, c.out);
  }
  // A 16-bit value reads back through an unsigned short pointer, an 8-bit one through a byte pointer.
  std::uintptr_t value = 0;
  TQSetValList(l.get(), "k", TQVT_UI2, 0x1234);
  TQGetValList(l.get(), "k", nullptr, &value);
  unsigned short low16;
  std::memcpy(&low16, &value, sizeof low16);
  EXPECT_EQ(low16, 0x1234);
  TQSetValList(l.get(), "k", TQVT_UI1, 0xAB);
  TQGetValList(l.get(), "k", nullptr, &value);
  EXPECT_EQ(*reinterpret_cast<unsigned char*>(&value), 0xAB);

  // Pointers travel at full width; the list keeps its own copy.
  TQUSHORT type = 0;
  ASSERT_EQ(TQSetValList(l.get(), "s", TQVT_LPSTR, reinterpret_cast<std::uintptr_t>(text)), TQ_S_OK);
  ASSERT_EQ(TQGetValList(l.get(), "s", &type, &value), TQ_S_OK);
  EXPECT_EQ(reinterpret_cast<char*>(value), TQGetValListString(l.get(), "s"));
  EXPECT_STREQ(reinterpret_cast<char*>(value), "text");
  ASSERT_EQ(TQSetValList(l.get(), "g", TQVT_CLSID | 0x8000, reinterpret_cast<std::uintptr_t>(&g)), TQ_S_OK);
  ASSERT_EQ(TQGetValList(l.get(), "g", &type, &value), TQ_S_OK);
  EXPECT_EQ(type, TQVT_CLSID);
  EXPECT_EQ(*reinterpret_cast<GUID*>(value), g);

  for (TQUSHORT bad : {TQVT_EMPTY, TQVT_R8, TQVT_I8, TQVT_UI8}) {
    EXPECT_EQ(TQSetValList(l.get(), "x", bad, 1), TQ_E_POINTER) << bad;
  }
  tagTQVAL d{};
  d.vt = TQVT_R8;
  d.dblVal = 1.0;
  l->SetVal("d", &d);
  type = 9;
  EXPECT_EQ(TQGetValList(l.get(), "d", &type, &value), TQ_E_POINTER);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(TQGetValList(l.get(), "missing", &type, &value), TQ_E_FAIL);
  EXPECT_EQ(TQGetValList(nullptr, "k", &type, &value), TQ_E_POINTER);
  EXPECT_EQ(TQSetValList(l.get(), nullptr, TQVT_I4, 1), TQ_E_POINTER);

  // The named helpers.
  EXPECT_EQ(TQSetValListInt(l.get(), "i", -3), TQ_S_OK);
  EXPECT_EQ(TQGetValListInt(l.get(), "i"), -3);
  EXPECT_EQ(TQGetValListInt(l.get(), "s"), 0);
  EXPECT_EQ(TQSetValListInt(nullptr, "i", 1), TQ_E_POINTER);
  EXPECT_EQ(TQSetValListString(l.get(), "s", nullptr), TQ_E_POINTER);
  EXPECT_EQ(TQGetValListString(l.get(), "i"), nullptr);
  EXPECT_EQ(TQSetValListGUID(l.get(), "g", nullptr), TQ_E_POINTER);
  ASSERT_EQ(TQSetValListGUID(l.get(), "g", &g), TQ_S_OK);
  EXPECT_EQ(*TQGetValListGUID(l.get(), "g"), g);
  EXPECT_EQ(TQGetValListGUID(l.get(), "i"), nullptr);
  EXPECT_EQ(TQSetValListBLOB(l.get(), "b", block, 0), TQ_E_POINTER);
  ASSERT_EQ(TQSetValListBLOB(l.get(), "b", block, 4), TQ_S_OK);
  TQULONG n = 0;
  unsigned char* got = TQGetValListBLOB(l.get(), "b", &n);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(Bytes(got, got + 4), Bytes(block, block + 4));
  EXPECT_EQ(TQGetValListBLOB(l.get(), "i", &n), nullptr);
}

// Type codes without a copy rule (as a peer may send them) are cloned by
// their bytes, from a list of ours and from any other list.
TEST(ValListHelpers, CloneCopiesCodesWithoutACopyRuleByTheirBytes) {
  List l = make_list();
  const TQUSHORT codes[] = {6, 7, 8, 9, 12, 14, 25, 64};
  for (TQUSHORT code : codes) {
    tagTQVAL v{};
    v.vt = code;
    v.wReserved1 = 0x1234;
    v.ullVal = 0x0102030405060708ull + code;
    ASSERT_EQ(l->SetValByRef(("k" + std::to_string(code)).c_str(), &v), TQ_S_OK);
  }
  l->SetValInt("n", 5);
  const Bytes form = marshal(l.get());
  List fromPeer = make_list();
  ASSERT_EQ(unmarshal(fromPeer.get(), form), TQ_S_OK);

  for (ITQValList* source : {l.get(), fromPeer.get()}) {
    List c(TQCloneValList(source));
    ASSERT_TRUE(c);
    EXPECT_EQ(marshal(c.get()), form);
    for (TQUSHORT code : codes) {
      tagTQVAL a{}, b{};
      const std::string k = "k" + std::to_string(code);
      ASSERT_EQ(source->GetValByRef(k.c_str(), &a), TQ_S_OK);
      ASSERT_EQ(c->GetValByRef(k.c_str(), &b), TQ_S_OK) << code;
      EXPECT_EQ(b.vt & TQVT_TYPEMASK, code);
      EXPECT_EQ(b.ullVal, a.ullVal);
      EXPECT_EQ(b.wReserved1, a.wReserved1);
    }
  }

  // A list of another implementation goes through its interface.
  struct Forward : TQObjectImpl<TQQI_ALT, ITQValList> {
    ITQValList* to;
    explicit Forward(ITQValList* l) : to(l) {}
    TQSTATUS Count(TQULONG* n) override { return to->Count(n); }
    TQSTATUS ResetPosition() override { return to->ResetPosition(); }
    TQSTATUS GetNextKey(char* k, TQULONG n) override { return to->GetNextKey(k, n); }
    TQSTATUS GetVal(const char* k, tagTQVAL* v) override { return to->GetVal(k, v); }
    TQSTATUS GetValByRef(const char* k, tagTQVAL* v) override { return to->GetValByRef(k, v); }
    TQSTATUS SetVal(const char* k, tagTQVAL* v) override { return to->SetVal(k, v); }
    TQSTATUS SetValByRef(const char* k, tagTQVAL* v) override { return to->SetValByRef(k, v); }
    TQSTATUS RemoveVal(const char* k) override { return to->RemoveVal(k); }
    TQSTATUS GetValInt(const char* k, TQLONG* o) override { return to->GetValInt(k, o); }
    TQSTATUS SetValInt(const char* k, TQLONG v) override { return to->SetValInt(k, v); }
    TQSTATUS GetValString(const char* k, char* o, TQULONG n) override { return to->GetValString(k, o, n); }
    TQSTATUS SetValString(const char* k, const char* t) override { return to->SetValString(k, t); }
    TQSTATUS GetValBLOB(const char* k, unsigned char* o, TQULONG n) override { return to->GetValBLOB(k, o, n); }
    TQSTATUS GetValBLOBSize(const char* k, TQULONG* n) override { return to->GetValBLOBSize(k, n); }
    TQSTATUS SetValBLOB(const char* k, const unsigned char* b, TQULONG n) override {
      return to->SetValBLOB(k, b, n);
    }
  };
  TQComPtr<Forward> other(new Forward(fromPeer.get()));
  List c(TQCloneValList(other.get()));
  ASSERT_TRUE(c);
  EXPECT_EQ(marshal(c.get()), form);
}

TEST(ValListHelpers, CloneIsDeepAndWhole) {
  EXPECT_EQ(TQCloneValList(nullptr), nullptr);
  List l = golden_list();
  std::string longKey(2000, 'k');
  l->SetValInt(longKey.c_str(), 42);
  char k[8];
  l->ResetPosition();
  l->GetNextKey(k, sizeof k);  // the source's cursor stays where it is

  List c(TQCloneValList(l.get()));
  ASSERT_TRUE(c);
  EXPECT_EQ(marshal(c.get()), marshal(l.get()));
  EXPECT_EQ(TQGetValListInt(c.get(), longKey.c_str()), 42);
  EXPECT_NE(TQGetValListString(c.get(), "b"), TQGetValListString(l.get(), "b"));
  l->SetValString("b", "changed");
  EXPECT_STREQ(TQGetValListString(c.get(), "b"), "y");
  EXPECT_EQ(l->GetNextKey(k, sizeof k), TQ_S_OK);
  EXPECT_STREQ(k, "a");
}

// Values of every common kind, around the sizes where an entry stops
// holding its payload itself: unmarshal and marshal give the bytes back, and
// a value set in a list reads back as a plain copy of it.
TEST(ValList, ValueKindsRoundTripAtSizeLimits) {
  auto with_len = [](const char* head, std::size_t n, unsigned char fill) {
    Bytes b = hex(head);
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(n >> s));
    b.insert(b.end(), n, fill);
    return b;
  };
  const std::vector<Bytes> values = {
      hex("0003 0102 0304 0506 FFFFFFFE"),  // reserved words come along
      hex("0013 0000 0000 0000 CAFEF00D"),
      hex("000A 0000 0000 0000 80240002"),
      hex("0002 0000 0000 0007 FFFF"),
      hex("000B 0000 0000 0000 FFFF"),
      hex("0004 0000 0000 0000 3E000000"),
      hex("0005 0000 0000 0000 3FC0000000000000"),
      hex("0010 0000 0000 0000"),
      with_len("001E 0000 0000 0000", 0, 0),
      with_len("001E 0000 0000 0000", 255, 's'),
      with_len("001E 0000 0000 0000", 256, 's'),
      with_len("001E 0000 0000 0000", 300, 's'),
      with_len("0041 0009 0000 0000", 0, 0),  // an empty block keeps its words
      with_len("0041 0001 0000 0000", 1, 0xB1),
      with_len("0041 0100 0000 0000", 256, 0xB2),
      with_len("0041 0101 0000 0000", 257, 0xB3),
      with_len("0041 0400 0000 0000", 1024, 0xB4),
  };
  for (const Bytes& value : values) {
    Bytes wire = hex("BEADCAB2 00000001 00000001 6B");
    wire.insert(wire.end(), value.begin(), value.end());
    List l = make_list();
    ASSERT_EQ(unmarshal(l.get(), wire), TQ_S_OK) << value.size();
    EXPECT_EQ(marshal(l.get()), wire) << value.size();

    tagTQVAL v;
    ASSERT_EQ(TQVALRead(&v, value.data(), static_cast<TQULONG>(value.size())), value.size());
    tagTQVAL copy{}, got;
    ASSERT_EQ(TQVALCopy(&v, &copy), TQ_S_OK);
    List set = make_list();
    ASSERT_EQ(set->SetVal("k", &v), TQ_S_OK);
    ASSERT_EQ(set->GetValByRef("k", &got), TQ_S_OK);
    EXPECT_EQ(got.vt & ~TQVT_BORROWED, copy.vt) << value.size();
    EXPECT_EQ(got.wReserved1, copy.wReserved1);
    EXPECT_EQ(got.wReserved2, copy.wReserved2);
    EXPECT_EQ(got.wReserved3, copy.wReserved3);
    Bytes a(TQVALWrite(&got, nullptr)), b(TQVALWrite(&copy, nullptr));
    TQVALWrite(&got, a.data());
    TQVALWrite(&copy, b.data());
    EXPECT_EQ(a, b) << value.size();
    Bytes expect = hex("BEADCAB2 00000001 00000001 6B");
    expect.insert(expect.end(), b.begin(), b.end());
    EXPECT_EQ(marshal(set.get()), expect) << value.size();
    TQVALClear(&v);
    TQVALClear(&copy);
  }
  // A string or block that runs past the input is bad data at any size.
  for (std::size_t n : {3u, 255u, 256u, 300u}) {
    for (const char* head : {"001E 0000 0000 0000", "0041 0000 0000 0000"}) {
      Bytes wire = hex("BEADCAB2 00000001 00000001 6B");
      Bytes value = with_len(head, n, 'x');
      wire.insert(wire.end(), value.begin(), value.end() - 1);
      List l = make_list();
      EXPECT_EQ(unmarshal(l.get(), wire), TQ_E_FAIL) << head << " " << n;
    }
  }
}

// A list that keeps changing: replaced and removed entries, far more of them
// than the list's own entry storage holds, small and large payloads.
TEST(ValList, LongChurnKeepsExactContents) {
  List l = make_list();
  std::string big(300, 'B');  // too big to share its entry's allocation
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 10; ++i) {
      std::string key = "key" + std::to_string(i);
      std::string text = (i % 3 == 0 ? big : "v") + std::to_string(round);
      ASSERT_EQ(l->SetValString(key.c_str(), text.c_str()), TQ_S_OK);
    }
    l->RemoveVal("key5");
    TQSetValList(l.get(), "num", TQVT_I4, static_cast<std::uintptr_t>(round));
  }
  TQULONG n = 0;
  ASSERT_EQ(l->Count(&n), TQ_S_OK);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(TQGetValListString(l.get(), "key5"), nullptr);
  EXPECT_STREQ(TQGetValListString(l.get(), "key4"), "v199");
  EXPECT_EQ(std::string(TQGetValListString(l.get(), "key9")), big + "199");
  EXPECT_EQ(TQGetValListInt(l.get(), "num"), 199);

  List back = make_list();
  ASSERT_EQ(unmarshal(back.get(), marshal(l.get())), TQ_S_OK);
  EXPECT_EQ(marshal(back.get()), marshal(l.get()));
  EXPECT_EQ(keys(back.get()), keys(l.get()));
}

// A key read with a NUL byte inside ends there, and marshals again that way.
TEST(ValList, KeyWithNulByteEndsAtIt) {
  List l = make_list();
  ASSERT_EQ(unmarshal(l.get(), hex("BEADCAB2 00000001 00000003 610062 0003 0000 0000 0000 00000005")), TQ_S_OK);
  EXPECT_EQ(TQGetValListInt(l.get(), "a"), 5);
  EXPECT_EQ(marshal(l.get()), hex("BEADCAB2 00000001 00000001 61 0003 0000 0000 0000 00000005"));
}

// The marshalled order of a list, worked out on its own: bucket by the
// keyed tables' string sum (big-endian words of four characters, then the
// last characters as signed bytes) modulo 41, then the order in which the
// keys first came; a replaced key keeps its place, a removed one leaves.
class OrderModel {
 public:
  void Set(const std::string& key) {
    auto& b = buckets_[Bucket(key)];
    for (const auto& k : b) {
      if (k == key) return;
    }
    b.push_back(key);
  }
  void Remove(const std::string& key) {
    auto& b = buckets_[Bucket(key)];
    for (auto it = b.begin(); it != b.end(); ++it) {
      if (*it == key) {
        b.erase(it);
        return;
      }
    }
  }
  std::vector<std::string> Keys() const {
    std::vector<std::string> out;
    for (const auto& b : buckets_) out.insert(out.end(), b.begin(), b.end());
    return out;
  }

 private:
  static unsigned Bucket(const std::string& key) {
    const auto* p = reinterpret_cast<const unsigned char*>(key.data());
    std::uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 4 <= key.size(); i += 4)
      sum += std::uint32_t(p[i]) << 24 | std::uint32_t(p[i + 1]) << 16 | std::uint32_t(p[i + 2]) << 8 | p[i + 3];
    for (; i < key.size(); ++i) sum += std::uint32_t(std::int32_t(static_cast<signed char>(p[i])));
    return sum % 41;
  }
  std::vector<std::string> buckets_[41];
};

// Lists that outgrow their bucket chains (many keys, or anagrams that all
// share one chain) find, replace and remove every key and keep the order of
// the marshalled form, also after a round trip.
TEST(ValList, KeyedAccessAndOrderHoldForLargeAndCollidingLists) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
  };
  std::vector<std::string> anagrams;  // one bucket: the same characters in other orders
  std::string letters = "abcdefgh";
  for (int i = 0; i < 24; ++i) {
    anagrams.push_back(letters);
    std::swap(letters[i % 7], letters[(i % 7) + 1]);
  }
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i) many.push_back("key" + std::to_string(i * 7919 % 10007));
  for (int i = 0; i < 200; ++i) many.push_back(anagrams[i % 24] + std::to_string(i % 3));
  many.push_back("");
  many.push_back("\xff\x80 high bytes");
  const Case cases[] = {{"anagrams", anagrams}, {"many", many}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    List l = make_list();
    OrderModel model;
    std::map<std::string, TQLONG> want;
    TQLONG round = 0;
    // Set everything, replace every third key, remove every fifth, set some again.
    for (const auto& k : c.keys) {
      ASSERT_EQ(l->SetValInt(k.c_str(), ++round), TQ_S_OK);
      model.Set(k);
      want[k] = round;
    }
    for (std::size_t i = 0; i < c.keys.size(); i += 3) {
      ASSERT_EQ(l->SetValInt(c.keys[i].c_str(), ++round), TQ_S_OK);
      want[c.keys[i]] = round;
    }
    for (std::size_t i = 0; i < c.keys.size(); i += 5) {
      if (want.count(c.keys[i]) == 0) continue;
      ASSERT_EQ(l->RemoveVal(c.keys[i].c_str()), TQ_S_OK);
      model.Remove(c.keys[i]);
      want.erase(c.keys[i]);
    }
    for (std::size_t i = 0; i < c.keys.size(); i += 10) {
      ASSERT_EQ(l->SetValInt(c.keys[i].c_str(), ++round), TQ_S_OK);
      model.Set(c.keys[i]);
      want[c.keys[i]] = round;
    }
    auto check = [&](ITQValList* list) {
      TQULONG n = 0;
      ASSERT_EQ(list->Count(&n), TQ_S_OK);
      ASSERT_EQ(n, want.size());
      for (const auto& k : c.keys) {
        TQLONG v = -1;
        const auto it = want.find(k);
        if (it == want.end()) {
          EXPECT_EQ(list->GetValInt(k.c_str(), &v), TQ_E_INVALIDARG) << k;
        } else {
          ASSERT_EQ(list->GetValInt(k.c_str(), &v), TQ_S_OK) << k;
          EXPECT_EQ(v, it->second) << k;
        }
      }
      EXPECT_EQ(list->RemoveVal("absent key"), TQ_E_FAIL);
    };
    check(l.get());
    // GetNextKey stops at the empty key, so the order is read from the bytes.
    const Bytes bytes = marshal(l.get());
    std::vector<std::string> order;
    for (std::size_t at = 8; at < bytes.size();) {
      const std::size_t n = std::size_t(bytes[at]) << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 |
                            bytes[at + 3];
      order.emplace_back(reinterpret_cast<const char*>(&bytes[at + 4]), n);
      at += 4 + n + 12;
    }
    EXPECT_EQ(order, model.Keys());

    List back = make_list();
    ASSERT_EQ(unmarshal(back.get(), bytes), TQ_S_OK);
    check(back.get());
    EXPECT_EQ(marshal(back.get()), bytes);
    List clone(TQCloneValList(l.get()));
    ASSERT_NE(clone.get(), nullptr);
    EXPECT_EQ(marshal(clone.get()), bytes);
  }
}

Bytes be32(std::size_t v) {
  return {Bytes::value_type(v >> 24), Bytes::value_type(v >> 16), Bytes::value_type(v >> 8), Bytes::value_type(v)};
}
// One entry: the key's bytes, then a string value of the given bytes.
Bytes string_entry(const std::string& key, const std::string& text) {
  Bytes out = be32(key.size());
  out.insert(out.end(), key.begin(), key.end());
  const Bytes head = hex("001E 0000 0000 0000");
  out.insert(out.end(), head.begin(), head.end());
  const Bytes n = be32(text.size());
  out.insert(out.end(), n.begin(), n.end());
  out.insert(out.end(), text.begin(), text.end());
  return out;
}
Bytes one_entry_list(const std::string& key, const std::string& text) {
  Bytes out = hex("BEADCAB2 00000001");
  const Bytes e = string_entry(key, text);
  out.insert(out.end(), e.begin(), e.end());
  return out;
}

// Keys and strings are summed, copied, compared and searched for a NUL a
// word at a time: every length from 0 to 40 (each side of the 4, 8, 16 and
// 32-byte steps), with high bytes anywhere, keeps its bucket and exact
// bytes, tells apart keys that differ in one byte only, and ends at a NUL
// wherever it sits.
TEST(ValList, KeysAndStringsOfEveryShortLength) {
  auto text = [](std::size_t n, std::size_t salt) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += char(i % 3 == 2 ? 0x80 + i * 3 : 'A' + (i * 7 + salt) % 58);
    return s;
  };
  List l = make_list();
  std::vector<std::pair<std::string, std::string>> want;
  OrderModel model;
  for (std::size_t n = 1; n <= 40; ++n) {
    want.emplace_back(text(n, 0), text(n - 1, 3));
    ASSERT_EQ(l->SetValString(want.back().first.c_str(), want.back().second.c_str()), TQ_S_OK);
    model.Set(want.back().first);
  }
  auto check = [&](ITQValList* list) {
    for (const auto& [key, value] : want) {
      char got[64];
      ASSERT_EQ(list->GetValString(key.c_str(), got, sizeof got), TQ_S_OK) << key.size();
      EXPECT_EQ(got, value) << key.size();
      for (std::size_t at : {std::size_t{0}, key.size() / 2, key.size() - 1}) {
        std::string other = key;
        other[at] = '~';
        EXPECT_EQ(list->GetVal(other.c_str(), nullptr), TQ_E_FAIL) << key.size() << " at " << at;
      }
    }
  };
  check(l.get());
  const Bytes bytes = marshal(l.get());
  std::vector<std::string> order;
  for (std::size_t at = 8; at < bytes.size();) {
    const std::size_t k = std::size_t(bytes[at]) << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3];
    ASSERT_TRUE(k >= 1 && k <= 40);
    const std::string key(reinterpret_cast<const char*>(&bytes[at + 4]), k);
    order.push_back(key);
    EXPECT_EQ(Bytes(bytes.begin() + long(at), bytes.begin() + long(at + 4 + k + 12 + k - 1)),
              string_entry(want[k - 1].first, want[k - 1].second));
    at += 4 + k + 12 + k - 1;
  }
  EXPECT_EQ(order, model.Keys());
  List back = make_list();
  ASSERT_EQ(unmarshal(back.get(), bytes), TQ_S_OK);
  check(back.get());
  EXPECT_EQ(marshal(back.get()), bytes);

  // A NUL inside a key or a string read back ends it there.
  for (std::size_t n = 1; n <= 40; ++n) {
    for (std::size_t nul : {std::size_t{0}, std::size_t{1}, n / 2, n - 1, n >= 8 ? n - 8 : 0, std::size_t{7},
                            std::size_t{8}, std::size_t{15}, std::size_t{16}, std::size_t{31}, n}) {
      if (nul > n) continue;
      SCOPED_TRACE(std::to_string(n) + " bytes, NUL at " + std::to_string(nul));
      std::string key = text(n, 1), value = text(n, 2);
      if (nul < n) key[nul] = value[nul] = 0;
      List read = make_list();
      ASSERT_EQ(unmarshal(read.get(), one_entry_list(key, value)), TQ_S_OK);
      const std::string shortKey = key.substr(0, nul), shortValue = value.substr(0, nul);
      char got[64];
      ASSERT_EQ(read->GetValString(shortKey.c_str(), got, sizeof got), TQ_S_OK);
      EXPECT_EQ(got, shortValue);
      if (nul > 0) {
        EXPECT_EQ(marshal(read.get()), one_entry_list(shortKey, shortValue));
      }
    }
  }
}

// Marshalled bytes that repeat keys, read into lists large enough to be
// indexed (one filled by the same bytes, one that holds the keys already):
// a repeated key replaces the value in its place, also when the repeat
// carries bytes after a NUL.
TEST(ValList, RepeatedKeysInLargeInputReplaceInPlace) {
  auto int_entry = [](const std::string& key, std::uint32_t v) {
    Bytes out = be32(key.size());
    out.insert(out.end(), key.begin(), key.end());
    const Bytes head = hex("0003 0000 0000 0000");
    out.insert(out.end(), head.begin(), head.end());
    const Bytes n = be32(v);
    out.insert(out.end(), n.begin(), n.end());
    return out;
  };
  constexpr int kKeys = 600;
  Bytes wire = hex("BEADCAB2");
  const Bytes count = be32(kKeys + kKeys / 3);
  wire.insert(wire.end(), count.begin(), count.end());
  std::map<std::string, TQLONG> want;
  OrderModel model;
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = "key" + std::to_string(i);
    const Bytes e = int_entry(key, std::uint32_t(i));
    wire.insert(wire.end(), e.begin(), e.end());
    want[key] = i;
    model.Set(key);
  }
  for (int i = 0; i < kKeys; i += 3) {
    const std::string key = "key" + std::to_string(i);
    const Bytes e = int_entry(i % 2 ? key : key + std::string(1, '\0') + "junk", std::uint32_t(100000 + i));
    wire.insert(wire.end(), e.begin(), e.end());
    want[key] = 100000 + i;
  }
  auto check = [&](ITQValList* list) {
    TQULONG n = 0;
    ASSERT_EQ(list->Count(&n), TQ_S_OK);
    EXPECT_EQ(n, TQULONG(kKeys));
    for (const auto& [key, value] : want) {
      TQLONG v = -1;
      ASSERT_EQ(list->GetValInt(key.c_str(), &v), TQ_S_OK) << key;
      EXPECT_EQ(v, value) << key;
    }
    const Bytes bytes = marshal(list);
    std::vector<std::string> order;
    for (std::size_t at = 8; at < bytes.size();) {
      const std::size_t k = std::size_t(bytes[at]) << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 |
                            bytes[at + 3];
      order.emplace_back(reinterpret_cast<const char*>(&bytes[at + 4]), k);
      at += 4 + k + 12;
    }
    EXPECT_EQ(order, model.Keys());
  };
  List fresh = make_list();
  ASSERT_EQ(unmarshal(fresh.get(), wire), TQ_S_OK);
  check(fresh.get());
  List holding = make_list();
  for (int i = 0; i < kKeys; ++i) ASSERT_EQ(holding->SetValInt(("key" + std::to_string(i)).c_str(), -i), TQ_S_OK);
  ASSERT_EQ(unmarshal(holding.get(), wire), TQ_S_OK);
  check(holding.get());
}

// An object held as a value that reads the list back while the list sizes
// and writes it (under the list's lock): the holder takes the lock again
// and sees the list as it is.
class ReadsTheListBack final : public TQObjectImpl<TQQI_ALT, ITQObject> {
 public:
  explicit ReadsTheListBack(ITQValList* list) : list_(list) {}
  int calls = 0;
  TQLONG seen = 0;

 protected:
  TQSTATUS QueryExtra(const GUID& iid, void** /*out*/) override {
    if (iid == IID_ITQMarshal) {
      ++calls;
      TQULONG n = 0;
      if (list_->Count(&n) == TQ_S_OK && list_->GetValInt("n", &seen) == TQ_S_OK) seen += TQLONG(n);
    }
    return TQ_E_NOIFACE_ALT;
  }

 private:
  ITQValList* list_;  // not held: the list holds this object
};

TEST(ValList, TheHolderOfTheLockTakesItAgain) {
  List l = make_list();
  TQComPtr<ReadsTheListBack> held(new ReadsTheListBack(l.get()));
  ReadsTheListBack* o = held.get();
  ASSERT_EQ(TQSetValList(l.get(), "obj", TQVT_UNKNOWN, reinterpret_cast<std::uintptr_t>(o)), TQ_S_OK);
  held.reset();  // the list holds it now
  ASSERT_EQ(l->SetValInt("n", 40), TQ_S_OK);
  const Bytes bytes = marshal(l.get());
  EXPECT_GE(o->calls, 1);
  EXPECT_EQ(o->seen, 42);
  // The object has no marshalling face: it travels as an empty object.
  List back = make_list();
  ASSERT_EQ(unmarshal(back.get(), bytes), TQ_S_OK);
  TQULONG n = 0;
  EXPECT_EQ(back->Count(&n), TQ_S_OK);
  EXPECT_EQ(n, 2u);
}

// Threads that set, read and remove keys of their own in one list at the
// same time, beside one that marshals it: each thread finds its own values,
// and the list ends holding exactly what the threads left.
TEST(ValList, ThreadsSharingAListKeepEveryEntry) {
  List l = make_list();
  constexpr int kThreads = 4, kRounds = 3000, kKeys = 20;
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      char key[32];
      for (int r = 0; r < kRounds; ++r) {
        std::snprintf(key, sizeof key, "t%d.k%d", t, r % kKeys);
        if (l->SetValInt(key, r) != TQ_S_OK) ++wrong;
        TQLONG v = -1;
        if (l->GetValInt(key, &v) != TQ_S_OK || v != r) ++wrong;
        if (r % 7 == 0 && l->RemoveVal(key) != TQ_S_OK) ++wrong;
      }
    });
  }
  std::thread marshaller([&] {
    // Sized and written under one hold, into room enough.
    TQComPtr<ITQBuffer> target(TQCreateBuffer());
    if (target->Alloc(64 * 1024) != TQ_S_OK) ++wrong;
    auto m = marshal_of(l.get());
    while (!stop.load()) {
      List back = make_list();
      if (m->MarshalBuffer(target.get(), 0) != TQ_S_OK ||
          marshal_of(back.get())->Unmarshal(target->GetAddress(), target->GetSize()) != TQ_S_OK)
        ++wrong;
    }
  });
  for (auto& th : threads) th.join();
  stop = true;
  marshaller.join();
  EXPECT_EQ(wrong.load(), 0);
  // Each key's last round, unless that round removed it.
  TQULONG want = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      int last = kRounds - kKeys + k;
      char key[32];
      std::snprintf(key, sizeof key, "t%d.k%d", t, k);
      TQLONG v = -1;
      if (last % 7 == 0) {
        EXPECT_EQ(l->GetValInt(key, &v), TQ_E_INVALIDARG) << key;
      } else {
        ++want;
        EXPECT_EQ(l->GetValInt(key, &v), TQ_S_OK) << key;
        EXPECT_EQ(v, last) << key;
      }
    }
  }
  TQULONG n = 0;
  EXPECT_EQ(l->Count(&n), TQ_S_OK);
  EXPECT_EQ(n, want);
}

// Writers and marshals at the same time: every marshalled form parses whole,
// its count matching its entries.
TEST(ValList, MarshalIsConsistentUnderConcurrentWriters) {
  List l = make_list();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "k%d", i % 50);
      if (i % 3 == 0) {
        l->RemoveVal(key);
      } else {
        l->SetValString(key, "some text value");
      }
    }
  });
  TQComPtr<ITQBuffer> target(TQCreateBuffer());
  ASSERT_EQ(target->Alloc(64 * 1024), TQ_S_OK);
  auto m = marshal_of(l.get());
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(m->MarshalBuffer(target.get(), 0), TQ_S_OK);
    List back = make_list();
    ASSERT_EQ(marshal_of(back.get())->Unmarshal(target->GetAddress(), target->GetSize()), TQ_S_OK);
  }
  stop = true;
  writer.join();
}

}  // namespace
