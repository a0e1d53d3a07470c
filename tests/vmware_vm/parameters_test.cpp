/*
 * Tests, inside the test process, how TestVmModule reads the module parameters given after "-e",
 * and two configuration hooks. Each case parses an argument list, calls get_special_parameters,
 * then checks the returned code, the fields of parameters() and the log lines that LogCapture
 * collects from a file under a temporary root. parse must come before get_special_parameters,
 * because the operation option decides which keys are read: a backup skips vm_name, and a restore
 * skips the script time-out. Most cases build a fresh module, so no value carries over from an
 * earlier reading.
 */
#include "vmware_test_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using kx_vm_test::LogCapture;
using kx_vm_test::TestVmModule;

// The signature in front of most error messages of the reading; one message of the script checks
// comes without it.
const char* const kPrefix = "Error: int KxModule_VmWare_VM::get_special_parameters(): ";

// Members are initialised in declaration order, so root_ exists before log_ opens its file under
// it.
class SpecialParametersTest : public ::testing::Test {
protected:
    // The result of get_special_parameters for `operation` ("-b", "-A", "-r"
    // or "-R" with its value) and the module parameters.
    int read(const std::vector<std::string>& operation, const std::string& params)
    {
        std::vector<std::string> args = operation;
        args.insert(args.end(), {"-e", params});
        // This uses EXPECT rather than ASSERT because gtest's ASSERT macros return void and cannot
        // be used in a function that returns int.
        EXPECT_TRUE(module_.parse(args));
        return module_.get_special_parameters();
    }
    std::string log() const { return log_.messages(); }

    kx_test::TempRoot root_;
    LogCapture log_{root_ / "log/test.log"};
    TestVmModule module_;
    const std::vector<std::string> backup_ = {"-b", "vm-101"};
    // Shorthand operations: a backup of vm-101 and a restore of record-1.
    const std::vector<std::string> restore_ = {"-r", "record-1"};
};

TEST_F(SpecialParametersTest, NothingGivenKeepsTheDefaults)
{
    // With no "-e" at all, every field keeps its default and nothing is logged.
    ASSERT_TRUE(module_.parse({"-b", "vm-101"}));
    EXPECT_EQ(0, module_.get_special_parameters());
    const vmware_module_conf& p = module_.parameters();
    EXPECT_EQ(65536u, p.buffer_size);
    EXPECT_EQ(5u, p.execution_script_timeout);
    EXPECT_EQ("before", p.script_before_snapshot_arguments);
    EXPECT_EQ("after", p.script_after_snapshot_arguments);
    EXPECT_FALSE(p.use_hotadd);
    EXPECT_THAT(p.disks_black_list, IsEmpty());
    EXPECT_EQ("", log());
}

TEST_F(SpecialParametersTest, NumbersOutOfRangeFallBackWithTwoInfoLines)
{
    // The ranges are [64, 2097152] for buffer_size and [1, 600] for execution_script_timeout, and
    // 2097152 and 600 themselves are kept. A value outside falls back to 65536 or 5 with two Info
    // lines. "-1" is shown as 4294967295, which is 2^32 - 1: it is read as an unsigned 32-bit
    // number and only then found out of range.
    const struct {
        std::vector<std::string> operation;
        std::string params;
        std::uint64_t buffer;
        std::uint32_t timeout;
        std::string messages;
    } cases[] = {
        {backup_, "buffer_size:4096", 4096, 5, ""},
        {backup_, "buffer_size:100", 100, 5, ""}, // refused later by the transfer, not here
        {restore_, "buffer_size:2097152", 2097152, 5, ""},
        {backup_, "buffer_size:63", 65536, 5,
         "Info: Selected value '63' for parameter 'buffer_size' is out of range [64, 2097152]\n"
         "Info: The default value will be used: 65536 (sectors)\n"},
        {{"-R", "record-1"},
         "buffer_size:-1",
         65536,
         5,
         "Info: Selected value '4294967295' for parameter 'buffer_size' is out of range [64, 2097152]\n"
         "Info: The default value will be used: 65536 (sectors)\n"},
        {backup_, "execution_script_timeout:600", 65536, 600, ""},
        {backup_, "execution_script_timeout:0", 65536, 5,
         "Info: Selected value '0' for parameter 'execution_script_timeout' is out of range [1, 600]\n"
         "Info: The default value will be used: 5 (seconds)\n"},
        {{"-A", "vm-101"},
         "execution_script_timeout:601",
         65536,
         5,
         "Info: Selected value '601' for parameter 'execution_script_timeout' is out of range [1, 600]\n"
         "Info: The default value will be used: 5 (seconds)\n"},
        // A restore does not read the script time-out.
        {restore_, "execution_script_timeout:0", 65536, 5, ""},
    };
    // Each case gets a cleared log and its own module, so the messages and values belong to that
    // case alone.
    for (const auto& c : cases) {
        log_.clear();
        // This local module shadows the fixture's module_, which stays unused in this test.
        TestVmModule module;
        std::vector<std::string> args = c.operation;
        args.insert(args.end(), {"-e", c.params});
        ASSERT_TRUE(module.parse(args)) << c.params;
        EXPECT_EQ(0, module.get_special_parameters()) << c.params;
        EXPECT_EQ(c.buffer, module.parameters().buffer_size) << c.params;
        EXPECT_EQ(c.timeout, module.parameters().execution_script_timeout) << c.params;
        EXPECT_EQ(c.messages, log()) << c.params;
    }
}

TEST_F(SpecialParametersTest, NumberThatIsNoNumberThrowsToTheFramework)
{
    // A non-numeric value is not caught by the reading: std::invalid_argument leaves
    // get_special_parameters.
    EXPECT_THROW(read(backup_, "buffer_size:many"), std::invalid_argument);
    // A separate module checks the time-out key on its own.
    TestVmModule other;
    ASSERT_TRUE(other.parse({"-b", "vm-101", "-e", "execution_script_timeout:soon"}));
    EXPECT_THROW(other.get_special_parameters(), std::invalid_argument);
}

TEST_F(SpecialParametersTest, BooleansAcceptOnlyFourWordsAndWarnOfTextThatIsNoBooleanWord)
{
    const struct {
        const char* value;
        bool expected;
        // Exactly eight lowercase words count as booleans. Any other text, another letter case
        // included, is taken as false with one warning per key, and a carriage return is shown as
        // "\r".
        const char* shown; // the value as the warning shows it; null: no warning
    } cases[] = {
        // clang-format off
        {"t", true, nullptr},  {"true", true, nullptr},   {"y", true, nullptr},  {"yes", true, nullptr},
        {"f", false, nullptr}, {"false", false, nullptr}, {"n", false, nullptr}, {"no", false, nullptr},
        // Letter case counts, and other words are no booleans. A control
        // character is shown escaped.
        {"YES", false, "YES"}, {"Yes", false, "Yes"}, {"1", false, "1"}, {"on", false, "on"},
        {"0", false, "0"},     {"yes\r", false, "yes\\r"},
        // clang-format on
    };
    // Builds the expected warning for one key; a null shown in a case means no warning is
    // expected.
    const auto warning = [](const std::string& name, const std::string& shown) {
        return "Warning: int KxModule_VmWare_VM::get_special_parameters(): the module parameter '" + name +
               "' has the value '" + shown + "', which is none of t, true, y, yes, f, false, n, no: taken as false\n";
    };
    for (const auto& c : cases) {
        log_.clear();
        TestVmModule backup;
        // A backup reads use_hotadd only; the restore below reads two boolean keys from one "-e"
        // list.
        ASSERT_TRUE(backup.parse({"-b", "vm-101", "-e", std::string("use_hotadd:") + c.value}));
        EXPECT_EQ(0, backup.get_special_parameters());
        EXPECT_EQ(c.expected, backup.parameters().use_hotadd) << c.value;
        EXPECT_EQ(c.shown ? warning("use_hotadd", c.shown) : "", log()) << c.value;
        log_.clear();
        TestVmModule restore;
        ASSERT_TRUE(restore.parse({"-r", "record-1", "-e",
                                   std::string("restore_to_original_vm:") + c.value +
                                       ",restore_vm_nics_connected_to_distributed_port_group:" + c.value}));
        EXPECT_EQ(0, restore.get_special_parameters());
        EXPECT_EQ(c.expected, restore.parameters().restore_to_original_vm) << c.value;
        EXPECT_EQ(c.expected, restore.parameters().restore_vm_nics_connected_to_distributed_port_group) << c.value;
        // Two warnings are expected, with restore_to_original_vm's first.
        EXPECT_EQ(c.shown ? warning("restore_to_original_vm", c.shown) +
                                warning("restore_vm_nics_connected_to_distributed_port_group", c.shown)
                          : "",
                  log())
            << c.value;
    }
}

TEST_F(SpecialParametersTest, BackupReadsScriptsListAndHotAdd)
{
    // Worked values: "p:a:ss" survives whole, so a value is split from its key at the first colon
    // only. " 2000 / 2001//20 02 /" yields 2000, 2001 and 2002, so entries split at "/", spaces
    // are dropped even inside an entry, and empty entries vanish.
    ASSERT_EQ(0, read(backup_, "script_before_snapshot:/opt/pre.sh,script_before_snapshot_username:root,"
                               "script_before_snapshot_password:p:a:ss,script_before_snapshot_arguments:-x y,"
                               "script_after_snapshot:/opt/post.sh,script_after_snapshot_username:admin,"
                               "script_after_snapshot_password:s3cret,script_after_snapshot_arguments:done,"
                               "disks_black_list: 2000 / 2001//20 02 /,use_hotadd:y,"
                               "vm_name:ignored,vm_folder:no-reference"));
    const vmware_module_conf& p = module_.parameters();
    EXPECT_EQ("/opt/pre.sh", p.script_before_snapshot);
    EXPECT_EQ("root", p.script_before_snapshot_username);
    EXPECT_EQ("p:a:ss", p.script_before_snapshot_password);
    EXPECT_EQ("-x y", p.script_before_snapshot_arguments);
    EXPECT_EQ("/opt/post.sh", p.script_after_snapshot);
    EXPECT_EQ("admin", p.script_after_snapshot_username);
    EXPECT_EQ("s3cret", p.script_after_snapshot_password);
    EXPECT_EQ("done", p.script_after_snapshot_arguments);
    EXPECT_THAT(p.disks_black_list, ElementsAre("2000", "2001", "2002"));
    EXPECT_TRUE(p.use_hotadd);
    // The restore parameters are not read for a backup.
    EXPECT_EQ("", p.vm_name);
    EXPECT_EQ("", p.vm_folder);
    // A guest user and password without a script are accepted.
    TestVmModule credentials_only;
    ASSERT_TRUE(credentials_only.parse(
        {"-b", "vm-101", "-e", "script_before_snapshot_username:root,script_before_snapshot_password:x"}));
    // Credentials alone are accepted: the check runs only from a script to its credentials.
    EXPECT_EQ(0, credentials_only.get_special_parameters());
}

TEST_F(SpecialParametersTest, ScriptWithoutGuestCredentialsIsRefused)
{
    // Each script key needs both a guest user name and a password; a missing one gives code 12 and
    // exactly one error line.
    const struct {
        std::string params;
        std::string message;
    } cases[] = {
        {"script_before_snapshot:/s,script_before_snapshot_password:pw-1",
         std::string(kPrefix) + "option 'script_before_snapshot' is specified, however the user name in the guest "
                                "OS is not set\n"},
        {"script_before_snapshot:/s,script_before_snapshot_username:root",
         std::string(kPrefix) + "option 'script_before_snapshot' is specified, however the user password in the "
                                "guest OS is not set\n"},
        {"script_after_snapshot:/s,script_after_snapshot_password:pw-2",
         std::string(kPrefix) + "option 'script_after_snapshot' is specified, however the user name in the guest "
                                "OS is not set\n"},
        // This message has no signature in front of it.
        {"script_after_snapshot:/s,script_after_snapshot_username:root",
         "Error: The option 'script_after_snapshot' is specified, however the user password in the guest OS is not "
         "set\n"},
    };
    for (const auto& c : cases) {
        log_.clear();
        TestVmModule module;
        ASSERT_TRUE(module.parse({"-b", "vm-101", "-e", c.params}));
        EXPECT_EQ(12, module.get_special_parameters()) << c.params;
        EXPECT_EQ(c.message, log()) << c.params;
    }
}

TEST_F(SpecialParametersTest, RestoreTakesIdentifiersOfInventoryPaths)
{
    // The identifier is the last parenthesised part: "VM Network (old)(network-15)" gives
    // "network-15", not "old". script_before_snapshot is not read in a restore and stays empty.
    ASSERT_EQ(0, read(restore_, "vm_folder:/vc/Datacenter/Production(group-v101),"
                                "datastore:/vc/Datacenter/datastore1(datastore-14),"
                                "network:/vc/Datacenter/VM Network (old)(network-15),"
                                "host_cluster:/vc/Datacenter/Cluster-A(domain-c8),"
                                "vm_name:restored web,script_before_snapshot:/ignored.sh"));
    const vmware_module_conf& p = module_.parameters();
    EXPECT_EQ("group-v101", p.vm_folder);
    EXPECT_EQ("datastore-14", p.datastore);
    EXPECT_EQ("network-15", p.network);
    EXPECT_EQ("domain-c8", p.host_cluster); // a cluster alone stays
    EXPECT_EQ("restored web", p.vm_name);
    EXPECT_EQ("", p.script_before_snapshot);
}

TEST_F(SpecialParametersTest, HostOrPoolTakesPrecedenceOverCluster)
{
    // When a host or a resource pool is given, host_cluster is cleared; other[0] tells which of
    // the two this round set.
    for (const std::string other :
         {"host:/vc/DC/Cluster-A/esx-01(host-12)", "resource_pool:/vc/DC/C/Web(resgroup-30)"}) {
        TestVmModule module;
        ASSERT_TRUE(module.parse({"-R", "record-1", "-e", "host_cluster:/vc/DC/Cluster-A(domain-c8)," + other}));
        EXPECT_EQ(0, module.get_special_parameters());
        EXPECT_EQ("", module.parameters().host_cluster) << other;
        EXPECT_EQ(other[0] == 'h' ? "host-12" : "", module.parameters().host);
        EXPECT_EQ(other[0] == 'r' ? "resgroup-30" : "", module.parameters().resource_pool);
    }
}

TEST_F(SpecialParametersTest, ReferenceWithoutIdentifierStopsTheReading)
{
    // Reading stops at the first reference without "(...)" and returns 12. The module's own key
    // order decides what was read before it, not the order in the string: vm_folder was read,
    // vm_name was not.
    EXPECT_EQ(12, read(restore_, "datastore:/vc/DC/datastore1,vm_name:never-read,vm_folder:/vc/DC/vm(group-v4)"));
    EXPECT_EQ(std::string(kPrefix) + "Option 'datastore' doesn't contain MoRef in '/vc/DC/datastore1'\n", log());
    // vm_folder comes before datastore and is taken; what follows is not.
    EXPECT_EQ("group-v4", module_.parameters().vm_folder);
    EXPECT_EQ("", module_.parameters().vm_name);
}

TEST_F(SpecialParametersTest, UnknownKeyIsWarnedAboutAndTheReadingGoesOn)
{
    // The common start of every unknown-key warning.
    const std::string W = "Warning: int KxModule_VmWare_VM::get_special_parameters(): the module parameter '";
    // Suggestions cover a dropped letter ("orginal"), two swapped letters ("hotdad") and letter
    // case ("Host"). Warnings come in byte order of the keys, not in the order given: "Host"
    // (uppercase) comes before "bad\nkey", which comes before "colour". A line break in a key is
    // shown as "\n".
    const struct {
        std::vector<std::string> operation;
        std::string params;
        std::string messages;
    } cases[] = {
        // A slip of the keyboard: the warning names the key it resembles, of
        // the module or of the framework, two swapped letters included.
        {restore_, "restore_to_orginal_vm:yes",
         W + "restore_to_orginal_vm' is unknown and ignored; did you mean 'restore_to_original_vm'?\n"},
        {restore_, "without_deployment_restor:yes",
         W + "without_deployment_restor' is unknown and ignored; did you mean 'without_deployment_restore'?\n"},
        {backup_, "use_hotdad:y", W + "use_hotdad' is unknown and ignored; did you mean 'use_hotadd'?\n"},
        // Nothing close: the key alone, shown on its line. One warning per
        // key, in the order of the keys.
        {backup_, "colour:blue,Host:x,bad\nkey:1",
         W + "Host' is unknown and ignored; did you mean 'host'?\n" + W + "bad\\nkey' is unknown and ignored\n" + W +
             "colour' is unknown and ignored\n"},
        // Keys of the other operations and the framework's are known.
        {backup_, "vm_name:x,script_error_snapshot:/s,network:n(network-1)", ""},
        {restore_, "use_hotadd:y,execution_script_timeout:0", ""},
    };
    for (const auto& c : cases) {
        log_.clear();
        TestVmModule module;
        std::vector<std::string> args = c.operation;
        args.insert(args.end(), {"-e", c.params});
        ASSERT_TRUE(module.parse(args)) << c.params;
        EXPECT_EQ(0, module.get_special_parameters()) << c.params;
        EXPECT_EQ(c.messages, log()) << c.params;
        // restore_to_original_vm stays false in every case, so a misspelt key sets nothing.
        EXPECT_FALSE(module.parameters().restore_to_original_vm) << c.params;
    }
}

TEST_F(SpecialParametersTest, GuestPasswordsNeverReachTheLog)
{
    // The backup logs the missing guest user name and the restore logs buffer_size:1 as out of
    // range, so the log has content, yet the password must appear nowhere in it.
    const std::string password = "Pw-never-logged";
    for (const auto& operation : {backup_, restore_}) {
        TestVmModule module;
        ASSERT_TRUE(module.parse({operation[0], operation[1], "-e",
                                  "script_after_snapshot_password:" + password +
                                      ",script_after_snapshot:/s,"
                                      "script_before_snapshot_password:" +
                                      password + ",buffer_size:1"}));
        // The return code is ignored; only what reaches the log matters here.
        module.get_special_parameters();
    }
    EXPECT_THAT(log(), Not(HasSubstr(password)));
    EXPECT_THAT(log(), HasSubstr("user name in the guest OS is not set"));
}

TEST(ConfigurationUpgradeHooks, PresenceAndSwitchesWithoutValue)
{
    TestVmModule module;
    for (const char* key : {"vcenter", "login"}) {
        // vcenter and login get presence type 0; every other key, unknown and empty ones included,
        // gets 1.
        EXPECT_EQ(0, module.get_config_option_presence_type(key)) << key;
    }
    for (const char* key :
         {"ca_info", "timeout", "port", "nfc_host_port", "workers", "curl_verbose", "curl_workers", "disk_transport",
          "loglevel", "ignore_access_errors", "disable_access_calls", "unknown", ""}) {
        EXPECT_EQ(1, module.get_config_option_presence_type(key)) << key;
    }
    const struct {
        const char* key;
        const char* old_value;
        const char* kept;
    } cases[] = {
        {"curl_verbose", "", "yes"},
        {"ignore_access_errors", "", "yes"},
        {"disable_access_calls", "", "yes"},
        {"curl_verbose", "no", "no"},
        {"disable_access_calls", "false", "false"},
        {"timeout", "", ""},
        {"vcenter", "https://vc.example.com", "https://vc.example.com"},
    };
    // For the three switches, an empty old value resolves to "yes" and a given value is kept as it
    // is; any other key, timeout included, returns its old value unchanged.
    for (const auto& c : cases) {
        EXPECT_EQ(c.kept, module.resolve_config_option_merge_conflict(c.key, c.old_value)) << c.key;
    }
}

} // namespace
