// KxModuleUniversal: construction, init, the operation driver and the
// resource lock.
#include "kx_modules_common.h"

#include "kx_client_lines.h"
#include "kx_log_stream.h"
#include "kx_module_internal.h"
#include "kx_quoting.h"
#include "kx_version.h"

#include <boost/filesystem.hpp>
#include <boost/format.hpp>

#include <unistd.h>

#include <exception>
#include <iostream>
#include <utility>
#include <vector>

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kRunSignature = "unsigned int KxModuleUniversal::run()";
// Used both by init_operation and by make_client_paths_absolute, so a failure to read the working
// directory is logged under the init text as well.
const char* const kInitSignature = "bool KxModuleUniversal::init(int, char**)";
const char* const kReassignSignature = "bool KxModuleUniversal::reassign_resource_locker(const string&)";

// Logged by load_config_or_report each time load_module_config fails, whichever operation asked
// for the configuration.
const char* const kNoConfig = "Unable to load configuration from config file.";

using Op = KxModuleOperations;
using korvax::ExitStatus;
using korvax::to_uint;

} // namespace

// init_operation later hands this copy to parse_module_options, so the options given here are what
// the command line is parsed into.
KxModuleUniversal::KxModuleUniversal(const KxModuleOptions& options) : options_(options)
{
    // Runs in the constructor, before init or any operation.
    init_kxfd_flags();
}

KxModuleUniversal::~KxModuleUniversal()
{
    // The default signal actions come back before anything else goes.
    signal_handler.reset();
}

// Installs the signal handler before the command line is parsed. operation_ended is called here
// only when preparation fails; after a successful init, run makes that call once the operation is
// over.
bool KxModuleUniversal::init(int argc, char** argv)
{
    signal_handler = KxModuleSignalHandler::init(this);
    const bool ready = init_operation(argc, argv);
    if (!ready) {
        // Nothing runs: the program ends with its own status, unless a
        // termination has begun.
        KxModuleSignalHandler::operation_ended();
    }
    return ready;
}

// The steps run in a fixed order: parse the options, then read the client-defined storage records,
// then make paths absolute. The first failing step ends preparation with false.
bool KxModuleUniversal::init_operation(int argc, char** argv)
{
    if (!parse_module_options(argc, argv, options_)) {
        return false;
    }
    const Op op = options_.operation;
    // Only these four operations read client-defined storages; every other operation skips
    // straight to the path step.
    const bool loads_storages = op == Op::Backup || op == Op::Restore || op == Op::DeleteFromClientDefinedStorage ||
                                op == Op::VerifyInClientDefinedStorage;
    // With need_esign, run_operation only answers whether the operation needs it, so the storage
    // records are never read.
    if (loads_storages && !options_.need_esign) {
        if (!load_client_defined_storages()) {
            KxLogStream(KxLogLvl::Error) << kInitSignature << ": Can't load cliend defined storages info" << std::endl;
            return false;
        }
        // An empty list of storages is not an error; preparation runs only when at least one
        // storage record was loaded.
        if (!client_defined_storages.empty() && !client_defined_storage_prepare()) {
            KxLogStream(KxLogLvl::Error) << kInitSignature
                                         << ": can't prepare the module to work with client defined storage"
                                         << std::endl;
            return false;
        }
    }
    // After the storage records: a snapshot name of a client-defined
    // storage becomes a plain name there, not a path.
    return make_client_paths_absolute();
}

// Each relative path is joined to the working directory, so "tmp" started from /home/u becomes
// /home/u/tmp. Empty and absolute paths are left as they are.
bool KxModuleUniversal::make_client_paths_absolute()
{
    // The list holds pointers into options_, so the loop below rewrites the options in place.
    std::vector<std::string*> paths = {&options_.tmp_operation_directory, &options_.replica_destination,
                                       &options_.meta_file, &options_.reference_snapshot, &options_.key_file};
    // "-b" and "-A" name a resource; only "-B" names a file.
    if (options_.operation == Op::BackupList) {
        paths.push_back(&options_.resource);
    }
    // The working directory is read only when a path needs it, so a module
    // started in a directory that is gone still works with absolute paths.
    boost::filesystem::path working_directory;
    for (std::string* path : paths) {
        // An empty path means the option was not given; a leading "/" marks a path that is already
        // absolute.
        if (path->empty() || (*path)[0] == '/') {
            continue;
        }
        // The working directory is read once, at the first relative path, and reused for the rest.
        if (working_directory.empty()) {
            // The error_code overload reports failure without throwing. On failure, paths already
            // rewritten earlier in the loop stay rewritten.
            boost::system::error_code ec;
            working_directory = boost::filesystem::current_path(ec);
            if (ec) {
                KxLogStream(KxLogLvl::Error)
                    << kInitSignature << ": can't read the working directory: " << ec.message() << std::endl;
                return false;
            }
        }
        *path = (working_directory / *path).string();
    }
    return true;
}

// run_operation runs inside kx_framework::guarded, with ExitStatus::Exception as the fallback
// status and the two texts for file-system and database errors.
unsigned int KxModuleUniversal::run()
{
    static constexpr kx_framework::CaughtTexts kRunTexts = {": filesystem error: ", ": Database error: "};
    const unsigned int status = kx_framework::guarded(kRunSignature, kRunTexts, to_uint(ExitStatus::Exception),
                                                      [this]() { return run_operation(); });
    // A termination under way ends the process with its own status.
    KxModuleSignalHandler::operation_ended();
    return status;
}

// A need_esign query answers first and nothing else runs. Next, the five data operations report
// the module's process ID. Finally, the operation goes to its own runner.
unsigned int KxModuleUniversal::run_operation()
{
    const Op op = options_.operation;
    if (options_.need_esign) {
        // Success means the operation needs an electronic signature; WrongOptions means it does
        // not.
        return need_esign_for_operation(op) ? to_uint(ExitStatus::Success) : to_uint(ExitStatus::WrongOptions);
    }
    switch (op) {
    case Op::Backup:
    case Op::BackupList:
    case Op::Restore:
    case Op::CreateReplica:
    case Op::ApplyReplica:
        // Only these five operations send the process ID through the client lines. Delete, verify
        // and the simple queries do not send it.
        kx_client_lines::module_pid(getpid());
        break;
    default:
        break;
    }
    switch (op) {
    case Op::Backup:
    case Op::BackupList:
    case Op::CreateReplica:
        // Backup, BackupList and CreateReplica share a single runner.
        return run_backup();
    case Op::Restore:
        return run_restore();
    case Op::ApplyReplica:
        return run_apply_replica();
    case Op::DeleteFromClientDefinedStorage:
        return run_delete_from_storage();
    case Op::VerifyInClientDefinedStorage:
        return run_verify_in_storage();
    default:
        // Every operation not listed above goes here, and run_simple_operation returns NoOperation
        // for any operation it does not handle.
        return run_simple_operation(op);
    }
}

unsigned int KxModuleUniversal::run_simple_operation(KxModuleOperations op)
{
    switch (op) {
    case Op::CheckClient:
    case Op::ListAllResources:
    case Op::ListAllResourcesWithHeaders:
    case Op::ListHeaders:
        // Only these four operations need the module configuration. A failed load ends them with
        // ResourceUnavailable before any work starts.
        if (!load_config_or_report()) {
            return to_uint(ExitStatus::ResourceUnavailable);
        }
        if (op == Op::CheckClient) {
            // The results of these calls are passed through as the exit status, cast to unsigned
            // int.
            return static_cast<unsigned int>(check_client(true));
        }
        if (op == Op::ListAllResources) {
            return static_cast<unsigned int>(list_all_resources());
        }
        if (op == Op::ListAllResourcesWithHeaders) {
            return static_cast<unsigned int>(list_all_resources_with_header_labels());
        }
        return static_cast<unsigned int>(list_header_labels());
    case Op::UpdateConfig:
        // A failed upgrade ends with NoOperation rather than a separate error status.
        return upgrade_config() ? to_uint(ExitStatus::Success) : to_uint(ExitStatus::NoOperation);
    case Op::BackupTypeSupported:
        return run_backup_type_question();
    case Op::DedupSupported:
        return options_.dedup_supported ? to_uint(ExitStatus::Success) : to_uint(ExitStatus::DedupNotSupported);
    case Op::ArchivingSupported:
        return options_.archiving_supported ? to_uint(ExitStatus::Success) : to_uint(ExitStatus::ArchivingNotSupported);
    case Op::Version:
        // Written to standard output rather than the log, so the caller can read the version from
        // the process output.
        std::cout << korvax::version_current << std::endl;
        return to_uint(ExitStatus::Success);
    case Op::ShowBackupOptions:
        autonomous_options();
        return to_uint(ExitStatus::Success);
    case Op::AutonomousSupported:
        return options_.autonomous_supported ? to_uint(ExitStatus::Success) : to_uint(ExitStatus::WrongOptions);
    case Op::ShowModuleProperties:
        module_properties();
        return to_uint(ExitStatus::Success);
    case Op::RestoreParameters:
        list_restore_parameters();
        return to_uint(ExitStatus::Success);
    default:
        return to_uint(ExitStatus::NoOperation);
    }
}

// Type 1 is always accepted; type 2 depends on incremental_supported and type 3 on
// differential_supported. For example, type 3 with differential_supported false logs an error and
// returns BackupTypeNotSupported, as does any other number.
unsigned int KxModuleUniversal::run_backup_type_question() const
{
    switch (options_.backup_type) {
    case 1:
        return to_uint(ExitStatus::Success);
    case 2:
        if (options_.incremental_supported) {
            return to_uint(ExitStatus::Success);
        }
        KxLogStream(KxLogLvl::Error) << ": incremental backup is not supported by module "
                                     << korvax::escaped_for_log(options_.program_path) << std::endl;
        break;
    case 3:
        if (options_.differential_supported) {
            return to_uint(ExitStatus::Success);
        }
        KxLogStream(KxLogLvl::Error) << ": differential backup is not supported by module "
                                     << korvax::escaped_for_log(options_.program_path) << std::endl;
        break;
    default:
        KxLogStream(KxLogLvl::Error) << ": unknown backup type!" << std::endl;
        break;
    }
    return to_uint(ExitStatus::BackupTypeNotSupported);
}

bool KxModuleUniversal::reassign_resource_locker(const std::string& resource)
{
    try {
        // Only the file name of the program path counts, so "/opt/kx/mod" gives "mod".
        const std::string module = boost::filesystem::path(options_.program_path).filename().generic_string();
        const std::string& old_module = resource_lock.module_name();
        const std::string& old_resource = resource_lock.resource_name();
        // A warning is logged only when both old names are set and both of them change. Going from
        // {mod, r1} to {mod, r2} keeps the module name, so nothing is logged.
        if (!old_module.empty() && !old_resource.empty() && old_module != module && old_resource != resource) {
            KxLogStream(KxLogLvl::Warning)
                << (boost::format("lock resource changes for [ module, resource ] pair { %1%, %2% } "
                                  "-> { %3%, %4% }!") %
                    korvax::escaped_for_log(korvax::as_quoted(old_module)) %
                    korvax::escaped_for_log(korvax::as_quoted(old_resource)) %
                    korvax::escaped_for_log(korvax::as_quoted(module)) %
                    korvax::escaped_for_log(korvax::as_quoted(resource)))
                       .str()
                << std::endl;
        }
        // The new lock is built before the swap. If its construction throws, resource_lock keeps
        // the old lock and the catch returns false.
        korvax::module::resource_file_lock fresh(module, resource);
        // After the swap, the old lock object sits in fresh and is destroyed when this block ends.
        resource_lock.swap(fresh);
        return true;
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << kReassignSignature << ": "
                                     << (boost::format("%1% resource locking failed (%2%)!") %
                                         korvax::escaped_for_log(korvax::as_quoted(resource)) %
                                         korvax::escaped_for_log(e.what()))
                                            .str()
                                     << std::endl;
        return false;
    }
}

// When single_backup_per_resource is off, this returns true and leaves scoped untouched. Otherwise
// the lock is retargeted to key, taken without waiting, and then handed to scoped.
bool KxModuleUniversal::take_resource_lock(const std::string& key, korvax::module::resource_file_scoped_lock& scoped)
{
    if (!options_.single_backup_per_resource) {
        return true;
    }
    if (!reassign_resource_locker(key)) {
        return false;
    }
    // try_lock does not wait, so a lock held by another process makes the call fail at once.
    if (!resource_lock.try_lock()) {
        KxLogStream(KxLogLvl::Error) << "resource "
                                     << korvax::escaped_for_log(korvax::as_quoted(resource_lock.resource_name()))
                                     << " is busy by another process!" << std::endl;
        return false;
    }
    // accept_ownership takes over a lock that is already held, without locking it again. Swapping
    // it into the caller's scoped lock ties the release to the caller's scope.
    korvax::module::resource_file_scoped_lock adopted(resource_lock, boost::interprocess::accept_ownership);
    scoped.swap(adopted);
    KxLogStream(KxLogLvl::Debug) << "resource"
                                 << korvax::escaped_for_log(korvax::as_quoted(resource_lock.resource_name()))
                                 << " locked." << std::endl;
    return true;
}

bool KxModuleUniversal::load_config_or_report()
{
    if (load_module_config()) {
        return true;
    }
    KxLogStream(KxLogLvl::Error) << kNoConfig << std::endl;
    return false;
}

// The lock comes first. Because of the short-circuit, the configuration is loaded only after the
// resource is locked, and is never loaded if locking fails.
bool KxModuleUniversal::lock_and_load_config(const std::string& key, korvax::module::resource_file_scoped_lock& scoped)
{
    return take_resource_lock(key, scoped) && load_config_or_report();
}

// When kxfd_defect is set, the run still ends, but with CompletedWithDefect and a warning instead
// of Success.
unsigned int KxModuleUniversal::finish_with_defect_check() const
{
    if (kxfd_defect) {
        KxLogStream(KxLogLvl::Warning) << "The work of the module is completed without a guarantee of "
                                          "completeness and consistency of the data"
                                       << std::endl;
        return to_uint(ExitStatus::CompletedWithDefect);
    }
    return to_uint(ExitStatus::Success);
}
