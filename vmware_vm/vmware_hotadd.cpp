// Disks attached to this machine by the hot-add transport.
//
// Opening a disk with the "hotadd" transport makes a new SCSI block device
// appear; the device is found by comparing the device names before and after
// the open. Every module process of the host attaches and detaches under one
// lock file, so the one new device seen during an attach is this process's.
#include "vmware_disk.h"

#include "kx_log_stream.h"
#include "kx_modules_common.h"
#include "kx_paths.h"
#include "kx_process.h"
#include "kx_quoting.h"
#include "kx_unique_fd.h"
#include "vddk_call.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using std::string;

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kOpenSignature =
    "bool VmWareDiskLib::open_remote_disk_as_hotadd(const string&, const uint32&, const string&, std::string&)";
const char* const kCloseSignature = "void VmWareDiskLib::close_opened_remote_disks()";

const char* const kHotadd = "hotadd";
const char* const kPlatform = "VMware";

// Passes of the device search and checks of a detach: the counters start at
// these values and are decremented before each pass.
constexpr int kAttachCounter = 600;
constexpr int kDetachCounter = 300;

// How long a close that the termination makes waits for an attach under
// way, which stops at its next pass once the termination has begun.
constexpr std::chrono::seconds kAttachEndLimit{5};
// How often a wait for the host's hot-add lock tries again.
constexpr std::chrono::milliseconds kLockRetry{10};

} // namespace

// One use of the host's hot-add lock: a write lock on the whole lock file,
// owned by the file description that this use opened (an open file
// description lock), so that two uses never share it, not even in one
// process, and each ends with its own descriptor. It conflicts with the
// record locks that other module processes take on the file.
class VmWareDiskLib::HotaddLock {
public:
    HotaddLock() = default;
    HotaddLock(const HotaddLock&) = delete;
    HotaddLock& operator=(const HotaddLock&) = delete;

    // Waits up to `wait` for the lock, and no longer once `stop` is set.
    // False with the reason when it was not had.
    bool acquire(std::chrono::milliseconds wait, const std::atomic<bool>& stop)
    {
        attempted_ = true;
        reason_.clear();
        if (!fd_.valid() && !open_file()) {
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (!try_lock()) {
            if (!reason_.empty()) {
                return false;
            }
            if (stop.load()) {
                reason_ = "the module is being terminated";
                return false;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                reason_ = "another process holds it";
                return false;
            }
            std::this_thread::sleep_for(kLockRetry);
        }
        held_ = true;
        return true;
    }
    // Lets the lock go: closing the only descriptor of its description.
    void release()
    {
        fd_.reset();
        held_ = false;
    }
    bool held() const { return held_; }
    // Whether this use has waited already.
    bool attempted() const { return attempted_; }
    const string& reason() const { return reason_; }

private:
    bool open_file()
    {
        const string path = korvax::paths::vmware_hotadd_lock_file();
        kx_utils_common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        struct stat st {};
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
            reason_ = std::strerror(errno);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            reason_ = "not a regular file";
            return false;
        }
        fd_ = std::move(fd);
        return true;
    }
    // True when locked; false with an empty reason when another holder has
    // the lock, with the reason for any other failure.
    bool try_lock()
    {
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (::fcntl(fd_.get(), F_OFD_SETLK, &whole) == 0) {
            return true;
        }
        if (errno != EACCES && errno != EAGAIN && errno != EINTR) {
            reason_ = std::strerror(errno);
        }
        return false;
    }

    kx_utils_common::UniqueFd fd_;
    bool held_ = false;
    bool attempted_ = false;
    string reason_;
};

namespace {

// A whole SCSI disk other than the first: sdb to sdz, then sdaa, sdab...
bool is_candidate_device(const string& name)
{
    if (name.size() < 3 || name.compare(0, 2, "sd") != 0 || name.size() > 5) {
        return false;
    }
    const string letters = name.substr(2);
    if (!std::all_of(letters.begin(), letters.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
        return false;
    }
    return letters.size() > 1 || letters[0] != 'a';
}

// The paths of the candidate devices in the device directory.
std::set<string> candidate_devices()
{
    std::set<string> out;
    const string dir = korvax::paths::system_path(korvax::paths::SystemPath::DeviceDir);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return out;
    }
    while (const dirent* entry = ::readdir(d)) {
        if (is_candidate_device(entry->d_name)) {
            out.insert(dir + "/" + entry->d_name);
        }
    }
    ::closedir(d);
    return out;
}

// Takes the mutex of `guard` within `limit`. Polled: a timed lock would
// escape the thread sanitizer of this tool chain.
bool lock_within(std::unique_lock<std::mutex>& guard, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!guard.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kLockRetry);
    }
    return true;
}

bool offers_hotadd(const string& modes)
{
    std::istringstream in(modes);
    for (string mode; std::getline(in, mode, ':');) {
        if (mode == kHotadd) {
            return true;
        }
    }
    return false;
}

// Why hot-add cannot work here: not a VMware virtual machine (a platform
// that cannot be read does not count against it), or the library does not
// offer the transport. Empty when it can.
string hotadd_unavailable()
{
    string platform;
    if (kx_utils_common::get_hw_platform(platform) && platform.find(kPlatform) == string::npos) {
        return string("For hotadd disks current platform must be:") + kPlatform + " but it is:" + platform;
    }
    const char* offered = VDDK_CALL(VixDiskLib_ListTransportModes);
    const string modes = offered != nullptr ? offered : "";
    if (!offers_hotadd(modes)) {
        return string("unable to find VMware transport:'") + kHotadd + "' among available VMware transports '" + modes +
               "'. Please make sure that " + korvax::paths::vmware_lib_dir() +
               "/lib64/libdiskLibPlugin.so file exists and valid";
    }
    return {};
}

// What is wrong with the devices that appeared during an attach: none, more
// than one, or one that is no block device. Empty for one block device.
string new_device_problem(const std::vector<string>& found)
{
    if (found.empty()) {
        return "unable to find the just attached hotadd disk, timeout";
    }
    if (found.size() > 1) {
        string names;
        for (const auto& name : found) {
            names += (names.empty() ? "" : ", ") + name;
        }
        return "Too many new disks found:" + names;
    }
    const string& node = found.front();
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0) {
        return "Unable to stat device:" + node + ", error:" + std::strerror(errno);
    }
    if (!S_ISBLK(st.st_mode)) {
        return "Just founded device:" + node + " is not a block device";
    }
    return {};
}

} // namespace

bool VmWareDiskLib::open_remote_disk_as_hotadd(const string& path, const uint32& flags, const string& disk_id,
                                               string& device)
{
    Attach outcome = Attach::Stopped;
    {
        // Counted as a transfer is, from its very start: once the termination
        // has begun no attach starts, and the termination ends the session
        // only after an attach under way let go of it.
        const RunningTransfer running;
        if (running.admitted()) {
            outcome = attach(path, flags, disk_id, device);
        }
    }
    if (outcome != Attach::Stopped) {
        return outcome == Attach::Done;
    }
    // Not the operation's failure: under the module's termination the
    // operation's thread holds here while the termination ends the process.
    KxModuleSignalHandler::hold_if_terminating();
    KxLogStream(KxLogLvl::Info) << kOpenSignature << ": the attach is stopped by the termination of the module"
                                << std::endl;
    return false;
}

VmWareDiskLib::Attach VmWareDiskLib::attach(const string& path, uint32 flags, const string& disk_id, string& device)
{
    // The disks of this object change only under its lock: a close that the
    // termination makes waits for this attach. An attach that the
    // termination stops lets the host's lock and this one go, and leaves
    // its disks to that close.
    std::unique_lock<std::mutex> guard(hotadd_mutex);
    HotaddLock lock;
    // Every failure leaves no hot-added disk of this object attached.
    const auto fail = [this, &lock](const string& message) {
        KxLogStream(KxLogLvl::Error) << kOpenSignature << ": " << message << std::endl;
        detach_disks_locked(lock);
        return Attach::Failed;
    };
    if (const string why = hotadd_unavailable(); !why.empty()) {
        return fail(why);
    }
    // Without the lock another process's new device could be taken for ours.
    if (!lock.acquire(_waits.hotadd_lock, _terminating)) {
        if (_terminating.load()) {
            return Attach::Stopped;
        }
        return fail("unable to lock the hotadd lock file: '" + korvax::paths::vmware_hotadd_lock_file() +
                    "', error: " + lock.reason());
    }
    // A free lock is taken without a look at the termination.
    if (_terminating.load()) {
        return Attach::Stopped;
    }
    const std::set<string> before = candidate_devices();
    // The disk's path comes from vCenter Server: it may hold control
    // characters.
    const string path_shown = korvax::escaped_for_log(path);
    KxLogStream(KxLogLvl::Info) << "Start opening remote disk : '" << path_shown << "' using hotadd" << std::endl;
    auto disk = std::make_unique<VmWareDisk>(connection(), path, flags, disk_id);
    if (!disk->is_valid()) {
        // A termination that gave up waiting for this attach may have ended
        // the session meanwhile.
        if (_terminating.load()) {
            return Attach::Stopped;
        }
        return fail("unable to open remote disk: '" + path_shown);
    }
    const string mode = disk->getTransportMode();
    if (mode != kHotadd) {
        return fail("unable to open remote disk: '" + path_shown +
                    "' in 'hotadd' mode, the current mode is:" + korvax::escaped_for_log(mode));
    }
    VmWareDisk& opened = **opened_disks.insert(std::move(disk)).first;

    const std::optional<std::vector<string>> found = new_devices(before);
    if (!found) {
        return Attach::Stopped;
    }
    if (const string problem = new_device_problem(*found); !problem.empty()) {
        return fail(problem);
    }
    device = found->front();
    opened.set_hotadd_dev_disk_name(device);
    KxLogStream(KxLogLvl::Info) << "Remote disk : '" << path_shown << "' successfully opened using hotadd as " << device
                                << std::endl;
    return Attach::Done;
}

std::optional<std::vector<string>> VmWareDiskLib::new_devices(const std::set<string>& before)
{
    std::vector<string> found;
    for (int counter = kAttachCounter; --counter > 0;) {
        if (_terminating.load()) {
            return std::nullopt;
        }
        const std::set<string> now = candidate_devices();
        std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(found));
        if (!found.empty()) {
            break;
        }
        KxLogStream(KxLogLvl::Info) << "Waiting for attaching disk...:" << std::endl;
        std::this_thread::sleep_for(_waits.pause);
    }
    return found;
}

void VmWareDiskLib::close_opened_remote_disks()
{
    std::unique_lock<std::mutex> guard(hotadd_mutex, std::defer_lock);
    if (!_terminating.load()) {
        guard.lock();
    } else if (!lock_within(guard, kAttachEndLimit)) {
        // A call of the disk library that does not return holds the attach;
        // the end of the session has closed its disks.
        KxLogStream(KxLogLvl::Warning) << kCloseSignature
                                       << ": the attach under way did not end in time, its disks are left to the "
                                          "end of the process"
                                       << std::endl;
        return;
    }
    HotaddLock lock;
    detach_disks_locked(lock);
}

void VmWareDiskLib::detach_disks_locked(HotaddLock& lock)
{
    // Nothing attached: nothing that the host's lock would guard.
    if (opened_disks.empty()) {
        return;
    }
    if (!lock.held()) {
        // One operation waits for the lock once: after a wait that ended
        // without it, and once the termination has begun, one more try only.
        const auto wait = lock.attempted() || _terminating.load() ? std::chrono::milliseconds(0) : _waits.hotadd_lock;
        // Detaching must happen in any case; without the lock it merely may
        // disturb another process's search for its new device.
        if (!lock.acquire(wait, _terminating)) {
            KxLogStream(KxLogLvl::Warning) << kCloseSignature << ": unable to lock the hotadd lock file: '"
                                           << korvax::paths::vmware_hotadd_lock_file() << "', error: " << lock.reason()
                                           << ", closing the disks without it" << std::endl;
        }
    }
    DetachDeadline deadline;
    while (!opened_disks.empty()) {
        const auto first = opened_disks.begin();
        const string node = (*first)->get_hotadd_dev_disk_name();
        opened_disks.erase(first);
        KxLogStream(KxLogLvl::Info) << "Closing previously opened disk:" << node << std::endl;
        if (!node.empty()) {
            wait_for_detach(node, deadline);
        }
    }
}

void VmWareDiskLib::wait_for_detach(const string& node, DetachDeadline& deadline)
{
    for (int counter = kDetachCounter; --counter > 0;) {
        struct stat st {};
        if (::stat(node.c_str(), &st) != 0) {
            return;
        }
        // The termination ends within seconds: it waits for the devices of
        // all its disks together for a while only.
        std::chrono::milliseconds pause = _waits.pause;
        if (_terminating.load()) {
            const auto now = std::chrono::steady_clock::now();
            if (!deadline) {
                deadline = now + _waits.detach_on_termination;
            }
            if (now >= *deadline) {
                KxLogStream(KxLogLvl::Warning)
                    << kCloseSignature << ": the termination does not wait longer for the device " << node
                    << " to go; the disk may still be attached to this machine" << std::endl;
                return;
            }
            pause = std::min(pause, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now) +
                                        std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(pause);
        KxLogStream(KxLogLvl::Info) << "Waiting for closing:" << node << std::endl;
    }
}
