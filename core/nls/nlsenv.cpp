/*
 * Keeps the operating charset, locale and application preferences of an environment object, and
 * reads those preferences from GDS keys. An environment starts from the module's PLX charset and
 * locale; InitNLSPreferencesForApp then fetches the application's preferences through a shared,
 * time-limited cache and applies their default locale and, when overridable, its charset.
 * Preferences are loaded group by group, checked against the NLS module and merged. The locale
 * object and the two converters are derived from the locale and charset, so whatever changes those
 * has to refresh or drop them. Both classes can be packed into a tagged block and rebuilt from it,
 * field by field in the same order.
 */
#include "nlsenv.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "nls/unistr/nlsformat.h"
#include "nlslib.h"
#include "tqbinder.h"
#include "tqblock.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqgds.h"
#include "tqlockguard.h"
#include "tqmsg.h"
#include "tqprofile.h"
#include "tqstatus.h"

namespace {

// Pack writes the magic and the version first and Unpack refuses a block where either differs, so
// an environment block is not taken for a preferences block. The fields behind them are found by
// position alone, so a changed layout needs a changed kVersion.
constexpr TQULONG kEnvMagic = 0x5C6D5C5Cu;
constexpr TQULONG kPrefsMagic = 0x5C6C5C5Cu;
constexpr TQULONG kVersion = 0x00010000u;

// Library-lifetime lock of the NLS library, made on first use.
TQMutex& SyncVarNLS() {
  // The mutex is never deleted, so code that runs during static destruction can still lock it. The
  // language makes the initialization of the static itself thread-safe.
  static TQMutex* m = new TQMutex();
  return *m;
}

// Copies `s` into buf, at most size - 1 characters, always terminated.
TQSTATUS CopyOut(const std::string& s, char* buf, TQULONG size) {
  // A text that had to be cut still returns TQ_S_OK: with size 4, "en_US" becomes "en_" and the
  // terminator. Callers that need the whole text must pass a large enough buffer.
  if (buf == nullptr || size == 0) return TQ_E_INVALIDARG;
  size_t n = s.size() < size - 1 ? s.size() : size - 1;
  std::memcpy(buf, s.data(), n);
  buf[n] = '\0';
  return TQ_S_OK;
}

// The text of a module answer into a 128-character field; empty when the
// module fails or gives a name that does not fit.
std::string FromModule(TQSTATUS (ITQModuleNLS::*fn)(char*, TQULONG), ITQModuleNLS* mod) {
  // The two extra bytes leave room for a name one character over the limit plus its NUL, so the
  // length check below can see that a name is too long and drop it.
  char buf[TQNLS_NAMEMAX + 2] = {};
  if (mod == nullptr || (mod->*fn)(buf, sizeof buf) != TQ_S_OK) return {};
  buf[sizeof buf - 1] = '\0';
  if (std::strlen(buf) > TQNLS_NAMEMAX) return {};
  return buf;
}

// The same arguments feed the message database entry or, without a database, the fprintf format in
// fallback. Their number, order and types must fit the conversions of fallback, which is only
// known here as a pointer.
template <class... A>
void Warn(TQULONG id, TQLONG type, const char* fallback, const A&... a) {
  ITQMsgDB* db = TQGetNLSMsgDB();
  if (db != nullptr) {
    TQLogMsg(TQGetNLSEventLog(), db, id, type, 1, a...);
  } else {
    std::fprintf(stderr, fallback, a...);
  }
}

// A nested marshalled object: presence byte, then length and form.
void PackNested(TQBlockWriter& w, ITQObject* obj) {
  // An object that is null, has no ITQMarshal or cannot tell its size becomes a single 0 byte,
  // which ReadNested accepts as "absent". The size is asked before the byte 1 is written, because
  // nothing already written is taken back.
  TQComPtr<ITQMarshal> m;
  if (obj == nullptr || TQAs(obj, m) != TQ_S_OK || !m) {
    w.U8(0);
    return;
  }
  TQULONG n = 0;
  if (m->MarshalSize(&n) != TQ_S_OK) {
    w.U8(0);
    return;
  }
  w.U8(1);
  w.U32(n);
  unsigned char* at = nullptr;
  // Marshal runs only when Reserve hands back a real address, so the nested object is not told to
  // write through a null pointer.
  if (w.Reserve(n, &at) && at != nullptr) m->Marshal(at);
}

// A nested form unmarshalled into `obj` when its presence byte is 1.
bool ReadNested(TQBlockReader& r, ITQObject* obj) {
  // An absent form leaves obj as the caller made it and counts as success; a presence byte above 1
  // is an error. The stored length is checked against the bytes left before Unmarshal sees it, so
  // a damaged length cannot lead the nested reader past the block.
  unsigned char present = 0;
  if (!r.U8(&present) || present > 1) return false;
  if (present == 0) return true;
  TQULONG n = 0;
  if (!r.U32(&n) || n == 0 || n > r.Left()) return false;
  TQComPtr<ITQMarshal> m;
  if (TQAs(obj, m) != TQ_S_OK || !m) return false;
  TQSTATUS st = m->Unmarshal(const_cast<unsigned char*>(r.At()), n);
  if (st != TQ_S_OK) return false;
  // The nested object read from the raw address, so the outer reader has not moved yet. It must
  // step over the n bytes to reach the next field.
  return r.Skip(n);
}

// Gives the address at offset and the bytes from there to the end: a buffer of 100 bytes with
// offset 40 leaves a room of 60. An offset equal to the size is refused, so the room is at least
// 1.
TQSTATUS BufferArgs(ITQBuffer* b, TQULONG offset, unsigned char** at, TQULONG* room) {
  if (b == nullptr || b->GetAddress() == nullptr || b->GetSize() == 0 || offset >= b->GetSize()) return TQ_E_FAIL;
  *at = b->GetAddress() + offset;
  *room = b->GetSize() - offset;
  return TQ_S_OK;
}

// Writes m's image at offset in target when it fits in the room left there.
TQSTATUS MarshalInto(ITQMarshal* m, ITQBuffer* target, TQULONG offset) {
  unsigned char* at;
  TQULONG room;
  if (BufferArgs(target, offset, &at, &room) != TQ_S_OK) return TQ_E_FAIL;
  TQULONG need = 0;
  m->MarshalSize(&need);
  if (need > room) return TQ_E_FAIL;
  return m->Marshal(at);
}

// Both words stand for the module's own charset. They are matched exactly, case included, and
// ValidateAndUpdateAppGroupNLSData replaces them with the PLX charset name.
bool IsPlatformDefaultWord(const char* cs) {
  return std::strcmp(cs, "PlatformDefault") == 0 || std::strcmp(cs, "DefaultPLX") == 0;
}

}  // namespace

// Callers here put the pointer straight into a TQComPtr and not through share(), so they treat the
// reference as theirs to release.
ITQModuleNLS* TQGetNLSModule(ITQContext* ctx) {
  if (ctx == nullptr) return nullptr;
  ITQModuleNLS* mod = nullptr;
  if (TQContextGet(ctx, "IID_ITQModuleNLS", &mod) != TQ_S_OK) return nullptr;
  return mod;
}

// ---------------------------------------------------------------- preferences

TQAppNLSPreferences::TQAppNLSPreferences() { TQNLSLibLockInc(); }

// A constructor has no status to return, so a refused name shows only in valid_, which Load sets
// to 1 once it has gone through the groups.
TQAppNLSPreferences::TQAppNLSPreferences(ITQContext* ctx, const char* applicationName) {
  TQNLSLibLockInc();
  Load(ctx, applicationName);
}

// The lookup leaves a terminated, non-empty text in groups, "genericapp" if nothing else is found,
// so Load has a name to work with even when the binding is missing.
TQAppNLSPreferences::TQAppNLSPreferences(ITQContext* ctx, const GUID& appLogic) {
  TQNLSLibLockInc();
  char groups[129] = {};
  TQGetAppLogicApplicationGroups(ctx, appLogic, groups, sizeof groups);
  Load(ctx, groups);
}

TQAppNLSPreferences::~TQAppNLSPreferences() {
  // The lists are released by hand because member destructors run after this body, when the lock
  // count has already dropped and the library may be unloaded.
  locales_.reset();
  attributes_.reset();
  TQNLSLibLockDec();
}

namespace {
// Adds the entries of `from` that `into` does not hold yet.
void MergeMissing(ITQValList* into, ITQValList* from) {
  // Entries already in `into` win. Load merges the groups from left to right, so when two groups
  // name the same locale, the charset of the earlier group stays.
  char key[512];
  from->ResetPosition();
  while (from->GetNextKey(key, sizeof key) == TQ_S_OK) {
    tagTQVAL probe{};
    if (into->GetVal(key, &probe) == TQ_S_OK) {
      // Only the status of the lookup matters, but the probe has been filled and must be cleared
      // like any other value.
      TQVALClear(&probe);
      continue;
    }
    tagTQVAL v{};
    if (from->GetVal(key, &v) == TQ_S_OK) {
      into->SetVal(key, &v);
      TQVALClear(&v);
    }
  }
}
}  // namespace

// Splits the name at ';' and merges the groups in that order. For "A;B", semi is 1 and the group
// is "A", then start is 2 and the group is "B"; no further ';' is found and the loop ends. For
// "A;", start reaches the size and the loop ends after "A". A null, empty or too long name returns
// before anything is changed.
void TQAppNLSPreferences::Load(ITQContext* ctx, const char* applicationName) {
  if (ctx == nullptr || applicationName == nullptr || applicationName[0] == '\0') return;
  if (std::strlen(applicationName) > TQNLS_APPNAMEMAX) return;
  // name_ must be set before the loop, because the validation of each group takes the application
  // name for its warnings from it.
  name_ = applicationName;
  std::string rest = name_;
  size_t start = 0;
  while (start < rest.size()) {
    size_t semi = rest.find(';', start);
    std::string group = rest.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    TQComPtr<ITQValList> locs;
    TQComPtr<ITQValList> attrs;
    // A group that fails here is skipped whole: without supported locales its attributes are not
    // used either.
    if (GetAppGroupNLSData(ctx, group.c_str(), locs.put(), attrs.put()) == TQ_S_OK) {
      if (!locales_) {
        locales_ = std::move(locs);
      } else {
        MergeMissing(locales_.get(), locs.get());
      }
      if (attrs) {
        if (!attributes_) {
          attributes_ = std::move(attrs);
        } else {
          MergeMissing(attributes_.get(), attrs.get());
        }
      }
    }
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  // Set even when no group gave data, so a valid object may still have a null locales_. The
  // getters therefore test locales_ and not valid_.
  valid_ = 1;
}

TQSTATUS TQAppNLSPreferences::GetAppGroupNLSData(ITQContext* ctx, const char* group, ITQValList** locales,
                                                 ITQValList** attributes) {
  if (ctx == nullptr || group == nullptr || locales == nullptr || attributes == nullptr) return TQ_E_INVALIDARG;
  *locales = nullptr;
  *attributes = nullptr;
  // The results are built in local pointers and handed out only at the end, so on each failure
  // after this point both outputs stay null.
  TQComPtr<ITQValList> locs;
  TQComPtr<ITQValList> attrs;
  TQComPtr<ITQGDSKey> root(TQGDSRoot(ctx));
  if (root) {
    std::string path = std::string(TQKEY_NLS_SUBKEY) + "\\" + TQKEY_NLS_APPSETTINGS + "\\" + group;
    TQComPtr<ITQGDSKey> gkey;
    if (root->GetSubKey(path.c_str(), gkey.put()) == TQ_S_OK && gkey) {
      char name[512];
      unsigned char data[512];
      TQComPtr<ITQGDSKey> skey;
      if (gkey->GetSubKey(TQKEY_NLS_SUPPORTEDLOCALES, skey.put()) == TQ_S_OK && skey) {
        // Each string value of this subkey is one supported locale: the value name is the locale
        // and the data its charset.
        for (TQULONG i = 0;; ++i) {
          // The sizes go in as capacities and come back as lengths, so they must be set again on
          // each round. One byte of data is held back for the terminator: 5 bytes of data put the
          // NUL at data[5], and the full 511 put it at data[511].
          TQULONG nl = sizeof name, dl = sizeof data - 1, type = 0;
          if (skey->EnumValues(i, name, &nl, &type, data, &dl) != TQ_S_OK) break;
          data[dl < sizeof data ? dl : sizeof data - 1] = '\0';
          name[sizeof name - 1] = '\0';
          if (type != TQGDS_TYPE_STRING || name[0] == '\0' || data[0] == '\0') continue;
          // The list is created with the first usable value, so a null locs after the loop means
          // that there was none. The comma expression creates the list and then tests whether that
          // worked.
          if (!locs && (locs.reset(TQCreateValList()), !locs)) break;
          locs->SetValString(name, reinterpret_cast<char*>(data));
        }
      }
      // The values of the group key itself become the attributes. Strings stay strings, DWORDs of
      // exactly 4 bytes become integers, and other types are skipped.
      for (TQULONG i = 0;; ++i) {
        TQULONG nl = sizeof name, dl = sizeof data - 1, type = 0;
        if (gkey->EnumValues(i, name, &nl, &type, data, &dl) != TQ_S_OK) break;
        data[dl < sizeof data ? dl : sizeof data - 1] = '\0';
        name[sizeof name - 1] = '\0';
        if (name[0] == '\0' || dl == 0) continue;
        if (type == TQGDS_TYPE_STRING && data[0] != '\0') {
          if (!attrs && (attrs.reset(TQCreateValList()), !attrs)) break;
          attrs->SetValString(name, reinterpret_cast<char*>(data));
        } else if (type == TQGDS_TYPE_DWORD && dl == 4) {
          if (!attrs && (attrs.reset(TQCreateValList()), !attrs)) break;
          TQULONG v;
          // memcpy reads the four bytes in native order without assuming that the byte array is
          // aligned for an integer.
          std::memcpy(&v, data, 4);
          attrs->SetValInt(name, static_cast<TQLONG>(v));
        }
      }
    }
  }
  if (!locs) return TQ_E_NOTREAD;
  TQULONG count = 0;
  locs->Count(&count);
  if (count == 0 || ValidateAndUpdateAppGroupNLSData(ctx, locs.get(), attrs.get()) != TQ_S_OK) return TQ_E_NOTREAD;
  TQULONG acount = 0;
  // An empty attribute list is dropped, so Load can take a non-null attrs as one that holds
  // something.
  if (attrs && (attrs->Count(&acount) != TQ_S_OK || acount == 0)) attrs.reset();
  *locales = locs.detach();
  *attributes = attrs.detach();
  return TQ_S_OK;
}

// Edits both lists in place: removes locales the module lacks or whose charset it rejects,
// replaces the default words with the real charset name, then drops a default locale that is no
// longer supported. The order matters, since each step works on the result of the one before.
TQSTATUS TQAppNLSPreferences::ValidateAndUpdateAppGroupNLSData(ITQContext* ctx, ITQValList* locales,
                                                               ITQValList* attributes) {
  if (ctx == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQModuleNLS> mod(TQGetNLSModule(ctx));
  if (!mod) {
    std::fprintf(stderr, "Fatal Error: ValidateAndUpdateAppGroupNLSData unable to get NLSModule!\n");
    return TQ_E_FAIL;
  }
  std::string app = name_.substr(0, 128);
  if (locales != nullptr) {
    // Bad keys are collected first and removed after the walk, because removing entries during
    // GetNextKey would change the list under its own cursor.
    std::vector<std::string> marked;
    char key[512];
    char cs[512];
    locales->ResetPosition();
    while (locales->GetNextKey(key, sizeof key) == TQ_S_OK) {
      cs[0] = '\0';
      locales->GetValString(key, cs, sizeof cs);
      bool bad = false;
      if (!mod->IsLocaleAvailable(key, 0)) {
        bad = true;
        Warn(0x80220008u, 2, "Application NLS settings  error for application %s. Locale %s not available\n",
             app.c_str(), key);
      } else if (!IsPlatformDefaultWord(cs) && !mod->IsCharsetValid(cs)) {
        bad = true;
        Warn(0x80220009u, 2,
             "Application NLS settings  error for application %s. Charset %s invalid for locale %s\n", app.c_str(),
             cs, key);
      }
      if (bad && marked.size() < 64) marked.push_back(key);
    }
    for (const auto& k : marked) locales->RemoveVal(k.c_str());
    std::string plx = FromModule(&ITQModuleNLS::GetPLXCharsetName, mod.get());
    // Replacing the words here means that GetCharsetForLocale and InitNLSPreferencesForApp later
    // read an actual charset name. The keys are collected first for the same reason as above.
    std::vector<std::string> fix;
    locales->ResetPosition();
    while (locales->GetNextKey(key, sizeof key) == TQ_S_OK) {
      cs[0] = '\0';
      locales->GetValString(key, cs, sizeof cs);
      if (IsPlatformDefaultWord(cs)) fix.push_back(key);
    }
    for (const auto& k : fix) locales->SetValString(k.c_str(), plx.c_str());
    if (attributes != nullptr) {
      char def[512];
      // Checked after the removals, so a default locale that was itself just rejected goes too.
      // GetDefaultLocale then falls back to the first supported locale.
      if (attributes->GetValString(TQKEY_NLS_DEFAULTLOCALE, def, sizeof def) == TQ_S_OK) {
        tagTQVAL probe{};
        if (locales->GetVal(def, &probe) == TQ_S_OK) {
          TQVALClear(&probe);
        } else {
          Warn(
              0x8022000au, 2,
              "Application NLS Settings error for application %s. Default locale %s not in supported locales list\n",
              app.c_str(), def);
          attributes->RemoveVal(TQKEY_NLS_DEFAULTLOCALE);
        }
      }
      // The flag only ever goes from 0 to 1 here: one group that asks for it turns it on for the
      // whole application, and later groups cannot turn it off.
      TQLONG g = 0;
      if (grouping_ == 0 && attributes->GetValInt(TQKEY_NLS_LOCALEBASEDGROUPINGSEPERATORFLAG, &g) == TQ_S_OK &&
          g != 0)
        grouping_ = 1;
    }
  }
  return TQ_S_OK;
}

TQSTATUS TQAppNLSPreferences::GetApplicationName(char* buf, TQULONG size) { return CopyOut(name_, buf, size); }

// Prefers the default locale attribute. Without it, a message is logged on each call and the first
// key of the supported locales is given; an empty list fails.
TQSTATUS TQAppNLSPreferences::GetDefaultLocale(char* buf, TQULONG size) {
  if (buf == nullptr || size == 0) return TQ_E_INVALIDARG;
  buf[0] = '\0';
  if (!locales_) return TQ_E_FAIL;
  char def[512];
  if (attributes_ && attributes_->GetValString(TQKEY_NLS_DEFAULTLOCALE, def, sizeof def) == TQ_S_OK)
    return CopyOut(def, buf, size);
  if (ITQMsgDB* db = TQGetNLSMsgDB(); db != nullptr)
    TQLogMsg(TQGetNLSEventLog(), db, 0x8022000bu, 1, 1, name_.substr(0, 128).c_str());
  else
    std::fputs("Application group default locale taking from supported locales list \n", stderr);
  char first[129] = {};
  // The cursor belongs to the list, and an earlier walk may have left it anywhere. Each walk in
  // this code therefore starts with ResetPosition.
  locales_->ResetPosition();
  if (locales_->GetNextKey(first, sizeof first) != TQ_S_OK) return TQ_E_FAIL;
  return CopyOut(first, buf, size);
}

TQSTATUS TQAppNLSPreferences::GetSupportedLocalesData(ITQValList** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  // The caller gets a reference to the live list, not a copy. Changes made through it show up for
  // everyone who shares these preferences, cached ones included.
  if (!locales_) return TQ_E_FAIL;
  locales_.copy_to(out);
  return TQ_S_OK;
}

TQSTATUS TQAppNLSPreferences::GetCharsetForLocale(const char* locale, char* buf, TQULONG size) {
  if (locale == nullptr || buf == nullptr || size == 0) return TQ_E_INVALIDARG;
  buf[0] = '\0';
  if (!locales_) return TQ_E_FAIL;
  char cs[512];
  if (locales_->GetValString(locale, cs, sizeof cs) != TQ_S_OK) return TQ_E_FAIL;
  return CopyOut(cs, buf, size);
}

// Goes through GetDefaultLocale, so without a default locale attribute the result is the charset
// of the first supported locale.
TQSTATUS TQAppNLSPreferences::GetDefaultCharset(char* buf, TQULONG size) {
  if (buf == nullptr || size == 0) return TQ_E_INVALIDARG;
  buf[0] = '\0';
  if (!locales_) return TQ_E_FAIL;
  char def[129] = {};
  if (GetDefaultLocale(def, sizeof def) != TQ_S_OK) def[0] = '\0';
  return GetCharsetForLocale(def, buf, size);
}

// The block size is added to *size, not stored in it: a *size of 10 and a block of 60 bytes give
// 70. The caller must start from 0 to get the size alone. The writer is unbounded, so the room has
// to be checked beforehand, as MarshalInto does.
TQSTATUS TQAppNLSPreferences::Pack(unsigned char* buf, TQULONG* size) {
  TQBlockWriter p(buf, TQBlockWriter::kUnbounded);
  p.U32(kPrefsMagic);
  p.U32(kVersion);
  p.String(name_);
  PackNested(p, locales_.get());
  PackNested(p, attributes_.get());
  p.U8(static_cast<unsigned char>(grouping_));
  if (size != nullptr) *size += static_cast<TQULONG>(p.Size());
  return TQ_S_OK;
}

// Everything is read into locals and the members change only after the last check, so a refused
// block leaves the object as it was. The block must be used up exactly; trailing bytes are an
// error.
TQSTATUS TQAppNLSPreferences::Unpack(const unsigned char* buf, TQULONG length, TQULONG* consumed) {
  TQBlockReader r(buf, length);
  TQULONG magic = 0, version = 0;
  if (!r.U32(&magic) || !r.U32(&version) || magic != kPrefsMagic || version != kVersion) return TQ_E_FAIL;
  std::string name;
  if (!r.String(&name, TQNLS_APPNAMEMAX)) return TQ_E_FAIL;
  // A list that was packed as absent comes back as an empty list and not as null. After Unpack the
  // getters therefore pass their null check and fail on the lookup instead.
  TQComPtr<ITQValList> locs(TQCreateValList());
  TQComPtr<ITQValList> attrs(TQCreateValList());
  if (!locs || !attrs) return TQ_E_OUTOFMEMORY;
  unsigned char grouping = 0;
  if (!ReadNested(r, locs.get()) || !ReadNested(r, attrs.get()) || !r.U8(&grouping) || grouping > 1 ||
      r.Consumed() != length)
    return TQ_E_FAIL;
  name_ = name;
  locales_ = std::move(locs);
  attributes_ = std::move(attrs);
  grouping_ = static_cast<char>(grouping);
  if (consumed != nullptr) *consumed += static_cast<TQULONG>(r.Consumed());
  return TQ_S_OK;
}

TQSTATUS TQAppNLSPreferences::MarshalBuffer(ITQBuffer* target, TQULONG offset) {
  return MarshalInto(this, target, offset);
}

void TQAppNLSPreferences::PrintIt() {
  std::fprintf(stderr, "---- TQAppNLSPreferences ----\nGroups: %s\n", name_.c_str());
  char key[512], cs[512];
  if (locales_) {
    locales_->ResetPosition();
    while (locales_->GetNextKey(key, sizeof key) == TQ_S_OK) {
      cs[0] = '\0';
      locales_->GetValString(key, cs, sizeof cs);
      std::fprintf(stderr, "Supported locale: %s charset: %s\n", key, cs);
    }
  }
  if (attributes_) {
    attributes_->ResetPosition();
    while (attributes_->GetNextKey(key, sizeof key) == TQ_S_OK) {
      TQLONG n = 0;
      // An attribute can be a string or an integer, so the string form is tried first and the
      // integer form only when that fails.
      if (attributes_->GetValString(key, cs, sizeof cs) == TQ_S_OK)
        std::fprintf(stderr, "Attribute: %s = %s\n", key, cs);
      else if (attributes_->GetValInt(key, &n) == TQ_S_OK)
        std::fprintf(stderr, "Attribute: %s = %ld\n", key, static_cast<long>(n));
    }
  }
  char def[129] = {};
  if (locales_ && attributes_) attributes_->GetValString(TQKEY_NLS_DEFAULTLOCALE, def, sizeof def);
  std::fprintf(stderr, "Default locale: %s\nLocale based grouping: %d\n---- end ----\n", def, grouping_);
}

// Looks up the group names bound to the application logic GUID. A null context, an all-zero GUID,
// a failed lookup or empty data all end in "genericapp", so with a usable buffer the result is
// never empty.
TQSTATUS TQGetAppLogicApplicationGroups(ITQContext* ctx, const GUID& appLogic, char* out, TQULONG size) {
  if (out == nullptr || size == 0) return TQ_E_INVALIDARG;
  out[0] = '\0';
  static const GUID kNull{};
  if (ctx != nullptr && std::memcmp(&appLogic, &kNull, sizeof kNull) != 0) {
    TQComPtr<ITQBinder> binder;
    if (TQContextGet(ctx, "IID_ITQBinder", binder.put()) == TQ_S_OK && binder) {
      unsigned char* data = nullptr;
      TQULONG length = 0;
      if (binder->BindData(appLogic, TQBIND_VERSION_1_0, TQBIND_DATA_READ, 120, nullptr, &data, &length) ==
              TQ_S_OK &&
          data != nullptr) {
        // The bound data is not assumed to be terminated. With size 129, 20 bytes are copied whole
        // and the NUL goes to out[20]; 200 bytes are cut to 129 and the last one is overwritten by
        // the NUL at out[128].
        TQULONG n = length < size ? length : size;
        std::memcpy(out, data, n);
        out[n == size ? size - 1 : n] = '\0';
      }
      // Freed whenever a pointer came back, whatever the status of the call was.
      if (data != nullptr) TQMallocFree(binder.get(), data);
    }
  }
  if (out[0] != '\0') return TQ_S_OK;
  return CopyOut("genericapp", out, size);
}

// ---------------------------------------------------------------- cache

TQCacheElement::TQCacheElement(TQULONG lifetimeMS) : lifetime_(lifetimeMS) { TQNLSLibLockInc(); }

TQCacheElement::~TQCacheElement() {
  data_.reset();
  TQNLSLibLockDec();
}

// Reloads when the data is older than the lifetime. With a lifetime of 60000 ms, data loaded at
// 1000000 is still served at 1060000 and replaced at 1060001. The lock is held during LoadData, so
// callers arriving together wait for a single load. The result carries its own reference, so data
// a caller already holds outlives a reload.
ITQObject* TQCacheElement::GetData() {
  TQLockGuard hold(mu_);
  TQLONGLONG now = TQGetTimeNS() / 1000000;
  if (never_loaded_ || now - loaded_ms_ > static_cast<TQLONGLONG>(lifetime_)) {
    data_.reset();
    data_.reset(LoadData());
    // The clock is read again after the load, so the time a slow load takes does not count against
    // the lifetime. A load that gave null is kept for the lifetime as well.
    loaded_ms_ = TQGetTimeNS() / 1000000;
    never_loaded_ = false;
  }
  ITQObject* data = nullptr;
  data_.copy_to(&data);
  return data;
}

// The context is kept for reloads. An element is found by name alone, so later callers get
// preferences read through the context of the caller that created it.
TQAppNLSPrefCacheElement::TQAppNLSPrefCacheElement(TQULONG lifetimeMS, ITQContext* ctx, const char* name)
    : TQCacheElement(lifetimeMS), ctx_(TQComPtr<ITQContext>::share(ctx)), name_(name != nullptr ? name : "") {}

TQAppNLSPrefCacheElement::~TQAppNLSPrefCacheElement() = default;

ITQObject* TQAppNLSPrefCacheElement::LoadData() {
  auto* p = new (std::nothrow) TQAppNLSPreferences(ctx_.get(), name_.c_str());
  // The conversion to ITQObject must go through ITQAppNLSPreferences, because GetAppNLSPreferences
  // casts the pointer back along that same base.
  return p != nullptr ? static_cast<ITQAppNLSPreferences*>(p) : nullptr;
}

TQSimpleCache::~TQSimpleCache() = default;

bool TQSimpleCache::Put(const std::string& key, TQCacheElement* element, size_t limit) {
  TQLockGuard hold(mu_);
  auto it = map_.find(key);
  // The limit holds only for new keys. With a limit of 2 and the keys A and B stored, C is refused
  // while a new element for A still replaces the old one.
  if (it == map_.end() && map_.size() >= limit) return false;
  if (it != map_.end()) {
    it->second = TQComPtr<TQCacheElement>::share(element);
  } else {
    map_.emplace(key, TQComPtr<TQCacheElement>::share(element));
  }
  return true;
}

TQCacheElement* TQSimpleCache::Get(const std::string& key) {
  TQLockGuard hold(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return nullptr;
  TQCacheElement* e = nullptr;
  // The caller receives a reference of its own, so the element stays alive even if it is removed
  // or replaced right after the lock is released.
  it->second.copy_to(&e);
  return e;
}

void TQSimpleCache::Remove(const std::string& key) {
  // Declared outside the locked block so that a last reference is dropped after the mutex is free;
  // the destructor of the element then does not run under the cache lock.
  TQComPtr<TQCacheElement> e;
  {
    TQLockGuard hold(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return;
    e = std::move(it->second);
    map_.erase(it);
  }
}

size_t TQSimpleCache::Size() {
  TQLockGuard hold(mu_);
  return map_.size();
}

// Double-checked creation: the acquire load pairs with the release store, so a thread that sees
// the pointer also sees the finished object. The second load under the lock catches a thread that
// created it in the meantime. The manager is never deleted.
TQAppNLSPrefsCacheManager& TQAppNLSPrefsCacheManager::Instance() {
  static std::atomic<TQAppNLSPrefsCacheManager*> mgr{nullptr};
  TQAppNLSPrefsCacheManager* m = mgr.load(std::memory_order_acquire);
  if (m == nullptr) {
    TQLockGuard hold(SyncVarNLS());
    m = mgr.load(std::memory_order_acquire);
    if (m == nullptr) {
      m = new TQAppNLSPrefsCacheManager();
      mgr.store(m, std::memory_order_release);
    }
  }
  return *m;
}

// The first lookup avoids the manager's lock in the common case. On a miss it is repeated under
// the lock, so two threads asking for the same new name do not both create an element.
ITQAppNLSPreferences* TQAppNLSPrefsCacheManager::GetAppNLSPreferences(ITQContext* ctx, const char* name) {
  if (name == nullptr || std::strlen(name) > TQNLS_APPNAMEMAX) return nullptr;
  TQAppNLSPrefsCacheManager& mgr = Instance();
  TQComPtr<TQCacheElement> e(mgr.cache_.Get(name));
  if (!e) {
    TQLockGuard hold(mgr.mu_);
    e.reset(mgr.cache_.Get(name));
    if (!e) {
      e.reset(new (std::nothrow) TQAppNLSPrefCacheElement(kLifetimeMS, ctx, name));
      if (!e) return nullptr;
      // A full cache builds the preferences without keeping them.
      mgr.cache_.Put(name, e.get(), kMaxNames);
    }
  }
  // Called after the manager's lock is released, so reading the settings holds up only callers of
  // this element and not those of other names. The caller owns the returned reference.
  ITQObject* data = e->GetData();
  return static_cast<ITQAppNLSPreferences*>(data);
}

// ---------------------------------------------------------------- environment

namespace {
// Compared with strcmp against the normalized name, so an entry has to be spelled the way
// GetNormalizedCharsetName gives it.
const char* const kRefusedOperating[] = {"ISO-10646-UCS-2", "ISO-10646-UCS-4", "ESCAPED_UNICODE",
                                         "UNICODE-1-1-UTF-7"};
bool ContainsISO88591(const std::string& normalized) {
  // The colon is part of the match: "ISO_8859-1:1987" is found, while "ISO_8859-15" is not.
  return normalized.find("ISO_8859-1:") != std::string::npos;
}
}  // namespace

TQNLSEnvironment::TQNLSEnvironment(ITQContext* ctx) {
  TQNLSLibLockInc();
  // Without a context the charset, locale and module stay empty, and SetOperatingLocale fails
  // until SetContext supplies a module.
  if (ctx == nullptr) return;
  ctx_ = TQComPtr<ITQContext>::share(ctx);
  m_pNLSMod.reset(TQGetNLSModule(ctx));
  TakeDefaults();
}

TQNLSEnvironment::~TQNLSEnvironment() {
  // As in the preferences, the references are dropped before the lock count, since releasing them
  // can run code of this library.
  prefs_.reset();
  ReleaseConverters();
  m_pNLSMod.reset();
  ctx_.reset();
  m_pLocale.reset();
  m_pMiscAttributes.reset();
  delete m_pAcceptCharsetPreferences;
  delete m_pAcceptLanguagePreferences;
  TQNLSLibLockDec();
}

void TQNLSEnvironment::ReleaseConverters() {
  m_pUnicodeToOperatingCharsetConverter.reset();
  m_pOperatingCharsetToUnicodeConverter.reset();
}

void TQNLSEnvironment::TakeLocaleObject() {
  m_pLocale.reset();
  // When the lookup fails, any pointer left behind is detached and not released, because a failed
  // call is taken to have given no reference.
  if (m_pNLSMod && !locale_.empty() && m_pNLSMod->GetLocaleByName(locale_.c_str(), m_pLocale.put()) != TQ_S_OK)
    (void)m_pLocale.detach();
}

// The server defaults: charset, its normalized form, the ISO-8859-1 flag,
// locale and locale object.
void TQNLSEnvironment::TakeDefaults() {
  charset_ = FromModule(&ITQModuleNLS::GetPLXCharsetName, m_pNLSMod.get());
  normalized_ = charset_;
  iso88591_ = ContainsISO88591(normalized_) ? 1 : 0;
  locale_ = FromModule(&ITQModuleNLS::GetPLXLocaleName, m_pNLSMod.get());
  TakeLocaleObject();
}

TQSTATUS TQNLSEnvironment::GetOperatingCharset(char* buf, TQULONG size) { return CopyOut(charset_, buf, size); }
TQSTATUS TQNLSEnvironment::GetOperatingLocale(char* buf, TQULONG size) { return CopyOut(locale_, buf, size); }
TQSTATUS TQNLSEnvironment::GetNormalizedOperatingCharset(char* buf, TQULONG size) {
  return CopyOut(normalized_, buf, size);
}

TQSTATUS TQNLSEnvironment::GetPLXCharset(char* buf, TQULONG size) {
  if (buf == nullptr || size == 0) return TQ_E_INVALIDARG;
  if (!m_pNLSMod) {
    buf[0] = '\0';
    return TQ_E_FAIL;
  }
  return m_pNLSMod->GetPLXCharsetName(buf, size);
}

TQSTATUS TQNLSEnvironment::GetPLXLocale(char* buf, TQULONG size) {
  if (buf == nullptr || size == 0) return TQ_E_INVALIDARG;
  if (!m_pNLSMod) {
    buf[0] = '\0';
    return TQ_E_FAIL;
  }
  return m_pNLSMod->GetPLXLocaleName(buf, size);
}

char TQNLSEnvironment::IsCharsetAllowedAsOperatingCharset(const char* name) {
  if (name == nullptr) return 0;
  for (const char* r : kRefusedOperating)
    if (std::strcmp(name, r) == 0) return 0;
  return 1;
}

// All checks come before the first assignment, so a refused charset leaves the old one in force
// together with its converters.
TQSTATUS TQNLSEnvironment::SetOperatingCharset(const char* name) {
  if (name == nullptr || name[0] == '\0') return TQ_E_INVALIDARG;
  // Setting the current name again keeps the cached converters.
  if (charset_ == name) return TQ_S_OK;
  if (!m_pNLSMod || std::strlen(name) > TQNLS_NAMEMAX) return TQ_E_FAIL;
  if (m_pNLSMod->IsCharsetValid(name) != 1) {
    Warn(0x8022000eu, 2, "SetOperatingCharset: Charset %s is invalid/not supported !\n", name);
    return TQ_E_FAIL;
  }
  char norm[TQNLS_NAMEMAX + 2] = {};
  if (m_pNLSMod->GetNormalizedCharsetName(name, norm, sizeof norm) != TQ_S_OK) return TQ_E_FAIL;
  norm[sizeof norm - 1] = '\0';
  if (std::strlen(norm) > TQNLS_NAMEMAX) return TQ_E_FAIL;
  if (!IsCharsetAllowedAsOperatingCharset(norm)) {
    Warn(0x8022000du, 2, "SetOperatingCharset: Charset %s is valid but it cant be operating charset !\n", name);
    return TQ_E_FAIL;
  }
  charset_ = name;
  normalized_ = norm;
  iso88591_ = ContainsISO88591(normalized_) ? 1 : 0;
  // The cached converters were made for the old charset. GetConverter makes new ones on the next
  // request.
  ReleaseConverters();
  return TQ_S_OK;
}

TQSTATUS TQNLSEnvironment::SetOperatingLocale(const char* name) {
  if (name == nullptr || name[0] == '\0') return TQ_E_INVALIDARG;
  if (!m_pNLSMod || std::strlen(name) > TQNLS_NAMEMAX) return TQ_E_FAIL;
  if (!m_pNLSMod->IsLocaleAvailable(name, 0)) {
    Warn(0x8022000fu, 2, "SetOperatingLocale: Locale %s is invalid/not supported !\n", name);
    return TQ_E_FAIL;
  }
  // There is no shortcut for an unchanged name, so setting the same locale again fetches its
  // object afresh. The charset is left alone.
  locale_ = name;
  TakeLocaleObject();
  return TQ_S_OK;
}

TQSTATUS TQNLSEnvironment::GetAppNLSPreferences(ITQAppNLSPreferences** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  prefs_.copy_to(out);
  if (!prefs_) return TQ_E_FAIL;
  return TQ_S_OK;
}

TQSTATUS TQNLSEnvironment::SetAppNLSPreferences(ITQAppNLSPreferences* prefs) {
  prefs_ = TQComPtr<ITQAppNLSPreferences>::share(prefs);
  return TQ_S_OK;
}

// Preferences that are missing or lack a default locale are not an error: the environment keeps
// its charset and locale. For a default "de_DE" listed with "utf-8", the locale becomes de_DE and,
// only if overridable_ is 1, the charset utf-8. The setters report their own refusals, and a
// refused locale does not stop the charset from being tried.
TQSTATUS TQNLSEnvironment::InitNLSPreferencesForApp(const char* appName) {
  prefs_.reset();
  if (appName == nullptr) return TQ_S_OK;
  prefs_.reset(TQAppNLSPrefsCacheManager::GetAppNLSPreferences(ctx_.get(), appName));
  if (!prefs_) return TQ_S_OK;
  char def[TQNLS_NAMEMAX + 1] = {};
  if (prefs_->GetDefaultLocale(def, sizeof def) != TQ_S_OK || def[0] == '\0') return TQ_S_OK;
  SetOperatingLocale(def);
  if (overridable_ == 1) {
    TQComPtr<ITQValList> list;
    if (prefs_->GetSupportedLocalesData(list.put()) == TQ_S_OK && list) {
      char cs[TQNLS_NAMEMAX + 1] = {};
      if (list->GetValString(def, cs, sizeof cs) == TQ_S_OK) SetOperatingCharset(cs);
    }
  }
  return TQ_S_OK;
}

TQSTATUS TQNLSEnvironment::SetContext(ITQContext* ctx) {
  if (ctx == nullptr) return TQ_E_INVALIDARG;
  ctx_ = TQComPtr<ITQContext>::share(ctx);
  // Only the context and module change. Charset, locale, locale object and cached converters
  // remain until a setter or ResetNLSEnvironment replaces them.
  m_pNLSMod.reset(TQGetNLSModule(ctx));
  return TQ_S_OK;
}

TQSTATUS TQNLSEnvironment::GetContext(ITQContext** out) { return TQHandOut(out, ctx_, TQ_E_INVALIDARG); }

TQSTATUS TQNLSEnvironment::GetConverter(bool toOperating, ITQCharsetConverter** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQComPtr<ITQCharsetConverter>& cached = toOperating ? m_pUnicodeToOperatingCharsetConverter
                                                      : m_pOperatingCharsetToUnicodeConverter;
  // The cache distinguishes only the direction, not the charset, so code that changes charset_ has
  // to call ReleaseConverters. A failed creation is not cached and is tried again on the next
  // call.
  if (!cached) {
    if (!m_pNLSMod || charset_.empty()) return TQ_E_FAIL;
    TQComPtr<ITQCharsetConverter> c;
    TQSTATUS st = toOperating ? m_pNLSMod->GetCharsetConverter("ISO-10646-UCS-2", charset_.c_str(), c.put())
                              : m_pNLSMod->GetCharsetConverter(charset_.c_str(), "ISO-10646-UCS-2", c.put());
    if (st != TQ_S_OK || !c) return TQ_E_FAIL;
    cached = std::move(c);
  }
  cached.copy_to(out);
  return TQ_S_OK;
}

TQSTATUS TQNLSEnvironment::GetUnicodeToOperatingCharsetConverter(ITQCharsetConverter** out) {
  return GetConverter(true, out);
}
TQSTATUS TQNLSEnvironment::GetOperatingCharsetToUnicodeConverter(ITQCharsetConverter** out) {
  return GetConverter(false, out);
}

// Goes back to the state after construction with the current module; the context is kept. The
// deleted pointers must be set to null, because SetAccept and the destructor delete them again.
TQSTATUS TQNLSEnvironment::ResetNLSEnvironment() {
  prefs_.reset();
  overridable_ = 1;
  delete m_pAcceptCharsetPreferences;
  delete m_pAcceptLanguagePreferences;
  m_pAcceptCharsetPreferences = nullptr;
  m_pAcceptLanguagePreferences = nullptr;
  ReleaseConverters();
  TakeDefaults();
  m_pMiscAttributes.reset();
  return TQ_S_OK;
}

TQSTATUS TQNLSEnvironment::GetLocaleElements(ITQLocaleElements** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (!m_pLocale) return TQ_E_FAIL;
  return m_pLocale->GetLocaleElements(out);
}

TQSTATUS TQNLSEnvironment::GetOperatingLocaleObject(ITQLocale** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (!m_pLocale) return TQ_E_FAIL;
  m_pLocale.copy_to(out);
  return TQ_S_OK;
}

TQSTATUS TQNLSEnvironment::GetAttributes(ITQValList** out) {
  return TQHandOut(out, m_pMiscAttributes, TQ_E_INVALIDARG);
}

TQSTATUS TQNLSEnvironment::SetAttributes(ITQValList* list) {
  m_pMiscAttributes = TQComPtr<ITQValList>::share(list);
  return TQ_S_OK;
}

namespace {
// W is the row width of the parser's table, so the array passed always has the type the parser
// expects. The entries are stored under the keys "1", "2", "3" in the parser's order. The text is
// parsed anew on each call, and a header that was never set or has no entries fails.
template <size_t W>
TQSTATUS AcceptList(const std::string* value, int32_t (*parse)(const char*, char (*)[W]), ITQValList** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (value == nullptr) return TQ_E_FAIL;
  char entries[16][W] = {};
  int32_t n = parse(value->c_str(), entries);
  if (n <= 0) return TQ_E_FAIL;
  // Only 16 rows exist, so a larger count from the parser must not drive the loop below.
  if (n > 16) n = 16;
  ITQValList* list = TQCreateValList();
  if (list == nullptr) return 0x8024000fu;
  for (int32_t i = 0; i < n; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "%d", static_cast<int>(i + 1));
    entries[i][W - 1] = '\0';
    list->SetValString(key, entries[i]);
  }
  *out = list;
  return TQ_S_OK;
}

TQSTATUS SetAccept(std::string*& field, const char* value) {
  if (value == nullptr) return TQ_E_INVALIDARG;
  return TQGuardAlloc(0x8024000fu, [&] {
    // The copy is made before the old text is deleted, so when memory runs out the field keeps its
    // old value and the error code is returned.
    auto copy = std::make_unique<std::string>(value);
    delete field;
    field = copy.release();
    return TQ_S_OK;
  });
}
}  // namespace

TQSTATUS TQNLSEnvironment::GetAcceptCharsetPreferences(ITQValList** out) {
  return AcceptList<128>(m_pAcceptCharsetPreferences, &NLS_AcceptCharsetList, out);
}
TQSTATUS TQNLSEnvironment::GetAcceptLanguagePreferences(ITQValList** out) {
  return AcceptList<18>(m_pAcceptLanguagePreferences, &NLS_AcceptLangList, out);
}
TQSTATUS TQNLSEnvironment::SetAcceptLanguagePreference(const char* value) {
  return SetAccept(m_pAcceptLanguagePreferences, value);
}
TQSTATUS TQNLSEnvironment::SetAcceptCharsetPreference(const char* value) {
  return SetAccept(m_pAcceptCharsetPreferences, value);
}

// The order of the fields must match Unpack exactly. As in the preferences, the size is added to
// *size.
TQSTATUS TQNLSEnvironment::Pack(unsigned char* buf, TQULONG* size) {
  TQBlockWriter p(buf, TQBlockWriter::kUnbounded);
  p.U32(kEnvMagic);
  p.U32(kVersion);
  p.String(charset_);
  p.String(locale_);
  p.String(normalized_);
  PackNested(p, prefs_.get());
  p.U8(static_cast<unsigned char>(overridable_));
  p.U8(static_cast<unsigned char>(iso88591_));
  // An unset header and an empty one are packed alike; Unpack turns both into a null pointer.
  p.String(m_pAcceptCharsetPreferences ? *m_pAcceptCharsetPreferences : std::string());
  p.String(m_pAcceptLanguagePreferences ? *m_pAcceptLanguagePreferences : std::string());
  PackNested(p, m_pMiscAttributes.get());
  if (size != nullptr) *size += static_cast<TQULONG>(p.Size());
  return TQ_S_OK;
}

TQSTATUS TQNLSEnvironment::Unpack(const unsigned char* buf, TQULONG length, TQULONG* consumed) {
  TQBlockReader r(buf, length);
  TQULONG magic = 0, version = 0;
  if (!r.U32(&magic) || !r.U32(&version) || magic != kEnvMagic || version != kVersion) return TQ_E_FAIL;
  std::string cs, loc, norm, acs, alang;
  if (!r.String(&cs, TQNLS_NAMEMAX) || !r.String(&loc, TQNLS_NAMEMAX) || !r.String(&norm, TQNLS_NAMEMAX))
    return TQ_E_FAIL;
  // Created before it is known whether the block holds preferences. When they are absent the empty
  // object is still installed, so after Unpack GetAppNLSPreferences succeeds.
  TQComPtr<TQAppNLSPreferences> prefs(new (std::nothrow) TQAppNLSPreferences());
  if (!prefs) return TQ_E_OUTOFMEMORY;
  TQComPtr<ITQValList> attrs(TQCreateValList());
  if (!attrs) return TQ_E_OUTOFMEMORY;
  unsigned char ovr = 0, iso = 0;
  // The && chain reads the fields in block order and stops at the first failure; reordering the
  // terms would misread the block.
  bool ok = ReadNested(r, prefs->AsObject()) && r.U8(&ovr) && r.U8(&iso) && iso <= 1 && r.String(&acs) &&
            r.String(&alang) && ReadNested(r, attrs.get()) && r.Consumed() == length;
  // The heap copies of the two header texts are made before the first member changes, so a failure
  // to allocate them leaves the environment untouched.
  std::unique_ptr<std::string> newAcs, newLang;
  if (ok) {
    const TQSTATUS copied = TQGuardAlloc(0x8024000fu, [&] {
      if (!acs.empty()) newAcs = std::make_unique<std::string>(acs);
      if (!alang.empty()) newLang = std::make_unique<std::string>(alang);
      return TQ_S_OK;
    });
    if (copied != TQ_S_OK) return copied;
  }
  if (!ok) return TQ_E_FAIL;
  charset_ = cs;
  locale_ = loc;
  normalized_ = norm;
  prefs_.reset(prefs.detach());
  overridable_ = static_cast<char>(ovr);
  iso88591_ = static_cast<char>(iso);
  delete m_pAcceptCharsetPreferences;
  delete m_pAcceptLanguagePreferences;
  m_pAcceptCharsetPreferences = newAcs.release();
  m_pAcceptLanguagePreferences = newLang.release();
  TQULONG count = 0;
  // Unlike the preferences, an empty attribute list becomes null again, as it was before packing.
  if (attrs->Count(&count) != TQ_S_OK || count == 0) attrs.reset();
  m_pMiscAttributes = std::move(attrs);
  // Converters and the locale object are not part of the block. They are rebuilt from the new
  // names through this environment's own module, and without a module the locale object stays
  // null.
  ReleaseConverters();
  TakeLocaleObject();
  if (consumed != nullptr) *consumed += static_cast<TQULONG>(r.Consumed());
  return TQ_S_OK;
}

TQSTATUS TQNLSEnvironment::MarshalBuffer(ITQBuffer* target, TQULONG offset) {
  return MarshalInto(this, target, offset);
}

void TQNLSEnvironment::PrintIt() {
  std::fprintf(stderr, "---- TQNLSEnvironment ----\n");
  std::fprintf(stderr, "Operating charset: %s\n", charset_.c_str());
  std::fprintf(stderr, "Operating locale: %s\n", locale_.c_str());
  std::fprintf(stderr, "Normalized operating charset: %s\n", normalized_.c_str());
  std::fprintf(stderr, "Application preferences: %s\n", prefs_ ? "yes" : "none");
  std::fprintf(stderr, "Overridable: %d\n", overridable_);
  std::fprintf(stderr, "ISO-8859-1: %d\n", iso88591_);
  std::fprintf(stderr, "Accept-Charset: %s\n",
               m_pAcceptCharsetPreferences ? m_pAcceptCharsetPreferences->c_str() : "");
  std::fprintf(stderr, "Accept-Language: %s\n",
               m_pAcceptLanguagePreferences ? m_pAcceptLanguagePreferences->c_str() : "");
  std::fprintf(stderr, "Attributes: %s\n", m_pMiscAttributes ? "yes" : "none");
  std::fprintf(stderr, "---- end ----\n");
}
