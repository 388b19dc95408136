// The Chinese and Korean converter set (libcjkconv31.so).
//
// The plain double-byte sets (Big5, GB 2312, GBK, KS C 5601, code page 949)
// are table data over the double-byte converter bases.  EUC-TW has its own
// code for its four-byte plane codes.  The stateful 7-bit forms
// ISO-2022-CN, HZ and ISO-2022-KR hold an inner EUC converter and translate
// between the 7-bit form and its EUC form one character at a time.
#pragma once

#include "nls/srccnv/encconv.h"

#define TQ_CJK_DOUBLE_BYTE(Name)                                                                       \
  class TQ_EXPORT T##Name##ToUnicodeEncodingConverter : public TDoubleByteToUnicodeEncodingConverter { \
   public:                                                                                             \
    T##Name##ToUnicodeEncodingConverter();                                                             \
  };                                                                                                   \
  class TQ_EXPORT TUnicodeTo##Name##EncodingConverter : public TUnicodeToDoubleByteEncodingConverter { \
   public:                                                                                             \
    TUnicodeTo##Name##EncodingConverter();                                                             \
  };
TQ_CJK_DOUBLE_BYTE(BIG5)
TQ_CJK_DOUBLE_BYTE(EUCCN)
TQ_CJK_DOUBLE_BYTE(GBK)
TQ_CJK_DOUBLE_BYTE(EUCKR)
TQ_CJK_DOUBLE_BYTE(CP949)
#undef TQ_CJK_DOUBLE_BYTE

// A converter with its own conversion code and no tables of the engine.
class TQ_EXPORT TCJKCodedConverter : public TEncodingConverter {
 public:
  TCJKCodedConverter(const char* from, const char* to, std::uint16_t charsetId, std::uint16_t sizeFactor,
                     std::uint8_t direction, std::int32_t factor, std::int32_t extra);
  std::int32_t TargetBufferSize(const unsigned char* src, std::int32_t srcLen, std::int32_t* size) override;

 private:
  std::int32_t fFactor;
  std::int32_t fExtra;
};

class TQ_EXPORT TEUCTWToUnicodeEncodingConverter : public TCJKCodedConverter {
 public:
  TEUCTWToUnicodeEncodingConverter();
  std::int32_t Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen, const unsigned char* src,
                       std::int32_t srcLen, std::int32_t* consumed) override;
};

class TQ_EXPORT TUnicodeToEUCTWEncodingConverter : public TCJKCodedConverter {
 public:
  TUnicodeToEUCTWEncodingConverter();
  std::int32_t Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen, const unsigned char* src,
                       std::int32_t srcLen, std::int32_t* consumed) override;
};

// A stateful converter over inner converters that it owns.
class TQ_EXPORT TCJKStatefulConverter : public TCJKCodedConverter {
 public:
  using TCJKCodedConverter::TCJKCodedConverter;
  ~TCJKStatefulConverter() override;

 protected:
  TEncodingConverter* fInner = nullptr;
  TEncodingConverter* fInner2 = nullptr;
};

// The decoders of the 7-bit shift forms (HZ, ISO-2022-KR, ISO-2022-CN) share
// one walk.  At each byte the form first reads its own control sequences
// (escapes, shifts); any other byte is data.  In a double-byte mode a byte
// 0x21-0x7E and the next one, when that is 0x21-0x7E too, are one character
// of the set in force; a first byte outside that range, or one whose second
// byte is outside it, gives U+FFFD alone, and the byte after it is read
// afresh, so that SI, ESC, controls and ASCII keep their meaning.  Controls
// and space stand for themselves in every mode.  A call ends unconsumed
// only where a sequence may still be completed by more input, so that what
// a stream holds is never longer than the form's longest sequence.
class TQ_EXPORT TShiftFormToUnicodeConverter : public TCJKStatefulConverter {
 public:
  using TCJKStatefulConverter::TCJKStatefulConverter;
  std::int32_t Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen, const unsigned char* src,
                       std::int32_t srcLen, std::int32_t* consumed) final;

 protected:
  static constexpr std::int32_t kNeedMore = -1;
  struct Control {
    std::int32_t length = 0;  // bytes taken; 0: data, not a control; kNeedMore: incomplete
    std::int32_t unit = -1;   // the unit written for it, -1 for none
  };
  // The control sequence at `p` (`left` bytes there), its effect on the
  // state already applied.  An unknown sequence takes its first byte and
  // gives U+FFFD.  A control that gives a unit leaves the state alone.
  virtual Control ReadControl(const unsigned char* p, std::int32_t left) = 0;
  // The inner EUC decoder of the double-byte set in force; null in ASCII.
  virtual TEncodingConverter* DoubleByteSet() const = 0;
  // A CR or LF read as data.
  virtual void LineEnd(unsigned char) {}
  // Whether the inner converters the form needs were made.
  virtual bool HasInnerConverters() const { return fInner != nullptr; }
};

class TQ_EXPORT TISO2022CNToUnicodeEncodingConverter : public TShiftFormToUnicodeConverter {
 public:
  TISO2022CNToUnicodeEncodingConverter();
  void Reset() override;
  int Mode() const { return fMode; }

 protected:
  Control ReadControl(const unsigned char* p, std::int32_t left) override;
  TEncodingConverter* DoubleByteSet() const override;
  void LineEnd(unsigned char b) override;
  bool HasInnerConverters() const override { return fInner != nullptr && fInner2 != nullptr; }

 private:
  int fDesignation = 0;            // shift-out set: 0 none, 1 GB 2312, 2 CNS plane 1
  bool fPlane2Designated = false;  // single-shift set: CNS plane 2
  // 0 ASCII (shifted in), 1 GB 2312 or 2 CNS plane 1 (shifted out).  A plane-2
  // character comes single-shifted (ESC N and its two bytes) in any mode.
  int fMode = 0;
};

class TQ_EXPORT TUnicodeToISO2022CN_GBEncodingConverter : public TCJKStatefulConverter {
 public:
  TUnicodeToISO2022CN_GBEncodingConverter();
  void Reset() override;
  std::int32_t Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen, const unsigned char* src,
                       std::int32_t srcLen, std::int32_t* consumed) override;

 private:
  bool fShiftedOut = false;
};

class TQ_EXPORT TUnicodeToISO2022CN_CNSEncodingConverter : public TCJKStatefulConverter {
 public:
  TUnicodeToISO2022CN_CNSEncodingConverter();
  void Reset() override;
  std::int32_t Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen, const unsigned char* src,
                       std::int32_t srcLen, std::int32_t* consumed) override;

 private:
  int fMode = 0;  // 0 shifted in, 2 plane 1 shifted out
  // The single-shift set is designated; a new line designates it again.
  bool fPlane2Designated = false;
};

class TQ_EXPORT THZToUnicodeEncodingConverter : public TShiftFormToUnicodeConverter {
 public:
  THZToUnicodeEncodingConverter();
  void Reset() override;

 protected:
  Control ReadControl(const unsigned char* p, std::int32_t left) override;
  TEncodingConverter* DoubleByteSet() const override;

 private:
  int fMode = 1;  // 1 ASCII, 2 GB
};

class TQ_EXPORT TUnicodeToHZEncodingConverter : public TCJKStatefulConverter {
 public:
  TUnicodeToHZEncodingConverter();
  void Reset() override;
  std::int32_t Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen, const unsigned char* src,
                       std::int32_t srcLen, std::int32_t* consumed) override;

 private:
  int fMode = 1;
};

class TQ_EXPORT TISO2022KRToUnicodeEncodingConverter : public TShiftFormToUnicodeConverter {
 public:
  TISO2022KRToUnicodeEncodingConverter();
  void Reset() override;

 protected:
  Control ReadControl(const unsigned char* p, std::int32_t left) override;
  TEncodingConverter* DoubleByteSet() const override;

 private:
  int fMode = 1;  // 1 ASCII, 2 KS C 5601
};

class TQ_EXPORT TUnicodeToISO2022KREncodingConverter : public TCJKStatefulConverter {
 public:
  TUnicodeToISO2022KREncodingConverter();
  void Reset() override;
  std::int32_t Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen, const unsigned char* src,
                       std::int32_t srcLen, std::int32_t* consumed) override;

 private:
  bool fHeaderWritten = false;
  int fMode = 1;
};

// The 19 rows of the set and a terminator.
TQ_EXTERN_C TQ_EXPORT const NLS_StaticConverterEntry _EXPORT_STATICLINK_HSCCK_[20];
TQ_EXTERN_C TQ_EXPORT const NLS_StaticConverterEntry* const _STATICLINK_HSCCK_;

TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWBIG5TOUNICODEENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWGB23121TOUNICODEENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWCNS116431TOUNICODEENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWUNICODETOBIG5ENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWUNICODETOGB23121ENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWUNICODETOCNS116431ENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWGBKTOUNICODEENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWUNICODETOGBKENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWHZTOUNICODEENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWUNICODETOHZENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWISO2022CNTOUNICODEENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWUNICODETOISO2022CNGBENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWUNICODETOISO2022CNCNSENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWKSC5601TOUNICODEENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWUNICODETOKSC5601ENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWCP949TOUNICODEENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWUNICODETOCP949ENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWISO2022KRTOUNICODEENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWUNICODETOISO2022KRENCODINGCONVERTER();
