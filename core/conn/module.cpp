// The connection module: registers itself and one connection manager in the
// context, loads the "tqconn" messages and reads the debug level.
#include <new>

#include "conn.h"
#include "tqgds.h"
#include "tqmodlib.h"
#include "tqlockguard.h"

namespace tqconn {

// Ties the connection manager to its context. FirstInit registers the module, creates one manager,
// passes it the log, event and thread services and reads the debug level; LastUninit finds that
// manager again through the context and shuts it down. BindCrypt creates a shared cipher object on
// first use, under mutex_.
TQConnModule::TQConnModule() { admin_ = new (std::nothrow) TQConnModuleAdmin(AsObject()); }

TQConnModule::~TQConnModule() {
  if (admin_ != nullptr) {
    static_cast<TQConnModuleAdmin*>(admin_)->Detach();
    delete admin_;
    admin_ = nullptr;
  }
  context_.reset();
  msg_db_.reset();
  crypt_.reset();
}

TQSTATUS TQConnModule::FirstInit(ITQObject* context) {
  // Must be set before CreateConnMgr, because the manager's constructor reads its settings through
  // the module's context.
  context_.reset(TQGetContext(context));
  // Without a context there is nowhere to register, and this still counts as success.
  if (!context_) return TQ_S_OK;
  ITQContext* ctx = context_.get();
  (void)ctx->SetObject("IID_ITQModuleConn", 0, 0, 0, AsObject(), nullptr, nullptr, 0);
  KeepMsgDB(ctx, "tqconn");
  TQComPtr<ITQObject> mgr;
  if (CreateConnMgr(mgr.put()) == TQ_S_OK) {
    (void)ctx->SetObject("IID_ITQConnMgr", 0, 0, 0, mgr.get(), nullptr, nullptr, 0);
    (void)TQUseContext(mgr.get(), ctx, "IID_ITQEventLog", IID_ITQEventLogClient);
    // The log was handed to the manager just above, so it can be fetched here; the other services
    // follow once the utilities have it.
    TQComPtr<ITQEventLog> log(static_cast<TQConnMgr*>(static_cast<ITQConnMgr*>(mgr.get()))->AcquireLog());
    InitTQUtil(ctx, log.get());
    log.reset();
    (void)TQUseContext(mgr.get(), ctx, "IID_ITQEventMgr", IID_ITQEventMgrClient);
    (void)TQUseContext(mgr.get(), ctx, "IID_ITQModuleThread", IID_ITQModuleThreadClient);
  }
  TQComPtr<ITQModuleGDS> gds;
  if (TQContextGet(ctx, "IID_ITQModuleGDS", gds.put()) == TQ_S_OK && gds) {
    TQComPtr<ITQGDSKey> root;
    if (gds->GetLocalRoot(root.put()) == TQ_S_OK && root) {
      TQComPtr<ITQGDSKey> key;
      if (root->GetSubKey(kConnKey, key.put()) == TQ_S_OK && key) {
        TQULONG type = 0, value = 0, size = 4;
        if (key->GetValue("DebugLevel", &type, reinterpret_cast<unsigned char*>(&value), &size) == TQ_S_OK &&
            type == TQGDS_TYPE_DWORD && size == 4) {
          // Taken only from a four-byte DWORD; otherwise the level stays as it was.
          debug_level_ = value;
        }
      }
    }
  }
  return TQ_S_OK;
}

void TQConnModule::LastUninit(ITQObject*) {
  TQComPtr<ITQConnMgr> mgr;
  if (context_ && TQContextGet(context_.get(), "IID_ITQConnMgr", mgr.put()) == TQ_S_OK && mgr)
    (void)mgr->Shutdown();
}

TQSTATUS TQConnModule::CreateConnMgr(ITQObject** manager) {
  return TQNewOut<TQConnMgr>(manager, TQ_E_INVALIDARG, TQ_E_OUTOFMEMORY, this);
}

// Hands out the one cipher object with a reference for the caller. A failure leaves crypt_ empty,
// so the next call tries again.
TQSTATUS TQConnModule::BindCrypt(ITQCrypt** crypt) {
  TQLockGuard g(mutex_);
  if (!crypt_) {
    TQComPtr<ITQModuleCrypt> mod;
    TQSTATUS st = TQContextGet(context_.get(), "IID_ITQModuleCrypt", mod.put());
    // Success without an object is turned into an error, so the caller never gets TQ_S_OK with
    // nothing behind it.
    if (st != TQ_S_OK || !mod) return st != TQ_S_OK ? st : TQ_E_NOCLASS;
    st = mod->CreateCrypt(0, 0, crypt_.put());
    mod.reset();
    if (st != TQ_S_OK) {
      (void)crypt_.detach();  // a failed call's out-parameter is not a reference
      return st;
    }
    if (!crypt_) return TQ_E_NOCLASS;
  }
  crypt_.copy_to(crypt);
  return TQ_S_OK;
}

using TQConnCF = TQClassFactory<TQConnModule>;

}  // namespace tqconn

using tqconn::TQConnModule;

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQModuleConnBasic(void** module) {
  if (module == nullptr) return TQ_E_INVALIDARG;
  return TQCreateModuleObject<TQConnModule>(reinterpret_cast<ITQObject**>(module));
}

TQ_EXTERN_C TQ_EXPORT TQSTATUS CreateUniqueFileMap(TQULONG, char*) { return TQ_S_OK; }

// Both class ids lead to the same factory, so either one yields the same kind of module.
TQ_MODULE_CLASSES(TQ_MODULE_CLASS(CLSID_TQModuleConn_Basic, tqconn::TQConnCF)
                      TQ_MODULE_CLASS(CLSID_TQModuleConn_Client, tqconn::TQConnCF))
