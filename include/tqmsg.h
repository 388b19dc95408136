// Message databases and log lines: loading a module's database through the
// context, message texts with typed parameters, decorated log lines, and the
// switches that silence logging.
//
// Message ids are 0x80FFnnnn: bits 16 to 26 name the facility (the module id
// of the database holding the text), the low 16 bits the message.
//
// Typed argument lists of the vararg functions: pairs of a 32-bit type code
// and a value, ended by TQ_ARG_END (~0):
//   TQ_ARG_STRING, const char*        TQ_ARG_DOUBLE, double
//   TQ_ARG_LONG, TQLONG (32 bits)      TQ_ARG_DATE, double
//   TQ_ARG_HEX, TQULONG (printed in lower-case hexadecimal)
// At most 10 parameters are taken.  C++ callers should prefer the typed
// wrappers at the end of this header, which cannot pass a wrong width.
#pragma once

#include <cstdarg>

#include "tqnls.h"

struct ITQContext;
struct ITQEventLog;

constexpr TQULONG TQ_ARG_STRING = 0;
constexpr TQULONG TQ_ARG_DOUBLE = 1;
constexpr TQULONG TQ_ARG_LONG = 2;
constexpr TQULONG TQ_ARG_DATE = 3;
constexpr TQULONG TQ_ARG_HEX = 4;
constexpr TQULONG TQ_ARG_UNKNOWN = 5;
constexpr TQULONG TQ_ARG_END = 0xFFFFFFFFu;

constexpr TQULONG TQ_MSG_MAXPARAMS = 10;

// The facility (module id) and the message number of a message id.
constexpr TQULONG TQMsgFacility(TQULONG msgId) { return (msgId & 0x7FF0000u) >> 16; }
constexpr TQULONG TQMsgNumber(TQULONG msgId) { return msgId & 0xFFFFu; }

// Database access through the context's NLS module ("IID_ITQModuleNLS").
TQ_EXTERN_C TQ_EXPORT void TQLoadMsgDB(ITQContext* ctx, const char* dbName, ITQLocale* locale, ITQMsgDB** out);
TQ_EXTERN_C TQ_EXPORT void TQUnloadMsgDB(ITQContext* ctx, const char* dbName, ITQLocale* locale);

// The core library's own database "tqutil", loaded by the NLS module's Init.
TQ_EXTERN_C TQ_EXPORT void TQInitUtilMsgDB(ITQModuleNLS* nls);
TQ_EXTERN_C TQ_EXPORT void TQUninitUtilMsgDB(void);
TQ_EXTERN_C TQ_EXPORT ITQMsgDB* TQGetUtilMsgDB(void);  // borrowed, may be null

// Switches: the whole library, and the calling thread.
TQ_EXTERN_C TQ_EXPORT void TQLogMsgSwitch(char off);
TQ_EXTERN_C TQ_EXPORT TQLONG TQLogMsgSwitchTL(char off);

// Message texts: a new heap text (empty when there is no database or text);
// null only when memory runs out.  Free with TQReleaseMsgString.
TQ_EXTERN_C TQ_EXPORT char* TQGetMsgStrVaArg(ITQMsgDB* db, TQULONG msgId, va_list args);
TQ_EXTERN_C TQ_EXPORT char* TQGetMsgStr(ITQMsgDB* db, TQULONG msgId, ...);
TQ_EXTERN_C TQ_EXPORT void TQReleaseMsgString(char* text);

// Builds a log line into `buffer` (`size` bytes) and returns it, or a new heap
// buffer (delete[]) when the line does not fit.  `args` is not read.
TQ_EXTERN_C TQ_EXPORT char* TQFormatMsg(ITQMsgDB* db, TQLONG eventType, TQULONG flags, const char* moduleName,
                                        TQULONG msgNumber, const char* text, char* buffer, TQULONG size,
                                        va_list args);

// Logs one message to `log`, or to standard output without one.  Flags bit 0
// asks for the decoration.
TQ_EXTERN_C TQ_EXPORT void TQLogMsgEL(ITQEventLog* log, ITQMsgDB* db, TQULONG msgId, TQLONG eventType,
                                      TQULONG flags, ...);
TQ_EXTERN_C TQ_EXPORT void TQLogMsgELVaArg(ITQEventLog* log, ITQMsgDB* db, TQULONG msgId, TQLONG eventType,
                                           TQULONG flags, va_list args);
// The same with the database and the log found through the context.
TQ_EXTERN_C TQ_EXPORT void TQLogMsgCtx(ITQContext* ctx, ITQLocale* locale, TQULONG msgId, TQLONG eventType,
                                       TQULONG flags, ...);
// The line TQLogMsgEL would write, as a new heap text (delete[]), or null.
// Both switches are ignored.
TQ_EXTERN_C TQ_EXPORT char* TQGetLogMsg(ITQMsgDB* db, TQULONG msgId, TQLONG eventType, TQULONG flags, ...);
TQ_EXTERN_C TQ_EXPORT char* TQGetLogMsgVaArg(ITQMsgDB* db, TQULONG msgId, TQLONG eventType, TQULONG flags,
                                             va_list args);

// A source of operating-system (or other) error texts for TQLogFacilityMsg.
class TQ_EXPORT TQFacility {
 public:
  virtual TQSTATUS GetMessage(char* buffer, TQULONG size) = 0;
  virtual TQSTATUS GetDesc(const char** description) = 0;
  virtual ~TQFacility() = default;
};

// The current errno text, described as "OS".
class TQ_EXPORT TQFacilityOS : public TQFacility {
 public:
  TQSTATUS GetMessage(char* buffer, TQULONG size) override;
  TQSTATUS GetDesc(const char** description) override;
};

TQ_EXTERN_C TQ_EXPORT TQFacility* pOSFACILITY;

// Logs the facility's current message, with `operation` in parentheses.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQLogFacilityMsg(ITQEventLog* log, ITQMsgDB* db, TQFacility* facility,
                                                TQLONG eventType, TQULONG flags, const char* operation);

// Decoration: "[<date>:<tenths>] <type word>: <text>" into `out` (`size`
// bytes, always NUL-terminated; 0x80240018 when cut).  With flags 0 the text
// alone.  The date part is refreshed at most every 100 ms.
TQ_EXPORT TQSTATUS DecorateMessage(TQULONG flags, ITQModuleNLS* nls, char* out, TQLONG eventType, const char* text,
                                   ITQLocale* locale, TQULONG size);
// The same with the NLS module found through the context.  Returns the flags,
// 0 when the text had to be written undecorated, or 0x80240018 when cut.
TQ_EXPORT TQULONG DecorateMessage(TQULONG flags, ITQContext* ctx, char* out, TQLONG eventType, const char* text,
                                  ITQLocale* locale, TQULONG size);

// 1 (at load): "%d/%b/%Y %H:%M:%S" dates; 0: "%x %H:%M:%S".  Returns the
// previous setting.
TQ_EXTERN_C TQ_EXPORT int SetLogDateFormat(int format);

// The type word of an event type, as a new heap text (delete[]).
TQ_EXTERN_C TQ_EXPORT char* MapTQEVENTTYPEtoString(TQLONG eventType);

// ---------------------------------------------------------------------------
// Typed wrappers.
//
//   TQLogMsg(log, db, 0x80080010, TQEVENT_ERROR, 1, "file.txt", TQLONG(7), TQMsgHex{255});

struct TQMsgHex {
  TQULONG value;
};
struct TQMsgDate {
  double value;  // milliseconds since 1970, 0 meaning now
};

// Up to ten message parameters, built without a varargs list.
class TQ_EXPORT TQMsgArgs {
 public:
  TQMsgArgs() = default;
  TQMsgArgs(const TQMsgArgs&) = delete;
  TQMsgArgs& operator=(const TQMsgArgs&) = delete;

  void Add(const char* text);
  void Add(double value);
  void Add(TQLONG number);
  void Add(TQMsgHex hex);
  void Add(TQMsgDate date);
  // Type code 5: announces itself on the console and keeps the type.
  void AddUnknown();
  // Other widths would be silently narrowed: say which form is meant.
  void Add(TQULONG) = delete;
  void Add(long) = delete;
  void Add(unsigned long) = delete;
  void Add(long long) = delete;

  TQULONG Count() const { return count_; }
  tagFormattable* Params() { return params_; }

 private:
  tagFormattable params_[TQ_MSG_MAXPARAMS] = {};
  char hex_[TQ_MSG_MAXPARAMS][50] = {};
  TQULONG count_ = 0;
};

TQ_EXPORT char* TQGetMsgStrArgs(ITQMsgDB* db, TQULONG msgId, TQMsgArgs& args);
TQ_EXPORT void TQLogMsgELArgs(ITQEventLog* log, ITQMsgDB* db, TQULONG msgId, TQLONG eventType, TQULONG flags,
                              TQMsgArgs& args);
TQ_EXPORT char* TQGetLogMsgArgs(ITQMsgDB* db, TQULONG msgId, TQLONG eventType, TQULONG flags, TQMsgArgs& args);

template <class... A>
inline char* TQGetMsgText(ITQMsgDB* db, TQULONG msgId, const A&... a) {
  TQMsgArgs args;
  (args.Add(a), ...);
  return TQGetMsgStrArgs(db, msgId, args);
}

template <class... A>
inline void TQLogMsg(ITQEventLog* log, ITQMsgDB* db, TQULONG msgId, TQLONG eventType, TQULONG flags,
                     const A&... a) {
  TQMsgArgs args;
  (args.Add(a), ...);
  TQLogMsgELArgs(log, db, msgId, eventType, flags, args);
}

template <class... A>
inline char* TQGetLogLine(ITQMsgDB* db, TQULONG msgId, TQLONG eventType, TQULONG flags, const A&... a) {
  TQMsgArgs args;
  (args.Add(a), ...);
  return TQGetLogMsgArgs(db, msgId, eventType, flags, args);
}
