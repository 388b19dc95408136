// The activator: makes sure that a bean class's home factory and home are in
// the running object table (binding the class through the bean binder
// "IID_ITQEBBinder" when they are not) and has the home activate beans.
#pragma once

#include "ebmodule.h"
#include "tqbinder.h"
#include "tqmutex.h"

class TQ_EXPORT TQEBActivatorCB : public TQObjectImpl<TQQI_ALT, ITQEBActivatorCB> {
 public:
  // The bean binder is looked up once, here.
  TQEBActivatorCB(TQEBModule* module, ITQEBRot* rot, ITQEBStoreMgr* storeMgr);
  ~TQEBActivatorCB() override;

  TQSTATUS Activate(ITQEBObjectId* id) override;
  TQSTATUS Deactivate(ITQEBObjectId* id) override;
  TQSTATUS GetEBHome(const GUID& guid, ITQEBHome** out) override;

 private:
  TQSTATUS CreateHome(const GUID& guid) TQ_REQUIRES(lock_);
  TQSTATUS FindHome(const GUID& guid, ITQEBHome** out);
  // The instance the table holds for the class `guid` under the key of `id`.
  TQSTATUS LookupInstance(const GUID& guid, ITQEBObjectId* id, ITQObject** out);

  TQComPtr<TQEBModule> module_;
  TQComPtr<ITQEBStoreMgr> store_mgr_;
  TQComPtr<ITQEBRot> rot_;
  tqmutex lock_;
  TQComPtr<ITQBinder> binder_;
};
