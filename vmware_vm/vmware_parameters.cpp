// The module parameters of the VMware module ("-e" pairs that the framework
// keeps as special parameters) and the help of "--show-backup-options".
//
// Guest passwords arrive here; they are stored, never written to a log line.
#include "kx_module_vmware_vm.h"

#include "curlapi_ops.h"
#include "kx_log_stream.h"
#include "kx_quoting.h"
#include "vmware_listing.h"
#include "vmware_results.h"
#include "vmware_utils.h"

#include <boost/algorithm/string/erase.hpp>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kParamsSignature = "int KxModule_VmWare_VM::get_special_parameters()";

const std::uint64_t kMinBufferSize = 64;
const std::uint64_t kMaxBufferSize = VmWareDiskLib::max_chunk_sectors;
const std::uint64_t kDefaultBufferSize = 65536;
const std::uint32_t kMaxScriptTimeout = 600;
const std::uint32_t kDefaultScriptTimeout = 5;

// Every module parameter that this module reads, whatever the operation.
// clang-format off
const char* const kModuleParams[] = {
    "buffer_size", "restore_to_original_vm", "restore_vm_nics_connected_to_distributed_port_group", "vm_folder",
    "datastore", "resource_pool", "host_cluster", "host", "network", "vm_name", "script_before_snapshot",
    "script_before_snapshot_username", "script_before_snapshot_password", "script_before_snapshot_arguments",
    "script_after_snapshot", "script_after_snapshot_username", "script_after_snapshot_password",
    "script_after_snapshot_arguments", "execution_script_timeout", "disks_black_list", "use_hotadd"};
// clang-format on

// A boolean parameter: true exactly for "t", "true", "y" or "yes", letter
// case included; any other text leaves it false. Text that is none of these
// words nor "f", "false", "n", "no" gives a Warning, as the operator may
// have meant true.
bool is_yes(const std::string& name, const std::string& value)
{
    if (value == "t" || value == "true" || value == "y" || value == "yes") {
        return true;
    }
    if (value != "f" && value != "false" && value != "n" && value != "no") {
        KxLogStream(KxLogLvl::Warning) << kParamsSignature << ": the module parameter '" << name << "' has the value '"
                                       << korvax::escaped_for_log(value)
                                       << "', which is none of t, true, y, yes, f, false, n, no: taken as false"
                                       << std::endl;
    }
    return false;
}

// A number parameter: `text` read as a decimal int and taken as an unsigned
// 32-bit value (so "-1" is 4294967295). Outside [min, max] it gives way to
// `fallback`, with two Info lines that say so in `unit`. Text that is no
// number throws std::invalid_argument, which the framework handles.
std::uint64_t bounded_number(const std::string& name, const std::string& text, std::uint64_t min, std::uint64_t max,
                             std::uint64_t fallback, const char* unit)
{
    const std::uint64_t value = static_cast<std::uint32_t>(std::stoi(text));
    if (value >= min && value <= max) {
        return value;
    }
    KxLogStream(KxLogLvl::Info) << "Selected value '" << value << "' for parameter '" << name << "' is out of range ["
                                << min << ", " << max << "]" << std::endl;
    KxLogStream(KxLogLvl::Info) << "The default value will be used: " << fallback << " (" << unit << ")" << std::endl;
    return fallback;
}

// The pieces of "a / b//c" between "/", without blanks, empty ones left out.
void append_list(const std::string& value, std::vector<std::string>& list)
{
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t slash = value.find('/', start);
        if (slash == std::string::npos) {
            slash = value.size();
        }
        std::string piece = value.substr(start, slash - start);
        boost::algorithm::erase_all(piece, " ");
        if (!piece.empty()) {
            list.push_back(piece);
        }
        start = slash + 1;
    }
}

} // namespace

void KxModule_VmWare_VM::warn_of_unknown_parameters() const
{
    std::vector<std::string> known = framework_param_names();
    known.insert(known.end(), std::begin(kModuleParams), std::end(kModuleParams));
    for (const auto& param : special_params) {
        const std::string& name = param.first;
        if (std::find(known.begin(), known.end(), name) != known.end()) {
            continue;
        }
        const std::string closest = closest_name(name, known);
        KxLogStream(KxLogLvl::Warning) << kParamsSignature << ": the module parameter '"
                                       << korvax::escaped_for_log(name) << "' is unknown and ignored"
                                       << (closest.empty() ? "" : "; did you mean '" + closest + "'?") << std::endl;
    }
}

int KxModule_VmWare_VM::get_special_parameters()
{
    // What the operator typed wrong is theirs to mend: the warnings about the
    // parameters reach standard error too, not only the log file.
    const KxLogStream::StderrEcho warnings_on_stderr(KxLogLvl::Warning);
    // A misspelt key would silently leave its setting at the default.
    warn_of_unknown_parameters();
    std::string value;
    if (find_special_param("buffer_size", value)) {
        module_conf.buffer_size =
            bounded_number("buffer_size", value, kMinBufferSize, kMaxBufferSize, kDefaultBufferSize, "sectors");
    }
    const KxModuleOperations op = options_.operation;
    if (op == KxModuleOperations::Restore || op == KxModuleOperations::ApplyReplica) {
        return get_restore_parameters();
    }
    return get_backup_parameters();
}

int KxModule_VmWare_VM::get_restore_parameters()
{
    vmware_module_conf& c = module_conf;
    std::string value;
    if (find_special_param("restore_to_original_vm", value) && is_yes("restore_to_original_vm", value)) {
        c.restore_to_original_vm = true;
    }
    if (find_special_param("restore_vm_nics_connected_to_distributed_port_group", value) &&
        is_yes("restore_vm_nics_connected_to_distributed_port_group", value)) {
        c.restore_vm_nics_connected_to_distributed_port_group = true;
    }
    // clang-format off
    const std::pair<const char*, std::string vmware_module_conf::*> references[] = {
        {"vm_folder", &vmware_module_conf::vm_folder},         {"datastore", &vmware_module_conf::datastore},
        {"resource_pool", &vmware_module_conf::resource_pool}, {"host_cluster", &vmware_module_conf::host_cluster},
        {"host", &vmware_module_conf::host},                   {"network", &vmware_module_conf::network},
    };
    // clang-format on
    for (const auto& [name, field] : references) {
        if (!find_special_param(name, value)) {
            continue;
        }
        if (!get_moref(value, c.*field)) {
            KxLogStream(KxLogLvl::Error) << kParamsSignature << ": Option '" << name << "' doesn't contain MoRef in '"
                                         << korvax::escaped_for_log(value) << "'" << std::endl;
            return vmware_result::StepFailed;
        }
    }
    find_special_param("vm_name", c.vm_name);
    // A host or a resource pool takes precedence over a cluster.
    if (!c.host_cluster.empty() && (!c.host.empty() || !c.resource_pool.empty())) {
        c.host_cluster.clear();
    }
    return vmware_result::Success;
}

int KxModule_VmWare_VM::get_backup_parameters()
{
    vmware_module_conf& c = module_conf;
    read_guest_script("script_before_snapshot", c.script_before_snapshot, c.script_before_snapshot_username,
                      c.script_before_snapshot_password, c.script_before_snapshot_arguments);
    read_guest_script("script_after_snapshot", c.script_after_snapshot, c.script_after_snapshot_username,
                      c.script_after_snapshot_password, c.script_after_snapshot_arguments);
    std::string value;
    if (find_special_param("execution_script_timeout", value)) {
        c.execution_script_timeout = static_cast<std::uint32_t>(
            bounded_number("execution_script_timeout", value, 1, kMaxScriptTimeout, kDefaultScriptTimeout, "seconds"));
    }
    if (find_special_param("disks_black_list", value)) {
        append_list(value, c.disks_black_list);
    }
    if (!guest_scripts_have_users()) {
        return vmware_result::StepFailed;
    }
    if (find_special_param("use_hotadd", value) && is_yes("use_hotadd", value)) {
        c.use_hotadd = true;
    }
    return vmware_result::Success;
}

// A guest script's four parameters: the script's path under its own name,
// and the user, the password and the arguments it runs with under that name
// followed by "_username", "_password" and "_arguments".
void KxModule_VmWare_VM::read_guest_script(const std::string& name, std::string& path, std::string& username,
                                           std::string& password, std::string& arguments) const
{
    find_special_param(name, path);
    find_special_param(name + "_username", username);
    find_special_param(name + "_password", password);
    find_special_param(name + "_arguments", arguments);
}

// A guest script to run has the user name and the password to run it with;
// an Error names the first one missing.
bool KxModule_VmWare_VM::guest_scripts_have_users() const
{
    const vmware_module_conf& c = module_conf;
    const std::string guest_user = "' is specified, however the user name in the guest OS is not set";
    const std::string guest_password = "' is specified, however the user password in the guest OS is not set";
    if (!c.script_before_snapshot.empty()) {
        if (c.script_before_snapshot_username.empty() || c.script_before_snapshot_password.empty()) {
            KxLogStream(KxLogLvl::Error) << kParamsSignature << ": option '"
                                         << "script_before_snapshot"
                                         << (c.script_before_snapshot_username.empty() ? guest_user : guest_password)
                                         << std::endl;
            return false;
        }
    }
    if (!c.script_after_snapshot.empty()) {
        if (c.script_after_snapshot_username.empty()) {
            KxLogStream(KxLogLvl::Error) << kParamsSignature << ": option '"
                                         << "script_after_snapshot" << guest_user << std::endl;
            return false;
        }
        if (c.script_after_snapshot_password.empty()) {
            // This message has no signature in front of it.
            KxLogStream(KxLogLvl::Error) << "The option '"
                                         << "script_after_snapshot" << guest_password << std::endl;
            return false;
        }
    }
    return true;
}

std::ostream& KxModule_VmWare_VM::autonomous_options()
{
    // Each parameter: its name, a separator and a description, then lines
    // that continue the description.
    const std::string more = "\t\t\t\t\t\t\t\t\t  ";
    const std::string user = "- Specifies the name of the user in the guest OS to run the script.";
    const std::string user_more = more + "The guest OS user name is not set by default.";
    const std::string password = "- Specifies password of the user in the guest OS to run the script.";
    const std::string password_more = more + "The guest OS user password is not set by default.";
    const std::string arguments = "- Specifies arguments of the script to run the in the guest OS.";
    const std::string arguments_more = more + "Script arguments are not set by default.";
    // clang-format off
    return print_listing({
        "script_before_snapshot\t\t\t\t\t: [string] \t"
        "- Specifies path to a script to be executed before snapshot(s) creation.",
        more + "The path is not set by default.",
        "script_before_snapshot_username\t\t\t\t: [string] \t" + user, user_more,
        "script_before_snapshot_password\t\t\t\t: [string] \t" + password, password_more,
        "script_before_snapshot_arguments\t\t\t: [string] \t" + arguments, arguments_more,
        "script_after_snapshot\t\t\t\t\t: [string] \t"
        "- Specifies path to a script to be executed after snapshot(s) creation.",
        more + "The path is not set by default.",
        "script_after_snapshot_username\t\t\t\t: [string] \t" + user, user_more,
        "script_after_snapshot_password\t\t\t\t: [string] \t" + password, password_more,
        "script_after_snapshot_arguments\t\t\t\t: [string] \t" + arguments, arguments_more,
        "disks_black_list\t\t\t\t\t: [string] \t- Specifies a list of VM disk IDs separated by '/' symbol",
        more + "that must not be backed up.",
        more + "The disk black list is not set by default.",
        "execution_script_timeout\t\t\t\t: [integer] \t"
        "- Specifies the timeout value during which the module will wait",
        more + "for the script execution in the guest OS.",
        more + "The default is " + std::to_string(kDefaultScriptTimeout) + " (seconds).",
        "buffer_size\t\t\t\t\t\t: [integer64] \t"
        "- Specifies a number of virtual disk sectors for reading at ones during backup a virtual disk.",
        more + "Possible values: [" + std::to_string(kMinBufferSize) + "-" + std::to_string(kMaxBufferSize) + "].",
        more + "The default is " + std::to_string(kDefaultBufferSize) + " (sectors).",
        "use_hotadd\t\t\t\t\t\t: [bool] \t- Use or don't use hotadd disks during backup.",
        more + "Default value is false.",
    });
    // clang-format on
}
