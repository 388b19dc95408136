// Write batches of the file store.
#include "gdsbatch.h"

#include "gdskey.h"

namespace {

// A null key and a key of another class both end as null here, because dynamic_cast gives null for
// either.
tqgds::DB* FileStoreOf(ITQGDSKey* key) {
  auto* k = dynamic_cast<tqgds::Key*>(key);
  return k != nullptr ? k->Db() : nullptr;
}

}  // namespace

TQSTATUS TQGDSBeginBatch(ITQGDSKey* key) {
  tqgds::DB* db = FileStoreOf(key);
  if (db == nullptr) return TQ_E_INVALIDARG;
  return db->BeginBatch();
}

TQSTATUS TQGDSEndBatch(ITQGDSKey* key) {
  tqgds::DB* db = FileStoreOf(key);
  if (db == nullptr) return TQ_E_INVALIDARG;
  // Fails with TQ_E_FAIL when the calling thread has no batch open; an inner end of nested batches
  // only lowers the depth.
  return db->EndBatch();
}
