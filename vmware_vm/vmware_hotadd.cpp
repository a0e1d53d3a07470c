// Disks attached to this machine by the hot-add transport.
//
// Opening a disk with the "hotadd" transport makes a new SCSI block device
// appear; the device is found by comparing the device names before and after
// the open. Every module process of the host attaches and detaches under one
// lock file, so the one new device seen during an attach is this process's.
#include "vmware_disk.h"

#include "kx_log_stream.h"
#include "kx_paths.h"
#include "kx_process.h"
#include "kx_quoting.h"
#include "kx_unique_fd.h"
#include "vddk_call.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using std::string;
using vddk::vddk_call;

namespace {

const char* const kOpenSignature =
    "bool VmWareDiskLib::open_remote_disk_as_hotadd(const string&, const uint32&, const string&, std::string&)";
const char* const kCloseSignature = "void VmWareDiskLib::close_opened_remote_disks()";
const char* const kHotadd = "hotadd";
const char* const kPlatform = "VMware";

// Passes of the device search and checks of a detach: the counters start at
// these values and are decremented before each pass.
constexpr int kAttachCounter = 600;
constexpr int kDetachCounter = 300;

// The host's hot-add lock: a POSIX record lock on the whole lock file, as
// every module process takes it. Such a lock belongs to the process, and
// closing any descriptor of the file drops it, so the process has one
// holder, counted: a close inside a failing open takes it again at once and
// leaves it held.
class HotaddLock {
public:
    // Takes the lock, or counts one more use of it; waits up to `wait`.
    // False with the reason when it cannot be had.
    static bool acquire(std::chrono::milliseconds wait, string& reason) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (depth_ > 0) {
            ++depth_;
            return true;
        }
        const string path = korvax::paths::vmware_hotadd_lock_file();
        kx_utils_common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        struct stat st {};
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
            reason = std::strerror(errno);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            reason = "not a regular file";
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (!try_lock(fd.get(), reason)) {
            if (!reason.empty()) {
                return false;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                reason = "another process holds it";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        fd_ = std::move(fd);
        depth_ = 1;
        return true;
    }

    static void release() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (depth_ > 0 && --depth_ == 0) {
            fd_.reset(); // closing the only descriptor releases the lock
        }
    }

private:
    // True when locked; false with an empty reason when another process
    // holds the lock, with the reason for any other failure.
    static bool try_lock(int fd, string& reason) {
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (::fcntl(fd, F_SETLK, &whole) == 0) {
            return true;
        }
        if (errno != EACCES && errno != EAGAIN && errno != EINTR) {
            reason = std::strerror(errno);
        }
        return false;
    }

    static std::mutex mutex_; // guards depth_ and fd_
    static int depth_;
    static kx_utils_common::UniqueFd fd_;
};

std::mutex HotaddLock::mutex_;
int HotaddLock::depth_ = 0;
kx_utils_common::UniqueFd HotaddLock::fd_;

// One use of the hot-add lock for a scope.
class HotaddLockUse {
public:
    explicit HotaddLockUse(std::chrono::milliseconds wait) : held_(HotaddLock::acquire(wait, reason_)) {}
    ~HotaddLockUse() {
        if (held_) {
            HotaddLock::release();
        }
    }
    HotaddLockUse(const HotaddLockUse&) = delete;
    HotaddLockUse& operator=(const HotaddLockUse&) = delete;

    bool held() const { return held_; }
    const string& reason() const { return reason_; }

private:
    string reason_;
    bool held_;
};

// A whole SCSI disk other than the first: sdb to sdz, then sdaa, sdab...
bool is_candidate_device(const string& name) {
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
std::set<string> candidate_devices() {
    std::set<string> out;
    const string dir = korvax::paths::device_dir();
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

bool offers_hotadd(const string& modes) {
    std::istringstream in(modes);
    for (string mode; std::getline(in, mode, ':');) {
        if (mode == kHotadd) {
            return true;
        }
    }
    return false;
}

} // namespace

bool VmWareDiskLib::open_remote_disk_as_hotadd(const string& path, const uint32& flags, const string& disk_id,
                                               string& device) {
    // Every failure leaves no hot-added disk of this object attached.
    const auto fail = [this](const string& message) {
        KxLogStream(KxLogLvl::Error) << kOpenSignature << ": " << message << std::endl;
        close_opened_remote_disks();
        return false;
    };
    string platform;
    if (kx_utils_common::get_hw_platform(platform) && platform.find(kPlatform) == string::npos) {
        return fail(string("For hotadd disks current platform must be:") + kPlatform + " but it is:" + platform);
    }
    const char* offered = vddk_call("VixDiskLib_ListTransportModes", [] { return VixDiskLib_ListTransportModes(); });
    const string modes = offered != nullptr ? offered : "";
    if (!offers_hotadd(modes)) {
        return fail(string("unable to find VMware transport:'") + kHotadd + "' among available VMware transports '" +
                    modes + "'. Please make sure that " + korvax::paths::vmware_lib_dir() +
                    "/lib64/libdiskLibPlugin.so file exists and valid");
    }
    // Without the lock another process's new device could be taken for ours.
    const HotaddLockUse lock(_waits.hotadd_lock);
    if (!lock.held()) {
        return fail("unable to lock the hotadd lock file: '" + korvax::paths::vmware_hotadd_lock_file() +
                    "', error: " + lock.reason());
    }
    const std::set<string> before = candidate_devices();
    // The disk's path comes from vCenter Server: it may hold control
    // characters.
    const string path_shown = korvax::escaped_for_log(path);
    KxLogStream(KxLogLvl::Info) << "Start opening remote disk : '" << path_shown << "' using hotadd" << std::endl;
    auto disk = std::make_unique<VmWareDisk>(connection(), path, flags, disk_id);
    if (!disk->is_valid()) {
        return fail("unable to open remote disk: '" + path_shown);
    }
    const string mode = disk->getTransportMode();
    if (mode != kHotadd) {
        return fail("unable to open remote disk: '" + path_shown + "' in 'hotadd' mode, the current mode is:" + mode);
    }
    VmWareDisk& opened = **opened_disks.insert(std::move(disk)).first;

    std::vector<string> found;
    for (int counter = kAttachCounter; --counter > 0;) {
        const std::set<string> now = candidate_devices();
        std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(found));
        if (!found.empty()) {
            break;
        }
        KxLogStream(KxLogLvl::Info) << "Waiting for attaching disk...:" << std::endl;
        std::this_thread::sleep_for(_waits.pause);
    }
    if (found.empty()) {
        return fail("unable to find the just attached hotadd disk, timeout");
    }
    if (found.size() > 1) {
        string names;
        for (const auto& name : found) {
            names += (names.empty() ? "" : ", ") + name;
        }
        return fail("Too many new disks found:" + names);
    }
    const string& node = found.front();
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0) {
        return fail("Unable to stat device:" + node + ", error:" + std::strerror(errno));
    }
    if (!S_ISBLK(st.st_mode)) {
        return fail("Just founded device:" + node + " is not a block device");
    }
    device = node;
    opened.set_hotadd_dev_disk_name(node);
    KxLogStream(KxLogLvl::Info) << "Remote disk : '" << path_shown << "' successfully opened using hotadd as " << node
                                << std::endl;
    return true;
}

void VmWareDiskLib::close_opened_remote_disks() {
    // Detaching must happen in any case; without the lock it merely may
    // disturb another process's search for its new device.
    const HotaddLockUse lock(_waits.hotadd_lock);
    if (!lock.held()) {
        KxLogStream(KxLogLvl::Warning) << kCloseSignature << ": unable to lock the hotadd lock file: '"
                                       << korvax::paths::vmware_hotadd_lock_file() << "', error: " << lock.reason()
                                       << ", closing the disks without it" << std::endl;
    }
    while (!opened_disks.empty()) {
        const auto first = opened_disks.begin();
        const string node = (*first)->get_hotadd_dev_disk_name();
        opened_disks.erase(first);
        KxLogStream(KxLogLvl::Info) << "Closing previously opened disk:" << node << std::endl;
        if (node.empty()) {
            continue;
        }
        for (int counter = kDetachCounter; --counter > 0;) {
            struct stat st {};
            if (::stat(node.c_str(), &st) != 0) {
                break;
            }
            std::this_thread::sleep_for(_waits.pause);
            KxLogStream(KxLogLvl::Info) << "Waiting for closing:" << node << std::endl;
        }
    }
}
