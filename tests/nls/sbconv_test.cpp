// The single-byte converter set: its static list and factories, the edge
// cases of its tables, and every table against its source (glibc iconv in
// the test itself; the Perl Encode dumps for the two Mac sets).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "nls/srccnv/singlebyte/sbconv.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Compares the single-byte converters, in both directions, with fixed expectations and with
// mapping tables taken from outside the library. The rows of kSets drive most of it: a row's name
// picks converters through Find and Make, its factorySet forms the exported symbol names, and its
// coverage says which bytes of the source table count. Conv runs one conversion and hands back
// status, output and consumed length. The table test first builds a byte-to-unit map, then inverts
// it, so the expectations for both directions come from one source.
enum class Coverage { Iso, Symbol, Dingbats, CodePage, Koi8 };

struct SetInfo {
  const char* name;
  const char* source;  // iconv name, or the Perl dump's name
  bool perl;
  Coverage coverage;
  const char* factorySet;
};

// Each name must match the registry's spelling exactly, since Find compares with strcmp; source is
// the spelling that iconv or the dump file uses for the same set. A row added here also needs two
// rows in the static list, which the row count of 46 (23 sets in two directions) checks.
const SetInfo kSets[] = {
    {"ISO_8859-2:1987", "ISO-8859-2", false, Coverage::Iso, "LATIN2"},
    {"ISO_8859-3:1988", "ISO-8859-3", false, Coverage::Iso, "LATIN3"},
    {"ISO_8859-4:1988", "ISO-8859-4", false, Coverage::Iso, "LATIN4"},
    {"ISO_8859-5:1988", "ISO-8859-5", false, Coverage::Iso, "LATIN5"},
    {"ISO_8859-6:1987", "ISO-8859-6", false, Coverage::Iso, "LATIN6"},
    {"ISO_8859-7:1987", "ISO-8859-7", false, Coverage::Iso, "LATIN7"},
    {"ISO_8859-8:1988", "ISO-8859-8", false, Coverage::Iso, "LATIN8"},
    {"ISO_8859-9:1989", "ISO-8859-9", false, Coverage::Iso, "LATIN9"},
    {"ISO_8859-15", "ISO-8859-15", false, Coverage::Iso, "LATIN15"},
    {"x-mac-symbol", "MacSymbol", true, Coverage::Symbol, "SYMBOL"},
    {"x-mac-dingbats", "MacDingbats", true, Coverage::Dingbats, "DINGBAT"},
    {"windows-1250", "CP1250", false, Coverage::CodePage, "CP1250"},
    {"windows-1251", "CP1251", false, Coverage::CodePage, "CP1251"},
    {"windows-1252", "CP1252", false, Coverage::CodePage, "CP1252"},
    {"windows-1253", "CP1253", false, Coverage::CodePage, "CP1253"},
    {"windows-1254", "CP1254", false, Coverage::CodePage, "CP1254"},
    {"windows-1255", "CP1255", false, Coverage::CodePage, "CP1255"},
    {"windows-1256", "CP1256", false, Coverage::CodePage, "CP1256"},
    {"windows-1257", "CP1257", false, Coverage::CodePage, "CP1257"},
    {"windows-1258", "CP1258", false, Coverage::CodePage, "CP1258"},
    {"Cp874", "CP874", false, Coverage::CodePage, "CP874"},
    {"Cp866", "CP866", false, Coverage::CodePage, "CP866"},
    {"KOI8-R", "KOI8-R", false, Coverage::Koi8, "KOI8R"},
};

constexpr const char* kUCS2 = "ISO-10646-UCS-2";

// Scans the list until the entry whose factoryName is null, which marks its end. The match is
// exact and case-sensitive on both names, and a pair that isn't listed gives nullptr.
const NLS_StaticConverterEntry* Find(const char* from, const char* to) {
  for (const NLS_StaticConverterEntry* e = NLS_GetSingleByteStaticConverterRegistry(); e->factoryName != nullptr;
       ++e)
    if (std::strcmp(e->fromName, from) == 0 && std::strcmp(e->toName, to) == 0) return e;
  return nullptr;
}

// Owns the converter and releases it at the end of the scope. Copying a holder would release the
// same pointer twice; Make returns a temporary that C++17 builds directly in the caller's
// variable, so there is one release per converter.
struct Converter {
  explicit Converter(TEncodingConverter* c) : c(c) {}
  ~Converter() {
    if (c) c->ReleaseEncodingConverter();
  }
  TEncodingConverter* c;
};

// A pair that isn't in the list gives a holder with a null pointer, which the destructor accepts
// and the caller can test before converting.
Converter Make(const char* from, const char* to) {
  const NLS_StaticConverterEntry* e = Find(from, to);
  return Converter(e ? e->factory() : nullptr);
}

// dstLen is the size in bytes of the destination, whichever direction the converter works in, so a
// single byte turned into one unit needs at least 2.
std::int32_t Conv(TEncodingConverter* c, const Bytes& in, Bytes* out, std::int32_t dstLen,
                  std::int32_t* consumed) {
  std::vector<unsigned char> dst(static_cast<size_t>(dstLen));
  std::int32_t written = 0;
  const std::int32_t s =
      c->Convert(dst.data(), &written, dstLen, in.data(), static_cast<std::int32_t>(in.size()), consumed);
  // Output is kept for any positive status, so a call that stops early still shows what it wrote;
  // any other status gives an empty result whatever the converter stored in written.
  out->assign(dst.begin(), dst.begin() + (s > 0 ? written : 0));
  return s;
}

// Writes each unit high byte first, the order the converters use on their UCS-2 side: U+20AC
// becomes 20 AC.
Bytes Units(std::initializer_list<std::uint16_t> units) {
  Bytes b;
  for (std::uint16_t u : units) {
    b.push_back(static_cast<unsigned char>(u >> 8));
    b.push_back(static_cast<unsigned char>(u & 0xFF));
  }
  return b;
}

TEST(SingleByteSet, StaticListRowsAndOrder) {
  const NLS_StaticConverterEntry* list = NLS_GetSingleByteStaticConverterRegistry();
  // Both exported names must be the very array that the accessor returns, as these are pointer
  // comparisons.
  ASSERT_EQ(list, _STATICLINK_HSSB_);
  ASSERT_EQ(list, _EXPORT_STATICLINK_HSSB_);
  std::vector<std::string> rows;
  for (const NLS_StaticConverterEntry* e = list; e->factoryName != nullptr; ++e)
    rows.push_back(std::string(e->fromName) + ">" + e->toName + ">" + e->factoryName);
  ASSERT_EQ(rows.size(), 46u);
  // The loop above stops on a null factoryName after 46 rows; the entry that ends the list must
  // have a null factory too.
  EXPECT_EQ(list[46].factory, nullptr);
  EXPECT_EQ(rows[0], "ISO_8859-2:1987>ISO-10646-UCS-2>NewLatin2ToUnicodeEncodingConverter");
  EXPECT_EQ(rows[1], "ISO-10646-UCS-2>ISO_8859-2:1987>NewUnicodeToLatin2EncodingConverter");
  EXPECT_EQ(rows[16], "ISO_8859-15>ISO-10646-UCS-2>NewLatin15ToUnicodeEncodingConverter");
  // Rows 18 to 21 put both Mac sets to Unicode first and then both back, unlike rows 0 and 1,
  // where a set is followed directly by its reverse.
  EXPECT_EQ(rows[18], "x-mac-dingbats>ISO-10646-UCS-2>NewDingbatToUnicodeEncodingConverter");
  EXPECT_EQ(rows[19], "x-mac-symbol>ISO-10646-UCS-2>NewSymbolToUnicodeEncodingConverter");
  EXPECT_EQ(rows[20], "ISO-10646-UCS-2>x-mac-dingbats>NewUnicodeToDingbatEncodingConverter");
  EXPECT_EQ(rows[21], "ISO-10646-UCS-2>x-mac-symbol>NewUnicodeToSymbolEncodingConverter");
  EXPECT_EQ(rows[22], "windows-1250>ISO-10646-UCS-2>NewCP1250ToUnicodeEncodingConverter");
  EXPECT_EQ(rows[45], "ISO-10646-UCS-2>KOI8-R>NewUnicodeToKOI8REncodingConverter");
}

TEST(SingleByteSet, FactoriesAreExportedAndBuildLoadedConverters) {
  const char* libdir = std::getenv("TQ_TEST_LIBDIR");
  ASSERT_NE(libdir, nullptr);
  // The test fails at once if TQ_TEST_LIBDIR isn't set, because the library is opened by its full
  // path under that directory.
  void* lib = dlopen((std::string(libdir) + "/libsbconv31.so").c_str(), RTLD_LAZY);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const SetInfo& s : kSets) {
    // dir is 0 for a set to Unicode and 1 for the way back, the same values that GetDirection
    // answers below.
    for (int dir = 0; dir < 2; ++dir) {
      // For LATIN2 the two symbols are NEWLATIN2TOUNICODEENCODINGCONVERTER and
      // NEWUNICODETOLATIN2ENCODINGCONVERTER.
      const std::string sym = dir == 0 ? std::string("NEW") + s.factorySet + "TOUNICODEENCODINGCONVERTER"
                                       : std::string("NEWUNICODETO") + s.factorySet + "ENCODINGCONVERTER";
      auto factory = reinterpret_cast<NLS_ConverterFactory>(dlsym(lib, sym.c_str()));
      ASSERT_NE(factory, nullptr) << sym;
      const NLS_StaticConverterEntry* e = dir == 0 ? Find(s.name, kUCS2) : Find(kUCS2, s.name);
      ASSERT_NE(e, nullptr) << s.name;
      // The addresses agree only if the opened library and the registry seen by this test are one
      // loaded instance; a second copy in the process would have addresses of its own.
      EXPECT_EQ(e->factory, factory) << sym;
      Converter c(factory());
      ASSERT_NE(c.c, nullptr);
      EXPECT_EQ(c.c->GetStatus(), NLS_SUCCESS) << sym;
      EXPECT_EQ(c.c->GetDirection(), dir);
      EXPECT_EQ(c.c->GetModuleRef(), 1);
      EXPECT_STREQ(c.c->GetFromName(), dir == 0 ? s.name : kUCS2);
      EXPECT_STREQ(c.c->GetToName(), dir == 0 ? kUCS2 : s.name);
      std::int32_t size = 0;
      c.c->TargetBufferSize(nullptr, 10, &size);
      // For 10 bytes of input, the way to Unicode asks for 22, two bytes for each input byte and
      // two more; the way back asks for 12, ten and two more. The size depends on the length
      // alone, so the source pointer may be null.
      EXPECT_EQ(size, dir == 0 ? 22 : 12) << sym;
    }
  }
  // Every converter built in the loop is released at the end of its iteration, so none outlives
  // the code that this may unload.
  dlclose(lib);
}

TEST(SingleByteSet, EdgeCases) {
  struct Case {
    const char* from;
    const char* to;
    Bytes in;
    Bytes out;
  };
  // What has no mapping is replaced and the call still succeeds: a byte becomes U+FFFD and a unit
  // becomes '?'. The bytes sit at the borders of the tables, such as 0x8D, which is mapped in the
  // dingbats, and 0x8E, which isn't.
  const Case cases[] = {
      {"windows-1252", kUCS2, {0x80}, Units({0x20AC})},
      {"windows-1252", kUCS2, {0x81}, Units({0xFFFD})},
      {"ISO_8859-2:1987", kUCS2, {0x85}, Units({0xFFFD})},
      {"ISO_8859-2:1987", kUCS2, {0x0A}, Units({0x000A})},
      {"ISO_8859-2:1987", kUCS2, {0x7F}, Units({0xFFFD})},
      {kUCS2, "KOI8-R", Units({0x0401}), {0xB3}},
      {kUCS2, "KOI8-R", Units({0x4E00}), {'?'}},
      {"KOI8-R", kUCS2, {0xB3, 0x7F, 0x1B}, Units({0x0401, 0xFFFD, 0x001B})},
      {"x-mac-symbol", kUCS2, {0x41, 0xA0, 0xFF, 0xD2}, Units({0x0391, 0xFFFD, 0xFFFD, 0x00AE})},
      {"x-mac-dingbats", kUCS2, {0x21, 0x8D, 0x8E, 0xF0}, Units({0x2701, 0x2775, 0xFFFD, 0xFFFD})},
  };
  for (const Case& k : cases) {
    Converter c = Make(k.from, k.to);
    ASSERT_NE(c.c, nullptr) << k.from << ">" << k.to;
    Bytes out;
    std::int32_t consumed = 0;
    EXPECT_EQ(Conv(c.c, k.in, &out, 64, &consumed), NLS_SUCCESS);
    EXPECT_EQ(out, k.out) << k.from << ">" << k.to;
  }
  // For every set U+0009 gives 0x09 and U+4E00 '?'; a zero byte mid-input
  // ends the call with 2 and leaves the rest.
  for (const SetInfo& s : kSets) {
    Converter from = Make(kUCS2, s.name);
    Bytes out;
    std::int32_t consumed = 0;
    EXPECT_EQ(Conv(from.c, Units({0x0009, 0x4E00, 0x0020}), &out, 64, &consumed), NLS_SUCCESS);
    EXPECT_EQ(out, (Bytes{0x09, '?', 0x20})) << s.name;
    Converter to = Make(s.name, kUCS2);
    EXPECT_EQ(Conv(to.c, {0x0A, 0x00, 0x0A}, &out, 64, &consumed), NLS_RESULT_TRUNCATED) << s.name;
    EXPECT_EQ(out, Units({0x000A})) << s.name;
    // The zero byte itself isn't counted: of 0A 00 0A only the first byte is consumed, and one
    // unit comes out.
    EXPECT_EQ(consumed, 1) << s.name;
  }
}

// ---------------------------------------------------------------------------
// Every table against its source

using Mapping = std::optional<std::uint16_t>;

// Asks iconv for each byte on its own. An entry stays empty when iconv refuses the byte, gives
// other than one unit, or gives U+FFFD. If the set can't be opened, the failure is recorded and
// the whole map comes back empty.
std::vector<Mapping> IconvMap(const char* name) {
  std::vector<Mapping> out(256);
  iconv_t cd = iconv_open("UCS-2BE", name);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << name;
  if (cd == reinterpret_cast<iconv_t>(-1)) return out;
  for (int b = 0; b < 256; ++b) {
    // Returns the descriptor to its initial state, so that nothing held from an earlier byte gets
    // into this one's result.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char in[1] = {static_cast<char>(b)};
    char buf[16];
    char* ip = in;
    size_t il = 1;
    char* op = buf;
    size_t ol = sizeof buf;
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) continue;
    // Flushes what iconv still holds. For sets with combining marks, such as CP1255 and CP1258,
    // glibc keeps a base letter back in case a mark follows; without this call the letter would
    // never reach buf and its entry would stay empty.
    if (iconv(cd, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) continue;
    if (sizeof buf - ol != 2) continue;
    // The casts to unsigned char prevent sign extension: a low byte of 0xAC held in a signed char
    // would otherwise set all the bits above it.
    const auto u =
        static_cast<std::uint16_t>((static_cast<unsigned char>(buf[0]) << 8) | static_cast<unsigned char>(buf[1]));
    if (u != 0xFFFD) out[b] = u;
  }
  iconv_close(cd);
  return out;
}

// The byte that iconv makes of one unit, if exactly one.
std::optional<unsigned char> IconvBack(const char* name, std::uint16_t unit) {
  iconv_t cd = iconv_open(name, "UCS-2BE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  char in[2] = {static_cast<char>(unit >> 8), static_cast<char>(unit & 0xFF)};
  char buf[16];
  char* ip = in;
  size_t il = 2;
  char* op = buf;
  size_t ol = sizeof buf;
  std::optional<unsigned char> r;
  // The flush runs only after a successful conversion, and the length is tested after both, so
  // bytes from either call count. A unit that takes two bytes, such as a letter split into base
  // and mark, gives no value.
  if (iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) &&
      iconv(cd, nullptr, nullptr, &op, &ol) != static_cast<size_t>(-1) && sizeof buf - ol == 1)
    r = static_cast<unsigned char>(buf[0]);
  iconv_close(cd);
  return r;
}

// The dump the generator read: one line per byte, its units joined by "+".
std::vector<Mapping> DumpMap(const char* name) {
  std::vector<Mapping> out(256);
  std::ifstream f(std::string(TQ_SOURCE_DIR) + "/nls/srccnv/gen/" + name + ".txt");
  EXPECT_TRUE(f.good()) << name;
  std::string line;
  int lines = 0;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    ++lines;
    std::istringstream ls(line);
    std::string byte, units;
    ls >> byte >> units;
    // A byte that stands for several units can't be held in a single-byte table, so its entry
    // stays empty. Its line has already been counted, as the total must be 256.
    if (units.empty() || units.find('+') != std::string::npos) continue;
    out[std::stoul(byte, nullptr, 16)] = static_cast<std::uint16_t>(std::stoul(units, nullptr, 16));
  }
  EXPECT_EQ(lines, 256) << name;
  return out;
}

// Says which bytes the converter is expected to take from its source table. A byte of 0x20 or more
// outside this range must give U+FFFD even when the source maps it: iconv turns 0x85 of ISO-8859-2
// into U+0085, but Iso leaves out 0x7F to 0x9F, so the converter must answer U+FFFD. A code page
// is covered in full, control bytes included.
bool Covered(Coverage c, int b) {
  switch (c) {
    case Coverage::Iso: return b >= 0x20 && b != 0x7F && (b < 0x80 || b > 0x9F);
    case Coverage::Symbol: return b >= 0x20 && b != 0x7F && (b < 0x80 || b > 0xA0) && b != 0xFF;
    case Coverage::Dingbats: return b >= 0x20 && b != 0x7F && (b < 0x8E || b > 0xA0) && b != 0xF0 && b != 0xFF;
    case Coverage::CodePage: return true;
    case Coverage::Koi8: return b >= 0x20 && b != 0x7F;
  }
  return false;
}

class SingleByteTable : public ::testing::TestWithParam<SetInfo> {};

TEST_P(SingleByteTable, MatchesItsSourceBothWays) {
  const SetInfo& s = GetParam();
  const std::vector<Mapping> source = s.perl ? DumpMap(s.source) : IconvMap(s.source);
  Converter to = Make(s.name, kUCS2);
  Converter from = Make(kUCS2, s.name);
  ASSERT_NE(to.c, nullptr);
  ASSERT_NE(from.c, nullptr);

  // Every byte alone; 0x00 ends a conversion, so it goes on its own below.
  std::map<std::uint16_t, unsigned char> inverse;
  for (int b = 1; b < 256; ++b) {
    Bytes out;
    std::int32_t consumed = 0;
    ASSERT_EQ(Conv(to.c, {static_cast<unsigned char>(b)}, &out, 8, &consumed), NLS_SUCCESS);
    ASSERT_EQ(out.size(), 2u);
    const std::uint16_t got = static_cast<std::uint16_t>(out[0] << 8 | out[1]);
    std::uint16_t want = 0xFFFD;
    if (b < 0x20)
      want = static_cast<std::uint16_t>(b);  // control bytes pass through
    else if (Covered(s.coverage, b) && source[b])
      want = *source[b];
    EXPECT_EQ(got, want) << s.name << std::hex << " byte 0x" << b;
    // emplace keeps the first entry, and b rises, so when two bytes share a unit the lower byte is
    // the one expected on the way back.
    if (Covered(s.coverage, b) && source[b]) inverse.emplace(*source[b], static_cast<unsigned char>(b));
  }
  // The code pages must agree with ASCII below 0x80. Byte 0 is added by hand because the loop
  // above starts at 1.
  if (s.coverage == Coverage::CodePage) {
    for (int b = 0; b < 0x80; ++b) EXPECT_EQ(source[b], Mapping(b)) << s.name;
    inverse.emplace(0, 0);
  }

  // Every unit of the BMP in one call: one byte each.
  Bytes all;
  // Unit 0 comes first in this input and must not end the call: in this direction a zero unit is
  // converted like the others, unlike a zero byte on the way to Unicode.
  for (std::uint32_t u = 0; u < 0x10000; ++u) {
    all.push_back(static_cast<unsigned char>(u >> 8));
    all.push_back(static_cast<unsigned char>(u & 0xFF));
  }
  Bytes out;
  std::int32_t consumed = 0;
  ASSERT_EQ(Conv(from.c, all, &out, 0x10001, &consumed), NLS_SUCCESS);
  ASSERT_EQ(out.size(), 0x10000u);
  for (std::uint32_t u = 0; u < 0x10000; ++u) {
    const auto it = inverse.find(static_cast<std::uint16_t>(u));
    // A unit without a byte passes through up to 0x20 and becomes '?' above that. For an ISO set
    // U+0009 gives 0x09, while U+0085 gives '?' because its byte isn't covered.
    const unsigned char want = it != inverse.end() ? it->second
                                                   : (u <= 0x20 ? static_cast<unsigned char>(u) : '?');
    // Stops at the first wrong unit; going on could print up to 65536 failures for one broken
    // table.
    ASSERT_EQ(out[u], want) << s.name << std::hex << " unit U+" << u;
  }
  // The inverse agrees with the source's own encoder.
  if (!s.perl) {
    for (const auto& [unit, byte] : inverse) {
      if (unit == 0) continue;
      EXPECT_EQ(IconvBack(s.source, unit), std::optional<unsigned char>(byte))
          << s.name << std::hex << " U+" << unit;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllSets, SingleByteTable, ::testing::ValuesIn(kSets),
                         [](const ::testing::TestParamInfo<SetInfo>& i) {
                           // The factory part serves as the test name because GoogleTest doesn't
                           // accept the ':' and '-' found in names such as ISO_8859-2:1987.
                           std::string n = i.param.factorySet;
                           return n;
                         });

}  // namespace
