// Parsed templates: the tq markup, its tags and loading from a file or
// from memory.
//
// A template keeps its whole source text (after CR LF reduction) and its
// tags as positions into it.  Parsing never fails on bad markup: what it
// cannot read as a tag stays plain text.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/commonrt/tqcommonrt.h"
#include "tqobject.h"
#include "tqtemplate.h"
#include "tqtmplmodule.h"

struct ITQEventLog;
struct ITQMsgDB;

// Message ids of the "tqtemplate" database that templates log.
constexpr TQULONG TQ_MSG_TMPL_NOFILEINFO = 0x80150006u;  // file name
constexpr TQULONG TQ_MSG_TMPL_NOMEMORY = 0x80150007u;
constexpr TQULONG TQ_MSG_TMPL_NOTEXT = 0x80150008u;  // file name or "memory template"
constexpr TQULONG TQ_MSG_TMPL_NOOPEN = 0x80150009u;
constexpr TQULONG TQ_MSG_TMPL_CONVERT = 0x8015000bu;  // file name, from charset, to charset
// Sections nested deeper than the limit (file name or "memory template", the
// limit); logged once per template.
constexpr TQULONG TQ_MSG_TMPL_TOODEEP = 0x8015000du;
// Sections nested as deep as the thread's stack allows (the same, the depth
// reached); logged once per template.
constexpr TQULONG TQ_MSG_TMPL_STACKDEEP = 0x8015000eu;
// An include of a template already being generated on the include chain
// (the including template's file name or "memory template", the included
// name); logged once per including template.
constexpr TQULONG TQ_MSG_TMPL_RECURSIVE = 0x8015000fu;
// One generation reached its include limit (the generated template's file
// name or "memory template", the limit); logged once per template.
constexpr TQULONG TQ_MSG_TMPL_TOOMANYINCLUDES = 0x80150010u;

// Type codes of a tag.
constexpr TQULONG TQTAG_NONE = 0;
constexpr TQULONG TQTAG_CELL = 1;
constexpr TQULONG TQTAG_TILE = 2;
constexpr TQULONG TQTAG_REPLACE = 3;
constexpr TQULONG TQTAG_INCLUDE = 4;
constexpr TQULONG TQTAG_BLOCK = 5;

// Parser options of LoadFromBuffer.
constexpr TQULONG TQTMPL_NOATTRIBUTES = 1;
constexpr TQULONG TQTMPL_CLOSINGPREFIX = 2;

// The longest tag prefix and charset name a template keeps.
constexpr std::size_t TQTMPL_PREFIX_SIZE = 36;
constexpr std::size_t TQTMPL_CHARSET_SIZE = 128;

class TQTemplateTag : public TQObjectImpl<TQQI_ALT, ITQTemplateTag, ITQTemplateTagFields> {
 public:
  TQTemplateTag() = default;
  ~TQTemplateTag() override;

  TQSTATUS GetTagPositionStart(TQULONG* position) override;
  TQSTATUS GetTagPositionEnd(TQULONG* position) override;
  TQSTATUS IsEndTag(char* endTag) override;
  TQSTATUS GetTagType(char* buffer, TQULONG size) override;
  TQSTATUS GetTagID(char* buffer, TQULONG size) override;
  TQSTATUS GetTagAttributes(char* buffer, TQULONG size) override;
  TQSTATUS GetTagFields(TQTemplateTagFields* out) override;

  // Splits the tag text (opener to just before the closer, length bytes)
  // into attributes.  0, or 0x80240008 when a text could not be kept.
  TQSTATUS ParseTag(const char* text, TQULONG length, TQULONG flags);
  // Applies one attribute; 0 or 0x80240008.
  TQSTATUS ParseAttr(const char* key, TQULONG keyLength, const char* value, TQULONG valueLength, TQULONG flags);

  TQULONG start = 0xFFFFFFFFu;
  TQULONG end = 0xFFFFFFFFu;
  unsigned char endTag = 0;
  TQULONG type = TQTAG_NONE;
  char* typeText = nullptr;
  char* id = nullptr;
  char* value = nullptr;
  char* defaultText = nullptr;
  char* attributes = nullptr;
  TQULONG attributesCapacity = 0;
  TQULONG min = 0;
  TQULONG max = 0xFFFFFFFFu;
  unsigned char visible = 1;

 private:
  TQSTATUS AppendAttribute(const char* key, TQULONG keyLength, const char* value, TQULONG valueLength);
};

class TQTemplate : public TQObjectImpl<TQQI_ALT, ITQTemplate> {
 public:
  // A template of a module (which it holds while it lives), or of none.
  explicit TQTemplate(TQTemplateOwner* module = nullptr);
  ~TQTemplate() override;

  TQSTATUS Generate(TQULONG flags, ITQStream* stream, ITQTemplateMap* map, ITQTemplateData* data,
                    ITQOrder** order) override;
  TQSTATUS Load(const char* fileName, const char* charset, ITQNLSEnvironment* environment) override;
  TQSTATUS LoadFromBuffer(TQULONG flags, char* text, TQULONG length) override;
  // Loads the file open at fd (left open), known by fileName and seen with
  // stamp: the module reads exactly the file its look-up checked.
  TQSTATUS LoadOpened(int fd, const char* fileName, const TQFileStamp& stamp, const char* charset,
                      ITQNLSEnvironment* environment);
  TQSTATUS SetTagPrefix(const char* prefix) override;
  TQSTATUS GetTagPrefix(char* buffer, TQULONG size) override;
  TQSTATUS GetTemplateSource(TQULONG reserved, char* buffer, TQULONG size) override;
  TQSTATUS GetTemplateSourceLength(TQULONG reserved, TQULONG* length) override;
  TQSTATUS GetTemplateTag(TQULONG index, ITQTemplateTag** tag) override;
  TQSTATUS GetTemplateTagCount(TQULONG* count) override;
  TQSTATUS Generate(TQULONG flags, TQTemplateStream* stream, ITQTemplateMap* map, ITQTemplateData* data,
                    TQULONG depth) override;

  // Appends a tag with its reference; 0x80240008 (and the reference
  // released) when the list cannot grow.
  TQSTATUS AddTag(TQComPtr<TQTemplateTag> tag);
  // True while the file the template was loaded from is unchanged.
  bool IsValid();
  // True when now (the file's stamp as just read) matches the file the
  // template was loaded from.
  bool IsValid(const TQFileStamp& now) const;
  TQULONG GetTagPosBeg(TQULONG index) const;
  TQULONG GetTagPosEnd(TQULONG index) const;

  // Read-only views for generation and the tests.
  TQTemplateTag* Tag(TQULONG index) const { return index < tagCount_ ? tags_[index].get() : nullptr; }
  TQULONG TagCount() const { return tagCount_; }
  TQULONG TagCapacity() const { return tagCapacity_; }
  const char* Source() const { return source_; }
  TQULONG SourceLength() const { return sourceLength_; }
  const char* FileName() const { return fileName_; }
  const char* FileCharset() const { return fileCharset_; }
  TQTemplateOwner* Module() const { return module_; }
  // Logs, once per template, that generation stopped at the section
  // nesting limit, or (byStack) at `limit` sections, all the thread's stack
  // has room for.
  void NestingRefused(TQULONG limit, bool byStack);
  // Logs, once per template, that it includes `name`, a template already
  // being generated around it.
  void RecursionRefused(const char* name);
  // Logs, once per template, that its generation reached `limit` includes.
  void IncludesRefused(TQULONG limit);
  // True when other is this template, or was loaded from the same file.
  bool SameAs(const TQTemplate* other) const;

 private:
  template <class... A>
  void Log(TQULONG msgId, const A&... args);
  void LogOS();
  void DropContent();
  TQSTATUS Parse(TQULONG flags, char* text, TQULONG length);

  char* fileName_ = nullptr;
  TQFileStamp stamp_{};  // size, time to the nanosecond and inode at load
  TQTemplateOwner* module_ = nullptr;
  char* source_ = nullptr;
  TQULONG sourceLength_ = 0;
  char fileCharset_[TQTMPL_CHARSET_SIZE] = {};
  TQComPtr<TQTemplateTag>* tags_ = nullptr;
  TQULONG tagCapacity_ = 0;
  TQULONG tagCount_ = 0;
  char prefix_[TQTMPL_PREFIX_SIZE] = "tq";
  std::atomic<bool> nestingLogged_{false};
  std::atomic<bool> recursionLogged_{false};
  std::atomic<bool> includesLogged_{false};
};

// The parser's scanning helpers, shared with the tests.
namespace tqtmpl {
// First occurrence of ch (or of any character of set) within the first
// limit characters (all ones: up to the terminator); null when none.
const char* ScanForChar(const char* text, char ch, TQULONG limit);
const char* ScanForChars(const char* text, const char* set, TQULONG limit);
// The next opener (of a tag or an end tag) with the given prefix, or null.
const char* ScanForTag(const char* text, const char* prefix, std::size_t prefixLength);
// Removes every CR that precedes an LF, in place, stopping at the first NUL
// or after length bytes; length becomes the reduced length.
void Reduce(char* text, TQULONG* length);
}  // namespace tqtmpl
