// Generates the mapping tables of the double-byte converter sets.
//
//   dbgen cjk > cck/cjktables.cpp
//   dbgen jp  > japanese/jptables.cpp
//
// Every table comes from glibc's iconv(3): each code of the charset's code
// space is decoded on its own, and a code that gives exactly one character
// of the Basic Multilingual Plane is mapped.  Bytes 0x00-0x7F always map to
// themselves (glibc's SHIFT_JIS gives U+00A5 and U+203E for 0x5C and 0x7E);
// Shift_JIS 0x815F is U+FF3C.
//
// A table is written in the row format of the double-byte converters
// (encconv.h): to UCS-2, a row table of 256 signed entries by first byte
// (below 1: no row, the byte is looked up alone in row 0) and the mapping
// rows; from UCS-2, a row table of 256 entries by high byte of the unit
// (0xFFFF: no row) and rows of codes, 0x3F for a unit without a code.
// Identical rows are written once.  The from-UCS-2 table is the inverse of
// the to-UCS-2 table; where several codes give the same character, the one
// that iconv writes for it is kept, else the lowest.
//
// Plane tables (EUC-JP's JIS X 0212, EUC-TW's planes 2 and 3) are indexed by
// the two bytes after their prefix; their row 0 maps nothing.
#include <iconv.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct Table {
  const char* cname;     // C identifier part
  const char* comment;   // what it holds
  const char* source;    // iconv name
  const char* prefix;    // bytes before the two-byte code ("" for none)
  bool singles;          // row 0 maps the single bytes 0x00-0x7F (and what iconv gives above)
  int leadMin, leadMax;  // lead bytes of two-byte codes
  int trailMin, trailMax;
  int skipMin = 1, skipMax = 0;  // bytes in the lead range that lead nothing
};

const Table kCJK[] = {
    {"GB2312", "GB 2312 in its EUC-CN form", "EUC-CN", "", true, 0xA1, 0xFE, 0xA1, 0xFE},
    {"GBK", "GBK", "GBK", "", true, 0x81, 0xFE, 0x40, 0xFE},
    {"BIG5", "Big5", "BIG5", "", true, 0xA1, 0xF9, 0x40, 0xFE},
    {"EUCKR", "KS C 5601 in its EUC-KR form", "EUC-KR", "", true, 0xA1, 0xFE, 0xA1, 0xFE},
    {"CP949", "code page 949 (Unified Hangul Code)", "CP949", "", true, 0x81, 0xFE, 0x41, 0xFE},
    {"CNS1", "CNS 11643 plane 1 (EUC-TW two-byte codes)", "EUC-TW", "", true, 0xA1, 0xFE, 0xA1, 0xFE},
    {"CNS2", "CNS 11643 plane 2 (EUC-TW 0x8E 0xA2 codes)", "EUC-TW", "\x8E\xA2", false, 0xA1, 0xFE, 0xA1, 0xFE},
    {"CNS3", "CNS 11643 plane 3 (EUC-TW 0x8E 0xA3 codes)", "EUC-TW", "\x8E\xA3", false, 0xA1, 0xFE, 0xA1, 0xFE},
};

const Table kJP[] = {
    {"SJIS", "Shift_JIS", "SHIFT_JIS", "", true, 0x81, 0xFC, 0x40, 0xFC, 0xA0, 0xDF},
    {"JIS0208", "EUC-JP: JIS X 0208 with half-width katakana (0x8E)", "EUC-JP", "", true, 0x8E, 0xFE, 0xA1, 0xFE,
     0x8F, 0xA0},
    {"JIS0212", "EUC-JP: JIS X 0212 (0x8F codes)", "EUC-JP", "\x8F", false, 0xA1, 0xFE, 0xA1, 0xFE},
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "dbgen: %s\n", what.c_str());
  std::exit(1);
}

// One sequence through iconv, flushed: its character when it gives exactly
// one BMP character and consumes every byte.
int Decode(iconv_t cd, const std::string& bytes) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char in[8];
  std::memcpy(in, bytes.data(), bytes.size());
  char out[16];
  char* ip = in;
  size_t il = bytes.size();
  char* op = out;
  size_t ol = sizeof out;
  if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return -1;
  if (iconv(cd, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) return -1;
  if (op - out != 2) return -1;
  const int u = static_cast<unsigned char>(out[0]) << 8 | static_cast<unsigned char>(out[1]);
  if (u == 0xFFFD || (u >= 0xD800 && u <= 0xDFFF)) return -1;
  return u;
}

// The bytes iconv writes for a character, or "".
std::string Encode(iconv_t cd, int u) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char in[2] = {static_cast<char>(u >> 8), static_cast<char>(u & 0xFF)};
  char out[16];
  char* ip = in;
  size_t il = 2;
  char* op = out;
  size_t ol = sizeof out;
  if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) return "";
  if (iconv(cd, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) return "";
  return std::string(out, static_cast<size_t>(op - out));
}

struct Rows {
  std::vector<std::vector<std::uint16_t>> rows;
  std::map<std::vector<std::uint16_t>, int> index;
  int Add(const std::vector<std::uint16_t>& row) {
    auto it = index.find(row);
    if (it != index.end()) return it->second;
    rows.push_back(row);
    index[row] = static_cast<int>(rows.size() - 1);
    return static_cast<int>(rows.size() - 1);
  }
};

void PrintArray(const char* type, const std::string& name, const std::vector<std::uint16_t>& v, bool isSigned) {
  std::printf("const %s %s[%zu] = {\n", type, name.c_str(), v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (i % 12 == 0) std::printf("   ");
    if (isSigned)
      std::printf(" %d,", static_cast<std::int16_t>(v[i]));
    else
      std::printf(" 0x%04X,", v[i]);
    if (i % 12 == 11 || i + 1 == v.size()) std::printf("\n");
  }
  std::printf("};\n\n");
}

void Generate(const Table& t) {
  iconv_t dec = iconv_open("UCS-2BE", t.source);
  iconv_t enc = iconv_open(t.source, "UCS-2BE");
  if (dec == reinterpret_cast<iconv_t>(-1) || enc == reinterpret_cast<iconv_t>(-1))
    Fail(std::string("iconv cannot open ") + t.source);
  const std::string prefix = t.prefix;
  const bool sjis = std::strcmp(t.cname, "SJIS") == 0;

  // code -> character
  std::map<int, int> to;
  std::vector<std::uint16_t> singles(256, 0xFFFD);
  if (t.singles) {
    for (int b = 0; b < 0x80; ++b) singles[b] = static_cast<std::uint16_t>(b);
    for (int b = 0x80; b < 0x100; ++b) {
      if (b >= t.leadMin && b <= t.leadMax && !(b >= t.skipMin && b <= t.skipMax)) continue;
      const int u = Decode(dec, std::string(1, static_cast<char>(b)));
      if (u >= 0) {
        singles[b] = static_cast<std::uint16_t>(u);
        to[b] = u;
      }
    }
    for (int b = 0; b < 0x80; ++b) to[b] = b;
  }
  std::vector<bool> lead(256, false);
  for (int l = t.leadMin; l <= t.leadMax; ++l) {
    if (l >= t.skipMin && l <= t.skipMax) continue;
    lead[l] = true;
    for (int r = t.trailMin; r <= t.trailMax; ++r) {
      std::string s = prefix;
      s += static_cast<char>(l);
      s += static_cast<char>(r);
      const int u = Decode(dec, s);
      if (u < 0) continue;
      to[l << 8 | r] = u;
    }
  }
  if (sjis) to[0x815F] = 0xFF3C;

  // To UCS-2.
  Rows toRows;
  toRows.Add(singles);
  std::vector<std::uint16_t> toRow(256, 0);
  for (int l = 0; l < 256; ++l) {
    if (!lead[l]) continue;
    std::vector<std::uint16_t> row(256, 0xFFFD);
    for (int r = 0; r < 256; ++r) {
      auto it = to.find(l << 8 | r);
      if (it != to.end()) row[r] = static_cast<std::uint16_t>(it->second);
    }
    // Row 0 is the single bytes: a lead row never shares it.
    int idx = toRows.Add(row);
    if (idx == 0) {
      toRows.rows.push_back(row);
      idx = static_cast<int>(toRows.rows.size() - 1);
    }
    toRow[l] = static_cast<std::uint16_t>(idx);
  }

  // From UCS-2: the inverse.
  std::map<int, int> from;
  for (const auto& [code, u] : to) {
    auto it = from.find(u);
    if (it == from.end()) {
      from[u] = code;
      continue;
    }
    const std::string e = Encode(enc, u);
    std::string mine = prefix;
    if (code >= 0x100) mine += static_cast<char>(code >> 8);
    mine += static_cast<char>(code & 0xFF);
    if (e == mine) it->second = code;
  }
  Rows fromRows;
  std::vector<std::uint16_t> fromRow(256, 0xFFFF);
  for (int h = 0; h < 256; ++h) {
    std::vector<std::uint16_t> row(256, 0x3F);
    bool any = false;
    for (int l = 0; l < 256; ++l) {
      auto it = from.find(h << 8 | l);
      if (it != from.end()) {
        row[l] = static_cast<std::uint16_t>(it->second);
        any = true;
      }
    }
    if (any) fromRow[h] = static_cast<std::uint16_t>(fromRows.Add(row));
  }
  iconv_close(dec);
  iconv_close(enc);

  std::printf("// %s: %zu codes mapped (iconv %s)\n", t.comment, to.size(), t.source);
  PrintArray("std::int16_t", std::string("k") + t.cname + "ToRow", toRow, true);
  std::vector<std::uint16_t> flat;
  for (const auto& r : toRows.rows) flat.insert(flat.end(), r.begin(), r.end());
  PrintArray("std::uint16_t", std::string("k") + t.cname + "ToMap", flat, false);
  PrintArray("std::uint16_t", std::string("k") + t.cname + "FromRow", fromRow, false);
  flat.clear();
  for (const auto& r : fromRows.rows) flat.insert(flat.end(), r.begin(), r.end());
  PrintArray("std::uint16_t", std::string("k") + t.cname + "FromMap", flat, false);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "cjk") != 0 && std::strcmp(argv[1], "jp") != 0))
    Fail("usage: dbgen cjk|jp");
  const bool cjk = std::strcmp(argv[1], "cjk") == 0;
  const char* header = cjk ? "cjktables.h" : "jptables.h";
  std::printf("// Mapping tables of the %s converter set.\n"
              "// Generated by nls/srccnv/gen/dbgen.cpp (scripts/gen-dbtables.sh); do not edit.\n"
              "// Source: glibc iconv(3).\n"
              "#include \"%s\"\n\n"
              "namespace {\n\n",
              cjk ? "Chinese and Korean" : "Japanese", header);
  std::vector<const Table*> tables;
  if (cjk)
    for (const Table& t : kCJK) tables.push_back(&t);
  else
    for (const Table& t : kJP) tables.push_back(&t);
  for (const Table* t : tables) Generate(*t);
  std::printf("}  // namespace\n\n");
  for (const Table* t : tables)
    std::printf("const DBTables g%sTables = {k%sToRow, k%sToMap, k%sFromRow, k%sFromMap};\n", t->cname, t->cname,
                t->cname, t->cname, t->cname);
  return 0;
}
