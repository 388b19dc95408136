// The template module's internal pieces: its message ids and statuses and
// its administration object.
#pragma once

#include "template.h"
#include "tqadmin.h"
#include "tqtmplmodule.h"

constexpr TQULONG TQ_MSG_TMPL_NONAME = 0x80150001u;
constexpr TQULONG TQ_MSG_TMPL_NOTFOUND = 0x80150002u;  // name
constexpr TQULONG TQ_MSG_TMPL_CHANGED = 0x80150003u;
constexpr TQULONG TQ_MSG_TMPL_NOTEMPLATE = 0x80150004u;
constexpr TQULONG TQ_MSG_TMPL_NOELEMENT = 0x80150005u;
// An include name from a value refused because the search directory it was
// found in has a real path too long to check (name, directory, PATH_MAX).
constexpr TQULONG TQ_MSG_TMPL_DIRTOOLONG = 0x80150011u;
// An include name from a value refused because where the file found for it
// lies could not be checked (name, path, reason).
constexpr TQULONG TQ_MSG_TMPL_UNCHECKED = 0x80150012u;
// No file found for a name.
constexpr TQSTATUS TQ_E_TMPL_NOTFOUND = 0x80150002u;

// "Module Template Basic": counts on its module (a plain pointer; the module
// owns it), and serves commands 510 and 520 ("speccmd") and 100, 110 and 140
// ("gencmd", "speccmdext") over the buffers "inbuf" and "outbuf".
class TQTemplateModuleAdmin final : public TQAdmin {
 public:
  explicit TQTemplateModuleAdmin(TQTemplateModule* module);

  TQSTATUS QueryInterface(const GUID& iid, void** out) override;
  TQULONG AddRef() override;
  TQULONG Release() override;
  TQSTATUS ExecuteCmd(TQULONG cmd, TQULONG kind, ITQValList* in, ITQValList* out, ITQContext* context) override;

 protected:
  // Statistics 10 (templates loaded) and 20 (templates cached).
  bool GetStatistic(TQUSHORT id, TQULONG* value) override;

 private:
  TQSTATUS ListKeys(ITQValList* in);
  TQSTATUS SetPaths(ITQValList* in, ITQContext* context);
  TQSTATUS GetPaths(ITQValList* in, ITQContext* context);
  TQSTATUS GetCounters(ITQValList* in);

  TQTemplateModule* module_;
};
