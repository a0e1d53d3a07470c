// Helpers shared by the sources of the framework; not for modules.
#pragma once

#include "kx_log_stream.h"
#include "kx_quoting.h"

#include <boost/filesystem/exception.hpp>

#include <sys/types.h>

#include <exception>
#include <string>
#include <vector>

struct KxfdCommand;
struct KxModuleOptions;

namespace boost::json {
class object;
class value;
} // namespace boost::json

namespace kx_framework {

// Whether the name can become a file or directory name inside a directory
// of ours (kx_utils_common::is_plain_file_name), or is empty and
// `allow_empty`.
bool is_plain_name(const std::string& name, bool allow_empty = false);

// A path as Boost.Filesystem writes it to a stream (in double quotes, "&"
// before each double quote and "&"), its control characters shown escaped:
// the form of a path in a log line.
std::string shown_boost_path(const std::string& path);

// Whether `pid` is a process that this process started, directly or through
// a shell in between (read from /proc with async-signal-safe calls only).
bool is_own_descendant(pid_t pid);

// Starts an archiving command: `display_prefix`, the program, " -a "
// algorithm, " -2 " (length 256) or " -5 ", " -b " block size.
void add_kxfd_head(KxfdCommand& command, const std::string& display_prefix, const std::string& algorithm,
                   int hash_length, int block_size);

// Adds " -C algorithm -k key-file" when encryption is asked for; false
// (with `prefix` + the message) when its key file is not given or missing.
bool add_crypto(KxfdCommand& command, const KxModuleOptions& options, const std::string& prefix);

// Logs a failed run of kxfd: `signature` + ": " + its command, then
// "kxfd out: " + what it printed. Errors, unless the termination has begun:
// then the run was ended on purpose, and the lines are Warnings.
void log_failed_kxfd_run(const char* signature, const KxfdCommand& command, const std::string& output);

// The text with every double-quote character removed: how the framework
// reads the values of the client's JSON.
std::string without_quotes(std::string text);

// A JSON value's text without its double quotes.
std::string unquoted(const boost::json::value& value);

// The kinds of client-defined storage: the number that storage records,
// archive names and the options carry (ClientDefinedStorageInfo::type), and
// the name that the texts use for it.
enum StorageType : int {
    LocalDirectoryStorage = 1,
    S3Storage = 2,
    DefaultStorage = 3,
};

struct StorageKind {
    StorageType type;
    const char* name;
};

inline constexpr StorageKind kStorageKinds[] = {
    {LocalDirectoryStorage, "local-directory"},
    {S3Storage, "s3"},
    {DefaultStorage, "default"},
};

// The name of a storage type: "local-directory", "s3" or "default"; empty
// for any other number.
std::string storage_type_name(int type);

// The kind whose name `text` starts with, or null.
const StorageKind* storage_kind_at_start(const std::string& text);

// Runs a tool; on a non-zero status logs `prefix` + the command and the
// output as two errors. `output` receives what the tool wrote.
bool run_tool(const std::vector<std::string>& argv, const std::string& prefix, std::string& output);

// Parses the client's JSON text into an object for a parser whose messages
// begin with `signature` (all Error): out of memory ": json parsing failed: "
// + the reason; a malformed text, when `syntax_prefix` is given,
// `syntax_prefix` + the reason + `syntax_suffix`; any other exception
// `exception_prefix` + the reason; a value that is not an object ": json
// value is not an object". False after any of them.
bool parse_json_object(const std::string& json, const char* signature, const char* exception_prefix,
                       boost::json::object& object, const char* syntax_prefix = nullptr,
                       const std::string& syntax_suffix = "");

// What the message of a caught exception says after the signature of the
// operation that caught it, by the kind of the exception. A kind without a
// text goes to the next broader kind that has one (a file-system error is
// a standard exception too); an exception of no kind with a text is not
// caught.
struct CaughtTexts {
    const char* filesystem; // boost::filesystem::filesystem_error
    const char* other;      // any other std::exception
    // A second message for the same exception of the other kind.
    const char* other_again = nullptr;
};

inline constexpr CaughtTexts kFilesystemOrException = {": filesystem error: ", ": exception: "};
inline constexpr CaughtTexts kBoostFilesystemOrException = {": boost::filesystem: ", ": exception: "};
inline constexpr CaughtTexts kFilesystemOnly = {": filesystem error: ", nullptr};

// Logs the exception as an Error: `signature` + the text of its kind + its
// own text. False, and nothing logged, when `texts` has no text for it.
inline bool log_caught(const char* signature, const CaughtTexts& texts, const std::exception& e, bool filesystem)
{
    const bool as_filesystem = filesystem && texts.filesystem != nullptr;
    const char* text = as_filesystem ? texts.filesystem : texts.other;
    if (text == nullptr) {
        return false;
    }
    KxLogStream(KxLogLvl::Error) << signature << text << korvax::escaped_for_log(e.what()) << std::endl;
    if (!as_filesystem && texts.other_again != nullptr) {
        KxLogStream(KxLogLvl::Error) << signature << texts.other_again << korvax::escaped_for_log(e.what())
                                     << std::endl;
    }
    return true;
}

// The boundary of an operation: runs `body` and hands back its result. An
// exception that `texts` names is logged (see CaughtTexts) and gives
// `failure`; any other goes on to the caller.
template <class Result, class Body>
Result guarded(const char* signature, const CaughtTexts& texts, Result failure, Body&& body)
{
    try {
        return body();
    } catch (const boost::filesystem::filesystem_error& e) {
        if (!log_caught(signature, texts, e, true)) {
            throw;
        }
    } catch (const std::exception& e) {
        if (!log_caught(signature, texts, e, false)) {
            throw;
        }
    }
    return failure;
}

// The same for a body that returns nothing.
template <class Body>
void guarded(const char* signature, const CaughtTexts& texts, Body&& body)
{
    guarded(signature, texts, false, [&body]() {
        body();
        return true;
    });
}

} // namespace kx_framework
