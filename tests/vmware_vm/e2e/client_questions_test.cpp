// The questions the backup client asks every module, and what the program
// does with a command line it cannot use.
#include "module_fixture.h"

#include <boost/filesystem/operations.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kx_vm_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Adds nothing to ModuleProgramTest; it only names the suite.
class ClientQuestions : public ModuleProgramTest {};

// The capability questions -1, -2, -3, -D and -a are answered by exit status 0 alone, with no
// output. "--autonomous" ends with 14, the same status as a wrong combination, and -V prints only
// the version.
TEST_F(ClientQuestions, CapabilitiesAndVersion)
{
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"-1"}, 0, ""},        {{"-2"}, 0, ""}, {{"-3"}, 0, ""},
        {{"-D"}, 0, ""},        {{"-a"}, 0, ""}, {{"--autonomous"}, 14, ""},
        {{"-V"}, 0, "2.1.0\n"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = run(c.args);
        // The first argument is streamed into each failure so the failing case can be told apart.
        EXPECT_EQ(c.status, outcome.status) << c.args[0];
        EXPECT_EQ(c.out, outcome.out) << c.args[0];
        EXPECT_EQ("", outcome.err) << c.args[0];
    }
}

// Both listings are compared byte for byte with golden files, so any change to a property or
// option text must also change the file.
TEST_F(ClientQuestions, PropertiesAndBackupOptionsAreExact)
{
    Outcome outcome = run({"--show-module-properties"});
    EXPECT_EQ(0, outcome.status);
    EXPECT_EQ(golden("module_properties.txt"), outcome.out);
    outcome = run({"--show-backup-options"});
    EXPECT_EQ(0, outcome.status);
    EXPECT_EQ(golden("show_backup_options.txt"), outcome.out);
    EXPECT_EQ("", outcome.err);
}

// Help exits with 1. Its "Version:" line carries a suffix after 2.1.0, and the next line names the
// program path as it was run.
TEST_F(ClientQuestions, UsageNamesTheModuleVersion)
{
    const Outcome outcome = run({"-h"});
    EXPECT_EQ(1, outcome.status);
    EXPECT_THAT(outcome.out, HasSubstr("\nVersion: 2.1.0.8b28391\nUsage: " + program() + "\n"));
}

TEST_F(ClientQuestions, MissingTaskSecretIsNamedBeforeTheWrongCombination)
{
    // The root has no task secret: a backup or restore of a task stops in
    // init, and standard error says why before the closing line.
    const std::string secret = root_ / "var/tasks//task_secret_task-1";
    // One backup command line and one restore command line, both naming task "task-1"; each must
    // stop in init for the same reason.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-1", "-b", "vm-101", "-d", work_ / "op",
                                                                          "-n", "arc", "-m", "media", "-T", "task-1"},
                                                 {"-r", "17", "-d", work_ / "op", "-m", "media", "-T", "task-1"}}) {
        const Outcome outcome = run(args);
        // The missing secret ends the run with 14, the status of a wrong combination, and prints
        // nothing on standard output.
        EXPECT_EQ(14, outcome.status) << args[0];
        // Three lines in this order: the loader's reason, init's failure, and then the general
        // closing line.
        EXPECT_EQ(
            "Error: bool KxModuleUniversal::load_client_defined_storages(): task secret file doesn't exist: " + secret +
                "\n"
                "Error: bool KxModuleUniversal::init(int, char**): Can't load cliend defined storages info\n"
                "Error: Wrong combination of options\n",
            kx_test::log_messages(outcome.err))
            << args[0];
        EXPECT_EQ("", outcome.out) << args[0];
    }
}

TEST_F(ClientQuestions, WrongCombinationIsLoggedUnderTheNameTheProgramWasStartedBy)
{
    // Started through a link in another directory, the program names its
    // log file after the link.
    boost::filesystem::create_directories(work_ / "bin");
    const std::string link = work_ / "bin/kx_vm_link";
    // The link lives in another directory than the program, so the log name can only come from the
    // link's own name.
    boost::filesystem::create_symlink(program(), link);
    // Three unusable command lines: two actions at once, an unknown short option and an unknown
    // long option.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-t", "-l"}, {"-b", "vm-101", "-z", "x"}, {"--no-such-option"}}) {
        const Outcome outcome = run(args, {}, link);
        EXPECT_EQ(14, outcome.status) << args[0];
        EXPECT_THAT(outcome.err, HasSubstr("Error: Wrong combination of options \033[0m\n")) << args[0];
    }
    // The log is read under the link's name, and the module's usual log file must not have been
    // created at all.
    EXPECT_THAT(log("kx_vm_link"), HasSubstr("Error: Wrong combination of options\n"));
    EXPECT_FALSE(boost::filesystem::exists(root_ / "log/kx_module_vmware_vm.log"));
}

} // namespace
} // namespace kx_vm_test
