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
  tq_release(context_);
  tq_release(db_);
  tq_release(crypt_);
  TQModuleLockDec();
}

TQSTATUS TQConnModule::Init(ITQObject* context) {
  if (nesting_.load() == 0) {
    tq_release(context_);
    context_ = TQGetContext(context);
    if (context_ != nullptr) {
      ITQContext* ctx = context_;
      (void)ctx->SetObject("IID_ITQModuleConn", 0, 0, 0, AsObject(), nullptr, nullptr, 0);
      ITQMsgDB* db = nullptr;
      TQLoadMsgDB(ctx, "tqconn", nullptr, &db);
      TQUnloadMsgDB(ctx, "tqconn", nullptr);
      if (db != nullptr) {
        tq_release(db_);
        db_ = db;
      }
      ITQObject* mgr = nullptr;
      if (CreateConnMgr(&mgr) == TQ_S_OK) {
        (void)ctx->SetObject("IID_ITQConnMgr", 0, 0, 0, mgr, nullptr, nullptr, 0);
        (void)TQUseContext(mgr, ctx, "IID_ITQEventLog", IID_ITQEventLogClient);
        ITQEventLog* log = static_cast<TQConnMgr*>(static_cast<ITQConnMgr*>(mgr))->AcquireLog();
        InitTQUtil(ctx, log);
        if (log != nullptr) log->Release();
        (void)TQUseContext(mgr, ctx, "IID_ITQEventMgr", IID_ITQEventMgrClient);
        (void)TQUseContext(mgr, ctx, "IID_ITQModuleThread", IID_ITQModuleThreadClient);
      }
      ITQModuleGDS* gds = nullptr;
      if (TQContextGet(ctx, "IID_ITQModuleGDS", &gds) == TQ_S_OK && gds != nullptr) {
        ITQGDSKey* root = nullptr;
        if (gds->GetLocalRoot(&root) == TQ_S_OK && root != nullptr) {
          ITQGDSKey* key = nullptr;
          if (root->GetSubKey(kConnKey, &key) == TQ_S_OK && key != nullptr) {
            TQULONG type = 0, value = 0, size = 4;
            if (key->GetValue("DebugLevel", &type, reinterpret_cast<unsigned char*>(&value), &size) ==
                    TQ_S_OK &&
                type == TQGDS_TYPE_DWORD && size == 4) {
              debug_level_ = value;
            }
            key->Release();
          }
          root->Release();
        }
        gds->Release();
      }
      if (mgr != nullptr) mgr->Release();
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
  if (crypt_ == nullptr) {
    ITQModuleCrypt* mod = nullptr;
    TQSTATUS st = TQContextGet(context_, "IID_ITQModuleCrypt", &mod);
    if (st != TQ_S_OK || mod == nullptr) return st != TQ_S_OK ? st : TQ_E_NOCLASS;
    st = mod->CreateCrypt(0, 0, &crypt_);
    mod->Release();
    if (st != TQ_S_OK) {
      crypt_ = nullptr;
      return st;
    }
    if (crypt_ == nullptr) return TQ_E_NOCLASS;
  }
  crypt_->AddRef();
  *crypt = crypt_;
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
