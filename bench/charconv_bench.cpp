// Charset conversion: UTF-8 to and from Shift_JIS, GBK and windows-1252.
//
// Each text is built from a fixed seed (about 4 MB of UTF-8) out of
// characters that all three libraries map to the same bytes: mostly CJK
// with ASCII runs for Shift_JIS and GBK, mostly ASCII with accented letters
// for windows-1252.  Every side converts the whole text in one call into a
// buffer large enough for it, and its output is checked against the others
// before timing:
//   Ours/ConvertBuffer    NLS_ConvertBuffer (a converter object per call)
//   Ours/Reused           one EncodingConverter, reset before each call
//   Iconv                 glibc iconv(3), opened once, reset before each call
//   ICU                   ucnv_convertEx with both converters opened once
// windows-1252 to UTF-8 is also measured on the text's first 4 KiB and
// 64 KiB (Reused and Iconv only), where the cost of each call's start and
// end weighs more than in one 4 MB call.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <unicode/ucnv.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nls/srccnv/encobj.h"

namespace {

using Bytes = std::string;

// 4u << 20 is 4,194,304 bytes. BuildText stops at the first size that reaches this, so a text can
// end a few bytes beyond it.
constexpr size_t kTextBytes = 4u << 20;

// One charset under the name each library is asked for. The names are not interchangeable:
// windows-1252, for instance, is opened in iconv as CP1252.
struct Charset {
  const char* ours;
  const char* iconv;
  const char* icu;
};

const Charset kSJIS{"Shift_JIS", "SHIFT_JIS", "Shift_JIS"};
const Charset kGBK{"GBK", "GBK", "GBK"};
const Charset kCP1252{"windows-1252", "CP1252", "windows-1252"};

void Die(const std::string& what) {
  std::fprintf(stderr, "charconv_bench: %s\n", what.c_str());
  std::exit(1);
}

// Encodes one code point in one, two or three bytes. There is no four-byte form, so u must not
// exceed 0xFFFF, which holds for the candidates BuildText offers. For example 0x3042 gives 0xE0|3,
// 0x80|1, 0x80|2, that is E3 81 82.
Bytes Utf8(unsigned u) {
  Bytes s;
  if (u < 0x80) {
    s += static_cast<char>(u);
  } else if (u < 0x800) {
    s += static_cast<char>(0xC0 | (u >> 6));
    s += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (u >> 12));
    s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (u & 0x3F));
  }
  return s;
}

// The three sides, each converting a whole buffer.
Bytes OursConvert(const char* from, const char* to, const Bytes& in) {
  // Three output bytes for each input byte leave room for a single-byte charset growing into
  // UTF-8, and the 16 covers very short inputs. For a 4 MB text this is about 12.6 million, well
  // within the 32-bit lengths passed below.
  Bytes out(in.size() * 3 + 16, '\0');
  std::int32_t written = 0;
  const std::int32_t s = NLS_ConvertBuffer(
      from, to, reinterpret_cast<const unsigned char*>(in.data()), static_cast<std::int32_t>(in.size()),
      reinterpret_cast<unsigned char*>(out.data()), static_cast<std::int32_t>(out.size()), &written);
  // A failure comes back as text beginning with '<', which callers detect by the first byte. That
  // works because neither the candidates nor kAscii contain '<', so real output never starts with
  // it. Adding '<' to either would make good output look like an error.
  if (s != NLS_SUCCESS) return "<status " + std::to_string(s) + ">";
  out.resize(static_cast<size_t>(written));
  return out;
}

// Converts all of in and returns a copy of the bytes written. The out buffer is only scratch
// space: it is never resized, so the caller must make it large enough, or iconv fails and the
// error marker is returned.
Bytes IconvConvert(iconv_t cd, const Bytes& in, Bytes& out) {
  // Null buffers put the descriptor back in its initial state, so nothing left by an earlier,
  // perhaps failed, conversion reaches this one.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* ip = const_cast<char*>(in.data());
  size_t il = in.size();
  char* op = out.data();
  size_t ol = out.size();
  // The second call, with no input, writes out whatever the descriptor still holds at the end of
  // the text. It must follow the conversion and use the same op and ol, so that its bytes land
  // after the others and are counted.
  if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) ||
      iconv(cd, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1))
    return "<iconv error>";
  return Bytes(out.data(), static_cast<size_t>(op - out.data()));
}

// Owns two open converters and the UTF-16 buffer between them, since ICU converts from one charset
// to another by way of UTF-16. The converters are closed with the object.
struct IcuPair {
  UConverter* from = nullptr;
  UConverter* to = nullptr;
  // 65,536 UTF-16 units. The text passes through in pieces, so the buffer may be much smaller than
  // the input.
  std::vector<UChar> pivot = std::vector<UChar>(1 << 16);
  IcuPair(const char* f, const char* t) {
    UErrorCode e = U_ZERO_ERROR;
    from = ucnv_open(f, &e);
    to = ucnv_open(t, &e);
    // ICU calls do nothing when handed a failed status, so one check after both opens covers
    // either of them failing.
    if (U_FAILURE(e)) Die(std::string("ICU cannot open ") + f + " or " + t);
    // With the stop callbacks an unmappable or malformed character ends the conversion with an
    // error. ICU's default would write a substitute and carry on, hiding the mismatch.
    ucnv_setToUCallBack(from, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &e);
    ucnv_setFromUCallBack(to, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &e);
  }
  ~IcuPair() {
    ucnv_close(from);
    ucnv_close(to);
  }
  // Returns the number of bytes written to out, or size_t(-1) on failure. As with IconvConvert,
  // out keeps its size and bounds what may be written.
  size_t Convert(const Bytes& in, Bytes& out) {
    UErrorCode e = U_ZERO_ERROR;
    char* target = out.data();
    const char* source = in.data();
    UChar* ps = pivot.data();
    UChar* pt = pivot.data();
    // The two true arguments are reset and flush: each call starts from a clean converter state
    // and treats the end of in as the end of the text, so a character cut short is an error rather
    // than being kept for a next call.
    ucnv_convertEx(to, from, &target, out.data() + out.size(), &source, in.data() + in.size(), pivot.data(), &ps,
                   &pt, pivot.data() + pivot.size(), true, true, &e);
    if (U_FAILURE(e)) return static_cast<size_t>(-1);
    return static_cast<size_t>(target - out.data());
  }
};

// Characters that our converter, iconv and ICU all write as the same bytes
// and that our converter reads back.
std::vector<unsigned> AgreedCharacters(const Charset& cs, const std::vector<unsigned>& candidates) {
  iconv_t cd = iconv_open(cs.iconv, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) Die(std::string("iconv cannot open ") + cs.iconv);
  IcuPair icu("UTF-8", cs.icu);
  std::vector<unsigned> agreed;
  Bytes scratch(64, '\0');
  // Ours on the whole candidate list at once, split by character afterwards
  // through single conversions only where needed.
  for (unsigned u : candidates) {
    const Bytes in = Utf8(u);
    const Bytes ours = OursConvert("UTF-8", cs.ours, in);
    // No candidate is a question mark, so a lone "?" can only be a replacement for a character the
    // charset lacks.
    if (ours == "?" || ours.empty() || ours[0] == '<') continue;
    if (IconvConvert(cd, in, scratch) != ours) continue;
    const size_t n = icu.Convert(in, scratch);
    // The failure value is tested first because n is then used as a length.
    if (n == static_cast<size_t>(-1) || Bytes(scratch.data(), n) != ours) continue;
    // The encoded text also serves as input for the way back, where the original UTF-8 is
    // expected. A character that maps only one way would make that comparison fail.
    if (OursConvert(cs.ours, "UTF-8", ours) != in) continue;
    agreed.push_back(u);
  }
  iconv_close(cd);
  return agreed;
}

// Draws from the agreed characters and kAscii until the text is long enough. The result depends
// only on the seed, the pool and the order of the rng calls, so changing any of them changes the
// measured text.
Bytes BuildText(const Charset& cs, bool western) {
  std::vector<unsigned> candidates;
  if (western) {
    // This range has 64 code points, so the minimum of 50 below leaves little slack for the
    // western text.
    for (unsigned u = 0xC0; u <= 0xFF; ++u) candidates.push_back(u);
  } else {
    for (unsigned u = 0x3041; u <= 0x30F6; ++u) candidates.push_back(u);
    for (unsigned u = 0x4E00; u <= 0x9FA5; ++u) candidates.push_back(u);
  }
  const std::vector<unsigned> pool = AgreedCharacters(cs, candidates);
  // Besides keeping the text varied, this rules out an empty pool, which would make the modulo
  // below divide by zero.
  if (pool.size() < 50) Die(std::string("too few agreed characters for ") + cs.ours);
  static const char kAscii[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,";
  // The standard fixes the output of mt19937 for a given seed, but not that of its distributions.
  // Taking remainders directly keeps the sequence the same on every standard library.
  std::mt19937 rng(20261214u);
  Bytes text;
  text.reserve(kTextBytes + 64);
  while (text.size() < kTextBytes) {
    if (western) {
      // Words of ASCII letters, one in ten letters accented.
      const unsigned r = rng() % 10;
      if (r == 0)
        text += Utf8(pool[rng() % pool.size()]);
      else if (r == 1)
        text += ' ';
      else
        text += kAscii[rng() % 52];
    } else if (rng() % 8 == 0) {
      // Runs are 3 to 12 characters long.
      const unsigned run = 3 + rng() % 10;
      // The - 1 leaves out the terminating null, so no zero byte enters the text.
      for (unsigned i = 0; i < run; ++i) text += kAscii[rng() % (sizeof kAscii - 1)];
    } else {
      text += Utf8(pool[rng() % pool.size()]);
    }
  }
  return text;
}

// The benchmarks keep plain pointers to their Job, so one must stay alive and unchanged once
// registered.
struct Job {
  std::string label;
  Charset cs;
  bool toCharset;  // UTF-8 to the charset, else back
  Bytes input;
  Bytes expected;
};

// Holding the jobs through unique_ptr keeps their addresses fixed while the vector grows, which
// the registered pointers depend on. The function-local static is built on first use, so Setup can
// call this during static initialization.
std::vector<std::unique_ptr<Job>>& Jobs() {
  static std::vector<std::unique_ptr<Job>> jobs;
  return jobs;
}

const char* From(const Job& j) { return j.toCharset ? "UTF-8" : j.cs.ours; }
const char* To(const Job& j) { return j.toCharset ? j.cs.ours : "UTF-8"; }

// Runs after the timed loop, so only the last iteration's output is compared. The size is tested
// first, which keeps memcmp within both buffers and also catches ICU's size_t(-1). Throughput
// counts input bytes, not output.
void Finish(benchmark::State& state, const Job& j, const Bytes& out, size_t n) {
  if (n != j.expected.size() || std::memcmp(out.data(), j.expected.data(), n) != 0)
    state.SkipWithError("output differs from the other libraries");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(j.input.size()));
}

// The output buffer is allocated once, before the loop, so its cost is not timed. The other cases
// do the same.
void BM_OursConvertBuffer(benchmark::State& state, const Job* j) {
  Bytes out(j->input.size() * 3 + 16, '\0');
  std::int32_t written = 0;
  for (auto _ : state) {
    const std::int32_t s =
        NLS_ConvertBuffer(From(*j), To(*j), reinterpret_cast<const unsigned char*>(j->input.data()),
                          static_cast<std::int32_t>(j->input.size()), reinterpret_cast<unsigned char*>(out.data()),
                          static_cast<std::int32_t>(out.size()), &written);
    if (s != NLS_SUCCESS) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(out.data());
  }
  Finish(state, *j, out, static_cast<size_t>(written));
}

void BM_OursReused(benchmark::State& state, const Job* j) {
  EncodingConverter conv(From(*j), To(*j));
  Bytes out(j->input.size() * 3 + 16, '\0');
  std::int32_t written = 0;
  for (auto _ : state) {
    conv.reset();
    written = conv.convert(reinterpret_cast<const unsigned char*>(j->input.data()),
                           static_cast<std::int32_t>(j->input.size()),
                           reinterpret_cast<unsigned char*>(out.data()), static_cast<std::int32_t>(out.size()));
    if (conv.status() != NLS_SUCCESS) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(out.data());
  }
  Finish(state, *j, out, static_cast<size_t>(written));
}

void BM_Iconv(benchmark::State& state, const Job* j) {
  iconv_t cd = iconv_open(j->toCharset ? j->cs.iconv : "UTF-8", j->toCharset ? "UTF-8" : j->cs.iconv);
  Bytes out(j->input.size() * 3 + 16, '\0');
  size_t n = 0;
  for (auto _ : state) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // iconv advances the pointers and lowers the counts it is given, so all four are set afresh in
    // each iteration.
    char* ip = const_cast<char*>(j->input.data());
    size_t il = j->input.size();
    char* op = out.data();
    size_t ol = out.size();
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) state.SkipWithError("iconv failed");
    n = static_cast<size_t>(op - out.data());
    benchmark::DoNotOptimize(out.data());
  }
  iconv_close(cd);
  Finish(state, *j, out, n);
}

void BM_ICU(benchmark::State& state, const Job* j) {
  IcuPair icu(j->toCharset ? "UTF-8" : j->cs.icu, j->toCharset ? j->cs.icu : "UTF-8");
  Bytes out(j->input.size() * 3 + 16, '\0');
  size_t n = 0;
  for (auto _ : state) {
    n = icu.Convert(j->input, out);
    if (n == static_cast<size_t>(-1)) state.SkipWithError("ICU failed");
    benchmark::DoNotOptimize(out.data());
  }
  Finish(state, *j, out, n);
}

void Setup() {
  const char* root = std::getenv("TQ_ROOTDIR");
  // The registry must be loaded before BuildText, which already converts through our library.
  // TQ_ROOTDIR, when set, takes precedence over the built-in root.
  if (NLS_EncInitialize(nullptr, root != nullptr ? root : TQ_BENCH_ROOT) != NLS_SUCCESS)
    Die("the converter registry cannot be read");
  struct Set {
    const char* label;
    Charset cs;
    bool western;
  };
  const Set sets[] = {{"Shift_JIS", kSJIS, false}, {"GBK", kGBK, false}, {"windows-1252", kCP1252, true}};
  for (const Set& s : sets) {
    const Bytes utf8 = BuildText(s.cs, s.western);
    // Our own output becomes the expected result for encoding and the input for decoding, so a
    // disagreement by iconv or ICU shows up in Finish.
    const Bytes encoded = OursConvert("UTF-8", s.cs.ours, utf8);
    if (encoded.empty() || encoded[0] == '<') Die(std::string("cannot encode the text in ") + s.label);
    for (bool to : {true, false}) {
      auto job = std::make_unique<Job>();
      job->label = to ? std::string("UTF-8>") + s.label : std::string(s.label) + ">UTF-8";
      job->cs = s.cs;
      job->toCharset = to;
      job->input = to ? utf8 : encoded;
      job->expected = to ? encoded : utf8;
      // Taken before the move below empties job. The Job itself stays where it is.
      const Job* j = job.get();
      Jobs().push_back(std::move(job));
      benchmark::RegisterBenchmark(("Ours/ConvertBuffer/" + j->label).c_str(), BM_OursConvertBuffer, j)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("Ours/Reused/" + j->label).c_str(), BM_OursReused, j)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("Iconv/" + j->label).c_str(), BM_Iconv, j)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("ICU/" + j->label).c_str(), BM_ICU, j)->Unit(benchmark::kMillisecond);
    }
    if (!s.western) continue;
    // Any prefix of a single-byte text is whole characters.
    for (size_t size : {size_t{4} << 10, size_t{64} << 10}) {
      auto job = std::make_unique<Job>();
      job->label = std::string(s.label) + ">UTF-8/" + std::to_string(size);
      job->cs = s.cs;
      job->toCharset = false;
      job->input = encoded.substr(0, size);
      // Here the expected text is our own output, so it is checked against iconv before anything
      // is registered.
      job->expected = OursConvert(s.cs.ours, "UTF-8", job->input);
      iconv_t cd = iconv_open("UTF-8", s.cs.iconv);
      Bytes scratch(size * 3 + 16, '\0');
      if (job->expected.empty() || IconvConvert(cd, job->input, scratch) != job->expected)
        Die("iconv and ours differ on the first " + std::to_string(size) + " bytes of " + s.label);
      iconv_close(cd);
      const Job* j = job.get();
      Jobs().push_back(std::move(job));
      benchmark::RegisterBenchmark(("Ours/Reused/" + j->label).c_str(), BM_OursReused, j)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("Iconv/" + j->label).c_str(), BM_Iconv, j)->Unit(benchmark::kMicrosecond);
    }
  }
}

// Registered before main runs the benchmarks.
const int kSetup = (Setup(), 0);

}  // namespace
