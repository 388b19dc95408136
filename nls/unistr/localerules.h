// Inside libunistr only (and its tests): how locale names are formed from
// the environment and from language tags.
#pragma once

#include <cctype>
#include <cstring>
#include <string>

namespace unistr_detail {

// The default locale's name from the values of LC_ALL, LC_MESSAGES and LANG
// (each may be null): the first set and non-empty one, up to its '.' or
// '@'.  "C", "POSIX" or nothing give "en_US".
inline std::string defaultLocaleName(const char* lcAll, const char* lcMessages, const char* lang) {
  const char* chosen = nullptr;
  for (const char* v : {lcAll, lcMessages, lang})
    if (v != nullptr && *v != '\0') {
      chosen = v;
      break;
    }
  if (chosen == nullptr) return "en_US";
  std::string name(chosen, std::strcspn(chosen, ".@"));
  if (name.empty() || name == "C" || name == "POSIX") return "en_US";
  return name;
}

// A locale name from a language tag or locale name: parts separated by '-'
// or '_'; the first (the language) in lower case, the others in upper case.
// False for an empty spec, an empty part, a character other than letters,
// digits, '-' and '_', or more than 63 characters.
inline bool specToName(const char* spec, std::string& name) {
  name.clear();
  if (spec == nullptr || *spec == '\0') return false;
  std::size_t n = std::strlen(spec);
  if (n > 63) return false;
  bool first = true, partEmpty = true;
  for (std::size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(spec[i]);
    if (c == '-' || c == '_') {
      if (partEmpty) return false;
      name.push_back('_');
      first = false;
      partEmpty = true;
    } else if (std::isalnum(c) && c < 0x80) {
      name.push_back(static_cast<char>(first ? std::tolower(c) : std::toupper(c)));
      partEmpty = false;
    } else {
      return false;
    }
  }
  return !partEmpty;
}

}  // namespace unistr_detail
