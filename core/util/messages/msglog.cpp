// Message databases and log lines of the core library.
#include <errno.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <ctime>
#include <new>

#include "portrt.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqcontext.h"
#include "tqeventlog.h"
#include "tqhelpers.h"
#include "tqlockguard.h"
#include "tqlogtext.h"
#include "tqmsg.h"
#include "tqmutex.h"
#include "tqplainmutex.h"
#include "utilprint.h"

namespace {

// The core library's own database "tqutil"; empty until the NLS module's
// first Init.
std::atomic<ITQMsgDB*> pMsgDB{nullptr};

// Non-zero silences TQLogMsgEL, TQLogMsgCtx and TQLogFacilityMsg.
std::atomic<char> g_LoggingDisabled{0};

// 1: "%d/%b/%Y %H:%M:%S" dates, 0: "%x %H:%M:%S".
std::atomic<int> g_dateFormat{1};

// Per-thread switch: a thread whose value is 255 is silenced.
constexpr std::uintptr_t kThreadSilenced = 255;
struct TQLogTLDIndex {
  PRUintn index = 0;
  bool ok = false;
  TQLogTLDIndex() { ok = PR_NewThreadPrivateIndex(&index, nullptr) == PR_SUCCESS; }
};
TQLogTLDIndex g_LogSwitchIndex;

bool logging_silenced() {
  if (g_LoggingDisabled.load(std::memory_order_relaxed) != 0) return true;
  if (!g_LogSwitchIndex.ok) return false;
  return reinterpret_cast<std::uintptr_t>(PR_GetThreadPrivate(g_LogSwitchIndex.index)) == kThreadSilenced;
}

// The decoration cache: the prefix "[<date>:<tenths>] " refreshed at most
// every 100 ms.  Each thread keeps its own, so that a log line takes a lock
// only when its prefix is refreshed; a prefix is never older than 100 ms on
// any thread.
struct DecorCache {
  bool refreshed = false;
  TQLONGLONG last_ns = 0;
  char prefix[256] = {};
  std::size_t length = 0;
};
DecorCache& decor() {
  thread_local DecorCache cache;
  return cache;
}

// The type words ("error", "warning", "info" or the utility database's)
// of the decoration, kept per thread with the generation of the utility
// database they were read from: the database's texts do not change while it
// is loaded, and a new or dropped database moves the generation.
std::atomic<std::uint64_t> g_utilDBGeneration{1};
struct TypeWords {
  std::uint64_t generation = 0;
  bool have[3] = {false, false, false};
  std::string word[3];
};
const char* type_word(TQLONG eventType) {
  thread_local TypeWords words;
  const std::uint64_t generation = g_utilDBGeneration.load(std::memory_order_acquire);
  if (words.generation != generation) {
    words.generation = generation;
    for (bool& h : words.have) h = false;
  }
  const int slot = (eventType & TQEVENT_ERROR) ? 0 : (eventType & TQEVENT_WARNING) ? 1 : 2;
  if (!words.have[slot]) {
    char* word = MapTQEVENTTYPEtoString(eventType);
    if (word == nullptr) return "";
    const bool kept = TQGuardAlloc(false, [&] {
      words.word[slot] = word;
      words.have[slot] = true;
      return true;
    });
    if (!kept) {
      delete[] word;
      return "";
    }
    delete[] word;
  }
  return words.word[slot].c_str();
}

// Refreshes run one at a time: the C library's time-zone state, which the
// date conversion reads and may set, is shared by every thread.
TQMutex& refresh_lock() {
  static TQMutex& lock = *new TQMutex;
  return lock;
}

void refresh_prefix(DecorCache& c) {
  TQLockGuard hold(refresh_lock());
  tagTQDATETIME now;
  TQGetCurrentDateTime(&now);
  c.last_ns = TQGetTimeNS();
  c.refreshed = true;
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  tm.tm_year = now.year - 1900;
  tm.tm_mon = now.month - 1;
  tm.tm_mday = now.day;
  tm.tm_hour = now.hour;
  tm.tm_min = now.minute;
  tm.tm_sec = now.second;
  tm.tm_isdst = -1;
  mktime(&tm);
  const char* fmt = g_dateFormat.load(std::memory_order_relaxed) != 0 ? "[%d/%b/%Y %H:%M:%S" : "[%x %H:%M:%S";
  std::size_t n = strftime(c.prefix, sizeof c.prefix, fmt, &tm);
  int m = std::snprintf(c.prefix + n, sizeof c.prefix - n, ":%d] ", now.milliseconds / 100);
  if (m < 0) m = 0;
  c.length = std::min(n + std::size_t(m), sizeof c.prefix - 1);
}

// Appends `text` to the NUL-terminated `out` of `size` bytes; false when cut.
bool append(char* out, TQULONG size, const char* text) {
  std::size_t len = std::strlen(out);
  std::size_t n = std::strlen(text);
  if (len + n < size) {
    std::memcpy(out + len, text, n + 1);
    return true;
  }
  if (len + 1 < size) {
    std::memcpy(out + len, text, size - 1 - len);
    out[size - 1] = '\0';
  }
  return false;
}

// append() for a text of known length into `out` holding `len` bytes;
// returns the new length.
std::size_t put(char* out, std::size_t size, std::size_t len, const char* text, std::size_t n) {
  if (len + n < size) {
    std::memcpy(out + len, text, n);
    out[len + n] = '\0';
    return len + n;
  }
  if (len + 1 < size) {
    std::memcpy(out + len, text, size - 1 - len);
    out[size - 1] = '\0';
    return size - 1;
  }
  return len;
}

// The decoration "[<date>:<tenths>] <type>: " into `out` (`size` > 0 bytes,
// cut to fit); returns its length.
std::size_t decorate(char* out, std::size_t size, TQLONG eventType) {
  DecorCache& c = decor();
  if (!c.refreshed || TQGetElapsedMS(c.last_ns) >= 100) refresh_prefix(c);
  std::size_t len = std::min<std::size_t>(c.length, size - 1);
  std::memcpy(out, c.prefix, len);
  out[len] = '\0';
  const char* word = type_word(eventType);
  len = put(out, size, len, word, std::strlen(word));
  return put(out, size, len, ": ", 2);
}

char* new_text(const char* s) {
  std::size_t n = std::strlen(s);
  char* t = new (std::nothrow) char[n + 1];
  if (t != nullptr) std::memcpy(t, s, n + 1);
  return t;
}

// The database's text for the message with its parameters; an empty text when
// there is no database or no text; null only without memory.
char* message_text(ITQMsgDB* db, TQULONG msgId, TQMsgArgs& args) {
  char* out = nullptr;
  if (db != nullptr) {
    (void)db->GetMsgStr(TQMsgNumber(msgId), args.Count(), args.Params(), &out);
  }
  if (out == nullptr) out = new_text("");
  return out;
}

// A code point a viewer may take for a line end or a terminal control.
bool c1_or_separator(std::uint32_t cp) { return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029; }

// Whether the C-string `text` holds anything to escape.
bool has_control(const char* text) { return TQLogTextNeedsEscape(text, std::strlen(text)); }

// `text` with everything escaped that could break or disguise a log line.
std::string escape_controls(const char* text) {
  std::string out;
  TQAppendLogText(text, std::strlen(text), &out);
  return out;
}

// The text of a message that becomes a log line: its text arguments come
// from callers (user names, paths, values from requests), so their control
// bytes are escaped and no argument can end the line or forge another.
char* log_message_text(ITQMsgDB* db, TQULONG msgId, TQMsgArgs& args) {
  const TQULONG count = args.Count();
  // Most lines carry no control byte: their parameters go as they are.
  bool clean = true;
  for (TQULONG i = 0; clean && i < count && i < TQ_MSG_MAXPARAMS; ++i) {
    const tagFormattable& p = args.Params()[i];
    clean = p.type != TQFORMATTABLE_TEXT || p.text == nullptr || !has_control(p.text);
  }
  if (clean) return message_text(db, msgId, args);
  tagFormattable params[TQ_MSG_MAXPARAMS];
  std::string escaped[TQ_MSG_MAXPARAMS];
  const bool copied = TQGuardAlloc(false, [&] {
    for (TQULONG i = 0; i < count && i < TQ_MSG_MAXPARAMS; ++i) {
      params[i] = args.Params()[i];
      if (params[i].type == TQFORMATTABLE_TEXT && params[i].text != nullptr && has_control(params[i].text)) {
        escaped[i] = escape_controls(params[i].text);
        params[i].text = escaped[i].c_str();
      }
    }
    return true;
  });
  if (!copied) return nullptr;
  char* out = nullptr;
  if (db != nullptr) (void)db->GetMsgStr(TQMsgNumber(msgId), count, params, &out);
  if (out == nullptr) out = new_text("");
  return out;
}

// Reads a typed argument list into `args` (at most ten parameters).
void read_args(va_list ap, TQMsgArgs& args) {
  TQULONG type = va_arg(ap, TQULONG);
  while (type != TQ_ARG_END && type <= TQ_ARG_UNKNOWN) {
    switch (type) {
      case TQ_ARG_STRING: args.Add(va_arg(ap, const char*)); break;
      case TQ_ARG_DOUBLE: args.Add(va_arg(ap, double)); break;
      case TQ_ARG_LONG: args.Add(TQLONG(va_arg(ap, TQLONG))); break;
      case TQ_ARG_DATE: args.Add(TQMsgDate{va_arg(ap, double)}); break;
      case TQ_ARG_HEX: args.Add(TQMsgHex{va_arg(ap, TQULONG)}); break;
      default: args.AddUnknown(); break;
    }
    if (args.Count() >= TQ_MSG_MAXPARAMS) break;
    type = va_arg(ap, TQULONG);
  }
}

// log_message_text over a typed argument list.
char* log_text_va(ITQMsgDB* db, TQULONG msgId, va_list args) {
  TQMsgArgs a;
  va_list ap;
  va_copy(ap, args);
  read_args(ap, a);
  va_end(ap);
  return log_message_text(db, msgId, a);
}

constexpr TQULONG kLineSize = 300;
constexpr std::size_t kMaxHeapText = 10000;  // text bytes of a heap line, NUL included

// The body of TQFormatMsg.  The prefix is built aside, so that a line that
// goes to the heap keeps its whole decoration however small `buffer` is.
char* format_line(ITQMsgDB* db, TQLONG eventType, TQULONG flags, const char* moduleName, TQULONG msgNumber,
                  const char* text, char* buffer, TQULONG size) {
  if (text == nullptr) text = "";
  if (buffer == nullptr) size = 0;
  (void)db;
  char prefix[1024];
  prefix[0] = '\0';
  std::size_t plen = 0;
  if (flags & 1u) {
    plen = decorate(prefix, sizeof prefix, eventType);
    // "<module>-<number>: ", the number in at least three digits (as
    // "%s-%03u: " prints it), built without the formatted print.
    char number[16];
    const std::to_chars_result r = std::to_chars(number, number + sizeof number, msgNumber);
    const std::size_t digits = std::size_t(r.ptr - number);
    if (moduleName != nullptr) plen = put(prefix, sizeof prefix, plen, moduleName, std::strlen(moduleName));
    char tail[24];
    std::size_t t = 0;
    tail[t++] = '-';
    for (std::size_t z = digits; z < 3; ++z) tail[t++] = '0';
    std::memcpy(tail + t, number, digits);
    t += digits;
    tail[t++] = ':';
    tail[t++] = ' ';
    tail[t] = '\0';
    plen = put(prefix, sizeof prefix, plen, tail, t);
  }
  std::size_t tlen = std::strlen(text);
  if (size >= 2 && tlen + plen + 2 < size) {
    std::memcpy(buffer, prefix, plen);
    std::memcpy(buffer + plen, text, tlen);
    buffer[plen + tlen] = '\n';
    buffer[plen + tlen + 1] = '\0';
    return buffer;
  }
  char* line = new (std::nothrow) char[plen + kMaxHeapText + 2];
  if (line != nullptr) {
    std::memcpy(line, prefix, plen);
    std::size_t n = std::min(tlen, kMaxHeapText - 1);
    std::memcpy(line + plen, text, n);
    line[plen + n] = '\n';
    line[plen + n + 1] = '\0';
    return line;
  }
  // No memory: the line cut to what fits in the given buffer.
  if (size >= 2) {
    std::size_t p = std::min(plen, std::size_t(size) - 2);
    std::size_t n = std::min(tlen, std::size_t(size) - 2 - p);
    std::memcpy(buffer, prefix, p);
    std::memcpy(buffer + p, text, n);
    buffer[p + n] = '\n';
    buffer[p + n + 1] = '\0';
  } else if (size == 1) {
    buffer[0] = '\0';
  }
  return buffer;
}

// Steps shared by TQLogMsgEL and TQGetLogMsg: module name and id, the text,
// and the line in `buffer` (or a heap line).  Null when the database has no
// module name or memory runs out.
template <class TextFn>
char* build_line(ITQMsgDB* db, TQULONG msgId, TQLONG eventType, TQULONG flags, char* buffer, TQULONG size,
                 TQULONG* moduleId, TextFn text_fn) {
  const char* name = nullptr;
  if (db->GetModuleName(&name) != TQ_S_OK || name == nullptr) return nullptr;
  *moduleId = 0;
  (void)db->GetModuleId(moduleId);
  char* text = text_fn();
  if (text == nullptr) return nullptr;
  char* line = format_line(db, eventType, flags, name, TQMsgNumber(msgId), text, buffer, size);
  delete[] text;
  return line;
}

template <class TextFn>
void log_message(ITQEventLog* log, ITQMsgDB* db, TQULONG msgId, TQLONG eventType, TQULONG flags, TextFn text_fn) {
  if (logging_silenced() || db == nullptr) return;
  // A line no sink of the log would take is not built.
  if (log != nullptr && log->Takes(eventType) != TQ_S_OK) return;
  char buffer[kLineSize];
  TQULONG moduleId = 0;
  char* line = build_line(db, msgId, eventType, flags, buffer, kLineSize, &moduleId, text_fn);
  if (line == nullptr) return;
  if (log != nullptr) {
    (void)log->WriteLog(eventType, moduleId, line);
  } else {
    tq_util_print(line);
  }
  if (line != buffer) delete[] line;
}

template <class TextFn>
char* get_log_line(ITQMsgDB* db, TQULONG msgId, TQLONG eventType, TQULONG flags, TextFn text_fn) {
  if (db == nullptr) return nullptr;
  char* buffer = new (std::nothrow) char[kLineSize];
  if (buffer == nullptr) return nullptr;
  TQULONG moduleId = 0;
  char* line = build_line(db, msgId, eventType, flags, buffer, kLineSize, &moduleId, text_fn);
  if (line != buffer) delete[] buffer;
  return line;
}

}  // namespace

// ---------------------------------------------------------------------------
// Log text

bool TQLogTextNeedsEscape(const char* text, std::size_t length) {
  if (text == nullptr) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  // Printable ASCII, what most of a line is, is passed over eight bytes at
  // a time; the first word holding anything else (a control, DEL or a byte
  // from 0x80 up) is looked at byte by byte from its start.
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    const std::uint64_t del = w ^ (kOnes * 0x7F);
    if (((w | ((w - kOnes * 0x20) & ~w) | ((del - kOnes) & ~del)) & kHigh) != 0) break;
  }
  for (; i < length;) {
    const unsigned char c = p[i];
    if (c < 0x20 || c == 0x7F) return true;
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t n = TQUtf8SequenceLength(p + i, length - i, &cp);
    if (n == 0) {
      if (c <= 0x9F) return true;
      ++i;  // a byte of another charset
    } else {
      if (c1_or_separator(cp)) return true;
      i += n;
    }
  }
  return false;
}

void TQAppendLogText(const char* text, std::size_t length, std::string* out) {
  if (text == nullptr || out == nullptr) return;
  static const char kHex[] = "0123456789abcdef";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  out->reserve(out->size() + length + 8);
  for (std::size_t i = 0; i < length;) {
    const unsigned char c = p[i];
    if (c == '\r') {
      *out += "\\r";
    } else if (c == '\n') {
      *out += "\\n";
    } else if (c == '\t') {
      *out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      *out += "\\x";
      *out += kHex[c >> 4];
      *out += kHex[c & 0xF];
    } else if (c < 0x80) {
      *out += char(c);
    } else {
      std::uint32_t cp = 0;
      const std::size_t n = TQUtf8SequenceLength(p + i, length - i, &cp);
      if (n == 0) {
        if (c <= 0x9F) {
          *out += "\\x";
          *out += kHex[c >> 4];
          *out += kHex[c & 0xF];
        } else {
          *out += char(c);  // a byte of another charset
        }
      } else if (c1_or_separator(cp)) {
        *out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) *out += kHex[(cp >> shift) & 0xF];
        i += n;
        continue;
      } else {
        out->append(text + i, n);
        i += n;
        continue;
      }
    }
    ++i;
  }
}

// ---------------------------------------------------------------------------
// TQMsgArgs

void TQMsgArgs::Add(const char* text) {
  if (count_ >= TQ_MSG_MAXPARAMS) return;
  params_[count_] = tagFormattable{TQFORMATTABLE_TEXT, text, 0, 0.0};
  ++count_;
}
void TQMsgArgs::Add(double value) {
  if (count_ >= TQ_MSG_MAXPARAMS) return;
  params_[count_] = tagFormattable{TQFORMATTABLE_DOUBLE, nullptr, 0, value};
  ++count_;
}
void TQMsgArgs::Add(TQLONG number) {
  if (count_ >= TQ_MSG_MAXPARAMS) return;
  params_[count_] = tagFormattable{TQFORMATTABLE_LONG, nullptr, number, 0.0};
  ++count_;
}
void TQMsgArgs::Add(TQMsgDate date) {
  if (count_ >= TQ_MSG_MAXPARAMS) return;
  params_[count_] = tagFormattable{TQFORMATTABLE_DATE, nullptr, 0, date.value};
  ++count_;
}
void TQMsgArgs::Add(TQMsgHex hex) {
  if (count_ >= TQ_MSG_MAXPARAMS) return;
  std::snprintf(hex_[count_], sizeof hex_[count_], "%x", hex.value);
  params_[count_] = tagFormattable{TQFORMATTABLE_TEXT, hex_[count_], 0, 0.0};
  ++count_;
}
void TQMsgArgs::AddUnknown() {
  if (count_ >= TQ_MSG_MAXPARAMS) return;
  tq_util_print("Unknown type received in var arg");
  params_[count_] = tagFormattable{TQ_ARG_UNKNOWN, nullptr, 0, 0.0};
  ++count_;
}

// ---------------------------------------------------------------------------
// Database access

void TQLoadMsgDB(ITQContext* ctx, const char* dbName, ITQLocale* locale, ITQMsgDB** out) {
  if (ctx == nullptr) return;
  TQComPtr<ITQModuleNLS> nls;
  if (TQContextGet(ctx, "IID_ITQModuleNLS", nls.put()) != TQ_S_OK || !nls) return;
  (void)nls->LoadMsgDB(dbName, locale, out);
}

void TQUnloadMsgDB(ITQContext* ctx, const char* dbName, ITQLocale* locale) {
  if (ctx == nullptr) return;
  TQComPtr<ITQModuleNLS> nls;
  if (TQContextGet(ctx, "IID_ITQModuleNLS", nls.put()) != TQ_S_OK || !nls) return;
  (void)nls->UnloadMsgDBByDBName(dbName, locale);
}

void TQInitUtilMsgDB(ITQModuleNLS* nls) {
  if (nls == nullptr || pMsgDB.load() != nullptr) return;
  TQComPtr<ITQMsgDB> db;
  if (nls->LoadMsgDB("tqutil", nullptr, db.put()) == TQ_S_OK && db) {
    // The process-wide slot owns the reference it holds.
    ITQMsgDB* expected = nullptr;
    if (pMsgDB.compare_exchange_strong(expected, db.get())) {
      db.detach();
      g_utilDBGeneration.fetch_add(1, std::memory_order_acq_rel);
    }
  }
  (void)nls->UnloadMsgDBByDBName("tqutil", nullptr);
}

void TQUninitUtilMsgDB(void) {
  TQComPtr<ITQMsgDB> held(pMsgDB.exchange(nullptr));
  g_utilDBGeneration.fetch_add(1, std::memory_order_acq_rel);
}

ITQMsgDB* TQGetUtilMsgDB(void) { return pMsgDB.load(); }

// ---------------------------------------------------------------------------
// Switches

void TQLogMsgSwitch(char off) { g_LoggingDisabled.store(off, std::memory_order_relaxed); }

TQLONG TQLogMsgSwitchTL(char off) {
  if (!g_LogSwitchIndex.ok) return PR_FAILURE;
  std::uintptr_t v = off != 0 ? kThreadSilenced : 1;
  return PR_SetThreadPrivate(g_LogSwitchIndex.index, reinterpret_cast<void*>(v));
}

// ---------------------------------------------------------------------------
// Message texts

char* TQGetMsgStrVaArg(ITQMsgDB* db, TQULONG msgId, va_list args) {
  TQMsgArgs a;
  va_list ap;
  va_copy(ap, args);
  read_args(ap, a);
  va_end(ap);
  return message_text(db, msgId, a);
}

char* TQGetMsgStr(ITQMsgDB* db, TQULONG msgId, ...) {
  va_list ap;
  va_start(ap, msgId);
  char* r = TQGetMsgStrVaArg(db, msgId, ap);
  va_end(ap);
  return r;
}

char* TQGetMsgStrArgs(ITQMsgDB* db, TQULONG msgId, TQMsgArgs& args) { return message_text(db, msgId, args); }

void TQReleaseMsgString(char* text) { delete[] text; }

// ---------------------------------------------------------------------------
// Log lines

char* TQFormatMsg(ITQMsgDB* db, TQLONG eventType, TQULONG flags, const char* moduleName, TQULONG msgNumber,
                  const char* text, char* buffer, TQULONG size, va_list) {
  return format_line(db, eventType, flags, moduleName, msgNumber, text, buffer, size);
}

void TQLogMsgELVaArg(ITQEventLog* log, ITQMsgDB* db, TQULONG msgId, TQLONG eventType, TQULONG flags,
                     va_list args) {
  log_message(log, db, msgId, eventType, flags, [&] { return log_text_va(db, msgId, args); });
}

void TQLogMsgEL(ITQEventLog* log, ITQMsgDB* db, TQULONG msgId, TQLONG eventType, TQULONG flags, ...) {
  va_list ap;
  va_start(ap, flags);
  TQLogMsgELVaArg(log, db, msgId, eventType, flags, ap);
  va_end(ap);
}

void TQLogMsgELArgs(ITQEventLog* log, ITQMsgDB* db, TQULONG msgId, TQLONG eventType, TQULONG flags,
                    TQMsgArgs& args) {
  log_message(log, db, msgId, eventType, flags, [&] { return log_message_text(db, msgId, args); });
}

void TQLogMsgCtx(ITQContext* ctx, ITQLocale* locale, TQULONG msgId, TQLONG eventType, TQULONG flags, ...) {
  if (logging_silenced() || ctx == nullptr) return;
  TQComPtr<ITQModuleNLS> nls;
  TQComPtr<ITQEventLog> log;
  if (TQContextGet(ctx, "IID_ITQModuleNLS", nls.put()) != TQ_S_OK) nls.reset();
  if (TQContextGet(ctx, "IID_ITQEventLog", log.put()) != TQ_S_OK) log.reset();
  TQComPtr<ITQMsgDB> db;
  if (nls && nls->LookupMsgDB(TQMsgFacility(msgId), locale, db.put()) != TQ_S_OK) db.reset();
  if (db) {
    va_list ap;
    va_start(ap, flags);
    TQLogMsgELVaArg(log.get(), db.get(), msgId, eventType, flags, ap);
    va_end(ap);
  }
}

char* TQGetLogMsgVaArg(ITQMsgDB* db, TQULONG msgId, TQLONG eventType, TQULONG flags, va_list args) {
  return get_log_line(db, msgId, eventType, flags, [&] { return log_text_va(db, msgId, args); });
}

char* TQGetLogMsg(ITQMsgDB* db, TQULONG msgId, TQLONG eventType, TQULONG flags, ...) {
  va_list ap;
  va_start(ap, flags);
  char* r = TQGetLogMsgVaArg(db, msgId, eventType, flags, ap);
  va_end(ap);
  return r;
}

char* TQGetLogMsgArgs(ITQMsgDB* db, TQULONG msgId, TQLONG eventType, TQULONG flags, TQMsgArgs& args) {
  return get_log_line(db, msgId, eventType, flags, [&] { return log_message_text(db, msgId, args); });
}

// ---------------------------------------------------------------------------
// Facility messages

TQSTATUS TQFacilityOS::GetMessage(char* buffer, TQULONG size) {
  int err = errno;
  if (err == 0) return TQ_E_FAIL;
  if (buffer == nullptr || size == 0) return TQ_E_INVALIDARG;
  char tmp[256];
  const char* text = strerror_r(err, tmp, sizeof tmp);
  std::size_t n = std::min<std::size_t>(std::strlen(text), size - 1);
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  return TQ_S_OK;
}

TQSTATUS TQFacilityOS::GetDesc(const char** description) { return TQSetOut(description, "OS", TQ_E_FAIL); }

namespace {
TQFacilityOS OSFACILITY;
}  // namespace
TQFacility* pOSFACILITY = &OSFACILITY;

TQSTATUS TQLogFacilityMsg(ITQEventLog* log, ITQMsgDB* db, TQFacility* facility, TQLONG eventType, TQULONG flags,
                          const char* operation) {
  if (logging_silenced()) return TQ_S_OK;
  if (facility == nullptr) return TQ_E_INVALIDARG;
  const char* name = nullptr;
  TQULONG moduleId = 0;
  if (db != nullptr) {
    if (db->GetModuleName(&name) != TQ_S_OK) name = nullptr;
    (void)db->GetModuleId(&moduleId);
  }
  char message[kLineSize];
  message[0] = '\0';
  TQSTATUS st = facility->GetMessage(message, kLineSize);
  if (st != TQ_S_OK) return st;
  message[kLineSize - 1] = '\0';
  const char* desc = nullptr;
  st = facility->GetDesc(&desc);
  if (st != TQ_S_OK) return st;
  if (desc == nullptr) desc = "";
  if (name == nullptr) name = "";
  // The operation is the caller's text: its control bytes are escaped as
  // every argument of a log line is.
  std::string escaped_operation;
  if (operation != nullptr && has_control(operation)) {
    st = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&] {
      escaped_operation = escape_controls(operation);
      return TQ_S_OK;
    });
    if (st != TQ_S_OK) return st;
    operation = escaped_operation.c_str();
  }
  // The decoration is built first, so that the line is sized by its real
  // length; the description and the separators get their own room too.
  char decoration[1024];
  decoration[0] = '\0';
  if (flags & 1u) {
    TQComPtr<ITQModuleNLS> nls;
    if (db != nullptr && db->GetNLSModule(nls.put()) != TQ_S_OK) nls.reset();
    (void)DecorateMessage(flags << 24, nls.get(), decoration, eventType, nullptr, nullptr, sizeof decoration);
  }
  std::size_t need = std::strlen(decoration) + std::strlen(message) + std::strlen(name) + std::strlen(desc) +
                     (operation != nullptr ? std::strlen(operation) : 0) + 100 + 1;
  char local[kLineSize];
  char* line = local;
  if (need > kLineSize) {
    line = new (std::nothrow) char[need];
    if (line == nullptr) return TQ_E_OUTOFMEMORY;
  }
  TQULONG size = need > kLineSize ? TQULONG(need) : kLineSize;
  line[0] = '\0';
  if (flags & 1u) {
    append(line, size, decoration);
    append(line, size, name);
    if (*name != '\0') append(line, size, "-");
    append(line, size, desc);
    append(line, size, ": ");
  }
  if (operation != nullptr) {
    append(line, size, "(");
    append(line, size, operation);
    append(line, size, ") ");
  }
  append(line, size, message);
  append(line, size, "\n");
  if (log != nullptr) {
    (void)log->WriteLog(eventType, moduleId, line);
  } else {
    tq_util_print(line);
  }
  if (line != local) delete[] line;
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------
// Decoration

char* MapTQEVENTTYPEtoString(TQLONG eventType) {
  TQULONG id;
  const char* fallback;
  if (eventType & TQEVENT_ERROR) {
    id = 0x80080004u;
    fallback = "error";
  } else if (eventType & TQEVENT_WARNING) {
    id = 0x80080003u;
    fallback = "warning";
  } else {
    id = 0x80080002u;
    fallback = "info";
  }
  char* word = TQGetMsgStr(pMsgDB.load(), id, TQ_ARG_END);
  if (word != nullptr && *word != '\0') return word;
  delete[] word;
  return new_text(fallback);
}

TQSTATUS DecorateMessage(TQULONG flags, ITQModuleNLS*, char* out, TQLONG eventType, const char* text, ITQLocale*,
                         TQULONG size) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  if (size == 0) return TQ_E_BUFTOOSMALL;
  if (text == nullptr) text = "";
  out[0] = '\0';
  if (flags == 0) return append(out, size, text) ? TQ_S_OK : TQ_E_BUFTOOSMALL;
  DecorCache& c = decor();
  if (!c.refreshed || TQGetElapsedMS(c.last_ns) >= 100) refresh_prefix(c);
  bool fits = c.length < size;
  std::size_t n = std::min<std::size_t>(c.length, size - 1);
  std::memcpy(out, c.prefix, n);
  out[n] = '\0';
  fits = append(out, size, type_word(eventType)) && fits;
  fits = append(out, size, ": ") && fits;
  fits = append(out, size, text) && fits;
  return fits ? TQ_S_OK : TQ_E_BUFTOOSMALL;
}

TQULONG DecorateMessage(TQULONG flags, ITQContext* ctx, char* out, TQLONG eventType, const char* text,
                        ITQLocale* locale, TQULONG size) {
  if (out == nullptr || size == 0) return TQ_E_BUFTOOSMALL;
  const char* problem = nullptr;
  TQComPtr<ITQModuleNLS> nls;
  if (ctx == nullptr) {
    problem = "invalid context arg (null) to DecorateMessage\n";
  } else if (TQContextGet(ctx, "IID_ITQModuleNLS", nls.put()) != TQ_S_OK || !nls) {
    problem = "Could not get NLSModule object from context, unable to format the string\n";
  }
  if (problem != nullptr) {
    tq_util_print(problem);
    out[0] = '\0';
    return append(out, size, text != nullptr ? text : "") ? 0 : TQ_E_BUFTOOSMALL;
  }
  TQSTATUS st = DecorateMessage(flags, nls.get(), out, eventType, text, locale, size);
  return st == TQ_S_OK ? flags : st;
}

int SetLogDateFormat(int format) { return g_dateFormat.exchange(format); }
