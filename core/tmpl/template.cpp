// Templates: loading, the tq markup parser and the tag list.
#include "template.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <strings.h>

#include "core/nls/nlsfuncs.h"
#include "tqeventlog.h"
#include "tqmodlib.h"
#include "tqmsg.h"
#include "tqnls.h"

namespace {

// Serves both as a scan limit that leaves the terminating NUL as the only stop and as the answer
// of GetTagPosBeg and GetTagPosEnd for an index out of range.
constexpr TQULONG kAll = 0xFFFFFFFFu;
constexpr TQULONG kFirstTagCapacity = 32;
// Conversion output per input byte, for any charset pair: one byte may
// become four (a UCS-4 target), and a single-byte character three UTF-8
// bytes.
constexpr TQULONGLONG kConvertFactor = 4;
// The largest file whose text and conversion buffer fit 32-bit sizes.
constexpr TQULONGLONG kMaxFileSize = (0xFFFFFFFFull / kConvertFactor) - 64;

}  // namespace

namespace tqtmpl {

// Stops at the limit or at the NUL, whichever comes first, so looking for '\0' itself gives null.
const char* ScanForChar(const char* text, char ch, TQULONG limit) {
  if (text == nullptr) return nullptr;
  for (TQULONG i = 0; i < limit && text[i] != '\0'; ++i) {
    if (text[i] == ch) return text + i;
  }
  return nullptr;
}

const char* ScanForChars(const char* text, const char* set, TQULONG limit) {
  if (text == nullptr || set == nullptr) return nullptr;
  // The NUL test must come before strchr, which would count the terminator of set as a match.
  for (TQULONG i = 0; i < limit && text[i] != '\0'; ++i) {
    if (std::strchr(set, text[i]) != nullptr) return text + i;
  }
  return nullptr;
}

// Finds an opener followed by an optional slash and the prefix in any letter case, and returns the
// opener, not the prefix. With the prefix "tq", the first '<' of "a < b </TQ>" is passed over and
// the second is returned. The text must end in a NUL, since no length is given.
const char* ScanForTag(const char* text, const char* prefix, std::size_t prefixLength) {
  if (text == nullptr) return nullptr;
  for (const char* p = ScanForChars(text, "<%*", kAll); p != nullptr; p = ScanForChars(p + 1, "<%*", kAll)) {
    const char* word = p[1] == '/' ? p + 2 : p + 1;
    if (strncasecmp(word, prefix, prefixLength) == 0) return p;
  }
  return nullptr;
}

// Works in place and can only shorten: "a\r\nb" with length 4 becomes "a\nb" with length 3, while
// a '\r' without '\n' after it is kept. When nothing is dropped the terminator lands at
// text[*length], so the buffer needs one byte more than the length.
void Reduce(char* text, TQULONG* length) {
  if (text == nullptr || length == nullptr) return;
  TQULONG in = 0;
  TQULONG out = 0;
  const TQULONG n = *length;
  while (in < n && text[in] != '\0') {
    if (text[in] == '\r' && in + 1 < n && text[in + 1] == '\n') {
      ++in;
      continue;
    }
    text[out++] = text[in++];
  }
  text[out] = '\0';
  *length = out;
}

}  // namespace tqtmpl

namespace {

// A fixed set, unlike isspace, whose answer depends on the locale and which must not be given a
// negative char.
bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A text pointer and a count that move together, never past the limit.
struct Scanner {
  const char* p;
  TQULONG count;
  TQULONG limit;

  // The count is tested first, so the character at the limit is not read.
  bool More() const { return count < limit && *p != '\0'; }
  void Step() {
    ++p;
    ++count;
  }
  bool SkipWhiteSpace() {
    while (More() && IsWhite(*p)) Step();
    return More();
  }
  bool SkipWhiteSpaceNOT() {
    while (More() && !IsWhite(*p)) Step();
    return More();
  }
  bool SkipAttrKey() {
    while (More() && *p != '=' && !IsWhite(*p)) Step();
    return More();
  }
  bool SkipAttrVal() {
    while (More() && *p != '"') Step();
    return More();
  }
};

// A prefix test in any letter case, not equality: "idx" passes for "id". The length test keeps the
// comparison inside the key, which is not terminated but runs on into the rest of the tag.
bool KeyIs(const char* key, TQULONG keyLength, const char* keyword) {
  std::size_t n = std::strlen(keyword);
  return keyLength >= n && strncasecmp(key, keyword, n) == 0;
}

// A new NUL-terminated copy of n bytes, or null without memory.
char* CopyN(const char* text, std::size_t n) {
  char* copy = new (std::nothrow) char[n + 1];
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

// Replaces *field with a copy of the value; false without memory.
bool SetText(char*& field, const char* value, TQULONG length) {
  // The copy is made before the old text is freed, so a failure leaves the field as it was. An
  // attribute given twice ends with its later value.
  char* copy = CopyN(value, length);
  if (copy == nullptr) return false;
  delete[] field;
  field = copy;
  return true;
}

// Reads a decimal number from the start of the value: leading white space
// and a sign allowed, up to the first other character; negatives give 0 and
// values past 32 bits all ones.
TQULONG ReadNumber(const char* value, TQULONG length) {
  TQULONG i = 0;
  while (i < length && IsWhite(value[i])) ++i;
  bool negative = false;
  if (i < length && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  TQULONGLONG n = 0;
  while (i < length && value[i] >= '0' && value[i] <= '9') {
    // Adding stops once n has passed 32 bits, though the remaining digits are still skipped. The
    // largest n is therefore 4294967295 * 10 + 9, which fits 64 bits, and "4294967296" comes out
    // as all ones.
    if (n <= 0xFFFFFFFFull) n = n * 10 + static_cast<TQULONG>(value[i] - '0');
    ++i;
  }
  if (negative) return 0;
  return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<TQULONG>(n);
}

// Copies at most size characters of text; no terminator when it fills them.
TQSTATUS CopyOut(const char* text, char* buffer, TQULONG size) {
  // A missing buffer is the caller's error, while TQ_E_FAIL says that the tag has no such text.
  // When the text is shorter than size, strncpy fills the rest with zeros.
  if (buffer == nullptr) return TQ_E_INVALIDARG;
  if (text == nullptr) return TQ_E_FAIL;
  std::strncpy(buffer, text, size);
  return TQ_S_OK;
}

}  // namespace

// ---- Tags -------------------------------------------------------------------

TQTemplateTag::~TQTemplateTag() {
  delete[] typeText;
  delete[] id;
  delete[] value;
  delete[] defaultText;
  delete[] attributes;
}

TQSTATUS TQTemplateTag::GetTagPositionStart(TQULONG* position) {
  return TQSetOut(position, start, TQ_E_INVALIDARG);
}

TQSTATUS TQTemplateTag::GetTagPositionEnd(TQULONG* position) { return TQSetOut(position, end, TQ_E_INVALIDARG); }

TQSTATUS TQTemplateTag::IsEndTag(char* out) { return TQSetOut(out, static_cast<char>(endTag), TQ_E_INVALIDARG); }

TQSTATUS TQTemplateTag::GetTagType(char* buffer, TQULONG size) { return CopyOut(typeText, buffer, size); }
TQSTATUS TQTemplateTag::GetTagID(char* buffer, TQULONG size) { return CopyOut(id, buffer, size); }
TQSTATUS TQTemplateTag::GetTagAttributes(char* buffer, TQULONG size) { return CopyOut(attributes, buffer, size); }

// The text fields are assigned the tag's own pointers with no copy made here, and the tag's
// destructor frees what they point to.
TQSTATUS TQTemplateTag::GetTagFields(TQTemplateTagFields* out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  out->start = start;
  out->end = end;
  out->endTag = static_cast<char>(endTag);
  out->type = type;
  out->typeText = typeText;
  out->id = id;
  out->value = value;
  out->defaultText = defaultText;
  out->attributes = attributes;
  out->min = min;
  out->max = max;
  out->visible = static_cast<char>(visible);
  return TQ_S_OK;
}

// Expects text at the opener and a length that leaves out the closer. For <tq type="cell" id=a>
// the word "<tq" is skipped, then ParseAttr gets type with cell and id with a, the quotes already
// removed. Neither key nor value is terminated, so their lengths must go along with them.
TQSTATUS TQTemplateTag::ParseTag(const char* text, TQULONG length, TQULONG flags) {
  Scanner s{text, 0, length};
  // The first word is the opener and prefix, with anything glued to them.
  s.SkipWhiteSpaceNOT();
  // Each round moves forward: the scanner stands on a character that is not white, which
  // SkipAttrKey consumes unless it is '=', and that one is stepped over below. This is what ends
  // the loop on malformed tags.
  while (s.SkipWhiteSpace()) {
    const char* key = s.p;
    TQULONG keyStart = s.count;
    s.SkipAttrKey();
    TQULONG keyLength = s.count - keyStart;
    if (!s.More() || *s.p != '=') continue;  // a key without "=": ignored
    s.Step();
    const char* val = s.p;
    TQULONG valLength = 0;
    if (s.More() && *s.p == '"') {
      s.Step();
      val = s.p;
      TQULONG valStart = s.count;
      // Without a closing quote the value runs to the end of the tag.
      s.SkipAttrVal();
      valLength = s.count - valStart;
      s.SkipWhiteSpaceNOT();  // the closing quote and anything glued to it
    } else {
      TQULONG valStart = s.count;
      s.SkipWhiteSpaceNOT();
      valLength = s.count - valStart;
    }
    // An empty value, as in id="" or a bare id=, leaves the field untouched instead of setting an
    // empty text.
    if (valLength == 0) continue;
    TQSTATUS st = ParseAttr(key, keyLength, val, valLength, flags);
    if (st != TQ_S_OK) return st;
  }
  return TQ_S_OK;
}

TQSTATUS TQTemplateTag::ParseAttr(const char* key, TQULONG keyLength, const char* val, TQULONG valLength,
                                  TQULONG flags) {
  if (key == nullptr || val == nullptr || valLength == 0) return TQ_S_OK;
  // Handled first and left with its own return, so the type does not appear in the attributes
  // text. An unknown word is still stored in typeText but leaves the type code unchanged.
  if (KeyIs(key, keyLength, "type")) {
    if (!SetText(typeText, val, valLength)) return TQ_E_OUTOFMEMORY;
    static const struct {
      const char* word;
      TQULONG code;
    } kTypes[] = {{"tile", TQTAG_TILE},
                  {"cell", TQTAG_CELL},
                  {"replace", TQTAG_REPLACE},
                  {"include", TQTAG_INCLUDE},
                  {"block", TQTAG_BLOCK}};
    for (const auto& t : kTypes) {
      if (KeyIs(val, valLength, t.word)) {
        type = t.code;
        break;
      }
    }
    return TQ_S_OK;
  }
  // Attributes are collected only while the type code is TQTAG_NONE, so the order inside the tag
  // matters: in <tq a=1 type=cell b=2> a is collected and b is not. The fields below are set in
  // either case.
  if ((flags & TQTMPL_NOATTRIBUTES) == 0 && type == TQTAG_NONE) {
    TQSTATUS st = AppendAttribute(key, keyLength, val, valLength);
    if (st != TQ_S_OK) return st;
  }
  bool ok = true;
  if (KeyIs(key, keyLength, "id")) {
    ok = SetText(id, val, valLength);
  } else if (KeyIs(key, keyLength, "value")) {
    ok = SetText(value, val, valLength);
  } else if (KeyIs(key, keyLength, "min")) {
    min = ReadNumber(val, valLength);
  } else if (KeyIs(key, keyLength, "max")) {
    max = ReadNumber(val, valLength);
  } else if (KeyIs(key, keyLength, "visible")) {
    // Only these two words change the flag; other values leave it as it is.
    if (KeyIs(val, valLength, "false") || KeyIs(val, valLength, "no")) visible = 0;
  } else if (KeyIs(key, keyLength, "default")) {
    ok = SetText(defaultText, val, valLength);
  }
  return ok ? TQ_S_OK : TQ_E_OUTOFMEMORY;
}

// Builds one text of the form a="1";b="2", with the values quoted even where the tag had none.
TQSTATUS TQTemplateTag::AppendAttribute(const char* key, TQULONG keyLength, const char* val, TQULONG valLength) {
  std::size_t used = attributes != nullptr ? std::strlen(attributes) : 0;
  // The 16 spare bytes cover the separator, the equals sign, two quotes and the terminator, five
  // in all.
  std::size_t need = used + keyLength + valLength + 16;
  if (need > attributesCapacity) {
    // Doubling keeps repeated appends cheap. A first id="a" needs 0 + 2 + 1 + 16 = 19 bytes, and
    // as twice that is below 64, 64 are allocated.
    std::size_t capacity = need * 2 > 64 ? need * 2 : 64;
    // attributesCapacity is stored in 32 bits, so a larger size must be refused before the cast
    // below.
    if (capacity > 0xFFFFFFFFu) return TQ_E_OUTOFMEMORY;
    char* grown = new (std::nothrow) char[capacity];
    if (grown == nullptr) return TQ_E_OUTOFMEMORY;
    if (used != 0) std::memcpy(grown, attributes, used);
    grown[used] = '\0';
    delete[] attributes;
    attributes = grown;
    attributesCapacity = static_cast<TQULONG>(capacity);
  }
  char* out = attributes + used;
  if (used != 0) *out++ = ';';
  std::memcpy(out, key, keyLength);
  out += keyLength;
  *out++ = '=';
  *out++ = '"';
  std::memcpy(out, val, valLength);
  out += valLength;
  *out++ = '"';
  *out = '\0';
  return TQ_S_OK;
}

// ---- Templates --------------------------------------------------------------

TQTemplate::TQTemplate(TQTemplateOwner* module) : module_(module) {
  TQModuleLockInc();
  // The module counts the templates it made apart from its references: its
  // last release empties the cache, and it goes with its last template.
  if (module_ != nullptr) module_->OwnerAddRef();
}

// The module lock is given up last, so that it still covers OwnerRelease, which may let the module
// go.
TQTemplate::~TQTemplate() {
  DropContent();
  delete[] fileName_;
  if (module_ != nullptr) module_->OwnerRelease();
  TQModuleLockDec();
}

// Frees the tag array, and with it the references it holds, together with the source. Pointers and
// counts are reset because this runs again on the next Parse and in the destructor. The file name
// and stamp are not touched.
void TQTemplate::DropContent() {
  delete[] tags_;
  tags_ = nullptr;
  tagCount_ = 0;
  tagCapacity_ = 0;
  delete[] source_;
  source_ = nullptr;
  sourceLength_ = 0;
}

template <class... A>
void TQTemplate::Log(TQULONG msgId, const A&... args) {
  if (module_ == nullptr) return;
  TQComPtr<ITQEventLog> log(module_->OwnerEventLog());
  TQLogMsg(log.get(), module_->OwnerMsgDB(), msgId, TQEVENT_INFO, 1, args...);
}

void TQTemplate::NestingRefused(TQULONG limit, bool byStack) {
  // The exchange lets just one caller through even when several threads are refused at once.
  // Relaxed order is enough, since the flag guards no other data.
  if (nestingLogged_.exchange(true, std::memory_order_relaxed)) return;
  Log(byStack ? TQ_MSG_TMPL_STACKDEEP : TQ_MSG_TMPL_TOODEEP,
      fileName_ != nullptr ? static_cast<const char*>(fileName_) : "memory template", TQLONG(limit));
}

void TQTemplate::RecursionRefused(const char* name) {
  if (recursionLogged_.exchange(true, std::memory_order_relaxed)) return;
  Log(TQ_MSG_TMPL_RECURSIVE, fileName_ != nullptr ? static_cast<const char*>(fileName_) : "memory template",
      name != nullptr ? name : "");
}

void TQTemplate::IncludesRefused(TQULONG limit) {
  if (includesLogged_.exchange(true, std::memory_order_relaxed)) return;
  Log(TQ_MSG_TMPL_TOOMANYINCLUDES, fileName_ != nullptr ? static_cast<const char*>(fileName_) : "memory template",
      TQLONG(limit));
}

// A template without a file name equals only itself.
bool TQTemplate::SameAs(const TQTemplate* other) const {
  if (other == this) return true;
  if (other == nullptr || fileName_ == nullptr || other->fileName_ == nullptr) return false;
  // The same file reached by another name, or loaded again since it changed.
  return stamp_.inode != 0 && stamp_.inode == other->stamp_.inode && stamp_.device == other->stamp_.device;
}

void TQTemplate::LogOS() {
  if (module_ == nullptr) return;
  TQComPtr<ITQEventLog> log(module_->OwnerEventLog());
  TQLogFacilityMsg(log.get(), module_->OwnerMsgDB(), pOSFACILITY, TQEVENT_INFO, 1, nullptr);
}

TQSTATUS TQTemplate::Load(const char* fileName, const char* charset, ITQNLSEnvironment* environment) {
  if (fileName == nullptr || *fileName == '\0') return TQ_E_FAIL;
  // The name must leave room for its terminator, because LoadOpened copies it into fileCharset_
  // with strcpy.
  if (charset != nullptr && std::strlen(charset) >= TQTMPL_CHARSET_SIZE) return TQ_E_INVALIDARG;

  errno = 0;  // an empty file leaves no system error to report
  TQFileStamp stamp{};
  // The stamp is taken before the file is opened and read. If the file changes in between, the
  // stamp describes the older state, so IsValid reports a difference rather than accepting the
  // text as current.
  if (!TQGetFileInfoEx(fileName, &stamp) || stamp.size == 0 || stamp.mtimeSec == 0) {
    LogOS();
    Log(TQ_MSG_TMPL_NOFILEINFO, fileName);
    return TQ_E_NOTUSABLE;
  }
  int fd = open(fileName, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Log(TQ_MSG_TMPL_NOOPEN);
    return TQ_E_NOTUSABLE;
  }
  TQSTATUS st = LoadOpened(fd, fileName, stamp, charset, environment);
  close(fd);
  return st;
}

// Leaves the descriptor open for the caller to close. The checks of Load are repeated so that they
// also hold for a descriptor and stamp that did not come through it.
TQSTATUS TQTemplate::LoadOpened(int fd, const char* fileName, const TQFileStamp& stamp, const char* charset,
                                ITQNLSEnvironment* environment) {
  if (fd < 0 || fileName == nullptr || *fileName == '\0') return TQ_E_FAIL;
  if (charset != nullptr && std::strlen(charset) >= TQTMPL_CHARSET_SIZE) return TQ_E_INVALIDARG;
  if (stamp.size == 0 || stamp.mtimeSec == 0) {
    Log(TQ_MSG_TMPL_NOFILEINFO, fileName);
    return TQ_E_NOTUSABLE;
  }
  stamp_ = stamp;
  // The limit is 1073741823 - 64 = 1073741759 bytes. The conversion buffer for such a file takes
  // (1073741759 + 16) * 4 + 4 = 4294967104 bytes, which still fits 32 bits.
  if (stamp.size > kMaxFileSize) {
    Log(TQ_MSG_TMPL_NOMEMORY);
    return TQ_E_OUTOFMEMORY;
  }
  const TQULONG size = static_cast<TQULONG>(stamp.size);

  char* text = new (std::nothrow) char[size + 16];
  if (text == nullptr) {
    Log(TQ_MSG_TMPL_NOMEMORY);
    return TQ_E_OUTOFMEMORY;
  }
  TQULONG length = 0;
  bool readFailed = false;
  // A read may return less than was asked for, so it is repeated until size bytes are in; an
  // interrupted call is tried again. A file that has shrunk since its stamp just gives a shorter
  // length, which is not an error.
  while (length < size) {
    ssize_t n = read(fd, text + length, size - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readFailed = true;
    if (n <= 0) break;
    length += static_cast<TQULONG>(n);
  }
  text[length] = '\0';

  if (!readFailed && length != 0 && charset != nullptr && *charset != '\0' && environment != nullptr) {
    // Zeroed so that strcmp finds a terminated text even if the call writes nothing.
    char operating[TQTMPL_CHARSET_SIZE] = {};
    environment->GetOperatingCharset(operating, sizeof operating);
    if (std::strcmp(operating, charset) != 0) {
      bool converted = false;
      TQComPtr<ITQContext> ctx;
      if (environment->GetContext(ctx.put()) == TQ_S_OK && ctx) {
        // Sized for the largest growth of any charset pair, with room for the
        // converter's three terminating zero bytes.
        const TQULONG capacity = static_cast<TQULONG>((static_cast<TQULONGLONG>(size) + 16) * kConvertFactor);
        // For a file of 100 bytes the capacity is (100 + 16) * 4 = 464 and 468 bytes are
        // allocated. The last four lie beyond the capacity the converter is told, so the zeros put
        // there end the text for strlen even when the output fills the buffer.
        char* out = new (std::nothrow) char[capacity + 4];
        if (out != nullptr) {
          std::memset(out + capacity, 0, 4);
          TQSTATUS st = TQConvertByteBuffer(ctx.get(), reinterpret_cast<const unsigned char*>(text), length,
                                            charset, reinterpret_cast<unsigned char*>(out), capacity, operating);
          if (st == TQ_S_OK) {
            delete[] text;
            text = out;
            length = static_cast<TQULONG>(std::strlen(text));
            std::strcpy(fileCharset_, charset);
            converted = true;
          } else {
            delete[] out;
          }
        }
      }
      ctx.reset();
      // A conversion that could not be done does not fail the load: the text is parsed in the
      // bytes read from the file.
      if (!converted) Log(TQ_MSG_TMPL_CONVERT, fileName, charset, static_cast<const char*>(operating));
    }
  }

  // Tested after the conversion, so a text that became empty there is refused too.
  if (readFailed || length == 0) {
    delete[] text;
    Log(TQ_MSG_TMPL_NOTEXT, fileName);
    return TQ_E_NOTUSABLE;
  }
  // Copied before Parse so that nothing can fail once the new content is in place. It also allows
  // fileName to be the template's own fileName_, which is freed only at the end.
  char* name = new (std::nothrow) char[std::strlen(fileName) + 1];
  if (name == nullptr) {
    delete[] text;
    Log(TQ_MSG_TMPL_NOMEMORY);
    return TQ_E_OUTOFMEMORY;
  }
  std::strcpy(name, fileName);
  TQSTATUS st = Parse(0, text, length);
  // Parse has already freed the text at this point, so only the name is left to release.
  if (st != TQ_S_OK) {
    delete[] name;
    return st;
  }
  delete[] fileName_;
  fileName_ = name;
  return TQ_S_OK;
}

// Takes ownership of text, even when it refuses the load. The buffer must come from new char[] and
// hold at least length + 1 bytes, since Parse writes a terminator at text[length].
TQSTATUS TQTemplate::LoadFromBuffer(TQULONG flags, char* text, TQULONG length) {
  if (text == nullptr || length == 0) {
    delete[] text;
    Log(TQ_MSG_TMPL_NOTEXT, "memory template");
    return TQ_E_NOTUSABLE;
  }
  return Parse(flags, text, length);
}

// Takes over text in every case.  A template loaded again drops its earlier
// source and tags.
TQSTATUS TQTemplate::Parse(TQULONG flags, char* text, TQULONG length) {
  DropContent();
  // Must come before Reduce and the scans, which run with no limit but the NUL.
  text[length] = '\0';
  tqtmpl::Reduce(text, &length);

  const std::size_t plen = std::strlen(prefix_);
  TQSTATUS st = TQ_S_OK;
  const char* p = tqtmpl::ScanForTag(text, prefix_, plen);
  while (p != nullptr) {
    const bool isEnd = p[1] == '/';
    // Points just past the prefix: for "</tq>" at offset 10 that is 10 + 1 + 1 + 2 = 14. It is
    // rebuilt from text because p is const and the escape case writes through it.
    char* after = text + (p - text) + 1 + (isEnd ? 1 : 0) + plen;
    // '<' is closed by '>', while '%' and '*' close themselves.
    const char closerChar = *p == '<' ? '>' : *p;
    const char* closer = tqtmpl::ScanForChar(after, closerChar, kAll);
    // With this flag a closer counts only when the prefix stands right before it, so a value may
    // contain the closing character: in <tq id="a>b" tq> the first '>' is passed over. The
    // distance test keeps the opening prefix from serving as the closing one, as it would in <tq>.
    if ((flags & TQTMPL_CLOSINGPREFIX) != 0) {
      while (closer != nullptr &&
             (static_cast<std::size_t>(closer - after) < plen || strncasecmp(closer - plen, prefix_, plen) != 0)) {
        closer = tqtmpl::ScanForChar(closer + 1, closerChar, kAll);
      }
    }
    // An opener that is never closed ends the scan without an error; the tags found so far are
    // kept and the rest stays plain text.
    if (closer == nullptr) break;
    const TQULONG closerPos = static_cast<TQULONG>(closer - text);

    // The short cell form yields two tags, a cell and its end tag, with the body between them. For
    // "<tq!a!x>" at offset 0 the cell covers 0 to 6 with the id "a", the end tag covers 7 to 8,
    // and the body "x" lies at 6.
    if (!isEnd && *after == '!') {
      const char* name = after + 1;
      // The limit cannot wrap: *after is '!', which is no closer, so the closer lies at name or
      // later.
      const char* bang = tqtmpl::ScanForChar(name, '!', static_cast<TQULONG>(closer - name));
      if (bang == nullptr || bang == name) break;
      TQComPtr<TQTemplateTag> cell(new (std::nothrow) TQTemplateTag());
      if (!cell) {
        st = TQ_E_OUTOFMEMORY;
        break;
      }
      cell->start = static_cast<TQULONG>(p - text);
      cell->end = static_cast<TQULONG>(bang - text) + 1;
      cell->type = TQTAG_CELL;
      if (!SetText(cell->id, name, static_cast<TQULONG>(bang - name))) {
        st = TQ_E_OUTOFMEMORY;
        break;
      }
      if ((st = AddTag(std::move(cell))) != TQ_S_OK) break;
      TQComPtr<TQTemplateTag> close(new (std::nothrow) TQTemplateTag());
      if (!close) {
        st = TQ_E_OUTOFMEMORY;
        break;
      }
      close->start = closerPos;
      close->end = closerPos + 1;
      close->endTag = 1;
      if ((st = AddTag(std::move(close))) != TQ_S_OK) break;
    } else if (*after == 'x' || *after == 'X') {
      *after = ' ';  // an escaped tag stays plain text for a later pass
    } else {
      TQComPtr<TQTemplateTag> tag(new (std::nothrow) TQTemplateTag());
      if (!tag) {
        st = TQ_E_OUTOFMEMORY;
        break;
      }
      tag->start = static_cast<TQULONG>(p - text);
      tag->end = closerPos + 1;
      tag->endTag = isEnd ? 1 : 0;
      // The length stops short of the closer. A closing prefix set off by white space reads as a
      // key without "=" and is thus ignored.
      st = tag->ParseTag(p, static_cast<TQULONG>(closer - p), flags);
      if (st != TQ_S_OK) break;
      if ((st = AddTag(std::move(tag))) != TQ_S_OK) break;
    }
    // Going on behind the closer keeps the tags in ascending order without overlap. It also means
    // that the body of a short cell is not searched for tags.
    p = tqtmpl::ScanForTag(closer + 1, prefix_, plen);
  }

  if (st != TQ_S_OK) {
    // Out of memory: a template with only part of its tags would generate
    // wrong output, so the load fails as a whole.
    DropContent();
    delete[] text;
    return st;
  }
  source_ = text;
  // This is the length after Reduce, and the tag positions are offsets into that reduced text, not
  // into the file.
  sourceLength_ = length;
  return TQ_S_OK;
}

TQSTATUS TQTemplate::AddTag(TQComPtr<TQTemplateTag> tag) {
  if (!tag) return TQ_E_INVALIDARG;
  if (tagCount_ == tagCapacity_) {
    TQULONG capacity = tagCapacity_ == 0 ? kFirstTagCapacity : tagCapacity_ * 2;
    // The capacity goes 32, 64, 128 and so on. If doubling wraps around 32 bits the result is not
    // larger, which is treated like a lack of memory; the old array stays intact in both cases.
    auto* grown = capacity > tagCapacity_ ? new (std::nothrow) TQComPtr<TQTemplateTag>[capacity] : nullptr;
    if (grown == nullptr) return TQ_E_OUTOFMEMORY;
    // Moving hands each reference to the new array, so deleting the old one releases no tag.
    for (TQULONG i = 0; i < tagCount_; ++i) grown[i] = std::move(tags_[i]);
    delete[] tags_;
    tags_ = grown;
    tagCapacity_ = capacity;
  }
  tags_[tagCount_++] = std::move(tag);
  return TQ_S_OK;
}

// Looks the file up again and compares its stamp. A template without a file name, such as one
// loaded only from a buffer, is reported as not valid.
bool TQTemplate::IsValid() {
  if (fileName_ == nullptr || *fileName_ == '\0') return false;
  TQFileStamp now{};
  if (!TQGetFileInfoEx(fileName_, &now)) return false;
  return IsValid(now);
}

bool TQTemplate::IsValid(const TQFileStamp& now) const {
  if (fileName_ == nullptr || *fileName_ == '\0') return false;
  // The change time moves with every write and every new file, and no
  // caller can put it back: a file rewritten with its size and time kept,
  // or made anew on a reused inode, differs in it.
  return now.size == stamp_.size && now.mtimeSec == stamp_.mtimeSec && now.mtimeNsec == stamp_.mtimeNsec &&
         now.inode == stamp_.inode && now.device == stamp_.device && now.ctimeSec == stamp_.ctimeSec &&
         now.ctimeNsec == stamp_.ctimeNsec;
}

TQULONG TQTemplate::GetTagPosBeg(TQULONG index) const { return index < tagCount_ ? tags_[index]->start : kAll; }
TQULONG TQTemplate::GetTagPosEnd(TQULONG index) const { return index < tagCount_ ? tags_[index]->end : kAll; }

// Takes effect at the next Parse; tags already found stay as they are. A prefix that is too long
// is refused and the current one kept.
TQSTATUS TQTemplate::SetTagPrefix(const char* prefix) {
  if (prefix == nullptr) return TQ_E_FAIL;
  std::size_t n = std::strlen(prefix);
  if (n >= TQTMPL_PREFIX_SIZE) return TQ_E_INVALIDARG;
  std::memcpy(prefix_, prefix, n + 1);
  return TQ_S_OK;
}

TQSTATUS TQTemplate::GetTagPrefix(char* buffer, TQULONG size) {
  if (buffer == nullptr) return TQ_E_INVALIDARG;
  // No terminator is written when the prefix fills the buffer, so size should exceed its length.
  std::strncpy(buffer, prefix_, size);
  return TQ_S_OK;
}

TQSTATUS TQTemplate::GetTemplateSource(TQULONG, char* buffer, TQULONG size) {
  if (buffer == nullptr) return TQ_E_INVALIDARG;
  if (source_ == nullptr) return TQ_E_FAIL;
  // Copies without adding a terminator, so the caller needs GetTemplateSourceLength to know where
  // the text ends.
  std::memcpy(buffer, source_, size < sourceLength_ ? size : sourceLength_);
  return TQ_S_OK;
}

TQSTATUS TQTemplate::GetTemplateSourceLength(TQULONG, TQULONG* length) {
  return TQSetOut(length, sourceLength_, TQ_E_INVALIDARG);
}

TQSTATUS TQTemplate::GetTemplateTag(TQULONG index, ITQTemplateTag** tag) {
  // Also covers a template without tags, whose array may be null.
  if (index >= tagCount_) return TQ_E_INVALIDARG;
  return TQHandOut(tag, tags_[index], TQ_E_INVALIDARG);
}

TQSTATUS TQTemplate::GetTemplateTagCount(TQULONG* count) { return TQSetOut(count, tagCount_, TQ_E_INVALIDARG); }
