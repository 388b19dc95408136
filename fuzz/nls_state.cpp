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
  TQComPtr<ITQOutputStream> os;
  if (TQCreateOutputStream(TQSTREAM_PACKED, os.put()) != TQ_S_OK) __builtin_trap();
  if (ctx->Serialize(os.get()) != TQ_S_OK) __builtin_trap();
  TQComPtr<ITQBuffer> buf;
  if (os->ToBuffer(buf.put()) != TQ_S_OK || !buf) __builtin_trap();
  const unsigned char* bytes = buf->GetAddress();
  return std::vector<unsigned char>(bytes, bytes + buf->GetSize());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The bytes as a state text.
  std::string text(reinterpret_cast<const char*>(data), size);
  TQSetNLSState(TQComPtr<CheckingEnv>(new CheckingEnv()).get(), text.c_str());

  // The bytes as a context-200 body.
  TQComPtr<ITQInputStream> is;
  if (TQCreateInputStream(TQSTREAM_PACKED, data, static_cast<TQULONG>(size), is.put()) != TQ_S_OK) return 0;
  TQComPtr<TQNLSServiceCtx> ctx(new TQNLSServiceCtx(static_cast<ITQModuleNLS*>(nullptr)));
  if (ctx->Unserialize(is.get()) == TQ_S_OK && ctx->GetNLSState() != nullptr) {
    const std::string state = ctx->GetNLSState();
    if (state.size() > TQNLS_STATEMAX) __builtin_trap();
    std::vector<unsigned char> body = Serialized(ctx.get());
    TQComPtr<ITQInputStream> again;
    if (TQCreateInputStream(TQSTREAM_PACKED, body.data(), static_cast<TQULONG>(body.size()), again.put()) !=
        TQ_S_OK)
      __builtin_trap();
    TQComPtr<TQNLSServiceCtx> copy(new TQNLSServiceCtx(static_cast<ITQModuleNLS*>(nullptr)));
    // A state with a NUL inside reads back up to it; one that begins with a
    // NUL is written as no state.
    if (copy->Unserialize(again.get()) != TQ_S_OK) __builtin_trap();
    if (state.empty() ? copy->GetNLSState() != nullptr
                      : copy->GetNLSState() == nullptr || std::strcmp(copy->GetNLSState(), state.c_str()) != 0)
      __builtin_trap();
  }
  return 0;
}
