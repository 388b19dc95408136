// Application NLS settings of registration scripts: parsing, checking and
// writing them below the NLS settings key of the store.
#include <cctype>
#include <cstring>
#include <strings.h>

#include "regscript.h"
#include "tqmsg.h"
#include "tqsubkeys.h"

namespace {

// Turns the text fields of an NLS record into an AppNLSInfo and stores it as one key per
// application. TQRegisterAppNLSInfo joins the two halves: ParseAppNLSInfo checks the text and
// prints what is wrong, and only its result 0 lets RegistryWriteAppNLSInfo replace the
// application's key. A record the parser refuses therefore leaves the store untouched. Failures
// detected here return kFail, while a refused SetValue passes on the store's own status.
constexpr TQSTATUS kFail = TQSTATUS(0x80240001);

// Drops white space inside the text as well as around it: "en_ US" becomes "en_US". Null gives an
// empty string.
std::string strip_blanks(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text != '\0'; ++text)
    if (!std::isspace(static_cast<unsigned char>(*text))) out.push_back(*text);
  return out;
}

// An empty string passes; the parser has already refused empty halves of a pair.
bool locale_chars(const std::string& s) {
  for (char c : s)
    if (!std::isalpha(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

bool charset_chars(const std::string& s) {
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ':' && c != '-' && c != '.') return false;
  return true;
}

TQSTATUS put_string(ITQGDSKey* key, const char* name, const std::string& value) {
  // The length includes the terminating zero, so an empty value is stored with length 1.
  return key->SetValue(name, TQGDS_TYPE_STRING, reinterpret_cast<const unsigned char*>(value.c_str()),
                       TQULONG(value.size() + 1));
}

}  // namespace

// Returns 0, or kFail after a message; a null info fails without one. A pair with an unknown
// locale or charset is dropped and parsing goes on, while a syntax error refuses the whole record.
TQSTATUS ParseAppNLSInfo(const char* application, const char* defaultLocale, const char* supported,
                         AppNLSInfo* info) {
  if (info == nullptr) return kFail;
  std::fputs("\n", g_msgOut);
  *info = AppNLSInfo();
  info->application = strip_blanks(application);
  // A backslash would name a key further down the tree.
  if (info->application.empty() || info->application.find('\\') != std::string::npos) {
    printmsg(REGMSG_NLS_NO_APP, ~TQULONG(0));
    return kFail;
  }
  std::string def = strip_blanks(defaultLocale);
  size_t colon = def.find(':');
  if (colon != std::string::npos) {
    // "en_US:1" gives the locale "en_US" and separator 1; "en_US:" or "en_US:0" gives separator 0.
    info->groupingSeparator = colon + 1 < def.size() && def[colon + 1] == '1' ? 1 : 0;
    def.resize(colon);
  }
  if (def.empty()) {
    printmsg(REGMSG_NLS_NO_DEFAULT, ~TQULONG(0));
    return kFail;
  }
  info->defaultLocale = def;
  std::string list = strip_blanks(supported);
  bool syntax = false;
  size_t at = 0;
  // For "(en_US,ISO8859-1),(fr_FR,PlatformDefault)" the first ")" is at 16 and a comma follows at
  // 17, so the next round starts at 18.
  while (at < list.size()) {
    if (list[at] != '(') {
      syntax = true;
      break;
    }
    size_t close = list.find(')', at);
    // The last pair may lack its ")"; the item then runs to the end of the list.
    std::string item = list.substr(at + 1, close == std::string::npos ? std::string::npos : close - at - 1);
    size_t comma = item.find(',');
    // Both halves must be non-empty. A second comma stays in the charset, where charset_chars
    // refuses it.
    if (comma == std::string::npos || comma == 0 || comma + 1 >= item.size()) {
      syntax = true;
      break;
    }
    std::string locale = item.substr(0, comma), charset = item.substr(comma + 1);
    if (close == std::string::npos) {
      at = list.size();
    } else if (close + 1 == list.size()) {
      at = list.size();
    } else if (list[close + 1] == ',') {
      at = close + 2;
    } else {
      syntax = true;
      break;
    }
    // `at` already stands at the next pair, so continue skips just this one. Without an NLS module
    // only the characters are checked.
    if (!locale_chars(locale) || (g_pNLSMod != nullptr && g_pNLSMod->IsLocaleAvailable(locale.c_str(), 0) != 1)) {
      printmsg(REGMSG_NLS_BAD_LOCALE, TQ_ARG_STRING, locale.c_str(), ~TQULONG(0));
      continue;
    }
    if (!charset_chars(charset) || (charset != "PlatformDefault" && g_pNLSMod != nullptr &&
                                    g_pNLSMod->IsCharsetValid(charset.c_str()) != 1)) {
      printmsg(REGMSG_NLS_BAD_CHARSET, TQ_ARG_STRING, charset.c_str(), ~TQULONG(0));
      continue;
    }
    if (info->count < kAppNLSMaxLocales) info->locales[info->count++] = {locale, charset};
  }
  if (syntax) {
    printmsg(REGMSG_NLS_SYNTAX, ~TQULONG(0));
    return kFail;
  }
  if (info->count == 0) {
    printmsg(REGMSG_NLS_NONE_LEFT, ~TQULONG(0));
    return kFail;
  }
  // The default must be among the pairs that were kept, compared without regard to case. A default
  // whose own pair was dropped above fails here.
  for (TQULONG i = 0; i < info->count; ++i)
    if (strcasecmp(info->locales[i].first.c_str(), info->defaultLocale.c_str()) == 0) return 0;
  printmsg(REGMSG_NLS_DEFAULT_MISSING, ~TQULONG(0));
  return kFail;
}

// A null store means the root key already held in g_pKeyRoot. The product key must exist; the two
// levels below it are created when missing. Returns an empty pointer after a message on failure.
TQComPtr<ITQGDSKey> GetAppNLSConfRoot(ITQModuleGDS* store) {
  TQComPtr<ITQGDSKey> top;
  if (store != nullptr) {
    if (store->GetLocalRoot(top.put()) != TQ_S_OK) top.reset();
  } else {
    top = TQComPtr<ITQGDSKey>::share(g_pKeyRoot);
  }
  TQComPtr<ITQGDSKey> product, nls, apps;
  if (top && top->GetSubKey("SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0", product.put()) != TQ_S_OK)
    product.reset();
  if (product && product->GetSubKey("NLS", nls.put()) != TQ_S_OK &&
      product->CreateSubKey("NLS", "", 0, nls.put()) != TQ_S_OK)
    nls.reset();
  if (nls && nls->GetSubKey("App NLS Setup", apps.put()) != TQ_S_OK &&
      nls->CreateSubKey("App NLS Setup", "", 0, apps.put()) != TQ_S_OK)
    apps.reset();
  if (!apps) printmsg(REGMSG_NLS_NO_KEY, ~TQULONG(0));
  return apps;
}

// Deletes depth first: the subkeys are emptied and removed by recursion, then the key itself
// through its parent.
void unregister_key(ITQGDSKey* parent, const char* name) {
  if (parent == nullptr || name == nullptr || *name == '\0') return;
  TQComPtr<ITQGDSKey> key;
  if (parent->GetSubKey(name, key.put()) == TQ_S_OK && key) {
    TQDrainSubKeys<512>(key.get(), [&](const char* sub) {
      TQComPtr<ITQGDSKey> probe;
      unregister_key(key.get(), sub);
      // A subkey the store will not delete would loop forever.
      return key->GetSubKey(sub, probe.put()) != TQ_S_OK || !probe;
    });
    // The handle is let go before the key is deleted by name.
    key.reset();
  }
  (void)parent->DeleteKey(name);
}

TQSTATUS RegistryWriteAppNLSInfo(ITQModuleGDS* store, const AppNLSInfo* info) {
  if (info == nullptr) return kFail;
  TQComPtr<ITQGDSKey> apps = GetAppNLSConfRoot(store);
  if (!apps) return kFail;
  const char* app = info->application.c_str();
  // The old key goes first, so locales or a separator from an earlier registration do not survive.
  // The parser refused backslashes, so the name is a direct child.
  unregister_key(apps.get(), app);
  TQComPtr<ITQGDSKey> key;
  if (apps->CreateSubKey(app, "", 0, key.put()) != TQ_S_OK) key.reset();
  apps.reset();
  if (!key) return kFail;
  TQSTATUS st = put_string(key.get(), "DefaultLocale", info->defaultLocale);
  if (st == 0 && info->groupingSeparator) {
    TQULONG one = 1;
    st = key->SetValue("LocaleBasedGroupingSeperator", TQGDS_TYPE_DWORD,
                       reinterpret_cast<const unsigned char*>(&one), 4);
  }
  TQComPtr<ITQGDSKey> locales;
  if (st == 0 && (key->CreateSubKey("Supported Locales", "", 0, locales.put()) != TQ_S_OK || !locales)) {
    locales.reset();
    st = kFail;
  }
  // The locale is the value's name and the charset its data; the first status other than 0 ends
  // the loop and is returned.
  for (TQULONG i = 0; st == 0 && i < info->count; ++i)
    st = put_string(locales.get(), info->locales[i].first.c_str(), info->locales[i].second);
  return st;
}

TQSTATUS TQRegisterAppNLSInfo(const char* application, const char* defaultLocale, const char* supported) {
  AppNLSInfo info;
  TQSTATUS st = ParseAppNLSInfo(application, defaultLocale, supported, &info);
  if (st != 0) return st;
  return RegistryWriteAppNLSInfo(g_pGDSMod, &info);
}
