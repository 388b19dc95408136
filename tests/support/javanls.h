// Thread NLS environments for the bridge tests (header only; link natlang):
// the settable NLS module serving converters from the NLS library's own
// pools over the conversion registry of the install root (TQ_ROOTDIR), and
// a real language environment that counts its references and the
// converters it hands out.
#pragma once

#include <atomic>
#include <cstdlib>
#include <string>

#include "charsetconv.h"
#include "encreg.h"
#include "fakes.h"
#include "nlsenv.h"
#include "nlsfake.h"
#include "nlsfuncs.h"
#include "nlslib.h"

namespace tqtest {

class ConvertingNLS : public NLSFake {
 public:
  TQSTATUS GetCharsetConverter(const char* from, const char* to, ITQCharsetConverter** out) override {
    return pools_.GetCharsetConverter(from, to, out);
  }

 private:
  TQNLSConverterPools pools_;
};

class CountingEnvironment : public TQNLSEnvironment {
 public:
  using TQNLSEnvironment::TQNLSEnvironment;
  TQULONG AddRef() override {
    addRefs.fetch_add(1);
    return TQNLSEnvironment::AddRef();
  }
  TQULONG Release() override {
    releases.fetch_add(1);
    return TQNLSEnvironment::Release();
  }
  TQSTATUS GetUnicodeToOperatingCharsetConverter(ITQCharsetConverter** out) override {
    converters.fetch_add(1);
    return TQNLSEnvironment::GetUnicodeToOperatingCharsetConverter(out);
  }
  TQSTATUS GetOperatingCharsetToUnicodeConverter(ITQCharsetConverter** out) override {
    converters.fetch_add(1);
    return TQNLSEnvironment::GetOperatingCharsetToUnicodeConverter(out);
  }
  std::atomic<int> addRefs{0};
  std::atomic<int> releases{0};
  std::atomic<int> converters{0};
};

// The NLS side of one bridge test: the conversion registry, the thread slot,
// a context holding the module, international mode on.  Use() gives the
// calling thread an environment with an operating charset.
class JavaNLS {
 public:
  JavaNLS() {
    const char* root = std::getenv("TQ_ROOTDIR");
    NLS_EncInitialize(nullptr, root != nullptr ? root : "");
    TQNLSAllocThreadSlot();
    module_ = new ConvertingNLS();
    ctx_ = new FakeContext();
    ctx_->SetObject("IID_ITQModuleNLS", 0, 0, 0, module_->AsObject(), nullptr, nullptr, 0);
    TQNLSSetInternational(1);
  }
  ~JavaNLS() {
    TQSetThreadNLSEnvironment(nullptr);
    TQNLSSetInternational(0);
    ctx_->Clear();
    ctx_->Release();
    module_->Release();
    NLS_EncTerminate();
  }
  JavaNLS(const JavaNLS&) = delete;
  JavaNLS& operator=(const JavaNLS&) = delete;

  // A new environment with the operating charset and one reference for the
  // caller, or null when the charset is refused.
  CountingEnvironment* Make(const char* charset) {
    auto* env = new CountingEnvironment(ctx_);
    if (env->SetOperatingCharset(charset) != TQ_S_OK) {
      env->Release();
      return nullptr;
    }
    return env;
  }
  // A new environment set as the calling thread's; the thread's slot holds
  // the one reference, so it lives until the thread's next Use or the end
  // of the test.  Its counts start at 0.
  CountingEnvironment* Use(const char* charset) {
    CountingEnvironment* env = Make(charset);
    if (env == nullptr) return nullptr;
    TQSetThreadNLSEnvironment(env);
    env->Release();
    env->addRefs = 0;
    env->releases = 0;
    env->converters = 0;
    return env;
  }
  ConvertingNLS* module() { return module_; }
  ITQContext* context() { return ctx_; }

 private:
  ConvertingNLS* module_;
  FakeContext* ctx_;
};

}  // namespace tqtest
