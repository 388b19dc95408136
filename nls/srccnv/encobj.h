// The converter object and the exported conversion, enumeration and name
// functions of the conversion library.
//
// An EncodingConverter is built for a (from, to) pair of charset names,
// directly or in two stages through UCS-2, and keeps the unconsumed end of
// each input so that a stream can be converted in pieces.  One object
// serves one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>

#include "encconv.h"
#include "encreg.h"

class TQ_EXPORT EncodingConverter {
 public:
  EncodingConverter(const char* from, const char* to);
  ~EncodingConverter();
  EncodingConverter(const EncodingConverter&) = delete;
  EncodingConverter& operator=(const EncodingConverter&) = delete;

  // Converts src into dst and keeps what was not consumed: the bytes
  // written (without the terminator); the outcome is status().
  std::int32_t convert(const unsigned char* src, std::int32_t srcLen, unsigned char* dst, std::int32_t dstLen);
  std::int32_t status() const { return fStatus; }
  void reset();
  const char* normalizedJavaName(const char* javaName);

  // Converts what is held into dst as the end of the stream (the drain,
  // NLS_ConverterGetOverflow): the held remainder, and what the converter
  // holds, with a sequence the end of the text cuts written as the
  // substitution (status NLS_INVALID_INPUT).  Output that does not fit
  // stays held for the next call.
  std::int32_t nextBuffer(unsigned char* dst, std::int32_t dstLen);
  std::int32_t remainderSize() const { return fRemainderSize; }
  // What the converter holds beyond the remainder: intermediate UCS-2 bytes
  // a two-stage converter converted but could not write yet, and a cut
  // sequence kept in a converter's state (TEncodingConverter::HeldBytes);
  // nextBuffer writes them.
  std::int32_t pendingSize() const;
  // Everything still held: the source remainder and the pending bytes.
  std::int32_t heldSize() const;
  // Copies the held source remainder out and clears it: the bytes copied.
  // Units a two-stage converter holds are output already converted: they
  // stay, for nextBuffer, and heldSize still counts them.
  std::int32_t rem(unsigned char* buf, std::int32_t bufLen);
  // Takes the held remainder out (for joining it to the next input).
  const unsigned char* remainder() const { return fRemainder + fRemainderPos; }
  void clearRemainder();
  std::int32_t leftoverSize() const { return fLeftoverSize; }
  const unsigned char* leftover() const { return fLeftover; }
  std::int32_t resultBufferSize(const unsigned char* src, std::int32_t srcLen);
  const char* fromName() const { return fFrom; }
  const char* toName() const { return fTo; }
  TEncodingConverter* converter() const { return fConverter; }

  static const char* normalizedEncodingName(const char* name);
  static const char* javaEncodingName(const char* name);
  static bool exists(const char* from, const char* to);
  static std::int32_t unicodeStringLength(const unsigned char* ucs2);
  static std::int32_t intermidiateCSIDForUnicodeConversion(std::int32_t csid);

  // The process's registry and data directory.
  static std::atomic<TEncodingRegistry*> fgRegistry;
  static constexpr const char* kDefaultConverterPath = "conv31/";
  static TEncodingRegistry* getEncodingRegistry();
  static std::int32_t initializeEncodingRegistry();
  static void deleteEncodingRegistry();
  static std::int32_t registerStaticLibrary(const NLS_StaticConverterEntry* list);
  static const char* getDataDirectory();
  // The directory of the registry files and converter libraries: base +
  // "/" + "conv31/"; with no base, the install root's.
  static void setDataDirectory(const char* base);

 private:
  std::int32_t fStatus;
  const char* fFrom;
  const char* fTo;
  std::int32_t fLeftoverSize = 0;
  unsigned char* fLeftover = nullptr;
  std::int32_t fRemainderSize = 0;
  std::int32_t fRemainderCapacity = 0;
  std::int32_t fRemainderPos = 0;
  unsigned char* fRemainder = nullptr;
  TEncodingConverter* fConverter = nullptr;
};

// The result of an enumeration of registered pairs.
class TQ_EXPORT EncondingConverterList {
 public:
  EncondingConverterList(const char* from, const char* to);
  ~EncondingConverterList();
  EncondingConverterList(const EncondingConverterList&) = delete;
  EncondingConverterList& operator=(const EncondingConverterList&) = delete;
  std::int32_t status() const { return fStatus; }
  std::int32_t count() const { return fCount; }
  const char* fromName(std::int32_t i) const { return fFromNames[i]; }
  const char* toName(std::int32_t i) const { return fToNames[i]; }

 private:
  std::int32_t fStatus;
  const char* fFrom;
  const char* fTo;
  std::int32_t fCount = 0;
  const char** fFromNames = nullptr;
  const char** fToNames = nullptr;
  TEncodingRegistry* fRegistry;
};

// Exported functions.
TQ_EXTERN_C TQ_EXPORT std::int32_t NLS_NewEncodingConverter(const char* from, const char* to,
                                                            EncodingConverter** out);
TQ_EXTERN_C TQ_EXPORT std::int32_t NLS_DeleteEncodingConverter(EncodingConverter* converter);
TQ_EXTERN_C TQ_EXPORT std::int32_t NLS_ConvertBuffer(const char* from, const char* to, const unsigned char* src,
                                                     std::int32_t srcLen, unsigned char* dst, std::int32_t dstLen,
                                                     std::int32_t* written);
TQ_EXTERN_C TQ_EXPORT std::int32_t NLS_ConvertStreamBuffer(EncodingConverter* converter, const unsigned char* src,
                                                           std::int32_t srcLen, unsigned char* dst,
                                                           std::int32_t dstLen, std::int32_t* written);
TQ_EXTERN_C TQ_EXPORT std::int32_t NLS_ConvertStreamBufferContinuous(EncodingConverter* converter,
                                                                     const unsigned char* src, std::int32_t srcLen,
                                                                     unsigned char* dst, std::int32_t dstLen,
                                                                     std::int32_t* written);
TQ_EXTERN_C TQ_EXPORT std::int32_t NLS_GetConversionOverflowSize(EncodingConverter* converter, std::int32_t* size);
TQ_EXTERN_C TQ_EXPORT std::int32_t NLS_ConverterGetOverflow(EncodingConverter* converter, unsigned char* dst,
                                                            std::int32_t dstLen, std::int32_t* written);
TQ_EXTERN_C TQ_EXPORT std::int32_t NLS_ResetEncodingConverter(EncodingConverter* converter);
TQ_EXTERN_C TQ_EXPORT std::int32_t NLS_GetConversionRemSize(EncodingConverter* converter, std::int32_t* size);
TQ_EXTERN_C TQ_EXPORT std::int32_t NLS_GetConversionRem(EncodingConverter* converter, unsigned char* buf,
                                                        std::int32_t bufLen, std::int32_t* copied);
TQ_EXTERN_C TQ_EXPORT std::int32_t NLS_NewEncodingConverterEnumeration(const char* from, const char* to,
                                                                       EncondingConverterList** out);
TQ_EXTERN_C TQ_EXPORT std::int32_t NLS_DeleteEncodingConverterEnumeration(EncondingConverterList* list);
TQ_EXTERN_C TQ_EXPORT std::int32_t NLS_CountEncodingConverters(EncondingConverterList* list, std::int32_t* count);
// Copies the index-th pair into two buffers of fromSize and toSize bytes
// (64 hold any name).
TQ_EXTERN_C TQ_EXPORT std::int32_t NLS_GetEncodingConverterListItem(EncondingConverterList* list,
                                                                    std::int32_t index, char* fromName,
                                                                    char* toName, std::int32_t fromSize,
                                                                    std::int32_t toSize);
TQ_EXTERN_C TQ_EXPORT std::int32_t NLS_GetResultBufferSize(const unsigned char* src, std::int32_t srcLen,
                                                           const char* from, const char* to);
TQ_EXTERN_C TQ_EXPORT const char* NLS_GetNormalizedEncodingName(const char* name);
TQ_EXTERN_C TQ_EXPORT const char* NLS_GetEncodingNameFromJava(const char* javaName);
TQ_EXTERN_C TQ_EXPORT const char* NLS_GetJavaEncodingName(const char* name);
TQ_EXTERN_C TQ_EXPORT std::int32_t NLS_EncodingConverterExists(const char* from, const char* to);
TQ_EXTERN_C TQ_EXPORT const char* NLS_GetString();
TQ_EXTERN_C TQ_EXPORT char* StrAllocCopy(char** dest, const char* text);
TQ_EXTERN_C TQ_EXPORT char* StrAllocCat(char** dest, const char* text);
TQ_EXTERN_C TQ_EXPORT int __strcmpi(const char* a, const char* b);
TQ_EXTERN_C TQ_EXPORT std::int32_t PeekMetaCharsetTag();
TQ_EXTERN_C TQ_EXPORT std::int32_t UCS2_To_Other();
