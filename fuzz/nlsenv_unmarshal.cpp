// Marshalled language environments arrive from other engines.  Any bytes
// must unmarshal without harm or be refused whole; what an environment
// writes back reads again and writes the same bytes.
#include <cstdint>
#include <vector>

#include "core/nls/nlsenv.h"
#include "marshalfuzz.h"

using tqfuzz::MarshalledForm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<unsigned char> input(data, data + size);
  TQComPtr<TQNLSEnvironment> env(new TQNLSEnvironment(nullptr));
  std::vector<unsigned char> before = MarshalledForm(env.get());
  TQSTATUS st = env->Unmarshal(input.data(), static_cast<TQULONG>(input.size()));
  std::vector<unsigned char> once = MarshalledForm(env.get());
  if (st != TQ_S_OK && once != before) __builtin_trap();
  // Every written form reads back.  Unpacking attaches preferences, and
  // unpacked preferences hold both lists, so the form grows at most twice
  // before it is stable.
  std::vector<unsigned char> gen = once;
  for (int round = 0; round < 3; ++round) {
    TQComPtr<TQNLSEnvironment> next(new TQNLSEnvironment(nullptr));
    if (next->Unmarshal(gen.data(), static_cast<TQULONG>(gen.size())) != TQ_S_OK) __builtin_trap();
    std::vector<unsigned char> out = MarshalledForm(next.get());
    next.reset();
    if (round == 2 && out != gen) __builtin_trap();
    gen = out;
  }
  return 0;
}
