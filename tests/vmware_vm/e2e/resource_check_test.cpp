// The check of the machine before a backup (resource_exists): the guest
// state it reads, a machine vCenter Server does not know, and a backup of a
// list, whose resource is the list file. A backup that passes the check is
// stopped at the start of its preparation by a wrong module parameter, so
// the shared simulator's machines are never touched (the backup road has
// end-to-end tests of its own, tests/e2e).
#include "module_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kx_vm_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kExists = "virtual bool KxModule_VmWare_VM::resource_exists()";

class ResourceCheck : public ModuleProgramTest {
protected:
    Outcome backup(const std::string& option, const std::string& resource)
    {
        clear_log();
        return run({"-1", option, resource, "-d", work_ / "op", "-n", "arch", "-m", "media.lab.local", "-e",
                    "script_before_snapshot:/usr/local/bin/flush-db"});
    }
};

TEST_F(ResourceCheck, GuestStateOfAKnownMachineThenTheRoadStops)
{
    const struct {
        const char* vm;
        const char* ready;
        const char* tools;
    } cases[] = {{"vm-101", "true", "RUNNING"}, {"vm-102", "false", "NOT_RUNNING"}};
    for (const auto& c : cases) {
        const Outcome outcome = backup("-b", c.vm);
        EXPECT_EQ(6, outcome.status) << c.vm;
        EXPECT_THAT(outcome.out, StartsWith("MODULE PID:"));
        const std::string messages = log();
        EXPECT_THAT(messages,
                    HasSubstr(std::string("Info: VM: ") + c.vm + " : guest operation ready : " + c.ready + "\n"));
        EXPECT_THAT(messages,
                    HasSubstr(std::string("Info: VM: ") + c.vm + " : guest tools run state : " + c.tools + "\n"));
        EXPECT_THAT(messages, HasSubstr("Error: virtual bool KxModule_VmWare_VM::prepare_resource_before_backup(const "
                                        "bool&): invalid combination of module options\n"));
    }
}

TEST_F(ResourceCheck, UnknownMachineAndListFileAreNoResource)
{
    Outcome outcome = backup("-b", "vm-999");
    EXPECT_EQ(2, outcome.status);
    EXPECT_THAT(outcome.err, HasSubstr("Error: " + kExists +
                                       ": can't get the guest operation state of the VM: "
                                       "'vm-999' \033[0m\n"));
    EXPECT_THAT(outcome.err, HasSubstr("Error: Backup module: Unable to backup this resource \"vm-999\". Resource "
                                       "doesn't exist. \033[0m\n"));
    const std::string list = work_ / "machines.json";
    kx_test::write_file(list, R"(["vm-101", "vm-102"])");
    outcome = backup("-B", list);
    EXPECT_EQ(2, outcome.status);
    EXPECT_THAT(outcome.err, HasSubstr("can't get the guest operation state of the VM: '" + list + "'"));
}

TEST_F(ResourceCheck, FailedLogInIsNoResource)
{
    write_config(config_text("login administrator@vsphere.local:wrong\n"));
    const Outcome outcome = backup("-b", "vm-101");
    EXPECT_EQ(2, outcome.status);
    EXPECT_THAT(outcome.err,
                HasSubstr("Error: " + kExists + ": can't login to the vcenter: https://127.0.0.1 \033[0m"));
}

} // namespace
} // namespace kx_vm_test
