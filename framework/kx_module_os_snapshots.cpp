// Operating-system snapshots of file systems: the block device that holds a
// resource, a copy-on-write snapshot of it (LVM or dattobd), mounted
// read-only for the backup, the administrator's scripts around it, and the
// unmounting and removal afterwards.
#include "kx_modules_common.h"

#include "kx_log_stream.h"
#include "kx_module_internal.h"
#include "kx_paths.h"
#include "kx_quoting.h"
#include "kx_run.h"

#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
namespace json = boost::json;
namespace paths = korvax::paths;

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kMountpointSignature = "std::string KxModuleUniversal::get_mountpoint(const string&) const";
const char* const kBlockDeviceSignature = "std::string KxModuleUniversal::get_block_device(const string&, bool) const";
const char* const kDeviceInfoSignature =
    "bool KxModuleUniversal::get_block_device_info(const string&, KxModuleUniversal::block_device_info&) const";
const char* const kCreateSignature =
    "bool KxModuleUniversal::create_OS_snapshot(std::string&, bool, std::string&, std::string&)";
const char* const kMountSignature =
    "bool KxModuleUniversal::mount_OS_snapshot(const string&, std::string&, const string&) const";
const char* const kUmountSignature = "bool KxModuleUniversal::umount_OS_snapshot() const";
const char* const kCreateMultipleSignature =
    "bool KxModuleUniversal::create_OS_snapshot_multiple(const string&, std::string&, bool, std::string&, "
    "std::string&)";
const char* const kMountMultipleSignature =
    "bool KxModuleUniversal::mount_OS_snapshot_multiple(const string&, std::string&, const string&) const";
const char* const kUmountMultipleSignature = "bool KxModuleUniversal::umount_OS_snapshot_multiple(const string&) const";

// The mounting and unmounting log a file-system error after the signature
// and ": "; other exceptions go to the caller.
constexpr kx_framework::CaughtTexts kFilesystemPlain = {": ", nullptr};

std::string without_line_feeds(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    return text;
}

// Runs a tool and hands back its output without line feeds; empty (after
// the command and its output as errors) when it fails.
std::string tool_output(const std::vector<std::string>& argv, const char* signature)
{
    // The prefix puts the caller's signature in front of the failed command when run_tool logs it.
    std::string output;
    if (!kx_framework::run_tool(argv, std::string(signature) + ": command: ", output)) {
        return {};
    }
    // The tools used here end their answer with a line feed, which would otherwise become part of
    // the path or device name, e.g. "/home\n" becomes "/home".
    return without_line_feeds(output);
}

// A field of /proc/mounts with the kernel's octal escapes (\040 blank,
// \011 tab, \012 line feed, \134 backslash) turned back into characters.
std::string unescape_mount_field(const std::string& field)
{
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The bound makes sure all three characters after the backslash exist. A backslash that is
        // not followed by three octal digits is copied as it stands, e.g. "a\x" stays "a\x".
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                text += static_cast<char>(std::stoi(digits, nullptr, 8));
                // This skips the three digits just consumed; the loop's own increment then moves
                // past the last of them.
                i += 3;
                continue;
            }
        }
        text += field[i];
    }
    return text;
}

// A size: decimal digits only.
bool to_uint64(const std::string& text, std::uint64_t& value)
{
    // Only digits are accepted, so text that stoull would otherwise take, such as "-1", " 5" or
    // "null", is refused instead of wrapping or being read in part.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    try {
        value = std::stoull(text, nullptr, 10);
    } catch (const std::out_of_range&) {
        return false;
    }
    return true;
}

// Runs lsblk with `option` on the device and hands the first entry of its
// "blockdevices" to `take`. True also when the answer has no such member.
bool lsblk_pass(const std::string& option, const std::string& device,
                const std::function<bool(const json::object&)>& take)
{
    // The "--" keeps a device name that begins with "-" from being read as an lsblk flag.
    const std::vector<std::string> argv = {paths::tool(paths::Tool::Lsblk), option, "--", device};
    std::string output;
    if (!kx_framework::run_tool(argv, std::string(kDeviceInfoSignature) + ": command: ", output)) {
        return false;
    }
    const auto fail = [](const char* text) {
        KxLogStream(KxLogLvl::Error) << kDeviceInfoSignature << text << std::endl;
        return false;
    };
    json::object root;
    if (!kx_framework::parse_json_object(output, kDeviceInfoSignature, ": json parsing failed: ", root)) {
        return false;
    }
    if (root.empty()) {
        return fail(": json object value is empty");
    }
    const json::value* devices = root.if_contains("blockdevices");
    if (devices == nullptr) {
        // When the answer has no "blockdevices" member, `take` is never called and the fields of
        // the caller's record keep the values they had.
        return true;
    }
    if (!devices->is_array()) {
        return fail(": json value is not an array");
    }
    if (devices->as_array().empty()) {
        return fail(": array is empty");
    }
    // Only the first device of the answer is used; any later entries, such as other devices listed
    // with it, are ignored.
    const json::value& first = devices->as_array().front();
    if (!first.is_object()) {
        return fail(": json value is not an object");
    }
    if (first.as_object().empty()) {
        return fail(": json object value is empty");
    }
    return take(first.as_object());
}

bool take_device_facts(const json::object& entry, KxModuleUniversal::block_device_info& info)
{
    for (const auto& member : entry) {
        // Every value goes through its unquoted text: a JSON number 1024 and a JSON string "1024"
        // both give 1024, and the boolean true gives true.
        const std::string text = kx_framework::unquoted(member.value());
        if (member.key() == "type") {
            info.type = text;
        } else if (member.key() == "name") {
            info.name = text;
        } else if (member.key() == "size") {
            if (!to_uint64(text, info.size)) {
                KxLogStream(KxLogLvl::Error) << kDeviceInfoSignature << ": can't convert "
                                             << korvax::escaped_for_log(text) << " to uintmax_t" << std::endl;
                // A size that is not a plain number stops the pass at once. Members read before it
                // stay set in `info`, and the ones after it are left untouched.
                return false;
            }
        } else if (member.key() == "ro") {
            // Anything other than the JSON true, including null or a missing member, counts as
            // writable.
            info.ro = text == "true";
        }
    }
    return true;
}

bool take_file_system_facts(const json::object& entry, KxModuleUniversal::block_device_info& info)
{
    for (const auto& member : entry) {
        const std::string text = kx_framework::unquoted(member.value());
        if (member.key() == "fstype") {
            info.fstype = text;
        } else if (member.key() == "fsver") {
            info.fsver = text;
        } else if (member.key() == "label") {
            info.label = text;
        } else if (member.key() == "uuid") {
            info.uuid = text;
        } else if (member.key() == "fsavail") {
            // An unmounted file system reports null: noted, not a failure.
            if (!to_uint64(text, info.fsavail)) {
                KxLogStream(KxLogLvl::Error) << kDeviceInfoSignature << ": can't convert "
                                             << korvax::escaped_for_log(text) << " to uintmax_t" << std::endl;
            }
        } else if (member.key() == "mountpoints" && member.value().is_array()) {
            // The list is cleared first, so a second pass does not pile up entries. Each point
            // keeps its serialized form, quotes included: the mount point / is stored as "/" with
            // the quote characters, and null as null.
            info.mountpoints.clear();
            for (const json::value& point : member.value().as_array()) {
                info.mountpoints.push_back(json::serialize(point));
            }
        }
    }
    // This pass fails on nothing; only the device-facts pass can reject an answer.
    return true;
}

} // namespace

bool KxModuleUniversal::run_script(const std::string& path, const std::string& argument)
{
    const std::string scripts = paths::scripts_dir();
    const fs::path given(path);
    std::string script = path;
    // The comparison is of strings, so any script outside the scripts directory is moved into it
    // by file name. With scripts "/s", the path "/opt/x/pre.sh" becomes "/s/pre.sh", and a bare
    // "pre.sh" (empty parent) becomes "/s/pre.sh" too.
    if (given.parent_path().string() != scripts) {
        KxLogStream(KxLogLvl::Warning) << "Change script path to: " << korvax::escaped_for_log(scripts) << std::endl;
        script = scripts + "/" + given.filename().string();
    }
    boost::system::error_code ec;
    // Errors go to `ec` rather than throwing. A path that cannot be examined is reported as
    // missing or as not a regular file.
    if (!fs::exists(script, ec)) {
        KxLogStream(KxLogLvl::Error) << "Script doesn't exist: " << kx_framework::shown_boost_path(script) << std::endl;
        return false;
    }
    if (!fs::is_regular_file(script, ec)) {
        KxLogStream(KxLogLvl::Error) << kx_framework::shown_boost_path(script) << " is not a regular file" << std::endl;
        return false;
    }
    KxLogStream(KxLogLvl::Info) << "Run script. Script name: " << korvax::escaped_for_log(script) << " "
                                << korvax::escaped_for_log(argument) << std::endl;
    std::string output;
    // The script gets exactly one argument, such as "before", "after" or "error" from
    // run_snapshot_script.
    const int status = kx_utils_common::run_program({script, argument}, output);
    KxLogStream(KxLogLvl::Info) << korvax::escaped_for_log(output) << std::endl;
    KxLogStream(KxLogLvl::Info) << "Script returned code: " << status << std::endl;
    // The output has already been logged whatever the status; only the return value depends on it.
    if (status != 0) {
        KxLogStream(KxLogLvl::Warning) << "Script returns code is not NULL" << std::endl;
        return false;
    }
    return true;
}

std::string KxModuleUniversal::get_mountpoint(const std::string& path) const
{
    // With the format %m, stat prints the mount point of the file system that holds `path`; the
    // result is empty when stat fails.
    return tool_output({paths::tool(paths::Tool::Stat), "-c", "%m", "--", path}, kMountpointSignature);
}

std::string KxModuleUniversal::get_block_device(const std::string& mount_point, bool resolve) const
{
    std::ifstream mounts(paths::system_path(paths::SystemPath::ProcMounts));
    if (!mounts.is_open()) {
        KxLogStream(KxLogLvl::Error) << kBlockDeviceSignature << ": can't open /proc/mounts" << std::endl;
        return {};
    }
    // The last line of a directory is the mount that is visible there; the
    // lines before it are mounts that it hides.
    std::string device;
    bool found = false;
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string source;
        std::string directory;
        // Only the first two space-separated fields are read: the source and the mount directory.
        // Blanks inside them are the kernel's octal escapes, so the split on ' ' does not break a
        // name like "/mnt/my\040disk".
        if (std::getline(fields, source, ' ') && std::getline(fields, directory, ' ') &&
            unescape_mount_field(directory) == mount_point) {
            // Later lines overwrite earlier ones, which gives the visible mount.
            device = unescape_mount_field(source);
            found = true;
        }
    }
    if (!found) {
        KxLogStream(KxLogLvl::Error) << "Mount point " << korvax::escaped_for_log(mount_point)
                                     << " not found in '/proc/mounts'" << std::endl;
        return {};
    }
    if (!resolve) {
        return device;
    }
    // The device path that /proc/mounts shows may be a symbolic link; realpath turns it into its
    // target. The result is empty when realpath fails.
    return tool_output({paths::tool(paths::Tool::Realpath), "--", device}, kBlockDeviceSignature);
}

bool KxModuleUniversal::get_block_device_info(const std::string& device, block_device_info& info) const
{
    // The first lsblk pass reads type, name, size and read-only state in bytes; the second adds
    // the file-system columns. The second pass runs only when the first succeeded. Fields missing
    // from both answers keep what the caller's record held.
    return lsblk_pass("-bJ", device, [&](const json::object& entry) { return take_device_facts(entry, info); }) &&
           lsblk_pass("-bfJ", device, [&](const json::object& entry) { return take_file_system_facts(entry, info); });
}

unsigned long KxModuleUniversal::calculate_OS_snapshot_size(unsigned long device_size) const
{
    // snapshot_size is a percentage of the device, rounded to whole 512-byte sectors. With 10 and
    // a device of 1,000,000 bytes: 100,000 bytes, 195.3 sectors rounded to 195, so 99,840 bytes.
    // Any share under 256 bytes rounds to 0, which find_os_snapshot_source refuses.
    const double bytes = std::round(static_cast<double>(snapshot_size) * static_cast<double>(device_size) / 100.0);
    const double sectors = std::round(bytes / 512.0);
    return static_cast<unsigned long>(sectors) * 512UL;
}

bool KxModuleUniversal::create_OS_snapshot(std::string& device, bool mount, std::string& mount_directory,
                                           std::string& mount_point)
{
    OsSnapshotMade made;
    const bool ok = make_os_snapshot(kCreateSignature, options_.resource, false, device, mount, mount_directory,
                                     mount_point, os_snapshot, made);
    // This is set from the result even on failure, and is empty when no snapshot was made.
    // remove_OS_snapshot then looks the device up again.
    os_snapshot_device_ = made.origin;
    return ok;
}

bool KxModuleUniversal::create_OS_snapshot_multiple(const std::string& path, std::string& device, bool mount,
                                                    std::string& mount_directory, std::string& mount_point)
{
    std::unique_ptr<Snapshot> snapshot;
    OsSnapshotMade made;
    const bool ok = make_os_snapshot(kCreateMultipleSignature, path, true, device, mount, mount_directory, mount_point,
                                     snapshot, made);
    // A snapshot that was never created is dropped with its local holder, so the list holds only
    // snapshots that exist.
    if (made.created) {
        // Also a snapshot whose mounting or after-script failed is kept
        // here, so that remove_all_OS_snapshots removes it; its directory
        // only when it was mounted there.
        os_snapshots.push_back(
            OsSnapshot{std::move(snapshot), ok || made.mounted ? mount_directory : std::string(), made.origin});
    }
    return ok;
}

bool KxModuleUniversal::make_os_snapshot(const char* signature, const std::string& path, bool multiple,
                                         std::string& device, bool mount, std::string& mount_directory,
                                         std::string& mount_point, std::unique_ptr<Snapshot>& holder,
                                         OsSnapshotMade& made)
{
    // Without snapshots, the defect flag is left as it is.
    if (!use_snapshot) {
        KxLogStream(KxLogLvl::Info) << "Snapshots are not used " << std::endl;
        return false;
    }
    // Cleared only by a snapshot made: a module that goes on without one
    // ends with "no guarantee of completeness".
    kxfd_defect = true;
    // The task ID becomes part of the snapshot's name and of the mount directory, so it is checked
    // before anything is made.
    if (!kx_framework::is_plain_name(options_.task_id)) {
        KxLogStream(KxLogLvl::Error) << signature << ": the task ID "
                                     << korvax::escaped_for_log(korvax::as_quoted(options_.task_id))
                                     << " is not a plain name" << std::endl;
        return false;
    }
    OsSnapshotSource source;
    if (!find_os_snapshot_source(signature, path, device, mount_point, source) ||
        !take_os_snapshot(source, holder, device)) {
        return false;
    }
    made.created = true;
    made.origin = source.device;
    if (mount) {
        // The snapshot is mounted read-only without replaying the journal. XFS also gets nouuid,
        // because the snapshot carries the same file-system UUID as its still-mounted origin.
        const std::string options = std::string("-o ro,norecovery") + (source.facts.fstype == "xfs" ? ",nouuid" : "");
        if (!(multiple ? mount_OS_snapshot_multiple(device, mount_directory, options)
                       : mount_OS_snapshot(device, mount_directory, options))) {
            return false;
        }
        made.mounted = true;
    }
    // The after-script runs whether or not the snapshot was mounted. A failure here leaves
    // made.created true, so the snapshot is still removed later.
    if (!run_snapshot_script(script_after_snapshot, "after", "after snapshot creation")) {
        return false;
    }
    // The caller's mount point is replaced only after the whole sequence succeeded.
    mount_point = source.mount_point;
    kxfd_defect = false;
    return true;
}

// The mount point and block device that hold `path` (or the ones the
// caller names with a non-empty `device`), the device's facts and the size
// of its snapshot.
bool KxModuleUniversal::find_os_snapshot_source(const char* signature, const std::string& path,
                                                const std::string& device, const std::string& mount_point,
                                                OsSnapshotSource& source) const
{
    // A non-empty `device` means the caller supplies both device and mount point, and no lookup is
    // done. Otherwise the mount point comes from stat and the device from /proc/mounts, resolved
    // through realpath.
    source.mount_point = device.empty() ? get_mountpoint(path) : mount_point;
    source.device = device.empty() ? get_block_device(source.mount_point, true) : device;
    const std::string& d = source.device;
    KxLogStream(KxLogLvl::Info) << "Resource mountpoint: " << korvax::escaped_for_log(source.mount_point) << std::endl;
    KxLogStream(KxLogLvl::Info) << "Resource is located at the block device: " << korvax::escaped_for_log(d)
                                << std::endl;
    block_device_info& facts = source.facts;
    if (!get_block_device_info(d, facts)) {
        KxLogStream(KxLogLvl::Error) << "Can't get block device info: " << korvax::escaped_for_log(d) << std::endl;
        return false;
    }
    source.size = calculate_OS_snapshot_size(facts.size);
    KxLogStream(KxLogLvl::Info) << "Block device " << korvax::escaped_for_log(d)
                                << ", name: " << korvax::escaped_for_log(facts.name) << ", size: " << facts.size
                                << " bytes" << std::endl;
    KxLogStream(KxLogLvl::Info) << "Expected OS snapshot size: " << source.size << " bytes" << std::endl;
    KxLogStream(KxLogLvl::Info) << "Try to use snapshot to make a backup: " << korvax::escaped_for_log(snapshot_type)
                                << std::endl;
    if (source.size == 0) {
        KxLogStream(KxLogLvl::Error) << signature << ": unable to create a snapshot with a size of zero" << std::endl;
        return false;
    }
    return true;
}

// The snapshot class for the device checks it; then the snapshot is made
// between the scripts before it and, when it fails, the error script.
// `device` receives the snapshot's device.
bool KxModuleUniversal::take_os_snapshot(const OsSnapshotSource& source, std::unique_ptr<Snapshot>& holder,
                                         std::string& device)
{
    // The snapshot class is chosen by the device type that lsblk reported together with the
    // configured snapshot type. A null result or a failed check leaves `holder` empty.
    holder = SnapshotFactory().createSnapshot(source.facts.type, snapshot_type);
    if (!holder || !holder->check(source.device)) {
        holder.reset();
        return false;
    }
    // A failed before-script leaves the unused holder in place but returns false before creation,
    // so made.created stays false.
    if (!run_snapshot_script(script_before_snapshot, "before", "before snapshot creation")) {
        return false;
    }
    // On success, `device` becomes the snapshot's own device, which make_os_snapshot then mounts.
    if (!holder->create(source.device, source.facts.name, source.mount_point, options_.task_id, source.size, device)) {
        holder.reset();
        // The error script's own result does not change the outcome.
        run_snapshot_script(script_error_snapshot, "error", "after snapshot creation failed");
        return false;
    }
    return true;
}

// Runs an administrator's script of the snapshot, when one is set: true
// when none is, or when it succeeded.
bool KxModuleUniversal::run_snapshot_script(const std::string& script, const std::string& argument, const char* when)
{
    // An empty script means none is configured, which counts as success.
    if (script.empty()) {
        return true;
    }
    KxLogStream(KxLogLvl::Info) << "Run script '" << korvax::escaped_for_log(script) << "' " << when << std::endl;
    return run_script(script, argument);
}

bool KxModuleUniversal::os_snapshot_mount_directory(const char* signature, std::string& directory) const
{
    // An empty task ID would make the operation directory itself the mount
    // directory, which the unmounting then removes.
    if (options_.tmp_operation_directory.empty() || !kx_framework::is_plain_name(options_.task_id)) {
        KxLogStream(KxLogLvl::Error) << signature << ": the temporary operation directory "
                                     << korvax::escaped_for_log(korvax::as_quoted(options_.tmp_operation_directory))
                                     << " and the task ID "
                                     << korvax::escaped_for_log(korvax::as_quoted(options_.task_id))
                                     << " name no mount directory of the task" << std::endl;
        return false;
    }
    // Mounting and unmounting both derive the directory this way, so they agree: "/tmp/op" and
    // task "42" give "/tmp/op/42".
    directory = options_.tmp_operation_directory + "/" + options_.task_id;
    return true;
}

bool KxModuleUniversal::mount_snapshot_device(const char* signature, const std::string& device,
                                              const std::string& directory, const std::string& options,
                                              bool one_message) const
{
    std::vector<std::string> argv = {paths::tool(paths::Tool::Mount)};
    std::istringstream words(options);
    // The options are split on whitespace into separate arguments: "-o ro,norecovery,nouuid"
    // becomes "-o" and "ro,norecovery,nouuid".
    for (std::string word; words >> word;) {
        argv.push_back(word);
    }
    // The "--" keeps a device or directory that begins with "-" from being taken as a mount flag.
    argv.insert(argv.end(), {"--", device, directory});
    std::string output;
    if (kx_utils_common::run_program(argv, output) != 0) {
        const std::string command = kx_utils_common::command_text(argv);
        if (one_message) {
            KxLogStream(KxLogLvl::Error) << signature << ": command: " << korvax::escaped_for_log(command)
                                         << "; result: " << korvax::escaped_for_log(output) << std::endl;
        } else {
            KxLogStream(KxLogLvl::Error) << signature << ": command: " << korvax::escaped_for_log(command) << std::endl;
            KxLogStream(KxLogLvl::Error) << korvax::escaped_for_log(output) << std::endl;
        }
        return false;
    }
    KxLogStream(KxLogLvl::Info) << "Mount: " << korvax::escaped_for_log(directory)
                                << ", block device: " << korvax::escaped_for_log(device) << std::endl;
    return true;
}

bool KxModuleUniversal::mount_OS_snapshot(const std::string& device, std::string& mount_directory,
                                          const std::string& options) const
{
    if (!os_snapshot_mount_directory(kMountSignature, mount_directory)) {
        return false;
    }
    return kx_framework::guarded(kMountSignature, kFilesystemPlain, false, [&]() {
        // create_directory gives false when the directory already existed. Such a directory is not
        // removed after a failed mount; only one made here is.
        const bool made_here = fs::create_directory(mount_directory);
        if (mount_snapshot_device(kMountSignature, device, mount_directory, options, false)) {
            return true;
        }
        if (made_here) {
            fs::remove(mount_directory);
        }
        return false;
    });
}

bool KxModuleUniversal::mount_OS_snapshot_multiple(const std::string& device, std::string& mount_directory,
                                                   const std::string& options) const
{
    // A directory given by the caller is used as it is; only an empty one is derived from the
    // operation directory and task ID.
    if (mount_directory.empty() && !os_snapshot_mount_directory(kMountMultipleSignature, mount_directory)) {
        return false;
    }
    return kx_framework::guarded(kMountMultipleSignature, kFilesystemPlain, false, [&]() {
        // create_directories gives false when the directory already exists, so an existing
        // directory is never mounted over; that counts as a failure.
        if (!fs::create_directories(mount_directory)) {
            KxLogStream(KxLogLvl::Error) << kMountMultipleSignature
                                         << ": Create directory failed: " << korvax::escaped_for_log(mount_directory)
                                         << std::endl;
            return false;
        }
        if (mount_snapshot_device(kMountMultipleSignature, device, mount_directory, options, true)) {
            return true;
        }
        // Only the last component of the path is removed; parents made by create_directories stay.
        fs::remove(mount_directory);
        return false;
    });
}

bool KxModuleUniversal::umount_snapshot_directory(const char* signature, const std::string& directory) const
{
    return kx_framework::guarded(signature, kFilesystemPlain, false, [&]() {
        // A missing directory has nothing mounted on it, so it counts as unmounted.
        if (!fs::exists(directory)) {
            return true;
        }
        // The kernel lists a mount under the directory's canonical path: an
        // operation directory given as "/tmp/op/" or through a link is
        // found all the same.
        const std::string device = get_block_device(fs::canonical(directory).string(), true);
        // An empty device means nothing is mounted at that directory, or the lookup failed. Either
        // way the call succeeds and the directory is left in place.
        if (device.empty()) {
            return true;
        }
        // The device is unmounted lazily and forcibly, so a file system that is still busy does
        // not block the cleanup.
        const std::vector<std::string> argv = {paths::tool(paths::Tool::Umount), "-lf", "--", device};
        std::string output;
        if (kx_utils_common::run_program(argv, output) != 0) {
            KxLogStream(KxLogLvl::Error) << signature << ": command: "
                                         << korvax::escaped_for_log(kx_utils_common::command_text(argv))
                                         << "; result: " << korvax::escaped_for_log(output) << std::endl;
            return false;
        }
        // Only the empty directory goes: anything still inside it belongs to
        // a file system that is still mounted there, or to someone else.
        fs::remove(directory);
        KxLogStream(KxLogLvl::Info) << "Unmount successful: " << korvax::escaped_for_log(directory)
                                    << ", block device: " << korvax::escaped_for_log(device)
                                    << "; remove obsoleted: " << korvax::escaped_for_log(directory) << std::endl;
        return true;
    });
}

bool KxModuleUniversal::umount_OS_snapshot() const
{
    std::string directory;
    // The directory is recomputed from the options, exactly as mount_OS_snapshot derived it. With
    // an unusable task ID, nothing is unmounted and the result is false.
    return os_snapshot_mount_directory(kUmountSignature, directory) &&
           umount_snapshot_directory(kUmountSignature, directory);
}

bool KxModuleUniversal::umount_OS_snapshot_multiple(const std::string& mount_directory) const
{
    return umount_snapshot_directory(kUmountMultipleSignature, mount_directory);
}

bool KxModuleUniversal::remove_OS_snapshot()
{
    if (!use_snapshot) {
        return true;
    }
    // The result of unmounting is not checked; the snapshot is removed even when its directory
    // could not be unmounted.
    umount_OS_snapshot();
    if (!os_snapshot) {
        return true;
    }
    // The snapshot was made of this device, which need not be the one that
    // holds the resource.
    const std::string device = !os_snapshot_device_.empty() ? os_snapshot_device_
                                                            : get_block_device(get_mountpoint(options_.resource), true);
    return os_snapshot->remove(device);
}

bool KxModuleUniversal::remove_all_OS_snapshots()
{
    if (os_snapshot) {
        // The single snapshot's result does not count toward the returned value.
        remove_OS_snapshot();
    }
    if (!use_snapshot) {
        return true;
    }
    bool ok = true;
    // Every entry is tried even after a failure, and any failure makes the result false. An entry
    // kept with an empty directory unmounts as a success, because the empty path does not exist.
    for (OsSnapshot& entry : os_snapshots) {
        if (!umount_OS_snapshot_multiple(entry.mount_dir)) {
            ok = false;
        }
        if (!entry.snapshot->remove(entry.device)) {
            ok = false;
        }
    }
    return ok;
}
