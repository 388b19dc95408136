// Registration-script bytes through the record reader and the parsers into
// an in-memory key tree: class records through TQRegisterGUID, NLS records
// over the test NLS module, user, group and ACL records (and the ACLs of
// class records) over the recording security services of a context, which
// find every principal, group and ACL domain, so those records run their
// whole way.  Every record runs, also after a failing one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "enginefakes.h"
#include "fakes.h"
#include "nlsfake.h"
#include "core/tqreg/regscript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* quiet = std::fopen("/dev/null", "w");
  static tqtest::NLSFake* nls = new tqtest::NLSFake();
  static tqtest::EngineRecorder* rec = new tqtest::EngineRecorder();
  static tqtest::FakeContext* ctx = [] {
    auto* c = new tqtest::FakeContext();
    tqtest::RegisterRecordingSecurity(c, rec);
    return c;
  }();
  rec->Reset();
  g_msgOut = quiet;
  g_pNLSMod = nls;
  g_pContext = ctx;
  g_silentQ = size > 0 && (data[0] & 1);
  TQComPtr<tqtest::MemKey> root(new tqtest::MemKey());
  TQComPtr<ITQGDSKey> product;
  if (root->CreateSubKey("SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0", "", 0, product.put()) != TQ_S_OK) abort();
  product.reset();
  g_pKeyRoot = root.get();
  g_pGDSMod = nullptr;
  regscript::TextLines lines(std::string_view(reinterpret_cast<const char*>(data), size));
  regscript::RecordReader reader(std::ref(lines));
  std::string fields[4];
  bool last = false;
  while (reader.Read(fields, &last)) {
    std::string kept[4] = {fields[0], fields[1], fields[2], fields[3]};
    regscript::ClassRecord rec;
    std::string p[4];
    for (int i = 0; i < 4; ++i) p[i] = regscript::PrepareField(kept[i]);
    std::string name;
    if (regscript::RecordKind(p[0], &name) == regscript::Kind::Class &&
        regscript::ParseClassRecord(p[0], p[1], p[2], p[3], &rec) == regscript::ClassError::None &&
        !regscript::ValidIdText(rec.guid))
      abort();
    regscript::RunRecord(fields);
    if (last) break;
  }
  // No application key may hold a backslash: each is one key below the root.
  TQComPtr<ITQGDSKey> apps;
  if (root->GetSubKey("SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\NLS\\App NLS Setup", apps.put()) == TQ_S_OK) {
    char sub[512];
    for (TQULONG i = 0;; ++i) {
      TQULONG len = sizeof sub;
      if (apps->EnumSubKeys(i, sub, &len) != TQ_S_OK) break;
      TQComPtr<ITQGDSKey> k;
      if (apps->GetSubKey(sub, k.put()) != TQ_S_OK) abort();
    }
  }
  g_pKeyRoot = nullptr;
  return 0;
}
