// The stand-in disk library, called through our declaration of the
// interface, in a root laid out by install_standins with a described (not
// running) simulated server.
#include "kx_test_support.h"
#include "standins.h"
#include "vixdisklib_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* const kThumb = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01";
const char* const kDisk = "[datastore1] web/web.vmdk";
constexpr VixDiskLibSectorType kSectors = 64;

// Gives deterministic bytes where byte i is (7*i + seed) mod 256. For example, seed 1 starts 1, 8,
// 15 and seed 99 starts 99, 106. Tests compare the disk against seed 1, which is what SetUp
// writes, so data written with another seed is told apart from the original content.
std::vector<uint8_t> pattern(size_t bytes, uint8_t seed)
{
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        v[i] = static_cast<uint8_t>((i * 7 + seed) & 0xff);
    }
    return v;
}

// Each test gets a fresh temporary root. params_ stores data() pointers into the string members
// below, so any reassigned string must be pointed to again before the next call that reads
// params_.
class VddkStandin : public ::testing::Test {
protected:
    // The settings file must exist before any init() call, because init fails without it. The
    // described server accepts the host vc.test, this thumbprint and the user admin, whose
    // password contains a colon.
    void SetUp() override
    {
        sim_info_ = root_ / "sim-info.json";
        kx_test::install_standins(root_.path(), sim_info_);
        kx_test::write_file(sim_info_, R"({"host": "vc.test", "port": 443, "thumbprint": ")" + std::string(kThumb) +
                                           R"(", "ca_file": "/nonexistent", "datastores_dir": ")" +
                                           (root_ / "datastores") + R"(", "users": {"admin": "s3cret:x"}})");
        // Fills the flat file behind kDisk with the seed-1 pattern, which later tests compare
        // against.
        disk_file_ = root_ / "datastores/datastore1/web/web.vmdk";
        const auto p = pattern(kSectors * VIXDISKLIB_SECTOR_SIZE, 1);
        kx_test::write_file(disk_file_, std::string(p.begin(), p.end()));
        libdir_ = root_ / "lib/vmware-lib";
        user_ = "admin";
        password_ = "s3cret:x";
        server_ = "vc.test";
        thumb_ = kThumb;
        vmx_ = "moref=vm-42";
    }

    // Releases in reverse order of acquisition: disk, then connection, then parameter record, and
    // finally Exit. Tests that tear down by hand null the members afterwards so that a second pass
    // skips them.
    void TearDown() override
    {
        if (disk_ != nullptr) {
            VixDiskLib_Close(disk_);
        }
        if (conn_ != nullptr) {
            VixDiskLib_Disconnect(conn_);
        }
        if (params_ != nullptr) {
            VixDiskLib_FreeConnectParams(params_);
        }
        VixDiskLib_Exit();
    }

    void setting(const std::string& line)
    {
        kx_test::add_standin_setting(kx_test::vddk_config_file(root_.path()), line);
    }

    // Uses version 7.0, null log, warning and panic callbacks, and an empty configFile. The
    // journal records each of these values.
    VixError init() { return VixDiskLib_InitEx(7, 0, nullptr, nullptr, nullptr, libdir_.c_str(), ""); }

    // Allocates and fills the record as the module does.
    void fill_params()
    {
        // The string members must outlive the record and stay unmodified while it points into
        // them.
        params_ = VixDiskLib_AllocateConnectParams();
        ASSERT_NE(params_, nullptr);
        params_->specType = VIXDISKLIB_SPEC_VMX;
        params_->vmxSpec = vmx_.data();
        params_->serverName = server_.data();
        params_->thumbPrint = thumb_.data();
        params_->credType = VIXDISKLIB_CRED_UID;
        params_->creds.uid.userName = user_.data();
        params_->creds.uid.password = password_.data();
    }

    // A null modes argument lets Open pick its default, which the tests expect to be nbdssl.
    VixError connect(bool read_only, const char* modes = nullptr)
    {
        return VixDiskLib_ConnectEx(params_, read_only ? 1 : 0, nullptr, modes, &conn_);
    }

    // Each step needs the one before it: init, then the parameter record, then the connection,
    // then the disk handle in member disk_.
    void open_session(bool read_only, uint32 flags, const char* modes = nullptr)
    {
        ASSERT_EQ(init(), VIX_OK);
        fill_params();
        ASSERT_EQ(connect(read_only, modes), VIX_OK);
        ASSERT_EQ(VixDiskLib_Open(conn_, kDisk, flags, &disk_), VIX_OK);
    }

    std::vector<std::string> journal() { return kx_test::journal_lines(kx_test::vddk_journal_file(root_.path())); }

    kx_test::TempRoot root_;
    std::string sim_info_, disk_file_, libdir_;
    std::string user_, password_, server_, thumb_, vmx_;
    VixDiskLibConnectParams* params_ = nullptr;
    VixDiskLibConnection conn_ = nullptr;
    VixDiskLibHandle disk_ = nullptr;
};

TEST_F(VddkStandin, WriteThenReadRoundTripsThroughTheFlatFileAndIsJournalled)
{
    // Opens a writable connection with no open flags.
    open_session(false, 0);
    VixDiskLibInfo* info = nullptr;
    ASSERT_EQ(VixDiskLib_GetInfo(disk_, &info), VIX_OK);
    EXPECT_EQ(info->capacity, kSectors);
    VixDiskLib_FreeInfo(info);

    // Seed 99 differs from the seed-1 content, so the write is visible in the file.
    const auto data = pattern(8 * VIXDISKLIB_SECTOR_SIZE, 99);
    // Covers sectors 10 through 17.
    ASSERT_EQ(VixDiskLib_Write(disk_, 10, 8, data.data()), VIX_OK);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(VixDiskLib_Read(disk_, 10, 8, back.data()), VIX_OK);
    EXPECT_EQ(back, data);
    const std::string file = kx_test::read_file(disk_file_);
    EXPECT_EQ(file.size(), kSectors * VIXDISKLIB_SECTOR_SIZE);
    // The write lands at byte 10*512 = 5120 and spans 8*512 = 4096 bytes.
    EXPECT_EQ(file.substr(10 * 512, data.size()), std::string(data.begin(), data.end()));
    // Sectors 0 to 9 still hold the original pattern, so the write touched nothing before its
    // range.
    EXPECT_EQ(file.substr(0, 10 * 512),
              std::string(reinterpret_cast<const char*>(pattern(kSectors * 512, 1).data()), 10 * 512));

    // Closing and disconnecting explicitly puts those journal lines in place before the journal is
    // read. Nulling the members keeps TearDown from closing them a second time.
    ASSERT_EQ(VixDiskLib_Close(disk_), VIX_OK);
    disk_ = nullptr;
    ASSERT_EQ(VixDiskLib_Disconnect(conn_), VIX_OK);
    conn_ = nullptr;
    // The connection is numbered 1 and the disk handle 2. The password never appears, and the null
    // transport modes resolve to nbdssl at Open.
    const std::vector<std::string> expected = {
        "VixDiskLib_InitEx major=7 minor=0 libDir=\"" + libdir_ + "\" configFile=\"\" -> 0",
        "VixDiskLib_AllocateConnectParams -> ok",
        "VixDiskLib_ConnectEx vmxSpec=\"moref=vm-42\" server=\"vc.test\" thumbprint=\"" + std::string(kThumb) +
            "\" credType=1 user=\"admin\" port=0 nfcHostPort=0 readOnly=0 snapshotRef=null transportModes=null "
            "connection=1 -> 0",
        "VixDiskLib_Open connection=1 path=\"[datastore1] web/web.vmdk\" flags=0 handle=2 mode=\"nbdssl\" readOnly=0 -> 0",
        "VixDiskLib_GetInfo handle=2 capacity=64 -> 0",
        "VixDiskLib_FreeInfo -> void",
        "VixDiskLib_Write handle=2 start=10 count=8 -> 0",
        "VixDiskLib_Read handle=2 start=10 count=8 -> 0",
        "VixDiskLib_Close handle=2 -> 0",
        "VixDiskLib_Disconnect connection=1 open_disks=0 -> 0",
    };
    EXPECT_EQ(journal(), expected);
    // The password must not leak into the journal in any form.
    EXPECT_EQ(kx_test::read_file(kx_test::vddk_journal_file(root_.path())).find("s3cret"), std::string::npos);
}

TEST_F(VddkStandin, WriteIsRefusedOnAReadOnlyFlagOrConnection)
{
    struct Case {
        bool read_only_connection;
        uint32 flags;
    };
    // The two ways of being read-only: a read-only connection with no flags, or a writable
    // connection with the read-only open flag.
    for (const Case c : {Case{true, 0}, Case{false, VIXDISKLIB_FLAG_OPEN_READ_ONLY}}) {
        SCOPED_TRACE(c.flags);
        open_session(c.read_only_connection, c.flags);
        const auto data = pattern(512, 5);
        EXPECT_EQ(VixDiskLib_Write(disk_, 0, 1, data.data()), static_cast<VixError>(VIX_E_FILE_READ_ONLY));
        std::vector<uint8_t> back(512);
        // Reads are still served on a read-only handle.
        EXPECT_EQ(VixDiskLib_Read(disk_, 0, 1, back.data()), VIX_OK);
        // Ends the whole session, including Exit, so the next iteration can init again. The nulls
        // stop the fixture's own TearDown from releasing the same objects twice.
        TearDown();
        disk_ = nullptr;
        conn_ = nullptr;
        params_ = nullptr;
    }
    // After both refused writes the file still holds exactly the original bytes.
    const auto original = pattern(kSectors * 512, 1);
    EXPECT_EQ(kx_test::read_file(disk_file_), std::string(original.begin(), original.end()));
}

TEST_F(VddkStandin, TransfersOutsideTheCapacityFail)
{
    open_session(false, 0);
    std::vector<uint8_t> buf(4 * 512);
    // Sector 63 is the last valid sector.
    EXPECT_EQ(VixDiskLib_Read(disk_, kSectors - 1, 1, buf.data()), VIX_OK);
    // A zero-count transfer that starts exactly at the capacity is accepted.
    EXPECT_EQ(VixDiskLib_Read(disk_, kSectors, 0, buf.data()), VIX_OK);
    // 63 + 2 = 65, which exceeds the 64 sectors.
    EXPECT_EQ(VixDiskLib_Read(disk_, kSectors - 1, 2, buf.data()), static_cast<VixError>(VIX_E_DISK_OUTOFRANGE));
    // start + count wraps around to 1 in 64-bit arithmetic, yet the call must still report out of
    // range.
    EXPECT_EQ(VixDiskLib_Read(disk_, UINT64_MAX, 2, buf.data()), static_cast<VixError>(VIX_E_DISK_OUTOFRANGE));
    // 62 + 4 = 66 exceeds the capacity. The failed write must also not grow the file, which the
    // last check confirms.
    EXPECT_EQ(VixDiskLib_Write(disk_, kSectors - 2, 4, buf.data()), static_cast<VixError>(VIX_E_DISK_OUTOFRANGE));
    // A null buffer is rejected as an invalid argument.
    EXPECT_EQ(VixDiskLib_Read(disk_, 0, 1, nullptr), static_cast<VixError>(VIX_E_INVALID_ARG));
    EXPECT_EQ(kx_test::read_file(disk_file_).size(), kSectors * 512);
}

TEST_F(VddkStandin, ConnectChecksServerThumbprintCredentialsAndMachine)
{
    struct Case {
        const char* name;
        std::string server, thumb, user, password, vmx;
        VixDiskLibCredType cred;
        VixError expected;
    };
    // A lower-cased copy of the thumbprint. The good case with it expects success, so the
    // thumbprint comparison ignores case.
    const std::string lower = [] {
        std::string t = kThumb;
        for (auto& ch : t) {
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        return t;
    }();
    const std::vector<Case> cases = {
        {"good", "vc.test", kThumb, "admin", "s3cret:x", "moref=vm-42", VIXDISKLIB_CRED_UID, VIX_OK},
        {"thumbprint in lower case", "vc.test", lower, "admin", "s3cret:x", "moref=vm-42", VIXDISKLIB_CRED_UID, VIX_OK},
        {"other server", "vc.other", kThumb, "admin", "s3cret:x", "moref=vm-42", VIXDISKLIB_CRED_UID,
         VIX_E_CANNOT_CONNECT_TO_HOST},
        {"other thumbprint", "vc.test", "00:11", "admin", "s3cret:x", "moref=vm-42", VIXDISKLIB_CRED_UID,
         VIX_E_CANNOT_CONNECT_TO_HOST},
        {"password cut at its colon", "vc.test", kThumb, "admin", "s3cret", "moref=vm-42", VIXDISKLIB_CRED_UID,
         VIX_E_FAIL},
        {"unknown user", "vc.test", kThumb, "root", "s3cret:x", "moref=vm-42", VIXDISKLIB_CRED_UID, VIX_E_FAIL},
        {"session credentials", "vc.test", kThumb, "admin", "s3cret:x", "moref=vm-42", VIXDISKLIB_CRED_SESSIONID,
         VIX_E_NOT_SUPPORTED},
        {"no moref", "vc.test", kThumb, "admin", "s3cret:x", "vm-42", VIXDISKLIB_CRED_UID, VIX_E_INVALID_ARG},
    };
    // One init and one parameter record serve every case.
    ASSERT_EQ(init(), VIX_OK);
    fill_params();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_ = c.server;
        thumb_ = c.thumb;
        user_ = c.user;
        password_ = c.password;
        vmx_ = c.vmx;
        // Assigning the strings may reallocate their buffers, so every pointer in the record is
        // set again for each case.
        params_->vmxSpec = vmx_.data();
        params_->serverName = server_.data();
        params_->thumbPrint = thumb_.data();
        params_->creds.uid.userName = user_.data();
        params_->creds.uid.password = password_.data();
        params_->credType = c.cred;
        EXPECT_EQ(connect(true), c.expected);
        // PrepareForAccess is expected to return the same result as ConnectEx, so it checks the
        // same server, thumbprint, credentials and machine.
        EXPECT_EQ(VixDiskLib_PrepareForAccess(params_, "host_a full_backup_vm-42"), c.expected);
        if (conn_ != nullptr) {
            VixDiskLib_Disconnect(conn_);
            conn_ = nullptr;
        }
    }
    // Even the failed logins must not write the password to the journal.
    EXPECT_EQ(kx_test::read_file(kx_test::vddk_journal_file(root_.path())).find("s3cret"), std::string::npos);
}

TEST_F(VddkStandin, DiskPathsMapIntoTheDatastoreDirectoryOnly)
{
    // This file sits one level above datastore1, so a path that escaped the datastore would find a
    // real file. The escaping cases expect INVALID_ARG rather than FILE_NOT_FOUND.
    kx_test::write_file(root_ / "datastores/secret.vmdk", std::string(512, 'x'));
    struct Case {
        const char* path;
        VixError expected;
    };
    // Only the "[name] relative/path" form, with a non-empty name and one space after the bracket,
    // is accepted. ".." is refused both in the datastore name and in the relative part.
    const std::vector<Case> cases = {
        {kDisk, VIX_OK},
        {"[datastore1] missing.vmdk", VIX_E_FILE_NOT_FOUND},
        {"[datastore1] ../secret.vmdk", VIX_E_INVALID_ARG},
        {"[..] secret.vmdk", VIX_E_INVALID_ARG},
        {"[datastore1/..] secret.vmdk", VIX_E_INVALID_ARG},
        {"datastore1 web/web.vmdk", VIX_E_INVALID_ARG},
        {"[datastore1]web/web.vmdk", VIX_E_INVALID_ARG},
        {"[] web.vmdk", VIX_E_INVALID_ARG},
    };
    ASSERT_EQ(init(), VIX_OK);
    fill_params();
    ASSERT_EQ(connect(true), VIX_OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        VixDiskLibHandle h = nullptr;
        EXPECT_EQ(VixDiskLib_Open(conn_, c.path, 0, &h), c.expected);
        // Closes only when Open handed back a handle.
        if (h != nullptr) {
            EXPECT_EQ(VixDiskLib_Close(h), VIX_OK);
        }
    }
}

TEST_F(VddkStandin, ConcurrentCallsOnOneHandleFailButSeveralHandlesWorkInParallel)
{
    // Each I/O takes 500 ms, so the first read is still running when the second arrives 100 ms
    // later.
    setting("io_delay_ms=500");
    open_session(true, VIXDISKLIB_FLAG_OPEN_READ_ONLY);
    VixError first = VIX_OK, second = VIX_OK;
    std::vector<uint8_t> a(512), b(512);
    std::thread t([&] { first = VixDiskLib_Read(disk_, 0, 1, a.data()); });
    usleep(100 * 1000);
    second = VixDiskLib_Read(disk_, 1, 1, b.data());
    t.join();
    // Whichever call came second was refused; the other one was served.
    EXPECT_EQ(std::min(first, second), VIX_OK);
    EXPECT_EQ(std::max(first, second), static_cast<VixError>(VIX_E_OBJECT_IS_BUSY));

    VixDiskLibHandle other = nullptr;
    // A second handle on the same disk, opened on the same connection.
    ASSERT_EQ(VixDiskLib_Open(conn_, kDisk, VIXDISKLIB_FLAG_OPEN_READ_ONLY, &other), VIX_OK);
    std::thread u([&] { first = VixDiskLib_Read(disk_, 0, 1, a.data()); });
    usleep(100 * 1000);
    second = VixDiskLib_Read(other, 1, 1, b.data());
    u.join();
    // Overlapping reads on different handles are both served.
    EXPECT_EQ(first, VIX_OK);
    EXPECT_EQ(second, VIX_OK);
    EXPECT_EQ(VixDiskLib_Close(other), VIX_OK);
}

TEST_F(VddkStandin, AccessAnnouncementsArePairedPerMachine)
{
    ASSERT_EQ(init(), VIX_OK);
    fill_params();
    // Ending access without a prior prepare fails.
    EXPECT_EQ(VixDiskLib_EndAccess(params_, "h_id"), static_cast<VixError>(VIX_E_FAIL));
    EXPECT_EQ(VixDiskLib_PrepareForAccess(params_, "h_id"), VIX_OK);
    EXPECT_EQ(VixDiskLib_EndAccess(params_, "h_id"), VIX_OK);
    // A second end without a new prepare fails, so prepares and ends pair one to one.
    EXPECT_EQ(VixDiskLib_EndAccess(params_, "h_id"), static_cast<VixError>(VIX_E_FAIL));
    // An empty identity string is refused.
    EXPECT_EQ(VixDiskLib_PrepareForAccess(params_, ""), static_cast<VixError>(VIX_E_INVALID_ARG));

    // The access to one machine says nothing about another one.
    EXPECT_EQ(VixDiskLib_PrepareForAccess(params_, "h_id"), VIX_OK);
    std::string other = "moref=vm-43";
    // The grant is kept per machine, keyed on vmxSpec, so vm-43 has no grant to end.
    params_->vmxSpec = other.data();
    EXPECT_EQ(VixDiskLib_EndAccess(params_, "h_id"), static_cast<VixError>(VIX_E_FAIL));
    // Points back at vmx_ so this end matches the grant for vm-42 and the record no longer points
    // into the local string.
    params_->vmxSpec = vmx_.data();
    EXPECT_EQ(VixDiskLib_EndAccess(params_, "h_id"), VIX_OK);
}

TEST_F(VddkStandin, PrepareForAccessSwitches)
{
    // With prepare_fail=2 the first two prepares fail. prepare_already_granted then answers the
    // third with the already-granted code, and the end that follows still succeeds.
    setting("prepare_fail=2");
    setting("prepare_already_granted=1");
    ASSERT_EQ(init(), VIX_OK);
    fill_params();
    EXPECT_EQ(VixDiskLib_PrepareForAccess(params_, "h_id"), static_cast<VixError>(VIX_E_FAIL));
    EXPECT_EQ(VixDiskLib_PrepareForAccess(params_, "h_id"), static_cast<VixError>(VIX_E_FAIL));
    EXPECT_EQ(VixDiskLib_PrepareForAccess(params_, "h_id"), KX_VIX_ACCESS_ALREADY_GRANTED);
    EXPECT_EQ(VixDiskLib_EndAccess(params_, "h_id"), VIX_OK);
}

TEST_F(VddkStandin, FailTheNthCallOfAFunction)
{
    // The form is function:n:code, so the second Read returns 16000. The test expects that value
    // to equal VIX_E_DISK_INVAL.
    setting("fail=VixDiskLib_Read:2:16000");
    // Without a code, the first AllocateConnectParams returns null.
    setting("fail=VixDiskLib_AllocateConnectParams:1");
    // The record is allocated before the library is initialised, so the
    // switches already hold then, from the root's library directory.
    EXPECT_EQ(VixDiskLib_AllocateConnectParams(), nullptr);
    // fill_params makes the second allocation, which succeeds because only the first call fails.
    open_session(true, 0);
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(VixDiskLib_Read(disk_, 0, 1, buf.data()), VIX_OK);
    EXPECT_EQ(VixDiskLib_Read(disk_, 0, 1, buf.data()), static_cast<VixError>(VIX_E_DISK_INVAL));
    // Only the nth call fails; the call after it succeeds again.
    EXPECT_EQ(VixDiskLib_Read(disk_, 0, 1, buf.data()), VIX_OK);
    const auto lines = journal();
    ASSERT_FALSE(lines.empty());
    // The injected failure comes before InitEx, so it is the first journal line.
    EXPECT_EQ(lines.front(), "VixDiskLib_AllocateConnectParams -> null reason=\"injected\"");
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "VixDiskLib_Read handle=2 start=0 count=1 -> 16000 reason=\"injected\""),
        lines.end());
}

TEST_F(VddkStandin, AMisspeltSettingFailsInit)
{
    const std::string conf = kx_test::vddk_config_file(root_.path());
    const std::string good = kx_test::read_file(conf);
    // Each line is either a value that is not a number or flag, an unknown function, a count of 0,
    // a fail switch on the void FreeInfo, a zero code, a panic switch with a code, a misspelt key,
    // or a key with no value.
    for (const char* line :
         {"hotadd_node_type=char", "hotadd_nodes=two", "hotadd_dev_dir=", "quiet=maybe", "fail=VixDiskLib_Raed:1",
          "fail=VixDiskLib_Read:0", "fail=VixDiskLib_FreeInfo:1", "fail=VixDiskLib_Read:1:0",
          "panic=VixDiskLib_Open:1:5", "io_delay_ms=fast", "no_hotadd=maybe", "nohotadd=1", "prepare_fail"}) {
        SCOPED_TRACE(line);
        // Rewrites the whole file each time, so only one bad line is present per case.
        kx_test::write_file(conf, good + line + "\n");
        EXPECT_EQ(init(), static_cast<VixError>(VIX_E_FAIL));
        ASSERT_FALSE(journal().empty());
        // The failing init's last journal line must quote the offending setting.
        EXPECT_NE(journal().back().find(line), std::string::npos) << journal().back();
    }
    // These are accepted, including a panic switch on FreeInfo, which a fail switch does not
    // allow.
    kx_test::write_file(conf, good + "no_hotadd=0\nprepare_already_granted=yes\npanic=VixDiskLib_FreeInfo:9\n");
    EXPECT_EQ(init(), VIX_OK);
}

TEST_F(VddkStandin, TransportModesOfferedAndChosen)
{
    ASSERT_EQ(init(), VIX_OK);
    // The default offer, in order of preference.
    EXPECT_STREQ(VixDiskLib_ListTransportModes(), "file:san:hotadd:nbdssl:nbd");
    struct Case {
        const char* requested;
        const char* mode; // null: the open fails
    };
    for (const Case c :
         {Case{nullptr, "nbdssl"}, Case{"hotadd", "hotadd"}, Case{"san:nbd", "san"}, Case{"bogus:nbd", "nbd"}}) {
        SCOPED_TRACE(c.requested != nullptr ? c.requested : "null");
        open_session(true, 0, c.requested);
        EXPECT_STREQ(VixDiskLib_GetTransportMode(disk_), c.mode);
        // Manual teardown includes Exit, which is why init is called again below.
        TearDown();
        disk_ = nullptr;
        conn_ = nullptr;
        params_ = nullptr;
    }

    // no_hotadd removes hotadd from the offer.
    setting("no_hotadd=1");
    ASSERT_EQ(init(), VIX_OK);
    EXPECT_STREQ(VixDiskLib_ListTransportModes(), "file:san:nbdssl:nbd");
    fill_params();
    // A connection that asks only for hotadd still succeeds. The missing mode surfaces at Open as
    // NOT_SUPPORTED.
    ASSERT_EQ(connect(true, "hotadd"), VIX_OK);
    EXPECT_EQ(VixDiskLib_Open(conn_, kDisk, 0, &disk_), static_cast<VixError>(VIX_E_NOT_SUPPORTED));
}

TEST_F(VddkStandin, AHotAddedDiskAppearsAsDeviceNodesUntilItIsClosed)
{
    const std::string dev = root_ / "dev";
    // sdb already exists, so the two nodes are expected to be named sdc and sdd.
    kx_test::write_file(dev + "/sdb", ""); // taken: the nodes take the next free names
    setting("hotadd_dev_dir=" + dev);
    setting("hotadd_nodes=2");
    // With the file type, the nodes are regular files, which S_ISREG checks.
    setting("hotadd_node_type=file");
    open_session(true, 0, "hotadd");
    for (const char* node : {"/sdc", "/sdd"}) {
        struct stat st {};
        EXPECT_EQ(::stat((dev + node).c_str(), &st), 0) << node;
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
    // The Open journal line lists every node path before its result.
    EXPECT_NE(journal().back().find("node=\"" + dev + "/sdc\" node=\"" + dev + "/sdd\" -> 0"), std::string::npos)
        << journal().back();
    // Closing removes the nodes it created and leaves the existing sdb in place.
    ASSERT_EQ(VixDiskLib_Close(disk_), VIX_OK);
    disk_ = nullptr;
    EXPECT_NE(::access((dev + "/sdc").c_str(), F_OK), 0);
    EXPECT_NE(::access((dev + "/sdd").c_str(), F_OK), 0);
    EXPECT_EQ(::access((dev + "/sdb").c_str(), F_OK), 0);

    // Another transport attaches nothing.
    ASSERT_EQ(VixDiskLib_Disconnect(conn_), VIX_OK);
    conn_ = nullptr;
    // Reuses the same parameter record with nbd; the nodes must not reappear.
    ASSERT_EQ(connect(true, "nbd"), VIX_OK);
    ASSERT_EQ(VixDiskLib_Open(conn_, kDisk, 0, &disk_), VIX_OK);
    EXPECT_NE(::access((dev + "/sdc").c_str(), F_OK), 0);
}

TEST_F(VddkStandin, QuietKeepsNoJournalAndLetsConcurrentCallsThrough)
{
    // With quiet=1, no journal is written, the overlapping reads on one handle are both served,
    // and the injected failure of the first Read is expected not to occur.
    setting("quiet=1");
    setting("io_delay_ms=300");
    setting("fail=VixDiskLib_Read:1");
    open_session(true, VIXDISKLIB_FLAG_OPEN_READ_ONLY);
    VixError first = VIX_E_FAIL, second = VIX_E_FAIL;
    std::vector<uint8_t> a(512), b(512);
    std::thread t([&] { first = VixDiskLib_Read(disk_, 0, 1, a.data()); });
    usleep(100 * 1000);
    second = VixDiskLib_Read(disk_, 1, 1, b.data());
    t.join();
    EXPECT_EQ(first, VIX_OK);
    EXPECT_EQ(second, VIX_OK);
    const auto disk = pattern(kSectors * 512, 1);
    // Sectors 0 and 1 of the seed-1 content came back intact.
    EXPECT_TRUE(std::equal(a.begin(), a.end(), disk.begin()));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), disk.begin() + 512));
    EXPECT_TRUE(journal().empty());
}

// Receives the printf-style panic message, prints it to stderr and calls _Exit(10), which ends the
// process without running destructors or atexit handlers.
void exit_from_panic(const char* fmt, va_list args)
{
    std::vfprintf(stderr, fmt, args);
    std::_Exit(10);
}

TEST_F(VddkStandin, PanicSwitchCallsThePanicCallback)
{
    // Panics at the first Open.
    setting("panic=VixDiskLib_Open:1");
    // The block runs in a death-test child process. The exit code must be 10 and stderr must match
    // the message.
    EXPECT_EXIT(
        {
            VixDiskLib_InitEx(7, 0, nullptr, nullptr, exit_from_panic, libdir_.c_str(), "");
            fill_params();
            connect(true);
            VixDiskLib_Open(conn_, kDisk, 0, &disk_);
        },
        ::testing::ExitedWithCode(10), "stand-in panic in VixDiskLib_Open");
}

TEST_F(VddkStandin, AllocatedBlocksFollowTheFileDataRoundedToChunks)
{
    // 1024 sectors, data only in sector 130 and in sectors 600..699.
    const std::string sparse = root_ / "datastores/datastore1/sparse.vmdk";
    {
        // The file is 1024 sectors long, with data only at sector 130 and at sectors 600 to 699.
        const int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 1024 * 512), 0);
        const std::string one(512, 'a'), hundred(100 * 512, 'b');
        ASSERT_EQ(::pwrite(fd, one.data(), one.size(), 130 * 512), static_cast<ssize_t>(one.size()));
        ASSERT_EQ(::pwrite(fd, hundred.data(), hundred.size(), 600 * 512), static_cast<ssize_t>(hundred.size()));
        ::close(fd);
    }
    ASSERT_EQ(init(), VIX_OK);
    fill_params();
    ASSERT_EQ(connect(true), VIX_OK);
    ASSERT_EQ(VixDiskLib_Open(conn_, "[datastore1] sparse.vmdk", 0, &disk_), VIX_OK);
    VixDiskLibBlockList* list = nullptr;
    // With 128-sector chunks, sector 130 falls in chunk [128,256) and sectors 600 to 699 fall in
    // [512,640) and [640,768). The two adjacent chunks merge into {512,256}.
    ASSERT_EQ(VixDiskLib_QueryAllocatedBlocks(disk_, 0, 1024, 128, &list), VIX_OK);
    std::vector<std::pair<uint64_t, uint64_t>> blocks;
    for (uint32 i = 0; i < list->numBlocks; ++i) {
        blocks.emplace_back(list->blocks[i].offset, list->blocks[i].length);
    }
    EXPECT_EQ(blocks, (std::vector<std::pair<uint64_t, uint64_t>>{{128, 128}, {512, 256}}));
    EXPECT_EQ(VixDiskLib_FreeBlockList(list), VIX_OK);

    // A query that covers only [640,768) returns just that chunk.
    ASSERT_EQ(VixDiskLib_QueryAllocatedBlocks(disk_, 640, 128, 128, &list), VIX_OK);
    EXPECT_EQ(list->numBlocks, 1u);
    EXPECT_EQ(list->blocks[0].offset, 640u);
    EXPECT_EQ(list->blocks[0].length, 128u);
    EXPECT_EQ(VixDiskLib_FreeBlockList(list), VIX_OK);

    // Each of these is expected to be refused: a 100-sector chunk, a start of 64 that is not on a
    // 128 boundary, a length of 100 that is not a multiple of 128, and a range of 2048 that
    // exceeds the 1024-sector capacity.
    for (auto args : {std::vector<uint64_t>{0, 1024, 100}, {64, 128, 128}, {0, 100, 128}, {0, 2048, 128}}) {
        EXPECT_NE(VixDiskLib_QueryAllocatedBlocks(disk_, args[0], args[1], args[2], &list), VIX_OK);
    }
}

TEST_F(VddkStandin, ErrorTextForEveryCodeAndInitNeedsTheSettingsFile)
{
    // Every code, including an unknown one, yields non-empty text that the caller releases with
    // FreeErrorText.
    for (VixError code : {VixError{VIX_OK}, VixError{VIX_E_FILE_READ_ONLY}, VixError{VIX_E_OBJECT_IS_BUSY},
                          KX_VIX_ACCESS_ALREADY_GRANTED, VixError{123456}}) {
        char* text = VixDiskLib_GetErrorText(code, nullptr);
        ASSERT_NE(text, nullptr);
        EXPECT_GT(std::strlen(text), 0u);
        VixDiskLib_FreeErrorText(text);
    }
    char* unknown = VixDiskLib_GetErrorText(123456, nullptr);
    EXPECT_STREQ(unknown, "Unknown error 123456");
    VixDiskLib_FreeErrorText(unknown);

    // Without the settings file init fails, and the library stays uninitialised.
    ASSERT_EQ(std::remove(kx_test::vddk_config_file(root_.path()).c_str()), 0);
    EXPECT_NE(init(), VIX_OK);
    fill_params();
    // A parameter record can still be allocated, but connecting reports the not-initialised error.
    EXPECT_EQ(connect(true), static_cast<VixError>(VIX_E_DISK_NOINIT));
}

TEST_F(VddkStandin, TheRootHoldsTheInstalledStandIns)
{
    for (const char* program : {"bin/kxfd", "modules/kx_vmware_connector"}) {
        // The root must hold these programs with execute permission.
        EXPECT_EQ(::access((root_ / program).c_str(), X_OK), 0) << program;
    }
    // RTLD_LOCAL keeps the loaded symbols out of the global namespace while this test looks up the
    // exported functions.
    void* installed = ::dlopen((libdir_ + "/libvixDiskLib.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(installed, nullptr) << ::dlerror();
    for (const char* symbol : {"VixDiskLib_InitEx", "VixDiskLib_ConnectEx", "VixDiskLib_QueryAllocatedBlocks"}) {
        EXPECT_NE(::dlsym(installed, symbol), nullptr) << symbol;
    }
    ::dlclose(installed);
}

} // namespace
