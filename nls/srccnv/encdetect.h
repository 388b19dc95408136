// Encoding detection: UTF-8, or one of the Japanese encodings Shift_JIS,
// EUC-JP and ISO-2022-JP, for a buffer whose charset is not declared.
#pragma once

#include <cstdint>

#include "encconv.h"

struct _NLS_AUTO_DETECT_RESULT {
  const char* encoding;   // static text
  std::int32_t hits;      // sequences that confirmed the encoding
  std::int32_t reserved;  // set to zero, read by nothing
  std::int32_t errors;    // sequences that contradicted it
};

// Japanese set identifiers of the heuristics.
constexpr std::int32_t kCSID_ISO2022JP = 515;
constexpr std::int32_t kCSID_SJIS = 260;
constexpr std::int32_t kCSID_EUCJP = 261;
constexpr std::int32_t kCSID_Undecided = 1;
constexpr std::int32_t kCSID_Neither = 0;

class TQ_EXPORT TAutoDetector {
 public:
  virtual void ReleaseEncodingDetector();
  // Copies the detector's encoding name into a buffer of `size` bytes.
  virtual std::int32_t DetectorEncoding(char* name, std::int32_t size) = 0;
  virtual std::int32_t DetectBufferEncoding(const unsigned char* buffer, std::int32_t length,
                                            _NLS_AUTO_DETECT_RESULT* result) = 0;
  virtual ~TAutoDetector();
};

class TQ_EXPORT TUTF8Detector : public TAutoDetector {
 public:
  std::int32_t DetectorEncoding(char* name, std::int32_t size) override;
  std::int32_t DetectBufferEncoding(const unsigned char* buffer, std::int32_t length,
                                    _NLS_AUTO_DETECT_RESULT* result) override;
};

TQ_EXTERN_C TQ_EXPORT TAutoDetector* NEWUTF8ENCODINGDETECTOR();

TQ_EXPORT void AutoDetect_UTF8(const unsigned char* buffer, std::int32_t length, _NLS_AUTO_DETECT_RESULT* result);
TQ_EXPORT void AutoDetect_JIS(const unsigned char* buffer, std::int32_t length, _NLS_AUTO_DETECT_RESULT* result);
// 1 certainly the encoding, 0 not it, -1 no decision.
TQ_EXPORT int isSJIS(const unsigned char* buffer, std::int32_t length);
TQ_EXPORT int isEUCJP(const unsigned char* buffer, std::int32_t length);
TQ_EXPORT std::int32_t detect_JCSID(std::int32_t defaultId, const unsigned char* buffer, std::int32_t length);

// At most one result: 1 with count 1, or -1016 with count 0; -1009 for a
// null argument or a capacity of 0.
TQ_EXTERN_C TQ_EXPORT std::int32_t NLS_DetectEncodingForBuffer(const unsigned char* buffer, std::int32_t length,
                                                               _NLS_AUTO_DETECT_RESULT* results,
                                                               std::int32_t capacity, std::int32_t* count);
TQ_EXTERN_C TQ_EXPORT std::int32_t NLS_DetectEncodingForUCS2(const unsigned char* buffer, std::int32_t length,
                                                             _NLS_AUTO_DETECT_RESULT* results,
                                                             std::int32_t capacity, std::int32_t* count);
