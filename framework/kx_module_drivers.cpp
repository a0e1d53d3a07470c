// Work-file paths, the drivers of the archiving program and the snapshot
// file, client-defined storages, e-signatures and the configuration upgrade,
// as far as the operation driver needs them.
//
// The drivers marked "filled in by the backup and restore drivers" are
// placeholders: they report a failure (or do nothing) until the runs of
// kxfd, the snapshot file and the storage records are in place.
#include "kx_modules_common.h"

#include "kx_log_stream.h"
#include "kx_paths.h"

#include <boost/filesystem.hpp>

#include <string>
#include <utility>
#include <vector>

namespace {

// A name that becomes a directory name in the operation directory.
bool is_safe_directory_name(const std::string& name)
{
    if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
        return false;
    }
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

} // namespace

// ---- Work files of the temporary operation directory ----

std::string KxModuleUniversal::archive_filename() const
{
    const std::string base = options_.tmp_operation_directory + "/" + options_.archive_name;
    return options_.autonomous_mode ? base + ".kxfd" : base;
}

std::string KxModuleUniversal::snapshot_filename() const
{
    return options_.tmp_operation_directory + "/" + options_.archive_name + ".snap";
}

std::string KxModuleUniversal::snapshot_directory_path() const
{
    return options_.tmp_operation_directory + "/" + options_.archive_name + ".snap_dir";
}

std::string KxModuleUniversal::leveldb_directory_path() const
{
    return snapshot_directory_path() + "/leveldb";
}

std::string KxModuleUniversal::meta_filename() const
{
    return snapshot_directory_path() + "/" + options_.archive_name + ".meta";
}

std::string KxModuleUniversal::archive_sign_filename()
{
    return archive_filename() + ".signature";
}

std::string KxModuleUniversal::reference_snapshot_directory_path() const
{
    KxLogStream(KxLogLvl::Debug) << "std::string KxModuleUniversal::reference_snapshot_directory_path() const"
                                 << " : " << reference_snapshot_directory << std::endl;
    return reference_snapshot_directory;
}

// ---- Restore directory ----

// Filled in by the backup and restore drivers: the archive to patch and the
// autonomous-mode names are not handled yet (failure).
int KxModuleUniversal::define_restore_directory()
{
    if (!options_.archive_to_patch.empty() || options_.autonomous_mode) {
        KxLogStream(KxLogLvl::Error) << "virtual int KxModuleUniversal::define_restore_directory()"
                                     << ": exception: restore directory not available" << std::endl;
        return 1;
    }
    if (!is_safe_directory_name(options_.record_id)) {
        KxLogStream(KxLogLvl::Error) << "virtual int KxModuleUniversal::define_restore_directory()"
                                     << ": exception: record ID is not a plain name" << std::endl;
        return 1;
    }
    try {
        options_.tmp_operation_directory += "/" + options_.record_id + ".rest";
        if (!boost::filesystem::exists(options_.tmp_operation_directory)) {
            boost::filesystem::create_directories(options_.tmp_operation_directory);
            restore_directory_created_.store(true);
        }
        return 0;
    } catch (const boost::filesystem::filesystem_error& e) {
        KxLogStream(KxLogLvl::Error) << "virtual int KxModuleUniversal::define_restore_directory()"
                                     << ": filesystem error: " << e.what() << std::endl;
    }
    return 1;
}

// ---- Snapshot file and archiving program ----

// Filled in by the backup and restore drivers.
int KxModuleUniversal::unpack_snapshot_file(const std::string& /*file*/)
{
    KxLogStream(KxLogLvl::Error) << "int KxModuleUniversal::unpack_snapshot_file(const string&)"
                                 << ": snapshot files are not available" << std::endl;
    return 12;
}

// Filled in by the backup and restore drivers.
bool KxModuleUniversal::make_backup()
{
    KxLogStream(KxLogLvl::Error) << "bool KxModuleUniversal::make_backup_locally()"
                                 << ": the archiving program is not available" << std::endl;
    backup_done = false;
    return false;
}

// Filled in by the backup and restore drivers.
bool KxModuleUniversal::close_backup(const bool& /*is_replica*/)
{
    KxLogStream(KxLogLvl::Error) << "bool KxModuleUniversal::close_backup(const bool&)"
                                 << ": can't create the main snapshot file: " << std::endl;
    return false;
}

// Filled in by the backup and restore drivers.
bool KxModuleUniversal::make_restore(const bool& /*is_replica*/)
{
    KxLogStream(KxLogLvl::Error) << "bool KxModuleUniversal::make_restore(const bool&)"
                                 << ": the archiving program is not available" << std::endl;
    return false;
}

bool KxModuleUniversal::apply_replica()
{
    return make_restore(true);
}

void KxModuleUniversal::remove_reference_snapshot_directory()
{
    const std::string directory = reference_snapshot_directory_path();
    if (directory.empty()) {
        return;
    }
    try {
        if (boost::filesystem::exists(directory)) {
            KxLogStream(KxLogLvl::Info) << "Remove obsolete snapshot directory: " << directory << std::endl;
            boost::filesystem::remove_all(directory);
        }
    } catch (const boost::filesystem::filesystem_error& e) {
        KxLogStream(KxLogLvl::Error) << "void KxModuleUniversal::remove_reference_snapshot_directory()"
                                     << ": boost::filesystem: " << e.what() << std::endl;
    }
}

void KxModuleUniversal::close_restore()
{
    remove_reference_snapshot_directory();
    if (options_.operation != KxModuleOperations::Restore || !last || !remove_tmp_directory) {
        return;
    }
    try {
        KxLogStream(KxLogLvl::Info) << "Remove temporary operation directory: "
                                    << options_.tmp_operation_directory << std::endl;
        boost::filesystem::remove_all(options_.tmp_operation_directory);
    } catch (const boost::filesystem::filesystem_error& e) {
        KxLogStream(KxLogLvl::Error) << "virtual void KxModuleUniversal::close_restore()"
                                     << ": boost::filesystem: " << e.what() << std::endl;
    }
}

void KxModuleUniversal::init_kxfd_flags()
{
    kxfd_flag_names = {"worker_parallelism", "network_parallelism", "enable_multithreading",
                       "enable_flexible_dedup"};
}

// ---- Client-defined storages ----

std::string KxModuleUniversal::get_task_secret()
{
    if (options_.task_id.empty()) {
        KxLogStream(KxLogLvl::Error) << "Task ID is empty" << std::endl;
    }
    return korvax::paths::tasks_dir() + "//task_secret_" + options_.task_id;
}

// Filled in by the backup and restore drivers: a task without storage
// records loads nothing; reading the records themselves is not available
// yet (failure).
bool KxModuleUniversal::load_client_defined_storages()
{
    static const char* const kSignature = "bool KxModuleUniversal::load_client_defined_storages()";
    if (options_.task_id.empty()) {
        KxLogStream(KxLogLvl::Debug) << "No task id -  client defined storages loading skipped" << std::endl;
        return true;
    }
    KxLogStream(KxLogLvl::Debug) << "Check method of access to client defined storage" << std::endl;
    boost::system::error_code ec;
    const std::string secret = get_task_secret();
    if (!boost::filesystem::exists(secret, ec)) {
        KxLogStream(KxLogLvl::Error) << kSignature << ": task secret file doesn't exist: " << secret
                                     << std::endl;
        return false;
    }
    const std::string records =
        korvax::paths::tasks_dir() + "/" + options_.task_id + ".client_defined_storages";
    if (!boost::filesystem::exists(records, ec)) {
        return true;
    }
    KxLogStream(KxLogLvl::Error) << kSignature << ": can't open: " << records << std::endl;
    return false;
}

// Filled in by the backup and restore drivers.
bool KxModuleUniversal::client_defined_storage_prepare()
{
    if (client_defined_storages.empty()) {
        KxLogStream(KxLogLvl::Warning) << "bool KxModuleUniversal::client_defined_storage_prepare()"
                                       << "No client defined storage" << std::endl;
        return true;
    }
    for (const ClientDefinedStorageInfo& storage : client_defined_storages) {
        if (!check_supported_client_defined_storage(storage.type)) {
            KxLogStream(KxLogLvl::Info) << "The module doesn't support client defined storage type: "
                                        << storage.type << std::endl;
            return false;
        }
    }
    return false;
}

bool KxModuleUniversal::check_supported_client_defined_storage(int /*type*/)
{
    return false;
}

// Filled in by the backup and restore drivers.
bool KxModuleUniversal::parse_json_of_client_defined_storage(
    const std::string& /*json*/, std::vector<std::pair<int, std::string>>& /*list*/)
{
    return false;
}

bool KxModuleUniversal::delete_from_client_defined_storage(std::vector<std::pair<int, std::string>> archives)
{
    KxLogStream(KxLogLvl::Warning) << "The module doesn't support deletion from client defined storage"
                                   << std::endl;
    for (const auto& [type, name] : archives) {
        KxLogStream(KxLogLvl::Warning) << "Type: " << type << " " << name << std::endl;
    }
    return true;
}

// ---- E-signatures ----

bool KxModuleUniversal::need_esign_for_operation(KxModuleOperations op)
{
    return op == KxModuleOperations::VerifyInClientDefinedStorage;
}

// Filled in with the e-signature verification.
bool KxModuleUniversal::verify_in_client_defined_storage()
{
    KxLogStream(KxLogLvl::Error) << "virtual bool KxModuleUniversal::verify_in_client_defined_storage()"
                                 << ": verification is not available" << std::endl;
    return false;
}

// Filled in with the e-signature verification.
bool KxModuleUniversal::parse_esign_json(const std::string& /*json*/, std::string& /*archive_name*/,
                                         std::string& /*archive_sign*/, std::string& /*snapshot_sign*/)
{
    return false;
}

// ---- Configuration upgrade ----

// Filled in with the configuration upgrade.
bool KxModuleUniversal::upgrade_config()
{
    KxLogStream(KxLogLvl::Error) << "bool KxModuleUniversal::upgrade_config()"
                                 << ": configuration upgrade is not available" << std::endl;
    return false;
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

// ---- Hooks with nothing to do in the base ----

void KxModuleUniversal::list_restore_parameters() {}

void KxModuleUniversal::load_custom_module_parameters() {}
