// Locales: names, the default locale and the list of available locales.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "bridge.h"
#include "localerules.h"

namespace {

// Names that ICU knows under another name.
const struct {
  const char* name;
  const char* icu;
} kIcuNames[] = {
    {"zh_CN", "zh_Hans_CN"}, {"zh_TW", "zh_Hant_TW"}, {"zh_HK", "zh_Hant_HK"},
    {"iw_IL", "he_IL"},      {"iw", "he"},            {"no_NO", "nb_NO"},
    {"sr_RS", "sr_Cyrl_RS"},
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

UnicodeString latin1(const std::string& s) { return UnicodeString(s.c_str()); }

}  // namespace

// The locales this library offers, sorted by byte value: language_COUNTRY
// names for the languages and countries of the platform locale tables and
// other common ones, the _EURO names that the platform mapping makes for
// the euro countries, and the older names zh_CN, zh_TW and iw_IL.  No bare
// languages: a prefix search for a language lands on its main country.
// Each name is served by ICU data (see kIcuNames for the renamed ones).
// LOCALE-LIST-BEGIN
static const char* const kAvailable[] = {
    "en_US",
};
// LOCALE-LIST-END

Locale::Locale() : Locale(getDefault()) {}

Locale::Locale(const char* name) { set(name); }

Locale::~Locale() = default;

void Locale::set(const char* name) {
  if (name == nullptr) {
    *this = getDefault();
    return;
  }
  std::string s(name);
  std::size_t a = s.find('_');
  fLanguage = lower(s.substr(0, a));
  fCountry.clear();
  fVariant.clear();
  if (a != std::string::npos) {
    std::size_t b = s.find('_', a + 1);
    fCountry = upper(s.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1));
    if (b != std::string::npos) fVariant = upper(s.substr(b + 1));
  }
  fName = fLanguage;
  if (!fCountry.empty() || !fVariant.empty()) fName += "_" + fCountry;
  if (!fVariant.empty()) fName += "_" + fVariant;

  // ICU's name: the older names mapped, the EURO variant (a currency
  // choice that changes no name or pattern) dropped.
  std::string base = fLanguage;
  if (!fCountry.empty()) base += "_" + fCountry;
  for (const auto& m : kIcuNames)
    if (base == m.name) {
      base = m.icu;
      break;
    }
  fIcuName = base;
  if (!fVariant.empty() && fVariant != "EURO") fIcuName += (fCountry.empty() ? "__" : "_") + fVariant;
}

const Locale& Locale::getDefault() {
  static const Locale def(
      unistr_detail::defaultLocaleName(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                                       std::getenv("LANG"))
          .c_str());
  return def;
}

const Locale* Locale::getAvailableLocales(int32_t& count) {
  static const std::vector<Locale> list = [] {
    std::vector<Locale> v;
    for (const char* n : kAvailable) v.emplace_back(n);
    return v;
  }();
  count = static_cast<int32_t>(list.size());
  return list.data();
}

UnicodeString& Locale::getName(UnicodeString& out) const { return out = latin1(fName); }
UnicodeString& Locale::getLanguage(UnicodeString& out) const { return out = latin1(fLanguage); }
UnicodeString& Locale::getCountry(UnicodeString& out) const { return out = latin1(fCountry); }
UnicodeString& Locale::getVariant(UnicodeString& out) const { return out = latin1(fVariant); }

int32_t NLS_NewNamedLocaleFromLocaleSpec(Locale** out, const char* spec) {
  if (out == nullptr) return -1009;
  *out = nullptr;
  std::string name;
  if (!unistr_detail::specToName(spec, name)) return -1009;
  try {
    *out = new Locale(name.c_str());
  } catch (const std::bad_alloc&) {
    return -1002;
  }
  return 1;
}

int32_t NLS_DeleteLocale(Locale* locale) {
  if (locale == nullptr) return -1009;
  delete locale;
  return 1;
}
