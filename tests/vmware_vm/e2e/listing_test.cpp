// "-l", "-L" and "-c": the machines that can be protected, one line each on
// standard output, as the client reads them.
#include "module_fixture.h"

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace kx_vm_test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kLabels = "ID|Name|State|CPU|Memory\n";
const std::string kList = "virtual int KxModule_VmWare_VM::list_all_resources()";
const std::string kCheck = "virtual int KxModule_VmWare_VM::check_client(const bool&)";

class Listing : public ModuleProgramTest {};

TEST_F(Listing, MachinesOfTheDefaultWorld)
{
    Outcome outcome = run({"-l"});
    EXPECT_EQ(0, outcome.status) << outcome.err;
    EXPECT_EQ(golden("list_default.txt"), outcome.out);
    EXPECT_EQ("", outcome.err);
    outcome = run({"-L"});
    EXPECT_EQ(0, outcome.status);
    EXPECT_EQ(kLabels + golden("list_default.txt"), outcome.out);
    outcome = run({"-c"});
    EXPECT_EQ(0, outcome.status);
    EXPECT_EQ(kLabels, outcome.out);
    EXPECT_THAT(temporary_entries(), IsEmpty());
}

TEST_F(Listing, FailedLogInGivesTheLabelsThenStatusTwo)
{
    write_config(config_text("login administrator@vsphere.local:wrong\n"));
    Outcome outcome = run({"-L"});
    EXPECT_EQ(2, outcome.status);
    EXPECT_EQ(kLabels, outcome.out);
    // What the server answered, that it refused the log-in, where the
    // credential is set, and what the check that failed found.
    EXPECT_EQ("Error: int curlAPI::login(): json value is not an string\n"
              "Error: {\"error_type\": \"UNAUTHENTICATED\", \"messages\": [{\"id\": "
              "\"com.vmware.vapi.std.errors.unauthenticated\", \"default_message\": \"Authentication required.\", "
              "\"args\": []}]}\n"
              "Error: int curlAPI::login(): vCenter Server refused the log-in: HTTP status 401\n"
              "Error: " +
                  kCheck +
                  ": can't login to the vSphere: https://127.0.0.1\n"
                  "Error: " +
                  kCheck + ": check the user name and password of the login line in " +
                  (root_ / "etc/kx_module_vmware_vm.conf") +
                  "\n"
                  "Error: " +
                  kList +
                  ": unable to run the module on this client. Reason: 2\n"
                  "Error: " +
                  kList + ": the check of this client failed: can't login to the vSphere: https://127.0.0.1\n",
              kx_test::log_messages(outcome.err));
    outcome = run({"-l"});
    EXPECT_EQ(2, outcome.status);
    EXPECT_EQ("", outcome.out);
}

TEST_F(Listing, FailedCheckNamesWhatFailedAfterItsReason)
{
    boost::filesystem::remove(root_ / "modules/kx_vmware_connector");
    const Outcome outcome = run({"-l"});
    EXPECT_EQ(2, outcome.status);
    const std::string missing = "can't find required utility: " + (root_ / "modules/kx_vmware_connector");
    EXPECT_EQ("Error: " + kCheck + ": " + missing +
                  "\n"
                  "Error: " +
                  kList +
                  ": unable to run the module on this client. Reason: 2\n"
                  "Error: " +
                  kList + ": the check of this client failed: " + missing + "\n",
              kx_test::log_messages(outcome.err));
}

TEST_F(Listing, FailedListingEndsWithTwoAndNoLines)
{
    // The datacenters cannot be listed; or every request for the machines
    // of a folder fails.
    for (const char* hooks : {R"({"faults": [{"path": "/(api|rest)/vcenter/datacenter", "status": 503}]})",
                              R"({"faults": [{"path": "/api/vcenter/vm", "status": 503}]})"}) {
        SCOPED_TRACE(hooks);
        sim().set_hooks(hooks);
        const Outcome outcome = run({"-l"});
        EXPECT_EQ(2, outcome.status);
        EXPECT_EQ("", outcome.out);
        EXPECT_THAT(outcome.err, HasSubstr("Error: " + kList + ": can't get list of virtual machines"));
    }
}

TEST_F(Listing, NameWithALineBreakStaysOnItsLine)
{
    // One answer of the machine listing names a machine whose name holds a
    // line break followed by the text of a forged listing line. The name
    // keeps its JSON form, in which a line break is already two characters;
    // a DEL is kept raw there, so it shows that the listing escapes as well.
    sim().set_hooks(R"({"faults": [{"path": "/api/vcenter/vm", "times": 1, "status": 200, "body": )"
                    R"("[{\"vm\": \"vm-900\", \"name\": \"evil\\nvm-666|forged|POWERED_ON|64|1\\t\\u001b[0m\\u007f\", )"
                    R"(\"power_state\": \"POWERED_ON\", \"cpu_count\": 1, \"memory_size_MiB\": 512}]"}]})");
    const Outcome outcome = run({"-l"});
    EXPECT_EQ(0, outcome.status) << outcome.err;
    EXPECT_THAT(outcome.out,
                HasSubstr("vm-900|evil\\nvm-666|forged|POWERED_ON|64|1\\t\\u001b[0m\\x7f|POWERED_ON|1|512\n"));
    std::istringstream lines(outcome.out);
    std::string line;
    while (std::getline(lines, line)) {
        EXPECT_NE(0u, line.rfind("vm-666", 0)) << line;
    }
    EXPECT_EQ(std::string::npos, outcome.out.find('\x7f'));
}

TEST_F(Listing, BundleIsFetchedOnceAndTheServerVerifiedWithIt)
{
    // The listing runs the check first: both use the one bundle fetched.
    const std::string before = sim().request("GET", "/_sim/requests");
    EXPECT_EQ(0, run({"-l"}).status);
    const std::string after = sim().request("GET", "/_sim/requests");
    const auto count = [](const std::string& text) {
        int n = 0;
        for (std::size_t at = text.find("/certs/download.zip"); at != std::string::npos;
             at = text.find("/certs/download.zip", at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count(before) + 1, count(after));
    // A server whose certificate the bundle's CA does not sign is refused
    // after the fetch, although the fetch itself trusts it.
    sim().set_hooks(R"({"untrusted_certificate": true})");
    const Outcome outcome = run({"-L"});
    EXPECT_EQ(2, outcome.status);
    EXPECT_EQ(kLabels, outcome.out);
    EXPECT_THAT(outcome.err, HasSubstr("can't login to the vSphere: https://127.0.0.1"));
}

} // namespace
} // namespace kx_vm_test
