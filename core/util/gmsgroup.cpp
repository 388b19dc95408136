// The store keys of server groups: "<product>\4.0\GMS\<group>".
#include "gdsutil.h"
#include "tqprofile.h"
#include "tqstatus.h"

namespace {

TQSTATUS open_group(ITQGDSKey* root, const char* group, ITQGDSKey** out) {
  const std::string path = tq_product({"4.0\\GMS\\", group});
  ITQGDSKey* key = nullptr;
  TQSTATUS st = root->CreateSubKey(path.c_str(), "GMS Group", 0, &key);
  if (st != TQ_S_OK) {
    if (key != nullptr) key->Release();
    return st;
  }
  if (key == nullptr) return TQ_E_FAIL;
  *out = key;
  return TQ_S_OK;
}

}  // namespace

TQSTATUS TQGetGMSGroupRegKeyGDS(ITQModuleGDS* store, const char* group, ITQGDSKey** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (store == nullptr || group == nullptr) return TQ_E_INVALIDARG;
  ITQGDSKey* root = nullptr;
  TQSTATUS st = store->GetLocalRoot(&root);
  if (st != TQ_S_OK || root == nullptr) return st != TQ_S_OK ? st : TQ_E_FAIL;
  st = open_group(root, group, out);
  root->Release();
  return st;
}

TQSTATUS TQGetGMSGroupRegKeyCTX(ITQContext* ctx, const char* group, ITQGDSKey** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (ctx == nullptr || group == nullptr) return TQ_E_INVALIDARG;
  ITQGDSKey* root = nullptr;
  TQSTATUS st = tq_gds_context_root(ctx, &root);
  if (st != TQ_S_OK || root == nullptr) return st != TQ_S_OK ? st : TQ_E_FAIL;
  st = open_group(root, group, out);
  root->Release();
  return st;
}
