// The configuration upgrade "-u old:new:update", run as the installer runs
// it, with the test module's hooks: the keys named in KX_TEST_OPTIONAL_KEYS
// are optional, and an empty old value becomes "yes".
#include "framework_fixture.h"

#include <gmock/gmock.h>

#include <boost/filesystem.hpp>

#include <algorithm>

#include <string>
#include <vector>

#include <sys/stat.h>

using kx_fw_test::FrameworkTest;
using kx_fw_test::Outcome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = boost::filesystem;
using Strings = std::vector<std::string>;

// A warning line of the log file (coloured; inner runs of blanks reduced).
std::string warning(const std::string& text)
{
    // The message is followed by one blank before the closing sequence, so a match on
    // warning(text) also pins where the message ends; a longer message with the same start would
    // not match.
    return "\033[1;33mWarning: " + text + " \033[0m\n";
}

// The new file mixes a comment line, keys with values, a key split from its value by a tab, an
// indented comment and a key with no value; with the optional keys set by upgrade(), vcenter,
// login and license are the mandatory ones.
const std::string kNewConfig = "# Settings of the module\n"
                               "vcenter https://vcenter.example.com\n"
                               "login\tuser:password\n"
                               "   #  Transfer\n"
                               "timeout 5\n"
                               "curl_verbose no\n"
                               "workers 2\n"
                               "ca_info /opt/korvax/etc/ca.pem\n"
                               "license\n";
// Against the new file: vcenter and login differ, curl_verbose has an empty value, workers
// differs, and obsolete has no counterpart in the new file.
const std::string kOldConfig = "# my settings\n"
                               "vcenter https://vc.corp.local\n"
                               "login crypted dXNlcjpwYXNz\n"
                               "curl_verbose\n"
                               "workers 4\n"
                               "obsolete 1\n";
// workers here overrides both the old and the new value, and dropped has no counterpart in the new
// file.
const std::string kUpdateConfig = "workers 6\n"
                                  "dropped x\n";

class UpgradeTest : public FrameworkTest {
protected:
    // Each test starts from the same three files; the new file gets mode 0640 so a test can check
    // that the merge keeps its mode.
    UpgradeTest()
    {
        fs::create_directories(dir_);
        kx_test::write_file(old_, kOldConfig);
        kx_test::write_file(new_, kNewConfig, 0640);
        kx_test::write_file(update_, kUpdateConfig);
    }

    // Keys missing from KX_TEST_OPTIONAL_KEYS count as mandatory, which is why vcenter, login and
    // license are the keys that get value lines when nothing else supplies them.
    Outcome upgrade(const std::string& list)
    {
        return run({"-u", list}, "", {{"KX_TEST_OPTIONAL_KEYS", "timeout,curl_verbose,workers,ca_info"}});
    }

    // Sorted names let a test require the exact set of files, so any file the upgrade leaves
    // behind in the directory fails it.
    Strings directory() const
    {
        Strings names;
        for (fs::directory_iterator it(dir_), end; it != end; ++it) {
            names.push_back(it->path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Members are initialised in declaration order after the base class, so work_ exists before
    // dir_, and dir_ before the three paths built on it; moving dir_ below them would build the
    // paths from an empty string.
    const std::string dir_ = work_ / "etc";
    const std::string old_ = dir_ + "/old.conf";
    const std::string new_ = dir_ + "/new.conf";
    const std::string update_ = dir_ + "/update.conf";
};

TEST_F(UpgradeTest, MergesIntoTheNewFile)
{
    // The list names the old, new and update files in that order, separated by colons.
    const Outcome outcome = upgrade(old_ + ":" + new_ + ":" + update_);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(kx_test::read_file(new_), kx_test::read_file(std::string(KX_TEST_GOLDEN_DIR) + "/upgrade_merged.conf"));
    // The file may hold the login: it keeps its mode.
    struct stat st {};
    ASSERT_EQ(::stat(new_.c_str(), &st), 0);
    // Only the permission bits are compared: 0640 as written by the constructor.
    EXPECT_EQ(st.st_mode & 07777, 0640U);
    EXPECT_EQ(kx_test::read_file(old_), kOldConfig);
    EXPECT_EQ(kx_test::read_file(update_), kUpdateConfig);
    // Only the three original files remain.
    EXPECT_THAT(directory(), ElementsAre("new.conf", "old.conf", "update.conf"));
    // The hook sees every old value that the update file does not replace.
    EXPECT_THAT(calls(), ElementsAre("resolve_config_option_merge_conflict vcenter=https://vc.corp.local",
                                     "resolve_config_option_merge_conflict login=crypted dXNlcjpwYXNz",
                                     "resolve_config_option_merge_conflict curl_verbose="));
    EXPECT_THAT(outcome.out,
                HasSubstr("Info: UpgradeConfig options.configs_list: " + old_ + ":" + new_ + ":" + update_ + "\n"));
    EXPECT_THAT(outcome.out, HasSubstr("Info: The module is installed\n"));
    // A mandatory key left without a value gives a warning in the log, yet the run still ends with
    // status 0.
    EXPECT_THAT(kx_test::read_file(log_file()),
                HasSubstr(warning("Variable 'license' is mandatory and has no value. Module cannot be used")));
}

TEST_F(UpgradeTest, WithoutOldAndUpdateFilesOnlyMandatoryKeysGetValues)
{
    // Empty old and update paths leave the new file as the only source of keys.
    const Outcome outcome = upgrade(":" + new_ + ":");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // Every line of the new file is kept as a comment under the description header, with a tab
    // turned into one blank and the indent before "#" dropped; the values section then lists only
    // the mandatory keys, each with an empty value.
    EXPECT_EQ(kx_test::read_file(new_), "# Description variables\n"
                                        "# Settings of the module\n"
                                        "#vcenter https://vcenter.example.com\n"
                                        "#login user:password\n"
                                        "#  Transfer\n"
                                        "#timeout 5\n"
                                        "#curl_verbose no\n"
                                        "#workers 2\n"
                                        "#ca_info /opt/korvax/etc/ca.pem\n"
                                        "#license \n"
                                        "#\n"
                                        "# Variables value\n"
                                        "vcenter \n"
                                        "login \n"
                                        "license \n");
    const std::string log = kx_test::read_file(log_file());
    // The "[" opening the next log line shows that this warning names exactly the empty path and
    // nothing more.
    EXPECT_THAT(log, HasSubstr(warning("Can't open file ''") + "[")); // the empty old path
    EXPECT_THAT(log,
                HasSubstr(warning("Old configuration file doesn't exists. Will use only new configuration file.")));
    EXPECT_THAT(log, HasSubstr(warning("Update configuration file doesn't exists")));
    EXPECT_THAT(log, HasSubstr(warning("Variable 'vcenter' is mandatory and has no value. Module cannot be used")));
}

// Each case fails with status 1 and must leave all three files and the directory as they were.
TEST_F(UpgradeTest, FailuresLeaveEveryFileUntouched)
{
    const std::string missing = dir_ + "/missing.conf";
    const struct {
        std::string list;
        Strings errors;
    } cases[] = {
        {old_ + ":" + new_, {"Incorrect configuration file format"}},
        {old_ + ":" + new_ + ":" + update_ + ":", {"Incorrect configuration file format"}},
        {old_ + ":" + missing + ":" + update_,
         {"Can't open file '" + missing + "'",
          "New configuration file " + missing + " doesn't exists. Merge configuration files impossible."}},
        {old_ + ":" + dir_ + ":" + update_,
         {"New configuration file " + dir_ + " doesn't exists. Merge configuration files impossible."}},
    };
    for (const auto& c : cases) {
        const Outcome outcome = upgrade(c.list);
        EXPECT_EQ(outcome.status, 1) << c.list;
        for (const std::string& error : c.errors) {
            // Error lines end with one blank and the closing sequence, as warning() lines do.
            EXPECT_THAT(outcome.err, HasSubstr("Error: " + error + " \033[0m\n")) << c.list;
        }
        EXPECT_EQ(kx_test::read_file(old_), kOldConfig);
        EXPECT_EQ(kx_test::read_file(new_), kNewConfig);
        EXPECT_EQ(kx_test::read_file(update_), kUpdateConfig);
        EXPECT_THAT(directory(), ElementsAre("new.conf", "old.conf", "update.conf"));
    }
}

TEST_F(UpgradeTest, FailingWriteKeepsTheNewFile)
{
    // The merged file is larger than the file size limit of the program
    // (8 blocks of 512 bytes); the log and the output stay below it.
    const std::string big = "big " + std::string(5000, 'b') + "\n";
    kx_test::write_file(new_, big, 0600);
    // The trap makes the process ignore the file-size signal, so the write fails with an error
    // instead of killing it; exec then replaces the shell with the program, which the shell
    // receives as $0, and passes it the remaining arguments.
    kx_fw_test::ChildProcess child(
        "/bin/sh", {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 8; exec \"$0\" \"$@\"", program_, "-u", ":" + new_ + ":"},
        env(), work_.path());
    const Outcome outcome = child.wait();
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("Error: Can't save '" + new_ + "' \033[0m\n"));
    EXPECT_THAT(outcome.out, Not(HasSubstr("The module is installed")));
    // The failed save must leave the earlier contents of the new file in place rather than a
    // truncated file, and no other file is left behind.
    EXPECT_EQ(kx_test::read_file(new_), big);
    EXPECT_THAT(directory(), ElementsAre("new.conf", "old.conf", "update.conf"));
}

} // namespace
