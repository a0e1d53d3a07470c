// Values from vCenter Server that the module refuses to turn into file
// names: a disk key names the image of that disk under the operation
// directory, so a key that is not a plain file name stops the backup and the
// restore before anything is written, and the failure cleans up like any
// other.
#include "e2e_fixture.h"

#include "standins.h"

#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// `world` with the disk `key` of machine `vm` given the key `hostile`, in
// the same place of the disk map.
std::string with_disk_key(const std::string& world, const std::string& vm, const std::string& key,
                          const std::string& hostile)
{
    boost::json::value parsed = boost::json::parse(world);
    for (auto& machine : parsed.at("vms").as_array()) {
        if (machine.at("vm").as_string() != vm) {
            continue;
        }
        boost::json::object& disks = machine.as_object()["info"].as_object()["disks"].as_object();
        boost::json::object renamed;
        for (const auto& disk : disks) {
            renamed[disk.key() == key ? boost::json::string_view(hostile) : disk.key()] = disk.value();
        }
        disks = renamed;
    }
    return boost::json::serialize(parsed);
}

class DiskKeys : public kx_e2e::ModuleTest {
protected:
    std::vector<std::string> connector_actions() const
    {
        std::vector<std::string> actions;
        for (const std::string& line : kx_test::journal_lines(kx_test::connector_journal_file(root()))) {
            const auto argv = boost::json::parse(line).at("argv").as_array();
            actions.emplace_back(argv.back().as_string());
        }
        return actions;
    }
};

TEST_F(DiskKeys, ABackupRefusesAKeyThatIsNotAPlainFileName)
{
    const std::string signature =
        "bool KxModule_VmWare_VM::backup_virtual_disks(const VMSpec&, std::map<std::__cxx11::basic_string<char>, "
        "std::__cxx11::basic_string<char> >&, const string&)";
    // The second disk of vm-201 gets the key; "../../escaped" would put its
    // image next to the operation directory.
    for (const std::string key : {"..", "a/b", "../../escaped"}) {
        SCOPED_TRACE(key);
        start(with_disk_key(kx_e2e::world_file("backup.json"), "vm-201", "2001", key));

        const kx_e2e::Outcome outcome = run(backup_args("vm-201", "vm-201_full"));
        EXPECT_EQ(outcome.status, 6) << outcome.out << outcome.err;
        const std::string errors = kx_test::log_messages(outcome.err);
        EXPECT_THAT(errors, HasSubstr("Error: " + signature + ": the disk key \"" + key +
                                      "\" of '[fast ssd] app-01/app-01_1.vmdk' is not a plain file name\n"));
        EXPECT_THAT(errors, HasSubstr("Error: virtual bool KxModule_VmWare_VM::prepare_resource_before_backup(const "
                                      "bool&): failed to backup VM's virtual disks\n"));
        // No image written, in the operation directory or beside it; the
        // catalogue and the list file gone.
        EXPECT_FALSE(fs::exists(work_ / "escaped"));
        EXPECT_FALSE(fs::exists(op_dir() + "/vm-201_full"));
        EXPECT_FALSE(fs::exists(op_dir() + "/vm-201_full.kxfd.list"));
        EXPECT_EQ(kx_test::journal_lines(kx_test::kxfd_journal_file(root())).size(), 0u);
        // The VM snapshot made and deleted; no disk opened; the session ended.
        EXPECT_EQ(connector_actions(), (std::vector<std::string>{"-version", "-snap", "-del"}));
        EXPECT_EQ(vcenter().snapshots("vm-201"), "[]");
        const auto calls = vddk_calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "VixDiskLib_Open"), 0);
        ASSERT_GE(calls.size(), 3u);
        EXPECT_THAT(std::vector<std::string>(calls.end() - 3, calls.end()),
                    ElementsAre("VixDiskLib_EndAccess", "VixDiskLib_FreeConnectParams", "VixDiskLib_Exit"));
        expect_no_secrets(outcome);
    }
}

} // namespace

TEST_F(DiskKeys, ARestoreRefusesAKeyOfTheNewMachineThatIsNotAPlainFileName)
{
    start(kx_e2e::world_file("restore.json"));
    const kx_e2e::Outcome backup = run(backup_args("vm-201", "vm-201_full"));
    ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
    kx_test::write_file(kx_test::vddk_journal_file(root()), "");
    // The server names the first disk of the machine that the restore
    // creates "../planted": its image would be this file of the operation
    // directory, outside the restore directory, of the disk's size.
    const std::string planted = op_dir() + "/planted";
    kx_test::write_file(planted, std::string(2097152, 'P'));
    vcenter().request("PUT", "/_sim/hooks", R"({"created_disk_keys": {"2000": "../planted"}})");

    const kx_e2e::Outcome outcome = run({"-r", "17", "-d", op_dir(), "-m", kMediaServer, "-T", kTask, "-M",
                                         op_dir() + "/vm-201_full.snap", "-e", "last:true"});
    EXPECT_EQ(outcome.status, 7) << outcome.out << outcome.err;
    const std::string errors = kx_test::log_messages(outcome.err);
    EXPECT_THAT(errors, HasSubstr("Error: bool KxModule_VmWare_VM::restore_virtual_disks(const VMSpec&): the disk key "
                                  "\"../planted\" of '[datastore1] app-01_2/app-01_2.vmdk' is not a plain file "
                                  "name\n"));
    EXPECT_THAT(errors, HasSubstr("Error: virtual bool KxModule_VmWare_VM::deployment(const bool&): failed to restore "
                                  "VM's virtual disks\n"));
    // No disk written, no disk library session started; the machine that
    // the restore created deleted again.
    EXPECT_THAT(vddk_calls(), ::testing::IsEmpty());
    std::vector<std::string> names;
    const boost::json::value machines = boost::json::parse(vcenter().request("GET", "/api/vcenter/vm"));
    for (const auto& vm : machines.as_array()) {
        names.emplace_back(vm.at("name").as_string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("app-01", "taken"));
    EXPECT_EQ(kx_test::read_file(planted), std::string(2097152, 'P'));
    expect_no_secrets(outcome);
}
