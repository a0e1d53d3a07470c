// The restore parameters of "-o": one line per parameter with its type, the
// choices the client may offer and a description. The choices of the
// placement parameters are read from vCenter Server; the output is all or
// nothing, so every request is made before the first line is written.
#include "kx_module_vmware_vm.h"

#include "kx_log_stream.h"
#include "kx_quoting.h"
#include "vmware_listing.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kRestoreParamsSignature = "virtual void KxModule_VmWare_VM::list_restore_parameters()";

const char* const kSeparator = "##SEP##";

std::string joined_choices(const std::vector<std::string>& paths, const std::string& host)
{
    std::string text;
    for (const std::string& path : paths) {
        if (!text.empty()) {
            text += kSeparator;
        }
        // Names from vCenter Server: a control character in one must not
        // break the line the client reads.
        text += korvax::escaped_for_log("/" + host + path);
    }
    return text;
}

// Every power of two from 64 sectors to the largest chunk of a transfer.
std::string buffer_sizes()
{
    std::string text;
    for (std::uint64_t size = 64; size <= VmWareDiskLib::max_chunk_sectors; size *= 2) {
        text += (text.empty() ? "" : kSeparator) + std::to_string(size);
    }
    return text;
}

// One line of the listing: name ": " type " :" values ":" description; the
// description ends with its own ":".
std::string parameter_line(const std::string& name, const std::string& type, const std::string& values,
                           const std::string& description)
{
    return name + ": " + type + " :" + values + ":" + description;
}

// The placement parameters, in the order of the listing: their choices are
// inventory paths read from vCenter Server.
const std::pair<const char*, const char*> kPlacements[] = {
    {"datastore", "Specifies ID of vSphere datastore on which the VM\u2019s configuration state should be stored:"},
    {"vm_folder", "Specifies ID of vSphere VM folder into which the VM should be placed:"},
    {"resource_pool", "Specifies ID of vSphere resource pool into which the VM should be placed:"},
    {"host_cluster", "Specifies ID of vSphere host cluster into which the VM should be placed:"},
    {"host", "Specifies ID of vSphere host onto which the VM should be placed:"},
    {"network", "Specifies ID of vSphere network to be used by the restored VM:"},
};

} // namespace

bool KxModule_VmWare_VM::read_restore_choices(std::map<std::string, std::string>& choices)
{
    curlAPI api(vcenter_conf);
    vmware_moref_vec datacenters;
    vmware_moref_vec clusters;
    if (api.get_objects_list("datacenter", "", datacenters, "", "") != 0 ||
        api.get_objects_list("cluster", "", clusters, "", "") != 0) {
        hint_when_login_refused(api, kRestoreParamsSignature);
        return false;
    }
    std::vector<std::string> paths[6];
    if (api.get_datastore_hierarchy(datacenters, paths[0]) != 0 ||
        api.get_vm_folder_hierarchy(datacenters, paths[1]) != 0 ||
        api.get_resource_pool_hierarchy(datacenters, clusters, paths[2]) != 0 ||
        api.get_one_level_instances_with_hierarchy("cluster", datacenters, paths[3], "") != 0 ||
        api.get_hosts_hierarchy(datacenters, clusters, paths[4]) != 0 ||
        api.get_one_level_instances_with_hierarchy("network", datacenters, paths[5], "") != 0) {
        return false;
    }
    for (int i = 0; i < 6; ++i) {
        choices[kPlacements[i].first] = joined_choices(paths[i], vcenter_conf.vcenter_host);
    }
    return true;
}

void KxModule_VmWare_VM::list_restore_parameters()
{
    if (!load_module_config()) {
        return;
    }
    if (!have_ca_file(kRestoreParamsSignature)) {
        return;
    }
    std::map<std::string, std::string> choices;
    if (!read_restore_choices(choices)) {
        return;
    }
    std::vector<std::string> lines = {parameter_line("restore_to_original_vm", "bool", "false",
                                                     "Invoke this option to restore VM into the original source:")};
    for (const auto& [name, description] : kPlacements) {
        lines.push_back(parameter_line(name, "string", choices[name], description));
    }
    lines.push_back(parameter_line("vm_name", "string", "", "Specifies the name that will be used for VM at restore:"));
    lines.push_back(parameter_line("buffer_size", "integer64", buffer_sizes(),
                                   "Specifies a number of virtual disk sectors for writing at ones during restore a "
                                   "virtual disk:"));
    lines.push_back(parameter_line("restore_vm_nics_connected_to_distributed_port_group", "bool", "false",
                                   "Invoke this option to restore VM with NIC(s), if corresponding NIC(s) in the VM "
                                   "has(ve) type DISTRIBUTED_PORTGROUP:"));
    print_listing(lines);
}
