// Message formatting: one pattern with a text, an integer and a
// floating-point parameter, formatted into a new UTF-8 string per call.
//   Ours/FormatMsg        the NLS module's multibyte form (the pattern is
//                         parsed on every call), process locale C.UTF-8
//   ICU/Prepared          one icu::MessageFormat made once, format() per
//                         call, the result converted to a UTF-8 std::string
//   ICU/BuiltPerCall      a new icu::MessageFormat per call, likewise
// ICU's number formats are chosen to print what "%ld" and "%lf" print, and
// every side's text is checked against the others before timing.
#include <benchmark/benchmark.h>
#include <unicode/fieldpos.h>
#include <unicode/fmtable.h>
#include <unicode/locid.h>
#include <unicode/msgfmt.h>
#include <unicode/unistr.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/nls/msgformat.h"

namespace {

const char kPattern[] = "Catalogue {0}: {1} entries, {2} MB on disk";
const char kIcuPattern[] = "Catalogue {0}: {1,number,#} entries, {2,number,0.000000} MB on disk";
const char kText[] = "r\xC3\xA9sum\xC3\xA9s";  // UTF-8
constexpr TQLONG kCount = -1234567;
constexpr double kValue = 2048.75;

void Die(const std::string& what) {
  std::fprintf(stderr, "msgformat_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string Ours() {
  tagFormattable params[3] = {{TQFORMATTABLE_TEXT, kText, 0, 0},
                              {TQFORMATTABLE_LONG, nullptr, kCount, 0},
                              {TQFORMATTABLE_DOUBLE, nullptr, 0, kValue}};
  char* out = nullptr;
  if (TQNLSFormatMsg(nullptr, kPattern, 3, params, nullptr, &out) != 0 || out == nullptr) Die("FormatMsg failed");
  std::string s(out);
  delete[] out;
  return s;
}

struct IcuArgs {
  icu::Formattable args[3];
  IcuArgs()
      : args{icu::Formattable(icu::UnicodeString::fromUTF8(kText)), icu::Formattable(static_cast<int32_t>(kCount)),
             icu::Formattable(kValue)} {}
};

std::string IcuFormat(const icu::MessageFormat& format, const IcuArgs& a) {
  icu::UnicodeString result;
  icu::FieldPosition pos;
  UErrorCode status = U_ZERO_ERROR;
  format.format(a.args, 3, result, pos, status);
  if (U_FAILURE(status)) Die("icu::MessageFormat::format failed");
  std::string s;
  result.toUTF8String(s);
  return s;
}

icu::MessageFormat* IcuMake() {
  UErrorCode status = U_ZERO_ERROR;
  auto* f = new icu::MessageFormat(icu::UnicodeString(kIcuPattern, -1, US_INV), icu::Locale::getUS(), status);
  if (U_FAILURE(status)) Die("icu::MessageFormat could not be made");
  return f;
}

const bool kChecked = [] {
  if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) Die("no C.UTF-8 locale");
  IcuArgs a;
  icu::MessageFormat* f = IcuMake();
  std::string ours = Ours(), icu = IcuFormat(*f, a);
  delete f;
  if (ours != icu) Die("texts differ: \"" + ours + "\" / \"" + icu + "\"");
  std::printf("msgformat_bench: both sides print \"%s\"\n", ours.c_str());
  return true;
}();

void BM_Ours_FormatMsg(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Ours());
}
BENCHMARK(BM_Ours_FormatMsg);

void BM_ICU_Prepared(benchmark::State& state) {
  IcuArgs a;
  icu::MessageFormat* f = IcuMake();
  for (auto _ : state) benchmark::DoNotOptimize(IcuFormat(*f, a));
  delete f;
}
BENCHMARK(BM_ICU_Prepared);

void BM_ICU_BuiltPerCall(benchmark::State& state) {
  IcuArgs a;
  for (auto _ : state) {
    icu::MessageFormat* f = IcuMake();
    benchmark::DoNotOptimize(IcuFormat(*f, a));
    delete f;
  }
}
BENCHMARK(BM_ICU_BuiltPerCall);

}  // namespace
