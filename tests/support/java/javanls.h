// Thread NLS environments for the bridge tests (header only; link natlang):
// the NLS module library bound by class identifier in a context bootstrapped
// over a temporary install root (or the settable NLS module serving
// converters from the NLS library's own pools), and a real language
// environment that counts its references and the converters it hands out,
// and can be told to have none.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/nls/charsetconv.h"
#include "nls/srccnv/encreg.h"
#include "fakes.h"
#include "installroot.h"
#include "javaboot.h"
#include "core/nls/nlsenv.h"
#include "core/nls/nlsfuncs.h"
#include "core/nls/nlslib.h"
#include "nlsfake.h"
#include "testsupport.h"
#include "tqbootstrap.h"
#include "tqcontext.h"
#include "tqobject.h"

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
    if (refuseConverters) return Refuse(out);
    return TQNLSEnvironment::GetUnicodeToOperatingCharsetConverter(out);
  }
  TQSTATUS GetOperatingCharsetToUnicodeConverter(ITQCharsetConverter** out) override {
    converters.fetch_add(1);
    if (refuseConverters) return Refuse(out);
    return TQNLSEnvironment::GetOperatingCharsetToUnicodeConverter(out);
  }
  std::atomic<int> addRefs{0};
  std::atomic<int> releases{0};
  std::atomic<int> converters{0};
  std::atomic<bool> refuseConverters{false};

 private:
  static TQSTATUS Refuse(ITQCharsetConverter** out) {
    if (out != nullptr) *out = nullptr;
    return TQ_E_FAIL;
  }
};

// The NLS side of one bridge test: a context holding the NLS module, the
// thread slot, international mode on.  Use() gives the calling thread an
// environment with an operating charset.
//   realModule: the NLS module library bound by class identifier in a
//     context bootstrapped over a temporary install root (with the build's
//     converter sets);
//   otherwise the settable module over the conversion registry of TQ_ROOTDIR.
class JavaNLS {
 public:
  explicit JavaNLS(bool realModule = true) {
    const char* built = std::getenv("TQ_ROOTDIR");
    if (realModule) {
      Boot(built);
    } else {
      NLS_EncInitialize(nullptr, built != nullptr ? built : "");
      TQNLSAllocThreadSlot();
      fake_.reset(new ConvertingNLS());
      auto* ctx = new FakeContext();
      ctx_.reset(ctx);
      ctx->SetObject("IID_ITQModuleNLS", 0, 0, 0, fake_->AsObject(), nullptr, nullptr, 0);
    }
    TQNLSSetInternational(1);
  }
  ~JavaNLS() {
    TQSetThreadNLSEnvironment(nullptr);
    TQNLSSetInternational(0);
    if (fake_) {
      static_cast<FakeContext*>(ctx_.get())->Clear();
      ctx_.reset();
      fake_.reset();
      NLS_EncTerminate();
    } else {
      ctx_.reset();
    }
  }
  JavaNLS(const JavaNLS&) = delete;
  JavaNLS& operator=(const JavaNLS&) = delete;

  bool Ok() const { return static_cast<bool>(ctx_); }
  ITQContext* context() { return ctx_.get(); }

  // A new environment with the operating charset and one reference for the
  // caller, or null when the charset is refused.
  CountingEnvironment* Make(const char* charset) {
    TQComPtr<CountingEnvironment> env(new CountingEnvironment(ctx_.get()));
    if (env->SetOperatingCharset(charset) != TQ_S_OK) return nullptr;
    return env.detach();
  }
  // A new environment set as the calling thread's; the thread's slot holds
  // the one reference, so it lives until the thread's next Use or the end
  // of the test.  Its counts start at 0.
  CountingEnvironment* Use(const char* charset) {
    TQComPtr<CountingEnvironment> made(Make(charset));
    if (!made) return nullptr;
    TQSetThreadNLSEnvironment(made.get());
    CountingEnvironment* env = made.get();
    made.reset();
    env->addRefs = 0;
    env->releases = 0;
    env->converters = 0;
    return env;
  }

 private:
  void Boot(const char* built) {
    auto classes = WithClassesOf(RuntimeClasses(), {"natlang"});
    std::vector<std::string> none;
    root_ = std::make_unique<TempInstallRoot>(classes, &none);
    if (!root_->Ok()) return;
    std::error_code ec;
    if (built != nullptr) {
      std::filesystem::create_directory_symlink(std::string(built) + "/conv31", root_->Dir() + "/conv31", ec);
      std::filesystem::remove_all(root_->Dir() + "/odb", ec);
      std::filesystem::create_directory_symlink(std::string(built) + "/odb", root_->Dir() + "/odb", ec);
    }
    root_->Use();
    // The converter registry is the process's and is read from the data
    // directory it first finds; an earlier test's root is gone by now, so
    // it reads the build's, which lasts.
    if (built != nullptr) NLS_EncInitialize(nullptr, built);
    TQSTATUS st = TQ_S_OK;
    TQComPtr<ITQContext> ctx(
        BootContext("SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0", "1", LibPath("binder").c_str(), &st));
    if (st != TQ_S_OK) return;
    ctx_ = std::move(ctx);
  }

  std::unique_ptr<TempInstallRoot> root_;
  TQComPtr<ConvertingNLS> fake_;
  TQComPtr<ITQContext> ctx_;
};

}  // namespace tqtest
