// The context bridge: the context and context-module natives through their
// stubs, the bootstrap of a context from Java over a temporary install root
// with the real binder, store, context and NLS modules, and the two natives
// of the context module that are exported under their C++ names.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "installroot.h"
#include "java/context/jvcontext_natives.h"
#include "java/types/tqjvframe.h"
#include "javakit.h"
#include "testsupport.h"
#include "tqbootstrap.h"
#include "tqcontext.h"

namespace {

using HCOM = Hcom_zivezevivi_types_COM;
using GuidHandle = Hcom_zivezevivi_types_GUID;

const char kCurrent[] = "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0";
const char kInitSig[] =
    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Lcom/zivezevivi/types/GUID;"
    "Lcom/zivezevivi/types/GUID;Lcom/zivezevivi/types/GUID;Lcom/zivezevivi/types/GUID;)"
    "Lcom/zivezevivi/context/Context;";
const char kSetObjectSig[] =
    "(Ljava/lang/String;IIILcom/zivezevivi/types/COM;Lcom/zivezevivi/types/COM;Lcom/zivezevivi/types/COM;I)I";
const char kGetObjectSig[] = "(Ljava/lang/String;IIILcom/zivezevivi/types/COM;)Lcom/zivezevivi/types/COM;";

// A plain object whose count the test can read.  The objects of these tests
// outlive every handle and the process's context that hold them, so they
// only count.
class Thing : public TQObjectImpl<TQQI_STANDARD, ITQObject> {
 public:
  TQULONG Release() override { return DecrRefCount(); }
  TQULONG Refs() const { return GetRefCount(); }
};

// A context module that records what it is given and answers GetNameSpace.
class RecordingContextModule : public TQObjectImpl<TQQI_STANDARD, ITQModuleContext> {
 public:
  TQULONG Release() override { return DecrRefCount(); }
  TQSTATUS Init(ITQObject* o) override {
    ++inits;
    lastContext = o;
    return 0x11u;
  }
  TQSTATUS Uninit(ITQObject* o) override {
    ++uninits;
    lastContext = o;
    return 0x22u;
  }
  TQSTATUS SetNameSpace(const char* name) override {
    lastNameSpace = name != nullptr ? name : "<null>";
    return TQ_S_OK;
  }
  TQSTATUS GetNameSpace(char** name, TQULONG* length) override {
    *name = space;
    *length = 5;
    return nameSpaceStatus;
  }
  TQSTATUS CreateContext(ITQObject** out) override {
    *out = nullptr;
    return TQ_E_NOCLASS;
  }
  TQULONG Refs() const { return GetRefCount(); }

  int inits = 0, uninits = 0;
  ITQObject* lastContext = nullptr;
  std::string lastNameSpace;
  TQSTATUS nameSpaceStatus = TQ_S_OK;
  char space[6] = "space";
};

// The exported names of Init and Uninit, which carry their handle types.
const char kInitnativeSymbol[] =
    "_Z47com_zivezevivi_context_ContextModule_initnativeP37Hcom_zivezevivi_context_ContextModuleP25Hcom_zivezevivi_"
    "types_COM";
const char kUninitnativeSymbol[] =
    "_Z49com_zivezevivi_context_ContextModule_uninitnativeP37Hcom_zivezevivi_context_ContextModuleP25Hcom_zivezevivi_"
    "types_COM";

struct NameSpaceHolder {
  Hjava_lang_String* nameSpace;
  std::int32_t length;
};

class ContextBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    static const tqjv::NativeDecl natives[] = {TQJV_NATIVE_DECLS(JVCONTEXT_NATIVES)};
    vm_.Declare(natives);
    ASSERT_NE(nmi::ClassBuilder(kJavaNameSpaceHolder).Data<NameSpaceHolder>().Define(), nullptr);
    ASSERT_TRUE(vm_.LoadLibrary("jvcontext"));
    auto classes = tqtest::WithClassesOf(tqtest::RuntimeClasses(), {"natlang"});
    std::vector<std::string> none;
    root_ = std::make_unique<tqtest::TempInstallRoot>(classes, &none);
    ASSERT_TRUE(root_->Ok());
    root_->Use();
  }

  // ContextModule.createContextInit with the given library and identifiers.
  HCOM* Bootstrap(const std::string& binder, const GUID* ids[4], const char* engine = "1") {
    GuidHandle* g[4];
    for (int i = 0; i < 4; ++i) g[i] = ids[i] != nullptr ? TQMakeJavaGUID(ids[i]) : nullptr;
    Hjava_lang_String* lib = TQMakeJavaString(binder.c_str());
    Hjava_lang_String* key = TQMakeJavaString(kCurrent);
    Hjava_lang_String* eng = TQMakeJavaString(engine);
    objectsBefore_ = nmi::ObjectCount();
    testing::internal::CaptureStdout();
    auto r = execute_java_static_method(ee_, FindClass(nullptr, kJavaContextModuleClass, 1), "createContextInit",
                                        kInitSig, key, eng, nullptr, lib, g[0], g[1], g[2], g[3]);
    out_ = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(exceptionOccurred(ee_));
    return reinterpret_cast<HCOM*>(r);
  }
  HCOM* Bootstrap() {
    const GUID* ids[4] = {&CLSID_TQModuleBinder_Basic, &CLSID_TQModuleContext_Basic, &CLSID_TQModuleGDS_Basic,
                          &CLSID_TQModuleNLS_Basic};
    return Bootstrap(tqtest::LibPath("binder"), ids);
  }

  std::int32_t SetObject(HCOM* ctx, const char* name, HCOM* object, std::int32_t timeout) {
    return static_cast<std::int32_t>(execute_java_dynamic_method(ee_, ctx, "setObjectnative", kSetObjectSig,
                                                                 TQMakeJavaString(name), 0, 0, 0, object, nullptr,
                                                                 nullptr, timeout));
  }
  HCOM* GetObject(HCOM* ctx, const char* name) {
    return reinterpret_cast<HCOM*>(execute_java_dynamic_method(ee_, ctx, "getObjectnative", kGetObjectSig,
                                                               TQMakeJavaString(name), 0, 0, 0, nullptr));
  }

  tqtest::JavaVM vm_;
  execenv* ee_ = EE();
  std::unique_ptr<tqtest::TempInstallRoot> root_;
  std::size_t objectsBefore_ = 0;
  Thing thing_;
  RecordingContextModule module_;
  std::string out_;
};

TEST_F(ContextBridge, BootstrapsAContextWithTheRegisteredClasses) {
  HCOM* ctx = Bootstrap();
  ASSERT_NE(ctx, nullptr) << out_;
  EXPECT_TRUE(nmi::IsInstanceOf(ctx, kJavaContextClass));
  tqjv::Ref<ITQContext> native(static_cast<ITQContext*>(TQJavaGetInterface(ctx, IID_ITQContext)));
  ASSERT_TRUE(native);
  EXPECT_EQ(TQGetThisEngineNumber(), 1);
  // The modules the bootstrap started are found through the Java context.
  for (const char* name : {"IID_ITQBinder", "IID_ITQModuleNLS", TQ_CTX_KEY_ROOT, TQ_CTX_KEY_CURRENT}) {
    SCOPED_TRACE(name);
    HCOM* o = GetObject(ctx, name);
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(nmi::IsInstanceOf(o, kTQJavaCOMClass));
    EXPECT_NE(tqtest::PUnkTarget(o), nullptr);
  }
  EXPECT_EQ(GetObject(ctx, "IID_NotRegistered"), nullptr);
}

// Any identifier missing: null, and the bootstrap is never reached (it would
// have recorded the engine number first).
TEST_F(ContextBridge, NullIdentifierCallsNothing) {
  // An earlier test in this process may have bootstrapped an engine already.
  const auto engine = TQGetThisEngineNumber();
  ASSERT_NE(engine, 7);
  for (int missing = 0; missing < 4; ++missing) {
    SCOPED_TRACE(missing);
    const GUID* ids[4] = {&CLSID_TQModuleBinder_Basic, &CLSID_TQModuleContext_Basic, &CLSID_TQModuleGDS_Basic,
                          &CLSID_TQModuleNLS_Basic};
    ids[missing] = nullptr;
    EXPECT_EQ(Bootstrap(tqtest::LibPath("binder"), ids, "7"), nullptr);
    EXPECT_EQ(nmi::ObjectCount(), objectsBefore_);
    EXPECT_EQ(out_, "");
  }
  EXPECT_EQ(TQGetThisEngineNumber(), engine);
}

TEST_F(ContextBridge, MissingBinderLibraryGivesNull) {
  const GUID* ids[4] = {&CLSID_TQModuleBinder_Basic, &CLSID_TQModuleContext_Basic, &CLSID_TQModuleGDS_Basic,
                        &CLSID_TQModuleNLS_Basic};
  EXPECT_EQ(Bootstrap(root_->Dir() + "/lib/libnosuchbinder.so", ids), nullptr);
  EXPECT_NE(out_.find(TQBOOT_MSG_BINDINIT_FAILED), std::string::npos) << out_;
  EXPECT_EQ(nmi::ObjectCount(), objectsBefore_);
}

// The bootstrap hands out a context with the failure status of an NLS class
// that does not start: the bridge gives it back and returns null.
TEST_F(ContextBridge, ContextOfAFailedBootstrapIsGivenBack) {
  const GUID* ids[4] = {&CLSID_TQModuleBinder_Basic, &CLSID_TQModuleContext_Basic, &CLSID_TQModuleGDS_Basic,
                        &CLSID_TQModuleContext_Basic};
  EXPECT_EQ(Bootstrap(tqtest::LibPath("binder"), ids), nullptr);
  EXPECT_EQ(nmi::ObjectCount(), objectsBefore_);
}

TEST_F(ContextBridge, SetAndGetObjects) {
  HCOM* ctx = Bootstrap();
  ASSERT_NE(ctx, nullptr) << out_;
  Thing* thing = &thing_;
  HCOM* held = tqtest::NewCOM(thing->AsObject());
  ASSERT_EQ(thing->Refs(), 2u);

  EXPECT_EQ(SetObject(ctx, "test.thing", held, 0), 0);
  EXPECT_EQ(thing->Refs(), 3u);  // the context's own
  TQULONG before = thing->Refs();
  HCOM* got = GetObject(ctx, "test.thing");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(tqtest::PUnkTarget(got), static_cast<void*>(thing->AsObject()));
  EXPECT_EQ(thing->Refs(), before + 1);  // exactly the wrapper's

  // A record with a time-out expires; one with 0 never does.
  EXPECT_EQ(SetObject(ctx, "test.brief", held, 1), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(GetObject(ctx, "test.brief"), nullptr);
  EXPECT_NE(GetObject(ctx, "test.thing"), nullptr);

  // A null object removes the name.
  EXPECT_EQ(SetObject(ctx, "test.thing", nullptr, 0), 0);
  EXPECT_EQ(GetObject(ctx, "test.thing"), nullptr);
  // A null name: the context's own status.
  EXPECT_EQ(static_cast<TQSTATUS>(SetObject(ctx, nullptr, held, 0)), TQ_E_POINTER);
  // A receiver that is no context: 0 and null.
  HCOM* notContext = tqtest::NewCOM(thing->AsObject(), kJavaContextClass);
  EXPECT_EQ(SetObject(notContext, "x", held, 0), 0);
  EXPECT_EQ(GetObject(notContext, "test.brief"), nullptr);
}

TEST_F(ContextBridge, RealContextModule) {
  HCOM* ctx = Bootstrap();
  ASSERT_NE(ctx, nullptr) << out_;
  tqjv::Ref<ITQContext> native(static_cast<ITQContext*>(TQJavaGetInterface(ctx, IID_ITQContext)));
  ITQObject* module = nullptr;
  ASSERT_EQ(TQContextLoadModule(native.get(), CLSID_TQModuleContext_Basic, 0, 0, &module), TQ_S_OK);
  HCOM* h = tqtest::NewCOM(module, kJavaContextModuleClass);

  struct Case {
    const char* nameSpace;
    TQSTATUS status;
  } cases[] = {{nullptr, TQ_S_OK}, {"", TQ_S_OK}, {"other", TQ_E_NOCLASS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nameSpace != nullptr ? c.nameSpace : "<null>");
    EXPECT_EQ(static_cast<TQSTATUS>(
                  execute_java_dynamic_method(ee_, h, "setNameSpacenative", "(Ljava/lang/String;)I",
                                              c.nameSpace != nullptr ? TQMakeJavaString(c.nameSpace) : nullptr)),
              c.status);
  }
  EXPECT_EQ(execute_java_dynamic_method(ee_, h, "getNameSpacenative",
                                        "()Lcom/zivezevivi/types/getNameSpaceIModuleContext;"),
            0);

  // A new context, held by its wrapper and usable from Java.
  auto* made = reinterpret_cast<HCOM*>(
      execute_java_dynamic_method(ee_, h, "createContextnative", "()Lcom/zivezevivi/context/Context;"));
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(nmi::IsInstanceOf(made, kJavaContextClass));
  EXPECT_NE(tqtest::PUnkTarget(made), tqtest::PUnkTarget(ctx));
  Thing* thing = &thing_;
  EXPECT_EQ(SetObject(made, "only.here", tqtest::NewCOM(thing->AsObject()), 0), 0);
  EXPECT_NE(GetObject(made, "only.here"), nullptr);
  EXPECT_EQ(GetObject(ctx, "only.here"), nullptr);
}

TEST_F(ContextBridge, NameSpaceHolderOnlyOnSuccess) {
  RecordingContextModule* module = &module_;
  HCOM* h = tqtest::NewCOM(module->AsObject(), kJavaContextModuleClass);
  auto* holder = reinterpret_cast<Hjava_lang_Object*>(execute_java_dynamic_method(
      ee_, h, "getNameSpacenative", "()Lcom/zivezevivi/types/getNameSpaceIModuleContext;"));
  ASSERT_NE(holder, nullptr);
  auto* data = static_cast<NameSpaceHolder*>(holder->obj);
  EXPECT_EQ(tqtest::Chars(data->nameSpace), u"space");
  EXPECT_EQ(data->length, 5);
  EXPECT_STREQ(module->space, "space");  // the module's own text, untouched

  module->nameSpaceStatus = TQ_E_NOCLASS;
  EXPECT_EQ(execute_java_dynamic_method(ee_, h, "getNameSpacenative",
                                        "()Lcom/zivezevivi/types/getNameSpaceIModuleContext;"),
            0);
  EXPECT_EQ(execute_java_dynamic_method(ee_, h, "createContextnative", "()Lcom/zivezevivi/context/Context;"), 0);
  EXPECT_EQ(module->Refs(), 2u);
}

// Init and Uninit are reached only through their C++ names: no entry stub,
// no plain C name.
TEST_F(ContextBridge, InitAndUninitUnderTheirCxxNames) {
  using Fn = std::int32_t (*)(Hcom_zivezevivi_context_ContextModule*, HCOM*);
  void* lib = dlopen(tqtest::LibPath("jvcontext").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  auto init = reinterpret_cast<Fn>(dlsym(lib, kInitnativeSymbol));
  auto uninit = reinterpret_cast<Fn>(dlsym(lib, kUninitnativeSymbol));
  EXPECT_EQ(dlsym(lib, "com_zivezevivi_context_ContextModule_initnative"), nullptr);
  EXPECT_EQ(dlsym(lib, "Java_com_zivezevivi_context_ContextModule_initnative_stub"), nullptr);
  EXPECT_EQ(dlsym(lib, "Java_com_zivezevivi_context_ContextModule_uninitnative_stub"), nullptr);
  dlclose(lib);
  ASSERT_NE(init, nullptr);
  ASSERT_NE(uninit, nullptr);

  RecordingContextModule* module = &module_;
  Thing* thing = &thing_;
  auto* h = static_cast<Hcom_zivezevivi_context_ContextModule*>(
      tqtest::NewCOM(module->AsObject(), kJavaContextModuleClass));
  HCOM* ctx = tqtest::NewCOM(thing->AsObject(), kJavaContextClass);
  EXPECT_EQ(init(h, ctx), 0x11);
  EXPECT_EQ(module->lastContext, thing->AsObject());
  EXPECT_EQ(uninit(h, nullptr), 0x22);
  EXPECT_EQ(module->lastContext, nullptr);
  EXPECT_EQ(module->inits, 1);
  EXPECT_EQ(module->uninits, 1);
  // Every reference taken was given back.
  EXPECT_EQ(module->Refs(), 2u);
  EXPECT_EQ(thing->Refs(), 2u);
  // A receiver without the module: 0, nothing called.
  auto* empty =
      static_cast<Hcom_zivezevivi_context_ContextModule*>(tqtest::NewCOM(nullptr, kJavaContextModuleClass));
  EXPECT_EQ(init(empty, ctx), 0);
  EXPECT_EQ(module->inits, 1);
}

}  // namespace
