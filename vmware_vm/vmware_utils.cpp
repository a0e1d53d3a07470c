/*
 * Text helpers for the module that share no state: splitting a login, checking numbers, file types
 * and transport lists, bracketing an IPv6 host, unescaping a disk path, and suggesting a known
 * name for a mistyped one. closest_name measures each candidate with edit_distance, and
 * check_file_type_reported wraps check_file_type with log messages.
 */
#include "vmware_utils.h"

#include "json_body.h"
#include "kx_log_stream.h"
#include "kx_modules_common.h"
#include "kx_paths.h"
#include "kx_quoting.h"
#include "kx_run.h"
#include "vm_spec.h"

#include <algorithm>
#include <vector>

KxLogLvl::Level failure_level()
{
    return KxModuleSignalHandler::terminating() ? KxLogLvl::Warning : KxLogLvl::Error;
}

void get_login_password(const std::string& login, std::string& username, std::string& password)
{
    const auto colon = login.find(':');
    if (colon == std::string::npos) {
        username = login;
        password.clear();
        return;
    }
    username = login.substr(0, colon);
    password = login.substr(colon + 1);
}

bool is_pow_of_2(const std::uint64_t& n)
{
    // n & (n - 1) clears the lowest set bit, so only a number with a single set bit gives zero: 8
    // & 7 is 0, while 6 & 5 is 4.
    return n != 0 && (n & (n - 1)) == 0;
}

bool check_file_type(const std::string& path, const std::string& type, bool& is_type, std::string& error)
{
    const std::string tool = korvax::paths::tool(korvax::paths::Tool::File);
    std::string output;
    // "-b": the type alone, without the file name in front of it.
    if (kx_utils_common::run_program({tool, "-b", "--", path}, output) != 0) {
        error = output;
        return false;
    }
    // This is a substring match, so a type of "gzip" is found in a report of "gzip compressed
    // data, ...".
    is_type = output.find(type) != std::string::npos;
    return true;
}

bool check_file_type_reported(const char* signature, const std::string& path, const std::string& type, bool required,
                              bool& is_type)
{
    std::string error;
    if (!check_file_type(path, type, is_type, error)) {
        KxLogStream(KxLogLvl::Error) << signature << ": unable to check type of file "
                                     << korvax::escaped_for_log(korvax_common::single_quoted(path))
                                     << " , error: " << korvax::escaped_for_log(error) << std::endl;
        return false;
    }
    if (required && !is_type) {
        KxLogStream(KxLogLvl::Error) << signature << ": file "
                                     << korvax::escaped_for_log(korvax_common::single_quoted(path))
                                     << " is not a file of type " << type << std::endl;
        return false;
    }
    return true;
}

std::string host_in_url(const std::string& host)
{
    // Only an IPv6 address holds a ":".
    if (host.find(':') != std::string::npos && host.front() != '[') {
        // "fe80::1" becomes "[fe80::1]", while a host that already starts with "[", such as
        // "[::1]", is returned unchanged.
        return "[" + host + "]";
    }
    return host;
}

bool test_transport_string(const std::string& text)
{
    static const char* const kModes[] = {"file", "san", "hotadd", "nbd", "nbdssl"};
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = text.find(':', start);
        // A piece runs to the next ":" or to the end of the text. "nbd:hotadd" gives "nbd" and
        // then "hotadd", but "nbd:" leaves an empty last piece that matches no mode.
        const std::string piece = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        bool known = false;
        for (const char* mode : kModes) {
            known = known || piece == mode;
        }
        if (!known) {
            return false;
        }
        if (colon == std::string::npos) {
            return true;
        }
        start = colon + 1;
    }
}

std::string disk_file_path(const DiskSpec& disk)
{
    return kx_rest::json_string_value(disk.vmdk_file);
}

std::size_t edit_distance(const std::string& a, const std::string& b)
{
    // Three rows of the table of distances between the prefixes of a and b.
    std::vector<std::size_t> before(b.size() + 1);
    std::vector<std::size_t> previous(b.size() + 1);
    std::vector<std::size_t> current(b.size() + 1);
    // Row 0: turning the empty prefix of a into the first j characters of b takes j insertions.
    for (std::size_t j = 0; j <= b.size(); ++j) {
        previous[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
            // A swap of two neighbouring characters costs one edit counted from row i - 2, which
            // before holds, so "ab" to "ba" is 1 rather than 2 substitutions.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                current[j] = std::min(current[j], before[j - 2] + 1);
            }
        }
        // Rotating the rows leaves the newest row in previous. The old row i - 2 becomes current
        // and is wholly overwritten in the next pass, so an empty a returns row 0, which is
        // b.size().
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[b.size()];
}

std::string closest_name(const std::string& name, const std::vector<std::string>& known)
{
    std::string closest;
    std::size_t best = 0;
    for (const std::string& candidate : known) {
        // A candidate of 12 characters allows 3 edits, and one of 5 characters allows 2.
        const std::size_t limit = std::max<std::size_t>(2, candidate.size() / 4);
        // Lengths further apart than the limit cannot be close; a long name
        // from the command line is not measured at all.
        if (name.size() > candidate.size() + limit || candidate.size() > name.size() + limit) {
            continue;
        }
        const std::size_t distance = edit_distance(name, candidate);
        // The strict < keeps the first of equally close candidates, and best is only compared once
        // closest has been set.
        if (distance <= limit && (closest.empty() || distance < best)) {
            closest = candidate;
            best = distance;
        }
    }
    return closest;
}
