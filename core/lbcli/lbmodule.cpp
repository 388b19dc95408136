// The load-balancer module: registers itself and one ready client in the
// context on its first Init.
#include <new>

#include "lbcli.h"
#include "tqlockguard.h"

TQSTATUS TQLBCliModule::Init(ITQObject* arg) {
  TQLockGuard g(lock_);
  if (!set_up_) {
    if (TQComPtr<ITQContext> ctx{TQGetContext(arg)}) {
      set_up_ = true;
      (void)ctx->SetObject("IID_ITQModuleLBCli", 0, 0, 0, AsObject(), nullptr, nullptr, 0);
      KeepMsgDB(ctx.get(), "tqlbcli");
      TQComPtr<ITQObject> obj;
      if (CreateLBCli(obj.put()) == TQ_S_OK) {
        auto* client = static_cast<TQLBCli*>(static_cast<ITQLBCli*>(obj.get()));
        client->SetContext(ctx.get());
        TQComPtr<ITQModuleGDS> store;
        if (TQContextGet(ctx.get(), "IID_ITQModuleGDS", store.put()) == TQ_S_OK && store) {
          client->SetStore(store.get());
        }
        store.reset();
        // The client is set up before anyone can fetch it.
        (void)client->InitMainServer();
        (void)ctx->SetObject("IID_ITQLBCli", 0, 0, 0, obj.get(), nullptr, nullptr, 0);
      }
    }
  }
  return TQModuleBase::Init(arg);
}

TQSTATUS TQLBCliModule::CreateLBCli(ITQObject** out) {
  return TQNewOut<TQLBCli>(out, TQ_E_POINTER, TQ_E_NOCLASS, this);
}

namespace {

// Statuses of this library's entry points: 0x8024000d for a class it does not
// serve, 0x80240002 for a factory asked to aggregate.
constexpr TQModuleEntryStatus kLBCliEntry{TQ_E_FAIL, TQ_E_INVALIDARG};

using TQCFTQLBCliModule = TQClassFactory<TQLBCliModule, kLBCliEntry>;

}  // namespace

TQSTATUS TQModuleLBCliBasic(void** out) { return TQCreateModuleObject<TQLBCliModule>(out); }

TQ_MODULE_CLASSES_WITH(kLBCliEntry, TQ_MODULE_CLASS(CLSID_TQModuleLBCli_Basic, TQCFTQLBCliModule))
