// The snapshot classes against fake LVM tools and a fake dbdctl, with the
// kernel's status files replaced by fixtures.
#include "fake_tools.h"
#include "kx_test_support.h"
#include "os_snapshot.h"

#include <gmock/gmock.h>

#include <boost/filesystem.hpp>

#include <string>
#include <vector>

using kx_fw_test::FakeTools;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace kp = korvax::paths;
using Strings = std::vector<std::string>;

// Fixture for the snapshot class tests: it points the classes at fake lvcreate, lvremove and
// dbdctl programs and at fixture files in place of the kernel's dattobd status file and module
// list. Tests then drive the classes and check the captured standard output and the argument lists
// that the fakes recorded.
class SnapshotClassesTest : public ::testing::Test {
protected:
    SnapshotClassesTest()
    {
        // The logger's settings go into the temporary root before any test builds a snapshot
        // object.
        kx_test::write_file(root_ / "etc/kx_logger.config",
                            "log_level Info\nlog_file_max_size 1\nlog_file_max_rotate 10\n");
        fakes_.fake(kp::Tool::Lvcreate, "lvcreate");
        fakes_.fake(kp::Tool::Lvremove, "lvremove");
        fakes_.fake(kp::Tool::Dbdctl, "dbdctl");
        // Both paths point into files_, and neither file exists until a test writes it, so each
        // test starts with no status file and no module list.
        fakes_.set_system_path(kp::SystemPath::DattoInfo, files_ / "datto-info");
        fakes_.set_system_path(kp::SystemPath::ProcModules, files_ / "modules");
    }

    // Replaces the whole status file; tests call it between steps to change what the next dattobd
    // query sees.
    void datto_info(const std::string& text) const { kx_test::write_file(files_ / "datto-info", text); }

    kx_test::TempRoot root_;
    kx_test::TempDir files_;
    // Records every run of a faked tool in order (tool name and argv). calls() returns all of
    // them, calls(tool) only that tool's, and rule() sets how a tool answers.
    FakeTools fakes_;
};

TEST_F(SnapshotClassesTest, FactoryPicksTheClassBySnapshotAndDeviceType)
{
    struct Case {
        std::string device_type;
        std::string snapshot_type;
        // The class expected from the factory; "" means the factory returns null.
        std::string made; // "lvm", "dattobd" or ""
        std::string message;
    };
    // The two "part"/"lvm" rows give the same input, so both messages are checked for it; an empty
    // message matches any output.
    const std::vector<Case> cases = {
        {"lvm", "lvm", "lvm", ""},
        {"part", "lvm", "", "Unable to use LVM snapshot for non-LVM volume: part, skip"},
        {"part", "lvm", "",
         "SnapshotFactory:: it is impossible to determine the snapshot type. Block device type: part, snapshot "
         "type: lvm"},
        {"part", "dattobd", "dattobd", ""},
        {"lvm", "dattobd", "dattobd", ""},
        {"lvm", "", "", "SnapshotFactory:: wrong value of OS snapshot type: "},
        {"lvm", "LVM", "", "SnapshotFactory:: wrong value of OS snapshot type: LVM"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        const std::unique_ptr<Snapshot> snapshot = SnapshotFactory().createSnapshot(c.device_type, c.snapshot_type);
        const std::string out = testing::internal::GetCapturedStdout();
        // The dynamic_cast checks which concrete class was made; a null result fails both casts,
        // which matches made == "".
        EXPECT_EQ(dynamic_cast<SnapshotLVM*>(snapshot.get()) != nullptr, c.made == "lvm") << c.snapshot_type;
        EXPECT_EQ(dynamic_cast<SnapshotDattobd*>(snapshot.get()) != nullptr, c.made == "dattobd") << c.snapshot_type;
        EXPECT_THAT(out, HasSubstr(c.message));
    }
    // Choosing a class never runs an external tool.
    EXPECT_TRUE(fakes_.calls().empty());
}

TEST_F(SnapshotClassesTest, LvmCreateRunsLvcreateAndRemovesAVolumeThatCannotBeRead)
{
    // The default device-mapper directory has no such volume here: the
    // volume is made, found unreadable and removed again.
    SnapshotLVM lvm;
    std::string device;
    testing::internal::CaptureStdout();
    // With volume "vg0-root" and task "7", the name is "vg0-root" + "--kx--snap--" + "7" under
    // /dev/mapper, and 512 becomes "--size=512B".
    EXPECT_FALSE(lvm.create("/dev/sda2", "vg0-root", "/", "7", 512, device));
    const std::string out = testing::internal::GetCapturedStdout();
    const auto calls = fakes_.calls();
    // Exactly two runs: the create, then the removal of the volume it could not read.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].tool, "lvcreate");
    EXPECT_THAT(calls[0].argv, ElementsAre("--size=512B", "--snapshot", "--name", "/dev/mapper/vg0-root--kx--snap--7",
                                           "/dev/mapper/vg0-root"));
    EXPECT_EQ(calls[1].tool, "lvremove");
    EXPECT_THAT(calls[1].argv, ElementsAre("-y", "/dev/mapper/vg0-root--kx--snap--7"));
    // The device path is filled in even though create returns false.
    EXPECT_EQ(device, "/dev/mapper/vg0-root--kx--snap--7");
    EXPECT_THAT(out, HasSubstr("Unable to read LVM snapshot: /dev/mapper/vg0-root--kx--snap--7. Error: "));
    EXPECT_THAT(out, HasSubstr("LVM snapshot has been deleted"));
}

TEST_F(SnapshotClassesTest, LvmCreateAndRemove)
{
    const std::string mapper = files_ / "mapper";
    // Redirects the device-mapper directory so that the snapshot lvcreate reports can be found and
    // read.
    fakes_.set_system_path(kp::SystemPath::DeviceMapper, mapper);
    // device-mapper's names double every "-" of the volume's own name.
    const std::string snapshot = mapper + "/vg0-root--kx--snap--task--a--1";
    // Makes the redirected mapper directory exist.
    kx_test::write_file(mapper + "/.keep", "");
    fakes_.rule("lvcreate", "", 0, "  Logical volume created.\n", snapshot);
    SnapshotLVM lvm;
    EXPECT_TRUE(lvm.check("/dev/sda2"));
    std::string device;
    // Task "task-a-1" becomes "task--a--1" in the name, and 10240 bytes are passed as
    // "--size=10240B".
    ASSERT_TRUE(lvm.create("/dev/sda2", "vg0-root", "/", "task-a-1", 10240, device));
    EXPECT_EQ(device, snapshot);
    // The argument is not used for this: lvremove still gets the snapshot path stored by create.
    EXPECT_TRUE(lvm.remove("ignored"));
    const auto calls = fakes_.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_THAT(calls[0].argv, ElementsAre("--size=10240B", "--snapshot", "--name", snapshot, mapper + "/vg0-root"));
    EXPECT_THAT(calls[1].argv, ElementsAre("-y", snapshot));

    // A failing lvcreate: the volume is not there, nothing to remove.
    fakes_.clear_rules();
    // From here on lvcreate exits with status 5 and prints the message.
    fakes_.rule("lvcreate", "", 5, "Volume group \"vg0\" has insufficient free space\n");
    SnapshotLVM second;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(second.create("/dev/sda2", "vg0-root", "/", "7", 512, device));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Unable create LVM snapshot for " + mapper + "/vg0-root"));
    EXPECT_THAT(out, HasSubstr("Command: "));
    EXPECT_THAT(out, HasSubstr("insufficient free space"));
    EXPECT_THAT(out, HasSubstr("LVM snapshot wasn't created"));
    // The failed create adds no lvremove run; the single one counted is from the first object,
    // since the recorded calls were not cleared.
    EXPECT_EQ(fakes_.calls("lvremove").size(), 1u);
}

TEST_F(SnapshotClassesTest, LvmRefusesWhatItCannotName)
{
    SnapshotLVM never_created;
    testing::internal::CaptureStdout();
    // An object that made no snapshot refuses removal and runs nothing.
    EXPECT_FALSE(never_created.remove("/dev/sda2"));
    std::string device;
    // A task ID that would leave the device-mapper directory.
    EXPECT_FALSE(never_created.create("/dev/sda2", "vg0-root", "/", "../x", 512, device));
    // An empty task ID is refused as well.
    EXPECT_FALSE(never_created.create("/dev/sda2", "vg0-root", "/", "", 512, device));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("SnapshotLVM: LVM snapshot path is empty, unable to remove LVM snapshot"));
    EXPECT_THAT(out, HasSubstr("is not a plain name"));
    // None of these refusals runs a tool.
    EXPECT_TRUE(fakes_.calls().empty());
}

TEST_F(SnapshotClassesTest, DattobdFreeMinorFromTheStatusFile)
{
    struct Case {
        std::string info; // "" : no status file
        bool ok;
        std::string minor;
    };
    // With minors 0 and 3 in use, the answer is "4", one past the largest, not the gap at 1. An
    // entry without "minor" still yields "0". A missing "devices", a minor that is not a small
    // non-negative integer, an entry that is not an object, a non-array "devices", truncated JSON
    // and a missing file all fail.
    const std::vector<Case> cases = {
        {R"({"version": "0.11.2", "devices": []})", true, "0"},
        {R"({"version": "0.11.2", "devices": [{"minor": 0, "block_device": "/dev/sda1"},
                                               {"minor": 3, "block_device": "/dev/sdb1"}]})",
         true, "4"},
        {R"({"devices": [{"block_device": "/dev/sda1"}]})", true, "0"},
        {R"({"version": "0.11.2"})", false, ""},
        {R"({"devices": [{"minor": "x3"}]})", false, ""},
        {R"({"devices": [{"minor": -1}]})", false, ""},
        {R"({"devices": [{"minor": 99999999999}]})", false, ""},
        {R"({"devices": [{}]})", false, ""},
        {R"({"devices": [7]})", false, ""},
        {R"({"devices": {}})", false, ""},
        {"{}", false, ""},
        {"[]", false, ""},
        {"{\"devices\": [", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        // Removed before each case so that the "" case really has no status file.
        boost::filesystem::remove(files_ / "datto-info");
        if (!c.info.empty()) {
            datto_info(c.info);
        }
        SnapshotDattobd dattobd;
        std::string minor;
        testing::internal::CaptureStdout();
        EXPECT_EQ(dattobd.get_dattobd_free_minor(minor), c.ok) << c.info;
        testing::internal::GetCapturedStdout();
        // On failure the minor is left empty.
        EXPECT_EQ(minor, c.minor) << c.info;
    }
}

TEST_F(SnapshotClassesTest, DattobdCheckFindsTheModuleAndAnExistingSnapshot)
{
    SnapshotDattobd dattobd;
    // No kernel module (here /proc/modules does not even exist).
    testing::internal::CaptureStdout();
    EXPECT_FALSE(dattobd.check("/dev/sdb1"));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Dattobd is not ready or not installed"));
    // A module whose name only begins with "dattobd" does not count as loaded.
    kx_test::write_file(files_ / "modules", "dattobd_helper 100 0 - Live 0x0\n");
    EXPECT_FALSE(dattobd.is_dattobd_ready());
    kx_test::write_file(files_ / "modules", "ext4 1036288 2 - Live 0x0\ndattobd 45056 1 - Live 0x0\n");
    EXPECT_TRUE(dattobd.is_dattobd_ready());

    datto_info(R"({"devices": [{"minor": 3, "block_device": "/dev/sdb1", "cow_file": "/.korvax_dattobd_6"}]})");
    bool exists = false;
    std::string minor;
    EXPECT_TRUE(dattobd.is_dattobd_snapshot_exists("/dev/sdb1", exists, minor));
    EXPECT_TRUE(exists);
    EXPECT_EQ(minor, "3");
    // The query itself succeeds for a device not listed, reporting exists as false.
    EXPECT_TRUE(dattobd.is_dattobd_snapshot_exists("/dev/sdc1", exists, minor));
    EXPECT_FALSE(exists);

    // A snapshot left behind blocks the next one, and says how to remove it.
    testing::internal::CaptureStdout();
    // A leftover snapshot on the device makes check fail, and the message names its /dev/datto
    // device and the dbdctl command with its minor.
    EXPECT_FALSE(dattobd.check("/dev/sdb1"));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Can't create dattobd snapshot of the device /dev/sdb1. The snapshot exists: "
                               "/dev/datto3"));
    EXPECT_THAT(out, HasSubstr("Command to destroy the snapshot: dbdctl destroy 3"));

    testing::internal::CaptureStdout();
    // The free minor is 4, one past the listed 3.
    EXPECT_TRUE(dattobd.check("/dev/sdc1"));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Free dattobd minor to create a snapshot: 4"));

    // An unreadable status file makes check fail for every device.
    datto_info("not json");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(dattobd.check("/dev/sdc1"));
    out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("can't check weather dattobd snapshot exists for the device: /dev/sdc1"));
    // check only reads files; it never runs dbdctl.
    EXPECT_TRUE(fakes_.calls().empty());
}

TEST_F(SnapshotClassesTest, DattobdCreateAndRemove)
{
    kx_test::write_file(files_ / "modules", "dattobd 45056 0 - Live 0x0\n");
    datto_info(R"({"devices": [{"minor": 0, "block_device": "/dev/sda1"}, {"minor": 3, "block_device": "/dev/x"}]})");
    SnapshotDattobd dattobd;
    ASSERT_TRUE(dattobd.check("/dev/sdb1"));
    std::string device;
    // A mount point with a blank stays one argument.
    ASSERT_TRUE(dattobd.create("/dev/sdb1", "sdb1", "/mnt/my data", "7", 500 * 1048576ULL + 1048575, device));
    // The device is "/dev/datto" followed by the minor.
    EXPECT_EQ(device, "/dev/datto4");
    auto calls = fakes_.calls("dbdctl");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_THAT(calls[0].argv,
                ElementsAre("setup-snapshot", "-f", "500", "/dev/sdb1", "/mnt/my data/.korvax_dattobd_7", "4"));

    // Removal finds the snapshot by its origin device.
    datto_info(R"({"devices": [{"minor": 4, "block_device": "/dev/sdb1"}]})");
    // The status file lists minor 4 for /dev/sdb1, so removal runs "destroy 4".
    EXPECT_TRUE(dattobd.remove("/dev/sdb1"));
    // A device with no listed snapshot counts as removed and runs no dbdctl, which leaves two
    // calls in all.
    EXPECT_TRUE(dattobd.remove("/dev/sdc1"));
    calls = fakes_.calls("dbdctl");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_THAT(calls[1].argv, ElementsAre("destroy", "4"));

    // From now on every dbdctl run exits with status 1.
    fakes_.rule("dbdctl", "", 1, "error destroying snapshot\n");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(dattobd.remove("/dev/sdb1"));
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("virtual bool SnapshotDattobd::remove(const string&): command: "));

    testing::internal::CaptureStdout();
    // A failing setup makes create fail, and dbdctl's output appears in the log.
    EXPECT_FALSE(dattobd.create("/dev/sdb1", "sdb1", "/data", "7", 1048576, device));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("SnapshotDattobd::create("));
    EXPECT_THAT(out, HasSubstr("error destroying snapshot"));
    // A task ID that would leave the mount point is refused before dbdctl runs. The four calls are
    // the setup, the destroy, the failed destroy and the failed setup.
    EXPECT_FALSE(dattobd.create("/dev/sdb1", "sdb1", "/data", "../../etc/x", 1048576, device));
    EXPECT_EQ(fakes_.calls("dbdctl").size(), 4u);
}

} // namespace
