// Templates.  Evaluation as the template module registers it in the context
// ("IID_ITQEvalTemplate", "IID_ITQEvalTemplateTile"; the tile form wraps its
// output in the module's tile markers; data, map and value list may be
// null), and the template, tag, map and data interfaces.
#pragma once

#include "tqunknown.h"

struct ITQTemplateData;
struct ITQTemplateMap;
struct ITQStream;
struct ITQValList;

struct TQ_EXPORT ITQEvalTemplate : ITQObject {
  TQ_INTERFACE_ID(ITQEvalTemplate, ITQObject)
  virtual TQSTATUS EvalTemplate(const char* name, ITQTemplateData* data, ITQTemplateMap* map, ITQStream* stream,
                                ITQValList* valueList) = 0;  // 4
  virtual TQSTATUS EvalTemplateBuffer(const char* text, TQULONG length, ITQTemplateData* data, ITQTemplateMap* map,
                                      ITQStream* stream, ITQValList* valueList) = 0;  // 5

 protected:
  ~ITQEvalTemplate() = default;
};

struct TQ_EXPORT ITQEvalTemplateTile : ITQObject {
  TQ_INTERFACE_ID(ITQEvalTemplateTile, ITQObject)
  virtual TQSTATUS EvalTemplateTile(const char* name, ITQTemplateData* data, ITQTemplateMap* map,
                                    ITQStream* stream, ITQValList* valueList) = 0;  // 4
  virtual TQSTATUS EvalTemplateTileBuffer(const char* text, TQULONG length, ITQTemplateData* data,
                                          ITQTemplateMap* map, ITQStream* stream, ITQValList* valueList) = 0;  // 5

 protected:
  ~ITQEvalTemplateTile() = default;
};

// ---------------------------------------------------------------------------
// Templates, their tags, template maps and template data.

struct ITQBuffer;
struct ITQNLSEnvironment;
struct ITQOrder;
class TQTemplateStream;

// A name-to-value source of template generation.
struct TQ_EXPORT ITQTemplateMap : ITQObject {
  TQ_INTERFACE_ID(ITQTemplateMap, ITQObject)
  // The value of name with a reference for the caller, or null (status 0)
  // when there is none.  The two objects are not used by the basic map.
  virtual TQSTATUS Get(const char* name, ITQObject* data, ITQObject* reserved, ITQBuffer** out) = 0;  // 3

 protected:
  ~ITQTemplateMap() = default;
};

// Named groups of rows; names are "group.field", or a field of the group
// itself.  A lookup that finds nothing gives status 0 and a null buffer.
struct TQ_EXPORT ITQTemplateData : ITQObject {
  TQ_INTERFACE_ID(ITQTemplateData, ITQObject)
  virtual TQSTATUS IsEmpty(const char* group, char* empty) = 0;                                          // 3
  virtual TQSTATUS MoveNext(const char* group) = 0;                                                      // 4
  virtual TQSTATUS GetValue(const char* name, ITQBuffer** out) = 0;                                      // 5
  virtual TQSTATUS SetHint(const char* group, TQULONG reserved, TQULONG maxRows, ITQValList* list) = 0;  // 6

 protected:
  ~ITQTemplateData() = default;
};

// One tag of a parsed template.  The text getters copy at most size
// characters and add no terminator when the text fills them.
struct TQ_EXPORT ITQTemplateTag : ITQObject {
  TQ_INTERFACE_ID(ITQTemplateTag, ITQObject)
  virtual TQSTATUS GetTagPositionStart(TQULONG* position) = 0;        // 3
  virtual TQSTATUS GetTagPositionEnd(TQULONG* position) = 0;          // 4
  virtual TQSTATUS IsEndTag(char* endTag) = 0;                        // 5
  virtual TQSTATUS GetTagType(char* buffer, TQULONG size) = 0;        // 6
  virtual TQSTATUS GetTagID(char* buffer, TQULONG size) = 0;          // 7
  virtual TQSTATUS GetTagAttributes(char* buffer, TQULONG size) = 0;  // 8

 protected:
  ~ITQTemplateTag() = default;
};

// A parsed template: its source text and its tags in source order.
struct TQ_EXPORT ITQTemplate : ITQObject {
  TQ_INTERFACE_ID(ITQTemplate, ITQObject)
  // Writes the filled template to stream; *order is set to null.
  virtual TQSTATUS Generate(TQULONG flags, ITQStream* stream, ITQTemplateMap* map, ITQTemplateData* data,
                            ITQOrder** order) = 0;  // 3
  // Reads and parses a file, converted from charset into the operating
  // charset of environment when both are given.
  virtual TQSTATUS Load(const char* fileName, const char* charset, ITQNLSEnvironment* environment) = 0;  // 4
  // Parses text, which the template takes over in every case (also when
  // it fails): it must come from new[] with at least length + 1 bytes.  Flags bit 0: keep no attributes text;
  // bit 1: a tag's closer must follow the prefix.
  virtual TQSTATUS LoadFromBuffer(TQULONG flags, char* text, TQULONG length) = 0;        // 5
  virtual TQSTATUS SetTagPrefix(const char* prefix) = 0;                                 // 6
  virtual TQSTATUS GetTagPrefix(char* buffer, TQULONG size) = 0;                         // 7
  virtual TQSTATUS GetTemplateSource(TQULONG reserved, char* buffer, TQULONG size) = 0;  // 8
  virtual TQSTATUS GetTemplateSourceLength(TQULONG reserved, TQULONG* length) = 0;       // 9
  virtual TQSTATUS GetTemplateTag(TQULONG index, ITQTemplateTag** tag) = 0;              // 10
  virtual TQSTATUS GetTemplateTagCount(TQULONG* count) = 0;                              // 11
  // Generation into the engine's own output at an include depth.
  virtual TQSTATUS Generate(TQULONG flags, TQTemplateStream* stream, ITQTemplateMap* map, ITQTemplateData* data,
                            TQULONG depth) = 0;  // 12

 protected:
  ~ITQTemplate() = default;
};

// ---------------------------------------------------------------------------
// The output of template generation: a chain of writers that ends at the
// caller's stream.  Each Write passes text (or a buffer's NUL-terminated
// text) on; nothing is written for an empty text or a null buffer.
class TQ_EXPORT TQTemplateStream {
 public:
  virtual TQSTATUS Write(const char* text, TQULONG length) = 0;
  virtual TQSTATUS Write(ITQBuffer* buffer) = 0;
  virtual ~TQTemplateStream() = default;
};

// The template module: finds template files along the template search path,
// keeps parsed templates in a cache and reloads changed files.
struct TQ_EXPORT ITQModuleTemplate : ITQModule {
  TQ_INTERFACE_ID(ITQModuleTemplate, ITQModule)
  // The template of the named file, read in charset (null or empty: the
  // charset the language preferences give), with a reference for the caller.
  virtual TQSTATUS Load(const char* name, const char* charset, ITQTemplate** out) = 0;  // 5
  // A template parsed from text, which it takes over (new[], length + 1
  // bytes); never cached.
  virtual TQSTATUS LoadFromBuffer(TQULONG flags, char* text, TQULONG length, ITQTemplate** out) = 0;  // 6
  virtual TQSTATUS CreateTemplate(TQULONG flags, ITQTemplate** out) = 0;                              // 7
  virtual TQSTATUS SetEventLog(ITQObject* log) = 0;                                                   // 8
  virtual TQSTATUS GetEventLog(ITQObject** out) = 0;                                                  // 9
  // Empties the cache; templates that callers hold live on.
  virtual TQSTATUS Purge() = 0;  // 10

 protected:
  ~ITQModuleTemplate() = default;
};

// Everything a tag recorded from its markup.  The texts are borrowed from
// the tag (null when the attribute was missing) and live as long as the
// caller holds the tag.
struct TQTemplateTagFields {
  TQULONG start;         // source position of the opener
  TQULONG end;           // one past the closer
  char endTag;           // 1 for an end tag
  TQULONG type;          // 1 cell, 2 tile, 3 replace, 4 include, 5 block, 0 other
  const char* typeText;  // the type attribute as written
  const char* id;
  const char* value;
  const char* defaultText;
  const char* attributes;  // other attributes, name="value" joined by ";"
  TQULONG min;             // 0 when absent
  TQULONG max;             // 0xFFFFFFFF when absent
  char visible;            // 0 for visible=false or no
};

// The fields of a tag made by the template module, answered by its tags.
struct TQ_EXPORT ITQTemplateTagFields : ITQObject {
  TQ_INTERFACE_ID(ITQTemplateTagFields, ITQObject)
  // Fills *out; 0x80240002 for a null out.
  virtual TQSTATUS GetTagFields(TQTemplateTagFields* out) = 0;  // 3

 protected:
  ~ITQTemplateTagFields() = default;
};
