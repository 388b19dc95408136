// The configuration commands both logs answer alike: SET_CONFIG (100) and
// GET_CONFIG (110) over the item table the log's administration object hands
// to TQAdmin, the log's schedule (500 interval, 510 batch size) and its
// switch bytes; the specific commands 10 (reopen) and 20 (flush).  `Admin`
// supplies what differs:
//   std::atomic<unsigned char>* Switch(TQUSHORT id)  the switch an id names, or null;
//   TQSTATUS AfterStore(TQUSHORT id, TQULONG number, bool* reopen)
//                                                    what follows a stored item;
//   static constexpr TQULONG kPasswordTooLong        the message of a refused password;
//   bool OtherCommand(TQULONG cmd, ITQValList* in, ITQContext* ctx, TQSTATUS* st)
//                                                    a general command of its own.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "tqblock.h"
#include "logsettings.h"
#include "tqadmin.h"
#include "tqeventlog.h"

template <class Admin, class Log>
class LogConfigAdmin : public TQAdmin {
 public:
  // The owner deletes its administration object: no reference is kept on it.
  void Detach() {
    log_ = nullptr;
    owner_ = nullptr;
  }

  // A general command that succeeds goes on to TQAdmin::ExecuteCmd.
  TQSTATUS ExecuteCmd(TQULONG cmd, TQULONG kind, ITQValList* in, ITQValList* out, ITQContext* context) override {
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
    } else if (!static_cast<Admin*>(this)->OtherCommand(cmd, in, context, &st)) {
      return TQAdmin::ExecuteCmd(cmd, kind, in, out, context);
    }
    if (st != TQ_S_OK) return st;
    return TQAdmin::ExecuteCmd(cmd, kind, in, out, context);
  }

 protected:
  LogConfigAdmin(const char* name, const char* description, Log* log, ITQContext* context)
      : TQAdmin(name, description, nullptr, context), log_(log) {
    // The log deletes its administration object: no reference on it, so
    // that neither keeps the other alive.
    owner_ = log != nullptr ? log->AsObject() : nullptr;
  }

  // The whole command is read and checked before anything changes: a
  // refused command (a bad item anywhere, a truncated buffer, a password
  // that cannot be kept) leaves the store, the schedule and the switches as
  // they were.  The log reopens only when the whole command was applied.
  TQSTATUS SetConfig(ITQValList* in, ITQContext* ctx) {
    Admin* self = static_cast<Admin*>(this);
    unsigned char* data = nullptr;
    TQULONG size = 0;
    TQSTATUS st = TQAdminGetBuffer(in, "inbuf", &data, &size);
    if (st != TQ_S_OK) return st;
    TQBlockReader r(data, size);
    TQUSHORT count = 0;
    TQBYTE keep = 0;
    if (!r.U16(&count) || !r.U8(&keep)) return TQ_E_FAIL;
    struct Change {
      TQUSHORT id;
      std::atomic<unsigned char>* sw;
      LogSettingValue value;
    };
    std::vector<Change> changes;
    st = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&]() -> TQSTATUS {
      changes.reserve(count);
      for (TQUSHORT n = 0; n < count; ++n) {
        Change c{0, nullptr, {}};
        TQBYTE type = 0;
        if (!r.U16(&c.id) || !r.U8(&type)) return TQ_E_FAIL;
        if (c.id == 500 || c.id == 510) {
          if (!r.U32(&c.value.number)) return TQ_E_FAIL;
        } else if ((c.sw = self->Switch(c.id)) != nullptr) {
          TQBYTE v = 0;
          if (!r.U8(&v)) return TQ_E_FAIL;
          c.value.number = v;
        } else {
          const TQAdminItem* item = FindItem(c.id);
          if (item == nullptr || item->type != type) return TQ_E_FAIL;
          bool too_long = false;
          st = ReadLogSetting(r, c.id, item->name, type, item->max_length, &c.value, &too_long);
          if (too_long) {
            log_->LogMsg(Admin::kPasswordTooLong, TQEVENT_WARNING, TQLONG(kMaxStoredPassword),
                         TQLONG(kSafePasswordLength));
          }
          if (st != TQ_S_OK) return st;
        }
        changes.push_back(std::move(c));
      }
      return TQ_S_OK;
    });
    if (st != TQ_S_OK) return st;
    bool reopen = keep == 0;
    for (const Change& c : changes) {
      if (c.id == 500 || c.id == 510) {
        auto& cache = log_->Cache();
        if (c.id == 500) {
          log_->SetSchedule(c.value.number, cache.BatchSize());
        } else {
          log_->SetSchedule(cache.Interval(), c.value.number);
        }
        continue;
      }
      if (c.sw != nullptr) {
        c.sw->store(static_cast<unsigned char>(c.value.number));
        continue;
      }
      st = StoreLogSetting(ctx, c.value);
      if (st != TQ_S_OK) return st;
      st = self->AfterStore(c.id, c.value.number, &reopen);
      if (st != TQ_S_OK) return st;
    }
    if (reopen) log_->Initialize();
    return TQ_S_OK;
  }

  // A refused command leaves "outbuf" with a length of 0.
  TQSTATUS GetConfig(ITQValList* in, ITQContext* ctx) {
    Admin* self = static_cast<Admin*>(this);
    unsigned char *ib = nullptr, *ob = nullptr;
    TQULONG isize = 0, osize = 0;
    TQSTATUS st = TQAdminGetBuffers(in, &ib, &isize, &ob, &osize);
    if (st != TQ_S_OK) return st;
    TQBlockReader r(ib, isize);
    TQBlockWriter w(ob, ob != nullptr ? osize : 0);
    if (!w.U16(0)) return TQ_E_BUFTOOSMALL;
    TQUSHORT count = 0;
    if (!r.U16(&count) || !r.Skip(1)) return TQ_E_FAIL;
    for (TQUSHORT n = 0; n < count; ++n) {
      TQUSHORT id = 0;
      if (!r.U16(&id)) return TQ_E_FAIL;
      bool ok;
      if (id == 500 || id == 510) {
        auto& c = log_->Cache();
        ok = w.U8(TQADMIN_TYPE_LONG) && w.U32(id == 500 ? c.Interval() : c.BatchSize());
      } else if (std::atomic<unsigned char>* sw = self->Switch(id)) {
        ok = w.U8(TQADMIN_TYPE_BYTE) && w.U8(sw->load());
      } else {
        const TQAdminItem* item = FindItem(id);
        if (item == nullptr) {
          w.Set16(0, 0);
          return TQ_E_FAIL;
        }
        st = AnswerLogSetting(w, ctx, item->name, item->type, item->def, &ok);
        if (st != TQ_S_OK) return st;
      }
      if (!ok) {
        w.Set16(0, 0);
        return TQ_E_BUFTOOSMALL;
      }
    }
    w.Set16(0, static_cast<TQUSHORT>(w.Size() - 2));
    return TQ_S_OK;
  }

  Log* log_;
};
