// The configuration upgrade ("-u old:new:update").
//
// A new version of a module brings a new configuration file with every
// setting it knows; the administrator's old file holds the values in use.
// The merge keeps the new file's variables and order: each value comes from
// the update file, else from the old file (through the module's hook), else
// a mandatory variable is written empty with a warning and an optional one
// is left out. The new file's lines stay visible as comments above the
// values. The result replaces the new file as a whole, or not at all.
#include "kx_modules_common.h"

#include "config_file.h"
#include "kx_log_stream.h"
#include "kx_quoting.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <memory>
#include <string>
#include <vector>

namespace {

// Loads `path` into `config`; on failure leaves `config` empty and returns
// the reason.
bool load_config(const std::string& path, kx_config::ConfigFile& config, std::string& reason)
{
    try {
        config.load(path);
        return true;
    } catch (const kx_config::WrongConfigException& e) {
        config.clear();
        reason = korvax::escaped_for_log(e.what());
    }
    return false;
}

} // namespace

bool KxModuleUniversal::upgrade_config()
{
    KxLogStream(KxLogLvl::Info) << "UpgradeConfig options.configs_list: "
                                << korvax::escaped_for_log(options_.configs_list) << std::endl;
    std::vector<std::string> parts;
    boost::algorithm::split(parts, options_.configs_list, boost::algorithm::is_any_of(":"));
    if (parts.size() != 3) {
        KxLogStream(KxLogLvl::Error) << "Incorrect configuration file format" << std::endl;
        return false;
    }
    const std::string& old_path = parts[0];
    const std::string& new_path = parts[1];
    const std::string& update_path = parts[2];

    std::string reason;
    kx_config::ConfigFile old_config;
    if (!load_config(old_path, old_config, reason)) {
        KxLogStream(KxLogLvl::Warning) << reason << std::endl;
        KxLogStream(KxLogLvl::Warning) << "Old configuration file " << korvax::escaped_for_log(old_path)
                                       << " doesn't exists. Will use only new configuration file." << std::endl;
    }
    kx_config::ConfigFile new_config;
    if (!load_config(new_path, new_config, reason)) {
        KxLogStream(KxLogLvl::Error) << reason << std::endl;
        KxLogStream(KxLogLvl::Error) << "New configuration file " << korvax::escaped_for_log(new_path)
                                     << " doesn't exists. Merge configuration files impossible." << std::endl;
        return false;
    }
    kx_config::ConfigFile update_config;
    if (!load_config(update_path, update_config, reason)) {
        KxLogStream(KxLogLvl::Warning) << reason << std::endl;
        KxLogStream(KxLogLvl::Warning) << "Update configuration file " << korvax::escaped_for_log(update_path)
                                       << " doesn't exists" << std::endl;
    }

    // The file may hold the vCenter login: it is replaced through a
    // temporary file and keeps its mode, so it is never half written.
    if (!get_merged_config(old_config, new_config, update_config).save(new_path)) {
        KxLogStream(KxLogLvl::Error) << "Can't save " << korvax::as_quoted_single(korvax::escaped_for_log(new_path))
                                     << std::endl;
        return false;
    }
    KxLogStream(KxLogLvl::Info) << "The module is installed" << std::endl;
    return true;
}

kx_config::ConfigFile KxModuleUniversal::get_merged_config(const kx_config::ConfigFile& old_config,
                                                           const kx_config::ConfigFile& new_config,
                                                           const kx_config::ConfigFile& update_config)
{
    kx_config::ConfigFile merged;
    merged.addComment(" Description variables");
    std::vector<std::string> names;
    for (const std::shared_ptr<kx_config::ConfigEntity>& entry : new_config) {
        if (entry->getType() == kx_config::ConfigEntityType::Comment) {
            merged.addComment(static_cast<const kx_config::Comment&>(*entry).getPure());
        } else {
            merged.addComment(entry->get());
            names.push_back(static_cast<const kx_config::Variable&>(*entry).getName());
        }
    }
    merged.addComment("");
    merged.addComment(" Variables value");

    for (const std::string& name : names) {
        const int presence = get_config_option_presence_type(name);
        if (update_config.variableExists(name)) {
            merged.addVariable(name, update_config[name]);
        } else if (old_config.variableExists(name)) {
            merged.addVariable(name, resolve_config_option_merge_conflict(name, old_config[name]));
        } else if (presence == 0) {
            KxLogStream(KxLogLvl::Warning) << "Variable " << korvax::escaped_for_log(korvax::as_quoted_single(name))
                                           << " is mandatory and has no value. Module cannot be used" << std::endl;
            merged.addVariable(name, "");
        }
    }
    return merged;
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
