// Helpers shared by the test executables.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace kx_test {

// A private installation root for one test: a fresh temporary directory with
// etc/, log/, var/, bin/, modules/, keys/ and scripts/, named by KORVAX_ROOT
// for as long as the object lives. The directory is removed and the previous
// value of KORVAX_ROOT restored on destruction.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative
    std::string operator/(const std::string& relative) const;

private:
    std::string path_;
    std::string previous_;
    bool had_previous_ = false;
};

// A fresh temporary directory, removed on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& relative) const;

private:
    std::string path_;
};

// Sets the process's file-creation mask for as long as it lives; the
// programs that a test starts meanwhile inherit it.
class FileCreationMask {
public:
    explicit FileCreationMask(mode_t mask) : previous_(::umask(mask)) {}
    ~FileCreationMask() { ::umask(previous_); }
    FileCreationMask(const FileCreationMask&) = delete;
    FileCreationMask& operator=(const FileCreationMask&) = delete;

private:
    mode_t previous_;
};

// A listening TCP socket on 127.0.0.1 that nobody serves: the kernel
// completes connections to it, nothing ever answers. Closed on destruction;
// the constructor throws std::runtime_error when the socket cannot be made.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    unsigned port() const { return port_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    unsigned port_ = 0;
};

// A listening TCP socket on 127.0.0.1 that answers every connection with
// one byte every `interval`: the bytes of `first`, then zero bytes, for as
// long as it lives; a peer that waits for whole messages never gets one,
// although something always arrives. Closed and its thread ended on
// destruction; the constructor throws std::runtime_error when the socket
// cannot be made.
class TricklingListener {
public:
    TricklingListener(std::string first, std::chrono::milliseconds interval);
    ~TricklingListener();
    TricklingListener(const TricklingListener&) = delete;
    TricklingListener& operator=(const TricklingListener&) = delete;

    unsigned port() const { return listener_.port(); }

private:
    void serve();

    SilentListener listener_;
    std::string first_;
    std::chrono::milliseconds interval_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Whole-file helpers for fixtures.
std::string read_file(const std::string& path);
// The file's content, or "" when it cannot be read (not written yet).
std::string read_quietly(const std::string& path);
void write_file(const std::string& path, const std::string& content, unsigned mode = 0644);

// The messages of a log file or of standard error as people read them: the
// time stamps at the start of lines and the colour sequences removed, so
// that a message is "Level: text" ("Error: ...", "Info: ...").
std::string log_messages(const std::string& written);

// A machine record ("vm.config") that a backup never writes: its list of
// disks declares object tracking ("1 0"), the first disk is object 0 with
// its 33 empty fields, and `references` more disks refer back to it by its
// object number alone ("0"), two bytes of text each. The 40 fields before
// the count are the machine's class information, its own empty fields,
// those of placement, boot and CPU, the empty lists of boot devices and
// CD-ROM drives, and the class information of the list of disks; the 32
// after the disks are the other lists, empty.
std::string machine_record_of_disks_referring_back(std::size_t references);
// The same record with as many disks as `size` bytes hold.
std::string largest_machine_record_of_disks_referring_back(std::size_t size);

} // namespace kx_test
