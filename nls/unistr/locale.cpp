// Locales: names, the default locale and the list of available locales.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <unicode/uloc.h>

#include "bridge.h"
#include "localerules.h"
#include "tqobject.h"

namespace {

// Names that ICU knows under another name.
const struct {
  const char* name;
  const char* icu;
} kIcuNames[] = {
    {"zh_CN", "zh_Hans_CN"}, {"zh_TW", "zh_Hant_TW"}, {"zh_HK", "zh_Hant_HK"}, {"iw_IL", "he_IL"}, {"iw", "he"},
    {"no_NO", "nb_NO"},      {"sr_RS", "sr_Cyrl_RS"},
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
// The list is chosen so that the NLS module's binary prefix search lands on
// every name itself (de_DE, not de_DE_EURO) and on each language's main
// name (en on en_US, fr on fr_FR, ...); the tests check both.  When a name
// is added or removed, check them again: the search depends on positions.
static const char* const kAvailable[] = {
    "ar_AE", "ar_BH",      "ar_DJ",      "ar_DZ",      "ar_EG",      "ar_EH",      "ar_ER",      "ar_KM",
    "ar_LB", "ar_MR",      "ar_PS",      "ar_SA",      "ar_SD",      "ar_SO",      "ar_SY",      "ar_TN",
    "ar_YE", "be_BY",      "bg_BG",      "ca_AD",      "ca_ES",      "ca_ES_EURO", "ca_FR",      "ca_IT",
    "cs_CZ", "da_DK",      "da_GL",      "de_AT",      "de_AT_EURO", "de_CH",      "de_DE",      "de_DE_EURO",
    "de_IT", "de_LU",      "de_LU_EURO", "el_CY",      "el_GR",      "el_GR_EURO", "en_AG",      "en_AI",
    "en_AU", "en_BE",      "en_BI",      "en_CA",      "en_CC",      "en_CK",      "en_CM",      "en_CX",
    "en_CY", "en_DE",      "en_ER",      "en_FI",      "en_FJ",      "en_GB",      "en_GD",      "en_GI",
    "en_GM", "en_GY",      "en_HK",      "en_IE",      "en_IE_EURO", "en_IL",      "en_IM",      "en_IN",
    "en_IO", "en_JE",      "en_KE",      "en_KI",      "en_KN",      "en_KY",      "en_LC",      "en_LR",
    "en_LS", "en_MG",      "en_MH",      "en_MO",      "en_MP",      "en_MS",      "en_MT",      "en_MV",
    "en_MY", "en_NF",      "en_NU",      "en_NZ",      "en_PG",      "en_PH",      "en_PK",      "en_PN",
    "en_PW", "en_SD",      "en_SI",      "en_SL",      "en_SZ",      "en_TK",      "en_TO",      "en_TT",
    "en_TV", "en_TZ",      "en_UG",      "en_UM",      "en_US",      "en_VC",      "en_VI",      "en_ZA",
    "en_ZW", "es_AR",      "es_CL",      "es_CO",      "es_CR",      "es_CU",      "es_EA",      "es_EC",
    "es_ES", "es_ES_EURO", "es_GQ",      "es_HN",      "es_MX",      "es_NI",      "es_PA",      "es_PE",
    "es_PH", "es_PR",      "es_PY",      "es_US",      "es_UY",      "et_EE",      "fi_FI",      "fi_FI_EURO",
    "fr_BE", "fr_BE_EURO", "fr_BI",      "fr_BJ",      "fr_CA",      "fr_CG",      "fr_CH",      "fr_CI",
    "fr_DJ", "fr_DZ",      "fr_FR",      "fr_FR_EURO", "fr_GN",      "fr_LU",      "fr_LU_EURO", "fr_MC",
    "fr_MG", "fr_ML",      "fr_PF",      "fr_PM",      "fr_SC",      "fr_TN",      "fr_WF",      "he_IL",
    "hi_IN", "hr_BA",      "hr_HR",      "hu_HU",      "id_ID",      "is_IS",      "it_IT",      "it_IT_EURO",
    "iw_IL", "ja_JP",      "ko_KR",      "lt_LT",      "lv_LV",      "mk_MK",      "ms_BN",      "ms_ID",
    "ms_MY", "ms_SG",      "nl_BE",      "nl_BE_EURO", "nl_NL",      "nl_NL_EURO", "nl_SR",      "nl_SX",
    "no_NO", "pl_PL",      "pt_BR",      "pt_GQ",      "pt_GW",      "pt_MZ",      "pt_PT",      "pt_PT_EURO",
    "pt_TL", "ro_MD",      "ro_RO",      "ru_KG",      "ru_KZ",      "ru_RU",      "sk_SK",      "sl_SI",
    "sq_AL", "sr_RS",      "sv_AX",      "sv_SE",      "th_TH",      "tr_CY",      "tr_TR",      "uk_UA",
    "zh_CN", "zh_TW",
};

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
      unistr_detail::defaultLocaleName(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"))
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
  return TQGuardAlloc(-1002, [&] {
    *out = new Locale(name.c_str());
    return 1;
  });
}

int32_t NLS_DeleteLocale(Locale* locale) {
  if (locale == nullptr) return -1009;
  delete locale;
  return 1;
}

int32_t NLS_GetLikelyLocaleName(const char* name, char* out, int32_t size) {
  if (out == nullptr || size <= 0) return -1009;
  out[0] = '\0';
  if (name == nullptr) return -1009;
  const std::size_t len = std::strlen(name);
  if (len == 0 || len > 63) return -1009;
  for (std::size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c) && c != '-' && c != '_') return -1009;
  }
  char full[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode err = U_ZERO_ERROR;
  uloc_addLikelySubtags(name, full, static_cast<int32_t>(sizeof full), &err);
  if (U_FAILURE(err) || err == U_STRING_NOT_TERMINATED_WARNING) return -1;
  char language[ULOC_LANG_CAPACITY] = {};
  char country[ULOC_COUNTRY_CAPACITY] = {};
  char variant[ULOC_FULLNAME_CAPACITY] = {};
  uloc_getLanguage(full, language, static_cast<int32_t>(sizeof language), &err);
  uloc_getCountry(full, country, static_cast<int32_t>(sizeof country), &err);
  uloc_getVariant(full, variant, static_cast<int32_t>(sizeof variant), &err);
  if (U_FAILURE(err) || language[0] == '\0') return -1;
  std::string result = language;
  if (country[0] != '\0' || variant[0] != '\0') result += std::string("_") + country;
  if (variant[0] != '\0') result += std::string("_") + variant;
  if (result.size() + 1 > static_cast<std::size_t>(size)) return -1;
  std::memcpy(out, result.c_str(), result.size() + 1);
  return 1;
}
