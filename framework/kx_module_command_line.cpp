// The common command line of every module program, its usage text and the
// module properties.
#include "kx_modules_common.h"

#include "kx_client_lines.h"
#include "kx_log_stream.h"
#include "kx_module_internal.h"
#include "kx_quoting.h"

#include <boost/program_options.hpp>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <iostream>
#include <string>

namespace po = boost::program_options;

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kParseSignature = "bool KxModuleUniversal::parse_module_options(int, char**, KxModuleOptions&)";

using Op = KxModuleOperations;

// Walks the list in order and stops at the first match; an empty list gives false. The option
// readers use it to check the current operation against the operations an option may join.
bool is_one_of(Op op, std::initializer_list<Op> ops)
{
    for (Op candidate : ops) {
        if (op == candidate) {
            return true;
        }
    }
    return false;
}

// Each value option is bound to a field of `o`, so po::notify writes the parsed values straight
// into the options; flag options have no field and are seen only through vm.count. Some fields are
// shared: backup, backup_list and create-replica all write o.resource; restore and apply-replica
// write o.record_id; archive-name and client-archive write o.archive_name.
void declare_options(po::options_description& desc, KxModuleOptions& o)
{
    // clang-format off
    desc.add_options()
        ("help,h", "this message")
        ("version,V", "show version")
        ("update-config,u", po::value<std::string>(&o.configs_list),
         "Update configuration file. Format: '<old config>:<new config>:<update config>' "
         "(Old config and/or update config may be empty. New config must be)")
        ("full,1", "Define full backup")
        ("incr,2", "Define inc backup")
        ("diff,3", "Define diff backup")
        ("autonomous", "Autonomous mode")
        ("show-backup-options", "Show special backup options for autonomous mode")
        ("show-module-properties", "Show module properties")
        ("create-replica,A", po::value<std::string>(&o.resource), "Create a replica of resource")
        ("is-archiving-supported,a", "Is archiving supported?")
        ("backup,b", po::value<std::string>(&o.resource), "Backup a resource")
        ("backup_list,B", po::value<std::string>(&o.resource),
         "Path to a json file containing list of resources to backup")
        ("crypto,C", po::value<std::string>(&o.crypto), "Crypto algorithm")
        ("list-headers,c", "List headers, if module is not browsable")
        ("is-dedup-supported,D", "Is deduplication supported?")
        ("tmp-operation-directory,d", po::value<std::string>(&o.tmp_operation_directory),
         "Temporary operation directory")
        ("module-params,e", po::value<std::string>(&o.module_params), "Module parameters")
        ("archive-to-patch,i", po::value<std::string>(&o.archive_to_patch), "Archive to patch")
        ("local-restrictions,j", "Enable local restrictions")
        ("key-file,k", po::value<std::string>(&o.key_file), "Crypto algorithm")
        ("list-all-resource,l", "List all resource, if module is not browsable")
        ("list-all-resource--with-headers,L",
         "List all resource with headers, if module is not browsable")
        ("media-server,m", po::value<std::string>(&o.media_server), "Define media server")
        ("archive-name,n", po::value<std::string>(&o.archive_name), "Define created archive name")
        ("meta-file,M", po::value<std::string>(&o.meta_file), "Define meta or snapshot file name")
        ("parallelism,p", po::value<std::uint32_t>(&o.parallelism), "Parallelism")
        ("apply-replica,R", po::value<std::string>(&o.record_id), "Apply replica record ID")
        ("restore,r", po::value<std::string>(&o.record_id), "Restore record ID")
        ("reference-snapshot,s", po::value<std::string>(&o.reference_snapshot), "Reference snapshot")
        ("task-id,T", po::value<std::string>(&o.task_id), "Task ID")
        ("check-client,t", "Check whether the module can work on the client")
        ("compress,z", po::value<std::int32_t>(&o.compress), "Compress")
        ("granular-list,f", po::value<std::string>(&o.granular_list),
         "List of files for granular restore")
        ("granular-entities,g", po::value<std::string>(&o.granular_entities),
         "List of entities for granular restore")
        ("dgst", "generate signature for backup")
        ("restore-parameters,o", "List restore parameters")
        ("memory-threshold,G", po::value<std::uint32_t>(&o.memory_threshold),
         "Allowed amount of memory")
        ("delete_from_client_defined_storage", po::value<std::string>(&o.delete_json),
         "Delete the backup according to the json content from client defined storage")
        ("verify_in_client_defined_storage",
         "Verify the backup according to the json content in client defined storage")
        ("need_esign", "Check if esign info is needed for operation")
        ("sign_hash", po::value<std::string>(&o.sign_hash), "Signature hash")
        ("esign", po::value<std::string>(&o.esign), "Signature json")
        ("client-archive", po::value<std::string>(&o.archive_name), "Archive name for client restore.");
    // clang-format on
}

// The options are read in a fixed order, each against what the options
// before it selected; every reader is false for a rejected combination.
//
// First the options that select an operation of their own (the questions,
// the listings, the storage operations), each only when none is selected
// yet.
bool select_simple_operations(const po::variables_map& vm, KxModuleOptions& o)
{
    // Each of these options selects an operation of its own, and any second match finds the
    // operation already set and fails. So at most one may be given. For example, "-V -t" sets
    // Version, and check-client then returns false.
    static const std::pair<const char*, Op> kFree[] = {
        {"version", Op::Version},
        {"update-config", Op::UpdateConfig},
        {"list-headers", Op::ListHeaders},
        {"list-all-resource--with-headers", Op::ListAllResourcesWithHeaders},
        {"delete_from_client_defined_storage", Op::DeleteFromClientDefinedStorage},
        {"verify_in_client_defined_storage", Op::VerifyInClientDefinedStorage},
        {"show-backup-options", Op::ShowBackupOptions},
        {"show-module-properties", Op::ShowModuleProperties},
        {"check-client", Op::CheckClient},
        {"list-all-resource", Op::ListAllResources},
    };
    for (const auto& [name, op] : kFree) {
        if (vm.count(name)) {
            if (o.operation != Op::None) {
                return false;
            }
            o.operation = op;
        }
    }
    // The backup type questions record the type (1 full, 2 incremental, 3 differential) as well as
    // the operation. A later -b, -B or -A replaces the operation but keeps backup_type. Since the
    // operation must still be None here, "-1 -2" is rejected.
    static const std::pair<const char*, std::uint32_t> kTypes[] = {{"full", 1}, {"incr", 2}, {"diff", 3}};
    for (const auto& [name, type] : kTypes) {
        if (vm.count(name)) {
            if (o.operation != Op::None) {
                return false;
            }
            o.operation = Op::BackupTypeSupported;
            o.backup_type = type;
        }
    }
    // Checked after all the other simple operations, so it fails when any of them or a type flag
    // was given.
    if (vm.count("is-dedup-supported")) {
        if (o.operation != Op::None) {
            return false;
        }
        o.operation = Op::DedupSupported;
    }
    return true;
}

// The backups of a resource and of a resource list, also after a question
// about the backup type (which gives the backup its type).
bool select_backup_operations(const po::variables_map& vm, KxModuleOptions& o)
{
    // A backup may stand alone or follow a type question. For "-2 -b db", the operation is
    // BackupTypeSupported with backup_type 2 on entry and becomes Backup here.
    if (vm.count("backup")) {
        if (!is_one_of(o.operation, {Op::None, Op::BackupTypeSupported})) {
            return false;
        }
        o.operation = Op::Backup;
        // The operation is set before the check, but the false result stops parsing anyway. An
        // empty value such as -b '' ends here.
        if (o.resource.empty()) {
            KxLogStream(KxLogLvl::Error) << "Resource is empty" << std::endl;
            return false;
        }
    }
    // When both -b and -B are given, -b has already set Backup, which is not in the allowed set,
    // so the pair is rejected.
    if (vm.count("backup_list")) {
        if (!is_one_of(o.operation, {Op::None, Op::BackupTypeSupported})) {
            return false;
        }
        o.operation = Op::BackupList;
        if (o.resource.empty()) {
            KxLogStream(KxLogLvl::Error) << kParseSignature << ": resource is empty" << std::endl;
            return false;
        }
        // The option value is the path of a JSON file, and resource_list is filled from it. The
        // path is escaped before it reaches the log.
        if (!o.resource_list.parse_json_file(o.resource)) {
            KxLogStream(KxLogLvl::Error) << kParseSignature
                                         << ": can't parse json file: " << korvax::escaped_for_log(o.resource)
                                         << std::endl;
            return false;
        }
    }
    return true;
}

// Restore, replica application and creation, and the autonomous mode
// (a question on its own, or a modifier of a backup or restore).
bool select_record_operations(const po::variables_map& vm, KxModuleOptions& o)
{
    // Restore is accepted only when nothing was selected before, so a type flag or a backup
    // together with -r fails.
    if (vm.count("restore")) {
        if (o.operation != Op::None) {
            return false;
        }
        o.operation = Op::Restore;
        if (o.record_id.empty()) {
            KxLogStream(KxLogLvl::Error) << "You must define restore object, record ID in server mode or archive file "
                                            "for authonomous mode"
                                         << std::endl;
            return false;
        }
    }
    if (vm.count("apply-replica")) {
        if (o.operation != Op::None) {
            return false;
        }
        o.operation = Op::ApplyReplica;
        if (o.record_id.empty()) {
            KxLogStream(KxLogLvl::Error) << "Record ID is empty" << std::endl;
            return false;
        }
    }
    // Like a backup, a replica may follow a type question, which gives it its backup_type. It is
    // refused after -b, -B, -r or -R.
    if (vm.count("create-replica")) {
        if (!is_one_of(o.operation, {Op::None, Op::BackupTypeSupported})) {
            return false;
        }
        o.operation = Op::CreateReplica;
        if (o.resource.empty()) {
            KxLogStream(KxLogLvl::Error) << "Resource is empty" << std::endl;
            return false;
        }
    }
    // On its own, --autonomous asks whether autonomous mode is supported; after a backup,
    // resource-list backup or restore it becomes a modifier. po::notify has already filled
    // media_server, so "-m host --autonomous" fails here whatever the order on the command line.
    if (vm.count("autonomous")) {
        if (o.operation == Op::None) {
            o.operation = Op::AutonomousSupported;
        } else if (is_one_of(o.operation, {Op::Backup, Op::BackupList, Op::Restore})) {
            if (!o.media_server.empty()) {
                KxLogStream(KxLogLvl::Error) << "Can't use media server with autonomous mode" << std::endl;
                return false;
            }
            o.autonomous_mode = true;
        } else {
            return false;
        }
    }
    return true;
}

// The operations that take a working directory and a media server. The checks for -d, -z, -m and
// -T share this list.
const std::initializer_list<Op> kLongRunning = {Op::Backup, Op::BackupList, Op::Restore, Op::CreateReplica,
                                                Op::ApplyReplica};

// The operation directory, module parameters, compression, local
// restrictions, archive name and archiving: modifiers of a selected
// operation.
bool check_operation_modifiers(const po::variables_map& vm, KxModuleOptions& o)
{
    // For ApplyReplica, -d names the destination of the replica and is copied into
    // replica_destination. For the other operations it stays only in tmp_operation_directory.
    if (vm.count("tmp-operation-directory")) {
        if (!is_one_of(o.operation, kLongRunning)) {
            return false;
        }
        if (o.operation == Op::ApplyReplica) {
            o.replica_destination = o.tmp_operation_directory;
        }
    }
    // Module parameters are also accepted for the two client-defined storage operations, which
    // kLongRunning does not contain.
    if (vm.count("module-params") &&
        !is_one_of(o.operation, {Op::Backup, Op::BackupList, Op::Restore, Op::CreateReplica, Op::ApplyReplica,
                                 Op::DeleteFromClientDefinedStorage, Op::VerifyInClientDefinedStorage})) {
        return false;
    }
    // A compress value outside 1..4 is not rejected; it becomes 1. For example, -z 0 and -z 7 both
    // give 1.
    if (vm.count("compress")) {
        if (!is_one_of(o.operation, kLongRunning)) {
            return false;
        }
        if (o.compress < 1 || o.compress > 4) {
            o.compress = 1;
        }
    }
    // Local restrictions and an archive name apply only to operations that create data: a backup,
    // a resource-list backup or a replica.
    const std::initializer_list<Op> backups = {Op::Backup, Op::BackupList, Op::CreateReplica};
    if (vm.count("local-restrictions")) {
        if (!is_one_of(o.operation, backups)) {
            return false;
        }
        o.local_restrictions = true;
    }
    if (vm.count("archive-name") && !is_one_of(o.operation, backups)) {
        return false;
    }
    // This runs after the backup readers, so backup_type is final. -a alone is the archiving
    // question; with -b or -B it is allowed only for a full backup and switches on archiving mode.
    // "-2 -b x -a" returns false.
    if (vm.count("is-archiving-supported")) {
        if (o.operation == Op::None) {
            o.operation = Op::ArchivingSupported;
        } else if (is_one_of(o.operation, {Op::Backup, Op::BackupList}) && o.backup_type == 1) {
            o.archiving_mode = true;
            kx_client_lines::archiving_mode(o.program_path);
        } else {
            return false;
        }
    }
    return true;
}

// The reference snapshot, the media server, the task, the granular list,
// the signature, the restore parameters and the e-signature question.
bool check_remaining_options(const po::variables_map& vm, KxModuleOptions& o)
{
    // A reference snapshot belongs to incremental and differential backups only. With -1 the
    // combination is logged and refused.
    if (vm.count("reference-snapshot")) {
        if (!is_one_of(o.operation, {Op::Backup, Op::BackupList})) {
            return false;
        }
        if (o.backup_type == 1) {
            KxLogStream(KxLogLvl::Error) << "Reference snapshot cannot be defined for full backup." << std::endl;
            return false;
        }
    }
    // This repeats the autonomous check from the media-server side, since -m is also allowed for
    // operations that --autonomous does not modify.
    if (vm.count("media-server")) {
        if (!is_one_of(o.operation, kLongRunning)) {
            return false;
        }
        if (o.autonomous_mode) {
            KxLogStream(KxLogLvl::Error) << "Can't use a media server with autonomous mode" << std::endl;
            return false;
        }
    }
    // The storage operations take a task ID without a media server. The long-running ones need -m
    // unless they run in autonomous mode. "-r 42 -T t1" fails, while "-r 42 --autonomous -T t1"
    // passes.
    if (vm.count("task-id")) {
        const bool storage_op =
            is_one_of(o.operation, {Op::DeleteFromClientDefinedStorage, Op::VerifyInClientDefinedStorage});
        if (!storage_op && !is_one_of(o.operation, kLongRunning)) {
            KxLogStream(KxLogLvl::Error) << "Operation " << to_number(o.operation) << " incompatible with task ID"
                                         << std::endl;
            return false;
        }
        if (o.media_server.empty() && !storage_op && !o.autonomous_mode) {
            KxLogStream(KxLogLvl::Error) << "You must define media-server before task ID" << std::endl;
            return false;
        }
    }
    // The option's value reaches o.granular_list through notify; this only checks that the
    // operation is a restore.
    if (vm.count("granular-list") && o.operation != Op::Restore) {
        KxLogStream(KxLogLvl::Error) << "The '-r' option must also be specified for granular restore\n" << std::endl;
        return false;
    }
    // Any other operation ignores --dgst silently instead of failing.
    if (vm.count("dgst") && is_one_of(o.operation, {Op::Backup, Op::BackupList, Op::CreateReplica})) {
        o.dgst = true;
    }
    // Read last, so -o fails after any operation selected by the earlier readers.
    if (vm.count("restore-parameters")) {
        if (o.operation != Op::None) {
            return false;
        }
        o.operation = Op::RestoreParameters;
    }
    // Accepted with any operation, or with none.
    if (vm.count("need_esign")) {
        o.need_esign = true;
    }
    return true;
}

} // namespace

// Fills `options` from the command line and returns false for a rejected combination. An exception
// from the option library (unknown option, missing value, a value like "-p abc" that does not
// convert) leaves the lambda and is handled by kx_framework::guarded.
bool KxModuleUniversal::parse_module_options(int argc, char** argv, KxModuleOptions& options)
{
    // argc may be 0 and argv[0] may be null when a process is started without arguments, so the
    // path falls back to empty.
    options.program_path = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    // Without any option, the usage text is printed and parsing reports failure.
    if (argc < 2) {
        usage(options.program_path);
        return false;
    }
    static constexpr kx_framework::CaughtTexts kParseTexts = {nullptr, ": "};
    return kx_framework::guarded(kParseSignature, kParseTexts, false, [&]() {
        // The second width is the description column. Half the line length leaves the option names
        // the first half of each help line.
        po::options_description desc("Options description", po::options_description::m_default_line_length,
                                     po::options_description::m_default_line_length / 2);
        declare_options(desc, options);
        po::variables_map vm;
        // No positional arguments: an extra word on the command line is an error.
        const po::positional_options_description no_positional;
        po::store(po::command_line_parser(argc, argv).options(desc).positional(no_positional).run(), vm);
        // After notify, every bound value is in `options` before any reader runs. The readers
        // therefore depend only on their own fixed order, not on the order of the words on the
        // command line.
        po::notify(vm);

        // Help wins over every other option and returns true without selecting an operation.
        if (vm.count("help")) {
            usage(options.program_path);
            std::cout << desc << std::endl;
            return true;
        }
        // The order matters: later readers test the operation and backup_type set by earlier ones.
        // The chain stops at the first false, which can leave `options` partly filled.
        if (!select_simple_operations(vm, options) || !select_backup_operations(vm, options) ||
            !select_record_operations(vm, options) || !check_operation_modifiers(vm, options) ||
            !check_remaining_options(vm, options)) {
            return false;
        }
        // Runs only after every combination check has passed.
        parce_param_string();
        return true;
    });
}

// Prints the fixed header, the module version and the escaped program path, then the generic
// option lines. It ends with usage_custom, where a module adds its own text.
void KxModuleUniversal::usage(const std::string& program)
{
    std::cout << "Korvax backup system: backup module" << std::endl
              << "Copyright (c) Korvax. All rights reserved." << std::endl
              << "This program is part of the Korvax backup client and is licensed" << std::endl
              << "to its users only together with it." << std::endl;
    std::cout << "Version: " << get_full_module_version() << std::endl;
    std::cout << "Usage: " << korvax::escaped_for_log(program) << std::endl;
    // These lines are separate from the descriptions in declare_options, so an option change needs
    // an edit in both places.
    static const char* const kLines[] = {
        "       -V (show version)",
        "       -u path_to_old_config:path_to_new_config:path_to_update_config (Update configuration file)",
        "       -1 (Full backup supported? It returns 0 if yes)",
        "       -2 (Incremental backup supported? It returns 0 if yes)",
        "       -3 (Differential backup supported? It returns 0 if yes)",
        "       -D (Is client-side deduplication supported? It returns 0 if yes",
        "       -a (Does module support archiving? It returns 0 if yes",
        "       -h (this message)",
        "       -c (list header labels if module is not browsable)",
        "       -l (list all resources at this client without headers if module is not browsable)",
        "       -L (list all resources at this client with headers if module is not browsable)",
        "       -1 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory  "
        "[ -m media_server -T task_id | --autonomous ]-n archive_name [ -z compress_type ] [ -j ] "
        "[ -p parallelism ] [ -a ] (create full backup or make archiving with -a option )",
        "       -2 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory "
        "[ -m media_server -T task_id | --autonomous ]-n archive_name -s reference_snapshot "
        "[ -z compress_type ] [ -j ] [ -p parallelism ] (create incremental backup)",
        "       -3 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory "
        "[ -m media_server -T task_id | --autonomous ]-n archive_name -s reference_snapshot "
        "[ -z compress_type ] [ -j ] [ -p parallelism ] (create differential backup)",
        "       -r record_id [ -m media_server | --autonomous ] [ -C crypto algorithm -k key_file ] "
        "[ -p parallelism ] -d destination_directory [ -i archive_to_patch ] (restore record ID)",
        "       -t (check the ability to run the module on this client)",
        "       --show-backup-options (show supported module special backup options)",
        "       --show-module-properties",
        "       -o (List restore options)",
        "       --autonomous (Autonomous mode supported? It returns 0 if yes)",
        "compress_type: 1 - no compress, 2 - fast, 3 - optimal, 4 - best",
        "       Remote replication: ",
        "       -A resource -B max_block_count [ -C crypto algorithm -k key_file ] -d "
        "tmp_operation_directory -m media_server -T task_id -n archive_name [ -p parallelism ] "
        "(create replica) ",
        "       -R record_id -B max_block_count [ -C crypto algorithm -k key_file ] -d "
        "destination_resource -m media_server [ -p parallelism ] (apply remote replica)",
    };
    // Each line is printed with its own endl.
    for (const char* line : kLines) {
        std::cout << line << std::endl;
    }
    usage_custom();
}

// Prints the capability flags of options_ as "true" or "false", one per line, and leaves the
// restriction list location without a newline. It returns std::cout so the caller can continue
// that last line.
std::ostream& KxModuleUniversal::module_properties()
{
    // Converts each flag to fixed text rather than the 1 or 0 the stream would print.
    const auto flag = [](bool value) { return value ? "true" : "false"; };
    std::cout << "Module properties:" << std::endl
              << std::endl
              << "Only one data source backup operation is allowed at one time       : "
              << flag(options_.single_backup_per_resource) << std::endl
              << "Does the module support working in the client's autonomous mode    : "
              << flag(options_.autonomous_supported) << std::endl
              << "Does the module support incremental backup                         : "
              << flag(options_.incremental_supported) << std::endl
              << "Does the module support differential backup                        : "
              << flag(options_.differential_supported) << std::endl
              << "Does this module support deduplication                             : "
              << flag(options_.dedup_supported) << std::endl
              << "Does this module support archiving                                 : "
              << flag(options_.archiving_supported) << std::endl
              << "Location of the restriction list                                   : " << options_.restriction_list;
    // Nothing after the restriction list ends with endl, so the buffered text is flushed
    // explicitly.
    std::cout.flush();
    return std::cout;
}

int split_full_version(const std::string& version, std::string& major_minor, std::string& patch, std::string& build)
{
    // start never passes the string length, so substr cannot throw out_of_range here. A nonzero
    // result comes only from an exception while building the strings, such as std::bad_alloc.
    try {
        std::string parts[4];
        std::size_t count = 0;
        std::size_t start = 0;
        while (count < 4) {
            const std::size_t dot = version.find('.', start);
            // Once three parts are stored, the remainder goes into the fourth. "1.2.3.4.5" gives
            // build "4.5".
            if (dot == std::string::npos || count == 3) {
                parts[count++] = version.substr(start);
                break;
            }
            parts[count++] = version.substr(start, dot - start);
            start = dot + 1;
        }
        // The dot is always inserted, even when the second part is empty.
        major_minor = parts[0] + "." + parts[1];
        patch = parts[2];
        build = parts[3];
        // Returns 0 for any input without an exception, including an empty string, which gives
        // major_minor ".".
        return 0;
    } catch (const std::exception&) {
        return 1;
    }
}
