#include "vddk_fixture.h"

#include "kx_destinations.h"
#include "kx_log_stream.h"
#include "kx_paths.h"
#include "kx_utils_common.h"
#include "standins.h"
#include "vmware_disk.h"

#include <algorithm>
#include <sstream>

namespace kx_vddk_test {

const char* const kServer = "vc.test";
const char* const kThumb = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01";
const char* const kUser = "administrator@vsphere.local";
const char* const kPassword = "pa:ss:word";
const char* const kVmId = "vm-42";

// Each 8-byte group takes the next xorshift state and stores it low byte first. For 10 bytes, two
// steps run and the second writes only bytes 8 and 9.
std::string pattern(std::uint64_t bytes, unsigned seed)
{
    std::string out(bytes, '\0');
    // Using seed + 1 keeps seed 0 from starting at state 0, which the xorshift step would never
    // leave.
    std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (std::uint64_t i = 0; i < bytes; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        for (std::uint64_t b = 0; b < 8 && i + b < bytes; ++b) {
            out[i + b] = static_cast<char>(x >> (8 * b));
        }
    }
    return out;
}

VddkTest::VddkTest()
{
    const std::string sim_info = root_ / "sim-info.json";
    kx_test::install_standins(root_.path(), sim_info);
    // The host, thumbprint, user and password here are the same constants that init passes.
    // datastores_dir is the directory that disk_file builds paths under.
    kx_test::write_file(sim_info, std::string(R"({"host": ")") + kServer + R"(", "port": 443, "thumbprint": ")" +
                                      kThumb + R"(", "ca_file": "/nonexistent", "datastores_dir": ")" +
                                      (root_ / "datastores") + R"(", "users": {")" + kUser + R"(": ")" + kPassword +
                                      R"("}})");
    log_file_ = root_ / "log/test.log";
    KxLogStream::read_config_ = false;
    KxLogStream::global_log_level_ = KxLogLvl::InfoMask;
    KxLogStream::log_level_mask_default_loggers_.clear();
    KxLogStream::set_default_loggers(KxDestination::File(log_file_));
    // The pause is zero and the hotadd lock wait is 300 ms, so tests that reach those waits finish
    // quickly. The destructor restores the default Waits.
    VmWareDiskLib::Waits quick;
    quick.pause = std::chrono::milliseconds(0);
    quick.hotadd_lock = std::chrono::milliseconds(300);
    VmWareDiskLib::set_waits(quick);
    VmWareDiskLib::set_stop_flag(false);
}

VddkTest::~VddkTest()
{
    // Library state is static, so it is torn down here and its settings reset before the next test
    // builds a fixture.
    VmWareDiskLib::deinit();
    VmWareDiskLib::set_waits(VmWareDiskLib::Waits{});
    VmWareDiskLib::set_stop_flag(false);
    KxLogStream::default_loggers_.clear();
    KxLogStream::global_log_level_ = KxLogLvl::InfoMask;
}

void VddkTest::setting(const std::string& line) const
{
    kx_test::add_standin_setting(kx_test::vddk_config_file(root_.path()), line);
}

std::string VddkTest::base64_login(const std::string& user, const std::string& password)
{
    return kx_utils_common::base64_encode(user + ":" + password);
}

bool VddkTest::init(const std::string& identity, bool ignore_access_errors, bool disable_access_calls,
                    const std::string& login) const
{
    // An empty login means base64_login(kUser, kPassword). A non-empty one is passed to the
    // library as given, so a test can supply a malformed credential.
    return VmWareDiskLib::init(kServer, kVmId, login.empty() ? base64_login(kUser, kPassword) : login, kThumb,
                               korvax::paths::vmware_lib_dir(), 0, 0, identity, ignore_access_errors,
                               disable_access_calls);
}

void VddkTest::open_session(bool read_only) const
{
    // An ASSERT in a void helper returns only from the helper; the calling test continues unless
    // it checks for a fatal failure.
    ASSERT_TRUE(init());
    ASSERT_TRUE(VmWareDiskLib::connect("", read_only));
}

std::string VddkTest::disk_file(const std::string& relative) const
{
    // "[datastore1] a/b.vmdk" maps to <root>/datastores/datastore1/a/b.vmdk, inside the
    // datastores_dir named in sim-info.
    return root_ / ("datastores/datastore1/" + relative);
}

std::string VddkTest::make_disk(const std::string& relative, std::uint64_t bytes, unsigned seed) const
{
    const std::string content = pattern(bytes, seed);
    kx_test::write_file(disk_file(relative), content);
    return content;
}

std::vector<std::string> VddkTest::journal() const
{
    std::vector<std::string> lines = kx_test::journal_lines(kx_test::vddk_journal_file(root_.path()));
    // rfind(prefix, 0) looks only at position 0, so this is a starts-with test. Lines that merely
    // mention those calls further in are kept.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string& l) {
                                   return l.rfind("VixDiskLib_GetErrorText ", 0) == 0 ||
                                          l.rfind("VixDiskLib_FreeErrorText ", 0) == 0;
                               }),
                lines.end());
    return lines;
}

std::string VddkTest::log() const
{
    return kx_test::read_quietly(log_file_);
}

bool VddkTest::logged(const std::string& level, const std::string& text) const
{
    // Plain levels: the text ends the line.
    const std::string all = log();
    // For level "Info" and text "Done", this searches for "] Info: Done".
    const std::string needle = "] " + level + ": " + text;
    for (auto pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1)) {
        // Takes up to six bytes after the match; an empty result means the match runs to the end
        // of the log.
        const std::string rest = all.substr(pos + needle.size(), 6);
        // A text ending in a newline carries its own line end. Otherwise the next byte must be a
        // newline, so "Done" does not match "Done twice".
        if (text.back() == '\n' || rest.empty() || rest[0] == '\n') {
            return true;
        }
    }
    // A coloured level wraps its text in the colour sequence.
    for (const char* colour : {"\033[1;31m", "\033[1;33m", "\033[1;97m"}) {
        const std::string coloured = "] " + std::string(colour) + level + ": " + text;
        for (auto pos = all.find(coloured); pos != std::string::npos; pos = all.find(coloured, pos + 1)) {
            // In colour, the message is followed by a blank and the reset sequence, and that marks
            // where its text ends.
            if (all.compare(pos + coloured.size(), 5, " \033[0m") == 0) {
                return true;
            }
        }
    }
    return false;
}

std::size_t VddkTest::count_logged(const std::string& text) const
{
    const std::string all = log();
    std::size_t n = 0;
    // Searching again from pos + 1 counts overlapping matches: "aa" is counted twice in "aaa".
    for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) {
        ++n;
    }
    return n;
}

} // namespace kx_vddk_test
