// The HTTP log module, its HTTP log and the log's administration commands.
#include <cstring>
#include <new>
#include <string>

#include "tqbytes.h"
#include "logmodules.h"
#include "logsettings.h"
#include "tqcipher.h"
#include "tqclassreg.h"
#include "tqgds.h"
#include "tqmsg.h"
#include "tqprofile.h"
#include "tqvallist.h"

namespace {

constexpr TQULONG MSG_DISABLED = 0x801a0006u;
constexpr TQULONG MSG_NO_DATA = 0x801a0007u;
constexpr TQULONG MSG_NO_CONNECTION = 0x801a0008u;
constexpr TQULONG MSG_NO_TABLE = 0x801a0009u;
constexpr TQULONG MSG_PASSWORD_TOO_LONG = 0x801a000cu;
constexpr TQULONG MSG_ATTACHED = 0x801a000au;
constexpr TQULONG MSG_SCHEDULE_FAILED = 0x801a000bu;
constexpr TQULONG kDataDriver = 0x8001;
constexpr char kHTTPLogKey[] = "HTTPLOG";
constexpr char kInputVars[] = "HTTPLOG\\INPUTVARS";
constexpr TQULONG kAnswerText = 128;
constexpr TQULONG kMaxValueName = 255;

class TQHTTPLogModuleAdmin : public TQAdmin {
 public:
  explicit TQHTTPLogModuleAdmin(ITQObject* owner)
      : TQAdmin("Module HTTPLog Basic", "provides HTTP logging services", owner, nullptr) {
    // The module deletes its administration object: no reference on it.
    if (owner_ != nullptr) owner_->Release();
  }
  void Detach() { owner_ = nullptr; }
};

}  // namespace

class TQHTTPLogModule : public TQObjectImpl<TQQI_STANDARD, ITQModule> {
 public:
  TQHTTPLogModule() : admin_(new (std::nothrow) TQHTTPLogModuleAdmin(AsObject())) { TQModuleLockInc(); }
  ~TQHTTPLogModule() override {
    while (count_ > 0) Uninit(nullptr);
    if (admin_ != nullptr) admin_->Detach();
    delete admin_;
    if (context_ != nullptr) context_->Release();
    if (db_ != nullptr) db_->Release();
    TQModuleLockDec();
  }
  TQSTATUS Init(ITQObject* obj) override {
    std::lock_guard<std::mutex> g(mu_);
    if (count_ == 0) {
      if (context_ != nullptr) context_->Release();
      context_ = TQGetContext(obj);
      if (context_ != nullptr) {
        context_->SetObject("IID_ITQModuleHTTPLog", 0, 0, 0, AsObject(), nullptr, nullptr, 0);
        ITQMsgDB* db = nullptr;
        TQLoadMsgDB(context_, "tqhttplog", nullptr, &db);
        TQUnloadMsgDB(context_, "tqhttplog", nullptr);
        if (db_ != nullptr) db_->Release();
        db_ = db;
        auto* log = new (std::nothrow) HTTPLog(context_, this, db_);
        if (log != nullptr) {
          context_->SetObject("IID_ITQHTTPLog", 0, 0, 0, log->AsObject(), nullptr, nullptr, 0);
          TQUseContext(log->AsObject(), context_, "IID_ITQModuleThread", IID_ITQModuleThreadClient);
          TQUseContext(log->AsObject(), context_, "IID_ITQEventLog", IID_ITQEventLogClient);
          TQUseContext(log->AsObject(), context_, "IID_ITQEventMgr", IID_ITQEventMgrClient);
          log->Release();
        }
      }
    }
    ++count_;
    return TQ_S_OK;
  }
  TQSTATUS Uninit(ITQObject*) override {
    if (count_ > 0) --count_;
    return TQ_S_OK;
  }

 protected:
  TQSTATUS QueryExtra(const GUID& iid, void** out) override { return TQAnswerAdmin(admin_, iid, out); }

 private:
  std::mutex mu_;
  ITQMsgDB* db_ = nullptr;
  TQULONG count_ = 0;
  TQHTTPLogModuleAdmin* admin_;
  ITQContext* context_ = nullptr;
};

TQ_HIDDEN IClassFactory* TQMakeHTTPLogCF() { return TQClassFactory<TQHTTPLogModule>::Make(); }

// ---------------------------------------------------------------------------

HTTPLog::HTTPLog(ITQContext* context, TQHTTPLogModule* module, ITQMsgDB* db)
    : module_(module), context_(context), db_(db) {
  if (module_ != nullptr) module_->AddRef();
  if (context_ != nullptr) context_->AddRef();
  if (db_ != nullptr) db_->AddRef();
  admin_ = new (std::nothrow) HTTPLogAdmin(this, context);
  if (admin_ != nullptr) {
    admin_->AddRel(IID_ITQModuleThreadClient, IID_ITQModuleThread, 0, "for asynchronous flushing");
    admin_->AddRel(IID_ITQEventMgrClient, IID_ITQEventMgr, 0, "for data operations blocking");
    admin_->AddRel(IID_ITQEventLogClient, IID_ITQEventLog, 0, "for error logging");
  }
  if (module_ != nullptr) cache_.SetMsgDB(db_);
}

HTTPLog::~HTTPLog() {
  if (admin_ != nullptr) {
    admin_->Detach();
    delete admin_;
  }
  elc_.Detach();
  emc_.Detach();
  tc_.Detach();
  cache_.event_log_ = nullptr;
  cache_.event_mgr_ = nullptr;
  cache_.thread_mod_ = nullptr;
  threads_.Set(nullptr);
  log_.Set(nullptr);
  mgr_.Set(nullptr);
  if (context_ != nullptr) context_->Release();
  if (db_ != nullptr) db_->Release();
  if (module_ != nullptr) module_->Release();
}

TQSTATUS HTTPLog::QueryExtra(const GUID& iid, void** out) {
  if (elc_.Answer(iid, out) == TQ_S_OK) return TQ_S_OK;
  if (emc_.Answer(iid, out) == TQ_S_OK) return TQ_S_OK;
  if (tc_.Answer(iid, out) == TQ_S_OK) return TQ_S_OK;
  return TQAnswerAdmin(admin_, iid, out);
}

TQSTATUS HTTPLog::SetEventLog(ITQObject* obj) {
  // The cache's copy goes first, so that it never names a released log.
  ITQEventLog* keep = log_.Acquire();
  cache_.event_log_ = nullptr;
  TQSTATUS st = log_.Set(obj);
  ITQEventLog* now = log_.Acquire();
  cache_.event_log_ = now;
  if (now != nullptr) now->Release();
  if (keep != nullptr) keep->Release();
  return st;
}
TQSTATUS HTTPLog::GetEventLog(ITQObject** out) { return log_.Get(out, TQ_E_POINTER); }
TQSTATUS HTTPLog::SetEventMgr(ITQObject* obj) {
  TQSTATUS st = mgr_.Set(obj);
  ITQEventMgr* m = mgr_.Acquire();
  cache_.event_mgr_ = m;
  if (m != nullptr) m->Release();
  return st;
}
TQSTATUS HTTPLog::GetEventMgr(ITQObject** out) { return mgr_.Get(out, TQ_E_POINTER); }
TQSTATUS HTTPLog::SetThreadMod(ITQObject* obj) {
  TQSTATUS st = threads_.Set(obj);
  ITQModuleThread* t = threads_.Acquire();
  cache_.thread_mod_ = t;
  if (t != nullptr) t->Release();
  return st;
}
TQSTATUS HTTPLog::GetThreadMod(ITQObject** out) { return threads_.Get(out, TQ_E_POINTER); }

void HTTPLog::Log(TQULONG id, TQLONG type) {
  ITQEventLog* log = log_.Acquire();
  TQLogMsg(log, db_, id, type, 1);
  if (log != nullptr) log->Release();
}

TQSTATUS HTTPLog::SetSchedule(TQULONG intervalMs, TQULONG batchSize) {
  cache_.SetSchedule(intervalMs, batchSize);
  return TQ_S_OK;
}

TQSTATUS HTTPLog::WriteLog(ITQBuffer* record) { return cache_.WriteLog(record); }

TQSTATUS HTTPLog::Flush() {
  cache_.Flush();
  return TQ_S_OK;
}

TQSTATUS HTTPLog::Initialize() {
  std::lock_guard<std::mutex> g(init_mu_);
  if (context_ == nullptr) return TQ_E_NOCLASS;
  TQULONG port = 0;
  ITQGDSKey* engine = TQGDSCurrentEngine(context_);
  // The table in use stays attached while the new one is opened: records
  // that fill a batch meanwhile go to it rather than being dropped.  Every
  // way out that does not attach a new table detaches the old one, so a
  // failed re-initialisation leaves the log without a table.
  struct Detach {
    HTTPCache& cache;
    bool armed = true;
    ~Detach() {
      if (armed) cache.Attach(nullptr, nullptr);
    }
  } detach{cache_};
  if (engine != nullptr) {
    if (TQGDSGetValueLong(engine, "Port", &port, 0, 0) != TQ_S_OK) port = 0;
    engine->Release();
  }
  TQULONG enabled = 0, log_port = 0;
  TQGDSCurrentGetLong(context_, kLoggingKey, "EnableHTTPLog", &enabled, 0);
  TQGDSCurrentGetLong(context_, kHTTPLogKey, "Port", &log_port, 0);
  if (log_port != port) return TQ_S_OK;
  if (enabled == 0) {
    Log(MSG_DISABLED, TQEVENT_INFO);
    return TQ_S_OK;
  }
  char source[200] = "", database[200] = "", table[200] = "", user[200] = "", stored[200] = "";
  TQGDSCurrentGetString(context_, kLoggingKey, "HttpDataSource", source, sizeof source, "");
  TQGDSCurrentGetString(context_, kLoggingKey, "HttpDatabase", database, sizeof database, "");
  TQGDSCurrentGetString(context_, kLoggingKey, "HttpTable", table, sizeof table, "");
  TQGDSCurrentGetString(context_, kLoggingKey, "HttpUser", user, sizeof user, "");
  TQGDSCurrentGetString(context_, kLoggingKey, "HttpPswd", stored, sizeof stored, "");
  TQULONG batch = 100, interval = 60;
  TQGDSCurrentGetLong(context_, kLoggingKey, "HttpBatchSize", &batch, 100);
  TQGDSCurrentGetLong(context_, kLoggingKey, "HttpBatchInterval", &interval, 60);
  // Deciphered only to open the connection; a password that cannot be
  // deciphered opens no table.
  char password[sizeof stored * 4];
  password[0] = 0;
  if (stored[0] != 0 && orvanedecipherstring(stored, password, sizeof password) != TQ_S_OK) {
    Log(MSG_NO_CONNECTION, TQEVENT_WARNING);
    return TQ_E_NOCLASS;
  }
  ITQObject* obj = nullptr;
  if (context_->GetObject("IID_ITQModuleData", 0, 0, 0, &obj, nullptr) != TQ_S_OK || obj == nullptr) {
    explicit_bzero(password, sizeof password);
    Log(MSG_NO_DATA, TQEVENT_WARNING);
    return TQ_E_NOCLASS;
  }
  ITQModuleData* data = nullptr;
  TQSTATUS st = obj->QueryInterface(IID_ITQModuleData, reinterpret_cast<void**>(&data));
  obj->Release();
  if (st != TQ_S_OK || data == nullptr) {
    explicit_bzero(password, sizeof password);
    return TQ_E_NOCLASS;
  }
  ITQValList* list = TQCreateValList();
  ITQObject* conn = nullptr;
  st = TQ_E_OUTOFMEMORY;
  if (list != nullptr) {
    list->SetValString("DSN", source);
    list->SetValString("DB", database);
    list->SetValString("USER", user);
    list->SetValString("PSWD", password);
    st = data->CreateDataConn(0, kDataDriver, list, &conn);
    list->Release();
  }
  explicit_bzero(password, sizeof password);
  data->Release();
  ITQDataConn* dc = nullptr;
  if (st == TQ_S_OK && conn != nullptr) conn->QueryInterface(IID_ITQDataConn, reinterpret_cast<void**>(&dc));
  if (conn != nullptr) conn->Release();
  if (dc == nullptr) {
    Log(MSG_NO_CONNECTION, TQEVENT_WARNING);
    return TQ_E_NOCLASS;
  }
  ITQTable* t = nullptr;
  st = dc->OpenTable(table, &t);
  if (st != TQ_S_OK || t == nullptr) {
    dc->Release();
    if (t != nullptr) t->Release();
    Log(MSG_NO_TABLE, TQEVENT_WARNING);
    return TQ_E_NOCLASS;
  }
  st = SetSchedule(interval * 1000, batch);
  cache_.Attach(t, dc);
  detach.armed = false;
  dc->Release();
  t->Release();
  Log(st == TQ_S_OK ? MSG_ATTACHED : MSG_SCHEDULE_FAILED, st == TQ_S_OK ? TQEVENT_INFO : TQEVENT_WARNING);
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// Administration.

namespace {

struct HItem {
  TQUSHORT id;
  const char* name;
  TQBYTE type;
  TQULONG def;
};

constexpr HItem kHItems[] = {
    {20, "EnableHTTPLog", TQADMIN_TYPE_BYTE, 0},      {50, "HttpDataSource", TQADMIN_TYPE_STRING, 0},
    {60, "HttpDatabase", TQADMIN_TYPE_STRING, 0},     {70, "HttpUser", TQADMIN_TYPE_STRING, 0},
    {80, "HttpPswd", TQADMIN_TYPE_STRING, 0},         {90, "HttpTable", TQADMIN_TYPE_STRING, 0},
    {140, "HttpBatchSize", TQADMIN_TYPE_LONG, 100},   {150, "HttpBatchInterval", TQADMIN_TYPE_LONG, 60},
};

const HItem* FindHItem(TQUSHORT id) {
  for (const HItem& i : kHItems) {
    if (i.id == id) return &i;
  }
  return nullptr;
}

}  // namespace

HTTPLogAdmin::HTTPLogAdmin(HTTPLog* log, ITQContext* context)
    : TQAdmin("HTTPLog Basic", "provides HTTP logging service", log != nullptr ? log->AsObject() : nullptr,
              context),
      log_(log) {
  if (owner_ != nullptr) owner_->Release();
}

TQSTATUS HTTPLogAdmin::ExecuteCmd(TQULONG cmd, TQULONG kind, ITQValList* in, ITQValList* out,
                                  ITQContext* context) {
  if (in == nullptr || out == nullptr || context == nullptr || log_ == nullptr) return TQ_E_FAIL;
  if ((kind & TQADMIN_KIND_SPECIFIC) != 0) {
    if (cmd == 10) return log_->Initialize();
    if (cmd == 20) return log_->Flush();
    return TQAdmin::ExecuteCmd(cmd, kind, in, out, context);
  }
  TQSTATUS st;
  switch (cmd) {
    case 100: st = SetConfig(in, context); break;
    case 110: st = GetConfig(in, context); break;
    case 120: st = SetValues(in, context); break;
    case 130: st = GetValues(in, context); break;
    default: return TQAdmin::ExecuteCmd(cmd, kind, in, out, context);
  }
  if (st != TQ_S_OK) return st;
  return TQAdmin::ExecuteCmd(cmd, kind, in, out, context);
}

TQSTATUS HTTPLogAdmin::SetConfig(ITQValList* in, ITQContext* ctx) {
  unsigned char* data = nullptr;
  TQULONG size = 0;
  TQSTATUS st = TQAdminGetBuffer(in, "inbuf", &data, &size);
  if (st != TQ_S_OK) return st;
  AdminReader r(data, size);
  TQUSHORT count = 0;
  TQBYTE keep = 0;
  if (!r.U16(&count) || !r.U8(&keep)) return TQ_E_FAIL;
  for (TQUSHORT n = 0; n < count; ++n) {
    TQUSHORT id = 0;
    TQBYTE type = 0;
    if (!r.U16(&id) || !r.U8(&type)) return TQ_E_FAIL;
    if (id == 500 || id == 510) {
      TQULONG v = 0;
      if (!r.U32(&v)) return TQ_E_FAIL;
      HTTPCache& c = log_->Cache();
      if (id == 500) {
        log_->SetSchedule(v, c.BatchSize());
      } else {
        log_->SetSchedule(c.Interval(), v);
      }
      continue;
    }
    if (id == 520 || id == 550) {
      TQBYTE v = 0;
      if (!r.U8(&v)) return TQ_E_FAIL;
      log_->flags_[id == 520 ? 0 : 1].store(v);
      continue;
    }
    const HItem* item = FindHItem(id);
    if (item == nullptr || item->type != type) return TQ_E_FAIL;
    bool too_long = false;
    st = StoreLogSetting(r, ctx, id, item->name, type, kMaxSettingText, nullptr, &too_long);
    if (too_long) {
      log_->LogMsg(MSG_PASSWORD_TOO_LONG, TQEVENT_WARNING, TQLONG(kMaxStoredPassword), TQLONG(kSafePasswordLength));
    }
    if (st != TQ_S_OK) return st;
  }
  if (keep == 0) log_->Initialize();
  return TQ_S_OK;
}

TQSTATUS HTTPLogAdmin::GetConfig(ITQValList* in, ITQContext* ctx) {
  unsigned char *ib = nullptr, *ob = nullptr;
  TQULONG isize = 0, osize = 0;
  TQSTATUS st = TQAdminGetBuffer(in, "inbuf", &ib, &isize);
  if (st != TQ_S_OK) return st;
  st = TQAdminGetBuffer(in, "outbuf", &ob, &osize);
  if (st != TQ_S_OK) return st;
  AdminReader r(ib, isize);
  AdminWriter w(ob, osize);
  if (!w.U16(0)) return TQ_E_BUFTOOSMALL;
  TQUSHORT count = 0;
  if (!r.U16(&count) || !r.Skip(1)) return TQ_E_FAIL;
  for (TQUSHORT n = 0; n < count; ++n) {
    TQUSHORT id = 0;
    if (!r.U16(&id)) return TQ_E_FAIL;
    bool ok;
    if (id == 500 || id == 510) {
      HTTPCache& c = log_->Cache();
      ok = w.U8(TQADMIN_TYPE_LONG) && w.U32(id == 500 ? c.Interval() : c.BatchSize());
    } else if (id == 520 || id == 550) {
      ok = w.U8(TQADMIN_TYPE_BYTE) && w.U8(log_->flags_[id == 520 ? 0 : 1].load());
    } else {
      const HItem* item = FindHItem(id);
      if (item == nullptr) {
        w.PutU16(0, 0);
        return TQ_E_FAIL;
      }
      st = AnswerLogSetting(w, ctx, item->name, item->type, item->def, &ok);
      if (st != TQ_S_OK) return st;
    }
    if (!ok) {
      w.PutU16(0, 0);
      return TQ_E_BUFTOOSMALL;
    }
  }
  w.PutU16(0, static_cast<TQUSHORT>(w.Pos() - 2));
  return TQ_S_OK;
}

TQSTATUS HTTPLogAdmin::SetValues(ITQValList* in, ITQContext* ctx) {
  unsigned char* data = nullptr;
  TQULONG size = 0;
  TQSTATUS st = TQAdminGetBuffer(in, "inbuf", &data, &size);
  if (st != TQ_S_OK) return st;
  AdminReader r(data, size);
  TQUSHORT tag = 0, count = 0;
  TQBYTE keep = 0;
  if (!r.U16(&tag) || !r.U16(&count) || !r.Skip(1) || !r.U8(&keep)) return TQ_E_FAIL;
  if (tag != 100) return TQ_E_FAIL;
  if (keep == 0) {
    ITQGDSKey* current = TQGDSCurrent(ctx);
    if (current == nullptr) return TQ_E_FAIL;
    ITQGDSKey* vars = nullptr;
    st = current->CreateSubKey(kInputVars, nullptr, 0, &vars);
    current->Release();
    if (st != TQ_S_OK || vars == nullptr) return st != TQ_S_OK ? st : TQ_E_FAIL;
    TQValuesClear(vars);
    vars->Release();
  }
  for (TQUSHORT n = 0; n < count; ++n) {
    const char* name = nullptr;
    TQBYTE type = 0;
    if (!r.Str(&name, kMaxValueName) || name[0] == 0 || !r.U8(&type)) return TQ_E_FAIL;
    if (type == TQADMIN_TYPE_STRING) {
      const char* text = nullptr;
      if (!r.Str(&text, kAnswerText - 1)) return TQ_E_FAIL;
      st = TQGDSCurrentSetString(ctx, kInputVars, name, text);
    } else if (type == TQADMIN_TYPE_LONG) {
      TQULONG v = 0;
      if (!r.U32(&v)) return TQ_E_FAIL;
      st = TQGDSCurrentSetLong(ctx, kInputVars, name, v);
    } else {
      return TQ_E_FAIL;
    }
    if (st != TQ_S_OK) return st;
  }
  return TQ_S_OK;
}

TQSTATUS HTTPLogAdmin::GetValues(ITQValList* in, ITQContext* ctx) {
  unsigned char *ib = nullptr, *ob = nullptr;
  TQULONG isize = 0, osize = 0;
  TQSTATUS st = TQAdminGetBuffer(in, "inbuf", &ib, &isize);
  if (st != TQ_S_OK) return st;
  st = TQAdminGetBuffer(in, "outbuf", &ob, &osize);
  if (st != TQ_S_OK) return st;
  AdminWriter w(ob, osize);
  if (!w.U16(0) || !w.U16(0)) return TQ_E_BUFTOOSMALL;
  AdminReader r(ib, isize);
  TQUSHORT tag = 0;
  if (!r.Skip(1) || !r.U16(&tag) || tag != 100) return TQ_E_FAIL;
  ITQGDSKey* current = TQGDSCurrent(ctx);
  if (current == nullptr) return TQ_E_FAIL;
  ITQGDSKey* vars = nullptr;
  st = current->GetSubKey(kInputVars, &vars);
  current->Release();
  if (st != TQ_S_OK || vars == nullptr) return st != TQ_S_OK ? st : TQ_E_FAIL;
  TQUSHORT count = 0;
  for (TQULONG index = 0;; ++index) {
    char name[256];
    unsigned char value[kAnswerText];
    TQULONG name_length = sizeof name, type = 0, length = sizeof value;
    if (vars->EnumValues(index, name, &name_length, &type, value, &length) != TQ_S_OK) break;
    bool ok;
    if (type == TQGDS_TYPE_STRING) {
      value[sizeof value - 1] = 0;
      if (length < sizeof value) value[length] = 0;
      ok = w.Str(name) && w.U8(TQADMIN_TYPE_STRING) && w.Str(reinterpret_cast<const char*>(value));
    } else if (type == TQGDS_TYPE_DWORD && length >= 4) {
      TQULONG v = 0;
      std::memcpy(&v, value, 4);
      ok = w.Str(name) && w.U8(TQADMIN_TYPE_LONG) && w.U32(v);
    } else {
      vars->Release();
      return TQ_E_FAIL;
    }
    if (!ok) {
      vars->Release();
      return TQ_E_BUFTOOSMALL;
    }
    ++count;
  }
  vars->Release();
  w.PutU16(0, static_cast<TQUSHORT>(w.Pos() - 2));
  w.PutU16(2, count);
  return TQ_S_OK;
}
