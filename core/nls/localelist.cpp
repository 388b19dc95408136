/*
 * Keeps a sorted list of locale names and picks the listed name that best serves a wanted one.
 * Assign filters and sorts the names, and the searches then run by bisection, so sorting and
 * searching must go on using the same Compare. BestMatch wraps Find for callers with a plain
 * character buffer. The class has no lock, so Assign must not run alongside a search.
 */
#include "localelist.h"

#include <algorithm>
#include <cstring>

#include "tqstatus.h"
#include "nls/unistr/unistr.h"

namespace {

inline unsigned char Fold(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// Whether `name` starts with `prefix`, ignoring case as Compare does.
bool HasPrefix(const std::string& name, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  if (name.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (Fold(static_cast<unsigned char>(name[i])) != Fold(static_cast<unsigned char>(prefix[i]))) return false;
  }
  return true;
}

}  // namespace

int TQAvailableLocales::Compare(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (;; ++x, ++y) {
    const unsigned char cx = Fold(*x);
    const unsigned char cy = Fold(*y);
    // The terminating 0 is smaller than any other byte, so "en" sorts before "en_US".
    if (cx != cy) return cx < cy ? -1 : 1;
    if (cx == 0) return 0;
  }
}

void TQAvailableLocales::Assign(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  kept.reserve(std::min(names.size(), kMaxNames));
  for (const std::string& n : names) {
    if (kept.size() == kMaxNames) break;
    // Compare stops at the first 0, so a name with one inside would pass for its shorter
    // beginning. Skipped names do not use up the limit.
    if (n.empty() || n.size() > kNameMax || n.find('\0') != std::string::npos) continue;
    kept.push_back(n);
  }
  // Names that differ only in case keep their given order, so a search finds the one given first.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const std::string& a, const std::string& b) { return Compare(a.c_str(), b.c_str()) < 0; });
  // The old list stays intact until this move, even if an allocation above throws.
  names_ = std::move(kept);
}

std::size_t TQAvailableLocales::LowerBound(const char* name) const {
  auto it = std::lower_bound(names_.begin(), names_.end(), name, [](const std::string& entry, const char* key) {
    return Compare(entry.c_str(), key) < 0;
  });
  return static_cast<std::size_t>(it - names_.begin());
}

bool TQAvailableLocales::FindEqual(const char* name, std::string* match) const {
  const std::size_t i = LowerBound(name);
  if (i < names_.size() && Compare(names_[i].c_str(), name) == 0) {
    if (match != nullptr) *match = names_[i];
    return true;
  }
  return false;
}

bool TQAvailableLocales::Find(const char* name, bool exact, std::string* match) const {
  if (name == nullptr) return false;
  if (FindEqual(name, match)) return true;
  if (exact) return false;
  char likely[kNameMax + 1];
  if (NLS_GetLikelyLocaleName(name, likely, sizeof likely) == 1 && FindEqual(likely, match)) return true;
  // Names that start with `name` follow one another from its place in the order.
  const std::size_t i = LowerBound(name);
  // One test is enough: with de_DE, en_GB and en_US listed, "e" has its place at index 1 and finds
  // en_GB. If that entry lacked the prefix, no other would have it.
  if (i < names_.size() && HasPrefix(names_[i], name)) {
    if (match != nullptr) *match = names_[i];
    return true;
  }
  return false;
}

TQSTATUS TQAvailableLocales::BestMatch(const char* name, char exact, char* out, TQULONG size) const {
  if (name == nullptr || out == nullptr || size == 0) return TQ_E_INVALIDARG;
  out[0] = '\0';
  std::string found;
  if (!Find(name, exact != 0, &found)) return TQ_E_FAIL;
  // A longer name is cut to fit and the call still succeeds.
  const std::size_t n = std::min<std::size_t>(found.size(), size - 1);
  std::memcpy(out, found.data(), n);
  out[n] = '\0';
  return TQ_S_OK;
}
