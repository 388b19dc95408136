// The event log and the HTTP log with their modules and administration
// objects (libeventlog).
#pragma once

#include <atomic>
#include <string>

#include "logadmin.h"
#include "logcache.h"
#include "tqadmin.h"
#include "tqcontext.h"
#include "tqeventlog.h"
#include "tqmodlib.h"
#include "tqmsg.h"
#include "tqplainmutex.h"

// Store values of the event log ("LOGGING" of the current key).
inline constexpr char kLoggingKey[] = "LOGGING";

// Longest texts the logs store (characters, without the NUL).
constexpr TQULONG kMaxSettingText = 199;

class EventLog;
class HTTPLog;

// Passes itself to its base as a template argument, so the base can call Switch, AfterStore and
// OtherCommand on it without virtual functions.
class EventLogAdmin : public LogConfigAdmin<EventLogAdmin, EventLog> {
 public:
  EventLogAdmin(EventLog* log, ITQContext* context);

 private:
  // The hooks are private; without this the base template could not reach them.
  friend class LogConfigAdmin<EventLogAdmin, EventLog>;
  static constexpr TQULONG kPasswordTooLong = 0x80190005u;
  std::atomic<unsigned char>* Switch(TQUSHORT id);
  TQSTATUS AfterStore(TQUSHORT id, TQULONG number, bool* reopen);
  // No command is taken here: the answer is false each time and the status is left as the caller
  // set it.
  bool OtherCommand(TQULONG, ITQValList*, ITQContext*, TQSTATUS*) { return false; }
};

class EventLog : public TQObjectImpl<TQQI_STANDARD, ITQEventLog> {
 public:
  EventLog(ITQContext* context, ITQMsgDB* db);
  ~EventLog() override;

  TQSTATUS Initialize() override;
  TQSTATUS SetSchedule(TQULONG intervalMs, TQULONG batchSize) override;
  TQSTATUS WriteLog(TQLONG type, TQULONG id, const char* text) override;
  TQSTATUS Flush() override;
  TQSTATUS SetRotateSchedule(const char* expression) override;
  TQSTATUS Takes(TQLONG type) override;

  TQSTATUS SetThreadMod(ITQObject* obj);
  TQSTATUS GetThreadMod(ITQObject** out);
  TQSTATUS SetEventMgr(ITQObject* obj);
  TQSTATUS GetEventMgr(ITQObject** out);

  TQSTATUS OpenConsoleLog();
  // Only clears the flag; there is no handle to close.
  void CloseConsoleLog() { console_.store(0); }

  EventCache& Cache() { return cache_; }
  // Borrowed: no reference is added, so a caller that keeps the context beyond the log's life must
  // take its own.
  ITQContext* Context() const { return context_.get(); }
  // Logs a message of the log's own database to the log itself.
  template <class... A>
  void LogMsg(TQULONG id, TQLONG type, const A&... args) {
    // Such a message can arise in the middle of a flush of this same log; the cache's
    // flush_order_mu_ is recursive so that the flush may be entered again.
    TQLogMsg(this, db_.get(), id, type, 1, args...);
  }

  std::atomic<unsigned char> row_flag_{0};
  // Atomic because writers read the switches while administration may change them. The element
  // type has to stay the one Switch returns a pointer to. At the start the log is enabled and the
  // three switches after this one are off.
  std::atomic<unsigned char> enabled_{1};
  std::atomic<unsigned char> system_{0};
  std::atomic<unsigned char> database_{0};
  std::atomic<unsigned char> text_{0};
  std::atomic<TQLONG> mode_{1};
  std::atomic<int> console_{0};
  // The console's own filter ("ConsoleMode", on the scale of "Mode"); the
  // default lets every line of an enabled log through.
  std::atomic<TQLONG> console_mode_{2};

 protected:
  TQSTATUS QueryExtra(const GUID& iid, void** out) override;

 private:
  TQULONG ReadLong(const char* name, TQULONG def);
  // ReadLogString of the store's setting; empty without a context.
  TQSTATUS ReadString(const char* name, std::string* out);
  void OpenLog();
  // The caller already holds reopen_mu_, which also guards rotate_; this function and CloseFileLog
  // must not lock it again.
  void OpenFileLog() TQ_REQUIRES(reopen_mu_);
  void CloseFileLog() TQ_REQUIRES(reopen_mu_);
  TQSTATUS OpenLocalLog();
  void CloseLocalLog();

  TQComPtr<ITQContext> context_;
  TQComPtr<ITQMsgDB> db_;
  // The cache keeps bare pointers to the event manager and the thread module, without references.
  // A service must therefore stay held here for as long as the cache can still use it.
  TQServiceSlot<ITQEventMgr> mgr_;
  TQServiceSlot<ITQModuleThread> threads_;
  // Ties the client interface to this log's own setter and getter, so EventLog needs no further
  // base class for it.
  TQClientHolder<EventLog, ITQEventMgrClient> emc_{this, &EventLog::SetEventMgr, &EventLog::GetEventMgr,
                                                   TQ_E_POINTER};
  TQClientHolder<EventLog, ITQModuleThreadClient> tc_{this, &EventLog::SetThreadMod, &EventLog::GetThreadMod,
                                                      TQ_E_POINTER};
  TQMutex reopen_mu_;  // one re-open at a time
  char rotate_ TQ_GUARDED_BY(reopen_mu_) = 0;
  // Declared after the database, the slots and row_flag_, and so destroyed before them: a last
  // flush in its destructor still finds them alive. Keep this order when adding members.
  EventCache cache_;
  // A bare pointer without an initialiser: the constructor has to set it, and it is not released
  // by itself when the members go.
  EventLogAdmin* admin_;
};

class HTTPLogAdmin : public LogConfigAdmin<HTTPLogAdmin, HTTPLog> {
 public:
  HTTPLogAdmin(HTTPLog* log, ITQContext* context);

 private:
  friend class LogConfigAdmin<HTTPLogAdmin, HTTPLog>;
  static constexpr TQULONG kPasswordTooLong = 0x801a000cu;
  std::atomic<unsigned char>* Switch(TQUSHORT id);
  // Storing a setting has no follow-up here; `reopen` is left as the caller set it.
  TQSTATUS AfterStore(TQUSHORT, TQULONG, bool*) { return TQ_S_OK; }
  bool OtherCommand(TQULONG cmd, ITQValList* in, ITQContext* ctx, TQSTATUS* st);
  TQSTATUS SetValues(ITQValList* in, ITQContext* ctx);
  TQSTATUS GetValues(ITQValList* in, ITQContext* ctx);
};

class TQHTTPLogModule;

class HTTPLog : public TQObjectImpl<TQQI_STANDARD, ITQHTTPLog> {
 public:
  HTTPLog(ITQContext* context, TQHTTPLogModule* module, ITQMsgDB* db);
  ~HTTPLog() override;

  TQSTATUS Initialize() override;
  TQSTATUS SetSchedule(TQULONG intervalMs, TQULONG batchSize) override;
  TQSTATUS WriteLog(ITQBuffer* record) override;
  TQSTATUS Flush() override;

  TQSTATUS SetEventLog(ITQObject* obj);
  TQSTATUS GetEventLog(ITQObject** out);
  TQSTATUS SetEventMgr(ITQObject* obj);
  TQSTATUS GetEventMgr(ITQObject** out);
  TQSTATUS SetThreadMod(ITQObject* obj);
  TQSTATUS GetThreadMod(ITQObject** out);

  HTTPCache& Cache() { return cache_; }
  std::atomic<unsigned char> flags_[2] = {};
  // Logs a message of the log's own database to the held event log.
  template <class... A>
  void LogMsg(TQULONG id, TQLONG type, const A&... args) {
    // Acquire's reference is held for the length of the call, so SetEventLog may exchange the log
    // meanwhile without this one going away.
    TQComPtr<ITQEventLog> log(log_.Acquire());
    TQLogMsg(log.get(), db_.get(), id, type, 1, args...);
  }

 protected:
  TQSTATUS QueryExtra(const GUID& iid, void** out) override;

 private:
  void Log(TQULONG id, TQLONG type);

  // The module's class is only declared in this header, so its full definition is needed where
  // HTTPLog's constructor and destructor are defined. As the first member it is released last.
  TQComPtr<TQHTTPLogModule> module_;
  TQComPtr<ITQContext> context_;
  TQComPtr<ITQMsgDB> db_;
  TQServiceSlot<ITQEventLog> log_;
  TQServiceSlot<ITQEventMgr> mgr_;
  TQServiceSlot<ITQModuleThread> threads_;
  TQClientHolder<HTTPLog, ITQEventLogClient> elc_{this, &HTTPLog::SetEventLog, &HTTPLog::GetEventLog,
                                                  TQ_E_POINTER};
  TQClientHolder<HTTPLog, ITQEventMgrClient> emc_{this, &HTTPLog::SetEventMgr, &HTTPLog::GetEventMgr,
                                                  TQ_E_POINTER};
  TQClientHolder<HTTPLog, ITQModuleThreadClient> tc_{this, &HTTPLog::SetThreadMod, &HTTPLog::GetThreadMod,
                                                     TQ_E_POINTER};
  TQMutex init_mu_;  // one initialisation at a time
  // Destroyed before the slots, the database and the module, as they are declared above it.
  HTTPCache cache_;
  HTTPLogAdmin* admin_;
};
