// The restore and replica drivers: the archiving program extracts an archive
// into the restore directory; the clean-up afterwards; the check that an
// extracted file is complete; the base's empty list of restore parameters.
#include "kx_modules_common.h"

#include "kx_log_stream.h"
#include "kx_module_internal.h"
#include "kx_quoting.h"
#include "kx_utils_common.h"

#include <boost/filesystem.hpp>

#include <cstdio>
#include <string>

namespace fs = boost::filesystem;

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kRestoreSignature = "bool KxModuleUniversal::make_restore(const bool&)";
const char* const kSparseSignature = "int KxModuleUniversal::check_file_to_restore_for_sparse(const string&) const";
const char* const kCloseSignature = "virtual void KxModuleUniversal::close_restore()";

std::string shielded(std::string text)
{
    shield_string_for_command(text);
    return text;
}

} // namespace

bool KxModuleUniversal::make_restore(const bool& is_replica)
{
    // Any other exception is logged twice, the second time without its kind.
    static constexpr kx_framework::CaughtTexts kRestoreTexts = {": filesystem error: ", ": std exception: ", ": "};
    return kx_framework::guarded(kRestoreSignature, kRestoreTexts, false, [&]() {
        KxfdCommand command;
        if (!restore_command(command, is_replica)) {
            return false;
        }
        if (command.argv.empty()) {
            // The module's default storage: nothing for the archiving program.
            return true;
        }
        std::string output;
        std::string result;
        const bool ok = run_kxfd_command(command, output, kxfd_pid, result);
        if (!ok) {
            kx_framework::log_failed_kxfd_run(kRestoreSignature, command, output);
        } else if (!is_replica) {
            KxLogStream(KxLogLvl::Info) << "The archive '" << korvax::escaped_for_log(options_.record_id)
                                        << "' has been unpacked successfully" << std::endl;
        }
        return ok;
    });
}

// The command that extracts the archive into the restore directory; left
// empty when the module's default storage holds the archive.
bool KxModuleUniversal::restore_command(KxfdCommand& command, bool is_replica)
{
    kx_framework::add_kxfd_head(command, "", kxd_hash_algorithm, kxd_hash_length, kxd_block_size);
    if (!add_restore_source(command)) {
        return false;
    }
    if (command.argv.empty()) {
        return true;
    }
    const std::string& directory = options_.tmp_operation_directory;
    if (directory.empty()) {
        // The archiving program would extract into its working directory,
        // the file-system root.
        KxLogStream(KxLogLvl::Error) << kRestoreSignature << ": no directory to extract the archive into" << std::endl;
        return false;
    }
    command.add(" -d " + shielded(directory), {"-d", directory});
    if (!kx_framework::add_crypto(command, options_, std::string(kRestoreSignature) + ": ")) {
        return false;
    }
    if (is_replica) {
        command.add(" -E ", {"-E"});
    }
    if (options_.parallelism != 1) {
        const std::string n = std::to_string(options_.parallelism);
        command.add(" -p " + n, {"-p", n});
    }
    if (!options_.granular_list.empty()) {
        command.add(" -f " + options_.granular_list, {"-f", options_.granular_list});
    }
    if (options_.set_to_numeric) {
        command.add(" --set-to-numeric", {"--set-to-numeric"});
    }
    add_kxfd_options_to_command(command);
    command.add(" 2>&1");
    return true;
}

// Where the archive comes from: " -r file" in autonomous mode, else the
// record on the media server. Leaves the command empty when the module's
// default storage holds the archive (nothing to extract).
bool KxModuleUniversal::add_restore_source(KxfdCommand& command)
{
    if (options_.autonomous_mode) {
        if (!client_defined_storages.empty()) {
            ClientDefinedArchiveInfo info;
            if (!split_client_defined_archive_name(options_.archive_name, info) ||
                (info.type != kx_framework::LocalDirectoryStorage && info.type != kx_framework::DefaultStorage)) {
                KxLogStream(KxLogLvl::Error) << kRestoreSignature << ": unsupported client defined storage here: "
                                             << korvax::escaped_for_log(options_.archive_name) << std::endl;
                return false;
            }
            if (info.type == kx_framework::DefaultStorage) {
                KxLogStream(KxLogLvl::Info) << "Module default storage. Skipping kxfd run." << std::endl;
                command = KxfdCommand{};
                return true;
            }
            options_.archive_name = info.name;
            KxLogStream(KxLogLvl::Info) << "Rename restored object to: "
                                        << korvax::escaped_for_log(options_.archive_name) << std::endl;
        }
        command.add(" -r " + options_.archive_name, {"-r", options_.archive_name});
        return true;
    }
    command.add(" -R " + options_.record_id + " -M " + options_.media_server,
                {"-R", options_.record_id, "-M", options_.media_server});
    if (!add_server_target(command, kRestoreSignature)) {
        return false;
    }
    const std::string& meta = options_.reference_meta_file;
    command.add(" -m " + shielded(meta), {"-m", meta});
    return true;
}

// The restore parameters of "-o": none in the base.
void KxModuleUniversal::list_restore_parameters() {}

bool KxModuleUniversal::apply_replica()
{
    return make_restore(true);
}

void KxModuleUniversal::close_restore()
{
    remove_reference_snapshot_directory();
    if (options_.operation != KxModuleOperations::Restore || !last || !remove_tmp_directory) {
        return;
    }
    kx_framework::guarded(kCloseSignature, kx_framework::kBoostFilesystemOrException, [this]() {
        KxLogStream(KxLogLvl::Info) << "Remove temporary operation directory: "
                                    << korvax::escaped_for_log(options_.tmp_operation_directory) << std::endl;
        fs::remove_all(options_.tmp_operation_directory);
    });
}

int KxModuleUniversal::check_file_to_restore_for_sparse(const std::string& path) const
{
    bool sparse = false;
    std::string error;
    if (!kx_utils_common::is_sparse_file(path, sparse, error)) {
        KxLogStream(KxLogLvl::Warning) << kSparseSignature << ": unable to check sparse status of "
                                       << korvax::escaped_for_log(korvax::as_quoted(path)) << " file, error: " << error
                                       << std::endl;
        return korvax::step_result::Done;
    }
    if (!sparse) {
        return korvax::step_result::Done;
    }
    const std::string& directory = options_.tmp_operation_directory;
    boost::system::error_code ec;
    const fs::space_info space = fs::space(directory, ec);
    std::string share = "Unknown";
    if (ec) {
        KxLogStream(KxLogLvl::Warning) << kSparseSignature << ": unable to get space info of "
                                       << kx_framework::shown_boost_path(directory) << ", error: " << ec << std::endl;
    } else if (space.capacity != 0) {
        const float ratio = static_cast<float>(space.free) / static_cast<float>(space.capacity) * 100.0f;
        char text[64];
        std::snprintf(text, sizeof text, "%f", static_cast<double>(ratio));
        share = std::string(text) + "%";
    }
    KxLogStream(KxLogLvl::Error) << kSparseSignature << ": file " << korvax::escaped_for_log(korvax::as_quoted(path))
                                 << " is a sparse file, i.e. it doesn't contain all the data required for restore."
                                 << " Probably it is not enough free space in a "
                                 << kx_framework::shown_boost_path(directory) << " folder. Free space is: " << share
                                 << std::endl;
    return korvax::step_result::SparseFile;
}
