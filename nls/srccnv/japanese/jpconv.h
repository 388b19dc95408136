// The Japanese converter set (libjpconv31.so): Shift_JIS, EUC-JP with
// JIS X 0212 and ISO-2022-JP, each to and from UCS-2, and the detectors of
// the three encodings.
//
// Shift_JIS is a double-byte pair over the double-byte converter bases;
// EUC-JP has its own code for its three-byte JIS X 0212 codes; ISO-2022-JP
// is converted by way of Shift_JIS, one character at a time, through an
// inner Shift_JIS converter.
#pragma once

#include "nls/srccnv/encconv.h"
#include "nls/srccnv/encdetect.h"

class TQ_EXPORT TSJISToUnicodeEncodingConverter : public TDoubleByteToUnicodeEncodingConverter {
 public:
  TSJISToUnicodeEncodingConverter();
};

class TQ_EXPORT TUnicodeToSJISEncodingConverter : public TUnicodeToDoubleByteEncodingConverter {
 public:
  TUnicodeToSJISEncodingConverter();
};

class TQ_EXPORT TEUCJPToUnicodeEncodingConverter : public TEncodingConverter {
 public:
  TEUCJPToUnicodeEncodingConverter();
  std::int32_t TargetBufferSize(const unsigned char* src, std::int32_t srcLen, std::int32_t* size) override;
  std::int32_t Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen, const unsigned char* src,
                       std::int32_t srcLen, std::int32_t* consumed) override;
};

class TQ_EXPORT TUnicodeToEUCJPEncodingConverter : public TEncodingConverter {
 public:
  TUnicodeToEUCJPEncodingConverter();
  std::int32_t TargetBufferSize(const unsigned char* src, std::int32_t srcLen, std::int32_t* size) override;
  std::int32_t Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen, const unsigned char* src,
                       std::int32_t srcLen, std::int32_t* consumed) override;
};

// ISO-2022-JP modes.
constexpr int kJISModeASCII = 1;
constexpr int kJISModeX0208 = 2;
constexpr int kJISModeKana = 3;
constexpr int kJISModeX0212 = 4;

class TQ_EXPORT TISO2022JPToUnicodeEncodingConverter : public TEncodingConverter {
 public:
  TISO2022JPToUnicodeEncodingConverter();
  ~TISO2022JPToUnicodeEncodingConverter() override;
  void Reset() override;
  std::int32_t TargetBufferSize(const unsigned char* src, std::int32_t srcLen, std::int32_t* size) override;
  std::int32_t Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen, const unsigned char* src,
                       std::int32_t srcLen, std::int32_t* consumed) override;
  int Mode() const { return fMode; }

 private:
  int fMode = kJISModeASCII;
  TEncodingConverter* fInner = nullptr;  // Shift_JIS to UCS-2
};

class TQ_EXPORT TUnicodeToISO2022JPEncodingConverter : public TEncodingConverter {
 public:
  TUnicodeToISO2022JPEncodingConverter();
  ~TUnicodeToISO2022JPEncodingConverter() override;
  void Reset() override;
  std::int32_t TargetBufferSize(const unsigned char* src, std::int32_t srcLen, std::int32_t* size) override;
  std::int32_t Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen, const unsigned char* src,
                       std::int32_t srcLen, std::int32_t* consumed) override;
  int Mode() const { return fMode; }

 private:
  int fMode = kJISModeASCII;
  TEncodingConverter* fInner = nullptr;  // UCS-2 to Shift_JIS
};

class TQ_EXPORT TSJISDetector : public TAutoDetector {
 public:
  std::int32_t DetectorEncoding(char* name, std::int32_t size) override;
  std::int32_t DetectBufferEncoding(const unsigned char* buffer, std::int32_t length,
                                    _NLS_AUTO_DETECT_RESULT* result) override;
};

class TQ_EXPORT TEUCDetector : public TAutoDetector {
 public:
  std::int32_t DetectorEncoding(char* name, std::int32_t size) override;
  std::int32_t DetectBufferEncoding(const unsigned char* buffer, std::int32_t length,
                                    _NLS_AUTO_DETECT_RESULT* result) override;
};

class TQ_EXPORT TJISDetector : public TAutoDetector {
 public:
  std::int32_t DetectorEncoding(char* name, std::int32_t size) override;
  std::int32_t DetectBufferEncoding(const unsigned char* buffer, std::int32_t length,
                                    _NLS_AUTO_DETECT_RESULT* result) override;
};

// The JIS/Shift_JIS arithmetic: a JIS pair (both bytes 0x21-0x7E) to its
// Shift_JIS pair, and back.
TQ_EXPORT void JISToSJIS(unsigned char j1, unsigned char j2, unsigned char* s1, unsigned char* s2);
TQ_EXPORT void SJISToJIS(unsigned char s1, unsigned char s2, unsigned char* j1, unsigned char* j2);

// The 6 rows of the set and a terminator.
TQ_EXTERN_C TQ_EXPORT const NLS_StaticConverterEntry _EXPORT_STATICLINK_HSJPN_[7];
TQ_EXTERN_C TQ_EXPORT const NLS_StaticConverterEntry* const _STATICLINK_HSJPN_;

TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWSJISTOUNICODEENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWUNICODETOSJISENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWEUCJPTOUNICODEENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWUNICODETOEUCJPENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWISO2022JPTOUNICODEENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWUNICODETOISO2022JPENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TAutoDetector* NEWSHIFTJISDETECTOR();
TQ_EXTERN_C TQ_EXPORT TAutoDetector* NEWEUCJPDETECTOR();
TQ_EXTERN_C TQ_EXPORT TAutoDetector* NEWJISDETECTOR();
