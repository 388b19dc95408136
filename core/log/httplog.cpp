// The HTTP log module, its HTTP log and the log's administration commands.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "tqblock.h"
#include "logmodules.h"
#include "logsettings.h"
#include "tqcipher.h"
#include "tqclassreg.h"
#include "tqgds.h"
#include "tqlockguard.h"
#include "tqmodbase.h"
#include "tqmsg.h"
#include "tqonexit.h"
#include "tqprofile.h"
#include "tqvallist.h"

namespace {

// Initialize reports its outcome with these ids: MSG_DISABLED and MSG_ATTACHED as information, the
// others as warnings.
constexpr TQULONG MSG_DISABLED = 0x801a0006u;
constexpr TQULONG MSG_NO_DATA = 0x801a0007u;
constexpr TQULONG MSG_NO_CONNECTION = 0x801a0008u;
constexpr TQULONG MSG_NO_TABLE = 0x801a0009u;
constexpr TQULONG MSG_ATTACHED = 0x801a000au;
constexpr TQULONG MSG_SCHEDULE_FAILED = 0x801a000bu;
constexpr TQULONG MSG_BAD_PASSWORD = 0x801a000du;
constexpr TQULONG MSG_SETTING_TOO_LONG = 0x801a000eu;
constexpr char kHTTPLogKey[] = "HTTPLOG";
constexpr char kInputVars[] = "HTTPLOG\\INPUTVARS";
// Shared by both directions: SetValues takes texts of up to 127 characters, so that each fits,
// with its terminator, the 128-byte buffer GetValues reads into.
constexpr TQULONG kAnswerText = 128;
constexpr TQULONG kMaxValueName = 255;

class TQHTTPLogModuleAdmin : public TQAdmin {
 public:
  explicit TQHTTPLogModuleAdmin(ITQObject* owner)
      : TQAdmin("Module HTTPLog Basic", "provides HTTP logging services", nullptr, nullptr) {
    // The module deletes its administration object: no reference on it.
    owner_ = owner;
  }
  void Detach() { owner_ = nullptr; }
};

}  // namespace

class TQHTTPLogModule : public TQModuleBase<TQQI_STANDARD, ITQModule> {
 public:
  // A failed allocation leaves admin_ null, which the destructor allows for.
  TQHTTPLogModule() { admin_ = new (std::nothrow) TQHTTPLogModuleAdmin(AsObject()); }
  ~TQHTTPLogModule() override {
    // owner_ was set without taking a reference, so it is cleared before the delete.
    if (admin_ != nullptr) static_cast<TQHTTPLogModuleAdmin*>(admin_)->Detach();
    delete admin_;
    admin_ = nullptr;
    context_.reset();
    msg_db_.reset();
  }

 protected:
  // Without a context nothing is registered, and without memory for the log only the module is;
  // both cases still return TQ_S_OK.
  TQSTATUS FirstInit(ITQObject* obj) override {
    context_.reset(TQGetContext(obj));
    if (!context_) return TQ_S_OK;
    context_->SetObject("IID_ITQModuleHTTPLog", 0, 0, 0, AsObject(), nullptr, nullptr, 0);
    // Must precede the log's construction, which is handed MsgDB().
    KeepMsgDB(context_.get(), "tqhttplog");
    TQComPtr<HTTPLog> log(new (std::nothrow) HTTPLog(context_.get(), this, MsgDB()));
    if (log) {
      context_->SetObject("IID_ITQHTTPLog", 0, 0, 0, log->AsObject(), nullptr, nullptr, 0);
      TQUseContext(log->AsObject(), context_.get(), "IID_ITQModuleThread", IID_ITQModuleThreadClient);
      TQUseContext(log->AsObject(), context_.get(), "IID_ITQEventLog", IID_ITQEventLogClient);
      TQUseContext(log->AsObject(), context_.get(), "IID_ITQEventMgr", IID_ITQEventMgrClient);
    }
    return TQ_S_OK;
  }
};

TQ_HIDDEN IClassFactory* TQMakeHTTPLogCF() { return TQClassFactory<TQHTTPLogModule>::Make(); }

// ---------------------------------------------------------------------------

HTTPLog::HTTPLog(ITQContext* context, TQHTTPLogModule* module, ITQMsgDB* db)
    : module_(TQComPtr<TQHTTPLogModule>::share(module)),
      context_(TQComPtr<ITQContext>::share(context)),
      db_(TQComPtr<ITQMsgDB>::share(db)) {
  // admin_ may stay null here; the destructor tests for that, and QueryExtra passes the pointer on
  // as it is.
  admin_ = new (std::nothrow) HTTPLogAdmin(this, context);
  if (admin_ != nullptr) {
    admin_->AddRel(IID_ITQModuleThreadClient, IID_ITQModuleThread, 0, "for asynchronous flushing");
    admin_->AddRel(IID_ITQEventMgrClient, IID_ITQEventMgr, 0, "for data operations blocking");
    admin_->AddRel(IID_ITQEventLogClient, IID_ITQEventLog, 0, "for error logging");
  }
  if (module_) cache_.SetMsgDB(db_.get());
}

// Tears down from the outside in: the administration object and the three client parts are
// detached first, then the cache's pointers are cleared, and only then are the references behind
// them given up.
HTTPLog::~HTTPLog() {
  if (admin_ != nullptr) {
    admin_->Detach();
    delete admin_;
  }
  elc_.Detach();
  emc_.Detach();
  tc_.Detach();
  // These are bare pointers kept alive by log_, mgr_ and threads_, so they are cleared before
  // those let go of their objects.
  cache_.event_log_ = nullptr;
  cache_.event_mgr_ = nullptr;
  cache_.thread_mod_ = nullptr;
  threads_.Set(nullptr);
  log_.Set(nullptr);
  mgr_.Set(nullptr);
  context_.reset();
  db_.reset();
  module_.reset();
}

// The first part that knows the interface answers; the administration object is asked last.
TQSTATUS HTTPLog::QueryExtra(const GUID& iid, void** out) {
  if (elc_.Answer(iid, out) == TQ_S_OK) return TQ_S_OK;
  if (emc_.Answer(iid, out) == TQ_S_OK) return TQ_S_OK;
  if (tc_.Answer(iid, out) == TQ_S_OK) return TQ_S_OK;
  return TQAnswerAdmin(admin_, iid, out);
}

TQSTATUS HTTPLog::SetEventLog(ITQObject* obj) {
  // The cache's copy goes first, so that it never names a released log.
  TQComPtr<ITQEventLog> keep(log_.Acquire());
  cache_.event_log_ = nullptr;
  TQSTATUS st = log_.Set(obj);
  TQComPtr<ITQEventLog> now(log_.Acquire());
  // Read back from log_ rather than taken from obj, so the cache names what the log really holds,
  // whatever Set returned. The cache gets no reference of its own: log_ must go on holding the
  // object after `now` is reset.
  cache_.event_log_ = now.get();
  now.reset();
  keep.reset();
  return st;
}
TQSTATUS HTTPLog::GetEventLog(ITQObject** out) { return log_.Get(out, TQ_E_POINTER); }
TQSTATUS HTTPLog::SetEventMgr(ITQObject* obj) {
  TQSTATUS st = mgr_.Set(obj);
  // The temporary reference ends with this statement, so the cache's pointer is good only while
  // mgr_ holds the manager.
  cache_.event_mgr_ = TQComPtr<ITQEventMgr>(mgr_.Acquire()).get();
  return st;
}
TQSTATUS HTTPLog::GetEventMgr(ITQObject** out) { return mgr_.Get(out, TQ_E_POINTER); }
TQSTATUS HTTPLog::SetThreadMod(ITQObject* obj) {
  TQSTATUS st = threads_.Set(obj);
  cache_.thread_mod_ = TQComPtr<ITQModuleThread>(threads_.Acquire()).get();
  return st;
}
TQSTATUS HTTPLog::GetThreadMod(ITQObject** out) { return threads_.Get(out, TQ_E_POINTER); }

// Holds its own reference during the call, so a SetEventLog on another thread cannot release the
// log in the middle of a message.
void HTTPLog::Log(TQULONG id, TQLONG type) {
  TQComPtr<ITQEventLog> log(log_.Acquire());
  TQLogMsg(log.get(), db_.get(), id, type, 1);
}

// The interval is in milliseconds. Command id 500 passes its number straight through, whereas
// Initialize converts the stored HttpBatchInterval from seconds.
TQSTATUS HTTPLog::SetSchedule(TQULONG intervalMs, TQULONG batchSize) {
  cache_.SetSchedule(intervalMs, batchSize);
  // Full batches and the interval's rows are written by the cache's flush
  // thread: the thread that hands a record over (the reader of the web
  // server's connection) never waits for the table.
  cache_.Init();
  return TQ_S_OK;
}

TQSTATUS HTTPLog::WriteLog(ITQBuffer* record) { return cache_.WriteLog(record); }

TQSTATUS HTTPLog::Flush() {
  cache_.Flush();
  return TQ_S_OK;
}

// Opens the table named by the settings and hands it to the cache. Switched off or meant for
// another port, the log returns TQ_S_OK without a table; a setting, password, connection or table
// that fails gives TQ_E_NOCLASS.
TQSTATUS HTTPLog::Initialize() {
  // Command 10 and the reopening at the end of SetConfig both come here; the lock lets one run
  // finish before the next starts.
  TQLockGuard g(init_mu_);
  if (!context_) return TQ_E_NOCLASS;
  TQULONG port = 0;
  TQComPtr<ITQGDSKey> engine(TQGDSCurrentEngine(context_.get()));
  // The table in use stays attached while the new one is opened: records
  // that fill a batch meanwhile go to it rather than being dropped.  Every
  // way out that does not attach a new table detaches the old one, so a
  // failed re-initialisation leaves the log without a table.
  TQOnExit detach([&] { cache_.Attach(nullptr, nullptr); });
  if (engine) {
    // The port stays 0 when there is no engine key or it has no readable port.
    if (TQGDSGetValueLong(engine.get(), "Port", &port, 0, 0) != TQ_S_OK) port = 0;
    engine.reset();
  }
  TQULONG enabled = 0, log_port = 0;
  TQGDSCurrentGetLong(context_.get(), kLoggingKey, "EnableHTTPLog", &enabled, 0);
  TQGDSCurrentGetLong(context_.get(), kHTTPLogKey, "Port", &log_port, 0);
  // Only the engine whose port equals the one under HTTPLOG writes the log. With an engine on 8080
  // and a log port of 0 the function ends here, silently, and the guard detaches any table in use.
  if (log_port != port) return TQ_S_OK;
  if (enabled == 0) {
    Log(MSG_DISABLED, TQEVENT_INFO);
    return TQ_S_OK;
  }
  LogTableSettings settings;
  // The names bind by position, with table before user, and must follow the member order of
  // LogTableSettings. Being references, they show what ReadLogTableSettings fills in below.
  auto& [source, database, table, user, stored] = settings;
  const char* tooLong = nullptr;
  if (ReadLogTableSettings(context_.get(), {"HttpDataSource", "HttpDatabase", "HttpTable", "HttpUser", "HttpPswd"},
                           &settings, &tooLong) == TQ_E_BUFTOOSMALL) {
    LogMsg(MSG_SETTING_TOO_LONG, TQEVENT_WARNING, tooLong, TQLONG(kMaxLogSetting));
    return TQ_E_NOCLASS;
  }
  // The fallbacks of 100 and 60 match the defaults in kHItems; change them together.
  TQULONG batch = 100, interval = 60;
  TQGDSCurrentGetLong(context_.get(), kLoggingKey, "HttpBatchSize", &batch, 100);
  TQGDSCurrentGetLong(context_.get(), kLoggingKey, "HttpBatchInterval", &interval, 60);
  // Deciphered only to open the connection; a password that cannot be
  // deciphered opens no table.
  std::string password(stored.size() * 4 + 1, '\0');
  // Declared after password, so it runs before the string is destroyed, on success as well as on
  // each failure below.
  TQOnExit wipe([&] { explicit_bzero(password.data(), password.size()); });
  // An empty stored password is not deciphered and is no error.
  if (!stored.empty() &&
      orvanedecipherstring(stored.c_str(), password.data(), TQULONG(password.size())) != TQ_S_OK) {
    Log(MSG_BAD_PASSWORD, TQEVENT_WARNING);
    return TQ_E_NOCLASS;
  }
  TQComPtr<ITQObject> obj;
  if (context_->GetObject("IID_ITQModuleData", 0, 0, 0, obj.put(), nullptr) != TQ_S_OK || !obj) {
    Log(MSG_NO_DATA, TQEVENT_WARNING);
    return TQ_E_NOCLASS;
  }
  TQComPtr<ITQModuleData> data;
  TQSTATUS st = obj.As(data);
  obj.reset();
  if (st != TQ_S_OK || !data) {
    return TQ_E_NOCLASS;
  }
  TQComPtr<ITQDataConn> dc;
  st = OpenLogDataConn(data.get(), source, database, user, password, &dc);
  data.reset();
  // The connection pointer decides here, not st.
  if (!dc) {
    LogMsg(MSG_NO_CONNECTION, TQEVENT_WARNING, source.c_str(), database.c_str());
    return TQ_E_NOCLASS;
  }
  TQComPtr<ITQTable> t;
  st = dc->OpenTable(table.c_str(), t.put());
  if (st != TQ_S_OK || !t) {
    dc.reset();
    t.reset();
    LogMsg(MSG_NO_TABLE, TQEVENT_WARNING, table.c_str());
    return TQ_E_NOCLASS;
  }
  // Seconds become milliseconds: the default 60 is passed as 60000. The schedule is set before the
  // new table is attached, so that table is used under the new batch size from its first record.
  st = SetSchedule(interval * 1000, batch);
  // The local references are dropped just below, so from here on the cache has to keep the table
  // and its connection.
  cache_.Attach(t.get(), dc.get());
  // Without this the guard would detach the new table on return.
  detach.Dismiss();
  dc.reset();
  t.reset();
  Log(st == TQ_S_OK ? MSG_ATTACHED : MSG_SCHEDULE_FAILED, st == TQ_S_OK ? TQEVENT_INFO : TQEVENT_WARNING);
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// Administration.

namespace {

// Ids 500 and 510 and those named by Switch are handled before this table is searched, so a row
// with such an id would never be reached.
constexpr TQAdminItem kHItems[] = {
    {20, "EnableHTTPLog", TQADMIN_TYPE_BYTE, 0, kMaxSettingText},
    {50, "HttpDataSource", TQADMIN_TYPE_STRING, 0, kMaxAnswerText},
    {60, "HttpDatabase", TQADMIN_TYPE_STRING, 0, kMaxAnswerText},
    {70, "HttpUser", TQADMIN_TYPE_STRING, 0, kMaxAnswerText},
    {80, "HttpPswd", TQADMIN_TYPE_STRING, 0, kMaxSettingText},
    {90, "HttpTable", TQADMIN_TYPE_STRING, 0, kMaxAnswerText},
    {140, "HttpBatchSize", TQADMIN_TYPE_LONG, 100, kMaxSettingText},
    {150, "HttpBatchInterval", TQADMIN_TYPE_LONG, 60, kMaxSettingText},
};

}  // namespace

HTTPLogAdmin::HTTPLogAdmin(HTTPLog* log, ITQContext* context)
    : LogConfigAdmin("HTTPLog Basic", "provides HTTP logging service", log, context) {
  SetItems(kHItems);
}

// Commands 120 and 130 set and read the input values.
bool HTTPLogAdmin::OtherCommand(TQULONG cmd, ITQValList* in, ITQContext* ctx, TQSTATUS* st) {
  // The result goes back through st and the return value only says whether the command was known.
  // On success ExecuteCmd still passes the command to TQAdmin.
  if (cmd == 120) {
    *st = SetValues(in, ctx);
  } else if (cmd == 130) {
    *st = GetValues(in, ctx);
  } else {
    // st stays unset here, and the caller does not read it in this case.
    return false;
  }
  return true;
}

// Both are bytes in the log's memory: SetConfig writes them directly and GetConfig reads them
// back, without going through the store.
std::atomic<unsigned char>* HTTPLogAdmin::Switch(TQUSHORT id) {
  if (id == 520) return &log_->flags_[0];
  if (id == 550) return &log_->flags_[1];
  return nullptr;
}

// The whole command is read and checked before the values are cleared or
// written: a refused command leaves "HTTPLOG\INPUTVARS" as it was.
TQSTATUS HTTPLogAdmin::SetValues(ITQValList* in, ITQContext* ctx) {
  unsigned char* data = nullptr;
  TQULONG size = 0;
  TQSTATUS st = TQAdminGetBuffer(in, "inbuf", &data, &size);
  if (st != TQ_S_OK) return st;
  TQBlockReader r(data, size);
  TQUSHORT tag = 0, count = 0;
  TQBYTE keep = 0;
  // The header is a 16-bit tag, which must be 100, a 16-bit item count, one ignored byte and the
  // keep byte. Each item follows as name, type byte, and then a text or a 32-bit number.
  if (!r.U16(&tag) || !r.U16(&count) || !r.Skip(1) || !r.U8(&keep)) return TQ_E_FAIL;
  if (tag != 100) return TQ_E_FAIL;
  // Holds pointers to name and text instead of copies, so an item is usable only during this call.
  struct Item {
    const char* name;
    TQBYTE type;
    const char* text;
    TQULONG number;
  };
  std::vector<Item> items;
  st = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&]() -> TQSTATUS {
    // Reserved inside the guarded call, so that running out of memory is answered as
    // TQ_E_OUTOFMEMORY.
    items.reserve(count);
    for (TQUSHORT n = 0; n < count; ++n) {
      Item item{nullptr, 0, nullptr, 0};
      // An empty name is refused like a truncated item.
      if (!r.String(&item.name, kMaxValueName) || item.name[0] == 0 || !r.U8(&item.type)) return TQ_E_FAIL;
      if (item.type == TQADMIN_TYPE_STRING) {
        if (!r.String(&item.text, kAnswerText - 1)) return TQ_E_FAIL;
      } else if (item.type == TQADMIN_TYPE_LONG) {
        if (!r.U32(&item.number)) return TQ_E_FAIL;
      } else {
        return TQ_E_FAIL;
      }
      items.push_back(item);
    }
    return TQ_S_OK;
  });
  if (st != TQ_S_OK) return st;
  // With keep 0 the new list replaces the old one, otherwise it is merged. If A and B are stored
  // and the command sends B, keep 0 leaves only B, while keep 1 leaves A and the new B.
  if (keep == 0) {
    TQComPtr<ITQGDSKey> current(TQGDSCurrent(ctx));
    if (!current) return TQ_E_FAIL;
    TQComPtr<ITQGDSKey> vars;
    st = current->CreateSubKey(kInputVars, nullptr, 0, vars.put());
    current.reset();
    if (st != TQ_S_OK || !vars) return st != TQ_S_OK ? st : TQ_E_FAIL;
    TQValuesClear(vars.get());
  }
  for (const Item& item : items) {
    st = item.type == TQADMIN_TYPE_STRING ? TQGDSCurrentSetString(ctx, kInputVars, item.name, item.text)
                                          : TQGDSCurrentSetLong(ctx, kInputVars, item.name, item.number);
    // Values written before the failing one stay written.
    if (st != TQ_S_OK) return st;
  }
  return TQ_S_OK;
}

TQSTATUS HTTPLogAdmin::GetValues(ITQValList* in, ITQContext* ctx) {
  unsigned char *ib = nullptr, *ob = nullptr;
  TQULONG isize = 0, osize = 0;
  TQSTATUS st = TQAdminGetBuffers(in, &ib, &isize, &ob, &osize);
  if (st != TQ_S_OK) return st;
  // A missing output buffer counts as size 0, so the first write fails and the answer is
  // TQ_E_BUFTOOSMALL.
  TQBlockWriter w(ob, ob != nullptr ? osize : 0);
  // Places for length and count, filled in at the very end. Any refusal in between therefore
  // leaves both at 0, even if some values were already written behind them.
  if (!w.U16(0) || !w.U16(0)) return TQ_E_BUFTOOSMALL;
  TQBlockReader r(ib, isize);
  TQUSHORT tag = 0;
  // Here the ignored byte comes before the tag, whereas SetValues reads the tag first.
  if (!r.Skip(1) || !r.U16(&tag) || tag != 100) return TQ_E_FAIL;
  TQComPtr<ITQGDSKey> current(TQGDSCurrent(ctx));
  if (!current) return TQ_E_FAIL;
  TQComPtr<ITQGDSKey> vars;
  st = current->GetSubKey(kInputVars, vars.put());
  current.reset();
  if (st != TQ_S_OK || !vars) return st != TQ_S_OK ? st : TQ_E_FAIL;
  TQUSHORT count = 0;
  for (TQULONG index = 0;; ++index) {
    char name[256];
    unsigned char value[kAnswerText];
    // Set again on each turn, because EnumValues takes the sizes by pointer and may have changed
    // them.
    TQULONG name_length = sizeof name, type = 0, length = sizeof value;
    st = vars->EnumValues(index, name, &name_length, &type, value, &length);
    // The store ends its values with a failure; any other status (a value
    // longer than the answer holds) refuses the command rather than
    // answering part of the list as the whole.
    if (st == TQ_E_FAIL) break;
    if (st != TQ_S_OK) return TQ_E_FAIL;
    bool ok;
    if (type == TQGDS_TYPE_STRING) {
      // The stored bytes need not end in a zero. A length of 5 puts one at value[5]; a length of
      // 128 fills the buffer, and its last byte becomes the terminator.
      value[sizeof value - 1] = 0;
      if (length < sizeof value) value[length] = 0;
      ok = w.String(name) && w.U8(TQADMIN_TYPE_STRING) && w.String(reinterpret_cast<const char*>(value));
    } else if (type == TQGDS_TYPE_DWORD && length >= 4) {
      TQULONG v = 0;
      // Copied rather than cast, since a byte array need not be aligned for a number.
      std::memcpy(&v, value, 4);
      ok = w.String(name) && w.U8(TQADMIN_TYPE_LONG) && w.U32(v);
    } else {
      // A value of another type, or a number shorter than 4 bytes, refuses the whole command.
      return TQ_E_FAIL;
    }
    if (!ok) return TQ_E_BUFTOOSMALL;
    ++count;
  }
  vars.reset();
  // The length leaves out its own two bytes: with no values the block is 4 bytes long, the length
  // is 2 and the count 0.
  w.Set16(0, static_cast<TQUSHORT>(w.Size() - 2));
  w.Set16(2, count);
  return TQ_S_OK;
}
