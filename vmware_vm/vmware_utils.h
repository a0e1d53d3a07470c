// Small helpers of the module: the stored login, the sizes of the disk
// transfer, the file type check, the host in a URL and the transport list
// check.
#pragma once

#include "kx_log_levels.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct DiskSpec;

// The level of a failure's message: Error, or Warning once the termination
// of the module has begun, when the failure is most likely its doing (a
// disk transfer that it stopped, a disk library session that it ended) and
// no fault to alarm anyone about.
KxLogLvl::Level failure_level();

// Splits a decoded login "user:password" at its first ":" into the user name
// and the password, so a password may itself contain ":". A text without ":"
// is the user name alone, with an empty password.
void get_login_password(const std::string& login, std::string& username, std::string& password);

// n is a power of two (0 is not).
bool is_pow_of_2(const std::uint64_t& n);

// Runs "/usr/bin/file" on `path` (as one argument, without a shell). False,
// with the tool's output in `error`, when the tool fails; otherwise true,
// and `is_type` tells whether the type it reports contains `type`. Only the
// type is compared, never the file name, so a name cannot pass for a type.
bool check_file_type(const std::string& path, const std::string& type, bool& is_type, std::string& error);

// check_file_type with the module's messages, each after `signature`:
// an Error when the check cannot run (false) or, when the type is required,
// when the file is of another type (false). `is_type` tells the type.
bool check_file_type_reported(const char* signature, const std::string& path, const std::string& type, bool required,
                              bool& is_type);

// A host as it is written in a URL or before ":" and a port: an IPv6
// address in brackets, a host name or an IPv4 address as it is.
std::string host_in_url(const std::string& host);

// Every ":"-separated piece of `text` is one of "file", "san", "hotadd",
// "nbd", "nbdssl" (an empty text or an empty piece is not).
bool test_transport_string(const std::string& text);

// The path of a disk's file as the disk library takes it ("[datastore]
// folder/file.vmdk"). The description keeps the path in its stored form,
// with the JSON escapes of a quote or a backslash (a machine named
// db "main" has its disks in the folder db \"main\"); the library needs the
// path itself.
std::string disk_file_path(const DiskSpec& disk);

// The fewest single-character insertions, deletions, substitutions and
// swaps of two neighbouring characters that turn `a` into `b`.
std::size_t edit_distance(const std::string& a, const std::string& b);

// The name of `known` that `name` most resembles, when it is close enough
// to be a slip of the keyboard (at most two edits, or a quarter of the known
// name's length for a long one); empty when none is. The first of equally
// close names wins.
std::string closest_name(const std::string& name, const std::vector<std::string>& known);
