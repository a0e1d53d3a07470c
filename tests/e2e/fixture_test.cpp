// The end-to-end set-up itself: a simulator per test in its own namespace,
// a laid-out root, and disks with data of their own.
#include "e2e_fixture.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

namespace {

using Fixture = kx_e2e::ModuleTest;

// backup.json is expected to hold vm-201 without snapshots, and disks of 4194304 and 3145728
// bytes. First blocks that are neither all zero nor equal to each other show that fill_disks ran
// with a seed per path.
TEST_F(Fixture, TheSimulatorAnswersInsideItsNamespaceAndTheRootIsLaidOut)
{
    EXPECT_NE(vcenter().request("GET", "/_sim/state").find("\"vm-201\""), std::string::npos);
    EXPECT_EQ(vcenter().snapshots("vm-201"), "[]");
    for (const char* file : {"bin/kxfd", "modules/kx_vmware_connector", "lib/vmware-lib/libvixDiskLib.so",
                             "etc/kx_module_vmware_vm.conf", "var/tasks/task_secret_task-1"}) {
        EXPECT_TRUE(boost::filesystem::exists(root() + "/" + file)) << file;
    }
    const std::string first = kx_test::read_file(vcenter().disk_file("[datastore1] app-01/app-01.vmdk"));
    const std::string second = kx_test::read_file(vcenter().disk_file("[fast ssd] app-01/app-01_1.vmdk"));
    EXPECT_EQ(first.size(), 4194304u);
    EXPECT_EQ(second.size(), 3145728u);
    EXPECT_NE(first.substr(0, 4096), std::string(4096, '\0'));
    EXPECT_NE(first.substr(0, 4096), second.substr(0, 4096));
}

TEST_F(Fixture, AnotherWorldReplacesTheSimulator)
{
    const std::string old_state = vcenter().state_dir();
    const std::string old_root = root();
    // A second start() with the same world must still give a new state directory and a new root,
    // and must remove the old root.
    start(kx_e2e::world_file("backup.json"));
    EXPECT_NE(vcenter().state_dir(), old_state);
    EXPECT_NE(root(), old_root);
    EXPECT_FALSE(boost::filesystem::exists(old_root));
    EXPECT_NE(vcenter().request("GET", "/_sim/state").find("\"vm-201\""), std::string::npos);
}

} // namespace
