// KxModule_VmWare_VM: the backup module for whole VMware vSphere virtual
// machines.
//
// The framework (KxModuleUniversal) drives one operation per process and
// calls this class through its virtual operations. The class is implemented
// over several sources, one per concern:
//
//   kx_module_vmware_vm.cpp   construction, destruction, version, signals
//   vmware_config.cpp         the configuration file and the thumbprint
//   vmware_check.cpp          the client check, the listings, resource_exists
//   vmware_certificates.cpp   the certificate bundle of vCenter Server
//   vmware_parameters.cpp     special parameters and the help of "--show-backup-options"
//   vmware_restore_parameters.cpp  the restore parameters of "-o"
//   vmware_backup.cpp         the backup road
//   vmware_restore.cpp        the restore road
//
// Beside the class, each with a header of its own:
//
//   main.cpp                  the entry point of the program
//   vmware_listing.cpp        print_listing, the one writer of the module's listings
//   vm_records.cpp            "vm.config" and "persistent_info": the records and their files
//   record_archive.cpp        the archive that reads them, within the bytes the file holds
//   cert_bundle.cpp           the zip archive of the certificate bundle, unpacked within a limit
//   server_thumbprint.cpp     the thumbprint of the certificate that a TLS server presents
//   vmware_utils.cpp          small helpers: the stored login, the file type check
//   vmware_disk.cpp           the disk library session and one open disk (VmWareDiskLib);
//                             every library call goes through vddk_call.h
//   vmware_transfer.cpp       the parallel transfer of one disk to and from a local image
//   vmware_hotadd.cpp         disks attached to this host by the hot-add transport
//   vmware_results.h          the integer results of the module's operations (0, 2, 12, 19, 20)
#pragma once

#include "curlapi.h"
#include "kx_log_levels.h"
#include "kx_modules_common.h"
#include "kx_run.h"
#include "vm_records.h"
#include "vm_spec.h"
#include "vmware_disk.h"

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

// The module parameters ("-e") of one operation.
struct vmware_module_conf {
    vmware_module_conf() = default;

    bool restore_to_original_vm = false;
    std::string script_before_snapshot;
    std::string script_before_snapshot_username;
    std::string script_before_snapshot_password;
    std::string script_before_snapshot_arguments = "before";
    std::string script_after_snapshot;
    std::string script_after_snapshot_username;
    std::string script_after_snapshot_password;
    std::string script_after_snapshot_arguments = "after";
    std::string vm_folder; // managed-object identifiers
    std::string datastore;
    std::string resource_pool;
    std::string host_cluster;
    std::string host;
    std::string network;
    std::string vm_name;
    std::uint32_t execution_script_timeout = 5; // seconds
    std::uint64_t buffer_size = 65536;          // sectors of 512 bytes
    std::vector<std::string> disks_black_list;
    bool use_hotadd = false;
    bool restore_vm_nics_connected_to_distributed_port_group = false;
};

// What the connector program does with the VM snapshot of a backup.
enum SnapAction : int {
    CREATE = 0,
    DELETE = 1,
};

// Whether the configuration upgrade must find a key in the new file.
enum class ConfigOptionPresenceType : int {
    Mandatory = 0,
    Optional = 1,
};

class KxModule_VmWare_VM : public KxModuleUniversal {
public:
    explicit KxModule_VmWare_VM(KxModuleOptions options);
    ~KxModule_VmWare_VM() override;

    // The framework's virtual operations.
    bool prepare_resource_before_backup(const bool& is_replica) override;
    bool release_resource_after_backup() override;
    bool load_module_config() override;
    void usage_custom() override;
    int check_client(const bool& verbose) override;
    std::string get_full_module_version() override;
    int list_header_labels() override;
    int list_all_resources() override;
    int list_all_resources_with_header_labels() override;
    bool resource_exists() override;
    bool before_restore() override;
    bool after_restore() override;
    bool after_restore_last_file() override;
    bool deployment(const bool& is_replica) override;
    std::ostream& autonomous_options() override;
    void make_archiving() override;
    void list_restore_parameters() override;
    void handle_shutdown_signal() override;
    int get_config_option_presence_type(const std::string& name) override;
    std::string resolve_config_option_merge_conflict(const std::string& name, const std::string& old_value) override;

    // vcenter_host = the host part of "https://host".
    void set_vcenter_host();
    // Fetches the certificate bundle of vCenter Server and points ca_info
    // at the first PEM certificate in it; 0, or 2 on failure.
    int get_certificate_file();
    // True when vCenter Server can be verified: a CA file is configured, or
    // the bundle is fetched now. Otherwise an Error after `signature`.
    bool have_ca_file(const char* signature);
    // Reads the special parameters of the operation into module_conf; 0, or
    // 12 for a wrong parameter.
    int get_special_parameters();
    // After a failure of `api`: when vCenter Server refused its log-in, an
    // Error after `signature` that sends the operator to the login line of
    // the configuration file.
    static void hint_when_login_refused(const curlAPI& api, const char* signature);

    // Reads "vm.config" or "persistent_info" (vm_records.h): 0, or 12 for a
    // missing, sparse or unreadable file, 19 for a failed read, 20 for a
    // damaged archive.
    template <class T>
    int fill_config(const std::string& path, T& record)
    {
        return load_struct_from_file(
            path, record, [this](const std::string& file) { return check_file_to_restore_for_sparse(file); });
    }

    // The backup road (vmware_backup.cpp).
    // Removes the catalogue and the list file, and deletes the VM snapshot
    // once one was made: 0, 12 the deletion failed, 19 a file-system
    // exception, 20 another exception. A deletion that finds no snapshot
    // has nothing left to do; one that the termination ended is left to it.
    int clean_after_backup();
    // Has the connector program make or delete the VM snapshot: 0 (for a
    // deletion that finds no snapshot too), or 12.
    // Once the termination has begun, the connector has a time limit.
    int do_snapshot_action(SnapAction action);
    // Connects the disk library and copies every disk into the catalogue
    // (or attaches it), adding local path -> disk key to `archive`.
    bool backup_virtual_disks(const VMSpec& spec, std::map<std::string, std::string>& archive,
                              const std::string& catalogue);
    // Fills the disk's datastore record and its path inside the datastore.
    void get_datastore_info_for_disk(const std::vector<DatastoreInfo>& datastores_list, DiskSpec& disk);

    // The restore road (vmware_restore.cpp).
    // Writes the extracted disk images into the disks of `spec`, the machine
    // target_vm_id, in a disk library session of its own; check_disk_images
    // has found every image fit.
    bool restore_virtual_disks(const VMSpec& spec);
    // With `remove`, deletes the machine that the restore created; never the
    // source machine of a restore over it, nor on a replica application.
    void clean_after_restore(bool remove);

protected:
    conf vcenter_conf;
    std::vector<DatastoreInfo> datastores;
    bool snapshot_made = false;
    bool guest_operations_ready = false;
    bool guest_tools_running = false;
    vmware_module_conf module_conf;
    std::string target_vm_id;
    std::string datacenter_name;
    // Keeps the disks opened by hot-add until they are closed; the session
    // with the disk library itself is process-wide.
    VmWareDiskLib disk_lib;
    boost::filesystem::path cert_tmp_dir;

private:
    // What the last client check found wrong (the text of its Error), for
    // the reason that the listing gives.
    std::string check_failure;

    // The steps of load_module_config.
    bool read_config_file(const std::string& path);
    bool apply_config_line(const std::string& line, const std::string& path, unsigned line_number);
    bool take_thumbprint();
    // The steps of get_certificate_file.
    int download_certificate_bundle(const std::string& zip);
    int unpack_certificate_bundle(const std::string& zip);
    int find_pem_certificate(const std::string& zip);
    // A Warning for each special parameter that neither the framework nor
    // this module reads, naming the known key it most resembles.
    void warn_of_unknown_parameters() const;
    // The parameters of a restore or a replica application, and of the
    // other operations.
    int get_restore_parameters();
    int get_backup_parameters();
    void read_guest_script(const std::string& name, std::string& path, std::string& username, std::string& password,
                           std::string& arguments) const;
    bool guest_scripts_have_users() const;
    // The choices of "-o", read before anything is printed; false when a
    // request failed.
    bool read_restore_choices(std::map<std::string, std::string>& choices);

    // The steps of the restore road.
    bool apply_placement_defaults();
    VmPersistentInfo read_backup_placement();
    bool check_placement();
    bool check_datastore(curlAPI& api);
    bool check_inventory_objects(curlAPI& api);
    bool check_host(curlAPI& api);
    bool check_network(curlAPI& api);
    bool check_vm_name(curlAPI& api);
    bool read_saved_description(const char* signature, VMSpec& saved);
    bool prepare_target_machine(curlAPI& api, VMSpec& saved, VMSpec& target);
    bool write_target_disks(const VMSpec& target);
    bool create_machine(curlAPI& api, VMSpec& spec);
    void place_new_machine(VMSpec& spec) const;
    bool take_free_name(curlAPI& api, const std::string& saved_name, VMSpec& spec);
    // With `name_taken`, a refusal because the name is taken sets it and is
    // no error of its own.
    bool send_creation(curlAPI& api, const VMSpec& spec, bool* name_taken);
    bool prepare_original_machine(curlAPI& api, const VMSpec& saved, VMSpec& target);
    // Every disk of `spec` has its image in the restore directory, complete
    // and of the disk's size; logs each one that has not.
    bool check_disk_images(const VMSpec& spec);
    bool check_disk_image(const DiskSpec& disk);

    // The steps of the backup road and what they leave to undo.
    // The termination reads the script flags while the operation runs;
    // the script after the snapshot runs under clean_mutex.
    struct BackupProgress {
        bool default_script_found = false;
        // Started, whatever its end: it may have frozen the guest's
        // applications, even part-way.
        std::atomic<bool> script_before_started{false};
        std::atomic<bool> script_after_ran{false};
        bool library_started = false;
    };
    // The operation directory + "/" + the archive name; empty when the
    // archive name is not a plain file name.
    std::string catalogue_path() const;
    bool accept_backup_task();
    bool make_catalogue(const std::string& catalogue);
    bool capture_resource(curlAPI& api, const std::string& catalogue, BackupProgress& progress);
    bool describe_machine(curlAPI& api, const std::string& catalogue, VMSpec& spec,
                          std::map<std::string, std::string>& archive);
    bool read_datastores(curlAPI& api);
    bool find_datacenter(curlAPI& api);
    bool run_script_before_snapshot(curlAPI& api, BackupProgress& progress);
    int run_script_after_snapshot(curlAPI& api, BackupProgress& progress);
    bool start_disk_library(curlAPI& api, BackupProgress& progress);
    bool take_snapshot(curlAPI& api, BackupProgress& progress);
    bool save_placement(curlAPI& api, const VMSpec& spec);
    void undo_preparation(curlAPI& api, BackupProgress& progress);
    // Runs the script after the snapshot once, when the script before it
    // was started and the backup ends before the script's turn; a Warning
    // after `signature` says so.
    void thaw_guest(curlAPI& api, BackupProgress& progress, const char* signature);
    bool copy_disks(const VMSpec& spec, std::map<std::string, std::string>& archive, const std::string& catalogue);
    bool attach_disks(const VMSpec& spec, std::map<std::string, std::string>& archive);
    bool dump_disks(const VMSpec& spec, std::map<std::string, std::string>& archive, const std::string& catalogue);
    // Closes the hot-added disks and ends the disk library session, when the
    // backup uses hot-add.
    void end_hotadd_session();
    // The two halves of clean_after_backup; the second runs under
    // clean_mutex.
    int remove_work_files();
    int delete_backup_snapshot();
    // What a run of the connector came to.
    enum class ConnectorOutcome {
        Done,               // it reported its work done
        NoSnapshot,         // "-del" found no snapshot to delete: none is left
        Failed,             // it reported a failure, was ended by a signal or ran out of time
        EndedByTermination, // the termination ended it; the termination deletes the snapshot
    };
    // One run of the connector: the action, the command as logged, what it
    // wrote and how it ended.
    struct ConnectorRun {
        bool create;
        std::string command;
        std::string output;
        kx_utils_common::RunResult result;
    };
    // do_snapshot_action, its failure logged at `failure_level` (at Warning
    // when the termination ended the connector).
    ConnectorOutcome run_connector(SnapAction action, KxLogLvl::Level failure_level);
    // What the run came to; a failure logged as run_connector says.
    ConnectorOutcome judge_connector_run(const ConnectorRun& run, KxLogLvl::Level failure_level);
    // After a "-snap" that did not report the snapshot made (`snap`): vCenter
    // Server may have made it all the same (the connector's wait for the
    // task ran out, or the connector was ended), so one "-del" runs, unless
    // the snapshot is settled already. There may be none: a failure is a
    // Warning that names the machine. A "-snap" or "-del" that the
    // termination ended is left to the termination.
    void delete_unreported_snapshot(ConnectorOutcome snap);
    // The termination's last step of a backup: a VM snapshot that the
    // backup made, or asked the connector for, and that is not deleted yet
    // is deleted once. The termination may have ended the connector while
    // it deleted the snapshot, or while it made one that vCenter Server may
    // still finish. A failure is an Error that names the machine when the
    // snapshot was made, a Warning when it was only asked for (there may be
    // none).
    void delete_snapshot_on_termination();

    // What a restore leaves to undo: the machine that it created, until its
    // disks are written.
    struct RestoreProgress {
        std::string created_vm;     // empty until vCenter Server answered the creation
        bool disks_written = false; // every image is in its disk
        bool deletion_run = false;  // the created machine's deletion ran, once
    };
    // Deletes the machine that this run created, once between the
    // operation's thread and the termination; a failure is an Error after
    // `signature` that names the machine, followed by `consequence`.
    void delete_created_machine(const char* signature, const std::string& consequence);
    // The termination's last step of a restore as a new machine: the
    // machine that the restore created and whose disks it had not all
    // written is deleted, as on a failure of the writing.
    void delete_machine_on_termination();

    // The operation and the termination handling may both clean up: one at a
    // time, the VM snapshot is deleted once and so is the machine that a
    // restore created. The snapshot flags and restore_progress are guarded
    // by clean_mutex.
    std::recursive_mutex clean_mutex;
    bool snapshot_requested = false; // the connector was started to make it
    // No "-del" is due any more: one reported the snapshot deleted or none
    // there, or one after a "-snap" that failed ran to its end. Whoever
    // deletes first records it; a "-del" that the termination ended leaves
    // it unset, for the termination's own.
    bool snapshot_settled = false;
    BackupProgress backup_progress;
    RestoreProgress restore_progress;
};
