// The credential's marshalled form: any bytes are read within their length
// into a credential from CreateCred; a form that is taken is written back,
// and that form reads back into a fresh credential and writes the same
// bytes.  A refused form leaves the credential as it was.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/principal/principal.h"
#include "core/security/security.h"
#include "fakes.h"

namespace {

struct World {
  tqtest::FakeContext* ctx = new tqtest::FakeContext();
  PrincipalModule* principals = new PrincipalModule();
  AuthenticatorModule* auth = new AuthenticatorModule();
  World() {
    ctx->SetObject("IID_ITQPrincipalFactory", 0, 0, 0, static_cast<ITQPrincipalFactory*>(principals), nullptr,
                   nullptr, 0);
    auth->Init(ctx);
  }
};

std::vector<unsigned char> Form(ITQCred* cred) {
  ITQMarshal* m = nullptr;
  if (cred->QueryInterface(IID_ITQMarshal, reinterpret_cast<void**>(&m)) != TQ_S_OK) __builtin_trap();
  TQULONG n = 0;
  if (m->MarshalSize(&n) != TQ_S_OK) __builtin_trap();
  std::vector<unsigned char> out(n);
  if (m->Marshal(out.data()) != TQ_S_OK) __builtin_trap();
  m->Release();
  return out;
}

TQSTATUS Take(ITQCred* cred, std::vector<unsigned char>& bytes) {
  ITQMarshal* m = nullptr;
  if (cred->QueryInterface(IID_ITQMarshal, reinterpret_cast<void**>(&m)) != TQ_S_OK) __builtin_trap();
  TQSTATUS st = m->Unmarshal(bytes.data(), static_cast<TQULONG>(bytes.size()));
  m->Release();
  return st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;  // lives for the run, like a process's modules
  if (size == 0) return 0;
  std::vector<unsigned char> copy(data, data + size);  // exactly the given bytes
  ITQCred* first = nullptr;
  ITQCred* second = nullptr;
  if (world.auth->CreateCred(0, &first) != TQ_S_OK || world.auth->CreateCred(0, &second) != TQ_S_OK)
    __builtin_trap();
  std::vector<unsigned char> before = Form(first);
  if (Take(first, copy) == TQ_S_OK) {
    std::vector<unsigned char> back = Form(first);
    if (Take(second, back) != TQ_S_OK) __builtin_trap();
    if (Form(second) != back) __builtin_trap();
  } else if (Form(first) != before) {
    __builtin_trap();
  }
  first->Release();
  second->Release();
  return 0;
}
