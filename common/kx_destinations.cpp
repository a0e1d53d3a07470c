// Log destinations and the rotation of the log file.
#include "kx_destinations.h"

#include "kx_log_levels.h"
#include "kx_log_rotation.h"
#include "kx_quoting.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/regex.hpp>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <locale>
#include <sstream>

#include <fcntl.h>

namespace fs = boost::filesystem;

std::ostream& kx_unicout()
{
    return std::cout;
}

std::ostream& kx_unicerr()
{
    return std::cerr;
}

namespace KxDestination {

namespace {

// "[YYYY-MM-DD HH:MM:SS] " in local time; %X in the C locale.
std::string time_stamp()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << "[" << std::put_time(&local, "%Y-%m-%d %X") << "] ";
    return out.str();
}

// One lock per log file path, shared by every FileLogger of that path.
std::shared_ptr<std::recursive_mutex> mutex_for_path(const std::string& path)
{
    static std::mutex registry_mutex;
    static std::map<std::string, std::weak_ptr<std::recursive_mutex>> registry;

    boost::system::error_code ec;
    fs::path key(path);
    if (!key.is_absolute()) {
        fs::path cwd = fs::current_path(ec);
        if (!ec) {
            key = cwd / key;
        }
    }
    const std::string name = key.lexically_normal().string();

    std::lock_guard<std::mutex> lock(registry_mutex);
    for (auto it = registry.begin(); it != registry.end();) {
        it = it->second.expired() ? registry.erase(it) : std::next(it);
    }
    auto& slot = registry[name];
    auto mutex = slot.lock();
    if (!mutex) {
        mutex = std::make_shared<std::recursive_mutex>();
        slot = mutex;
    }
    return mutex;
}

// The file name as a regular expression that matches exactly that name.
std::string regex_escaped(const std::string& text)
{
    static const std::string special = "\\^$.|?*+()[]{}";
    std::string result;
    for (char c : text) {
        if (special.find(c) != std::string::npos) {
            result += '\\';
        }
        result += c;
    }
    return result;
}

// Renames `from` to `to` unless `to` exists; 0, EEXIST, or the error value.
int rename_without_replacing(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // A file system without the atomic form: test, then rename.
    boost::system::error_code ec;
    if (fs::exists(fs::symlink_status(to, ec))) {
        return EEXIST;
    }
    fs::rename(from, to, ec);
    return ec.value();
}

} // namespace

std::string rotation_suffix(const boost::posix_time::ptime& time)
{
    const boost::gregorian::date day = time.date();
    const boost::posix_time::time_duration clock = time.time_of_day();
    return "." + std::to_string(static_cast<int>(day.year())) + "-" +
           std::to_string(static_cast<int>(day.month().as_number())) + "-" +
           std::to_string(static_cast<int>(day.day())) + "H" + std::to_string(clock.hours()) + "-" +
           std::to_string(clock.minutes()) + "-" + std::to_string(clock.seconds());
}

std::string rotated_files_pattern(const std::string& file_name)
{
    return regex_escaped(file_name) + "\\.[0-9]+\\-[0-9]+\\-[0-9]+H[0-9]+\\-[0-9]+\\-[0-9]+";
}

KxLogger::~KxLogger() = default;

int KxLogger::write_log(const std::string& text)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (time_stamp_) {
        return write_log_impl(time_stamp() + text);
    }
    return write_log_impl(text);
}

int StdoutLogger::write_log_impl(const std::string& text)
{
    kx_unicout() << text;
    return 0;
}

int StderrLogger::write_log_impl(const std::string& text)
{
    kx_unicerr() << text;
    return 0;
}

std::uint64_t FileLogger::max_size_ = 1_MB;
std::uint64_t FileLogger::max_rotate_ = 10;

FileLogger::FileLogger(const std::string& path) : path_(path), path_mutex_(mutex_for_path(path)) {}

void FileLogger::set_max_size(unsigned long megabytes)
{
    constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() / 1_MB;
    max_size_ = megabytes > limit ? std::numeric_limits<std::uint64_t>::max()
                                  : static_cast<std::uint64_t>(megabytes) * 1_MB;
}

void FileLogger::set_max_rotate(unsigned long n)
{
    max_rotate_ = n;
}

bool FileLogger::is_file_max_size_reached()
{
    boost::system::error_code ec;
    const std::uintmax_t size = fs::file_size(path_, ec);
    return size > max_size_;
}

void FileLogger::remove_oldest_copies(const std::multimap<std::int64_t, boost::filesystem::path>& copies)
{
    if (copies.size() <= max_rotate_) {
        return;
    }
    std::uint64_t kept = 0;
    // Newest first; among equal times the later listed one is newer.
    for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
        if (kept < max_rotate_) {
            ++kept;
            continue;
        }
        boost::system::error_code ec;
        fs::remove(it->second, ec); // a copy that stays is harmless
    }
}

int FileLogger::log_rotate()
{
    const std::string target = path_ + rotation_suffix(boost::posix_time::second_clock::local_time());

    // A second rotation within the same second, by this or another process,
    // would replace the copy just made: leave the file as it is and let a
    // later write rotate it.
    const int renamed = rename_without_replacing(path_, target);
    if (renamed == EEXIST) {
        return 0;
    }
    if (renamed != 0) {
        return renamed;
    }

    const fs::path log_path(path_);
    fs::path dir = log_path.parent_path();
    if (dir.empty()) {
        dir = ".";
    }
    // The copy is made; failing to clean up old copies must not lose the line.
    try {
        remove_oldest_copies(get_files_by_mask(dir, rotated_files_pattern(log_path.filename().string())));
    } catch (const std::exception& e) {
        kx_unicerr() << "KxLogStream: old copies of " << korvax::escaped_for_log(path_)
                     << " were not removed: " << korvax::escaped_for_log(e.what()) << std::endl;
    }
    return 0;
}

std::multimap<std::int64_t, fs::path> FileLogger::get_files_by_mask(const fs::path& dir, const std::string& mask)
{
    std::multimap<std::int64_t, fs::path> files;
    boost::system::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        return files;
    }
    const boost::regex pattern(mask);
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& entry = it->path();
        boost::system::error_code entry_ec;
        if (!fs::is_regular_file(fs::status(entry, entry_ec))) {
            continue;
        }
        if (!boost::regex_match(entry.filename().string(), pattern)) {
            continue;
        }
        const std::time_t written = fs::last_write_time(entry, entry_ec);
        if (entry_ec) {
            continue; // vanished meanwhile
        }
        files.emplace(static_cast<std::int64_t>(written), entry);
    }
    return files;
}

int FileLogger::change_file_access_mod()
{
    return 0;
}

int FileLogger::write_log_impl(const std::string& text)
{
    std::lock_guard<std::recursive_mutex> lock(*path_mutex_);
    boost::system::error_code ec;
    bool fresh = false;
    if (!fs::exists(path_, ec)) {
        fresh = true;
    } else if (is_file_max_size_reached()) {
        const int result = log_rotate();
        // When another process has just moved the file aside (the rename
        // finds no file, though that process may have begun a new one
        // meanwhile), the line goes into the current file.
        if (result != 0 && result != ENOENT) {
            return result;
        }
        fresh = !fs::exists(path_, ec);
    }

    std::ofstream file(path_, std::ios::out | std::ios::app | std::ios::binary);
    if (!file.is_open()) {
        return 1;
    }
    file << text;
    file.close();
    if (file.fail()) {
        return 1;
    }
    return fresh ? change_file_access_mod() : 0;
}

std::unique_ptr<KxLogger> Stdout()
{
    return std::make_unique<StdoutLogger>();
}

std::unique_ptr<KxLogger> Stderr()
{
    return std::make_unique<StderrLogger>();
}

std::unique_ptr<KxLogger> File(const std::string& path)
{
    return std::make_unique<FileLogger>(path);
}

} // namespace KxDestination
