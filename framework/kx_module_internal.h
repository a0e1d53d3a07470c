// Helpers shared by the sources of the framework; not for modules.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct KxfdCommand;
struct KxModuleOptions;

namespace boost::json {
class object;
class value;
}

namespace kx_framework {

// Whether the name can become a file or directory name inside a directory
// of ours (kx_utils_common::is_plain_file_name), or is empty and
// `allow_empty`.
bool is_plain_name(const std::string& name, bool allow_empty = false);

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

// Runs a tool; on a non-zero status logs `prefix` + the command and the
// output as two errors. `output` receives what the tool wrote.
bool run_tool(const std::vector<std::string>& argv, const std::string& prefix, std::string& output);

// Parses the client's JSON text into an object for a parser whose messages
// begin with `signature` (all Error): out of memory ": json parsing failed: "
// + the reason, any other exception `exception_prefix` + the reason, a value
// that is not an object ": json value is not an object". False after any of
// them.
bool parse_json_object(const std::string& json, const char* signature, const char* exception_prefix,
                       boost::json::object& object);

} // namespace kx_framework
