// Answers and names from vCenter Server in log lines: whatever they hold,
// they never start a line of their own on standard output, where the
// client reads lines such as "MAIN ARCHIVE FILENAME:".
#include "curlapi.h"
#include "curlapi_ops.h"

#include "ops_test_support.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using kx_rest_test::OpsSimTest;

using LogLines = OpsSimTest;

const char* const kForged = "MAIN ARCHIVE FILENAME: x";

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST_F(LogLines, ServerAnswersAndMachineNamesNeverStartALineOfTheirOwn)
{
    // Every level on standard output, the verbose request lines included.
    KxLogStream::set_default_loggers(KxDestination::Stdout());
    // Each answer holds a line break followed by a line that the client reads.
    sim_.set_hooks(R"({"faults":[)"
                   R"({"method":"POST","path":"/api/session","times":1,"status":401,)"
                   R"("body":"{\"a\":\n\"MAIN ARCHIVE FILENAME: x\"}"},)"
                   R"({"method":"GET","path":"/api/appliance/system/version","status":200,)"
                   R"("body":"{\"product\": \"p\nMAIN ARCHIVE FILENAME: x\"}"},)"
                   R"({"method":"GET","path":"/api/vcenter/host","status":500,)"
                   R"("body":"oops\nMAIN ARCHIVE FILENAME: x"},)"
                   R"({"method":"GET","path":"/rest/vcenter/vm","status":200,)"
                   R"("body":"{\"value\":[{\"vm\":\"vm-1\",\"name\":\"taken\"}]}"}]})");
    set_free_vm_name_limit(2);

    testing::internal::CaptureStdout();
    {
        curlAPI client(settings(true));
        EXPECT_EQ(client.login(), 1);
        std::string product, version;
        EXPECT_EQ(client.version(product, version), 1);
        std::vector<HostSummary> hosts;
        EXPECT_EQ(client.get_hosts(hosts), 1);
        std::string name = std::string("web\n") + kForged;
        EXPECT_EQ(client.get_free_vm_name("group-v2", name), 1);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    set_free_vm_name_limit(10000);
    clear_faults();

    for (const auto& line : lines_of(out)) {
        // Each line is a log line of its own, begun by its time stamp.
        EXPECT_EQ(line.compare(0, 1, "["), 0) << line;
        EXPECT_NE(line.compare(0, std::char_traits<char>::length(kForged), kForged), 0) << line;
    }
    // The values are there, shown escaped.
    const std::string escaped = std::string("\\n") + kForged;
    const std::vector<std::string> expected = {
        "int curlAPI::login(): HTTP Code: 401, Server response: '{\"a\":\\n\"" + std::string(kForged) + "\"}'",
        "Error: {\"a\":\\n\"" + std::string(kForged) + "\"}",
        "HTTP Code: 200, Server response: '{\"product\": \"p" + escaped + "\"}'",
        "int curlAPI::get_hosts(std::vector<HostSummary>&): response from vSphere: oops" + escaped,
        "Info: Virtual machine with the name 'web" + escaped + "' exists in vSphere in folder 'group-v2'",
        "Info: Checking new VM name: 'web" + escaped + "_2'",
        "Unable to find a free name for virtual machine 'web" + escaped + "' in folder 'group-v2' after 2 names",
    };
    for (const auto& text : expected) {
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    }
}

} // namespace
