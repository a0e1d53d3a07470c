// The snapshot classes: LVM snapshot volumes and dattobd snapshots, and the
// factory that picks one.
#include "os_snapshot.h"

#include "kx_log_levels.h"
#include "kx_log_stream.h"
#include "kx_module_internal.h"
#include "kx_paths.h"
#include "kx_quoting.h"
#include "kx_run.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace json = boost::json;
namespace paths = korvax::paths;

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kLvmCreateSignature =
    "virtual bool SnapshotLVM::create(const string&, const string&, const string&, const string&, uintmax_t, "
    "std::string&)";
const char* const kDattoCreateSignature =
    "virtual bool SnapshotDattobd::create(const string&, const string&, const string&, const string&, uintmax_t, "
    "std::string&)";
const char* const kDattoRemoveSignature = "virtual bool SnapshotDattobd::remove(const string&)";
const char* const kExistsSignature =
    "bool SnapshotDattobd::is_dattobd_snapshot_exists(const string&, bool&, std::string&) const";
const char* const kFreeMinorSignature = "bool SnapshotDattobd::get_dattobd_free_minor(std::string&)";

// Joined with a minor to name a snapshot device, so minor "4" gives /dev/datto4; create() returns
// that name, and check() and remove() print it.
const char* const kDattoDevicePrefix = "/dev/datto";

// The name of a logical volume as device-mapper writes it: every "-"
// doubled, so that the single "-" between volume group and volume stays
// the only one.
std::string mapper_escaped(const std::string& name)
{
    // Every '-' is copied twice and every other character once, so "db-01" becomes "db--01", and
    // an empty name gives an empty result.
    std::string escaped;
    for (char c : name) {
        escaped += c;
        if (c == '-') {
            escaped += '-';
        }
    }
    return escaped;
}

// The task ends up inside an LVM volume name and a dattobd file path, so both create() methods
// refuse it unless is_plain_name accepts it. A refusal is logged under the caller's signature
// text, with the task quoted and escaped.
bool task_is_usable(const std::string& task, const char* signature)
{
    if (kx_framework::is_plain_name(task)) {
        return true;
    }
    KxLogStream(KxLogLvl::Error) << signature << ": the task ID " << korvax::escaped_for_log(korvax::as_quoted(task))
                                 << " is not a plain name" << std::endl;
    return false;
}

// One entry of the dattobd status file.
struct DattoDevice {
    std::string block_device;
    std::string minor;
    bool has_minor = false;
};

// Reads the dattobd status file. `listed` tells whether it has a "devices"
// member. False (after an error naming `signature`) when the file cannot be
// read or does not have the expected shape.
bool read_datto_devices(const char* signature, std::vector<DattoDevice>& devices, bool& listed)
{
    // Both outputs are reset first, so a failed read never leaves entries from an earlier call.
    devices.clear();
    listed = false;
    const std::string path = paths::system_path(paths::SystemPath::DattoInfo);
    std::ifstream in(path, std::ios::binary);
    // The whole file is read before the stream is checked. When it could not be opened the text is
    // just empty, and the check below still reports the failure.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad()) {
        KxLogStream(KxLogLvl::Error) << signature << ": can't read " << korvax::escaped_for_log(path) << std::endl;
        return false;
    }
    json::object root;
    // parse_json_object logs its own error under the signature, so this path returns without a
    // further message.
    if (!kx_framework::parse_json_object(text, signature, ": json parsing failed: ", root)) {
        return false;
    }
    // An empty object ({}) is treated as malformed, not as a list with no devices.
    if (root.empty()) {
        KxLogStream(KxLogLvl::Error) << signature << ": json object value is empty" << std::endl;
        return false;
    }
    // A non-empty object without a "devices" member is a success with no devices and listed left
    // false; each caller decides whether that is enough.
    const json::value* list = root.if_contains("devices");
    if (list == nullptr) {
        return true;
    }
    listed = true;
    if (!list->is_array()) {
        KxLogStream(KxLogLvl::Error) << signature << ": json value is not an array" << std::endl;
        return false;
    }
    // Each element must be a non-empty object. One bad element makes the whole read fail, even
    // after earlier elements were accepted.
    for (const json::value& element : list->as_array()) {
        if (!element.is_object()) {
            KxLogStream(KxLogLvl::Error) << signature << ": json value is not an object" << std::endl;
            return false;
        }
        if (element.as_object().empty()) {
            KxLogStream(KxLogLvl::Error) << signature << ": json object value is empty" << std::endl;
            return false;
        }
        DattoDevice device;
        // Members other than block_device and minor are ignored. A missing block_device stays
        // empty, and has_minor records whether minor appeared at all, so an absent minor can be
        // told apart from an empty one.
        for (const auto& member : element.as_object()) {
            if (member.key() == "block_device") {
                device.block_device = kx_framework::unquoted(member.value());
            } else if (member.key() == "minor") {
                device.minor = kx_framework::unquoted(member.value());
                device.has_minor = true;
            }
        }
        devices.push_back(std::move(device));
    }
    return true;
}

// A minor number: decimal digits only, within int.
bool parse_minor(const std::string& text, int& value)
{
    // Nine digits at most keeps the value below 1000000000, which fits a 32-bit int, so stoi
    // cannot overflow or throw here. Empty text, a sign or a space is refused.
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    value = std::stoi(text);
    return true;
}

} // namespace

// Returns true on exit status 0. On any other status it logs the prefix followed by the command
// text, then the captured output on its own line, both escaped.
bool kx_framework::run_tool(const std::vector<std::string>& argv, const std::string& prefix, std::string& output)
{
    if (kx_utils_common::run_program(argv, output) == 0) {
        return true;
    }
    KxLogStream(KxLogLvl::Error) << prefix << korvax::escaped_for_log(kx_utils_common::command_text(argv)) << std::endl;
    KxLogStream(KxLogLvl::Error) << korvax::escaped_for_log(output) << std::endl;
    return false;
}

// ---- Factory ----

std::unique_ptr<Snapshot> SnapshotFactory::createSnapshot(const std::string& device_type,
                                                          const std::string& snapshot_type)
{
    // An LVM snapshot needs a device that lsblk reports as "lvm". A mismatch logs two warnings and
    // yields nullptr.
    if (snapshot_type == "lvm") {
        if (device_type == "lvm") {
            return std::make_unique<SnapshotLVM>();
        }
        KxLogStream(KxLogLvl::Warning) << "Unable to use LVM snapshot for non-LVM volume: "
                                       << korvax::escaped_for_log(device_type) << ", skip" << std::endl;
        KxLogStream(KxLogLvl::Warning) << "SnapshotFactory:: it is impossible to determine the snapshot type. "
                                       << "Block device type: " << korvax::escaped_for_log(device_type)
                                       << ", snapshot type: " << korvax::escaped_for_log(snapshot_type) << std::endl;
        return nullptr;
    }
    // No device type is checked for dattobd; any device type is accepted.
    if (snapshot_type == "dattobd") {
        return std::make_unique<SnapshotDattobd>();
    }
    // Any other snapshot type, the empty string included, is an error and yields nullptr.
    KxLogStream(KxLogLvl::Error) << "SnapshotFactory:: wrong value of OS snapshot type: "
                                 << korvax::escaped_for_log(snapshot_type) << std::endl;
    return nullptr;
}

// ---- LVM ----

bool SnapshotLVM::check(const std::string& /*device*/)
{
    // Nothing is tested ahead of time; a snapshot that cannot be made shows up as a failure of
    // create().
    return true;
}

bool SnapshotLVM::create(const std::string& device, const std::string& name, const std::string& /*mount_point*/,
                         const std::string& task, std::uintmax_t size, std::string& snapshot_device)
{
    if (!task_is_usable(task, kLvmCreateSignature)) {
        return false;
    }
    // For name "vg0-root" and task "job-7", snapshot_path becomes the origin path followed by
    // "--kx--snap--job--7", the task's dashes doubled. It is stored before lvcreate runs, so
    // remove() targets it from here on.
    const std::string origin = paths::system_path(paths::SystemPath::DeviceMapper) + "/" + name;
    snapshot_path = origin + "--kx--snap--" + mapper_escaped(task);
    // The size goes to lvcreate in bytes with a "B" suffix: 1073741824 gives "--size=1073741824B".
    const std::vector<std::string> argv = {paths::tool(paths::Tool::Lvcreate),
                                           "--size=" + std::to_string(size) + "B",
                                           "--snapshot",
                                           "--name",
                                           snapshot_path,
                                           origin};
    std::string output;
    if (kx_utils_common::run_program(argv, output) != 0) {
        KxLogStream(KxLogLvl::Error) << kLvmCreateSignature << ": Unable create LVM snapshot for "
                                     << korvax::escaped_for_log(origin) << std::endl;
        KxLogStream(KxLogLvl::Error) << "Command: " << korvax::escaped_for_log(kx_utils_common::command_text(argv))
                                     << std::endl;
        KxLogStream(KxLogLvl::Error) << korvax::escaped_for_log(output) << std::endl;
        KxLogStream(KxLogLvl::Warning) << "LVM snapshot wasn't created" << std::endl;
        return false;
    }
    KxLogStream(KxLogLvl::Info) << "The snapshot was created: " << korvax::escaped_for_log(snapshot_path) << std::endl;
    snapshot_device = snapshot_path;
    // The snapshot is of use only when its device can be read.
    std::ifstream probe(snapshot_path, std::ios::binary);
    if (!probe.is_open()) {
        // errno is saved at once, so the logging calls cannot change it before strerror reads it.
        const int error = errno;
        KxLogStream(KxLogLvl::Error) << kLvmCreateSignature
                                     << ": Unable to read LVM snapshot: " << korvax::escaped_for_log(snapshot_path)
                                     << ". Error: " << korvax::escaped_for_log(std::strerror(error)) << std::endl;
        // remove() ignores its argument and deletes snapshot_path as set above. Its result is not
        // checked, and create() returns false either way.
        remove(device);
        KxLogStream(KxLogLvl::Warning) << "LVM snapshot has been deleted" << std::endl;
        return false;
    }
    return true;
}

bool SnapshotLVM::remove(const std::string& /*device*/)
{
    // snapshot_path is empty until create() sets it, so remove() called first only logs and
    // returns false.
    if (snapshot_path.empty()) {
        KxLogStream(KxLogLvl::Error) << "SnapshotLVM: LVM snapshot path is empty, unable to remove LVM snapshot"
                                     << std::endl;
        return false;
    }
    std::string output;
    // The -y option stops lvremove from asking for confirmation. Any failure is logged by run_tool
    // with the command and its output.
    if (!kx_framework::run_tool({paths::tool(paths::Tool::Lvremove), "-y", snapshot_path},
                                "SnapshotLVM: command: ", output)) {
        return false;
    }
    KxLogStream(KxLogLvl::Info) << "LVM snapshot was removed: " << korvax::escaped_for_log(snapshot_path) << std::endl;
    return true;
}

// ---- dattobd ----

bool SnapshotDattobd::is_dattobd_ready() const
{
    // The kernel's list of loaded modules: the name is the first word.
    std::ifstream in(paths::system_path(paths::SystemPath::ProcModules));
    // The trailing space in "dattobd " keeps a module whose name only begins with dattobd from
    // matching. A line shorter than eight characters cannot match, and a missing or unreadable
    // file gives false.
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 8, "dattobd ") == 0) {
            return true;
        }
    }
    return false;
}

bool SnapshotDattobd::is_dattobd_snapshot_exists(const std::string& device, bool& exists,
                                                 std::string& found_minor) const
{
    // exists is cleared first, but found_minor is written only on a match. The first entry whose
    // block_device equals device exactly is taken.
    exists = false;
    std::vector<DattoDevice> devices;
    bool listed = false;
    // A status file without a "devices" member is not an error here; the device simply has no
    // snapshot.
    if (!read_datto_devices(kExistsSignature, devices, listed)) {
        return false;
    }
    for (const DattoDevice& entry : devices) {
        if (entry.block_device == device) {
            found_minor = entry.minor;
            exists = true;
            return true;
        }
    }
    return true;
}

bool SnapshotDattobd::get_dattobd_free_minor(std::string& free_minor)
{
    std::vector<DattoDevice> devices;
    bool listed = false;
    // Unlike the existence check, a missing "devices" member fails here, because no minors can be
    // counted without it.
    if (!read_datto_devices(kFreeMinorSignature, devices, listed) || !listed) {
        return false;
    }
    // Starting at -1 gives "0" when no entry has a minor, and minors 0 and 3 give "4". Gaps below
    // the largest minor are never reused.
    int largest = -1;
    for (const DattoDevice& entry : devices) {
        // An entry with no minor is skipped. One whose minor is not plain digits fails the whole
        // lookup.
        if (!entry.has_minor) {
            continue;
        }
        int value = 0;
        if (!parse_minor(entry.minor, value)) {
            KxLogStream(KxLogLvl::Error) << kFreeMinorSignature << ": can't convert "
                                         << korvax::escaped_for_log(entry.minor) << " to a minor number" << std::endl;
            return false;
        }
        largest = std::max(largest, value);
    }
    free_minor = std::to_string(largest + 1);
    return true;
}

// check() must run before create(), because it fills the member minor that create() passes to
// dbdctl.
bool SnapshotDattobd::check(const std::string& device)
{
    if (!is_dattobd_ready()) {
        KxLogStream(KxLogLvl::Warning) << "Dattobd is not ready or not installed" << std::endl;
        return false;
    }
    bool exists = false;
    // When a snapshot exists, the member minor receives that snapshot's minor for the messages
    // below. Otherwise it is overwritten with the free minor further down.
    if (!is_dattobd_snapshot_exists(device, exists, minor)) {
        KxLogStream(KxLogLvl::Error)
            << "SnapshotDattobd::check: can't check weather dattobd snapshot exists for the device: "
            << korvax::escaped_for_log(device) << std::endl;
        return false;
    }
    if (exists) {
        KxLogStream(KxLogLvl::Warning) << "Can't create dattobd snapshot of the device "
                                       << korvax::escaped_for_log(device)
                                       << ". The snapshot exists: " << kDattoDevicePrefix
                                       << korvax::escaped_for_log(minor) << std::endl;
        KxLogStream(KxLogLvl::Warning) << "You can remove it by hand if you are sure it is obsoleted. "
                                       << "Command to destroy the snapshot: "
                                       << "dbdctl destroy " << korvax::escaped_for_log(minor) << std::endl;
        return false;
    }
    if (!get_dattobd_free_minor(minor)) {
        KxLogStream(KxLogLvl::Error) << "Can't get free minor of dattobd to create snapshot" << std::endl;
        return false;
    }
    KxLogStream(KxLogLvl::Info) << "Free dattobd minor to create a snapshot: " << korvax::escaped_for_log(minor)
                                << std::endl;
    return true;
}

// Relies on the minor chosen by check(). dbdctl setup-snapshot gets the size of the copy-on-write
// file as size divided by 1_MB in integer division, so any remainder is dropped and a size under
// one unit gives 0. It also gets the device, the file path under mount_point and the minor.
bool SnapshotDattobd::create(const std::string& device, const std::string& /*name*/, const std::string& mount_point,
                             const std::string& task, std::uintmax_t size, std::string& snapshot_device)
{
    if (!task_is_usable(task, kDattoCreateSignature)) {
        return false;
    }
    // The copy-on-write file: hidden in the root of the snapshotted file
    // system, named after the task.
    const std::vector<std::string> argv = {paths::tool(paths::Tool::Dbdctl),
                                           "setup-snapshot",
                                           "-f",
                                           std::to_string(size / 1_MB),
                                           device,
                                           mount_point + "/.korvax_dattobd_" + task,
                                           minor};
    std::string output;
    // On failure run_tool has already logged the command and output, and snapshot_device is left
    // untouched.
    if (!kx_framework::run_tool(argv, std::string(kDattoCreateSignature) + ": command: ", output)) {
        return false;
    }
    snapshot_device = kDattoDevicePrefix + minor;
    KxLogStream(KxLogLvl::Info) << "Dattobd snapshot was created: " << korvax::escaped_for_log(snapshot_device)
                                << std::endl;
    return true;
}

// The snapshot is looked up in the status file by device rather than through the member minor, so
// the destroy acts on whatever dattobd lists for that device. An unreadable status file, or no
// listed snapshot, counts as nothing to remove and returns true.
bool SnapshotDattobd::remove(const std::string& device)
{
    bool exists = false;
    std::string found;
    if (!is_dattobd_snapshot_exists(device, exists, found) || !exists) {
        return true;
    }
    std::string output;
    // The minor passed to dbdctl destroy is the one read from the status file, and the log names
    // it the same way.
    if (!kx_framework::run_tool({paths::tool(paths::Tool::Dbdctl), "destroy", found},
                                std::string(kDattoRemoveSignature) + ": command: ", output)) {
        return false;
    }
    KxLogStream(KxLogLvl::Info) << "Dattobd snapshot was destroyed: " << kDattoDevicePrefix
                                << korvax::escaped_for_log(found) << std::endl;
    return true;
}
