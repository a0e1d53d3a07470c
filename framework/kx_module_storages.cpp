// Client-defined storages: the task's storage records (a file the backup
// client writes, encrypted with the task secret), the choice of the storage,
// the archive names of such a storage and the deletion request.
#include "kx_modules_common.h"

#include "kx_kuznyechik.h"
#include "kx_log_stream.h"
#include "kx_module_internal.h"
#include "kx_paths.h"
#include "kx_quoting.h"

#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kLoadSignature = "bool KxModuleUniversal::load_client_defined_storages()";
const char* const kRecordSignature =
    "static bool KxModuleUniversal::split_client_defined_storage_record(const string&, "
    "KxModuleUniversal::ClientDefinedStorageInfo&)";
const char* const kPrepareSignature = "bool KxModuleUniversal::client_defined_storage_prepare()";
const char* const kParseSignature = "bool KxModuleUniversal::parse_json_of_client_defined_storage(const string&, "
                                    "std::vector<std::pair<int, std::__cxx11::basic_string<char> > >&)";

using kx_framework::without_quotes;

std::string records_file_path(const std::string& task)
{
    return korvax::paths::tasks_dir() + "/" + task + ".client_defined_storages";
}

// The records text: deciphered, up to its first zero byte.
std::string decrypt_records(const std::string& secret, std::string data)
{
    std::string text = korvax::crypto::ctr_apply(korvax::crypto::key_from_text(secret),
                                                 korvax::crypto::initial_counter(), std::move(data));
    // find returns npos when no zero byte exists, and min keeps the whole text then; for "ab\0c"
    // the size becomes 2.
    text.resize(std::min(text.size(), text.find('\0')));
    return text;
}

bool read_whole_file(const std::string& path, std::string& data)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The kind of storage that the record's "method" names, and its
// parameter: no member is the module's default storage, else the first
// member that names a kind ("local-directory" with its directory, "s3"
// with its JSON text).
bool take_storage_method(const boost::json::object& methods, const std::string& record,
                         KxModuleUniversal::ClientDefinedStorageInfo& info)
{
    // An empty method object, as in {"id":1,"method":{}}, picks the module's default storage with
    // an empty parameter.
    if (methods.empty()) {
        info.type = kx_framework::DefaultStorage;
        info.param.clear();
        return true;
    }
    // Members are visited in the order they were written: unknown keys are passed over and the
    // first recognised kind wins, so {"x":1,"s3":{...}} yields the S3 storage.
    for (const auto& member : methods) {
        const std::string key(member.key());
        if (key == kx_framework::storage_type_name(kx_framework::LocalDirectoryStorage)) {
            info.type = kx_framework::LocalDirectoryStorage;
            info.param = kx_framework::unquoted(member.value());
            return true;
        }
        if (key == kx_framework::storage_type_name(kx_framework::S3Storage)) {
            info.type = kx_framework::S3Storage;
            // The whole S3 value is kept as its JSON text, for later parsing by whoever uses the
            // storage.
            info.param = boost::json::serialize(member.value());
            return true;
        }
    }
    KxLogStream(KxLogLvl::Error) << kRecordSignature << ": can't parse client defined storage json string: "
                                 << korvax::escaped_for_log(record) << std::endl;
    return false;
}

} // namespace

std::string KxModuleUniversal::get_task_secret()
{
    if (options_.task_id.empty()) {
        KxLogStream(KxLogLvl::Error) << "Task ID is empty" << std::endl;
    }
    // Returns the path of the secret file, not the secret: the caller reads the secret from the
    // file's first line. An empty task ID only logs here, and the path is built anyway.
    return korvax::paths::tasks_dir() + "//task_secret_" + options_.task_id;
}

bool KxModuleUniversal::load_client_defined_storages()
{
    static constexpr kx_framework::CaughtTexts kLoadTexts = {nullptr, ": "};
    return kx_framework::guarded(kLoadSignature, kLoadTexts, false, [this]() {
        // Without a task there is no records file to look for, so loading succeeds with no
        // storages.
        if (options_.task_id.empty()) {
            KxLogStream(KxLogLvl::Debug) << "No task id -  client defined storages loading skipped" << std::endl;
            return true;
        }
        KxLogStream(KxLogLvl::Debug) << "Check method of access to client defined storage" << std::endl;
        // The task ID becomes part of the secret file's path and the records file's path, so any
        // ID that is not a plain name is refused before either path is built.
        if (!kx_framework::is_plain_name(options_.task_id)) {
            KxLogStream(KxLogLvl::Error) << kLoadSignature << ": the task ID "
                                         << korvax::escaped_for_log(korvax::as_quoted(options_.task_id))
                                         << " is not a plain name" << std::endl;
            return false;
        }
        const std::string secret_path = get_task_secret();
        // A missing secret file fails at once, even when the task has no records file either.
        if (!fs::exists(secret_path)) {
            KxLogStream(KxLogLvl::Error) << kLoadSignature << ": task secret file doesn't exist: " << secret_path
                                         << std::endl;
            return false;
        }
        const std::string records_path = records_file_path(options_.task_id);
        std::string secret;
        std::ifstream secret_file(secret_path);
        // A file that cannot be opened leaves the secret empty, and the empty-secret branch below
        // decides the result.
        if (!secret_file) {
            KxLogStream(KxLogLvl::Error) << kLoadSignature << ": can't open task secret file: " << secret_path
                                         << std::endl;
        } else {
            std::getline(secret_file, secret);
            if (secret.empty()) {
                KxLogStream(KxLogLvl::Error) << kLoadSignature << ": task secret is empty" << std::endl;
            }
        }
        // With no secret, the result depends only on whether a records file exists: with one, the
        // load fails, because its storages cannot be deciphered; without one, it succeeds with no
        // storages.
        if (secret.empty()) {
            // Without its storages the task would go to the media server
            // instead of where it says.
            if (fs::exists(records_path)) {
                KxLogStream(KxLogLvl::Error)
                    << kLoadSignature << ": the storage records " << records_path
                    << " cannot be deciphered without the task secret file " << secret_path << std::endl;
                return false;
            }
            return true;
        }
        // Filesystem exceptions from this call are not caught there; they reach the guarded
        // wrapper above.
        return load_storage_records(secret, records_path);
    });
}

// The storage records file of the task: each line that is a good record
// becomes a storage. A file that names storages which cannot be read from
// it fails: without them the task would go to the media server instead of
// where it says. Exceptions go to the caller.
bool KxModuleUniversal::load_storage_records(const std::string& secret, const std::string& records_path)
{
    if (!fs::exists(records_path)) {
        return true;
    }
    // Size is taken before reading, so a file of zero bytes can later be told apart from a file
    // whose records were all unusable.
    const boost::uintmax_t size = fs::file_size(records_path);
    KxLogStream(KxLogLvl::Debug) << "Found the file of methods: " << records_path << ", size: " << size << std::endl;
    // This temporary stream only tells a file that cannot be opened apart from a read error; the
    // data is read by a second open below.
    if (!std::ifstream(records_path, std::ios::binary)) {
        KxLogStream(KxLogLvl::Error) << kLoadSignature << ": can't open: " << records_path << std::endl;
        return false;
    }
    std::string data;
    if (!read_whole_file(records_path, data)) {
        KxLogStream(KxLogLvl::Error) << kLoadSignature << ": read error from " << records_path << std::endl;
        return false;
    }
    // The whole file is deciphered at once, and the text up to its first zero byte is then split
    // into records at newlines.
    std::istringstream lines(decrypt_records(secret, std::move(data)));
    std::string line;
    // Every line is counted, empty ones too, so a record's number is its line position: with lines
    // "" and "{...}", the second is "record 2".
    std::size_t number = 0;
    while (std::getline(lines, line)) {
        ++number;
        ClientDefinedStorageInfo info;
        // Empty lines and malformed records are dropped one by one; a bad record alone does not
        // fail the load.
        if (!line.empty() && split_client_defined_storage_record(line, info, number)) {
            client_defined_storages.push_back(std::move(info));
        }
    }
    // A non-empty file yielding no storage fails; an empty file succeeds with none.
    if (size > 0 && client_defined_storages.empty()) {
        KxLogStream(KxLogLvl::Error) << kLoadSignature << ": no usable storage record in " << records_path << std::endl;
        return false;
    }
    if (!client_defined_storages.empty()) {
        KxLogStream(KxLogLvl::Debug) << "CLient defined methods of access to the storage: "
                                     << client_defined_storages.size() << std::endl;
    } else {
        KxLogStream(KxLogLvl::Debug) << client_defined_storages.size()
                                     << " methods of access to client defined storage loaded" << std::endl;
    }
    return true;
}

bool KxModuleUniversal::split_client_defined_storage_record(const std::string& line, ClientDefinedStorageInfo& info,
                                                            std::size_t number)
{
    // The record may hold credentials: messages name it by its number.
    const std::string record = "record " + std::to_string(number);
    boost::json::object object;
    if (!kx_framework::parse_json_object(line, kRecordSignature, ": ", object,
                                         ": boost::json: ", ": " + korvax::escaped_for_log(record))) {
        return false;
    }
    const boost::json::value* id = object.if_contains("id");
    const boost::json::value* method = object.if_contains("method");
    if (id == nullptr || method == nullptr) {
        KxLogStream(KxLogLvl::Error) << kRecordSignature
                                     << ": storage record format is invalid: " << korvax::escaped_for_log(record)
                                     << std::endl;
        return false;
    }
    // Only JSON integers within int range pass: 3.0 is a double and 3000000000 is out of range, so
    // both are rejected.
    if (!id->is_int64() || id->as_int64() < INT32_MIN || id->as_int64() > INT32_MAX) {
        KxLogStream(KxLogLvl::Error) << kRecordSignature << ": id is not a number: " << korvax::escaped_for_log(record)
                                     << std::endl;
        return false;
    }
    info.id = static_cast<int>(id->as_int64());
    // The method object's members are what choose the storage kind, in take_storage_method.
    if (!method->is_object()) {
        KxLogStream(KxLogLvl::Error) << kRecordSignature << ": method is not an object" << std::endl;
        return false;
    }
    return take_storage_method(method->as_object(), record, info);
}

bool KxModuleUniversal::client_defined_storage_prepare()
{
    // Without records, there is nothing to choose, and the module keeps its current storage
    // settings.
    if (client_defined_storages.empty()) {
        KxLogStream(KxLogLvl::Warning) << kPrepareSignature << "No client defined storage" << std::endl;
        return true;
    }
    // Records are tried in file order: a default storage or a good local directory ends the
    // search, a missing or non-directory path moves on to the next record, and any other failure
    // ends it with false.
    for (const ClientDefinedStorageInfo& storage : client_defined_storages) {
        if (!check_supported_client_defined_storage(storage.type)) {
            KxLogStream(KxLogLvl::Info) << "The module doesn't support client defined storage type: " << storage.type
                                        << std::endl;
            return false;
        }
        // Set before the checks below, so after a skipped record, these fields hold the last
        // record tried until a later one replaces them.
        storage_type = storage.type;
        storage_id = storage.id;
        if (storage.type == kx_framework::DefaultStorage) {
            KxLogStream(KxLogLvl::Info) << kPrepareSignature << " Using module default storage." << std::endl;
            // The default storage needs no directory: only autonomous mode is switched on.
            options_.autonomous_mode = true;
            return true;
        }
        // Any other kind, such as S3, fails the whole choice at once, even if a later record would
        // have been usable.
        if (storage.type != kx_framework::LocalDirectoryStorage) {
            KxLogStream(KxLogLvl::Error) << kPrepareSignature
                                         << ": unsupported client defined storage type: " << storage.type << std::endl;
            return false;
        }
        KxLogStream(KxLogLvl::Info) << "Use client defined storage '"
                                    << kx_framework::storage_type_name(kx_framework::LocalDirectoryStorage) << "'@"
                                    << korvax::escaped_for_log(storage.param) << std::endl;
        if (!fs::exists(storage.param)) {
            KxLogStream(KxLogLvl::Error) << korvax::escaped_for_log(storage.param) << " doen't exist" << std::endl;
            continue;
        }
        if (!fs::is_directory(storage.param)) {
            KxLogStream(KxLogLvl::Error) << korvax::escaped_for_log(storage.param) << " is not a directory"
                                         << std::endl;
            continue;
        }
        // The first existing directory is final: its result is returned, and later records are not
        // tried.
        return use_local_directory_storage(storage.param);
    }
    KxLogStream(KxLogLvl::Error) << "There is no good client defined storage" << std::endl;
    return false;
}

// The task keeps its archives in a local directory: the module works in
// autonomous mode there, and names of that storage become plain names.
bool KxModuleUniversal::use_local_directory_storage(const std::string& directory)
{
    const KxModuleOperations op = options_.operation;
    // A restore keeps its own temporary directory; every other operation works inside the storage
    // directory.
    if (op != KxModuleOperations::Restore) {
        options_.tmp_operation_directory = directory;
    }
    // The directory has already been set above, so a false return here leaves it changed.
    if (!options_.autonomous_supported) {
        KxLogStream(KxLogLvl::Error) << "To use client defined storage the module MUST support autonomous mode"
                                     << std::endl;
        return false;
    }
    options_.autonomous_mode = true;
    ClientDefinedArchiveInfo info;
    switch (op) {
    case KxModuleOperations::Backup:
        // A remote host is dropped with a message rather than failing the backup.
        if (!options_.remote_host.empty()) {
            KxLogStream(KxLogLvl::Info) << "Unable to use remote backup host while you use client defined storage"
                                        << std::endl;
            options_.remote_host.clear();
        }
        // Only a reference in archive-name form is reduced to its bare name; any other text stays
        // as given.
        if (!options_.reference_snapshot.empty() &&
            split_client_defined_archive_name(options_.reference_snapshot, info)) {
            options_.reference_snapshot = info.name;
            KxLogStream(KxLogLvl::Info) << "Rename reference snapshot to: "
                                        << korvax::escaped_for_log(options_.reference_snapshot) << std::endl;
        }
        return true;
    case KxModuleOperations::Restore:
        // As with the backup reference, a meta file in archive-name form becomes the bare name
        // after '@'.
        if (!options_.meta_file.empty() && split_client_defined_archive_name(options_.meta_file, info)) {
            options_.meta_file = info.name;
            KxLogStream(KxLogLvl::Info) << "Rename snapshot to: " << korvax::escaped_for_log(options_.meta_file)
                                        << std::endl;
        }
        return true;
    case KxModuleOperations::DeleteFromClientDefinedStorage:
    case KxModuleOperations::VerifyInClientDefinedStorage:
        return true;
    default:
        KxLogStream(KxLogLvl::Info) << kPrepareSignature << ", line: " << 960
                                    << ": unsupported operation: " << to_number(op) << std::endl;
        return false;
    }
}

bool KxModuleUniversal::check_supported_client_defined_storage(int /*type*/)
{
    return false;
}

bool KxModuleUniversal::split_client_defined_archive_name(const std::string& text, ClientDefinedArchiveInfo& info)
{
    // The text must start with a known kind name; one character after it is skipped as a
    // separator, whatever it is.
    const kx_framework::StorageKind* kind = kx_framework::storage_kind_at_start(text);
    if (kind == nullptr) {
        return false;
    }
    const std::size_t prefix = std::strlen(kind->name);
    // At least one character must follow the separator, or there is no id to read.
    if (text.size() <= prefix + 1) {
        return false;
    }
    const std::string rest = text.substr(prefix + 1);
    try {
        // stoi reads the leading digits and ignores what follows: "12@base" after the separator
        // gives id 12, while "x@base" throws and returns false.
        info.id = std::stoi(rest);
    } catch (const std::exception&) {
        return false;
    }
    // Id and type are stored before the '@' check, so a false result can leave them filled.
    info.type = kind->type;
    const std::size_t at = rest.find('@');
    if (at == std::string::npos) {
        return false;
    }
    // Everything after the first '@' is the name: "12@a@b" gives "a@b". An empty name fails.
    info.name = rest.substr(at + 1);
    return !info.name.empty();
}

bool KxModuleUniversal::parse_json_of_client_defined_storage(const std::string& json,
                                                             std::vector<std::pair<int, std::string>>& list)
{
    boost::json::object object;
    if (!kx_framework::parse_json_object(json, kParseSignature, ": exception: ", object)) {
        return false;
    }
    // An empty object stands for the default storage: one entry with an empty archive name.
    if (object.empty()) {
        list.emplace_back(kx_framework::DefaultStorage, "");
        return true;
    }
    for (const auto& member : object) {
        const std::string name = without_quotes(std::string(member.key()));
        const std::string text = kx_framework::unquoted(member.value());
        KxLogStream(KxLogLvl::Debug) << "Key: " << korvax::escaped_for_log(name)
                                     << ", value: " << korvax::escaped_for_log(text) << std::endl;
        // Members with empty values are passed over silently, without a message.
        if (text.empty()) {
            continue;
        }
        // The kind (a storage of the client's, not the default one), one
        // separator character, the archive. A value that names no archive is
        // passed over: nothing of the storage is to be deleted.
        const kx_framework::StorageKind* kind = kx_framework::storage_kind_at_start(text);
        // The default kind counts as no kind here, so a value naming it is logged as a wrong type
        // and not listed.
        const std::size_t kind_length =
            kind != nullptr && kind->type != kx_framework::DefaultStorage ? std::strlen(kind->name) : 0;
        // A kind name followed by at most one character names no archive and is only logged.
        if (kind_length != 0 && text.size() <= kind_length + 1) {
            KxLogStream(KxLogLvl::Error) << kParseSignature
                                         << ": no archive named here: " << korvax::escaped_for_log(text) << std::endl;
        } else if (kind_length != 0) {
            // The entry keeps the kind's type and everything after the separator character as the
            // archive name.
            list.emplace_back(kind->type, text.substr(kind_length + 1));
        } else {
            KxLogStream(KxLogLvl::Error) << kParseSignature << ": wrong client defined storage type here: "
                                         << korvax::escaped_for_log(text) << std::endl;
        }
    }
    // True even when every member was rejected; only a parse failure returns false.
    return true;
}

bool KxModuleUniversal::delete_from_client_defined_storage(std::vector<std::pair<int, std::string>> archives)
{
    // Nothing is deleted here: each archive is only logged, and the result is still true.
    KxLogStream(KxLogLvl::Warning) << "The module doesn't support deletion from client defined storage" << std::endl;
    for (const auto& [type, name] : archives) {
        KxLogStream(KxLogLvl::Warning) << "Type: " << type << " " << korvax::escaped_for_log(name) << std::endl;
    }
    return true;
}

namespace kx_framework {

std::string storage_type_name(int type)
{
    // The first table entry with this type gives the name; an unknown type gives an empty string.
    for (const StorageKind& kind : kStorageKinds) {
        if (kind.type == type) {
            return kind.name;
        }
    }
    return "";
}

const StorageKind* storage_kind_at_start(const std::string& text)
{
    for (const StorageKind& kind : kStorageKinds) {
        // The table order decides the match, since the first kind whose name starts the text is
        // returned; a text shorter than a name cannot match it.
        if (text.compare(0, std::strlen(kind.name), kind.name) == 0) {
            return &kind;
        }
    }
    return nullptr;
}

} // namespace kx_framework
