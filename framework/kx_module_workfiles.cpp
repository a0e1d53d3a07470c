// Work files of the temporary operation directory: their paths, the restore
// directory, and the snapshot file (a gzip-compressed tar of the snapshot
// directory) packed after a backup and unpacked before an incremental
// backup, a restore or a replica application.
#include "kx_modules_common.h"

#include "kx_log_stream.h"
#include "kx_module_internal.h"
#include "kx_paths.h"
#include "kx_quoting.h"
#include "kx_run.h"
#include "kx_utils_common.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem.hpp>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

namespace step_result = korvax::step_result;

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kDefineSignature = "virtual int KxModuleUniversal::define_restore_directory()";
const char* const kUnpackSignature = "int KxModuleUniversal::unpack_snapshot_file(const string&)";
const char* const kPackSignature = "int KxModuleUniversal::pack_snapshot_file() const";
const char* const kRemoveReferenceSignature = "void KxModuleUniversal::remove_reference_snapshot_directory()";

// Every run of tar names a local file: otherwise a name with ":" before its
// first "/" is read as host:file and tar starts a remote shell.
const char* const kTarLocal = "--force-local";
// A snapshot file's owners and set-user-id modes stay in the archive: what
// tar unpacks belongs to the user running the module and takes its
// file-creation mask.
const char* const kTarNoOwner = "--no-same-owner";
const char* const kTarNoModes = "--no-same-permissions";
// The directory unpacked into keeps the mode it was made with, whatever the
// archive's "./" member says.
const char* const kTarKeepDirectory = "--no-overwrite-dir";

// The first entry below `directory` that is neither a regular file nor a
// directory (a symbolic link, a device, a pipe), relative to it; empty when
// there is none. Links are not followed.
std::string first_special_entry(const std::string& directory)
{
    for (fs::recursive_directory_iterator it(directory), end; it != end; ++it) {
        const fs::file_type type = it->symlink_status().type();
        if (type != fs::regular_file && type != fs::directory_file) {
            return it->path().lexically_relative(directory).string();
        }
    }
    return "";
}

// The restore directory's name in autonomous mode: the stem of the archive
// file name, or the text after its first "_full_" (any case) up to the next.
std::string autonomous_restore_name(const std::string& archive_name)
{
    const std::string stem = fs::path(archive_name).filename().stem().string();
    const std::string lower = boost::algorithm::to_lower_copy(stem);
    const std::string separator = "_full_";
    const std::size_t first = lower.find(separator);
    if (first == std::string::npos) {
        return stem;
    }
    const std::size_t start = first + separator.size();
    const std::size_t next = lower.find(separator, start);
    return stem.substr(start, next == std::string::npos ? std::string::npos : next - start);
}

// The run of tar that unpacked a snapshot file: the command as the log
// shows it, and what tar printed.
struct TarRun {
    std::string display;
    std::string output;
};

// Unpacks the snapshot file into `directory`, made anew (a directory that
// is there goes first), and checks that it holds regular files and
// directories only.
bool unpack_into_fresh_directory(const std::string& file, const std::string& directory, TarRun& tar)
{
    if (fs::exists(directory)) {
        KxLogStream(KxLogLvl::Warning) << kUnpackSignature << ": Removing already existing directory "
                                       << korvax::escaped_for_log(directory) << std::endl;
        fs::remove_all(directory);
    }
    fs::create_directories(directory);

    std::string shielded = directory;
    shield_string_for_command(shielded);
    const std::string program = korvax::paths::tool(korvax::paths::Tool::Tar);
    tar.display = program + " xzf " + file + " -C " + shielded + " " + kTarLocal + " " + kTarNoOwner + " " +
                  kTarNoModes + " " + kTarKeepDirectory;
    const int status = kx_utils_common::run_program(
        {program, "xzf", file, "-C", directory, kTarLocal, kTarNoOwner, kTarNoModes, kTarKeepDirectory}, tar.output);
    if (status != 0) {
        KxLogStream(KxLogLvl::Error) << kUnpackSignature << ": command: '" << korvax::escaped_for_log(tar.display)
                                     << "' returned code: " << status
                                     << " result: " << korvax::escaped_for_log(tar.output) << std::endl;
        return false;
    }
    // The module and the archiving program read the snapshot's files by
    // their names: none may lead elsewhere.
    const std::string special = first_special_entry(directory);
    if (!special.empty()) {
        KxLogStream(KxLogLvl::Error) << kUnpackSignature << ": the snapshot file "
                                     << korvax::escaped_for_log(korvax::as_quoted(file))
                                     << " holds a member that is not a regular file or directory: "
                                     << korvax::escaped_for_log(korvax::as_quoted(special)) << std::endl;
        return false;
    }
    return true;
}

// The first ".meta" file of the unpacked directory; empty when there is
// none.
std::string find_meta_file(const std::string& directory)
{
    for (fs::directory_iterator it(directory), end; it != end; ++it) {
        if (it->path().extension() == ".meta") {
            return it->path().string();
        }
    }
    return "";
}

} // namespace

bool kx_framework::is_plain_name(const std::string& name, bool allow_empty)
{
    return name.empty() ? allow_empty : kx_utils_common::is_plain_file_name(name);
}

std::string kx_framework::shown_boost_path(const std::string& path)
{
    std::ostringstream out;
    out << fs::path(path);
    return korvax::escaped_for_log(out.str());
}

void shield_string_for_command(std::string& text)
{
    static const char kSpecial[] = " \\'\"^*?[]{}><|;&$!()`~#:@.%";
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (std::strchr(kSpecial, text[i]) != nullptr && text[i] != '\0') {
            text.insert(i, 1, '\\');
            ++i;
        }
    }
}

// ---- Paths ----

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
                                 << " : " << korvax::escaped_for_log(reference_snapshot_directory) << std::endl;
    return reference_snapshot_directory;
}

// ---- Restore directory ----

int KxModuleUniversal::define_restore_directory()
{
    return kx_framework::guarded(
        kDefineSignature, kx_framework::kFilesystemOrException, step_result::RestoreDirectoryFailed, [this]() {
            if (options_.tmp_operation_directory.empty()) {
                // The restore directory would be made, filled and removed at the
                // file-system root.
                KxLogStream(KxLogLvl::Error) << kDefineSignature << ": no temporary operation directory" << std::endl;
                return step_result::RestoreDirectoryFailed;
            }
            if (!options_.archive_to_patch.empty()) {
                if (!kx_framework::is_plain_name(options_.archive_to_patch)) {
                    KxLogStream(KxLogLvl::Error)
                        << kDefineSignature << ": the archive to patch "
                        << korvax::escaped_for_log(korvax::as_quoted(options_.archive_to_patch))
                        << " is not a plain name" << std::endl;
                    return step_result::RestoreDirectoryFailed;
                }
                options_.tmp_operation_directory += "/" + options_.archive_to_patch + ".rest";
                if (!fs::exists(options_.tmp_operation_directory)) {
                    KxLogStream(KxLogLvl::Error)
                        << kDefineSignature << ": catalog 'archive to patch' doesn't exist: "
                        << korvax::escaped_for_log(options_.tmp_operation_directory) << std::endl;
                    return step_result::RestoreDirectoryFailed;
                }
                restore_directory_defined_.store(true);
                return step_result::Done;
            }
            std::string name;
            if (options_.autonomous_mode && client_defined_storages.empty()) {
                name = autonomous_restore_name(options_.archive_name);
                if (kx_utils_common::has_control_character(name)) {
                    KxLogStream(KxLogLvl::Error) << kDefineSignature << ": the archive name "
                                                 << korvax::escaped_for_log(korvax::as_quoted(options_.archive_name))
                                                 << " does not give a plain directory name" << std::endl;
                    return step_result::RestoreDirectoryFailed;
                }
            } else {
                name = options_.record_id;
                if (!kx_framework::is_plain_name(name)) {
                    KxLogStream(KxLogLvl::Error)
                        << kDefineSignature << ": the record ID " << korvax::escaped_for_log(korvax::as_quoted(name))
                        << " is not a plain name" << std::endl;
                    return step_result::RestoreDirectoryFailed;
                }
            }
            options_.tmp_operation_directory += "/" + name + ".rest";
            if (!fs::exists(options_.tmp_operation_directory)) {
                fs::create_directories(options_.tmp_operation_directory);
            }
            restore_directory_defined_.store(true);
            return step_result::Done;
        });
}

// ---- Snapshot file ----

int KxModuleUniversal::unpack_snapshot_file(const std::string& file)
{
    KxLogStream(KxLogLvl::Debug) << kUnpackSignature << " : "
                                 << "unpacking: " << korvax::escaped_for_log(file) << std::endl;
    const fs::path file_path(file);
    const std::string extension = file_path.filename().extension().string();
    if (extension == ".meta") {
        options_.reference_meta_file = file;
        return step_result::Done;
    }
    if (extension != ".snap") {
        KxLogStream(KxLogLvl::Error) << "Invalid snapshot file extension: "
                                     << korvax::escaped_for_log(korvax::as_quoted(file)) << std::endl;
        return step_result::SnapshotFileFailed;
    }
    std::string directory;
    if (!snapshot_unpack_directory(file, directory)) {
        return step_result::SnapshotFileFailed;
    }
    reference_snapshot_directory = directory;
    TarRun tar;
    if (!unpack_into_fresh_directory(file, directory, tar)) {
        return step_result::SnapshotFileFailed;
    }
    if (!options_.autonomous_mode) {
        KxLogStream(KxLogLvl::Info) << "Removing obsolete snapshot file: " << korvax::escaped_for_log(file)
                                    << std::endl;
        const bool removed = kx_framework::guarded(kUnpackSignature, kx_framework::kFilesystemOnly, false, [&]() {
            fs::remove(file_path);
            return true;
        });
        if (!removed) {
            return step_result::SnapshotFileFailed;
        }
    }
    const std::string meta = find_meta_file(directory);
    if (meta.empty()) {
        KxLogStream(KxLogLvl::Debug) << kUnpackSignature << ": command: '" << korvax::escaped_for_log(tar.display)
                                     << "' returned code: " << 0 << " result: " << korvax::escaped_for_log(tar.output)
                                     << std::endl;
        KxLogStream(KxLogLvl::Error) << kUnpackSignature << "Snapshot doesn't contain any metafile!" << std::endl;
        return step_result::SnapshotFileFailed;
    }
    options_.reference_meta_file = meta;
    return step_result::Done;
}

// The directory that the snapshot file unpacks into: the operation
// directory + "/" + the file's stem + ".snap_dir". False when there is no
// operation directory, or when a backup would unpack its reference into its
// own new snapshot directory.
bool KxModuleUniversal::snapshot_unpack_directory(const std::string& file, std::string& directory) const
{
    if (options_.tmp_operation_directory.empty()) {
        // The snapshot would be unpacked at the file-system root.
        KxLogStream(KxLogLvl::Error) << kUnpackSignature << ": no temporary operation directory to unpack "
                                     << korvax::escaped_for_log(korvax::as_quoted(file)) << " into" << std::endl;
        return false;
    }
    directory = options_.tmp_operation_directory + "/" + fs::path(file).filename().stem().string() + ".snap_dir";
    const KxModuleOperations op = options_.operation;
    const bool backup = op == KxModuleOperations::Backup || op == KxModuleOperations::BackupList ||
                        op == KxModuleOperations::CreateReplica;
    if (backup && directory == snapshot_directory_path()) {
        // Unpacking would replace the new snapshot directory, and the
        // archiving program would overwrite its own reference.
        KxLogStream(KxLogLvl::Error) << kUnpackSignature << ": the reference snapshot "
                                     << korvax::escaped_for_log(korvax::as_quoted(file))
                                     << " has the name of the new archive" << std::endl;
        return false;
    }
    return true;
}

int KxModuleUniversal::pack_snapshot_file() const
{
    const std::string tar = korvax::paths::tool(korvax::paths::Tool::Tar);
    const std::string directory = snapshot_directory_path();
    const std::string snapshot = snapshot_filename();
    const std::string display = "cd " + directory + " && " + tar + " czf " + snapshot + " " + kTarLocal + " .";
    std::string output;
    const int status = kx_utils_common::run_program({tar, "czf", snapshot, kTarLocal, "-C", directory, "."}, output);
    if (status == 0) {
        return step_result::Done;
    }
    KxLogStream(KxLogLvl::Debug) << kPackSignature << ": command: '" << korvax::escaped_for_log(display)
                                 << "' returned code: " << status << " result: " << korvax::escaped_for_log(output)
                                 << std::endl;
    KxLogStream(KxLogLvl::Error) << "Unable to pack snapshot file: " << korvax::escaped_for_log(output) << std::endl;
    return step_result::SnapshotFileFailed;
}

void KxModuleUniversal::remove_reference_snapshot_directory()
{
    kx_framework::guarded(kRemoveReferenceSignature, kx_framework::kBoostFilesystemOrException, [this]() {
        const std::string directory = reference_snapshot_directory_path();
        if (!directory.empty() && fs::exists(directory)) {
            KxLogStream(KxLogLvl::Info) << "Remove obsolete snapshot directory: " << korvax::escaped_for_log(directory)
                                        << std::endl;
            fs::remove_all(directory);
        }
    });
}
