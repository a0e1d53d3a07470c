// The command line as the backup client uses it: the module program runs as
// a separate process; the tests read its standard output, standard error,
// exit status and the journal of the test module.
#include "framework_fixture.h"

#include <gmock/gmock.h>

#include <boost/algorithm/string/replace.hpp>

#include <string>
#include <vector>

using kx_fw_test::FrameworkTest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Adds nothing to FrameworkTest; each test starts the module program through run(), then reads its
// status, output and error text, and the test module's calls() and journal().
class CommandLineTest : public FrameworkTest {};

// Standard error of a failed command line: the step's own message (if any)
// and then the entry point's.
struct OptionCase {
    std::vector<std::string> args;
    // Expected exit status. A value of 14 together with an empty options string sends the row
    // through the rejection branch, which compares standard error exactly and wants an empty
    // journal. Every other row must leave a journal whose first line starts with options.
    int status;
    std::vector<std::string> errors; // expected on standard error before the entry point's line
    std::string options;             // expected "options ..." journal line prefix when accepted
};

// Builds one error line as the program writes it: bold red escape, "Error: ", the text, one space,
// the reset escape and a newline. For example, red_error("Resource is empty") gives
// \033[1;31mError: Resource is empty \033[0m followed by a newline.
std::string red_error(const std::string& text)
{
    return "\033[1;31mError: " + text + " \033[0m\n";
}

// Every row fails load_module_config on purpose, so an accepted command line writes its options
// journal line and then stops, mostly with 2. The first two rows show that where -1 stands
// relative to -b vm in argv does not change the outcome.
TEST_F(CommandLineTest, OptionTable)
{
    // Rows that pass -T t1 need this task; a task without a secret file makes init fail instead,
    // as TaskWithoutSecretFileFailsInit shows.
    make_task("t1");
    const std::string json = work_ / "list.json";
    kx_test::write_file(json, R"([{"path": "/a"}, {"path": "/b"}])");
    const std::string bad_json = work_ / "bad.json";
    kx_test::write_file(bad_json, R"([{"path": )");
    const std::string parse_sig = "bool KxModuleUniversal::parse_module_options(int, char**, KxModuleOptions&): ";

    // clang-format off
    const std::vector<OptionCase> cases = {
        // Steps run in the table's order, not in argv order.
        {{"-1", "-b", "vm"}, 2, {}, "options operation=9 backup_type=1 "},
        {{"-b", "vm", "-1"}, 2, {}, "options operation=9 backup_type=1 "},
        {{"-3", "-b", "vm"}, 2, {}, "options operation=9 backup_type=3 "},
        {{"-1", "-2"}, 14, {}, ""},
        {{"-2", "-a", "-b", "vm"}, 14, {}, ""},
        {{"-1", "-a"}, 14, {}, ""},
        {{"-V", "-t"}, 14, {}, ""},
        {{"-b", "vm", "-B", json}, 14, {}, ""},
        {{"-b", "vm", "-T", "t1"}, 14, {"You must define media-server before task ID"}, ""},
        {{"-b", "vm", "-T", "t1", "--autonomous"}, 2, {}, "options operation=9 backup_type=1 compress=1 autonomous=1 "},
        {{"--autonomous", "-m", "ms", "-b", "vm"}, 14, {"Can't use media server with autonomous mode"}, ""},
        {{"-t", "-T", "t1"}, 14, {"Operation 1 incompatible with task ID"}, ""},
        {{"-b", "vm", "-z", "9"}, 2, {}, "options operation=9 backup_type=1 compress=1 "},
        {{"-b", "vm", "-z", "3"}, 2, {}, "options operation=9 backup_type=1 compress=3 "},
        {{"-r", "5", "--dgst", "-m", "ms"}, 2, {}, "options operation=11 backup_type=1 compress=1 autonomous=0 archiving=0 dgst=0 "},
        {{"-A", "vm", "--dgst", "-j"}, 2, {}, "options operation=12 backup_type=1 compress=1 autonomous=0 archiving=0 dgst=1 local_restrictions=1 "},
        {{"--delete_from_client_defined_storage", "{}", "-T", "t1"}, 2, {}, "options operation=19 "},
        {{"-R", "7", "-d", "/x"}, 2, {}, "options operation=13 backup_type=1 compress=1 autonomous=0 archiving=0 dgst=0 local_restrictions=0 need_esign=0 replica_destination=/x"},
        {{"-d", "/x"}, 14, {}, ""},
        {{"-l", "-e", "a:b"}, 14, {}, ""},
        {{"-l", "-n", "arch"}, 14, {}, ""},
        {{"-C", "gost", "-k", "key", "-p", "4"}, 1, {}, "options operation=0 "},
        {{"-b", ""}, 14, {"Resource is empty"}, ""},
        {{"-A", ""}, 14, {"Resource is empty"}, ""},
        {{"-B", ""}, 14, {parse_sig + "resource is empty"}, ""},
        {{"-B", bad_json}, 14,
         {"bool ResourceList::parse_json_file(const string&): json parser error: " + bad_json + "(1): expected value",
          parse_sig + "can't parse json file: " + bad_json},
         ""},
        {{"-B", json, "-j"}, 2, {}, "options operation=10 "},
        {{"-r", ""}, 14, {"You must define restore object, record ID in server mode or archive file for authonomous mode"}, ""},
        {{"-R", ""}, 14, {"Record ID is empty"}, ""},
        {{"-b", "vm", "-s", "ref"}, 14, {"Reference snapshot cannot be defined for full backup."}, ""},
        {{"-l", "-f", "files"}, 14, {"The '-r' option must also be specified for granular restore"}, ""},
        {{"-x"}, 14, {parse_sig + "unrecognised option '-x'"}, ""},
        {{"-p", "many"}, 14, {parse_sig + "the argument ('many') for option '--parallelism' is invalid"}, ""},
        {{"-V", "-V"}, 14, {parse_sig + "option '--version' cannot be specified more than once"}, ""},
        {{"-V", "extra"}, 14, {parse_sig + "too many positional options have been specified on the command line"}, ""},
        {{"-b", "vm", "-e", "kxd_block_size:abc"}, 14, {parse_sig + "stoi"}, ""},
        {{"--need_esign", "-b", "vm"}, 14, {}, "options operation=9 backup_type=1 compress=1 autonomous=0 archiving=0 dgst=0 local_restrictions=0 need_esign=1"},
        {{"-o"}, 0, {}, "options operation=18 "},
    };
    // clang-format on
    for (const OptionCase& c : cases) {
        const std::string label = ::testing::PrintToString(c.args);
        // Clears the journal so journal() holds only this row's lines; otherwise the front line
        // could come from an earlier row.
        std::remove(journal_path_.c_str());
        const kx_fw_test::Outcome outcome = run(c.args, "load_module_config=fail");
        EXPECT_EQ(outcome.status, c.status) << label << "\n" << outcome.err;
        // A rejected row expects its own step messages first, then the entry point's "Wrong
        // combination of options" line.
        if (c.status == 14 && c.options.empty()) {
            std::string expected;
            for (const std::string& error : c.errors) {
                expected += red_error(error);
            }
            expected += red_error("Wrong combination of options");
            // Standard error holds time stamps: compare line by line after them.
            std::string err = outcome.err;
            std::string stripped;
            std::size_t pos = 0;
            while (pos < err.size()) {
                // Each line is cut together with its trailing newline, so the joined result keeps
                // the line breaks that the expected text contains.
                const std::size_t end = err.find('\n', pos);
                const std::string line = err.substr(pos, end - pos + 1);
                // The stamp ends at the first "] ". A line like "[stamp] Error..." keeps only what
                // follows the marker; a line without the marker is kept whole.
                const std::size_t stamp = line.find("] ");
                stripped += stamp == std::string::npos ? line : line.substr(stamp + 2);
                pos = end == std::string::npos ? err.size() : end + 1;
            }
            EXPECT_EQ(stripped, expected) << label;
            // A rejected command line leaves no journal line at all.
            EXPECT_TRUE(journal().empty()) << label;
        } else {
            ASSERT_FALSE(journal().empty()) << label;
            // rfind with position 0 is a prefix test, so a row lists only the leading fields it
            // fixes. For example, "options operation=9 backup_type=1 " matches a line that goes on
            // with compress=1 and more.
            EXPECT_EQ(journal().front().rfind(c.options, 0), 0u) << label << "\n" << journal().front();
        }
    }
}

// With no arguments the usage text goes to standard output, and the run is rejected with 14, as
// for a wrong combination.
TEST_F(CommandLineTest, NoArgumentsPrintsUsageAndFails)
{
    const kx_fw_test::Outcome outcome = run({});
    std::string golden = kx_test::read_file(std::string(KX_TEST_GOLDEN_DIR) + "/usage.txt");
    // The golden usage holds @PROGRAM@ where the program path appears, so it is replaced with this
    // run's path before the exact comparison.
    boost::replace_all(golden, "@PROGRAM@", program_);
    EXPECT_EQ(outcome.status, 14);
    EXPECT_EQ(outcome.out, golden);
    EXPECT_THAT(outcome.err, HasSubstr("Error: Wrong combination of options"));
}

// Help ends with 1 and calls no module method, even though -b vm names a backup. Standard output
// is the usage text, then the option descriptions, ending in a blank line.
TEST_F(CommandLineTest, HelpPrintsUsageAndOptionsAndReturnsOne)
{
    std::string golden = kx_test::read_file(std::string(KX_TEST_GOLDEN_DIR) + "/usage.txt");
    boost::replace_all(golden, "@PROGRAM@", program_);
    const kx_fw_test::Outcome help = run({"-b", "vm", "-h"});
    EXPECT_EQ(help.status, 1);
    ASSERT_EQ(help.out.rfind(golden, 0), 0u);
    const std::string rest = help.out.substr(golden.size());
    EXPECT_EQ(rest.rfind("Options description:\n  -h [ --help ] ", 0), 0u) << rest;
    EXPECT_THAT(rest, HasSubstr("  --client-archive arg"));
    EXPECT_EQ(rest.substr(rest.size() - 2), "\n\n");
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(calls(), std::vector<std::string>{}) << "no operation runs after help";
}

TEST_F(CommandLineTest, ModulePropertiesGolden)
{
    const kx_fw_test::Outcome outcome = run({"--show-module-properties"});
    std::string golden = kx_test::read_file(std::string(KX_TEST_GOLDEN_DIR) + "/module_properties.txt");
    // The golden file has @RESTRICTION_LIST@ where the restriction list path under this test's
    // root appears.
    boost::replace_all(golden, "@RESTRICTION_LIST@", root_ / "etc/kx_test_restriction.list");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, golden);
}

TEST_F(CommandLineTest, VersionPrintsFrameworkVersion)
{
    // -V writes only the version line on standard output, with status 0 and nothing on standard
    // error.
    const kx_fw_test::Outcome outcome = run({"-V"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "2.1.0\n");
    EXPECT_EQ(outcome.err, "");
}

struct QuestionCase {
    std::vector<std::string> args;
    // Passed to the module as KX_TEST_PROPERTIES; the label reads it as the properties the module
    // runs without.
    std::string cleared_properties;
    int status;
    // The error text expected between "Error: " and the trailing space and reset escape; empty
    // means standard error must stay empty.
    std::string error;
};

// Each question answers mainly by exit status and calls no module method. -1 gives 0 even with
// incremental and differential cleared. -2, -3, -D and -a give 0 until their property is cleared,
// and then 3, 3, 15 and 16; the first two also print an error naming the module. --autonomous is
// the reverse: 14 with nothing cleared, 0 with autonomous cleared.
TEST_F(CommandLineTest, CapabilityQuestions)
{
    const std::string path = program_;
    const std::vector<QuestionCase> cases = {
        {{"-1"}, "incremental,differential", 0, ""},
        {{"-2"}, "", 0, ""},
        {{"-2"}, "incremental", 3, ": incremental backup is not supported by module " + path},
        {{"-3"}, "", 0, ""},
        {{"-3"}, "differential", 3, ": differential backup is not supported by module " + path},
        {{"-D"}, "", 0, ""},
        {{"-D"}, "dedup", 15, ""},
        {{"-a"}, "", 0, ""},
        {{"-a"}, "archiving", 16, ""},
        {{"--autonomous"}, "", 14, ""},
        {{"--autonomous"}, "autonomous", 0, ""},
        {{}, "", 1, ""},
    };
    for (const QuestionCase& c : cases) {
        const std::string label = ::testing::PrintToString(c.args) + " without " + c.cleared_properties;
        std::vector<std::string> args = c.args;
        // An empty command line prints usage and fails with 14, so this row asks with -C gost
        // instead and expects 1.
        if (args.empty()) {
            args = {"-C", "gost"}; // accepted with operation 0
        }
        const kx_fw_test::Outcome outcome = run(args, "", {{"KX_TEST_PROPERTIES", c.cleared_properties}});
        EXPECT_EQ(outcome.status, c.status) << label;
        if (c.error.empty()) {
            EXPECT_EQ(outcome.err, "") << label;
        } else {
            EXPECT_THAT(outcome.err, HasSubstr("Error: " + c.error + " \033[0m\n")) << label;
        }
        EXPECT_EQ(calls(), std::vector<std::string>{}) << label;
    }
}

// For -t, -l, -L and -c the configuration is loaded, then the matching module operation runs, and
// its return value becomes the exit status. When the load fails, the run ends with 2 and the
// operation is not called.
TEST_F(CommandLineTest, ModuleAnswersForClientCheckAndListings)
{
    const std::vector<std::pair<std::string, std::string>> cases = {{"-t", "check_client"},
                                                                    {"-l", "list_all_resources"},
                                                                    {"-L", "list_all_resources_with_header_labels"},
                                                                    {"-c", "list_header_labels"}};
    for (const auto& [option, operation] : cases) {
        std::remove(journal_path_.c_str());
        // The switch makes the operation return 19, so an exit status of 19 can be traced to the
        // operation's return value.
        kx_fw_test::Outcome outcome = run({option}, operation + "=return:19");
        EXPECT_EQ(outcome.status, 19) << option;
        EXPECT_EQ(calls(), (std::vector<std::string>{"load_module_config", operation})) << option;

        std::remove(journal_path_.c_str());
        outcome = run({option}, "load_module_config=fail");
        EXPECT_EQ(outcome.status, 2) << option;
        EXPECT_THAT(outcome.err, HasSubstr("Error: Unable to load configuration from config file. \033[0m"));
        EXPECT_EQ(calls(), std::vector<std::string>{"load_module_config"}) << option;
    }
}

// After both runs, calls() lists one method per run in run order: autonomous_options for
// --show-backup-options, then list_restore_parameters for -o.
TEST_F(CommandLineTest, ShowOptionsAndRestoreParametersAskTheModule)
{
    EXPECT_EQ(run({"--show-backup-options"}).status, 0);
    EXPECT_EQ(run({"-o"}).status, 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"autonomous_options", "list_restore_parameters"}));
}

// --need_esign answers without printing a MODULE PID line. It gives 0 for verification in the
// client-defined storage and 14 with silent standard error for a backup command line, and it makes
// no module call for an unknown task.
TEST_F(CommandLineTest, NeedEsignAnswersWithoutRunningAnything)
{
    make_task("t1");
    kx_fw_test::Outcome outcome = run({"--need_esign", "--verify_in_client_defined_storage", "-T", "t1"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(outcome.out, Not(HasSubstr("MODULE PID:")));
    outcome = run({"--need_esign", "-b", "vm", "-d", work_.path(), "-n", "a", "-m", "ms", "-T", "t1"});
    EXPECT_EQ(outcome.status, 14);
    EXPECT_THAT(outcome.out, Not(HasSubstr("MODULE PID:")));
    EXPECT_EQ(outcome.err, "");
    // Without the task secret file the storages are not loaded for an e-signature question.
    outcome = run({"--need_esign", "-r", "5", "-m", "ms", "-T", "unknown"});
    EXPECT_EQ(outcome.status, 14);
    EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(CommandLineTest, ArchivingModeIsAnnounced)
{
    // The configuration load fails, ending with 2, yet the archiving notice is already the first
    // line of standard output, ahead of the MODULE PID line.
    const kx_fw_test::Outcome outcome = run({"-b", "vm", "-a"}, "load_module_config=fail");
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out.rfind("Archiving mode: the module '" + program_ +
                                    "' will delete the resource after the task is completed\nMODULE PID:",
                                0),
              0u)
        << outcome.out;
}

TEST_F(CommandLineTest, TaskWithoutSecretFileFailsInit)
{
    const kx_fw_test::Outcome outcome = run({"-b", "vm", "-m", "ms", "-T", "nosecret"});
    EXPECT_EQ(outcome.status, 14);
    EXPECT_THAT(outcome.err,
                HasSubstr("bool KxModuleUniversal::load_client_defined_storages(): task secret file doesn't exist: "));
    EXPECT_THAT(outcome.err,
                HasSubstr("bool KxModuleUniversal::init(int, char**): Can't load cliend defined storages info"));
}

} // namespace
