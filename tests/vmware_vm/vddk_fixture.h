// Shared set-up of the disk library tests: a private root with the stand-in
// disk library, a described (not running) vCenter Server, flat disk files in
// its datastore directory, and the module's log in a file.
#pragma once

#include "kx_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kx_vddk_test {

extern const char* const kServer;
extern const char* const kThumb;
extern const char* const kUser;
extern const char* const kPassword; // holds a ":"
extern const char* const kVmId;

class VddkTest : public ::testing::Test {
protected:
    VddkTest();
    ~VddkTest() override;

    // One setting line of the stand-in disk library (a fault switch).
    void setting(const std::string& line) const;

    // init with the described server and its administrator; `login` replaces
    // the Base64 credential.
    bool init(const std::string& identity = "a full_backup_vm-42", bool ignore_access_errors = false,
              bool disable_access_calls = false, const std::string& login = "") const;
    // init and a read-write connection with the library's choice of modes.
    void open_session(bool read_only = false) const;

    // Creates the flat file of "[datastore1] <relative>" with `bytes` bytes of
    // a pattern; returns its contents.
    std::string make_disk(const std::string& relative, std::uint64_t bytes, unsigned seed = 1) const;
    std::string disk_file(const std::string& relative) const;

    // The journal without the error text calls, which any failure adds.
    std::vector<std::string> journal() const;
    // The log file as written.
    std::string log() const;
    // Whether the log holds a message of `level` ("Info", "Error"...) that
    // is exactly `text`, up to the end of its line.
    bool logged(const std::string& level, const std::string& text) const;
    // How many log messages contain `text`.
    std::size_t count_logged(const std::string& text) const;

    static std::string base64_login(const std::string& user, const std::string& password);

    kx_test::TempRoot root_;
    std::string log_file_;
};

// A block of `bytes` bytes that differs for every seed and offset.
std::string pattern(std::uint64_t bytes, unsigned seed);

} // namespace kx_vddk_test
