// Charset converter objects and the NLS module's pools of them.
//
// A TQCharsetConverter wraps one EncodingConverter of the conversion
// library for a (from, to) pair.  The module keeps one pool of ready
// converters per pair, keyed by the normalized names; a pooled converter
// rests in its pool with count 1, is handed out with count 2 and goes back
// (reset) when its user releases it.
#pragma once

#include <string>

#include "tqhash.h"
#include "tqmutex.h"
#include "tqnls.h"
#include "tqobject.h"

class EncodingConverter;
class ITQSimpleObjectPool;

// Charset names longer than this are refused before they reach the
// converter registry.
constexpr std::size_t TQ_CHARSET_NAME_MAX = 63;

// A pair for which no converter can be created is reported (0x80220007)
// once.  The reported pairs are remembered up to this number; then the
// record starts over.
constexpr std::size_t TQ_CONVERTER_REPORTS_MAX = 256;

class TQ_EXPORT TQCharsetConverter : public TQObjectImpl<TQQI_ARG, ITQCharsetConverter> {
 public:
  // Status() values.
  static constexpr TQULONG kDone = 1;
  static constexpr TQULONG kPartial = 2;
  static constexpr TQULONG kFailed = 3;
  static constexpr TQULONG kNoConverter = 4;

  // Builds the converter for the pair; Status() is 4 when it cannot.
  TQCharsetConverter(const char* from, const char* to, ITQSimpleObjectPool* pool);
  ~TQCharsetConverter() override;

  // With a pool, the release that leaves only the pool's reference resets
  // the converter and checks it in (or destroys it when the pool is full).
  TQULONG Release() override;

  TQSTATUS GetEstimatedResultBufferSize(const unsigned char* src, TQULONG srcLen, TQULONG* size) override;
  TQSTATUS Convert(const unsigned char* src, TQULONG srcLen, unsigned char* dst, TQULONG dstLen) override;
  TQULONG GetConvertedLength() override { return converted_; }
  TQULONG GetConversionOverflowSize() override;
  TQSTATUS GetConversionOverflow(unsigned char* dst, TQULONG dstLen) override;
  TQSTATUS Reset() override;
  TQULONG GetConversionRemainingSize() override;
  TQSTATUS GetConversionRemaining(unsigned char* buf, TQULONG bufLen) override;
  TQSTATUS GetFromCharsetName(char* buf, TQULONG bufLen) override;
  TQSTATUS GetToCharsetName(char* buf, TQULONG bufLen) override;
  TQSTATUS GetNormalizedFromCharsetName(char* buf, TQULONG bufLen) override;
  TQSTATUS GetNormalizedToCharsetName(char* buf, TQULONG bufLen) override;
  TQULONG Status() override { return status_; }

  TQSTATUS SetConverterPool(ITQSimpleObjectPool* pool);

 private:
  void MapStatus(int lib);

  EncodingConverter* conv_ = nullptr;
  ITQSimpleObjectPool* pool_;  // not owned
  TQULONG converted_ = 0;
  char from_[65] = {};
  char to_[65] = {};
  TQULONG status_ = kNoConverter;
};

// A singly linked list of objects.  It does not change reference counts.
class ITQLinkedListElement {
 public:
  virtual void SetNext(ITQLinkedListElement* next) = 0;
  virtual ITQLinkedListElement* GetNext() = 0;
  virtual void* GetData() = 0;
  virtual ~ITQLinkedListElement() = default;
};

class ITQLinkedList {
 public:
  virtual TQULONG Length() = 0;
  // Both give 0, or 0x8024000d for a null object or when no element can be
  // allocated.
  virtual TQSTATUS InsertHead(void* object) = 0;
  virtual TQSTATUS Add(void* object) = 0;
  // The head's object, removed (null on an empty list).
  virtual void* DeleteHead() = 0;
  virtual void* GetHead() = 0;
  virtual ~ITQLinkedList() = default;
};

class TQLinkedListElement final : public ITQLinkedListElement {
 public:
  explicit TQLinkedListElement(void* data) : data_(data) {}
  void SetNext(ITQLinkedListElement* next) override { next_ = next; }
  ITQLinkedListElement* GetNext() override { return next_; }
  void* GetData() override { return data_; }

 private:
  void* data_;
  ITQLinkedListElement* next_ = nullptr;
};

class TQ_EXPORT TQLinkedList final : public ITQLinkedList {
 public:
  TQLinkedList() = default;
  // Frees the elements, not the objects.
  ~TQLinkedList() override;
  TQLinkedList(const TQLinkedList&) = delete;
  TQLinkedList& operator=(const TQLinkedList&) = delete;

  TQULONG Length() override { return length_; }
  TQSTATUS InsertHead(void* object) override;
  TQSTATUS Add(void* object) override;
  void* DeleteHead() override;
  void* GetHead() override;

 private:
  ITQLinkedListElement* head_ = nullptr;
  ITQLinkedListElement* tail_ = nullptr;
  TQULONG length_ = 0;
};

// A bounded first-in, first-out pool of objects that rest in it with
// reference count 1.
class ITQSimpleObjectPool {
 public:
  virtual TQSTATUS Checkin(ITQObject* object) = 0;
  virtual ITQObject* Checkout() = 0;
  virtual TQULONG GetCount() = 0;
  virtual TQULONG GetMaxObjects() = 0;
  virtual ~ITQSimpleObjectPool() = default;
};

class TQ_EXPORT TQSimpleObjectPool final : public ITQSimpleObjectPool {
 public:
  explicit TQSimpleObjectPool(TQULONG maxObjects) : max_(maxObjects) {}
  // Releases every held object.
  ~TQSimpleObjectPool() override;
  TQSimpleObjectPool(const TQSimpleObjectPool&) = delete;
  TQSimpleObjectPool& operator=(const TQSimpleObjectPool&) = delete;

  // 0x8024000d for a null object, an object whose count is not 1, or a full
  // pool (the object is then not taken).
  TQSTATUS Checkin(ITQObject* object) override;
  ITQObject* Checkout() override;
  TQULONG GetCount() override;
  TQULONG GetMaxObjects() override { return max_; }

 private:
  TQULONG max_;
  tqmutex lock_;
  TQLinkedList list_;
};

// A pool-table entry: the pair's key and its pool (owned).
class TQ_EXPORT TQSimpleObjectPoolHashEl : public TQHashEl {
 public:
  TQSimpleObjectPoolHashEl(const char* key, ITQSimpleObjectPool* pool) : TQHashEl(key), pool_(pool) {}
  ~TQSimpleObjectPoolHashEl() override { delete pool_; }
  ITQSimpleObjectPool* Pool() const { return pool_; }

 private:
  ITQSimpleObjectPool* pool_;
};

// The NLS module's converter pools, one per normalized pair.
class TQ_EXPORT TQNLSConverterPools {
 public:
  static constexpr TQULONG kPoolMax = 20;
  static constexpr TQULONG kPrefill = 5;

  TQNLSConverterPools();
  // Destroys every pool, then the table.
  ~TQNLSConverterPools();
  TQNLSConverterPools(const TQNLSConverterPools&) = delete;
  TQNLSConverterPools& operator=(const TQNLSConverterPools&) = delete;

  // A converter for (from, to) with a reference: 0, 0x80240002 for a null
  // argument, 0x8024000d when no converter can be had (*out null).
  TQSTATUS GetCharsetConverter(const char* from, const char* to, ITQCharsetConverter** out);

  // A new pool of at most 20 objects entered under key (the pool the key
  // already has, if any), or null.
  ITQSimpleObjectPool* CreateCharsetConverterPool(const char* key);
  // The pool of key, or null.
  ITQSimpleObjectPool* GetCharsetConverterPool(const char* key);

  // The key of a pair: normalized from-name, ";", normalized to-name, in
  // upper case.  Empty when a name is null or too long.
  static std::string PairKey(const char* from, const char* to);

 private:
  tqmutex mutex_;
  TQHashTable table_;
};
