// Administration commands of the event log.
#include <cstring>

#include "tqbytes.h"
#include "logmodules.h"
#include "logsettings.h"
#include "tqcipher.h"
#include "tqprofile.h"
#include "tqvallist.h"

namespace {

constexpr TQULONG kMsgPasswordTooLong = 0x80190005u;

struct Item {
  TQUSHORT id;
  const char* name;
  TQBYTE type;
  TQULONG def;          // numbers
  TQULONG max_length;   // strings
};

constexpr Item kItems[] = {
    {10, "EnableEvtLog", TQADMIN_TYPE_BYTE, 0, 0},
    {30, "Mode", TQADMIN_TYPE_BYTE, 0, 0},
    {40, "LogEventDB", TQADMIN_TYPE_BYTE, 0, 0},
    {50, "EvtDataSource", TQADMIN_TYPE_STRING, 0, kMaxSettingText},
    {60, "EvtDatabase", TQADMIN_TYPE_STRING, 0, kMaxSettingText},
    {70, "EvtUser", TQADMIN_TYPE_STRING, 0, kMaxSettingText},
    {80, "EvtPswd", TQADMIN_TYPE_STRING, 0, kMaxSettingText},
    {90, "EvtTable", TQADMIN_TYPE_STRING, 0, kMaxSettingText},
    {110, "System", TQADMIN_TYPE_BYTE, 0, 0},
    {120, "Text", TQADMIN_TYPE_BYTE, 0, 0},
    {130, "TextPath", TQADMIN_TYPE_STRING, 0, kMaxSettingText},
    {140, "EvtBatchSize", TQADMIN_TYPE_LONG, 100, 0},
    {150, "EvtBatchInterval", TQADMIN_TYPE_LONG, 60, 0},
    {160, "EnableRotation", TQADMIN_TYPE_BYTE, 0, 0},
    {170, "RotateTime", TQADMIN_TYPE_STRING, 0, kMaxRotateText},
    {180, "ProcessConsole", TQADMIN_TYPE_BYTE, 1, 0},
};

const Item* FindItem(TQUSHORT id) {
  for (const Item& i : kItems) {
    if (i.id == id) return &i;
  }
  return nullptr;
}

}  // namespace

EventLogAdmin::EventLogAdmin(EventLog* log, ITQContext* context)
    : TQAdmin("EventLog Basic", "provides logging service", log != nullptr ? log->AsObject() : nullptr,
              context),
      log_(log) {
  if (owner_ != nullptr) owner_->Release();
}

TQSTATUS EventLogAdmin::ExecuteCmd(TQULONG cmd, TQULONG kind, ITQValList* in, ITQValList* out,
                                   ITQContext* context) {
  if (in == nullptr || out == nullptr || context == nullptr || log_ == nullptr) return TQ_E_FAIL;
  if ((kind & TQADMIN_KIND_SPECIFIC) != 0) {
    if (cmd == 10) return log_->Initialize();
    if (cmd == 20) return log_->Flush();
    return TQAdmin::ExecuteCmd(cmd, kind, in, out, context);
  }
  TQSTATUS st;
  if (cmd == TQADMIN_SET_CONFIG) {
    st = SetConfig(in, context);
  } else if (cmd == TQADMIN_GET_CONFIG) {
    st = GetConfig(in, context);
  } else {
    return TQAdmin::ExecuteCmd(cmd, kind, in, out, context);
  }
  if (st != TQ_S_OK) return st;
  return TQAdmin::ExecuteCmd(cmd, kind, in, out, context);
}

TQSTATUS EventLogAdmin::SetConfig(ITQValList* in, ITQContext* ctx) {
  unsigned char* data = nullptr;
  TQULONG size = 0;
  TQSTATUS st = TQAdminGetBuffer(in, "inbuf", &data, &size);
  if (st != TQ_S_OK) return st;
  AdminReader r(data, size);
  TQUSHORT count = 0;
  TQBYTE keep = 0;
  if (!r.U16(&count) || !r.U8(&keep)) return TQ_E_FAIL;
  bool reopen = keep == 0;
  for (TQUSHORT n = 0; n < count; ++n) {
    TQUSHORT id = 0;
    TQBYTE type = 0;
    if (!r.U16(&id) || !r.U8(&type)) return TQ_E_FAIL;
    if (id == 500 || id == 510) {
      TQULONG v = 0;
      if (!r.U32(&v)) return TQ_E_FAIL;
      EventCache& c = log_->Cache();
      if (id == 500) {
        log_->SetSchedule(v, c.BatchSize());
      } else {
        log_->SetSchedule(c.Interval(), v);
      }
      continue;
    }
    if (id == 520 || id == 530 || id == 540) {
      TQBYTE v = 0;
      if (!r.U8(&v)) return TQ_E_FAIL;
      (id == 520 ? log_->enabled_ : id == 530 ? log_->system_ : log_->database_).store(v);
      continue;
    }
    const Item* item = FindItem(id);
    if (item == nullptr || item->type != type) return TQ_E_FAIL;
    TQULONG v = 0;
    bool too_long = false;
    st = StoreLogSetting(r, ctx, id, item->name, type, item->max_length, &v, &too_long);
    if (too_long) {
      log_->LogMsg(kMsgPasswordTooLong, TQEVENT_WARNING, TQLONG(kMaxStoredPassword), TQLONG(kSafePasswordLength));
    }
    if (st != TQ_S_OK) return st;
    if (id == 180) {
      reopen = false;
      log_->CloseConsoleLog();
      if (v != 0) {
        st = log_->OpenConsoleLog();
        if (st != TQ_S_OK) return st;
      }
    }
  }
  if (reopen) log_->Initialize();
  return TQ_S_OK;
}

TQSTATUS EventLogAdmin::GetConfig(ITQValList* in, ITQContext* ctx) {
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
      EventCache& c = log_->Cache();
      ok = w.U8(TQADMIN_TYPE_LONG) && w.U32(id == 500 ? c.Interval() : c.BatchSize());
    } else if (id == 520 || id == 530 || id == 540) {
      ok = w.U8(TQADMIN_TYPE_BYTE) &&
           w.U8((id == 520 ? log_->enabled_ : id == 530 ? log_->system_ : log_->database_).load());
    } else {
      const Item* item = FindItem(id);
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
