// The NLS state of bean calls arrives from other engines: as the body of
// service context 200 and as the state text it carries.  Any bytes must
// read without harm or be refused; a state that reads writes the same body
// back; the text splits into fields without commas that fit its buffer.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/nls/nlsenv.h"
#include "core/nls/nlsstate.h"
#include "tqbuffer.h"
#include "tqstream.h"

namespace {

// Checks what the state text hands to an environment's setters.
class CheckingEnv : public TQNLSEnvironment {
 public:
  CheckingEnv() : TQNLSEnvironment(nullptr) {}
  TQSTATUS SetOperatingLocale(const char* name) override { return Check(name); }
  TQSTATUS SetOperatingCharset(const char* name) override { return Check(name); }
  TQSTATUS SetOperatingCharsetOverridableFlag(char flag) override {
    if (flag != 0 && flag != 1) __builtin_trap();
    return TQ_S_OK;
  }

 private:
  static TQSTATUS Check(const char* name) {
    if (name == nullptr || std::strchr(name, ',') != nullptr || std::strlen(name) >= 270) __builtin_trap();
    return TQ_S_OK;
  }
};

std::vector<unsigned char> Serialized(TQNLSServiceCtx* ctx) {
  ITQOutputStream* os = nullptr;
  if (TQCreateOutputStream(TQSTREAM_PACKED, &os) != TQ_S_OK) __builtin_trap();
  if (ctx->Serialize(os) != TQ_S_OK) __builtin_trap();
  ITQBuffer* buf = nullptr;
  if (os->ToBuffer(&buf) != TQ_S_OK || buf == nullptr) __builtin_trap();
  const unsigned char* bytes = buf->GetAddress();
  std::vector<unsigned char> out(bytes, bytes + buf->GetSize());
  buf->Release();
  os->Release();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The bytes as a state text.
  std::string text(reinterpret_cast<const char*>(data), size);
  auto* env = new CheckingEnv();
  TQSetNLSState(env, text.c_str());
  env->Release();

  // The bytes as a context-200 body.
  ITQInputStream* is = nullptr;
  if (TQCreateInputStream(TQSTREAM_PACKED, data, static_cast<TQULONG>(size), &is) != TQ_S_OK) return 0;
  auto* ctx = new TQNLSServiceCtx(static_cast<ITQModuleNLS*>(nullptr));
  if (ctx->Unserialize(is) == TQ_S_OK && ctx->GetNLSState() != nullptr) {
    const std::string state = ctx->GetNLSState();
    if (state.size() > TQNLS_STATEMAX) __builtin_trap();
    std::vector<unsigned char> body = Serialized(ctx);
    ITQInputStream* again = nullptr;
    if (TQCreateInputStream(TQSTREAM_PACKED, body.data(), static_cast<TQULONG>(body.size()), &again) != TQ_S_OK)
      __builtin_trap();
    auto* copy = new TQNLSServiceCtx(static_cast<ITQModuleNLS*>(nullptr));
    // A state with a NUL inside reads back up to it; one that begins with a
    // NUL is written as no state.
    if (copy->Unserialize(again) != TQ_S_OK) __builtin_trap();
    if (state.empty() ? copy->GetNLSState() != nullptr
                      : copy->GetNLSState() == nullptr || std::strcmp(copy->GetNLSState(), state.c_str()) != 0)
      __builtin_trap();
    copy->Release();
    again->Release();
  }
  ctx->Release();
  is->Release();
  return 0;
}
