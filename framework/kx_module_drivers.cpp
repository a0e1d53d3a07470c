// Hooks with nothing to do in the base.
#include "kx_modules_common.h"

void KxModuleUniversal::list_restore_parameters() {}

void KxModuleUniversal::load_custom_module_parameters() {}
