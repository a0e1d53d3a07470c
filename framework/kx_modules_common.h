// KxModuleUniversal: the base class of every backup module, and the signal
// handler that controls it.
//
// The entry point of a module program constructs its module from a
// KxModuleOptions record, calls init() with the command line and, when that
// succeeds, exits with what run() returns. run() executes the one operation
// that the command line selected, in a fixed order of steps, and calls the
// concrete module through the virtual operations below.
//
// The class is implemented over several sources, one per concern:
//
//   kx_modules_common.cpp       construction, init, run() and the operations
//                               without a resource, the resource lock
//   kx_module_command_line.cpp  the command line, the usage text, the module
//                               properties
//   kx_module_params.cpp        the module parameters ("-e")
//   kx_module_roads.cpp         the operations on a resource or a record, step
//                               by step (the table below)
//   kx_module_backup.cpp        the backup driver: the archiving command, the
//                               local run, the completion and its result lines
//   kx_module_remote.cpp        the remote backup, over ssh and scp
//   kx_module_kxfd.cpp          the archiving program: flags, list file, runner
//   kx_module_restore.cpp       the restore and replica drivers
//   kx_module_workfiles.cpp     the work files, the restore directory, the
//                               snapshot file
//   kx_module_storages.cpp      client-defined storages
//   kx_module_esign.cpp         electronic signatures and the verification
//   kx_module_upgrade.cpp       the configuration upgrade ("-u")
//   kx_module_restrictions.cpp  the resource list of "-B", local restrictions
//   kx_module_os_snapshots.cpp  operating-system snapshots of file systems
//   kx_module_signals.cpp       KxModuleSignalHandler: termination, pause,
//                               continue
//
// Beside it: kx_client_lines.h (the lines that the backup client reads on
// standard output), os_snapshot.h (the snapshot classes),
// kx_module_options.h (the options record and the operations),
// kx_exit_status.h, kx_kxfd_command.h (a command in its two forms), and
// kx_module_internal.h, the helpers that the framework's sources share
// (guarded(), the boundary of an operation), which modules do not use.
//
// The order in which run() calls a module for each operation; a call comes
// only when the ones before it succeeded, unless it says "always", and
// [kxfd] is a run of the archiving program by the framework:
//
//   -t -l -L -c      load_module_config, then check_client(true),
//                    list_all_resources, list_all_resources_with_header_labels
//                    or list_header_labels, whose result is the exit status
//   -b -B -A         load_module_config, resource_exists,
//                    prepare_resource_before_backup(replica), [kxfd],
//                    release_resource_after_backup (always, once prepared),
//                    close_backup, which calls make_archiving in archiving
//                    mode (unless kxfd reported a defect)
//   -r               load_module_config, define_restore_directory,
//                    before_restore, [kxfd], after_restore (always), and with
//                    the parameter "last" after_restore_last_file and
//                    deployment(false); close_restore at the end and after
//                    each failure from before_restore on (with
//                    "without_deployment_restore": no deployment, and no
//                    close_restore at the end)
//   -R               load_module_config, before_restore, apply_replica (in
//                    the base: [kxfd]), after_restore (always),
//                    after_restore_last_file, deployment(true)
//   deletion and verification in a client-defined storage
//                    load_module_config, delete_from_client_defined_storage
//                    or verify_in_client_defined_storage (in the base:
//                    parse_esign_json)
//   -o               list_restore_parameters
//   --show-backup-options
//                    autonomous_options
//   -u               for each variable of the new file
//                    get_config_option_presence_type, and
//                    resolve_config_option_merge_conflict when the old file
//                    has a value and the update file none
//   --need_esign     need_esign_for_operation, instead of the operation
//
// init() calls load_custom_module_parameters after the module parameters,
// and check_supported_client_defined_storage for the task's storage
// records; the usage text calls get_full_module_version and usage_custom.
// A termination calls handle_shutdown_signal on the signal handler's own
// thread, while the operation's thread may still be running: an override
// calls the base, which releases what the operation reached.
#pragma once

#include "kx_exit_status.h"
#include "kx_kxfd_command.h"
#include "kx_module_options.h"
#include "kx_unique_fd.h"
#include "module_resource_lock.h"
#include "os_snapshot.h"

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class KxModuleUniversal;

namespace kx_config {
class ConfigFile;
}

// How the backup client controls a running module: SIGINT and SIGTERM (and
// a terminal's SIGHUP, unless the module started with it ignored) end it
// (status 17), SIGTSTP pauses it and SIGCONT resumes it, both passed on to
// the running kxfd. Installed for as long as the object lives.
//
// Construct it on the main thread before any other thread exists. It blocks
// SIGINT, SIGTERM, SIGHUP (unless ignored), SIGTSTP and SIGCONT in the
// calling thread, so every thread made afterwards has them blocked too, and
// receives them on a thread of its own. The termination, the pause and the
// continue therefore never run inside an interrupted thread (which may hold
// a lock of the C library), and one of them runs at a time.
//
// The termination: the module's children are ended, the module's
// handle_shutdown_signal() runs, the children started meanwhile are ended,
// "Module was terminated. PID: " is logged and the process ends with status
// 17, after standard output and standard error are flushed (static objects
// are not destroyed: other threads may still be using them). From its start
// the operation's own thread, at its next step, and paused threads stop
// waiting (see wait_while_paused); the operation's result never replaces 17.
//
// SIGSEGV cannot be received on another thread: its handler only does what
// is safe inside a signal handler: SIGTERM to a running kxfd, the
// termination line written to standard output, status 17. It runs on an
// alternate stack where the thread has one (FaultStack below). SIGPIPE has a
// handler that does nothing (a failed write reports it), so programs the
// module starts still get the default action.
class KxModuleSignalHandler {
public:
    static std::unique_ptr<KxModuleSignalHandler> init(KxModuleUniversal* module);

    explicit KxModuleSignalHandler(KxModuleUniversal* module);
    // Stops the receiving thread and gives the calling thread its signal
    // mask back; the default actions come back for the signals above (a
    // hangup ignored at the start stays ignored).
    ~KxModuleSignalHandler();
    KxModuleSignalHandler(const KxModuleSignalHandler&) = delete;
    KxModuleSignalHandler& operator=(const KxModuleSignalHandler&) = delete;

    // The module's own work holds here while the module is paused: returns
    // at once when it is not; otherwise blocks until SIGCONT arrives or the
    // termination begins, and then returns, so the caller can look at its
    // stop flag. Any thread may call it, at a point where holding is safe
    // (a disk worker between chunks, an operation between steps), and
    // should reach such a point at least once a second.
    static void wait_while_paused();

    // Whether the termination has begun: from then on it ends the module's
    // children, and a program of the operation that ends by a signal was
    // most likely ended by it.
    static bool terminating();

    // For an operation's own thread at the end of a step: returns at once
    // unless the termination has begun; then never returns (the termination
    // ends the process, and the operation's result must not replace 17).
    static void hold_if_terminating();

    // The termination's steps, run on the receiving thread: SIGINT, SIGTERM
    // and SIGHUP (unless it was ignored at the start) end the process;
    // SIGTSTP and SIGCONT pause and resume.
    static void shutdown_handler(int sig);
    static void pause_handler(int sig);
    static void continue_handler(int sig);
    // Signal handlers proper.
    static void fault_handler(int sig);
    static void sigpipe_handler(int sig);

    // An alternate signal stack for the calling thread while the object
    // lives, so that the fault handler still runs when a stack overflow
    // used up the thread's own stack. The handler object gives one to the
    // thread that makes it and to its receiving thread; another thread that
    // may run deep makes one at its start. Destroy it on the same thread.
    class FaultStack {
    public:
        FaultStack();
        ~FaultStack();
        FaultStack(const FaultStack&) = delete;
        FaultStack& operator=(const FaultStack&) = delete;

    private:
        void* mapping_ = nullptr; // a guard page, then the stack
        std::size_t length_ = 0;
        bool installed_ = false;
        stack_t previous_{};
    };

private:
    friend class KxModuleUniversal;

    // The operation is over: a later termination ends the children and the
    // process without calling the module, whose object is about to go. When
    // the termination has already begun, holds as hold_if_terminating.
    static void operation_ended();

    void receive();
    void stop_receiving();

    static std::atomic<KxModuleUniversal*> module_ptr_;
    // Set by the first termination signal; a second one does not run the
    // clean-up again.
    static std::atomic_flag shutdown_started_;
    // Set once the termination line is out.
    static std::atomic<bool> termination_logged_;

    const FaultStack fault_stack_;
    // SIGHUP was ignored when the object was made: it is left so.
    const bool hangup_ignored_;
    sigset_t previous_mask_;
    kx_utils_common::UniqueFd signal_fd_;
    kx_utils_common::UniqueFd wake_fd_;
    std::thread receiver_;
};

class KxModuleUniversal {
public:
    // A storage record of the task (client-defined storage).
    struct ClientDefinedStorageInfo {
        int type = 0; // 1 "local-directory", 2 "s3", 3 "default"
        int id = 0;
        std::string param;
    };
    // An archive name of a client-defined storage, split into its parts.
    struct ClientDefinedArchiveInfo {
        int type = 0;
        int id = 0;
        std::string name;
    };
    // The facts of one block device as lsblk reports them.
    struct block_device_info {
        std::string name;
        std::uint64_t size = 0;
        bool ro = false;
        std::string type;
        // The JSON text of each mount point ("null" for none).
        std::vector<std::string> mountpoints;
        std::string fstype;
        std::string fsver;
        std::string label;
        std::string uuid;
        std::uint64_t fsavail = 0;
    };

    explicit KxModuleUniversal(const KxModuleOptions& options);

    // Virtual operations, in their fixed slot order. The sixteen after the
    // destructor are the concrete module's to supply.
    virtual ~KxModuleUniversal();
    virtual bool prepare_resource_before_backup(const bool& is_replica) = 0;
    virtual bool release_resource_after_backup() = 0;
    virtual bool load_module_config() = 0;
    virtual void usage_custom() = 0;
    virtual int check_client(const bool& from_run) = 0;
    virtual std::string get_full_module_version() = 0;
    virtual int list_header_labels() = 0;
    virtual int list_all_resources() = 0;
    virtual int list_all_resources_with_header_labels() = 0;
    virtual bool resource_exists() = 0;
    virtual bool before_restore() = 0;
    virtual bool after_restore() = 0;
    virtual bool after_restore_last_file() = 0;
    virtual bool deployment(const bool& is_replica) = 0;
    virtual std::ostream& autonomous_options() = 0;
    virtual void make_archiving() = 0;
    virtual bool check_supported_client_defined_storage(int type);
    virtual std::string archive_sign_filename();
    virtual int define_restore_directory();
    virtual void list_restore_parameters();
    virtual void load_custom_module_parameters();
    virtual void handle_shutdown_signal();
    virtual bool apply_replica();
    virtual bool need_esign_for_operation(KxModuleOperations op);
    virtual bool delete_from_client_defined_storage(std::vector<std::pair<int, std::string>> archives);
    virtual bool verify_in_client_defined_storage();
    virtual bool parse_esign_json(const std::string& json, std::string& archive_name, std::string& archive_sign,
                                  std::string& snapshot_sign);
    virtual int get_config_option_presence_type(const std::string& name);
    virtual std::string resolve_config_option_merge_conflict(const std::string& name, const std::string& old_value);
    virtual void close_restore();

    KxModuleUniversal(const KxModuleUniversal&) = delete;
    KxModuleUniversal& operator=(const KxModuleUniversal&) = delete;

    // Installs the signal handlers and parses the command line; false for a
    // wrong combination of options (the program then exits with 14).
    bool init(int argc, char** argv);
    // Executes the selected operation; returns the exit status.
    unsigned int run();

    bool parse_module_options(int argc, char** argv, KxModuleOptions& options);
    void usage(const std::string& program);
    std::ostream& module_properties();

    // Module parameters ("-e").
    void parce_param_string();
    bool find_special_param(const std::string& name, std::string& value) const noexcept;
    bool has_special_param_passed_from_client(const std::string& name) const;
    // The keys of the module parameters that the framework reads itself
    // (some of them are kept as special parameters too).
    std::vector<std::string> framework_param_names() const;

    // Local restrictions.
    std::vector<std::string> read_local_restrictions() const;
    bool check_local_restrictions() const;

    bool reassign_resource_locker(const std::string& resource);

    // Signals: pause and continue, forwarding to the running kxfd.
    bool send_signal_to_kxfd(int sig);
    // Logs the pause and sets `paused`; the module's work then holds at its
    // next call of KxModuleSignalHandler::wait_while_paused().
    void set_to_pause();
    bool is_paused() const;
    // Logs the continue, clears `paused` and lets the held work go on.
    void continue_working();

    const KxModuleOptions& options() const { return options_; }

protected:
    // Work files of the temporary operation directory.
    std::string archive_filename() const;
    std::string snapshot_filename() const;
    std::string snapshot_directory_path() const;
    std::string leveldb_directory_path() const;
    std::string meta_filename() const;
    std::string reference_snapshot_directory_path() const;

    // The snapshot file: packed when a backup is completed, unpacked before
    // an incremental backup, a restore or a replica application.
    int unpack_snapshot_file(const std::string& file);
    int pack_snapshot_file() const;

    // Backup driver and the runs of the archiving program: on this host, or
    // on `remote_host` through ssh.
    bool make_backup();
    bool make_backup_locally();
    bool make_backup_remotely();
    // Removes the files that the remote backup copied to the remote host and
    // its snapshot directory there; false when a removal failed.
    // `ssh_prefix` is the log text of the ssh command that reaches the host.
    bool cleanup_remote_host(const std::string& ssh_prefix);
    bool make_backup_cmd_common(KxfdCommand& command);
    void add_kxfd_options_to_command(KxfdCommand& command) const;
    void init_kxfd_flags();
    static std::string compress_mode_str(unsigned level);
    // Runs the archiving program: relays its process id and result lines
    // to standard output, collects the other lines in `output`, keeps its
    // process id in `pid` while it runs. True for exit status 0 and 100.
    bool run_kxfd_command(const KxfdCommand& command, std::string& output, std::atomic<pid_t>& pid,
                          std::string& result);
    // Writes (or appends to) the list file that names what to archive:
    // local path to name in the archive. An entry holding a line break is
    // refused and nothing is written.
    bool add_to_kxfd_list_file(const std::string& path, const std::map<std::string, std::string>& entries, bool append);
    bool append_some_special();
    bool close_backup(const bool& is_replica);

    // Restore and replica drivers.
    bool make_restore(const bool& is_replica);
    void remove_reference_snapshot_directory();
    // 0, or 7 when the extracted file is sparse (incomplete).
    int check_file_to_restore_for_sparse(const std::string& path) const;

    // Client-defined storages.
    std::string get_task_secret();
    bool load_client_defined_storages();
    // `number` names the record in messages (its text may hold credentials).
    static bool split_client_defined_storage_record(const std::string& line, ClientDefinedStorageInfo& info,
                                                    std::size_t number = 0);
    bool client_defined_storage_prepare();
    bool split_client_defined_archive_name(const std::string& text, ClientDefinedArchiveInfo& info);
    bool parse_json_of_client_defined_storage(const std::string& json, std::vector<std::pair<int, std::string>>& list);

    // Electronic signatures of a backup in a client-defined storage.
    // Writes the bytes of the hexadecimal signature text to `path`.
    bool write_esign(const std::string& hex, const std::string& path);
    // Checks `file` against the signature in `sign_file` with the public
    // key: by openssl with the digest when `with_openssl`, otherwise by
    // kxfd. True only when the checking program exited with status 0.
    bool check_filename_by_esing(const std::string& key, const std::string& digest, const std::string& sign_file,
                                 const std::string& file, bool with_openssl);

    // Configuration upgrade ("-u old:new:update").
    bool upgrade_config();
    kx_config::ConfigFile get_merged_config(const kx_config::ConfigFile& old_config,
                                            const kx_config::ConfigFile& new_config,
                                            const kx_config::ConfigFile& update_config);

    // Operating-system snapshots of file systems. A snapshot made by
    // create_OS_snapshot is unmounted and removed by remove_OS_snapshot; the
    // ones made by create_OS_snapshot_multiple by remove_all_OS_snapshots,
    // which removes a single snapshot too. The five accessors belong to the
    // base's interface for modules; no operation of this program calls them.
    bool is_OS_snapshot_using() const { return use_snapshot; }
    const std::string& get_OS_snapshot_type() const { return snapshot_type; }
    const std::string& get_script_before_snapshot() const { return script_before_snapshot; }
    const std::string& get_script_after_snapshot() const { return script_after_snapshot; }
    const std::string& get_script_error_snapshot() const { return script_error_snapshot; }
    // Runs a script of the scripts directory with one argument; true for
    // exit status 0.
    bool run_script(const std::string& path, const std::string& argument);
    std::string get_mountpoint(const std::string& path) const;
    std::string get_block_device(const std::string& mount_point, bool resolve) const;
    bool get_block_device_info(const std::string& device, block_device_info& info) const;
    unsigned long calculate_OS_snapshot_size(unsigned long device_size) const;
    bool create_OS_snapshot(std::string& device, bool mount, std::string& mount_directory, std::string& mount_point);
    bool mount_OS_snapshot(const std::string& device, std::string& mount_directory, const std::string& options) const;
    bool umount_OS_snapshot() const;
    bool remove_OS_snapshot();
    bool create_OS_snapshot_multiple(const std::string& path, std::string& device, bool mount,
                                     std::string& mount_directory, std::string& mount_point);
    bool mount_OS_snapshot_multiple(const std::string& device, std::string& mount_directory,
                                    const std::string& options) const;
    bool umount_OS_snapshot_multiple(const std::string& mount_directory) const;
    bool remove_all_OS_snapshots();

    KxModuleOptions options_;
    std::map<std::string, std::string> append_files;
    bool incremental_without_reference = false;
    bool remove_tmp_directory = true;
    std::string kxd_hash_algorithm = "sha2";
    int kxd_hash_length = 256;
    int kxd_block_size = 16384;
    bool file_list = false;
    bool numeric_owner = false;
    bool ignore_errors_snapshot = true;
    std::vector<std::string> kxfd_flag_names;
    std::map<std::string, std::string> kxfd_flags;
    bool last = false;
    std::string tmp_catalog;
    bool without_deployment_restore = false;
    // Read by the signal handlers: atomic. Cleared when the kxfd run ends.
    std::atomic<pid_t> kxfd_pid{0};
    std::atomic<bool> paused{false};
    korvax::module::resource_file_lock resource_lock;
    std::string reference_snapshot_directory;
    std::unique_ptr<KxModuleSignalHandler> signal_handler;
    std::map<std::string, std::string> special_params;
    std::atomic<bool> shutdown_requested{false};
    bool backup_done = false;
    bool kxfd_defect = false;
    std::vector<ClientDefinedStorageInfo> client_defined_storages;
    int storage_type = 0;
    int storage_id = 0;
    // Operating-system snapshots of file systems (module parameters).
    bool use_snapshot = false;
    std::string snapshot_type;
    int snapshot_size = 10;
    std::string script_before_snapshot;
    std::string script_after_snapshot;
    std::string script_error_snapshot;
    std::unique_ptr<Snapshot> os_snapshot;
    std::vector<OsSnapshot> os_snapshots;
    // The origin device of the snapshot in os_snapshot.
    std::string os_snapshot_device_;
    // Set by define_restore_directory once the temporary operation directory
    // names the restore directory (made by this run or found there) and
    // stays as it is; a termination during a restore removes it only then,
    // never the client's own "-d".
    std::atomic<bool> restore_directory_defined_{false};

private:
    friend class KxModuleSignalHandler;

    bool init_operation(int argc, char** argv);
    // Makes the paths that the client gave relative to the directory it
    // started the module in absolute, so they keep naming the same files
    // for programs that run elsewhere (kxfd runs in "/"). False when the
    // working directory cannot be read.
    bool make_client_paths_absolute();
    void apply_module_param(const std::string& key, const std::string& value);
    void apply_snapshot_size(const std::string& key, const std::string& value);
    unsigned int run_operation();
    unsigned int run_simple_operation(KxModuleOperations op);
    unsigned int run_backup();
    unsigned int check_backup_names() const;
    bool local_restrictions_allow_backup(bool replica) const;
    unsigned int run_backup_archiving(bool replica);
    unsigned int run_restore();
    unsigned int run_apply_replica();
    unsigned int run_delete_from_storage();
    unsigned int run_verify_in_storage();
    unsigned int run_backup_type_question() const;
    bool take_resource_lock(const std::string& key, korvax::module::resource_file_scoped_lock& scoped);
    // load_module_config, with the message of a failure.
    bool load_config_or_report();
    // The first steps of the operations on a resource or a record: the lock
    // on `key`, held by `scoped` until the operation ends, then the
    // configuration. False: the operation ends with status 2.
    bool lock_and_load_config(const std::string& key, korvax::module::resource_file_scoped_lock& scoped);
    // Where unpack_snapshot_file unpacks the snapshot file `file`.
    bool snapshot_unpack_directory(const std::string& file, std::string& directory) const;
    unsigned int unpack_into_private_directory();
    void remove_private_directory();
    // The signature files of a verification that a termination cut short.
    void remove_esign_files_on_shutdown();
    void remove_restore_directory_on_shutdown();
    unsigned int finish_with_defect_check() const;
    // Adds " -T task -s task-secret-file"; false for a task ID that is not
    // a plain name.
    bool add_server_target(KxfdCommand& command, const char* signature);
    void add_compression_and_memory(KxfdCommand& command) const;
    // Writes the result lines of a completed backup; returns the main archive.
    std::string print_result_lines();
    // Adds where the archive to extract comes from; leaves the command
    // empty when there is nothing to extract.
    bool add_restore_source(KxfdCommand& command);
    bool restore_command(KxfdCommand& command, bool is_replica);
    bool use_local_directory_storage(const std::string& directory);
    bool load_storage_records(const std::string& secret, const std::string& records_path);
    bool print_file_listing();

    // Between two steps of an operation: holds while the module is paused,
    // and for good once the termination has begun.
    static void between_steps();
    // release_resource_after_backup, run once per backup: by the operation
    // or by the termination, whichever comes first; the other waits for it
    // to finish and gets its result.
    bool release_backup_resource();
    // Removes what a remote backup copied to its host, once: by the backup
    // or by the termination, whichever comes first; a removal that failed
    // (its ssh ended by the termination, say) may be tried again.
    bool remove_remote_copies();
    // The steps of a remote backup, in their order; each logs its failure.
    struct RemoteBackup;
    bool prepare_remote_backup(RemoteBackup& backup);
    bool probe_remote_host(const RemoteBackup& backup) const;
    bool copy_files_to_remote_host(const RemoteBackup& backup);
    bool run_kxfd_remotely(const RemoteBackup& backup);
    bool fetch_remote_meta_file(const RemoteBackup& backup) const;

    // Operating-system snapshots: what one creation reached.
    struct OsSnapshotMade {
        bool created = false;
        bool mounted = false;
        std::string origin; // the origin block device
    };
    // The steps that create_OS_snapshot and create_OS_snapshot_multiple
    // share; `holder` receives the snapshot object.
    bool make_os_snapshot(const char* signature, const std::string& path, bool multiple, std::string& device,
                          bool mount, std::string& mount_directory, std::string& mount_point,
                          std::unique_ptr<Snapshot>& holder, OsSnapshotMade& made);
    // Where a snapshot is made from: the mount point and the block device
    // that hold the resource, the device's facts, the snapshot's size.
    struct OsSnapshotSource {
        std::string mount_point;
        std::string device;
        block_device_info facts;
        unsigned long size = 0;
    };
    bool find_os_snapshot_source(const char* signature, const std::string& path, const std::string& device,
                                 const std::string& mount_point, OsSnapshotSource& source) const;
    bool take_os_snapshot(const OsSnapshotSource& source, std::unique_ptr<Snapshot>& holder, std::string& device);
    bool run_snapshot_script(const std::string& script, const std::string& argument, const char* when);
    // The operation directory + "/" + task ID: where the task's snapshot is
    // mounted. False when either cannot name a directory of its own.
    bool os_snapshot_mount_directory(const char* signature, std::string& directory) const;
    bool mount_snapshot_device(const char* signature, const std::string& device, const std::string& directory,
                               const std::string& options, bool one_message) const;
    bool umount_snapshot_directory(const char* signature, const std::string& directory) const;

    // How far the operation got; the termination handling releases only
    // what the operation really reached.
    std::atomic<bool> backup_preparation_started_{false};
    std::mutex release_mutex_;
    bool backup_released_ = false; // guarded by release_mutex_
    bool release_result_ = false;  // guarded by release_mutex_
    std::mutex remote_copies_mutex_;
    bool remote_copies_made_ = false; // guarded by remote_copies_mutex_
    // Private directory into which operations 19 and 20 unpack "-M"; the
    // flag is set once the path is complete.
    std::string private_unpack_directory_;
    std::atomic<bool> private_directory_ready_{false};
    // Set once the verification names its signature files (its task ID
    // checked).
    std::atomic<bool> esign_files_named_{false};
};

// Escapes the text in place for display in a shell command line: a
// backslash before each shell-special character.
void shield_string_for_command(std::string& text);

// The backup type in messages: "a full", "an incremental" or "a
// differential" for 1, 2 and 3; empty for any other type.
std::string kind_of_backup(std::uint32_t type);

// Splits a version text into the first two parts joined by ".", the third
// part and the fourth part; 0, or 1 on an exception. No operation of this
// program calls it.
int split_full_version(const std::string& version, std::string& major_minor, std::string& patch, std::string& build);
