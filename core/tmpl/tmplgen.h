// Template generation: the section walker and the output chain.
//
// A section is one start tag and its body up to the matching end tag (the
// top section is the whole template).  Sections live on the generating
// thread's stack for one Generate call; the template is only read.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "template.h"
#include "tqbuffer.h"
#include "tqstream.h"
#include "tqtmplagent.h"

// Message id of an include name refused because it came from a looked-up
// value and leaves the search path (absolute, with a ".." component, or a
// file whose real path lies outside every search directory).
constexpr TQULONG TQ_MSG_TMPL_INCLUDEREFUSED = 0x8015000cu;
// Include or section nesting limit reached.
constexpr TQSTATUS TQ_E_TMPL_NESTING = 0x8015000au;
// Include nesting limit: generation at this depth fails.
constexpr TQULONG TQTMPL_MAX_DEPTH = 20;
// Events of the notification class 5 that a tile sends its data.
constexpr TQULONG TQTMPL_NOTIFY_FAILED = 1;  // the body failed
constexpr TQULONG TQTMPL_NOTIFY_MAX = 2;     // max rows reached

// The caller's stream at the end of the chain.  Each write is one Send,
// unless the stream gathers: it then collects the pieces and sends them
// when kGatherSize bytes are pending, when a piece would not fit (a piece
// of that size or more goes out in a Send of its own) and when it ends.
// Generation makes it gather only when no code but its own can reach the
// caller's stream while it runs, so the bytes leave in their order.
class TQTS_Stream final : public TQTemplateStream {
 public:
  static constexpr TQULONG kGatherSize = 16 * 1024;

  explicit TQTS_Stream(ITQStream* stream);
  ~TQTS_Stream() override;
  TQTS_Stream(const TQTS_Stream&) = delete;
  TQTS_Stream& operator=(const TQTS_Stream&) = delete;
  TQSTATUS Write(const char* text, TQULONG length) override;
  TQSTATUS Write(ITQBuffer* buffer) override;

  // From now on pieces are gathered (without memory for the gathering
  // buffer, each is sent as it comes).
  void Gather();
  // Sends what is pending.
  void Flush();
  // Write of a piece that joins the gathered ones without a Send: false
  // (nothing done) when it would not, and Write must take it.
  bool Gathered(const char* text, TQULONG length) {
    if (pending_ == nullptr || text == nullptr || length >= kGatherSize - pendingLength_) return false;
    std::memcpy(pending_ + pendingLength_, text, length);
    pendingLength_ += length;
    return true;
  }

 private:
  TQComPtr<ITQStream> stream_;
  char* pending_ = nullptr;  // kGatherSize bytes while gathering
  TQULONG pendingLength_ = 0;
};

// Passes everything on to the next writer (none: dropped).
class TQTS_Filter : public TQTemplateStream {
 public:
  explicit TQTS_Filter(TQTemplateStream* downstream) : downstream_(downstream) {}
  TQSTATUS Write(const char* text, TQULONG length) override;
  TQSTATUS Write(ITQBuffer* buffer) override;

 protected:
  TQTemplateStream* downstream_;
};

// Replaces every occurrence of a search text by a replacement in what passes
// through it.  Both texts are borrowed and outlive the filter.
class TQTS_Replace final : public TQTS_Filter {
 public:
  // Writes nested deeper than this pass through unchanged.
  static constexpr TQULONG kMaxNesting = 31;

  TQTS_Replace(TQTemplateStream* downstream, const char* search, TQULONG searchLength, const char* replacement,
               TQULONG replacementLength)
      : TQTS_Filter(downstream),
        search_(search),
        searchLength_(searchLength),
        replacement_(replacement),
        replacementLength_(replacementLength) {}
  TQSTATUS Write(const char* text, TQULONG length) override;
  TQSTATUS Write(ITQBuffer* buffer) override;

 private:
  TQULONG nesting_ = 0;
  const char* search_;
  TQULONG searchLength_;
  const char* replacement_;
  TQULONG replacementLength_;
};

// The length of a value buffer's text: up to its NUL, never past its size.
TQULONG TQTmplBufferTextLength(ITQBuffer* buffer);

class TQTemplateSect {
 public:
  // The top section of a template.
  TQTemplateSect(TQTemplate* tmpl, TQTemplateStream* stream, ITQTemplateMap* map, ITQTemplateData* data);
  // A child section of parent, starting at the tag at first, its body at
  // start.  It borrows the parent's map and data: the parent outlives it on
  // the same stack, and holds their references for the whole generation.
  TQTemplateSect(const TQTemplateSect& parent, TQULONG first, TQULONG start);
  virtual ~TQTemplateSect();
  TQTemplateSect(const TQTemplateSect&) = delete;
  TQTemplateSect& operator=(const TQTemplateSect&) = delete;

  // Generates the section's start tag and body; *next is the index of the
  // tag that ended it.
  virtual TQSTATUS Generate(TQULONG* next, TQULONG depth);
  // Generates the body up to the end tag at this level.
  virtual TQSTATUS GenerateBODY(TQULONG* next, TQULONG depth);

  // The name a tag stands for ("$" ids through the map, cached), or null.
  // *indirect (optional) tells whether the name came from the map.
  const char* GetName(TQTemplateTag* tag, ITQTemplateMap* map, bool* indirect = nullptr);
  // The same for the tag's value attribute.
  const char* GetValue(TQTemplateTag* tag, ITQTemplateMap* map);
  // The value of the tag's name (or of name) from the map, else the data;
  // empty when neither has one.
  TQComPtr<ITQBuffer> DerefName(TQTemplateTag* tag, ITQTemplateData* data, ITQTemplateMap* map);
  TQComPtr<ITQBuffer> DerefName(const char* name, ITQTemplateData* data, ITQTemplateMap* map);

  // The template's source from from to to (clamped to its end).
  void Out(TQULONG from, TQULONG to) {
    if (stream == nullptr || !output || tmpl == nullptr || tmpl->Source() == nullptr) return;
    const TQULONG length = tmpl->SourceLength();
    if (to > length) to = length;
    if (from >= to) return;
    Put(tmpl->Source() + from, to - from);
  }
  void Out(const char* text, TQULONG length);
  void Out(ITQBuffer* buffer);

  // Sends event (class 5) with argument to object's ITQNotify, if it has one.
  static void notifyData(ITQObject* object, TQULONG event, std::uintptr_t argument);

  void reset();

  TQTemplate* tmpl = nullptr;
  TQTemplateStream* stream = nullptr;
  ITQTemplateMap* map = nullptr;
  ITQTemplateData* data = nullptr;
  unsigned char output = 1;
  TQULONG first = 0xFFFFFFFFu;
  TQULONG start = 0;
  TQComPtr<ITQBuffer> nameCache;
  TQComPtr<ITQBuffer> valueCache;

 private:
  // The top section's references to map and data (a child holds none);
  // `map` and `data` above are views that generation may blank for a while.
  TQComPtr<ITQTemplateMap> heldMap_;
  TQComPtr<ITQTemplateData> heldData_;
  // The generating thread's count of open sections, found once by the top
  // section and shared by its children.
  TQULONG* openSections_ = nullptr;
  // Whether data is the basic template data itself, whose values can be
  // written from its rows without a buffer.
  bool basicData_ = false;
  // Per tag, what the look-ups of its own id learned, for this generation
  // only (the top section owns them, its children share them): its length
  // and, with basic data, what it found in the rows it read.  Null without
  // the basic map or data, or without memory.
  struct TagState {
    TQTemplateFieldHint hint;
    std::size_t idLength = 0;  // 1 + the id's length, once measured
  };
  std::unique_ptr<TagState[]> ownStates_;
  TagState* states_ = nullptr;
  // The map, when it is the basic map itself (its names are filtered
  // before a look-up).
  TQTemplateMapBasic* basicMap_ = nullptr;
  // The top stream, when it is the end of the chain (pieces that it gathers
  // are copied in without a call).
  TQTS_Stream* direct_ = nullptr;
  // Writes a piece to the stream (set, with output on).
  void Put(const char* text, TQULONG length) {
    if (stream == direct_ && direct_->Gathered(text, length)) return;
    stream->Write(text, length);
  }
  const char* Indirect(const char* text, ITQTemplateMap* map, TQComPtr<ITQBuffer>* cache, bool* indirect);
  // The body generated with the stream dropped (tags still evaluated).
  TQSTATUS SilentBody(TQULONG* next, TQULONG depth);
  TQSTATUS GenerateTile(TQTemplateTag* tag, TQULONG* next, TQULONG depth);
  TQSTATUS GenerateInclude(TQTemplateTag* tag, TQULONG* next, TQULONG depth);
  TQSTATUS GenerateBlock(TQTemplateTag* tag, TQULONG* next, TQULONG depth);
  // A cell with an empty body and a plain name, generated in place of a
  // child section: its value, if found, is written.
  void ShortCell(TQTemplateTag* tag, TQULONG index);
  // Writes the value of name from the map, else the data; false when
  // neither has one.  state: that of the tag whose own id name is.
  bool OutValue(const char* name, TagState* state);
};

// True when map and data (each may be null) are the basic map and data
// themselves (with no group of a derived class under the data's rows),
// whose operations never write to a stream.
bool TQTmplBasicSources(ITQTemplateMap* map, ITQTemplateData* data);
