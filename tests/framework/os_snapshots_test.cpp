// Operating-system snapshots of file systems, in process: against fake
// system tools and a /proc/mounts fixture, and once with the real tools on a
// loop device where the machine allows it.
#include "fake_tools.h"
#include "kx_test_module.h"
#include "kx_run.h"
#include "kx_test_support.h"

#include <gmock/gmock.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <string>
#include <vector>

using kx_fw_test::FakeTools;
using kx_fw_test::ToolCall;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = boost::filesystem;
namespace kp = korvax::paths;
using Strings = std::vector<std::string>;

// The JSON of "lsblk -bJ" for one device mounted at /data; size goes in unquoted, as a JSON
// number, and maj:min is fixed.
std::string lsblk_answer(const std::string& name, const std::string& type, const std::string& size)
{
    return R"({"blockdevices": [{"name": ")" + name + R"(", "maj:min": "254:0", "rm": false, "size": )" + size +
           R"(, "ro": false, "type": ")" + type + R"(", "mountpoints": ["/data"]}]})";
}

// The JSON of "lsblk -bfJ"; label and fsavail are null, and the list of mount points includes a
// null.
std::string lsblk_fs_answer(const std::string& fstype)
{
    return R"({"blockdevices": [{"name": "vg0-root", "fstype": ")" + fstype +
           R"(", "fsver": "1.0", "label": null, "uuid": "0b1c", "fsavail": null, "fsuse%": null, "mountpoints": ["/data", null]}]})";
}

// The tools of a run, in order, with a script's argument after its name.
Strings sequence(const std::vector<ToolCall>& calls)
{
    // A script's call becomes "script " plus its first argument, so a before-script run shows as
    // "script before".
    Strings names;
    for (const ToolCall& call : calls) {
        names.push_back(call.tool == "script" ? "script " + call.argv.at(0) : call.tool);
    }
    return names;
}

class OsSnapshotsTest : public ::testing::Test {
protected:
    OsSnapshotsTest()
    {
        // A logger configuration under the temporary root, so the module can log.
        kx_test::write_file(root_ / "etc/kx_logger.config",
                            "log_level Info\nlog_file_max_size 1\nlog_file_max_rotate 10\n");
        // Each system tool the snapshot code runs is replaced by a fake that records its calls in
        // the fakes' journal.
        for (const auto& [tool, name] : std::vector<std::pair<kp::Tool, std::string>>{{kp::Tool::Stat, "stat"},
                                                                                      {kp::Tool::Realpath, "realpath"},
                                                                                      {kp::Tool::Lsblk, "lsblk"},
                                                                                      {kp::Tool::Lvcreate, "lvcreate"},
                                                                                      {kp::Tool::Lvremove, "lvremove"},
                                                                                      {kp::Tool::Mount, "mount"},
                                                                                      {kp::Tool::Umount, "umount"},
                                                                                      {kp::Tool::Dbdctl, "dbdctl"}}) {
            fakes_.fake(tool, name);
        }
        // /proc/mounts, the device-mapper directory, /proc/modules and the dattobd information are
        // all read from files under files_.
        fakes_.set_system_path(kp::SystemPath::ProcMounts, files_ / "mounts");
        fakes_.set_system_path(kp::SystemPath::DeviceMapper, mapper_);
        fakes_.set_system_path(kp::SystemPath::ProcModules, files_ / "modules");
        fakes_.set_system_path(kp::SystemPath::DattoInfo, files_ / "datto-info");
        fs::create_directories(mapper_);
        fs::create_directories(op_);
        // /data lives on the volume vg0-root, 10 GiB.
        mounts({"/dev/mapper/vg0-root /data ext4 rw,relatime 0 0"});
        // stat names /data as the mount point, realpath resolves the volume to /dev/dm-0, and
        // lsblk reports a 10 GiB LVM volume holding ext4.
        fakes_.rule("stat", "", 0, "/data\n");
        fakes_.rule("realpath", "snap", 0, snapshot_ + "\n");
        fakes_.rule("realpath", "", 0, "/dev/dm-0\n");
        fakes_.rule("lsblk", "-bJ", 0, lsblk_answer("vg0-root", "lvm", "10737418240"));
        fakes_.rule("lsblk", "-bfJ", 0, lsblk_fs_answer("ext4"));
        fakes_.rule("lvcreate", "", 0, "", snapshot_);
    }

    void mounts(const Strings& lines) const
    {
        std::string text;
        for (const std::string& line : lines) {
            text += line + "\n";
        }
        // Replaces the whole mounts file; each line is one mount, in /proc/mounts form.
        kx_test::write_file(files_ / "mounts", text);
    }

    // A script of the scripts directory that records its argument in the
    // fakes' journal and exits with `status`.
    std::string script(const std::string& name, int status = 0) const
    {
        // The script appends a line like the fake tools' to the same journal, so that
        // fakes_.calls() shows scripts and tools in one order. It prints "script output" and exits
        // with status.
        const std::string path = root_ / ("scripts/" + name);
        kx_test::write_file(path,
                            "#!/bin/sh\nprintf '{\"tool\": \"script\", \"argv\": [\"%s\"]}\\n' \"$1\" >> '" +
                                fakes_.journal() + "'\necho script output\nexit " + std::to_string(status) + "\n",
                            0755);
        return path;
    }

    // Parses "-b /data/db -d op_ -e params"; a task id also adds "-m media -T task", and an empty
    // task leaves both out.
    std::unique_ptr<KxTestModule> module(const std::string& params, const std::string& task = "7") const
    {
        auto m = std::make_unique<KxTestModule>(KxModuleOptions{});
        Strings args{"prog", "-b", "/data/db", "-d", op_, "-e", params};
        if (!task.empty()) {
            args.insert(args.end(), {"-m", "media", "-T", task});
        }
        EXPECT_TRUE(m->parse(args));
        return m;
    }

    kx_test::TempRoot root_;
    kx_test::TempDir files_;
    FakeTools fakes_;
    const std::string mapper_ = files_ / "mapper";
    // The name expected for the LVM snapshot of vg0-root in task 7; device-mapper doubles the
    // hyphens inside volume names, which is why a task "t-1" later appears as "t--1".
    const std::string snapshot_ = mapper_ + "/vg0-root--kx--snap--7";
    const std::string op_ = files_ / "op";
};

TEST_F(OsSnapshotsTest, BlockDeviceOfAMountPointFromProcMounts)
{
    // The mounts lines use octal escapes: \040 for a blank, \011 a tab, \134 a backslash and \012
    // a newline. /mnt/stacked is listed twice, and "/mnt/my" is a different mount point from
    // "/mnt/my data".
    mounts({"/dev/sda1 / ext4 rw 0 0", "/dev/sdb1 /mnt/my\\040data ext4 rw 0 0", "/dev/sdc1 /mnt/stacked ext4 rw 0 0",
            "tmpfs /mnt/stacked tmpfs rw 0 0", "/dev/disk\\040x /mnt/a\\011b\\134c\\012d xfs rw 0 0",
            "/dev/sdd1 /mnt/my ext4 rw 0 0"});
    auto m = module("use_snapshot:true");
    // The visible mount of a directory is its last line.
    EXPECT_EQ(m->get_block_device("/mnt/stacked", false), "tmpfs");
    EXPECT_EQ(m->get_block_device("/mnt/my data", false), "/dev/sdb1");
    EXPECT_EQ(m->get_block_device("/mnt/a\tb\\c\nd", false), "/dev/disk x");
    // Without resolving, the device comes from the mounts file alone and no tool runs.
    EXPECT_TRUE(fakes_.calls().empty());

    // Resolving runs realpath once on the device, with "--" before it so that a name starting with
    // "-" is not read as an option.
    EXPECT_EQ(m->get_block_device("/mnt/my data", true), "/dev/dm-0");
    ASSERT_EQ(fakes_.calls("realpath").size(), 1u);
    EXPECT_THAT(fakes_.calls("realpath")[0].argv, ElementsAre("--", "/dev/sdb1"));

    testing::internal::CaptureStdout();
    // The escaped spelling is not a mount point after decoding, and /mnt has no line of its own;
    // both give an empty result.
    EXPECT_EQ(m->get_block_device("/mnt/my\\040data", true), "");
    EXPECT_EQ(m->get_block_device("/mnt", true), "");
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Mount point /mnt not found in '/proc/mounts'"));

    // A failing realpath or stat also gives an empty result, and the failed command is logged.
    fakes_.clear_rules();
    fakes_.rule("realpath", "", 1, "realpath: /dev/sdb1: No such file or directory\n");
    fakes_.rule("stat", "", 1, "stat: cannot stat '/x y': No such file or directory\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(m->get_block_device("/mnt/my data", true), "");
    EXPECT_EQ(m->get_mountpoint("/x y"), "");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("get_block_device(const string&, bool) const: command: "));
    EXPECT_THAT(out, HasSubstr("get_mountpoint(const string&) const: command: "));
    EXPECT_THAT(fakes_.calls("stat").back().argv, ElementsAre("-c", "%m", "--", "/x y"));

    // An unreadable mounts file gives an empty result as well.
    fakes_.set_system_path(kp::SystemPath::ProcMounts, files_ / "absent");
    testing::internal::CaptureStdout();
    EXPECT_EQ(m->get_block_device("/", false), "");
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("can't open /proc/mounts"));
}

TEST_F(OsSnapshotsTest, BlockDeviceInfoFromLsblk)
{
    auto m = module("use_snapshot:true");
    KxModuleUniversal::block_device_info info;
    // The two lsblk calls, -bJ then -bfJ, fill one record.
    ASSERT_TRUE(m->get_block_device_info("/dev/dm-0", info));
    EXPECT_EQ(info.name, "vg0-root");
    EXPECT_EQ(info.size, 10737418240u);
    EXPECT_FALSE(info.ro);
    EXPECT_EQ(info.type, "lvm");
    // Mount points are kept as JSON text: a string with its quotes, a null as "null"; a null label
    // reads "null" and a null fsavail reads 0.
    EXPECT_THAT(info.mountpoints, ElementsAre("\"/data\"", "null"));
    EXPECT_EQ(info.fstype, "ext4");
    EXPECT_EQ(info.fsver, "1.0");
    EXPECT_EQ(info.label, "null");
    EXPECT_EQ(info.uuid, "0b1c");
    EXPECT_EQ(info.fsavail, 0u);
    const auto calls = fakes_.calls("lsblk");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_THAT(calls[0].argv, ElementsAre("-bJ", "--", "/dev/dm-0"));
    EXPECT_THAT(calls[1].argv, ElementsAre("-bfJ", "--", "/dev/dm-0"));

    struct Case {
        std::string answer;
        int status;
        bool ok;
        std::string message;
    };
    // Each malformed -bJ answer fails with its own message. An object without "blockdevices" is
    // accepted with nothing filled, and a non-zero exit status fails as a failed command.
    const std::vector<Case> cases = {
        {"not json {", 0, false, ": json parsing failed: "},
        {"", 0, false, ": json parsing failed: "},
        {"[]", 0, false, ": json value is not an object"},
        {"{}", 0, false, ": json object value is empty"},
        {R"({"blockdevices": {}})", 0, false, ": json value is not an array"},
        {R"({"blockdevices": []})", 0, false, ": array is empty"},
        {R"({"blockdevices": [1]})", 0, false, ": json value is not an object"},
        {R"({"blockdevices": [{}]})", 0, false, ": json object value is empty"},
        {R"({"blockdevices": [{"size": "12x"}]})", 0, false, ": can't convert 12x to uintmax_t"},
        {R"({"blockdevices": [{"size": -5}]})", 0, false, ": can't convert -5 to uintmax_t"},
        {R"({"other": 1})", 0, true, ""},
        {"lsblk: /dev/x: not a block device", 32, false, ": command: "},
    };
    for (const Case& c : cases) {
        fakes_.clear_rules();
        fakes_.rule("lsblk", "-bJ", c.status, c.answer);
        fakes_.rule("lsblk", "-bfJ", 0, lsblk_fs_answer("ext4"));
        testing::internal::CaptureStdout();
        KxModuleUniversal::block_device_info facts;
        EXPECT_EQ(m->get_block_device_info("/dev/x", facts), c.ok) << c.answer;
        EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr(c.message)) << c.answer;
    }
}

TEST_F(OsSnapshotsTest, SnapshotSizeIsAPercentageInWholeSectors)
{
    struct Case {
        int percent;
        unsigned long device;
        unsigned long size;
    };
    // Sizes are in bytes, in 512-byte sectors: 10 percent of 7680 bytes is 768 bytes, 1.5 sectors,
    // which gives 1024; 10 percent of 1000 bytes is 100 bytes, under a fifth of a sector, which
    // gives 0; 20 percent of 1 MiB is 409.6 sectors, which gives 410, or 209920 bytes.
    const std::vector<Case> cases = {
        {10, 10737418240UL, 1073741824UL},
        {10, 1000UL, 0UL},
        {10, 5120UL, 512UL},
        {10, 7680UL, 1024UL}, // 768 bytes: 1.5 sectors round up
        {20, 1048576UL, 209920UL},
        {100, 4096UL, 4096UL},
    };
    for (const Case& c : cases) {
        auto m = module("snapshot_size:" + std::to_string(c.percent));
        EXPECT_EQ(m->calculate_OS_snapshot_size(c.device), c.size) << c.percent << " " << c.device;
    }
}

TEST_F(OsSnapshotsTest, CreateMountsAndRemoveAnLvmSnapshotWithScripts)
{
    const std::string before = script("before.sh");
    const std::string after = script("after.sh");
    script("error.sh");
    auto m = module("use_snapshot:true,snapshot_type:lvm,script_before_snapshot:" + before +
                    ",script_after_snapshot:" + after + ",script_error_snapshot:" + root_ / "scripts/error.sh");
    std::string device;
    std::string directory;
    std::string mount_point;
    // The mount directory is the operation directory followed by the task id, so op_ + "/7".
    ASSERT_TRUE(m->create_OS_snapshot(device, true, directory, mount_point));
    EXPECT_EQ(device, snapshot_);
    EXPECT_EQ(directory, op_ + "/7");
    EXPECT_EQ(mount_point, "/data");
    EXPECT_TRUE(fs::is_directory(directory));
    EXPECT_FALSE(m->archiving_defect());
    EXPECT_TRUE(m->holds_os_snapshot());
    // The order the creation follows: the mount point, the device, its two lsblk records, the
    // before-script, the snapshot, its mount and the after-script.
    EXPECT_THAT(sequence(fakes_.calls()), ElementsAre("stat", "realpath", "lsblk", "lsblk", "script before", "lvcreate",
                                                      "mount", "script after"));
    EXPECT_THAT(fakes_.calls("stat")[0].argv, ElementsAre("-c", "%m", "--", "/data/db"));
    // 10 percent of 10 GiB.
    EXPECT_EQ(fakes_.calls("lvcreate")[0].argv[0], "--size=1073741824B");
    EXPECT_THAT(fakes_.calls("mount")[0].argv, ElementsAre("-o", "ro,norecovery", "--", snapshot_, directory));

    // The snapshot is mounted at the task's directory: unmounted by its
    // device, the directory removed, the volume removed.
    mounts({"/dev/mapper/vg0-root /data ext4 rw 0 0", snapshot_ + " " + directory + " ext4 ro 0 0"});
    ASSERT_TRUE(m->remove_OS_snapshot());
    EXPECT_FALSE(fs::exists(directory));
    EXPECT_TRUE(fs::is_directory(op_));
    // The unmount is lazy and forced ("-lf") and names the device; only the task's directory is
    // removed, and op_ itself stays.
    EXPECT_THAT(fakes_.calls("umount").at(0).argv, ElementsAre("-lf", "--", snapshot_));
    EXPECT_THAT(fakes_.calls("lvremove").at(0).argv, ElementsAre("-y", snapshot_));
}

TEST_F(OsSnapshotsTest, FailuresOfTheCreationSteps)
{
    // A failing before-script: no snapshot is made.
    script("before.sh", 3);
    auto m = module("use_snapshot:true,snapshot_type:lvm,script_before_snapshot:" + root_ / "scripts/before.sh");
    std::string device;
    std::string directory;
    std::string mount_point;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(m->create_OS_snapshot(device, true, directory, mount_point));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Script returned code: 3"));
    EXPECT_THAT(out, HasSubstr("Script returns code is not NULL"));
    EXPECT_TRUE(fakes_.calls("lvcreate").empty());
    EXPECT_TRUE(m->archiving_defect());

    // A failing lvcreate: the error script runs, the object is dropped.
    script("error.sh");
    fakes_.clear_rules();
    fakes_.rule("stat", "", 0, "/data\n");
    fakes_.rule("realpath", "", 0, "/dev/dm-0\n");
    fakes_.rule("lsblk", "-bJ", 0, lsblk_answer("vg0-root", "lvm", "10737418240"));
    fakes_.rule("lsblk", "-bfJ", 0, lsblk_fs_answer("ext4"));
    // lvcreate fails with 5: the error script runs as the last step, and no snapshot is held.
    fakes_.rule("lvcreate", "", 5, "insufficient free space\n");
    m = module("use_snapshot:true,snapshot_type:lvm,script_error_snapshot:" + root_ / "scripts/error.sh");
    EXPECT_FALSE(m->create_OS_snapshot(device, true, directory, mount_point));
    EXPECT_THAT(sequence(fakes_.calls()), testing::IsSupersetOf({"lvcreate", "script error"}));
    EXPECT_EQ(sequence(fakes_.calls()).back(), "script error");
    EXPECT_FALSE(m->holds_os_snapshot());

    struct Case {
        std::string name;
        std::string params;
        std::string size;
        std::string message;
    };
    // "too small" uses a 1000-byte volume, whose size rounds to zero sectors; "not lvm" reports a
    // partition, which the lvm type refuses; "no dattobd" finds no dattobd module file under
    // files_. Only "not used", where use_snapshot is not set, leaves the archiving without a
    // defect.
    const std::vector<Case> cases = {
        {"not used", "snapshot_type:lvm", "10737418240", "Snapshots are not used "},
        {"too small", "use_snapshot:true,snapshot_type:lvm", "1000",
         "create_OS_snapshot(std::string&, bool, std::string&, std::string&): unable to create a snapshot with a "
         "size of zero"},
        {"not lvm", "use_snapshot:true,snapshot_type:lvm", "10737418240", "Unable to use LVM snapshot for non-LVM"},
        {"no dattobd", "use_snapshot:true,snapshot_type:dattobd", "10737418240", "Dattobd is not ready"},
    };
    for (const Case& c : cases) {
        fakes_.clear_rules();
        fakes_.rule("stat", "", 0, "/data\n");
        fakes_.rule("realpath", "", 0, "/dev/sdb1\n");
        fakes_.rule("lsblk", "-bJ", 0, lsblk_answer("sdb1", c.name == "not lvm" ? "part" : "lvm", c.size));
        fakes_.rule("lsblk", "-bfJ", 0, lsblk_fs_answer("ext4"));
        m = module(c.params);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(m->create_OS_snapshot(device, true, directory, mount_point)) << c.name;
        EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr(c.message)) << c.name;
        EXPECT_EQ(m->archiving_defect(), c.name != "not used") << c.name;
        EXPECT_FALSE(m->holds_os_snapshot()) << c.name;
    }
    // The fakes' calls build up over the whole test; the single lvcreate is the one of the
    // failing-lvcreate step, and nothing was ever mounted.
    EXPECT_EQ(fakes_.calls("lvcreate").size(), 1u);
    EXPECT_TRUE(fakes_.calls("mount").empty());
}

TEST_F(OsSnapshotsTest, AnEmptyTaskIdNeverMakesTheOperationDirectoryAMountDirectory)
{
    // An empty task id would make op_ itself the mount directory, and op_ is even listed as a
    // mount point; each mount, unmount and create path refuses the run before any tool runs, and
    // the client file stays.
    kx_test::write_file(op_ + "/keep", "client data");
    mounts({"/dev/mapper/vg0-root /data ext4 rw 0 0", "/dev/sdz1 " + op_ + " ext4 rw 0 0"});
    auto m = module("use_snapshot:true,snapshot_type:lvm", "");
    std::string directory;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(m->mount_OS_snapshot("/dev/x", directory, "-o ro"));
    EXPECT_FALSE(m->umount_OS_snapshot());
    std::string device;
    std::string mount_point;
    EXPECT_FALSE(m->create_OS_snapshot(device, true, directory, mount_point));
    directory.clear();
    EXPECT_FALSE(m->mount_OS_snapshot_multiple("/dev/x", directory, "-o ro"));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("name no mount directory of the task"));
    EXPECT_TRUE(fakes_.calls().empty());
    EXPECT_EQ(kx_test::read_file(op_ + "/keep"), "client data");
}

TEST_F(OsSnapshotsTest, MountAndUnmount)
{
    auto m = module("use_snapshot:true");
    // Nothing mounted: nothing to do.
    EXPECT_TRUE(m->umount_OS_snapshot());
    EXPECT_TRUE(m->umount_OS_snapshot_multiple(files_ / "nowhere"));
    EXPECT_TRUE(fakes_.calls().empty());

    // The value given is replaced by the task's directory.
    std::string directory = "ignored";
    ASSERT_TRUE(m->mount_OS_snapshot("/dev/datto4", directory, "-o ro,norecovery,nouuid"));
    EXPECT_EQ(directory, op_ + "/7");
    EXPECT_THAT(fakes_.calls("mount").at(0).argv,
                ElementsAre("-o", "ro,norecovery,nouuid", "--", "/dev/datto4", directory));

    // Something the unmounting left inside the directory stays, with it.
    mounts({"/dev/datto4 " + directory + " xfs ro 0 0"});
    kx_test::write_file(directory + "/still-there", "x");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(m->umount_OS_snapshot());
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::exists(directory + "/still-there"));
    fs::remove(directory + "/still-there");
    ASSERT_TRUE(m->umount_OS_snapshot());
    EXPECT_FALSE(fs::exists(directory));

    // The multiple variant: the task's directory by default, never one that
    // exists already.
    std::string first;
    // An empty directory argument takes the task's directory; passing that directory again fails
    // because it already exists.
    ASSERT_TRUE(m->mount_OS_snapshot_multiple("/dev/datto4", first, "-o ro"));
    EXPECT_EQ(first, op_ + "/7");
    std::string again = first;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(m->mount_OS_snapshot_multiple("/dev/datto5", again, "-o ro"));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr(": Create directory failed: " + first));
    std::string nested = files_ / "mnt/a b";
    ASSERT_TRUE(m->mount_OS_snapshot_multiple("/dev/datto5", nested, "-o ro"));
    // Three mounts: the single mount, the first multiple mount, and the nested directory with a
    // blank; the refused one ran no mount.
    EXPECT_EQ(fakes_.calls("mount").size(), 3u);

    // A failed mount leaves no directory behind.
    fakes_.rule("mount", "", 32, "mount: wrong fs type\n");
    std::string failed = files_ / "mnt/failed";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(m->mount_OS_snapshot_multiple("/dev/datto6", failed, "-o ro"));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("; result: mount: wrong fs type"));
    EXPECT_FALSE(fs::exists(failed));
    fs::remove(op_ + "/7");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(m->mount_OS_snapshot("/dev/datto6", directory, "-o ro"));
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists(op_ + "/7"));

    // The mounts file lists the nested directory with its blank escaped; a failing umount gives
    // false and keeps the directory.
    mounts({"/dev/datto5 " + files_ / "mnt/a\\040b" + " xfs ro 0 0"});
    fakes_.rule("umount", "", 32, "umount: busy\n");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(m->umount_OS_snapshot_multiple(nested));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("; result: umount: busy"));
    EXPECT_TRUE(fs::exists(nested));
}

TEST_F(OsSnapshotsTest, UnmountFindsTheMountWhateverFormTheOperationDirectoryIsGivenIn)
{
    fs::create_symlink(op_, files_ / "link");
    // A trailing slash and a symbolic link both name op_; the mounts file lists the plain op_/7,
    // and the unmount still matches it.
    for (const std::string& given : {op_ + "/", files_ / "link"}) {
        auto m = std::make_unique<KxTestModule>(KxModuleOptions{});
        ASSERT_TRUE(m->parse({"prog", "-b", "/data/db", "-d", given, "-m", "ms", "-T", "7", "-e", "use_snapshot:t"}));
        std::string directory;
        ASSERT_TRUE(m->mount_OS_snapshot("/dev/datto4", directory, "-o ro"));
        mounts({"/dev/datto4 " + op_ + "/7 xfs ro 0 0"});
        EXPECT_TRUE(m->umount_OS_snapshot()) << given;
        EXPECT_FALSE(fs::exists(op_ + "/7")) << given;
    }
    EXPECT_EQ(fakes_.calls("umount").size(), 2u);
}

TEST_F(OsSnapshotsTest, MultipleSnapshotsAreAllRemovedAlsoAFailedOne)
{
    // The dattobd module is listed and no device exists yet, so the first snapshot gets minor 0,
    // /dev/datto0.
    kx_test::write_file(files_ / "modules", "dattobd 45056 0 - Live 0x0\n");
    kx_test::write_file(files_ / "datto-info", R"({"devices": []})");
    fakes_.clear_rules();
    // The "/srv" rule answers for paths under /srv and the empty one for the rest, so /data and
    // /srv are two mount points of the same partition, reported as xfs.
    fakes_.rule("stat", "/srv", 0, "/srv\n");
    fakes_.rule("stat", "", 0, "/data\n");
    fakes_.rule("realpath", "", 0, "/dev/sdb1\n");
    fakes_.rule("lsblk", "-bJ", 0, lsblk_answer("sdb1", "part", "1073741824"));
    fakes_.rule("lsblk", "-bfJ", 0, lsblk_fs_answer("xfs"));
    mounts({"/dev/sdb1 /data xfs rw 0 0", "/dev/sdb1 /srv xfs rw 0 0"});
    const std::string after = script("after.sh");
    auto m = module("use_snapshot:true,snapshot_type:dattobd");
    std::string device;
    std::string first = files_ / "mnt/one";
    std::string mount_point;
    ASSERT_TRUE(m->create_OS_snapshot_multiple("/data/db", device, true, first, mount_point));
    EXPECT_EQ(device, "/dev/datto0");
    EXPECT_EQ(mount_point, "/data");
    // With xfs reported, the mount options also carry nouuid.
    EXPECT_THAT(fakes_.calls("mount").at(0).argv,
                ElementsAre("-o", "ro,norecovery,nouuid", "--", "/dev/datto0", first));

    // The after-script fails once the second snapshot is mounted: it is
    // recorded all the same, so that the removal finds it.
    script("after.sh", 1);
    auto failing = module("use_snapshot:true,snapshot_type:dattobd,script_after_snapshot:" + after);
    std::string second_device;
    std::string second = files_ / "mnt/two";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(failing->create_OS_snapshot_multiple("/srv/www", second_device, true, second, mount_point));
    testing::internal::GetCapturedStdout();
    // The failed creation stays on the list with its mount directory and its origin device,
    // /dev/sdb1.
    ASSERT_EQ(failing->os_snapshot_list().size(), 1u);
    EXPECT_EQ(failing->os_snapshot_list()[0].mount_dir, second);
    EXPECT_EQ(failing->os_snapshot_list()[0].device, "/dev/sdb1");
    EXPECT_TRUE(failing->archiving_defect());

    mounts({"/dev/sdb1 /data xfs rw 0 0", "/dev/datto0 " + second + " xfs ro 0 0"});
    // The dattobd information now ties minor 0 to /dev/sdb1; the removal unmounts by the origin
    // device and destroys minor 0.
    kx_test::write_file(files_ / "datto-info", R"({"devices": [{"minor": 0, "block_device": "/dev/sdb1"}]})");
    EXPECT_TRUE(failing->remove_all_OS_snapshots());
    EXPECT_FALSE(fs::exists(second));
    EXPECT_THAT(fakes_.calls("umount").back().argv, ElementsAre("-lf", "--", "/dev/sdb1"));
    EXPECT_THAT(fakes_.calls("dbdctl").back().argv, ElementsAre("destroy", "0"));

    // Every entry is tried, also after one failed.
    ASSERT_EQ(m->os_snapshot_list().size(), 1u);
    // With a failing destroy, removing the first module's snapshot makes remove_all_OS_snapshots
    // return false.
    fakes_.rule("dbdctl", "destroy", 1, "busy\n");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(m->remove_all_OS_snapshots());
    testing::internal::GetCapturedStdout();
}

TEST_F(OsSnapshotsTest, WithoutSnapshotsNothingIsRemoved)
{
    // use_snapshot is not set, so there is nothing to remove: both calls succeed without running a
    // tool.
    auto m = module("snapshot_type:lvm");
    EXPECT_TRUE(m->remove_OS_snapshot());
    EXPECT_TRUE(m->remove_all_OS_snapshots());
    EXPECT_TRUE(fakes_.calls().empty());
}

TEST_F(OsSnapshotsTest, ScriptsRunOnlyFromTheScriptsDirectory)
{
    script("x.sh");
    auto m = module("use_snapshot:true");
    testing::internal::CaptureStdout();
    // Only the file name of the path counts: "/tmp/x.sh" runs root_/scripts/x.sh with the argument
    // "before".
    EXPECT_TRUE(m->run_script("/tmp/x.sh", "before"));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Change script path to: " + root_ / "scripts"));
    EXPECT_THAT(out, HasSubstr("Run script. Script name: " + root_ / "scripts/x.sh before"));
    EXPECT_THAT(out, HasSubstr("script output"));
    EXPECT_THAT(out, HasSubstr("Script returned code: 0"));
    EXPECT_THAT(sequence(fakes_.calls()), ElementsAre("script before"));

    fs::create_directories(root_ / "scripts/dir.sh");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(m->run_script(root_ / "scripts/missing.sh", "after"));
    // A directory that bears a script's name is refused like a file that does not exist.
    EXPECT_FALSE(m->run_script(root_ / "scripts/dir.sh", "after"));
    // A name with shell syntax is only a name.
    EXPECT_FALSE(m->run_script(root_ / "scripts/x.sh; touch " + files_ / "pwned", "after"));
    out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Script doesn't exist: \"" + root_ / "scripts/missing.sh\""));
    EXPECT_THAT(out, HasSubstr("\"" + root_ / "scripts/dir.sh\" is not a regular file"));
    EXPECT_FALSE(fs::exists(files_ / "pwned"));
}

// The real tools on real file systems: loop devices with ext4.
std::string run_or_empty(const std::vector<std::string>& argv)
{
    std::string output;
    // The first line of the output, on exit status 0; anything else gives an empty string.
    return kx_utils_common::run_program(argv, output) == 0 ? output.substr(0, output.find('\n')) : std::string();
}

// A loop device over an image file, detached on destruction.
class LoopDevice {
public:
    explicit LoopDevice(const std::string& image, bool read_only = false)
    {
        // losetup --find --show attaches the image to a free loop device and prints the device's
        // name; on failure device_ stays empty and the destructor does nothing.
        std::vector<std::string> argv = {"losetup", "--find", "--show"};
        if (read_only) {
            argv.push_back("--read-only");
        }
        argv.push_back(image);
        device_ = run_or_empty(argv);
    }
    ~LoopDevice()
    {
        if (!device_.empty()) {
            run_or_empty({"losetup", "-d", device_});
        }
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    const std::string& device() const { return device_; }

private:
    std::string device_;
};

// A mount made by the test, unmounted on destruction whatever happens.
class Mounted {
public:
    Mounted(const std::string& device, const std::string& directory) : directory_(directory)
    {
        // mounted_ is true only for exit status 0; the output is kept for the failure message.
        mounted_ = kx_utils_common::run_program({"mount", device, directory}, output_) == 0;
    }
    ~Mounted()
    {
        if (mounted_) {
            run_or_empty({"umount", directory_});
        }
    }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    bool ok() const { return mounted_; }
    const std::string& output() const { return output_; }

private:
    std::string directory_;
    std::string output_;
    bool mounted_ = false;
};

TEST(OsSnapshotsRealTest, FileSystemFoundAndACopyOfItsDeviceMountedWithTheRealTools)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for loop devices and mounts";
    }
    kx_test::TempRoot root;
    kx_test::write_file(root / "etc/kx_logger.config",
                        "log_level Error\nlog_file_max_size 1\nlog_file_max_rotate 10\n");
    kx_test::TempDir work;
    const std::string image = work / "disk.img";
    std::string output;
    // The 16 MiB image file gets an ext4 file system; the test is skipped if either step fails.
    if (kx_utils_common::run_program({"truncate", "-s", "16M", image}, output) != 0 ||
        kx_utils_common::run_program({"mkfs.ext4", "-q", "-F", image}, output) != 0) {
        GTEST_SKIP() << "mkfs.ext4 is not installed: " << output;
    }
    const std::string data = work / "data dir";
    fs::create_directories(data);
    fs::create_directories(work / "op");
    {
        // The copy of the image stands for the snapshot of the origin.
        LoopDevice origin(image);
        if (origin.device().empty()) {
            GTEST_SKIP() << "no loop device can be set up on this machine";
        }
        Mounted mounted(origin.device(), data);
        ASSERT_TRUE(mounted.ok()) << mounted.output();
        kx_test::write_file(data + "/file", "frozen data");
    }
    fs::copy_file(image, work / "snapshot.img");
    LoopDevice origin(image);
    // The copy is attached read-only and stands for the snapshot of the origin.
    LoopDevice snapshot(work / "snapshot.img", true);
    ASSERT_FALSE(origin.device().empty());
    ASSERT_FALSE(snapshot.device().empty());
    Mounted mounted(origin.device(), data);
    ASSERT_TRUE(mounted.ok()) << mounted.output();

    auto m = std::make_unique<KxTestModule>(KxModuleOptions{});
    ASSERT_TRUE(m->parse(
        {"prog", "-b", data + "/file", "-d", work / "op", "-m", "media", "-T", "t1", "-e", "use_snapshot:true"}));
    const std::string mount_point = m->get_mountpoint(data + "/file");
    EXPECT_EQ(mount_point, data);
    EXPECT_EQ(m->get_block_device(mount_point, true), origin.device());
    KxModuleUniversal::block_device_info info;
    ASSERT_TRUE(m->get_block_device_info(origin.device(), info));
    // 16 MiB is 16777216 bytes.
    EXPECT_EQ(info.size, 16u * 1048576u);
    EXPECT_EQ(info.type, "loop");
    EXPECT_EQ(info.name, fs::path(origin.device()).filename().string());

    std::string directory;
    // The task id "t1" gives the mount directory op/t1.
    ASSERT_TRUE(m->mount_OS_snapshot(snapshot.device(), directory, "-o ro,norecovery"));
    EXPECT_EQ(directory, work / "op/t1");
    EXPECT_EQ(kx_test::read_file(directory + "/file"), "frozen data");
    EXPECT_EQ(m->get_block_device(directory, true), snapshot.device());
    EXPECT_TRUE(m->umount_OS_snapshot());
    EXPECT_FALSE(fs::exists(directory));
    // Once unmounted, the directory has no line in /proc/mounts, so no device is found.
    EXPECT_EQ(m->get_block_device(directory, false), "");
}

// A volume group on a loop device, removed on destruction.
class VolumeGroup {
public:
    VolumeGroup(const std::string& device, const std::string& name) : device_(device), name_(name)
    {
        // The first failing step stops the chain, and output_ holds its message; the destructor
        // removes the group and the physical volume in either case.
        ready_ = kx_utils_common::run_program({"pvcreate", "-ff", "-y", device}, output_) == 0 &&
                 kx_utils_common::run_program({"vgcreate", name, device}, output_) == 0 &&
                 kx_utils_common::run_program({"lvcreate", "-y", "-L", "24M", "-n", "root", name}, output_) == 0;
    }
    ~VolumeGroup()
    {
        run_or_empty({"vgremove", "-f", name_});
        run_or_empty({"pvremove", "-ff", "-y", device_});
    }
    VolumeGroup(const VolumeGroup&) = delete;
    VolumeGroup& operator=(const VolumeGroup&) = delete;
    bool ready() const { return ready_; }
    const std::string& output() const { return output_; }

private:
    std::string device_;
    std::string name_;
    std::string output_;
    bool ready_ = false;
};

TEST(OsSnapshotsRealTest, LvmSnapshotOfAVolumeOnALoopDevice)
{
    std::ifstream misc("/proc/misc");
    const std::string devices((std::istreambuf_iterator<char>(misc)), std::istreambuf_iterator<char>());
    // Without device-mapper in /proc/misc, LVM volumes cannot be made, and the test is skipped.
    if (devices.find("device-mapper") == std::string::npos) {
        GTEST_SKIP() << "the kernel of this machine has no device-mapper: LVM snapshots are tested with fake "
                        "LVM tools only";
    }
    if (geteuid() != 0 || !fs::exists(kp::tool(kp::Tool::Lvcreate))) {
        GTEST_SKIP() << "needs root and the LVM tools (" << kp::tool(kp::Tool::Lvcreate) << ")";
    }
    // Without udev the LVM tools make the device nodes themselves.
    ::setenv("DM_DISABLE_UDEV", "1", 1);
    kx_test::TempRoot root;
    kx_test::write_file(root / "etc/kx_logger.config",
                        "log_level Error\nlog_file_max_size 1\nlog_file_max_rotate 10\n");
    kx_test::TempDir work;
    const std::string image = work / "pv.img";
    std::string output;
    ASSERT_EQ(kx_utils_common::run_program({"truncate", "-s", "64M", image}, output), 0) << output;
    LoopDevice loop(image);
    ASSERT_FALSE(loop.device().empty());
    // The process id makes the volume group's name unique to this run.
    const std::string group = "kxtest" + std::to_string(getpid());
    VolumeGroup volumes(loop.device(), group);
    ASSERT_TRUE(volumes.ready()) << volumes.output();
    // The logical volume "root" of the group appears as /dev/mapper/<group>-root.
    const std::string volume = "/dev/mapper/" + group + "-root";
    ASSERT_EQ(kx_utils_common::run_program({"mkfs.ext4", "-q", volume}, output), 0) << output;
    const std::string data = work / "data";
    fs::create_directories(data);
    fs::create_directories(work / "op");
    Mounted mounted(volume, data);
    ASSERT_TRUE(mounted.ok()) << mounted.output();
    kx_test::write_file(data + "/file", "frozen data");

    auto m = std::make_unique<KxTestModule>(KxModuleOptions{});
    ASSERT_TRUE(m->parse({"prog", "-b", data + "/file", "-d", work / "op", "-m", "media", "-T", "t-1", "-e",
                          "snapshot_type:lvm,lvm_snapshot_size:50"}));
    std::string device;
    std::string directory;
    std::string mount_point;
    ASSERT_TRUE(m->create_OS_snapshot(device, true, directory, mount_point));
    // The task id "t-1" has its hyphen doubled in the device-mapper name, and so does "kx-snap".
    EXPECT_EQ(device, "/dev/mapper/" + group + "-root--kx--snap--t--1");
    EXPECT_EQ(mount_point, data);
    // Writing to the origin after the snapshot leaves the snapshot's copy unchanged.
    kx_test::write_file(data + "/file", "changed after the snapshot");
    EXPECT_EQ(kx_test::read_file(directory + "/file"), "frozen data");
    EXPECT_TRUE(m->remove_OS_snapshot());
    EXPECT_FALSE(fs::exists(directory));
    // After the removal, both the mount directory and the snapshot's device node are gone.
    EXPECT_FALSE(fs::exists(device));
}

} // namespace
