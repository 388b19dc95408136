// Charset converter objects and the NLS module's pools of them.
#include "charsetconv.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <new>
#include <unordered_set>

#include "nls/srccnv/encobj.h"
#include "nls/srccnv/nlsstatus.h"
#include "tqeventlog.h"
#include "tqlockguard.h"
#include "tqplainmutex.h"
#include "nlslib.h"
#include "tqmsg.h"

namespace {

constexpr TQULONG kMsgNoConverter = 0x80220007u;

// The scan stops one character past the limit, so an overlong name is refused without reading it
// to its end.
bool nameFits(const char* name) {
  return name != nullptr && ::strnlen(name, TQ_CHARSET_NAME_MAX + 1) <= TQ_CHARSET_NAME_MAX;
}

// Cuts a name that does not fit and still answers TQ_S_OK: "UTF-8" in 4 bytes becomes "UTF".
// bufLen must be at least 1, since bufLen - 1 would wrap at 0; the callers check that.
TQSTATUS copyName(const char* name, char* buf, TQULONG bufLen) {
  const std::size_t n = std::min<std::size_t>(std::strlen(name), bufLen - 1);
  std::memcpy(buf, name, n);
  buf[n] = '\0';
  return TQ_S_OK;
}

// The conversion library takes signed 32-bit lengths, so this range keeps the later casts from
// turning negative.
bool lengthFits(TQULONG n) { return n > 0 && n <= static_cast<TQULONG>(INT32_MAX); }

// Pairs whose failure has been logged.  A pair is reported once; the set is
// bounded, and starts over when it is full.
class ReportedPairs {
 public:
  static constexpr std::size_t kMax = TQ_CONVERTER_REPORTS_MAX;
  // True when the pair has not been reported yet (it is now).
  bool FirstReport(const std::string& key) {
    // Lookup and insertion share one lock, so of two threads failing on the same new pair one
    // alone gets true.
    TQLockGuard g(mu_);
    if (pairs_.count(key) != 0) return false;
    if (pairs_.size() >= kMax) pairs_.clear();
    pairs_.insert(key);
    return true;
  }

 private:
  TQMutex mu_;
  std::unordered_set<std::string> pairs_ TQ_GUARDED_BY(mu_);
};

ReportedPairs& reportedPairs() {
  static ReportedPairs* pairs = new ReportedPairs();  // lives as long as the process
  return *pairs;
}

}  // namespace

// ---------------------------------------------------------------------------
// TQCharsetConverter

TQCharsetConverter::TQCharsetConverter(const char* from, const char* to, ITQSimpleObjectPool* pool) : pool_(pool) {
  // Counted before the early returns below, so that the decrement in the destructor has its match
  // even for a converter that could not be built.
  TQNLSLibLockInc();
  // Names the stored fields and the registry cannot hold are refused here.
  if (!nameFits(from) || !nameFits(to)) return;
  // Success here is what sets kDone in the constructor; the pools test Status() for it to tell a
  // usable converter from a failed one.
  if (NLS_NewEncodingConverter(from, to, &conv_) == NLS_SUCCESS && conv_ != nullptr) {
    std::strcpy(from_, from);
    std::strcpy(to_, to);
    status_ = kDone;
    return;
  }
  conv_ = nullptr;
  // Stays true when recording the pair runs out of memory, so the warning is still logged.
  bool first = true;
  try {
    first = reportedPairs().FirstReport(TQNLSConverterPools::PairKey(from, to));
  } catch (const std::bad_alloc&) {
  }
  if (first) TQLogMsg(TQGetNLSEventLog(), TQGetNLSMsgDB(), kMsgNoConverter, TQEVENT_WARNING, 1, from, to);
}

// The library's lock count drops last, after the converter made by that library has been deleted.
TQCharsetConverter::~TQCharsetConverter() {
  if (conv_ != nullptr) NLS_DeleteEncodingConverter(conv_);
  TQNLSLibLockDec();
}

// A pooled converter in use has a count of 2: the creation reference and the caller's. Releasing
// at 2 therefore means the last user is done, and the object goes back to the pool with a count of
// 1 instead of being deleted.
TQULONG TQCharsetConverter::Release() {
  if (pool_ != nullptr && GetRefCount() == 2) {
    // Lowered before Checkin, which refuses an object whose count is not 1.
    DecrRefCount();
    // Nothing of the last user's stream reaches the next one.
    if (conv_ != nullptr) {
      conv_->reset();
      status_ = kDone;
    }
    // The state must be cleared before Checkin, because afterwards another thread may check the
    // converter out. For the same reason nothing of the object is touched after it, and 1 is
    // returned as a constant.
    converted_ = 0;
    if (pool_->Checkin(AsObject()) != TQ_S_OK) Release();  // full: count 1 -> 0
    return 1;
  }
  const TQULONG n = DecrRefCount();
  if (n == 0) delete this;
  return n;
}

// Truncated output becomes kPartial and other failures kFailed. The calling methods still answer
// TQ_S_OK then, so a caller has to look at the status as well.
void TQCharsetConverter::MapStatus(int lib) {
  status_ = lib == NLS_SUCCESS ? kDone : lib == NLS_RESULT_TRUNCATED ? kPartial : kFailed;
}

TQSTATUS TQCharsetConverter::GetEstimatedResultBufferSize(const unsigned char* src, TQULONG srcLen,
                                                          TQULONG* size) {
  if (src == nullptr || !lengthFits(srcLen) || size == nullptr) return TQ_E_INVALIDARG;
  if (conv_ == nullptr) return TQ_E_FAIL;
  // The estimate depends only on the pair of charsets and the input, so the
  // converter this object already holds answers it; no second converter is
  // built per call.
  *size = static_cast<TQULONG>(conv_->resultBufferSize(src, static_cast<std::int32_t>(srcLen)));
  status_ = kDone;
  return TQ_S_OK;
}

// TQ_S_OK says that the conversion ran, not that it finished: the outcome is in status_ and the
// number of bytes written in converted_.
TQSTATUS TQCharsetConverter::Convert(const unsigned char* src, TQULONG srcLen, unsigned char* dst,
                                     TQULONG dstLen) {
  if (src == nullptr || dst == nullptr || !lengthFits(srcLen) || !lengthFits(dstLen)) return TQ_E_INVALIDARG;
  if (conv_ == nullptr) return TQ_E_FAIL;
  const std::int32_t written =
      conv_->convert(src, static_cast<std::int32_t>(srcLen), dst, static_cast<std::int32_t>(dstLen));
  converted_ = static_cast<TQULONG>(written);
  MapStatus(conv_->status());
  return TQ_S_OK;
}

// Sets status_ to kDone, so a kPartial left by Convert has to be read before the size is asked
// for.
TQULONG TQCharsetConverter::GetConversionOverflowSize() {
  if (conv_ == nullptr) return TQ_E_FAIL;
  std::int32_t size = 0;
  NLS_GetConversionOverflowSize(conv_, &size);
  status_ = kDone;
  return static_cast<TQULONG>(size);
}

// Replaces converted_ and status_ with the outcome of this fetch, so the values of the preceding
// Convert are gone afterwards.
TQSTATUS TQCharsetConverter::GetConversionOverflow(unsigned char* dst, TQULONG dstLen) {
  if (dst == nullptr || !lengthFits(dstLen)) return TQ_E_INVALIDARG;
  if (conv_ == nullptr) return TQ_E_FAIL;
  std::int32_t written = 0;
  const std::int32_t st = NLS_ConverterGetOverflow(conv_, dst, static_cast<std::int32_t>(dstLen), &written);
  converted_ = static_cast<TQULONG>(written);
  MapStatus(st);
  return TQ_S_OK;
}

// Resets the library's converter but leaves status_ and converted_ as they were, unlike the
// check-in in Release.
TQSTATUS TQCharsetConverter::Reset() {
  if (conv_ == nullptr) return TQ_E_FAIL;
  NLS_ResetEncodingConverter(conv_);
  return TQ_S_OK;
}

TQULONG TQCharsetConverter::GetConversionRemainingSize() {
  if (conv_ == nullptr) return TQ_E_FAIL;
  std::int32_t size = 0;
  NLS_GetConversionRemSize(conv_, &size);
  status_ = kDone;
  return static_cast<TQULONG>(size);
}

TQSTATUS TQCharsetConverter::GetConversionRemaining(unsigned char* buf, TQULONG bufLen) {
  if (conv_ == nullptr) return TQ_E_FAIL;
  std::int32_t copied = 0;
  // A larger buffer length is capped, not refused, so the cast cannot turn it negative.
  const std::int32_t len = bufLen > static_cast<TQULONG>(INT32_MAX) ? INT32_MAX
                                                                    : static_cast<std::int32_t>(bufLen);
  const std::int32_t st = NLS_GetConversionRem(conv_, buf, len, &copied);
  converted_ = static_cast<TQULONG>(copied);
  MapStatus(st);
  return TQ_S_OK;
}

// Answers the name as the constructor was given it; the normalized form has its own method.
TQSTATUS TQCharsetConverter::GetFromCharsetName(char* buf, TQULONG bufLen) {
  if (buf == nullptr || bufLen == 0) return TQ_E_INVALIDARG;
  if (conv_ == nullptr) return TQ_E_FAIL;
  return copyName(from_, buf, bufLen);
}

TQSTATUS TQCharsetConverter::GetToCharsetName(char* buf, TQULONG bufLen) {
  if (buf == nullptr || bufLen == 0) return TQ_E_INVALIDARG;
  if (conv_ == nullptr) return TQ_E_FAIL;
  return copyName(to_, buf, bufLen);
}

TQSTATUS TQCharsetConverter::GetNormalizedFromCharsetName(char* buf, TQULONG bufLen) {
  if (buf == nullptr || bufLen == 0) return TQ_E_INVALIDARG;
  if (conv_ == nullptr) return TQ_E_FAIL;
  // Looked up anew at each call; a name without a normalized form is answered as an empty string.
  const char* n = NLS_GetNormalizedEncodingName(from_);
  return copyName(n != nullptr ? n : "", buf, bufLen);
}

TQSTATUS TQCharsetConverter::GetNormalizedToCharsetName(char* buf, TQULONG bufLen) {
  if (buf == nullptr || bufLen == 0) return TQ_E_INVALIDARG;
  if (conv_ == nullptr) return TQ_E_FAIL;
  const char* n = NLS_GetNormalizedEncodingName(to_);
  return copyName(n != nullptr ? n : "", buf, bufLen);
}

// With a null pool, Release takes its plain path and deletes the object at zero instead of
// checking it in.
TQSTATUS TQCharsetConverter::SetConverterPool(ITQSimpleObjectPool* pool) {
  pool_ = pool;
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// TQLinkedList

TQLinkedList::~TQLinkedList() {
  while (head_ != nullptr) DeleteHead();
}

TQSTATUS TQLinkedList::InsertHead(void* object) {
  // Null objects are refused so that a null from DeleteHead or GetHead can only mean an empty
  // list.
  if (object == nullptr) return TQ_E_FAIL;
  auto* el = new (std::nothrow) TQLinkedListElement(object);
  if (el == nullptr) return TQ_E_FAIL;
  el->SetNext(head_);
  head_ = el;
  // The first element is also the last one; without this, a later Add would append through a null
  // tail_.
  if (tail_ == nullptr) tail_ = el;
  ++length_;
  return TQ_S_OK;
}

// Appending here and taking from the head makes the list first in, first out, so the pool hands
// out the converter that has rested longest.
TQSTATUS TQLinkedList::Add(void* object) {
  if (object == nullptr) return TQ_E_FAIL;
  auto* el = new (std::nothrow) TQLinkedListElement(object);
  if (el == nullptr) return TQ_E_FAIL;
  if (head_ == nullptr) {
    head_ = tail_ = el;
    length_ = 1;
  } else {
    tail_->SetNext(el);
    tail_ = el;
    ++length_;
  }
  return TQ_S_OK;
}

// Frees the element but not the object it carried; the returned pointer is the caller's to look
// after. tail_ is cleared with the last element, so it does not point to freed memory.
void* TQLinkedList::DeleteHead() {
  if (head_ == nullptr) return nullptr;
  ITQLinkedListElement* el = head_;
  void* data = el->GetData();
  head_ = el->GetNext();
  if (head_ == nullptr) tail_ = nullptr;
  delete el;
  --length_;
  return data;
}

void* TQLinkedList::GetHead() { return head_ != nullptr ? head_->GetData() : nullptr; }

// ---------------------------------------------------------------------------
// TQSimpleObjectPool

TQSimpleObjectPool::~TQSimpleObjectPool() {
  TQLockGuard g(lock_);
  // The pool holds the checked-in reference of each object resting in it.
  while (list_.Length() != 0) {
    TQComPtr<ITQObject> resting(static_cast<ITQObject*>(list_.DeleteHead()));
  }
}

// On TQ_S_OK the pool takes over the caller's reference without raising the count. On failure the
// reference stays with the caller, who must release it.
TQSTATUS TQSimpleObjectPool::Checkin(ITQObject* object) {
  if (object == nullptr) return TQ_E_FAIL;
  // Only an object nobody else holds may rest in the pool.
  if (auto* counted = dynamic_cast<TQBasic*>(object); counted != nullptr && counted->GetRefCount() != 1)
    return TQ_E_FAIL;
  TQLockGuard g(lock_);
  if (list_.Length() >= max_) return TQ_E_FAIL;
  return list_.Add(object);
}

// Null when the pool is empty. Otherwise the resting reference passes to the caller, with the
// count still 1.
ITQObject* TQSimpleObjectPool::Checkout() {
  TQLockGuard g(lock_);
  return static_cast<ITQObject*>(list_.DeleteHead());
}

TQULONG TQSimpleObjectPool::GetCount() {
  TQLockGuard g(lock_);
  return list_.Length();
}

// ---------------------------------------------------------------------------
// TQNLSConverterPools

TQNLSConverterPools::TQNLSConverterPools() : table_(TQHASH_KEY_STRING, 41, 1) {}

TQNLSConverterPools::~TQNLSConverterPools() = default;  // the elements delete their pools

// Builds the key from normalized names in upper case, so aliases of a charset share a pool: forms
// "utf-8" and "latin1" give "UTF-8;LATIN1". An empty key means a name is too long, null or
// unknown.
std::string TQNLSConverterPools::PairKey(const char* from, const char* to) {
  if (!nameFits(from) || !nameFits(to)) return std::string();
  const char* nf = NLS_GetNormalizedEncodingName(from);
  const char* nt = NLS_GetNormalizedEncodingName(to);
  if (nf == nullptr || nt == nullptr) return std::string();
  std::string key = std::string(nf) + ";" + nt;
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return key;
}

ITQSimpleObjectPool* TQNLSConverterPools::CreateCharsetConverterPool(const char* key) {
  if (key == nullptr) return nullptr;
  // GetCharsetConverter calls this while holding mutex_, so it must be a lock that the same thread
  // can take again.
  TQLockGuard g(mutex_);
  // A key that has a pool keeps it: converters out in use point to it.
  if (auto* el = static_cast<TQSimpleObjectPoolHashEl*>(table_.lookup(key))) return el->Pool();
  auto* pool = new (std::nothrow) TQSimpleObjectPool(kPoolMax);
  if (pool == nullptr) return nullptr;
  auto* el = new (std::nothrow) TQSimpleObjectPoolHashEl(key, pool);
  // The element would have owned the pool; without one, the pool has to be deleted here.
  if (el == nullptr) {
    delete pool;
    return nullptr;
  }
  table_.insert(el);
  return pool;
}

ITQSimpleObjectPool* TQNLSConverterPools::GetCharsetConverterPool(const char* key) {
  if (key == nullptr) return nullptr;
  TQLockGuard g(mutex_);
  auto* el = static_cast<TQSimpleObjectPoolHashEl*>(table_.lookup(key));
  return el != nullptr ? el->Pool() : nullptr;
}

namespace {
// Pooled converters count their own references (a release at two checks the
// converter back in, see TQCharsetConverter::Release), so a converter's
// reference passes between pool and caller by hand as it is checked in and
// out.
// A converter of the pool, or a new one for it; null when none can be had.
TQCharsetConverter* takeConverter(ITQSimpleObjectPool* pool, const char* from, const char* to) {
  // A resting converter was reset when it was checked in, so it can be handed out as it is.
  if (ITQObject* obj = pool->Checkout())
    return static_cast<TQCharsetConverter*>(static_cast<ITQCharsetConverter*>(obj));
  TQComPtr<TQCharsetConverter> conv(new (std::nothrow) TQCharsetConverter(from, to, pool));
  if (conv && conv->Status() != TQCharsetConverter::kDone) {
    // Clearing the pool first makes sure that the release below destroys the failed converter and
    // cannot check it in.
    conv->SetConverterPool(nullptr);
    conv.reset();
  }
  return conv.detach();
}
}  // namespace

// Finds the pool of the pair, or creates and fills it on first use, and hands out a converter with
// a count of 2. The caller's Release then returns it to the pool.
TQSTATUS TQNLSConverterPools::GetCharsetConverter(const char* from, const char* to, ITQCharsetConverter** out) {
  if (from == nullptr || to == nullptr || out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (!nameFits(from) || !nameFits(to)) return TQ_E_FAIL;
  return TQGuardAlloc(TQ_E_FAIL, [&] {
    const std::string key = PairKey(from, to);
    if (key.empty()) return TQ_E_INVALIDARG;

    TQCharsetConverter* conv = nullptr;
    // Held from the lookup until a new pool is filled, so two threads asking for the same new pair
    // do not both build it.
    TQLockGuard hold(mutex_);
    ITQSimpleObjectPool* pool = GetCharsetConverterPool(key.c_str());
    if (pool == nullptr) {
      // Built before the pool exists, to prove that the pair can be converted; an unsupported pair
      // thus leaves no pool in the table.
      TQComPtr<TQCharsetConverter> first(new (std::nothrow) TQCharsetConverter(from, to, nullptr));
      if (!first || first->Status() != TQCharsetConverter::kDone) return TQ_E_FAIL;
      pool = CreateCharsetConverterPool(key.c_str());
      if (pool == nullptr) return TQ_E_FAIL;
      first->SetConverterPool(pool);
      // A converter checked in is the pool's: its creation reference goes with it.
      if (pool->Checkin(first->AsObject()) == TQ_S_OK) (void)first.detach();
      // Does nothing after a successful check-in, since detach has emptied the pointer; otherwise
      // it frees the refused converter.
      first.reset();
      // Starts at 1 because the first converter counts towards kPrefill. A failure here just ends
      // the filling; the request goes on with what the pool holds.
      for (TQULONG i = 1; i < kPrefill; ++i) {
        TQComPtr<TQCharsetConverter> more(new (std::nothrow) TQCharsetConverter(from, to, pool));
        if (!more) break;
        if (more->Status() != TQCharsetConverter::kDone) {
          more->SetConverterPool(nullptr);
          break;
        }
        if (pool->Checkin(more->AsObject()) == TQ_S_OK) (void)more.detach();
      }
      if (ITQObject* obj = pool->Checkout())
        conv = static_cast<TQCharsetConverter*>(static_cast<ITQCharsetConverter*>(obj));
      hold.Unlock();
    } else {
      // The pool has its own lock, so building a converter for it need not hold up requests for
      // other pairs.
      hold.Unlock();
      conv = takeConverter(pool, from, to);
    }
    if (conv == nullptr) return TQ_E_FAIL;
    // Raises the count from 1 to 2, the value at which Release recognises its last user.
    conv->AddRef();  // the caller's
    *out = conv;
    return TQ_S_OK;
  });
}
