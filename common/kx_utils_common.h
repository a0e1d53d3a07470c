// Small shared utilities: checks of text, Base64, digests, file and free
// space sizes, sizes for people, terminal input without echo, the login
// name and the system's log file setting.
//
// The common layer's namespaces, one per concern:
//
//   kx_utils_common     utilities (here), commands and processes (kx_process.h),
//                       programs run from an argv (kx_run.h, kx_spawn.h),
//                       owned descriptors (kx_unique_fd.h), the host
//                       identifier and its cipher (kx_host_id.h)
//   korvax              quoting and escaping for messages (kx_quoting.h),
//                       the version (kx_version.h)
//   korvax::paths       every fixed path and system tool (kx_paths.h)
//   korvax::hash        the keyed hash of lock names (kx_keyed_hash.h)
//   korvax::crypto      the Kuznyechik cipher in counter mode (kx_kuznyechik.h)
//   korvax::module      the resource lock files (module_resource_lock.h)
//   korvax_common       single_quoted (kx_quoting.h) and null_ip_addrs (here)
//   kx_config           configuration files (config_file.h)
//   KxLogLvl            log levels (kx_log_levels.h)
//   KxDestination       log destinations and rotation (kx_destinations.h)
//
// A new helper joins the namespace of its concern; a concern with a header
// of its own gets a namespace under korvax, as paths and crypto have.
#pragma once

#include <cstdint>
#include <string>
#include <termios.h>

namespace kx_utils_common {

// --- Checks of text -------------------------------------------------------

// A decimal number as std::to_string writes it (no sign, blanks or leading
// zeros), up to the largest unsigned 64-bit number.
bool is_uint(const std::string& text);
// The same test; the value is stored only when it also fits `value`
// (at most 4294967295), otherwise the result is false.
bool string_to_uint(const std::string& text, unsigned int& value);
// HH:MM:SS at the start of the text.
bool is_time(const std::string& text);
bool is_hostname(const std::string& text);
bool is_email(const std::string& text);
// An address with an optional "https://" prefix and a dotted host name.
bool is_https_url_strict(const std::string& text);
// "https://" followed by an IPv4 address or a full eight-group IPv6
// address; no port and no path.
bool is_https_ip_strict(const std::string& text);
bool is_ip_address(const std::string& text);
// A UUID of version 1 to 5.
bool is_valid_uuid(const std::string& text);
// A control character (below 0x20, or DEL) anywhere in the text.
bool has_control_character(const std::string& text);
// Whether the text can name a file or directory inside a directory of ours
// (an archive name, a task or record ID, a disk key): not empty, not ".",
// and no "/", no "..", no control character.
bool is_plain_file_name(const std::string& name);
// True when the password has at least 12 characters, an upper-case letter,
// a punctuation character and a digit. Otherwise, or when `requirements` is
// true, stores the requirements text in `message` and returns false.
bool check_password_complexity(const std::string& password, std::string& message, bool requirements);

// --- Encoding -------------------------------------------------------------

// Standard padded Base64 without line breaks; empty for empty input.
std::string base64_encode(const std::string& data);
// The bytes of padded (or unpadded) Base64 text. Any character outside the
// alphabet, a line break included, or "=" anywhere but at the end gives an
// empty result.
std::string base64_decode(const std::string& text);
// The first bits / 8 bytes as "xx " groups and a line break on standard
// output.
void print_digest(unsigned char* data, unsigned int bits);
// `length` bytes as lowercase hexadecimal without separators.
std::string digest_as_string(const unsigned char* data, unsigned int length);

// --- Files and space ------------------------------------------------------

// Sets `sparse` when fewer bytes are allocated than the file's size. On
// failure stores the system's error text in `error` and returns false.
bool is_sparse_file(const std::string& path, bool& sparse, std::string& error);
// The size of a regular file or a block device in bytes; 0 with a message
// on standard error for anything else.
std::uint64_t get_file_size(const std::string& path);
// The length of a symbolic link's target text; 0 with a message on
// standard error for anything else.
std::uint64_t get_symlink_size(const std::string& path);
// Whether the file system of `path` has `needed` bytes available to
// unprivileged users.
bool check_free_space(const std::string& path, const unsigned long long& needed);
// Whether the file system of `path` has room for the whole of `file`.
bool check_free_space(const std::string& path, const std::string& file);

// "1.5 kB" and the like, with `precision` digits after the point; a zero
// fraction is left out.
std::string size_to_human(float size, unsigned int precision);

// --- Terminal and user ----------------------------------------------------

// Saves the terminal attributes of `fd` in `*saved` and turns echo off.
void echo_off(int fd, termios* saved);
// Applies `*saved` to `fd`.
void echo_on(int fd, termios* saved);
// Reads one line from standard input without echo.
void get_client_secret_input(std::string& text);
// Reads one key from standard input without waiting for a line end and
// without echo; EOF at end of input.
int getkey();
// The login name, else the name of the effective user, else empty.
std::string get_loginname();
// The "logfile" setting of the common configuration file (the last one
// wins), or the default log file when the file has none or cannot be read.
std::string get_logfile();

} // namespace kx_utils_common

namespace korvax_common::null_ip_addrs {

inline const std::string NULL_IPV4_ADDR = "0.0.0.0";
inline const std::string NULL_IPV6_ADDR = "::";

} // namespace korvax_common::null_ip_addrs
