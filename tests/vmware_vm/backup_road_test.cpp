// Parts of the backup road that need no vCenter Server: where a disk lives,
// the connector program's command, the clean-up, and reading the records
// with the framework's sparse check.
#include "vmware_test_module.h"

#include "standins.h"

#include "kx_test_support.h"

#include <boost/filesystem/operations.hpp>
#include <boost/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Exposes the module's options, its vCenter settings and its snapshot flag; the clean-up reads
// that flag to decide whether to ask the connector for a deletion.
class RoadModule : public kx_vm_test::TestVmModule {
public:
    KxModuleOptions& options() { return options_; }
    conf& settings() { return vcenter_conf; }
    void snapshot_was_made() { snapshot_made = true; }
};

// A record that differs from the others only by id and name, so a test can tell which one matched
// by its id and by the type "VMFS".
DatastoreInfo datastore(const std::string& id, const std::string& name)
{
    DatastoreInfo info;
    info.datastore = id;
    info.name = name;
    info.accessible = "true";
    info.capacity = "1000";
    info.type = "VMFS";
    return info;
}

TEST(BackupRoad, DatastoreOfADisk)
{
    RoadModule module;
    const std::vector<DatastoreInfo> datastores = {datastore("datastore-14", "datastore1"),
                                                   datastore("datastore-16", "fast ssd"),
                                                   datastore("datastore-17", "fast")};
    struct Case {
        std::string vmdk_file;
        std::string name;
        std::string id; // empty: no datastore of that name
        std::string path;
    };
    // Each case gives what the lookup must leave: the name the brackets enclose, the id of the
    // datastore with that name (or empty), and the path that follows the brackets. For example,
    // "[fast ssd] web 2/web 2.vmdk" gives "fast ssd", datastore-16 and "web 2/web 2.vmdk".
    const Case cases[] = {
        {"[datastore1] web/web.vmdk", "datastore1", "datastore-14", "web/web.vmdk"},
        // A datastore name and a path with blanks.
        {"[fast ssd] web 2/web 2.vmdk", "fast ssd", "datastore-16", "web 2/web 2.vmdk"},
        {"[gone] web/web.vmdk", "gone", "", "web/web.vmdk"},
        // Without a blank the whole text, without its brackets, names the
        // datastore and the path stays as it was.
        {"[fast]", "fast", "datastore-17", "before"},
        {"ab", "ab", "", "before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vmdk_file);
        DiskSpec disk;
        disk.vmdk_file = c.vmdk_file;
        // Presetting the path lets the cases without a blank show that the lookup leaves it as it
        // was.
        disk.vmdk_path = "before";
        module.get_datastore_info_for_disk(datastores, disk);
        EXPECT_EQ(disk.datastore.name, c.name);
        EXPECT_EQ(disk.datastore.datastore, c.id);
        // The type comes from the matched record, so it is "VMFS" exactly when an id was found.
        EXPECT_EQ(disk.datastore.type, c.id.empty() ? "" : "VMFS");
        EXPECT_EQ(disk.vmdk_path, c.path);
    }
}

// A connector program that records its login and arguments, one line a
// run, and fails "-del" when told.
class Connector : public ::testing::Test {
protected:
    // Each test starts with VM vm-7, archive "arc" in a fresh directory, host vc.lab, a login
    // value, and a connector that records its run and exits 0.
    Connector()
    {
        module_.options().resource = "vm-7";
        module_.options().tmp_operation_directory = dir_.path();
        module_.options().archive_name = "arc";
        module_.settings().vcenter_host = "vc.lab";
        module_.settings().login = "dXNlcjpwYXNz";
        connector("exit 0");
    }

    // The connector's last line: `end`.
    void connector(const std::string& end) const
    {
        // Writing the script again replaces the connector's behaviour for every later run, while
        // the journal keeps the earlier lines.
        kx_test::write_file(root_ / "modules/kx_vmware_connector",
                            "#!/bin/sh\n"
                            "echo \"$VMWARE_CONNECTOR_AUTH $*\" >> " +
                                journal() + "\n" + end + "\n",
                            0755);
    }
    std::string journal() const { return root_ / "connector.runs"; }
    std::vector<std::string> runs() const { return kx_test::journal_lines(journal()); }

    kx_test::TempRoot root_;
    kx_test::TempDir dir_;
    kx_vm_test::LogCapture log_{root_ / "log/test.log"};
    RoadModule module_;
};

TEST_F(Connector, SnapshotCommandsCarryTheLoginInTheEnvironmentOnly)
{
    // CREATE sends "-snap" and returns 0; DELETE, with the resource changed and the connector made
    // to fail, sends "-del" and returns 12.
    EXPECT_EQ(module_.do_snapshot_action(CREATE), 0);
    module_.options().resource = "vm \"7\"";
    connector("echo 'no such snapshot'; exit 1");
    EXPECT_EQ(module_.do_snapshot_action(DELETE), 12);
    EXPECT_THAT(runs(), ElementsAre("dXNlcjpwYXNz -url vc.lab/sdk -vmref vm-7 -snap",
                                    "dXNlcjpwYXNz -url vc.lab/sdk -vmref vm \"7\" -del"));
    const std::string connector = root_ / "modules/kx_vmware_connector";
    // The logged command quotes the url and the resource and carries no login. The connector's
    // output has its newline escaped as \n.
    EXPECT_THAT(log_.messages(),
                HasSubstr("Error: int KxModule_VmWare_VM::do_snapshot_action(SnapAction): unable to delete snapshot "
                          "for VM: vm \"7\"\nError: command was: " +
                          connector +
                          " -url \"vc.lab/sdk\" -vmref \"vm \"7\"\" -del\n"
                          "Error: command output: no such snapshot\\n"));
    EXPECT_THAT(log_.messages(), Not(HasSubstr("dXNlcjpwYXNz")));
}

TEST_F(Connector, AConnectorEndedByASignalDidNotDoItsWork)
{
    // The shell kills itself with signal 9 and so never exits normally; the module must count this
    // as a failure (12).
    connector("kill -9 $$");
    EXPECT_EQ(module_.do_snapshot_action(CREATE), 12);
    EXPECT_THAT(log_.messages(), HasSubstr("unable to create snapshot for VM: vm-7"));
}

TEST_F(Connector, TheSnapshotIsDeletedOnceEvenWhenTheWorkFilesCannotBeRemoved)
{
    module_.snapshot_was_made();
    // Nothing under /proc/self can be removed, not even by root.
    module_.options().tmp_operation_directory = "/proc/self";
    module_.options().archive_name = "fd";
    // The filesystem error gives 19, yet the snapshot was still deleted once. The second clean-up
    // returns 0 and runs no connector, so the first deletion cleared the flag.
    EXPECT_EQ(module_.clean_after_backup(), 19);
    EXPECT_THAT(log_.messages(),
                HasSubstr("Error: int KxModule_VmWare_VM::clean_after_backup(): filesystem exception: "));
    EXPECT_THAT(runs(), ElementsAre("dXNlcjpwYXNz -url vc.lab/sdk -vmref vm-7 -del"));

    module_.options().tmp_operation_directory = dir_.path();
    module_.options().archive_name = "arc";
    EXPECT_EQ(module_.clean_after_backup(), 0);
    EXPECT_EQ(runs().size(), 1u);
}

TEST_F(Connector, AFailedSnapshotDeletionFailsTheCleanUpAndIsTriedAgain)
{
    module_.snapshot_was_made();
    // A failed deletion returns 12 and keeps the flag, so the next clean-up asks again; the two
    // journal lines show exactly one retry.
    connector("exit 1");
    EXPECT_EQ(module_.clean_after_backup(), 12);
    connector("exit 0");
    EXPECT_EQ(module_.clean_after_backup(), 0);
    EXPECT_EQ(runs().size(), 2u);
}

TEST_F(Connector, TheCleanUpRemovesTheCatalogueAndTheListFileOnly)
{
    // "arc.snap_dir" shares the archive's prefix but must survive the clean-up.
    kx_test::write_file(dir_ / "arc/2000", "image");
    kx_test::write_file(dir_ / "arc.kxfd.list", "KXFD file list:\n");
    kx_test::write_file(dir_ / "arc.snap_dir/persistent_info", "kept");
    module_.options().resource_list_file = dir_ / "arc.kxfd.list";
    EXPECT_EQ(module_.clean_after_backup(), 0);
    EXPECT_FALSE(boost::filesystem::exists(dir_ / "arc"));
    EXPECT_FALSE(boost::filesystem::exists(dir_ / "arc.kxfd.list"));
    EXPECT_TRUE(boost::filesystem::exists(dir_ / "arc.snap_dir/persistent_info"));
    // No snapshot was made: the connector is not asked.
    EXPECT_TRUE(runs().empty());
}

TEST(Records, FillConfigRefusesAFileThatTheFrameworkFindsSparse)
{
    kx_test::TempRoot root;
    kx_test::TempDir dir;
    kx_vm_test::LogCapture log(root / "log/test.log");
    RoadModule module;
    module.options().tmp_operation_directory = dir.path();
    VmPersistentInfo info;
    info.network = "network-15";
    const std::string path = dir / "persistent_info";
    // Reading back a record saved as-is shows that fill_config accepts a normal file.
    ASSERT_TRUE(save_struct_to_file(path, info));
    VmPersistentInfo read;
    EXPECT_EQ(module.fill_config(path, read), 0);
    EXPECT_EQ(read.network, "network-15");
    // Growing the file to 1 MiB with truncate adds a hole without data, which the framework's
    // check finds sparse; fill_config then returns 12.
    ASSERT_EQ(::truncate(path.c_str(), 1 << 20), 0);
    EXPECT_EQ(module.fill_config(path, read), 12);
    EXPECT_THAT(log.messages(), HasSubstr("sparse file detected: '" + path + "'"));
}

} // namespace
