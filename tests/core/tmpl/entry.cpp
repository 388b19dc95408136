// The class table of the module-library entry layer that the template
// classes run under here; it serves no class.
#include "tqmodlib.h"

const TQModuleClassEntry tq_module_classes[] = {{nullptr, nullptr}};
const TQModuleEntryStatus tq_module_entry_status = TQENTRY_STANDARD;
