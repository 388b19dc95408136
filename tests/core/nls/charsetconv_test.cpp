// Charset converter objects, their pools and the module's pool table.
#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "nlshost.h"

using namespace tqtest;

namespace {

constexpr const char* kUCS2 = "ISO-10646-UCS-2";

class ConverterTest : public ::testing::Test {
 protected:
  void SetUp() override { host.reset(new NLSHost()); }
  void TearDown() override { host.reset(); }

  ITQCharsetConverter* Get(const char* from, const char* to) {
    ITQCharsetConverter* c = nullptr;
    EXPECT_EQ(host->GetCharsetConverter(from, to, &c), TQ_S_OK) << from << " -> " << to;
    return c;
  }
  TQULONG PoolCount(const char* from, const char* to) {
    ITQSimpleObjectPool* pool =
        host->Pools().GetCharsetConverterPool(TQNLSConverterPools::PairKey(from, to).c_str());
    return pool != nullptr ? pool->GetCount() : 999;
  }

  TQComPtr<NLSHost> host;
};

// The big-endian UCS-2 bytes of an ASCII text.
std::string UCS2(const char* ascii) {
  std::string s;
  for (; *ascii != '\0'; ++ascii) {
    s += '\0';
    s += *ascii;
  }
  return s;
}

std::string Feed(ITQCharsetConverter* c, const std::string& in) {
  unsigned char out[256];
  EXPECT_EQ(c->Convert(reinterpret_cast<const unsigned char*>(in.data()), static_cast<TQULONG>(in.size()), out,
                       sizeof out),
            TQ_S_OK);
  return std::string(reinterpret_cast<char*>(out), c->GetConvertedLength());
}

TEST_F(ConverterTest, FirstRequestFillsAPoolOfFiveUnderTheNormalizedKey) {
  EXPECT_EQ(TQNLSConverterPools::PairKey("iso-8859-1", kUCS2), "ISO_8859-1:1987;ISO-10646-UCS-2");
  ITQCharsetConverter* c = Get("iso-8859-1", kUCS2);
  ASSERT_NE(c, nullptr);
  ITQSimpleObjectPool* pool = host->Pools().GetCharsetConverterPool("ISO_8859-1:1987;ISO-10646-UCS-2");
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->GetCount(), 4u);
  EXPECT_EQ(pool->GetMaxObjects(), 20u);
  EXPECT_EQ(c->Status(), 1u);
  EXPECT_EQ(Feed(c, "Hi"), UCS2("Hi"));

  char name[65];
  EXPECT_EQ(c->GetFromCharsetName(name, sizeof name), TQ_S_OK);
  EXPECT_STREQ(name, "iso-8859-1");  // as given
  EXPECT_EQ(c->GetNormalizedFromCharsetName(name, sizeof name), TQ_S_OK);
  EXPECT_STREQ(name, "ISO_8859-1:1987");
  EXPECT_EQ(c->GetToCharsetName(name, sizeof name), TQ_S_OK);
  EXPECT_STREQ(name, kUCS2);
  EXPECT_EQ(c->GetNormalizedToCharsetName(name, sizeof name), TQ_S_OK);
  EXPECT_STREQ(name, kUCS2);

  // Asking for the key's pool again gives the same one.
  EXPECT_EQ(host->Pools().CreateCharsetConverterPool("ISO_8859-1:1987;ISO-10646-UCS-2"), pool);
  EXPECT_EQ(host->Pools().CreateCharsetConverterPool(nullptr), nullptr);

  // The user's release gives it back (by hand: its count is checked).
  EXPECT_EQ(c->Release(), 1u);
  EXPECT_EQ(pool->GetCount(), 5u);

  // An alias of the same charset shares the pool.
  TQComPtr<ITQCharsetConverter> d(Get("ISO-8859-1", kUCS2));
  TQComPtr<ITQCharsetConverter> e(Get("latin1", kUCS2));
  EXPECT_EQ(pool->GetCount(), 3u);
  d.reset();
  e.reset();
  EXPECT_EQ(pool->GetCount(), 5u);
}

TEST_F(ConverterTest, TwentyOneInUseLeaveTwentyPooled) {
  std::vector<TQComPtr<ITQCharsetConverter>> held;
  for (int i = 0; i < 21; ++i) held.emplace_back(Get("UTF-8", kUCS2));
  EXPECT_EQ(PoolCount("UTF-8", kUCS2), 0u);
  for (const auto& c : held) ASSERT_NE(c.get(), nullptr);
  ITQCharsetConverter* const oldest = held[0].get();
  held.clear();
  EXPECT_EQ(PoolCount("UTF-8", kUCS2), 20u);
  // First in, first out: the oldest resting converter comes out first.
  TQComPtr<ITQCharsetConverter> first(Get("UTF-8", kUCS2));
  EXPECT_EQ(first.get(), oldest);
}

TEST_F(ConverterTest, AnExtraReferenceKeepsTheConverterOut) {
  ITQCharsetConverter* c = Get("UTF-8", kUCS2);
  // Counted by hand: the counts Release returns are what is checked.
  c->AddRef();
  EXPECT_EQ(c->Release(), 2u);
  EXPECT_EQ(PoolCount("UTF-8", kUCS2), 4u);
  EXPECT_EQ(c->Release(), 1u);
  EXPECT_EQ(PoolCount("UTF-8", kUCS2), 5u);
}

TEST_F(ConverterTest, RemainderAndNames) {
  TQComPtr<ITQCharsetConverter> c(Get("UTF-8", kUCS2));
  ASSERT_NE(c.get(), nullptr);
  // Three bytes of a four-byte sequence stay behind.
  EXPECT_EQ(Feed(c.get(), "ab\xF0\x9F\x98"), UCS2("ab"));
  EXPECT_EQ(c->GetConversionRemainingSize(), 3u);
  EXPECT_EQ(c->GetConversionOverflowSize(), 21u);
  EXPECT_EQ(c->Status(), 1u);
  unsigned char rem[8];
  EXPECT_EQ(c->GetConversionRemaining(rem, 2), TQ_S_OK);
  EXPECT_EQ(c->Status(), 2u);  // cut
  EXPECT_EQ(c->GetConvertedLength(), 2u);

  char small[4];
  EXPECT_EQ(c->GetFromCharsetName(small, sizeof small), TQ_S_OK);
  EXPECT_STREQ(small, "UTF");
  EXPECT_EQ(c->GetFromCharsetName(nullptr, 4), TQ_E_INVALIDARG);
  EXPECT_EQ(c->GetToCharsetName(small, 0), TQ_E_INVALIDARG);

  TQULONG size = 0;
  const unsigned char src[] = "abc";
  EXPECT_EQ(c->GetEstimatedResultBufferSize(src, 3, &size), TQ_S_OK);
  EXPECT_GE(size, 6u);
  EXPECT_EQ(c->GetEstimatedResultBufferSize(src, 0, &size), TQ_E_INVALIDARG);
  EXPECT_EQ(c->GetEstimatedResultBufferSize(src, 3, nullptr), TQ_E_INVALIDARG);

  unsigned char out[4];
  EXPECT_EQ(c->Convert(nullptr, 3, out, 4), TQ_E_INVALIDARG);
  EXPECT_EQ(c->Convert(src, 0, out, 4), TQ_E_INVALIDARG);
  EXPECT_EQ(c->Convert(src, 3, nullptr, 4), TQ_E_INVALIDARG);
  EXPECT_EQ(c->Convert(src, 3, out, 0), TQ_E_INVALIDARG);
  EXPECT_EQ(c->GetConversionOverflow(nullptr, 4), TQ_E_INVALIDARG);

  void* p = nullptr;
  TQComPtr<ITQCharsetConverter> answered;
  EXPECT_EQ(c->QueryInterface(IID_ITQCharsetConverter, answered.put_void()), TQ_S_OK);
  EXPECT_EQ(c->QueryInterface(IID_ITQMsgDB, &p), TQ_E_NOINTERFACE);
  EXPECT_EQ(c->QueryInterface(IID_ITQObject, nullptr), TQ_E_INVALIDARG);
}

TEST_F(ConverterTest, OverflowAfterAFullOutputBuffer) {
  TQComPtr<ITQCharsetConverter> c(Get("ISO-8859-1", kUCS2));
  unsigned char out[64];
  const unsigned char src[] = "abcdef";
  // Room for two units and the terminator: the rest is held back.
  EXPECT_EQ(c->Convert(src, 6, out, 6), TQ_S_OK);
  EXPECT_EQ(c->Status(), 2u);
  const TQULONG held = c->GetConversionRemainingSize();
  EXPECT_GT(held, 0u);
  EXPECT_EQ(c->GetConversionOverflow(out, sizeof out), TQ_S_OK);
  EXPECT_EQ(c->Status(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), c->GetConvertedLength()),
            UCS2("abcdef").substr(2 * (6 - held)));
}

// Between two charsets other than UCS-2 the converter runs in two stages:
// what the second stage could not write is held, reported by both sizes, and
// fetched whole through a buffer of the overflow size.
TEST_F(ConverterTest, TwoStageOverflowIsReportedAndFetched) {
  TQComPtr<ITQCharsetConverter> c(Get("UTF-8", "ISO-8859-1"));
  std::string text;
  for (int i = 0; i < 40; ++i) text += "\xC3\xA9";  // U+00E9
  unsigned char out[16];
  EXPECT_EQ(c->Convert(reinterpret_cast<const unsigned char*>(text.data()), static_cast<TQULONG>(text.size()), out,
                       sizeof out),
            TQ_S_OK);
  EXPECT_EQ(c->Status(), 2u);
  std::string all(reinterpret_cast<char*>(out), c->GetConvertedLength());
  EXPECT_GT(c->GetConversionRemainingSize(), 0u);
  const TQULONG size = c->GetConversionOverflowSize();
  ASSERT_GT(size, 0u);
  std::vector<unsigned char> rest(size);
  EXPECT_EQ(c->GetConversionOverflow(rest.data(), size), TQ_S_OK);
  EXPECT_EQ(c->Status(), 1u);
  all.append(reinterpret_cast<char*>(rest.data()), c->GetConvertedLength());
  EXPECT_EQ(all, std::string(40, '\xE9'));
  EXPECT_EQ(c->GetConversionOverflowSize(), 0u);
  EXPECT_EQ(c->GetConversionRemainingSize(), 0u);
}

TEST_F(ConverterTest, AConverterGivenBackMidStreamComesOutClean) {
  {
    // Without a reset the open base64 run swallows the next text.
    TQComPtr<TQCharsetConverter> raw(new TQCharsetConverter("UNICODE-1-1-UTF-7", kUCS2, nullptr));
    Feed(raw.get(), "+AGE");
    EXPECT_NE(Feed(raw.get(), "AB"), UCS2("AB"));
  }
  // Hold the whole pool so that the converter given back is the next out.
  std::vector<TQComPtr<ITQCharsetConverter>> others;
  TQComPtr<ITQCharsetConverter> c(Get("UNICODE-1-1-UTF-7", kUCS2));
  for (int i = 0; i < 4; ++i) others.emplace_back(Get("UNICODE-1-1-UTF-7", kUCS2));
  EXPECT_EQ(PoolCount("UNICODE-1-1-UTF-7", kUCS2), 0u);

  // "+AGE" opens a base64 run and ends inside it.
  Feed(c.get(), "+AGE");
  ITQCharsetConverter* const given = c.get();
  c.reset();
  TQComPtr<ITQCharsetConverter> again(Get("UNICODE-1-1-UTF-7", kUCS2));
  ASSERT_EQ(again.get(), given);
  EXPECT_EQ(again->Status(), 1u);
  EXPECT_EQ(again->GetConversionRemainingSize(), 0u);
  EXPECT_EQ(again->GetConvertedLength(), 0u);
  // Plain text again, not the rest of a base64 run.
  EXPECT_EQ(Feed(again.get(), "AB"), UCS2("AB"));
  again.reset();

  TQComPtr<ITQCharsetConverter> u(Get("UTF-8", kUCS2));
  std::vector<TQComPtr<ITQCharsetConverter>> rest;
  for (int i = 0; i < 4; ++i) rest.emplace_back(Get("UTF-8", kUCS2));
  Feed(u.get(), "ab\xC3");
  EXPECT_EQ(u->GetConversionRemainingSize(), 1u);
  ITQCharsetConverter* const givenU = u.get();
  u.reset();
  TQComPtr<ITQCharsetConverter> u2(Get("UTF-8", kUCS2));
  ASSERT_EQ(u2.get(), givenU);
  EXPECT_EQ(u2->GetConversionRemainingSize(), 0u);
}

TEST_F(ConverterTest, ManyThreadsShareThePools) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const char* from = (t % 2) != 0 ? "UTF-8" : "latin1";
      for (int i = 0; i < 200; ++i) {
        TQComPtr<ITQCharsetConverter> c;
        if (host->GetCharsetConverter(from, kUCS2, c.put()) != TQ_S_OK || c.get() == nullptr) {
          ++bad;
          continue;
        }
        unsigned char out[16];
        const unsigned char src[] = "xyz\xC3";
        // Every user leaves a remainder behind (for UTF-8) and finds none.
        if (c->GetConversionRemainingSize() != 0) ++bad;
        c->Convert(src, 4, out, sizeof out);
        const TQULONG want = (t % 2) != 0 ? 6 : 8;  // UTF-8 holds the lead byte back
        if (c->GetConvertedLength() != want || std::memcmp(out, "\0x\0y\0z", 6) != 0) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(PoolCount("UTF-8", kUCS2), 20u);
  EXPECT_LE(PoolCount("latin1", kUCS2), 20u);
}

TEST_F(ConverterTest, RefusedRequests) {
  ITQCharsetConverter* c = reinterpret_cast<ITQCharsetConverter*>(0x1);
  EXPECT_EQ(host->GetCharsetConverter(nullptr, kUCS2, &c), TQ_E_INVALIDARG);
  EXPECT_EQ(host->GetCharsetConverter("UTF-8", nullptr, &c), TQ_E_INVALIDARG);
  EXPECT_EQ(host->GetCharsetConverter("UTF-8", kUCS2, nullptr), TQ_E_INVALIDARG);

  const std::string longName(64, 'A');
  c = reinterpret_cast<ITQCharsetConverter*>(0x1);
  EXPECT_EQ(host->GetCharsetConverter(longName.c_str(), kUCS2, &c), TQ_E_FAIL);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(host->GetCharsetConverter(kUCS2, longName.c_str(), &c), TQ_E_FAIL);
  // 63 characters are a name like any other (here an unknown one).
  EXPECT_EQ(host->GetCharsetConverter(std::string(63, 'A').c_str(), kUCS2, &c), TQ_E_FAIL);
}

// The converter object on its own, outside any pool.
TEST(CharsetConverter, WithoutAConverterEveryOperationFails) {
  TQComPtr<TQCharsetConverter> c(new TQCharsetConverter("NO-SUCH-CHARSET-X", kUCS2, nullptr));
  EXPECT_EQ(c->Status(), 4u);
  unsigned char buf[8];
  const unsigned char src[] = "a";
  char name[8];
  TQULONG size = 0;
  EXPECT_EQ(c->Convert(src, 1, buf, sizeof buf), TQ_E_FAIL);
  EXPECT_EQ(c->GetEstimatedResultBufferSize(src, 1, &size), TQ_E_FAIL);
  EXPECT_EQ(c->GetConversionOverflowSize(), TQ_E_FAIL);
  EXPECT_EQ(c->GetConversionOverflow(buf, sizeof buf), TQ_E_FAIL);
  EXPECT_EQ(c->Reset(), TQ_E_FAIL);
  EXPECT_EQ(c->GetConversionRemainingSize(), TQ_E_FAIL);
  EXPECT_EQ(c->GetConversionRemaining(buf, sizeof buf), TQ_E_FAIL);
  EXPECT_EQ(c->GetFromCharsetName(name, sizeof name), TQ_E_FAIL);
  EXPECT_EQ(c->GetNormalizedToCharsetName(name, sizeof name), TQ_E_FAIL);
  // Released by hand: the count it returns is what is checked.
  EXPECT_EQ(c.detach()->Release(), 0u);

  // A name the stored fields cannot hold is refused outright.
  c.reset(new TQCharsetConverter(std::string(64, 'u').c_str(), kUCS2, nullptr));
  EXPECT_EQ(c->Status(), 4u);
}

TEST(CharsetConverter, UnknownPairIsLoggedOncePerPair) {
  MsgTree tree;
  ASSERT_TRUE(tree.Ok());
  tree.InstallNLSDB();
  TQComPtr<NLSHost> host(new NLSHost());
  TQComPtr<CaptureLog> log(new CaptureLog());
  host->SetEventLog(log->AsObject());
  TQInitNLSMsgDB(host.get());
  ASSERT_NE(TQGetNLSMsgDB(), nullptr);

  ITQCharsetConverter* c = nullptr;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(host->GetCharsetConverter("X-UNKNOWN-ONE", kUCS2, &c), TQ_E_FAIL);
    EXPECT_EQ(c, nullptr);
  }
  EXPECT_EQ(host->GetCharsetConverter("X-UNKNOWN-TWO", kUCS2, &c), TQ_E_FAIL);
  EXPECT_EQ(host->GetCharsetConverter(std::string(80, 'Z').c_str(), kUCS2, &c), TQ_E_FAIL);
  auto lines = log->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].type, TQEVENT_WARNING);
  EXPECT_NE(lines[0].text.find("X-UNKNOWN-ONE"), std::string::npos) << lines[0].text;
  EXPECT_NE(lines[0].text.find(kUCS2), std::string::npos) << lines[0].text;
  EXPECT_NE(lines[1].text.find("X-UNKNOWN-TWO"), std::string::npos) << lines[1].text;
  // The record of reported pairs is bounded: past its size it starts over.
  for (std::size_t i = 0; i < TQ_CONVERTER_REPORTS_MAX; ++i) {
    const std::string name = "X-FILL-" + std::to_string(i);
    EXPECT_EQ(host->GetCharsetConverter(name.c_str(), kUCS2, &c), TQ_E_FAIL);
  }
  EXPECT_EQ(log->Lines().size(), 2u + TQ_CONVERTER_REPORTS_MAX);
  EXPECT_EQ(host->GetCharsetConverter("X-UNKNOWN-ONE", kUCS2, &c), TQ_E_FAIL);
  EXPECT_EQ(log->Lines().size(), 3u + TQ_CONVERTER_REPORTS_MAX);
  // No pool is kept for a failed pair.
  EXPECT_EQ(host->Pools().GetCharsetConverterPool(TQNLSConverterPools::PairKey("X-UNKNOWN-ONE", kUCS2).c_str()),
            nullptr);

  TQUninitNLSMsgDB();
  host->SetEventLog(nullptr);
}

// A counted object for the pool and list tests.
class Counted : public TQObjectImpl<TQQI_ARG, ITQObject> {
 public:
  explicit Counted(int* destroyed) : destroyed_(destroyed) {}
  ~Counted() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

TEST(SimpleObjectPool, FirstInFirstOutBoundedAndReleasesWhatItHolds) {
  int destroyed = 0;
  {
    TQSimpleObjectPool pool(2);
    // A check-in hands the pool the caller's reference, so the references
    // here are taken and given back by hand.
    auto* a = new Counted(&destroyed);
    auto* b = new Counted(&destroyed);
    auto* c = new Counted(&destroyed);
    EXPECT_EQ(pool.Checkin(nullptr), TQ_E_FAIL);
    EXPECT_EQ(pool.Checkin(a), TQ_S_OK);
    EXPECT_EQ(pool.Checkin(b), TQ_S_OK);
    EXPECT_EQ(pool.Checkin(c), TQ_E_FAIL);  // full: not taken
    EXPECT_EQ(pool.GetCount(), 2u);
    EXPECT_EQ(pool.Checkout(), a);
    EXPECT_EQ(pool.Checkin(a), TQ_S_OK);
    EXPECT_EQ(pool.Checkout(), b);
    // An object someone else still holds does not go in.
    b->AddRef();
    EXPECT_EQ(pool.Checkin(b), TQ_E_FAIL);
    b->Release();
    EXPECT_EQ(pool.Checkin(b), TQ_S_OK);
    c->Release();
    EXPECT_EQ(destroyed, 1);
  }
  EXPECT_EQ(destroyed, 3);
  TQSimpleObjectPool empty(1);
  EXPECT_EQ(empty.Checkout(), nullptr);
}

TEST(LinkedList, HeadAndTail) {
  TQLinkedList list;
  int x = 1, y = 2, z = 3;
  EXPECT_EQ(list.GetHead(), nullptr);
  EXPECT_EQ(list.DeleteHead(), nullptr);
  EXPECT_EQ(list.Add(nullptr), TQ_E_FAIL);
  EXPECT_EQ(list.InsertHead(nullptr), TQ_E_FAIL);
  EXPECT_EQ(list.Add(&y), TQ_S_OK);
  EXPECT_EQ(list.InsertHead(&x), TQ_S_OK);
  EXPECT_EQ(list.Add(&z), TQ_S_OK);
  EXPECT_EQ(list.Length(), 3u);
  EXPECT_EQ(list.GetHead(), &x);
  EXPECT_EQ(list.DeleteHead(), &x);
  EXPECT_EQ(list.DeleteHead(), &y);
  EXPECT_EQ(list.DeleteHead(), &z);
  EXPECT_EQ(list.Length(), 0u);
  // Emptied, the tail is gone too: a new element is head and tail.
  EXPECT_EQ(list.InsertHead(&y), TQ_S_OK);
  EXPECT_EQ(list.Add(&z), TQ_S_OK);
  EXPECT_EQ(list.DeleteHead(), &y);
  EXPECT_EQ(list.DeleteHead(), &z);
}

}  // namespace
