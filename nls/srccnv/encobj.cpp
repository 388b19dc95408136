// The converter object, the process's registry and the exported functions.
#include "encobj.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "builtin.h"
#include "tqinstallroot.h"
#include "tqlockguard.h"

// ---------------------------------------------------------------------------
// The process's registry

std::atomic<TEncodingRegistry*> EncodingConverter::fgRegistry{nullptr};

namespace {

// Serialises building, replacing and destroying the registry.
TQMutex gRegistryLifeLock;
// Registries replaced by a later NLS_EncInitialize: names handed out point
// into them, so they live until NLS_EncTerminate.
std::vector<TEncodingRegistry*> gReplaced TQ_GUARDED_BY(gRegistryLifeLock);
// Ends in a slash once set. setDataDirectory takes no lock itself; InitializeLocked calls it with
// gRegistryLifeLock held. A pointer from getDataDirectory is good only until the path is next set.
std::string gConverterPath;

std::string DefaultBase() { return TQInstallRoot(); }

// Runs in a fixed order: mutex implementation, directory, new registry, publication. The registry
// is built from gConverterPath, so the path must be settled first. A null mutex leaves the current
// implementation in place.
std::int32_t InitializeLocked(const TMutexImplementation* mutex, const char* dataDirectory)
    TQ_REQUIRES(gRegistryLifeLock) {
  if (mutex != nullptr) NLSMutex::SetImplementation(mutex);
  // The directory comes from the argument, then from the environment variable, then from the
  // install root. An empty string counts as not given in either of the first two.
  if (dataDirectory != nullptr && *dataDirectory) {
    EncodingConverter::setDataDirectory(dataDirectory);
  } else {
    const char* env = std::getenv("HS_NLS_DATADIRECTORY");
    EncodingConverter::setDataDirectory(env != nullptr && *env ? env : nullptr);
  }
  auto* r = new (std::nothrow) TEncodingRegistry(gConverterPath.c_str());
  if (r != nullptr) r->Initialize(gConverterPath.c_str());
  // Published only after Initialize has run, because getEncodingRegistry reads the pointer without
  // the lock and must not meet a half-built registry.
  TEncodingRegistry* old = EncodingConverter::fgRegistry.exchange(r);
  // Converters and lists keep raw name pointers obtained from the old registry, so it is set aside
  // instead of deleted.
  if (old != nullptr) gReplaced.push_back(old);
  return NLS_SUCCESS;
}

}  // namespace

void EncodingConverter::setDataDirectory(const char* base) {
  std::string b = base != nullptr && *base ? base : DefaultBase();
  // Makes "/data" and "/data/" both end up as "/data/conv31/".
  if (b.back() != '/') b += '/';
  gConverterPath = b + kDefaultConverterPath;
}

const char* EncodingConverter::getDataDirectory() { return gConverterPath.c_str(); }

// Builds the registry on first use. Once it exists, the atomic load answers without taking the
// lock.
TEncodingRegistry* EncodingConverter::getEncodingRegistry() {
  TEncodingRegistry* r = fgRegistry.load();
  if (r != nullptr) return r;
  TQLockGuard g(gRegistryLifeLock);
  // Tested again under the lock: another thread may have built the registry between the first load
  // and this point, and a second build would replace it needlessly.
  if (fgRegistry.load() == nullptr) InitializeLocked(nullptr, nullptr);
  return fgRegistry.load();
}

// Always builds a new registry, even when one is present; the present one moves to gReplaced.
std::int32_t EncodingConverter::initializeEncodingRegistry() {
  TQLockGuard g(gRegistryLifeLock);
  return InitializeLocked(nullptr, nullptr);
}

// Frees the current registry and every replaced one. Converters, lists and names obtained earlier
// must no longer be in use, as the lock does not protect pointers already handed out. The next
// getEncodingRegistry builds a new registry.
void EncodingConverter::deleteEncodingRegistry() {
  TQLockGuard g(gRegistryLifeLock);
  delete fgRegistry.exchange(nullptr);
  for (TEncodingRegistry* r : gReplaced) delete r;
  gReplaced.clear();
}

std::int32_t EncodingConverter::registerStaticLibrary(const NLS_StaticConverterEntry* list) {
  if (list == nullptr) return NLS_PARAM_ERROR;
  // Creates the registry if there is none yet, so static converters can be registered without
  // calling NLS_EncInitialize first.
  TEncodingRegistry* r = getEncodingRegistry();
  if (r == nullptr) return NLS_CONVERTER_NOT_FOUND;
  return r->RegisterStaticLibrary(list);
}

std::int32_t NLS_EncInitialize(const TMutexImplementation* mutex, const char* dataDirectory) {
  TQLockGuard g(gRegistryLifeLock);
  return InitializeLocked(mutex, dataDirectory);
}

std::int32_t NLS_EncTerminate() {
  // The registry is destroyed while the caller's mutex implementation is still installed; only
  // then is that replaced by null. The lock is released inside this call, before the switch.
  EncodingConverter::deleteEncodingRegistry();
  NLSMutex::SetImplementation(nullptr);
  return NLS_SUCCESS;
}

std::int32_t NLS_RegisterStaticLibrary(const NLS_StaticConverterEntry* list) {
  return EncodingConverter::registerStaticLibrary(list);
}

// ---------------------------------------------------------------------------
// EncodingConverter

const char* EncodingConverter::normalizedEncodingName(const char* name) {
  // Null turns into "*", the wildcard EncondingConverterList looks for. Without a registry the
  // result is an empty string.
  if (name == nullptr) return "*";
  TEncodingRegistry* r = getEncodingRegistry();
  return r != nullptr ? r->NormalizeEncodingName(name) : "";
}

const char* EncodingConverter::javaEncodingName(const char* name) {
  if (name == nullptr) return "*";
  TEncodingRegistry* r = getEncodingRegistry();
  // Here a missing registry gives null, not an empty string, so callers must test the result.
  return r != nullptr ? r->FindJavaEntityName(name) : nullptr;
}

const char* EncodingConverter::normalizedJavaName(const char* javaName) {
  if (javaName == nullptr) return "*";
  TEncodingRegistry* r = getEncodingRegistry();
  return r != nullptr ? r->NormalizeJavaEntity(javaName) : nullptr;
}

// Asks the registry about the pair as named. Unlike the constructor and the enumeration list, it
// does not itself try a route through UCS-2. Null names are passed on as "*".
bool EncodingConverter::exists(const char* from, const char* to) {
  TEncodingRegistry* r = getEncodingRegistry();
  if (r == nullptr) return false;
  return r->EnumerateEncodingConverters(normalizedEncodingName(from), normalizedEncodingName(to)) > 0;
}

// Counts two-byte units up to one whose bytes are both zero, so byte order does not matter: 41 00
// 42 00 00 00 gives 2. The text must have that terminator, since there is no length limit.
std::int32_t EncodingConverter::unicodeStringLength(const unsigned char* ucs2) {
  if (ucs2 == nullptr) return 0;
  std::int32_t n = 0;
  while (ucs2[2 * n] != 0 || ucs2[2 * n + 1] != 0) ++n;
  return n;
}

std::int32_t EncodingConverter::intermidiateCSIDForUnicodeConversion(std::int32_t csid) {
  // 515 and 260 are the values encdetect.h gives to kCSID_ISO2022JP and kCSID_SJIS. Ids other than
  // 515 and 525 yield 0.
  if (csid == 515) return 260;
  if (csid == 525) return 1292;
  return 0;
}

EncodingConverter::EncodingConverter(const char* from, const char* to)
    : fStatus(NLS_SUCCESS), fFrom(normalizedEncodingName(from)), fTo(normalizedEncodingName(to)) {
  TEncodingRegistry* r = getEncodingRegistry();
  // Leaving here keeps fConverter null, so a later convert or nextBuffer with valid arguments
  // reports NLS_NO_CONVERTER.
  if (r == nullptr || r->GetStatus() == NLS_MEMORY_ALLOCATION_FAILED) {
    fStatus = NLS_CONVERTER_NOT_FOUND;
    return;
  }
  if (TEncodingEntry* e = r->LookupEncoding(fFrom, fTo)) {
    fConverter = r->CreateEncodingConverter(e);
  }
  // Also reached when a direct entry exists but its converter could not be created; the route
  // through UCS-2 is then the fallback.
  if (fConverter == nullptr) {
    TEncodingEntry* first = r->LookupEncoding(fFrom, kNLSUCS2);
    TEncodingEntry* second = r->LookupEncoding(kNLSUCS2, fTo);
    if (first != nullptr && second != nullptr) {
      TEncodingConverter* a = r->CreateEncodingConverter(first);
      if (a == nullptr) {
        fStatus = NLS_FIRST_STAGE_FAILED;
        return;
      }
      TEncodingConverter* b = r->CreateEncodingConverter(second);
      if (b == nullptr) {
        // Until the two-stage converter exists, nothing else owns the stages, so each failure path
        // has to release what was created so far.
        a->ReleaseEncodingConverter();
        fStatus = NLS_SECOND_STAGE_FAILED;
        return;
      }
      // Both stages must be usable before they are joined. If both failed, the status of the first
      // is reported.
      if (a->GetStatus() != NLS_SUCCESS || b->GetStatus() != NLS_SUCCESS) {
        fStatus = a->GetStatus() != NLS_SUCCESS ? a->GetStatus() : b->GetStatus();
        a->ReleaseEncodingConverter();
        b->ReleaseEncodingConverter();
        return;
      }
      // Takes over both stages: the destructor releases only fConverter, and this object keeps no
      // other pointer to them.
      fConverter = new (std::nothrow) TTwoStageConverter(fFrom, fTo, a, b);
      if (fConverter == nullptr) {
        a->ReleaseEncodingConverter();
        b->ReleaseEncodingConverter();
      }
    }
  }
  // A direct converter may exist and still carry an error. It stays in fConverter for the
  // destructor to release, and its status becomes this object's.
  fStatus = fConverter != nullptr ? fConverter->GetStatus() : NLS_CONVERTER_NOT_FOUND;
}

EncodingConverter::~EncodingConverter() {
  // The converter goes back through its own release method, not delete. The two names belong to
  // the registry and are not freed.
  if (fConverter != nullptr) fConverter->ReleaseEncodingConverter();
  delete[] fRemainder;
  delete[] fLeftover;
}

// Does not read an earlier remainder: once conversion runs, the new tail replaces it. To carry cut
// sequences across calls, join the remainder to the next input, as
// NLS_ConvertStreamBufferContinuous does. The early error returns leave the remainder as it was.
std::int32_t EncodingConverter::convert(const unsigned char* src, std::int32_t srcLen, unsigned char* dst,
                                        std::int32_t dstLen) {
  if (src == nullptr || dst == nullptr || srcLen <= 0 || dstLen <= 0) {
    fStatus = NLS_PARAM_ERROR;
    return 0;
  }
  if (fConverter == nullptr) {
    fStatus = NLS_NO_CONVERTER;
    return 0;
  }
  std::int32_t written = 0;
  std::int32_t consumed = 0;
  fStatus = fConverter->Convert(dst, &written, dstLen, src, srcLen, &consumed);
  // A refused call counts as nothing consumed, so the whole input is kept as the remainder below.
  if (fStatus == NLS_PARAM_ERROR) {
    written = 0;
    consumed = 0;
  }
  // A count outside 0..srcLen is taken as everything consumed, which keeps left and the copy below
  // within src.
  if (consumed < 0 || consumed > srcLen) consumed = srcLen;
  // With srcLen 10 and 8 bytes consumed, the last 2 are kept, starting at position 0.
  const std::int32_t left = srcLen - consumed;
  fRemainderSize = left;
  fRemainderPos = 0;
  if (left == 0) return written;
  if (fRemainderCapacity <= left) {
    auto* buf = new (std::nothrow) unsigned char[static_cast<size_t>(left)];
    if (buf == nullptr) {
      // Without memory the tail cannot be kept. Size 0 stops later calls from reading old bytes as
      // the remainder; the old buffer and its capacity stay valid.
      fRemainderSize = 0;
      fStatus = NLS_MEMORY_ALLOCATION_FAILED;
      return written;
    }
    // The old buffer goes only after the new one has been obtained.
    delete[] fRemainder;
    fRemainder = buf;
    fRemainderCapacity = left;
  }
  std::memcpy(fRemainder, src + consumed, static_cast<size_t>(left));
  return written;
}

std::int32_t EncodingConverter::nextBuffer(unsigned char* dst, std::int32_t dstLen) {
  if (dst == nullptr || dstLen <= 0) {
    fStatus = NLS_PARAM_ERROR;
    return 0;
  }
  if (fConverter == nullptr) {
    fStatus = NLS_NO_CONVERTER;
    return 0;
  }
  // What is held is all the stream has left: the converter's end of the
  // text writes it, a sequence the end cuts as the substitution.  The held
  // remainder is converted where it is; its read position moves on by what
  // was consumed.
  std::int32_t written = 0;
  std::int32_t consumed = 0;
  // With no remainder the converter still gets its Finish call, with null and 0 bytes, because it
  // may hold state of its own to write.
  const unsigned char* held = fRemainderSize > 0 ? fRemainder + fRemainderPos : nullptr;
  fStatus = fConverter->Finish(dst, &written, dstLen, held, fRemainderSize, &consumed);
  // The remainder is left unchanged, so the caller can try again with a larger buffer.
  if (fStatus == NLS_PARAM_ERROR) return 0;
  if (consumed < 0 || consumed > fRemainderSize) consumed = fRemainderSize;
  // With 5 bytes held and 3 consumed, position becomes 3 and size 2, and the next call continues
  // from there without moving any bytes.
  fRemainderPos += consumed;
  fRemainderSize -= consumed;
  if (fRemainderSize == 0) fRemainderPos = 0;
  return written;
}

std::int32_t EncodingConverter::pendingSize() const { return fConverter != nullptr ? fConverter->HeldBytes() : 0; }

std::int32_t EncodingConverter::heldSize() const {
  // Added in 64 bits and capped, since two large 32-bit counts could overflow.
  const std::int64_t held = static_cast<std::int64_t>(fRemainderSize) + pendingSize();
  return held > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(held);
}

std::int32_t EncodingConverter::rem(unsigned char* buf, std::int32_t bufLen) {
  if (buf == nullptr || bufLen < 0) {
    fStatus = NLS_PARAM_ERROR;
    return 0;
  }
  const std::int32_t n = bufLen < fRemainderSize ? bufLen : fRemainderSize;
  if (n > 0) std::memcpy(buf, fRemainder + fRemainderPos, static_cast<size_t>(n));
  fStatus = n == fRemainderSize ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
  // The remainder is cleared even when only part of it was copied. With 5 bytes held and room for
  // 3, the result is 3 with NLS_RESULT_TRUNCATED, and the other 2 are gone; a buffer of
  // remainderSize() bytes avoids this.
  clearRemainder();
  return n;
}

// Only the bookkeeping is cleared. The buffer and its capacity stay for the next convert.
void EncodingConverter::clearRemainder() {
  fRemainderSize = 0;
  fRemainderPos = 0;
}

// Prepares for an unrelated text: held bytes and converter state are dropped, while the converter
// and the allocated buffers are kept.
void EncodingConverter::reset() {
  fLeftoverSize = 0;
  fRemainderSize = 0;
  fRemainderPos = 0;
  if (fConverter != nullptr) fConverter->Reset();
  fStatus = NLS_SUCCESS;
}

std::int32_t EncodingConverter::resultBufferSize(const unsigned char* src, std::int32_t srcLen) {
  if (fConverter == nullptr) return 0;
  std::int32_t size = 0;
  // 0 also stands for a failed size query, so it does not prove that the output is empty.
  return fConverter->TargetBufferSize(src, srcLen, &size) == NLS_SUCCESS ? size : 0;
}

// ---------------------------------------------------------------------------
// EncondingConverterList

EncondingConverterList::EncondingConverterList(const char* from, const char* to)
    : fStatus(NLS_SUCCESS),
      fFrom(EncodingConverter::normalizedEncodingName(from)),
      fTo(EncodingConverter::normalizedEncodingName(to)),
      fRegistry(EncodingConverter::getEncodingRegistry()) {
  if (fRegistry == nullptr) {
    fStatus = NLS_CONVERTER_NOT_FOUND;
    return;
  }
  const std::int32_t n = fRegistry->EncodingCount();
  // The registry's entry count bounds the matches that are listed. At least one slot is allocated,
  // even for an empty registry.
  fFromNames = new (std::nothrow) const char*[static_cast<size_t>(n > 0 ? n : 1)];
  fToNames = new (std::nothrow) const char*[static_cast<size_t>(n > 0 ? n : 1)];
  if (fFromNames == nullptr || fToNames == nullptr) {
    // One array may have been allocated; the destructor frees both, and deleting a null pointer
    // does nothing.
    fStatus = NLS_MEMORY_ALLOCATION_FAILED;
    return;
  }
  fRegistry->ListEncodingConverters(fFrom, fTo, fFromNames, fToNames, n, &fCount);
  const bool star = std::strcmp(fFrom, "*") == 0 || std::strcmp(fTo, "*") == 0;
  // A named pair without a direct entry is still listed if both halves through UCS-2 exist,
  // matching what the EncodingConverter constructor can build. Wildcard queries get direct entries
  // only, not every possible combination.
  if (fCount == 0 && !star && n > 0) {
    TEncodingEntry* first = fRegistry->LookupEncoding(fFrom, kNLSUCS2);
    TEncodingEntry* second = fRegistry->LookupEncoding(kNLSUCS2, fTo);
    if (first != nullptr && second != nullptr) {
      fFromNames[0] = first->getFromName();
      fToNames[0] = second->getToName();
      fCount = 1;
    }
  }
}

// Frees the arrays only; the strings they point to are not the list's own.
EncondingConverterList::~EncondingConverterList() {
  delete[] fFromNames;
  delete[] fToNames;
}

// ---------------------------------------------------------------------------
// Exported functions

std::int32_t NLS_NewEncodingConverter(const char* from, const char* to, EncodingConverter** out) {
  // Cleared before the checks, so the caller sees null after any failure.
  if (out != nullptr) *out = nullptr;
  if (from == nullptr || to == nullptr || out == nullptr) return NLS_PARAM_ERROR;
  auto* c = new (std::nothrow) EncodingConverter(from, to);
  if (c == nullptr) return NLS_MEMORY_ALLOCATION_FAILED;
  const std::int32_t s = c->status();
  // An object with a failed status is deleted here, so a converter handed out has started with
  // NLS_SUCCESS.
  if (s != NLS_SUCCESS) {
    delete c;
    return s;
  }
  *out = c;
  return NLS_SUCCESS;
}

std::int32_t NLS_DeleteEncodingConverter(EncodingConverter* converter) {
  if (converter == nullptr) return NLS_PARAM_ERROR;
  delete converter;
  return NLS_SUCCESS;
}

// Converts a complete text in one call: a temporary converter does the main part, then nextBuffer
// drains what is held. srcLen is not tested here; convert refuses a length of 0 or less, and that
// status is returned without a drain.
std::int32_t NLS_ConvertBuffer(const char* from, const char* to, const unsigned char* src, std::int32_t srcLen,
                               unsigned char* dst, std::int32_t dstLen, std::int32_t* written) {
  if (written != nullptr) *written = 0;
  if (from == nullptr || to == nullptr || src == nullptr || dst == nullptr || written == nullptr || dstLen <= 0)
    return NLS_PARAM_ERROR;
  auto* c = new (std::nothrow) EncodingConverter(from, to);
  if (c == nullptr) return NLS_NO_CONVERTER;
  *written = c->convert(src, srcLen, dst, dstLen);
  std::int32_t s = c->status();
  // The buffer is the whole text: what the converter still holds (a
  // sequence the end cuts, a run or an escape left open, a surrogate half
  // without its partner, units the output had no room for) is drained as
  // the end of the text, a cut sequence as the substitution.
  const bool goesOn = s == NLS_SUCCESS || s == NLS_INVALID_INPUT || s == NLS_INPUT_ENDS_IN_SEQUENCE ||
                      s == NLS_RESULT_TRUNCATED;
  // Only outcomes that leave the converter in mid-text lead to a drain; any other status is
  // returned as it is.
  if (goesOn && c->heldSize() > 0) {
    const std::int32_t before = *written;
    std::int32_t end = NLS_RESULT_TRUNCATED;  // no room left to write anything
    // At least two bytes must be free. With dstLen 10 and 9 written, nextBuffer is not called and
    // the result stays NLS_RESULT_TRUNCATED.
    if (dstLen - before >= 2) {
      // Appends right after the counted bytes. The count excludes the terminator, so one left by
      // the first part is overwritten.
      const std::int32_t w = c->nextBuffer(dst + before, dstLen - before);
      end = c->status();
      if (end == NLS_PARAM_ERROR) {
        end = NLS_RESULT_TRUNCATED;  // too little room for the converter's terminator
      } else if (w > 0) {
        *written = before + w;
      }
    }
    // Invalid input met before the end stays reported.
    s = end == NLS_SUCCESS && s == NLS_INVALID_INPUT ? s : end;
  }
  delete c;
  return s;
}

// Passes src alone to the converter; a remainder from the call before is not put in front of it.
std::int32_t NLS_ConvertStreamBuffer(EncodingConverter* converter, const unsigned char* src, std::int32_t srcLen,
                                     unsigned char* dst, std::int32_t dstLen, std::int32_t* written) {
  if (converter == nullptr) return NLS_PARAM_ERROR;
  const std::int32_t w = converter->convert(src, srcLen, dst, dstLen);
  if (written != nullptr) *written = w;
  return converter->status();
}

std::int32_t NLS_ConvertStreamBufferContinuous(EncodingConverter* converter, const unsigned char* src,
                                               std::int32_t srcLen, unsigned char* dst, std::int32_t dstLen,
                                               std::int32_t* written) {
  if (converter == nullptr || src == nullptr || dst == nullptr || written == nullptr || srcLen <= 0 || dstLen <= 0)
    return NLS_PARAM_ERROR;
  const std::int32_t held = converter->remainderSize();
  // With nothing held, the input can be converted directly, without the joined copy.
  if (held == 0) return NLS_ConvertStreamBuffer(converter, src, srcLen, dst, dstLen, written);
  // The sum is checked in 64 bits because the joined length has to fit the 32-bit argument of
  // convert.
  if (static_cast<std::int64_t>(held) + srcLen > INT32_MAX) return NLS_PARAM_ERROR;
  auto* joined = new (std::nothrow) unsigned char[static_cast<size_t>(held + srcLen)];
  if (joined == nullptr) return NLS_MEMORY_ALLOCATION_FAILED;
  // Must be copied before convert runs, which may overwrite or free the buffer remainder() points
  // into. With 1 byte held and 4 new ones, convert sees 5; if it consumes 4, the last one becomes
  // the new remainder.
  std::memcpy(joined, converter->remainder(), static_cast<size_t>(held));
  std::memcpy(joined + held, src, static_cast<size_t>(srcLen));
  converter->clearRemainder();
  *written = converter->convert(joined, held + srcLen, dst, dstLen);
  // Can go at once, since convert has copied any unconsumed tail into the converter's own buffer.
  delete[] joined;
  return converter->status();
}

std::int32_t NLS_GetConversionOverflowSize(EncodingConverter* converter, std::int32_t* size) {
  // The estimate is linear: 3 held bytes give 21, and nothing held gives 0.
  if (converter == nullptr || size == nullptr) return NLS_PARAM_ERROR;
  // Seven output bytes for every byte still held, source or pending UCS-2:
  // output the second stage of a two-stage converter could not write is
  // held as well, and a caller sized from this must get all of it.
  const std::int64_t size7 = 7 * static_cast<std::int64_t>(converter->heldSize());
  *size = size7 > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(size7);
  return NLS_SUCCESS;
}

std::int32_t NLS_ConverterGetOverflow(EncodingConverter* converter, unsigned char* dst, std::int32_t dstLen,
                                      std::int32_t* written) {
  if (converter == nullptr) return NLS_PARAM_ERROR;
  // Ends the stream, so call it after the last input. Output that did not fit is still held;
  // repeat until NLS_GetConversionRemSize reports 0.
  const std::int32_t w = converter->nextBuffer(dst, dstLen);
  if (written != nullptr) *written = w;
  return converter->status();
}

std::int32_t NLS_ResetEncodingConverter(EncodingConverter* converter) {
  if (converter == nullptr) return NLS_PARAM_ERROR;
  converter->reset();
  return NLS_SUCCESS;
}

std::int32_t NLS_GetConversionRemSize(EncodingConverter* converter, std::int32_t* size) {
  if (converter == nullptr || size == nullptr) return NLS_PARAM_ERROR;
  // Counts the pending bytes and what the converter's state holds too: a
  // caller that sees 0 takes the stream as done, and must not while
  // converted output, or a sequence that the drain writes, is still held.
  *size = converter->heldSize();
  return NLS_SUCCESS;
}

std::int32_t NLS_GetConversionRem(EncodingConverter* converter, unsigned char* buf, std::int32_t bufLen,
                                  std::int32_t* copied) {
  if (converter == nullptr || buf == nullptr) return NLS_PARAM_ERROR;
  const std::int32_t n = converter->rem(buf, bufLen);
  if (copied != nullptr) *copied = n;
  return converter->status();
}

std::int32_t NLS_NewEncodingConverterEnumeration(const char* from, const char* to, EncondingConverterList** out) {
  if (out == nullptr) return NLS_PARAM_ERROR;
  *out = new (std::nothrow) EncondingConverterList(from, to);
  // Success means only that the list object exists. Its own status() may still hold an error, in
  // which case its count is 0. Null names act as the wildcard.
  return *out != nullptr ? NLS_SUCCESS : NLS_ENUMERATION_FAILED;
}

std::int32_t NLS_DeleteEncodingConverterEnumeration(EncondingConverterList* list) {
  if (list == nullptr) return NLS_PARAM_ERROR;
  delete list;
  return NLS_SUCCESS;
}

std::int32_t NLS_CountEncodingConverters(EncondingConverterList* list, std::int32_t* count) {
  if (list == nullptr || count == nullptr) return NLS_PARAM_ERROR;
  *count = list->count();
  return NLS_SUCCESS;
}

std::int32_t NLS_GetEncodingConverterListItem(EncondingConverterList* list, std::int32_t index, char* fromName,
                                              char* toName, std::int32_t fromSize, std::int32_t toSize) {
  if (list == nullptr || fromName == nullptr || toName == nullptr || index < 0 || index >= list->count())
    return NLS_PARAM_ERROR;
  const char* f = list->fromName(index);
  const char* t = list->toName(index);
  // Both lengths are checked before either copy, so a failure leaves both buffers untouched.
  // Equality fails because of the terminator: a name of 5 characters needs 6 bytes. Negative sizes
  // fail too.
  if (static_cast<std::int64_t>(std::strlen(f)) >= fromSize || static_cast<std::int64_t>(std::strlen(t)) >= toSize)
    return NLS_PARAM_ERROR;
  std::strcpy(fromName, f);
  std::strcpy(toName, t);
  return NLS_SUCCESS;
}

std::int32_t NLS_GetResultBufferSize(const unsigned char* src, std::int32_t srcLen, const char* from,
                                     const char* to) {
  if (EncodingConverter::getEncodingRegistry() == nullptr) return 0;
  // Builds a whole temporary converter just to ask for the size. Any failure gives 0.
  EncodingConverter c(from, to);
  return c.status() == NLS_SUCCESS ? c.resultBufferSize(src, srcLen) : 0;
}

const char* NLS_GetNormalizedEncodingName(const char* name) {
  return EncodingConverter::normalizedEncodingName(name);
}

const char* NLS_GetEncodingNameFromJava(const char* javaName) {
  if (javaName == nullptr) return "*";
  TEncodingRegistry* r = EncodingConverter::getEncodingRegistry();
  return r != nullptr ? r->NormalizeJavaEntity(javaName) : nullptr;
}

const char* NLS_GetJavaEncodingName(const char* name) { return EncodingConverter::javaEncodingName(name); }

std::int32_t NLS_EncodingConverterExists(const char* from, const char* to) {
  return EncodingConverter::exists(from, to) ? 1 : 0;
}

const char* NLS_GetString() { return "hello"; }

char* StrAllocCopy(char** dest, const char* text) {
  if (dest == nullptr) return nullptr;
  // The old string goes first, so text must not point into it. *dest has to be null or come from
  // new[], as the results of these two functions do.
  delete[](*dest);
  *dest = nullptr;
  if (text == nullptr) return nullptr;
  const size_t n = std::strlen(text);
  *dest = new (std::nothrow) char[n + 1];
  if (*dest != nullptr) std::memcpy(*dest, text, n + 1);
  return *dest;
}

char* StrAllocCat(char** dest, const char* text) {
  if (dest == nullptr) return nullptr;
  if (text == nullptr || *text == 0) return *dest;
  if (*dest == nullptr) return StrAllocCopy(dest, text);
  const size_t a = std::strlen(*dest);
  const size_t b = std::strlen(text);
  char* joined = new (std::nothrow) char[a + b + 1];
  // On failure *dest still holds its old string, unlike in StrAllocCopy, where it is already gone.
  if (joined == nullptr) return nullptr;
  std::memcpy(joined, *dest, a);
  // Copies the terminator along with text. Because the old string is freed only afterwards, text
  // may be *dest itself: "ab" then becomes "abab" in 5 bytes.
  std::memcpy(joined + a, text, b + 1);
  delete[](*dest);
  *dest = joined;
  return joined;
}

int __strcmpi(const char* a, const char* b) {
  // Null compares like an empty string.
  std::string la = a ? a : "";
  std::string lb = b ? b : "";
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which char can hold for bytes above 0x7F.
  for (char& c : la) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : lb) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::strcmp(la.c_str(), lb.c_str());
}

std::int32_t PeekMetaCharsetTag() { return 1; }
std::int32_t UCS2_To_Other() { return 0; }
