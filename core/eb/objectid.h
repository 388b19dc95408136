// Bean object identifiers: an immutable value whose whole state is one
// big-endian block of 40 + n bytes (class GUID, reserved word, type, two flag
// words, store id, store key length, then the n store key bytes).
#pragma once

#include <cstddef>

#include "tqeb.h"
#include "tqobject.h"

constexpr TQULONG TQEB_ID_HEADER = 40;      // block bytes before the store key
constexpr TQULONG TQEB_ID_KEY_OFFSET = 16;  // the generic key starts after the GUID

// The sum of the bytes modulo 2^32: an identifier's hash.
TQ_EXPORT TQULONG TQEBByteSum(const unsigned char* bytes, std::size_t n);

class TQ_EXPORT TQEBObjectId : public TQObjectImpl<TQQI_STANDARD, ITQEBObjectId> {
 public:
  // A full identifier; a key must be given whenever keyLength is not 0.
  // Without memory for the block the identifier stays empty (size 0).
  TQEBObjectId(const GUID* guid, TQULONG type, TQULONG flags1, TQULONG flags2, TQULONG storeId,
               const unsigned char* key, TQULONG keyLength);
  // An empty identifier, to be filled by Unserialize.
  TQEBObjectId();
  ~TQEBObjectId() override;

  TQSTATUS Serialize(ITQOutputStream* stream) override;
  TQSTATUS Unserialize(ITQInputStream* stream) override;
  TQSTATUS Hash(TQULONG* out) override;
  TQSTATUS Compare(ITQObjectId* other, TQULONG* result) override;
  TQSTATUS Equals(ITQObjectId* other, char* out) override;
  TQSTATUS PrettyPrint(char* buffer, TQULONG size) override;
  TQSTATUS GetGUID(GUID* out) override;
  TQSTATUS GetKey(unsigned char** key, TQULONG* size) override;
  TQSTATUS GetKeyWithCopy(unsigned char* buffer, TQULONG size) override;
  TQSTATUS GetKeySize(TQULONG* out) override;
  TQSTATUS GetType(TQULONG* out) override;
  TQSTATUS IsStateless(char* out) override;
  TQSTATUS GetFlags1(TQULONG* out) override;
  TQSTATUS GetFlags2(TQULONG* out) override;
  TQSTATUS GetStoreId(TQULONG* out) override;
  TQSTATUS GetStoreKey(unsigned char** key, TQULONG* size) override;
  TQSTATUS GetStoreKeyWithCopy(unsigned char* buffer, TQULONG size) override;
  TQSTATUS GetStoreKeySize(TQULONG* out) override;

  // The serialised block (null in an empty identifier) and its size.
  const unsigned char* Block() const { return block_; }
  TQULONG BlockSize() const { return block_size_; }
  bool IsEmpty() const { return block_ == nullptr; }

 private:
  void Clear();
  void SetViews(TQULONG keyLength, bool keyRead);
  void ComputeHash();

  GUID guid_{};
  unsigned char* block_ = nullptr;
  unsigned char* key_ = nullptr;
  unsigned char* store_key_ = nullptr;
  TQULONG block_size_ = 0;
  TQULONG key_size_ = 0;
  TQULONG store_key_size_ = 0;
  TQULONG type_ = 0;
  TQULONG flags1_ = 0;
  TQULONG flags2_ = 0;
  TQULONG store_id_ = 0;
  TQULONG hash_ = 0;
};
