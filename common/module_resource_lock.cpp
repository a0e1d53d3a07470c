#include "module_resource_lock.h"

#include "kx_keyed_hash.h"
#include "kx_log_stream.h"
#include "kx_paths.h"
#include "kx_quoting.h"
#include "kx_unique_fd.h"

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvax::module {

namespace fs = boost::filesystem;
namespace ipc = boost::interprocess;

namespace {

constexpr const char* kLockFilePrefix = "Korvax_MOD_mutex_";

// How often try_lock takes the lock again after finding that the file it
// locked was removed in the meantime, before it reports the resource busy.
constexpr int kTryLockAttempts = 100;

[[noreturn]] void creation_failed(const fs::path& path, const std::string& module, const std::string& resource)
{
    KxLogStream(KxLogLvl::Error) << "lock file " << path.string() << " for module "
                                 << korvax::escaped_for_log(korvax::as_quoted(module)) << " with resource "
                                 << korvax::escaped_for_log(korvax::as_quoted(resource)) << " creation fails!"
                                 << std::endl;
    throw std::runtime_error("unable to create lock file");
}

// The modes of the lock directory and the lock files, whatever the
// file-creation mask: every program of the backup system reaches and reads
// them.
constexpr mode_t kLockDirectoryMode = 0755;
constexpr mode_t kLockFileMode = 0644;

// How often opening the lock file starts again when another process removes
// it between our attempt to create it and our attempt to open it.
constexpr int kOpenAttempts = 100;

// Creates `dir` and its missing parents, each with kLockDirectoryMode.
// Another process may create a component at the same moment.
void create_lock_directories(const fs::path& dir)
{
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty() && !fs::exists(p); p = p.parent_path()) {
        missing.push_back(p);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const std::string name = it->string();
        if (::mkdir(name.c_str(), kLockDirectoryMode) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            throw fs::filesystem_error("cannot create the lock directory", *it,
                                       boost::system::error_code(errno, boost::system::system_category()));
        }
        // mkdir applied the file-creation mask: set the mode itself.
        kx_utils_common::UniqueFd fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid() || ::fchmod(fd.get(), kLockDirectoryMode) != 0) {
            throw fs::filesystem_error("cannot set the mode of the lock directory", *it,
                                       boost::system::error_code(errno, boost::system::system_category()));
        }
    }
}

// Opens the lock file without following a symbolic link and without
// truncating it, creating it with kLockFileMode when it is missing; refuses
// anything but a regular file. Returns the descriptor, or an empty one
// (errno set).
kx_utils_common::UniqueFd open_lock_file_at(const fs::path& path, int access)
{
    using kx_utils_common::UniqueFd;
    const std::string name = path.generic_string();
    const int flags = access | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        UniqueFd created(::open(name.c_str(), flags | O_CREAT | O_EXCL, kLockFileMode));
        if (created.valid()) {
            // open applied the file-creation mask: set the mode itself.
            if (::fchmod(created.get(), kLockFileMode) != 0) {
                return UniqueFd();
            }
            return created;
        }
        if (errno != EEXIST) {
            return UniqueFd();
        }
        // Someone else's file (or a symbolic link, which O_NOFOLLOW refuses):
        // its mode is left as it is.
        UniqueFd existing(::open(name.c_str(), flags));
        if (!existing.valid()) {
            if (errno == ENOENT) {
                continue;
            }
            return UniqueFd();
        }
        struct stat st {};
        if (::fstat(existing.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            errno = EINVAL;
            return UniqueFd();
        }
        return existing;
    }
    errno = ENOENT;
    return UniqueFd();
}

// Boost's file lock on the file behind `fd`. It is opened through the
// process's descriptor link, so it names exactly the file that `fd` names,
// whatever the path names by now.
ipc::file_lock file_lock_on(int fd, const fs::path& path)
{
    const std::string fd_link = "/proc/self/fd/" + std::to_string(fd);
    struct stat st {};
    if (::stat("/proc/self/fd", &st) == 0) {
        return ipc::file_lock(fd_link.c_str());
    }
    // Without /proc the path is all there is.
    return ipc::file_lock(path.generic_string().c_str());
}

} // namespace

// ---- resource_lock_file_handler ------------------------------------------

resource_lock_file_handler::resource_lock_file_handler(std::string module, std::string resource)
    : module_(std::move(module)), resource_(std::move(resource)),
      path_(make_lock_file_path(make_lock_file_name(module_, resource_)))
{
    create();
}

std::string resource_lock_file_handler::make_lock_file_name(const std::string& module, const std::string& resource)
{
    const std::uint64_t hash_substr_length = 8;
    const std::string text =
        korvax::hash::to_string(korvax::hash::sha::make_hash<korvax::hash::hash_value>(module + resource));
    KxLogStream(KxLogLvl::Debug) << "module " << korvax::escaped_for_log(korvax::as_quoted(module)) << " resource "
                                 << korvax::escaped_for_log(korvax::as_quoted(resource)) << " hash string is " << text
                                 << "."
                                 << " will be truncated to " << hash_substr_length << " characters at begin."
                                 << std::endl;
    return kLockFilePrefix + text.substr(0, hash_substr_length);
}

fs::path resource_lock_file_handler::make_lock_files_dir_path()
{
    return fs::path(korvax::paths::module_locks_dir());
}

fs::path resource_lock_file_handler::make_lock_file_path(const std::string& name)
{
    return make_lock_files_dir_path() / name;
}

void resource_lock_file_handler::create() const
{
    if (fs::exists(path_)) {
        return;
    }
    const fs::path dir = path_.parent_path();
    // Another process may create the directory at the same moment: what
    // counts is that it exists afterwards.
    if (!fs::is_directory(dir)) {
        create_lock_directories(dir);
    }
    if (!fs::is_directory(dir)) {
        KxLogStream(KxLogLvl::Error) << "lock file parent directories creation at " << dir << " fails!" << std::endl;
        throw std::runtime_error("unable to prepare resources lock file parent directories");
    }
    // The file only has to exist: nothing is written to it.
    if (!open_lock_file_at(path_, O_WRONLY).valid()) {
        creation_failed(path_, module_, resource_);
    }
}

bool resource_lock_file_handler::remove() const noexcept
{
    if (path_.empty()) {
        return true;
    }
    boost::system::error_code ec;
    if (fs::remove(path_, ec)) {
        return true;
    }
    try {
        KxLogStream(KxLogLvl::Error) << "unable to remove lock file " << path_.string() << " for module "
                                     << korvax::escaped_for_log(korvax::as_quoted(module_)) << " with resource "
                                     << korvax::escaped_for_log(korvax::as_quoted(resource_)) << " (" << ec << ")!"
                                     << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "unable to remove lock file: " << korvax::escaped_for_log(e.what()) << std::endl;
    }
    return false;
}

void resource_lock_file_handler::swap(resource_lock_file_handler& other) noexcept
{
    module_.swap(other.module_);
    resource_.swap(other.resource_);
    path_.swap(other.path_);
}

// ---- resource_file_lock --------------------------------------------------

resource_file_lock::resource_file_lock(std::string module, std::string resource)
    : resource_lock_file_handler(std::move(module), std::move(resource))
{
    open_lock_file();
}

resource_file_lock::~resource_file_lock()
{
    try {
        if (!resource_name().empty() && !module_name().empty() && !resource_lock_file_path().empty() && fd_.valid() &&
            file_lock_.try_lock()) {
            // No other process holds the lock (one that waits does not hold it
            // yet, and it will find the file gone and take a new one).
            KxLogStream(KxLogLvl::Debug) << "resource_file_lock dtor:"
                                         << " module " << korvax::escaped_for_log(korvax::as_quoted(module_name()))
                                         << ", resource " << korvax::escaped_for_log(korvax::as_quoted(resource_name()))
                                         << ", file lock path " << resource_lock_file_path() << " -> try remove..."
                                         << std::endl;
            // When the path names a newer file, that file belongs to another
            // process: leave it.
            if (path_names_open_file()) {
                remove();
            }
            file_lock_.unlock();
        }
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << "file lock releasing fails (" << korvax::escaped_for_log(e.what()) << ")!"
                                     << std::endl;
    }
}

resource_file_lock::resource_file_lock(resource_file_lock&& other) noexcept
{
    swap(other);
}

resource_file_lock& resource_file_lock::operator=(resource_file_lock&& other) noexcept
{
    swap(other);
    return *this;
}

void resource_file_lock::swap(resource_file_lock& other) noexcept
{
    resource_lock_file_handler::swap(other);
    std::swap(fd_, other.fd_);
    file_lock_.swap(other.file_lock_);
}

bool resource_file_lock::try_lock()
{
    for (int attempt = 0; attempt < kTryLockAttempts; ++attempt) {
        if (!file_lock_.try_lock()) {
            return false;
        }
        if (!fd_.valid() || path_names_open_file()) {
            return true;
        }
        // The holder before us removed the file after we had opened it: our
        // lock is on a file nobody else will look at. Take the current one.
        file_lock_.unlock();
        open_lock_file();
    }
    return false;
}

void resource_file_lock::lock()
{
    for (;;) {
        file_lock_.lock();
        if (!fd_.valid() || path_names_open_file()) {
            return;
        }
        file_lock_.unlock();
        open_lock_file();
    }
}

void resource_file_lock::unlock()
{
    file_lock_.unlock();
}

bool resource_file_lock::path_names_open_file() const
{
    struct stat open_file {};
    struct stat at_path {};
    if (::fstat(fd_.get(), &open_file) != 0 ||
        ::lstat(resource_lock_file_path().generic_string().c_str(), &at_path) != 0) {
        return false;
    }
    return open_file.st_dev == at_path.st_dev && open_file.st_ino == at_path.st_ino;
}

void resource_file_lock::open_lock_file()
{
    create();
    kx_utils_common::UniqueFd fd = open_lock_file_at(resource_lock_file_path(), O_RDWR);
    if (!fd.valid()) {
        creation_failed(resource_lock_file_path(), module_name(), resource_name());
    }
    ipc::file_lock opened = file_lock_on(fd.get(), resource_lock_file_path());
    // Nothing of this process is locked on the previous file any more, so
    // closing its descriptors releases nothing that is still wanted.
    file_lock_.swap(opened);
    fd_ = std::move(fd);
}

// ---- resource_file_scoped_lock -------------------------------------------

ipc::file_lock& resource_file_scoped_lock::locked(resource_file_lock& lock)
{
    lock.lock();
    return lock.file_lock_;
}

resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock)
    : lock_(locked(lock), ipc::accept_ownership), resource_lock_(&lock)
{}

resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock, ipc::defer_lock_type)
    : lock_(lock.file_lock_, ipc::defer_lock), resource_lock_(&lock)
{}

resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock, ipc::accept_ownership_type)
    : lock_(lock.file_lock_, ipc::accept_ownership), resource_lock_(&lock)
{}

resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock, ipc::try_to_lock_type)
    : lock_(lock.file_lock_, ipc::defer_lock), resource_lock_(&lock)
{
    if (lock.try_lock()) {
        ipc::scoped_lock<ipc::file_lock> owned(lock.file_lock_, ipc::accept_ownership);
        lock_.swap(owned);
    }
}

resource_file_scoped_lock::resource_file_scoped_lock(resource_file_scoped_lock&& other) noexcept
{
    swap(other);
}

resource_file_scoped_lock& resource_file_scoped_lock::operator=(resource_file_scoped_lock&& other) noexcept
{
    swap(other);
    return *this;
}

void resource_file_scoped_lock::swap(resource_file_scoped_lock& other) noexcept
{
    lock_.swap(other.lock_);
    std::swap(resource_lock_, other.resource_lock_);
}

} // namespace korvax::module
