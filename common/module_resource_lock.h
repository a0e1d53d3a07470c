// Inter-process locks on resources: one lock file per (module, resource)
// pair, named "Korvax_MOD_mutex_" + 8 hexadecimal characters of a keyed hash
// of the pair, in korvax::paths::module_locks_dir(). A process holds Boost's
// advisory whole-file lock (fcntl) on that file for as long as it works on
// the resource; every program of the backup system locks the same way.
//
// The lock is per process: a second lock object in the same process does
// not exclude the first, and closing any descriptor of the lock file in this
// process drops the lock. Keep one lock object per resource and process.
//
// Lock files are opened without following symbolic links and never
// truncated. A process that obtains the lock checks that the path still
// names the file it locked; when the holder before it removed the file in
// the meantime, it takes the lock again on the current file, so two
// processes never both hold one resource.
#pragma once

#include "kx_unique_fd.h"

#include <boost/filesystem/path.hpp>
#include <boost/interprocess/sync/file_lock.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

#include <string>

namespace korvax::module {

class resource_lock_file_handler {
public:
    resource_lock_file_handler() = default;
    // Stores the names, computes the path and creates the lock file (create()).
    resource_lock_file_handler(std::string module, std::string resource);

    // "Korvax_MOD_mutex_" + the first 8 characters of the keyed hash of the
    // module name directly followed by the resource name.
    static std::string make_lock_file_name(const std::string& module, const std::string& resource);
    static boost::filesystem::path make_lock_files_dir_path();
    static boost::filesystem::path make_lock_file_path(const std::string& name);

    const std::string& module_name() const { return module_; }
    const std::string& resource_name() const { return resource_; }
    const boost::filesystem::path& resource_lock_file_path() const { return path_; }

    // Makes sure the lock file exists (creating its directory when needed).
    // Throws std::runtime_error or boost::filesystem::filesystem_error.
    void create() const;
    // Deletes the lock file; an empty path gives true. Failures are logged.
    bool remove() const noexcept;

protected:
    void swap(resource_lock_file_handler& other) noexcept;

private:
    std::string module_;
    std::string resource_;
    boost::filesystem::path path_;
};

class resource_file_scoped_lock;

class resource_file_lock : public resource_lock_file_handler {
public:
    resource_file_lock() = default;
    // Creates the lock file and opens it. Throws std::runtime_error, and lets
    // the exceptions of Boost.Filesystem and Boost.Interprocess through.
    resource_file_lock(std::string module, std::string resource);
    // Removes the lock file when no other process holds the lock.
    ~resource_file_lock();

    resource_file_lock(resource_file_lock&& other) noexcept;
    resource_file_lock& operator=(resource_file_lock&& other) noexcept;
    resource_file_lock(const resource_file_lock&) = delete;
    resource_file_lock& operator=(const resource_file_lock&) = delete;

    void swap(resource_file_lock& other) noexcept;

    // True when this process now holds the lock; never waits.
    bool try_lock();
    void unlock();

private:
    friend class resource_file_scoped_lock;

    // Waits until this process holds the lock.
    void lock();
    // Whether the lock file's path still names the open file.
    bool path_names_open_file() const;
    // Opens (creating when needed) the lock file at the path.
    void open_lock_file();

    kx_utils_common::UniqueFd fd_; // our descriptor of the locked file, for its identity
    boost::interprocess::file_lock file_lock_;
};

class resource_file_scoped_lock {
public:
    resource_file_scoped_lock() = default;
    // Locks, waiting until the lock is free.
    explicit resource_file_scoped_lock(resource_file_lock& lock);
    // Does not lock.
    resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::defer_lock_type);
    // Takes over a lock this process already holds (after try_lock()).
    resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::accept_ownership_type);
    // Tries once, without waiting.
    resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::try_to_lock_type);

    resource_file_scoped_lock(resource_file_scoped_lock&& other) noexcept;
    resource_file_scoped_lock& operator=(resource_file_scoped_lock&& other) noexcept;
    resource_file_scoped_lock(const resource_file_scoped_lock&) = delete;
    resource_file_scoped_lock& operator=(const resource_file_scoped_lock&) = delete;
    // Releases the lock if this object holds it.
    ~resource_file_scoped_lock() = default;

    void swap(resource_file_scoped_lock& other) noexcept;

    bool owns() const { return lock_.owns(); }

private:
    // Waits for the lock and returns the file lock to adopt.
    static boost::interprocess::file_lock& locked(resource_file_lock& lock);

    boost::interprocess::scoped_lock<boost::interprocess::file_lock> lock_;
    resource_file_lock* resource_lock_ = nullptr;
};

} // namespace korvax::module
