// Termination, pause and continue as the backup client sends them to a
// running module program.
#include "framework_fixture.h"

#include "kx_modules_common.h"

#include <gmock/gmock.h>

#include <boost/filesystem.hpp>

#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

using kx_fw_test::FrameworkTest;
using kx_fw_test::eventually;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = boost::filesystem;

// A stand-in for the archiving program: records the pause and continue
// signals it receives in `record` and runs until `stop` exists (at most
// about 30 seconds, so nothing outlives a failed test for long).
std::string recorder_script(const std::string& record, const std::string& stop)
{
    return "trap 'echo TSTP >> " + record + "' TSTP; trap 'echo CONT >> " + record +
           "' CONT; echo ready >> " + record + "; i=0; while [ ! -e " + stop +
           " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done";
}

class SignalsTest : public FrameworkTest {
protected:
    SignalsTest() : dir_(work_ / "op")
    {
        fs::create_directories(dir_);
        kx_test::write_file(dir_ + "/keep.txt", "client data");
    }

    // The number after "<prefix> " in the journal, 0 when absent.
    pid_t journal_pid(const std::string& prefix) const
    {
        for (const std::string& line : journal()) {
            if (line.rfind(prefix + " ", 0) == 0) {
                return static_cast<pid_t>(std::stoi(line.substr(prefix.size() + 1)));
            }
        }
        return 0;
    }

    std::string terminated(pid_t pid) const
    {
        return "Info: Module was terminated. PID: " + std::to_string(pid) + "\n";
    }

    // How often the log file holds `text` (standard output is a file here
    // and only flushed at the end).
    std::size_t logged(const std::string& text) const
    {
        std::string log;
        try {
            log = kx_test::read_file(log_file());
        } catch (const std::exception&) {
            return 0;
        }
        std::size_t count = 0;
        for (std::size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) {
            ++count;
        }
        return count;
    }

    std::string dir_;
};

TEST_F(SignalsTest, TerminationDuringBackupReleasesTheResourceAndEndsChildren)
{
    auto module = start({"-b", "vm", "-d", dir_, "-n", "arch", "-m", "ms"},
                        "prepare_resource_before_backup=child:60");
    ASSERT_TRUE(eventually([&] { return journal_pid("child") != 0; }));
    const pid_t child = journal_pid("child");
    ASSERT_TRUE(fs::is_directory(dir_ + "/arch"));

    kill(module->pid(), SIGTERM);
    const kx_fw_test::Outcome outcome = module->wait();
    EXPECT_EQ(outcome.status, 17);
    EXPECT_THAT(outcome.out, HasSubstr(terminated(module->pid())));
    EXPECT_TRUE(journal_has("release_resource_after_backup"));
    EXPECT_TRUE(eventually([&] { return !kx_fw_test::process_exists(child); }, 5));
    // The module's own catalogue is gone; the client's files stay.
    EXPECT_FALSE(fs::exists(dir_ + "/arch"));
    EXPECT_EQ(kx_test::read_file(dir_ + "/keep.txt"), "client data");
}

TEST_F(SignalsTest, TerminationBeforeTheChecksRemovesNothing)
{
    const std::string go = work_ / "go";
    const std::vector<std::vector<std::string>> cases = {
        {"-b", "vm", "-d", dir_, "-m", "ms"},              // no archive name yet
        {"-b", "vm", "-d", dir_, "-n", "arch", "-m", "ms"},  // checks not reached
        {"-r", "17", "-d", dir_, "-m", "ms"},              // restore directory not defined
        {"-l"},
    };
    for (const auto& args : cases) {
        const std::string label = ::testing::PrintToString(args);
        std::remove(journal_path_.c_str());
        auto module = start(args, "load_module_config=wait_file:" + go);
        ASSERT_TRUE(eventually([&] { return journal_has("load_module_config"); })) << label;
        kill(module->pid(), SIGTERM);
        const kx_fw_test::Outcome outcome = module->wait();
        EXPECT_EQ(outcome.status, 17) << label;
        EXPECT_THAT(outcome.out, HasSubstr(terminated(module->pid()))) << label;
        EXPECT_EQ(calls(), std::vector<std::string>{"load_module_config"}) << label;
        EXPECT_EQ(kx_test::read_file(dir_ + "/keep.txt"), "client data") << label;
    }
}

TEST_F(SignalsTest, TerminationDuringRestoreRemovesOnlyTheRestoreDirectoryItMade)
{
    const std::string go = work_ / "go";
    auto module = start({"-r", "17", "-d", dir_, "-m", "ms"}, "before_restore=wait_file:" + go);
    ASSERT_TRUE(eventually([&] { return journal_has("before_restore"); }));
    ASSERT_TRUE(fs::is_directory(dir_ + "/17.rest"));
    kill(module->pid(), SIGINT);
    kx_fw_test::Outcome outcome = module->wait();
    EXPECT_EQ(outcome.status, 17);
    EXPECT_THAT(outcome.out, HasSubstr("Info: Remove temporary operation directory: " + dir_ + "/17.rest\n"));
    EXPECT_FALSE(fs::exists(dir_ + "/17.rest"));
    EXPECT_EQ(kx_test::read_file(dir_ + "/keep.txt"), "client data");

    // A restore directory left by an earlier part of the restore is not this
    // operation's to remove.
    fs::create_directories(dir_ + "/18.rest");
    kx_test::write_file(dir_ + "/18.rest/part1", "extracted");
    std::remove(journal_path_.c_str());
    module = start({"-r", "18", "-d", dir_, "-m", "ms"}, "before_restore=wait_file:" + go);
    ASSERT_TRUE(eventually([&] { return journal_has("before_restore"); }));
    kill(module->pid(), SIGTERM);
    outcome = module->wait();
    EXPECT_EQ(outcome.status, 17);
    EXPECT_EQ(kx_test::read_file(dir_ + "/18.rest/part1"), "extracted");
}

TEST_F(SignalsTest, PauseAndContinueAreForwardedToTheArchivingProgram)
{
    const std::string record = work_ / "kxfd.record";
    const std::string stop = work_ / "kxfd.stop";
    const std::string script = recorder_script(record, stop);
    auto module = start({"-b", "vm", "-d", dir_, "-n", "arch", "-m", "ms"},
                        "prepare_resource_before_backup=kxfd", {{"KX_TEST_KXFD_SCRIPT", script}});
    const auto recorded = [&](const std::string& word) {
        return fs::exists(record) && kx_test::read_file(record).find(word) != std::string::npos;
    };
    ASSERT_TRUE(eventually([&] { return recorded("ready"); }));
    const pid_t kxfd = journal_pid("kxfd");
    ASSERT_GT(kxfd, 0);

    kill(module->pid(), SIGTSTP);
    ASSERT_TRUE(eventually([&] { return recorded("TSTP"); }));
    ASSERT_TRUE(eventually([&] { return logged(" put on pause") == 1; }));
    kill(module->pid(), SIGCONT);
    ASSERT_TRUE(eventually([&] { return recorded("CONT"); }));
    kx_test::write_file(stop, "");

    const kx_fw_test::Outcome outcome = module->wait();
    // The run goes on to its end (the archiving driver then reports failure).
    EXPECT_EQ(outcome.status, 6);
    EXPECT_TRUE(journal_has("release_resource_after_backup"));
    const std::string pid = std::to_string(module->pid());
    EXPECT_THAT(outcome.out, HasSubstr("Info: Module pid: " + pid + " put on pause\n"));
    EXPECT_THAT(outcome.out, HasSubstr("Info: Module pid: " + pid + " continue working\n"));
    EXPECT_THAT(outcome.out, HasSubstr("sent signal 20 to the process: " + std::to_string(kxfd) + "\n"));
    EXPECT_THAT(outcome.out, HasSubstr("sent signal 18 to the process: " + std::to_string(kxfd) + "\n"));
}

TEST_F(SignalsTest, PauseWithoutOwnArchivingProgramSignalsNobody)
{
    // A process that is not the module's child, named as the archiving
    // program, never receives the module's signals.
    const std::string record = work_ / "stranger.record";
    const std::string stop = work_ / "stranger.stop";
    kx_fw_test::ChildProcess stranger(
        "/bin/sh",
        {"/bin/sh", "-c", recorder_script(record, stop)},
        {}, work_.path());
    const std::string go = work_ / "go";
    std::size_t round = 0;
    for (const std::string& pid : {std::to_string(stranger.pid()), std::string("-1"), std::string("0")}) {
        ++round;
        std::remove(journal_path_.c_str());
        fs::remove(go);
        auto module = start({"-b", "vm", "-d", dir_, "-n", "arch", "-m", "ms"},
                            "prepare_resource_before_backup=setpid:" + pid + "+wait_file:" + go);
        ASSERT_TRUE(eventually([&] { return journal_has("setpid " + pid); })) << pid;
        kill(module->pid(), SIGTSTP);
        ASSERT_TRUE(eventually([&] { return logged(" put on pause") == round; })) << pid;
        kill(module->pid(), SIGCONT);
        ASSERT_TRUE(eventually([&] { return logged(" continue working") == round; })) << pid;
        kx_test::write_file(go, "");
        const kx_fw_test::Outcome outcome = module->wait();
        EXPECT_EQ(outcome.status, 6) << pid;
        EXPECT_THAT(outcome.out, Not(HasSubstr("sent signal"))) << pid;
    }
    kx_test::write_file(stop, "");
    stranger.wait();
    EXPECT_THAT(kx_test::read_file(record), Not(HasSubstr("TSTP")));
    EXPECT_THAT(kx_test::read_file(record), Not(HasSubstr("CONT")));
}

TEST_F(SignalsTest, ArchivingProgramIsForgottenWhenItsRunEnds)
{
    // The archiving program keeps running after its run (a driver that did
    // not clear the number): once the run is over, no signal reaches it.
    const std::string record = work_ / "kxfd.record";
    const std::string stop = work_ / "kxfd.stop";
    const std::string go = work_ / "go";
    const std::string script = recorder_script(record, stop);
    auto module = start({"-b", "vm", "-d", dir_, "-n", "arch", "-m", "ms"},
                        "prepare_resource_before_backup=spawn_kxfd,release_resource_after_backup=wait_file:" + go,
                        {{"KX_TEST_KXFD_SCRIPT", script}});
    ASSERT_TRUE(eventually([&] { return journal_has("release_resource_after_backup"); }));
    ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
    kill(module->pid(), SIGTSTP);
    ASSERT_TRUE(eventually([&] { return logged(" put on pause") == 1; }));
    kill(module->pid(), SIGCONT);
    ASSERT_TRUE(eventually([&] { return logged(" continue working") == 1; }));
    kx_test::write_file(go, "");
    const kx_fw_test::Outcome outcome = module->wait();
    EXPECT_EQ(outcome.status, 6);
    EXPECT_THAT(outcome.out, Not(HasSubstr("sent signal")));
    kx_test::write_file(stop, "");
    EXPECT_THAT(kx_test::read_file(record), Not(HasSubstr("TSTP")));
}

TEST_F(SignalsTest, TerminationDuringPause)
{
    const std::string go = work_ / "go";
    auto module = start({"-b", "vm", "-d", dir_, "-n", "arch", "-m", "ms"},
                        "prepare_resource_before_backup=wait_file:" + go);
    ASSERT_TRUE(eventually([&] { return journal_has("prepare_resource_before_backup"); }));
    kill(module->pid(), SIGTSTP);
    ASSERT_TRUE(eventually([&] { return logged(" put on pause") == 1; }));
    kill(module->pid(), SIGTERM);
    const kx_fw_test::Outcome outcome = module->wait();
    EXPECT_EQ(outcome.status, 17);
    EXPECT_THAT(outcome.out, HasSubstr(terminated(module->pid())));
    EXPECT_TRUE(journal_has("release_resource_after_backup"));
}

TEST_F(SignalsTest, BrokenPipeOnStandardOutputDoesNotEndTheProgram)
{
    kx_fw_test::ChildProcess module(program_, argv({"--show-module-properties"}), env(), work_.path(),
                                    /*close_stdout=*/true);
    const kx_fw_test::Outcome outcome = module.wait();
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.status, 0);
}

TEST(SignalHandlerTest, InstallsHandlersAndRestoresDefaults)
{
    const auto disposition = [](int sig) {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        sigaction(sig, nullptr, &action);
        return action.sa_handler;
    };
    {
        KxModuleSignalHandler handler(nullptr);
        for (int sig : {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT}) {
            EXPECT_NE(disposition(sig), SIG_DFL) << sig;
            EXPECT_NE(disposition(sig), SIG_IGN) << sig;
        }
        // A handler, never "ignore": programs started by the module must get
        // the default action.
        EXPECT_NE(disposition(SIGPIPE), SIG_IGN);
        EXPECT_NE(disposition(SIGPIPE), SIG_DFL);
        EXPECT_EQ(disposition(SIGHUP), SIG_DFL);
        EXPECT_EQ(disposition(SIGQUIT), SIG_DFL);
        raise(SIGPIPE);  // survives
    }
    for (int sig : {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE}) {
        EXPECT_EQ(disposition(sig), SIG_DFL) << sig;
    }
}

} // namespace
