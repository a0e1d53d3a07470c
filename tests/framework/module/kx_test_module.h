// A module for the framework's tests. Its operations follow a script taken
// from the environment, and it records every call in a journal file, so a
// test can run the module program as the backup client does and see what
// the framework asked of it.
//
//   KX_TEST_JOURNAL  file that receives one line per call (appended).
//   KX_TEST_SCRIPT   "operation=step+step,operation=step" where a step is
//                    fail, throw, throw_fs, return:N, wait_file:PATH
//                    (wait until PATH exists), child:N (run /bin/sleep N
//                    and wait for it), kxfd (run /bin/sh -c
//                    "$KX_TEST_KXFD_SCRIPT" as the archiving program and
//                    wait for it), spawn_kxfd (the same without waiting:
//                    the program keeps running), setpid:N (take N as the archiving
//                    program's process id), busy (log, allocate and run
//                    /bin/true in a loop, on this thread and on two
//                    workers that hold in wait_while_paused() between
//                    rounds, until the termination sets the stop flag;
//                    writes "busy" to the journal once all run; the
//                    release step waits for the workers), fault (raise
//                    SIGSEGV), overflow (recurse until the stack is used
//                    up), overflow_thread (the same on a new thread that
//                    gives itself a fault stack). An operation
//                    without a script succeeds.
//   KX_TEST_SOURCE   directory whose regular files the backup preparation
//                    copies into the catalogue (the archive name inside the
//                    operation directory) and names in the list file
//                    (catalogue + ".kxfd.list"), each as its own file name;
//                    it also writes "module.info" into the snapshot
//                    directory. The release removes catalogue and list file.
//   KX_TEST_DEPLOY   directory into which the deployment copies every
//                    regular file of the restore directory, after checking
//                    that none is sparse.
//   KX_TEST_STORAGE_TYPES  client-defined storage types the module supports,
//                    separated by "," (none by default).
//   KX_TEST_REMOTE_HOST  the configuration names this remote backup host.
//   KX_TEST_OPTIONAL_KEYS  configuration keys that the upgrade treats as
//                    optional, separated by ","; every other key is
//                    mandatory. The upgrade's merge hook journals each call
//                    and turns an empty old value into "yes".
#pragma once

#include "kx_modules_common.h"

#include <map>
#include <ostream>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

class KxTestModule : public KxModuleUniversal {
public:
    explicit KxTestModule(const KxModuleOptions& options);

    bool prepare_resource_before_backup(const bool& is_replica) override;
    bool release_resource_after_backup() override;
    bool load_module_config() override;
    void usage_custom() override;
    int check_client(const bool& from_run) override;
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
    bool check_supported_client_defined_storage(int type) override;
    int get_config_option_presence_type(const std::string& name) override;
    std::string resolve_config_option_merge_conflict(const std::string& name, const std::string& old_value) override;
    // Sets the stop flag of the busy workers, then the base handling.
    void handle_shutdown_signal() override;

    // The framework's services, for in-process tests.
    using KxModuleUniversal::add_to_kxfd_list_file;
    using KxModuleUniversal::append_some_special;
    using KxModuleUniversal::archive_filename;
    using KxModuleUniversal::check_file_to_restore_for_sparse;
    using KxModuleUniversal::check_filename_by_esing;
    using KxModuleUniversal::compress_mode_str;
    using KxModuleUniversal::leveldb_directory_path;
    using KxModuleUniversal::meta_filename;
    using KxModuleUniversal::parse_json_of_client_defined_storage;
    using KxModuleUniversal::run_kxfd_command;
    using KxModuleUniversal::snapshot_directory_path;
    using KxModuleUniversal::snapshot_filename;
    using KxModuleUniversal::split_client_defined_archive_name;
    using KxModuleUniversal::split_client_defined_storage_record;
    using KxModuleUniversal::pack_snapshot_file;
    using KxModuleUniversal::unpack_snapshot_file;
    using KxModuleUniversal::write_esign;
    using KxModuleUniversal::make_backup;
    using KxModuleUniversal::cleanup_remote_host;
    using KxModuleUniversal::run_script;
    using KxModuleUniversal::get_mountpoint;
    using KxModuleUniversal::get_block_device;
    using KxModuleUniversal::get_block_device_info;
    using KxModuleUniversal::calculate_OS_snapshot_size;
    using KxModuleUniversal::create_OS_snapshot;
    using KxModuleUniversal::mount_OS_snapshot;
    using KxModuleUniversal::umount_OS_snapshot;
    using KxModuleUniversal::remove_OS_snapshot;
    using KxModuleUniversal::create_OS_snapshot_multiple;
    using KxModuleUniversal::mount_OS_snapshot_multiple;
    using KxModuleUniversal::umount_OS_snapshot_multiple;
    using KxModuleUniversal::remove_all_OS_snapshots;
    const std::vector<OsSnapshot>& os_snapshot_list() const { return os_snapshots; }
    bool holds_os_snapshot() const { return static_cast<bool>(KxModuleUniversal::os_snapshot); }
    bool backup_finished() const { return backup_done; }
    const std::string& reference_directory() const { return reference_snapshot_directory; }
    KxModuleOptions& mutable_options() { return options_; }
    std::map<std::string, std::string>& extra_files() { return append_files; }
    std::atomic<pid_t>& archiving_pid() { return kxfd_pid; }
    bool archiving_defect() const { return kxfd_defect; }

    // For in-process tests: parse a command line into this module.
    bool parse(const std::vector<std::string>& args);

    // Read access to what the command line and the module parameters set.
    const std::map<std::string, std::string>& special() const { return special_params; }
    const std::map<std::string, std::string>& flags() const { return kxfd_flags; }
    int hash_length() const { return kxd_hash_length; }
    int block_size() const { return kxd_block_size; }
    const std::string& hash_algorithm() const { return kxd_hash_algorithm; }
    bool last_part() const { return last; }
    bool without_deployment() const { return without_deployment_restore; }
    bool files_listed() const { return file_list; }
    bool numeric() const { return numeric_owner; }
    bool os_snapshot() const { return use_snapshot; }
    bool ignore_snapshot_errors() const { return ignore_errors_snapshot; }
    const std::string& os_snapshot_type() const { return snapshot_type; }
    int os_snapshot_size() const { return snapshot_size; }
    const std::string& script_before() const { return script_before_snapshot; }

    // Writes one line to the journal (safe inside a signal handler).
    static void record(const std::string& line);

private:
    // Runs the script of `operation`; returns false for "fail" and the
    // number of "return:N" in `code`.
    bool act(const std::string& operation, int* code = nullptr);
    void run_step(const std::string& step, bool& ok, int* code);
    void run_child(const std::vector<std::string>& argv, bool as_kxfd);
    pid_t start_child(const std::vector<std::string>& argv, bool as_kxfd);
    bool copy_source_into_catalogue();
    bool deploy_restored_files();
    void run_busy();

    std::map<std::string, std::vector<std::string>> script_;
    // Set by the termination, never cleared.
    std::atomic<bool> stop_{false};
    std::vector<std::thread> workers_;
};
