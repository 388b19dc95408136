// The mapping from a C library locale name of the process to a locale name
// and a normalized charset name.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nls/srccnv/encobj.h"
#include "tqlocale.h"
#include "tqobject.h"
#include "tqstatus.h"

namespace {

// One table row; both strings are literals, so the pointers Find returns stay valid for the whole
// run.
struct Pair {
  const char* key;
  const char* value;
};

// Compared ignoring case; a language not listed maps to "en_US".
const Pair kLanguages[] = {
    {"C", "en_US"}, {"POSIX", "en_US"}, {"cz", "cs"}, {"su", "fi"}, {"he", "iw"}, {"japanese", "ja"}, {"ar", "ar"},
    {"be", "be"},   {"bg", "bg"},       {"ca", "ca"}, {"da", "da"}, {"de", "de"}, {"el", "el"},       {"en", "en"},
    {"es", "es"},   {"et", "et"},       {"fi", "fi"}, {"fr", "fr"}, {"hr", "hr"}, {"hu", "hu"},       {"is", "is"},
    {"it", "it"},   {"ja", "ja"},       {"ko", "ko"}, {"lt", "lt"}, {"lv", "lv"}, {"mk", "mk"},       {"nl", "nl"},
    {"no", "no"},   {"pl", "pl"},       {"pt", "pt"}, {"ro", "ro"}, {"ru", "ru"}, {"sh", "sh"},       {"sk", "sk"},
    {"sl", "sl"},   {"sq", "sq"},       {"sr", "sr"}, {"sv", "sv"}, {"th", "th"}, {"tr", "tr"},       {"uk", "uk"},
    {"zh", "zh"},
};

// Compared exactly; a country not listed is kept as written.
const Pair kCountries[] = {
    {"UK", "GB"}, {"AT", "AT"}, {"AU", "AU"}, {"AR", "AR"}, {"BE", "BE"}, {"BR", "BR"}, {"BO", "BO"}, {"CA", "CA"},
    {"CH", "CH"}, {"CL", "CL"}, {"CN", "CN"}, {"CO", "CO"}, {"CR", "CR"}, {"EC", "EC"}, {"GT", "GT"}, {"IE", "IE"},
    {"IL", "IL"}, {"JP", "JP"}, {"KR", "KR"}, {"MX", "MX"}, {"NI", "NI"}, {"NZ", "NZ"}, {"PA", "PA"}, {"PE", "PE"},
    {"PY", "PY"}, {"SV", "SV"}, {"TH", "TH"}, {"US", "US"}, {"UY", "UY"}, {"VE", "VE"}, {"TW", "TW"},
};

// Compared ignoring case; a modifier not listed is dropped.
const Pair kModifiers[] = {{"euro", "EURO"}};

// Compared exactly; the value is a Java-style charset name, "8859_1" for a
// codeset not listed.
const Pair kCodesets[] = {
    {"8859-15", "ISO8859_15_FDIS"},
    {"iso8859-15", "ISO8859_15_FDIS"},
    {"ISO8859-15", "ISO8859_15_FDIS"},
    {"ar", "ISO8859_6"},
    {"be", "ISO8859_5"},
    {"bg", "ISO8859_5"},
    {"cz", "ISO8859_2"},
    {"el", "ISO8859_7"},
    {"iw", "ISO8859_8"},
    {"hu", "ISO8859_2"},
    {"ja", "EUC_JP"},
    {"japanese", "EUC_JP"},
    {"PCK", "SJIS"},
    {"ko", "EUC_KR"},
    {"lt", "ISO8859_4"},
    {"lv", "ISO8859_4"},
    {"mk", "ISO8859_5"},
    {"pl", "ISO8859_2"},
    {"ro", "ISO8859_2"},
    {"ru", "ISO8859_5"},
    {"sh", "ISO8859_2"},
    {"sk", "ISO8859_2"},
    {"sl", "ISO8859_2"},
    {"sq", "ISO8859_2"},
    {"sr", "ISO8859_5"},
    {"th", "TIS620"},
    {"tr", "ISO8859_9"},
    {"uk", "ISO8859_5"},
    {"zh", "EUC_CN"},
    {"zh_TW", "EUC_TW"},
    {"BIG5", "Big5"},
    {"GBK", "GBK"},
    {"KOI8", "Koi8"},
    {"UTF-8", "UTF8"},
};

// The last resort when the converter registry yields no name.
constexpr const char* kDefaultCharset = "ISO_8859-1:1987";

// Scans from the top and returns the first match, or null, which leaves the fallback to the
// caller. The table's size is deduced, so rows can be added without keeping a count.
template <size_t N>
const char* Find(const Pair (&table)[N], const std::string& key, bool ignoreCase) {
  for (const Pair& p : table) {
    if (ignoreCase ? strcasecmp(p.key, key.c_str()) == 0 : key == p.key) return p.value;
  }
  return nullptr;
}

// language[_country][.codeset][@modifier]: the language runs to the first
// '_', '.' or '@'; after a '_' the country runs to the next '.' or '@'; a
// '.' starts the codeset and an '@' the modifier, each running to the
// other's mark or the end.
struct NameParts {
  std::string language, country, codeset, modifier;
  // Tells an absent codeset from an empty one: "ja" is looked up by its whole name and gives
  // "EUC_JP", while "ja." is looked up as "" and gives "8859_1".
  bool hasCodeset = false;
  bool hasModifier = false;
};

// "de_AT.UTF-8@euro" splits into "de", "AT", "UTF-8" and "euro". Without any mark the whole name
// is the language and the later steps are skipped.
NameParts Split(const std::string& name) {
  NameParts parts;
  size_t end = name.find_first_of("_.@");
  parts.language = name.substr(0, end);
  size_t pos = end;
  if (pos != std::string::npos && name[pos] == '_') {
    size_t next = name.find_first_of(".@", pos + 1);
    // For "zh_TW.BIG5" pos is 2 and next is 5, so 5 - 2 - 1 = 2 characters, "TW", are taken.
    parts.country = name.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    pos = next;
  }
  // Codeset and modifier may come in either order. Each search looks only for the other mark, so
  // "en.a.b" has the codeset "a.b". The position moves forward on each pass, which ends the loop.
  while (pos != std::string::npos) {
    char mark = name[pos];
    size_t next = name.find(mark == '.' ? '@' : '.', pos + 1);
    std::string text = name.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    if (mark == '.' && !parts.hasCodeset) {
      parts.codeset = text;
      parts.hasCodeset = true;
    } else if (mark == '@' && !parts.hasModifier) {
      parts.modifier = text;
      parts.hasModifier = true;
    }
    pos = next;
  }
  return parts;
}

// Without a codeset the complete name is the key, which is how "zh_TW" finds "EUC_TW" instead of
// the "EUC_CN" of plain "zh". "de_DE" has no row and gives "8859_1".
std::string MapCodeset(const std::string& name, const NameParts& parts) {
  const char* cs = Find(kCodesets, parts.hasCodeset ? parts.codeset : name, false);
  return cs != nullptr ? cs : "8859_1";
}

// The converter registry's canonical name for a Java-style name, or "".
std::string NormalizeJava(const std::string& javaName) {
  TEncodingRegistry* registry = EncodingConverter::getEncodingRegistry();
  // Without a registry the answer is "", which leads the callers to kDefaultCharset.
  if (registry == nullptr) return "";
  const char* n = registry->NormalizeJavaEntity(javaName.c_str());
  return n != nullptr ? n : "";
}

// Copies the whole text or leaves an empty string, never a cut one; "en_US" needs a size of 6. The
// size must be at least 1, since out[0] is written on failure too; both callers check that
// beforehand.
TQSTATUS Put(const std::string& text, char* out, TQULONG size) {
  if (text.size() + 1 > size) {
    out[0] = '\0';
    return TQ_E_BUFTOOSMALL;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return TQ_S_OK;
}

// The locale name the environment gives the process's character type.
const char* EnvironmentLocaleName() {
  // The order is the usual precedence of these variables. One that is set but empty counts as
  // unset, so the result is never empty.
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return v;
  }
  return "C";
}

}  // namespace

// Derives both names from one locale name; a null name means the one from the process environment.
// "pt_BR.UTF-8" gives the locale "pt_BR" and hands "UTF8" to the registry for its canonical name.
TQSTATUS TQGetPlatformLangInfoForLocaleName(const char* name, char* locale, char* charset, TQULONG localeSize,
                                            TQULONG charsetSize) {
  if (locale == nullptr || charset == nullptr || localeSize == 0 || charsetSize == 0) {
    return TQ_E_INVALIDARG;
  }
  // The strings built inside can run out of memory; the guard turns that into a status.
  const TQSTATUS st = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    std::string full = name != nullptr ? name : EnvironmentLocaleName();
    std::string localeName, javaCharset;
    // Only a caller's own "" gets here; it is answered with defaults and does not fail the call.
    if (full.empty()) {
      localeName = "en_US";
      javaCharset = "8859_1";
      std::fputs("TQGetPlatformInfoForLocale: setlocale failed\n", stderr);
    } else {
      NameParts parts = Split(full);
      const char* language = Find(kLanguages, parts.language, true);
      localeName = language != nullptr ? language : "en_US";
      std::string countryPart;
      if (!parts.country.empty()) {
        const char* country = Find(kCountries, parts.country, false);
        countryPart = country != nullptr ? country : parts.country;
      }
      // The modifier follows the country: "de_DE@euro" becomes "de_DE_EURO". Without a country its
      // empty place is kept, so "de@euro" becomes "de__EURO".
      if (const char* modifier = parts.hasModifier ? Find(kModifiers, parts.modifier, true) : nullptr) {
        countryPart += "_";
        countryPart += modifier;
      }
      if (!countryPart.empty()) localeName += "_" + countryPart;
      // Uses the name as given, not the mapped locale, because the codeset keys include spellings
      // such as "japanese" that the language table replaces.
      javaCharset = MapCodeset(full, parts);
    }

    std::string normalized = NormalizeJava(javaCharset);
    // A second try in lower case, "EUC_JP" as "euc_jp", before the default is taken.
    if (normalized.empty()) {
      std::string lower = javaCharset;
      // tolower is undefined for negative values, so a plain char has to pass through unsigned
      // char.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      normalized = NormalizeJava(lower);
    }
    if (normalized.empty()) normalized = kDefaultCharset;

    // Both copies run before either status is looked at, so each buffer ends up holding its full
    // name or "". If both are too small, the locale's status is the one returned.
    const TQSTATUS ls = Put(localeName, locale, localeSize);
    const TQSTATUS cs = Put(normalized, charset, charsetSize);
    return ls != TQ_S_OK ? ls : cs;
  });
  // Put never answers TQ_E_OUTOFMEMORY: that status is a failed allocation.
  if (st == TQ_E_OUTOFMEMORY) locale[0] = charset[0] = '\0';
  return st;
}

// The charset half alone. A null name is refused here and does not fall back to the environment;
// an empty one maps to "8859_1".
TQSTATUS TQGetPlatformCharsetForLocaleName(const char* name, char* charset, TQULONG charsetSize) {
  if (name == nullptr || charset == nullptr || charsetSize == 0) return TQ_E_INVALIDARG;
  const TQSTATUS st = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
    std::string full = name;
    std::string normalized = NormalizeJava(MapCodeset(full, Split(full)));
    if (normalized.empty()) normalized = kDefaultCharset;
    return Put(normalized, charset, charsetSize);
  });
  // The allocation may have failed before Put wrote anything, so the buffer is emptied here.
  if (st == TQ_E_OUTOFMEMORY) charset[0] = '\0';
  return st;
}
