// Administration commands of the event log.
#include <cstring>

#include "tqbytes.h"
#include "logmodules.h"
#include "logsettings.h"
#include "tqcipher.h"
#include "tqprofile.h"
#include "tqvallist.h"

namespace {

// SetConfig and GetConfig look an id up here, through FindItem, once it is neither 500 nor 510 and
// Switch gives null for it. SetConfig refuses an item whose type byte differs from its row's.
constexpr TQAdminItem kItems[] = {
    {10, "EnableEvtLog", TQADMIN_TYPE_BYTE, 0, 0},
    {30, "Mode", TQADMIN_TYPE_BYTE, 0, 0},
    {40, "LogEventDB", TQADMIN_TYPE_BYTE, 0, 0},
    {50, "EvtDataSource", TQADMIN_TYPE_STRING, 0, kMaxAnswerText},
    {60, "EvtDatabase", TQADMIN_TYPE_STRING, 0, kMaxAnswerText},
    {70, "EvtUser", TQADMIN_TYPE_STRING, 0, kMaxAnswerText},
    {80, "EvtPswd", TQADMIN_TYPE_STRING, 0, kMaxSettingText},
    {90, "EvtTable", TQADMIN_TYPE_STRING, 0, kMaxAnswerText},
    {110, "System", TQADMIN_TYPE_BYTE, 0, 0},
    {120, "Text", TQADMIN_TYPE_BYTE, 0, 0},
    {130, "TextPath", TQADMIN_TYPE_STRING, 0, kMaxAnswerText},
    {140, "EvtBatchSize", TQADMIN_TYPE_LONG, 100, 0},
    {150, "EvtBatchInterval", TQADMIN_TYPE_LONG, 60, 0},
    {160, "EnableRotation", TQADMIN_TYPE_BYTE, 0, 0},
    {170, "RotateTime", TQADMIN_TYPE_STRING, 0, kMaxAnswerText},
    {180, "ProcessConsole", TQADMIN_TYPE_BYTE, 1, 0},
};

}  // namespace

EventLogAdmin::EventLogAdmin(EventLog* log, ITQContext* context)
    : LogConfigAdmin("EventLog Basic", "provides logging service", log, context) {
  SetItems(kItems);
}

// The pointer leads into the log itself, so SetConfig changes these bytes in memory, without
// StoreLogSetting or AfterStore.
std::atomic<unsigned char>* EventLogAdmin::Switch(TQUSHORT id) {
  if (id == 520) return &log_->enabled_;
  if (id == 530) return &log_->system_;
  if (id == 540) return &log_->database_;
  return nullptr;
}

// The console switch (180) takes effect at once, and the log is then not
// reopened.
TQSTATUS EventLogAdmin::AfterStore(TQUSHORT id, TQULONG number, bool* reopen) {
  // The flag covers the whole command and SetConfig never raises it again: ids 140 and 180 sent
  // together with keep 0 are both stored, but Initialize is not called.
  if (id != 180) return TQ_S_OK;
  *reopen = false;
  // Closing first means a repeated 1 opens the console log afresh, while 0 ends with it closed.
  log_->CloseConsoleLog();
  return number != 0 ? log_->OpenConsoleLog() : TQ_S_OK;
}
