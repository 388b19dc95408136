// The basic template map and template data of libtmplagent.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "core/nls/nlsfuncs.h"
#include "core/nls/nlslib.h"
#include "realnls.h"
#include "tqbuffer.h"
#include "tqtmplagent.h"

namespace {

std::optional<std::string> Value(ITQTemplateData* d, const char* name) {
  ITQBuffer* b = reinterpret_cast<ITQBuffer*>(1);
  EXPECT_EQ(d->GetValue(name, &b), TQ_S_OK) << name;
  if (b == nullptr) return std::nullopt;
  std::string s(reinterpret_cast<char*>(b->GetAddress()));
  b->Release();
  return s;
}

ITQBuffer* Text(const char* s) { return TQCreateBufferFromString(s); }

struct LookupCase {
  const char* row;
  const char* name;
  std::optional<std::string> value;
};

TEST(TemplateData, RowFieldsByNameAndPosition) {
  const LookupCase cases[] = {
      {"a=1;b=x\\;y;c=3", "b", "x;y"},
      {"a=1;b=x\\;y;c=3", "c", "3"},
      {"a=1;b=x\\;y;c=3", "2", "x;y"},
      {"a=1;b=x\\;y;c=3", "3", "3"},
      {"a=1;b=x\\;y;c=3", "1", "1"},
      {"a=1;b=x\\;y;c=3", "4", std::nullopt},
      {"a=1;b=x\\;y;c=3", "0", std::nullopt},
      {"a=1;b=x\\;y;c=3", "z", std::nullopt},
      {"a=1;b=x\\;y;c=3", "", std::nullopt},
      {"ab=1;a=2", "a", "2"},
      {"p\\q=1;v=a\\b;w=\\", "p\\q", "1"},
      {"p\\q=1;v=a\\b;w=\\", "v", "a\\b"},
      {"p\\q=1;v=a\\b;w=\\", "w", "\\"},
      {"a=1;b=2", "b", "2"},
      {"a==1;", "a", "=1"},
      {"a=;b=2", "a", ""},
      // A field without '=' never matches; by position the plain search for
      // '=' runs on into the next field.
      {"x;a=5", "x", std::nullopt},
      {"x;a=5", "1", "5"},
      {"x;a=5", "2", "5"},
      // Names are matched against the row's bytes from a field's start up
      // to a '=': they may run over escapes, separators and '='.
      {"a;b=1", "a;b", "1"},
      {"a;b=1", "a", std::nullopt},
      {"a=b=c", "a=b", "c"},
      {"a=1;b=2", "a=1;b", "2"},
      {"k=v\\;w=2", "w", std::nullopt},
      {"k=v\\;w=2", "k=v\\;w", "2"},
      {"k=v\\;w=2", "k", "v;w=2"},
      {"9abc=1", "9abc", "1"},
      // A '\' before a '\' escapes nothing; the second one escapes the ';'.
      {"a=x\\\\;b=2", "a", "x\\;b=2"},
      {"a=x\\\\;b=2", "b", std::nullopt},
      {"a=x\\\\;b=2", "2", std::nullopt},
      {";a=1", "a", "1"},
      {";a=1", "2", "1"},
      {"a=1;;b=2", "b", "2"},
      {"a=1;;b=2", "3", "2"},
      {"a=\\;b=2", "a", ";b=2"},
      {"a=1", "9abc", std::nullopt},
      {"", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    TQTemplateDataBasic* d = TQCreateTemplateDataBasic(nullptr);
    ASSERT_EQ(d->RowAppend(c.row), TQ_S_OK);
    EXPECT_EQ(Value(d, c.name), c.value) << c.row << " / " << c.name;
    d->Release();
  }
}

TEST(TemplateData, GroupsThroughCurrentRows) {
  TQTemplateDataBasic* top = TQCreateTemplateDataBasic("top");
  EXPECT_EQ(top->GroupAppend(nullptr), TQ_E_FAIL) << "no row yet";
  ASSERT_EQ(top->RowAppend("n=1"), TQ_S_OK);
  ASSERT_EQ(top->RowAppend("n=2"), TQ_S_OK);
  EXPECT_EQ(top->GroupAppend(nullptr), TQ_S_OK);

  std::string longName(200, 'g');
  TQTemplateDataBasic* child = TQCreateTemplateDataBasic(longName.c_str());
  ASSERT_EQ(child->RowAppend("f=deep"), TQ_S_OK);
  ASSERT_EQ(top->GroupAppend(child), TQ_S_OK);  // attached to the second row
  child->Release();

  std::string field = longName + ".f";
  char empty = 0;
  EXPECT_EQ(top->IsEmpty(longName.c_str(), &empty), TQ_S_OK);
  EXPECT_EQ(empty, 1);
  EXPECT_EQ(Value(top, field.c_str()), std::nullopt);
  EXPECT_EQ(Value(top, "top.n"), "1");
  EXPECT_EQ(Value(top, "n"), "1");
  EXPECT_EQ(Value(top, "other.n"), std::nullopt);

  EXPECT_EQ(top->MoveNext("top"), TQ_S_OK);
  EXPECT_EQ(Value(top, "n"), "2");
  EXPECT_EQ(top->GroupFind(longName.c_str()), child);
  EXPECT_EQ(Value(top, field.c_str()), "deep");
  EXPECT_EQ(top->IsEmpty(longName.c_str(), &empty), TQ_S_OK);
  EXPECT_EQ(empty, 0);
  // The child is reached through the parent's current row.
  EXPECT_EQ(top->MoveNext(longName.c_str()), TQ_E_FAIL);
  EXPECT_EQ(Value(top, field.c_str()), std::nullopt);

  EXPECT_EQ(top->MoveNext("top"), TQ_E_FAIL);
  EXPECT_EQ(top->CurrentRow(), 2u);
  EXPECT_EQ(top->GroupFind(longName.c_str()), nullptr);
  top->Release();
}

// A group that would hold its own parent is refused: the cycle would never
// be freed and a lookup would recurse without end.
TEST(TemplateData, GroupThatWouldCloseACycleIsRefused) {
  TQTemplateDataBasic* top = TQCreateTemplateDataBasic("top");
  TQTemplateDataBasic* mid = TQCreateTemplateDataBasic("mid");
  TQTemplateDataBasic* leaf = TQCreateTemplateDataBasic("leaf");
  for (TQTemplateDataBasic* d : {top, mid, leaf}) ASSERT_EQ(d->RowAppend("n=1"), TQ_S_OK);
  ASSERT_EQ(top->GroupAppend(mid), TQ_S_OK);
  ASSERT_EQ(mid->GroupAppend(leaf), TQ_S_OK);
  ASSERT_EQ(top->GroupAppend(leaf), TQ_S_OK);  // shared by two parents: no cycle

  EXPECT_EQ(top->GroupAppend(top), TQ_E_FAIL);
  EXPECT_EQ(mid->GroupAppend(top), TQ_E_FAIL);
  EXPECT_EQ(leaf->GroupAppend(top), TQ_E_FAIL);
  EXPECT_EQ(leaf->GroupAppend(mid), TQ_E_FAIL);
  EXPECT_EQ(top->GroupFind("nowhere"), nullptr);  // ends

  leaf->Release();
  mid->Release();
  top->Release();  // frees all three (LeakSanitizer checks)
}

TEST(TemplateData, IterationEndsAndStaysEnded) {
  TQTemplateDataBasic* d = TQCreateTemplateDataBasic("rows");
  for (const char* r : {"v=1", "v=2", "v=3"}) ASSERT_EQ(d->RowAppend(r), TQ_S_OK);
  EXPECT_EQ(d->MoveNext("rows"), TQ_S_OK);
  EXPECT_EQ(d->MoveNext("rows"), TQ_S_OK);
  EXPECT_EQ(Value(d, "rows.v"), "3");
  EXPECT_EQ(d->MoveNext("rows"), TQ_E_FAIL);
  EXPECT_EQ(d->MoveNext("rows"), TQ_E_FAIL);
  EXPECT_EQ(Value(d, "rows.v"), std::nullopt);
  EXPECT_EQ(Value(d, "1"), std::nullopt);
  char empty = 1;
  EXPECT_EQ(d->IsEmpty("rows", &empty), TQ_S_OK);
  EXPECT_EQ(empty, 0);

  TQTemplateDataBasic* none = TQCreateTemplateDataBasic("none");
  EXPECT_EQ(none->MoveNext("none"), TQ_E_FAIL);
  EXPECT_EQ(none->IsEmpty("none", &empty), TQ_S_OK);
  EXPECT_EQ(empty, 1);
  none->Release();
  d->Release();
}

TEST(TemplateData, StatusesAndGrowth) {
  TQTemplateDataBasic* d = TQCreateTemplateDataBasic(nullptr);
  char empty = 0;
  ITQBuffer* b = nullptr;
  EXPECT_EQ(d->IsEmpty("x", nullptr), TQ_E_POINTER);
  EXPECT_EQ(d->IsEmpty(nullptr, &empty), TQ_E_POINTER);
  EXPECT_EQ(empty, 1);
  EXPECT_EQ(d->MoveNext(nullptr), TQ_E_POINTER);
  EXPECT_EQ(d->GetValue(nullptr, &b), TQ_E_POINTER);
  EXPECT_EQ(d->GetValue("a", nullptr), TQ_E_POINTER);
  EXPECT_EQ(d->GetValue("a", &b), TQ_S_OK) << "no rows";
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(d->SetHint("g", 0, 10, nullptr), TQ_S_OK);

  void* p = nullptr;
  EXPECT_EQ(d->QueryInterface(IID_ITQTemplateData, nullptr), TQ_E_POINTER);
  EXPECT_EQ(d->QueryInterface(IID_ITQTemplateMap, &p), TQ_E_NOINTERFACE);
  for (const GUID* iid : {&IID_IUnknown, &IID_ITQObject, &IID_ITQTemplateData}) {
    ASSERT_EQ(d->QueryInterface(*iid, &p), TQ_S_OK);
    static_cast<IUnknown*>(p)->Release();
  }

  ASSERT_EQ(d->RowAppend(nullptr), TQ_S_OK);
  EXPECT_EQ(Value(d, "a"), std::nullopt);
  EXPECT_EQ(Value(d, "1"), std::nullopt);
  for (int i = 1; i < 16; ++i) ASSERT_EQ(d->RowAppend(("i=" + std::to_string(i)).c_str()), TQ_S_OK);
  EXPECT_EQ(d->RowCapacity(), 16u);
  ASSERT_EQ(d->RowAppend("i=16"), TQ_S_OK);
  EXPECT_EQ(d->RowCapacity(), 32u);
  EXPECT_EQ(d->RowCount(), 17u);
  for (int i = 1; i < 16; ++i) ASSERT_EQ(d->MoveNext("any"), TQ_S_OK);
  EXPECT_EQ(Value(d, "i"), "15");
  ASSERT_EQ(d->MoveNext("any"), TQ_S_OK);
  EXPECT_EQ(Value(d, "i"), "16");
  d->Release();
}

TEST(TemplateData, RowsOfManyFields) {
  std::string row;
  for (int i = 1; i <= 100; ++i) row += (i > 1 ? ";f" : "f") + std::to_string(i) + "=v" + std::to_string(i);
  TQTemplateDataBasic* d = TQCreateTemplateDataBasic(nullptr);
  ASSERT_EQ(d->RowAppend(row.c_str()), TQ_S_OK);
  for (int i : {1, 63, 64, 65, 100}) {
    EXPECT_EQ(Value(d, ("f" + std::to_string(i)).c_str()), "v" + std::to_string(i)) << i;
    EXPECT_EQ(Value(d, std::to_string(i).c_str()), "v" + std::to_string(i)) << i;
  }
  EXPECT_EQ(Value(d, "101"), std::nullopt);
  EXPECT_EQ(Value(d, "f101"), std::nullopt);
  d->Release();
}

// Each value is the taker's own buffer: one still held is never written
// again, and what a taker did to a released one never shows in the next.
TEST(TemplateData, ValueBuffersBelongToTheirTakers) {
  TQTemplateDataBasic* d = TQCreateTemplateDataBasic("g");
  ASSERT_EQ(d->RowAppend("a=first;b=2;c=a value longer than the others"), TQ_S_OK);
  ITQBuffer* held = nullptr;
  ASSERT_EQ(d->GetValue("g.a", &held), TQ_S_OK);
  ASSERT_NE(held, nullptr);

  ITQBuffer* b = nullptr;
  ASSERT_EQ(d->GetValue("b", &b), TQ_S_OK);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->GetSize(), 2u);
  EXPECT_STREQ(reinterpret_cast<char*>(b->GetAddress()), "2");
  b->GetAddress()[0] = 'X';
  b->GetAddress()[1] = 'Y';
  ITQPacket* packet = nullptr;
  ASSERT_EQ(b->QueryInterface(IID_ITQPacket, reinterpret_cast<void**>(&packet)), TQ_S_OK);
  tagTQMessageHdr header{{1, 2, 3, 4}};
  EXPECT_EQ(packet->SetHeader(&header), TQ_S_OK);
  packet->Release();
  EXPECT_NE(b->Alloc(8), TQ_S_OK) << "a value is allocated once";
  b->Release();

  for (const char* name : {"c", "b", "1"}) {
    ASSERT_EQ(d->GetValue(name, &b), TQ_S_OK);
    ASSERT_NE(b, nullptr);
    const std::string want = name[0] == 'c' ? "a value longer than the others" : name[0] == 'b' ? "2" : "first";
    EXPECT_EQ(b->GetSize(), want.size() + 1) << name;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b->GetAddress()), want.size() + 2), want + '\0' + '\0')
        << name;
    ASSERT_EQ(b->QueryInterface(IID_ITQPacket, reinterpret_cast<void**>(&packet)), TQ_S_OK);
    const tagTQMessageHdr* h = packet->GetHeader();
    EXPECT_EQ(h->words[0] | h->words[1] | h->words[2] | h->words[3], 0u) << name;
    packet->Release();
    ITQMarshal* marshal = nullptr;
    ASSERT_EQ(b->QueryInterface(IID_ITQMarshal, reinterpret_cast<void**>(&marshal)), TQ_S_OK);
    TQULONG size = 0;
    EXPECT_EQ(marshal->MarshalSize(&size), TQ_S_OK);
    EXPECT_EQ(size, want.size() + 1);
    marshal->Release();
    b->Release();
  }

  d->Release();
  EXPECT_EQ(held->GetSize(), 6u);
  EXPECT_STREQ(reinterpret_cast<char*>(held->GetAddress()), "first") << "held past the data";
  held->Release();
}

// Readers on other threads that take their values together with the
// group's one get each a buffer of their own.
TEST(TemplateData, ValuesTakenOnSeveralThreads) {
  TQTemplateDataBasic* d = TQCreateTemplateDataBasic(nullptr);
  ASSERT_EQ(d->RowAppend("a=alpha;b=beta;c=gamma"), TQ_S_OK);
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const char* names[] = {"a", "b", "c"};
      const char* values[] = {"alpha", "beta", "gamma"};
      for (int i = 0; i < 3000; ++i) {
        int k = (i + t) % 3;
        ITQBuffer* b = nullptr;
        if (d->GetValue(names[k], &b) != TQ_S_OK || b == nullptr) {
          bad = true;
          continue;
        }
        std::this_thread::yield();
        if (std::strcmp(reinterpret_cast<char*>(b->GetAddress()), values[k]) != 0) bad = true;
        b->Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad.load());
  d->Release();
}

// Names are told apart by all their bytes: none is found that was not
// stored, and every stored one is.
TEST(TemplateMap, NamesNearStoredOnes) {
  const std::string longName(70, 'n');
  TQTemplateMapBasic* m = TQCreateTemplateMapBasic();
  for (const std::string& name : {std::string("v1"), std::string("title"), std::string("x"), longName,
                                  std::string("a.b")}) {
    ITQBuffer* b = Text(name.c_str());
    ASSERT_EQ(m->Put(name.c_str(), b), TQ_S_OK);
    b->Release();
  }
  const std::pair<std::string, bool> probes[] = {
      {"v1", true},         {"v2", false},          {"v", false},      {"v11", false},
      {"w1", false},        {"title", true},        {"titles", false}, {"Title", false},
      {"x", true},          {"y", false},           {longName, true},  {longName + "n", false},
      {std::string(69, 'n'), false}, {std::string(63, 'n'), false}, {"a.b", true}, {"a.c", false},
  };
  for (const auto& [name, stored] : probes) {
    ITQBuffer* out = nullptr;
    ASSERT_EQ(m->Get(name.c_str(), nullptr, nullptr, &out), TQ_S_OK);
    ASSERT_EQ(out != nullptr, stored) << name;
    if (out != nullptr) {
      EXPECT_EQ(reinterpret_cast<char*>(out->GetAddress()), name);
      out->Release();
    }
  }
  m->Release();
}

// A name stored on one thread is found by a reader that learns of the Put
// afterwards.
TEST(TemplateMap, NewNamesSeenAfterTheirPut) {
  TQTemplateMapBasic* m = TQCreateTemplateMapBasic();
  constexpr int kNames = 3000;
  std::atomic<int> stored{-1};
  std::atomic<bool> bad{false};
  std::thread writer([&] {
    for (int i = 0; i < kNames; ++i) {
      std::string name = std::string(1, static_cast<char>('A' + i % 60)) + std::string(i % 70, '.') +
                         std::to_string(i);
      ITQBuffer* b = Text(name.c_str());
      if (m->Put(name.c_str(), b) != TQ_S_OK) bad = true;
      b->Release();
      stored.store(i, std::memory_order_release);
    }
  });
  std::thread reader([&] {
    for (int seen = -1; seen < kNames - 1;) {
      int i = stored.load(std::memory_order_acquire);
      if (i == seen) continue;
      seen = i;
      std::string name = std::string(1, static_cast<char>('A' + i % 60)) + std::string(i % 70, '.') +
                         std::to_string(i);
      ITQBuffer* out = nullptr;
      if (m->Get(name.c_str(), nullptr, nullptr, &out) != TQ_S_OK || out == nullptr) {
        bad = true;
        continue;
      }
      out->Release();
    }
  });
  writer.join();
  reader.join();
  EXPECT_FALSE(bad.load());
  m->Release();
}

TEST(TemplateMap, PutGetAndReplace) {
  TQTemplateMapBasic* m = TQCreateTemplateMapBasic();
  ITQBuffer* out = reinterpret_cast<ITQBuffer*>(1);
  EXPECT_EQ(m->Get("a", nullptr, nullptr, nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(m->Get("", nullptr, nullptr, &out), TQ_S_OK);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(m->Get("a", nullptr, nullptr, &out), TQ_S_OK);
  EXPECT_EQ(out, nullptr);

  ITQBuffer* first = Text("one");
  ITQBuffer* second = Text("two");
  EXPECT_EQ(m->Put("a", nullptr), TQ_S_OK);
  EXPECT_EQ(m->Put("", first), TQ_S_OK);
  EXPECT_EQ(m->Put(nullptr, first), TQ_S_OK);
  ASSERT_EQ(m->Put("a", first), TQ_S_OK);
  EXPECT_EQ(first->AddRef(), 3u) << "the map holds one reference";
  first->Release();
  ASSERT_EQ(m->Put("a", second), TQ_S_OK);
  EXPECT_EQ(first->AddRef(), 2u) << "the replaced value was released";
  first->Release();
  ASSERT_EQ(m->Get("a", nullptr, nullptr, &out), TQ_S_OK);
  EXPECT_EQ(out, second);
  out->Release();
  EXPECT_EQ(m->Get("A", nullptr, nullptr, &out), TQ_S_OK) << "names compare with case";
  EXPECT_EQ(out, nullptr);

  void* p = nullptr;
  EXPECT_EQ(m->QueryInterface(IID_ITQTemplateMap, nullptr), TQ_E_POINTER);
  EXPECT_EQ(m->QueryInterface(IID_ITQTemplateData, &p), TQ_E_NOINTERFACE);
  ASSERT_EQ(m->QueryInterface(IID_ITQObject, &p), TQ_S_OK);
  static_cast<IUnknown*>(p)->Release();
  m->Release();
  EXPECT_EQ(second->AddRef(), 2u);
  second->Release();
  first->Release();
  second->Release();
}

TEST(TemplateMap, PutAndGetOfOneNameOnSeveralThreads) {
  TQTemplateMapBasic* m = TQCreateTemplateMapBasic();
  ITQBuffer* seed = Text("v0");
  ASSERT_EQ(m->Put("k", seed), TQ_S_OK);
  seed->Release();
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        ITQBuffer* b = Text(("v" + std::to_string(w * 10000 + i)).c_str());
        if (m->Put("k", b) != TQ_S_OK) bad = true;
        b->Release();
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4000; ++i) {
        ITQBuffer* b = nullptr;
        if (m->Get("k", nullptr, nullptr, &b) != TQ_S_OK || b == nullptr) {
          bad = true;
          continue;
        }
        if (reinterpret_cast<char*>(b->GetAddress())[0] != 'v') bad = true;
        b->Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad.load());
  m->Release();
}

// A Shift_JIS character whose trail byte is '\' (0x5C) just before ';'.
constexpr const char* kSjisRow = "k=\x95\x5C;n=2";

TEST(TemplateData, TrailByteBackslashIsAnEscapeForTheByteScan) {
  TQNLSSetInternational(0);
  TQTemplateDataBasic* d = TQCreateTemplateDataBasic(nullptr);
  ASSERT_EQ(d->RowAppend(kSjisRow), TQ_S_OK);
  EXPECT_EQ(Value(d, "k"), "\x95;n=2");
  EXPECT_EQ(Value(d, "n"), std::nullopt);
  d->Release();
}

TEST(TemplateData, TrailByteBackslashEndsTheFieldUnderInternational) {
  tmpltest::RealNLS nls;
  ASSERT_TRUE(nls.Ok()) << nls.Output();
  ITQNLSEnvironment* env = nls.Environment("Shift_JIS");
  ASSERT_NE(env, nullptr);
  ASSERT_EQ(TQSetThreadNLSEnvironment(env), TQ_S_OK);
  TQNLSSetInternational(1);

  TQTemplateDataBasic* d = TQCreateTemplateDataBasic(nullptr);
  ASSERT_EQ(d->RowAppend(kSjisRow), TQ_S_OK);
  ASSERT_EQ(d->RowAppend("a=x\\;y;b=\x95\x5C\\;z"), TQ_S_OK);
  EXPECT_EQ(Value(d, "k"), "\x95\x5C");
  EXPECT_EQ(Value(d, "n"), "2");
  EXPECT_EQ(Value(d, "2"), "2");
  ASSERT_EQ(d->MoveNext("any"), TQ_S_OK);
  EXPECT_EQ(Value(d, "a"), "x;y");
  EXPECT_EQ(Value(d, "b"), "\x95\x5C;z");
  d->Release();

  TQNLSSetInternational(0);
  TQSetThreadNLSEnvironment(nullptr);
  env->Release();
}

}  // namespace
