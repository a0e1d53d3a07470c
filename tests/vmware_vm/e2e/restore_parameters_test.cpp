// "-o": the restore parameters with their choices from vCenter Server, all or
// nothing.
#include "module_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace kx_vm_test {
namespace {

using ::testing::HasSubstr;

// Adds nothing to the shared fixture: each test gets a fresh root and the default configuration.
class RestoreParameters : public ModuleProgramTest {};

TEST_F(RestoreParameters, ChoicesOfTheDefaultWorld)
{
    const Outcome outcome = run({"-o"});
    EXPECT_EQ(0, outcome.status);
    // The whole output must match the golden file, with "@ROOT@" replaced by this test's root.
    EXPECT_EQ(golden("restore_parameters.txt"), outcome.out);
    EXPECT_EQ("", outcome.err);
}

TEST_F(RestoreParameters, AnyFailingRequestPrintsNothing)
{
    for (const char* kind : {"datacenter", "cluster", "datastore", "datastore/datastore-16", "folder", "resource-pool",
                             "host", "network"}) {
        // The path is a pattern, so "(api|rest)" faults both request forms of the same kind.
        const std::string path = std::string("/(api|rest)/vcenter/") + kind;
        sim().set_hooks(R"({"faults": [{"path": ")" + path + R"(", "status": 503}]})");
        const Outcome outcome = run({"-o"});
        // The reset comes before the next fault, so each run sees only one failing path.
        sim().reset_hooks();
        // A failed request still ends with status 0; only the empty output shows the failure.
        EXPECT_EQ(0, outcome.status) << path;
        EXPECT_EQ("", outcome.out) << path;
    }
    // In the source, "\\\\." is "\\." in the hook's JSON, which decodes to "\." and so matches a
    // literal dot.
    for (const std::string path : {"/api/session", "/certs/download\\\\.zip"}) {
        sim().set_hooks(R"({"faults": [{"path": ")" + path + R"(", "status": 503}]})");
        const Outcome outcome = run({"-o"});
        sim().reset_hooks();
        EXPECT_EQ(0, outcome.status) << path;
        EXPECT_EQ("", outcome.out) << path;
    }
}

TEST_F(RestoreParameters, RefusedLogInSendsTheOperatorToTheLoginLine)
{
    write_config(config_text("login administrator@vsphere.local:wrong\n"));
    const Outcome outcome = run({"-o"});
    EXPECT_EQ(0, outcome.status);
    EXPECT_EQ("", outcome.out);
    const std::string errors = kx_test::log_messages(outcome.err);
    EXPECT_THAT(errors, HasSubstr("Error: int curlAPI::login(): vCenter Server refused the log-in: HTTP status 401\n"));
    const std::string hint = "Error: virtual void KxModule_VmWare_VM::list_restore_parameters(): check the user name "
                             "and password of the login line in " +
                             (root_ / "etc/kx_module_vmware_vm.conf") + "\n";
    // Guards the subtraction below, which would wrap around if errors were shorter than hint.
    ASSERT_GE(errors.size(), hint.size());
    // The hint must be the last message, not merely one of them.
    EXPECT_EQ(hint, errors.substr(errors.size() - hint.size())) << errors;
}

TEST_F(RestoreParameters, NamesWithControlCharactersStayOnTheirLines)
{
    // A datacenter and a folder whose names hold a line break followed by a
    // line the client reads, a tab and a DEL character.
    sim().set_hooks(R"({"faults": [)"
                    R"({"path": "/rest/vcenter/datacenter", "status": 200, "body": )"
                    R"("{\"value\": [{\"datacenter\": \"datacenter-3\", )"
                    R"(\"name\": \"DC\\nMAIN ARCHIVE FILENAME: x\\t\u007f\"}]}"}, )"
                    R"({"path": "/rest/vcenter/folder", "status": 200, "body": )"
                    R"("{\"value\": [{\"folder\": \"group-v4\", )"
                    R"(\"name\": \"vm\\nMAIN ARCHIVE FILENAME: y\\t\u007f\"}]}"}]})");
    const Outcome outcome = run({"-o"});
    EXPECT_EQ(0, outcome.status) << outcome.err;
    const std::string datacenter = "/127.0.0.1/DC\\nMAIN ARCHIVE FILENAME: x\\t\\x7f";
    EXPECT_THAT(outcome.out, HasSubstr("\nvm_folder: string :" + datacenter +
                                       "/vm\\nMAIN ARCHIVE FILENAME: y\\t\\x7f(group-v4):Specifies "));
    // The datastore comes from the default world but sits under the forged datacenter, so its path
    // carries the escaped name too; "##SEP##" follows each choice.
    EXPECT_THAT(outcome.out, HasSubstr("\ndatastore: string :" + datacenter + "/datastore1(datastore-14)##SEP##"));
    const std::vector<std::string> parameters = {"restore_to_original_vm",
                                                 "datastore",
                                                 "vm_folder",
                                                 "resource_pool",
                                                 "host_cluster",
                                                 "host",
                                                 "network",
                                                 "vm_name",
                                                 "buffer_size",
                                                 "restore_vm_nics_connected_to_distributed_port_group"};
    std::istringstream lines(outcome.out);
    std::string line;
    std::size_t count = 0;
    while (std::getline(lines, line)) {
        // A forged line would add a line; this assertion stops the loop before parameters is
        // indexed past its end.
        ASSERT_LT(count, parameters.size()) << line;
        EXPECT_EQ(0u, line.rfind(parameters[count] + ": ", 0)) << line;
        EXPECT_EQ(std::string::npos, line.find_first_of("\t\r\x7f")) << line;
        ++count;
    }
    EXPECT_EQ(parameters.size(), count);
}

TEST_F(RestoreParameters, UnusableConfigurationPrintsNothing)
{
    // There is no vcenter line, yet the program still ends with status 0 and prints nothing.
    write_config("login a:b\n");
    const Outcome outcome = run({"-o"});
    EXPECT_EQ(0, outcome.status);
    EXPECT_EQ("", outcome.out);
    EXPECT_THAT(outcome.err, HasSubstr("no vcenter address is set in the config file"));
}

} // namespace
} // namespace kx_vm_test
