// The backup driver: the command line of the archiving program for a full,
// incremental or differential backup or a replica, its run, the appending of
// further files to an archive, and the completion of a backup with the
// result lines that the backup client reads.
#include "kx_modules_common.h"

#include "kx_client_lines.h"
#include "kx_log_stream.h"
#include "kx_module_internal.h"
#include "kx_paths.h"
#include "kx_quoting.h"
#include "kx_run.h"

#include <boost/filesystem.hpp>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kCommonSignature = "bool KxModuleUniversal::make_backup_cmd_common(std::string&)";
// kLocalSignature and kAppendSignature are also handed to add_server_target, so a bad task ID is
// reported under the calling method's name.
const char* const kLocalSignature = "bool KxModuleUniversal::make_backup_locally()";
const char* const kAppendSignature = "bool KxModuleUniversal::append_some_special()";
const char* const kCloseSignature = "bool KxModuleUniversal::close_backup(const bool&)";

// " -g signature-file --passin master-key --sign secret-key": the archive is
// signed.
void add_signing(KxfdCommand& command, const std::string& signature_file)
{
    const std::string master = korvax::paths::master_key_file();
    const std::string secret = korvax::paths::secret_key_file();
    command.add(" -g " + signature_file + " --passin " + master + " --sign " + secret,
                {"-g", signature_file, "--passin", master, "--sign", secret});
}

} // namespace

std::string kind_of_backup(std::uint32_t type)
{
    // Gives the article with the adjective for the completion message, as in "make a full backup";
    // any type other than 1, 2 or 3 gives an empty string.
    switch (type) {
    case 1:
        return "a full";
    case 2:
        return "an incremental";
    case 3:
        return "a differential";
    default:
        return "";
    }
}

// " -z level" and " --memory-threshold amount", each when set.
void KxModuleUniversal::add_compression_and_memory(KxfdCommand& command) const
{
    // Zero leaves the option out; otherwise compress_mode_str turns the level into the text passed
    // after -z.
    if (options_.compress != 0) {
        const std::string mode = compress_mode_str(static_cast<unsigned>(options_.compress));
        command.add(" -z " + mode, {"-z", mode});
    }
    if (options_.memory_threshold != 0) {
        // For example a threshold of 512 adds " --memory-threshold 512".
        const std::string n = std::to_string(options_.memory_threshold);
        command.add(" --memory-threshold " + n, {"--memory-threshold", n});
    }
}

// The server arguments after the archive name: task, task secret, meta file.
bool KxModuleUniversal::add_server_target(KxfdCommand& command, const char* signature)
{
    // The task ID is checked before it enters the command; on failure nothing is added and the
    // caller drops the whole command, so no run starts.
    if (!kx_framework::is_plain_name(options_.task_id, true)) {
        KxLogStream(KxLogLvl::Error) << signature << ": the task ID "
                                     << korvax::escaped_for_log(korvax::as_quoted(options_.task_id))
                                     << " is not a plain name" << std::endl;
        return false;
    }
    const std::string secret = get_task_secret();
    command.add(" -T " + options_.task_id + " -s " + secret, {"-T", options_.task_id, "-s", secret});
    return true;
}

bool KxModuleUniversal::make_backup_cmd_common(KxfdCommand& command)
{
    // Clears whatever a caller left in the object, so display, argv and the working directory
    // start from their defaults on every call.
    command = KxfdCommand{};
    const std::string& list = options_.resource_list_file;
    // The resource list file wins over the resource itself; it must both exist and be a regular
    // file, and each failure has its own log message.
    if (!list.empty()) {
        if (!fs::exists(list)) {
            KxLogStream(KxLogLvl::Error) << kCommonSignature
                                         << ": resource list file doesn't exist: " << korvax::escaped_for_log(list)
                                         << std::endl;
            return false;
        }
        if (!fs::is_regular_file(list)) {
            KxLogStream(KxLogLvl::Error) << kCommonSignature << ": resource list file is not a regular file: "
                                         << korvax::escaped_for_log(list) << std::endl;
            return false;
        }
        kx_framework::add_kxfd_head(command, "cd / && ", kxd_hash_algorithm, kxd_hash_length, kxd_block_size);
        command.add(" -c " + list, {"-c", list});
    } else if (fs::is_directory(options_.resource)) {
        kx_framework::add_kxfd_head(command, "cd / && ", kxd_hash_algorithm, kxd_hash_length, kxd_block_size);
        command.add(" -c . ", {"-c", "."});
    } else {
        kx_framework::add_kxfd_head(command, "cd / && ", kxd_hash_algorithm, kxd_hash_length, kxd_block_size);
        command.add(" -c " + options_.resource, {"-c", options_.resource});
    }
    // One adds nothing; 4 adds " -p 4".
    if (options_.parallelism != 1) {
        const std::string n = std::to_string(options_.parallelism);
        command.add(" -p " + n, {"-p", n});
    }
    add_kxfd_options_to_command(command);
    // The two key files always start the -x list; with local restrictions their lines follow,
    // comma-joined, so lines "/a" and "/b" give "<master>,<secret>,/a,/b".
    std::string excluded = korvax::paths::master_key_file() + "," + korvax::paths::secret_key_file();
    if (options_.local_restrictions) {
        std::string joined;
        for (const std::string& line : read_local_restrictions()) {
            joined += joined.empty() ? line : "," + line;
        }
        excluded += "," + joined;
    }
    command.add(" -x " + excluded, {"-x", excluded});
    if (numeric_owner) {
        command.add(" --numeric-owner", {"--numeric-owner"});
    }
    const std::uint32_t type = options_.backup_type;
    // Type 3 always needs a reference meta file, type 2 only when incremental_without_reference is
    // false; type 1, or type 2 with that flag, passes without -S, and any other number, say 5, is
    // refused.
    if (type == 3 || (type == 2 && !incremental_without_reference)) {
        if (options_.reference_meta_file.empty()) {
            KxLogStream(KxLogLvl::Error) << kCommonSignature << ": you must define reference snapshot name (-s option)"
                                         << std::endl;
            return false;
        }
        command.add(" -S " + options_.reference_meta_file, {"-S", options_.reference_meta_file});
    } else if (type != 1 && type != 2) {
        KxLogStream(KxLogLvl::Error) << kCommonSignature << ": wrong backup type: " << type << std::endl;
        return false;
    }
    add_compression_and_memory(command);
    return true;
}

// The archiving program runs here, or on the remote host that the options
// name.
bool KxModuleUniversal::make_backup()
{
    return options_.remote_host.empty() ? make_backup_locally() : make_backup_remotely();
}

bool KxModuleUniversal::make_backup_locally()
{
    return kx_framework::guarded(kLocalSignature, kx_framework::kFilesystemOrException, false, [this]() {
        // Reset before any step, so every early return leaves backup_done false; only the result
        // of the run at the end can set it.
        backup_done = false;
        KxfdCommand command;
        if (!make_backup_cmd_common(command)) {
            return false;
        }
        // Autonomous mode writes the archive to a local file; otherwise it goes to the media
        // server under the archive name, with the task arguments. Both forms end with -m and the
        // meta file.
        if (options_.autonomous_mode) {
            command.add(" -n " + archive_filename() + " -m " + meta_filename(),
                        {"-n", archive_filename(), "-m", meta_filename()});
        } else {
            command.add(" -M " + options_.media_server + " -N " + options_.archive_name,
                        {"-M", options_.media_server, "-N", options_.archive_name});
            if (!add_server_target(command, kLocalSignature)) {
                return false;
            }
            command.add(" -m " + meta_filename(), {"-m", meta_filename()});
        }
        if (options_.dgst) {
            add_signing(command, archive_sign_filename());
        }
        // -X is added only when restrictions are on and the restriction list file exists; a
        // missing file is skipped without a message.
        if (options_.local_restrictions && fs::exists(options_.restriction_list)) {
            command.add(" -X " + options_.restriction_list, {"-X", options_.restriction_list});
        }
        if (!kx_framework::add_crypto(command, options_, "")) {
            return false;
        }
        // Display only: the empty argument list leaves the vector unchanged, so the redirection
        // shows in the log line without becoming an argument.
        command.add(" 2>&1");
        std::string output;
        std::string result;
        // The archive and the meta file hold whole resources: readable by
        // their owner only. The mask stays so for the rest of the process.
        umask(077);
        // run_kxfd_command fills the output, kxfd_pid and result; on failure the command and its
        // output are logged.
        const bool done = run_kxfd_command(command, output, kxfd_pid, result);
        if (!done) {
            kx_framework::log_failed_kxfd_run(kLocalSignature, command, output);
        }
        backup_done = done;
        return done;
    });
}

bool KxModuleUniversal::append_some_special()
{
    if (append_files.empty()) {
        return true;
    }
    // The extra files travel through the resource list file, so without one the append fails; this
    // is logged at Debug level only.
    if (options_.resource_list_file.empty()) {
        KxLogStream(KxLogLvl::Debug) << kAppendSignature << ": options_.resource_list_file is empty" << std::endl;
        return false;
    }
    if (!add_to_kxfd_list_file(options_.resource_list_file, append_files, false)) {
        return false;
    }
    KxfdCommand command;
    // The program starts in the archive file's directory, e.g. "/tmp/op" for "/tmp/op/vm-42.snap";
    // the displayed line shows that as a quoted cd.
    command.working_directory = fs::path(archive_filename()).parent_path().string();
    kx_framework::add_kxfd_head(command, "cd '" + command.working_directory + "' && ", kxd_hash_algorithm,
                                kxd_hash_length, kxd_block_size);
    const std::string& list = options_.resource_list_file;
    // Autonomous mode updates the local archive file with -u; otherwise -U names the archive on
    // the media server, followed by the task arguments and the meta file.
    if (options_.autonomous_mode) {
        command.add(" -u " + archive_filename() + " --add " + list, {"-u", archive_filename(), "--add", list});
    } else {
        command.add(" -U " + options_.archive_name + " --add " + list + " -M " + options_.media_server,
                    {"-U", options_.archive_name, "--add", list, "-M", options_.media_server});
        if (!add_server_target(command, kAppendSignature)) {
            return false;
        }
        command.add(" -m " + meta_filename(), {"-m", meta_filename()});
    }
    if (options_.dgst) {
        add_signing(command, archive_sign_filename());
    }
    if (options_.parallelism != 1) {
        const std::string n = std::to_string(options_.parallelism);
        command.add(" -p " + n, {"-p", n});
    }
    if (!kx_framework::add_crypto(command, options_, "")) {
        return false;
    }
    add_compression_and_memory(command);
    KxLogStream(KxLogLvl::Info) << kAppendSignature << ": "
                                << "Execute command:" << korvax::escaped_for_log(command.display) << std::endl;
    std::string output;
    kx_utils_common::RunOptions run_options;
    run_options.working_directory = command.working_directory;
    // Runs the vector through run_program rather than run_kxfd_command, so no process number is
    // recorded; a nonzero status logs the display and the output.
    if (kx_utils_common::run_program(command.argv, output, run_options) != 0) {
        KxLogStream(KxLogLvl::Error) << "base_backup command: " << korvax::escaped_for_log(command.display)
                                     << std::endl;
        KxLogStream(KxLogLvl::Error) << "base_backup command result: " << korvax::escaped_for_log(output) << std::endl;
        return false;
    }
    return true;
}

// ---- Completion ----

bool KxModuleUniversal::close_backup(const bool& is_replica)
{
    // When this guarded removal does not yield true, completion stops before any result line
    // reaches the client.
    const bool leveldb_removed = kx_framework::guarded(kCloseSignature, kx_framework::kFilesystemOnly, false, [this]() {
        fs::remove_all(leveldb_directory_path());
        return true;
    });
    if (!leveldb_removed) {
        return false;
    }
    // A nonzero step result from pack_snapshot_file means there is no main snapshot file, so
    // nothing is reported to the client.
    if (pack_snapshot_file() != 0) {
        KxLogStream(KxLogLvl::Error) << kCloseSignature << ": can't create the main snapshot file: " << std::endl;
        return false;
    }
    // Result lines come before the listing, and the returned main archive path decides whether a
    // listing follows.
    const std::string main_archive = print_result_lines();
    // Only a backup, not a replica, with file_list set gets a listing, and only when the main
    // archive path exists; outside autonomous mode that path is the snapshot file.
    if (!is_replica && file_list && fs::exists(main_archive) && !print_file_listing()) {
        return false;
    }
    // Working directories are removed only after the client output, so a failed listing leaves
    // them in place.
    const bool directories_removed =
        kx_framework::guarded(kCloseSignature, kx_framework::kFilesystemOnly, false, [this]() {
            fs::remove_all(snapshot_directory_path());
            const std::string reference = reference_snapshot_directory_path();
            // An empty reference path means there is no reference snapshot directory, so nothing
            // is removed.
            if (!reference.empty() && fs::exists(reference)) {
                KxLogStream(KxLogLvl::Info)
                    << "Remove obsolete file: " << korvax::escaped_for_log(reference) << std::endl;
                fs::remove_all(reference);
            }
            return true;
        });
    if (!directories_removed) {
        return false;
    }
    // The resource is deleted only when the module supports archiving and the archiving mode is
    // on.
    if (options_.archiving_supported && options_.archiving_mode) {
        if (kxfd_defect) {
            // The archive may lack data: the resource is the only full copy.
            KxLogStream(KxLogLvl::Warning)
                << "Archiving mode: the resource " << korvax::escaped_for_log(korvax::as_quoted(options_.resource))
                << " is kept, because its backup is completed without a guarantee "
                   "of completeness"
                << std::endl;
        } else {
            make_archiving();
        }
    }
    KxLogStream(KxLogLvl::Info) << "The task to make " << kind_of_backup(options_.backup_type)
                                << " backup of resource '" << korvax::escaped_for_log(options_.resource)
                                << "' completed successfully" << std::endl
                                << std::endl;
    return true;
}

std::string KxModuleUniversal::print_result_lines()
{
    kx_client_lines::BackupResult result;
    if (options_.autonomous_mode) {
        // Only autonomous mode reports a storage and a local archive file; otherwise the snapshot
        // file stands as the main archive, so the first two file lines repeat one path.
        result.storage = kx_framework::storage_type_name(storage_type);
        result.storage_id = storage_id;
        result.main_archive = archive_filename();
    } else {
        result.main_archive = snapshot_filename();
    }
    result.snapshot = snapshot_filename();
    result.archive_signature = archive_sign_filename();
    kx_client_lines::backup_result(result);
    return result.main_archive;
}

bool KxModuleUniversal::print_file_listing()
{
    const std::string kxfd = korvax::paths::kxfd_program();
    const std::string meta = meta_filename();
    // Display only: the meta path is single-quoted in the logged text, while the vector passes it
    // as one unquoted argument.
    const std::string display = kxfd + " -l '" + meta + "' -v 1";
    std::string output;
    kx_utils_common::RunOptions run_options;
    run_options.working_directory = "/";
    // On exit status 0 the output goes to the client unchanged; the program runs from "/".
    if (kx_utils_common::run_program({kxfd, "-l", meta, "-v", "1"}, output, run_options) == 0) {
        kx_client_lines::file_listing(output);
        return true;
    }
    KxLogStream(KxLogLvl::Error) << kCloseSignature << ": command produced error: " << korvax::escaped_for_log(display)
                                 << std::endl;
    // Both frame lines are 68 characters before their final blank: 22 for "Command output start: "
    // plus 46 dashes, and 19 for "Command output end " plus 49.
    KxLogStream(KxLogLvl::Error) << "Command output start: " << std::string(46, '-') << " " << std::endl;
    KxLogStream(KxLogLvl::Error) << korvax::escaped_for_log(output) << std::endl;
    KxLogStream(KxLogLvl::Error) << "Command output end " << std::string(49, '-') << " " << std::endl;
    return false;
}
