// The shared runtime's hash table keyed by byte strings of given length.
//
// Elements derive from TQHash2El.  The table asks an element for its key
// through the virtual GetKey when it is inserted, so a derived element may
// keep its key where it likes (a fixed area, say) by overriding GetKey and
// SetKey; the base keeps its own copy of the bytes.  The table is chained,
// has a fixed bucket count and no lock of its own: its owner guards it.
// Elements handed out by Lookup and iteration are borrowed; those returned
// by Remove belong to the caller again.  Destroying the table deletes the
// elements still in it.
#pragma once

#include "tqtypes.h"

class TQHash2Table;

class TQ_EXPORT TQHash2El {
 public:
  TQHash2El() = default;
  // Keeps a copy of the key (a null key or zero length gives an empty key).
  TQHash2El(const void* key, TQULONG length);
  virtual ~TQHash2El();

  TQHash2El(const TQHash2El&) = delete;
  TQHash2El& operator=(const TQHash2El&) = delete;

  // The key's address and length; either out-pointer may be null.  The
  // bytes stay owned by the element.
  virtual TQSTATUS GetKey(void** key, TQULONG* length);
  // Replaces the key with a copy of `length` bytes (0x80240002 for a null
  // key with a non-zero length, 0x80240008 when memory runs out).  The key
  // of an element that is in a table must not change.
  virtual TQSTATUS SetKey(void* key, TQULONG length);

 private:
  friend class TQHash2Table;
  unsigned char* m_key = nullptr;
  TQULONG m_length = 0;
  TQHash2El* m_chain = nullptr;
  TQULONG m_hash = 0;
  TQHash2Table* m_table = nullptr;
};

class TQ_EXPORT TQHash2Table {
 public:
  // A bucket count of 0 takes 41.
  explicit TQHash2Table(TQULONG buckets = 41);
  virtual ~TQHash2Table();

  TQHash2Table(const TQHash2Table&) = delete;
  TQHash2Table& operator=(const TQHash2Table&) = delete;

  // Inserts an element under its current key.  0x80240002 for a null
  // element or one already in a table; 0x8024000d when an element with an
  // equal key is already present (nothing changes).
  TQSTATUS Insert(TQHash2El* el);
  // The element whose key equals the given bytes, or null.
  TQHash2El* Lookup(const void* key, TQULONG length) const;
  // Unlinks and returns the element with the given key, or null.
  TQHash2El* Remove(const void* key, TQULONG length);
  // Unlinks the given element when it is in this table; 1 if it was, else 0.
  int RemoveEl(TQHash2El* el);
  // Iteration: the first element, and the one after `el` (null at the end).
  // The order is that of the buckets; removing the current element while
  // iterating is allowed once its successor has been taken.
  TQHash2El* First() const;
  TQHash2El* Next(const TQHash2El* el) const;
  // Unlinks and deletes every element.
  void DeleteAll();

  TQULONG Count() const { return m_count; }

 private:
  TQHash2El* FirstFrom(TQULONG bucket) const;

  TQHash2El** m_buckets;
  TQULONG m_bucketCount;
  TQULONG m_count = 0;
};
