// libjvcontext: the context and the context module for Java code, and the
// bootstrap of a process's context (createContextInit).
#include <memory>

#include "jvcontext_natives.h"
#include "tqbootstrap.h"
#include "tqcontext.h"
#include "tqjvframe.h"

using HCOM = Hcom_zivezevivi_types_COM;
using HContext = Hcom_zivezevivi_context_Context;
using HContextModule = Hcom_zivezevivi_context_ContextModule;

namespace {

// A C string converted from Java, deleted when it goes.
struct CString {
  // The buffer is released with delete[], so this fits only a converter that allocates with new[].
  explicit CString(Hjava_lang_String* s) : p(TQJavaStringToCString(s)) {}
  ~CString() { delete[] p; }
  // Two holders of one p would delete it twice, so copying is ruled out.
  CString(const CString&) = delete;
  CString& operator=(const CString&) = delete;
  char* p;
};

// An object output that becomes a new wrapper of `cls` only on status 0.
template <class Op>
HCOM* WrapOnSuccess(tqjv::Ref<ITQObject>& out, const char* cls, Op&& op) {
  // The call runs first and fills out, then both its status and the pointer are checked. A success
  // code other than TQ_S_OK still gives Java null. The reference stays in the caller's out, so an
  // object that came with a failure status is let go there.
  if (static_cast<TQSTATUS>(op(out.put())) != TQ_S_OK || !out) return nullptr;
  return TQJavaConstructorCOM(cls, out.get());
}

// The conversion is implicit on purpose of type checking: it compiles only while the module's
// handle derives from the COM handle.
HCOM* Base(HContextModule* h) { return h; }

}  // namespace

// ---- com.zivezevivi.context.Context ---------------------------------------

TQJV_NATIVE(std::int32_t)
com_zivezevivi_context_Context_setObjectnative(HContext* self, Hjava_lang_String* name, std::int32_t a,
                                               std::int32_t b, std::int32_t c, HCOM* object, HCOM* second,
                                               HCOM* third, std::int32_t timeout) {
  // The name buffer and the three references last only until SetObject returns, so the pointer n.p
  // is no longer valid after the call.
  return tqjv::Status<ITQContext>(self, [&](ITQContext* p) {
    CString n(name);
    tqjv::Ref<ITQObject> o1 = tqjv::Take<ITQObject>(object);
    tqjv::Ref<ITQObject> o2 = tqjv::Take<ITQObject>(second);
    tqjv::Ref<ITQObject> o3 = tqjv::Take<ITQObject>(third);
    // Java has no unsigned int, so the casts carry the values over modulo the range of TQULONG: a
    // timeout of -1 arrives as the largest TQULONG.
    return p->SetObject(n.p, static_cast<TQULONG>(a), static_cast<TQULONG>(b), static_cast<TQULONG>(c), o1.get(),
                        o2.get(), o3.get(), static_cast<TQULONG>(timeout));
  });
}

TQJV_NATIVE(HCOM*)
com_zivezevivi_context_Context_getObjectnative(HContext* self, Hjava_lang_String* name, std::int32_t a,
                                               std::int32_t b, std::int32_t c, HCOM* extra) {
  // A wrapper that yields no ITQContext ends here, before the name is converted or extra is taken.
  tqjv::Ref<ITQContext> p = tqjv::Take<ITQContext>(self);
  if (!p) return nullptr;
  CString n(name);
  tqjv::Ref<ITQObject> x = tqjv::Take<ITQObject>(extra);
  tqjv::Ref<ITQObject> out;
  // The result is wrapped in the general COM class, while createContextnative names the context's
  // own class.
  return WrapOnSuccess(out, kTQJavaCOMClass, [&](ITQObject** o) {
    return p->GetObject(n.p, static_cast<TQULONG>(a), static_cast<TQULONG>(b), static_cast<TQULONG>(c), o,
                        x.get());
  });
}

// ---- com.zivezevivi.context.ContextModule ---------------------------------

TQJV_NATIVE(std::int32_t)
com_zivezevivi_context_ContextModule_setNameSpacenative(HContextModule* self, Hjava_lang_String* nameSpace) {
  // The converted name is deleted when the lambda ends, after SetNameSpace has returned its
  // status.
  return tqjv::Status<ITQModuleContext>(Base(self), [&](ITQModuleContext* p) {
    CString n(nameSpace);
    return p->SetNameSpace(n.p);
  });
}

namespace {
// Carries the two raw outputs from the GetNameSpace call to the step that fills the Java holder.
struct NameSpaceOuts {
  char* name;
  TQULONG length;
};
}  // namespace

// The name space stays the module's.
TQJV_NATIVE(Hjava_lang_Object*) com_zivezevivi_context_ContextModule_getNameSpacenative(HContextModule* self) {
  // Works in two steps: the first lambda makes the call into NameSpaceOuts, the second moves the
  // outputs into the holder class named by kJavaNameSpaceHolder.
  return tqjv::Hold<ITQModuleContext, Classcom_zivezevivi_types_getNameSpaceIModuleContext, NameSpaceOuts>(
      Base(self), kJavaNameSpaceHolder,
      [](ITQModuleContext* p, NameSpaceOuts& o) { return p->GetNameSpace(&o.name, &o.length); },
      [](Classcom_zivezevivi_types_getNameSpaceIModuleContext& h, NameSpaceOuts& o) {
        // o.name is not deleted after the conversion, because the module still owns it.
        h.nameSpace = TQMakeJavaString(o.name);
        // This is the length the module reported; it is not measured again from the new string.
        h.length = static_cast<std::int32_t>(o.length);
      });
}

// The wrapper's class has to agree with the return type in this method's row of JVCONTEXT_NATIVES,
// which promises a Context and not a plain COM object.
TQJV_NATIVE(HCOM*) com_zivezevivi_context_ContextModule_createContextnative(HContextModule* self) {
  tqjv::Ref<ITQModuleContext> p = tqjv::Take<ITQModuleContext>(Base(self));
  if (!p) return nullptr;
  tqjv::Ref<ITQObject> out;
  return WrapOnSuccess(out, kJavaContextClass, [&](ITQObject** o) { return p->CreateContext(o); });
}

// Bootstraps the process's context.  With any identifier missing nothing is
// called; a context handed out with a failure status is released.
TQJV_NATIVE(HCOM*)
com_zivezevivi_context_ContextModule_createContextInit(
    HContextModule*, Hjava_lang_String* currentKeyName, Hjava_lang_String* engineNumber,
    Hjava_lang_String* classSpace, Hjava_lang_String* binderLibrary, Hcom_zivezevivi_types_GUID* binderClass,
    Hcom_zivezevivi_types_GUID* contextModuleClass, Hcom_zivezevivi_types_GUID* gdsModuleClass,
    Hcom_zivezevivi_types_GUID* nlsModuleClass) {
  // The four converted identifiers are owned here, so every return below deletes them.
  std::unique_ptr<GUID> binder(TQJavaGetGUID(binderClass));
  std::unique_ptr<GUID> contextModule(TQJavaGetGUID(contextModuleClass));
  std::unique_ptr<GUID> gdsModule(TQJavaGetGUID(gdsModuleClass));
  std::unique_ptr<GUID> nlsModule(TQJavaGetGUID(nlsModuleClass));
  // Checked before any string is converted, so one missing identifier costs no further work and
  // TQContextInit always gets four valid pointers.
  if (!binder || !contextModule || !gdsModule || !nlsModule) return nullptr;
  CString current(currentKeyName);
  CString engine(engineNumber);
  CString space(classSpace);
  CString library(binderLibrary);
  // TQContextInit is given the addresses of these local copies, which are gone once this function
  // returns.
  const GUID binderId = *binder, contextModuleId = *contextModule, gdsModuleId = *gdsModule,
             nlsModuleId = *nlsModule;
  // Starting from null keeps the reference below empty if the call fails without writing an
  // output.
  ITQContext* raw = nullptr;
  TQSTATUS st = TQContextInit(current.p, engine.p, space.p, library.p, &binderId, &contextModuleId, &gdsModuleId,
                              &nlsModuleId, &raw);
  // The reference takes over raw before the status is tested; testing first would leak a context
  // that came with a failure.
  tqjv::Ref<ITQContext> context(raw);
  if (st != TQ_S_OK || !context) return nullptr;
  // The wrapper is built before the local reference goes out of scope, so the context is still
  // held while the constructor runs.
  return TQJavaConstructorCOM(kJavaContextClass, context.get());
}

// ---- Init and Uninit of the context module (no entry stubs) ---------------

TQ_EXPORT std::int32_t com_zivezevivi_context_ContextModule_initnative(HContextModule* self, HCOM* context) {
  // Goes through the ITQModule interface, where the other module natives ask for ITQModuleContext.
  // The context reference is held until Init returns.
  return tqjv::Status<ITQModule>(Base(self), [&](ITQModule* p) {
    tqjv::Ref<ITQObject> c = tqjv::Take<ITQObject>(context);
    return p->Init(c.get());
  });
}

// The counterpart of initnative, with the same interface and the same lifetime for the context
// reference.
TQ_EXPORT std::int32_t com_zivezevivi_context_ContextModule_uninitnative(HContextModule* self, HCOM* context) {
  return tqjv::Status<ITQModule>(Base(self), [&](ITQModule* p) {
    tqjv::Ref<ITQObject> c = tqjv::Take<ITQObject>(context);
    return p->Uninit(c.get());
  });
}

// The functions above must keep the names and parameters that the rows of this list give them.
TQJV_DEFINE_STUBS(JVCONTEXT_NATIVES)
