// The bean store manager: makes bean object identifiers, turns them into
// stream bytes and text and back, and keeps each bean's passivated state as
// one file <store directory>/<class GUID digits>/<store key digits>.
#pragma once

#include <string>

#include "ebmodule.h"
#include "objectid.h"
#include "tqengine.h"
#include "tqmutex.h"

class TQ_EXPORT TQEBStoreMgr : public TQObjectImpl<TQQI_STANDARD, ITQEBStoreMgr> {
 public:
  explicit TQEBStoreMgr(TQEBModule* module);
  ~TQEBStoreMgr() override;

  TQSTATUS Register(TQULONG id, const char* name, ITQObject* object) override;
  TQSTATUS Unregister(TQULONG id, ITQObject** out) override;
  TQSTATUS Lookup(TQULONG id, ITQObject** out) override;
  TQSTATUS UnmarshalId(ITQInputStream* stream, ITQEBObjectId** out) override;
  TQSTATUS IdToString(ITQEBObjectId* id, char* buffer, TQULONG size) override;
  TQSTATUS StringToId(const char* text, ITQEBObjectId** out) override;
  TQSTATUS CreateHomeId(const GUID& guid, TQULONG flags1, TQULONG flags2, ITQEBObjectId** out) override;
  TQSTATUS CreateStatelessBeanId(const GUID& guid, TQULONG flags1, TQULONG flags2, ITQEBObjectId** out) override;
  TQSTATUS CreateUnnamedId(const GUID& guid, TQULONG type, TQULONG flags1, TQULONG flags2, TQULONG storeId,
                           ITQEBObjectId** out) override;
  TQSTATUS CreateNamedId(const GUID& guid, TQULONG type, TQULONG flags1, TQULONG flags2, unsigned char* key,
                         TQULONG keyLength, TQULONG storeId, ITQEBObjectId** out) override;
  TQSTATUS Load(ITQEBObjectId* id, ITQBuffer** out) override;
  TQSTATUS Store(ITQEBObjectId* id, unsigned char* data, TQULONG length) override;
  TQSTATUS Destroy(ITQEBObjectId* id) override;

  // The full identifier constructor.
  TQSTATUS CreateObjectId(const GUID* guid, TQULONG type, TQULONG flags1, TQULONG flags2, TQULONG storeId,
                          const unsigned char* key, TQULONG keyLength, ITQEBObjectId** out);
  // The passivation file name of an identifier (its directories are made).
  TQSTATUS GetFilename(ITQEBObjectId* id, char* buffer, TQULONG size);

 private:
  TQSTATUS StoreDir(std::string* out);
  void LogFile(TQULONG msgId, const char* name);
  TQSTATUS ReadFilled(TQEBObjectId* id, TQSTATUS st, ITQEBObjectId** out);

  TQComPtr<TQEBModule> module_;
  std::atomic<ITQSessionIDGen*> id_gen_{nullptr};  // fetched once
  std::atomic<char*> store_dir_{nullptr};          // computed once
  tqmutex lock_;
};

// Creates one directory with permissions 0700: 0, or 0x8024000d.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQMakeDir(const char* path);
