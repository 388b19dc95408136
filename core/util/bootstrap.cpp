// The context bootstrap and the loading of modules by class identifier.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tqbinder.h"
#include "tqbootstrap.h"
#include "tqcommonrt.h"
#include "tqeventlog.h"
#include "tqgds.h"
#include "tqmsg.h"
#include "tqnls.h"
#include "tqprofile.h"

namespace {

// Brings up the process's context and loads modules into it. TQContextInit opens the store, has
// TQBindInit obtain the binders from a shared library, and uses the binder to create the context.
// It then registers the binders and store keys there and starts the NLS module.
// TQContextLoadModule later finds the binder through that registration, so it depends on a context
// prepared this way. Objects are reference counted by hand: local references are dropped on the
// way out, and pointers given to callers carry their own.
constexpr TQULONG kVersion10 = 0x10000;
constexpr TQULONG kHostText = 200;  // bytes of the "Main" and "Host" texts

// Accepts null and clears the pointer, so clean-up code can drop variables that were never filled,
// and a second drop does nothing.
template <class T>
void drop(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

// Null input gives TQ_E_FAIL, so a preceding call that returned TQ_S_OK without an object still
// stops the chain. On success `out` holds a reference of its own, to be dropped separately from
// `o`.
template <class I>
TQSTATUS query(ITQObject* o, I** out) {
  *out = nullptr;
  if (o == nullptr) return TQ_E_FAIL;
  return o->QueryInterface(I::tq_iid(), reinterpret_cast<void**>(out));
}

void say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// The dynamic loader's last error, reported as an operating-system error.
class LoaderFacility final : public TQFacility {
 public:
  // The text is copied because later loader calls may overwrite the buffer of dlerror. Null is
  // replaced since a std::string cannot be built from it.
  explicit LoaderFacility(const char* text) : text_(text != nullptr ? text : "unknown error") {}
  TQSTATUS GetMessage(char* buffer, TQULONG size) override {
    if (buffer == nullptr || size == 0) return TQ_E_INVALIDARG;
    // Longer text is cut to size - 1 characters and stays terminated.
    std::snprintf(buffer, size, "%s", text_.c_str());
    return TQ_S_OK;
  }
  TQSTATUS GetDesc(const char** description) override {
    if (description == nullptr) return TQ_E_INVALIDARG;
    *description = "OS";
    return TQ_S_OK;
  }

 private:
  std::string text_;
};

void log_loader_error(const char* operation) {
  // dlerror returns the latest error and clears it, so this must run before any other loader call.
  LoaderFacility facility(dlerror());
  ITQEventLog* log = TQGetUtilEventLog();
  TQLogFacilityMsg(log, TQGetUtilMsgDB(), &facility, TQEVENT_ERROR, 1, operation);
  if (log != nullptr) log->Release();
}

// Callers drop their own references after registering, so they rely on the context holding one for
// as long as the entry exists.
TQSTATUS register_object(ITQContext* ctx, const char* name, ITQObject* object) {
  return ctx->SetObject(name, 0, 0, 0, object, nullptr, nullptr, 0);
}

// A store text of at most kHostText bytes, empty when missing.
std::string text_value(TQSTATUS st, const char* buf) { return st == TQ_S_OK ? std::string(buf) : std::string(); }

// The main_ fields describe the engine named by "Main" in the store, the this_ fields the engine
// number given to TQContextInit. Zero stands for a value not found. Publish passes all six
// together, so it can be repeated as more become known.
struct EngineValues {
  TQUSHORT main_number = 0;
  TQULONG main_host = 0;
  TQULONG main_port = 0;
  TQUSHORT this_number = 0;
  TQULONG this_host = 0;
  TQULONG this_port = 0;
  void Publish() const {
    TQSetEngineValues(main_number, main_host, main_port, this_number, this_host, this_port);
  }
};

// Step 6: the store module's first Init with the context, the three store
// keys and the engine values.  Nothing here is reported.
void register_keys(ITQContext* ctx, ITQObject* storeObject, const char* currentKeyName,
                   const char* engineNumber, EngineValues* ev) {
  // Failures here just leave the affected fields of `ev` and context entries unset; start-up
  // continues.
  ITQModuleGDS* store = nullptr;
  if (query(storeObject, &store) != TQ_S_OK || store == nullptr) return;
  (void)store->Init(ctx);
  ITQGDSKey* root = nullptr;
  if (store->GetLocalRoot(&root) != TQ_S_OK || root == nullptr) {
    drop(store);
    return;
  }
  ITQGDSKey* product = nullptr;
  std::string productPath = std::string(TQ_PRODUCT_ROOT_KEY) + "\\4.0";
  // The current key and the engine values are looked up only once the product key is there.
  if (root->CreateSubKey(productPath.c_str(), "", 0, &product) == TQ_S_OK && product != nullptr) {
    (void)register_object(ctx, TQ_CTX_KEY_ROOT, product);
    ITQGDSKey* current = nullptr;
    if (currentKeyName != nullptr && root->GetSubKey(currentKeyName, &current) == TQ_S_OK &&
        current != nullptr) {
      (void)register_object(ctx, TQ_CTX_KEY_CURRENT, current);

      char buf[kHostText];
      // Cleared before each read, so a call that succeeds without writing gives an empty text and
      // not the previous one. The TQGDSCurrent functions receive no key, just the context, which
      // is why the current key is registered first.
      buf[0] = '\0';
      std::string mainText = text_value(TQGDSCurrentGetString(ctx, "ENG", "Main", buf, sizeof buf, nullptr), buf);
      if (!mainText.empty()) {
        // "Main" of "3" gives main_number 3 and the path ENG\3. The path uses the text as stored,
        // while atoi turns non-numeric text into 0.
        ev->main_number = TQUSHORT(std::atoi(mainText.c_str()));
        std::string path = "ENG\\" + mainText;
        buf[0] = '\0';
        std::string host = text_value(TQGDSCurrentGetString(ctx, path.c_str(), "Host", buf, sizeof buf, nullptr), buf);
        if (!host.empty()) ev->main_host = TQHostStringToINET(host.c_str());
        TQULONG port = 0;
        // The default 0 doubles as "not set", so a port of 0 leaves the field as it was.
        if (TQGDSCurrentGetLong(ctx, path.c_str(), "Port", &port, 0) == TQ_S_OK && port != 0) {
          ev->main_port = port;
        }
      }

      if (engineNumber != nullptr) {
        std::string path = std::string("ENG\\") + engineNumber;
        ITQGDSKey* engine = nullptr;
        if (current->GetSubKey(path.c_str(), &engine) == TQ_S_OK && engine != nullptr) {
          (void)register_object(ctx, TQ_CTX_KEY_CURRENT_ENGINE, engine);
          buf[0] = '\0';
          // This engine's values are read directly from its own key, not through the context's
          // current key.
          std::string host = text_value(TQGDSGetValueDefaultString(engine, "Host", buf, sizeof buf, nullptr), buf);
          if (!host.empty()) ev->this_host = TQHostStringToINET(host.c_str());
          TQULONG port = 0;
          if (TQGDSGetValueDefaultLong(engine, "Port", &port, 0) == TQ_S_OK && port != 0) {
            ev->this_port = port;
          }
          drop(engine);
        }
      }
      drop(current);
    }
    drop(product);
  }
  drop(root);
  drop(store);
}

}  // namespace

// Creates the module binder through the library's TQBindBasic, gives it the class space and the
// store, then lets it create the binder. Both outputs are set only when the whole chain succeeded,
// and the caller owns one reference to each.
TQSTATUS TQBindInit(ITQObject* store, const char* classSpace, const char* binderLibrary,
                    const GUID* binderClass, ITQObject** binder, ITQObject** moduleBinder) {
  // Cleared before the argument checks, so whichever output was supplied is null after any early
  // return.
  if (binder != nullptr) *binder = nullptr;
  if (moduleBinder != nullptr) *moduleBinder = nullptr;
  if (binder == nullptr || moduleBinder == nullptr) return TQ_E_POINTER;
  if (binderLibrary == nullptr || *binderLibrary == '\0') return TQ_E_NOCLASS;
  if (binderClass == nullptr) return TQ_E_INVALIDARG;

  void* lib = dlopen(binderLibrary, RTLD_LAZY);
  if (lib == nullptr) {
    // The log names the operations LoadLibrary and GetProcAddress, although the calls are dlopen
    // and dlsym.
    log_loader_error("LoadLibrary");
    return TQ_E_NOCLASS;
  }
  using BindBasicFn = TQSTATUS (*)(const GUID&, TQULONG, TQULONG, ITQObject*, ITQObject*, ITQObject**);
  auto bindBasic = reinterpret_cast<BindBasicFn>(dlsym(lib, "TQBindBasic"));
  if (bindBasic == nullptr) {
    // Logged before dlclose, which could replace the pending error text.
    log_loader_error("GetProcAddress");
    dlclose(lib);
    return TQ_E_NOCLASS;
  }

  ITQObject* obj = nullptr;
  TQSTATUS st = bindBasic(*binderClass, kVersion10, 0, store, nullptr, &obj);
  if (st != TQ_S_OK || obj == nullptr) {
    say(TQBOOT_MSG_BINDBASIC_FAILED);
    // Release may run code inside the library, so it comes before dlclose.
    drop(obj);
    dlclose(lib);
    return st != TQ_S_OK ? st : TQ_E_FAIL;
  }

  ITQModuleBinder* mb = nullptr;
  ITQObject* made = nullptr;
  ITQBinder* b = nullptr;
  st = query(obj, &mb);
  if (st == TQ_S_OK) {
    // The class space is handed over as given; the binder says whether it
    // supports one.
    st = mb->SetClassSpace(reinterpret_cast<unsigned char*>(const_cast<char*>(classSpace)));
  }
  if (st == TQ_S_OK) st = mb->Init(store);
  if (st == TQ_S_OK) st = mb->CreateBinder(&made);
  if (st == TQ_S_OK) st = query(made, &b);
  if (st == TQ_S_OK) {
    *binder = b;
    *moduleBinder = mb;
    // Ownership has moved to the caller; clearing the locals keeps the drops below from releasing
    // those references. After a failure the same drops free whatever was made.
    b = nullptr;
    mb = nullptr;
  }
  drop(b);
  drop(made);
  drop(mb);
  drop(obj);
  // The objects came from the binder library as the class registry names
  // it, which stays open; this handle only served to reach TQBindBasic.
  dlclose(lib);
  return st;
}

// The steps depend on each other in order: store, binders, context, registrations, NLS module. A
// missing binder interface ends with TQ_S_OK and a null *out, so callers have to test the context
// as well as the status.
TQSTATUS TQContextInit(const char* currentKeyName, const char* engineNumber, const char* classSpace,
                       const char* binderLibrary, const GUID* binderClass, const GUID* contextModuleClass,
                       const GUID* /*storeModuleClass*/, const GUID* nlsModuleClass, ITQContext** out) {
  if (out != nullptr) *out = nullptr;
  EngineValues ev;
  // The engine number is published before the store opens; with "5", this_number is 5 and the
  // other values are still 0.
  if (engineNumber != nullptr) {
    ev.this_number = TQUSHORT(std::atoi(engineNumber));
    ev.Publish();
  }

  ITQModuleGDS* gds = nullptr;
  TQSTATUS st = TQModuleGDSBasic(&gds);
  if (st != TQ_S_OK || gds == nullptr) {
    say(TQBOOT_MSG_GDS_FAILED);
    return st;
  }
  // A plain alias without its own reference, valid only until `gds` is dropped after
  // register_keys.
  ITQObject* store = gds;

  ITQObject* binderObj = nullptr;
  ITQObject* moduleBinderObj = nullptr;
  st = TQBindInit(store, classSpace, binderLibrary, binderClass, &binderObj, &moduleBinderObj);
  if (st != TQ_S_OK) {
    say(TQBOOT_MSG_BINDINIT_FAILED);
    // TQBindInit leaves both outputs null on failure, so the store is all there is to release.
    drop(gds);
    return st;
  }
  ITQBinder* binder = nullptr;
  ITQModuleBinder* moduleBinder = nullptr;
  (void)query(binderObj, &binder);
  (void)query(moduleBinderObj, &moduleBinder);
  drop(binderObj);
  drop(moduleBinderObj);
  if (binder == nullptr || moduleBinder == nullptr) {
    say(TQBOOT_MSG_NO_BINDERS);
    drop(binder);
    drop(moduleBinder);
    drop(gds);
    return TQ_S_OK;
  }

  // The context module and the process's context.
  ITQContext* ctx = nullptr;
  {
    ITQObject* m = nullptr;
    ITQModuleContext* mc = nullptr;
    ITQObject* c = nullptr;
    if (contextModuleClass == nullptr) {
      st = TQ_E_INVALIDARG;
    } else {
      st = binder->Bind(*contextModuleClass, kVersion10, 0, nullptr, &m);
    }
    if (st == TQ_S_OK) st = query(m, &mc);
    // Null because no context exists yet; this module is the one that creates it.
    if (st == TQ_S_OK) st = mc->Init(nullptr);
    if (st == TQ_S_OK) st = mc->CreateContext(&c);
    if (st == TQ_S_OK && c != nullptr) {
      if (c->QueryInterface(IID_ITQContext, reinterpret_cast<void**>(&ctx)) != TQ_S_OK) ctx = nullptr;
    }
    drop(c);
    drop(mc);
    drop(m);
  }
  if (ctx == nullptr) {
    drop(binder);
    drop(moduleBinder);
    drop(gds);
    return st;
  }

  // Both binders are registered under a _Local and a plain name. TQContextLoadModule asks for
  // "IID_ITQBinder".
  ITQObject* mbObject = moduleBinder;
  ITQObject* bObject = binder;
  (void)register_object(ctx, "IID_ITQModuleBinder_Local", mbObject);
  (void)register_object(ctx, "IID_ITQBinder_Local", bObject);
  (void)register_object(ctx, "IID_ITQModuleBinder", mbObject);
  (void)register_object(ctx, "IID_ITQBinder", bObject);

  register_keys(ctx, store, currentKeyName, engineNumber, &ev);
  // Second publication, now with the hosts and ports register_keys found. It runs without an
  // engine number too, leaving the this_ values at 0.
  ev.Publish();
  drop(gds);

  // The NLS module.
  ITQObject* n = nullptr;
  TQSTATUS bound = nlsModuleClass != nullptr
                       ? binder->Bind(*nlsModuleClass, kVersion10, 0, nullptr, &n)
                       : TQ_E_INVALIDARG;
  // A module that cannot be bound is tolerated: a message is printed and the status reset. If it
  // binds but its Init fails, that status is returned, and *out still receives the context.
  if (bound != TQ_S_OK || n == nullptr) {
    say(TQBOOT_MSG_NO_NLS);
    st = TQ_S_OK;
  } else {
    ITQModuleNLS* nls = nullptr;
    st = query(n, &nls);
    if (st == TQ_S_OK) st = nls->Init(ctx);
    // TQBindInit initialised the module binder with the store; this second Init gives it the
    // context, after the NLS module is ready.
    if (st == TQ_S_OK) (void)moduleBinder->Init(ctx);
    drop(nls);
  }
  drop(n);

  // One reference for the caller; the one from the context module stays
  // with the process, so the context outlives every user.
  if (out != nullptr) {
    ctx->AddRef();
    *out = ctx;
  }
  drop(binder);
  drop(moduleBinder);
  return st;
}

// Binds the class through the context's binder and initialises the module before handing it out.
// With a null `out` the module is still initialised, then its references are dropped.
TQSTATUS TQContextLoadModule(ITQObject* context, const GUID& clsid, TQULONG version, TQULONG /*reserved*/,
                             ITQObject** out) {
  if (out != nullptr) *out = nullptr;
  if (context == nullptr) return TQ_E_FAIL;
  ITQBinder* binder = nullptr;
  TQSTATUS st = TQContextGetObject(context, "IID_ITQBinder", IID_ITQBinder, reinterpret_cast<void**>(&binder));
  if (st != TQ_S_OK || binder == nullptr) return st;

  ITQObject* obj = nullptr;
  ITQModule* module = nullptr;
  // Version 0 selects the default, 0x10000.
  st = binder->Bind(clsid, version == 0 ? kVersion10 : version, 0, nullptr, &obj);
  if (st == TQ_S_OK) st = query(obj, &module);
  if (st == TQ_S_OK) st = module->Init(context);
  if (st == TQ_S_OK && out != nullptr) {
    // The caller's reference, which outlives the drop of `obj` below.
    obj->AddRef();
    *out = obj;
  }
  drop(module);
  drop(obj);
  drop(binder);
  return st;
}
