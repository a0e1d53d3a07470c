// The operations on a resource or a record: backups and replica creation,
// restore, replica application, and the deletion and verification in a
// client-defined storage. Each runs its steps in a fixed order and ends at
// the first failing step with that step's exit status.
#include "kx_modules_common.h"

#include "kx_log_stream.h"
#include "kx_module_internal.h"
#include "kx_quoting.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kRunSignature = "unsigned int KxModuleUniversal::run()";

using Op = KxModuleOperations;
using korvax::ExitStatus;
using korvax::to_uint;

// Removes the private unpacking directory when the operation ends.
class PrivateDirectoryGuard {
public:
    // The guard holds a pointer to a member function, so the destructor runs whatever removal the
    // road passed in. Copying is deleted so that one guard triggers it once.
    explicit PrivateDirectoryGuard(KxModuleUniversal& module, void (KxModuleUniversal::*remove)())
        : module_(module), remove_(remove)
    {}
    // Runs on every return after the guard is built, including the early returns of a failed
    // unpack.
    ~PrivateDirectoryGuard() { (module_.*remove_)(); }
    PrivateDirectoryGuard(const PrivateDirectoryGuard&) = delete;
    PrivateDirectoryGuard& operator=(const PrivateDirectoryGuard&) = delete;

private:
    KxModuleUniversal& module_;
    void (KxModuleUniversal::*remove_)();
};

// Declared right after a road's resource lock: when the road ends while the
// termination runs, the operation's thread stops here, still holding the
// lock, until the termination has released the resource and ended the
// process.
class HoldWhileTerminating {
public:
    HoldWhileTerminating() = default;
    // Locals are destroyed in reverse order, so this destructor runs before the resource lock's
    // destructor, which keeps the lock held while the thread waits.
    ~HoldWhileTerminating() { KxModuleSignalHandler::hold_if_terminating(); }
    HoldWhileTerminating(const HoldWhileTerminating&) = delete;
    HoldWhileTerminating& operator=(const HoldWhileTerminating&) = delete;
};

} // namespace

unsigned int KxModuleUniversal::run_backup()
{
    // In this road the flag changes only a message and what prepare_resource_before_backup and
    // close_backup receive.
    const bool replica = options_.operation == Op::CreateReplica;
    korvax::module::resource_file_scoped_lock scoped;
    const HoldWhileTerminating hold;
    // The lock comes first: every later step, including the name checks, runs with the resource
    // locked. A failure to lock or to load the configuration ends the road before anything is
    // created.
    if (!lock_and_load_config(options_.resource, scoped)) {
        return to_uint(ExitStatus::ResourceUnavailable);
    }
    const unsigned int named = check_backup_names();
    if (named != 0) {
        return named;
    }
    // These calls run only after the names are known to be set. create_directories succeeds
    // silently when the directory exists and throws on failure, which this function does not
    // catch.
    boost::filesystem::create_directories(snapshot_directory_path());
    boost::filesystem::create_directories(leveldb_directory_path());
    if (!local_restrictions_allow_backup(replica)) {
        return to_uint(ExitStatus::LocalRestriction);
    }
    between_steps();
    if (!resource_exists()) {
        KxLogStream(KxLogLvl::Error) << "Backup module: "
                                     << "Unable to backup this resource "
                                     << korvax::escaped_for_log(korvax::as_quoted(options_.resource)) << "."
                                     << " Resource doesn't exist." << std::endl;
        return to_uint(ExitStatus::ResourceUnavailable);
    }
    between_steps();
    // The reference snapshot is optional; any nonzero result of unpacking counts as failure.
    if (!options_.reference_snapshot.empty() && unpack_snapshot_file(options_.reference_snapshot) != 0) {
        KxLogStream(KxLogLvl::Error) << "Backup module: "
                                     << "Unable to unpack reference snapshot file: "
                                     << korvax::escaped_for_log(korvax::as_quoted(options_.reference_snapshot)) << "."
                                     << std::endl;
        return to_uint(ExitStatus::ResourceUnavailable);
    }
    between_steps();
    return run_backup_archiving(replica);
}

// The operation directory and the archive name that the backup's work
// files are named after: 0, or the exit status of the backup.
unsigned int KxModuleUniversal::check_backup_names() const
{
    // The checks run in this order, so a run missing both reports only the operation directory.
    // Both archive-name failures share one exit status.
    if (options_.tmp_operation_directory.empty()) {
        KxLogStream(KxLogLvl::Error) << "Backup module: you must define tmp_operation_directory directory."
                                     << std::endl;
        return to_uint(ExitStatus::NoTmpOperationDirectory);
    }
    if (options_.archive_name.empty()) {
        KxLogStream(KxLogLvl::Error) << "Backup module: you must define archive name." << std::endl;
        return to_uint(ExitStatus::NoArchiveName);
    }
    if (!kx_framework::is_plain_name(options_.archive_name)) {
        KxLogStream(KxLogLvl::Error) << "Backup module: the archive name "
                                     << korvax::escaped_for_log(korvax::as_quoted(options_.archive_name))
                                     << " is not a plain file name." << std::endl;
        return to_uint(ExitStatus::NoArchiveName);
    }
    return 0;
}

// With "-j": the resource, or each entry of the resource list of "-B",
// against the local restrictions. True when nothing forbids the backup.
bool KxModuleUniversal::local_restrictions_allow_backup(bool replica) const
{
    if (!options_.local_restrictions) {
        return true;
    }
    // A list backup is checked entry by entry against the list file. A single resource is checked
    // by check_local_restrictions, which returns false when the resource is listed.
    if (options_.operation == Op::BackupList) {
        return options_.resource_list.check_local_restrictions(read_local_restrictions());
    }
    if (check_local_restrictions()) {
        return true;
    }
    const std::string quoted = korvax::escaped_for_log(korvax::as_quoted(options_.resource));
    // The two texts differ by operation; they are output and kept as written.
    if (replica) {
        KxLogStream(KxLogLvl::Error) << "Backup module: "
                                     << "Unable to backup this resource " << quoted << " due to the local restriction."
                                     << std::endl;
    } else {
        KxLogStream(KxLogLvl::Error) << "Backup module:"
                                     << " Unable to backup this resource " << quoted << "."
                                     << " Local restriction." << std::endl;
    }
    return false;
}

unsigned int KxModuleUniversal::run_backup_archiving(bool replica)
{
    // Set before the preparation step, so it is true even when the preparation then fails.
    backup_preparation_started_.store(true);
    if (!prepare_resource_before_backup(replica)) {
        return to_uint(ExitStatus::BackupFailed);
    }
    between_steps();
    // The result is kept rather than acted on at once, so the resource is released and kxfd_pid is
    // cleared even when archiving failed.
    const bool done = make_backup();
    kxfd_pid.store(0);
    between_steps();
    if (!release_backup_resource()) {
        return to_uint(ExitStatus::BackupFailed);
    }
    between_steps();
    // The || short-circuits: close_backup is skipped when make_backup failed.
    if (!done || !close_backup(replica)) {
        return to_uint(ExitStatus::BackupFailed);
    }
    return finish_with_defect_check();
}

unsigned int KxModuleUniversal::run_restore()
{
    korvax::module::resource_file_scoped_lock scoped;
    const HoldWhileTerminating hold;
    if (!lock_and_load_config(options_.record_id, scoped)) {
        return to_uint(ExitStatus::ResourceUnavailable);
    }
    between_steps();
    if (define_restore_directory() != 0) {
        return to_uint(ExitStatus::RestoreFailed);
    }
    between_steps();
    // Unlike in replica application, the snapshot file is optional here.
    if (!options_.meta_file.empty() && unpack_snapshot_file(options_.meta_file) != 0) {
        KxLogStream(KxLogLvl::Error) << "Unable to unpack snapshot file: "
                                     << korvax::escaped_for_log(korvax::as_quoted(options_.meta_file)) << "."
                                     << std::endl;
        return to_uint(ExitStatus::ResourceUnavailable);
    }
    between_steps();
    // Setting last lets close_restore pass its check and remove the operation directory when the
    // run is a restore with remove_tmp_directory set.
    if (!before_restore()) {
        last = true;
        close_restore();
        return to_uint(ExitStatus::RestoreFailed);
    }
    between_steps();
    const bool ok = make_restore(false);
    kxfd_pid.store(0);
    between_steps();
    // after_restore runs whether or not extraction succeeded, and its result is checked together
    // with the extraction's.
    const bool after = after_restore();
    if (!after || !ok) {
        last = true;
        close_restore();
        return to_uint(ExitStatus::RestoreFailed);
    }
    // Only the run flagged last does the last-file step and, unless deployment is skipped, the
    // deployment; earlier runs go straight to the clean-up.
    if (last) {
        between_steps();
        if (!after_restore_last_file()) {
            close_restore();
            return to_uint(ExitStatus::RestoreFailed);
        }
        if (!without_deployment_restore && !deployment(false)) {
            close_restore();
            return to_uint(ExitStatus::RestoreFailed);
        }
    }
    // Without deployment only the reference snapshot directory is removed; the operation directory
    // is kept because close_restore is not called.
    if (without_deployment_restore) {
        remove_reference_snapshot_directory();
    } else {
        close_restore();
    }
    return finish_with_defect_check();
}

unsigned int KxModuleUniversal::run_apply_replica()
{
    korvax::module::resource_file_scoped_lock scoped;
    const HoldWhileTerminating hold;
    if (!lock_and_load_config(options_.record_id, scoped)) {
        return to_uint(ExitStatus::ResourceUnavailable);
    }
    // The snapshot file is required here: an empty name is passed on to unpack_snapshot_file
    // rather than skipped.
    if (unpack_snapshot_file(options_.meta_file) != 0) {
        KxLogStream(KxLogLvl::Error) << "Unable to unpack snapshot file: "
                                     << korvax::escaped_for_log(korvax::as_quoted(options_.meta_file)) << "."
                                     << std::endl;
        remove_reference_snapshot_directory();
        return to_uint(ExitStatus::ResourceUnavailable);
    }
    between_steps();
    bool good = before_restore();
    if (good) {
        between_steps();
        const bool ok = apply_replica();
        kxfd_pid.store(0);
        between_steps();
        const bool after = after_restore();
        // Once before_restore succeeded, after_restore always runs. The last-file step and
        // deployment(true) run only while everything before them succeeded, in that order.
        good = ok && after && after_restore_last_file() && deployment(true);
    }
    // Removed on success and on failure alike, except after the unpack failure above, which
    // removes it itself.
    remove_reference_snapshot_directory();
    if (!good) {
        return to_uint(ExitStatus::RestoreFailed);
    }
    return finish_with_defect_check();
}

unsigned int KxModuleUniversal::run_delete_from_storage()
{
    // Neither this road nor the verification road takes a resource lock; only the configuration is
    // loaded.
    if (!load_config_or_report()) {
        return to_uint(ExitStatus::ResourceUnavailable);
    }
    if (options_.delete_json.empty()) {
        KxLogStream(KxLogLvl::Error) << "Empty json content" << std::endl;
        return to_uint(ExitStatus::WrongOptions);
    }
    std::vector<std::pair<int, std::string>> archives;
    if (!parse_json_of_client_defined_storage(options_.delete_json, archives)) {
        KxLogStream(KxLogLvl::Error) << kRunSignature << ": can't parse json" << std::endl;
        return to_uint(ExitStatus::StorageOperationFailed);
    }
    // The guard is built before the unpack so a directory created by mkdtemp is removed on any
    // return. With no "-M" file the removal does nothing, because only
    // unpack_into_private_directory sets its flag.
    PrivateDirectoryGuard guard(*this, &KxModuleUniversal::remove_private_directory);
    if (!options_.meta_file.empty()) {
        const unsigned int status = unpack_into_private_directory();
        if (status != 0) {
            return status;
        }
    }
    return delete_from_client_defined_storage(archives) ? to_uint(ExitStatus::Success)
                                                        : to_uint(ExitStatus::StorageOperationFailed);
}

unsigned int KxModuleUniversal::run_verify_in_storage()
{
    if (!load_config_or_report()) {
        return to_uint(ExitStatus::ResourceUnavailable);
    }
    // Same clean-up rule as the deletion road.
    PrivateDirectoryGuard guard(*this, &KxModuleUniversal::remove_private_directory);
    if (!options_.meta_file.empty()) {
        const unsigned int status = unpack_into_private_directory();
        if (status != 0) {
            return status;
        }
    }
    return verify_in_client_defined_storage() ? to_uint(ExitStatus::Success)
                                              : to_uint(ExitStatus::StorageOperationFailed);
}

// Operations 19 and 20 have no operation directory: the "-M" file is copied
// into a private directory and unpacked there, so the file itself (which the
// verification reads afterwards) is neither moved nor deleted.
unsigned int KxModuleUniversal::unpack_into_private_directory()
{
    const boost::filesystem::path file(options_.meta_file);
    std::string pattern = (boost::filesystem::temp_directory_path() / "kx_module_XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX of its argument in place, so the pattern is copied into
    // a writable NUL-terminated buffer. Afterwards the buffer holds the created directory's name.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        KxLogStream(KxLogLvl::Error) << "Unable to create a temporary directory for "
                                     << korvax::escaped_for_log(korvax::as_quoted(options_.meta_file)) << "."
                                     << std::endl;
        return to_uint(ExitStatus::ResourceUnavailable);
    }
    private_unpack_directory_ = buffer.data();
    // The flag is raised right after creation so the guard removes the directory even if the copy
    // or unpack below fails.
    private_directory_ready_.store(true);
    // From here on, the operation directory option names the private directory for the rest of
    // this run.
    options_.tmp_operation_directory = private_unpack_directory_;

    const boost::filesystem::path copy = boost::filesystem::path(private_unpack_directory_) / file.filename();
    boost::system::error_code ec;
    // Copying into the fresh directory leaves the original file in place, and the copy keeps its
    // file name. A copy error is reported with the same text as an unpack failure.
    boost::filesystem::copy_file(file, copy, ec);
    if (ec || unpack_snapshot_file(copy.string()) != 0) {
        KxLogStream(KxLogLvl::Error) << "Unable to unpack snapshot file: "
                                     << korvax::escaped_for_log(korvax::as_quoted(options_.meta_file)) << "."
                                     << std::endl;
        return to_uint(ExitStatus::ResourceUnavailable);
    }
    return 0;
}

void KxModuleUniversal::remove_private_directory()
{
    // exchange clears the flag atomically, so of several calls only the first after a creation
    // removes the directory.
    if (!private_directory_ready_.exchange(false)) {
        return;
    }
    boost::system::error_code ec;
    // The error_code overload does not throw, so a failure here, even from the guard's destructor,
    // is logged instead of escaping.
    boost::filesystem::remove_all(private_unpack_directory_, ec);
    if (ec) {
        KxLogStream(KxLogLvl::Error) << "Unable to remove temporary directory "
                                     << korvax::escaped_for_log(private_unpack_directory_) << ": " << ec.message()
                                     << std::endl;
    }
}
