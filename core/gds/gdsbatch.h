// Write batches of the file store, for programs that make many changes in
// one go (the registry tool's load).  Every change of a file store rewrites
// the whole registry file; inside a batch the changes stay in memory and the
// file is written once at its end.  A caller sees the same keys and values in
// the same file as without a batch.
#pragma once

#include "tqgds.h"

// Starts a batch of the calling thread on the file store that `key` belongs
// to: the thread holds the store's locks (other threads and processes wait
// for the end as for any write) and its changes go to memory only.  Batches
// nest.  While in a batch the thread uses no other store module of the
// process (their keys would wait for the batch's locks).  0x80240002 for a key that is not a file-store key, 0x8024000d when
// the file cannot be locked or holds what could not be loaded.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGDSBeginBatch(ITQGDSKey* key);

// Ends the batch: the registry file is written once (aside, then renamed
// over it) when anything changed, and the locks are let go.  When the write
// fails the store goes back to what the file holds and 0x8024000d is given.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGDSEndBatch(ITQGDSKey* key);
