// The exported NLS functions over real language environments, the thread
// slot on real threads and the settable NLS module whose converters come
// from the library's own pools.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>
#include <memory>

#include "fakes.h"
#include "installroot.h"
#include "core/nls/nlsfuncs.h"
#include "nlshost.h"
#include "core/nls/nlslib.h"
#include "testsupport.h"
#include "tqbootstrap.h"
#include "tqucs.h"

using namespace tqtest;

namespace {

using Units = std::vector<unsigned short>;
using Bytes = std::string;

// The status that the setters and the list getters give while the INTERNATIONAL switch is off. It
// differs from TQ_E_FAIL, which the same calls give when the switch is on but the thread has no
// environment.
constexpr TQSTATUS kNotIntl = 0x80240001u;
// These two messages differ only in their last character, a newline here and a space below. The
// tests compare the whole captured text, so each call has to be paired with the right one.
constexpr const char* kNoEnv = "Unable to get NLS environment details !!\n";
constexpr const char* kNoEnvSp = "Unable to get NLS environment details !! ";

// Jis puts three escape bytes before and three after a two-byte pair, so one converted character
// takes 8 bytes. The capacities in the ISO-2022-JP cases below are built on that figure.
const char kESC = '\x1B';
// ISO-2022-JP bytes: "\x1B$B" + JIS pair + "\x1B(B".
std::string Jis(const char* pair) { return std::string{kESC, '$', 'B'} + pair + std::string{kESC, '(', 'B'}; }

// An environment that reports its destruction.
class ProbeEnv : public TQNLSEnvironment {
 public:
  // The flag belongs to the caller and must outlive the environment, since the destructor writes
  // to it. It is atomic because the environment can be destroyed on a different thread from the
  // one that reads the flag.
  ProbeEnv(ITQContext* ctx, std::atomic<bool>* gone) : TQNLSEnvironment(ctx), gone_(gone) {}
  ~ProbeEnv() override { gone_->store(true); }

 private:
  std::atomic<bool>* gone_;
};

// The module with environments, locale and charset lists, Java names and
// detection served.
class FuncHost : public NLSHost {
 public:
  // Has to be called before an environment is created, because CreateNLSEnvironment hands ctx_ to
  // each new one.
  void SetContext(ITQContext* ctx) { ctx_ = ctx; }
  TQSTATUS CreateNLSEnvironment(ITQNLSEnvironment** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = new TQNLSEnvironment(ctx_);
    return TQ_S_OK;
  }
  TQSTATUS GetAvailableLocaleNames(ITQValList** out) override { return OneEntry("en_US", out); }
  TQSTATUS GetAvailableCharsetNames(ITQValList** out) override { return OneEntry("UTF-8", out); }
  TQSTATUS GetCharsetNameJava(const char* name, char* out, TQULONG size) override {
    // The "java:" prefix marks the answer as this override's own, so a test that sees it knows the
    // call reached the module with the name intact.
    std::snprintf(out, size, "java:%s", name);
    return TQ_S_OK;
  }
  // Uses the input bytes themselves as the key of the single entry, so a caller can check that
  // buffer and length arrived unchanged: the bytes 'x', 'y' with length 2 give the key "xy". The
  // length is passed explicitly because the buffer has no terminator.
  TQSTATUS DetectEncoding(unsigned char* buf, TQULONG length, ITQValList** out) override {
    return OneEntry(std::string(reinterpret_cast<char*>(buf), length).c_str(), out);
  }

 private:
  // Hands the caller a new list holding one entry. Callers take it into a TQComPtr, which releases
  // it.
  static TQSTATUS OneEntry(const char* key, ITQValList** out) {
    *out = TQCreateValList();
    (*out)->SetValInt(key, 1);
    return TQ_S_OK;
  }
  ITQContext* ctx_ = nullptr;  // not held: the context holds the module
};

class NLSFuncsTest : public ::testing::Test {
 protected:
  // The slot is allocated once for the whole suite, not for each test. Tests therefore share it,
  // which is why TearDown has to empty it on the main thread.
  static void SetUpTestSuite() { ASSERT_EQ(TQNLSAllocThreadSlot(), TQ_S_OK); }

  // Module and context refer to each other, so they are wired in two steps: the context registers
  // the module's object, then the module gets a plain pointer back. The switch is turned on here,
  // and tests of the other mode turn it off themselves.
  void SetUp() override {
    host.reset(new FuncHost());
    host->SetAvailableLocales({"en_US", "fr_FR", "ja_JP"});
    ctx.reset(new FakeContext());
    ctx->SetObject("IID_ITQModuleNLS", 0, 0, 0, host->AsObject(), nullptr, nullptr, 0);
    host->SetContext(ctx.get());
    TQNLSSetInternational(1);
  }
  void TearDown() override {
    // The slot goes first, because its environment was built on the test context. The switch is
    // then put back so that no test inherits it, and Clear empties the context before the last
    // references to context and module are dropped.
    TQSetThreadNLSEnvironment(nullptr);
    TQNLSSetInternational(0);
    ctx->Clear();
    ctx.reset();
    host.reset();
  }

  // A new environment of the test context with the given operating charset.
  ITQNLSEnvironment* Env(const char* charset = nullptr) {
    // The caller receives the reference through detach and must adopt it in a TQComPtr. With a
    // null charset the environment keeps its default, which the tests below rely on being
    // ISO-8859-1.
    TQComPtr<ITQNLSEnvironment> env(TQCreateNLSEnvironment(ctx.get()));
    EXPECT_NE(env.get(), nullptr);
    if (env.get() != nullptr && charset != nullptr) {
      EXPECT_EQ(env->SetOperatingCharset(charset), TQ_S_OK) << charset;
    }
    return env.detach();
  }
  // Puts a new environment in the thread's slot (the slot keeps the only reference).
  ITQNLSEnvironment* ThreadEnv(const char* charset = nullptr) {
    // The local pointer gives up its reference on return, so the result stays valid only until the
    // slot is replaced or cleared.
    TQComPtr<ITQNLSEnvironment> env(Env(charset));
    EXPECT_EQ(TQSetThreadNLSEnvironment(env.get()), TQ_S_OK);
    return env.get();  // borrowed: the thread's slot holds it from here
  }

  TQComPtr<FuncHost> host;
  TQComPtr<FakeContext> ctx;
};

// Runs fn and returns what it wrote to stderr. GoogleTest allows one stderr capture at a time, so
// calls must not be nested. The capture covers the whole process, so output of other running
// threads would be mixed in.
std::string Stderr(const std::function<void()>& fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// ---- thread slot ---------------------------------------------------------------

TEST_F(NLSFuncsTest, SlotHoldsTheEnvironmentUntilItsThreadEnds) {
  std::atomic<bool> gone{false};
  std::atomic<bool> release{false};
  std::atomic<int> phase{0};
  ITQNLSEnvironment* seenOnWorker = nullptr;
  // Starts as a non-null dummy so that the later null check proves the worker really asked its
  // slot and found it empty.
  ITQNLSEnvironment* freshOnWorker = reinterpret_cast<ITQNLSEnvironment*>(1);
  std::thread worker([&] {
    freshOnWorker = TQGetThreadNLSEnvironment();
    TQComPtr<ProbeEnv> env(new ProbeEnv(ctx.get(), &gone));
    EXPECT_EQ(TQSetThreadNLSEnvironment(env.get()), TQ_S_OK);
    env.reset();  // the slot's reference is the only one left
    TQComPtr<ITQNLSEnvironment> got(TQGetThreadNLSEnvironment());
    seenOnWorker = got.get();
    // The getter returned a reference of its own. Unless it is dropped here, the environment would
    // outlive the slot's reference and the check after join would say nothing about the slot.
    got.reset();
    // This atomic store publishes the two plain pointers written above. The main thread reads them
    // only after it has seen phase change, so there is no data race. The worker then waits, which
    // keeps its slot filled while the main thread checks.
    phase = 1;
    while (!release) std::this_thread::yield();
  });
  while (phase.load() == 0) std::this_thread::yield();
  // seenOnWorker is only compared with null and not dereferenced, as the main thread holds no
  // reference to that environment.
  EXPECT_EQ(freshOnWorker, nullptr);
  EXPECT_NE(seenOnWorker, nullptr);
  EXPECT_FALSE(gone.load());
  // The main thread's slot is its own.
  EXPECT_EQ(TQGetThreadNLSEnvironment(), nullptr);
  release = true;
  worker.join();
  // Nothing cleared the slot by hand, so the destruction seen here comes from the end of the
  // thread.
  EXPECT_TRUE(gone.load());

  // A replaced environment is released at once.
  std::atomic<bool> replaced{false};
  std::thread second([&] {
    TQComPtr<ProbeEnv> env(new ProbeEnv(ctx.get(), &replaced));
    TQSetThreadNLSEnvironment(env.get());
    env.reset();
    TQComPtr<ITQNLSEnvironment> other(Env());
    TQSetThreadNLSEnvironment(other.get());
    other.reset();
    // Checked while the thread is still running. A check after join could not tell release on
    // replacement from release at thread end.
    EXPECT_TRUE(replaced.load());
  });
  second.join();
}

TEST_F(NLSFuncsTest, EachWorkerSeesOnlyItsOwnEnvironment) {
  const char* charsets[] = {"UTF-8", "ISO-2022-JP", "ISO-8859-1", "Shift_JIS"};
  std::vector<std::thread> workers;
  // Workers add their failures to this counter, and the main thread makes the one assertion after
  // all of them are joined.
  std::atomic<int> mismatches{0};
  for (const char* cs : charsets) {
    // The charset pointer is captured by value because cs changes with each turn of the loop,
    // while the other locals are captured by reference and stay alive until the joins below.
    workers.emplace_back([&, cs] {
      TQComPtr<ITQNLSEnvironment> env(TQCreateNLSEnvironment(ctx.get()));
      env->SetOperatingCharset(cs);
      TQSetThreadNLSEnvironment(env.get());
      char want[64] = {};
      // The expected name is read from the worker's own environment directly. The loop then
      // compares it with what the slot-based getter returns, so another thread's environment
      // showing through would count as a mismatch.
      env->GetNormalizedOperatingCharset(want, sizeof want);
      for (int i = 0; i < 200; ++i) {
        char got[64] = {};
        if (TQGetCharsetNormalized(got, sizeof got) != TQ_S_OK || std::strcmp(got, want) != 0) ++mismatches;
        // Plain ASCII gives three units in each of the four charsets, so the length check holds
        // whichever one this worker uses. The result is allocated with new[] and freed on each
        // pass.
        unsigned short* u = TQStrConvOperatingCharsetToUnicode(const_cast<char*>("abc"));
        if (u == nullptr || TQucslen(u) != 3) ++mismatches;
        delete[] u;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// ---- getters and setters on the thread environment -------------------------------

TEST_F(NLSFuncsTest, FixedAnswersWhenNotInternational) {
  // The environment is given a locale and a charset that differ from the fixed answers. If the
  // switch were ignored, the checks below would see "fr_FR" and "UTF-8" instead.
  ThreadEnv("UTF-8")->SetOperatingLocale("fr_FR");
  TQNLSSetInternational(0);
  char buf[32];
  EXPECT_EQ(TQGetLocale(buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "en_US");
  EXPECT_EQ(TQGetCharset(buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "ISO_8859-1:1987");
  EXPECT_EQ(TQGetCharsetNormalized(buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "ISO_8859-1:1987");
  EXPECT_EQ(TQGetAppDefaultLocale(buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "en_US");
  // A buffer too small for "en_US" still gives success: four bytes hold "en_" and the terminator.
  // The comparison takes an explicit length so that the terminator is checked too.
  char four[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(TQGetLocale(four, sizeof four), TQ_S_OK);
  EXPECT_EQ(std::string(four, 4), std::string("en_\0", 4));

  EXPECT_EQ(TQSetLocale("ja_JP"), kNotIntl);
  EXPECT_EQ(TQSetCharset("UTF-8"), kNotIntl);
  // Set to a non-null dummy so that the null check shows the output is cleared even when the call
  // is refused.
  ITQValList* list = reinterpret_cast<ITQValList*>(1);
  EXPECT_EQ(TQGetAcceptCharset(&list), kNotIntl);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(TQGetAcceptLanguage(&list), kNotIntl);
  EXPECT_EQ(TQGetAppSupportedLocales(&list), kNotIntl);
  EXPECT_EQ(list, nullptr);

  // Null arguments come first.
  EXPECT_EQ(TQGetLocale(nullptr, 8), TQ_E_INVALIDARG);
  // A zero size counts as a bad argument just as a null pointer does. The switch is still off
  // here, so getting TQ_E_INVALIDARG from the next line's setter, and not kNotIntl, shows which
  // check runs first.
  EXPECT_EQ(TQGetCharset(buf, 0), TQ_E_INVALIDARG);
  EXPECT_EQ(TQSetLocale(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(TQGetAcceptCharset(nullptr), TQ_E_INVALIDARG);
}

TEST_F(NLSFuncsTest, InternationalForwardsToTheThreadEnvironment) {
  ITQNLSEnvironment* env = ThreadEnv();
  EXPECT_EQ(TQSetCharset("utf-8"), TQ_S_OK);
  EXPECT_EQ(TQSetLocale("ja_JP"), TQ_S_OK);
  // "xx_YY" is not among the locales that SetUp made available. The refused call leaves the
  // earlier locale in place, as the "ja_JP" read back below shows.
  EXPECT_EQ(TQSetLocale("xx_YY"), TQ_E_FAIL);  // the environment's own answer
  char buf[64];
  EXPECT_EQ(TQGetLocale(buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "ja_JP");
  EXPECT_EQ(TQGetCharset(buf, sizeof buf), TQ_S_OK);
  // The charset comes back spelled as it was set. Only the normalized getter below turns "utf-8"
  // into "UTF-8".
  EXPECT_STREQ(buf, "utf-8");
  EXPECT_EQ(TQGetCharsetNormalized(buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "UTF-8");

  env->SetAcceptCharsetPreference("utf-8;q=1.0");
  TQComPtr<ITQValList> list;
  EXPECT_EQ(TQGetAcceptCharset(list.put()), TQ_S_OK);
  ASSERT_NE(list.get(), nullptr);
  list.reset();

  // No preferences on the environment.
  std::string err = Stderr([&] {
    EXPECT_EQ(TQGetAppDefaultLocale(buf, sizeof buf), TQ_E_FAIL);
    EXPECT_EQ(TQGetAppSupportedLocales(list.put()), TQ_E_FAIL);
  });
  EXPECT_EQ(err, "Unable to get applogic preferences !!\nUnable to get applogic preferences !!\n");
  EXPECT_EQ(list.get(), nullptr);
}

// SetUp has turned the switch on and nothing has filled the slot, so each call gets past the
// switch and fails on the missing environment.
TEST_F(NLSFuncsTest, MissingEnvironmentGivesFailureAndItsMessage) {
  struct Case {
    const char* what;
    std::function<TQSTATUS()> call;
    const char* message;
  };
  char buf[16];
  ITQValList* list = nullptr;
  const Case cases[] = {
      {"TQGetLocale", [&] { return TQGetLocale(buf, sizeof buf); }, kNoEnv},
      {"TQGetCharset", [&] { return TQGetCharset(buf, sizeof buf); },
       "*********Unable to get NLS environment details !! "},
      {"TQGetCharsetNormalized", [&] { return TQGetCharsetNormalized(buf, sizeof buf); }, kNoEnv},
      {"TQGetAppDefaultLocale", [&] { return TQGetAppDefaultLocale(buf, sizeof buf); }, kNoEnvSp},
      {"TQGetAppSupportedLocales", [&] { return TQGetAppSupportedLocales(&list); }, kNoEnv},
      {"TQGetAcceptCharset", [&] { return TQGetAcceptCharset(&list); }, kNoEnv},
      {"TQGetAcceptLanguage", [&] { return TQGetAcceptLanguage(&list); }, kNoEnv},
      {"TQSetLocale", [&] { return TQSetLocale("en_US"); }, kNoEnv},
      {"TQSetCharset", [&] { return TQSetCharset("UTF-8"); }, kNoEnvSp},
  };
  for (const auto& c : cases) {
    TQSTATUS st = 0;
    // The status leaves the lambda through st, so both it and the message can be checked after the
    // capture has ended, with the name of the call attached.
    std::string err = Stderr([&] { st = c.call(); });
    EXPECT_EQ(st, TQ_E_FAIL) << c.what;
    EXPECT_EQ(err, c.message) << c.what;
  }
  std::strcpy(buf, "junk");
  Stderr([&] { TQGetLocale(buf, sizeof buf); });
  EXPECT_STREQ(buf, "");  // text outputs are cleared first
}

// ---- queries through a context -----------------------------------------------------

TEST_F(NLSFuncsTest, QueriesReachTheModuleThroughTheContextOrTheThreadEnvironment) {
  host->SetPlatformLocale("ja_JP");
  host->SetPlatformCharset("Shift_JIS");
  char buf[64];
  EXPECT_EQ(TQGetPlatformLocale(ctx.get(), buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "ja_JP");
  EXPECT_EQ(TQIsLocaleAvailable(ctx.get(), "fr_FR"), 1);
  EXPECT_EQ(TQIsLocaleAvailable(ctx.get(), "de_DE"), 0);
  EXPECT_EQ(TQIsCharsetNameValid(ctx.get(), "EUC-JP"), 1);
  EXPECT_EQ(TQIsCharsetNameValid(ctx.get(), "no-such-charset"), 0);
  // An alias is resolved to its registered name: "latin1" becomes "ISO_8859-1:1987".
  EXPECT_EQ(TQGetNormalizedCharsetName(ctx.get(), "latin1", buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "ISO_8859-1:1987");
  EXPECT_EQ(TQGetCharsetNameJava(ctx.get(), "UTF-8", buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "java:UTF-8");
  TQComPtr<ITQValList> list;
  EXPECT_EQ(TQGetAvailableLocaleNames(ctx.get(), list.put()), TQ_S_OK);
  ASSERT_NE(list.get(), nullptr);
  list.reset();

  // Without a context, and without an environment to take one from.
  std::string err = Stderr([&] {
    EXPECT_EQ(TQGetPlatformCharset(nullptr, buf, sizeof buf), TQ_E_FAIL);
    EXPECT_EQ(TQIsCharsetNameValid(nullptr, "UTF-8"), 0);
  });
  // The two messages come in call order: TQGetPlatformCharset ends its text with a space,
  // TQIsCharsetNameValid with a newline. The second call has no status to return, so its failure
  // shows only as 0 and the message.
  EXPECT_EQ(err, std::string(kNoEnvSp) + kNoEnv);

  // The thread environment's context, whatever the INTERNATIONAL switch.
  ThreadEnv();
  TQNLSSetInternational(0);
  EXPECT_EQ(TQGetPlatformCharset(nullptr, buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "Shift_JIS");
  EXPECT_EQ(TQGetAvailableCharsetNames(nullptr, list.put()), TQ_S_OK);
  ASSERT_NE(list.get(), nullptr);
  list.reset();

  // A context without a module.
  TQComPtr<FakeContext> bare(new FakeContext());
  err = Stderr([&] {
    EXPECT_EQ(TQGetPlatformLocale(bare.get(), buf, sizeof buf), TQ_E_FAIL);
    EXPECT_EQ(TQIsLocaleAvailable(bare.get(), "en_US"), 0);
  });
  EXPECT_EQ(err, "Unable to get NLSModule FROM context \nUnable to get NLSModule FROM context \n");
  // With no module to ask, creation gives a null pointer, so callers have to check the result
  // before using it.
  EXPECT_EQ(TQCreateNLSEnvironment(bare.get()), nullptr);
  EXPECT_EQ(TQCreateNLSEnvironment(nullptr), nullptr);

  ITQCharsetConverter* conv = reinterpret_cast<ITQCharsetConverter*>(1);
  // Without a module this call reports success and sets the converter to null. Callers must test
  // the pointer as well as the status. TQDetectEncoding below behaves the same way.
  EXPECT_EQ(TQGetCharsetConverter(bare.get(), "UTF-8", "ISO-8859-1", &conv), TQ_S_OK);
  EXPECT_EQ(conv, nullptr);
  const unsigned char bytes[] = {'a'};
  ITQValList* staleList = reinterpret_cast<ITQValList*>(1);
  EXPECT_EQ(TQDetectEncoding(bare.get(), bytes, 1, &staleList), TQ_S_OK);
  EXPECT_EQ(staleList, nullptr);
  bare.reset();

  // Null arguments.
  EXPECT_EQ(TQGetPlatformLocale(ctx.get(), buf, 0), TQ_E_INVALIDARG);
  EXPECT_EQ(TQGetCharsetNameJava(ctx.get(), nullptr, buf, sizeof buf), TQ_E_INVALIDARG);
  EXPECT_EQ(TQGetAvailableLocaleNames(ctx.get(), nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(TQIsLocaleAvailable(ctx.get(), nullptr), 0);
  EXPECT_EQ(TQGetCharsetConverter(ctx.get(), "UTF-8", nullptr, &conv), TQ_E_INVALIDARG);
  EXPECT_EQ(TQDetectEncoding(ctx.get(), bytes, 0, list.put()), TQ_E_INVALIDARG);
  EXPECT_EQ(list.get(), nullptr);
}

TEST_F(NLSFuncsTest, ConverterAndDetectionThroughTheModule) {
  TQComPtr<ITQCharsetConverter> conv;
  ASSERT_EQ(TQGetCharsetConverter(ctx.get(), "ISO-8859-1", "UTF-8", conv.put()), TQ_S_OK);
  ASSERT_NE(conv.get(), nullptr);
  // The result is a new buffer that the caller frees with delete[]. Here 4 bytes of Latin-1 become
  // 5 bytes of UTF-8, because 0xE9 turns into the pair C3 A9.
  char* s = TQConvertString(const_cast<char*>("caf\xE9"), conv.get());
  EXPECT_STREQ(s, "caf\xC3\xA9");
  delete[] s;
  conv.reset();
  // With a module present, an unknown charset is a failure, unlike the context without a module,
  // where the status is success and only the pointer is null.
  EXPECT_EQ(TQGetCharsetConverter(ctx.get(), "no-such", "UTF-8", conv.put()), TQ_E_FAIL);
  EXPECT_EQ(conv.get(), nullptr);

  const unsigned char bytes[] = {'x', 'y'};
  TQComPtr<ITQValList> list;
  ASSERT_EQ(TQDetectEncoding(ctx.get(), bytes, 2, list.put()), TQ_S_OK);
  TQLONG one = 0;
  EXPECT_EQ(list->GetValInt("xy", &one), TQ_S_OK);
}

// ---- byte buffers ---------------------------------------------------------------------

TEST_F(NLSFuncsTest, ConvertByteBufferReportsCompleteShortAndFailed) {
  const std::string latin = "d\xE9j\xE0";  // 4 bytes, 6 in UTF-8
  // Used by the argument checks after the table. The table carries its own input strings.
  const auto* in = reinterpret_cast<const unsigned char*>(latin.data());
  struct Case {
    const char* what;
    const char* from;
    const char* to;
    std::string input;
    TQULONG capacity;
    TQSTATUS status;
    std::string out;  // before the three zero bytes
  };
  // Capacities read as output, plus the converter's terminator, plus three zero bytes. At 6 + 1 +
  // 3 the text just fits. At 9, the converter gets 6 and can fill 5: "d", C3 A9 and "j" take 4,
  // and the last two-byte character no longer fits. Towards UCS-2 a capacity of 8 leaves 5, less 2
  // for the terminator, so one unit fits. Input left over gives TQ_E_BUFTOOSMALL too, even with
  // room to spare.
  const Case cases[] = {
      // The converters keep room for a terminator of their own (a byte, or
      // a unit towards UCS-2) inside the length they are given.
      {"exact fit", "ISO-8859-1", "UTF-8", latin, 6 + 1 + 3, TQ_S_OK, "d\xC3\xA9j\xC3\xA0"},
      {"one byte short", "ISO-8859-1", "UTF-8", latin, 6 + 3, TQ_E_BUFTOOSMALL, "d\xC3\xA9j"},
      {"terminator only", "ISO-8859-1", "UTF-8", latin, 3, TQ_E_BUFTOOSMALL, ""},
      {"input left over", "UTF-8", "ISO-8859-1", "ab\xC3", 16, TQ_E_BUFTOOSMALL, "ab"},
      {"to UCS-2 exact", "ISO-8859-1", "ISO-10646-UCS-2", "ab", 4 + 2 + 3, TQ_S_OK, std::string("\0a\0b", 4)},
      {"to UCS-2 short", "ISO-8859-1", "ISO-10646-UCS-2", "ab", 4 + 1 + 3, TQ_E_BUFTOOSMALL,
       std::string("\0a", 2)},
      {"to ISO-2022-JP exact", "UTF-8", "ISO-2022-JP", "\xE3\x81\x82", 8 + 1 + 3, TQ_S_OK, Jis("$\"")},
      {"to ISO-2022-JP short", "UTF-8", "ISO-2022-JP", "\xE3\x81\x82", 8 + 3, TQ_E_BUFTOOSMALL, ""},
  };
  for (const auto& c : cases) {
    // Four extra bytes and a fill of 0xEE make it visible when anything is written at or after the
    // stated capacity.
    std::vector<unsigned char> out(c.capacity + 4, 0xEE);
    const TQSTATUS st = TQConvertByteBuffer(ctx.get(), reinterpret_cast<const unsigned char*>(c.input.data()),
                                            static_cast<TQULONG>(c.input.size()), c.from, out.data(), c.capacity,
                                            c.to);
    EXPECT_EQ(st, c.status) << c.what;
    const std::string got(reinterpret_cast<char*>(out.data()), c.out.size());
    EXPECT_EQ(got, c.out) << c.what;
    // The zero bytes follow directly after the converted text, also when the conversion stopped
    // early, so a partial result can still be read as a terminated string.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()) + c.out.size(), 3), std::string(3, '\0')) << c.what;
    EXPECT_EQ(out[c.capacity], 0xEE) << c.what << ": wrote past the capacity";
  }

  unsigned char out[32];
  EXPECT_EQ(TQConvertByteBuffer(ctx.get(), in, 4, "ISO-8859-1", out, 0, "UTF-8"), TQ_E_INVALIDARG);
  EXPECT_EQ(TQConvertByteBuffer(ctx.get(), in, 0, "ISO-8859-1", out, 32, "UTF-8"), TQ_E_INVALIDARG);
  // A null context is a bad argument here, with no fall back to the thread's environment. An
  // unknown charset or a context without a module gives TQ_E_FAIL instead.
  EXPECT_EQ(TQConvertByteBuffer(nullptr, in, 4, "ISO-8859-1", out, 32, "UTF-8"), TQ_E_INVALIDARG);
  EXPECT_EQ(TQConvertByteBuffer(ctx.get(), in, 4, "no-such", out, 32, "UTF-8"), TQ_E_FAIL);
  TQComPtr<FakeContext> bare(new FakeContext());
  EXPECT_EQ(TQConvertByteBuffer(bare.get(), in, 4, "ISO-8859-1", out, 32, "UTF-8"), TQ_E_FAIL);
}

// ---- operating charset and UCS-2 ------------------------------------------------------

TEST_F(NLSFuncsTest, OperatingCharsetToUnicodeAllocating) {
  TQComPtr<ITQNLSEnvironment> env(Env());  // ISO-8859-1
  unsigned short* u = nullptr;
  TQULONG n = 0;
  // The function allocates the units and the caller frees them with delete[]. The count leaves out
  // the terminator.
  ASSERT_EQ(TQConvertOperatingCharsetToUnicode(env.get(), "abc", &u, &n), TQ_S_OK);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(Units(u, u + 3), (Units{'a', 'b', 'c'}));
  const auto* bytes = reinterpret_cast<const unsigned char*>(u);
  // Three units fill bytes 0 to 5, and three zero bytes follow them, one more than a single UCS-2
  // terminator needs. The allocation is therefore at least 9 bytes for this input.
  EXPECT_EQ(bytes[6] | bytes[7] | bytes[8], 0);
  delete[] u;

  std::string err =
      Stderr([&] { EXPECT_EQ(TQConvertOperatingCharsetToUnicode(env.get(), "", &u, &n), TQ_E_FAIL); });
  EXPECT_EQ(err, "GetConvertedLength returned 0 !\n");
  // u still held the address freed above, so null here shows that a failing call clears the
  // output. A caller can then not free the old buffer twice.
  EXPECT_EQ(u, nullptr);

  ASSERT_EQ(env->SetOperatingCharset("UTF-8"), TQ_S_OK);
  ASSERT_EQ(TQConvertOperatingCharsetToUnicode(env.get(), "\xE3\x81\x82\xC3\xA9", &u, &n), TQ_S_OK);
  // The range runs one past the count to take in the terminator: five input bytes give two units
  // and a zero.
  EXPECT_EQ(Units(u, u + n + 1), (Units{0x3042, 0xE9, 0}));
  delete[] u;
  // An incomplete sequence does not convert.
  err = Stderr([&] { EXPECT_EQ(TQConvertOperatingCharsetToUnicode(env.get(), "a\xE3\x81", &u, &n), TQ_E_FAIL); });
  EXPECT_EQ(err, "Conversion failed !!\n");
  EXPECT_EQ(TQConvertOperatingCharsetToUnicode(nullptr, "a", &u, &n), TQ_E_INVALIDARG);
}

TEST_F(NLSFuncsTest, UnicodeToOperatingCharsetAllocatingSizesForAlternatingScripts) {
  TQComPtr<ITQNLSEnvironment> env(Env("ISO-2022-JP"));
  // Three scripts switches per pair of units: more than four bytes a unit.
  const Units text = {0x3042, 'a', 0x3044, 'b', 0x3046, 'c'};
  const std::string want = Jis("$\"") + "a" + Jis("$$") + "b" + Jis("$&") + "c";
  // Guards the test data itself: the expected text is 3 × (8 + 1) = 27 bytes, while four bytes a
  // unit plus a terminator would be 25. A shorter sample would not show an allocation sized by
  // such an estimate.
  ASSERT_GT(want.size(), 4 * text.size() + 1);
  char* out = nullptr;
  ASSERT_EQ(TQConvertUnicodeToOperatingCharset(env.get(), text.data(), 6, &out), TQ_S_OK);
  EXPECT_EQ(std::string(out), want);
  delete[] out;

  // This form takes no length and needs a terminated text, whereas the call above was given its 6
  // units explicitly.
  Units z = text;
  z.push_back(0);
  char* s = TQStrConvUnicodeToOperatingCharset(env.get(), z.data());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s), want);  // 3n + 3 bytes would not hold it
  delete[] s;

  ASSERT_EQ(env->SetOperatingCharset("UTF-8"), TQ_S_OK);
  const Units e = {0xE9, 0x20AC};
  ASSERT_EQ(TQConvertUnicodeToOperatingCharset(env.get(), e.data(), 2, &out), TQ_S_OK);
  EXPECT_STREQ(out, "\xC3\xA9\xE2\x82\xAC");
  delete[] out;
  EXPECT_EQ(TQConvertUnicodeToOperatingCharset(env.get(), e.data(), 0, &out), TQ_E_INVALIDARG);
  // out was freed just above, so the null also shows that the rejected call replaced the stale
  // pointer.
  EXPECT_EQ(out, nullptr);
}

TEST_F(NLSFuncsTest, BufferFormsFillExactlyOrFallBack) {
  TQComPtr<ITQNLSEnvironment> utf8(Env("UTF-8"));
  TQComPtr<ITQNLSEnvironment> jis(Env("ISO-2022-JP"));
  struct ToOp {
    const char* what;
    ITQNLSEnvironment* env;
    Units in;
    TQULONG outSize;
    std::string out;
  };
  // Each exact size is the output plus the encoder's byte plus the final terminator, so "a" and
  // one Jis character need 9 + 2 = 11. One byte less drops the charset conversion altogether: the
  // whole text is redone by keeping the low byte of each unit, and 0x3042 becomes 0x42, 'B'. With
  // no environment and 3 bytes, two units fit and the third is cut off.
  const ToOp toOp[] = {
      // The encoders keep a byte of their own for a terminator.
      {"utf-8 exact", utf8.get(), {0xE9, 0xE9}, 4 + 1 + 1, "\xC3\xA9\xC3\xA9"},
      {"utf-8 short narrows", utf8.get(), {0xE9, 0xE9}, 4 + 1, "\xE9\xE9"},
      {"iso-2022-jp exact", jis.get(), {'a', 0x3042}, 11, "a" + Jis("$\"")},
      {"iso-2022-jp short narrows", jis.get(), {'a', 0x3042}, 10, "aB"},
      {"no environment narrows", nullptr, {0x41, 0x3042, 0xE9}, 3, "AB"},
  };
  for (const auto& c : toOp) {
    // The fill value stands in the bytes after outSize, so the last check of the loop can detect a
    // write past the buffer.
    std::vector<char> out(c.outSize + 2, '\x7F');
    Units in = c.in;
    const TQULONG n = TQStrConvUnicodeToOperatingCharset(c.env, in.data(), static_cast<TQULONG>(in.size()),
                                                         out.data(), c.outSize);
    EXPECT_EQ(n, c.out.size()) << c.what;
    EXPECT_EQ(std::string(out.data(), n), c.out) << c.what;
    EXPECT_EQ(out[n], '\0') << c.what;
    EXPECT_EQ(out[c.outSize], '\x7F') << c.what << ": wrote past the buffer";
  }

  struct ToUni {
    const char* what;
    ITQNLSEnvironment* env;
    std::string in;
    TQULONG outUnits;
    Units out;
  };
  // The same rule counted in units: two units of text need 2 + 1 + 1. With one unit less, the
  // bytes are widened one by one from the start, so the first two bytes C3 and A9 appear as two
  // units, and for ISO-2022-JP the escape byte 0x1B shows up as text.
  const ToUni toUni[] = {
      // The decoders keep a unit of their own for a terminator.
      {"utf-8 exact", utf8.get(), "\xC3\xA9\xE2\x82\xAC", 2 + 1 + 1, {0xE9, 0x20AC}},
      {"utf-8 short widens", utf8.get(), "\xC3\xA9\xE2\x82\xAC", 2 + 1, {0xC3, 0xA9}},
      {"iso-2022-jp exact", jis.get(), "a" + Jis("$\""), 2 + 1 + 1, {'a', 0x3042}},
      {"iso-2022-jp short widens", jis.get(), "a" + Jis("$\""), 2 + 1, {'a', 0x1B}},
      {"no environment widens", nullptr, "\xE9", 4, {0xE9}},
  };
  for (const auto& c : toUni) {
    Units out(c.outUnits + 1, 0x7777);
    std::string in = c.in;
    const TQULONG n = TQStrConvOperatingCharsetToUnicode(c.env, in.data(), static_cast<TQULONG>(in.size()),
                                                         out.data(), c.outUnits);
    EXPECT_EQ(Units(out.begin(), out.begin() + n), c.out) << c.what;
    EXPECT_EQ(out[n], 0) << c.what;
    EXPECT_EQ(out[c.outUnits], 0x7777) << c.what << ": wrote past the buffer";
  }
  char a[] = "a";
  unsigned short u[2] = {'a', 0};
  // An empty input or a zero-sized output gives 0 and no error, so the count alone does not tell
  // the two apart.
  EXPECT_EQ(TQStrConvOperatingCharsetToUnicode(utf8.get(), a, 0, u, 2), 0u);
  EXPECT_EQ(TQStrConvUnicodeToOperatingCharset(utf8.get(), u, 1, a, 0), 0u);
}

TEST_F(NLSFuncsTest, AllocatingFormsWithTheThreadEnvironment) {
  EXPECT_EQ(TQStrConvOperatingCharsetToUnicode(static_cast<char*>(nullptr)), nullptr);
  EXPECT_EQ(TQStrConvUnicodeToOperatingCharset(static_cast<unsigned short*>(nullptr)), nullptr);
  char empty[] = "";
  unsigned short* u = TQStrConvOperatingCharsetToUnicode(empty);
  // An empty string gives an allocated buffer holding just the terminator, which the caller must
  // free. TQConvertOperatingCharsetToUnicode treats the same input as a failure.
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u[0], 0);
  delete[] u;

  // Without an environment: widened and narrowed.
  char latin[] = "\xE9t\xE9";
  u = TQStrConvOperatingCharsetToUnicode(latin);
  EXPECT_EQ(Units(u, u + 4), (Units{0xE9, 't', 0xE9, 0}));
  delete[] u;

  ThreadEnv("UTF-8");
  char utf[] = "\xC3\xA9t\xC3\xA9";
  u = TQStrConvOperatingCharsetToUnicode(utf);
  EXPECT_EQ(Units(u, u + 4), (Units{0xE9, 't', 0xE9, 0}));
  // Converts the units just produced back again, so the round trip has to restore the original
  // five bytes.
  char* back = TQStrConvUnicodeToOperatingCharset(u);
  EXPECT_STREQ(back, utf);
  delete[] back;
  delete[] u;
}

TEST_F(NLSFuncsTest, ConvertStringAndValList) {
  TQComPtr<ITQCharsetConverter> toJis;
  ASSERT_EQ(TQGetCharsetConverter(ctx.get(), "UTF-8", "ISO-2022-JP", toJis.put()), TQ_S_OK);
  // 12 bytes in, 27 out: more than twice the input.
  char mixed[] = "\xE3\x81\x82"
                 "a\xE3\x81\x84"
                 "b\xE3\x81\x86"
                 "c";
  // The literal above is split before 'a', 'b' and 'c' because these are hex digits: in one piece,
  // "\x82a" would be read as a single, longer escape.
  char* s = TQConvertString(mixed, toJis.get());
  EXPECT_EQ(std::string(s), Jis("$\"") + "a" + Jis("$$") + "b" + Jis("$&") + "c");
  delete[] s;
  // Input left over: copied unchanged.
  char cut[] = "x\xE3\x81";
  s = TQConvertString(cut, toJis.get());
  EXPECT_STREQ(s, cut);
  delete[] s;
  char empty[] = "";
  s = TQConvertString(empty, toJis.get());
  EXPECT_STREQ(s, "");
  delete[] s;
  EXPECT_EQ(TQConvertString(nullptr, toJis.get()), nullptr);

  TQComPtr<ITQValList> list(TQCreateValList());
  // The entries cover a value that converts, one that ends inside a character, one that is not a
  // string, and a key of 300 characters that must come through uncut.
  list->SetValString("plain", "\xE3\x81\x82");
  list->SetValString("cut", "x\xE3\x81");
  list->SetValInt("number", 42);
  const std::string longKey(300, 'k');
  list->SetValString(longKey.c_str(), "a\xE3\x81\x82");
  // Without a converter the same list comes back with a reference added, so both pointers release
  // their own.
  TQComPtr<ITQValList> same(TQConvertValList(list.get(), nullptr));
  EXPECT_EQ(same.get(), list.get());
  same.reset();

  TQComPtr<ITQValList> out(TQConvertValList(list.get(), toJis.get()));
  ASSERT_NE(out.get(), nullptr);
  TQULONG count = 0;
  out->Count(&count);
  // An entry whose text cannot be converted is kept with its original bytes and not dropped, so
  // all four are still there.
  EXPECT_EQ(count, 4u);
  char buf[64];
  EXPECT_EQ(out->GetValString("plain", buf, sizeof buf), TQ_S_OK);
  EXPECT_EQ(std::string(buf), Jis("$\""));
  EXPECT_EQ(out->GetValString("cut", buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "x\xE3\x81");
  TQLONG n = 0;
  EXPECT_EQ(out->GetValInt("number", &n), TQ_S_OK);
  EXPECT_EQ(n, 42);
  EXPECT_EQ(out->GetValString(longKey.c_str(), buf, sizeof buf), TQ_S_OK);
  EXPECT_EQ(std::string(buf), "a" + Jis("$\""));
  out.reset();
  list.reset();
  toJis.reset();
  EXPECT_EQ(TQConvertValList(nullptr, nullptr), nullptr);
}

// ---- case conversion --------------------------------------------------------------------

TEST_F(NLSFuncsTest, CaseConversion) {
  char english[] = "MiXed 1";
  char* end = TQStrToUpperEnglish(english);
  EXPECT_STREQ(english, "MIXED 1");
  // The English forms return the end of the text, the address of its terminator. TQStrToUpper
  // below returns the start, so the two results are not interchangeable.
  EXPECT_EQ(end, english + 7);
  TQStrToLowerEnglish(english);
  EXPECT_STREQ(english, "mixed 1");
  char none[] = "";
  EXPECT_EQ(TQStrToUpperEnglish(none), none);
  EXPECT_EQ(TQStrToUpper(nullptr), nullptr);

  // Not INTERNATIONAL: byte by byte, multibyte text untouched.
  TQNLSSetInternational(0);
  ThreadEnv("UTF-8");
  char bytes[] = "caf\xC3\xA9";
  EXPECT_EQ(TQStrToUpper(bytes), bytes);
  EXPECT_STREQ(bytes, "CAF\xC3\xA9");

  TQNLSSetInternational(1);
  char word[] = "caf\xC3\xA9";
  // The change is made in place. Here C3 A9 becomes C3 89, two bytes for two, so the length stays
  // the same.
  TQStrToUpper(word);
  EXPECT_STREQ(word, "CAF\xC3\x89");
  TQStrToLower(word);
  EXPECT_STREQ(word, "caf\xC3\xA9");
  // U+0250 grows from two bytes to three when upper-cased: the text is cut
  // before it rather than inside it.
  char grows[] = "a\xC9\x90";
  // The text occupies 3 bytes and its upper-case form would need 1 + 3 = 4, which is more than the
  // in-place conversion may use.
  TQStrToUpper(grows);
  EXPECT_STREQ(grows, "A");
  // Bytes that are not UTF-8 are changed byte by byte, never reinterpreted.
  char bad[] = "x\xE3(";
  // 0xE3 opens a three-byte sequence, but '(' cannot continue one. Only 'x' changes, and the other
  // two bytes stay as they are.
  TQStrToUpper(bad);
  EXPECT_STREQ(bad, "X\xE3(");
}

// ---- the NLS module bound by class identifier ----------------------------------------------

// Runs in its own process, as a host bootstraps once.
TEST(NLSFuncsRealModule, ConversionsAndQueriesThroughTheBoundModule) {
  auto classes = tqtest::WithClassesOf(tqtest::RuntimeClasses(), {"natlang"});
  std::vector<std::string> none;
  tqtest::TempInstallRoot root(classes, &none);
  ASSERT_TRUE(root.Ok());
  // The added entries switch INTERNATIONAL on and give a platform locale ending in UTF-8. The
  // checks on TQIsInternational and on the UTF-8 charset names below depend on them.
  root.WriteRegDat(root.ReadRegDat() + "5\tNLS\t\t0\n0\tINTERNATIONAL\t4\t1\n0\tPlatformLocale\t1\tC.UTF-8\n");
  std::error_code ec;
  // The calls that take ec do not throw when they fail. The directory iterator below is built
  // without it, so a missing source directory does throw.
  std::filesystem::create_directories(root.Dir() + "/odb/en_US", ec);
  for (const auto& f : std::filesystem::directory_iterator(std::string(TQ_SOURCE_ODB) + "/en_US"))
    std::filesystem::copy_file(f.path(), root.Dir() + "/odb/en_US/" + f.path().filename().string(), ec);
  if (const char* built = std::getenv("TQ_ROOTDIR"))
    std::filesystem::create_directory_symlink(std::string(built) + "/conv31", root.Dir() + "/conv31", ec);
  // The root is filled before it is put into use, and it is in use before TQContextInit starts the
  // runtime.
  root.Use();
  TQComPtr<ITQContext> ctx;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const TQSTATUS st = TQContextInit("SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0", "1", nullptr,
                                    tqtest::LibPath("binder").c_str(), &CLSID_TQModuleBinder_Basic,
                                    &CLSID_TQModuleContext_Basic, &CLSID_TQModuleGDS_Basic,
                                    &CLSID_TQModuleNLS_Basic, ctx.put());
  // Both captures are ended before the first assertion, and their text is added to the failure
  // message, so what the start-up printed is not lost when it fails.
  const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  ASSERT_EQ(st, TQ_S_OK) << out;
  ASSERT_EQ(TQIsInternational(), 1) << out;

  // The module's Init gave this thread an environment of its context.
  char buf[64];
  EXPECT_EQ(TQGetCharsetNormalized(buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "UTF-8");
  EXPECT_EQ(TQGetPlatformCharset(nullptr, buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "UTF-8");
  EXPECT_EQ(TQIsCharsetNameValid(ctx.get(), "ISO-2022-JP"), 1);

  const std::string latin = "d\xE9j\xE0";
  // Ten bytes are the 6 of the converted text, 1 for the converter and 3 zero bytes. The second
  // call passes 9 and must report the shortage, the same limit as with the test module.
  unsigned char conv[10];
  EXPECT_EQ(TQConvertByteBuffer(ctx.get(), reinterpret_cast<const unsigned char*>(latin.data()), 4, "ISO-8859-1",
                                conv, sizeof conv, "UTF-8"),
            TQ_S_OK);
  EXPECT_STREQ(reinterpret_cast<char*>(conv), "d\xC3\xA9j\xC3\xA0");
  EXPECT_EQ(TQConvertByteBuffer(ctx.get(), reinterpret_cast<const unsigned char*>(latin.data()), 4, "ISO-8859-1",
                                conv, sizeof conv - 1, "UTF-8"),
            TQ_E_BUFTOOSMALL);

  char word[] = "caf\xC3\xA9";
  TQStrToUpper(word);
  EXPECT_STREQ(word, "CAF\xC3\x89");
  ASSERT_EQ(TQSetCharset("ISO-2022-JP"), TQ_S_OK);
  const Units text = {0x3042, 'a', 0x3044, 'b', 0x3046, 'c', 0};
  // The function takes a pointer to non-const units, so it gets a copy and text stays as the
  // reference for the round trip.
  Units copy = text;
  char* jis = TQStrConvUnicodeToOperatingCharset(copy.data());
  EXPECT_EQ(std::string(jis), Jis("$\"") + "a" + Jis("$$") + "b" + Jis("$&") + "c");
  unsigned short* back = TQStrConvOperatingCharsetToUnicode(jis);
  // text ends with a zero unit, so the comparison covers the terminator as well.
  EXPECT_EQ(Units(back, back + text.size()), text);
  delete[] back;
  delete[] jis;

  // Releases this thread's environment while the context is still alive, as ctx is released only
  // when the test returns.
  TQSetThreadNLSEnvironment(nullptr);
}

// ---- locale fallbacks and paths -----------------------------------------------------------

TEST(NLSFuncsPlain, FallbackLocalesList) {
  // The expected lists run from the full name to shorter ones, each cut at the last underscore. A
  // form of fewer than two characters is left out: "a_b_c" gives "a_b" but not "a", and "_US"
  // gives no empty form.
  struct Case {
    std::string locale;
    std::vector<std::string> want;
  };
  const std::string x32(32, 'x');
  // 32 characters whose shorter forms are 30, 28, ... 2 characters long.
  std::string many = "ab";
  // Two characters plus 15 times two make 32, which no longer fits an entry with its terminator.
  // The 15 shorter forms, from 30 down to 2 characters, all fit into the 16 entries.
  for (int i = 0; i < 15; ++i) many += "_c";
  std::vector<std::string> manyForms;
  for (size_t len = 30; len >= 2; len -= 2) manyForms.push_back(many.substr(0, len));
  const Case cases[] = {
      {"en_US", {"en_US", "en"}},
      {"ja_JP_EUC", {"ja_JP_EUC", "ja_JP", "ja"}},
      {"e_US", {"e_US"}},
      {"a_b_c", {"a_b_c", "a_b"}},
      {"de", {"de"}},
      {"d", {}},
      {"", {}},
      {"_US", {"_US"}},
      // Forms of 32 characters or more do not fit an entry and are skipped.
      {x32 + "_X", {}},
      {"fr_" + x32, {"fr"}},
      {many, manyForms},
  };
  for (const auto& c : cases) {
    char list[16][32];
    // The fill is non-zero, so an entry left without a terminator would measure 32 characters and
    // fail the length check below.
    std::memset(list, 0x7F, sizeof list);
    const int n = TQGetFallbackLocalesList(c.locale.c_str(), list);
    std::vector<std::string> got;
    for (int i = 0; i < n; ++i) got.emplace_back(list[i], strnlen(list[i], 32));
    EXPECT_EQ(got, c.want) << c.locale;
    for (int i = 0; i < n; ++i) EXPECT_LT(strnlen(list[i], 32), 32u) << c.locale;
  }
  char list[16][32];
  EXPECT_EQ(TQGetFallbackLocalesList(nullptr, list), 0);
}

TEST(NLSFuncsPlain, ParseFileName) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
  };
  // The cases cover both kinds of slash. A file directly under the root gives "/" even when
  // written with a backslash, while separators inside a directory are kept as they are. A path
  // without a separator gives ".", and a trailing separator gives an empty name.
  const Case cases[] = {
      {"\\a", "/", "a"},
      {"b/c/d.html", "b/c", "d.html"},
      {"/x.html", "/", "x.html"},
      {"x.html", ".", "x.html"},
      {"dir\\sub\\f", "dir\\sub", "f"},
      {"a/", "a", ""},
      {"/", "/", ""},
  };
  for (const auto& c : cases) {
    char dir[32] = "junk";
    char name[32] = "junk";
    EXPECT_EQ(TQParseFileName(c.path, dir, name, sizeof dir, sizeof name), name) << c.path;
    EXPECT_STREQ(dir, c.dir) << c.path;
    EXPECT_STREQ(name, c.name) << c.path;
  }
  char dir[4] = "xx";
  char name[4] = "xx";
  const char* empty = "";
  // For an empty path the function returns the path pointer itself and not the name buffer, so a
  // caller that compares the result with name has to allow for this case.
  EXPECT_EQ(TQParseFileName(empty, dir, name, 4, 4), empty);
  EXPECT_STREQ(dir, "");
  // Buffers too small for the parts: nothing is written.
  EXPECT_EQ(TQParseFileName("long/f", dir, name, 4, 4), nullptr);
  EXPECT_STREQ(dir, "");
  EXPECT_STREQ(name, "");
  // Each part needs room for its terminator: "name" takes 5 bytes and does not fit into 4, while
  // "abc" in the next call takes exactly 4.
  EXPECT_EQ(TQParseFileName("d/name", dir, name, 4, 4), nullptr);
  EXPECT_EQ(TQParseFileName("d/abc", dir, name, 4, 4), name);
  EXPECT_EQ(TQParseFileName(nullptr, dir, name, 4, 4), nullptr);
}

}  // namespace
