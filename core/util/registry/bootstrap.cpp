// The context bootstrap and the loading of modules by class identifier.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tqbinder.h"
#include "tqbootstrap.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqeventlog.h"
#include "tqgds.h"
#include "tqmsg.h"
#include "tqnls.h"
#include "tqprofile.h"

namespace {

// Brings up the process's context. TQContextInit opens the store, has TQBindInit obtain the two
// binders from a shared library, binds the context module through them and registers binders and
// store keys in the new context before the NLS module gets it. The order matters, because each
// stage uses what the one before it produced. Engine numbers, hosts and ports gather in one
// EngineValues, which is published once early and again after the store was read.
// TQContextLoadModule serves later callers and relies on the binder registered here.
constexpr TQULONG kVersion10 = 0x10000;
constexpr TQULONG kHostText = 200;  // bytes of the "Main" and "Host" texts

// The output is emptied before the null check, so a failed query never leaves the caller holding
// the object from an earlier one.
template <class I>
TQSTATUS query(ITQObject* o, TQComPtr<I>& out) {
  out.reset();
  if (o == nullptr) return TQ_E_FAIL;
  return TQAs(o, out);
}

void say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// The dynamic loader's last error, reported as an operating-system error.
class LoaderFacility final : public TQFacility {
 public:
  // The text is copied because dlerror() owns its buffer and a later loader call may overwrite it.
  // A null text means that no error was pending.
  explicit LoaderFacility(const char* text) : text_(text != nullptr ? text : "unknown error") {}
  TQSTATUS GetMessage(char* buffer, TQULONG size) override {
    if (buffer == nullptr || size == 0) return TQ_E_INVALIDARG;
    // A text longer than the buffer is cut to size - 1 bytes and still ended with a zero; the
    // result stays TQ_S_OK.
    std::snprintf(buffer, size, "%s", text_.c_str());
    return TQ_S_OK;
  }
  TQSTATUS GetDesc(const char** description) override { return TQSetOut(description, "OS", TQ_E_INVALIDARG); }

 private:
  std::string text_;
};

// Has to run straight after the failing loader call: dlerror() reports an error once and then
// forgets it, and another dl call may replace it.
void log_loader_error(const char* operation) {
  LoaderFacility facility(dlerror());
  TQComPtr<ITQEventLog> log(TQGetUtilEventLog());
  TQLogFacilityMsg(log.get(), TQGetUtilMsgDB(), &facility, TQEVENT_ERROR, 1, operation);
}

TQSTATUS register_object(ITQContext* ctx, const char* name, ITQObject* object) {
  return ctx->SetObject(name, 0, 0, 0, object, nullptr, nullptr, 0);
}

// A store text of at most kHostText bytes, empty when missing.
std::string text_value(TQSTATUS st, const char* buf) { return st == TQ_S_OK ? std::string(buf) : std::string(); }

// The main_ fields describe the engine that the store names as "Main", the this_ fields the engine
// whose number the caller passed. Zero stands for "not known", and register_keys overwrites a host
// or port only when it finds one.
struct EngineValues {
  TQUSHORT main_number = 0;
  TQULONG main_host = 0;
  TQULONG main_port = 0;
  TQUSHORT this_number = 0;
  TQULONG this_host = 0;
  TQULONG this_port = 0;
  void Publish() const { TQSetEngineValues(main_number, main_host, main_port, this_number, this_host, this_port); }
};

// Step 6: the store module's first Init with the context, the three store
// keys and the engine values.  Nothing here is reported.
void register_keys(ITQContext* ctx, ITQObject* storeObject, const char* currentKeyName, const char* engineNumber,
                   EngineValues* ev) {
  TQComPtr<ITQModuleGDS> store;
  if (query(storeObject, store) != TQ_S_OK || !store) return;
  (void)store->Init(ctx);
  TQComPtr<ITQGDSKey> root;
  if (store->GetLocalRoot(root.put()) != TQ_S_OK || !root) return;
  TQComPtr<ITQGDSKey> product;
  // The product key is opened or made first, and everything below depends on it: without it
  // neither the current key nor any host or port is read.
  std::string productPath = std::string(TQ_PRODUCT_ROOT_KEY) + "\\4.0";
  if (root->CreateSubKey(productPath.c_str(), "", 0, product.put()) == TQ_S_OK && product) {
    (void)register_object(ctx, TQ_CTX_KEY_ROOT, product.get());
    TQComPtr<ITQGDSKey> current;
    // This name is resolved from the store root, not below the product key. The key is registered
    // before the reads that follow, because those are given only the context and not the key.
    if (currentKeyName != nullptr && root->GetSubKey(currentKeyName, current.put()) == TQ_S_OK && current) {
      (void)register_object(ctx, TQ_CTX_KEY_CURRENT, current.get());

      char buf[kHostText];
      // Emptied before each text read, so that buf is a proper string even if a read succeeds
      // without writing to it.
      buf[0] = '\0';
      std::string mainText = text_value(TQGDSCurrentGetString(ctx, "ENG", "Main", buf, sizeof buf, nullptr), buf);
      if (!mainText.empty()) {
        // The number is converted, but the path keeps the text as stored: "3" gives number 3 and
        // the path ENG\3, while "03" would give number 3 and the path ENG\03.
        ev->main_number = TQUSHORT(std::atoi(mainText.c_str()));
        std::string path = "ENG\\" + mainText;
        buf[0] = '\0';
        std::string host =
            text_value(TQGDSCurrentGetString(ctx, path.c_str(), "Host", buf, sizeof buf, nullptr), buf);
        if (!host.empty()) ev->main_host = TQHostStringToINET(host.c_str());
        TQULONG port = 0;
        // A stored port of 0 is treated like a missing one, so main_port keeps its earlier value.
        if (TQGDSCurrentGetLong(ctx, path.c_str(), "Port", &port, 0) == TQ_S_OK && port != 0) {
          ev->main_port = port;
        }
      }

      // This lookup is independent of "Main"; both may lead to the same engine key. The number
      // itself was already set by TQContextInit, so only host and port are filled in.
      if (engineNumber != nullptr) {
        std::string path = std::string("ENG\\") + engineNumber;
        TQComPtr<ITQGDSKey> engine;
        if (current->GetSubKey(path.c_str(), engine.put()) == TQ_S_OK && engine) {
          (void)register_object(ctx, TQ_CTX_KEY_CURRENT_ENGINE, engine.get());
          buf[0] = '\0';
          std::string host =
              text_value(TQGDSGetValueDefaultString(engine.get(), "Host", buf, sizeof buf, nullptr), buf);
          if (!host.empty()) ev->this_host = TQHostStringToINET(host.c_str());
          TQULONG port = 0;
          if (TQGDSGetValueDefaultLong(engine.get(), "Port", &port, 0) == TQ_S_OK && port != 0) {
            ev->this_port = port;
          }
        }
      }
    }
  }
}

}  // namespace

// Hands out both binders or neither. On success the caller owns one reference to each; on failure
// both outputs are null and the first failing status is returned, since each later step runs only
// while st is TQ_S_OK.
TQSTATUS TQBindInit(ITQObject* store, const char* classSpace, const char* binderLibrary, const GUID* binderClass,
                    ITQObject** binder, ITQObject** moduleBinder) {
  // Each output is cleared before the pointers are judged, so if only one of them is null the
  // other is still left empty.
  if (binder != nullptr) *binder = nullptr;
  if (moduleBinder != nullptr) *moduleBinder = nullptr;
  if (binder == nullptr || moduleBinder == nullptr) return TQ_E_POINTER;
  // The name is checked first because dlopen() with a null name does not fail; it returns a handle
  // to the main program.
  if (binderLibrary == nullptr || *binderLibrary == '\0') return TQ_E_NOCLASS;
  if (binderClass == nullptr) return TQ_E_INVALIDARG;

  void* lib = dlopen(binderLibrary, RTLD_LAZY);
  if (lib == nullptr) {
    log_loader_error("LoadLibrary");
    return TQ_E_NOCLASS;
  }
  using BindBasicFn = TQSTATUS (*)(const GUID&, TQULONG, TQULONG, ITQObject*, ITQObject*, ITQObject**);
  auto bindBasic = reinterpret_cast<BindBasicFn>(dlsym(lib, "TQBindBasic"));
  if (bindBasic == nullptr) {
    // Logged before dlclose(), which could replace the pending loader error.
    log_loader_error("GetProcAddress");
    dlclose(lib);
    return TQ_E_NOCLASS;
  }

  TQComPtr<ITQObject> obj;
  TQSTATUS st = bindBasic(*binderClass, kVersion10, 0, store, nullptr, obj.put());
  // Success without an object counts as a failure too and becomes TQ_E_FAIL, so the caller never
  // sees TQ_S_OK with empty outputs. Whatever object did come back is released before the library
  // is closed.
  if (st != TQ_S_OK || !obj) {
    say(TQBOOT_MSG_BINDBASIC_FAILED);
    obj.reset();
    dlclose(lib);
    return st != TQ_S_OK ? st : TQ_E_FAIL;
  }

  TQComPtr<ITQModuleBinder> mb;
  TQComPtr<ITQObject> made;
  TQComPtr<ITQBinder> b;
  st = query(obj.get(), mb);
  if (st == TQ_S_OK) {
    // The class space is handed over as given; the binder says whether it
    // supports one.
    st = mb->SetClassSpace(reinterpret_cast<unsigned char*>(const_cast<char*>(classSpace)));
  }
  if (st == TQ_S_OK) st = mb->Init(store);
  if (st == TQ_S_OK) st = mb->CreateBinder(made.put());
  if (st == TQ_S_OK) st = query(made.get(), b);
  if (st == TQ_S_OK) {
    *binder = b.detach();
    *moduleBinder = mb.detach();
  }
  // These resets are explicit because the destructors would run only after the dlclose() below.
  // After success b and mb are already empty through detach(); made and obj still hold references.
  b.reset();
  made.reset();
  mb.reset();
  obj.reset();
  // The objects came from the binder library as the class registry names
  // it, which stays open; this handle only served to reach TQBindBasic.
  dlclose(lib);
  return st;
}

// Callers must look at *out as well as at the status. TQ_S_OK can come with a null *out, for
// instance when the binders lack the needed interfaces, and a failing status from the NLS module's
// Init still comes with a usable context.
TQSTATUS TQContextInit(const char* currentKeyName, const char* engineNumber, const char* classSpace,
                       const char* binderLibrary, const GUID* binderClass, const GUID* contextModuleClass,
                       const GUID* /*storeModuleClass*/, const GUID* nlsModuleClass, ITQContext** out) {
  if (out != nullptr) *out = nullptr;
  EngineValues ev;
  // Published before the store is opened, so the engine's number is already set while store,
  // binders and context module come up. Hosts and ports are still 0 here and follow with the
  // second Publish().
  if (engineNumber != nullptr) {
    ev.this_number = TQUSHORT(std::atoi(engineNumber));
    ev.Publish();
  }

  TQComPtr<ITQModuleGDS> gds;
  TQSTATUS st = TQModuleGDSBasic(gds.put());
  if (st != TQ_S_OK || !gds) {
    say(TQBOOT_MSG_GDS_FAILED);
    return st;
  }
  ITQObject* store = gds.get();

  TQComPtr<ITQObject> binderObj;
  TQComPtr<ITQObject> moduleBinderObj;
  st = TQBindInit(store, classSpace, binderLibrary, binderClass, binderObj.put(), moduleBinderObj.put());
  if (st != TQ_S_OK) {
    say(TQBOOT_MSG_BINDINIT_FAILED);
    return st;
  }
  TQComPtr<ITQBinder> binder;
  TQComPtr<ITQModuleBinder> moduleBinder;
  (void)query(binderObj.get(), binder);
  (void)query(moduleBinderObj.get(), moduleBinder);
  binderObj.reset();
  moduleBinderObj.reset();
  if (!binder || !moduleBinder) {
    say(TQBOOT_MSG_NO_BINDERS);
    return TQ_S_OK;
  }

  // The context module and the process's context.
  TQComPtr<ITQContext> ctx;
  {
    // The module and the plain object pointer live only in this block; afterwards ctx alone holds
    // the reference to the context.
    TQComPtr<ITQObject> m;
    TQComPtr<ITQModuleContext> mc;
    TQComPtr<ITQObject> c;
    if (contextModuleClass == nullptr) {
      st = TQ_E_INVALIDARG;
    } else {
      st = binder->Bind(*contextModuleClass, kVersion10, 0, nullptr, m.put());
    }
    if (st == TQ_S_OK) st = query(m.get(), mc);
    if (st == TQ_S_OK) st = mc->Init(nullptr);
    if (st == TQ_S_OK) st = mc->CreateContext(c.put());
    if (st == TQ_S_OK && c) {
      if (c.As(ctx) != TQ_S_OK) ctx.reset();
    }
  }
  if (!ctx) return st;

  // Each binder is registered under two names that lead to the same object. TQContextLoadModule
  // looks up "IID_ITQBinder", so that name must stay in step with it.
  ITQObject* mbObject = moduleBinder.get();
  ITQObject* bObject = binder.get();
  (void)register_object(ctx.get(), "IID_ITQModuleBinder_Local", mbObject);
  (void)register_object(ctx.get(), "IID_ITQBinder_Local", bObject);
  (void)register_object(ctx.get(), "IID_ITQModuleBinder", mbObject);
  (void)register_object(ctx.get(), "IID_ITQBinder", bObject);

  register_keys(ctx.get(), store, currentKeyName, engineNumber, &ev);
  ev.Publish();
  // store is a borrowed pointer into gds and holds no reference, so it is cleared before gds lets
  // go.
  store = nullptr;
  gds.reset();

  // The NLS module.
  TQComPtr<ITQObject> n;
  // A null class identifier is turned into a failing status, so it takes the same path as a failed
  // Bind: a message is printed and the bootstrap still counts as successful. Only a module that
  // was bound but fails its query or Init changes the result. The module binder receives the
  // context only after that Init succeeded.
  TQSTATUS bound = nlsModuleClass != nullptr ? binder->Bind(*nlsModuleClass, kVersion10, 0, nullptr, n.put())
                                             : TQ_E_INVALIDARG;
  if (bound != TQ_S_OK || !n) {
    say(TQBOOT_MSG_NO_NLS);
    st = TQ_S_OK;
  } else {
    TQComPtr<ITQModuleNLS> nls;
    st = query(n.get(), nls);
    if (st == TQ_S_OK) st = nls->Init(ctx.get());
    if (st == TQ_S_OK) (void)moduleBinder->Init(ctx.get());
  }
  n.reset();

  // One reference for the caller; the one from the context module stays
  // with the process (never released), so the context outlives every user.
  if (out != nullptr) ctx.copy_to(out);
  (void)ctx.detach();
  return st;
}

// Binds a module and initialises it with the context before the caller gets to see it. Version 0
// selects kVersion10. *out receives its own reference and stays null on failure; with a null out
// the module is still bound and initialised, and the reference held here is then dropped.
TQSTATUS TQContextLoadModule(ITQObject* context, const GUID& clsid, TQULONG version, TQULONG /*reserved*/,
                             ITQObject** out) {
  if (out != nullptr) *out = nullptr;
  if (context == nullptr) return TQ_E_FAIL;
  TQComPtr<ITQBinder> binder;
  TQSTATUS st = TQContextGetObject(context, "IID_ITQBinder", IID_ITQBinder, binder.put_void());
  if (st != TQ_S_OK || !binder) return st;

  TQComPtr<ITQObject> obj;
  TQComPtr<ITQModule> module;
  st = binder->Bind(clsid, version == 0 ? kVersion10 : version, 0, nullptr, obj.put());
  if (st == TQ_S_OK) st = query(obj.get(), module);
  if (st == TQ_S_OK) st = module->Init(context);
  if (st == TQ_S_OK && out != nullptr) obj.copy_to(out);
  return st;
}
