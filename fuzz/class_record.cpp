// Packed class records from outside: written into an in-memory store in
// every mode, then packed again from what was stored.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fakes.h"
#include "tqclassreg.h"
#include "tqcore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const TQULONG mode = data[0];
  const unsigned char* record = data + 1;
  const TQULONG length = TQULONG(size - 1);

  TQComPtr<tqtest::FakeStore> store(new tqtest::FakeStore());
  TQComPtr<tqtest::FakeContext> ctx(new tqtest::FakeContext());
  ctx->SetObject("IID_ITQModuleGDS", 0, 0, 0, store.get(), nullptr, nullptr, 0);
  // The record is copied so that a reader looking past its end is caught.
  std::vector<unsigned char> copy(record, record + length);
  for (TQULONG m : {TQULONG(10), TQULONG(30), TQULONG(40), mode}) {
    (void)TQUnpackGUIDInfo(ctx.get(), copy.data(), m, length);
  }
  if (length >= 16) {
    GUID g;
    std::memcpy(&g, record, 16);
    TQntohGUID(&g);
    unsigned char* none = nullptr;
    TQULONG need = 0;
    if (TQPackGUIDInfo(ctx.get(), &g, &none, &need, 0) == TQ_S_OK) {
      std::vector<unsigned char> out(need);
      unsigned char* cur = out.data();
      TQULONG got = 0;
      if (TQPackGUIDInfo(ctx.get(), &g, &cur, &got, need) != TQ_S_OK || got != need) std::abort();
      // What was packed installs again.
      if (TQUnpackGUIDInfo(ctx.get(), out.data(), 30, TQULONG(out.size())) == TQ_E_INVALIDARG) std::abort();
    }
  }
  ctx->Clear();  // the store's registration goes before the store
  return 0;
}
