// What belongs to no driver of its own: the configuration upgrade and the
// hooks with nothing to do in the base.
//
// The configuration upgrade is built separately; until then it reports a
// failure.
#include "kx_modules_common.h"

#include "kx_log_stream.h"

#include <string>

// ---- Configuration upgrade ----

// Filled in with the configuration upgrade.
bool KxModuleUniversal::upgrade_config()
{
    KxLogStream(KxLogLvl::Error) << "bool KxModuleUniversal::upgrade_config()"
                                 << ": configuration upgrade is not available" << std::endl;
    return false;
}

int KxModuleUniversal::get_config_option_presence_type(const std::string& /*name*/)
{
    return 0;
}

std::string KxModuleUniversal::resolve_config_option_merge_conflict(const std::string& /*name*/,
                                                                    const std::string& old_value)
{
    return old_value;
}

// ---- Hooks with nothing to do in the base ----

void KxModuleUniversal::list_restore_parameters() {}

void KxModuleUniversal::load_custom_module_parameters() {}
