/*
 * Activates beans on demand: a class missing from the running object table is bound through the
 * binder, its factory and home are registered there, and the home then activates the requested id.
 * Activate drives this under lock_, calling CreateHome when the factory lookup fails and FindHome
 * to get the home. GetEBHome reuses Activate with a home id and then reads the home back from the
 * table. Every access to the table sits between LockEntries and UnlockEntries for the class.
 */
#include "activator.h"

#include <string>

#include "platform/commonrt/tqcommonrt.h"
#include "tqctxsvc.h"
#include "tqlockguard.h"
#include "tqassert.h"

namespace {

std::string GuidText(const GUID& g) {
  char text[TQ_GUID_TEXT_SIZE] = "";
  TQGUIDToString(g, text, sizeof text);
  return text;
}

}  // namespace

TQEBActivatorCB::TQEBActivatorCB(TQEBModule* module, ITQEBRot* rot, ITQEBStoreMgr* storeMgr)
    : module_(TQComPtr<TQEBModule>::share(module)),
      store_mgr_(TQComPtr<ITQEBStoreMgr>::share(storeMgr)),
      rot_(TQComPtr<ITQEBRot>::share(rot)) {
  TQComPtr<ITQObject> binder;
  if (module_ && module_->Context() &&
      TQContextGetBinder(module_->Context(), "IID_ITQEBBinder", binder.put()) == TQ_S_OK && binder) {
    // A failed query hands over no reference, so the pointer is detached instead of released;
    // Activate then finds no binder and refuses every id.
    if (TQAs(binder.get(), binder_) != TQ_S_OK) binder_.detach();
  }
}

TQEBActivatorCB::~TQEBActivatorCB() = default;

TQSTATUS TQEBActivatorCB::Deactivate(ITQEBObjectId*) { return TQ_E_FAIL; }

// Binds the class, makes its home and registers both.
TQSTATUS TQEBActivatorCB::CreateHome(const GUID& guid) {
  // The caller keeps lock_ from its factory lookup to the end of this call; otherwise two threads
  // could both miss the class and both bind it.
  TQ_ASSERT(tqmutex_held(lock_));
  TQComPtr<ITQObject> bound;
  TQSTATUS st = binder_->Bind(guid, 0x10000, 0, nullptr, bound.put());
  if (st != TQ_S_OK || !bound) {
    module_->Log(TQEB_MSG_BINDFAILED, TQEVENT_WARNING, GuidText(guid).c_str());
    return TQ_E_FAIL;
  }
  TQComPtr<ITQEBHomeFactory> factory;
  st = TQAs(bound.get(), factory);
  if (st != TQ_S_OK) {
    module_->Log(TQEB_MSG_NOHOMEFACTORY, TQEVENT_ERROR, GuidText(guid).c_str(), "IID_ITQEBHomeFactory");
    return st;
  }
  // The context must be in place before CreateEBHome runs on the factory.
  factory->SetContext(module_->Context());
  TQComPtr<ITQEBObjectId> homeId;
  if ((st = store_mgr_->CreateHomeId(guid, 0, 0, homeId.put())) != TQ_S_OK) return st;
  if (!homeId) return TQ_E_FAIL;
  TQComPtr<ITQEBHome> home;
  if ((st = factory->CreateEBHome(homeId.get(), home.put())) != TQ_S_OK) return st;
  if (!home) return TQ_E_FAIL;
  unsigned char* homeKey = nullptr;
  TQULONG homeKeyLength = 0;
  if ((st = homeId->GetKey(&homeKey, &homeKeyLength)) != TQ_S_OK) return st;
  // Both registrations, and the withdrawal, share one hold on the class's entries, so a lookup
  // taking the same hold does not meet the factory without its home.
  rot_->LockEntries(guid);
  st = rot_->RegisterInterface(0, guid, factory.get());
  if (st == TQ_S_OK) {
    st = rot_->RegisterInstance(0, guid, homeKey, homeKeyLength, home.get());
    if (st != TQ_S_OK) {
      // Without its home the class would stay broken: withdraw the factory so
      // that the next activation binds the class again.
      TQComPtr<ITQObject> withdrawn;
      rot_->UnregisterInterface(0, guid, withdrawn.put());
    }
  }
  rot_->UnlockEntries(guid);
  return st;
}

// The class's home from the table (0x8024000d when there is none).
TQSTATUS TQEBActivatorCB::FindHome(const GUID& guid, ITQEBHome** out) {
  *out = nullptr;
  TQComPtr<ITQEBObjectId> homeId;
  // The arguments must match those in CreateHome, since the home is registered under the key of
  // the id they give.
  TQSTATUS st = store_mgr_->CreateHomeId(guid, 0, 0, homeId.put());
  if (st != TQ_S_OK) return st;
  if (!homeId) return TQ_E_FAIL;
  TQComPtr<ITQObject> found;
  if ((st = LookupInstance(guid, homeId.get(), found.put())) != TQ_S_OK) return st;
  if (!found) return TQ_E_FAIL;
  return TQAs(found.get(), out);
}

TQSTATUS TQEBActivatorCB::LookupInstance(const GUID& guid, ITQEBObjectId* id, ITQObject** out) {
  unsigned char* key = nullptr;
  TQULONG keyLength = 0;
  TQSTATUS st = id->GetKey(&key, &keyLength);
  if (st != TQ_S_OK) return st;
  rot_->LockEntries(guid);
  st = rot_->LookupInstance(0, guid, key, keyLength, out);
  rot_->UnlockEntries(guid);
  return st;
}

TQSTATUS TQEBActivatorCB::Activate(ITQEBObjectId* id) {
  if (!binder_) {
    if (module_) module_->Log(TQEB_MSG_NOBINDER, TQEVENT_ERROR, "IID_ITQEBBinder");
    return TQ_E_FAIL;
  }
  if (id == nullptr) return TQ_E_INVALIDARG;
  GUID guid{};
  TQSTATUS st = id->GetGUID(&guid);
  if (st != TQ_S_OK) return st;
  unsigned char* key = nullptr;
  TQULONG keyLength = 0;
  if ((st = id->GetKey(&key, &keyLength)) != TQ_S_OK) return st;

  TQLockGuard held(lock_);
  TQComPtr<ITQObject> factory;
  rot_->LockEntries(guid);
  st = rot_->LookupInterface(0, guid, factory.put());
  rot_->UnlockEntries(guid);
  // Any failed lookup counts as not registered. The factory only shows that the class is bound;
  // nothing is called on it here.
  if (st != TQ_S_OK || !factory) {
    factory.reset();
    if ((st = CreateHome(guid)) != TQ_S_OK) return st;
  }
  factory.reset();

  TQULONG type = 0;
  if ((st = id->GetType(&type)) != TQ_S_OK) return st;
  // For a home id the table lookup alone decides the status; the reference is dropped on return
  // and GetEBHome does its own lookup.
  if (type == TQEB_ID_HOME) {
    TQComPtr<ITQObject> home;
    rot_->LockEntries(guid);
    st = rot_->LookupInstance(0, guid, key, keyLength, home.put());
    rot_->UnlockEntries(guid);
    return st;
  }
  // The home registered by CreateHome or before; looked up in both cases.
  TQComPtr<ITQEBHome> home;
  if ((st = FindHome(guid, home.put())) != TQ_S_OK) return st;
  // The table work is done, so the bean's activation runs outside lock_ and does not hold up other
  // classes; the local reference keeps the home alive meanwhile.
  held.Unlock();
  TQComPtr<ITQObject> bean;
  st = home->Activate(id, bean.put());
  // A failing home's out-parameter was never a reference of ours.
  if (st != TQ_S_OK) bean.detach();
  return st;
}

TQSTATUS TQEBActivatorCB::GetEBHome(const GUID& guid, ITQEBHome** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQComPtr<ITQEBObjectId> homeId;
  TQSTATUS st = store_mgr_->CreateHomeId(guid, 0, 0, homeId.put());
  if (st != TQ_S_OK) return st;
  if (!homeId) return TQ_S_OK;
  // This registers the home if needed, so that the lookup below can find it. It fails without a
  // binder even when the class is already registered.
  if ((st = Activate(homeId.get())) != TQ_S_OK) return st;
  TQComPtr<ITQObject> found;
  st = LookupInstance(guid, homeId.get(), found.put());
  if (st != TQ_S_OK || !found) return st;
  return TQAs(found.get(), out);
}
