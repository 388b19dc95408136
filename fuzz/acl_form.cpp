// The access list's marshalled form: any bytes are read within their length
// into a fresh list; a form that is taken is written back, and that form
// reads back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/acl/acl.h"
#include "core/principal/principal.h"
#include "fakes.h"

namespace {

struct World {
  tqtest::FakeContext* ctx = new tqtest::FakeContext();
  PrincipalModule* principals = new PrincipalModule();
  World() {
    ctx->SetObject("IID_ITQPrincipalFactory", 0, 0, 0, static_cast<ITQPrincipalFactory*>(principals), nullptr,
                   nullptr, 0);
  }
};

std::vector<unsigned char> Form(tqacl::TQACL* acl) {
  TQULONG n = 0;
  if (acl->MarshalSize(&n) != TQ_S_OK) __builtin_trap();
  std::vector<unsigned char> out(n);
  if (acl->Marshal(out.data()) != TQ_S_OK) __builtin_trap();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;  // lives for the run, like a process's principal module
  std::vector<unsigned char> copy(data, data + size);  // exactly the given bytes
  auto* module = new tqacl::TQACLModule();
  module->Init(world.ctx);
  ITQACL* a = nullptr;
  ITQACL* b = nullptr;
  module->CreateACL(0, &a);
  module->CreateACL(0, &b);
  auto* first = static_cast<tqacl::TQACL*>(a);
  auto* second = static_cast<tqacl::TQACL*>(b);
  if (first->Unmarshal(copy.data(), static_cast<TQULONG>(copy.size())) == TQ_S_OK) {
    std::vector<unsigned char> back = Form(first);
    if (second->Unmarshal(back.data(), static_cast<TQULONG>(back.size())) != TQ_S_OK) __builtin_trap();
    if (Form(second) != back) __builtin_trap();
  }
  a->Release();
  b->Release();
  world.ctx->Clear();  // drops the module's registration
  world.ctx->SetObject("IID_ITQPrincipalFactory", 0, 0, 0, static_cast<ITQPrincipalFactory*>(world.principals),
                       nullptr, nullptr, 0);
  module->Release();
  return 0;
}
