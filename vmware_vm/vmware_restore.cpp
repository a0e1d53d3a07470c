// The restore road: the placement checks before kxfd extracts the archive,
// the source machine of a restore over it, the creation of a new machine
// from "vm.config" (or the stop of the source machine) and the writing of
// the extracted disk images into its disks.
//
// A machine that the restore created is deleted again when its
// configuration cannot be read or its disks cannot be written, or when the
// termination comes before its disks are all written; the source machine,
// and a machine that a replica application writes into, never are.
#include "kx_module_vmware_vm.h"

#include "json_body.h"
#include "kx_log_stream.h"
#include "kx_paths.h"
#include "kx_quoting.h"
#include "kx_utils_common.h"
#include "vm_records.h"
#include "vmware_utils.h"

#include <boost/filesystem.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>

namespace fs = boost::filesystem;

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kBeforeSignature = "virtual bool KxModule_VmWare_VM::before_restore()";
const char* const kAfterSignature = "virtual bool KxModule_VmWare_VM::after_restore()";
const char* const kDeploymentSignature = "virtual bool KxModule_VmWare_VM::deployment(const bool&)";
const char* const kDisksSignature = "bool KxModule_VmWare_VM::restore_virtual_disks(const VMSpec&)";
const char* const kCleanSignature = "void KxModule_VmWare_VM::clean_after_restore(bool)";
const char* const kTerminationSignature = "void KxModule_VmWare_VM::delete_machine_on_termination()";

// Disks are opened for writing with no special flags.
const uint32 kOpenForWriting = 0;

// Creations of a new machine under a free name, at the most: the first and
// those after a refusal because another machine took the name meanwhile.
constexpr int kCreationAttempts = 5;

// The same, in single quotes.
std::string in_quotes(const std::string& value)
{
    return korvax::escaped_for_log(korvax_common::single_quoted(value));
}

// The message of a placement object that vCenter Server does not have:
// `opening` is the object's kind and the quote before its identifier.
std::string missing_object(const std::string& opening, const std::string& id, const char* option)
{
    return ": " + opening + korvax::escaped_for_log(id) + "' that was set via option '" + option +
           "' does not exist in vSphere";
}

// The first listed object that `matches`. Null after an Error of `failure`
// when the listing failed (`listed` not 0), or of `missing` when no object
// matches; both are texts after the signature, their outside values shown.
template <class Item, class Matches>
const Item* find_listed(int listed, const std::vector<Item>& items, const std::string& failure,
                        const std::string& missing, Matches matches)
{
    if (listed != 0) {
        KxLogStream(KxLogLvl::Error) << kBeforeSignature << failure << std::endl;
        return nullptr;
    }
    const auto found = std::find_if(items.begin(), items.end(), matches);
    if (found == items.end()) {
        KxLogStream(KxLogLvl::Error) << kBeforeSignature << missing << std::endl;
        return nullptr;
    }
    return &*found;
}

// Whether the restore must have a placement setting: a folder and (unless
// a cluster or a host places the machine) a resource pool it must; a
// datastore and a network it may leave to vCenter Server.
enum class Setting { Required, Optional };

// An open placement setting takes `saved`, the backup's value, with an Info
// line that says so. False after an Error when a required setting has no
// saved value either; `label` names the setting in both lines.
bool take_from_backup(const char* label, const std::string& saved, Setting setting, std::string& value)
{
    if (saved.empty()) {
        if (setting == Setting::Optional) {
            return true;
        }
        KxLogStream(KxLogLvl::Error) << kBeforeSignature << ": " << label << " was not specified via module "
                                     << "restore parameters, also it was not collected during the backup" << std::endl;
        return false;
    }
    value = saved;
    KxLogStream(KxLogLvl::Info) << label << ": " << in_quotes(value)
                                << " will be used for restore as a default parameter" << std::endl;
    return true;
}

// The restore directory, where kxfd extracts the archive, exists.
bool restore_directory_exists(const std::string& directory)
{
    try {
        if (fs::exists(directory)) {
            return true;
        }
        KxLogStream(KxLogLvl::Error) << kBeforeSignature << ": directory " << korvax::escaped_for_log(directory)
                                     << " doesn't exist" << std::endl;
    } catch (const fs::filesystem_error& e) {
        KxLogStream(KxLogLvl::Error) << kBeforeSignature
                                     << ": filesystem exception: " << korvax::escaped_for_log(e.what()) << std::endl;
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << kBeforeSignature << ": std::exception:" << korvax::escaped_for_log(e.what())
                                     << std::endl;
    }
    return false;
}

// A size in bytes as vCenter Server writes it: decimal digits only.
bool parse_decimal(const std::string& text, uint64_t& value)
{
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return !text.empty() && error == std::errc() && stop == end;
}

// What keeps `image` from being written into a disk: null when it is a
// regular file, its status then in `st`.
const char* image_problem(const std::string& image, struct stat& st)
{
    if (::stat(image.c_str(), &st) != 0) {
        return std::strerror(errno);
    }
    return S_ISREG(st.st_mode) ? nullptr : "not a regular file";
}

// Ends the disk library session of a restore on every way out of it, also
// when an exception leaves the transfer.
class DiskLibrarySession {
public:
    DiskLibrarySession() = default;
    ~DiskLibrarySession() { end(); }
    DiskLibrarySession(const DiskLibrarySession&) = delete;
    DiskLibrarySession& operator=(const DiskLibrarySession&) = delete;

    // Starts the session with the machine `vm` under the name `identity`,
    // connected with the configured transports only: hot-add is never
    // asked for on restore. False after an Error, the session ended.
    bool start(const conf& settings, const std::string& vm, const std::string& identity)
    {
        if (!VmWareDiskLib::init(settings.vcenter_host, vm, settings.login, settings.thumbprint,
                                 korvax::paths::vmware_lib_dir(), static_cast<uint32>(settings.port),
                                 static_cast<uint32>(settings.nfc_host_port), identity, settings.ignore_access_errors,
                                 settings.disable_access_calls)) {
            end();
            KxLogStream(KxLogLvl::Error) << kDisksSignature
                                         << ": failed to initialize vmware disk library for deployment" << std::endl;
            return false;
        }
        if (!VmWareDiskLib::connect(settings.disk_transport, false)) {
            end();
            KxLogStream(KxLogLvl::Error) << kDisksSignature << ": failed to connect vmware disk library for deployment"
                                         << std::endl;
            return false;
        }
        return true;
    }

    void end()
    {
        if (!ended_) {
            ended_ = true;
            VmWareDiskLib::deinit();
        }
    }

private:
    bool ended_ = false;
};

} // namespace

// ---- before_restore ----

bool KxModule_VmWare_VM::before_restore()
{
    KxLogStream(KxLogLvl::Info) << "Got a task to restore an archive " << korvax::escaped_for_log(options_.record_id)
                                << std::endl;
    if (!restore_directory_exists(options_.tmp_operation_directory)) {
        return false;
    }
    if (without_deployment_restore) {
        return true;
    }
    return get_special_parameters() == 0 && apply_placement_defaults() && have_ca_file(kBeforeSignature) &&
           check_placement();
}

// The placement of the machine at backup time fills what the restore
// parameters leave open.
bool KxModule_VmWare_VM::apply_placement_defaults()
{
    const VmPersistentInfo info = read_backup_placement();
    vmware_module_conf& c = module_conf;
    const bool placed = !c.host_cluster.empty() || !c.host.empty() || !c.resource_pool.empty();
    return (placed || take_from_backup("Resouce pool", info.resource_pool, Setting::Required, c.resource_pool)) &&
           (!c.vm_folder.empty() || take_from_backup("VM folder", info.vm_folder, Setting::Required, c.vm_folder)) &&
           (!c.datastore.empty() || take_from_backup("Datastore", info.datastore, Setting::Optional, c.datastore)) &&
           (!c.network.empty() || take_from_backup("Network", info.network, Setting::Optional, c.network));
}

// "persistent_info" of the unpacked snapshot file; an empty record, after a
// Warning, when there is none to read.
VmPersistentInfo KxModule_VmWare_VM::read_backup_placement()
{
    VmPersistentInfo info;
    const std::string snapshot = reference_snapshot_directory_path();
    // Without a snapshot file there is no record to read (and the path would
    // name a file at the file-system root).
    if (!snapshot.empty() && fill_config(snapshot + "/" + kPersistentInfo, info) == 0) {
        return info;
    }
    KxLogStream(KxLogLvl::Warning) << ": unable to get persistent VM info for restore from " << kPersistentInfo
                                   << " file" << std::endl;
    return VmPersistentInfo();
}

// Every placement object that the restore names exists in vCenter Server
// and can take the machine, and the name chosen for it is free.
bool KxModule_VmWare_VM::check_placement()
{
    curlAPI api(vcenter_conf);
    datastores.clear();
    if (api.get_datastore_list(datastores) != 0) {
        KxLogStream(KxLogLvl::Error) << kBeforeSignature << ": unable to get list of datastores" << std::endl;
        hint_when_login_refused(api, kBeforeSignature);
        return false;
    }
    return check_datastore(api) && check_inventory_objects(api) && check_vm_name(api);
}

// The datastore exists and is accessible.
bool KxModule_VmWare_VM::check_datastore(curlAPI& api)
{
    const std::string& id = module_conf.datastore;
    if (id.empty()) {
        return true;
    }
    // The list was read before the checks.
    const DatastoreInfo* found = find_listed(0, datastores, "", missing_object("datastore '", id, "datastore"),
                                             [&id](const DatastoreInfo& d) { return d.datastore == id; });
    if (found == nullptr) {
        return false;
    }
    DatastoreInfo details = *found;
    if (api.get_datastore_info(details) != 0) {
        KxLogStream(KxLogLvl::Error) << kBeforeSignature << ": unable to get info of datastore "
                                     << korvax::escaped_for_log(str(details)) << std::endl;
        return false;
    }
    if (details.accessible != "true") {
        KxLogStream(KxLogLvl::Error) << kBeforeSignature << ": datastore " << korvax::escaped_for_log(str(details))
                                     << " that was set via option '"
                                     << "datastore"
                                     << "' exists but does not currently accessible in vSphere" << std::endl;
        return false;
    }
    return true;
}

// The VM folder, the resource pool, the cluster and the network exist; the
// host exists and is connected.
bool KxModule_VmWare_VM::check_inventory_objects(curlAPI& api)
{
    const vmware_module_conf& c = module_conf;
    const auto same = [](const std::string& id) { return [&id](const std::string& item) { return item == id; }; };
    if (!c.vm_folder.empty()) {
        std::vector<std::string> folders;
        const int listed = api.get_vm_folder_list(folders);
        if (find_listed(listed, folders, ": unable to get list of VM folders",
                        missing_object("VM folder'", c.vm_folder, "vm_folder"), same(c.vm_folder)) == nullptr) {
            return false;
        }
    }
    if (!c.resource_pool.empty()) {
        std::vector<std::string> pools;
        const int listed = api.get_resource_pools(pools);
        if (find_listed(listed, pools, ": unable to get list of resource pools",
                        missing_object("resource pool '", c.resource_pool, "resource_pool"),
                        same(c.resource_pool)) == nullptr) {
            return false;
        }
    }
    if (!c.host_cluster.empty()) {
        std::vector<ClusterSummary> clusters;
        const int listed = api.get_clusters(clusters);
        if (find_listed(listed, clusters, ": unable to get list of vSphere clusters",
                        missing_object("cluster '", c.host_cluster, "host_cluster"),
                        [&c](const ClusterSummary& s) { return s.cluster == c.host_cluster; }) == nullptr) {
            return false;
        }
    }
    return check_host(api) && check_network(api);
}

bool KxModule_VmWare_VM::check_host(curlAPI& api)
{
    const std::string& id = module_conf.host;
    if (id.empty()) {
        return true;
    }
    std::vector<HostSummary> hosts;
    const int listed = api.get_hosts(hosts);
    const HostSummary* host = find_listed(listed, hosts, ": unable to get list of vSphere hosts",
                                          missing_object("host '", id, "host"),
                                          [&id](const HostSummary& s) { return s.host == id; });
    if (host == nullptr) {
        return false;
    }
    if (host->connection_state != "CONNECTED") {
        KxLogStream(KxLogLvl::Error) << kBeforeSignature << ": host " << korvax::escaped_for_log(str(*host))
                                     << " that was set via option '"
                                     << "host"
                                     << "' currently unaccessible in vSphere" << std::endl;
        return false;
    }
    return true;
}

bool KxModule_VmWare_VM::check_network(curlAPI& api)
{
    const std::string& id = module_conf.network;
    if (id.empty()) {
        return true;
    }
    std::vector<NetworkSummary> networks;
    const int listed = api.get_networks(networks);
    return find_listed(listed, networks, ": unable to get list of vSphere networks",
                       missing_object("network '", id, "network"),
                       [&id](const NetworkSummary& n) { return n.network == id; }) != nullptr;
}

// The name that the user chose is free in the folder.
bool KxModule_VmWare_VM::check_vm_name(curlAPI& api)
{
    const vmware_module_conf& c = module_conf;
    if (c.vm_name.empty() || c.vm_folder.empty()) {
        return true;
    }
    bool exists = false;
    // The name is looked for as typed, as the creation would give it.
    if (api.vm_name_exists(kx_rest::json_escape(c.vm_name), c.vm_folder, exists) != 0) {
        KxLogStream(KxLogLvl::Error) << "Unable to check existence of virtual machine, name: '"
                                     << korvax::escaped_for_log(c.vm_name) << "',  folder: '"
                                     << korvax::escaped_for_log(c.vm_folder) << "'" << std::endl;
        return false;
    }
    if (exists) {
        KxLogStream(KxLogLvl::Error) << "Virtual machine with the name '" << korvax::escaped_for_log(c.vm_name)
                                     << "' already exists in vSphere in folder '"
                                     << korvax::escaped_for_log(c.vm_folder) << "'" << std::endl;
        return false;
    }
    return true;
}

// ---- after_restore, after_restore_last_file ----

bool KxModule_VmWare_VM::after_restore()
{
    if (!module_conf.restore_to_original_vm) {
        return true;
    }
    VMSpec saved;
    if (!read_saved_description(kAfterSignature, saved)) {
        return false;
    }
    curlAPI api(vcenter_conf);
    if (!api.does_vm_exist(saved.id)) {
        KxLogStream(KxLogLvl::Error) << kAfterSignature << ": original VM '" << korvax::escaped_for_log(saved.id)
                                     << "' does not exists, "
                                     << "but the flag '"
                                     << "restore_to_original_vm"
                                     << "' is set" << std::endl;
        return false;
    }
    target_vm_id = saved.id;
    return true;
}

bool KxModule_VmWare_VM::after_restore_last_file()
{
    return true;
}

// "vm.config" of the restore directory: the description that the backup
// saved. False after an Error after `signature`.
bool KxModule_VmWare_VM::read_saved_description(const char* signature, VMSpec& saved)
{
    if (fill_config(options_.tmp_operation_directory + "/" + kVmConfig, saved) == 0) {
        return true;
    }
    KxLogStream(KxLogLvl::Error) << signature << ": unable to get VM info from vm.config file" << std::endl;
    return false;
}

// ---- deployment ----

bool KxModule_VmWare_VM::deployment(const bool& /*is_replica*/)
{
    try {
        const int reason = check_client(false);
        if (reason != 0) {
            KxLogStream(KxLogLvl::Error) << "Unable to deploy VM on this client. Reason: " << reason << std::endl;
            return false;
        }
        VMSpec saved;
        if (!read_saved_description(kDeploymentSignature, saved)) {
            return false;
        }
        curlAPI api(vcenter_conf);
        VMSpec target;
        if (!prepare_target_machine(api, saved, target)) {
            return false;
        }
        api.logout();
        return write_target_disks(target);
    } catch (const fs::filesystem_error& e) {
        KxLogStream(KxLogLvl::Error) << kDeploymentSignature
                                     << ": filesystem exception: " << korvax::escaped_for_log(e.what()) << std::endl;
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << kDeploymentSignature << ": " << korvax::escaped_for_log(e.what()) << std::endl;
    }
    return false;
}

// The machine that the images are written into, with the disks they are
// written into in `target`: a new machine made from the saved description,
// or the source machine, stopped. Either way every image fits its disk
// before the first byte is written; a new machine goes again when it does
// not.
bool KxModule_VmWare_VM::prepare_target_machine(curlAPI& api, VMSpec& saved, VMSpec& target)
{
    const bool original = module_conf.restore_to_original_vm;
    if (!original && !create_machine(api, saved)) {
        return false;
    }
    if (api.get_vm_config(target_vm_id, target, {}) != 0) {
        KxLogStream(KxLogLvl::Error) << kDeploymentSignature
                                     << ": unable to get information for VM: " << korvax::escaped_for_log(target_vm_id)
                                     << std::endl;
        clean_after_restore(true);
        return false;
    }
    if (original) {
        return prepare_original_machine(api, saved, target);
    }
    if (!check_disk_images(target)) {
        KxLogStream(KxLogLvl::Error) << kDeploymentSignature << ": failed to restore VM's virtual disks" << std::endl;
        clean_after_restore(true);
        return false;
    }
    return true;
}

// The images into the disks of `target`; from then on the termination
// leaves the machine that the restore created.
bool KxModule_VmWare_VM::write_target_disks(const VMSpec& target)
{
    if (!restore_virtual_disks(target)) {
        KxLogStream(KxLogLvl::Error) << kDeploymentSignature << ": failed to restore VM's virtual disks" << std::endl;
        clean_after_restore(true);
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(clean_mutex);
    restore_progress.disks_written = true;
    return true;
}

// A new machine from the saved description, placed as the restore
// parameters say. Without a name of the user's it takes a free name derived
// from the saved one; when a machine of that name is made between the look
// and the creation (another restore of the same backup: vCenter Server
// takes a second or more to create a machine), it takes the next free name,
// a few times at the most. A name of the user's that is taken stays a
// failure.
bool KxModule_VmWare_VM::create_machine(curlAPI& api, VMSpec& spec)
{
    const bool free_name = module_conf.vm_name.empty();
    const std::string saved_name = spec.name;
    place_new_machine(spec);
    for (int attempt = 1;; ++attempt) {
        if (free_name && !take_free_name(api, saved_name, spec)) {
            return false;
        }
        // The last attempt reports a taken name as the failure it is.
        bool name_taken = false;
        const bool another_name = free_name && attempt < kCreationAttempts;
        if (send_creation(api, spec, another_name ? &name_taken : nullptr)) {
            break;
        }
        if (!name_taken) {
            KxLogStream(KxLogLvl::Error) << kDeploymentSignature << ": unable to create the virtual machine"
                                         << std::endl;
            return false;
        }
        KxLogStream(KxLogLvl::Info) << "Virtual machine with the name '"
                                    << korvax::escaped_for_log(kx_rest::json_string_value(spec.name))
                                    << "' was created meanwhile in vSphere in folder '"
                                    << korvax::escaped_for_log(module_conf.vm_folder)
                                    << "'; the next free name is taken" << std::endl;
    }
    KxLogStream(KxLogLvl::Info) << "Virtual Machine '" << korvax::escaped_for_log(kx_rest::json_string_value(spec.name))
                                << "' was created successfully,"
                                << " VM ID: '" << korvax::escaped_for_log(target_vm_id) << "'" << std::endl;
    return true;
}

// The user's name for the machine, when given, and its placement from the
// restore parameters; with a network given, every network adapter on it.
void KxModule_VmWare_VM::place_new_machine(VMSpec& spec) const
{
    const vmware_module_conf& c = module_conf;
    if (!c.vm_name.empty()) {
        // Typed by the user: every quote and backslash is part of the name.
        spec.name = kx_rest::json_escape(c.vm_name);
    }
    spec.placement.cluster = c.host_cluster;
    spec.placement.datastore = c.datastore;
    spec.placement.folder = c.vm_folder;
    spec.placement.host = c.host;
    spec.placement.resource_pool = c.resource_pool;
    if (!c.network.empty()) {
        for (VmEthernetSpec& nic : spec.nics) {
            nic.backing.network = c.network;
        }
    }
}

// A name that is free in the folder now, derived from `saved_name`.
bool KxModule_VmWare_VM::take_free_name(curlAPI& api, const std::string& saved_name, VMSpec& spec)
{
    spec.name = saved_name;
    if (api.get_free_vm_name(module_conf.vm_folder, spec.name) == 0) {
        return true;
    }
    KxLogStream(KxLogLvl::Error) << "Unable to get new name for virtual machine, name: '"
                                 << korvax::escaped_for_log(spec.name) << "',  folder: '"
                                 << korvax::escaped_for_log(module_conf.vm_folder) << "'" << std::endl;
    return false;
}

// One creation request. A termination that comes while vCenter Server
// creates the machine waits for its answer, so the machine is known and
// goes again; once the termination has begun, no machine is created.
bool KxModule_VmWare_VM::send_creation(curlAPI& api, const VMSpec& spec, bool* name_taken)
{
    std::unique_lock<std::recursive_mutex> lock(clean_mutex);
    if (shutdown_requested.load()) {
        lock.unlock();
        KxModuleSignalHandler::hold_if_terminating();
    }
    const bool distributed = module_conf.restore_vm_nics_connected_to_distributed_port_group;
    const int created = name_taken != nullptr ? api.create_vm(spec, target_vm_id, distributed, *name_taken)
                                              : api.create_vm(spec, target_vm_id, distributed);
    if (created != 0) {
        return false;
    }
    restore_progress.created_vm = target_vm_id;
    return true;
}

// The source machine still has every disk that the backup holds, each
// image fits its disk, and the machine is stopped. Its disks that the
// backup does not hold (left out by the disk black list) have no image: they
// are left as they are.
bool KxModule_VmWare_VM::prepare_original_machine(curlAPI& api, const VMSpec& saved, VMSpec& target)
{
    std::set<std::string> saved_keys;
    for (const DiskSpec& disk : saved.disks) {
        const bool present = std::any_of(target.disks.begin(), target.disks.end(),
                                         [&disk](const DiskSpec& d) { return d.key == disk.key; });
        if (!present) {
            KxLogStream(KxLogLvl::Error) << kDeploymentSignature << ": restore to original VM '"
                                         << korvax::escaped_for_log(target_vm_id)
                                         << "' was requested, but this VM does not contain original disk ID: "
                                         << korvax::escaped_for_log(disk.key) << std::endl;
            return false;
        }
        saved_keys.insert(disk.key);
    }
    const auto not_saved = [&saved_keys](const DiskSpec& d) { return saved_keys.count(d.key) == 0; };
    VMSpec written = target;
    written.disks.erase(std::remove_if(written.disks.begin(), written.disks.end(), not_saved), written.disks.end());
    // Nothing is stopped or written unless every disk can be.
    if (!check_disk_images(written)) {
        KxLogStream(KxLogLvl::Error) << kDeploymentSignature << ": failed to restore VM's virtual disks" << std::endl;
        return false;
    }
    if (api.check_and_stop_vm(target_vm_id) != 0) {
        KxLogStream(KxLogLvl::Error) << kDeploymentSignature
                                     << ": check_and_stop_vm() failed for: " << korvax::escaped_for_log(target_vm_id)
                                     << std::endl;
        return false;
    }
    for (const DiskSpec& disk : target.disks) {
        if (not_saved(disk)) {
            KxLogStream(KxLogLvl::Info) << "Disk " << korvax::escaped_for_log(disk.key) << " of VM '"
                                        << korvax::escaped_for_log(target_vm_id)
                                        << "' is not in the backup; it is left as it is" << std::endl;
        }
    }
    target = std::move(written);
    return true;
}

// ---- check_disk_images ----

// The checks of the images that restore_virtual_disks writes, made before
// the source machine is stopped and before the first byte is written, so
// that a restore never stops with some disks written and others not. Every
// disk is looked at, so that one restore names every image that does not
// fit. The per-upload size check stays: it compares the image with the disk
// library's own size of the disk, also where vCenter Server gives none.
bool KxModule_VmWare_VM::check_disk_images(const VMSpec& spec)
{
    bool fit = true;
    for (const DiskSpec& disk : spec.disks) {
        if (!check_disk_image(disk)) {
            fit = false;
        }
    }
    return fit;
}

bool KxModule_VmWare_VM::check_disk_image(const DiskSpec& disk)
{
    // The disk's key names its image in the restore directory.
    if (!kx_utils_common::is_plain_file_name(disk.key)) {
        KxLogStream(KxLogLvl::Error) << kDisksSignature << ": the disk key "
                                     << korvax::escaped_for_log(korvax::as_quoted(disk.key)) << " of '"
                                     << korvax::escaped_for_log(disk.vmdk_file) << "' is not a plain file name"
                                     << std::endl;
        return false;
    }
    const std::string image = options_.tmp_operation_directory + "/" + disk.key;
    struct stat st {};
    if (const char* problem = image_problem(image, st)) {
        KxLogStream(KxLogLvl::Error) << kDisksSignature << ": no image of the remote disk: '"
                                     << korvax::escaped_for_log(disk.vmdk_file) << "': local file: '"
                                     << korvax::escaped_for_log(image) << "', error: " << problem << std::endl;
        return false;
    }
    if (check_file_to_restore_for_sparse(image) != 0) {
        KxLogStream(KxLogLvl::Warning) << kDisksSignature << ": sparse file detected: " << in_quotes(image)
                                       << std::endl;
        return false;
    }
    // vCenter Server gives the size in bytes; without one, the upload's
    // check decides.
    uint64_t capacity = 0;
    if (parse_decimal(disk.capacity, capacity) && static_cast<uint64_t>(st.st_size) != capacity) {
        KxLogStream(KxLogLvl::Error) << kDisksSignature << ": local file: '" << korvax::escaped_for_log(image)
                                     << "' holds " << st.st_size << " bytes, the remote disk: '"
                                     << korvax::escaped_for_log(disk.vmdk_file) << "' holds " << disk.capacity
                                     << " bytes" << std::endl;
        return false;
    }
    return true;
}

// ---- restore_virtual_disks ----

bool KxModule_VmWare_VM::restore_virtual_disks(const VMSpec& spec)
{
    VmWareDiskLib library;
    DiskLibrarySession session;
    if (!session.start(vcenter_conf, target_vm_id, "restore_" + options_.record_id)) {
        return false;
    }
    for (const DiskSpec& target_disk : spec.disks) {
        DiskSpec disk = target_disk;
        get_datastore_info_for_disk(datastores, disk);
        // check_disk_images found the key a plain file name and its image fit.
        const std::string image = options_.tmp_operation_directory + "/" + disk.key;
        const std::string path = disk_file_path(disk);
        if (!library.upload_local_disk_remotely(path, image, module_conf.buffer_size,
                                                static_cast<uint32>(vcenter_conf.workers), disk.key, kOpenForWriting)) {
            // Writing that the termination stopped is not the restore's
            // failure: the termination cleans up and ends the process.
            KxModuleSignalHandler::hold_if_terminating();
            session.end();
            KxLogStream(KxLogLvl::Error) << kDisksSignature << ": failed to upload data to remote disk: '"
                                         << korvax::escaped_for_log(disk.vmdk_file) << "' from local file :'"
                                         << korvax::escaped_for_log(image) << "'" << std::endl;
            return false;
        }
    }
    session.end();
    return true;
}

// ---- clean_after_restore, delete_machine_on_termination ----

void KxModule_VmWare_VM::clean_after_restore(bool remove)
{
    // A failure that the termination caused is not the operation's to
    // handle: the termination ends the process.
    KxModuleSignalHandler::hold_if_terminating();
    if (!remove || module_conf.restore_to_original_vm || options_.operation == KxModuleOperations::ApplyReplica) {
        return;
    }
    delete_created_machine(kCleanSignature, "");
}

void KxModule_VmWare_VM::delete_machine_on_termination()
{
    try {
        std::lock_guard<std::recursive_mutex> lock(clean_mutex);
        const RestoreProgress& progress = restore_progress;
        // A restore over the source machine creates none; the source
        // machine is never deleted.
        if (progress.created_vm.empty() || progress.disks_written || progress.deletion_run ||
            module_conf.restore_to_original_vm) {
            return;
        }
        KxLogStream(KxLogLvl::Warning) << kTerminationSignature << ": the restore created VM "
                                       << korvax::escaped_for_log(progress.created_vm)
                                       << " and did not write all its disks; the machine is deleted" << std::endl;
        delete_created_machine(kTerminationSignature,
                               "; a virtual machine with partly written disks may be left in vSphere");
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << kTerminationSignature
                                     << ": std::exception: " << korvax::escaped_for_log(e.what()) << std::endl;
    }
}

void KxModule_VmWare_VM::delete_created_machine(const char* signature, const std::string& consequence)
{
    try {
        // The other thread's deletion, under way, ends before this one looks.
        std::lock_guard<std::recursive_mutex> lock(clean_mutex);
        RestoreProgress& progress = restore_progress;
        if (progress.created_vm.empty() || progress.deletion_run) {
            return;
        }
        progress.deletion_run = true;
        // Every request of the client has the configured time-out, so a
        // vCenter Server that does not answer holds neither the operation
        // nor the termination for long.
        curlAPI api(vcenter_conf);
        if (api.delete_vm(progress.created_vm) != 0) {
            KxLogStream(KxLogLvl::Error) << signature
                                         << ": unable to delete VM: " << korvax::escaped_for_log(progress.created_vm)
                                         << consequence << std::endl;
            return;
        }
        KxLogStream(KxLogLvl::Info) << "Virtual Machine '" << korvax::escaped_for_log(progress.created_vm)
                                    << "' is now deleted" << std::endl;
    } catch (const fs::filesystem_error& e) {
        KxLogStream(KxLogLvl::Error) << signature << ": filesystem exception: " << korvax::escaped_for_log(e.what())
                                     << consequence << std::endl;
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << signature << ": std::exception: " << korvax::escaped_for_log(e.what())
                                     << consequence << std::endl;
    }
}
