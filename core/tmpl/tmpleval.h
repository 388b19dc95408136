// Template evaluation: the map that evaluates names as expressions through
// the engine's evaluation manager before it asks the caller's map.
#pragma once

#include "tqengine.h"
#include "tqobject.h"
#include "tqtemplate.h"
#include "tqvallist.h"

// Key of the request's value list that switches expression evaluation off
// (an integer, non-zero: off), and the key of the template file's charset.
constexpr const char* TQTMPL_KEY_EVAL_OFF = "tq_format_eval_off";
constexpr const char* TQTMPL_KEY_CHARSET = "CHARSET";
// The evaluation manager's result key in the results list.
constexpr const char* TQTMPL_KEY_RESULT = "res0";

// True when the list is present and holds a non-zero "tq_format_eval_off".
bool is_format_eval_off(ITQValList* valueList);

// True when a map name is evaluated as an expression: every name except one
// that starts with a run of ASCII letters and digits (possibly empty)
// directly followed by ':' (the names generation builds for tags of other
// types).
bool TQTmplIsExpression(const char* name);

// A map over expression evaluation, made for one evaluation call.  It holds
// the inner map (may be null), the manager, the request's value list (may
// be null) and a results list of its own.
class TQTMEval final : public TQObjectImpl<TQQI_STANDARD, ITQTemplateMap> {
 public:
  TQTMEval(ITQTemplateMap* map, ITQEvalMgr* manager, ITQValList* valueList);
  ~TQTMEval() override;
  TQTMEval(const TQTMEval&) = delete;
  TQTMEval& operator=(const TQTMEval&) = delete;

  // An expression name goes to the manager with inputObject as its input;
  // its "res0" buffer is the value.  Other names, and expressions the
  // manager does not answer, go to the inner map.
  TQSTATUS Get(const char* name, ITQObject* inputObject, ITQObject* second, ITQBuffer** out) override;

  // False when the results list could not be made: the map is then of no use.
  bool Usable() const { return static_cast<bool>(results_); }

 private:
  TQComPtr<ITQTemplateMap> map_;
  TQComPtr<ITQEvalMgr> manager_;
  TQComPtr<ITQValList> valueList_;
  TQComPtr<ITQValList> results_;
};
