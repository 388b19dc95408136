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
#include "marshalfuzz.h"

namespace {

struct World {
  TQComPtr<tqtest::FakeContext> ctx{new tqtest::FakeContext()};
  TQComPtr<PrincipalModule> principals{new PrincipalModule()};
  TQComPtr<AuthenticatorModule> auth{new AuthenticatorModule()};
  World() {
    ctx->SetObject("IID_ITQPrincipalFactory", 0, 0, 0, static_cast<ITQPrincipalFactory*>(principals.get()),
                   nullptr, nullptr, 0);
    auth->Init(ctx.get());
  }
};

std::vector<unsigned char> Form(ITQCred* cred) {
  TQComPtr<ITQMarshal> m = TQComPtr<ITQCred>::share(cred).TryAs<ITQMarshal>();
  if (!m) __builtin_trap();
  return tqfuzz::MarshalledForm(m.get());
}

TQSTATUS Take(ITQCred* cred, std::vector<unsigned char>& bytes) {
  TQComPtr<ITQMarshal> m = TQComPtr<ITQCred>::share(cred).TryAs<ITQMarshal>();
  if (!m) __builtin_trap();
  return m->Unmarshal(bytes.data(), static_cast<TQULONG>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Lives for the run, like a process's modules: never destroyed.
  static World& world = *new World();
  if (size == 0) return 0;
  std::vector<unsigned char> copy(data, data + size);  // exactly the given bytes
  TQComPtr<ITQCred> first;
  TQComPtr<ITQCred> second;
  if (world.auth->CreateCred(0, first.put()) != TQ_S_OK || world.auth->CreateCred(0, second.put()) != TQ_S_OK)
    __builtin_trap();
  std::vector<unsigned char> before = Form(first.get());
  if (Take(first.get(), copy) == TQ_S_OK) {
    std::vector<unsigned char> back = Form(first.get());
    if (Take(second.get(), back) != TQ_S_OK) __builtin_trap();
    if (Form(second.get()) != back) __builtin_trap();
  } else if (Form(first.get()) != before) {
    __builtin_trap();
  }
  return 0;
}
