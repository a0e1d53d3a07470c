// "-t": the check that the module can work on this host, over the states of
// vCenter Server (product, version, log-in) and of the connector program.
#include "module_fixture.h"
#include "standins.h"

#include <boost/filesystem/operations.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kx_vm_test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The signature that the module's log puts in front of every message from its client check; the
// expected messages below are built as "Error: " or "Warning: " + kCheck + ": ...".
const std::string kCheck = "virtual int KxModule_VmWare_VM::check_client(const bool&)";

// Builds a simulator hook as JSON text. The hook holds one fault on /api/appliance/system/version
// with status 200, and its body is the version document written as a JSON string. For "VMware
// ESXi" and "7.0.3.00600", the body the module receives reads {"product": "VMware ESXi",
// "version": "7.0.3.00600", "build": "1", "type": "vCenter Server"}.
std::string version_answer(const std::string& product, const std::string& version)
{
    // The inner quotes are written as \" because the whole document sits inside the outer JSON
    // string. The product and version are spliced in as they are, so they must hold no quote or
    // backslash.
    const std::string body = R"({\"product\": \")" + product + R"(\", \"version\": \")" + version +
                             R"(\", \"build\": \"1\", \"type\": \"vCenter Server\"})";
    return R"({"faults": [{"path": "/api/appliance/system/version", "status": 200, "body": ")" + body + R"("}]})";
}

// Adds nothing to ModuleProgramTest; it only gives these tests their own suite name.
class ClientCheck : public ModuleProgramTest {};

// Counts how often the certificate bundle path occurs in the simulator's request log text. Each
// search starts one character after the last hit, so every occurrence is counted once, and an
// empty log gives 0.
int bundle_downloads(const std::string& requests)
{
    int n = 0;
    for (std::size_t at = requests.find("/certs/download.zip"); at != std::string::npos;
         at = requests.find("/certs/download.zip", at + 1)) {
        ++n;
    }
    return n;
}

// With the fixture's default configuration and a ready simulator, the check exits 0 and logs
// exactly these four Info lines, in this order, with nothing on standard error.
TEST_F(ClientCheck, ReadyHostReportsWhatItFound)
{
    const Outcome outcome = run({"-t"});
    EXPECT_EQ(0, outcome.status) << outcome.err;
    EXPECT_EQ("Info: Module version: 2.1.0\n"
              "Info: Connected to: https://127.0.0.1\n"
              "Info: kx_vmware_connector version: kx_vmware_connector 2.1.0 (stand-in)\n"
              "Info: VMware vCenter Server version: 7.0.3.00600\n",
              kx_test::log_messages(outcome.out));
    EXPECT_EQ("", outcome.err);
    // The certificate directory is gone with the program.
    EXPECT_THAT(temporary_entries(), IsEmpty());
}

TEST_F(ClientCheck, ProductVersionLoginAndConnectorStates)
{
    const struct {
        std::string name;
        std::string hooks;     // JSON of the simulator's hooks, or empty
        std::string config;    // extra configuration lines
        std::string connector; // a fault switch of the connector, "missing", or empty
        // The expected exit status: 0 when the version is supported or merely another version of
        // the product (a warning), and 2 for every error case.
        int status;
        std::string message; // expected in the log
    } cases[] = {
        {"supported 8.0", version_answer("VMware vCenter Server", "8.0.0.10000"), "", "", 0,
         "Info: VMware vCenter Server version: 8.0.0.10000\n"},
        {"other version of the product", version_answer("VMware vCenter Server", "7.0.3.01000"), "", "", 0,
         "Warning: " + kCheck + ": VMware vCenter Server unsupported version: 7.0.3.01000\n"},
        {"other product", version_answer("VMware ESXi", "7.0.3.00600"), "", "", 2,
         "Error: " + kCheck + ": unsupported productVMware ESXi, version: 7.0.3.00600\n"},
        {"version not answered", R"({"faults": [{"path": "/api/appliance/system/version", "status": 503}]})", "", "", 2,
         "Error: " + kCheck + ": unable to get the vCenter version\n"},
        {"log-in refused", "", "login administrator@vsphere.local:wrong\n", "", 2,
         "Error: " + kCheck + ": can't login to the vSphere: https://127.0.0.1\n"},
        {"connector missing", "", "", "missing", 2,
         "Error: " + kCheck + ": can't find required utility: @ROOT@/modules/kx_vmware_connector\n"},
        {"connector fails", "", "", "version.exit=3", 2,
         "Error: " + kCheck + ": can't get version of kx_vmware_connector\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kx_test::install_standins(root_.path(), sim().state_dir() + "/sim-info.json");
        write_config(config_text(c.config));
        if (c.connector == "missing") {
            boost::filesystem::remove(root_ / "modules/kx_vmware_connector");
        } else if (!c.connector.empty()) {
            // A fault switch such as "version.exit=3" is appended to the connector's own
            // configuration file.
            kx_test::add_standin_setting(kx_test::connector_config_file(root_.path()), c.connector);
        }
        if (!c.hooks.empty()) {
            sim().set_hooks(c.hooks);
        }
        // Clearing the log first means the HasSubstr below can only match a message from this
        // case's run.
        clear_log();
        const Outcome outcome = run({"-t"});
        // The hooks are reset straight after the run, so a case's faked answers never reach the
        // next case.
        sim().reset_hooks();
        EXPECT_EQ(c.status, outcome.status);
        std::string message = c.message;
        // "@ROOT@" stands for the temporary root, which is only known at run time; 6 is the length
        // of "@ROOT@".
        const std::size_t at = message.find("@ROOT@");
        if (at != std::string::npos) {
            message.replace(at, 6, root_.path());
        }
        EXPECT_THAT(log(), HasSubstr(message));
        // An error also goes to standard error, ending with a blank and the terminal reset
        // "\033[0m" before the newline. The message's own final "\n" is cut off first, so
        // "...kx_vmware_connector\n" is expected as "...kx_vmware_connector \033[0m\n".
        if (c.status != 0) {
            EXPECT_THAT(outcome.err, HasSubstr(message.substr(0, message.size() - 1) + " \033[0m\n"));
        }
        EXPECT_THAT(temporary_entries(), IsEmpty());
    }
}

TEST_F(ClientCheck, ConfiguredCaFileFetchesNoBundle)
{
    write_config(config_text("ca_info " + sim().ca_file() + "\n"));
    // The simulator's request log may already hold downloads from earlier tests, so the counts
    // before and after the two runs are compared rather than the absence of the path.
    const std::string before = sim().request("GET", "/_sim/requests");
    EXPECT_EQ(0, run({"-t"}).status);
    EXPECT_EQ(0, run({"-l"}).status);
    const std::string after = sim().request("GET", "/_sim/requests");
    EXPECT_EQ(bundle_downloads(before), bundle_downloads(after));
    EXPECT_THAT(log(), Not(HasSubstr("trusted on first use")));
}

} // namespace
} // namespace kx_vm_test
