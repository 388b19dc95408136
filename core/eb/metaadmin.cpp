// Container defaults, class summaries and tool help.
#include <cstring>

#include "meta.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqprofile.h"
#include "tqsecurity.h"

namespace {

// Serves container defaults, class summaries and small tool helpers, all reporting through
// TQSTATUS and out parameters. Defaults are read from GDS on first use and then answered from
// memory; Get and Set share the value array, the mask of filled entries and one lock. The summary
// object only hands back what its constructor stored. The helpers keep nothing but the module,
// through which the refresh call reaches its context.
constexpr char kSubKey[] = "EB";

}  // namespace

// ---------------------------------------------------------------------------

TQEBMetaAdmin::TQEBMetaAdmin(TQEBModule* module) : module_(TQComPtr<TQEBModule>::share(module)) {}

TQEBMetaAdmin::~TQEBMetaAdmin() = default;

TQSTATUS TQEBMetaAdmin::Get(int which, TQULONG* out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  TQLockGuard hold(mu_);
  // The index serves as both bit number and array position, so entry 3 uses mask 8 and values_[3].
  // It is not range-checked: callers must pass a valid index into kTQEBMetaDefaults.
  const TQULONG bit = TQULONG(1) << which;
  if (cached_ & bit) {
    *out = values_[which];
    return TQ_S_OK;
  }
  TQULONG value = 0;
  TQSTATUS st = TQGDSCurrentHierGetLong(module_ ? module_->Context() : nullptr, kSubKey,
                                        kTQEBMetaDefaults[which].name, &value, kTQEBMetaDefaults[which].value,
                                        nullptr, TQLONG(TQGDS_HIER_ENGINE | TQGDS_HIER_WRITEBACK));
  // A failed read leaves the bit clear and *out untouched, so the next call asks GDS again.
  if (st != TQ_S_OK) return st;
  values_[which] = value;
  cached_ |= bit;
  *out = value;
  return TQ_S_OK;
}

TQSTATUS TQEBMetaAdmin::Set(int which, TQULONG value) {
  TQLockGuard hold(mu_);
  TQSTATUS st = TQGDSCurrentEngineSetLong(module_ ? module_->Context() : nullptr, kSubKey,
                                          kTQEBMetaDefaults[which].name, value);
  // Memory follows the store: when the write fails, Get keeps answering with the earlier value.
  if (st == TQ_S_OK) {
    values_[which] = value;
    cached_ |= TQULONG(1) << which;
  }
  return st;
}

// ---------------------------------------------------------------------------

TQEBMetaAdminInfo::TQEBMetaAdminInfo(TQEBModule* module, char, TQULONG major, TQULONG minor, const char* name,
                                     const GUID& guid, char enabled)
    : module_(TQComPtr<TQEBModule>::share(module)),
      major_(major),
      minor_(minor),
      name_(name ? name : ""),
      guid_(guid),
      enabled_(enabled) {}

TQEBMetaAdminInfo::~TQEBMetaAdminInfo() = default;

TQSTATUS TQEBMetaAdminInfo::GetVersion(TQULONG* major, TQULONG* minor) {
  if (major) *major = major_;
  if (minor) *minor = minor_;
  return TQ_S_OK;
}

TQSTATUS TQEBMetaAdminInfo::GetName(char* buffer, TQULONG size) {
  if (buffer == nullptr) return TQ_E_INVALIDARG;
  if (size == 0) return TQ_E_FAIL;
  buffer[0] = '\0';
  // The terminator counts, so "abc" needs a size of 4. The buffer was emptied first, so a caller
  // that ignores the failure still reads a valid empty string.
  if (name_.size() + 1 > size) return TQ_E_FAIL;
  std::memcpy(buffer, name_.c_str(), name_.size() + 1);
  return TQ_S_OK;
}

TQSTATUS TQEBMetaAdminInfo::GetGUID(GUID* out) { return TQSetOut(out, guid_, TQ_E_INVALIDARG); }

TQSTATUS TQEBMetaAdminInfo::GetIsEnabled(char* out) { return TQSetOut(out, enabled_, TQ_E_INVALIDARG); }

// ---------------------------------------------------------------------------

TQEBMetaToolHelp::TQEBMetaToolHelp(TQEBModule* module) : module_(TQComPtr<TQEBModule>::share(module)) {}

TQEBMetaToolHelp::~TQEBMetaToolHelp() = default;

TQSTATUS TQEBMetaToolHelp::CreateNewGuid(char* buffer, TQULONG size) {
  if (buffer == nullptr) return TQ_E_INVALIDARG;
  if (size == 0) return TQ_E_INVALIDARG;
  buffer[0] = '\0';
  GUID g;
  TQSTATUS st = TQCreateGUID(&g);
  if (st != TQ_S_OK) return st;
  char text[TQ_GUID_TEXT_SIZE];
  // The text is made in a local buffer first, so the caller's buffer receives either the whole
  // GUID or an empty string, never a cut one.
  st = TQGUIDToString(g, text, sizeof text);
  if (st != TQ_S_OK) return st;
  if (std::strlen(text) + 1 > size) return TQ_E_INVALIDARG;
  std::memcpy(buffer, text, std::strlen(text) + 1);
  return TQ_S_OK;
}

TQSTATUS TQEBMetaToolHelp::GetPrincipalName(ITQObject* object, char* buffer, TQULONG size) {
  if (object == nullptr || buffer == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQPrincipal> principal;
  TQSTATUS st = TQAs(object, principal);
  if (st != TQ_S_OK) return st;
  return principal->GetPrincipalName(buffer, size);
}

TQSTATUS TQEBMetaToolHelp::GetPrincipal(ITQObject* object, ITQPrincipal** out) {
  if (object == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  // The caller owns the returned reference and must release it.
  return TQAs(object, out);
}

TQSTATUS TQEBMetaToolHelp::StopGDSRefresh() {
  TQComPtr<ITQGDSAdmin> admin;
  ITQContext* ctx = module_ ? module_->Context() : nullptr;
  if (ctx == nullptr) return TQ_E_FAIL;
  TQSTATUS st = TQContextGet(ctx, "IID_ITQGDSAdmin", admin.put());
  if (st != TQ_S_OK) return st;
  if (!admin) return TQ_E_FAIL;
  // Success of the context lookup alone is not enough, hence the pointer test before this call.
  return admin->SetRefreshTime(0);
}
