// The converters built into the conversion library: Latin-1, Mac OS Roman,
// UCS-4, escaped Unicode, UTF-8, UTF-7 and IMAP's modified UTF-7, each to
// and from UCS-2, and the two-stage converter that joins two converters
// through UCS-2.
#pragma once

#include "encconv.h"

class TQ_EXPORT TLatin1EncodingConverter : public TEncodingConverter {
 public:
  explicit TLatin1EncodingConverter(std::uint8_t direction);
  std::int32_t ConvertToUnicode(unsigned char* dst, std::int32_t* written, std::int32_t dstLen,
                                const unsigned char* src, std::int32_t srcLen, std::int32_t* consumed) override;
  std::int32_t ConvertFromUnicode(unsigned char* dst, std::int32_t* written, std::int32_t dstLen,
                                  const unsigned char* src, std::int32_t srcLen, std::int32_t* consumed) override;
};

#define TQ_DECLARE_CONVERTER(Name)                                                                        \
  class TQ_EXPORT Name : public TEncodingConverter {                                                      \
   public:                                                                                                \
    Name();                                                                                               \
    std::int32_t Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen,                  \
                         const unsigned char* src, std::int32_t srcLen, std::int32_t* consumed) override; \
  };

TQ_DECLARE_CONVERTER(TUCS4ToUnicodeConverter)
TQ_DECLARE_CONVERTER(TUnicodeToUCS4Converter)
TQ_DECLARE_CONVERTER(TUnicodeToEUCSConverter)
TQ_DECLARE_CONVERTER(TUTF8ToUnicodeConverter)
TQ_DECLARE_CONVERTER(TUnicodeToUTF8Converter)
#undef TQ_DECLARE_CONVERTER

// The slots of a converter to UCS-2 whose state may hold part of a sequence
// from one call to the next: Reset lets go of it, HeldBytes says whether it
// holds one, and EndOfText what the end of the text makes of it.  Their
// constructors set fFinishMinOutput to a unit's terminator.
#define TQ_HOLDING_CONVERTER_SLOTS                                                                               \
  void Reset() override;                                                                                         \
  std::int32_t Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen, const unsigned char* src, \
                       std::int32_t srcLen, std::int32_t* consumed) override;                                    \
  std::int32_t HeldBytes() const override;                                                                       \
                                                                                                                 \
 protected:                                                                                                      \
  bool EndOfText(const unsigned char* rest, std::int32_t restLen, std::int32_t status, TTextEnd* end)            \
      const override;

// Escaped Unicode to UCS-2.  An escape that the end of a call's input cuts
// waits for the rest, its backslash, one "u" and its digits unconsumed (at
// most five bytes); further "u" are taken as they come, and the escape goes
// on in the converter's state, so that no run of them is ever held.  An
// escape cut by a byte that is no digit, or by the end of the text
// (Finish), gives U+FFFD; the byte is read again as text.  Reset drops an
// open escape.
class TQ_EXPORT TEUCSToUnicodeConverter : public TEncodingConverter {
 public:
  TEUCSToUnicodeConverter();
  TQ_HOLDING_CONVERTER_SLOTS

 private:
  bool fInEscape = false;  // an escape's backslash and "u" taken, its digits to come
};

// The UTF-7 encoders keep an open base64 run (and its bits not yet written)
// when the output fills up, so that the next call goes on with it and a
// text written in pieces is byte for byte the text of one call.  The end of
// a call's input closes the run with '-', so that texts converted in pieces
// read back whole when their outputs are joined; a high surrogate that ends
// the input stays unconsumed until its partner comes, but at the end of the
// text (Finish), where it is written as every unit is.  Reset drops the run.
struct TUTF7RunState {
  bool shifted = false;
  std::uint32_t bits = 0;
  int bitCount = 0;
};

class TQ_EXPORT TUnicodeToUTF7Converter : public TEncodingConverter {
 public:
  TUnicodeToUTF7Converter();
  void Reset() override;
  std::int32_t Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen, const unsigned char* src,
                       std::int32_t srcLen, std::int32_t* consumed) override;

 private:
  TUTF7RunState fRun;
};

class TQ_EXPORT TUnicodeToModifiedUTF7Converter : public TEncodingConverter {
 public:
  TUnicodeToModifiedUTF7Converter();
  void Reset() override;
  std::int32_t Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen, const unsigned char* src,
                       std::int32_t srcLen, std::int32_t* consumed) override;

 private:
  TUTF7RunState fRun;
};

// The UTF-7 decoders keep their base64 run (open or not, and the bits not
// yet written) from one call to the next, so that a text may be converted in
// pieces cut anywhere; Reset closes the run.  The end of the text (Finish)
// closes it too: an IMAP run, which must end with "-", and a UTF-7 run with
// bits of a unit not yet whole give U+FFFD.
class TQ_EXPORT TUTF7ToUnicodeConverter : public TEncodingConverter {
 public:
  TUTF7ToUnicodeConverter();
  TQ_HOLDING_CONVERTER_SLOTS

 protected:
  TUTF7ToUnicodeConverter(const char* fromName, std::uint16_t charsetId, std::uint16_t sizeFactor, bool modified);
  bool fModified;
  bool fShifted = false;   // inside a base64 run
  bool fRunEmpty = false;  // the run has no base64 character yet
  bool fRunWrote = false;  // the run has written a unit
  std::uint32_t fBits = 0;
  int fBitCount = 0;
};

class TQ_EXPORT TModifiedUTF7ToUnicodeConverter : public TUTF7ToUnicodeConverter {
 public:
  TModifiedUTF7ToUnicodeConverter();
};

// Joins a converter to UCS-2 and one from UCS-2; both are owned.  Units of
// the intermediate buffer that the second stage could not write are written
// first by the next call; a call with no source bytes (srcLen 0) only writes
// them.  Finish ends the first stage (its substitution is a unit, which the
// second stage writes in the target's own way) and then the second.
class TQ_EXPORT TTwoStageConverter : public TEncodingConverter {
 public:
  TTwoStageConverter(const char* fromName, const char* toName, TEncodingConverter* first,
                     TEncodingConverter* second);
  ~TTwoStageConverter() override;
  void Reset() override;
  std::int32_t TargetBufferSize(const unsigned char* src, std::int32_t srcLen, std::int32_t* size) override;
  std::int32_t Convert(unsigned char* dst, std::int32_t* written, std::int32_t dstLen, const unsigned char* src,
                       std::int32_t srcLen, std::int32_t* consumed) override;
  std::int32_t Finish(unsigned char* dst, std::int32_t* written, std::int32_t dstLen, const unsigned char* src,
                      std::int32_t srcLen, std::int32_t* consumed) override;
  // The pending units and what the first stage holds in its state.
  std::int32_t HeldBytes() const override;
  std::int32_t PendingBytes() const { return fPendingLen; }

 private:
  TEncodingConverter* fFirst;
  TEncodingConverter* fSecond;
  unsigned char* fPending = nullptr;  // intermediate UCS-2 not yet written
  std::int32_t fPendingLen = 0;
  // For a single-byte source to UTF-8: each byte's UTF-8 form, its length
  // in the top byte; null until first needed.
  std::uint32_t* fByteUtf8 = nullptr;
};

#undef TQ_HOLDING_CONVERTER_SLOTS

// Factories, also exported under these names for the registry files.
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWLATIN1TOUNICODEENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWUNICODETOLATIN1ENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWMACROMANTOUNICODEENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWUNICODETOMACROMANENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWUCS4TOUNICODEENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWUNICODETOUCS4ENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWEUCSTOUNICODEENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWUNICODETOEUCSENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWUTF8TOUNICODEENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWUNICODETOUTF8ENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWUTF7TOUNICODEENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWUNICODETOUTF7ENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWMODIFIEDUTF7TOUNICODEENCODINGCONVERTER();
TQ_EXTERN_C TQ_EXPORT TEncodingConverter* NEWUNICODETOMODIFIEDUTF7ENCODINGCONVERTER();
