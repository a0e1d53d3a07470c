// The backup road: the machine's description, the guest scripts, the VM
// snapshot made by the connector program, the placement record, the disk
// images (or the hot-added disks) and the list file that tells kxfd what to
// archive; the clean-up after kxfd; the deletion of the machine in archiving
// mode.
#include "kx_module_vmware_vm.h"

#include "kx_log_stream.h"
#include "kx_paths.h"
#include "kx_quoting.h"
#include "kx_run.h"
#include "kx_utils_common.h"
#include "vm_records.h"
#include "vmware_utils.h"
#include "vmware_results.h"

#include <boost/filesystem.hpp>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace fs = boost::filesystem;

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kPrepareSignature = "virtual bool KxModule_VmWare_VM::prepare_resource_before_backup(const bool&)";
const char* const kReleaseSignature = "virtual bool KxModule_VmWare_VM::release_resource_after_backup()";
const char* const kArchivingSignature = "virtual void KxModule_VmWare_VM::make_archiving()";
const char* const kCleanSignature = "int KxModule_VmWare_VM::clean_after_backup()";
const char* const kSnapshotSignature = "int KxModule_VmWare_VM::do_snapshot_action(SnapAction)";
const char* const kTerminationSignature = "void KxModule_VmWare_VM::delete_snapshot_on_termination()";
const char* const kDisksSignature =
    "bool KxModule_VmWare_VM::backup_virtual_disks(const VMSpec&, std::map<std::__cxx11::basic_string<char>, "
    "std::__cxx11::basic_string<char> >&, const string&)";

// The default guest script: a path inside the guest, the same on every
// guest whatever the installation root of this host.
const char* const kDefaultGuestScript = "/opt/korvax/scripts/vmware_vm.sh";
// The guest's test program and the arguments that look for that script.
const char* const kGuestTest = "/usr/bin/test";
const char* const kGuestTestArguments = "-f /opt/korvax/scripts/vmware_vm.sh";
// Disks are read (and hot-added) read-only.
const uint32 kOpenReadOnly = VIXDISKLIB_FLAG_OPEN_READ_ONLY;
// What the connector says when "-del" finds no snapshot of the backup on the
// machine: there is none left to delete.
const char* const kNoSnapshotToDelete = "has no snapshot";
// How long a connector run may take once the termination has begun: enough
// for the connector to log in and have vCenter Server start the snapshot
// task, which goes on without it; a vCenter Server that does not answer in
// that time does not hold the end of the module.
constexpr std::chrono::seconds kConnectorLimitOnTermination{60};

} // namespace

std::string KxModule_VmWare_VM::catalogue_path() const
{
    if (!kx_utils_common::is_plain_file_name(options_.archive_name)) {
        return "";
    }
    return options_.tmp_operation_directory + "/" + options_.archive_name;
}

bool KxModule_VmWare_VM::prepare_resource_before_backup(const bool& /*is_replica*/)
{
    if (!accept_backup_task()) {
        return false;
    }
    curlAPI api(vcenter_conf);
    const std::string catalogue = catalogue_path();
    if (!make_catalogue(catalogue)) {
        return false;
    }
    BackupProgress& progress = backup_progress;
    try {
        return capture_resource(api, catalogue, progress);
    } catch (...) {
        // Whatever escapes still leaves nothing of the backup behind: no
        // frozen guest, no VM snapshot, no work files.
        undo_preparation(api, progress);
        throw;
    }
}

// The task as the log tells it; then this client must be able to run the
// module, and the module options of the task must go together. Nothing is
// made yet, so a refusal has nothing to undo.
bool KxModule_VmWare_VM::accept_backup_task()
{
    KxLogStream(KxLogLvl::Info) << "\n"
                                << "Got a task to make " << kind_of_backup(options_.backup_type) << " backup of VM '"
                                << korvax::escaped_for_log(options_.resource) << "'" << std::endl;
    KxLogStream(KxLogLvl::Info) << "Copy name: " << korvax::escaped_for_log(options_.archive_name) << std::endl;
    if (check_client(false) != 0) {
        KxLogStream(KxLogLvl::Error) << kPrepareSignature << ": unable to run the module on this client" << std::endl;
        return false;
    }
    if (get_special_parameters() != 0) {
        KxLogStream(KxLogLvl::Error) << kPrepareSignature << ": invalid combination of module options" << std::endl;
        return false;
    }
    return true;
}

// A new, empty catalogue in place of one that an earlier run left.
bool KxModule_VmWare_VM::make_catalogue(const std::string& catalogue)
{
    if (catalogue.empty()) {
        KxLogStream(KxLogLvl::Error) << kPrepareSignature << ": the archive name "
                                     << korvax::escaped_for_log(korvax::as_quoted(options_.archive_name))
                                     << " is not a plain file name" << std::endl;
        return false;
    }
    try {
        if (fs::exists(catalogue)) {
            KxLogStream(KxLogLvl::Warning)
                << "Catalog exists: " << korvax::escaped_for_log(catalogue) << ". Delete it" << std::endl;
            fs::remove_all(catalogue);
        }
        fs::create_directories(catalogue);
        return true;
    } catch (const fs::filesystem_error& e) {
        KxLogStream(KxLogLvl::Error) << kPrepareSignature
                                     << ": filesystem exception: " << korvax::escaped_for_log(e.what()) << std::endl;
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << kPrepareSignature << ": std::exception: " << korvax::escaped_for_log(e.what())
                                     << std::endl;
    }
    clean_after_backup();
    return false;
}

// The capture of the machine into the catalogue: its description, the guest
// script before the VM snapshot, the snapshot and the script after it, the
// placement record, the disks and the list file for kxfd. Every failure
// undoes what the road has made so far and gives false.
bool KxModule_VmWare_VM::capture_resource(curlAPI& api, const std::string& catalogue, BackupProgress& progress)
{
    VMSpec spec;
    std::map<std::string, std::string> archive;
    if (!describe_machine(api, catalogue, spec, archive)) {
        clean_after_backup();
        return false;
    }
    if (!run_script_before_snapshot(api, progress)) {
        // A script that failed part-way may have frozen the guest.
        undo_preparation(api, progress);
        return false;
    }
    if (!start_disk_library(api, progress)) {
        return false;
    }
    if (!take_snapshot(api, progress) || !save_placement(api, spec)) {
        undo_preparation(api, progress);
        return false;
    }
    api.logout();
    if (!copy_disks(spec, archive, catalogue)) {
        KxLogStream(KxLogLvl::Error) << kPrepareSignature << ": failed to backup VM's virtual disks" << std::endl;
        undo_preparation(api, progress);
        return false;
    }
    if (!add_to_kxfd_list_file(options_.resource_list_file, archive, false)) {
        KxLogStream(KxLogLvl::Error) << kPrepareSignature << ": failed to add paths to the resource list file: "
                                     << korvax::escaped_for_log(options_.resource_list_file) << std::endl;
        undo_preparation(api, progress);
        return false;
    }
    return true;
}

// The machine's configuration, with the datastores of its disks and the
// datacenter that holds it, written as "vm.config" into the catalogue.
bool KxModule_VmWare_VM::describe_machine(curlAPI& api, const std::string& catalogue, VMSpec& spec,
                                          std::map<std::string, std::string>& archive)
{
    spec.id = options_.resource;
    if (api.get_vm_config(options_.resource, spec, module_conf.disks_black_list) != 0) {
        KxLogStream(KxLogLvl::Error) << kPrepareSignature << ": unable to get information for VM: "
                                     << korvax::escaped_for_log(options_.resource) << std::endl;
        return false;
    }
    options_.resource_list_file = catalogue + "." + "kxfd.list";
    if (!read_datastores(api) || !find_datacenter(api)) {
        return false;
    }
    for (DiskSpec& disk : spec.disks) {
        get_datastore_info_for_disk(datastores, disk);
    }
    const std::string path = catalogue + "/" + kVmConfig;
    if (!save_struct_to_file(path, spec)) {
        KxLogStream(KxLogLvl::Error) << kPrepareSignature << ": unable to create virtual machine config file: "
                                     << korvax::escaped_for_log(path) << std::endl;
        return false;
    }
    archive[path] = kVmConfig;
    KxLogStream(KxLogLvl::Info) << "VM configuration was captured here: " << korvax::escaped_for_log(path) << std::endl;
    return true;
}

bool KxModule_VmWare_VM::read_datastores(curlAPI& api)
{
    datastores.clear();
    if (api.get_datastore_list(datastores) != 0) {
        KxLogStream(KxLogLvl::Error) << kPrepareSignature << ": unable to get list of datastores" << std::endl;
        return false;
    }
    for (DatastoreInfo& datastore : datastores) {
        if (api.get_datastore_info(datastore) != 0) {
            KxLogStream(KxLogLvl::Error) << kPrepareSignature << ": unable to get info for datastore: "
                                         << korvax::escaped_for_log(datastore.datastore) << std::endl;
            return false;
        }
    }
    return true;
}

// The connector is told the datacenter only when there is a choice.
bool KxModule_VmWare_VM::find_datacenter(curlAPI& api)
{
    std::vector<DatacenterSummary> datacenters;
    if (api.get_datacenters(datacenters) != 0) {
        KxLogStream(KxLogLvl::Error) << kPrepareSignature << ": unable to get the list VSphere datacenters"
                                     << std::endl;
        return false;
    }
    if (datacenters.size() < 2) {
        return true;
    }
    for (const DatacenterSummary& datacenter : datacenters) {
        std::vector<std::string> vms;
        if (api.get_vms_in_datacenter(datacenter.datacenter, vms) != 0) {
            KxLogStream(KxLogLvl::Error) << kPrepareSignature << ": unable to get the list of VMs in datacenter: '"
                                         << korvax::escaped_for_log(datacenter.name) << "'" << std::endl;
            return false;
        }
        if (std::find(vms.begin(), vms.end(), options_.resource) != vms.end()) {
            datacenter_name = datacenter.name;
            break;
        }
    }
    return true;
}

// The guest script before the snapshot, when the guest's tools run: the
// configured one, or else the default script. The default script is looked
// for only with a user name and a password for it; a guest without it is
// backed up without a script. Once the script is started, whatever its end,
// the script after the snapshot is due.
bool KxModule_VmWare_VM::run_script_before_snapshot(curlAPI& api, BackupProgress& progress)
{
    if (!guest_tools_running) {
        return true;
    }
    const vmware_module_conf& c = module_conf;
    std::string arguments = c.script_before_snapshot_arguments;
    unsigned int timeout = c.execution_script_timeout;
    if (!c.script_before_snapshot.empty()) {
        progress.script_before_started = true;
        return api.run_script_inside_vm(options_.resource, c.script_before_snapshot_username,
                                        c.script_before_snapshot_password, c.script_before_snapshot, arguments,
                                        timeout) == 0;
    }
    if (c.script_before_snapshot_username.empty() || c.script_before_snapshot_password.empty()) {
        return true;
    }
    std::string test_arguments = kGuestTestArguments;
    unsigned int test_timeout = 1;
    if (api.run_script_inside_vm(options_.resource, c.script_before_snapshot_username,
                                 c.script_before_snapshot_password, kGuestTest, test_arguments, test_timeout) != 0) {
        return true;
    }
    KxLogStream(KxLogLvl::Info) << "Default script exists in VM: " << kDefaultGuestScript << std::endl;
    progress.default_script_found = true;
    progress.script_before_started = true;
    return api.run_script_inside_vm(options_.resource, c.script_before_snapshot_username,
                                    c.script_before_snapshot_password, kDefaultGuestScript, arguments, timeout) == 0;
}

// The guest script after the snapshot: 0 when it ran, -1 when there is none
// to run, 1 when it failed.
int KxModule_VmWare_VM::run_script_after_snapshot(curlAPI& api, BackupProgress& progress)
{
    if (!guest_tools_running) {
        return -1;
    }
    // Once, whether the backup or the termination gets here first.
    std::lock_guard<std::recursive_mutex> lock(clean_mutex);
    if (progress.script_after_ran) {
        return -1;
    }
    const vmware_module_conf& c = module_conf;
    std::string script = c.script_after_snapshot;
    if (script.empty()) {
        if (c.script_after_snapshot_username.empty() || c.script_after_snapshot_password.empty() ||
            !progress.default_script_found) {
            return -1;
        }
        script = kDefaultGuestScript;
    }
    std::string arguments = c.script_after_snapshot_arguments;
    unsigned int timeout = c.execution_script_timeout;
    progress.script_after_ran = true;
    return api.run_script_inside_vm(options_.resource, c.script_after_snapshot_username,
                                    c.script_after_snapshot_password, script, arguments, timeout) == 0
               ? 0
               : 1;
}

// The disk library session, named after the backup.
bool KxModule_VmWare_VM::start_disk_library(curlAPI& api, BackupProgress& progress)
{
    const std::string identity = kind_of_backup(options_.backup_type) + "_backup_" + options_.resource;
    progress.library_started = true;
    if (VmWareDiskLib::init(vcenter_conf.vcenter_host, options_.resource, vcenter_conf.login, vcenter_conf.thumbprint,
                            korvax::paths::vmware_lib_dir(), static_cast<uint32>(vcenter_conf.port),
                            static_cast<uint32>(vcenter_conf.nfc_host_port), identity,
                            vcenter_conf.ignore_access_errors, vcenter_conf.disable_access_calls)) {
        return true;
    }
    undo_preparation(api, progress);
    KxLogStream(KxLogLvl::Error) << kPrepareSignature << ": failed to initialize vmware disk library for backup"
                                 << std::endl;
    return false;
}

// The VM snapshot by the connector, then the guest script after it.
bool KxModule_VmWare_VM::take_snapshot(curlAPI& api, BackupProgress& progress)
{
    KxLogStream(KxLogLvl::Info) << "Making snapshot for VM " << korvax::escaped_for_log(options_.resource) << " ..."
                                << std::endl;
    {
        // A termination that ends the connector does not stop vCenter
        // Server from finishing the snapshot.
        std::lock_guard<std::recursive_mutex> lock(clean_mutex);
        snapshot_requested = true;
    }
    const ConnectorOutcome outcome = run_connector(CREATE, KxLogLvl::Error);
    if (outcome != ConnectorOutcome::Done) {
        // The guest goes on first; then what vCenter Server may have made
        // all the same goes.
        thaw_guest(api, progress, kPrepareSignature);
        delete_unreported_snapshot(outcome);
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(clean_mutex);
        snapshot_made = true;
    }
    return run_script_after_snapshot(api, progress) != 1;
}

void KxModule_VmWare_VM::delete_unreported_snapshot(ConnectorOutcome snap)
{
    std::lock_guard<std::recursive_mutex> lock(clean_mutex);
    if (snapshot_settled || snap == ConnectorOutcome::EndedByTermination) {
        return;
    }
    KxLogStream(KxLogLvl::Info) << "Removing snapshot for VM " << korvax::escaped_for_log(options_.resource)
                                << ", which the connector did not report made ..." << std::endl;
    const ConnectorOutcome outcome = run_connector(DELETE, KxLogLvl::Warning);
    if (outcome == ConnectorOutcome::EndedByTermination) {
        return;
    }
    // Run to its end: another run would only repeat it.
    snapshot_settled = true;
    if (outcome == ConnectorOutcome::Failed) {
        KxLogStream(KxLogLvl::Warning) << kPrepareSignature << ": unable to delete snapshot for VM: "
                                       << korvax::escaped_for_log(options_.resource)
                                       << "; there may be none, or a VM snapshot may be left on the machine"
                                       << std::endl;
    }
}

// Where the machine is placed, in "persistent_info" of the snapshot
// directory: a restore takes it as its default placement.
bool KxModule_VmWare_VM::save_placement(curlAPI& api, const VMSpec& spec)
{
    VmPersistentInfo info;
    if (api.get_folder_of_vm(spec.id, info.vm_folder) != 0) {
        KxLogStream(KxLogLvl::Error) << kPrepareSignature
                                     << ": unable to get folder of VM: " << korvax::escaped_for_log(str(spec))
                                     << std::endl;
        return false;
    }
    if (api.get_resource_pool_of_vm(spec.id, info.resource_pool) != 0) {
        KxLogStream(KxLogLvl::Error) << kPrepareSignature
                                     << ": unable to get resource pool of VM: " << korvax::escaped_for_log(str(spec))
                                     << std::endl;
        return false;
    }
    info.datastore = spec.disks.empty() ? "" : spec.disks.front().datastore.datastore;
    info.network = spec.nics.empty() ? "" : spec.nics.front().backing.network;
    const std::string path = snapshot_directory_path() + "/" + kPersistentInfo;
    if (!save_struct_to_file(path, info)) {
        KxLogStream(KxLogLvl::Error) << kPrepareSignature
                                     << ": unable to create VM persistent info file: " << korvax::escaped_for_log(path)
                                     << std::endl;
        return false;
    }
    return true;
}

// The clean-up of a failure from the guest script before the snapshot on: a
// guest that the script before the snapshot may have frozen gets the script
// after it; hot-added disks, which hold the snapshot's disks, are let go;
// then the work files and the VM snapshot go, and the disk library session
// ends (ending it again after the disk copy ended it does nothing).
void KxModule_VmWare_VM::undo_preparation(curlAPI& api, BackupProgress& progress)
{
    thaw_guest(api, progress, kPrepareSignature);
    if (progress.library_started) {
        end_hotadd_session();
    }
    clean_after_backup();
    if (progress.library_started) {
        VmWareDiskLib::deinit();
    }
}

void KxModule_VmWare_VM::thaw_guest(curlAPI& api, BackupProgress& progress, const char* signature)
{
    std::lock_guard<std::recursive_mutex> lock(clean_mutex);
    if (progress.script_before_started && !progress.script_after_ran) {
        KxLogStream(KxLogLvl::Warning) << signature
                                       << ": the backup stops after the guest script before the snapshot; the guest "
                                          "script after the snapshot runs now"
                                       << std::endl;
        run_script_after_snapshot(api, progress);
    }
}

// The disk copy; an exception inside it ends the copy like its failure.
bool KxModule_VmWare_VM::copy_disks(const VMSpec& spec, std::map<std::string, std::string>& archive,
                                    const std::string& catalogue)
{
    try {
        return backup_virtual_disks(spec, archive, catalogue);
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << kDisksSignature << ": std::exception: " << korvax::escaped_for_log(e.what())
                                     << std::endl;
    }
    end_hotadd_session();
    VmWareDiskLib::deinit();
    return false;
}

bool KxModule_VmWare_VM::backup_virtual_disks(const VMSpec& spec, std::map<std::string, std::string>& archive,
                                              const std::string& catalogue)
{
    for (const DiskSpec& disk : spec.disks) {
        // The key names the image in the catalogue and in the archive.
        if (!kx_utils_common::is_plain_file_name(disk.key)) {
            VmWareDiskLib::deinit();
            KxLogStream(KxLogLvl::Error) << kDisksSignature << ": the disk key "
                                         << korvax::escaped_for_log(korvax::as_quoted(disk.key)) << " of '"
                                         << korvax::escaped_for_log(disk.vmdk_file) << "' is not a plain file name"
                                         << std::endl;
            return false;
        }
    }
    const bool hotadd = module_conf.use_hotadd;
    if (!VmWareDiskLib::connect(hotadd ? "hotadd" : vcenter_conf.disk_transport, true)) {
        VmWareDiskLib::deinit();
        KxLogStream(KxLogLvl::Error) << kDisksSignature << ": failed to connect vmware disk library for backup"
                                     << std::endl;
        return false;
    }
    return hotadd ? attach_disks(spec, archive) : dump_disks(spec, archive, catalogue);
}

bool KxModule_VmWare_VM::attach_disks(const VMSpec& spec, std::map<std::string, std::string>& archive)
{
    for (const DiskSpec& disk : spec.disks) {
        std::string device;
        if (!disk_lib.open_remote_disk_as_hotadd(disk_file_path(disk), kOpenReadOnly, disk.key, device)) {
            disk_lib.close_opened_remote_disks();
            VmWareDiskLib::deinit();
            KxLogStream(KxLogLvl::Error) << kDisksSignature << ": failed to open remote disk: '"
                                         << korvax::escaped_for_log(disk.vmdk_file) << "'" << std::endl;
            return false;
        }
        archive[device] = disk.key;
    }
    return true;
}

bool KxModule_VmWare_VM::dump_disks(const VMSpec& spec, std::map<std::string, std::string>& archive,
                                    const std::string& catalogue)
{
    for (const DiskSpec& disk : spec.disks) {
        const std::string local = catalogue + "/" + disk.key;
        if (!disk_lib.dump_remote_disk_locally(disk_file_path(disk), local, module_conf.buffer_size,
                                               static_cast<uint32>(vcenter_conf.workers), disk.key, 0)) {
            // A copy that the termination stopped is not the backup's
            // failure: the termination cleans up and ends the process.
            KxModuleSignalHandler::hold_if_terminating();
            VmWareDiskLib::deinit();
            KxLogStream(KxLogLvl::Error) << kDisksSignature << ": failed to dump remote disk: '"
                                         << korvax::escaped_for_log(disk.vmdk_file) << "' to local file: '"
                                         << korvax::escaped_for_log(local) << "'" << std::endl;
            return false;
        }
        archive[local] = disk.key;
    }
    if (!VmWareDiskLib::deinit()) {
        KxLogStream(KxLogLvl::Warning) << kDisksSignature << ": failed to deinitialize vmware disk library for backup"
                                       << std::endl;
    }
    return true;
}

void KxModule_VmWare_VM::get_datastore_info_for_disk(const std::vector<DatastoreInfo>& datastores_list, DiskSpec& disk)
{
    // "[datastore name] path/in/datastore.vmdk": a datastore name may hold
    // blanks, so the name ends at the first "] ".
    const std::string& file = disk.vmdk_file;
    const std::size_t close = file.find("] ");
    std::string name;
    if (!file.empty() && file.front() == '[' && close != std::string::npos) {
        name = file.substr(1, close - 1);
        disk.vmdk_path = file.substr(close + 2);
    } else {
        const std::size_t blank = file.find(' ');
        name = file.substr(0, blank);
        if (name.size() > 2) {
            name = name.substr(1, name.size() - 2);
        }
        if (blank != std::string::npos) {
            disk.vmdk_path = file.substr(blank + 1, file.find(' ', blank + 1) - blank - 1);
        }
    }
    disk.datastore.name = name;
    for (const DatastoreInfo& datastore : datastores_list) {
        if (datastore.name == name) {
            disk.datastore = datastore;
            break;
        }
    }
}

int KxModule_VmWare_VM::do_snapshot_action(SnapAction action)
{
    const ConnectorOutcome outcome = run_connector(action, KxLogLvl::Error);
    const bool done = outcome == ConnectorOutcome::Done || outcome == ConnectorOutcome::NoSnapshot;
    return done ? vmware_result::Success : vmware_result::StepFailed;
}

KxModule_VmWare_VM::ConnectorOutcome KxModule_VmWare_VM::run_connector(SnapAction action, KxLogLvl::Level failure_level)
{
    const bool create = action == CREATE;
    const std::string connector = korvax::paths::vmware_connector_program();
    const std::string url = host_in_url(vcenter_conf.vcenter_host) + "/sdk";
    // The command as people read it; the program gets the values as they are.
    std::string command =
        connector + " -url \"" + url + "\"" + " -vmref \"" + options_.resource + "\"" + (create ? " -snap" : " -del");
    std::vector<std::string> argv = {connector, "-url", url, "-vmref", options_.resource, create ? "-snap" : "-del"};
    if (!datacenter_name.empty()) {
        command += " -datacenter \"" + datacenter_name + "\"";
        argv.push_back("-datacenter");
        argv.push_back(datacenter_name);
    }
    try {
        // The stored login reaches the connector in its environment only.
        kx_utils_common::RunOptions run_options;
        run_options.environment = {{"VMWARE_CONNECTOR_AUTH", vcenter_conf.login}};
        // The termination ends with its status in bounded time; a run that
        // starts after the termination began is bounded too, even on the
        // operation's thread, which may hold what the termination waits for.
        if (shutdown_requested.load() || KxModuleSignalHandler::terminating()) {
            run_options.time_limit = kConnectorLimitOnTermination;
        }
        ConnectorRun run{create, command, "", {}};
        run.result = kx_utils_common::run_program_lines(
            argv, [&run](const std::string& line) { run.output += line + "\n"; }, run_options);
        return judge_connector_run(run, failure_level);
    } catch (const std::exception& e) {
        KxLogStream(failure_level) << kSnapshotSignature << ": std::exception: " << korvax::escaped_for_log(e.what())
                                   << std::endl;
    }
    return ConnectorOutcome::Failed;
}

KxModule_VmWare_VM::ConnectorOutcome KxModule_VmWare_VM::judge_connector_run(const ConnectorRun& run,
                                                                             KxLogLvl::Level failure_level)
{
    const kx_utils_common::RunResult& result = run.result;
    // A connector ended by a signal did not report its work done.
    const bool exited = result.wait_status != -1 && WIFEXITED(result.wait_status);
    if (result.status == 0 && exited) {
        return ConnectorOutcome::Done;
    }
    if (!run.create && exited && run.output.find(kNoSnapshotToDelete) != std::string::npos) {
        KxLogStream(KxLogLvl::Info) << "The connector finds no snapshot to delete for VM "
                                    << korvax::escaped_for_log(options_.resource) << std::endl;
        return ConnectorOutcome::NoSnapshot;
    }
    // Once the termination has begun it ends the module's programs, and it
    // deletes the snapshot itself: no fault of the connector's.
    const bool ended_by_termination = !exited && !result.timed_out && KxModuleSignalHandler::terminating();
    const KxLogLvl::Level level = ended_by_termination ? KxLogLvl::Warning : failure_level;
    KxLogStream(level) << kSnapshotSignature << ": unable to" << (run.create ? " create " : " delete ")
                       << "snapshot for VM: " << korvax::escaped_for_log(options_.resource) << std::endl;
    if (result.timed_out) {
        KxLogStream(level) << kSnapshotSignature << ": the connector did not end within "
                           << kConnectorLimitOnTermination.count() << " seconds and was ended" << std::endl;
    }
    KxLogStream(level) << "command was: " << korvax::escaped_for_log(run.command) << std::endl;
    KxLogStream(level) << "command output: " << korvax::escaped_for_log(run.output) << std::endl;
    if (!ended_by_termination) {
        return ConnectorOutcome::Failed;
    }
    KxLogStream(KxLogLvl::Warning) << kSnapshotSignature
                                   << ": the termination ended the connector; it deletes the snapshot for VM "
                                   << korvax::escaped_for_log(options_.resource) << " itself" << std::endl;
    return ConnectorOutcome::EndedByTermination;
}

int KxModule_VmWare_VM::clean_after_backup()
{
    // The operation and the termination handling may both clean up; one at a
    // time, and the VM snapshot is deleted once.
    std::lock_guard<std::recursive_mutex> lock(clean_mutex);
    const int removed = remove_work_files();
    // A snapshot is never left on the machine because the work files could
    // not be removed.
    const int deleted = delete_backup_snapshot();
    return removed != 0 ? removed : deleted;
}

// The catalogue and the list file: Success, FileSystemException or
// OtherException.
int KxModule_VmWare_VM::remove_work_files()
{
    const std::string catalogue = catalogue_path();
    try {
        if (!catalogue.empty()) {
            KxLogStream(KxLogLvl::Info) << "Removing the archive directory: " << korvax::escaped_for_log(catalogue)
                                        << std::endl;
            fs::remove_all(catalogue);
        }
        const std::string& list = options_.resource_list_file;
        if (!list.empty() && fs::is_regular_file(list)) {
            KxLogStream(KxLogLvl::Info) << "Removing the resource list file: " << korvax::escaped_for_log(list)
                                        << std::endl;
            fs::remove(list);
        }
    } catch (const fs::filesystem_error& e) {
        KxLogStream(KxLogLvl::Error) << kCleanSignature
                                     << ": filesystem exception: " << korvax::escaped_for_log(e.what()) << std::endl;
        return vmware_result::FileSystemException;
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << kCleanSignature << ": std::exception:" << korvax::escaped_for_log(e.what())
                                     << std::endl;
        return vmware_result::OtherException;
    }
    return vmware_result::Success;
}

// The VM snapshot of the backup, once it was made and until a deletion
// settled it: Success, or StepFailed when the connector failed to delete it.
int KxModule_VmWare_VM::delete_backup_snapshot()
{
    if (!snapshot_made || snapshot_settled) {
        return vmware_result::Success;
    }
    KxLogStream(KxLogLvl::Info) << "Removing snapshot for VM " << korvax::escaped_for_log(options_.resource) << " ..."
                                << std::endl;
    const ConnectorOutcome outcome = run_connector(DELETE, KxLogLvl::Error);
    if (outcome == ConnectorOutcome::Done || outcome == ConnectorOutcome::NoSnapshot) {
        snapshot_settled = true;
    }
    // A deletion that the termination ended is the termination's to finish,
    // not a failure of the clean-up.
    return outcome == ConnectorOutcome::Failed ? vmware_result::StepFailed : vmware_result::Success;
}

void KxModule_VmWare_VM::delete_snapshot_on_termination()
{
    try {
        std::lock_guard<std::recursive_mutex> lock(clean_mutex);
        if (!snapshot_requested || snapshot_settled) {
            return;
        }
        const bool made = snapshot_made;
        KxLogStream(KxLogLvl::Warning) << kTerminationSignature << ": the snapshot for VM "
                                       << korvax::escaped_for_log(options_.resource)
                                       << (made ? " is not deleted yet; the connector deletes it once more"
                                                : " was asked for and not reported made; vCenter Server may still "
                                                  "make it, so the connector deletes it")
                                       << std::endl;
        const KxLogLvl::Level failure_level = made ? KxLogLvl::Error : KxLogLvl::Warning;
        const ConnectorOutcome outcome = run_connector(DELETE, failure_level);
        if (outcome == ConnectorOutcome::NoSnapshot) {
            snapshot_settled = true;
            return;
        }
        if (outcome == ConnectorOutcome::Done) {
            snapshot_settled = true;
            KxLogStream(KxLogLvl::Info) << "The snapshot for VM " << korvax::escaped_for_log(options_.resource)
                                        << " is deleted" << std::endl;
            return;
        }
        KxLogStream(failure_level) << kTerminationSignature << ": unable to delete snapshot for VM: "
                                   << korvax::escaped_for_log(options_.resource)
                                   << (made ? "; a VM snapshot may be left on the machine"
                                            : "; there may be none, or a VM snapshot may be left on the machine")
                                   << std::endl;
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << kTerminationSignature
                                     << ": std::exception: " << korvax::escaped_for_log(e.what()) << std::endl;
    }
}

void KxModule_VmWare_VM::end_hotadd_session()
{
    if (module_conf.use_hotadd) {
        disk_lib.close_opened_remote_disks();
        VmWareDiskLib::deinit();
    }
}

bool KxModule_VmWare_VM::release_resource_after_backup()
{
    // The termination may end a backup between the two guest scripts, or
    // during the first.
    if (backup_progress.script_before_started && !backup_progress.script_after_ran) {
        try {
            curlAPI api(vcenter_conf);
            thaw_guest(api, backup_progress, kReleaseSignature);
        } catch (const std::exception& e) {
            KxLogStream(KxLogLvl::Error) << kReleaseSignature
                                         << ": std::exception: " << korvax::escaped_for_log(e.what()) << std::endl;
        }
    }
    end_hotadd_session();
    if (clean_after_backup() == 0) {
        return true;
    }
    KxLogStream(KxLogLvl::Error) << kReleaseSignature << ": unable to release resources" << std::endl;
    return false;
}

void KxModule_VmWare_VM::make_archiving()
{
    if (kxfd_defect) {
        // The archive may lack data: the machine stays the only full copy.
        KxLogStream(KxLogLvl::Warning) << kArchivingSignature << ": the VM "
                                       << korvax::escaped_for_log(options_.resource)
                                       << " is kept, because its backup is completed without a guarantee of "
                                          "completeness"
                                       << std::endl;
        return;
    }
    KxLogStream(KxLogLvl::Info) << "Archive (delete) the resource: " << korvax::escaped_for_log(options_.resource)
                                << std::endl;
    try {
        curlAPI api(vcenter_conf);
        if (api.delete_vm(options_.resource) != 0) {
            KxLogStream(KxLogLvl::Error) << kArchivingSignature
                                         << ": unable to delete VM: " << korvax::escaped_for_log(options_.resource)
                                         << std::endl;
        } else {
            KxLogStream(KxLogLvl::Info) << "Virtual Machine '" << korvax::escaped_for_log(options_.resource)
                                        << "' is now deleted" << std::endl;
        }
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << kArchivingSignature << ": std::exception:" << korvax::escaped_for_log(e.what())
                                     << std::endl;
    }
}
