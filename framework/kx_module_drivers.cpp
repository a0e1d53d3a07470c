// What belongs to no driver of its own: the e-signature hooks, the
// configuration upgrade and the hooks with nothing to do in the base.
//
// The e-signature verification and the configuration upgrade are built
// separately; until then they report a failure.
#include "kx_modules_common.h"

#include "kx_log_stream.h"

#include <string>

// ---- E-signatures ----

bool KxModuleUniversal::need_esign_for_operation(KxModuleOperations op)
{
    return op == KxModuleOperations::VerifyInClientDefinedStorage;
}

// Filled in with the e-signature verification.
bool KxModuleUniversal::verify_in_client_defined_storage()
{
    KxLogStream(KxLogLvl::Error) << "virtual bool KxModuleUniversal::verify_in_client_defined_storage()"
                                 << ": verification is not available" << std::endl;
    return false;
}

// Filled in with the e-signature verification.
bool KxModuleUniversal::parse_esign_json(const std::string& /*json*/, std::string& /*archive_name*/,
                                         std::string& /*archive_sign*/, std::string& /*snapshot_sign*/)
{
    return false;
}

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
