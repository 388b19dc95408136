// Message databases and the NLS module's cache of them.
#include "msgdb.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "nls/srcres/resbundle.h"
#include "tqcontext.h"
#include "tqeventlog.h"
#include "msgformat.h"
#include "nlslib.h"
#include "tqmsg.h"
#include "share/tqprint.h"
#include "tqwchar.h"
#include "nls/unistr/unistr.h"
#include "tqlockguard.h"
#include "tqassert.h"

namespace {

constexpr TQULONG kMsgLoadFailed = 0x80220004u;
constexpr unsigned short kTab = 0x0009;

// The units of a value without its one leading TAB.
const unsigned short* skipTab(const unsigned short* units) {
  return (units != nullptr && units[0] == kTab) ? units + 1 : units;
}

// A reserved value of the bundle in the process's multibyte charset ("" when
// missing).
std::string reservedValue(PropertyResourceBundle* bundle, const char* key) {
  // A null bundle counts as a missing key. A database without _MODULE_ID_ therefore gets module id
  // 0, since atoi of "" is 0.
  const UnicodeString* v = bundle != nullptr ? bundle->getString(key) : nullptr;
  if (v == nullptr) return std::string();
  char* mb = nullptr;
  TQucstombs(skipTab(v->getUnits()), &mb);
  if (mb == nullptr) throw std::bad_alloc();
  std::string s(mb);
  delete[] mb;
  return s;
}

// A missing locale or one without a name gives "", which is then used as the locale part of the
// keys.
std::string localeNameOf(ITQLocale* locale) {
  const char* name = nullptr;
  if (locale != nullptr && locale->GetName(&name) == TQ_S_OK && name != nullptr) return name;
  return std::string();
}

// Name keys and id keys share one table. The newline parts the two halves, as in "tqnls\nen_US".
std::string nameKey(const char* dbName, const std::string& localeName) {
  return std::string(dbName != nullptr ? dbName : "") + "\n" + localeName;
}

std::string idKey(TQULONG moduleId, const std::string& localeName) {
  char num[16];
  std::snprintf(num, sizeof num, "%d", static_cast<int>(moduleId));
  return std::string(num) + "\n" + localeName;
}

// The given locale, or the module's default one, with a reference.
ITQLocale* effectiveLocale(ITQModuleNLS* module, ITQLocale* locale) {
  // Both ways out give the caller a reference of its own to release, hence the AddRef. The result
  // can be null when the module has no usable default locale.
  if (locale != nullptr) {
    locale->AddRef();  // the caller's
    return locale;
  }
  return TQNLSDefaultLocale(module);
}

}  // namespace

// ---------------------------------------------------------------------------
// The module's services reached through its interface.

ITQLocale* TQNLSDefaultLocale(ITQModuleNLS* module) {
  if (module == nullptr) return nullptr;
  char name[65] = {};
  if (module->GetPLXLocaleName(name, sizeof name) != TQ_S_OK || name[0] == '\0') return nullptr;
  ITQLocale* locale = nullptr;
  if (module->GetLocaleByName(name, &locale) != TQ_S_OK) return nullptr;
  return locale;
}

// Goes from the module to its event log client, then to the client's object and that object's log
// interface. The log comes back as a raw pointer with a reference that the caller must release;
// null means some step failed.
ITQEventLog* TQNLSModuleEventLog(ITQModuleNLS* module) {
  if (module == nullptr) return nullptr;
  TQComPtr<ITQEventLogClient> client;
  if (TQAs(module, client) != TQ_S_OK || !client) return nullptr;
  TQComPtr<ITQObject> obj;
  if (client->GetObject(obj.put()) != TQ_S_OK || !obj) return nullptr;
  ITQEventLog* log = nullptr;
  if (TQAs(obj.get(), &log) != TQ_S_OK) return nullptr;
  return log;
}

// ---------------------------------------------------------------------------
// TQMsgDB

TQMsgDB::TQMsgDB(ITQModuleNLS* module, ITQLocale* locale, const char* dbName, PropertyResourceBundle* bundle)
    : module_id_(static_cast<TQULONG>(std::atoi(reservedValue(bundle, "_MODULE_ID_").c_str()))),
      module_name_(reservedValue(bundle, "_MODULE_NAME_")),
      module_sym_name_(reservedValue(bundle, "_MODULE_SYM_NAME_")),
      locale_(TQComPtr<ITQLocale>::share(locale)),
      db_name_(dbName != nullptr ? dbName : ""),
      bundle_(bundle),
      module_(TQComPtr<ITQModuleNLS>::share(module)) {
  // Nothing below throws: a failure above leaves the bundle to the caller.
  TQNLSLibLockInc();
}

TQMsgDB::~TQMsgDB() {
  delete bundle_;
  // The members would otherwise be released after this body, when the library count has already
  // been given back. Resetting them here keeps the count until the last of them is gone.
  locale_.reset();
  module_.reset();
  TQNLSLibLockDec();
}

// Null params mean no formatting at all: the text comes back with its placeholders as stored.
TQSTATUS TQMsgDB::GetMsgStr(TQULONG id, char** out) { return GetMsgStr(id, 0, nullptr, out); }

TQSTATUS TQMsgDB::GetMsgStr(TQULONG id, TQULONG count, tagFormattable* params, char** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (params != nullptr) {
    // The shared hold lets several threads format at once and keeps the entry in place while
    // `pattern` refers to it.
    TQSharedHold hold(patterns_mu_);
    auto it = patterns_.find(id);
    if (it != patterns_.end()) {
      const Pattern& pattern = it->second;
      // The byte-wide formatting is tried first. When there is no such copy, or it declines the
      // job, the wide pattern is formatted instead.
      if (pattern.ascii.empty() ||
          !FormatMsgAscii(pattern.ascii.data(), pattern.ascii.size(), count, params, out)) {
        FormatMsg(pattern.wide.c_str(), count, params, out);
      }
      return TQ_S_OK;
    }
  }
  // std::to_chars writes no terminator, so a byte is held back for the 0. Ids are looked up as
  // signed decimals: 0x80220004 becomes "-2145255420", and the longest possible key has 11
  // characters.
  char key[16];
  *std::to_chars(key, key + sizeof key - 1, static_cast<int>(id)).ptr = '\0';
  // A missing message is not an error: without params the caller gets a converted empty text and
  // TQ_S_OK.
  const UnicodeString* text = bundle_ != nullptr ? bundle_->getString(key) : nullptr;
  static const unsigned short kEmpty[1] = {0};
  const unsigned short* units = text != nullptr ? text->getUnits() : kEmpty;
  // With parameters (even none) the module's formatting of UCS-2 patterns
  // fills the placeholders; it drops the leading TAB itself.
  if (params != nullptr) {
    if (text != nullptr) {
      // The pattern as the formatting widens it: one leading TAB dropped,
      // each unit a character.
      const unsigned short* p = units[0] == 0x0009 ? units + 1 : units;
      std::size_t n = 0;
      bool narrow = true;
      // The limit here is 0x80 inclusive, but the ASCII copy below needs units under 0x80. A
      // pattern containing 0x80 is thus cached in wide form only, and one with 0xE9 is not cached
      // and goes to the module's formatting.
      for (; p[n] != 0; ++n) narrow = narrow && p[n] <= 0x80;
      if (narrow) {
        try {
          Pattern pattern;
          pattern.wide.assign(p, p + n);
          if (std::all_of(p, p + n, [](unsigned short u) { return u != 0 && u < 0x80; })) {
            pattern.ascii.assign(p, p + n);
          }
          // Formatting comes before caching, so a failure to store the pattern cannot cost the
          // caller the finished text.
          FormatMsg(pattern.wide.c_str(), count, params, out);
          TQLockGuard hold(patterns_mu_);
          // If another thread stored the same id meanwhile, emplace keeps that entry; both were
          // made from the same bundle text.
          patterns_.emplace(id, std::move(pattern));
          return TQ_S_OK;
        } catch (const std::bad_alloc&) {
          // With text already produced, only the caching failed, and that is no error. Otherwise
          // control falls through to the module's formatting.
          if (*out != nullptr) return TQ_S_OK;
        }
      }
    }
    return TQNLSFormatMsgUCS(module_.get(), units, -1, count, params, nullptr, out);
  }
  TQucstombs(skipTab(units), out);
  return TQ_S_OK;
}

TQSTATUS TQMsgDB::GetMsgSymName(TQULONG, const char** out) { return TQSetOut(out, nullptr, TQ_E_INVALIDARG); }

TQSTATUS TQMsgDB::GetModuleId(TQULONG* out) { return TQSetOut(out, module_id_, TQ_E_INVALIDARG); }

TQSTATUS TQMsgDB::GetModuleName(const char** out) { return TQSetOut(out, module_name_.c_str(), TQ_E_INVALIDARG); }

TQSTATUS TQMsgDB::GetModuleSymName(const char** out) {
  return TQSetOut(out, module_sym_name_.c_str(), TQ_E_INVALIDARG);
}

TQSTATUS TQMsgDB::GetLocale(ITQLocale** out) { return TQHandOut(out, locale_, TQ_E_INVALIDARG); }

TQSTATUS TQMsgDB::GetDBName(const char** out) { return TQSetOut(out, db_name_.c_str(), TQ_E_INVALIDARG); }

TQSTATUS TQMsgDB::GetNLSModule(ITQModuleNLS** out) { return TQHandOut(out, module_, TQ_E_INVALIDARG); }

// ---------------------------------------------------------------------------
// TQMsgDBEl

TQMsgDBEl::TQMsgDBEl(const char* key, TQMsgDB* db) : TQHashEl(key), db_(TQComPtr<TQMsgDB>::share(db)) {}

TQMsgDBEl::~TQMsgDBEl() = default;

// ---------------------------------------------------------------------------
// TQNLSMsgDBCache

TQNLSMsgDBCache::TQNLSMsgDBCache() : table_(TQHASH_KEY_STRING, 256, 1) {}

TQNLSMsgDBCache::~TQNLSMsgDBCache() = default;  // the table deletes its elements

// Takes a database out of the table under both its keys. Each element is removed only if it really
// points to this database, because the id key may belong to another one with the same module id.
void TQNLSMsgDBCache::RemoveKeys(TQMsgDB* db, const std::string& localeName) {
  TQ_ASSERT(tqmutex_held(mutex_));
  const std::string nk = nameKey(db->DBName().c_str(), localeName);
  const std::string ik = idKey(db->ModuleId(), localeName);
  // The database stays alive while this function runs: the caller holds the
  // element it came from, or a reference.
  TQComPtr<TQMsgDB> hold = TQComPtr<TQMsgDB>::share(db);
  auto* byName = static_cast<TQMsgDBEl*>(table_.lookup(nk.c_str()));
  // remove hands back the unlinked element; deleting it drops the reference that the element held.
  if (byName != nullptr && byName->DB() == db) delete table_.remove(nk.c_str());
  auto* byId = static_cast<TQMsgDBEl*>(table_.lookup(ik.c_str()));
  if (byId != nullptr && byId->DB() == db) delete table_.remove(ik.c_str());
}

// Answers from the table if it can; otherwise it reads the file, wraps it and enters it under a
// name key and an id key. A null out is allowed and just fills the cache.
TQSTATUS TQNLSMsgDBCache::LoadMsgDB(ITQModuleNLS* module, const char* dbName, ITQLocale* locale, ITQMsgDB** out) {
  if (out != nullptr) *out = nullptr;
  TQComPtr<ITQLocale> loc(effectiveLocale(module, locale));
  std::string locName, nk;
  const TQSTATUS named = TQGuardAlloc(TQ_E_FAIL, [&] {
    locName = localeNameOf(loc.get());
    nk = nameKey(dbName, locName);
    return TQ_S_OK;
  });
  if (named != TQ_S_OK) return named;

  {
    TQLockGuard g(mutex_);
    if (auto* el = static_cast<TQMsgDBEl*>(table_.lookup(nk.c_str()))) {
      if (out != nullptr) {
        // The reference is taken under the lock, so an unload on another thread cannot free the
        // database between the look-up and this line.
        el->DB()->AddRef();  // the caller's
        *out = el->DB();
      }
      return TQ_S_OK;
    }
  }

  // The file is read outside the lock.  The bundle has no locale of its
  // own: the search path the module set up for its PLX locale decides.
  PropertyResourceBundle* bundle =
      dbName != nullptr ? new (std::nothrow) PropertyResourceBundle(dbName, static_cast<char>(0)) : nullptr;
  if (bundle == nullptr || bundle->status() != NLS_RES_SUCCESS) {
    delete bundle;
    // The library's own database is not there yet while it is being loaded itself, so a failure at
    // that stage goes to stderr.
    if (ITQMsgDB* nlsDB = TQGetNLSMsgDB()) {
      TQComPtr<ITQEventLog> log(TQNLSModuleEventLog(module));
      TQLogMsg(log.get(), nlsDB, kMsgLoadFailed, TQEVENT_ERROR, 1, dbName != nullptr ? dbName : "",
               locName.c_str());
    } else {
      std::fprintf(stderr,
                   "LoadMsgDB: Unable to get property file %s for locale : %s\n"
                   "Please verify BasePath key setting in the registry!\n",
                   dbName != nullptr ? dbName : "", locName.c_str());
    }
    return TQ_E_NOTREAD;
  }

  TQComPtr<TQMsgDB> db;
  TQMsgDBEl* byName = nullptr;
  TQMsgDBEl* byId = nullptr;
  try {
    db.reset(new TQMsgDB(module, loc.get(), dbName, bundle));
    // The database owns the bundle from here on. Clearing the pointer keeps the handler below from
    // deleting it a second time; if the constructor threw, the pointer is still set and the
    // handler frees it.
    bundle = nullptr;
    const std::string ik = idKey(db->ModuleId(), locName);
    byName = new TQMsgDBEl(nk.c_str(), db.get());
    byId = new TQMsgDBEl(ik.c_str(), db.get());
  } catch (...) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "MsgDB: memory allocation failed while trying to load message database file "
                  "'%s'\n",
                  dbName);
    TQPrint(line);
    // byId is the last thing allocated, so it is still null whenever this handler runs and needs
    // no delete.
    delete byName;
    db.reset();
    delete bundle;
    return TQ_E_FAIL;
  }

  // A borrowed pointer: either db or the table's element keeps the object alive until the caller's
  // reference is taken under the lock.
  TQMsgDB* given = db.get();
  {
    TQLockGuard g(mutex_);
    if (auto* el = static_cast<TQMsgDBEl*>(table_.lookup(nk.c_str()))) {
      // Another thread loaded it meanwhile: the first one inserted wins.
      given = el->DB();
      delete byName;
      delete byId;
    } else {
      table_.insert(byName);
      // A database sharing its module id with one already cached leaves
      // that one's id key alone.
      if (table_.lookup(byId->getKey()) == nullptr) {
        table_.insert(byId);
      } else {
        // If databases A and B both have module id 5 in one locale and A came first, a look-up by
        // id goes on finding A, and B can be reached by name only.
        delete byId;
      }
    }
    if (out != nullptr) {
      given->AddRef();  // the caller's
      *out = given;
    }
  }
  // For the thread that lost the race this drops the last reference. It comes after the block so
  // that the destructor runs without the cache lock.
  db.reset();
  return TQ_S_OK;
}

// Searches the cache and does not load anything. A miss also returns TQ_S_OK, so callers must test
// *out and not just the status.
TQSTATUS TQNLSMsgDBCache::LookupMsgDB(ITQModuleNLS* module, TQULONG moduleId, ITQLocale* locale, ITQMsgDB** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQComPtr<ITQLocale> loc(effectiveLocale(module, locale));
  // A look-up without memory finds nothing: *out stays null.
  return TQGuardAlloc(TQ_S_OK, [&] {
    const std::string ik = idKey(moduleId, localeNameOf(loc.get()));
    TQLockGuard g(mutex_);
    if (auto* el = static_cast<TQMsgDBEl*>(table_.lookup(ik.c_str()))) {
      el->DB()->AddRef();  // the caller's
      *out = el->DB();
    }
    return TQ_S_OK;
  });
}

// Succeeds even when nothing is cached under the name. Users who still hold a reference keep their
// database; it merely leaves the table.
TQSTATUS TQNLSMsgDBCache::UnloadMsgDBByDBName(ITQModuleNLS* module, const char* dbName, ITQLocale* locale) {
  TQComPtr<ITQLocale> loc(effectiveLocale(module, locale));
  if (!loc) return TQ_E_NOTREAD;
  return TQGuardAlloc(TQ_E_FAIL, [&] {
    const std::string locName = localeNameOf(loc.get());
    const std::string nk = nameKey(dbName, locName);
    TQLockGuard g(mutex_);
    if (auto* el = static_cast<TQMsgDBEl*>(table_.lookup(nk.c_str()))) RemoveKeys(el->DB(), locName);
    return TQ_S_OK;
  });
}

// The id key leads to the database, and RemoveKeys then drops its name key as well. A database
// whose id key went to an earlier one is not reached this way and has to be unloaded by name.
TQSTATUS TQNLSMsgDBCache::UnloadMsgDBByModuleId(ITQModuleNLS* module, TQULONG moduleId, ITQLocale* locale) {
  TQComPtr<ITQLocale> loc(effectiveLocale(module, locale));
  if (!loc) return TQ_E_NOTREAD;
  return TQGuardAlloc(TQ_E_FAIL, [&] {
    const std::string locName = localeNameOf(loc.get());
    const std::string ik = idKey(moduleId, locName);
    TQLockGuard g(mutex_);
    if (auto* el = static_cast<TQMsgDBEl*>(table_.lookup(ik.c_str()))) RemoveKeys(el->DB(), locName);
    return TQ_S_OK;
  });
}

// ---------------------------------------------------------------------------
// The library's own database "tqnls" and the event log taken with it.

namespace {
std::atomic<ITQMsgDB*> g_nlsMsgDB{nullptr};
std::atomic<ITQEventLog*> g_nlsEventLog{nullptr};
}  // namespace

void TQInitNLSMsgDB(ITQModuleNLS* module) {
  if (module == nullptr || g_nlsMsgDB.load() != nullptr) return;
  TQComPtr<ITQMsgDB> db;
  if (module->LoadMsgDB("tqnls", nullptr, db.put()) != TQ_S_OK || !db) return;
  // Takes the database back out of the module's cache at once. `db` still holds a reference, so it
  // survives, and the slot below becomes its keeper.
  module->UnloadMsgDBByDBName("tqnls", nullptr);
  // The two slots are atomic: each keeps its reference as a raw pointer.
  TQComPtr<ITQMsgDB> oldDB(g_nlsMsgDB.exchange(db.detach()));
  // Holds something only if another call filled the slot after the check at the top; that earlier
  // database is then released.
  oldDB.reset();
  TQComPtr<ITQEventLog> oldLog(g_nlsEventLog.exchange(TQNLSModuleEventLog(module)));
}

void TQUninitNLSMsgDB(void) {
  // The slot is emptied before the release, so a later TQGetNLSMsgDB gets null and not a pointer
  // to a released database.
  TQComPtr<ITQMsgDB> db(g_nlsMsgDB.exchange(nullptr));
  db.reset();
  TQComPtr<ITQEventLog> log(g_nlsEventLog.exchange(nullptr));
}

// Gives out a borrowed pointer without adding a reference. It relies on the slot's own reference,
// which TQUninitNLSMsgDB gives up; the event log getter works the same way.
ITQMsgDB* TQGetNLSMsgDB(void) { return g_nlsMsgDB.load(); }

ITQEventLog* TQGetNLSEventLog(void) { return g_nlsEventLog.load(); }
