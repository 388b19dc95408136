// The event log module and its event log (libeventlog).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "logmodules.h"
#include "logsettings.h"
#include "tqcipher.h"
#include "tqlockguard.h"
#include "tqlogtext.h"
#include "tqmodbase.h"
#include "tqmsg.h"
#include "tqonexit.h"
#include "share/tqprint.h"
#include "tqprofile.h"
#include "tqgds.h"
#include "tqvallist.h"

namespace {

constexpr TQULONG MSG_OPEN_FILE_FAILED = 0x80190002u;
constexpr TQULONG MSG_BAD_ROTATE_TIME = 0x80190003u;
constexpr TQULONG MSG_TEXT_PATH_EMPTY = 0x80190006u;
constexpr TQULONG MSG_NO_ENGINE_PORT = 0x80190007u;
constexpr TQULONG MSG_DB_BAD_PASSWORD = 0x80190008u;
constexpr TQULONG MSG_DB_NO_SERVICE = 0x80190009u;
constexpr TQULONG MSG_DB_NO_CONNECTION = 0x8019000au;
constexpr TQULONG MSG_DB_NO_TABLE = 0x8019000bu;
constexpr TQULONG MSG_TEXT_PATH_TOO_LONG = 0x8019000cu;
constexpr TQULONG MSG_ROTATE_TIME_TOO_LONG = 0x8019000du;
constexpr TQULONG MSG_DB_SETTING_TOO_LONG = 0x8019000eu;
constexpr TQULONG kRowCategory = 27;

class TQEventLogModuleAdmin : public TQAdmin {
 public:
  TQEventLogModuleAdmin(ITQObject* owner)
      : TQAdmin("Module EventLog Basic", "provides logging services", nullptr, nullptr) {
    // The module deletes its administration object: no reference on it.
    owner_ = owner;
  }
  void Detach() { owner_ = nullptr; }
};

class TQEventLogModule : public TQModuleBase<TQQI_STANDARD, ITQModule> {
 public:
  TQEventLogModule() { admin_ = new (std::nothrow) TQEventLogModuleAdmin(AsObject()); }
  ~TQEventLogModule() override {
    UninitAll();
    msg_db_.reset();
    if (admin_ != nullptr) static_cast<TQEventLogModuleAdmin*>(admin_)->Detach();
  }

 protected:
  TQSTATUS FirstInit(ITQObject* obj) override {
    if (TQComPtr<ITQContext> ctx{TQGetContext(obj)}) {
      ctx->SetObject("IID_ITQModuleEventLog", 0, 0, 0, AsObject(), nullptr, nullptr, 0);
      KeepMsgDB(ctx.get(), "tqeventlog");
      TQComPtr<EventLog> log(new (std::nothrow) EventLog(ctx.get(), MsgDB()));
      if (log) {
        TQUseContext(log->AsObject(), ctx.get(), "IID_ITQModuleThread", IID_ITQModuleThreadClient);
        TQUseContext(log->AsObject(), ctx.get(), "IID_ITQEventMgr", IID_ITQEventMgrClient);
        ctx->SetObject("IID_ITQEventLog", 0, 0, 0, log->AsObject(), nullptr, nullptr, 0);
        log->Initialize();
        OfferToEarlierServices(ctx.get());
      }
    }
    return TQ_S_OK;
  }
  void LastUninit(ITQObject* obj) override {
    if (TQComPtr<ITQContext> ctx{TQGetContext(obj)}) WithdrawFromEarlierServices(ctx.get());
  }

 private:
  // The store, the binder and the thread and event modules are up before
  // the log (it uses the last two itself), so they found no log when they
  // asked the context: hand the new one to their log client holders.
  static constexpr const char* kServices[] = {"IID_ITQModuleGDS", "IID_ITQBinder", "IID_ITQModuleThread",
                                              "IID_ITQEventMgr"};
  static void OfferToEarlierServices(ITQContext* ctx) {
    for (const char* name : kServices) {
      TQComPtr<ITQObject> service;
      if (ctx->GetObject(name, 0, 0, 0, service.put(), nullptr) != TQ_S_OK || !service) continue;
      (void)TQUseContext(service.get(), ctx, "IID_ITQEventLog", IID_ITQEventLogClient);
    }
  }
  // The log holds the thread and event modules: at the last Uninit those
  // services let go of the context's log so neither keeps the other alive.
  static void WithdrawFromEarlierServices(ITQContext* ctx) {
    for (const char* name : kServices) {
      TQComPtr<ITQObject> service;
      if (ctx->GetObject(name, 0, 0, 0, service.put(), nullptr) != TQ_S_OK || !service) continue;
      if (TQComPtr<ITQEventLogClient> client = service.TryAs<ITQEventLogClient>()) {
        TQComPtr<ITQObject> held;
        if (client->GetObject(held.put()) == TQ_S_OK && held) (void)client->SetObject(nullptr);
      }
    }
  }
};

}  // namespace

TQ_HIDDEN IClassFactory* TQMakeEventLogCF() { return TQClassFactory<TQEventLogModule>::Make(); }

// ---------------------------------------------------------------------------

EventLog::EventLog(ITQContext* context, ITQMsgDB* db)
    : context_(TQComPtr<ITQContext>::share(context)), db_(TQComPtr<ITQMsgDB>::share(db)) {
  admin_ = new (std::nothrow) EventLogAdmin(this, context);
  if (admin_ != nullptr) {
    admin_->AddRel(IID_ITQModuleThreadClient, IID_ITQModuleThread, 0, "for asynchronous flushing");
    admin_->AddRel(IID_ITQEventMgrClient, IID_ITQEventMgr, 0, "for data operations blocking");
  }
  cache_.row_flag_ = &row_flag_;
  cache_.event_log_ = this;
  cache_.SetMsgDB(db_.get());
}

EventLog::~EventLog() {
  if (admin_ != nullptr) {
    admin_->Detach();
    delete admin_;
  }
  emc_.Detach();
  tc_.Detach();
  cache_.SetTable(nullptr);
  database_.store(0);
  // The cache stops its flush thread (writing what was collected) before
  // the services it uses go.
  cache_.Shutdown();
  threads_.Set(nullptr);
  mgr_.Set(nullptr);
  context_.reset();
  db_.reset();
}

TQSTATUS EventLog::QueryExtra(const GUID& iid, void** out) {
  if (emc_.Answer(iid, out) == TQ_S_OK) return TQ_S_OK;
  if (tc_.Answer(iid, out) == TQ_S_OK) return TQ_S_OK;
  return TQAnswerAdmin(admin_, iid, out);
}

TQSTATUS EventLog::SetThreadMod(ITQObject* obj) {
  TQSTATUS st = threads_.Set(obj);
  if (st != TQ_S_OK) return st;
  cache_.thread_mod_ = TQComPtr<ITQModuleThread>(threads_.Acquire()).get();  // the slot keeps the reference
  return TQ_S_OK;
}
TQSTATUS EventLog::GetThreadMod(ITQObject** out) { return threads_.Get(out, TQ_E_POINTER); }
TQSTATUS EventLog::SetEventMgr(ITQObject* obj) {
  TQSTATUS st = mgr_.Set(obj);
  if (st != TQ_S_OK) return st;
  cache_.event_mgr_ = TQComPtr<ITQEventMgr>(mgr_.Acquire()).get();
  return TQ_S_OK;
}
TQSTATUS EventLog::GetEventMgr(ITQObject** out) { return mgr_.Get(out, TQ_E_POINTER); }

TQULONG EventLog::ReadLong(const char* name, TQULONG def) {
  TQULONG v = def;
  if (!context_ || TQGDSCurrentGetLong(context_.get(), kLoggingKey, name, &v, def) != TQ_S_OK) v = def;
  return v;
}

TQSTATUS EventLog::ReadString(const char* name, std::string* out) {
  out->clear();
  return context_ ? ReadLogString(context_.get(), name, out) : TQ_S_OK;
}

TQSTATUS EventLog::OpenConsoleLog() {
  int h = TQGetConsoleHandle();
  if (h == 0) return TQ_E_NOTREAD;
  console_.store(h);
  return TQ_S_OK;
}

TQSTATUS EventLog::Initialize() {
  OpenLog();
  return TQ_S_OK;
}

void EventLog::OpenLog() {
  // Writers never wait for a re-open: every flag is one word that they read
  // as it stands, and the sinks are swapped inside the cache under its
  // locks.  Re-opens run one at a time.
  TQLockGuard g(reopen_mu_);
  SetLogDateFormat(static_cast<int>(ReadLong("DateFormat", 1)));
  const TQULONG enabled = ReadLong("EnableEvtLog", 1);
  const TQULONG mode = ReadLong("Mode", 1);
  system_.store(0);
  const TQULONG console = ReadLong("ProcessConsole", 1);
  const TQULONG console_mode = ReadLong("ConsoleMode", 2);
  TQULONG database = ReadLong("LogEventDB", 0);
  const TQULONG text = ReadLong("Text", 0);
  console_mode_.store(static_cast<TQLONG>(console_mode));
  if (console != 0) {
    console_.store(TQGetConsoleHandle());
  } else {
    console_.store(0);
  }
  // A sink that stays on is swapped inside the cache (new file or table in
  // place of the old one), so that no line is dropped while it turns.
  if (enabled != 0 && text != 0) {
    OpenFileLog();
  } else {
    CloseFileLog();
  }
  if (enabled != 0 && database != 0 && OpenLocalLog() != TQ_S_OK) database = 0;
  if (database == 0 || enabled == 0) CloseLocalLog();
  database_.store(database != 0 && enabled != 0 ? 1 : 0);
  const TQULONG batch = ReadLong("EvtBatchSize", 100);
  const TQULONG interval = ReadLong("EvtBatchInterval", 60);
  mode_.store(static_cast<TQLONG>(mode));
  enabled_.store(enabled != 0 ? 1 : 0);
  if (enabled != 0 && (database_.load() != 0 || text_.load() != 0)) SetSchedule(interval * 1000, batch);
}

void EventLog::OpenFileLog() {
  bool on = true;
  std::string path, name;
  if (ReadString("TextPath", &path) == TQ_E_BUFTOOSMALL) {
    on = false;
    TQLogMsg(nullptr, db_.get(), MSG_TEXT_PATH_TOO_LONG, TQEVENT_WARNING, 1, TQLONG(kMaxLogSetting));
  } else if (path.empty()) {
    on = false;
    TQLogMsg(nullptr, db_.get(), MSG_TEXT_PATH_EMPTY, TQEVENT_WARNING, 1);
  } else {
    TQULONG port = 0;
    TQComPtr<ITQGDSKey> engine(context_ ? TQGDSCurrentEngine(context_.get()) : nullptr);
    if (!engine || TQGDSGetValueLong(engine.get(), "Port", &port, 0, 0) != TQ_S_OK || port == 0) {
      on = false;
      TQLogMsg(nullptr, db_.get(), MSG_NO_ENGINE_PORT, TQEVENT_WARNING, 1);
    } else {
      name = path + "." + std::to_string(port);
    }
  }
  rotate_ = ReadLong("EnableRotation", 0) != 0 ? 1 : 0;
  std::string expr;
  if (ReadString("RotateTime", &expr) == TQ_E_BUFTOOSMALL) {
    rotate_ = 0;
    TQLogMsg(nullptr, db_.get(), MSG_ROTATE_TIME_TOO_LONG, TQEVENT_WARNING, 1, TQLONG(kMaxLogSetting));
  } else if (expr.empty()) {
    rotate_ = 0;
    TQPrintf("FILE_ROTATE_TIME not set. File Rotation not enabled.\n");
  }
  if (!on) {
    CloseFileLog();
    return;
  }
  if (rotate_ != 0 && SetRotateSchedule(expr.c_str()) != TQ_S_OK) rotate_ = 0;
  if (rotate_ == 0) cache_.SetRotateSchedule(nullptr);
  if (cache_.SetFileLog(name.c_str(), rotate_) != TQ_S_OK) {
    // The message names the file; the setting it comes from and the
    // reason go with the name.
    const int error = errno;
    const std::string named = name +
                              " (setting TextPath: " + (error != 0 ? std::strerror(error) : "unknown error") + ")";
    TQLogMsg(nullptr, db_.get(), MSG_OPEN_FILE_FAILED, TQEVENT_ERROR, 1, named.c_str());
  }
  text_.store(1);
}

void EventLog::CloseFileLog() {
  if (text_.load() == 0) return;
  cache_.SetFileLog(nullptr, 0);
  text_.store(0);
  rotate_ = 0;
  cache_.SetRotateSchedule(nullptr);
}

TQSTATUS EventLog::OpenLocalLog() {
  if (!context_) return TQ_E_NOCLASS;
  LogTableSettings settings;
  auto& [source, database, table, user, stored] = settings;
  const char* tooLong = nullptr;
  if (ReadLogTableSettings(context_.get(), {"EvtDataSource", "EvtDatabase", "EvtTable", "EvtUser", "EvtPswd"},
                           &settings, &tooLong) == TQ_E_BUFTOOSMALL) {
    TQLogMsg(nullptr, db_.get(), MSG_DB_SETTING_TOO_LONG, TQEVENT_WARNING, 1, tooLong, TQLONG(kMaxLogSetting));
    return TQ_E_NOCLASS;
  }
  // The password is deciphered only here, only to open the connection; one
  // that cannot be deciphered opens no database sink.
  std::string password(stored.size() * 4 + 1, '\0');
  TQSTATUS st = TQ_S_OK;
  if (!stored.empty()) st = orvanedecipherstring(stored.c_str(), password.data(), TQULONG(password.size()));
  TQOnExit wipe([&] { explicit_bzero(password.data(), password.size()); });
  if (st != TQ_S_OK) {
    TQLogMsg(nullptr, db_.get(), MSG_DB_BAD_PASSWORD, TQEVENT_WARNING, 1);
    return TQ_E_NOCLASS;
  }
  TQComPtr<ITQModuleData> data;
  if (TQContextGet(context_.get(), "IID_ITQModuleData", data.put()) != TQ_S_OK || !data) {
    TQLogMsg(nullptr, db_.get(), MSG_DB_NO_SERVICE, TQEVENT_WARNING, 1);
    return TQ_E_NOCLASS;
  }
  TQComPtr<ITQDataConn> dc;
  st = OpenLogDataConn(data.get(), source, database, user, password, &dc);
  data.reset();
  if (!dc) {
    TQLogMsg(nullptr, db_.get(), MSG_DB_NO_CONNECTION, TQEVENT_WARNING, 1, source.c_str(), database.c_str());
    return TQ_E_NOCLASS;
  }
  TQComPtr<ITQTable> t;
  st = dc->OpenTable(table.c_str(), t.put());
  dc.reset();
  if (st != TQ_S_OK || !t) {
    TQLogMsg(nullptr, db_.get(), MSG_DB_NO_TABLE, TQEVENT_WARNING, 1, table.c_str());
    return TQ_E_NOCLASS;
  }
  cache_.SetTable(t.get());
  return TQ_S_OK;
}

void EventLog::CloseLocalLog() {
  if (database_.load() == 0) return;
  cache_.SetTable(nullptr);
  database_.store(0);
}

TQSTATUS EventLog::SetSchedule(TQULONG intervalMs, TQULONG batchSize) {
  cache_.SetSchedule(intervalMs, batchSize);
  cache_.Init();
  return TQ_S_OK;
}

TQSTATUS EventLog::Flush() {
  // Every sink that is on gets what was collected, the text file as well as
  // the table: a flush of the table alone would leave the file's lines to
  // the next batch or interval, and a process that ends first loses them.
  if (database_.load() != 0 || text_.load() != 0) cache_.Flush();
  return TQ_S_OK;
}

TQSTATUS EventLog::SetRotateSchedule(const char* expression) {
  TQSTATUS st = cache_.SetRotateSchedule(expression);
  if (st != TQ_S_OK) {
    TQLogMsg(nullptr, db_.get(), MSG_BAD_ROTATE_TIME, TQEVENT_ERROR, 1, expression != nullptr ? expression : "");
  }
  return st;
}

namespace {

// The mode filter of the file and table sinks ("Mode") and of the console
// ("ConsoleMode"): info needs mode 2 or more, warnings mode 1 or more.
bool mode_passes(TQLONG type, TQLONG mode) {
  if ((type & TQEVENT_INFO) != 0 && mode < 2) return false;
  if ((type & TQEVENT_WARNING) != 0 && mode < 1) return false;
  return true;
}

}  // namespace

TQSTATUS EventLog::Takes(TQLONG type) {
  // The sinks WriteLog feeds, in its order; what it would drop is untaken.
  if (enabled_.load() == 0) return TQ_S_EVENTLOG_UNTAKEN;
  if (console_.load() != 0 && mode_passes(type, console_mode_.load())) return TQ_S_OK;
  if (!mode_passes(type, mode_.load())) return TQ_S_EVENTLOG_UNTAKEN;
  return database_.load() != 0 || text_.load() != 0 ? TQ_S_OK : TQ_S_EVENTLOG_UNTAKEN;
}

TQSTATUS EventLog::WriteLog(TQLONG type, TQULONG id, const char* text) {
  if (text == nullptr || enabled_.load() == 0) return TQ_S_OK;
  size_t length = std::strlen(text);
  // Every text reaches the log here, whole texts of components, requests
  // and Java code as well as formatted messages: nothing in it may end the
  // line early, forge another or reach a terminal as a control.  A final
  // line end is the line's own and stays.
  std::string escaped;
  const size_t body = length > 0 && text[length - 1] == '\n' ? length - 1 : length;
  if (TQLogTextNeedsEscape(text, body)) {
    const bool whole = TQGuardAlloc(false, [&] {
      TQAppendLogText(text, body, &escaped);
      if (body != length) escaped += '\n';
      return true;
    });
    if (!whole) return TQ_S_OK;  // the line is lost rather than written raw
    text = escaped.c_str();
    length = escaped.size();
  }
  char local[1324];
  char* heap = nullptr;
  char* line = nullptr;
  size_t line_length = 0;
  if ((id & 0xFF000000u) != 0) {
    TQULONG size = sizeof local;
    line = local;
    if (length >= 300) {
      size = static_cast<TQULONG>(length + 1025);
      heap = new (std::nothrow) char[size];
      line = heap;
    }
    if (line != nullptr) {
      // One byte is kept back for the newline.
      // DecorateMessage keeps each thread's date prefix and type words
      // itself, so a line takes no shared lock here.
      DecorateMessage(id & 0xFF000000u, context_.get(), line, type, text, nullptr, size - 1);
      line_length = std::strlen(line);
      line[line_length++] = '\n';
      line[line_length] = '\0';
    }
  }
  if (line == nullptr && (length == 0 || text[length - 1] != '\n')) {
    // A plain text without its own line end gets one, so that every record
    // is a line of its own: the next record can never continue it.
    if (length + 2 <= sizeof local) {
      line = local;
    } else {
      heap = new (std::nothrow) char[length + 2];
      line = heap;
    }
    if (line != nullptr) {
      std::memcpy(line, text, length);
      line[length] = '\n';
      line[length + 1] = '\0';
      line_length = length + 1;
    }
  }
  if (const int console = console_.load(); console != 0 && mode_passes(type, console_mode_.load())) {
    TQWriteConsole(console, line != nullptr ? line : text);
  }
  if (mode_passes(type, mode_.load()) && (database_.load() != 0 || text_.load() != 0)) {
    if (!(row_flag_.load() != 0 && (id & 0xFFFFFFu) == kRowCategory)) {
      cache_.WriteLog(type, id, text, length, line, line_length);
    }
  }
  delete[] heap;
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEventLogBasic(ITQEventLog** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  auto* log = new (std::nothrow) EventLog(nullptr, nullptr);
  if (log == nullptr) {
    *out = nullptr;
    return TQ_E_OUTOFMEMORY;
  }
  log->Initialize();  // no store: every setting takes its default
  *out = log;
  return TQ_S_OK;
}
