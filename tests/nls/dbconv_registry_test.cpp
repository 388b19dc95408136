// The double-byte converter sets as a host reaches them: opened by the
// linker from the install root through encreg.txt, by alias and by Java
// name, and registered through their static lists.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nls/srccnv/encdetect.h"
#include "nls/srccnv/encobj.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// The length comes from the string object, so bytes above 0x7F and zero bytes inside the string
// are all copied, as unsigned values.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An unset TQ_ROOTDIR gives an empty string, because a std::string must not be built from a null
// pointer.
std::string InstallRoot() {
  const char* r = std::getenv("TQ_ROOTDIR");
  return r ? r : "";
}

// Output is returned only for a positive status; after a failure the result is an empty vector
// whatever `written` holds. Callers compare the bytes first and then read `status`, which this
// call has filled by then.
Bytes Convert(const char* from, const char* to, const Bytes& in, std::int32_t* status) {
  unsigned char out[256];
  std::int32_t written = 0;
  *status =
      NLS_ConvertBuffer(from, to, in.data(), static_cast<std::int32_t>(in.size()), out, sizeof out, &written);
  return Bytes(out, out + (*status > 0 ? written : 0));
}

// One record serves both directions: kSamples is read from `encoded` to `utf8`, and the `back`
// table of the first test from `utf8` to `encoded`.
struct Sample {
  const char* name;  // as a user writes it
  // For the 7-bit sets this includes the escape or shift bytes around the character, not just its
  // two code bytes.
  Bytes encoded;
  std::string utf8;
};

// Several names share the same bytes on purpose of comparison: B0 A1 is U+554A under EUC-CN but
// U+AC00 under EUC-KR, so a name that resolves to the wrong set shows up as a wrong character. The
// literals are split before "a" because a hex escape takes every hex digit that follows it, and
// "\x82a" would be read as one escape.
const Sample kSamples[] = {
    {"SJIS",
     {0x82, 0xA0, 'a'},
     "\xE3\x81\x82"
     "a"},
    {"shift-jis", {0x82, 0xA0}, "\xE3\x81\x82"},
    {"EUC-JP", {0xA4, 0xA2, 0x8F, 0xB0, 0xA1}, "\xE3\x81\x82\xE4\xB8\x82"},
    {"ISO-2022-JP",
     {0x1B, '$', 'B', 0x24, 0x22, 0x1B, '(', 'B', 'a'},
     "\xE3\x81\x82"
     "a"},
    {"EUC-CN", {0xB0, 0xA1}, "\xE5\x95\x8A"},
    {"GB2312", {0xB0, 0xA1}, "\xE5\x95\x8A"},
    {"GBK", {0x81, 0x40}, "\xE4\xB8\x82"},
    {"Big5", {0xA4, 0x40}, "\xE4\xB8\x80"},
    {"EUC-KR", {0xB0, 0xA1}, "\xEA\xB0\x80"},
    {"Cp949", {0x81, 0x41}, "\xEA\xB0\x82"},
    {"x-euc-tw", {0xC4, 0xA1}, "\xE4\xB8\x80"},
    {"EUC-TW", {0x8E, 0xA2, 0xA1, 0xA1}, "\xE4\xB9\x82"},
    {"cns11643_1", {0xC4, 0xA1}, "\xE4\xB8\x80"},
    {"HZ",
     {'~', '{', 0x30, 0x21, '~', '}', 'a'},
     "\xE5\x95\x8A"
     "a"},
    {"ISO-2022-KR",
     {0x1B, '$', ')', 'C', 0x0E, 0x30, 0x21, 0x0F, 'a'},
     "\xEA\xB0\x80"
     "a"},
    {"ISO-2022-CN",
     {0x1B, '$', ')', 'A', 0x0E, 0x30, 0x21, 0x0F, 'a'},
     "\xE5\x95\x8A"
     "a"},
};

// The encoding registry is process-wide state, so it has to be shut down after each test for the
// next NLS_EncInitialize to start afresh with its own root directory.
class DoubleByteRegistry : public ::testing::Test {
 protected:
  // TearDown runs even when an ASSERT has left the test early. ThroughTheStaticLists terminates
  // the registry itself before it deletes its root, so there this is a second call.
  void TearDown() override { NLS_EncTerminate(); }
};

TEST_F(DoubleByteRegistry, ThroughEncregFromTheInstallRoot) {
  ASSERT_EQ(NLS_EncInitialize(nullptr, InstallRoot().c_str()), NLS_SUCCESS);
  // Decoding towards UTF-8 comes first, with the names in the mixed spellings a user may write.
  for (const Sample& s : kSamples) {
    SCOPED_TRACE(s.name);
    std::int32_t status = 0;
    EXPECT_EQ(Convert(s.name, "UTF-8", s.encoded, &status), B(s.utf8));
    EXPECT_EQ(status, NLS_SUCCESS);
  }
  // And back, for the names that have an encoder.
  const Sample back[] = {
      {"Shift_JIS",
       {0x82, 0xA0, 'a'},
       "\xE3\x81\x82"
       "a"},
      {"EUC-JP", {0xA4, 0xA2, 0x8F, 0xB0, 0xA1}, "\xE3\x81\x82\xE4\xB8\x82"},
      {"ISO-2022-JP",
       {0x1B, '$', 'B', 0x24, 0x22, 0x1B, '(', 'B', 'a'},
       "\xE3\x81\x82"
       "a"},
      {"EUC-CN", {0xB0, 0xA1}, "\xE5\x95\x8A"},
      {"GBK", {0x81, 0x40}, "\xE4\xB8\x82"},
      {"Big5", {0xA4, 0x40}, "\xE4\xB8\x80"},
      {"EUC-KR", {0xB0, 0xA1}, "\xEA\xB0\x80"},
      {"Cp949", {0x81, 0x41}, "\xEA\xB0\x82"},
      {"EUC-TW", {0x8E, 0xA2, 0xA1, 0xA1}, "\xE4\xB9\x82"},
      {"hz-gb-2312", {'~', '{', 0x30, 0x21, '~', '}'}, "\xE5\x95\x8A"},
      {"ISO-2022-KR", {0x1B, '$', ')', 'C', 0x0E, 0x30, 0x21, 0x0F}, "\xEA\xB0\x80"},
      {"ISO-2022-CN-GB", {0x1B, '$', ')', 'A', 0x0E, 0x30, 0x21, 0x0F}, "\xE5\x95\x8A"},
      {"ISO-2022-CN-CNS", {0x1B, '$', ')', 'G', 0x0E, 0x44, 0x21, 0x0F}, "\xE4\xB8\x80"},
  };
  // HZ, ISO-2022-KR and the two ISO-2022-CN entries have no ASCII after the character, yet the
  // expected bytes end with the shift back (~} or 0x0F). One call must therefore close the shifted
  // state at the end of the text. ISO-2022-CN appears under two names here, one for the GB form
  // and one for the CNS form.
  for (const Sample& s : back) {
    SCOPED_TRACE(s.name);
    std::int32_t status = 0;
    EXPECT_EQ(Convert("UTF-8", s.name, B(s.utf8), &status), s.encoded);
    EXPECT_EQ(status, NLS_SUCCESS);
  }
  // Between two sets, through UCS-2.
  std::int32_t status = 0;
  // 82 A0 becomes U+3042 in the first stage, and the second stage writes that as A4 A2.
  EXPECT_EQ(Convert("SJIS", "EUC-JP", {0x82, 0xA0}, &status), (Bytes{0xA4, 0xA2}));
  EXPECT_EQ(status, NLS_SUCCESS);
  // Thirty conversions have run by now, but the count stays at two: it follows the libraries
  // loaded, not the converters created.
  EXPECT_EQ(EncodingConverter::getEncodingRegistry()->GetLinker()->LibraryCount(), 2);
}

// Three lookups have to agree for one encoding: alias to canonical name, Java name to canonical
// name, and canonical name back to Java name.
TEST_F(DoubleByteRegistry, NamesJavaNamesAndDetectors) {
  ASSERT_EQ(NLS_EncInitialize(nullptr, InstallRoot().c_str()), NLS_SUCCESS);
  // A null third column marks a set for which no Java name is checked; the loop skips the two Java
  // lookups for it.
  const char* names[][3] = {
      // alias, canonical, Java name
      {"sjis", "Shift_JIS", "SJIS"},
      {"EUC-JP", "Extended_UNIX_Code_Packed_Format_for_Japanese", "EUC_JP"},
      {"EUC-KR", "KS_C_5601-1987", "EUC_KR"},
      {"EUC-CN", "GB2312", "EUC_CN"},
      {"x-euc-tw", "cns11643_1", "EUC_TW"},
      {"BIG5", "Big5", "Big5"},
      {"GBK", "GBK", "GBK"},
      {"UHC", "Cp949", "Cp949"},
      {"csISO2022JP", "ISO-2022-JP", "ISO2022JP"},
      {"HZ", "hz-gb-2312", nullptr},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n[0]);
    EXPECT_STREQ(NLS_GetNormalizedEncodingName(n[0]), n[1]);
    if (n[2] == nullptr) continue;
    EXPECT_STREQ(NLS_GetEncodingNameFromJava(n[2]), n[1]);
    EXPECT_STREQ(NLS_GetJavaEncodingName(n[1]), n[2]);
  }
  TEncodingRegistry* reg = EncodingConverter::getEncodingRegistry();
  // The second column is what the detector calls itself, which need not be the name it was
  // requested by: the one for ISO-2022-JP answers JIS_C6226-1983.
  const char* detectors[][2] = {{"Shift_JIS", "Shift_JIS"},
                                {"EUC-JP", "Extended_UNIX_Code_Packed_Format_for_Japanese"},
                                {"ISO-2022-JP", "JIS_C6226-1983"}};
  for (const auto& d : detectors) {
    // The name is normalized before the request, so "EUC-JP" reaches the registry in its long
    // canonical form.
    TAutoDetector* det = reg->CreateEncodingDetector(reg->NormalizeEncodingName(d[0]));
    // This has to be an ASSERT, since the pointer is used right after it.
    ASSERT_NE(det, nullptr) << d[0];
    // The longest name expected has 45 characters, so 64 bytes hold it with its terminator.
    char name[64];
    EXPECT_EQ(det->DetectorEncoding(name, sizeof name), NLS_SUCCESS);
    EXPECT_STREQ(name, d[1]);
    // The caller has to give the detector back. The checks since the null test are EXPECTs, so
    // this line is reached even when one of them fails.
    det->ReleaseEncodingDetector();
  }
}

// A host without registry files registers the static lists of both sets.
TEST_F(DoubleByteRegistry, ThroughTheStaticLists) {
  // The process id in the name keeps test runs that go on at the same time out of each other's
  // directory.
  const fs::path empty = fs::temp_directory_path() / ("dbconv_registry." + std::to_string(getpid()));
  // The root has a conv31 directory with nothing in it, so a converter found later can't have come
  // from a registry file there.
  fs::create_directories(empty / "conv31");
  ASSERT_EQ(NLS_EncInitialize(nullptr, empty.c_str()), NLS_SUCCESS);
  for (const char* lib : {"libjpconv31.so", "libcjkconv31.so"}) {
    // RTLD_NOW resolves all symbols at load time, so a library with a missing one fails here with
    // a message and not in a later call. The handle is not closed, which keeps the registered
    // lists mapped for the conversions below.
    void* h = dlopen((fs::path(InstallRoot()) / "conv31" / lib).c_str(), RTLD_NOW);
    ASSERT_NE(h, nullptr) << dlerror();
    const char* symbol = std::strcmp(lib, "libjpconv31.so") == 0 ? "_STATICLINK_HSJPN_" : "_STATICLINK_HSCCK_";
    // dlsym returns the address of the exported variable, and that variable is itself a pointer to
    // the first entry. Hence the pointer to pointer here and the `*list` in the registration.
    auto* list = static_cast<const NLS_StaticConverterEntry* const*>(dlsym(h, symbol));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(NLS_RegisterStaticLibrary(*list), NLS_SUCCESS);
  }
  std::int32_t status = 0;
  EXPECT_EQ(Convert("Shift_JIS", "UTF-8", {0x82, 0xA0}, &status), B("\xE3\x81\x82"));
  EXPECT_EQ(Convert("cns11643_1", "UTF-8", {0xC4, 0xA1}, &status), B("\xE4\xB8\x80"));
  EXPECT_EQ(Convert("UTF-8", "ISO-2022-KR", B("\xEA\xB0\x80"), &status),
            (Bytes{0x1B, '$', ')', 'C', 0x0E, 0x30, 0x21, 0x0F}));
  // The test opened both libraries itself with dlopen, so the linker must have none of its own to
  // count.
  EXPECT_EQ(EncodingConverter::getEncodingRegistry()->GetLinker()->LibraryCount(), 0);
  // The registry goes down before the directory it was initialized with is removed.
  NLS_EncTerminate();
  fs::remove_all(empty);
}

// ---- the overflow protocol ------------------------------------------------

constexpr const char* kUCS2 = "ISO-10646-UCS-2";

// glibc's conversion of a whole buffer, or nothing when it refuses it.
Bytes Iconv(const char* from, const char* to, const Bytes& in) {
  // iconv_open takes the target first, the reverse of the parameter order used here.
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  // Eight output bytes for each input byte, with 16 more so that escape sequences fit even around
  // a very short text.
  Bytes out(in.size() * 8 + 16);
  char* ip = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
  size_t il = in.size();
  char* op = reinterpret_cast<char*>(out.data());
  size_t ol = out.size();
  const size_t r = iconv(cd, &ip, &il, &op, &ol);
  // The call without input writes what is needed to return to the initial state. For ISO-2022-JP
  // that is ESC ( B; without it the reference would be three bytes short of a complete text.
  if (r != static_cast<size_t>(-1)) iconv(cd, nullptr, nullptr, &op, &ol);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) return {};
  // iconv counts `ol` down as it writes, so the size less `ol` is the number of bytes produced.
  out.resize(out.size() - ol);
  return out;
}

// The output is made large enough for one call to finish: 120 bytes of input get 120 * 16 + 64 =
// 1984 bytes. The result serves as the reference for conversions in pieces.
Bytes OneShot(const char* from, const char* to, const Bytes& in) {
  std::vector<unsigned char> out(in.size() * 16 + 64);
  std::int32_t w = 0;
  const std::int32_t s = NLS_ConvertBuffer(from, to, in.data(), static_cast<std::int32_t>(in.size()), out.data(),
                                           static_cast<std::int32_t>(out.size()), &w);
  // Any positive status passes, so warnings are accepted along with plain success.
  EXPECT_GT(s, 0) << from << " -> " << to;
  return Bytes(out.begin(), out.begin() + w);
}

// One call into an output of `piece` bytes, then the overflow in pieces of
// the same size for as long as the converter reports that it holds some.
Bytes ThroughOverflow(const char* from, const char* to, const Bytes& in, std::int32_t piece,
                      std::int32_t* firstStatus = nullptr, std::int32_t* firstWritten = nullptr) {
  EncodingConverter* c = nullptr;
  EXPECT_EQ(NLS_NewEncodingConverter(from, to, &c), NLS_SUCCESS) << from << " -> " << to;
  // EXPECT doesn't leave the function, so a null converter has to be caught here before it is
  // used.
  if (c == nullptr) return {};
  Bytes all;
  std::vector<unsigned char> out(static_cast<size_t>(piece));
  std::int32_t w = 0;
  const std::int32_t s =
      NLS_ConvertStreamBuffer(c, in.data(), static_cast<std::int32_t>(in.size()), out.data(), piece, &w);
  if (firstStatus != nullptr) *firstStatus = s;
  if (firstWritten != nullptr) *firstWritten = w;
  // The bytes of the first call are saved before the loop, because `out` is reused for each piece
  // of overflow.
  all.insert(all.end(), out.begin(), out.begin() + w);
  // The bound makes a converter that never stops reporting overflow fail the comparison instead of
  // hanging the test.
  for (int guard = 0; guard < 100000; ++guard) {
    std::int32_t size = 0;
    NLS_GetConversionOverflowSize(c, &size);
    if (size == 0) break;
    NLS_ConverterGetOverflow(c, out.data(), piece, &w);
    if (w == 0) break;  // only a cut sequence is left
    all.insert(all.end(), out.begin(), out.begin() + w);
  }
  NLS_DeleteEncodingConverter(c);
  return all;
}

// The reported example: forty kana from UTF-8 into a 16-byte output.
TEST_F(DoubleByteRegistry, TwoStageOverflowIsReportedAndFetched) {
  ASSERT_EQ(NLS_EncInitialize(nullptr, InstallRoot().c_str()), NLS_SUCCESS);
  // Forty kana are 120 bytes in UTF-8 and 80 in Shift_JIS, five times what the 16-byte output
  // holds.
  std::string kana;
  for (int i = 0; i < 40; ++i) kana += "\xE3\x81\x82";  // U+3042
  // This is 65 bytes of UTF-8 but 62 in windows-1252, where the accented letter and the euro sign
  // take one byte each.
  const std::string latin = std::string(40, 'a') + "\xC3\xA9\xE2\x82\xAC" + std::string(20, 'b');
  struct Pair {
    const char* to;
    const char* iconvName;
    std::string text;
  } pairs[] = {{"Shift_JIS", "SHIFT_JIS", kana},
               {"ISO-2022-JP", "ISO-2022-JP", kana},
               {"windows-1252", "WINDOWS-1252", latin}};
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.to);
    const Bytes expected = Iconv("UTF-8", p.iconvName, B(p.text));
    ASSERT_FALSE(expected.empty());
    // The one-call result is checked against iconv first, so a later mismatch points at the
    // overflow handling and not at the tables.
    EXPECT_EQ(OneShot("UTF-8", p.to, B(p.text)), expected);

    EncodingConverter* c = nullptr;
    ASSERT_EQ(NLS_NewEncodingConverter("UTF-8", p.to, &c), NLS_SUCCESS);
    unsigned char out[16];
    std::int32_t w = 0;
    EXPECT_EQ(NLS_ConvertStreamBuffer(c, reinterpret_cast<const unsigned char*>(p.text.data()),
                                      static_cast<std::int32_t>(p.text.size()), out, sizeof out, &w),
              NLS_RESULT_TRUNCATED);
    Bytes all(out, out + w);
    std::int32_t remSize = 0, overflowSize = 0;
    NLS_GetConversionRemSize(c, &remSize);
    NLS_GetConversionOverflowSize(c, &overflowSize);
    EXPECT_GT(remSize, 0);
    // An ASSERT, because this size becomes the length of the buffer for the next call.
    ASSERT_GT(overflowSize, 0);
    // One buffer of the reported size takes all that is held.
    std::vector<unsigned char> rest(static_cast<size_t>(overflowSize));
    EXPECT_EQ(NLS_ConverterGetOverflow(c, rest.data(), overflowSize, &w), NLS_SUCCESS);
    all.insert(all.end(), rest.begin(), rest.begin() + w);
    EXPECT_EQ(all, expected);
    // Both sizes must fall to zero once everything is fetched. A size that stayed positive would
    // keep a loop such as the one in ThroughOverflow asking for more.
    NLS_GetConversionRemSize(c, &remSize);
    NLS_GetConversionOverflowSize(c, &overflowSize);
    EXPECT_EQ(remSize, 0);
    EXPECT_EQ(overflowSize, 0);
    NLS_DeleteEncodingConverter(c);
  }
}

// Every shipped pair that runs in two stages: a mixed text through the
// overflow protocol in 16-byte pieces gives the bytes of one call.
TEST_F(DoubleByteRegistry, EveryTwoStagePairThroughTheOverflowInPieces) {
  ASSERT_EQ(NLS_EncInitialize(nullptr, InstallRoot().c_str()), NLS_SUCCESS);
  std::vector<std::string> decoders, encoders;
  // Side 0 lists the sets that can be read into UCS-2, side 1 those that can be written from it. A
  // two-stage pair joins one name from each.
  for (int side = 0; side < 2; ++side) {
    EncondingConverterList* list = nullptr;
    ASSERT_EQ(side == 0 ? NLS_NewEncodingConverterEnumeration("*", kUCS2, &list)
                        : NLS_NewEncodingConverterEnumeration(kUCS2, "*", &list),
              NLS_SUCCESS);
    // The names are copied into strings, since the list is deleted before they are used.
    for (std::int32_t i = 0; i < list->count(); ++i)
      (side == 0 ? decoders : encoders).push_back(side == 0 ? list->fromName(i) : list->toName(i));
    NLS_DeleteEncodingConverterEnumeration(list);
  }
  // Pairs listed under "*" to "*" have a converter of their own and run in a single stage. They
  // are keyed as "from;to" so that the loop below can leave them out.
  const std::set<std::string> direct = [] {
    std::set<std::string> d;
    EncondingConverterList* list = nullptr;
    NLS_NewEncodingConverterEnumeration("*", "*", &list);
    for (std::int32_t i = 0; i < list->count(); ++i)
      d.insert(std::string(list->fromName(i)) + ";" + list->toName(i));
    NLS_DeleteEncodingConverterEnumeration(list);
    return d;
  }();
  // Runs longer than a piece of kana and kanji, hangul, hanzi of the GB and
  // CNS planes, Latin, Greek and Cyrillic; ASCII with the characters the
  // 7-bit forms escape.
  const unsigned units[] = {0x3042, 0x30A2, 0x65E5, 0x672C, 0x3042, 0x30A2, 0x65E5, 0x672C, 0x3042,
                            0x30A2, 0x65E5, 0x672C, 0xAC00, 0xD55C, 0xAC00, 0xD55C, 0xAC00, 0xD55C,
                            0xAC00, 0xD55C, 0x554A, 0x4E00, 0x4E42, 0x554A, 0x4E00, 0x4E42, 0x554A,
                            0x4E00, 0x4E42, 0x554A, 'a',    '~',    '+',    '\\',   0xE9,   0x20AC,
                            0x03A9, 0x0416, 0xE9,   0x20AC, 0x03A9, 0x0416, 0xE9,   0x20AC, ' '};
  Bytes ucs2;
  // Four rounds of 45 units make 180 units, or 360 bytes, written high byte first: 0x3042 becomes
  // 30 42.
  for (int r = 0; r < 4; ++r)
    for (unsigned u : units) {
      ucs2.push_back(static_cast<unsigned char>(u >> 8));
      ucs2.push_back(static_cast<unsigned char>(u & 0xFF));
    }
  int pairs = 0;
  for (const std::string& from : decoders) {
    if (from == kUCS2) continue;
    // The text in the source set, as its own encoder writes it.
    std::string encoder = from == "ISO-2022-CN" ? "ISO-2022-CN-GB" : from;
    // A source set without an encoder is skipped, as there is no way to write the sample text in
    // it.
    if (std::find(encoders.begin(), encoders.end(), encoder) == encoders.end()) continue;
    // A source set lacks some of these characters, so the text need not hold all the units. That
    // does no harm, because both conversions below start from the same bytes.
    const Bytes text = OneShot(kUCS2, encoder.c_str(), ucs2);
    for (const std::string& to : encoders) {
      if (to == kUCS2 || to == from || direct.count(from + ";" + to) != 0) continue;
      SCOPED_TRACE(from + " -> " + to);
      ++pairs;
      // The reference comes from the same converters, not from iconv, so this comparison shows
      // that the pieces lose and repeat nothing. It says nothing about the mapping itself.
      const Bytes expected = OneShot(from.c_str(), to.c_str(), text);
      EXPECT_EQ(ThroughOverflow(from.c_str(), to.c_str(), text, 16), expected);
    }
  }
  // Without a lower bound the test would pass with empty lists, having compared nothing.
  EXPECT_GT(pairs, 500);
}

}  // namespace
