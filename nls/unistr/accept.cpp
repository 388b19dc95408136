// HTTP Accept-Language and Accept-Charset values.
//
// An entry is a name with optional parameters: name[;q=weight][;other].
// Entry names later become parts of file names (resource bundles) and
// converter names, so a name that breaks the rules is dropped, never cut.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

#include "nlsformat.h"

namespace {

// Turns a comma-separated HTTP preference header into fixed-width, NUL-terminated slots ordered by
// falling weight. Both exported functions give split their slot width, longest name and permitted
// characters; split cuts the header into entries, has parseWeight read q values, sorts, and then
// copies at most kMaxEntries names. Names stay views into the caller's header until that copy, so
// the output is not touched before the whole header has been parsed.
constexpr int kMaxEntries = 16;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A quality value in thousandths: "0", "0.x" to "0.xxx", "1", "1." to "1.000".
bool parseWeight(std::string_view v, int& weight) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return false;
  int whole = v[0] - '0';
  int frac = 0, digits = 0;
  if (v.size() > 1) {
    if (v[1] != '.') return false;
    for (std::size_t i = 2; i < v.size(); ++i) {
      if (!isDigit(v[i]) || ++digits > 3) return false;
      // Missing digits are made up to three by the loop below: "0.5" leaves frac at 5 after one
      // digit, which then grows to 50 and 500, so the weight is 500.
      frac = frac * 10 + (v[i] - '0');
    }
  }
  while (digits++ < 3) frac *= 10;
  if (whole == 1 && frac != 0) return false;
  weight = whole * 1000 + frac;
  return true;
}

struct Entry {
  std::string_view name;
  int weight;
};

template <typename ValidName>
int32_t split(const char* header, char* out, std::size_t width, std::size_t maxName, ValidName valid) {
  if (header == nullptr || out == nullptr) return 0;
  std::vector<Entry> entries;
  std::string_view rest(header);
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);

    std::size_t semi = item.find(';');
    std::string_view name = trim(item.substr(0, semi));
    if (name.empty() || name == "*") continue;
    bool ok = name.size() <= maxName && std::all_of(name.begin(), name.end(), valid);
    int weight = 1000;
    // Parameters other than q are passed over. A q without "=" or with a malformed weight drops
    // the entry, and a later valid q replaces an earlier one.
    while (ok && semi != std::string_view::npos) {
      item = item.substr(semi + 1);
      semi = item.find(';');
      std::string_view param = trim(item.substr(0, semi));
      std::size_t eq = param.find('=');
      std::string_view key = trim(param.substr(0, eq));
      if (key.size() == 1 && (key[0] == 'q' || key[0] == 'Q')) {
        ok = eq != std::string_view::npos && parseWeight(trim(param.substr(eq + 1)), weight);
      }
    }
    if (!ok || weight == 0) continue;
    entries.push_back({name, weight});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.weight > b.weight; });
  int32_t n = 0;
  for (const Entry& e : entries) {
    // The limit applies after sorting, so the entries left out are the lowest ranked ones, not
    // simply the last written.
    if (n == kMaxEntries) break;
    char* slot = out + static_cast<std::size_t>(n) * width;
    // Both callers pass a maxName of width - 1, so the terminator fits: 17 characters and the NUL
    // fill an 18-byte slot.
    std::memcpy(slot, e.name.data(), e.name.size());
    slot[e.name.size()] = '\0';
    ++n;
  }
  return n;
}

}  // namespace

int32_t NLS_AcceptLangList(const char* header, char entries[][18]) {
  return split(header, entries ? entries[0] : nullptr, 18, 17,
               [](char c) { return isAsciiAlnum(c) || c == '-' || c == '_'; });
}

int32_t NLS_AcceptCharsetList(const char* header, char entries[][128]) {
  // strchr would also match a NUL, but a name cut from a NUL-terminated header cannot contain one.
  return split(header, entries ? entries[0] : nullptr, 128, 127,
               [](char c) { return isAsciiAlnum(c) || std::strchr("-_.:+()", c) != nullptr; });
}
