// "-o": the restore parameters with their choices from vCenter Server, all or
// nothing.
#include "module_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kx_vm_test {
namespace {

using ::testing::HasSubstr;

class RestoreParameters : public ModuleProgramTest {};

TEST_F(RestoreParameters, ChoicesOfTheDefaultWorld)
{
    const Outcome outcome = run({"-o"});
    EXPECT_EQ(0, outcome.status);
    EXPECT_EQ(golden("restore_parameters.txt"), outcome.out);
    EXPECT_EQ("", outcome.err);
}

TEST_F(RestoreParameters, AnyFailingRequestPrintsNothing)
{
    for (const char* kind : {"datacenter", "cluster", "datastore", "datastore/datastore-16", "folder",
                                   "resource-pool", "host", "network"}) {
        const std::string path = std::string("/(api|rest)/vcenter/") + kind;
        sim().set_hooks(R"({"faults": [{"path": ")" + path + R"(", "status": 503}]})");
        const Outcome outcome = run({"-o"});
        sim().reset_hooks();
        EXPECT_EQ(0, outcome.status) << path;
        EXPECT_EQ("", outcome.out) << path;
    }
    for (const std::string path : {"/api/session", "/certs/download\\\\.zip"}) {
        sim().set_hooks(R"({"faults": [{"path": ")" + path + R"(", "status": 503}]})");
        const Outcome outcome = run({"-o"});
        sim().reset_hooks();
        EXPECT_EQ(0, outcome.status) << path;
        EXPECT_EQ("", outcome.out) << path;
    }
}

TEST_F(RestoreParameters, UnusableConfigurationPrintsNothing)
{
    write_config("login a:b\n");
    const Outcome outcome = run({"-o"});
    EXPECT_EQ(0, outcome.status);
    EXPECT_EQ("", outcome.out);
    EXPECT_THAT(outcome.err, HasSubstr("no vcenter address is set in the config file"));
}

} // namespace
} // namespace kx_vm_test
