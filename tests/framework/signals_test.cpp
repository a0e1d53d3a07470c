// Termination, pause and continue as the backup client sends them to a
// running module program.
#include "framework_fixture.h"
#include "standins.h"

#include "kx_modules_common.h"

#include <gmock/gmock.h>

#include <boost/filesystem.hpp>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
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
    return "trap 'echo TSTP >> " + record + "' TSTP; trap 'echo CONT >> " + record + "' CONT; echo ready >> " + record +
           "; i=0; while [ ! -e " + stop + " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done";
}

// How often `text` occurs in `haystack`.
std::size_t occurrences(const std::string& haystack, const std::string& text)
{
    std::size_t count = 0;
    for (std::size_t pos = haystack.find(text); pos != std::string::npos; pos = haystack.find(text, pos + 1)) {
        ++count;
    }
    return count;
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
    std::size_t logged(const std::string& text) const { return occurrences(kx_test::read_quietly(log_file()), text); }

    // A backup whose preparation waits for `go`, paused there.
    std::unique_ptr<kx_fw_test::ChildProcess> paused_in_preparation(const std::string& go)
    {
        auto module =
            start({"-b", "vm", "-d", dir_, "-n", "arch", "-m", "ms"}, "prepare_resource_before_backup=wait_file:" + go);
        EXPECT_TRUE(eventually([&] { return journal_has("prepare_resource_before_backup"); }));
        kill(module->pid(), SIGTSTP);
        EXPECT_TRUE(eventually([&] { return logged(" put on pause") == 1; }));
        return module;
    }

    std::string dir_;
};

TEST_F(SignalsTest, TerminationDuringBackupReleasesTheResourceAndEndsChildren)
{
    // A terminal's hangup reaches the module alone (its children lead
    // process groups of their own), so it must end them like the client's
    // SIGTERM does.
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        const std::string label = strsignal(sig);
        std::remove(journal_path_.c_str());
        auto module =
            start({"-b", "vm", "-d", dir_, "-n", "arch", "-m", "ms"}, "prepare_resource_before_backup=child:60");
        ASSERT_TRUE(eventually([&] { return journal_pid("child") != 0; })) << label;
        const pid_t child = journal_pid("child");
        ASSERT_TRUE(fs::is_directory(dir_ + "/arch")) << label;

        kill(module->pid(), sig);
        const kx_fw_test::Outcome outcome = module->wait();
        EXPECT_EQ(outcome.status, 17) << label;
        EXPECT_THAT(outcome.out, HasSubstr(terminated(module->pid()))) << label;
        EXPECT_TRUE(journal_has("release_resource_after_backup")) << label;
        EXPECT_TRUE(eventually([&] { return !kx_fw_test::process_exists(child); }, 5)) << label;
        // The module's own catalogue is gone; the client's files stay.
        EXPECT_FALSE(fs::exists(dir_ + "/arch")) << label;
        EXPECT_EQ(kx_test::read_file(dir_ + "/keep.txt"), "client data") << label;
    }
}

TEST_F(SignalsTest, AHangupIgnoredAtTheStartStaysIgnored)
{
    // Started under nohup, the run goes on when the terminal closes; started
    // without it, the hangup ends it as a SIGTERM does.
    const std::string go = work_ / "go";
    for (const bool ignored : {true, false}) {
        SCOPED_TRACE(ignored ? "ignored" : "not ignored");
        std::remove(journal_path_.c_str());
        std::remove(go.c_str());
        std::vector<std::string> command = argv({"-l"});
        if (ignored) {
            command.insert(command.begin(), "/usr/bin/nohup");
        }
        kx_fw_test::ChildProcess module(command.front(), command, env("list_all_resources=wait_file:" + go),
                                        work_.path());
        ASSERT_TRUE(eventually([&] { return journal_has("list_all_resources"); }));
        kill(module.pid(), SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kx_test::write_file(go, "");
        const kx_fw_test::Outcome outcome = module.wait();
        if (ignored) {
            EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
            EXPECT_THAT(outcome.out, Not(HasSubstr("Module was terminated")));
        } else {
            EXPECT_EQ(outcome.status, 17) << outcome.out << outcome.err;
            EXPECT_THAT(outcome.out, HasSubstr(terminated(module.pid())));
        }
    }
}

TEST_F(SignalsTest, TerminationBeforeTheChecksRemovesNothing)
{
    const std::string go = work_ / "go";
    // Until the restore directory is defined, "-d" is the client's own,
    // with a restore directory left in it.
    kx_test::write_file(dir_ + "/17.rest/part1", "extracted");
    const std::vector<std::vector<std::string>> cases = {
        {"-b", "vm", "-d", dir_, "-m", "ms"},               // no archive name yet
        {"-b", "vm", "-d", dir_, "-n", "arch", "-m", "ms"}, // checks not reached
        {"-r", "17", "-d", dir_, "-m", "ms"},               // restore directory not defined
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
        EXPECT_EQ(kx_test::read_file(dir_ + "/17.rest/part1"), "extracted") << label;
    }
}

TEST_F(SignalsTest, TerminationDuringRestoreRemovesTheRestoreDirectoryItMadeOrFound)
{
    // The restore directory holds what kxfd extracted, whole disk images on
    // a backup host: a cancelled restore removes it whoever left it there,
    // and keeps the client's "-d" and its other files.
    kx_test::install_standins(root_.path());
    make_task("t1");
    const std::string source = work_ / "source";
    const std::string backup_dir = work_ / "backup";
    fs::create_directories(source);
    fs::create_directories(backup_dir);
    kx_test::write_file(source + "/disk-1.img", std::string(70000, 'd'));
    const std::map<std::string, std::string> files = {{"KX_TEST_SOURCE", source}};
    ASSERT_EQ(run({"-b", "vm", "-d", backup_dir, "-n", "arch", "-m", "ms", "-T", "t1"}, "", files).status, 0);
    // Each restore consumes the snapshot file it is given.
    const auto snapshot_file = [&] {
        const std::string copy = work_ / "given.snap";
        fs::copy_file(backup_dir + "/arch.snap", copy, fs::copy_options::overwrite_existing);
        return copy;
    };
    const auto restore = [&](const std::string& record, std::vector<std::string> more) {
        std::vector<std::string> args{"-r", record, "-d", dir_, "-m", "ms", "-T", "t1"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const std::string go = work_ / "go";

    struct Row {
        const char* label;
        int sig; // the client's SIGTERM, or a Ctrl-C's SIGINT
        std::string record;
        std::vector<std::string> more; // of the cancelled run
        std::string directory;         // its restore directory
        std::function<void()> leave;   // what was there before it
    };
    const std::vector<Row> rows = {
        {"made by this run", SIGINT, "17", {}, dir_ + "/17.rest", [] {}},
        {"left by an earlier part",
         SIGTERM,
         "18",
         {},
         dir_ + "/18.rest",
         [&] {
             const kx_fw_test::Outcome part = run(restore("18", {"-M", snapshot_file(), "-e", "last:false"}));
             ASSERT_EQ(part.status, 0) << part.out << part.err;
             ASSERT_TRUE(fs::is_regular_file(dir_ + "/18.rest/disk-1.img"));
         }},
        {"left by a run that ended without its clean-up",
         SIGTERM,
         "19",
         {},
         dir_ + "/19.rest",
         [&] {
             auto killed = start(restore("19", {"-M", snapshot_file()}), "after_restore=wait_file:" + go);
             ASSERT_TRUE(eventually([&] { return journal_has("after_restore"); }));
             kill(killed->pid(), SIGKILL);
             killed->wait();
             ASSERT_TRUE(fs::is_regular_file(dir_ + "/19.rest/disk-1.img"));
         }},
        {"the catalogue of an archive to patch",
         SIGTERM,
         "20",
         {"-i", "patched"},
         dir_ + "/patched.rest",
         [&] { kx_test::write_file(dir_ + "/patched.rest/disk-1.img", "extracted"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::remove(journal_path_.c_str());
        row.leave();
        std::remove(journal_path_.c_str());
        auto module = start(restore(row.record, row.more), "before_restore=wait_file:" + go);
        ASSERT_TRUE(eventually([&] { return journal_has("before_restore"); }));
        ASSERT_TRUE(fs::is_directory(row.directory));
        kill(module->pid(), row.sig);
        const kx_fw_test::Outcome outcome = module->wait();
        EXPECT_EQ(outcome.status, 17);
        EXPECT_THAT(outcome.out, HasSubstr("Info: Remove temporary operation directory: " + row.directory + "\n"));
        EXPECT_FALSE(fs::exists(row.directory));
        EXPECT_EQ(kx_test::read_file(dir_ + "/keep.txt"), "client data");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    }
}

TEST_F(SignalsTest, PauseAndContinueAreForwardedToTheArchivingProgram)
{
    const std::string record = work_ / "kxfd.record";
    const std::string stop = work_ / "kxfd.stop";
    const std::string script = recorder_script(record, stop);
    auto module = start({"-b", "vm", "-d", dir_, "-n", "arch", "-m", "ms"}, "prepare_resource_before_backup=kxfd",
                        {{"KX_TEST_KXFD_SCRIPT", script}});
    const auto recorded = [&](const std::string& word) {
        return fs::exists(record) && kx_test::read_file(record).find(word) != std::string::npos;
    };
    // The archiving program may be ready before the module has noted its
    // process number: a pause before that would reach nobody.
    ASSERT_TRUE(eventually([&] { return recorded("ready") && journal_pid("kxfd") > 0; }));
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
    kx_fw_test::ChildProcess stranger("/bin/sh", {"/bin/sh", "-c", recorder_script(record, stop)}, {}, work_.path());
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
    auto module = paused_in_preparation(go);
    ASSERT_FALSE(HasFailure());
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

// SIGTERM at a random moment while every thread of the module logs,
// allocates and starts programs: the termination must never wait for a lock
// that the interrupted work holds. Every run ends with 17 within seconds,
// releases the resource once and logs the termination once.
TEST_F(SignalsTest, TerminationAtARandomMomentAlwaysEndsWithSeventeen)
{
    constexpr int kRuns = 300;
    constexpr int kBatch = 30;
    std::random_device device;
    const unsigned seed = device();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_us(0, 30000);
    for (int first = 0; first < kRuns; first += kBatch) {
        struct Run {
            std::string journal;
            std::unique_ptr<kx_fw_test::ChildProcess> module;
            std::chrono::steady_clock::time_point kill_at{};
            bool busy = false;
            bool killed = false;
        };
        std::vector<Run> runs(kBatch);
        for (int i = 0; i < kBatch; ++i) {
            const std::string n = std::to_string(first + i);
            runs[i].journal = work_ / ("journal" + n);
            runs[i].module = start({"-b", "vm" + n, "-d", dir_, "-n", "arch" + n, "-m", "ms"},
                                   "prepare_resource_before_backup=busy", {{"KX_TEST_JOURNAL", runs[i].journal}});
        }
        // Each run gets its SIGTERM a random time after all its threads work.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int left = kBatch; left > 0 && std::chrono::steady_clock::now() < deadline;) {
            const auto now = std::chrono::steady_clock::now();
            for (Run& run : runs) {
                if (!run.busy && fs::exists(run.journal) &&
                    kx_test::read_file(run.journal).find("busy\n") != std::string::npos) {
                    run.busy = true;
                    run.kill_at = now + std::chrono::microseconds(delay_us(random));
                }
                if (run.busy && !run.killed && now >= run.kill_at) {
                    kill(run.module->pid(), SIGTERM);
                    run.killed = true;
                    --left;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        const auto killed_at = std::chrono::steady_clock::now();
        for (Run& run : runs) {
            ASSERT_TRUE(run.killed) << "the module never got busy; seed " << seed;
            const kx_fw_test::Outcome outcome = run.module->wait(10);
            const std::string label = "run " + run.journal + ", seed " + std::to_string(seed);
            EXPECT_EQ(outcome.status, 17) << label << ", signal " << outcome.signal << "\n" << outcome.err;
            EXPECT_LT(std::chrono::steady_clock::now() - killed_at, std::chrono::seconds(5)) << label;
            EXPECT_EQ(occurrences(outcome.out, terminated(run.module->pid())), 1U) << label;
            EXPECT_EQ(occurrences(kx_test::read_file(run.journal), "release_resource_after_backup\n"), 1U) << label;
            if (HasFailure()) {
                return;
            }
        }
    }
}

// A pause holds the module's own work (the workers, between their rounds)
// and the programs it starts; SIGCONT lets it go on; a termination during a
// pause releases the held workers, so the release that waits for them ends.
TEST_F(SignalsTest, PauseHoldsTheWorkUntilContinueOrTermination)
{
    auto module = start({"-b", "vm", "-d", dir_, "-n", "arch", "-m", "ms"}, "prepare_resource_before_backup=busy");
    ASSERT_TRUE(eventually([&] { return journal_has("busy"); }));
    const auto rounds = [&] { return logged("Info: busy "); };

    kill(module->pid(), SIGTSTP);
    ASSERT_TRUE(eventually([&] { return logged(" put on pause") == 1; }));
    // Within a second every thread holds.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t held = rounds();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(rounds(), held);

    kill(module->pid(), SIGCONT);
    ASSERT_TRUE(eventually([&] { return rounds() > held + 10; }));

    kill(module->pid(), SIGTSTP);
    ASSERT_TRUE(eventually([&] { return logged(" put on pause") == 2; }));
    kill(module->pid(), SIGTERM);
    const kx_fw_test::Outcome outcome = module->wait(10);
    EXPECT_EQ(outcome.status, 17);
    EXPECT_THAT(outcome.out, HasSubstr(terminated(module->pid())));
    EXPECT_EQ(occurrences(kx_test::read_file(journal_path_), "release_resource_after_backup\n"), 1U);
}

// The operation's own steps hold too: a step that ends during a pause is
// not followed by the next one before SIGCONT.
TEST_F(SignalsTest, PauseHoldsTheOperationBeforeItsNextStep)
{
    const std::string go = work_ / "go";
    auto module = paused_in_preparation(go);
    ASSERT_FALSE(HasFailure());
    kx_test::write_file(go, "");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_FALSE(journal_has("release_resource_after_backup"));
    kill(module->pid(), SIGCONT);
    const kx_fw_test::Outcome outcome = module->wait();
    EXPECT_EQ(outcome.status, 6);
    EXPECT_TRUE(journal_has("release_resource_after_backup"));
}

// A termination that arrives while the operation itself releases the
// resource waits for that release instead of running it a second time, and
// the operation's own result does not replace 17.
TEST_F(SignalsTest, TerminationDuringTheReleaseDoesNotRepeatIt)
{
    const std::string go = work_ / "go";
    auto module =
        start({"-b", "vm", "-d", dir_, "-n", "arch", "-m", "ms"}, "release_resource_after_backup=wait_file:" + go);
    ASSERT_TRUE(eventually([&] { return journal_has("release_resource_after_backup"); }));
    kill(module->pid(), SIGTERM);
    // Time for a second release to start, were it to.
    EXPECT_FALSE(eventually(
        [&] { return occurrences(kx_test::read_file(journal_path_), "release_resource_after_backup\n") > 1; }, 1));
    kx_test::write_file(go, "");
    const kx_fw_test::Outcome outcome = module->wait();
    EXPECT_EQ(outcome.status, 17);
    EXPECT_THAT(outcome.out, HasSubstr(terminated(module->pid())));
    EXPECT_EQ(occurrences(kx_test::read_file(journal_path_), "release_resource_after_backup\n"), 1U);
}

// A fault cannot be handled on another thread: the archiving program is told
// to end, the termination line written and the status is 17 all the same.
TEST_F(SignalsTest, FaultEndsTheArchivingProgramAndExitsWithSeventeen)
{
    const std::string record = work_ / "kxfd.record";
    const std::string stop = work_ / "kxfd.stop";
    const std::string script = "trap 'echo TERM >> " + record + "; exit 0' TERM; " + recorder_script(record, stop);
    auto module = start({"-b", "vm", "-d", dir_, "-n", "arch", "-m", "ms"},
                        "prepare_resource_before_backup=spawn_kxfd+wait_file:" + record + "+fault",
                        {{"KX_TEST_KXFD_SCRIPT", script}});
    const kx_fw_test::Outcome outcome = module->wait();
    EXPECT_EQ(outcome.status, 17);
    EXPECT_THAT(outcome.out, HasSubstr(terminated(module->pid())));
    EXPECT_TRUE(eventually([&] { return kx_test::read_file(record).find("TERM") != std::string::npos; }, 5));
    kx_test::write_file(stop, "");
}

// A stack overflow is a fault too: its handler runs on a stack of its own,
// on the operation's thread and on a thread that gave itself one.
TEST_F(SignalsTest, StackOverflowExitsWithSeventeen)
{
    for (const std::string step : {"overflow", "overflow_thread"}) {
        auto module =
            start({"-b", "vm", "-d", dir_, "-n", "arch", "-m", "ms"}, "prepare_resource_before_backup=" + step);
        const kx_fw_test::Outcome outcome = module->wait();
        EXPECT_EQ(outcome.status, 17) << step;
        EXPECT_THAT(outcome.out, HasSubstr(terminated(module->pid()))) << step;
    }
}

TEST(SignalHandlerTest, ReceivesOnItsOwnThreadAndRestoresTheDefaults)
{
    const auto disposition = [](int sig) {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        sigaction(sig, nullptr, &action);
        return action.sa_handler;
    };
    const auto blocked = [](int sig) {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        return sigismember(&mask, sig) == 1;
    };
    {
        KxModuleSignalHandler handler(nullptr);
        // Termination, pause and continue never interrupt a working thread:
        // blocked here, and in every thread made from here.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT}) {
            EXPECT_TRUE(blocked(sig)) << sig;
        }
        bool blocked_in_new_thread = false;
        std::thread([&] { blocked_in_new_thread = blocked(SIGTERM); }).join();
        EXPECT_TRUE(blocked_in_new_thread);
        EXPECT_NE(disposition(SIGSEGV), SIG_DFL);
        // A handler, never "ignore": programs started by the module must get
        // the default action.
        EXPECT_NE(disposition(SIGPIPE), SIG_IGN);
        EXPECT_NE(disposition(SIGPIPE), SIG_DFL);
        for (int sig : {SIGQUIT}) {
            EXPECT_EQ(disposition(sig), SIG_DFL) << sig;
            EXPECT_FALSE(blocked(sig)) << sig;
        }
        raise(SIGPIPE); // survives
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE}) {
        EXPECT_EQ(disposition(sig), SIG_DFL) << sig;
        EXPECT_FALSE(blocked(sig)) << sig;
    }

    // A hangup ignored before (nohup) is neither blocked, which would hold
    // it for the receiving thread, nor given its default action back.
    signal(SIGHUP, SIG_IGN);
    {
        KxModuleSignalHandler handler(nullptr);
        EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
        EXPECT_FALSE(blocked(SIGHUP));
        EXPECT_TRUE(blocked(SIGTERM));
    }
    EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
    signal(SIGHUP, SIG_DFL);
}

} // namespace
