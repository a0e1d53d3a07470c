// Hot-added disks, with a fake dmidecode, a device directory of the test's
// own and the stand-in disk library attaching its disks there.
#include "vddk_fixture.h"
#include "vmware_test_module.h"

#include "kx_paths.h"
#include "standins.h"
#include "vmware_disk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kx_vddk_test::VddkTest;

// The signatures that begin each message; the expected texts below are built from them.
const std::string kOpen =
    "bool VmWareDiskLib::open_remote_disk_as_hotadd(const string&, const uint32&, const string&, std::string&)";
const std::string kClose = "void VmWareDiskLib::close_opened_remote_disks()";
const char* const kWeb = "[datastore1] web/web.vmdk";
const char* const kDb = "[datastore1] db/db.vmdk";
// The form in which dmidecode prints its system information; the platform check matches on the
// Manufacturer line.
const char* const kVmwarePlatform = "System Information\n\tManufacturer: VMware, Inc.\n\tProduct Name: VMware7,1\n";

// Sets up a device directory of its own that already holds sda and sda1, so an attached disk is
// the first new node, sdb; the library is told to attach its disks there.
class VmWareHotadd : public VddkTest {
protected:
    VmWareHotadd()
    {
        dev_ = root_ / "dev";
        // These exist before any attach, so they are never counted as new devices.
        kx_test::write_file(dev_ + "/sda", "");  // the system disk
        kx_test::write_file(dev_ + "/sda1", ""); // and its partition: never candidates
        korvax::paths::set_system_path(korvax::paths::SystemPath::DeviceDir, dev_);
        platform(kVmwarePlatform);
        make_disk("web/web.vmdk", 64 * 512);
        make_disk("db/db.vmdk", 64 * 512);
        setting("hotadd_dev_dir=" + dev_);
    }
    // The device directory and the dmidecode path are global, so they are reset for later tests.
    ~VmWareHotadd() override
    {
        korvax::paths::set_system_path(korvax::paths::SystemPath::DeviceDir, "");
        korvax::paths::set_tool_path(korvax::paths::Tool::Dmidecode, "");
    }

    // What the fake dmidecode prints; exits 1 after printing nothing for an
    // empty text.
    void platform(const std::string& text) const
    {
        const std::string fake = root_ / "bin/dmidecode";
        // The here-document's delimiter is quoted, so the shell prints the text exactly as given;
        // the text must end with a newline, so that EOF stands on a line of its own.
        kx_test::write_file(fake, text.empty() ? "#!/bin/sh\nexit 1\n" : "#!/bin/sh\ncat <<'EOF'\n" + text + "EOF\n",
                            0755);
        korvax::paths::set_tool_path(korvax::paths::Tool::Dmidecode, fake);
    }

    // Whether this process may make block device nodes (the stand-in's
    // attach needs it).
    bool can_make_block_nodes() const
    {
        // Tries to make one block device node and removes it again; if that fails, the attach
        // tests are skipped.
        const std::string probe = root_ / "probe";
        if (::mknod(probe.c_str(), S_IFBLK | 0600, makedev(7, 250)) != 0) {
            return false;
        }
        ::unlink(probe.c_str());
        return true;
    }

    std::size_t count_calls(const std::string& function) const
    {
        std::size_t n = 0;
        for (const auto& line : journal()) {
            // The trailing space keeps one function's name from matching a longer name that begins
            // with it.
            n += line.rfind(function + " ", 0) == 0;
        }
        return n;
    }

    // Another process that takes the host's hot-add lock and keeps it until
    // it is killed; its process number, or -1.
    pid_t hold_lock_elsewhere() const
    {
        // The child reports through the pipe whether it got the lock, so the caller knows the lock
        // is taken before it goes on.
        int ready[2];
        if (::pipe(ready) != 0) {
            return -1;
        }
        const pid_t holder = ::fork();
        if (holder == 0) {
            // The child takes a non-blocking write lock on the whole file (a zeroed l_len reaches
            // to the end), then pause keeps the lock until the child is killed.
            const int fd = ::open(korvax::paths::vmware_hotadd_lock_file().c_str(), O_RDWR | O_CREAT, 0644);
            struct flock whole {};
            whole.l_type = F_WRLCK;
            whole.l_whence = SEEK_SET;
            const char ok = (fd >= 0 && ::fcntl(fd, F_SETLK, &whole) == 0) ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            ::pause();
            ::_exit(0);
        }
        char ok = 'n';
        // Only a 'y' counts as locked; a failed fork, a failed read or an 'n' all count as not
        // locked.
        const bool locked = holder > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
        ::close(ready[1]);
        // A child that did not get the lock is killed and reaped, so no process is left behind.
        if (holder > 0 && !locked) {
            ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, 0);
        }
        return locked ? holder : -1;
    }

    std::string dev_;
    // init, connect and deinit are static; opening and closing hot-added disks go through this
    // instance.
    VmWareDiskLib lib_;
};

// Skips the test when block device nodes cannot be made, since the attach needs them.
#define SKIP_WITHOUT_BLOCK_NODES()                                    \
    if (!can_make_block_nodes()) {                                    \
        GTEST_SKIP() << "making block device nodes is not permitted"; \
    }

// Two disks attach as sdb and sdc in the order they are opened; one close detaches both and
// removes their nodes, and a second close finds nothing left.
TEST_F(VmWareHotadd, DisksAttachAsTheirOwnDevicesAndDetachAgain)
{
    SKIP_WITHOUT_BLOCK_NODES();
    ASSERT_TRUE(init());
    ASSERT_TRUE(VmWareDiskLib::connect("hotadd", true));
    std::string web, db;
    ASSERT_TRUE(lib_.open_remote_disk_as_hotadd(kWeb, VIXDISKLIB_FLAG_OPEN_READ_ONLY, "2000", web)) << log();
    ASSERT_TRUE(lib_.open_remote_disk_as_hotadd(kDb, VIXDISKLIB_FLAG_OPEN_READ_ONLY, "2001", db)) << log();
    EXPECT_EQ(web, dev_ + "/sdb");
    EXPECT_EQ(db, dev_ + "/sdc");
    EXPECT_TRUE(logged("Info", "Start opening remote disk : '[datastore1] web/web.vmdk' using hotadd"));
    EXPECT_TRUE(logged("Info", "Remote disk : '[datastore1] web/web.vmdk' successfully opened using hotadd as " + web));
    EXPECT_THAT(journal(), ::testing::Contains(::testing::HasSubstr(
                               "VixDiskLib_Open connection=1 path=\"[datastore1] web/web.vmdk\" flags=4 ")));
    struct stat st {};
    // The first open makes the lock file, and it is a regular file.
    ASSERT_EQ(::stat(korvax::paths::vmware_hotadd_lock_file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    lib_.close_opened_remote_disks();
    EXPECT_EQ(count_calls("VixDiskLib_Close"), 2u);
    EXPECT_TRUE(logged("Info", "Closing previously opened disk:" + web));
    EXPECT_TRUE(logged("Info", "Closing previously opened disk:" + db));
    EXPECT_NE(::access(web.c_str(), F_OK), 0);
    // A second close has nothing left to close.
    lib_.close_opened_remote_disks();
    EXPECT_EQ(count_calls("VixDiskLib_Close"), 2u);
}

// When dmidecode exits 1 and prints nothing, the platform cannot be read, but the open still goes
// ahead.
TEST_F(VmWareHotadd, APlatformThatCannotBeReadDoesNotStopTheOpen)
{
    SKIP_WITHOUT_BLOCK_NODES();
    platform("");
    open_session(true);
    VmWareDiskLib::deinit();
    ASSERT_TRUE(init());
    ASSERT_TRUE(VmWareDiskLib::connect("hotadd", true));
    std::string device;
    EXPECT_TRUE(lib_.open_remote_disk_as_hotadd(kWeb, VIXDISKLIB_FLAG_OPEN_READ_ONLY, "2000", device)) << log();
    EXPECT_EQ(device, dev_ + "/sdb");
}

// Each case fails the open at a different step; the output must stay untouched, the error must be
// logged, and every disk opened must be closed again with its node gone.
TEST_F(VmWareHotadd, AnOpenThatCannotFindItsOwnNewBlockDeviceFails)
{
    SKIP_WITHOUT_BLOCK_NODES();
    struct Case {
        const char* name;
        std::string platform;
        std::vector<std::string> settings;
        const char* transports;
        std::string message;
        // 0 for the cases refused before the library opens the disk (the platform and the
        // transports); 1 for the cases refused after it.
        std::size_t opens; // the library was asked to open the disk (and closed it)
    };
    const std::string lib64 = korvax::paths::vmware_lib_dir() + "/lib64/libdiskLibPlugin.so";
    // clang-format off
    const std::vector<Case> cases = {
        {"physical host", "Manufacturer: Dell Inc.\nProduct Name: PowerEdge R640\n", {}, "hotadd",
         kOpen + ": For hotadd disks current platform must be:VMware but it is:Manufacturer: Dell Inc.", 0},
        {"no hot-add plug-in", kVmwarePlatform, {"no_hotadd=1"}, "hotadd",
         kOpen + ": unable to find VMware transport:'hotadd' among available VMware transports "
                 "'file:san:nbdssl:nbd'. Please make sure that " + lib64 + " file exists and valid",
         0},
        {"opened in another mode", kVmwarePlatform, {}, "nbd",
         kOpen + ": unable to open remote disk: '[datastore1] web/web.vmdk' in 'hotadd' mode, the current mode is:nbd",
         1},
        {"two new devices", kVmwarePlatform, {"hotadd_nodes=2"}, "hotadd",
         kOpen + ": Too many new disks found:" + dev_ + "/sdb, " + dev_ + "/sdc", 1},
        {"not a block device", kVmwarePlatform, {"hotadd_node_type=file"}, "hotadd",
         kOpen + ": Just founded device:" + dev_ + "/sdb is not a block device", 1},
        {"no new device", kVmwarePlatform, {"hotadd_nodes=0"}, "hotadd",
         kOpen + ": unable to find the just attached hotadd disk, timeout", 1},
    };
    // clang-format on
    const std::string conf = kx_test::vddk_config_file(root_.path());
    const std::string plain = kx_test::read_file(conf);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform(c.platform);
        kx_test::write_file(conf, plain);
        for (const auto& s : c.settings) {
            setting(s);
        }
        ASSERT_TRUE(init());
        ASSERT_TRUE(VmWareDiskLib::connect(c.transports, true));
        // The journal is removed after connect, so the counts cover the open alone.
        std::remove(kx_test::vddk_journal_file(root_.path()).c_str());
        // A sentinel: a failed open must not write to the output.
        std::string device = "unchanged";
        EXPECT_FALSE(lib_.open_remote_disk_as_hotadd(kWeb, VIXDISKLIB_FLAG_OPEN_READ_ONLY, "2000", device));
        EXPECT_EQ(device, "unchanged");
        EXPECT_TRUE(logged("Error", c.message)) << log();
        // The transports are only listed on a VMware platform; the Dell case is refused before
        // that.
        EXPECT_EQ(count_calls("VixDiskLib_ListTransportModes"), c.platform == kVmwarePlatform ? 1u : 0u);
        EXPECT_EQ(count_calls("VixDiskLib_Open"), c.opens);
        EXPECT_EQ(count_calls("VixDiskLib_Close"), c.opens);
        // Neither a refused case nor its clean-up may leave a device node behind.
        for (const char* node : {"/sdb", "/sdc"}) {
            EXPECT_NE(::access((dev_ + node).c_str(), F_OK), 0) << node;
        }
        VmWareDiskLib::deinit();
        // The log is removed so the next case's messages are checked on their own.
        std::remove(log_file_.c_str());
    }
    // An open that went as far as the lock made the lock file.
    EXPECT_EQ(::access(korvax::paths::vmware_hotadd_lock_file().c_str(), F_OK), 0);
}

// With fail=VixDiskLib_Open:2, the second disk's open fails; the failure also detaches the disk
// that attached first, so Close is called once and the first node is gone.
TEST_F(VmWareHotadd, AFailedOpenDetachesTheEarlierDisksToo)
{
    SKIP_WITHOUT_BLOCK_NODES();
    setting("fail=VixDiskLib_Open:2");
    ASSERT_TRUE(init());
    ASSERT_TRUE(VmWareDiskLib::connect("hotadd", true));
    std::string first, second;
    ASSERT_TRUE(lib_.open_remote_disk_as_hotadd(kDb, VIXDISKLIB_FLAG_OPEN_READ_ONLY, "2001", first)) << log();
    EXPECT_FALSE(lib_.open_remote_disk_as_hotadd(kWeb, VIXDISKLIB_FLAG_OPEN_READ_ONLY, "2000", second));
    EXPECT_TRUE(logged("Error", kOpen + ": unable to open remote disk: '[datastore1] web/web.vmdk"));
    EXPECT_TRUE(logged("Info", "Closing previously opened disk:" + first));
    EXPECT_EQ(count_calls("VixDiskLib_Close"), 1u);
    EXPECT_NE(::access(first.c_str(), F_OK), 0);
}

// While another process holds the lock, the open fails after one wait; the two closes that follow
// detach the earlier disk without waiting for the lock again.
TEST_F(VmWareHotadd, TheLockHeldByAnotherProcessFailsTheOpenAfterOneWait)
{
    SKIP_WITHOUT_BLOCK_NODES();
    VmWareDiskLib::Waits waits;
    // A pause of zero leaves the lock wait as the only delay that is measured.
    waits.pause = std::chrono::milliseconds(0);
    waits.hotadd_lock = std::chrono::milliseconds(1000);
    VmWareDiskLib::set_waits(waits);
    ASSERT_TRUE(init());
    ASSERT_TRUE(VmWareDiskLib::connect("hotadd", true));
    std::string first, device;
    ASSERT_TRUE(lib_.open_remote_disk_as_hotadd(kDb, VIXDISKLIB_FLAG_OPEN_READ_ONLY, "2001", first)) << log();
    const std::string lock_file = korvax::paths::vmware_hotadd_lock_file();
    const pid_t holder = hold_lock_elsewhere();
    ASSERT_GT(holder, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(lib_.open_remote_disk_as_hotadd(kWeb, VIXDISKLIB_FLAG_OPEN_READ_ONLY, "2000", device));
    // The road closes again after a failed open, and once more in its
    // clean-up: nothing is left for either.
    lib_.close_opened_remote_disks();
    lib_.close_opened_remote_disks();
    const auto waited = std::chrono::steady_clock::now() - start;
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // One wait for the lock, not one for each of them.
    EXPECT_GE(waited, waits.hotadd_lock);
    EXPECT_LT(waited, 2 * waits.hotadd_lock);
    EXPECT_TRUE(logged("Error", kOpen + ": unable to lock the hotadd lock file: '" + lock_file +
                                    "', error: another process holds it"));
    // Only the earlier disk reached the library's open.
    EXPECT_EQ(count_calls("VixDiskLib_Open"), 1u);
    // The earlier disk is detached all the same.
    EXPECT_EQ(count_logged("void VmWareDiskLib::close_opened_remote_disks(): unable to lock the hotadd lock file: '" +
                           lock_file + "', error: another process holds it, closing the disks without it"),
              1u);
    EXPECT_EQ(count_calls("VixDiskLib_Close"), 1u);
    EXPECT_NE(::access(first.c_str(), F_OK), 0);

    // A missing lock directory fails the open instead of throwing.
    std::filesystem::remove_all(root_ / "var");
    // With the lock's directory removed, opening the lock file fails; the open returns false and
    // logs the error.
    EXPECT_FALSE(lib_.open_remote_disk_as_hotadd(kWeb, VIXDISKLIB_FLAG_OPEN_READ_ONLY, "2000", device));
    EXPECT_TRUE(logged("Error", kOpen + ": unable to lock the hotadd lock file: '" + lock_file +
                                    "', error: No such file or directory"));
}

// The termination is one-way for the process: each case runs in a child
// process, which reports in its exit status whether the attach opened a
// disk and whether the termination was over in time.
int attach_outcome(bool opened, bool termination_in_time)
{
    // Bit 1 for an attach that opened a disk, bit 2 for a termination that ended in time. The
    // expected attach_outcome(false, true) is 2.
    return (opened ? 1 : 0) | (termination_in_time ? 2 : 0);
}

// A termination during an attach must stop it at once, whether it is waiting for its device or for
// a lock held elsewhere, and must close each disk that was opened exactly once.
TEST_F(VmWareHotadd, TheTerminationStopsAnAttachAndDetachesItsDisksAtOnce)
{
    SKIP_WITHOUT_BLOCK_NODES();
    struct Case {
        const char* name;
        const char* setting;
        // Set after the earlier disk has attached, so the attach below waits for the lock and not
        // for a device.
        bool lock_held_elsewhere; // after an earlier disk attached
    };
    const Case cases[] = {
        // The attach waits for its device, which only shows up after the
        // termination's close: it must not be taken for the disk that the
        // close let go.
        {"waiting for its device", "hotadd_nodes=0", false},
        {"waiting for another process's lock", "", true},
    };
    const std::string conf = kx_test::vddk_config_file(root_.path());
    const std::string plain = kx_test::read_file(conf);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kx_test::write_file(conf, plain);
        if (*c.setting != '\0') {
            setting(c.setting);
        }
        std::remove(kx_test::vddk_journal_file(root_.path()).c_str());
        std::remove(log_file_.c_str());
        EXPECT_EXIT(
            {
                VmWareDiskLib::Waits waits;
                waits.pause = std::chrono::milliseconds(10); // a device search of six seconds
                waits.hotadd_lock = std::chrono::seconds(10);
                VmWareDiskLib::set_waits(waits);
                std::string earlier;
                std::string device;
                pid_t holder = 0;
                if (!init() || !VmWareDiskLib::connect("hotadd", true)) {
                    // Exit codes 100 and 101 are outside 0 to 3, so a setup failure can never be
                    // taken for a result.
                    std::exit(100);
                }
                if (c.lock_held_elsewhere) {
                    if (!lib_.open_remote_disk_as_hotadd(kDb, VIXDISKLIB_FLAG_OPEN_READ_ONLY, "2001", earlier) ||
                        (holder = hold_lock_elsewhere()) <= 0) {
                        std::exit(101);
                    }
                }
                bool opened = true;
                std::thread attach([&] {
                    opened = lib_.open_remote_disk_as_hotadd(kWeb, VIXDISKLIB_FLAG_OPEN_READ_ONLY, "2000", device);
                });
                // The attach is under way: waiting for its device once its
                // disk opened, or for the lock.
                for (int i = 0; i < 3000 && count_calls("VixDiskLib_Open") == 0; ++i) {
                    usleep(1000);
                }
                usleep(100 * 1000);
                const auto start = std::chrono::steady_clock::now();
                VmWareDiskLib::end_session_on_termination(std::chrono::seconds(5));
                lib_.close_opened_remote_disks();
                const bool in_time = std::chrono::steady_clock::now() - start < std::chrono::seconds(3);
                // A device that shows up now belongs to no attach of ours.
                ::mknod((dev_ + "/sdb").c_str(), S_IFBLK | 0600, makedev(7, 252));
                attach.join();
                if (holder > 0) {
                    ::kill(holder, SIGKILL);
                    ::waitpid(holder, nullptr, 0);
                }
                std::exit(attach_outcome(opened || device != "", in_time));
            },
            ::testing::ExitedWithCode(attach_outcome(false, true)), "");
        EXPECT_TRUE(logged("Info", kOpen + ": the attach is stopped by the termination of the module")) << log();
        // Every disk that opened was closed, once.
        EXPECT_EQ(count_calls("VixDiskLib_Close"), count_calls("VixDiskLib_Open"));
        EXPECT_EQ(count_calls("VixDiskLib_Close"), 1u);
        EXPECT_EQ(count_logged("Closing previously opened disk:"), 1u);
        // Removes the node the child made, so that it is not in the next case's device directory.
        std::remove((dev_ + "/sdb").c_str());
    }
}

TEST_F(VmWareHotadd, NoAttachCallsTheLibraryAfterTheTerminationEndedTheSession)
{
    // A termination between two disks: the next attach comes after the end
    // of the session, or is in its first call of the library when the
    // termination begins. Either way nothing reaches the library after its
    // end, and the attach is stopped without an error.
    SKIP_WITHOUT_BLOCK_NODES();
    struct Case {
        const char* name;
        bool during_the_attach;
    };
    const Case cases[] = {
        {"the attach comes after the end of the session", false},
        {"the attach is under way when the termination begins", true},
    };
    const std::string conf = kx_test::vddk_config_file(root_.path());
    const std::string plain = kx_test::read_file(conf);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kx_test::write_file(conf, plain);
        if (c.during_the_attach) {
            // The 500 ms delay keeps the second attach inside its first library call when the
            // termination starts 100 ms in.
            setting("delay=VixDiskLib_ListTransportModes:500");
        }
        std::remove(kx_test::vddk_journal_file(root_.path()).c_str());
        std::remove(log_file_.c_str());
        EXPECT_EXIT(
            {
                std::string first;
                if (!init() || !VmWareDiskLib::connect("hotadd", true) ||
                    !lib_.open_remote_disk_as_hotadd(kDb, VIXDISKLIB_FLAG_OPEN_READ_ONLY, "2001", first)) {
                    std::exit(100);
                }
                std::string device;
                bool opened = true;
                const auto attach = [&] {
                    opened = lib_.open_remote_disk_as_hotadd(kWeb, VIXDISKLIB_FLAG_OPEN_READ_ONLY, "2000", device);
                };
                if (c.during_the_attach) {
                    std::thread second(attach);
                    usleep(100 * 1000);
                    VmWareDiskLib::end_session_on_termination(std::chrono::seconds(5));
                    second.join();
                } else {
                    VmWareDiskLib::end_session_on_termination(std::chrono::seconds(5));
                    attach();
                }
                lib_.close_opened_remote_disks();
                std::exit(opened || !device.empty() ? 1 : 0);
            },
            ::testing::ExitedWithCode(0), "");
        const std::vector<std::string> calls = journal();
        ASSERT_FALSE(calls.empty());
        // Exit must be the last line: the library gets no call after the session has ended.
        EXPECT_EQ(calls.back(), "VixDiskLib_Exit -> void") << ::testing::PrintToString(calls);
        // Only the first disk was ever opened.
        EXPECT_EQ(count_calls("VixDiskLib_Open"), 1u);
        EXPECT_TRUE(logged("Info", kOpen + ": the attach is stopped by the termination of the module")) << log();
        // The stopped attach is logged at Info, so no "Error:" may appear anywhere in the log.
        EXPECT_EQ(log().find("Error:"), std::string::npos) << log();
    }
}

TEST_F(VmWareHotadd, TheTerminationWaitsForDetachedDevicesOnlyBriefly)
{
    // The system never finishes the detach: the devices stay. The close of
    // the termination gives up on them after a short while, naming each.
    SKIP_WITHOUT_BLOCK_NODES();
    // With hotadd_nodes_stay=1 the device nodes are never removed, so the close has to give up on
    // them.
    setting("hotadd_nodes_stay=1");
    EXPECT_EXIT(
        {
            VmWareDiskLib::Waits waits;
            waits.pause = std::chrono::milliseconds(20); // 299 checks take six seconds
            waits.detach_on_termination = std::chrono::milliseconds(300);
            VmWareDiskLib::set_waits(waits);
            std::string web;
            std::string db;
            if (!init() || !VmWareDiskLib::connect("hotadd", true) ||
                !lib_.open_remote_disk_as_hotadd(kWeb, VIXDISKLIB_FLAG_OPEN_READ_ONLY, "2000", web) ||
                !lib_.open_remote_disk_as_hotadd(kDb, VIXDISKLIB_FLAG_OPEN_READ_ONLY, "2001", db)) {
                std::exit(100);
            }
            const auto start = std::chrono::steady_clock::now();
            VmWareDiskLib::end_session_on_termination(std::chrono::seconds(5));
            lib_.close_opened_remote_disks();
            std::exit(std::chrono::steady_clock::now() - start < std::chrono::seconds(2) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // One warning for each device that did not go, naming its path.
    for (const char* device : {"/sdb", "/sdc"}) {
        EXPECT_TRUE(logged("Warning", kClose + ": the termination does not wait longer for the device " + dev_ +
                                          device + " to go; the disk may still be attached to this machine"))
            << log();
    }
}

// A symbolic link at the lock path makes the open fail before the library is called, and leaves
// the link's target unchanged; a lock file with contents is not truncated by a close.
TEST_F(VmWareHotadd, TheLockFileIsNeitherFollowedNorEmptied)
{
    ASSERT_TRUE(init());
    ASSERT_TRUE(VmWareDiskLib::connect("hotadd", true));
    const std::string lock_file = korvax::paths::vmware_hotadd_lock_file();
    const std::string target = root_ / "elsewhere";
    kx_test::write_file(target, "another file");
    // The link points at another file whose contents must survive.
    ASSERT_EQ(::symlink(target.c_str(), lock_file.c_str()), 0);
    std::string device;
    EXPECT_FALSE(lib_.open_remote_disk_as_hotadd(kWeb, VIXDISKLIB_FLAG_OPEN_READ_ONLY, "2000", device));
    EXPECT_TRUE(logged("Error", kOpen + ": unable to lock the hotadd lock file: '" + lock_file +
                                    "', error: Too many levels of symbolic links"));
    // The lock is taken before the library's open, so a failed lock means no Open call.
    EXPECT_EQ(count_calls("VixDiskLib_Open"), 0u);
    EXPECT_EQ(kx_test::read_file(target), "another file");

    // A lock file that holds something keeps it.
    ASSERT_EQ(::unlink(lock_file.c_str()), 0);
    // A regular lock file with contents: the close must leave "kept" in it.
    kx_test::write_file(lock_file, "kept");
    lib_.close_opened_remote_disks();
    EXPECT_EQ(kx_test::read_file(lock_file), "kept");
}

// Once sdb to sdz are all taken, the next device, sdaa, must still be found as the new disk.
TEST_F(VmWareHotadd, DeviceNamesBeyondSdzAreCandidates)
{
    SKIP_WITHOUT_BLOCK_NODES();
    // sdb to sdz are taken: the next disk is sdaa.
    for (char c = 'b'; c <= 'z'; ++c) {
        // Regular files that are there before the attach, so none of them counts as new.
        kx_test::write_file(dev_ + "/sd" + c, "");
    }
    ASSERT_TRUE(init());
    ASSERT_TRUE(VmWareDiskLib::connect("hotadd", true));
    // The stand-in names only sdb to sdz; the host names the next one sdaa.
    setting("hotadd_nodes=0");
    std::thread attach([&] {
        // Waits up to 500 × 2 ms = 1 s for the library's open, then makes the node that the attach
        // is waiting for.
        for (int i = 0; i < 500 && count_calls("VixDiskLib_Open") == 0; ++i) {
            usleep(2000);
        }
        ::mknod((dev_ + "/sdaa").c_str(), S_IFBLK | 0600, makedev(7, 251));
    });
    VmWareDiskLib::Waits slow;
    // A pause of 5 ms makes the device search look again quickly, so sdaa is found soon after it
    // appears.
    slow.pause = std::chrono::milliseconds(5);
    slow.hotadd_lock = std::chrono::milliseconds(300);
    VmWareDiskLib::set_waits(slow);
    std::string device;
    const bool opened = lib_.open_remote_disk_as_hotadd(kWeb, VIXDISKLIB_FLAG_OPEN_READ_ONLY, "2000", device);
    attach.join();
    EXPECT_TRUE(opened) << log();
    EXPECT_EQ(device, dev_ + "/sdaa");
}

} // namespace

// The backup road with hot-add: the archive lists the attached devices, and
// the release after kxfd detaches them and ends the session.
TEST_F(VmWareHotadd, ABackupAttachesEveryDiskUntilItsRelease)
{
    // A hot-add backup attaches each disk and records its device in the archive; the session stays
    // open until the release after the backup. If one disk fails, the backup detaches the other
    // and ends the session itself.
    SKIP_WITHOUT_BLOCK_NODES();
    struct Case {
        const char* name;
        const char* fault;
        bool attached;
    };
    // Calls are counted in the process: the second open of the process fails.
    for (const Case c : {Case{"the second disk does not attach", "fail=VixDiskLib_Open:2", false},
                         Case{"every disk attaches", "", true}}) {
        SCOPED_TRACE(c.name);
        if (*c.fault != '\0') {
            setting(c.fault);
        }
        // A fresh directory for each case, so one case's archive is not seen by the next.
        kx_test::TempDir op;
        kx_vm_test::TestVmModule module;
        ASSERT_TRUE(module.parse(
            {"-b", kx_vddk_test::kVmId, "-d", op.path(), "-n", "arc", "-m", "media", "-e", "use_hotadd:y"}));
        ASSERT_EQ(module.get_special_parameters(), 0);
        VMSpec spec;
        spec.disks.resize(2);
        spec.disks[0].key = "2000";
        spec.disks[0].vmdk_file = kWeb;
        spec.disks[1].key = "2001";
        spec.disks[1].vmdk_file = kDb;
        // The archive maps paths to names; each attached device is added with its disk's key as
        // the value.
        std::map<std::string, std::string> archive = {{op / "arc/vm.config", "vm.config"}};
        ASSERT_TRUE(init());
        // The journal is removed after init, so the counts cover only the backup and the release.
        std::remove(kx_test::vddk_journal_file(root_.path()).c_str());

        EXPECT_EQ(module.backup_virtual_disks(spec, archive, op / "arc"), c.attached) << log();
        if (c.attached) {
            EXPECT_EQ(archive,
                      (std::map<std::string, std::string>{
                          {dev_ + "/sdb", "2000"}, {dev_ + "/sdc", "2001"}, {op / "arc/vm.config", "vm.config"}}));
            // Before the release, the session is still open.
            EXPECT_EQ(count_calls("VixDiskLib_Exit"), 0u);
            EXPECT_TRUE(module.release_resource_after_backup());
        } else {
            EXPECT_TRUE(logged("Error", "bool KxModule_VmWare_VM::backup_virtual_disks(const VMSpec&, "
                                        "std::map<std::__cxx11::basic_string<char>, std::__cxx11::basic_string<char> "
                                        ">&, const string&): failed to open remote disk: '[datastore1] db/db.vmdk'"));
        }
        // When every disk attaches, both are closed at the release; when the second fails, only
        // the first had been opened.
        EXPECT_EQ(count_calls("VixDiskLib_Close"), c.attached ? 2u : 1u);
        // Either way the access is ended and the library exited once: by the release, or by the
        // failed backup.
        EXPECT_EQ(count_calls("VixDiskLib_EndAccess"), 1u);
        EXPECT_EQ(count_calls("VixDiskLib_Exit"), 1u);
        // No device node is left, whichever way the backup ended.
        for (const char* node : {"/sdb", "/sdc"}) {
            EXPECT_NE(::access((dev_ + node).c_str(), F_OK), 0) << node;
        }
    }
}
