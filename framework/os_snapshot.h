// Copy-on-write snapshots of a block device for the operating-system
// snapshots of file systems: LVM snapshot volumes made with the LVM tools,
// and snapshots of the dattobd kernel module made with its control program
// dbdctl. SnapshotFactory picks the class from the snapshot type that the
// module parameters name and the device type that lsblk reports.
//
// Destroying a snapshot object never removes the snapshot it made: the
// owner calls remove() first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class Snapshot {
public:
    // Whether a snapshot of `device` can be made now.
    virtual bool check(const std::string& device) = 0;
    // Makes a snapshot of `device` (lsblk's `name` for it, mounted at
    // `mount_point`) of `size` bytes for the task; `snapshot_device`
    // receives the device of the snapshot.
    virtual bool create(const std::string& device, const std::string& name, const std::string& mount_point,
                        const std::string& task, std::uintmax_t size, std::string& snapshot_device) = 0;
    // Removes the snapshot of `device` that this object made.
    virtual bool remove(const std::string& device) = 0;
    virtual ~Snapshot() = default;

    Snapshot() = default;
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
};

class SnapshotLVM : public Snapshot {
public:
    bool check(const std::string& device) override;
    bool create(const std::string& device, const std::string& name, const std::string& mount_point,
                const std::string& task, std::uintmax_t size, std::string& snapshot_device) override;
    bool remove(const std::string& device) override;

private:
    // The device of the snapshot volume that create() made.
    std::string snapshot_path;
};

class SnapshotDattobd : public Snapshot {
public:
    bool check(const std::string& device) override;
    bool create(const std::string& device, const std::string& name, const std::string& mount_point,
                const std::string& task, std::uintmax_t size, std::string& snapshot_device) override;
    bool remove(const std::string& device) override;

    // Whether the kernel module is loaded.
    bool is_dattobd_ready() const;
    // Whether `device` has a dattobd snapshot; `minor` receives its minor.
    // False when the status file cannot be read.
    bool is_dattobd_snapshot_exists(const std::string& device, bool& exists, std::string& minor) const;
    // One above the largest minor in use, "0" when none is.
    bool get_dattobd_free_minor(std::string& minor);

private:
    // Chosen by check(), used by create(); the snapshot is /dev/datto<minor>.
    std::string minor;
};

class SnapshotFactory {
public:
    // Empty when no snapshot of that kind can be made of such a device.
    std::unique_ptr<Snapshot> createSnapshot(const std::string& device_type, const std::string& snapshot_type);
};

// One snapshot made by KxModuleUniversal::create_OS_snapshot_multiple.
struct OsSnapshot {
    std::unique_ptr<Snapshot> snapshot;
    std::string mount_dir;
    // The origin block device (not the snapshot's).
    std::string device;
};
