// Message databases: a module's numbered texts in one property bundle, and
// the NLS module's cache of loaded databases.
//
// A database file is "<name>.properties" along the resource-bundle search
// path.  Besides the messages (decimal keys) it holds "_MODULE_ID_",
// "_MODULE_NAME_" and "_MODULE_SYM_NAME_".  One TAB at the start of a value
// is dropped wherever a value is read.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "tqhash.h"
#include "tqmutex.h"
#include "tqnls.h"
#include "tqobject.h"
#include "tqplainmutex.h"

class PropertyResourceBundle;

class TQ_EXPORT TQMsgDB : public TQObjectImpl<TQQI_ARG, ITQMsgDB> {
 public:
  // Holds a reference to the module and the locale (either may be null) and
  // takes ownership of the bundle.
  TQMsgDB(ITQModuleNLS* module, ITQLocale* locale, const char* dbName, PropertyResourceBundle* bundle);
  ~TQMsgDB() override;

  TQSTATUS GetMsgStr(TQULONG id, char** out) override;
  TQSTATUS GetMsgStr(TQULONG id, TQULONG count, tagFormattable* params, char** out) override;
  TQSTATUS GetMsgSymName(TQULONG id, const char** out) override;
  TQSTATUS GetModuleId(TQULONG* out) override;
  TQSTATUS GetModuleName(const char** out) override;
  TQSTATUS GetModuleSymName(const char** out) override;
  TQSTATUS GetLocale(ITQLocale** out) override;
  TQSTATUS GetDBName(const char** out) override;
  TQSTATUS GetNLSModule(ITQModuleNLS** out) override;

  TQULONG ModuleId() const { return module_id_; }
  const std::string& DBName() const { return db_name_; }

 private:
  TQULONG module_id_ = 0;
  std::string module_name_;
  std::string module_sym_name_;
  TQComPtr<ITQLocale> locale_;
  std::string db_name_;
  PropertyResourceBundle* bundle_;
  TQComPtr<ITQModuleNLS> module_;
  // The wide patterns of messages whose text is formatted often (log lines
  // of every request), read once from the bundle, which never changes.
  // Only texts that widen unit by unit are kept (no unit above 0x80; others
  // go through the module's platform charset on every call).
  // A pattern of ASCII characters is also kept as bytes, formatted without
  // widening in a UTF-8 locale.
  struct Pattern {
    std::wstring wide;
    std::string ascii;  // empty when the pattern has another character
  };
  TQSharedMutex patterns_mu_;
  std::unordered_map<TQULONG, Pattern> patterns_ TQ_GUARDED_BY(patterns_mu_);
};

// A cache entry: a string key holding one reference to a database.
class TQ_EXPORT TQMsgDBEl : public TQHashEl {
 public:
  TQMsgDBEl(const char* key, TQMsgDB* db);
  ~TQMsgDBEl() override;
  TQMsgDB* DB() const { return db_.get(); }

 private:
  TQComPtr<TQMsgDB> db_;
};

// A number-keyed message: its symbolic name and its text.  Nothing caches
// messages one by one at present.
class TQ_EXPORT TQMsgEl : public TQHashEl {
 public:
  TQMsgEl(TQULONG id, std::string symName, std::string text)
      : TQHashEl(static_cast<std::uintptr_t>(id)), sym_name_(std::move(symName)), text_(std::move(text)) {}
  const std::string& SymName() const { return sym_name_; }
  const std::string& Text() const { return text_; }

 private:
  std::string sym_name_;
  std::string text_;
};

// The NLS module's message-database cache.  Each loaded database has a
// name key "<name>\n<locale>" and an id key "<module id>\n<locale>"; the
// locale is the given one or the module's default locale.  Databases that
// share a module id share one id key, which keeps naming the first.
class TQ_EXPORT TQNLSMsgDBCache {
 public:
  TQNLSMsgDBCache();
  // Releases every cached database.
  ~TQNLSMsgDBCache();
  TQNLSMsgDBCache(const TQNLSMsgDBCache&) = delete;
  TQNLSMsgDBCache& operator=(const TQNLSMsgDBCache&) = delete;

  TQSTATUS LoadMsgDB(ITQModuleNLS* module, const char* dbName, ITQLocale* locale, ITQMsgDB** out);
  TQSTATUS LookupMsgDB(ITQModuleNLS* module, TQULONG moduleId, ITQLocale* locale, ITQMsgDB** out);
  TQSTATUS UnloadMsgDBByDBName(ITQModuleNLS* module, const char* dbName, ITQLocale* locale);
  TQSTATUS UnloadMsgDBByModuleId(ITQModuleNLS* module, TQULONG moduleId, ITQLocale* locale);

  // Number of keys in the cache.
  TQULONG KeyCount() const { return table_.getCount(); }

 private:
  // Removes the name key and the id key of db (the id key only when it
  // names db).
  void RemoveKeys(TQMsgDB* db, const std::string& localeName) TQ_REQUIRES(mutex_);

  tqmutex mutex_;
  TQHashTable table_;
};

// The module's default locale: the locale of its PLX locale name, with a
// reference, or null.
TQ_EXPORT ITQLocale* TQNLSDefaultLocale(ITQModuleNLS* module);
// The module's event log with a reference, or null.
TQ_EXPORT ITQEventLog* TQNLSModuleEventLog(ITQModuleNLS* module);
