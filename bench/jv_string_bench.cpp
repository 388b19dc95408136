// Strings across the Java bridge: a 64-character text of ASCII, kanji, kana
// and punctuation, Java string -> NUL-terminated string in the operating
// charset -> Java string, per call.
//   Ours/<charset>  TQJavaStringToCString then TQMakeJavaString, through the
//                   calling thread's NLS environment (its pooled converters)
//   ICU/<charset>   ucnv_fromUChars then ucnv_toUChars with one converter
//                   opened once, each result in a new buffer as ours
// Both sides' bytes and characters are checked against each other before
// timing.  The machine has no collector: every 4096 calls it is reset
// outside the timing.
#include <benchmark/benchmark.h>
#include <unicode/ucnv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/nls/charsetconv.h"
#include "nls/srccnv/encreg.h"
#include "mapcontext.h"
#include "core/nls/nlsenv.h"
#include "nlsfake.h"
#include "core/nls/nlsfuncs.h"
#include "core/nls/nlslib.h"
#include "tqjvframe.h"

namespace {

const char16_t kText[] =
    u"Order 4711: 東京都千代田区の倉庫から出荷しました。 Kunde: カスタマー様 (total 12,800 JPY)";
constexpr int kLength = 64;
static_assert(sizeof kText / sizeof kText[0] == kLength + 1);
constexpr int kResetEvery = 4096;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_jv_string: %s\n", why.c_str());
  std::exit(1);
}

// The module serves converters from the NLS library's pools.
class ConvertingNLS : public tqtest::NLSFake {
 public:
  TQSTATUS GetCharsetConverter(const char* from, const char* to, ITQCharsetConverter** out) override {
    return pools_.GetCharsetConverter(from, to, out);
  }

 private:
  TQNLSConverterPools pools_;
};

// The machine's java/lang/String with the constructors the conversions use.
void DefineString() {
  auto setChars = [](Hjava_lang_Object* self, const unicode* chars, int n) {
    auto* a = reinterpret_cast<HArrayOfChar*>(ArrayAlloc(T_CHAR, n));
    if (n != 0) std::memcpy(unhand(a)->body, chars, static_cast<std::size_t>(n) * 2);
    auto* d = static_cast<Classjava_lang_String*>(self->obj);
    d->value = a;
    d->offset = 0;
    d->count = n;
  };
  nmi::ClassBuilder("java/lang/String")
      .Data<Classjava_lang_String>()
      .Constructor("()",
                   [setChars](execenv*, Hjava_lang_Object* self, std::span<const nmi::Value>) {
                     setChars(self, nullptr, 0);
                     return nmi::Void();
                   })
      .Constructor("([C)",
                   [setChars](execenv*, Hjava_lang_Object* self, std::span<const nmi::Value> a) {
                     auto* c = reinterpret_cast<HArrayOfChar*>(a[0].l);
                     setChars(self, unhand(c)->body, obj_length(c));
                     return nmi::Void();
                   })
      .Define();
}

Hjava_lang_String* FreshMachine() {
  nmi::Reset();
  DefineString();
  return nmi::NewString(kText);
}

struct NLS {
  NLS() {
    if (NLS_EncInitialize(nullptr, TQ_BENCH_ROOT) != NLS_SUCCESS) Die("no converter registry in " TQ_BENCH_ROOT);
    TQNLSAllocThreadSlot();
    TQNLSSetInternational(1);
    module.reset(new ConvertingNLS());
    ctx.reset(new MapContext());
    ctx->SetObject("IID_ITQModuleNLS", 0, 0, 0, module->AsObject(), nullptr, nullptr, 0);
  }
  // Makes an environment with the charset the thread's.
  void Use(const char* charset) {
    TQComPtr<TQNLSEnvironment> env(new TQNLSEnvironment(ctx.get()));
    if (env->SetOperatingCharset(charset) != TQ_S_OK) Die(std::string("no operating charset ") + charset);
    TQSetThreadNLSEnvironment(env.get());
  }
  TQComPtr<ConvertingNLS> module;
  TQComPtr<MapContext> ctx;
};

NLS& Nls() {
  static NLS* n = new NLS;  // lives as long as the process
  return *n;
}

struct Icu {
  explicit Icu(const char* charset) {
    UErrorCode e = U_ZERO_ERROR;
    conv = ucnv_open(charset, &e);
    if (U_FAILURE(e)) Die(std::string("ICU cannot open ") + charset);
  }
  ~Icu() { ucnv_close(conv); }
  UConverter* conv;
};

// One round of ICU's: the bytes and the characters back.
std::string IcuBytes(UConverter* conv, std::u16string* back) {
  char bytes[kLength * 4 + 1];
  UErrorCode e = U_ZERO_ERROR;
  int32_t n = ucnv_fromUChars(conv, bytes, sizeof bytes, reinterpret_cast<const UChar*>(kText), kLength, &e);
  UChar chars[kLength + 1];
  int32_t m = ucnv_toUChars(conv, chars, kLength + 1, bytes, n, &e);
  if (U_FAILURE(e)) Die("ICU failed");
  *back = std::u16string(reinterpret_cast<const char16_t*>(chars), static_cast<std::size_t>(m));
  return std::string(bytes, static_cast<std::size_t>(n));
}

void Check(const char* charset) {
  Nls().Use(charset);
  Hjava_lang_String* js = FreshMachine();
  char* c = TQJavaStringToCString(js);
  std::u16string ours = nmi::StringChars(TQMakeJavaString(c));
  Icu icu(charset);
  std::u16string theirs;
  std::string bytes = IcuBytes(icu.conv, &theirs);
  if (c == nullptr || bytes != c) Die(std::string("the bytes differ from ICU's under ") + charset);
  if (ours != theirs || ours != kText) Die(std::string("the characters differ from ICU's under ") + charset);
  delete[] c;
}

void BM_Ours(benchmark::State& state, const char* charset) {
  Check(charset);
  Nls().Use(charset);
  Hjava_lang_String* js = FreshMachine();
  int calls = 0;
  for (auto _ : state) {
    char* c = TQJavaStringToCString(js);
    Hjava_lang_String* back = TQMakeJavaString(c);
    benchmark::DoNotOptimize(back);
    delete[] c;
    if (++calls == kResetEvery) {
      state.PauseTiming();
      js = FreshMachine();
      calls = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ICU(benchmark::State& state, const char* charset) {
  Icu icu(charset);
  for (auto _ : state) {
    char* bytes = new char[kLength * 4 + 1];
    UErrorCode e = U_ZERO_ERROR;
    int32_t n =
        ucnv_fromUChars(icu.conv, bytes, kLength * 4 + 1, reinterpret_cast<const UChar*>(kText), kLength, &e);
    auto* chars = new UChar[kLength + 1];
    int32_t m = ucnv_toUChars(icu.conv, chars, kLength + 1, bytes, n, &e);
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(chars);
    delete[] chars;
    delete[] bytes;
  }
  state.SetItemsProcessed(state.iterations());
}

// The formatter would write the case name UTF-8 as "UTF - 8".
// clang-format off
BENCHMARK_CAPTURE(BM_Ours, UTF-8, "UTF-8");
BENCHMARK_CAPTURE(BM_ICU, UTF-8, "UTF-8");
// clang-format on
BENCHMARK_CAPTURE(BM_Ours, Shift_JIS, "Shift_JIS");
BENCHMARK_CAPTURE(BM_ICU, Shift_JIS, "Shift_JIS");

}  // namespace
