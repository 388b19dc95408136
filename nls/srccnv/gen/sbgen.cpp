// Generates the mapping tables of the single-byte converter set.
//
//   sbgen DUMPDIR > sbtables.cpp
//   sbgen --builtin DUMPDIR > builtintables.cpp
//
// The second form writes the tables built into the conversion library
// itself: Mac OS Roman from Perl's "MacRoman" (bytes 0x00-0x7E to
// themselves, 0x7F unmapped, 0xDB patched to U+00A4 CURRENCY SIGN) and
// ISO 8859-1 (0x00-0x7E and 0xA0-0xFF to themselves).
//
// Each charset's mapping comes from glibc's iconv(3), except Mac OS Symbol
// and Dingbats, which come from the dumps of Perl's Encode in DUMPDIR
// (dumpmac.pl).  The coverage rules of the set are applied on top of the
// source mapping:
//   iso       nothing below 0x20, nor 0x7F, nor 0x80-0x9F
//   symbol    nothing below 0x20, nor 0x7F, nor 0x80-0xA0, nor 0xFF
//   dingbats  nothing below 0x20, nor 0x7F, nor 0x8E-0xA0, 0xF0, 0xFF
//   codepage  0x00-0x7F to themselves, the rest as the code page maps it
//   koi8      everything except 0x00-0x1F and 0x7F
// Positions the source leaves empty stay unmapped.  The from-UCS-2 table is
// the inverse of the to-UCS-2 table.
//
// Output: for every charset a to-UCS-2 and a from-UCS-2 table in the cell
// formats of the engine (encconv.h), the two table lists and the table sets.
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

enum class Coverage { Iso, Symbol, Dingbats, CodePage, Koi8, MacRoman, Latin1 };

struct Charset {
  const char* name;    // the charset's name in the registry
  std::uint16_t id;    // charset and table identifier
  const char* source;  // iconv name, or "perl:<Encode name>"
  Coverage coverage;
  const char* cname;  // C identifier part
};

// In the order of the set's static list.
const Charset kCharsets[] = {
    {"ISO_8859-2:1987", 10, "ISO-8859-2", Coverage::Iso, "Latin2"},
    {"ISO_8859-3:1988", 14, "ISO-8859-3", Coverage::Iso, "Latin3"},
    {"ISO_8859-4:1988", 15, "ISO-8859-4", Coverage::Iso, "Latin4"},
    {"ISO_8859-5:1988", 16, "ISO-8859-5", Coverage::Iso, "Latin5"},
    {"ISO_8859-6:1987", 17, "ISO-8859-6", Coverage::Iso, "Latin6"},
    {"ISO_8859-7:1987", 18, "ISO-8859-7", Coverage::Iso, "Latin7"},
    {"ISO_8859-8:1988", 19, "ISO-8859-8", Coverage::Iso, "Latin8"},
    {"ISO_8859-9:1989", 20, "ISO-8859-9", Coverage::Iso, "Latin9"},
    {"ISO_8859-15", 57, "ISO-8859-15", Coverage::Iso, "Latin15"},
    {"x-mac-symbol", 21, "perl:MacSymbol", Coverage::Symbol, "Symbol"},
    {"x-mac-dingbats", 22, "perl:MacDingbats", Coverage::Dingbats, "Dingbat"},
    {"windows-1250", 44, "CP1250", Coverage::CodePage, "CP1250"},
    {"windows-1251", 41, "CP1251", Coverage::CodePage, "CP1251"},
    {"windows-1252", 52, "CP1252", Coverage::CodePage, "CP1252"},
    {"windows-1253", 43, "CP1253", Coverage::CodePage, "CP1253"},
    {"windows-1254", 45, "CP1254", Coverage::CodePage, "CP1254"},
    {"windows-1255", 53, "CP1255", Coverage::CodePage, "CP1255"},
    {"windows-1256", 54, "CP1256", Coverage::CodePage, "CP1256"},
    {"windows-1257", 55, "CP1257", Coverage::CodePage, "CP1257"},
    {"windows-1258", 56, "CP1258", Coverage::CodePage, "CP1258"},
    {"Cp874", 58, "CP874", Coverage::CodePage, "CP874"},
    {"Cp866", 59, "CP866", Coverage::CodePage, "CP866"},
    {"KOI8-R", 39, "KOI8-R", Coverage::Koi8, "KOI8R"},
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "sbgen: %s\n", what.c_str());
  std::exit(1);
}

using Mapping = std::optional<std::uint16_t>;  // one byte's single UCS-2 unit

// One byte through iconv, flushed: a mapping only when it gives exactly one
// BMP character.
std::vector<Mapping> FromIconv(const char* name) {
  iconv_t cd = iconv_open("UCS-2BE", name);
  if (cd == reinterpret_cast<iconv_t>(-1)) Fail(std::string("iconv cannot open ") + name);
  std::vector<Mapping> out(256);
  for (int b = 0; b < 256; ++b) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char in[1] = {static_cast<char>(b)};
    char buf[16];
    char* ip = in;
    size_t il = 1;
    char* op = buf;
    size_t ol = sizeof buf;
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) continue;
    if (iconv(cd, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) continue;
    const size_t n = sizeof buf - ol;
    if (n != 2) continue;
    const auto unit =
        static_cast<std::uint16_t>((static_cast<unsigned char>(buf[0]) << 8) | static_cast<unsigned char>(buf[1]));
    if (unit == 0xFFFD) continue;
    out[b] = unit;
  }
  iconv_close(cd);
  return out;
}

// A dump of dumpmac.pl: "0xHH [0xUUUU[+0xUUUU...]]" per byte.
std::vector<Mapping> FromDump(const std::string& path) {
  std::ifstream f(path);
  if (!f) Fail("cannot read " + path);
  std::vector<Mapping> out(256);
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string byte;
    std::string units;
    ls >> byte >> units;
    const unsigned long b = std::strtoul(byte.c_str(), nullptr, 16);
    if (b > 255) Fail("bad byte in " + path);
    if (units.empty() || units.find('+') != std::string::npos) continue;
    const unsigned long u = std::strtoul(units.c_str(), nullptr, 16);
    if (u > 0xFFFF || u == 0xFFFD) continue;
    out[b] = static_cast<std::uint16_t>(u);
  }
  return out;
}

bool Covered(Coverage c, int b) {
  switch (c) {
    case Coverage::Iso: return b >= 0x20 && b != 0x7F && !(b >= 0x80 && b <= 0x9F);
    case Coverage::Symbol: return b >= 0x20 && b != 0x7F && !(b >= 0x80 && b <= 0xA0) && b != 0xFF;
    case Coverage::Dingbats: return b >= 0x20 && b != 0x7F && !(b >= 0x8E && b <= 0xA0) && b != 0xF0 && b != 0xFF;
    case Coverage::CodePage: return true;
    case Coverage::Koi8: return b >= 0x20 && b != 0x7F;
    case Coverage::MacRoman: return b != 0x7F;
    case Coverage::Latin1: return b != 0x7F && !(b >= 0x80 && b <= 0x9F);
  }
  return false;
}

struct Cell {
  std::uint16_t format;
  std::uint16_t first;
  std::uint16_t last;
  std::uint16_t dest;
};

// Cells over sorted (code, result) pairs: runs of consecutive codes become
// shifted ranges where the results run on too (at least kLinear long), the
// pieces between them indexed ranges, and a lone code a single-code cell.
constexpr size_t kLinear = 4;

void BuildCells(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& pairs, std::vector<Cell>* cells,
                std::vector<std::uint16_t>* mapping) {
  size_t i = 0;
  while (i < pairs.size()) {
    size_t runEnd = i + 1;  // end of the run of consecutive codes
    while (runEnd < pairs.size() && pairs[runEnd].first == pairs[runEnd - 1].first + 1) ++runEnd;
    size_t pending = i;  // start of codes not yet in a cell
    auto flush = [&](size_t end) {
      if (end == pending) return;
      if (end - pending == 1) {
        cells->push_back({2, pairs[pending].first, pairs[pending].first, pairs[pending].second});
      } else {
        cells->push_back(
            {1, pairs[pending].first, pairs[end - 1].first, static_cast<std::uint16_t>(mapping->size())});
        for (size_t k = pending; k < end; ++k) mapping->push_back(pairs[k].second);
      }
      pending = end;
    };
    size_t j = i;
    while (j < runEnd) {
      size_t lin = j + 1;
      while (lin < runEnd && pairs[lin].second == pairs[lin - 1].second + 1) ++lin;
      if (lin - j >= kLinear) {
        flush(j);
        cells->push_back({0, pairs[j].first, pairs[lin - 1].first, pairs[j].second});
        pending = lin;
      }
      j = lin;
    }
    flush(runEnd);
    i = runEnd;
  }
  if (mapping->size() > 0xFFFF || cells->size() > 0x3FFF) Fail("table too large");
}

std::vector<std::uint16_t> TableWords(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& pairs) {
  std::vector<Cell> cells;
  std::vector<std::uint16_t> mapping;
  BuildCells(pairs, &cells, &mapping);
  const size_t n = cells.size();
  const size_t formatWords = (n + 3) / 4;
  std::vector<std::uint16_t> w;
  w.push_back(static_cast<std::uint16_t>(n));
  w.push_back(4);
  w.push_back(static_cast<std::uint16_t>(4 + formatWords));
  w.push_back(static_cast<std::uint16_t>(4 + formatWords + 3 * n));
  for (size_t k = 0; k < formatWords; ++k) {
    std::uint16_t word = 0;
    for (size_t q = 0; q < 4 && 4 * k + q < n; ++q)
      word = static_cast<std::uint16_t>(word | (cells[4 * k + q].format << (4 * q)));
    w.push_back(word);
  }
  for (const Cell& c : cells) {
    w.push_back(c.first);
    w.push_back(c.format == 2 ? c.first : c.last);
    w.push_back(c.dest);
  }
  w.insert(w.end(), mapping.begin(), mapping.end());
  if (w.size() > 0xFFFF) Fail("table too large");
  return w;
}

void EmitWords(const std::string& name, const std::vector<std::uint16_t>& w) {
  std::printf("const uTable %s[%zu] = {", name.c_str(), w.size());
  for (size_t k = 0; k < w.size(); ++k) {
    if (k % 10 == 0) std::printf("\n   ");
    std::printf(" 0x%04X,", w[k]);
  }
  std::printf("\n};\n\n");
}

}  // namespace

const Charset kBuiltin[] = {
    {"x-mac-roman", 6, "perl:MacRoman", Coverage::MacRoman, "MacRoman"},
    {"ISO_8859-1:1987", 2, "latin1", Coverage::Latin1, "Latin1"},
};

int Builtin(const std::string& dumpDir) {
  std::printf("// Mapping tables built into the conversion library.\n"
              "// Generated by nls/srccnv/gen/sbgen.cpp (scripts/gen-sbtables.sh); do not edit.\n"
              "// Sources: Mac OS Roman: Perl Encode (gen/MacRoman.txt), 0xDB as U+00A4;\n"
              "// ISO 8859-1: the identity.\n"
              "#include \"builtintables.h\"\n\n"
              "namespace {\n\n");
  for (const Charset& cs : kBuiltin) {
    std::vector<Mapping> map(256);
    if (cs.coverage == Coverage::MacRoman) {
      map = FromDump(dumpDir + "/MacRoman.txt");
      map[0xDB] = 0x00A4;
      for (int b = 0; b < 0x7F; ++b)
        if (!map[b] || *map[b] != b) Fail("MacRoman: byte below 0x7F not itself");
    } else {
      for (int b = 0; b < 256; ++b) map[b] = static_cast<std::uint16_t>(b);
    }
    std::vector<std::pair<std::uint16_t, std::uint16_t>> to;
    std::map<std::uint16_t, std::uint16_t> from;
    for (int b = 0; b < 256; ++b) {
      if (!map[b] || !Covered(cs.coverage, b)) continue;
      to.emplace_back(static_cast<std::uint16_t>(b), *map[b]);
      if (!from.emplace(*map[b], static_cast<std::uint16_t>(b)).second) Fail("duplicate unit");
    }
    std::printf("// %s: %zu bytes mapped\n", cs.name, to.size());
    EmitWords(std::string("kTo") + cs.cname, TableWords(to));
    std::vector<std::pair<std::uint16_t, std::uint16_t>> inv(from.begin(), from.end());
    EmitWords(std::string("kFrom") + cs.cname, TableWords(inv));
  }
  std::printf("}  // namespace\n\n");
  for (const char* dir : {"To", "From"}) {
    std::printf("const UnicodeTableList gBuiltinUnicode%sTableList[%zu] = {\n", dir, std::size(kBuiltin) + 1);
    for (const Charset& cs : kBuiltin) std::printf("    {%u, k%s%s},\n", cs.id, dir, cs.cname);
    std::printf("    {0, nullptr},\n};\n\n");
  }
  for (const Charset& cs : kBuiltin)
    std::printf("const UnicodeTableSet gBuiltinTableSet%s = {%u, {{%u, 0x00, 0xFF}}};\n", cs.cname, cs.id, cs.id);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--builtin") return Builtin(argv[2]);
  if (argc != 2) Fail("usage: sbgen [--builtin] DUMPDIR");
  const std::string dumpDir = argv[1];

  std::printf("// Mapping tables of the single-byte converter set.\n"
              "// Generated by nls/srccnv/gen/sbgen.cpp (scripts/gen-sbtables.sh); do not edit.\n"
              "// Sources: glibc iconv(3); Mac OS Symbol and Dingbats: Perl Encode (gen/*.txt).\n"
              "#include \"sbtables.h\"\n\n"
              "namespace {\n\n");

  for (const Charset& cs : kCharsets) {
    const std::string src = cs.source;
    std::vector<Mapping> map = src.rfind("perl:", 0) == 0 ? FromDump(dumpDir + "/" + src.substr(5) + ".txt")
                                                          : FromIconv(cs.source);
    std::vector<std::pair<std::uint16_t, std::uint16_t>> to;
    std::map<std::uint16_t, std::uint16_t> from;  // unit -> first byte giving it
    for (int b = 0; b < 256; ++b) {
      if (cs.coverage == Coverage::CodePage && b < 0x80) {
        if (!map[b] || *map[b] != b) Fail(std::string(cs.name) + ": byte below 0x80 not itself");
      }
      if (!map[b] || !Covered(cs.coverage, b)) continue;
      to.emplace_back(static_cast<std::uint16_t>(b), *map[b]);
      if (!from.emplace(*map[b], static_cast<std::uint16_t>(b)).second)
        std::fprintf(stderr, "sbgen: %s: U+%04X also from 0x%02X; the first byte is kept\n", cs.name, *map[b], b);
    }
    std::printf("// %s (%s): %zu bytes mapped\n", cs.name, cs.source, to.size());
    EmitWords(std::string("kTo") + cs.cname, TableWords(to));
    std::vector<std::pair<std::uint16_t, std::uint16_t>> inv(from.begin(), from.end());
    EmitWords(std::string("kFrom") + cs.cname, TableWords(inv));
  }
  std::printf("}  // namespace\n\n");

  for (const char* dir : {"To", "From"}) {
    std::printf("const UnicodeTableList gSBUnicode%sTableList[%zu] = {\n", dir, std::size(kCharsets) + 1);
    for (const Charset& cs : kCharsets) std::printf("    {%u, k%s%s},\n", cs.id, dir, cs.cname);
    std::printf("    {0, nullptr},\n};\n\n");
  }
  for (const Charset& cs : kCharsets)
    std::printf("const UnicodeTableSet gSBTableSet%s = {%u, {{%u, 0x00, 0xFF}}};\n", cs.cname, cs.id, cs.id);
  return 0;
}
