// The class table of libtmplconvert.
#include "tmplmodule.h"
#include "tqmodlib.h"

namespace {
using TQTemplateCF = TQClassFactory<TQTemplateModule>;
}  // namespace

TQ_MODULE_CLASSES(TQ_MODULE_CLASS(CLSID_TQModuleTemplate_Basic, TQTemplateCF))
