// The access list's marshalled form: any bytes are read within their length
// into a fresh list; a form that is taken is written back, and that form
// reads back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/acl/acl.h"
#include "core/principal/principal.h"
#include "fakes.h"
#include "marshalfuzz.h"

namespace {

struct World {
  TQComPtr<tqtest::FakeContext> ctx{new tqtest::FakeContext()};
  TQComPtr<PrincipalModule> principals{new PrincipalModule()};
  World() { Register(); }
  void Register() {
    ctx->SetObject("IID_ITQPrincipalFactory", 0, 0, 0, static_cast<ITQPrincipalFactory*>(principals.get()),
                   nullptr, nullptr, 0);
  }
};

std::vector<unsigned char> Form(tqacl::TQACL* acl) { return tqfuzz::MarshalledForm(acl); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Lives for the run, like a process's principal module: never destroyed.
  static World& world = *new World();
  std::vector<unsigned char> copy(data, data + size);  // exactly the given bytes
  TQComPtr<tqacl::TQACLModule> module(new tqacl::TQACLModule());
  module->Init(world.ctx.get());
  TQComPtr<ITQACL> a;
  TQComPtr<ITQACL> b;
  module->CreateACL(0, a.put());
  module->CreateACL(0, b.put());
  auto* first = static_cast<tqacl::TQACL*>(a.get());
  auto* second = static_cast<tqacl::TQACL*>(b.get());
  if (first->Unmarshal(copy.data(), static_cast<TQULONG>(copy.size())) == TQ_S_OK) {
    std::vector<unsigned char> back = Form(first);
    if (second->Unmarshal(back.data(), static_cast<TQULONG>(back.size())) != TQ_S_OK) __builtin_trap();
    if (Form(second) != back) __builtin_trap();
  }
  a.reset();
  b.reset();
  world.ctx->Clear();  // drops the module's registration
  world.Register();
  return 0;
}
