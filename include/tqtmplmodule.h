// The template module of libtmplconvert (CLSID_TQModuleTemplate_Basic).
//
// The binder creates it by class identifier; a program that links
// libtmplconvert may also make one directly and use it without a context:
//
//   TQComPtr<TQTemplateModule> module(new TQTemplateModule());
//   TQComPtr<ITQTemplate> t;
//   if (module->Load("page.html", nullptr, t.put()) == TQ_S_OK) { ... }
//
// Without a context there is no search path and no event log: the name is
// tried as given.  The recorded fields of the template's tags (type code,
// value, default, min, max) come from TQGetTemplateTagFields.
#pragma once

#include <pthread.h>

#include <atomic>
#include <string>

#include "tqcontext.h"
#include "tqhash.h"
#include "tqmodbase.h"
#include "tqmutex.h"
#include "tqobject.h"
#include "tqtemplate.h"
#include "tqlockguard.h"

struct TQFileStamp;

struct ITQEventLog;
struct ITQMsgDB;
struct ITQNLSEnvironment;
class TQTemplateModuleAdmin;

// Sections open at once on one thread, counted across included templates:
// generation recurses once per open section, so the count is bounded.  The
// module reads the value "MaxNesting" of the subkey "TEMPLATE" of the current
// key at its first Init (default below, at most TQTMPL_NESTING_CEILING);
// beyond it generation ends with 0x8015000a, like the include limit.  Stacks
// differ (512 KB for the thread module's threads, ulimit -s for threads
// that take the default), so whatever the setting allows, a section opens
// only while the thread's stack keeps a reserve free; otherwise generation
// ends with the same status.
constexpr TQULONG TQTMPL_NESTING_DEFAULT = 256;
constexpr TQULONG TQTMPL_NESTING_CEILING = 1024;

// Includes one generation may make, counted over all its included
// templates: the module reads the value "MaxIncludes" of the subkey
// "TEMPLATE" at its first Init (0 or a missing value: the default below).
// An include beyond it, like an include of a template that is already
// being generated further out on the same include chain, is not generated:
// the include's body stands in, and the refusal is logged once per
// template.
constexpr TQULONG TQTMPL_INCLUDES_DEFAULT = 1000;

// What a template uses of the module that made it: the module stays alive
// while the template holds it, lends its event log and message database to
// the template's messages, and loads the templates that it includes.
class TQ_EXPORT TQTemplateOwner {
 public:
  virtual TQULONG OwnerAddRef() = 0;
  virtual TQULONG OwnerRelease() = 0;
  // The event log with a reference for the caller, or null.
  virtual ITQEventLog* OwnerEventLog() = 0;
  // The message database, borrowed from the owner, or null.
  virtual ITQMsgDB* OwnerMsgDB() = 0;
  // An included template by name, as the module's Load finds it.  A
  // confined name (one taken from a value at generation time) is looked up
  // only in the search-path directories, and refused (0x80240002, logged)
  // when the file found there really lies outside them.
  virtual TQSTATUS OwnerLoad(const char* name, const char* charset, bool confined, ITQTemplate** out) {
    (void)name;
    (void)charset;
    (void)confined;
    if (out != nullptr) *out = nullptr;
    return TQ_E_FAIL;
  }
  // How many sections may be open at once while generating.
  virtual TQULONG OwnerMaxNesting() { return TQTMPL_NESTING_DEFAULT; }
  // How many includes one generation may make.
  virtual TQULONG OwnerMaxIncludes() { return TQTMPL_INCLUDES_DEFAULT; }

 protected:
  ~TQTemplateOwner() = default;
};

class TQ_EXPORT TQTemplateModule
    : public TQModuleBase<TQQI_ALT, ITQModuleTemplate, ITQEvalTemplate, ITQEvalTemplateTile>,
      public TQTemplateOwner {
 public:
  TQTemplateModule();
  ~TQTemplateModule() override;

  // Beyond the count: an Uninit with nothing counted purges the cache as
  // the last counted one does.
  TQSTATUS Uninit(ITQObject* context) override;
  TQSTATUS Load(const char* name, const char* charset, ITQTemplate** out) override;
  TQSTATUS LoadFromBuffer(TQULONG flags, char* text, TQULONG length, ITQTemplate** out) override;
  TQSTATUS CreateTemplate(TQULONG flags, ITQTemplate** out) override;
  TQSTATUS SetEventLog(ITQObject* log) override;
  TQSTATUS GetEventLog(ITQObject** out) override;
  TQSTATUS Purge() override;

  TQSTATUS EvalTemplate(const char* name, ITQTemplateData* data, ITQTemplateMap* map, ITQStream* stream,
                        ITQValList* valueList) override;
  TQSTATUS EvalTemplateBuffer(const char* text, TQULONG length, ITQTemplateData* data, ITQTemplateMap* map,
                              ITQStream* stream, ITQValList* valueList) override;
  TQSTATUS EvalTemplateTile(const char* name, ITQTemplateData* data, ITQTemplateMap* map, ITQStream* stream,
                            ITQValList* valueList) override;
  TQSTATUS EvalTemplateTileBuffer(const char* text, TQULONG length, ITQTemplateData* data, ITQTemplateMap* map,
                                  ITQStream* stream, ITQValList* valueList) override;

  // The last release empties the cache; the module itself goes when no
  // template made by it is held any more.
  TQULONG Release() override;

  TQULONG OwnerAddRef() override;
  TQULONG OwnerRelease() override;
  ITQEventLog* OwnerEventLog() override;
  ITQMsgDB* OwnerMsgDB() override { return msg_db_.get(); }
  TQSTATUS OwnerLoad(const char* name, const char* charset, bool confined, ITQTemplate** out) override;
  TQULONG OwnerMaxNesting() override { return maxNesting_.load(std::memory_order_relaxed); }
  TQULONG OwnerMaxIncludes() override { return maxIncludes_.load(std::memory_order_relaxed); }

  // Looks the file up along the search path (with the locale directories of
  // env when it is given).  True when found: *path is the found path and,
  // when fileCharset is given, it receives the file's charset (size bytes,
  // empty when none applies), and stamp, when given, what the check of the
  // found file saw.
  // The found file is opened and the stamp is what its descriptor shows;
  // *opened (when given) receives that descriptor for the caller to read
  // and close (-1 when it could not be opened).  Without opened, a lookup
  // that is not confined only looks at the file (the stamp is what that
  // look saw).  Empty elements of the search path are skipped.
  // A confined lookup skips the candidates relative to the working
  // directory; *outside (when given) is set when a file was found but the
  // file its open reached cannot be shown to lie inside the search
  // directories (the result is then false, and the refusal is logged with
  // its reason: outside, a search directory whose real path is too long,
  // or a file that could not be checked).
  bool GetFileReal(const char* name, std::string* path, char* fileCharset, TQULONG size, ITQNLSEnvironment* env,
                   TQFileStamp* stamp = nullptr, bool confined = false, bool* outside = nullptr,
                   int* opened = nullptr);

  // Views for the administration object and the library's checks.
  TQULONG Loads() const { return loads_.load(std::memory_order_relaxed); }
  TQULONG CachedCount();
  // Calls visit(key) for each cache key under the cache lock.
  template <class F>
  void ForEachKey(F&& visit) {
    TQLockGuard g(cacheLock_);
    cache_.walkElements([&](TQHashEl* e) {
      const char* key = static_cast<const char*>(e->getKey());
      visit(key != nullptr ? key : "");
      return 0;
    });
  }

 protected:
  TQSTATUS FirstInit(ITQObject* context) override;
  void LastUninit(ITQObject* context) override;
  TQSTATUS QueryExtra(const GUID& iid, void** out) override;

 private:
  template <class... A>
  void Log(TQULONG msgId, const A&... args);
  TQSTATUS LoadImpl(const char* name, const char* charset, bool confined, ITQTemplate** out);

  TQClientHolder<TQTemplateModule, ITQEventLogClient> elc_;
  TQHashTable cache_;
  tqmutex cacheLock_;
  std::atomic<TQULONG> loads_{0};
  // 1 for the module's own references, plus one per template it made.
  std::atomic<TQULONG> holders_{1};
  std::atomic<bool> dying_{false};
  std::atomic<TQULONG> maxNesting_{TQTMPL_NESTING_DEFAULT};
  std::atomic<TQULONG> maxIncludes_{TQTMPL_INCLUDES_DEFAULT};
};

// A new template without a module (it logs nothing and includes nothing),
// with one reference for the caller; null without memory.
TQ_EXTERN_C TQ_EXPORT ITQTemplate* TQCreateTemplate(void);

// The recorded fields of a tag of a template made by this library (through
// its ITQTemplateTagFields).  0x80240002 for a null tag or out; the tag's
// QueryInterface status when it is not one of this library's tags.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetTemplateTagFields(ITQTemplateTag* tag, TQTemplateTagFields* out);
