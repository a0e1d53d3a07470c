// Destinations of log lines: standard output, standard error, a log file.
#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

// The streams that the standard-output and standard-error destinations use.
std::ostream& kx_unicout();
std::ostream& kx_unicerr();

namespace KxDestination {

// Receives the finished text of one message and writes it with a time stamp.
class KxLogger {
public:
    KxLogger() = default;
    virtual ~KxLogger();
    KxLogger(const KxLogger&) = delete;
    KxLogger& operator=(const KxLogger&) = delete;

    // Prefixes "[<local date and time>] " and writes the text; serialised per
    // object. Returns 0 on success.
    int write_log(const std::string& text);

protected:
    // Writes an already formatted text; 0 for success.
    virtual int write_log_impl(const std::string& text) = 0;

private:
    // Recursive: a signal handler that logs may interrupt a write of this
    // very thread; it must not wait for itself.
    std::recursive_mutex mutex_;
    bool time_stamp_ = true;
};

class StdoutLogger : public KxLogger {
protected:
    int write_log_impl(const std::string& text) override;
};

class StderrLogger : public KxLogger {
protected:
    int write_log_impl(const std::string& text) override;
};

// Appends to a log file, moving it aside under a time-stamped name once it
// has grown beyond max_size_ bytes and keeping max_rotate_ such copies.
// Every FileLogger of one path shares one lock, so writers on the same file
// never rename it under one another.
class FileLogger : public KxLogger {
public:
    explicit FileLogger(const std::string& path);

    // Maximum size in megabytes (saturates instead of wrapping).
    static void set_max_size(unsigned long megabytes);
    static void set_max_rotate(unsigned long n);

    // True when the file is larger than max_size_ (or its size is unknown).
    bool is_file_max_size_reached();

    // Moves the file aside and deletes the oldest copies beyond max_rotate_.
    // Returns 0, or the error value of a failed rename.
    int log_rotate();

    // Last write time -> path of every regular file directly in `dir` whose
    // name matches the regular expression `mask` as a whole.
    static std::multimap<std::int64_t, boost::filesystem::path> get_files_by_mask(const boost::filesystem::path& dir,
                                                                                  const std::string& mask);

    // Called after the first write into a fresh file.
    int change_file_access_mod();

    const std::string& path() const { return path_; }

    static std::uint64_t max_size_;
    static std::uint64_t max_rotate_;

protected:
    int write_log_impl(const std::string& text) override;

private:
    static void remove_oldest_copies(const std::multimap<std::int64_t, boost::filesystem::path>& copies);

    std::string path_;
    std::shared_ptr<std::recursive_mutex> path_mutex_;
};

std::unique_ptr<KxLogger> Stdout();
std::unique_ptr<KxLogger> Stderr();
// Does not touch the file; the first write creates it.
std::unique_ptr<KxLogger> File(const std::string& path);

} // namespace KxDestination
