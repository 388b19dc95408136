// Template evaluation as the template module registers it in the context
// ("IID_ITQEvalTemplate", "IID_ITQEvalTemplateTile").  The tile form wraps
// its output in the module's tile markers.  Data, map and value list may be
// null.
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
  virtual TQSTATUS EvalTemplateBuffer(const char* text, TQULONG length, ITQTemplateData* data,
                                      ITQTemplateMap* map, ITQStream* stream, ITQValList* valueList) = 0;  // 5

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
