// A backup with hot-added disks that fails after the attach, run in process
// against the simulated vCenter Server, with a fake dmidecode, a device
// directory of the test's own and the stand-ins: the disks are detached and
// the disk library session ended before the connector deletes the VM
// snapshot, whose disks they are.
//
// The stand-in disk library writes its journal into the connector's, so
// that one file holds both in the order of the calls.
#include "vmware_test_module.h"

#include "kx_paths.h"
#include "kx_test_support.h"
#include "sim_client.h"
#include "standins.h"
#include "vmware_disk.h"

#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

class HotaddRelease : public ::testing::Test {
protected:
    HotaddRelease()
    {
        const char* sim_info = std::getenv("KX_SIM_INFO");
        sim_ = std::make_unique<kx_test::SimClient>(kx_test::SimClient::from_environment());
        kx_test::install_standins(root_.path(), sim_info);
        kx_test::write_file(
            root_ / "etc/kx_module_vmware_vm.conf",
            "vcenter https://127.0.0.1\nlogin " + sim_->credential() + "\nca_info " + sim_->ca_file() + "\n", 0600);
        dev_ = root_ / "dev";
        kx_test::write_file(dev_ + "/sda", "");
        korvax::paths::set_system_path(korvax::paths::SystemPath::DeviceDir, dev_);
        const std::string dmidecode = root_ / "bin/dmidecode";
        kx_test::write_file(dmidecode, "#!/bin/sh\necho 'System Information'\necho '\tManufacturer: VMware, Inc.'\n",
                            0755);
        korvax::paths::set_tool_path(korvax::paths::Tool::Dmidecode, dmidecode);
        const std::string vddk = kx_test::vddk_config_file(root_.path());
        kx_test::add_standin_setting(vddk, "hotadd_dev_dir=" + dev_);
        kx_test::add_standin_setting(vddk, "journal=" + journal_file());
        VmWareDiskLib::Waits quick;
        quick.pause = std::chrono::milliseconds(0);
        quick.hotadd_lock = std::chrono::milliseconds(300);
        VmWareDiskLib::set_waits(quick);
    }
    ~HotaddRelease() override
    {
        VmWareDiskLib::deinit();
        VmWareDiskLib::set_waits(VmWareDiskLib::Waits{});
        korvax::paths::set_system_path(korvax::paths::SystemPath::DeviceDir, "");
        korvax::paths::set_tool_path(korvax::paths::Tool::Dmidecode, "");
        sim_->reset_hooks();
    }

    std::string journal_file() const { return kx_test::connector_journal_file(root_.path()); }

    // The runs of the connector ("-version", "-snap", "-del") and the calls
    // of the disk library that open, close and end, in the order made.
    std::vector<std::string> events() const
    {
        std::vector<std::string> out;
        for (const std::string& line : kx_test::journal_lines(journal_file())) {
            if (line.front() == '{') {
                const boost::json::value run = boost::json::parse(line);
                for (const auto& arg : run.at("argv").as_array()) {
                    if (arg == "-version" || arg == "-snap" || arg == "-del") {
                        out.emplace_back(arg.as_string());
                    }
                }
                continue;
            }
            const std::string call = line.substr(0, line.find(' '));
            if (call == "VixDiskLib_Open" || call == "VixDiskLib_Close" || call == "VixDiskLib_EndAccess" ||
                call == "VixDiskLib_Exit") {
                out.push_back(call.substr(11));
            }
        }
        return out;
    }

    bool can_make_block_nodes() const
    {
        const std::string probe = root_ / "probe";
        if (::mknod(probe.c_str(), S_IFBLK | 0600, makedev(7, 250)) != 0) {
            return false;
        }
        ::unlink(probe.c_str());
        return true;
    }

    kx_test::TempRoot root_;
    kx_test::TempDir op_;
    kx_vm_test::LogCapture log_{root_ / "log/test.log"};
    std::unique_ptr<kx_test::SimClient> sim_;
    std::string dev_;
};

TEST_F(HotaddRelease, TheDisksAreDetachedBeforeTheSnapshotIsDeleted)
{
    if (!can_make_block_nodes()) {
        GTEST_SKIP() << "making block device nodes is not permitted";
    }
    const std::vector<std::string> two_attached = {"-version", "-snap",     "Open", "Open", "Close",
                                                   "Close",    "EndAccess", "Exit", "-del"};
    struct Case {
        const char* name;
        const char* vddk;     // a fault switch of the disk library
        bool list_file_fails; // its path is taken by a directory
        bool prepared;        // the preparation succeeds; kxfd then fails
        std::vector<std::string> events;
    };
    // clang-format off
    const Case cases[] = {
        {"the second disk does not attach", "fail=VixDiskLib_Open:2", false, false,
         {"-version", "-snap", "Open", "Open", "Close", "EndAccess", "Exit", "-del"}},
        {"the list file cannot be written", "", true, false, two_attached},
        {"kxfd fails", "", false, true, two_attached},
    };
    // clang-format on
    const std::string vddk = kx_test::vddk_config_file(root_.path());
    const std::string settings = kx_test::read_file(vddk);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kx_test::write_file(vddk, settings);
        if (*c.vddk != '\0') {
            kx_test::add_standin_setting(vddk, c.vddk);
        }
        kx_test::write_file(journal_file(), "");
        const std::string op = op_ / c.name;
        boost::filesystem::create_directories(op + "/arc.snap_dir");
        if (c.list_file_fails) {
            boost::filesystem::create_directories(op + "/arc.kxfd.list");
        }
        kx_vm_test::TestVmModule module;
        ASSERT_TRUE(module.parse({"-b", "vm-101", "-1", "-d", op, "-n", "arc", "-m", "media", "-e", "use_hotadd:y"}));
        ASSERT_TRUE(module.load_module_config()) << log_.messages();

        EXPECT_EQ(module.prepare_resource_before_backup(false), c.prepared) << log_.messages();
        if (c.prepared) {
            EXPECT_TRUE(kx_test::read_file(op + "/arc.kxfd.list").find(dev_ + "/sdc : 2001\n") != std::string::npos);
            EXPECT_TRUE(module.release_resource_after_backup());
        }
        EXPECT_EQ(events(), c.events) << log_.messages();
        for (const char* node : {"/sdb", "/sdc"}) {
            EXPECT_NE(::access((dev_ + node).c_str(), F_OK), 0) << node;
        }
        EXPECT_EQ(sim_->request("GET", "/_sim/vm/vm-101/snapshots"), "[]");
        EXPECT_FALSE(boost::filesystem::exists(op + "/arc"));
    }
}

} // namespace
