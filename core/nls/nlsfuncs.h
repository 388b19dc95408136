// The plain functions of the NLS library: the calling thread's NLS
// environment, getters and setters over it, queries and conversions through
// a context, conversions between the operating charset and UCS-2, case
// conversion, locale fallbacks and a path splitter.  Other modules reach
// national-language support through these without holding the NLS module.
//
// UCS-2 strings here are arrays of native 16-bit units ended by a unit 0.
// Strings and buffers these functions return are allocated with the global
// allocator (operator new[]) and belong to the caller, who frees them with
// delete[].
#pragma once

#include "tqcontext.h"
#include "tqnls.h"
#include "tqtypes.h"
#include "tqvallist.h"
#include "nlsenv.h"

// ---- Thread environment and the INTERNATIONAL switch ----------------------

// The thread's environment with a reference for the caller, or null.
TQ_EXTERN_C TQ_EXPORT ITQNLSEnvironment* TQGetThreadNLSEnvironment();
// Stores env in the thread's slot (the slot keeps its own reference and
// releases the environment it replaces).
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQSetThreadNLSEnvironment(ITQNLSEnvironment* env);
// TQIsInternational is declared in nlslib.h.
// TQGetNLSModule (the module registered as "IID_ITQModuleNLS" in a context,
// with a reference) is declared in nlsenv.h.
// A new environment of ctx's NLS module, with the creation reference.
TQ_EXTERN_C TQ_EXPORT ITQNLSEnvironment* TQCreateNLSEnvironment(ITQContext* ctx);

// Allocates the process-wide thread slot once (the NLS module's constructor
// calls it); later calls answer the first call's status.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQNLSAllocThreadSlot();

// ---- Getters and setters on the thread environment -----------------------

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetLocale(char* buf, TQULONG size);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetCharset(char* buf, TQULONG size);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetCharsetNormalized(char* buf, TQULONG size);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetAppDefaultLocale(char* buf, TQULONG size);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetAppSupportedLocales(ITQValList** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetAcceptCharset(ITQValList** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetAcceptLanguage(ITQValList** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQSetLocale(const char* name);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQSetCharset(const char* name);

// ---- Queries through a context (null: the thread environment's) ----------

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetPlatformLocale(ITQContext* ctx, char* buf, TQULONG size);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetPlatformCharset(ITQContext* ctx, char* buf, TQULONG size);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetAvailableLocaleNames(ITQContext* ctx, ITQValList** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetAvailableCharsetNames(ITQContext* ctx, ITQValList** out);
TQ_EXTERN_C TQ_EXPORT char TQIsLocaleAvailable(ITQContext* ctx, const char* name);
TQ_EXTERN_C TQ_EXPORT char TQIsCharsetNameValid(ITQContext* ctx, const char* name);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetCharsetNameJava(ITQContext* ctx, const char* name, char* buf, TQULONG size);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetNormalizedCharsetName(ITQContext* ctx, const char* name, char* buf,
                                                          TQULONG size);

// ---- Converters, detection and byte buffers through a context ------------

// A pooled converter of ctx's NLS module with a reference; 0 with *out null
// when ctx has no NLS module.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQGetCharsetConverter(ITQContext* ctx, const char* from, const char* to,
                                                     ITQCharsetConverter** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQDetectEncoding(ITQContext* ctx, const unsigned char* buf, TQULONG length,
                                                ITQValList** out);
// Converts in (fromCharset) into out (toCharset) and ends the text with
// three zero bytes, which outCapacity must leave room for: 0 when all of in
// was converted, 0x80240018 when out filled up or input was left over (the
// converted part is kept and terminated), 0x8024000d when the conversion
// fails or ctx has no NLS module.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQConvertByteBuffer(ITQContext* ctx, const unsigned char* in, TQULONG inLength,
                                                   const char* fromCharset, unsigned char* out,
                                                   TQULONG outCapacity, const char* toCharset);

// ---- Operating charset and UCS-2 ------------------------------------------

TQ_EXTERN_C TQ_EXPORT TQSTATUS TQConvertUnicodeToOperatingCharset(ITQNLSEnvironment* env,
                                                                  const unsigned short* text, TQULONG count,
                                                                  char** out);
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQConvertOperatingCharsetToUnicode(ITQNLSEnvironment* env, const char* text,
                                                                  unsigned short** out, TQULONG* outCount);
// Buffer forms: the result is the number of units (bytes) written before the
// terminator, which is always written inside the buffer.  Without an
// environment or converter, or when the conversion does not complete, the
// bytes are widened (units narrowed to their low byte) instead.
TQ_EXPORT TQULONG TQStrConvOperatingCharsetToUnicode(ITQNLSEnvironment* env, char* in, TQULONG inLength,
                                                     unsigned short* out, TQULONG outUnits);
TQ_EXPORT TQULONG TQStrConvUnicodeToOperatingCharset(ITQNLSEnvironment* env, unsigned short* in, TQULONG inUnits,
                                                     char* out, TQULONG outSize);
// Allocating forms, with a given environment or the thread's.
TQ_EXPORT unsigned short* TQStrConvOperatingCharsetToUnicode(ITQNLSEnvironment* env, char* in);
TQ_EXPORT char* TQStrConvUnicodeToOperatingCharset(ITQNLSEnvironment* env, unsigned short* in);
TQ_EXPORT unsigned short* TQStrConvOperatingCharsetToUnicode(char* in);
TQ_EXPORT char* TQStrConvUnicodeToOperatingCharset(unsigned short* in);
// A converted copy of in (an unchanged copy when the conversion does not
// complete); null for a null in or converter, or when memory runs out.
TQ_EXTERN_C TQ_EXPORT char* TQConvertString(char* in, ITQCharsetConverter* converter);
TQ_EXTERN_C TQ_EXPORT ITQValList* TQConvertValList(ITQValList* list, ITQCharsetConverter* converter);

// ---- Case conversion in place ---------------------------------------------

TQ_EXTERN_C TQ_EXPORT char* TQStrToUpperEnglish(char* s);
TQ_EXTERN_C TQ_EXPORT char* TQStrToLowerEnglish(char* s);
// Through UCS-2 with the thread environment when INTERNATIONAL and s has
// bytes above 0x7F; a text that grows is cut at a character boundary, and
// text the operating charset does not round-trip is changed byte by byte.
TQ_EXTERN_C TQ_EXPORT char* TQStrToUpper(char* s);
TQ_EXTERN_C TQ_EXPORT char* TQStrToLower(char* s);

// ---- Locale fallbacks and paths -------------------------------------------

// At most 16 entries of 32 bytes: the name and its shorter forms, longest
// first; forms of 32 characters or more are skipped.
TQ_EXTERN_C TQ_EXPORT int TQGetFallbackLocalesList(const char* locale, char list[][32]);
// Splits path into its directory (dir, dirSize bytes) and file name (name,
// nameSize bytes); the result is name, or null when an argument is null or a
// buffer is too small (both outputs are then empty).
TQ_EXTERN_C TQ_EXPORT char* TQParseFileName(const char* path, char* dir, char* name, TQULONG dirSize,
                                            TQULONG nameSize);
