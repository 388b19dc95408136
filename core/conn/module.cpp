// The connection module: registers itself and one connection manager in the
// context, loads the "tqconn" messages and reads the debug level.
#include <new>

#include "conn.h"
#include "tqgds.h"
#include "tqmodlib.h"

namespace tqconn {

TQConnModule::TQConnModule() {
  TQModuleLockInc();
  admin_ = new (std::nothrow) TQConnModuleAdmin(AsObject());
}

TQConnModule::~TQConnModule() {
  while (nesting_.load() > 0) Uninit(nullptr);
  if (admin_ != nullptr) {
    admin_->Detach();
    delete admin_;
  }
  context_.reset();
  db_.reset();
  crypt_.reset();
  TQModuleLockDec();
}

TQSTATUS TQConnModule::Init(ITQObject* context) {
  if (nesting_.load() == 0) {
    context_.reset(TQGetContext(context));
    if (context_) {
      ITQContext* ctx = context_.get();
      (void)ctx->SetObject("IID_ITQModuleConn", 0, 0, 0, AsObject(), nullptr, nullptr, 0);
      TQComPtr<ITQMsgDB> db;
      TQLoadMsgDB(ctx, "tqconn", nullptr, db.put());
      TQUnloadMsgDB(ctx, "tqconn", nullptr);
      if (db) db_ = std::move(db);
      TQComPtr<ITQObject> mgr;
      if (CreateConnMgr(mgr.put()) == TQ_S_OK) {
        (void)ctx->SetObject("IID_ITQConnMgr", 0, 0, 0, mgr.get(), nullptr, nullptr, 0);
        (void)TQUseContext(mgr.get(), ctx, "IID_ITQEventLog", IID_ITQEventLogClient);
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
            if (key->GetValue("DebugLevel", &type, reinterpret_cast<unsigned char*>(&value), &size) ==
                    TQ_S_OK &&
                type == TQGDS_TYPE_DWORD && size == 4) {
              debug_level_ = value;
            }
          }
        }
      }
    }
  }
  nesting_.fetch_add(1);
  return TQ_S_OK;
}

TQSTATUS TQConnModule::Uninit(ITQObject*) {
  TQULONG n = nesting_.load();
  while (n > 0 && !nesting_.compare_exchange_weak(n, n - 1)) {
  }
  return TQ_S_OK;
}

TQSTATUS TQConnModule::CreateConnMgr(ITQObject** manager) {
  if (manager == nullptr) return TQ_E_INVALIDARG;
  *manager = nullptr;
  auto* mgr = new (std::nothrow) TQConnMgr(this);
  if (mgr == nullptr) return TQ_E_OUTOFMEMORY;
  *manager = mgr->AsObject();
  return TQ_S_OK;
}

TQSTATUS TQConnModule::BindCrypt(ITQCrypt** crypt) {
  tqmutex_guard g(mutex_);
  if (!crypt_) {
    TQComPtr<ITQModuleCrypt> mod;
    TQSTATUS st = TQContextGet(context_.get(), "IID_ITQModuleCrypt", mod.put());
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

TQ_MODULE_CLASSES(TQ_MODULE_CLASS(CLSID_TQModuleConn_Basic, tqconn::TQConnCF)
                  TQ_MODULE_CLASS(CLSID_TQModuleConn_Client, tqconn::TQConnCF))
